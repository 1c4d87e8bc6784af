/*
 * Reads RSA private keys from DER or PEM, signs with RSA, P-256, P-384 or Ed25519 keys, and
 * prepares what a TLS 1.3 client sends to authenticate itself. A parsed key is plain data with
 * lengths beside its arrays; RSA signing converts it to big numbers for each signature. A client's
 * certificates are split and put in leaf-first order, using the key to find the leaf. The message
 * builders then frame the certificates, sign the padded transcript hash through Sign, and frame
 * the signature. Parsers wipe their output before reading, so a refused key leaves nothing behind.
 */
#include "Net/Tls/VTlsPrivateKey.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"
#include "Crypto/VEcdsaDer.h"
#include "Crypto/VEd25519.h"
#include "Crypto/VP256.h"
#include "Crypto/VPem.h"
#include "Crypto/VP384.h"
#include "Crypto/VRsa.h"
#include "Crypto/VRsaKey.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"
#include "Net/Tls/VDer.h"
#include "Net/Tls/VTlsCodec.h"
#include "Net/Tls/VX509Certificate.h"

#include <cstring>

// Zeroes the object as raw bytes, and CopyFrom copies it the same way. The class must therefore
// stay plain data: a member owning memory would leak here and end up with two owners there.
void VTlsPrivateKey::Wipe() { VSecureZero(this, sizeof *this); }

void VTlsPrivateKey::CopyFrom(const VTlsPrivateKey& source) {
    // Must come before the wipe, which would otherwise destroy the source of a self-copy.
    if (&source == this) return;
    Wipe();
    std::memcpy(static_cast<void*>(this), &source, sizeof *this);
}

