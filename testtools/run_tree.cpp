// Runs a command with this program's standard handles, waits for it and then
// for everything it started, and writes one JSON line to --out at each step:
//   {"exit_code":N,"at_ms":T}  the command itself has ended, at T (unix_ms)
//   {"tree_ended":true}        so has everything it started
// Once the second line is there, nothing the command started can still be
// running; between the two, a test can look at what outlives the command.
//
// run_tree.exe --out FILE [--timeout-ms 30000] PROGRAM [ARGUMENTS...]
// Exit status: 0 the whole tree ended, 2 bad arguments, 3 the command could
// not start or did not end in time, 4 something it started outlived the time.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "deadline.h"
#include "json_text.h"
#include "process_tree.h"

namespace {

std::wstring command_line(int first, int argc, wchar_t** argv) {
    std::wstring line;
    for (int i = first; i < argc; ++i) {
        std::wstring argument = argv[i];
        if (!line.empty())
            line += L' ';
        if (argument.empty() || argument.find_first_of(L" \t") != std::wstring::npos)
            line += L"\"" + argument + L"\"";
        else
            line += argument;
    }
    return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* out = nullptr;
    DWORD timeout_ms = 30000;
    int first = 1;
    for (; first + 1 < argc && argv[first][0] == L'-' && argv[first][1] == L'-'; first += 2) {
        if (wcscmp(argv[first], L"--out") == 0)
            out = argv[first + 1];
        else if (wcscmp(argv[first], L"--timeout-ms") == 0)
            timeout_ms = wcstoul(argv[first + 1], nullptr, 10);
        else
            first = argc;
    }
    if (!out || first >= argc) {
        std::fwprintf(stderr, L"usage: run_tree --out FILE [--timeout-ms N] PROGRAM [ARGUMENTS...]\n");
        return 2;
    }

    JsonLines report(out);
    ProcessTree tree;
    std::wstring command = command_line(first, argc, argv);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started = {};
    // Suspended until it is in the tree, so that nothing it starts escapes.
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &started)) {
        report.write({{"error", "cannot start the command"}});
        return 3;
    }
    if (!tree.add(started.hProcess)) {
        TerminateProcess(started.hProcess, 1);
        report.write({{"error", "cannot follow the command's processes"}});
        return 3;
    }
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);

    const Deadline deadline(timeout_ms);
    if (WaitForSingleObject(started.hProcess, timeout_ms) != WAIT_OBJECT_0) {
        report.write({{"error", "the command did not end"}});
        return 3;
    }
    const long long ended_ms = unix_ms();
    DWORD exit_code = 0;
    GetExitCodeProcess(started.hProcess, &exit_code);
    CloseHandle(started.hProcess);
    report.write({{"exit_code", exit_code}, {"at_ms", ended_ms}});
    if (!tree.wait_until_ended(deadline.left())) {
        report.write({{"error", "something it started did not end"}});
        return 4;
    }
    report.write({{"tree_ended", true}});
    return 0;
}
