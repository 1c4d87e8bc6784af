// SHA-256 (FIPS 180-4): one-shots and the streaming context VSha256.
//
// The chaining state is kept in digest byte form (each word big-endian), so after Final the
// first 32 bytes of the context are the digest; callers read it there. The two function slots
// make the context generic over 64-byte-block hashes; Init installs the SHA-256 pair.
#pragma once

#include <cstddef>
#include <cstdint>

class VByteBuffer;

struct VSha256 {
    using BlockFunction = void (*)(const uint8_t* block, uint8_t* state);
    using LengthWriter = void (*)(uint8_t* finalBlock, uint64_t bitCount);

    static constexpr int kDigestSize = 32;
    static constexpr int kBlockSize = 64;

    alignas(8) uint8_t state[32];
    uint32_t outputWords;
    uint64_t byteCount;
    BlockFunction blockFunction;
    LengthWriter lengthWriter;
    uint8_t buffer[64];
    uint32_t fill;
    uint8_t finalized;

    // One-shots. Hash: a null output does nothing, null data with a nonzero length zero-fills.
    static void Hash(const void* data, uint64_t length, uint8_t* out);
    // Digest: a negative length, or null data with a positive length, zero-fills the 32 bytes.
    static void Digest(const void* data, int32_t length, uint8_t* out);
    static VByteBuffer HashBuffer(const VByteBuffer& in);
    // Whole SHA-256 run from a 32-byte initial state in digest byte form.
    static void HashFromIv(const void* data, uint64_t length, uint8_t* outState, const uint8_t* iv);

    // Streaming; calls on a null or finalized context, or with bad data, are ignored.
    static void Init(VSha256* ctx);
    static void Update(VSha256* ctx, const void* data, int32_t length);
    static void Final(VSha256* ctx);

    // Block level.
    static void CompressBlock(const uint8_t* block, uint8_t* state);
    static void CompressBlocks(const uint8_t* blocks, size_t count, uint8_t* state);
    static void CompressBlocksScalar(const uint8_t* blocks, size_t count, uint8_t* state);
    static void CompressBlocksShaNi(const uint8_t* blocks, size_t count, uint8_t* state);
    static void ProcessBlocks(VSha256* ctx, const uint8_t* blocks, size_t count);
    static void WriteBitLength(uint8_t* finalBlock, uint64_t bitCount);
    static void InitState(uint8_t* state);
    static void InitStateSha224(uint8_t* state);
};
