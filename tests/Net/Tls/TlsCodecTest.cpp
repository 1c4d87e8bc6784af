// Handshake message layouts: the ClientHello and the extension builders by size and bytes, and the
// readers by tables of accepted and refused inputs.
#include "Net/Tls/VTlsCodec.h"

#include "Net/Tls/Rfc8448Trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ctest::Bytes;
using ctest::ToHex;

// These three inputs go into each BuildClientHello13 call here, and the random is looked for again
// in the finished message.
const Bytes kCodecX25519 = vtest::RandomBytes(32, 1);
const Bytes kCodecP256(32, 0x22);
const Bytes kCodecRandom = vtest::RandomBytes(32, 2);

// Builds a ClientHello with the default cipher suites and returns its length or -1. The buffer
// keeps its 4096 bytes, so what follows the message is 0xEE filling and m.size() is not the
// message's length.
int32_t CodecHello(Bytes& out, const char* name, const Bytes& ext = {}, const uint8_t* hybrid = nullptr) {
    out.assign(4096, 0xEE);
    return VTlsCodec::BuildClientHello13(kCodecX25519.data(), kCodecP256.data(), kCodecRandom.data(),
                                         out.data(), int32_t(out.size()), name, ext.data(),
                                         int32_t(ext.size()), nullptr, 0, hybrid);
}

// Extension types of a ClientHello message, in order.
std::vector<int> CodecHelloExtensions(const Bytes& m) {
    size_t at = 4 + 2 + 32;
    // Skips the session id, the cipher suites and the compression methods by their length fields.
    // For the plain hello the position goes 38, 39, 47, 49, and the 150 bytes of extensions then
    // end at 49 + 2 + 150 = 201.
    at += 1 + m[at];
    at += 2 + size_t(m[at] << 8 | m[at + 1]);
    at += 1 + m[at];
    const size_t end = at + 2 + size_t(m[at] << 8 | m[at + 1]);
    at += 2;
    std::vector<int> types;
    while (at + 4 <= end) {
        types.push_back(m[at] << 8 | m[at + 1]);
        at += 4 + size_t(m[at + 2] << 8 | m[at + 3]);
    }
    // A wrong extension length would carry the walk past the end or stop it short.
    EXPECT_EQ(at, end);
    return types;
}

}  // namespace

