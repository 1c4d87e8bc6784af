/*
 * Encodes the client's TLS 1.3 handshake messages and decodes the server's, with no state kept
 * between calls. The two ClientHello builders derive public key shares from private keys, have
 * WriteClientHelloBody fill the buffer from offset 4, and then put the handshake header in front,
 * once the length is known. Extension writers produce complete extensions, type and length
 * included, which a caller joins and passes in as the extensions argument. Writers add up the size
 * and compare it with the capacity before the first byte goes out, and return the length written
 * or -1. Readers take a message body or extension data without its header and return false on
 * lengths that don't fit.
 */
#include "Net/Tls/VTlsCodec.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VX25519.h"

#include <cstring>

namespace {

// Reads two bytes without a bounds check, so callers first make sure that both lie inside the
// input. The bytes 0x13 0x02 give 0x1302.
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint16_t kExtKeyShare = 51;
constexpr int32_t kMaxSessionId = 32;
constexpr int32_t kMaxName = 255;
constexpr int32_t kMaxShares = 8;
constexpr int32_t kMaxShareLength = 8192;
constexpr int32_t kMaxList = 256;  // suites, schemes, ALPN names, PSK identities
// WriteAlpnExtension compares this with the list so far plus the new name, before adding the
// name's length byte. The list therefore ends at 65533 at most, and with its own 2-byte length the
// extension data just reaches 65535, the limit of a 16-bit length.
constexpr int32_t kMaxAlpnTotal = 65532;
// One identity of this size plus its 6 bytes of length and age makes 65535, the most a 16-bit list
// length can hold. The binders share the extension, so the later check on the whole data is
// tighter.
constexpr int32_t kMaxIdentityTotal = 65529;
// 5 less than 16777215: a single certificate with its 3-byte length and 2-byte extension length
// then just fills a 24-bit list length.
constexpr int32_t kMaxCertificate = 16777210;
constexpr uint16_t kExtSignatureAlgorithms = 13;

// HelloSuitesAndName sets the count to 3 by hand, so a change in the number of entries must be
// made there too.
constexpr uint16_t kDefaultSuites[] = {0x1301, 0x1302, 0x1303};
// Goes out in this order, which TLS reads as the client's order of preference. The first
// ClientHello and the retry both use this list, since the second hello has to repeat what the
// first one offered.
constexpr uint16_t kSchemes[] = {0x0403, 0x0804, 0x0807, 0x0503, 0x0805, 0x0603, 0x0806};

// Big-endian writer over a buffer whose room was checked before.
struct Out {
    uint8_t* p;
    // Offset of the next byte, and so also the number of bytes written; writers return it as their
    // length.
    int32_t at = 0;
    // Keeps just the low 8 bits, and the wider writers build on it. A value too large for its
    // field would be cut silently, so ranges are checked before writing starts.
    void U8(uint32_t v) { p[at++] = uint8_t(v); }
    void U16(uint32_t v) {
        U8(v >> 8);
        U8(v);
    }
    void U24(uint32_t v) {
        U8(v >> 16);
        U16(v);
    }
    void U32(uint32_t v) {
        U16(v >> 16);
        U16(v);
    }
    void Bytes(const void* src, int32_t n) {
        // The test lets an optional part be a null pointer with length 0, which must not reach
        // memcpy.
        if (n > 0) std::memcpy(p + at, src, size_t(n));
        at += n;
    }
    void Zeros(int32_t n) {
        std::memset(p + at, 0, size_t(n));
        at += n;
    }
};

}  // namespace

// Takes no capacity: the caller provides 4 bytes at out. A body length of 258 is written as 00 01
// 02 after the type.
int32_t VTlsCodec::WriteHandshakeHeader(uint8_t type, int32_t bodyLength, uint8_t* out) {
    if (!out || bodyLength < 0 || bodyLength > kMaxBodyLength) return -1;
    out[0] = type;
    out[1] = uint8_t(bodyLength >> 16);
    out[2] = uint8_t(bodyLength >> 8);
    out[3] = uint8_t(bodyLength);
    return 4;
}

