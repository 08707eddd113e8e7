// The COM apartment and the shell-link object.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/host/shell_link_file.h"
#include "platform/host/standin.h"

// Carries out, on a POSIX host, the COM calls that saving a shortcut takes. CoCreateInstance hands
// out a ShellLink only while the apartment count is above zero. Its setters just store strings;
// Save gathers them into a ShellLinkProperties, has EncodeShellLink turn that into bytes and
// writes these to the host path. Both interfaces share one object and one reference count, and the
// object deletes itself when that count reaches zero.
const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace standin {
namespace {

// Seconds since 1970 to FILETIME ticks (100 ns since 1601).
uint64_t FileTime(const timespec& time) {
    // The shift comes before the scaling: tv_sec 0 gives 116444736000000000 ticks. Nanoseconds
    // below a whole tick are dropped, so 250 ns adds 2.
    const uint64_t kSecondsFrom1601To1970 = 11644473600ull;
    return (static_cast<uint64_t>(time.tv_sec) + kSecondsFrom1601To1970) * 10000000ull +
           static_cast<uint64_t>(time.tv_nsec) / 100;
}

// Writes a file whole or not at all: a failed save leaves no half-written link.
bool WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The scratch file sits in the target's own folder, so the rename stays on one file system and
    // replaces an earlier link in a single step.
    const std::string scratch = path + ".saving";
    const int descriptor = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) return false;
    size_t done = 0;
    // write may take fewer bytes than asked, so each round continues at done. An error leaves done
    // short, which the size comparison below turns into a failure.
    while (done < bytes.size()) {
        const ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    // close stands first in the condition so that the descriptor is released even after a short
    // write.
    const bool written = close(descriptor) == 0 && done == bytes.size();
    if (written && std::rename(scratch.c_str(), path.c_str()) == 0) return true;
    unlink(scratch.c_str());
    return false;
}

class ShellLink : public IShellLinkW, public IPersistFile {
public:
    ShellLink() { ComObjectCreated(); }
    ShellLink(const ShellLink&) = delete;
    ShellLink& operator=(const ShellLink&) = delete;
    virtual ~ShellLink() { ComObjectDestroyed(); }

    // IUnknown, reached through either interface
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // Only the request for IPersistFile can be made to fail. The query inside CoCreateInstance
        // for IShellLinkW still succeeds, so the failure lands on CreateLink's own query.
        if (IsEqualGUID(iid, IID_IPersistFile) && Fails("QueryInterface")) return E_NOINTERFACE;
        // The casts matter because the two bases lie at different addresses and the caller
        // receives a bare void*. IUnknown always yields the IShellLinkW pointer, as COM compares
        // objects by that address.
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IShellLinkW))
            *object = static_cast<IShellLinkW*>(this);
        else if (IsEqualGUID(iid, IID_IPersistFile))
            *object = static_cast<IPersistFile*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override {
        // The count is copied first, since references_ is gone once the object has deleted itself.
        const uint32_t left = --references_;
        if (left == 0) delete this;
        return left;
    }

    // IShellLinkW
    HRESULT SetPath(LPCWSTR file) override { return Set("SetPath", file, path_, hasPath_); }
    HRESULT SetDescription(LPCWSTR text) override { return Set("SetDescription", text, description_, hasDescription_); }
    HRESULT SetWorkingDirectory(LPCWSTR directory) override {
        return Set("SetWorkingDirectory", directory, workingDirectory_, hasWorkingDirectory_);
    }

    // IPersistFile
    HRESULT Save(LPCWSTR fileName, BOOL) override {
        Trace("Save(" + ToUtf8(fileName) + ")");
        std::string hostLinkFile;
        if (Fails("Save") || !fileName || !HostPath(fileName, hostLinkFile)) return E_FAIL;
        ShellLinkProperties link;
        // Without SetPath the link is saved with no target, which EncodeShellLink accepts. An
        // empty path that was set is different: Describe refuses it and the save fails.
        if (hasPath_ && !Describe(link)) return E_FAIL;
        link.description = description_;
        link.hasDescription = hasDescription_;
        link.workingDirectory = workingDirectory_;
        link.hasWorkingDirectory = hasWorkingDirectory_;
        std::vector<uint8_t> bytes;
        // Encoding finishes before the disk is touched, so a refused link leaves an earlier file
        // alone. A target ending in a backslash ends here: the joined item names no longer equal
        // the path.
        try {
            bytes = EncodeShellLink(link);
        } catch (const std::exception&) {  // a path the format cannot describe
            return E_INVALIDARG;
        }
        return WriteWhole(hostLinkFile, bytes) ? S_OK : STG_E_CANTSAVE;
    }

