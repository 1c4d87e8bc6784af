// Pictures stored as JPEG are kept as their bytes at import and decoded when drawn, through the
// document's pixel cache: the drawing is the one the decoded pixels give, a picture is decoded
// once while it fits in what the image budget leaves, and the least recently drawn goes first.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfPixelCache.h"
#include "File/Image/VJpegFile.h"
#include "PdfTestFiles.h"
#include "support/TestSupport.h"

#include "File/Image/VImageDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// A 16 x 8 JPEG of one colour per picture (1 KiB of RGBA decoded).
VByteBuffer PixelCacheJpeg(uint8_t shade) {
    std::vector<uint8_t> rgba(16 * 8 * 4, 255);
    for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = rgba[i + 1] = shade;
    return VJpegFile::EncodeRgba(rgba.data(), 16, 8, 90, 1);
}

VPdfImage PixelCacheImage(uint8_t shade) {
    VPdfImage image;
    image.jpeg = PixelCacheJpeg(shade);
    image.pixelWidth = 16;
    image.pixelHeight = 8;
    return image;
}

}  // namespace

TEST(PdfPixelCache, DecodesOnceAndEvictsTheLeastRecentlyUsedByRoom) {
    VPdfPixelCache cache;
    const VPdfImage a = PixelCacheImage(10), b = PixelCacheImage(120), c = PixelCacheImage(240);
    ASSERT_FALSE(a.jpeg.IsEmpty());
    constexpr int64_t kOne = 16 * 8 * 4;
    VByteBuffer first, again, direct;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(cache.Pixels(a, 2 * kOne, first, &w, &h));
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
    ASSERT_TRUE(VPdfImagePixels(a, direct, &w, &h));
    EXPECT_TRUE(first == direct);
    ASSERT_TRUE(cache.Pixels(a, 2 * kOne, again, &w, &h));
    EXPECT_EQ(again.Data(), first.Data()) << "a second drawing decodes again";
    EXPECT_EQ(cache.Count(), 1);
    EXPECT_EQ(cache.Bytes(), kOne);

    VByteBuffer pixels;
    ASSERT_TRUE(cache.Pixels(b, 2 * kOne, pixels, &w, &h));
    ASSERT_TRUE(cache.Pixels(a, 2 * kOne, pixels, &w, &h));  // a is now the most recent
    ASSERT_TRUE(cache.Pixels(c, 2 * kOne, pixels, &w, &h));  // b goes
    EXPECT_EQ(cache.Count(), 2);
    EXPECT_EQ(cache.Bytes(), 2 * kOne);
    ASSERT_TRUE(cache.Pixels(a, 2 * kOne, again, &w, &h));
    EXPECT_EQ(again.Data(), first.Data()) << "the most recently drawn picture was evicted";

    // Less room than one picture: drawn, not kept; less room than what is kept: the rest goes.
    ASSERT_TRUE(cache.Pixels(b, kOne - 1, pixels, &w, &h));
    EXPECT_TRUE(cache.Count() == 2 && cache.Bytes() == 2 * kOne);
    ASSERT_TRUE(cache.Pixels(b, kOne, pixels, &w, &h));
    EXPECT_EQ(cache.Count(), 1);
    EXPECT_EQ(cache.Bytes(), kOne);

    // Pictures with their own pixels, or bytes that do not decode, are not kept.
    VPdfImage own;
    own.pixels = VByteBuffer::Zeroed(uint32_t(kOne));
    own.pixelWidth = 16;
    own.pixelHeight = 8;
    ASSERT_TRUE(cache.Pixels(own, 4 * kOne, pixels, &w, &h));
    EXPECT_EQ(pixels.Data(), own.pixels.Data());
    VPdfImage broken;
    broken.jpeg = VByteBuffer::FromBytes("\xFF\xD8\xFF", 3);
    EXPECT_FALSE(cache.Pixels(broken, 4 * kOne, pixels, &w, &h));
    EXPECT_EQ(cache.Count(), 1);
    cache.Clear();
    EXPECT_EQ(cache.Count(), 0);
    EXPECT_EQ(cache.Bytes(), 0);
}

