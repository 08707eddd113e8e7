// Runs Windows programs under Wine on a private virtual X server, each Wine
// prefix with its own HOME, and reads back what the helper programs in
// testtools/ report.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wine_harness {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Environment = std::map<std::string, std::string>;

// Every wait here outlasts the waits inside it, so that when something hangs
// the innermost wait is the one that reports what it waited for.
//
// Each single wait of the helper tools in testtools/ (dialog_driver,
// console_window, hold_file): for a box, its text, its closing, a program's end.
constexpr milliseconds kToolWait{30000};
// How much longer than a helper's own waits we wait for its report.
constexpr milliseconds kReportMargin{10000};

// A program started in the background, its output going to a file: Wine's
// helper processes inherit the first program's output, so a pipe would never
// reach its end.
// Its standard input is empty, or with `typed_input` a pipe that stays open
// for type() until the process ends: a program waiting for a key then waits.
// Its standard error goes with its output, or to `error_file` when one is given.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& command, const Environment& environment,
                      const fs::path& working_folder, const fs::path& output_file,
                      bool typed_input = false, const fs::path& error_file = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    void type(const std::string& keys);
    bool running();

    // The exit status, or nothing when the process was still running at the
    // timeout (it is killed then).
    std::optional<int> wait(milliseconds timeout);

private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool reaped_ = false;
    std::optional<int> status_;
};

std::optional<int> run(const std::vector<std::string>& command, const Environment& environment,
                       const fs::path& working_folder, const fs::path& output_file,
                       milliseconds timeout);

// One line of JSON as the helper programs write it: an object whose values
// are strings, numbers, true/false/null (kept as their JSON text) or arrays of
// strings.
struct JsonValue {
    std::string text;
    std::vector<std::string> items;
};
using JsonObject = std::map<std::string, JsonValue>;

std::vector<JsonObject> read_json_lines(const fs::path& file);

// Asks `done` every 20 ms until it says yes (true) or the time is up (false).
bool wait_until(milliseconds timeout, const std::function<bool()>& done);
std::string read_file(const fs::path& file);
void write_file(const fs::path& file, const std::string& bytes);

// A folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class VirtualDisplay {
public:
    explicit VirtualDisplay(const fs::path& log_file);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// Where the prefix's profile keeps things, in Windows form.
struct ProfileFolders {
    std::string local_app_data;
    std::string desktop;
    std::string programs;
};

// Which Wine the tests run, its version, whether address randomization is on,
// and how Wine is started: a few lines for the start of a run's output.
std::string wine_in_use();

// The Windows form of a Unix path, through Wine's Z: drive.
std::string windows_path_of(const fs::path& unix_path);

class WinePrefix {
public:
    // Creates the prefix (the profile is named after user_name) with
    // desktop_keeper.exe from tools_folder, which keeps the prefix's server
    // and desktop up until the prefix is done with, and asks it for its
    // profile folders with known_folders.exe.
    WinePrefix(const fs::path& root, const std::string& user_name, const std::string& display,
               const fs::path& tools_folder);
    ~WinePrefix();
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    const ProfileFolders& folders() const { return folders_; }
    const fs::path& root() const { return root_; }

    // The Unix path Wine uses for a Windows path of this prefix.
    fs::path unix_path_of(const std::string& windows_path) const;

    // The environment every Wine program of this prefix runs with; `extra`
    // adds or replaces variables.
    Environment environment(const Environment& extra = {}) const;

    // The command that runs `wine` with these arguments, as every Wine program
    // here is started: with its C heap kept away from the address that
    // Windows processes need (see wine_harness.cpp).
    std::vector<std::string> wine_command(const std::vector<std::string>& arguments) const;

    // Runs a Wine program of this prefix to its end. When it fails, throws
    // with all there is to know: the command, its folder, its status, what
    // it and Wine printed, and which of the prefix's processes still ran.
    void run_or_fail(const std::vector<std::string>& arguments, milliseconds timeout) const;
    void set_registry_value(const std::string& key, const std::string& name,
                            const std::string& type, const std::string& data) const;
    void delete_registry_value(const std::string& key, const std::string& name) const;

private:
    // The prefix's processes as Unix shows them, one a line: "PID STATE COMMAND".
    std::string running_processes() const;
    void create(const fs::path& tools_folder);
    std::string start_desktop_keeper(const fs::path& tools_folder);
    void stop_server() const;
    void remove_server_folder() const;

    fs::path root_;
    fs::path prefix_;
    fs::path home_;
    std::string user_name_;
    std::string display_;
    ProfileFolders folders_;
    std::unique_ptr<BackgroundProcess> desktop_keeper_;
    mutable int helper_runs_ = 0;
};

// A console window waiting for a key, as console_window.exe read it.
struct WaitingConsole {
    std::vector<std::string> rows_above_prompt;
    std::string prompt;  // the last row: pause's prompt, in Wine's words
    size_t width = 0;    // in characters

    // The rows these lines fill in a window of this width.
    std::vector<std::string> rows_for(const std::vector<std::string>& lines) const;
};
WaitingConsole waiting_console(const JsonObject& report);

// What the Python stand-in prints, line by line, when the application it
// runs stops on a module it lacks (FENOLA_TEST_APP_FAILS=traceback).
inline const std::vector<std::string> kStandinTraceback = {
    "Traceback (most recent call last):",
    "  File \"main.py\", line 1, in <module>",
    "    import fenola_suara",
    "ModuleNotFoundError: No module named 'fenola_suara'",
};

// A program run with `wine` in its own folder, its message boxes answered
// by dialog_driver.exe.
struct AnsweredRun {
    fs::path program;
    std::string answers;  // in dialog_driver.exe's words: "yes,no"
    Environment environment = {};  // the program's, beside the prefix's own
    // When set, the console window of this title that the program opens is
    // read by console_window.exe once it waits for a key, and a key is
    // pressed in it.
    std::string launcher_title = {};
    // When set, the tools save what they see on screen in this folder:
    // box-1.png, box-2.png... and launcher.png.
    fs::path pictures = {};
};

struct SetupRun {
    std::optional<int> exit_status;  // as `wine` reports it to us
    std::string windows_exit_code;   // as another Windows process sees it
    bool tree_ended = false;         // nothing the program started is still running
    std::optional<int> driver_status;
    std::vector<JsonObject> boxes;
    std::vector<JsonObject> launcher_window;  // console_window.exe's report
    std::string transcript;  // for failure messages
};

// Runs it with the helper tools of `tools_folder`, which report into
// `work_folder`.
SetupRun run_with_answers(const WinePrefix& wine, const fs::path& tools_folder, const fs::path& work_folder,
                          const AnsweredRun& run);

}  // namespace wine_harness
