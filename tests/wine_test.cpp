// Runs FenolaDrawetiSetup.exe and its launcher script under Wine, answering
// the message boxes with dialog_driver.exe, and checks what a user would see
// and what ends up on disk.
//
// FENOLA_SETUP_EXE      the setup program
// FENOLA_TESTTOOLS_DIR  the folder with dialog_driver.exe and the other helpers
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "expected_texts.h"
#include "installer_main.h"
#include "platform/host/standin.h"
#include "wine_harness.h"

using namespace wine_harness;

namespace {

const char kPlainUser[] = "tester";
const char kAccentedUser[] = "Zo\u00eb \u00d1and\u00fa";

using namespace expected;

// Line 9 as it must not be written: cmd expands %ERRORLEVEL% when it reads the
// whole block, before `where py` has run.
std::string launcher_with_block_read_errorlevel() {
    std::string script = kLauncherScript;
    const std::string good = "    if not errorlevel 1 (\r\n";
    script.replace(script.find(good), good.size(), "    if %ERRORLEVEL% equ 0 (\r\n");
    return script;
}

const char kInstallFolderName[] = "FenolaDraweti";
const char kScriptName[] = "run_fenola_draweti.bat";
const char kShortcutName[] = "Fenola Draweti.lnk";

constexpr milliseconds kBoxTimeout{30000};
constexpr milliseconds kProgramTimeout{90000};
constexpr milliseconds kStuckProgramGrace{5000};
constexpr milliseconds kLaunchTimeout{30000};
// How long a launch the setup should not have made is given to show up.
constexpr milliseconds kUnwantedLaunchGrace{3000};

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

    // The lines the python/py/msg stand-ins wrote, once there are at least
    // `count` of them or the time is up.
    std::vector<JsonObject> wait_for_started(size_t count, milliseconds timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::vector<JsonObject> lines = read_json_lines(started_log());
            if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline)
                return lines;
            std::this_thread::sleep_for(milliseconds(100));
        }
    }

    struct SetupRun {
        std::optional<int> exit_status;  // as `wine` reports it to us
        std::string windows_exit_code;   // as another Windows process sees it
        bool tree_ended = false;         // nothing the program started is still running
        std::optional<int> driver_status;
        std::vector<JsonObject> boxes;
        std::string transcript;  // for failure messages
    };

    // Starts `exe` with `wine` in its own folder and answers its boxes.
    SetupRun run_with_answers(WinePrefix& wine, const fs::path& exe, const std::string& answers,
                              const Environment& extra_environment = {}) {
        Environment environment = {
            {"WINEPATH", windows_path_of(shared().tools())},
            {"FENOLA_TEST_LOG", windows_path_of(started_log())},
        };
        for (const auto& [name, value] : extra_environment)
            environment[name] = value;
        fs::path boxes_file = case_folder_ / "boxes.jsonl";
        fs::remove(boxes_file);

        SetupRun result;
        {
            BackgroundProcess setup(wine.wine_command({exe.filename().string()}),
                                    wine.environment(environment), exe.parent_path(),
                                    case_folder_ / "setup.out");
            BackgroundProcess driver(
                wine.wine_command({tool("dialog_driver.exe").string(), "--out",
                                   windows_path_of(boxes_file), "--program",
                                   exe.filename().string(), "--answers", answers,
                                   "--timeout-ms", std::to_string(kBoxTimeout.count())}),
                wine.environment(), case_folder_, case_folder_ / "driver.out");
            result.driver_status = driver.wait(kProgramTimeout);
            // The driver waits for the program to end; when it gave up, the
            // program is most likely stuck on a box nobody will answer.
            result.exit_status =
                setup.wait(result.driver_status == 0 ? kProgramTimeout : kStuckProgramGrace);
        }
        for (JsonObject& line : read_json_lines(boxes_file)) {
            if (line.count("exit_code"))
                result.windows_exit_code = line["exit_code"].text;
            else if (line.count("tree_ended"))
                result.tree_ended = line["tree_ended"].text == "true";
            else if (line.count("caption"))
                result.boxes.push_back(line);
        }
        result.transcript = "boxes: " + read_file(boxes_file) +
                            "\nsetup output: " + read_file(case_folder_ / "setup.out") +
                            "\ndriver output: " + read_file(case_folder_ / "driver.out");
        return result;
    }

    fs::path case_folder_;
};

