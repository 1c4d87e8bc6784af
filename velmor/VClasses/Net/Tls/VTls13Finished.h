// TLS 1.3 Finished (RFC 8446 section 4.4.4): HMAC over the transcript hash with the finished key
// of the sender's handshake traffic secret, and its constant-time check.
#pragma once

#include <cstdint>

class VTls13Finished {
public:
    [[nodiscard]] static bool ComputeSha256(const uint8_t* baseKey, const uint8_t* hash, uint8_t* out);
    [[nodiscard]] static bool ComputeSha384(const uint8_t* baseKey, const uint8_t* hash, uint8_t* out);
    // True only when received holds exactly HashLen bytes equal to the expected verify_data; a
    // wrong length is refused before anything is computed.
    [[nodiscard]] static bool VerifySha256(const uint8_t* baseKey, const uint8_t* hash,
                                           const uint8_t* received, int32_t receivedLength);
    [[nodiscard]] static bool VerifySha384(const uint8_t* baseKey, const uint8_t* hash,
                                           const uint8_t* received, int32_t receivedLength);
};
