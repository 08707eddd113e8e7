// The setup's run from start to exit status, on the stand-ins.

#include <sys/prctl.h>
#include <sys/wait.h>

#include "tests/expected_texts.h"
#include "tests/standin_fixture.h"

namespace {

using namespace expected;

const int kYesNoQuestion = 0x24, kYesNoInformation = 0x44, kOkError = 0x10;
const int kYes = 6, kNo = 7, kOk = 1;

using SetupRun = SimulatedDrive;

TEST_F(SetupRun, ComFailureShowsOnlyTheErrorAndExitsWithOne) {
    EXPECT_EQ(RunSetup("y\ny\n", "CoInitialize"), 1);
    EXPECT_EQ(TranscriptLines(),
              std::vector<std::string>{Dialog("Error Setup", "Gagal menginisialisasi COM library.", kOkError, kOk)});
    EXPECT_EQ(Listing(), "");
}

TEST_F(SetupRun, DecliningTheWelcomeLeavesNothingBehind) {
    for (const char* answers : {"n\n", ""}) {  // "No", and input ending before any answer
        EXPECT_EQ(RunSetup(answers), 0);
        EXPECT_EQ(TranscriptLines(), std::vector<std::string>{Dialog(kWelcomeCaption, kWelcomeText, kYesNoQuestion, kNo)});
        EXPECT_FALSE(Exists(kInstallFolder));
        EXPECT_EQ(Listing(), "");
    }
}

TEST_F(SetupRun, AcceptingInstallsAndReportsWhereWithoutStartingOnNo) {
    EXPECT_EQ(RunSetup("y\nn\n"), 0);
    EXPECT_EQ(TranscriptLines(),
              (std::vector<std::string>{
                  Dialog(kWelcomeCaption, kWelcomeText, kYesNoQuestion, kYes),
                  Dialog(kCompletionCaption,
                         CompletionText("C:\\Users\\tester\\AppData\\Local\\FenolaDraweti",
                                        "C:\\Users\\tester\\Desktop\\Fenola Draweti.lnk"),
                         kYesNoInformation, kNo)}));
    EXPECT_TRUE(Exists(kLauncher));
    EXPECT_TRUE(Exists(kDesktopShortcut));
    EXPECT_TRUE(Exists(kProgramsShortcut));
}

TEST_F(SetupRun, YesInTheCompletionOpensTheLauncherInTheInstallFolder) {
    EXPECT_EQ(RunSetup("y\ny\n"), 0);
    const std::vector<std::string> lines = TranscriptLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "{\"op\": \"ShellExecuteW\", \"verb\": \"open\", \"file\": " + standin::JsonString(Utf8(kLauncher)) +
                            ", \"directory\": " + standin::JsonString(Utf8(kInstallFolder)) + ", \"show\": 1}");
}

TEST_F(SetupRun, AFailedOpenGoesUnreported) {
    EXPECT_EQ(RunSetup("y\ny\n", "ShellExecuteW"), 0);
    EXPECT_EQ(TranscriptLines().size(), 3u);
}

