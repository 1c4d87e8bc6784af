// Definitions of VNistCurve, included only by the .cpp files of the curves, which instantiate them.
#pragma once

#include "Crypto/VNistCurve.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VCheckedRandom.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VCtLimbs.h"
#include "Crypto/VEcdsaNonce.h"
#include "Crypto/VNistField64.h"

#include <cstring>

namespace VNistCurveDetail {

// P-256 and P-384 run their point arithmetic on 64-bit limbs with the moduli fixed at compile time
// (VNistField64.h); P-521 keeps the generic code on 32-bit limbs.
template <class C> inline constexpr bool kFast64 = C::kLimbs == 8 || C::kLimbs == 12;

// d = a - b over n words; returns the borrow (0 or 1).
template <int N> inline uint32_t SubWords(uint32_t* d, const uint32_t* a, const uint32_t* b) {
    uint64_t borrow = 0;
    for (int i = 0; i < N; ++i) {
        const uint64_t t = uint64_t(a[i]) - b[i] - borrow;
        d[i] = uint32_t(t);
        borrow = (t >> 32) & 1u;
    }
    return uint32_t(borrow);
}

// s = a + b over n words; returns the carry.
template <int N> inline uint32_t AddWords(uint32_t* s, const uint32_t* a, const uint32_t* b) {
    uint64_t carry = 0;
    for (int i = 0; i < N; ++i) {
        const uint64_t t = uint64_t(a[i]) + b[i] + carry;
        s[i] = uint32_t(t);
        carry = t >> 32;
    }
    return uint32_t(carry);
}

// Zeroes a temporary that held secrets with inline stores: the field operations wipe a few dozen
// bytes each, and a call per wipe cost as much as the arithmetic. The asm statement claims to
// read the memory, so the optimiser must keep the stores.
template <class T> inline void WipeInline(T& object) {
    std::memset(&object, 0, sizeof object);
    __asm__ __volatile__("" : : "r"(&object) : "memory");
}

// Zeroes arrays that held secrets.
template <class... T> inline void Wipe(T&... arrays) { (WipeInline(arrays), ...); }

// 1 when every word is zero, without a branch.
template <int N> inline uint8_t IsZeroWords(const uint32_t* a) {
    uint32_t acc = 0;
    for (int i = 0; i < N; ++i) acc |= a[i];
    return VCtLimbs::Equal32(acc, 0);
}

// 1 when a and b hold the same words, without a branch.
template <int N> inline uint8_t EqualWords(const uint32_t* a, const uint32_t* b) {
    uint32_t acc = 0;
    for (int i = 0; i < N; ++i) acc |= a[i] ^ b[i];
    return VCtLimbs::Equal32(acc, 0);
}

// a >= m for public values, from the most significant word.
template <int N> inline bool AtLeast(const uint32_t* a, const uint32_t* m) {
    for (int i = N - 1; i >= 0; --i) {
        if (a[i] != m[i]) return a[i] > m[i];
    }
    return true;
}

// out = a - m when a >= m, else a; a must be below 2m. Constant time.
template <int N> inline void CondSubtract(uint32_t* out, const uint32_t* a, const uint32_t* m) {
    uint32_t d[N];
    const uint32_t borrow = SubWords<N>(d, a, m);
    const uint8_t useDiff = uint8_t(VCtLimbs::Barrier(borrow) ^ 1u);
    VCtLimbs::Select32(useDiff, out, d, a, N);
    WipeInline(d);
}

}  // namespace VNistCurveDetail

namespace VNistCurveDetail {

// Whether a modulus of limbs is the P-256 prime.
constexpr bool IsP256Prime(const uint32_t* m, int limbs) {
    constexpr uint32_t kP256[8] = {0xffffffff, 0xffffffff, 0xffffffff, 0, 0, 0, 1, 0xffffffff};
    if (limbs != 8) return false;
    for (int i = 0; i < 8; ++i)
        if (m[i] != kP256[i]) return false;
    return true;
}

// Limbs i and i + 1 as one 64-bit digit.
inline uint64_t DigitAt(const uint32_t* a, int i) { return uint64_t(a[i]) | uint64_t(a[i + 1]) << 32; }

// One 64-bit digit into limbs i and i + 1 with a single store where the byte order allows: a
// vector load that spans two narrower stores stalls, and the selection reads these back at once.
inline void StoreDigit(uint32_t* out, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, &v, sizeof v);
#else
    out[0] = uint32_t(v);
    out[1] = uint32_t(v >> 32);
#endif
}

