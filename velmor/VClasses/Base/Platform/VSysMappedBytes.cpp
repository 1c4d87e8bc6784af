#include "Base/Platform/VSysMappedBytes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One live view. start and length are what the fault handler reads (atomically, without locks);
// the rest is written under g_slotsLock before the view is published and read by its owners.
struct MappedSlot {
    std::atomic<uintptr_t> start{0};   // the first byte of the file's pages; 0: free slot
    std::atomic<uintptr_t> length{0};  // bytes of the file's pages (whole pages)
    std::atomic<int32_t> cut{0};       // a fault past the file's end was answered with zeros
    uint8_t* region = nullptr;         // the prefix page, then the file's pages
    size_t regionBytes = 0;
    int fd = -1;  // kept for the change checks
    struct stat facts {};
};

MappedSlot g_slots[kVSysMappedBytesMax];
std::mutex g_slotsLock;
struct sigaction g_previousBus;

size_t PageBytes() {
    static const size_t bytes = size_t(sysconf(_SC_PAGESIZE));
    return bytes;
}

MappedSlot* SlotHolding(uintptr_t address) {
    for (MappedSlot& slot : g_slots) {
        const uintptr_t start = slot.start.load(std::memory_order_acquire);
        if (start != 0 && address >= start && address - start < slot.length.load(std::memory_order_relaxed))
            return &slot;
    }
    return nullptr;
}

// A read past the end of a file cut short under its view: a zero page takes the missing page's
// place and the read is retried. Every other SIGBUS goes to the handler that was there before.
void OnBusFault(int signal, siginfo_t* info, void* context) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (info->si_code == BUS_ADRERR) {
        if (MappedSlot* slot = SlotHolding(address)) {
            const uintptr_t page = address & ~uintptr_t(PageBytes() - 1);
            const int saved = errno;
            void* zero = mmap(reinterpret_cast<void*>(page), PageBytes(), PROT_READ,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            errno = saved;
            if (zero != MAP_FAILED) {
                slot->cut.store(1, std::memory_order_relaxed);
                return;
            }
        }
    }
    if (g_previousBus.sa_flags & SA_SIGINFO) {
        if (g_previousBus.sa_sigaction != nullptr) g_previousBus.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN) {
        g_previousBus.sa_handler(signal);
        return;
    }
    // The default action: put it back. A fault's instruction runs again and ends the process; a
    // signal that was sent is sent again.
    sigaction(SIGBUS, &g_previousBus, nullptr);
    if (info->si_code <= 0) raise(signal);
}

// Installs the handler unless it is already the one in place (another part of the program, such
// as a crash reporter, may have installed its own since; it becomes the one faults are passed to).
void InstallBusHandler() {
    struct sigaction current;
    if (sigaction(SIGBUS, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnBusFault) return;
    g_previousBus = current;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = OnBusFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigaction(SIGBUS, &action, nullptr);
}

bool SameFacts(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

namespace {

// The view of the first size bytes of fd, then tailSize bytes of tail right after them.
VByteBuffer MapWithTail(int fd, int64_t size, const uint8_t* tail, int64_t tailSize) {
    if (fd < 0 || size <= 0 || tailSize < 0 || (tailSize > 0 && tail == nullptr) ||
        size + tailSize > int64_t(VByteBuffer::kMaxSize))
        return VByteBuffer();
    struct stat facts;
    if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size < size) return VByteBuffer();
    const size_t page = PageBytes();
    // Without a tail the file's pages are mapped whole (the last one zero-filled past the end).
    // With one, only the file's whole pages are mapped; its last part and the tail are read into
    // pages of their own, so that nothing written ever lies in the file's view.
    const size_t fileBytes =
        tailSize == 0 ? (size_t(size) + page - 1) & ~(page - 1) : size_t(size) & ~(page - 1);
    const size_t restBytes = size_t(size) - std::min(size_t(size), fileBytes) + size_t(tailSize);
    const size_t tailPages = tailSize == 0 ? 0 : (restBytes + page - 1) & ~(page - 1);
    if (fileBytes == 0) return VByteBuffer();
    const size_t regionBytes = page + fileBytes + tailPages;

    std::lock_guard<std::mutex> lock(g_slotsLock);
    MappedSlot* slot = nullptr;
    for (MappedSlot& s : g_slots) {
        if (s.start.load(std::memory_order_relaxed) == 0 && s.region == nullptr) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) return VByteBuffer();
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return VByteBuffer();
    // One reservation: a writable page for the block's prefix, then the file's pages in place.
    void* region = mmap(nullptr, regionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        close(own);
        return VByteBuffer();
    }
    auto* base = static_cast<uint8_t*>(region);
    if (mmap(base + page, fileBytes, PROT_READ, MAP_PRIVATE | MAP_FIXED, own, 0) == MAP_FAILED) {
        munmap(region, regionBytes);
        close(own);
        return VByteBuffer();
    }
    if (tailSize > 0) {
        uint8_t* rest = base + page + fileBytes;
        const size_t part = size_t(size) - fileBytes;
        // A file cut short since it was measured reads short: the view is then refused.
        if ((part > 0 && pread(own, rest, part, off_t(fileBytes)) != ssize_t(part))) {
            munmap(region, regionBytes);
            close(own);
            return VByteBuffer();
        }
        std::memcpy(rest + part, tail, size_t(tailSize));
        mprotect(rest, tailPages, PROT_READ);
    }
    InstallBusHandler();
    slot->region = base;
    slot->regionBytes = regionBytes;
    slot->fd = own;
    slot->facts = facts;
    slot->cut.store(0, std::memory_order_relaxed);
    slot->length.store(fileBytes, std::memory_order_relaxed);
    slot->start.store(reinterpret_cast<uintptr_t>(base + page), std::memory_order_release);

    VByteBuffer bytes;
    bytes.Attach(VByteBuffer::PlaceForeignBlock(base + page - VByteBuffer::kBlockPrefixBytes,
                                                uint32_t(size + tailSize)));
    return bytes;
}

}  // namespace

VByteBuffer VSysMapFileBytes(int fd, int64_t size) { return MapWithTail(fd, size, nullptr, 0); }

VByteBuffer VSysMappedBytesWithTail(const VByteBuffer& view, const uint8_t* tail, int64_t tailSize) {
    if (!view.IsForeign()) return VByteBuffer();
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(g_slotsLock);
        const MappedSlot* slot = SlotHolding(reinterpret_cast<uintptr_t>(view.Data()));
        if (slot == nullptr) return VByteBuffer();
        fd = fcntl(slot->fd, F_DUPFD_CLOEXEC, 0);
    }
    if (fd < 0) return VByteBuffer();
    VByteBuffer joined = MapWithTail(fd, int64_t(view.Size()), tail, tailSize);
    close(fd);
    return joined;
}

