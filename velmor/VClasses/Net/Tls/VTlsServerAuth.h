// The server's TLS 1.3 Certificate message as server authentication walks it: its certificate
// entries in order, the chain collected from them for the trust checks, and the OCSP response
// stapled to the leaf. Views into the caller's bytes; nothing is allocated.
#pragma once

#include <cstdint>

// Certificates of a Certificate message, in message order (leaf first).
struct VTlsCertChain {
    static constexpr int32_t kMaxCertificates = 16;
    static constexpr int32_t kMaxRawKeyChain = 8;  // chains checked against bare Ed25519 keys

    const uint8_t* certificates[kMaxCertificates] = {};
    int32_t lengths[kMaxCertificates] = {};
    int32_t count = 0;
    bool overflow = false;
};

// Called for each certificate with its bytes, the visitor's context and the certificate's offset
// in the message body; false stops the walk.
using VTlsCertificateVisitor = bool (*)(const uint8_t* certificate, int32_t length, void* context,
                                        int32_t offset);

// Visits every entry of a Certificate message body (request context, 24-bit list length, entries
// of certificate and extensions). True when every entry was visited and the entries fill the list
// exactly; false for an empty certificate, an entry crossing the list's end or a refusal.
[[nodiscard]] bool VTlsWalkCertificateList(const uint8_t* body, int32_t length,
                                           VTlsCertificateVisitor visitor, void* context);
// Visitors collecting into a VTlsCertChain: the first refuses a 17th certificate, the second a
// 9th, which also sets the chain's overflow flag.
[[nodiscard]] bool VTlsCollectChain16(const uint8_t* certificate, int32_t length, void* context,
                                      int32_t offset);
[[nodiscard]] bool VTlsCollectChain8(const uint8_t* certificate, int32_t length, void* context,
                                     int32_t offset);
// The OCSP response in the leaf entry's status_request extension and the second certificate (the
// leaf's issuer); null and 0 for what is absent. Only the first two entries are looked at, and a
// malformed entry ends the search with what was found before it.
void VTlsFindStapledOcsp(const uint8_t* body, int32_t length, const uint8_t** response,
                         int32_t* responseLength, const uint8_t** issuer, int32_t* issuerLength);
