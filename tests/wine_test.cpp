// Runs FenolaDrawetiSetup.exe and its launcher script under Wine, answering
// the message boxes with dialog_driver.exe, and checks what a user would see
// and what ends up on disk.
//
// FENOLA_SETUP_EXE      the setup program
// FENOLA_TESTTOOLS_DIR  the folder with dialog_driver.exe and the other helpers
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "expected_texts.h"
#include "installer_main.h"
#include "lnkinfo_report.h"
#include "platform/host/standin.h"
#include "wine_harness.h"

using namespace wine_harness;

namespace {

const char kPlainUser[] = "tester";
const char kAccentedUser[] = "Zo\u00eb \u00d1and\u00fa";

using namespace expected;

// The launcher's lines, without their line ends.
std::vector<std::string> launcher_lines() {
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = kLauncherScript.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(kLauncherScript.substr(start, end - start));
    return lines;
}

// The launcher with some lines (numbered from 1) written another way.
std::string launcher_with_lines(const std::map<int, std::string>& replaced) {
    std::string script;
    int number = 0;
    for (const std::string& line : launcher_lines()) {
        const auto replacement = replaced.find(++number);
        script += (replacement == replaced.end() ? line : replacement->second) + "\r\n";
    }
    return script;
}

// The launcher's lines that rows below write another way, numbered from 1.
constexpr int kPyTriedLine = 8;        // call :runs py
constexpr int kMsgLine = 10;           // msg *, and the window's text where it fails
constexpr int kPythonStartLine = 14;   // call python main.py
constexpr int kCheckLine = 22;         // the version check, in :runs
constexpr int kInvertedCheckLine = 24;  // and its inverse, with the test after it

// The launcher with line `number` replaced by a call of a subroutine, added at
// its end, that ends with `status` as Windows's cmd shows it. Windows shows a
// program's status of 0x80000000 and up (a crash, a py without a runtime) as
// a negative errorlevel, and so does Wine 10's cmd; Wine 8's turns it into 1
// after "call", but keeps a negative status from "exit /b" in the script
// itself. With `only_for`, line `number` is the check in :runs, and the status
// stands in for it only when it checks that program; any other is checked as
// written.
std::string launcher_with_status_at(int number, const std::string& status, const std::string& only_for = "") {
    std::string script = launcher_with_lines({{number, "call :status_as_windows_shows_it %*"}});
    script += ":status_as_windows_shows_it\r\n";
    if (only_for.empty())
        return script + "exit /b " + status + "\r\n";
    return script + "if %1==" + only_for + " exit /b " + status + "\r\n" + launcher_lines().at(number - 1) + "\r\n";
}
const char kNoRuntimeStatus[] = "-1610612730";         // 0xA0000006
const char kAccessViolationStatus[] = "-1073741819";   // 0xC0000005

// Lines as they must not be written. Looked up with "where", the Store's
// python alias counts as Python, and so does an old py; msg alone leaves a
// Home edition's user without a word; a status tested on its command's own
// line is read before that command has run; a python.bat shim run without
// "call" ends the checks' subroutine in its stead, so that its inverse is
// never asked; and a version check written with "<" is cut short by a shim
// that reads its arguments again, where that "<" stands outside any quotes.
const std::string kCheckFindsAnyProgram = "where %1 >nul 2>nul";
const std::string kCheckWithoutCall = "%* -c \"" + std::string(kVersionCheck) + "\" <nul >nul 2>nul";
const std::string kCheckComparedWithLessThan =
    "call %* -c \"import sys; sys.exit(sys.version_info < (3, 10))\" <nul >nul 2>nul";
const std::string kPyFoundAnyhow = "where py >nul 2>nul";
const std::string kPyTestedOnItsCommandsLine = "call :runs py -3 & if %ERRORLEVEL% equ 0 goto py";
const std::string kOnlyMsg = "msg * \"" + std::string(kNoPythonMessage) + "\"";

// What the stand-ins are asked to run: the program's name, then its arguments.
using Runs = std::vector<std::vector<std::string>>;
const std::vector<std::string> kPythonChecked = {"python", "-c", kVersionCheck};
const std::vector<std::string> kPythonCheckedAgain = {"python", "-c", kInvertedVersionCheck};
const std::vector<std::string> kPyChecked = {"py", "-3", "-c", kVersionCheck};
const std::vector<std::string> kPyCheckedAgain = {"py", "-3", "-c", kInvertedVersionCheck};
const std::vector<std::string> kPythonStarted = {"python", "main.py"};
const std::vector<std::string> kPyStarted = {"py", "-3", "main.py"};
const std::vector<std::string> kMsgSent = {"msg", "*", kNoPythonMessage};

// The launcher's first line in its window, once main.py is there.
const std::string kStartingLine = std::string(kStartingMessage) + "\r\n";

const char kInstallFolderName[] = "FenolaDraweti";
const char kScriptName[] = "run_fenola_draweti.bat";
const char kShortcutName[] = "Fenola Draweti.lnk";

// As in wine_harness.h, every wait here outlasts the waits inside it.
//
// Waiting for text in a console window, or for a script's cmd to end; less
// than the minute a stand-in holds the application.
constexpr milliseconds kOutputTimeout{30000};
// How long a held application is kept once it has started, unless cmd ends
// before: only a faulty launcher's cmd ends then.
constexpr milliseconds kLetCmdEndFirst{1000};
// run_tree.exe's own limit, longer than that minute.
constexpr milliseconds kRunTreeTimeout{90000};

// One X server and temporary folder for the whole program; a Wine prefix per
// user name, created when a test first needs it, since creating one takes a while.
class SharedWine {
public:
    bool configured() const { return !setup_exe_.empty() && !tools_.empty(); }
    const std::string& error() const { return error_; }
    const fs::path& setup_exe() const { return setup_exe_; }
    const fs::path& tools() const { return tools_; }

    void start() {
        const char* setup = std::getenv("FENOLA_SETUP_EXE");
        const char* tools = std::getenv("FENOLA_TESTTOOLS_DIR");
        if (!setup || !*setup || !tools || !*tools)
            return;
        setup_exe_ = fs::absolute(setup);
        tools_ = fs::absolute(tools);
        std::cout << wine_in_use() << std::flush;
        try {
            for (const fs::path& needed : {setup_exe_, tools_ / "dialog_driver.exe"})
                if (!fs::exists(needed))
                    throw std::runtime_error(needed.string() + " does not exist");
            root_ = std::make_unique<TemporaryFolder>("fenola-wine-test-");
            display_ = std::make_unique<VirtualDisplay>(root_->path() / "xvfb.log");
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }

    void stop() {
        prefixes_.clear();  // stops each prefix's wineserver before the X server goes
        display_.reset();
        root_.reset();
    }

    // A prefix that could not be created is not tried again by every test.
    WinePrefix& prefix(const std::string& user_name) {
        if (prefix_errors_.count(user_name))
            throw std::runtime_error(prefix_errors_[user_name]);
        std::unique_ptr<WinePrefix>& prefix = prefixes_[user_name];
        if (!prefix) {
            fs::path folder = root_->path() / ("profile-" + std::to_string(prefixes_.size()));
            try {
                prefix = std::make_unique<WinePrefix>(folder, user_name, display_->name(), tools_);
            } catch (const std::exception& e) {
                prefix_errors_[user_name] = std::string("cannot create a Wine prefix: ") + e.what();
                throw std::runtime_error(prefix_errors_[user_name]);
            }
        }
        return *prefix;
    }

    fs::path new_case_folder() {
        fs::path folder = root_->path() / ("case-" + std::to_string(++cases_));
        fs::create_directories(folder);
        return folder;
    }

private:
    fs::path setup_exe_;
    fs::path tools_;
    std::string error_;
    std::unique_ptr<TemporaryFolder> root_;
    std::unique_ptr<VirtualDisplay> display_;
    std::map<std::string, std::unique_ptr<WinePrefix>> prefixes_;
    std::map<std::string, std::string> prefix_errors_;
    int cases_ = 0;
};

SharedWine& shared() {
    static SharedWine wine;
    return wine;
}

class WineEnvironment : public ::testing::Environment {
public:
    void SetUp() override { shared().start(); }
    void TearDown() override { shared().stop(); }
};

[[maybe_unused]] ::testing::Environment* const kWineEnvironment =
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);

class WineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!shared().configured())
            GTEST_SKIP() << "FENOLA_SETUP_EXE and FENOLA_TESTTOOLS_DIR are not both set; "
                            "the Wine tests need the setup program and the test tools";
        ASSERT_EQ(shared().error(), "") << "cannot run Wine tests";
        case_folder_ = shared().new_case_folder();
    }

    WinePrefix& prefix(const std::string& user_name) { return shared().prefix(user_name); }

    fs::path tool(const std::string& name) const { return shared().tools() / name; }
    fs::path started_log() const { return case_folder_ / "started.jsonl"; }

    // A folder to put first on PATH, holding for each program name the test
    // tool that plays it.
    fs::path programs_on_path(const std::map<std::string, std::string>& programs) const {
        fs::path folder = case_folder_ / "bin";
        fs::create_directories(folder);
        for (const auto& [name, tool_name] : programs)
            fs::copy_file(tool(tool_name + ".exe"), folder / (name + ".exe"));
        return folder;
    }

    // What the stand-ins ran so far; each must have run in `folder`.
    Runs runs_in(const std::string& folder) const {
        Runs runs;
        for (JsonObject& line : read_json_lines(started_log())) {
            EXPECT_EQ(line["cwd"].text, folder) << line["command_line"].text;
            std::vector<std::string> run = {line["program"].text};
            run.insert(run.end(), line["args"].items.begin(), line["args"].items.end());
            runs.push_back(run);
        }
        return runs;
    }

    // Starts `exe` with `wine` in its own folder and answers its boxes. With
    // `launcher_waits`, the launcher's console window is read once it waits
    // for a key, and a key pressed in it.
    SetupRun run_with_answers(WinePrefix& wine, const fs::path& exe, const std::string& answers,
                              const Environment& extra_environment = {}, bool launcher_waits = false) {
        AnsweredRun run{.program = exe, .answers = answers, .environment = extra_environment};
        run.environment["FENOLA_TEST_LOG"] = windows_path_of(started_log());
        if (launcher_waits)
            run.launcher_title = kLauncherTitle;
        return wine_harness::run_with_answers(wine, shared().tools(), case_folder_, run);
    }

    fs::path case_folder_;
};

