// P-256 and P-384 on 64-bit limbs: Montgomery arithmetic modulo the field prime and the group order
// with the moduli fixed at compile time (on P-256 the prime's form 2^256 - 2^224 + 2^192 + 2^96 - 1
// makes the quotient digit the low limb itself and leaves one multiplication per reduction round),
// the complete projective formulas of Renes, Costello and Batina (2016) for a = -3, and the scalar
// multiplications built on them: a fixed 4-bit window for secret scalars and any point, the
// precomputed table of multiples of G for secret scalars and the base point, and a width-5 NAF
// for the public scalars of verification.
//
// A residue here is the same number as on the 32-bit limbs of VNistCurve (R = 2^(32L) = 2^(64N)),
// only packed two limbs to a word. Included by VNistCurveImpl.h only.
#pragma once

#include "Crypto/VBinaryGcd.h"
#include "Crypto/VCtLimbs.h"

#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

template <class C> struct VNistBaseTable;

namespace VNist64 {

using U128 = unsigned __int128;

// Hides a value from the optimiser so that masks derived from secrets stay arithmetic.
inline uint64_t Hide(uint64_t v) {
    __asm__("" : "+r"(v));
    return v;
}

template <int N> struct Words { uint64_t w[N]; };

// 2N limbs of 32 bits to N words of 64 bits, at compile time.
template <int N> constexpr Words<N> Pack(const uint32_t* limbs) {
    Words<N> out{};
    for (int i = 0; i < N; ++i) out.w[i] = uint64_t(limbs[2 * i]) | uint64_t(limbs[2 * i + 1]) << 32;
    return out;
}

template <int N> inline void Load(uint64_t* out, const uint32_t* limbs) {
    for (int i = 0; i < N; ++i) out[i] = uint64_t(limbs[2 * i]) | uint64_t(limbs[2 * i + 1]) << 32;
}

template <int N> inline void Store(uint32_t* limbs, const uint64_t* in) {
    for (int i = 0; i < N; ++i) {
        limbs[2 * i] = uint32_t(in[i]);
        limbs[2 * i + 1] = uint32_t(in[i] >> 32);
    }
}

// Zeroes memory that held secrets; the asm statement keeps the stores.
template <class T> inline void Wipe(T& object) {
    std::memset(&object, 0, sizeof object);
    __asm__ __volatile__("" : : "r"(&object) : "memory");
}

// A modulus of the curve C: the field prime (kOrder false) or the group order.
template <class C, bool kOrder> struct Modulus {
    static constexpr int N = C::kLimbs / 2;
    static constexpr Words<N> m = Pack<N>(kOrder ? C::n : C::p);
    static constexpr Words<N> one = Pack<N>(kOrder ? C::oneN : C::oneP);
    static constexpr Words<N> rr = Pack<N>(kOrder ? C::rrN : C::rrP);  // R^2 mod m
    // m - 2, the exponent of inversion by Fermat's little theorem.
    static constexpr Words<N> inverseExponent = Pack<N>(kOrder ? C::nMinus2 : C::pMinus2);
    // -m^-1 mod 2^64 by Newton's iteration (each step doubles the correct low bits).
    static constexpr uint64_t m0 = [] {
        uint64_t inv = 1;
        for (int i = 0; i < 7; ++i) inv *= 2 - m.w[0] * inv;
        return 0 - inv;
    }();
    static constexpr bool kP256Prime = !kOrder && N == 4 && m.w[0] == ~uint64_t(0) &&
                                       m.w[1] == 0x00000000ffffffffull && m.w[2] == 0 &&
                                       m.w[3] == 0xffffffff00000001ull;
};

// out = t - m when t (N words plus a carry word of 0 or 1) is at least m, else t. Constant time.
template <class M> inline void FinalSubtract(uint64_t* out, const uint64_t* t, uint64_t carry) {
    constexpr int N = M::N;
    uint64_t d[N];
    uint64_t borrow = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        const U128 s = U128(t[j]) - M::m.w[j] - borrow;
        d[j] = uint64_t(s);
        borrow = uint64_t(s >> 64) & 1u;
    }
    const uint64_t mask = Hide(0 - ((borrow ^ 1u) | carry));
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) out[j] = (d[j] & mask) | (t[j] & ~mask);
}

// One Montgomery round: w[0..N-1] += q * m for the q that clears w[0]; returns the carry out of
// w[N - 1].
template <class M> inline uint64_t ReduceWord(uint64_t* w) {
    constexpr int N = M::N;
    U128 s;
    if constexpr (M::kP256Prime) {
        // m0 = 1, so q = w[0]; q * m = q * 2^256 - q * 2^224 + q * 2^192 + q * 2^96 - q, and
        // w[0] + q * (2^64 - 1) + q * (2^32 - 1) * 2^64 is q * 2^96: one product is left.
        const uint64_t q = w[0];
        s = U128(w[1]) + (q << 32);
        w[1] = uint64_t(s);
        s = U128(w[2]) + (q >> 32) + uint64_t(s >> 64);
        w[2] = uint64_t(s);
        s = U128(q) * M::m.w[3] + w[3] + uint64_t(s >> 64);
        w[3] = uint64_t(s);
        return uint64_t(s >> 64);
    } else {
        const uint64_t q = w[0] * M::m0;
        s = U128(q) * M::m.w[0] + w[0];
        uint64_t c = uint64_t(s >> 64);
#pragma GCC unroll 8
        for (int j = 1; j < N; ++j) {
            s = U128(q) * M::m.w[j] + w[j] + c;
            w[j] = uint64_t(s);
            c = uint64_t(s >> 64);
        }
        return c;
    }
}

// t[at] += c, the carry going on into t[at + 1].
inline void AddCarry(uint64_t* t, int at, uint64_t c) {
    const U128 s = U128(t[at]) + c;
    t[at] = uint64_t(s);
    t[at + 1] += uint64_t(s >> 64);
}

