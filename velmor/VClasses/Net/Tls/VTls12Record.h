// One AES-GCM record fragment of TLS 1.2 (RFC 5288): an 8-byte explicit nonce, the ciphertext
// and the tag. The 5-byte record header is the caller's.
#pragma once

#include <cstdint>

class VTls12Record {
public:
    static constexpr int32_t kMaxPlaintext = 16384;
    static constexpr int32_t kOverhead = 24;  // explicit nonce and tag

    // Writes the fragment (length + 24 bytes) and returns its length, or -1.
    [[nodiscard]] static int32_t Seal(const uint8_t* key, int32_t keyLength, const uint8_t* salt,
                                      uint64_t sequence, uint8_t contentType, uint16_t version,
                                      const uint8_t* plaintext, int32_t length, uint8_t* fragment);
    // The plaintext length, or -1 (the output is then not valid).
    [[nodiscard]] static int32_t Open(const uint8_t* key, int32_t keyLength, const uint8_t* salt,
                                      uint64_t sequence, uint8_t contentType, uint16_t version,
                                      const uint8_t* fragment, int32_t fragmentLength, uint8_t* plaintext,
                                      int32_t capacity);
    [[nodiscard]] static int32_t SealAes128Gcm(const uint8_t* key, const uint8_t* salt, uint64_t sequence,
                                               uint8_t contentType, uint16_t version,
                                               const uint8_t* plaintext, int32_t length, uint8_t* fragment);
    [[nodiscard]] static int32_t OpenAes128Gcm(const uint8_t* key, const uint8_t* salt, uint64_t sequence,
                                               uint8_t contentType, uint16_t version, const uint8_t* fragment,
                                               int32_t fragmentLength, uint8_t* plaintext, int32_t capacity);
};
