// The address record: IP literals with brackets and zones, the 64-character limit, and equality.
#include "Async/VSocketAddress.h"

#include "support/TestSupport.h"

#include <cstring>
#include <string>

namespace {

// Checks how address text is parsed into a record and how two records compare. The first test runs
// a table of literals through ParseLiteral and checks kind, port and raw bytes, the bytes turned
// into hex by a helper so that a mismatch is readable. The second builds records by parsing, with
// Any and by filling fields directly, then compares them with Equals and empties one with Clear.
std::string SocketAddressHex(const VSocketAddress& a) {
    static const char kDigits[] = "0123456789abcdef";
    // Kinds other than IPv4 and IPv6 give no bytes, so a refused literal yields the empty text its
    // table row expects.
    const int n = a.kind == VSocketAddress::kKindIpv4 ? 4 : a.kind == VSocketAddress::kKindIpv6 ? 16 : 0;
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += kDigits[a.address[i] >> 4];
        s += kDigits[a.address[i] & 15];
    }
    return s;
}

TEST(SocketAddress, ParseLiteral) {
    struct Case {
        std::string text;
        int kind;
        const char* hex;
    };
    const std::string loopback6 = "00000000000000000000000000000001";
    // No address text reaches 64 characters, so a longer one is refused whatever it holds; a long
    // zone does not count.
    const std::string zone(100, 'z');
    // Two colons, 61 zeros and a final 1 make exactly 64 characters, right at the limit.
    const std::string long64 = "::" + std::string(61, '0') + "1";
    const Case cases[] = {
        {"::1", 6, loopback6.c_str()},
        {"[::1]", 6, loopback6.c_str()},
        {"[::1", 0, ""},
        {"::1]", 0, ""},
        {"[::1]x", 0, ""},
        {"[::1]]", 0, ""},
        {"fe80::1%3", 6, "fe800000000000000000000000000001"},
        {"[fe80::1%eth0]", 6, "fe800000000000000000000000000001"},
        {"10.0.0.1%x", 4, "0a000001"},
        {"[10.0.0.1]", 4, "0a000001"},
        {"127.0.0.1", 4, "7f000001"},
        {"", 0, ""},
        {"[]", 0, ""},
        {"%x", 0, ""},
        {"localhost", 0, ""},
        {"1.2.3", 0, ""},
        {"::1%" + zone, 6, loopback6.c_str()},
        {"[::1%" + zone + "]", 6, loopback6.c_str()},
        {long64, 0, ""},
        {"[" + long64 + "]", 0, ""},
        {std::string(300, '1'), 0, ""},
    };
    for (const Case& c : cases) {
        const VSocketAddress a = VSocketAddress::ParseLiteral(c.text.c_str(), 443);
        EXPECT_EQ(a.kind, c.kind) << c.text;
        EXPECT_EQ(SocketAddressHex(a), c.hex) << c.text;
        EXPECT_EQ(a.port, c.kind != 0 ? 443 : 0) << c.text;
        // Ipv6Bytes gives null for IPv4 and for refused text alike.
        EXPECT_EQ(a.Ipv6Bytes() != nullptr, c.kind == 6) << c.text;
    }
    EXPECT_EQ(VSocketAddress::ParseLiteral(nullptr, 1).kind, VSocketAddress::kKindEmpty);
}

TEST(SocketAddress, EqualsAnyAndClear) {
    const VSocketAddress a = VSocketAddress::ParseLiteral("::1", 80);
    const VSocketAddress b = VSocketAddress::ParseLiteral("[::1]", 443);
    // The port matches that of a, so the inequality below comes from the address alone.
    const VSocketAddress v4 = VSocketAddress::ParseLiteral("0.0.0.1", 80);
    EXPECT_TRUE(VSocketAddress::Equals(a, b));  // ports are not compared
    EXPECT_FALSE(VSocketAddress::Equals(a, v4));
    // Two empty records do not count as equal, so Equals cannot serve as a test for emptiness.
    EXPECT_FALSE(VSocketAddress::Equals(VSocketAddress(), VSocketAddress()));

    VSocketAddress l1;
    VSocketAddress l2;
    l1.kind = l2.kind = VSocketAddress::kKindLocal;
    std::strcpy(l1.path, "/tmp/a");
    std::strcpy(l2.path, "/tmp/a");
    l2.path[10] = 'x';  // bytes after the terminator do not count
    EXPECT_TRUE(VSocketAddress::Equals(l1, l2));
    // Index 5 is the last of the path's six characters, just before the terminator, so the path
    // becomes /tmp/b.
    l2.path[5] = 'b';
    EXPECT_FALSE(VSocketAddress::Equals(l1, l2));

    const VSocketAddress any6 = VSocketAddress::Any(true, 8080);
    const VSocketAddress any4 = VSocketAddress::Any(false, 8080);
    EXPECT_EQ(any6.kind, VSocketAddress::kKindIpv6);
    EXPECT_EQ(any4.kind, VSocketAddress::kKindIpv4);
    EXPECT_EQ(any6.port, 8080);
    EXPECT_TRUE(vtest::AllZero(any6.address, 16));
    EXPECT_TRUE(VSocketAddress::Equals(any6, VSocketAddress::ParseLiteral("::", 0)));
    EXPECT_TRUE(VSocketAddress::Equals(any4, VSocketAddress::ParseLiteral("0.0.0.0", 0)));

    VSocketAddress c = l1;
    // Clear must reset port and path as well as kind, so the copy starts with all three set.
    c.port = 9;
    c.Clear();
    EXPECT_EQ(c.kind, 0);
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.path[0], '\0');
}

}  // namespace
