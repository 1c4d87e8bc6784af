// Chain verification against `openssl verify` on chains python3-cryptography makes at test time,
// the leaf and CA rules on hand-built extensions, and the PKITS certificates.
#include "Crypto/CryptoTestUtil.h"
#include "Crypto/VEcdsaDer.h"
#include "Crypto/VP384.h"
#include "Net/Tls/VX509Certificate.h"
#include "Net/Tls/VX509Chain.h"
#include "Net/Tls/VX509Rules.h"
#include "Net/Tls/X509ChainSupport.h"
#include "Net/Tls/X509TestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The table of generated chains: our verdict and openssl's beside it. Where they differ the row
// says so (the anchor's validity, a critical nameConstraints, the chain's order, notAfter == now).
TEST(X509Chain, GeneratedChainsMatchOpenSsl) {
    // The macro declares both names in this scope and leaves the test through GTEST_SKIP when the
    // list is empty, so it has to stand at the top level of the test body. The first test in the
    // process to get here pays for the generator run; later ones share the list.
    CHAIN_REQUIRE_CASES(cases, dir);
    VTEST_REQUIRE_TOOL("openssl");
    // ChainCases drops a manifest row it cannot read or whose root or leaf file is missing,
    // without a failure. The lower bound keeps this test from passing on a list that shrank that
    // way.
    ASSERT_GT(cases.size(), 50u);
    for (const x509test::ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        VX509Certificate anchor{};
        ASSERT_TRUE(VX509Certificate::Parse(c.root.data(), int32_t(c.root.size()), &anchor));
        // Our walker gets the DER bytes and the time as text. The command below gets the PEM files
        // of the same case and the time as epoch seconds, so the two manifest fields must name the
        // same moment.
        EXPECT_EQ(x509test::ChainVerify(c.certs, anchor, c.host, c.time), c.ours == 1);

        const std::string folder = dir + "/" + c.name + "/";
        std::vector<std::string> argv = {
            "openssl",  "verify",    "-x509_strict",     "-auth_level", "2",
            "-purpose", "sslserver", "-verify_hostname", c.host,        "-attime",
            c.epoch,    "-CAfile",   folder + "root.pem"};
        // certs holds the leaf and then the intermediates, so a size of one means there is nothing
        // to pass as untrusted. The option has to go in before the leaf path, which is the operand
        // of the command.
        if (c.certs.size() > 1) argv.insert(argv.end(), {"-untrusted", folder + "inter.pem"});
        argv.push_back(folder + "leaf.pem");
        const vtest::ToolResult r = vtest::RunTool(argv);
        // The exit status is the verdict: openssl verify ends with 0 when the chain is accepted.
        // Its error text is printed on a mismatch, since the status alone does not tell which
        // check decided.
        EXPECT_EQ(r.exitCode == 0, c.openssl == 1) << r.err;
    }
}

