#include "Base/Memory/VMemory.h"

#include "Base/Memory/VPoolAllocator.h"
#include "Base/Memory/VRuntimeHooks.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Start word values.
constexpr uint32_t kStartNone = 0;
constexpr uint32_t kStartRunning = 1;
constexpr uint32_t kStartReady = 2;

constexpr uint32_t kSlotCount = 3;
constexpr uint32_t kHeapSlotFlags = 8;
constexpr uint32_t kPoolSlotFlags = 64;

struct VAllocatorSlot {
    std::atomic<VAllocator*> allocator;  // null while the runtime is not started
    std::atomic<uint32_t> flags;  // 8 for the heap slots, 64 for the pool slot; bit 0 cleared at shutdown
    uint64_t counter;             // reset at start and shutdown
    void* reservedList;           // singly linked list of blocks freed at shutdown (nothing adds to it)
    void* reserved[1024];         // zeroed at start and shutdown
    pthread_mutex_t lock;         // taken only by shutdown
};

constinit VAllocatorSlot g_slots[kSlotCount] = {};
constinit std::atomic<uint32_t> g_startWord{kStartNone};
constinit std::atomic<bool> g_locksMade{false};
constinit VHeapAllocator g_heap0;

thread_local uint32_t t_slotIndex = 0;
thread_local bool t_inStartup = false;

inline void CpuPause() { __builtin_ia32_pause(); }

void ClearSlot(VAllocatorSlot& slot) {
    slot.allocator.store(nullptr, std::memory_order_relaxed);
    slot.flags.store(0, std::memory_order_relaxed);
    slot.counter = 0;
    slot.reservedList = nullptr;
    std::memset(slot.reserved, 0, sizeof slot.reserved);
}

// The slot allocators themselves are objects taken from slot 0's heap, whatever slot the
// starting thread has selected.
template <class T> T* NewOnHeap0() {
    void* block = g_heap0.Alloc(sizeof(T));
    return block ? ::new (block) T() : nullptr;
}

void BuildSlots() {
    if (g_heap0.Create(0, 0, 0)) {
        // A heap that cannot be created still leaves the object in place, answering null.
    }
    g_slots[0].allocator.store(&g_heap0, std::memory_order_release);
    g_slots[0].flags.store(kHeapSlotFlags, std::memory_order_relaxed);

    VHeapAllocator* heap1 = NewOnHeap0<VHeapAllocator>();
    if (heap1 && !heap1->Create(0, 4096, 0)) {
        // Kept without a heap: every request on slot 1 answers null.
    }
    g_slots[1].allocator.store(heap1, std::memory_order_release);
    g_slots[1].flags.store(kHeapSlotFlags, std::memory_order_relaxed);

    VPoolAllocator* pool = NewOnHeap0<VPoolAllocator>();
    if (pool) (void)pool->SetBacking(&g_heap0);
    g_slots[2].allocator.store(pool, std::memory_order_release);
    g_slots[2].flags.store(kPoolSlotFlags, std::memory_order_relaxed);
}

inline VAllocator* CurrentAllocator() {
    return g_slots[t_slotIndex].allocator.load(std::memory_order_acquire);
}

inline void EnsureStarted() {
    if (g_startWord.load(std::memory_order_acquire) != kStartReady && !t_inStartup) VRuntimeInit();
}

}  // namespace

// --- VAllocator base: aligned blocks ---

void* VAllocator::AlignedAlloc(uint64_t size, uint64_t alignment) {
    if (alignment < 8 || (alignment & (alignment - 1)) != 0) return nullptr;
    if (size == 0) size = 1;
    if (size > UINT64_MAX - alignment - 8) return nullptr;
    const uint64_t total = alignment + size + 7;
    if (total > kVAllocMaxRequest) return nullptr;
    void* raw = Alloc(total);
    if (!raw) return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(raw) + 8;
    const uintptr_t aligned = (first + alignment - 1) & ~uintptr_t(alignment - 1);
    std::memcpy(reinterpret_cast<void*>(aligned - 8), &raw, sizeof raw);
    return reinterpret_cast<void*>(aligned);
}

