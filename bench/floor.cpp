// The floor for `make bench`: the setup's welcome box and nothing else, built
// with the same toolchain and options as the setup. No program that shows
// this box can start faster or be much smaller, so the benchmark measures the
// setup against it. The texts are the setup's own, character for character.
#include <windows.h>

namespace {

const WCHAR kWelcomeCaption[] = L"Setup Fenola Draweti - Dirgama Lestra";
const WCHAR kWelcomeText[] =
    L"Selamat datang di Setup Pemasangan 'Fenola Draweti'!\n"
    L"\n"
    L"Aplikasi pembelajaran bahasa komprehensif 6 Pilar ala Zirelo\n"
    L"Didukung AI Pengucapan Suara, Handwriting Layar Sentuh,\n"
    L"Bahasa Internasional & Bahasa Daerah Nusantara:\n"
    L"\u2022 Internasional: Inggris, Mandarin, Jepang, Arab, Jerman, Perancis\n"
    L"\u2022 Nusantara: Indonesia, Jawa (Hanacaraka), Minang, Medan, Bugis (Lontara)\n"
    L"\u2022 Keamanan: SuperTokens Core Authentication (JWT + Anti-CSRF)\n"
    L"\n"
    L"Installer ini akan memasang aplikasi dan membuat ikon shortcut di Desktop Anda.\n"
    L"\n"
    L"Apakah Anda ingin melanjutkan instalasi?";

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    MessageBoxW(nullptr, kWelcomeText, kWelcomeCaption, MB_YESNO | MB_ICONQUESTION);
    return 0;
}
