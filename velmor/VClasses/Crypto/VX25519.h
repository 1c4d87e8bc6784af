// X25519 key agreement (RFC 7748): the Montgomery ladder over the Curve25519 field, in constant
// time. Private keys are any 32 bytes, clamped on every use (the caller's bytes stay as they are);
// u-coordinates are 32 little-endian bytes, bit 255 ignored, any value accepted.
#pragma once

#include <cstdint>

struct VFe25519;

class VX25519 {
public:
    static constexpr int kKeySize = 32;

    // out = X25519(privateKey, u). A null out writes nothing; a null key or u zeroes out.
    static void ScalarMult(const uint8_t* privateKey, const uint8_t* u, uint8_t* out);
    // out = X25519(privateKey, 9).
    static void PublicKey(const uint8_t* privateKey, uint8_t* out);
    // The shared secret with a peer's public key; false (out all zero) when the secret is all zero
    // (a peer key of small order) or an argument is null (a null out: nothing written).
    [[nodiscard]] static bool SharedSecret(const uint8_t* privateKey, const uint8_t* peerPublicKey,
                                           uint8_t* out);
    // z^(p - 2), as VFe25519::Invert.
    static void Invert(VFe25519* out, const VFe25519* z);
};