void VAllocator::AlignedFree(void* block) {
    if (!block) return;
    void* raw;
    std::memcpy(&raw, static_cast<char*>(block) - 8, sizeof raw);
    Free(raw);
}

// --- VHeapAllocator ---

namespace {

// Blocks this large are pixel buffers, decoded streams and archives that are written end to end
// right after they are made. Backing them with 2 MiB pages turns hundreds of page faults per block
// into a handful; the kernel uses them only where a whole aligned 2 MiB span lies inside the block.
constexpr uint64_t kHugePageAdviceFrom = uint64_t(4) << 20;
constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
// A block's part past its last whole huge page is given a huge page of its own once it is this
// large: faulting in that many 4 KiB pages one by one costs more than clearing one 2 MiB page
// (in a virtual machine each fault costs tens of microseconds). Smaller tails stay on 4 KiB
// pages. The price: a written block may hold up to 2 MiB - 256 KiB of its last huge page unused.
constexpr uint64_t kHugeTailFrom = uint64_t(256) << 10;

void* AdviseHugePages(void* block, uint64_t size) {
    if (block && size >= kHugePageAdviceFrom) {
        const uintptr_t start = (uintptr_t(block) + kHugePage - 1) & ~(kHugePage - 1);
        const uintptr_t end = (uintptr_t(block) + size) & ~(kHugePage - 1);
        // Only advice: a kernel without transparent huge pages refuses it and nothing changes.
        if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
    return block;
}

// A new block: a large one starts on a huge-page boundary, so that all of it (and, when its tail is
// large, the tail's huge page too) is backed by huge pages; a block at a random address loses the
// 4 KiB pages before its first boundary as well. It is still an ordinary C library block: free and
// realloc take it as any other.
void AdviseHeapGrowth();

void* NewBlock(uint64_t size) {
    if (size < kHugePageAdviceFrom) {
        void* block = std::malloc(size);
        AdviseHeapGrowth();
        return block;
    }
    uint64_t span = size;
    const uint64_t tail = size & (kHugePage - 1);
    if (tail >= kHugeTailFrom) span = size - tail + kHugePage;
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, span) != 0) return nullptr;
    return AdviseHugePages(block, span);
}

// The C library's allocator by default gives every block from 128 KiB up its own mapping and
// unmaps it on free, raising that threshold (up to 32 MiB) only after large blocks have come and
// gone. A decoder's scratch blocks of a few hundred KiB thus cost fresh pages, page faults and,
// in a process with worker threads, a TLB shootdown on every free. Fixed values from the start:
// blocks below the huge-block size come from the heaps and are reused; blocks of that size and
// more are mapped (aligned for huge pages, see NewBlock) and go back to the system when freed;
// a heap keeps up to 32 MiB of free memory at its top. Both stay within what the allocator's own
// adaptive values reach.
//
// The main heap (the one grown with brk, where the main thread's small blocks live) starts on a
// huge-page boundary with its first 8 MiB advised for huge pages: opening a document touches a few
// MiB of small blocks (parsed objects, page models), and one 2 MiB page costs less than the ~500
// first-touch faults of its 4 KiB pages. Later growth is left to the C library as usual (the
// kernel keeps a later extension of the heap apart from the advised part).
constexpr uintptr_t kFirstHeapSpan = uintptr_t(8) << 20;

// The end of the main heap's advised part (0: no advice was given). When the C library grows
// the heap past it, the new whole huge pages are advised too, as soon as the request that grew it
// returns and before its caller writes: a large document's parsed objects and page models take
// well over a hundred MiB of small blocks, and in a virtual machine their 4 KiB first-touch
// faults cost more than the load's own work. A heap trimmed below the mark restarts it there (the
// kernel gives a regrown part the default again).
constinit std::atomic<uintptr_t> g_advisedHeapEnd{0};
constexpr uintptr_t kHeapGrowthStep = uintptr_t(8) << 20;

