// The glyphs of a text run as the content stream shows them, and the drawing of them in the
// document's own fonts.
//
// The interpreter records, for every run it makes, the shown character codes and the pen moves
// between them (TJ numbers) in a stretch of the page's glyphData, followed by a trailer with where
// the baseline starts, the size, the spacings and the font dictionary (by object number). The
// renderers read them back here: each code is placed by the font's /Widths, /W or /DW advance (ISO
// 32000-1 §9.4.4), never by a substitute's metrics, and drawn from the glyph outline the font
// program (or the face that stands in for it) gives for that code (§9.6.6.4, §9.7.4).
//
// Codes: a byte other than 0xFF is a one-byte code, or the high byte of a two-byte code whose low
// byte follows. 0xFF is an escape: 0xFF 0x00 is the code 0xFF (the high byte 0xFF of a two-byte
// code); 0xFF 0x01 and 0xFF 0x02 are followed by a pen move (float, page units along the baseline),
// the second standing for a word space.
// Tolerance: a stretch that does not lie in the page's data, whose trailer does not hash the run's
// text, or whose font the document no longer holds, is not used: the run is drawn as text.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfFontProgram.h"
#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

class VPdfFile;

// The end of one run's stretch, as read. Stored from its last bytes backwards: the flags (two
// bytes), the hash (four), the font object (one to four bytes, as many as the flags say), then, only
// when flagged, four bytes each of the baseline (else the run's y + 0.85 of its size, where the
// interpreter puts it), the start x (else the run's start), the size (else the run's font size),
// Tc, Tw (else 0) and Tz (else 1): a page holds hundreds of runs, most with the defaults.
struct VPdfGlyphRunTrailer {
    float startX = 0;        // where the baseline starts, page coordinates
    float baseline = 0;      // the baseline's y, page coordinates
    float size = 0;          // the em size, points
    float charGap = 0;       // character spacing, page units
    float wordGap = 0;       // word spacing for the one-byte code 32, page units
    float scale = 1;         // horizontal scaling (1 is 100 %)
    int32_t fontObject = 0;  // the font dictionary's object number
    uint32_t textHash = 0;   // VPdfGlyphRunHash of the run
    uint32_t flags = 0;      // kVPdfGlyphTwoByte and which fields are stored
    int32_t bytes = 0;       // the trailer's length in the stretch
};

inline constexpr uint32_t kVPdfGlyphTwoByte = 1;  // codes are two bytes
inline constexpr uint32_t kVPdfGlyphHasStart = 2;
inline constexpr uint32_t kVPdfGlyphHasSize = 4;
inline constexpr uint32_t kVPdfGlyphHasCharGap = 8;
inline constexpr uint32_t kVPdfGlyphHasWordGap = 16;
inline constexpr uint32_t kVPdfGlyphHasScale = 32;
inline constexpr uint32_t kVPdfGlyphHasBaseline = 64;
// Vertical writing (ISO 32000-1 §9.7.4.3): the glyphs stack downwards from the first glyph's
// vertical origin (startX, baseline); pen moves are distances down the column.
inline constexpr uint32_t kVPdfGlyphVertical = 128;
inline constexpr uint32_t kVPdfGlyphObjectBytesShift = 8;  // bits 8-9: the font object's bytes - 1
// The longest trailer: flags, hash, font object and six optional words.
inline constexpr int32_t kVPdfGlyphTrailerMost = 2 + 4 + 4 + 4 * 6;

// Writes trailer's stored form for run (whose box and text are final) into out, which has room for
// kVPdfGlyphTrailerMost bytes; answers its length.
int32_t VPdfWriteGlyphTrailer(const VPdfTextRun& run, const VPdfGlyphRunTrailer& trailer, uint8_t* out);
inline constexpr uint8_t kVPdfGlyphEscape = 0xFF;
inline constexpr uint8_t kVPdfGlyphLiteral = 0;
inline constexpr uint8_t kVPdfGlyphMove = 1;
inline constexpr uint8_t kVPdfGlyphSpaceMove = 2;