void expect_box(const JsonObject& box, const std::string& caption, const std::string& text,
                const std::string& icon, const std::string& transcript,
                const std::vector<std::string>& buttons = {"yes", "no"}) {
    SCOPED_TRACE(transcript);
    EXPECT_EQ(box.at("caption").text, caption);
    EXPECT_EQ(box.at("text").text, text);
    EXPECT_EQ(box.at("buttons").items, buttons);
    EXPECT_EQ(box.at("icon").text, icon);
}

// A registry value of the shared prefix, set for one test and put back after
// it (or removed, when `restored_data` is empty) for the tests that follow.
class RegistryValueForTest {
public:
    RegistryValueForTest(const WinePrefix& wine, std::string key, std::string name, std::string type,
                         const std::string& data, std::optional<std::string> restored_data)
        : wine_(wine), key_(std::move(key)), name_(std::move(name)), type_(std::move(type)),
          restored_data_(std::move(restored_data)) {
        wine_.set_registry_value(key_, name_, type_, data);
    }
    ~RegistryValueForTest() {
        try {
            if (restored_data_)
                wine_.set_registry_value(key_, name_, type_, *restored_data_);
            else
                wine_.delete_registry_value(key_, name_);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "cannot put the registry back: " << e.what();
        }
    }
    RegistryValueForTest(const RegistryValueForTest&) = delete;
    RegistryValueForTest& operator=(const RegistryValueForTest&) = delete;

private:
    const WinePrefix& wine_;
    std::string key_, name_, type_;
    std::optional<std::string> restored_data_;
};

struct Shortcut {
    std::string target;
    std::string working_folder;
    std::string description;
    std::string listing_without_times;  // lnkinfo's values, "label: value" a line, less the timestamps
};

Shortcut read_shortcut(const fs::path& file) {
    const lnkinfo::Report report = lnkinfo::read(file.string());
    if (report.status != 0)
        throw std::runtime_error("lnkinfo failed on " + file.string() + ": " + report.output);
    Shortcut shortcut;
    shortcut.target = report.first("Local path").value_or("");
    shortcut.working_folder = report.first("Working directory").value_or("");
    shortcut.description = report.first("Description").value_or("");
    for (const lnkinfo::Field& field : report.fields)
        if (field.label.find(" time") == std::string::npos)
            shortcut.listing_without_times += field.label + ": " + field.value + "\n";
    return shortcut;
}

// Where one prefix's installation goes, in both forms.
struct Installation {
    std::string folder;
    std::string script;
    std::string desktop_shortcut;
    std::string programs_shortcut;

    explicit Installation(const ProfileFolders& folders)
        : folder(folders.local_app_data + "\\" + kInstallFolderName),
          script(folder + "\\" + kScriptName),
          desktop_shortcut(folders.desktop + "\\" + kShortcutName),
          programs_shortcut(folders.programs + "\\" + kShortcutName) {}

    void remove_from(const WinePrefix& wine) const {
        fs::remove_all(wine.unix_path_of(folder));
        fs::remove(wine.unix_path_of(desktop_shortcut));
        fs::remove(wine.unix_path_of(programs_shortcut));
    }
};

struct SetupCase {
    const char* name;
    const char* user_name;
    const char* answers;
    bool installs;
    bool opens_launcher;
    // The application's main.py was copied into the install folder before the
    // setup ran; without it, the launcher's window says what is missing.
    bool app_copied_in;
};

void PrintTo(const SetupCase& row, std::ostream* out) { *out << row.name; }

const SetupCase kSetupCases[] = {
    {.name = "DeclineWelcome", .user_name = kPlainUser, .answers = "no", .installs = false,
     .opens_launcher = false, .app_copied_in = false},
    {.name = "InstallWithoutOpening", .user_name = kPlainUser, .answers = "yes,no", .installs = true,
     .opens_launcher = false, .app_copied_in = false},
    {.name = "InstallAndOpen", .user_name = kPlainUser, .answers = "yes,yes", .installs = true,
     .opens_launcher = true, .app_copied_in = true},
    {.name = "InstallForUserWithSpacesAndAccents", .user_name = kAccentedUser, .answers = "yes,yes", .installs = true,
     .opens_launcher = true, .app_copied_in = true},
    {.name = "FreshInstallOpenedSaysWhatIsMissing", .user_name = kPlainUser, .answers = "yes,yes", .installs = true,
     .opens_launcher = true, .app_copied_in = false},
};

class SetupUnderWine : public WineTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupUnderWine, ShowsItsBoxesAndInstallsOnlyWhenAccepted) {
    const SetupCase& setup_case = GetParam();
    WinePrefix& wine = prefix(setup_case.user_name);
    Installation installed(wine.folders());
    ASSERT_NE(installed.folder.find(std::string("\\users\\") + setup_case.user_name + "\\"),
              std::string::npos)
        << "the prefix's profile is not named after the user: " << installed.folder;
    installed.remove_from(wine);
    const std::string main_py = installed.folder + "\\main.py";
    const std::string application = "print('Fenola Draweti')\n";
    if (setup_case.app_copied_in) {
        fs::create_directories(wine.unix_path_of(installed.folder));
        write_file(wine.unix_path_of(main_py), application);
    }

    fs::path python_3_12 = programs_on_path({{"python", "python_3_12"}});
    const bool launcher_waits = setup_case.opens_launcher && !setup_case.app_copied_in;
    SetupRun run = run_with_answers(wine, shared().setup_exe(), setup_case.answers,
                                    {{"WINEPATH", windows_path_of(python_3_12)}}, launcher_waits);
    ASSERT_EQ(run.driver_status, 0) << run.transcript;
    EXPECT_EQ(run.exit_status, 0) << run.transcript;
    EXPECT_EQ(run.windows_exit_code, "0") << run.transcript;
    ASSERT_EQ(run.boxes.size(), setup_case.installs ? 2u : 1u) << run.transcript;
    expect_box(run.boxes[0], kWelcomeCaption, kWelcomeText, "question", run.transcript);

    if (!setup_case.installs) {
        ASSERT_TRUE(run.tree_ended) << run.transcript;
        EXPECT_EQ(read_file(started_log()), "") << "something was started";
        EXPECT_FALSE(fs::exists(wine.unix_path_of(installed.folder)));
        EXPECT_FALSE(fs::exists(wine.unix_path_of(installed.desktop_shortcut)));
        EXPECT_FALSE(fs::exists(wine.unix_path_of(installed.programs_shortcut)));
        return;
    }

    expect_box(run.boxes[1], kCompletionCaption,
               CompletionText(installed.folder, installed.desktop_shortcut), "information",
               run.transcript);
    EXPECT_EQ(read_file(wine.unix_path_of(installed.script)), kLauncherScript);
    for (const std::string& shortcut_file : {installed.desktop_shortcut, installed.programs_shortcut}) {
        SCOPED_TRACE(shortcut_file);
        ASSERT_TRUE(fs::exists(wine.unix_path_of(shortcut_file)));
        Shortcut shortcut = read_shortcut(wine.unix_path_of(shortcut_file));
        EXPECT_EQ(shortcut.target, installed.script);
        EXPECT_EQ(shortcut.working_folder, installed.folder);
        EXPECT_EQ(shortcut.description, kShortcutDescription);
    }