bool VTlsCodec::ReadHandshakeHeader(const uint8_t* data, int32_t length, uint8_t* type, int32_t* bodyLength) {
    if (!data || !type || !bodyLength || length < 4) return false;
    *type = data[0];
    *bodyLength = int32_t(data[1]) << 16 | int32_t(data[2]) << 8 | int32_t(data[3]);
    return true;
}

// Reads the fixed fields first and then walks the extensions, picking out supported_versions and
// key_share and stepping over other types. The outputs are cleared up front, so a missing
// extension shows as zero in the last test. On false they may be partly filled and must not be
// used.
bool VTlsCodec::ReadServerHello13(const uint8_t* body, int32_t bodyLength, uint8_t* random, uint16_t* suite,
                                  uint16_t* group, uint8_t* keyShare, int32_t keyShareRoom,
                                  int32_t* keyShareLength, uint16_t* version) {
    if (!body || !random || !suite || !group || !keyShare || !keyShareLength || !version) return false;
    // 38 is the size with an empty session id: version 2, random 32, id length 1, suite 2,
    // compression 1. It also covers the read of body[34] below.
    if (bodyLength < 38 || keyShareRoom < 1) return false;
    *suite = 0;
    *group = 0;
    *keyShareLength = 0;
    *version = 0;
    // Skips the 2-byte legacy version; in TLS 1.3 the real one comes in the supported_versions
    // extension.
    std::memcpy(random, body + 2, 32);
    const int32_t sessionId = body[34];
    if (sessionId > kMaxSessionId) return false;
    int32_t at = 35 + sessionId;
    // Room for the suite (2), the compression method (1) and the extensions' length (2). With a
    // 32-byte session id, at is 67 and the body needs 72 bytes.
    if (at + 5 > bodyLength) return false;
    *suite = Be16(body + at);
    // TLS 1.3 allows only the null compression method.
    if (body[at + 2] != 0) return false;
    const int32_t extLength = Be16(body + at + 3);
    at += 5;
    const int32_t end = at + extLength;
    if (end > bodyLength) return false;
    while (at < end) {
        // One to three bytes left over can't hold an extension header, so the whole message is
        // refused.
        if (end - at < 4) return false;
        const uint16_t type = Be16(body + at);
        const int32_t length = Be16(body + at + 2);
        at += 4;
        if (length > end - at) return false;
        const uint8_t* ext = body + at;
        if (type == kExtSupportedVersions) {
            // A server sends the one version it selected, without the list length byte that the
            // client's form of this extension has.
            if (length != 2) return false;
            *version = Be16(ext);
        } else if (type == kExtKeyShare) {
            // Group and key length take 4 bytes. A HelloRetryRequest carries just the 2-byte group
            // here and so fails; FindServerHelloExtension can still read it.
            if (length < 4) return false;
            const int32_t k = Be16(ext + 2);
            // The key must fill the extension exactly and fit the caller's buffer before it is
            // copied. A P-256 share of 65 bytes needs an extension length of 69.
            if (k + 4 != length || k > keyShareRoom) return false;
            *group = Be16(ext);
            std::memcpy(keyShare, ext + 4, size_t(k));
            *keyShareLength = k;
        }
        at += length;
    }
    // An empty key gets through the loop but fails here, as does a hello without either extension.
    return *version == 0x0304 && *keyShareLength >= 1;
}