// A hash of a run's text and of its box and size (an FNV-style multiply over eight bytes a step,
// folded to 32 bits), so that a run changed since
// it was recorded (its text edited or redacted, or the run moved or scaled onto another page) no
// longer draws the glyphs it was recorded with.
uint32_t VPdfGlyphRunHash(const VPdfTextRun& run);

// The trailer of run's stretch in page, when it is usable; false otherwise.
[[nodiscard]] bool VPdfReadGlyphTrailer(const VPdfPage& page, const VPdfTextRun& run,
                                        VPdfGlyphRunTrailer* trailer);

// One placed glyph of a run.
struct VPdfPlacedGlyph {
    uint32_t code = 0;  // the character code as shown
    // Where the glyph's own origin lies from the run's start, page units along the baseline (x)
    // and down the glyphs' upright axis (y, 0 but in vertical writing, where x and y place the
    // glyph's horizontal origin from the column's vertical origin).
    float x = 0;
    float y = 0;
    float pen = 0;             // the pen position along the writing direction (x, or down the column)
    float advance = 0;         // how far the pen moves after it, page units
    bool spaceBefore = false;  // a pen move before it stands for a word space
};

// Per rendering: the fonts of a document opened through FreeType as runs need them, and the
// outlines of the glyphs drawn so far (within VPdfFontBudget). Not copyable; one thread.
class VPdfGlyphSource {
public:
    explicit VPdfGlyphSource(const VPdfFile& document);
    // Over the fonts of a load still in progress (a Type 3 glyph procedure that shows text).
    explicit VPdfGlyphSource(const VPdfFontCache* fonts);
    ~VPdfGlyphSource();
    VPdfGlyphSource(const VPdfGlyphSource&) = delete;
    VPdfGlyphSource& operator=(const VPdfGlyphSource&) = delete;

    // Reads run's glyphs into glyphs (emptied first) and its trailer; false (nothing to draw from
    // the document's font) when the stretch or its font is not usable.
    [[nodiscard]] bool Begin(const VPdfPage& page, const VPdfTextRun& run,
                             VGrowArray<VPdfPlacedGlyph>& glyphs, VPdfGlyphRunTrailer* trailer);
    // The outline of code in the font of the last successful Begin, in em units (y up); null when
    // the font has no glyph for it or it cannot be read. id (when given) receives a number unique
    // to this glyph within the rendering.
    const VPdfPath* Outline(uint32_t code, int32_t* id);
    // The font of the last successful Begin, null before one.
    const VPdfFontData* CurrentFont() const;
    // Where bytes [from, to) of a level run's text are drawn: the page x of the left edge of the
    // first glyph they come from and the right edge of the last (a ligature's glyph counts whole).
    // False when the run has no recorded glyphs, is turned or mirrored, or its glyphs decode to
    // other text than the run holds; callers then estimate.
    [[nodiscard]] bool TextSpan(const VPdfPage& page, const VPdfTextRun& run, int32_t from, int32_t to,
                                float* left, float* right);
    // The same for a run in any direction: how far along its baseline (page units from its start,
    // which startX and baseline receive) the first glyph of bytes [from, to) starts and the last
    // one ends; down the column for vertical writing. False as TextSpan, except that turned and
    // mirrored runs answer.
    [[nodiscard]] bool TextAlong(const VPdfPage& page, const VPdfTextRun& run, int32_t from, int32_t to,
                                 float* first, float* last, float* startX, float* baseline);

private:
    bool Read(const VPdfPage& page, const VPdfTextRun& run, VGrowArray<VPdfPlacedGlyph>& glyphs,
              VPdfGlyphRunTrailer* trailer, bool drawing);
    struct Face;
    struct Glyph;
    // The face of a font, made when first asked for; its program is opened when open is true.
    Face* FaceFor(int32_t fontObject, bool open);
    void Open(Face& face);
    uint32_t GlyphIndex(Face& face, uint32_t code) const;

    const VPdfFontCache* fonts_;
    VPdfFontLibrary library_;
    VGrowArray<Face*> faces_;
    Face* current_ = nullptr;
    VGrowArray<VPdfPlacedGlyph> spanGlyphs_;  // TextSpan's glyphs
    VGrowArray<char> piece_;                  // one glyph's text
    int32_t glyphsKept_ = 0;
    int64_t segmentsKept_ = 0;
};