TEST(X509Chain, AnchorMatchingAndTheEd25519Walker) {
    CHAIN_REQUIRE_CASES(cases, dir);
    // Returns a reference, so an unknown name still needs a case to refer to: the failure is
    // recorded and the first case stands in. front() is valid because the macro has already
    // skipped on an empty list.
    auto find = [&cases](const std::string& name) -> const x509test::ChainCase& {
        for (const x509test::ChainCase& c : cases)
            if (c.name == name) return c;
        ADD_FAILURE() << name;
        return cases.front();
    };
    // An anchor without a subject digest is matched by its key alone.
    const x509test::ChainCase& renamed = find("anchor-name-differs");
    VX509Certificate anchor{};
    ASSERT_TRUE(VX509Certificate::Parse(renamed.root.data(), int32_t(renamed.root.size()), &anchor));
    // The same parsed record serves both calls, so the flag cleared in between is the one
    // difference between the refusal and the acceptance.
    EXPECT_FALSE(x509test::ChainVerify(renamed.certs, anchor, renamed.host, renamed.time));
    anchor.hasSubjectHash = 0;
    EXPECT_TRUE(x509test::ChainVerify(renamed.certs, anchor, renamed.host, renamed.time));

    // A CA certificate passes the leaf rules alone only when self-issued and self-signed.
    const x509test::ChainCase& single = find("self-signed-anchor");
    // The last argument is the number of certificates in the chain. The same root is accepted as a
    // chain of one and refused as the leaf of a chain of two.
    EXPECT_TRUE(VX509CheckLeafRules(single.root.data(), int32_t(single.root.size()), 1));
    EXPECT_FALSE(VX509CheckLeafRules(single.root.data(), int32_t(single.root.size()), 2));

    // The bare-key walker: every link Ed25519, the last one signed by the trusted key.
    const uint8_t* host = reinterpret_cast<const uint8_t*>("www.example.com");
    // The pointers refer to the bytes held by the case, which lives in the process-wide list and
    // so outlasts the call. Only the key varies between the two calls on the Ed25519 case.
    auto walk = [&](const x509test::ChainCase& c, const uint8_t* key) {
        std::vector<const uint8_t*> p;
        std::vector<int32_t> n;
        for (const x509test::ChainBytes& b : c.certs) {
            p.push_back(b.data());
            n.push_back(int32_t(b.size()));
        }
        return VX509VerifyChainEd25519(p.data(), n.data(), int32_t(p.size()), key, host, 15,
                                       reinterpret_cast<const uint8_t*>(c.time.data()));
    };
    const x509test::ChainCase& ed = find("alg-ed25519-eddsa");
    uint8_t rootKey[32], otherKey[32];
    // This walker takes the 32 key bytes instead of an anchor record, so they are read out of the
    // root certificate first.
    ASSERT_TRUE(VX509Certificate::ReadEd25519Key(ed.root.data(), int32_t(ed.root.size()), rootKey));
    EXPECT_TRUE(walk(ed, rootKey));
    std::memcpy(otherKey, rootKey, 32);
    // One flipped bit keeps the length and everything else in the call the same, so the refusal is
    // down to the trusted key.
    otherKey[0] ^= 1;
    EXPECT_FALSE(walk(ed, otherKey));
    // A P-384 intermediate under an Ed25519 root: the link to the leaf is not Ed25519.
    const x509test::ChainCase& mixed = find("leafkey-ed25519");
    EXPECT_FALSE(walk(mixed, rootKey));
}

TEST(X509Chain, RefusesBadArgumentsBeforeParsing) {
    CHAIN_REQUIRE_CASES(cases, dir);
    // The first manifest row must be a chain that verifies and has at least two certificates,
    // because element 1 is spoiled further down. Keep this in mind when reordering the generator's
    // cases.
    const x509test::ChainCase& c = cases.front();
    VX509Certificate anchor{};
    ASSERT_TRUE(VX509Certificate::Parse(c.root.data(), int32_t(c.root.size()), &anchor));
    // The baseline: with the next line it establishes that the untouched arguments are accepted.
    // Each call below then spoils one argument, and its refusal can be put down to that one.
    ASSERT_EQ(x509test::ChainVerify(c.certs, anchor, c.host, c.time), c.ours == 1);
    ASSERT_EQ(c.ours, 1);
    std::vector<const uint8_t*> p;
    std::vector<int32_t> n;
    for (const x509test::ChainBytes& b : c.certs) {
        p.push_back(b.data());
        n.push_back(int32_t(b.size()));
    }
    const uint8_t* host = reinterpret_cast<const uint8_t*>(c.host.data());
    const int32_t hostLength = int32_t(c.host.size());
    const uint8_t* now = reinterpret_cast<const uint8_t*>(c.time.data());
    const int32_t count = int32_t(p.size());
    EXPECT_FALSE(VX509VerifyChain(p.data(), n.data(), count, &anchor, host, 0, now));
    EXPECT_FALSE(VX509VerifyChain(p.data(), n.data(), count, &anchor, host, hostLength, nullptr));
    EXPECT_FALSE(VX509VerifyChain(p.data(), n.data(), count, nullptr, host, hostLength, now));
    EXPECT_FALSE(VX509VerifyChain(p.data(), n.data(), 0, &anchor, host, hostLength, now));
    EXPECT_FALSE(VX509VerifyChain(nullptr, n.data(), count, &anchor, host, hostLength, now));
    n[1] = 0;
    EXPECT_FALSE(VX509VerifyChain(p.data(), n.data(), count, &anchor, host, hostLength, now));
    // The length is restored before the pointer is cleared, so that the last call again has a
    // single bad argument.
    n[1] = int32_t(c.certs[1].size());
    p[1] = nullptr;
    EXPECT_FALSE(VX509VerifyChain(p.data(), n.data(), count, &anchor, host, hostLength, now));
}

