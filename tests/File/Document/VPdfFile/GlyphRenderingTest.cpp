// Text drawn in the documents' own fonts: real manuals (R's, LaTeX's class and encoding guides)
// drawn by our raster renderer, pdftoppm (poppler-utils) and mutool draw (mupdf-tools) at the same
// size, and compared by ink agreement; the recorded glyphs of a run against its text; the SVG's
// glyph definitions and its text layer.
#include "File/Document/VPdfFile/VPdfCidCMap.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfFontProgram.h"
#include "File/Document/VPdfFile/VPdfGlyphRun.h"
#include "File/Document/VPdfFile/VPdfSvgRenderer.h"
#include "File/Document/VPdfFile/VPdfType3.h"
#include "File/Image/VPngFile.h"

#include "File/Document/VPdfFile/PdfTestFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Pages of the manuals r-doc-pdf and texlive-latex-base-doc install; 46 in all.
struct ManualPages {
    const char* path;
    int32_t first;
    int32_t last;
};
const ManualPages kManualPages[] = {
    {"/usr/share/R/doc/manual/R-intro.pdf", 1, 12},
    {"/usr/share/R/doc/manual/R-data.pdf", 1, 8},
    {"/usr/share/R/doc/manual/R-FAQ.pdf", 2, 7},
    {"/usr/share/R/doc/manual/R-exts.pdf", 3, 6},
    {"/usr/share/doc/texlive-doc/latex/base/clsguide.pdf", 1, 8},
    {"/usr/share/doc/texlive-doc/latex/base/encguide.pdf", 1, 8},
};

// Graphics pages of the pgf and pgfplots manuals (texlive-pictures-doc, texlive-latex-extra-doc):
// clipping, shadings, fades, transparency groups and blend modes, which the SVG writes as clip
// paths, gradients, embedded pictures, masks and groups.
const ManualPages kGraphicsPages[] = {
    {"/usr/share/doc/texlive-doc/generic/pgf/pgfmanual.pdf", 1, 2},
    {"/usr/share/doc/texlive-doc/generic/pgf/pgfmanual.pdf", 40, 45},
    {"/usr/share/doc/texlive-doc/generic/pgf/pgfmanual.pdf", 353, 364},
    {"/usr/share/doc/texlive-doc/generic/pgf/pgfmanual.pdf", 683, 684},
    {"/usr/share/doc/texlive-doc/generic/pgf/pgfmanual.pdf", 777, 781},
    {"/usr/share/doc/texlive-doc/generic/pgf/pgfmanual.pdf", 1195, 1195},
    {"/usr/share/doc/texlive-doc/generic/pgf/pgfmanual.pdf", 1202, 1206},
    {"/usr/share/doc/texlive-doc/latex/pgfplots/pgfplots.pdf", 1, 1},
    {"/usr/share/doc/texlive-doc/latex/pgfplots/pgfplots.pdf", 40, 40},
    {"/usr/share/doc/texlive-doc/latex/pgfplots/pgfplots.pdf", 60, 60},
    {"/usr/share/doc/texlive-doc/latex/pgfplots/pgfplots.pdf", 80, 80},
    {"/usr/share/doc/texlive-doc/latex/pgfplots/pgfplots.pdf", 100, 100},
};

// Pages are compared at 50 dots per inch (each side drawing the page stretched onto the same
// pixels), in gray.
constexpr int32_t kDpi = 50;

// A gray picture, one byte per pixel, 0 black.
struct Gray {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// Reads a binary PGM (P5, maxval 255), as pdftoppm -gray and mutool draw write them.
bool ReadPgm(const std::string& path, Gray& out) {
    vtest::Bytes bytes;
    if (!vtest::ReadFile(path, bytes)) return false;
    std::string header(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
    int maxval = 0, consumed = 0;
    if (sscanf(header.c_str(), "P5 %d %d %d%n", &out.width, &out.height, &maxval, &consumed) != 3 ||
        maxval != 255)
        return false;
    const size_t start = size_t(consumed) + 1;
    const size_t need = size_t(out.width) * size_t(out.height);
    if (bytes.size() < start + need) return false;
    out.pixels.assign(bytes.begin() + long(start), bytes.begin() + long(start + need));
    return true;
}

// The agreement of two drawings of a page: both are averaged over blocks of 2 x 2 pixels (so that
// a glyph placed half a pixel apart, or hinted differently, still meets itself), each block's ink
// is its darkness 255 - gray, and the agreement is the ink both draw over the ink either draws:
// sum(min(a, b)) / sum(max(a, b)) over the blocks both pictures cover (1 for two blank pages).
double InkAgreement(const Gray& a, const Gray& b) {
    const int width = std::min(a.width, b.width) / 2, height = std::min(a.height, b.height) / 2;
    double both = 0, either = 0;
    auto ink = [](const Gray& g, int x, int y) {
        const int at = 2 * y * g.width + 2 * x;
        return 1020 - (g.pixels[size_t(at)] + g.pixels[size_t(at + 1)] + g.pixels[size_t(at + g.width)] +
                       g.pixels[size_t(at + g.width + 1)]);
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int p = ink(a, x, y), q = ink(b, x, y);
            both += std::min(p, q);
            either += std::max(p, q);
        }
    }
    return either > 0 ? both / either : 1.0;
}

Gray OursGray(const VByteBuffer& rgba, int width, int height) {
    Gray g;
    g.width = width;
    g.height = height;
    g.pixels.resize(size_t(width) * size_t(height));
    for (size_t i = 0; i < g.pixels.size(); ++i) {
        const uint8_t* p = rgba.Data() + 4 * i;
        g.pixels[i] = uint8_t((p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000);
    }
    return g;
}

// The page's SVG drawn by rsvg-convert (librsvg2-bin) onto width x height pixels, in gray; false
// when the tool fails.
bool SvgGray(VPdfFile& document, int32_t pageIndex, int width, int height, vtest::TempDir& dir, Gray& out) {
    const VString svg = document.RenderPageSvg(pageIndex, 0, kVPdfThemeNormal);
    const std::string file = dir.File("page.svg"), png = dir.File("page.png");
    if (!vtest::WriteFile(file, svg.Data(), size_t(svg.Length()))) return false;
    const vtest::ToolResult drawn = vtest::RunTool({"rsvg-convert", "-w", std::to_string(width), "-h",
                                                    std::to_string(height), "-b", "white", "-o", png, file});
    vtest::Bytes bytes;
    if (drawn.exitCode != 0 || !vtest::ReadFile(png, bytes)) return false;
    VPngFile decoder;
    VByteBuffer rgba;
    if (!decoder.Parse(bytes.data(), int32_t(bytes.size())) || !decoder.DecodeRgba(rgba) ||
        decoder.Width() != width || decoder.Height() != height)
        return false;
    out = OursGray(rgba, width, height);
    return true;
}

// Page number (from 1) of path drawn by pdftoppm in gray onto the pixels every drawing of the
// comparison uses: the page stretched to kDpi's width, the height following from the width so that
// no side stretches the page unevenly. False when pdftoppm fails.
bool PopplerGray(const std::string& path, const VPdfPage& shown, int32_t page, vtest::TempDir& dir,
                 Gray& out) {
    const bool turned = shown.rotation == 90 || shown.rotation == 270;
    const double pageWidth = turned ? shown.height : shown.width,
                 pageHeight = turned ? shown.width : shown.height;
    const long pixelsWide = std::lround(pageWidth * kDpi / 72.0);
    const std::string width = std::to_string(pixelsWide);
    const std::string height = std::to_string(std::lround(double(pixelsWide) * pageHeight / pageWidth));
    const std::string number = std::to_string(page), poppler = dir.File("poppler");
    const vtest::ToolResult drawn =
        vtest::RunTool({"pdftoppm", "-gray", "-scale-to-x", width, "-scale-to-y", height, "-f", number, "-l",
                        number, "-singlefile", path, poppler});
    if (drawn.exitCode != 0) std::printf("[ glyphs   ] pdftoppm: %s\n", drawn.err.c_str());
    return drawn.exitCode == 0 && ReadPgm(poppler + ".pgm", out);
}

std::unique_ptr<VPdfFile> LoadPath(const std::string& path) {
    vtest::Bytes bytes;
    if (!vtest::ReadFile(path, bytes)) return nullptr;
    auto document = std::make_unique<VPdfFile>();
    if (!document->LoadFromBuffer(bytes.data(), int32_t(bytes.size()), "")) return nullptr;
    return document;
}

TEST(GlyphRendering, ManualPagesAgreeWithTheReferencesAsMutoolDoes) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("mutool");
    vtest::TempDir dir;
    std::vector<double> ours, mutools, svgs, rasters;
    int32_t pages = 0;
    const bool rsvg = vtest::RunTool({"rsvg-convert", "--version"}).exitCode == 0;
    if (!rsvg) std::printf("[ glyphs   ] rsvg-convert (librsvg2-bin) is missing: the SVG is not compared\n");
    for (const ManualPages& manual : kManualPages) {
        std::unique_ptr<VPdfFile> document = LoadPath(manual.path);
        if (document == nullptr) {
            std::printf("[ glyphs   ] %s is not installed; its pages are left out\n", manual.path);
            continue;
        }
        for (int32_t page = manual.first; page <= manual.last && page <= document->PageCount(); ++page) {
            SCOPED_TRACE(std::string(manual.path) + " page " + std::to_string(page));
            const std::string number = std::to_string(page);
            const std::string mutool = dir.File("mutool.pgm");
            Gray reference, theirs;
            ASSERT_TRUE(PopplerGray(manual.path, document->pages[page - 1], page, dir, reference));
            const vtest::ToolResult other =
                vtest::RunTool({"mutool", "draw", "-q", "-c", "gray", "-w", std::to_string(reference.width),
                                "-h", std::to_string(reference.height), "-o", mutool, manual.path, number});
            ASSERT_EQ(other.exitCode, 0) << other.err;
            ASSERT_TRUE(ReadPgm(mutool, theirs));
            VByteBuffer rgba;
            ASSERT_TRUE(document->RenderPageRgba(page - 1, reference.width, reference.height, 0,
                                                 kVPdfThemeNormal, rgba));
            const double mine = InkAgreement(OursGray(rgba, reference.width, reference.height), reference);
            const double peer = InkAgreement(theirs, reference);
            std::printf("[ glyphs   ] %-14s p%-3d ours %.3f  mutool %.3f\n",
                        std::string(manual.path).substr(std::string(manual.path).rfind('/') + 1).c_str(),
                        page, mine, peer);
            EXPECT_GE(mine, peer - 0.10);
            ours.push_back(mine);
            mutools.push_back(peer);
            // Every third page also as SVG (the page's own drawing), which must agree as the raster does.
            Gray svg;
            if (rsvg && pages % 3 == 0) {
                ASSERT_TRUE(SvgGray(*document, page - 1, reference.width, reference.height, dir, svg));
                const double drawn = InkAgreement(svg, reference);
                std::printf("[ glyphs   ] %28s svg %.3f\n", "", drawn);
                svgs.push_back(drawn);
                rasters.push_back(mine);
            }
            ++pages;
        }
    }
    if (pages < 40)
        GTEST_SKIP() << "only " << pages << " manual pages found (r-doc-pdf, texlive-latex-base-doc)";
    double meanOurs = 0, meanMutool = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        meanOurs += ours[i] / double(ours.size());
        meanMutool += mutools[i] / double(ours.size());
    }
    std::printf("[ glyphs   ] %d pages: mean ours %.3f, mutool %.3f\n", pages, meanOurs, meanMutool);
    EXPECT_GE(meanOurs, meanMutool - 0.03);
    if (!svgs.empty()) {
        double meanSvg = 0, meanRaster = 0;
        for (size_t i = 0; i < svgs.size(); ++i) {
            meanSvg += svgs[i] / double(svgs.size());
            meanRaster += rasters[i] / double(svgs.size());
        }
        std::printf("[ glyphs   ] %zu pages as SVG: mean %.3f, the raster's %.3f\n", svgs.size(), meanSvg,
                    meanRaster);
        EXPECT_GE(meanSvg, meanRaster - 0.05);
    }
}