namespace {

// TLS SignatureScheme code points. The PKCS#1 v1.5 codes are left out, so an RSA key signs with
// PSS only.
constexpr uint16_t kRsaPssSha256 = 0x0804;
constexpr uint16_t kRsaPssSha384 = 0x0805;
constexpr uint16_t kRsaPssSha512 = 0x0806;
constexpr uint16_t kEcdsaP256 = 0x0403;
constexpr uint16_t kEcdsaP384 = 0x0503;
constexpr uint16_t kEd25519Scheme = 0x0807;

// The one table of which key type may use which scheme. Each elliptic key type has a single
// scheme, while RSA may take any of three hashes.
bool SignsWith(int32_t type, uint16_t scheme) {
    switch (type) {
    case VTlsPrivateKey::kRsa:
        return scheme == kRsaPssSha256 || scheme == kRsaPssSha384 || scheme == kRsaPssSha512;
    case VTlsPrivateKey::kP256: return scheme == kEcdsaP256;
    case VTlsPrivateKey::kP384: return scheme == kEcdsaP384;
    case VTlsPrivateKey::kEd25519: return scheme == kEd25519Scheme;
    default: return false;
    }
}

bool SignRsa(const VTlsPrivateKey& key, uint16_t scheme, const uint8_t* message, int32_t length, uint8_t* out,
             int32_t capacity, int32_t* outLength) {
    // An RSA signature is as long as the modulus, for example 256 bytes for a 2048-bit key, so the
    // room is checked before any signing.
    if (capacity < key.modulusLength) return false;
    VRsaKey rsa;
    bool ok = VTlsPrivateKey::ToRsaKey(key, &rsa);
    if (ok) {
        if (scheme == kRsaPssSha256) ok = VRsa::SignPssSha256(rsa, message, length, out, 32);
        else if (scheme == kRsaPssSha384) ok = VRsa::SignPssSha384(rsa, message, length, out, 48);
        else if (scheme == kRsaPssSha512) ok = VRsa::SignPssSha512(rsa, message, length, out, 64);
        else ok = false;
    }
    if (ok) *outLength = key.modulusLength;
    return ok;
}

// A non-negative INTEGER of at most capacity octets (one leading zero dropped) read from *p,
// which moves past it.
bool ReadKeyInteger(const uint8_t** p, const uint8_t* end, uint8_t* out, int32_t capacity, int32_t* length) {
    VDerElement element;
    // A set top bit means a negative number in DER: 02 01 80 is -128 and is refused, while 128 is
    // written 02 02 00 80 and passes.
    if (!VDer::ReadAt(*p, end, &element) || element.tag != VDer::kTagInteger || element.content < 1 ||
        (element.Content()[0] & 0x80) != 0)
        return false;
    // The read must consume exactly this element. *p moves only on success, but out may already be
    // partly written, which the wipe in ReadRsaDer cleans up.
    if (VDer::ReadUnsignedInteger(*p, element.Size(), out, capacity, length) != element.Size()) return false;
    *p = element.End();
    return true;
}

// Accepts a one-octet zero only. As the version of an RSAPrivateKey this turns away multi-prime
// keys, which carry version 1.
bool IsZeroInteger(const uint8_t* p, const uint8_t* end, const uint8_t** next) {
    VDerElement element;
    if (!VDer::ReadAt(p, end, &element) || element.tag != VDer::kTagInteger || element.content != 1 ||
        element.Content()[0] != 0)
        return false;
    *next = element.End();
    return true;
}

// RSAPrivateKey ::= SEQUENCE { version 0, n, e, d, p, q, dP, dQ, qInv } spanning exactly [p, end).
bool ReadPkcs1(const uint8_t* p, const uint8_t* end, VTlsPrivateKey* out) {
    VDerElement sequence;
    if (!VDer::ReadAt(p, end, &sequence) || sequence.tag != VDer::kTagSequence || sequence.End() != end)
        return false;
    const uint8_t* at = sequence.Content();
    constexpr int32_t kMax = VTlsPrivateKey::kMaxModulus;
    // The order of the reads is the order of the encoding, since each one advances `at` for the
    // next. The final comparison refuses extra elements after the coefficient.
    return IsZeroInteger(at, end, &at) && ReadKeyInteger(&at, end, out->modulus, kMax, &out->modulusLength) &&
           ReadKeyInteger(&at, end, out->publicExponent, int32_t(sizeof out->publicExponent),
                          &out->publicExponentLength) &&
           ReadKeyInteger(&at, end, out->privateExponent, kMax, &out->privateExponentLength) &&
           ReadKeyInteger(&at, end, out->primeP, kMax, &out->primePLength) &&
           ReadKeyInteger(&at, end, out->primeQ, kMax, &out->primeQLength) &&
           ReadKeyInteger(&at, end, out->exponentP, kMax, &out->exponentPLength) &&
           ReadKeyInteger(&at, end, out->exponentQ, kMax, &out->exponentQLength) &&
           ReadKeyInteger(&at, end, out->coefficient, kMax, &out->coefficientLength) && at == end;
}

// PrivateKeyInfo ::= SEQUENCE { version 0, AlgorithmIdentifier { rsaEncryption, NULL },
// OCTET STRING RSAPrivateKey, [0] attributes OPTIONAL }.
bool ReadPkcs8(const uint8_t* p, const uint8_t* end, VTlsPrivateKey* out) {
    static constexpr uint8_t kRsaEncryption[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                 0xF7, 0x0D, 0x01, 0x01, 0x01};
    VDerElement sequence, algorithm, key;
    if (!VDer::ReadAt(p, end, &sequence) || sequence.tag != VDer::kTagSequence || sequence.End() != end)
        return false;
    const uint8_t* at = sequence.Content();
    if (!IsZeroInteger(at, end, &at) || !VDer::ReadAt(at, end, &algorithm) ||
        algorithm.tag != VDer::kTagSequence)
        return false;
    const int32_t oidLength = int32_t(sizeof kRsaEncryption);
    // The algorithm parameters may be absent or an encoded NULL, so the content is 11 or 13
    // octets. The length is tested first, which keeps the two indexed reads and the memcmp below
    // inside the element.
    const bool nullParameters = algorithm.content == oidLength + 2 &&
                                algorithm.Content()[oidLength] == VDer::kTagNull &&
                                algorithm.Content()[oidLength + 1] == 0;
    if ((algorithm.content != oidLength && !nullParameters) ||
        std::memcmp(algorithm.Content(), kRsaEncryption, sizeof kRsaEncryption) != 0)
        return false;
    if (!VDer::ReadAt(algorithm.End(), end, &key) || key.tag != VDer::kTagOctetString) return false;
    // Only one trailing element is tolerated, the [0] attributes, and it must end where the input
    // ends. Its content is not looked at.
    if (key.End() != end) {
        VDerElement attributes;
        if (!VDer::ReadAt(key.End(), end, &attributes) || attributes.tag != 0xA0 || attributes.End() != end)
            return false;
    }
    return ReadPkcs1(key.Content(), key.End(), out);
}

// Signs the digest that belongs to the curve and encodes r and s as DER. The room in out is not
// checked here; Sign does that before calling.
bool SignEcdsa(const VTlsPrivateKey& key, const uint8_t* message, int32_t length, uint8_t* out,
               int32_t* outLength) {
    // Both arrays are sized for P-384. P-256 uses the first 32 bytes of digest and the first 64 of
    // rs.
    uint8_t digest[48];
    uint8_t rs[96];
    bool ok;
    int32_t n = 0;
    if (key.keyType == VTlsPrivateKey::kP256) {
        VSha256::Digest(message, length, digest);
        ok = VP256::EcdsaSign(key.ecPrivateKey, digest, rs);
        if (ok) n = VEcdsaDer::EncodeP256(rs, out);
    } else {
        VSha384::DigestBytesWipe(message, length, digest);
        ok = VP384::EcdsaSign(key.ecPrivateKey, digest, rs);
        if (ok) n = VEcdsaDer::Encode(rs, rs + 48, 48, out);
    }
    VSecureZero(digest, sizeof digest);
    VSecureZero(rs, sizeof rs);
    if (!ok || n <= 0) return false;
    *outLength = n;
    return true;
}

// One certificate of a chain: a SEQUENCE with a short length (not 0) or a long one of 1 to 3
// octets (the first not 0, the value at least 128). Its whole length, or 0.
int32_t CertificateLength(const uint8_t* p, int32_t left) {
    // Example: 30 82 03 10 has two length octets giving 784, a header of 4, and so a whole length
    // of 788 if that many bytes are left.
    if (left < 2 || p[0] != 0x30) return 0;
    int64_t body;
    int32_t header;
    if (p[1] < 0x80) {
        if (p[1] == 0) return 0;
        body = p[1];
        header = 2;
    } else {
        const int32_t octets = p[1] & 0x7F;
        // 0x80, the indefinite form, gives zero octets and is refused. The test of left comes
        // before p[2] is read.
        if (octets < 1 || octets > 3 || left < 2 + octets || p[2] == 0) return 0;
        body = 0;
        for (int32_t i = 0; i < octets; ++i) body = body << 8 | p[2 + i];
        // DER wants the shortest form, so a body of 127 written as 81 7F is refused.
        if (body < 128) return 0;
        header = 2 + octets;
    }
    // Three length octets hold at most 16777215, so the sum fits int32_t once it is known to lie
    // within left.
    return header + body <= left ? int32_t(header + body) : 0;
}

// Names are compared as encoded bytes, with no normalising. A missing or empty name equals
// nothing, not even another missing one, so such a certificate is never linked to others.
bool SameName(const uint8_t* a, int32_t aLength, const uint8_t* b, int32_t bLength) {
    return a && b && aLength > 0 && aLength == bLength && std::memcmp(a, b, size_t(aLength)) == 0;
}

// Tells whether the certificate holds the public half of this key. The type is compared first
// because it decides which fields mean anything; for RSA the lengths must agree before the bytes
// are compared.
bool KeyMatches(const VTlsPrivateKey& key, const VX509Certificate& cert) {
    switch (key.keyType) {
    case VTlsPrivateKey::kEd25519:
        return cert.keyType == kVX509KeyEd25519 &&
               std::memcmp(cert.ed25519Key, key.ed25519PublicKey, 32) == 0;
    case VTlsPrivateKey::kP256:
        return cert.keyType == kVX509KeyP256 && std::memcmp(cert.p256Key, key.ecPublicKey, 64) == 0;
    case VTlsPrivateKey::kP384:
        return cert.keyType == kVX509KeyP384 && std::memcmp(cert.p384Key, key.ecPublicKey, 96) == 0;
    case VTlsPrivateKey::kRsa:
        return cert.keyType == kVX509KeyRsa && cert.rsaModulusLength == key.modulusLength &&
               cert.rsaExponentLength == key.publicExponentLength &&
               std::memcmp(cert.rsaModulus, key.modulus, size_t(key.modulusLength)) == 0 &&
               std::memcmp(cert.rsaExponent, key.publicExponent, size_t(key.publicExponentLength)) == 0;
    default: return false;
    }
}

}  // namespace

