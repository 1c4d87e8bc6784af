// PBKDF2 (RFC 8018 section 5.2) on the 64-byte-block HMACs; WinZip AES derives its keys with it.
#pragma once

#include "Crypto/VHmac.h"

#include <cstdint>

class VPbkdf2 {
public:
    static constexpr int32_t kMaxOutput = 1 << 24;
    static constexpr int32_t kMaxIterations = 1 << 24;
    static constexpr int32_t kMaxSalt = 1 << 24;

    // type is SHA-1, SHA-224 or SHA-256 and hashLength its digest length (20, 28, 32). A null
    // output or an output length outside 1..2^24 gives false without touching the output; any
    // other refusal zero-fills the output and gives false. The output may overlap the salt.
    [[nodiscard]] static bool Derive(VHashType type, int32_t hashLength, const void* password,
                                     int32_t passwordLength, const void* salt, int32_t saltLength,
                                     int32_t iterations, uint8_t* out, int32_t outLength);
    [[nodiscard]] static bool DeriveSha1(const void* password, int32_t passwordLength, const void* salt,
                                         int32_t saltLength, int32_t iterations, uint8_t* out,
                                         int32_t outLength);
};
