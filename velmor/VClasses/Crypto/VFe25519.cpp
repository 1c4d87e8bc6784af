/*
 * Arithmetic modulo p = 2^255 - 19 on five limbs of 51 bits: conversion to and from 32
 * little-endian bytes, fixed powers and comparisons. A field value has several limb forms, and
 * ToBytes reduces them to one, which is why Equal, IsNegative and IsZero encode before they look.
 * Pow2250 and Invert share one addition chain, a template run on either limb form.
 */
#include "Crypto/VFe25519.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Memory/VMemory.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VCtLimbs.h"
#include "Crypto/VFe25519Adx.h"

namespace {

using vfe25519::FeCarry;
using vfe25519::FeCarryLow;
using vfe25519::kFeMask51;

}  // namespace

const VFe25519 VFe25519::kD = {
    {0x34dca135978a3ULL, 0x1a8283b156ebdULL, 0x5e7a26001c029ULL, 0x739c663a03cbbULL, 0x52036cee2b6ffULL}};
// 2d mod p. Doubling kD carries out of the top limb, so 2^255 is dropped and 19 added: the low
// limb is 2 * 0x34dca135978a3 + 19.
const VFe25519 VFe25519::kD2 = {
    {0x69b9426b2f159ULL, 0x35050762add7aULL, 0x3cf44c0038052ULL, 0x6738cc7407977ULL, 0x2406d9dc56dffULL}};
// A square root of -1. DecodePoint multiplies its candidate x by it when v x^2 came out as -u
// instead of u.
const VFe25519 VFe25519::kSqrtM1 = {
    {0x61b274a0ea0b0ULL, 0xd5a5fc8f189dULL, 0x7ef5e9cbd0c60ULL, 0x78595a6804c9eULL, 0x2b8324804fc1dULL}};
const VFe25519 VFe25519::kBaseX = {
    {0x62d608f25d51aULL, 0x412a4b4f6592aULL, 0x75b7171a4b31dULL, 0x1ff60527118feULL, 0x216936d3cd6e5ULL}};
const VFe25519 VFe25519::kBaseY = {
    {0x6666666666658ULL, 0x4ccccccccccccULL, 0x1999999999999ULL, 0x3333333333333ULL, 0x6666666666666ULL}};

void VFe25519::FromBytes(VFe25519* out, const uint8_t* in) {
    // Limb i starts at bit 51i: limb 1 takes the top 13 bits of w0 and the low 38 of w1. The last
    // mask drops bit 255, the sign bit of a point encoding, so callers read that themselves.
    // Values from p to 2^255 - 1 are accepted unreduced.
    const uint64_t w0 = VLoadLe64(in), w1 = VLoadLe64(in + 8), w2 = VLoadLe64(in + 16),
                   w3 = VLoadLe64(in + 24);
    out->v[0] = w0 & kFeMask51;
    out->v[1] = ((w0 >> 51) | (w1 << 13)) & kFeMask51;
    out->v[2] = ((w1 >> 38) | (w2 << 26)) & kFeMask51;
    out->v[3] = ((w2 >> 25) | (w3 << 39)) & kFeMask51;
    out->v[4] = (w3 >> 12) & kFeMask51;
}

void VFe25519::ToBytes(uint8_t* out, const VFe25519* a) {
    VFe25519 t = *a;
    uint64_t* v = t.v;
    FeCarry(&t);
    // Second pass; the carry out of limb 4 is kept apart: the value is t + c * 2^255.
    FeCarryLow(v);
    const uint64_t c = v[4] >> 51;
    v[4] &= kFeMask51;
    // q = 1 when t + 19c + 19 >= 2^255, so that adding 19(c + q) and dropping bit 255 subtracts
    // (c + q) * p.
    uint64_t q = (19 * c + 19 + v[0]) >> 51;
    q = (q + v[1]) >> 51;
    q = (q + v[2]) >> 51;
    q = (q + v[3]) >> 51;
    q = (q + v[4]) >> 51;
    q = VCtLimbs::Barrier(q);
    v[0] += 19 * (c + q);
    FeCarryLow(v);
    v[4] &= kFeMask51;
    // The ORs need each limb below 2^51, or neighbouring fields would overlap.
    VStoreLe64(out, v[0] | (v[1] << 51));
    VStoreLe64(out + 8, (v[1] >> 13) | (v[2] << 38));
    VStoreLe64(out + 16, (v[2] >> 26) | (v[3] << 25));
    VStoreLe64(out + 24, (v[3] >> 39) | (v[4] << 12));
    VSecureZero(&t, sizeof t);
}

void VFe25519::Zero(VFe25519* out) {
    for (uint64_t& limb : out->v) limb = 0;
}

void VFe25519::One(VFe25519* out) {
    Zero(out);
    out->v[0] = 1;
}

void VFe25519::Neg(VFe25519* out, const VFe25519* a) {
    VFe25519 zero;
    Zero(&zero);
    Sub(out, &zero, a);
}