// Asks for neither a version nor a key share, so it also works on a HelloRetryRequest, for
// instance to get its cookie. False means either absent or malformed, and leaves both outputs
// untouched.
bool VTlsCodec::FindServerHelloExtension(const uint8_t* body, int32_t bodyLength, uint16_t type,
                                         const uint8_t** data, int32_t* length) {
    if (!body || !data || !length || bodyLength < 35) return false;
    const int32_t sessionId = body[34];
    if (sessionId > kMaxSessionId) return false;
    // Past the session id come the suite and the compression byte, 3 bytes that aren't needed
    // here.
    int32_t at = 35 + sessionId + 3;
    if (at + 2 > bodyLength) return false;
    const int32_t end = at + 2 + Be16(body + at);
    at += 2;
    if (end > bodyLength) return false;
    // The length of an extension is checked before its type is compared, so a returned view lies
    // wholly inside the extension block.
    while (end - at >= 4) {
        const uint16_t t = Be16(body + at);
        const int32_t n = Be16(body + at + 2);
        at += 4;
        if (n > end - at) return false;
        if (t == type) {
            *data = body + at;
            *length = n;
            return true;
        }
        at += n;
    }
    return false;
}

// Validates the arguments and the room first, then writes the fields in wire order through Out.
// The order of shares and suites is kept as given. The handshake header isn't part of the result.
int32_t VTlsCodec::WriteClientHelloBody(const uint8_t* random, const uint16_t* suites, int32_t suiteCount,
                                        const uint16_t* groups, const uint8_t* const* shares,
                                        const int32_t* shareLengths, int32_t shareCount,
                                        const uint16_t* schemes, int32_t schemeCount, uint8_t* out,
                                        int32_t capacity, const char* name, int32_t nameLength,
                                        const uint8_t* extensions, int32_t extensionsLength,
                                        const uint16_t* supportedGroups, int32_t supportedCount) {
    if (!random || !suites || !groups || !shares || !shareLengths || !schemes || !out) return -1;
    // supported_groups: the given list, or the shares' groups in key-share order and then P-384,
    // which gets no share of its own: a server that wants it asks with a HelloRetryRequest.
    uint16_t listed[kMaxShares + 1];
    if (!supportedGroups) {
        if (shareCount > kMaxShares) return -1;
        bool hasP384 = false;
        for (int32_t i = 0; i < shareCount; ++i) {
            listed[i] = groups[i];
            hasP384 = hasP384 || groups[i] == kGroupP384;
        }
        supportedCount = shareCount;
        // Shares for 0x001D and 0x0017 give a list of three groups, with P-384 last. If P-384
        // already has a share it isn't listed twice.
        if (!hasP384) listed[supportedCount++] = kGroupP384;
        supportedGroups = listed;
    }
    if (supportedCount < 1 || supportedCount > kMaxList) return -1;
    if (suiteCount < 1 || suiteCount > kMaxList || shareCount < 1 || shareCount > kMaxShares ||
        schemeCount < 1 || schemeCount > kMaxList)
        return -1;
    int64_t shareTotal = 0;
    for (int32_t i = 0; i < shareCount; ++i) {
        if (!shares[i] || shareLengths[i] < 1 || shareLengths[i] > kMaxShareLength) return -1;
        shareTotal += shareLengths[i];
    }
    if (nameLength < 0 || nameLength > kMaxName || (!name && nameLength > 0)) return -1;
    if (extensionsLength < 0 || extensionsLength > 65535 || (!extensions && extensionsLength > 0)) return -1;
    // An upper bound, not the exact size: the fixed fields take 66 bytes and a server name adds 9
    // plus its length, so the sum lies 2 above what is written. The true length is the returned
    // offset.
    const int64_t need = (nameLength > 0 ? nameLength + 77 : 68) + 4 * shareCount + 2 * supportedCount +
                         2 * schemeCount + 2 * suiteCount + shareTotal + extensionsLength;
    if (capacity < need) return -1;

    Out o{out};
    // The legacy version stays at TLS 1.2, as TLS 1.3 requires; the version offered is in
    // supported_versions below.
    o.U16(0x0303);
    o.Bytes(random, 32);
    // Empty legacy session id.
    o.U8(0);
    o.U16(uint32_t(2 * suiteCount));
    for (int32_t i = 0; i < suiteCount; ++i) o.U16(suites[i]);
    // One compression method, the null one.
    o.U8(1);
    o.U8(0);
    // The extensions' total length isn't known yet: two zero bytes hold its place and are
    // overwritten at the end.
    const int32_t extLengthAt = o.at;
    o.U16(0);
    o.U16(kExtSupportedVersions);
    // Three bytes of data: the list length 2 and the single version 0x0304.
    o.U16(3);
    o.U8(2);
    o.U16(0x0304);
    o.U16(0x000A);
    // The outer length counts the inner length field as well. Three groups give 8 here and 6 in
    // the next field; the signature schemes below are nested the same way.
    o.U16(uint32_t(2 * supportedCount + 2));
    o.U16(uint32_t(2 * supportedCount));
    for (int32_t i = 0; i < supportedCount; ++i) o.U16(supportedGroups[i]);
    o.U16(kExtSignatureAlgorithms);
    o.U16(uint32_t(2 * schemeCount + 2));
    o.U16(uint32_t(2 * schemeCount));
    for (int32_t i = 0; i < schemeCount; ++i) o.U16(schemes[i]);
    // Each share has 4 bytes of group and length in front. Shares of 32 and 65 bytes make 8 + 97 =
    // 105, so the extension's own length is 107.
    const auto shareBytes = uint32_t(4 * shareCount + shareTotal);
    o.U16(kExtKeyShare);
    o.U16(shareBytes + 2);
    o.U16(shareBytes);
    for (int32_t i = 0; i < shareCount; ++i) {
        o.U16(groups[i]);
        o.U16(uint32_t(shareLengths[i]));
        o.Bytes(shares[i], shareLengths[i]);
    }
    if (nameLength > 0) {
        o.U16(0x0000);
        // Three nested lengths: for an 11-byte name the extension has 16 bytes, the name list 14
        // and the name 11. The zero byte between them is the type host_name.
        o.U16(uint32_t(nameLength + 5));
        o.U16(uint32_t(nameLength + 3));
        o.U8(0);
        o.U16(uint32_t(nameLength));
        o.Bytes(name, nameLength);
    }
    // Copied as they are, so they must already carry types and lengths. They come last because TLS
    // 1.3 wants pre_shared_key to be the final extension; a caller using it puts it at the end of
    // this block.
    o.Bytes(extensions, extensionsLength);
    const int32_t total = o.at - extLengthAt - 2;
    // The caller's extensions alone may take 65535 bytes, so the sum with the ones written here
    // can pass the 16-bit limit. This failure comes after the buffer has been filled, so its
    // contents are void on -1.
    if (total > 65535) return -1;
    out[extLengthAt] = uint8_t(total >> 8);
    out[extLengthAt + 1] = uint8_t(total);
    return o.at;
}

