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

}  // namespace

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
        int32_t simple = 0;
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
            simple += tolerance == 0;
        }
        EXPECT_GT(simple, 1000) << path;
    }
}

// Coverage bitmaps against FreeType's unhinted anti-aliased renderer. FreeType computes exact
// areas with linear alpha; we count 4 x 4 samples and map the count through a brightening table,
// so edge pixels differ and the mean difference is held under a limit. FreeType also rounds the
// box edges to the nearest pixel (keeping pixels whose centre the outline covers) where we take
// floor and ceiling of the glyph's box, and it moves the outline by the difference between the
// hmtx bearing and the header's xMin, so each of our box edges must lie within one pixel of
// FreeType's; the pixels are compared over the union of both boxes.
TEST(FontReference, CoverageBitmapsMatchFreeType) {
    // Mean absolute difference per pixel (0..255) over all glyphs of a font and size, and over the
    // worst single glyph. First measurement, every glyph of DejaVu Sans, Serif and Mono (largest of
    // the three): 12 px 15.9 / 55.7, 16 px 13.5 / 65.0, 32 px 7.7 / 41.4, 48 px 5.3 / 30.7; the
    // limits sit about 10 % above. The whole pass takes about 10 s under ASan, so no sampling.
    struct Limit {
        int size;
        double mean, glyph;
    };
    const Limit limits[] = {{12, 17.5, 61}, {16, 15, 72}, {32, 8.5, 46}, {48, 6, 34}};
    for (const char* path : kOutlineFonts) {
        UITEXT_REQUIRE_FONT(font, path);
        FtFace ft(font.bytes);
        ASSERT_NE(ft.get(), nullptr);
        const int32_t unitsPerEm = VFontFace::UnitsPerEm(&font.face);
        for (const Limit& limit : limits) {
            const int size = limit.size;
            ASSERT_EQ(FT_Set_Pixel_Sizes(ft.get(), 0, FT_UInt(size)), 0);
            const float scale = float(size) / float(unitsPerEm);
            double total = 0, worst = 0;
            int64_t pixels = 0;
            int32_t glyphs = 0, sameBoxes = 0, boxMismatches = 0;
            for (int32_t g = 0; g < font.face.glyphCount; ++g) {
                ASSERT_EQ(FT_Load_Glyph(ft.get(), FT_UInt(g), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
                ASSERT_EQ(FT_Render_Glyph(ft.get()->glyph, FT_RENDER_MODE_NORMAL), 0);
                const FT_Bitmap& bm = ft.get()->glyph->bitmap;
                const int32_t fw = int32_t(bm.width), fh = int32_t(bm.rows);
                const int32_t fx = ft.get()->glyph->bitmap_left, fy = -ft.get()->glyph->bitmap_top;
                int32_t w = 0, h = 0, x = 0, y = 0;
                uint8_t* ours = VFontFace::ColorGlyphBitmap(&font.face, scale, scale, g, &w, &h, &x, &y);
                if (!ours || fw * fh == 0) {
                    // Both empty, or one side draws nothing visible.
                    if (ours) {
                        for (int32_t i = 0; i < w * h; ++i) EXPECT_LT(ours[i], 128) << path << " glyph " << g;
                    }
                    VFree(ours);
                    continue;
                }
                const bool near = std::abs(x - fx) <= 1 && std::abs(y - fy) <= 1 &&
                                  std::abs((x + w) - (fx + fw)) <= 1 && std::abs((y + h) - (fy + fh)) <= 1;
                sameBoxes += x == fx && y == fy && w == fw && h == fh;
                if (!near && boxMismatches++ < 5)
                    ADD_FAILURE() << path << " glyph " << g << " at " << size << ": ours " << w << "x" << h
                                  << " at " << x << "," << y << ", FreeType " << fw << "x" << fh << " at "
                                  << fx << "," << fy;
                const int32_t ux0 = std::min(x, fx), uy0 = std::min(y, fy);
                const int32_t ux1 = std::max(x + w, fx + fw), uy1 = std::max(y + h, fy + fh);
                double sum = 0;
                for (int32_t py = uy0; py < uy1; ++py) {
                    for (int32_t px = ux0; px < ux1; ++px) {
                        const bool inOurs = px >= x && px < x + w && py >= y && py < y + h;
                        const bool inTheirs = px >= fx && px < fx + fw && py >= fy && py < fy + fh;
                        const int a = inOurs ? ours[(py - y) * w + (px - x)] : 0;
                        const int b = inTheirs ? bm.buffer[(py - fy) * bm.pitch + (px - fx)] : 0;
                        sum += std::abs(a - b);
                    }
                }
                VFree(ours);
                const int64_t area = int64_t(ux1 - ux0) * (uy1 - uy0);
                total += sum;
                pixels += area;
                worst = std::max(worst, sum / double(area));
                ++glyphs;
            }
            const double mean = pixels ? total / double(pixels) : 0;
            printf("%s %d px: %d glyphs (%d with FreeType's exact box), mean |diff| %.3f, worst glyph %.3f\n",
                   path, size, glyphs, sameBoxes, mean, worst);
            EXPECT_EQ(boxMismatches, 0) << path << " at " << size;
            EXPECT_GT(glyphs, 1000);
            EXPECT_LT(mean, limit.mean) << path << " at " << size;
            EXPECT_LT(worst, limit.glyph) << path << " at " << size;
        }
    }
}
