// One HPACK dynamic table (RFC 7541 section 4): the newest entry has index 62, older ones follow.
// An HTTP/2 session keeps two: the encoder table for the header blocks it sends and the decoder
// table for the blocks the peer sends. Entries sit in a ring that grows by doubling.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

struct VHpackEntry {
    VString name;
    VString value;
    int32_t size = 0;  // name + value + 32 bytes, as the table counts it
};

class VHpackTable {
public:
    static constexpr int32_t kDefaultMaxSize = 4096;
    static constexpr int32_t kEntryOverhead = 32;
    static constexpr int32_t kMaxSlots = 0x3FFFFFFF;

    VHpackTable() = default;
    ~VHpackTable();
    VHpackTable(const VHpackTable&) = delete;
    VHpackTable& operator=(const VHpackTable&) = delete;

    // Makes the field the newest entry, evicting the oldest until it fits. A field larger than the
    // maximum on its own empties the table and is not added. False only when the ring could not
    // grow: the table no longer matches the peer's, and the caller ends the connection.
    [[nodiscard]] bool Add(const VString& name, const VString& value);
    // Sets the maximum and evicts the oldest entries until the table is within it.
    void SetMaxSize(int32_t size);
    // Makes room for `slots` entries; false when the ring could not grow (nothing changes then).
    [[nodiscard]] bool Reserve(int32_t slots);
    // Drops every entry; the maximum stays.
    void Clear();

    int32_t Count() const { return count_; }
    int32_t Size() const { return size_; }
    int32_t MaxSize() const { return maxSize_; }
    // Entry j counted from the newest (j = 0 has HPACK index 62); null outside the table.
    const VHpackEntry* Entry(int32_t j) const;

    // Encoder side: the smallest maximum set since the last header block, and whether the next
    // block must announce the change. The decoder side uses the minimum as the limit of the
    // peer's size updates and leaves the flag alone.
    int32_t PendingMinimum() const { return pendingMinimum_; }
    bool HasPendingUpdate() const { return pending_; }
    // Encoder side: the peer announced a new table size.
    void RecordMaxSize(int32_t size);
    // Encoder side: the updates were written.
    void ClearPendingUpdate();

private:
    void EvictOldest();

    VHpackEntry* entries_ = nullptr;  // the ring, capacity_ slots
    int32_t capacity_ = 0;
    int32_t head_ = 0;  // the slot the next entry takes; the newest sits just before it
    int32_t count_ = 0;
    int32_t size_ = 0;
    int32_t maxSize_ = kDefaultMaxSize;
    int32_t pendingMinimum_ = kDefaultMaxSize;
    bool pending_ = false;
};
