// Stands in for the programs the launcher script may call, modelled on what
// each does rather than on its name, so a test can put any of them on PATH as
// python.exe or py.exe. Built once per behaviour:
//   STANDIN_PYTHON=0x030C  a working Python 3.12; 0x030A the oldest that must
//                          count, 3.10; 0x0309 the newest that must not, 3.9
//   STANDIN_PY_LAUNCHER    with STANDIN_PYTHON: the py launcher of Python 3.11.0
//                          to 3.12.1, with that Python as its only runtime. A
//                          version tag first (-3, -3.12) picks the runtime, and
//                          is the only way to: without one, py reads the first
//                          line of the script it is given and obeys it:
//                            #!/usr/bin/env NAME  runs the first NAME.exe on
//                                     PATH with the script, the Store's aliases
//                                     included, and ends with its status
//                            #!/usr/bin/pythonX.Y, #!/usr/local/bin/pythonX.Y,
//                            #!pythonX.Y (or X, or no version)  that version
//                          A version it lacks: "No suitable Python runtime
//                          found", status 103
//   STANDIN_STORE_ALIAS    the Store's "python" or "python3" alias on a machine
//                          without Python
//   STANDIN_NO_RUNTIME     the py of Python's install manager with no runtime
//                          installed that it may run: it runs nothing and exits
//                          0xA0000006, which cmd shows as a negative errorlevel
//   STANDIN_MSG=0          msg.exe; STANDIN_MSG=1 msg.exe that cannot reach the
//                          sessions and fails, as it does on some machines
//   STANDIN_ASKS           a Python manager's python that, whatever it is asked
//                          to run, first asks a yes/no question on stdout and
//                          reads the answer from stdin: it waits for as long as
//                          its input stays open and silent, and refuses (status
//                          1, nothing run) once its input ends or answers
// Every run appends one JSON line to the file named by FENOLA_TEST_LOG:
//   {"program":"py","cwd":"C:\\...","args":["main.py"],"command_line":"..."}
// A Python answers a version check at once, or else:
//   FENOLA_TEST_HOLD_CHECK names a file: a version check is answered only once
//                          that file exists (at most a minute), as while a
//                          Python manager fetches a runtime first
// A Python given a script that is not there says so and exits with 2, as
// Python does. Given one that is there, it "runs" it as the application:
//   FENOLA_TEST_HOLD_APP   names a file: the application runs until that file
//                          exists (at most a minute), so that a test can see
//                          what goes on meanwhile; when it ends it writes
//                          {"ended_ms":T} (unix_ms) to FENOLA_TEST_APP_ENDED
//   FENOLA_TEST_APP_FAILS  "traceback": the application stops on a module
//                          that this Python lacks, with Python's traceback on
//                          stderr and status 1; "crash": it ends with an
//                          access violation (0xC0000005) and prints nothing
// Otherwise the application ends at once with status 0.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "deadline.h"
#include "standin_reports.h"

