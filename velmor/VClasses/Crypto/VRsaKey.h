// An RSA key for one signature operation: the modulus n and one exponent (e to verify, d to sign).
// Built by the caller, used once and reset; the VBigNum blocks wipe themselves.
//
// A signing key may also carry its CRT form (RFC 8017 3.2, the second representation): the primes
// p and q, dP = d mod (p - 1), dQ = d mod (q - 1), qInv = q^-1 mod p, and the public exponent e.
// With all six set, signing works modulo p and q (about four times faster) and checks the result
// with e before releasing it; without them it uses d modulo n.
#pragma once

#include "Crypto/VBigNum.h"

#include <cstdint>

struct VRsaKey {
    VBigNum n;
    VBigNum exponent;
    VBigNum p, q, dP, dQ, qInv, publicExponent;

    // Bit length of n; 0 when n is empty or zero.
    [[nodiscard]] int32_t ModulusBits() const;
    // Whether all six parts of the CRT form are set.
    [[nodiscard]] bool HasCrt() const;
};