void AdviseHeapGrowth() {
    uintptr_t end = g_advisedHeapEnd.load(std::memory_order_relaxed);
    if (end == 0) return;
    // sbrk(0) only reads the C library's record of the break: no system call.
    const uintptr_t top = uintptr_t(sbrk(0)) & ~(kHugePage - 1);
    if (top == end) return;
    if (top < end) {
        (void)g_advisedHeapEnd.compare_exchange_strong(end, top, std::memory_order_relaxed);
        return;
    }
    if (g_advisedHeapEnd.compare_exchange_strong(end, top, std::memory_order_relaxed))
        (void)madvise(reinterpret_cast<void*>(end), top - end, MADV_HUGEPAGE);
}

void AdviseMainHeap() {
    void* const none = reinterpret_cast<void*>(-1);
    const uintptr_t before = uintptr_t(sbrk(0));
    if (before == uintptr_t(none)) return;
    // Move the break to one page before the next boundary: the heap's first block and its top
    // header land on that page, and the aligned spans after it stay untouched until the advice is
    // in place (a span whose first touch came before the advice keeps 4 KiB pages). Should the C
    // library's heap already exist, this is a foreign break move, which it handles by starting its
    // next growth past it; the skipped span is never touched and costs address space only.
    uintptr_t boundary = (before + kHugePage - 1) & ~(kHugePage - 1);
    if (boundary - before < 4096) boundary += kHugePage;
    const uintptr_t start = boundary - 4096;
    if (start != before && sbrk(intptr_t(start - before)) == none) return;
    (void)mallopt(M_TOP_PAD, int(kFirstHeapSpan));
    void* volatile probe = std::malloc(64);  // creates or grows the heap now, if it has to
    const uintptr_t after = uintptr_t(sbrk(0)) & ~uintptr_t(4095);
    std::free(probe);
    // Later growth comes in steps of several huge pages, so that each step can be advised
    // before more than its first page is touched (AdviseHeapGrowth); a step only reserves
    // address space until it is written.
    (void)mallopt(M_TOP_PAD, int(kHeapGrowthStep));
    // Only advice: without a brk heap or transparent huge pages it is refused and nothing changes.
    if (after != (uintptr_t(none) & ~uintptr_t(4095)) && after > boundary &&
        madvise(reinterpret_cast<void*>(boundary), after - boundary, MADV_HUGEPAGE) == 0)
        g_advisedHeapEnd.store(after & ~(kHugePage - 1), std::memory_order_relaxed);
}

void TuneCHeap() {
    (void)mallopt(M_MMAP_THRESHOLD, int(kHugePageAdviceFrom));
    (void)mallopt(M_TRIM_THRESHOLD, 32 << 20);
    AdviseMainHeap();
}

}  // namespace

bool VHeapAllocator::Create(uint32_t, uint64_t, uint64_t) {
    (void)DestroyHeap();
    // The C library's allocator is thread-safe and grows on demand, which is all a private
    // heap gave; the handle only records that this object serves requests.
    heap_ = this;
    return true;
}

bool VHeapAllocator::DestroyHeap() {
    // Blocks already handed out stay valid: other code of the process may still hold them.
    heap_ = nullptr;
    return true;
}

VAllocator* VHeapAllocator::Destroy(uint32_t flags) {
    (void)DestroyHeap();
    if (flags & 1) {
        this->~VHeapAllocator();
        VFree(this);
    }
    return this;
}

void* VHeapAllocator::Alloc(uint64_t size) {
    if (!heap_ || size > kVAllocMaxRequest) return nullptr;
    return NewBlock(size);
}

void* VHeapAllocator::Calloc(int32_t count, uint64_t size) {
    if (!heap_ || count <= 0 || size == 0) return nullptr;
    if (uint64_t(count) > UINT64_MAX / size) return nullptr;
    if (uint64_t(count) * size > kVAllocMaxRequest) return nullptr;
    void* block = std::calloc(uint64_t(count), size);
    AdviseHeapGrowth();
    return block;
}

