// CCITT fax decoding against libtiff: pictures made here are coded by tiffcp as Group 3 1-D,
// Group 3 2-D and Group 4 (with and without fill bits), and our decoding of each strip must
// equal libtiff's own decoding of it, bit for bit.
#include "File/Image/VCcittFax.h"

#include "support/FaxTestFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using faxtest::Bilevel;
using faxtest::Coded;
using faxtest::CodeWithLibtiff;
using faxtest::MakePicture;
using vtest::Bytes;

TEST(CcittFax, DecodesLikeLibtiff) {
    VTEST_REQUIRE_TOOL("tiffcp");
    struct Scheme {
        const char* tiffcp;
        int32_t k;
        bool byteAlign;
    };
    const Scheme schemes[] = {
        {"g3:1d", 0, false},     {"g3:1d:fill", 0, true}, {"g3:2d", 1, false},
        {"g3:2d:fill", 1, true}, {"g4", -1, false},
    };
    struct Size {
        int32_t width, height;
    };
    const Size sizes[] = {{1728, 120}, {333, 97}, {3000, 40}, {1, 9}, {64, 64}};
    for (const Size& size : sizes) {
        const Bilevel picture = MakePicture(size.width, size.height, uint64_t(size.width) * 31 + 7);
        for (const Scheme& s : schemes) {
            const std::string what =
                std::string(s.tiffcp) + " " + std::to_string(size.width) + "x" + std::to_string(size.height);
            const Coded c = CodeWithLibtiff(picture, s.tiffcp);
            ASSERT_FALSE(c.strip.empty()) << what;
            ASSERT_EQ(c.reference, picture.bits) << what;
            VCcittFaxParams params;
            params.k = s.k;
            params.columns = size.width;
            params.blackIs1 = true;
            params.encodedByteAlign = s.byteAlign;
            // Without /Rows the data's own end (RTC, EOFB or its last byte) ends the picture.
            for (int32_t rows : {0, size.height}) {
                params.rows = rows;
                const VByteBuffer ours =
                    VCcittFaxDecode(c.strip.data(), int32_t(c.strip.size()), params, 1 << 24);
                EXPECT_EQ(vtest::ToBytes(ours), c.reference) << what << " rows " << rows;
            }
            // BlackIs1 false gives the same picture with every bit the other way.
            params.blackIs1 = false;
            Bytes inverted = c.reference;
            for (uint8_t& b : inverted) b = uint8_t(~b);
            const int32_t spare = (8 - size.width % 8) % 8;
            if (spare != 0)  // pad bits stay white, that is 1 now
                for (size_t r = 0; r < size_t(size.height); ++r)
                    inverted[r * picture.RowBytes() + picture.RowBytes() - 1] |= uint8_t((1 << spare) - 1);
            EXPECT_EQ(
                vtest::ToBytes(VCcittFaxDecode(c.strip.data(), int32_t(c.strip.size()), params, 1 << 24)),
                inverted)
                << what << " BlackIs1 false";
        }
    }
}

TEST(CcittFax, DamageAndLimits) {
    VTEST_REQUIRE_TOOL("tiffcp");
    const Bilevel picture = MakePicture(200, 50, 5);
    const Coded g4 = CodeWithLibtiff(picture, "g4");
    ASSERT_FALSE(g4.strip.empty());
    VCcittFaxParams params;
    params.k = -1;
    params.columns = 200;
    params.blackIs1 = true;
    const size_t rowBytes = 25;
    // Cut data: the rows before the cut come out as they are, and nothing past the data is made up.
    const Bytes half(g4.strip.begin(), g4.strip.begin() + g4.strip.size() / 2);
    const Bytes got = vtest::ToBytes(VCcittFaxDecode(half.data(), int32_t(half.size()), params, 1 << 20));
    ASSERT_GT(got.size(), rowBytes * 3);
    ASSERT_LT(got.size(), g4.reference.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end() - rowBytes, g4.reference.begin()));
    // With /Rows the picture keeps its height: the lost rows are white.
    params.rows = 50;
    EXPECT_EQ(VCcittFaxDecode(half.data(), int32_t(half.size()), params, 1 << 20).Size(), rowBytes * 50);
    // A picture larger than the limit is refused, as are impossible parameters.
    bool overLimit = false;
    EXPECT_TRUE(
        VCcittFaxDecode(g4.strip.data(), int32_t(g4.strip.size()), params, 1000, &overLimit).IsEmpty());
    EXPECT_TRUE(overLimit);
    params.rows = 0;
    overLimit = false;
    EXPECT_TRUE(
        VCcittFaxDecode(g4.strip.data(), int32_t(g4.strip.size()), params, 1000, &overLimit).IsEmpty());
    EXPECT_TRUE(overLimit);
    for (int32_t columns : {0, -5, kVCcittMaxColumns + 1}) {
        params.columns = columns;
        EXPECT_TRUE(VCcittFaxDecode(g4.strip.data(), int32_t(g4.strip.size()), params, 1 << 20).IsEmpty());
    }
    // Garbage of every byte value neither crashes nor runs away.
    params.columns = 1728;
    for (int32_t k : {-1, 0, 4}) {
        params.k = k;
        for (uint64_t seed = 1; seed < 40; ++seed) {
            const Bytes junk = vtest::RandomBytes(300, seed);
            EXPECT_LE(VCcittFaxDecode(junk.data(), int32_t(junk.size()), params, 1 << 20).Size(), size_t(1)
                                                                                                      << 20);
        }
    }
}

}  // namespace