// Whatever goes wrong with one shortcut, the rest of the install goes on, and
// the completion box never names a desktop shortcut that is not there. A
// folder that cannot be found is not guessed at: nothing is saved for it.
TEST_F(SetupRun, ShortcutFailuresSkipOnlyThatShortcut) {
    const std::u16string desktop = kProfile + u"\\Desktop";
    const std::u16string programs = kProfile + u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
    struct Case {
        const char* failPoints;
        std::u16string missingFolder;  // taken from the new profile before the run
        bool desktopSaved;
        bool programsSaved;
        std::vector<std::u16string> savesTried;
    };
    const Case cases[] = {
        {.failPoints = "Desktop", .missingFolder = u"", .desktopSaved = false, .programsSaved = true,
         .savesTried = {kProgramsShortcut}},
        {.failPoints = "Programs", .missingFolder = u"", .desktopSaved = true, .programsSaved = false,
         .savesTried = {kDesktopShortcut}},
        {.failPoints = "", .missingFolder = desktop, .desktopSaved = false, .programsSaved = true,
         .savesTried = {kProgramsShortcut}},
        {.failPoints = "", .missingFolder = programs, .desktopSaved = true, .programsSaved = false,
         .savesTried = {kDesktopShortcut}},
        {.failPoints = "CoCreateInstance", .missingFolder = u"", .desktopSaved = false, .programsSaved = false,
         .savesTried = {}},
        {.failPoints = "Save", .missingFolder = u"", .desktopSaved = false, .programsSaved = false,
         .savesTried = {kDesktopShortcut, kProgramsShortcut}},
        // The target may not exist yet where the shortcut is made: saved all the same.
        {.failPoints = "SetPath", .missingFolder = u"", .desktopSaved = true, .programsSaved = true,
         .savesTried = {kDesktopShortcut, kProgramsShortcut}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failPoints) + " " + Utf8(c.missingFolder));
        std::system(("rm -rf '" + root_ + "'/*").c_str());
        Configure("");
        if (!c.missingFolder.empty()) std::system(("rm -r '" + HostPath(c.missingFolder) + "'").c_str());

        EXPECT_EQ(RunSetup("y\nn\n", c.failPoints), 0);
        EXPECT_TRUE(Exists(kLauncher));
        EXPECT_EQ(Exists(kDesktopShortcut), c.desktopSaved);
        EXPECT_EQ(Exists(kProgramsShortcut), c.programsSaved);
        std::vector<std::string> savesTried;
        for (const std::u16string& shortcut : c.savesTried) savesTried.push_back("Save(" + Utf8(shortcut) + ")");
        EXPECT_EQ(TracedCalls({"Save"}), savesTried);
        const std::vector<std::string> lines = TranscriptLines();
        ASSERT_EQ(lines.size(), 2u);
        const std::string named = c.desktopSaved ? Utf8(kDesktopShortcut) : kShortcutNotCreated;
        EXPECT_EQ(lines[1], Dialog(kCompletionCaption, CompletionText(Utf8(kInstallFolder), named), kYesNoInformation, kNo));
    }
}

// Without a Local AppData folder the setup falls back to C:\FenolaDraweti as
// the base, but creates only the last folder of the install path.
TEST_F(SetupRun, FallbackBaseIsUsedOnlyWhenItAlreadyExists) {
    const std::u16string fallbackLauncher = u"C:\\FenolaDraweti\\FenolaDraweti\\run_fenola_draweti.bat";

    EXPECT_EQ(RunSetup("y\nn\n", "LocalAppData"), 2);
    const std::vector<std::string> lines = TranscriptLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              Dialog("Error Setup",
                     "Skrip peluncur tidak dapat ditulis:\n" + Utf8(fallbackLauncher) + "\n\nInstalasi tidak selesai.",
                     kOkError, kOk));
    EXPECT_EQ(Listing(), "");

    ASSERT_TRUE(CreateDirectoryW(u"C:\\FenolaDraweti", nullptr));
    EXPECT_EQ(RunSetup("y\nn\n", "LocalAppData"), 0);
    EXPECT_TRUE(Exists(fallbackLauncher));
    EXPECT_NE(TranscriptLines()[1].find("C:\\\\FenolaDraweti\\\\FenolaDraweti"), std::string::npos);
}

// A second run writes the launcher and both shortcuts afresh over whatever
// became of them, and leaves the application's own files alone. A shortcut
// holds its target's times, so a rewritten one is known by its size and by no
// longer being what was put in its place.
TEST_F(SetupRun, AnEarlierInstallIsReusedAndRewritten) {
    EXPECT_EQ(RunSetup("y\nn\n"), 0);
    const std::string firstLauncher = Read(kLauncher);
    const size_t firstShortcutSize = Read(kDesktopShortcut).size();
    const std::string stale = "changed since the first run\n";
    for (const std::u16string& file : {kLauncher, kDesktopShortcut, kProgramsShortcut}) Write(file, stale);
    Write(kInstallFolder + u"\\main.py", "print('hi')\n");

    EXPECT_EQ(RunSetup("y\nn\n"), 0);
    EXPECT_EQ(Read(kInstallFolder + u"\\main.py"), "print('hi')\n");
    EXPECT_EQ(Read(kLauncher), firstLauncher);
    for (const std::u16string& shortcut : {kDesktopShortcut, kProgramsShortcut}) {
        SCOPED_TRACE(Utf8(shortcut));
        EXPECT_NE(Read(shortcut), stale);
        EXPECT_EQ(Read(shortcut).size(), firstShortcutSize);
    }
}

