// RSA for signatures only: the two modular exponentiations (constant-time for private exponents,
// fast for public ones), PKCS#1 v1.5 signing and verification (RFC 8017 8.2, 9.2) and RSA-PSS
// (RFC 8017 8.1, 9.1, MGF1 of B.2.1) with SHA-256, SHA-384 and SHA-512. A private key may come in
// its CRT form; signing blinds the message (and, in the CRT form, the exponents) whenever the key
// carries its public exponent. There is no encryption, no decryption and no key generation.
//
// Arithmetic is Montgomery multiplication on 64-bit limbs (least significant first) with no
// division anywhere. Workspaces for moduli up to 4096 bits live on the stack, larger ones come
// from VMalloc; every workspace is wiped before it is released.
#pragma once

#include <cstdint>

struct VRsaKey;

class VRsa {
public:
    // Stack workspaces cover moduli of up to this many limbs (4096 bits).
    static constexpr int32_t kStackLimbs = 64;
    static constexpr uint32_t kMaxModulusBytes = 67108863;

    // Hash functions of the signature schemes. Pkcs1: writes the whole digest. Pss: writes
    // min(outLength, digest length) bytes when outLength is positive.
    using Pkcs1Hash = void (*)(const uint8_t* data, int32_t length, uint8_t* out);
    using PssHash = void (*)(const uint8_t* data, int32_t length, uint8_t* out, int32_t outLength);

    // out (modulusLength bytes, big-endian) = base^exponent mod n. False, with out untouched, for a
    // null modulus or output, a modulus length outside 1..kMaxModulusBytes, a null base or exponent
    // with a positive length, an even modulus or a failed allocation. The secret path's time and
    // memory trace depend only on the lengths; the public path is variable-time.
    [[nodiscard]] static bool ModExpSecret(const uint8_t* base, uint32_t baseLength, const uint8_t* exponent,
                                           uint32_t exponentLength, const uint8_t* modulus,
                                           uint32_t modulusLength, uint8_t* out);
    [[nodiscard]] static bool ModExpPublic(const uint8_t* base, uint32_t baseLength, const uint8_t* exponent,
                                           uint32_t exponentLength, const uint8_t* modulus,
                                           uint32_t modulusLength, uint8_t* out);

    // PKCS#1 v1.5. Signing writes k bytes (the modulus length without leading zeros); any refusal
    // after the argument checks zeroes the output. Verification rebuilds the expected encoding and
    // compares it in constant time.
    [[nodiscard]] static bool SignPkcs1(const VRsaKey& key, const uint8_t* message, int32_t messageLength,
                                        const uint8_t* prefix, int32_t prefixLength, int32_t hashLength,
                                        Pkcs1Hash hash, uint8_t* out);
    [[nodiscard]] static bool VerifyPkcs1(const VRsaKey& key, const uint8_t* message, int32_t messageLength,
                                          const uint8_t* signature, int32_t signatureLength,
                                          const uint8_t* prefix, int32_t prefixLength, int32_t hashLength,
                                          Pkcs1Hash hash);
    [[nodiscard]] static bool SignPkcs1Sha256(const VRsaKey& key, const uint8_t* message, int32_t length,
                                              uint8_t* out);
    [[nodiscard]] static bool SignPkcs1Sha384(const VRsaKey& key, const uint8_t* message, int32_t length,
                                              uint8_t* out);
    [[nodiscard]] static bool SignPkcs1Sha512(const VRsaKey& key, const uint8_t* message, int32_t length,
                                              uint8_t* out);
    [[nodiscard]] static bool VerifyPkcs1Sha256(const VRsaKey& key, const uint8_t* message, int32_t length,
                                                const uint8_t* signature, int32_t signatureLength);
    [[nodiscard]] static bool VerifyPkcs1Sha384(const VRsaKey& key, const uint8_t* message, int32_t length,
                                                const uint8_t* signature, int32_t signatureLength);
    [[nodiscard]] static bool VerifyPkcs1Sha512(const VRsaKey& key, const uint8_t* message, int32_t length,
                                                const uint8_t* signature, int32_t signatureLength);
    static void HashForPkcs1Sha256(const uint8_t* data, int32_t length, uint8_t* out);
    static void HashForPkcs1Sha384(const uint8_t* data, int32_t length, uint8_t* out);
    static void HashForPkcs1Sha512(const uint8_t* data, int32_t length, uint8_t* out);

    // RSA-PSS salt-length arguments besides a plain length.
    static constexpr int32_t kSaltHashLength = -1;  // the hash length, both directions
    static constexpr int32_t kSaltAny = -2;         // verification only: whatever follows 0x01
    static constexpr int32_t kSaltMaximum = -3;     // signing only: emLen - hash length - 2

