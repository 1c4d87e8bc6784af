// What a stapled OCSP response (RFC 6960) says about the server's certificate, and whether the
// key that signed it may say so: the issuer of the server's certificate itself, or a responder
// certificate that issuer delegated and the response carries. Pure functions over caller-owned
// bytes; nothing is allocated and nothing survives a call. Times are 14 ASCII digits,
// YYYYMMDDhhmmss (UTC).
#pragma once

#include <cstdint>

enum VOcspCertStatus : int32_t {
    kVOcspStatusNone = -1,  // nothing determined
    kVOcspStatusGood = 0,
    kVOcspStatusRevoked = 1,
    kVOcspStatusUnknown = 2,
};

// Why a response was refused, or 0 when it verified.
enum VOcspReason : int32_t {
    kVOcspReasonVerified = 0,
    kVOcspReasonMalformed = 1,      // bad arguments, malformed or unsupported response or certificate
    kVOcspReasonNotSuccessful = 2,  // responseStatus other than successful
    kVOcspReasonNoMatch = 3,        // no SingleResponse names the leaf
    kVOcspReasonTime = 4,           // the current time lies outside thisUpdate .. nextUpdate
    kVOcspReasonSigner = 5,         // no acceptable signer, or the issuer did not issue the leaf
};

constexpr int32_t kVOcspMaxDigest = 64;

// True when `response` is a verified OCSP response naming `leaf` as issued by `issuer`, valid at
// `now`; then *status holds a VOcspCertStatus. *status is -1 and *reason (may be null) explains
// every refusal.
[[nodiscard]] bool VOcspVerifyResponse(const uint8_t* response, int32_t responseLength, const uint8_t* leaf,
                                       int32_t leafLength, const uint8_t* issuer, int32_t issuerLength,
                                       const uint8_t* now, int32_t* status, int32_t* reason);

// The digest of `data` by the CertID hash algorithm whose identifier content is `oid` (SHA-1,
// SHA-256, SHA-384, SHA-512) into `out` (kVOcspMaxDigest bytes); its length, or 0 when the
// algorithm is not supported or an argument is bad.
[[nodiscard]] int32_t VOcspHashForCertId(const uint8_t* oid, int32_t oidLength, const uint8_t* data,
                                         int32_t dataLength, uint8_t* out);

// True when the ResponderID (tag 0xA1 byName or 0xA2 byKey, and its content) designates the
// certificate.
[[nodiscard]] bool VOcspResponderMatches(uint8_t tag, const uint8_t* content, int32_t contentLength,
                                         const uint8_t* der, int32_t length);