bool VTlsPrivateKey::ReadRsaDer(const uint8_t* der, int32_t length, VTlsPrivateKey* out) {
    if (!out) return false;
    // Cleared before the input is checked, so a call refused for bad input also leaves no earlier
    // key in out.
    out->Wipe();
    if (!der || length < 2) return false;
    // Both forms open with SEQUENCE { INTEGER 0, ...}; PKCS#8 follows it with a SEQUENCE.
    VDerElement sequence, version, second;
    const uint8_t* end = der + length;
    // Only a peek at the third header to pick the parser. In the PKCS#1 form the element after the
    // version is the modulus, an INTEGER. The chosen parser checks the whole structure again from
    // the start.
    const bool pkcs8 = VDer::ReadAt(der, end, &sequence) && sequence.tag == VDer::kTagSequence &&
                       VDer::ReadAt(sequence.Content(), sequence.End(), &version) &&
                       VDer::ReadAt(version.End(), sequence.End(), &second) &&
                       second.tag == VDer::kTagSequence;
    const bool ok = pkcs8 ? ReadPkcs8(der, end, out) : ReadPkcs1(der, end, out);
    // n must be a positive odd number of at least 512 bits, e odd and above 1, d not zero.
    const bool sane = ok && out->modulusLength >= 64 && out->modulus[0] != 0 &&
                      (out->modulus[out->modulusLength - 1] & 1) != 0 && out->publicExponentLength >= 1 &&
                      (out->publicExponent[out->publicExponentLength - 1] & 1) != 0 &&
                      !(out->publicExponentLength == 1 && out->publicExponent[0] == 1) &&
                      out->privateExponentLength >= 1 && out->publicExponent[0] != 0;
    // The parsers fill out as they go, so a refusal has to wipe the fields already read. keyType
    // is set only after this point, so a half-read key never carries the RSA type.
    if (!sane) {
        out->Wipe();
        return false;
    }
    out->keyType = kRsa;
    return true;
}