// The Montgomery product on 64-bit digits (pairs of limbs) with 128-bit partial products: the same
// R = 2^(32L), so the same result as the word-serial product on 32-bit limbs, with a quarter of the
// multiplications. An odd limb count ends with one 32-bit round, so the rounds still divide by R.
// With kP256Field the modulus is the P-256 prime 2^256 - 2^224 + 2^192 + 2^96 - 1: its inverse
// digit is 1, so q is the low digit itself, and q*p is q*2^96 - q plus one product by its top digit.
template <int L, bool kP256Field = false>
inline void MontMulDigits(uint32_t* out, const uint32_t* a, const uint32_t* b, const uint32_t* m,
                          uint32_t mPrime) {
    constexpr int D = (L + 1) / 2;  // digits of b and m; the top one holds one limb when L is odd
    constexpr int Full = L / 2;     // 64-bit rounds
    static_assert(!kP256Field || L == 8, "the P-256 reduction needs eight limbs");
    using U128 = unsigned __int128;
    // The running sum and the two candidates of the result share one block, wiped once.
    struct {
        uint64_t t[D + 2];
        uint32_t low[L];
        uint32_t diff[L];
    } w;
    uint64_t* t = w.t;
    for (int j = 0; j < D + 2; ++j) t[j] = 0;
    uint64_t M[D];
    for (int j = 0; j < L / 2; ++j) M[j] = DigitAt(m, 2 * j);
    if constexpr (L % 2 == 1) M[D - 1] = m[L - 1];
    // Digits of b straight from its limbs: b is not written before the final selection.
    auto bDigit = [b](int j) { return L % 2 == 1 && j == D - 1 ? uint64_t(b[L - 1]) : DigitAt(b, 2 * j); };
    // -m^-1 mod 2^64 from -m^-1 mod 2^32 by one Newton step.
    const uint64_t inv32 = uint64_t(uint32_t(0 - mPrime));
    const uint64_t mPrime64 = 0 - inv32 * (2 - M[0] * inv32);
    // t += ai * b over D + 2 digits.
    auto addProduct = [&](uint64_t ai) {
        uint64_t c = 0;
#pragma GCC unroll 16
        for (int j = 0; j < D; ++j) {
            const U128 s = U128(ai) * bDigit(j) + t[j] + c;
            t[j] = uint64_t(s);
            c = uint64_t(s >> 64);
        }
        const U128 s = U128(t[D]) + c;
        t[D] = uint64_t(s);
        t[D + 1] = uint64_t(s >> 64);
    };
#pragma GCC unroll 16
    for (int i = 0; i < Full; ++i) {
        addProduct(DigitAt(a, 2 * i));
        // t += q * m with the low digit cancelling, then one digit dropped.
        U128 s;
        uint64_t c;
        if constexpr (kP256Field) {
            const uint64_t q = t[0];
            s = U128(t[1]) + (q << 32);
            t[0] = uint64_t(s);
            s = U128(t[2]) + (q >> 32) + uint64_t(s >> 64);
            t[1] = uint64_t(s);
            s = U128(q) * M[3] + t[3] + uint64_t(s >> 64);
            t[2] = uint64_t(s);
            c = uint64_t(s >> 64);
        } else {
            const uint64_t q = t[0] * mPrime64;
            s = U128(q) * M[0] + t[0];
            c = uint64_t(s >> 64);
#pragma GCC unroll 16
            for (int j = 1; j < D; ++j) {
                s = U128(q) * M[j] + t[j] + c;
                t[j - 1] = uint64_t(s);
                c = uint64_t(s >> 64);
            }
        }
        s = U128(t[D]) + c;
        t[D - 1] = uint64_t(s);
        t[D] = t[D + 1] + uint64_t(s >> 64);
        t[D + 1] = 0;
    }
    if constexpr (L % 2 == 1) {
        // The last limb of a: one round that divides by 2^32.
        addProduct(a[L - 1]);
        const uint64_t q = uint32_t(uint32_t(t[0]) * mPrime);
        uint64_t c = 0;
        U128 s;
        for (int j = 0; j < D; ++j) {
            s = U128(q) * M[j] + t[j] + c;
            t[j] = uint64_t(s);
            c = uint64_t(s >> 64);
        }
        s = U128(t[D]) + c;
        t[D] = uint64_t(s);
        t[D + 1] += uint64_t(s >> 64);
        for (int j = 0; j < D + 1; ++j) t[j] = (t[j] >> 32) | (t[j + 1] << 32);
        t[D + 1] = 0;
    }
    // t < 2m: its low L limbs, and whatever stands above them. The trial subtraction runs on the
    // digits; with an odd L both top digits are below 2^32, so the borrow out of the top digit is
    // the borrow out of limb L - 1.
    uint64_t above = t[D];
    if constexpr (L % 2 == 1) {
        above |= t[D - 1] >> 32;
        t[D - 1] &= 0xffffffffu;
    }
    uint64_t borrow = 0;
#pragma GCC unroll 16
    for (int j = 0; j < D; ++j) {
        const U128 d = U128(t[j]) - M[j] - borrow;
        borrow = uint64_t(d >> 64) & 1u;
        if (L % 2 == 1 && j == D - 1) {
            w.low[L - 1] = uint32_t(t[j]);
            w.diff[L - 1] = uint32_t(uint64_t(d));
        } else {
            StoreDigit(w.low + 2 * j, t[j]);
            StoreDigit(w.diff + 2 * j, uint64_t(d));
        }
    }
    const uint8_t useDiff = uint8_t((VCtLimbs::Barrier(borrow) ^ 1u) | VCtLimbs::Barrier(above != 0));
    VCtLimbs::Select32(useDiff, out, w.diff, w.low, L);
    WipeInline(w);
}

}  // namespace VNistCurveDetail

template <class C>
void VNistCurve<C>::MontMul(uint32_t* out, const uint32_t* a, const uint32_t* b, const uint32_t* m,
                            uint32_t mPrime) {
    constexpr int L = kLimbs;
    // The point formulas multiply modulo the field prime, whose special form saves most of the
    // reduction on P-256; the address of the constant is public.
    if constexpr (VNistCurveDetail::IsP256Prime(C::p, L)) {
        if (m == C::p) return VNistCurveDetail::MontMulDigits<L, true>(out, a, b, m, mPrime);
    }
    VNistCurveDetail::MontMulDigits<L>(out, a, b, m, mPrime);
}

