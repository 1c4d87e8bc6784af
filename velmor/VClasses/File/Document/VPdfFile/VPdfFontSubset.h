// Embedded font subsets for text the writers make: an installed TrueType face is chosen for the
// characters to show, each character used gets a two-byte code in order of first use, and the
// face is written as a composite font (ISO 32000-1 §9.7: Type 0 over a CIDFontType2 with
// /Identity-H codes, /CIDToGIDMap /Identity) whose /FontFile2 holds only the glyphs used, with
// their widths (/W) and a /ToUnicode map, so the text reads back and draws the same everywhere.
//
// The subset program is built here (glyf, loca, hmtx, head, hhea, maxp, post and the hinting
// tables cvt, fpgm and prep as they are); glyph ids of the subset equal the codes, so the content
// written before the subset is final stays valid. Components of composite glyphs follow their
// glyphs at the end of the subset.
//
// Tolerance: the face is the only outside input. Every offset read from it is checked against its
// table and the file (VPdfTrueTypeFace); a damaged directory, table or glyph gives kDamaged, a
// file past the budgets kTooLarge, never a read outside the bytes.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfTrueType.h"

#include <cstdint>

enum class VPdfSubsetStatus : int32_t {
    kOk = 0,
    kNotFound = 1,  // no installed face, or the file cannot be read
    kTooLarge = 2,  // the file, the subset or the number of codes is past its budget
    kDamaged = 3,   // the face's tables or a used glyph do not read
    kNoMemory = 4,
    kNotCovered = 5  // a character no installed face has
};

// A short English message for a status ("" for kOk).
const char* VPdfSubsetStatusText(VPdfSubsetStatus status);

namespace VPdfSubsetBudget {
// Bytes of a font file that is read (a collection counts whole).
inline constexpr int64_t kMaxFontFileBytes = int64_t(64) << 20;
// Bytes of one glyph's data.
inline constexpr int64_t kMaxGlyphBytes = 64 << 10;
// Bytes of a subset program.
inline constexpr int64_t kMaxSubsetBytes = int64_t(32) << 20;
// Codes of one subset (code 0 is .notdef; glyph ids are 16 bits).
inline constexpr int32_t kMaxCodes = 60000;
}  // namespace VPdfSubsetBudget

// What a built subset puts into the file.
struct VPdfSubsetObjects {
    VString baseFont;     // "ABCDEF+Name": the subset tag (ISO 32000-1 §9.6.4) and the face's name
    VByteBuffer program;  // the TrueType subset: /FontFile2 data, /Length1 its size
    VString toUnicode;    // the /ToUnicode CMap text
    VString widths;       // the /W array
    int32_t bbox[4] = {};
    int32_t ascent = 0, descent = 0, capHeight = 0, italicAngle = 0;

    // The dictionaries, given the reference texts ("12 0 R", "@Object3@" ...) of the objects
    // they point at.
    VString Type0Font(const char* descendant, const char* toUnicodeMap) const;
    // registry and ordering are the string tokens of "Adobe" and "Identity" (a writer that
    // encrypts strings passes its own).
    VString CidFont(const char* descriptor, const char* registry = "(Adobe)",
                    const char* ordering = "(Identity)") const;
    VString Descriptor(const char* fontFile) const;
    // The /FontFile2 stream's entries besides /Length and /Filter.
    VString FontFileEntries() const;
};

// One installed TrueType face, subset as characters are asked for.
class VPdfSubsetFont {
public:
    VELMOR_HEAP_OPERATORS

    VPdfSubsetFont() = default;
    VPdfSubsetFont(const VPdfSubsetFont&) = delete;
    VPdfSubsetFont& operator=(const VPdfSubsetFont&) = delete;

    // Reads face faceIndex of the file (a .ttf, or a .ttc collection) named name in the output.
    VPdfSubsetStatus OpenFile(const char* path, int32_t faceIndex, const char* name);
    // The same from bytes already read.
    VPdfSubsetStatus OpenBytes(const VByteBuffer& bytes, int32_t faceIndex, const char* name);
    bool IsOpen() const { return face_.font != nullptr; }

