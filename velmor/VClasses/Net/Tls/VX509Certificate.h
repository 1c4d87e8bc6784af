// One DER certificate as the TLS client keeps it: the kind of public key, the key in the raw form
// the signature checks take, and a SHA-256 digest of the subject Name by which trust anchors are
// matched to what they issued. Everything else (signature algorithm, validity, extensions, names)
// stays in the DER, where the finders below read it on demand.
//
// The record is plain and fixed in size, one slot per key kind, holds no pointer into the DER and
// is copied by value. Callers clear it before Parse, which clears only `hasSubjectHash`. The
// finders and readers take the certificate's bytes and an int length, return views into those
// bytes, read nothing past the length, and refuse with a plain false.
#pragma once

#include <cstdint>

enum VX509KeyType : int32_t {
    kVX509KeyEd25519 = 0,
    kVX509KeyP256 = 1,
    kVX509KeyRsa = 2,
    kVX509KeyP384 = 3,
    kVX509KeyP521 = 4,
};

struct VX509Certificate {
    static constexpr int32_t kRsaModulusCapacity = 600;  // 4800 bits
    static constexpr int32_t kRsaExponentCapacity = 8;
    static constexpr int32_t kTimeCapacity = 24;  // a validity time text longer than this is refused

    int32_t keyType;
    uint8_t ed25519Key[32];
    uint8_t p256Key[64];  // X then Y, big-endian
    uint8_t rsaModulus[kRsaModulusCapacity];
    int32_t rsaModulusLength;
    uint8_t rsaExponent[kRsaExponentCapacity];
    int32_t rsaExponentLength;
    uint8_t p384Key[96];
    uint8_t p521Key[132];
    uint8_t hasSubjectHash;
    uint8_t subjectHash[32];  // SHA-256 of the whole subject Name element

    // Fills the key type, its slot and the subject digest; true when a key was recognised.
    [[nodiscard]] static bool Parse(const uint8_t* der, int32_t length, VX509Certificate* out);

    // Finders: views into `der`.
    // The serialNumber's content, a leading zero octet kept.
    [[nodiscard]] static bool FindSerial(const uint8_t* der, int32_t length, const uint8_t** serial,
                                         int32_t* serialLength);
    [[nodiscard]] static bool FindIssuer(const uint8_t* der, int32_t length, const uint8_t** name,
                                         int32_t* nameLength);
    [[nodiscard]] static bool FindSubject(const uint8_t* der, int32_t length, const uint8_t** name,
                                          int32_t* nameLength);
    [[nodiscard]] static bool FindSpki(const uint8_t* der, int32_t length, const uint8_t** spki,
                                       int32_t* spkiLength);
    // The subjectPublicKey bytes after the unused-bits octet.
    [[nodiscard]] static bool FindPublicKeyBits(const uint8_t* der, int32_t length, const uint8_t** bits,
                                                int32_t* bitsLength);
    // The signatureAlgorithm's identifier content (the outer algorithm must equal the signed one
    // byte for byte) and the signature value after the unused-bits octet.
    [[nodiscard]] static bool FindSignature(const uint8_t* der, int32_t length, const uint8_t** oid,
                                            int32_t* oidLength, const uint8_t** signature,
                                            int32_t* signatureLength);

    // Key readers: each refuses every key but its own, and points in any form but uncompressed.
    [[nodiscard]] static bool ReadEd25519Key(const uint8_t* der, int32_t length, uint8_t* key);
    [[nodiscard]] static bool ReadP256Key(const uint8_t* der, int32_t length, uint8_t* xy);
    [[nodiscard]] static bool ReadP256SpkiKey(const uint8_t* spki, int32_t length, uint8_t* xy);
    [[nodiscard]] static bool ReadP384Key(const uint8_t* der, int32_t length, uint8_t* xy);
    [[nodiscard]] static bool ReadP521Key(const uint8_t* der, int32_t length, uint8_t* xy);
    [[nodiscard]] static bool ReadRsaKey(const uint8_t* der, int32_t length, uint8_t* modulus,
                                         int32_t modulusCapacity, int32_t* modulusLength, uint8_t* exponent,
                                         int32_t exponentCapacity, int32_t* exponentLength);

    // The validity's two time texts as stored, and their kinds (1 GeneralizedTime, 0 UTCTime;
    // the kind pointers may be null).
    [[nodiscard]] static bool ReadValidity(const uint8_t* der, int32_t length, uint8_t* notBefore,
                                           int32_t notBeforeCapacity, int32_t* notBeforeLength,
                                           uint8_t* notAfter, int32_t notAfterCapacity,
                                           int32_t* notAfterLength, int32_t* notBeforeKind,
                                           int32_t* notAfterKind);
    // True when notBefore <= now <= notAfter; `now` is 14 ASCII digits, YYYYMMDDhhmmss (UTC).
    [[nodiscard]] static bool IsValidAt(const uint8_t* der, int32_t length, const uint8_t* now);
};

static_assert(sizeof(VX509Certificate) == 980, "the certificate record is a fixed layout");

// A validity time as 14 ASCII digits, YYYYMMDDhhmmss. UTCTime years below 50 are 20YY, the rest
// 19YY. A trailing 'Z' is optional; fractions, offsets and missing seconds are refused; the digits
// are not range-checked.
[[nodiscard]] bool VX509NormalizeTime(const uint8_t* text, int32_t length, bool generalized, uint8_t* out);
