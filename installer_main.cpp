// Fenola Draweti setup: one straight run from the welcome box to the offer to
// start the application. Everything it lays down lives in the user's own
// profile, so it needs no administrator rights.

#include "installer_main.h"

namespace {

// Exit statuses
const int kExitDone = 0;         // installed, or the user declined
const int kExitComFailed = 1;    // COM could not be started
const int kExitInstallFailed = 2;

const int kMessageCapacity = 1024;

// Texts shown to the user
const WCHAR kErrorCaption[] = TXT("Error Setup");
const WCHAR kComErrorText[] = TXT("Gagal menginisialisasi COM library.");

const WCHAR kWelcomeCaption[] = TXT("Setup Fenola Draweti - Dirgama Lestra");
const WCHAR kWelcomeText[] =
    TXT("Selamat datang di Setup Pemasangan 'Fenola Draweti'!\n")
    TXT("\n")
    TXT("Aplikasi pembelajaran bahasa komprehensif 6 Pilar ala Zirelo\n")
    TXT("Didukung AI Pengucapan Suara, Handwriting Layar Sentuh,\n")
    TXT("Bahasa Internasional & Bahasa Daerah Nusantara:\n")
    TXT("\u2022 Internasional: Inggris, Mandarin, Jepang, Arab, Jerman, Perancis\n")
    TXT("\u2022 Nusantara: Indonesia, Jawa (Hanacaraka), Minang, Medan, Bugis (Lontara)\n")
    TXT("\u2022 Keamanan: SuperTokens Core Authentication (JWT + Anti-CSRF)\n")
    TXT("\n")
    TXT("Installer ini akan memasang aplikasi dan membuat ikon shortcut di Desktop Anda.\n")
    TXT("\n")
    TXT("Apakah Anda ingin melanjutkan instalasi?");

const WCHAR kCompletionCaption[] = TXT("Instalasi Sukses - Fenola Draweti");
const WCHAR kCompletionFormat[] =
    TXT("\U0001F389 Instalasi Selesai dengan Sukses!\n")
    TXT("\n")
    TXT("\u2022 Lokasi Instalasi : %s\n")
    TXT("\u2022 Shortcut Desktop : %s\n")
    TXT("\n")
    TXT("\U0001F449 Sekarang Anda cukup mengklik dua kali ikon shortcut 'Fenola Draweti' di Desktop Anda ")
    TXT("untuk langsung bermain dan belajar!\n")
    TXT("\n")
    TXT("Apakah Anda ingin membuka aplikasi sekarang?");
const WCHAR kShortcutNotCreated[] = TXT("(tidak dapat dibuat)");

const WCHAR kLocationTooLongFormat[] =
    TXT("Lokasi instalasi terlalu panjang:\n%s\\FenolaDraweti\n\n")
    TXT("Instalasi dibatalkan; tidak ada yang dipasang.");
const WCHAR kScriptNotWrittenFormat[] =
    TXT("Skrip peluncur tidak dapat ditulis:\n%s\n\n")
    TXT("Instalasi tidak selesai.");

// Where things go
const WCHAR kFallbackBaseFolder[] = TXT("C:\\FenolaDraweti");
const WCHAR kInstallFolderFormat[] = TXT("%s\\FenolaDraweti");
const WCHAR kLauncherPathFormat[] = TXT("%s\\run_fenola_draweti.bat");
// As long as the launcher's name, so it fits wherever the launcher does.
const WCHAR kLauncherScratchFormat[] = TXT("%s\\run_fenola_draweti.tmp");
const WCHAR kShortcutPathFormat[] = TXT("%s\\Fenola Draweti.lnk");
const WCHAR kShortcutDescription[] = TXT("Fenola Draweti - Petualangan Belajar Ceria ala Zirelo");

// The launcher: runs main.py beside it with the first of python and py -3
// that answers as Python 3.10 or newer does, or tells the user what is
// missing. docs/launcher.md says why each line is as it is; the CR LF line
// ends are part of the file.
const char kLauncherScript[] =
    "@echo off\r\n"
    "title Fenola Draweti - Dirgama Lestra\r\n"
    "cd /d \"%~dp0\"\r\n"
    "if not exist \"main.py\" (echo Berkas main.py tidak ditemukan. Salin berkas aplikasi Fenola Draweti "
    "ke folder berikut, lalu jalankan lagi:& cd & pause & exit /b 1)\r\n"
    "echo Memulai Fenola Draweti...\r\n"
    "call :runs python\r\n"
    "if %ERRORLEVEL% equ 0 goto python\r\n"
    "call :runs py -3\r\n"
    "if %ERRORLEVEL% equ 0 goto py\r\n"
    "msg * \"Python belum terpasang di komputer ini. "
    "Silakan pasang Python 3.10+ untuk menjalankan Fenola Draweti.\" 2>nul\r\n"
    "if %ERRORLEVEL% neq 0 (echo Python belum terpasang di komputer ini. "
    "Silakan pasang Python 3.10+ untuk menjalankan Fenola Draweti.& pause)\r\n"
    "exit /b 1\r\n"
    ":python\r\n"
    "call python main.py\r\n"
    "goto ended\r\n"
    ":py\r\n"
    "call py -3 main.py\r\n"
    ":ended\r\n"
    "if %ERRORLEVEL% neq 0 pause\r\n"
    "exit /b\r\n"
    ":runs\r\n"
    "call %* -c \"import sys, operator; sys.exit(operator.lt(sys.version_info, (3, 10)))\" <nul >nul 2>nul\r\n"
    "if %ERRORLEVEL% neq 0 exit /b 1\r\n"
    "call %* -c \"import sys, operator; sys.exit(operator.ge(sys.version_info, (3, 10)))\" <nul >nul 2>nul\r\n"
    "if %ERRORLEVEL% neq 1 exit /b 1\r\n"
    "exit /b 0\r\n";

// Writes format into out with each "%s" replaced, in turn, by the whole of
// the next argument. At most capacity - 1 units are written and out is
// always terminated; returns false when the text had to be cut.
bool FormatText(WCHAR* out, int capacity, const WCHAR* format, const WCHAR* first,
                const WCHAR* second = nullptr) {
    const WCHAR* arguments[] = {first, second};
    int nextArgument = 0;
    int length = 0;
    bool whole = true;
    auto append = [&](WCHAR unit) {
        if (length < capacity - 1)
            out[length++] = unit;
        else
            whole = false;
    };
    for (const WCHAR* at = format; *at; ++at) {
        if (at[0] == '%' && at[1] == 's' && nextArgument < 2 && arguments[nextArgument]) {
            for (const WCHAR* unit = arguments[nextArgument++]; *unit; ++unit) append(*unit);
            ++at;
        } else {
            append(*at);
        }
    }
    out[length] = 0;
    return whole;
}

int ShowError(const WCHAR* format, const WCHAR* path) {
    WCHAR text[kMessageCapacity];
    FormatText(text, kMessageCapacity, format, path);
    MessageBoxW(nullptr, text, kErrorCaption, MB_OK | MB_ICONERROR);
    return kExitInstallFailed;
}

// A setup usually runs from the Downloads folder, where anyone may have left
// a DLL named like a system one. Looked up at run time so the program still
// starts on a Windows that lacks the call.
void RestrictDllSearchToSystem32() {
    typedef BOOL(WINAPI * SetDefaultDllDirectoriesFunction)(DWORD);
    FARPROC found = GetProcAddress(GetModuleHandleW(TXT("kernel32.dll")), "SetDefaultDllDirectories");
    if (found)
        reinterpret_cast<SetDefaultDllDirectoriesFunction>(reinterpret_cast<void*>(found))(
            LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Without this, Windows stretches the boxes as a bitmap on any screen scaled
// above 100 %, and every word in them is blurred. Per-monitor awareness (v2)
// where Windows has it, else the older system-wide kind; both are looked up
// at run time so that the program starts on a Windows with neither.
void DeclareDpiAwareness() {
    typedef BOOL(WINAPI * SetProcessDpiAwarenessContextFunction)(HANDLE);
    typedef BOOL(WINAPI * SetProcessDPIAwareFunction)();
    const HANDLE perMonitorAwareV2 = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4));
    const HMODULE user32 = GetModuleHandleW(TXT("user32.dll"));
    FARPROC found = GetProcAddress(user32, "SetProcessDpiAwarenessContext");
    if (found &&
        reinterpret_cast<SetProcessDpiAwarenessContextFunction>(reinterpret_cast<void*>(found))(perMonitorAwareV2))
        return;
    found = GetProcAddress(user32, "SetProcessDPIAware");
    if (found) reinterpret_cast<SetProcessDPIAwareFunction>(reinterpret_cast<void*>(found))();
}

// A virus scanner often opens a freshly closed file for a moment, without
// delete sharing, and the move is refused until it lets go: such a refusal is
// tried again every 100 ms, for about 2 s in all.
const DWORD kMoveRetryMs = 100;
const int kMoveRetries = 20;

// The script is written whole beside its final name, flushed to the disk and
// then moved over it, so an earlier launcher survives any failure unchanged,
// and a power cut just after the move cannot leave an empty one in its place.
bool WriteLauncherScript(const WCHAR* launcherPath, const WCHAR* scratchPath) {
    HANDLE file = CreateFileW(scratchPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const DWORD size = sizeof kLauncherScript - 1;
    DWORD written = 0;
    bool complete = WriteFile(file, kLauncherScript, size, &written, nullptr) && written == size &&
                    FlushFileBuffers(file);
    complete = CloseHandle(file) && complete;
    for (int retries = kMoveRetries; complete; --retries) {
        if (MoveFileExW(scratchPath, launcherPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
        const DWORD error = GetLastError();
        complete = retries > 0 && (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED);
        if (complete) Sleep(kMoveRetryMs);
    }
    if (!complete) DeleteFileW(scratchPath);
    return complete;
}

// Saves "Fenola Draweti.lnk" in a shell folder; its path is left in
// shortcutPath. False when the folder is unknown, the path would not fit or
// the save failed.
bool SaveShortcut(int folderId, const WCHAR* launcherPath, const WCHAR* installFolder, WCHAR* shortcutPath) {
    WCHAR folder[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, folderId, nullptr, SHGFP_TYPE_CURRENT, folder))) return false;
    if (!FormatText(shortcutPath, MAX_PATH, kShortcutPathFormat, folder)) return false;
    return SUCCEEDED(CreateLink(launcherPath, shortcutPath, kShortcutDescription, installFolder));
}

// Everything between opening and closing the COM apartment.
int RunSetup() {
    if (MessageBoxW(nullptr, kWelcomeText, kWelcomeCaption, MB_YESNO | MB_ICONQUESTION) != IDYES) return kExitDone;

    WCHAR baseFolder[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, baseFolder)))
        FormatText(baseFolder, MAX_PATH, kFallbackBaseFolder, nullptr);