// The page's SVG as the reader shows it: inline in an HTML page, stretched over the page's box
// (preserveAspectRatio none) with the text layer's rendering hint, drawn by WebKitGTK through
// tools/svgshot (VELMOR_SVGSHOT, run under a display by CTest as "x11.PdfSvgWebKit"). Every
// stride-th page of the list is drawn by WebKit, by our raster renderer and by pdftoppm onto the
// same pixels; WebKit's mean agreement with pdftoppm must be within 0.05 of the raster's.
template <size_t N>
void SvgInWebKitAgreesAsTheRasterDoes(const ManualPages (&list)[N], int32_t stride, int32_t least) {
    const char* svgshot = std::getenv("VELMOR_SVGSHOT");
    if (svgshot == nullptr || std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "run by CTest under a display (x11.PdfSvgWebKit), with VELMOR_SVGSHOT set";
    VTEST_REQUIRE_TOOL("pdftoppm");
    vtest::TempDir dir;
    struct Shot {
        std::string name;
        int32_t page;
        Gray reference;
        double raster;
        std::string html;
    };
    std::vector<Shot> shots;
    int32_t seen = 0;
    std::unique_ptr<VPdfFile> document;
    std::string loaded;  // the path document was loaded from: ranges of one manual load it once
    for (const ManualPages& manual : list) {
        if (loaded != manual.path) {
            document = LoadPath(manual.path);
            loaded = manual.path;
        }
        if (document == nullptr) {
            std::printf("[ webkit   ] %s is not installed; its pages are left out\n", manual.path);
            continue;
        }
        for (int32_t page = manual.first; page <= manual.last && page <= document->PageCount(); ++page) {
            if (seen++ % stride != 0) continue;
            SCOPED_TRACE(std::string(manual.path) + " page " + std::to_string(page));
            Shot shot;
            shot.name = std::string(manual.path).substr(std::string(manual.path).rfind('/') + 1);
            shot.page = page;
            ASSERT_TRUE(PopplerGray(manual.path, document->pages[page - 1], page, dir, shot.reference));
            const int width = shot.reference.width, height = shot.reference.height;
            VByteBuffer rgba;
            ASSERT_TRUE(document->RenderPageRgba(page - 1, width, height, 0, kVPdfThemeNormal, rgba));
            shot.raster = InkAgreement(OursGray(rgba, width, height), shot.reference);
            const VString svg = document->RenderPageSvg(page - 1, 0, kVPdfThemeNormal);
            const std::string text(svg.Data(), size_t(svg.Length()));
            const size_t open = text.find("<svg");
            ASSERT_NE(open, std::string::npos);
            const std::string html =
                "<!doctype html><html><head><meta "
                "charset=\"utf-8\"><style>html,body{margin:0;background:#fff}"
                "div{width:" +
                std::to_string(width) + "px;height:" + std::to_string(height) +
                "px;overflow:hidden}div>svg{display:block;width:100%;height:100%}"
                "div>svg text{text-rendering:geometricPrecision}</style></head><body><div><svg "
                "preserveAspectRatio=\"none\"" +
                text.substr(open + 4) + "</div></body></html>";
            shot.html = dir.File("page" + std::to_string(shots.size()) + ".html");
            ASSERT_TRUE(vtest::WriteFile(shot.html, vtest::Bytes(html.begin(), html.end())));
            shots.push_back(std::move(shot));
        }
    }
    if (seen < least) GTEST_SKIP() << "only " << seen << " manual pages found (the manuals' -doc packages)";
    std::vector<std::string> argv{svgshot};
    for (const Shot& shot : shots) argv.push_back(shot.html);
    const vtest::ToolResult drawn = vtest::RunTool(argv);
    ASSERT_EQ(drawn.exitCode, 0) << drawn.err;
    double meanWebKit = 0, meanRaster = 0;
    for (Shot& shot : shots) {
        SCOPED_TRACE(shot.name + " page " + std::to_string(shot.page));
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(shot.html.substr(0, shot.html.size() - 5) + ".png", bytes));
        VPngFile decoder;
        VByteBuffer rgba;
        ASSERT_TRUE(decoder.Parse(bytes.data(), int32_t(bytes.size())) && decoder.DecodeRgba(rgba));
        const int width = shot.reference.width, height = shot.reference.height;
        ASSERT_GE(decoder.Width(), width);
        ASSERT_GE(decoder.Height(), height);
        // The view is larger than the page: the page is its top left corner.
        VByteBuffer page = VByteBuffer::Zeroed(uint32_t(4 * width * height));
        for (int y = 0; y < height; ++y)
            memcpy(page.MutableData() + 4 * y * width, rgba.Data() + 4 * y * decoder.Width(),
                   size_t(4 * width));
        const double webkit = InkAgreement(OursGray(page, width, height), shot.reference);
        std::printf("[ webkit   ] %-14s p%-3d webkit %.3f  raster %.3f\n", shot.name.c_str(), shot.page,
                    webkit, shot.raster);
        meanWebKit += webkit / double(shots.size());
        meanRaster += shot.raster / double(shots.size());
    }
    std::printf("[ webkit   ] %zu pages: mean webkit %.3f, raster %.3f\n", shots.size(), meanWebKit,
                meanRaster);
    EXPECT_GE(meanWebKit, meanRaster - 0.05);
}

// A quarter of the pages in the ordinary run; all of them under the "long" label.
TEST(X11Glyphs, SomeManualPagesInWebKit) { SvgInWebKitAgreesAsTheRasterDoes(kManualPages, 4, 40); }
TEST(X11GlyphsLong, AllManualPagesInWebKit) { SvgInWebKitAgreesAsTheRasterDoes(kManualPages, 1, 40); }
TEST(X11Glyphs, GraphicsPagesInWebKit) { SvgInWebKitAgreesAsTheRasterDoes(kGraphicsPages, 1, 30); }

// Page 1 of path drawn by ours and by mutool at kDpi, each compared with pdftoppm's drawing;
// false when a tool or the rendering fails.
bool FirstPageAgreements(VPdfFile& document, const std::string& path, vtest::TempDir& dir, double* ours,
                         double* mutool) {
    const long pixelsWide = std::lround(document.pages[0].width * kDpi / 72.0);
    const std::string width = std::to_string(pixelsWide);
    const std::string height =
        std::to_string(std::lround(double(pixelsWide) * document.pages[0].height / document.pages[0].width));
    const vtest::ToolResult drawn =
        vtest::RunTool({"pdftoppm", "-gray", "-scale-to-x", width, "-scale-to-y", height, "-f", "1", "-l",
                        "1", "-singlefile", path, dir.File("one")});
    const vtest::ToolResult other = vtest::RunTool({"mutool", "draw", "-q", "-c", "gray", "-w", width, "-h",
                                                    height, "-o", dir.File("two.pgm"), path, "1"});
    Gray reference, theirs;
    if (drawn.exitCode != 0 || other.exitCode != 0 || !ReadPgm(dir.File("one.pgm"), reference) ||
        !ReadPgm(dir.File("two.pgm"), theirs))
        return false;
    VByteBuffer rgba;
    if (!document.RenderPageRgba(0, reference.width, reference.height, 0, kVPdfThemeNormal, rgba))
        return false;
    *ours = InkAgreement(OursGray(rgba, reference.width, reference.height), reference);
    *mutool = InkAgreement(theirs, reference);
    return true;
}

// The catalog, page tree and a 300 x 120 page (object 3) whose content is object 4 and whose font
// /F1 is object 5.
void OnePageStart(pdftest::PdfBuilder& b, const std::string& content,
                  const std::string& mediaBox = "[0 0 300 120]") {
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox " + mediaBox +
                       " /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>");
    b.AddStream(4, "", content);
}

