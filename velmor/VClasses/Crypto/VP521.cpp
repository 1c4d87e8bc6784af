/*
 * Decodes P-521 public keys and verifies ECDSA signatures, forwarding field, scalar and point
 * arithmetic to the shared curve template. A hash is loaded at its full 528 bits and reduced
 * modulo n, then the verify core range-checks the signature, decodes the key and compares an x
 * coordinate with r. Coordinates stay in Montgomery form modulo p until the end, while scalars
 * leave Montgomery form before the point multiplication.
 */
#include "Crypto/VP521.h"

#include "Crypto/VNistCurveImpl.h"
#include "Crypto/VNistCurveParams.h"

namespace {

using P521Curve = VNistCurve<VP521Params>;
constexpr int kP521Limbs = VP521Params::kLimbs;

// Turns 66 big-endian bytes into 17 little-endian limbs: limb 0 comes from bytes 62 to 65, limb 15
// from bytes 2 to 5, and limb 16 from the two leading bytes. Bits outside topMask are dropped
// silently, so callers that care must check them first.
void P521Load(uint32_t* out, const uint8_t* bytes, uint32_t topMask) {
    for (int i = 0; i < 16; ++i) {
        const uint8_t* b = bytes + 62 - 4 * i;
        out[i] = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    out[16] = (uint32_t(bytes[0]) << 8 | bytes[1]) & topMask;
}

}  // namespace

void VP521::LoadCoordinate(uint32_t* out, const uint8_t* bytes) { P521Load(out, bytes, 0x1FFu); }

// Keeps all 16 top bits, so the result can exceed 521 bits and must go through ReduceHash before
// scalar use.
void VP521::LoadHash(uint32_t* out, const uint8_t* bytes) { P521Load(out, bytes, 0xFFFFu); }

void VP521::ReduceHash(uint32_t* out, const uint32_t* a) {
    // a = h*2^521 + l is congruent to l + h*(2^521 - n), which stays below 2n.
    uint32_t c[kP521Limbs], sum[kP521Limbs];
    // Since p = 2^521 - 1, p - n + 1 gives the 2^521 - n needed below.
    const uint32_t one[kP521Limbs] = {1};
    (void)VNistCurveDetail::SubWords<kP521Limbs>(c, VP521Params::p, VP521Params::n);
    (void)VNistCurveDetail::AddWords<kP521Limbs>(c, c, one);
    // The top limb holds 9 bits of l and 7 bits of h: 0xFFFF splits into h = 127 and low = 0x1FF.
    const uint64_t h = a[16] >> 9;
    uint64_t carry = 0;
    for (int i = 0; i < kP521Limbs; ++i) {
        const uint64_t low = i == 16 ? (a[16] & 0x1FFu) : a[i];
        const uint64_t t = h * c[i] + low + carry;
        sum[i] = uint32_t(t);
        carry = t >> 32;
    }
    CondSubtract(out, sum, VP521Params::n);
    VSecureZero(c, sizeof c);
    VSecureZero(sum, sizeof sum);
}

void VP521::MontMul(uint32_t* out, const uint32_t* a, const uint32_t* b, const uint32_t* m, uint32_t mPrime) {
    P521Curve::MontMul(out, a, b, m, mPrime);
}

void VP521::ModAdd(uint32_t* out, const uint32_t* a, const uint32_t* b, const uint32_t* m) {
    P521Curve::ModAdd(out, a, b, m);
}

void VP521::FieldSub(uint32_t* out, const uint32_t* a, const uint32_t* b) { P521Curve::FieldSub(out, a, b); }

void VP521::CondSubtract(uint32_t* out, const uint32_t* a, const uint32_t* m) {
    VNistCurveDetail::CondSubtract<kP521Limbs>(out, a, m);
}

void VP521::ScalarInvert(uint32_t* out, const uint32_t* a) { P521Curve::ScalarInvert(out, a); }

void VP521::PointAdd(uint32_t* out, const uint32_t* p, const uint32_t* q) { P521Curve::PointAdd(out, p, q); }

void VP521::PointDouble(uint32_t* out, const uint32_t* p) { P521Curve::PointDouble(out, p); }

void VP521::DoubleScalarMult(uint32_t* out, const uint32_t* u1, const uint32_t* u2, const uint32_t* x,
                             const uint32_t* y) {
    P521Curve::DoubleScalarMult(out, u1, u2, x, y);
}

bool VP521::ToAffine(uint32_t* x, uint32_t* y, const uint32_t* p) { return P521Curve::ToAffine(x, y, p); }

bool VP521::DecodePublicKey(const uint8_t* key, uint32_t* x, uint32_t* y) {
    // A leading byte above 1 must be refused before loading: 0x02 would be masked to 0 and pass as
    // a smaller coordinate.
    if (!key || key[0] > 1 || key[kBytes] > 1) return false;
    uint32_t X[kP521Limbs], Y[kP521Limbs];
    LoadCoordinate(X, key);
    LoadCoordinate(Y, key + kBytes);
    if (VNistCurveDetail::AtLeast<kP521Limbs>(X, VP521Params::p)) return false;
    if (VNistCurveDetail::AtLeast<kP521Limbs>(Y, VP521Params::p)) return false;
    MontMul(x, X, VP521Params::rrP, VP521Params::p, VP521Params::kPrimeInverse);
    MontMul(y, Y, VP521Params::rrP, VP521Params::p, VP521Params::kPrimeInverse);
    // x and y are already written in Montgomery form here, even when the point is rejected, so use
    // them only on true.
    return P521Curve::IsOnCurve(x, y) != 0;
}

bool VP521::EcdsaVerify(const uint8_t* publicKey, const uint8_t* hash, const uint8_t* signature) {
    if (!publicKey || !hash || !signature) return false;
    uint32_t loaded[kP521Limbs], e[kP521Limbs];
    LoadHash(loaded, hash);
    ReduceHash(e, loaded);
    return EcdsaVerifyCore(publicKey, e, signature);
}

// Expects e already reduced and in ordinary form; r and s must lie in 1 to n - 1.
bool VP521::EcdsaVerifyCore(const uint8_t* publicKey, const uint32_t* e, const uint8_t* signature) {
    using Params = VP521Params;
    if (!publicKey || !signature || !e) return false;
    if (signature[0] > 1 || signature[kBytes] > 1) return false;
    uint32_t r[kP521Limbs], s[kP521Limbs];
    LoadCoordinate(r, signature);
    LoadCoordinate(s, signature + kBytes);
    if (VNistCurveDetail::IsZeroWords<kP521Limbs>(r) || VNistCurveDetail::IsZeroWords<kP521Limbs>(s))
        return false;
    if (VNistCurveDetail::AtLeast<kP521Limbs>(r, Params::n) ||
        VNistCurveDetail::AtLeast<kP521Limbs>(s, Params::n))
        return false;
    uint32_t qx[kP521Limbs], qy[kP521Limbs];
    if (!DecodePublicKey(publicKey, qx, qy)) return false;
    uint32_t sM[kP521Limbs], w[kP521Limbs], eM[kP521Limbs], rM[kP521Limbs], u1[kP521Limbs], u2[kP521Limbs];
    MontMul(sM, s, Params::rrN, Params::n, Params::kOrderInverse);
    ScalarInvert(w, sM);
    MontMul(eM, e, Params::rrN, Params::n, Params::kOrderInverse);
    MontMul(rM, r, Params::rrN, Params::n, Params::kOrderInverse);
    // With w the inverse of s, u1 = e*w and u2 = r*w modulo n.
    MontMul(u1, eM, w, Params::n, Params::kOrderInverse);
    MontMul(u2, rM, w, Params::n, Params::kOrderInverse);
    // Multiplying by plain one strips the Montgomery factor; out aliases an input, which MontMul
    // has to tolerate.
    MontMul(u1, u1, Params::one, Params::n, Params::kOrderInverse);
    MontMul(u2, u2, Params::one, Params::n, Params::kOrderInverse);
    CondSubtract(u1, u1, Params::n);
    CondSubtract(u2, u2, Params::n);
    uint32_t P[3 * kP521Limbs], x[kP521Limbs], y[kP521Limbs];
    DoubleScalarMult(P, u1, u2, qx, qy);
    if (!ToAffine(x, y, P)) return false;
    MontMul(x, x, Params::one, Params::p, Params::kPrimeInverse);
    CondSubtract(x, x, Params::p);
    // x is below p, yet r was taken modulo n; p is less than 2n, so one subtraction suffices.
    CondSubtract(x, x, Params::n);
    return VNistCurveDetail::EqualWords<kP521Limbs>(x, r) != 0;
}
