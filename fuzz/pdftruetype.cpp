// Fuzzes the TrueType outline reader: the table directory, cmap subtables of every format, hmtx,
// loca and glyf, simple glyphs and composite glyphs (nesting, self-reference, truncation). The
// input is the font program; a few fixed code points are looked up and the first glyphs decoded.
// The same program, as an installed face the writers embed, is subset for those code points (its
// glyphs, composites' components, metrics and tables copied and checked).
#include "File/Document/VPdfFile/VPdfFontSubset.h"
#include "File/Document/VPdfFile/VPdfTrueType.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (256u << 10)) return 0;
    const VByteBuffer program = VByteBuffer::FromBytes(data, uint32_t(size));
    static const uint32_t kCodes[] = {0, 32, 'A', 'g', 0xE9, 0x1FA, 0xFFFF, 0x10000, 0x1F600, 0xFFFFFFFFu};
    for (uint32_t code : kCodes) {
        VPdfPath path;
        float advance = 0;
        (void)VPdfTrueTypeGlyphOutline(program, code, path, &advance);
    }
    VPdfSubsetFont subset;
    if (subset.OpenBytes(program, 0, "Fuzz") == VPdfSubsetStatus::kOk) {
        for (uint32_t code : kCodes) (void)subset.Code(code);
        VPdfSubsetObjects built;
        if (subset.Build(built) == VPdfSubsetStatus::kOk) {
            // What was built reads back as a face with the codes' glyphs.
            VPdfTrueTypeFace again;
            if (!again.Open(built.program.Data(), built.program.Size()) ||
                again.glyphCount < uint32_t(subset.CodeCount()) + 1)
                __builtin_trap();
        }
    }
    VPdfTrueTypeFace face;
    if (!face.Open(program.Data(), program.Size())) return 0;
    for (uint32_t glyph = 0; glyph < face.glyphCount && glyph < 64; ++glyph) {
        VPdfPath path;
        (void)face.DecodeGlyph(glyph, path);
        (void)face.Advance(glyph, 0.6f);
    }
    return 0;
}
