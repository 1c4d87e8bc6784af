// VFontGlyphCache: the glyphs of one font size packed into one atlas, found by code point. A lookup
// picks a face (the primary face, or a fallback; colour faces first for emoji), makes the glyph's
// image (sbix or CBDT strike, COLR layers, else the outline), packs it on a shelf of the atlas and
// keeps the record in an open-addressing table. Tables and atlas only grow until a reset (table
// or atlas full) or the cache is destroyed. One thread at a time.
//
// Ownership: the cache owns its table and atlas planes; the faces point at font bytes that the
// creator keeps alive for the life of the cache.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "velmor/VelmorUI/UIText/VFontFace.h"

#include <cstdint>

// A cached glyph: its atlas rectangle and metrics.
struct VFontGlyph {
    int32_t x0, y0, x1, y1;             // atlas rectangle, pixels
    float left, top, right, bottom;     // the rectangle divided by the atlas size
    float bearingX, bearingY, advance;  // logical units (device pixels / pixel ratio)
    uint8_t color;                      // 1: the atlas colour plane holds this glyph's RGBA
};

struct VFontGlyphSlot {
    uint32_t key;      // 0: empty slot
    VFontGlyph glyph;  // the stored record
};

struct VFontFallback {
    VFontFace face;
    float pixelScale;  // device pixels per font unit of this face
    float shift;       // sbix vertical shift, device pixels
};

struct VFontAtlas {
    static constexpr int32_t kMaxSide = 2048;

    int32_t width = 0, height = 0;  // pixels
    uint8_t* alpha = nullptr;       // width x height coverage bytes
    uint8_t* color = nullptr;       // width x height RGBA, created with the first colour glyph
    uint8_t* derived = nullptr;     // a renderer's buffer made from the planes; dropped on growth

    // Enlarges the atlas to newWidth x newHeight, keeping the old pixels at the top-left and
    // recomputing the texture coordinates of the stored glyphs. False (atlas unchanged) for a
    // smaller or unchanged size, a side above kMaxSide, or no memory.
    [[nodiscard]] static bool Grow(int32_t newWidth, int32_t newHeight, VFontAtlas* atlas,
                                   VFontGlyphSlot* slots, int32_t capacity, int32_t* generation);
};

struct VFontGlyphCacheParams {
    float fontSize = 16;          // logical pixels per em
    float pixelRatio = 1;         // device pixels per logical unit
    int32_t tableCapacity = 256;  // initial slots, a power of two from 8 to 8192
    int32_t atlasWidth = 256;     // initial atlas size, 1 to 2048 each way
    int32_t atlasHeight = 256;
};

struct VFontGlyphCache {
    static constexpr int32_t kMaxFallbacks = 8;
    static constexpr int32_t kMaxTableCapacity = 8192;
    static constexpr uint32_t kEmojiPresentation = 0x40000000;  // key bit: U+FE0F follows
    static constexpr uint32_t kTextPresentation = 0x20000000;   // key bit: U+FE0E follows
    static constexpr uint32_t kCodePointMask = 0x1FFFFF;

    VFontFace primary;                       // the face tried first for text
    float fontSize = 0;                      // logical pixels per em; base of the missing-glyph advance
    float pixelScale = 0;                    // device pixels per font unit of the primary face
    float pixelRatio = 1;                    // device pixels per logical unit
    uint8_t ready = 0;                       // lookups fail while 0
    VFontFallback fallbacks[kMaxFallbacks];  // tried in order
    int32_t fallbackCount = 0;
    VFontAtlas atlas;
    uint8_t dirty = 0;                 // set whenever the atlas changes
    int32_t generation = 0;            // bumped on every atlas change, growth or reset
    int32_t cursorX = 0, cursorY = 0;  // shelf packing cursor, pixels
    int32_t shelfHeight = 0;           // height of the current shelf including the gap
    VFontGlyphSlot* slots = nullptr;   // open-addressing table, capacity slots
    int32_t capacity = 0;              // a power of two, at most kMaxTableCapacity
    int32_t count = 0;                 // occupied slots
    VString lastError;                 // "glyph table full", "atlas full" or "OOM"

    // A ready cache over a primary font (bytes kept alive by the caller), or null for a font
    // without glyphs or units per em, bad parameters or no memory. Free with Destroy.
    [[nodiscard]] static VFontGlyphCache* Create(const uint8_t* font, int32_t length,
                                                 const VFontGlyphCacheParams& params);
    static void Destroy(VFontGlyphCache* cache);
    // Adds a fallback face (bytes kept alive by the caller); false when full or unreadable.
    [[nodiscard]] bool AddFallback(const uint8_t* font, int32_t length, float sbixShift = 0);

    // Finds or makes the glyph of a key (code point plus presentation bits). False with lastError
    // set when it cannot be stored.
    [[nodiscard]] static bool Lookup(VFontGlyphCache** cache, uint32_t key, VFontGlyph* glyph);

    // Code points that prefer colour faces without a presentation selector.
    [[nodiscard]] static bool IsEmojiCodePoint(uint32_t codePoint);
    // Code points that get an empty glyph when no face maps them.
    [[nodiscard]] static bool IsZeroWidthCodePoint(uint32_t codePoint);

    VELMOR_HEAP_OPERATORS

private:
    int32_t FindSlot(uint32_t key) const;
    bool GrowTable();
    void Reset();
};
