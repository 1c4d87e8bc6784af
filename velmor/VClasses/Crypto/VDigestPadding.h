// Shared pieces of the MD5 / SHA-1 / SHA-2 one-shots: byte order helpers and the final-block
// padding of RFC 1321 section 3.1-3.2 and FIPS 180-4 section 5.1.
#pragma once

#include "Base/Buffer/VByteOrder.h"
#include "Crypto/VConstantTime.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vdigest {

inline uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t Rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

using BulkFunction = void (*)(const uint8_t* blocks, size_t count, uint8_t* state);

// One-shot hashing: whole blocks straight from the caller to bulk(blocks, count), then the tail
// with 0x80, zeros and the bit count (its last kBlock / 8 bytes, written by writeLength) in one or
// two blocks of a scratch area that is wiped afterwards.
template <size_t kBlock, class Bulk, class WriteLength>
inline void RunOneShot(const uint8_t* data, uint64_t length, Bulk bulk, WriteLength writeLength) {
    constexpr size_t kLengthBytes = kBlock / 8;
    const uint64_t full = length / kBlock;
    if (full) bulk(data, size_t(full));
    uint8_t scratch[2 * kBlock] = {};
    const size_t rest = size_t(length % kBlock);
    if (rest) std::memcpy(scratch, data + full * kBlock, rest);
    scratch[rest] = 0x80;
    const size_t blocks = rest < kBlock - kLengthBytes ? 1 : 2;
    writeLength(scratch + blocks * kBlock - kLengthBytes);
    bulk(scratch, blocks);
    VSecureZero(scratch, sizeof scratch);
}

// RunOneShot for the 64-byte-block digests (MD5 with a little-endian bit count, SHA-1 and
// SHA-256 with a big-endian one).
inline void Run64(const uint8_t* data, uint64_t length, uint8_t* state, BulkFunction bulk,
                  bool littleEndianLength) {
    RunOneShot<64>(
        data, length, [&](const uint8_t* blocks, size_t count) { bulk(blocks, count, state); },
        [&](uint8_t* end) {
            if (littleEndianLength) VStoreLe64(end, length << 3);
            else VStoreBe64(end, length << 3);
        });
}

// Streaming contexts: new bytes complete the buffered block (fill bytes held), whole blocks go
// straight from the caller to compress(blocks, count), and the rest waits in the buffer.
template <size_t kBlock, class Compress>
inline void Absorb(uint8_t* buffer, uint32_t* fill, const uint8_t* p, size_t n, Compress compress) {
    if (*fill >= kBlock) *fill = 0;
    if (*fill) {
        const size_t take = n < kBlock - *fill ? n : kBlock - *fill;
        std::memcpy(buffer + *fill, p, take);
        *fill += uint32_t(take);
        p += take;
        n -= take;
        if (*fill < kBlock) return;
        compress(buffer, size_t(1));
        *fill = 0;
    }
    if (n >= kBlock) {
        compress(p, n / kBlock);
        p += n - n % kBlock;
        n %= kBlock;
    }
    if (n) std::memcpy(buffer, p, n);
    *fill = uint32_t(n);
}

// Final padding of a streaming context (FIPS 180-4 section 5.1): 0x80 after the fill bytes, then
// zeros to the end of the block, with one more block compressed first when the bit count (the
// last kBlock / 8 bytes) no longer fits. The caller writes the count and compresses the block.
template <size_t kBlock, class Compress>
inline void PadFinal(uint8_t* buffer, uint32_t fill, Compress compress) {
    if (fill >= kBlock) fill = 0;
    buffer[fill++] = 0x80;
    if (fill > kBlock - kBlock / 8) {
        std::memset(buffer + fill, 0, kBlock - fill);
        compress(buffer, size_t(1));
        fill = 0;
    }
    std::memset(buffer + fill, 0, kBlock - fill);
}

}  // namespace vdigest
