/*
 * Checks the conversion of planar AV1 pictures to four-byte RGBA from two sides: small pictures
 * with expected bytes written by hand, and random pictures compared with a slow per-pixel model.
 * ToRgbaPicture and RandomPicture build the inputs, ReferenceRgba is the model, and VAv1ToRgba is
 * the code under test. The model takes its chroma from VAv1SampleChroma, so it cannot vouch for
 * the siting arithmetic; the ChromaSiting test pins that down with literal values. Random inputs
 * come from one generator with a fixed seed, so the order of the loops decides which picture each
 * combination gets.
 */
#include "File/Image/Av1/VAv1ToRgba.h"

#include "Base/Platform/VCpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A picture of w x h with flat planes; chroma geometry follows the subsampling.
VAv1Picture ToRgbaPicture(uint32_t w, uint32_t h, int bits, int sx, int sy, bool mono, uint16_t y, uint16_t u,
                          uint16_t v) {
    VAv1Picture p;
    p.width = w;
    p.height = h;
    p.BitDepth = uint8_t(bits);
    p.mono_chrome = mono ? 1 : 0;
    p.subsampling_x = uint8_t(sx);
    p.subsampling_y = uint8_t(sy);
    // A mono picture gets its luma plane only; planes 1 and 2 keep their default state.
    const int planes = mono ? 1 : 3;
    for (int i = 0; i < planes; ++i) {
        // Chroma sizes round up so that an odd last luma column still has a chroma sample: w = 7
        // with sx = 1 gives 4.
        const uint32_t pw = i == 0 ? w : (w + sx) >> sx;
        const uint32_t ph = i == 0 ? h : (h + sy) >> sy;
        p.PlaneWidth[i] = p.PlaneStride[i] = pw;
        p.PlaneHeight[i] = ph;
        std::vector<uint16_t> s(size_t(pw) * ph, i == 0 ? y : i == 1 ? u : v);
        // The length is in bytes, two per sample at every bit depth, 8 bits included.
        p.planes[i].InitFromBytes(s.data(), uint32_t(s.size() * 2));
    }
    return p;
}

