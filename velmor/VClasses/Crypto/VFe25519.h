// Arithmetic in GF(2^255 - 19), the field of Curve25519 and edwards25519. An element is five
// 64-bit limbs of radix 2^51 (value f0 + f1*2^51 + ... + f4*2^204), not necessarily reduced: limbs
// may exceed 2^51 between operations and values of p or more stand for their residue; only ToBytes
// gives the canonical form. Products are 128-bit column sums. No operation branches or indexes
// memory on element values. Outputs may be the same element as an input.
#pragma once

#include <cstdint>

struct VFe25519 {
    uint64_t v[5];

    static const VFe25519 kD;       // -121665/121666, the edwards25519 curve constant
    static const VFe25519 kD2;      // 2d
    static const VFe25519 kSqrtM1;  // 2^((p-1)/4), a square root of -1
    static const VFe25519 kBaseX;   // the edwards25519 base point, affine x
    static const VFe25519 kBaseY;   // and y (4/5)

    // Bits 0..254 of 32 little-endian bytes; bit 255 is ignored and values from p up are kept as
    // they are.
    static void FromBytes(VFe25519* out, const uint8_t* in);
    // The unique residue in [0, p) as 32 little-endian bytes.
    static void ToBytes(uint8_t* out, const VFe25519* a);
    static void Zero(VFe25519* out);
    static void One(VFe25519* out);
    // Sums and differences carry once; Sub adds 4p first, so subtrahend limbs up to 2^53 are fine.
    static void Add(VFe25519* out, const VFe25519* a, const VFe25519* b);
    static void Sub(VFe25519* out, const VFe25519* a, const VFe25519* b);
    static void Neg(VFe25519* out, const VFe25519* a);
    // Inputs with limbs below 2^52.
    static void Mul(VFe25519* out, const VFe25519* a, const VFe25519* b);
    static void Square(VFe25519* out, const VFe25519* a);
    static void Mul121666(VFe25519* out, const VFe25519* a);
    // z^(2^250 - 1) and z^11, the chain shared by inversion and square roots.
    static void Pow2250(VFe25519* out2250, VFe25519* out11, const VFe25519* z);
    // z^(p - 2): the inverse, and 0 for 0.
    static void Invert(VFe25519* out, const VFe25519* z);
    // 1 when both have the same canonical encoding.
    [[nodiscard]] static uint8_t Equal(const VFe25519* a, const VFe25519* b);
    // Bit 0 of the canonical encoding.
    [[nodiscard]] static uint8_t IsNegative(const VFe25519* a);
    // 1 when the residue is 0.
    [[nodiscard]] static uint8_t IsZero(const VFe25519* a);
};

// The sums, differences and products run in the innermost loops of the ladder and the point
// formulas; they are defined here so that callers in other files can inline them.
namespace vfe25519 {

// Column sums of products of 64-bit limbs.
using Wide = unsigned __int128;

inline constexpr uint64_t kFeMask51 = (uint64_t(1) << 51) - 1;

// Carries limb 0 into 1 through limb 3 into 4, each keeping 51 bits.
inline void FeCarryLow(uint64_t* v) {
    v[1] += v[0] >> 51;
    v[0] &= kFeMask51;
    v[2] += v[1] >> 51;
    v[1] &= kFeMask51;
    v[3] += v[2] >> 51;
    v[2] &= kFeMask51;
    v[4] += v[3] >> 51;
    v[3] &= kFeMask51;
}

// The carry pass of sums and differences: FeCarryLow, then the bits of limb 4 above 51 fold into
// limb 0 times 19.
inline void FeCarry(VFe25519* h) {
    uint64_t* v = h->v;
    FeCarryLow(v);
    v[0] += 19 * (v[4] >> 51);
    v[4] &= kFeMask51;
}

// Steps 3 to 5 of the multiplication: the carry chain over the 128-bit column sums.
inline void FeReduceWide(VFe25519* out, Wide r0, Wide r1, Wide r2, Wide r3, Wide r4) {
    r1 += uint64_t(r0 >> 51);
    r2 += uint64_t(r1 >> 51);
    r3 += uint64_t(r2 >> 51);
    r4 += uint64_t(r3 >> 51);
    const uint64_t h0 = (uint64_t(r0) & kFeMask51) + 19 * uint64_t(r4 >> 51);
    out->v[0] = h0 & kFeMask51;
    out->v[1] = (uint64_t(r1) & kFeMask51) + (h0 >> 51);
    out->v[2] = uint64_t(r2) & kFeMask51;
    out->v[3] = uint64_t(r3) & kFeMask51;
    out->v[4] = uint64_t(r4) & kFeMask51;
}

// Sums and differences without the carry pass, for formulas whose operands are products (limbs
// below 2^51 + 2^14) and whose results go straight into Mul or Square. Mul and Square accept limbs
// up to 2^54: every column sum then stays below 2^115, so the carries out of the 128-bit sums fit
// 64 bits and 19 times the top carry does too.
inline void FeAddLazy(VFe25519* out, const VFe25519* a, const VFe25519* b) {
    for (int i = 0; i < 5; ++i) out->v[i] = a->v[i] + b->v[i];
}

// a - b + 2p: subtrahend limbs up to 2^52 - 38, result limbs below 2^52 plus those of a.
inline void FeSubLazy2p(VFe25519* out, const VFe25519* a, const VFe25519* b) {
    constexpr uint64_t kBias0 = 2 * ((uint64_t(1) << 51) - 19);
    constexpr uint64_t kBias = 2 * ((uint64_t(1) << 51) - 1);
    out->v[0] = a->v[0] + kBias0 - b->v[0];
    for (int i = 1; i < 5; ++i) out->v[i] = a->v[i] + kBias - b->v[i];
}

// a - b + 4p: subtrahend limbs up to 2^53 - 76, result limbs below 2^53 plus those of a.
inline void FeSubLazy4p(VFe25519* out, const VFe25519* a, const VFe25519* b) {
    constexpr uint64_t kBias0 = 4 * ((uint64_t(1) << 51) - 19);
    constexpr uint64_t kBias = 4 * ((uint64_t(1) << 51) - 1);
    out->v[0] = a->v[0] + kBias0 - b->v[0];
    for (int i = 1; i < 5; ++i) out->v[i] = a->v[i] + kBias - b->v[i];
}

}  // namespace vfe25519

