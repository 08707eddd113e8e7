// Encoder for the Shell Link Binary File Format. Section numbers below refer to
// [MS-SHLLINK], Microsoft's published description of the format. The shell items inside the
// LinkTargetIDList are not specified there; their layout follows the libfwsi
// "Windows Shell Item format" documentation (Joachim Metz), which is also what
// the independent reader `lnkinfo` (liblnk) decodes, and matches what Windows XP
// and Wine write: root folder item, volume item, file entry items with a
// version-3 0xBEEF0004 extension block.
//
// Every structure is built in its own byte buffer by one small function; a size
// field is written by the function that owns the structure, from the size of
// the buffer it built, so there are no hand-computed offsets.

#include "platform/host/shell_link_file.h"

#include <array>
#include <stdexcept>

namespace standin {
namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Constants, named as in the documents.

// 2.1 ShellLinkHeader
constexpr uint32_t kHeaderSize = 0x0000004C;
// {00021401-0000-0000-C000-000000000046}
constexpr uint32_t kLinkClsidData1 = 0x00021401;
constexpr uint16_t kLinkClsidData2 = 0x0000;
constexpr uint16_t kLinkClsidData3 = 0x0000;
constexpr std::array<uint8_t, 8> kLinkClsidData4 = {0xC0, 0, 0, 0, 0, 0, 0, 0x46};

// 2.1.1 LinkFlags
constexpr uint32_t kHasLinkTargetIDList = 0x00000001;
constexpr uint32_t kHasLinkInfo = 0x00000002;
constexpr uint32_t kHasName = 0x00000004;
constexpr uint32_t kHasWorkingDir = 0x00000010;
constexpr uint32_t kIsUnicode = 0x00000080;

// 2.1.2 FileAttributesFlags
constexpr uint32_t kFileAttributeDirectory = 0x00000010;
constexpr uint32_t kFileAttributeArchive = 0x00000020;

constexpr uint32_t kShowCommandNormal = 0x00000001;  // SW_SHOWNORMAL

// 2.3 LinkInfo
constexpr uint32_t kLinkInfoHeaderSizeBase = 0x0000001C;       // no optional fields
constexpr uint32_t kLinkInfoHeaderSizeWithUnicode = 0x00000024; // + LocalBasePathOffsetUnicode, CommonPathSuffixOffsetUnicode
constexpr uint32_t kVolumeIDAndLocalBasePath = 0x00000001;     // LinkInfoFlags
// 2.3.1 VolumeID
constexpr uint32_t kVolumeIDHeaderSize = 0x00000010;  // VolumeLabelOffset == 0x10: ANSI label, no Unicode label offset
constexpr uint32_t kDriveFixed = 3;                  // DRIVE_FIXED

// 2.5 ExtraData
constexpr uint32_t kTerminalBlock = 0x00000000;

// libfwsi, "Root folder shell item": class type 0x1F, sort index, shell folder GUID.
constexpr uint8_t kRootFolderClassType = 0x1F;
constexpr uint8_t kSortIndexMyComputer = 0x50;
// CLSID_MyComputer {20D04FE0-3AEA-1069-A2D8-08002B30309D}
constexpr uint32_t kMyComputerData1 = 0x20D04FE0;
constexpr uint16_t kMyComputerData2 = 0x3AEA;
constexpr uint16_t kMyComputerData3 = 0x1069;
constexpr std::array<uint8_t, 8> kMyComputerData4 = {0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};

// libfwsi, "Volume shell item": class type 0x2F (0x20 | has-name and the flags
// Windows sets for a drive in a .lnk), then a 20-byte NUL-padded ANSI name
// "C:\" and a 2-byte unknown value (zero), 25 bytes in all.
constexpr uint8_t kVolumeClassType = 0x2F;
constexpr size_t kVolumeNameFieldSize = 20;

// libfwsi, "File entry shell item - Windows XP and later".
constexpr uint8_t kFileEntryClassDirectory = 0x31;  // 0x30 | is-directory
constexpr uint8_t kFileEntryClassFile = 0x32;       // 0x30 | is-file
// libfwsi, "File entry extension block (0xbeef0004)", version 3 (Windows XP/2003).
constexpr uint16_t kExtensionVersion3 = 3;
constexpr uint32_t kExtensionSignatureFileEntry = 0xBEEF0004;
// The 16-bit value libfwsi calls "unknown (version or identifier)": 0x14 for
// version 3. It is the offset of the long name from the start of the block.
constexpr uint16_t kExtensionV3LongNameOffset = 0x0014;

// ---------------------------------------------------------------------------
// Little-endian writers.

void PutU8(Bytes& out, uint8_t v) { out.push_back(v); }

void PutU16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutU64(Bytes& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutBytes(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A GUID in its binary (little-endian Data1..Data3) form.
void PutGuid(Bytes& out, uint32_t d1, uint16_t d2, uint16_t d3, const std::array<uint8_t, 8>& d4) {
    PutU32(out, d1);
    PutU16(out, d2);
    PutU16(out, d3);
    out.insert(out.end(), d4.begin(), d4.end());
}

// The ANSI bytes of `text`, optionally followed by a NUL.
void PutAnsi(Bytes& out, const std::u16string& text, bool nulTerminated) {
    const std::string ansi = Utf16ToAnsi(text);
    out.insert(out.end(), ansi.begin(), ansi.end());
    if (nulTerminated) out.push_back(0);
}

// The UTF-16LE code units of `text`, optionally followed by a NUL code unit.
void PutUtf16(Bytes& out, const std::u16string& text, bool nulTerminated) {
    for (char16_t c : text) PutU16(out, static_cast<uint16_t>(c));
    if (nulTerminated) PutU16(out, 0);
}

uint16_t CheckedU16(size_t v, const char* field) {
    if (v > 0xFFFF) throw std::length_error(std::string("shell link: value too large for ") + field);
    return static_cast<uint16_t>(v);
}

uint32_t CheckedU32(size_t v, const char* field) {
    if (v > 0xFFFFFFFFu) throw std::length_error(std::string("shell link: value too large for ") + field);
    return static_cast<uint32_t>(v);
}

// ---------------------------------------------------------------------------
// Time conversion: FILETIME to the packed FAT (MS-DOS) date and time that shell
// items store, as FileTimeToDosDateTime does (no time zone conversion).
// Returns {0, 0} when the time is unknown (0) or outside 1980..2107.

struct FatDateTime {
    uint16_t date = 0;
    uint16_t time = 0;
};

FatDateTime ToFatDateTime(uint64_t fileTime) {
    constexpr uint64_t kTicksPerSecond = 10000000;
    constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
    const int64_t unixSeconds = static_cast<int64_t>(fileTime / kTicksPerSecond) - kSecondsFrom1601To1970;
    int64_t days = unixSeconds / 86400;
    int64_t secondsOfDay = unixSeconds % 86400;
    if (secondsOfDay < 0) {
        secondsOfDay += 86400;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    FatDateTime fat;
    if (fileTime == 0 || year < 1980 || year > 2107) return fat;
    fat.date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    fat.time = static_cast<uint16_t>(((secondsOfDay / 3600) << 11) | (((secondsOfDay / 60) % 60) << 5) |
                                     ((secondsOfDay % 60) / 2));
    return fat;
}

void PutFatDateTime(Bytes& out, uint64_t fileTime) {
    const FatDateTime fat = ToFatDateTime(fileTime);
    PutU16(out, fat.date);
    PutU16(out, fat.time);
}

bool IsPlainAscii(const std::u16string& text) {
    for (char16_t c : text)
        if (c > 0x7F) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Shell items (libfwsi). Each function returns one complete ItemID: its 16-bit
// ItemIDSize (which counts itself) followed by its data.

Bytes ItemIdWithData(const Bytes& data) {
    Bytes item;
    PutU16(item, CheckedU16(2 + data.size(), "ItemIDSize"));
    PutBytes(item, data);
    return item;
}

Bytes RootFolderItemMyComputer() {
    Bytes data;
    PutU8(data, kRootFolderClassType);
    PutU8(data, kSortIndexMyComputer);
    PutGuid(data, kMyComputerData1, kMyComputerData2, kMyComputerData3, kMyComputerData4);
    return ItemIdWithData(data);
}

Bytes VolumeItem(char16_t driveLetter) {
    Bytes data;
    PutU8(data, kVolumeClassType);
    char16_t upper = driveLetter;
    if (upper >= u'a' && upper <= u'z') upper = static_cast<char16_t>(upper - u'a' + u'A');
    Bytes name;
    PutAnsi(name, std::u16string{upper, u':', u'\\'}, /*nulTerminated=*/true);
    name.resize(kVolumeNameFieldSize, 0);
    PutBytes(data, name);
    PutU16(data, 0);  // unknown, zero as Windows and Wine write it
    return ItemIdWithData(data);
}

// The 0xBEEF0004 extension block, version 3. `blockOffset` is where the block
// starts, counted from the start of the ItemID (its ItemIDSize field); the
// block ends with that offset ("extension version offset").
Bytes FileEntryExtensionBlockV3(const ShellLinkPathItem& item, size_t blockOffset) {
    Bytes block;
    Bytes body;  // everything after ExtensionSize
    PutU16(body, kExtensionVersion3);
    PutU32(body, kExtensionSignatureFileEntry);
    PutFatDateTime(body, item.creationTime);
    PutFatDateTime(body, item.accessTime);
    PutU16(body, kExtensionV3LongNameOffset);
    PutU16(body, 0);  // long string size: 0, no localized name follows
    PutUtf16(body, item.name, /*nulTerminated=*/true);
    PutU16(body, CheckedU16(blockOffset, "extension version offset"));
    PutU16(block, CheckedU16(2 + body.size(), "ExtensionSize"));
    PutBytes(block, body);
    return block;
}

Bytes FileEntryItem(const ShellLinkPathItem& item, bool attributesKnown) {
    Bytes data;  // everything after ItemIDSize
    PutU8(data, item.isDirectory ? kFileEntryClassDirectory : kFileEntryClassFile);
    PutU8(data, 0);  // unknown, zero
    PutU32(data, item.isDirectory ? 0 : item.fileSize);
    PutFatDateTime(data, item.writeTime);
    uint16_t attributes = 0;
    if (attributesKnown)
        attributes = static_cast<uint16_t>(item.isDirectory ? kFileAttributeDirectory : kFileAttributeArchive);
    PutU16(data, attributes);
    // Primary name: ANSI, NUL-terminated, padded so the extension block starts
    // on a 16-bit boundary of the ItemID (ItemIDSize is 2 bytes, so the data
    // must have even length too).
    PutAnsi(data, item.name, /*nulTerminated=*/true);
    if (data.size() % 2 != 0) PutU8(data, 0);
    PutBytes(data, FileEntryExtensionBlockV3(item, 2 + data.size()));
    return ItemIdWithData(data);
}

// ---------------------------------------------------------------------------
// [MS-SHLLINK] structures.

// 2.1 ShellLinkHeader
Bytes ShellLinkHeader(const ShellLinkProperties& link, uint32_t linkFlags) {
    uint32_t fileAttributes = 0;
    uint64_t creationTime = 0, accessTime = 0, writeTime = 0;
    uint32_t fileSize = 0;
    if (link.targetExists && !link.targetPath.empty()) {
        const bool isDirectory = link.items.empty() || link.items.back().isDirectory;
        fileAttributes = isDirectory ? kFileAttributeDirectory : kFileAttributeArchive;
        if (!link.items.empty()) {
            const ShellLinkPathItem& target = link.items.back();
            creationTime = target.creationTime;
            accessTime = target.accessTime;
            writeTime = target.writeTime;
            fileSize = isDirectory ? 0 : target.fileSize;
        }
    }
    Bytes out;
    PutU32(out, kHeaderSize);
    PutGuid(out, kLinkClsidData1, kLinkClsidData2, kLinkClsidData3, kLinkClsidData4);
    PutU32(out, linkFlags);
    PutU32(out, fileAttributes);
    PutU64(out, creationTime);
    PutU64(out, accessTime);
    PutU64(out, writeTime);
    PutU32(out, fileSize);
    PutU32(out, 0);  // IconIndex
    PutU32(out, kShowCommandNormal);
    PutU16(out, 0);  // HotKey: none
    PutU16(out, 0);  // Reserved1
    PutU32(out, 0);  // Reserved2
    PutU32(out, 0);  // Reserved3
    if (out.size() != kHeaderSize) throw std::logic_error("shell link: header size");
    return out;
}

// 2.2 LinkTargetIDList: IDListSize, then IDList (the ItemIDs and TerminalID).
Bytes LinkTargetIDList(const ShellLinkProperties& link) {
    Bytes idList;
    PutBytes(idList, RootFolderItemMyComputer());
    PutBytes(idList, VolumeItem(link.targetPath[0]));
    for (size_t i = 0; i < link.items.size(); ++i) {
        const bool isTarget = i + 1 == link.items.size();
        PutBytes(idList, FileEntryItem(link.items[i], /*attributesKnown=*/!isTarget || link.targetExists));
    }
    PutU16(idList, 0);  // TerminalID

    Bytes out;
    PutU16(out, CheckedU16(idList.size(), "IDListSize"));
    PutBytes(out, idList);
    return out;
}

// 2.3.1 VolumeID with an empty ANSI volume label.
Bytes VolumeID(uint32_t driveSerialNumber) {
    Bytes label;
    PutAnsi(label, u"", /*nulTerminated=*/true);
    Bytes out;
    PutU32(out, CheckedU32(kVolumeIDHeaderSize + label.size(), "VolumeIDSize"));
    PutU32(out, kDriveFixed);
    PutU32(out, driveSerialNumber);
    PutU32(out, kVolumeIDHeaderSize);  // VolumeLabelOffset
    PutBytes(out, label);
    return out;
}

// 2.3 LinkInfo for a local target: VolumeID and LocalBasePath, an empty
// CommonPathSuffix, and the Unicode forms of both when the path is not ASCII.
Bytes LinkInfo(const ShellLinkProperties& link) {
    const bool withUnicode = !IsPlainAscii(link.targetPath);
    const uint32_t headerSize = withUnicode ? kLinkInfoHeaderSizeWithUnicode : kLinkInfoHeaderSizeBase;

    // The data after the header, in the order of 2.3; offsets count from the
    // start of LinkInfo.
    Bytes data;
    const auto offsetHere = [&] { return CheckedU32(headerSize + data.size(), "LinkInfo offset"); };
    const uint32_t volumeIDOffset = offsetHere();
    PutBytes(data, VolumeID(link.volumeSerial));
    const uint32_t localBasePathOffset = offsetHere();
    PutAnsi(data, link.targetPath, /*nulTerminated=*/true);
    const uint32_t commonPathSuffixOffset = offsetHere();
    PutAnsi(data, u"", /*nulTerminated=*/true);
    uint32_t localBasePathOffsetUnicode = 0, commonPathSuffixOffsetUnicode = 0;
    if (withUnicode) {
        localBasePathOffsetUnicode = offsetHere();
        PutUtf16(data, link.targetPath, /*nulTerminated=*/true);
        commonPathSuffixOffsetUnicode = offsetHere();
        PutUtf16(data, u"", /*nulTerminated=*/true);
    }

    Bytes out;
    PutU32(out, CheckedU32(headerSize + data.size(), "LinkInfoSize"));
    PutU32(out, headerSize);
    PutU32(out, kVolumeIDAndLocalBasePath);  // LinkInfoFlags
    PutU32(out, volumeIDOffset);
    PutU32(out, localBasePathOffset);
    PutU32(out, 0);  // CommonNetworkRelativeLinkOffset: none
    PutU32(out, commonPathSuffixOffset);
    if (withUnicode) {
        PutU32(out, localBasePathOffsetUnicode);
        PutU32(out, commonPathSuffixOffsetUnicode);
    }
    if (out.size() != headerSize) throw std::logic_error("shell link: LinkInfo header size");
    PutBytes(out, data);
    return out;
}

// 2.4 StringData, one string: CountCharacters, then the UTF-16 characters
// (IsUnicode is set), without a terminating NUL.
Bytes StringDataString(const std::u16string& text) {
    Bytes out;
    PutU16(out, CheckedU16(text.size(), "CountCharacters"));
    PutUtf16(out, text, /*nulTerminated=*/false);
    return out;
}

// Checks targetPath is "X:\" followed by the item names joined with '\'.
void ValidateTarget(const ShellLinkProperties& link) {
    const std::u16string& path = link.targetPath;
    const bool hasDrive = path.size() >= 3 &&
                          ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
                          path[1] == u':' && path[2] == u'\\';
    if (!hasDrive) throw std::invalid_argument("shell link: target path must start with a drive, \"X:\\\"");
    std::u16string joined = path.substr(0, 3);
    for (size_t i = 0; i < link.items.size(); ++i) {
        if (link.items[i].name.empty()) throw std::invalid_argument("shell link: empty path item name");
        if (i > 0) joined += u'\\';
        joined += link.items[i].name;
    }
    if (joined != path) throw std::invalid_argument("shell link: path items do not match the target path");
}

}  // namespace

std::string Utf16ToAnsi(const std::u16string& text) {
    // Windows-1252 bytes 0x80..0x9F and the characters they stand for. The
    // five bytes the standard leaves undefined map to the C1 control of the same
    // value, as in Windows' own table.
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char mapped = '?';
        for (int k = 0; k < 32; ++k) {
            if (kHigh[k] == c) {
                mapped = static_cast<char>(0x80 + k);
                break;
            }
        }
        out.push_back(mapped);
        // A surrogate pair is one character: one '?'.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            ++i;
    }
    return out;
}

std::vector<uint8_t> EncodeShellLink(const ShellLinkProperties& link) {
    // No target (SetPath never called): the link has neither a
    // LinkTargetIDList nor a LinkInfo, as the shell and Wine write it.
    const bool hasTarget = !link.targetPath.empty();
    if (hasTarget)
        ValidateTarget(link);
    else if (!link.items.empty())
        throw std::invalid_argument("shell link: path items without a target path");

    uint32_t linkFlags = kIsUnicode;
    if (hasTarget) linkFlags |= kHasLinkTargetIDList | kHasLinkInfo;
    if (link.hasDescription) linkFlags |= kHasName;
    if (link.hasWorkingDirectory) linkFlags |= kHasWorkingDir;

    Bytes out = ShellLinkHeader(link, linkFlags);
    if (hasTarget) {
        PutBytes(out, LinkTargetIDList(link));
        PutBytes(out, LinkInfo(link));
    }
    // 2.4 StringData, in the order NAME_STRING, RELATIVE_PATH, WORKING_DIR,
    // COMMAND_LINE_ARGUMENTS, ICON_LOCATION; only these two are written.
    if (link.hasDescription) PutBytes(out, StringDataString(link.description));
    if (link.hasWorkingDirectory) PutBytes(out, StringDataString(link.workingDirectory));
    // 2.5 ExtraData: no blocks, only the TerminalBlock.
    PutU32(out, kTerminalBlock);
    return out;
}

}  // namespace standin
