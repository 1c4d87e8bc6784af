// The encoder: its output checked by the reference tools and decoder, quality versus PSNR, and
// the size and quality rules.
#include "File/Image/JpegTestSupport.h"

#include "Base/Platform/VCpu.h"
#include "File/Image/VJpegEncoderSimd.h"
#include "File/Image/VJpegEntropy.h"
#include "File/Image/VJpegFile.h"
#include "File/Image/VJpegTables.h"
#include "File/Image/VJpegTransform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using vtest::ToBytes;

// Holds the encoder to outside and inside yardsticks. Photo and random noise supply the pixels;
// EncodeRgba's files go to the reference decoder, to jpeginfo and djpeg, and back through
// VJpegFile, with Psnr measuring the loss over colour only. PlainScan rebuilds the entropy-coded
// scan from the portable building blocks, so the encoder's faster route can be compared byte for
// byte. The AVX2 transform and quantiser are also run directly against their portable
// counterparts, and the last test pins down header bytes, clamping and refused sizes.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i++) {
        // Alpha is left out of both the sum and the count, since a JPEG does not carry it and the
        // decoded value would swamp the colour error.
        if (i % 4 == 3) continue;
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
        n++;
    }
    // Identical images would divide by zero, so 99 stands for a perfect match. Otherwise a mean
    // squared error of 6.5 gives 10 * log10(65025 / 6.5), about 40 dB.
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// A smooth photo-like image (gradients and soft shapes, little noise).
std::vector<uint8_t> Photo(int w, int h) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    vtest::Bytes noise = vtest::RandomBytes(size_t(w) * h, 77);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
            double fx = double(x) / w, fy = double(y) / h;
            // Red stays between 28 and 231 (128 - 100, and 128 + 100 + 3 of noise), so the cast to
            // a byte cannot wrap and put a false edge into the smooth picture.
            p[0] = uint8_t(128 + 100 * std::sin(6 * fx + 2 * fy) + (noise[size_t(y) * w + x] & 3));
            p[1] = uint8_t(128 + 90 * std::cos(5 * fy - 3 * fx));
            p[2] = uint8_t(60 + 150 * fx * fy);
            // Alpha varies on purpose, wrapping from x = 37 on (259 becomes 3), so the image can
            // show whether alpha leaks into the encoded colours.
            p[3] = uint8_t(x * 7);
        }
    }
    return rgba;
}

TEST(JpegEncode, ReferenceToolsAcceptOutputAndPsnrHolds) {
    // Neither side is a multiple of 8 or 16, so the right and bottom blocks need padding with both
    // samplings.
    const int w = 123, h = 77;
    std::vector<uint8_t> rgba = Photo(w, h);
    // The tool box's qualities with the PSNR (dB, RGB) each must reach on this image.
    const struct {
        int quality;
        double minPsnr;
    } levels[] = {{42, 36.0}, {62, 37.5}, {82, 40.0}};
    VTEST_REQUIRE_TOOL("jpeginfo");
    VTEST_REQUIRE_TOOL("djpeg");
    vtest::TempDir dir;
    // jpeginfo checks every file in one run at the end.
    std::vector<std::string> check = {"jpeginfo", "-c"};
    for (const auto& level : levels) {
        // 1 averages chroma over 2 x 2 pixels, 0 keeps it at full resolution. Both must reach the
        // same PSNR floor.
        for (int subsample : {1, 0}) {
            VByteBuffer out = VJpegFile::EncodeRgba(rgba.data(), w, h, level.quality, subsample);
            ASSERT_FALSE(out.IsEmpty());
            std::vector<uint8_t> file = ToBytes(out);
            jpegtest::RefImage ref;
            ASSERT_TRUE(jpegtest::RefDecode(file, ref));
            ASSERT_EQ(ref.width, w);
            ASSERT_EQ(ref.height, h);
            std::vector<uint8_t> refRgba = jpegtest::ToRgba(ref);
            double psnr = Psnr(refRgba, rgba);
            EXPECT_GE(psnr, level.minPsnr) << level.quality << " " << subsample;
            if (subsample) {
                // Within half a decibel of the reference encoder at the same quality and sampling.
                std::vector<uint8_t> rgb(size_t(w) * h * 3);
                // Copies three of every four bytes, because the reference encoder is given packed
                // RGB without alpha.
                for (size_t i = 0; i < size_t(w) * h; i++) memcpy(&rgb[i * 3], &rgba[i * 4], 3);
                jpegtest::RefImage theirs;
                ASSERT_TRUE(jpegtest::RefDecode(
                    jpegtest::RefEncode(rgb, w, h, JCS_RGB, JCS_YCbCr, level.quality), theirs));
                // The margin is one-sided: coming out better than the reference encoder is fine.
                EXPECT_GE(psnr, Psnr(jpegtest::ToRgba(theirs), rgba) - 0.5) << level.quality;
            }
            // Our decoder reads our files exactly as the reference does.
            VJpegFile jpeg;
            ASSERT_TRUE(jpeg.Parse(file.data(), int32_t(file.size())));
            EXPECT_EQ(ToBytes(jpeg.ToRgba()), refRgba);
            // The list already holds the command and its flag, so its size starts at 2 and the six
            // files become out2.jpg to out7.jpg, each under its own name.
            check.push_back(dir.File("out" + std::to_string(check.size()) + ".jpg"));
            ASSERT_TRUE(vtest::WriteFile(check.back(), file));
            vtest::ToolResult r = vtest::RunTool({"djpeg", "-ppm"}, file);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            // djpeg reports damaged data as warnings on standard error while still writing a
            // picture, so that stream must be empty too.
            EXPECT_TRUE(r.err.empty()) << r.err;
        }
    }
    vtest::ToolResult r = vtest::RunTool(check);
    EXPECT_EQ(r.exitCode, 0) << std::string(r.out.begin(), r.out.end());
}

