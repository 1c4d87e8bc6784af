// DER reading: the header rule case by case, the INTEGER reader, the walkers and finders on built
// certificates, and every finder on truncated and bit-flipped real certificates (views must stay
// inside the input, which AddressSanitizer also watches).
#include "Net/Tls/VDer.h"
#include "Net/Tls/VX509Certificate.h"
#include "Net/Tls/X509TestSupport.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace {

using x509test::Bytes;

// The DER certificates of Debian's bundle, decoded from its PEM blocks.
std::vector<Bytes> DerBundleCertificates() {
    // If the file can't be opened, the stream starts in a failed state, the getline loop never
    // runs and the result is an empty vector. DamagedCertificatesStayInside relies on that to skip
    // itself.
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    std::vector<Bytes> out;
    std::string line, base64;
    bool inside = false;
    auto decode = [](const std::string& b64) {
        Bytes bytes;
        // acc is never masked: bits already emitted stay above the pending ones until they shift
        // out of the 32-bit word, and the uint8_t cast below discards them. bits counts the
        // pending low bits and is below 8 at the start of each round.
        uint32_t acc = 0;
        int bits = 0;
        for (char c : b64) {
            int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 26
                    : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+'             ? 62
                    : c == '/'             ? 63
                                           : -1;
            // Padding "=" and any stray character such as a carriage return are skipped without
            // touching acc. The bits left over before padding never reach 8, so they produce no
            // byte: "QQ==" gives one byte and drops 4 bits.
            if (v < 0) continue;
            acc = acc << 6 | uint32_t(v);
            bits += 6;
            // Traced on "TW": T is 19 and W is 22, so acc is 19 * 64 + 22 = 1238 with 12 bits
            // pending. Taking off 8 leaves 4, and 1238 >> 4 = 77 is the byte pushed.
            if (bits >= 8) {
                bits -= 8;
                bytes.push_back(uint8_t(acc >> bits));
            }
        }
        return bytes;
    };
    while (std::getline(in, line)) {
        // rfind with start position 0 can match only at the beginning of the line, which makes it
        // a prefix test that tolerates trailing characters.
        if (line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0) {
            inside = true;
            base64.clear();
        } else if (line.rfind("-----END CERTIFICATE-----", 0) == 0) {
            inside = false;
            // Decoding waits for the end marker so that the bit accumulator runs across line
            // breaks. A block cut off before its end marker is dropped.
            out.push_back(decode(base64));
        } else if (inside) {
            base64 += line;
        }
    }
    return out;
}

TEST(Der, HeaderRule) {
    struct Case {
        Bytes bytes;
        bool ok;
        int32_t header, content;
    };
    // 0x81 announces one length octet, and 0x80 = 128 is the smallest length that needs the long
    // form, so the header is 3 bytes. The resize adds zero content so that the claimed length
    // really fits the buffer.
    Bytes len128{0x30, 0x81, 0x80};
    len128.resize(3 + 128);
    // 0x82 announces two length octets, 01 00 = 256, for a 4-byte header. 256 is the first length
    // that one octet can't hold.
    Bytes len256{0x30, 0x82, 0x01, 0x00};
    len256.resize(4 + 256);
    // In the high-tag rows the low five bits of the tag byte are all set (1F, 3F, BF), which in
    // DER means that the tag number continues in further octets. The class and constructed bits
    // above them must not change the refusal.
    const Case cases[] = {
        {{0x30, 0x00}, true, 2, 0},
        {{0x02, 0x01, 0x05}, true, 2, 1},
        {len128, true, 3, 128},
        {len256, true, 4, 256},
        {{0x30, 0x80, 0x00, 0x00}, false, 0, 0},                    // indefinite length
        {{0x30, 0x81, 0x7F}, false, 0, 0},                          // long form for a short length
        {{0x30, 0x82, 0x00, 0x85}, false, 0, 0},                    // leading zero length octet
        {{0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01}, false, 0, 0},  // five length octets
        {{0x30, 0x84, 0x80, 0x00, 0x00, 0x00}, false, 0, 0},        // 2^31
        {{0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}, false, 0, 0},        // larger than what is there
        {{0x30, 0x02, 0x00}, false, 0, 0},                          // content overruns
        {{0x1F, 0x00}, false, 0, 0},                                // high tag numbers
        {{0x3F, 0x00}, false, 0, 0},
        {{0xBF, 0x00}, false, 0, 0},
        {{0x30}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        uint8_t tag = 0;
        // Starting at -1, a value no accepted row expects, exposes a call that returns true
        // without filling its outputs.
        int32_t header = -1, content = -1;
        EXPECT_EQ(VDer::ReadHeader(c.bytes.data(), int32_t(c.bytes.size()), &tag, &header, &content), c.ok);
        // The zeros in the refused rows are fillers. What the outputs hold after a refusal is not
        // part of the checked contract.
        if (c.ok) {
            EXPECT_EQ(header, c.header);
            EXPECT_EQ(content, c.content);
        }
    }
}

// The result is the size of the whole element, header included, or -1 on refusal; the magnitude's
// own size comes back through n. For 02 02 00 80 that is 4 and 1. Capacity is held against the
// magnitude after the leading zero is removed: 00 02 03 fits in 2 bytes, 01 02 03 does not. A lone
// zero keeps its single byte.
TEST(Der, ReadUnsignedInteger) {
    struct Case {
        Bytes element;
        int32_t capacity;
        int32_t result;
        Bytes magnitude;
    };
    const Case cases[] = {
        {{0x02, 0x02, 0x00, 0x80}, 8, 4, {0x80}},
        {{0x02, 0x03, 0x00, 0x00, 0x01}, 8, 5, {0x00, 0x01}},  // only one leading zero goes
        {{0x02, 0x01, 0x00}, 8, 3, {0x00}},
        {{0x02, 0x01, 0x80}, 8, 3, {0x80}},  // negative: taken as a magnitude
        {{0x02, 0x03, 0x01, 0x02, 0x03}, 2, -1, {}},
        {{0x02, 0x03, 0x00, 0x02, 0x03}, 2, 5, {0x02, 0x03}},
        {{0x02, 0x00}, 8, -1, {}},
        {{0x03, 0x01, 0x00}, 8, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.element));
        // The buffer must be at least as large as the biggest capacity in the table, because the
        // reader is told only the row's capacity.
        uint8_t out[8] = {};
        int32_t n = -1;
        ASSERT_EQ(VDer::ReadUnsignedInteger(c.element.data(), int32_t(c.element.size()), out, c.capacity, &n),
                  c.result);
        if (c.result > 0) {
            EXPECT_EQ(Bytes(out, out + n), c.magnitude);
        }
    }
}

