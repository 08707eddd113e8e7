#include "wine_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace wine_harness {

namespace {

constexpr milliseconds kPollInterval{20};
constexpr milliseconds kPrefixCreationTimeout{240000};
constexpr milliseconds kQuickWineTimeout{60000};
// desktop_keeper.exe's own limit for the desktop to come up, once Wine has
// made the prefix, and how much longer we wait for it to say so.
constexpr milliseconds kDesktopTimeout{120000};
// How long a program that its dialog driver gave up on still gets.
constexpr milliseconds kStuckProgramGrace{5000};

// The longest dialog_driver.exe can take to report: for each answer a wait
// for the box, for its text and for its closing; then for the program to end,
// for one more box beyond the answers to be read and closed, and for
// everything the program started to end.
milliseconds dialog_driver_limit(const std::string& answers) {
    const long boxes = 1 + std::count(answers.begin(), answers.end(), ',');
    return kToolWait * (3 * boxes + 4) + kReportMargin;
}
// console_window.exe waits for the window, for it to wait for a key, and for
// its program to end.
constexpr milliseconds kConsoleWindowLimit = kToolWait * 3 + kReportMargin;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A command as a shell would take it back.
std::string command_line_of(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& argument : command) {
        if (!line.empty())
            line += ' ';
        if (!argument.empty() && argument.find_first_of(" \t'\"\\$&;|<>()*?") == std::string::npos)
            line += argument;
        else
            line += "'" + argument + "'";
    }
    return line;
}

// Bytes as they can stand in a message: Windows line ends as lines, a NUL or
// another control byte by its number, and an empty text says so.
std::string printable(const std::string& bytes) {
    if (bytes.empty())
        return "(nothing)";
    std::string text;
    for (size_t at = 0; at < bytes.size(); ++at) {
        const unsigned char c = bytes[at];
        if (c == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n')
            continue;
        if (c >= 0x20 || c == '\n' || c == '\t') {
            text += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            text += code;
        }
    }
    return text;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Children die with the test program, so that a killed run leaves no X
// server behind; Wine's own processes then lose their display and end too.
// Returns what fork() does.
pid_t fork_dying_with_parent() {
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0)
        fail("fork failed");
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
    }
    return child;
}

std::optional<int> wait_for(pid_t pid, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
        if (done < 0)
            fail("waitpid failed: " + std::string(std::strerror(errno)));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
}

