/*
 * Turns a key (a code point plus presentation flags) into metrics and an image packed in a shared
 * atlas. Lookup drives the work: it probes the hash table and, on a miss, picks a face, has
 * VFontFace render the glyph, places the bitmap on the current shelf and fills the slot. Table and
 * atlas grow by doubling up to a limit; after that Reset empties both and filling starts again.
 * Growth and Reset make texture coordinates handed out earlier stale, which the generation counter
 * reveals. Font bytes are not copied, so they must outlive the cache.
 */
#include "velmor/VelmorUI/UIText/VFontGlyphCache.h"

#include <cmath>
#include <cstring>

namespace {

// Code points of Emoji_Presentation=Yes outside the ASCII-adjacent blocks (Unicode emoji data,
// UTS #51), as inclusive ranges sorted for binary search.
constexpr uint32_t kEmojiRanges[][2] = {
    {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},
    {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F1E6, 0x1F1FF}, {0x1F201, 0x1F201}, {0x1F21A, 0x1F21A},
    {0x1F22F, 0x1F22F}, {0x1F232, 0x1F236}, {0x1F238, 0x1F23A}, {0x1F250, 0x1F251}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
    {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC},
    {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FA7C},
    {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8},
    {0x1FAF0, 0x1FAF8},
};
// Catches a range lost or added by accident. It does not check that the ranges are ascending and
// disjoint, which IsEmojiCodePoint depends on.
static_assert(sizeof(kEmojiRanges) / sizeof(kEmojiRanges[0]) == 81);

// FNV constants, applied in one step to the whole key instead of byte by byte. FindSlot and
// GrowTable must hash alike, or entries moved by a table growth could not be found again.
constexpr uint32_t kFnvBasis = 0x811C9DC5u, kFnvPrime = 16777619u;

// Halves move away from zero on both sides, so 2.5 gives 3 and -2.5 gives -3; a plain floor(v +
// 0.5) would give -2 for the latter.
int32_t RoundHalfAway(double v) { return int32_t(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

// An offset of 0 means the face has no such table.
bool HasColorTables(const VFontFace& face) {
    return face.sbixOffset > 0 || face.colrOffset > 0 || face.cblcOffset > 0;
}

// An RGBA image's alpha channel as a coverage bitmap.
uint8_t* AlphaOf(const uint8_t* rgba, int32_t width, int32_t height) {
    auto* alpha = static_cast<uint8_t*>(VMalloc(uint64_t(width) * height));
    if (!alpha) return nullptr;
    for (int64_t i = 0; i < int64_t(width) * height; ++i) alpha[i] = rgba[i * 4 + 3];
    return alpha;
}

}  // namespace

// Binary search over the half-open index interval [lo, hi). Both ends of a range count as inside:
// 0x23F3 is found, while 0x23F1 falls between two ranges and ends the loop with lo == hi.
bool VFontGlyphCache::IsEmojiCodePoint(uint32_t codePoint) {
    int32_t lo = 0, hi = int32_t(sizeof(kEmojiRanges) / sizeof(kEmojiRanges[0]));
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (codePoint < kEmojiRanges[mid][0]) hi = mid;
        else if (codePoint > kEmojiRanges[mid][1]) lo = mid + 1;
        else return true;
    }
    return false;
}

// Joiners, variation selectors, tags and similar invisible characters. Lookup asks this only after
// no face has mapped the code point, to avoid drawing a missing-glyph box for them.
bool VFontGlyphCache::IsZeroWidthCodePoint(uint32_t c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) || (c >= 0xFE00 && c <= 0xFE0F) ||
           c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Enlarges the atlas while every image keeps its pixel position, so only the normalised
// coordinates in the slots need recomputing. Neither side may shrink and at least one must grow.
// On false the atlas, slots and generation are unchanged.
bool VFontAtlas::Grow(int32_t newWidth, int32_t newHeight, VFontAtlas* atlas, VFontGlyphSlot* slots,
                      int32_t capacity, int32_t* generation) {
    if (!atlas || newWidth < atlas->width || newHeight < atlas->height || newWidth < 1 || newHeight < 1 ||
        (newWidth == atlas->width && newHeight == atlas->height) || newWidth > kMaxSide ||
        newHeight > kMaxSide)
        return false;
    // Both new planes are allocated before anything old is freed, so running out of memory leaves
    // the atlas usable. Zeroed memory keeps the added area blank.
    auto* alpha = static_cast<uint8_t*>(VCalloc(newWidth, uint64_t(newHeight)));
    uint8_t* color = nullptr;
    if (alpha && atlas->color) color = static_cast<uint8_t*>(VCalloc(newWidth, uint64_t(newHeight) * 4));
    if (!alpha || (atlas->color && !color)) {
        VFree(alpha);
        VFree(color);
        return false;
    }
    // Rows are copied one at a time because the row stride changes with the width.
    for (int32_t y = 0; y < atlas->height; ++y) {
        if (atlas->alpha)
            std::memcpy(alpha + size_t(y) * newWidth, atlas->alpha + size_t(y) * atlas->width,
                        size_t(atlas->width));
        if (color)
            std::memcpy(color + size_t(y) * newWidth * 4, atlas->color + size_t(y) * atlas->width * 4,
                        size_t(atlas->width) * 4);
    }
    VFree(atlas->alpha);
    VFree(atlas->color);
    // The derived buffer belongs to the old size and is dropped, not carried over.
    VFree(atlas->derived);
    atlas->alpha = alpha;
    atlas->color = color;
    atlas->derived = nullptr;
    atlas->width = newWidth;
    atlas->height = newHeight;
    if (generation) ++*generation;
    for (int32_t i = 0; slots && i < capacity; ++i) {
        VFontGlyph& g = slots[i].glyph;
        // Skips empty slots and glyphs without an image, whose rectangle is empty. For the rest,
        // an x0 of 64 changes from left 0.25 at width 256 to 0.125 at width 512.
        if (slots[i].key == 0 || g.x0 >= g.x1) continue;
        g.left = float(g.x0) / newWidth;
        g.top = float(g.y0) / newHeight;
        g.right = float(g.x1) / newWidth;
        g.bottom = float(g.y1) / newHeight;
    }
    return true;
}

// Returns null for bad parameters, an unusable font or failed allocations. The capacity must be a
// power of two because probing wraps with a bit mask.
VFontGlyphCache* VFontGlyphCache::Create(const uint8_t* font, int32_t length,
                                         const VFontGlyphCacheParams& p) {
    const bool powerOfTwo = p.tableCapacity > 0 && (p.tableCapacity & (p.tableCapacity - 1)) == 0;
    // Written as !(x > 0) so that NaN is rejected along with zero and negative values; isfinite
    // then excludes infinity.
    if (!powerOfTwo || p.tableCapacity < 8 || p.tableCapacity > kMaxTableCapacity || !(p.fontSize > 0) ||
        !(p.pixelRatio > 0) || !std::isfinite(p.fontSize) || !std::isfinite(p.pixelRatio) ||
        p.atlasWidth < 1 || p.atlasHeight < 1 || p.atlasWidth > VFontAtlas::kMaxSide ||
        p.atlasHeight > VFontAtlas::kMaxSide)
        return nullptr;
    VFontFace face;
    if (!face.Load(font, length)) return nullptr;
    const int32_t unitsPerEm = VFontFace::UnitsPerEm(&face);
    if (unitsPerEm <= 0) return nullptr;
    auto* cache = new VFontGlyphCache();
    if (!cache) return nullptr;
    cache->primary = face;
    cache->fontSize = p.fontSize;
    cache->pixelRatio = p.pixelRatio;
    // Device pixels per font unit: size 16 at ratio 2 with 2048 units per em gives 32 / 2048 =
    // 0.015625.
    cache->pixelScale = p.fontSize * p.pixelRatio / float(unitsPerEm);
    cache->slots = static_cast<VFontGlyphSlot*>(VCalloc(p.tableCapacity, sizeof(VFontGlyphSlot)));
    cache->atlas.alpha = static_cast<uint8_t*>(VCalloc(p.atlasWidth, uint64_t(p.atlasHeight)));
    if (!cache->slots || !cache->atlas.alpha) {
        Destroy(cache);
        return nullptr;
    }
    cache->capacity = p.tableCapacity;
    cache->atlas.width = p.atlasWidth;
    cache->atlas.height = p.atlasHeight;
    cache->ready = 1;
    return cache;
}

void VFontGlyphCache::Destroy(VFontGlyphCache* cache) {
    if (!cache) return;
    VFree(cache->slots);
    VFree(cache->atlas.alpha);
    VFree(cache->atlas.color);
    VFree(cache->atlas.derived);
    delete cache;
}

// Fallbacks are tried in the order they were added. Each gets its own scale, since units per em
// can differ between fonts. Slots already filled are not revisited, so a code point looked up
// earlier keeps its glyph until a Reset. sbixShift is in device pixels, and a positive value moves
// sbix images down.
bool VFontGlyphCache::AddFallback(const uint8_t* font, int32_t length, float sbixShift) {
    if (fallbackCount >= kMaxFallbacks) return false;
    VFontFallback f{};
    if (!f.face.Load(font, length)) return false;
    const int32_t unitsPerEm = VFontFace::UnitsPerEm(&f.face);
    if (unitsPerEm <= 0) return false;
    f.pixelScale = fontSize * pixelRatio / float(unitsPerEm);
    f.shift = sbixShift;
    fallbacks[fallbackCount++] = f;
    return true;
}

// Linear probing that returns the slot holding the key or, failing that, the empty slot where it
// belongs; callers must compare the key to tell them apart. Key 0 marks an empty slot. Stopping at
// the first empty one is valid because entries are never removed singly, only all at once by
// Reset. The result is -1 only without a table or when it is full and lacks the key.
int32_t VFontGlyphCache::FindSlot(uint32_t key) const {
    if (!slots || capacity <= 0) return -1;
    const uint32_t mask = uint32_t(capacity) - 1;
    const uint32_t start = ((key ^ kFnvBasis) * kFnvPrime) & mask;
    for (uint32_t i = 0; i < uint32_t(capacity); ++i) {
        const uint32_t at = (start + i) & mask;
        if (slots[at].key == key || slots[at].key == 0) return int32_t(at);
    }
    return -1;
}

// Doubles the table and rehashes each entry, as the wider mask can change its position. Slot
// indices obtained before the call are invalid afterwards. If allocation fails, the old table
// stays in place.
bool VFontGlyphCache::GrowTable() {
    const int32_t grown = capacity * 2;
    auto* table = static_cast<VFontGlyphSlot*>(VCalloc(grown, sizeof(VFontGlyphSlot)));
    if (!table) return false;
    const uint32_t mask = uint32_t(grown) - 1;
    for (int32_t i = 0; i < capacity; ++i) {
        if (slots[i].key == 0) continue;
        uint32_t at = ((slots[i].key ^ kFnvBasis) * kFnvPrime) & mask;
        while (table[at].key != 0) at = (at + 1) & mask;
        // No key comparison is needed while probing, since keys in the old table are unique.
        table[at] = slots[i];
    }
    VFree(slots);
    slots = table;
    capacity = grown;
    return true;
}

// Forgets every glyph but keeps the table capacity and atlas size. Slots, pixels and packing
// cursor must be cleared together, otherwise surviving slots would point at areas that get
// overwritten.
void VFontGlyphCache::Reset() {
    if (slots) std::memset(slots, 0, sizeof(VFontGlyphSlot) * size_t(capacity));
    count = 0;
    if (atlas.alpha) std::memset(atlas.alpha, 0, size_t(atlas.width) * atlas.height);
    if (atlas.color) std::memset(atlas.color, 0, size_t(atlas.width) * atlas.height * 4);
    cursorX = cursorY = shelfHeight = 0;
    dirty = 1;
    ++generation;
}

// Returns the glyph for a key, rendering and caching it on a miss. A failure stores no slot, so
// the next call with that key tries again, though the atlas may already have grown or been reset.
bool VFontGlyphCache::Lookup(VFontGlyphCache** ref, uint32_t key, VFontGlyph* out) {
    if (!ref || !*ref || !out) return false;
    VFontGlyphCache* c = *ref;
    if (!c->ready) return false;

    int32_t slot = c->FindSlot(key);
    if (slot >= 0 && c->slots[slot].key == key) {
        *out = c->slots[slot].glyph;
        return true;
    }
    // Grows at about three quarters full: with capacity 8, five stored glyphs give 5 * 4 + 4 = 24
    // >= 8 * 3, so the sixth triggers it. Failed growth is tolerated while free slots remain;
    // Reset comes only when a single empty slot is left, which keeps probes for absent keys
    // finite.
    if (slot < 0 || int64_t(c->count) * 4 + 4 >= int64_t(c->capacity) * 3) {
        if (c->capacity < kMaxTableCapacity) (void)c->GrowTable();
        slot = c->FindSlot(key);
        if (!c->slots || slot < 0 || c->count >= c->capacity - 1) {
            c->Reset();
            slot = c->FindSlot(key);
            if (slot < 0) {
                c->lastError = "glyph table full";
                return false;
            }
        }
    }

    // The face: colour faces first for emoji presentation, then the primary face, then the fallbacks.
    const uint32_t cp = key & kCodePointMask;
    const VFontFace* face = nullptr;
    float scale = c->pixelScale, shift = 0;
    int32_t glyph = 0;
    // An explicit emoji flag wins; without either flag the code point's default presentation
    // decides.
    const bool emojiFirst = (key & kEmojiPresentation) ||
                            (!(key & (kEmojiPresentation | kTextPresentation)) && IsEmojiCodePoint(cp));
    for (int32_t i = 0; emojiFirst && !face && i < c->fallbackCount; ++i) {
        const VFontFallback& f = c->fallbacks[i];
        // Monochrome fallbacks are passed over here but get their turn in the last loop.
        if (!HasColorTables(f.face)) continue;
        if (const uint32_t g = VFontFace::CmapLookup(&f.face, int32_t(cp)))
            face = &f.face, glyph = int32_t(g), scale = f.pixelScale, shift = f.shift;
    }
    if (!face) {
        if (const uint32_t g = VFontFace::CmapLookup(&c->primary, int32_t(cp)))
            face = &c->primary, glyph = int32_t(g);
    }
    for (int32_t i = 0; !face && i < c->fallbackCount; ++i) {
        const VFontFallback& f = c->fallbacks[i];
        if (const uint32_t g = VFontFace::CmapLookup(&f.face, int32_t(cp)))
            face = &f.face, glyph = int32_t(g), scale = f.pixelScale, shift = f.shift;
    }
    if (!face) {
        // Cached as a blank glyph, so the face search is not repeated for it.
        if (IsZeroWidthCodePoint(cp)) {
            VFontGlyphSlot& s = c->slots[slot];
            s.key = key;
            s.glyph = VFontGlyph{};
            ++c->count;
            *out = s.glyph;
            return true;
        }
        // Glyph 0 is the font's missing-glyph shape. The sbix and CBLC branches below skip it,
        // leaving COLR or the outline to draw it.
        face = &c->primary;
        glyph = 0;
        scale = c->pixelScale;
        shift = 0;
    }

    // The image: sbix, CBLC/CBDT, COLR, then the outline; the first that works wins.
    uint8_t* rgba = nullptr;
    uint8_t* alpha = nullptr;
    int32_t w = 0, h = 0, ox = 0, oy = 0;
    const int32_t unitsPerEm = VFontFace::UnitsPerEm(face);
    // The em size in device pixels, used to choose a strike; dividing it by the strike's ppem
    // gives the bitmap scale, for example 32 / 64 = 0.5.
    const double em = double(unitsPerEm) * scale;
    if (face->sbixOffset > 0 && glyph > 0 && unitsPerEm > 0) {
        int32_t length = 0, ppem = 0, originX = 0, originY = 0;
        const uint8_t* png =
            VFontFace::ChooseSbixStrike(face, glyph, RoundHalfAway(em), &length, &ppem, &originX, &originY);
        if (png && ppem > 0) {
            const double t = em / ppem;
            rgba = VFontFace::DecodeColorBitmap(png, length, float(t), &w, &h);
            if (rgba) {
                ox = RoundHalfAway(originX * t);
                // The sbix origin refers to the bottom edge, so the scaled height is added to
                // reach the top, and the sign flips because offsets run downwards. With t = 0.5,
                // originY = -8, h = 32 and no shift, oy is -(-4 + 32) = -28.
                oy = -RoundHalfAway(originY * t - shift + h);
            }
        }
    }
    if (!rgba && face->cblcOffset > 0 && glyph > 0 && unitsPerEm > 0) {
        int32_t length = 0, ppem = 0, bw = 0, bh = 0, bx = 0, by = 0;
        const uint8_t* png =
            VFontFace::ChooseCblcStrike(face, glyph, RoundHalfAway(em), &length, &ppem, &bw, &bh, &bx, &by);
        if (png && ppem > 0) {
            const double t = em / ppem;
            rgba = VFontFace::DecodeColorBitmap(png, length, float(t), &w, &h);
            if (rgba) {
                ox = RoundHalfAway(bx * t);
                // Here the bearing already measures up to the top edge, so no height is added.
                oy = -RoundHalfAway(by * t);
            }
        }
    }
    if (!rgba && face->colrOffset > 0) {
        bool foregroundOnly = false;
        rgba = VFontFace::RenderColrGlyph(face, glyph, scale, &w, &h, &ox, &oy, &foregroundOnly);
        if (rgba && foregroundOnly) {
            // Only the text colour: keep the coverage and let the renderer tint it.
            alpha = AlphaOf(rgba, w, h);
            VFree(rgba);
            rgba = nullptr;
            if (!alpha) {
                c->lastError = "OOM";
                return false;
            }
        }
    }
    // May yield no bitmap, as for a space; the glyph is then cached with its advance and an empty
    // rectangle.
    if (!rgba && !alpha) alpha = VFontFace::ColorGlyphBitmap(face, scale, scale, glyph, &w, &h, &ox, &oy);
    if (rgba) {
        // Colour images fill the coverage plane too, so both planes share one layout.
        alpha = AlphaOf(rgba, w, h);
        if (!alpha) {
            VFree(rgba);
            c->lastError = "OOM";
            return false;
        }
    }
    int16_t advanceUnits = 0;
    VFontFace::GetHMetrics(face, glyph, &advanceUnits, nullptr);
    VFontGlyph g{};
    // Metrics go back to logical units: 1024 units at scale 0.015625 are 16 device pixels, or 8 at
    // ratio 2.
    g.advance = float(advanceUnits) * scale / c->pixelRatio;
    g.bearingX = float(ox) / c->pixelRatio;
    g.bearingY = float(oy) / c->pixelRatio;

    if (alpha) {
        // Frees both bitmaps, so it may be used only until they are released at the end of this
        // block.
        auto fail = [&](const char* message) {
            VFree(alpha);
            VFree(rgba);
            c->lastError = message;
            return false;
        };
        if (w > VFontAtlas::kMaxSide || h > VFontAtlas::kMaxSide) return fail("atlas full");
        VFontAtlas& a = c->atlas;
        // The row is full: start a new shelf below the tallest image of the current one.
        if (c->cursorX + w > a.width) {
            c->cursorX = 0;
            c->cursorY += c->shelfHeight;
            c->shelfHeight = 0;
        }
        // Reads the cursor and atlas by reference, so each call reflects the latest growth or
        // Reset.
        auto fits = [&] {
            return int64_t(c->cursorY) + h <= a.height && w <= a.width && c->cursorX + w <= a.width;
        };
        // Both sides double, clamped to the limit. Grow still succeeds when just one side can get
        // larger, and a refusal ends the loop.
        while (!fits() && (a.width < VFontAtlas::kMaxSide || a.height < VFontAtlas::kMaxSide)) {
            const int32_t nw = a.width * 2 > VFontAtlas::kMaxSide ? VFontAtlas::kMaxSide : a.width * 2;
            const int32_t nh = a.height * 2 > VFontAtlas::kMaxSide ? VFontAtlas::kMaxSide : a.height * 2;
            if (!VFontAtlas::Grow(nw, nh, &a, c->slots, c->capacity, &c->generation)) break;
        }
        if (!fits()) {
            c->Reset();
            // The slot must be found again: in the emptied table the key belongs at the start of
            // its probe sequence, and an entry left further along would be unreachable behind an
            // empty slot.
            slot = c->FindSlot(key);
            if (!c->slots || slot < 0) return fail("glyph table full");
            if (!fits()) return fail("atlas full");
        }
        // The colour plane is created with the first colour glyph, so text without any costs only
        // the coverage plane.
        if (rgba && !a.color) {
            a.color = static_cast<uint8_t*>(VCalloc(a.width, uint64_t(a.height) * 4));
            if (!a.color) return fail("OOM");
        }
        for (int32_t y = 0; y < h; ++y) {
            std::memcpy(a.alpha + size_t(c->cursorY + y) * a.width + c->cursorX, alpha + size_t(y) * w,
                        size_t(w));
            if (rgba)
                std::memcpy(a.color + (size_t(c->cursorY + y) * a.width + c->cursorX) * 4,
                            rgba + size_t(y) * w * 4, size_t(w) * 4);
        }
        g.x0 = c->cursorX;
        g.y0 = c->cursorY;
        g.x1 = c->cursorX + w;
        g.y1 = c->cursorY + h;
        g.left = float(g.x0) / a.width;
        g.top = float(g.y0) / a.height;
        g.right = float(g.x1) / a.width;
        g.bottom = float(g.y1) / a.height;
        g.color = rgba ? 1 : 0;
        // Leaves one blank pixel to the right and below, which keeps neighbours apart when
        // sampling. A 10 by 12 image at (0, 0) moves the cursor to 11 and makes the shelf 13 high.
        c->cursorX += w + 1;
        if (c->shelfHeight < h + 1) c->shelfHeight = h + 1;
        c->dirty = 1;
        ++c->generation;
        VFree(alpha);
        VFree(rgba);
    }
    // Filled last, once nothing can fail any more. Atlas growth above updates slots in place, so
    // the index is still valid.
    VFontGlyphSlot& s = c->slots[slot];
    s.key = key;
    s.glyph = g;
    ++c->count;
    *out = g;
    return true;
}