// A one-page document whose text is shown in the font dictionary fontBody (object 5).
std::string OneFontPage(const std::string& fontBody, const std::string& content,
                        const std::string& mediaBox = "[0 0 300 120]") {
    pdftest::PdfBuilder b;
    OnePageStart(b, content, mediaBox);
    b.AddObject(5, fontBody);
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

// The LibreOffice subset's codes are its own (0 .. 27 under a symbolic descriptor): read as
// characters they would find no glyph, read through the program's (3,0) and (1,0) tables they do.
TEST(GlyphRendering, SymbolicTrueTypeSubsetDrawsItsLabels) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("mutool");
    const std::string path = vtest::FixturePath("pdf/office-labels.pdf");
    std::unique_ptr<VPdfFile> document = LoadPath(path);
    ASSERT_NE(document, nullptr);
    vtest::TempDir dir;
    double ours = 0, mutool = 0;
    ASSERT_TRUE(FirstPageAgreements(*document, path, dir, &ours, &mutool));
    std::printf("[ glyphs   ] office-labels.pdf ours %.3f  mutool %.3f\n", ours, mutool);
    EXPECT_GE(ours, mutool - 0.05);
}

// Fonts a document does not embed are drawn in the URW faces that share their metrics, chosen by
// name and flags: serif, sans, fixed pitch, bold and italic each reach pdftoppm's drawing.
TEST(GlyphRendering, UnembeddedFontsUseMetricCompatibleFaces) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("mutool");
    if (VPdfSubstituteFacePath(VString("Times-Roman"), 0, false, false, false).IsEmpty())
        GTEST_SKIP() << "fonts-urw-base35 is not installed";
    vtest::TempDir dir;
    const char* const kFonts[] = {"Times-Roman",    "Times-BoldItalic", "Helvetica",
                                  "Helvetica-Bold", "Courier",          "Courier-Oblique"};
    for (const char* name : kFonts) {
        SCOPED_TRACE(name);
        const std::string file = OneFontPage(
            std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + name +
                " /Encoding /WinAnsiEncoding >>",
            "BT /F1 28 Tf 10 70 Td (Quick fox jumps) Tj 0 -40 Td [(AV) 120 (Wa) -300 (fi)] TJ ET");
        const std::string path = dir.File(std::string(name) + ".pdf");
        ASSERT_TRUE(vtest::WriteFile(path, vtest::Bytes(file.begin(), file.end())));
        std::unique_ptr<VPdfFile> document = LoadPath(path);
        ASSERT_NE(document, nullptr);
        double ours = 0, mutool = 0;
        ASSERT_TRUE(FirstPageAgreements(*document, path, dir, &ours, &mutool));
        std::printf("[ glyphs   ] %-16s ours %.3f  mutool %.3f\n", name, ours, mutool);
        EXPECT_GE(ours, mutool - 0.05);
    }
}

// Glyphs are placed by the font's widths and the TJ moves: the pen after the last glyph is where
// the run ends, and a run changed since (moved, or its text edited or redacted) no longer draws the
// glyphs it was recorded with.
TEST(GlyphRendering, RecordedGlyphsFollowTheRun) {
    const std::string file =
        OneFontPage("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 65 /LastChar 67 "
                    "/Widths [500 600 700] /Encoding /WinAnsiEncoding >>",
                    "BT /F1 10 Tf 2 Tc 20 50 Td [(AB) -100 (C)] TJ ET");
    VPdfFile document;
    ASSERT_TRUE(
        document.LoadFromBuffer(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()), ""));
    VPdfPage& page = document.pages[0];
    ASSERT_EQ(page.textRuns.Count(), 1);
    VPdfGlyphSource source(document);
    VGrowArray<VPdfPlacedGlyph> glyphs;
    VPdfGlyphRunTrailer trailer;
    ASSERT_TRUE(source.Begin(page, page.textRuns[0], glyphs, &trailer));
    ASSERT_EQ(glyphs.Count(), 3);
    const float expected[3] = {0, 7, 7 + 8 + 1};  // A 5 + 2, B 6 + 2, then a move of 1
    for (int32_t i = 0; i < 3; ++i) EXPECT_NEAR(glyphs[i].x, expected[i], 1e-3) << i;
    EXPECT_EQ(glyphs[1].code, uint32_t('B'));
    EXPECT_NEAR(glyphs[2].x + glyphs[2].advance, page.textRuns[0].width, 1e-3);
    EXPECT_NEAR(trailer.startX, page.textRuns[0].x, 1e-3);
    EXPECT_NEAR(trailer.baseline, 70, 1e-3);

    page.textRuns[0].x += 10;  // moved, as a tool that places pages anew moves it
    EXPECT_FALSE(source.Begin(page, page.textRuns[0], glyphs, &trailer));
    page.textRuns[0].x -= 10;
    ASSERT_TRUE(source.Begin(page, page.textRuns[0], glyphs, &trailer));
    page.textRuns[0].text = VString("XYZ");  // redacted
    EXPECT_FALSE(source.Begin(page, page.textRuns[0], glyphs, &trailer));
}

// Each glyph's outline is defined once per page and used where it stands; the text layer places
// every character at its glyph, so that a selection or a hit box covers the drawn word.
TEST(GlyphRendering, SvgDefinesGlyphsOnceAndPlacesTheTextLayer) {
    std::unique_ptr<VPdfFile> document = LoadPath("/usr/share/R/doc/manual/R-intro.pdf");
    if (document == nullptr) GTEST_SKIP() << "r-doc-pdf is not installed";
    const VString svg = document->RenderPageSvg(2, 0, kVPdfThemeNormal);
    const std::string text(svg.Data(), size_t(svg.Length()));
    std::vector<std::string> ids;
    for (size_t at = text.find("<path id=\""); at != std::string::npos; at = text.find("<path id=\"", at + 1))
        ids.push_back(text.substr(at + 10, text.find('"', at + 10) - at - 10));
    ASSERT_GT(ids.size(), 20u);
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "a glyph defined twice";
    EXPECT_EQ(ids[0].rfind("p3g", 0), 0u);
    // "Table of Contents": 17 characters at 17 positions, starting where the run starts.
    const size_t title = text.find(">Table of Contents</text>");
    ASSERT_NE(title, std::string::npos);
    const size_t open = text.rfind("<text x=\"", title);
    const std::string xs = text.substr(open + 9, text.find('"', open + 9) - open - 9);
    EXPECT_EQ(std::count(xs.begin(), xs.end(), ' '), 16);
    EXPECT_NE(text.find("fill=\"transparent\"", open), std::string::npos);
}

// Search hit boxes sit on the drawn words: 200 words of R-intro's pages 10 to 29, found by whole
// word search, against pdftotext's word boxes (-bbox): the hit's horizontal extent overlaps the
// word's by 90 % of the larger of the two (intersection over union) for 90 % of the words.
TEST(GlyphRendering, SearchHitBoxesSitOnTheWords) {
    VTEST_REQUIRE_TOOL("pdftotext");
    const std::string path = "/usr/share/R/doc/manual/R-intro.pdf";
    std::unique_ptr<VPdfFile> document = LoadPath(path);
    if (document == nullptr) GTEST_SKIP() << "r-doc-pdf is not installed";
    const vtest::ToolResult boxes = vtest::RunTool({"pdftotext", "-f", "10", "-l", "29", "-bbox", path, "-"});
    ASSERT_EQ(boxes.exitCode, 0) << boxes.err;
    const std::string xml(boxes.out.begin(), boxes.out.end());
    struct Word {
        int32_t page;
        double left, right, top;
        std::string text;
    };
    std::vector<Word> words;
    int32_t page = 9;
    for (size_t at = 0; (at = xml.find('<', at)) != std::string::npos && words.size() < 200; ++at) {
        if (xml.compare(at, 5, "<page") == 0) {
            ++page;
            continue;
        }
        if (xml.compare(at, 5, "<word") != 0) continue;
        Word w{page, 0, 0, 0, ""};
        double bottom = 0;
        if (sscanf(xml.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">", &w.left,
                   &w.top, &w.right, &bottom) != 4)
            continue;
        const size_t open = xml.find('>', at) + 1;
        w.text = xml.substr(open, xml.find('<', open) - open);
        // Plain words of six letters or more, which whole-word search finds as pdftotext cuts them.
        if (w.text.size() < 6 || !std::all_of(w.text.begin(), w.text.end(),
                                              [](char c) { return (c | 32) >= 'a' && (c | 32) <= 'z'; }))
            continue;
        words.push_back(w);
    }
    ASSERT_EQ(words.size(), 200u);
    std::vector<VPdfSearchHit> hits(4096);
    int32_t onTheWord = 0;
    for (const Word& w : words) {
        const int32_t found = document->Search(w.text.c_str(), true, true, hits.data(), int32_t(hits.size()));
        double best = 0;
        for (int32_t i = 0; i < std::min<int32_t>(found, int32_t(hits.size())); ++i) {
            const VPdfSearchHit& hit = hits[size_t(i)];
            if (hit.pageIndex != w.page - 1 || std::fabs(hit.y + hit.height / 2 - w.top) > 12) continue;
            const double overlap =
                std::min<double>(hit.x + hit.width, w.right) - std::max<double>(hit.x, w.left);
            const double either =
                std::max<double>(hit.x + hit.width, w.right) - std::min<double>(hit.x, w.left);
            if (either > 0) best = std::max(best, overlap / either);
        }
        if (best >= 0.9) ++onTheWord;
        else std::printf("[ glyphs   ] p%d \"%s\": best overlap %.2f\n", w.page, w.text.c_str(), best);
    }
    std::printf("[ glyphs   ] %d of 200 hit boxes on their words\n", onTheWord);
    EXPECT_GE(onTheWord, 180);
}

