// Graphics as pages draw them: clipping paths by both fill rules, nested through q/Q and forms.
// Each page is made here and drawn by our raster renderer, by pdftoppm and by mutool (both
// without anti-aliasing) and, as SVG, by rsvg-convert.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfSvgRenderer.h"
#include "File/Image/VPngFile.h"
#include "PdfTestFiles.h"
#include "RenderCompare.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using rendertest::Agreement;
using rendertest::Pnm;
using rendertest::ReadPnm;

// The page measures the same in points and in pixels, because every drawing is made at 72 dots an
// inch; this lets two pictures be compared sample by sample without scaling. Much of the page
// content spells 200 and 160 out as literals (the full-page fills, the inline pictures, the mesh
// coordinates), so changing these two constants alone would put content and page out of step.
constexpr int32_t kWidth = 200;
constexpr int32_t kHeight = 160;

// A one-page PDF of kWidth x kHeight points: content, the page's /Resources entries, and further
// objects from number 5 on.
std::string GraphicsPage(const std::string& content, const std::string& resources = "",
                         const std::vector<std::string>& objects = {}) {
    // Objects 1 to 4 are the same on each page: catalog, page tree, page and content. Everything a
    // caller adds comes after them, so the strings passed in can name their objects by fixed
    // numbers.
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(kWidth) + " " +
                       std::to_string(kHeight) + "] /Contents 4 0 R /Resources << " + resources + " >> >>");
    b.AddStream(4, "", content);
    // The position in the vector decides the number: objects[0] becomes 5 0 R, objects[1] becomes
    // 6 0 R. Callers write those references by hand, so inserting an object anywhere but at the
    // end means renumbering the references in the resources and in the other objects.
    for (size_t i = 0; i < objects.size(); ++i) b.AddObject(int32_t(5 + i), objects[i]);
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

// A stream object's text (for the objects of GraphicsPage).
std::string Stream(const std::string& dict, const std::string& data) {
    // The length is taken from the string's size, so data may hold zero bytes, as font files and
    // samples do. The line break before endstream is not counted. As /Length is written here, dict
    // must not bring one of its own; /Length1 is another key and may be given.
    return "<< /Length " + std::to_string(data.size()) + " " + dict + " >>\nstream\n" + data + "\nendstream";
}

// A circle of radius r about (x, y) as four Bézier curves, counter-clockwise.
std::string Circle(double x, double y, double r) {
    // A cubic curve comes close to a quarter circle when its control points lie about 0.5523 of
    // the radius from its ends. For Circle(100, 80, 60), k is 33.138: the path starts at (160,
    // 80), and the first curve runs by (160, 113.138) and (133.138, 140) to (100, 140).
    const double k = 0.5523 * r;
    // The path has 26 numbers, and %g prints at most 13 characters for a double, so with the
    // spaces and operators the text stays below 512 characters and snprintf has nothing to cut
    // off.
    char s[512];
    snprintf(s, sizeof s,
             "%g %g m %g %g %g %g %g %g c %g %g %g %g %g %g c %g %g %g %g %g %g c %g %g %g %g %g %g c h ",
             x + r, y, x + r, y + k, x + k, y + r, x, y + r, x - k, y + r, x - r, y + k, x - r, y, x - r,
             y - k, x - k, y - r, x, y - r, x + k, y - r, x + r, y - k, x + r, y);
    return s;
}

// Horizontal and vertical lines every 10 points over the page, stroked in the current colour.
std::string Grid() {
    // The lines stand at 5, 15, 25 and so on, 20 upright and 16 level. Each starts with its own m,
    // which keeps them separate subparts of one path, and the S at the end strokes them all at
    // once. Line width and stroke colour are left to the caller, who must set them before this
    // text.
    std::string s;
    for (int32_t x = 5; x < kWidth; x += 10) s += std::to_string(x) + " 0 m " + std::to_string(x) + " 160 l ";
    for (int32_t y = 5; y < kHeight; y += 10)
        s += "0 " + std::to_string(y) + " m 200 " + std::to_string(y) + " l ";
    return s + "S ";
}

// 200 x 160 RGB samples: red across, green down, blue in bands.
std::string Ramps() {
    // The result is 200 x 160 x 3 = 96000 raw bytes, top row first, and matches the /W 200 /H 160
    // /BPC 8 /CS /RGB of the inline pictures it is put into. Those have no filter, so a different
    // size here would leave the reader looking for EI in the wrong place.
    std::string s;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            // Dividing by the last index makes the ramp run over the full range: x = 0 gives 0, x
            // = 100 gives 25500 / 199 = 128 and x = 199 gives 255. Blue alternates between 40 and
            // 200 in cells of 25 x 20 pixels, so a picture that is flipped or shifted disagrees at
            // once.
            s += char(x * 255 / (kWidth - 1));
            s += char(y * 255 / (kHeight - 1));
            s += char((x / 25 + y / 20) % 2 != 0 ? 200 : 40);
        }
    return s;
}

// One case of a comparison. The label is printed with the figures and put into failure messages;
// it is a bare pointer, so it has to be a literal or something else that outlives the page. The
// pdf holds the whole file's bytes and is empty when the font it needed could not be read, so
// callers drop such pages before drawing.
struct Page {
    const char* what;
    std::string pdf;
};

// Draws each page with every renderer and holds ours to the issue's yardstick: per page no more than
// 0.10 below mutool's agreement with pdftoppm, on average within 0.03 of it; the SVG (drawn by
// rsvg-convert, which smooths edges) within 0.05 of the raster on average. Prints the figures.
void ExpectDrawnLikeReferences(const std::vector<Page>& pages, const char* tag) {
    // A failed ASSERT leaves only this function, not the test that called it, so a caller's own
    // checks still run afterwards. All pages share this directory and the same file names, each
    // page overwriting the files of the one before.
    vtest::TempDir dir;
    const bool mutool = vtest::HaveTool("mutool");
    const bool rsvg = vtest::RunTool({"rsvg-convert", "--version"}).exitCode == 0;
    const int64_t count = int64_t(kWidth) * kHeight;
    rendertest::Yardstick yardstick;
    double svgs = 0, rasters = 0;
    int32_t drawnSvg = 0;
    for (const Page& page : pages) {
        SCOPED_TRACE(page.what);
        const std::string pdf = dir.File("page.pdf");
        ASSERT_TRUE(vtest::WriteFile(pdf, page.pdf));
        // With -singlefile the output is named ref.ppm exactly, without a page number added. 72
        // dots an inch makes one pixel of each point, and both kinds of smoothing are off, so
        // edges fall on whole pixels.
        const vtest::ToolResult ran = vtest::RunTool(
            {"pdftoppm", "-aa", "no", "-aaVector", "no", "-r", "72", "-singlefile", pdf, dir.File("ref")});
        ASSERT_EQ(ran.exitCode, 0) << ran.err;
        const Pnm ref = ReadPnm(dir.File("ref.ppm"));
        // The sizes are checked before any comparison because the comparison gets bare sample
        // pointers and one pixel count for both sides; a smaller picture would be read past its
        // end.
        ASSERT_EQ(ref.width, kWidth);
        ASSERT_EQ(ref.height, kHeight);
        VPdfFile doc;
        ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(page.pdf.data()),
                                       int32_t(page.pdf.size()), ""));
        VByteBuffer rgba;
        ASSERT_TRUE(doc.RenderPageRgba(0, kWidth, kHeight, 0, kVPdfThemeNormal, rgba));
        // The 4 and the 3 are the bytes per pixel of the two sides: our raster is RGBA, the
        // reference plain RGB.
        const double share = Agreement(rgba.Data(), 4, ref.samples.data(), 3, count);
        // A value of -1 means that there is no figure from mutool: the tool is not there, it
        // failed on this page, or its picture has another size or number of channels. None of
        // these fails the test, whereas a failure of pdftoppm does, since everything is measured
        // against its picture.
        double peer = -1;
        if (mutool && vtest::RunTool({"mutool", "draw", "-q", "-A", "0", "-c", "rgb", "-r", "72", "-o",
                                      dir.File("mu.pnm"), pdf, "1"})
                              .exitCode == 0) {
            const Pnm mu = ReadPnm(dir.File("mu.pnm"));
            if (mu.width == kWidth && mu.height == kHeight && mu.channels == 3)
                peer = Agreement(mu.samples.data(), 3, ref.samples.data(), 3, count);
        }
        // As above, -1 stands for not drawn. Once rsvg-convert is known to run, though, an SVG
        // that it cannot draw is a failure, because then our own output is at fault or unreadable.
        double svg = -1;
        if (rsvg) {
            const VString text = doc.RenderPageSvg(0, 0, kVPdfThemeNormal);
            ASSERT_TRUE(vtest::WriteFile(dir.File("page.svg"), text.Data(), size_t(text.Length())));
            const vtest::ToolResult drawn =
                vtest::RunTool({"rsvg-convert", "-w", std::to_string(kWidth), "-h", std::to_string(kHeight),
                                "-b", "white", "-o", dir.File("svg.png"), dir.File("page.svg")});
            ASSERT_EQ(drawn.exitCode, 0) << drawn.err;
            vtest::Bytes bytes;
            ASSERT_TRUE(vtest::ReadFile(dir.File("svg.png"), bytes));
            VPngFile decoder;
            VByteBuffer pixels;
            ASSERT_TRUE(decoder.Parse(bytes.data(), int32_t(bytes.size())) && decoder.DecodeRgba(pixels));
            ASSERT_EQ(decoder.Width(), kWidth);
            ASSERT_EQ(decoder.Height(), kHeight);
            svg = Agreement(pixels.Data(), 4, ref.samples.data(), 3, count);
            svgs += svg;
            // The raster's share is summed only for pages that were drawn as SVG too, so the two
            // means at the end are taken over the same pages.
            rasters += share;
            ++drawnSvg;
        }
        std::printf("[ %s ] %-34s ours %.4f  mutool %.4f  svg %.4f (agreement with pdftoppm)\n", tag,
                    page.what, share, peer, svg);
        yardstick.Add(share, peer, 0.90);
    }
    yardstick.Finish(tag);
    // Without rsvg-convert no SVG was counted; the test then keeps the raster's result alone and
    // does not divide by zero.
    if (drawnSvg > 0) {
        std::printf("[ %s ] svg mean %.4f, raster mean %.4f\n", tag, svgs / drawnSvg, rasters / drawnSvg);
        EXPECT_GE(svgs / drawnSvg, rasters / drawnSvg - 0.05);
    }
}

