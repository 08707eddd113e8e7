// Keeps a Wine prefix's desktop up for as long as the tests use the prefix,
// as a running Windows always has one.
//
// Wine starts its desktop process (explorer.exe) for the first program that
// needs a window, and waits only 10 s for it to be ready. On a busy machine
// it may not be ready by then: that program then gets no window driver, and
// no window, for the rest of its life (COM cannot start, no message box can
// be shown). And once no program is left, the desktop and Wine's services
// shut down, so the next program would start them all over again.
//
// So this program stays for the whole of the prefix's use (it is killed with
// the prefix's wine server), which keeps the desktop and the services up.
// Until a window can be made, it starts itself with --probe, a new process
// each time, since a process that got no window driver never gets one; then
// it writes the --ready file, {"tries":N}, and waits.
//
// desktop_keeper.exe --ready FILE [--timeout-ms 120000]
// desktop_keeper.exe --probe      exit status 0 a window could be made, 3 not
// Exit status: 2 bad arguments, 3 no window could be made in time; once the
// desktop is ready it does not end by itself.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "deadline.h"
#include "json_text.h"

namespace {

const DWORD kProbeIntervalMs = 200;

int probe() {
    HWND window = CreateWindowExW(0, L"STATIC", L"desktop probe", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (!window)
        return 3;
    DestroyWindow(window);
    return 0;
}

// Runs this program with --probe; true when it could make a window.
bool window_can_be_made(const Deadline& deadline) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --probe";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        return false;
    CloseHandle(started.hThread);
    DWORD exit_code = 3;
    if (WaitForSingleObject(started.hProcess, deadline.left()) == WAIT_OBJECT_0)
        GetExitCodeProcess(started.hProcess, &exit_code);
    else
        TerminateProcess(started.hProcess, 3);
    CloseHandle(started.hProcess);
    return exit_code == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring(argv[1]) == L"--probe")
        return probe();
    std::wstring ready;
    DWORD timeout_ms = 120000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring option = argv[i];
        if (option == L"--ready")
            ready = argv[i + 1];
        else if (option == L"--timeout-ms")
            timeout_ms = wcstoul(argv[i + 1], nullptr, 10);
    }
    if (ready.empty()) {
        std::fwprintf(stderr, L"usage: desktop_keeper --ready FILE [--timeout-ms N]\n");
        return 2;
    }

    // Starts the desktop process, and makes this program one of the desktop's
    // users, whether or not a window driver comes with it.
    GetDesktopWindow();
    const Deadline deadline(timeout_ms);
    int probes = 1;
    for (; !window_can_be_made(deadline); ++probes) {
        if (deadline.passed()) {
            std::fwprintf(stderr, L"desktop_keeper: no window could be made on the desktop in %lu ms (%d tries)\n",
                          timeout_ms, probes);
            return 3;
        }
        Sleep(kProbeIntervalMs);
    }
    {
        JsonLines marker(ready);
        if (!marker.ok()) {
            std::fwprintf(stderr, L"desktop_keeper: cannot write %ls\n", ready.c_str());
            return 2;
        }
        marker.write({{"tries", probes}});
    }
    Sleep(INFINITE);
    return 0;
}
