; The same setup written as an NSIS installer, only for measuring against.
; makensis -DOUTFILE=<path> fenola_setup.nsi

Unicode true
Target amd64-unicode
Name "Fenola Draweti"
OutFile "${OUTFILE}"
RequestExecutionLevel user
SilentInstall silent
SetCompressor /SOLID lzma

!define WELCOME_CAPTION "Setup Fenola Draweti - Dirgama Lestra"
!define WELCOME_TEXT "Selamat datang di Setup Pemasangan 'Fenola Draweti'!$\n$\nAplikasi pembelajaran bahasa komprehensif 6 Pilar ala Zirelo$\nDidukung AI Pengucapan Suara, Handwriting Layar Sentuh,$\nBahasa Internasional & Bahasa Daerah Nusantara:$\n${U+2022} Internasional: Inggris, Mandarin, Jepang, Arab, Jerman, Perancis$\n${U+2022} Nusantara: Indonesia, Jawa (Hanacaraka), Minang, Medan, Bugis (Lontara)$\n${U+2022} Keamanan: SuperTokens Core Authentication (JWT + Anti-CSRF)$\n$\nInstaller ini akan memasang aplikasi dan membuat ikon shortcut di Desktop Anda.$\n$\nApakah Anda ingin melanjutkan instalasi?"
!define DONE_CAPTION "Instalasi Sukses - Fenola Draweti"
!define DESCRIPTION "Fenola Draweti - Petualangan Belajar Ceria ala Zirelo"

Section
  SetShellVarContext current
  ; MessageBoxW directly, so both boxes carry their own captions as ours do.
  StrCpy $R1 "${WELCOME_TEXT}"
  StrCpy $R2 "${WELCOME_CAPTION}"
  System::Call 'user32::MessageBoxW(p 0, w R1, w R2, i 0x24) i .r0'
  StrCmp $0 6 0 done

  StrCpy $INSTDIR "$LOCALAPPDATA\FenolaDraweti"
  CreateDirectory "$INSTDIR"
  FileOpen $1 "$INSTDIR\run_fenola_draweti.bat" w
  FileWrite $1 "@echo off$\r$\n"
  FileWrite $1 "title Fenola Draweti - Dirgama Lestra$\r$\n"
  FileWrite $1 `cd /d "%~dp0"$\r$\n`
  FileWrite $1 `if not exist "main.py" (echo Berkas main.py tidak ditemukan. Salin berkas aplikasi Fenola Draweti ke folder berikut, lalu jalankan lagi:& cd & pause & exit /b 1)$\r$\n`
  FileWrite $1 "echo Memulai Fenola Draweti...$\r$\n"
  FileWrite $1 "call :runs python$\r$\n"
  FileWrite $1 "if %ERRORLEVEL% equ 0 goto python$\r$\n"
  FileWrite $1 "call :runs py -3$\r$\n"
  FileWrite $1 "if %ERRORLEVEL% equ 0 goto py$\r$\n"
  FileWrite $1 `msg * "Python belum terpasang di komputer ini. Silakan pasang Python 3.10+ untuk menjalankan Fenola Draweti." 2>nul$\r$\n`
  FileWrite $1 "if %ERRORLEVEL% neq 0 (echo Python belum terpasang di komputer ini. Silakan pasang Python 3.10+ untuk menjalankan Fenola Draweti.& pause)$\r$\n"
  FileWrite $1 "exit /b 1$\r$\n"
  FileWrite $1 ":python$\r$\n"
  FileWrite $1 "call python main.py$\r$\n"
  FileWrite $1 "goto ended$\r$\n"
  FileWrite $1 ":py$\r$\n"
  FileWrite $1 "call py -3 main.py$\r$\n"
  FileWrite $1 ":ended$\r$\n"
  FileWrite $1 "if %ERRORLEVEL% neq 0 pause$\r$\n"
  FileWrite $1 "exit /b$\r$\n"
  FileWrite $1 ":runs$\r$\n"
  FileWrite $1 `call %* -c "import sys, operator; sys.exit(operator.lt(sys.version_info, (3, 10)))" <nul >nul 2>nul$\r$\n`
  FileWrite $1 "if %ERRORLEVEL% neq 0 exit /b 1$\r$\n"
  FileWrite $1 `call %* -c "import sys, operator; sys.exit(operator.ge(sys.version_info, (3, 10)))" <nul >nul 2>nul$\r$\n`
  FileWrite $1 "if %ERRORLEVEL% neq 1 exit /b 1$\r$\n"
  FileWrite $1 "exit /b 0$\r$\n"
  FileClose $1

  SetOutPath "$INSTDIR"  ; the shortcuts' working folder
  CreateShortcut "$DESKTOP\Fenola Draweti.lnk" "$INSTDIR\run_fenola_draweti.bat" "" "" 0 SW_SHOWNORMAL "" "${DESCRIPTION}"
  CreateShortcut "$SMPROGRAMS\Fenola Draweti.lnk" "$INSTDIR\run_fenola_draweti.bat" "" "" 0 SW_SHOWNORMAL "" "${DESCRIPTION}"

  StrCpy $R1 "${U+1F389} Instalasi Selesai dengan Sukses!$\n$\n${U+2022} Lokasi Instalasi : $INSTDIR$\n${U+2022} Shortcut Desktop : $DESKTOP\Fenola Draweti.lnk$\n$\n${U+1F449} Sekarang Anda cukup mengklik dua kali ikon shortcut 'Fenola Draweti' di Desktop Anda untuk langsung bermain dan belajar!$\n$\nApakah Anda ingin membuka aplikasi sekarang?"
  StrCpy $R2 "${DONE_CAPTION}"
  System::Call 'user32::MessageBoxW(p 0, w R1, w R2, i 0x44) i .r0'
  StrCmp $0 6 0 done
  ExecShell "open" "$INSTDIR\run_fenola_draweti.bat"
done:
SectionEnd
