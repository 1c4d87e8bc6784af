#include "Base/Container/VArray.h"

#include "Base/Memory/VMemory.h"

#include <cstring>

bool VIntArray::Init(int32_t n) {
    if (items_ || n < 0 || n > kMaxCount) return false;
    count_ = 0;
    capacity_ = 0;
    if (n == 0) return true;
    items_ = static_cast<int32_t*>(VMalloc(uint64_t(n) * sizeof(int32_t)));
    if (!items_) return false;
    capacity_ = uint32_t(n);
    return true;
}

bool VIntArray::Push(int32_t value) {
    if (uint32_t(count_) >= capacity_) {
        if (count_ >= kMaxCount) return false;
        uint64_t grown = capacity_ < 8 ? 8 : uint64_t(capacity_) * 2;
        if (grown > uint64_t(kMaxCount)) grown = kMaxCount;
        auto* items = static_cast<int32_t*>(VRealloc(items_, grown * sizeof(int32_t)));
        if (!items) return false;
        items_ = items;
        capacity_ = uint32_t(grown);
    }
    items_[count_++] = value;
    return true;
}

void VIntArray::Free() {
    VFree(items_);
    items_ = nullptr;
    count_ = 0;
    capacity_ = 0;
}

bool VArray::Init(uint32_t elementSize, int32_t n) {
    if (data_ || elementSize == 0 || n < 0) return false;
    if (uint64_t(elementSize) * uint64_t(n) > kMaxBytes) return false;
    elementSize_ = elementSize;
    count_ = 0;
    capacity_ = 0;
    if (n == 0) return true;
    data_ = static_cast<uint8_t*>(VMalloc(uint64_t(elementSize) * uint64_t(n)));
    if (!data_) return false;
    capacity_ = uint32_t(n);
    return true;
}

bool VArray::Append(const void* element) {
    if (!element || elementSize_ == 0) return false;
    const auto* source = static_cast<const uint8_t*>(element);
    if (uint32_t(count_) >= capacity_) {
        const uint64_t maxCount = kMaxBytes / elementSize_;
        if (uint64_t(count_) >= maxCount) return false;
        uint64_t grown = capacity_ < 5 ? 5 : uint64_t(capacity_) * 2;
        if (grown > maxCount) grown = maxCount;
        // An element inside the old storage is found again at the same offset after the move.
        const uint64_t bytes = uint64_t(capacity_) * elementSize_;
        const uintptr_t start = reinterpret_cast<uintptr_t>(data_);
        const uintptr_t at = reinterpret_cast<uintptr_t>(source);
        const bool inside = data_ && at >= start && at - start < bytes;
        const uint64_t offset = inside ? uint64_t(at - start) : 0;
        auto* data = static_cast<uint8_t*>(VRealloc(data_, grown * elementSize_));
        if (!data) return false;
        data_ = data;
        capacity_ = uint32_t(grown);
        if (inside) source = data_ + offset;
    }
    std::memmove(data_ + uint64_t(count_) * elementSize_, source, elementSize_);
    ++count_;
    return true;
}

void* VArray::At(int32_t i) const {
    if (i < 0 || i >= count_) return nullptr;
    return data_ + uint64_t(i) * elementSize_;
}

void VArray::FreeData() {
    VFree(data_);
    data_ = nullptr;
    count_ = 0;
    capacity_ = 0;
}
