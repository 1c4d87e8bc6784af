#include "Net/Tls/VX509Responder.h"
#include "Net/Tls/X509TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using x509test::Bytes;
using x509test::Cat;
using x509test::Oid;
using x509test::Seq;
using x509test::Tlv;

const Bytes kResponderKu = {0x55, 0x1D, 0x0F};
const Bytes kResponderEku = {0x55, 0x1D, 0x25};
const Bytes kResponderOcspSigning = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};
const Bytes kResponderServerAuth = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
const Bytes kResponderNoCheck = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x05};
const Bytes kResponderNameConstraints = {0x55, 0x1D, 0x1E};
const Bytes kResponderCritical = Tlv(0x01, {0xFF});

Bytes ResponderExt(const Bytes& oid, const Bytes& value, const Bytes& flag = {}) {
    return Seq({Oid(oid), flag, Tlv(0x04, value)});
}
Bytes ResponderKeyUsage(const Bytes& bitString) { return ResponderExt(kResponderKu, bitString); }
Bytes ResponderEkuOf(std::initializer_list<Bytes> ids) { return ResponderExt(kResponderEku, Seq(ids)); }

// A certificate with the given content of its [3] element (no [3] at all when `withExtensions` is false).
Bytes ResponderCert(const Bytes& extensionsContent, bool withExtensions = true) {
    x509test::CertParts parts;
    parts.spki = x509test::EcSpki(x509test::kP256Oid, x509test::FakePoint(32, 1));
    parts.extensions = withExtensions ? extensionsContent : Bytes{};
    return parts.Build();
}
Bytes ResponderCertWith(std::initializer_list<Bytes> extensions) { return ResponderCert(Seq(extensions)); }

struct ResponderVerdicts {
    bool unknownCritical;
    int keyUsage;  // with mask 0x80 and absent result 7
    bool ocspSigning;
};

ResponderVerdicts ResponderJudge(const Bytes& der) {
    const int32_t n = int32_t(der.size());
    return {VX509HasUnknownCriticalExtension(der.data(), n), VX509CheckKeyUsage(der.data(), n, 0x80, 7),
            VX509HasExtendedKeyUsage(der.data(), n, kResponderOcspSigning.data(),
                                     int32_t(kResponderOcspSigning.size()))};
}