#if defined(__x86_64__)
// The P-256 field product with the running sum in six named words and both carry chains of each
// row written out (ADC through _addcarry_u64): the compiler keeps it all in registers, where the
// array form of Mul spills. One reduction product per row, as in ReduceWord.
template <class M> inline void MulP256(uint64_t* out, const uint64_t* a, const uint64_t* b) {
    using W = unsigned long long;
    const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5;
    auto wide = [](uint64_t x, uint64_t y, uint64_t& lo, uint64_t& hi) {
        const U128 p = U128(x) * y;
        lo = uint64_t(p);
        hi = uint64_t(p >> 64);
    };
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const uint64_t bi = b[i];
        uint64_t l0, h0, l1, h1, l2, h2, l3, h3;
        wide(a0, bi, l0, h0);
        wide(a1, bi, l1, h1);
        wide(a2, bi, l2, h2);
        wide(a3, bi, l3, h3);
        unsigned char c = _addcarry_u64(0, t0, l0, reinterpret_cast<W*>(&t0));
        c = _addcarry_u64(c, t1, l1, reinterpret_cast<W*>(&t1));
        c = _addcarry_u64(c, t2, l2, reinterpret_cast<W*>(&t2));
        c = _addcarry_u64(c, t3, l3, reinterpret_cast<W*>(&t3));
        c = _addcarry_u64(c, t4, 0, reinterpret_cast<W*>(&t4));
        t5 = c;
        c = _addcarry_u64(0, t1, h0, reinterpret_cast<W*>(&t1));
        c = _addcarry_u64(c, t2, h1, reinterpret_cast<W*>(&t2));
        c = _addcarry_u64(c, t3, h2, reinterpret_cast<W*>(&t3));
        c = _addcarry_u64(c, t4, h3, reinterpret_cast<W*>(&t4));
        t5 += c;
        const uint64_t q = t0;
        uint64_t ql, qh;
        wide(q, M::m.w[3], ql, qh);
        c = _addcarry_u64(0, t1, q << 32, reinterpret_cast<W*>(&t1));
        c = _addcarry_u64(c, t2, q >> 32, reinterpret_cast<W*>(&t2));
        c = _addcarry_u64(c, t3, ql, reinterpret_cast<W*>(&t3));
        c = _addcarry_u64(c, t4, qh, reinterpret_cast<W*>(&t4));
        t5 += c;
        t0 = t1;
        t1 = t2;
        t2 = t3;
        t3 = t4;
        t4 = t5;
    }
    const uint64_t t[4] = {t0, t1, t2, t3};
    FinalSubtract<M>(out, t, t4);
}
#endif

// out = a * b * R^-1 mod m for a, b < m; out may alias a or b. Each row of the product is followed
// by its reduction round, so the sum never outgrows N + 1 words above the cleared ones.
template <class M> inline void Mul(uint64_t* out, const uint64_t* a, const uint64_t* b) {
#if defined(__x86_64__)
    if constexpr (M::kP256Prime) return MulP256<M>(out, a, b);
#endif
    constexpr int N = M::N;
    uint64_t t[2 * N + 1] = {};
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        uint64_t c = 0;
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) {
            const U128 s = U128(a[i]) * b[j] + t[i + j] + c;
            t[i + j] = uint64_t(s);
            c = uint64_t(s >> 64);
        }
        AddCarry(t, i + N, c);
        AddCarry(t, i + N, ReduceWord<M>(t + i));
    }
    FinalSubtract<M>(out, t + N, t[2 * N]);
}

// out = a^2 * R^-1 mod m: the cross products once and doubled, the squares, then the reduction.
template <class M> inline void Sqr(uint64_t* out, const uint64_t* a) {
#if defined(__x86_64__)
    // The register-only product beats the array-form squaring here.
    if constexpr (M::kP256Prime) return MulP256<M>(out, a, a);
#endif
    constexpr int N = M::N;
    uint64_t t[2 * N] = {};
#pragma GCC unroll 8
    for (int i = 0; i < N - 1; ++i) {
        uint64_t c = 0;
#pragma GCC unroll 8
        for (int j = i + 1; j < N; ++j) {
            const U128 s = U128(a[i]) * a[j] + t[i + j] + c;
            t[i + j] = uint64_t(s);
            c = uint64_t(s >> 64);
        }
        t[i + N] = c;
    }
    // The cross products are below a^2 / 2, so doubling them does not overflow 2N words.
#pragma GCC unroll 16
    for (int j = 2 * N - 1; j > 0; --j) t[j] = (t[j] << 1) | (t[j - 1] >> 63);
    t[0] <<= 1;
    uint64_t c = 0;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        const U128 sq = U128(a[i]) * a[i];
        U128 s = U128(t[2 * i]) + uint64_t(sq) + c;
        t[2 * i] = uint64_t(s);
        s = U128(t[2 * i + 1]) + uint64_t(sq >> 64) + uint64_t(s >> 64);
        t[2 * i + 1] = uint64_t(s);
        c = uint64_t(s >> 64);
    }
    // The words above the cleared ones hold the square's high half, so a round's carry runs on
    // into the next round rather than into a full word.
    uint64_t hi = 0;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        const U128 s = U128(t[i + N]) + ReduceWord<M>(t + i) + hi;
        t[i + N] = uint64_t(s);
        hi = uint64_t(s >> 64);
    }
    FinalSubtract<M>(out, t + N, hi);
}

// out = (a + b) mod m for a, b < m.
template <class M> inline void Add(uint64_t* out, const uint64_t* a, const uint64_t* b) {
    constexpr int N = M::N;
#if defined(__x86_64__)
    // The sum and the trial difference on ADC/SBB chains, chosen by a mask.
    using W = unsigned long long;
    W sum[N], diff[N];
    unsigned char c = 0, borrow = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) c = _addcarry_u64(c, a[j], b[j], &sum[j]);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) borrow = _subborrow_u64(borrow, sum[j], M::m.w[j], &diff[j]);
    // Keep the sum when the subtraction borrows and the addition did not carry.
    const uint64_t keep = Hide(0 - uint64_t(borrow & (c ^ 1u)));
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) out[j] = (sum[j] & keep) | (diff[j] & ~keep);
#else
    uint64_t s[N];
    uint64_t c = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        const U128 t = U128(a[j]) + b[j] + c;
        s[j] = uint64_t(t);
        c = uint64_t(t >> 64);
    }
    FinalSubtract<M>(out, s, c);
#endif
}

// out = (a - b) mod m for a, b < m.
template <class M> inline void Sub(uint64_t* out, const uint64_t* a, const uint64_t* b) {
    constexpr int N = M::N;
#if defined(__x86_64__)
    using W = unsigned long long;
    W diff[N];
    unsigned char borrow = 0, c = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) borrow = _subborrow_u64(borrow, a[j], b[j], &diff[j]);
    const uint64_t mask = Hide(0 - uint64_t(borrow));
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j)
        c = _addcarry_u64(c, diff[j], M::m.w[j] & mask, reinterpret_cast<W*>(&out[j]));
