// Host-name matching: a table of subjectAltName entries and hosts, each row run through ours and
// OpenSSL's X509_check_host / X509_check_ip_asc (no partial wildcards, never the subject), which
// agree but on the rows marked as our own choice; and the address parsers against inet_pton.
#include "Net/Tls/VX509Host.h"
#include "Net/Tls/X509TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace {

using x509test::Bytes;

Bytes HostCertificate(const std::vector<Bytes>& entries, const std::string& commonName = "cn.example",
                      bool withExtension = true) {
    x509test::CertParts parts;
    parts.spki = x509test::EcSpki(x509test::kP256Oid, x509test::FakePoint(32, 5));
    parts.subject = x509test::CommonName(commonName);
    if (withExtension) parts.extensions = x509test::Seq({x509test::SubjectAltName(entries)});
    return parts.Build();
}

bool HostOurs(const Bytes& der, const std::string& host) {
    return VX509MatchHost(der.data(), int32_t(der.size()), reinterpret_cast<const uint8_t*>(host.data()),
                          int32_t(host.size()));
}

// OpenSSL's verdict: addresses (bare or bracketed) through X509_check_ip_asc, names through
// X509_check_host.
bool HostOpenSsl(const Bytes& der, const std::string& host) {
    const uint8_t* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    if (!cert) return false;
    std::string literal = host;
    if (host.size() >= 3 && host.front() == '[' && host.back() == ']')
        literal = host.substr(1, host.size() - 2);
    unsigned char probe[16];
    const bool address =
        inet_pton(AF_INET, literal.c_str(), probe) == 1 || inet_pton(AF_INET6, literal.c_str(), probe) == 1;
    const int verdict =
        address ? X509_check_ip_asc(cert, literal.c_str(), 0)
                : X509_check_host(cert, host.data(), host.size(),
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                                  nullptr);
    X509_free(cert);
    return verdict == 1;
}