std::vector<Page> ClipPages() {
    const std::string fillPage = "0 0 200 160 re f ";
    // The matrix doubles the form's 50 x 40 box and moves it, so it covers (20, 30) to (120, 110)
    // on the page, and the 2-point lines come out 4 wide. The fill and the grid both reach far
    // beyond the box, so whatever shows outside that area was not clipped to the /BBox.
    const std::string form = Stream("/Type /XObject /Subtype /Form /BBox [0 0 50 40] /Matrix [2 0 0 2 20 30]",
                                    "0 0.6 0 rg -100 -100 400 400 re f 1 0 0 RG 2 w " + Grid());
    // This form draws the other one by the reference 5 0 R, so a page using it has to list form
    // first and nestedForm second. Its own circle, its box, the inner form's box and the caller's
    // rectangle all have to hold together for what /F paints.
    const std::string nestedForm =
        Stream("/Type /XObject /Subtype /Form /BBox [0 0 200 160] /Resources << /XObject << /F 5 0 R >> >>",
               "q " + Circle(100, 80, 70) + "W n 0 0 1 rg " + fillPage + "/F Do Q");
    // Two re operators run the same way round, so the inner square has winding number 2: W keeps
    // it, W* cuts it out and leaves the ring. The middle of the five-pointed star is wound twice
    // in the same way. In the last page W stands before f, so the path is first filled blue and
    // then becomes the clip, and the red that follows covers just that rectangle.
    return {
        {"W n: a circle clips a fill and a grid",
         GraphicsPage("q " + Circle(100, 80, 60) + "W n 1 0 0 rg " + fillPage + "0 0 1 RG 1 w " + Grid() +
                      "Q " + "0 g 10 10 30 20 re f")},
        {"W* n: two squares give a ring",
         GraphicsPage("q 20 20 160 120 re 60 50 80 60 re W* n 0 0.5 1 rg " + fillPage + "Q")},
        {"W n: the same two squares, non-zero",
         GraphicsPage("q 20 20 160 120 re 60 50 80 60 re W n 0 0.5 1 rg " + fillPage + "Q")},
        {"W n: a star by the non-zero rule",
         GraphicsPage("q 100 150 m 140 10 l 20 110 l 180 110 l 60 10 l h W n 0.8 0.2 0.6 rg " + fillPage +
                      "Q")},
        {"W* n: a star by the even-odd rule",
         GraphicsPage("q 100 150 m 140 10 l 20 110 l 180 110 l 60 10 l h W* n 0.8 0.2 0.6 rg " + fillPage +
                      "Q")},
        {"nested through q/Q",
         GraphicsPage("q 10 10 120 120 re W n q 60 40 130 110 re W n 0 1 0 rg " + fillPage +
                      "Q 1 0 0 rg 0 0 80 160 re f Q "
                      "0 0 1 rg 150 0 50 50 re f 0.5 g 140 120 m 200 160 l S")},
        {"a form's /BBox and the caller's clip",
         GraphicsPage("q " + Circle(70, 70, 55) + "W n /F Do Q 0 0 1 rg 150 100 40 40 re f",
                      "/XObject << /F 5 0 R >>", {form})},
        {"a clip inside a form inside a form",
         GraphicsPage("q 0 0 150 160 re W n /G Do Q", "/XObject << /G 6 0 R >>", {form, nestedForm})},
        {"an image in a triangle",
         GraphicsPage(
             "q 10 10 m 190 20 l 100 150 l h W n q 200 0 0 160 0 0 cm BI /W 200 /H 160 /CS /RGB /BPC 8 ID " +
             Ramps() + "\nEI Q Q")},
        {"a clip path painted as it is set",
         GraphicsPage("q 0 0 1 rg 30 30 100 80 re W f 1 0 0 rg " + fillPage + "Q")},
    };
}

// A page whose font F1 is DejaVu Sans Bold embedded (every code 32 .. 126 700 units wide), so that
// every renderer draws the same outlines; empty without the font (fonts-dejavu-core). Further
// resources and objects (from number 8 on) may be given.
std::string PageWithEmbeddedFont(const std::string& content, const std::string& resources = "",
                                 const std::vector<std::string>& objects = {}) {
    // An empty string is the sign that the font is missing; callers test for it and leave the page
    // out or skip, since the text would otherwise be drawn in whatever font each renderer chooses.
    vtest::Bytes font;
    if (!vtest::ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", font)) return "";
    std::string widths;
    // The loop writes 95 widths, one for each code from /FirstChar to /LastChar. At 700
    // thousandths a glyph advances 44.8 points in size 64, so the four letters of "Clip" that
    // start at x = 12 end at 191.2, still on the page.
    for (int32_t c = 32; c <= 126; ++c) widths += "700 ";
    // The order gives the numbers the dictionaries refer to: the font is object 5, its descriptor
    // 6 and the font file 7. The file is stored without a filter, so /Length1, its decoded size,
    // equals the stream's /Length.
    std::vector<std::string> all = {
        "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans-Bold /FirstChar 32 /LastChar 126 "
        "/Widths [" +
            widths + "] /Encoding /WinAnsiEncoding /FontDescriptor 6 0 R >>",
        "<< /Type /FontDescriptor /FontName /DejaVuSans-Bold /Flags 32 /FontBBox [-1069 -415 1975 "
        "1174] /ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 7 0 R >>",
        Stream("/Length1 " + std::to_string(font.size()), std::string(font.begin(), font.end()))};
    all.insert(all.end(), objects.begin(), objects.end());
    // The /Font entry is taken here, so the resources passed in may add other kinds of entries but
    // not a second /Font.
    return GraphicsPage(content, "/Font << /F1 5 0 R >> " + resources, all);
}

TEST(PdfGraphics, ClipsDrawLikeReferences) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    // The path clips need no font and are compared in any case. For the two text pages below, the
    // clip made of glyphs takes effect at ET, which is why the fill and the grid follow it; the
    // blue square after Q lies outside the letters and must show in full.
    std::vector<Page> pages = ClipPages();
    // Clips set by text (render modes 7 and 4), in a font every renderer has.
    const Page text[] = {
        {"text in render mode 7 clips a fill",
         PageWithEmbeddedFont("BT /F1 64 Tf 7 Tr 12 50 Td (Clip) Tj ET 0 0.5 1 rg 0 0 200 160 re f")},
        {"text in render mode 4 is drawn and clips",
         PageWithEmbeddedFont(
             "q BT /F1 60 Tf 4 Tr 0.8 0 0 rg 10 90 Td (Ab) Tj 1 0 0 1 10 20 Tm (cd) Tj ET 0 0.6 0 "
             "RG 3 w " +
             Grid() + "Q 0 0 1 rg 150 10 40 40 re f")},
    };
    // A page without its font is left out here, since an empty file could not be loaded and would
    // end the comparison of the remaining pages.
    for (const Page& page : text)
        if (!page.pdf.empty()) pages.push_back(page);
    ExpectDrawnLikeReferences(pages, "clips   ");
}

// Big-endian bytes of a mesh stream: each value in n bytes.
std::string Be(std::initializer_list<uint32_t> values, int32_t n) {
    // The loop shifts the highest of the n bytes out first: 0x1234 in two bytes gives 12 34. Bits
    // above the n bytes are dropped silently, so a value has to fit its width.
    std::string s;
    for (uint32_t v : values)
        for (int32_t k = n - 1; k >= 0; --k) s += char((v >> (8 * k)) & 0xFF);
    return s;
}
// A mesh vertex: 16-bit x and y over the page (Decode [0 200 0 160 ...]), 8-bit RGB.
std::string MeshPoint(double x, double y) {
    // The page's width and height are spread over 0 to 65535, the range that the mesh's /Decode
    // maps back to points, and the 0.5 rounds to the nearest step. MeshPoint(100, 80) gives 32768
    // twice, the bytes 80 00 80 00. Points must lie on the page: anything larger would not fit
    // into 16 bits.
    return Be({uint32_t(x / 200 * 65535 + 0.5), uint32_t(y / 160 * 65535 + 0.5)}, 2);
}
// Three components of one byte each. They serve as vertex colours and also as the samples of the
// sampled function below.
std::string Rgb8(uint32_t r, uint32_t g, uint32_t b) { return Be({r, g, b}, 1); }

