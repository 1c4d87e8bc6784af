// What a delegated OCSP responder certificate may do, read from its extensions: does it carry a
// critical extension we do not know, does its keyUsage allow a signature, and does its
// extKeyUsage name a key purpose. Pure functions over caller-owned DER that walk the extensions
// afresh on every call. They differ from the server chain's rules (VX509Rules.h) on purpose: a
// responder may mark id-pkix-ocsp-nocheck critical, and repeats and looser list layouts are
// judged as each function says.
#pragma once

#include <cstdint>

// True when the certificate is to be refused: bad arguments, a malformed extension walk, or a
// critical extension that is not known. False for a certificate without extensions.
[[nodiscard]] bool VX509HasUnknownCriticalExtension(const uint8_t* der, int32_t length);

// 1 when a single, well-formed keyUsage holds every bit of `mask` in its first byte of bits;
// `absentResult` when the certificate is well formed and has no keyUsage; 0 otherwise.
[[nodiscard]] int32_t VX509CheckKeyUsage(const uint8_t* der, int32_t length, uint8_t mask,
                                         uint8_t absentResult);

// True when the first extKeyUsage extension lists the KeyPurposeId whose identifier content is
// `purpose` (before anything unreadable in that list).
[[nodiscard]] bool VX509HasExtendedKeyUsage(const uint8_t* der, int32_t length, const uint8_t* purpose,
                                            int32_t purposeLength);
