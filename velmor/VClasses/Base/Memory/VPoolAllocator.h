// Allocators that serve small blocks from preallocated arenas: VFixedBlockPool hands out blocks
// of one size from one arena; VPoolAllocator keeps eight such pools for 16..2048-byte requests.
// Requests a pool cannot serve go to the backing allocator, which the pools never own.
#pragma once

#include "Base/Memory/VMemory.h"

#include <atomic>

// One arena of equal blocks, each preceded by a 32-byte header. Not locked: one thread at a time.
class VFixedBlockPool final : public VAllocator {
public:
    VFixedBlockPool() = default;
    ~VFixedBlockPool() { Reset(); }
    VELMOR_HEAP_OPERATORS

    // Gives back any earlier arena, then takes count blocks of size (rounded up to 16 bytes).
    [[nodiscard]] bool Init(VAllocator* backing, uint32_t blockCount, uint32_t blockSize);
    void* PopFree(uint64_t size);
    bool Owns(const void* address) const;
    bool IsLiveBlock(const void* address) const;
    // Free of an address inside the arena; true when it was a live block and is now free.
    bool FreeLive(void* block);
    void Reset();

    uint32_t BlockSize() const { return blockSize_; }
    uint32_t BlockCount() const { return blockCount_; }
    uint32_t LiveCount() const { return liveCount_; }
    uint32_t ArenaSize() const { return arenaSize_; }
    const void* Arena() const { return arena_; }

    VAllocator* Destroy(uint32_t flags) override;
    void* Alloc(uint64_t size) override;
    void* Realloc(void* block, uint64_t size) override;
    void* Calloc(int32_t count, uint64_t size) override;
    void Free(void* block) override;

    static constexpr uint32_t kTagFree = 0x46524545;  // "FREE"
    static constexpr uint32_t kTagUsed = 0x55534544;  // "USED"

    struct BlockHeader {
        BlockHeader* next;  // toward newer entries of the list the block is in
        BlockHeader* prev;  // toward older entries
        uint32_t tag;       // kTagFree or kTagUsed
        uint8_t zero[12];   // always zero
    };
    static_assert(sizeof(BlockHeader) == 32);

private:
    uint32_t Stride() const { return blockSize_ + uint32_t(sizeof(BlockHeader)); }
    BlockHeader* HeaderOfLive(const void* address) const;
    static void Append(BlockHeader*& end, BlockHeader* block);

    BlockHeader* usedEnd_ = nullptr;  // most recently taken block
    BlockHeader* freeEnd_ = nullptr;  // next block PopFree hands out
    VAllocator* backing_ = nullptr;   // not owned
    uint32_t liveCount_ = 0;          // blocks handed out and not returned
    uint8_t* arena_ = nullptr;        // all blocks, 16-byte aligned, from backing_->AlignedAlloc
    uint32_t blockSize_ = 0;          // usable bytes per block, a multiple of 16
    uint32_t arenaSize_ = 0;          // blockCount_ * (blockSize_ + 32)
    uint32_t blockCount_ = 0;
};

// Eight size classes (16 .. 2048 bytes, 1024 blocks each), each built on first use and guarded
// by its own spin lock. Larger requests and full classes go to the backing allocator.
class VPoolAllocator final : public VAllocator {
public:
    static constexpr int kClassCount = 8;
    static constexpr uint32_t kBlocksPerClass = 1024;
    static constexpr uint32_t kClassSizes[kClassCount] = {16, 32, 64, 128, 256, 512, 1024, 2048};

    VPoolAllocator() = default;
    ~VPoolAllocator() { ResetClasses(); }
    VELMOR_HEAP_OPERATORS

    [[nodiscard]] bool SetBacking(VAllocator* allocator);
    void ResetClasses();
    // Index of the class that serves a request of this size, or -1 above 2048 bytes.
    static int ClassIndex(uint64_t size);
    uint32_t ClassLiveCount(int index) const { return live_[index].load(std::memory_order_relaxed); }
    bool ClassBuilt(int index) const { return built_[index].load(std::memory_order_acquire) != 0; }

    VAllocator* Destroy(uint32_t flags) override;
    void* Alloc(uint64_t size) override;
    void* Realloc(void* block, uint64_t size) override;
    void* Calloc(int32_t count, uint64_t size) override;
    void Free(void* block) override;

private:
    void Lock(int index);
    void Unlock(int index);
    // The built class whose arena holds the address, or -1.
    int OwningClass(const void* address) const;

    VAllocator* backing_ = nullptr;  // not owned
    VFixedBlockPool pools_[kClassCount];
    std::atomic<uint32_t> locks_[kClassCount] = {};
    std::atomic<uint32_t> built_[kClassCount] = {};
    std::atomic<uint32_t> live_[kClassCount] = {};
};
