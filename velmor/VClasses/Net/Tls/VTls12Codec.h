// Wire layouts of the TLS 1.2 handshake messages (RFC 5246 section 7.4 with the ECC formats of
// RFC 8422): the three the client sends (ClientHello, ClientKeyExchange, Finished) and the
// bodies of the server's first flight, plus the check of the server's signature over its ECDHE
// parameters. Pure functions over caller buffers: builders return the message length or -1 with
// nothing written; readers give views into the given bytes and never read past the given length.
#pragma once

#include <cstdint>

class VTls12Codec {
public:
    static constexpr int32_t kRandomSize = 32;
    static constexpr int32_t kMaxName = 255;
    static constexpr int32_t kMaxSuites = 16;
    static constexpr int32_t kDefaultSuiteCount = 4;
    static constexpr int32_t kVerifyDataSize = 12;
    static constexpr int32_t kFinishedSize = 16;
    // The ClientHello needs at most this plus the name's length plus 2 bytes a suite.
    static constexpr int32_t kClientHelloBase = 94;

    // ECDHE-ECDSA and ECDHE-RSA with AES-128-GCM, then with AES-256-GCM.
    static const uint16_t kDefaultSuites[kDefaultSuiteCount];

    // A name of 1..255 bytes adds server_name; a null name counts as none. Null suites or a count
    // below 1 mean the four defaults; more than 16 are refused.
    [[nodiscard]] static int32_t WriteClientHello(const uint8_t* random, const char* name, int32_t nameLength,
                                                  uint8_t* out, int32_t capacity, const uint16_t* suites,
                                                  int32_t suiteCount);
    // The point is 1..255 bytes; the result is its length + 5.
    [[nodiscard]] static int32_t WriteClientKeyExchange(const uint8_t* point, int32_t pointLength,
                                                        uint8_t* out, int32_t capacity);
    [[nodiscard]] static int32_t WriteFinished(const uint8_t* verifyData, uint8_t* out, int32_t capacity);

    // Bodies, after the 4-byte handshake header. Every output may be null.
    [[nodiscard]] static bool ReadServerHello(const uint8_t* body, int32_t length, uint8_t* random,
                                              uint16_t* suite);
    [[nodiscard]] static bool ReadCertificate(const uint8_t* body, int32_t length, const uint8_t** leaf,
                                              int32_t* leafLength);
    // The signed params are the curve type, the curve and the point: the first point length + 4
    // bytes.
    [[nodiscard]] static bool ReadServerKeyExchange(const uint8_t* body, int32_t length, uint16_t* curve,
                                                    const uint8_t** point, int32_t* pointLength,
                                                    uint16_t* scheme, const uint8_t** signature,
                                                    int32_t* signatureLength, const uint8_t** params,
                                                    int32_t* paramsLength);
    // The scheme list is big-endian pairs, schemeCount of them. Outputs are cleared first and set
    // only on success.
    [[nodiscard]] static bool ReadCertificateRequest(const uint8_t* body, int32_t length,
                                                     const uint8_t** types, int32_t* typeCount,
                                                     const uint8_t** schemes, int32_t* schemeCount);

    // The ServerKeyExchange signature by the key of the leaf certificate (DER) over data; RSA keys
    // below 2048 bits are refused.
    [[nodiscard]] static bool VerifyServerKeyExchange(uint16_t scheme, const uint8_t* leaf,
                                                      int32_t leafLength, const uint8_t* data,
                                                      int32_t dataLength, const uint8_t* signature,
                                                      int32_t signatureLength);
};