// The font adapter refuses what is not a font program, and a program past its byte budget.
TEST(GlyphRendering, FontProgramRefusals) {
    VPdfFontLibrary library;
    VPdfFontProgram program;
    EXPECT_FALSE(program.Open(library, VByteBuffer()));
    const std::string junk = "%!PS-AdobeFont-1.0: not really\n/FontName /X def\n";
    EXPECT_FALSE(program.Open(library, VByteBuffer::FromBytes(junk.data(), uint32_t(junk.size()))));
    VByteBuffer huge = VByteBuffer::Zeroed(uint32_t(VPdfFontBudget::kMaxProgramBytes + 1));
    EXPECT_FALSE(program.Open(library, huge));
    EXPECT_FALSE(program.IsOpen());
    const VString face = VPdfSubstituteFacePath(VString("Times-Roman"), 0, false, false, false);
    if (face.IsEmpty()) GTEST_SKIP() << "fonts-urw-base35 is not installed";
    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(face.Data(), bytes));
    ASSERT_TRUE(program.Open(library, VByteBuffer::FromBytes(bytes.data(), uint32_t(bytes.size()))));
    const uint32_t a = program.GlyphForUnicode('A');
    EXPECT_NE(a, 0u);
    EXPECT_EQ(program.GlyphForName("A"), a);
    VPdfPath path;
    ASSERT_TRUE(program.Outline(a, path));
    EXPECT_GT(path.segments.Count(), 3);
    EXPECT_NEAR(program.Advance(a), 0.722f, 0.002f);  // Times-Roman's A is 722 units wide
}

// A page written with a Type 3 font of object 5 (fontExtra: the rest of its dictionary) whose
// glyph procedures are objects 10, 11, ...; more objects (form, image) follow as given.
std::string Type3Page(const std::string& fontExtra, const std::vector<std::string>& procedures,
                      const std::string& content,
                      const std::vector<std::pair<int32_t, std::string>>& streams = {}) {
    pdftest::PdfBuilder b;
    OnePageStart(b, content);
    std::string procs = "<< ";
    const char* const kNames[] = {"a", "b", "c", "d", "e", "f"};
    for (size_t i = 0; i < procedures.size(); ++i)
        procs += std::string("/") + kNames[i] + " " + std::to_string(10 + i) + " 0 R ";
    procs += ">>";
    b.AddObject(5, "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 100 100] /CharProcs " + procs +
                       " /Encoding << /Differences [97 /a /b /c /d /e /f] >> /FirstChar 97 /LastChar 102 "
                       "/Widths [100 100 100 100 100 100] " +
                       fontExtra + " >>");
    for (size_t i = 0; i < procedures.size(); ++i) b.AddStream(int32_t(10 + i), "", procedures[i]);
    for (const auto& stream : streams) b.AddObject(stream.first, stream.second);
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

const VPdfFontData* FontOf(const VPdfFile& document, int32_t object) {
    return document.fontData != nullptr ? document.fontData->Find(object) : nullptr;
}

// TeX's bitmap (PK) fonts as dvips and ps2pdf write them: Type 3 glyphs that are CCITT-coded image
// masks under a y-down /FontMatrix. Drawn from their glyph procedures by the raster renderer and in
// the SVG (each glyph defined once), they agree with pdftoppm as mutool does; search finds the
// words where pdftotext boxes them.
TEST(GlyphRendering, Type3BitmapFontsDrawTheirGlyphProcedures) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("mutool");
    const std::string path = vtest::FixturePath("pdf/tex-bitmap-fonts.pdf");
    std::unique_ptr<VPdfFile> document = LoadPath(path);
    ASSERT_NE(document, nullptr);
    int32_t recorded = 0;
    for (const VPdfTextRun& run : document->pages[0].textRuns) recorded += run.glyphBytes > 0;
    EXPECT_EQ(recorded, document->pages[0].textRuns.Count());
    vtest::TempDir dir;
    double ours = 0, mutool = 0;
    ASSERT_TRUE(FirstPageAgreements(*document, path, dir, &ours, &mutool));
    std::printf("[ glyphs   ] tex-bitmap-fonts.pdf ours %.3f  mutool %.3f\n", ours, mutool);
    EXPECT_GE(ours, mutool - 0.05);
    // Drawn larger, where a glyph's shape (not only its place) decides the agreement.
    const int width = 1500, height = 600;
    ASSERT_EQ(vtest::RunTool({"pdftoppm", "-gray", "-scale-to-x", std::to_string(width), "-scale-to-y",
                              std::to_string(height), "-singlefile", path, dir.File("big")})
                  .exitCode,
              0);
    ASSERT_EQ(vtest::RunTool({"mutool", "draw", "-q", "-c", "gray", "-w", std::to_string(width), "-h",
                              std::to_string(height), "-o", dir.File("big-mutool.pgm"), path, "1"})
                  .exitCode,
              0);
    Gray reference, theirs;
    ASSERT_TRUE(ReadPgm(dir.File("big.pgm"), reference));
    ASSERT_TRUE(ReadPgm(dir.File("big-mutool.pgm"), theirs));
    VByteBuffer rgba;
    ASSERT_TRUE(document->RenderPageRgba(0, width, height, 0, kVPdfThemeNormal, rgba));
    const double large = InkAgreement(OursGray(rgba, width, height), reference);
    const double largeMutool = InkAgreement(theirs, reference);
    std::printf("[ glyphs   ] tex-bitmap-fonts.pdf at %d px: ours %.3f  mutool %.3f\n", width, large,
                largeMutool);
    EXPECT_GE(large, largeMutool - 0.05);

    const VString svg = document->RenderPageSvg(0, 0, kVPdfThemeNormal);
    const std::string text(svg.Data(), size_t(svg.Length()));
    std::vector<std::string> ids;
    for (size_t at = text.find("<path id=\""); at != std::string::npos; at = text.find("<path id=\"", at + 1))
        ids.push_back(text.substr(at + 10, text.find('"', at + 10) - at - 10));
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "a glyph defined twice";
    int32_t uses = 0;
    for (size_t at = text.find("<use "); at != std::string::npos; at = text.find("<use ", at + 1)) ++uses;
    EXPECT_GT(ids.size(), 40u);
    EXPECT_GT(uses, int32_t(ids.size()));
    if (vtest::RunTool({"rsvg-convert", "--version"}).exitCode == 0) {
        Gray drawn;
        ASSERT_TRUE(SvgGray(*document, 0, width, height, dir, drawn));
        const double asSvg = InkAgreement(drawn, reference);
        std::printf("[ glyphs   ] tex-bitmap-fonts.pdf as SVG: %.3f\n", asSvg);
        EXPECT_GE(asSvg, large - 0.05);
    }

    VTEST_REQUIRE_TOOL("pdftotext");
    const vtest::ToolResult boxes = vtest::RunTool({"pdftotext", "-bbox", path, "-"});
    ASSERT_EQ(boxes.exitCode, 0);
    const std::string xml(boxes.out.begin(), boxes.out.end());
    std::vector<VPdfSearchHit> hits(64);
    for (const char* word : {"quick", "lazy", "italic", "typewriter", "Affine", "quoted"}) {
        SCOPED_TRACE(word);
        const size_t at = xml.find(std::string(">") + word + "<");
        ASSERT_NE(at, std::string::npos);
        double left = 0, top = 0, right = 0, bottom = 0;
        const size_t open = xml.rfind("<word", at);
        ASSERT_EQ(sscanf(xml.c_str() + open, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">",
                         &left, &top, &right, &bottom),
                  4);
        const int32_t found = document->Search(word, true, true, hits.data(), int32_t(hits.size()));
        ASSERT_GE(found, 1);
        const VPdfSearchHit& hit = hits[0];
        const double overlap = std::min<double>(hit.x + hit.width, right) - std::max<double>(hit.x, left);
        const double either = std::max<double>(hit.x + hit.width, right) - std::min<double>(hit.x, left);
        EXPECT_GE(overlap / either, 0.9);
        EXPECT_LT(std::fabs(hit.y + hit.height / 2 - (top + bottom) / 2), 6);
    }
}

// Glyph procedures made of paths: a filled triangle (d1), a stroked stroke, a rectangle and an
// image mask painted through the font's own /Resources, under a slanted, scaled /FontMatrix. The
// text's fill colour paints the d1 glyphs; the page agrees with pdftoppm as mutool does.
TEST(GlyphRendering, Type3PathGlyphsFollowTheFontMatrix) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("mutool");
    const std::string mask = "\xFF\x81\xBD\xA5\xA5\xBD\x81\xFF";
    const std::string file = Type3Page(
        "/FontMatrix [0.01 0 0.003 0.01 0 0] /Resources << /XObject << /M 20 0 R >> >>",
        {"100 0 0 0 100 100 d1 0 0 m 90 0 l 45 90 l h f", "100 0 d0 8 w 10 10 m 90 90 l 10 90 m 90 10 l S",
         "100 0 0 0 100 100 d1 10 10 80 40 re f 10 60 80 30 re f*",
         "100 0 0 0 100 100 d1 q 80 0 0 80 10 10 cm /M Do Q"},
        "BT 1 0 0 rg /F1 60 Tf 10 40 Td (abcd) Tj 0 0 1 rg -10 -30 Td 0.5 Tc (dcba) Tj ET",
        {{20, "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ImageMask true /BitsPerComponent 1 "
              "/Length 8 >>\nstream\n" +
                  mask + "\nendstream"}});
    vtest::TempDir dir;
    const std::string path = dir.File("type3.pdf");
    ASSERT_TRUE(vtest::WriteFile(path, vtest::Bytes(file.begin(), file.end())));
    std::unique_ptr<VPdfFile> document = LoadPath(path);
    ASSERT_NE(document, nullptr);
    const VPdfFontData* font = FontOf(*document, 5);
    ASSERT_NE(font, nullptr);
    EXPECT_TRUE(font->type3.present);
    EXPECT_EQ(font->type3.refused, 0);
    for (uint32_t code = 'a'; code <= 'd'; ++code) EXPECT_NE(font->type3.Outline(code), nullptr) << code;
    // The triangle's apex: glyph (45, 90) through the matrix is (0.72, 0.9) em.
    float top = -1, apexX = 0;
    for (const VPdfPathSegment& s : font->type3.Outline('a')->segments)
        if (s.kind != kVPdfSegmentClose && s.b > top) {
            top = s.b;
            apexX = s.a;
        }
    EXPECT_NEAR(top, 0.9f, 1e-4);
    EXPECT_NEAR(apexX, 0.72f, 1e-4);
    double ours = 0, mutool = 0;
    ASSERT_TRUE(FirstPageAgreements(*document, path, dir, &ours, &mutool));
    std::printf("[ glyphs   ] Type 3 path glyphs ours %.3f  mutool %.3f\n", ours, mutool);
    EXPECT_GE(ours, mutool - 0.05);
    // The first run's glyphs are red, the second's blue.
    VByteBuffer rgba;
    ASSERT_TRUE(document->RenderPageRgba(0, 600, 240, 0, kVPdfThemeNormal, rgba));
    int32_t red = 0, blue = 0;
    for (uint32_t i = 0; i + 3 < rgba.Size(); i += 4) {
        const uint8_t* p = rgba.Data() + i;
        red += p[0] > 200 && p[1] < 60 && p[2] < 60;
        blue += p[2] > 200 && p[0] < 60 && p[1] < 60;
    }
    EXPECT_GT(red, 2000);
    EXPECT_GT(blue, 2000);
}

