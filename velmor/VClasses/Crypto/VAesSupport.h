// Small private helpers shared by the AES and AES-GCM sources: short names for the overlap tests,
// wiping and tag comparison (byte order comes from Base/Buffer/VByteOrder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Base/Buffer/VByteOrder.h"
#include "Crypto/VConstantTime.h"

namespace vaes_detail {

// The overlap rules, wiping and comparisons are the shared constant-time helpers; these names
// keep the AES sources short.
inline bool RangesOverlap(const void* a, uint64_t la, const void* b, uint64_t lb) {
    return VRangesOverlap(a, la, b, lb);
}
inline bool PartiallyOverlap(const void* a, const void* b, uint64_t length) {
    return VBuffersPartiallyOverlap(a, b, length);
}
inline void SecureZero(void* p, size_t n) { VSecureZero(p, n); }
inline uint32_t ValueBarrier32(uint32_t v) { return VValueBarrier32(v); }
// 1 when the n bytes are equal; the time depends on n only.
inline int ConstTimeEqual(const uint8_t* x, const uint8_t* y, size_t n) {
    return VConstTimeEqualBytes(x, y, n);
}

inline bool ValidKeyLength(int32_t n) { return n == 16 || n == 24 || n == 32; }

}  // namespace vaes_detail
