/*
 * Walks a DER certificate in place and pulls out the names, serial, signature, validity and public
 * key. The finders locate an element through VDer and hand back pointers into the caller's bytes,
 * so those bytes must outlive the results. The key readers start from the SubjectPublicKeyInfo,
 * demand an exact algorithm identifier and copy the raw key out. Parse tries these readers in turn
 * to fill a record, and IsValidAt turns the two validity texts into digits it can compare. No
 * state is kept between calls, and outputs count only after a true result.
 */
#include "Net/Tls/VX509Certificate.h"

#include "Crypto/VSha256.h"
#include "Net/Tls/VDer.h"

#include <cstring>

namespace {

// Object identifier contents of the keys a certificate may carry.
constexpr uint8_t kOidEd25519[] = {0x2B, 0x65, 0x70};
// Shared by the three curves: the named curve follows it as the parameter, so X509ReadSpki has to
// match two identifiers for these keys.
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOidP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kOidP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};
constexpr uint8_t kOidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// The length is compared before the bytes, so memcmp stays inside the element and an identifier
// that merely begins with the wanted one is refused.
template <size_t N> bool X509IsOid(const VDerElement& e, const uint8_t (&oid)[N]) {
    return e.tag == VDer::kTagOid && e.content == int32_t(N) && std::memcmp(e.Content(), oid, N) == 0;
}

// Tells X509ReadSpki which identifier and parameters to demand. The numbering differs from
// VX509KeyType (kRsa is 4 here, kVX509KeyRsa is 2), so the two must not be cast into each other.
enum class X509SpkiKind { kEd25519, kP256, kP384, kP521, kRsa };

// The SubjectPublicKeyInfo's structure, which every reader of it checks alike: a SEQUENCE spanning
// [spki, spki + length) exactly, its AlgorithmIdentifier SEQUENCE, then a BIT STRING ending exactly
// at the end, with an unused-bits octet of 0 and at least one byte after it; on success the bytes
// after that octet.
bool X509SpkiParts(const uint8_t* spki, int32_t length, VDerElement* algorithm, const uint8_t** key,
                   int32_t* keyLength) {
    VDerElement info, bits;
    // Each step relies on bounds the step before has checked, and bits.content < 2 is tested first
    // so that Content()[0] exists. On failure *key and *keyLength stay untouched, though
    // *algorithm may already be written.
    if (!spki || length < 2 || !VDer::ReadAt(spki, spki + length, &info) || info.tag != VDer::kTagSequence ||
        info.Size() != length || !VDer::ReadAt(info.Content(), info.End(), algorithm) ||
        algorithm->tag != VDer::kTagSequence || !VDer::ReadAt(algorithm->End(), info.End(), &bits) ||
        bits.tag != VDer::kTagBitString || bits.End() != info.End() || bits.content < 2 ||
        bits.Content()[0] != 0)
        return false;
    *key = bits.Content() + 1;
    *keyLength = bits.content - 1;
    return true;
}

// The SubjectPublicKeyInfo with the AlgorithmIdentifier of `kind` and nothing else in it.
bool X509ReadSpki(const uint8_t* spki, int32_t length, X509SpkiKind kind, const uint8_t** key,
                  int32_t* keyLength) {
    VDerElement algorithm;
    if (!X509SpkiParts(spki, length, &algorithm, key, keyLength)) return false;
    VDerElement first;
    if (!VDer::ReadAt(algorithm.Content(), algorithm.End(), &first)) return false;
    // Marks how much of the AlgorithmIdentifier is accounted for. Each case moves it past the
    // parameters its key kind must have, and the last line demands that it has reached the end.
    const uint8_t* after = first.End();
    switch (kind) {
    case X509SpkiKind::kEd25519:
        if (!X509IsOid(first, kOidEd25519)) return false;
        break;
    case X509SpkiKind::kRsa: {
        VDerElement null;
        // RSA needs a NULL element with empty content as its parameter; any other parameter is
        // refused.
        if (!X509IsOid(first, kOidRsaEncryption) || !VDer::ReadAt(after, algorithm.End(), &null) ||
            null.tag != VDer::kTagNull || null.content != 0)
            return false;
        after = null.End();
        break;
    }
    case X509SpkiKind::kP256:
    case X509SpkiKind::kP384:
    case X509SpkiKind::kP521: {
        VDerElement curve;
        if (!X509IsOid(first, kOidEcPublicKey) || !VDer::ReadAt(after, algorithm.End(), &curve)) return false;
        // The curve must be the one asked for: a P-384 key read as kP256 fails here, which lets
        // Parse go on to the next reader.
        const bool named = kind == X509SpkiKind::kP256   ? X509IsOid(curve, kOidP256)
                           : kind == X509SpkiKind::kP384 ? X509IsOid(curve, kOidP384)
                                                         : X509IsOid(curve, kOidP521);
        if (!named) return false;
        after = curve.End();
        break;
    }
    }
    return after == algorithm.End();  // no parameters or anything else the key does not have
}