// The scan of EncodeRgba built the plain way: whole padded planes, then per block
// VJpegForwardDct, VJpegQuantizeBlock and VJpegEncodeBlock into a VJpegBitWriter. Empty when
// the writer fails.
std::vector<uint8_t> PlainScan(const std::vector<uint8_t>& rgba, int w, int h, int quality, bool sub) {
    // Quantisation tables come from the same ScaleQuantTable as the encoder's, so this function
    // checks the scan and not the table scaling.
    int32_t lq[64], cq[64];
    VJpegFile::ScaleQuantTable(kJpegLumaQuant, quality, lq);
    VJpegFile::ScaleQuantTable(kJpegChromaQuant, quality, cq);
    VJpegHuffmanCodes ldc, lac, cdc, cac;
    // The last number is how many symbols the table has: 12 DC size categories (0 to 11) here and
    // 162 run/size symbols for AC.
    VJpegBuildHuffmanCodes(kJpegLumaDcBits, kJpegLumaDcValues, 12, ldc);
    VJpegBuildHuffmanCodes(kJpegLumaAcBits, kJpegLumaAcValues, 162, lac);
    VJpegBuildHuffmanCodes(kJpegChromaDcBits, kJpegChromaDcValues, 12, cdc);
    VJpegBuildHuffmanCodes(kJpegChromaAcBits, kJpegChromaAcValues, 162, cac);
    // Rounds each side up to whole MCUs: a width of 17 becomes 32 when subsampling and 24 when
    // not.
    const int mcu = sub ? 16 : 8, pw = (w + mcu - 1) / mcu * mcu, ph = (h + mcu - 1) / mcu * mcu;
    std::vector<int> y(size_t(pw) * ph), cb(y.size()), cr(y.size());
    for (int j = 0; j < ph; j++) {
        for (int i = 0; i < pw; i++) {
            // Past the right or bottom edge the nearest real pixel is repeated, which defines the
            // padding the encoder must reproduce.
            const uint8_t* p = &rgba[(size_t(std::min(j, h - 1)) * w + std::min(i, w - 1)) * 4];
            const int r = p[0], g = p[1], b = p[2];
            // Fixed point with 16 fraction bits. The weights add up to 65536, so white stays
            // exactly 255, and 32768 rounds to nearest.
            y[size_t(j) * pw + i] = (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
            // The weights add up to 0, so greys land on 128. The constant is 128 * 65536 + 32767,
            // one below a true half: pure blue gives 16777215 >> 16 = 255, where one more would
            // give 256.
            cb[size_t(j) * pw + i] = (32768 * b - 11059 * r - 21709 * g + 8421375) >> 16;
            cr[size_t(j) * pw + i] = (32768 * r - 27439 * g - 5329 * b + 8421375) >> 16;
        }
    }
    auto chroma = [&](const std::vector<int>& plane, int x, int yy) {
        if (!sub) return plane[size_t(yy) * pw + x];
        // Coordinates here are in chroma samples, hence the doubling. The planes are padded to
        // multiples of 16, so the right and lower neighbours exist even at the last sample.
        const size_t at = size_t(2 * yy) * pw + 2 * x;
        // Adding 2 rounds to nearest with halves going up: 1, 1, 2, 2 sums to 6 and gives 8 / 4 =
        // 2.
        return (plane[at] + plane[at + 1] + plane[at + pw] + plane[at + pw + 1] + 2) / 4;
    };
    VJpegBitWriter writer;
    // One DC predictor per component, kept for the whole scan. Resetting or sharing them would
    // change the coded differences.
    int32_t pred[3] = {0, 0, 0};
    auto block = [&](int component, int x0, int y0) {
        int16_t b[64];
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 8; c++)
                b[r * 8 + c] = int16_t(component == 0   ? y[size_t(y0 + r) * pw + x0 + c]
                                       : component == 1 ? chroma(cb, x0 + c, y0 + r)
                                                        : chroma(cr, x0 + c, y0 + r));
        // Samples go in as 0..255 because the transform subtracts 128 itself. It works in place,
        // so quantising and coding must follow in this order.
        VJpegForwardDct(b);
        VJpegQuantizeBlock(b, component == 0 ? lq : cq);
        VJpegEncodeBlock(writer, b, pred[component], component == 0 ? ldc : cdc, component == 0 ? lac : cac);
    };
    for (int my = 0; my < ph / mcu; my++) {
        for (int mx = 0; mx < pw / mcu; mx++) {
            // Luma blocks run left to right, then down: k = 0, 1, 2, 3 start at (0,0), (8,0),
            // (0,8), (8,8) within a 16 x 16 MCU.
            for (int k = 0; k < (sub ? 4 : 1); k++) block(0, mx * mcu + (k & 1) * 8, my * mcu + (k >> 1) * 8);
            // An MCU holds one 8 x 8 block of each chroma component with either sampling, so the
            // step is 8 and not mcu; the chroma lambda maps it back to pixels.
            block(1, mx * 8, my * 8);
            block(2, mx * 8, my * 8);
        }
    }
    // Flush pads and writes out the last partial byte, so it has to precede both the failure check
    // and the copy.
    writer.Flush();
    if (!writer.ok) return {};
    return std::vector<uint8_t>(writer.buffer.Data(), writer.buffer.Data() + writer.count);
}