// A Type 3 font whose /Encoding names a /BaseEncoding and no /Differences reaches its procedures
// through the glyph names of the base encoding's characters; without a /BaseEncoding, a code that
// /Differences does not name has no glyph.
TEST(GlyphRendering, Type3CodesThroughTheBaseEncoding) {
    const std::string square = "100 0 0 0 100 100 d1 0 0 100 100 re f";
    for (const bool base : {true, false}) {
        SCOPED_TRACE(base ? "BaseEncoding" : "Differences only");
        std::string file = Type3Page("/FontMatrix [0.001 0 0 0.001 0 0]", {square, square},
                                     "BT /F1 50 Tf 10 40 Td (abAB) Tj ET");
        const std::string from = "/Encoding << /Differences [97 /a /b /c /d /e /f] >>";
        std::string to =
            base ? "/Encoding << /BaseEncoding /WinAnsiEncoding >>" : "/Encoding << /Differences [97 /a] >>";
        to.resize(from.size(), ' ');  // the same length keeps the cross-reference table right
        ASSERT_EQ(from.size(), to.size());
        file.replace(file.find(from), from.size(), to);
        VPdfFile document;
        ASSERT_TRUE(
            document.LoadFromBuffer(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()), ""));
        const VPdfFontData* font = FontOf(document, 5);
        ASSERT_NE(font, nullptr);
        EXPECT_NE(font->type3.Outline('a'), nullptr);
        EXPECT_EQ(font->type3.Outline('b') != nullptr, base);
        EXPECT_EQ(font->type3.Outline('A'), nullptr);
    }
}

// What a Type 3 font may not make the reader do: a glyph that paints a form showing text in a Type 3
// font (here its own) gets no glyphs from that font and the load ends, the page's font keeping its
// glyphs; a glyph procedure past its byte budget and one whose outline is past its segment budget
// are left out and counted.
TEST(GlyphRendering, Type3Refusals) {
    std::string huge;
    while (huge.size() <= size_t(VPdfType3Budget::kMaxProcedureBytes)) huge += "0 0 m 1 1 l ";
    huge += "f";
    std::string busy = "100 0 0 0 100 100 d1 ";
    for (int32_t i = 0; i < 9000; ++i) busy += "0 0 50 50 re ";
    busy += "f";
    const std::string file = Type3Page(
        "/FontMatrix [0.001 0 0 0.001 0 0] /Resources << /XObject << /X 20 0 R >> /Font << /T 5 0 R >> >>",
        {"100 0 0 0 100 100 d1 0 0 100 100 re f /X Do", huge, busy}, "BT /F1 50 Tf 10 40 Td (abc) Tj ET",
        {{20, "<< /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << /Font << /T 5 0 R >> >> "
              "/Length 26 >>\nstream\nBT /T 1 Tf (aaa) Tj ET \nendstream"}});
    VPdfFile document;
    ASSERT_TRUE(
        document.LoadFromBuffer(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()), ""));
    const VPdfFontData* font = FontOf(document, 5);
    ASSERT_NE(font, nullptr);
    EXPECT_TRUE(font->type3.present);
    EXPECT_FALSE(font->type3.nested);
    EXPECT_NE(font->type3.Outline('a'), nullptr);
    EXPECT_EQ(font->type3.Outline('b'), nullptr);
    EXPECT_EQ(font->type3.Outline('c'), nullptr);
    EXPECT_EQ(font->type3.refused, 2);
    ASSERT_EQ(document.pages[0].textRuns.Count(), 1);
    EXPECT_GT(document.pages[0].textRuns[0].glyphBytes, 0);
    VByteBuffer rgba;
    EXPECT_TRUE(document.RenderPageRgba(0, 300, 120, 0, kVPdfThemeNormal, rgba));
}

// Fonts written directly into the page's resources, with their descendant font and descriptor
// written directly too, draw from their programs exactly as the same fonts given as objects do, and
// two pages that write the same dictionary share one font.
TEST(GlyphRendering, DirectFontDictionariesDrawTheirGlyphs) {
    const std::string ttf = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    vtest::Bytes program;
    if (!vtest::ReadFile(ttf, program)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const std::string simple =
        "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /Encoding /WinAnsiEncoding "
        "/FirstChar 65 /LastChar 90 /Widths [" +
        [] {
            std::string w;
            for (int32_t i = 0; i < 26; ++i) w += "650 ";
            return w;
        }() +
        "] /FontDescriptor << /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 "
        "/FontFile2 9 0 R >> >>";
    const std::string composite =
        "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans-Identity /Encoding /Identity-H "
        "/DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /DW 700 "
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /CIDToGIDMap /Identity "
        "/FontDescriptor << /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontFile2 9 0 R >> >>] >>";
    const std::string content =
        "BT /F1 30 Tf 10 70 Td (QUICK FOX) Tj /F2 30 Tf 0 -40 Td <0024002500260027> Tj ET";
    const std::string programData(program.begin(), program.end());
    // fontsDirect: both fonts written into the resources; otherwise as objects 7 and 8.
    auto make = [&](bool fontsDirect, int32_t pages) {
        pdftest::PdfBuilder b;
        b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
        std::string kids;
        for (int32_t i = 0; i < pages; ++i) kids += std::to_string(3 + 10 * i) + " 0 R ";
        b.AddObject(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
        const std::string fonts = fontsDirect ? "<< /F1 " + simple + " /F2 " + composite + " >>"
                                              : std::string("<< /F1 7 0 R /F2 8 0 R >>");
        for (int32_t i = 0; i < pages; ++i)
            b.AddObject(3 + 10 * i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 120] /Contents 4 0 R "
                                    "/Resources << /Font " +
                                        fonts + " >> >>");
        b.AddStream(4, "", content);
        if (!fontsDirect) {
            b.AddObject(7, simple);
            b.AddObject(8, composite);
        }
        b.AddStream(9, "/Length1 " + std::to_string(programData.size()), programData);
        b.FinishClassic("/Root 1 0 R");
        return b.File();
    };
    auto render = [](const std::string& file, VByteBuffer& rgba, int32_t* recorded, int32_t* fonts) {
        VPdfFile document;
        ASSERT_TRUE(
            document.LoadFromBuffer(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()), ""));
        *recorded = 0;
        for (const VPdfTextRun& run : document.pages[0].textRuns) *recorded += run.glyphBytes > 0;
        *fonts = document.fontData != nullptr ? document.fontData->Count() : 0;
        ASSERT_TRUE(document.RenderPageRgba(0, 600, 240, 0, kVPdfThemeNormal, rgba));
    };
    VByteBuffer direct, objects;
    int32_t recorded = 0, fonts = 0;
    render(make(true, 2), direct, &recorded, &fonts);
    EXPECT_EQ(recorded, 2);
    EXPECT_EQ(fonts, 2);  // the second page's dictionaries are the first page's fonts
    render(make(false, 1), objects, &recorded, &fonts);
    EXPECT_EQ(recorded, 2);
    ASSERT_EQ(direct.Size(), objects.Size());
    EXPECT_EQ(memcmp(direct.Data(), objects.Data(), direct.Size()), 0);
    int32_t ink = 0;
    for (uint32_t i = 0; i + 3 < direct.Size(); i += 4) ink += direct.Data()[i] < 128;
    EXPECT_GT(ink, 1500);
}