bool VTlsPrivateKey::ReadRsaPem(const uint8_t* text, int32_t length, VTlsPrivateKey* out) {
    if (!out) return false;
    out->Wipe();
    if (!text || length < 1) return false;
    static constexpr int32_t kCapacity = 16 * 1024;
    auto* der = static_cast<uint8_t*>(VMalloc(kCapacity));
    if (!der) return false;
    const int32_t n = VPem::DecodeBlock(text, length, nullptr, der, kCapacity);
    const bool ok = n > 0 && ReadRsaDer(der, n, out);
    // Wipes the whole capacity, not just n bytes, because a failed decode may have left part of
    // the private key in the buffer.
    VSecureZero(der, kCapacity);
    VFree(der);
    return ok;
}

// Fills a big-number key from the stored bytes. The modulus and private exponent are required; the
// five CRT values and the public exponent are loaded together or not at all, and their absence is
// no failure.
bool VTlsPrivateKey::ToRsaKey(const VTlsPrivateKey& key, VRsaKey* out) {
    if (!out || key.keyType != kRsa || key.modulusLength < 1 || key.modulusLength > kMaxModulus ||
        key.privateExponentLength < 1 || key.privateExponentLength > kMaxModulus)
        return false;
    if (!out->n.SetBytes(key.modulus, uint32_t(key.modulusLength)) ||
        !out->exponent.SetBytes(key.privateExponent, uint32_t(key.privateExponentLength)))
        return false;
    const int32_t parts[] = {key.primePLength,    key.primeQLength,      key.exponentPLength,
                             key.exponentQLength, key.coefficientLength, key.publicExponentLength};
    for (const int32_t part : parts)
        if (part < 1 || part > kMaxModulus) return true;  // no CRT form: sign with d alone
    // The loop above allows lengths up to kMaxModulus, but the public exponent has an array of its
    // own size, so it needs this second bound.
    if (key.publicExponentLength > int32_t(sizeof key.publicExponent)) return true;
    const bool crt = out->p.SetBytes(key.primeP, uint32_t(key.primePLength)) &&
                     out->q.SetBytes(key.primeQ, uint32_t(key.primeQLength)) &&
                     out->dP.SetBytes(key.exponentP, uint32_t(key.exponentPLength)) &&
                     out->dQ.SetBytes(key.exponentQ, uint32_t(key.exponentQLength)) &&
                     out->qInv.SetBytes(key.coefficient, uint32_t(key.coefficientLength)) &&
                     out->publicExponent.SetBytes(key.publicExponent, uint32_t(key.publicExponentLength));
    // One failed value clears all six, so signing never meets a mixture of loaded and empty CRT
    // parts.
    if (!crt) {
        out->p.Reset();
        out->q.Reset();
        out->dP.Reset();
        out->dQ.Reset();
        out->qInv.Reset();
        out->publicExponent.Reset();
    }
    return true;
}