// Digests are fitted to the curve: a short one is left-padded with zeros, a long one cut.
TEST(X509Chain, EcdsaDigestIsFittedToTheCurve) {
    // DER adds at most 9 bytes here: 3 for each INTEGER (tag, length, a zero byte when the top bit
    // is set) and 3 for a SEQUENCE header with a long-form length byte.
    uint8_t priv[48] = {}, pub[96], rs[96], der[VEcdsaDer::kMaxWidth * 2 + 9];
    // Bytes 01 to 30 hex make a fixed scalar that is not zero and, starting with 01, lies well
    // below the order of P-384, so it is a valid private key.
    for (int i = 0; i < 48; ++i) priv[i] = uint8_t(i + 1);
    ASSERT_TRUE(VP384::PublicKeyFromPrivate(priv, pub));
    // Filled by hand rather than parsed from a certificate: the digest check is expected to work
    // from the key type and the key, with the other fields left zero.
    VX509Certificate record{};
    record.keyType = kVX509KeyP384;
    std::memcpy(record.p384Key, pub, 96);
    uint8_t digest[64], wide[48] = {};
    // The bytes run from A0 to DF without a repeat, so a digest cut or shifted at the wrong place
    // gives a different number.
    for (int i = 0; i < 64; ++i) digest[i] = uint8_t(0xA0 + i);
    // 20 bytes: signed as 28 zero bytes and the digest.
    std::memcpy(wide + 28, digest, 20);
    ASSERT_TRUE(VP384::EcdsaSign(priv, wide, rs));
    // rs holds r in its first 48 bytes and s in the other 48; the verifier takes the signature in
    // DER form.
    int32_t n = VEcdsaDer::Encode(rs, rs + 48, 48, der);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(VX509VerifyEcdsaDigest(&record, digest, 20, der, n));
    // With 21 bytes the padding shrinks to 27 zeros and the byte B4 joins at the end, which is
    // another number than the one signed.
    EXPECT_FALSE(VX509VerifyEcdsaDigest(&record, digest, 21, der, n));
    // 64 bytes: the leftmost 48 count.
    ASSERT_TRUE(VP384::EcdsaSign(priv, digest, rs));
    n = VEcdsaDer::Encode(rs, rs + 48, 48, der);
    EXPECT_TRUE(VX509VerifyEcdsaDigest(&record, digest, 64, der, n));
    // Passing exactly 48 bytes gives the same number as cutting 64 down to 48, so one signature
    // fits both lengths.
    EXPECT_TRUE(VX509VerifyEcdsaDigest(&record, digest, 48, der, n));
    // Key, digest and signature stay as they were, so it is the key type alone that now causes the
    // refusal.
    record.keyType = kVX509KeyEd25519;
    EXPECT_FALSE(VX509VerifyEcdsaDigest(&record, digest, 48, der, n));
}