// Passes no supported groups, so the body writer lists group1, group2 and P-384.
int32_t VTlsCodec::WriteClientHelloBodyTwoShares(const uint8_t* random, const uint16_t* suites,
                                                 int32_t suiteCount, uint16_t group1, const uint8_t* share1,
                                                 int32_t share1Length, uint16_t group2, const uint8_t* share2,
                                                 int32_t share2Length, const uint16_t* schemes,
                                                 int32_t schemeCount, uint8_t* out, int32_t capacity,
                                                 const char* name, int32_t nameLength,
                                                 const uint8_t* extensions, int32_t extensionsLength) {
    const uint16_t groups[2] = {group1, group2};
    const uint8_t* shares[2] = {share1, share2};
    const int32_t lengths[2] = {share1Length, share2Length};
    return WriteClientHelloBody(random, suites, suiteCount, groups, shares, lengths, 2, schemes, schemeCount,
                                out, capacity, name, nameLength, extensions, extensionsLength);
}

namespace {

// The suites a ClientHello offers (the defaults for none) and the length of its server name.
void HelloSuitesAndName(const uint16_t** suites, int32_t* suiteCount, const char* serverName,
                        int32_t* nameLength) {
    if (!*suites || *suiteCount == 0) {
        *suites = kDefaultSuites;
        *suiteCount = 3;
    }
    *nameLength = 0;
    // A longer name is cut to 255 bytes rather than refused, and the scan stops there even when no
    // NUL has been met. The result stays within what WriteClientHelloBody accepts.
    if (serverName)
        while (*nameLength < kMaxName && serverName[*nameLength] != '\0') ++*nameLength;
}

}  // namespace

