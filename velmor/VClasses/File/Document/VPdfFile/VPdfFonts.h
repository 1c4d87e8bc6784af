// Fonts of a page and the decoding of shown strings to UTF-8 (ISO 32000-1 §9.6 to §9.10): one
// VPdfPageFont per entry of a page's /Font resources, each with a map from character codes to
// Unicode built from /Encoding /Differences, the /ToUnicode CMap and, failing both, the embedded
// TrueType program's own cmap table. Glyph widths come from the font dictionary (/Widths, /W), so
// that runs are as wide as the PDF draws them.
//
// Fonts are decoded once per load: VPdfFontCache keeps the decoded data of every font dictionary by
// object number, so pages that share a font share its data. A page's entries point into the cache,
// which must outlive them.
// Internal to the engine. Nothing here fails loudly: malformed fonts leave what was gathered.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "Base/Thread/VMutex.h"
#include "File/Document/VPdfFile/VPdfCidCMap.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"
#include "File/Document/VPdfFile/VPdfType3.h"

#include <cstdint>

// Codes first .. last map to target + (code - first). A range with text >= 0 maps its single
// code to a text of several characters instead (a ligature such as "fi", ISO 32000-1 §9.10.3).
struct VPdfCodeRange {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t target = 0;
    int32_t text = -1;  // index into VPdfCodeMap::texts, -1 for none
};

// Code ranges in insertion order; the first range that holds a code wins. Ranges are added through
// AddRange and AddText only, which keep the index of one- and two-byte codes. Not copyable.
class VPdfCodeMap {
public:
    VPdfArray<VPdfCodeRange, VPdfLimits::kCodeRangesInitial, VPdfLimits::kCodeRangesMax> ranges;
    VPdfArray<VString, VPdfLimits::kCodeTextsInitial, VPdfLimits::kCodeTextsMax> texts;  // UTF-8

    VPdfCodeMap();
    ~VPdfCodeMap();
    VPdfCodeMap(const VPdfCodeMap&) = delete;
    VPdfCodeMap& operator=(const VPdfCodeMap&) = delete;
    // Appends one range; dropped silently at the limit or without memory.
    void AddRange(uint32_t first, uint32_t last, uint32_t target);
    // Maps one code to a UTF-8 text of several characters.
    void AddText(uint32_t code, const VString& utf8);
    // The first range holding code, or null.
    const VPdfCodeRange* Find(uint32_t code) const;
    int32_t Count() const { return ranges.Count(); }
    bool IsEmpty() const { return ranges.IsEmpty(); }

private:
    // A shown string is looked up code by code, and a ToUnicode map may hold thousands of ranges:
    // for codes up to 0xFFFF the first of the first kIndexedRanges ranges that holds the code is
    // kept here (-1: none of them), so that a lookup walks the ranges only past those. The codes
    // are indexed in pages of 256 (the high byte): a page is one range when a range covers it
    // whole before any other touches it, otherwise a table of 256 entries made when first needed
    // (the page of one-byte codes always has its table). A page whose table could not be made
    // is not indexed and its codes walk every range.
    static constexpr int32_t kIndexedRanges = 4096;
    struct IndexPage {
        int16_t* cells = nullptr;  // 256 entries, or null
        int16_t whole = -1;        // without cells: the range that covers the whole page, or -1
        int16_t holes = 256;       // with cells: entries still -1
        bool unindexed = false;    // the table could not be made
    };
    IndexPage pages_[256];
    int16_t firstForByte_[256];  // the cells of page 0
    void NoteRange(int32_t index);
};

// What a font dictionary decodes to, independent of the resource key it is used under.
struct VPdfFontData {
    VELMOR_HEAP_OPERATORS
    VString fontName;       // /BaseFont, else the first resource key it was used under
    VString subtype;        // /Subtype as written, may be empty
    VString encoding;       // the /Encoding name, the /BaseEncoding name, "Custom", or empty
    bool embedded = false;  // the descriptor names a font program
    bool subset = false;    // the name carries a subset prefix ("ABCDEF+")
    bool twoByte = false;   // shown strings are big-endian two-byte codes
    // The face's weight and slant, for the runs drawn in it: bold when the name holds "Bold",
    // "Black" or "Heavy", the descriptor's /FontWeight is 600 or more or its ForceBold flag is set;
    // italic when the name holds "Italic" or "Oblique" or the /ItalicAngle is not 0.
    bool bold = false;
    bool italic = false;
    // Base encoding of a one-byte font (WinAnsi, MacRoman or Standard, 256 code points, 0 for
    // undefined), null when the font names none; codes the map lacks are read through it.
    const uint16_t* baseEncoding = nullptr;
    // The encoding built into an embedded Type 1 program (its /Encoding array), 0 for undefined;
    // meaningful when hasBuiltInEncoding. Fonts that name no encoding of their own read through it.
    uint16_t builtInEncoding[256] = {};
    bool hasBuiltInEncoding = false;
    VByteBuffer fontProgram;  // the decoded /FontFile2 program, else empty
    VPdfCodeMap codeMap;

