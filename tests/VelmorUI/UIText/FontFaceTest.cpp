// The table readers on the committed test fonts (tests/fixtures/uitext/make_fonts.py), which hold
// what the system fonts lack: every cmap format, odd composites, sbix, COLR/CPAL and CBLC/CBDT.
#include "Base/Memory/VMemory.h"
#include "UITextTestSupport.h"

#include <vector>

using namespace uitext;

namespace {

LoadedFont Fixture(const char* name) {
    LoadedFont f = LoadFont(TestFont(name));
    EXPECT_TRUE(f.ok) << name << " (run tests/fixtures/uitext/make_fonts.py)";
    return f;
}

std::vector<VFontVertex> Vertices(const VFontFace& face, int32_t glyph) {
    VFontVertex* v = nullptr;
    const int32_t n = VFontFace::ParseGlyf(&face, glyph, &v, 0);
    std::vector<VFontVertex> out(v, v + n);
    VFree(v);
    return out;
}

struct CmapCase {
    const char* font;
    int32_t format;
    int32_t codePoint;
    uint32_t glyph;
};

}  // namespace

TEST(FontFace, CmapSubtables) {
    const CmapCase cases[] = {
        {"cmap4.ttf", 4, 0x41, 1},
        {"cmap4.ttf", 4, 0x43, 3},
        {"cmap4.ttf", 4, 0x44, 0},
        {"cmap4.ttf", 4, 0x40, 0},
        {"cmap4.ttf", 4, 0x61, 0},  // 3 + idDelta 1 = 4: past the glyph
                                    // count
        {"cmap4.ttf", 4, 0x62, 0},  // a glyphIdArray entry of 0 stays 0
        {"cmap4.ttf", 4, 0x63, 2},
        {"cmap4.ttf", 4, 0x64, 3},
        {"cmap4.ttf", 4, 0xFFFF, 0},
        {"cmap4.ttf", 4, 0x10000, 0},
        {"cmap4.ttf", 4, -1, 0},
        {"cmap6.ttf", 6, 0x30, 1},
        {"cmap6.ttf", 6, 0x31, 2},
        {"cmap6.ttf", 6, 0x32, 0},
        {"cmap6.ttf", 6, 0x33, 3},
        {"cmap6.ttf", 6, 0x34, 0},
        {"cmap6.ttf", 6, 0x2F, 0},
        {"cmap6.ttf", 6, 0x35, 0},
        {"cmap12.ttf", 12, 0x41, 1},
        {"cmap12.ttf", 12, 0x43, 3},
        {"cmap12.ttf", 12, 0x44, 0},
        {"cmap12.ttf", 12, 0x1F600, 2},
        {"cmap12.ttf", 12, 0x1F601, 3},
        {"cmap12.ttf", 12, 0x20000, 0},
        {"cmap12.ttf", 12, 0x20002, 0},
        {"cmap12.ttf", 12, 0x20010, 0},
        {"cmap12.ttf", 12, 0x10FFFF, 3},
        {"cmap12.ttf", 12, 0x110000, 0},
    };
    for (const CmapCase& c : cases) {
        const LoadedFont f = Fixture(c.font);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.face.cmapFormat, c.format) << c.font;
        EXPECT_EQ(VFontFace::CmapLookup(&f.face, c.codePoint), c.glyph)
            << c.font << " U+" << std::hex << c.codePoint;
    }
    // The format 4 reader itself does not know the glyph count.
    const LoadedFont f = Fixture("cmap4.ttf");
    EXPECT_EQ(VFontFace::CmapFormat4Lookup(f.face.data + f.face.cmapOffset, f.face.cmapLength, 0x61), 4u);
    // And FreeType agrees on the format 4 and 6 fonts over the whole BMP.
    for (const char* name : {"cmap4.ttf", "cmap6.ttf"}) {
        const LoadedFont font = Fixture(name);
        FtFace ft(font.bytes);
        ASSERT_NE(ft.get(), nullptr);
        for (int32_t cp = 0; cp <= 0xFFFF; ++cp)
            ASSERT_EQ(VFontFace::CmapLookup(&font.face, cp), FT_Get_Char_Index(ft.get(), FT_ULong(cp)))
                << name << " U+" << std::hex << cp;
    }
}