    if (setup_case.app_copied_in)
        EXPECT_EQ(read_file(wine.unix_path_of(main_py)), application);
    else
        EXPECT_FALSE(fs::exists(wine.unix_path_of(main_py)));

    // The launcher's own window: until the application is copied in, it says
    // so above the install folder and waits for a key, which ends it.
    if (launcher_waits) {
        ASSERT_EQ(run.launcher_window.size(), 2u) << run.transcript;
        const WaitingConsole screen = waiting_console(run.launcher_window[0]);
        EXPECT_NE(screen.prompt, "") << "no prompt for a key: " << run.transcript;
        EXPECT_EQ(screen.rows_above_prompt, screen.rows_for({kNoMainPyMessage, installed.folder})) << run.transcript;
        EXPECT_EQ(run.launcher_window[1].at("exit_code").text, "1") << run.transcript;
    }

    // Once everything the setup started has ended, every run is in the log.
    ASSERT_TRUE(run.tree_ended) << run.transcript;
    const bool app_started = setup_case.opens_launcher && setup_case.app_copied_in;
    const Runs expected_runs = app_started ? Runs{kPythonChecked, kPythonCheckedAgain, kPythonStarted} : Runs{};
    EXPECT_EQ(runs_in(installed.folder), expected_runs) << read_file(started_log());
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupUnderWine, ::testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return std::string(info.param.name); });

using SetupRerunUnderWine = WineTest;

TEST_F(SetupRerunUnderWine, LeavesTheSameInstallation) {
    WinePrefix& wine = prefix(kPlainUser);
    Installation installed(wine.folders());
    installed.remove_from(wine);

    struct Snapshot {
        std::string script;
        std::string desktop_shortcut;
        std::string programs_shortcut;
    };
    std::vector<Snapshot> snapshots;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        SetupRun run = run_with_answers(wine, shared().setup_exe(), "yes,no");
        ASSERT_EQ(run.driver_status, 0) << run.transcript;
        ASSERT_EQ(run.exit_status, 0) << run.transcript;
        ASSERT_EQ(run.boxes.size(), 2u) << run.transcript;
        snapshots.push_back(
            {read_file(wine.unix_path_of(installed.script)),
             read_shortcut(wine.unix_path_of(installed.desktop_shortcut))
                 .listing_without_times,
             read_shortcut(wine.unix_path_of(installed.programs_shortcut))
                 .listing_without_times});
    }
    EXPECT_EQ(snapshots[1].script, kLauncherScript);
    EXPECT_EQ(snapshots[1].script, snapshots[0].script);
    EXPECT_EQ(snapshots[1].desktop_shortcut, snapshots[0].desktop_shortcut);
    EXPECT_EQ(snapshots[1].programs_shortcut, snapshots[0].programs_shortcut);
}

// OneDrive's folder backup moves the Desktop, through the registry's shell
// folder keys, on very many Windows 10/11 machines: the shortcut belongs on
// the Desktop where it is now.
using MovedDesktopUnderWine = WineTest;

TEST_F(MovedDesktopUnderWine, GetsTheShortcutAndIsNamedInTheCompletionBox) {
    WinePrefix& wine = prefix(kPlainUser);
    Installation installed(wine.folders());
    installed.remove_from(wine);
    const std::string profile = wine.folders().desktop.substr(0, wine.folders().desktop.rfind('\\'));
    const std::string moved_desktop = profile + "\\OneDrive\\Desktop";
    const std::string shortcut = moved_desktop + "\\" + kShortcutName;
    fs::create_directories(wine.unix_path_of(moved_desktop));
    fs::remove(wine.unix_path_of(shortcut));
    const std::string folders_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\";
    RegistryValueForTest user_shell_folder(wine, folders_key + "User Shell Folders", "Desktop", "REG_EXPAND_SZ",
                                           "%USERPROFILE%\\OneDrive\\Desktop", "%USERPROFILE%\\Desktop");
    RegistryValueForTest shell_folder(wine, folders_key + "Shell Folders", "Desktop", "REG_SZ", moved_desktop,
                                      wine.folders().desktop);

    SetupRun run = run_with_answers(wine, shared().setup_exe(), "yes,no");
    ASSERT_EQ(run.driver_status, 0) << run.transcript;
    EXPECT_EQ(run.exit_status, 0) << run.transcript;
    ASSERT_EQ(run.boxes.size(), 2u) << run.transcript;
    expect_box(run.boxes[1], kCompletionCaption, CompletionText(installed.folder, shortcut), "information",
               run.transcript);
    ASSERT_TRUE(fs::exists(wine.unix_path_of(shortcut)));
    EXPECT_EQ(read_shortcut(wine.unix_path_of(shortcut)).target, installed.script);
    EXPECT_FALSE(fs::exists(wine.unix_path_of(installed.desktop_shortcut)))
        << "the shortcut went where the Desktop was at first";
}

// The real program's own failure path: a file stands where the install
// folder should be, so the launcher cannot be written.
using SetupFailureUnderWine = WineTest;

TEST_F(SetupFailureUnderWine, AFileInPlaceOfTheInstallFolderStopsTheInstall) {
    WinePrefix& wine = prefix(kPlainUser);
    Installation installed(wine.folders());
    installed.remove_from(wine);
    const std::string in_the_way = "notes a user keeps\r\n";
    write_file(wine.unix_path_of(installed.folder), in_the_way);

    SetupRun run = run_with_answers(wine, shared().setup_exe(), "yes,ok");
    const std::string contents = read_file(wine.unix_path_of(installed.folder));
    fs::remove(wine.unix_path_of(installed.folder));
    ASSERT_EQ(run.driver_status, 0) << run.transcript;
    EXPECT_EQ(run.exit_status, 2) << run.transcript;
    EXPECT_EQ(run.windows_exit_code, "2") << run.transcript;
    ASSERT_EQ(run.boxes.size(), 2u) << run.transcript;
    expect_box(run.boxes[0], kWelcomeCaption, kWelcomeText, "question", run.transcript);
    expect_box(run.boxes[1], "Error Setup",
               "Skrip peluncur tidak dapat ditulis:\n" + installed.script + "\n\nInstalasi tidak selesai.", "error",
               run.transcript, {"ok"});
    EXPECT_EQ(contents, in_the_way);
    EXPECT_FALSE(fs::exists(wine.unix_path_of(installed.desktop_shortcut)));
    EXPECT_FALSE(fs::exists(wine.unix_path_of(installed.programs_shortcut)));
}

// A profile folder moved aside for one test, as if it did not exist, and put
// back after it.
class FolderAsideForTest {
public:
    explicit FolderAsideForTest(fs::path folder) : folder_(std::move(folder)), aside_(folder_.string() + ".aside") {
        fs::rename(folder_, aside_);  // Wine's Desktop is a link to $HOME: the link itself moves
    }
    ~FolderAsideForTest() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        fs::rename(aside_, folder_, ignored);
        if (ignored)
            ADD_FAILURE() << "cannot put " << folder_ << " back: " << ignored.message();
    }
    FolderAsideForTest(const FolderAsideForTest&) = delete;
    FolderAsideForTest& operator=(const FolderAsideForTest&) = delete;

private:
    fs::path folder_, aside_;
};

// A profile without its Desktop or Programs folder: Windows and Wine then
// fail the folder's lookup rather than make it, and the setup skips only that
// shortcut. The same rows run on the stand-ins.
struct MissingFolderCase {
    const char* name;
    bool desktop_missing;  // else the Programs folder is
};

void PrintTo(const MissingFolderCase& row, std::ostream* out) { *out << row.name; }

const MissingFolderCase kMissingFolderCases[] = {
    {.name = "NoDesktopFolder", .desktop_missing = true},
    {.name = "NoProgramsFolder", .desktop_missing = false},
};

class MissingFolderUnderWine : public WineTest, public ::testing::WithParamInterface<MissingFolderCase> {};

