#include "Base/Platform/VSysPrivateFile.h"

#include "Base/Platform/VSysRandom.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void SyncParentFolder(const char* path) {
    char folder[4096];
    const size_t n = std::strlen(path);
    if (n >= sizeof folder) return;
    std::memcpy(folder, path, n + 1);
    char* slash = std::strrchr(folder, '/');
    if (!slash) return;
    if (slash == folder) slash[1] = '\0';
    else *slash = '\0';
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

}  // namespace

bool VSysEnsurePrivateDir(const char* path) {
    if (!path || !*path) return false;
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 0777) != 0700 && chmod(path, 0700) != 0) return false;
    return true;
}

int32_t VSysReadPrivateFile(const char* path, uint8_t* buffer, int32_t size) {
    if (!path || !buffer || size <= 0) return -1;
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    int32_t result = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
        st.st_size == size) {
        int32_t done = 0;
        while (done < size) {
            const ssize_t n = read(fd, buffer + done, size_t(size - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += int32_t(n);
        }
        if (done == size) result = size;
    }
    close(fd);
    return result;
}

bool VSysCreatePrivateFile(const char* path, const void* data, int32_t size) {
    if (!path || !data || size <= 0) return false;
    uint8_t random[8];
    if (!VRandomBytes(random, sizeof random)) return false;
    char temporary[4200];
    const int written =
        std::snprintf(temporary, sizeof temporary, "%s.new-%02x%02x%02x%02x%02x%02x%02x%02x", path, random[0],
                      random[1], random[2], random[3], random[4], random[5], random[6], random[7]);
    if (written <= 0 || size_t(written) >= sizeof temporary) return false;
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = VSysWriteAll(fd, static_cast<const uint8_t*>(data), size) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    // link() never replaces an existing name, so a concurrent creator's file is kept.
    ok = ok && link(temporary, path) == 0;
    (void)unlink(temporary);
    if (ok) SyncParentFolder(path);
    return ok;
}

bool VSysWriteAll(int fd, const void* data, int32_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    int32_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, bytes + done, size_t(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += int32_t(n);
    }
    return true;
}
