// Answers the message boxes of the program under test, one per entry of
// --answers, and writes one JSON line per box to --out:
//   {"caption":"...","text":"...","buttons":["yes","no"],"icon":"question","pressed":"yes"}
// "icon" is one of error, question, warning, information, none (the box has no
// icon) or unknown (none of those was on screen by the time limit). Each line
// also tells when the box was first seen and when it was answered
// (milliseconds since 1970, the same clock as the host's under Wine) and the
// peak working set of its process so far, for the benchmark.
//
// Only boxes of a process whose executable has the file name --program (in any
// case) are answered, and once the first is seen, only those of that same
// process: a box another program shows meanwhile is left alone. From its first
// box on, that process and every process it starts are followed through a job
// object.
//
// Once every answer is given it waits for the process to end and writes
// {"exit_code":N}, then for everything it started to end too and writes
// {"tree_ended":true}. A box beyond the answers is written with "pressed":""
// and closed so that the process can end. Whatever goes wrong is written as
// {"error":"..."}.
//
// With --pictures FOLDER, each answered box is also saved as it is on screen,
// frame and all, once read and before it is answered: box-1.png, box-2.png...
//
// dialog_driver.exe --out FILE --program NAME.exe --answers yes,no [--timeout-ms 30000]
//                   [--poll-ms 50] [--pictures FOLDER]
// Every wait gives up once --timeout-ms have passed on the monotonic clock.
// Exit status: 0 all answered and everything ended, 2 bad arguments, 3 a box did
// not come, could not be answered or did not close, or the process or something
// it started did not end; 4 a box beyond the answers came.
#define PSAPI_VERSION 2  // GetProcessMemoryInfo from kernel32
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "deadline.h"
#include "json_text.h"
#include "process_tree.h"
#include "screen_pixels.h"

namespace {

DWORD poll_ms = 50;
// Between two readings of a box that is still being painted.
const DWORD kSettleIntervalMs = 50;

struct ButtonName {
    int id;
    const wchar_t* name;
};

const ButtonName kButtons[] = {
    {IDOK, L"ok"},       {IDCANCEL, L"cancel"},     {IDABORT, L"abort"},
    {IDRETRY, L"retry"}, {IDIGNORE, L"ignore"},     {IDYES, L"yes"},
    {IDNO, L"no"},       {IDTRYAGAIN, L"tryagain"}, {IDCONTINUE, L"continue"},
};

struct MessageBoxWindow {
    HWND window = nullptr;
    DWORD process_id = 0;
};

struct Search {
    std::wstring program;
    DWORD only_process = 0;
    MessageBoxWindow found;
};

// The file name of the executable a process runs, or "" when it cannot be read.
std::wstring executable_name(DWORD process_id) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (!process)
        return {};
    std::vector<wchar_t> path(32768);
    DWORD length = static_cast<DWORD>(path.size());
    std::wstring name;
    if (QueryFullProcessImageNameW(process, 0, path.data(), &length)) {
        name.assign(path.data(), length);
        name.erase(0, name.find_last_of(L"\\/") + 1);
    }
    CloseHandle(process);
    return name;
}

// Before the program's first box is seen, a box is the program's when its
// process runs an executable of that name; after it, only when it is that
// same process's.
bool shown_by_program(const Search& search, DWORD process_id) {
    if (search.only_process != 0)
        return process_id == search.only_process;
    return _wcsicmp(executable_name(process_id).c_str(), search.program.c_str()) == 0;
}