TEST(TlsCodec, ClientHelloSizesAndOrder) {
    Bytes m;
    ASSERT_EQ(CodecHello(m, nullptr), 201);
    EXPECT_EQ(ToHex(m.data(), 4), "010000c5");  // body 197
    EXPECT_EQ(ToHex(m.data() + 4, 2), "0303");
    EXPECT_EQ(Bytes(m.begin() + 6, m.begin() + 38), kCodecRandom);
    EXPECT_EQ(ToHex(m.data() + 38, 9), "000006130113021303");  // empty session id, three suites
    // supported_versions, supported_groups, signature_algorithms and key_share, in that order.
    EXPECT_EQ(CodecHelloExtensions(m), (std::vector<int>{43, 10, 13, 51}));
    // An empty name counts as no name and adds no server_name extension.
    EXPECT_EQ(CodecHello(m, ""), 201);

    const std::string longName(256, 'a');
    // The name of 256 characters is cut to 255. The 9 bytes around it are the extension's type and
    // length, the list length, the name type and the name length.
    ASSERT_EQ(CodecHello(m, longName.c_str()), 201 + 9 + 255);
    EXPECT_EQ(CodecHelloExtensions(m), (std::vector<int>{43, 10, 13, 51, 0}));

    Bytes ext(9);
    // Type 5, length 5, status type 1 for OCSP, then two empty lists of 2 bytes each.
    ASSERT_EQ(VTlsCodec::WriteStatusRequestExtension(ext.data(), 9), 9);
    EXPECT_EQ(ToHex(ext), "000500050100000000");
    // The size of an X25519MLKEM768 client share: 1184 bytes of ML-KEM key and 32 of X25519.
    const Bytes hybrid(1216, 0x33);
    // The hybrid share adds its 1216 bytes, 4 for its group and length, and 2 for its entry in
    // supported_groups. The name adds 9 + 11, and the status extension 9.
    ASSERT_EQ(CodecHello(m, "example.com", ext, hybrid.data()), 201 + 9 + 11 + 9 + 1216 + 4 + 2);
    EXPECT_EQ(CodecHelloExtensions(m), (std::vector<int>{43, 10, 13, 51, 0, 5}));
    // supported_groups lists the shares' groups in key-share order, then P-384 without a share
    // (asked for, if at all, by a HelloRetryRequest).
    const size_t groupsAt = 4 + 2 + 32 + 1 + 2 + 6 + 1 + 1 + 2 + 7;
    // After the type come the extension length 10, the list length 8 and four groups of two bytes,
    // the hybrid 0x11ec first.
    EXPECT_EQ(ToHex(m.data() + groupsAt, 14), "000a000a000811ec001d00170018");

    // Too small a buffer writes nothing.
    Bytes small(200, 0xEE);
    EXPECT_EQ(VTlsCodec::BuildClientHello13(kCodecX25519.data(), kCodecP256.data(), kCodecRandom.data(),
                                            small.data(), 200, nullptr, nullptr, 0, nullptr, 0, nullptr),
              -1);
    EXPECT_EQ(small, Bytes(200, 0xEE));
    // Seventeen suites are refused although the 4096-byte buffer has plenty of room, so the count
    // has a limit of its own.
    const uint16_t suites[17] = {};
    EXPECT_EQ(VTlsCodec::BuildClientHello13(kCodecX25519.data(), kCodecP256.data(), kCodecRandom.data(),
                                            m.data(), 4096, nullptr, nullptr, 0, suites, 17, nullptr),
              -1);
}

TEST(TlsCodec, ExtensionBuilders) {
    Bytes out(200, 0xEE);
    const char* names[] = {"h2", "http/1.1"};
    const int32_t lengths[] = {2, 8};
    // 4 bytes of type and length, 2 of list length, then 1 + 2 and 1 + 8 for the names: 18. The
    // extension length is thus 14 and the list length 12.
    ASSERT_EQ(VTlsCodec::WriteAlpnExtension(names, lengths, 2, out.data(), 200), 18);
    EXPECT_EQ(ToHex(out.data(), 18), "0010000e000c02" + ToHex(reinterpret_cast<const uint8_t*>("h2"), 2) +
                                         "08" + ToHex(reinterpret_cast<const uint8_t*>("http/1.1"), 8));
    EXPECT_EQ(VTlsCodec::WriteAlpnExtension(names, lengths, 2, out.data(), 17), -1);

    const Bytes identity = vtest::RandomBytes(100, 3);
    const uint8_t* ids[] = {identity.data()};
    const int32_t idLengths[] = {100};
    const uint32_t ages[] = {0x01020304};
    int32_t offset = -1;
    out.assign(200, 0xEE);
    // Type and length take 4 bytes, the identities' length 2, the identity 2 + 100 + 4, the
    // binders' length 2 and the binder 1 + 32, in all 147.
    ASSERT_EQ(VTlsCodec::WritePreSharedKeyExtension(ids, idLengths, ages, 1, 32, out.data(), 200, &offset),
              147);
    // The offset points at the first binder's length byte, 4 + 2 + 106 + 2 = 114, so the binder
    // itself starts one byte later.
    EXPECT_EQ(offset, 114);
    EXPECT_EQ(ToHex(out.data(), 8), "0029008f006a0064");
    EXPECT_EQ(ToHex(out.data() + 108, 4), "01020304");
    EXPECT_EQ(ToHex(out.data() + 112, 3), "002120");  // binders length 33, then the entry
    // The binder is left zero because it is computed over the ClientHello before the binders list,
    // which has to be written first.
    EXPECT_TRUE(vtest::AllZero(out.data() + 115, 32));
    // A binder is a hash output, and 31 bytes is not a length that TLS 1.3 hashes have.
    EXPECT_EQ(VTlsCodec::WritePreSharedKeyExtension(ids, idLengths, ages, 1, 31, out.data(), 200, &offset),
              -1);
    EXPECT_EQ(VTlsCodec::WritePreSharedKeyExtension(ids, idLengths, ages, 1, 32, out.data(), 146, &offset),
              -1);

    const uint8_t modes[] = {1};
    // Mode 1 is the pre-shared key together with a key exchange, psk_dhe_ke.
    ASSERT_EQ(VTlsCodec::WritePskModesExtension(modes, 1, out.data(), 200), 6);
    EXPECT_EQ(ToHex(out.data(), 6), "002d00020101");

    const Bytes cert = vtest::RandomBytes(300, 4);
    const uint8_t* certs[] = {cert.data(), cert.data()};
    // The second entry reuses the first ten bytes of the same buffer; the writer treats
    // certificates as plain bytes.
    const int32_t certLengths[] = {300, 10};
    Bytes body(400);
    // An empty context takes 1 byte and the list length 3. Each certificate adds 3 bytes of length
    // and 2 of empty extensions, so 305 and 15.
    ASSERT_EQ(VTlsCodec::WriteCertificate13(nullptr, 0, certs, certLengths, 2, body.data(), 400),
              1 + 3 + 305 + 15);
    EXPECT_EQ(ToHex(body.data(), 7), "00000140"
                                     "00012c");
    // No certificates at all is an error here, unlike in VTlsBuildCertificateMessage, which writes
    // an empty list.
    EXPECT_EQ(VTlsCodec::WriteCertificate13(nullptr, 0, certs, certLengths, 0, body.data(), 400), -1);
    ASSERT_EQ(VTlsCodec::WriteCertificateVerifyBody(0x0804, cert.data(), 256, body.data(), 400), 260);
    EXPECT_EQ(ToHex(body.data(), 4), "08040100");
    // An empty signature is refused.
    EXPECT_EQ(VTlsCodec::WriteCertificateVerifyBody(0x0804, cert.data(), 0, body.data(), 400), -1);
}