void expect_box(const JsonObject& box, const std::string& caption, const std::string& text,
                const std::string& icon, const std::string& transcript) {
    SCOPED_TRACE(transcript);
    EXPECT_EQ(box.at("caption").text, caption);
    EXPECT_EQ(box.at("text").text, text);
    EXPECT_EQ(box.at("buttons").items, (std::vector<std::string>{"yes", "no"}));
    EXPECT_EQ(box.at("icon").text, icon);
}

struct Shortcut {
    std::string target;
    std::string working_folder;
    std::string description;
    std::string listing_without_times;  // lnkinfo's whole report, less the timestamps
};

Shortcut read_shortcut(const fs::path& file, const fs::path& scratch_folder) {
    fs::path report = scratch_folder / "lnkinfo.out";
    std::optional<int> status =
        run({"lnkinfo", file.string()},
            {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
             {"LC_ALL", "C.UTF-8"}},
            scratch_folder, report, milliseconds(30000));
    std::string listing = read_file(report);
    if (status != 0)
        throw std::runtime_error("lnkinfo failed on " + file.string() + ": " + listing);

    Shortcut shortcut;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // Lines read "\tName\t\t: value".
        size_t colon = line.find(':');
        std::string key = line.substr(0, colon);
        key.erase(0, key.find_first_not_of('\t'));
        key.erase(key.find_last_not_of('\t') + 1);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        if (key == "Local path" && shortcut.target.empty())
            shortcut.target = value;
        else if (key == "Working directory" && shortcut.working_folder.empty())
            shortcut.working_folder = value;
        else if (key == "Description" && shortcut.description.empty())
            shortcut.description = value;
        if (line.find(" time") == std::string::npos)
            shortcut.listing_without_times += line + "\n";
    }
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
};

void PrintTo(const SetupCase& row, std::ostream* out) { *out << row.name; }

const SetupCase kSetupCases[] = {
    {"DeclineWelcome", kPlainUser, "no", false, false},
    {"InstallWithoutOpening", kPlainUser, "yes,no", true, false},
    {"InstallAndOpen", kPlainUser, "yes,yes", true, true},
    {"InstallForUserWithSpacesAndAccents", kAccentedUser, "yes,yes", true, true},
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

    SetupRun run = run_with_answers(wine, shared().setup_exe(), setup_case.answers);
    ASSERT_EQ(run.driver_status, 0) << run.transcript;
    EXPECT_EQ(run.exit_status, 0) << run.transcript;
    EXPECT_EQ(run.windows_exit_code, "0") << run.transcript;
    ASSERT_EQ(run.boxes.size(), setup_case.installs ? 2u : 1u) << run.transcript;
    expect_box(run.boxes[0], kWelcomeCaption, kWelcomeText, "question", run.transcript);

    if (!setup_case.installs) {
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
        Shortcut shortcut = read_shortcut(wine.unix_path_of(shortcut_file), case_folder_);
        EXPECT_EQ(shortcut.target, installed.script);
        EXPECT_EQ(shortcut.working_folder, installed.folder);
        EXPECT_EQ(shortcut.description, kShortcutDescription);
    }

    if (setup_case.opens_launcher) {
        std::vector<JsonObject> started = wait_for_started(1, kLaunchTimeout);
        ASSERT_EQ(started.size(), 1u) << "the launcher did not start python";
        EXPECT_EQ(started[0]["program"].text, "python");
        EXPECT_EQ(started[0]["args"].items, std::vector<std::string>{"main.py"});
        EXPECT_EQ(started[0]["cwd"].text, installed.folder);
    } else {
        EXPECT_TRUE(wait_for_started(1, kUnwantedLaunchGrace).empty())
            << "something was started: " << read_file(started_log());
    }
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
             read_shortcut(wine.unix_path_of(installed.desktop_shortcut), case_folder_)
                 .listing_without_times,
             read_shortcut(wine.unix_path_of(installed.programs_shortcut), case_folder_)
                 .listing_without_times});
    }
    EXPECT_EQ(snapshots[1].script, kLauncherScript);
    EXPECT_EQ(snapshots[1].script, snapshots[0].script);
    EXPECT_EQ(snapshots[1].desktop_shortcut, snapshots[0].desktop_shortcut);
    EXPECT_EQ(snapshots[1].programs_shortcut, snapshots[0].programs_shortcut);
}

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
        setenv("FENOLA_SETUP_ROOT", drive_c.c_str(), 1);
        unsetenv("FENOLA_SETUP_FAILPOINTS");
        std::string error;
        ASSERT_TRUE(standin::Reset(error)) << error;
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        const HRESULT saved = CreateLink(standin::FromUtf8(installed.script).c_str(),
                                         standin::FromUtf8(ours_windows).c_str(),
                                         standin::FromUtf8(kShortcutDescription).c_str(),
                                         standin::FromUtf8(installed.folder).c_str());
        CoUninitialize();
        ASSERT_EQ(saved, S_OK);

        const std::string wines = read_shortcut(wine.unix_path_of(installed.desktop_shortcut), case_folder_)
                                      .listing_without_times;
        const std::string ours = read_shortcut(wine.unix_path_of(ours_windows), case_folder_).listing_without_times;
        EXPECT_EQ(comparable_lines(ours), comparable_lines(wines)) << "ours:\n" << ours << "\nWine's:\n" << wines;
    }
}