    // What drawing the glyphs needs (VPdfGlyphRun.h). The embedded program of any kind (shares
    // fontProgram's bytes for TrueType), its VPdfFontProgramKind, the descriptor's /Flags, the glyph
    // names /Differences gives (empty for codes it does not name), and for a composite font its
    // descendant's kind, /CIDToGIDMap and whether its character collection is a CJK one.
    VByteBuffer program;
    // A Type 1 or compact program that loading did not need: its stored /FlateDecode bytes (a
    // share of the file's), inflated by Program when the font is first drawn; program is empty.
    VPdfSharedBytes packedProgram;
    int32_t programKind = 0;
    uint32_t descriptorFlags = 0;
    bool hasGlyphNames = false;
    VString glyphNames[256];
    bool builtInEncodingFirst = false;  // the font reads through its program's own encoding
    bool cidType2 = false;              // the descendant is a CIDFontType2
    bool cidToGidIdentity = true;       // no /CIDToGIDMap stream: a CID is its glyph index
    VByteBuffer cidToGid;               // the /CIDToGIDMap stream, two bytes per CID
    bool cjk = false;                   // a composite font of a Chinese, Japanese or Korean collection
    VPdfType3Glyphs type3;              // a Type 3 font's glyphs, run from its glyph procedures
    VPdfCidCMap cidCMap;                // a composite font's CMap other than Identity-H/V

    // Glyph advances as the font dictionary gives them (ISO 32000-1 §9.2.4, §9.7.4.3), in
    // thousandths of an em once widthScale is applied. Without them (hasWidths false, as for the
    // standard fonts that name no widths) runs are measured by the estimate.
    struct CidWidth {
        uint32_t first = 0;
        uint32_t last = 0;
        float width = 0;
    };
    bool hasWidths = false;
    bool composite = false;          // a Type 0 font: codes are measured through cidWidths
    float byteWidth[256] = {};       // one-byte codes: /Widths from /FirstChar, else /MissingWidth
    VGrowArray<CidWidth> cidWidths;  // two-byte codes: the /W ranges, sorted by first
    float defaultWidth = 1000;       // two-byte codes in no range: /DW
    float widthScale = 1;            // Type 3: the glyph space's x scale times 1000
    // One-byte codes whose /Differences name the glyph minus, which reads as the hyphen-minus but
    // is wider: a standard font without /Widths measures them with the minus sign's width.
    uint32_t minusCodes[8] = {};
    bool NamesMinus(uint8_t code) const { return (minusCodes[code >> 5] >> (code & 31)) & 1; }
    // The advance of one code in thousandths of an em. Inline for one-byte codes, which a page of
    // text measures glyph by glyph.
    float CodeWidth(uint32_t code) const {
        if (!composite) return code < 256 ? byteWidth[code] * widthScale : 0;
        return CompositeCodeWidth(code);
    }
    float CompositeCodeWidth(uint32_t code) const;

    // Vertical writing (ISO 32000-1 §9.7.4.3): a composite font under a vertical CMap (Identity-V,
    // a predefined "-V" one, /WMode 1) stacks its glyphs downwards. Each CID's vertical advance w1
    // (negative: down) and position vector (vx, vy), from the glyph's horizontal origin to its
    // vertical one, in thousandths of an em, from /W2, else /DW2 [vy w1] and half the glyph's width.
    struct CidVertical {
        uint32_t first = 0;
        uint32_t last = 0;
        float w1 = -1000;
        float vx = 500;
        float vy = 880;
    };
    bool vertical = false;
    VGrowArray<CidVertical> cidVertical;      // the /W2 ranges, sorted by first
    float defaultVertical[2] = {880, -1000};  // /DW2
    void VerticalMetrics(uint32_t code, float* w1, float* vx, float* vy) const;
    // The characters of the collection's CIDs, for a font under a CMap of other codes than
    // characters (Shift-JIS, EUC) without /ToUnicode; empty otherwise. CidUnicode: a code's, 0 for none.
    VGrowArray<uint32_t> cidUnicode;
    uint32_t CidUnicode(uint32_t code) const;

    // The UTF-8 each one-byte code decodes to (up to four bytes, the first in the lowest byte, and
    // their count), made by BuildByteText once the fields above are complete: a page of text looks
    // up every byte, and the code map, base encoding and fallbacks give the same answer each time.
    // kByteTextLong marks a code whose text has several characters. Until it is built (or after a
    // change to the fields above, which must build it again) shown strings are decoded without it.
    static constexpr uint8_t kByteTextLong = 0xFF;
    uint32_t byteText[256] = {};
    uint8_t byteTextLength[256] = {};
    // Each one-byte code's CodeWidth / 1000 (its advance in ems), made with the texts.
    float byteAdvance[256] = {};
    bool byteTextReady = false;
    void BuildByteText();

