// The bit reader of the AV1 headers (sequence header, frame header, tile-group header): MSB-first
// fixed-width fields, ns(n), su(n) and uvlc(). Reads past the end yield zero bits and set the
// overrun flag, so a parser reads a whole structure and checks the flag once at the end.
#pragma once

#include <cstdint>

struct VAv1BitReader {
    const uint8_t* data = nullptr;
    uint64_t bitPos = 0;
    uint64_t bitEnd = 0;  // 8 x the payload's size
    bool overrun = false;
};

void VAv1InitBitReader(VAv1BitReader& r, const uint8_t* data, uint64_t size);
// f(1).
[[nodiscard]] uint32_t VAv1ReadHeaderBit(VAv1BitReader& r);
// f(n) for n from 0 to 32.
[[nodiscard]] uint32_t VAv1ReadHeaderBits(VAv1BitReader& r, int n);
// ns(n): a value in 0..n-1; n < 2 reads nothing and gives 0.
[[nodiscard]] uint32_t VAv1ReadHeaderNs(VAv1BitReader& r, uint32_t n);
// su(n) for n from 1 to 32: an n-bit two's complement value.
[[nodiscard]] int32_t VAv1ReadHeaderSu(VAv1BitReader& r, int n);
// uvlc(): an Exp-Golomb style value; 32 or more leading zeros give 2^32 - 1.
[[nodiscard]] uint32_t VAv1ReadHeaderUvlc(VAv1BitReader& r);
// byte_alignment(): moves to the next byte boundary; false when a skipped bit is 1.
[[nodiscard]] bool VAv1AlignHeaderReader(VAv1BitReader& r);