TEST_P(MissingFolderUnderWine, SkipsOnlyThatShortcut) {
    const MissingFolderCase& missing = GetParam();
    WinePrefix& wine = prefix(kPlainUser);
    Installation installed(wine.folders());
    installed.remove_from(wine);
    const std::string folder = missing.desktop_missing ? wine.folders().desktop : wine.folders().programs;
    FolderAsideForTest aside(wine.unix_path_of(folder));

    SetupRun run = run_with_answers(wine, shared().setup_exe(), "yes,no");
    ASSERT_EQ(run.driver_status, 0) << run.transcript;
    EXPECT_EQ(run.exit_status, 0) << run.transcript;
    ASSERT_EQ(run.boxes.size(), 2u) << run.transcript;
    expect_box(run.boxes[1], kCompletionCaption,
               CompletionText(installed.folder,
                              missing.desktop_missing ? kShortcutNotCreated : installed.desktop_shortcut),
               "information", run.transcript);
    EXPECT_EQ(read_file(wine.unix_path_of(installed.script)), kLauncherScript);
    EXPECT_FALSE(fs::exists(wine.unix_path_of(folder))) << "the setup made the missing folder";
    const std::string made = missing.desktop_missing ? installed.programs_shortcut : installed.desktop_shortcut;
    ASSERT_TRUE(fs::exists(wine.unix_path_of(made)));
    EXPECT_EQ(read_shortcut(wine.unix_path_of(made)).target, installed.script);
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingFolderUnderWine, ::testing::ValuesIn(kMissingFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A virus scanner reading the earlier launcher holds it without delete
// sharing, so that it cannot be replaced: Windows, and Wine, refuse the move.
// The setup tries again for about 2 s.
struct ScannerCase {
    const char* name;
    bool let_go_soon;  // 300 ms after the setup's first try; else only after the setup has ended
};

void PrintTo(const ScannerCase& row, std::ostream* out) { *out << row.name; }

const ScannerCase kScannerCases[] = {
    {.name = "AMomentsHoldIsWaitedOut", .let_go_soon = true},
    {.name = "AHoldThatLastsStopsTheInstall", .let_go_soon = false},
};

class ScannerHoldUnderWine : public WineTest, public ::testing::WithParamInterface<ScannerCase> {};

TEST_P(ScannerHoldUnderWine, TheLauncherIsReplacedOnceItIsFree) {
    const ScannerCase& scanner = GetParam();
    WinePrefix& wine = prefix(kPlainUser);
    Installation installed(wine.folders());
    installed.remove_from(wine);
    const std::string earlier = "@echo off\r\nrem an earlier launcher\r\n";
    fs::create_directories(wine.unix_path_of(installed.folder));
    write_file(wine.unix_path_of(installed.script), earlier);

    // The scratch file appears just before the setup's first try.
    const std::string scratch = installed.folder + "\\run_fenola_draweti.tmp";
    const fs::path ready = case_folder_ / "held", released = case_folder_ / "let-go";
    BackgroundProcess hold(
        wine.wine_command({tool("hold_file.exe").string(), "--path", installed.script, "--ready",
                           windows_path_of(ready), "--until", scanner.let_go_soon ? scratch : windows_path_of(released),
                           "--then-ms", "300", "--timeout-ms", std::to_string(kToolWait.count())}),
        wine.environment(), case_folder_, case_folder_ / "hold.out");
    wait_until(kOutputTimeout, [&] { return fs::exists(ready) || !hold.running(); });
    ASSERT_TRUE(fs::exists(ready)) << read_file(case_folder_ / "hold.out");

    SetupRun run = run_with_answers(wine, shared().setup_exe(), scanner.let_go_soon ? "yes,no" : "yes,ok");
    write_file(released, "");
    EXPECT_EQ(hold.wait(kToolWait + kReportMargin), 0) << read_file(case_folder_ / "hold.out");
    ASSERT_EQ(run.driver_status, 0) << run.transcript;
    ASSERT_EQ(run.boxes.size(), 2u) << run.transcript;
    EXPECT_FALSE(fs::exists(wine.unix_path_of(scratch))) << "the scratch file was left behind";
    if (scanner.let_go_soon) {
        EXPECT_EQ(run.exit_status, 0) << run.transcript;
        expect_box(run.boxes[1], kCompletionCaption, CompletionText(installed.folder, installed.desktop_shortcut),
                   "information", run.transcript);
        EXPECT_EQ(read_file(wine.unix_path_of(installed.script)), kLauncherScript);
    } else {
        EXPECT_EQ(run.exit_status, 2) << run.transcript;
        expect_box(run.boxes[1], "Error Setup",
                   "Skrip peluncur tidak dapat ditulis:\n" + installed.script + "\n\nInstalasi tidak selesai.",
                   "error", run.transcript, {"ok"});
        EXPECT_EQ(read_file(wine.unix_path_of(installed.script)), earlier);
        EXPECT_FALSE(fs::exists(wine.unix_path_of(installed.desktop_shortcut)));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScannerHoldUnderWine, ::testing::ValuesIn(kScannerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One call the program made, as Wine's relay trace shows it.
struct RelayCall {
    std::string function;   // without its DLL's name
    std::string arguments;  // as Wine prints them
    std::string result;
};

// The relay trace's calls whose return address lies inside `exe`, each with
// its result. `trace` must also hold +loaddll's line for the program, which
// tells where it was loaded.
std::vector<RelayCall> calls_from_program(const std::string& trace, const fs::path& exe) {
    const std::string image = read_file(exe);
    if (image.size() < 0x40)
        throw std::runtime_error("not a program: " + exe.string());
    auto number_at = [&](size_t offset) {
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(image.at(offset + i));
        return value;
    };
    const uint32_t image_size = number_at(number_at(0x3C) + 24 + 56);  // SizeOfImage, PE32+

    std::istringstream lines(trace);
    std::optional<uint64_t> base;
    std::vector<RelayCall> calls;
    for (std::string line; std::getline(lines, line);) {
        const std::string loaded = "\\" + exe.filename().string() + "\" at ";
        if (!base && line.find("Loaded L") != std::string::npos && line.find(loaded) != std::string::npos) {
            base = std::stoull(line.substr(line.find(loaded) + loaded.size(), 16), nullptr, 16);
            continue;
        }
        const size_t ret_at = line.rfind(" ret=");
        const size_t kind_at = line.find(':');
        if (!base || ret_at == std::string::npos || kind_at == std::string::npos)
            continue;
        const uint64_t return_address = std::stoull(line.substr(ret_at + 5), nullptr, 16);
        if (return_address < *base || return_address >= *base + image_size)
            continue;
        const std::string body = line.substr(kind_at + 1, ret_at - kind_at - 1);
        const size_t dot = body.find('.'), open = body.find('(');
        if (body.rfind("Call ", 0) == 0 && dot != std::string::npos && open != std::string::npos) {
            calls.push_back({body.substr(dot + 1, open - dot - 1),
                             body.substr(open + 1, body.rfind(')') - open - 1), ""});
        } else if (body.rfind("Ret ", 0) == 0 && !calls.empty() && body.find(" retval=") != std::string::npos) {
            calls.back().result = body.substr(body.find(" retval=") + 8);
        }
    }
    return calls;
}

// What the real program asks of Windows, and in which order, from Wine's relay
// trace of the calls that matter here. Run as it is, and with a manifest
// beside it that already makes it DPI-aware, as one added by whoever
// repackages it would: Windows, and Wine 10, then refuse the per-monitor
// context, so that the fallback is taken too where Wine would grant it.
struct RelayCase {
    const char* name;
    bool aware_by_manifest;
};

void PrintTo(const RelayCase& row, std::ostream* out) { *out << row.name; }

const RelayCase kRelayCases[] = {
    {.name = "AsItIs", .aware_by_manifest = false},
    {.name = "AwareByAManifestBesideIt", .aware_by_manifest = true},
};

const char kDpiAwareManifest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
    "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">\r\n"
    "    <windowsSettings>\r\n"
    "      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>\r\n"
    "    </windowsSettings>\r\n"
    "  </application>\r\n"
    "</assembly>\r\n";

class RelayTraceUnderWine : public WineTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayTraceUnderWine, SharpBoxesAndALauncherOnDiskBeforeTheMove) {
    WinePrefix& wine = prefix(kPlainUser);
    Installation installed(wine.folders());
    installed.remove_from(wine);
    RegistryValueForTest traced(wine, "HKCU\\Software\\Wine\\Debug", "RelayInclude", "REG_SZ",
                                "kernel32.SetDefaultDllDirectories;user32.SetProcessDpiAwarenessContext;"
                                "user32.SetProcessDPIAware;user32.MessageBoxW;kernel32.WriteFile;"
                                "kernel32.FlushFileBuffers;kernel32.CloseHandle;kernel32.MoveFileExW",
                                std::nullopt);
    fs::path program = shared().setup_exe();
    if (GetParam().aware_by_manifest) {
        const fs::path folder = case_folder_ / "repackaged";
        fs::create_directories(folder);
        fs::copy_file(program, folder / program.filename());
        program = folder / program.filename();
        write_file(folder / (program.filename().string() + ".manifest"), kDpiAwareManifest);
    }

    SetupRun run = run_with_answers(wine, program, "yes,no", {{"WINEDEBUG", "+relay,+loaddll"}});
    ASSERT_EQ(run.driver_status, 0) << run.transcript;
    ASSERT_EQ(run.exit_status, 0) << run.transcript;
    const std::vector<RelayCall> calls = calls_from_program(read_file(case_folder_ / "setup.out"), program);
    std::vector<std::string> functions;
    for (const RelayCall& call : calls)
        functions.push_back(call.function);

    // The per-monitor v2 context is asked for first. Where it is granted
    // (Windows 10 1703 and later; Wine 10) the program asks for nothing more;
    // where it is refused (Wine 8; Windows and Wine 10 once a manifest made
    // the program aware), the system-wide awareness follows. Which of the two
    // this Wine did is read from its answer.
    ASSERT_GE(calls.size(), 2u) << read_file(case_folder_ / "setup.out");
    ASSERT_NE(calls[1].result, "") << "no answer traced for " << calls[1].function;
    const bool per_monitor_granted = std::stoull(calls[1].result, nullptr, 16) != 0;
    std::vector<std::string> expected = {"SetDefaultDllDirectories", "SetProcessDpiAwarenessContext"};
    if (!per_monitor_granted)
        expected.push_back("SetProcessDPIAware");
    const size_t write_at = expected.size() + 1;
    for (const char* later : {"MessageBoxW", "WriteFile", "FlushFileBuffers", "CloseHandle", "MoveFileExW", "MessageBoxW"})
        expected.push_back(later);
    ASSERT_EQ(functions, expected) << "SetProcessDpiAwarenessContext answered " << calls[1].result << "\n"
                                   << read_file(case_folder_ / "setup.out");
    EXPECT_EQ(calls[0].arguments, "00000800");  // LOAD_LIBRARY_SEARCH_SYSTEM32
    EXPECT_EQ(calls[1].arguments, "fffffffffffffffc");  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    if (!per_monitor_granted)
        EXPECT_NE(calls[2].result, "00000000") << "no DPI awareness before the first box";

    // The launcher's data is flushed on the same handle, which is closed,
    // before the move replaces the earlier launcher and makes it durable.
    const std::string handle = calls[write_at].arguments.substr(0, calls[write_at].arguments.find(','));
    EXPECT_EQ(calls[write_at + 1].arguments, handle);
    EXPECT_EQ(calls[write_at + 2].arguments, handle);
    // MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
    const std::string& move = calls[write_at + 3].arguments;
    EXPECT_EQ(move.substr(move.rfind(',') + 1), "00000009") << move;
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayTraceUnderWine, ::testing::ValuesIn(kRelayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a reader of the shortcut cares about, from lnkinfo's report: the
// strings, the drive type and each shell item's names. Wine's items carry no
// Unicode long name, which ours add; the names both have must agree.
std::vector<std::string> comparable_lines(const std::string& listing) {
    const std::vector<std::string> keys = {"Local path", "Description", "Working directory", "Drive type",
                                           "Shell folder name", "Volume name", "Name"};
    std::vector<std::string> lines;
    std::istringstream all(listing);
    for (std::string line; std::getline(all, line);) {
        std::string key = line.substr(0, line.find(':'));
        key.erase(0, key.find_first_not_of('\t'));
        key.erase(key.find_last_not_of('\t') + 1);
        for (const std::string& wanted : keys)
            if (key == wanted)
                lines.push_back(line);
    }
    return lines;
}

// Our host build's shortcut writer against Wine's own shell, for the same
// properties: the host build saves into the prefix's drive C:, where it
// finds the same launcher script to describe.
using ShortcutFileBesideWines = WineTest;

// Points the host build's stand-ins at a folder for one test, and puts their
// settings and state back as they were afterwards. The stand-ins make a new
// profile under C:\Users when they start; Wine keeps its own under C:\users,
// so that one goes again too.
class StandinsOnDrive {
public:
    explicit StandinsOnDrive(const fs::path& drive_c)
        : standin_profiles_(drive_c / "Users"), had_profiles_(fs::exists(standin_profiles_)) {
        for (const char* name : kSettings) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
            unsetenv(name);
        }
        setenv("FENOLA_SETUP_ROOT", drive_c.c_str(), 1);
        std::string error;
        if (!standin::Reset(error))
            throw std::runtime_error(error);
    }
    ~StandinsOnDrive() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // Started afresh only on a drive set up before: on none, they would
        // make their profile in this user's home.
        std::string ignored;
        if (saved_["FENOLA_SETUP_ROOT"])
            standin::Reset(ignored);
        if (!had_profiles_)
            fs::remove_all(standin_profiles_);
    }
    StandinsOnDrive(const StandinsOnDrive&) = delete;
    StandinsOnDrive& operator=(const StandinsOnDrive&) = delete;

private:
    static constexpr const char* kSettings[] = {"FENOLA_SETUP_ROOT", "FENOLA_SETUP_USER", "FENOLA_SETUP_FAILPOINTS",
                                                "FENOLA_SETUP_TRANSCRIPT", "FENOLA_SETUP_DESKTOP"};
    std::map<std::string, std::optional<std::string>> saved_;
    fs::path standin_profiles_;
    bool had_profiles_;
};

TEST_F(ShortcutFileBesideWines, ReadsTheSame) {
    for (const char* user_name : {kPlainUser, kAccentedUser}) {
        SCOPED_TRACE(user_name);
        WinePrefix& wine = prefix(user_name);
        Installation installed(wine.folders());
        installed.remove_from(wine);
        SetupRun run = run_with_answers(wine, shared().setup_exe(), "yes,no");
        ASSERT_EQ(run.exit_status, 0) << run.transcript;

        const fs::path drive_c = wine.unix_path_of("C:\\");
        const std::string ours_windows = "C:\\fenola-host-links\\" + std::string(kShortcutName);
        fs::create_directories(drive_c / "fenola-host-links");
        StandinsOnDrive standins(drive_c);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        const HRESULT saved = CreateLink(standin::FromUtf8(installed.script).c_str(),
                                         standin::FromUtf8(ours_windows).c_str(),
                                         standin::FromUtf8(kShortcutDescription).c_str(),
                                         standin::FromUtf8(installed.folder).c_str());
        CoUninitialize();
        ASSERT_EQ(saved, S_OK);

        const std::string wines = read_shortcut(wine.unix_path_of(installed.desktop_shortcut))
                                      .listing_without_times;
        const std::string ours = read_shortcut(wine.unix_path_of(ours_windows)).listing_without_times;
        EXPECT_EQ(comparable_lines(ours), comparable_lines(wines)) << "ours:\n" << ours << "\nWine's:\n" << wines;
        fs::remove_all(drive_c / "fenola-host-links");
    }
}

// How a program the launcher may call behaves, whatever its name. A
// version is a Python of that version as python, and as py the py launcher
// with that Python as its only runtime, which obeys a script's first line
// when it is given no version.
// A shim is a batch file first on PATH that hands its arguments on to a
// Python 3.12 kept off PATH (a py, for a py.bat): kShimTo3_12 at once,
// kReparsingShimTo3_12 through a second batch file that takes them again with
// set "...=%*", as the last release of pyenv-win (3.1.1) does. That release's shim, when the version it
// is set to is not installed, complains and ends with status 0 without
// starting anything: kComplainingShim. kAsks is a manager's python that asks
// a question on stdin before it does anything, and refuses when its input ends.
enum class Python {
    kMissing,
    kStoreAlias,
    kVersion3_9,
    kVersion3_10,
    kVersion3_12,
    kShimTo3_12,
    kReparsingShimTo3_12,
    kComplainingShim,
    kNoRuntime,
    kAsks,
};
enum class Msg { kMissing, kWorks, kUnreachable };
// How the application itself ends, once a Python runs main.py.
enum class App { kEndsWell, kTraceback, kCrash };
// Where cmd starts: in the script's folder, in another folder of its drive
// C:, or on another drive (Z:, Wine's view of the whole file system).
enum class StartIn { kScriptFolder, kOtherFolder, kOtherDrive };
// What the script's own window shows: only its first line before it closes;
// one of the launcher's messages, the application's traceback, the Store
// alias's complaint, or nothing more (after a crash) before it waits for a
// key; or cmd's complaint about a missing program before it closes.
enum class Window { kCloses, kNoPython, kNoMainPy, kTraceback, kStoreAliasComplaint, kPromptOnly, kComplaintOnly };

// The tool that plays `python` as `name` ("python", "python3" or "py").
const char* tool_for(const std::string& name, Python python) {
    const bool py = name == "py";
    switch (python) {
    case Python::kStoreAlias: return "python_store_alias";
    case Python::kVersion3_9: return py ? "py_3_9" : "python_3_9";
    case Python::kVersion3_10: return py ? nullptr : "python_3_10";  // no row needs a py of 3.10
    case Python::kVersion3_12: return py ? "py_3_12" : "python_3_12";
    case Python::kNoRuntime: return "py_no_runtime";
    case Python::kAsks: return "python_asks";
    case Python::kShimTo3_12:
    case Python::kReparsingShimTo3_12:
    case Python::kComplainingShim:
    case Python::kMissing: break;
    }
    return nullptr;
}

const char* app_failure(App app) {
    switch (app) {
    case App::kTraceback: return "traceback";
    case App::kCrash: return "crash";
    case App::kEndsWell: break;
    }
    return "";
}

// What the Python stand-in prints when the application lacks a module.
const std::string kTraceback = [] {
    std::string text;
    for (const std::string& line : kStandinTraceback)
        text += line + "\r\n";
    return text;
}();

// What the Store's alias stand-in says when it is asked to run something.
const char kStoreAliasComplaint[] =
    "Python was not found; run without arguments to install from the Microsoft Store, or disable this "
    "shortcut from Settings > Manage App Execution Aliases.\r\n";

// What stands in the window above pause's prompt, for a window that waits
// for a key; nothing for one that closes. Once main.py is there, the
// launcher's first line comes before anything else.
std::optional<std::string> text_above_prompt(Window window, const std::string& script_folder) {
    switch (window) {
    case Window::kNoPython: return kStartingLine + kNoPythonMessage + "\r\n";
    case Window::kNoMainPy: return std::string(kNoMainPyMessage) + "\r\n" + script_folder + "\r\n";
    case Window::kTraceback: return kStartingLine + kTraceback;
    case Window::kStoreAliasComplaint: return kStartingLine + kStoreAliasComplaint;
    case Window::kPromptOnly: return kStartingLine;
    case Window::kCloses:
    case Window::kComplaintOnly: break;
    }
    return std::nullopt;
}

struct LauncherCase {
    const char* name;
    Python python = Python::kMissing;
    Python py = Python::kMissing;
    Python python3 = Python::kMissing;
    Msg msg = Msg::kWorks;
    bool has_main_py = true;
    std::string main_py_first_line = "# Fenola Draweti";
    App app = App::kEndsWell;
    StartIn start_in = StartIn::kScriptFolder;
    // Where the script is, in a folder of drive C: made for the case.
    const char* folder_name = "Fenola app folder";
    std::string script = kLauncherScript;
    Runs expected_runs = {};  // in order, and nothing else
    Window window = Window::kCloses;
    // The application is kept running until the test has seen it start.
    bool app_held = false;
    // The first version check is kept running until the test has seen the window.
    bool check_held = false;
    std::optional<int> exit_status = std::nullopt;  // cmd's, where it matters
};

void PrintTo(const LauncherCase& row, std::ostream* out) { *out << row.name; }

// Wine's cmd, unlike Windows's, expands again what %~dp0 gives, so a "%" in
// the folder's name is left out here.
const char kOddFolderName[] = "Tom & Jerry's (app) ^ folder";

const LauncherCase kLauncherCases[] = {
    {.name = "StoreAliasPassedOverForPy", .python = Python::kStoreAlias, .py = Python::kVersion3_12,
     .expected_runs = {kPythonChecked, kPyChecked, kPyCheckedAgain, kPyStarted}},
    {.name = "OldPythonPassedOverForPy", .python = Python::kVersion3_9, .py = Python::kVersion3_12,
     .expected_runs = {kPythonChecked, kPyChecked, kPyCheckedAgain, kPyStarted}},
    {.name = "OldestPythonThatCountsRunsTheApplication", .python = Python::kVersion3_10,
     .expected_runs = {kPythonChecked, kPythonCheckedAgain, kPythonStarted}},
    // py runs main.py with the Python its checks approved, whatever main.py's
    // first line asks for: neither the python3 on PATH (here the Store's
    // alias, as on a stock Windows) nor a version that is not installed.
    {.name = "EnvShebangLeavesTheStoreAliasAlone", .python = Python::kStoreAlias, .py = Python::kVersion3_12,
     .python3 = Python::kStoreAlias, .main_py_first_line = "#!/usr/bin/env python3",
     .expected_runs = {kPythonChecked, kPyChecked, kPyCheckedAgain, kPyStarted}, .exit_status = 0},
    {.name = "ShebangOfAMissingVersionIgnored", .python = Python::kStoreAlias, .py = Python::kVersion3_12,
     .python3 = Python::kStoreAlias, .main_py_first_line = "#!/usr/bin/python3.9",
     .expected_runs = {kPythonChecked, kPyChecked, kPyCheckedAgain, kPyStarted}, .exit_status = 0},
    {.name = "PythonFromAnotherFolder", .python = Python::kVersion3_12, .py = Python::kVersion3_12,
     .start_in = StartIn::kOtherFolder, .expected_runs = {kPythonChecked, kPythonCheckedAgain, kPythonStarted}},
    {.name = "PythonFromAnotherDrive", .python = Python::kVersion3_12, .start_in = StartIn::kOtherDrive,
     .expected_runs = {kPythonChecked, kPythonCheckedAgain, kPythonStarted}},
    // A clean end stops at the end of the main part: the checks' subroutine
    // after it is not run again, and cmd has nothing to complain of.
    {.name = "CleanEndGoesNoFurther", .python = Python::kVersion3_12,
     .expected_runs = {kPythonChecked, kPythonCheckedAgain, kPythonStarted}, .exit_status = 0},
    {.name = "PythonThroughABatchShim", .python = Python::kShimTo3_12,
     .expected_runs = {kPythonChecked, kPythonCheckedAgain, kPythonStarted}},
    {.name = "PyThroughABatchShim", .python = Python::kStoreAlias, .py = Python::kShimTo3_12,
     .expected_runs = {kPythonChecked, kPyChecked, kPyCheckedAgain, kPyStarted}},
    {.name = "PythonThroughAShimThatReadsItsArgumentsAgain", .python = Python::kReparsingShimTo3_12,
     .expected_runs = {kPythonChecked, kPythonCheckedAgain, kPythonStarted}},
    // A shim that ends every call with 0 passes the check but not its inverse.
    {.name = "ComplainingShimPassedOverForPy", .python = Python::kComplainingShim, .py = Python::kVersion3_12,
     .expected_runs = {kPyChecked, kPyCheckedAgain, kPyStarted}, .exit_status = 0},
    {.name = "ComplainingShimAloneSendsTheMessage", .python = Python::kComplainingShim,
     .expected_runs = {kMsgSent}, .exit_status = 1},
    // A question asked during a check is answered at once by the end of the
    // check's input, although the window's own input stays open and silent.
    {.name = "QuestionDuringTheCheckRefusedAtOncePassedOverForPy", .python = Python::kAsks,
     .py = Python::kVersion3_12, .expected_runs = {kPythonChecked, kPyChecked, kPyCheckedAgain, kPyStarted}},
    // While a Python manager fetches a runtime during the check, the window
    // already says that the application is starting.
    {.name = "StartShownWhileTheCheckRuns", .python = Python::kVersion3_12,
     .expected_runs = {kPythonChecked, kPythonCheckedAgain, kPythonStarted}, .check_held = true},
    // The application runs in the script's own window, which closes only
    // after the application has ended.
    {.name = "WindowStaysWhileTheApplicationRuns", .python = Python::kVersion3_12,
     .expected_runs = {kPythonChecked, kPythonCheckedAgain, kPythonStarted}, .app_held = true},
    // When the application fails, its last words stay on screen.
    {.name = "ApplicationTracebackStaysInTheWindow", .python = Python::kVersion3_12, .app = App::kTraceback,
     .expected_runs = {kPythonChecked, kPythonCheckedAgain, kPythonStarted}, .window = Window::kTraceback},
    {.name = "ApplicationTracebackThroughAShimStays", .python = Python::kShimTo3_12, .app = App::kTraceback,
     .expected_runs = {kPythonChecked, kPythonCheckedAgain, kPythonStarted}, .window = Window::kTraceback},
    {.name = "ApplicationCrashThroughPyWaitsForAKey", .python = Python::kStoreAlias, .py = Python::kVersion3_12,
     .app = App::kCrash, .expected_runs = {kPythonChecked, kPyChecked, kPyCheckedAgain, kPyStarted},
     .window = Window::kPromptOnly},
    // Python's install manager with no runtime: its py exits 0xA0000006, a
    // negative errorlevel on Windows, which must not pass for a working
    // Python. Wine 10's cmd shows it so too; Wine 8's turns it into 1 after
    // "call", so that under Wine 8 this row holds whatever the test of the
    // check is. The crash above is read the same way.
    {.name = "PyWithoutARuntimeSendsTheMessage", .python = Python::kStoreAlias, .py = Python::kNoRuntime,
     .expected_runs = {kPythonChecked, kPyChecked, kMsgSent}},
    // The same two, with the status as Windows shows it to the script.
    {.name = "PyStatusAsWindowsShowsItSendsTheMessage", .python = Python::kStoreAlias,
     .script = launcher_with_status_at(kCheckLine, kNoRuntimeStatus, "py"),
     .expected_runs = {kPythonChecked, kMsgSent}, .exit_status = 1},
    {.name = "CrashStatusAsWindowsShowsItWaitsForAKey", .python = Python::kVersion3_12,
     .script = launcher_with_status_at(kPythonStartLine, kAccessViolationStatus),
     .expected_runs = {kPythonChecked, kPythonCheckedAgain}, .window = Window::kPromptOnly},
    // A python that fails its check with a negative status, as a crashing
    // install or a Python manager's alias with no runtime behind it does, is
    // passed over for py. The python on PATH would run main.py, were it
    // taken for a working one.
    {.name = "PythonStatusAsWindowsShowsItPassedOverForPy", .python = Python::kVersion3_12,
     .py = Python::kVersion3_12, .script = launcher_with_status_at(kCheckLine, kNoRuntimeStatus, "python"),
     .expected_runs = {kPyChecked, kPyCheckedAgain, kPyStarted}},
    {.name = "MissingMainPyIsExplained", .python = Python::kVersion3_12, .py = Python::kVersion3_12,
     .has_main_py = false, .window = Window::kNoMainPy, .exit_status = 1},
    // A profile's path may hold what cmd reads as commands: the folder is
    // shown and used as it is.
    {.name = "FolderWithCmdCharacters", .python = Python::kVersion3_12, .folder_name = kOddFolderName,
     .expected_runs = {kPythonChecked, kPythonCheckedAgain, kPythonStarted}},
    {.name = "MissingMainPyInAFolderWithCmdCharacters", .python = Python::kVersion3_12, .has_main_py = false,
     .folder_name = kOddFolderName, .window = Window::kNoMainPy, .exit_status = 1},
    {.name = "OnlyOldPythonsSendTheMessage", .python = Python::kVersion3_9, .py = Python::kVersion3_9,
     .expected_runs = {kPythonChecked, kPyChecked, kMsgSent}, .exit_status = 1},
    {.name = "StoreAliasAloneSendsTheMessage", .python = Python::kStoreAlias,
     .expected_runs = {kPythonChecked, kMsgSent}},
    {.name = "WithoutMsgTheWindowShowsTheMessage", .python = Python::kStoreAlias, .msg = Msg::kMissing,
     .start_in = StartIn::kOtherFolder, .expected_runs = {kPythonChecked}, .window = Window::kNoPython},
    {.name = "WhenMsgFailsTheWindowShowsTheMessage", .python = Python::kStoreAlias, .msg = Msg::kUnreachable,
     .expected_runs = {kPythonChecked, kMsgSent}, .window = Window::kNoPython},
    // Each row below runs a script with a line written the wrong way, and
    // expects what that script does, which the row named beside it rejects.
    // StoreAliasPassedOverForPy: the alias is started, and says Python is not found.
    {.name = "WhereFindsTheStoreAlias", .python = Python::kStoreAlias, .py = Python::kVersion3_12,
     .script = launcher_with_lines(
         {{kCheckLine, kCheckFindsAnyProgram}, {kInvertedCheckLine, ""}, {kInvertedCheckLine + 1, ""}}),
     .expected_runs = {kPythonStarted}, .window = Window::kStoreAliasComplaint},
    // ComplainingShimPassedOverForPy: the shim's complaint is all the window
    // shows, and py is never tried.
    {.name = "ShimRunWithoutCallSkipsTheInverseCheck", .python = Python::kComplainingShim,
     .py = Python::kVersion3_12, .script = launcher_with_lines({{kCheckLine, kCheckWithoutCall}}),
     .window = Window::kComplaintOnly},
    // PythonThroughAShimThatReadsItsArgumentsAgain: the check never reaches
    // Python, and the user is told to install it.
    {.name = "LessThanInTheCheckCutShortByAShim", .python = Python::kReparsingShimTo3_12,
     .script = launcher_with_lines({{kCheckLine, kCheckComparedWithLessThan}}), .expected_runs = {kMsgSent}},
    // OnlyOldPythonsSendTheMessage: a Python 3.9 is started.
    {.name = "WhereFindsAnOldPy", .python = Python::kVersion3_9, .py = Python::kVersion3_9,
     .script = launcher_with_lines({{kPyTriedLine, kPyFoundAnyhow}}), .expected_runs = {kPythonChecked, kPyStarted}},
    // WithoutMsgTheWindowShowsTheMessage: the window closes without a word.
    {.name = "MsgAloneTellsHomeUsersNothing", .python = Python::kStoreAlias, .msg = Msg::kMissing,
     .start_in = StartIn::kOtherFolder,
     .script = launcher_with_lines({{kMsgLine, kOnlyMsg}, {kMsgLine + 1, ""}}),
     .expected_runs = {kPythonChecked}, .window = Window::kComplaintOnly},
    // StoreAliasPassedOverForPy: the user is told to install Python although py is there.
    {.name = "StatusTestedOnItsCommandsLineMissesPy", .python = Python::kStoreAlias, .py = Python::kVersion3_12,
     .script = launcher_with_lines({{kPyTriedLine, kPyTestedOnItsCommandsLine}, {kPyTriedLine + 1, ""}}),
     .expected_runs = {kPythonChecked, kPyChecked, kPyCheckedAgain, kMsgSent}},
};

class LauncherUnderWine : public WineTest, public ::testing::WithParamInterface<LauncherCase> {};

TEST_P(LauncherUnderWine, StartsAWorkingPythonOrTellsTheUser) {
    const LauncherCase& launcher = GetParam();
    WinePrefix& wine = prefix(kPlainUser);

    // Our where.exe too, for the rows that look programs up: Wine's own
    // finds every name.
    std::map<std::string, std::string> programs = {{"where", "where"}};
    const std::pair<std::string, Python> pythons[] = {
        {"python", launcher.python}, {"python3", launcher.python3}, {"py", launcher.py}};
    for (const auto& [name, kind] : pythons)
        if (tool_for(name, kind))
            programs[name] = tool_for(name, kind);
    if (launcher.msg == Msg::kWorks)
        programs["msg"] = "msg";
    if (launcher.msg == Msg::kUnreachable)
        programs["msg"] = "msg_unreachable";
    fs::path stand_ins = programs_on_path(programs);
    for (const auto& [name, kind] : pythons) {
        if (kind == Python::kComplainingShim) {
            // The version it is set to is not installed: it says so, runs
            // nothing and ends with 0, whatever it was asked.
            write_file(stand_ins / (name + ".bat"),
                       "@echo No global/local python version has been set yet.\r\n"
                       "@echo Set one with: pyenv global VERSION\r\n"
                       "@exit /b 0\r\n");
            continue;
        }
        if (kind != Python::kShimTo3_12 && kind != Python::kReparsingShimTo3_12)
            continue;
        // As a Python manager installs it: a batch file first on PATH that
        // hands its arguments to an interpreter kept off PATH.
        const fs::path versions = case_folder_ / "versions" / "3.12";
        const fs::path interpreter = versions / (name + ".exe");
        fs::create_directories(versions);
        fs::copy_file(tool(std::string(tool_for(name, Python::kVersion3_12)) + ".exe"), interpreter);
        const fs::path shim = stand_ins / (name + ".bat");
        if (kind == Python::kShimTo3_12) {
            write_file(shim, "@\"" + windows_path_of(interpreter) + "\" %*\r\n");
            continue;
        }
        // The shim calls the manager's own script with a word of its own
        // first; that script takes every argument again in one variable,
        // cuts that word off, and runs the rest with the version first on
        // PATH.
        const fs::path manager = case_folder_ / "manager.bat";
        write_file(shim, "@call \"" + windows_path_of(manager) + "\" exec %~n0 %*\r\n");
        write_file(manager,
                   "@echo off\r\n"
                   "setlocal\r\n"
                   "set \"PATH=" + windows_path_of(versions) + ";%PATH%\"\r\n"
                   "set \"cmdline=%*\"\r\n"
                   "set \"cmdline=%cmdline:~5%\"\r\n"
                   "%cmdline%\r\n");
    }

    // The script on drive C:, as an install folder would be.
    const std::string folder_on_c = "C:\\" + case_folder_.filename().string();
    const std::string script_folder = folder_on_c + "\\" + launcher.folder_name;
    const std::string script = script_folder + "\\" + kScriptName;
    fs::create_directories(wine.unix_path_of(script_folder));
    write_file(wine.unix_path_of(script), launcher.script);
    if (launcher.has_main_py)
        write_file(wine.unix_path_of(script_folder + "\\main.py"), launcher.main_py_first_line + "\nprint('Fenola Draweti')\n");
    fs::path start_in = wine.unix_path_of(script_folder);
    if (launcher.start_in == StartIn::kOtherFolder)
        start_in = wine.unix_path_of(folder_on_c + "\\elsewhere");
    if (launcher.start_in == StartIn::kOtherDrive)
        start_in = case_folder_ / "elsewhere";
    fs::create_directories(start_in);

    Environment environment = {{"WINEPATH", windows_path_of(stand_ins)},
                               {"FENOLA_TEST_LOG", windows_path_of(started_log())},
                               {"FENOLA_TEST_APP_FAILS", app_failure(launcher.app)}};
    const fs::path release_app = case_folder_ / "release-app";
    const fs::path app_ended = case_folder_ / "app-ended.jsonl";
    if (launcher.app_held) {
        environment["FENOLA_TEST_HOLD_APP"] = windows_path_of(release_app);
        environment["FENOLA_TEST_APP_ENDED"] = windows_path_of(app_ended);
    }
    const fs::path release_check = case_folder_ / "release-check";
    if (launcher.check_held)
        environment["FENOLA_TEST_HOLD_CHECK"] = windows_path_of(release_check);

    // Through run_tree.exe, which ends only after everything cmd started.
    fs::path window = case_folder_ / "cmd.out";
    fs::path tree_report = case_folder_ / "tree.jsonl";
    BackgroundProcess cmd(wine.wine_command({tool("run_tree.exe").string(), "--out", windows_path_of(tree_report),
                                             "--timeout-ms", std::to_string(kRunTreeTimeout.count()), "cmd", "/c",
                                             // cmd /c drops the quotes around a path with & ^ or (
                                             launcher.start_in == StartIn::kScriptFolder ? kScriptName : script}),
                          wine.environment(environment), start_in, window, /*typed_input=*/true);

    if (launcher.check_held) {
        const bool checking = wait_until(kOutputTimeout, [&] { return !read_json_lines(started_log()).empty(); });
        const std::string shown_meanwhile = read_file(window);
        write_file(release_check, "");
        ASSERT_TRUE(checking) << "the check did not start: " << read_file(window);
        EXPECT_EQ(shown_meanwhile, kStartingLine) << "while the first check still ran";
    }
    const std::optional<std::string> window_text = text_above_prompt(launcher.window, script_folder);
    if (window_text) {
        // The text first (no complaint about msg before it), then pause's
        // prompt alone on the next line, and cmd still waiting for the key.
        std::string shown;
        wait_until(kOutputTimeout, [&] {
            shown = read_file(window);
            return shown.size() > window_text->size() || !cmd.running();
        });
        EXPECT_EQ(shown.substr(0, window_text->size()), *window_text) << shown;
        EXPECT_GT(shown.size(), window_text->size()) << "no prompt for a key: " << shown;
        EXPECT_EQ(shown.find('\n', window_text->size()), std::string::npos) << shown;
        if (!cmd.running())
            FAIL() << "the window closed without waiting for a key; run_tree's status "
                   << cmd.wait(milliseconds(0)).value_or(-1) << ", its report: " << read_file(tree_report)
                   << "runs: " << read_file(started_log());
        cmd.type("x");
    }
    if (launcher.app_held) {
        const bool app_started = wait_until(kOutputTimeout, [&] {
            return read_json_lines(started_log()).size() == launcher.expected_runs.size();
        });
        // A cmd that does not wait for the application gets a moment to end
        // first, so that it cannot pass for one that does.
        wait_until(kLetCmdEndFirst, [&] { return !read_json_lines(tree_report).empty(); });
        write_file(release_app, "");
        ASSERT_TRUE(app_started) << "the application did not start: " << read_file(started_log());
    }
    if (!window_text && !wait_until(kOutputTimeout, [&] { return !cmd.running(); })) {
        ADD_FAILURE() << "the window waits for a key instead of closing; it shows:\n" << read_file(window);
        cmd.type("x");
    }
    std::optional<int> status = cmd.wait(kRunTreeTimeout + kReportMargin);
    ASSERT_TRUE(status.has_value()) << "run_tree did not report: " << read_file(window);
    std::vector<JsonObject> tree = read_json_lines(tree_report);
    ASSERT_EQ(tree.size(), 2u) << read_file(tree_report);
    ASSERT_EQ(tree[1]["tree_ended"].text, "true") << read_file(tree_report);
    if (launcher.exit_status)
        EXPECT_EQ(tree[0]["exit_code"].text, std::to_string(*launcher.exit_status));
    if (launcher.app_held) {
        // The window's cmd must end after the application, not while it runs.
        const std::vector<JsonObject> ended = read_json_lines(app_ended);
        ASSERT_EQ(ended.size(), 1u) << "the application did not say when it ended";
        EXPECT_LE(std::stoll(ended[0].at("ended_ms").text), std::stoll(tree[0]["at_ms"].text))
            << "cmd ended while the application it started still ran";
    }

    EXPECT_EQ(runs_in(script_folder), launcher.expected_runs) << read_file(started_log()) << read_file(window);
    const std::string shown = read_file(window);
    if (launcher.window == Window::kCloses)
        EXPECT_EQ(shown, kStartingLine);
    if (launcher.window == Window::kComplaintOnly) {
        EXPECT_EQ(shown.substr(0, kStartingLine.size()), kStartingLine);
        EXPECT_GT(shown.size(), kStartingLine.size()) << "no complaint";
        for (const char* message : {kNoPythonMessage, kNoMainPyMessage})
            EXPECT_EQ(("\n" + shown).find("\n" + std::string(message) + "\r\n"), std::string::npos) << shown;
    }
    fs::remove_all(wine.unix_path_of(folder_on_c));
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherUnderWine, ::testing::ValuesIn(kLauncherCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PlantingCase {
    const char* name;
    bool use_setup;  // else unguarded_box.exe, which leaves the search order alone
    bool planted_dll_loads;
    int exit_status;  // unguarded_box.exe exits with the button pressed: IDNO
};

void PrintTo(const PlantingCase& row, std::ostream* out) { *out << row.name; }

const PlantingCase kPlantingCases[] = {
    {.name = "SetupIgnoresUxthemeBesideIt", .use_setup = true, .planted_dll_loads = false, .exit_status = 0},
    {.name = "UnguardedProgramLoadsIt", .use_setup = false, .planted_dll_loads = true, .exit_status = 7},
};

class DllPlantingUnderWine : public WineTest, public ::testing::WithParamInterface<PlantingCase> {};

TEST_P(DllPlantingUnderWine, UxthemeBesideTheProgram) {
    const PlantingCase& planting = GetParam();
    WinePrefix& wine = prefix(kPlainUser);

    // As if both had been saved to the same download folder.
    fs::path downloads = case_folder_ / "Downloads";
    fs::create_directories(downloads);
    fs::path program = planting.use_setup ? shared().setup_exe() : tool("unguarded_box.exe");
    fs::copy_file(program, downloads / program.filename());
    fs::copy_file(tool("planted/uxtheme.dll"), downloads / "uxtheme.dll");
    fs::path marker = downloads / "uxtheme-was-loaded";

    SetupRun run = run_with_answers(
        wine, downloads / program.filename(), "no",
        {{"WINEDLLOVERRIDES", "winemenubuilder.exe=d;uxtheme=n,b"},
         {"FENOLA_PLANT_MARKER", windows_path_of(marker)}});
    ASSERT_EQ(run.driver_status, 0) << run.transcript;
    ASSERT_EQ(run.boxes.size(), 1u) << run.transcript;
    EXPECT_EQ(run.exit_status, planting.exit_status) << run.transcript;
    EXPECT_EQ(run.windows_exit_code, std::to_string(planting.exit_status)) << run.transcript;
    EXPECT_EQ(fs::exists(marker), planting.planted_dll_loads)
        << "whether the uxtheme.dll beside " << program.filename() << " was loaded";
}

INSTANTIATE_TEST_SUITE_P(Cases, DllPlantingUnderWine, ::testing::ValuesIn(kPlantingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
