// The raster renderer: text-free reportlab pages against pdftoppm without anti-aliasing, PNG
// output through pngcheck, the size limits and refusals, rotation, the fill, stroke, image, text
// and annotation rules on pages built in memory, and the theme filter.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfRasterRenderer.h"

#include "File/Document/VPdfFile/PdfTestFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The channels are ints so that expected values worked out with int arithmetic fit in braces
// without narrowing. Alpha is left out, so a comparison of two Rgb values says nothing about it.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// Rows run from the top with four bytes a pixel and no padding. The width must be the one the
// image was rendered at, and neither coordinate is checked against the buffer.
Rgb At(const VByteBuffer& pixels, int32_t width, int32_t x, int32_t y) {
    const uint8_t* p = pixels.Data() + (int64_t(y) * width + x) * 4;
    return {p[0], p[1], p[2]};
}

// GoogleTest prints both sides of a failed EXPECT_EQ through this operator; without it the message
// would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Reads a binary PPM (P6, maxval 255) as written by pdftoppm.
bool ReadPpm(const std::string& path, int* width, int* height, std::vector<uint8_t>& rgb) {
    vtest::Bytes bytes;
    if (!vtest::ReadFile(path, bytes)) return false;
    // sscanf needs a terminating zero, which the file's bytes do not have, so the first 64 bytes
    // at most are copied into a string.
    std::string header(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
    int maxval = 0, consumed = 0;
    // %n stores how many characters were read and is not counted in the result, so a full match
    // returns 3. A header with comments does not match and is refused.
    if (sscanf(header.c_str(), "P6 %d %d %d%n", width, height, &maxval, &consumed) != 3 || maxval != 255)
        return false;
    // Exactly one white-space byte separates the maxval from the samples. For "P6\n800 600\n255\n"
    // consumed is 14 and the samples start at 15. Skipping more white space would eat samples that
    // happen to have such values.
    const size_t start = size_t(consumed) + 1;
    const size_t need = size_t(*width) * size_t(*height) * 3;
    if (bytes.size() < start + need) return false;
    rgb.assign(bytes.begin() + long(start), bytes.begin() + long(start + need));
    return true;
}

// The caller owns the document and must delete it. An unreadable file and one that does not load
// both give nullptr.
VPdfFile* LoadFile(const std::string& path) {
    vtest::Bytes bytes;
    if (!vtest::ReadFile(path, bytes)) return nullptr;
    VPdfFile* document = new VPdfFile();
    if (!document->LoadFromBuffer(bytes.data(), int32_t(bytes.size()), "")) {
        delete document;
        return nullptr;
    }
    return document;
}

TEST(RasterRenderer, TextFreePagesAgreeWithPdftoppm) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    vtest::TempDir dir;
    const vtest::ToolResult made =
        vtest::RunTool({"/usr/bin/python3", pdftest::kScripts + "make_raster_fixtures.py", dir.Path()});
    if (made.exitCode != 0) GTEST_SKIP() << "python3-reportlab is needed to make the fixtures: " << made.err;
    // Every page is 400 x 300 points as shown (the rotated ones turn a 300 x 400 media box);
    // 144 dpi gives 800 x 600 pixels.
    for (const char* name : {"rectangles", "lines", "curves", "evenodd", "images", "rotate0", "rotate90",
                             "rotate180", "rotate270"}) {
        SCOPED_TRACE(name);
        const std::string pdf = dir.File(std::string(name) + ".pdf");
        // With -singlefile pdftoppm adds no page number to the output name, so the picture is
        // found at the fixture's name plus ".ppm". Anti-aliasing is off for text and vectors,
        // which keeps the reference's edges hard.
        const vtest::ToolResult ran = vtest::RunTool(
            {"pdftoppm", "-aa", "no", "-aaVector", "no", "-r", "144", "-singlefile", pdf, dir.File(name)});
        ASSERT_EQ(ran.exitCode, 0) << ran.err;
        int width = 0, height = 0;
        std::vector<uint8_t> reference;
        ASSERT_TRUE(ReadPpm(dir.File(std::string(name) + ".ppm"), &width, &height, reference));
        ASSERT_EQ(width, 800);
        ASSERT_EQ(height, 600);
        VPdfFile* document = LoadFile(pdf);
        ASSERT_NE(document, nullptr);
        VByteBuffer ours;
        ASSERT_TRUE(document->RenderPageRgba(0, width, height, 0, kVPdfThemeNormal, ours));
        delete document;
        ASSERT_EQ(ours.Size(), uint32_t(width * height * 4));
        int64_t same = 0;
        // Our pixels are four bytes and the reference's three, hence the two strides. A pixel
        // agrees when red, green and blue are each within 8; of the 480,000 pixels at most 4,800
        // may disagree, which leaves room for edges rounded the other way.
        for (int64_t i = 0; i < int64_t(width) * height; ++i) {
            const uint8_t* p = ours.Data() + 4 * i;
            const uint8_t* q = reference.data() + 3 * i;
            if (std::abs(p[0] - q[0]) <= 8 && std::abs(p[1] - q[1]) <= 8 && std::abs(p[2] - q[2]) <= 8)
                ++same;
        }
        const double share = double(same) / double(int64_t(width) * height);
        EXPECT_GE(share, 0.99);
        std::printf("[ raster   ] %-10s %.3f%% of pixels agree with pdftoppm\n", name, 100 * share);
    }
}

