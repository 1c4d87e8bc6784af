// Client certificates and keys: chains made by OpenSSL in every order come out leaf first,
// signatures of every key type verify under OpenSSL, the chain format's refusals, and the
// Certificate and CertificateVerify messages of the client.
#include "Net/Tls/TlsConnectionSupport.h"
#include "Net/Tls/VTlsPrivateKey.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>

namespace {

using tlsconn::Bytes;

// Checks a signature with OpenSSL alone, so that an error shared by our signing and verifying code
// can't hide itself.
bool ClientKeyVerify(EVP_PKEY* key, uint16_t scheme, const Bytes& message, const uint8_t* signature,
                     size_t length) {
    // 0x0805 and 0x0503 use SHA-384 and 0x0806 uses SHA-512. Ed25519, 0x0807, takes no digest
    // because it hashes inside the algorithm. The other schemes tested, 0x0403 and 0x0804, use
    // SHA-256.
    const EVP_MD* md = scheme == 0x0805 || scheme == 0x0503 ? EVP_sha384()
                       : scheme == 0x0806                   ? EVP_sha512()
                       : scheme == 0x0807                   ? nullptr
                                                            : EVP_sha256();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Set by EVP_DigestVerifyInit and owned by ctx, so it is not freed on its own.
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
    // 0x0804 to 0x0806 are RSA-PSS, while OpenSSL's default for RSA keys is PKCS #1 v1.5 padding.
    // TLS 1.3 wants a salt as long as the digest, 32 bytes for 0x0804. This has to come after the
    // init call, which creates pctx.
    if (ok && scheme >= 0x0804 && scheme <= 0x0806)
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    // The one-shot call is needed for Ed25519, which OpenSSL does not verify in update and final
    // steps.
    ok = ok && EVP_DigestVerify(ctx, signature, length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace

TEST(TlsClientKey, SignaturesVerifyUnderOpenSsl) {
    // The row holds the key until the end of its loop pass, where it is freed. The first scheme is
    // also used for the check with too little room.
    struct Case {
        const char* name;
        EVP_PKEY* key;
        std::vector<uint16_t> schemes;
    };
    // The RSA size is read from variable arguments as a size_t, so the casts are needed: a plain
    // int there would be undefined behaviour.
    std::vector<Case> cases = {
        {"RSA-2048", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)), {0x0804, 0x0805, 0x0806}},
        {"RSA-3072", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(3072)), {0x0804}},
        {"RSA-4096", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(4096)), {0x0806}},
        {"P-256", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), {0x0403}},
        {"P-384", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"), {0x0503}},
        {"Ed25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), {0x0807}},
    };
    // 130 bytes is also the length of the content a client signs with a 32-byte transcript hash.
    const Bytes message = tlsconn::Pattern(130, 0x20);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        VTlsPrivateKey key;
        tlsconn::ClientKeyRecord(c.key, &key);
        for (uint16_t scheme : c.schemes) {
            // An RSA-4096 signature fills this buffer exactly.
            uint8_t signature[512];
            int32_t length = 0;
            ASSERT_TRUE(VTlsPrivateKey::Sign(key, scheme, message.data(), int32_t(message.size()), signature,
                                             sizeof signature, &length));
            EXPECT_TRUE(ClientKeyVerify(c.key, scheme, message, signature, size_t(length))) << scheme;
        }
        // Schemes of other key types, and an output too small for the signature, fail.
        uint8_t small[512];
        int32_t length = 0;
        // 0x0403 belongs to P-256 and so is foreign to the other key types; the P-256 key gets
        // P-384's 0x0503 instead.
        const uint16_t foreign = key.keyType == VTlsPrivateKey::kP256 ? 0x0503 : 0x0403;
        EXPECT_FALSE(VTlsPrivateKey::Sign(key, foreign, message.data(), 10, small, 512, &length));
        // The longest signature for the key. ECDSA signatures are DER with two integers, each of
        // which may need an extra zero byte: 2 + 2 * (2 + 33) = 72 for P-256 and 2 + 2 * (2 + 49)
        // = 104 for P-384.
        const int32_t needed = key.keyType == VTlsPrivateKey::kRsa    ? key.modulusLength
                               : key.keyType == VTlsPrivateKey::kP256 ? 72
                               : key.keyType == VTlsPrivateKey::kP384 ? 104
                                                                      : 64;
        // ECDSA signatures vary in length, and many are shorter than the maximum. The test expects
        // a refusal each time, so the room must be compared with the maximum and not with the
        // signature just made.
        EXPECT_FALSE(VTlsPrivateKey::Sign(key, c.schemes[0], message.data(), 10, small, needed - 1, &length));
        EVP_PKEY_free(c.key);
    }
}