#else
    uint64_t d[N];
    uint64_t borrow = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        const U128 t = U128(a[j]) - b[j] - borrow;
        d[j] = uint64_t(t);
        borrow = uint64_t(t >> 64) & 1u;
    }
    const uint64_t mask = Hide(0 - borrow);
    uint64_t c = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        const U128 t = U128(d[j]) + (M::m.w[j] & mask) + c;
        out[j] = uint64_t(t);
        c = uint64_t(t >> 64);
    }
#endif
}

// out = a^e for the fixed public exponent e of the modulus (m - 2): the inverse of a nonzero a.
// Fixed 4-bit windows from the top; the sequence of operations depends only on e, so a secret
// a leaves no trace.
template <class M> inline void Invert(uint64_t* out, const uint64_t* a) {
    constexpr int N = M::N;
    constexpr const Words<N>& e = M::inverseExponent;
    uint64_t powers[16][N];
    std::memcpy(powers[0], M::one.w, sizeof powers[0]);
    std::memcpy(powers[1], a, sizeof powers[1]);
    for (int i = 2; i < 16; ++i) Mul<M>(powers[i], powers[i - 1], a);
    uint64_t acc[N];
    std::memcpy(acc, M::one.w, sizeof acc);
    bool started = false;
    for (int nibble = 16 * N - 1; nibble >= 0; --nibble) {
        const unsigned d = unsigned(e.w[nibble / 16] >> (4 * (nibble % 16))) & 15u;
        if (started) {
            for (int s = 0; s < 4; ++s) Sqr<M>(acc, acc);
            if (d != 0) Mul<M>(acc, acc, powers[d]);
        } else if (d != 0) {
            std::memcpy(acc, powers[d], sizeof acc);
            started = true;
        }
    }
    std::memcpy(out, acc, sizeof acc);
    Wipe(powers);
    Wipe(acc);
}

// out = x^-1 mod m for a public x in plain form (binary extended Euclid, variable time); zero for
// x = 0. The invariants x1 x = u and x2 x = v (mod m) hold throughout, and m is prime.
template <class M> inline void InvertPublic(uint64_t* out, const uint64_t* x) {
    static constexpr int N = M::N;
    uint64_t u[N], v[N], x1[N], x2[N];
    uint64_t any = 0;
    for (int j = 0; j < N; ++j) any |= x[j];
    if (any == 0) {
        std::memset(out, 0, sizeof(uint64_t) * N);
        return;
    }
    std::memcpy(u, x, sizeof u);
    std::memcpy(v, M::m.w, sizeof v);
    std::memset(x1, 0, sizeof x1);
    std::memset(x2, 0, sizeof x2);
    x1[0] = 1;
    auto isOne = [](const uint64_t* w) {
        uint64_t rest = w[0] ^ 1;
        for (int j = 1; j < N; ++j) rest |= w[j];
        return rest == 0;
    };
    auto atLeastM = [](const uint64_t* a) {
        for (int j = N - 1; j >= 0; --j)
            if (a[j] != M::m.w[j]) return a[j] > M::m.w[j];
        return true;
    };
    // Strips the trailing zero bits of w (odd afterwards) and divides xw by the same power of two
    // mod m, up to 63 bits a step: xw + t m with t = xw m0 mod 2^k is a multiple of 2^k.
    auto strip = [&atLeastM](uint64_t * w, uint64_t * xw) __attribute__((always_inline)) {
        for (;;) {
            if (w[0] == 0) {
                uint64_t rest = 0;
                for (int j = 1; j < N; ++j) rest |= w[j];
                if (rest == 0) return;  // zero only for an input that is a multiple of m
            }
            const int k = w[0] == 0 ? 63 : __builtin_ctzll(w[0]);
            if (k == 0) return;
            for (int j = 0; j < N - 1; ++j) w[j] = (w[j] >> k) | (w[j + 1] << (64 - k));
            w[N - 1] >>= k;
            const uint64_t t = (xw[0] * M::m0) & ((uint64_t(1) << k) - 1);
            uint64_t sum[N + 1];
            uint64_t carry = 0;
            for (int j = 0; j < N; ++j) {
                const U128 p = U128(t) * M::m.w[j] + xw[j] + carry;
                sum[j] = uint64_t(p);
                carry = uint64_t(p >> 64);
            }
            sum[N] = carry;
            for (int j = 0; j < N; ++j) xw[j] = (sum[j] >> k) | (sum[j + 1] << (64 - k));
            // Below m (1 + 2^-k): at most one subtraction.
            if (atLeastM(xw)) {
                uint64_t borrow = 0;
                for (int j = 0; j < N; ++j) {
                    const U128 d = U128(xw[j]) - M::m.w[j] - borrow;
                    xw[j] = uint64_t(d);
                    borrow = uint64_t(d >> 64) & 1u;
                }
            }
        }
    };
    auto subtract = [](uint64_t* a, const uint64_t* b) {
        uint64_t borrow = 0;
        for (int j = 0; j < N; ++j) {
            const U128 t = U128(a[j]) - b[j] - borrow;
            a[j] = uint64_t(t);
            borrow = uint64_t(t >> 64) & 1u;
        }
        return borrow;
    };
    auto subtractMod = [&subtract](uint64_t* a, const uint64_t* b) {
        if (subtract(a, b)) {
            uint64_t carry = 0;
            for (int j = 0; j < N; ++j) {
                const U128 t = U128(a[j]) + M::m.w[j] + carry;
                a[j] = uint64_t(t);
                carry = uint64_t(t >> 64);
            }
        }
    };
    // u and v stay odd between the steps: each step subtracts the smaller from the larger and
    // strips the difference only, found by one subtraction and its borrow.
    strip(u, x1);
    // Each step strips at least one bit from u or v: the count bounds the loop even for bad input.
    for (int step = 0; step < 128 * N + 2 && !isOne(u) && !isOne(v); ++step) {
        uint64_t d[N];
        uint64_t borrow = 0;
        for (int j = 0; j < N; ++j) {
            const U128 t = U128(u[j]) - v[j] - borrow;
            d[j] = uint64_t(t);
            borrow = uint64_t(t >> 64) & 1u;
        }
        if (!borrow) {
            std::memcpy(u, d, sizeof u);
            subtractMod(x1, x2);
            strip(u, x1);
        } else {
            subtract(v, u);
            subtractMod(x2, x1);
            strip(v, x2);
        }
    }
    std::memcpy(out, isOne(u) ? x1 : x2, sizeof x1);
}

