// Server authentication: the pinned-key check against the SHA-256 pins the openssl command makes,
// the UTC clock text that certificate and OCSP checks compare with, the walk over the server's
// Certificate message, and the CertificateVerify keys the leaf may prove.
#include "Net/Tls/VTlsConnection.h"
#include "Net/Tls/VTlsServerAuth.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The pin of a DER certificate as the openssl command computes it.
std::string OpensslPin(const std::string& certificate) {
    // Four steps, each fed with the output of the one before: the public key out of the
    // certificate as PEM, the same key as DER, its SHA-256 digest, and base64 of that. A step that
    // fails gives an empty string, which the caller catches by its length.
    const vtest::ToolResult key =
        vtest::RunTool({"openssl", "x509", "-inform", "DER", "-in", certificate, "-pubkey", "-noout"});
    if (key.exitCode != 0) return "";
    const vtest::ToolResult der = vtest::RunTool({"openssl", "pkey", "-pubin", "-outform", "DER"}, key.out);
    if (der.exitCode != 0) return "";
    const vtest::ToolResult digest = vtest::RunTool({"openssl", "dgst", "-sha256", "-binary"}, der.out);
    if (digest.exitCode != 0) return "";
    // With -A the base64 comes on one line, so no line break gets into the pin.
    const vtest::ToolResult text = vtest::RunTool({"openssl", "base64", "-A"}, digest.out);
    return text.exitCode == 0 ? vtest::OutText(text) : "";
}

TEST(TlsServerAuth, PinsMatchOpensslDigestsEntryByEntry) {
    if (!vtest::HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
    VTlsConnection connection(nullptr);  // the pin check needs no network
    for (const char* name : {"rsa2048.der", "p256.der", "p384.der", "p521.der", "ed25519.der"}) {
        SCOPED_TRACE(name);
        const std::string path = vtest::FixturePath(std::string("x509/") + name);
        vtest::Bytes cert;
        ASSERT_TRUE(vtest::ReadFile(path, cert));
        const std::string pin = OpensslPin(path);
        // 32 digest bytes make 44 base64 characters, the last one an equals sign.
        ASSERT_EQ(pin.size(), 44u) << pin;
        // Differs in its first character but is still a well-formed pin of the right length, so it
        // fails by comparison and not by form.
        std::string other = pin;
        other[0] = other[0] == 'A' ? 'B' : 'A';
        // An entry matches whole or not at all, and semicolons separate entries. Empty entries are
        // passed over next to a real pin. An empty text means nothing is pinned and any key
        // passes, while a lone semicolon counts as pinned and matches nothing.
        struct Case {
            std::string pins;
            bool match;
        } cases[] = {
            {"", true},
            {pin, true},
            {other + ";" + pin, true},
            {pin + ";", true},
            {";;" + pin, true},
            {other, false},
            {other + "; " + pin, false},  // no trimming
            {pin.substr(0, 43), false},
            {pin + "=", false},
            {";", false},
        };
        for (const Case& c : cases) {
            // Each call replaces the earlier pins; otherwise the cases that expect no match would
            // still find the pin of the ones before.
            connection.SetPinnedKeys(c.pins.c_str());
            EXPECT_EQ(connection.CheckPinnedKey(cert.data(), int32_t(cert.size())), c.match) << c.pins;
        }
        // The last case left a lone semicolon, which refuses any key. With the right pin back in
        // place, the two refusals below are due to the certificate being cut short or absent.
        connection.SetPinnedKeys(pin.c_str());
        EXPECT_FALSE(connection.CheckPinnedKey(cert.data(), 10));
        EXPECT_FALSE(connection.CheckPinnedKey(nullptr, 0));
    }
}

TEST(TlsServerAuth, UtcNowIsTheCurrentUtcTime) {
    char text[15] = {};
    // The clock is read on both sides of the call, so a second that ticks over in between does not
    // fail the test.
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_EQ(VTlsUtcNow(text), 14);
    clock_gettime(CLOCK_REALTIME, &after);
    auto digits = [](time_t t) {
        tm parts{};
        gmtime_r(&t, &parts);
        char out[16];
        std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &parts);
        return std::string(out);
    };
    // Takes exactly the 14 digits, so nothing depends on a terminator behind them.
    const std::string got(text, 14);
    EXPECT_TRUE(got == digits(before.tv_sec) || got == digits(after.tv_sec)) << got;
    EXPECT_EQ(VTlsUtcNow(nullptr), 0);
}

