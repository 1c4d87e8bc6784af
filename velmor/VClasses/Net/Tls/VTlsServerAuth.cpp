// Who the server is: the pinned-key check, the CertificateVerify signature, the leaf's name and
// validity, the trust anchors or trust store, and the stapled OCSP response.
#include "Net/Tls/VTlsServerAuth.h"

#include "Base/Buffer/VBase64.h"
#include "Base/Memory/VMemory.h"
#include "Base/Time/VTime.h"
#include "Crypto/VEd25519.h"
#include "Crypto/VSha256.h"
#include "Net/Tls/VOcsp.h"
#include "Net/Tls/VTlsCertVerify.h"
#include "Net/Tls/VTlsCodec.h"
#include "Net/Tls/VTlsConnection.h"
#include "Net/Tls/VTlsTranscript.h"
#include "Net/Tls/VX509Certificate.h"
#include "Net/Tls/VX509Chain.h"
#include "Net/Tls/VX509Host.h"
#include "Net/Tls/VX509TrustStore.h"

#include <cstring>

namespace {

// Writes exactly count digits from the last to the first, padded with zeros and without a
// terminator: 7 with count 2 gives "07". Higher digits that do not fit are dropped, so 123 with
// count 2 gives "23".
void PutDigits(char* out, int32_t value, int32_t count) {
    for (int32_t i = count - 1; i >= 0; --i) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
}

// Be24 and Be16 check no bounds; their callers first make sure that the bytes lie inside the
// message.
uint32_t Be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Shared body of the two collecting visitors. Only pointers into the message are kept, so a chain
// is usable only while the message's bytes stay in place. The false return at the limit makes the
// whole walk fail, so an overlong chain is refused rather than cut short.
bool CollectInto(const uint8_t* certificate, int32_t length, void* context, int32_t limit) {
    auto* chain = static_cast<VTlsCertChain*>(context);
    if (!chain) return false;
    if (chain->count >= limit) {
        chain->overflow = true;
        return false;
    }
    chain->certificates[chain->count] = certificate;
    chain->lengths[chain->count] = length;
    ++chain->count;
    return true;
}

// Bits of a big-endian modulus, leading zero bytes and bits not counted.
int32_t ModulusBits(const uint8_t* modulus, int32_t length) {
    int32_t i = 0;
    while (i < length && modulus[i] == 0) ++i;
    if (i == length) return 0;
    int32_t bits = (length - i) * 8;
    // Each clear bit above the highest set one takes one off. For the bytes 00 01 FF two bytes
    // remain, 16 bits, and the seven leading zeros of 01 leave 9. The loop ends because the top
    // byte is known to be non-zero here.
    for (uint8_t top = modulus[i]; (top & 0x80) == 0; top = uint8_t(top << 1)) --bits;
    return bits;
}

// The server's CertificateVerify signature by the leaf's key over the transcript hash.
bool CheckServerSignature(const uint8_t* leaf, int32_t leafLength, uint16_t scheme, const uint8_t* signature,
                          int32_t signatureLength, const uint8_t* hash, int32_t hashLength) {
    // The scheme named by the server picks both the kind of key read from the leaf and the hash of
    // the check, and both steps must succeed. Any scheme not listed is refused, the RSA PKCS#1
    // v1.5 ones included.
    switch (scheme) {
    case 0x0403:
    case 0x0503:
    case 0x0603: {
        // Sized for the largest of the three keys: a P-521 point has two coordinates of 66 bytes.
        uint8_t key[132];
        if (scheme == 0x0403)
            return VX509Certificate::ReadP256Key(leaf, leafLength, key) &&
                   VTlsCertVerify::VerifyEcdsaP256Sha256(key, hash, signature, signatureLength, hashLength);
        if (scheme == 0x0503)
            return VX509Certificate::ReadP384Key(leaf, leafLength, key) &&
                   VTlsCertVerify::VerifyEcdsaP384Sha384(key, hash, signature, signatureLength, hashLength);
        return VX509Certificate::ReadP521Key(leaf, leafLength, key) &&
               VTlsCertVerify::VerifyEcdsaP521Sha512(key, hash, signature, signatureLength, hashLength);
    }
    case 0x0804:
    case 0x0805:
    case 0x0806: {
        uint8_t modulus[512];
        uint8_t exponent[16];
        int32_t modulusLength = 0;
        int32_t exponentLength = 0;
        if (!VX509Certificate::ReadRsaKey(leaf, leafLength, modulus, sizeof modulus, &modulusLength, exponent,
                                          sizeof exponent, &exponentLength))
            return false;
        // The same floor as for the keys that sign certificates.
        if (ModulusBits(modulus, modulusLength) < kVX509MinRsaBits) return false;
        if (scheme == 0x0804)
            return VTlsCertVerify::VerifyRsaPssSha256(modulus, modulusLength, exponent, exponentLength, hash,
                                                      signature, signatureLength, hashLength);
        if (scheme == 0x0805)
            return VTlsCertVerify::VerifyRsaPssSha384(modulus, modulusLength, exponent, exponentLength, hash,
                                                      signature, signatureLength, hashLength);
        return VTlsCertVerify::VerifyRsaPssSha512(modulus, modulusLength, exponent, exponentLength, hash,
                                                  signature, signatureLength, hashLength);
    }
    case 0x0807: {
        // Only the certified key: bytes that merely look like a key elsewhere in the leaf prove
        // nothing about who holds the certificate.
        uint8_t key[32];
        // The length is tested here because Verify is handed the signature without one, and an
        // Ed25519 signature is 64 bytes.
        if (signatureLength != 64 || !VX509Certificate::ReadEd25519Key(leaf, leafLength, key)) return false;
        uint8_t content[VTlsCertVerify::kContentBuffer];
        // Ed25519 signs the message itself, not a digest of it, so the signed content is built
        // here, while the other schemes hand the transcript hash to their verifier. A length of 0
        // or less counts as failure.
        const int32_t contentLength =
            VTlsCertVerify::BuildSignedContent(hash, hashLength, content, int32_t(sizeof content));
        return contentLength > 0 && VEd25519::Verify(key, content, contentLength, signature);
    }
    default: return false;
    }
}

}  // namespace