// The conversion written out per pixel, chroma sampled one position at a time.
std::vector<uint8_t> ReferenceRgba(const VAv1Picture& p, int matrix, bool full) {
    const int bits = p.BitDepth, s = bits - 8;
    // Half the divisor, added before a division by maxValue, rounds the quotient to the nearest
    // value.
    const int64_t maxValue = (int64_t(1) << bits) - 1, half = maxValue >> 1;
    // The 8-bit limited-range constants shifted up to the depth: 10 bits give a luma offset of 64
    // and a range of 876, so white is 940, and chroma spans 896 around 512.
    const int64_t lumaOffset = int64_t(16) << s, lumaRange = int64_t(219) << s;
    const int64_t chromaRange = int64_t(224) << s, chromaMid = int64_t(1) << (bits - 1);
    auto clamp255 = [](int64_t v) { return uint8_t(std::clamp<int64_t>(v, 0, 255)); };
    // Rounds a number with 14 fractional bits to the nearest integer, halves away from zero. The
    // negative branch works on the magnitude because a plain shift would round -8192 up to 0,
    // where this gives -1.
    auto roundQ14 = [](int64_t v) { return v >= 0 ? (v + 8192) >> 14 : -((8192 - v) >> 14); };
    // Takes a sample straight to 8 bits for grey and identity output, where no matrix applies.
    // Limited 126 at 8 bits gives (110 * 255 + 109) / 219 = 128; full 2048 at 12 bits gives (2047
    // + 2048 * 255) / 4095 = 128. Samples outside the nominal range end at 0 or 255 through the
    // clamp.
    auto scale = [&](int64_t v) {
        if (!full) return clamp255(((v - lumaOffset) * 255 + lumaRange / 2) / lumaRange);
        if (bits == 8) return clamp255(v);
        return clamp255((half + v * 255) / maxValue);
    };
    // Matrix weights times 16384, so 22970 stands for about 1.402. The BT.601 set is the default
    // and stays in force for any matrix number the next two lines do not name.
    int64_t crToR = 22970, cbToB = 29032, cbToG = -5638, crToG = -11700;
    if (matrix == 1) crToR = 25802, cbToB = 30402, cbToG = -3069, crToG = -7670;
    if (matrix == 9 || matrix == 10) crToR = 24160, cbToB = 30825, cbToG = -2696, crToG = -9361;

    const int w = int(p.width), h = int(p.height);
    auto plane = [&](int i) { return reinterpret_cast<const uint16_t*>(p.planes[i].Data()); };
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int64_t Y = plane(0)[int64_t(y) * p.PlaneStride[0] + x];
            // Mono has to leave before the chroma lookup, since its chroma planes hold no samples.
            // The matrix number plays no part in grey output.
            if (p.mono_chrome) {
                const uint8_t g = scale(Y);
                out.insert(out.end(), {g, g, g, 255});
                continue;
            }
            // Plane 1's width, height and stride serve for both chroma planes, so a picture given
            // to this function must have U and V of the same geometry.
            auto chroma = [&](int i) {
                return int64_t(VAv1SampleChroma(plane(i), int(p.PlaneWidth[1]), int(p.PlaneHeight[1]),
                                                int(p.PlaneStride[1]), x, y, w, h, p.subsampling_x,
                                                p.subsampling_y, p.chroma_sample_position));
            };
            const int64_t cb = chroma(1), cr = chroma(2);
            // Identity carries colour directly: R is in V, G in Y and B in U. All three go through
            // the luma scaling, so in limited range the chroma planes also use the 219-step range,
            // not the 224-step one.
            if (matrix == 0) {
                out.insert(out.end(), {scale(cr), scale(Y), scale(cb), 255});
                continue;
            }
            int64_t yq, cbq, crq;
            if (!full) {
                // Luma keeps 14 fractional bits and is not clamped here, because chroma may still
                // bring an out-of-range value back. The product needs 64 bits: 1023 * 255 * 16384
                // is already about 4.27 billion.
                yq = ((Y - lumaOffset) * 255 * 16384 + lumaRange / 2) / lumaRange;
                // Chroma becomes a whole number of 8-bit steps, and the division drops the
                // fraction towards zero. At 10 bits, cb = 515 gives 3 * 255 / 896 = 0, so small
                // offsets from the middle vanish. Rounding here instead would change the expected
                // bytes.
                cbq = (cb - chromaMid) * 255 / chromaRange;
                crq = (cr - chromaMid) * 255 / chromaRange;
            } else if (bits == 8) {
                yq = Y * 16384;
                cbq = cb - 128;
                crq = cr - 128;
            } else {
                yq = (Y * 255 * 16384 + half) / maxValue;
                cbq = (cb - chromaMid) * 255 / maxValue;
                crq = (cr - chromaMid) * 255 / maxValue;
            }
            // Red depends on Cr alone and blue on Cb alone, while green takes both with negative
            // weights. Each sum is rounded once, after all its terms are added, and then clamped.
            out.insert(out.end(), {clamp255(roundQ14(yq + crToR * crq)),
                                   clamp255(roundQ14(yq + cbToG * cbq + crToG * crq)),
                                   clamp255(roundQ14(yq + cbToB * cbq)), 255});
        }
    return out;
}

// Random planes with padded rows; extremes are frequent, and with wild set a few samples lie
// above the bit depth. chromaExtra widens (or, negative, narrows) the chroma planes.
VAv1Picture RandomPicture(std::mt19937& rng, int w, int h, int bits, int sx, int sy, bool mono, int csp,
                          int chromaExtra, bool wild) {
    VAv1Picture p;
    p.width = uint32_t(w);
    p.height = uint32_t(h);
    p.BitDepth = uint8_t(bits);
    p.mono_chrome = mono ? 1 : 0;
    p.subsampling_x = uint8_t(sx);
    p.subsampling_y = uint8_t(sy);
    p.chroma_sample_position = uint8_t(csp);
    const int maxValue = (1 << bits) - 1;
    for (int i = 0; i < (mono ? 1 : 3); ++i) {
        // The lower bound of 1 keeps a chroma plane from becoming empty: a 1 x 1 picture with
        // chromaExtra = -1 would otherwise have no samples.
        const int pw = i == 0 ? w : std::max(1, ((w + sx) >> sx) + chromaExtra);
        const int ph = i == 0 ? h : std::max(1, ((h + sy) >> sy) + chromaExtra);
        p.PlaneWidth[i] = uint32_t(pw);
        p.PlaneHeight[i] = uint32_t(ph);
        // Three extra samples per row make stride and width differ. They are filled with random
        // values too, so a reader that steps by width or runs past the row end picks up wrong
        // data.
        p.PlaneStride[i] = uint32_t(pw + 3);
        std::vector<uint16_t> samples(size_t(pw + 3) * ph);
        for (uint16_t& v : samples) {
            const uint32_t pick = rng() % 16;
            v = pick == 0 ? 0 : pick == 1 ? uint16_t(maxValue) : uint16_t(rng() % (maxValue + 1));
            // Replaces about one sample in sixteen with a full 16-bit value, which may exceed
            // maxValue. The extra draw also shifts the random sequence for all later samples.
            if (wild && pick == 2) v = uint16_t(rng());
        }
        p.planes[i].InitFromBytes(samples.data(), uint32_t(samples.size() * 2));
    }
    return p;
}