// Picks the first scheme in the list's own order that the key can sign with, or 0 when none fits.
// count is the number of two-byte entries, not bytes. For an RSA key the list 04 03 08 04 skips
// 0x0403 and gives 0x0804.
uint16_t VTlsPrivateKey::ChooseScheme(const VTlsPrivateKey& key, const uint8_t* schemes, int32_t count) {
    if (key.keyType == kNone || !schemes || count < 1) return 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t scheme = uint16_t(schemes[2 * i] << 8 | schemes[2 * i + 1]);
        if (SignsWith(key.keyType, scheme)) return scheme;
    }
    return 0;
}

// Signs the message with the scheme the caller chose, checking again that it suits the key. The
// hash is taken inside, so callers pass the full content. *outLength is set to 0 once the
// arguments pass and gets its real value only on success.
bool VTlsPrivateKey::Sign(const VTlsPrivateKey& key, uint16_t scheme, const uint8_t* message, int32_t length,
                          uint8_t* out, int32_t capacity, int32_t* outLength) {
    if (key.keyType == kNone || !message || length < 1 || !out || !outLength || capacity < 1) return false;
    *outLength = 0;
    switch (key.keyType) {
    case kRsa: return SignRsa(key, scheme, message, length, out, capacity, outLength);
    // The DER worst case for P-256 is two integers of 33 content octets with 2 of header each, 70
    // in all, plus 2 for the SEQUENCE: 72. For P-384 it is 2 * 51 + 2 = 104.
    case kP256:
        return scheme == kEcdsaP256 && capacity >= 72 && SignEcdsa(key, message, length, out, outLength);
    case kP384:
        return scheme == kEcdsaP384 && capacity >= 104 && SignEcdsa(key, message, length, out, outLength);
    case kEd25519:
        if (scheme != kEd25519Scheme || capacity < 64 ||
            !VEd25519::Sign(key.ed25519PrivateKey, message, length, out))
            return false;
        *outLength = 64;
        return true;
    default: return false;
    }
}

// Cuts concatenated DER certificates into pointers and lengths. The pointers lead into chain, so
// it must outlive them. On -1 the arrays may hold the certificates found before the bad one.
int32_t VTlsSplitCertChain(const uint8_t* chain, int32_t length, const uint8_t** certificates,
                           int32_t* lengths, int32_t maximum) {
    if (!chain || length < 1 || length > kTlsMaxClientChain || !certificates || !lengths || maximum < 1)
        return -1;
    int32_t count = 0;
    int32_t pos = 0;
    while (pos < length) {
        const int32_t n = CertificateLength(chain + pos, length - pos);
        // The count is checked before the entry is stored. As every accepted length fits the bytes
        // left, the loop can only end exactly at length, and stray trailing bytes fail the call.
        if (n == 0 || count >= maximum || count >= kTlsMaxClientCertificates) return -1;
        certificates[count] = chain + pos;
        lengths[count] = n;
        ++count;
        pos += n;
    }
    return count;
}

