// Shared pieces of the MD5 / SHA-1 / SHA-2 one-shots: byte order helpers and the final-block
// padding of RFC 1321 section 3.1-3.2 and FIPS 180-4 section 5.1.
#pragma once

#include "Crypto/VConstantTime.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vdigest {

inline uint32_t LoadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t LoadLe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void StoreLe32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint64_t LoadBe64(const uint8_t* p) { return (uint64_t(LoadBe32(p)) << 32) | LoadBe32(p + 4); }
inline void StoreBe64(uint8_t* p, uint64_t v) {
    StoreBe32(p, uint32_t(v >> 32));
    StoreBe32(p + 4, uint32_t(v));
}
inline void StoreLe64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t Rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

using BulkFunction = void (*)(const uint8_t* blocks, size_t count, uint8_t* state);

// Whole 64-byte blocks straight from the caller, then the tail with 0x80 and the 64-bit bit count
// in one or two blocks of a scratch area that is wiped afterwards.
inline void Run64(const uint8_t* data, uint64_t length, uint8_t* state, BulkFunction bulk,
                  bool littleEndianLength) {
    const uint64_t full = length / 64;
    if (full) bulk(data, size_t(full), state);
    uint8_t scratch[128] = {};
    const size_t rest = size_t(length % 64);
    if (rest) std::memcpy(scratch, data + full * 64, rest);
    scratch[rest] = 0x80;
    const size_t blocks = rest < 56 ? 1 : 2;
    uint8_t* end = scratch + blocks * 64 - 8;
    if (littleEndianLength)
        StoreLe64(end, length << 3);
    else
        StoreBe64(end, length << 3);
    bulk(scratch, blocks, state);
    VSecureZero(scratch, sizeof scratch);
}

}  // namespace vdigest