// The encoder's strip conversion, division-free quantisation and word-wise bit writer give the
// bytes of the plain composition, at MCU-aligned and ragged sizes, both samplings, the qualities
// of the tool box and the extremes (quality 100 on noise overflows the AC codes: both fail).
// With the vector DCT and with the portable one.
TEST(JpegEncode, ScanEqualsPlainComposition) {
    // Covers an image smaller than a block, exact block and MCU sizes, sizes one past a boundary,
    // and thin strips where one side is mostly padding.
    const struct {
        int w, h;
    } sizes[] = {{1, 1}, {8, 8}, {16, 16}, {17, 9}, {33, 31}, {123, 77}, {250, 3}, {5, 130}};
    for (bool vector : {true, false}) {
        // Setting the AVX2 bit in the mask hides that feature, so the second round takes the
        // portable DCT. Zero hides nothing.
        const uint32_t previous = VCpuSetFeatureMaskForTesting(vector ? 0 : (1u << kVCpuAvx2));
        for (const auto& size : sizes) {
            std::vector<uint8_t> photo = Photo(size.w, size.h);
            vtest::Bytes noise =
                vtest::RandomBytes(size_t(size.w) * size.h * 4, uint64_t(size.w) * 31 + size.h);
            for (const std::vector<uint8_t>& image :
                 {photo, std::vector<uint8_t>(noise.begin(), noise.end())}) {
                for (int quality : {1, 22, 62, 82, 100}) {
                    for (int sub : {1, 0}) {
                        VByteBuffer out = VJpegFile::EncodeRgba(image.data(), size.w, size.h, quality, sub);
                        std::vector<uint8_t> scan = PlainScan(image, size.w, size.h, quality, sub != 0);
                        SCOPED_TRACE(testing::Message()
                                     << size.w << "x" << size.h << " q" << quality << " sub" << sub);
                        // PlainScan returns nothing only when a coefficient has no code, as an
                        // image has at least one MCU to write. The encoder must then refuse as
                        // well and not emit a broken file.
                        if (scan.empty()) {
                            EXPECT_TRUE(out.IsEmpty());
                            continue;
                        }
                        // The headers take 623 bytes at any size and quality, and the EOI marker
                        // takes the last 2. A change to the header segments must update this
                        // offset here and below.
                        ASSERT_EQ(out.Size(), 623 + scan.size() + 2);
                        EXPECT_EQ(std::vector<uint8_t>(out.Data() + 623, out.Data() + 623 + scan.size()),
                                  scan);
                        EXPECT_EQ(out.Data()[out.Size() - 1], 0xd9);
                    }
                }
            }
        }
        // The mask is global state, so the earlier value goes back before the next round and the
        // tests that follow.
        VCpuSetFeatureMaskForTesting(previous);
    }
}

