// Growable arrays: VIntArray of int32 values and VArray of fixed-size elements copied in by
// value. Storage comes from VMalloc/VRealloc; a failed growth leaves the array unchanged.
// Not locked: one thread at a time.
#pragma once

#include <cstdint>

class VIntArray {
public:
    static constexpr int32_t kMaxCount = 0x1FFFFFFF;

    VIntArray() = default;
    ~VIntArray() { Free(); }
    VIntArray(const VIntArray&) = delete;
    VIntArray& operator=(const VIntArray&) = delete;

    // Only on an array without storage and with 0 <= n <= kMaxCount: room for n elements (none
    // for n = 0), count 0.
    [[nodiscard]] bool Init(int32_t n);
    // Grows to 8 elements first, then doubles, up to kMaxCount elements.
    [[nodiscard]] bool Push(int32_t value);
    // The element, 0 when i is outside 0..count - 1.
    int32_t At(int32_t i) const { return uint32_t(i) < uint32_t(count_) ? items_[i] : 0; }
    int32_t Count() const { return count_; }
    uint32_t Capacity() const { return capacity_; }
    const int32_t* Items() const { return items_; }
    // Frees the storage: no items, count and capacity 0.
    void Free();

private:
    int32_t* items_ = nullptr;  // elements, null without storage
    int32_t count_ = 0;         // elements in use
    uint32_t capacity_ = 0;     // elements allocated
};

class VArray {
public:
    static constexpr uint64_t kMaxBytes = 0x7FFFFFFF;

    VArray() = default;
    ~VArray() { FreeData(); }
    VArray(const VArray&) = delete;
    VArray& operator=(const VArray&) = delete;

    // Only on an array without storage and with a non-zero element size: count 0; for n > 0 room
    // for n elements (at most kMaxBytes in all).
    [[nodiscard]] bool Init(uint32_t elementSize, int32_t n);
    // Copies one element in at the end; it may lie inside the array's own storage. Grows to 5
    // elements first, then doubles (at most kMaxBytes in all). False for a null pointer, an
    // array without element size or a failed growth.
    [[nodiscard]] bool Append(const void* element);
    // Pointer to element i, null when i is out of range.
    void* At(int32_t i) const;
    int32_t Count() const { return count_; }
    uint32_t Capacity() const { return capacity_; }
    uint32_t ElementSize() const { return elementSize_; }
    // Count 0, storage kept.
    void Clear() { count_ = 0; }
    // Frees the storage; the element size stays.
    void FreeData();

private:
    uint8_t* data_ = nullptr;   // elements, null without storage
    uint32_t elementSize_ = 0;  // bytes per element
    int32_t count_ = 0;         // elements in use
    uint32_t capacity_ = 0;     // elements allocated
};