int32_t VTlsCodec::BuildClientHello13(const uint8_t* x25519PrivateKey, const uint8_t* p256PrivateKey,
                                      const uint8_t* random, uint8_t* out, int32_t capacity,
                                      const char* serverName, const uint8_t* extensions,
                                      int32_t extensionsLength, const uint16_t* suites, int32_t suiteCount,
                                      const uint8_t* hybridShare) {
    // The 12 only keeps capacity - 4 positive; the real size check is in the body writer.
    if (!x25519PrivateKey || !p256PrivateKey || !random || !out || capacity < 12) return -1;
    if (extensionsLength < 0 || (!extensions && extensionsLength > 0)) return -1;
    if (suiteCount < 0 || suiteCount > 16 || (suiteCount > 0 && !suites)) return -1;
    uint8_t x25519Share[32];
    uint8_t p256Share[65];
    VX25519::PublicKey(x25519PrivateKey, x25519Share);
    // Marks an uncompressed point, which TLS 1.3 requires for this curve; the 64 bytes of X and Y
    // follow.
    p256Share[0] = 0x04;
    if (!VP256::PublicKeyFromPrivate(p256PrivateKey, p256Share + 1)) return -1;
    int32_t nameLength = 0;
    HelloSuitesAndName(&suites, &suiteCount, serverName, &nameLength);
    constexpr int32_t schemeCount = int32_t(sizeof kSchemes / sizeof kSchemes[0]);
    int32_t body;
    // The hybrid share has no length argument: the caller must supply exactly the 1216 bytes sent
    // here. The two classic shares are still sent, so a server without the hybrid group can answer
    // at once.
    if (hybridShare) {
        const uint16_t groups[3] = {0x11EC, 0x001D, 0x0017};
        const uint8_t* shares[3] = {hybridShare, x25519Share, p256Share};
        const int32_t lengths[3] = {1216, 32, 65};
        body = WriteClientHelloBody(random, suites, suiteCount, groups, shares, lengths, 3, kSchemes,
                                    schemeCount, out + 4, capacity - 4, serverName, nameLength, extensions,
                                    extensionsLength);
    } else {
        body = WriteClientHelloBodyTwoShares(random, suites, suiteCount, 0x001D, x25519Share, 32, 0x0017,
                                             p256Share, 65, kSchemes, schemeCount, out + 4, capacity - 4,
                                             serverName, nameLength, extensions, extensionsLength);
    }
    // A negative result must stop here, before it is used as the length in the header.
    if (body < 0) return -1;
    (void)WriteHandshakeHeader(kClientHello, body, out);
    return body + 4;
}