    // Whether the face has a glyph (other than .notdef) for the character.
    bool Has(uint32_t codePoint);
    // The character's code, its glyph entering the subset on first use; 0 when the face lacks it
    // or the subset is full.
    uint16_t Code(uint32_t codePoint);
    // The advance of the character's glyph in ems (0 when the face lacks it).
    float Advance(uint32_t codePoint);
    int32_t CodeCount() const { return codes_.Count(); }
    // Memory ran out in a lookup or a new code (the answer then was "missing"): what was shown
    // since may lack characters the face has.
    bool MemoryFailed() const { return memoryFailed_; }
    const VString& Name() const { return name_; }

    // The subset of every code given so far.
    VPdfSubsetStatus Build(VPdfSubsetObjects& out) const;

private:
    // The cached glyph of a character: kUnknown until looked up.
    uint32_t Glyph(uint32_t codePoint);

    struct Used {
        uint32_t codePoint;
        uint32_t glyph;
    };
    VByteBuffer bytes_;
    VPdfTrueTypeFace face_;
    VString name_;
    int64_t directory_ = 0;         // the face's table directory in bytes_
    VGrowArray<Used> codes_;        // code i + 1 shows codes_[i]
    VByteBuffer bmpGlyph_;          // per BMP character, 32 bits: 0 not looked up, else its glyph + 1
                                    // or all ones when the face lacks it
    VByteBuffer bmpCode_;           // per BMP character, 16 bits: its code, 0 before its first use
    VGrowArray<Used> otherGlyphs_;  // looked-up characters above the BMP
    bool memoryFailed_ = false;
};

// A font file a set may use: face 0 of path, named name in the output.
struct VPdfFaceFile {
    const char* path;
    const char* name;
};

// The installed faces for text outside the standard fonts, one subset per face used. Faces are
// tried in a fixed order (Latin, Greek and Cyrillic from DejaVu Sans, then a CJK face that
// covers those scripts too) and read only when a character needs them.
class VPdfEmbeddedFontSet {
public:
    VELMOR_HEAP_OPERATORS

    // bold: the bold face comes first where installed. faces (count of them, at most
    // kMaxSlots) replace the installed list when given.
    explicit VPdfEmbeddedFontSet(bool bold = false, const VPdfFaceFile* faces = nullptr, int32_t count = 0);
    ~VPdfEmbeddedFontSet();
    VPdfEmbeddedFontSet(const VPdfEmbeddedFontSet&) = delete;
    VPdfEmbeddedFontSet& operator=(const VPdfEmbeddedFontSet&) = delete;

    // The slot of the face that shows the character, -1 when no installed face has it.
    int32_t SlotFor(uint32_t codePoint);
    // The slot that shows every character of the text, when one face has them all; else -1.
    int32_t SlotForAll(const VString& utf8);
    // Slots in all (used or not) and the face of one (null when it does not open).
    int32_t SlotCount() const { return count_; }
    VPdfSubsetFont* Font(int32_t slot);
    // Whether a slot has given codes (its font must be written).
    bool Used(int32_t slot) const;

    // Text operators showing utf8 from the current point in the resources prefix0, prefix1 ...
    // ("/prefixN size Tf <codes> Tj " per piece): the whole text in one face when one has every
    // character, else each character in the first face that has it. *width (when given) gets the
    // advance at size. Empty with kNotCovered when a character has no face (nothing is added to
    // any subset then), or with the face's error.
    VString Showing(const VString& utf8, const char* prefix, float size, float* width,
                    VPdfSubsetStatus* status);

    // Every character the writer shows goes to an installed face, Latin included, with Liberation
    // Sans (Helvetica's metrics) tried before the others; the standard fonts keep only what no
    // face has. Called before the first lookup (afterwards the order stays as it is).
    void ShowAllText();
    bool ShowsAllText() const { return showsAll_; }

    // The first error met opening a face (kOk when none).
    VPdfSubsetStatus Error() const { return error_; }
    // Memory ran out opening a face or in one of its subsets: a writer that must give the same
    // output or none fails.
    bool MemoryFailed() const;

    static constexpr int32_t kMaxSlots = 8;

private:
    VPdfFaceFile faces_[kMaxSlots] = {};
    int32_t count_ = 0;
    VPdfSubsetStatus error_ = VPdfSubsetStatus::kOk;
    VPdfSubsetFont* fonts_[kMaxSlots] = {};
    bool tried_[kMaxSlots] = {};
    bool showsAll_ = false;
};