std::vector<Page> ShadingPages() {
    // With /N 1 the function is a straight blend from red to blue, so the colour at any point
    // follows directly from its place along the axis.
    const std::string redToBlue = "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>";
    // The input is split at 0.4 and each part is stretched to 0 .. 1 for its own function: 0.2
    // becomes 0.5 in the first and gives (0.5, 0.8, 0). The first part ends in the green with
    // which the second begins, so there is no jump at the bound.
    const std::string stitched =
        "<< /FunctionType 3 /Domain [0 1] /Bounds [0.4] /Encode [0 1 0 1] /Functions [ "
        "<< /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 0.6 0] /N 1 >> "
        "<< /FunctionType 2 /Domain [0 1] /C0 [0 0.6 0] /C1 [0.2 0.1 0.5] /N 2 >> ] >>";
    // A vertex is 16 + 16 + 3 x 8 = 56 bits, or 64 with the flag byte of the types that have one.
    // Both are whole bytes, so the streams can be put together from byte strings without any
    // padding.
    const std::string mesh =
        "/ColorSpace /DeviceRGB /BitsPerCoordinate 16 /BitsPerComponent 8 /Decode [0 200 0 160 "
        "0 1 0 1 0 1]";
    // For shadings that stand alone as object 5. Pages whose shading needs a further object, such
    // as a function stream, call GraphicsPage themselves.
    auto sh = [](const std::string& content, const std::string& shading) {
        return GraphicsPage(content, "/Shading << /Sh 5 0 R >>", {shading});
    };
    // Four patches' worth of points: a Coons patch with bulging edges.
    const std::string coons = Be({0}, 1) + MeshPoint(20, 20) + MeshPoint(10, 60) + MeshPoint(30, 100) +
                              MeshPoint(20, 140) + MeshPoint(70, 150) + MeshPoint(130, 130) +
                              MeshPoint(180, 140) + MeshPoint(190, 100) + MeshPoint(170, 60) +
                              MeshPoint(180, 20) + MeshPoint(130, 5) + MeshPoint(70, 30) + Rgb8(255, 0, 0) +
                              Rgb8(0, 255, 0) + Rgb8(0, 0, 255) + Rgb8(255, 255, 0);
    // The last 12 bytes of the Coons patch are its four corner colours. They are cut off, four
    // inner control points are put behind the twelve of the outline, and the colours are added
    // again, because a type 7 patch lists all sixteen points before its colours. The data grows
    // from 61 to 77 bytes.
    const std::string tensor = coons.substr(0, coons.size() - 12) + MeshPoint(150, 120) + MeshPoint(40, 40) +
                               MeshPoint(60, 130) + MeshPoint(160, 40) + coons.substr(coons.size() - 12);
    // The calculator { 2 copy mul } leaves x, y and x times y, so red grows across, green upwards
    // and blue towards the far corner. In the 2 x 2 samples the first input runs fastest: red,
    // green, blue and white belong to (0,0), (1,0), (0,1) and (1,1). Among the free triangles the
    // vertex with flag 1 reuses the last two of the triangle before it. The lattice's nine
    // vertices, three a row, make four cells.
    return {
        {"axial, clipped",
         sh("q 20 20 160 120 re W n /Sh sh Q",
            "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [20 0 180 0] /Function " + redToBlue + " >>")},
        {"axial, extended, stitched function",
         sh("/Sh sh", "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [40 20 160 140] /Extend [true true] "
                      "/Function " +
                          stitched + " >>")},
        {"axial, gray, function array, own domain",
         sh("/Sh sh",
            "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 0 160] /Domain [2 4] /Extend [true "
            "false] /Function [<< /FunctionType 2 /Domain [2 4] /C0 [0] /C1 [1] /N 3 >>] >>")},
        {"radial, concentric, extended",
         sh("/Sh sh",
            "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [100 80 10 100 80 70] /Extend [true true] "
            "/Function " +
                redToBlue + " >>")},
        {"radial, a focus off the centre",
         sh("q 1 0 0 1 10 0 cm /Sh sh Q",
            "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [70 70 0 90 80 60] "
            "/Extend [false true] /Function " +
                stitched + " >>")},
        {"radial, two disjoint circles (a cone)",
         sh("/Sh sh", "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [40 80 10 150 80 30] "
                      "/Function " +
                          redToBlue + " >>")},
        {"function-based, calculator",
         GraphicsPage("/Sh sh", "/Shading << /Sh 5 0 R >>",
                      {"<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [200 0 0 160 0 0] "
                       "/Function 6 0 R >>",
                       Stream("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1]", "{ 2 copy mul }")})},
        {"function-based, sampled in two inputs",
         GraphicsPage(
             "q 20 20 160 120 re W n /Sh sh Q", "/Shading << /Sh 5 0 R >>",
             {"<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [160 0 0 120 20 20] "
              "/Function 6 0 R >>",
              Stream("/FunctionType 0 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Size [2 2] /BitsPerSample 8",
                     Rgb8(255, 0, 0) + Rgb8(0, 255, 0) + Rgb8(0, 0, 255) + Rgb8(255, 255, 255))})},
        {"shading pattern fills a circle and a square",
         GraphicsPage(
             "/Pattern cs /P scn " + Circle(70, 80, 50) + "f 130 30 60 100 re f 0 g 10 10 20 10 re f",
             "/Pattern << /P 5 0 R >>",
             {"<< /PatternType 2 /Matrix [1 0 0 1 10 5] /Shading << /ShadingType 3 /ColorSpace /DeviceRGB "
              "/Coords [90 75 5 90 75 90] /Extend [true true] /Function " +
              redToBlue + " >> >>"})},
        {"shading pattern with a background",
         GraphicsPage(
             "/Pattern cs /P scn 10 10 180 140 re f", "/Pattern << /P 5 0 R >>",
             {"<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [60 0 140 0] "
              "/Background [0 0.8 0.3] /Function " +
              redToBlue + " >> >>"})},
        {"sh with a /BBox",
         sh("/Sh sh",
            "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 160] /Extend [true true] /BBox [30 "
            "20 150 120] /Function " +
                redToBlue + " >>")},
        {"a shading inside a scaled form",
         GraphicsPage(
             "q 0.5 0 0 0.5 50 40 cm /F Do Q", "/XObject << /F 5 0 R >>",
             {Stream("/Type /XObject /Subtype /Form /BBox [0 0 200 160] /Resources << /Shading << /S << "
                     "/ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 0] /Function " +
                         redToBlue + " >> >> >>",
                     "/S sh")})},
        {"free-form triangles",
         sh("/Sh sh", Stream("/ShadingType 4 /BitsPerFlag 8 " + mesh,
                             Be({0}, 1) + MeshPoint(10, 10) + Rgb8(255, 0, 0) + Be({0}, 1) +
                                 MeshPoint(190, 20) + Rgb8(0, 255, 0) + Be({0}, 1) + MeshPoint(60, 150) +
                                 Rgb8(0, 0, 255) + Be({1}, 1) + MeshPoint(180, 150) + Rgb8(255, 255, 0)))},
        {"a lattice", sh("/Sh sh", Stream("/ShadingType 5 /VerticesPerRow 3 " + mesh,
                                          MeshPoint(10, 10) + Rgb8(255, 0, 0) + MeshPoint(100, 20) +
                                              Rgb8(0, 255, 0) + MeshPoint(190, 10) + Rgb8(0, 0, 255) +
                                              MeshPoint(20, 80) + Rgb8(0, 0, 0) + MeshPoint(100, 90) +
                                              Rgb8(255, 255, 255) + MeshPoint(180, 80) + Rgb8(255, 0, 255) +
                                              MeshPoint(10, 150) + Rgb8(0, 255, 255) + MeshPoint(100, 140) +
                                              Rgb8(128, 128, 0) + MeshPoint(190, 150) + Rgb8(0, 128, 128)))},
        {"a Coons patch", sh("/Sh sh", Stream("/ShadingType 6 /BitsPerFlag 8 " + mesh, coons))},
        {"a tensor-product patch", sh("/Sh sh", Stream("/ShadingType 7 /BitsPerFlag 8 " + mesh, tensor))},
    };
}

TEST(PdfGraphics, ShadingsDrawLikeReferences) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    ExpectDrawnLikeReferences(ShadingPages(), "shadings");
}

std::vector<Page> TilingPages() {
    // The step equals the box, so the tiles touch without gaps. The red and blue squares fill two
    // opposite quarters, and the green diagonal runs through the two that stay unpainted, where
    // the page shows through.
    const std::string cell =
        Stream("/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
               "/Resources << >>",
               "1 0 0 rg 0 0 10 10 re f 0 0 1 rg 10 10 10 10 re f 0 0.6 0 RG 1 w 0 20 m 20 0 l S");
    // With /PaintType 2 the colour comes from the scn that selects the pattern, and the colour
    // operators inside the cell do not count. The cell sets red nevertheless, which makes a
    // mistake visible: the test below counts red pixels and expects none.
    const std::string lines =
        Stream("/PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 12 12] /XStep 12 /YStep 12 "
               "/Resources << >>",
               "1 0 0 rg 0 0 6 12 re f 1 0 0 RG 2 w 0 6 m 12 6 l S");
    // The matrix turns the 10 x 10 cell into 20 x 15 points and starts the tiling at (7, 3). The
    // bar inside becomes 16 x 6 points. The pattern is anchored to the page, not to the clip or
    // the rectangle being filled.
    const std::string scaled = Stream(
        "/PatternType 1 /PaintType 1 /TilingType 2 /BBox [0 0 10 10] /XStep 10 /YStep 10 /Matrix [2 0 0 1.5 "
        "7 3] /Resources << >>",
        "0.9 0.6 0.1 rg 1 1 8 4 re f");
    return {
        {"coloured tiles in a circle",
         GraphicsPage("/Pattern cs /P scn " + Circle(100, 80, 70) + "f", "/Pattern << /P 5 0 R >>", {cell})},
        {"uncoloured tiles take the scn colour",
         GraphicsPage("/Tinted cs 0 0.5 0.8 /P scn 10 10 180 140 re f",
                      "/Pattern << /P 5 0 R >> /ColorSpace << /Tinted [/Pattern /DeviceRGB] >>", {lines})},
        {"tiles under a pattern matrix, clipped",
         GraphicsPage("q 20 20 160 120 re W n /Pattern cs /P scn 0 0 200 160 re f Q",
                      "/Pattern << /P 5 0 R >>", {scaled})},
    };
}

TEST(PdfGraphics, TilingPatternsDrawLikeReferences) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    ExpectDrawnLikeReferences(TilingPages(), "tiles   ");
    // The uncoloured cell paints in the colour given with the pattern, never in its own red (pdftoppm
    // draws nothing there, so the agreement above does not show it).
    const std::string pdf = TilingPages()[1].pdf;
    // The page was taken by its position, the second in the list, so a page inserted before it in
    // TilingPages would make this part check the wrong drawing.
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
    VByteBuffer rgba;
    ASSERT_TRUE(doc.RenderPageRgba(0, kWidth, kHeight, 0, kVPdfThemeNormal, rgba));
    int64_t tinted = 0, red = 0;
    for (int64_t i = 0; i < int64_t(kWidth) * kHeight; ++i) {
        const uint8_t* p = rgba.Data() + i * 4;
        // The pattern is selected with 0 0.5 0.8, which in bytes is 0, 128 and 204 after rounding
        // 127.5 up. Only exact matches count, so pixels mixed at an edge add to neither sum.
        tinted += p[0] == 0 && p[1] == 128 && p[2] == 204;
        red += p[0] == 255 && p[1] == 0 && p[2] == 0;
    }
    // The rectangle of 180 x 140 covers 25200 of the 32000 pixels, and the cell fills at least its
    // left half, about 12600. A quarter of the page, 8000, is therefore a bound that a correct
    // drawing passes with room to spare.
    EXPECT_GT(tinted, int64_t(kWidth) * kHeight / 4);
    EXPECT_EQ(red, 0);
}

std::vector<Page> TransparencyPages() {
    // /ca applies to fills, pictures and shadings, /CA to strokes. /Most and /Faint leave the
    // stroke opacity as it was, and /Faint also changes the line width, which Q has to restore
    // along with the opacity.
    const std::string states =
        "/ExtGState << /Half << /ca 0.5 /CA 0.5 >> /Most << /ca 0.8 >> /Faint << /ca 0.25 "
        "/LW 4 >> >>";
    // A gs replaces the opacity and does not multiply it: in the nested page the cyan rectangle is
    // drawn at 0.8, not at 0.2, and the magenta one after the inner Q is back at 0.25. The form in
    // the fourth page has no /Group, so it simply inherits the state and its fill and stroke are
    // blended one by one.
    return {
        {"constant fill opacity over a fill",
         GraphicsPage(
             "1 0 0 rg 20 20 100 80 re f q /Half gs 0 0 1 rg 60 50 120 90 re f Q 0 1 0 rg 150 10 40 30 re f",
             states)},
        {"nested opacities restored by Q",
         GraphicsPage(
             "0 g 0 0 200 80 re f q /Faint gs 1 1 0 rg 20 20 160 120 re f q /Most gs 0 1 1 rg 40 40 60 "
             "100 re f Q 1 0 1 rg 120 40 60 100 re f Q 0 0 1 rg 0 140 200 20 re f",
             states)},
        {"stroke opacity",
         GraphicsPage(
             "0.2 0.6 0.2 rg 0 60 200 40 re f q /Half gs 1 0 0 RG 0 80 m 200 80 l S 0 0 1 RG 100 0 m 100 160 "
             "l S Q",
             states)},
        {"a form drawn under a fill opacity",
         GraphicsPage("0 0 1 rg 0 40 200 80 re f q /Half gs /F Do Q", states + " /XObject << /F 5 0 R >>",
                      {Stream("/Type /XObject /Subtype /Form /BBox [0 0 200 160]",
                              "1 0 0 rg 20 20 80 120 re f 0 1 0 RG 4 w 120 20 m 180 140 l S")})},
        {"a picture at half opacity",
         GraphicsPage(
             "0 0 1 rg 0 0 200 160 re f q /Half gs 200 0 0 160 0 0 cm BI /W 200 /H 160 /CS /RGB /BPC 8 ID " +
                 Ramps() + "\nEI Q",
             states)},
        {"a shading at 0.8 opacity",
         GraphicsPage(
             "0 g 0 60 200 40 re f q /Most gs /Sh sh Q", states + " /Shading << /Sh 5 0 R >>",
             {"<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 0] /Function << /FunctionType 2 "
              "/Domain [0 1] /C0 [1 1 0] /C1 [0 0.5 1] /N 1 >> >>"})},
    };
}

