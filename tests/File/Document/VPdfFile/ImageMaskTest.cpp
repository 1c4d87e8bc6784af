// Image masks of ISO 32000-1 §8.9.6: colour-key masking (/Mask as ranges of samples) and stencil
// masking (/Mask as an image mask), drawn by our raster renderer over a blue page and by pdftoppm.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace image_mask {

// A 40 x 20 point page painted blue, then image 5 drawn over all of it (8 x 4 samples, each a
// 5-point square); object 6 is extra (a stencil mask).
std::string MaskedPage(const std::string& dict, const std::string& data, const std::string& maskObject = "") {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(
        3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 40 20] /Contents 4 0 R /Resources << /XObject << "
           "/Im 5 0 R >> >> >>");
    b.AddStream(4, "", "0 0 1 rg 0 0 40 20 re f q 40 0 0 20 0 0 cm /Im Do Q");
    b.AddStream(5, "/Type /XObject /Subtype /Image /Width 8 /Height 4 " + dict, data);
    if (!maskObject.empty())
        b.AddStream(6, "/Type /XObject /Subtype /Image /ImageMask true /Width 8 /Height 4", maskObject);
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

TEST(PdfImageMask, ColourKeyAndStencilMasksLetThePageShowThrough) {
    // Rows of RGB samples: red where x + y is even, green elsewhere.
    std::string rgb;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            rgb += (x + y) % 2 == 0 ? std::string("\xF5\x02\x03", 3) : std::string("\x00\xC8\x00", 3);
    // 4-bit gray: sample x per row (0..7), keyed out from 2 to 5.
    std::string gray;
    for (int y = 0; y < 4; ++y) gray += std::string("\x01\x23\x45\x67", 4);
    // Stencil rows: 1 (not painted) on the left half.
    const std::string stencil(4, '\xF0');
    const struct {
        const char* what;
        std::string pdf;
        // Whether the sample at (x, y) is masked out (the page's blue shows).
        bool (*masked)(int x, int y);
    } cases[] = {
        {"RGB colour key on red",
         MaskedPage("/ColorSpace /DeviceRGB /BitsPerComponent 8 /Mask [240 255 0 5 0 5]", rgb),
         [](int x, int y) { return (x + y) % 2 == 0; }},
        {"4-bit gray colour key 2..5",
         MaskedPage("/ColorSpace /DeviceGray /BitsPerComponent 4 /Mask [2 5]", gray),
         [](int x, int) { return x >= 2 && x <= 5; }},
        {"stencil mask", MaskedPage("/ColorSpace /DeviceRGB /BitsPerComponent 8 /Mask 6 0 R", rgb, stencil),
         [](int x, int) { return x < 4; }},
        {"stencil mask read inverted",
         MaskedPage("/ColorSpace /DeviceRGB /BitsPerComponent 8 /Mask 6 0 R", rgb, std::string(4, '\x0F')),
         [](int x, int) { return x >= 4; }},
    };
    const bool poppler = vtest::HaveTool("pdftoppm");
    vtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VPdfFile doc;
        ASSERT_TRUE(
            doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(c.pdf.data()), int32_t(c.pdf.size()), ""));
        VByteBuffer ours;
        ASSERT_TRUE(doc.RenderPageRgba(0, 40, 20, 0, kVPdfThemeNormal, ours));
        vtest::Bytes ref;
        if (poppler) {
            ASSERT_TRUE(vtest::WriteFile(dir.File("m.pdf"), c.pdf));
            ASSERT_EQ(vtest::RunTool({"pdftoppm", "-r", "72", "-aa", "no", "-singlefile", dir.File("m.pdf"),
                                      dir.File("m")})
                          .exitCode,
                      0);
            ASSERT_TRUE(vtest::ReadFile(dir.File("m.ppm"), ref));
            ASSERT_GT(ref.size(), size_t(40 * 20 * 3));
        }
        // The centre of each sample's square.
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 8; ++x) {
                const int px = x * 5 + 2, py = y * 5 + 2;
                const uint8_t* p = ours.Data() + (py * 40 + px) * 4;
                const bool blue = p[0] < 40 && p[1] < 40 && p[2] > 200;
                EXPECT_EQ(blue, c.masked(x, y)) << "ours at sample " << x << "," << y;
                if (poppler) {
                    const uint8_t* q = ref.data() + (ref.size() - 40 * 20 * 3) + (py * 40 + px) * 3;
                    const bool refBlue = q[0] < 40 && q[1] < 40 && q[2] > 200;
                    EXPECT_EQ(refBlue, c.masked(x, y)) << "pdftoppm at sample " << x << "," << y;
                }
            }
        }
    }
}

}  // namespace image_mask
