/*
 * Manages the ring as raw storage: entries are built in place at head_ and destroyed by hand, so
 * the count_ slots before head_ are the ones holding live objects. Add secures a slot, evicts from
 * the old end until the new size fits, then constructs. Lowering the maximum takes the same
 * eviction path, which keeps size_ equal to the sum of the live entries.
 */
#include "Net/Http/VHpackTable.h"

#include "Base/Memory/VMemory.h"

#include <new>
#include <utility>

VHpackTable::~VHpackTable() {
    Clear();
    VFree(entries_);
}

const VHpackEntry* VHpackTable::Entry(int32_t j) const {
    if (j < 0 || j >= count_) return nullptr;
    // Wraps backwards: with 8 slots, head_ 2 and j 3, the result -2 becomes slot 6.
    int32_t slot = head_ - 1 - j;
    if (slot < 0) slot += capacity_;
    return &entries_[slot];
}

void VHpackTable::EvictOldest() {
    int32_t slot = head_ - count_;
    if (slot < 0) slot += capacity_;
    size_ -= entries_[slot].size;
    entries_[slot].~VHpackEntry();
    --count_;
}

void VHpackTable::Clear() {
    while (count_ > 0) EvictOldest();
    head_ = 0;
    size_ = 0;
}

bool VHpackTable::Reserve(int32_t slots) {
    if (slots <= capacity_ || slots > kMaxSlots) return slots <= capacity_;
    int32_t capacity = capacity_ > 0 ? capacity_ : 8;
    while (capacity < slots) capacity *= 2;
    auto* grown = static_cast<VHpackEntry*>(VMalloc(uint64_t(capacity) * sizeof(VHpackEntry)));
    if (!grown) return false;
    // Oldest first, so the ring starts again at slot 0.
    for (int32_t i = 0; i < count_; ++i) {
        VHpackEntry* from = const_cast<VHpackEntry*>(Entry(count_ - 1 - i));
        new (&grown[i]) VHpackEntry(std::move(*from));
        from->~VHpackEntry();
    }
    VFree(entries_);
    entries_ = grown;
    capacity_ = capacity;
    // The loop packed the entries into slots 0 to count_ - 1, and the new capacity exceeds count_,
    // so no wrap is needed.
    head_ = count_;
    return true;
}

bool VHpackTable::Add(const VString& name, const VString& value) {
    const int64_t size = int64_t(name.Length()) + value.Length() + kEntryOverhead;
    if (size > maxSize_) {
        Clear();
        return true;
    }
    // Room first, so a ring that cannot grow leaves the table as it was.
    if (!Reserve(count_ + 1)) return false;
    while (count_ > 0 && size_ + size > maxSize_) EvictOldest();
    new (&entries_[head_]) VHpackEntry{name, value, int32_t(size)};
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    ++count_;
    size_ += int32_t(size);
    return true;
}

void VHpackTable::SetMaxSize(int32_t size) {
    maxSize_ = size < 0 ? 0 : size;
    while (count_ > 0 && size_ > maxSize_) EvictOldest();
}

void VHpackTable::RecordMaxSize(int32_t size) {
    SetMaxSize(size);
    // Going from 4096 to 1000 and then to 3000 leaves the minimum at 1000, so the dip can still be
    // announced.
    if (maxSize_ < pendingMinimum_) pendingMinimum_ = maxSize_;
    pending_ = true;
}

void VHpackTable::ClearPendingUpdate() {
    pending_ = false;
    pendingMinimum_ = maxSize_;
}
