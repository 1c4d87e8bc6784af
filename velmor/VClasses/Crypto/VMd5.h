// MD5 (RFC 1321). Kept for the PDF security handler and HMAC-MD5; not for new designs.
// The chaining state is the digest's own 16 bytes (each word little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

class VByteBuffer;

class VMd5 {
public:
    static constexpr int kDigestSize = 16;
    static constexpr int kBlockSize = 64;

    // A null output does nothing; null data with a nonzero length zero-fills the output.
    static void Hash(const void* data, uint64_t length, uint8_t* out);
    // A new 16-byte buffer, or an empty one when it cannot be allocated.
    static VByteBuffer HashBuffer(const VByteBuffer& in);

    static void CompressBlock(const uint8_t* block, uint8_t* state);
    static void CompressBlocks(const uint8_t* blocks, size_t count, uint8_t* state);
    // The initial state in digest byte form.
    static void InitState(uint8_t* state);
};