TEST(FontFace, MetricsPastNumberOfHMetrics) {
    const LoadedFont f = Fixture("outlines.ttf");
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(f.face.glyphCount, 24);
    int16_t advance = 0, lsb = 0;
    VFontFace::GetHMetrics(&f.face, 21, &advance, &lsb);  // wide: a long record of its own
    EXPECT_EQ(advance, 2000);
    EXPECT_EQ(lsb, 0);
    VFontFace::GetHMetrics(&f.face, 22, &advance, &lsb);  // tail1: the last long record
    EXPECT_EQ(advance, 500);
    EXPECT_EQ(lsb, 30);
    VFontFace::GetHMetrics(&f.face, 23, &advance, &lsb);  // tail2: only a side bearing of its own
    EXPECT_EQ(advance, 500);
    EXPECT_EQ(lsb, -40);
    VFontFace::GetHMetrics(&f.face, 24, &advance, &lsb);  // past the glyph count
    EXPECT_EQ(advance, 0);
    EXPECT_EQ(lsb, 0);
    EXPECT_EQ(VFontFace::UnitsPerEm(&f.face), 1000);
}

TEST(FontFace, OutlinesMatchFreeType) {
    const LoadedFont f = Fixture("outlines.ttf");
    ASSERT_TRUE(f.ok);
    FtFace ft(f.bytes);
    ASSERT_NE(ft.get(), nullptr);
    // square, round, ring, offset, scaled, xyscale, twobytwo, scaledoffset, the six-level chain.
    for (int32_t g : {1, 2, 3, 4, 5, 6, 7, 8, 10}) {
        ASSERT_EQ(FT_Load_Glyph(ft.get(), FT_UInt(g), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0) << g;
        const std::vector<VFontVertex> v = Vertices(f.face, g);
        std::string why;
        EXPECT_TRUE(SameOutline(FromVertices(v.data(), int32_t(v.size())),
                                FromFreeType(ft.get()->glyph->outline), g >= 4 ? 1 : 0, &why))
            << "glyph " << g << ": " << why;
    }
}

TEST(FontFace, ContourOfOffCurvePointsStartsAtImpliedPoint) {
    const LoadedFont f = Fixture("outlines.ttf");
    ASSERT_TRUE(f.ok);
    // ring: (100,300) (300,500) (500,300) (300,101), all off-curve; halves truncate toward zero.
    const std::vector<VFontVertex> v = Vertices(f.face, 3);
    const int16_t expected[][3] = {{200, 200, 0}, {100, 300, 2}, {200, 400, 1}, {300, 500, 2}, {400, 400, 1},
                                   {500, 300, 2}, {400, 200, 1}, {300, 101, 2}, {200, 200, 1}};
    ASSERT_EQ(v.size(), std::size(expected));
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].x, expected[i][0]) << i;
        EXPECT_EQ(v[i].y, expected[i][1]) << i;
        EXPECT_EQ(v[i].type, expected[i][2]) << i;
    }
}

