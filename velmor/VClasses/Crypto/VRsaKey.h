// An RSA key for one signature operation: the modulus n and one exponent (e to verify, d to sign).
// Built by the caller, used once and reset; the VBigNum blocks wipe themselves.
#pragma once

#include "Crypto/VBigNum.h"

#include <cstdint>

struct VRsaKey {
    VBigNum n;
    VBigNum exponent;

    // Bit length of n; 0 when n is empty or zero.
    [[nodiscard]] int32_t ModulusBits() const;
};
