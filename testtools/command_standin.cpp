// Stands in for python.exe, py.exe and msg.exe: appends one JSON line to the
// file named by FENOLA_TEST_LOG and exits 0:
//   {"program":"python","cwd":"C:\\...","args":["main.py"],"command_line":"..."}
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "json_text.h"

namespace {

std::wstring program_name() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name = path;
    name = name.substr(name.find_last_of(L"\\/") + 1);
    name = name.substr(0, name.find_last_of(L'.'));
    for (wchar_t& c : name)
        c = towlower(c);
    return name;
}

}  // namespace

int wmain() {
    wchar_t log_path[MAX_PATH] = {};
    if (!GetEnvironmentVariableW(L"FENOLA_TEST_LOG", log_path, MAX_PATH))
        return 0;
    wchar_t cwd[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, cwd);

    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string line = "{\"program\":" + json_string(program_name());
    line += ",\"cwd\":" + json_string(cwd) + ",\"args\":[";
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? "," : "") + json_string(argv[i]);
    line += "],\"command_line\":" + json_string(GetCommandLineW()) + "}\n";
    LocalFree(argv);

    // python and py may run at the same time as msg: append in a single write.
    HANDLE log = CreateFileW(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return 0;
    DWORD written = 0;
    WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(log);
    return 0;
}