// A loaded JPEG picture holds no pixels; drawn, it looks as the decoded picture does, and the
// document keeps its pixels within the budget's room only.
TEST(PdfPixelCache, LoadedJpegIsDecodedWhenDrawn) {
    const VByteBuffer jpeg = PixelCacheJpeg(60);
    ASSERT_FALSE(jpeg.IsEmpty());
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R "
                   "/Resources << /XObject << /J 5 0 R >> >> >>");
    b.AddStream(4, "", "q 160 0 0 80 20 10 cm /J Do Q");
    // The dictionary's size is wrong on purpose: the frame's size is the one decoded.
    b.AddStream(5,
                "/Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceRGB "
                "/BitsPerComponent 8 /Filter /DCTDecode",
                std::string(reinterpret_cast<const char*>(jpeg.Data()), jpeg.Size()));
    b.FinishClassic("/Root 1 0 R");
    VPdfFile document;
    ASSERT_TRUE(document.LoadFromBuffer(reinterpret_cast<const uint8_t*>(b.File().data()),
                                        int32_t(b.File().size()), nullptr));
    ASSERT_EQ(document.pages[0].images.Count(), 1);
    const VPdfImage& image = document.pages[0].images[0];
    EXPECT_TRUE(image.pixels.IsEmpty());
    EXPECT_EQ(image.pixelWidth, 16);
    EXPECT_EQ(image.pixelHeight, 8);
    EXPECT_EQ(document.imageBudget.used, 0);

    VByteBuffer lazy, again, eager;
    ASSERT_TRUE(document.RenderPageRgba(0, 200, 100, 0, 0, lazy));
    EXPECT_EQ(document.pixelCache.Count(), 1);
    ASSERT_TRUE(document.RenderPageRgba(0, 200, 100, 0, 0, again));
    EXPECT_EQ(document.pixelCache.Count(), 1);
    EXPECT_TRUE(lazy == again);
    EXPECT_NE(lazy.Data()[(50 * 200 + 100) * 4], 255) << "the picture is not drawn";

    // The same page holding the decoded pixels draws the same.
    VPdfImage& decoded = document.pages[0].images[0];
    int32_t w = 0, h = 0;
    ASSERT_TRUE(VPdfImagePixels(decoded, decoded.pixels, &w, &h));
    ASSERT_TRUE(document.RenderPageRgba(0, 200, 100, 0, 0, eager));
    EXPECT_TRUE(lazy == eager);

    // No room left by the budget: drawn every time, kept never.
    VPdfFile tight;
    ASSERT_TRUE(tight.LoadFromBuffer(reinterpret_cast<const uint8_t*>(b.File().data()),
                                     int32_t(b.File().size()), nullptr));
    tight.imageBudget.limit = 0;
    ASSERT_TRUE(tight.RenderPageRgba(0, 200, 100, 0, 0, again));
    EXPECT_TRUE(lazy == again);
    EXPECT_EQ(tight.pixelCache.Count(), 0);
}

