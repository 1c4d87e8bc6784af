// AES-GCM (NIST SP 800-38D) for whole messages in one call, with 16-byte tags only. Seal encrypts
// and writes the tag; Open checks the tag in constant time before it decrypts anything, and a
// forged message leaves no plaintext behind. The general forms take 16-, 24- and 32-byte keys
// and IVs of any length above 0; the fixed forms take a 12-byte IV.
//
// Output and input may be the same buffer; any other overlap is refused, as is an output that
// overlaps the key, IV, AAD or tag. A text of length 0 needs no text pointers, an AAD of length 0
// no AAD pointer. Seal refusing leaves an all-zero tag (when there is a tag pointer) and never a
// tag that could verify.
#pragma once

#include <cstdint>

// GHASH over GF(2^128) with x^128 + x^7 + x^2 + x + 1. Mode 0 is the constant-time portable
// multiply by H, mode 1 the PCLMULQDQ path over a table of H^4, H^3, H^2 and H (mode 2 is
// reserved and does nothing). Both give identical accumulators.
class VGhash {
public:
    static constexpr int kTableSize = 64;

    // The mode the processor allows: 1 with PCLMULQDQ (and SSSE3 for the byte shuffles), else 0.
    static int ChooseMode();
    // Folds the whole blocks, then the rest zero-padded to a block; nothing for null data or length <= 0.
    static void Update(uint8_t* acc, const uint8_t* h, const uint8_t* table, int mode, const uint8_t* data,
                       int32_t length);
    static void UpdateBlocks(uint8_t* acc, const uint8_t* h, const uint8_t* table, int mode,
                             const uint8_t* blocks, int32_t count);
    // out = acc * H, constant time (acc and out may be the same block).
    static void MulH(const uint8_t* acc, const uint8_t* h, uint8_t* out);
    // The 64-bit carry-less product of two 32-bit values, constant time.
    static uint64_t ClMul32(uint32_t a, uint32_t b);
    // Fills the table with H^4, H^3, H^2, H; a null H zeroes it; a null table does nothing.
    static void PrepareKeyClmul(const uint8_t* h, uint8_t* table);
    static void UpdateBlocksClmul(uint8_t* acc, const uint8_t* table, const uint8_t* blocks, int32_t count);
    static void PrepareKeyExt(const uint8_t* h, uint8_t* table);
};

class VAesGcm {
public:
    static constexpr int kTagSize = 16;

    [[nodiscard]] static bool Seal(const uint8_t* key, int32_t keyLength, const uint8_t* iv, int32_t ivLength,
                                   const uint8_t* aad, int32_t aadLength, const uint8_t* plaintext,
                                   int32_t length, uint8_t* ciphertext, uint8_t* tag);
    [[nodiscard]] static bool Open(const uint8_t* key, int32_t keyLength, const uint8_t* iv, int32_t ivLength,
                                   const uint8_t* aad, int32_t aadLength, const uint8_t* ciphertext,
                                   int32_t length, const uint8_t* tag, uint8_t* plaintext);
    [[nodiscard]] static bool Seal128(const uint8_t* key, const uint8_t* iv, const uint8_t* aad,
                                      int32_t aadLength, const uint8_t* plaintext, int32_t length,
                                      uint8_t* ciphertext, uint8_t* tag);
    [[nodiscard]] static bool Seal256(const uint8_t* key, const uint8_t* iv, const uint8_t* aad,
                                      int32_t aadLength, const uint8_t* plaintext, int32_t length,
                                      uint8_t* ciphertext, uint8_t* tag);
    [[nodiscard]] static bool Open128(const uint8_t* key, const uint8_t* iv, const uint8_t* aad,
                                      int32_t aadLength, const uint8_t* ciphertext, int32_t length,
                                      const uint8_t* tag, uint8_t* plaintext);
    [[nodiscard]] static bool Open256(const uint8_t* key, const uint8_t* iv, const uint8_t* aad,
                                      int32_t aadLength, const uint8_t* ciphertext, int32_t length,
                                      const uint8_t* tag, uint8_t* plaintext);

    // The pre-counter block J0 (SP 800-38D section 7.1, step 2).
    static void ComputeJ0(const uint8_t* iv, int32_t ivLength, const uint8_t* h, const uint8_t* table,
                          int mode, uint8_t* j0);
};