TEST(TlsClientKey, ChooseSchemeFollowsThePeersOrder) {
    // The peer's list as it stands on the wire, two bytes a scheme: 0x0403, 0x0804, 0x0807,
    // 0x0503.
    const uint8_t list[] = {0x04, 0x03, 0x08, 0x04, 0x08, 0x07, 0x05, 0x03};
    struct Case {
        int32_t type;
        int32_t count;
        uint16_t chosen;
    };
    // The count is in schemes, not bytes. With a count of 2 the P-384 key sees just 0x0403 and
    // 0x0804 and gets 0, the result for no match, although its scheme comes later in the list.
    for (const Case& c : {Case{VTlsPrivateKey::kRsa, 4, 0x0804}, Case{VTlsPrivateKey::kP256, 4, 0x0403},
                          Case{VTlsPrivateKey::kP384, 4, 0x0503}, Case{VTlsPrivateKey::kP384, 2, 0},
                          Case{VTlsPrivateKey::kEd25519, 4, 0x0807}, Case{VTlsPrivateKey::kNone, 4, 0},
                          Case{VTlsPrivateKey::kRsa, 0, 0}}) {
        VTlsPrivateKey key;
        key.keyType = c.type;
        EXPECT_EQ(VTlsPrivateKey::ChooseScheme(key, list, c.count), c.chosen) << c.type;
    }
}

TEST(TlsClientKey, ChainsComeOutLeafFirst) {
    EVP_PKEY* rootKey = tlsconn::NewKey("ED25519");
    EVP_PKEY* midKey = tlsconn::NewKey("P-256");
    EVP_PKEY* leafKey = tlsconn::NewKey("P-256");
    EVP_PKEY* otherKey = tlsconn::NewKey("P-256");
    const Bytes root = tlsconn::IssuedCertificate(rootKey, "Root", rootKey, "Root");
    const Bytes mid = tlsconn::IssuedCertificate(midKey, "Middle", rootKey, "Root");
    const Bytes leaf = tlsconn::IssuedCertificate(leafKey, "Leaf", midKey, "Middle");
    // The issuer name "Elsewhere" is the subject of no certificate here, so this one links to
    // nothing by name.
    const Bytes stray = tlsconn::IssuedCertificate(otherKey, "Stray", otherKey, "Elsewhere");
    VTlsPrivateKey matching, unrelated;
    tlsconn::ClientKeyRecord(leafKey, &matching);
    tlsconn::ClientKeyRecord(otherKey, &unrelated);
    unrelated.ecPublicKey[0] ^= 1;  // matches no certificate: ordered by names

    std::vector<const Bytes*> input = {&leaf, &mid, &root};
    // next_permutation stops after the last order in sorting sequence, so the pointers must start
    // sorted for all six orders to be tried. Which certificate comes first by address doesn't
    // matter.
    std::sort(input.begin(), input.end());
    const Bytes expected = tlsconn::Cat({leaf, mid, root});
    do {
        const Bytes chain = tlsconn::Cat({*input[0], *input[1], *input[2]});
        // The same result is wanted by both routes: from the certificate that holds the key, and
        // from the names alone when none does.
        for (const VTlsPrivateKey* key : {&matching, &unrelated}) {
            VByteBuffer out;
            ASSERT_TRUE(VTlsOrderClientChain(chain.data(), int32_t(chain.size()), *key, &out));
            EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Size()), expected);
        }
    } while (std::next_permutation(input.begin(), input.end()));

    // The key picks its certificate even where the names say otherwise; unrelated ones keep order.
    VTlsPrivateKey midRecord;
    tlsconn::ClientKeyRecord(midKey, &midRecord);
    struct Case {
        Bytes chain;
        const VTlsPrivateKey* key;
        Bytes expected;
    };
    // In the first row the key picks mid, then comes its issuer root, and leaf is left over for
    // the end. In the last row neither certificate issued the other, so the input order stays.
    const Case cases[] = {
        {tlsconn::Cat({leaf, mid, root}), &midRecord, tlsconn::Cat({mid, root, leaf})},
        {tlsconn::Cat({stray, root}), &unrelated, tlsconn::Cat({stray, root})},
        {tlsconn::Cat({root, stray}), &unrelated,
         tlsconn::Cat({stray, root})},  // a self-issued root is no leaf
        {tlsconn::Cat({mid, stray}), &unrelated, tlsconn::Cat({mid, stray})},
    };
    for (const Case& c : cases) {
        VByteBuffer out;
        ASSERT_TRUE(VTlsOrderClientChain(c.chain.data(), int32_t(c.chain.size()), *c.key, &out));
        EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Size()), c.expected);
    }

    // The loop is declared first so that it outlives the connection, which is given its address.
    VEventLoop loop;
    VTlsConnection connection(&loop);
    const Bytes chain = tlsconn::Cat({root, leaf, mid});
    // An empty key record is refused, and the flag must stay clear afterwards.
    EXPECT_FALSE(connection.SetClientCertificate(chain.data(), int32_t(chain.size()), VTlsPrivateKey()));
    EXPECT_FALSE(connection.hasClientCertificate);
    ASSERT_TRUE(connection.SetClientCertificate(chain.data(), int32_t(chain.size()), matching));
    // The connection keeps the chain in sorted order, not in the order root, leaf, mid it was
    // given.
    EXPECT_EQ(
        Bytes(connection.clientChain.Data(), connection.clientChain.Data() + connection.clientChain.Size()),
        expected);
    EXPECT_EQ(std::memcmp(&connection.clientPrivateKey, &matching, sizeof matching), 0);
    for (EVP_PKEY* k : {rootKey, midKey, leafKey, otherKey}) EVP_PKEY_free(k);
}

