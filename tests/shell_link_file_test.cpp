// Tests for the .lnk encoder (platform/host/shell_link_file.h).
//
// The main check is an independent reader: each encoded file is written to a
// temporary file and decoded by `lnkinfo` (Debian package liblnk-utils), and
// the test compares what lnkinfo reports. What lnkinfo does not report (or, in
// its 20181227 version, misreports: it prints the file size as "Show Window
// value" and "Hot Key value") is checked by walking the bytes by the rules of
// [MS-SHLLINK], with a reader written here, not the encoder's own helpers.

#include "platform/host/shell_link_file.h"
#include "platform/host/standin.h"
#include "tests/lnkinfo_report.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using standin::EncodeShellLink;
using standin::ShellLinkPathItem;
using standin::ShellLinkProperties;
using standin::Utf16ToAnsi;

// 2019-04-17 18:40:00 UTC as a FILETIME.
constexpr uint64_t kTime = 132000000000000000ull;
constexpr uint32_t kSerial = 0x1234ABCD;
constexpr uint32_t kFileSize = 1234;

std::string ToUtf8(const std::u16string& s) { return standin::ToUtf8(s.c_str()); }

// The link properties for `target` as the COM stand-in would pass them: one
// item per component below the drive, all folders but the last.
ShellLinkProperties MakeLink(const std::u16string& target, bool targetIsDirectory, bool targetExists) {
    ShellLinkProperties link;
    link.targetPath = target;
    link.targetExists = targetExists;
    link.volumeSerial = kSerial;
    size_t start = 3;  // after "C:\"
    while (start <= target.size()) {
        size_t end = target.find(u'\\', start);
        if (end == std::u16string::npos) end = target.size();
        ShellLinkPathItem item;
        item.name = target.substr(start, end - start);
        item.isDirectory = end < target.size() || targetIsDirectory;
        item.creationTime = item.accessTime = item.writeTime = kTime;
        item.fileSize = item.isDirectory ? 0 : kFileSize;
        link.items.push_back(item);
        start = end + 1;
    }
    return link;
}

// Writes `bytes` to a temporary file and reads it with lnkinfo.
lnkinfo::Report RunLnkinfo(const std::vector<uint8_t>& bytes) {
    std::string path = ::testing::TempDir() + "shell_link_file_test_XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    if (!written) {
        unlink(path.c_str());
        throw std::runtime_error("cannot write " + path);
    }
    try {
        lnkinfo::Report report = lnkinfo::read(path);
        unlink(path.c_str());
        return report;
    } catch (...) {
        unlink(path.c_str());
        throw;
    }
}

// ---------------------------------------------------------------------------
// The table of links.