// Rewrites the chain as leaf, its issuer, that one's issuer and so on. The leaf is the certificate
// matching the key, or else one picked by names. out is swapped in only after the new buffer is
// complete, so a false return leaves it as it was.
bool VTlsOrderClientChain(const uint8_t* chain, int32_t length, const VTlsPrivateKey& key, VByteBuffer* out) {
    const uint8_t* certs[kTlsMaxClientCertificates];
    int32_t sizes[kTlsMaxClientCertificates];
    if (!out) return false;
    const int32_t count = VTlsSplitCertChain(chain, length, certs, sizes, kTlsMaxClientCertificates);
    if (count < 1) return false;
    // With one certificate there is nothing to order, so it is copied as it stands and not
    // compared with the key.
    if (count == 1) {
        VByteBuffer copy;
        copy.InitFromBytes(chain, uint32_t(length));
        // The size shows whether the buffer got its memory.
        if (copy.Size() != uint32_t(length)) return false;
        out->Swap(copy);
        return true;
    }
    const uint8_t* subject[kTlsMaxClientCertificates] = {};
    const uint8_t* issuer[kTlsMaxClientCertificates] = {};
    int32_t subjectLength[kTlsMaxClientCertificates] = {};
    int32_t issuerLength[kTlsMaxClientCertificates] = {};
    bool selfIssued[kTlsMaxClientCertificates] = {};
    for (int32_t i = 0; i < count; ++i) {
        // A name that can't be found is reset to null, which SameName never matches. Such a
        // certificate can still be the leaf through its key.
        if (!VX509Certificate::FindSubject(certs[i], sizes[i], &subject[i], &subjectLength[i])) {
            subject[i] = nullptr;
            subjectLength[i] = 0;
        }
        if (!VX509Certificate::FindIssuer(certs[i], sizes[i], &issuer[i], &issuerLength[i])) {
            issuer[i] = nullptr;
            issuerLength[i] = 0;
        }
        // Subject equal to issuer marks a likely root, which both searches below take only as a
        // second choice.
        selfIssued[i] = SameName(subject[i], subjectLength[i], issuer[i], issuerLength[i]);
    }
    int32_t leaf = -1;
    if (key.keyType != VTlsPrivateKey::kNone) {
        auto* record = static_cast<VX509Certificate*>(VMalloc(sizeof(VX509Certificate)));
        if (!record) return false;
        for (int32_t i = 0; i < count && leaf < 0; ++i) {
            // Cleared for each certificate so that no field of the one before survives into this
            // parse.
            std::memset(static_cast<void*>(record), 0, sizeof *record);
            if (VX509Certificate::Parse(certs[i], sizes[i], record) && KeyMatches(key, *record)) leaf = i;
        }
        VFree(record);
    }
    // Without a key match, the leaf is a certificate whose subject is the issuer of no other. The
    // first pass skips self-issued ones; the second allows them. For root, intermediate, leaf, the
    // root is skipped, the intermediate issued the leaf, and index 2 is chosen.
    for (int32_t pass = 0; pass < 2 && leaf < 0; ++pass) {
        for (int32_t i = 0; i < count && leaf < 0; ++i) {
            if ((pass == 0 && selfIssued[i]) || !subject[i]) continue;
            bool issuesOther = false;
            for (int32_t j = 0; j < count && !issuesOther; ++j)
                issuesOther = j != i && SameName(subject[i], subjectLength[i], issuer[j], issuerLength[j]);
            if (!issuesOther) leaf = i;
        }
    }
    // Reached when every named certificate issues another, such as two that name each other, or
    // when no subject was found.
    if (leaf < 0) leaf = 0;

    int32_t order[kTlsMaxClientCertificates];
    bool placed[kTlsMaxClientCertificates] = {};
    int32_t placedCount = 0;
    order[placedCount++] = leaf;
    placed[leaf] = true;
    // Climbs from the leaf by looking for a certificate not yet placed whose subject is the last
    // one's issuer. Input root, leaf, intermediate gives the order 1, 2, 0. Each round places one
    // certificate or stops, so names that form a circle can't loop forever.
    for (;;) {
        const int32_t last = order[placedCount - 1];
        if (!issuer[last]) break;
        int32_t next = -1;
        // Where two certificates share the wanted subject, the one that is not self-issued goes
        // first, so the climb can continue through it before reaching a root.
        for (int32_t pass = 0; pass < 2 && next < 0; ++pass)
            for (int32_t i = 0; i < count && next < 0; ++i)
                if (!placed[i] && !(pass == 0 && selfIssued[i]) &&
                    SameName(subject[i], subjectLength[i], issuer[last], issuerLength[last]))
                    next = i;
        if (next < 0) break;
        order[placedCount++] = next;
        placed[next] = true;
    }
    // Certificates outside the path are kept at the end in input order. Dropping them would leave
    // the buffer, sized for the whole input, with unfilled bytes.
    for (int32_t i = 0; i < count; ++i)
        if (!placed[i]) order[placedCount++] = i;

    VByteBuffer ordered;
    ordered.InitZeroed(uint32_t(length));
    if (ordered.Size() != uint32_t(length)) return false;
    uint8_t* write = ordered.MutableData();
    for (int32_t k = 0; k < count; ++k) {
        std::memcpy(write, certs[order[k]], size_t(sizes[order[k]]));
        write += sizes[order[k]];
    }
    out->Swap(ordered);
    return true;
}