// An uncompressed point of `coordinate`-byte coordinates: X then Y into `xy`.
bool X509ReadPoint(const uint8_t* spki, int32_t length, X509SpkiKind kind, int32_t coordinate, uint8_t* xy) {
    const uint8_t* key;
    int32_t keyLength;
    if (!xy || !X509ReadSpki(spki, length, kind, &key, &keyLength)) return false;
    // One form octet plus two coordinates: 65 bytes for P-256, 97 for P-384, 133 for P-521. The
    // 0x04 marks the uncompressed form and is dropped, so `xy` receives 64, 96 or 132 bytes. Only
    // the form is checked here, not that the point lies on the curve.
    if (keyLength != 1 + 2 * coordinate || key[0] != 0x04) return false;
    std::memcpy(xy, key + 1, size_t(2 * coordinate));
    return true;
}

bool X509ReadCertificatePoint(const uint8_t* der, int32_t length, X509SpkiKind kind, int32_t coordinate,
                              uint8_t* xy) {
    const uint8_t* spki;
    int32_t spkiLength;
    return VX509Certificate::FindSpki(der, length, &spki, &spkiLength) &&
           X509ReadPoint(spki, spkiLength, kind, coordinate, xy);
}

// Field `index` of the TBSCertificate when it carries `tag`.
bool X509FindField(const uint8_t* der, int32_t length, int32_t index, uint8_t tag, const uint8_t** field,
                   int32_t* fieldLength) {
    if (!field || !fieldLength) return false;
    const uint8_t* p;
    int32_t n;
    uint8_t found;
    // Outputs are written only once the tag fits, so a refused lookup leaves them as they were.
    // The range is the whole element with its header, which is why FindSerial parses it again and
    // X509SpkiParts expects a SEQUENCE at its first byte.
    if (!VDer::FindTbsField(der, length, index, &p, &n, &found) || found != tag) return false;
    *field = p;
    *fieldLength = n;
    return true;
}

}  // namespace

bool VX509Certificate::FindSerial(const uint8_t* der, int32_t length, const uint8_t** serial,
                                  int32_t* serialLength) {
    const uint8_t* field;
    int32_t fieldLength;
    VDerElement e;
    // The second read steps over the INTEGER's header to reach its content; an INTEGER without
    // content is refused.
    if (!serial || !serialLength || !X509FindField(der, length, 0, VDer::kTagInteger, &field, &fieldLength) ||
        !VDer::ReadAt(field, field + fieldLength, &e) || e.content < 1)
        return false;
    *serial = e.Content();
    *serialLength = e.content;
    return true;
}

bool VX509Certificate::FindIssuer(const uint8_t* der, int32_t length, const uint8_t** name,
                                  int32_t* nameLength) {
    // Fields count from the serial number as 0, which makes the issuer 2, the validity 3, the
    // subject 4 and the SubjectPublicKeyInfo 5.
    return X509FindField(der, length, 2, VDer::kTagSequence, name, nameLength);
}

bool VX509Certificate::FindSubject(const uint8_t* der, int32_t length, const uint8_t** name,
                                   int32_t* nameLength) {
    // Parse hashes exactly this range, header included, and VX509VerifyChainToAnchor hashes the
    // issuer element of a certificate the same way. Changing the range on one side only would stop
    // anchors from matching.
    return X509FindField(der, length, 4, VDer::kTagSequence, name, nameLength);
}