// Each row gives one Y, U, V triple and the RGB it must become. For BT.709 red, Cr - 128 = 127 and
// Cb - 128 = -29, so R = 54 + 1.5748 * 127, about 254.0, while G and B come out near 0.
TEST(Av1ToRgbaTest, FlatPicturesByMatrixRangeAndDepth) {
    const struct {
        const char* what;
        int bits, matrix, full;
        bool mono;
        uint16_t y, u, v;
        uint8_t r, g, b;
    } cases[] = {
        {"8-bit full BT.601 mid grey", 8, 6, 1, false, 128, 128, 128, 128, 128, 128},
        {"8-bit limited black", 8, 1, 0, false, 16, 128, 128, 0, 0, 0},
        {"8-bit limited white", 8, 1, 0, false, 235, 128, 128, 255, 255, 255},
        {"10-bit limited white", 10, 9, 0, false, 940, 512, 512, 255, 255, 255},
        {"12-bit limited black", 12, 1, 0, false, 256, 2048, 2048, 0, 0, 0},
        {"10-bit mono full 1023", 10, 2, 1, true, 1023, 0, 0, 255, 255, 255},
        {"10-bit mono full 512", 10, 2, 1, true, 512, 0, 0, 128, 128, 128},
        {"8-bit mono limited 16", 8, 2, 0, true, 16, 0, 0, 0, 0, 0},
        // BT.709 full-range pure red: Y 54.2, Cb 98.6, Cr 255.5 (rounded).
        {"8-bit full BT.709 red", 8, 1, 1, false, 54, 99, 255, 254, 0, 0},
        // Identity: G from Y, B from U, R from V.
        {"8-bit full identity", 8, 0, 1, false, 10, 20, 30, 30, 10, 20},
        {"8-bit limited identity", 8, 0, 0, false, 235, 16, 126, 128, 255, 0},
        {"12-bit full identity", 12, 0, 1, false, 4095, 0, 2048, 128, 255, 0},
    };
    for (const auto& c : cases) {
        // Without subsampling and with flat planes, all six pixels must be equal, so one expected
        // triple covers the whole buffer.
        const VAv1Picture p = ToRgbaPicture(3, 2, c.bits, 0, 0, c.mono, c.y, c.u, c.v);
        VByteBuffer px;
        ASSERT_TRUE(VAv1ToRgba(p, px, c.matrix, c.full)) << c.what;
        ASSERT_EQ(px.Size(), 3u * 2u * 4u);
        for (uint32_t i = 0; i < px.Size(); i += 4) {
            EXPECT_EQ(px.Data()[i], c.r) << c.what;
            EXPECT_EQ(px.Data()[i + 1], c.g) << c.what;
            EXPECT_EQ(px.Data()[i + 2], c.b) << c.what;
            EXPECT_EQ(px.Data()[i + 3], 255) << c.what;
        }
    }
}

TEST(Av1ToRgbaTest, MatrixChoiceAndPictureDefaults) {
    // A saturated sample tells the matrices apart: unspecified (2) is BT.601, 10 is BT.2020.
    auto red = [](int matrix) {
        // V = 200 puts Cr 72 above the middle, giving red 229 for BT.601, 241 for BT.709 and 234
        // for BT.2020. A V near 255 would clip all three to 255 and hide the difference.
        VAv1Picture p = ToRgbaPicture(1, 1, 8, 0, 0, false, 128, 128, 200);
        VByteBuffer px;
        // EXPECT is needed here because a fatal ASSERT only compiles in a function returning void,
        // and this lambda returns a byte.
        EXPECT_TRUE(VAv1ToRgba(p, px, matrix, 1));
        return px.Data()[0];
    };
    EXPECT_EQ(red(2), red(6));
    EXPECT_EQ(red(10), red(9));
    EXPECT_NE(red(1), red(6));
    EXPECT_NE(red(9), red(6));
    // Negative arguments take the picture's own matrix and range.
    VAv1Picture p = ToRgbaPicture(1, 1, 8, 0, 0, false, 16, 128, 128);
    // Luma 16 shows which range was used: it is black in limited range and stays 16 in full range.
    p.matrix_coefficients = 1;
    p.color_range = 0;
    VByteBuffer px;
    ASSERT_TRUE(VAv1ToRgba(p, px, -1, -1));
    EXPECT_EQ(px.Data()[0], 0);  // limited black
    p.color_range = 1;
    ASSERT_TRUE(VAv1ToRgba(p, px, -1, -1));
    EXPECT_EQ(px.Data()[0], 16);
}