// Builds a complete Certificate handshake message and returns its length, or -1. The first 4 bytes
// are left free for the header, which is written last because it needs the body's length.
int32_t VTlsBuildCertificateMessage(const uint8_t* context, int32_t contextLength,
                                    const uint8_t* const* certificates, const int32_t* lengths, int32_t count,
                                    uint8_t* out, int32_t capacity) {
    if (!out || contextLength < 0 || contextLength > 255 || (!context && contextLength > 0) || count < 0 ||
        ((!certificates || !lengths) && count > 0) || capacity < 4)
        return -1;
    int32_t body;
    if (count == 0) {
        // An empty certificate list, the answer of a client that has none to offer, takes 4 header
        // bytes, 1 for the context length, the context, and 3 zero bytes of list length.
        if (capacity < contextLength + 8) return -1;
        uint8_t* p = out + 4;
        *p++ = uint8_t(contextLength);
        if (contextLength > 0) std::memcpy(p, context, size_t(contextLength));
        p += contextLength;
        p[0] = p[1] = p[2] = 0;
        body = contextLength + 4;
    } else {
        body = VTlsCodec::WriteCertificate13(context, contextLength, certificates, lengths, count, out + 4,
                                             capacity - 4);
        if (body < 0) return -1;
    }
    if (VTlsCodec::WriteHandshakeHeader(11, body, out) != 4) return -1;
    return 4 + body;
}

// Lays out the content a TLS 1.3 client signs: 64 spaces, the 33-character label, a zero byte and
// the transcript hash. The prefix is 98 bytes, so a 32-byte hash gives 130 and a 48-byte one 146.
int32_t VTlsBuildClientVerifyContent(const uint8_t* hash, int32_t hashLength, uint8_t* out,
                                     int32_t capacity) {
    static constexpr char kLabel[] = "TLS 1.3, client CertificateVerify";
    if (!hash || !out || hashLength < 1 || hashLength > 64 || capacity < hashLength + 98) return -1;
    std::memset(out, 0x20, 64);
    std::memcpy(out + 64, kLabel, 33);
    out[97] = 0;
    std::memcpy(out + 98, hash, size_t(hashLength));
    return hashLength + 98;
}

// Builds the Certificate and CertificateVerify messages in one call, signing the hash exactly as
// it is given. Both lengths are set only when both messages are done; after false the output
// buffers may hold partial data and must not be sent.
bool VTlsBuildClientAuthMessages(const uint8_t* context, int32_t contextLength,
                                 const uint8_t* const* certificates, const int32_t* lengths, int32_t count,
                                 const VTlsPrivateKey& key, uint16_t scheme, const uint8_t* hash,
                                 int32_t hashLength, uint8_t* certificateOut, int32_t certificateCapacity,
                                 int32_t* certificateLength, uint8_t* verifyOut, int32_t verifyCapacity,
                                 int32_t* verifyLength) {
    if (!hash || (hashLength != 32 && hashLength != 48) || !certificateOut || !certificateLength ||
        !verifyOut || !verifyLength || verifyCapacity < 8 || key.keyType == VTlsPrivateKey::kNone ||
        count < 1 || !certificates || !lengths || contextLength < 0 || contextLength > 255 ||
        (!context && contextLength > 0) || certificateCapacity < 4)
        return false;
    const int32_t certificateMessage = VTlsBuildCertificateMessage(
        context, contextLength, certificates, lengths, count, certificateOut, certificateCapacity);
    if (certificateMessage < 0) return false;
    uint8_t content[256];
    // Room for an RSA signature of up to 4096 bits; with a longer modulus SignRsa refuses and the
    // call fails.
    uint8_t signature[512];
    int32_t signatureLength = 0;
    const int32_t contentLength = VTlsBuildClientVerifyContent(hash, hashLength, content, sizeof content);
    const bool signedOk =
        contentLength > 0 && VTlsPrivateKey::Sign(key, scheme, content, contentLength, signature,
                                                  sizeof signature, &signatureLength);
    VSecureZero(content, sizeof content);
    if (!signedOk) return false;
    // The body goes in behind 4 reserved bytes, as in the Certificate message. A verifyCapacity
    // too small for this signature shows up here as a negative body.
    const int32_t body = VTlsCodec::WriteCertificateVerifyBody(scheme, signature, signatureLength,
                                                               verifyOut + 4, verifyCapacity - 4);
    if (body < 0 || VTlsCodec::WriteHandshakeHeader(15, body, verifyOut) != 4) return false;
    *certificateLength = certificateMessage;
    *verifyLength = 4 + body;
    return true;
}