// A page of the given size holding what fill adds.
template <class Fill> VPdfFile* Built(float width, float height, int32_t rotation, Fill fill) {
    // The caller deletes the document. Since this function returns a value it can only use EXPECT,
    // not ASSERT. An ASSERT inside a fill lambda returns from that lambda alone, so the test goes
    // on with the page as far as it was built.
    VPdfFile* document = new VPdfFile();
    EXPECT_GE(document->AddBlankPage(width, height), 0);
    VPdfPage* page = document->GetPage(0);
    page->rotation = rotation;
    fill(*document, *page);
    return document;
}

// A square made of line segments, with x and y as its smallest coordinates; Close supplies the
// fourth side. AddRect is the other way to get such a shape, and the tests below use both.
VPdfPath Square(float x, float y, float side, bool reverse = false) {
    VPdfPath path;
    EXPECT_TRUE(path.MoveTo(x, y));
    if (reverse) {
        EXPECT_TRUE(path.LineTo(x, y + side));
        EXPECT_TRUE(path.LineTo(x + side, y + side));
        EXPECT_TRUE(path.LineTo(x + side, y));
    } else {
        EXPECT_TRUE(path.LineTo(x + side, y));
        EXPECT_TRUE(path.LineTo(x + side, y + side));
        EXPECT_TRUE(path.LineTo(x, y + side));
    }
    EXPECT_TRUE(path.Close());
    return path;
}

