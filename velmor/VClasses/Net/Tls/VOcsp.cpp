/*
 * Decides whether an OCSP response speaks for a given leaf certificate and hands out the status it
 * states. VOcspVerifyResponse unwraps the response layer by layer with OcspRead, OcspFirst and
 * OcspNext, checks that the issuer signed the leaf, picks the matching entry, tests its times and
 * last of all verifies the signature, made by the issuer or by a certificate it delegated. The
 * parsed elements are views into the response, so that buffer must stay in place during the call.
 * VOcspHashForCertId and VOcspResponderMatches serve this path and can also be called from
 * outside.
 */
#include "Net/Tls/VOcsp.h"

#include "Crypto/VSha1.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"
#include "Net/Tls/VDer.h"
#include "Net/Tls/VX509Certificate.h"
#include "Net/Tls/VX509Chain.h"
#include "Net/Tls/VX509Responder.h"

#include <cstring>

namespace {

constexpr uint8_t kOcspOidBasic[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
constexpr uint8_t kOcspOidSha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
constexpr uint8_t kOcspOidSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr uint8_t kOcspOidSha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr uint8_t kOcspOidSha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
constexpr uint8_t kOcspOidKpOcspSigning[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};

constexpr uint8_t kOcspTagEnumerated = 0x0A;
constexpr uint8_t kOcspTagExplicit0 = 0xA0;
constexpr uint8_t kOcspTagExplicit1 = 0xA1;
// Shares 0xA1 with the extensions wrapper; the position in the structure tells which one is meant.
constexpr uint8_t kOcspTagByName = 0xA1;
constexpr uint8_t kOcspTagByKey = 0xA2;
// Three octets reach at most 16777215, so a length always fits int32_t.
constexpr int32_t kOcspMaxLengthOctets = 3;

// One element of the response. Responses are read more leniently than certificates: a long-form
// length of 1 to 3 octets is taken even when a shorter form would do.
struct OcspElement {
    const uint8_t* start = nullptr;
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    int32_t length = 0;
    [[nodiscard]] const uint8_t* End() const { return content + length; }
};

// Fills e only once all checks have passed, and OcspNext takes End() before that, so a caller may
// pass the same element as previous and next. 30 81 05 is taken here with header 3 and length 5,
// where VDer::ReadHeader refuses it.
bool OcspRead(const uint8_t* p, const uint8_t* end, OcspElement* e) {
    if (!p || p >= end || end - p < 2) return false;
    if ((p[0] & 0x1F) == 0x1F) return false;
    const int64_t avail = end - p;
    int64_t header = 2, length = p[1];
    if (p[1] >= 0x80) {
        const int32_t n = p[1] & 0x7F;
        if (n == 0 || n > kOcspMaxLengthOctets || avail < 2 + n) return false;
        length = 0;
        for (int32_t i = 0; i < n; ++i) length = (length << 8) | p[2 + i];
        header = 2 + n;
    }
    if (length > avail - header) return false;
    e->start = p;
    e->tag = p[0];
    e->content = p + header;
    e->length = int32_t(length);
    return true;
}

// The first element inside `parent`, which must have at least 2 content bytes.
bool OcspFirst(const OcspElement& parent, OcspElement* first) {
    return parent.length >= 2 && OcspRead(parent.content, parent.End(), first);
}

// The element after `previous` inside `parent`.
bool OcspNext(const OcspElement& previous, const OcspElement& parent, OcspElement* next) {
    // False covers both a malformed element and none left, so where an element is optional the
    // callers compare End() with the parent's end first.
    return OcspRead(previous.End(), parent.End(), next);
}

template <size_t N> bool OcspIsOid(const OcspElement& e, const uint8_t (&oid)[N]) {
    return e.tag == VDer::kTagOid && e.length == int32_t(N) && std::memcmp(e.content, oid, N) == 0;
}

bool OcspSame(const uint8_t* a, int32_t aLength, const uint8_t* b, int32_t bLength) {
    return aLength == bLength && std::memcmp(a, b, size_t(aLength)) == 0;
}

// An extensions wrapper ([1] explicit, ending its parent) holding one SEQUENCE of Extensions;
// a critical one refuses, since none is understood. Nonces are accepted and never compared.
bool OcspExtensions(const OcspElement& wrapper, const uint8_t* parentEnd) {
    OcspElement list;
    if (wrapper.tag != kOcspTagExplicit1 || wrapper.End() != parentEnd || !OcspFirst(wrapper, &list) ||
        list.tag != VDer::kTagSequence || list.End() != wrapper.End())
        return false;
    for (const uint8_t* p = list.content; p < list.End();) {
        OcspElement ext, oid, e;
        if (!OcspRead(p, list.End(), &ext) || ext.tag != VDer::kTagSequence || !OcspFirst(ext, &oid) ||
            oid.tag != VDer::kTagOid || oid.length < 1 || !OcspNext(oid, ext, &e))
            return false;
        p = ext.End();
        if (e.tag == VDer::kTagBoolean) {
            // DER omits a critical flag that is FALSE, yet one spelled out as 00 is accepted; any
            // other value marks a critical extension and refuses.
            if (e.length != 1 || e.content[0] != 0x00 || !OcspNext(e, ext, &e)) return false;
        }
        if (e.tag != VDer::kTagOctetString || e.End() != ext.End()) return false;
    }
    return true;
}

// A serialNumber's content without its leading zero octets (one kept).
void OcspTrimSerial(const uint8_t** p, int32_t* length) {
    // 00 00 8F becomes 8F while a lone 00 stays, so serials padded differently still compare
    // equal.
    while (*length > 1 && (*p)[0] == 0x00) {
        ++*p;
        --*length;
    }
}

// The parts of a SingleResponse the verdict uses.
struct OcspSingle {
    // hashOid names the digest the responder used for nameHash and keyHash. nextUpdate holds a
    // usable value only when hasNextUpdate is set.
    OcspElement hashOid, nameHash, keyHash, serial, status, thisUpdate, nextUpdate;
    bool hasNextUpdate = false;
};

// Follows the order CertID, certStatus, thisUpdate, optional [0] nextUpdate, optional [1]
// extensions. On false, s may be partly filled and must be dropped.
bool OcspParseSingle(const OcspElement& single, OcspSingle* s) {
    OcspElement certId, algorithm, e;
    if (single.tag != VDer::kTagSequence || !OcspFirst(single, &certId) || certId.tag != VDer::kTagSequence ||
        !OcspFirst(certId, &algorithm) || algorithm.tag != VDer::kTagSequence ||
        !OcspFirst(algorithm, &s->hashOid) || s->hashOid.tag != VDer::kTagOid)
        return false;
    if (!OcspNext(algorithm, certId, &s->nameHash) || s->nameHash.tag != VDer::kTagOctetString ||
        !OcspNext(s->nameHash, certId, &s->keyHash) || s->keyHash.tag != VDer::kTagOctetString ||
        !OcspNext(s->keyHash, certId, &s->serial) || s->serial.tag != VDer::kTagInteger)
        return false;
    // certStatus: any context-specific tag; revocation details are never read.
    if (!OcspNext(certId, single, &s->status) || (s->status.tag & 0xC0) != 0x80 ||
        !OcspNext(s->status, single, &s->thisUpdate) || s->thisUpdate.tag != VDer::kTagGeneralizedTime)
        return false;
    const uint8_t* p = s->thisUpdate.End();
    if (p == single.End()) return true;
    if (!OcspRead(p, single.End(), &e)) return false;
    if (e.tag == kOcspTagExplicit0) {
        if (!OcspFirst(e, &s->nextUpdate) || s->nextUpdate.tag != VDer::kTagGeneralizedTime ||
            s->nextUpdate.End() != e.End())
            return false;
        s->hasNextUpdate = true;
        if (e.End() == single.End()) return true;
        if (!OcspRead(e.End(), single.End(), &e)) return false;
    }
    // What is left can only be the extensions, and OcspExtensions insists that they end the entry,
    // so an unexpected trailing element is refused.
    return OcspExtensions(e, single.End());
}

bool OcspMatches(const OcspSingle& s, const uint8_t* serial, int32_t serialLength, const uint8_t* issuerName,
                 int32_t issuerNameLength, const uint8_t* issuerKey, int32_t issuerKeyLength) {
    const uint8_t* ours = serial;
    int32_t oursLength = serialLength;
    const uint8_t* theirs = s.serial.content;
    int32_t theirsLength = s.serial.length;
    if (oursLength < 1 || theirsLength < 1) return false;
    OcspTrimSerial(&ours, &oursLength);
    OcspTrimSerial(&theirs, &theirsLength);
    // Comparing the serial first spares the hashing for entries about other certificates. A serial
    // is unique only within one issuer, so the name and key hashes below must agree too.
    if (!OcspSame(ours, oursLength, theirs, theirsLength)) return false;
    uint8_t digest[kVOcspMaxDigest];
    // The response chooses the hash. An unsupported one gives 0 and counts as no match, so the
    // search goes on to the next entry.
    int32_t n = VOcspHashForCertId(s.hashOid.content, s.hashOid.length, issuerName, issuerNameLength, digest);
    if (n == 0 || !OcspSame(digest, n, s.nameHash.content, s.nameHash.length)) return false;
    n = VOcspHashForCertId(s.hashOid.content, s.hashOid.length, issuerKey, issuerKeyLength, digest);
    return n != 0 && OcspSame(digest, n, s.keyHash.content, s.keyHash.length);
}

// The signed parts of the BasicOCSPResponse.
struct OcspSigned {
    // After parsing, algorithm holds the OID element rather than its enclosing SEQUENCE, and
    // signature still has the BIT STRING's unused-bits octet in front.
    OcspElement tbs, algorithm, signature, certs;
    bool hasCerts = false;
};

// A carried certificate that may sign for `issuer`: delegated by it for OCSP signing, valid now,
// and the signer of the response.
bool OcspDelegate(const uint8_t* der, int32_t length, const OcspSigned& b, const OcspElement& responderId,
                  const uint8_t* issuerSubject, int32_t issuerSubjectLength, const VX509Certificate& issuer,
                  const uint8_t* now) {
    const uint8_t* name;
    int32_t nameLength;
    // Name equality alone proves nothing, so the issuer's signature on the certificate is verified
    // too. The extended key usage sets a delegate apart from other certificates of the same
    // issuer, and the responder ID ties it to this response.
    if (!VX509Certificate::FindIssuer(der, length, &name, &nameLength) ||
        !OcspSame(name, nameLength, issuerSubject, issuerSubjectLength) ||
        !VOcspResponderMatches(responderId.tag, responderId.content, responderId.length, der, length) ||
        VX509HasUnknownCriticalExtension(der, length) || VX509CheckKeyUsage(der, length, 0x80, 1) == 0 ||
        !VX509VerifyCertSignature(der, length, &issuer) ||
        !VX509HasExtendedKeyUsage(der, length, kOcspOidKpOcspSigning,
                                  int32_t(sizeof kOcspOidKpOcspSigning)) ||
        !VX509Certificate::IsValidAt(der, length, now))
        return false;
    VX509Certificate responder{};
    // The signature covers the tbs element with its header, hence start to End(); the + 1 skips
    // the unused-bits octet, already known to be 0.
    return VX509Certificate::Parse(der, length, &responder) &&
           VX509VerifySignature(&responder, b.algorithm.content, b.algorithm.length, b.tbs.start,
                                int32_t(b.tbs.End() - b.tbs.start), b.signature.content + 1,
                                b.signature.length - 1);
}

}  // namespace

// now is 14 bytes in the layout VX509NormalizeTime writes; reason may be null, status may not. A
// true result means that the response is validly signed and current, not that the certificate is
// good: the caller must still look at *status.
bool VOcspVerifyResponse(const uint8_t* response, int32_t responseLength, const uint8_t* leaf,
                         int32_t leafLength, const uint8_t* issuer, int32_t issuerLength, const uint8_t* now,
                         int32_t* status, int32_t* reason) {
    // Malformed is the preset reason, so a plain return false reports it and fail() is needed only
    // for the others.
    if (status) *status = kVOcspStatusNone;
    if (reason) *reason = kVOcspReasonMalformed;
    const auto fail = [reason](int32_t code) {
        if (reason) *reason = code;
        return false;
    };
    if (!response || responseLength < 8 || !leaf || leafLength < 1 || !issuer || issuerLength < 1 || !now ||
        !status)
        return false;

    // OCSPResponse: responseStatus, then responseBytes of the basic type.
    OcspElement top, responseStatus, bytesWrapper, responseBytes, type, octets, basic;
    if (!OcspRead(response, response + responseLength, &top) || top.tag != VDer::kTagSequence ||
        !OcspFirst(top, &responseStatus) || responseStatus.tag != kOcspTagEnumerated ||
        responseStatus.length < 1)
        return false;
    // An error response has no responseBytes, so this comes before they are required; otherwise it
    // would be reported as malformed.
    if (responseStatus.content[0] != 0) return fail(kVOcspReasonNotSuccessful);
    if (!OcspNext(responseStatus, top, &bytesWrapper) || bytesWrapper.tag != kOcspTagExplicit0 ||
        !OcspFirst(bytesWrapper, &responseBytes) || responseBytes.tag != VDer::kTagSequence ||
        !OcspFirst(responseBytes, &type) || !OcspIsOid(type, kOcspOidBasic) ||
        !OcspNext(type, responseBytes, &octets) || octets.tag != VDer::kTagOctetString || octets.length < 2 ||
        !OcspFirst(octets, &basic) || basic.tag != VDer::kTagSequence)
        return false;

    // BasicOCSPResponse: tbsResponseData, signatureAlgorithm, signature, optional certs.
    OcspSigned b;
    OcspElement algorithmOid;
    // The BIT STRING needs its unused-bits octet, which must be 0, and at least one octet of
    // signature; the later + 1 and - 1 depend on that.
    if (!OcspFirst(basic, &b.tbs) || b.tbs.tag != VDer::kTagSequence ||
        !OcspNext(b.tbs, basic, &b.algorithm) || b.algorithm.tag != VDer::kTagSequence ||
        !OcspFirst(b.algorithm, &algorithmOid) || algorithmOid.tag != VDer::kTagOid ||
        !OcspNext(b.algorithm, basic, &b.signature) || b.signature.tag != VDer::kTagBitString ||
        b.signature.length < 2 || b.signature.content[0] != 0)
        return false;
    // Has to wait until the signature is found, because OcspNext steps over the whole
    // AlgorithmIdentifier to reach it.
    b.algorithm = algorithmOid;
    OcspElement certsWrapper;
    // Certificates are optional: if the wrapper is missing or unreadable, hasCerts stays false and
    // only the issuer itself can be the signer.
    if (b.signature.End() < basic.End() && OcspRead(b.signature.End(), basic.End(), &certsWrapper) &&
        certsWrapper.tag == kOcspTagExplicit0 && OcspFirst(certsWrapper, &b.certs) &&
        b.certs.tag == VDer::kTagSequence)
        b.hasCerts = true;

    // ResponseData: version, responderID, producedAt, responses, responseExtensions.
    OcspElement e, responderId, producedAt, responses;
    if (!OcspFirst(b.tbs, &e)) return false;
    if (e.tag == kOcspTagExplicit0 && !OcspNext(e, b.tbs, &e)) return false;
    responderId = e;
    if ((responderId.tag != kOcspTagByName && responderId.tag != kOcspTagByKey) ||
        !OcspNext(responderId, b.tbs, &producedAt) || producedAt.tag != VDer::kTagGeneralizedTime ||
        !OcspNext(producedAt, b.tbs, &responses) || responses.tag != VDer::kTagSequence)
        return false;
    if (responses.End() < b.tbs.End()) {
        OcspElement extensions;
        if (!OcspNext(responses, b.tbs, &extensions) || !OcspExtensions(extensions, b.tbs.End()))
            return false;
    }

    const uint8_t *serial, *leafIssuer, *issuerKey, *issuerSubject;
    int32_t serialLength, leafIssuerLength, issuerKeyLength, issuerSubjectLength;
    if (!VX509Certificate::FindSerial(leaf, leafLength, &serial, &serialLength) ||
        !VX509Certificate::FindIssuer(leaf, leafLength, &leafIssuer, &leafIssuerLength) ||
        !VX509Certificate::FindPublicKeyBits(issuer, issuerLength, &issuerKey, &issuerKeyLength))
        return false;
    // An empty list is well formed but names no certificate, so it is reported as no match.
    if (responses.length == 0) return fail(kVOcspReasonNoMatch);

    // The certificate passed as the issuer must have issued the leaf; otherwise any certificate
    // placed second could vouch for the leaf with its own key.
    VX509Certificate issuerRecord{};
    if (!VX509Certificate::Parse(issuer, issuerLength, &issuerRecord) ||
        !VX509Certificate::FindSubject(issuer, issuerLength, &issuerSubject, &issuerSubjectLength) ||
        !OcspSame(issuerSubject, issuerSubjectLength, leafIssuer, leafIssuerLength) ||
        !VX509VerifyCertSignature(leaf, leafLength, &issuerRecord))
        return fail(kVOcspReasonSigner);

    // The first SingleResponse naming the leaf; every one before it must parse.
    OcspSingle match;
    bool matched = false;
    for (const uint8_t* p = responses.content; p < responses.End() && !matched;) {
        OcspElement single;
        OcspSingle s;
        if (!OcspRead(p, responses.End(), &single) || !OcspParseSingle(single, &s)) return false;
        p = single.End();
        if (OcspMatches(s, serial, serialLength, leafIssuer, leafIssuerLength, issuerKey, issuerKeyLength)) {
            match = s;
            matched = true;
        }
    }
    if (!matched) return fail(kVOcspReasonNoMatch);
    // The low five bits are the tag number: 0x80 gives 0 for good, 0xA1 gives 1 for revoked and
    // 0x82 gives 2 for unknown. This number goes out unchanged as *status.
    const int32_t certStatus = match.status.tag & 0x1F;
    if (certStatus > kVOcspStatusUnknown) return false;

    uint8_t thisUpdate[14], nextUpdate[14];
    // nextUpdate stays uninitialized when the entry has none, so each use of it tests
    // hasNextUpdate first.
    if (!VX509NormalizeTime(match.thisUpdate.content, match.thisUpdate.length, true, thisUpdate) ||
        (match.hasNextUpdate &&
         !VX509NormalizeTime(match.nextUpdate.content, match.nextUpdate.length, true, nextUpdate)))
        return false;
    // The fixed width lets memcmp compare the values as times, and a now equal to either limit
    // passes. Without nextUpdate only the lower limit applies.
    if (std::memcmp(thisUpdate, now, 14) > 0 || (match.hasNextUpdate && std::memcmp(now, nextUpdate, 14) > 0))
        return fail(kVOcspReasonTime);

    bool signedOk = VOcspResponderMatches(responderId.tag, responderId.content, responderId.length, issuer,
                                          issuerLength) &&
                    VX509VerifySignature(&issuerRecord, b.algorithm.content, b.algorithm.length, b.tbs.start,
                                         int32_t(b.tbs.End() - b.tbs.start), b.signature.content + 1,
                                         b.signature.length - 1);
    // Runs only if the issuer itself did not sign. An unreadable entry ends the search, and the
    // failure is then reported as a signer problem, not as a malformed response.
    for (const uint8_t* p = b.certs.content; !signedOk && b.hasCerts && p < b.certs.End();) {
        OcspElement cert;
        if (!OcspRead(p, b.certs.End(), &cert) || cert.tag != VDer::kTagSequence) break;
        p = cert.End();
        signedOk = OcspDelegate(cert.start, int32_t(cert.End() - cert.start), b, responderId, issuerSubject,
                                issuerSubjectLength, issuerRecord, now);
    }
    // Entry, times and status were read before the signature was checked, so the status may be
    // handed out only after this line.
    if (!signedOk) return fail(kVOcspReasonSigner);
    *status = certStatus;
    if (reason) *reason = kVOcspReasonVerified;
    return true;
}

// Returns the digest length, or 0 with out untouched for an unknown OID or a bad argument. out
// needs room for 64 bytes, as the OID decides which digest is written.
int32_t VOcspHashForCertId(const uint8_t* oid, int32_t oidLength, const uint8_t* data, int32_t dataLength,
                           uint8_t* out) {
    if (!oid || oidLength < 1 || !data || dataLength < 0 || !out) return 0;
    if (OcspSame(oid, oidLength, kOcspOidSha1, int32_t(sizeof kOcspOidSha1))) {
        VSha1::Digest(data, dataLength, out);
        return 20;
    }
    if (OcspSame(oid, oidLength, kOcspOidSha256, int32_t(sizeof kOcspOidSha256))) {
        VSha256::Digest(data, dataLength, out);
        return 32;
    }
    if (OcspSame(oid, oidLength, kOcspOidSha384, int32_t(sizeof kOcspOidSha384))) {
        VSha384::DigestBytes(data, dataLength, out);
        return 48;
    }
    if (OcspSame(oid, oidLength, kOcspOidSha512, int32_t(sizeof kOcspOidSha512))) {
        VSha512::DigestBytes(data, dataLength, out);
        return 64;
    }
    return 0;
}

// content is what the [1] or [2] wrapper encloses: a whole Name, compared byte for byte with the
// subject, or an OCTET STRING with a key hash.
bool VOcspResponderMatches(uint8_t tag, const uint8_t* content, int32_t contentLength, const uint8_t* der,
                           int32_t length) {
    if (!content || contentLength < 1 || !der || length < 1) return false;
    if (tag == kOcspTagByName) {
        const uint8_t* subject;
        int32_t subjectLength;
        return VX509Certificate::FindSubject(der, length, &subject, &subjectLength) &&
               OcspSame(subject, subjectLength, content, contentLength);
    }
    if (tag != kOcspTagByKey) return false;
    OcspElement keyHash;
    const uint8_t* bits;
    int32_t bitsLength;
    // With a short-form length the key hash is 04 14 and 20 octets, 22 in all. OCSP fixes SHA-1
    // for this field, whatever hash the CertID uses.
    if (contentLength < 2 || !OcspRead(content, content + contentLength, &keyHash) ||
        keyHash.tag != VDer::kTagOctetString || keyHash.End() != content + contentLength ||
        keyHash.length != 20 || !VX509Certificate::FindPublicKeyBits(der, length, &bits, &bitsLength))
        return false;
    uint8_t digest[20];
    VSha1::Digest(bits, bitsLength, digest);
    return std::memcmp(digest, keyHash.content, 20) == 0;
}