namespace {

// A ServerHello body with the given extensions block and any bytes after it.
Bytes CodecServerHello(const Bytes& extensions, uint8_t compression = 0, const Bytes& after = {}) {
    Bytes b = {0x03, 0x03};
    const Bytes random = vtest::RandomBytes(32, 5);
    b.insert(b.end(), random.begin(), random.end());
    b.push_back(0);
    // An empty session id precedes the suite 0x1302. The extensions' length does not count the
    // bytes in "after", so those lie outside the block.
    b.insert(b.end(), {0x13, 0x02, compression, uint8_t(extensions.size() >> 8), uint8_t(extensions.size())});
    b.insert(b.end(), extensions.begin(), extensions.end());
    b.insert(b.end(), after.begin(), after.end());
    return b;
}

Bytes CodecCat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

}  // namespace

TEST(TlsCodec, ServerHelloReader) {
    // The header of an x25519 key share: the extension length 0x24 is 2 for the group, 2 for the
    // key length and 32 for the key.
    const Bytes share = {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
    Bytes keyShare = share;
    keyShare.resize(share.size() + 32, 0x44);
    const Bytes v13 = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
    const Bytes v12 = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x03};
    const Bytes other = {0xff, 0x01, 0x00, 0x01, 0x00};
    // A HelloRetryRequest names just the group it wants and carries no key, so the extension is 2
    // bytes long.
    const Bytes retryShare = {0x00, 0x33, 0x00, 0x02, 0x00, 0x1d};
    // The rows fix some choices of the reader: of two supported_versions the later one counts,
    // unknown extensions are skipped, and bytes after the extensions are allowed. In the last row
    // the key share announces 36 bytes where 35 are left.
    struct Case {
        const char* name;
        Bytes body;
        bool accepted;
    } cases[] = {
        {"plain", CodecServerHello(CodecCat({keyShare, v13})), true},
        {"unknown extension skipped", CodecServerHello(CodecCat({other, v13, keyShare})), true},
        {"compression 1", CodecServerHello(CodecCat({keyShare, v13}), 1), false},
        {"5 bytes after the extensions", CodecServerHello(CodecCat({keyShare, v13}), 0, Bytes(5, 0xAA)),
         true},
        {"0303 then 0304", CodecServerHello(CodecCat({v12, keyShare, v13})), true},
        {"0304 then 0303", CodecServerHello(CodecCat({v13, keyShare, v12})), false},
        {"no supported_versions", CodecServerHello(keyShare), false},
        {"HelloRetryRequest key share", CodecServerHello(CodecCat({retryShare, v13})), false},
        {"extension overruns", CodecServerHello(CodecCat({v13, Bytes(keyShare.begin(), keyShare.end() - 1)})),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t random[32], out[64];
        uint16_t suite = 0, group = 0, version = 0;
        int32_t outLength = 0;
        const bool ok = VTlsCodec::ReadServerHello13(c.body.data(), int32_t(c.body.size()), random, &suite,
                                                     &group, out, sizeof out, &outLength, &version);
        EXPECT_EQ(ok, c.accepted);
        if (ok) {
            EXPECT_EQ(suite, 0x1302);
            EXPECT_EQ(group, 0x001d);
            EXPECT_EQ(outLength, 32);
        }
    }
    // The RFC 8448 ServerHello, and a key share larger than the caller's room.
    const Bytes sh = rfc8448::Hex(rfc8448::kServerHello);
    uint8_t random[32], out[32];
    uint16_t suite = 0, group = 0, version = 0;
    int32_t outLength = 0;
    EXPECT_TRUE(VTlsCodec::ReadServerHello13(sh.data() + 4, int32_t(sh.size()) - 4, random, &suite, &group,
                                             out, 32, &outLength, &version));
    EXPECT_EQ(suite, 0x1301);
    // The key is 32 bytes, so room for 31 must fail rather than give a shortened key.
    EXPECT_FALSE(VTlsCodec::ReadServerHello13(sh.data() + 4, int32_t(sh.size()) - 4, random, &suite, &group,
                                              out, 31, &outLength, &version));
    const uint8_t* data = nullptr;
    int32_t length = 0;
    // The data found is the extension's content without its 4-byte header. Type 16, ALPN, is not
    // in this ServerHello, so the second search fails.
    ASSERT_TRUE(
        VTlsCodec::FindServerHelloExtension(sh.data() + 4, int32_t(sh.size()) - 4, 43, &data, &length));
    EXPECT_EQ(ToHex(data, size_t(length)), "0304");
    EXPECT_FALSE(
        VTlsCodec::FindServerHelloExtension(sh.data() + 4, int32_t(sh.size()) - 4, 16, &data, &length));
}

TEST(TlsCodec, MessageReaders) {
    // NewSessionTicket: lifetime, age_add, nonce, ticket, extensions ending at the body's end.
    const Bytes nst = {0, 0, 0, 0, 1, 2, 3, 4, 2, 0xaa, 0xbb, 0, 3, 7, 8, 9, 0, 2, 0xee, 0xee};
    // Byte 17 is the low byte of the extensions' length. With 1 in place of 2, one byte is left
    // over at the end.
    Bytes shortExt = nst;
    shortExt[17] = 1;
    // All the lengths here agree with the body, so the refusal comes from the zero ticket length
    // alone.
    Bytes emptyTicket = {0, 0, 0, 5, 1, 2, 3, 4, 0, 0, 0, 0, 0};
    struct TicketCase {
        const char* name;
        Bytes body;
        bool accepted;
    } tickets[] = {{"zero lifetime", nst, true},
                   {"extensions one byte short", shortExt, false},
                   {"empty ticket", emptyTicket, false},
                   {"truncated", Bytes(nst.begin(), nst.end() - 1), false}};
    for (const auto& c : tickets) {
        // Starts at 9 so that a lifetime of zero is seen to have been read.
        uint32_t lifetime = 9, ageAdd = 0;
        const uint8_t *nonce = nullptr, *ticket = nullptr;
        int32_t nonceLength = 0, ticketLength = 0;
        const bool ok =
            VTlsCodec::ReadNewSessionTicket(c.body.data(), int32_t(c.body.size()), &lifetime, &ageAdd, &nonce,
                                            &nonceLength, &ticket, &ticketLength);
        EXPECT_EQ(ok, c.accepted) << c.name;
        if (ok) {
            EXPECT_TRUE(lifetime == 0 && ageAdd == 0x01020304 && nonceLength == 2 && ticketLength == 3)
                << c.name;
        }
    }

    // CertificateRequest: context, then extensions that must end at the body's end.
    const Bytes sigAlgs = {0, 13, 0, 6, 0, 4, 4, 3, 8, 4};
    // Puts a 1-byte context, 0x77, and the extensions' length in front of the given extensions.
    auto request = [](const Bytes& exts) {
        Bytes b = {1, 0x77, uint8_t(exts.size() >> 8), uint8_t(exts.size())};
        b.insert(b.end(), exts.begin(), exts.end());
        return b;
    };
    // The last two rows leave 1 and 3 bytes after a good extension. Neither makes up a 4-byte
    // header, and such a rest is refused, not ignored.
    struct RequestCase {
        const char* name;
        Bytes body;
        bool accepted;
    } requests[] = {
        {"signature_algorithms", request(sigAlgs), true},
        {"without signature_algorithms", request({0, 5, 0, 0}), false},
        {"odd scheme list", request({0, 13, 0, 5, 0, 3, 4, 3, 8}), false},
        {"trailing 1-byte header", request(CodecCat({sigAlgs, {0}})), false},
        {"trailing 3-byte header", request(CodecCat({sigAlgs, {0, 1, 0}})), false},
    };
    for (const auto& c : requests) {
        const uint8_t *context = nullptr, *schemes = nullptr;
        int32_t contextLength = 0, count = 0;
        const bool ok = VTlsCodec::ReadCertificateRequest13(c.body.data(), int32_t(c.body.size()), &context,
                                                            &contextLength, &schemes, &count);
        EXPECT_EQ(ok, c.accepted) << c.name;
        if (ok) {
            // The count is in schemes while the pointer goes by bytes: schemes[3] is the low byte
            // of the second scheme, 0x0804.
            EXPECT_TRUE(contextLength == 1 && count == 2 && schemes[0] == 4 && schemes[3] == 4) << c.name;
        }
    }

    // KeyUpdate has a 1-byte body, and 0 and 1 are its two defined values; the other 254 must be
    // refused.
    for (int v = 0; v < 256; ++v) {
        const uint8_t body = uint8_t(v);
        uint8_t request = 9;
        EXPECT_EQ(VTlsCodec::ReadKeyUpdate(&body, 1, &request), v <= 1) << v;
    }

    // Status type 1, a 3-byte length of 3, then the response. Passing 6 bytes cuts off its last
    // byte while the length still says 3.
    const Bytes status = {1, 0, 0, 3, 0x30, 0x01, 0x00};
    const uint8_t* response = nullptr;
    int32_t responseLength = 0;
    EXPECT_TRUE(VTlsCodec::ReadCertificateStatus(status.data(), 7, &response, &responseLength));
    EXPECT_EQ(responseLength, 3);
    EXPECT_FALSE(VTlsCodec::ReadCertificateStatus(status.data(), 6, &response, &responseLength));
    const Bytes alpn = {0, 3, 2, 'h', '2'};
    const uint8_t* name = nullptr;
    int32_t nameLength = 0;
    EXPECT_TRUE(VTlsCodec::ReadAlpnSelection(alpn.data(), 5, &name, &nameLength));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name), size_t(nameLength)), "h2");
    // The name claims 3 bytes, but the list has 2 left after the name's length byte.
    const Bytes badAlpn = {0, 3, 3, 'h', '2'};
    EXPECT_FALSE(VTlsCodec::ReadAlpnSelection(badAlpn.data(), 5, &name, &nameLength));
}
