#include "Base/Platform/VSysFile.h"

#include "Base/Memory/VMemory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

inline bool IsHandle(VSysHandle handle) { return handle != 0 && handle != -1; }

int OpenFlags(uint32_t flags) {
    const bool read = flags & (kVSysOpenRead | kVSysOpenReadWrite);
    const bool write = flags & (kVSysOpenWrite | kVSysOpenReadWrite);
    const bool append = flags & kVSysOpenAppend;
    const bool truncate = flags & kVSysOpenTruncate;
    int os = O_CLOEXEC;
    // Writes go to the end of the file when the handle may only append: append without
    // truncate, or append with truncate when the caller asked for no write access of its own.
    const bool appendOnly = append && (!truncate || !write);
    const bool canWrite = write || append;
    if (read && canWrite) os |= O_RDWR;
    else if (canWrite) os |= O_WRONLY;
    else os |= O_RDONLY;
    if (appendOnly) os |= O_APPEND;
    if (flags & kVSysOpenCreate) {
        os |= O_CREAT;
        if (flags & kVSysOpenExclusive) os |= O_EXCL;
        else if (truncate) os |= O_TRUNC;
    } else if (truncate) {
        os |= O_TRUNC;
    }
    return os;
}

// A write to a pipe or socket whose reader has gone raises SIGPIPE, which would end the process
// (say, its output piped into a program that quit); the caller is owed -1 instead. SIGPIPE is
// blocked on this thread for the one call, and a SIGPIPE the call raised is taken off again.
class ScopedNoSigpipe {
public:
    ScopedNoSigpipe() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_) == 0;
    }
    ~ScopedNoSigpipe() {
        if (!blocked_) return;
        const int savedErrno = errno;
        if (!wasPending_ && savedErrno == EPIPE) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipeOnly_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        errno = savedErrno;
    }
    ScopedNoSigpipe(const ScopedNoSigpipe&) = delete;
    ScopedNoSigpipe& operator=(const ScopedNoSigpipe&) = delete;

private:
    sigset_t pipeOnly_;
    sigset_t previous_;
    bool wasPending_ = false;
    bool blocked_ = false;
};

void ZeroInfo(VFileInfo* info) { std::memset(info, 0, sizeof *info); }

int64_t Seconds(int64_t s) { return s < 0 ? 0 : s; }

