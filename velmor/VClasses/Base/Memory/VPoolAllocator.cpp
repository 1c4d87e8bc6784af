#include "Base/Memory/VPoolAllocator.h"

#include <cstring>

namespace {

// Shared by both pool classes: a checked count x size, served by the object's own Alloc.
void* PoolCalloc(VAllocator* self, int32_t count, uint64_t size) {
    if (count <= 0 || size == 0 || uint64_t(count) > UINT64_MAX / size) return nullptr;
    const uint64_t total = uint64_t(count) * size;
    if (total > kVAllocMaxRequest) return nullptr;
    void* block = self->Alloc(total);
    if (block) std::memset(block, 0, total);
    return block;
}

}  // namespace

// --- VFixedBlockPool ---

void VFixedBlockPool::Append(BlockHeader*& end, BlockHeader* block) {
    block->prev = end;
    block->next = nullptr;
    if (end) end->next = block;
    end = block;
}

bool VFixedBlockPool::Init(VAllocator* backing, uint32_t blockCount, uint32_t blockSize) {
    Reset();
    backing_ = backing;
    if (!backing || blockCount == 0 || blockSize == 0 || blockSize > 0xfffffff0u) return false;
    const uint32_t rounded = (blockSize + 15u) & ~15u;
    if (rounded >= 0xffffffe0u) return false;
    const uint64_t arenaBytes = uint64_t(blockCount) * (uint64_t(rounded) + sizeof(BlockHeader));
    if (arenaBytes > UINT32_MAX) return false;
    blockSize_ = rounded;
    blockCount_ = blockCount;
    arenaSize_ = uint32_t(arenaBytes);
    arena_ = static_cast<uint8_t*>(backing->AlignedAlloc(arenaBytes, 16));
    if (!arena_) {
        blockSize_ = 0;
        blockCount_ = 0;
        arenaSize_ = 0;
        return false;
    }
    const uint32_t stride = Stride();
    for (uint32_t i = 0; i < blockCount; ++i) {
        auto* header = reinterpret_cast<BlockHeader*>(arena_ + uint64_t(i) * stride);
        std::memset(header, 0, sizeof *header);
        header->tag = kTagFree;
        Append(freeEnd_, header);
    }
    return true;
}

void VFixedBlockPool::Reset() {
    if (arena_ && backing_) backing_->AlignedFree(arena_);
    usedEnd_ = nullptr;
    freeEnd_ = nullptr;
    liveCount_ = 0;
    arena_ = nullptr;
    blockSize_ = 0;
    arenaSize_ = 0;
    blockCount_ = 0;
}

bool VFixedBlockPool::Owns(const void* address) const {
    const auto* p = static_cast<const uint8_t*>(address);
    return arena_ && p >= arena_ && p < arena_ + arenaSize_;
}

VFixedBlockPool::BlockHeader* VFixedBlockPool::HeaderOfLive(const void* address) const {
    if (!Owns(address)) return nullptr;
    const auto offset = uint64_t(static_cast<const uint8_t*>(address) - arena_);
    if (offset < sizeof(BlockHeader) || (offset - sizeof(BlockHeader)) % Stride() != 0) return nullptr;
    auto* header = reinterpret_cast<BlockHeader*>(arena_ + offset - sizeof(BlockHeader));
    return header->tag == kTagUsed ? header : nullptr;
}

bool VFixedBlockPool::IsLiveBlock(const void* address) const { return HeaderOfLive(address) != nullptr; }

void* VFixedBlockPool::PopFree(uint64_t size) {
    if (size > blockSize_ || !arena_ || !freeEnd_) return nullptr;
    BlockHeader* block = freeEnd_;
    freeEnd_ = block->prev;
    if (freeEnd_) freeEnd_->next = nullptr;
    Append(usedEnd_, block);
    block->tag = kTagUsed;
    ++liveCount_;
    return reinterpret_cast<uint8_t*>(block) + sizeof(BlockHeader);
}

void* VFixedBlockPool::Alloc(uint64_t size) {
    if (size > kVAllocMaxRequest) return nullptr;
    if (size <= blockSize_ && arena_ && freeEnd_) return PopFree(size);
    return backing_ ? backing_->Alloc(size) : nullptr;
}

void VFixedBlockPool::Free(void* block) {
    if (!block) return;
    if (!Owns(block)) {
        if (backing_) backing_->Free(block);
        return;
    }
    (void)FreeLive(block);
}

bool VFixedBlockPool::FreeLive(void* block) {
    BlockHeader* header = HeaderOfLive(block);
    if (!header) return false;  // a second free or an interior pointer: ignored
    if (header->prev) header->prev->next = header->next;
    if (header->next) header->next->prev = header->prev;
    else usedEnd_ = header->prev;
    Append(freeEnd_, header);
    header->tag = kTagFree;
    if (liveCount_ > 0) --liveCount_;
    return true;
}