// A page under a soft mask (as the pgf manual's fades make them): the mask group is a form (object 6)
// the ExtGState /M (object 5) names, with shadings /S (a horizontal ramp) and /R (a radial fade);
// further objects from number 7 on.
std::string MaskedPage(const std::string& content, const std::string& mask, const std::string& group,
                       const std::string& extra = "", const std::vector<std::string>& more = {}) {
    // The mask string supplies the kind of mask and, if wanted, a backdrop or a transfer function.
    // The group string is the content of the mask form, which can use its shadings by name: the
    // ramp is black up to x = 20 and white from 180 on, the fade is white at (100, 80) and black
    // 70 points away.
    std::vector<std::string> objects = {
        "<< /Type /ExtGState /SMask << /Type /Mask " + mask + " /G 6 0 R >> >>",
        Stream("/Type /XObject /Subtype /Form /BBox [0 0 200 160] /Group << /S /Transparency "
               "/CS /DeviceGray >> /Resources << /Shading << /S << /ShadingType 2 /ColorSpace "
               "/DeviceGray /Coords [20 0 180 0] /Extend [true true] /Function << /FunctionType "
               "2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> /R << /ShadingType 3 /ColorSpace "
               "/DeviceGray /Coords [100 80 0 100 80 70] /Extend [false true] /Function << "
               "/FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >> >> >> >>",
               group)};
    objects.insert(objects.end(), more.begin(), more.end());
    // The page's /ExtGState is written here with /M as its single entry, so extra can add fonts or
    // shadings but no further graphics states.
    return GraphicsPage(content, "/ExtGState << /M 5 0 R >> " + extra, objects);
}

// Pages under soft masks.
std::vector<Page> SoftMaskPages() {
    const auto masked = [](const std::string& content, const std::string& mask, const std::string& group,
                           const std::string& extra = "") { return MaskedPage(content, mask, group, extra); };
    // In a luminosity mask the brightness counts: white shows the content fully, 0.5 g lets half
    // through, and where the group paints nothing the black backdrop hides it. /BC [1] turns that
    // round, so only the dark spot hides. In the alpha mask the 0.3 gray has no effect, since only
    // the coverage of the shapes matters.
    return {
        {"a fill faded by a luminosity shading",
         masked("0 0 1 rg 0 60 200 40 re f q /M gs 1 0 0 rg 0 0 200 160 re f Q", "/S /Luminosity", "/S sh")},
        {"flat shapes as a luminosity mask",
         masked("q /M gs 0.8 0.2 0 rg 0 0 200 160 re f Q", "/S /Luminosity",
                "1 g " + Circle(70, 80, 50) + "f 0.5 g 130 20 60 120 re f")},
        {"an alpha mask", masked("q /M gs 0 0.5 0 rg 0 0 200 160 re f Q", "/S /Alpha",
                                 "0.3 g 20 20 160 50 re f " + Circle(100, 110, 40) + "f")},
        {"a white backdrop with a dark spot",
         masked("q /M gs 0 0 0.7 rg 0 0 200 160 re f Q", "/S /Luminosity /BC [1]", "0 g 60 40 80 80 re f")},
        {"a picture under a radial fade",
         masked("q /M gs 200 0 0 160 0 0 cm BI /W 200 /H 160 /CS /RGB /BPC 8 ID " + Ramps() + "\nEI Q",
                "/S /Luminosity", "/R sh")},
        {"a shading under a fade",
         masked("q /M gs /T sh Q", "/S /Luminosity", "/R sh",
                "/Shading << /T << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 0 160] /Function << "
                "/FunctionType 2 /Domain [0 1] /C0 [1 0.5 0] /C1 [0 0.2 1] /N 1 >> >> >>")},
    };
}

TEST(PdfGraphics, SoftMasksDrawLikeReferences) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    ExpectDrawnLikeReferences(SoftMaskPages(), "masks   ");
}

// Four bands of colour across the page and a gray one down its left side: what blended items are
// drawn over.
std::string Stripes() {
    // The gray band is painted last and so lies over the left end of all four stripes. The text
    // has no q and Q and leaves 0.5 gray as the fill colour, so what follows has to set its own
    // colour.
    return "1 0 0 rg 0 0 200 40 re f 0 0.7 0.2 rg 0 40 200 40 re f 0.1 0.3 0.9 rg 0 80 200 40 re f "
           "0.9 0.8 0.1 rg 0 120 200 40 re f 0.5 g 0 0 40 160 re f ";
}

// Pages in the separable blend modes: rectangles, a shading and a picture in each mode over
// stripes of colour.
std::vector<Page> BlendPages() {
    const std::string stripes = Stripes();
    std::string states = "/ExtGState <<";
    // Each name is used twice, as the key in /ExtGState and as the /BM value, so the content can
    // select a mode by its own name. The loops and the page titles below rely on there being
    // eleven modes in this order.
    const char* modes[] = {"Multiply",  "Screen",    "Overlay",   "Darken",     "Lighten",  "ColorDodge",
                           "ColorBurn", "HardLight", "SoftLight", "Difference", "Exclusion"};
    for (const char* mode : modes) states += std::string(" /") + mode + " << /BM /" + mode + " >>";
    // For an array of modes a reader takes the first one that it knows, so a renderer with the
    // full set uses Luminosity here and applies the 0.6 opacity on top.
    states += " /Both << /BM [/Luminosity /Multiply] /ca 0.6 >> >>";
    std::vector<Page> pages;
    // The modes are spread over three pages of four, four and three columns; first is the index of
    // a page's first mode, and it also chooses the title.
    for (int32_t first = 0; first < 11; first += 4) {
        std::string content = stripes;
        for (int32_t k = first; k < first + 4 && k < 11; ++k) {
            // The columns start at 45, 83, 121 and 159. Being 34 wide they leave a gap of 4
            // between them and end at 193, and the first one begins just right of the gray band.
            // Each column crosses all four stripes, and its orange bar blends with the green shape
            // already blended below it.
            const std::string x = std::to_string(45 + (k - first) * 38);
            content += std::string("q /") + modes[k] + " gs 0.3 0.8 0.6 rg " + x +
                       " 10 34 140 re f 0.9 0.5 0.2 rg " + x + " 50 34 20 re f Q ";
        }
        pages.push_back({first == 0   ? "Multiply, Screen, Overlay, Darken"
                         : first == 4 ? "Lighten, ColorDodge, ColorBurn, HardLight"
                                      : "SoftLight, Difference, Exclusion",
                         GraphicsPage(content, states)});
    }
    pages.push_back(
        {"a shading in Multiply, an array of modes with opacity",
         GraphicsPage(stripes + "q /Multiply gs /Sh sh Q q /Both gs 0.2 0.9 0.9 rg 20 20 160 30 re f Q",
                      states + " /Shading << /Sh 5 0 R >>",
                      {"<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [40 0 160 0] /Function << "
                       "/FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 1 1] /N 1 >> >>"})});
    pages.push_back(
        {"a picture in Difference",
         GraphicsPage(stripes + "q /Difference gs 200 0 0 160 0 0 cm BI /W 200 /H 160 /CS /RGB /BPC 8 ID " +
                          Ramps() + "\nEI Q",
                      states)});
    return pages;
}

TEST(PdfGraphics, BlendModesDrawLikeReferences) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    ExpectDrawnLikeReferences(BlendPages(), "blend   ");
}

TEST(PdfGraphics, TransparencyDrawsLikeReferences) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    ExpectDrawnLikeReferences(TransparencyPages(), "opacity ");
}

// Pages with transparency groups (forms with /Group << /S /Transparency >>, object 5 unless said):
// composited as one layer with the caller's opacity, blend mode and soft mask, not item by item.
std::vector<Page> GroupPages() {
    const std::string stripes = Stripes();
    // The states name the mask as object 7 and the group as object 5, so pages that use them have
    // to list four objects in a fixed order: the group, an inner group, the mask and the mask's
    // ramp. Where there is no inner group a null object keeps place 6 taken; without it the mask
    // would slide to 6.
    const std::string states =
        "/ExtGState << /Half << /ca 0.5 /CA 0.5 >> /Multiply << /BM /Multiply >> /Screen << /BM /Screen "
        "/ca 0.7 >> /M 7 0 R >> /XObject << /G 5 0 R >>";
    // The squares overlap from (80, 60) to (120, 100), and the stroke crosses them. There a group
    // that is composited as one differs visibly from items that are blended one after another.
    const std::string squares = "0.9 0.1 0.1 rg 30 30 90 70 re f 0.1 0.2 0.9 rg 80 60 90 80 re f "
                                "0 0.5 0 RG 6 w 20 140 m 180 20 l S";
    // The flags add /I true for an isolated group, which starts from nothing instead of from the
    // page behind it, or /K true for a knockout group, in which each item replaces the earlier
    // ones instead of covering them.
    auto group = [](const std::string& flags, const std::string& content, const std::string& resources = "") {
        return Stream("/Type /XObject /Subtype /Form /BBox [0 0 200 160] /Group << /S /Transparency " +
                          flags + " >> /Resources << " + resources + " >>",
                      content);
    };
    // The mask (object 7) of a horizontal luminosity ramp, its group object 8.
    const std::string mask = "<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 8 0 R >> >>";
    const std::string ramp = Stream(
        "/Type /XObject /Subtype /Form /BBox [0 0 200 160] /Group << /S /Transparency /CS /DeviceGray >> "
        "/Resources << /Shading << /S << /ShadingType 2 /ColorSpace /DeviceGray /Coords [20 0 180 0] "
        "/Extend [true true] /Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> >> >>",
        "/S sh");
    // In the nested page both opacities apply to the inner squares, so they reach the page at 0.5
    // x 0.5 = 0.25, and the outer form needs its own /Half, because its /Resources and not the
    // page's are used inside it. Multiply inside a group that is not isolated has to see the
    // stripes behind the group. The circles have no group at all and use states of their own.
    return {
        {"two overlapping squares at half, as one",
         GraphicsPage(stripes + "q /Half gs /G Do Q", states, {group("", squares), "null", mask, ramp})},
        {"an isolated group at half", GraphicsPage(stripes + "q /Half gs /G Do Q", states,
                                                   {group("/I true", squares), "null", mask, ramp})},
        {"a group in Multiply", GraphicsPage(stripes + "q /Multiply gs /G Do Q", states,
                                             {group("/I true", squares), "null", mask, ramp})},
        {"a group in Screen at 0.7",
         GraphicsPage(stripes + "q /Screen gs /G Do Q", states, {group("", squares), "null", mask, ramp})},
        {"a group under a soft mask",
         GraphicsPage(stripes + "q /M gs /G Do Q", states, {group("", squares), "null", mask, ramp})},
        {"a group at half in a group at half",
         GraphicsPage(stripes + "q /Half gs /G Do Q", states,
                      {group("", "0 0 1 rg 10 10 100 100 re f q /Half gs /H Do Q",
                             "/ExtGState << /Half << /ca 0.5 >> >> /XObject << /H 6 0 R >>"),
                       group("/I true", squares), mask, ramp})},
        {"Multiply inside a group that blends with the page",
         GraphicsPage(stripes + "/G Do", states,
                      {group("", "/Multiply gs " + squares, "/ExtGState << /Multiply << /BM /Multiply >> >>"),
                       "null", mask, ramp})},
        {"circles in Screen and Difference over the bare page",
         GraphicsPage("q /Screen gs 1 0 0 rg " + Circle(70, 90, 45) + "f 0 1 0 rg " + Circle(120, 90, 45) +
                          "f Q q /Difference gs 0 0 1 rg " + Circle(95, 50, 40) + "f Q",
                      "/ExtGState << /Screen << /BM /Screen >> /Difference << /BM /Difference >> >>")},
        {"a knockout group of opaque shapes at half",
         GraphicsPage(stripes + "q /Half gs /G Do Q", states,
                      {group("/K true", squares), "null", mask, ramp})},
    };
}