bool VSysIsMappedBytes(const uint8_t* data) {
    return data != nullptr && SlotHolding(reinterpret_cast<uintptr_t>(data)) != nullptr;
}

bool VSysMappedBytesChanged(const VByteBuffer& bytes) {
    if (!bytes.IsForeign()) return false;
    std::lock_guard<std::mutex> lock(g_slotsLock);
    MappedSlot* slot = SlotHolding(reinterpret_cast<uintptr_t>(bytes.Data()));
    if (slot == nullptr) return false;
    if (slot->cut.load(std::memory_order_relaxed)) return true;
    struct stat now;
    return fstat(slot->fd, &now) != 0 || !SameFacts(now, slot->facts);
}

bool VSysReadMappedBytes(const uint8_t* data, int64_t length, uint8_t* out) {
    if (data == nullptr || out == nullptr || length <= 0) return false;
    const uintptr_t from = reinterpret_cast<uintptr_t>(data);
    const MappedSlot* slot = SlotHolding(from);
    if (slot == nullptr) return false;
    const uintptr_t start = slot->start.load(std::memory_order_relaxed);
    const uintptr_t end = start + slot->length.load(std::memory_order_relaxed);
    if (uintptr_t(length) > end - from) return false;
    // The caller holds the view, so its descriptor stays open; the file's bytes at the range's
    // offset are the view's (the mapping is private and never written).
    int64_t done = 0;
    while (done < length) {
        const ssize_t got = pread(slot->fd, out + done, size_t(length - done), off_t(from - start) + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += got;
    }
    return true;
}

void VSysDropMappedPages(const uint8_t* data, int64_t length) {
    if (data == nullptr || length <= 0) return;
    const uintptr_t from = reinterpret_cast<uintptr_t>(data);
    MappedSlot* slot = SlotHolding(from);
    if (slot == nullptr) return;
    const size_t page = PageBytes();
    const uintptr_t start = slot->start.load(std::memory_order_relaxed);
    const uintptr_t end = start + slot->length.load(std::memory_order_relaxed);
    const uintptr_t first = (from + page - 1) & ~uintptr_t(page - 1);
    uintptr_t last = (from + uintptr_t(length)) & ~uintptr_t(page - 1);
    if (last > end) last = end;
    // The view is read-only and private: nothing written is lost, the pages come back from the
    // file (or, past a cut, as the zero pages put there).
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void VSysUnmapBytes(uint8_t* data) {
    std::lock_guard<std::mutex> lock(g_slotsLock);
    for (MappedSlot& slot : g_slots) {
        if (slot.start.load(std::memory_order_relaxed) != reinterpret_cast<uintptr_t>(data)) continue;
        slot.start.store(0, std::memory_order_release);
        slot.length.store(0, std::memory_order_relaxed);
        munmap(slot.region, slot.regionBytes);
        close(slot.fd);
        slot.region = nullptr;
        slot.regionBytes = 0;
        slot.fd = -1;
        return;
    }
}