void* VHeapAllocator::Realloc(void* block, uint64_t size) {
    if (!heap_) return nullptr;
    if (!block) return size > kVAllocMaxRequest ? nullptr : NewBlock(size);
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    if (size > kVAllocMaxRequest) return nullptr;
    const uint64_t held = malloc_usable_size(block);
    if (size >= kHugePageAdviceFrom && size > held) {
        // Growing into a large block: one copy into a new huge-page block costs less than the 4 KiB
        // faults of the pages the C library's realloc would add (or copy into) one by one.
        void* grown = NewBlock(size);
        if (!grown) return nullptr;
        std::memcpy(grown, block, held);
        std::free(block);
        return grown;
    }
    void* moved = std::realloc(block, size);
    AdviseHeapGrowth();
    return AdviseHugePages(moved, size);
}

void VHeapAllocator::Free(void* block) {
    if (heap_ && block) std::free(block);
}

// --- The front functions ---

void* VMalloc(uint64_t size) {
    EnsureStarted();
    VAllocator* allocator = CurrentAllocator();
    if (!allocator) return nullptr;
    return allocator->Alloc(size == 0 ? 1 : size);
}

void* VCalloc(int32_t count, uint64_t size) {
    if (count <= 0 || size == 0 || uint64_t(count) > UINT64_MAX / size) return nullptr;
    EnsureStarted();
    VAllocator* allocator = CurrentAllocator();
    if (!allocator) return nullptr;
    return allocator->Calloc(count, size);
}

void* VRealloc(void* block, uint64_t size) {
    if (!block) return VMalloc(size);
    if (size == 0) {
        if (VAllocator* allocator = CurrentAllocator()) allocator->Free(block);
        return nullptr;
    }
    EnsureStarted();
    VAllocator* allocator = CurrentAllocator();
    if (!allocator) return nullptr;
    return allocator->Realloc(block, size);
}

void VFree(void* block) {
    if (!block) return;
    if (VAllocator* allocator = CurrentAllocator()) allocator->Free(block);
}

void VSafeFree(void* block) {
    if (block) VFree(block);
}

// Under a sanitizer, malloc is the sanitizer's own allocator, which keeps freed blocks aside:
// preparing its heap would only hold memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMOR_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMOR_SANITIZER_HEAP 1
#endif
#endif