inline void VFe25519::Add(VFe25519* out, const VFe25519* a, const VFe25519* b) {
    for (int i = 0; i < 5; ++i) out->v[i] = a->v[i] + b->v[i];
    vfe25519::FeCarry(out);
}

inline void VFe25519::Sub(VFe25519* out, const VFe25519* a, const VFe25519* b) {
    // 4p spread over the limbs keeps every difference non-negative.
    constexpr uint64_t kBias0 = 4 * ((uint64_t(1) << 51) - 19);
    constexpr uint64_t kBias = 4 * ((uint64_t(1) << 51) - 1);
    const uint64_t r0 = a->v[0] + kBias0 - b->v[0];
    const uint64_t r1 = a->v[1] + kBias - b->v[1];
    const uint64_t r2 = a->v[2] + kBias - b->v[2];
    const uint64_t r3 = a->v[3] + kBias - b->v[3];
    const uint64_t r4 = a->v[4] + kBias - b->v[4];
    out->v[0] = r0;
    out->v[1] = r1;
    out->v[2] = r2;
    out->v[3] = r3;
    out->v[4] = r4;
    vfe25519::FeCarry(out);
}

inline void VFe25519::Mul(VFe25519* out, const VFe25519* a, const VFe25519* b) {
    const uint64_t a0 = a->v[0], a1 = a->v[1], a2 = a->v[2], a3 = a->v[3], a4 = a->v[4];
    const uint64_t b0 = b->v[0], b1 = b->v[1], b2 = b->v[2], b3 = b->v[3], b4 = b->v[4];
    const uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
    const vfe25519::Wide r0 = vfe25519::Wide(a0) * b0 + vfe25519::Wide(a1) * b4_19 +
                              vfe25519::Wide(a2) * b3_19 + vfe25519::Wide(a3) * b2_19 +
                              vfe25519::Wide(a4) * b1_19;
    const vfe25519::Wide r1 = vfe25519::Wide(a0) * b1 + vfe25519::Wide(a1) * b0 + vfe25519::Wide(a2) * b4_19 +
                              vfe25519::Wide(a3) * b3_19 + vfe25519::Wide(a4) * b2_19;
    const vfe25519::Wide r2 = vfe25519::Wide(a0) * b2 + vfe25519::Wide(a1) * b1 + vfe25519::Wide(a2) * b0 +
                              vfe25519::Wide(a3) * b4_19 + vfe25519::Wide(a4) * b3_19;
    const vfe25519::Wide r3 = vfe25519::Wide(a0) * b3 + vfe25519::Wide(a1) * b2 + vfe25519::Wide(a2) * b1 +
                              vfe25519::Wide(a3) * b0 + vfe25519::Wide(a4) * b4_19;
    const vfe25519::Wide r4 = vfe25519::Wide(a0) * b4 + vfe25519::Wide(a1) * b3 + vfe25519::Wide(a2) * b2 +
                              vfe25519::Wide(a3) * b1 + vfe25519::Wide(a4) * b0;
    vfe25519::FeReduceWide(out, r0, r1, r2, r3, r4);
}

inline void VFe25519::Square(VFe25519* out, const VFe25519* a) {
    const uint64_t a0 = a->v[0], a1 = a->v[1], a2 = a->v[2], a3 = a->v[3], a4 = a->v[4];
    const uint64_t d0 = 2 * a0, d1 = 2 * a1;
    const uint64_t a1_38 = 38 * a1, a2_38 = 38 * a2, a3_38 = 38 * a3, a3_19 = 19 * a3, a4_19 = 19 * a4;
    const vfe25519::Wide r0 =
        vfe25519::Wide(a0) * a0 + vfe25519::Wide(a1_38) * a4 + vfe25519::Wide(a2_38) * a3;
    const vfe25519::Wide r1 =
        vfe25519::Wide(d0) * a1 + vfe25519::Wide(a2_38) * a4 + vfe25519::Wide(a3_19) * a3;
    const vfe25519::Wide r2 = vfe25519::Wide(d0) * a2 + vfe25519::Wide(a1) * a1 + vfe25519::Wide(a3_38) * a4;
    const vfe25519::Wide r3 = vfe25519::Wide(d0) * a3 + vfe25519::Wide(d1) * a2 + vfe25519::Wide(a4_19) * a4;
    const vfe25519::Wide r4 = vfe25519::Wide(d0) * a4 + vfe25519::Wide(d1) * a3 + vfe25519::Wide(a2) * a2;
    vfe25519::FeReduceWide(out, r0, r1, r2, r3, r4);
}

inline void VFe25519::Mul121666(VFe25519* out, const VFe25519* a) {
    constexpr uint64_t k = 121666;
    vfe25519::FeReduceWide(out, vfe25519::Wide(a->v[0]) * k, vfe25519::Wide(a->v[1]) * k,
                           vfe25519::Wide(a->v[2]) * k, vfe25519::Wide(a->v[3]) * k,
                           vfe25519::Wide(a->v[4]) * k);
}
