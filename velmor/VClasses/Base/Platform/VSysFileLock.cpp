#include "Base/Platform/VSysFileLock.h"

#include "Base/Memory/VMemory.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

VSysHandle LockFile(const char* path, bool wait, bool* busy) {
    if (busy) *busy = false;
    if (!path || !*path) return -1;
    int fd;
    do {
        fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // Descriptor 0 is "no handle" for the rest of the layer; keep it out of our hands.
    if (fd == 0) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        if (moved < 0) return -1;
        fd = moved;
    }
    int rc;
    do {
        rc = flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (busy) *busy = errno == EWOULDBLOCK;
        ::close(fd);
        return -1;
    }
    return VSysHandle(fd);
}

}  // namespace

VSysHandle VSysLockFileExclusive(const char* path) { return LockFile(path, true, nullptr); }

VSysHandle VSysTryLockFileExclusive(const char* path, bool* busy) { return LockFile(path, false, busy); }

void VSysUnlockFile(VSysHandle handle) {
    if (handle == 0 || handle == -1) return;
    (void)flock(handle, LOCK_UN);
    ::close(handle);
}

char* VSysRealPath(const char* path) {
    if (!path || !*path) return nullptr;
    char* resolved = realpath(path, nullptr);
    if (!resolved) return nullptr;
    const size_t n = std::strlen(resolved);
    char* out = static_cast<char*>(VMalloc(n + 1));
    if (out) std::memcpy(out, resolved, n + 1);
    free(resolved);
    return out;
}
