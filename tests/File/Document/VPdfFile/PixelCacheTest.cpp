// Pictures stored as JPEG are kept as their bytes at import and decoded when drawn, through the
// document's pixel cache: the drawing is the one the decoded pixels give, a picture is decoded
// once while it fits in what the image budget leaves, and the least recently drawn goes first.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfPixelCache.h"
#include "File/Image/VJpegFile.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <string>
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
