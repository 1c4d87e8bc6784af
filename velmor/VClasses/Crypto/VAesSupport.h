// Small private helpers shared by the AES and AES-GCM sources: buffer overlap tests, a wipe the
// optimiser cannot drop, a constant-time tag comparison and big-endian counter access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vaes_detail {

// True when [a, a + la) and [b, b + lb) share a byte; a null pointer or an empty range never does.
inline bool RangesOverlap(const void* a, uint64_t la, const void* b, uint64_t lb) {
    if (!a || !b || la == 0 || lb == 0) return false;
    const uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    return pa <= pb ? (pb - pa) < la : (pa - pb) < lb;
}

// True when a and b differ but lie closer than length apart: exact in-place use is allowed,
// a shifted overlap would read bytes the operation has already overwritten.
inline bool PartiallyOverlap(const void* a, const void* b, uint64_t length) {
    if (!a || !b || a == b || length == 0) return false;
    const uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    return (pa < pb ? pb - pa : pa - pb) < length;
}

inline void SecureZero(void* p, size_t n) {
    if (!p || n == 0) return;
    std::memset(p, 0, n);
    // The asm makes the zeroed memory observable, so the store cannot be removed as dead.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

__attribute__((noinline)) inline uint32_t ValueBarrier32(uint32_t v) {
    volatile uint32_t slot = v;
    return slot;
}

// 1 when the n bytes are equal; the time depends on n only.
inline int ConstTimeEqual(const uint8_t* x, const uint8_t* y, size_t n) {
    uint32_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= uint32_t(x[i] ^ y[i]);
    acc = ValueBarrier32(acc);
    return int(((acc - 1) >> 8) & 1);
}

inline uint32_t LoadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline bool ValidKeyLength(int32_t n) { return n == 16 || n == 24 || n == 32; }

}  // namespace vaes_detail