// The AVX2 forward DCT equals the portable one on random blocks and on the blocks that drive each
// coefficient to its extremes (0 or 255 by the sign of its basis function, and the opposite), where
// 32-bit intermediates would overflow first.
TEST(JpegEncode, VectorDctEqualsPortable) {
    if (!VJpegForwardDctAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor: vector DCT not tested";
    std::vector<std::vector<uint8_t>> blocks;
    const double pi = std::acos(-1.0);
    for (int u = 0; u < 8; u++) {
        for (int v = 0; v < 8; v++) {
            std::vector<uint8_t> high(64), low(64);
            for (int y = 0; y < 8; y++) {
                for (int x = 0; x < 8; x++) {
                    // A coefficient is the sum of samples times this basis pattern, with u the
                    // vertical and v the horizontal frequency. Matching 255 to the positive places
                    // gives its maximum, the inverse its minimum. For u = v = 0 the blocks are
                    // flat, with DC (255 - 128) * 8 = 1016 and -1024.
                    const double basis =
                        std::cos((2 * x + 1) * v * pi / 16) * std::cos((2 * y + 1) * u * pi / 16);
                    high[y * 8 + x] = basis >= 0 ? 255 : 0;
                    low[y * 8 + x] = basis >= 0 ? 0 : 255;
                }
            }
            blocks.push_back(high);
            blocks.push_back(low);
        }
    }
    vtest::Bytes noise = vtest::RandomBytes(64 * 2000, 5);
    for (size_t i = 0; i < 2000; i++)
        blocks.emplace_back(noise.begin() + i * 64, noise.begin() + i * 64 + 64);
    for (size_t i = 0; i < blocks.size(); i++) {
        // Read at a stride, as from a strip of rows.
        std::vector<uint8_t> strip(8 * 40, 0x5a);
        // Starting at 3 with a stride of 40 keeps the row offsets odd, so the vector code cannot
        // count on aligned rows.
        for (int r = 0; r < 8; r++) memcpy(&strip[r * 40 + 3], &blocks[i][r * 8], 8);
        int16_t expected[64], actual[64];
        // The portable transform overwrites its 16-bit input, while the vector one reads bytes and
        // writes elsewhere, so the samples are widened first.
        for (int k = 0; k < 64; k++) expected[k] = blocks[i][k];
        VJpegForwardDct(expected);
        VJpegForwardDctAvx2(strip.data() + 3, 40, actual);
        ASSERT_EQ(memcmp(expected, actual, sizeof(actual)), 0) << "block " << i;
    }
}

// The AVX2 quantisation equals VJpegQuantizeBlock for every quality's tables on coefficients up to
// the largest an 8-bit DCT gives (and beyond, to 2^12 - 256), and declines a larger one.
TEST(JpegEncode, VectorQuantizeEqualsPortable) {
    if (!VJpegForwardDctAvx2Usable())
        GTEST_SKIP() << "no AVX2 on this processor: vector quantisation not tested";
    vtest::Bytes noise = vtest::RandomBytes(64 * 2 * 50, 9);
    for (int quality = 1; quality <= 100; quality++) {
        for (const int32_t* base : {kJpegLumaQuant, kJpegChromaQuant}) {
            int32_t table[64];
            VJpegFile::ScaleQuantTable(base, quality, table);
            uint32_t multiplier[64], half[64];
            for (int k = 0; k < 64; k++) {
                // A reciprocal scaled by 2^20 and rounded up, to multiply by instead of dividing:
                // entry 3 gives 1048578 / 3 = 349526. A table entry of 0 would divide by zero
                // here.
                multiplier[k] = ((1u << 20) + uint32_t(table[k]) - 1) / uint32_t(table[k]);
                half[k] = uint32_t(table[k]) / 2;
            }
            for (int b = 0; b < 50; b++) {
                int16_t coef[64];
                for (int k = 0; k < 64; k++) {
                    const int raw =
                        noise[(size_t(b) * 64 + k) * 2] | (noise[(size_t(b) * 64 + k) * 2 + 1] << 8);
                    coef[k] = int16_t(raw % 7681 - 3840);  // -3840 .. 3840
                }
                // Random values may miss the limits, so each block gets one coefficient at an
                // extreme, at a position that moves with b and a sign that alternates.
                coef[b % 64] = int16_t(b & 1 ? 3840 : -3840);
                int16_t expected[64];
                memcpy(expected, coef, sizeof(coef));
                VJpegQuantizeBlock(expected, table);
                int32_t actual[64];
                ASSERT_TRUE(VJpegQuantizeAvx2(coef, multiplier, half, actual)) << quality;
                for (int k = 0; k < 64; k++) ASSERT_EQ(actual[k], expected[k]) << quality << " " << coef[k];
            }
            int16_t big[64] = {};
            // A single outlier of -2^12 among zeros must be enough for a refusal, so callers have
            // to look at the return value before using the output.
            big[5] = int16_t(-4096);
            int32_t out[64];
            EXPECT_FALSE(VJpegQuantizeAvx2(big, multiplier, half, out));
        }
    }
}

TEST(JpegEncode, HeadersAndRules) {
    // The pixel is fully transparent, yet its colour must survive the round trip.
    const uint8_t pixel[4] = {200, 30, 90, 0};
    VByteBuffer one = VJpegFile::EncodeRgba(pixel, 1, 1, 75, 1);
    ASSERT_FALSE(one.IsEmpty());
    // SOI, then an APP0 segment of length 16 that opens with the zero-terminated JFIF tag.
    const uint8_t head[] = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0};
    ASSERT_EQ(memcmp(one.Data(), head, sizeof(head)), 0);
    VJpegFile jpeg;
    ASSERT_TRUE(jpeg.Parse(one.Data(), int32_t(one.Size())));
    EXPECT_EQ(jpeg.width, 1);
    EXPECT_EQ(jpeg.componentCount, 3);
    // Quality 75: first luminance entry (50 * 16 + 50) / 100 = 8, in the first DQT after its Tq byte.
    const VJpegSegment* dqt = jpeg.FindSegment(0xdb);
    ASSERT_NE(dqt, nullptr);
    EXPECT_EQ(dqt->payload.Data()[1], 8);
    std::vector<uint8_t> decoded = ToBytes(jpeg.ToRgba());
    ASSERT_EQ(decoded.size(), 4u);
    EXPECT_NEAR(decoded[0], 200, 6);
    EXPECT_NEAR(decoded[1], 30, 6);
    EXPECT_NEAR(decoded[2], 90, 6);

    // Quality is clamped at both ends; alpha never matters.
    std::vector<uint8_t> img = Photo(20, 20);
    std::vector<uint8_t> opaque = img;
    for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    EXPECT_EQ(ToBytes(VJpegFile::EncodeRgba(img.data(), 20, 20, 0, 1)),
              ToBytes(VJpegFile::EncodeRgba(img.data(), 20, 20, 1, 1)));
    // One comparison covers two rules: 250 must act as 100, and the two images differ in alpha
    // alone.
    EXPECT_EQ(ToBytes(VJpegFile::EncodeRgba(img.data(), 20, 20, 100, 0)),
              ToBytes(VJpegFile::EncodeRgba(opaque.data(), 20, 20, 250, 0)));
    int32_t table[64];
    // The scale is 200 - 2 * quality in this range, so 100 gives 0 and each entry is raised to 1,
    // since a divisor of 0 is not allowed.
    VJpegFile::ScaleQuantTable(kJpegLumaQuant, 100, table);
    for (int32_t v : table) EXPECT_EQ(v, 1);
    // Quality 50 scales by 100 percent: (16 * 100 + 50) / 100 = 16, so the base table comes back
    // unchanged.
    VJpegFile::ScaleQuantTable(kJpegLumaQuant, 50, table);
    EXPECT_EQ(memcmp(table, kJpegLumaQuant, sizeof(table)), 0);

    // Size limits.
    EXPECT_TRUE(VJpegFile::EncodeRgba(pixel, 65536, 1, 75, 1).IsEmpty());
    EXPECT_TRUE(VJpegFile::EncodeRgba(pixel, 0, 1, 75, 1).IsEmpty());
    EXPECT_TRUE(VJpegFile::EncodeRgba(nullptr, 1, 1, 75, 1).IsEmpty());
    // Both sides fit JPEG's 16-bit fields, yet 16385 * 16385 = 268468225 pixels, just over 2^28,
    // is refused. The refusal must come before any pixel is read, as the source holds only one.
    EXPECT_TRUE(VJpegFile::EncodeRgba(pixel, 16385, 16385, 75, 1).IsEmpty());
    // A 2 x 1 image needs 8 bytes and this buffer has 4, so EncodeCore must compare the buffer's
    // size with the dimensions.
    VByteBuffer small = VByteBuffer::FromBytes(pixel, 4);
    VByteBuffer out;
    EXPECT_FALSE(VJpegFile::EncodeCore(2, 1, small, 75, out, 1));
}

}  // namespace
