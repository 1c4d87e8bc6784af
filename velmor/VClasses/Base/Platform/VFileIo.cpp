#include "Base/Platform/VFileIo.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysFault.h"
#include "Base/Platform/VSysFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

VSysFault g_faults[kVFileIoOpCount];
std::atomic<int32_t> g_transferCap{0};

// True when the injected fault for op fails this call (errno is set then).
bool Injected(VFileIoOp op) { return g_faults[op].Hit(); }

int32_t Capped(int32_t length) {
    const int32_t cap = g_transferCap.load(std::memory_order_relaxed);
    return cap > 0 && length > cap ? cap : length;
}

// Opens without blocking on a FIFO or device, then keeps the descriptor only for a regular
// file.
int OpenRegular(const char* path, int flags, mode_t mode) {
    if (!path || !*path) return -1;
    int fd;
    do {
        fd = Injected(kVFileIoOpOpen) ? -1 : ::open(path, flags | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Regular files never block anyway; clear the flag so the descriptor behaves plainly.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool ValidHandle(int64_t handle) { return handle >= 0 && handle <= INT_MAX; }

}  // namespace

int64_t VFileIoOpenRead(const char* path) {
    const int fd = OpenRegular(path, O_RDONLY, 0);
    if (fd >= 0) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

int64_t VFileIoOpenWrite(const char* path, int32_t disposition) {
    int flags = O_WRONLY;
    switch (disposition) {
    case kVFileCreateNew: flags |= O_CREAT | O_EXCL; break;
    case kVFileCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case kVFileOpenExisting: break;
    case kVFileOpenAlways: flags |= O_CREAT; break;
    case kVFileTruncateExisting: flags |= O_TRUNC; break;
    default: return -1;
    }
    // O_TRUNC on a FIFO or device would act before the regular-file check; open first, then
    // truncate once the file is known to be regular.
    const bool truncate = (flags & O_TRUNC) != 0;
    const int fd = OpenRegular(path, flags & ~O_TRUNC, 0666);
    if (fd < 0) return -1;
    if (truncate) {
        int rc;
        do {
            rc = ftruncate(fd, 0);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

void VFileIoClose(int64_t handle) {
    // close is not retried on EINTR: on Linux the descriptor is gone whatever it returns.
    if (ValidHandle(handle)) ::close(int(handle));
}

int32_t VFileIoRead(int64_t handle, void* buffer, int32_t length) {
    if (!ValidHandle(handle) || length < 0 || (!buffer && length > 0)) return -1;
    if (length == 0) return 0;
    for (;;) {
        const ssize_t got =
            Injected(kVFileIoOpRead) ? -1 : ::read(int(handle), buffer, size_t(Capped(length)));
        if (got >= 0) return int32_t(got);
        if (errno != EINTR) return -1;
    }
}

int32_t VFileIoWrite(int64_t handle, const void* buffer, int32_t length) {
    if (!ValidHandle(handle) || length < 0 || (!buffer && length > 0)) return -1;
    for (;;) {
        const ssize_t put =
            Injected(kVFileIoOpWrite) ? -1 : ::write(int(handle), buffer, size_t(Capped(length)));
        if (put >= 0) return int32_t(put);
        if (errno != EINTR) return -1;
    }
}

int64_t VFileIoSize(int64_t handle) {
    if (!ValidHandle(handle)) return -1;
    struct stat st;
    if (fstat(int(handle), &st) != 0) return -1;
    return int64_t(st.st_size);
}

bool VFileIoSeekEnd(int64_t handle) { return ValidHandle(handle) && lseek(int(handle), 0, SEEK_END) >= 0; }

bool VFileIoEmpty(int64_t handle) {
    return ValidHandle(handle) && ftruncate(int(handle), 0) == 0 && lseek(int(handle), 0, SEEK_SET) == 0;
}

bool VFileIoSync(int64_t handle) {
    if (!ValidHandle(handle)) return false;
    for (;;) {
        if (!Injected(kVFileIoOpSync) && fsync(int(handle)) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool VFileIoSetMode(int64_t handle, uint32_t mode) {
    if (!ValidHandle(handle)) return false;
    int rc;
    do {
        rc = fchmod(int(handle), mode_t(mode & 07777));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool VFileIoRename(const char* from, const char* to) {
    if (!from || !to || !*from || !*to) return false;
    if (Injected(kVFileIoOpRename)) return false;
    return VSysRename(from, to);
}

bool VFileIoUnlink(const char* path) {
    if (!path || !*path) return false;
    if (Injected(kVFileIoOpUnlink)) return false;
    return VSysDeleteFile(path);
}

bool VFileIoSyncParentDir(const char* path) {
    if (!path || !*path) return false;
    const char* slash = std::strrchr(path, '/');
    int fd;
    if (!slash) {
        fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else if (slash == path) {
        fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        const size_t n = size_t(slash - path);
        char stackDir[512];
        char* dir = n < sizeof stackDir ? stackDir : static_cast<char*>(VMalloc(n + 1));
        if (!dir) return false;
        std::memcpy(dir, path, n);
        dir[n] = '\0';
        fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir != stackDir) VFree(dir);
    }
    if (fd < 0) return false;
    bool ok;
    do {
        ok = fsync(fd) == 0;
    } while (!ok && errno == EINTR);
    ::close(fd);
    return ok;
}

VFileKind VFileIoProbe(const char* path, uint32_t* mode) {
    if (mode) *mode = 0;
    if (!path || !*path) return kVFileMissing;
    struct stat st;
    if (lstat(path, &st) != 0) return kVFileMissing;
    if (mode) *mode = uint32_t(st.st_mode & 07777);
    return S_ISREG(st.st_mode) ? kVFileRegular : kVFileOther;
}

void VFileIoFailForTesting(VFileIoOp op, int error, int32_t afterCalls, int32_t times) {
    if (op < 0 || op >= kVFileIoOpCount) return;
    g_faults[op].Arm(error, afterCalls, times);
}

void VFileIoLimitTransferForTesting(int32_t maxBytes) {
    g_transferCap.store(maxBytes < 0 ? 0 : maxBytes, std::memory_order_relaxed);
}

void VFileIoResetFaultsForTesting() {
    for (int op = 0; op < kVFileIoOpCount; ++op) VFileIoFailForTesting(VFileIoOp(op), 0, 0);
    VFileIoLimitTransferForTesting(0);
}
