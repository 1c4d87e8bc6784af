// The client private-key record: a fixed-size plain record that the application fills and that a
// connection copies whole and wipes whole. Only the fields of the record's key type mean
// anything; RSA keeps n, e and d, and may add the CRT form (p, q, dP, dQ, qInv of RFC 8017 3.2),
// with which it signs modulo the two primes; a length of 0 leaves a part out.
#pragma once

#include <cstdint>

struct VRsaKey;

struct VTlsPrivateKey {
    static constexpr int32_t kNone = 0;
    static constexpr int32_t kRsa = 1;
    static constexpr int32_t kP256 = 2;
    static constexpr int32_t kP384 = 3;
    static constexpr int32_t kEd25519 = 4;
    static constexpr int32_t kMaxModulus = 512;

    int32_t keyType;
    uint8_t modulus[kMaxModulus];
    int32_t modulusLength;
    uint8_t publicExponent[8];
    int32_t publicExponentLength;
    uint8_t privateExponent[kMaxModulus];
    int32_t privateExponentLength;
    uint8_t primeP[kMaxModulus];
    int32_t primePLength;
    uint8_t primeQ[kMaxModulus];
    int32_t primeQLength;
    uint8_t exponentP[kMaxModulus];
    int32_t exponentPLength;
    uint8_t exponentQ[kMaxModulus];
    int32_t exponentQLength;
    uint8_t coefficient[kMaxModulus];
    int32_t coefficientLength;
    uint8_t ecPrivateKey[48];
    uint8_t ecPublicKey[96];
    uint8_t ed25519PrivateKey[64];
    uint8_t ed25519PublicKey[32];

    VTlsPrivateKey() { Wipe(); }
    ~VTlsPrivateKey() { Wipe(); }
    VTlsPrivateKey(const VTlsPrivateKey&) = delete;
    VTlsPrivateKey& operator=(const VTlsPrivateKey&) = delete;

    // Zeroes the whole record (key type none) with stores the compiler keeps.
    void Wipe();
    // Copies the whole source record; nothing when both are the same record.
    void CopyFrom(const VTlsPrivateKey& source);

    // Fills the record from an RSA private key: DER of a PKCS#1 RSAPrivateKey (RFC 8017 A.1.2,
    // two primes) or of a PKCS#8 PrivateKeyInfo holding one (RFC 5208 5, rsaEncryption), or the
    // first PEM block of text holding either. The record is wiped first and again on refusal.
    [[nodiscard]] static bool ReadRsaDer(const uint8_t* der, int32_t length, VTlsPrivateKey* out);
    [[nodiscard]] static bool ReadRsaPem(const uint8_t* text, int32_t length, VTlsPrivateKey* out);
    // The signing key of an RSA record, with its CRT form when the record carries all of it.
    [[nodiscard]] static bool ToRsaKey(const VTlsPrivateKey& key, VRsaKey* out);

    // The first scheme of the peer's list (big-endian 16-bit values) this key signs with, or 0.
    [[nodiscard]] static uint16_t ChooseScheme(const VTlsPrivateKey& key, const uint8_t* schemes,
                                               int32_t count);
    // Signs message under scheme: RSA-PSS with a salt as long as the hash, ECDSA as DER, or
    // Ed25519; true and the signature length.
    [[nodiscard]] static bool Sign(const VTlsPrivateKey& key, uint16_t scheme, const uint8_t* message,
                                   int32_t length, uint8_t* out, int32_t capacity, int32_t* outLength);
};

// Client chains: concatenated DER certificates, 1 to 65536 bytes, at most 16 of them.
constexpr int32_t kTlsMaxClientChain = 65536;
constexpr int32_t kTlsMaxClientCertificates = 16;

class VByteBuffer;

// Rewrites the chain leaf first (the certificate of the key, else by names), each issuer after
// the certificate it issued, the rest in input order.
[[nodiscard]] bool VTlsOrderClientChain(const uint8_t* chain, int32_t length, const VTlsPrivateKey& key,
                                        VByteBuffer* out);
// Number of certificates (views into chain), or -1.
[[nodiscard]] int32_t VTlsSplitCertChain(const uint8_t* chain, int32_t length, const uint8_t** certificates,
                                         int32_t* lengths, int32_t maximum);
// A TLS 1.3 Certificate message (header included); its length, or -1.
[[nodiscard]] int32_t VTlsBuildCertificateMessage(const uint8_t* context, int32_t contextLength,
                                                  const uint8_t* const* certificates, const int32_t* lengths,
                                                  int32_t count, uint8_t* out, int32_t capacity);
// The content the client's CertificateVerify signs; its length, or -1.
[[nodiscard]] int32_t VTlsBuildClientVerifyContent(const uint8_t* hash, int32_t hashLength, uint8_t* out,
                                                   int32_t capacity);
// The client's Certificate and CertificateVerify messages.
[[nodiscard]] bool VTlsBuildClientAuthMessages(const uint8_t* context, int32_t contextLength,
                                               const uint8_t* const* certificates, const int32_t* lengths,
                                               int32_t count, const VTlsPrivateKey& key, uint16_t scheme,
                                               const uint8_t* hash, int32_t hashLength,
                                               uint8_t* certificateOut, int32_t certificateCapacity,
                                               int32_t* certificateLength, uint8_t* verifyOut,
                                               int32_t verifyCapacity, int32_t* verifyLength);
