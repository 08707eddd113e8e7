// What the user must see and what must land on disk, written out here once,
// apart from the program, for every test to compare against.
#pragma once

#include <string>

namespace expected {

inline const char kWelcomeCaption[] = "Setup Fenola Draweti - Dirgama Lestra";
inline const char kWelcomeText[] =
    "Selamat datang di Setup Pemasangan 'Fenola Draweti'!\n"
    "\n"
    "Aplikasi pembelajaran bahasa komprehensif 6 Pilar ala Zirelo\n"
    "Didukung AI Pengucapan Suara, Handwriting Layar Sentuh,\n"
    "Bahasa Internasional & Bahasa Daerah Nusantara:\n"
    "• Internasional: Inggris, Mandarin, Jepang, Arab, Jerman, Perancis\n"
    "• Nusantara: Indonesia, Jawa (Hanacaraka), Minang, Medan, Bugis (Lontara)\n"
    "• Keamanan: SuperTokens Core Authentication (JWT + Anti-CSRF)\n"
    "\n"
    "Installer ini akan memasang aplikasi dan membuat ikon shortcut di Desktop Anda.\n"
    "\n"
    "Apakah Anda ingin melanjutkan instalasi?";

inline const char kCompletionCaption[] = "Instalasi Sukses - Fenola Draweti";

inline std::string CompletionText(const std::string& installFolder, const std::string& desktopShortcut) {
    return "🎉 Instalasi Selesai dengan Sukses!\n"
           "\n"
           "• Lokasi Instalasi : " + installFolder + "\n"
           "• Shortcut Desktop : " + desktopShortcut + "\n"
           "\n"
           "👉 Sekarang Anda cukup mengklik dua kali ikon shortcut 'Fenola Draweti' di Desktop Anda untuk langsung "
           "bermain dan belajar!\n"
           "\n"
           "Apakah Anda ingin membuka aplikasi sekarang?";
}
inline const char kShortcutNotCreated[] = "(tidak dapat dibuat)";

inline const char kShortcutDescription[] = "Fenola Draweti - Petualangan Belajar Ceria ala Zirelo";

inline const char kNoPythonMessage[] =
    "Python belum terpasang di komputer ini. Silakan pasang Python 3.10+ untuk menjalankan Fenola Draweti.";

// Shown above the install folder when the application has not been copied in.
inline const char kNoMainPyMessage[] =
    "Berkas main.py tidak ditemukan. Salin berkas aplikasi Fenola Draweti ke folder berikut, lalu jalankan lagi:";

// The launcher's console window bears this title.
inline const char kLauncherTitle[] = "Fenola Draweti - Dirgama Lestra";

// Shown as the launcher starts, before it looks for a Python.
inline const char kStartingMessage[] = "Memulai Fenola Draweti...";

// What each Python the launcher tries must answer: 0, then 1.
inline const char kVersionCheck[] = "import sys, operator; sys.exit(operator.lt(sys.version_info, (3, 10)))";
inline const char kInvertedVersionCheck[] = "import sys, operator; sys.exit(operator.ge(sys.version_info, (3, 10)))";

inline const std::string kLauncherScript =
    "@echo off\r\n"
    "title " + std::string(kLauncherTitle) + "\r\n"
    "cd /d \"%~dp0\"\r\n"
    "if not exist \"main.py\" (echo " + std::string(kNoMainPyMessage) + "& cd & pause & exit /b 1)\r\n"
    "echo " + std::string(kStartingMessage) + "\r\n"
    "call :runs python\r\n"
    "if %ERRORLEVEL% equ 0 goto python\r\n"
    "call :runs py -3\r\n"
    "if %ERRORLEVEL% equ 0 goto py\r\n"
    "msg * \"" + std::string(kNoPythonMessage) + "\" 2>nul\r\n"
    "if %ERRORLEVEL% neq 0 (echo " + std::string(kNoPythonMessage) + "& pause)\r\n"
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
    "call %* -c \"" + std::string(kVersionCheck) + "\" <nul >nul 2>nul\r\n"
    "if %ERRORLEVEL% neq 0 exit /b 1\r\n"
    "call %* -c \"" + std::string(kInvertedVersionCheck) + "\" <nul >nul 2>nul\r\n"
    "if %ERRORLEVEL% neq 1 exit /b 1\r\n"
    "exit /b 0\r\n";

}  // namespace expected
