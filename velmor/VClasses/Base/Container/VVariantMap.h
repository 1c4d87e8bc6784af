// VVariantMap: a reference-counted map of VVariant cells keyed by 32-bit integers that remembers
// the order in which keys were first set; format classes describe their header fields in one.
//
// Ownership: a new map has a reference count of 0; whoever receives it takes the first reference
// with Retain (or simply calls Release once when done), and Release frees the map with every
// value when the last reference goes. A string or buffer set into the map is shared: the map
// holds its own reference on the block until the map is freed or the key is set again.
// Not locked: one thread at a time.
#pragma once

#include "Base/Container/VArray.h"
#include "Base/Container/VIntHashMap.h"
#include "Base/Container/VVariant.h"
#include "Base/Memory/VMemory.h"

class VByteBuffer;
class VString;

class VVariantMap {
public:
    VELMOR_HEAP_OPERATORS

    static constexpr int32_t kMaxEntries = 0x7FFFFFF;

    // Empty, sized for n entries (see Reserve); reference count 0.
    explicit VVariantMap(int32_t n);
    // Empty with 16 buckets and room for 16 keys; reference count 0.
    VVariantMap();
    // Gives back every value's reference (in key order).
    ~VVariantMap();
    VVariantMap(const VVariantMap&) = delete;
    VVariantMap& operator=(const VVariantMap&) = delete;

    // Sizes an empty map for n entries: 5 buckets up to 5, the smallest prime above n below 250,
    // n itself from 250. False for n outside 0..kMaxEntries, for a map that already holds
    // entries (it is left alone) or without memory (the map then has no buckets).
    [[nodiscard]] bool Reserve(int32_t n);
    // An empty map of exactly 16 buckets and room for 16 keys; false as for Reserve.
    [[nodiscard]] bool InitDefault();

    // Setters. A new key is appended to the key order; setting a key again replaces its value
    // (the old value's reference is given back) and keeps its place. False when the value could
    // not be stored (no buckets, no memory); the map is then unchanged.
    bool SetBool(uint32_t key, uint32_t value);  // type 2: the low byte, so 0..255 survive
    bool SetUInt16(uint32_t key, uint16_t value);
    bool SetInt32(uint32_t key, int32_t value);
    bool SetUInt32(uint32_t key, uint32_t value);
    bool SetString(uint32_t key, VString text);
    bool SetCString(uint32_t key, const char* text);
    bool SetBytes(uint32_t key, VByteBuffer bytes);

    // The cell of a key (a none cell when absent); the map keeps its references.
    VVariant Get(uint32_t key) const { return values_.Get(key); }
    // The text of a string cell (shared), else an empty string.
    VString GetString(uint32_t key) const;
    // The bytes of a byte-buffer cell (shared), else an empty buffer.
    VByteBuffer GetBytes(uint32_t key) const;
    int32_t Count() const { return keys_.Count(); }
    // The i-th key in the order keys were first set.
    uint32_t KeyAt(int32_t i) const { return uint32_t(keys_.At(i)); }
    uint32_t BucketCount() const { return values_.BucketCount(); }
    int32_t RefCount() const { return refCount_; }

    static void Retain(VVariantMap* map);
    // Drops one reference; the map is freed when the count was 1 or less.
    static void Release(VVariantMap* map);
    // Gives back the reference a cell holds (VVariant::Release).
    static void ReleaseValue(VVariant cell) { VVariant::Release(cell); }

private:
    bool Size(uint32_t buckets, int32_t keys);
    bool Set(uint32_t key, VVariant cell);
    void ReleaseAll();

    int32_t refCount_ = 0;  // owners
    VIntHashMap values_;    // key -> cell
    VIntArray keys_;        // keys in the order they were first set
};