// Steps through the entries by their own lengths. The visitor runs before the extensions of its
// entry are checked, so it may already have collected certificates from a list that is refused in
// the end; callers must test the result before they use the chain.
bool VTlsWalkCertificateList(const uint8_t* body, int32_t length, VTlsCertificateVisitor visitor,
                             void* context) {
    if (!body || length <= 0 || !visitor) return false;
    const int32_t c = body[0];
    // The context length c puts the list length at c + 1 to c + 3 and the first entry at c + 4, so
    // this one test covers all bytes read for the list length.
    if (c + 4 > length) return false;
    const int64_t end = int64_t(c) + 4 + Be24(body + c + 1);
    if (end > length) return false;
    int64_t at = c + 4;
    while (at < end) {
        if (at + 3 > end) return false;
        const int64_t n = Be24(body + at);
        if (n == 0 || at + 3 + n + 2 > end) return false;
        if (!visitor(body + at + 3, int32_t(n), context, int32_t(at + 3))) return false;
        at += 3 + n;
        // An extension block that runs past the list leaves at beyond end, which stops the loop
        // and fails the final comparison. With c = 0 and one 100-byte certificate without
        // extensions, the list length is 105 and end is 109; at goes from 4 to 107 and then to
        // 109.
        at += 2 + Be16(body + at);
    }
    return at == end;
}

bool VTlsCollectChain16(const uint8_t* certificate, int32_t length, void* context, int32_t) {
    return CollectInto(certificate, length, context, VTlsCertChain::kMaxCertificates);
}

bool VTlsCollectChain8(const uint8_t* certificate, int32_t length, void* context, int32_t) {
    return CollectInto(certificate, length, context, VTlsCertChain::kMaxRawKeyChain);
}