TEST(FontFace, CompositesIncludingThemselvesOrTooDeep) {
    const LoadedFont f = Fixture("outlines.ttf");
    ASSERT_TRUE(f.ok);
    const std::vector<VFontVertex> square = Vertices(f.face, 1), round = Vertices(f.face, 2);
    ASSERT_FALSE(square.empty());
    ASSERT_FALSE(round.empty());
    // selfref = square + itself: the square only.
    std::vector<VFontVertex> v = Vertices(f.face, 9);
    ASSERT_EQ(v.size(), square.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].x, square[i].x);
    // Six levels (n0..n4, square at depth 5): the square moved by 5 x (1, 1).
    v = Vertices(f.face, 10);
    ASSERT_EQ(v.size(), square.size());
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].x, square[i].x + 5);
        EXPECT_EQ(v[i].y, square[i].y + 5);
    }
    // Seven levels (m0..m5, square at depth 6): that branch yields nothing, m0's own round stays.
    v = Vertices(f.face, 15);
    ASSERT_EQ(v.size(), round.size());
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].x, round[i].x + 700);
        EXPECT_EQ(v[i].y, round[i].y);
    }
    // The deepest level alone reads fine, and too deep a start depth reads nothing.
    EXPECT_EQ(Vertices(f.face, 20).size(), square.size());
    VFontVertex* none = nullptr;
    EXPECT_EQ(VFontFace::ParseGlyf(&f.face, 1, &none, VFontFace::kMaxCompositeDepth + 1), 0);
    EXPECT_EQ(none, nullptr);
}

TEST(FontFace, SbixStrikeChoiceAndDupes) {
    const LoadedFont f = Fixture("sbix.ttf");
    ASSERT_TRUE(f.ok);
    struct Case {
        int32_t glyph, request, ppem, originX, originY;
    } const cases[] = {
        {1, 32, 40, 1, -2}, {1, 200, 160, 3, -4}, {1, 20, 20, 5, -6},
        {1, 40, 40, 1, -2},                                            // first of equal ppems
        {1, 1, 20, 5, -6},  {1, 41, 160, 3, -4},  {2, 32, 40, 1, -2},  // dupe -> glyph 1
    };
    for (const Case& c : cases) {
        int32_t length = 0, ppem = 0, x = 0, y = 0;
        const uint8_t* png = VFontFace::ChooseSbixStrike(&f.face, c.glyph, c.request, &length, &ppem, &x, &y);
        ASSERT_NE(png, nullptr) << c.glyph << " at " << c.request;
        EXPECT_EQ(ppem, c.ppem) << c.request;
        EXPECT_EQ(x, c.originX);
        EXPECT_EQ(y, c.originY);
        int32_t w = 0, h = 0;
        uint8_t* rgba = VFontFace::DecodeColorBitmap(png, length, 1.0f, &w, &h);
        ASSERT_NE(rgba, nullptr);
        EXPECT_EQ(w, c.ppem);
        EXPECT_EQ(h, c.ppem);
        VFree(rgba);
    }
    int32_t length = 0, ppem = 0, x = 0, y = 0;
    EXPECT_EQ(VFontFace::ChooseSbixStrike(&f.face, 3, 32, &length, &ppem, &x, &y),
              nullptr);  // dupe of a dupe
    EXPECT_EQ(VFontFace::ChooseSbixStrike(&f.face, 4, 32, &length, &ppem, &x, &y), nullptr);  // no data
    EXPECT_EQ(VFontFace::ChooseSbixStrike(&f.face, 5, 32, &length, &ppem, &x, &y),
              nullptr);  // past the count
}

