// Glyph images per second on DejaVu Sans: ours into a fresh glyph cache (code point lookup,
// outline parsing, 4 x 4 supersampled coverage, shelf packing into the atlas) against FreeType's
// FT_Get_Char_Index + FT_Load_Glyph + FT_Render_Glyph, unhinted and anti-aliased, at 16 and 48 px.
// Each iteration renders the same 253 code points (ASCII, Latin-1, Cyrillic); the cache is created
// inside the timed loop, FreeType's face outside it.
#include "velmor/VelmorUI/UIText/VFontGlyphCache.h"

#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <vector>

namespace {

const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Reads the font once, on the first call, in pieces of up to 64 KiB, and returns the same vector
// from then on. A font that can't be opened leaves it empty, which both benchmarks test before
// use. The vector has to stay unchanged: FreeType reads glyph data straight from these bytes for
// as long as the face is open.
const std::vector<uint8_t>& FontBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b;
        if (FILE* f = std::fopen(kFont, "rb")) {
            uint8_t buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
            std::fclose(f);
        }
        return b;
    }();
    return bytes;
}

// The ranges give 94 + 95 + 64 = 253 code points. They start one past the space (0x20) and the
// no-break space (0xA0), which have no outline to render.
const std::vector<uint32_t>& CodePoints() {
    static const std::vector<uint32_t> cps = [] {
        std::vector<uint32_t> c;
        for (uint32_t cp = 0x21; cp <= 0x7E; ++cp) c.push_back(cp);
        for (uint32_t cp = 0xA1; cp <= 0xFF; ++cp) c.push_back(cp);
        for (uint32_t cp = 0x410; cp <= 0x44F; ++cp) c.push_back(cp);
        return c;
    }();
    return cps;
}

void BM_GlyphsVelmor(benchmark::State& state) {
    const std::vector<uint8_t>& font = FontBytes();
    if (font.empty()) {
        state.SkipWithError("DejaVu Sans is not installed (fonts-dejavu-core)");
        return;
    }
    VFontGlyphCacheParams params;
    params.fontSize = float(state.range(0));
    params.tableCapacity = 512;
    params.atlasWidth = params.atlasHeight = 512;
    for (auto _ : state) {
        // A cache kept from one iteration to the next would already hold the glyphs, and the loop
        // would then time lookups instead of rendering.
        VFontGlyphCache* cache = VFontGlyphCache::Create(font.data(), int32_t(font.size()), params);
        if (!cache) {
            state.SkipWithError("cache creation failed");
            return;
        }
        VFontGlyph glyph;
        for (uint32_t cp : CodePoints())
            benchmark::DoNotOptimize(VFontGlyphCache::Lookup(&cache, cp, &glyph));
        // Counts an atlas pixel as a used result, and has to come before Destroy while the atlas
        // can still be read.
        benchmark::DoNotOptimize(cache->atlas.alpha[0]);
        VFontGlyphCache::Destroy(cache);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(CodePoints().size()));
}

void BM_GlyphsFreeType(benchmark::State& state) {
    const std::vector<uint8_t>& font = FontBytes();
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    // The order of the tests matters: an empty font stops before FreeType is touched, and lib is
    // still null then, so the cleanup below releases the library only if it was opened.
    if (font.empty() || FT_Init_FreeType(&lib) != 0 ||
        FT_New_Memory_Face(lib, font.data(), FT_Long(font.size()), 0, &face) != 0) {
        state.SkipWithError("FreeType could not open DejaVu Sans");
        if (lib) FT_Done_FreeType(lib);
        return;
    }
    // A width of 0 means the same as the height, so Arg(16) gives 16 x 16 pixels per em.
    FT_Set_Pixel_Sizes(face, 0, FT_UInt(state.range(0)));
    for (auto _ : state) {
        for (uint32_t cp : CodePoints()) {
            const FT_UInt g = FT_Get_Char_Index(face, cp);
            // FT_LOAD_NO_BITMAP keeps FreeType from taking a bitmap embedded in the font, so that
            // the outline is what gets rendered.
            if (FT_Load_Glyph(face, g, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0)
                benchmark::DoNotOptimize(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL));
        }
        // The face has a single glyph slot that each load overwrites, so this is the buffer of the
        // last glyph loaded.
        benchmark::DoNotOptimize(face->glyph->bitmap.buffer);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(CodePoints().size()));
    // The face goes first, because FT_Done_FreeType also destroys the faces still open in the
    // library.
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

}  // namespace

BENCHMARK(BM_GlyphsVelmor)->Arg(16)->Arg(48);
BENCHMARK(BM_GlyphsFreeType)->Arg(16)->Arg(48);