// Both the vector loops (rows of 45 and 32 cross and end on their steps of 8 and 16) and, with
// the processor's extensions masked off, the portable rows.
TEST(Av1ToRgbaTest, RowConversionEqualsThePerPixelFormula) {
    const struct {
        const char* what;
        int sx, sy;
        bool mono;
    } layouts[] = {{"4:4:4", 0, 0, false},
                   {"4:2:2", 1, 0, false},
                   {"4:2:0", 1, 1, false},
                   {"rows only", 0, 1, false},
                   {"4:0:0", 1, 1, true}};
    const struct { int w, h; } sizes[] = {{1, 1}, {7, 5}, {10, 4}, {45, 3}, {32, 2}};
    // One generator runs through both passes, so the portable pass sees different pictures from
    // the vector pass. Adding or reordering cases changes every picture drawn after that point.
    std::mt19937 rng(20261216);
    for (bool vector : {true, false}) {
        // Puts the previous feature mask back at the end of each pass, also when a failed ASSERT
        // leaves the test early; otherwise the mask would leak into later tests.
        struct Mask {
            uint32_t previous;
            ~Mask() { VCpuSetFeatureMaskForTesting(previous); }
        } mask{VCpuSetFeatureMaskForTesting(vector ? 0 : ~1u)};
        for (const auto& layout : layouts)
            for (int bits : {8, 10, 12})
                for (int matrix : {0, 1, 6, 9})
                    for (int full : {0, 1})
                        for (int csp : {0, 1, 2, 3})
                            for (const auto& size : sizes)
                                for (int chromaExtra : {0, -1, 2})
                                    for (bool wild : {false, true}) {
                                        const VAv1Picture p =
                                            RandomPicture(rng, size.w, size.h, bits, layout.sx, layout.sy,
                                                          layout.mono, csp, chromaExtra, wild);
                                        VByteBuffer px;
                                        ASSERT_TRUE(VAv1ToRgba(p, px, matrix, full));
                                        const std::vector<uint8_t> want = ReferenceRgba(p, matrix, full != 0);
                                        // The sizes must agree before memcmp, which reads
                                        // want.size() bytes from both buffers.
                                        ASSERT_EQ(px.Size(), want.size());
                                        ASSERT_EQ(std::memcmp(px.Data(), want.data(), want.size()), 0)
                                            << layout.what << " bits " << bits << " matrix " << matrix
                                            << " full " << full << " siting " << csp << " size " << size.w
                                            << "x" << size.h << " chroma extra " << chromaExtra
                                            << (wild ? " wild" : "") << (vector ? "" : " portable");
                                    }
    }
}

TEST(Av1ToRgbaTest, Refusals) {
    const VAv1Picture good = ToRgbaPicture(4, 4, 8, 1, 1, false, 100, 128, 128);
    VByteBuffer px;
    // Shows that the base picture converts, so each refusal of a copy below comes down to the one
    // field changed in it.
    ASSERT_TRUE(VAv1ToRgba(good, px, 1, 0));
    VAv1Picture wide = ToRgbaPicture(1, 1, 8, 0, 0, true, 0, 0, 0);
    wide.width = 65537;  // refused on the side alone, before the planes are looked at
    VAv1Picture depth = good;
    depth.BitDepth = 9;
    VAv1Picture noChroma = good;
    // mono_chrome is still 0, so the V plane is required.
    noChroma.planes[2].Reset();
    VAv1Picture noLuma = good;
    noLuma.planes[0].Reset();
    VAv1Picture zero = good;
    zero.height = 0;
    const struct {
        const char* what;
        const VAv1Picture* p;
    } cases[] = {{"65,537 wide", &wide},
                 {"9 bits", &depth},
                 {"no V plane", &noChroma},
                 {"no luma", &noLuma},
                 {"zero height", &zero}};
    for (const auto& c : cases) EXPECT_FALSE(VAv1ToRgba(*c.p, px, 1, 0)) << c.what;
}