// out = x^-1 mod m for a public x in plain form, by the binary GCD of Pornin ("Optimized binary
// GCD for modular inversion", IACR ePrint 2020/972, algorithm 2): 31 steps at a time run on
// 64-bit approximations of a and b (their top 33 and low 31 bits), and the 2x2 matrix they build
// is then applied to the full numbers and to the coefficients u, v, each step's factor 2^-31
// taken off the coefficients by a Montgomery-style division mod m, so that a = u x and b = v x
// (mod m) hold after every batch. Ends with a = 0 and b = gcd = 1, where v is the inverse; false
// (out untouched) should it end anywhere else, which only x = 0 or a fault in the method can do.
template <class M> inline bool InvertPublicBatchedTry(uint64_t* out, const uint64_t* x) {
    static constexpr int N = M::N;
    using I128 = __int128;
    uint64_t a[N], b[N], u[N], v[N];
    std::memcpy(a, x, sizeof a);
    std::memcpy(b, M::m.w, sizeof b);
    std::memset(u, 0, sizeof u);
    std::memset(v, 0, sizeof v);
    u[0] = 1;
    auto bitLength = [](const uint64_t* w) {
        for (int j = N - 1; j >= 0; --j)
            if (w[j] != 0) return 64 * j + 64 - __builtin_clzll(w[j]);
        return 0;
    };
    // The 33 bits of w from bit position `at` up.
    auto bitsAt = [](const uint64_t* w, int at) {
        const int word = at / 64, shift = at % 64;
        uint64_t v0 = w[word] >> shift;
        if (shift != 0 && word + 1 < N) v0 |= w[word + 1] << (64 - shift);
        return v0 & ((uint64_t(1) << 33) - 1);
    };
    // out = (a f + b g) / 2^31 for the full numbers; false when it is negative (then out holds
    // its magnitude) or the division leaves a remainder (which the method rules out).
    auto combine = [](uint64_t* r, const uint64_t* p, const uint64_t* q, int64_t f, int64_t g, bool* exact) {
        uint64_t t[N + 1];
        I128 carry = 0;
        for (int j = 0; j < N; ++j) {
            const I128 s = I128(p[j]) * f + I128(q[j]) * g + carry;
            t[j] = uint64_t(s);
            carry = s >> 64;
        }
        t[N] = uint64_t(carry);
        const bool negative = carry < 0;
        if (negative) {
            unsigned char c = 1;
            for (int j = 0; j <= N; ++j) {
                const U128 s = U128(~t[j]) + c;
                t[j] = uint64_t(s);
                c = uint64_t(s >> 64) != 0;
            }
        }
        *exact = (t[0] & ((uint64_t(1) << 31) - 1)) == 0;
        for (int j = 0; j < N; ++j) r[j] = (t[j] >> 31) | (t[j + 1] << 33);
        return !negative;
    };
    // r = (p f + q g) 2^-31 mod m for p, q < m and |f|, |g| <= 2^31.
    auto combineMod = [](uint64_t* r, const uint64_t* p, const uint64_t* q, int64_t f, int64_t g) {
        uint64_t pp[N], qq[N];
        auto negateMod = [](uint64_t* w, const uint64_t* a0) {  // m - a0, in [1, m]
            uint64_t borrow = 0;
            for (int j = 0; j < N; ++j) {
                const U128 d = U128(M::m.w[j]) - a0[j] - borrow;
                w[j] = uint64_t(d);
                borrow = uint64_t(d >> 64) & 1u;
            }
        };
        if (f < 0) {
            negateMod(pp, p);
            f = -f;
        } else {
            std::memcpy(pp, p, sizeof pp);
        }
        if (g < 0) {
            negateMod(qq, q);
            g = -g;
        } else {
            std::memcpy(qq, q, sizeof qq);
        }
        // Below m 2^31, then plus k m with k < 2^31 clearing the low 31 bits: below m 2^32.
        uint64_t t[N + 1];
        U128 carry = 0;
        for (int j = 0; j < N; ++j) {
            const U128 s = U128(pp[j]) * uint64_t(f) + U128(qq[j]) * uint64_t(g) + carry;
            t[j] = uint64_t(s);
            carry = s >> 64;
        }
        t[N] = uint64_t(carry);
        const uint64_t k = (t[0] * M::m0) & ((uint64_t(1) << 31) - 1);
        carry = 0;
        for (int j = 0; j < N; ++j) {
            const U128 s = U128(k) * M::m.w[j] + t[j] + carry;
            t[j] = uint64_t(s);
            carry = s >> 64;
        }
        t[N] += uint64_t(carry);
        for (int j = 0; j < N; ++j) r[j] = (t[j] >> 31) | (t[j + 1] << 33);
        uint64_t top = t[N] >> 31;  // the words of the quotient (below 3m) above N
        for (int round = 0; round < 3; ++round) {
            bool atLeast = top != 0;
            if (!atLeast) {
                atLeast = true;
                for (int j = N - 1; j >= 0; --j)
                    if (r[j] != M::m.w[j]) {
                        atLeast = r[j] > M::m.w[j];
                        break;
                    }
            }
            if (!atLeast) break;
            uint64_t borrow = 0;
            for (int j = 0; j < N; ++j) {
                const U128 d = U128(r[j]) - M::m.w[j] - borrow;
                r[j] = uint64_t(d);
                borrow = uint64_t(d >> 64) & 1u;
            }
            top -= borrow;
        }
    };
    bool sound = true;
    // 2 len(m) - 1 steps suffice (Pornin, theorem 1); the bound only guards against bad input.
    for (int batch = 0; batch < (128 * N + 30) / 31 + 1 && sound; ++batch) {
        const int la = bitLength(a), lb = bitLength(b);
        if (la == 0) break;
        const int n = la > lb ? (la > 64 ? la : 64) : (lb > 64 ? lb : 64);
        const uint64_t low = (uint64_t(1) << 31) - 1;
        const uint64_t aa = (a[0] & low) | (bitsAt(a, n - 33) << 31);
        const uint64_t bb = (b[0] & low) | (bitsAt(b, n - 33) << 31);
        const VGcdMatrix step = VGcdSteps31(aa, bb);
        int64_t f0 = step.f0, g0 = step.g0, f1 = step.f1, g1 = step.g1;
        uint64_t na[N], nb[N];
        bool exactA, exactB;
        if (!combine(na, a, b, f0, g0, &exactA)) {
            f0 = -f0;
            g0 = -g0;
        }
        if (!combine(nb, a, b, f1, g1, &exactB)) {
            f1 = -f1;
            g1 = -g1;
        }
        sound = exactA && exactB;
        std::memcpy(a, na, sizeof a);
        std::memcpy(b, nb, sizeof b);
        uint64_t nu[N], nv[N];
        combineMod(nu, u, v, f0, g0);
        combineMod(nv, u, v, f1, g1);
        std::memcpy(u, nu, sizeof u);
        std::memcpy(v, nv, sizeof v);
    }
    uint64_t rest = b[0] ^ 1;
    for (int j = 0; j < N; ++j) rest |= a[j] | (j > 0 ? b[j] : 0);
    if (!sound || rest != 0) return false;
    std::memcpy(out, v, sizeof v);
    return true;
}

