// The setup's one window onto the operating system.
//
// On Windows this is the real API. Elsewhere it declares the few types,
// constants, GUIDs and COM interfaces the setup uses, and the functions are
// our own stand-ins (platform/host), so the same setup logic runs and can be
// tested on a developer's machine.
//
// Text is UTF-16 on both sides: WCHAR is 16 bits wide everywhere and TXT("...")
// makes a UTF-16 literal.
#pragma once

#ifdef _WIN32

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#define TXT(text) L##text

#else  // stand-ins

#include <cstdint>

typedef char16_t WCHAR;
#define TXT(text) u##text

#define WINAPI
#define STDMETHODCALLTYPE

typedef int32_t HRESULT;
typedef int BOOL;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef char* LPSTR;
typedef void* HANDLE;
typedef struct HWND_* HWND;
typedef struct HINSTANCE_* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef long long (*FARPROC)();
typedef struct SECURITY_ATTRIBUTES_* LPSECURITY_ATTRIBUTES;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

const HRESULT S_OK = 0;
const HRESULT S_FALSE = 1;
const HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
const HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
const HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
const HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
const HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
const HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
const HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
const HRESULT STG_E_CANTSAVE = static_cast<HRESULT>(0x80030103u);

// Message boxes
const UINT MB_OK = 0x00;
const UINT MB_YESNO = 0x04;
const UINT MB_ICONERROR = 0x10;
const UINT MB_ICONQUESTION = 0x20;
const UINT MB_ICONINFORMATION = 0x40;
const int IDOK = 1;
const int IDYES = 6;
const int IDNO = 7;

const int SW_SHOWNORMAL = 1;
const int SW_SHOWDEFAULT = 10;
const int SE_ERR_FNF = 2;
const int SE_ERR_NOASSOC = 31;

// Shell folders
const int CSIDL_PROGRAMS = 0x02;
const int CSIDL_DESKTOPDIRECTORY = 0x10;
const int CSIDL_LOCAL_APPDATA = 0x1C;
const DWORD SHGFP_TYPE_CURRENT = 0;
const DWORD SHGFP_TYPE_DEFAULT = 1;

// Files
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
const DWORD GENERIC_WRITE = 0x40000000u;
const DWORD CREATE_ALWAYS = 2;
const DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
const DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
const DWORD MOVEFILE_WRITE_THROUGH = 0x8;
const DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;

// Error codes
const DWORD ERROR_FILE_NOT_FOUND = 2;
const DWORD ERROR_ACCESS_DENIED = 5;
const DWORD ERROR_SHARING_VIOLATION = 32;
const DWORD ERROR_DISK_FULL = 112;
const DWORD ERROR_ALREADY_EXISTS = 183;
const HRESULT E_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)

// COM
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

const DWORD CLSCTX_INPROC_SERVER = 0x1;

extern const CLSID CLSID_ShellLink;   // {00021401-0000-0000-C000-000000000046}
extern const IID IID_IUnknown;        // {00000000-0000-0000-C000-000000000046}
extern const IID IID_IShellLinkW;     // {000214F9-0000-0000-C000-000000000046}
extern const IID IID_IPersistFile;    // {0000010B-0000-0000-C000-000000000046}

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) = 0;
    virtual uint32_t STDMETHODCALLTYPE AddRef() = 0;
    virtual uint32_t STDMETHODCALLTYPE Release() = 0;
};

// Only the members the setup calls; the objects behind them are our own.
struct IShellLinkW : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR description) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR directory) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR file) = 0;
};

struct IPersistFile : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Save(LPCWSTR fileName, BOOL remember) = 0;
};

HRESULT CoInitialize(void* reserved);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style);
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        int show);

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL WriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, void* overlapped);
BOOL CloseHandle(HANDLE handle);
BOOL DeleteFileW(LPCWSTR path);
BOOL FlushFileBuffers(HANDLE file);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);

DWORD GetLastError();
void SetLastError(DWORD error);
void Sleep(DWORD milliseconds);

HMODULE GetModuleHandleW(LPCWSTR name);
FARPROC GetProcAddress(HMODULE module, const char* name);

int WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);

#endif