bool VX509Certificate::FindSpki(const uint8_t* der, int32_t length, const uint8_t** spki,
                                int32_t* spkiLength) {
    return X509FindField(der, length, 5, VDer::kTagSequence, spki, spkiLength);
}

bool VX509Certificate::FindPublicKeyBits(const uint8_t* der, int32_t length, const uint8_t** bits,
                                         int32_t* bitsLength) {
    const uint8_t* spki;
    int32_t spkiLength;
    VDerElement algorithm;  // its contents are not examined here
    // Accepts any key algorithm, since only the outer structure is checked. For an elliptic curve
    // key the bytes still begin with the point's form octet.
    return bits && bitsLength && FindSpki(der, length, &spki, &spkiLength) &&
           X509SpkiParts(spki, spkiLength, &algorithm, bits, bitsLength);
}

bool VX509Certificate::FindSignature(const uint8_t* der, int32_t length, const uint8_t** oid,
                                     int32_t* oidLength, const uint8_t** signature,
                                     int32_t* signatureLength) {
    if (!oid || !oidLength || !signature || !signatureLength) return false;
    VDerElement certificate, tbs;
    if (!VDer::ReadOuterAndTbs(der, length, &certificate, &tbs)) return false;
    VDerElement e;
    // Field 0 has to be the serial number's INTEGER, because the signed algorithm is taken as the
    // element right after it.
    if (!VDer::ReadTbsField(tbs, 0, &e) || e.tag != VDer::kTagInteger) return false;
    VDerElement signedAlgorithm;
    if (!VDer::ReadAt(e.End(), tbs.End(), &signedAlgorithm) || signedAlgorithm.tag != VDer::kTagSequence)
        return false;
    VDerElement algorithm;
    // The outer algorithm lies outside the signed bytes, so a change to it would not by itself
    // break the signature. Comparing it, header and parameters included, with the copy inside the
    // TBSCertificate ties down the identifier handed back. Sizes go first to keep memcmp within
    // both elements.
    if (!VDer::ReadAt(tbs.End(), certificate.End(), &algorithm) || algorithm.tag != VDer::kTagSequence ||
        algorithm.Size() != signedAlgorithm.Size() ||
        std::memcmp(algorithm.start, signedAlgorithm.start, size_t(algorithm.Size())) != 0)
        return false;
    VDerElement identifier;
    if (!VDer::ReadAt(algorithm.Content(), algorithm.End(), &identifier) || identifier.tag != VDer::kTagOid)
        return false;
    *oid = identifier.Content();
    *oidLength = identifier.content;
    VDerElement value;
    // The signature must be the certificate's last element and made of whole octets. A BIT STRING
    // with nothing after the unused-bits octet passes with length 0, which
    // VX509VerifyCertSignature then refuses. *oid is already set here, so a false result can leave
    // it changed.
    if (!VDer::ReadAt(algorithm.End(), certificate.End(), &value) || value.tag != VDer::kTagBitString ||
        value.End() != certificate.End() || value.content < 1 || value.Content()[0] != 0)
        return false;
    *signature = value.Content() + 1;
    *signatureLength = value.content - 1;
    return true;
}

bool VX509Certificate::ReadEd25519Key(const uint8_t* der, int32_t length, uint8_t* key) {
    const uint8_t* spki;
    int32_t spkiLength;
    const uint8_t* bits;
    int32_t bitsLength;
    // An Ed25519 public key is 32 bytes with no form octet, so any other length is refused before
    // the fixed-size copy.
    if (!key || !FindSpki(der, length, &spki, &spkiLength) ||
        !X509ReadSpki(spki, spkiLength, X509SpkiKind::kEd25519, &bits, &bitsLength) || bitsLength != 32)
        return false;
    std::memcpy(key, bits, 32);
    return true;
}

bool VX509Certificate::ReadP256Key(const uint8_t* der, int32_t length, uint8_t* xy) {
    return X509ReadCertificatePoint(der, length, X509SpkiKind::kP256, 32, xy);
}

