// The encoder: its output checked by the reference tools and decoder, quality versus PSNR, and
// the size and quality rules.
#include "File/Image/JpegTestSupport.h"

#include "File/Image/VJpegFile.h"
#include "File/Image/VJpegTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const VByteBuffer& b) {
    return std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i++) {
        if (i % 4 == 3) continue;
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
        n++;
    }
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
            p[0] = uint8_t(128 + 100 * std::sin(6 * fx + 2 * fy) + (noise[size_t(y) * w + x] & 3));
            p[1] = uint8_t(128 + 90 * std::cos(5 * fy - 3 * fx));
            p[2] = uint8_t(60 + 150 * fx * fy);
            p[3] = uint8_t(x * 7);
        }
    }
    return rgba;
}

TEST(JpegEncode, ReferenceToolsAcceptOutputAndPsnrHolds) {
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
        for (int subsample : {1, 0}) {
            VByteBuffer out = VJpegFile::EncodeRgba(rgba.data(), w, h, level.quality, subsample);
            ASSERT_FALSE(out.IsEmpty());
            std::vector<uint8_t> file = Bytes(out);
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
                for (size_t i = 0; i < size_t(w) * h; i++) memcpy(&rgb[i * 3], &rgba[i * 4], 3);
                jpegtest::RefImage theirs;
                ASSERT_TRUE(jpegtest::RefDecode(
                    jpegtest::RefEncode(rgb, w, h, JCS_RGB, JCS_YCbCr, level.quality), theirs));
                EXPECT_GE(psnr, Psnr(jpegtest::ToRgba(theirs), rgba) - 0.5) << level.quality;
            }
            // Our decoder reads our files exactly as the reference does.
            VJpegFile jpeg;
            ASSERT_TRUE(jpeg.Parse(file.data(), int32_t(file.size())));
            EXPECT_EQ(Bytes(jpeg.ToRgba()), refRgba);
            check.push_back(dir.File("out" + std::to_string(check.size()) + ".jpg"));
            ASSERT_TRUE(vtest::WriteFile(check.back(), file));
            vtest::ToolResult r = vtest::RunTool({"djpeg", "-ppm"}, file);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(r.err.empty()) << r.err;
        }
    }
    vtest::ToolResult r = vtest::RunTool(check);
    EXPECT_EQ(r.exitCode, 0) << std::string(r.out.begin(), r.out.end());
}

TEST(JpegEncode, HeadersAndRules) {
    const uint8_t pixel[4] = {200, 30, 90, 0};
    VByteBuffer one = VJpegFile::EncodeRgba(pixel, 1, 1, 75, 1);
    ASSERT_FALSE(one.IsEmpty());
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
    std::vector<uint8_t> decoded = Bytes(jpeg.ToRgba());
    ASSERT_EQ(decoded.size(), 4u);
    EXPECT_NEAR(decoded[0], 200, 6);
    EXPECT_NEAR(decoded[1], 30, 6);
    EXPECT_NEAR(decoded[2], 90, 6);

    // Quality is clamped at both ends; alpha never matters.
    std::vector<uint8_t> img = Photo(20, 20);
    std::vector<uint8_t> opaque = img;
    for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    EXPECT_EQ(Bytes(VJpegFile::EncodeRgba(img.data(), 20, 20, 0, 1)),
              Bytes(VJpegFile::EncodeRgba(img.data(), 20, 20, 1, 1)));
    EXPECT_EQ(Bytes(VJpegFile::EncodeRgba(img.data(), 20, 20, 100, 0)),
              Bytes(VJpegFile::EncodeRgba(opaque.data(), 20, 20, 250, 0)));
    int32_t table[64];
    VJpegFile::ScaleQuantTable(kJpegLumaQuant, 100, table);
    for (int32_t v : table) EXPECT_EQ(v, 1);
    VJpegFile::ScaleQuantTable(kJpegLumaQuant, 50, table);
    EXPECT_EQ(memcmp(table, kJpegLumaQuant, sizeof(table)), 0);

    // Size limits.
    EXPECT_TRUE(VJpegFile::EncodeRgba(pixel, 65536, 1, 75, 1).IsEmpty());
    EXPECT_TRUE(VJpegFile::EncodeRgba(pixel, 0, 1, 75, 1).IsEmpty());
    EXPECT_TRUE(VJpegFile::EncodeRgba(nullptr, 1, 1, 75, 1).IsEmpty());
    EXPECT_TRUE(VJpegFile::EncodeRgba(pixel, 16385, 16385, 75, 1).IsEmpty());
    VByteBuffer small = VByteBuffer::FromBytes(pixel, 4);
    VByteBuffer out;
    EXPECT_FALSE(VJpegFile::EncodeCore(2, 1, small, 75, out, 1));
}

}  // namespace
