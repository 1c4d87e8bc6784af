// The memory front: every heap block of the framework is taken and given back through
// VMalloc/VCalloc/VRealloc/VFree, which route to one of three allocators chosen per thread.
//
// Ownership: a block belongs to whoever received it and is given back with VFree on the same
// allocator slot that produced it. Failures are always a null result; nothing here aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

// No single request above this many bytes is ever passed to a heap.
inline constexpr uint64_t kVAllocMaxRequest = uint64_t(1) << 48;

// The allocator interface. Implementations are used through a pointer; Destroy takes the place
// of a virtual destructor so that the runtime decides whether the object itself is freed.
class VAllocator {
public:
    // Tears the allocator down; bit 0 of flags also frees the object. Returns the object.
    virtual VAllocator* Destroy(uint32_t flags) = 0;
    virtual void* Alloc(uint64_t size) = 0;
    virtual void* Realloc(void* block, uint64_t size) = 0;
    virtual void* Calloc(int32_t count, uint64_t size) = 0;
    virtual void Free(void* block) = 0;
    // Alignment must be a power of two of at least 8; the raw block's address is kept in the
    // eight bytes below the returned block.
    virtual void* AlignedAlloc(uint64_t size, uint64_t alignment);
    virtual void AlignedFree(void* block);

protected:
    constexpr VAllocator() = default;
    // Not virtual on purpose: allocators are torn down through Destroy, and a trivial destructor
    // keeps the static slot-0 allocator out of the exit-time destructor list.
    ~VAllocator() = default;
};

// An allocator over a private heap. On this platform the heap is the C library's allocator;
// "creating" and "destroying" the heap only switches the object between serving and refusing.
class VHeapAllocator final : public VAllocator {
public:
    constexpr VHeapAllocator() = default;

    [[nodiscard]] bool Create(uint32_t flags, uint64_t initialSize, uint64_t maximumSize);
    bool DestroyHeap();
    bool HasHeap() const { return heap_ != nullptr; }

    VAllocator* Destroy(uint32_t flags) override;
    void* Alloc(uint64_t size) override;
    void* Realloc(void* block, uint64_t size) override;
    void* Calloc(int32_t count, uint64_t size) override;
    void Free(void* block) override;

private:
    void* heap_ = nullptr;  // non-null while the heap serves requests
};

// Growable-array header that several records start with.
struct VArrayHeader {
    void* pointer;      // first element, null when empty
    uint32_t count;     // elements in use
    uint32_t capacity;  // elements allocated
};
static_assert(sizeof(VArrayHeader) == 16);

void* VMalloc(uint64_t size);
void* VCalloc(int32_t count, uint64_t size);
void* VRealloc(void* block, uint64_t size);
void VFree(void* block);
void VSafeFree(void* block);
void VSetThreadAllocator(uint32_t slot);
uint32_t VGetThreadAllocator();
void VClearArrayHeader(VArrayHeader* header);
// For a worker thread about to make many small blocks (up to about bytes of them): grows the C
// library's heap of this thread by that much at once and advises it for huge pages, instead of
// the page-sized steps (each a system call) and 4 KiB first-touch faults it would otherwise take.
// Nothing is kept: the memory is handed back, and is only address space until written. Only
// advice: without it, or when the heap cannot grow, nothing changes.
void VPrepareThreadHeap(uint64_t bytes);
// Zeroes memory that held secrets (keys, passwords, plaintext); the stores are never optimised
// away. Null or 0 does nothing. The one wipe of the framework.
void VSecureZero(void* p, size_t n);

void VRuntimeInit();
void VRuntimeShutdown();

// Test seam: puts another allocator into a slot and returns the one it replaces. Only for tests
// that need allocation failures; callers restore the previous allocator before returning.
VAllocator* VRuntimeReplaceSlotAllocatorForTesting(uint32_t slot, VAllocator* allocator);
VAllocator* VRuntimeSlotAllocator(uint32_t slot);

// Class-level allocation through VMalloc. A noexcept operator new that answers null makes a
// new-expression yield null without running the constructor, which the global operator new may
// not do; framework classes that are created with new carry these operators.
#define VELMOR_HEAP_OPERATORS                                                                                \
    static void* operator new(std::size_t size) noexcept { return VMalloc(size); }                           \
    static void* operator new[](std::size_t size) noexcept { return VMalloc(size); }                         \
    static void operator delete(void* block) noexcept { VFree(block); }                                      \
    static void operator delete[](void* block) noexcept { VFree(block); }                                    \
    static void* operator new(std::size_t, void* where) noexcept { return where; }                           \
    static void operator delete(void*, void*) noexcept {}

// Constructs a T in a block from VMalloc; null when the block cannot be had. Pair with VDelete.
template <class T, class... Args> [[nodiscard]] T* VNew(Args&&... args) noexcept {
    static_assert(alignof(T) <= alignof(std::max_align_t), "VNew serves fundamental alignment only");
    void* block = VMalloc(sizeof(T));
    if (!block) return nullptr;
    return ::new (block) T(std::forward<Args>(args)...);
}

template <class T> void VDelete(T* object) noexcept {
    if (!object) return;
    object->~T();
    VFree(object);
}
