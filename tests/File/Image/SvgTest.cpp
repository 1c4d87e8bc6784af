// SVG rasteriser: canvas sizing, colours and attributes, path parsing, golden images for a table of
// small documents, and rsvg-convert as a check that the supported shapes land where they should.
#include "File/Image/VPngFile.h"
#include "File/Image/VSvgRasterizer.h"
#include "support/TestSupport.h"

#include <zlib.h>

#include <cstring>
#include <string>

namespace {

using vtest::Bytes;

struct Image {
    int32_t w = 0, h = 0;
    Bytes px;
    const uint8_t* At(int x, int y) const { return &px[(size_t(y) * w + x) * 4]; }
    uint32_t Rgba(int x, int y) const {
        const uint8_t* p = At(x, y);
        return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    }
};

bool Render(const std::string& svg, Image& out) {
    VByteBuffer buf;
    if (!VSvgRasterizer::Render(svg.data(), int32_t(svg.size()), &out.w, &out.h, &buf)) return false;
    out.px.assign(buf.Data(), buf.Data() + buf.Size());
    return true;
}

// A 256 x 256 document in pixel units.
std::string Doc(const std::string& body, const std::string& rootAttrs = "") {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" " + rootAttrs + ">" +
           body + "</svg>";
}

Image Draw(const std::string& body, const std::string& rootAttrs = "") {
    Image img;
    EXPECT_TRUE(Render(Doc(body, rootAttrs), img));
    return img;
}

}  // namespace

TEST(Svg, CanvasSize) {
    struct Case {
        const char* root;
        int32_t w, h;
    } cases[] = {
        {"<svg viewBox=\"0 0 24 24\">", 256, 256},
        {"<svg width=\"2000\" height=\"500\">", 1024, 256},
        {"<svg width=\"5000\" height=\"10\">", 1024, 2},
        {"<svg width=\"100%\" height=\"50px\">", 256, 128},
        {"<SVG WIDTH='300' HEIGHT='700'>", 300, 700},
        {"<svg width=\"-4\" viewBox=\"0,0,64,32\">", 256, 128},
        {"<svg width=\"100000000\" height=\"1\">", 1024, 1},
        {"<?xml version=\"1.0\"?><svg>", 256, 256},
    };
    for (const Case& c : cases) {
        Image img;
        ASSERT_TRUE(Render(std::string(c.root) + "</svg>", img)) << c.root;
        EXPECT_EQ(img.w, c.w) << c.root;
        EXPECT_EQ(img.h, c.h) << c.root;
        EXPECT_EQ(img.px, Bytes(size_t(c.w) * c.h * 4, 0)) << c.root;
    }
    Image img;
    EXPECT_FALSE(Render("<html><body>no drawing here</body></html>", img));
    EXPECT_FALSE(Render("<svg width='10' height='10'", img));
    EXPECT_FALSE(Render("<svg>", img));  // shorter than 15 bytes
}

TEST(Svg, ColoursAndAttributes) {
    VSvgColor def;
    def.r = 1;
    def.g = 2;
    def.b = 3;
    def.a = 4;
    struct Case {
        const char* text;
        uint8_t r, g, b, a;
        bool none;
    } cases[] = {
        {"#f0a", 255, 0, 170, 255, false},
        {" #FF000080 ", 255, 0, 0, 255, false},
        {"#123456", 0x12, 0x34, 0x56, 255, false},
        {"RED", 239, 68, 68, 255, false},
        {"\tcurrentColor", 51, 65, 85, 255, false},
        {"grey", 128, 128, 128, 255, false},
        {"NoNe", 0, 0, 0, 0, true},
        {"rgb(1,2,3)", 1, 2, 3, 4, false},
        {"#12", 1, 2, 3, 4, false},
        {"#12345g", 1, 2, 3, 4, false},
        {"magenta", 1, 2, 3, 4, false},
        {"", 1, 2, 3, 4, false},
    };
    for (const Case& c : cases) {
        VSvgColor out;
        VSvgRasterizer::ParseColor(&out, c.text, int32_t(std::strlen(c.text)), def);
        EXPECT_EQ(out.none, c.none) << c.text;
        if (!c.none) {
            EXPECT_EQ((std::vector<int>{out.r, out.g, out.b, out.a}), (std::vector<int>{c.r, c.g, c.b, c.a}))
                << c.text;
        }
    }

    std::string tag = "rect stroke-width=\"3\" x = '7' stroke=\"red\" width=\"9 ";
    const char* b = tag.data();
    const char* e = b + tag.size();
    const char* v;
    int32_t n;
    ASSERT_TRUE(VSvgRasterizer::FindAttribute(b, e, "stroke", &v, &n));
    EXPECT_EQ(std::string(v, n), "red");
    EXPECT_EQ(VSvgRasterizer::NumberAttribute(b, e, "X", 0), 7.0f);
    EXPECT_EQ(VSvgRasterizer::NumberAttribute(b, e, "width", 1), 9.0f);  // unterminated value runs to the end
    EXPECT_EQ(VSvgRasterizer::NumberAttribute(b, e, "stroke-width", 1), 3.0f);
    EXPECT_EQ(VSvgRasterizer::NumberAttribute(b, e, "height", 5), 5.0f);
    EXPECT_FALSE(VSvgRasterizer::FindAttribute(b, e, "idth", &v, &n));

    std::string nums = " ,-1.5,+2 .25 3e4";
    const char* p = nums.data();
    const char* end = p + nums.size();
    EXPECT_EQ(VSvgRasterizer::NextNumber(&p, end), -1.5f);
    EXPECT_EQ(VSvgRasterizer::NextNumber(&p, end), 2.0f);
    EXPECT_EQ(VSvgRasterizer::NextNumber(&p, end), 0.25f);
    EXPECT_EQ(VSvgRasterizer::NextNumber(&p, end), 3.0f);
    EXPECT_EQ(*p, 'e');  // no exponents
}

