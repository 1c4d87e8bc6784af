// The Keccak sponge of FIPS 202: SHA3-224/256/384/512, the extendable-output functions SHAKE128
// and SHAKE256, and Keccak-256/512 (the same sponge with domain byte 0x01). VKeccak absorbs and
// squeezes in any number of calls; the one-shots cover the fixed cases ML-KEM needs.
//
// Outputs are either correct or all zero; Final and Wipe leave no state behind.
#pragma once

#include <cstdint>

struct VKeccak {
    enum Type : int32_t {
        kSha3_224 = 0,
        kSha3_256 = 1,
        kSha3_384 = 2,
        kSha3_512 = 3,
        kShake128 = 4,
        kShake256 = 5,
        kKeccak256 = 6,
        kKeccak512 = 7,
    };
    enum Phase : uint8_t { kAbsorbing = 0, kSqueezing = 1, kFinished = 2, kInvalidType = 3 };

    uint64_t state[25];  // lanes; byte 8k + j of a block is byte j of lane k
    int32_t rate;        // block size in bytes: 8..168, a multiple of 8
    int32_t position;    // absorbing: bytes pending; squeezing: bytes of the buffer handed out
    uint8_t buffer[168];
    uint8_t domain;
    uint8_t phase;
    int32_t outputLength;  // digest length of a fixed-output type, 0 for SHAKE

    // An unknown type leaves the context in phase 3: Absorb is ignored and Final zero-fills.
    static void Init(VKeccak* ctx, int32_t type);
    static void Absorb(VKeccak* ctx, const void* data, int32_t length);
    static void AbsorbBytes(VKeccak* ctx, const void* data, uint64_t length);
    // The next bytes of output; the first call pads. A finished or unusable context zero-fills.
    static void Squeeze(VKeccak* ctx, uint8_t* out, int32_t length);
    static void SqueezeBytes(VKeccak* ctx, uint8_t* out, uint64_t length);
    // Pads if needed and writes length bytes (a fixed-output type writes at most its digest
    // length and zeroes the rest), then wipes the state.
    static void Final(VKeccak* ctx, uint8_t* out, int32_t length);
    static void Wipe(VKeccak* ctx);
    static void Permute(VKeccak* ctx);
    static void PermuteLanes(uint64_t* lanes);
    static void HashOneShot(int32_t rate, uint8_t domain, const void* data, uint64_t length, uint8_t* out,
                            uint64_t outLength);
};

class VSha3 {
public:
    // A null output does nothing; a negative length or null data with a positive length zeroes it.
    static void Hash256(const void* data, int32_t length, uint8_t* out);
    static void Hash512(const void* data, int32_t length, uint8_t* out);
};

class VShake256 {
public:
    // Exactly outLength bytes; nothing for a null output or outLength <= 0.
    static void Hash(const void* data, int32_t length, uint8_t* out, int32_t outLength);
};