TEST(TlsClientKey, ChainFormatRefusals) {
    // A SEQUENCE holding the integer 5, five bytes in all. It is no certificate, yet it is
    // accepted below: the splitting goes by the outer DER header and doesn't parse the inside.
    const Bytes one = {0x30, 0x03, 0x02, 0x01, 0x05};
    Bytes seventeen;
    // Seventeen copies are one above the limit. Leaving out the last five bytes gives the row with
    // sixteen.
    for (int i = 0; i < 17; ++i) seventeen.insert(seventeen.end(), one.begin(), one.end());
    Bytes big = {0x30, 0x83, 0x00, 0xFF, 0xFC};
    big.resize(65536, 0);
    Bytes tooBig = big;
    tooBig.push_back(0);
    struct Case {
        const char* name;
        Bytes chain;
        int32_t count;  // VTlsSplitCertChain's result
    };
    // Among the refusals, 81 7F writes the length 127 in the long form, where DER demands the
    // short one, and a lone 30 after a good certificate spoils the whole chain.
    const Case cases[] = {
        {"one", one, 1},
        {"sixteen", Bytes(seventeen.begin(), seventeen.end() - 5), 16},
        {"65536 bytes", Bytes({0x30, 0x82, 0xFF, 0xF8}) /* filled below */, -2},
        {"seventeen", seventeen, -1},
        {"empty", {}, -1},
        {"65537 bytes", tooBig, -1},
        {"a stray byte", tlsconn::Cat({one, {0x30}}), -1},
        {"leading zero length octet", Bytes({0x30, 0x82, 0x00, 0x85}), -1},
        {"long form below 128", tlsconn::Cat({{0x30, 0x81, 0x7F}, Bytes(127, 1)}), -1},
        {"four length octets", tlsconn::Cat({{0x30, 0x84, 0, 0, 0, 1}, {1}}), -1},
        {"zero length", Bytes({0x30, 0x00}), -1},
        {"not a SEQUENCE", Bytes({0x31, 0x01, 0x00}), -1},
        {"body cut short", Bytes({0x30, 0x05, 1, 2}), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes chain = c.chain;
        int32_t expected = c.count;
        // The mark -2 is no result but tells the loop to build this row. The header 30 82 FF F8
        // announces 65528 bytes, 65532 with itself, and a second certificate of 4 bytes brings the
        // chain to 65536.
        if (expected == -2) {
            chain.resize(65532, 0);  // two certificates filling the limit exactly
            chain.insert(chain.end(), {0x30, 0x02, 0x05, 0x00});
            expected = 2;
        }
        // Room for 20 is more than the limit, so the row with seventeen is refused by the limit
        // itself and not by the array size.
        const uint8_t* certs[20];
        int32_t lengths[20];
        EXPECT_EQ(VTlsSplitCertChain(chain.empty() ? nullptr : chain.data(), int32_t(chain.size()), certs,
                                     lengths, 20),
                  expected);
        VByteBuffer out;
        // Ordering must succeed exactly where splitting finds at least one certificate, even with
        // an empty key record.
        EXPECT_EQ(VTlsOrderClientChain(chain.data(), int32_t(chain.size()), VTlsPrivateKey(), &out),
                  expected > 0);
    }
    const uint8_t* certs[2];
    int32_t lengths[2];
    const Bytes three = tlsconn::Cat({one, one, one});
    // Too small a maximum gives an error, not the first two certificates.
    EXPECT_EQ(VTlsSplitCertChain(three.data(), int32_t(three.size()), certs, lengths, 2),
              -1);  // above the maximum
}

TEST(TlsClientKey, CertificateAndCertificateVerifyMessages) {
    const Bytes hash32 = tlsconn::Pattern(32, 1);
    uint8_t content[256];
    // 64 spaces, the 33-character label, a zero byte and the hash: 64 + 33 + 1 + 32 = 130, or 146
    // with a 48-byte hash. Room for 129 is one byte short.
    EXPECT_EQ(VTlsBuildClientVerifyContent(hash32.data(), 32, content, sizeof content), 130);
    EXPECT_EQ(VTlsBuildClientVerifyContent(hash32.data(), 32, content, 129), -1);
    EXPECT_EQ(VTlsBuildClientVerifyContent(tlsconn::Pattern(48, 1).data(), 48, content, sizeof content), 146);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(content) + 64, 34),
              std::string("TLS 1.3, client CertificateVerify", 34));  // the label and its zero byte
    EXPECT_EQ(Bytes(content, content + 64), Bytes(64, 0x20));

    uint8_t message[600];
    // The message of a client without a certificate: type 11, body length 4, an empty context and
    // a 3-byte list length of zero.
    EXPECT_EQ(VTlsBuildCertificateMessage(nullptr, 0, nullptr, nullptr, 0, message, sizeof message), 8);
    EXPECT_EQ(Bytes(message, message + 8), Bytes({11, 0, 0, 4, 0, 0, 0, 0}));
    const Bytes context(256, 1);
    // The context's length field is one byte, so 255 is the most it can state.
    EXPECT_EQ(VTlsBuildCertificateMessage(context.data(), 256, nullptr, nullptr, 0, message, sizeof message),
              -1);

    EVP_PKEY* edKey = tlsconn::NewKey("ED25519");
    const Bytes cert = tlsconn::SelfSigned(edKey, "client");
    VTlsPrivateKey key;
    tlsconn::ClientKeyRecord(edKey, &key);
    const uint8_t* certs[1] = {cert.data()};
    const int32_t lengths[1] = {int32_t(cert.size())};
    uint8_t verify[200];
    int32_t certificateLength = 0, verifyLength = 0;
    ASSERT_TRUE(VTlsBuildClientAuthMessages(nullptr, 0, certs, lengths, 1, key, 0x0807, hash32.data(), 32,
                                            message, sizeof message, &certificateLength, verify,
                                            sizeof verify, &verifyLength));
    // Certificate: header, empty context, list length, the certificate with empty extensions.
    EXPECT_EQ(certificateLength, int32_t(4 + 1 + 3 + 3 + cert.size() + 2));
    EXPECT_EQ(message[0], 11);
    EXPECT_EQ(message[4], 0);
    // The certificate starts at 11, after the 4-byte header, the context length, the 3-byte list
    // length and its own 3-byte length.
    EXPECT_EQ(Bytes(message + 11, message + 11 + cert.size()), cert);
    // CertificateVerify: header, scheme, 16-bit length, the signature over the content above.
    ASSERT_EQ(verifyLength, 4 + 2 + 2 + 64);
    // The body length 68 is 2 for the scheme, 2 for the signature length and 64 for the Ed25519
    // signature.
    EXPECT_EQ(Bytes(verify, verify + 8), Bytes({15, 0, 0, 68, 0x08, 0x07, 0, 64}));
    // Built again because the buffer still holds the content for the 48-byte hash.
    const int32_t n = VTlsBuildClientVerifyContent(hash32.data(), 32, content, sizeof content);
    EXPECT_TRUE(ClientKeyVerify(edKey, 0x0807, Bytes(content, content + n), verify + 8, 64));
    // An Ed25519 key can't sign with 0x0403, so the whole call fails.
    EXPECT_FALSE(VTlsBuildClientAuthMessages(nullptr, 0, certs, lengths, 1, key, 0x0403, hash32.data(), 32,
                                             message, sizeof message, &certificateLength, verify,
                                             sizeof verify, &verifyLength));
    // 20 bytes is not the length of a TLS 1.3 transcript hash, which is 32 or 48.
    EXPECT_FALSE(VTlsBuildClientAuthMessages(nullptr, 0, certs, lengths, 1, key, 0x0807, hash32.data(), 20,
                                             message, sizeof message, &certificateLength, verify,
                                             sizeof verify, &verifyLength));
    EVP_PKEY_free(edKey);
}
