// The Poly1305 one-time authenticator of RFC 8439 section 2.5: a 32-byte one-time key, input fed
// in any pieces, a 16-byte tag. The accumulator is kept in 26-bit limbs between calls; errors are
// sticky and turn into an all-zero tag; the state is wiped when the tag is produced.
#pragma once

#include <cstddef>
#include <cstdint>

struct VPoly1305 {
    static constexpr uint32_t kFlagFinished = 1u << 0;
    static constexpr uint32_t kFlagError = 1u << 1;

    uint32_t r[5];  // clamped r, 26-bit limbs
    uint32_t h[5];  // accumulator, 26-bit limbs, not always fully reduced
    uint32_t s[4];  // key bytes 16..31
    uint8_t buffer[16];
    int32_t fill;
    uint32_t flags;

    static void Init(VPoly1305* st, const uint8_t* key);
    static void Update(VPoly1305* st, const void* data, int32_t length);
    static void UpdateBytes(VPoly1305* st, const void* data, uint64_t length);
    // Writes the tag (zeros after any error) and wipes the state.
    static void Final(VPoly1305* st, uint8_t* tag);
    static void Wipe(VPoly1305* st);
    // Constant-time comparison; false for a null pointer or a length <= 0.
    static bool TagEqual(const uint8_t* a, const uint8_t* b, int32_t length);

    // Whole 16-byte blocks; a nonzero flag adds 2^128 to every block.
    static void Blocks(VPoly1305* st, const uint8_t* data, size_t length, uint32_t highBit);
    // Bytes absorbed (a multiple of 64): 0 unless data is non-null, length >= 64 and AVX2 is there.
    static size_t BlocksAvx2(uint32_t* h, const VPoly1305* st, const uint8_t* data, size_t length);
    static size_t BlocksAvx2Core(uint32_t* h, const VPoly1305* st, const uint8_t* data, size_t groups);
    // a * b modulo 2^130 - 5 on 26-bit limbs, with one carry pass.
    static void PowersAvx2(uint32_t* product, const uint32_t* a, const uint32_t* b);
};
