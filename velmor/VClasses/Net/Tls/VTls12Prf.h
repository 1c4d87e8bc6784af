// Key material of the TLS 1.2 fallback (RFC 5246 section 5 with the AES-GCM suites of RFC
// 5289): the PRF with SHA-256 or SHA-384, the master secret, the key block and verify_data.
#pragma once

#include <cstdint>

class VTls12Prf {
public:
    static constexpr int32_t kMasterSize = 48;
    static constexpr int32_t kVerifySize = 12;
    static constexpr int32_t kMaxLabelSeed = 512;

    // Key length, SHA-384 PRF flag and ECDSA flag of one of the four ECDHE AES-GCM suites.
    [[nodiscard]] static bool SuiteParameters(uint16_t suite, int32_t* keyLength, int32_t* sha384,
                                              int32_t* ecdsa);

    // P_hash; the seed is at most 512 bytes.
    static void PSha256(const uint8_t* secret, int32_t secretLength, const uint8_t* seed, int32_t seedLength,
                        uint8_t* out, int32_t outLength);
    static void PSha384(const uint8_t* secret, int32_t secretLength, const uint8_t* seed, int32_t seedLength,
                        uint8_t* out, int32_t outLength);

    static void MasterSecret(int32_t sha384, const uint8_t* premaster, int32_t premasterLength,
                             const uint8_t* clientRandom, const uint8_t* serverRandom, uint8_t* out);
    // Cuts 2k + 8 bytes of "key expansion" into both write keys (k = 16 or 32) and both salts.
    static void KeyBlock(int32_t sha384, int32_t keyLength, const uint8_t* master,
                         const uint8_t* clientRandom, const uint8_t* serverRandom, uint8_t* clientKey,
                         uint8_t* serverKey, uint8_t* clientSalt, uint8_t* serverSalt);
    static void VerifyData(int32_t sha384, const uint8_t* master, const char* label, const uint8_t* hash,
                           int32_t hashLength, uint8_t* out);
};