// A path that would not fit in MAX_PATH is never cut and used: the install
// stops before creating anything, and a shortcut that would not fit is skipped.
TEST_F(SetupRun, PathsThatWouldBeCutAreNeverUsed) {
    // C:\Users\<n>\AppData\Local\FenolaDraweti is n + 37 units, the launcher
    // n + 60, the Programs shortcut n + 82; MAX_PATH allows 259.
    struct Case {
        size_t userNameLength;
        int status;
        bool installed;
        bool programsSaved;
    };
    const Case cases[] = {
        // Everything fits; the Programs shortcut is 259 units.
        {.userNameLength = 177, .status = 0, .installed = true, .programsSaved = true},
        // The Programs shortcut alone would be cut.
        {.userNameLength = 178, .status = 0, .installed = true, .programsSaved = false},
        // The launcher is 259 units.
        {.userNameLength = 199, .status = 0, .installed = true, .programsSaved = false},
        // The launcher would be cut.
        {.userNameLength = 200, .status = 2, .installed = false, .programsSaved = false},
        // The install folder would be cut.
        {.userNameLength = 223, .status = 2, .installed = false, .programsSaved = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userNameLength);
        std::system(("rm -rf '" + root_ + "'/*").c_str());
        const std::string user(c.userNameLength, 'u');
        const std::u16string profile = u"C:\\Users\\" + standin::FromUtf8(user);
        const std::u16string installFolder = profile + u"\\AppData\\Local\\FenolaDraweti";
        EXPECT_EQ(RunSetup("y\nn\n", "", user), c.status);
        // Only these files, and no file under a cut name beside them.
        std::vector<std::u16string> files;
        if (c.installed) {
            files.push_back(installFolder + u"\\run_fenola_draweti.bat");
            files.push_back(profile + u"\\Desktop\\Fenola Draweti.lnk");
        }
        if (c.programsSaved)
            files.push_back(profile + u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Fenola Draweti.lnk");
        EXPECT_EQ(Listing(), ListingOf(files));
        const std::vector<std::string> lines = TranscriptLines();
        ASSERT_EQ(lines.size(), 2u);
        if (c.installed)  // the whole text, with both long paths in it
            EXPECT_EQ(lines[1], Dialog(kCompletionCaption,
                                       CompletionText(Utf8(installFolder), Utf8(profile + u"\\Desktop\\Fenola Draweti.lnk")),
                                       kYesNoInformation, kNo));
        if (!c.installed) {
            EXPECT_EQ(lines[1], Dialog("Error Setup",
                                       "Lokasi instalasi terlalu panjang:\n" + Utf8(installFolder) +
                                           "\n\nInstalasi dibatalkan; tidak ada yang dipasang.",
                                       kOkError, kOk));
            EXPECT_NE(std::system(("test -e '" + HostPath(installFolder) + "'").c_str()), 0);
        }
    }
}

// OneDrive's folder backup moves the Desktop on very many machines; the
// shortcut belongs where the Desktop is now, not where it was at first.
TEST_F(SetupRun, ADesktopMovedElsewhereGetsTheShortcut) {
    const std::u16string movedDesktop = kProfile + u"\\OneDrive\\Desktop";
    setenv("FENOLA_SETUP_DESKTOP", Utf8(movedDesktop).c_str(), 1);
    std::system(("mkdir -p '" + HostPath(movedDesktop) + "'").c_str());
    const std::u16string shortcut = movedDesktop + u"\\Fenola Draweti.lnk";

    EXPECT_EQ(RunSetup("y\nn\n"), 0);
    EXPECT_EQ(Listing(), ListingOf({kLauncher, shortcut, kProgramsShortcut}));
    const std::vector<std::string> lines = TranscriptLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              Dialog(kCompletionCaption, CompletionText(Utf8(kInstallFolder), Utf8(shortcut)), kYesNoInformation, kNo));
}