bool VX509Certificate::ReadP256SpkiKey(const uint8_t* spki, int32_t length, uint8_t* xy) {
    // Starts at the SubjectPublicKeyInfo itself, so `length` must be exactly that element's size.
    return X509ReadPoint(spki, length, X509SpkiKind::kP256, 32, xy);
}

bool VX509Certificate::ReadP384Key(const uint8_t* der, int32_t length, uint8_t* xy) {
    return X509ReadCertificatePoint(der, length, X509SpkiKind::kP384, 48, xy);
}

bool VX509Certificate::ReadP521Key(const uint8_t* der, int32_t length, uint8_t* xy) {
    // 521 bits need 66 bytes, as 65 hold only 520, so `xy` must have room for 132.
    return X509ReadCertificatePoint(der, length, X509SpkiKind::kP521, 66, xy);
}

bool VX509Certificate::ReadRsaKey(const uint8_t* der, int32_t length, uint8_t* modulus,
                                  int32_t modulusCapacity, int32_t* modulusLength, uint8_t* exponent,
                                  int32_t exponentCapacity, int32_t* exponentLength) {
    if (!modulus || !modulusLength || !exponent || !exponentLength) return false;
    const uint8_t* spki;
    int32_t spkiLength;
    const uint8_t* bits;
    int32_t bitsLength;
    if (!FindSpki(der, length, &spki, &spkiLength) ||
        !X509ReadSpki(spki, spkiLength, X509SpkiKind::kRsa, &bits, &bitsLength))
        return false;
    VDerElement key;
    // The BIT STRING wraps a further DER structure, a SEQUENCE of modulus and exponent, which must
    // fill it completely.
    if (bitsLength < 2 || !VDer::ReadAt(bits, bits + bitsLength, &key) || key.tag != VDer::kTagSequence ||
        key.Size() != bitsLength)
        return false;
    // The return value is the encoded size to step over, negative on refusal; the number's own
    // length goes to *modulusLength.
    const int32_t modulusSize =
        VDer::ReadUnsignedInteger(key.Content(), key.content, modulus, modulusCapacity, modulusLength);
    if (modulusSize < 0) return false;
    const uint8_t* next = key.Content() + modulusSize;
    const int32_t exponentSize = VDer::ReadUnsignedInteger(next, int32_t(key.End() - next), exponent,
                                                           exponentCapacity, exponentLength);
    // The exponent must end the SEQUENCE. For a 2048-bit modulus with its leading zero, the first
    // element takes 4 + 257 = 261 bytes and the exponent 65537 takes 5, so the content must be 266
    // bytes.
    return exponentSize >= 0 && next + exponentSize == key.End();
}

bool VX509Certificate::Parse(const uint8_t* der, int32_t length, VX509Certificate* out) {
    if (!der || length < 1 || !out) return false;
    out->hasSubjectHash = 0;
    const uint8_t* subject;
    int32_t subjectLength;
    // An empty Name is only a two-byte header and gets no digest; otherwise all certificates with
    // empty subjects would share one. A missing subject does not fail Parse.
    if (FindSubject(der, length, &subject, &subjectLength) && subjectLength > 2) {
        VSha256::Digest(subject, subjectLength, out->subjectHash);
        out->hasSubjectHash = 1;
    }
    // Each reader refuses the other key kinds and writes its own slot, so at most one succeeds and
    // their order does not affect the key type.
    if (ReadEd25519Key(der, length, out->ed25519Key)) {
        out->keyType = kVX509KeyEd25519;
    } else if (ReadP256Key(der, length, out->p256Key)) {
        out->keyType = kVX509KeyP256;
    } else if (ReadP384Key(der, length, out->p384Key)) {
        out->keyType = kVX509KeyP384;
    } else if (ReadP521Key(der, length, out->p521Key)) {
        out->keyType = kVX509KeyP521;
    } else if (ReadRsaKey(der, length, out->rsaModulus, kRsaModulusCapacity, &out->rsaModulusLength,
                          out->rsaExponent, kRsaExponentCapacity, &out->rsaExponentLength)) {
        out->keyType = kVX509KeyRsa;
    } else {
        // The record is not usable now, although the subject digest may already be filled in.
        return false;
    }
    return true;
}

