// Annotations and widgets drawn from their appearance streams (ISO 32000-1 §12.5.5): form files
// of the shared corpus drawn by our raster renderer, by pdftoppm and by mutool; the values the
// appearances show are part of the page text; a changed value shows on the page.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfFontProgram.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace appearance_draw {

using vtest::Str;

// A binary PPM (P6) as pdftoppm and mutool write it: RGB samples; width 0 when unreadable.
struct Picture {
    int width = 0, height = 0;
    vtest::Bytes rgb;
};

Picture ReadPpm(const std::string& path) {
    Picture p;
    vtest::Bytes f;
    int used = 0, maxval = 0;
    if (!vtest::ReadFile(path, f) || f.size() < 16) return p;
    const std::string head(f.begin(), f.begin() + 32);
    if (sscanf(head.c_str(), "P6 %d %d %d%n", &p.width, &p.height, &maxval, &used) != 3 || maxval != 255) {
        p.width = 0;
        return p;
    }
    const size_t start = size_t(used) + 1, bytes = size_t(p.width) * size_t(p.height) * 3;
    if (f.size() < start + bytes) {
        p.width = 0;
        return p;
    }
    p.rgb.assign(f.begin() + long(start), f.begin() + long(start + bytes));
    return p;
}

// Of the pixels either drawing inks (any channel below 200), the share both ink alike (every
// channel within 48): white paper, which agrees everywhere, does not count.
double InkAgreement(const uint8_t* a, int aStep, const uint8_t* b, int bStep, size_t pixels) {
    size_t inked = 0, alike = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* x = a + i * size_t(aStep);
        const uint8_t* y = b + i * size_t(bStep);
        bool ink = false, near = true;
        for (int c = 0; c < 3; ++c) {
            ink = ink || x[c] < 200 || y[c] < 200;
            near = near && std::abs(int(x[c]) - int(y[c])) <= 48;
        }
        inked += ink;
        alike += ink && near;
    }
    return inked == 0 ? 1.0 : double(alike) / double(inked);
}