// TLS 1.3 lets the second hello differ from the first only in certain extensions, so the caller
// passes the same random, suites and server name as before.
int32_t VTlsCodec::BuildClientHello13Retry(const uint8_t* p384PrivateKey, const uint8_t* random, uint8_t* out,
                                           int32_t capacity, const char* serverName,
                                           const uint8_t* extensions, int32_t extensionsLength,
                                           const uint16_t* suites, int32_t suiteCount,
                                           const uint16_t* supportedGroups, int32_t supportedCount) {
    // supportedGroups is required, unlike in the body writer: a null there would build a list from
    // the single P-384 share and no longer match the first hello.
    if (!p384PrivateKey || !random || !out || capacity < 12 || !supportedGroups) return -1;
    if (extensionsLength < 0 || (!extensions && extensionsLength > 0)) return -1;
    if (suiteCount < 0 || suiteCount > 16 || (suiteCount > 0 && !suites)) return -1;
    // The 0x04 prefix and 96 bytes of X and Y.
    uint8_t share[97];
    share[0] = 0x04;
    if (!VP384::PublicKeyFromPrivate(p384PrivateKey, share + 1)) return -1;
    int32_t nameLength = 0;
    HelloSuitesAndName(&suites, &suiteCount, serverName, &nameLength);
    constexpr int32_t schemeCount = int32_t(sizeof kSchemes / sizeof kSchemes[0]);
    const uint16_t group = kGroupP384;
    const uint8_t* shares[1] = {share};
    const int32_t lengths[1] = {97};
    const int32_t body = WriteClientHelloBody(
        random, suites, suiteCount, &group, shares, lengths, 1, kSchemes, schemeCount, out + 4, capacity - 4,
        serverName, nameLength, extensions, extensionsLength, supportedGroups, supportedCount);
    if (body < 0) return -1;
    (void)WriteHandshakeHeader(kClientHello, body, out);
    return body + 4;
}

int32_t VTlsCodec::WriteAlpnExtension(const char* const* names, const int32_t* nameLengths, int32_t count,
                                      uint8_t* out, int32_t capacity) {
    if (!names || !nameLengths || !out || count < 1 || count > kMaxList) return -1;
    int32_t list = 0;
    for (int32_t i = 0; i < count; ++i) {
        // An empty name isn't a valid ALPN entry, and the length has to fit one byte.
        if (!names[i] || nameLengths[i] < 1 || nameLengths[i] > kMaxName) return -1;
        if (list + nameLengths[i] > kMaxAlpnTotal) return -1;
        list += 1 + nameLengths[i];
    }
    // The 6 bytes are the type, the extension length and the list length. For "h2" and "http/1.1"
    // the list has 3 + 9 = 12 bytes, the extension length is 14 and 18 bytes are written.
    if (capacity < list + 6) return -1;
    Out o{out};
    o.U16(0x0010);
    o.U16(uint32_t(list + 2));
    o.U16(uint32_t(list));
    for (int32_t i = 0; i < count; ++i) {
        o.U8(uint32_t(nameLengths[i]));
        o.Bytes(names[i], nameLengths[i]);
    }
    return o.at;
}

int32_t VTlsCodec::WritePskModesExtension(const uint8_t* modes, int32_t count, uint8_t* out,
                                          int32_t capacity) {
    // The number of modes is sent in one byte, hence at most 255. The 5 bytes are the type, the
    // extension length and that count.
    if (!modes || !out || count < 1 || count > 255 || capacity < count + 5) return -1;
    Out o{out};
    o.U16(0x002D);
    o.U16(uint32_t(count + 1));
    o.U8(uint32_t(count));
    o.Bytes(modes, count);
    return o.at;
}

// Leaves the binders zeroed because they are computed over the ClientHello that contains this
// extension. The caller finishes the hello, hashes it up to 2 bytes before *bindersOffset (the
// binder list's length isn't covered either) and then fills in the values. The offset counts from
// the start of this extension, not of the message.
int32_t VTlsCodec::WritePreSharedKeyExtension(const uint8_t* const* identities,
                                              const int32_t* identityLengths, const uint32_t* ages,
                                              int32_t count, int32_t binderLength, uint8_t* out,
                                              int32_t capacity, int32_t* bindersOffset) {
    if (!identities || !identityLengths || !ages || !out || !bindersOffset || count < 1 || count > kMaxList ||
        binderLength < 32 || binderLength > 64)
        return -1;
    int32_t total = 0;
    int32_t identityBytes = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!identities[i] || identityLengths[i] < 1 || identityLengths[i] > kMaxIdentityTotal) return -1;
        // Tested before adding, which keeps both 32-bit sums small.
        if (total + identityLengths[i] > kMaxIdentityTotal) return -1;
        total += identityLengths[i];
        identityBytes += 6 + identityLengths[i];
    }
    const int32_t binderBytes = count * (binderLength + 1);
    // The 4 bytes are the two list lengths. One identity of 100 bytes with a 32-byte binder gives
    // 106 + 33 + 4 = 143, a result of 147 and a binders offset of 114.
    const int64_t data = int64_t(identityBytes) + binderBytes + 4;
    if (data > 65535 || capacity < data + 4) return -1;
    Out o{out};
    o.U16(0x0029);
    o.U16(uint32_t(data));
    o.U16(uint32_t(identityBytes));
    for (int32_t i = 0; i < count; ++i) {
        o.U16(uint32_t(identityLengths[i]));
        o.Bytes(identities[i], identityLengths[i]);
        // Written as given: the caller has already added the ticket's age_add to the age.
        o.U32(ages[i]);
    }
    o.U16(uint32_t(binderBytes));
    *bindersOffset = o.at;
    for (int32_t i = 0; i < count; ++i) {
        o.U8(uint32_t(binderLength));
        o.Zeros(binderLength);
    }
    return o.at;
}

