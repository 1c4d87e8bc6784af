// A chained hash map from 32-bit keys to VVariant cells. The map stores cells; it never takes
// or gives back the references they carry (that is the owner's job, see VVariantMap).
// Not locked: one thread at a time.
#pragma once

#include "Base/Container/VVariant.h"

#include <cstdint>

class VIntHashMap {
public:
    static constexpr uint32_t kMaxBuckets = 0x7FFFFFF;

    struct Node {
        uint32_t key;      // the key
        int32_t type;      // cell type
        uint64_t payload;  // cell payload
        Node* prev;        // previous node of the chain, null at the head
        Node* next;        // next node of the chain
    };

    VIntHashMap() = default;
    ~VIntHashMap();
    VIntHashMap(const VIntHashMap&) = delete;
    VIntHashMap& operator=(const VIntHashMap&) = delete;

    // n below 5 is taken as 5; more than kMaxBuckets fails and keeps the table. Otherwise frees
    // the old nodes and array and takes n empty buckets (false, without buckets, when that fails).
    [[nodiscard]] bool Init(uint32_t n);
    // Frees everything; n empty buckets when 0 < n <= kMaxBuckets, else no buckets.
    void Reinit(uint32_t n);
    // False when the map has no buckets, the key is present or no node can be had. Grows to
    // twice the buckets when three quarters are used.
    [[nodiscard]] bool Insert(uint32_t key, VVariant cell);
    // Replaces the cell of a present key and returns the old one; otherwise tries Insert and
    // returns a none cell.
    VVariant Replace(uint32_t key, VVariant cell);
    // The cell, or a none cell when the key is absent.
    VVariant Get(uint32_t key) const;
    bool Contains(uint32_t key) const { return Find(key) != nullptr; }
    // Unlinks and frees the node; the cell's references are not given back.
    bool Remove(uint32_t key);
    // Frees every node; the buckets stay.
    void Clear();

    uint32_t BucketCount() const { return bucketCount_; }
    int32_t Count() const { return count_; }

private:
    Node* Find(uint32_t key) const;
    void FreeNodes();
    void Grow();

    Node** buckets_ = nullptr;  // first node of each chain
    uint32_t bucketCount_ = 0;  // number of buckets
    int32_t count_ = 0;         // entries
};
