// The glyph cache and the text measurer: table growth, atlas growth and its limits, face choice
// for emoji and presentation selectors, the colour image sources, and measuring UTF-8 text.
#include "UITextTestSupport.h"
#include "velmor/VelmorUI/UIText/VFontGlyphCache.h"
#include "velmor/VelmorUI/UIText/VTextMeasurer.h"

#include <cstring>
#include <memory>

using namespace uitext;

namespace {

struct CacheDeleter {
    void operator()(VFontGlyphCache* c) const { VFontGlyphCache::Destroy(c); }
};
using CachePtr = std::unique_ptr<VFontGlyphCache, CacheDeleter>;

CachePtr MakeCache(const vtest::Bytes& font, float size, int32_t capacity = 256, int32_t atlas = 256) {
    VFontGlyphCacheParams p;
    p.fontSize = size;
    p.tableCapacity = capacity;
    p.atlasWidth = p.atlasHeight = atlas;
    return CachePtr(VFontGlyphCache::Create(font.data(), int32_t(font.size()), p));
}

bool Lookup(CachePtr& cache, uint32_t key, VFontGlyph* glyph) {
    VFontGlyphCache* raw = cache.get();
    return VFontGlyphCache::Lookup(&raw, key, glyph);
}

}  // namespace

TEST(GlyphCache, TableGrowsBeforeThreeQuartersFull) {
    UITEXT_REQUIRE_FONT(font, kDejaVuSans);
    CachePtr cache = MakeCache(font.bytes, 16, 8);
    ASSERT_TRUE(cache);
    VFontGlyph first[6];
    // With 5 of 8 slots used, 5 x 4 + 4 = 24 is not below 8 x 3: the sixth key grows the table.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Lookup(cache, 'a' + i, &first[i]));
    EXPECT_EQ(cache->capacity, 8);
    EXPECT_EQ(cache->count, 5);
    ASSERT_TRUE(Lookup(cache, 'f', &first[5]));
    EXPECT_EQ(cache->capacity, 16);
    EXPECT_EQ(cache->count, 6);
    for (int i = 0; i < 6; ++i) {
        VFontGlyph again;
        ASSERT_TRUE(Lookup(cache, 'a' + i, &again));
        EXPECT_EQ(std::memcmp(&again, &first[i], sizeof again), 0) << char('a' + i);
    }
    EXPECT_EQ(cache->count, 6);
    // A looked-up glyph has FreeType's advance and its image in the atlas.
    EXPECT_FLOAT_EQ(first[0].advance, 1255.0f * 16 / 2048);
    EXPECT_GT(first[0].x1, first[0].x0);
}

TEST(GlyphCache, AtlasGrowsKeepingPixelsAndHalvingCoordinates) {
    UITEXT_REQUIRE_FONT(font, kDejaVuSans);
    CachePtr cache = MakeCache(font.bytes, 48, 1024, 256);
    ASSERT_TRUE(cache);
    VFontGlyph a;
    ASSERT_TRUE(Lookup(cache, 'A', &a));
    const int32_t w = a.x1 - a.x0, h = a.y1 - a.y0;
    std::vector<uint8_t> before;
    for (int32_t y = a.y0; y < a.y1; ++y)
        before.insert(before.end(), cache->atlas.alpha + y * 256 + a.x0, cache->atlas.alpha + y * 256 + a.x1);
    int32_t cp = 0x4E0;  // Cyrillic and more: enough glyphs to fill the first atlas
    while (cache->atlas.width == 256 && cp < 0x600) {
        VFontGlyph g;
        ASSERT_TRUE(Lookup(cache, uint32_t(cp++), &g));
    }
    ASSERT_EQ(cache->atlas.width, 512);
    ASSERT_EQ(cache->atlas.height, 512);
    VFontGlyph moved;
    ASSERT_TRUE(Lookup(cache, 'A', &moved));
    EXPECT_EQ(moved.x0, a.x0);
    EXPECT_EQ(moved.y0, a.y0);
    EXPECT_FLOAT_EQ(moved.left, a.left / 2);
    EXPECT_FLOAT_EQ(moved.right, a.right / 2);
    EXPECT_FLOAT_EQ(moved.bottom, a.bottom / 2);
    std::vector<uint8_t> after;
    for (int32_t y = a.y0; y < a.y1; ++y)
        after.insert(after.end(), cache->atlas.alpha + y * 512 + a.x0, cache->atlas.alpha + y * 512 + a.x1);
    EXPECT_EQ(after, before);
    EXPECT_EQ(int32_t(before.size()), w * h);

    // Growth refuses smaller, unchanged and oversized atlases.
    int32_t generation = cache->generation;
    EXPECT_FALSE(VFontAtlas::Grow(256, 512, &cache->atlas, cache->slots, cache->capacity, &generation));
    EXPECT_FALSE(VFontAtlas::Grow(512, 512, &cache->atlas, cache->slots, cache->capacity, &generation));
    EXPECT_FALSE(VFontAtlas::Grow(4096, 512, &cache->atlas, cache->slots, cache->capacity, &generation));
    EXPECT_EQ(generation, cache->generation);
}