// A picture drawn smaller than its pixels is decoded for that drawing (reduced, or to the pixels
// the drawing reads): such an entry serves that drawing size only and costs its own bytes; the
// whole picture serves every size and replaces the smaller entries of its picture.
TEST(PdfPixelCache, SmallerDrawingsKeepWhatTheyRead) {
    VPdfPixelCache cache;
    const VPdfImage a = PixelCacheImage(90);
    constexpr int64_t kWhole = 16 * 8 * 4;
    VByteBuffer quarter, again, other, whole, pixels;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(cache.Pixels(a, kWhole, 8, 4, quarter, &w, &h));
    EXPECT_TRUE(w == 8 && h == 4);
    EXPECT_EQ(cache.Bytes(), 8 * 4 * 4);
    ASSERT_TRUE(cache.Pixels(a, kWhole, 8, 4, again, &w, &h));
    EXPECT_EQ(again.Data(), quarter.Data()) << "the same drawing size decodes again";
    // Larger than the picture in one side: that side is whole.
    ASSERT_TRUE(cache.Pixels(a, kWhole, 8, 300, other, &w, &h));
    EXPECT_TRUE(w == 8 && h == 8);
    EXPECT_EQ(cache.Count(), 2);
    EXPECT_EQ(cache.Bytes(), 8 * 4 * 4 + 8 * 8 * 4);

    ASSERT_TRUE(cache.Pixels(a, kWhole, 16, 8, whole, &w, &h));
    EXPECT_TRUE(w == 16 && h == 8);
    EXPECT_EQ(cache.Count(), 1);
    EXPECT_EQ(cache.Bytes(), kWhole);
    ASSERT_TRUE(cache.Pixels(a, kWhole, 3, 2, pixels, &w, &h));
    EXPECT_EQ(pixels.Data(), whole.Data()) << "the whole picture does not serve a smaller drawing";
    EXPECT_TRUE(w == 16 && h == 8);

    // Room for a small sample but not for the whole picture.
    VPdfPixelCache tight;
    ASSERT_TRUE(tight.Pixels(a, 8 * 4 * 4, 8, 4, pixels, &w, &h));
    EXPECT_EQ(tight.Count(), 1);
    ASSERT_TRUE(tight.Pixels(a, 8 * 4 * 4, 16, 8, pixels, &w, &h));
    EXPECT_TRUE(w == 16 && h == 8);
    EXPECT_EQ(tight.Count(), 1);
    EXPECT_EQ(tight.Bytes(), 8 * 4 * 4);
}

namespace {

// JPEG files of the decoder's main roads: 4:2:0 and 4:4:4 baseline, progressive, grey, CMYK.
std::vector<std::pair<std::string, VByteBuffer>> SampledDrawingJpegs(int32_t w, int32_t h) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 255);
    vtest::Bytes noise = vtest::RandomBytes(rgba.size(), 7);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x * 255 / w + (noise[size_t(p - rgba.data())] & 31));
            p[1] = uint8_t(y * 255 / h);
            p[2] = uint8_t((x ^ y) * 5);
        }
    std::vector<std::pair<std::string, VByteBuffer>> files;
    files.emplace_back("4:2:0", VJpegFile::EncodeRgba(rgba.data(), w, h, 90, 1));
    files.emplace_back("4:4:4", VJpegFile::EncodeRgba(rgba.data(), w, h, 90, 0));
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    vtest::Bytes input(ppm.begin(), ppm.end());
    for (size_t i = 0; i < rgba.size(); i += 4) input.insert(input.end(), &rgba[i], &rgba[i] + 3);
    const std::pair<std::string, std::vector<std::string>> tools[] = {
        {"progressive", {"cjpeg", "-progressive"}},
        {"grey", {"cjpeg", "-grayscale"}},
        {"cmyk", {"convert", "ppm:-", "-colorspace", "CMYK", "jpg:-"}},
    };
    for (const auto& [name, argv] : tools) {
        vtest::ToolResult r = vtest::RunTool(argv, input);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        files.emplace_back(name, VByteBuffer::FromBytes(r.out.data(), uint32_t(r.out.size())));
    }
    return files;
}

}  // namespace