// The rules on certificates that differ from a valid one only in their extensions.
TEST(X509Rules, LeafAndCaRulesOnExtensions) {
    using x509test::Bytes;
    using x509test::Oid;
    using x509test::Seq;
    using x509test::Tlv;
    // Builds one extension: the OID, an optional BOOLEAN, then the value inside an OCTET STRING.
    // With critical at -1 the BOOLEAN is left out; any other number is written as its raw byte,
    // which lets rows carry flags such as 01 or an explicit 00.
    auto ext = [](const Bytes& oid, const Bytes& value, int critical = -1) {
        Bytes body = Oid(oid);
        if (critical >= 0) body = x509test::Cat({body, Tlv(0x01, {uint8_t(critical)})});
        return Seq({body, Tlv(0x04, value)});
    };
    const Bytes bc = {0x55, 0x1D, 0x13}, ku = {0x55, 0x1D, 0x0F}, eku = {0x55, 0x1D, 0x25};
    const Bytes caTrue = Tlv(0x01, {0xFF});
    // Takes the raw content bytes of the INTEGER so that rows can hold odd encodings. 00 80 is
    // 128, the zero being needed to keep it positive; 00 05 has a needless zero and is refused; 80
    // alone is negative and refused. The five bytes 01 00 00 00 00 exceed 32 bits and must still
    // count as a large limit, not wrap to 0.
    auto pathLen = [&](const Bytes& v) { return ext(bc, Seq({caTrue, Tlv(0x02, v)}), 0xFF); };
    const Bytes caBasic = ext(bc, Seq({caTrue}), 0xFF);
    const Bytes serverAuth = Oid({0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01});
    const Bytes clientAuth = Oid({0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02});
    const Bytes anyEku = Oid({0x55, 0x1D, 0x25, 0x00});
    const Bytes policies = ext({0x55, 0x1D, 0x20}, Seq({}), 0xFF);

    struct Case {
        const char* name;
        std::vector<Bytes> extensions;  // empty: no [3] element at all
        int leaf;                       // verdict in a chain of two; -1 when not asked
        // Expected verdicts of the CA rules at depth 0 and 1, the depth being the number of CA
        // certificates between this one and the leaf.
        int caDepth0, caDepth1;
    };
    // In the keyUsage rows the first content byte is the count of unused low bits, and keyCertSign
    // is 04 in the next byte. With 02 04 the two lowest bits are unused and 04 still counts; with
    // 03 04 it falls among the three unused bits, so the CA is refused. The leaf rows use 80,
    // digitalSignature.
    const Case cases[] = {
        {"no extensions", {}, 1, 0, 0},
        {"CA without basicConstraints", {ext(ku, Tlv(0x03, {0x01, 0x06}))}, -1, 0, 0},
        {"basicConstraints empty", {ext(bc, Seq({}))}, 1, 0, 0},
        {"basicConstraints cA FALSE explicit", {ext(bc, Seq({Tlv(0x01, {0x00})}))}, 1, 0, 0},
        {"basicConstraints only pathLen", {ext(bc, Seq({Tlv(0x02, {0x01})}))}, 1, 0, 0},
        {"basicConstraints cA 01", {ext(bc, Seq({Tlv(0x01, {0x01})}))}, 0, 0, 0},
        {"cA TRUE", {caBasic}, 0, 1, 1},
        {"pathLen 0", {pathLen({0x00})}, -1, 1, 0},
        {"pathLen 00 05 not minimal", {pathLen({0x00, 0x05})}, -1, 0, 0},
        {"pathLen 00 80 is 128", {pathLen({0x00, 0x80})}, -1, 1, 1},
        {"pathLen negative", {pathLen({0x80})}, -1, 0, 0},
        {"pathLen of five bytes", {pathLen({0x01, 0x00, 0x00, 0x00, 0x00})}, -1, 1, 1},
        {"pathLen then more", {ext(bc, Seq({caTrue, Tlv(0x02, {0x01}), Tlv(0x02, {0x01})}))}, -1, 0, 0},
        {"critical certificatePolicies", {caBasic, policies}, -1, 1, 1},
        {"critical nameConstraints", {caBasic, ext({0x55, 0x1D, 0x1E}, Seq({}), 0xFF)}, 0, 0, 0},
        {"critical policyConstraints", {caBasic, ext({0x55, 0x1D, 0x24}, Seq({}), 0xFF)}, 0, 0, 0},
        {"critical flag 01", {ext({0x55, 0x1D, 0x0E}, Tlv(0x04, {1}), 0x01)}, 0, 0, 0},
        {"non-critical flag 00", {caBasic, ext({0x55, 0x1D, 0x0E}, Tlv(0x04, {1}), 0x00)}, 0, 1, 1},
        {"two keyUsage",
         {caBasic, ext(ku, Tlv(0x03, {0x01, 0x86})), ext(ku, Tlv(0x03, {0x01, 0x86}))},
         0,
         0,
         0},
        {"CA keyUsage 01 06", {caBasic, ext(ku, Tlv(0x03, {0x01, 0x06}))}, -1, 1, 1},
        {"CA keyUsage 03 04", {caBasic, ext(ku, Tlv(0x03, {0x03, 0x04}))}, -1, 0, 0},
        {"CA keyUsage 02 04", {caBasic, ext(ku, Tlv(0x03, {0x02, 0x04}))}, -1, 1, 1},
        {"CA keyUsage without keyCertSign", {caBasic, ext(ku, Tlv(0x03, {0x07, 0x80}))}, -1, 0, 0},
        {"leaf keyUsage 07 80", {ext(ku, Tlv(0x03, {0x07, 0x80}))}, 1, 0, 0},
        {"leaf keyUsage 00 04", {ext(ku, Tlv(0x03, {0x00, 0x04}))}, 0, 0, 0},
        {"leaf keyUsage two bytes", {ext(ku, Tlv(0x03, {0x07, 0x80, 0x80}))}, 1, 0, 0},
        {"keyUsage four bytes", {ext(ku, Tlv(0x03, {0x00, 0x80, 0x00, 0x00}))}, 0, 0, 0},
        {"keyUsage with trailing byte", {ext(ku, x509test::Cat({Tlv(0x03, {0x07, 0x80}), {0x00}}))}, 0, 0, 0},
        {"extKeyUsage clientAuth only", {caBasic, ext(eku, Seq({clientAuth}))}, 0, 0, 0},
        {"extKeyUsage serverAuth", {caBasic, ext(eku, Seq({clientAuth, serverAuth}))}, 0, 1, 1},
        {"extKeyUsage any", {ext(eku, Seq({anyEku}))}, 1, 0, 0},
        {"extKeyUsage any on CA", {caBasic, ext(eku, Seq({anyEku}))}, -1, 1, 1},
        {"extKeyUsage with INTEGER", {ext(eku, Seq({serverAuth, Tlv(0x02, {1})}))}, 0, 0, 0},
        {"extKeyUsage empty", {ext(eku, Seq({}))}, 0, 0, 0},
        {"unknown critical", {caBasic, ext({0x2B, 0x06, 0x01, 0x04, 0x01}, Tlv(0x05, {}), 0xFF)}, 0, 0, 0},
        {"unknown non-critical", {caBasic, ext({0x2B, 0x06, 0x01, 0x04, 0x01}, Tlv(0x05, {}))}, 0, 1, 1},
        {"extension not a SEQUENCE", {Tlv(0x31, Oid(bc))}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        x509test::CertParts parts;
        parts.spki = x509test::EcSpki(x509test::kP256Oid, x509test::FakePoint(32, 3));
        Bytes all;
        for (const Bytes& e : c.extensions) all = x509test::Cat({all, e});
        // The field stays unset for an empty list, which is a different case from an extensions
        // SEQUENCE with nothing in it.
        if (!c.extensions.empty()) parts.extensions = Tlv(0x30, all);
        const Bytes der = parts.Build();
        if (c.leaf >= 0) {
            // A length of 2 rules out the exception for a lone self-signed CA, so the rows with cA
            // TRUE are refused as leaves.
            EXPECT_EQ(VX509CheckLeafRules(der.data(), int32_t(der.size()), 2), c.leaf == 1);
        }
        EXPECT_EQ(VX509CheckCaRules(der.data(), int32_t(der.size()), 0, 1), c.caDepth0 == 1);
        // Only the "pathLen 0" row tells the two depths apart: a limit of 0 allows a leaf directly
        // below but no further CA.
        EXPECT_EQ(VX509CheckCaRules(der.data(), int32_t(der.size()), 1, 1), c.caDepth1 == 1);
    }

    // The [3] element must end the to-be-signed part and hold exactly one SEQUENCE.
    x509test::CertParts parts;
    parts.spki = x509test::EcSpki(x509test::kP256Oid, x509test::FakePoint(32, 3));
    // The first SEQUENCE is the content of the "cA TRUE" row, which passes the CA rules by itself,
    // so their refusal below comes from the empty second one.
    parts.extensions = x509test::Cat({Tlv(0x30, caBasic), Tlv(0x30, {})});
    const Bytes two = parts.Build();
    EXPECT_FALSE(VX509CheckCaRules(two.data(), int32_t(two.size()), 0, 1));
    EXPECT_FALSE(VX509CheckLeafRules(two.data(), int32_t(two.size()), 2));
}

// PKITS paths (trust anchor first, end entity last) through the link checks: the end entities
// carry no subjectAltName, so the host step is left out. The name of each path says its verdict.
// Left out: DSA keys, name chaining by normalised comparison (whitespace, case, string types:
// names link byte for byte here), a self-issued CA not counted against pathLenConstraint, an end
// entity with cA TRUE, and anything that needs CRLs or policies.
TEST(X509Chain, PkitsPaths) {
    CTEST_REQUIRE_VECTORS(vectors);
    const std::string certs = vectors + "/x509/PKITS_data/certs/";
    // The root is not listed, as it is the same for each path and is read once below. A row starts
    // with the CA certificate directly under it.
    const std::vector<std::vector<std::string>> paths = {
        {"GoodCACert", "ValidCertificatePathTest1EE"},
        {"BadSignedCACert", "InvalidCASignatureTest2EE"},
        {"GoodCACert", "InvalidEESignatureTest3EE"},
        {"BadnotBeforeDateCACert", "InvalidCAnotBeforeDateTest1EE"},
        {"GoodCACert", "InvalidEEnotBeforeDateTest2EE"},
        {"GoodCACert", "Validpre2000UTCnotBeforeDateTest3EE"},
        {"GoodCACert", "ValidGeneralizedTimenotBeforeDateTest4EE"},
        {"BadnotAfterDateCACert", "InvalidCAnotAfterDateTest5EE"},
        {"GoodCACert", "InvalidEEnotAfterDateTest6EE"},
        {"GoodCACert", "Invalidpre2000UTCEEnotAfterDateTest7EE"},
        {"GoodCACert", "ValidGeneralizedTimenotAfterDateTest8EE"},
        {"GoodCACert", "InvalidNameChainingTest1EE"},
        {"NameOrderingCACert", "InvalidNameChainingOrderTest2EE"},
        {"UIDCACert", "ValidNameUIDsTest6EE"},
        {"RFC3280MandatoryAttributeTypesCACert", "ValidRFC3280MandatoryAttributeTypesTest7EE"},
        {"RFC3280OptionalAttributeTypesCACert", "ValidRFC3280OptionalAttributeTypesTest8EE"},
        {"UTF8StringEncodedNamesCACert", "ValidUTF8StringEncodedNamesTest9EE"},
        {"MissingbasicConstraintsCACert", "InvalidMissingbasicConstraintsTest1EE"},
        {"basicConstraintsCriticalcAFalseCACert", "InvalidcAFalseTest2EE"},
        {"basicConstraintsNotCriticalcAFalseCACert", "InvalidcAFalseTest3EE"},
        {"basicConstraintsNotCriticalCACert", "ValidbasicConstraintsNotCriticalTest4EE"},
        {"pathLenConstraint0CACert", "pathLenConstraint0subCACert", "InvalidpathLenConstraintTest5EE"},
        {"pathLenConstraint0CACert", "pathLenConstraint0subCACert", "InvalidpathLenConstraintTest6EE"},
        {"pathLenConstraint0CACert", "ValidpathLenConstraintTest7EE"},
        {"pathLenConstraint6CACert", "pathLenConstraint6subCA0Cert", "pathLenConstraint6subsubCA00Cert",
         "InvalidpathLenConstraintTest9EE"},
        {"pathLenConstraint6CACert", "pathLenConstraint6subCA1Cert", "pathLenConstraint6subsubCA11Cert",
         "pathLenConstraint6subsubsubCA11XCert", "InvalidpathLenConstraintTest10EE"},
        {"pathLenConstraint6CACert", "pathLenConstraint6subCA4Cert", "pathLenConstraint6subsubCA41Cert",
         "pathLenConstraint6subsubsubCA41XCert", "ValidpathLenConstraintTest13EE"},
        {"keyUsageCriticalkeyCertSignFalseCACert", "InvalidkeyUsageCriticalkeyCertSignFalseTest1EE"},
        {"keyUsageNotCriticalkeyCertSignFalseCACert", "InvalidkeyUsageNotCriticalkeyCertSignFalseTest2EE"},
        {"keyUsageNotCriticalCACert", "ValidkeyUsageNotCriticalTest3EE"},
    };
    x509test::ChainBytes rootDer;
    ASSERT_TRUE(vtest::ReadFile(certs + "TrustAnchorRootCertificate.crt", rootDer));
    VX509Certificate anchor{};
    ASSERT_TRUE(VX509Certificate::Parse(rootDer.data(), int32_t(rootDer.size()), &anchor));
    // A fixed moment, year first, so that the verdicts do not depend on the day the tests run.
    const uint8_t* now = reinterpret_cast<const uint8_t*>("20200101120000");
    for (const std::vector<std::string>& path : paths) {
        const std::string& name = path.back();
        SCOPED_TRACE(name);
        std::vector<x509test::ChainBytes> chain;  // leaf first
        // The table runs from the anchor's side down, while the checks below index from the leaf,
        // so the path is read backwards.
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            x509test::ChainBytes der;
            ASSERT_TRUE(vtest::ReadFile(certs + *it + ".crt", der));
            chain.push_back(der);
        }
        const int32_t count = int32_t(chain.size());
        // ok collects the verdict over all steps; once it is false, the later steps are skipped
        // and cannot turn it back.
        bool ok = VX509CheckLeafRules(chain[0].data(), int32_t(chain[0].size()), count);
        for (const x509test::ChainBytes& c : chain)
            ok = ok && VX509Certificate::IsValidAt(c.data(), int32_t(c.size()), now);
        // j is both the index of the child and the depth of its issuer. In a path of three
        // certificates the lower CA is checked at depth 0 and the upper one at depth 1, where a
        // path length of 0 refuses it. The loop stops before the last certificate, whose issuer is
        // the anchor.
        for (int32_t j = 0; ok && j + 1 < count; ++j) {
            const x509test::ChainBytes& child = chain[size_t(j)];
            const x509test::ChainBytes& issuer = chain[size_t(j) + 1];
            const uint8_t *a, *b;
            int32_t an, bn;
            VX509Certificate record{};
            // The order matters: the names are compared only after both were found and have equal
            // lengths, as the pointers and lengths start out unset. Parse must fill the record
            // before the signature check reads the issuer's key from it.
            ok = VX509Certificate::FindIssuer(child.data(), int32_t(child.size()), &a, &an) &&
                 VX509Certificate::FindSubject(issuer.data(), int32_t(issuer.size()), &b, &bn) && an == bn &&
                 std::memcmp(a, b, size_t(an)) == 0 &&
                 VX509CheckCaRules(issuer.data(), int32_t(issuer.size()), j, 1) &&
                 VX509Certificate::Parse(issuer.data(), int32_t(issuer.size()), &record) &&
                 VX509VerifyCertSignature(child.data(), int32_t(child.size()), &record);
        }
        // The topmost CA certificate is tied to the anchor here, which takes the place of the link
        // check that the loop left out.
        ok = ok && VX509VerifyChainToAnchor(chain.back().data(), int32_t(chain.back().size()), &anchor);
        // Tests whether the end entity's name starts with "Valid". Names starting with "Invalid"
        // do not match, since the search is held to position 0.
        EXPECT_EQ(ok, name.rfind("Valid", 0) == 0);
    }
}
