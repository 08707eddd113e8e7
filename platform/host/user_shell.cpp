// Message boxes on the terminal, the profile's folders on the simulated
// drive, and "open" handed to the desktop's opener.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/host/standin.h"

namespace standin {
namespace {

std::istringstream scriptedAnswers;
bool answersScripted = false;

// End of input counts as declining (or as OK for an OK box).
bool ReadAnswerLine(std::string& line) {
    if (answersScripted) return static_cast<bool>(std::getline(scriptedAnswers, line));
    return static_cast<bool>(std::getline(std::cin, line));
}

bool MakeFolders(const std::string& hostPath) {
    for (size_t slash = hostPath.find('/', 1); ; slash = hostPath.find('/', slash + 1)) {
        const std::string prefix = hostPath.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

bool OnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace

void AnswerFromStandardInput() { answersScripted = false; }

void AnswerFrom(const std::string& lines) {
    answersScripted = true;
    scriptedAnswers.clear();
    scriptedAnswers.str(lines);
}

}  // namespace standin

using namespace standin;

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT style) {
    Trace("MessageBoxW(" + ToUtf8(caption) + ")");
    const bool yesNo = (style & 0x0F) == MB_YESNO;
    // A test that scripts the answers reads the dialogs from the transcript.
    FILE* screen = answersScripted ? nullptr : stdout;
    if (screen) std::fprintf(screen, "\n=== %s ===\n%s\n", ToUtf8(caption).c_str(), ToUtf8(text).c_str());
    int answer = yesNo ? IDNO : IDOK;
    for (;;) {
        if (screen) {
            std::fprintf(screen, yesNo ? "[Yes/No] (y/n)? " : "[OK] (Enter) ");
            std::fflush(screen);
        }
        std::string line;
        if (!ReadAnswerLine(line)) {
            if (screen) std::fputc('\n', screen);
            break;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!yesNo) break;
        if (line == "y" || line == "Y" || line == "yes" || line == "Yes") {
            answer = IDYES;
            break;
        }
        if (line == "n" || line == "N" || line == "no" || line == "No") break;
    }
    Record("{\"op\": \"MessageBoxW\", \"caption\": " + JsonString(ToUtf8(caption)) +
           ", \"text\": " + JsonString(ToUtf8(text)) + ", \"style\": " + std::to_string(style) +
           ", \"answer\": " + std::to_string(answer) + "}");
    return answer;
}

// SHGFP_TYPE_DEFAULT gives where a folder would be had it never been moved.
HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD flags, LPWSTR path) {
    std::u16string windowsPath = ProfileFolder();
    switch (folder) {
        case CSIDL_LOCAL_APPDATA:
            if (Fails("LocalAppData")) return E_FAIL;
            windowsPath += u"\\AppData\\Local";
            break;
        case CSIDL_DESKTOPDIRECTORY:
            if (Fails("Desktop")) return E_FAIL;
            windowsPath = flags == SHGFP_TYPE_DEFAULT ? windowsPath + u"\\Desktop" : CurrentDesktopFolder();
            break;
        case CSIDL_PROGRAMS:
            if (Fails("Programs")) return E_FAIL;
            windowsPath += u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
            break;
        default:
            return E_INVALIDARG;
    }
    std::string hostPath;
    if (windowsPath.size() >= MAX_PATH || !HostPath(windowsPath.c_str(), hostPath) || !MakeFolders(hostPath))
        return E_FAIL;
    windowsPath.copy(path, windowsPath.size());
    path[windowsPath.size()] = 0;
    return S_OK;
}

HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int show) {
    Record("{\"op\": \"ShellExecuteW\", \"verb\": " + JsonString(ToUtf8(verb)) + ", \"file\": " +
           JsonString(ToUtf8(file)) + ", \"directory\": " + JsonString(ToUtf8(directory)) +
           ", \"show\": " + std::to_string(show) + "}");
    const HINSTANCE noHandler = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(SE_ERR_NOASSOC));
    std::string hostFile, hostDirectory;
    if (Fails("ShellExecuteW") || parameters || !HostPath(file, hostFile) || !OnPath("xdg-open")) return noHandler;
    if (directory && !HostPath(directory, hostDirectory)) return noHandler;

    // Detached twice over, so the opener outlives nothing of ours and leaves no zombie.
    const pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) {
            if (!hostDirectory.empty() && chdir(hostDirectory.c_str()) != 0) _exit(127);
            execlp("xdg-open", "xdg-open", hostFile.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        _exit(0);
    }
    if (child < 0) return noHandler;
    waitpid(child, nullptr, 0);
    return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
}
