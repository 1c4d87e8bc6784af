#include "Base/Platform/VSysFileMap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

bool VSysFileMap::Open(const char* path, int64_t maxBytes) {
    Close();
    if (path == nullptr) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    void* view = MAP_FAILED;
    // A FIFO or a device is refused before anything is read from it.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= maxBytes)
        view = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (view == MAP_FAILED) return false;
    data_ = static_cast<const uint8_t*>(view);
    size_ = int64_t(st.st_size);
    return true;
}

void VSysFileMap::Close() {
    if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_t(size_));
    data_ = nullptr;
    size_ = 0;
}