TEST(FontFace, ColrLayersAndPalette) {
    const LoadedFont f = Fixture("colr.ttf");
    ASSERT_TRUE(f.ok);
    uint16_t glyphs[4] = {}, palette[4] = {};
    ASSERT_EQ(VFontFace::FindColrGlyph(&f.face, 1, glyphs, palette, 4), 2);
    EXPECT_EQ(glyphs[0], 3);
    EXPECT_EQ(palette[0], 0);
    EXPECT_EQ(glyphs[1], 4);
    EXPECT_EQ(palette[1], 1);
    EXPECT_EQ(VFontFace::FindColrGlyph(&f.face, 1, glyphs, palette, 1), 2);  // capacity limits copying only
    ASSERT_EQ(VFontFace::FindColrGlyph(&f.face, 2, glyphs, palette, 4), 2);
    EXPECT_EQ(palette[0], 0xFFFF);
    EXPECT_EQ(VFontFace::FindColrGlyph(&f.face, 3, glyphs, palette, 4), 0);
    uint8_t bgra[4] = {};
    ASSERT_TRUE(VFontFace::GetPaletteColor(&f.face, 0, bgra));
    EXPECT_EQ(std::vector<uint8_t>(bgra, bgra + 4), (std::vector<uint8_t>{0, 0, 255, 255}));
    ASSERT_TRUE(VFontFace::GetPaletteColor(&f.face, 1, bgra));
    EXPECT_EQ(std::vector<uint8_t>(bgra, bgra + 4), (std::vector<uint8_t>{255, 0, 0, 128}));
    EXPECT_FALSE(VFontFace::GetPaletteColor(&f.face, 2, bgra));

    // Composited at 1/16 px per unit: back (red) over x 6.25..56.25 and y -50..0, front
    // (half-transparent blue) over x 18.75..43.75 and y -37.5..-12.5.
    int32_t w = 0, h = 0, x = 0, y = 0;
    bool foreground = true;
    uint8_t* rgba = VFontFace::RenderColrGlyph(&f.face, 1, 0.0625f, &w, &h, &x, &y, &foreground);
    ASSERT_NE(rgba, nullptr);
    EXPECT_FALSE(foreground);
    EXPECT_EQ(w, 51);
    EXPECT_EQ(h, 50);
    EXPECT_EQ(x, 6);
    EXPECT_EQ(y, -50);
    const uint8_t* corner = rgba + (1 * w + 1) * 4;
    EXPECT_EQ(std::vector<uint8_t>(corner, corner + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
    const uint8_t* centre = rgba + (20 * w + 20) * 4;
    EXPECT_EQ(std::vector<uint8_t>(centre, centre + 4), (std::vector<uint8_t>{127, 0, 128, 255}));
    VFree(rgba);
    rgba = VFontFace::RenderColrGlyph(&f.face, 2, 0.0625f, &w, &h, &x, &y, &foreground);
    ASSERT_NE(rgba, nullptr);
    EXPECT_TRUE(foreground);
    VFree(rgba);
}

TEST(FontFace, CblcIndexAndImageFormats) {
    const LoadedFont f = Fixture("cblc.ttf");
    ASSERT_TRUE(f.ok);
    struct Case {
        int32_t glyph, request, ppem, width, height, bearingX, bearingY;
    } const cases[] = {
        {1, 20, 20, 20, 18, 1, 16},   // index 1, image 17
        {1, 32, 40, 40, 40, 2, 38},   // the 40 ppem strike holds glyph 1 only
        {2, 64, 20, 16, 20, -2, 17},  // index 2, image 19; the 64 ppem strike has bit depth 8
        {3, 20, 20, 12, 14, 3, -1},   // index 3, image 18
        {4, 20, 20, 10, 10, 0, 9},    // index 4
        {6, 20, 20, 11, 11, 0, 10},   // index 4, second pair
        {5, 20, 20, 8, 9, 1, 7},      // index 5, image 19
    };
    for (const Case& c : cases) {
        int32_t length = 0, ppem = 0, w = 0, h = 0, bx = 0, by = 0;
        const uint8_t* png =
            VFontFace::ChooseCblcStrike(&f.face, c.glyph, c.request, &length, &ppem, &w, &h, &bx, &by);
        ASSERT_NE(png, nullptr) << "glyph " << c.glyph;
        EXPECT_EQ(ppem, c.ppem) << "glyph " << c.glyph;
        EXPECT_EQ(w, c.width) << "glyph " << c.glyph;
        EXPECT_EQ(h, c.height) << "glyph " << c.glyph;
        EXPECT_EQ(bx, c.bearingX) << "glyph " << c.glyph;
        EXPECT_EQ(by, c.bearingY) << "glyph " << c.glyph;
        int32_t dw = 0, dh = 0;
        uint8_t* rgba = VFontFace::DecodeColorBitmap(png, length, 1.0f, &dw, &dh);
        ASSERT_NE(rgba, nullptr) << "glyph " << c.glyph;
        EXPECT_EQ(dw, c.width);
        EXPECT_EQ(dh, c.height);
        VFree(rgba);
    }
    int32_t length = 0, ppem = 0, w = 0, h = 0, bx = 0, by = 0;
    EXPECT_EQ(VFontFace::ChooseCblcStrike(&f.face, 0, 20, &length, &ppem, &w, &h, &bx, &by), nullptr);
    EXPECT_EQ(VFontFace::ChooseCblcStrike(&f.face, 7, 20, &length, &ppem, &w, &h, &bx, &by), nullptr);
}

// Every glyph of Noto Color Emoji's CBDT strike: our metrics are FreeType's bitmap metrics, and a
// sample of the PNGs decodes to FreeType's pixels (FreeType gives premultiplied BGRA).
TEST(FontFace, NotoColorEmojiStrikeMatchesFreeType) {
    UITEXT_REQUIRE_FONT(font, kNotoEmoji);
    FtFace ft(font.bytes);
    ASSERT_NE(ft.get(), nullptr);
    ASSERT_GT(ft.get()->num_fixed_sizes, 0);
    ASSERT_EQ(FT_Select_Size(ft.get(), 0), 0);
    int32_t found = 0, decoded = 0;
    for (int32_t g = 1; g < font.face.glyphCount; ++g) {
        int32_t length = 0, ppem = 0, w = 0, h = 0, bx = 0, by = 0;
        const uint8_t* png =
            VFontFace::ChooseCblcStrike(&font.face, g, 109, &length, &ppem, &w, &h, &bx, &by);
        const bool theirs = FT_Load_Glyph(ft.get(), FT_UInt(g), FT_LOAD_COLOR) == 0 &&
                            ft.get()->glyph->format == FT_GLYPH_FORMAT_BITMAP &&
                            ft.get()->glyph->bitmap.width * ft.get()->glyph->bitmap.rows > 0;
        ASSERT_EQ(png != nullptr, theirs) << "glyph " << g;
        if (!png) continue;
        ++found;
        const FT_GlyphSlot slot = ft.get()->glyph;
        ASSERT_EQ(ppem, 109);
        ASSERT_EQ(w, int32_t(slot->bitmap.width)) << "glyph " << g;
        ASSERT_EQ(h, int32_t(slot->bitmap.rows)) << "glyph " << g;
        ASSERT_EQ(bx, slot->bitmap_left) << "glyph " << g;
        ASSERT_EQ(by, slot->bitmap_top) << "glyph " << g;
        if (g % 97 != 1) continue;
        int32_t dw = 0, dh = 0;
        uint8_t* rgba = VFontFace::DecodeColorBitmap(png, length, 1.0f, &dw, &dh);
        ASSERT_NE(rgba, nullptr) << "glyph " << g;
        ASSERT_EQ(dw, w);
        ASSERT_EQ(dh, h);
        int32_t off = 0;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const uint8_t* o = rgba + (y * w + x) * 4;
                const uint8_t* t = slot->bitmap.buffer + y * slot->bitmap.pitch + x * 4;
                const int a = o[3];
                const int premultiplied[3] = {(o[2] * a + 127) / 255, (o[1] * a + 127) / 255,
                                              (o[0] * a + 127) / 255};
                for (int c = 0; c < 3; ++c) off += std::abs(premultiplied[c] - t[c]) > 1;
                off += o[3] != t[3];
            }
        }
        EXPECT_EQ(off, 0) << "glyph " << g;
        VFree(rgba);
        ++decoded;
    }
    EXPECT_GT(found, 3000);
    EXPECT_GT(decoded, 30);
}
