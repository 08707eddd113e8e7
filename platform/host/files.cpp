// Files and folders on the simulated drive.
//
// Open handles are counted, and as on Windows a file still open without
// delete sharing can be neither deleted nor renamed: a handle left open shows.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "platform/host/standin.h"

using namespace standin;

namespace standin {
namespace {

// Maps the Win32 file calls onto POSIX ones. CreateFileW opens the host file and enters it in one
// table keyed by descriptor; WriteFile, FlushFileBuffers and CloseHandle look their handle up
// there. Opening, deleting and moving consult the same table for sharing clashes, so an entry must
// exist exactly as long as its descriptor is open.
const DWORD kShareDelete = 0x4;

// Clashes are judged by hostPath, while windowsPath serves the trace lines.
struct OpenFile {
    std::string windowsPath;
    std::string hostPath;
    DWORD share;
};

std::map<int, OpenFile>& openFiles() {
    static std::map<int, OpenFile> files;
    return files;
}

// Undoes the + 1 of CreateFileW. A null handle becomes -1, which is never a key in the table.
int DescriptorOf(HANDLE handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)) - 1; }

// The pointer leads into the table and is valid only until that entry is erased.
const OpenFile* Opened(HANDLE handle) {
    auto found = openFiles().find(DescriptorOf(handle));
    return found == openFiles().end() ? nullptr : &found->second;
}

bool OpenWithoutDeleteSharing(const std::string& hostPath) {
    for (const auto& [descriptor, file] : openFiles())
        if (file.hostPath == hostPath && !(file.share & kShareDelete)) return true;
    return false;
}

}  // namespace

int OpenFileHandles() { return static_cast<int>(openFiles().size()); }

// Closes the descriptors directly, bypassing CloseHandle, so nothing is traced and no fail point
// applies.
void CloseAllFiles() {
    for (const auto& [descriptor, file] : openFiles()) close(descriptor);
    openFiles().clear();
}

}  // namespace standin

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    std::string hostPath;
    if (Fails("CreateDirectoryW") || !HostPath(path, hostPath)) return FALSE;
    // An existing folder gives FALSE too, and missing parents are not created. RunSetup ignores
    // the result and lets the launcher's write show whether the folder is usable.
    return mkdir(hostPath.c_str(), 0755) == 0;
}

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                   HANDLE) {
    Trace("CreateFileW(" + ToUtf8(path) + ")");
    std::string hostPath;
    // The sharing check must precede open, because O_TRUNC would already have emptied a file that
    // is still in use.
    if (Fails("CreateFileW") || access != GENERIC_WRITE || disposition != CREATE_ALWAYS || !HostPath(path, hostPath) ||
        OpenWithoutDeleteSharing(hostPath))
        return INVALID_HANDLE_VALUE;
    const int descriptor = open(hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) return INVALID_HANDLE_VALUE;
    openFiles()[descriptor] = {ToUtf8(path), hostPath, share};
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(descriptor + 1));  // never null
}

BOOL WriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, void*) {
    // Cleared first, so a failed call reports 0 even if some bytes reached the file.
    if (written) *written = 0;
    const OpenFile* opened = Opened(file);
    Trace("WriteFile(" + (opened ? opened->windowsPath : "?") + ")");
    if (!opened || Fails("WriteFile")) return FALSE;
    // A short write still reports success: only the count tells.
    if (Fails("WriteFileShort")) count /= 2;
    const char* next = static_cast<const char*>(bytes);
    DWORD done = 0;
    while (done < count) {
        const ssize_t wrote = write(DescriptorOf(file), next + done, count - done);
        if (wrote <= 0) return FALSE;
        done += static_cast<DWORD>(wrote);
    }
    // With the short-write fail point, 5 bytes become 2 and the call still succeeds;
    // WriteLauncherScript notices by comparing this count with the size.
    if (written) *written = done;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    const OpenFile* opened = Opened(file);
    Trace("FlushFileBuffers(" + (opened ? opened->windowsPath : "?") + ")");
    return opened && !Fails("FlushFileBuffers") && fsync(DescriptorOf(file)) == 0;
}

BOOL CloseHandle(HANDLE handle) {
    const OpenFile* opened = Opened(handle);
    Trace("CloseHandle(" + (opened ? opened->windowsPath : "?") + ")");
    if (!opened) return FALSE;
    // This frees the entry opened points to, so the trace line has to be built before it.
    openFiles().erase(DescriptorOf(handle));
    const bool closed = close(DescriptorOf(handle)) == 0;  // closed even when it is to report a failure
    return closed && !Fails("CloseHandle");
}

BOOL DeleteFileW(LPCWSTR path) {
    Trace("DeleteFileW(" + ToUtf8(path) + ")");
    std::string hostPath;
    return HostPath(path, hostPath) && !OpenWithoutDeleteSharing(hostPath) && unlink(hostPath.c_str()) == 0;
}

// Refused as Windows refuses: a file open without delete sharing is a
// sharing violation, and so are the moves while a scanner holds the file
// (MoveFileExWBusy for the first 3, MoveFileExWLocked for all of them).
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    Trace("MoveFileExW(" + ToUtf8(from) + ", " + ToUtf8(to) + ", " + Hex(flags) + ")");
    const auto refuse = [](DWORD error) {
        SetLastError(error);
        return FALSE;
    };
    // The current call is already in the trace and counts itself: with the busy fail point, moves
    // 1 to 3 are refused and the 4th goes through. The parenthesis in the prefix makes it match
    // this call's name exactly.
    const auto movesSoFar = std::count_if(CallTrace().begin(), CallTrace().end(), [](const std::string& call) {
        return call.compare(0, 12, "MoveFileExW(") == 0;
    });
    // WriteLauncherScript gives up at once on this error, whereas it repeats a sharing violation
    // up to 20 times, 21 moves in all.
    if (Fails("MoveFileExW")) return refuse(ERROR_DISK_FULL);
    if (Fails("MoveFileExWLocked") || (Fails("MoveFileExWBusy") && movesSoFar <= 3))
        return refuse(ERROR_SHARING_VIOLATION);
    std::string hostFrom, hostTo;
    if (!HostPath(from, hostFrom) || !HostPath(to, hostTo)) return refuse(ERROR_FILE_NOT_FOUND);
    // Either end blocks the move, so the scratch file must be closed before it is moved.
    if (OpenWithoutDeleteSharing(hostFrom) || OpenWithoutDeleteSharing(hostTo))
        return refuse(ERROR_SHARING_VIOLATION);
    struct stat existing;
    // rename replaces an existing target without asking, so a missing flag has to be enforced
    // here.
    if (!(flags & MOVEFILE_REPLACE_EXISTING) && lstat(hostTo.c_str(), &existing) == 0)
        return refuse(ERROR_ALREADY_EXISTS);
    if (std::rename(hostFrom.c_str(), hostTo.c_str()) != 0)
        return refuse(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return TRUE;
}
