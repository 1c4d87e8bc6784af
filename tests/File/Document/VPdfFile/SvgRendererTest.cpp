// The SVG renderer on pages built in memory: exact bytes of the templates (golden pages), rotations,
// theme colours, the escape (hostile strings never become markup, the output stays XML 1.0 and
// UTF-8), images as data URIs and the cache that must not change a byte.
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfSvgRenderer.h"
#include "File/Image/VPngFile.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using pdftest::Text;

constexpr const char* kRoot = "<svg xmlns=\"http://www.w3.org/2000/svg\" ";
constexpr const char* kSans = "-apple-system,'Segoe UI','PingFang SC','Microsoft YaHei',sans-serif";

void OnePage(VPdfFile& doc, float width = 595, float height = 842) {
    EXPECT_TRUE(doc.CreateNew("t", "a"));
    EXPECT_EQ(doc.AddBlankPage(width, height), 0);
}

TEST(SvgTheme, ColoursFollowTheTable) {
    struct Case {
        uint32_t color;
        int32_t theme;
        bool background;
        const char* css;
    } const cases[] = {
        {0x1E293BFF, 0, false, "#1E293B"},  {0xFFFFFFFF, 0, true, "#FFFFFF"},
        {0x12345600, 7, false, "#123456"},  {0x000000FF, 1, false, "#EEF1F8"},
        {0xFFFFFFFF, 1, true, "#1A1D24"},   {0xFFFFFFFF, 2, true, "#FBF0D9"},
        {0xFFFFFFFF, 2, false, "#F5E4C3"},  {0xF1F1F1FF, 2, true, "#FBF0D9"},
        {0xF0FFFFFF, 2, true, "#E6E4C3"},   {0xFFFFFFFF, 3, true, "#CCE8CF"},
        {0xFFFFFFFF, 3, false, "#CCE8CF"},  {0x808080FF, 3, false, "#667467"},
        {0x80808000, -1, false, "#808080"}, {0xFF000000, 1, false, "#1AF1F8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text(VPdfThemeColorCss(c.color, c.theme, c.background)), c.css)
            << std::hex << c.color << " theme " << c.theme;
    }
}

TEST(SvgEscape, EntitiesControlsAndIllFormedUtf8) {
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        {"a<b & 'c' \"d\" >", "a&lt;b &amp; &#39;c&#39; &quot;d&quot; &gt;"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"\" onload=\"x", "&quot; onload=&quot;x"},
        {"]]></svg><svg onload=alert(1)>", "]]&gt;&lt;/svg&gt;&lt;svg onload=alert(1)&gt;"},
        {"line\nfeed\rtab\tend", "linefeedtab\tend"},
        {std::string("nul\0\x01\x1b\x1f\x7f", 9), "nul\x7f"},
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"\xFF<\xC3", "\xEF\xBF\xBD&lt;\xEF\xBF\xBD"},               // stray bytes, cut sequence
        {"\xED\xA0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},  // a surrogate, byte by byte
        {"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong "<"
        {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFE, U+FFFF
        {"\xE2\x80", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        const VString out = VPdfXmlEscape(VString(c.in.data(), int32_t(c.in.size())));
        EXPECT_EQ(Text(out), c.out) << c.in;
        EXPECT_TRUE(VIsValidUtf8(out.Data(), uint64_t(out.Length())));
    }
}

TEST(SvgNumbers, FixedTwoMatchesThePrintfCore) {
    const float special[] = {0.0f,   -0.0f,   0.125f,  -0.125f, 0.375f, 2.675f,  -0.001f, 0.005f,
                             1.005f, 99.995f, 1e-30f,  -1e-30f, 595.0f, 841.89f, 1e8f,    999999999.0f,
                             1e9f,   -3e12f,  3.4e38f, 1.5f,    0.995f, -0.995f, 123.445f};
    auto check = [](float v) {
        VString ours;
        VPdfAppendFixed2(ours, v);
        EXPECT_EQ(Text(ours), Text(VString::Format("%.2f", double(v)))) << v;
    };
    for (float v : special) check(v);
    const vtest::Bytes random = vtest::RandomBytes(4 * 20000, 7);
    for (size_t i = 0; i < random.size(); i += 4) {
        uint32_t bits;
        std::memcpy(&bits, &random[i], 4);
        float v;
        std::memcpy(&v, &bits, 4);
        if (v != v) continue;  // NaN: only its text is tested, below
        check(v);
        check(float(int32_t(bits % 200000) - 100000) / 64.0f);  // coordinates with exact ties
        check(float(int32_t(bits % 2000000) - 1000000) / 1000.0f);
    }
    VString nan;
    VPdfAppendFixed2(nan, __builtin_nanf(""));
    EXPECT_EQ(Text(nan), "nan");
}

// The exact bytes of every template on one page: background, each path segment kind (and an
// unknown kind that writes nothing), a text run without an embedded font, each annotation type.
TEST(SvgGolden, OnePageWithEveryTemplate) {
    VPdfFile doc;
    OnePage(doc, 200, 100);
    VPdfPage& page = *doc.GetPage(0);
    VPdfPath path;
    path.fill = true;
    path.fillColor = 0x11223344;
    path.strokeColor = 0xAABBCCFF;
    path.lineWidth = 1.5f;
    ASSERT_TRUE(path.MoveTo(1, 2));
    ASSERT_TRUE(path.LineTo(3.125f, -4));
    ASSERT_TRUE(path.CurveTo(5, 6, 7, 8, 9, 10));
    ASSERT_TRUE(path.AddRect(10, 20, 30, 40));
    ASSERT_TRUE(path.Close());
    ASSERT_TRUE(path.AddSegment(9, 1, 1, 1, 1, 1, 1));
    ASSERT_TRUE(page.AddPath(path));
    VPdfPath unknownOnly;
    unknownOnly.stroke = false;
    ASSERT_TRUE(unknownOnly.AddSegment(7, 1, 1, 1, 1, 1, 1));
    ASSERT_TRUE(page.AddPath(unknownOnly));
    VPdfPath bare;
    bare.stroke = false;
    ASSERT_TRUE(bare.MoveTo(0, 0));
    ASSERT_TRUE(page.AddPath(bare));

    VPdfTextRun run;
    run.x = 10;
    run.y = 20;
    run.fontSize = 10;
    run.color = 0x000000FF;
    run.fontName = "ABCDEF+Courier-Bold";
    run.text = "a<b & 'c'\n\tz";
    ASSERT_TRUE(page.AddTextRun(run));
    VPdfTextRun empty;
    ASSERT_TRUE(page.AddTextRun(empty));

    const int32_t types[] = {0, 1, 2, 3, 4};
    for (int32_t type : types) {
        VPdfAnnotation a;
        a.id = VString::Format("id%d", type);
        a.type = type;
        a.x = 5;
        a.y = 6;
        a.width = 20;
        a.height = 10;
        a.color = 0xFFEB3B99;
        a.contents = type == 4 ? "note <b>" : "";
        ASSERT_TRUE(page.AddAnnotation(a));
    }

    const std::string expected =
        std::string(kRoot) +
        "viewBox=\"0 0 200.0 100.0\" width=\"200.0\" height=\"100.0\" data-page=\"1\" "
        "style=\"background:#1A1D24;user-select:text;\"><g>"
        "<rect x=\"0\" y=\"0\" width=\"200.0\" height=\"100.0\" fill=\"#1A1D24\"/>"
        "<path d=\"M1.00 2.00 L3.13 -4.00 C5.00 6.00 7.00 8.00 9.00 10.00 M10.00 20.00 h30.00 v40.00 h-30.00 "
        "Z Z \" "
        "fill=\"#DFD4CD\" stroke=\"#60554E\" stroke-width=\"1.50\" stroke-linecap=\"round\" "
        "fill-rule=\"evenodd\" fill-opacity=\"0.2667\"/>"
        "<path d=\"M0.00 0.00 \" fill=\"none\" stroke=\"none\" stroke-width=\"1.00\" "
        "stroke-linecap=\"round\"/>"
        "<text x=\"10.00\" y=\"28.60\" font-size=\"10.00\" "
        "font-family=\"'SFMono-Regular',Consolas,monospace\" "
        "font-weight=\"600\" fill=\"#EEF1F8\" xml:space=\"preserve\">a&lt;b &amp; &#39;c&#39;\tz</text>"
        "<rect class=\"pdf-annot\" data-annot-id=\"id0\" x=\"5.00\" y=\"6.00\" width=\"20.00\" "
        "height=\"10.00\" "
        "rx=\"2\" fill=\"#FFEB3B\" fill-opacity=\"0.38\"><title></title></rect>"
        "<line class=\"pdf-annot\" data-annot-id=\"id1\" x1=\"5.00\" y1=\"16.00\" x2=\"25.00\" y2=\"16.00\" "
        "stroke=\"#FFEB3B\" stroke-width=\"2\"><title></title></line>"
        "<line class=\"pdf-annot\" data-annot-id=\"id2\" x1=\"5.00\" y1=\"11.00\" x2=\"25.00\" y2=\"11.00\" "
        "stroke=\"#FFEB3B\" stroke-width=\"2\"><title></title></line>"
        "<line class=\"pdf-annot\" data-annot-id=\"id3\" x1=\"5.00\" y1=\"16.00\" x2=\"25.00\" y2=\"16.00\" "
        "stroke=\"#FFEB3B\" stroke-width=\"2\"><title></title></line>"
        "<g class=\"pdf-annot\" data-annot-id=\"id4\"><title>note &lt;b&gt;</title><rect x=\"5.00\" "
        "y=\"6.00\" width=\"20.00\" height=\"10.00\" rx=\"4\" fill=\"#FFEB3B\" fill-opacity=\"0.18\" "
        "stroke=\"#FFEB3B\" stroke-width=\"1.6\"/>"
        "<path d=\"M9.40 9.40 H20.60 M9.40 11.20 H20.60 M9.40 13.00 H17.00\" stroke=\"#FFEB3B\" "
        "stroke-width=\"1.4\" stroke-linecap=\"round\" fill=\"none\"/></g>"
        "</g></svg>";
    EXPECT_EQ(Text(doc.RenderPageSvg(0, 0, kVPdfThemeNight)), expected);
    EXPECT_TRUE(doc.RenderPageSvg(1, 0, 0).IsEmpty());
    EXPECT_TRUE(doc.RenderPageSvg(-1, 0, 0).IsEmpty());
}

// A note shows its icon and keeps its whole text as the title the pointer shows; a box's text
// wraps at spaces (anywhere in CJK text) and at line feeds, and the last line that fits ends in an
// ellipsis when more is left.
TEST(SvgAnnotations, NoteIconAndWrappedBoxText) {
    const struct {
        int32_t type;
        float width, height;
        const char* contents;
        std::vector<std::string> lines;  // the tspans' text; none for a note
    } cases[] = {
        {4, 28, 28, "UX test note", {}},
        {6,
         100,
         60,
         "UX test of a note far longer than its box",
         {"UX test of a", "note far", "longer than", "its box"}},
        {6, 100, 30, "UX test of a note far longer than its box", {"UX test of a", "note far\xE2\x80\xA6"}},
        {6,
         60,
         60,
         "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94",
         {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B", "\xE4\xBA\x94"}},
        {6, 100, 60, "one\ntwo <&>", {"one", "two &lt;&amp;&gt;"}},
        {6, 100, 60, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        VPdfFile doc;
        OnePage(doc, 200, 100);
        VPdfAnnotation a;
        a.id = "n";
        a.type = c.type;
        a.x = 10;
        a.y = 10;
        a.width = c.width;
        a.height = c.height;
        a.contents = c.contents;
        ASSERT_TRUE(doc.GetPage(0)->AddAnnotation(a));
        const std::string svg = Text(doc.RenderPageSvg(0, 0, 0));
        std::vector<std::string> lines;
        for (size_t at = svg.find("<tspan"); at != std::string::npos; at = svg.find("<tspan", at + 1)) {
            const size_t open = svg.find('>', at) + 1;
            lines.push_back(svg.substr(open, svg.find("</tspan>", open) - open));
        }
        EXPECT_EQ(lines, c.lines);
        if (lines.size() >= 2) {
            EXPECT_NE(svg.find("<tspan x=\"6\" y=\"15\">"), std::string::npos);
            EXPECT_NE(svg.find("<tspan x=\"6\" y=\"28\">"), std::string::npos);
        }
        if (c.type == 4) {
            EXPECT_NE(svg.find("<title>UX test note</title>"), std::string::npos);
            EXPECT_EQ(svg.find("<text"), std::string::npos);
        }
    }
}

// A run is fitted to the width the PDF gives it, whatever the substitute family measures, and is
// drawn bold or italic as its font is; a run without a width keeps its natural length.
TEST(SvgText, RunsCarryTheirWidthAndFace) {
    VPdfFile doc;
    OnePage(doc, 200, 100);
    VPdfTextRun run;
    run.x = 10;
    run.y = 20;
    run.width = 123.456f;
    run.fontSize = 10;
    run.color = 0x000000FF;
    run.fontName = "ABCDEF+CMTI10";
    run.italic = true;
    run.text = "italic";
    ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
    run.fontName = "CMBX10";
    run.italic = false;
    run.bold = true;
    run.width = 0;
    run.text = "bold";
    ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
    const std::string svg = Text(doc.RenderPageSvg(0, 0, kVPdfThemeNormal));
    EXPECT_NE(
        svg.find("font-weight=\"400\" font-style=\"italic\" textLength=\"123.46\" "
                 "lengthAdjust=\"spacingAndGlyphs\" fill=\"#000000\" xml:space=\"preserve\">italic</text>"),
        std::string::npos)
        << svg;
    EXPECT_NE(svg.find("font-weight=\"600\" fill=\"#000000\" xml:space=\"preserve\">bold</text>"),
              std::string::npos)
        << svg;
}

// The Symbol font's private-use pieces (TeX's big brackets after a rewrite) are drawn as the
// standard bracket pieces, which the substitute families have; other characters stay as they are.
TEST(SvgText, SymbolPiecesAreDrawnAsStandardCharacters) {
    VPdfFile doc;
    OnePage(doc, 200, 100);
    VPdfTextRun run;
    run.fontSize = 10;
    run.color = 0x000000FF;
    run.fontName = "Symbol";
    run.text =
        "\xEF\xA3\xAB\xEF\xA3\xB4x\xEF\xA3\xBE\xEF\x9B\x9A\xEF\xA3\xBF\xEF\xA3\xA4<";  // F8EB F8F4 x F8FE
                                                                                       // F6DA F8FF F8E4 <
    ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
    const std::string svg = Text(doc.RenderPageSvg(0, 0, kVPdfThemeNormal));
    EXPECT_NE(svg.find(">\xE2\x8E\x9B\xE2\x8E\xAAx\xE2\x8E\xAD\xC2\xA9\xEF\xA3\xBF\xEF\xA3\xA4&lt;</text>"),
              std::string::npos)
        << svg;
}

// A turned or mirrored run is drawn level from the start of its baseline and turned about it; a
// level run has no transform.
TEST(SvgText, TurnedRunsTurnAboutTheirBaselineStart) {
    VPdfFile doc;
    OnePage(doc, 200, 300);
    VPdfTextRun run;
    run.x = 100;
    run.y = 50;  // baseline 58.6
    run.fontSize = 10;
    run.color = 0x000000FF;
    run.text = "up";
    run.glyphMatrix[0] = 0, run.glyphMatrix[1] = -1, run.glyphMatrix[2] = 1, run.glyphMatrix[3] = 0;
    ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
    run.text = "level";
    run.glyphMatrix[0] = 1, run.glyphMatrix[1] = 0, run.glyphMatrix[2] = 0, run.glyphMatrix[3] = 1;
    ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
    run.text = "mirrored";  // starts at the right edge of its box, 130
    run.width = 30;
    run.glyphMatrix[0] = -1;
    ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
    const std::string svg = Text(doc.RenderPageSvg(0, 0, kVPdfThemeNormal));
    EXPECT_NE(svg.find(" transform=\"matrix(0.0000 -1.0000 1.0000 0.0000 41.40 158.60)\" fill=\"#000000\" "
                       "xml:space=\"preserve\">up</text>"),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find("font-weight=\"400\" fill=\"#000000\" xml:space=\"preserve\">level</text>"),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find("<text x=\"130.00\" y=\"58.60\""), std::string::npos) << svg;
    EXPECT_NE(svg.find(" transform=\"matrix(-1.0000 0.0000 0.0000 1.0000 260.00 0.00)\""), std::string::npos)
        << svg;
}

TEST(SvgGolden, RotationsTurnTheViewAndTheGroup) {
    struct Case {
        int32_t pageRotation;
        int32_t extra;
        const char* head;
    } const cases[] = {
        {0, 0,
         "viewBox=\"0 0 595.0 842.0\" width=\"595.0\" height=\"842.0\" data-page=\"1\" "
         "style=\"background:#FFFFFF;user-select:text;\"><g>"},
        {90, 0,
         "viewBox=\"0 0 842.0 595.0\" width=\"842.0\" height=\"595.0\" data-page=\"1\" "
         "style=\"background:#FFFFFF;user-select:text;\"><g transform=\"translate(842.0,0) rotate(90)\">"},
        {0, 90,
         "viewBox=\"0 0 842.0 595.0\" width=\"842.0\" height=\"595.0\" data-page=\"1\" "
         "style=\"background:#FFFFFF;user-select:text;\"><g transform=\"translate(842.0,0) rotate(90)\">"},
        {90, 90,
         "viewBox=\"0 0 595.0 842.0\" width=\"595.0\" height=\"842.0\" data-page=\"1\" "
         "style=\"background:#FFFFFF;user-select:text;\"><g transform=\"translate(595.0,842.0) "
         "rotate(180)\">"},
        {0, -90,
         "viewBox=\"0 0 842.0 595.0\" width=\"842.0\" height=\"595.0\" data-page=\"1\" "
         "style=\"background:#FFFFFF;user-select:text;\"><g transform=\"translate(0,595.0) rotate(270)\">"},
        {0, 45,
         "viewBox=\"0 0 595.0 842.0\" width=\"595.0\" height=\"842.0\" data-page=\"1\" "
         "style=\"background:#FFFFFF;user-select:text;\"><g>"},
        {270, -2147483647 - 1,
         "viewBox=\"0 0 595.0 842.0\" width=\"595.0\" height=\"842.0\" data-page=\"1\" "
         "style=\"background:#FFFFFF;user-select:text;\"><g>"},
    };
    for (const Case& c : cases) {
        VPdfFile doc;
        OnePage(doc);
        doc.GetPage(0)->rotation = c.pageRotation;
        const std::string svg = Text(doc.RenderPageSvg(0, c.extra, 0));
        const std::string expected =
            std::string(kRoot) + c.head +
            "<rect x=\"0\" y=\"0\" width=\"595.0\" height=\"842.0\" fill=\"#FFFFFF\"/>"
            "</g></svg>";
        EXPECT_EQ(svg, expected) << c.pageRotation << " + " << c.extra;
    }
}

// Images: JPEG bytes pass through, pixels become a PNG that decodes back to them, size 0 is
// skipped even with JPEG bytes, and the cache gives the same bytes until the image changes.
TEST(SvgImages, DataUrisAndTheCache) {
    VPdfFile doc;
    OnePage(doc, 100, 100);
    VPdfPage& page = *doc.GetPage(0);
    VPdfImage jpeg;
    jpeg.x = 1;
    jpeg.y = 2;
    jpeg.width = 3;
    jpeg.height = 4;
    jpeg.pixelWidth = 1;
    jpeg.pixelHeight = 1;
    jpeg.jpeg = VByteBuffer::FromBytes("\xFF\xD8\xFF", 3);
    // Smoothed when enlarged, so embedded as they are (not enlarged into blocks first).
    jpeg.interpolate = true;
    ASSERT_TRUE(page.AddImage(jpeg));
    VPdfImage zero = jpeg;
    zero.pixelWidth = 0;
    ASSERT_TRUE(page.AddImage(zero));
    VPdfImage pixels;
    pixels.pixelWidth = 2;
    pixels.pixelHeight = 1;
    pixels.width = 10;
    pixels.height = 5;
    const uint8_t rgba[8] = {255, 0, 0, 255, 0, 0, 255, 128};
    pixels.pixels = VByteBuffer::FromBytes(rgba, 8);
    pixels.interpolate = true;
    ASSERT_TRUE(page.AddImage(pixels));
    VPdfImage bad = pixels;
    bad.pixelWidth = 3;  // the pixels do not fill 3 x 1: no PNG, nothing drawn
    bad.svgData = VPdfImageDataCache();
    ASSERT_TRUE(page.AddImage(bad));

    const std::string first = Text(doc.RenderPageSvg(0, 0, 0));
    EXPECT_NE(first.find("<image x=\"1.00\" y=\"2.00\" width=\"3.00\" height=\"4.00\" "
                         "href=\"data:image/jpeg;base64,/9j/\" preserveAspectRatio=\"none\"/>"),
              std::string::npos)
        << first;
    const size_t png = first.find("data:image/png;base64,");
    ASSERT_NE(png, std::string::npos);
    const size_t end = first.find('"', png);
    const std::string base64 = first.substr(png + 22, end - png - 22);
    EXPECT_EQ(first.find("data:image/png", end), std::string::npos);  // the bad image is left out

    // The PNG decodes back to the pixels.
    const vtest::ToolResult decoded =
        vtest::RunTool({"base64", "-d"}, vtest::Bytes(base64.begin(), base64.end()));
    ASSERT_EQ(decoded.exitCode, 0);
    VPngFile file;
    ASSERT_TRUE(file.Parse(decoded.out.data(), int32_t(decoded.out.size())));
    VByteBuffer back;
    ASSERT_TRUE(file.DecodeRgba(back));
    EXPECT_EQ(pdftest::Bytes(back), std::string(reinterpret_cast<const char*>(rgba), 8));

    // Cached: the same bytes again, and the image records keep the text.
    EXPECT_FALSE(page.images[2].svgData.base64.IsEmpty());
    EXPECT_EQ(Text(doc.RenderPageSvg(0, 0, 0)), first);
    // A changed image is encoded afresh, not taken from the cache.
    const uint8_t blue[8] = {0, 0, 255, 255, 0, 0, 255, 255};
    page.images[2].pixels = VByteBuffer::FromBytes(blue, 8);
    const std::string changed = Text(doc.RenderPageSvg(0, 0, 0));
    EXPECT_NE(changed, first);
    VPdfFile fresh;
    OnePage(fresh, 100, 100);
    for (const VPdfImage& image : page.images) {
        VPdfImage copy = image;
        copy.svgData = VPdfImageDataCache();
        ASSERT_TRUE(fresh.GetPage(0)->AddImage(copy));
    }
    EXPECT_EQ(Text(fresh.RenderPageSvg(0, 0, 0)), changed);
    // Past the document's budget nothing is kept and the output is the same.
    VPdfFile tight;
    OnePage(tight, 100, 100);
    tight.imageBudget.svgLimit = 0;
    for (const VPdfImage& image : fresh.GetPage(0)->images) ASSERT_TRUE(tight.GetPage(0)->AddImage(image));
    for (VPdfImage& image : tight.GetPage(0)->images) image.svgData = VPdfImageDataCache();
    EXPECT_EQ(Text(tight.RenderPageSvg(0, 0, 0)), changed);
    EXPECT_TRUE(tight.GetPage(0)->images[2].svgData.base64.IsEmpty());
}

}  // namespace

namespace {

// The first number after the first "M" at or after from.
float FirstMoveX(const std::string& svg, size_t from) {
    const size_t m = svg.find('M', from);
    return m == std::string::npos ? -1 : std::stof(svg.substr(m + 1));
}

// A run in a font with an embedded TrueType program is drawn as glyph outlines (the subset prefix
// ignored on either side) with a transparent text element over it; a font whose program is not
// TrueType, or a run in a font with no program, gets only the text element in its colour.
TEST(SvgGlyphs, EmbeddedTrueTypeDrawsOutlines) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    vtest::Bytes program;
    if (!vtest::ReadFile(path, program)) GTEST_SKIP() << path << " is missing (package fonts-dejavu-core)";
    VPdfFile doc;
    OnePage(doc);
    ASSERT_TRUE(doc.GrowFonts());
    VPdfFontInfo& font = *doc.fonts.AppendDefault();
    font.name = "ABCDEF+DejaVuSans";
    font.subtype = "TrueType";
    font.fontProgram = VByteBuffer::FromBytes(program.data(), uint32_t(program.size()));
    ASSERT_TRUE(doc.GrowFonts());
    VPdfFontInfo& type1 = *doc.fonts.AppendDefault();
    type1.name = "CMR10";
    type1.fontProgram = VByteBuffer::FromBytes("%!PS-AdobeFont-1.0: CMR10", 25);
    const char* names[] = {"XYZABC+DejaVuSans", "DejaVuSans", "CMR10", "Helvetica"};
    for (const char* name : names) {
        VPdfTextRun run;
        run.x = 10;
        run.y = 20;
        run.fontSize = 20;
        run.color = 0x000000FF;
        run.fontName = name;
        run.text = "AA <";
        ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
    }
    const std::string svg = Text(doc.RenderPageSvg(0, 0, kVPdfThemeNight));
    size_t at = 0;
    for (int i = 0; i < 2; ++i) {
        const size_t glyph = svg.find("<path class=\"pdf-ttf-glyph\" d=\"M", at);
        ASSERT_NE(glyph, std::string::npos) << svg;
        const size_t close = svg.find("\" fill=\"#EEF1F8\"/><text x=\"10.00\" y=\"37.20\"", glyph);
        ASSERT_NE(close, std::string::npos);
        // The second A (after the two contours of the first) starts one advance (1401 / 2048 em
        // in DejaVu Sans) after the first.
        const float first = FirstMoveX(svg, glyph);
        const float second = FirstMoveX(svg, svg.find("Z M", svg.find("Z M", glyph) + 1) + 1);
        EXPECT_NEAR(second - first, 20.0f * 1401 / 2048, 0.02f);
        EXPECT_NE(svg.find("fill=\"transparent\" xml:space=\"preserve\">AA &lt;</text>", close),
                  std::string::npos);
        at = close;
    }
    EXPECT_EQ(svg.find("pdf-ttf-glyph", at), std::string::npos);
    const std::string plain = "fill=\"#EEF1F8\" xml:space=\"preserve\">AA &lt;</text>";
    const size_t third = svg.find(plain, at);
    ASSERT_NE(third, std::string::npos);
    EXPECT_NE(svg.find(plain, third + 1), std::string::npos);
}

}  // namespace
