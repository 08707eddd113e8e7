#include "standin_reports.h"

#include <windows.h>

#include <cwctype>

#include "deadline.h"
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

void log_run(int argc, wchar_t** argv) {
    wchar_t log_path[MAX_PATH] = {};
    if (!GetEnvironmentVariableW(L"FENOLA_TEST_LOG", log_path, MAX_PATH))
        return;
    wchar_t cwd[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, cwd);
    JsonReport args = JsonReport::array();
    for (int i = 1; i < argc; ++i)
        args.push_back(to_utf8(argv[i]));
    const std::string line = json_line({{"program", to_utf8(program_name())},
                                        {"cwd", to_utf8(cwd)},
                                        {"args", args},
                                        {"command_line", to_utf8(GetCommandLineW())}}) +
                             "\n";

    // Runs may overlap (a started program beside the script): one append each.
    HANDLE log = CreateFileW(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(log);
}

void report_app_ended(const std::wstring& path) {
    JsonLines ended(path);
    if (ended.ok())
        ended.write({{"ended_ms", unix_ms()}});
}