// A Certificate message body: empty context, then the entries with their extensions.
vtest::Bytes ServerAuthCertificateBody(const std::vector<vtest::Bytes>& certificates,
                                       const std::vector<vtest::Bytes>& extensions = {}) {
    vtest::Bytes list;
    for (size_t i = 0; i < certificates.size(); ++i) {
        const vtest::Bytes& c = certificates[i];
        list.insert(list.end(), {uint8_t(c.size() >> 16), uint8_t(c.size() >> 8), uint8_t(c.size())});
        list.insert(list.end(), c.begin(), c.end());
        // Entries without extensions of their own get an empty list, which is still two length
        // bytes of zero.
        const vtest::Bytes e = i < extensions.size() ? extensions[i] : vtest::Bytes();
        list.insert(list.end(), {uint8_t(e.size() >> 8), uint8_t(e.size())});
        list.insert(list.end(), e.begin(), e.end());
    }
    // The leading 0 is the length of the empty context. The list length follows in bytes 1 to 3,
    // and the tests below bend it through body[3], its low byte.
    vtest::Bytes body = {0, uint8_t(list.size() >> 16), uint8_t(list.size() >> 8), uint8_t(list.size())};
    body.insert(body.end(), list.begin(), list.end());
    return body;
}

vtest::Bytes ServerAuthMessage(uint8_t type, const vtest::Bytes& body) {
    vtest::Bytes m = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

}  // namespace