TEST(Svg, PaintDefaults) {
    // No fill anywhere: the default slate colour.
    Image a = Draw("<rect x='10' y='10' width='20' height='20'/>");
    EXPECT_EQ(a.Rgba(15, 15), 0x334155FFu);
    EXPECT_EQ(a.Rgba(5, 5), 0u);
    // A trailing alpha pair is ignored; rgb() falls back to the root's fill.
    Image b = Draw("<rect x='10' y='10' width='20' height='20' fill='#ff000080'/>"
                   "<rect x='40' y='10' width='20' height='20' fill='rgb(1,2,3)'/>",
                   "fill='blue'");
    EXPECT_EQ(b.Rgba(15, 15), 0xFF0000FFu);
    EXPECT_EQ(b.Rgba(45, 15), 0x3B82F6FFu);
    // Strokes: root stroke with width scaled; fill none keeps the inside clear.
    Image c = Draw("<rect x='20' y='20' width='100' height='100' fill='none'/>",
                   "stroke='#00ff00' stroke-width='4'");
    EXPECT_EQ(c.Rgba(20, 60), 0x00FF00FFu);
    EXPECT_EQ(c.Rgba(60, 60), 0u);
    EXPECT_EQ(c.Rgba(60, 21), 0x00FF00FFu);
    EXPECT_EQ(c.Rgba(60, 25), 0u);
}

TEST(Svg, PathData) {
    // A closed triangle and the same triangle through the implicit L, with an open stroke.
    Image closed = Draw("<path d='M0 0L100 0L100 100Z' fill='#ff0000' stroke='#0000ff' stroke-width='2'/>");
    Image open = Draw("<path d='M0 0 100 0 100 100' fill='#ff0000' stroke='#0000ff' stroke-width='2'/>");
    EXPECT_EQ(closed.Rgba(80, 40), 0xFF0000FFu);
    EXPECT_EQ(open.Rgba(80, 40), 0xFF0000FFu);
    EXPECT_EQ(closed.Rgba(50, 50), 0x0000FFFFu);  // on the closing diagonal
    EXPECT_EQ(open.Rgba(50, 50), 0u);
    // Relative commands and H/V give the same square as absolute ones.
    Image abs = Draw("<path d='M10 10 H60 V60 H10 Z' fill='#00ff00'/>");
    Image rel = Draw("<path d='m10 10 h50 v50 h-50 z' fill='#00ff00'/>");
    EXPECT_EQ(abs.px, rel.px);
    EXPECT_EQ(abs.Rgba(30, 30), 0x00FF00FFu);
    // An arc is ignored with its numbers; the points before it are drawn.
    Image arc = Draw("<path d='M10 10 L60 10 L60 60 A 5 5 0 0 1 200 200' fill='#00ff00'/>");
    EXPECT_EQ(arc.Rgba(50, 20), 0x00FF00FFu);
    EXPECT_EQ(arc.Rgba(150, 150), 0u);
    // Two overlapping squares traced in one subpath cancel in the overlap (even-odd).
    Image eo = Draw("<path d='M0 0h100v100h-100v-100 L50 50h100v100h-100v-100' fill='#000000'/>");
    EXPECT_EQ(eo.Rgba(25, 25), 0x000000FFu);
    EXPECT_EQ(eo.Rgba(75, 75), 0u);
    EXPECT_EQ(eo.Rgba(125, 125), 0x000000FFu);
    // Curves end at their end points and stay inside their hulls.
    Image curve = Draw("<path d='M10 100 C10 10 190 10 190 100 Q100 250 10 100' fill='#ff0000'/>");
    EXPECT_EQ(curve.Rgba(100, 100), 0xFF0000FFu);
    EXPECT_EQ(curve.Rgba(100, 20), 0u);
    // Garbage stops the scan without harm.
    Image junk = Draw("<path d='1 2 M10 10 L20 # 30 L 40'/><path d='zzz 1 2 3 - . ,'/>");
    EXPECT_EQ(junk.w, 256);
}

