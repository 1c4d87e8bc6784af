// The hybrid TLS 1.3 key share X25519MLKEM768 (named group 0x11EC): ML-KEM-768 joined with
// X25519. No state is kept: the caller holds the decapsulation key and the X25519 private key
// from the ClientHello until the ServerHello arrives.
//
// Client share (1216 bytes): ML-KEM-768 encapsulation key (1184), then the X25519 public key (32).
// Server share (1120 bytes): ML-KEM-768 ciphertext (1088), then the server's X25519 key (32).
// Shared secret (64 bytes): the ML-KEM secret (32), then the X25519 secret (32).
#pragma once

#include <cstdint>

class VX25519MlKem768 {
public:
    static constexpr int32_t kGroup = 0x11EC;
    static constexpr int kClientShareSize = 1216;
    static constexpr int kServerShareSize = 1120;
    static constexpr int kSharedSecretSize = 64;

    // Writes the client share and the 2400-byte decapsulation key from the seeds d and z. False
    // for a null pointer or a refusal by key generation, with the share untouched.
    [[nodiscard]] static bool MakeKeyShare(const uint8_t* x25519PrivateKey, const uint8_t* d,
                                           const uint8_t* z, uint8_t* share, uint8_t* decapsKey);
    // The 64-byte secret from the server's share. False for a null pointer, a decapsulation key
    // that fails its checks or an all-zero X25519 result, with the output untouched. A damaged
    // ciphertext is not noticed here: it yields the implicit-rejection secret and the handshake
    // fails later.
    [[nodiscard]] static bool SharedSecret(const uint8_t* serverShare, const uint8_t* x25519PrivateKey,
                                           const uint8_t* decapsKey, uint8_t* secret);
};