TEST(TlsServerAuth, CertificateListWalkAndChainLimits) {
    std::vector<vtest::Bytes> seventeen;
    // Entry i is 3 + i bytes long, so an entry can be told by its length. The walk does not look
    // inside, so the bytes need not be certificates.
    for (int i = 0; i < 17; ++i) seventeen.push_back(vtest::Bytes(3 + i, uint8_t(i)));
    const std::vector<vtest::Bytes> sixteen(seventeen.begin(), seventeen.begin() + 16);
    const std::vector<vtest::Bytes> nine(seventeen.begin(), seventeen.begin() + 9);
    const std::vector<vtest::Bytes> eight(seventeen.begin(), seventeen.begin() + 8);
    vtest::Bytes trailing = ServerAuthCertificateBody(eight);
    trailing.push_back(0);  // beyond the list: the list still ends where it says
    vtest::Bytes inside = ServerAuthCertificateBody(eight);
    // The eight entries take 52 bytes of data and 40 of length fields, 92 in all. The list now
    // claims 93, and the byte pushed behind makes the body long enough for that.
    inside[3] += 1;  // the list claims one byte its entries do not fill
    inside.push_back(0);
    // A list of five bytes with one entry: certificate length 0 and extension length 0.
    vtest::Bytes emptyEntry = {0, 0, 0, 5, 0, 0, 0, 0, 0};
    vtest::Bytes crossing = ServerAuthCertificateBody(eight);
    // The list now says 91, which cuts the last extension length in half. Seven entries are
    // counted: an entry is passed on after its extensions have been found to fit.
    crossing[3] -= 1;  // the last entry's extensions cross the list's end
    vtest::Bytes tooLong = ServerAuthCertificateBody(eight);
    // The list claims 93 bytes and the body has 92, so the walk refuses it before the first entry
    // and the count stays 0.
    tooLong[3] += 1;  // the list claims more than the body holds
    // What the walk returns and collects with a limit of 16 and of 8. Entries collected before a
    // fault stay in the chain, as the eight of the unfilled list do, so the count says nothing
    // without the return value. The overflow flag tells a chain that is too long from a malformed
    // one.
    struct Case {
        const char* name;
        vtest::Bytes body;
        bool walk16, walk8;
        int32_t count16, count8;
        bool overflow8;
    } cases[] = {
        {"sixteen", ServerAuthCertificateBody(sixteen), true, false, 16, 8, true},
        {"seventeen", ServerAuthCertificateBody(seventeen), false, false, 16, 8, true},
        {"eight", ServerAuthCertificateBody(eight), true, true, 8, 8, false},
        {"nine", ServerAuthCertificateBody(nine), true, false, 9, 8, true},
        {"empty list", ServerAuthCertificateBody({}), true, true, 0, 0, false},
        {"bytes after the list", trailing, true, true, 8, 8, false},
        {"list not filled", inside, false, false, 8, 8, false},
        {"empty certificate", emptyEntry, false, false, 0, 0, false},
        {"entry crossing the end", crossing, false, false, 7, 7, false},
        {"list beyond the body", tooLong, false, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VTlsCertChain chain16, chain8;
        EXPECT_EQ(
            VTlsWalkCertificateList(c.body.data(), int32_t(c.body.size()), VTlsCollectChain16, &chain16),
            c.walk16);
        EXPECT_EQ(VTlsWalkCertificateList(c.body.data(), int32_t(c.body.size()), VTlsCollectChain8, &chain8),
                  c.walk8);
        EXPECT_EQ(chain16.count, c.count16);
        EXPECT_EQ(chain8.count, c.count8);
        EXPECT_EQ(chain8.overflow, c.overflow8);
        // The second entry is 3 + 1 = 4 bytes long. Chains with fewer than two entries compare 4
        // with itself.
        EXPECT_EQ(chain16.count > 1 ? chain16.lengths[1] : 4, 4);  // views of the right entries
    }
    // Neither a body nor a chain is given, so the walk has to fail before it hands anything to the
    // collector.
    EXPECT_FALSE(VTlsWalkCertificateList(nullptr, 0, VTlsCollectChain16, nullptr));
}

TEST(TlsServerAuth, StapledOcspIsTakenFromTheLeafEntryOnly) {
    const vtest::Bytes response = {0x30, 0x03, 0x0A, 0x01, 0x00};
    // status_request extension: type 5, CertificateStatus {type 1, 24-bit length, response}.
    vtest::Bytes status = {0, 5, 0, uint8_t(4 + response.size()), 1, 0, 0, uint8_t(response.size())};
    // The finished extension has 13 bytes: four of type and length, then nine of
    // CertificateStatus, four of them in front of the response.
    status.insert(status.end(), response.begin(), response.end());
    // Three lengths and three fill bytes, so that a mix-up of the entries shows in the comparison.
    const vtest::Bytes leaf(10, 0xAA), issuer(12, 0xBB), third(5, 0xCC);
    struct Case {
        const char* name;
        vtest::Bytes body;
        bool hasResponse;
        bool hasIssuer;
    } cases[] = {
        {"leaf with staple and issuer", ServerAuthCertificateBody({leaf, issuer, third}, {status}), true,
         true},
        {"staple on the issuer only", ServerAuthCertificateBody({leaf, issuer}, {{}, status}), false, true},
        {"leaf alone", ServerAuthCertificateBody({leaf}, {status}), true, false},
        {"no staple", ServerAuthCertificateBody({leaf, issuer}), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* found = nullptr;
        const uint8_t* issuerFound = nullptr;
        // The lengths start at -1, so the function must set them even when it finds nothing: null
        // and 0 then make the empty range compared below.
        int32_t foundLength = -1, issuerLength = -1;
        VTlsFindStapledOcsp(c.body.data(), int32_t(c.body.size()), &found, &foundLength, &issuerFound,
                            &issuerLength);
        EXPECT_EQ(vtest::Bytes(found, found + foundLength), c.hasResponse ? response : vtest::Bytes());
        EXPECT_EQ(vtest::Bytes(issuerFound, issuerFound + issuerLength),
                  c.hasIssuer ? issuer : vtest::Bytes());
    }
    // A malformed second entry keeps what the first one gave.
    vtest::Bytes broken = ServerAuthCertificateBody({leaf, issuer}, {status});
    // Takes away the issuer's extension length and the last byte of its certificate. The entry
    // still says 12 bytes where 11 are left.
    broken.resize(broken.size() - 3);
    // The list length is set to match the shortened body, 46 - 4 = 42. The fault then lies in the
    // second entry alone and the list itself is not refused at the start.
    broken[3] = uint8_t(broken.size() - 4);
    const uint8_t* found = nullptr;
    const uint8_t* issuerFound = nullptr;
    int32_t foundLength = 0, issuerLength = 0;
    VTlsFindStapledOcsp(broken.data(), int32_t(broken.size()), &found, &foundLength, &issuerFound,
                        &issuerLength);
    // The staple was complete before the fault and is kept; the issuer, whose entry is cut, is not
    // reported.
    EXPECT_EQ(foundLength, int32_t(response.size()));
    EXPECT_EQ(issuerFound, nullptr);
}

namespace {

// The CertificateVerify a server with `key` sends over the connection's stored transcript.
vtest::Bytes ServerAuthSignVerify(VTlsConnection& c, EVP_PKEY* key, uint16_t scheme) {
    // The signature covers the messages in the order they were exchanged, up to and including
    // Certificate. All four fields must be filled before this is called.
    vtest::Bytes transcript;
    for (const VByteBuffer* m :
         {&c.clientHello, &c.serverHello, &c.encryptedExtensions, &c.serverCertificate})
        transcript.insert(transcript.end(), m->Data(), m->Data() + m->Size());
    uint8_t hash[32];
    unsigned int hashLength = 0;
    EVP_Digest(transcript.data(), transcript.size(), hash, &hashLength, EVP_sha256(), nullptr);
    // The content TLS 1.3 signs: 64 spaces, the 33 characters of the label, a zero byte and the 32
    // bytes of the transcript hash, 130 in all.
    vtest::Bytes content(64, 0x20);
    const std::string label = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), label.begin(), label.end());
    content.push_back(0);
    content.insert(content.end(), hash, hash + 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // Ed25519 signs the message itself and takes no digest here; EVP refuses one for such a key.
    EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, scheme == 0x0807 ? nullptr : EVP_sha256(), nullptr, key), 1);
    // TLS 1.3 signs with RSA-PSS and a salt as long as the digest. Without these two settings EVP
    // would fall back to PKCS #1 v1.5 padding for a plain RSA key.
    if (scheme == 0x0804) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t length = 0;
    // The call without a buffer asks for the largest size the signature may have.
    EVP_DigestSign(ctx, nullptr, &length, content.data(), content.size());
    vtest::Bytes signature(length);
    EXPECT_EQ(EVP_DigestSign(ctx, signature.data(), &length, content.data(), content.size()), 1);
    // An ECDSA signature is DER and may be shorter than that size, so the vector is cut to what
    // was written before its length goes into the message.
    signature.resize(length);
    EVP_MD_CTX_free(ctx);
    vtest::Bytes body = {uint8_t(scheme >> 8), uint8_t(scheme), uint8_t(length >> 8), uint8_t(length)};
    body.insert(body.end(), signature.begin(), signature.end());
    return ServerAuthMessage(15, body);
}