bool VX509Certificate::ReadValidity(const uint8_t* der, int32_t length, uint8_t* notBefore,
                                    int32_t notBeforeCapacity, int32_t* notBeforeLength, uint8_t* notAfter,
                                    int32_t notAfterCapacity, int32_t* notAfterLength, int32_t* notBeforeKind,
                                    int32_t* notAfterKind) {
    if (!notBefore || !notBeforeLength || !notAfter || !notAfterLength) return false;
    VDerElement certificate, tbs, validity;
    if (!VDer::ReadOuterAndTbs(der, length, &certificate, &tbs) || !VDer::ReadTbsField(tbs, 3, &validity) ||
        validity.tag != VDer::kTagSequence || validity.content <= 1)
        return false;
    auto isTime = [](const VDerElement& t) {
        return t.tag == VDer::kTagUtcTime || t.tag == VDer::kTagGeneralizedTime;
    };
    VDerElement before, after;
    // The capacity is compared before the copy, so a text that is too long is refused, not cut
    // short.
    if (!VDer::ReadAt(validity.Content(), validity.End(), &before) || !isTime(before) ||
        before.content > notBeforeCapacity)
        return false;
    std::memcpy(notBefore, before.Content(), size_t(before.content));
    *notBeforeLength = before.content;
    if (notBeforeKind) *notBeforeKind = before.tag == VDer::kTagGeneralizedTime ? 1 : 0;
    // notAfter has to end the SEQUENCE, so a third element is refused. The notBefore outputs are
    // already written by then and mean nothing if this fails.
    if (!VDer::ReadAt(before.End(), validity.End(), &after) || !isTime(after) ||
        after.End() != validity.End() || after.content > notAfterCapacity)
        return false;
    std::memcpy(notAfter, after.Content(), size_t(after.content));
    *notAfterLength = after.content;
    if (notAfterKind) *notAfterKind = after.tag == VDer::kTagGeneralizedTime ? 1 : 0;
    return true;
}

bool VX509Certificate::IsValidAt(const uint8_t* der, int32_t length, const uint8_t* now) {
    if (!der || !now) return false;
    uint8_t before[kTimeCapacity], after[kTimeCapacity];
    int32_t beforeLength, afterLength, beforeKind, afterKind;
    uint8_t from[14], until[14];
    // Both bounds become 14 digits first, because a UTCTime with its two-digit year cannot be
    // compared with `now` directly. `now` itself must have 14 readable bytes; its content is not
    // checked.
    if (!ReadValidity(der, length, before, kTimeCapacity, &beforeLength, after, kTimeCapacity, &afterLength,
                      &beforeKind, &afterKind) ||
        !VX509NormalizeTime(before, beforeLength, beforeKind == 1, from) ||
        !VX509NormalizeTime(after, afterLength, afterKind == 1, until))
        return false;
    // Both bounds are inclusive; the digit strings compare in time order.
    return std::memcmp(now, from, 14) >= 0 && std::memcmp(now, until, 14) <= 0;
}

bool VX509NormalizeTime(const uint8_t* text, int32_t length, bool generalized, uint8_t* out) {
    if (!text || !out || length < 1) return false;
    // The 'Z' is dropped before counting, so a 13-character UTCTime leaves the 12 digits wanted.
    // The check for length < 1 above keeps this index from going below zero.
    if (text[length - 1] == 'Z') --length;
    const int32_t digits = generalized ? 14 : 12;
    if (length != digits) return false;
    for (int32_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    if (generalized) {
        std::memcpy(out, text, 14);
        return true;
    }
    // "491231235959" becomes 20491231235959, while "500101000000" becomes 19500101000000.
    const bool twentyFirstCentury = (text[0] - '0') * 10 + (text[1] - '0') < 50;
    out[0] = twentyFirstCentury ? '2' : '1';
    out[1] = twentyFirstCentury ? '0' : '9';
    std::memcpy(out + 2, text, 12);
    return true;
}
