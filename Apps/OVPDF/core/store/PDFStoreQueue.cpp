// The open-request queue ("ipc_open_queue.txt": one normalised path per line, oldest first) and
// the path tests every open, save, record, queue and reveal asks first.
//
// The queue file is shared with a second start of the program, which appends while the running
// instance pops; both rewrite the whole file. Every read-modify-write therefore holds an
// exclusive file lock on "ipc_open_queue.lock" beside it (after the store lock of its own
// process), so a request appended during a pop is never lost or handed out twice.
#include "Apps/OVPDF/core/store/PDFStoreState.h"

#include "Base/File/VFile.h"
#include "Base/Memory/VMemory.h"
#include "Base/Path/VPath.h"
#include "Base/Platform/VSysFile.h"
#include "Base/Platform/VSysFileLock.h"

#include <cstring>

namespace {

constexpr const char* kQueueFile = "ipc_open_queue.txt";
constexpr const char* kQueueLockFile = "ipc_open_queue.lock";

inline char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 in any letter case.
bool IsDosDeviceName(const VString& name) {
    const int32_t n = name.Length();
    if (n == 3) {
        char up[4] = {FoldAscii(name.CharAt(0)), FoldAscii(name.CharAt(1)), FoldAscii(name.CharAt(2)), 0};
        return std::strcmp(up, "CON") == 0 || std::strcmp(up, "PRN") == 0 || std::strcmp(up, "AUX") == 0 ||
               std::strcmp(up, "NUL") == 0;
    }
    if (n == 4) {
        char up[4] = {FoldAscii(name.CharAt(0)), FoldAscii(name.CharAt(1)), FoldAscii(name.CharAt(2)), 0};
        const char digit = name.CharAt(3);
        return (std::strcmp(up, "COM") == 0 || std::strcmp(up, "LPT") == 0) && digit >= '1' && digit <= '9';
    }
    return false;
}

// The kernel's own trees: devices, processes and kernel objects are never documents and never
// save targets.
bool IsUnderSystemTree(const char* absolute) {
    if (!absolute) return true;
    for (const char* root : {"/dev", "/proc", "/sys"}) {
        const size_t n = std::strlen(root);
        if (std::strncmp(absolute, root, n) == 0 && (absolute[n] == '\0' || absolute[n] == '/')) return true;
    }
    return false;
}

// Lexically absolute form of path (no link resolved); empty when it cannot be made.
VString FullPath(const VString& path) {
    char* full = VToFullPathW(path.Data());
    VString out(full);
    VFree(full);
    return out;
}

// path with every link resolved; empty when some component is missing.
VString RealPath(const VString& path) {
    char* real = VSysRealPath(path.Data());
    VString out(real);
    VFree(real);
    return out;
}

// Holds the store lock of this process and the file lock between processes for one queue
// change. Without the file lock the change would race the other process, so it is refused.
class QueueLock {
public:
    QueueLock() : guard_(StoreLock()), handle_(VSysLockFileExclusive(StoreFilePath(kQueueLockFile).Data())) {}
    ~QueueLock() { VSysUnlockFile(handle_); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
    bool Held() const { return handle_ != -1 && handle_ != 0; }

private:
    VLockGuard guard_;
    VSysHandle handle_;
};

VString ReadQueue(const VString& path) {
    const VByteBuffer bytes = VReadFileBytes(path.Data());
    return VString(reinterpret_cast<const char*>(bytes.Data()), int32_t(bytes.Size()));
}

}  // namespace

bool PDFStore::IsUnsafeRemoteOrDevicePath(const VString& path) {
    VString text(path);
    text.Trim();
    const int32_t n = text.Length();
    if (n == 0 || n > kMaxPathBytes) return true;
    const char c0 = text.CharAt(0), c1 = text.CharAt(1);
    if ((c0 == '\\' && c1 == '\\') || (c0 == '/' && c1 == '/')) return true;
    for (int32_t i = 0; i < n; ++i)
        if (static_cast<uint8_t>(text.CharAt(i)) < 0x20) return true;
    if (text.Find("://") >= 0) return true;
    if (n >= 5 && text.Left(5).CompareNoCase("file:") == 0) return true;
    VString name = VPathFileName(VPathNormalize(text));
    const int32_t dot = name.FindChar('.');
    if (dot >= 0) name = name.Left(dot);
    name.Trim();
    return IsDosDeviceName(name);
}

bool PDFStore::IsOpenableRegularFile(const VString& path) {
    if (IsUnsafeRemoteOrDevicePath(path)) return false;
    VString normal = VPathNormalize(path);
    const VString real = RealPath(normal);
    if (real.IsEmpty() || IsUnderSystemTree(real.Data())) return false;
    VFileInfo info;
    return VSysStat(real.Data(), &info) && info.is_file;
}

bool PDFStore::IsSafeSaveTarget(const VString& path) {
    if (IsUnsafeRemoteOrDevicePath(path)) return false;
    const VString full = FullPath(VPathNormalize(path));
    if (full.IsEmpty() || IsUnderSystemTree(full.Data())) return false;
    // A rename over a device, FIFO, folder or link would replace it; only a regular file or
    // nothing may stand at the path.
    VFileInfo info;
    if (VSysLStat(full.Data(), &info) && !info.is_file) return false;
    const VString folder = RealPath(VPathDirName(full));
    return !folder.IsEmpty() && !IsUnderSystemTree(folder.Data()) && VIsDirectory(folder.Data());
}

bool PDFStore::QueueOpenPath(const VString& path) {
    StoreLazyStart();
    if (path.IsEmpty() || IsUnsafeRemoteOrDevicePath(path)) return false;
    const VString normal = VPathNormalize(path);
    if (IsUnsafeRemoteOrDevicePath(normal) || !StoreIsStorablePath(normal) || !VPathExists(normal.Data()))
        return false;
    QueueLock lock;
    if (!lock.Held()) return false;
    const VString file = StoreFilePath(kQueueFile);
    VString text = ReadQueue(file);
    if (!text.IsEmpty() && text.CharAt(text.Length() - 1) != '\n') text.AppendChar('\n');
    text.Append(normal);
    text.AppendChar('\n');
    return StoreWriteFile(file, text);
}

bool PDFStore::PopQueuedOpenPath(VString& path) {
    StoreLazyStart();
    path.Clear();
    const VString file = StoreFilePath(kQueueFile);
    if (!VPathExists(file.Data())) return false;
    QueueLock lock;
    if (!lock.Held()) return false;
    const VString text = ReadQueue(file);
    // A name is taken byte for byte, since it may begin or end with a blank. Only a carriage
    // return before the line feed (a line another program wrote) is dropped: no queued name
    // holds a control byte. Lines of white space alone are passed over.
    VString first, rest;
    for (int32_t start = 0; start < text.Length() && first.IsEmpty();) {
        int32_t end = text.FindCharFrom('\n', start);
        if (end < 0) end = text.Length();
        int32_t length = end - start;
        if (length > 0 && text.CharAt(start + length - 1) == '\r') --length;
        VString line = text.Substr(start, length);
        VString trimmed(line);
        trimmed.Trim();
        if (!trimmed.IsEmpty()) {
            first = line;
            rest = end < text.Length() ? text.SubstrFrom(end + 1) : VString();
        }
        start = end + 1;
    }
    if (first.IsEmpty()) return false;
    // A request that cannot be taken off stays queued rather than being opened twice.
    if (!StoreWriteFile(file, rest)) return false;
    path = first;
    return true;
}