TEST(PdfGraphics, TransparencyGroupsDrawLikeReferences) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    ExpectDrawnLikeReferences(GroupPages(), "groups  ");
}

// The non-separable blend modes over stripes, for shapes and a picture.
std::vector<Page> NonSeparableBlendPages() {
    // The white strip added here stands beside the gray band. Both are backdrops without any
    // saturation, where the hue and saturation modes take a path of their own; the first column,
    // which starts at x = 45, lies partly over the white.
    const std::string stripes = Stripes() + "1 g 40 0 10 160 re f ";
    const char* modes[] = {"Hue", "Saturation", "Color", "Luminosity"};
    std::string states = "/ExtGState <<";
    for (const char* mode : modes) states += std::string(" /") + mode + " << /BM /" + mode + " >>";
    states += " /HalfColor << /BM /Color /ca 0.5 >> >>";
    std::string content = stripes;
    for (int32_t k = 0; k < 4; ++k) {
        const std::string x = std::to_string(45 + k * 38);
        // The three shapes of a column are a saturated green, an orange and a dark gray without
        // hue, so the source colour too is once free of saturation.
        content += std::string("q /") + modes[k] + " gs 0.3 0.8 0.6 rg " + x +
                   " 10 34 140 re f 0.9 0.5 0.2 rg " + x + " 50 34 20 re f 0.2 g " + x + " 100 34 10 re f Q ";
    }
    std::vector<Page> pages = {{"Hue, Saturation, Color, Luminosity", GraphicsPage(content, states)}};
    // The picture is drawn once in each mode over the whole page, which brings many source colours
    // together with every stripe. The mode's literal also serves as the label of the page.
    for (const char* mode : modes)
        pages.push_back(
            {mode, GraphicsPage(stripes + "q /" + std::string(mode) +
                                    " gs 200 0 0 160 0 0 cm BI /W 200 /H 160 /CS /RGB /BPC 8 ID " + Ramps() +
                                    "\nEI Q",
                                states)});
    pages.push_back({"Color at half opacity",
                     GraphicsPage(stripes + "q /HalfColor gs 0.8 0.2 0.9 rg 20 20 160 120 re f Q", states)});
    return pages;
}

TEST(PdfGraphics, NonSeparableBlendModesDrawLikeReferences) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    ExpectDrawnLikeReferences(NonSeparableBlendPages(), "blend ns");
}

// Soft masks with a transfer function, and strokes and text under a mask.
std::vector<Page> MaskedStrokePages() {
    // The mask is the horizontal ramp in each case and only the transfer function changes; an
    // empty one leaves the mask's values as they are.
    const auto masked = [](const std::string& content, const std::string& transfer,
                           const std::string& extra = "", const std::vector<std::string>& more = {}) {
        return MaskedPage(content, "/S /Luminosity " + transfer, "/S sh", extra, more);
    };
    const std::string fill = "q /M gs 0.8 0.2 0 rg 0 0 200 160 re f Q";
    // The ramp's value passes through /TR before it is used. At x = 60 it is 0.25, which the
    // inverting function turns into 0.75; at x = 100 it is 0.5, which the cube lowers to 0.125.
    // The calculator gives 0 or 1, so its mask has a hard edge at x = 100. It is a stream and so
    // has to be an object of its own, number 7, the first after the mask's two.
    return {
        {"a mask through an inverting /TR",
         masked(fill, "/TR << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>")},
        {"a mask through a cubic /TR",
         masked(fill, "/TR << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 3 >>")},
        {"a mask through a calculator /TR",
         masked(fill, "/TR 7 0 R", "",
                {Stream("/FunctionType 4 /Domain [0 1] /Range [0 1]", "{ 0.5 gt { 1 } { 0 } ifelse }")})},
        {"an /Identity /TR", masked(fill, "/TR /Identity")},
        {"strokes under a mask",
         masked("q /M gs 0 0 0.8 RG 12 w 10 20 m 190 20 l S 0.8 0 0 RG 20 w 10 80 m 190 140 l S Q", "")},
        {"text under a mask",
         masked("q /M gs 0 0.3 0.8 rg BT /F1 60 Tf 10 50 Td (Fade) Tj ET Q", "",
                "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >> >>")},
    };
}

TEST(PdfGraphics, MaskTransferStrokesAndTextDrawLikeReferences) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    ExpectDrawnLikeReferences(MaskedStrokePages(), "masks tr");
}

// Pages of the pgf and pgfplots manuals (texlive-pictures-doc, texlive-latex-extra-doc) with
// clipping, shadings and fades, drawn at one pixel a point like the made pages above; our glyphs
// are smoothed, so the references smooth text (and nothing else) too.
TEST(PdfGraphics, ManualPagesDrawLikeReferences) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    // Here mutool is required, unlike in the made pages: these pages have no expected drawing of
    // their own, and our figure means something only next to its figure.
    VTEST_REQUIRE_TOOL("mutool");
    struct Manual {
        const char* path;
        std::vector<int32_t> pages;
    } const manuals[] = {
        {"/usr/share/doc/texlive-doc/generic/pgf/pgfmanual.pdf",
         // ... and the transparency chapters: fadings, transparency groups, blend modes.
         {1,   2,   40,  41,  42,  43,  44,  45,  777, 778, 779, 780,  781,  1195, 353,  354, 355,
          356, 357, 358, 359, 360, 361, 362, 363, 364, 683, 684, 1202, 1203, 1204, 1205, 1206}},
        {"/usr/share/doc/texlive-doc/latex/pgfplots/pgfplots.pdf",
         {1, 40, 60, 80, 100, 120, 140, 160, 180, 200}},
    };
    vtest::TempDir dir;
    rendertest::Yardstick yardstick;
    int32_t drawn = 0;
    for (const Manual& manual : manuals) {
        vtest::Bytes file;
        // A manual that is not installed is passed over, and so are page numbers beyond its end.
        // The test is skipped only if not one page was drawn in the end.
        if (!vtest::ReadFile(manual.path, file)) continue;
        VPdfFile doc;
        ASSERT_TRUE(doc.LoadFromBuffer(file.data(), int32_t(file.size()), ""));
        for (int32_t number : manual.pages) {
            if (number > doc.PageCount()) continue;
            const std::string page = std::to_string(number);
            ASSERT_EQ(vtest::RunTool({"pdftoppm", "-aa", "yes", "-aaVector", "no", "-r", "72", "-f", page,
                                      "-l", page, "-singlefile", manual.path, dir.File("ref")})
                          .exitCode,
                      0);
            // The two numbers after -A are the smoothing levels of graphics and of text, so shapes
            // keep hard edges while glyphs are smoothed, the same division as the two -aa options
            // give pdftoppm above.
            ASSERT_EQ(vtest::RunTool({"mutool", "draw", "-q", "-A", "0/8", "-c", "rgb", "-r", "72", "-o",
                                      dir.File("mu.pnm"), manual.path, page})
                          .exitCode,
                      0);
            const Pnm ref = ReadPnm(dir.File("ref.ppm")), mu = ReadPnm(dir.File("mu.pnm"));
            ASSERT_GT(ref.width, 0);
            // The tools may round a page size that is not a whole number of points differently.
            // Such pages cannot be compared pixel by pixel and are left out.
            if (mu.width != ref.width || mu.height != ref.height) continue;
            VByteBuffer rgba;
            // Page numbers count from 1 for the tools and from 0 in our renderer. The size is
            // taken from the reference, so that both buffers hold the same number of pixels.
            ASSERT_TRUE(doc.RenderPageRgba(number - 1, ref.width, ref.height, 0, kVPdfThemeNormal, rgba));
            const int64_t count = int64_t(ref.width) * ref.height;
            const double ours = Agreement(rgba.Data(), 4, ref.samples.data(), 3, count);
            const double theirs = Agreement(mu.samples.data(), 3, ref.samples.data(), 3, count);
            std::printf("[ manuals  ] %-14s p%-5d ours %.4f  mutool %.4f\n",
                        std::string(manual.path).substr(std::string(manual.path).rfind('/') + 1).c_str(),
                        number, ours, theirs);
            yardstick.Add(ours, theirs, 0);
            ++drawn;
        }
    }
    if (drawn == 0) GTEST_SKIP() << "the pgf and pgfplots manuals are not installed";
    yardstick.Finish("manuals ");
}