// Hit boxes of turned runs follow the run: "WORLD" in a run turned by 90, 270, 180 and 30 degrees is
// boxed where pdftotext boxes it (its word box, or for the slanted run the union of its letter boxes).
TEST(GlyphRendering, SearchHitBoxesFollowTurnedRuns) {
    VTEST_REQUIRE_TOOL("pdftotext");
    const std::string file = OneFontPage(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        "BT /F1 20 Tf 0 1 -1 0 100 20 Tm (HELLO WORLD) Tj 0 -1 1 0 150 400 Tm (HELLO WORLD) Tj "
        "-1 0 0 -1 500 300 Tm (HELLO WORLD) Tj 0.866 0.5 -0.5 0.866 250 450 Tm (HELLO WORLD) Tj ET",
        "[0 0 600 600]");
    vtest::TempDir dir;
    const std::string path = dir.File("turned.pdf");
    ASSERT_TRUE(vtest::WriteFile(path, vtest::Bytes(file.begin(), file.end())));
    std::unique_ptr<VPdfFile> document = LoadPath(path);
    ASSERT_NE(document, nullptr);
    const vtest::ToolResult boxes = vtest::RunTool({"pdftotext", "-bbox", path, "-"});
    ASSERT_EQ(boxes.exitCode, 0);
    const std::string xml(boxes.out.begin(), boxes.out.end());
    struct Box {
        double left, top, right, bottom;
    };
    std::vector<Box> words, letters;
    for (size_t at = xml.find("<word"); at != std::string::npos; at = xml.find("<word", at + 1)) {
        Box b{};
        ASSERT_EQ(sscanf(xml.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">",
                         &b.left, &b.top, &b.right, &b.bottom),
                  4);
        const size_t open = xml.find('>', at) + 1;
        const std::string text = xml.substr(open, xml.find('<', open) - open);
        if (text == "WORLD") words.push_back(b);
        // The slanted run's letters come one by one (its "W", "O", "R", "L", "D").
        else if (text.size() == 1 && b.top < 115 && std::string("WORLD").find(text) != std::string::npos)
            letters.push_back(b);
    }
    ASSERT_EQ(words.size(), 3u);
    ASSERT_EQ(letters.size(), 5u);
    Box slanted = letters[0];
    for (const Box& b : letters)
        slanted = {std::min(slanted.left, b.left), std::min(slanted.top, b.top),
                   std::max(slanted.right, b.right), std::max(slanted.bottom, b.bottom)};
    words.push_back(slanted);
    std::vector<VPdfSearchHit> hits(8);
    ASSERT_EQ(document->Search("WORLD", true, true, hits.data(), int32_t(hits.size())), 4);
    auto overlap = [](double a0, double a1, double b0, double b1) {
        return (std::min(a1, b1) - std::max(a0, b0)) / (std::max(a1, b1) - std::min(a0, b0));
    };
    // Across the run the hit spans the line (1.18 em), pdftotext the font's ascent and descent.
    for (size_t w = 0; w < words.size(); ++w) {
        const Box& word = words[w];
        double across = 0, along = 0;
        for (int32_t i = 0; i < 4; ++i) {
            const VPdfSearchHit& h = hits[size_t(i)];
            const double ox = overlap(h.x, h.x + h.width, word.left, word.right);
            const double oy = overlap(h.y, h.y + h.height, word.top, word.bottom);
            if (std::min(ox, oy) <= std::min(across, along)) continue;
            const bool level = word.right - word.left > word.bottom - word.top;
            along = level ? ox : oy;
            across = level ? oy : ox;
        }
        std::printf("[ glyphs   ] turned WORLD at (%.0f, %.0f): along %.2f, across %.2f\n", word.left,
                    word.top, along, across);
        EXPECT_GE(across, 0.75);
        // The slanted run's box holds its letters' corners as well as their boxes.
        EXPECT_GE(along, w < 3 ? 0.97 : 0.75);
    }
}

// Composite fonts whose CMap is not Identity: the installed UniGB-UCS2-V builds on UniGB-UCS2-H and
// overrides its vertical forms; a font under the predefined UniGB-UCS2-H and one under an embedded
// CMap (usecmap UniGB-UCS2-H, its own range mapping a-z to the capitals' CIDs) draw their CIDs'
// glyphs at their CIDs' widths, as pdftoppm and mutool draw them.
TEST(GlyphRendering, CompositeFontsReadTheirCMaps) {
    const VString horizontal = VPdfCidCMap::PredefinedPath(VString("UniGB-UCS2-H"), VString("GB1"));
    if (horizontal.IsEmpty()) GTEST_SKIP() << "poppler-data is not installed";
    EXPECT_TRUE(VPdfCidCMap::PredefinedPath(VString("../Adobe-GB1/UniGB-UCS2-H"), VString("GB1")).IsEmpty());
    auto readNamed = [](const char* name, VPdfCidCMap& map) {
        vtest::Bytes bytes;
        ASSERT_TRUE(
            vtest::ReadFile(VPdfCidCMap::PredefinedPath(VString(name), VString("GB1")).Data(), bytes));
        ASSERT_TRUE(map.ReadText(bytes.data(), int32_t(bytes.size()), VString("GB1"), 0));
    };
    VPdfCidCMap h, v;
    readNamed("UniGB-UCS2-H", h);
    readNamed("UniGB-UCS2-V", v);
    EXPECT_EQ(h.Cid(0x41), 34u);  // 'A' in Adobe-GB1
    EXPECT_EQ(v.Cid(0x41), 34u);  // through usecmap
    EXPECT_FALSE(h.vertical);
    EXPECT_TRUE(v.vertical);
    EXPECT_EQ(v.Cid(0x3001), 575u);  // the vertical ideographic comma
    EXPECT_NE(h.Cid(0x3001), 575u);
    VPdfCidCMap shiftJis;
    vtest::Bytes sjis;
    const VString sjisPath = VPdfCidCMap::PredefinedPath(VString("90ms-RKSJ-H"), VString("Japan1"));
    // Shift-JIS mixes one- and two-byte codes: split by the code space (ISO 32000-1 §9.7.6.2).
    if (!sjisPath.IsEmpty() && vtest::ReadFile(sjisPath.Data(), sjis)) {
        ASSERT_TRUE(shiftJis.ReadText(sjis.data(), int32_t(sjis.size()), VString("Japan1"), 0));
        EXPECT_TRUE(shiftJis.mixed);
        struct Case {
            const char* bytes;
            int32_t length;
        };
        const Case cases[] = {
            {"\x41\x93", 1},  // ASCII, whatever follows
            {"\xB1\x41", 1},  // half-width katakana
            {"\x93\xFA", 2},  // a kanji
            {"\xE0\x40", 2},  // the second two-byte block
            {"\x93", 2},      // a lead byte at the end: as long as its range, cut short
            {"\xFD\x41", 1},  // outside every range: one byte
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
            EXPECT_EQ(
                shiftJis.CodeLength(reinterpret_cast<const uint8_t*>(c.bytes), int32_t(strlen(c.bytes))),
                std::min<int32_t>(c.length, int32_t(strlen(c.bytes))));
        }
        EXPECT_EQ(shiftJis.Cid(0x41), 264u);     // half-width 'A'
        EXPECT_EQ(shiftJis.Cid(0x93FA), 3284u);  // 日
    }

    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("mutool");
    const std::string ttf = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    vtest::Bytes program;
    if (!vtest::ReadFile(ttf, program)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    VPdfFontLibrary library;
    VPdfFontProgram face;
    ASSERT_TRUE(face.Open(library, VByteBuffer::FromBytes(program.data(), uint32_t(program.size()))));
    // Adobe-GB1's CIDs 1 to 95 are the printable ASCII characters: each to DejaVu's glyph for it,
    // and its width.
    std::string gidMap(2 * 96, '\0'), widths = "[1 [";
    for (uint32_t c = 0x20; c < 0x7F; ++c) {
        const uint32_t cid = c - 0x1F, glyph = face.GlyphForUnicode(c);
        gidMap[2 * cid] = char(glyph >> 8);
        gidMap[2 * cid + 1] = char(glyph & 0xFF);
        widths += std::to_string(std::lround(face.Advance(glyph) * 1000)) + " ";
    }
    widths += "]]";
    const std::string programData(program.begin(), program.end());
    const std::string descendant =
        "[<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /DW 1000 /W " + widths +
        " /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 2 >> "
        "/CIDToGIDMap 9 0 R /FontDescriptor << /Type /FontDescriptor /FontName "
        "/DejaVuSans /Flags 32 /FontFile2 10 0 R >> >>]";
    const std::string cmap = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                             "/CMapName /Capitals-H def\n/UniGB-UCS2-H usecmap\n"
                             "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
                             "1 begincidrange <0061> <007A> 34 endcidrange\nendcmap\n";
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 120] /Contents 4 0 R "
                   "/Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> >>");
    b.AddStream(4, "",
                "BT /F1 30 Tf 10 75 Td <00480065006C006C006F0020005700690064007400680073> Tj "
                "/F2 30 Tf 0 -45 Td <00480065006C006C006F0020005700690064007400680073> Tj ET");
    b.AddObject(5, "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /UniGB-UCS2-H "
                   "/DescendantFonts " +
                       descendant + " >>");
    b.AddObject(6, "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding 8 0 R /DescendantFonts " +
                       descendant + " >>");
    b.AddStream(8,
                "/Type /CMap /CMapName /Capitals-H /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) "
                "/Supplement 2 >>",
                cmap);
    b.AddStream(9, "", gidMap);
    b.AddStream(10, "/Length1 " + std::to_string(programData.size()), programData);
    b.FinishClassic("/Root 1 0 R");
    vtest::TempDir dir;
    const std::string path = dir.File("cmaps.pdf");
    const std::string file = b.File();
    ASSERT_TRUE(vtest::WriteFile(path, vtest::Bytes(file.begin(), file.end())));
    std::unique_ptr<VPdfFile> document = LoadPath(path);
    ASSERT_NE(document, nullptr);
    ASSERT_EQ(document->pages[0].textRuns.Count(), 2);
    for (const VPdfTextRun& run : document->pages[0].textRuns) EXPECT_GT(run.glyphBytes, 0);
    double ours = 0, mutool = 0;
    ASSERT_TRUE(FirstPageAgreements(*document, path, dir, &ours, &mutool));
    std::printf("[ glyphs   ] composite fonts under CMaps ours %.3f  mutool %.3f\n", ours, mutool);
    EXPECT_GE(ours, mutool - 0.05);
    // The second run's lowercase codes select the capitals' CIDs, so it is as wide as "HELLO WIDTHS".
    const VPdfTextRun& lower = document->pages[0].textRuns[0];
    const VPdfTextRun& upper = document->pages[0].textRuns[1];
    EXPECT_GT(upper.width, lower.width + 20);
}

