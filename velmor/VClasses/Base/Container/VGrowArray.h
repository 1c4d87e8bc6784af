// A typed growable array for framework internals (chunk and segment lists, offset tables, record
// lists). Storage comes from VMalloc/VRealloc; every growth can fail and says so, leaving the
// array unchanged. Growth doubles (8 elements first), so n appends cost O(n). Plain records
// (trivially copyable) are moved by VRealloc; other elements (records holding a VByteBuffer, say)
// must be nothrow move-constructible and are move-constructed into the new block. Not locked: one
// thread at a time.
#pragma once

#include "Base/Memory/VMemory.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

template <typename T> class VGrowArray {
    static constexpr bool kPlain = std::is_trivially_copyable_v<T>;
    static_assert(kPlain || std::is_nothrow_move_constructible_v<T>, "elements must move without failing");

public:
    static constexpr int32_t kMaxCount = 0x7FFFFFFF;

    VGrowArray() = default;
    ~VGrowArray() { Free(); }
    VGrowArray(const VGrowArray&) = delete;
    VGrowArray& operator=(const VGrowArray&) = delete;
    VGrowArray(VGrowArray&& other) noexcept { Take(other); }
    VGrowArray& operator=(VGrowArray&& other) noexcept {
        if (this != &other) {
            Free();
            Take(other);
        }
        return *this;
    }

    // Room for at least n elements in all; false (nothing changed) when n is out of range or
    // the allocation fails.
    [[nodiscard]] bool Reserve(int64_t n) {
        if (n <= capacity_) return true;
        if (n > kMaxCount || uint64_t(n) > kVAllocMaxRequest / sizeof(T)) return false;
        T* grown;
        if constexpr (kPlain) {
            grown = static_cast<T*>(VRealloc(items_, uint64_t(n) * sizeof(T)));
            if (!grown) return false;
        } else {
            grown = static_cast<T*>(VMalloc(uint64_t(n) * sizeof(T)));
            if (!grown) return false;
            for (int32_t i = 0; i < count_; ++i) {
                new (&grown[i]) T(std::move(items_[i]));
                items_[i].~T();
            }
            VFree(items_);
        }
        items_ = grown;
        capacity_ = int32_t(n);
        return true;
    }
    // Grows by the doubling rule (8 elements first) when the array is full; false when that
    // cannot be done.
    [[nodiscard]] bool EnsureRoom() { return count_ < capacity_ || Grow(int64_t(count_) + 1); }
    // Appends a copy of value (which may be an element of this array).
    [[nodiscard]] bool Push(const T& value) {
        if (count_ == capacity_) {
            T copy(value);
            if (!Grow(int64_t(count_) + 1)) return false;
            new (&items_[count_]) T(std::move(copy));
        } else {
            new (&items_[count_]) T(value);
        }
        ++count_;
        return true;
    }
    // Appends a default-constructed element; null when the array cannot grow.
    [[nodiscard]] T* Emplace() {
        if (!EnsureRoom()) return nullptr;
        T* item = new (&items_[count_]) T();
        ++count_;
        return item;
    }
    // Appends n plain elements copied from values.
    [[nodiscard]] bool Append(const T* values, int32_t n) {
        static_assert(kPlain, "Append copies bytes");
        if (n <= 0) return n == 0;
        if (!values || !Grow(int64_t(count_) + n)) return false;
        std::memcpy(static_cast<void*>(items_ + count_), values, size_t(n) * sizeof(T));
        count_ += n;
        return true;
    }
    // Sets the count of a plain array to n; new elements are zero-filled.
    [[nodiscard]] bool Resize(int32_t n) {
        static_assert(kPlain, "Resize zero-fills bytes");
        if (n < 0 || !Grow(n)) return false;
        if (n > count_) std::memset(static_cast<void*>(items_ + count_), 0, size_t(n - count_) * sizeof(T));
        count_ = n;
        return true;
    }
    // Drops the elements from n on (nothing when n >= count).
    void Truncate(int32_t n) {
        if (n < 0) n = 0;
        if constexpr (!std::is_trivially_destructible_v<T>)
            for (int32_t i = n; i < count_; ++i) items_[i].~T();
        if (n < count_) count_ = n;
    }

    T& operator[](int32_t i) { return items_[i]; }
    const T& operator[](int32_t i) const { return items_[i]; }
    T* Data() { return items_; }
    const T* Data() const { return items_; }
    int32_t Count() const { return count_; }
    int32_t Capacity() const { return capacity_; }
    bool IsEmpty() const { return count_ == 0; }
    // Count 0, storage kept.
    void Clear() { Truncate(0); }
    // Drops the elements and frees the storage.
    void Free() {
        Truncate(0);
        VFree(items_);
        items_ = nullptr;
        capacity_ = 0;
    }
    // Hands the storage of a plain array (VFree it) to the caller; the array is left empty.
    [[nodiscard]] T* Release() {
        static_assert(kPlain, "only plain storage can be handed out");
        T* items = items_;
        items_ = nullptr;
        count_ = capacity_ = 0;
        return items;
    }

private:
    bool Grow(int64_t needed) {
        if (needed <= capacity_) return true;
        int64_t n = capacity_ < 8 ? 8 : int64_t(capacity_) * 2;
        if (n < needed) n = needed;
        if (n > kMaxCount) n = kMaxCount;
        return needed <= n && Reserve(n);
    }
    void Take(VGrowArray& other) {
        items_ = other.items_;
        count_ = other.count_;
        capacity_ = other.capacity_;
        other.items_ = nullptr;
        other.count_ = other.capacity_ = 0;
    }

    T* items_ = nullptr;    // elements, null without storage
    int32_t count_ = 0;     // elements in use
    int32_t capacity_ = 0;  // elements allocated
};
