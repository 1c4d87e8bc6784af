/*
 * Builds and parses TLS 1.2 handshake messages in caller buffers and checks the server's signature
 * over its ECDHE parameters. The builders check arguments and capacity before the first byte goes
 * out, so a refusal leaves the buffer as it was. The readers work on bodies without the 4-byte
 * header: they prove that each length field fits, then hand out pointers into the same bytes,
 * which stay usable only as long as the caller keeps that buffer. The signature check parses the
 * leaf certificate, then goes to an ECDSA or an RSA helper by the low byte of the scheme. No state
 * is kept between calls.
 */
#include "Net/Tls/VTls12Codec.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VRsa.h"
#include "Crypto/VRsaKey.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"
#include "Net/Tls/VX509Certificate.h"
#include "Net/Tls/VX509Chain.h"

#include <cstring>

// The order is the client's preference, since WriteClientHello copies the list as it stands:
// AES-128 before AES-256, and ECDSA before RSA within each.
const uint16_t VTls12Codec::kDefaultSuites[kDefaultSuiteCount] = {0xC02B, 0xC02F, 0xC02C, 0xC030};

namespace {

constexpr uint8_t kClientHelloType = 1;
constexpr uint8_t kClientKeyExchangeType = 16;
constexpr uint8_t kFinishedType = 20;
constexpr uint8_t kNamedCurve = 3;

// secp256r1 and secp384r1; uncompressed points only.
constexpr uint8_t kGroupsAndFormats[16] = {0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17,
                                           0x00, 0x18, 0x00, 0x0B, 0x00, 0x02, 0x01, 0x00};
// The nine schemes, ECDSA and RSA at each hash from SHA-256 up.
constexpr uint8_t kSignatureAlgorithms[24] = {0x00, 0x0D, 0x00, 0x14, 0x00, 0x12, 0x04, 0x03,
                                              0x04, 0x01, 0x05, 0x03, 0x05, 0x01, 0x08, 0x04,
                                              0x08, 0x05, 0x06, 0x03, 0x06, 0x01, 0x08, 0x06};

void Put16(uint8_t* p, int32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void Put24(uint8_t* p, int32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

int32_t Get16(const uint8_t* p) { return int32_t(p[0]) << 8 | p[1]; }

// The result is at most 16777215, so the readers can add small offsets to it without overflowing
// int32_t.
int32_t Get24(const uint8_t* p) { return int32_t(p[0]) << 16 | int32_t(p[1]) << 8 | p[2]; }

bool VerifyRsa(uint16_t scheme, const VX509Certificate& leaf, const uint8_t* data, int32_t dataLength,
               const uint8_t* signature, int32_t signatureLength) {
    // The scheme comes from the peer, so an RSA scheme paired with a certificate that holds
    // another kind of key has to stop here, before the RSA fields are read.
    if (leaf.keyType != kVX509KeyRsa) return false;
    VRsaKey key;  // both numbers are released when it goes
    if (!key.n.SetBytes(leaf.rsaModulus, uint32_t(leaf.rsaModulusLength)) ||
        !key.exponent.SetBytes(leaf.rsaExponent, uint32_t(leaf.rsaExponentLength)))
        return false;
    // The size is taken from the loaded number and not from the byte count in the certificate, so
    // leading zero bytes cannot make a short key pass.
    if (key.ModulusBits() < kVX509MinRsaBits) return false;
    switch (scheme) {
    // The last argument of the PSS calls is the salt length, which TLS fixes to the digest length:
    // 32, 48 or 64 bytes.
    case 0x0804: return VRsa::VerifyPssSha256(key, data, dataLength, signature, signatureLength, 32);
    case 0x0805: return VRsa::VerifyPssSha384(key, data, dataLength, signature, signatureLength, 48);
    case 0x0806: return VRsa::VerifyPssSha512(key, data, dataLength, signature, signatureLength, 64);
    case 0x0401: return VRsa::VerifyPkcs1Sha256(key, data, dataLength, signature, signatureLength);
    case 0x0501: return VRsa::VerifyPkcs1Sha384(key, data, dataLength, signature, signatureLength);
    case 0x0601: return VRsa::VerifyPkcs1Sha512(key, data, dataLength, signature, signatureLength);
    default: return false;
    }
}

bool VerifyEcdsa(uint16_t scheme, const VX509Certificate& leaf, const uint8_t* data, int32_t dataLength,
                 const uint8_t* signature, int32_t signatureLength) {
    uint8_t digest[64];
    int32_t digestLength = 0;
    // The scheme selects only the hash here; the key, and with it the curve, comes from the leaf.
    // 0x0503 gives a 48-byte SHA-384 digest, for example, and an unlisted scheme is refused before
    // anything is hashed.
    switch (scheme) {
    case 0x0403:
        VSha256::Digest(data, dataLength, digest);
        digestLength = 32;
        break;
    case 0x0503:
        VSha384::DigestBytes(data, dataLength, digest);
        digestLength = 48;
        break;
    case 0x0603:
        VSha512::DigestBytes(data, dataLength, digest);
        digestLength = 64;
        break;
    default: return false;
    }
    return VX509VerifyEcdsaDigest(&leaf, digest, digestLength, signature, signatureLength);
}

}  // namespace

int32_t VTls12Codec::WriteClientHello(const uint8_t* random, const char* name, int32_t nameLength,
                                      uint8_t* out, int32_t capacity, const uint16_t* suites,
                                      int32_t suiteCount) {
    if (!out || !random) return -1;
    // Without a name the length is ignored, so even a negative one is accepted together with a
    // null name.
    if (!name) nameLength = 0;
    if (nameLength < 0 || nameLength > kMaxName) return -1;
    if (!suites || suiteCount < 1) {
        suites = kDefaultSuites;
        suiteCount = kDefaultSuiteCount;
    }
    if (suiteCount > kMaxSuites) return -1;
    // The base counts 45 fixed bytes, 9 of server_name framing and the 16 and 24 byte extension
    // blocks. With an 11-byte name and four suites that is 94 + 11 + 8 = 113 bytes, exactly what
    // is written. Without a name the message is 9 bytes shorter, but the same base is still asked
    // for.
    if (capacity < nameLength + kClientHelloBase + 2 * suiteCount) return -1;

    // The first 4 bytes are left for the handshake header, which is filled in last because it
    // needs the final length.
    int32_t pos = 4;
    out[pos++] = 3;
    out[pos++] = 3;
    std::memcpy(out + pos, random, kRandomSize);
    pos += kRandomSize;
    out[pos++] = 0;  // no session id: nothing is resumed
    Put16(out + pos, 2 * suiteCount);
    pos += 2;
    for (int32_t i = 0; i < suiteCount; ++i, pos += 2) Put16(out + pos, suites[i]);
    // One compression method, null; ReadServerHello accepts no other answer.
    out[pos++] = 1;
    out[pos++] = 0;
    const int32_t extensionsAt = pos;
    pos += 2;
    if (nameLength > 0) {
        // Each nested length covers what follows it: for an 11-byte name the extension data is 16
        // bytes, the name list 14 and the name itself 11. The zero at offset 6 is the host_name
        // type.
        Put16(out + pos, 0);
        Put16(out + pos + 2, nameLength + 5);
        Put16(out + pos + 4, nameLength + 3);
        out[pos + 6] = 0;
        Put16(out + pos + 7, nameLength);
        std::memcpy(out + pos + 9, name, size_t(nameLength));
        pos += 9 + nameLength;
    }
    std::memcpy(out + pos, kGroupsAndFormats, sizeof kGroupsAndFormats);
    pos += int32_t(sizeof kGroupsAndFormats);
    std::memcpy(out + pos, kSignatureAlgorithms, sizeof kSignatureAlgorithms);
    pos += int32_t(sizeof kSignatureAlgorithms);
    // The block length leaves out its own two bytes, hence the 2 taken off.
    Put16(out + extensionsAt, pos - extensionsAt - 2);
    out[0] = kClientHelloType;
    Put24(out + 1, pos - 4);
    return pos;
}

int32_t VTls12Codec::WriteClientKeyExchange(const uint8_t* point, int32_t pointLength, uint8_t* out,
                                            int32_t capacity) {
    if (!point || !out || pointLength < 1 || pointLength > 255 || capacity < pointLength + 5) return -1;
    out[0] = kClientKeyExchangeType;
    // The body is a length byte plus the point, so a 65-byte P-256 point gives a body of 66 and a
    // message of 70 bytes.
    Put24(out + 1, pointLength + 1);
    out[4] = uint8_t(pointLength);
    std::memcpy(out + 5, point, size_t(pointLength));
    return pointLength + 5;
}

int32_t VTls12Codec::WriteFinished(const uint8_t* verifyData, uint8_t* out, int32_t capacity) {
    if (!verifyData || !out || capacity < kFinishedSize) return -1;
    out[0] = kFinishedType;
    Put24(out + 1, kVerifyDataSize);
    std::memcpy(out + 4, verifyData, kVerifyDataSize);
    return kFinishedSize;
}

bool VTls12Codec::ReadServerHello(const uint8_t* body, int32_t length, uint8_t* random, uint16_t* suite) {
    // With an empty session id the fixed part takes 38 bytes: version 2, random 32, id length 1,
    // suite 2 and compression 1. This check also makes reading the id length at offset 34
    // possible.
    if (!body || length < 38) return false;
    if (body[0] != 3 || body[1] != 3) return false;
    const int32_t sessionIdLength = body[34];
    if (sessionIdLength + 38 > length) return false;
    // Points at the suite, with the compression method two bytes on. Extensions after that are not
    // looked at.
    const uint8_t* after = body + 35 + sessionIdLength;
    if (after[2] != 0) return false;
    if (random) std::memcpy(random, body + 2, kRandomSize);
    if (suite) *suite = uint16_t(Get16(after));
    return true;
}

bool VTls12Codec::ReadCertificate(const uint8_t* body, int32_t length, const uint8_t** leaf,
                                  int32_t* leafLength) {
    if (!body || length < 6) return false;
    const int32_t listLength = Get24(body);
    if (listLength + 3 > length) return false;
    const int32_t first = Get24(body + 3);
    if (first + 6 > length) return false;
    if (leaf) *leaf = body + 6;
    if (leafLength) *leafLength = first;
    return true;
}

bool VTls12Codec::ReadServerKeyExchange(const uint8_t* body, int32_t length, uint16_t* curve,
                                        const uint8_t** point, int32_t* pointLength, uint16_t* scheme,
                                        const uint8_t** signature, int32_t* signatureLength,
                                        const uint8_t** params, int32_t* paramsLength) {
    if (!body || length < 4 || body[0] != kNamedCurve) return false;
    const int32_t p = body[3];
    // Eight bytes surround the point: type 1, curve 2, point length 1, scheme 2 and signature
    // length 2. For a 65-byte point the scheme is at 69, the signature length at 71 and the
    // signature at 73.
    if (p + 8 > length) return false;
    const int32_t g = Get16(body + p + 6);
    if (p + 8 + g > length) return false;
    if (curve) *curve = uint16_t(Get16(body + 1));
    if (point) *point = body + 4;
    if (pointLength) *pointLength = p;
    if (scheme) *scheme = uint16_t(Get16(body + p + 4));
    if (signature) *signature = body + p + 8;
    if (signatureLength) *signatureLength = g;
    if (params) *params = body;
    if (paramsLength) *paramsLength = p + 4;
    return true;
}

bool VTls12Codec::ReadCertificateRequest(const uint8_t* body, int32_t length, const uint8_t** types,
                                         int32_t* typeCount, const uint8_t** schemes, int32_t* schemeCount) {
    if (types) *types = nullptr;
    if (typeCount) *typeCount = 0;
    if (schemes) *schemes = nullptr;
    if (schemeCount) *schemeCount = 0;
    if (!body || length < 8) return false;
    const int32_t t = body[0];
    if (t < 1 || 1 + t + 2 > length) return false;
    const int32_t a = Get16(body + 1 + t);
    // The scheme list must be non-empty and made of whole pairs, and must leave room for the
    // 2-byte length of the name list that follows; that is where the 5 comes from (1 + 2 + 2).
    if (a == 0 || a % 2 != 0 || a > length - t - 5) return false;
    int32_t pos = 3 + t + a;
    const int32_t namesLength = Get16(body + pos);
    pos += 2;
    // The authority names must fill the rest of the body exactly. A length of 0 is accepted, and
    // the walk below then does nothing.
    if (namesLength != length - pos) return false;
    // The names are walked only to prove the list well formed, each a 2-byte length and at least
    // one byte; none is handed to the caller.
    while (pos < length) {
        if (length - pos < 2) return false;
        const int32_t n = Get16(body + pos);
        if (n == 0 || n > length - pos - 2) return false;
        pos += 2 + n;
    }
    if (types) *types = body + 1;
    if (typeCount) *typeCount = t;
    if (schemes) *schemes = body + 3 + t;
    if (schemeCount) *schemeCount = a / 2;
    return true;
}

bool VTls12Codec::VerifyServerKeyExchange(uint16_t scheme, const uint8_t* leaf, int32_t leafLength,
                                          const uint8_t* data, int32_t dataLength, const uint8_t* signature,
                                          int32_t signatureLength) {
    if (!leaf || !data || !signature || leafLength <= 0 || dataLength <= 0 || signatureLength <= 0)
        return false;
    VX509Certificate record;
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    if (!VX509Certificate::Parse(leaf, leafLength, &record)) return false;
    // In the schemes offered, the low byte 3 marks ECDSA (0x0403, 0x0503, 0x0603). The RSA ones
    // end in 1 for PKCS#1 v1.5 or in 4, 5 or 6 for PSS, and VerifyRsa refuses whatever it does not
    // list.
    if ((scheme & 0xFF) == 3)
        return VerifyEcdsa(scheme, record, data, dataLength, signature, signatureLength);
    return VerifyRsa(scheme, record, data, dataLength, signature, signatureLength);
}