// out = x^-1 mod m for a public x: the batched binary GCD, the bit-by-bit Euclid as its backstop.
template <class M> inline void InvertPublicBatched(uint64_t* out, const uint64_t* x) {
    if (!InvertPublicBatchedTry<M>(out, x)) InvertPublic<M>(out, x);
}

// out = a^-1 in Montgomery form for a public a in Montgomery form.
template <class M> inline void InvertPublicMontgomery(uint64_t* out, const uint64_t* a) {
    uint64_t r3[M::N];
    InvertPublicBatched<M>(out, a);  // a = alpha R read as a plain number: out = alpha^-1 R^-1
    Mul<M>(r3, M::rr.w, M::rr.w);
    Mul<M>(out, out, r3);
}

// out = a^-1 in Montgomery form for a in Montgomery form. A secret a is first
// multiplied by a fresh random factor beta uniform in [1, m): the product a beta is independent of
// a, so the variable-time Euclid may run on it (and may be declassified), and beta comes off
// afterwards. When the random source fails, Fermat's little theorem in constant time.
template <class M>
inline void InvertBlinded(uint64_t* out, const uint64_t* a, bool (*random)(void*, int32_t)) {
    constexpr int N = M::N;
    struct {
        uint64_t beta[N], c[N], r3[N];
    } w;
    bool drawn = false;
    for (int attempt = 0; attempt < 8 && !drawn; ++attempt) {
        if (!random(w.beta, int32_t(sizeof w.beta))) break;
        uint64_t any = 0;
        for (int j = 0; j < N; ++j) any |= w.beta[j];
        uint64_t borrow = 0;
        for (int j = 0; j < N; ++j) borrow = uint64_t((U128(w.beta[j]) - M::m.w[j] - borrow) >> 64) & 1u;
        drawn = any != 0 && borrow != 0;  // 0 < beta < m; a refusal depends only on the random draw
    }
    if (!drawn) {
        Invert<M>(out, a);
        Wipe(w);
        return;
    }
    // a = alpha R, so Mul(a, beta) = alpha beta, plain.
    Mul<M>(w.c, a, w.beta);
    VCtLimbs::Declassify(w.c, sizeof w.c);
    InvertPublicBatched<M>(w.c, w.c);  // (alpha beta)^-1
    Mul<M>(w.c, w.c, w.beta);          // alpha^-1 R^-1
    Mul<M>(w.r3, M::rr.w, M::rr.w);    // R^3
    Mul<M>(out, w.c, w.r3);            // alpha^-1 R
    Wipe(w);
}

