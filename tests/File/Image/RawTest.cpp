// Camera RAW: committed fixtures from scripts/imaging/make_raw_fixtures.py with hand-worked pixels,
// and in-memory variants for the white level, the refusals and truncation.
#include "File/Image/VRawDecoder.h"
#include "support/TestSupport.h"

#include <cstring>

namespace {

using vtest::Bytes;

bool DecodeRaw(const Bytes& file, int32_t& w, int32_t& h, Bytes& rgba) {
    VByteBuffer out;
    if (!VRawDecoder::Decode(file.data(), int32_t(file.size()), &w, &h, &out)) return false;
    rgba.assign(out.Data(), out.Data() + out.Size());
    return true;
}

Bytes ImagingFixture(const char* name) {
    Bytes b;
    EXPECT_TRUE(vtest::ReadFile(vtest::FixturePath(std::string("imaging/") + name), b)) << name;
    return b;
}

// A little-endian 16-bit CFA file of w x h samples with an optional WhiteLevel.
Bytes Cfa16(uint32_t w, uint32_t h, const std::vector<uint16_t>& samples, int32_t whiteLevel,
            uint16_t compression = 1) {
    struct E {
        uint16_t tag, type;
        uint32_t count, value;
    };
    std::vector<E> es = {{256, 4, 1, w},
                         {257, 4, 1, h},
                         {258, 3, 1, 16},
                         {259, 3, 1, compression},
                         {262, 3, 1, 32803},
                         {273, 4, 1, 0},
                         {279, 4, 1, uint32_t(samples.size() * 2)}};
    if (whiteLevel >= 0) es.push_back({50717, 4, 1, uint32_t(whiteLevel)});
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    uint32_t dataAt = uint32_t(8 + 2 + 12 * es.size() + 4);
    b.push_back(uint8_t(es.size()));
    b.push_back(0);
    for (auto& e : es) {
        uint32_t v = e.tag == 273 ? dataAt : e.value;
        for (uint32_t x : {uint32_t(e.tag), uint32_t(e.type)})
            b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8)});
        b.insert(b.end(),
                 {uint8_t(e.count), uint8_t(e.count >> 8), uint8_t(e.count >> 16), uint8_t(e.count >> 24)});
        if (e.type == 3) b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), 0, 0});
        else b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    b.insert(b.end(), {0, 0, 0, 0});
    for (uint16_t s : samples) b.insert(b.end(), {uint8_t(s), uint8_t(s >> 8)});
    return b;
}

}  // namespace

TEST(Raw, HandCheckedFixtures) {
    int32_t w = 0, h = 0;
    Bytes rgba;
    // Every pixel of a 2 x 2 RGGB block sees all four samples.
    ASSERT_TRUE(DecodeRaw(ImagingFixture("cfa_rggb_2x2.dng"), w, h, rgba));
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Bytes(rgba.begin() + 4 * i, rgba.begin() + 4 * i + 4), (Bytes{200, 100, 50, 255}));

    // 3 x 3 RGGB, samples 10 20 30 / 40 50 60 / 70 80 255 (weights 4 centre, 2 edges, 1 corners,
    // edges repeated). Corner (0,0): R = 9 x 10 / 9, G = (3 x 20 + 3 x 40) / 6, B = 50.
    // Centre (1,1) is blue: R = (10 + 30 + 70 + 255) / 4 = 91, G = 2 x (20 + 40 + 60 + 80) / 8 = 50.
    ASSERT_TRUE(DecodeRaw(ImagingFixture("cfa_rggb_3x3.dng"), w, h, rgba));
    ASSERT_EQ(rgba.size(), 36u);
    EXPECT_EQ(Bytes(rgba.begin(), rgba.begin() + 4), (Bytes{10, 30, 50, 255}));
    EXPECT_EQ(Bytes(rgba.begin() + 16, rgba.begin() + 20), (Bytes{91, 50, 50, 255}));
    // Bottom-right (2,2) is red 255; its clamped neighbourhood: G at (1,2) and (2,1) weight 2 + 1
    // each = 3 x 80 + 3 x 60 over 6 = 70; B at (1,1) weight 1 = 50.
    EXPECT_EQ(Bytes(rgba.begin() + 32, rgba.begin() + 36), (Bytes{255, 70, 50, 255}));

    // Big-endian GRBG at 16 bits in two strips with inline SHORT offsets, WhiteLevel 4095:
    // G 4095 -> 255, R 2048 -> (2048 x 255 + 2047) / 4095 = 128, B 0.
    ASSERT_TRUE(DecodeRaw(ImagingFixture("cfa_grbg_be16_strips.dng"), w, h, rgba));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Bytes(rgba.begin() + 4 * i, rgba.begin() + 4 * i + 4), (Bytes{128, 255, 0, 255}));

    // LinearRaw with four samples per pixel: the first three are R, G, B.
    ASSERT_TRUE(DecodeRaw(ImagingFixture("linear_rgb_2x2.dng"), w, h, rgba));
    EXPECT_EQ(rgba, (Bytes{1, 2, 3, 255, 5, 6, 7, 255, 9, 10, 11, 255, 13, 14, 15, 255}));
}