// Pictures kept as JPEG bytes draw byte for byte as their decoded pixels do at every drawing size
// more than half theirs in a side (smaller, equal, larger, mixed, odd ratios), partly off the canvas
// and on turned pages. Drawn at most half their size they are decoded reduced: the drawing then
// stays near the whole picture's (its nearest-neighbour pick of single pixels against cell means).
TEST(PdfPixelCache, SampledDecodeDrawsAsTheWholePicture) {
    VTEST_REQUIRE_TOOL("cjpeg");
    VTEST_REQUIRE_TOOL("convert");
    constexpr int32_t kWidth = 61, kHeight = 43;
    struct Box {
        float x, y, width, height;
    };
    // On a 100 x 100 page drawn at 100 x 100 pixels a box's size is its size in pixels.
    const Box boxes[] = {
        {10, 10, 30, 20}, {5, 7, 61, 43}, {0, 0, 100, 100}, {3, 4, 47, 13},     {20, 20, 60, 42},
        {50, 50, 1, 1},   {2, 30, 5, 40}, {0, 40, 100, 3},  {-20, -10, 50, 30}, {80, 70, 45, 45},
    };
    struct Drawing {
        int32_t width, height, rotation;
    };
    const Drawing drawings[] = {{100, 100, 0}, {37, 59, 0}, {250, 180, 0}, {73, 151, 90}, {64, 64, 270}};
    for (const auto& [name, jpeg] : SampledDrawingJpegs(kWidth, kHeight)) {
        ASSERT_FALSE(jpeg.IsEmpty()) << name;
        VPdfFile lazy, eager;
        for (const Box& box : boxes) {
            VPdfImage image;
            image.x = box.x;
            image.y = box.y;
            image.width = box.width;
            image.height = box.height;
            image.jpeg = jpeg;
            image.pixelWidth = kWidth;
            image.pixelHeight = kHeight;
            ASSERT_GE(lazy.AddBlankPage(100, 100), 0);
            ASSERT_TRUE(lazy.GetPage(lazy.PageCount() - 1)->AddImage(image));
            int32_t w = 0, h = 0;
            ASSERT_TRUE(VPdfImagePixels(image, image.pixels, &w, &h)) << name;
            ASSERT_TRUE(w == kWidth && h == kHeight) << name;
            ASSERT_GE(eager.AddBlankPage(100, 100), 0);
            ASSERT_TRUE(eager.GetPage(eager.PageCount() - 1)->AddImage(image));
        }
        VByteBuffer first;
        ASSERT_TRUE(lazy.RenderPageRgba(0, 100, 100, 0, 0, first));
        // 30 x 20 of 61 x 43: reduced twice, 31 x 22.
        EXPECT_EQ(lazy.pixelCache.Bytes(), 31 * 22 * 4) << name << ": the drawing did not keep its decode";
        for (int32_t page = 0; page < lazy.PageCount(); ++page) {
            for (const Drawing& d : drawings) {
                VByteBuffer drawn, expected;
                ASSERT_TRUE(lazy.RenderPageRgba(page, d.width, d.height, d.rotation, 0, drawn));
                ASSERT_TRUE(eager.RenderPageRgba(page, d.width, d.height, d.rotation, 0, expected));
                // The box's size in canvas pixels: a turned page lays its width along the height.
                const bool turned = d.rotation % 180 != 0;
                const float sx = float(turned ? d.height : d.width) / 100,
                            sy = float(turned ? d.width : d.height) / 100;
                const Box& box = boxes[page];
                const int32_t reduction = VImageDecoder::JpegReductionForDrawing(
                    kWidth, kHeight, int32_t(box.width * sx + 0.5f), int32_t(box.height * sy + 0.5f));
                if (reduction == 1) {
                    EXPECT_TRUE(drawn == expected) << name << ", box " << page << ", drawn " << d.width
                                                   << " x " << d.height << " turned " << d.rotation;
                    continue;
                }
                ASSERT_EQ(drawn.Size(), expected.Size());
                int64_t difference = 0, painted = 0;
                for (uint32_t i = 0; i < drawn.Size(); i += 4) {
                    if (expected.Data()[i] == 255 && expected.Data()[i + 1] == 255 &&
                        expected.Data()[i + 2] == 255)
                        continue;
                    ++painted;
                    for (uint32_t c = 0; c < 3; ++c)
                        difference += std::abs(drawn.Data()[i + c] - expected.Data()[i + c]);
                }
                // Within 20 levels on average over the painted pixels: the picture's blue is
                // (x ^ y) * 5, as busy as a picture gets, where a single pixel and a cell's mean
                // part most (measured up to 14.4); a misplaced or wrong picture is far off.
                EXPECT_LE(difference, painted * 3 * 20)
                    << double(difference) / painted / 3 << " " << name << ", box " << page << ", drawn "
                    << d.width << " x " << d.height << " turned " << d.rotation;
            }
        }
    }
}