TEST(GlyphCache, ImageWiderThanTheAtlasLimitFails) {
    UITEXT_REQUIRE_FONT(font, kDejaVuSans);
    CachePtr cache = MakeCache(font.bytes, 2400, 256, 256);  // W: 1890 units -> about 2215 px wide
    ASSERT_TRUE(cache);
    VFontGlyph g;
    ASSERT_TRUE(Lookup(cache, '.', &g));
    const int32_t side = cache->atlas.width;
    const std::vector<uint8_t> pixels(cache->atlas.alpha, cache->atlas.alpha + side * side);
    const int32_t generation = cache->generation, count = cache->count, x = cache->cursorX,
                  y = cache->cursorY;
    EXPECT_FALSE(Lookup(cache, 'W', &g));
    EXPECT_STREQ(cache->lastError.Data(), "atlas full");
    EXPECT_EQ(cache->atlas.width, side);
    EXPECT_EQ(cache->generation, generation);
    EXPECT_EQ(cache->count, count);
    EXPECT_EQ(cache->cursorX, x);
    EXPECT_EQ(cache->cursorY, y);
    EXPECT_EQ(std::vector<uint8_t>(cache->atlas.alpha, cache->atlas.alpha + side * side), pixels);
}

TEST(GlyphCache, EmojiPresentationTriesColourFacesFirst) {
    UITEXT_REQUIRE_FONT(font, kDejaVuSans);
    const LoadedFont colr = LoadFont(TestFont("colr.ttf"));
    const LoadedFont sbix = LoadFont(TestFont("sbix.ttf"));
    ASSERT_TRUE(colr.ok && sbix.ok);
    CachePtr cache = MakeCache(font.bytes, 40);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->AddFallback(colr.bytes.data(), int32_t(colr.bytes.size())));
    ASSERT_TRUE(cache->AddFallback(sbix.bytes.data(), int32_t(sbix.bytes.size())));
    VFontGlyph text, emoji;
    // U+2764 is not in the emoji ranges: the primary face first, an outline.
    ASSERT_TRUE(Lookup(cache, 0x2764, &text));
    EXPECT_EQ(text.color, 0);
    // With U+FE0F: the COLR face first; its layers are red and blue.
    ASSERT_TRUE(Lookup(cache, 0x2764 | VFontGlyphCache::kEmojiPresentation, &emoji));
    EXPECT_EQ(emoji.color, 1);
    EXPECT_FLOAT_EQ(emoji.advance, 600 * 40.0f / 1000);
    EXPECT_NEAR(emoji.x1 - emoji.x0, 32, 1);  // back layer: 100..900 units at 0.04 px per unit
    ASSERT_NE(cache->atlas.color, nullptr);
    // U+1F600 is in the emoji ranges and the primary face has it, yet the sbix face answers: its
    // 40 ppem strike, origin (1, -2): bearing x 1, top -round(-2 + 40).
    VFontGlyph smile;
    ASSERT_TRUE(Lookup(cache, 0x1F600, &smile));
    EXPECT_EQ(smile.color, 1);
    EXPECT_EQ(smile.x1 - smile.x0, 40);
    EXPECT_EQ(smile.y1 - smile.y0, 40);
    EXPECT_FLOAT_EQ(smile.bearingX, 1);
    EXPECT_FLOAT_EQ(smile.bearingY, -38);
    // With U+FE0E it stays with the primary face.
    ASSERT_TRUE(Lookup(cache, 0x1F600 | VFontGlyphCache::kTextPresentation, &smile));
    EXPECT_EQ(smile.color, 0);
    // A COLR glyph whose layers all use the foreground colour keeps only its coverage.
    VFontGlyph mono;
    CachePtr colrOnly = MakeCache(colr.bytes, 40);
    ASSERT_TRUE(colrOnly);
    ASSERT_TRUE(Lookup(colrOnly, 'A', &mono));
    EXPECT_EQ(mono.color, 0);
    EXPECT_NEAR(mono.x1 - mono.x0, 32, 1);
    EXPECT_EQ(colrOnly->atlas.color, nullptr);
}