TEST(X509Responder, ExtensionTable) {
    const Bytes ku = ResponderKeyUsage({0x03, 0x02, 0x07, 0x80});
    const Bytes eku = ResponderEkuOf({Oid(kResponderOcspSigning)});
    Bytes trailing = ResponderCertWith({ku, eku});
    trailing.push_back(0x00);
    struct Case {
        const char* name;
        Bytes der;
        ResponderVerdicts want;
    };
    const std::vector<Case> cases = {
        {"no extensions", ResponderCert({}, false), {false, 7, false}},
        {"empty extensions", ResponderCert(Seq({})), {false, 7, false}},
        {"digitalSignature and OCSPSigning", ResponderCertWith({ku, eku}), {false, 1, true}},
        {"critical nocheck",
         ResponderCertWith({ResponderExt(kResponderNoCheck, {0x05, 0x00}, kResponderCritical)}),
         {false, 7, false}},
        {"critical nameConstraints",
         ResponderCertWith({ResponderExt(kResponderNameConstraints, Seq({}), kResponderCritical)}),
         {true, 7, false}},
        {"non-critical nameConstraints",
         ResponderCertWith({ResponderExt(kResponderNameConstraints, Seq({}))}),
         {false, 7, false}},
        {"critical flag 01",
         ResponderCertWith(
             {ku, ResponderExt(kResponderEku, Seq({Oid(kResponderOcspSigning)}), Tlv(0x01, {0x01}))}),
         {true, 0, true}},
        {"byte after the certificate", trailing, {true, 0, false}},
        {"keyEncipherment only",
         ResponderCertWith({ResponderKeyUsage({0x03, 0x02, 0x05, 0x20})}),
         {false, 0, false}},
        {"two bytes of bits",
         ResponderCertWith({ResponderKeyUsage({0x03, 0x03, 0x07, 0x80, 0x80})}),
         {false, 1, false}},
        {"unused bits 8",
         ResponderCertWith({ResponderKeyUsage({0x03, 0x02, 0x08, 0x80})}),
         {false, 0, false}},
        {"non-zero unused bit",
         ResponderCertWith({ResponderKeyUsage({0x03, 0x02, 0x07, 0x81})}),
         {false, 0, false}},
        {"two keyUsage", ResponderCertWith({ku, ku}), {false, 0, false}},
        {"malformed after keyUsage", ResponderCertWith({ku, Tlv(0x31, {0x06, 0x00})}), {true, 0, false}},
        {"serverAuth then OCSPSigning",
         ResponderCertWith({ResponderEkuOf({Oid(kResponderServerAuth), Oid(kResponderOcspSigning)})}),
         {false, 7, true}},
        {"INTEGER before OCSPSigning",
         ResponderCertWith({ResponderEkuOf({Tlv(0x02, {0x01}), Oid(kResponderOcspSigning)})}),
         {false, 7, false}},
        {"INTEGER after OCSPSigning",
         ResponderCertWith({ResponderEkuOf({Oid(kResponderOcspSigning), Tlv(0x02, {0x01})})}),
         {false, 7, true}},
        {"only the second extKeyUsage lists it",
         ResponderCertWith({ResponderEkuOf({Oid(kResponderServerAuth)}), eku}),
         {false, 7, false}},
        {"bytes after the extKeyUsage OCTET STRING",
         ResponderCertWith(
             {Seq({Oid(kResponderEku), Tlv(0x04, Seq({Oid(kResponderOcspSigning)})), Tlv(0x05, {})})}),
         {true, 0, true}},
        {"empty extKeyUsage", ResponderCertWith({ResponderEkuOf({})}), {false, 7, false}},
        {"extension before that is no SEQUENCE",
         ResponderCertWith({Tlv(0x31, Oid({0x55, 0x1D, 0x0E})), eku}),
         {true, 0, false}},
        {"extension before without identifier",
         ResponderCertWith({Seq({Tlv(0x04, {}), Tlv(0x04, {})}), eku}),
         {true, 0, false}},
    };
    for (const Case& c : cases) {
        const ResponderVerdicts got = ResponderJudge(c.der);
        EXPECT_EQ(got.unknownCritical, c.want.unknownCritical) << c.name;
        EXPECT_EQ(got.keyUsage, c.want.keyUsage) << c.name;
        EXPECT_EQ(got.ocspSigning, c.want.ocspSigning) << c.name;
    }
}

TEST(X509Responder, BadArgumentsRefuse) {
    const Bytes der = ResponderCertWith({ResponderEkuOf({Oid(kResponderOcspSigning)})});
    EXPECT_TRUE(VX509HasUnknownCriticalExtension(nullptr, 10));
    EXPECT_TRUE(VX509HasUnknownCriticalExtension(der.data(), 0));
    EXPECT_EQ(VX509CheckKeyUsage(nullptr, 10, 0x80, 1), 0);
    EXPECT_FALSE(VX509HasExtendedKeyUsage(der.data(), int32_t(der.size()), nullptr, 8));
    EXPECT_FALSE(VX509HasExtendedKeyUsage(der.data(), int32_t(der.size()), kResponderOcspSigning.data(), 0));
    // Every truncation of a good certificate is refused by all three.
    const Bytes good = ResponderCertWith(
        {ResponderKeyUsage({0x03, 0x02, 0x07, 0x80}), ResponderEkuOf({Oid(kResponderOcspSigning)})});
    for (int32_t n = 1; n < int32_t(good.size()); ++n) {
        EXPECT_TRUE(VX509HasUnknownCriticalExtension(good.data(), n)) << n;
        EXPECT_EQ(VX509CheckKeyUsage(good.data(), n, 0x80, 1), 0) << n;
        EXPECT_FALSE(VX509HasExtendedKeyUsage(good.data(), n, kResponderOcspSigning.data(), 8)) << n;
    }
}

}  // namespace