TEST(RasterRenderer, SizesAndRefusals) {
    VPdfFile* document = Built(100, 100, 0, [](VPdfFile&, VPdfPage&) {});
    // The four known bytes show whether a refused call touches the caller's buffer. No call in the
    // loop succeeds, so they must survive all the cases, for the RGBA and the PNG output alike.
    VByteBuffer out = VByteBuffer::FromBytes("keep", 4);
    struct Case {
        int32_t page, width, height;
    } refused[] = {{0, 0, 10},  {0, 10, 0},  {0, 8193, 10}, {0, 10, 8193},
                   {0, -1, 10}, {1, 10, 10}, {-1, 10, 10}};
    for (const Case& c : refused) {
        EXPECT_FALSE(document->RenderPageRgba(c.page, c.width, c.height, 0, 0, out));
        EXPECT_EQ(pdftest::Bytes(out), "keep");
        EXPECT_FALSE(document->RenderPagePng(c.page, c.width, c.height, 0, 0, out));
        EXPECT_EQ(pdftest::Bytes(out), "keep");
    }
    ASSERT_TRUE(document->RenderPageRgba(0, 1, 1, 0, 0, out));
    EXPECT_EQ(out.Size(), 4u);
    ASSERT_TRUE(document->RenderPageRgba(0, 8192, 1, 0, 0, out));
    EXPECT_EQ(out.Size(), 8192u * 4);
    ASSERT_TRUE(document->RenderPageRgba(0, 1, 8192, 90, 0, out));
    EXPECT_EQ(out.Size(), 8192u * 4);
    // A blank page at a reader's size is white throughout: a canvas this large is filled in parts
    // on several threads.
    ASSERT_TRUE(document->RenderPageRgba(0, 1200, 1553, 0, 0, out));
    // Counting bytes rather than pixels covers alpha too: all 1200 * 1553 * 4 = 7,454,400 of them
    // must be 255, so a part left unfilled by its thread would show.
    EXPECT_EQ(std::count(out.Data(), out.Data() + out.Size(), uint8_t(255)), int64_t(out.Size()));
    // The largest image: 8192 x 8192 (256 MiB).
    ASSERT_TRUE(document->RenderPageRgba(0, 8192, 8192, 0, 0, out));
    EXPECT_EQ(out.Size(), 8192u * 8192 * 4);
    EXPECT_EQ(At(out, 8192, 8191, 8191), (Rgb{255, 255, 255}));
    out = VByteBuffer();
    delete document;
}

TEST(RasterRenderer, PngOutputPassesPngcheck) {
    VPdfFile* document = Built(200, 100, 0, [](VPdfFile&, VPdfPage& page) {
        VPdfPath path = Square(20, 20, 50);
        path.fill = true;
        path.fillColor = 0x2080C0FF;
        ASSERT_TRUE(page.AddPath(path));
    });
    VByteBuffer png;
    // rotation / 90 doubles as the theme argument, so the four passes pair the rotations 0, 90,
    // 180 and 270 with the themes 0, 1, 2 and 3. The image size does not match the page's
    // proportions, so the page is also stretched unevenly.
    for (int32_t rotation : {0, 90, 180, 270}) {
        ASSERT_TRUE(document->RenderPagePng(0, 321, 123, rotation, rotation / 90, png));
        ASSERT_GT(png.Size(), 8u);
        // The eight bytes every PNG file starts with. The size check before it keeps memcmp inside
        // the buffer.
        EXPECT_EQ(memcmp(png.Data(), "\x89PNG\r\n\x1a\n", 8), 0);
        // Without the tool the loop still renders each rotation and checks its signature; only the
        // check by pngcheck is passed over.
        if (!vtest::HaveTool("pngcheck")) continue;
        vtest::TempDir dir;
        ASSERT_TRUE(vtest::WriteFile(dir.File("page.png"), png.Data(), png.Size()));
        const vtest::ToolResult checked = vtest::RunTool({"pngcheck", dir.File("page.png")});
        EXPECT_EQ(checked.exitCode, 0) << std::string(checked.out.begin(), checked.out.end());
    }
    delete document;
    // The requirement comes last so that the checks that need no tool have run and the document is
    // deleted before a missing pngcheck is reported.
    VTEST_REQUIRE_TOOL("pngcheck");
}

