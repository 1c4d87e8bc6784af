#include "Base/Buffer/VByteBuffer.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysMappedBytes.h"

#include <atomic>
#include <cstring>

namespace {

// Every block is taken as [Spare][Header][bytes]. The public layout is the header and the bytes;
// the spare word in front records how many bytes the block can hold, so that a buffer grown by
// many small Resize calls (the PDF writers append this way) reallocates only now and then
// instead of on every call. Blocks made any other way hold exactly their size.
struct alignas(8) Spare {
    uint32_t capacity;  // bytes the block can hold after the header
    uint32_t unused;
};
static_assert(sizeof(Spare) == 8);
constexpr uint64_t kBlockOverhead = sizeof(Spare) + sizeof(VByteBuffer::Header);

// The shared empty block: {capacity 0}{count -1, size 0} followed by no bytes. Aligned so that
// the data pointer has the alignment of any block from VMalloc.
struct alignas(16) SharedEmptyBlock {
    Spare spare;
    VByteBuffer::Header header;
    uint8_t data[8];
};
constinit SharedEmptyBlock g_sharedEmpty = {{0, 0}, {-1, 0}, {0}};

inline std::atomic_ref<int32_t> CountOf(VByteBuffer::Header* h) { return std::atomic_ref<int32_t>(h->count); }

inline Spare* SpareOf(VByteBuffer::Header* h) { return reinterpret_cast<Spare*>(h) - 1; }

// The spare word's second half marks a foreign block (PlaceForeignBlock).
constexpr uint32_t kForeignMark = 0x6d617070;

inline bool IsForeignHeader(VByteBuffer::Header* h) { return SpareOf(h)->unused == kForeignMark; }

inline void FreeBlock(VByteBuffer::Header* h) {
    if (IsForeignHeader(h)) VSysUnmapBytes(reinterpret_cast<uint8_t*>(h + 1));
    else VFree(SpareOf(h));
}

}  // namespace

uint8_t* VByteBuffer::SharedEmpty() { return g_sharedEmpty.data; }

static_assert(VByteBuffer::kBlockPrefixBytes == kBlockOverhead);

uint8_t* VByteBuffer::PlaceForeignBlock(uint8_t* prefix, uint32_t size) {
    auto* spare = reinterpret_cast<Spare*>(prefix);
    spare->capacity = size;
    spare->unused = kForeignMark;
    auto* h = reinterpret_cast<Header*>(spare + 1);
    h->count = 1;
    h->size = size;
    return reinterpret_cast<uint8_t*>(h + 1);
}

bool VByteBuffer::IsForeign() const { return !IsSharedEmptyBlock() && IsForeignHeader(HeaderOf(data_)); }

uint8_t* VByteBuffer::NewBlock(uint32_t n) {
    if (n == 0 || n > kMaxSize) return nullptr;
    auto* spare = static_cast<Spare*>(VMalloc(kBlockOverhead + n));
    if (!spare) return nullptr;
    spare->capacity = n;
    spare->unused = 0;
    auto* h = reinterpret_cast<Header*>(spare + 1);
    h->count = 1;
    h->size = n;
    return reinterpret_cast<uint8_t*>(h + 1);
}

VByteBuffer::VByteBuffer() : data_(SharedEmpty()) {}

VByteBuffer::~VByteBuffer() { Release(false); }

bool VByteBuffer::IsEmpty() const { return IsSharedEmptyBlock() || Size() == 0; }

void VByteBuffer::Release(bool wipe) {
    if (IsSharedEmptyBlock()) return;
    Header* h = HeaderOf(data_);
    // Counts are read atomically: other handles of the block may be copied or dropped meanwhile.
    if (CountOf(h).load(std::memory_order_relaxed) < 0) {
        // A not-shareable block stays where it is; its owner keeps the memory.
        if (wipe) {
            std::memset(data_, 0, h->size);
            h->size = 0;
        }
        return;
    }
    // The owner that drops the last reference frees (and, when asked, wipes) the block.
    if (CountOf(h).fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        // The whole capacity: bytes cut off by Truncate may still hold secret data.
        if (wipe && !IsForeignHeader(h)) VSecureZero(data_, SpareOf(h)->capacity);
        FreeBlock(h);
    }
    data_ = SharedEmpty();
}

void VByteBuffer::Reset() {
    Release(false);
    data_ = SharedEmpty();
}

void VByteBuffer::InitZeroed(uint32_t n) { InitSized(n, true); }

void VByteBuffer::InitSized(uint32_t n, bool zero) {
    Reset();
    uint8_t* block = NewBlock(n);
    if (!block) return;
    if (zero) std::memset(block, 0, n);
    data_ = block;
}

void VByteBuffer::InitFromBytes(const void* bytes, uint32_t n) {
    Reset();
    uint8_t* block = NewBlock(n);
    if (!block) return;
    if (bytes) std::memcpy(block, bytes, n);
    else std::memset(block, 0, n);
    data_ = block;
}

void VByteBuffer::InitCopy(const VByteBuffer& other) {
    if (&other == this) return;
    Reset();
    if (other.IsSharedEmptyBlock()) return;
    Header* h = HeaderOf(other.data_);
    if (CountOf(h).load(std::memory_order_relaxed) <= 0) {
        InitFromBytes(other.data_, h->size);
        return;
    }
    CountOf(h).fetch_add(1, std::memory_order_relaxed);
    data_ = other.data_;
}

