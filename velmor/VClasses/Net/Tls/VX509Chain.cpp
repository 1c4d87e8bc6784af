/*
 * Decides whether a list of certificates, leaf first, holds together and ends at a trust anchor.
 * Arguments, validity times, leaf rules and host name are checked first, then each link from
 * certificate j to its issuer j + 1, and finally the last certificate against the anchor. The
 * general path parses each issuer into a record and lets the signature's identifier pick the
 * algorithm; the Ed25519 path uses raw keys throughout. All signature checks run over the
 * TBSCertificate bytes, and the first failure ends the work with false.
 */
#include "Net/Tls/VX509Chain.h"

#include "Crypto/VEcdsaDer.h"
#include "Crypto/VEd25519.h"
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VP521.h"
#include "Crypto/VRsa.h"
#include "Crypto/VRsaKey.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"
#include "Net/Tls/VDer.h"
#include "Net/Tls/VX509Certificate.h"
#include "Net/Tls/VX509Host.h"
#include "Net/Tls/VX509Rules.h"

#include <cstring>

namespace {

constexpr uint8_t kChainOidEcdsaPrefix[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03};      // then 02, 03, 04
constexpr uint8_t kChainOidRsaPrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};  // then 0B, 0C, 0D
constexpr uint8_t kChainOidEd25519[] = {0x2B, 0x65, 0x70};
constexpr uint8_t kChainServerAuth = 1;

// kNone accompanies both a refused identifier and Ed25519, so the family, not the hash, tells
// whether an algorithm was accepted.
enum class ChainHash { kNone, kSha256, kSha384, kSha512 };
enum class ChainFamily { kNone, kEcdsa, kRsa, kEd25519 };

// The algorithm of a signature-algorithm identifier's content; kNone when it is not accepted.
ChainFamily ChainAlgorithm(const uint8_t* oid, int32_t length, ChainHash* hash) {
    *hash = ChainHash::kNone;
    // Seven prefix bytes and one that picks the hash: a last byte of 03 gives SHA-384. The length
    // test comes first, so oid[7] is read only when it exists.
    if (length == 8 && std::memcmp(oid, kChainOidEcdsaPrefix, 7) == 0 && oid[7] >= 0x02 && oid[7] <= 0x04) {
        *hash = oid[7] == 0x02   ? ChainHash::kSha256
                : oid[7] == 0x03 ? ChainHash::kSha384
                                 : ChainHash::kSha512;
        return ChainFamily::kEcdsa;
    }
    if (length == 9 && std::memcmp(oid, kChainOidRsaPrefix, 8) == 0 && oid[8] >= 0x0B && oid[8] <= 0x0D) {
        *hash = oid[8] == 0x0B   ? ChainHash::kSha256
                : oid[8] == 0x0C ? ChainHash::kSha384
                                 : ChainHash::kSha512;
        return ChainFamily::kRsa;
    }
    // The hash stays kNone because Ed25519 verification takes the message itself, not a digest
    // made here.
    if (length == 3 && std::memcmp(oid, kChainOidEd25519, 3) == 0) return ChainFamily::kEd25519;
    return ChainFamily::kNone;
}

// `out` needs room for 64 bytes, the longest digest. The return value is the digest's length; 0
// for kNone is a length VX509VerifyEcdsaDigest refuses.
int32_t ChainDigest(ChainHash hash, const uint8_t* data, int32_t length, uint8_t* out) {
    switch (hash) {
    case ChainHash::kSha256: VSha256::Digest(data, length, out); return 32;
    case ChainHash::kSha384: VSha384::DigestBytes(data, length, out); return 48;
    case ChainHash::kSha512: VSha512::DigestBytes(data, length, out); return 64;
    case ChainHash::kNone: break;
    }
    return 0;
}