struct Case {
    const char* name;
    std::u16string target;
    bool targetIsDirectory;
    bool targetExists;
    std::optional<std::u16string> description;
    std::optional<std::u16string> workingDirectory;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

ShellLinkProperties MakeLink(const Case& c) {
    ShellLinkProperties link = MakeLink(c.target, c.targetIsDirectory, c.targetExists);
    link.hasDescription = c.description.has_value();
    link.description = c.description.value_or(u"");
    link.hasWorkingDirectory = c.workingDirectory.has_value();
    link.workingDirectory = c.workingDirectory.value_or(u"");
    return link;
}

const Case kCases[] = {
    {.name = "Plain", .target = u"C:\\Users\\ana\\AppData\\Local\\FenolaDraweti\\run_fenola_draweti.bat",
     .targetIsDirectory = false, .targetExists = true, .description = u"Fenola Draweti",
     .workingDirectory = u"C:\\Users\\ana\\AppData\\Local\\FenolaDraweti"},
    {.name = "Spaced",
     .target = u"C:\\Users\\Ana Maria\\AppData\\Local\\Fenola Draweti dir\\run fenola draweti.bat",
     .targetIsDirectory = false, .targetExists = true, .description = u"Run Fenola Draweti",
     .workingDirectory = u"C:\\Users\\Ana Maria\\AppData\\Local\\Fenola Draweti dir"},
    {.name = "LatinNonAscii",
     .target = u"C:\\Users\\Zoë Ñandú\\AppData\\Local\\FenolaDraweti\\run_fenola_draweti.bat",
     .targetIsDirectory = false, .targetExists = true, .description = u"Fenola Draweti – Zoë",
     .workingDirectory = u"C:\\Users\\Zoë Ñandú\\AppData\\Local\\FenolaDraweti"},
    {.name = "Cjk", .target = u"C:\\Users\\用户\\AppData\\Local\\FenolaDraweti\\run_fenola_draweti.bat",
     .targetIsDirectory = false, .targetExists = true, .description = u"运行 Fenola Draweti",
     .workingDirectory = u"C:\\Users\\用户\\AppData\\Local\\FenolaDraweti"},
    {.name = "NoDescriptionNoWorkingDir",
     .target = u"C:\\Users\\ana\\AppData\\Local\\FenolaDraweti\\run_fenola_draweti.bat",
     .targetIsDirectory = false, .targetExists = true, .description = std::nullopt, .workingDirectory = std::nullopt},
    {.name = "MissingTarget", .target = u"C:\\Users\\ana\\AppData\\Local\\FenolaDraweti\\gone.bat",
     .targetIsDirectory = false, .targetExists = false, .description = u"Gone", .workingDirectory = u"C:\\Users\\ana"},
    {.name = "FolderTarget", .target = u"C:\\Users\\ana\\AppData\\Local\\FenolaDraweti",
     .targetIsDirectory = true, .targetExists = true, .description = u"Folder", .workingDirectory = std::nullopt},
};

class ShellLinkFileTable : public ::testing::TestWithParam<Case> {};

TEST_P(ShellLinkFileTable, LnkinfoReadsTargetStringsAndItems) {
    const Case& c = GetParam();
    const ShellLinkProperties link = MakeLink(c);
    const lnkinfo::Report run = RunLnkinfo(EncodeShellLink(link));
    ASSERT_EQ(run.status, 0) << run.output;

    EXPECT_EQ(run.first("Local path"), ToUtf8(c.target)) << run.output;
    EXPECT_EQ(run.first("Drive type"), "Fixed (3)");
    EXPECT_EQ(run.first("Drive serial number"), "0x1234abcd");

    if (c.description) {
        EXPECT_EQ(run.first("Description"), ToUtf8(*c.description));
    } else {
        EXPECT_EQ(run.first("Description"), std::nullopt);
        EXPECT_EQ(run.output.find("Contains a description string"), std::string::npos);
    }
    if (c.workingDirectory) {
        EXPECT_EQ(run.first("Working directory"), ToUtf8(*c.workingDirectory));
    } else {
        EXPECT_EQ(run.first("Working directory"), std::nullopt);
        EXPECT_EQ(run.output.find("Contains a working directory string"), std::string::npos);
    }

    // The header's attributes come first; the shell items repeat the label.
    const char* attributes = !c.targetExists ? "0x00000000" : c.targetIsDirectory ? "0x00000010" : "0x00000020";
    EXPECT_EQ(run.first("File attribute flags"), attributes);

    // The IDList: My Computer, C:\, then one item per component, each carrying
    // its long name in the 0xBEEF0004 block.
    EXPECT_EQ(run.first("Shell folder name"), "My Computer");
    EXPECT_EQ(run.first("Volume name"), "C:\\");
    std::vector<std::string> expectedNames;
    for (const ShellLinkPathItem& item : link.items) expectedNames.push_back(ToUtf8(item.name));
    EXPECT_EQ(run.values("Long name"), expectedNames);
}

// ---------------------------------------------------------------------------
// The same table, read by the byte layout of [MS-SHLLINK]: every size and
// offset must add up, exactly, with nothing left over.

class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    uint32_t U8(size_t at) const { return Need(at, 1), bytes_[at]; }
    uint32_t U16(size_t at) const { return Need(at, 2), bytes_[at] | (bytes_[at + 1] << 8); }
    uint32_t U32(size_t at) const { return U16(at) | (U16(at + 2) << 16); }
    uint64_t U64(size_t at) const { return U32(at) | (static_cast<uint64_t>(U32(at + 4)) << 32); }
    std::vector<uint8_t> Slice(size_t at, size_t n) const {
        Need(at, n);
        return std::vector<uint8_t>(bytes_.begin() + at, bytes_.begin() + at + n);
    }
    // A NUL-terminated 8-bit string at `at` that must end before `limit`.
    std::string Ansi(size_t at, size_t limit) const {
        std::string s;
        for (; at < limit && U8(at) != 0; ++at) s += static_cast<char>(U8(at));
        if (at >= limit) throw std::out_of_range("unterminated string");
        return s;
    }
    std::u16string Utf16(size_t at, size_t limit) const {
        std::u16string s;
        for (; at + 1 < limit && U16(at) != 0; at += 2) s += static_cast<char16_t>(U16(at));
        if (at + 1 >= limit) throw std::out_of_range("unterminated string");
        return s;
    }
    std::u16string Counted(size_t at, size_t count) const {
        std::u16string s;
        for (size_t i = 0; i < count; ++i) s += static_cast<char16_t>(U16(at + 2 * i));
        return s;
    }

private:
    void Need(size_t at, size_t n) const {
        if (at + n > bytes_.size()) throw std::out_of_range("read past end of file");
    }
    const std::vector<uint8_t>& bytes_;
};

