// Wire layouts of the TLS 1.3 handshake messages the client reads and writes (RFC 8446 section
// 4), and the 4-byte handshake header TLS 1.2 shares. Pure functions over caller buffers: readers
// hand back views into the given bytes and never read past the given length.
#pragma once

#include <cstdint>

class VTlsCodec {
public:
    static constexpr uint8_t kClientHello = 1;
    static constexpr uint8_t kServerHello = 2;
    static constexpr uint8_t kNewSessionTicket = 4;
    static constexpr uint8_t kEncryptedExtensions = 8;
    static constexpr uint8_t kCertificate = 11;
    static constexpr uint8_t kCertificateRequest = 13;
    static constexpr uint8_t kCertificateVerify = 15;
    static constexpr uint8_t kFinished = 20;
    static constexpr uint8_t kKeyUpdate = 24;
    static constexpr int32_t kMaxBodyLength = 0xFFFFFF;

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
};
