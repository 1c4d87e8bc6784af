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