bool IsAscii(const std::u16string& s) {
    for (char16_t c : s)
        if (c > 0x7F) return false;
    return true;
}

TEST_P(ShellLinkFileTable, LayoutAddsUp) {
    const Case& c = GetParam();
    const ShellLinkProperties link = MakeLink(c);
    const std::vector<uint8_t> bytes = EncodeShellLink(link);
    const Reader r(bytes);

    // ShellLinkHeader
    ASSERT_EQ(r.U32(0), 0x4Cu);
    EXPECT_EQ(r.Slice(4, 16), (std::vector<uint8_t>{0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00,
                                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x46}));
    const uint32_t flags = r.U32(0x14);
    EXPECT_EQ(flags, 0x01u | 0x02u | 0x80u | (c.description ? 0x04u : 0u) | (c.workingDirectory ? 0x10u : 0u));
    const ShellLinkPathItem& target = link.items.back();
    EXPECT_EQ(r.U64(0x1C), c.targetExists ? target.creationTime : 0);
    EXPECT_EQ(r.U64(0x24), c.targetExists ? target.accessTime : 0);
    EXPECT_EQ(r.U64(0x2C), c.targetExists ? target.writeTime : 0);
    EXPECT_EQ(r.U32(0x34), c.targetExists ? target.fileSize : 0);
    EXPECT_EQ(r.U32(0x38), 0u);  // IconIndex
    EXPECT_EQ(r.U32(0x3C), 1u);  // ShowCommand SW_SHOWNORMAL
    EXPECT_EQ(r.Slice(0x40, 12), std::vector<uint8_t>(12, 0));  // HotKey, Reserved1..3

    // LinkTargetIDList: IDListSize counts the ItemIDs and the TerminalID.
    const size_t idListStart = 0x4C + 2;
    const size_t idListEnd = idListStart + r.U16(0x4C);
    size_t at = idListStart;
    size_t itemCount = 0;
    while (r.U16(at) != 0) {
        const size_t itemSize = r.U16(at);
        ASSERT_GE(itemSize, 3u);
        ASSERT_LE(at + itemSize, idListEnd - 2);
        if (itemCount >= 2) {  // file entry items: the 0xBEEF0004 block ends the item
            const size_t blockOffset = r.U16(at + itemSize - 2);
            EXPECT_EQ(blockOffset % 2, 0u);
            EXPECT_EQ(r.U16(at + blockOffset), itemSize - blockOffset);  // ExtensionSize
            EXPECT_EQ(r.U16(at + blockOffset + 2), 3u);                  // version 3
            EXPECT_EQ(r.U32(at + blockOffset + 4), 0xBEEF0004u);
            EXPECT_EQ(r.U16(at + blockOffset + 16), 0x14u);  // offset of the long name in the block
            EXPECT_EQ(r.U16(at + blockOffset + 18), 0u);     // long string size: no localized name
            EXPECT_EQ(r.Utf16(at + blockOffset + 20, at + itemSize - 2), link.items[itemCount - 2].name);
            EXPECT_EQ(r.Ansi(at + 14, at + blockOffset), Utf16ToAnsi(link.items[itemCount - 2].name));
        }
        at += itemSize;
        ++itemCount;
    }
    EXPECT_EQ(itemCount, 2 + link.items.size());
    ASSERT_EQ(at + 2, idListEnd);

    // LinkInfo
    const size_t li = idListEnd;
    const size_t linkInfoSize = r.U32(li);
    const size_t liEnd = li + linkInfoSize;
    const bool unicode = !IsAscii(c.target);
    const size_t headerSize = r.U32(li + 4);
    EXPECT_EQ(headerSize, unicode ? 0x24u : 0x1Cu);
    EXPECT_EQ(r.U32(li + 8), 1u);  // VolumeIDAndLocalBasePath
    const size_t volumeID = li + r.U32(li + 12);
    EXPECT_EQ(volumeID, li + headerSize);
    EXPECT_EQ(r.U32(li + 20), 0u);  // CommonNetworkRelativeLinkOffset
    EXPECT_EQ(r.U32(volumeID + 4), 3u);  // DRIVE_FIXED
    EXPECT_EQ(r.U32(volumeID + 8), kSerial);
    EXPECT_EQ(r.U32(volumeID + 12), 0x10u);
    EXPECT_EQ(r.Ansi(volumeID + 0x10, liEnd), "");
    const size_t localBasePath = li + r.U32(li + 16);
    EXPECT_EQ(localBasePath, volumeID + r.U32(volumeID));  // VolumeIDSize
    EXPECT_EQ(r.Ansi(localBasePath, liEnd), Utf16ToAnsi(c.target));
    const size_t commonPathSuffix = li + r.U32(li + 24);
    EXPECT_EQ(commonPathSuffix, localBasePath + Utf16ToAnsi(c.target).size() + 1);
    EXPECT_EQ(r.Ansi(commonPathSuffix, liEnd), "");
    size_t dataEnd = commonPathSuffix + 1;
    if (unicode) {
        const size_t localBasePathUnicode = li + r.U32(li + 28);
        const size_t commonPathSuffixUnicode = li + r.U32(li + 32);
        EXPECT_EQ(localBasePathUnicode, dataEnd);
        EXPECT_EQ(r.Utf16(localBasePathUnicode, liEnd), c.target);
        EXPECT_EQ(commonPathSuffixUnicode, localBasePathUnicode + 2 * (c.target.size() + 1));
        EXPECT_EQ(r.Utf16(commonPathSuffixUnicode, liEnd), u"");
        dataEnd = commonPathSuffixUnicode + 2;
    }
    EXPECT_EQ(dataEnd, liEnd);

    // StringData: NAME_STRING then WORKING_DIR, counted, not NUL-terminated.
    at = liEnd;
    for (const auto* text : {&c.description, &c.workingDirectory}) {
        if (!text->has_value()) continue;
        const size_t count = r.U16(at);
        EXPECT_EQ(r.Counted(at + 2, count), **text);
        at += 2 + 2 * count;
    }

    // ExtraData: only the TerminalBlock, which ends the file.
    EXPECT_EQ(r.U32(at), 0u);
    EXPECT_EQ(at + 4, bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Paths, ShellLinkFileTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(ShellLinkFile, TimesReachTheReaderAsFileTimeAndFatTime) {
    ShellLinkProperties link = MakeLink(u"C:\\Users\\ana\\run.bat", false, true);
    link.items.back().writeTime = kTime + 3 * 10000000ull;  // 18:40:03; FAT time keeps even seconds
    link.items.front().writeTime = 100;                      // 1601: outside FAT's range, stored as 0
    const lnkinfo::Report run = RunLnkinfo(EncodeShellLink(link));
    ASSERT_EQ(run.status, 0) << run.output;

    EXPECT_EQ(run.first("Modification time"), "Apr 17, 2019 18:40:03.000000000 UTC");
    EXPECT_EQ(run.first("File size"), "1234 bytes");
    // Header, then the items "Users", "ana", "run.bat".
    EXPECT_EQ(run.values("Modification time"),
              (std::vector<std::string>{"Apr 17, 2019 18:40:03.000000000 UTC", "Not set (0)",
                                        "Apr 17, 2019 18:40:00", "Apr 17, 2019 18:40:02"}));
}

TEST(ShellLinkFile, WithoutATargetHasNoIDListAndNoLinkInfo) {
    ShellLinkProperties link;  // SetPath never called
    link.description = u"Fenola Draweti";
    link.hasDescription = true;
    const std::vector<uint8_t> bytes = EncodeShellLink(link);
    const lnkinfo::Report run = RunLnkinfo(bytes);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("Contains a link target identifier"), std::string::npos) << run.output;
    EXPECT_EQ(run.first("Local path"), std::nullopt);
    EXPECT_EQ(run.first("Description"), "Fenola Draweti");

    const Reader r(bytes);
    EXPECT_EQ(r.U32(0x14), 0x80u | 0x04u);  // IsUnicode | HasName
    EXPECT_EQ(r.U32(0x18), 0u);             // FileAttributes
    EXPECT_EQ(bytes.size(), 0x4Cu + 2 + 2 * link.description.size() + 4);
}

TEST(ShellLinkFile, AnsiIsWindows1252WithQuestionMarks) {
    EXPECT_EQ(Utf16ToAnsi(u"run_fenola.bat"), "run_fenola.bat");
    EXPECT_EQ(Utf16ToAnsi(u"Zoë Ñandú"), "Zo\xEB \xD1" "and\xFA");
    EXPECT_EQ(Utf16ToAnsi(u"€–œŸ"), "\x80\x96\x9C\x9F");
    EXPECT_EQ(Utf16ToAnsi(u"用户"), "??");
    // A surrogate pair is one character. (Not in the lnkinfo table: lnkinfo
    // 20181227 decodes UTF-16 surrogate pairs wrongly, U+1F642 as U+1F243.)
    EXPECT_EQ(Utf16ToAnsi(u"a🙂b"), "a?b");
    EXPECT_EQ(Utf16ToAnsi(u"\u0080\u0100"), "??");  // C1 control, Latin Extended-A
}

TEST(ShellLinkFile, RejectsTargetsItCannotDescribe) {
    ShellLinkProperties link = MakeLink(u"C:\\Users\\ana\\run.bat", false, true);
    ShellLinkProperties relative = link;
    relative.targetPath = u"Users\\ana\\run.bat";
    EXPECT_THROW(EncodeShellLink(relative), std::invalid_argument);
    ShellLinkProperties mismatched = link;
    mismatched.items.pop_back();
    EXPECT_THROW(EncodeShellLink(mismatched), std::invalid_argument);
    ShellLinkProperties trailing = link;
    trailing.targetPath += u'\\';
    EXPECT_THROW(EncodeShellLink(trailing), std::invalid_argument);
    ShellLinkProperties tooLong = link;
    tooLong.hasDescription = true;
    tooLong.description.assign(0x10000, u'x');
    EXPECT_THROW(EncodeShellLink(tooLong), std::length_error);
}

}  // namespace
