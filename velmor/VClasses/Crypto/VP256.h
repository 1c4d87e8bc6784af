// NIST P-256 (secp256r1): key pairs, ECDH and deterministic ECDSA on 32-byte big-endian numbers,
// with the field and scalar arithmetic and the point operations beneath them (8 limbs of 32 bits,
// Montgomery form). Public keys are X then Y (64 bytes, no format octet); signatures r then s.
#pragma once

#include "Crypto/VNistCurve.h"
#include "Crypto/VNistCurveParams.h"

class VP256 : public VNistCurve<VP256Params> {
public:
    static constexpr int kScalarSize = 32;
};
