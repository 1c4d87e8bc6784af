// The TLS 1.3 key schedule (RFC 8446 section 7): early, handshake, master and resumption
// secrets, traffic secrets, keys and IVs, PSK binders and key updates. Each operation comes as a
// SHA-256 and a SHA-384 twin; all work on caller buffers and wipe their temporaries.
#pragma once

#include <cstdint>

class VTls13KeySchedule {
public:
    static constexpr int32_t kSecretSlot = 48;  // a secret slot; HashLen bytes of it are used
    static constexpr int32_t kKeySlot = 32;
    static constexpr int32_t kIvSize = 12;
    static constexpr int32_t kMaxServerShare = 1120;

    [[nodiscard]] static bool DeriveSecretSha256(const uint8_t* secret, const char* label,
                                                 const uint8_t* context, int32_t contextLength, uint8_t* out);
    [[nodiscard]] static bool DeriveSecretSha384(const uint8_t* secret, const char* label,
                                                 const uint8_t* context, int32_t contextLength, uint8_t* out);
    // A null or empty PSK stands for HashLen zero bytes (a full handshake).
    static bool EarlySecretSha256(const uint8_t* psk, int32_t pskLength, uint8_t* out);
    static bool EarlySecretSha384(const uint8_t* psk, int32_t pskLength, uint8_t* out);
    static void HandshakeSecretSha256(const uint8_t* early, const uint8_t* shared, int32_t sharedLength,
                                      uint8_t* out);
    static void HandshakeSecretSha384(const uint8_t* early, const uint8_t* shared, int32_t sharedLength,
                                      uint8_t* out);
    static void MasterSecretSha256(const uint8_t* handshakeSecret, uint8_t* out);
    static void MasterSecretSha384(const uint8_t* handshakeSecret, uint8_t* out);
    [[nodiscard]] static bool TrafficKeySha256(const uint8_t* secret, int32_t keyLength, uint8_t* key,
                                               uint8_t* iv);
    [[nodiscard]] static bool TrafficKeySha384(const uint8_t* secret, int32_t keyLength, uint8_t* key,
                                               uint8_t* iv);
    [[nodiscard]] static bool NextTrafficSecretSha256(const uint8_t* secret, uint8_t* out);
    [[nodiscard]] static bool NextTrafficSecretSha384(const uint8_t* secret, uint8_t* out);
    [[nodiscard]] static bool FinishedKeySha256(const uint8_t* base, uint8_t* out);
    [[nodiscard]] static bool FinishedKeySha384(const uint8_t* base, uint8_t* out);
    [[nodiscard]] static bool BinderKeySha256(const uint8_t* early, uint8_t* out);
    [[nodiscard]] static bool BinderKeySha384(const uint8_t* early, uint8_t* out);
    [[nodiscard]] static bool BinderSha256(const uint8_t* binderKey, const uint8_t* hash, uint8_t* out);
    [[nodiscard]] static bool BinderSha384(const uint8_t* binderKey, const uint8_t* hash, uint8_t* out);
    [[nodiscard]] static bool ResumptionMasterSecretSha256(const uint8_t* master, const uint8_t* hash,
                                                           uint8_t* out);
    [[nodiscard]] static bool ResumptionMasterSecretSha384(const uint8_t* master, const uint8_t* hash,
                                                           uint8_t* out);
    [[nodiscard]] static bool ResumptionPskSha256(const uint8_t* rms, const uint8_t* nonce,
                                                  int32_t nonceLength, uint8_t* out);
    [[nodiscard]] static bool ResumptionPskSha384(const uint8_t* rms, const uint8_t* nonce,
                                                  int32_t nonceLength, uint8_t* out);

    static void EmptyHashSha384(uint8_t* out);
    static void TranscriptHashSha384(const uint8_t* a, int32_t aLength, const uint8_t* b, int32_t bLength,
                                     uint8_t* out);

    // From the ClientHello sent and the ServerHello received (whole messages with their headers):
    // the suite's parameters, the handshake secret, both handshake traffic secrets and their keys
    // and IVs. The decapsulation key is needed only when the server chose the hybrid group, the
    // P-384 key only when it chose P-384 (after a HelloRetryRequest). After a retry clientHello
    // holds the transcript's start: message_hash of the first ClientHello, the HelloRetryRequest
    // and the second ClientHello (RFC 8446 4.4.1).
    [[nodiscard]] static bool
    DeriveHandshakeSecrets(const uint8_t* clientHello, int32_t clientHelloLength, const uint8_t* serverHello,
                           int32_t serverHelloLength, const uint8_t* x25519PrivateKey,
                           const uint8_t* p256PrivateKey, uint16_t* suite, int32_t* hashLength,
                           int32_t* keyLength, uint8_t* handshakeSecret, uint8_t* clientSecret,
                           uint8_t* serverSecret, uint8_t* clientKey, uint8_t* clientIv, uint8_t* serverKey,
                           uint8_t* serverIv, const uint8_t* psk, int32_t pskLength, const uint8_t* decapsKey,
                           const uint8_t* p384PrivateKey = nullptr);
    // The master secret and the application traffic secrets, keys and IVs, from the transcript
    // hash over ClientHello .. server Finished.
    [[nodiscard]] static bool DeriveApplicationSecrets(uint16_t suite, const uint8_t* handshakeSecret,
                                                       const uint8_t* transcriptHash, uint8_t* masterSecret,
                                                       uint8_t* clientSecret, uint8_t* serverSecret,
                                                       uint8_t* clientKey, uint8_t* clientIv,
                                                       uint8_t* serverKey, uint8_t* serverIv);
    // Hash length and traffic-key length of a TLS 1.3 suite; false for any other.
    [[nodiscard]] static bool SuiteParameters(uint16_t suite, int32_t* hashLength, int32_t* keyLength);
};