TEST(RasterRenderer, RotationTurnsThePageClockwise) {
    // A 595 x 842 page with rotation 90 rendered at 842 x 595: a mark at the page's top-left
    // corner ends at the image's top-right corner.
    VPdfFile* document = Built(595, 842, 90, [](VPdfFile&, VPdfPage& page) {
        VPdfPath path;
        ASSERT_TRUE(path.AddRect(0, 0, 100, 50));
        path.fill = true;
        // Stroking is on unless turned off: the pen test below draws its line without setting it.
        // Left on here, an outline could colour pixels along the mark's edges, which are probed.
        path.stroke = false;
        path.fillColor = 0xFF0000FF;
        ASSERT_TRUE(page.AddPath(path));
    });
    VByteBuffer out;
    ASSERT_TRUE(document->RenderPageRgba(0, 842, 595, 0, 0, out));
    ASSERT_EQ(out.Size(), 842u * 595 * 4);
    // A clockwise quarter turn takes page point (x, y) to image pixel (841 - y, x). The mark, 100
    // wide and 50 high, therefore covers columns 792 to 841 and rows 0 to 99. The probes at (792,
    // 99) and (790, 101) lie just inside and just outside its far corner.
    EXPECT_EQ(At(out, 842, 841, 0), (Rgb{255, 0, 0}));
    EXPECT_EQ(At(out, 842, 0, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(At(out, 842, 841 - 49, 99), (Rgb{255, 0, 0}));
    EXPECT_EQ(At(out, 842, 841 - 51, 101), (Rgb{255, 255, 255}));

    // Extra rotation on an unrotated page at matching sizes is an exact quarter turn of the
    // unrotated image, and -90 is 270.
    document->GetPage(0)->rotation = 0;
    VByteBuffer upright, quarter, minus, three;
    ASSERT_TRUE(document->RenderPageRgba(0, 595, 842, 0, 0, upright));
    ASSERT_TRUE(document->RenderPageRgba(0, 842, 595, 90, 0, quarter));
    ASSERT_TRUE(document->RenderPageRgba(0, 842, 595, -90, 0, minus));
    ASSERT_TRUE(document->RenderPageRgba(0, 842, 595, 270, 0, three));
    EXPECT_TRUE(minus == three);
    // The same mapping read backwards: image pixel (j, i) comes from upright pixel (i, 841 - j).
    // Steps of 7 and 5 keep this to 85 * 169 = 14,365 probes.
    for (int32_t i = 0; i < 595; i += 7)
        for (int32_t j = 0; j < 842; j += 5) ASSERT_EQ(At(quarter, 842, j, i), At(upright, 595, i, 841 - j));
    delete document;
}

TEST(RasterRenderer, FillStrokeAndImageRules) {
    VPdfFile* document = Built(100, 100, 0, [](VPdfFile&, VPdfPage& page) {
        // Two nested squares in one path: the inner one stays unfilled (even-odd).
        VPdfPath nested = Square(10, 10, 40);
        VPdfPath inner = Square(20, 20, 20);
        for (const VPdfPathSegment& s : inner.segments)
            ASSERT_TRUE(nested.AddSegment(s.kind, s.a, s.b, s.c, s.d, s.e, s.f));
        nested.fill = true;
        nested.stroke = false;
        nested.fillColor = 0x000080FF;
        ASSERT_TRUE(page.AddPath(nested));
        // A fill of alpha 0 fills nothing, rectangle or edges.
        VPdfPath clear = Square(60, 10, 30);
        ASSERT_TRUE(clear.AddRect(60, 60, 30, 30));
        clear.fill = true;
        clear.stroke = false;
        clear.fillColor = 0xFF000000;
        ASSERT_TRUE(page.AddPath(clear));
        // A 2 x 2 image over 20 x 20 points, its last pixel half transparent.
        VPdfImage image;
        image.x = 10;
        image.y = 60;
        image.width = 20;
        image.height = 20;
        image.pixelWidth = 2;
        image.pixelHeight = 2;
        // Rows from the top: red and green, then blue and black at alpha 128. At one pixel a point
        // each sample covers a block of 10 x 10.
        const uint8_t rgba[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 128};
        image.pixels = VByteBuffer::FromBytes(rgba, 16);
        ASSERT_TRUE(page.AddImage(image));
    });
    VByteBuffer out;
    ASSERT_TRUE(document->RenderPageRgba(0, 100, 100, 0, 0, out));
    EXPECT_EQ(At(out, 100, 15, 15), (Rgb{0, 0, 128}));
    EXPECT_EQ(At(out, 100, 30, 30), (Rgb{255, 255, 255}));
    EXPECT_EQ(At(out, 100, 75, 25), (Rgb{255, 255, 255}));
    EXPECT_EQ(At(out, 100, 75, 75), (Rgb{255, 255, 255}));
    EXPECT_EQ(At(out, 100, 10, 60), (Rgb{255, 0, 0}));
    // The last pixel of the red block, next to the first of the green one at column 20. Both are
    // pure colours, so samples are repeated and not smoothed into each other.
    EXPECT_EQ(At(out, 100, 19, 69), (Rgb{255, 0, 0}));
    EXPECT_EQ(At(out, 100, 20, 69), (Rgb{0, 255, 0}));
    EXPECT_EQ(At(out, 100, 10, 79), (Rgb{0, 0, 255}));
    // 0 * 128 + 255 * 127, over 255.
    EXPECT_EQ(At(out, 100, 25, 75), (Rgb{127, 127, 127}));
    delete document;

    // Pens: width 1 at scale 2 is 2 x 2; width 0.1 still one pixel.
    for (float lineWidth : {1.0f, 0.1f}) {
        VPdfFile* lines = Built(100, 100, 0, [lineWidth](VPdfFile&, VPdfPage& page) {
            VPdfPath path;
            ASSERT_TRUE(path.MoveTo(10, 50));
            ASSERT_TRUE(path.LineTo(90, 50));
            path.lineWidth = lineWidth;
            path.strokeColor = 0x000000FF;
            ASSERT_TRUE(page.AddPath(path));
        });
        ASSERT_TRUE(lines->RenderPageRgba(0, 200, 200, 0, 0, out));
        int dark = 0;
        // Column 100 is in the middle of the line, which runs from about 20 to 180 at this scale.
        // Counting dark rows around its centre at row 100 checks the thickness without fixing
        // which side an even pen leans to.
        for (int32_t y = 95; y < 105; ++y) dark += At(out, 200, 100, y) == Rgb{0, 0, 0};
        EXPECT_EQ(dark, lineWidth == 1.0f ? 2 : 1) << lineWidth;
        delete lines;
    }
}

TEST(RasterRenderer, PrimitivesAndBitmapFont) {
    std::vector<uint8_t> canvas(40 * 40 * 4, 255);
    VPdfBlendPixel(canvas.data(), 40, 40, 1, 1, 0x00000080);
    // Black at alpha 128 over white leaves 255 * (255 - 128) / 255 = 127.
    EXPECT_EQ(canvas[(1 * 40 + 1) * 4], (255 * 127) / 255);
    VPdfBlendPixel(canvas.data(), 40, 40, 2, 1, 0x00000000);
    EXPECT_EQ(canvas[(1 * 40 + 2) * 4], 255);
    VPdfBlendPixel(canvas.data(), 40, 40, -1, 40, 0x000000FF);  // outside: ignored
    // The rectangle sticks out past the right and bottom edges, so only its 2 x 2 corner at 38 and
    // 39 may be written. The next line reads the blue byte of the canvas's last pixel.
    VPdfFillRect(canvas.data(), 40, 40, 38, 38, 5, 5, 0x102030FF);
    EXPECT_EQ(canvas[(39 * 40 + 39) * 4 + 2], 0x30);
    VPdfDrawLine(canvas.data(), 40, 40, 5, 30, 15, 30, 3, 0x000000FF);  // 3 x 3 pen from (4, 29)
    // The pen is centred on the line, so it covers columns 4 to 16 and rows 29 to 31: the probes
    // take the first and last dark corner, then the row just below.
    EXPECT_EQ(canvas[(29 * 40 + 4) * 4], 0);
    EXPECT_EQ(canvas[(31 * 40 + 16) * 4], 0);
    EXPECT_EQ(canvas[(32 * 40 + 16) * 4], 255);

    // "A" at 28 pixels: advance 15.68, dots 3 x 4 at columns 0, 2, 5, 8, 11 and rows 0, 3, 7 ...
    std::vector<uint8_t> text(40 * 40 * 4, 255);
    VPdfDrawTextRun(text.data(), 40, 40, 0, 0, 0, 28, "A", 1, 0x000000FF);
    auto dark = [&](int x, int y) { return text[(size_t(y) * 40 + size_t(x)) * 4] == 0; };
    EXPECT_FALSE(dark(0, 0));  // row 0x0E: the outer columns are empty
    EXPECT_TRUE(dark(3, 0));
    EXPECT_TRUE(dark(12, 8));  // row 0x11 at y 3: the right column
    EXPECT_FALSE(dark(6, 4));
    // Dots three wide starting at 0, 2, 5, 8 and 11 leave no gap, so a full row is solid from
    // column 0 to 13.
    for (int x = 0; x < 14; ++x) EXPECT_TRUE(dark(x, 10)) << x;  // row 0x1F at y 10
    // A character outside ASCII is a placeholder box two cells wide.
    std::vector<uint8_t> box(60 * 40 * 4, 255);
    // The length counts bytes: these two are the UTF-8 form of a single character.
    VPdfDrawTextRun(box.data(), 60, 40, 0, 0, 0, 20, "\xC3\xA9", 2, 0x000000FF);
    int boxDark = 0;
    for (size_t i = 0; i < box.size(); i += 4) boxDark += box[i] == 0;
    EXPECT_GT(boxDark, 20);
}

TEST(RasterRenderer, TextRunsAndAnnotations) {
    vtest::Bytes font;
    const bool haveFont = vtest::ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", font);
    VPdfFile* document = Built(200, 100, 0, [&](VPdfFile& doc, VPdfPage& page) {
        if (haveFont) {
            ASSERT_TRUE(doc.GrowFonts());
            VPdfFontInfo* info = doc.fonts.AppendDefault();
            // PDF marks an embedded font subset with six capitals and a plus sign before the name.
            // The runs below name the font without that tag.
            info->name = "ABCDEF+DejaVuSans";
            info->fontProgram = VByteBuffer::FromBytes(font.data(), uint32_t(font.size()));
        }
        VPdfTextRun run;
        run.fontName = "DejaVuSans";
        run.fontSize = 20;
        run.color = 0x000000FF;
        run.text = "Hello";
        run.x = 10;
        run.y = 10;
        run.width = 50;
        ASSERT_TRUE(page.AddTextRun(run));
        run.y = 40;  // the same glyphs again, now from the rendering's font cache
        ASSERT_TRUE(page.AddTextRun(run));
        run.fontSize = 4;  // too small for outlines: the bitmap font
        run.y = 70;
        ASSERT_TRUE(page.AddTextRun(run));
        VPdfAnnotation highlight;
        highlight.type = kVPdfAnnotHighlight;
        highlight.x = 150;
        highlight.y = 80;
        highlight.width = 20;
        highlight.height = 2;
        highlight.color = 0x0000FF99;
        ASSERT_TRUE(page.AddAnnotation(highlight));
    });
    VByteBuffer out;
    ASSERT_TRUE(document->RenderPageRgba(0, 200, 100, 0, 0, out));
    // Both outline runs draw the same pixels, 30 rows apart.
    int inked = 0;
    // The page is drawn at one pixel a point, so the 30 points between the runs are a whole number
    // of pixels and even the soft edges must match. The columns stop at 120, clear of the
    // highlight.
    for (int32_t y = 10; y < 40; ++y)
        for (int32_t x = 0; x < 120; ++x) {
            ASSERT_EQ(At(out, 200, x, y), At(out, 200, x, y + 30)) << x << "," << y;
            inked += At(out, 200, x, y) == Rgb{0, 0, 0};
        }
    EXPECT_GT(inked, 50);
    int small = 0;
    for (int32_t y = 70; y < 76; ++y)
        for (int32_t x = 10; x < 60; ++x) small += At(out, 200, x, y) == Rgb{0, 0, 0};
    EXPECT_GT(small, 5);
    // The highlight 2 points high is drawn 12 pixels high, blended at alpha 0x68.
    const int blended = (255 * (255 - 0x68)) / 255;
    EXPECT_EQ(At(out, 200, 155, 80), (Rgb{blended, blended, 255}));
    EXPECT_EQ(At(out, 200, 155, 91), (Rgb{blended, blended, 255}));
    EXPECT_EQ(At(out, 200, 155, 92), (Rgb{255, 255, 255}));
    delete document;
    // Skipping only here lets the checks above run without the font too.
    if (!haveFont) GTEST_SKIP() << "fonts-dejavu-core is not installed: outlines were not drawn";
}

TEST(RasterRenderer, ThemeFilter) {
    // Night inverts: each channel is its value for white plus (255 - c) * 212 / 255, which makes
    // the grey (154, 116, 81). Sepia and green multiply by the paper colour instead, so black
    // stays black; sepia's grey is (98, 141, 170). Divisions round down. An unknown theme, 7 here,
    // changes nothing.
    struct Case {
        int32_t theme;
        Rgb white, black, grey;
    } cases[] = {
        {kVPdfThemeNormal, {255, 255, 255}, {0, 0, 0}, {100, 150, 200}},
        {kVPdfThemeNight,
         {26, 29, 36},
         {238, 241, 248},
         {26 + 155 * 212 / 255, 29 + 105 * 212 / 255, 36 + 55 * 212 / 255}},
        {kVPdfThemeSepia, {251, 240, 217}, {0, 0, 0}, {100 * 251 / 255, 150 * 240 / 255, 200 * 217 / 255}},
        {kVPdfThemeGreen, {204, 232, 207}, {0, 0, 0}, {100 * 204 / 255, 150 * 232 / 255, 200 * 207 / 255}},
        {7, {255, 255, 255}, {0, 0, 0}, {100, 150, 200}},
    };
    for (const Case& c : cases) {
        // Three RGBA pixels: white, black and the grey. The alphas 17 and 99 are unlike any
        // expected colour, so a filter that wrote to them would be noticed.
        uint8_t pixels[12] = {255, 255, 255, 17, 0, 0, 0, 99, 100, 150, 200, 255};
        VPdfApplyThemeRgba(pixels, 3, c.theme);
        EXPECT_EQ((Rgb{pixels[0], pixels[1], pixels[2]}), c.white) << c.theme;
        EXPECT_EQ((Rgb{pixels[4], pixels[5], pixels[6]}), c.black) << c.theme;
        EXPECT_EQ((Rgb{pixels[8], pixels[9], pixels[10]}), c.grey) << c.theme;
        EXPECT_EQ(pixels[3], 17);  // alpha untouched
        EXPECT_EQ(pixels[7], 99);
    }
    // A null buffer must be ignored even with a pixel count given; there is nothing to compare,
    // the call only has to return.
    VPdfApplyThemeRgba(nullptr, 3, 1);
    // The whole page, annotations included, goes through the filter.
    VPdfFile* document = Built(50, 50, 0, [](VPdfFile&, VPdfPage&) {});
    VByteBuffer out;
    ASSERT_TRUE(document->RenderPageRgba(0, 5, 5, 0, kVPdfThemeNight, out));
    // The blank page's white background becomes night's dark paper colour in all 25 pixels.
    for (int32_t i = 0; i < 25; ++i) EXPECT_EQ(At(out, 5, i % 5, i / 5), (Rgb{26, 29, 36}));
    EXPECT_EQ(out.Data()[3], 255);
    delete document;
}

}  // namespace