TEST(Svg, PointListsAndComments) {
    // A polygon with 300 points keeps the first 256: the later points would close it far away.
    std::string pts;
    for (int i = 0; i < 256; ++i)
        pts += std::to_string(10 + (i % 2) * 80) + "," + std::to_string(10 + i / 4) + " ";
    for (int i = 0; i < 44; ++i) pts += "250,250 ";
    Image poly = Draw("<polygon points='" + pts + "' fill='#ff0000'/>");
    EXPECT_EQ(poly.Rgba(240, 240), 0u);
    // polyline is never filled; polygon of 3 points is.
    Image line =
        Draw("<polyline points='10,10 100,10 100,100' fill='#ff0000' stroke='#0000ff' stroke-width='3'/>"
             "<polygon points='110,10 200,10 200,100' fill='#ff0000'/>");
    EXPECT_EQ(line.Rgba(80, 30), 0u);
    EXPECT_EQ(line.Rgba(180, 30), 0xFF0000FFu);
    EXPECT_EQ(line.Rgba(50, 10), 0x0000FFFFu);
    // A comment hides a rect until the first ">" inside it.
    Image hidden = Draw("<!-- <rect x='0' y='0' width='50' height='50'/> -->");
    EXPECT_EQ(hidden.Rgba(25, 25), 0u);
    Image shown = Draw("<!-- a > b <rect x='0' y='0' width='50' height='50'/> -->");
    EXPECT_EQ(shown.Rgba(25, 25), 0x334155FFu);
    // Unknown elements and groups are passed over; their children are drawn with the root's paint.
    Image group =
        Draw("<g fill='#ff0000' transform='scale(2)'><circle cx='128' cy='128' r='40'/></g><text>x</text>");
    EXPECT_EQ(group.Rgba(128, 128), 0x334155FFu);
    EXPECT_EQ(group.Rgba(128, 180), 0u);
}

TEST(Svg, Goldens) {
    // CRC-32 of the whole canvas, pinned for a table of small documents whose shapes were checked
    // against rsvg-convert (see the test below).
    struct Case {
        const char* svg;
        uint32_t crc;
    } cases[] = {
#include "SvgGoldens.inc"
    };
    for (const Case& c : cases) {
        Image img;
        ASSERT_TRUE(Render(c.svg, img)) << c.svg;
        EXPECT_EQ(uint32_t(crc32(0, img.px.data(), uInt(img.px.size()))), c.crc) << c.svg;
        if (const char* dump = getenv("VSVG_DUMP"))
            vtest::WriteFile(std::string(dump) + "/" + std::to_string(&c - cases) + "_" +
                                 std::to_string(img.w) + "x" + std::to_string(img.h) + ".rgba",
                             img.px);
    }
}

TEST(Svg, ShapesAgreeWithRsvg) {
    VTEST_REQUIRE_TOOL("rsvg-convert");
    vtest::TempDir dir;
    const char* bodies[] = {
        "<rect x='30' y='40' width='120' height='80' fill='#ff0000'/>",
        "<circle cx='128' cy='128' r='90' fill='#0000ff'/>",
        "<ellipse cx='100' cy='150' rx='80' ry='40' fill='#00ff00'/>",
        "<polygon points='20,20 230,60 120,240' fill='#000000'/>",
        "<path d='M20 200 C20 20 236 20 236 200 Z' fill='#ff00ff'/>",
        "<path d='M20 20 Q128 300 236 20 Z' fill='#ffff00'/>",
        "<line x1='10' y1='10' x2='240' y2='200' stroke='#000000' stroke-width='8'/>",
        "<polyline points='10,240 128,10 246,240' fill='none' stroke='#ff0000' stroke-width='6'/>",
    };
    int n = 0;
    for (const char* body : bodies) {
        std::string svg = Doc(body);
        std::string file = dir.File("s" + std::to_string(n++) + ".svg");
        ASSERT_TRUE(vtest::WriteFile(file, svg));
        auto png = vtest::RunTool({"rsvg-convert", "-w", "256", "-h", "256", file});
        ASSERT_EQ(png.exitCode, 0) << png.err;
        VPngFile decoded;
        ASSERT_TRUE(decoded.Parse(png.out.data(), int32_t(png.out.size())));
        VByteBuffer rgba;
        ASSERT_TRUE(decoded.DecodeRgba(rgba));
        const Bytes ref(rgba.Data(), rgba.Data() + rgba.Size());
        ASSERT_EQ(ref.size(), size_t(256 * 256 * 4));
        Image ours;
        ASSERT_TRUE(Render(svg, ours));
        // Coverage masks: edges are anti-aliased differently, so only clearly covered or clearly
        // empty reference pixels count, and nearly all of them must agree.
        int compared = 0, differ = 0;
        for (int i = 0; i < 256 * 256; ++i) {
            uint8_t ra = ref[i * 4 + 3];
            if (ra > 32 && ra < 224) continue;
            ++compared;
            bool refOn = ra >= 224, ourOn = ours.px[i * 4 + 3] >= 128;
            if (refOn != ourOn) ++differ;
            else if (refOn && std::abs(int(ours.px[i * 4]) - int(ref[i * 4])) > 8) ++differ;
        }
        EXPECT_LT(differ, compared / 100) << body;
    }
}
