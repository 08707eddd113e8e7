// Files and folders on the simulated drive.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/host/standin.h"

using namespace standin;

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    std::string hostPath;
    if (Fails("CreateDirectoryW") || !HostPath(path, hostPath)) return FALSE;
    return mkdir(hostPath.c_str(), 0755) == 0;
}

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE) {
    std::string hostPath;
    if (Fails("CreateFileW") || access != GENERIC_WRITE || disposition != CREATE_ALWAYS || !HostPath(path, hostPath))
        return INVALID_HANDLE_VALUE;
    const int descriptor = open(hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(descriptor + 1));  // never null
}

BOOL WriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, void*) {
    if (written) *written = 0;
    if (Fails("WriteFile")) return FALSE;
    const int descriptor = static_cast<int>(reinterpret_cast<intptr_t>(file)) - 1;
    const char* next = static_cast<const char*>(bytes);
    DWORD done = 0;
    while (done < count) {
        const ssize_t wrote = write(descriptor, next + done, count - done);
        if (wrote <= 0) return FALSE;
        done += static_cast<DWORD>(wrote);
    }
    if (written) *written = done;
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    const int descriptor = static_cast<int>(reinterpret_cast<intptr_t>(handle)) - 1;
    const bool closed = close(descriptor) == 0;  // closed even when it is to report a failure
    return closed && !Fails("CloseHandle");
}

BOOL DeleteFileW(LPCWSTR path) {
    std::string hostPath;
    return HostPath(path, hostPath) && unlink(hostPath.c_str()) == 0;
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    std::string hostFrom, hostTo;
    if (Fails("MoveFileExW") || !HostPath(from, hostFrom) || !HostPath(to, hostTo)) return FALSE;
    struct stat existing;
    if (!(flags & MOVEFILE_REPLACE_EXISTING) && lstat(hostTo.c_str(), &existing) == 0) return FALSE;
    return std::rename(hostFrom.c_str(), hostTo.c_str()) == 0;
}

// Nothing to restrict away from Windows: the search finds no such call.
HMODULE GetModuleHandleW(LPCWSTR) { return nullptr; }
FARPROC GetProcAddress(HMODULE, const char*) { return nullptr; }