TEST(Av1ToRgbaTest, ChromaSiting) {
    // One chroma row 0, 40, 80, 120 (4:2:2) / a 2x2 chroma block (4:2:0).
    const uint16_t row[4] = {0, 40, 80, 120};
    // The arguments after the samples are chroma width, height and stride, then the luma position
    // and luma size, the two subsampling shifts and the siting.
    auto at422 = [&](int x, int lumaWidth, int csp) {
        return VAv1SampleChroma(row, 4, 1, 4, x, 0, lumaWidth, 1, 1, 0, csp);
    };
    EXPECT_EQ(at422(0, 8, 2), 0);
    EXPECT_EQ(at422(1, 8, 2), 20);
    EXPECT_EQ(at422(2, 8, 2), 40);
    EXPECT_EQ(at422(0, 8, 0), 0);   // (c[-1 clamped to 0] + 3 c[0] + 2) >> 2
    EXPECT_EQ(at422(1, 8, 0), 10);  // (3 c[0] + c[1] + 2) >> 2
    EXPECT_EQ(at422(2, 8, 0), 30);  // (c[0] + 3 c[1] + 2) >> 2
    EXPECT_EQ(at422(7, 8, 0), 120);
    // The usual blend for an even column would give (80 + 3 * 120 + 2) >> 2 = 110 here.
    EXPECT_EQ(at422(6, 7, 0), 120);  // odd luma width: the last column takes the last chroma column

    const uint16_t block[4] = {0, 64, 128, 192};  // rows (0, 64) and (128, 192)
    auto at420 = [&](int x, int y, int lumaWidth, int csp) {
        return VAv1SampleChroma(block, 2, 2, 2, x, y, lumaWidth, 4, 1, 1, csp);
    };
    EXPECT_EQ(at420(0, 0, 4, 2), 0);  // co-sited: sample (0, 0) unblended
    EXPECT_EQ(at420(1, 0, 4, 2), 32);
    EXPECT_EQ(at420(0, 1, 4, 2), 64);
    // The mean of all four samples: (0 + 64 + 128 + 192) / 4 = 96.
    EXPECT_EQ(at420(1, 1, 4, 2), 96);
    // Column 1 lies halfway, giving 32 and 160 for the two rows, which then blend 3:1: (3 * 32 +
    // 160) / 4 = 64.
    EXPECT_EQ(at420(1, 1, 4, 1), 64);  // columns co-sited, rows centred
    EXPECT_EQ(at420(0, 0, 4, 0), 0);
    EXPECT_EQ(at420(1, 1, 4, 0), 48);   // centred both ways: weights 9, 3, 3, 1
    // The last column holds 64 and 192, so the result is (64 + 3 * 192) / 4 = 160.
    EXPECT_EQ(at420(2, 2, 3, 0), 160);  // odd width: the last column alone, rows blended 1:3
}

TEST(Av1ToRgbaTest, SubsampledPictureUsesTheSitedChroma) {
    // 4:2:0, two chroma columns: neutral on the left, strong red on the right. Co-sited chroma
    // puts luma column 1 halfway between the samples, centred chroma a quarter of the way.
    VAv1Picture p = ToRgbaPicture(4, 2, 8, 1, 1, false, 128, 128, 128);
    uint16_t* v = reinterpret_cast<uint16_t*>(p.planes[2].MutableData());
    // The V plane is two samples wide and one high, so this changes the right-hand chroma column
    // only.
    v[1] = 228;
    VByteBuffer px;
    p.chroma_sample_position = 2;
    ASSERT_TRUE(VAv1ToRgba(p, px, 6, 1));
    EXPECT_EQ(px.Data()[0], 128);
    // Byte 4 is the red of luma column 1. Its V is (128 + 228) / 2 = 178, which gives red 198,
    // against a clipped 255 in column 2. The value is saved because the next conversion reuses px.
    const uint8_t coSited = px.Data()[4];
    EXPECT_LT(coSited, px.Data()[8]);
    p.chroma_sample_position = 0;
    ASSERT_TRUE(VAv1ToRgba(p, px, 6, 1));
    EXPECT_EQ(px.Data()[0], 128);
    EXPECT_GT(px.Data()[4], 128);
    // Centred siting gives V = (3 * 128 + 228 + 2) >> 2 = 153 and red 163, between the neutral 128
    // and the co-sited 198.
    EXPECT_LT(px.Data()[4], coSited);
}

}  // namespace
