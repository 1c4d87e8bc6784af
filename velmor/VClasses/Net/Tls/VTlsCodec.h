// Wire layouts of the TLS 1.3 handshake messages the client reads and writes (RFC 8446 section
// 4), and the 4-byte handshake header TLS 1.2 shares. Pure functions over caller buffers: readers
// hand back views into the given bytes and never read past the given length.
#pragma once

#include <cstdint>

class VTlsCodec {
public:
    static constexpr uint8_t kClientHello = 1;
    static constexpr uint16_t kGroupP384 = 0x0018;
    static constexpr uint8_t kServerHello = 2;
    static constexpr uint8_t kNewSessionTicket = 4;
    static constexpr uint8_t kEncryptedExtensions = 8;
    static constexpr uint8_t kCertificate = 11;
    static constexpr uint8_t kCertificateRequest = 13;
    static constexpr uint8_t kCertificateVerify = 15;
    static constexpr uint8_t kFinished = 20;
    static constexpr uint8_t kKeyUpdate = 24;
    static constexpr int32_t kMaxBodyLength = 0xFFFFFF;

    // The client's TLS 1.3 ClientHello message (header included) with X25519 and P-256 shares and,
    // when hybridShare is given, the X25519MLKEM768 share first. Null or zero suites mean the three
    // TLS 1.3 suites; the server name (NUL-terminated, at most 255 bytes used) may be null.
    [[nodiscard]] static int32_t BuildClientHello13(const uint8_t* x25519PrivateKey,
                                                    const uint8_t* p256PrivateKey, const uint8_t* random,
                                                    uint8_t* out, int32_t capacity, const char* serverName,
                                                    const uint8_t* extensions, int32_t extensionsLength,
                                                    const uint16_t* suites, int32_t suiteCount,
                                                    const uint8_t* hybridShare);
    // The second ClientHello after a HelloRetryRequest that asked for P-384 (RFC 8446 4.1.2): one
    // key share of that group, supportedGroups as the first ClientHello listed them, extensions
    // carrying the server's cookie when it sent one. The message's length or -1.
    [[nodiscard]] static int32_t BuildClientHello13Retry(const uint8_t* p384PrivateKey, const uint8_t* random,
                                                         uint8_t* out, int32_t capacity,
                                                         const char* serverName, const uint8_t* extensions,
                                                         int32_t extensionsLength, const uint16_t* suites,
                                                         int32_t suiteCount, const uint16_t* supportedGroups,
                                                         int32_t supportedCount);
    // The ClientHello body; returns its length or -1.
    [[nodiscard]] static int32_t
    WriteClientHelloBody(const uint8_t* random, const uint16_t* suites, int32_t suiteCount,
                         const uint16_t* groups, const uint8_t* const* shares, const int32_t* shareLengths,
                         int32_t shareCount, const uint16_t* schemes, int32_t schemeCount, uint8_t* out,
                         int32_t capacity, const char* name, int32_t nameLength, const uint8_t* extensions,
                         int32_t extensionsLength, const uint16_t* supportedGroups = nullptr,
                         int32_t supportedCount = 0);
    [[nodiscard]] static int32_t WriteClientHelloBodyTwoShares(
        const uint8_t* random, const uint16_t* suites, int32_t suiteCount, uint16_t group1,
        const uint8_t* share1, int32_t share1Length, uint16_t group2, const uint8_t* share2,
        int32_t share2Length, const uint16_t* schemes, int32_t schemeCount, uint8_t* out, int32_t capacity,
        const char* name, int32_t nameLength, const uint8_t* extensions, int32_t extensionsLength);

    [[nodiscard]] static int32_t WriteAlpnExtension(const char* const* names, const int32_t* nameLengths,
                                                    int32_t count, uint8_t* out, int32_t capacity);
    [[nodiscard]] static int32_t WritePskModesExtension(const uint8_t* modes, int32_t count, uint8_t* out,
                                                        int32_t capacity);
    // Identities with their obfuscated ages, and one zeroed binder of binderLength bytes each;
    // *bindersOffset is the offset of the first binder entry (its length byte).
    [[nodiscard]] static int32_t WritePreSharedKeyExtension(const uint8_t* const* identities,
                                                            const int32_t* identityLengths,
                                                            const uint32_t* ages, int32_t count,
                                                            int32_t binderLength, uint8_t* out,
                                                            int32_t capacity, int32_t* bindersOffset);
    [[nodiscard]] static int32_t WriteStatusRequestExtension(uint8_t* out, int32_t capacity);
    [[nodiscard]] static int32_t WriteCertificate13(const uint8_t* context, int32_t contextLength,
                                                    const uint8_t* const* certificates,
                                                    const int32_t* lengths, int32_t count, uint8_t* out,
                                                    int32_t capacity);
    [[nodiscard]] static int32_t WriteCertificateVerifyBody(uint16_t scheme, const uint8_t* signature,
                                                            int32_t signatureLength, uint8_t* out,
                                                            int32_t capacity);

    // Type and 3-byte length; 4, or -1 for a null output or a length outside 0..16777215.
    [[nodiscard]] static int32_t WriteHandshakeHeader(uint8_t type, int32_t bodyLength, uint8_t* out);
    // Type and length of the first 4 bytes; the length is not compared with the data.
    [[nodiscard]] static bool ReadHandshakeHeader(const uint8_t* data, int32_t length, uint8_t* type,
                                                  int32_t* bodyLength);

    // A TLS 1.3 ServerHello body: copies out the random and the key share, gives the suite, the
    // group and the selected version. True only for version 0x0304 with a non-empty key share.
    [[nodiscard]] static bool ReadServerHello13(const uint8_t* body, int32_t bodyLength, uint8_t* random,
                                                uint16_t* suite, uint16_t* group, uint8_t* keyShare,
                                                int32_t keyShareRoom, int32_t* keyShareLength,
                                                uint16_t* version);
    // The first extension of the given type in a ServerHello body, as a view.
    [[nodiscard]] static bool FindServerHelloExtension(const uint8_t* body, int32_t bodyLength, uint16_t type,
                                                       const uint8_t** data, int32_t* length);

    // The protocol the server chose: the first name of the ALPN extension data.
    [[nodiscard]] static bool ReadAlpnSelection(const uint8_t* data, int32_t length, const uint8_t** name,
                                                int32_t* nameLength);
    // The request context and the signature schemes (2 bytes each, as on the wire).
    [[nodiscard]] static bool ReadCertificateRequest13(const uint8_t* body, int32_t length,
                                                       const uint8_t** context, int32_t* contextLength,
                                                       const uint8_t** schemes, int32_t* schemeCount);
    // The OCSP response of a certificate entry's status_request extension.
    [[nodiscard]] static bool ReadCertificateStatus(const uint8_t* data, int32_t length,
                                                    const uint8_t** response, int32_t* responseLength);
    [[nodiscard]] static bool ReadKeyUpdate(const uint8_t* body, int32_t length, uint8_t* request);
    [[nodiscard]] static bool ReadNewSessionTicket(const uint8_t* body, int32_t length, uint32_t* lifetime,
                                                   uint32_t* ageAdd, const uint8_t** nonce,
                                                   int32_t* nonceLength, const uint8_t** ticket,
                                                   int32_t* ticketLength);
};
