// VByteBuffer carries raw bytes between all subsystems: a handle to a reference-counted,
// copy-on-write block with no terminator. Every empty buffer points at one shared, read-only
// block, so empty buffers and copies cost no allocation. Blocks hold exactly their size, except
// that Resize growing an exclusive block leaves room for more (see VByteBuffer.cpp), so that
// repeated appends stay linear.
//
// Reference counting: copies share the block (count + 1, atomic); the last owner frees it. A block
// with a negative count may not be shared (the shared empty block carries -1 and is never written,
// counted or freed). One handle is not for concurrent writers; handles sharing a block may live on
// different threads. A failed allocation leaves the buffer empty (constructors) or unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

class VString;

class VByteBuffer {
public:
    static constexpr uint32_t kMaxSize = 0x7ffffffe;

    struct Header {
        int32_t count;  // references; negative: may not be shared
        uint32_t size;  // bytes that follow the header
    };
    static_assert(sizeof(Header) == 8);

    VByteBuffer();
    VByteBuffer(const VByteBuffer& other) : VByteBuffer() { InitCopy(other); }
    VByteBuffer(VByteBuffer&& other) noexcept : VByteBuffer() { InitMove(other); }
    ~VByteBuffer();
    VByteBuffer& operator=(const VByteBuffer& other) {
        Assign(other);
        return *this;
    }
    VByteBuffer& operator=(VByteBuffer&& other) noexcept {
        if (this != &other) {
            Reset();
            InitMove(other);
        }
        return *this;
    }

    // Construction helpers; each leaves the buffer empty when it cannot allocate.
    void InitZeroed(uint32_t n);
    void InitSized(uint32_t n, bool zero);
    void InitFromBytes(const void* bytes, uint32_t n);
    void InitCopy(const VByteBuffer& other);
    void InitMove(VByteBuffer& other);
    void Reset();

    // Named constructors for the common cases.
    static VByteBuffer FromBytes(const void* bytes, uint32_t n) {
        VByteBuffer b;
        b.InitFromBytes(bytes, n);
        return b;
    }
    static VByteBuffer Zeroed(uint32_t n) {
        VByteBuffer b;
        b.InitZeroed(n);
        return b;
    }

    const uint8_t* Data() const { return data_; }
    // Writable bytes: only for a buffer the caller holds exclusively (after Allocate,
    // PrepareWrite, Resize or a fresh Init).
    uint8_t* MutableData() { return data_; }
    uint32_t Size() const { return HeaderOf(data_)->size; }
    bool IsEmpty() const;
    uint8_t At(uint32_t index) const { return index < Size() ? data_[index] : 0; }
    [[nodiscard]] VByteBuffer Slice(uint32_t from, uint32_t to) const;
    void Swap(VByteBuffer& other) {
        uint8_t* t = data_;
        data_ = other.data_;
        other.data_ = t;
    }
    // The largest size whose Base64 text fits a VString.
    static constexpr uint32_t kMaxBase64Input = 0x5ffffffb;
    // Base64 text (RFC 4648, standard alphabet, padded, no line breaks); the empty string for an
    // empty buffer, one above kMaxBase64Input or without memory.
    [[nodiscard]] VString ToBase64() const;

    void Assign(const VByteBuffer& other);
    [[nodiscard]] bool Allocate(uint32_t n);
    [[nodiscard]] bool PrepareWrite(uint32_t n);
    [[nodiscard]] bool Resize(uint32_t n);
    void Truncate(uint32_t n);
    void Wipe();
    void SecureRelease();

    // Blocks whose bytes live in memory the buffer did not allocate (a mapped file's view,
    // Base/Platform/VSysMappedBytes.h): PlaceForeignBlock writes the block's 16-byte prefix at
    // prefix (the 16 bytes before the foreign bytes) and returns the data pointer for Attach, with
    // one reference. Such a block is never written in place (writers get a copy) nor wiped, and
    // its last owner hands it to VSysUnmapBytes instead of freeing it.
    static constexpr uint32_t kBlockPrefixBytes = 16;
    static uint8_t* PlaceForeignBlock(uint8_t* prefix, uint32_t size);
    bool IsForeign() const;

    // Block-level operations for the variant containers.
    Header* RetainHeader();
    void Attach(uint8_t* data);
    void Forget();
    Header* GetHeader() const { return HeaderOf(data_); }

    friend bool operator==(const VByteBuffer& a, const VByteBuffer& b);

private:
    static Header* HeaderOf(const uint8_t* data) {
        return reinterpret_cast<Header*>(const_cast<uint8_t*>(data) - sizeof(Header));
    }
    static uint8_t* SharedEmpty();
    static uint8_t* NewBlock(uint32_t n);
    void Release(bool wipe);
    bool IsSharedEmptyBlock() const { return data_ == SharedEmpty(); }

    uint8_t* data_;  // first data byte of the block, never null
};
