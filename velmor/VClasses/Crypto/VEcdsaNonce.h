// Deterministic ECDSA nonces (RFC 6979): an HMAC-DRBG keyed by the private key and the message
// hash, with HMAC-SHA-256, HMAC-SHA-384 or HMAC-SHA-512, and the optional additional input of
// section 3.6. It works on big-endian byte strings for any group order of 1 to 72 bytes and knows
// nothing about curves. Everything lives on the stack and is wiped before returning; branches
// depend only on lengths, the order and whether a candidate is taken.
#pragma once

#include "Crypto/VHmac.h"

#include <cstdint>

class VEcdsaNonce {
public:
    static constexpr int kMaxOrderBytes = 72;
    static constexpr int kMaxDigest = 64;

    // Selector 0 = SHA-256, 1 = SHA-384, 2 = SHA-512. out receives orderLength bytes, 0 < k < q.
    // On failure out is zeroed over orderLength bytes when that is 1..72, else left alone.
    [[nodiscard]] static bool Generate(int selector, const uint8_t* order, int32_t orderLength,
                                       const uint8_t* privateKey, int32_t keyLength, const uint8_t* hash,
                                       int32_t hashLength, uint8_t* out);
    [[nodiscard]] static bool GenerateWithExtra(int selector, const uint8_t* order, int32_t orderLength,
                                                const uint8_t* privateKey, int32_t keyLength,
                                                const uint8_t* hash, int32_t hashLength, const uint8_t* extra,
                                                int32_t extraLength, uint8_t* out);
    [[nodiscard]] static bool GenerateCore(int selector, const uint8_t* order, int32_t orderLength,
                                           const uint8_t* privateKey, int32_t keyLength, const uint8_t* hash,
                                           int32_t hashLength, const uint8_t* extra, int32_t extraLength,
                                           uint8_t* out);

    // The DRBG of RFC 6979 section 3.2, steps b to h, on x and h1 already brought to rlen bytes.
    [[nodiscard]] static bool DrbgSha256(const uint8_t* order, int qlen, int rlen, const uint8_t* x,
                                         const uint8_t* h1, const uint8_t* extra, int32_t extraLength,
                                         uint8_t* out);
    // hashType kVHashSha384 (digest 48) or kVHashSha512 (digest 64).
    [[nodiscard]] static bool DrbgSha512(VHashType hashType, int digestLength, const uint8_t* order, int qlen,
                                         int rlen, const uint8_t* x, const uint8_t* h1, const uint8_t* extra,
                                         int32_t extraLength, uint8_t* out);

    // The running state of one DRBG: K, V and what the reseeds absorb.
    struct State {
        uint8_t k[kMaxDigest];
        uint8_t v[kMaxDigest];
        VHashType type;
        int digestLength;
        int rlen;
        const uint8_t* x;
        const uint8_t* h1;
        const uint8_t* extra;
        int32_t extraLength;
    };
    // K = HMAC_K(V || separator || x || h1 || extra), then V = HMAC_K(V).
    [[nodiscard]] static bool ReseedSha256(State* state, uint8_t separator);
    [[nodiscard]] static bool ReseedSha512(State* state, uint8_t separator);

    // bits2int: the leftmost qlen bits of the value as a w-byte big-endian number.
    static void Bits2Int(const uint8_t* value, int32_t length, int qlen, int w, uint8_t* out);
    static void WipeOutput(uint8_t* out, int32_t rlen);
};
