// The TLS 1.2 handshake messages: the client's three by their bytes, the server's five by tables
// of accepted and refused bodies, and the ServerKeyExchange signature check against signatures
// OpenSSL makes with every key kind and scheme.
#include "Net/Tls/VTls12Codec.h"

#include "Crypto/CryptoTestUtil.h"
#include "Net/Tls/TlsConnectionSupport.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

using ctest::Bytes;
using ctest::FromHex;
using ctest::ToHex;

// The tests that write a ClientHello or read a ServerHello share these 32 bytes, so an expected
// message can be built from the same value the codec is given or should return.
const Bytes kCodec12Random = vtest::RandomBytes(32, 12);

// Returns the message cut to the length the codec reports, or an empty vector when it reports zero
// or less, so a refusal shows up as a size mismatch in the caller. With the default null suites
// and zero count the codec writes its own four suites.
Bytes Codec12Hello(const char* name, int32_t nameLength, const uint16_t* suites = nullptr,
                   int32_t count = 0) {
    Bytes out(700, 0xEE);
    const int32_t n = VTls12Codec::WriteClientHello(kCodec12Random.data(), name, nameLength, out.data(),
                                                    int32_t(out.size()), suites, count);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

TEST(Tls12Codec, ClientHelloBytes) {
    const Bytes plain = Codec12Hello(nullptr, 0);
    // The lengths nest. The body is 0x59 = 89 bytes: 2 version, 32 random, 1 empty session id, 2 +
    // 8 suites, 2 compression, 2 extensions length and 0x28 = 40 of extensions. Those 40 are
    // groups (10), point formats (6) and signature schemes (24). With the 4-byte handshake header
    // the message is 93 bytes. Adding a scheme or group changes every enclosing length here and
    // the fixed offsets below.
    const std::string expected = "0100005903 03" + ToHex(kCodec12Random) +
                                 "00 0008c02bc02fc02cc030 0100 0028"
                                 "000a000600040017 0018 000b00020100"
                                 "000d0014 0012 0403 0401 0503 0501 0804 0805 0603 0601 0806";
    std::string compact;
    for (char c : expected)
        if (c != ' ') compact += c;
    EXPECT_EQ(ToHex(plain), compact);
    EXPECT_EQ(plain.size(), 93u);

    // A 12-byte name adds 21 bytes, right after the extensions length.
    const Bytes named = Codec12Hello("example.com.", 12);
    // The 21 bytes are 4 for the extension header, 2 for the list length, 1 for the name type, 2
    // for the name length and 12 for the name itself.
    ASSERT_EQ(named.size(), 114u);
    // Offset 51 is the extensions length: 4 header + 2 version + 32 random + 1 session id + 2 + 8
    // suites + 2 compression. It grows from 40 to 40 + 21 = 61.
    EXPECT_EQ(named[51] << 8 | named[52], 61);
    // Extension type 0, then three nested lengths: 17 for the extension, 15 for the list, and 12
    // for the name after its zero type byte.
    EXPECT_EQ(ToHex(Bytes(named.begin() + 53, named.begin() + 62)), "00000011000f00000c");
    EXPECT_EQ(std::string(named.begin() + 62, named.begin() + 74), "example.com.");
    // A null name is no name, whatever its length says.
    EXPECT_EQ(Codec12Hello(nullptr, 12), plain);

    const uint16_t one[1] = {0xC030};
    const Bytes single = Codec12Hello(nullptr, 0, one, 1);
    // Three suites fewer than the default four take 6 bytes off the 93. The suite list length sits
    // at offset 39, right after the empty session id.
    ASSERT_EQ(single.size(), 87u);
    EXPECT_EQ(ToHex(Bytes(single.begin() + 39, single.begin() + 43)), "0002c030");
}

TEST(Tls12Codec, ClientHelloRefusals) {
    const std::string longName(256, 'a');
    const uint16_t many[17] = {};
    uint8_t out[700];
    // Each row breaks one limit and keeps the other arguments acceptable, so a refusal can only
    // come from the limit it names. The last row's capacity is 105, while a 4-byte name with the
    // default suites needs 93 + 9 + 4 = 106, so it is exactly one byte too small.
    struct Case {
        const char* what;
        const uint8_t* random;
        const char* name;
        int32_t nameLength;
        int32_t capacity;
        const uint16_t* suites;
        int32_t count;
    } cases[] = {
        {"name of 256", kCodec12Random.data(), longName.c_str(), 256, 700, nullptr, 0},
        {"17 suites", kCodec12Random.data(), nullptr, 0, 700, many, 17},
        {"no random", nullptr, nullptr, 0, 700, nullptr, 0},
        {"capacity below the bound", kCodec12Random.data(), "host", 4, 4 + 94 + 8 - 1, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fill is renewed for each case so that the check after the call proves a refused
        // hello leaves the whole buffer untouched, not merely that it returns -1.
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(
            VTls12Codec::WriteClientHello(c.random, c.name, c.nameLength, out, c.capacity, c.suites, c.count),
            -1);
        EXPECT_TRUE(std::all_of(out, out + sizeof out, [](uint8_t b) { return b == 0xEE; }));
    }
    // The longest accepted name, one below the refused 256. The 9 is the server_name overhead
    // without the name, giving 357 bytes in all.
    EXPECT_EQ(
        VTls12Codec::WriteClientHello(kCodec12Random.data(), longName.c_str(), 255, out, 700, nullptr, 0),
        93 + 9 + 255);
    EXPECT_EQ(VTls12Codec::WriteClientHello(kCodec12Random.data(), nullptr, 0, nullptr, 700, nullptr, 0), -1);
}

TEST(Tls12Codec, ClientKeyExchangeAndFinished) {
    const Bytes point = vtest::RandomBytes(65, 3);
    uint8_t out[300];
    // 4 header bytes, 1 point length byte and 65 point bytes make 70. The header's 0x42 = 66
    // counts the point and its length byte, and 0x41 = 65 counts the point alone.
    ASSERT_EQ(VTls12Codec::WriteClientKeyExchange(point.data(), 65, out, sizeof out), 70);
    EXPECT_EQ(ToHex(Bytes(out, out + 5)), "1000004241");
    EXPECT_EQ(Bytes(out + 5, out + 70), point);
    const Bytes big(256, 4);
    // The point's length field is a single byte, so 256 cannot be expressed. The 300-byte buffer
    // would hold the 261 bytes, which rules out capacity as the cause of this refusal.
    EXPECT_EQ(VTls12Codec::WriteClientKeyExchange(big.data(), 256, out, sizeof out), -1);
    EXPECT_EQ(VTls12Codec::WriteClientKeyExchange(point.data(), 0, out, sizeof out), -1);
    EXPECT_EQ(VTls12Codec::WriteClientKeyExchange(point.data(), 65, out, 69), -1);

    const Bytes verify = vtest::RandomBytes(12, 4);
    // The 12 verify bytes follow a 4-byte header, so 16 is the exact fit and 15 must be refused.
    ASSERT_EQ(VTls12Codec::WriteFinished(verify.data(), out, 16), 16);
    EXPECT_EQ(ToHex(Bytes(out, out + 16)), "1400000c" + ToHex(verify));
    EXPECT_EQ(VTls12Codec::WriteFinished(verify.data(), out, 15), -1);
}

TEST(Tls12Codec, ServerHelloTable) {
    const std::string random = ToHex(kCodec12Random);
    // Bodies start at the version, without the 4-byte handshake header. The smallest accepted one
    // is 38 bytes: 2 + 32 + 1 + 2 + 1, with no extensions block at all. In the row with session id
    // length 1, the id swallows c0, the suite becomes 2f00, and nothing is left for the
    // compression byte.
    struct Case {
        const char* what;
        std::string hex;
        bool accepted;
    } cases[] = {
        {"plain", "0303" + random + "00 c02f 00", true},
        {"session id and extensions", "0303" + random + "02abcd c030 00 0005ff01000100", true},
        {"version 03 01", "0301" + random + "00 c02f 00", false},
        {"compression 1", "0303" + random + "00 c02f 01", false},
        {"session id past the body", "0303" + random + "01 c02f 00", false},
        {"one byte short", "0303" + random + "00 c02f", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string compact;
        for (char ch : c.hex)
            if (ch != ' ') compact += ch;
        const Bytes body = FromHex(compact);
        uint8_t got[32] = {};
        uint16_t suite = 0;
        ASSERT_EQ(VTls12Codec::ReadServerHello(body.data(), int32_t(body.size()), got, &suite), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(Bytes(got, got + 32), kCodec12Random);
        // Byte 34 is the session id length, after 2 version and 32 random bytes. The accepted rows
        // have lengths 0 and 2 and different suites, so this picks the expected suite and shows
        // that the id is skipped properly.
        EXPECT_EQ(suite, body[34] == 2 ? 0xC030 : 0xC02F);
    }
}

TEST(Tls12Codec, CertificateTable) {
    // The list length 8 covers the 3-byte certificate length and the 5 certificate bytes.
    const Bytes good = FromHex("000008"
                               "000005"
                               "0102030405");
    const uint8_t* leaf = nullptr;
    int32_t leafLength = 0;
    ASSERT_TRUE(VTls12Codec::ReadCertificate(good.data(), int32_t(good.size()), &leaf, &leafLength));
    // The leaf is returned as a pointer into the body, past the two 3-byte lengths, so it is valid
    // only while the body's storage is.
    EXPECT_EQ(leaf, good.data() + 6);
    EXPECT_EQ(leafLength, 5);
    // Adjacent literals join, so these are three bodies: a list length of 9 with 8 bytes present,
    // a certificate length of 6 with 5 present, and an empty list followed by a stray byte.
    for (const char* hex : {"000009000005"
                            "0102030405",
                            "000008000006"
                            "0102030405",
                            "00000000"}) {
        SCOPED_TRACE(hex);
        const Bytes body = FromHex(hex);
        EXPECT_FALSE(VTls12Codec::ReadCertificate(body.data(), int32_t(body.size()), nullptr, nullptr));
    }
}

TEST(Tls12Codec, ServerKeyExchangeTable) {
    // curve_type 3, secp256r1, a 3-byte point, scheme 0x0403, a 2-byte signature, one trailing byte.
    const Bytes good = FromHex("030017"
                               "03"
                               "040102"
                               "0403"
                               "0002"
                               "aabb"
                               "ff");
    uint16_t curve = 0, scheme = 0;
    const uint8_t *point = nullptr, *signature = nullptr, *params = nullptr;
    int32_t pointLength = 0, signatureLength = 0, paramsLength = 0;
    // The trailing ff is accepted: the reader does not require the signature to end the body.
    ASSERT_TRUE(VTls12Codec::ReadServerKeyExchange(good.data(), int32_t(good.size()), &curve, &point,
                                                   &pointLength, &scheme, &signature, &signatureLength,
                                                   &params, &paramsLength));
    EXPECT_EQ(curve, 0x0017);
    EXPECT_EQ(point, good.data() + 4);
    EXPECT_EQ(pointLength, 3);
    EXPECT_EQ(scheme, 0x0403);
    EXPECT_EQ(signature, good.data() + 11);
    EXPECT_EQ(signatureLength, 2);
    EXPECT_EQ(params, good.data());
    // The params are the part the signature covers besides the two randoms: curve type, curve,
    // point length and point, 1 + 2 + 1 + 3 = 7 bytes. The scheme therefore starts at 7, the
    // signature length at 9 and the signature at 11.
    EXPECT_EQ(paramsLength, 7);
    // Four bodies, split at the commas. The point length of 9 in the third reaches exactly to the
    // end of the 13-byte body, leaving no room for a scheme. The last stops before the point
    // length.
    for (const char* hex : {"010017"
                            "03"
                            "040102"
                            "0403"
                            "0002"
                            "aabb",  // explicit prime
                            "030017"
                            "03"
                            "040102"
                            "0403"
                            "0003"
                            "aabb",  // signature one byte past
                            "030017"
                            "09"
                            "040102"
                            "0403"
                            "0002"
                            "aabb",  // point past the body
                            "030017"}) {
        SCOPED_TRACE(hex);
        const Bytes body = FromHex(hex);
        EXPECT_FALSE(VTls12Codec::ReadServerKeyExchange(body.data(), int32_t(body.size()), nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr));
    }
}

TEST(Tls12Codec, CertificateRequestTable) {
    // Layout is a type count, the types, a 2-byte schemes length, the schemes, a 2-byte names
    // length, then names that each have their own 2-byte length. For the rows on name bounds, 0003
    // 616263 occupies 5 bytes: a list length of 6 runs past the body, and 4 cuts the name off.
    struct Case {
        const char* what;
        const char* hex;
        bool accepted;
        int32_t types, schemes;
    } cases[] = {
        {"two types, two schemes, one name", "02 0140 0004 0401 0804 0005 0003 616263", true, 2, 2},
        {"empty name list", "01 40 0006 0403 0503 0603 0000", true, 1, 3},
        {"odd scheme length", "01 40 0003 040305 0000", false, 0, 0},
        {"zero scheme length", "01 40 0000 0000 00", false, 0, 0},
        {"zero-length name", "01 40 0002 0403 0002 0000", false, 0, 0},
        {"names end one byte short", "01 40 0002 0403 0006 0003 616263", false, 0, 0},
        {"names one byte past", "01 40 0002 0403 0004 0003 616263", false, 0, 0},
        {"no types", "00 0002 0403 0000 0000", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string compact;
        for (const char* p = c.hex; *p; ++p)
            if (*p != ' ') compact += *p;
        const Bytes body = FromHex(compact);
        // The outputs start non-null and at -1 so that the refused rows prove the reader resets
        // them to null and zero instead of leaving them alone.
        const uint8_t* types = body.data();
        const uint8_t* schemes = body.data();
        int32_t typeCount = -1, schemeCount = -1;
        EXPECT_EQ(VTls12Codec::ReadCertificateRequest(body.data(), int32_t(body.size()), &types, &typeCount,
                                                      &schemes, &schemeCount),
                  c.accepted);
        EXPECT_EQ(typeCount, c.types);
        EXPECT_EQ(schemeCount, c.schemes);
        if (c.accepted) {
            EXPECT_EQ(types, body.data() + 1);
            // The schemes follow the count byte, the types and the 2-byte length: offset 5 for two
            // types, 4 for one.
            EXPECT_EQ(schemes, body.data() + 3 + c.types);
        } else {
            EXPECT_EQ(types, nullptr);
            EXPECT_EQ(schemes, nullptr);
        }
    }
}

// Returns null when the file cannot be opened or holds no readable key. The caller owns the key
// and frees it with EVP_PKEY_free.
EVP_PKEY* Codec12RsaFixture(const char* name) {
    FILE* f = std::fopen(vtest::FixturePath(std::string("x509/") + name).c_str(), "rb");
    if (!f) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

// OpenSSL's signature of data under a TLS signature scheme.
Bytes Codec12Sign(EVP_PKEY* key, uint16_t scheme, const Bytes& data) {
    // For ECDSA and PKCS#1 the high byte names the hash: 4, 5 or 6 for SHA-256, SHA-384 or
    // SHA-512. The PSS schemes all have 8 there and name the hash in the low byte, so 0x0805 has
    // to be matched whole to give SHA-384.
    const int hash = scheme >> 8;
    const EVP_MD* md = hash == 4 || scheme == 0x0804   ? EVP_sha256()
                       : hash == 5 || scheme == 0x0805 ? EVP_sha384()
                                                       : EVP_sha512();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, md, nullptr, key), 1);
    // An RSA key signs with PKCS#1 v1.5 padding unless told otherwise, so PSS must be set before
    // signing. TLS fixes the salt length to the digest length. The pctx belongs to ctx and is not
    // freed on its own.
    if (hash == 8) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t n = 0;
    // With a null output this only reports the largest possible size. The second call sets the
    // real one, which can be smaller because a DER-encoded ECDSA signature varies in length, hence
    // the final resize.
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size()), 1);
    Bytes out(n);
    EXPECT_EQ(EVP_DigestSign(ctx, out.data(), &n, data.data(), data.size()), 1);
    out.resize(n);
    EVP_MD_CTX_free(ctx);
    return out;
}

TEST(Tls12Codec, VerifyServerKeyExchangeAgainstOpenSsl) {
    EVP_PKEY* rsa = Codec12RsaFixture("rsa2048-key.pem");
    EVP_PKEY* rsaSmall = Codec12RsaFixture("rsa1024-key.pem");
    ASSERT_TRUE(rsa && rsaSmall);
    EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    EVP_PKEY* p521 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
    // Sized like the real signed input: two 32-byte randoms, then 4 + 65 bytes of params for a
    // P-256 point. The content is arbitrary, since the verifier takes it as opaque bytes.
    const Bytes data = vtest::RandomBytes(64 + 69, 5);
    // Most refused rows carry a signature that is genuine for the key, so the refusal must come
    // from the claimed scheme or the key size. The accepted rows that pair P-256 with SHA-512 and
    // P-521 with SHA-256 pin down that in TLS 1.2 an ECDSA scheme does not fix the curve, as it
    // does in TLS 1.3.
    struct Case {
        const char* what;
        EVP_PKEY* key;
        uint16_t scheme;   // the scheme OpenSSL signs with
        uint16_t claimed;  // the scheme the message names
        bool verifies;
    } cases[] = {
        {"P-256 sha256", p256, 0x0403, 0x0403, true},
        {"P-384 sha384", p384, 0x0503, 0x0503, true},
        {"P-521 sha512", p521, 0x0603, 0x0603, true},
        {"P-256 with sha512", p256, 0x0603, 0x0603, true},
        {"P-521 with sha256", p521, 0x0403, 0x0403, true},
        {"RSA PSS sha256", rsa, 0x0804, 0x0804, true},
        {"RSA PSS sha384", rsa, 0x0805, 0x0805, true},
        {"RSA PSS sha512", rsa, 0x0806, 0x0806, true},
        {"RSA PKCS#1 sha256", rsa, 0x0401, 0x0401, true},
        {"RSA PKCS#1 sha384", rsa, 0x0501, 0x0501, true},
        {"RSA PKCS#1 sha512", rsa, 0x0601, 0x0601, true},
        {"RSA-1024 is below the floor", rsaSmall, 0x0804, 0x0804, false},
        {"PSS named as PKCS#1", rsa, 0x0804, 0x0401, false},
        {"hash named wrong", p256, 0x0403, 0x0503, false},
        {"0x0807 names Ed25519", rsa, 0x0804, 0x0807, false},
        {"0x0809 names rsa_pss_pss", rsa, 0x0804, 0x0809, false},
        {"0x0401 with an ECDSA leaf", p256, 0x0403, 0x0401, false},
        {"ECDSA scheme with an RSA leaf", rsa, 0x0804, 0x0403, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes leaf = tlsconn::SelfSigned(c.key, "leaf");
        Bytes signature = Codec12Sign(c.key, c.scheme, data);
        EXPECT_EQ(VTls12Codec::VerifyServerKeyExchange(c.claimed, leaf.data(), int32_t(leaf.size()),
                                                       data.data(), int32_t(data.size()), signature.data(),
                                                       int32_t(signature.size())),
                  c.verifies);
        // The tampering checks below mean something only for a row whose untouched input verifies.
        if (!c.verifies) continue;
        signature[signature.size() / 2] ^= 0x01;
        EXPECT_FALSE(VTls12Codec::VerifyServerKeyExchange(c.claimed, leaf.data(), int32_t(leaf.size()),
                                                          data.data(), int32_t(data.size()), signature.data(),
                                                          int32_t(signature.size())));
        // Undoes the flip, so that the next two refusals are caused by the changed data and the
        // shortened leaf and not by a bad signature.
        signature[signature.size() / 2] ^= 0x01;
        Bytes other = data;
        other[3] ^= 0x80;
        EXPECT_FALSE(VTls12Codec::VerifyServerKeyExchange(c.claimed, leaf.data(), int32_t(leaf.size()),
                                                          other.data(), int32_t(other.size()),
                                                          signature.data(), int32_t(signature.size())));
        // The leaf loses its last byte, which leaves its DER incomplete. It must be refused even
        // though the signature and data are right.
        EXPECT_FALSE(VTls12Codec::VerifyServerKeyExchange(c.claimed, leaf.data(), int32_t(leaf.size()) - 1,
                                                          data.data(), int32_t(data.size()), signature.data(),
                                                          int32_t(signature.size())));
    }
    for (EVP_PKEY* key : {rsa, rsaSmall, p256, p384, p521}) EVP_PKEY_free(key);
}

}  // namespace
