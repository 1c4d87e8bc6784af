#include "Base/Platform/VSysDir.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Deeper trees are left in place rather than holding one descriptor per level without bound.
constexpr int kMaxRemoveDepth = 400;

// Empties the folder open at fd (which this call takes over and closes).
void RemoveContents(int fd, int depth) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        struct stat st;
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            (void)unlinkat(dirfd(dir), name, 0);
            continue;
        }
        if (depth >= kMaxRemoveDepth) continue;
        // O_NOFOLLOW: if the folder was swapped for a link since fstatat, the open fails and
        // the link itself is unlinked below instead of being entered.
        const int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            RemoveContents(child, depth + 1);
            (void)unlinkat(dirfd(dir), name, AT_REMOVEDIR);
        } else if (errno == ELOOP || errno == ENOTDIR) {
            (void)unlinkat(dirfd(dir), name, 0);
        }
    }
    closedir(dir);
}

}  // namespace

int VSysListDir(const char* path, VSysDirCallback callback, void* user) {
    return VSysListDirMatching(path, nullptr, callback, user);
}

int VSysListDirMatching(const char* path, VSysDirNameFilter filter, VSysDirCallback callback, void* user) {
    if (!path || !*path) return EINVAL;
    DIR* dir = opendir(path);
    if (!dir) return errno ? errno : EIO;
    int result = 0;
    for (;;) {
        errno = 0;
        dirent* e = readdir(dir);
        if (!e) {
            result = errno;
            break;
        }
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (filter && !filter(name, user)) continue;
        VSysDirItem item = {};
        item.name = name;
        item.hidden = name[0] == '.';
        struct stat st;
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) {
                item.isLink = 1;
                struct stat target;
                // A link to a folder counts as a folder (that is not entered unless asked).
                if (fstatat(dirfd(dir), name, &target, 0) == 0) st = target;
            }
            item.isDir = S_ISDIR(st.st_mode);
            if (!item.isDir) {
                item.size = st.st_size;
                item.diskSize = int64_t(st.st_blocks) * 512;
            }
            item.modified = st.st_mtim.tv_sec > 0 ? int64_t(st.st_mtim.tv_sec) : 0;
        }
        if (callback && !callback(item, user)) break;
    }
    closedir(dir);
    return result;
}

void VSysRemoveTree(const char* path) {
    if (!path || !*path) return;
    struct stat st;
    if (lstat(path, &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        (void)unlink(path);
        return;
    }
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) (void)unlink(path);
        return;
    }
    RemoveContents(fd, 1);
    (void)rmdir(path);
}

bool VSysMakePrivateDirExclusive(const char* path) { return path && *path && mkdir(path, 0700) == 0; }

int32_t VSysProcessId() { return int32_t(getpid()); }
