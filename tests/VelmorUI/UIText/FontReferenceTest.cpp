// Our font reading and rasterising against FreeType on real fonts: character maps over every code
// point, unscaled metrics and outlines of every glyph, and coverage bitmaps at four sizes.
#include "Base/Memory/VMemory.h"
#include "UITextTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace uitext;

namespace {

const char* const kOutlineFonts[] = {kDejaVuSans, kDejaVuSerif, kDejaVuMono};
const char* const kAllFonts[] = {kDejaVuSans, kDejaVuSerif, kDejaVuMono, kNotoEmoji};

// Composite glyphs may differ by one unit: we truncate implied midpoints in the component's own
// coordinates (then offset them) and round scaled points, where FreeType halves after moving the
// component and keeps its own fixed-point products.
int16_t HeaderXMin(const VFontFace& face, int32_t glyph) {
    int32_t length = 0;
    const int32_t at = VFontFace::LocateGlyph(&face, glyph, &length);
    return at < 0 || length < 10 ? 0 : int16_t((face.data[at + 2] << 8) | face.data[at + 3]);
}

bool IsComposite(const VFontFace& face, int32_t glyph) {
    int32_t length = 0;
    const int32_t at = VFontFace::LocateGlyph(&face, glyph, &length);
    return at >= 0 && length >= 10 && (face.data[at] & 0x80) != 0;
}

} // namespace

TEST(FontReference, CmapMatchesFreeTypeForEveryCodePoint) {
    for (const char* path : kAllFonts) {
        UITEXT_REQUIRE_FONT(font, path);
        FtFace ft(font.bytes);
        ASSERT_NE(ft.get(), nullptr) << path;
        ASSERT_EQ(FT_Select_Charmap(ft.get(), FT_ENCODING_UNICODE), 0) << path;
        int64_t mismatches = 0, mapped = 0;
        for (int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            const uint32_t ours = VFontFace::CmapLookup(&font.face, cp);
            const FT_UInt theirs = FT_Get_Char_Index(ft.get(), FT_ULong(cp));
            mapped += ours != 0;
            if (ours != theirs && mismatches++ < 5)
                ADD_FAILURE() << path << " U+" << std::hex << cp << ": ours " << std::dec << ours
                              << ", FreeType " << theirs;
        }
        EXPECT_EQ(mismatches, 0) << path;
        EXPECT_GT(mapped, 100) << path;
    }
}

TEST(FontReference, UnscaledMetricsMatchFreeType) {
    for (const char* path : kAllFonts) {
        UITEXT_REQUIRE_FONT(font, path);
        FtFace ft(font.bytes);
        ASSERT_NE(ft.get(), nullptr);
        // FreeType gives a bitmap-only face no units per em of its own.
        if (FT_IS_SCALABLE(ft.get())) {
            ASSERT_EQ(VFontFace::UnitsPerEm(&font.face), ft.get()->units_per_EM) << path;
        }
        ASSERT_EQ(font.face.glyphCount, ft.get()->num_glyphs) << path;
        int32_t bearings = 0;
        for (int32_t g = 0; g < font.face.glyphCount; ++g) {
            int16_t advance = -1, lsb = -1;
            VFontFace::GetHMetrics(&font.face, g, &advance, &lsb);
            FT_Fixed ftAdvance = 0;
            ASSERT_EQ(FT_Get_Advance(ft.get(), FT_UInt(g), FT_LOAD_NO_SCALE, &ftAdvance), 0);
            ASSERT_EQ(advance, ftAdvance) << path << " glyph " << g;
            // FreeType moves the outline so that the box recorded in the glyph header starts at the
            // hmtx bearing, and reports the left edge of the moved control box as horiBearingX.
            int32_t length = 0;
            const int32_t at = VFontFace::LocateGlyph(&font.face, g, &length);
            if (at < 0) continue;
            ASSERT_EQ(FT_Load_Glyph(ft.get(), FT_UInt(g), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0);
            VFontVertex* v = nullptr;
            const int32_t n = VFontFace::ParseGlyf(&font.face, g, &v, 0);
            if (n == 0) continue;
            long xMin = v[0].x;
            for (int32_t i = 1; i < n; ++i) xMin = std::min<long>(xMin, v[i].x);
            VFree(v);
            ASSERT_EQ(lsb, ft.get()->glyph->metrics.horiBearingX - (xMin - HeaderXMin(font.face, g)))
                << path << " glyph " << g;
            ++bearings;
        }
        if (path != kNotoEmoji) {
            EXPECT_GT(bearings, font.face.glyphCount / 2) << path;
        }
    }
}

TEST(FontReference, OutlinesMatchFreeType) {
    for (const char* path : kOutlineFonts) {
        UITEXT_REQUIRE_FONT(font, path);
        FtFace ft(font.bytes);
        ASSERT_NE(ft.get(), nullptr);
        int32_t compared = 0, exact = 0;
        for (int32_t g = 0; g < font.face.glyphCount; ++g) {
            ASSERT_EQ(FT_Load_Glyph(ft.get(), FT_UInt(g), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0);
            const Outline theirs = FromFreeType(ft.get()->glyph->outline);
            VFontVertex* v = nullptr;
            const int32_t n = VFontFace::ParseGlyf(&font.face, g, &v, 0);
            // FreeType's placement: the header box moved to start at the hmtx bearing.
            int16_t lsb = 0;
            VFontFace::GetHMetrics(&font.face, g, nullptr, &lsb);
            const int16_t shift = int16_t(lsb - HeaderXMin(font.face, g));
            for (int32_t i = 0; i < n; ++i) v[i].x = int16_t(v[i].x + shift);
            const Outline ours = FromVertices(v, n);
            VFree(v);
            const long tolerance = IsComposite(font.face, g) ? 1 : 0;
            std::string why;
            const bool same = SameOutline(ours, theirs, tolerance, &why);
            EXPECT_TRUE(same) << path << " glyph " << g << ": " << why;
            if (!same && std::getenv("UITEXT_DUMP")) {
                for (const Outline* o : {&ours, &theirs}) {
                    for (const Contour& c : *o) {
                        printf("M %ld %ld", c.startX, c.startY);
                        for (const Segment& s : c.segments)
                            if (s.curve)
                                printf(" Q %ld %ld %ld %ld", s.cx, s.cy, s.x, s.y);
                            else
                                printf(" L %ld %ld", s.x, s.y);
                        printf("\n");
                    }
                    printf("----\n");
                }
            }
            ++compared;
            exact += tolerance == 0;
        }
        EXPECT_GT(compared, 1000) << path;
    }
}
