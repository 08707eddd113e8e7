// Message boxes on the terminal, the profile's folders on the simulated
// drive, and "open", which is only recorded.

#include <sys/stat.h>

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
// As on Windows, a folder that does not exist is not made: the lookup fails,
// and the buffer is left empty.
HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD flags, LPWSTR path) {
    path[0] = 0;
    std::u16string windowsPath = DefaultFolder(folder);
    if (windowsPath.empty()) return E_INVALIDARG;
    if (Fails(folder == CSIDL_LOCAL_APPDATA ? "LocalAppData" : folder == CSIDL_DESKTOPDIRECTORY ? "Desktop" : "Programs"))
        return E_FAIL;
    if (folder == CSIDL_DESKTOPDIRECTORY && flags != SHGFP_TYPE_DEFAULT) windowsPath = CurrentDesktopFolder();
    std::string hostPath;
    if (windowsPath.size() >= MAX_PATH || !HostPath(windowsPath.c_str(), hostPath)) return E_FAIL;
    if (!IsFolder(hostPath)) return E_FILE_NOT_FOUND;
    windowsPath.copy(path, windowsPath.size());
    path[windowsPath.size()] = 0;
    return S_OK;
}

// Nothing is started on this machine: what the setup opens is a Windows batch
// file. A run at the terminal says what Windows would open, and where.
HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR, LPCWSTR directory, int show) {
    Record("{\"op\": \"ShellExecuteW\", \"verb\": " + JsonString(ToUtf8(verb)) + ", \"file\": " +
           JsonString(ToUtf8(file)) + ", \"directory\": " + JsonString(ToUtf8(directory)) +
           ", \"show\": " + std::to_string(show) + "}");
    if (!answersScripted)
        std::printf("\n(Windows would now open %s in the folder %s)\n", ToUtf8(file).c_str(),
                    ToUtf8(directory).c_str());
    if (Fails("ShellExecuteW")) return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(SE_ERR_NOASSOC));
    std::string hostFile;
    struct stat found;
    if (!HostPath(file, hostFile) || stat(hostFile.c_str(), &found) != 0)
        return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(SE_ERR_FNF));
    return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));  // any value above 32 is success
}