// Before the first box, the setup asks for sharp text on scaled screens: the
// per-monitor kind where Windows has it, else the older system-wide kind, and
// it still runs where neither call exists.
TEST_F(SetupRun, DeclaresDpiAwarenessBeforeTheFirstBox) {
    struct Case {
        const char* failPoints;
        std::vector<std::string> callsBeforeTheBox;
    };
    const Case cases[] = {
        {.failPoints = "",
         .callsBeforeTheBox = {"SetDefaultDllDirectories(0x800)", "SetProcessDpiAwarenessContext(-4)"}},
        {.failPoints = "SetProcessDpiAwarenessContext",
         .callsBeforeTheBox = {"SetDefaultDllDirectories(0x800)", "SetProcessDpiAwarenessContext(-4)",
                               "SetProcessDPIAware()"}},
        // A Windows with none of the calls looked up.
        {.failPoints = "GetProcAddress", .callsBeforeTheBox = {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failPoints);
        std::system(("rm -rf '" + root_ + "'/*").c_str());
        EXPECT_EQ(RunSetup("y\nn\n", c.failPoints), 0);
        std::vector<std::string> calls = TracedCalls(
            {"SetDefaultDllDirectories", "SetProcessDpiAwarenessContext", "SetProcessDPIAware", "MessageBoxW"});
        std::vector<std::string> expected = c.callsBeforeTheBox;
        expected.push_back("MessageBoxW(" + std::string(kWelcomeCaption) + ")");
        expected.push_back("MessageBoxW(" + std::string(kCompletionCaption) + ")");
        EXPECT_EQ(calls, expected);
        EXPECT_TRUE(Exists(kLauncher));
    }
}

}  // namespace

// The host program as a whole: answers from standard input, the transcript
// file, "open" only reported (no program of this machine is started for it),
// and settings it does not understand refused before anything happens.
TEST_F(SetupRun, HostProgramRunsFromTheTerminal) {
    // A word for the shell, whatever the path holds (a checkout in "My Projects").
    const auto quoted = [](const std::string& word) {
        std::string result = "'";
        for (char c : word)
            result += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return result + "'";
    };
    const std::string transcript = root_ + "/transcript.jsonl";
    const std::string program = "FENOLA_SETUP_ROOT=" + quoted(root_ + "/c") + " FENOLA_SETUP_TRANSCRIPT=" +
                                quoted(transcript) + " " + quoted(FENOLA_SETUP_HOST_PROGRAM);
    // Openers a desktop could hand the launcher to, each leaving a mark.
    const std::string openers = root_ + "/openers";
    for (const char* opener : {"xdg-open", "gio", "open", "cmd", "wine", "sh"})
        std::system(("mkdir -p '" + openers + "' && printf '#!/bin/sh\\ntouch \"%s/started\"\\n' '" + openers +
                     "' > '" + openers + "/" + opener + "' && chmod +x '" + openers + "/" + opener + "'")
                        .c_str());

    // Anything it starts and leaves behind becomes our child, and is waited for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    EXPECT_EQ(std::system(("printf 'maybe\\ny\\nyes\\n' | PATH='" + openers + ":'\"$PATH\" " + program + " >'" +
                           root_ + "/screen.txt'")
                              .c_str()),
              0);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::ifstream lines(transcript);
    std::string welcome, completion, opened;
    std::getline(lines, welcome);
    std::getline(lines, completion);
    std::getline(lines, opened);
    EXPECT_NE(welcome.find("\"answer\": 6}"), std::string::npos) << welcome;  // "maybe" was asked again
    EXPECT_NE(completion.find("\"answer\": 6}"), std::string::npos) << completion;
    EXPECT_NE(opened.find("\"op\": \"ShellExecuteW\""), std::string::npos) << opened;
    EXPECT_TRUE(std::ifstream(root_ + "/c/Users/tester/AppData/Local/FenolaDraweti/run_fenola_draweti.bat").good());
    std::stringstream screen;
    screen << std::ifstream(root_ + "/screen.txt").rdbuf();
    EXPECT_NE(screen.str().find("\n(Windows would now open " + Utf8(kLauncher) + " in the folder " + Utf8(kInstallFolder) +
                                ")\n"),
              std::string::npos)
        << screen.str();
    EXPECT_FALSE(std::ifstream(openers + "/started").good()) << "a program of this machine was started";

    const int refused = std::system(("FENOLA_SETUP_FAILPOINTS=Desktop,NoSuchCall " + program +
                                     " </dev/null >/dev/null 2>" + quoted(root_ + "/error.txt")).c_str());
    EXPECT_EQ(WEXITSTATUS(refused), 64);
    std::ifstream error(root_ + "/error.txt");
    std::string message;
    std::getline(error, message);
    EXPECT_EQ(message, "fenola-setup: unknown fail point in FENOLA_SETUP_FAILPOINTS: \"NoSuchCall\"");
}
