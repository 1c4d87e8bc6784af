// TLS 1.3 record protection (RFC 8446 section 5.2): one content with its inner type sealed into
// one application_data record, and back. Keys, IVs and sequence numbers are the caller's.
#pragma once

#include <cstdint>

class VTlsRecord {
public:
    static constexpr int32_t kMaxContent = 16384;
    static constexpr int32_t kMaxLengthField = 16640;  // 2^14 + 256 (content, type, padding, tag)
    static constexpr int32_t kOverhead = 22;           // header, inner type byte and tag
    static constexpr int32_t kTagSize = 16;

    // IV bytes 4..11 XOR the big-endian sequence number.
    static void MakeNonce(const uint8_t* iv, uint64_t sequence, uint8_t* nonce);

    // Open: the whole record (header included) into content (room for 16384 bytes), its length and
    // its inner type. Nothing is written unless the record authenticated and is well formed.
    [[nodiscard]] static bool OpenAesGcm(int32_t keyLength, const uint8_t* key, const uint8_t* iv,
                                         uint64_t sequence, const uint8_t* record, int32_t recordLength,
                                         uint8_t* content, int32_t* contentLength, uint8_t* contentType);
    [[nodiscard]] static bool OpenAes128Gcm(const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                                            const uint8_t* record, int32_t recordLength, uint8_t* content,
                                            int32_t* contentLength, uint8_t* contentType);
    [[nodiscard]] static bool OpenAes256Gcm(const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                                            const uint8_t* record, int32_t recordLength, uint8_t* content,
                                            int32_t* contentLength, uint8_t* contentType);
    [[nodiscard]] static bool OpenChaCha20Poly1305(const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                                                   const uint8_t* record, int32_t recordLength,
                                                   uint8_t* content, int32_t* contentLength,
                                                   uint8_t* contentType);

    // Seal: content of the given type into a record of content length + 22 bytes.
    [[nodiscard]] static bool SealAesGcm(int32_t keyLength, const uint8_t* key, const uint8_t* iv,
                                         uint64_t sequence, uint8_t contentType, const uint8_t* content,
                                         int32_t contentLength, uint8_t* record, int32_t* recordLength);
    [[nodiscard]] static bool SealAes128Gcm(const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                                            uint8_t contentType, const uint8_t* content,
                                            int32_t contentLength, uint8_t* record, int32_t* recordLength);
    [[nodiscard]] static bool SealAes256Gcm(const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                                            uint8_t contentType, const uint8_t* content,
                                            int32_t contentLength, uint8_t* record, int32_t* recordLength);
    [[nodiscard]] static bool SealChaCha20Poly1305(const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                                                   uint8_t contentType, const uint8_t* content,
                                                   int32_t contentLength, uint8_t* record,
                                                   int32_t* recordLength);

    // By TLS 1.3 suite: 0x1303 ChaCha20-Poly1305, 0x1302 AES-256-GCM, any other AES-128-GCM.
    [[nodiscard]] static bool OpenForSuite(uint16_t suite, const uint8_t* key, const uint8_t* iv,
                                           uint64_t sequence, const uint8_t* record, int32_t recordLength,
                                           uint8_t* content, int32_t* contentLength, uint8_t* contentType);
    [[nodiscard]] static bool SealForSuite(uint16_t suite, const uint8_t* key, const uint8_t* iv,
                                           uint64_t sequence, uint8_t contentType, const uint8_t* content,
                                           int32_t contentLength, uint8_t* record, int32_t* recordLength);
};
