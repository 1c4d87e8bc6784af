// Type 3 fonts (ISO 32000-1 §9.6.5): each glyph is a content stream of its own, its glyph
// procedure in /CharProcs, drawn in glyph space, which /FontMatrix maps to text space.
//
// When the font is read, every glyph procedure its encoding names is run once through the page
// interpreter onto a scratch page, and what it paints is kept as one outline in em units (y up),
// the form every other font's glyphs are drawn from (VPdfGlyphRun.h): filled paths as they are,
// stroked ones as the band the pen covers, and image masks (the bitmap glyphs of TeX's PK fonts)
// as the rectangles of their painted samples. The renderers then fill the outline in the text's
// colour, so a glyph costs its procedure once per document, not once per occurrence.
//
// What is left out: a glyph procedure longer than kMaxProcedureBytes, procedures past
// kMaxFontBytes in one font, an outline past kMaxSegments, and any glyph procedure of a Type 3 font
// read while another one is being run (a glyph that shows text in a Type 3 font, or a font that
// names itself): such glyphs are not drawn, and `refused` counts them.
//
// Colour (§9.6.5): a glyph whose procedure starts with d1 is a shape, drawn in the text's colour.
// One that starts with d0 may paint in colours of its own: what it paints before setting a colour
// is drawn in the text's colour, the rest in its own colours, each colour an outline of its own
// (`paints`). Text the procedure shows is drawn from its font's glyphs as part of the outlines.
#pragma once

#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

class VPdfParser;
class VPdfObject;
struct VPdfFontData;

namespace VPdfType3Budget {
// Decoded bytes of one glyph procedure.
inline constexpr int64_t kMaxProcedureBytes = int64_t(1) << 20;
// Decoded bytes of the glyph procedures of one font, all together.
inline constexpr int64_t kMaxFontBytes = int64_t(8) << 20;
// Segments of one glyph's outline.
inline constexpr int32_t kMaxSegments = 32768;
}  // namespace VPdfType3Budget

// The glyphs of one Type 3 font, by one-byte code.
struct VPdfType3Glyphs {
    bool present = false;  // the font is a Type 3 font whose glyph procedures were run
    int32_t refused = 0;   // glyph procedures left out at a budget or for nesting
    // Read while another font's glyph procedure ran: it has no glyphs, and the load keeps it apart
    // from the font read at the top level under the same object number.
    bool nested = false;
    int16_t outlineOf[256];  // index into outlines of each code's glyph, -1 when it has none
    float fontMatrix[6] = {0.001f, 0, 0, 0.001f, 0, 0};
    VPdfArray<VPdfPath, 8, 256> outlines;  // em units, y up; filled by nonzero winding
    // What d0 glyphs paint in colours of their own: paintsOf[outline] is the outline's stretch of
    // paints, drawn in order over it.
    struct Paint {
        VPdfPath outline;    // em units, y up, nonzero winding
        uint32_t color = 0;  // 0xRRGGBBAA
    };
    struct Span {
        int32_t first = 0;
        int32_t count = 0;
    };
    VPdfArray<Paint, 8, 4096> paints;
    Span paintsOf[256];

    VPdfType3Glyphs() {
        for (int16_t& o : outlineOf) o = -1;
    }
    // The outline of code (in the text's colour), null when it has none or an empty one.
    const VPdfPath* Outline(uint32_t code) const {
        const VPdfPath* path = code < 256 && outlineOf[code] >= 0 ? outlines.At(outlineOf[code]) : nullptr;
        return path != nullptr && !path->segments.IsEmpty() ? path : nullptr;
    }
    // The paints of code's glyph in their own colours (count of them in *count), null for none.
    const Paint* Paints(uint32_t code, int32_t* count) const {
        *count = 0;
        if (code >= 256 || outlineOf[code] < 0) return nullptr;
        const Span& span = paintsOf[outlineOf[code]];
        if (span.count <= 0) return nullptr;
        *count = span.count;
        return paints.At(span.first);
    }
};

// Runs the glyph procedures of the Type 3 font dictionary into font.type3 (font's /Differences
// names being read already). Resources the font does not have itself come from pageResources
// (ISO 32000-1 §9.6.5, Table 112 /Resources). Anything but a Type 3 font is left as it is.
void VPdfReadType3Glyphs(VPdfParser& parser, const VPdfObject& dictionary, const VPdfObject* pageResources,
                         VPdfFontData& font);