TEST(PdfAppearanceDraw, FormPagesDrawLikePdftoppm) {
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("mutool");
    vtest::TempDir dir;
    double ours = 0, theirs = 0;
    int compared = 0;
    for (const char* name : {"appearances-1.pdf", "appearances-1-rotated.pdf", "annotations-rotated-90.pdf",
                             "annotations-rotated-180.pdf", "appearances-quack.pdf", "appearances-b.pdf"}) {
        SCOPED_TRACE(name);
        const std::string path = folder + "/" + name;
        vtest::Bytes bytes;
        if (!vtest::ReadFile(path, bytes)) continue;
        const vtest::ToolResult ran = vtest::RunTool(
            {"pdftoppm", "-r", "72", "-f", "1", "-l", "1", "-singlefile", path, dir.File("ref")});
        ASSERT_EQ(ran.exitCode, 0) << ran.err;
        const Picture ref = ReadPpm(dir.File("ref.ppm"));
        ASSERT_GT(ref.width, 0);
        ASSERT_EQ(vtest::RunTool(
                      {"mutool", "draw", "-q", "-c", "rgb", "-r", "72", "-o", dir.File("mu.ppm"), path, "1"})
                      .exitCode,
                  0);
        const Picture mu = ReadPpm(dir.File("mu.ppm"));
        VPdfFile doc;
        ASSERT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
        EXPECT_GT(doc.GetPage(0)->appearances.Count(), 0);
        VByteBuffer pixels;
        ASSERT_TRUE(doc.RenderPageRgba(0, ref.width, ref.height, 0, kVPdfThemeNormal, pixels));
        const size_t count = size_t(ref.width) * size_t(ref.height);
        const double share = InkAgreement(pixels.Data(), 4, ref.rgb.data(), 3, count);
        const double mutool = mu.width == ref.width && mu.height == ref.height
                                  ? InkAgreement(mu.rgb.data(), 3, ref.rgb.data(), 3, count)
                                  : -1;
        // Without the appearances (the model's drawing only) the page agrees less.
        VPdfFile bare;
        ASSERT_TRUE(bare.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
        bare.GetPage(0)->appearances.Clear();
        VByteBuffer barePixels;
        ASSERT_TRUE(bare.RenderPageRgba(0, ref.width, ref.height, 0, kVPdfThemeNormal, barePixels));
        const double without = InkAgreement(barePixels.Data(), 4, ref.rgb.data(), 3, count);
        EXPECT_GT(share, without);
        printf("[ appearances ] %-28s ink agreeing with pdftoppm: ours %.4f (without appearances %.4f), "
               "mutool %.4f\n",
               name, share, without, mutool);
        if (mutool < 0) continue;
        EXPECT_GE(share, mutool - 0.10);
        ours += share;
        theirs += mutool;
        ++compared;
    }
    ASSERT_GT(compared, 0) << "no form file of the corpus was drawn";
    printf("[ appearances ] mean: ours %.4f, mutool %.4f\n", ours / compared, theirs / compared);
    EXPECT_GE(ours / compared, theirs / compared - 0.03);
}

TEST(PdfAppearanceDraw, ValuesArePageTextAndChangesShow) {
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    vtest::Bytes bytes;
    if (!vtest::ReadFile(folder + "/appearances-1.pdf", bytes))
        GTEST_SKIP() << "appearances-1.pdf is missing";
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
    const VPdfPage& page = *doc.GetPage(0);
    const std::string text = Str(page.text);
    // The widgets' values, as pdftotext reads them too.
    for (const char* value : {"abc", "salad", "elephant", "delta", "pi"})
        EXPECT_NE(text.find(value), std::string::npos) << value << " in\n" << text;

    // Search finds them too, at their widgets: "elephant" is the value of the combo box drop1
    // (/Rect 159.149 107.251 244.201 130.949 on a page 792 points high).
    VPdfSearchHit hits[4];
    ASSERT_EQ(doc.Search("elephant", false, false, hits, 4), 1);
    EXPECT_EQ(hits[0].pageIndex, 0);
    EXPECT_GE(hits[0].x, 159.0f);
    EXPECT_LE(hits[0].x + hits[0].width, 245.0f);
    EXPECT_GE(hits[0].y, 792 - 131.0f);
    EXPECT_LE(hits[0].y + hits[0].height, 792 - 107.0f);
    EXPECT_EQ(Str(hits[0].snippet).find("elephant") != std::string::npos, true);

    // A radio group shows the button of its value; another value turns it off and the other on.
    int32_t r1 = 0;
    std::string boxes;
    for (const VPdfFormField& f : doc.formFields) {
        if (f.name != "r1") continue;
        r1 = f.widgetObjectNumber;
        boxes = Str(f.widgets);
    }
    ASSERT_GT(r1, 0);
    // One box per button, each at its own widget (page index, box, widget number), in /Kids order.
    float top[3] = {0, 0, 0};
    int numbers[3] = {0, 0, 0};
    ASSERT_EQ(sscanf(boxes.c_str(), "0 %*f %f %*f %*f %d\n0 %*f %f %*f %*f %d\n0 %*f %f %*f %*f %d", &top[0],
                     &numbers[0], &top[1], &numbers[1], &top[2], &numbers[2]),
              6)
        << boxes;
    EXPECT_LT(top[0], top[1]);
    EXPECT_LT(top[1], top[2]);
    EXPECT_TRUE(numbers[0] > 0 && numbers[1] > 0 && numbers[2] > 0) << boxes;
    const auto shown = [&](const char* state) {
        int count = 0;
        for (const VPdfAppearance& a : doc.GetPage(0)->appearances)
            count += a.fieldNumber == r1 && a.shown && Str(a.state) == state;
        return count;
    };
    EXPECT_EQ(shown("2"), 1);
    EXPECT_EQ(shown("3"), 0);
    EXPECT_EQ(shown("Off"), 2);
    ASSERT_TRUE(doc.SetFieldValue("r1", "3"));
    EXPECT_EQ(shown("3"), 1);
    EXPECT_EQ(shown("2"), 0);
    EXPECT_EQ(shown("Off"), 2);
    // A typed value replaces the old one on the page and in its text.
    ASSERT_TRUE(doc.SetFieldValue("text", "typed value"));
    const std::string after = Str(doc.GetPage(0)->text);
    EXPECT_NE(after.find("typed value"), std::string::npos) << after;
    EXPECT_EQ(after.find("abc"), std::string::npos) << after;
    EXPECT_EQ(doc.Search("typed value", false, false, hits, 4), 1);
    EXPECT_EQ(doc.Search("abc", false, false, hits, 4), 0);
}

// A note drawn from its appearance goes with it when it is deleted.
TEST(PdfAppearanceDraw, DeletedAnnotationTakesItsAppearance) {
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    vtest::Bytes bytes;
    if (!vtest::ReadFile(folder + "/appearances-1.pdf", bytes))
        GTEST_SKIP() << "appearances-1.pdf is missing";
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
    VPdfPage& page = *doc.GetPage(0);
    ASSERT_GE(page.annotations.Count(), 1);
    const VPdfAnnotation note = *page.annotations.At(0);
    ASSERT_TRUE(page.HasShownAppearance(note.sourceObjectNumber)) << Str(note.subtype);
    const int32_t before = page.appearances.Count();
    ASSERT_TRUE(doc.DeleteAnnotation(0, note.id.Data()));
    EXPECT_FALSE(page.HasShownAppearance(note.sourceObjectNumber));
    EXPECT_LT(page.appearances.Count(), before);
    // Its box is blank paper now.
    const int32_t W = int32_t(page.width), H = int32_t(page.height);
    VByteBuffer pixels;
    ASSERT_TRUE(doc.RenderPageRgba(0, W, H, 0, kVPdfThemeNormal, pixels));
    int inked = 0;
    for (int32_t y = int32_t(note.y) + 1; y < int32_t(note.y + note.height) - 1 && y < H; ++y)
        for (int32_t x = int32_t(note.x) + 1; x < int32_t(note.x + note.width) - 1 && x < W; ++x)
            inked += pixels.Data()[(int64_t(y) * W + x) * 4] < 200;
    EXPECT_EQ(inked, 0);
}

// Widgets with no appearance stream (a form that asks readers to make them): a text field's value
// and a combo box's choice are laid out from /DA and /DR and are page text and ink on the page;
// a check box without one draws no text. The file's /DA font is Helvetica under another name.
// With /NeedAppearances a text field's stored appearance is made anew too (it shows a stale value).
TEST(PdfAppearanceDraw, WidgetsWithoutAppearanceShowTheirValues) {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R 6 0 R 7 0 R 9 0 R] "
                   "/NeedAppearances true /DA (/Hv 0 Tf 0 g) /DR << /Font << /Hv 8 0 R >> >> >> >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
                   "/Annots [5 0 R 6 0 R 7 0 R 9 0 R] >>");
    b.AddStream(4, "", "BT /F1 12 Tf 20 170 Td ET");
    b.AddObject(5, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Grace Hopper) "
                   "/DA (/Hv 14 Tf 0 0 1 rg) /Rect [20 100 220 130] /P 3 0 R >>");
    b.AddObject(6, "<< /Type /Annot /Subtype /Widget /FT /Ch /Ff 131072 /T (pick) /Opt [(one) (two)] "
                   "/V (two) /Rect [20 50 120 70] /P 3 0 R >>");
    b.AddObject(7, "<< /Type /Annot /Subtype /Widget /FT /Btn /T (tick) /V /Yes /AS /Yes "
                   "/DA (/ZaDb 0 Tf 0 g) /MK << /CA (4) >> /Rect [150 50 170 70] /P 3 0 R >>");
    b.AddObject(8, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    b.AddObject(9, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (city) /V (Lisbon) /Rect [150 150 290 170] "
                   "/AP << /N 10 0 R >> /P 3 0 R >>");
    b.AddStream(10, "/Type /XObject /Subtype /Form /BBox [0 0 140 20] /Resources << /Font << /Hv 8 0 R >> >>",
                "/Tx BMC BT /Hv 10 Tf 2 5 Td (Porto) Tj ET EMC");
    b.FinishClassic("/Root 1 0 R");
    const std::string file = b.File();
    VPdfFile doc;
    ASSERT_TRUE(
        doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()), nullptr));
    const std::string text = Str(doc.GetPageText(0));
    EXPECT_NE(text.find("Grace Hopper"), std::string::npos) << text;
    EXPECT_NE(text.find("two"), std::string::npos) << text;
    EXPECT_EQ(text.find("one"), std::string::npos) << text;
    EXPECT_EQ(text.find('4'), std::string::npos) << text;
    EXPECT_NE(text.find("Lisbon"), std::string::npos) << text;
    EXPECT_EQ(text.find("Porto"), std::string::npos) << text;
    // The value is drawn in the field's blue, inside its box (y from the top: 70 to 100).
    VByteBuffer pixels;
    ASSERT_TRUE(doc.RenderPageRgba(0, 300, 200, 0, kVPdfThemeNormal, pixels));
    const auto blueIn = [&](int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const uint8_t* p = pixels.Data() + (int64_t(y) * 300 + x) * 4;
                n += p[2] > 150 && p[0] < 100 && p[1] < 100;
            }
        return n;
    };
    EXPECT_GT(blueIn(20, 70, 220, 100), 40);
    EXPECT_EQ(blueIn(0, 0, 300, 70) + blueIn(0, 100, 300, 200), 0);
    // The value changed in the document shows in place of the made one.
    ASSERT_TRUE(doc.SetFieldValue("name", "Ada"));
    const std::string after = Str(doc.GetPageText(0));
    EXPECT_NE(after.find("Ada"), std::string::npos) << after;
    EXPECT_EQ(after.find("Grace"), std::string::npos) << after;
}

