// ML-KEM-768 (FIPS 203), the client's half: key generation from two caller-supplied seeds and
// decapsulation with the input checks on the decapsulation key, over K-PKE. The program never
// encapsulates; K-PKE encryption is here for the re-encryption test inside decapsulation.
//
// Polynomials are 256 signed 16-bit coefficients, every one kept reduced into 0..3328 in the normal
// and in the NTT domain. Nothing is allocated: polynomials, sponges and the re-encryption buffer
// live on the stack, the 3 x 3 matrix is sampled one entry at a time, and every secret temporary
// is wiped before return. Arithmetic on secrets is branch-free and index-free.
#pragma once

#include <cstdint>

class VMlKem768 {
public:
    static constexpr int kN = 256;
    static constexpr int kQ = 3329;
    static constexpr int kK = 3;
    static constexpr int kSeedSize = 32;
    static constexpr int kSharedSecretSize = 32;
    static constexpr int kPolyBytes = 384;                     // ByteEncode_12 of one polynomial
    static constexpr int kPkeSecretKeySize = kK * kPolyBytes;  // 1152
    static constexpr int kEncapsKeySize = kPkeSecretKeySize + 32;
    static constexpr int kDecapsKeySize = kPkeSecretKeySize + kEncapsKeySize + 64;
    static constexpr int kCompressedUBytes = 320;
    static constexpr int kCompressedVBytes = 128;
    static constexpr int kCiphertextSize = kK * kCompressedUBytes + kCompressedVBytes;  // 1088
    // Offsets inside the decapsulation key.
    static constexpr int kDkEncapsKey = kPkeSecretKeySize;
    static constexpr int kDkHash = kDkEncapsKey + kEncapsKeySize;
    static constexpr int kDkZ = kDkHash + 32;

    // ML-KEM.KeyGen_internal(d, z). The seeds are copied before anything is written, so ek or dk
    // may share memory with them. Overlapping ek and dk: false, nothing written. A null pointer:
    // false, and each non-null output that does not overlap a non-null seed is zeroed.
    [[nodiscard]] static bool GenerateKeyPair(const uint8_t* d, const uint8_t* z, uint8_t* ek, uint8_t* dk);
    [[nodiscard]] static bool KeyGenInternal(const uint8_t* d, const uint8_t* z, uint8_t* ek, uint8_t* dk);
    // The modulus and hash checks on dk, then ML-KEM.Decaps_internal(dk, c). A forged ciphertext
    // gives true with the implicit-rejection secret. False when dk fails a check (K zeroed), when
    // dk or c is null (K zeroed unless it overlaps them), or when K is null or overlaps dk or c
    // (nothing written).
    [[nodiscard]] static bool Decapsulate(const uint8_t* dk, const uint8_t* c, uint8_t* sharedSecret);
    [[nodiscard]] static bool DecapsInternal(const uint8_t* dk, const uint8_t* c, uint8_t* sharedSecret);

    // K-PKE; the callers above check the arguments.
    static void PkeKeyGen(const uint8_t* d, uint8_t* ek, uint8_t* dkPke);
    static void PkeEncrypt(const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* c);
    static void PkeDecrypt(const uint8_t* dkPke, const uint8_t* c, uint8_t* m);
    // True when each of the 768 12-bit values of the 1152 encoded bytes of t-hat is below q; the
    // answer is computed without branching on the values.
    [[nodiscard]] static bool CheckEncapsKeyModulus(const uint8_t* encodedT);

    // One-polynomial steps (256 coefficients each).
    static void Ntt(int16_t* f);
    static void InverseNtt(int16_t* f);
    static void MultiplyNtts(int16_t* out, const int16_t* a, const int16_t* b);
    static void PolyAdd(int16_t* out, const int16_t* a, const int16_t* b);
    static void PolySub(int16_t* out, const int16_t* a, const int16_t* b);
    static void SampleCbd2(int16_t* out, const uint8_t* bytes128);
    // SamplePolyCBD_2(PRF_2(seed, n)).
    static void SampleNoise(int16_t* out, const uint8_t* seed, uint8_t n);
    static void EncodePoly12(uint8_t* out, const int16_t* f);
    static void DecodePoly12(int16_t* f, const uint8_t* in);
    static void CompressEncodeU(uint8_t* out, const int16_t* f);
    static void DecodeDecompressU(int16_t* f, const uint8_t* in);
    static void CompressEncodeV(uint8_t* out, const int16_t* f);
    static void DecodeDecompressV(int16_t* f, const uint8_t* in);
    static void CompressEncodeMessage(uint8_t* out, const int16_t* f);
};
