// Arithmetic and public operations shared by the NIST prime curves with a = -3 (P-256, P-384 and,
// for verification, P-521): numbers modulo the field prime p and the group order n on 32-bit limbs
// in Montgomery form, complete projective point formulas, the constant-time fixed-window scalar
// multiplication for secret scalars, the variable-time joint multiplication for verification, and
// ECDH and deterministic ECDSA on fixed-width big-endian byte strings.
//
// The curve is a parameter block of VNistCurveParams.h. Every operation works on caller-owned
// arrays, keeps no state and allocates nothing; secret temporaries are wiped before returning.
#pragma once

#include <cstdint>

template <class C> class VNistCurve {
public:
    using Params = C;
    static constexpr int kLimbs = C::kLimbs;
    static constexpr int kPointLimbs = 3 * C::kLimbs;
    static constexpr int kBytes = 4 * C::kLimbs;  // one coordinate or scalar on the wire
    static constexpr int kPublicKeySize = 2 * kBytes;
    static constexpr int kSignatureSize = 2 * kBytes;

    // --- Numbers modulo p and n (all operands fully reduced, out may alias an input) ---

    // out = a*b*R^-1 mod m; mPrime = -m^-1 mod 2^32.
    static void MontMul(uint32_t* out, const uint32_t* a, const uint32_t* b, const uint32_t* m,
                        uint32_t mPrime);
    // out = (a + b) mod m.
    static void ModAdd(uint32_t* out, const uint32_t* a, const uint32_t* b, const uint32_t* m);
    // out = (a - b) mod p.
    static void FieldSub(uint32_t* out, const uint32_t* a, const uint32_t* b);
    // out = base^exponent mod p, base and result in Montgomery form; the exponent is public.
    static void FieldPow(uint32_t* out, const uint32_t* base, const uint32_t* exponent);
    // out = a^(n-2) mod n in Montgomery form: the inverse of a nonzero a.
    static void ScalarInvert(uint32_t* out, const uint32_t* a);
    // The plain value of a Montgomery residue mod p or mod n.
    static void FromMontgomery(uint32_t* out, const uint32_t* a);
    static void ScalarFromMontgomery(uint32_t* out, const uint32_t* a);
    // The plain value of a Montgomery residue mod p as kBytes big-endian bytes.
    static void FieldToBytes(uint8_t* out, const uint32_t* a);
    // 1 when 0 < k < n, else 0, without branching on k.
    [[nodiscard]] static uint8_t IsValidScalar(const uint32_t* k);

    // --- Points (Montgomery coordinates; projective points are X, Y, Z one after the other) ---

    // 1 when y^2 = x^3 - 3x + b.
    [[nodiscard]] static uint8_t IsOnCurve(const uint32_t* x, const uint32_t* y);
    // X then Y, big-endian; true when both are below p and the point is on the curve. x and y are
    // written whenever both coordinates are below p.
    [[nodiscard]] static bool DecodePublicKey(const uint8_t* key, uint32_t* x, uint32_t* y);
    static void PointAdd(uint32_t* out, const uint32_t* p, const uint32_t* q);
    static void PointDouble(uint32_t* out, const uint32_t* p);
    // False for the point at infinity (outputs untouched).
    [[nodiscard]] static bool ToAffine(uint32_t* x, uint32_t* y, const uint32_t* p);
    // out = k*(x, y) in constant time; k is a plain scalar.
    static void ScalarMult(uint32_t* out, const uint32_t* k, const uint32_t* x, const uint32_t* y);
    // out = u1*G + u2*(x, y), variable time: public scalars only.
    static void DoubleScalarMult(uint32_t* out, const uint32_t* u1, const uint32_t* u2, const uint32_t* x,
                                 const uint32_t* y);

    // --- Key agreement and signatures (fixed-width big-endian byte strings) ---

    // A null out writes nothing and gives false; every other failure zeroes the whole out.
    [[nodiscard]] static bool PublicKeyFromPrivate(const uint8_t* privateKey, uint8_t* out);
    [[nodiscard]] static bool Ecdh(const uint8_t* privateKey, const uint8_t* peerPublicKey, uint8_t* out);
    [[nodiscard]] static bool EcdsaSign(const uint8_t* privateKey, const uint8_t* hash, uint8_t* out);
    // Deterministic nonces (RFC 6979); with randomMix set, 32 fresh random bytes enter every nonce
    // as additional input.
    [[nodiscard]] static bool EcdsaSignHash(const uint8_t* privateKey, const uint8_t* hash,
                                            int32_t hashLength, uint8_t randomMix, uint8_t* out);
    [[nodiscard]] static bool EcdsaVerify(const uint8_t* publicKey, const uint8_t* hash,
                                          const uint8_t* signature);
    [[nodiscard]] static bool EcdsaVerifyHash(const uint8_t* publicKey, const uint8_t* hash,
                                              int32_t hashLength, const uint8_t* signature);

    // Big-endian bytes to limbs and back (kBytes bytes, kLimbs limbs).
    static void LoadBytes(uint32_t* out, const uint8_t* in);
    static void StoreBytes(uint8_t* out, const uint32_t* in);
};
