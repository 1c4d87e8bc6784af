// IPv4 and IPv6 address text: the table of forms, and a differential against the C library's
// inet_pton over generated text where every disagreement must be one of ours by design (leading
// zeros in decimal parts, a zone after "%").
#include "Async/VIpText.h"

#include "support/TestSupport.h"

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// Two lower-case digits per byte, high half first. An empty buffer gives "", which the tests below
// use to mean that the address was refused.
std::string IpTextHex(const VByteBuffer& b) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < b.Size(); ++i) {
        s += kDigits[b.Data()[i] >> 4];
        s += kDigits[b.Data()[i] & 15];
    }
    return s;
}

TEST(IpText, Ipv4Forms) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {"1.2.3.4", true, 0x04030201},
        {"0.0.0.0", true, 0},
        {"010.1.1.1", true, 0x0101010A},
        {"255.255.255.255", true, ~0u},
        {"000.000.000.001", true, 1u << 24},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"256.1.1.1", false, 0},
        {"1.2.3.4 ", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.0004", false, 0},
        {"0x1.2.3.4", false, 0},
        {"+1.2.3.4", false, 0},
        {"1..2.3", false, 0},
        {"1.2.3.", false, 0},
        {"", false, 0},
        {"1.2.3.4%x", false, 0},
        {"16909060", false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VIsIpv4Literal(c.text), c.ok) << c.text;
        EXPECT_EQ(VParseIpv4(c.text), c.value) << c.text;
    }
    EXPECT_FALSE(VIsIpv4Literal(nullptr));
    EXPECT_EQ(VParseIpv4(nullptr), 0u);
}

TEST(IpText, Ipv6Forms) {
    struct Case {
        const char* text;
        const char* hex;  // the 16 bytes, or "" when rejected
    };
    const Case cases[] = {
        {"::", "00000000000000000000000000000000"},
        {"::1", "00000000000000000000000000000001"},
        {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
        {"1:2:3:4:5:6:7::8", ""},
        {"1:2:3:4:5:6:7:8:9", ""},
        {"1:2:3:4:5:6:7", ""},
        {"::ffff:192.0.2.1", "00000000000000000000ffffc0000201"},
        {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
        {"1:2:3:4:5:6:7:1.2.3.4", ""},
        {"::1.2.3.4:5", ""},
        {"::256.1.1.1", ""},
        {"::1.2.3", ""},
        {"1.2.3.4", ""},
        {"fe80::1%eth0", "fe800000000000000000000000000001"},
        {"::ffff:10.0.0.1%2", "00000000000000000000ffff0a000001"},
        {"fe80::1%", ""},
        {":1::2", ""},
        {"1:::2", ""},
        {"1::2::3", ""},
        {"12345::", ""},
        {"1:2:", ""},
        {"1:", ""},
        {":", ""},
        {"1::", "00010000000000000000000000000000"},
        {"ABCD::ef", "abcd00000000000000000000000000ef"},
        {"0:0:0:0:0:0:0:0", "00000000000000000000000000000000"},
        {"1::2:", ""},
        {"1::2:%x", ""},
        {"g::1", ""},
        {"", ""},
        {" ::1", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IpTextHex(VParseIpv6(c.text)), c.hex) << c.text;
        // VIsIpv6Literal must accept exactly the texts for which VParseIpv6 returns bytes.
        EXPECT_EQ(VIsIpv6Literal(c.text), c.hex[0] != '\0') << c.text;
    }
    EXPECT_TRUE(VParseIpv6(nullptr).IsEmpty());
    EXPECT_FALSE(VIsIpv6Literal(nullptr));
}

// Leading zeros taken out of every decimal run that touches a ".", so that the C library, which
// refuses them, reads the value we read.
std::string IpTextWithoutLeadingZeros(const std::string& s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        // [i, j) is the run of digits starting at i; any other character is copied as it stands.
        size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        if (j == i) {
            out += s[i++];
            continue;
        }
        const bool dotted = (i > 0 && s[i - 1] == '.') || (j < s.size() && s[j] == '.');
        // A run that touches a hex letter is part of a group such as "a01" and is left alone. The
        // cast is needed because isxdigit is undefined for negative char values.
        const bool wholeRun = (i == 0 || !std::isxdigit(static_cast<unsigned char>(s[i - 1]))) &&
                              (j == s.size() || !std::isxdigit(static_cast<unsigned char>(s[j])));
        // Stops before the last digit, so "000" becomes "0" and not an empty part, while "010"
        // becomes "10".
        size_t k = i;
        if (dotted && wholeRun)
            while (k + 1 < j && s[k] == '0') ++k;
        out.append(s, k, j - k);
        i = j;
    }
    return out;
}

std::string IpTextRandom(std::mt19937_64& rng) {
    // Colons, dots and percent signs are repeated to make them more likely. The x, g and space at
    // the end can occur in no address before its zone.
    static const char kAlphabet[] = "0123456789abcdefABCDEF::::....%%xg ";
    std::string s;
    const size_t length = 1 + rng() % 24;
    for (size_t i = 0; i < length; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    return s;
}

// Builds text along the grammar, a third of it dotted quads and the rest IPv6. Not every result is
// valid; some are meant to miss the rules narrowly.
std::string IpTextValid(std::mt19937_64& rng) {
    auto quad = [&] {
        std::string q;
        for (int i = 0; i < 4; ++i) {
            if (i) q += '.';
            // Up to 299, so 44 values in 300 are out of range. The extra zero may also make a
            // fourth digit, as in "0100".
            const unsigned v = unsigned(rng() % 300);
            q += (rng() % 8 == 0 ? "0" : "") + std::to_string(v);
        }
        return q;
    };
    if (rng() % 3 == 0) return quad();
    static const char kHex[] = "0123456789abcdefABCDEF";
    const bool tail4 = rng() % 4 == 0;
    const int groups = tail4 ? 6 : 8;
    const int gapAt = int(rng() % (groups + 2)) - 1;  // -1: no compression
    // The gap stands for one group up to all that remain. When gapAt equals groups, the loop ends
    // before reaching it and no "::" is written; the inner choice of 1 only avoids a remainder by
    // zero. With 8 groups, a gap at 2 of length 3 leaves 2 groups before it and 3 after.
    const int gapLength = gapAt < 0 ? 0 : 1 + int(rng() % (groups - gapAt > 0 ? groups - gapAt : 1));
    std::string s;
    for (int g = 0; g < groups;) {
        if (g == gapAt) {
            s += "::";
            g += gapLength;
            continue;
        }
        if (!s.empty() && s.back() != ':') s += ':';
        const int digits = 1 + int(rng() % 4);
        for (int d = 0; d < digits; ++d) s += kHex[rng() % (sizeof kHex - 1)];
        ++g;
    }
    if (tail4) s += (s.empty() || s.back() == ':' ? "" : ":") + quad();
    // An empty zone, the bare "%", must be refused.
    if (rng() % 6 == 0) s += rng() % 2 ? "%eth0" : "%";
    return s;
}

std::string IpTextMutated(std::mt19937_64& rng) {
    static const char kAlphabet[] = "0123456789af:.%";
    std::string s = IpTextValid(rng);
    const int edits = int(rng() % 3);
    // Up to two edits, so about a third of the texts stay as built. The test for an empty string
    // guards the remainder by size after an erase.
    for (int e = 0; e < edits && !s.empty(); ++e) {
        const size_t at = rng() % s.size();
        switch (rng() % 4) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, 1, kAlphabet[rng() % (sizeof kAlphabet - 1)]); break;
        case 2: s[at] = kAlphabet[rng() % (sizeof kAlphabet - 1)]; break;
        // Doubling a character readily makes ":::", ".." or a group that is one digit too long.
        default: s.insert(at, 1, s[at]); break;
        }
    }
    return s;
}

