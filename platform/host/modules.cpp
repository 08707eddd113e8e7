// The calls the setup looks up in system DLLs at run time, and how it finds
// them. The fail point GetProcAddress plays a Windows too old to have any.

#include <strings.h>

#include "platform/host/standin.h"

using namespace standin;

namespace {

HMODULE Module(int number) { return reinterpret_cast<HMODULE>(static_cast<intptr_t>(number)); }
const HMODULE kKernel32 = Module(1);
const HMODULE kUser32 = Module(2);

BOOL SetDefaultDllDirectories(DWORD directories) {
    Trace("SetDefaultDllDirectories(" + Hex(directories) + ")");
    return TRUE;
}

// Windows 10 1703 and later accept -4 (per monitor, v2); the fail point plays
// Wine 8, which refuses it.
BOOL SetProcessDpiAwarenessContext(HANDLE context) {
    Trace("SetProcessDpiAwarenessContext(" + std::to_string(reinterpret_cast<intptr_t>(context)) + ")");
    return !Fails("SetProcessDpiAwarenessContext");
}

BOOL SetProcessDPIAware() {
    Trace("SetProcessDPIAware()");
    return TRUE;
}

template <typename Function>
FARPROC Exported(Function function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR name) {
    const std::string module = ToUtf8(name);
    if (strcasecmp(module.c_str(), "kernel32.dll") == 0) return kKernel32;
    if (strcasecmp(module.c_str(), "user32.dll") == 0) return kUser32;
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (Fails("GetProcAddress")) return nullptr;
    const std::string call = name;
    if (module == kKernel32 && call == "SetDefaultDllDirectories") return Exported(SetDefaultDllDirectories);
    if (module == kUser32 && call == "SetProcessDpiAwarenessContext") return Exported(SetProcessDpiAwarenessContext);
    if (module == kUser32 && call == "SetProcessDPIAware") return Exported(SetProcessDPIAware);
    return nullptr;
}