    // The embedded program: program, or packedProgram inflated (once, whichever thread asks first;
    // empty when it does not inflate within VPdfFontBudget::kMaxProgramBytes).
    VByteBuffer Program() const;

private:
    mutable VMutex inflateLock_;
    mutable VByteBuffer inflated_;
    mutable bool inflateTried_ = false;
};

// One entry of a page's /Font dictionary.
struct VPdfPageFont {
    VString resourceKey;                 // the key "Tf" selects, e.g. "F1"
    VString fontName;                    // /BaseFont, or the key
    const VPdfFontData* data = nullptr;  // decoded font (owned by the cache); null: not a dictionary
    // VPdfStandardFontIndex of fontName (of the key when fontName is empty), as LoadPageFonts
    // finds it; kStandardUnknown for an entry made otherwise, whose reader looks it up itself.
    static constexpr int32_t kStandardUnknown = -2;
    int32_t standard = kStandardUnknown;
    int32_t objectNumber = 0;  // the font dictionary's object number; 0 when written directly
};

using VPdfPageFontArray = VPdfArray<VPdfPageFont, 8, VPdfLimits::kMaxPageFonts>;

// The decoded fonts of one load, by object number (directly written dictionaries get slots of
// their own). Not copyable; frees every font it holds.
class VPdfFontCache {
public:
    VPdfFontCache() = default;
    ~VPdfFontCache();
    VPdfFontCache(const VPdfFontCache&) = delete;
    VPdfFontCache& operator=(const VPdfFontCache&) = delete;

    // The font of object number n (> 0), or null when it has not been decoded yet.
    VPdfFontData* Find(int32_t objectNumber) const;
    // Takes ownership of data under objectNumber (0: a direct dictionary); false (data freed) at
    // the limit or without memory.
    [[nodiscard]] bool Insert(int32_t objectNumber, VPdfFontData* data);
    int32_t Count() const { return slots_.Count(); }
    // Moves into this cache every font of other, by object number (> 0), that it does not hold
    // yet; other keeps the rest. Fonts that do not fit stay with other.
    void TakeFrom(VPdfFontCache& other);

private:
    struct Slot {
        int32_t objectNumber = 0;
        VPdfFontData* data = nullptr;
    };
    VPdfArray<Slot, 8, VPdfLimits::kMaxCachedFonts> slots_;
};

// A shown string of a font whose CMap mixes one- and two-byte codes, split by its code space into
// two bytes a code (a one-byte code's high byte 0), as the rest of the engine reads a composite
// font's codes; answers the length written to out.
int32_t VPdfWidenCodes(const VPdfFontData& font, const uint8_t* bytes, int32_t length,
                       VGrowArray<uint8_t>& out);
// The UTF-8 text of a shown string in font (null: no font). Never emits invalid UTF-8: code points
// that are surrogates or above U+10FFFF come out as U+FFFD or not at all, as described in
// VPdfFonts.cpp.
VString VPdfDecodeShownString(const uint8_t* bytes, int32_t length, const VPdfPageFont* font);
// The same text appended to out.
void VPdfAppendShownString(VGrowArray<char>& out, const uint8_t* bytes, int32_t length,
                           const VPdfPageFont* font);
// A glyph name's code point (ISO 32000-1 §9.10.2: "uniXXXX", "uXXXX[XX]", one printable ASCII
// character, or a name of the Adobe Glyph List or of TeX's fonts, VPdfGlyphNameTables.h; a suffix
// from the first period on is ignored); 0 when not recognised.
uint32_t VPdfGlyphNameToUnicode(const char* name);
// The value of count characters read as hex digits (either case); 0 when any is not a hex digit.
uint32_t VPdfHexValue(const char* text, int32_t count);
// One UTF-8 step: the code point at position and its byte length 1 to 4 in *outLength. A byte that
// does not start a sequence that fits gives the byte itself, length 1.
uint32_t VPdfUtf8DecodeAt(const char* text, int32_t length, int32_t position, int32_t* outLength);
// Appends code point cp as UTF-8; surrogates and values above U+10FFFF append U+FFFD.
void VPdfAppendUtf8(VString& out, uint32_t cp);
// The letters of a Latin ligature U+FB00 to U+FB06 (ff, fi, fl, ffi, ffl, long s t, st), which the
// search compares and the writers write in its place; null for any other code point.
const char* VPdfLigatureLetters(uint32_t codePoint);
