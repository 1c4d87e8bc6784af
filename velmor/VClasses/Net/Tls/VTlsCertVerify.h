// The server's CertificateVerify in TLS 1.3 (RFC 8446 section 4.4.3): the signed content and
// its ECDSA and RSA-PSS verification. Only public data is handled here.
#pragma once

#include <cstdint>

class VTlsCertVerify {
public:
    static constexpr int32_t kContentBuffer = 256;

    // 64 spaces, the context string, a zero byte and the transcript hash (1..64 bytes).
    [[nodiscard]] static int32_t BuildSignedContent(const uint8_t* hash, int32_t hashLength, uint8_t* out,
                                                    int32_t capacity);

    // Public keys are X || Y at the curve's width; signatures are DER.
    [[nodiscard]] static bool VerifyEcdsaP256Sha256(const uint8_t* publicKey, const uint8_t* hash,
                                                    const uint8_t* signature, int32_t signatureLength,
                                                    int32_t hashLength);
    [[nodiscard]] static bool VerifyEcdsaP384Sha384(const uint8_t* publicKey, const uint8_t* hash,
                                                    const uint8_t* signature, int32_t signatureLength,
                                                    int32_t hashLength);
    [[nodiscard]] static bool VerifyEcdsaP521Sha512(const uint8_t* publicKey, const uint8_t* hash,
                                                    const uint8_t* signature, int32_t signatureLength,
                                                    int32_t hashLength);
    // rsa_pss_rsae schemes; the salt is as long as the scheme's hash.
    [[nodiscard]] static bool VerifyRsaPssSha256(const uint8_t* modulus, int32_t modulusLength,
                                                 const uint8_t* exponent, int32_t exponentLength,
                                                 const uint8_t* hash, const uint8_t* signature,
                                                 int32_t signatureLength, int32_t hashLength);
    [[nodiscard]] static bool VerifyRsaPssSha384(const uint8_t* modulus, int32_t modulusLength,
                                                 const uint8_t* exponent, int32_t exponentLength,
                                                 const uint8_t* hash, const uint8_t* signature,
                                                 int32_t signatureLength, int32_t hashLength);
    [[nodiscard]] static bool VerifyRsaPssSha512(const uint8_t* modulus, int32_t modulusLength,
                                                 const uint8_t* exponent, int32_t exponentLength,
                                                 const uint8_t* hash, const uint8_t* signature,
                                                 int32_t signatureLength, int32_t hashLength);

    // SHA-512 of data as 64 big-endian bytes.
    static void HashSha512(const uint8_t* data, int32_t length, uint8_t* out);
};
