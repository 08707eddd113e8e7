// CreateLink on its own: what it returns, what it saves and that it gives
// back every interface it obtained, on every path.

#include "tests/lnkinfo_report.h"
#include "tests/standin_fixture.h"

namespace {

class CreateLinkTest : public SimulatedDrive {
protected:
    HRESULT CreateIn(const std::string& failPoints, const WCHAR* workingFolder = kInstallFolder.c_str()) {
        Configure(failPoints);
        std::system(("mkdir -p '" + HostPath(kInstallFolder) + "' '" + HostPath(kProfile + u"\\Desktop") + "'").c_str());
        Write(kLauncher, "@echo off\r\n");
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        const HRESULT result = CreateLink(kLauncher.c_str(), kDesktopShortcut.c_str(), u"A shortcut", workingFolder);
        CoUninitialize();
        EXPECT_EQ(standin::LiveComObjects(), 0) << "an interface was not released";
        return result;
    }
};

TEST_F(CreateLinkTest, ReturnsTheFirstFailureOrTheSavesResult) {
    struct Case {
        const char* failPoints;
        HRESULT result;
        bool saved;
    };
    const Case cases[] = {
        {.failPoints = "", .result = S_OK, .saved = true},
        {.failPoints = "CoCreateInstance", .result = REGDB_E_CLASSNOTREG, .saved = false},
        {.failPoints = "QueryInterface", .result = E_NOINTERFACE, .saved = false},
        {.failPoints = "Save", .result = E_FAIL, .saved = false},
        // The properties' own results are not read: the save still happens.
        {.failPoints = "SetPath", .result = S_OK, .saved = true},
        {.failPoints = "SetDescription,SetWorkingDirectory", .result = S_OK, .saved = true},
        {.failPoints = "SetPath,Save", .result = E_FAIL, .saved = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failPoints);
        std::system(("rm -rf '" + root_ + "'/*").c_str());
        EXPECT_EQ(CreateIn(c.failPoints), c.result);
        EXPECT_EQ(Exists(kDesktopShortcut), c.saved);
        EXPECT_EQ(Listing().find(".saving"), std::string::npos) << "a half-written link was left";
    }
}

TEST_F(CreateLinkTest, SavesTheTargetDescriptionAndWorkingFolder) {
    ASSERT_EQ(CreateIn(""), S_OK);
    const lnkinfo::Report info = lnkinfo::read(HostPath(kDesktopShortcut));
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.first("Local path"), Utf8(kLauncher)) << info.output;
    EXPECT_EQ(info.first("Description"), "A shortcut") << info.output;
    EXPECT_EQ(info.first("Working directory"), Utf8(kInstallFolder)) << info.output;
}

TEST_F(CreateLinkTest, WithoutAWorkingFolderThatPropertyStaysUnset) {
    ASSERT_EQ(CreateIn("", nullptr), S_OK);
    const lnkinfo::Report info = lnkinfo::read(HostPath(kDesktopShortcut));
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.first("Local path"), Utf8(kLauncher)) << info.output;
    EXPECT_EQ(info.first("Working directory"), std::nullopt) << info.output;
}

TEST_F(CreateLinkTest, NeedsTheApartment) {
    Configure("");
    IUnknown* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void**>(&object)),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CreateLink(kLauncher.c_str(), kDesktopShortcut.c_str(), u"A shortcut", nullptr), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
}

}  // namespace