// The Type 1 programs of a LaTeX document are not inflated by the load (it needs nothing from them):
// each keeps its stored bytes and is inflated once, when first drawn, by whichever thread asks first.
TEST(GlyphRendering, FontProgramsInflateWhenFirstDrawn) {
    std::unique_ptr<VPdfFile> document = LoadPath("/usr/share/R/doc/manual/R-intro.pdf");
    if (document == nullptr) GTEST_SKIP() << "r-doc-pdf is not installed";
    ASSERT_NE(document->fontData, nullptr);
    const VPdfFontData* packed = nullptr;
    int32_t fonts = 0;
    for (int32_t object = 1; object < 2000 && packed == nullptr; ++object) {
        const VPdfFontData* font = document->fontData->Find(object);
        if (font == nullptr) continue;
        ++fonts;
        if (font->programKind == kVPdfProgramType1 && font->program.IsEmpty() &&
            !font->packedProgram.IsEmpty())
            packed = font;
    }
    ASSERT_NE(packed, nullptr) << fonts << " fonts, none kept packed";
    std::vector<VByteBuffer> programs(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < programs.size(); ++i)
        threads.emplace_back([&programs, packed, i] { programs[i] = packed->Program(); });
    for (std::thread& t : threads) t.join();
    ASSERT_GT(programs[0].Size(), packed->packedProgram.Size());
    EXPECT_EQ(memcmp(programs[0].Data(), "%!", 2), 0);
    for (const VByteBuffer& p : programs) EXPECT_EQ(p.Data(), programs[0].Data());  // inflated once
}

}  // namespace

// Japanese text in composite fonts the document does not embed (drawn in the system's CJK face):
// columns under Identity-V (one with a TJ gap, one with its own /W2) and under the predefined
// 90ms-RKSJ-V, and a line under 90ms-RKSJ-H whose Shift-JIS string mixes one- and two-byte codes
// and which has no /ToUnicode. Drawn as pdftoppm draws them, read as pdftotext reads them, and a
// column's search hit is a tall box on its glyphs.
TEST(GlyphRendering, VerticalWritingAndShiftJis) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("mutool");
    VTEST_REQUIRE_TOOL("pdftotext");
    if (VPdfCidCMap::PredefinedPath(VString("90ms-RKSJ-V"), VString("Japan1")).IsEmpty() ||
        VPdfSubstituteFacePath(VString("Ryumin-Light"), 0, false, false, true).IsEmpty())
        GTEST_SKIP() << "poppler-data or a CJK face is not installed";
    // 縦書きの日本語 as Adobe-Japan1 CIDs and in Shift-JIS.
    const std::string cids = "<094E097B035603770CD40E8A07A0>";
    const std::string sjis = "<8F638F9182AB82CC93FA967B8CEA>";
    const std::string toUnicode =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /J def\n"
        "1 begincodespacerange <0000> <FFFF> endcodespacerange\n7 beginbfchar\n"
        "<094E> <7E26> <097B> <66F8> <0356> <304D> <0377> <306E> <0CD4> <65E5> <0E8A> <672C> <07A0> <8A9E>\n"
        "endbfchar endcmap\n";
    auto font = [](const std::string& encoding, const std::string& extra, const std::string& own) {
        return "<< /Type /Font /Subtype /Type0 /BaseFont /Ryumin-Light /Encoding /" + encoding + own +
               " /DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Ryumin-Light " +
               "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 4 >> " + extra +
               " /FontDescriptor << /Type /FontDescriptor /FontName /Ryumin-Light /Flags 6 "
               "/FontBBox [-170 -331 1024 903] /ItalicAngle 0 /Ascent 752 /Descent -271 /CapHeight 742 "
               "/StemV 54 >> >>] >>";
    };
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 320] /Contents 4 0 R "
                   "/Resources << /Font << /F1 5 0 R /F2 6 0 R /F3 7 0 R /F4 8 0 R >> >> >>");
    b.AddStream(4, "",
                "BT /F1 26 Tf 260 300 Td " + cids +
                    " Tj ET BT /F1 26 Tf 220 300 Td [<094E097B0356> 400 "
                    "<03770CD40E8A07A0>] TJ ET BT /F2 26 Tf 180 300 Td " +
                    cids + " Tj ET BT /F3 26 Tf 140 300 Td " + sjis + " Tj ET BT /F4 20 Tf 10 20 Td <414243" +
                    sjis.substr(1, sjis.size() - 2) + "B1B23132> Tj ET");
    b.AddObject(5, font("Identity-V", "", " /ToUnicode 9 0 R"));
    // 日 hangs higher (vy 780) and 語, the last, stands taller (w1 -1300) than /DW2 has them.
    b.AddObject(
        6, font("Identity-V", "/W2 [3284 [-1000 500 780] 1952 1952 -1300 500 880]", " /ToUnicode 9 0 R"));
    b.AddObject(7, font("90ms-RKSJ-V", "", ""));
    b.AddObject(8, font("90ms-RKSJ-H", "", ""));
    b.AddStream(9, "", toUnicode);
    b.FinishClassic("/Root 1 0 R");
    vtest::TempDir dir;
    const std::string path = dir.File("vertical.pdf");
    const std::string file = b.File();
    ASSERT_TRUE(vtest::WriteFile(path, vtest::Bytes(file.begin(), file.end())));
    std::unique_ptr<VPdfFile> document = LoadPath(path);
    ASSERT_NE(document, nullptr);
    const VPdfPage& page = document->pages[0];
    ASSERT_EQ(page.textRuns.Count(), 5);
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_GT(page.textRuns[i].glyphBytes, 0);
        EXPECT_EQ(page.textRuns[i].vertical, i < 4);
    }
    // A column is as long as its advances: 7 em, 7 em and the gap, 7.3 em.
    EXPECT_NEAR(page.textRuns[0].lineHeight, 7 * 26, 0.1);
    EXPECT_NEAR(page.textRuns[1].lineHeight, 7 * 26 + 0.4f * 26, 0.1);
    EXPECT_NEAR(page.textRuns[2].lineHeight, 7.3f * 26, 0.1);
    EXPECT_NEAR(page.textRuns[3].lineHeight, 7 * 26, 0.1);

    double ours = 0, mutool = 0;
    ASSERT_TRUE(FirstPageAgreements(*document, path, dir, &ours, &mutool));
    std::printf("[ glyphs   ] vertical and Shift-JIS runs ours %.3f  mutool %.3f\n", ours, mutool);
    EXPECT_GE(ours, mutool - 0.03);
    Gray svg;
    if (SvgGray(*document, 0, 300, 320, dir, svg)) {
        VByteBuffer rgba;
        ASSERT_TRUE(document->RenderPageRgba(0, 300, 320, 0, kVPdfThemeNormal, rgba));
        const double agreement = InkAgreement(svg, OursGray(rgba, 300, 320));
        std::printf("[ glyphs   ] vertical page's SVG against our raster %.3f\n", agreement);
        EXPECT_GE(agreement, 0.8);
    }

    // The SVG's selectable text of the first column: each character at the column's edge, one em
    // below the one before.
    const VString svgText = document->RenderPageSvg(0, 0, kVPdfThemeNormal);
    const std::string markup(svgText.Data(), size_t(svgText.Length()));
    const size_t layer = markup.find("\">縦書きの日本語</text>");
    ASSERT_NE(layer, std::string::npos);
    const size_t open = markup.rfind("<text ", layer);
    float xs[7], ys[7];
    ASSERT_EQ(sscanf(markup.c_str() + open, "<text x=\"%f %f %f %f %f %f %f\" y=\"%f %f %f %f %f %f %f\"",
                     &xs[0], &xs[1], &xs[2], &xs[3], &xs[4], &xs[5], &xs[6], &ys[0], &ys[1], &ys[2], &ys[3],
                     &ys[4], &ys[5], &ys[6]),
              14);
    for (int32_t i = 1; i < 7; ++i) {
        EXPECT_FLOAT_EQ(xs[i], xs[0]);
        EXPECT_NEAR(ys[i] - ys[i - 1], 26, 0.02);
    }

    const vtest::ToolResult text = vtest::RunTool({"pdftotext", path, "-"});
    ASSERT_EQ(text.exitCode, 0);
    // pdftotext sets each column apart as a block of its own, with an empty line after it.
    std::string theirs;
    for (char c : text.out)
        if (c != '\f' && !(c == '\n' && (theirs.empty() || theirs.back() == '\n'))) theirs += c;
    while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
    EXPECT_EQ(std::string(page.text.Data(), size_t(page.text.Length())), theirs);

    // The hit of a column's word is tall, holds the ink pdftoppm draws for its glyphs, and meets
    // pdftotext's box of the word (which pdftotext sets half a column right and an em up).
    const vtest::ToolResult boxes = vtest::RunTool({"pdftotext", "-bbox-layout", path, "-"});
    ASSERT_EQ(boxes.exitCode, 0);
    const std::string xml(boxes.out.begin(), boxes.out.end());
    struct Box {
        double left, top, right, bottom;
    };
    std::vector<Box> words;
    for (size_t at = xml.find("<word"); at != std::string::npos; at = xml.find("<word", at + 1)) {
        Box w{};
        ASSERT_EQ(sscanf(xml.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">",
                         &w.left, &w.top, &w.right, &w.bottom),
                  4);
        const size_t open = xml.find('>', at) + 1;
        if (xml.substr(open, xml.find('<', open) - open) == "縦書きの日本語") words.push_back(w);
    }
    ASSERT_EQ(words.size(), 3u);
    std::vector<VPdfSearchHit> hits(8);
    ASSERT_EQ(document->Search("日本語", true, false, hits.data(), int32_t(hits.size())), 5);
    Gray drawn;
    ASSERT_TRUE(ReadPgm(dir.File("one.pgm"), drawn));
    const double toPixels = double(drawn.width) / 300.0;
    for (int32_t i = 0; i < 4; ++i) {
        const VPdfSearchHit& h = hits[size_t(i)];
        SCOPED_TRACE(i);
        EXPECT_GT(h.height, 2.5 * h.width);
        EXPECT_LT(h.height, 3.4 * 26);
        // pdftoppm's ink in the hit's column from its top to the page's foot lies within the hit,
        // apart from the glyphs above it (縦書きの, 3.5 to 4 em).
        int64_t inside = 0, column = 0;
        for (int y = 0; y < drawn.height; ++y) {
            for (int x = 0; x < drawn.width; ++x) {
                const double px = (x + 0.5) / toPixels, py = (y + 0.5) / toPixels;
                if (px < h.x || px > h.x + h.width || py < h.y - 2 || py > 270) continue;
                const int ink = 255 - drawn.pixels[size_t(y) * size_t(drawn.width) + size_t(x)];
                column += ink;
                if (py <= h.y + h.height) inside += ink;
            }
        }
        ASSERT_GT(column, 0);
        std::printf("[ glyphs   ] column %d hit (%.0f %.0f %.0f %.0f), ink inside %.3f\n", i, h.x, h.y,
                    h.width, h.height, double(inside) / double(column));
        EXPECT_GE(double(inside) / double(column), 0.97);
        if (i == 1) continue;  // a word with a space in it
        const Box& w = words[size_t(i == 0 ? 0 : i - 1)];
        const double across = std::min(w.right, double(h.x + h.width)) - std::max(w.left, double(h.x));
        const double along = std::min(w.bottom, double(h.y + h.height)) - std::max(w.top, double(h.y));
        EXPECT_GT(across, 0.3 * h.width);
        EXPECT_GT(along, 0.3 * h.height);
    }
}

