// SHA-1 (FIPS 180-4). The chaining state is the digest's own 20 bytes (words big-endian), so the
// digest is simply the state after the last block.
#pragma once

#include <cstddef>
#include <cstdint>

class VSha1 {
public:
    static constexpr int kDigestSize = 20;
    static constexpr int kBlockSize = 64;

    // A null output does nothing; null data with a nonzero length zero-fills the output.
    static void Hash(const void* data, uint64_t length, uint8_t* out);
    // The cryptographic code's form: a negative length, or null data with a positive length,
    // zero-fills the 20 bytes.
    static void Digest(const void* data, int32_t length, uint8_t* out);

    // One block; SHA-NI when the processor has it, else portable.
    static void CompressBlock(const uint8_t* block, uint8_t* state);
    static void CompressBlocks(const uint8_t* blocks, size_t count, uint8_t* state);
    static void CompressBlocksScalar(const uint8_t* blocks, size_t count, uint8_t* state);
    static void CompressBlocksShaNi(const uint8_t* blocks, size_t count, uint8_t* state);
    static void InitState(uint8_t* state);
};