void* VFixedBlockPool::Realloc(void* block, uint64_t size) {
    if (size > kVAllocMaxRequest) return nullptr;
    if (!block) return Alloc(size);
    if (size == 0) {
        Free(block);
        return nullptr;
    }
    if (!Owns(block)) return backing_ ? backing_->Realloc(block, size) : nullptr;
    if (!IsLiveBlock(block)) return nullptr;
    if (size <= blockSize_) return block;
    void* moved = Alloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, blockSize_);
    Free(block);
    return moved;
}

void* VFixedBlockPool::Calloc(int32_t count, uint64_t size) { return PoolCalloc(this, count, size); }

VAllocator* VFixedBlockPool::Destroy(uint32_t flags) {
    this->~VFixedBlockPool();
    if (flags & 1) VFree(this);
    return this;
}

// --- VPoolAllocator ---

int VPoolAllocator::ClassIndex(uint64_t size) {
    if (size <= 16) return 0;
    if (size > 2048) return -1;
    // floor(log2(size - 1)) - 3
    return (63 - __builtin_clzll(size - 1)) - 3;
}

void VPoolAllocator::Lock(int index) {
    for (;;) {
        uint32_t expected = 0;
        if (locks_[index].compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
        while (locks_[index].load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
    }
}

void VPoolAllocator::Unlock(int index) { locks_[index].store(0, std::memory_order_release); }

bool VPoolAllocator::SetBacking(VAllocator* allocator) {
    if (!allocator) return false;
    ResetClasses();
    backing_ = allocator;
    return true;
}

void VPoolAllocator::ResetClasses() {
    for (int i = 0; i < kClassCount; ++i) {
        Lock(i);
        if (built_[i].load(std::memory_order_relaxed)) pools_[i].Reset();
        built_[i].store(0, std::memory_order_release);
        live_[i].store(0, std::memory_order_relaxed);
        Unlock(i);
    }
}

void* VPoolAllocator::Alloc(uint64_t size) {
    if (!backing_ || size > kVAllocMaxRequest) return nullptr;
    if (size < 16) size = 16;
    const int index = ClassIndex(size);
    if (index >= 0) {
        Lock(index);
        if (!built_[index].load(std::memory_order_relaxed)) {
            // Marked built even when the arena cannot be had, so a failing class is not retried
            // on every request; such a class sends everything to the backing allocator.
            (void)pools_[index].Init(backing_, kBlocksPerClass, kClassSizes[index]);
            built_[index].store(1, std::memory_order_release);
        }
        void* block = pools_[index].PopFree(size);
        // The count only changes under the class lock, so a plain read-modify-write is enough.
        if (block)
            live_[index].store(live_[index].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        Unlock(index);
        if (block) return block;
    }
    return backing_->Alloc(size);
}

int VPoolAllocator::OwningClass(const void* address) const {
    for (int i = 0; i < kClassCount; ++i) {
        if (built_[i].load(std::memory_order_acquire) && pools_[i].Owns(address)) return i;
    }
    return -1;
}

void VPoolAllocator::Free(void* block) {
    if (!block || !backing_) return;
    for (int i = 0; i < kClassCount; ++i) {
        if (!built_[i].load(std::memory_order_acquire) || !pools_[i].Owns(block)) continue;
        Lock(i);
        if (pools_[i].Owns(block)) {
            if (pools_[i].FreeLive(block))
                live_[i].store(live_[i].load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
            Unlock(i);
            return;
        }
        Unlock(i);
    }
    backing_->Free(block);
}

void* VPoolAllocator::Realloc(void* block, uint64_t size) {
    if (!block) return Alloc(size);
    if (size == 0) {
        Free(block);
        return nullptr;
    }
    if (!backing_ || size > kVAllocMaxRequest) return nullptr;
    const int index = OwningClass(block);
    if (index < 0) return backing_->Realloc(block, size);
    Lock(index);
    const bool live = pools_[index].IsLiveBlock(block);
    Unlock(index);
    if (!live) return nullptr;
    const uint32_t classSize = kClassSizes[index];
    if (size <= classSize) return block;
    void* moved = Alloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, classSize);
    Free(block);
    return moved;
}

void* VPoolAllocator::Calloc(int32_t count, uint64_t size) { return PoolCalloc(this, count, size); }

VAllocator* VPoolAllocator::Destroy(uint32_t flags) {
    this->~VPoolAllocator();
    if (flags & 1) VFree(this);
    return this;
}
