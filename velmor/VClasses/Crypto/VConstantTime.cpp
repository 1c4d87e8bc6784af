#include "Crypto/VConstantTime.h"

#include "Base/Buffer/VByteOrder.h"

#include <cstring>

namespace {

// OR of x[i] ^ y[i] (or of x[i] alone when y is null), folded to one byte.
uint8_t AccumulateDifference(const uint8_t* x, const uint8_t* y, uint64_t length) {
    uint64_t acc = 0;
    uint64_t i = 0;
    for (; i + 8 <= length; i += 8) acc |= VLoadLe64(x + i) ^ (y ? VLoadLe64(y + i) : 0);
    uint32_t tail = 0;
    for (; i < length; ++i) tail |= uint32_t(x[i] ^ (y ? y[i] : 0));
    acc |= tail;
    acc |= acc >> 32;
    acc |= acc >> 16;
    acc |= acc >> 8;
    return uint8_t(acc);
}

inline uint8_t IsZeroByteMask(uint8_t folded) {
    const uint32_t v = VValueBarrier32(folded);
    return uint8_t(((v - 1) >> 8) & 1);
}

}  // namespace

bool VRangesOverlap(const void* a, uint64_t lengthA, const void* b, uint64_t lengthB) {
    if (!a || !b || lengthA == 0 || lengthB == 0) return false;
    const uint64_t pa = reinterpret_cast<uintptr_t>(a);
    const uint64_t pb = reinterpret_cast<uintptr_t>(b);
    return pa <= pb ? (pb - pa) < lengthA : (pa - pb) < lengthB;
}

bool VBuffersPartiallyOverlap(const void* a, const void* b, uint64_t length) {
    if (!a || !b || a == b || length == 0) return false;
    const uint64_t pa = reinterpret_cast<uintptr_t>(a);
    const uint64_t pb = reinterpret_cast<uintptr_t>(b);
    const uint64_t distance = pa < pb ? pb - pa : pa - pb;
    return distance < length;
}

uint8_t VConstTimeEqualBytes(const void* x, const void* y, uint64_t length) {
    if (length == 0) return 1;
    if (!x || !y) return 0;
    return IsZeroByteMask(
        AccumulateDifference(static_cast<const uint8_t*>(x), static_cast<const uint8_t*>(y), length));
}

uint8_t VConstTimeEqual(const void* x, const void* y, int32_t length) {
    if (length < 0) return 0;
    if (length == 0) return 1;
    if (!x || !y) return 0;
    return VConstTimeEqualBytes(x, y, uint64_t(length));
}

uint8_t VConstTimeIsZeroBytes(const void* x, uint64_t length) {
    if (length == 0) return 1;
    if (!x) return 0;
    return IsZeroByteMask(AccumulateDifference(static_cast<const uint8_t*>(x), nullptr, length));
}

uint8_t VConstTimeIsZero(const void* x, int32_t length) {
    if (length < 0) return 0;
    if (length == 0) return 1;
    if (!x) return 0;
    return VConstTimeIsZeroBytes(x, uint64_t(length));
}

uint8_t VConstTimeLessThan(const void* a, const void* b, int32_t length) {
    if (length <= 0 || !a || !b) return 0;
    const uint8_t* pa = static_cast<const uint8_t*>(a);
    const uint8_t* pb = static_cast<const uint8_t*>(b);
    uint32_t borrow = 0;
    for (int32_t i = length - 1; i >= 0; --i) {
        borrow = ((uint32_t(pa[i]) - uint32_t(pb[i]) - borrow) >> 8) & 1;
        borrow = VValueBarrier32(borrow);
    }
    return uint8_t(borrow);
}

void VConstTimeSelect(uint8_t flag, const void* a, const void* b, void* out, int32_t length) {
    if (!out || length <= 0) return;
    uint8_t* o = static_cast<uint8_t*>(out);
    if (!a || !b) {
        std::memset(o, 0, size_t(length));
        return;
    }
    const uint8_t* pa = static_cast<const uint8_t*>(a);
    const uint8_t* pb = static_cast<const uint8_t*>(b);
    // 0 - flag has its sign bit set exactly when flag is nonzero; no comparison on the flag.
    const uint64_t bit = (uint64_t(0) - uint64_t(flag)) >> 63;
    const uint64_t mask = VValueBarrier(uint64_t(0) - bit);
    const uint64_t notMask = VValueBarrier(~mask);
    int32_t i = 0;
    // Word stores read each input word before writing; a later word may be read after an
    // earlier one was written, so overlapping buffers other than exact aliasing see mixed data,
    // exactly as with the byte loop.
    for (; i + 8 <= length; i += 8) {
        const uint64_t v = (VLoadLe64(pa + i) & mask) | (VLoadLe64(pb + i) & notMask);
        std::memcpy(o + i, &v, 8);
    }
    const uint8_t m8 = uint8_t(mask), n8 = uint8_t(notMask);
    for (; i < length; ++i) o[i] = uint8_t((pa[i] & m8) | (pb[i] & n8));
}

__attribute__((noinline)) uint64_t VValueBarrier(uint64_t value) {
    volatile uint64_t slot = value;
    return slot;
}

uint32_t VValueBarrier32(uint32_t value) { return uint32_t(VValueBarrier(value)); }