std::wstring class_of(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

std::wstring text_of(HWND window) {
    std::vector<wchar_t> text(65536);
    int length = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    return std::wstring(text.data(), length > 0 ? length : 0);
}

BOOL CALLBACK check_top_level(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<Search*>(context);
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    if (process_id == GetCurrentProcessId() || !IsWindowVisible(window) ||
        class_of(window) != L"#32770")
        return TRUE;
    if (!shown_by_program(*search, process_id))
        return TRUE;
    search->found = {window, process_id};
    return FALSE;
}

MessageBoxWindow find_message_box(const std::wstring& program, DWORD only_process) {
    Search search;
    search.program = program;
    search.only_process = only_process;
    EnumWindows(check_top_level, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

struct Controls {
    HWND text = nullptr;
    HWND icon = nullptr;
    std::vector<std::pair<int, HWND>> buttons;
};

BOOL CALLBACK collect_control(HWND control, LPARAM context) {
    auto* controls = reinterpret_cast<Controls*>(context);
    if (!IsWindowVisible(control))
        return TRUE;
    std::wstring kind = class_of(control);
    if (_wcsicmp(kind.c_str(), L"Static") == 0) {
        LONG style = GetWindowLongW(control, GWL_STYLE);
        if ((style & SS_TYPEMASK) == SS_ICON)
            controls->icon = control;
        else if (!controls->text)
            controls->text = control;
    } else if (_wcsicmp(kind.c_str(), L"Button") == 0) {
        controls->buttons.push_back({GetDlgCtrlID(control), control});
    }
    return TRUE;
}

// The icon handle lives in the other process, so it cannot be compared with
// our own LoadIcon handles; instead the pixels on screen are compared with
// each standard icon drawn by us at the same size.

// A standard icon by the pixels that are its own: drawn on black and on white,
// a pixel that comes out the same on both is opaque, and shows that colour on
// any background; the others let the background through.
struct IconLook {
    const wchar_t* name;
    std::vector<std::pair<size_t, DWORD>> opaque_pixels;  // index into the image, colour
};

IconLook look_of(LPCWSTR resource, const wchar_t* name, int width, int height) {
    HICON icon = LoadIconW(nullptr, resource);
    auto drawn_on = [&](COLORREF background) {
        return paint_and_read(width, height, [&](HDC memory) {
            RECT all = {0, 0, width, height};
            HBRUSH brush = CreateSolidBrush(background);
            FillRect(memory, &all, brush);
            DeleteObject(brush);
            if (icon)
                DrawIconEx(memory, 0, 0, icon, width, height, 0, nullptr, DI_NORMAL);
        });
    };
    const Image on_black = drawn_on(RGB(0, 0, 0));
    const Image on_white = drawn_on(RGB(255, 255, 255));
    IconLook look{name, {}};
    for (size_t i = 0; i < on_black.pixels.size(); ++i)
        if (on_black.pixels[i] == on_white.pixels[i])
            look.opaque_pixels.push_back({i, on_black.pixels[i]});
    return look;
}

// The standard icons as a static control of this size draws them (stretched
// to its client area), worked out once per size.
const std::vector<IconLook>& standard_icons(int width, int height) {
    static int cached_width = -1;
    static int cached_height = -1;
    static std::vector<IconLook> looks;
    if (width != cached_width || height != cached_height) {
        looks = {
            look_of(IDI_HAND, L"error", width, height),
            look_of(IDI_QUESTION, L"question", width, height),
            look_of(IDI_EXCLAMATION, L"warning", width, height),
            look_of(IDI_ASTERISK, L"information", width, height),
        };
        cached_width = width;
        cached_height = height;
    }
    return looks;
}

// Every opaque pixel of the icon must be on screen as drawn: a box still being
// painted, or covered, is not taken for one with this icon. An icon of which
// too little is opaque to tell it apart matches nothing.
bool shows(const Image& shown, const IconLook& look) {
    if (look.opaque_pixels.empty() || look.opaque_pixels.size() < shown.pixels.size() / 8)
        return false;
    for (const auto& [index, colour] : look.opaque_pixels)
        if (shown.pixels[index] != colour)
            return false;
    return true;
}

// "none" only when the box is known to have no icon: no visible icon control,
// or one that holds no icon. "unknown" while its icon is not on screen yet,
// or is none of the standard ones.
std::wstring icon_of(HWND icon_control) {
    if (!icon_control)
        return L"none";
    DWORD_PTR icon_handle = 0;
    if (!SendMessageTimeoutW(icon_control, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 5000,
                             &icon_handle))
        return L"unknown";
    if (icon_handle == 0)
        return L"none";
    // The control draws its icon over its whole client area.
    RECT area;
    GetClientRect(icon_control, &area);
    MapWindowPoints(icon_control, nullptr, reinterpret_cast<POINT*>(&area), 2);
    const Image shown = capture_screen(area);
    for (const IconLook& look : standard_icons(shown.width, shown.height))
        if (shows(shown, look))
            return look.name;
    return L"unknown";
}

const wchar_t* button_name(int id) {
    for (const ButtonName& button : kButtons)
        if (button.id == id)
            return button.name;
    return L"other";
}

int button_id(const std::wstring& name) {
    for (const ButtonName& button : kButtons)
        if (name == button.name)
            return button.id;
    return 0;
}

Controls read_controls(HWND box) {
    Controls controls;
    EnumChildWindows(box, collect_control, reinterpret_cast<LPARAM>(&controls));
    return controls;
}

JsonReport describe(HWND box, const Controls& controls) {
    JsonReport buttons = JsonReport::array();
    for (const auto& button : controls.buttons)
        buttons.push_back(to_utf8(button_name(button.first)));
    return {{"caption", to_utf8(text_of(box))},
            {"text", to_utf8(controls.text ? text_of(controls.text) : L"")},
            {"buttons", buttons},
            {"icon", to_utf8(icon_of(controls.icon))}};
}

struct Reading {
    JsonReport description;
    bool closed = false;  // the box went away before it could be read
};

// Wine paints a box a little after showing it. A description is taken once
// the box's thread has reached its message loop (so the box is filled in),
// its icon is on screen or known to be absent, and two readings agree. At the
// deadline the last reading is taken as it is, "unknown" icon and all, so
// that the test sees what could not be told.
Reading settled_description(HWND box, Controls& controls, const Deadline& deadline) {
    Reading reading;
    for (;;) {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(box, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
        if (!IsWindow(box)) {
            reading.closed = true;
            return reading;
        }
        controls = read_controls(box);
        JsonReport current = describe(box, controls);
        bool complete = !controls.buttons.empty() && current["icon"] != "unknown";
        if (complete && current == reading.description)
            return reading;
        reading.description = current;
        if (deadline.passed())
            return reading;
        Sleep(kSettleIntervalMs);
    }
}

unsigned long long peak_working_set(HANDLE process) {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    return process && GetProcessMemoryInfo(process, &counters, sizeof counters) ? counters.PeakWorkingSetSize : 0;
}

JsonReport report_line(JsonReport description, const std::wstring& pressed) {
    description["pressed"] = to_utf8(pressed);
    return description;
}

JsonReport report_line(const JsonReport& description, const std::wstring& pressed, long long seen_ms,
                       long long answered_ms, HANDLE process) {
    JsonReport line = report_line(description, pressed);
    line["seen_ms"] = seen_ms;
    line["answered_ms"] = answered_ms;
    line["peak_working_set"] = peak_working_set(process);
    return line;
}

bool press(HWND box, const Controls& controls, int id) {
    for (const auto& button : controls.buttons) {
        if (button.first == id) {
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                         reinterpret_cast<LPARAM>(button.second));
            return true;
        }
    }
    return false;
}

// The next box must not be mistaken for the one just answered: false when it
// is still up at the deadline.
bool wait_until_gone(HWND box, const Deadline& deadline) {
    while (IsWindow(box) && IsWindowVisible(box)) {
        if (deadline.passed())
            return false;
        Sleep(20);
    }
    return true;
}

MessageBoxWindow wait_for_box(const std::wstring& program, DWORD only_process,
                              const Deadline& deadline) {
    for (;;) {
        MessageBoxWindow found = find_message_box(program, only_process);
        if (found.window || deadline.passed())
            return found;
        Sleep(poll_ms);
    }
}

JsonReport box_did_not_close(size_t number) {
    return {{"error", "message box number " + std::to_string(number) + " did not close"}};
}

JsonReport box_closed_unread(size_t number) {
    return {{"error", "message box number " + std::to_string(number) + " closed before it could be read"}};
}

std::vector<std::wstring> split(const std::wstring& list) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(L',', start);
        if (comma == std::wstring::npos)
            comma = list.size();
        if (comma > start)
            parts.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring out_path;
    std::wstring program;
    std::wstring pictures;
    std::vector<std::wstring> answers;
    DWORD timeout_ms = 30000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::wstring option = argv[i];
        if (option == L"--out")
            out_path = argv[i + 1];
        else if (option == L"--program")
            program = argv[i + 1];
        else if (option == L"--answers")
            answers = split(argv[i + 1]);
        else if (option == L"--timeout-ms")
            timeout_ms = wcstoul(argv[i + 1], nullptr, 10);
        else if (option == L"--pictures")
            pictures = argv[i + 1];
        else if (option == L"--poll-ms")
            poll_ms = std::max<DWORD>(1, wcstoul(argv[i + 1], nullptr, 10));
    }
    for (const std::wstring& answer : answers)
        if (button_id(answer) == 0)
            out_path.clear();
    if (out_path.empty() || program.empty() || answers.empty()) {
        std::fwprintf(stderr, L"usage: dialog_driver --out FILE --program NAME.exe "
                              L"--answers yes,no,ok,cancel [--timeout-ms N] [--poll-ms N] "
                              L"[--pictures FOLDER]\n");
        return 2;
    }
    JsonLines out(out_path);
    if (!out.ok())
        return 2;

    ProcessTree tree;
    DWORD owner = 0;
    HANDLE process = nullptr;
    for (size_t i = 0; i < answers.size(); ++i) {
        MessageBoxWindow box = wait_for_box(program, owner, Deadline(timeout_ms));
        const long long seen_ms = unix_ms();
        if (!box.window) {
            out.write({{"error", "no message box number " + std::to_string(i + 1)}});
            return 3;
        }
        if (!process) {
            // Opened while its box is up: once answered it may end at once.
            owner = box.process_id;
            process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ |
                                      PROCESS_SET_QUOTA | PROCESS_TERMINATE,
                                  FALSE, owner);
            if (!process) {
                out.write({{"error", "cannot watch the process"}});
                return 3;
            }
            // Before it is answered, so that whatever the answer makes it
            // start is followed too.
            if (!tree.add(process)) {
                out.write({{"error", "cannot follow what the process starts"}});
                return 3;
            }
        }
        Controls controls;
        const Reading reading = settled_description(box.window, controls, Deadline(timeout_ms));
        if (reading.closed) {
            out.write(box_closed_unread(i + 1));
            return 3;
        }
        if (!pictures.empty()) {
            const std::wstring failed =
                save_window_picture(box.window, pictures + L"\\box-" + std::to_wstring(i + 1) + L".png");
            if (!failed.empty()) {
                out.write({{"error", to_utf8(failed)}});
                return 3;
            }
        }
        out.write(report_line(reading.description, answers[i], seen_ms, unix_ms(), process));
        if (!press(box.window, controls, button_id(answers[i]))) {
            out.write({{"error", "no such button"}});
            return 3;
        }
        if (!wait_until_gone(box.window, Deadline(timeout_ms))) {
            out.write(box_did_not_close(i + 1));
            return 3;
        }
    }

    int status = 0;
    const Deadline process_deadline(timeout_ms);
    for (size_t extra_boxes = 0;;) {
        if (WaitForSingleObject(process, 50) == WAIT_OBJECT_0) {
            DWORD exit_code = 0;
            GetExitCodeProcess(process, &exit_code);
            out.write({{"exit_code", exit_code}});
            break;
        }
        MessageBoxWindow extra = find_message_box(program, owner);
        if (extra.window) {
            Controls controls;
            ++extra_boxes;
            const Reading reading = settled_description(extra.window, controls, Deadline(timeout_ms));
            if (reading.closed) {
                out.write(box_closed_unread(answers.size() + extra_boxes));
                return 3;
            }
            out.write(report_line(reading.description, L""));
            for (int id : {IDCANCEL, IDNO, IDOK})
                if (press(extra.window, controls, id))
                    break;
            if (!wait_until_gone(extra.window, Deadline(timeout_ms))) {
                out.write(box_did_not_close(answers.size() + extra_boxes));
                return 3;
            }
            status = 4;
        }
        if (process_deadline.passed()) {
            out.write({{"error", "the process did not end"}});
            return 3;
        }
    }
    CloseHandle(process);

    // After this line nothing the program started can still be running, so a
    // test can look at what those launches did without waiting a fixed time.
    if (!tree.wait_until_ended(timeout_ms)) {
        out.write({{"error", "what the process started did not end"}});
        return 3;
    }
    out.write({{"tree_ended", true}});
    return status;
}
