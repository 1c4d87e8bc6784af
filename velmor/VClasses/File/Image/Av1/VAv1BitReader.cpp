/*
 * Builds all header decoding on the single-bit read, so the bounds check and cursor advance live
 * in one place. Init comes first and stores only the pointer, so the payload must outlive the
 * reader. Once set, overrun stays set until the next init.
 */
#include "File/Image/Av1/VAv1BitReader.h"

#include <bit>

void VAv1InitBitReader(VAv1BitReader& r, const uint8_t* data, uint64_t size) {
    r.data = data;
    r.bitPos = 0;
    r.bitEnd = size * 8;
    r.overrun = false;
}

uint32_t VAv1ReadHeaderBit(VAv1BitReader& r) {
    if (r.bitPos >= r.bitEnd) {
        r.overrun = true;
        return 0;
    }
    const uint32_t bit = (r.data[r.bitPos >> 3] >> (7 - (r.bitPos & 7))) & 1;
    ++r.bitPos;
    return bit;
}

uint32_t VAv1ReadHeaderBits(VAv1BitReader& r, int n) {
    uint32_t x = 0;
    for (int i = 0; i < n; ++i) x = (x << 1) | VAv1ReadHeaderBit(r);
    return x;
}

uint32_t VAv1ReadHeaderNs(VAv1BitReader& r, uint32_t n) {
    if (n < 2) return 0;
    const int w = std::bit_width(n);
    // For n = 5, w and m are both 3: two bits reading 0 to 2 are final, while 3 takes another bit,
    // giving 3 or 4.
    const uint32_t m = uint32_t((uint64_t(1) << w) - n);
    const uint32_t v = VAv1ReadHeaderBits(r, w - 1);
    if (v < m) return v;
    return (v << 1) - m + VAv1ReadHeaderBit(r);
}

int32_t VAv1ReadHeaderSu(VAv1BitReader& r, int n) {
    const uint32_t value = VAv1ReadHeaderBits(r, n);
    const uint32_t signMask = uint32_t(1) << (n - 1);
    // With n = 4, 1101 reads as 13 and gives 13 - 16 = -3. At n = 32 the doubled mask needs 64
    // bits.
    if (value & signMask) return int32_t(int64_t(value) - 2 * int64_t(signMask));
    return int32_t(value);
}

uint32_t VAv1ReadHeaderUvlc(VAv1BitReader& r) {
    int leadingZeros = 0;
    // The run of zeros is bounded by the payload: an exhausted reader ends it.
    while (!VAv1ReadHeaderBit(r)) {
        if (r.overrun) break;
        ++leadingZeros;
    }
    if (leadingZeros >= 32) return UINT32_MAX;
    const uint32_t value = VAv1ReadHeaderBits(r, leadingZeros);
    // 00101 has two zeros, then value 1: 4 - 1 + 1 = 4.
    return uint32_t((uint64_t(1) << leadingZeros) - 1 + value);
}

bool VAv1AlignHeaderReader(VAv1BitReader& r) {
    bool clean = true;
    while (r.bitPos & 7) {
        if (VAv1ReadHeaderBit(r)) clean = false;
        if (r.overrun) break;
    }
    return clean;
}