void VPrepareThreadHeap(uint64_t bytes) {
#if defined(VELMOR_SANITIZER_HEAP)
    (void)bytes;
#else
    // Blocks just under the size that gets a mapping of its own come from the thread's heap, one
    // after the other; a handful spans the whole request.
    constexpr uint64_t kPiece = kHugePageAdviceFrom - 4096;
    constexpr int32_t kMostPieces = 16;
    void* pieces[kMostPieces];
    int32_t count = 0;
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (uint64_t taken = 0; taken < bytes && count < kMostPieces; taken += kPiece) {
        void* piece = std::malloc(kPiece);
        if (piece == nullptr) break;
        pieces[count++] = piece;
        low = std::min(low, uintptr_t(piece));
        high = std::max(high, uintptr_t(piece) + kPiece);
    }
    const uintptr_t start = (low + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = high & ~(kHugePage - 1);
    // The pieces lie side by side in one heap when they span no more than their sizes.
    if (count > 0 && end > start && high - low <= uint64_t(count) * (kPiece + 4096))
        (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    for (int32_t i = count - 1; i >= 0; --i) std::free(pieces[i]);
#endif
}

void VSetThreadAllocator(uint32_t slot) {
    if (slot < kSlotCount) t_slotIndex = slot;
}

uint32_t VGetThreadAllocator() { return t_slotIndex; }

void VClearArrayHeader(VArrayHeader* header) {
    if (!header) return;
    header->pointer = nullptr;
    header->count = 0;
    header->capacity = 0;
}

// --- Runtime start and end ---

void VRuntimeInit() {
    if (g_startWord.load(std::memory_order_acquire) == kStartReady || t_inStartup) return;
    uint32_t expected = kStartNone;
    if (!g_startWord.compare_exchange_strong(expected, kStartRunning, std::memory_order_acq_rel)) {
        // Another thread is starting (or has finished): wait for it.
        while (g_startWord.load(std::memory_order_acquire) == kStartRunning) CpuPause();
        if (g_startWord.load(std::memory_order_acquire) == kStartReady) return;
        // The runtime was shut down while we waited; start it again ourselves.
        expected = kStartNone;
        if (!g_startWord.compare_exchange_strong(expected, kStartRunning, std::memory_order_acq_rel)) {
            while (g_startWord.load(std::memory_order_acquire) == kStartRunning) CpuPause();
            return;
        }
    }
    t_inStartup = true;
    if (!g_locksMade.load(std::memory_order_acquire)) {
        for (VAllocatorSlot& slot : g_slots) {
            pthread_mutex_init(&slot.lock, nullptr);
            ClearSlot(slot);
        }
        g_locksMade.store(true, std::memory_order_release);
        if (std::atexit(VRuntimeShutdown) != 0) std::_Exit(1);
    }
    VRuntimeRunStartHooks();
    if (!g_slots[0].allocator.load(std::memory_order_acquire) ||
        !g_slots[2].allocator.load(std::memory_order_acquire)) {
        TuneCHeap();
        BuildSlots();
    }
    t_inStartup = false;
    g_startWord.store(kStartReady, std::memory_order_release);
}

void VRuntimeShutdown() {
    if (g_locksMade.load(std::memory_order_acquire)) {
        VRuntimeRunEarlyStopHooks();
        void* detached[kSlotCount] = {};
        for (uint32_t i = 0; i < kSlotCount; ++i) {
            VAllocatorSlot& slot = g_slots[i];
            slot.flags.fetch_and(~uint32_t(1), std::memory_order_acq_rel);
            pthread_mutex_lock(&slot.lock);
            detached[i] = slot.reservedList;
            slot.reservedList = nullptr;
            std::memset(slot.reserved, 0, sizeof slot.reserved);
            slot.counter = 0;
            pthread_mutex_unlock(&slot.lock);
        }
        // Nothing adds to the reserved lists, but drain them as the slot contract says.
        VAllocator* slot1 = g_slots[1].allocator.load(std::memory_order_acquire);
        for (void* node : detached) {
            while (node) {
                void* next;
                std::memcpy(&next, node, sizeof next);
                if (slot1) slot1->Free(node);
                node = next;
            }
        }
        for (uint32_t i = 2; i >= 1; --i) {
            VAllocator* allocator = g_slots[i].allocator.exchange(nullptr, std::memory_order_acq_rel);
            if (!allocator) continue;
            // These objects came from slot 0's heap directly, so they go back there too.
            allocator->Destroy(0);
            g_heap0.Free(allocator);
        }
        (void)g_heap0.DestroyHeap();
        g_slots[0].allocator.store(nullptr, std::memory_order_release);
        g_startWord.store(kStartNone, std::memory_order_release);
    }
    VRuntimeRunLateStopHooks();
    if (g_locksMade.exchange(false, std::memory_order_acq_rel)) {
        for (VAllocatorSlot& slot : g_slots) pthread_mutex_destroy(&slot.lock);
    }
}

VAllocator* VRuntimeReplaceSlotAllocatorForTesting(uint32_t slot, VAllocator* allocator) {
    if (slot >= kSlotCount) return nullptr;
    EnsureStarted();
    return g_slots[slot].allocator.exchange(allocator, std::memory_order_acq_rel);
}

VAllocator* VRuntimeSlotAllocator(uint32_t slot) {
    if (slot >= kSlotCount) return nullptr;
    return g_slots[slot].allocator.load(std::memory_order_acquire);
}

// The runtime starts before ordinary static initialisers, as the process start-up would do it.
__attribute__((constructor(101))) static void VRuntimeEarlyStart() { VRuntimeInit(); }
