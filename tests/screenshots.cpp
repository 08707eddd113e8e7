// Makes the pictures in the README and docs/ of what the setup and its launcher show a user.
// Runs FenolaDrawetiSetup.exe under Wine on a private virtual X server, as
// the Wine tests do: dialog_driver.exe answers its boxes and console_window.exe
// presses a key in the launcher's window, and each saves what it saw on
// screen, cropped to the window, before it answers.
//
// screenshots SETUP_EXE TESTTOOLS_FOLDER OUTPUT_FOLDER
//
// It checks nothing about the pixels, but fails when a window it should
// picture does not come, or when the launcher's window shows other text than
// its scene should, so that no picture of a wrong state is kept. Exit status: 0 every picture saved, 1 not, 2 bad
// arguments.
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "expected_texts.h"
#include "wine_harness.h"

using namespace wine_harness;

namespace {

// The profile the pictures show.
const char kUserName[] = "sari";

// Wine's own fonts (Debian's fonts-wine) are not among fontconfig's, so Wine
// would draw its title bars' buttons and its dialog font with whatever font
// stands in for them. The prefix's fontconfig is given them too.
const char kWineFonts[] = "/usr/share/wine/fonts";

void use_wines_own_fonts(const WinePrefix& wine) {
    const fs::path config = fs::path(wine.environment().at("XDG_CONFIG_HOME")) / "fontconfig" / "fonts.conf";
    fs::create_directories(config.parent_path());
    write_file(config,
               "<?xml version=\"1.0\"?>\n"
               "<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
               "<fontconfig>\n"
               "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
               "  <dir>" + std::string(kWineFonts) + "</dir>\n"
               "</fontconfig>\n");
}

// One run of the setup, and the pictures kept from it.
struct Scene {
    const char* what;
    const char* answers;
    bool app_copied_in;  // main.py is in the install folder before the setup runs
    bool folder_blocked;  // a file stands where the install folder goes
    const char* app_fails = "";  // the Python stand-in's FENOLA_TEST_APP_FAILS; none on PATH when ""
    // What a tool saved, and the name it is kept under.
    std::vector<std::pair<std::string, std::string>> pictures = {};
    // For a scene that pictures the launcher's window: the lines it shows
    // above pause's prompt, given the install folder.
    std::vector<std::string> (*launcher_text)(const std::string& install_folder) = nullptr;
};

using Lines = std::vector<std::string>;

Lines with_starting_line(Lines lines) {
    lines.insert(lines.begin(), expected::kStartingMessage);
    return lines;
}

const Scene kScenes[] = {
    {.what = "a fresh install, opened before the application is copied in", .answers = "yes,yes",
     .app_copied_in = false, .folder_blocked = false,
     .pictures = {{"box-1.png", "welcome.png"},
                  {"box-2.png", "completion.png"},
                  {"launcher.png", "launcher-no-main-py.png"}},
     .launcher_text = [](const std::string& folder) { return Lines{expected::kNoMainPyMessage, folder}; }},
    {.what = "an install whose launcher cannot be written", .answers = "yes,ok", .app_copied_in = false,
     .folder_blocked = true, .pictures = {{"box-2.png", "error-launcher-not-written.png"}}},
    {.what = "an install opened on a machine without Python", .answers = "yes,yes", .app_copied_in = true,
     .folder_blocked = false, .pictures = {{"launcher.png", "launcher-no-python.png"}},
     .launcher_text = [](const std::string&) { return with_starting_line({expected::kNoPythonMessage}); }},
    {.what = "an install opened, whose application stops with a traceback", .answers = "yes,yes",
     .app_copied_in = true, .folder_blocked = false, .app_fails = "traceback",
     .pictures = {{"launcher.png", "launcher-traceback.png"}},
     .launcher_text = [](const std::string&) { return with_starting_line(kStandinTraceback); }},
};

bool pictures_launcher(const Scene& scene) { return scene.launcher_text != nullptr; }

std::string joined(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += "  |" + line + "\n";
    return text;
}

// The launcher's window, as console_window.exe read it just before its
// picture, must show this scene's text above pause's prompt.
void check_launcher_window(const Scene& scene, const SetupRun& result, const std::string& install_folder) {
    const WaitingConsole screen = waiting_console(result.launcher_window.at(0));
    const Lines wanted = screen.rows_for(scene.launcher_text(install_folder));
    if (screen.rows_above_prompt != wanted)
        throw std::runtime_error("the launcher's window shows\n" + joined(screen.rows_above_prompt) +
                                 "where this scene should show\n" + joined(wanted) + result.transcript);
}

void take(const Scene& scene, const WinePrefix& wine, const fs::path& setup_exe, const fs::path& tools,
          const fs::path& work_folder, const fs::path& output) {
    const std::string install_folder = wine.folders().local_app_data + "\\FenolaDraweti";
    const fs::path install_unix = wine.unix_path_of(install_folder);
    fs::remove_all(install_unix);
    if (scene.app_copied_in) {
        fs::create_directories(install_unix);
        write_file(install_unix / "main.py", "print('Fenola Draweti')\n");
    }
    if (scene.folder_blocked)
        write_file(install_unix, "notes a user keeps\r\n");

    AnsweredRun run{.program = setup_exe, .answers = scene.answers, .pictures = work_folder / "pictures"};
    fs::create_directories(run.pictures);
    if (*scene.app_fails) {
        const fs::path stand_ins = work_folder / "bin";
        fs::create_directories(stand_ins);
        fs::copy_file(tools / "python_3_12.exe", stand_ins / "python.exe");
        run.environment = {{"WINEPATH", windows_path_of(stand_ins)}, {"FENOLA_TEST_APP_FAILS", scene.app_fails}};
    }
    if (pictures_launcher(scene))
        run.launcher_title = expected::kLauncherTitle;

    const SetupRun result = run_with_answers(wine, tools, work_folder, run);
    if (scene.folder_blocked)
        fs::remove(install_unix);
    if (result.driver_status != 0)
        throw std::runtime_error("the boxes were not all answered\n" + result.transcript);
    if (pictures_launcher(scene)) {
        if (result.launcher_window.size() != 2)
            throw std::runtime_error("the launcher's window did not wait for a key\n" + result.transcript);
        check_launcher_window(scene, result, install_folder);
    }
    for (const auto& [saved, kept] : scene.pictures) {
        if (!fs::exists(run.pictures / saved))
            throw std::runtime_error("no picture " + saved + " was saved\n" + result.transcript);
        fs::copy_file(run.pictures / saved, output / kept, fs::copy_options::overwrite_existing);
        std::cout << (output / kept).string() << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: screenshots SETUP_EXE TESTTOOLS_FOLDER OUTPUT_FOLDER\n";
        return 2;
    }
    const fs::path setup_exe = fs::absolute(argv[1]);
    const fs::path tools = fs::absolute(argv[2]);
    const fs::path output = fs::absolute(argv[3]);
    for (const fs::path& needed : {setup_exe, tools / "dialog_driver.exe", tools / "console_window.exe"}) {
        if (!fs::exists(needed)) {
            std::cerr << needed.string() << " does not exist: build with `make test` first\n";
            return 2;
        }
    }
    if (!fs::exists(kWineFonts))
        std::cerr << "note: " << kWineFonts << " is missing (fonts-wine), so Wine draws with other fonts\n";

    std::cout << wine_in_use() << std::flush;
    try {
        fs::create_directories(output);
        TemporaryFolder root("fenola-screenshots-");
        VirtualDisplay display(root.path() / "xvfb.log");
        WinePrefix wine(root.path() / "profile", kUserName, display.name(), tools);
        use_wines_own_fonts(wine);
        int number = 0;
        for (const Scene& scene : kScenes) {
            const fs::path work_folder = root.path() / ("scene-" + std::to_string(++number));
            fs::create_directories(work_folder);
            try {
                take(scene, wine, setup_exe, tools, work_folder, output);
            } catch (const std::exception& e) {
                throw std::runtime_error(std::string(scene.what) + ": " + e.what());
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "screenshots: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