bool IsHiddenName(const char* path) {
    size_t end = std::strlen(path);
    while (end > 1 && path[end - 1] == '/') --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    const size_t n = end - start;
    if (n == 0 || path[start] != '.') return false;
    if (n == 1 || (n == 2 && path[start + 1] == '.')) return false;
    return true;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// A copy of the path without trailing '/' (the root kept), from VMalloc; null when there is
// nothing to strip or no memory.
char* WithoutTrailingSlashes(const char* path) {
    size_t n = std::strlen(path);
    if (n < 2 || path[n - 1] != '/') return nullptr;
    while (n > 1 && path[n - 1] == '/') --n;
    char* copy = static_cast<char*>(VMalloc(n + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, path, n);
    copy[n] = 0;
    return copy;
}

// The kernel resolves a link named with a trailing '/' even when asked not to follow links. A
// caller that asks about "link/" without following means the link itself: a tree delete must
// remove the link, never walk into its target.
bool StatNoFollow(const char* path, struct statx* sx) {
    if (char* stripped = WithoutTrailingSlashes(path)) {
        const bool isLink = statx(AT_FDCWD, stripped, AT_SYMLINK_NOFOLLOW, kStatxMask, sx) == 0 &&
                            (sx->stx_mode & S_IFMT) == S_IFLNK;
        VFree(stripped);
        if (isLink) return true;
    }
    return statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, kStatxMask, sx) == 0;
}

bool StatPath(const char* path, VFileInfo* info, bool follow) {
    if (!info) return false;
    ZeroInfo(info);
    if (!path) return false;
    struct statx sx;
    const bool found = follow ? statx(AT_FDCWD, path, 0, kStatxMask, &sx) == 0 : StatNoFollow(path, &sx);
    if (!found) return false;
    const uint16_t type = sx.stx_mode & S_IFMT;
    if (type == S_IFLNK) {
        info->is_link = 1;
    } else if (type == S_IFDIR) {
        info->is_dir = 1;
    } else if (type == S_IFREG) {
        // Only regular files count as files: reading a FIFO or a device as a document would block
        // or never end.
        info->is_file = 1;
    }
    info->is_hidden = IsHiddenName(path) ? 1 : 0;
    info->size = int64_t(sx.stx_size);
    info->created = Seconds((sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec);
    info->accessed = Seconds(sx.stx_atime.tv_sec);
    info->modified = Seconds(sx.stx_mtime.tv_sec);
    return true;
}

}  // namespace

VSysHandle VSysOpen(const char* path, uint32_t flags, uint32_t mode) {
    if (!path) return -1;
    int fd;
    do {
        fd = open(path, OpenFlags(flags), mode_t(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (fd == 0) {
        // Descriptor 0 reads as "no handle" to every caller; move the file to a higher number.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int saved = errno;
        close(fd);
        if (moved < 0) {
            errno = saved;
            return -1;
        }
        fd = moved;
    }
    return VSysHandle(fd);
}

int32_t VSysWrite(VSysHandle handle, const void* bytes, int32_t length) {
    if (!IsHandle(handle) || length < 0) return -1;
    if (!bytes || length == 0) return 0;
    ScopedNoSigpipe noSigpipe;
    ssize_t n;
    do {
        n = write(handle, bytes, size_t(length));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : int32_t(n);
}

int32_t VSysWriteAt(VSysHandle handle, const void* bytes, int32_t length, int64_t offset) {
    if (!IsHandle(handle) || length < 0 || offset < 0) return -1;
    if (length == 0) return 0;
    if (!bytes) return -1;
    ScopedNoSigpipe noSigpipe;
    ssize_t n;
    do {
        n = pwrite(handle, bytes, size_t(length), off_t(offset));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : int32_t(n);
}

bool VSysFlush(VSysHandle handle) {
    if (!IsHandle(handle)) return false;
    int r;
    do {
        r = fsync(handle);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

void VSysCloseHandle(VSysHandle handle) {
    // close() is not retried on EINTR: on Linux the descriptor is already released.
    if (IsHandle(handle)) close(handle);
}

VSysHandle VSysStdout() { return STDOUT_FILENO; }
VSysHandle VSysStderr() { return STDERR_FILENO; }

bool VSysDeleteFile(const char* path) { return path && unlink(path) == 0; }

bool VSysRmdir(const char* path) { return path && rmdir(path) == 0; }

bool VSysMkdir(const char* path, uint32_t mode) { return path && mkdir(path, mode_t(mode)) == 0; }

bool VSysRename(const char* from, const char* to) { return from && to && rename(from, to) == 0; }

bool VSysStat(const char* path, VFileInfo* info) { return StatPath(path, info, true); }

bool VSysLStat(const char* path, VFileInfo* info) { return StatPath(path, info, false); }

bool VSysIsLinkW(const char* path) {
    if (!path || !*path) return false;
    struct statx sx;
    return StatNoFollow(path, &sx) && (sx.stx_mode & S_IFMT) == S_IFLNK;
}

char* VToFullPathW(const char* path) {
    if (!path || !*path) return nullptr;
    const size_t pathLength = std::strlen(path);
    char* cwd = nullptr;
    size_t cwdLength = 0;
    if (path[0] != '/') {
        for (size_t room = 256; room <= (size_t(1) << 20); room *= 2) {
            cwd = static_cast<char*>(VMalloc(room));
            if (!cwd) return nullptr;
            if (getcwd(cwd, room)) break;
            const int err = errno;
            VFree(cwd);
            cwd = nullptr;
            if (err != ERANGE) return nullptr;
        }
        if (!cwd) return nullptr;
        cwdLength = std::strlen(cwd);
    }
    // The result is never longer than "/" + cwd + "/" + path.
    char* out = static_cast<char*>(VMalloc(cwdLength + pathLength + 3));
    if (!out) {
        VFree(cwd);
        return nullptr;
    }
    size_t length = 0;
    out[length++] = '/';
    auto addComponents = [&](const char* text, size_t n) {
        size_t i = 0;
        while (i < n) {
            while (i < n && text[i] == '/') ++i;
            size_t start = i;
            while (i < n && text[i] != '/') ++i;
            const size_t part = i - start;
            if (part == 0 || (part == 1 && text[start] == '.')) continue;
            if (part == 2 && text[start] == '.' && text[start + 1] == '.') {
                // Back to the previous separator, never past the root.
                while (length > 1 && out[length - 1] != '/') --length;
                if (length > 1) --length;
                continue;
            }
            if (length > 1) out[length++] = '/';
            std::memcpy(out + length, text + start, part);
            length += part;
        }
    };
    if (cwd) addComponents(cwd, cwdLength);
    addComponents(path, pathLength);
    out[length] = 0;
    VFree(cwd);
    return out;
}