namespace {

#ifdef STANDIN_PYTHON
const DWORD kLongestHoldMs = 60000;

std::wstring variable(const wchar_t* name) {
    wchar_t value[MAX_PATH] = {};
    return GetEnvironmentVariableW(name, value, MAX_PATH) ? value : L"";
}

// Waits until the file named by the variable exists, if it names one.
void hold_until_released(const wchar_t* name) {
    const std::wstring release = variable(name);
    if (release.empty())
        return;
    const Deadline deadline(kLongestHoldMs);
    while (GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES && !deadline.passed())
        Sleep(20);
}

// The one piece of code the launcher hands to Python: a version check or its
// inverse, free of cmd's special characters through the operator module, or
// written with "<" as an older launcher did:
//   import sys, operator; sys.exit(operator.lt(sys.version_info, (MAJOR, MINOR)))
//   import sys, operator; sys.exit(operator.ge(sys.version_info, (MAJOR, MINOR)))
//   import sys; sys.exit(sys.version_info < (MAJOR, MINOR))
// Each ends with 1 when its comparison holds and 0 when not, as
// sys.exit(True) and sys.exit(False) do. Anything else fails, as code this
// stand-in cannot run.
int run_code(const std::wstring& code) {
    struct Check {
        const wchar_t* before;
        const wchar_t* after;
        bool older;  // holds for a Python older than MAJOR.MINOR, else for that one or newer
    };
    const Check checks[] = {
        {L"import sys, operator; sys.exit(operator.lt(sys.version_info, (", L")))", true},
        {L"import sys, operator; sys.exit(operator.ge(sys.version_info, (", L")))", false},
        {L"import sys; sys.exit(sys.version_info < (", L"))", true},
    };
    for (const Check& check : checks) {
        const std::wstring before = check.before;
        unsigned major = 0, minor = 0;
        int read = 0;
        if (code.compare(0, before.size(), before) == 0 &&
            swscanf(code.c_str() + before.size(), L"%u, %u%n", &major, &minor, &read) == 2 &&
            code.substr(before.size() + read) == check.after) {
            hold_until_released(L"FENOLA_TEST_HOLD_CHECK");
            const bool older = STANDIN_PYTHON < ((major << 8) | minor);
            return older == check.older ? 1 : 0;
        }
    }
    std::fwprintf(stderr, L"stand-in python cannot run: %ls\n", code.c_str());
    return 1;
}

const DWORD kAccessViolation = 0xC0000005;

int run_script(const wchar_t* script) {
    if (GetFileAttributesW(script) == INVALID_FILE_ATTRIBUTES) {
        std::fwprintf(stderr, L"python: can't open file '%ls': [Errno 2] No such file or directory\n",
                      script);
        return 2;
    }
    if (!variable(L"FENOLA_TEST_HOLD_APP").empty()) {
        hold_until_released(L"FENOLA_TEST_HOLD_APP");
        report_app_ended(variable(L"FENOLA_TEST_APP_ENDED"));
    }
    const std::wstring failure = variable(L"FENOLA_TEST_APP_FAILS");
    if (failure == L"traceback") {
        std::fwprintf(stderr,
                      L"Traceback (most recent call last):\n"
                      L"  File \"%ls\", line 1, in <module>\n"
                      L"    import fenola_suara\n"
                      L"ModuleNotFoundError: No module named 'fenola_suara'\n",
                      script);
        return 1;
    }
    if (failure == L"crash")
        ExitProcess(kAccessViolation);
    return 0;
}

// argv[0] is this program; the rest is what Python was asked to run.
int run_python(int argc, wchar_t** argv) {
    if (argc >= 3 && std::wstring(argv[1]) == L"-c")
        return run_code(argv[2]);
    if (argc >= 2)
        return run_script(argv[1]);
    return 0;
}
#endif

#ifdef STANDIN_PY_LAUNCHER
const int kNoSuitableRuntime = 103;

// Whether a version asked for ("3", "3.12", or "" for the default) is the one
// this py has.
bool has_version(const std::wstring& asked) {
    unsigned major = 0, minor = 0;
    int read = 0;
    if (asked.empty())
        return true;
    if (swscanf(asked.c_str(), L"%u.%u%n", &major, &minor, &read) == 2 && read == static_cast<int>(asked.size()))
        return ((major << 8) | minor) == STANDIN_PYTHON;
    if (swscanf(asked.c_str(), L"%u%n", &major, &read) == 1 && read == static_cast<int>(asked.size()))
        return major == (STANDIN_PYTHON >> 8);
    return false;
}

std::wstring first_line(const wchar_t* script) {
    std::wstring line;
    if (FILE* file = _wfopen(script, L"rb")) {
        for (int c; (c = std::fgetc(file)) != EOF && c != '\r' && c != '\n';)
            line += static_cast<wchar_t>(c);
        std::fclose(file);
    }
    return line;
}

// Runs NAME.exe, the first on PATH, on the script and its arguments (args[0]
// is the script); its status, or nothing when PATH has no NAME.exe.
std::optional<int> run_found_on_path(const std::wstring& name, int count, wchar_t** args) {
    std::wstring path(GetEnvironmentVariableW(L"PATH", nullptr, 0), L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
    wchar_t found[MAX_PATH] = {};
    if (!SearchPathW(path.c_str(), name.c_str(), L".exe", MAX_PATH, found, nullptr))
        return std::nullopt;
    std::wstring command_line = L"\"" + std::wstring(found) + L"\"";
    for (int i = 0; i < count; ++i)
        command_line += L" \"" + std::wstring(args[i]) + L"\"";
    STARTUPINFOW startup = {sizeof startup};
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(found, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return 101;  // py's status when it cannot start what it found
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

// Words of a script's first line after "#!", as py splits them.
std::vector<std::wstring> shebang_words(const wchar_t* script) {
    std::vector<std::wstring> words;
    const std::wstring line = first_line(script);
    if (line.compare(0, 2, L"#!") != 0)
        return words;
    std::wistringstream split(line.substr(2));
    for (std::wstring word; split >> word;)
        words.push_back(word);
    return words;
}

int run_py(int argc, wchar_t** argv) {
    std::wstring asked;  // the version to run; empty for the default
    if (argc >= 2 && argv[1][0] == L'-' && iswdigit(argv[1][1])) {
        asked = argv[1] + 1;
        --argc;
        ++argv;
    } else if (argc >= 2 && argv[1][0] != L'-') {
        std::vector<std::wstring> words = shebang_words(argv[1]);
        if (words.size() >= 2 && words[0] == L"/usr/bin/env") {
            if (std::optional<int> status = run_found_on_path(words[1], argc - 1, argv + 1))
                return *status;
            words.erase(words.begin());  // not on PATH: taken as py's own command
        }
        for (const wchar_t* command : {L"/usr/bin/python", L"/usr/local/bin/python", L"python"})
            if (!words.empty() && words[0].compare(0, wcslen(command), command) == 0) {
                asked = words[0].substr(wcslen(command));
                break;
            }
    }
    if (!has_version(asked)) {
        std::fwprintf(stderr, L"No suitable Python runtime found\n");
        return kNoSuitableRuntime;
    }
    return run_python(argc, argv);
}
#endif

}  // namespace

int wmain(int argc, wchar_t** argv) {
    log_run(argc, argv);
#if defined(STANDIN_PY_LAUNCHER)
    return run_py(argc, argv);
#elif defined(STANDIN_PYTHON)
    return run_python(argc, argv);
#elif defined(STANDIN_NO_RUNTIME)
    const DWORD kNoRuntime = 0xA0000006;
    std::fwprintf(stderr, L"py: no Python runtime is installed that this command may run.\n");
    return static_cast<int>(kNoRuntime);
#elif defined(STANDIN_ASKS)
    std::fwprintf(stdout, L"Another install is still running. Wait for it to finish? [y/N] ");
    std::fflush(stdout);
    char answer[16] = {};
    DWORD read = 0;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), answer, sizeof answer - 1, &read, nullptr);
    std::fwprintf(stdout, L"\nNothing was run.\n");
    return 1;
#elif defined(STANDIN_STORE_ALIAS)
    // Without arguments the real alias opens the Store; the log line records it.
    if (argc > 1)
        std::fwprintf(stderr, L"Python was not found; run without arguments to install from the "
                              L"Microsoft Store, or disable this shortcut from Settings > Manage App "
                              L"Execution Aliases.\n");
    return argc > 1 ? 9009 : 0;
#elif STANDIN_MSG
    std::fwprintf(stderr, L"Error 5 getting session names\n");
    return 1;
#else
    return 0;
#endif
}
