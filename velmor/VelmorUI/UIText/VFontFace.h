// VFontFace: one OpenType/TrueType font held in memory and the readers of its tables: the
// character map, metrics, glyph outlines and the colour tables (COLR/CPAL, sbix, CBLC/CBDT).
//
// Tolerance: the face never owns or copies the font bytes; the caller keeps them alive. Every
// reader checks each offset and length against the table ranges recorded by Load and answers 0,
// -1 or no result for missing, truncated or inconsistent data; nothing is logged and only
// ParseGlyf allocates. A table whose directory entry lies outside the file is treated as absent.
#pragma once

#include <cstdint>

// One outline vertex in font units (OpenType glyf coordinates, y upwards).
struct VFontVertex {
    int16_t x;      // font units
    int16_t y;      // font units
    uint8_t type;   // kMoveTo, kLineTo or kQuadControl
    uint8_t spare;  // always 0
    static constexpr uint8_t kMoveTo = 0;
    static constexpr uint8_t kLineTo = 1;
    // A quadratic control point; its segment ends at the next vertex.
    static constexpr uint8_t kQuadControl = 2;
};
static_assert(sizeof(VFontVertex) == 6);

struct VFontFace {
    static constexpr int32_t kMaxCompositeDepth = 5;             // deepest component level parsed
    static constexpr int32_t kMaxCompositeVertices = 65536;      // vertices of one composite glyph
    static constexpr uint16_t kForegroundPaletteIndex = 0xFFFF;  // COLR: the text colour

    const uint8_t* data = nullptr;  // the whole font file (not owned)
    int32_t dataLength = 0;         // bytes of the font file
    int32_t glyphCount = 0;         // numGlyphs from maxp; 0: unknown, no upper check
    int32_t locaFormat = 0;         // indexToLocFormat: 0 short offsets, 1 long offsets
    int32_t locaOffset = 0, locaLength = 0;
    int32_t headOffset = 0, headLength = 0;
    int32_t glyfOffset = 0, glyfLength = 0;
    int32_t hheaOffset = 0, hheaLength = 0;
    int32_t hmtxOffset = 0, hmtxLength = 0;
    int32_t sbixOffset = 0, sbixLength = 0;
    int32_t colrOffset = 0, colrLength = 0;
    int32_t cpalOffset = 0, cpalLength = 0;
    int32_t cblcOffset = 0, cblcLength = 0;
    int32_t cbdtOffset = 0, cbdtLength = 0;
    int32_t cmapOffset = 0, cmapLength = 0;  // the chosen Unicode subtable
    int32_t cmapFormat = 0;                  // 4, 6 or 12; 0 without a usable subtable

    // Fills the face from a font file: the table directory (every table checked against the file),
    // numGlyphs, indexToLocFormat and the Unicode cmap subtable (a full-repertoire format 12 first,
    // then a BMP format 4, then format 6). False for data that is not a single sfnt font; the face
    // is then empty. The bytes must outlive the face.
    [[nodiscard]] bool Load(const uint8_t* bytes, int32_t length);
    bool HasTable(int32_t offset) const { return offset > 0; }

    // Glyph index of a code point through the chosen subtable, 0 when unmapped.
    [[nodiscard]] static uint32_t CmapLookup(const VFontFace* face, int32_t codePoint);
    [[nodiscard]] static uint32_t CmapFormat4Lookup(const uint8_t* subtable, int32_t length,
                                                    int32_t codePoint);
    // head.unitsPerEm, 0 without a head table.
    [[nodiscard]] static int32_t UnitsPerEm(const VFontFace* face);
    // Advance width and left side bearing of a glyph in font units; both 0 when unavailable.
    static void GetHMetrics(const VFontFace* face, int32_t glyph, int16_t* advance, int16_t* leftSideBearing);
    // Offset of the glyph's glyf data in the font bytes and its length; -1 when empty or invalid.
    [[nodiscard]] static int32_t LocateGlyph(const VFontFace* face, int32_t glyph, int32_t* length);
    // The glyph's outline as vertices (VMalloc'd, freed by the caller with VFree); returns the
    // vertex count, 0 (and no array) for an empty glyph, bad data, too deep nesting or no memory.
    [[nodiscard]] static int32_t ParseGlyf(const VFontFace* face, int32_t glyph, VFontVertex** vertices,
                                           int32_t depth);
    // COLR version 0 layers of a base glyph: copies up to capacity (glyph, palette index) pairs when
    // the arrays are given and returns the layer count, 0 when the glyph has none.
    [[nodiscard]] static int32_t FindColrGlyph(const VFontFace* face, int32_t glyph, uint16_t* layerGlyphs,
                                               uint16_t* paletteIndices, int32_t capacity);
    // The four bytes of a palette-0 entry in CPAL order (blue, green, red, alpha).
    [[nodiscard]] static bool GetPaletteColor(const VFontFace* face, int32_t entry, uint8_t* bgra);
    // The PNG bytes of the glyph in the sbix strike chosen for the pixel size, or null.
    [[nodiscard]] static const uint8_t* ChooseSbixStrike(const VFontFace* face, int32_t glyph,
                                                         int32_t pixelSize, int32_t* dataLength,
                                                         int32_t* strikePpem, int32_t* originX,
                                                         int32_t* originY);
    // The PNG bytes of the glyph in the CBLC/CBDT strike chosen for the pixel size, or null.
    [[nodiscard]] static const uint8_t* ChooseCblcStrike(const VFontFace* face, int32_t glyph,
                                                         int32_t pixelSize, int32_t* dataLength,
                                                         int32_t* strikePpem, int32_t* width, int32_t* height,
                                                         int32_t* bearingX, int32_t* bearingY);

    // Rendering (VFontRender.cpp). Bitmaps are VMalloc'd and freed by the caller with VFree.
    // PNG bytes decoded and box-resampled by scale: an RGBA bitmap, or null.
    [[nodiscard]] static uint8_t* DecodeColorBitmap(const uint8_t* png, int32_t length, float scale,
                                                    int32_t* width, int32_t* height);
    // The COLR layers of a glyph composited at a pixel scale: an RGBA bitmap, or null.
    [[nodiscard]] static uint8_t* RenderColrGlyph(const VFontFace* face, int32_t glyph, float scale,
                                                  int32_t* width, int32_t* height, int32_t* offsetX,
                                                  int32_t* offsetY, bool* foregroundOnly);
    // The outline of a code point's glyph as an alpha bitmap (y downwards; the offsets place its
    // top-left corner relative to the pen on the baseline), or null.
    [[nodiscard]] static uint8_t* RasterizeCodepoint(const VFontFace* face, float scaleX, float scaleY,
                                                     int32_t codePoint, int32_t* width, int32_t* height,
                                                     int32_t* offsetX, int32_t* offsetY);
    [[nodiscard]] static uint8_t* ColorGlyphBitmap(const VFontFace* face, float scaleX, float scaleY,
                                                   int32_t glyph, int32_t* width, int32_t* height,
                                                   int32_t* offsetX, int32_t* offsetY);
};

// Box resampling of an RGBA image: every destination pixel averages the source pixels its box
// overlaps, weighted by the overlap area (colours also by alpha).
void VResampleRgbaBox(const uint8_t* source, int32_t sourceWidth, int32_t sourceHeight, uint8_t* destination,
                      int32_t destinationWidth, int32_t destinationHeight);