// A value outside WinAnsiEncoding in a widget without an appearance: the appearance made at load
// shows it through the CJK font (UTF-16 codes), so it is page text as it was, not '?', and the
// installed CJK face draws its glyphs: "一" (one horizontal stroke) inks a thin band of rows,
// where a missing-glyph box would ink the whole height of the em.
TEST(PdfAppearanceDraw, WidgetValueOutsideWinAnsiIsTextAndGlyphs) {
    if (VPdfSubstituteFacePath(VString("STSong-Light"), 0, false, false, true).IsEmpty())
        GTEST_SKIP() << "no installed CJK face";
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 5 0 R] /DA (/Helv 0 Tf 0 g) "
                   "/DR << /Font << /Helv 6 0 R >> >> >> >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Annots [4 0 R 5 0 R] >>");
    // "Ж€é中 Ωμ" and "一" as UTF-16BE text strings.
    b.AddObject(4, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (a) /V <FEFF041620AC00E94E2D002003A903BC> "
                   "/DA (/Helv 14 Tf 0 g) /Rect [20 150 280 180] /P 3 0 R >>");
    b.AddObject(5, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (b) /V <FEFF4E00> "
                   "/DA (/Helv 60 Tf 0 g) /Rect [20 20 120 100] /P 3 0 R >>");
    b.AddObject(6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    b.FinishClassic("/Root 1 0 R");
    const std::string file = b.File();
    VPdfFile doc;
    ASSERT_TRUE(
        doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()), nullptr));
    const std::string text = Str(doc.GetPageText(0));
    EXPECT_NE(text.find("\xD0\x96\xE2\x82\xAC\xC3\xA9\xE4\xB8\xAD \xCE\xA9\xCE\xBC"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\xE4\xB8\x80"), std::string::npos) << text;
    EXPECT_EQ(text.find('?'), std::string::npos) << text;
    VByteBuffer pixels;
    ASSERT_TRUE(doc.RenderPageRgba(0, 300, 200, 0, kVPdfThemeNormal, pixels));
    // Rows of the second widget's box (y from the top: 100 to 180) holding ink.
    int inked = 0;
    for (int y = 100; y < 180; ++y) {
        bool any = false;
        for (int x = 20; x < 120 && !any; ++x) any = pixels.Data()[(int64_t(y) * 300 + x) * 4] < 128;
        inked += any;
    }
    EXPECT_GT(inked, 0);
    EXPECT_LT(inked, 15) << "a box, not the stroke";
}

}  // namespace appearance_draw
