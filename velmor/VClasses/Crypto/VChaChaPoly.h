// ChaCha20-Poly1305 authenticated encryption (RFC 8439 section 2.8): ChaCha20 from block counter 1
// encrypts, Poly1305 keyed with the first 32 bytes of block 0 authenticates the additional data
// and the ciphertext. Open checks the tag in constant time before any plaintext is written and
// leaves no plaintext behind on failure.
#pragma once

#include <cstdint>

struct VPoly1305;

class VChaChaPoly {
public:
    static constexpr int kKeySize = 32;
    static constexpr int kNonceSize = 12;
    static constexpr int kTagSize = 16;

    // Returns true when the tag was written; a refused call zeroes the tag (a null tag: nothing
    // written) and never touches the output text.
    static bool Seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, int32_t aadLength,
                     const uint8_t* plaintext, int32_t length, uint8_t* ciphertext, uint8_t* tag);
    // True when the tag verified and the plaintext was written; otherwise the output is left all
    // zero wherever that can be done without touching the ciphertext.
    [[nodiscard]] static bool Open(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad,
                                   int32_t aadLength, const uint8_t* ciphertext, int32_t length,
                                   const uint8_t* tag, uint8_t* plaintext);

    static void DerivePolyKey(const uint8_t* key, const uint8_t* nonce, uint8_t* polyKey);
    static void MacAeadData(VPoly1305* st, const uint8_t* aad, int32_t aadLength, const uint8_t* ciphertext,
                            int32_t length);
};