void VTlsFindStapledOcsp(const uint8_t* body, int32_t length, const uint8_t** response,
                         int32_t* responseLength, const uint8_t** issuer, int32_t* issuerLength) {
    // The outputs are cleared before the arguments are checked, so whatever pointers were given
    // hold defined values on every return.
    if (response) *response = nullptr;
    if (responseLength) *responseLength = 0;
    if (issuer) *issuer = nullptr;
    if (issuerLength) *issuerLength = 0;
    if (!body || length <= 0 || !response || !responseLength || !issuer || !issuerLength) return;
    const int32_t c = body[0];
    if (c + 4 > length) return;
    const int64_t end = int64_t(c) + 4 + Be24(body + c + 1);
    if (end > length) return;
    int64_t at = c + 4;
    for (int32_t entry = 0; entry < 2 && at < end; ++entry) {
        if (at + 3 > end) return;
        const int64_t n = Be24(body + at);
        if (n == 0 || at + 3 + n + 2 > end) return;
        const uint8_t* certificate = body + at + 3;
        at += 3 + n;
        // The two bytes of the extension length were covered by the test above; the block they
        // announce is checked before anything inside it is read.
        const int64_t extensionsEnd = at + 2 + Be16(body + at);
        if (extensionsEnd > end) return;
        // The second certificate is reported only after its whole entry is known to fit. Its own
        // extensions are not searched, since only the leaf's staple is wanted.
        if (entry == 1) {
            *issuer = certificate;
            *issuerLength = int32_t(n);
            return;
        }
        for (int64_t e = at + 2; e + 4 <= extensionsEnd;) {
            const uint32_t type = Be16(body + e);
            const int64_t size = Be16(body + e + 2);
            // Leaving here skips the second entry, so a response found earlier comes back without
            // an issuer, and VerifyServerCertificate then gives it status 3.
            if (e + 4 + size > extensionsEnd) return;
            const uint8_t* found = nullptr;
            int32_t foundLength = 0;
            // Type 5 is status_request. An extension that cannot be read or holds an empty
            // response is passed over like any other type.
            if (type == 5 &&
                VTlsCodec::ReadCertificateStatus(body + e + 4, int32_t(size), &found, &foundLength) &&
                foundLength > 0) {
                *response = found;
                *responseLength = foundLength;
            }
            e += 4 + size;
        }
        at = extensionsEnd;
    }
}

// Fills 14 digits, year to second, with no terminator, so out needs 14 bytes and must not be used
// as a C string. A clock before the Unix epoch is taken as 0.
int32_t VTlsUtcNow(char* out) {
    if (!out) return 0;
    const int64_t now = VNowUnixSeconds();
    VCivilTime c{};
    VUnixToCivil(now > 0 ? uint64_t(now) : 0, &c);
    PutDigits(out, c.year, 4);
    PutDigits(out + 4, c.month, 2);
    PutDigits(out + 6, c.day, 2);
    PutDigits(out + 8, c.hour, 2);
    PutDigits(out + 10, c.minute, 2);
    PutDigits(out + 12, c.second, 2);
    return 14;
}

// Hashes the leaf's SubjectPublicKeyInfo with SHA-256 and looks for its Base64 text among the
// entries of pinnedKeys, which are separated by semicolons. Without pins everything passes; with
// pins, a certificate whose key cannot be found fails.
bool VTlsConnection::CheckPinnedKey(const uint8_t* der, int32_t length) const {
    if (pinnedKeys.IsEmpty()) return true;
    const uint8_t* spki;
    int32_t spkiLength;
    if (!der || length <= 0 || !VX509Certificate::FindSpki(der, length, &spki, &spkiLength)) return false;
    uint8_t digest[VSha256::kDigestSize];
    VSha256::Digest(spki, spkiLength, digest);
    char text[VBase64EncodedLength(VSha256::kDigestSize)];
    VBase64Encode(digest, sizeof digest, text);
    const char* entry = pinnedKeys.Data();
    const char* const end = entry + pinnedKeys.Length();
    // The last entry needs no semicolon: it runs to end, and the step past it finishes the loop.
    // An empty entry, as after a trailing semicolon, matches nothing because its length differs.
    while (entry <= end) {
        const char* stop = static_cast<const char*>(std::memchr(entry, ';', size_t(end - entry)));
        if (!stop) stop = end;
        // Entries must match in length and in every byte; spaces around a pin are not trimmed and
        // make it fail.
        if (size_t(stop - entry) == sizeof text && std::memcmp(entry, text, sizeof text) == 0) return true;
        entry = stop + 1;
    }
    return false;
}