bool ChainRsaVerify(const VX509Certificate* record, ChainHash hash, const uint8_t* message,
                    int32_t messageLength, const uint8_t* signature, int32_t signatureLength) {
    // The key type is checked because other kinds leave the RSA slot unfilled, and the lengths
    // because a negative one would turn into a huge uint32_t below.
    if (record->keyType != kVX509KeyRsa || record->rsaModulusLength < 1 || record->rsaExponentLength < 1)
        return false;
    VRsaKey key;  // both numbers are released when it goes out of scope, on every path
    // ModulusBits is asked only after both numbers are set, and a key below the minimum size is
    // refused before any signature work.
    if (!key.n.SetBytes(record->rsaModulus, uint32_t(record->rsaModulusLength)) ||
        !key.exponent.SetBytes(record->rsaExponent, uint32_t(record->rsaExponentLength)) ||
        key.ModulusBits() < kVX509MinRsaBits)
        return false;
    switch (hash) {
    case ChainHash::kSha256:
        return VRsa::VerifyPkcs1Sha256(key, message, messageLength, signature, signatureLength);
    case ChainHash::kSha384:
        return VRsa::VerifyPkcs1Sha384(key, message, messageLength, signature, signatureLength);
    case ChainHash::kSha512:
        return VRsa::VerifyPkcs1Sha512(key, message, messageLength, signature, signatureLength);
    case ChainHash::kNone: break;
    }
    return false;
}

bool ChainEd25519Verify(const VX509Certificate* record, const uint8_t* message, int32_t messageLength,
                        const uint8_t* signature, int32_t signatureLength) {
    // The length must be tested here, since VEd25519::Verify is given no signature length.
    return record->keyType == kVX509KeyEd25519 && signatureLength == 64 &&
           VEd25519::Verify(record->ed25519Key, message, messageLength, signature);
}

bool ChainNamesLink(const uint8_t* child, int32_t childLength, const uint8_t* issuer, int32_t issuerLength) {
    const uint8_t *a, *b;
    int32_t aLength, bLength;
    uint8_t aTag, bTag;
    // Field 2 of the child is its issuer, field 4 of the issuer its subject. The whole Name
    // elements are compared byte for byte, so the same name in two different encodings does not
    // link.
    return VDer::FindTbsField(child, childLength, 2, &a, &aLength, &aTag) && aTag == VDer::kTagSequence &&
           VDer::FindTbsField(issuer, issuerLength, 4, &b, &bLength, &bTag) && bTag == VDer::kTagSequence &&
           aLength == bLength && std::memcmp(a, b, size_t(aLength)) == 0;
}

bool ChainArgumentsOk(const uint8_t* const* certs, const int32_t* lengths, int32_t count, const uint8_t* host,
                      int32_t hostLength, const uint8_t* now) {
    if (!certs || !lengths || count < 1 || !host || hostLength < 1 || !now) return false;
    // Later steps index both arrays freely, so one null or empty entry refuses the whole chain.
    for (int32_t i = 0; i < count; ++i)
        if (!certs[i] || lengths[i] < 1) return false;
    return true;
}

// Validity of every certificate, the leaf rules and the host: the cheap checks before any link.
bool ChainLeafChecks(const uint8_t* const* certs, const int32_t* lengths, int32_t count, const uint8_t* host,
                     int32_t hostLength, const uint8_t* now) {
    // Intermediates must be valid at `now` as well; one expired certificate fails the chain even
    // when the leaf is current.
    for (int32_t i = 0; i < count; ++i)
        if (!VX509Certificate::IsValidAt(certs[i], lengths[i], now)) return false;
    return VX509CheckLeafRules(certs[0], lengths[0], count) &&
           VX509MatchHost(certs[0], lengths[0], host, hostLength);
}

// The name link and CA rules of link j, and the issuer's name constraints over the leaf.
bool ChainLinkRules(const uint8_t* const* certs, const int32_t* lengths, int32_t j) {
    // `j` equals the number of intermediates between the issuer and the leaf: 0 for certs[1], 1
    // for certs[2]. The constraints are always held against certs[0], whichever link is being
    // checked.
    return ChainNamesLink(certs[j], lengths[j], certs[j + 1], lengths[j + 1]) &&
           VX509CheckCaRules(certs[j + 1], lengths[j + 1], j, kChainServerAuth) &&
           VX509CheckNameConstraints(certs[j + 1], lengths[j + 1], certs[0], lengths[0]);
}

}  // namespace

