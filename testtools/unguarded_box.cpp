// Shows a question box like the setup's first one but leaves the DLL search
// order as it is: beside the planted uxtheme.dll it shows that the planting
// check can fail. Exits with the button pressed, which also shows that wine
// hands a program's exit status on.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return MessageBoxW(nullptr, L"Apakah Anda ingin melanjutkan instalasi?", L"Setup",
                       MB_YESNO | MB_ICONQUESTION);
}