struct LauncherCase {
    const char* name;
    std::vector<std::string> interpreters;  // stand-ins put on PATH beside where and msg
    bool block_read_errorlevel;             // line 9 written the wrong way
    bool start_elsewhere;                   // cmd's working folder is not the script's
    std::string expected_program;
    std::vector<std::string> expected_arguments;
};

void PrintTo(const LauncherCase& row, std::ostream* out) { *out << row.name; }

const LauncherCase kLauncherCases[] = {
    {"PythonFromScriptFolder", {"python", "py"}, false, false, "python", {"main.py"}},
    {"PythonFromElsewhere", {"python", "py"}, false, true, "python", {"main.py"}},
    {"PyWhenPythonIsMissing", {"py"}, false, true, "py", {"main.py"}},
    {"MessageWhenNeitherIsThere", {}, false, true, "msg", {"*", kNoPythonMessage}},
    // Shows that the row above it catches a line 9 that tests %ERRORLEVEL%:
    // that script tells the user to install Python although py is there.
    {"BlockReadErrorlevelMissesPy", {"py"}, true, true, "msg", {"*", kNoPythonMessage}},
};

class LauncherUnderWine : public WineTest, public ::testing::WithParamInterface<LauncherCase> {};

TEST_P(LauncherUnderWine, StartsTheFirstInterpreterFoundInTheScriptFolder) {
    const LauncherCase& launcher = GetParam();
    WinePrefix& wine = prefix(kPlainUser);

    // Our where.exe first on PATH: Wine's own finds every name.
    fs::path stand_ins = case_folder_ / "bin";
    fs::create_directories(stand_ins);
    std::vector<std::string> programs = launcher.interpreters;
    programs.push_back("where");
    programs.push_back("msg");
    for (const std::string& program : programs)
        fs::copy_file(tool(program + ".exe"), stand_ins / (program + ".exe"));

    fs::path script_folder = case_folder_ / "Fenola app folder";
    fs::path elsewhere = case_folder_ / "elsewhere";
    fs::create_directories(script_folder);
    fs::create_directories(elsewhere);
    fs::path script = script_folder / kScriptName;
    write_file(script, launcher.block_read_errorlevel ? launcher_with_block_read_errorlevel()
                                                      : kLauncherScript);

    std::optional<int> status =
        run(wine.wine_command({"cmd", "/c", windows_path_of(script)}),
            wine.environment({{"WINEPATH", windows_path_of(stand_ins)},
                              {"FENOLA_TEST_LOG", windows_path_of(started_log())}}),
            launcher.start_elsewhere ? elsewhere : script_folder, case_folder_ / "cmd.out",
            kProgramTimeout);
    ASSERT_TRUE(status.has_value()) << "cmd did not finish";

    std::vector<JsonObject> started = wait_for_started(1, kLaunchTimeout);
    ASSERT_EQ(started.size(), 1u) << read_file(started_log()) << read_file(case_folder_ / "cmd.out");
    EXPECT_EQ(started[0]["program"].text, launcher.expected_program);
    EXPECT_EQ(started[0]["args"].items, launcher.expected_arguments);
    EXPECT_EQ(started[0]["cwd"].text, windows_path_of(script_folder));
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
    {"SetupIgnoresUxthemeBesideIt", true, false, 0},
    {"UnguardedProgramLoadsIt", false, true, 7},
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