TEST(X509Host, AgreesWithOpenSsl) {
    using x509test::DnsName;
    using x509test::IpAddress;
    const Bytes v4 = {0xC0, 0x00, 0x02, 0x07};
    Bytes v6(16, 0);
    v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0D, v6[3] = 0xB8, v6[15] = 0x01;
    struct Row {
        std::vector<Bytes> entries;
        const char* host;
        bool match;
        bool ourChoice;  // where we decide otherwise than OpenSSL, and why
    };
    const Row rows[] = {
        {{DnsName("A.B.C")}, "a.b.c", true, false},
        {{DnsName("a.b.c")}, "A.B.C", true, false},
        // The host is taken as given: a trailing dot is not removed.
        {{DnsName("a.b.c")}, "a.b.c.", false, true},
        {{DnsName("*.b.c")}, "x.b.c", true, false},
        {{DnsName("*.b.c")}, "X.B.C", true, false},
        {{DnsName("*.b.c")}, "b.c", false, false},
        {{DnsName("*.b.c")}, "a.x.b.c", false, false},
        // OpenSSL reads a host with a leading dot as "any name under it"; here it is just a name.
        {{DnsName("*.b.c")}, ".b.c", false, true},
        {{DnsName("*.c")}, "x.c", false, false},
        {{DnsName("*.")}, "x.", false, false},
        {{DnsName("*")}, "x", false, false},
        {{DnsName("a*.b.c")}, "ab.b.c", false, false},
        {{DnsName("x*.b.c")}, "x.b.c", false, false},
        {{DnsName("*.*.b.c")}, "x.y.b.c", false, false},
        {{DnsName("*..b.c")}, "x..b.c", false, false},
        {{DnsName("*.b..c")}, "x.b..c", false, false},
        {{DnsName("*.b.c.")}, "x.b.c.", false, false},
        // A host holding a star matches nothing, not even the same text.
        {{DnsName("*.b.c")}, "*.b.c", false, true},
        {{DnsName("other.example"), DnsName("www.example.org")}, "www.example.org", true, false},
        {{IpAddress(v4)}, "192.0.2.7", true, false},
        {{IpAddress({0xC0, 0x00, 0x02, 0x08})}, "192.0.2.7", false, false},
        // A dNSName holding the address text matches it.
        {{DnsName("192.0.2.7")}, "192.0.2.7", true, true},
        {{IpAddress(v6)}, "2001:db8::1", true, false},
        {{IpAddress(v6)}, "[2001:db8::1]", true, false},
        {{IpAddress(v4)}, "::ffff:192.0.2.7", false, false},
        // An entry of 8 bytes (an address with a mask) ends the match for an address host.
        {{IpAddress({0xC0, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0x00}), IpAddress(v4)},
         "192.0.2.7",
         false,
         true},
        // For a host name, address entries are ignored.
        {{IpAddress({0xC0, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0x00}), DnsName("a.b.c")},
         "a.b.c",
         true,
         false},
        // Not addresses: matched as names.
        {{DnsName("256.1.1.1")}, "256.1.1.1", true, false},
        {{DnsName("1.2.3")}, "1.2.3", true, false},
        {{DnsName("fe80::1%eth0")}, "fe80::1%eth0", true, false},
        // Leading zeros are decimal: 010.0.0.1 is 10.0.0.1 (inet_pton refuses the text).
        {{IpAddress({10, 0, 0, 1})}, "010.0.0.1", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        const Bytes der = HostCertificate(row.entries);
        EXPECT_EQ(HostOurs(der, row.host), row.match);
        if (!row.ourChoice) {
            EXPECT_EQ(HostOpenSsl(der, row.host), row.match) << "OpenSSL disagrees";
        }
    }
}

TEST(X509Host, OnlyTheFirstSubjectAltNameCounts) {
    // The common name is never consulted.
    EXPECT_FALSE(
        HostOurs(HostCertificate({x509test::DnsName("other.example")}, "host.example"), "host.example"));
    EXPECT_FALSE(HostOurs(HostCertificate({}, "host.example", false), "host.example"));
    // A second subjectAltName extension is not looked at.
    x509test::CertParts parts;
    parts.spki = x509test::EcSpki(x509test::kP256Oid, x509test::FakePoint(32, 5));
    parts.extensions = x509test::Seq({x509test::SubjectAltName({x509test::DnsName("first.example")}),
                                      x509test::SubjectAltName({x509test::DnsName("second.example")})});
    const Bytes two = parts.Build();
    EXPECT_TRUE(HostOurs(two, "first.example"));
    EXPECT_FALSE(HostOurs(two, "second.example"));
    // A critical flag before the value is skipped.
    parts.extensions = x509test::Seq({x509test::SubjectAltName({x509test::DnsName("a.example")}, true)});
    EXPECT_TRUE(HostOurs(parts.Build(), "a.example"));
}

TEST(X509Host, AddressParsersAgreeWithInetPton) {
    struct Row {
        const char* text;
        bool lenient;  // we accept what inet_pton refuses (leading zeros)
    };
    const Row v4Rows[] = {{"192.0.2.7", false}, {"0.0.0.0", false},  {"255.255.255.255", false},
                          {"256.1.1.1", false}, {"1.2.3", false},    {"1.2.3.4.5", false},
                          {"1..2.3", false},    {".1.2.3", false},   {"1.2.3.", false},
                          {"1.2.3.4a", false},  {"010.0.0.1", true}, {"0001.0.0.1", false},
                          {"", false}};
    for (const Row& row : v4Rows) {
        SCOPED_TRACE(row.text);
        uint8_t ours[4] = {}, theirs[4] = {};
        const bool ok =
            VX509ParseIpv4(reinterpret_cast<const uint8_t*>(row.text), int32_t(std::strlen(row.text)), ours);
        if (row.lenient) {
            EXPECT_TRUE(ok);
            continue;
        }
        ASSERT_EQ(ok, inet_pton(AF_INET, row.text, theirs) == 1);
        if (ok) {
            EXPECT_EQ(0, std::memcmp(ours, theirs, 4));
        }
    }
    const char* v6Rows[] = {"::",
                            "::1",
                            "1::",
                            "1:2:3:4:5:6:7:8",
                            "2001:DB8::1",
                            "::ffff:192.0.2.7",
                            "1::2::3",
                            "12345::1",
                            ":1::2",
                            "1:2:3:4:5:6:7:8:9",
                            "1:2:3:4:5:6:7",
                            "1:",
                            "fe80::1%eth0",
                            "1:2:3:4:5:6:1.2.3.4",
                            "::1.2.3",
                            "g::1",
                            ":::",
                            "1:2:3:4:5:6:7::"};
    for (const char* text : v6Rows) {
        SCOPED_TRACE(text);
        uint8_t ours[16] = {}, theirs[16] = {};
        const bool ok =
            VX509ParseIpv6(reinterpret_cast<const uint8_t*>(text), int32_t(std::strlen(text)), ours);
        if (std::strcmp(text, "1:2:3:4:5:6:7::") == 0) {
            // A gap that stands for no group is accepted here; inet_pton does so too on glibc.
            EXPECT_TRUE(ok);
            continue;
        }
        ASSERT_EQ(ok, inet_pton(AF_INET6, text, theirs) == 1);
        if (ok) {
            EXPECT_EQ(0, std::memcmp(ours, theirs, 16));
        }
    }
    // The same address written out and with a gap standing for no group.
    uint8_t a[16], b[16];
    ASSERT_TRUE(VX509ParseIpv6(reinterpret_cast<const uint8_t*>("1:2:3:4:5:6:7:8"), 15, a));
    ASSERT_TRUE(VX509ParseIpv6(reinterpret_cast<const uint8_t*>("1:2:3:4::5:6:7:8"), 16, b));
    EXPECT_EQ(0, std::memcmp(a, b, 16));
}

}  // namespace