// Patterns as the paint of strokes and of text, and tiling cells held to their /BBox. Objects 5 to 7
// are the embedded font (see PageWithEmbeddedFont), patterns follow from 8.
std::vector<Page> PatternPaintPages() {
    // There is no /Matrix, so the axis runs across the page itself: a letter or a stroke takes the
    // colour of the place it is at, and the ramp does not start anew in each shape.
    const std::string axial =
        "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 0] "
        "/Extend [true true] /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0.3 0] /C1 [0 0.3 1] /N 1 "
        ">> >> >>";
    // Two opposite quarters of the cell are painted and the others stay clear, so the gray laid
    // under the stroke in the page below has to show between the checks.
    const std::string checks =
        Stream("/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 8 8] /XStep 8 /YStep 8 /Resources << >>",
               "0 0.5 0 rg 0 0 4 4 re f 4 4 4 4 re f");
    // The cell draws past its /BBox: only the box's part of each square shows.
    const std::string spill = Stream(
        "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 20 /YStep 20 /Resources << >>",
        "1 0 0 rg -4 -4 18 18 re f 0 0 1 rg 12 12 6 6 re f");
    // All of these pages go through the embedded font, even those that show no text. Without the
    // font every one of them is empty, and the patterns always start at object 8.
    auto withFont = [](const std::string& content, const std::string& patterns,
                       const std::vector<std::string>& objects) {
        return PageWithEmbeddedFont(content, "/Pattern << " + patterns + " >>", objects);
    };
    // In the first page the cell's red square reaches from -4 to 14 but may show only from 0 to
    // 10, and the blue one, from 12 on, lies outside the box altogether. As the step is 20, a
    // correct drawing has red squares of 10 points with gaps of 10 and no blue.
    return {
        {"cells clipped to their /BBox",
         withFont("/Pattern cs /S scn 0 0 200 160 re f", "/S 8 0 R", {spill})},
        {"a shading pattern as a stroke",
         withFont("/Pattern CS /A SCN 12 w " + Circle(100, 80, 55) + "S 6 w 20 20 m 60 140 l 100 30 l S",
                  "/A 8 0 R", {axial})},
        {"a tiling pattern as a stroke",
         withFont("0.9 g 0 0 200 160 re f /Pattern CS /C SCN 16 w 20 30 m 180 130 l S 10 w 30 20 140 30 re S",
                  "/C 8 0 R", {checks})},
        {"text filled by a shading",
         withFont("/Pattern cs /A scn BT /F1 60 Tf 8 90 Td (Fade) Tj 0 -70 Td (it) Tj ET 0 0 1 rg 150 10 40 "
                  "30 re f",
                  "/A 8 0 R", {axial})},
        {"text filled by tiles",
         withFont("/Pattern cs /C scn BT /F1 70 Tf 10 50 Td (Tile) Tj ET", "/C 8 0 R", {checks})},
    };
}

TEST(PdfGraphics, PatternStrokesAndTextDrawLikeReferences) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    std::vector<Page> pages;
    for (Page& page : PatternPaintPages())
        if (!page.pdf.empty()) pages.push_back(page);
    // Either all pages are there or none, since they share one font, so past this line the
    // positions in the list are those of PatternPaintPages and pages[3] below is the text filled
    // by a shading.
    if (pages.empty()) GTEST_SKIP() << "DejaVu Sans Bold is not installed";
    ExpectDrawnLikeReferences(pages, "patpaint");
    // Text in a shading: the runs stay as invisible text and the shading's fills have a clear flat
    // colour, so that readers drawing flat colours without clips (the writers) paint no box over it.
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pages[3].pdf.data()),
                                   int32_t(pages[3].pdf.size()), ""));
    const VPdfPage& page = *doc.GetPage(0);
    // The page shows text twice, "Fade" and "it", and each Tj makes a run. The count of pictured
    // paths below rests on this: one shading fill for each run.
    ASSERT_EQ(page.textRuns.Count(), 2);
    int32_t pictured = 0;
    for (const VPdfPath& path : page.paths) {
        // Only paths filled from a picture of the shading carry fillPixels; the plain blue
        // rectangle has none and is passed over.
        if (path.fillPixels.IsEmpty()) continue;
        ++pictured;
        // The alpha is the lowest byte of a colour, so 0 there means clear. The clip index must
        // not be -1, as the picture would then fill its whole box instead of the letters.
        EXPECT_EQ(path.fillColor & 0xFF, 0u);
        EXPECT_GE(path.clip, 0);
    }
    EXPECT_EQ(pictured, 2);
    for (const VPdfTextRun& run : page.textRuns) EXPECT_EQ(run.color & 0xFF, 0u);
}

// Pictures as references draw them: /Interpolate smooths a picture drawn larger than its pixels
// (without it, blocks: drawn at 4 times or more, pdftoppm shows blocks too), and colour keys on
// pictures a codec decodes (JPEG made by cjpeg, JPEG 2000 by opj_compress). Empty without the tools.
std::vector<Page> PicturePages(vtest::TempDir& dir) {
    std::string tiny;  // 4 x 4 RGB: four colours a row, shifted each row
    const uint8_t colours[4][3] = {{255, 0, 0}, {0, 200, 0}, {0, 0, 255}, {255, 255, 0}};
    // Each row starts one colour later: red, green, blue, yellow, then green, blue, yellow, red.
    // Neighbours differ in both directions, so smoothing, or its absence, shows at each pixel
    // border.
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            for (int32_t c = 0; c < 3; ++c) tiny += char(colours[(x + y) % 4][c]);
    const std::string tinyPicture =
        "/Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 ";
    // Dark green with two white bars. The keyed pictures cover it completely, so the bars appear
    // through the blue ground if the key works and are hidden if it does not.
    const std::string backdrop = "0 0.4 0 rg 0 0 200 160 re f 1 g 0 0 200 20 re f 0 80 200 20 re f ";
    // These two pages need no outside tool and are always returned, the smoothed one first; the
    // test relies on finding it at pages[0].
    std::vector<Page> pages = {
        {"a 4 x 4 picture, /Interpolate, 40 times up",
         GraphicsPage("q 160 0 0 120 20 20 cm /Im Do Q", "/XObject << /Im 5 0 R >>",
                      {Stream(tinyPicture + "/Interpolate true", tiny)})},
        {"the same picture without /Interpolate",
         GraphicsPage("q 160 0 0 120 20 20 cm /Im Do Q", "/XObject << /Im 5 0 R >>",
                      {Stream(tinyPicture, tiny)})},
    };
    // 50 x 40: a blue ground (the key) with a red disc and a yellow bar, drawn 4 times up.
    std::string ppm = "P6\n50 40\n255\n";
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 50; ++x) {
            // The disc has radius 12, as 144 is its square, and its centre is at (18, 20). It ends
            // at x = 30, clear of the bar that starts at 36.
            const bool disc = (x - 18) * (x - 18) + (y - 20) * (y - 20) < 144;
            const bool bar = x >= 36 && x < 44 && y >= 6 && y < 34;
            // The length is given because the colours contain zero bytes, at which a string made
            // from the bare literal would stop.
            ppm += disc  ? std::string("\xFF\x00\x00", 3)
                   : bar ? std::string("\xFF\xFF\x00", 3)
                         : std::string("\x00\x00\xFF", 3);
        }
    if (!vtest::WriteFile(dir.File("key.ppm"), ppm)) return pages;
    // The ranges are pairs for red, green and blue. The ground (0, 0, 255) lies inside all three
    // and is left out, while red and yellow fail the first pair and stay. The ranges are wide
    // because a decoded JPEG does not give back exact values.
    const std::string keyed = "/Type /XObject /Subtype /Image /Width 50 /Height 40 /ColorSpace /DeviceRGB "
                              "/BitsPerComponent 8 /Mask [0 80 0 80 170 255] ";
    // Quality 100 and colour at full resolution keep the blue close to its value up to the edges
    // of the shapes; with coarser colour samples the border pixels would mix and fall outside the
    // key.
    const vtest::ToolResult jpeg = vtest::RunTool(
        {"cjpeg", "-quality", "100", "-sample", "1x1", "-outfile", dir.File("key.jpg"), dir.File("key.ppm")});
    vtest::Bytes bytes;
    if (jpeg.exitCode == 0 && vtest::ReadFile(dir.File("key.jpg"), bytes))
        pages.push_back(
            {"a colour key on a JPEG",
             GraphicsPage(backdrop + "q 200 0 0 160 0 0 cm /Im Do Q", "/XObject << /Im 5 0 R >>",
                          {Stream(keyed + "/Filter /DCTDecode", std::string(bytes.begin(), bytes.end()))})});
    // opj_compress chooses the file format by the ending of the output name. If the tool is
    // missing or fails, the page is left out and nothing fails.
    const vtest::ToolResult jpx =
        vtest::RunTool({"opj_compress", "-i", dir.File("key.ppm"), "-o", dir.File("key.jp2")});
    if (jpx.exitCode == 0 && vtest::ReadFile(dir.File("key.jp2"), bytes))
        pages.push_back(
            {"a colour key on a JPEG 2000 picture",
             GraphicsPage(backdrop + "q 200 0 0 160 0 0 cm /Im Do Q", "/XObject << /Im 5 0 R >>",
                          {Stream(keyed + "/Filter /JPXDecode", std::string(bytes.begin(), bytes.end()))})});
    return pages;
}

TEST(PdfGraphics, PicturesDrawLikeReferences) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    vtest::TempDir dir;
    const std::vector<Page> pages = PicturePages(dir);
    ExpectDrawnLikeReferences(pages, "pictures");
    // pdftoppm smooths between pixel corners, a half pixel off; mutool, smoothing, samples at pixel
    // centres as we do: hold the smoothed picture to it.
    if (!vtest::HaveTool("mutool")) return;
    const std::string pdf = dir.File("smooth.pdf");
    ASSERT_TRUE(vtest::WriteFile(pdf, pages[0].pdf));
    // No -A is given here, so mutool smooths as it does by default, unlike in the comparison
    // above.
    ASSERT_EQ(vtest::RunTool(
                  {"mutool", "draw", "-q", "-c", "rgb", "-r", "72", "-o", dir.File("smooth.pnm"), pdf, "1"})
                  .exitCode,
              0);
    const Pnm mu = ReadPnm(dir.File("smooth.pnm"));
    ASSERT_EQ(mu.width, kWidth);
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pages[0].pdf.data()),
                                   int32_t(pages[0].pdf.size()), ""));
    VByteBuffer rgba;
    ASSERT_TRUE(doc.RenderPageRgba(0, kWidth, kHeight, 0, kVPdfThemeNormal, rgba));
    const double share = Agreement(rgba.Data(), 4, mu.samples.data(), 3, int64_t(kWidth) * kHeight);
    std::printf("[ pictures ] /Interpolate: ours %.4f of pixels agree with mutool's smoothed drawing\n",
                share);
    // The bound can be this high because both sides take their samples at the same points; what
    // may still differ is left to the remaining 5 percent.
    EXPECT_GE(share, 0.95);
}