TEST(GlyphCache, CbdtEmojiFromNotoColorEmoji) {
    UITEXT_REQUIRE_FONT(font, kDejaVuSans);
    UITEXT_REQUIRE_FONT(noto, kNotoEmoji);
    CachePtr cache = MakeCache(font.bytes, 32);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->AddFallback(noto.bytes.data(), int32_t(noto.bytes.size())));
    VFontGlyph g;
    ASSERT_TRUE(Lookup(cache, 0x1F600, &g));
    EXPECT_EQ(g.color, 1);
    // The 109 ppem strike scaled to the 32 px em: 136 x 128 px images become 40 x 38.
    EXPECT_NEAR(g.x1 - g.x0, 40, 1);
    EXPECT_NEAR(g.y1 - g.y0, 38, 1);
    EXPECT_NEAR(g.advance, 2550 * 32.0f / 2048, 0.01);
}

TEST(TextMeasurer, AdvancesFallbacksAndSelectors) {
    const LoadedFont outlines = LoadFont(TestFont("outlines.ttf"));
    ASSERT_TRUE(outlines.ok);
    CachePtr cache = MakeCache(outlines.bytes, 20);
    ASSERT_TRUE(cache);
    VTextMeasurer measurer;
    VMeasuredItem items[8];
    VFontGlyphCache* raw = cache.get();
    // "A", U+200B (not in the font: zero width), an invalid byte, U+4E00 (not in the font: .notdef).
    int32_t n = measurer.Measure(&raw, VString("A\xE2\x80\x8B\xFF\xE4\xB8\x80"), items, 8);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(items[0].codePoint, 'A');
    EXPECT_EQ(items[0].codePointCopy, 'A');
    EXPECT_FLOAT_EQ(items[0].advance, 700 * 20.0f / 1000);
    EXPECT_EQ(items[1].codePoint, 0x200B);
    EXPECT_FLOAT_EQ(items[1].advance, 0);
    EXPECT_EQ(items[2].codePoint, 0xFFFD);
    EXPECT_EQ(items[3].codePoint, 0x4E00);
    EXPECT_FLOAT_EQ(items[3].advance, 700 * 20.0f / 1000);
    EXPECT_EQ(items[3].reserved0, 0);
    EXPECT_EQ(items[3].reserved1, 0);
    // The item array bounds the count.
    EXPECT_EQ(measurer.Measure(&raw, VString("ABCDEFGHIJ"), items, 3), 3);
    // A cache whose lookups fail: half an em below U+0080, a whole em above.
    cache->ready = 0;
    n = measurer.Measure(&raw, VString("A\xE4\xB8\x80"), items, 8);
    ASSERT_EQ(n, 2);
    EXPECT_FLOAT_EQ(items[0].advance, 10);
    EXPECT_FLOAT_EQ(items[1].advance, 20);
    cache->ready = 1;
    // A reference without a cache measures 0; no reference measures nothing.
    VFontGlyphCache* none = nullptr;
    ASSERT_EQ(measurer.Measure(&none, VString("AB"), items, 8), 2);
    EXPECT_FLOAT_EQ(items[1].advance, 0);
    EXPECT_EQ(measurer.Measure(nullptr, VString("AB"), items, 8), 0);
    EXPECT_EQ(measurer.Measure(&raw, VString(""), items, 8), 0);
    EXPECT_TRUE(measurer.ReleaseText(VString("x")));
}

TEST(TextMeasurer, SelectorSetsThePresentationKey) {
    UITEXT_REQUIRE_FONT(font, kDejaVuSans);
    const LoadedFont colr = LoadFont(TestFont("colr.ttf"));
    ASSERT_TRUE(colr.ok);
    CachePtr cache = MakeCache(font.bytes, 40);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->AddFallback(colr.bytes.data(), int32_t(colr.bytes.size())));
    VTextMeasurer measurer;
    VMeasuredItem items[4];
    VFontGlyphCache* raw = cache.get();
    // U+2764 U+FE0F: the colour face's advance (600 units of 1000); alone: DejaVu's.
    ASSERT_EQ(measurer.Measure(&raw, VString("\xE2\x9D\xA4\xEF\xB8\x8F"), items, 4), 2);
    EXPECT_FLOAT_EQ(items[0].advance, 24);
    EXPECT_EQ(items[1].codePoint, 0xFE0F);
    ASSERT_EQ(measurer.Measure(&raw, VString("\xE2\x9D\xA4"), items, 4), 1);
    int16_t advance = 0;
    VFontFace::GetHMetrics(&font.face, int32_t(VFontFace::CmapLookup(&font.face, 0x2764)), &advance, nullptr);
    EXPECT_FLOAT_EQ(items[0].advance, advance * 40.0f / 2048);
}
