// The DER codec of ECDSA signatures: the canonical forms it accepts, the non-canonical ones it
// refuses, and round trips at every width.
#include "Crypto/VEcdsaDer.h"

#include "CryptoTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

using ctest::Bytes;
using ctest::FromHex;
using ctest::ToHex;

// r and s of n bytes each with the given first bytes.
std::string EcdsaDerInt(const std::string& first, int length) {
    // Lengths are in bytes but the strings are hex, so the loop runs to 2 * length characters:
    // "80" with length 32 becomes 80 followed by 31 bytes of 11.
    std::string body = first;
    while (int(body.size()) < 2 * length) body += "11";
    return body;
}

// Both outputs are prefilled with 0xAA, so zeros written by Decode can be told from no write at
// all.
TEST(EcdsaDer, DecodeTable) {
    // A DER INTEGER is signed, so a value starting with 80 is stored with 00 in front: its length
    // is 0x21 = 33 and the outer length is 2 + 33 + 3 = 38 = 0x26. The value starting with 7f
    // takes 0x20 bytes and an outer length of 0x25.
    const std::string big32 = EcdsaDerInt("80", 32);    // needs its sign byte
    const std::string seven32 = EcdsaDerInt("7f", 32);  // does not
    // The row that uses this spells the leading 01 itself and appends the other 32 bytes through
    // substr(2).
    const std::string big33 = EcdsaDerInt("01", 33);    // too long for width 32
    const struct {
        const char* what;
        std::string der;
        int width;
        bool ok;
        std::string r;  // expected r (hex) when accepted
    } cases[] = {
        {"smallest", "3006020101020101", 32, true, std::string(62, '0') + "01"},
        {"zero r", "3006020100020101", 32, false, ""},
        {"needless leading zero", "30070202007f020101", 32, false, ""},
        {"negative r", "3006020180020101", 32, false, ""},
        {"long-form INTEGER length", "300702810101020101", 32, false, ""},
        {"needed leading zero", "3026022100" + big32 + "020101", 32, true, big32},
        {"two leading zeros", "302702220000" + big32 + "020101", 32, false, ""},
        {"r wider than the width", "3026022101" + big33.substr(2) + "020101", 32, false, ""},
        {"seven-bit r at full width", "30250220" + seven32 + "020101", 32, true, seven32},
        {"trailing byte", "300602010102010100", 32, false, ""},
        {"outer length one short", "3005020101020101", 32, false, ""},
        {"outer length 0x81 0x7f", "30817f020101020101", 32, false, ""},
        {"wrong outer tag", "3106020101020101", 32, false, ""},
        {"wrong s tag", "3006020101030101", 32, false, ""},
        {"truncated", "30060201010201", 32, false, ""},
        {"width 0", "3006020101020101", 0, false, ""},
        {"width 125", "3006020101020101", 125, false, ""},
        {"width 124", "3006020101020101", 124, true, std::string(246, '0') + "01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes der = FromHex(c.der);
        // Larger than 125, the widest width in the table, so even the refused widths stay inside
        // the buffers.
        uint8_t r[130], s[130];
        std::memset(r, 0xAA, sizeof r);
        std::memset(s, 0xAA, sizeof s);
        EXPECT_EQ(VEcdsaDer::Decode(der.data(), int32_t(der.size()), r, s, c.width), c.ok);
        if (c.ok) {
            EXPECT_EQ(ToHex(r, size_t(c.width)), c.r);
        } else if (c.width >= 1 && c.width <= 124) {
            // In the row with the wrong s tag, r is well formed, yet both outputs must be zero: a
            // refusal leaves no half-decoded pair behind.
            EXPECT_EQ(ToHex(r, size_t(c.width)), std::string(size_t(2 * c.width), '0'));
            EXPECT_EQ(ToHex(s, size_t(c.width)), std::string(size_t(2 * c.width), '0'));
        } else {
            EXPECT_EQ(r[0], 0xAA) << "a refused width writes nothing";
        }
    }
    uint8_t out[64];
    std::memset(out, 0xAA, sizeof out);
    // The length 8 is that of a complete smallest signature, so the null pointer is the reason for
    // the refusal. The 64 output bytes are still cleared.
    EXPECT_FALSE(VEcdsaDer::DecodeP256(nullptr, 8, out));
    EXPECT_EQ(ToHex(out, 64), std::string(128, '0'));
    EXPECT_FALSE(VEcdsaDer::DecodeP256(FromHex("3006020101020101").data(), 8, nullptr));
}

// A P-521 signature long enough for the 0x81 outer form decodes; the two-byte form 0x82 does not.
TEST(EcdsaDer, LongOuterLength) {
    uint8_t r[66], s[66], der[141], back[66], back2[66];
    std::memset(r, 0xC1, sizeof r);
    std::memset(s, 0x5E, sizeof s);
    // A first byte of 01 keeps the top bit clear, so neither number gets a sign byte. The content
    // is 2 * (2 + 66) = 136 = 0x88 bytes, above 127, which forces the 0x81 form.
    r[0] = s[0] = 0x01;
    const int32_t n = VEcdsaDer::Encode(r, s, 66, der);
    ASSERT_EQ(n, 3 + 2 + 66 + 2 + 66);
    EXPECT_EQ(der[1], 0x81);
    ASSERT_TRUE(VEcdsaDer::Decode(der, n, back, back2, 66));
    EXPECT_EQ(0, std::memcmp(back, r, 66));
    // Same content and same length value, written as 82 00 88 instead of 81 88; DER demands the
    // shortest length form.
    Bytes twoByte = {0x30, 0x82, 0x00, der[2]};
    twoByte.insert(twoByte.end(), der + 3, der + n);
    EXPECT_FALSE(VEcdsaDer::Decode(twoByte.data(), int32_t(twoByte.size()), back, back2, 66));
}

TEST(EcdsaDer, EncodeTable) {
    uint8_t r[32] = {}, s[32] = {}, out[80];
    r[0] = 0x80;
    s[31] = 0x05;
    int32_t n = VEcdsaDer::Encode(r, s, 32, out);
    // r starts with 80 and takes 2 + 33 bytes with its sign byte, while s shrinks to 02 01 05. So
    // s begins at offset 2 + 35 = 37.
    ASSERT_EQ(n, 2 + 35 + 3);
    EXPECT_EQ(ToHex(out, 5), "3026022100");
    EXPECT_EQ(ToHex(out + 37, 3), "020105");
    const uint8_t zero[32] = {};
    std::memset(out, 0xAA, sizeof out);
    // Zero is no valid r, so Encode returns 0 and leaves the output alone, unlike the null case of
    // EncodeP256 below, which clears 72 bytes.
    EXPECT_EQ(VEcdsaDer::Encode(zero, s, 32, out), 0);
    EXPECT_EQ(out[0], 0xAA);
    uint8_t rs[64];
    std::memset(rs, 0xFF, sizeof rs);
    // With every bit set both numbers need a sign byte: 2 + 2 * (2 + 33) = 72, the longest P-256
    // signature.
    EXPECT_EQ(VEcdsaDer::EncodeP256(rs, out), 72);
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(VEcdsaDer::EncodeP256(nullptr, out), 0);
    EXPECT_EQ(ToHex(out, 72), std::string(144, '0'));
}

// Encode then decode gives back every nonzero r and s at every width, whatever their leading
// zero bytes and top bits.
TEST(EcdsaDer, RoundTripsAtEveryWidth) {
    std::mt19937_64 rng(3279);
    for (int width = 1; width <= 124; ++width) {
        for (int round = 0; round < 8; ++round) {
            uint8_t r[124], s[124], der[260], r2[124], s2[124];
            for (int i = 0; i < width; ++i) {
                r[i] = uint8_t(rng());
                s[i] = uint8_t(rng());
            }
            // Leading zeros of random lengths; keep one nonzero byte.
            const int rz = int(rng() % size_t(width)), sz = int(rng() % size_t(width));
            // rz and sz are at most width - 1, and the last byte is made odd below, so neither
            // number is ever zero, which Encode would refuse.
            std::memset(r, 0, size_t(rz));
            std::memset(s, 0, size_t(sz));
            r[width - 1] |= 1;
            s[width - 1] |= 1;
            const int32_t n = VEcdsaDer::Encode(r, s, width, der);
            ASSERT_GT(n, 0);
            // The 9 is 3 outer header bytes plus tag, length and sign byte for each number. At
            // width 124 the content reaches 2 * (2 + 125) = 254, which still fits one length byte;
            // width 125 could reach 256.
            ASSERT_LE(n, 2 * width + 9);
            ASSERT_TRUE(VEcdsaDer::Decode(der, n, r2, s2, width)) << width;
            ASSERT_EQ(ToHex(r2, size_t(width)), ToHex(r, size_t(width)));
            ASSERT_EQ(ToHex(s2, size_t(width)), ToHex(s, size_t(width)));
        }
    }
}

}  // namespace