// Points and scalar multiplication of the curve C in homogeneous projective coordinates.
template <class C> struct Curve {
    using F = Modulus<C, false>;
    static constexpr int N = F::N;
    static constexpr int kWords = 3 * N;  // X, Y, Z
    static constexpr Words<N> b = Pack<N>(C::bR);

    static void Mul(uint64_t* o, const uint64_t* x, const uint64_t* y) { VNist64::Mul<F>(o, x, y); }
    static void Sqr(uint64_t* o, const uint64_t* x) { VNist64::Sqr<F>(o, x); }
    static void Add(uint64_t* o, const uint64_t* x, const uint64_t* y) { VNist64::Add<F>(o, x, y); }
    static void Sub(uint64_t* o, const uint64_t* x, const uint64_t* y) { VNist64::Sub<F>(o, x, y); }

    // The tail shared by the complete addition and the mixed addition (Renes, Costello and Batina
    // 2016, Algorithms 4 and 5 from the step after X1*Z2 + X2*Z1): t0 = X1X2, t1 = Y1Y2, t2 = Z1Z2,
    // t3 = X1Y2 + X2Y1, t4 = Y1Z2 + Y2Z1, y3 = X1Z2 + X2Z1.
    static void AddTail(uint64_t* out, uint64_t* t0, uint64_t* t1, uint64_t* t2, const uint64_t* t3,
                        const uint64_t* t4, uint64_t* Y3) {
        uint64_t X3[N], Z3[N];
        Mul(Z3, b.w, t2);
        Sub(X3, Y3, Z3);
        Add(Z3, X3, X3);
        Add(X3, X3, Z3);
        Sub(Z3, t1, X3);
        Add(X3, t1, X3);
        Mul(Y3, b.w, Y3);
        Add(t1, t2, t2);
        Add(t2, t1, t2);
        Sub(Y3, Y3, t2);
        Sub(Y3, Y3, t0);
        Add(t1, Y3, Y3);
        Add(Y3, t1, Y3);
        Add(t1, t0, t0);
        Add(t0, t1, t0);
        Sub(t0, t0, t2);
        Mul(t1, t4, Y3);
        Mul(t2, t0, Y3);
        Mul(Y3, X3, Z3);
        Add(Y3, Y3, t2);
        Mul(X3, t3, X3);
        Sub(X3, X3, t1);
        Mul(Z3, t4, Z3);
        Mul(t1, t3, t0);
        Add(Z3, Z3, t1);
        std::memcpy(out, X3, sizeof X3);
        std::memcpy(out + N, Y3, sizeof X3);
        std::memcpy(out + 2 * N, Z3, sizeof X3);
        Wipe(X3);
        Wipe(Z3);
    }

    // out = P + Q for any projective P and Q (complete); out may alias either.
    static void PointAdd(uint64_t* out, const uint64_t* P, const uint64_t* Q) {
        const uint64_t *X1 = P, *Y1 = P + N, *Z1 = P + 2 * N;
        const uint64_t *X2 = Q, *Y2 = Q + N, *Z2 = Q + 2 * N;
        struct {
            uint64_t t0[N], t1[N], t2[N], t3[N], t4[N], X3[N], Y3[N];
        } w;
        Mul(w.t0, X1, X2);
        Mul(w.t1, Y1, Y2);
        Mul(w.t2, Z1, Z2);
        Add(w.t3, X1, Y1);
        Add(w.t4, X2, Y2);
        Mul(w.t3, w.t3, w.t4);
        Add(w.t4, w.t0, w.t1);
        Sub(w.t3, w.t3, w.t4);
        Add(w.t4, Y1, Z1);
        Add(w.X3, Y2, Z2);
        Mul(w.t4, w.t4, w.X3);
        Add(w.X3, w.t1, w.t2);
        Sub(w.t4, w.t4, w.X3);
        Add(w.X3, X1, Z1);
        Add(w.Y3, X2, Z2);
        Mul(w.X3, w.X3, w.Y3);
        Add(w.Y3, w.t0, w.t2);
        Sub(w.Y3, w.X3, w.Y3);
        AddTail(out, w.t0, w.t1, w.t2, w.t3, w.t4, w.Y3);
        Wipe(w);
    }

    // out = P + (x, y) for a projective P and an affine point (x, y) other than infinity; out may
    // alias P.
    static void PointAddAffine(uint64_t* out, const uint64_t* P, const uint64_t* x, const uint64_t* y) {
        const uint64_t *X1 = P, *Y1 = P + N, *Z1 = P + 2 * N;
        struct {
            uint64_t t0[N], t1[N], t2[N], t3[N], t4[N], Y3[N];
        } w;
        Mul(w.t0, X1, x);
        Mul(w.t1, Y1, y);
        std::memcpy(w.t2, Z1, sizeof w.t2);
        Add(w.t3, x, y);
        Add(w.t4, X1, Y1);
        Mul(w.t3, w.t3, w.t4);
        Add(w.t4, w.t0, w.t1);
        Sub(w.t3, w.t3, w.t4);
        Mul(w.t4, y, Z1);
        Add(w.t4, w.t4, Y1);
        Mul(w.Y3, x, Z1);
        Add(w.Y3, w.Y3, X1);
        AddTail(out, w.t0, w.t1, w.t2, w.t3, w.t4, w.Y3);
        Wipe(w);
    }

    // out = 2P (complete, Algorithm 6); out may alias P.
    static void PointDouble(uint64_t* out, const uint64_t* P) {
        const uint64_t *X = P, *Y = P + N, *Z = P + 2 * N;
        struct {
            uint64_t t0[N], t1[N], t2[N], t3[N], X3[N], Y3[N], Z3[N];
        } w;
        Sqr(w.t0, X);
        Sqr(w.t1, Y);
        Sqr(w.t2, Z);
        Mul(w.t3, X, Y);
        Add(w.t3, w.t3, w.t3);
        Mul(w.Z3, X, Z);
        Add(w.Z3, w.Z3, w.Z3);
        Mul(w.Y3, b.w, w.t2);
        Sub(w.Y3, w.Y3, w.Z3);
        Add(w.X3, w.Y3, w.Y3);
        Add(w.Y3, w.X3, w.Y3);
        Sub(w.X3, w.t1, w.Y3);
        Add(w.Y3, w.t1, w.Y3);
        Mul(w.Y3, w.X3, w.Y3);
        Mul(w.X3, w.X3, w.t3);
        Add(w.t3, w.t2, w.t2);
        Add(w.t2, w.t2, w.t3);
        Mul(w.Z3, b.w, w.Z3);
        Sub(w.Z3, w.Z3, w.t2);
        Sub(w.Z3, w.Z3, w.t0);
        Add(w.t3, w.Z3, w.Z3);
        Add(w.Z3, w.Z3, w.t3);
        Add(w.t3, w.t0, w.t0);
        Add(w.t0, w.t3, w.t0);
        Sub(w.t0, w.t0, w.t2);
        Mul(w.t0, w.t0, w.Z3);
        Add(w.Y3, w.Y3, w.t0);
        Mul(w.t0, Y, Z);
        Add(w.t0, w.t0, w.t0);
        Mul(w.Z3, w.t0, w.Z3);
        Sub(w.X3, w.X3, w.Z3);
        Mul(w.Z3, w.t0, w.t1);
        Add(w.Z3, w.Z3, w.Z3);
        Add(w.Z3, w.Z3, w.Z3);
        std::memcpy(out, w.X3, sizeof w.X3);
        std::memcpy(out + N, w.Y3, sizeof w.Y3);
        std::memcpy(out + 2 * N, w.Z3, sizeof w.Z3);
        Wipe(w);
    }

    // Doublings run in Jacobian coordinates (x = X/Z^2, y = Y/Z^3), where one costs 3M + 5S against
    // the complete formula's 10M + 3S; additions stay projective and complete. A run of doublings
    // converts in and out once.

    // Projective (X, Y, Z) to Jacobian (XZ, YZ^2, Z), in place.
    static void ToJacobian(uint64_t* P) {
        uint64_t z2[N];
        Sqr(z2, P + 2 * N);
        Mul(P, P, P + 2 * N);
        Mul(P + N, P + N, z2);
        Wipe(z2);
    }

    // Jacobian (X, Y, Z) to projective (XZ, Y, Z^3), in place. The point at infinity (Z = 0) comes
    // out as (0, 1, 0) whatever its Y, since the complete formulas need Y nonzero there.
    static void ToProjective(uint64_t* P) {
        uint64_t z2[N];
        Sqr(z2, P + 2 * N);
        Mul(P, P, P + 2 * N);
        Mul(P + 2 * N, P + 2 * N, z2);
        uint64_t acc = 0;
        for (int j = 0; j < N; ++j) acc |= P[2 * N + j];
        // All ones when Z = 0.
        const uint64_t infinity = Hide(0 - (((acc | (0 - acc)) >> 63) ^ 1u));
        for (int j = 0; j < N; ++j) P[N + j] = (F::one.w[j] & infinity) | (P[N + j] & ~infinity);
        Wipe(z2);
    }

    // 2P in Jacobian coordinates for a = -3 (dbl-2001-b: delta = Z^2, gamma = Y^2, beta = X gamma,
    // alpha = 3 (X - delta)(X + delta)), in place. Z = 0 stays Z = 0; the curves have no point of
    // order two, so no other input is exceptional.
    static void JacobianDouble(uint64_t* P) {
        uint64_t *X = P, *Y = P + N, *Z = P + 2 * N;
        struct {
            uint64_t delta[N], gamma[N], beta[N], alpha[N], t[N];
        } w;
        Sqr(w.delta, Z);
        Sqr(w.gamma, Y);
        Mul(w.beta, X, w.gamma);
        Sub(w.t, X, w.delta);
        Add(w.alpha, X, w.delta);
        Mul(w.alpha, w.t, w.alpha);
        Add(w.t, w.alpha, w.alpha);
        Add(w.alpha, w.t, w.alpha);
        // Z3 = (Y + Z)^2 - gamma - delta
        Add(w.t, Y, Z);
        Sqr(Z, w.t);
        Sub(Z, Z, w.gamma);
        Sub(Z, Z, w.delta);
        // X3 = alpha^2 - 8 beta
        Add(w.beta, w.beta, w.beta);
        Add(w.beta, w.beta, w.beta);  // 4 beta
        Sqr(X, w.alpha);
        Sub(X, X, w.beta);
        Sub(X, X, w.beta);
        // Y3 = alpha (4 beta - X3) - 8 gamma^2
        Sub(w.t, w.beta, X);
        Mul(Y, w.alpha, w.t);
        Sqr(w.t, w.gamma);
        Add(w.t, w.t, w.t);
        Add(w.t, w.t, w.t);
        Add(w.t, w.t, w.t);
        Sub(Y, Y, w.t);
        Wipe(w);
    }

    static void SetInfinity(uint64_t* P) {
        std::memset(P, 0, sizeof(uint64_t) * kWords);
        std::memcpy(P + N, F::one.w, sizeof(uint64_t) * N);
    }

    // 4-bit digit i of a scalar of N words.
    static unsigned Digit(const uint64_t* k, int i) { return unsigned(k[i / 16] >> (4 * (i % 16))) & 15u; }

    // out = k*(x, y) for a secret k and any affine point: fixed 4-bit windows over a table of 0..15
    // multiples, each read whole.
    static void ScalarMult(uint64_t* out, const uint64_t* k, const uint64_t* x, const uint64_t* y) {
        struct {
            uint64_t table[16 * kWords];
            uint64_t acc[kWords];
            uint64_t entry[kWords];
        } w;
        SetInfinity(w.table);
        std::memcpy(w.table + kWords, x, sizeof(uint64_t) * N);
        std::memcpy(w.table + kWords + N, y, sizeof(uint64_t) * N);
        std::memcpy(w.table + kWords + 2 * N, F::one.w, sizeof(uint64_t) * N);
        for (int i = 2; i < 16; i += 2) {
            PointDouble(w.table + i * kWords, w.table + (i / 2) * kWords);
            PointAddAffine(w.table + (i + 1) * kWords, w.table + i * kWords, x, y);
        }
        // The top digit starts the sum: infinity doubled four times is still infinity.
        constexpr int kDigits = 16 * N;
        VCtLimbs::TableLookup64(w.table, kWords, uint8_t(Digit(k, kDigits - 1)), w.acc);
        for (int i = kDigits - 2; i >= 0; --i) {
            ToJacobian(w.acc);
            for (int s = 0; s < 4; ++s) JacobianDouble(w.acc);
            ToProjective(w.acc);
            VCtLimbs::TableLookup64(w.table, kWords, uint8_t(Digit(k, i)), w.entry);
            PointAdd(w.acc, w.acc, w.entry);
        }
        std::memcpy(out, w.acc, sizeof w.acc);
        Wipe(w);
    }

    // Signed 5-bit digit i of a scalar of N words (Booth recoding of bits 5i - 1 .. 5i + 4, bit -1
    // being zero): the magnitude 0..16 and whether it is negative, without a branch on the bits.
    static void BoothDigit(const uint64_t* k, int i, unsigned* magnitude, unsigned* negative) {
        const int position = 5 * i - 1;
        uint64_t bits;
        if (position < 0) {
            bits = (k[0] << 1) & 63u;
        } else {
            const int word = position / 64, offset = position % 64;
            bits = word < N ? k[word] >> offset : 0;
            if (offset > 58 && word + 1 < N) bits |= k[word + 1] << (64 - offset);
            bits &= 63u;
        }
        // Bits of 32 and above stand for value - 64: the digit is then -(63 - bits + 1) / 2.
        const uint64_t high = 0 - (bits >> 5);  // all ones when the top bit is set
        uint64_t d = ((63u - bits) & high) | (bits & ~high);
        d = (d >> 1) + (d & 1u);
        *magnitude = unsigned(d);
        *negative = unsigned(high & 1u);
    }

    // out = k*G for a secret k: one entry of each window of the precomputed table added in, no
    // doublings. Every window reads all sixteen entries; a zero digit keeps the sum by selection,
    // a negative one takes p - y.
    static void BaseMult(uint64_t* out, const uint64_t* k) {
        using Table = VNistBaseTable<C>;
        static_assert(Table::kWindows == (64 * N + 5) / 5, "windows cover the scalar and the recoding carry");
        struct {
            uint64_t acc[kWords];
            uint64_t sum[kWords];
            uint64_t entry[2 * N];
            uint64_t negY[N];
        } w;
        const uint64_t zero[N] = {};
        SetInfinity(w.acc);
        for (int i = 0; i < Table::kWindows; ++i) {
            unsigned d, negative;
            BoothDigit(k, i, &d, &negative);
            VCtLimbs::TableLookup64(Table::kEntries + size_t(i) * 16 * 2 * N, 2 * N, uint8_t((d - 1) & 15u),
                                    w.entry);
            Sub(w.negY, zero, w.entry + N);
            const uint64_t flip = Hide(0 - uint64_t(negative));
            for (int j = 0; j < N; ++j) w.entry[N + j] = (w.negY[j] & flip) | (w.entry[N + j] & ~flip);
            PointAddAffine(w.sum, w.acc, w.entry, w.entry + N);
            // All ones when d is nonzero.
            const uint64_t keep = Hide(0 - ((uint64_t(d) + 31u) >> 5));
            for (int j = 0; j < kWords; ++j) w.acc[j] = (w.sum[j] & keep) | (w.acc[j] & ~keep);
        }
        std::memcpy(out, w.acc, sizeof w.acc);
        Wipe(w);
    }

    // Width-5 non-adjacent form of a public scalar: digits odd and within -15..15, or zero, least
    // significant first; returns the digit count.
    static int Naf(int8_t* digits, const uint64_t* k) {
        uint64_t v[N + 1];
        std::memcpy(v, k, sizeof(uint64_t) * N);
        v[N] = 0;
        int count = 0;
        auto isZero = [&v] {
            uint64_t acc = 0;
            for (int j = 0; j <= N; ++j) acc |= v[j];
            return acc == 0;
        };
        while (!isZero()) {
            int d = 0;
            if (v[0] & 1u) {
                d = int(v[0] & 31u);
                if (d > 16) d -= 32;
                // v -= d
                if (d > 0) {
                    uint64_t borrow = uint64_t(d);
                    for (int j = 0; j <= N && borrow; ++j) {
                        const uint64_t before = v[j];
                        v[j] -= borrow;
                        borrow = v[j] > before;
                    }
                } else {
                    uint64_t carry = uint64_t(-d);
                    for (int j = 0; j <= N && carry; ++j) {
                        v[j] += carry;
                        carry = v[j] < carry;
                    }
                }
            }
            digits[count++] = int8_t(d);
            for (int j = 0; j < N; ++j) v[j] = (v[j] >> 1) | (v[j + 1] << 63);
            v[N] >>= 1;
        }
        return count;
    }

    // P += (x, y) in Jacobian coordinates for an affine (x, y), variable time: public points only
    // (add-1998-cmo-2 with Z2 = 1, 8M + 3S), with the point at infinity and equal or opposite
    // operands taken apart by branches.
    static void JacobianAddAffinePublic(uint64_t* P, const uint64_t* x, const uint64_t* y) {
        uint64_t *X1 = P, *Y1 = P + N, *Z1 = P + 2 * N;
        auto isZero = [](const uint64_t* v) {
            uint64_t acc = 0;
            for (int j = 0; j < N; ++j) acc |= v[j];
            return acc == 0;
        };
        if (isZero(Z1)) {
            std::memcpy(X1, x, sizeof(uint64_t) * N);
            std::memcpy(Y1, y, sizeof(uint64_t) * N);
            std::memcpy(Z1, F::one.w, sizeof(uint64_t) * N);
            return;
        }
        uint64_t z1z1[N], u2[N], s2[N], h[N], r[N], hh[N], hhh[N], v[N], t[N];
        Sqr(z1z1, Z1);
        Mul(u2, x, z1z1);
        Mul(s2, y, Z1);
        Mul(s2, s2, z1z1);
        Sub(h, u2, X1);
        Sub(r, s2, Y1);
        if (isZero(h)) {
            if (isZero(r)) {
                JacobianDouble(P);
            } else {
                SetInfinity(P);
                std::memset(Z1, 0, sizeof(uint64_t) * N);
            }
            return;
        }
        Sqr(hh, h);
        Mul(hhh, h, hh);
        Mul(v, X1, hh);
        Sqr(X1, r);
        Sub(X1, X1, hhh);
        Sub(X1, X1, v);
        Sub(X1, X1, v);
        Sub(t, v, X1);
        Mul(t, r, t);
        Mul(Y1, Y1, hhh);
        Sub(Y1, t, Y1);
        Mul(Z1, Z1, h);
    }

    // out = u1*G + u2*(x, y) for public scalars, variable time: u2 through the width-5 NAF over the
    // odd multiples of (x, y), brought to affine with one shared inversion, u1 through the table of
    // G without doublings; the sum runs in Jacobian coordinates with mixed additions.
    static void DoubleScalarMult(uint64_t* out, const uint64_t* u1, const uint64_t* u2, const uint64_t* x,
                                 const uint64_t* y) {
        using Table = VNistBaseTable<C>;
        uint64_t odd[8][kWords], twice[kWords], acc[kWords];
        uint64_t ax[8][N], ay[8][N], prefix[8][N], inv[N], zi[N];
        SetInfinity(odd[0]);
        PointAddAffine(odd[0], odd[0], x, y);
        PointDouble(twice, odd[0]);
        for (int i = 1; i < 8; ++i) PointAdd(odd[i], odd[i - 1], twice);
        // Odd multiples of a point of prime order are never at infinity: every Z is invertible.
        std::memcpy(prefix[0], odd[0] + 2 * N, sizeof prefix[0]);
        for (int i = 1; i < 8; ++i) Mul(prefix[i], prefix[i - 1], odd[i] + 2 * N);
        InvertPublicMontgomery<F>(inv, prefix[7]);
        for (int i = 7; i >= 0; --i) {
            if (i > 0) {
                Mul(zi, inv, prefix[i - 1]);
                Mul(inv, inv, odd[i] + 2 * N);
            } else {
                std::memcpy(zi, inv, sizeof zi);
            }
            Mul(ax[i], odd[i], zi);
            Mul(ay[i], odd[i] + N, zi);
        }
        int8_t digits[64 * N + 1];
        const int count = Naf(digits, u2);
        std::memset(acc, 0, sizeof acc);  // Jacobian infinity: Z = 0
        const uint64_t zero[N] = {};
        uint64_t negY[N];
        for (int i = count - 1; i >= 0; --i) {
            JacobianDouble(acc);
            const int d = digits[i];
            if (d > 0) {
                JacobianAddAffinePublic(acc, ax[d / 2], ay[d / 2]);
            } else if (d < 0) {
                Sub(negY, zero, ay[-d / 2]);
                JacobianAddAffinePublic(acc, ax[-d / 2], negY);
            }
        }
        for (int i = 0; i < Table::kWindows; ++i) {
            unsigned d, negative;
            BoothDigit(u1, i, &d, &negative);
            if (d == 0) continue;
            const uint64_t* entry = Table::kEntries + (size_t(i) * 16 + d - 1) * 2 * N;
            if (negative) {
                Sub(negY, zero, entry + N);
                JacobianAddAffinePublic(acc, entry, negY);
            } else {
                JacobianAddAffinePublic(acc, entry, entry + N);
            }
        }
        ToProjective(acc);
        std::memcpy(out, acc, sizeof acc);
    }
};

}  // namespace VNist64