namespace {

template <typename Fe> inline void FeSquareTimesIn(Fe* out, const Fe* a, int times) {
    // The first squaring is unconditional, so times must be at least 1.
    Fe::Square(out, a);
    for (int i = 1; i < times; ++i) Fe::Square(out, out);
}

// z^(2^250 - 1) and z^11 in either limb form: 249 squarings and 10 multiplications.
template <typename Fe> void FePow2250Chain(Fe* out2250, Fe* out11, const Fe* z) {
    Fe z2, t, z9, z11, z31, z10, z20, z50, z100;
    Fe::Square(&z2, z);
    Fe::Square(&t, &z2);
    Fe::Square(&t, &t);
    Fe::Mul(&z9, &t, z);
    Fe::Mul(&z11, &z9, &z2);
    Fe::Square(&t, &z11);
    Fe::Mul(&z31, &t, &z9);
    // From here on, zN holds z^(2^N - 1). Squaring N times and multiplying by zN doubles the run
    // of one bits: z31 = z^(2^5 - 1) becomes z^(2^10 - 2^5), then z10.
    FeSquareTimesIn(&t, &z31, 5);
    Fe::Mul(&z10, &t, &z31);
    FeSquareTimesIn(&t, &z10, 10);
    Fe::Mul(&z20, &t, &z10);
    FeSquareTimesIn(&t, &z20, 20);
    Fe::Mul(&t, &t, &z20);
    FeSquareTimesIn(&t, &t, 10);
    Fe::Mul(&z50, &t, &z10);
    FeSquareTimesIn(&t, &z50, 50);
    Fe::Mul(&z100, &t, &z50);
    FeSquareTimesIn(&t, &z100, 100);
    Fe::Mul(&t, &t, &z100);
    FeSquareTimesIn(&t, &t, 50);
    Fe::Mul(out2250, &t, &z50);
    *out11 = z11;
    // These are powers of z, which can be secret: signing inverts the Z of the nonce point.
    VSecureZero(&z2, sizeof z2);
    VSecureZero(&t, sizeof t);
    VSecureZero(&z9, sizeof z9);
    VSecureZero(&z11, sizeof z11);
    VSecureZero(&z31, sizeof z31);
    VSecureZero(&z10, sizeof z10);
    VSecureZero(&z20, sizeof z20);
    VSecureZero(&z50, sizeof z50);
    VSecureZero(&z100, sizeof z100);
}

// z^(p - 2) = (z^(2^250 - 1))^(2^5) * z^11.
template <typename Fe> void FeInvertChain(Fe* out, const Fe* z) {
    Fe u, z11;
    FePow2250Chain(&u, &z11, z);
    // The exponent is (2^250 - 1) * 32 + 11 = 2^255 - 21 = p - 2. Zero has no inverse and comes
    // out as zero.
    FeSquareTimesIn(&u, &u, 5);
    Fe::Mul(out, &u, &z11);
    VSecureZero(&u, sizeof u);
    VSecureZero(&z11, sizeof z11);
}

}  // namespace

// Both chains run in the four-limb form where the processor allows it: the same squarings and
// multiplications in the same order, converted once on the way in and out.
void VFe25519::Pow2250(VFe25519* out2250, VFe25519* out11, const VFe25519* z) {
    if (VFe25519Adx::Supported()) {
        VFe25519Adx w, r, r11;
        VFe25519Adx::FromFe(&w, z);
        FePow2250Chain(&r, &r11, &w);
        VFe25519Adx::ToFe(out2250, &r);
        VFe25519Adx::ToFe(out11, &r11);
        VSecureZero(&w, sizeof w);
        VSecureZero(&r, sizeof r);
        VSecureZero(&r11, sizeof r11);
        return;
    }
    FePow2250Chain(out2250, out11, z);
}

void VFe25519::Invert(VFe25519* out, const VFe25519* z) {
    if (VFe25519Adx::Supported()) {
        VFe25519Adx w;
        VFe25519Adx::FromFe(&w, z);
        // In-place use works because the chain finishes reading z before the result is written.
        FeInvertChain(&w, &w);
        VFe25519Adx::ToFe(out, &w);
        VSecureZero(&w, sizeof w);
        return;
    }
    FeInvertChain(out, z);
}

uint8_t VFe25519::Equal(const VFe25519* a, const VFe25519* b) {
    uint8_t ea[32], eb[32];
    ToBytes(ea, a);
    ToBytes(eb, b);
    const uint8_t r = VConstTimeEqual(ea, eb, 32);
    VSecureZero(ea, sizeof ea);
    VSecureZero(eb, sizeof eb);
    return r;
}

uint8_t VFe25519::IsNegative(const VFe25519* a) {
    uint8_t e[32];
    ToBytes(e, a);
    // Parity is taken from the reduced value: limbs holding p encode as 0 and count as even,
    // though p is odd.
    const uint8_t r = e[0] & 1;
    VSecureZero(e, sizeof e);
    return r;
}

uint8_t VFe25519::IsZero(const VFe25519* a) {
    uint8_t e[32];
    ToBytes(e, a);
    const uint8_t r = VConstTimeIsZero(e, 32);
    VSecureZero(e, sizeof e);
    return r;
}
