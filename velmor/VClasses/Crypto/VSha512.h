// SHA-384 and SHA-512 (FIPS 180-4): one-shots and the streaming context VSha512, which runs
// either. The state is eight native 64-bit words; the digest is the leading six (SHA-384) or
// eight (SHA-512) words written big-endian, and callers may read them from the context after
// Final.
#pragma once

#include <cstddef>
#include <cstdint>

class VByteBuffer;

struct VSha512 {
    static constexpr int kDigestSize = 64;
    static constexpr int kBlockSize = 128;

    uint64_t state[8];
    uint64_t bitCountLow;
    uint8_t buffer[128];
    uint32_t fill;
    uint32_t outputWords;
    uint64_t bitCountHigh;
    uint8_t finalized;
    uint32_t outputBytes;

    // One-shots, argument rules as for VSha256::Hash and VSha256::Digest.
    static void Hash(const void* data, uint64_t length, uint8_t* out);
    // The eight native state words (not bytes); bad arguments zero 64 bytes.
    static void DigestWords(const void* data, int32_t length, uint64_t* out);
    // The same digest as 64 big-endian bytes.
    static void DigestBytes(const void* data, int32_t length, uint8_t* out);
    static VByteBuffer HashBuffer(const VByteBuffer& in);
    static void HashWordsFromIv(const void* data, uint64_t length, uint64_t* out, const uint64_t* iv);

    // Streaming; calls on a null or finalized context, or with bad data, are ignored.
    static void Init(VSha512* ctx);
    static void InitSha384(VSha512* ctx);
    static void Update(VSha512* ctx, const void* data, int32_t length);
    static void Final(VSha512* ctx);
    // Writes min(digest size, outLength) digest bytes and zero-fills the rest of the output.
    static void ReadDigest(const VSha512* ctx, uint8_t* out, int32_t outLength);
    // Zeroes the context and marks it finalized, so later Update and Final do nothing.
    static void Wipe(VSha512* ctx);

    static void CompressBlocks(const uint8_t* blocks, size_t count, uint64_t* state);
    static void CompressBlocksScalar(const uint8_t* blocks, size_t count, uint64_t* state);
};

class VSha384 {
public:
    static constexpr int kDigestSize = 48;

    static void Hash(const void* data, uint64_t length, uint8_t* out);
    // The six native state words; bad arguments zero 48 bytes.
    static void DigestWords(const void* data, int32_t length, uint64_t* out);
    // The same digest as 48 big-endian bytes; the Wipe form also zeroes its word buffer, for
    // digests of secret-derived data.
    static void DigestBytes(const void* data, int32_t length, uint8_t* out);
    static void DigestBytesWipe(const void* data, int32_t length, uint8_t* out);
    static VByteBuffer HashBuffer(const VByteBuffer& in);
};