bool VX509VerifyChainLinks(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                           const uint8_t* host, int32_t hostLength, const uint8_t* now) {
    if (!ChainArgumentsOk(certs, lengths, count, host, hostLength, now) ||
        !ChainLeafChecks(certs, lengths, count, host, hostLength, now))
        return false;
    // With three certificates this checks 0 against 1 and 1 against 2. The last one's own
    // signature is left to VX509VerifyChainToAnchor, and with a single certificate the loop does
    // not run, so a true result here says nothing yet about trust.
    for (int32_t j = 0; j + 1 < count; ++j) {
        if (!ChainLinkRules(certs, lengths, j)) return false;
        // A fresh zeroed record each round, because Parse fills only the slot of the key it finds
        // and would leave an earlier issuer's data in the others.
        VX509Certificate issuer{};
        if (!VX509Certificate::Parse(certs[j + 1], lengths[j + 1], &issuer) ||
            !VX509VerifyCertSignature(certs[j], lengths[j], &issuer))
            return false;
    }
    return true;
}

bool VX509VerifyChainToAnchor(const uint8_t* last, int32_t lastLength, const VX509Certificate* anchor) {
    if (!last || lastLength < 1 || !anchor) return false;
    // Comparing digests first rules out an anchor with another name without the cost of a
    // signature check. A match is no proof by itself: the signature below still decides.
    if (anchor->hasSubjectHash) {
        const uint8_t* issuer;
        int32_t issuerLength;
        uint8_t tag;
        if (VDer::FindTbsField(last, lastLength, 2, &issuer, &issuerLength, &tag) &&
            tag == VDer::kTagSequence && issuer && issuerLength > 2) {
            uint8_t digest[32];
            VSha256::Digest(issuer, issuerLength, digest);
            if (std::memcmp(digest, anchor->subjectHash, 32) != 0) return false;
        }
    }
    return VX509VerifyCertSignature(last, lastLength, anchor);
}

bool VX509VerifyChain(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                      const VX509Certificate* anchor, const uint8_t* host, int32_t hostLength,
                      const uint8_t* now) {
    // The order matters: only after VX509VerifyChainLinks has confirmed count >= 1 and non-null
    // entries may certs[count - 1] be read.
    return anchor && VX509VerifyChainLinks(certs, lengths, count, host, hostLength, now) &&
           VX509VerifyChainToAnchor(certs[count - 1], lengths[count - 1], anchor);
}

bool VX509VerifyChainEd25519(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                             const uint8_t* trustedKey, const uint8_t* host, int32_t hostLength,
                             const uint8_t* now) {
    if (!trustedKey || !ChainArgumentsOk(certs, lengths, count, host, hostLength, now) ||
        !ChainLeafChecks(certs, lengths, count, host, hostLength, now))
        return false;
    for (int32_t j = 0; j + 1 < count; ++j) {
        uint8_t key[32];
        // ReadEd25519Key refuses any other key kind, so a single issuer with an RSA or elliptic
        // curve key fails the chain on this path.
        if (!ChainLinkRules(certs, lengths, j) ||
            !VX509Certificate::ReadEd25519Key(certs[j + 1], lengths[j + 1], key) ||
            !VX509VerifyCertWithEd25519Key(certs[j], lengths[j], key))
            return false;
    }
    // The trusted key must have signed the last certificate; with a count of 1 that is the leaf
    // itself.
    return VX509VerifyCertWithEd25519Key(certs[count - 1], lengths[count - 1], trustedKey);
}

bool VX509VerifyCertWithEd25519Key(const uint8_t* der, int32_t length, const uint8_t* key) {
    if (!der || !key || length < 1) return false;
    const uint8_t *tbs, *oid, *signature;
    int32_t tbsLength, oidLength, signatureLength;
    // FindTbs supplies the signed message, and the identifier must name Ed25519 before the 64
    // signature bytes are used.
    return VDer::FindTbs(der, length, &tbs, &tbsLength) &&
           VX509Certificate::FindSignature(der, length, &oid, &oidLength, &signature, &signatureLength) &&
           oidLength == 3 && std::memcmp(oid, kChainOidEd25519, 3) == 0 && signatureLength == 64 &&
           VEd25519::Verify(key, tbs, tbsLength, signature);
}

