// Encoder for the Shell Link Binary File Format ([MS-SHLLINK]): the bytes of a
// .lnk file, as the Windows shell writes them for a shortcut to a local file or
// folder. Pure: no file I/O, no platform calls. Used by the host stand-in of the
// shell-link COM object (IPersistFile::Save).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// One component of the target path below the drive, e.g. for
// C:\Users\Zoë\Desktop\a.bat: "Users", "Zoë", "Desktop", "a.bat".
struct ShellLinkPathItem {
    std::u16string name;          // long name, UTF-16
    bool isDirectory = false;
    uint32_t fileSize = 0;
    uint64_t creationTime = 0;    // FILETIME: 100 ns ticks since 1601-01-01 UTC; 0 when unknown
    uint64_t accessTime = 0;
    uint64_t writeTime = 0;
};

struct ShellLinkProperties {
    std::u16string targetPath;    // absolute Windows path, "C:\\..." (drive letter, colon, backslashes)
    std::vector<ShellLinkPathItem> items;   // the components of targetPath below the drive, in order; the last is the target itself
    bool targetExists = false;    // when false the header's attributes/times/size are zero
    std::u16string description;  bool hasDescription = false;
    std::u16string workingDirectory; bool hasWorkingDirectory = false;
    uint32_t volumeSerial = 0;    // DriveSerialNumber of the VolumeID
};

// Returns the complete .lnk file. An empty targetPath (with no items) gives a
// link without a target: no LinkTargetIDList, no LinkInfo. Throws
// std::invalid_argument when targetPath is not "X:\..." or is not exactly
// "X:\" + the item names joined by '\' (so no doubled or trailing
// backslash), and std::length_error when a value does not fit its field (e.g.
// a string longer than 65535 characters).
std::vector<uint8_t> EncodeShellLink(const ShellLinkProperties& link);

// UTF-16 to the "ANSI" code page, taken to be Windows-1252. A character that
// Windows-1252 cannot represent becomes '?' (one per code point; a surrogate
// pair is one code point). No terminating NUL is added.
std::string Utf16ToAnsi(const std::u16string& text);

}  // namespace standin