// What the C library says of a text: accepted with these bytes, or "" when refused.
std::string IpTextLibc(int family, const std::string& text) {
    uint8_t bytes[16];
    if (inet_pton(family, text.c_str(), bytes) != 1) return "";
    // inet_pton fills only 4 bytes for IPv4, and the rest of the array is never set, so the length
    // has to follow the family.
    return IpTextHex(VByteBuffer::FromBytes(bytes, family == AF_INET ? 4 : 16));
}

TEST(IpText, AgreesWithInetPton) {
    std::mt19937_64 rng(0x1b7e47u);
    int accepted4 = 0;
    int accepted6 = 0;
    for (int i = 0; i < 100000; ++i) {
        const std::string text = i % 3 == 0 ? IpTextRandom(rng) : IpTextMutated(rng);
        const char* t = text.c_str();

        std::string ours4;
        if (VIsIpv4Literal(t)) {
            const uint32_t v = VParseIpv4(t);
            // Reads the value in memory order, first part first on a little-endian machine, which
            // is the order inet_pton writes.
            ours4 = IpTextHex(VByteBuffer::FromBytes(&v, 4));
            ++accepted4;
        }
        const std::string libc4 = IpTextLibc(AF_INET, text);
        if (ours4 != libc4) {
            // Only leading zeros may part us, and only one way.
            EXPECT_TRUE(libc4.empty() && IpTextLibc(AF_INET, IpTextWithoutLeadingZeros(text)) == ours4)
                << "IPv4 \"" << text << "\": ours " << ours4 << ", libc " << libc4;
        }

        const std::string ours6 = IpTextHex(VParseIpv6(t));
        if (!ours6.empty()) ++accepted6;
        const std::string libc6 = IpTextLibc(AF_INET6, text);
        if (ours6 != libc6) {
            // The library knows no zones: compare the address before "%", whose zone must not be
            // empty; and leading zeros in an embedded IPv4 tail.
            const size_t percent = text.find('%');
            const bool zoneOk = percent == std::string::npos || percent + 1 < text.size();
            // The zone is cut off before the zeros are removed, so its digits cannot affect the
            // result. Without a "%", percent is npos and substr returns the whole text.
            const std::string address = IpTextWithoutLeadingZeros(text.substr(0, percent));
            EXPECT_TRUE(libc6.empty() && zoneOk && IpTextLibc(AF_INET6, address) == ours6)
                << "IPv6 \"" << text << "\": ours " << ours6 << ", libc " << libc6;
        }
    }
    // The generator must reach the accepting paths, not only the refusals.
    EXPECT_GT(accepted4, 3000);
    // 66666 of the 100000 texts come from the mutating generator, and about two thirds of those
    // start out as IPv6, which leaves this floor plenty of room.
    EXPECT_GT(accepted6, 10000);
}

}  // namespace
