// The DER form of an ECDSA signature (SEQUENCE of two positive INTEGERs r and s) to and from the
// fixed-width form of the curve code: r and s as width big-endian bytes each. The decoder accepts
// only the one canonical encoding, so two different byte strings never stand for one signature.
#pragma once

#include <cstdint>

class VEcdsaDer {
public:
    static constexpr int kMaxWidth = 124;

    // True when der holds a canonical signature whose r and s fit width (1..124) bytes; r and s
    // then hold them right-aligned. Every refusal zeroes the non-null outputs over width bytes
    // (nothing is written for a width out of range).
    [[nodiscard]] static bool Decode(const uint8_t* der, int32_t derLength, uint8_t* r, uint8_t* s,
                                     int32_t width);
    // Width 32: r into out[0..31], s into out[32..63].
    [[nodiscard]] static bool DecodeP256(const uint8_t* der, int32_t derLength, uint8_t* out);
    // Writes the DER of nonzero r and s (width bytes each) and returns its length, at most
    // 2 * width + 9; 0 on failure, with nothing written.
    [[nodiscard]] static int32_t Encode(const uint8_t* r, const uint8_t* s, int32_t width, uint8_t* out);
    // r || s of 64 bytes into at least 72 bytes.
    [[nodiscard]] static int32_t EncodeP256(const uint8_t* rs, uint8_t* out);
};