bool VX509VerifyCertSignature(const uint8_t* der, int32_t length, const VX509Certificate* issuer) {
    if (!der || length < 1 || !issuer) return false;
    const uint8_t *tbs, *oid, *signature;
    int32_t tbsLength, oidLength, signatureLength;
    // FindSignature can succeed with an empty signature, so the lengths are tested again here.
    if (!VDer::FindTbs(der, length, &tbs, &tbsLength) ||
        !VX509Certificate::FindSignature(der, length, &oid, &oidLength, &signature, &signatureLength) ||
        !tbs || !oid || !signature || tbsLength < 1 || oidLength < 1 || signatureLength < 1)
        return false;
    // The signed part is the message; the identifier picks the algorithm and the key it needs.
    return VX509VerifySignature(issuer, oid, oidLength, tbs, tbsLength, signature, signatureLength);
}

bool VX509VerifySignature(const VX509Certificate* record, const uint8_t* algorithm, int32_t algorithmLength,
                          const uint8_t* message, int32_t messageLength, const uint8_t* signature,
                          int32_t signatureLength) {
    if (!record || !algorithm || !message || !signature || algorithmLength < 1 || messageLength < 1 ||
        signatureLength < 1)
        return false;
    ChainHash hash;
    // The identifier selects the family and each branch then requires a record of that key type,
    // so an RSA signature checked against a P-256 record fails.
    switch (ChainAlgorithm(algorithm, algorithmLength, &hash)) {
    case ChainFamily::kEcdsa: {
        uint8_t digest[64];
        const int32_t digestLength = ChainDigest(hash, message, messageLength, digest);
        return VX509VerifyEcdsaDigest(record, digest, digestLength, signature, signatureLength);
    }
    case ChainFamily::kRsa:
        return ChainRsaVerify(record, hash, message, messageLength, signature, signatureLength);
    case ChainFamily::kEd25519:
        return ChainEd25519Verify(record, message, messageLength, signature, signatureLength);
    case ChainFamily::kNone: break;
    }
    return false;
}

bool VX509VerifyEcdsaDigest(const VX509Certificate* record, const uint8_t* digest, int32_t digestLength,
                            const uint8_t* signature, int32_t signatureLength) {
    if (!record || !digest || !signature || digestLength < 1 || signatureLength < 1) return false;
    // The width of one coordinate in bytes. Ed25519 and RSA records get 0 and are refused.
    const int32_t width = record->keyType == kVX509KeyP256   ? 32
                          : record->keyType == kVX509KeyP384 ? 48
                          : record->keyType == kVX509KeyP521 ? 66
                                                             : 0;
    if (width == 0) return false;
    // FIPS 186: the leftmost bits of the digest as an integer, here at byte granularity.
    uint8_t fitted[66] = {};
    // Hash and curve are chosen independently, so the digest is fitted to the width. For P-256
    // with SHA-384 the first 32 of 48 bytes are kept.
    if (digestLength >= width) {
        std::memcpy(fitted, digest, size_t(width));
    } else {
        // A shorter digest is right-aligned behind zeros, which keeps its value as a big-endian
        // number: SHA-512 on P-521 starts at offset 66 - 64 = 2.
        std::memcpy(fitted + (width - digestLength), digest, size_t(digestLength));
    }
    // Holds r then s at the curve's width, with room for the largest pair, 2 * 66 bytes.
    uint8_t rs[132];
    switch (record->keyType) {
    case kVX509KeyP256:
        return VEcdsaDer::DecodeP256(signature, signatureLength, rs) &&
               VP256::EcdsaVerify(record->p256Key, fitted, rs);
    case kVX509KeyP384:
        return VEcdsaDer::Decode(signature, signatureLength, rs, rs + 48, 48) &&
               VP384::EcdsaVerify(record->p384Key, fitted, rs);
    // Only P-521 can arrive here, as key types without a width have already returned.
    default:
        return VEcdsaDer::Decode(signature, signatureLength, rs, rs + 66, 66) &&
               VP521::EcdsaVerify(record->p521Key, fitted, rs);
    }
}