// Axial and radial shadings whose colours change linearly between stops are written to the SVG as
// gradients (their drawing is held to the raster by ShadingsDrawLikeReferences); the others stay
// pictures of the shading.
TEST(GraphicsSvg, ExactShadingsBecomeGradients) {
    const std::string linear = "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>";
    // An SVG gradient goes on beyond its ends in the end colours. A shading that is not extended
    // can therefore become a gradient only if its axis covers the whole page, as from -10 to 210;
    // ending at 20 and 180 it must stay a picture. The two disjoint circles form a cone, and the
    // jump has no stops that would follow it exactly, so these stay pictures too.
    struct Case {
        const char* what;
        std::string shading;
        const char* element;  // what the SVG draws it with
    } const cases[] = {
        {"axial, extended", "/ShadingType 2 /Coords [20 0 180 0] /Extend [true true] /Function " + linear,
         "<linearGradient "},
        {"axial over the area it covers, not extended",
         "/ShadingType 2 /Coords [-10 0 210 0] /Function " + linear, "<linearGradient "},
        {"axial, not extended, ends inside the page",
         "/ShadingType 2 /Coords [20 0 180 0] /Function " + linear, "<image "},
        {"radial from a point inside",
         "/ShadingType 3 /Coords [80 70 0 100 80 60] /Extend [false true] /Function " + linear,
         "<radialGradient "},
        {"radial, concentric",
         "/ShadingType 3 /Coords [100 80 10 100 80 70] /Extend [true true] /Function " + linear,
         "<radialGradient "},
        {"radial, two disjoint circles", "/ShadingType 3 /Coords [40 80 10 150 80 30] /Function " + linear,
         "<image "},
        {"an exponent of 2 (linear to the byte between close stops)",
         "/ShadingType 2 /Coords [20 0 180 0] /Extend [true true] /Function << /FunctionType 2 /Domain [0 1] "
         "/C0 [1 0 "
         "0] /C1 [0 0 1] /N 2 >>",
         "<linearGradient "},
        {"a calculator function with a jump",
         "/ShadingType 2 /Coords [20 0 180 0] /Extend [true true] /Function 7 0 R", "<image "},
        {"stitched linear parts with their own encodings",
         "/ShadingType 2 /Coords [20 0 180 0] /Extend [true true] /Function << /FunctionType 3 /Domain [0 1] "
         "/Bounds [0.3] /Encode [1 0 0 1] /Functions [" +
             linear + " " + linear + "] >>",
         "<linearGradient "},
        {"a sampled function, linear between samples",
         "/ShadingType 2 /Coords [20 0 180 0] /Extend [true true] /Function 6 0 R", "<linearGradient "},
    };
    // Three samples, red, green and blue, stand at 0, 0.5 and 1, so three stops describe the
    // function completely. The length 9 is needed because of the zero bytes.
    const std::string sampled =
        Stream("/FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1] /Size [3] /BitsPerSample 8",
               std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF", 9));
    const std::string jump =
        Stream("/FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1]", "{0.37 gt {1 0 0} {0 0 1} ifelse}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pdf =
            GraphicsPage("/Sh sh", "/Shading << /Sh 5 0 R >>",
                         {"<< /ColorSpace /DeviceRGB " + c.shading + " >>", sampled, jump});
        VPdfFile doc;
        ASSERT_TRUE(
            doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
        const std::string svg = vtest::Str(VPdfRenderPageSvg(doc, 0, 0, kVPdfThemeNormal));
        // All three elements are looked for and exactly the expected one may occur, so a gradient
        // with a picture beside it fails as well. The comparison needs a std::string on one side;
        // two character pointers would compare addresses.
        for (const char* element : {"<linearGradient ", "<radialGradient ", "<image "})
            EXPECT_EQ(svg.find(element) != std::string::npos, std::string(element) == c.element) << element;
    }
}

// Text a tiling cell shows is part of the pattern's picture, repeated a tile over: drawn, but not
// page text (pdftotext leaves it out too); text shown in the pattern stays page text.
TEST(PdfGraphics, TextInsideTilingCellsIsNotPageText) {
    // The cell has its own resources and names its font /F2, the page uses /F1. The cell's text is
    // red, which nothing else on the page sets, so the raster check below can tell that the cells
    // were drawn.
    const std::string cell = Stream("/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 60 20] /XStep 60 "
                                    "/YStep 20 /Resources << /Font << /F2 6 0 R >> >>",
                                    "BT /F2 10 Tf 1 0 0 rg 2 5 Td (cell) Tj ET");
    const std::string pdf =
        GraphicsPage("/Pattern cs /P scn BT /F1 90 Tf 10 40 Td (Wo) Tj ET 0 0 150 30 re f",
                     "/Pattern << /P 5 0 R >> /Font << /F1 7 0 R >>",
                     {cell, "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>",
                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>"});
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
    const std::string text = vtest::Str(doc.GetPageText(0));
    EXPECT_NE(text.find("Wo"), std::string::npos) << text;
    EXPECT_EQ(text.find("cell"), std::string::npos) << text;
    // The cells are drawn all the same: red appears in the raster.
    VByteBuffer rgba;
    ASSERT_TRUE(doc.RenderPageRgba(0, kWidth, kHeight, 0, kVPdfThemeNormal, rgba));
    int64_t red = 0;
    // The limits are loose because smoothed glyph edges are mixed with white; strong red with
    // little green is enough to count as a pixel of the cell's text.
    for (int64_t i = 0; i < int64_t(kWidth) * kHeight; ++i)
        red += rgba.Data()[i * 4] > 200 && rgba.Data()[i * 4 + 1] < 60;
    EXPECT_GT(red, 50);
}

// The regions a page's items are drawn in: each within the one it was set in, back to the
// enclosing one at Q, a form's /BBox within the caller's region, and both fill rules kept.
TEST(PdfGraphics, ClipRegionsNestThroughSaveAndForms) {
    const std::string form = Stream("/Type /XObject /Subtype /Form /BBox [0 0 50 40]", "0 0 10 10 re f");
    // The fills are squares of 5, 6, 10 and 7 points in painting order, made under the inner
    // region, the outer one, the form's box and no region. The W and W* paths end in n and paint
    // nothing, so four paths are expected.
    const std::string pdf = GraphicsPage("q 10 10 100 100 re W n q 20 20 50 50 re W* n 0 0 5 5 re f Q "
                                         "0 0 6 6 re f /F Do Q 0 0 7 7 re f",
                                         "/XObject << /F 5 0 R >>", {form});
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
    const VPdfPage* page = doc.GetPage(0);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->clips.Count(), 3);
    // A region names the one around it by its index in the same list, and -1 means that there is
    // none. Indices stay valid when a page is copied, which the checks on the copy rely on.
    EXPECT_EQ(page->clips[0].clip, -1);
    EXPECT_FALSE(page->clips[0].evenOdd);
    EXPECT_EQ(page->clips[1].clip, 0);
    EXPECT_TRUE(page->clips[1].evenOdd);
    EXPECT_EQ(page->clips[2].clip, 0);  // the form's box, within the caller's region
    ASSERT_EQ(page->paths.Count(), 4);
    EXPECT_EQ(page->paths[0].clip, 1);
    EXPECT_EQ(page->paths[1].clip, 0);
    EXPECT_EQ(page->paths[2].clip, 2);
    EXPECT_EQ(page->paths[3].clip, -1);
    // A copy of the page keeps its regions.
    VPdfPage copy;
    ASSERT_TRUE(copy.Assign(*page));
    ASSERT_EQ(copy.clips.Count(), 3);
    EXPECT_EQ(copy.clips[1].clip, 0);
    EXPECT_TRUE(copy.clips[1].evenOdd);
    EXPECT_EQ(copy.paths[2].clip, 2);
    // A region must lie within an earlier one.
    VPdfPath stray;
    // The list holds regions 0 to 2, so 3 would be the new region's own index. AddClip refuses it
    // with -1 and leaves the list as it was; since each region can only point to an earlier one,
    // following them outwards always comes to an end.
    stray.clip = 3;
    EXPECT_EQ(copy.AddClip(stray), -1);
    EXPECT_EQ(copy.clips.Count(), 3);
}

// Text under a constant opacity keeps it in the page's SVG, as in the raster: the glyphs' group
// carries the alpha (the pgf manual's faded title reflections came out opaque).
TEST(GraphicsSvg, TranslucentTextKeepsItsAlpha) {
    const std::string pdf = GraphicsPage(
        "BT /F1 40 Tf 10 100 Td (Whole) Tj ET q /Half gs BT /F1 40 Tf 10 40 Td (Half) Tj ET Q",
        "/ExtGState << /Half << /ca 0.5 >> >> /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont "
        "/Helvetica >> >>");
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
    const std::string svg = vtest::Str(VPdfRenderPageSvg(doc, 0, 0, kVPdfThemeNormal));
    // An opacity of 0.5 is stored as the byte 128, and 128 / 255 is written as 0.5020. The second
    // search starts behind the first hit and must find nothing, so the opaque run has not taken
    // over the opacity.
    const size_t half = svg.find("fill-opacity=\"0.5020\">");
    ASSERT_NE(half, std::string::npos) << svg.substr(0, 2000);
    EXPECT_EQ(svg.find("fill-opacity=\"0.5020\">", half + 1), std::string::npos) << "one run is translucent";
}

// A translucent group is one layer: where its two opaque squares overlap, the upper one shows at the
// group's opacity over the page, not over the lower one (item by item, the overlap blended twice).
// A stroke under a soft mask is kept in a masked group of its own; a wide translucent stroke is laid
// on once (its pen's squares overlap along the line).
TEST(PdfGraphics, GroupsCompositeAsOneLayer) {
    const std::string pdf = GraphicsPage(
        "q /Half gs /G Do Q q /M gs 0 g 8 w 0 150 m 200 150 l S Q q /Half gs 0 G 20 w 10 20 m 190 20 l S Q",
        "/ExtGState << /Half << /ca 0.5 /CA 0.5 >> /M 6 0 R >> /XObject << /G 5 0 R >>",
        {Stream("/Type /XObject /Subtype /Form /BBox [0 0 200 160] /Group << /S /Transparency /I true >>",
                "1 0 0 rg 20 40 100 80 re f 0 0 1 rg 80 40 100 80 re f"),
         "<< /SMask << /S /Luminosity /G 7 0 R >> >>",
         Stream("/Type /XObject /Subtype /Form /BBox [0 0 200 160]", "1 g 0 0 100 160 re f")});
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
    const VPdfPage* page = doc.GetPage(0);
    ASSERT_NE(page, nullptr);
    // Two groups are expected for three items: the form and the stroke under the mask. The wide
    // translucent stroke needs no group, as its opacity is applied to the stroke directly.
    ASSERT_EQ(page->groups.Count(), 2);
    const VPdfGroup& form = page->groups[0];
    // The opacity 0.5 is kept in the group as 128. The items inside must then be fully opaque, or
    // it would be applied twice.
    EXPECT_EQ(form.alpha, 128);
    EXPECT_TRUE(form.isolated);
    EXPECT_EQ(form.pathFirst, 0);
    // The end is exclusive: the form's two squares are paths 0 and 1, and the masked stroke starts
    // the next group at path 2.
    EXPECT_EQ(form.pathEnd, 2);
    EXPECT_EQ(page->paths[0].fillColor & 0xFF, 0xFFu) << "items inside are drawn opaque";
    EXPECT_FALSE(page->groups[1].maskValues.IsEmpty());
    EXPECT_EQ(page->groups[1].pathFirst, 2);
    VPdfPage copy;
    ASSERT_TRUE(copy.Assign(*page));
    EXPECT_EQ(copy.groups.Count(), 2);

    VByteBuffer rgba;
    ASSERT_TRUE(doc.RenderPageRgba(0, kWidth, kHeight, 0, kVPdfThemeNormal, rgba));
    // Rows count from the top while the content counts from the bottom, so the stroke at y = 150
    // is found in row 10 and the one at y = 20 in row 140.
    auto at = [&](int32_t x, int32_t y) { return rgba.Data() + (int64_t(y) * kWidth + x) * 4; };
    auto near = [](const uint8_t* p, int32_t r, int32_t g, int32_t b) {
        return std::abs(p[0] - r) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - b) <= 3;
    };
    EXPECT_TRUE(near(at(50, 80), 255, 127, 127));
    // In the overlap blue at half over white paper gives (127, 127, 255). Blended item by item,
    // the red below would show through and give about (127, 63, 191), far outside the tolerance of
    // 3.
    EXPECT_TRUE(near(at(100, 80), 127, 127, 255)) << int(at(100, 80)[0]) << " " << int(at(100, 80)[2]);
    EXPECT_TRUE(near(at(150, 80), 127, 127, 255));
    // The masked stroke: shown where the mask group is white, left out where it is black.
    EXPECT_TRUE(near(at(50, 10), 0, 0, 0));
    EXPECT_TRUE(near(at(150, 10), 255, 255, 255));
    // Black at half over white gives 127; where parts of the pen were laid on twice it would be
    // about 63.
    EXPECT_TRUE(near(at(100, 140), 127, 127, 127)) << int(at(100, 140)[0]);

    const std::string svg = vtest::Str(VPdfRenderPageSvg(doc, 0, 0, kVPdfThemeNormal));
    EXPECT_NE(svg.find("<g opacity=\"0.5020\" style=\"isolation:isolate\">"), std::string::npos);
    EXPECT_NE(svg.find("mask=\"url(#pc1m1k0)\""), std::string::npos);
}

// A soft mask is kept only over the box its group painted; everywhere else it has the backdrop's
// value, in the model, in the raster's lookups and in the SVG (whose mask is otherwise 0 there,
// which would hide what the backdrop shows).
TEST(PdfGraphics, SoftMaskKeepsThePaintedBoxAndTheBackdropElsewhere) {
    struct Case {
        const char* mask;
        const char* group;
        uint8_t inside, elsewhere;
    };
    // With the white backdrop the black rectangle is the one place that hides, so it is 0 inside
    // and 255 elsewhere. In the alpha mask the rectangle is opaque in spite of its gray, so it is
    // 255 inside and 0 elsewhere.
    const Case cases[] = {
        {"/S /Luminosity /BC [1]", "0 g 60 40 80 80 re f", 0, 255},
        {"/S /Alpha", "0.3 g 60 40 80 80 re f", 255, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        const std::string pdf = MaskedPage("q /M gs 0 G 8 w 0 80 m 200 80 l S Q", c.mask, c.group);
        VPdfFile doc;
        ASSERT_TRUE(
            doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
        const VPdfPage* page = doc.GetPage(0);
        ASSERT_NE(page, nullptr);
        ASSERT_EQ(page->groups.Count(), 1);
        const VPdfGroup& group = page->groups[0];
        ASSERT_FALSE(group.maskValues.IsEmpty());
        EXPECT_LT(group.maskWidth, kWidth * 2) << "the painted box, not the page";
        EXPECT_GT(group.maskLeft, 0);
        // The rectangle reaches from (60, 40) to (140, 120), so this is its centre. The points
        // below lie to the left, to the right, below and above it, and two of them are off the
        // page, where a lookup must still give the backdrop's value.
        EXPECT_EQ(group.MaskAt(100, 80), c.inside);
        for (const auto& [x, y] : {std::pair{10.0f, 80.0f},
                                   {190.0f, 80.0f},
                                   {100.0f, 5.0f},
                                   {100.0f, 155.0f},
                                   {-5.0f, 80.0f},
                                   {100.0f, 400.0f}})
            EXPECT_EQ(group.MaskAt(x, y), c.elsewhere) << x << "," << y;
        const std::string svg = vtest::Str(VPdfRenderPageSvg(doc, 0, 0, kVPdfThemeNormal));
        // The white rectangle belongs in the SVG's mask only if the backdrop shows its content;
        // with a backdrop of 0 it must be absent, or everything outside the box would become
        // visible.
        EXPECT_EQ(svg.find("<rect width=\"200.00\" height=\"160.00\" fill=\"#FFFFFF\"/>") !=
                      std::string::npos,
                  c.elsewhere == 255);
    }
}

// Items of different kinds are drawn in the order the content painted them: a rectangle filled
// after text and a picture covers both, and text shown after the picture lies over it.
TEST(PdfGraphics, ItemsDrawInPaintingOrderAcrossKinds) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    const std::string pdf = PageWithEmbeddedFont(
        "q 120 0 0 96 10 10 cm BI /W 200 /H 160 /CS /RGB /BPC 8 ID " + Ramps() +
        "\nEI Q BT /F1 44 Tf 0 0 1 rg 14 40 Td (Over) Tj ET BT /F1 44 Tf 0 g 20 115 Td (Lid) Tj ET "
        "1 0 0 rg 70 0 80 160 re f");
    if (pdf.empty()) GTEST_SKIP() << "DejaVu Sans Bold is not installed";
    ExpectDrawnLikeReferences({{"a fill over text over a picture", pdf}}, "order");

    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
    const VPdfPage& page = *doc.GetPage(0);
    ASSERT_EQ(page.images.Count(), 1);
    ASSERT_EQ(page.textRuns.Count(), 2);
    ASSERT_EQ(page.paths.Count(), 1);
    // Pictures, text runs and paths are kept in separate lists, so their order on the page is
    // known only from paintIndex, which counts through all kinds together.
    EXPECT_LT(page.images[0].paintIndex, page.textRuns[0].paintIndex);
    EXPECT_LT(page.textRuns[1].paintIndex, page.paths[0].paintIndex);

    VByteBuffer rgba;
    ASSERT_TRUE(doc.RenderPageRgba(0, kWidth, kHeight, 0, kVPdfThemeNormal, rgba));
    auto at = [&](int32_t x, int32_t y) {
        const uint8_t* p = rgba.Data() + (int64_t(y) * kWidth + x) * 4;
        return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    };
    int32_t notRed = 0, blueOnPicture = 0, black = 0;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            // The rectangle spans x from 70 to 150, and the limits stay inside its edges. The
            // picture covers rows 54 to 150 and "Lid" stands above it, which is why blue is looked
            // for from row 60 and black above row 50, both left of the rectangle.
            if (x > 70 && x < 149) notRed += at(x, y) != 0xFF0000u;
            if (x >= 10 && x < 69 && y >= 60 && y < 150) blueOnPicture += at(x, y) == 0x0000FFu;
            if (x < 69 && y < 50) black += at(x, y) == 0u;
        }
    EXPECT_EQ(notRed, 0) << "the rectangle covers the text and the picture under it";
    EXPECT_GT(blueOnPicture, 50) << "the text lies over the picture";
    EXPECT_GT(black, 50);

    // A copy keeps the order; an item added later is painted over everything.
    VPdfPage copy;
    ASSERT_TRUE(copy.Assign(page));
    EXPECT_EQ(copy.paths[0].paintIndex, page.paths[0].paintIndex);
    EXPECT_EQ(copy.images[0].paintIndex, page.images[0].paintIndex);
    // The copy already has two text runs, so the added one is at index 2. Its place in the order
    // must come after everything copied, so a copy has to carry on the count as well as the items.
    VPdfTextRun added;
    ASSERT_TRUE(copy.AddTextRun(added));
    EXPECT_GT(copy.textRuns[2].paintIndex, copy.paths[0].paintIndex);

    // The SVG draws the items in the same order.
    const std::string svg = vtest::Str(VPdfRenderPageSvg(doc, 0, 0, kVPdfThemeNormal));
    // The first <use draws a glyph. Both it and the picture have to come before the red rectangle,
    // because in SVG later elements cover earlier ones.
    const size_t image = svg.find("<image"), rect = svg.find("fill=\"#FF0000\"");
    const size_t glyphs = svg.find("<use");
    ASSERT_NE(image, std::string::npos);
    ASSERT_NE(rect, std::string::npos);
    EXPECT_LT(image, rect);
    ASSERT_NE(glyphs, std::string::npos);
    EXPECT_LT(glyphs, rect);
}

// Blend modes see the page as a group that starts transparent: a shape in Screen over the bare page
// shows its own colour (over the white paper it would vanish), and blends with what was drawn.
TEST(PdfGraphics, BlendModesSeeTheBarePageAsTransparent) {
    const std::string pdf =
        GraphicsPage("q /Screen gs 1 0 0 rg 20 40 100 80 re f 0 0 1 rg 80 40 100 80 re f Q",
                     "/ExtGState << /Screen << /BM /Screen >> >>");
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
    VByteBuffer rgba;
    ASSERT_TRUE(doc.RenderPageRgba(0, kWidth, kHeight, 0, kVPdfThemeNormal, rgba));
    auto at = [&](int32_t x, int32_t y) {
        const uint8_t* p = rgba.Data() + (int64_t(y) * kWidth + x) * 4;
        return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    };
    // At x = 50 and x = 150 only one square is present, and its colour must come out exactly.
    // Where both lie, screening (255, 0, 0) with (0, 0, 255) keeps the larger value of each
    // component and gives magenta. The corner, where nothing is painted, shows the white paper.
    EXPECT_EQ(at(50, 80), 0xFF0000u);
    EXPECT_EQ(at(150, 80), 0x0000FFu);
    EXPECT_EQ(at(100, 80), 0xFF00FFu);  // red screened with blue
    EXPECT_EQ(at(5, 5), 0xFFFFFFu);
    const std::string svg = vtest::Str(VPdfRenderPageSvg(doc, 0, 0, kVPdfThemeNormal));
    // Isolation makes an SVG viewer blend the shapes among themselves before the result is laid on
    // the white background, which matches the raster.
    EXPECT_NE(svg.find("<g style=\"isolation:isolate\">"), std::string::npos);
}

}  // namespace
