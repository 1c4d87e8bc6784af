// Distinguished Encoding Rules reading for certificates (ITU-T X.690, the subset X.509 uses).
//
// Every function is a stateless walk over the caller's bytes: an element is addressed by a
// pointer to its tag octet and its whole length (header plus content), and what the functions
// hand back are views into the same buffer. Only single-octet tags and minimal definite lengths
// below 2^31 are accepted, and no byte beyond the given length is ever read. A refusal is a plain
// false (or -1); outputs are written only on success.
#pragma once

#include <cstdint>

// One element read by the header rule: where it starts, its tag, header and content lengths.
struct VDerElement {
    const uint8_t* start = nullptr;
    uint8_t tag = 0;
    int32_t header = 0;
    int32_t content = 0;
    [[nodiscard]] int32_t Size() const { return header + content; }
    [[nodiscard]] const uint8_t* Content() const { return start + header; }
    [[nodiscard]] const uint8_t* End() const { return start + header + content; }
};

namespace VDer {

constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagNull = 0x05;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagUtcTime = 0x17;
constexpr uint8_t kTagGeneralizedTime = 0x18;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagVersion = 0xA0;     // context [0] constructed: the certificate version
constexpr uint8_t kTagExtensions = 0xA3;  // context [3] constructed: the certificate extensions

// The header of the element at `p`, `avail` bytes from its first octet to the end of its parent:
// tag, header length (2 to 6) and content length, which fits within `avail`.
[[nodiscard]] bool ReadHeader(const uint8_t* p, int32_t avail, uint8_t* tag, int32_t* headerLength,
                              int32_t* contentLength);

// The element at `p` that must end at or before `end` (its parent's end); false at `end`.
[[nodiscard]] bool ReadAt(const uint8_t* p, const uint8_t* end, VDerElement* element);

// The outer SEQUENCE, spanning `length` exactly, and its first element, a SEQUENCE inside it.
[[nodiscard]] bool ReadOuterAndTbs(const uint8_t* data, int32_t length, VDerElement* outer, VDerElement* tbs);

// Field `index` of an already read to-be-signed part, counted as FindTbsField counts.
[[nodiscard]] bool ReadTbsField(const VDerElement& tbs, int32_t index, VDerElement* field);

// The first element of the outer SEQUENCE (which must span `length` exactly), itself a SEQUENCE:
// on a certificate, the TBSCertificate its signature covers.
[[nodiscard]] bool FindTbs(const uint8_t* data, int32_t length, const uint8_t** tbs, int32_t* tbsLength);

// Field `index` of the to-be-signed part, counted after the optional version element [0]:
// 0 serialNumber, 1 signature, 2 issuer, 3 validity, 4 subject, 5 subjectPublicKeyInfo, then
// whichever of the unique identifiers and the extensions are present. `tag` may be null.
[[nodiscard]] bool FindTbsField(const uint8_t* data, int32_t length, int32_t index, const uint8_t** field,
                                int32_t* fieldLength, uint8_t* tag);

// A certificate's Extensions SEQUENCE: after the version, six fields and the unique identifiers,
// the [3] element must end the to-be-signed part and hold exactly one SEQUENCE. False on a breach
// of that structure; *present tells whether the certificate has extensions at all.
[[nodiscard]] bool FindExtensions(const uint8_t* data, int32_t length, VDerElement* extensions,
                                  bool* present);

// The magnitude of the INTEGER element at `p` (one leading zero octet dropped) copied into `out`;
// returns the element's whole length, so the next INTEGER can be read right after it, or -1.
[[nodiscard]] int32_t ReadUnsignedInteger(const uint8_t* p, int32_t avail, uint8_t* out, int32_t capacity,
                                          int32_t* outLength);

}  // namespace VDer