int32_t VTlsCodec::WriteStatusRequestExtension(uint8_t* out, int32_t capacity) {
    static const uint8_t kStatusRequest[9] = {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};
    if (!out || capacity < 9) return -1;
    std::memcpy(out, kStatusRequest, 9);
    return 9;
}

// Writes the message body without its header, keeping the order of the certificates; TLS expects
// the sender's own certificate first. A count of 0 is refused, so an empty certificate list can't
// be written with this.
int32_t VTlsCodec::WriteCertificate13(const uint8_t* context, int32_t contextLength,
                                      const uint8_t* const* certificates, const int32_t* lengths,
                                      int32_t count, uint8_t* out, int32_t capacity) {
    if (!certificates || !lengths || !out || count < 1 || contextLength < 0 || contextLength > 255 ||
        (!context && contextLength > 0))
        return -1;
    int64_t list = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!certificates[i] || lengths[i] < 1 || lengths[i] > kMaxCertificate) return -1;
        // Each entry has a 3-byte length and a 2-byte extensions length around the certificate.
        // The sum is 64-bit because count has no upper limit of its own. One certificate of 1000
        // bytes gives a list of 1005 and, with an empty context, a body of 1009.
        list += 5 + int64_t(lengths[i]);
    }
    if (list > kMaxBodyLength || capacity < 4 + contextLength + list) return -1;
    Out o{out};
    o.U8(uint32_t(contextLength));
    o.Bytes(context, contextLength);
    o.U24(uint32_t(list));
    for (int32_t i = 0; i < count; ++i) {
        o.U24(uint32_t(lengths[i]));
        o.Bytes(certificates[i], lengths[i]);
        // No extensions for this certificate.
        o.U16(0);
    }
    return o.at;
}

// The body only; the caller puts the handshake header in front. The 4 bytes beyond the signature
// are the scheme and the signature's length.
int32_t VTlsCodec::WriteCertificateVerifyBody(uint16_t scheme, const uint8_t* signature,
                                              int32_t signatureLength, uint8_t* out, int32_t capacity) {
    if (!signature || !out || signatureLength < 1 || signatureLength > 65535 ||
        capacity < signatureLength + 4)
        return -1;
    Out o{out};
    o.U16(scheme);
    o.U16(uint32_t(signatureLength));
    o.Bytes(signature, signatureLength);
    return o.at;
}

bool VTlsCodec::ReadAlpnSelection(const uint8_t* data, int32_t length, const uint8_t** name,
                                  int32_t* nameLength) {
    if (!data || !name || !nameLength || length < 4) return false;
    const int32_t list = Be16(data);
    // The list must fill the extension data exactly. For 00 03 02 68 32 the list length is 3, the
    // data length 5, and the view gives the 2 bytes "h2".
    if (list != length - 2 || list < 2) return false;
    const int32_t n = data[2];
    if (n < 1 || 3 + n > length) return false;
    *name = data + 3;
    *nameLength = n;
    return true;
}