// Works from the cheapest evidence to the widest: pin, signature over the handshake, then name,
// validity and trust, and last the staple. The insecure flag skips only the name, validity and
// trust block, so a wrong pin or a bad signature still fails.
bool VTlsConnection::VerifyServerCertificate(const char* name) {
    // A resumed session brings no certificate to compare or staple to read, so it cannot meet a
    // pin or a required OCSP response and is refused when either is configured.
    if (pskAccepted) return pinnedKeys.IsEmpty() && !requireOcsp;
    if (serverCertificate.IsEmpty() || serverCertificateVerify.IsEmpty()) {
        if (!pinnedKeys.IsEmpty()) {
            lastError = 90;
            return false;
        }
        // Insecure skips the trust checks, not a required good staple: without a certificate
        // there is none.
        if (insecure && requireOcsp) {
            ocspStatus = -1;
            lastError = 91;
            return false;
        }
        return insecure;
    }

    // The stored messages keep their 4-byte handshake header, which is skipped for parsing but
    // stays in the transcript below.
    const uint8_t* body = serverCertificate.Data() + 4;
    const int32_t bodyLength = int32_t(serverCertificate.Size()) - 4;
    if (bodyLength < 1) return false;
    const int32_t c = body[0];
    if (c + 4 > bodyLength) return false;
    const int64_t listLength = Be24(body + c + 1);
    if (c + 4 + listLength > bodyLength || listLength < 3) return false;
    const int64_t leafLength = Be24(body + c + 4);
    if (leafLength == 0 || c + 7 + leafLength > bodyLength) return false;
    // The leaf starts after the context length byte, the c context bytes, the 3-byte list length
    // and its own 3-byte length: 1 + c + 3 + 3 = c + 7.
    const uint8_t* leaf = body + c + 7;
    const int32_t leafSize = int32_t(leafLength);

    if (!CheckPinnedKey(leaf, leafSize)) {
        lastError = 90;
        return false;
    }

    const uint8_t* verify = serverCertificateVerify.Data() + 4;
    const int32_t verifyLength = int32_t(serverCertificateVerify.Size()) - 4;
    if (verifyLength < 4) return false;
    // CertificateVerify holds a 2-byte scheme, a 2-byte signature length and then the signature.
    const uint16_t scheme = uint16_t(Be16(verify));
    const int32_t signatureLength = int32_t(Be16(verify + 2));
    if (signatureLength + 4 > verifyLength) return false;

    uint8_t hash[48];
    VTlsTranscript transcript;
    // The signature covers the handshake up to and including Certificate, so the messages must be
    // fed in exactly this order and CertificateVerify must stay out. An absent CertificateRequest
    // is an empty buffer, which Update skips.
    VTlsTranscript::Start(&transcript, hashLength == 48 ? 48 : 32);
    VTlsTranscript::Update(&transcript, clientHello.Data(), int32_t(clientHello.Size()));
    VTlsTranscript::Update(&transcript, serverHello.Data(), int32_t(serverHello.Size()));
    VTlsTranscript::Update(&transcript, encryptedExtensions.Data(), int32_t(encryptedExtensions.Size()));
    VTlsTranscript::Update(&transcript, certificateRequest.Data(), int32_t(certificateRequest.Size()));
    VTlsTranscript::Update(&transcript, serverCertificate.Data(), int32_t(serverCertificate.Size()));
    VTlsTranscript::Finish(&transcript, hash);
    VTlsTranscript::Wipe(&transcript);
    if (!CheckServerSignature(leaf, leafSize, scheme, verify + 4, signatureLength, hash,
                              hashLength == 48 ? 48 : 32))
        return false;

    uint8_t now[14];
    (void)VTlsUtcNow(reinterpret_cast<char*>(now));
    const uint8_t* host = reinterpret_cast<const uint8_t*>(name ? name : "");
    const int32_t hostLength = name ? int32_t(std::strlen(name)) : 0;
    if (!insecure) {
        // A missing or empty name is refused, because there would be nothing to match the leaf
        // against.
        if (hostLength == 0 || !VX509MatchHost(leaf, leafSize, host, hostLength) ||
            !VX509Certificate::IsValidAt(leaf, leafSize, now))
            return false;
        // This block and the next are independent: when both anchor keys and anchor certificates
        // are configured, the chain must pass both.
        if (anchorKeyCount > 0) {
            VTlsCertChain chain;
            if (!VTlsWalkCertificateList(body, bodyLength, VTlsCollectChain8, &chain) || chain.count == 0)
                return false;
            bool trusted = false;
            // Each anchor is a bare 32-byte key in one flat buffer, and one that verifies the
            // chain is enough.
            for (int32_t k = 0; k < anchorKeyCount && !trusted; ++k)
                trusted = VX509VerifyChainEd25519(chain.certificates, chain.lengths, chain.count,
                                                  anchorKeys.Data() + k * 32, host, hostLength, now);
            if (!trusted) return false;
        }
        if (anchorCertificates.Count() > 0) {
            VTlsCertChain chain;
            if (!VTlsWalkCertificateList(body, bodyLength, VTlsCollectChain16, &chain) || chain.count == 0 ||
                !VX509TrustStore::Verify(&anchorCertificates, chain.certificates, chain.lengths, chain.count,
                                         host, hostLength, now)) {
                lastError = 60;
                return false;
            }
        }
        // Pins count as configuration, so a connection with pins alone gets past here on its
        // matching key, name and validity, without a trust store.
        const bool nothingConfigured =
            anchorKeyCount == 0 && anchorCertificates.Count() == 0 && pinnedKeys.IsEmpty();
        if (nothingConfigured && useSystemStore) {
            VTlsCertChain chain;
            bool trusted =
                VTlsWalkCertificateList(body, bodyLength, VTlsCollectChain16, &chain) && chain.count > 0;
            if (trusted) {
                const int32_t system = VVerifyCertChainWithSystem(chain.certificates, chain.lengths,
                                                                  chain.count, name ? name : "");
                // A negative result hands the decision to the built-in store, which must hold at
                // least one certificate. Any other result is final: 1 is trusted, and a 0 cannot
                // be overturned by the built-in store.
                if (system < 0) {
                    const VX509CertList* store = VX509TrustStore::Instance();
                    trusted = store && store->Count() > 0 &&
                              VX509TrustStore::Verify(store, chain.certificates, chain.lengths, chain.count,
                                                      host, hostLength, now);
                } else {
                    trusted = system == 1;
                }
            }
            if (!trusted) {
                lastError = 60;
                return false;
            }
        } else if (nothingConfigured) {
            // With no anchors, no pins and the system store turned off, nothing could vouch for
            // the server, so the connection is refused rather than let through.
            lastError = 60;
            return false;
        }
    }

    ocspStatus = -1;
    const uint8_t* response = nullptr;
    int32_t responseLength = 0;
    const uint8_t* issuer = nullptr;
    int32_t issuerLength = 0;
    VTlsFindStapledOcsp(body, bodyLength, &response, &responseLength, &issuer, &issuerLength);
    if (response && responseLength > 0) {
        int32_t status = -1;
        // Without a staple the status stays -1. A staple that fails verification, or that has no
        // second certificate to verify it against, becomes 3.
        ocspStatus = issuer && VOcspVerifyResponse(response, responseLength, leaf, leafSize, issuer,
                                                   issuerLength, now, &status, nullptr)
                         ? status
                         : 3;
    }
    // Status 1 refuses the server even when insecure is set or no staple was required.
    if (ocspStatus == 1) {
        lastError = 60;
        return false;
    }
    // Only status 0 satisfies the requirement, so both a missing staple (-1) and an unverified one
    // (3) fail.
    if (requireOcsp && ocspStatus != 0) {
        lastError = 91;
        return false;
    }
    return true;
}
