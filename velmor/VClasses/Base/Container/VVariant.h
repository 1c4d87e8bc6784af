// VVariant: a typed value cell of two words, stored in VVariantList, VIntHashMap and
// VVariantMap. A cell that carries text, bytes or a container holds one reference on it, given
// back by VVariant::Release.
#pragma once

#include <cstdint>

enum VVariantType : int32_t {
    kVVariantNone = 0,  // a missing entry; null payload
    kVVariantByte = 2,  // 8-bit unsigned value (flags 0/1 and byte-sized header values)
    kVVariantUInt16 = 4,
    kVVariantInt32 = 5,
    kVVariantUInt32 = 6,
    kVVariantWString = 11,  // VWString block's text pointer, one reference; null when empty
    kVVariantString = 12,   // VString block's text pointer, one reference; null when empty
    kVVariantBytes = 13,    // VByteBuffer block's data pointer, one reference; null when empty
    kVVariantList = 14,     // VVariantList pointer, one reference
    kVVariantMapType = 15,  // VVariantMap pointer, one reference
};

struct VVariant {
    int32_t type;      // a VVariantType
    uint64_t payload;  // the value, or a pointer for the reference-holding types

    static VVariant None() { return VVariant{kVVariantNone, 0}; }
    void* Pointer() const { return reinterpret_cast<void*>(uintptr_t(payload)); }
    static uint64_t FromPointer(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

    // Gives back the one reference the cell holds (types 11 to 15); a null payload and the
    // value types hold nothing.
    static void Release(VVariant cell);
};
static_assert(sizeof(VVariant) == 16);
