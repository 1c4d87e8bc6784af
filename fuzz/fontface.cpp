// Fuzzes the font face loader, every table reader, the colour bitmaps, the outline rasteriser at
// two sizes and a glyph cache over the same bytes. Nothing may read outside the input.
#include "Base/Memory/VMemory.h"
#include "velmor/VelmorUI/UIText/VFontFace.h"
#include "velmor/VelmorUI/UIText/VFontGlyphCache.h"

#include <cstdint>
#include <cstdlib>

namespace {

void Bitmaps(const VFontFace& face, int32_t glyph, float scale) {
    int32_t w = 0, h = 0, x = 0, y = 0;
    VFree(VFontFace::ColorGlyphBitmap(&face, scale, scale, glyph, &w, &h, &x, &y));
    bool foreground = false;
    VFree(VFontFace::RenderColrGlyph(&face, glyph, scale, &w, &h, &x, &y, &foreground));
}

void Strikes(const VFontFace& face, int32_t glyph, int32_t pixels) {
    int32_t length = 0, ppem = 0, ox = 0, oy = 0, w = 0, h = 0, bx = 0, by = 0;
    if (const uint8_t* png = VFontFace::ChooseSbixStrike(&face, glyph, pixels, &length, &ppem, &ox, &oy))
        VFree(
            VFontFace::DecodeColorBitmap(png, length, ppem > 0 ? float(pixels) / float(ppem) : 1.0f, &w, &h));
    if (const uint8_t* png =
            VFontFace::ChooseCblcStrike(&face, glyph, pixels, &length, &ppem, &w, &h, &bx, &by))
        VFree(
            VFontFace::DecodeColorBitmap(png, length, ppem > 0 ? float(pixels) / float(ppem) : 1.0f, &w, &h));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) return 0;
    VFontFace face;
    if (!face.Load(data, int32_t(size))) return 0;
    const int32_t upem = VFontFace::UnitsPerEm(&face);
    const int32_t codePoints[] = {0, 0x20, 0x41, 0x61, 0xFF, 0x2764, 0xFFFF, 0x1F600, 0x10FFFF, -1};
    for (int32_t cp : codePoints) (void)VFontFace::CmapLookup(&face, cp);
    if (face.cmapFormat == 4)
        (void)VFontFace::CmapFormat4Lookup(face.data + face.cmapOffset, face.cmapLength, 0x41);
    const int32_t glyphs = face.glyphCount > 0 && face.glyphCount < 24 ? face.glyphCount : 24;
    for (int32_t g = 0; g < glyphs; ++g) {
        int16_t advance = 0, lsb = 0;
        VFontFace::GetHMetrics(&face, g, &advance, &lsb);
        int32_t length = 0;
        (void)VFontFace::LocateGlyph(&face, g, &length);
        VFontVertex* v = nullptr;
        const int32_t n = VFontFace::ParseGlyf(&face, g, &v, 0);
        if (n > 0 && !v) abort();
        VFree(v);
        uint16_t layers[8], palette[8];
        const int32_t count = VFontFace::FindColrGlyph(&face, g, layers, palette, 8);
        for (int32_t i = 0; i < count && i < 8; ++i) {
            uint8_t bgra[4];
            (void)VFontFace::GetPaletteColor(&face, palette[i], bgra);
        }
        Strikes(face, g, 20);
        Strikes(face, g, 160);
        if (upem > 0) {
            Bitmaps(face, g, 12.0f / float(upem));
            Bitmaps(face, g, 48.0f / float(upem));
        }
    }
    // The glyph cache over the same bytes, with itself as a colour fallback.
    VFontGlyphCacheParams params;
    params.fontSize = 20;
    params.tableCapacity = 8;
    params.atlasWidth = params.atlasHeight = 64;
    if (VFontGlyphCache* cache = VFontGlyphCache::Create(data, int32_t(size), params)) {
        (void)cache->AddFallback(data, int32_t(size));
        VFontGlyph glyph;
        for (int32_t cp : codePoints) (void)VFontGlyphCache::Lookup(&cache, uint32_t(cp) & 0x1FFFFF, &glyph);
        (void)VFontGlyphCache::Lookup(&cache, 0x2764 | VFontGlyphCache::kEmojiPresentation, &glyph);
        VFontGlyphCache::Destroy(cache);
    }
    return 0;
}