    [[nodiscard]] static bool Mgf1(PssHash hash, int32_t hashLength, const uint8_t* seed, int32_t seedLength,
                                   uint8_t* mask, int32_t maskLength);
    [[nodiscard]] static bool EncodePss(PssHash hash, int32_t hashLength, const uint8_t* messageHash,
                                        const uint8_t* salt, int32_t saltLength, int32_t emBits,
                                        uint8_t* out);
    [[nodiscard]] static bool VerifyPssEncoding(PssHash hash, int32_t hashLength, const uint8_t* messageHash,
                                                const uint8_t* em, int32_t emLength, int32_t emBits,
                                                int32_t saltLength);
    [[nodiscard]] static bool SignPss(PssHash hash, int32_t hashLength, const VRsaKey& key,
                                      const uint8_t* message, int32_t messageLength, uint8_t* out,
                                      int32_t saltLength);
    [[nodiscard]] static bool SignPssWithSalt(PssHash hash, int32_t hashLength, const VRsaKey& key,
                                              const uint8_t* message, int32_t messageLength,
                                              const uint8_t* salt, int32_t saltLength, uint8_t* out);
    [[nodiscard]] static bool VerifyPss(PssHash hash, int32_t hashLength, const VRsaKey& key,
                                        const uint8_t* message, int32_t messageLength,
                                        const uint8_t* signature, int32_t signatureLength,
                                        int32_t saltLength);
    [[nodiscard]] static bool SignPssSha256(const VRsaKey& key, const uint8_t* message, int32_t length,
                                            uint8_t* out, int32_t saltLength);
    [[nodiscard]] static bool SignPssSha384(const VRsaKey& key, const uint8_t* message, int32_t length,
                                            uint8_t* out, int32_t saltLength);
    [[nodiscard]] static bool SignPssSha512(const VRsaKey& key, const uint8_t* message, int32_t length,
                                            uint8_t* out, int32_t saltLength);
    [[nodiscard]] static bool VerifyPssSha256(const VRsaKey& key, const uint8_t* message, int32_t length,
                                              const uint8_t* signature, int32_t signatureLength,
                                              int32_t saltLength);
    [[nodiscard]] static bool VerifyPssSha384(const VRsaKey& key, const uint8_t* message, int32_t length,
                                              const uint8_t* signature, int32_t signatureLength,
                                              int32_t saltLength);
    [[nodiscard]] static bool VerifyPssSha512(const VRsaKey& key, const uint8_t* message, int32_t length,
                                              const uint8_t* signature, int32_t signatureLength,
                                              int32_t saltLength);
    static void HashForPssSha256(const uint8_t* data, int32_t length, uint8_t* out, int32_t outLength);
    static void HashForPssSha384(const uint8_t* data, int32_t length, uint8_t* out, int32_t outLength);
    static void HashForPssSha512(const uint8_t* data, int32_t length, uint8_t* out, int32_t outLength);

    // Building blocks of the exponentiations, public for their tests. Limb arrays are least
    // significant first; count is the limb count of n.
    static void LoadLimbs(uint64_t* limbs, int32_t count, const uint8_t* bytes, uint32_t length);
    static void StoreLimbs(uint8_t* bytes, uint32_t length, const uint64_t* limbs, int32_t count);
    // out = (a + b) mod n for a, b < n; out may alias a or b.
    static void AddMod(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* n, int32_t count);
    // out = a * b * R^-1 mod n (R = 2^(64 count)) for a * b < R * n; out may alias a or b. scratch
    // holds count + 2 limbs.
    static void MontMul(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t n0,
                        int32_t count, uint64_t* scratch);
    // out = a^2 * R^-1 mod n for a < n; out may alias a. scratch holds 2 count + 1 limbs.
    static void MontSqr(uint64_t* out, const uint64_t* a, const uint64_t* n, uint64_t n0, int32_t count,
                        uint64_t* scratch);
    // -n^-1 mod 2^64 for odd w, the lowest limb of n.
    [[nodiscard]] static uint64_t MontgomeryInverse(uint64_t w);
    // one = R mod n and r2 = R^2 mod n; scratch holds 2 count + 2 limbs.
    static void MontgomeryConstants(uint64_t* one, uint64_t* r2, const uint64_t* n, uint64_t n0,
                                    int32_t count, uint64_t* scratch);
    // out = the Montgomery form of a big-endian number of any length; work holds count limbs and
    // scratch count + 2.
    static void ToMontgomery(uint64_t* out, const uint8_t* bytes, uint32_t length, const uint64_t* r2,
                             const uint64_t* n, uint64_t n0, int32_t count, uint64_t* work,
                             uint64_t* scratch);
    // out = entry index of 16 entries of count limbs; every entry is read.
    static void SelectEntry(uint64_t* out, const uint64_t* table, int32_t count, uint32_t index);
    // out = a^-1 mod n for 0 < a < n and odd n; false when a shares a factor with n or is out of
    // range. Variable time: for public or blinded values only. work holds 8 count + 8 limbs.
    [[nodiscard]] static bool InverseModOdd(uint64_t* out, const uint64_t* a, const uint64_t* n,
                                            int32_t count, uint64_t* work);
    // How many private operations have run on a blinded message in this process.
    [[nodiscard]] static uint64_t BlindedCountForTesting();
    // How many inversions the batched binary GCD left to the bit-by-bit one (none should).
    [[nodiscard]] static uint64_t InverseFallbackCountForTesting();
};