TEST(Raw, WhiteLevel) {
    int32_t w, h;
    Bytes rgba;
    // No WhiteLevel: the largest sampled value 4000 selects 4095; 40000 selects the high byte.
    ASSERT_TRUE(DecodeRaw(Cfa16(2, 2, {4000, 4000, 4000, 2000}, -1), w, h, rgba));
    EXPECT_EQ(rgba[0], (4000 * 255 + 2047) / 4095);
    EXPECT_EQ(rgba[2], (2000 * 255 + 2047) / 4095);
    ASSERT_TRUE(DecodeRaw(Cfa16(2, 2, {40000, 40000, 40000, 2000}, -1), w, h, rgba));
    EXPECT_EQ(rgba[0], 40000 >> 8);
    EXPECT_EQ(rgba[2], 2000 >> 8);
    // 10000 falls in the 14-bit band; WhiteLevel 254 is ignored for the estimate; 1000 is used.
    ASSERT_TRUE(DecodeRaw(Cfa16(2, 2, {10000, 0, 0, 0}, -1), w, h, rgba));
    EXPECT_EQ(rgba[0], (10000 * 255 + 8191) / 16383);
    ASSERT_TRUE(DecodeRaw(Cfa16(2, 2, {4000, 0, 0, 0}, 254), w, h, rgba));
    EXPECT_EQ(rgba[0], (4000 * 255 + 2047) / 4095);
    ASSERT_TRUE(DecodeRaw(Cfa16(2, 2, {4000, 0, 0, 0}, 1000), w, h, rgba));
    EXPECT_EQ(rgba[0], 255);
}

TEST(Raw, Refusals) {
    int32_t w = -7, h = -7;
    Bytes rgba;
    EXPECT_FALSE(DecodeRaw(Cfa16(2, 2, {1, 2, 3, 4}, -1, 7), w, h, rgba));  // lossless JPEG
    EXPECT_FALSE(DecodeRaw(Cfa16(1, 4, {1, 2, 3, 4}, -1), w, h, rgba));     // one pixel wide
    Bytes good = Cfa16(2, 2, {1, 2, 3, 4}, -1);
    // Truncation anywhere (header, IFD, samples) fails without reading past the end.
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_FALSE(DecodeRaw(Bytes(good.begin(), good.begin() + cut), w, h, rgba)) << cut;
    EXPECT_EQ(w, -7);
    EXPECT_EQ(h, -7);
    // Strips that together hold less than the image fail (second strip count 4 -> 2 bytes).
    Bytes strips = ImagingFixture("cfa_grbg_be16_strips.dng");
    ASSERT_TRUE(DecodeRaw(strips, w, h, rgba));
    ASSERT_EQ(strips[8 + 2 + 7 * 12 + 1], 279 & 0xFF);
    strips[8 + 2 + 7 * 12 + 8 + 3] = 2;
    w = h = -7;
    EXPECT_FALSE(DecodeRaw(strips, w, h, rgba));
    EXPECT_EQ(w, -7);
    // A huge declared size is refused before any allocation.
    Bytes big = Cfa16(2, 2, {1, 2, 3, 4}, -1);
    big[8 + 2 + 8] = 0xFF;
    big[8 + 2 + 9] = 0xFF;
    big[8 + 2 + 12 + 8] = 0xFF;
    big[8 + 2 + 12 + 9] = 0xFF;
    EXPECT_FALSE(DecodeRaw(big, w, h, rgba));
}
