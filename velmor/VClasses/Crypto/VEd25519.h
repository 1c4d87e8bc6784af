// Ed25519 signatures (RFC 8032) with the Ed25519ctx and Ed25519ph variants, and the edwards25519
// group operations under them. Signing is constant time in the seed, the scalar and the nonce;
// verification handles public data only and uses a faster variable-time multiplication. A private
// key is the 32-byte seed followed by the 32-byte public key; a signature is R then S.
#pragma once

#include <cstdint>

#include "Crypto/VEd25519Point.h"

class VEd25519 {
public:
    static constexpr int kPrivateKeySize = 64;
    static constexpr int kPublicKeySize = 32;
    static constexpr int kSignatureSize = 64;
    static constexpr int kMaxContextLength = 255;
    static constexpr int32_t kModePlain = -1;
    static constexpr int32_t kModePrehash = 1;

    // Mode -1 signs plain Ed25519, 1 Ed25519ph over the given bytes (the caller passes the
    // SHA-512 of its message), any other value Ed25519ctx with the context.
    [[nodiscard]] static bool Sign(const uint8_t* privateKey, const uint8_t* message, int32_t length,
                                   uint8_t* signature);
    [[nodiscard]] static bool Verify(const uint8_t* publicKey, const uint8_t* message, int32_t length,
                                     const uint8_t* signature);
    // A null signature output writes nothing; other bad arguments zero its 64 bytes.
    [[nodiscard]] static bool SignEx(const uint8_t* privateKey, const uint8_t* message, int32_t length,
                                     int32_t mode, const uint8_t* context, int32_t contextLength,
                                     uint8_t* signature);
    // Cofactorless check of [S]B = R + [k]A; refuses S >= L, non-canonical encodings and keys
    // or R of small order.
    [[nodiscard]] static bool VerifyEx(const uint8_t* publicKey, const uint8_t* message, int32_t length,
                                       int32_t mode, const uint8_t* context, int32_t contextLength,
                                       const uint8_t* signature);

    // out = (sum of x[i] * 256^i) mod L, for the coefficient arrays the signer builds: words
    // non-negative and the value below 2^512. x is left as it was.
    static void ReduceScalar(uint8_t* out, int64_t* x);
    // 1 when the 32-byte little-endian scalar is below L.
    [[nodiscard]] static uint8_t IsScalarCanonical(const uint8_t* s);

    // Group operations; outputs may alias inputs.
    static void PointAdd(VEd25519Point* out, const VEd25519Point* p, const VEd25519Point* q);
    static void PointDouble(VEd25519Point* out, const VEd25519Point* p);
    static void EncodePoint(uint8_t* out, const VEd25519Point* p);
    // On true, out holds the NEGATION of the encoded point; false for a y of p or more, a y
    // without a square root, or x = 0 with the sign bit set.
    [[nodiscard]] static bool DecodePoint(VEd25519Point* out, const uint8_t* encoding);
    [[nodiscard]] static bool IsSmallOrder(const VEd25519Point* p);
    // out = [s]B in constant time.
    static void ScalarMultBase(VEd25519Point* out, const uint8_t* s);
    // out = [s]B + [k]a, variable time, for public scalars only.
    static void DoubleScalarMult(VEd25519Point* out, const uint8_t* s, const uint8_t* k,
                                 const VEd25519Point* a);
    static void Identity(VEd25519Point* out);
    static void Base(VEd25519Point* out);
};
