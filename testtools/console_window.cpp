// Reads the console window of a program, as its user sees it, once the
// program waits for a key; then presses a key in it and waits for the program
// to end. Writes one JSON line to --out at each step:
//   {"title":"...","width":80,"rows":["...", ...]}  the window, waiting for a key
//   {"exit_code":N}                                 the program ended after the key
// or {"error":"..."}, with the screen's fields when it was read.
// The rows are the screen's rows from the top to the cursor's, without their
// trailing spaces; a long line fills as many rows as it needs.
//
// The window is that of the one process whose executable has the file name
// --program and whose console bears the title --title. It is taken to wait
// for a key once something stands after the cursor's row start (a prompt
// without a line end) and nothing has changed for a moment.
//
// With --picture FILE, the window is also saved as it is on screen, frame and
// all, as a PNG picture once it waits for a key, before the key is pressed.
//
// console_window.exe --out FILE --program cmd.exe --title TEXT [--timeout-ms 30000]
//                    [--picture FILE]
// Every wait gives up once --timeout-ms have passed on the monotonic clock.
// Exit status: 0 read, answered and ended; 2 bad arguments; 3 no such window
// came, it closed without waiting for a key, or the program did not end.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "deadline.h"
#include "json_text.h"
#include "screen_pixels.h"

namespace {

// How long the screen must stay the same before it is taken as final.
const DWORD kQuietMs = 300;
const DWORD kPollMs = 20;

std::vector<DWORD> processes_named(const std::wstring& name) {
    std::vector<DWORD> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, name.c_str()) == 0 && entry.th32ProcessID != GetCurrentProcessId())
            found.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return found;
}

std::wstring console_title() {
    wchar_t title[1024] = {};
    const DWORD length = GetConsoleTitleW(title, 1024);
    return std::wstring(title, length);
}

// Attaches this program to the console of the process with that title.
DWORD attach_to_window(const std::wstring& program, const std::wstring& title) {
    for (DWORD process_id : processes_named(program)) {
        FreeConsole();
        if (!AttachConsole(process_id))
            continue;
        if (console_title() == title)
            return process_id;
    }
    FreeConsole();
    return 0;
}

struct Screen {
    SHORT width = 0;
    SHORT cursor_column = 0;
    std::vector<std::wstring> rows;
    bool operator==(const Screen& other) const {
        return width == other.width && cursor_column == other.cursor_column && rows == other.rows;
    }
};

bool read_screen(Screen& screen) {
    HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (output == INVALID_HANDLE_VALUE)
        return false;
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    bool read = GetConsoleScreenBufferInfo(output, &info);
    screen = Screen();
    screen.width = info.dwSize.X;
    screen.cursor_column = info.dwCursorPosition.X;
    for (SHORT row = 0; read && row <= info.dwCursorPosition.Y; ++row) {
        std::wstring text(info.dwSize.X, L' ');
        DWORD got = 0;
        read = ReadConsoleOutputCharacterW(output, &text[0], info.dwSize.X, COORD{0, row}, &got);
        text.resize(got);
        text.erase(text.find_last_not_of(L' ') + 1);
        screen.rows.push_back(text);
    }
    CloseHandle(output);
    return read;
}

bool press_a_key() {
    HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        return false;
    INPUT_RECORD key[2] = {};
    for (int i = 0; i < 2; ++i) {
        key[i].EventType = KEY_EVENT;
        key[i].Event.KeyEvent.bKeyDown = i == 0;
        key[i].Event.KeyEvent.wRepeatCount = 1;
        key[i].Event.KeyEvent.wVirtualKeyCode = 'X';
        key[i].Event.KeyEvent.uChar.UnicodeChar = L'x';
    }
    DWORD written = 0;
    const bool pressed = WriteConsoleInputW(input, key, 2, &written) && written == 2;
    CloseHandle(input);
    return pressed;
}

// The report of a screen, with what went wrong first when something did.
JsonReport screen_report(const std::wstring& title, const Screen& screen, const std::string& error = {}) {
    JsonReport report = JsonReport::object();
    if (!error.empty())
        report["error"] = error;
    JsonReport rows = JsonReport::array();
    for (const std::wstring& row : screen.rows)
        rows.push_back(to_utf8(row));
    report["title"] = to_utf8(title);
    report["width"] = screen.width;
    report["rows"] = rows;
    return report;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring out_path, program, title, picture;
    DWORD timeout_ms = 30000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring option = argv[i];
        if (option == L"--out")
            out_path = argv[i + 1];
        else if (option == L"--program")
            program = argv[i + 1];
        else if (option == L"--title")
            title = argv[i + 1];
        else if (option == L"--timeout-ms")
            timeout_ms = wcstoul(argv[i + 1], nullptr, 10);
        else if (option == L"--picture")
            picture = argv[i + 1];
    }
    if (out_path.empty() || program.empty() || title.empty()) {
        std::fwprintf(stderr, L"usage: console_window --out FILE --program NAME.exe --title TEXT "
                              L"[--timeout-ms N] [--picture FILE]\n");
        return 2;
    }
    JsonLines out(out_path);
    if (!out.ok())
        return 2;

    const Deadline found_by(timeout_ms);
    DWORD process_id = 0;
    while (!(process_id = attach_to_window(program, title)) && !found_by.passed())
        Sleep(kPollMs);
    HANDLE process = process_id ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id)
                                : nullptr;
    if (!process) {
        out.write({{"error", "no console window with that title"}});
        return 3;
    }

    // Waiting for a key: something after the start of the cursor's row, and
    // no change for a moment.
    const Deadline waiting_by(timeout_ms);
    Screen screen, last;
    ULONGLONG quiet_since = GetTickCount64();
    for (;;) {
        if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
            out.write(screen_report(title, screen, "the window closed without waiting for a key"));
            return 3;
        }
        if (!read_screen(screen) || !(screen == last))
            quiet_since = GetTickCount64();
        last = screen;
        if (screen.cursor_column > 0 && GetTickCount64() - quiet_since >= kQuietMs)
            break;
        if (waiting_by.passed()) {
            out.write(screen_report(title, screen, "the window did not wait for a key"));
            return 3;
        }
        Sleep(kPollMs);
    }
    out.write(screen_report(title, screen));

    if (!picture.empty()) {
        const std::wstring failed = save_window_picture(GetConsoleWindow(), picture);
        if (!failed.empty()) {
            out.write({{"error", to_utf8(failed)}});
            return 3;
        }
    }

    if (!press_a_key()) {
        out.write({{"error", "cannot press a key in the window"}});
        return 3;
    }
    FreeConsole();
    if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) {
        out.write({{"error", "the program did not end after the key"}});
        return 3;
    }
    DWORD exit_code = 0;
    GetExitCodeProcess(process, &exit_code);
    CloseHandle(process);
    out.write({{"exit_code", exit_code}});
    return 0;
}