// Type 3 colour (ISO 32000-1 §9.6.5): a d0 glyph paints in the colours it sets and in the text's
// colour before it sets one; a d1 glyph is a shape in the text's colour whatever its procedure
// sets; text a glyph procedure shows (in a font of the glyph's resources) is drawn. Both
// renderers, against pdftoppm and mutool.
TEST(GlyphRendering, Type3ColouredGlyphsAndTextInGlyphs) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("mutool");
    const std::string file = Type3Page(
        "/FontMatrix [0.01 0 0 0.01 0 0] /Resources << /Font << /H 20 0 R >> >>",
        {"100 0 d0 1 0 0 rg 0 0 45 70 re f 0 0 1 rg 50 0 40 40 re f",
         "100 0 d0 0 0 40 40 re f 0 1 0 rg 45 45 40 40 re f", "100 0 0 0 80 80 d1 1 0 0 rg 0 0 80 80 re f",
         "100 0 d0 BT /H 90 Tf 10 5 Td (T) Tj ET"},
        "BT /F1 60 Tf 0.2 0.6 0.2 rg 10 30 Td (abcd) Tj ET",
        {{20, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"}});
    vtest::TempDir dir;
    const std::string path = dir.File("coloured.pdf");
    ASSERT_TRUE(vtest::WriteFile(path, vtest::Bytes(file.begin(), file.end())));
    std::unique_ptr<VPdfFile> document = LoadPath(path);
    ASSERT_NE(document, nullptr);
    const VPdfFontData* font = FontOf(*document, 5);
    ASSERT_NE(font, nullptr);
    int32_t paints = 0;
    (void)font->type3.Paints('a', &paints);
    EXPECT_EQ(paints, 2);
    (void)font->type3.Paints('c', &paints);
    EXPECT_EQ(paints, 0);
    EXPECT_NE(font->type3.Outline('d'), nullptr);  // the T

    double ours = 0, mutool = 0;
    ASSERT_TRUE(FirstPageAgreements(*document, path, dir, &ours, &mutool));
    std::printf("[ glyphs   ] Type 3 coloured glyphs ours %.3f  mutool %.3f\n", ours, mutool);
    EXPECT_GE(ours, mutool - 0.03);
    // Points (page units, y down) inside each painted square, and the colour there.
    struct Spot {
        float x, y;
        uint32_t rgb;
    };
    const uint32_t text = 0x339933;
    const Spot spots[] = {
        {23.5f, 69, 0xFF0000}, {52, 78, 0x0000FF}, {82, 78, text}, {109, 51, 0x00FF00}, {154, 66, text}};
    VByteBuffer rgba;
    ASSERT_TRUE(document->RenderPageRgba(0, 600, 240, 0, kVPdfThemeNormal, rgba));
    Gray svgGray;
    const bool svg = SvgGray(*document, 0, 600, 240, dir, svgGray);
    for (const Spot& spot : spots) {
        SCOPED_TRACE(spot.x);
        const uint8_t* p = rgba.Data() + (size_t(spot.y * 2) * 600 + size_t(spot.x * 2)) * 4;
        EXPECT_NEAR(p[0], spot.rgb >> 16, 2);
        EXPECT_NEAR(p[1], (spot.rgb >> 8) & 0xFF, 2);
        EXPECT_NEAR(p[2], spot.rgb & 0xFF, 2);
    }
    // The T in the fourth glyph's cell, in the text's colour.
    int32_t letter = 0;
    for (int y = 40; y < 180; ++y)
        for (int x = 380; x < 500; ++x) {
            const uint8_t* p = rgba.Data() + (size_t(y) * 600 + size_t(x)) * 4;
            letter += std::abs(p[0] - 0x33) < 8 && std::abs(p[1] - 0x99) < 8 && std::abs(p[2] - 0x33) < 8;
        }
    EXPECT_GT(letter, 400);
    if (svg) {
        const double agreement = InkAgreement(svgGray, OursGray(rgba, 600, 240));
        std::printf("[ glyphs   ] Type 3 coloured glyphs' SVG against our raster %.3f\n", agreement);
        EXPECT_GE(agreement, 0.95);
    }
}

// Punctuation in a column of a font the document does not embed: 90ms-RKSJ-V selects the vertical
// CIDs, which read as the vertical presentation forms or as the characters themselves; the system
// face's vertical alternates (its GSUB 'vrt2' feature) stand the long vowel mark upright and turn
// the brackets, as pdftoppm draws them.
TEST(GlyphRendering, VerticalFormsOfTheSystemFace) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("mutool");
    const VString facePath = VPdfSubstituteFacePath(VString("Ryumin-Light"), 0, false, false, true);
    if (VPdfCidCMap::PredefinedPath(VString("90ms-RKSJ-V"), VString("Japan1")).IsEmpty() ||
        facePath.IsEmpty())
        GTEST_SKIP() << "poppler-data or a CJK face is not installed";
    vtest::Bytes program;
    ASSERT_TRUE(vtest::ReadFile(facePath.Data(), program));
    VPdfFontLibrary library;
    VPdfFontProgram face;
    ASSERT_TRUE(face.Open(library, VByteBuffer::FromBytes(program.data(), uint32_t(program.size()))));
    const uint32_t longVowel = face.GlyphForUnicode(0x30FC);
    ASSERT_NE(longVowel, 0u);
    EXPECT_NE(face.VerticalGlyph(longVowel), longVowel);
    EXPECT_EQ(face.VerticalGlyph(face.GlyphForUnicode(0x65E5)), face.GlyphForUnicode(0x65E5));  // 日 stays

    // 、。「」：ー日本 in Shift-JIS.
    const std::string file = OneFontPage(
        "<< /Type /Font /Subtype /Type0 /BaseFont /Ryumin-Light /Encoding /90ms-RKSJ-V /DescendantFonts "
        "[<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Ryumin-Light /CIDSystemInfo << /Registry (Adobe) "
        "/Ordering (Japan1) /Supplement 4 >> /FontDescriptor << /Type /FontDescriptor /FontName "
        "/Ryumin-Light "
        "/Flags 6 /FontBBox [-170 -331 1024 903] /ItalicAngle 0 /Ascent 752 /Descent -271 /StemV 54 >> >>] "
        ">>",
        "BT /F1 30 Tf 60 290 Td <81418142817581768146815B93FA967B> Tj ET", "[0 0 120 300]");
    vtest::TempDir dir;
    const std::string path = dir.File("forms.pdf");
    ASSERT_TRUE(vtest::WriteFile(path, vtest::Bytes(file.begin(), file.end())));
    std::unique_ptr<VPdfFile> document = LoadPath(path);
    ASSERT_NE(document, nullptr);
    double ours = 0, mutool = 0;
    ASSERT_TRUE(FirstPageAgreements(*document, path, dir, &ours, &mutool));
    std::printf("[ glyphs   ] vertical forms ours %.3f  mutool %.3f\n", ours, mutool);
    EXPECT_GE(ours, mutool - 0.03);
}

// A GSUB table's 'vert' single substitutions (one lookup, format 2, coverage format 1): the pairs
// come out sorted; a table cut short keeps only the substitutions that lie within it.
TEST(GlyphRendering, VerticalSubstitutionsFromGsub) {
    // clang-format off
    const uint8_t gsub[] = {
        0, 1, 0, 0, 0, 10, 0, 12, 0, 26,                 // header
        0, 0,                                            // no scripts
        0, 1, 'v', 'e', 'r', 't', 0, 8, 0, 0, 0, 1, 0, 0,  // one feature: lookup 0
        0, 1, 0, 4,                                      // one lookup at +4
        0, 1, 0, 0, 0, 1, 0, 8,                          // single substitution
        0, 2, 0, 10, 0, 2, 0, 100, 0, 101,               // format 2: 100, 101
        0, 1, 0, 2, 0, 7, 0, 5};                         // covers 7, 5
    // clang-format on
    VGrowArray<uint32_t> pairs;
    VPdfReadVerticalSubstitutions(gsub, int32_t(sizeof gsub), pairs);
    ASSERT_EQ(pairs.Count(), 4);
    EXPECT_EQ(pairs[0], 5u);
    EXPECT_EQ(pairs[1], 101u);
    EXPECT_EQ(pairs[2], 7u);
    EXPECT_EQ(pairs[3], 100u);
    VPdfReadVerticalSubstitutions(gsub, int32_t(sizeof gsub) - 2, pairs);  // glyph 5 cut off
    ASSERT_EQ(pairs.Count(), 2);
    EXPECT_EQ(pairs[0], 7u);
    VPdfReadVerticalSubstitutions(gsub, 20, pairs);
    EXPECT_EQ(pairs.Count(), 0);
}
