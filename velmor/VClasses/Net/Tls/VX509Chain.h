// Whether a server's certificate chain, leaf first and each certificate issued by the next, leads
// to a trusted key: a parsed anchor certificate or a bare Ed25519 key. Also the signature checks
// with a certificate's key that other steps of the handshake reuse. Everything is a pure function
// over caller-owned bytes; the only allocation is the two numbers of an RSA check.
//
// Chains arrive as an array of DER pointers, an array of int lengths and a count. The time is 14
// ASCII digits YYYYMMDDhhmmss (UTC). Names link by their whole DER elements, byte for byte.
// RSA keys below 2048 bits are refused as signers, anchors included.
#pragma once

#include <cstdint>

struct VX509Certificate;

constexpr int32_t kVX509MinRsaBits = 2048;

// True when the chain verifies to `anchor` for `host` at `now`.
[[nodiscard]] bool VX509VerifyChain(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                                    const VX509Certificate* anchor, const uint8_t* host, int32_t hostLength,
                                    const uint8_t* now);

// The same with a bare Ed25519 key as the trust: every link must be Ed25519-signed.
[[nodiscard]] bool VX509VerifyChainEd25519(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                                           const uint8_t* trustedKey, const uint8_t* host, int32_t hostLength,
                                           const uint8_t* now);

// The part of VX509VerifyChain that does not depend on the anchor: arguments, validity, the leaf
// and CA rules, name constraints, the host, and every link inside the chain. A chain that passes
// verifies to an anchor when VX509VerifyChainToAnchor accepts it.
[[nodiscard]] bool VX509VerifyChainLinks(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                                         const uint8_t* host, int32_t hostLength, const uint8_t* now);
// The last certificate against the anchor: its issuer Name's digest (when it has a non-empty one
// and the anchor a subject digest) and its signature.
[[nodiscard]] bool VX509VerifyChainToAnchor(const uint8_t* last, int32_t lastLength,
                                            const VX509Certificate* anchor);

[[nodiscard]] bool VX509VerifyCertSignature(const uint8_t* der, int32_t length,
                                            const VX509Certificate* issuer);
[[nodiscard]] bool VX509VerifyCertWithEd25519Key(const uint8_t* der, int32_t length, const uint8_t* key);

// A signature over `message` by the record's key, by signature-algorithm identifier content.
[[nodiscard]] bool VX509VerifySignature(const VX509Certificate* record, const uint8_t* algorithm,
                                        int32_t algorithmLength, const uint8_t* message,
                                        int32_t messageLength, const uint8_t* signature,
                                        int32_t signatureLength);
// A DER ECDSA signature over a ready digest by the record's EC key; the digest is fitted to the
// curve's width (leftmost bytes kept, or left-padded with zeros).
[[nodiscard]] bool VX509VerifyEcdsaDigest(const VX509Certificate* record, const uint8_t* digest,
                                          int32_t digestLength, const uint8_t* signature,
                                          int32_t signatureLength);
