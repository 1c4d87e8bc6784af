// Fuzzes the font program adapter: the bytes opened as a font program, every lookup kind over a
// few codes and names, and the outlines and advances of the first glyphs. Nothing may read outside
// the input, and an outline past its budget is refused. The bytes are also read as a GSUB table's
// vertical substitutions, which must come out sorted by glyph, each glyph once.
#include "File/Document/VPdfFile/VPdfFontProgram.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    VGrowArray<uint32_t> pairs;
    VPdfReadVerticalSubstitutions(data, int32_t(size), pairs);
    for (int32_t i = 2; i + 1 < pairs.Count(); i += 2)
        if (pairs[i - 2] >= pairs[i]) abort();
    VPdfFontLibrary library;
    VPdfFontProgram program;
    if (!program.Open(library, VByteBuffer::FromBytes(data, uint32_t(size)))) return 0;
    const uint32_t codes[] = {0, 0x20, 0x41, 0x61, 0xA0, 0xFF, 0x3A9, 0xF041, 0xFFFF};
    for (uint32_t code : codes) {
        (void)program.GlyphForUnicode(code);
        (void)program.GlyphForSymbolCode(code);
        (void)program.GlyphForMacCode(code);
        (void)program.GlyphForBuiltInCode(code);
    }
    for (const char* name : {"A", "fi", ".notdef", "uni0041", ""}) (void)program.GlyphForName(name);
    const int32_t count = program.GlyphCount() < 32 ? program.GlyphCount() : 32;
    for (int32_t glyph = 0; glyph < count; ++glyph) {
        VPdfPath path;
        (void)program.Outline(uint32_t(glyph), path);
        (void)program.Advance(uint32_t(glyph));
        (void)program.VerticalGlyph(uint32_t(glyph));
    }
    return 0;
}