    // A cut path would name some other place: refuse before creating anything.
    WCHAR installFolder[MAX_PATH];
    WCHAR launcherPath[MAX_PATH];
    WCHAR scratchPath[MAX_PATH];
    if (!FormatText(installFolder, MAX_PATH, kInstallFolderFormat, baseFolder) ||
        !FormatText(launcherPath, MAX_PATH, kLauncherPathFormat, installFolder) ||
        !FormatText(scratchPath, MAX_PATH, kLauncherScratchFormat, installFolder))
        return ShowError(kLocationTooLongFormat, baseFolder);

    // An install folder left by an earlier run is simply reused.
    CreateDirectoryW(installFolder, nullptr);
    if (!WriteLauncherScript(launcherPath, scratchPath)) return ShowError(kScriptNotWrittenFormat, launcherPath);

    WCHAR desktopShortcut[MAX_PATH];
    const bool desktopShortcutSaved = SaveShortcut(CSIDL_DESKTOPDIRECTORY, launcherPath, installFolder, desktopShortcut);
    WCHAR programsShortcut[MAX_PATH];
    SaveShortcut(CSIDL_PROGRAMS, launcherPath, installFolder, programsShortcut);

    WCHAR completionText[kMessageCapacity];
    FormatText(completionText, kMessageCapacity, kCompletionFormat, installFolder,
               desktopShortcutSaved ? desktopShortcut : kShortcutNotCreated);
    if (MessageBoxW(nullptr, completionText, kCompletionCaption, MB_YESNO | MB_ICONINFORMATION) == IDYES)
        ShellExecuteW(nullptr, TXT("open"), launcherPath, nullptr, installFolder, SW_SHOWNORMAL);
    return kExitDone;
}

}  // namespace

HRESULT CreateLink(LPCWSTR target, LPCWSTR linkFile, LPCWSTR description, LPCWSTR workingFolder) {
    IShellLinkW* link = nullptr;
    HRESULT result =
        CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, reinterpret_cast<void**>(&link));
    if (FAILED(result)) return result;

    // These results are not read: a target that does not exist yet must not stop the save.
    link->SetPath(target);
    link->SetDescription(description);
    if (workingFolder) link->SetWorkingDirectory(workingFolder);

    IPersistFile* file = nullptr;
    result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (SUCCEEDED(result)) {
        result = file->Save(linkFile, TRUE);
        file->Release();
    }
    link->Release();
    return result;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    RestrictDllSearchToSystem32();
    DeclareDpiAwareness();  // before the first box is made

    if (FAILED(CoInitialize(nullptr))) {
        MessageBoxW(nullptr, kComErrorText, kErrorCaption, MB_OK | MB_ICONERROR);
        return kExitComFailed;
    }
    const int status = RunSetup();
    CoUninitialize();
    return status;
}