// Gives null when the file cannot be opened or holds no readable key. BIO_free accepts null, so
// both ways end alike. The caller owns the key and frees it.
EVP_PKEY* ServerAuthReadKey(const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

void ServerAuthSet(VByteBuffer* field, const vtest::Bytes& bytes) {
    field->InitFromBytes(bytes.data(), uint32_t(bytes.size()));
}

}  // namespace

TEST(TlsServerAuth, OnlyTheCertifiedKeyOfAStrongEnoughSizeProvesTheServer) {
    if (!vtest::HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
    vtest::TempDir dir;
    // A tool that fails is reported with its error text, but the test goes on and the caller gets
    // the result anyway.
    auto tool = [](const std::vector<std::string>& argv) {
        const vtest::ToolResult r = vtest::RunTool(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r;
    };
    // An Ed25519 key whose public part a P-256 certificate carries in an extension of no meaning.
    tool({"openssl", "genpkey", "-algorithm", "ED25519", "-out", dir.File("ed.key")});
    const vtest::ToolResult spki =
        tool({"openssl", "pkey", "-in", dir.File("ed.key"), "-pubout", "-outform", "DER"});
    std::string hex;
    // Two hex digits per byte, the form in which the DER: prefix of -addext expects its value.
    for (uint8_t b : spki.out) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    // This one certificate serves two cases: with its own P-256 key it must be accepted, with the
    // Ed25519 key hidden in its extension it must not.
    tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-keyout", dir.File("p256.key"), "-out", dir.File("decoy.pem"), "-subj", "/CN=localhost", "-days",
          "1", "-addext", "1.2.3.4=DER:" + hex});
    tool({"openssl", "req", "-x509", "-key", dir.File("ed.key"), "-out", dir.File("ed.pem"), "-subj",
          "/CN=localhost", "-days", "1"});
    auto der = [&](const std::string& pem) {
        return tool({"openssl", "x509", "-in", pem, "-outform", "DER"}).out;
    };
    // The keys come from the fixtures, but the certificates are made anew for one day.
    for (const char* bits : {"1024", "2048"})
        tool({"openssl", "req", "-x509", "-key",
              vtest::FixturePath(std::string("x509/rsa") + bits + "-key.pem"), "-out",
              dir.File(std::string("rsa") + bits + ".pem"), "-subj", "/CN=localhost", "-days", "1"});
    const vtest::Bytes rsa1024 = der(dir.File("rsa1024.pem"));
    const vtest::Bytes rsa2048 = der(dir.File("rsa2048.pem"));
    // Each leaf is paired with the key that signs. The signature itself is correct in every case.
    // The decoy fails because the proving key must be the certified one and not key bytes found
    // elsewhere in the certificate, and RSA-1024 fails on its size.
    struct Case {
        const char* name;
        vtest::Bytes leaf;
        std::string key;
        uint16_t scheme;
        bool accepted;
    } cases[] = {
        {"Ed25519 leaf", der(dir.File("ed.pem")), dir.File("ed.key"), 0x0807, true},
        {"Ed25519 bytes inside a P-256 leaf", der(dir.File("decoy.pem")), dir.File("ed.key"), 0x0807, false},
        {"P-256 leaf", der(dir.File("decoy.pem")), dir.File("p256.key"), 0x0403, true},
        {"RSA-2048 leaf", rsa2048, vtest::FixturePath("x509/rsa2048-key.pem"), 0x0804, true},
        {"RSA-1024 leaf", rsa1024, vtest::FixturePath("x509/rsa1024-key.pem"), 0x0804, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VTlsConnection connection(nullptr);
        // The certificates are self-signed, and insecure mode lets them through so that the key
        // and its signature decide the result.
        connection.SetInsecure(true);  // the signature is checked all the same
        ServerAuthSet(&connection.clientHello, {1, 0, 0, 2, 3, 3});
        ServerAuthSet(&connection.serverHello, {2, 0, 0, 2, 3, 3});
        ServerAuthSet(&connection.encryptedExtensions, {8, 0, 0, 2, 0, 0});
        ServerAuthSet(&connection.serverCertificate,
                      ServerAuthMessage(11, ServerAuthCertificateBody({c.leaf})));
        EVP_PKEY* key = ServerAuthReadKey(c.key);
        ASSERT_TRUE(key);
        // Comes after the other four fields, because the signature is made over what they hold at
        // this moment.
        ServerAuthSet(&connection.serverCertificateVerify, ServerAuthSignVerify(connection, key, c.scheme));
        EVP_PKEY_free(key);
        EXPECT_EQ(connection.VerifyServerCertificate("localhost"), c.accepted);
        // A signature over another transcript proves nothing.
        ServerAuthSet(&connection.serverHello, {2, 0, 0, 2, 3, 4});
        EXPECT_FALSE(connection.VerifyServerCertificate("localhost"));
    }
}

TEST(TlsServerAuth, WithoutACertificate) {
    // The first four flags are the setup, the rest is the expected outcome. With no certificate,
    // insecure mode or a resumed session is enough by itself. A pin or required OCSP undoes
    // either: insecure mode does not waive them, and resumption does not stand in for them.
    struct Case {
        bool pinned, insecure, requireOcsp, resumed;
        bool accepted;
        // Under insecure mode a missing pin match gives 90 and missing OCSP gives 91. The other
        // refusals leave it at 0, as success does, so a 0 here does not mean the server was
        // accepted.
        int32_t lastError;
    } cases[] = {
        {false, false, false, false, false, 0}, {false, true, false, false, true, 0},
        {true, true, false, false, false, 90},  {false, true, true, false, false, 91},
        {false, false, false, true, true, 0},   {true, false, false, true, false, 0},
        {false, false, true, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pinned << c.insecure << c.requireOcsp << c.resumed);
        VTlsConnection connection(nullptr);
        if (c.pinned) connection.SetPinnedKeys("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
        connection.SetInsecure(c.insecure);
        connection.requireOcsp = c.requireOcsp;
        // Marks the session as resumed, where the server sends no certificate of its own.
        connection.pskAccepted = c.resumed;
        EXPECT_EQ(connection.VerifyServerCertificate("localhost"), c.accepted);
        EXPECT_EQ(connection.lastError, c.lastError);
    }
}
