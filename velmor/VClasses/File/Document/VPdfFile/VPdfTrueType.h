// Glyph outlines from embedded TrueType programs, for drawing text in the document's own font: the
// table directory, the cmap (formats 12, 4, 6 and 0), hmtx advances and the quadratic outlines of
// the glyf table, turned into VPdfPath segments in em units (font units / unitsPerEm, y up).
// A reader for rendering only: hinting instructions are skipped, component transforms other than
// offsets are ignored and point-matched components are placed at offset 0.
//
// Tolerance: every offset read from the program is checked against the table and file it lies in;
// a damaged font or glyph gives false (inside a composite glyph the component list simply ends),
// never a read outside the program's bytes. Composite nesting stops at depth 8 and one outline
// decodes at most VPdfLimits::kMaxGlyphComponents glyphs, so a glyph that names itself cannot run away.
// All numbers in the font are big-endian (Apple TrueType Reference Manual, OpenType 1.9 §5).
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

// A table's place in the program: byte offset and length (0, 0 when absent).
struct VPdfTableSpan {
    int64_t offset = 0;  // from the start of the program
    int64_t length = 0;  // bytes
};

// The tables of one TrueType program that outline reading needs, found once. Holds a pointer into
// the program: the caller keeps the program's bytes alive and unchanged while the face is used.
struct VPdfTrueTypeFace {
    const uint8_t* font = nullptr;  // the program's bytes
    int64_t fontLength = 0;         // their count
    VPdfTableSpan loca;             // glyph offsets
    VPdfTableSpan glyf;             // glyph data
    VPdfTableSpan hhea;             // absent unless at least 36 bytes
    VPdfTableSpan hmtx;             // absent unless at least 4 bytes
    uint32_t glyphCount = 0;        // maxp numGlyphs, never 0 in an opened face
    bool longLoca = false;          // head indexToLocFormat != 0: 32-bit loca entries
    float scale = 0.001f;           // 1 / unitsPerEm (unitsPerEm 0 reads as 1000)
    // The first subtable of each cmap format, as an offset into the program; -1 when none.
    int64_t cmap12 = -1, cmap4 = -1, cmap6 = -1, cmap0 = -1;
    int64_t cmapEnd = 0;    // end of the cmap table in the program
    int64_t directory = 0;  // where the table directory starts (not 0 in a collection)
    uint32_t tables = 0;    // records in the directory
    VPdfTableSpan head, maxp;

    // Finds the tables of the directory at byte directory (0 for a lone font; a face of a
    // collection names its own). False when the program is shorter than 64 bytes, its directory
    // does not fit, or head (54 bytes), maxp (6), cmap (4), loca (4) or glyf is missing or too
    // short, or numGlyphs is 0. For each tag the first record that lies inside the program is used.
    [[nodiscard]] bool Open(const uint8_t* program, int64_t length, int64_t directoryOffset = 0);
    // Another table by tag, when it lies inside the program with at least minimum bytes; else
    // an empty span.
    VPdfTableSpan Table(const char* tag, int64_t minimum) const;
    // The glyph of a Unicode code point: formats 12, 4 (codes up to 0xFFFF), 6 and 0 are tried in
    // that order and the first that maps the code answers; 0 (.notdef) when none does or the
    // index is not below numGlyphs.
    uint32_t GlyphIndex(uint32_t codePoint) const;
    // The glyph's advance width in em units from hhea/hmtx; fallback when they do not give one.
    float Advance(uint32_t glyph, float fallback) const;
    // Appends the glyph's outline to path (see VPdfDecodeGlyf). False when the glyph is damaged.
    [[nodiscard]] bool DecodeGlyph(uint32_t glyph, VPdfPath& path) const;
};

// The outline of one code point in em units. Empties the path's segments, makes it a filled,
// unstroked path and sets *advance (when given) to 0.6; then, when the glyph decodes, *advance
// becomes its advance width when hhea/hmtx give one. True when the glyph was decoded (an empty
// glyph such as a space is true with no segments); false when the font is unusable or the glyph
// damaged. Nothing is cached between calls: renderers that draw many characters of one font open
// a VPdfTrueTypeFace once and use its operations, which give the same results.
[[nodiscard]] bool VPdfTrueTypeGlyphOutline(const VByteBuffer& fontProgram, uint32_t codePoint,
                                            VPdfPath& path, float* advance);

// Decodes glyph `glyph` of the glyf table into path at (xOffset, yOffset), recursing into the
// components of a composite glyph at depth + 1; *budget counts the glyphs still allowed to be
// decoded in this outline and is spent one per call. False when the index is not below
// glyphCount, depth is above 8, the budget is spent or the glyph's data is damaged.
[[nodiscard]] bool VPdfDecodeGlyf(const uint8_t* font, int64_t fontLength, uint32_t glyph,
                                  uint32_t glyphCount, bool longLoca, float scale, VPdfTableSpan loca,
                                  VPdfTableSpan glyf, float xOffset, float yOffset, VPdfPath& path,
                                  int32_t depth, int32_t* budget);

// Appends the cubic curve equal to the quadratic one from start through control to end: control
// points start + 2/3 (control - start) and end + 2/3 (control - end).
void VPdfQuadToCubic(VPdfPath& path, float startX, float startY, float controlX, float controlY, float endX,
                     float endY);

// A font name without its subset prefix: when the name is longer than 7 bytes, bytes 0 to 5 are
// capital letters A to Z and byte 6 is "+", the name from byte 7 on; else the name unchanged
// (ISO 32000-1 §9.6.4).
VString VPdfStripSubsetPrefix(const VString& name);

// The font record whose embedded program draws text in the font `name`: the first record with a
// program and a name that equals name byte for byte, or whose name equals it once both lose
// their subset prefixes. -1 when there is none, fonts is null, count is 0 or less or the name is
// empty.
int32_t VPdfFindEmbeddedFont(const VPdfFontInfo* fonts, int32_t count, const VString& name);
