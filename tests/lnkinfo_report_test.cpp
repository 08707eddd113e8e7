// The reader of lnkinfo's report, on both forms of it, whichever lnkinfo this
// machine has: the other tests meet only the form of the installed one.

#include "tests/lnkinfo_report.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// A report cut down to the lines that matter here, as a release prints it.
std::string ReportOf(const std::string& versionLine, const std::string& localPath, const std::string& description,
                     const std::string& workingDirectory) {
    return versionLine + "\n\nLink information:\n"
           "\tLocal path\t\t\t: " + localPath + "\n"
           "\tDescription\t\t\t: " + description + "\n"
           "\tWorking directory\t\t: " + workingDirectory + "\n"
           "\nLink target identifier:\n"
           "\tShell item: 2\n"
           "\t\tVolume name\t\t: C:\\\n";
}

struct Case {
    const char* name;
    const char* versionLine;
    std::string localPath, description, workingDirectory;  // as printed
    std::string wantedPath, wantedDescription, wantedWorkingDirectory;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {.name = "Debian12PrintsPathsAsTheyAre", .versionLine = "lnkinfo 20181227",
     .localPath = "C:\\Users\\ana\\run.bat", .description = "Fenola\\Draweti", .workingDirectory = "C:\\Users\\ana",
     .wantedPath = "C:\\Users\\ana\\run.bat", .wantedDescription = "Fenola\\Draweti",
     .wantedWorkingDirectory = "C:\\Users\\ana"},
    {.name = "Debian13DoublesBackslashesInPathsOnly", .versionLine = "lnkinfo 20240423",
     .localPath = "C:\\\\Users\\\\Zo\u00eb\\\\run.bat", .description = "Fenola\\Draweti",
     .workingDirectory = "C:\\\\Users\\\\Zo\u00eb",
     .wantedPath = "C:\\Users\\Zo\u00eb\\run.bat", .wantedDescription = "Fenola\\Draweti",
     .wantedWorkingDirectory = "C:\\Users\\Zo\u00eb"},
    // Two backslashes in a row from the old release are two, not one: the
    // version decides, not the look of the path.
    {.name = "OldReleaseKeepsADoubleBackslash", .versionLine = "lnkinfo 20181227",
     .localPath = "\\\\server\\share\\run.bat", .description = "", .workingDirectory = "\\\\server\\share",
     .wantedPath = "\\\\server\\share\\run.bat", .wantedDescription = "",
     .wantedWorkingDirectory = "\\\\server\\share"},
    {.name = "NewReleaseHalvesADoubleBackslash", .versionLine = "lnkinfo 20240423",
     .localPath = "\\\\\\\\server\\\\share\\\\run.bat", .description = "",
     .workingDirectory = "\\\\\\\\server\\\\share",
     .wantedPath = "\\\\server\\share\\run.bat", .wantedDescription = "",
     .wantedWorkingDirectory = "\\\\server\\share"},
};

class LnkinfoReportTable : public ::testing::TestWithParam<Case> {};

TEST_P(LnkinfoReportTable, GivesThePathsAsInTheFile) {
    const Case& c = GetParam();
    const lnkinfo::Report report = lnkinfo::parse(ReportOf(c.versionLine, c.localPath, c.description,
                                                           c.workingDirectory));
    EXPECT_EQ(report.first("Local path"), c.wantedPath);
    EXPECT_EQ(report.first("Description"), c.wantedDescription);
    EXPECT_EQ(report.first("Working directory"), c.wantedWorkingDirectory);
    EXPECT_EQ(report.first("Volume name"), "C:\\");  // a shell item's name is never escaped
    EXPECT_EQ(report.first("Icon location"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Releases, LnkinfoReportTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LnkinfoReport, RefusesWhatItCannotRead) {
    // Without the version line the form is unknown.
    EXPECT_THROW(lnkinfo::parse(ReportOf("", "C:\\a", "", "C:\\")), std::runtime_error);
    // A lone backslash where the new release doubles every one.
    EXPECT_THROW(lnkinfo::parse(ReportOf("lnkinfo 20240423", "C:\\a", "", "C:\\\\")), std::runtime_error);
}

TEST(LnkinfoReport, TheInstalledLnkinfoSaysItsRelease) {
    const lnkinfo::Report report = lnkinfo::read("/nonexistent/shortcut.lnk");
    EXPECT_NE(report.status, 0);
    EXPECT_GE(report.release, 20090101) << report.output;
}

}  // namespace