// The context and schemes are views into body, valid only as long as it is. The schemes remain
// big-endian byte pairs, so they can't be read as a uint16_t array.
bool VTlsCodec::ReadCertificateRequest13(const uint8_t* body, int32_t length, const uint8_t** context,
                                         int32_t* contextLength, const uint8_t** schemes,
                                         int32_t* schemeCount) {
    if (!body || !context || !contextLength || !schemes || !schemeCount || length < 3) return false;
    *schemeCount = 0;
    const int32_t c = body[0];
    // The context's length byte, the context and the 2-byte extensions length must fit before that
    // length is read.
    if (1 + c + 2 > length) return false;
    *context = body + 1;
    *contextLength = c;
    int32_t at = 1 + c;
    const int32_t end = at + 2 + Be16(body + at);
    at += 2;
    // The extensions have to end exactly where the body does.
    if (end != length) return false;
    while (end - at >= 4) {
        const uint16_t type = Be16(body + at);
        const int32_t n = Be16(body + at + 2);
        at += 4;
        if (n > end - at) return false;
        if (type == kExtSignatureAlgorithms) {
            if (n < 2) return false;
            const int32_t inner = Be16(body + at);
            // The inner list must fill the extension and hold whole 2-byte schemes: with n = 10,
            // inner is 8 and the count 4.
            if (inner != n - 2 || inner % 2 != 0) return false;
            *schemes = body + at + 2;
            *schemeCount = inner / 2;
        }
        at += n;
    }
    // Refuses one to three stray bytes at the end, and a request without signature_algorithms,
    // which TLS 1.3 makes mandatory.
    return at == end && *schemeCount > 0;
}

bool VTlsCodec::ReadCertificateStatus(const uint8_t* data, int32_t length, const uint8_t** response,
                                      int32_t* responseLength) {
    // Status type 1 is OCSP; other types are refused.
    if (!data || !response || !responseLength || length < 4 || data[0] != 1) return false;
    const int32_t n = int32_t(data[1]) << 16 | int32_t(data[2]) << 8 | data[3];
    if (n != length - 4) return false;
    *response = data + 4;
    *responseLength = n;
    return true;
}

bool VTlsCodec::ReadKeyUpdate(const uint8_t* body, int32_t length, uint8_t* request) {
    // The body is a single byte: 0 for no answer wanted, 1 when the peer asks for a key update in
    // return.
    if (!body || !request || length != 1 || body[0] > 1) return false;
    *request = body[0];
    return true;
}

// The nonce and ticket are views into body, so a caller that keeps the ticket for a later
// connection has to copy them. Outputs already set before a failed check keep their values.
bool VTlsCodec::ReadNewSessionTicket(const uint8_t* body, int32_t length, uint32_t* lifetime,
                                     uint32_t* ageAdd, const uint8_t** nonce, int32_t* nonceLength,
                                     const uint8_t** ticket, int32_t* ticketLength) {
    if (!body || !lifetime || !ageAdd || !nonce || !nonceLength || !ticket || !ticketLength || length < 11)
        return false;
    *lifetime = uint32_t(Be16(body)) << 16 | Be16(body + 2);
    *ageAdd = uint32_t(Be16(body + 4)) << 16 | Be16(body + 6);
    // The nonce may be empty; the ticket below may not.
    const int32_t n = body[8];
    int32_t at = 9;
    if (n > length - at) return false;
    *nonce = body + at;
    *nonceLength = n;
    at += n;
    if (length - at < 2) return false;
    const int32_t t = Be16(body + at);
    at += 2;
    if (t < 1 || t > length - at) return false;
    *ticket = body + at;
    *ticketLength = t;
    at += t;
    if (length - at < 2) return false;
    // The extensions must end the body exactly, but their contents aren't parsed here.
    return Be16(body + at) == length - at - 2;
}