// Parts not set here keep the defaults of CertParts. WalkersAndFinders repeats the same FakePoint
// arguments to check the extracted key, so the two must change together.
x509test::CertParts DerSampleParts() {
    x509test::CertParts parts;
    parts.spki = x509test::EcSpki(x509test::kP256Oid, x509test::FakePoint(32, 1));
    parts.extensions = x509test::Seq({x509test::SubjectAltName({x509test::DnsName("test.example")})});
    return parts;
}

TEST(Der, WalkersAndFinders) {
    x509test::CertParts parts = DerSampleParts();
    const Bytes der = parts.Build();
    // The finders hand back pointers into the buffer they were given, so each built certificate
    // stays in a named local for as long as its views are read.
    const int32_t n = int32_t(der.size());
    const uint8_t* view;
    int32_t length;
    uint8_t tag;
    ASSERT_TRUE(VDer::FindTbs(der.data(), n, &view, &length));
    EXPECT_EQ(Bytes(view, view + length), parts.Tbs());
    // Field numbering leaves out the version element: 0 is the serial number, then come signature
    // algorithm, issuer, validity, subject and key, and here 6 is the extensions, tagged A3.
    // Nothing follows them, so 7 is refused.
    ASSERT_TRUE(VDer::FindTbsField(der.data(), n, 0, &view, &length, &tag));
    EXPECT_EQ(Bytes(view, view + length), parts.serial);
    ASSERT_TRUE(VDer::FindTbsField(der.data(), n, 6, &view, &length, &tag));
    EXPECT_EQ(tag, 0xA3);
    EXPECT_FALSE(VDer::FindTbsField(der.data(), n, 7, &view, &length, &tag));
    ASSERT_TRUE(VX509Certificate::FindSerial(der.data(), n, &view, &length));
    // FindSerial returns the INTEGER's content only, whereas field 0 above was the whole element
    // with tag and length. Issuer, subject and SPKI below are whole elements again.
    EXPECT_EQ(Bytes(view, view + length), (Bytes{0x01, 0x23}));
    ASSERT_TRUE(VX509Certificate::FindIssuer(der.data(), n, &view, &length));
    EXPECT_EQ(Bytes(view, view + length), parts.issuer);
    ASSERT_TRUE(VX509Certificate::FindSubject(der.data(), n, &view, &length));
    EXPECT_EQ(Bytes(view, view + length), parts.subject);
    ASSERT_TRUE(VX509Certificate::FindSpki(der.data(), n, &view, &length));
    EXPECT_EQ(Bytes(view, view + length), parts.spki);
    ASSERT_TRUE(VX509Certificate::FindPublicKeyBits(der.data(), n, &view, &length));
    // The view holds the key bytes alone, without the BIT STRING's leading unused-bits octet.
    EXPECT_EQ(Bytes(view, view + length), x509test::FakePoint(32, 1));
    const uint8_t* sig;
    int32_t sigLength;
    ASSERT_TRUE(VX509Certificate::FindSignature(der.data(), n, &view, &length, &sig, &sigLength));
    // The algorithm comes back as the OID's content, without its tag and length, and the signature
    // without its unused-bits octet.
    EXPECT_EQ(Bytes(view, view + length), (Bytes{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}));
    EXPECT_EQ(Bytes(sig, sig + sigLength), (Bytes{0x30, 0x00}));

    // A version 1 certificate: field 0 is the TBSCertificate's first element.
    parts.version.clear();
    // The change takes effect only through a new Build(). The version stays cleared, so the serial
    // number cases below also run on version 1 certificates.
    const Bytes v1 = parts.Build();
    ASSERT_TRUE(VDer::FindTbsField(v1.data(), int32_t(v1.size()), 0, &view, &length, &tag));
    EXPECT_EQ(tag, 0x02);
    ASSERT_TRUE(
        VX509Certificate::FindSignature(v1.data(), int32_t(v1.size()), &view, &length, &sig, &sigLength));

    // Serial numbers: 00 85 is returned whole; empty content is refused.
    parts.serial = x509test::Tlv(0x02, {0x00, 0x85});
    // In 00 85 the zero keeps the INTEGER positive, since 85 has its top bit set. FindSerial
    // leaves it in place, unlike ReadUnsignedInteger, which strips one such zero.
    const Bytes serial = parts.Build();
    ASSERT_TRUE(VX509Certificate::FindSerial(serial.data(), int32_t(serial.size()), &view, &length));
    EXPECT_EQ(Bytes(view, view + length), (Bytes{0x00, 0x85}));
    parts.serial = x509test::Tlv(0x02, {});
    const Bytes empty = parts.Build();
    EXPECT_FALSE(VX509Certificate::FindSerial(empty.data(), int32_t(empty.size()), &view, &length));
}

