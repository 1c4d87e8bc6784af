// NIST P-384 (secp384r1): key pairs, ECDH and deterministic ECDSA on 48-byte big-endian numbers,
// with the field and scalar arithmetic and the point operations beneath them (12 limbs of 32 bits,
// Montgomery form). Public keys are X then Y (96 bytes, no format octet); signatures r then s.
#pragma once

#include "Crypto/VNistCurve.h"
#include "Crypto/VNistCurveParams.h"

class VP384 : public VNistCurve<VP384Params> {
public:
    static constexpr int kScalarSize = 48;
};
