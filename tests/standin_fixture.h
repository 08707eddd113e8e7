// A fresh simulated drive for each test, and ways to run the setup on it and
// look at what it left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "installer_main.h"
#include "platform/host/standin.h"

// What a shell command prints on its standard output.
inline std::string CommandOutput(const std::string& command) {
    std::string output;
    FILE* reader = popen(command.c_str(), "r");
    char line[4096];
    while (reader && fgets(line, sizeof line, reader)) output += line;
    if (reader) pclose(reader);
    return output;
}

class SimulatedDrive : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fenola-setup-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("FENOLA_SETUP_ROOT", root_.c_str(), 1);
        setenv("FENOLA_SETUP_USER", "tester", 1);
        unsetenv("FENOLA_SETUP_FAILPOINTS");
        unsetenv("FENOLA_SETUP_TRANSCRIPT");
        unsetenv("FENOLA_SETUP_DESKTOP");
        Configure("");
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    // Settings take effect at the next Reset, as at a program start.
    void Configure(const std::string& failPoints, const std::string& user = "tester") {
        setenv("FENOLA_SETUP_FAILPOINTS", failPoints.c_str(), 1);
        setenv("FENOLA_SETUP_USER", user.c_str(), 1);
        std::string error;
        ASSERT_TRUE(standin::Reset(error)) << error;
    }

    // Runs the whole setup as the program would, answering the dialogs in turn.
    int RunSetup(const std::string& answers, const std::string& failPoints = "", const std::string& user = "tester") {
        Configure(failPoints, user);
        standin::AnswerFrom(answers);
        const int status = WinMain(nullptr, nullptr, const_cast<char*>(""), SW_SHOWDEFAULT);
        EXPECT_EQ(standin::OpenApartments(), 0) << "the COM apartment was left open";
        EXPECT_EQ(standin::LiveComObjects(), 0) << "a COM object was not released";
        EXPECT_EQ(standin::OpenFileHandles(), 0) << "a file was left open";
        return status;
    }

    std::string HostPath(const std::u16string& windowsPath) const {
        std::string path;
        EXPECT_TRUE(standin::HostPath(windowsPath.c_str(), path));
        return path;
    }
    bool Exists(const std::u16string& windowsPath) const {
        return std::ifstream(HostPath(windowsPath)).good();
    }
    std::string Read(const std::u16string& windowsPath) const {
        std::ifstream file(HostPath(windowsPath), std::ios::binary);
        std::stringstream bytes;
        bytes << file.rdbuf();
        return bytes.str();
    }
    void Write(const std::u16string& windowsPath, const std::string& bytes) const {
        std::ofstream(HostPath(windowsPath), std::ios::binary) << bytes;
    }
    // Every file on the drive, as paths below its root.
    std::string Listing() const { return CommandOutput("cd '" + root_ + "' && find . -type f | LC_ALL=C sort"); }
    // What Listing() gives when these files, and no others, are there.
    std::string ListingOf(const std::vector<std::u16string>& windowsPaths) const {
        std::vector<std::string> lines;
        for (const std::u16string& path : windowsPaths) lines.push_back("." + HostPath(path).substr(root_.size()) + "\n");
        std::sort(lines.begin(), lines.end());
        std::string listing;
        for (const std::string& line : lines) listing += line;
        return listing;
    }

    // The calls the stand-ins traced whose names start with one of `names`.
    static std::vector<std::string> TracedCalls(const std::vector<std::string>& names) {
        std::vector<std::string> calls;
        for (const std::string& call : standin::CallTrace())
            for (const std::string& name : names)
                if (call.compare(0, name.size() + 1, name + "(") == 0) calls.push_back(call);
        return calls;
    }

    std::vector<std::string> TranscriptLines() const {
        std::vector<std::string> lines;
        std::istringstream all(standin::Transcript());
        for (std::string line; std::getline(all, line);) lines.push_back(line);
        return lines;
    }

    static std::string Dialog(const std::string& caption, const std::string& text, int style, int answer) {
        return "{\"op\": \"MessageBoxW\", \"caption\": " + standin::JsonString(caption) +
               ", \"text\": " + standin::JsonString(text) + ", \"style\": " + std::to_string(style) +
               ", \"answer\": " + std::to_string(answer) + "}";
    }

    std::string root_;
};

// The profile the fixture's runs use, in Windows form.
inline const std::u16string kProfile = u"C:\\Users\\tester";
inline const std::u16string kInstallFolder = kProfile + u"\\AppData\\Local\\FenolaDraweti";
inline const std::u16string kLauncher = kInstallFolder + u"\\run_fenola_draweti.bat";
inline const std::u16string kDesktopShortcut = kProfile + u"\\Desktop\\Fenola Draweti.lnk";
inline const std::u16string kProgramsShortcut =
    kProfile + u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Fenola Draweti.lnk";

inline std::string Utf8(const std::u16string& text) { return standin::ToUtf8(text.c_str()); }
