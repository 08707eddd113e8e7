// Holds a file open as a virus scanner does while it reads a freshly closed
// file: without delete sharing, so that the file can be neither deleted nor
// replaced. Writes the --ready file once it holds it, and lets go once the
// --until file exists and --then-ms more have passed, or at --timeout-ms.
//
// hold_file.exe --path FILE --ready FILE --until FILE [--then-ms 0] [--timeout-ms 30000]
// Exit status: 0 let go after --until, 2 bad arguments or the file cannot be
// opened, 3 let go at the time-out.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "deadline.h"

int wmain(int argc, wchar_t** argv) {
    std::wstring path, ready, until;
    DWORD then_ms = 0, timeout_ms = 30000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring option = argv[i];
        if (option == L"--path")
            path = argv[i + 1];
        else if (option == L"--ready")
            ready = argv[i + 1];
        else if (option == L"--until")
            until = argv[i + 1];
        else if (option == L"--then-ms")
            then_ms = wcstoul(argv[i + 1], nullptr, 10);
        else if (option == L"--timeout-ms")
            timeout_ms = wcstoul(argv[i + 1], nullptr, 10);
    }
    if (path.empty() || ready.empty() || until.empty()) {
        std::fwprintf(stderr, L"usage: hold_file --path FILE --ready FILE --until FILE [--then-ms N] "
                              L"[--timeout-ms N]\n");
        return 2;
    }
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        std::fwprintf(stderr, L"cannot open %ls: error %lu\n", path.c_str(), GetLastError());
        return 2;
    }
    HANDLE marker = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (marker != INVALID_HANDLE_VALUE)
        CloseHandle(marker);

    const Deadline deadline(timeout_ms);
    while (GetFileAttributesW(until.c_str()) == INVALID_FILE_ATTRIBUTES && !deadline.passed())
        Sleep(5);
    const bool seen = GetFileAttributesW(until.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (seen)
        Sleep(then_ms);
    CloseHandle(held);
    return seen ? 0 : 3;
}