namespace VNistCurveDetail {

// s = a + b over L limbs, two at a time; returns the carry out of the top limb.
template <int L> inline uint32_t AddLimbPairs(uint32_t* s, const uint32_t* a, const uint32_t* b) {
    using U128 = unsigned __int128;
    uint64_t carry = 0;
#pragma GCC unroll 16
    for (int j = 0; j + 1 < L; j += 2) {
        const U128 t = U128(DigitAt(a, j)) + DigitAt(b, j) + carry;
        s[j] = uint32_t(uint64_t(t));
        s[j + 1] = uint32_t(uint64_t(t) >> 32);
        carry = uint64_t(t >> 64);
    }
    if constexpr (L % 2 == 1) {
        const uint64_t t = uint64_t(a[L - 1]) + b[L - 1] + carry;
        s[L - 1] = uint32_t(t);
        carry = t >> 32;
    }
    return uint32_t(carry);
}

// d = a - b over L limbs, two at a time; returns the borrow (0 or 1).
template <int L> inline uint32_t SubLimbPairs(uint32_t* d, const uint32_t* a, const uint32_t* b) {
    using U128 = unsigned __int128;
    uint64_t borrow = 0;
#pragma GCC unroll 16
    for (int j = 0; j + 1 < L; j += 2) {
        const U128 t = U128(DigitAt(a, j)) - DigitAt(b, j) - borrow;
        d[j] = uint32_t(uint64_t(t));
        d[j + 1] = uint32_t(uint64_t(t) >> 32);
        borrow = uint64_t(t >> 64) & 1u;
    }
    if constexpr (L % 2 == 1) {
        const uint64_t t = uint64_t(a[L - 1]) - b[L - 1] - borrow;
        d[L - 1] = uint32_t(t);
        borrow = (t >> 32) & 1u;
    }
    return uint32_t(borrow);
}

}  // namespace VNistCurveDetail

template <class C>
void VNistCurve<C>::ModAdd(uint32_t* out, const uint32_t* a, const uint32_t* b, const uint32_t* m) {
    constexpr int L = kLimbs;
    struct {
        uint32_t s[L], d[L];
    } w;
    const uint32_t carry = VNistCurveDetail::AddLimbPairs<L>(w.s, a, b);
    const uint32_t borrow = VNistCurveDetail::SubLimbPairs<L>(w.d, w.s, m);
    const uint8_t useDiff = uint8_t((VCtLimbs::Barrier(borrow) ^ 1u) | carry);
    VCtLimbs::Select32(useDiff, out, w.d, w.s, L);
    VNistCurveDetail::WipeInline(w);
}

template <class C> void VNistCurve<C>::FieldSub(uint32_t* out, const uint32_t* a, const uint32_t* b) {
    constexpr int L = kLimbs;
    struct {
        uint32_t d[L], fix[L];
    } w;
    const uint32_t borrow = VNistCurveDetail::SubLimbPairs<L>(w.d, a, b);
    const uint32_t mask = VValueBarrier32(uint32_t(0) - uint32_t(VCtLimbs::Barrier(borrow)));
#pragma GCC unroll 16
    for (int i = 0; i < L; ++i) w.fix[i] = C::p[i] & mask;
    (void)VNistCurveDetail::AddLimbPairs<L>(out, w.d, w.fix);
    VNistCurveDetail::WipeInline(w);
}

namespace VNistCurveDetail {

// Square-and-multiply from bit 0 upward with a public exponent; acc starts at one (R mod m).
template <class Curve, int L>
inline void PowPublic(uint32_t* out, const uint32_t* base, const uint32_t* exponent, const uint32_t* one,
                      const uint32_t* m, uint32_t mPrime) {
    uint32_t acc[L], b[L];
    std::memcpy(acc, one, sizeof acc);
    std::memcpy(b, base, sizeof b);
    for (int i = 0; i < L; ++i) {
        for (int bit = 0; bit < 32; ++bit) {
            if ((exponent[i] >> bit) & 1u) Curve::MontMul(acc, acc, b, m, mPrime);
            Curve::MontMul(b, b, b, m, mPrime);
        }
    }
    std::memcpy(out, acc, sizeof acc);
    VNistCurveDetail::Wipe(acc, b);
}

}  // namespace VNistCurveDetail

template <class C>
void VNistCurve<C>::FieldPow(uint32_t* out, const uint32_t* base, const uint32_t* exponent) {
    VNistCurveDetail::PowPublic<VNistCurve<C>, kLimbs>(out, base, exponent, C::oneP, C::p, C::kPrimeInverse);
}

template <class C> void VNistCurve<C>::ScalarInvert(uint32_t* out, const uint32_t* a) {
    if constexpr (VNistCurveDetail::kFast64<C>) {
        constexpr int N = kLimbs / 2;
        uint64_t w[N];
        VNist64::Load<N>(w, a);
        VNist64::InvertBlinded<VNist64::Modulus<C, true>>(w, w, VRandomBytesChecked);
        VNist64::Store<N>(out, w);
        VNist64::Wipe(w);
        return;
    }
    VNistCurveDetail::PowPublic<VNistCurve<C>, kLimbs>(out, a, C::nMinus2, C::oneN, C::n, C::kOrderInverse);
}