// Strings and arrays of strings as they are; a number, true, false or null as
// its JSON text.
JsonObject object_of(const std::string& line) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(line);
    } catch (const nlohmann::json::parse_error& error) {
        fail("bad JSON (" + std::string(error.what()) + ") in: " + line);
    }
    if (!parsed.is_object())
        fail("bad JSON, expected an object in: " + line);
    JsonObject result;
    for (const auto& [key, value] : parsed.items()) {
        JsonValue& kept = result[key];
        if (value.is_string()) {
            kept.text = value.get<std::string>();
        } else if (value.is_array()) {
            for (const nlohmann::json& item : value) {
                if (!item.is_string())
                    fail("bad JSON, expected an array of strings as \"" + key + "\" in: " + line);
                kept.items.push_back(item.get<std::string>());
            }
        } else if (value.is_object()) {
            fail("bad JSON, expected no object as \"" + key + "\" in: " + line);
        } else {
            kept.text = value.dump();
        }
    }
    return result;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& command,
                                     const Environment& environment,
                                     const fs::path& working_folder,
                                     const fs::path& output_file, bool typed_input,
                                     const fs::path& error_file) {
    std::vector<std::string> arguments = command;
    std::vector<std::string> variables;
    for (const auto& [name, value] : environment)
        variables.push_back(name + "=" + value);
    std::vector<char*> argv = c_strings(arguments);
    std::vector<char*> envp = c_strings(variables);
    // This program's PATH finds wine, wineserver and the rest.
    std::vector<std::string> candidates;
    if (command.at(0).find('/') != std::string::npos) {
        candidates.push_back(command[0]);
    } else {
        std::stringstream search_path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        for (std::string folder; std::getline(search_path, folder, ':');)
            candidates.push_back(folder + "/" + command[0]);
    }

    int input_pipe[2] = {-1, -1};
    if (typed_input && pipe2(input_pipe, O_CLOEXEC) != 0)
        fail("pipe failed");
    pid_ = fork_dying_with_parent();
    if (pid_ == 0) {
        int input = typed_input ? input_pipe[0] : open("/dev/null", O_RDONLY);
        int output = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int errors = error_file.empty() ? output : open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (input < 0 || output < 0 || errors < 0 || chdir(working_folder.c_str()) != 0)
            _exit(127);
        dup2(input, 0);
        dup2(output, 1);
        dup2(errors, 2);
        for (const std::string& candidate : candidates)
            execve(candidate.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (typed_input) {
        close(input_pipe[0]);
        input_ = input_pipe[1];
    }
}

BackgroundProcess::~BackgroundProcess() {
    if (input_ >= 0)
        close(input_);
    if (!reaped_ && !status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void BackgroundProcess::type(const std::string& keys) {
    signal(SIGPIPE, SIG_IGN);  // a process that has gone is a failed write, not our end
    if (input_ < 0 || write(input_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        fail("cannot type into the process");
}

bool BackgroundProcess::running() {
    if (!reaped_ && !status_)
        status_ = wait_for(pid_, milliseconds(0));
    return !reaped_ && !status_;
}

std::optional<int> BackgroundProcess::wait(milliseconds timeout) {
    if (reaped_)
        fail("process already waited for");
    std::optional<int> status = status_ ? status_ : wait_for(pid_, timeout);
    if (!status) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    reaped_ = true;
    return status;
}

std::optional<int> run(const std::vector<std::string>& command, const Environment& environment,
                       const fs::path& working_folder, const fs::path& output_file,
                       milliseconds timeout) {
    BackgroundProcess process(command, environment, working_folder, output_file);
    return process.wait(timeout);
}

std::vector<std::string> WaitingConsole::rows_for(const std::vector<std::string>& lines) const {
    std::vector<std::string> rows;
    for (const std::string& line : lines)
        for (size_t at = 0; at == 0 || at < line.size(); at += width) {
            std::string row = line.substr(at, width);
            row.erase(row.find_last_not_of(' ') + 1);
            rows.push_back(row);
        }
    return rows;
}

WaitingConsole waiting_console(const JsonObject& report) {
    WaitingConsole screen;
    screen.rows_above_prompt = report.at("rows").items;
    if (!screen.rows_above_prompt.empty()) {
        screen.prompt = screen.rows_above_prompt.back();
        screen.rows_above_prompt.pop_back();
    }
    screen.width = std::stoul(report.at("width").text);
    return screen;
}

bool wait_until(milliseconds timeout, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

std::vector<JsonObject> read_json_lines(const fs::path& file) {
    // A line still being written has no newline yet and is left for later.
    std::string text = read_file(file);
    std::vector<JsonObject> objects;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (!line.empty())
            objects.push_back(object_of(line));
    }
    return objects;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush())
        fail("cannot write " + file.string());
}

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        fail("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

VirtualDisplay::VirtualDisplay(const fs::path& log_file) {
    int display_pipe[2];
    if (pipe2(display_pipe, O_CLOEXEC) != 0)
        fail("pipe failed");
    pid_ = fork_dying_with_parent();
    if (pid_ == 0) {
        int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        int display_fd = dup(display_pipe[1]);  // the copy is kept across exec
        std::string fd_text = std::to_string(display_fd);
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(display_pipe[1]);

    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.empty() || number.back() != '\n') {
        pollfd ready = {display_pipe[0], POLLIN, 0};
        auto left = std::chrono::duration_cast<milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        char c;
        if (read(display_pipe[0], &c, 1) != 1)
            break;
        number += c;
    }
    close(display_pipe[0]);
    if (number.empty() || number.back() != '\n') {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        fail("Xvfb did not start (is xvfb installed?): " + read_file(log_file));
    }
    number.pop_back();
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    kill(pid_, SIGTERM);
    if (!wait_for(pid_, milliseconds(5000))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string windows_path_of(const fs::path& unix_path) {
    std::string path = fs::absolute(unix_path).lexically_normal().string();
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return "Z:" + path;
}

WinePrefix::WinePrefix(const fs::path& root, const std::string& user_name,
                       const std::string& display, const fs::path& tools_folder)
    : root_(root), prefix_(root / "prefix"), home_(root / "home"), user_name_(user_name),
      display_(display) {
    fs::create_directories(home_);
    try {
        create(tools_folder);
    } catch (...) {
        stop_server();
        throw;
    }
}

void WinePrefix::run_or_fail(const std::vector<std::string>& arguments, milliseconds timeout) const {
    // Files of its own for each run, so that nothing a run left behind can
    // write into the next one's.
    const std::string name = "wine-run-" + std::to_string(++helper_runs_);
    const fs::path output = root_ / (name + ".out");
    const fs::path errors = root_ / (name + ".err");
    const std::vector<std::string> command = wine_command(arguments);
    // Wine's own error messages too, which say why a program could not start.
    BackgroundProcess process(command, environment({{"WINEDEBUG", "-all,err+all"}}), root_, output,
                              /*typed_input=*/false, errors);
    const std::optional<int> status = process.wait(timeout);
    if (status == 0)
        return;
    const std::string still_running = running_processes();
    fail("wine " + arguments.at(0) + " failed: " +
         (status ? "exit status " + std::to_string(*status)
                 : "still running after " + std::to_string(timeout.count()) + " ms, killed") +
         "\n  command: " + command_line_of(command) + "\n  working folder: " + root_.string() +
         "\n  its output: " + printable(read_file(output)) +
         "\n  its errors and Wine's own messages: " + printable(read_file(errors)) +
         "\n  the prefix's processes still there:\n" + still_running);
}

void WinePrefix::set_registry_value(const std::string& key, const std::string& name,
                                    const std::string& type, const std::string& data) const {
    run_or_fail({"reg", "add", key, "/v", name, "/t", type, "/d", data, "/f"}, kQuickWineTimeout);
}

void WinePrefix::delete_registry_value(const std::string& key, const std::string& name) const {
    run_or_fail({"reg", "delete", key, "/v", name, "/f"}, kQuickWineTimeout);
}

std::string WinePrefix::running_processes() const {
    // Every process of the prefix, the server included, has its WINEPREFIX.
    const std::string marker = "WINEPREFIX=" + prefix_.string();
    std::string list;
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string variables = read_file(entry.path() / "environ");
        const std::string nul(1, '\0');
        if ((nul + variables).find(nul + marker + nul) == std::string::npos)
            continue;
        std::string command = read_file(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        const std::string stat = read_file(entry.path() / "stat");
        const size_t state_at = stat.rfind(") ");
        const std::string state = state_at == std::string::npos ? "?" : stat.substr(state_at + 2, 1);
        list += "    " + pid + " " + state + " " + command + "\n";
    }
    return list.empty() ? "    (none)\n" : list;
}

// Runs desktop_keeper.exe, in the background for as long as the prefix is in
// use, and waits until it says that windows can be made: "" then, else what
// went wrong.
std::string WinePrefix::start_desktop_keeper(const fs::path& tools_folder) {
    const fs::path ready = root_ / "desktop-ready";
    const fs::path log = root_ / "desktop-keeper.log";
    desktop_keeper_ = std::make_unique<BackgroundProcess>(
        wine_command({(tools_folder / "desktop_keeper.exe").string(), "--ready", windows_path_of(ready),
                      "--timeout-ms", std::to_string(kDesktopTimeout.count())}),
        environment(), root_, log);
    const bool reported = wait_until(kPrefixCreationTimeout + kDesktopTimeout + kReportMargin,
                                     [&] { return fs::exists(ready) || !desktop_keeper_->running(); });
    if (fs::exists(ready))
        return "";
    return std::string(reported ? "desktop_keeper.exe ended: " : "desktop_keeper.exe did not report in time: ") +
           read_file(log);
}

void WinePrefix::create(const fs::path& tools_folder) {
    // The first program run in a prefix that is not there yet makes it, and
    // that program is desktop_keeper.exe, which then stays while the prefix
    // is in use. Wine's server, its services and its desktop stay up with
    // it, as on a running Windows, so that no later program, and no test's
    // clock, pays for starting them again. Without it, on a busy machine, the
    // first program to need a window waits only 10 s for Wine's desktop, and
    // a program started while the server shuts down after the last one has
    // gone loses it ("recvmsg: Connection reset by peer").
    const std::string first = start_desktop_keeper(tools_folder);
    if (!first.empty()) {
        // Seen once in some eighty new prefixes on a loaded machine: the
        // prefix was made ("has been updated"), and then the program that
        // asked for it could not be started ("ShellExecuteEx failed: Internal
        // error"). That is Wine making itself ready, before any test: once
        // more, in the prefix now there.
        const std::string second = desktop_keeper_->running() ? first : start_desktop_keeper(tools_folder);
        if (!second.empty())
            fail("Wine's desktop did not come up: " + second + "\n(the first time: " + first + ")");
    }
    // Without a window manager Wine waits two seconds for each closed managed
    // window to be withdrawn; unmanaged windows close at once.
    set_registry_value("HKCU\\Software\\Wine\\X11 Driver", "Managed", "REG_SZ", "N");
    fs::path answer = root_ / "known_folders.json";
    run_or_fail({(tools_folder / "known_folders.exe").string(), windows_path_of(answer)},
                kQuickWineTimeout);
    std::vector<JsonObject> lines = read_json_lines(answer);
    if (lines.size() != 1)
        fail("known_folders.exe gave no answer");
    folders_.local_app_data = lines[0]["local_appdata"].text;
    folders_.desktop = lines[0]["desktop"].text;
    folders_.programs = lines[0]["programs"].text;
}

WinePrefix::~WinePrefix() {
    stop_server();
    remove_server_folder();
}

// Debian's Wine makes a folder for the prefix's server in /tmp (wine-XXXXXX,
// the server's socket in it), writes its name into the prefix's file
// "wineserver", and never removes it: a run of the suite would leave one in
// /tmp for each prefix. It goes once the server has ended; only a folder of
// that form, and this process's own, never through a link.
void WinePrefix::remove_server_folder() const {
    std::string name = read_file(prefix_ / "wineserver");
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
        name.pop_back();
    const bool named_so = name.size() > 5 && name.rfind("wine-", 0) == 0 &&
                          std::all_of(name.begin() + 5, name.end(),
                                      [](unsigned char c) { return std::isalnum(c) != 0; });
    if (!named_so)
        return;
    const fs::path folder = fs::path("/tmp") / name;
    struct stat about {};
    if (lstat(folder.c_str(), &about) != 0 || !S_ISDIR(about.st_mode) || about.st_uid != geteuid())
        return;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Ends every process of this prefix, including one stuck on a dialog.
void WinePrefix::stop_server() const {
    try {
        run({"wineserver", "-k"}, environment(), root_, root_ / "wineserver-k.log",
            milliseconds(30000));
        run({"wineserver", "-w"}, environment(), root_, root_ / "wineserver-w.log",
            milliseconds(30000));
    } catch (const std::exception&) {
    }
}

fs::path WinePrefix::unix_path_of(const std::string& windows_path) const {
    if (windows_path.size() < 3 || windows_path[1] != ':' || windows_path[2] != '\\')
        fail("not an absolute Windows path: " + windows_path);
    std::string drive = std::string(1, static_cast<char>(std::tolower(windows_path[0]))) + ":";
    std::string rest = windows_path.substr(3);
    for (char& c : rest)
        if (c == '\\')
            c = '/';
    return prefix_ / "dosdevices" / drive / rest;
}

Environment WinePrefix::environment(const Environment& extra) const {
    Environment variables = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", home_.string()},
        // No TMPDIR: Debian 13's Wine aborts at its first start when one is
        // set ("free(): invalid pointer"). Its server's folder goes in /tmp
        // then, and remove_server_folder() takes it away.
        {"USER", user_name_},
        {"LOGNAME", user_name_},
        {"DISPLAY", display_},
        {"WINEPREFIX", prefix_.string()},
        {"WINEDEBUG", "-all"},
        {"WINEDLLOVERRIDES", "winemenubuilder.exe=d"},
        // Wine reads USER and file names in the locale's character set.
        {"LC_ALL", "C.UTF-8"},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"XDG_DATA_HOME", (home_ / ".local/share").string()},
        {"XDG_CACHE_HOME", (home_ / ".cache").string()},
    };
    for (const auto& [name, value] : extra)
        variables[name] = value;
    return variables;
}

// Every Windows process needs its shared user data at 0x7ffe0000. Debian 12's
// Wine 8 has no preloader to keep that address free before the C library
// starts: its loader is linked at 0x7d000000, and the kernel puts the C heap
// (the brk area) at a random place in the gigabyte above it. About one start
// in eight thousand, that heap (some 130 KB by then) covers 0x7ffe0000, and
// the process dies before it runs: `wine` ends with status 1 and says
// nothing, or the Windows program that started it is told "Internal error",
// as start.exe says when `wine reg` goes through it.
//
// A soft data limit of 0 closes the brk area: the kernel then refuses to
// grow it, yet still maps private memory up to the hard limit: the exception
// it makes for a soft limit of 0. The C library's malloc takes its memory
// with mmap instead, high in the address space, and the heap is nowhere near
// that address whatever the randomization (Valgrind closes its programs' brk
// area the same way). Unlike turning randomization off (personality(), which
// a container's default seccomp profile refuses), a process may always lower
// its own limit, and every process it starts, Wine's server included,
// inherits it.
std::vector<std::string> WinePrefix::wine_command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {"prlimit", "--data=0:", "wine"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

std::string wine_in_use() {
    std::string wine = "wine (not found on PATH)";
    if (const char* path = std::getenv("PATH")) {
        std::stringstream folders(path);
        for (std::string folder; std::getline(folders, folder, ':');) {
            const fs::path candidate = fs::path(folder.empty() ? "." : folder) / "wine";
            if (access(candidate.c_str(), X_OK) == 0) {
                std::error_code ignored;
                const fs::path real = fs::canonical(candidate, ignored);
                wine = candidate.string() + (real.empty() || real == candidate ? "" : " (" + real.string() + ")");
                break;
            }
        }
    }
    std::string version = "(its version could not be read)";
    {
        TemporaryFolder folder("fenola-wine-version-");
        const fs::path output = folder.path() / "version.out";
        if (run({"wine", "--version"}, {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""},
                                         {"HOME", folder.path().string()},
                                         {"WINEPREFIX", (folder.path() / "prefix").string()}},
                folder.path(), output, kQuickWineTimeout) == 0) {
            // Its last line: Debian's wine says first that it lacks its 32-bit half.
            std::stringstream lines(read_file(output));
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("wine-", 0) == 0)
                    version = line;
        }
    }
    // Randomization is off for everything when the kernel says 0, and for
    // these tests when they were started without it (setarch -R).
    std::string setting = read_file("/proc/sys/kernel/randomize_va_space");
    setting = setting.substr(0, setting.find('\n'));
    const unsigned long personality = std::strtoul(read_file("/proc/self/personality").c_str(), nullptr, 16);
    const bool randomized = setting != "0" && !(personality & 0x0040000 /* ADDR_NO_RANDOMIZE */);
    return "Wine under test: " + wine + ", " + version +
           "\nAddress randomization: " + (randomized ? "on" : "off") +
           " (kernel.randomize_va_space " + (setting.empty() ? "unreadable" : setting) +
           (randomized ? "" : ", or this process started without it") +
           "). Every Wine program is started with its C heap kept off the brk area (`prlimit --data=0:`), "
           "so that no early heap can cover 0x7ffe0000 either way.\n";
}

SetupRun run_with_answers(const WinePrefix& wine, const fs::path& tools_folder, const fs::path& work_folder,
                          const AnsweredRun& run) {
    const fs::path boxes_file = work_folder / "boxes.jsonl";
    const fs::path window_file = work_folder / "launcher-window.jsonl";
    fs::remove(boxes_file);
    fs::remove(window_file);
    std::vector<std::string> driver_command = {(tools_folder / "dialog_driver.exe").string(),
                                               "--out", windows_path_of(boxes_file),
                                               "--program", run.program.filename().string(),
                                               "--answers", run.answers,
                                               "--timeout-ms", std::to_string(kToolWait.count())};
    std::vector<std::string> window_command = {(tools_folder / "console_window.exe").string(),
                                               "--out", windows_path_of(window_file),
                                               "--program", "cmd.exe",
                                               "--title", run.launcher_title,
                                               "--timeout-ms", std::to_string(kToolWait.count())};
    if (!run.pictures.empty()) {
        driver_command.insert(driver_command.end(), {"--pictures", windows_path_of(run.pictures)});
        window_command.insert(window_command.end(), {"--picture", windows_path_of(run.pictures / "launcher.png")});
    }

    SetupRun result;
    {
        BackgroundProcess program(wine.wine_command({run.program.filename().string()}),
                                  wine.environment(run.environment), run.program.parent_path(),
                                  work_folder / "setup.out");
        BackgroundProcess driver(wine.wine_command(driver_command), wine.environment(), work_folder,
                                 work_folder / "driver.out");
        std::optional<BackgroundProcess> window;
        if (!run.launcher_title.empty())
            window.emplace(wine.wine_command(window_command), wine.environment(), work_folder,
                           work_folder / "window.out");
        result.driver_status = driver.wait(dialog_driver_limit(run.answers));
        if (window)
            window->wait(kConsoleWindowLimit);
        // The driver waits for the program to end; when it gave up, the
        // program is most likely stuck on a box nobody will answer.
        result.exit_status = program.wait(result.driver_status == 0 ? kReportMargin : kStuckProgramGrace);
    }
    for (JsonObject& line : read_json_lines(boxes_file)) {
        if (line.count("exit_code"))
            result.windows_exit_code = line["exit_code"].text;
        else if (line.count("tree_ended"))
            result.tree_ended = line["tree_ended"].text == "true";
        else if (line.count("caption"))
            result.boxes.push_back(line);
    }
    if (!run.launcher_title.empty())
        result.launcher_window = read_json_lines(window_file);
    result.transcript = "boxes: " + read_file(boxes_file) + "\nlauncher window: " + read_file(window_file) +
                        "\nsetup output: " + read_file(work_folder / "setup.out") +
                        "\ndriver output: " + read_file(work_folder / "driver.out");
    return result;
}

}  // namespace wine_harness