TEST(Der, FindersRefuse) {
    const x509test::CertParts base = DerSampleParts();
    struct Case {
        const char* what;
        x509test::CertParts parts;
    };
    std::vector<Case> cases;
    // Each case alters one thing in its own copy of base, and WalkersAndFinders shows the
    // unaltered parts being accepted. A refusal can therefore be put down to that single change.
    auto add = [&](const char* what, auto change) {
        x509test::CertParts p = base;
        change(p);
        cases.push_back({what, p});
    };
    add("outer algorithm with NULL parameters", [](x509test::CertParts& p) {
        p.outerAlgorithm = x509test::Seq(
            {x509test::Oid({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}), x509test::Tlv(0x05, {})});
    });
    // The first octet, 01, declares one unused bit, and the low bit of 30 is indeed zero. The BIT
    // STRING itself is thus well formed, and it is the nonzero count that must cause the refusal.
    add("signature with unused bits", [](x509test::CertParts& p) {
        p.signatureValue = x509test::Tlv(0x03, {0x01, 0x30});
    });
    add("element after the signature", [](x509test::CertParts& p) { p.trailing = x509test::Tlv(0x05, {}); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes der = c.parts.Build();
        const uint8_t *oid, *sig;
        int32_t oidLength, sigLength;
        EXPECT_FALSE(VX509Certificate::FindSignature(der.data(), int32_t(der.size()), &oid, &oidLength, &sig,
                                                     &sigLength));
    }

    // A high tag number on an element that is only skipped on the way.
    x509test::CertParts highTag = base;
    // The issuer precedes the subject, so FindSubject has to step over this element and read its
    // header, which HeaderRule shows being refused.
    highTag.issuer = {0x3F, 0x00};
    const Bytes highTagDer = highTag.Build();
    const uint8_t* name;
    int32_t nameLength;
    EXPECT_FALSE(
        VX509Certificate::FindSubject(highTagDer.data(), int32_t(highTagDer.size()), &name, &nameLength));

    // The key BIT STRING holding only its unused-bits octet.
    x509test::CertParts bare = base;
    // The algorithm part is well formed and the unused-bits count is a valid 0, so the missing key
    // bytes are the only reason to refuse.
    bare.spki =
        x509test::Seq({x509test::Seq({x509test::Oid({0x2B, 0x65, 0x70})}), x509test::Tlv(0x03, {0x00})});
    const Bytes bareDer = bare.Build();
    const uint8_t* view;
    int32_t length;
    EXPECT_FALSE(
        VX509Certificate::FindPublicKeyBits(bareDer.data(), int32_t(bareDer.size()), &view, &length));

    // One byte after the outer SEQUENCE: every finder refuses.
    Bytes trailing = base.Build();
    // The outer SEQUENCE's length is not adjusted, so the extra byte lies outside it while n still
    // counts it. This pins down that the outer element must fill the input exactly.
    trailing.push_back(0x00);
    const int32_t n = int32_t(trailing.size());
    const uint8_t* sig;
    int32_t sigLength;
    uint8_t tag;
    EXPECT_FALSE(VDer::FindTbs(trailing.data(), n, &view, &length));
    EXPECT_FALSE(VDer::FindTbsField(trailing.data(), n, 0, &view, &length, &tag));
    EXPECT_FALSE(VX509Certificate::FindSerial(trailing.data(), n, &view, &length));
    EXPECT_FALSE(VX509Certificate::FindIssuer(trailing.data(), n, &view, &length));
    EXPECT_FALSE(VX509Certificate::FindSubject(trailing.data(), n, &view, &length));
    EXPECT_FALSE(VX509Certificate::FindSpki(trailing.data(), n, &view, &length));
    EXPECT_FALSE(VX509Certificate::FindPublicKeyBits(trailing.data(), n, &view, &length));
    EXPECT_FALSE(VX509Certificate::FindSignature(trailing.data(), n, &view, &length, &sig, &sigLength));
}

// Every finder on every truncation and a bit flip at every byte of a few real certificates: each
// either refuses or returns a view that lies inside the input.
TEST(Der, DamagedCertificatesStayInside) {
    const std::vector<Bytes> bundle = DerBundleCertificates();
    // This has to come before the loop: with an empty bundle, bundle.size() - 1 would wrap around
    // and index far outside the vector.
    if (bundle.empty()) GTEST_SKIP() << "ca-certificates is not installed; skipping";
    // First, middle and last. A bundle of one or two certificates just repeats a pick, which costs
    // time but stays in range.
    for (size_t pick : {size_t(0), bundle.size() / 2, bundle.size() - 1}) {
        const Bytes& original = bundle[pick];
        auto check = [](const Bytes& der) {
            // A copy of exactly the given length, so that AddressSanitizer sees any read past it.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[der.size() ? der.size() : 1]);
            std::copy(der.begin(), der.end(), copy.get());
            const uint8_t* data = copy.get();
            const int32_t n = int32_t(der.size());
            // An empty view exactly at the end of the input counts as inside. The length is tested
            // for its sign before it is added to the pointer.
            auto inside = [&](const uint8_t* p, int32_t len) {
                return p >= data && len >= 0 && p + len <= data + n;
            };
            const uint8_t *v, *w;
            int32_t a, b;
            uint8_t tag;
            // Whether a finder succeeds is not asserted, since some damage leaves the structure
            // readable. Only the view of a successful call is checked, because v and a may be
            // unset otherwise.
            if (VDer::FindTbs(data, n, &v, &a)) {
                EXPECT_TRUE(inside(v, a));
            }
            // Nine covers the longest TBSCertificate after its version: the seven fields seen
            // above plus the two optional unique identifiers. On shorter ones the last indexes
            // exercise the refusal.
            for (int32_t i = 0; i < 9; ++i)
                if (VDer::FindTbsField(data, n, i, &v, &a, &tag)) {
                    EXPECT_TRUE(inside(v, a));
                }
            if (VX509Certificate::FindSerial(data, n, &v, &a)) {
                EXPECT_TRUE(inside(v, a));
            }
            if (VX509Certificate::FindIssuer(data, n, &v, &a)) {
                EXPECT_TRUE(inside(v, a));
            }
            if (VX509Certificate::FindSubject(data, n, &v, &a)) {
                EXPECT_TRUE(inside(v, a));
            }
            if (VX509Certificate::FindSpki(data, n, &v, &a)) {
                EXPECT_TRUE(inside(v, a));
            }
            if (VX509Certificate::FindPublicKeyBits(data, n, &v, &a)) {
                EXPECT_TRUE(inside(v, a));
            }
            if (VX509Certificate::FindSignature(data, n, &v, &a, &w, &b)) {
                EXPECT_TRUE(inside(v, a) && inside(w, b));
            }
            // These two calls return no views to check. They run for their reads alone, which
            // AddressSanitizer watches against the exact-size copy.
            VX509Certificate record{};
            (void)VX509Certificate::Parse(data, n, &record);
            (void)VX509Certificate::IsValidAt(data, n, reinterpret_cast<const uint8_t*>("20260101000000"));
        };
        // cut stops short of the full size, so the intact certificate is never passed, and it
        // starts at 1, so neither is an empty one.
        for (size_t cut = 1; cut < original.size(); ++cut)
            check(Bytes(original.begin(), original.begin() + cut));
        for (size_t at = 0; at < original.size(); ++at) {
            // A fresh copy for each position keeps the damage to a single bit instead of letting
            // flips pile up.
            Bytes flipped = original;
            // The flipped bit moves with the position: byte 0 loses or gains bit 0, byte 9 bit 1.
            // All eight bit positions get exercised with one run per byte instead of eight.
            flipped[at] ^= uint8_t(1u << (at % 8));
            check(flipped);
        }
    }
}

}  // namespace
