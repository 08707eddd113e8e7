// The launcher script the setup writes: its exact bytes, and that a failure
// never leaves a broken or half-replaced launcher.

#include "tests/expected_texts.h"
#include "tests/standin_fixture.h"

namespace {

using expected::kLauncherScript;

using LauncherScript = SimulatedDrive;

TEST_F(LauncherScript, IsWrittenByteForByte) {
    ASSERT_EQ(RunSetup("y\nn\n"), 0);
    EXPECT_EQ(Read(kLauncher), kLauncherScript);
}

TEST_F(LauncherScript, AnEarlierScriptIsReplacedWhole) {
    const std::string longer = std::string(kLauncherScript) + std::string(5000, 'x') + "\r\n";
    for (const std::string& earlier : {longer, std::string("@echo off\r\n")}) {
        std::system(("mkdir -p '" + HostPath(kInstallFolder) + "'").c_str());
        Write(kLauncher, earlier);
        ASSERT_EQ(RunSetup("y\nn\n"), 0);
        EXPECT_EQ(Read(kLauncher), kLauncherScript);
    }
}

// Written whole beside the launcher, on the disk before it replaces the
// earlier one (the move's write-through makes only the rename durable), and
// closed before the move.
TEST_F(LauncherScript, ReachesTheDiskBeforeItReplacesTheEarlierOne) {
    ASSERT_EQ(RunSetup("y\nn\n"), 0);
    const std::string scratch = Utf8(kInstallFolder + u"\\run_fenola_draweti.tmp");
    EXPECT_EQ(TracedCalls({"CreateFileW", "WriteFile", "FlushFileBuffers", "CloseHandle", "MoveFileExW", "DeleteFileW"}),
              (std::vector<std::string>{
                  "CreateFileW(" + scratch + ")",
                  "WriteFile(" + scratch + ")",
                  "FlushFileBuffers(" + scratch + ")",
                  "CloseHandle(" + scratch + ")",
                  // MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
                  "MoveFileExW(" + scratch + ", " + Utf8(kLauncher) + ", 0x9)",
              }));
}

// Each step of putting the script in place can fail (a write can also come
// back short while reporting success); then the earlier script stays exactly
// as it was, nothing else is left behind and the user is told.
TEST_F(LauncherScript, AFailureKeepsTheEarlierScriptAndStopsTheInstall) {
    const std::string earlier = "@echo off\r\nstart python main.py\r\n";
    for (const char* failPoint : {"CreateFileW", "WriteFile", "WriteFileShort", "FlushFileBuffers", "CloseHandle",
                                  "MoveFileExW", "MoveFileExWLocked"}) {
        SCOPED_TRACE(failPoint);
        std::system(("rm -rf '" + root_ + "'/* && mkdir -p '" + HostPath(kInstallFolder) + "'").c_str());
        Write(kLauncher, earlier);

        EXPECT_EQ(RunSetup("y\ny\n", failPoint), 2);

        EXPECT_EQ(Read(kLauncher), earlier);
        EXPECT_EQ(Listing(), "./Users/tester/AppData/Local/FenolaDraweti/run_fenola_draweti.bat\n");
        const std::vector<std::string> lines = TranscriptLines();
        ASSERT_EQ(lines.size(), 2u);  // the welcome, then the error; no completion, nothing opened
        EXPECT_EQ(lines[1], Dialog("Error Setup",
                                   "Skrip peluncur tidak dapat ditulis:\n" + Utf8(kLauncher) +
                                       "\n\nInstalasi tidak selesai.",
                                   0x10, 1));
    }
}

// A move refused for a sharing violation, as while a virus scanner holds the
// freshly closed file, is tried again every 100 ms for 2 s in all; any other
// refusal ends the install at once.
TEST_F(LauncherScript, ARefusedMoveIsTriedAgainForAMoment) {
    struct Case {
        const char* failPoint;
        bool folderInTheWay;  // where the launcher belongs: access denied, as on Windows
        int status;
        int moves;
    };
    const Case cases[] = {
        // The first 3 refused.
        {.failPoint = "MoveFileExWBusy", .folderInTheWay = false, .status = 0, .moves = 4},
        // Refused until the 2 s are up.
        {.failPoint = "MoveFileExWLocked", .folderInTheWay = false, .status = 2, .moves = 21},
        {.failPoint = "", .folderInTheWay = true, .status = 2, .moves = 21},
        // A refusal that waiting does not mend.
        {.failPoint = "MoveFileExW", .folderInTheWay = false, .status = 2, .moves = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failPoint) + (c.folderInTheWay ? " folder in the way" : ""));
        std::system(("rm -rf '" + root_ + "'/*").c_str());
        if (c.folderInTheWay) std::system(("mkdir -p '" + HostPath(kLauncher) + "'").c_str());
        EXPECT_EQ(RunSetup("y\nn\n", c.failPoint), c.status);
        std::vector<std::string> expected;
        for (int move = 1; move <= c.moves; ++move) {
            if (move > 1) expected.push_back("Sleep(100)");
            expected.push_back("MoveFileExW(" + Utf8(kInstallFolder + u"\\run_fenola_draweti.tmp") + ", " +
                               Utf8(kLauncher) + ", 0x9)");
        }
        EXPECT_EQ(TracedCalls({"MoveFileExW", "Sleep"}), expected);
        if (c.status == 0) EXPECT_EQ(Read(kLauncher), kLauncherScript);
        if (c.status != 0 && !c.folderInTheWay) EXPECT_FALSE(Exists(kLauncher));
    }
}

}  // namespace
