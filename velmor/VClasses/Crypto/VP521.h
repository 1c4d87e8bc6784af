// ECDSA verification on NIST P-521 (secp521r1), the only P-521 operation the program needs. Numbers
// are 17 limbs of 32 bits in Montgomery form with R = 2^544; points use the complete formulas of
// the other NIST curves. Wire values are 66-byte big-endian numbers: keys X then Y (132 bytes),
// signatures r then s (132 bytes), hashes left-padded to 66 bytes.
#pragma once

#include <cstdint>

class VP521 {
public:
    static constexpr int kLimbs = 17;
    static constexpr int kBytes = 66;
    static constexpr int kPublicKeySize = 132;
    static constexpr int kSignatureSize = 132;

    [[nodiscard]] static bool EcdsaVerify(const uint8_t* publicKey, const uint8_t* hash,
                                          const uint8_t* signature);
    // e already reduced below n.
    [[nodiscard]] static bool EcdsaVerifyCore(const uint8_t* publicKey, const uint32_t* e,
                                              const uint8_t* signature);

    // 66 bytes to limbs; a coordinate keeps the low 521 bits, a hash all 528.
    static void LoadCoordinate(uint32_t* out, const uint8_t* bytes);
    static void LoadHash(uint32_t* out, const uint8_t* bytes);
    // out = a mod n for a below 2^528.
    static void ReduceHash(uint32_t* out, const uint32_t* a);

    static void MontMul(uint32_t* out, const uint32_t* a, const uint32_t* b, const uint32_t* m,
                        uint32_t mPrime);
    static void ModAdd(uint32_t* out, const uint32_t* a, const uint32_t* b, const uint32_t* m);
    static void FieldSub(uint32_t* out, const uint32_t* a, const uint32_t* b);
    // out = a - m when a >= m, else a; a must be below 2m.
    static void CondSubtract(uint32_t* out, const uint32_t* a, const uint32_t* m);
    static void ScalarInvert(uint32_t* out, const uint32_t* a);
    [[nodiscard]] static bool DecodePublicKey(const uint8_t* key, uint32_t* x, uint32_t* y);
    static void PointAdd(uint32_t* out, const uint32_t* p, const uint32_t* q);
    static void PointDouble(uint32_t* out, const uint32_t* p);
    static void DoubleScalarMult(uint32_t* out, const uint32_t* u1, const uint32_t* u2, const uint32_t* x,
                                 const uint32_t* y);
    [[nodiscard]] static bool ToAffine(uint32_t* x, uint32_t* y, const uint32_t* p);
};
