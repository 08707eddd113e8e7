// Built as uxtheme.dll and placed beside an executable: if that copy is ever
// loaded it leaves the file named by FENOLA_PLANT_MARKER behind.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    wchar_t marker[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"FENOLA_PLANT_MARKER", marker, MAX_PATH)) {
        HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
    return TRUE;
}