void VByteBuffer::InitMove(VByteBuffer& other) {
    if (&other == this) return;
    Reset();
    data_ = other.data_;
    other.data_ = SharedEmpty();
}

VByteBuffer VByteBuffer::Slice(uint32_t from, uint32_t to) const {
    VByteBuffer out;
    if (from <= to && to <= Size() && from < to) out.InitFromBytes(data_ + from, to - from);
    return out;
}

void VByteBuffer::Assign(const VByteBuffer& other) {
    if (other.data_ == data_) return;
    Header* target = HeaderOf(data_);
    const bool targetUnshareable =
        !IsSharedEmptyBlock() && CountOf(target).load(std::memory_order_relaxed) < 0;
    if (other.IsEmpty()) {
        if (targetUnshareable) target->size = 0;
        else Reset();
        return;
    }
    Header* source = HeaderOf(other.data_);
    if (targetUnshareable) {
        // Copy into the marked block when it is large enough; it keeps its mark.
        if (target->size >= source->size) {
            std::memmove(data_, other.data_, source->size);
            target->size = source->size;
        }
        return;
    }
    if (CountOf(source).load(std::memory_order_relaxed) < 0) {
        if (PrepareWrite(source->size)) {
            std::memmove(data_, other.data_, source->size);
            HeaderOf(data_)->size = source->size;
        }
        return;
    }
    CountOf(source).fetch_add(1, std::memory_order_relaxed);
    Release(false);
    data_ = other.data_;
}

bool VByteBuffer::Allocate(uint32_t n) {
    if (n > kMaxSize) return false;
    Reset();
    if (n == 0) return true;
    uint8_t* block = NewBlock(n);
    if (!block) return false;
    data_ = block;
    return true;
}

bool VByteBuffer::PrepareWrite(uint32_t n) {
    if (!IsSharedEmptyBlock()) {
        Header* h = HeaderOf(data_);
        if (h->count <= 1 && h->count >= 0 && h->size >= n && !IsForeignHeader(h)) return true;
    }
    return Allocate(n);
}

bool VByteBuffer::Resize(uint32_t n) {
    if (n > kMaxSize) return false;
    const uint32_t old = Size();
    Header* h = HeaderOf(data_);
    const bool exclusive = !IsSharedEmptyBlock() && h->count == 1 && !IsForeignHeader(h);
    if (exclusive && old == n) return true;
    if (n == 0) {
        Reset();
        return true;
    }
    if (exclusive) {
        Spare* spare = SpareOf(h);
        const uint32_t capacity = spare->capacity;
        // Within the block's room, and not shrinking to less than half of it: no reallocation.
        if (n <= capacity && n >= capacity / 2) {
            h->size = n;
            return true;
        }
        // Growth takes half again as much room, so n small appends cost O(n) copying in all.
        uint64_t room = n;
        if (n > old) {
            const uint64_t generous = uint64_t(old) + old / 2;
            if (generous > room) room = generous < kMaxSize ? generous : kMaxSize;
        }
        auto* grown = static_cast<Spare*>(VRealloc(spare, kBlockOverhead + room));
        if (!grown && room > n) {
            room = n;
            grown = static_cast<Spare*>(VRealloc(spare, kBlockOverhead + room));
        }
        if (!grown) return false;
        grown->capacity = uint32_t(room);
        h = reinterpret_cast<Header*>(grown + 1);
        h->size = n;
        data_ = reinterpret_cast<uint8_t*>(h + 1);
        return true;
    }
    uint8_t* block = NewBlock(n);
    if (!block) return false;
    std::memcpy(block, data_, old < n ? old : n);
    Release(false);
    data_ = block;
    return true;
}

void VByteBuffer::Truncate(uint32_t n) {
    if (n == 0) {
        Reset();
        return;
    }
    if (n >= Size()) return;
    Header* h = HeaderOf(data_);
    if (h->count == 1) {
        h->size = n;
        return;
    }
    uint8_t* block = NewBlock(n);
    if (!block) return;
    std::memcpy(block, data_, n);
    Release(false);
    data_ = block;
}

void VByteBuffer::Wipe() {
    if (IsSharedEmptyBlock()) return;
    Header* h = HeaderOf(data_);
    if (h->size == 0) return;
    if (h->count <= 1 && !IsForeignHeader(h)) {
        VSecureZero(data_, h->size);
        return;
    }
    const uint32_t n = h->size;
    uint8_t* block = NewBlock(n);
    Release(false);
    if (!block) return;
    std::memset(block, 0, n);
    data_ = block;
}

void VByteBuffer::SecureRelease() {
    Release(true);
    data_ = SharedEmpty();
}

VByteBuffer::Header* VByteBuffer::RetainHeader() {
    Header* h = HeaderOf(data_);
    if (!IsSharedEmptyBlock()) CountOf(h).fetch_add(1, std::memory_order_relaxed);
    return h;
}

void VByteBuffer::Attach(uint8_t* data) {
    Release(false);
    data_ = data ? data : SharedEmpty();
}

void VByteBuffer::Forget() { data_ = SharedEmpty(); }

bool operator==(const VByteBuffer& a, const VByteBuffer& b) {
    return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
}
