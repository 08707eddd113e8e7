// Settings, fail points, transcript and path mapping for the stand-ins.

#include "platform/host/standin.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace standin {
namespace {

// Each name fails that operation. WriteFileShort reports success with part
// of the bytes written; MoveFileExWBusy refuses the first 3 moves with a
// sharing violation, as while a virus scanner holds a freshly closed file,
// and MoveFileExWLocked every move; GetProcAddress finds nothing, as on a
// Windows too old for the calls the setup looks up.
const char* const kKnownFailPoints[] = {
    "CoInitialize",  "LocalAppData", "Desktop",    "Programs",       "CreateDirectoryW",
    "CreateFileW",   "WriteFile",    "WriteFileShort", "FlushFileBuffers", "CloseHandle",
    "MoveFileExW",   "MoveFileExWBusy", "MoveFileExWLocked", "CoCreateInstance", "SetPath",
    "SetDescription", "SetWorkingDirectory", "QueryInterface", "Save", "ShellExecuteW",
    "GetProcAddress", "SetProcessDpiAwarenessContext",
};

// The folders a profile has from its first logon on.
const int kNewProfileFolders[] = {CSIDL_LOCAL_APPDATA, CSIDL_DESKTOPDIRECTORY, CSIDL_PROGRAMS};

struct State {
    std::string driveRoot;
    std::string userName;
    std::string movedDesktop;
    std::vector<std::string> callTrace;
    std::set<std::string> failPoints;
    std::string transcriptFile;
    std::string transcript;
    int openApartments = 0;
    int liveComObjects = 0;
    DWORD lastError = 0;
};

State& state() {
    static State instance;
    return instance;
}

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string DefaultDriveRoot() {
    std::string dataHome = Environment("XDG_DATA_HOME");
    if (dataHome.empty()) {
        std::string home = Environment("HOME");
        if (home.empty()) {
            const passwd* user = getpwuid(getuid());
            home = user && user->pw_dir ? user->pw_dir : "/tmp";
        }
        dataHome = home + "/.local/share";
    }
    return dataHome + "/fenola-draweti-setup/drive_c";
}

bool MakeFolders(const std::string& hostPath) {
    for (size_t slash = hostPath.find('/', 1);; slash = hostPath.find('/', slash + 1)) {
        const std::string prefix = hostPath.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

std::string UserName() {
    std::string chosen = Environment("FENOLA_SETUP_USER");
    if (!chosen.empty()) return chosen;
    const passwd* user = getpwuid(getuid());
    if (user && user->pw_name && *user->pw_name) return user->pw_name;
    std::string name = Environment("USER");
    return name.empty() ? "user" : name;
}

}  // namespace

bool Reset(std::string& error) {
    State& s = state();
    s = State();
    CloseAllFiles();
    s.driveRoot = Environment("FENOLA_SETUP_ROOT");
    if (s.driveRoot.empty()) s.driveRoot = DefaultDriveRoot();
    while (s.driveRoot.size() > 1 && s.driveRoot.back() == '/') s.driveRoot.pop_back();
    s.transcriptFile = Environment("FENOLA_SETUP_TRANSCRIPT");
    s.userName = UserName();
    s.movedDesktop = Environment("FENOLA_SETUP_DESKTOP");

    std::stringstream list(Environment("FENOLA_SETUP_FAILPOINTS"));
    std::string name;
    while (std::getline(list, name, ',')) {
        if (name.empty()) continue;
        bool known = false;
        for (const char* candidate : kKnownFailPoints) known = known || name == candidate;
        if (!known) {
            error = "unknown fail point in FENOLA_SETUP_FAILPOINTS: \"" + name + "\"";
            return false;
        }
        s.failPoints.insert(name);
    }
    AnswerFromStandardInput();

    // A user's profile is made at the first logon, then kept: a folder a test
    // removes from it stays missing.
    std::string profile;
    struct stat existing;
    if (HostPath(ProfileFolder().c_str(), profile) && stat(profile.c_str(), &existing) != 0)
        for (int folder : kNewProfileFolders) {
            std::string hostFolder;
            if (!HostPath(DefaultFolder(folder).c_str(), hostFolder) || !MakeFolders(hostFolder)) {
                error = "cannot make the profile's folder " + hostFolder;
                return false;
            }
        }
    return true;
}

bool IsFolder(const std::string& hostPath) {
    struct stat info;
    return stat(hostPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Fails(const char* operation) { return state().failPoints.count(operation) != 0; }

const std::string& Transcript() { return state().transcript; }

void Record(const std::string& jsonLine) {
    State& s = state();
    s.transcript += jsonLine + "\n";
    if (s.transcriptFile.empty()) return;
    if (FILE* file = std::fopen(s.transcriptFile.c_str(), "ab")) {
        std::fputs((jsonLine + "\n").c_str(), file);
        std::fclose(file);
    }
}

const std::vector<std::string>& CallTrace() { return state().callTrace; }
void Trace(const std::string& call) { state().callTrace.push_back(call); }

int OpenApartments() { return state().openApartments; }
int& ApartmentCount() { return state().openApartments; }
int LiveComObjects() { return state().liveComObjects; }
void ComObjectCreated() { ++state().liveComObjects; }
void ComObjectDestroyed() { --state().liveComObjects; }

std::string ToUtf8(const WCHAR* text) {
    std::string out;
    for (const WCHAR* at = text; at && *at; ++at) {
        uint32_t code = *at;
        if (code >= 0xD800 && code < 0xDC00 && at[1] >= 0xDC00 && at[1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (at[1] - 0xDC00);
            ++at;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;  // a lone surrogate has no UTF-8 form
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::u16string FromUtf8(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        if (extra < 0 || i + extra >= text.size()) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += extra + 1;
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

// Bytes that are not UTF-8 become U+FFFD, as ToUtf8 turns a lone surrogate
// into one: a transcript line is never lost to an exception.
std::string JsonString(const std::string& utf8) {
    return nlohmann::json(utf8).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string DriveRoot() { return state().driveRoot; }

std::u16string ProfileFolder() { return u"C:\\Users\\" + FromUtf8(state().userName); }

std::u16string DefaultFolder(int folder) {
    switch (folder) {
        case CSIDL_LOCAL_APPDATA: return ProfileFolder() + u"\\AppData\\Local";
        case CSIDL_DESKTOPDIRECTORY: return ProfileFolder() + u"\\Desktop";
        case CSIDL_PROGRAMS: return ProfileFolder() + u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
    }
    return u"";
}

std::u16string CurrentDesktopFolder() {
    const std::string& moved = state().movedDesktop;
    return moved.empty() ? DefaultFolder(CSIDL_DESKTOPDIRECTORY) : FromUtf8(moved);
}

bool HostPath(const WCHAR* windowsPath, std::string& hostPath) {
    const std::string path = ToUtf8(windowsPath);
    if (path.size() < 2 || (path[0] != 'C' && path[0] != 'c') || path[1] != ':') return false;
    if (path.size() > 2 && path[2] != '\\') return false;
    hostPath = DriveRoot();
    for (size_t i = 2; i < path.size(); ++i) hostPath += path[i] == '\\' ? '/' : path[i];
    return true;
}

}  // namespace standin

using namespace standin;

DWORD GetLastError() { return state().lastError; }
void SetLastError(DWORD error) { state().lastError = error; }

// Only noted, not waited: the trace shows each wait and how long it was, and
// the tests do not pay for it.
void Sleep(DWORD milliseconds) { Trace("Sleep(" + std::to_string(milliseconds) + ")"); }
