// Embedded font programs read through FreeType, the one place the engine links it: Type 1
// (/FontFile), TrueType (/FontFile2) and the compact forms of /FontFile3 (/Type1C, /CIDFontType0C,
// /OpenType), and the installed faces that stand in for fonts a document does not embed. A face
// answers glyph lookups (by name, by Unicode, by the program's own code tables) and gives a glyph's
// outline as VPdfPath segments in em units (y up, unhinted).
//
// Ownership: a VPdfFontProgram keeps a share of the program's bytes for as long as it is open, and
// belongs to the VPdfFontLibrary it was opened with, which must outlive it. Neither is locked: one
// thread at a time per library (a rendering makes its own).
// Tolerance: a program FreeType refuses, or one past the budgets below, does not open; a glyph
// that does not load, or whose outline is past its budget, gives false and the caller leaves it
// out. Nothing read from the program can make a read outside its bytes (FreeType checks them).
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

// What kind of program a font descriptor names.
enum VPdfFontProgramKind : int32_t {
    kVPdfProgramNone = 0,
    kVPdfProgramType1 = 1,     // /FontFile
    kVPdfProgramTrueType = 2,  // /FontFile2
    kVPdfProgramCff = 3,       // /FontFile3 /Type1C
    kVPdfProgramCidCff = 4,    // /FontFile3 /CIDFontType0C: glyphs are looked up by CID
    kVPdfProgramOpenType = 5,  // /FontFile3 /OpenType
};

// Budgets of the font reader.
namespace VPdfFontBudget {
// Bytes of one font program that are handed to FreeType.
inline constexpr int64_t kMaxProgramBytes = int64_t(32) << 20;
// Points of one glyph's outline; a glyph claiming more is refused.
inline constexpr int32_t kMaxOutlinePoints = 16384;
// Glyphs one face may have.
inline constexpr int32_t kMaxGlyphs = 65536;
// Glyph outlines one rendering keeps decoded, over all its fonts, and their segments in all.
inline constexpr int32_t kMaxCachedGlyphs = 16384;
inline constexpr int64_t kMaxCachedSegments = int64_t(4) << 20;
// Faces one rendering opens.
inline constexpr int32_t kMaxOpenFaces = 512;
}  // namespace VPdfFontBudget

// One FreeType library instance. Not copyable.
class VPdfFontLibrary {
public:
    VPdfFontLibrary() = default;
    ~VPdfFontLibrary();
    VPdfFontLibrary(const VPdfFontLibrary&) = delete;
    VPdfFontLibrary& operator=(const VPdfFontLibrary&) = delete;
    // Starts FreeType when first asked; null when it cannot start.
    void* Handle();

private:
    void* library_ = nullptr;  // FT_Library
    bool failed_ = false;      // FreeType refused to start: not tried again
};

// One opened face. Not copyable.
class VPdfFontProgram {
public:
    VPdfFontProgram() = default;
    ~VPdfFontProgram() { Close(); }
    VPdfFontProgram(const VPdfFontProgram&) = delete;
    VPdfFontProgram& operator=(const VPdfFontProgram&) = delete;

    // Opens the first face of program (any kind FreeType reads). False, closed, when FreeType
    // refuses it, it is empty or longer than kMaxProgramBytes, or it has more than kMaxGlyphs
    // glyphs or an em of 0 units.
    [[nodiscard]] bool Open(VPdfFontLibrary& library, const VByteBuffer& program);
    void Close();
    bool IsOpen() const { return face_ != nullptr; }

    int32_t GlyphCount() const { return glyphCount_; }
    // The program is a CID-keyed CFF: its glyphs are asked for by CID.
    bool CidKeyed() const { return cidKeyed_; }
    // Lookups; 0 (.notdef) when the face has no answer.
    // By PostScript glyph name (a Type 1 or CFF charset, a TrueType post table).
    uint32_t GlyphForName(const char* name) const;
    // Through the face's Unicode table (for Type 1 and CFF programs FreeType derives one from the
    // glyph names).
    uint32_t GlyphForUnicode(uint32_t codePoint) const;
    // Through a (3, 0) Microsoft symbol table: the code, then the code in the pages F000, F100 and
    // F200 (ISO 32000-1 §9.6.6.4).
    uint32_t GlyphForSymbolCode(uint32_t code) const;
    // Through a (1, 0) Macintosh Roman table.
    uint32_t GlyphForMacCode(uint32_t code) const;
    // Through the program's own encoding (a Type 1 or CFF built-in encoding).
    uint32_t GlyphForBuiltInCode(uint32_t code) const;
    bool HasSymbolTable() const { return symbolMap_ != nullptr; }
    bool HasUnicodeTable() const { return unicodeMap_ != nullptr; }
    bool HasMacTable() const { return macMap_ != nullptr; }

    // The outline of glyph (a glyph index; a CID for a CID-keyed program) in em units, y up,
    // appended to path as move, line, curve and close segments (quadratic pieces become cubic).
    // False when the glyph does not load or has more than kMaxOutlinePoints points.
    [[nodiscard]] bool Outline(uint32_t glyph, VPdfPath& path) const;
    // The glyph's advance in ems from the program (0 when it does not load).
    float Advance(uint32_t glyph) const;
    // The glyph that stands for glyph in vertical writing: the single substitutions of the face's
    // 'vrt2' feature, else its 'vert' one (OpenType GSUB, read when first asked), else glyph itself.
    uint32_t VerticalGlyph(uint32_t glyph);

private:
    uint32_t Lookup(void* map, uint32_t code) const;

    void* face_ = nullptr;           // FT_Face
    VGrowArray<uint32_t> vertical_;  // pairs glyph, vertical glyph, sorted by glyph
    bool verticalRead_ = false;
    VByteBuffer program_;  // the bytes FreeType reads from, kept alive while open
    int32_t glyphCount_ = 0;
    bool cidKeyed_ = false;
    float unitScale_ = 0.001f;          // 1 / units per em
    void* unicodeMap_ = nullptr;        // FT_CharMap of each kind, null when absent
    void* symbolMap_ = nullptr;         // (3, 0)
    void* macMap_ = nullptr;            // (1, 0)
    void* builtInMap_ = nullptr;        // an Adobe encoding (Type 1 / CFF)
    mutable void* selected_ = nullptr;  // the map FreeType has selected
};

// The single substitutions (lookup type 1, also through type 7 extensions) of the 'vrt2' features
// of an OpenType GSUB table (ISO/IEC 14496-22 §6.2), else of its 'vert' ones, into pairs (glyph,
// substitute),
// sorted by glyph, the first substitution of a glyph kept; entries that do not lie within the table
// are left out, as are more than kMaxVerticalPairs pairs.
inline constexpr int32_t kVPdfMaxVerticalPairs = 65536;
void VPdfReadVerticalSubstitutions(const uint8_t* gsub, int32_t length, VGrowArray<uint32_t>& pairs);

// The installed face that stands in for a font the document does not embed: a face of the URW
// base 35 set metric-compatible with the standard 14 (Nimbus Roman, Sans and Mono PS, Standard
// Symbols PS, D050000L), chosen from the name (its family words, "Bold", "Italic", "Oblique") and
// the descriptor's flags (ISO 32000-1 §9.8.2: FixedPitch 1, Serif 2, Symbolic 3, Italic 7,
// ForceBold 19), or a system CJK face for a composite font with a CJK character collection
// (cjk true). Gives the file's path, empty when no such face is installed.
VString VPdfSubstituteFacePath(const VString& fontName, uint32_t flags, bool bold, bool italic, bool cjk);