template <class C> void VNistCurve<C>::FromMontgomery(uint32_t* out, const uint32_t* a) {
    MontMul(out, a, C::one, C::p, C::kPrimeInverse);
    VNistCurveDetail::CondSubtract<kLimbs>(out, out, C::p);
}

template <class C> void VNistCurve<C>::ScalarFromMontgomery(uint32_t* out, const uint32_t* a) {
    MontMul(out, a, C::one, C::n, C::kOrderInverse);
    VNistCurveDetail::CondSubtract<kLimbs>(out, out, C::n);
}

template <class C> void VNistCurve<C>::LoadBytes(uint32_t* out, const uint8_t* in) {
    for (int i = 0; i < kLimbs; ++i) {
        const uint8_t* b = in + 4 * (kLimbs - 1 - i);
        out[i] = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
}

template <class C> void VNistCurve<C>::StoreBytes(uint8_t* out, const uint32_t* in) {
    for (int i = 0; i < kLimbs; ++i) {
        uint8_t* b = out + 4 * (kLimbs - 1 - i);
        b[0] = uint8_t(in[i] >> 24);
        b[1] = uint8_t(in[i] >> 16);
        b[2] = uint8_t(in[i] >> 8);
        b[3] = uint8_t(in[i]);
    }
}

template <class C> void VNistCurve<C>::FieldToBytes(uint8_t* out, const uint32_t* a) {
    uint32_t plain[kLimbs];
    FromMontgomery(plain, a);
    StoreBytes(out, plain);
    VSecureZero(plain, sizeof plain);
}

template <class C> uint8_t VNistCurve<C>::IsValidScalar(const uint32_t* k) {
    uint32_t d[kLimbs];
    const uint32_t below = VNistCurveDetail::SubWords<kLimbs>(d, k, C::n);
    const uint8_t zero = VNistCurveDetail::IsZeroWords<kLimbs>(k);
    VSecureZero(d, sizeof d);
    return uint8_t((zero ^ 1u) & VCtLimbs::Barrier(below));
}

template <class C> uint8_t VNistCurve<C>::IsOnCurve(const uint32_t* x, const uint32_t* y) {
    constexpr int L = kLimbs;
    uint32_t l[L], r[L], t[L];
    MontMul(l, y, y, C::p, C::kPrimeInverse);
    MontMul(r, x, x, C::p, C::kPrimeInverse);
    MontMul(r, r, x, C::p, C::kPrimeInverse);
    ModAdd(t, x, x, C::p);
    ModAdd(t, t, x, C::p);
    FieldSub(r, r, t);
    ModAdd(r, r, C::bR, C::p);
    const uint8_t on = VNistCurveDetail::EqualWords<L>(l, r);
    VNistCurveDetail::Wipe(l, r, t);
    return on;
}

template <class C> bool VNistCurve<C>::DecodePublicKey(const uint8_t* key, uint32_t* x, uint32_t* y) {
    if (!key) return false;
    uint32_t X[kLimbs], Y[kLimbs];
    LoadBytes(X, key);
    LoadBytes(Y, key + kBytes);
    if (VNistCurveDetail::AtLeast<kLimbs>(X, C::p)) return false;
    if (VNistCurveDetail::AtLeast<kLimbs>(Y, C::p)) return false;
    MontMul(x, X, C::rrP, C::p, C::kPrimeInverse);
    MontMul(y, Y, C::rrP, C::p, C::kPrimeInverse);
    return IsOnCurve(x, y) != 0;
}

template <class C> void VNistCurve<C>::PointAdd(uint32_t* out, const uint32_t* P, const uint32_t* Q) {
    if constexpr (VNistCurveDetail::kFast64<C>) {
        constexpr int W = kPointLimbs / 2;
        struct {
            uint64_t p[W], q[W];
        } w;
        VNist64::Load<W>(w.p, P);
        VNist64::Load<W>(w.q, Q);
        VNist64::Curve<C>::PointAdd(w.p, w.p, w.q);
        VNist64::Store<W>(out, w.p);
        VNist64::Wipe(w);
        return;
    }
    constexpr int L = kLimbs;
    const uint32_t* p = C::p;
    const uint32_t* X1 = P;
    const uint32_t* Y1 = P + L;
    const uint32_t* Z1 = P + 2 * L;
    const uint32_t* X2 = Q;
    const uint32_t* Y2 = Q + L;
    const uint32_t* Z2 = Q + 2 * L;
    uint32_t t0[L], t1[L], t2[L], t3[L], t4[L], X3[L], Y3[L], Z3[L];
    auto mul = [p](uint32_t* o, const uint32_t* a, const uint32_t* b) {
        MontMul(o, a, b, p, C::kPrimeInverse);
    };
    auto add = [p](uint32_t* o, const uint32_t* a, const uint32_t* b) { ModAdd(o, a, b, p); };
    auto sub = [](uint32_t* o, const uint32_t* a, const uint32_t* b) { FieldSub(o, a, b); };
    // Renes, Costello and Batina 2016, Algorithm 4 (complete addition, a = -3).
    mul(t0, X1, X2);
    mul(t1, Y1, Y2);
    mul(t2, Z1, Z2);
    add(t3, X1, Y1);
    add(t4, X2, Y2);
    mul(t3, t3, t4);
    add(t4, t0, t1);
    sub(t3, t3, t4);
    add(t4, Y1, Z1);
    add(X3, Y2, Z2);
    mul(t4, t4, X3);
    add(X3, t1, t2);
    sub(t4, t4, X3);
    add(X3, X1, Z1);
    add(Y3, X2, Z2);
    mul(X3, X3, Y3);
    add(Y3, t0, t2);
    sub(Y3, X3, Y3);
    mul(Z3, C::bR, t2);
    sub(X3, Y3, Z3);
    add(Z3, X3, X3);
    add(X3, X3, Z3);
    sub(Z3, t1, X3);
    add(X3, t1, X3);
    mul(Y3, C::bR, Y3);
    add(t1, t2, t2);
    add(t2, t1, t2);
    sub(Y3, Y3, t2);
    sub(Y3, Y3, t0);
    add(t1, Y3, Y3);
    add(Y3, t1, Y3);
    add(t1, t0, t0);
    add(t0, t1, t0);
    sub(t0, t0, t2);
    mul(t1, t4, Y3);
    mul(t2, t0, Y3);
    mul(Y3, X3, Z3);
    add(Y3, Y3, t2);
    mul(X3, t3, X3);
    sub(X3, X3, t1);
    mul(Z3, t4, Z3);
    mul(t1, t3, t0);
    add(Z3, Z3, t1);
    std::memcpy(out, X3, sizeof X3);
    std::memcpy(out + L, Y3, sizeof Y3);
    std::memcpy(out + 2 * L, Z3, sizeof Z3);
    VNistCurveDetail::Wipe(t0, t1, t2, t3, t4, X3, Y3, Z3);
}

template <class C> void VNistCurve<C>::PointDouble(uint32_t* out, const uint32_t* P) {
    if constexpr (VNistCurveDetail::kFast64<C>) {
        constexpr int W = kPointLimbs / 2;
        uint64_t p[W];
        VNist64::Load<W>(p, P);
        VNist64::Curve<C>::PointDouble(p, p);
        VNist64::Store<W>(out, p);
        VNist64::Wipe(p);
        return;
    }
    constexpr int L = kLimbs;
    const uint32_t* p = C::p;
    const uint32_t* X = P;
    const uint32_t* Y = P + L;
    const uint32_t* Z = P + 2 * L;
    uint32_t t0[L], t1[L], t2[L], t3[L], X3[L], Y3[L], Z3[L];
    auto mul = [p](uint32_t* o, const uint32_t* a, const uint32_t* b) {
        MontMul(o, a, b, p, C::kPrimeInverse);
    };
    auto add = [p](uint32_t* o, const uint32_t* a, const uint32_t* b) { ModAdd(o, a, b, p); };
    auto sub = [](uint32_t* o, const uint32_t* a, const uint32_t* b) { FieldSub(o, a, b); };
    // Renes, Costello and Batina 2016, Algorithm 6 (complete doubling, a = -3).
    mul(t0, X, X);
    mul(t1, Y, Y);
    mul(t2, Z, Z);
    mul(t3, X, Y);
    add(t3, t3, t3);
    mul(Z3, X, Z);
    add(Z3, Z3, Z3);
    mul(Y3, C::bR, t2);
    sub(Y3, Y3, Z3);
    add(X3, Y3, Y3);
    add(Y3, X3, Y3);
    sub(X3, t1, Y3);
    add(Y3, t1, Y3);
    mul(Y3, X3, Y3);
    mul(X3, X3, t3);
    add(t3, t2, t2);
    add(t2, t2, t3);
    mul(Z3, C::bR, Z3);
    sub(Z3, Z3, t2);
    sub(Z3, Z3, t0);
    add(t3, Z3, Z3);
    add(Z3, Z3, t3);
    add(t3, t0, t0);
    add(t0, t3, t0);
    sub(t0, t0, t2);
    mul(t0, t0, Z3);
    add(Y3, Y3, t0);
    mul(t0, Y, Z);
    add(t0, t0, t0);
    mul(Z3, t0, Z3);
    sub(X3, X3, Z3);
    mul(Z3, t0, t1);
    add(Z3, Z3, Z3);
    add(Z3, Z3, Z3);
    std::memcpy(out, X3, sizeof X3);
    std::memcpy(out + L, Y3, sizeof Y3);
    std::memcpy(out + 2 * L, Z3, sizeof Z3);
    VNistCurveDetail::Wipe(t0, t1, t2, t3, X3, Y3, Z3);
}

template <class C> bool VNistCurve<C>::ToAffine(uint32_t* x, uint32_t* y, const uint32_t* P) {
    constexpr int L = kLimbs;
    uint8_t infinity = VNistCurveDetail::IsZeroWords<L>(P + 2 * L);
    // Whether a point is the point at infinity is public: the callers branch on it.
    VCtLimbs::Declassify(&infinity, 1);
    if (infinity) return false;
    if constexpr (VNistCurveDetail::kFast64<C>) {
        constexpr int N = L / 2;
        using F = VNist64::Modulus<C, false>;
        struct {
            uint64_t zi[N], t[N];
        } w;
        VNist64::Load<N>(w.zi, P + 2 * L);
        VNist64::InvertBlinded<F>(w.zi, w.zi, VRandomBytesChecked);
        VNist64::Load<N>(w.t, P);
        VNist64::Mul<F>(w.t, w.t, w.zi);
        VNist64::Store<N>(x, w.t);
        VNist64::Load<N>(w.t, P + L);
        VNist64::Mul<F>(w.t, w.t, w.zi);
        VNist64::Store<N>(y, w.t);
        VNist64::Wipe(w);
        return true;
    }
    uint32_t zi[L];
    FieldPow(zi, P + 2 * L, C::pMinus2);
    MontMul(x, P, zi, C::p, C::kPrimeInverse);
    MontMul(y, P + L, zi, C::p, C::kPrimeInverse);
    VSecureZero(zi, sizeof zi);
    return true;
}

namespace VNistCurveDetail {

template <int L> inline void SetInfinity(uint32_t* P, const uint32_t* one) {
    std::memset(P, 0, sizeof(uint32_t) * 3 * L);
    std::memcpy(P + L, one, sizeof(uint32_t) * L);
}

template <int L>
inline void SetAffine(uint32_t* P, const uint32_t* x, const uint32_t* y, const uint32_t* one) {
    std::memcpy(P, x, sizeof(uint32_t) * L);
    std::memcpy(P + L, y, sizeof(uint32_t) * L);
    std::memcpy(P + 2 * L, one, sizeof(uint32_t) * L);
}

}  // namespace VNistCurveDetail

template <class C>
void VNistCurve<C>::ScalarMult(uint32_t* out, const uint32_t* k, const uint32_t* x, const uint32_t* y) {
    if constexpr (VNistCurveDetail::kFast64<C>) {
        constexpr int N = kLimbs / 2;
        struct {
            uint64_t k[N], x[N], y[N], P[3 * N];
        } w;
        VNist64::Load<N>(w.k, k);
        // The base point (by address, which is public) takes the precomputed table.
        if (x == C::gxR && y == C::gyR) {
            VNist64::Curve<C>::BaseMult(w.P, w.k);
        } else {
            VNist64::Load<N>(w.x, x);
            VNist64::Load<N>(w.y, y);
            VNist64::Curve<C>::ScalarMult(w.P, w.k, w.x, w.y);
        }
        VNist64::Store<3 * N>(out, w.P);
        VNist64::Wipe(w);
        return;
    }
    constexpr int L = kLimbs;
    constexpr int W = kPointLimbs;
    uint32_t table[16 * W], P[W], acc[W], entry[W];
    VNistCurveDetail::SetAffine<L>(P, x, y, C::oneP);
    VNistCurveDetail::SetInfinity<L>(table, C::oneP);
    for (int i = 1; i < 16; ++i) PointAdd(table + i * W, table + (i - 1) * W, P);
    VNistCurveDetail::SetInfinity<L>(acc, C::oneP);
    for (int j = 8 * L - 1; j >= 0; --j) {
        PointDouble(acc, acc);
        PointDouble(acc, acc);
        PointDouble(acc, acc);
        PointDouble(acc, acc);
        const uint8_t nibble = uint8_t((k[j / 8] >> (4 * (j % 8))) & 15u);
        VCtLimbs::TableLookup32(table, W, nibble, entry);
        PointAdd(acc, acc, entry);
    }
    std::memcpy(out, acc, sizeof acc);
    VNistCurveDetail::Wipe(table, P, acc, entry);
}

template <class C>
void VNistCurve<C>::DoubleScalarMult(uint32_t* out, const uint32_t* u1, const uint32_t* u2, const uint32_t* x,
                                     const uint32_t* y) {
    if constexpr (VNistCurveDetail::kFast64<C>) {
        constexpr int N = kLimbs / 2;
        uint64_t a[N], b[N], qx[N], qy[N], P[3 * N];
        VNist64::Load<N>(a, u1);
        VNist64::Load<N>(b, u2);
        VNist64::Load<N>(qx, x);
        VNist64::Load<N>(qy, y);
        VNist64::Curve<C>::DoubleScalarMult(P, a, b, qx, qy);
        VNist64::Store<3 * N>(out, P);
        return;
    }
    constexpr int L = kLimbs;
    constexpr int W = kPointLimbs;
    uint32_t table[16 * W], acc[W];
    VNistCurveDetail::SetInfinity<L>(table, C::oneP);
    VNistCurveDetail::SetAffine<L>(table + 1 * W, C::gxR, C::gyR, C::oneP);
    PointDouble(table + 2 * W, table + 1 * W);
    PointAdd(table + 3 * W, table + 2 * W, table + 1 * W);
    VNistCurveDetail::SetAffine<L>(table + 4 * W, x, y, C::oneP);
    PointDouble(table + 8 * W, table + 4 * W);
    PointAdd(table + 12 * W, table + 8 * W, table + 4 * W);
    for (int j = 1; j < 4; ++j)
        for (int i = 1; i < 4; ++i) PointAdd(table + (4 * j + i) * W, table + i * W, table + 4 * j * W);
    // Only the pairs below the order's bit length can be nonzero.
    constexpr int kPairs = (C::kOrderBits + 1) / 2;
    bool started = false;
    for (int t = kPairs - 1; t >= 0; --t) {
        if (started) {
            PointDouble(acc, acc);
            PointDouble(acc, acc);
        }
        const int shift = (2 * t) % 32;
        const uint32_t d = 4 * ((u2[t / 16] >> shift) & 3u) + ((u1[t / 16] >> shift) & 3u);
        if (d == 0) continue;
        if (started) {
            PointAdd(acc, acc, table + d * W);
        } else {
            std::memcpy(acc, table + d * W, sizeof acc);
            started = true;
        }
    }
    if (!started) VNistCurveDetail::SetInfinity<L>(acc, C::oneP);
    std::memcpy(out, acc, sizeof acc);
}

template <class C> bool VNistCurve<C>::PublicKeyFromPrivate(const uint8_t* privateKey, uint8_t* out) {
    constexpr int L = kLimbs;
    if (!out) return false;
    if (!privateKey) {
        std::memset(out, 0, kPublicKeySize);
        return false;
    }
    uint32_t d[L], P[kPointLimbs], x[L], y[L];
    LoadBytes(d, privateKey);
    uint8_t valid = IsValidScalar(d);
    VCtLimbs::Declassify(&valid, 1);
    bool ok = false;
    if (valid) {
        ScalarMult(P, d, C::gxR, C::gyR);
        if (ToAffine(x, y, P)) {
            FieldToBytes(out, x);
            FieldToBytes(out + kBytes, y);
            ok = true;
        }
    }
    if (!ok) std::memset(out, 0, kPublicKeySize);
    VNistCurveDetail::Wipe(d, P, x, y);
    return ok;
}

template <class C>
bool VNistCurve<C>::Ecdh(const uint8_t* privateKey, const uint8_t* peerPublicKey, uint8_t* out) {
    constexpr int L = kLimbs;
    if (!out) return false;
    if (!privateKey || !peerPublicKey) {
        std::memset(out, 0, kBytes);
        return false;
    }
    uint32_t d[L], qx[L], qy[L], P[kPointLimbs], x[L], y[L];
    LoadBytes(d, privateKey);
    uint8_t valid = IsValidScalar(d);
    VCtLimbs::Declassify(&valid, 1);
    bool ok = false;
    if (valid && DecodePublicKey(peerPublicKey, qx, qy)) {
        ScalarMult(P, d, qx, qy);
        if (ToAffine(x, y, P)) {
            FieldToBytes(out, x);
            ok = true;
        }
    }
    if (!ok) std::memset(out, 0, kBytes);
    VNistCurveDetail::Wipe(d, qx, qy, P, x, y);
    return ok;
}

template <class C>
bool VNistCurve<C>::EcdsaSign(const uint8_t* privateKey, const uint8_t* hash, uint8_t* out) {
    if (!out) return false;
    if (!hash) {
        std::memset(out, 0, kSignatureSize);
        return false;
    }
    return EcdsaSignHash(privateKey, hash, kBytes, 0, out);
}

namespace VNistCurveDetail {

// The hash brought to the curve's width: left-padded when shorter, its leading bytes when longer.
template <int Bytes> inline void HashToWidth(uint8_t* out, const uint8_t* hash, int32_t length) {
    std::memset(out, 0, Bytes);
    if (length >= Bytes) {
        std::memcpy(out, hash, Bytes);
    } else if (length > 0) {
        std::memcpy(out + (Bytes - length), hash, size_t(length));
    }
}

}  // namespace VNistCurveDetail

template <class C>
bool VNistCurve<C>::EcdsaSignHash(const uint8_t* privateKey, const uint8_t* hash, int32_t hashLength,
                                  uint8_t randomMix, uint8_t* out) {
    constexpr int L = kLimbs;
    constexpr int B = kBytes;
    constexpr int kSelector = B == 32 ? 0 : 1;
    constexpr uint32_t nPrime = C::kOrderInverse;
    if (!out) return false;
    if (!privateKey || hashLength < 0 || (!hash && hashLength > 0)) {
        std::memset(out, 0, kSignatureSize);
        return false;
    }
    uint32_t d[L], e[L], dM[L], eM[L];
    uint8_t wide[B], random[32], extra[36], k[B];
    uint32_t kl[L], R[kPointLimbs], x[L], y[L], r[L], s[L], rM[L], t[L], S[L], kM[L], kInv[L], sM[L];
    LoadBytes(d, privateKey);
    uint8_t valid = IsValidScalar(d);
    VCtLimbs::Declassify(&valid, 1);
    bool ok = false;
    bool failed = !valid;
    if (!failed) {
        VNistCurveDetail::HashToWidth<B>(wide, hash, hashLength);
        LoadBytes(e, wide);
        VNistCurveDetail::CondSubtract<L>(e, e, C::n);
        MontMul(dM, d, C::rrN, C::n, nPrime);
        MontMul(eM, e, C::rrN, C::n, nPrime);
        VSecureZero(e, sizeof e);
        std::memset(random, 0, sizeof random);
        if (randomMix && !VRandomBytesChecked(random, 32)) failed = true;
    }
    static const uint8_t kZeroByte = 0;
    const uint8_t* nonceHash = hashLength > 0 ? hash : &kZeroByte;
    for (int attempt = 0; !failed && !ok && attempt < 32; ++attempt) {
        bool generated;
        const uint8_t counter[4] = {uint8_t(attempt >> 24), uint8_t(attempt >> 16), uint8_t(attempt >> 8),
                                    uint8_t(attempt)};
        if (!randomMix && attempt == 0) {
            generated =
                VEcdsaNonce::Generate(kSelector, C::nBytes, B, privateKey, B, nonceHash, hashLength, k);
        } else {
            int32_t extraLength = 0;
            if (randomMix) {
                std::memcpy(extra, random, 32);
                extraLength = 32;
            }
            if (attempt > 0) {
                std::memcpy(extra + extraLength, counter, 4);
                extraLength += 4;
            }
            generated = VEcdsaNonce::GenerateWithExtra(kSelector, C::nBytes, B, privateKey, B, nonceHash,
                                                       hashLength, extra, extraLength, k);
            VSecureZero(extra, sizeof extra);
        }
        if (!generated) {
            failed = true;
            break;
        }
        LoadBytes(kl, k);
        uint8_t usable = IsValidScalar(kl);
        VCtLimbs::Declassify(&usable, 1);
        if (!usable) continue;
        ScalarMult(R, kl, C::gxR, C::gyR);
        if (!ToAffine(x, y, R)) continue;
        FromMontgomery(r, x);
        VNistCurveDetail::CondSubtract<L>(r, r, C::n);
        uint8_t rZero = VNistCurveDetail::IsZeroWords<L>(r);
        VCtLimbs::Declassify(&rZero, 1);
        if (rZero) continue;
        MontMul(rM, r, C::rrN, C::n, nPrime);
        MontMul(t, rM, dM, C::n, nPrime);
        ModAdd(S, eM, t, C::n);
        MontMul(kM, kl, C::rrN, C::n, nPrime);
        ScalarInvert(kInv, kM);
        MontMul(sM, kInv, S, C::n, nPrime);
        ScalarFromMontgomery(s, sM);
        uint8_t sZero = VNistCurveDetail::IsZeroWords<L>(s);
        VCtLimbs::Declassify(&sZero, 1);
        if (sZero) continue;
        StoreBytes(out, r);
        StoreBytes(out + B, s);
        ok = true;
    }
    if (!ok) std::memset(out, 0, kSignatureSize);
    VNistCurveDetail::Wipe(d, e, dM, eM, wide, random, extra, k, kl, R, x, y, r, s, rM, t, S, kM, kInv, sM);
    return ok;
}

template <class C>
bool VNistCurve<C>::EcdsaVerify(const uint8_t* publicKey, const uint8_t* hash, const uint8_t* signature) {
    if (!hash) return false;
    return EcdsaVerifyHash(publicKey, hash, kBytes, signature);
}

template <class C>
bool VNistCurve<C>::EcdsaVerifyHash(const uint8_t* publicKey, const uint8_t* hash, int32_t hashLength,
                                    const uint8_t* signature) {
    constexpr int L = kLimbs;
    constexpr uint32_t nPrime = C::kOrderInverse;
    if (!publicKey || !signature || hashLength < 0 || (!hash && hashLength > 0)) return false;
    uint32_t r[L], s[L];
    LoadBytes(r, signature);
    LoadBytes(s, signature + kBytes);
    if (VNistCurveDetail::IsZeroWords<L>(r) || VNistCurveDetail::IsZeroWords<L>(s)) return false;
    if (VNistCurveDetail::AtLeast<L>(r, C::n) || VNistCurveDetail::AtLeast<L>(s, C::n)) return false;
    uint32_t qx[L], qy[L];
    if (!DecodePublicKey(publicKey, qx, qy)) return false;
    uint8_t wide[kBytes];
    VNistCurveDetail::HashToWidth<kBytes>(wide, hash, hashLength);
    uint32_t e[L], w[L], sM[L], u1[L], u2[L];
    LoadBytes(e, wide);
    VNistCurveDetail::CondSubtract<L>(e, e, C::n);
    MontMul(sM, s, C::rrN, C::n, nPrime);
    if constexpr (VNistCurveDetail::kFast64<C>) {
        // s is public: no blinding needed.
        uint64_t a[kLimbs / 2];
        VNist64::Load<kLimbs / 2>(a, sM);
        VNist64::InvertPublicMontgomery<VNist64::Modulus<C, true>>(a, a);
        VNist64::Store<kLimbs / 2>(w, a);
    } else {
        ScalarInvert(w, sM);
    }
    // e*w and r*w: one factor in Montgomery form, so each product comes out plain.
    MontMul(u1, e, w, C::n, nPrime);
    MontMul(u2, r, w, C::n, nPrime);
    uint32_t P[kPointLimbs], t[L], rp[L];
    DoubleScalarMult(P, u1, u2, qx, qy);
    const uint32_t* X = P;
    const uint32_t* Z = P + 2 * L;
    if (VNistCurveDetail::IsZeroWords<L>(Z)) return false;
    // x(P) mod n = r without an inversion: x = X/Z, and x is r or, when r + n < p, r + n; both
    // checked as X = candidate * Z (SEC 1 4.1.4 compares the same values).
    std::memcpy(rp, r, sizeof rp);
    for (int candidate = 0; candidate < 2; ++candidate) {
        if (candidate == 1) {
            if (VNistCurveDetail::AddWords<L>(rp, rp, C::n) != 0 || VNistCurveDetail::AtLeast<L>(rp, C::p))
                return false;
        }
        MontMul(t, rp, C::rrP, C::p, C::kPrimeInverse);
        MontMul(t, t, Z, C::p, C::kPrimeInverse);
        if (VNistCurveDetail::EqualWords<L>(t, X)) return true;
    }
    return false;
}