private:
    // A failed or null set keeps the earlier value and flag, so isSet means a string was stored,
    // even an empty one.
    HRESULT Set(const char* operation, LPCWSTR value, std::u16string& field, bool& isSet) {
        if (Fails(operation)) return E_FAIL;
        if (!value) return E_INVALIDARG;
        field = value;
        isSet = true;
        return S_OK;
    }

    // Fills in the target and each folder on its way, as the shell records them.
    bool Describe(ShellLinkProperties& link) const {
        std::string hostPath;
        if (!HostPath(path_.c_str(), hostPath) || path_.size() < 3) return false;
        link.targetPath = path_;
        link.volumeSerial = 0x46440001;
        std::string hostPrefix = DriveRoot();
        std::u16string::size_type start = 3;  // after "C:\"
        // For "C:\ab\c.bat" (11 units) start goes 3, 6, 12, giving the items "ab" and "c.bat".
        // Empty parts between backslashes add no item.
        while (start <= path_.size()) {
            std::u16string::size_type end = path_.find(u'\\', start);
            if (end == std::u16string::npos) end = path_.size();
            if (end > start) {
                ShellLinkPathItem item;
                item.name = path_.substr(start, end - start);
                hostPrefix += "/" + ToUtf8(item.name.c_str());
                struct stat info;
                const bool exists = stat(hostPrefix.c_str(), &info) == 0;
                // A part with a backslash after it counts as a folder even when the host lacks it;
                // the last part needs stat to say so.
                item.isDirectory = end < path_.size() || (exists && S_ISDIR(info.st_mode));
                if (exists) {
                    item.fileSize = S_ISDIR(info.st_mode) ? 0 : static_cast<uint32_t>(info.st_size);
                    // POSIX stat has no creation time, so the modification time stands in for it.
                    item.creationTime = FileTime(info.st_mtim);
                    item.accessTime = FileTime(info.st_atim);
                    item.writeTime = FileTime(info.st_mtim);
                }
                // Overwritten for each item, so the last one decides.
                link.targetExists = exists && end == path_.size();
                link.items.push_back(item);
            }
            start = end + 1;
        }
        return true;
    }

    uint32_t references_ = 1;
    std::u16string path_, description_, workingDirectory_;
    bool hasPath_ = false, hasDescription_ = false, hasWorkingDirectory_ = false;
};

}  // namespace
}  // namespace standin

using namespace standin;

HRESULT CoInitialize(void*) {
    if (Fails("CoInitialize")) return E_FAIL;
    // A nested call returns S_FALSE, which is still a success and needs its own CoUninitialize.
    return ApartmentCount()++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (ApartmentCount() > 0) --ApartmentCount();
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (ApartmentCount() == 0) return CO_E_NOTINITIALIZED;
    if (Fails("CoCreateInstance") || !IsEqualGUID(clsid, CLSID_ShellLink) || outer || !(context & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    // The new object holds one reference and a successful query adds the caller's. Release then
    // drops the first: the caller's remains, or after a failed query the object is deleted.
    ShellLink* link = new ShellLink;
    const HRESULT result = link->QueryInterface(iid, object);
    link->Release();
    return result;
}
