// HMAC (RFC 2104) over MD5, SHA-1, SHA-224 and SHA-256 (64-byte blocks: VHmacKey, VHmac) and over
// SHA-384, SHA-512, SHA-512/224 and SHA-512/256 (128-byte blocks: VHmacKey512, VHmac512).
//
// A prepared key has already absorbed the padded key blocks, so every message costs only its own
// blocks plus one outer compression; MacShort covers messages that fit one block in exactly two
// compressions. A running context starts from a prepared key. Outputs are either the correct MAC
// or all zero; keys and contexts are wiped after use and on every failure.
#pragma once

#include <cstddef>
#include <cstdint>

// One-byte hash code shared with the public-key and TLS code.
using VHashType = uint8_t;
enum : uint8_t {
    kVHashMd5 = 0,
    kVHashSha1 = 1,
    kVHashSha256 = 2,
    kVHashSha384 = 3,
    kVHashSha512 = 4,
    kVHashSha512_224 = 5,
    kVHashSha512_256 = 6,
    kVHashSha224 = 7,
    kVHashInvalid = 255,
};

struct VHmacKey {
    uint32_t inner[8];  // digest byte form, after the key XOR 0x36 block
    uint32_t outer[8];  // after the key XOR 0x5C block
    VHashType type;
    uint8_t digestLength;

    // Types 0, 1, 2, 7. Keys above 64 bytes are hashed first. A refused type or bad key
    // arguments wipe the object, set type 255 and give false.
    [[nodiscard]] static bool Init(VHmacKey* key, VHashType type, const void* keyBytes, int32_t keyLength);
    static void Wipe(VHmacKey* key);
    // HMAC of at most 55 bytes; message and output may be the same buffer.
    static void MacShort(const VHmacKey* key, const void* message, int32_t length, uint8_t* out);
    static void HashLongKey(VHashType type, const uint8_t* keyBytes, int32_t keyLength, uint8_t* out,
                            int32_t outLength);
};

struct VHmacKey512 {
    uint64_t inner[8];
    uint64_t outer[8];
    VHashType type;
    uint8_t digestLength;

    // Types 3 to 6; keys above 128 bytes are hashed first.
    [[nodiscard]] static bool Init(VHmacKey512* key, VHashType type, const void* keyBytes, int32_t keyLength);
    static void Wipe(VHmacKey512* key);
    // HMAC of at most 111 bytes; message and output may be the same buffer.
    static void MacShort(const VHmacKey512* key, const void* message, int32_t length, uint8_t* out);
    static void HashLongKey(VHashType type, const uint8_t* keyBytes, int32_t keyLength, uint8_t* out,
                            int32_t outLength);
};

struct VHmac {
    uint32_t outer[16];  // eight state words, then eight kept zero
    uint32_t inner[8];
    uint8_t buffer[64];
    int32_t fill;
    uint64_t bitCount;  // inner-hash length in bits, the key block included
    VHashType type;     // 255 after an error: Final then gives zeros

    [[nodiscard]] static bool Start(VHmac* ctx, const VHmacKey* key);
    [[nodiscard]] static bool Init(VHmac* ctx, VHashType type, const void* keyBytes, int32_t keyLength);
    static void Update(VHmac* ctx, const void* data, int32_t length);
    // Writes the MAC when the context holds the expected type, else zeros; wipes the context. A
    // length below the digest size truncates the MAC, a longer one is zero-filled behind it.
    static void Final(VHmac* ctx, VHashType expected, uint8_t* out, int32_t length);
    static void FinalSha1(VHmac* ctx, uint8_t* out);
    static void FinalSha224(VHmac* ctx, uint8_t* out);
    static void FinalSha256(VHmac* ctx, uint8_t* out);
    static void Wipe(VHmac* ctx);

    // Initial state in digest byte form and digest length; false outside the family.
    static bool InitialState(VHashType type, uint8_t* state, int32_t* digestLength);
    static void StoreDigest(const uint8_t* state, uint8_t* out, int32_t length);
    static void SetOuterState(VHmac* ctx, const uint32_t* outer);
};

struct VHmac512 {
    uint64_t outer[16];  // eight state words, then eight kept zero
    uint64_t inner[8];
    uint8_t buffer[128];
    int32_t fill;
    uint64_t bitCount;  // only 64 bits of length are kept
    VHashType type;

    [[nodiscard]] static bool Start(VHmac512* ctx, const VHmacKey512* key);
    [[nodiscard]] static bool Init(VHmac512* ctx, VHashType type, const void* keyBytes, int32_t keyLength);
    static void Update(VHmac512* ctx, const void* data, int32_t length);
    static void Final(VHmac512* ctx, VHashType expected, uint8_t* out, int32_t length);
    static void FinalSha384(VHmac512* ctx, uint8_t* out);
    static void FinalSha512(VHmac512* ctx, uint8_t* out);
    static void Wipe(VHmac512* ctx);

    static bool InitialState(VHashType type, uint64_t* state, int32_t* digestLength);
    // length / 8 words big-endian, plus the high half of one more word for the 28-byte variant.
    static void StoreDigest(const uint64_t* state, uint8_t* out, int32_t length);
    static void SetOuterState(VHmac512* ctx, const uint64_t* outer);
    static void LoadOuterState(const VHmac512* ctx, uint64_t* outer);
    static void CompressBlocks(const uint8_t* blocks, size_t count, uint64_t* state);
};

// One-shots. A null output does nothing; a refused key or bad data gives an all-zero output.
// The output may be the same buffer as the key or the data.
void VHmacSha1(const void* key, int32_t keyLength, const void* data, int32_t dataLength, uint8_t* out);
void VHmacSha256(const void* key, int32_t keyLength, const void* data, int32_t dataLength, uint8_t* out);
void VHmacSha384(const void* key, int32_t keyLength, const void* data, int32_t dataLength, uint8_t* out);
