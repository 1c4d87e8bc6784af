// The client private-key record: a fixed-size plain record that the application fills and that a
// connection copies whole and wipes whole. Only the fields of the record's key type mean
// anything; RSA keeps n, e and d alone.
#pragma once

#include <cstdint>

struct VTlsPrivateKey {
    static constexpr int32_t kNone = 0;
    static constexpr int32_t kRsa = 1;
    static constexpr int32_t kP256 = 2;
    static constexpr int32_t kP384 = 3;
    static constexpr int32_t kEd25519 = 4;
    static constexpr int32_t kMaxModulus = 512;

    int32_t keyType;
    uint8_t modulus[kMaxModulus];
    int32_t modulusLength;
    uint8_t publicExponent[8];
    int32_t publicExponentLength;
    uint8_t privateExponent[kMaxModulus];
    int32_t privateExponentLength;
    uint8_t ecPrivateKey[48];
    uint8_t ecPublicKey[96];
    uint8_t ed25519PrivateKey[64];
    uint8_t ed25519PublicKey[32];

    VTlsPrivateKey() { Wipe(); }
    ~VTlsPrivateKey() { Wipe(); }
    VTlsPrivateKey(const VTlsPrivateKey&) = delete;
    VTlsPrivateKey& operator=(const VTlsPrivateKey&) = delete;

    // Zeroes the whole record (key type none) with stores the compiler keeps.
    void Wipe();
    // Copies the whole source record; nothing when both are the same record.
    void CopyFrom(const VTlsPrivateKey& source);
};
