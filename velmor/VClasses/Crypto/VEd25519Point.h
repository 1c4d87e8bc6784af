// A point of edwards25519 (-x^2 + y^2 = 1 + d x^2 y^2) in extended coordinates: affine
// x = X/Z, y = Y/Z and x*y = T/Z. Twenty 64-bit limbs in the order X, Y, Z, T, so that a table of
// points can be read as one array of words by the constant-time lookup.
#pragma once

#include "Crypto/VFe25519.h"

struct VEd25519Point {
    static constexpr int kLimbs = 20;

    VFe25519 X, Y, Z, T;
};

static_assert(sizeof(VEd25519Point) == VEd25519Point::kLimbs * sizeof(uint64_t));
