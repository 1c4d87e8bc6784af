// The content-stream interpreter; see VPdfInterpreter.h.
#include "File/Document/VPdfFile/VPdfInterpreter.h"

#include "File/Document/VPdfFile/VPdfGlyphRun.h"
#include "File/Document/VPdfFile/VPdfImages.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"
#include "File/Document/VPdfFile/VPdfFunction.h"
#include "File/Document/VPdfFile/VPdfShading.h"
#include "File/Document/VPdfFile/VPdfSoftMask.h"
#include "File/Document/VPdfFile/VPdfTextSpacing.h"
#include "File/Document/VPdfFile/VPdfStandardFonts.h"
#include "File/Document/VPdfFile/VPdfStandardWidthTables.h"

#include "Base/Container/VGrowArray.h"
#include "Base/Text/VUtf.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

struct SavedState {
    float ctm[6];
    uint32_t fill;
    uint32_t stroke;
    float lineWidth;
    bool fillPattern;
    bool strokePattern;
    int32_t clip;
    const VPdfObject* fillPatternObject;
    const VPdfObject* strokePatternObject;
    uint8_t fillAlpha;
    uint8_t strokeAlpha;
    const VPdfSoftMask* softMask;
    int32_t blend;
    // The text state (ISO 32000-1 §9.3.1), part of the graphics state: the font as the page font
    // and the number of the choice that selected it (0: none selected), and its parameters.
    const VPdfPageFont* font;
    uint32_t fontChoice;
    float fontSize, leading, charSpacing, wordSpacing, horizontalScale, rise;
    int32_t renderMode;
};

// The soft masks one content stream made (the graphics state points at them until the stream ends).
struct SoftMasks {
    VGrowArray<VPdfSoftMask*> list;
    SoftMasks() = default;
    SoftMasks(const SoftMasks&) = delete;
    SoftMasks& operator=(const SoftMasks&) = delete;
    ~SoftMasks() {
        for (int32_t i = 0; i < list.Count(); ++i) delete list[i];
    }
};

// One operand as the operators read it: a number, a string's bytes, a name token as it stands in
// the data ("/" and #xx escapes included), the stand-in of an array, or some other value
// (null, boolean, dictionary, reference) that no operator reads. The bytes are the content
// data's own where they need no decoding, else a stretch of the interpreter's byte store.
struct Operand {
    int32_t kind = kVPdfNull;       // a VPdfObjectKind
    int32_t length = 0;             // kVPdfString, kVPdfName: bytes
    double number = 0;              // kVPdfNumber
    const uint8_t* data = nullptr;  // the bytes in the content data; null: at offset in the store
    int32_t offset = 0;             // the bytes' offset in the store when data is null

    bool IsNumber() const { return kind == kVPdfNumber; }
    bool IsString() const { return kind == kVPdfString; }
};

// The glyph record of the run being built (VPdfGlyphRun.h): a byte block written through a plain
// pointer, since every shown byte of a page passes through it; Room is asked before writing.
class GlyphBytes {
public:
    GlyphBytes() = default;
    ~GlyphBytes() { VFree(data_); }
    GlyphBytes(const GlyphBytes&) = delete;
    GlyphBytes& operator=(const GlyphBytes&) = delete;

    const uint8_t* Data() const { return data_; }
    int32_t Count() const { return count_; }
    bool IsEmpty() const { return count_ == 0; }
    void Clear() { count_ = 0; }
    void Truncate(int32_t n) {
        if (n >= 0 && n < count_) count_ = n;
    }
    // Room for n more bytes (doubling); false without memory or past the record's limit.
    bool Room(int64_t n) { return int64_t(count_) + n <= capacity_ || Grow(int64_t(count_) + n); }
    // Where the next byte goes, with room for n more bytes (null without it): a string's codes are
    // written through a local pointer, then Commit sets the count to where it ended.
    uint8_t* Claim(int64_t n) { return Room(n) ? data_ + count_ : nullptr; }
    void Commit(const uint8_t* end) { count_ = int32_t(end - data_); }
    // One shown byte at out, escaped; two bytes of room must have been claimed.
    static uint8_t* Put(uint8_t* out, uint8_t b) {
        *out++ = b;
        if (b == kVPdfGlyphEscape) *out++ = kVPdfGlyphLiteral;
        return out;
    }
    // Raw bytes; false (nothing written) without room.
    bool Append(const uint8_t* bytes, int32_t n) {
        if (!Room(n)) return false;
        memcpy(data_ + count_, bytes, size_t(n));
        count_ += n;
        return true;
    }

private:
    bool Grow(int64_t wanted) {
        int64_t grown = std::max<int64_t>(wanted, int64_t(capacity_) * 2 + 64);
        if (grown > kMost) grown = kMost;
        if (wanted > grown) return false;
        auto* fresh = static_cast<uint8_t*>(VRealloc(data_, uint64_t(grown)));
        if (fresh == nullptr) return false;
        data_ = fresh;
        capacity_ = int32_t(grown);
        return true;
    }

    static constexpr int64_t kMost = int64_t(1) << 30;
    uint8_t* data_ = nullptr;
    int32_t count_ = 0;
    int32_t capacity_ = 0;
};

// Items of one array operand at most, as a parsed array keeps at most.
constexpr int32_t kMaxArrayItems = VPdfLimits::kMaxContainerCapacity * 2;
// The thinnest stroke drawn, in points on the page.
constexpr float kThinnestLine = 0.25f;

struct Interpreter {
    VPdfParser& parser;
    const VPdfObject* resources;
    const VPdfPageFont* fonts;
    int32_t fontCount;
    VPdfPage& page;
    int32_t depth;

    Interpreter(VPdfParser& p, const VPdfObject* r, const VPdfPageFont* f, int32_t n, VPdfPage& pg, int32_t d)
        : parser(p), resources(r), fonts(f), fontCount(n), page(pg), depth(d) {}

    Operand stack[VPdfLimits::kMaxOperands];
    int32_t count = 0;
    // Decoded string bytes of the operands since the last operator. It never holds more than the
    // content data (no string decodes to more bytes than it occupies) and is emptied, keeping its
    // block, at every operator. The strings are decoded straight into its block: storeUsed bytes
    // of its capacity are in use.
    VGrowArray<uint8_t> store;
    int32_t storeUsed = 0;
    // The items of the last "[" operand, whose block is kept from one array to the next (a page
    // of text shows hundreds of TJ arrays); arraySlot is its place on the stack (-1: none), where
    // an empty array stands in for it.
    VGrowArray<Operand> arrayItems;
    int32_t arraySlot = -1;
    // The run being built, kept from one run to the next so that its defaults are not made anew,
    // and the UTF-8 of its text as it is gathered.
    VPdfTextRun run;
    VGrowArray<char> text;
    // Marked content (ISO 32000-1 §14.6): how deep the open sequences nest, and the outermost one
    // with /ActualText (§14.9.4): its depth (0: none open), the text, the first run it covers, and
    // where its first shown string began (for a sequence whose glyphs have no text of their own).
    int32_t markedDepth = 0;
    int32_t actualDepth = 0;
    int32_t actualStart = 0;
    VString actualValue;
    bool actualShown = false;
    float actualX = 0, actualY = 0, actualSize = 0;
    // The /ActualText of the last inline dictionary operand, for a "BDC" that follows it.
    VString inlineActualText;
    bool inlineHasActualText = false;
    // The shown codes and pen moves of the run being built (VPdfGlyphRun.h), gathered while the
    // font is one the renderers can draw from its dictionary (glyphObject > 0).
    GlyphBytes glyphs;
    int32_t glyphObject = 0;
    // A shown string's codes split by a CMap of one- and two-byte codes (CodesOf).
    VGrowArray<uint8_t> widened;
    // What a "Tf" selected: its name token (kind and bytes), the page font of that name, the font's
    // data when it decodes through its table (see AppendMeasured), and the name the runs carry.
    // The last two choices are kept, so that the same name again, or a page that goes back and
    // forth between two fonts, selects without a search.
    struct FontChoice {
        VGrowArray<uint8_t> key;
        int32_t kind = -1;  // -1: none
        const VPdfPageFont* font = nullptr;
        const VPdfFontData* byteFont = nullptr;
        int32_t standard = -1;    // a standard 14 font whose widths are known (VPdfStandardFontIndex)
        int32_t glyphObject = 0;  // the font dictionary whose glyphs runs record, 0 for none
        VString runFontName = "Helvetica";
        uint32_t number = 0;  // which choice this is (numbered from 1 as they are made), 0: none yet

        bool Matches(const Operand& o, const uint8_t* bytes) const {
            return o.kind == kind && o.length == key.Count() &&
                   (o.length == 0 || memcmp(bytes, key.Data(), size_t(o.length)) == 0);
        }
    };
    FontChoice choice;
    FontChoice previousChoice;
    uint32_t choicesMade = 0;

    float ctm[6] = {1, 0, 0, 1, 0, 0};
    uint32_t fill = 0x000000FF;
    uint32_t stroke = 0x000000FF;
    float lineWidth = 1;
    // The fill or stroke colour is a pattern or shading, which is not drawn: a path painted with
    // it is left out rather than filled in the colour that came before (black at first).
    bool fillPattern = false;
    bool strokePattern = false;
    SavedState saved[VPdfLimits::kMaxSavedStates];
    int32_t savedCount = 0;
    // The clipping region items are drawn in (VPdfPage::clips), -1 for none, and the rule of a
    // "W" (1, non-zero) or "W*" (2, even-odd) that takes effect at the next painting operator.
    int32_t clip = -1;
    int32_t pendingClip = 0;
    // The pattern a "scn" with a name chose for fills (resolved), null for none; and the matrix the
    // content stream started with, which patterns are placed in (ISO 32000-1 §8.7.2).
    const VPdfObject* fillPatternObject = nullptr;
    const VPdfObject* strokePatternObject = nullptr;  // the same for strokes ("SCN")
    float baseCtm[6] = {1, 0, 0, 1, 0, 0};
    // The constant opacities of fills (and images) and strokes, /ca and /CA of the graphics state
    // (ISO 32000-1 §11.6.4.4), which the fill and stroke colours carry as their alpha.
    uint8_t fillAlpha = 255;
    uint8_t strokeAlpha = 255;
    // The colour an uncoloured pattern's "scn" gave (its operands before the name), and whether this
    // stream is such a pattern's cell, whose own colours are ignored (ISO 32000-1 §8.7.3.3).
    uint32_t tileColor = 0x000000FF;
    uint32_t strokeTileColor = 0x000000FF;  // the same for an uncoloured stroke pattern ("SCN")
    bool colorLocked = false;
    // The soft mask in force (/SMask of the graphics state), null for none; and the masks this
    // stream made.
    const VPdfSoftMask* softMask = nullptr;
    SoftMasks masks;
    int32_t blend = kVPdfBlendNormal;  // /BM of the graphics state
    // The text runs of this text object shown in a clipping render mode, [first, end); -1: none.
    int32_t textClipFirst = -1;
    int32_t textClipEnd = -1;

    // The chosen font and its table font, as in choice.
    const VPdfPageFont* font = nullptr;
    const VPdfFontData* byteFont = nullptr;
    int32_t standardFont = -1;
    float fontSize = 12;
    float leading = 14;
    float charSpacing = 0;  // Tc and Tw, in unscaled text space units
    float wordSpacing = 0;
    // Tc and Tw in page units for the text being shown (set by BeginShow).
    float charGap = 0;
    float wordGap = 0;
    float horizontalScale = 100;
    float rise = 0;
    int32_t renderMode = 0;
    float tm[4] = {1, 0, 0, 1};
    float lx = 0, ly = 0, tx = 0, ty = 0;

    VPdfPath path;
    float curX = 0, curY = 0, startX = 0, startY = 0;

    // ---- Operands ----
    const uint8_t* Bytes(const Operand& o) const {
        return o.data != nullptr ? o.data : store.Data() + o.offset;
    }
    void Push(const Operand& value) {
        if (count == VPdfLimits::kMaxOperands) {
            memmove(stack, stack + 1, sizeof(Operand) * size_t(count - 1));
            --count;
            if (arraySlot >= 0) --arraySlot;
        }
        stack[count++] = value;
    }
    void PushNumber(double number) {
        if (count == VPdfLimits::kMaxOperands) {
            memmove(stack, stack + 1, sizeof(Operand) * size_t(count - 1));
            --count;
            if (arraySlot >= 0) --arraySlot;
        }
        Operand& o = stack[count++];
        o.kind = kVPdfNumber;
        o.number = number;
    }
    void PushKind(int32_t kind) {
        Operand o;
        o.kind = kind;
        Push(o);
    }
    void ClearOperands() {
        count = 0;
        arraySlot = -1;
        storeUsed = 0;
    }
    // A literal string (the lexer at its "(") as VPdfLexer::ReadLiteralString reads it, into o.
    void ReadLiteral(VPdfLexer& lexer, Operand& o) {
        ++lexer.position;
        o.kind = kVPdfString;
        bool escaped = false;
        bool closed = false;
        const int32_t end = lexer.LiteralStringEnd(&escaped, &closed);
        if (!escaped) {
            o.data = lexer.data + lexer.position;
            o.length = end - lexer.position - (closed ? 1 : 0);
            lexer.position = end;
            return;
        }
        o.offset = storeUsed;
        if (!store.Reserve(int64_t(storeUsed) + (end - lexer.position))) {
            lexer.position = end;  // as ReadLiteralString answers without memory: no bytes
            o.data = lexer.data;
            return;
        }
        o.length = lexer.ReadLiteralStringInto(store.Data() + storeUsed);
        storeUsed += o.length;
    }
    // A hex string (the lexer at its "<"), into o.
    void ReadHex(VPdfLexer& lexer, Operand& o) {
        ++lexer.position;
        o.kind = kVPdfString;
        o.offset = storeUsed;
        if (!store.Reserve(int64_t(storeUsed) + lexer.HexStringRoom())) {
            (void)lexer.ReadHexStringInto(nullptr);
            o.data = lexer.data;
            return;
        }
        o.length = lexer.ReadHexStringInto(store.Data() + storeUsed);
        storeUsed += o.length;
    }
    // A name (the lexer at its "/"), into o: the token as it stands.
    static void ReadName(VPdfLexer& lexer, Operand& o) {
        // The "/" and the regular bytes after it (ISO 32000-1 §7.3.5), as NextTokenSpan reads them.
        int32_t end = lexer.position + 1;
        while (end < lexer.length && VPdfIsRegular(lexer.data[end])) ++end;
        o.kind = kVPdfName;
        o.data = lexer.data + lexer.position;
        o.length = end - lexer.position;
        lexer.position = end;
    }
    // Any other value (null, boolean, number, dictionary, array, reference), parsed as
    // VPdfObject::Parse reads it at depth; only its kind and number are kept.
    static void ReadOther(VPdfLexer& lexer, int32_t depth, Operand& o) {
        const VPdfObject value = VPdfObject::Parse(lexer, depth, 0, 0);
        o.kind = value.kind == kVPdfString || value.kind == kVPdfName ? kVPdfNull : value.kind;
        o.number = value.number;
    }
    // Reads a "[" operand as VPdfObject::Parse reads an array (the lexer at its "["), into
    // arrayItems: strings and numbers read here, every other item through the parser.
    void PushArray(VPdfLexer& lexer) {
        ++lexer.position;
        arrayItems.Clear();
        const uint8_t* data = lexer.data;
        for (;;) {
            lexer.SkipWhitespace();
            if (lexer.AtEnd()) break;
            const int32_t before = lexer.position;
            const uint8_t c = data[before];
            if (c == ']') {
                ++lexer.position;
                break;
            }
            Operand item;
            if (c == '(') {
                ReadLiteral(lexer, item);
            } else if (c == '<' && !(before + 1 < lexer.length && data[before + 1] == '<')) {
                ReadHex(lexer, item);
            } else if (c == '/') {
                ReadName(lexer, item);
            } else if (!ReadNumberItem(lexer, item)) {
                ReadOther(lexer, 1, item);
            }
            if (arrayItems.Count() < kMaxArrayItems) (void)arrayItems.Push(item);
            if (lexer.position == before) break;
        }
        PushKind(kVPdfArray);
        arraySlot = count - 1;
    }
    // A number item of an array (ISO 32000-1 §7.3.3), unless it starts "n g R" (§7.3.10), which is
    // left to the parser; false, with the position unchanged, for anything else.
    static bool ReadNumberItem(VPdfLexer& lexer, Operand& o) {
        const int32_t before = lexer.position;
        bool digitsOnly = false;
        if (!lexer.ReadShortNumber(&o.number, &digitsOnly)) {
            bool isNumber = false;
            (void)lexer.NextTokenOrNumber(&isNumber, &o.number, &digitsOnly);
            if (!isNumber) {
                lexer.position = before;
                return false;
            }
        }
        if (digitsOnly) {
            const int32_t after = lexer.position;
            lexer.SkipWhitespace();
            // Only digits can start the generation number.
            if (lexer.position < lexer.length && uint32_t(lexer.data[lexer.position]) - '0' <= 9) {
                const VPdfTokenSpan generation = lexer.NextTokenSpan();
                const bool reference = generation.IsDigits() && lexer.NextTokenSpan().Equals("R");
                if (reference) {
                    lexer.position = before;
                    return false;
                }
            }
            lexer.position = after;
        }
        o.kind = kVPdfNumber;
        return true;
    }
    // The array operand i counted from the top: its items, or null when it is not the last array
    // read (the stand-ins of earlier arrays are empty) or not an array at all.
    const VGrowArray<Operand>* ArrayTop(int32_t i) const {
        return count - 1 - i == arraySlot ? &arrayItems : nullptr;
    }
    // Operand i counted from the top (0 = last).
    const Operand& Top(int32_t i) const { return stack[count - 1 - i]; }
    float Num(int32_t i, float fallback = 0) const {
        const Operand& o = Top(i);
        return o.IsNumber() && std::isfinite(o.number) ? float(o.number) : fallback;
    }
    // As VPdfObject::AsText: a name's text, or a non-empty string's bytes as text; otherwise empty.
    VString AsText(const Operand& o) const {
        if (o.kind == kVPdfName) return VPdfDecodeNameToken(Bytes(o), o.length);
        if (o.kind == kVPdfString && o.length > 0) return VString::FromBytes(Bytes(o), o.length);
        return VString();
    }

    // ---- Coordinates ----
    float MapX(float x, float y) const { return x * ctm[0] + y * ctm[2] + ctm[4]; }
    float MapY(float x, float y) const { return page.height - (x * ctm[1] + y * ctm[3] + ctm[5]); }

    void AddSegment(int32_t kind, float a, float b, float c, float d, float e, float f) {
        (void)path.AddSegment(kind, a, b, c, d, e, f);
    }

    // The path's points are in page space, so its width must be too: "w" sets it in user space,
    // which a figure placed at a tenth of its size draws ten times too thick otherwise. The
    // matrix's mean scale (the root of its determinant) stands for both directions; a width that
    // comes out thinner than the thinnest line drawn keeps that thinnest width.
    float PageLineWidth() const {
        const double scale = std::sqrt(std::fabs(double(ctm[0]) * ctm[3] - double(ctm[1]) * ctm[2]));
        const double width = lineWidth * scale;
        if (!std::isfinite(width) || width > 1e6) return lineWidth;
        return width < kThinnestLine ? kThinnestLine : float(width);
    }

    void Paint(bool strokeIt, bool fillIt, bool close, bool evenOdd = false) {
        if (close) AddSegment(kVPdfSegmentClose, 0, 0, 0, 0, 0, 0);
        if (fillIt && fillPattern && path.segments.Count() > 0) {
            path.evenOdd = evenOdd;
            FillWithPattern();
        }
        if (path.segments.Count() > 0 && ((strokeIt && !strokePattern) || (fillIt && !fillPattern))) {
            path.stroke = strokeIt && !strokePattern;
            path.fill = fillIt && !fillPattern;
            path.lineWidth = PageLineWidth();
            path.strokeColor = stroke;
            path.fillColor = fill;
            path.evenOdd = evenOdd;
            path.clip = clip;
            path.blend = blend;
            if (softMask != nullptr && path.fill) {
                // A masked fill is a picture fill of its colour under the mask; its stroke stays as it is.
                VPdfPath masked;
                if (masked.Assign(path) && VPdfMaskFlatFill(masked, page, *softMask)) {
                    masked.stroke = false;
                    path.fill = false;
                    if (!page.AddPath(masked) && page.paths.Count() < VPdfLimits::kPathsMax)
                        parser.memoryShort = true;
                }
            }
            // A stroke under a soft mask is drawn in a group of its own that the mask applies to.
            const int32_t masked = path.stroke ? OpenMaskGroup() : -1;
            if ((path.fill || path.stroke) && !page.AddPath(path) &&
                page.paths.Count() < VPdfLimits::kPathsMax)
                parser.memoryShort = true;
            CloseGroup(masked);
        }
        if (strokeIt && strokePattern && path.segments.Count() > 0) StrokeWithPattern();
        EndPath();
    }

    // ---- Transparency groups (VPdfGroup) ----
    // Opens a group over the items added from now on, within the innermost group still open;
    // its index, or -1 when none is opened (at the limits of count or nesting, or without memory:
    // the items are then drawn one by one).
    int32_t OpenGroup(uint8_t alpha, int32_t mode, const VPdfSoftMask* mask, bool isolated, bool knockout) {
        int32_t parent = -1;
        for (int32_t g = page.groups.Count() - 1; g >= 0 && parent < 0; --g)
            if (page.groups[g].pathEnd < 0) parent = g;
        int32_t nesting = 0;
        for (int32_t g = parent; g >= 0; g = page.groups[g].parent) ++nesting;
        if (nesting >= VPdfLimits::kMaxGroupDepth) return -1;
        VPdfGroup* group = page.groups.AppendDefault();
        if (group == nullptr) {
            if (page.groups.Count() < VPdfLimits::kGroupsMax) parser.memoryShort = true;
            return -1;
        }
        group->parent = parent;
        group->pathFirst = page.paths.Count();
        group->imageFirst = page.images.Count();
        group->textFirst = page.textRuns.Count();
        group->pathEnd = group->imageEnd = group->textEnd = -1;  // open
        group->alpha = alpha;
        group->blend = mode;
        group->isolated = isolated;
        group->knockout = knockout;
        if (mask != nullptr) {
            group->maskValues = mask->values;
            group->maskWidth = mask->width;
            group->maskHeight = mask->height;
            group->maskLeft = mask->left;
            group->maskTop = mask->top;
            group->maskScale = mask->scale;
            group->maskOutside = mask->outside;
        }
        return page.groups.Count() - 1;
    }
    // A group for the one item about to be added under the soft mask in force; -1 without a mask.
    int32_t OpenMaskGroup() {
        return softMask != nullptr ? OpenGroup(255, kVPdfBlendNormal, softMask, true, false) : -1;
    }
    // Ends group g (from OpenGroup; -1 does nothing) after the items added since it opened. A group
    // that holds nothing and is the last one is dropped.
    void CloseGroup(int32_t g) {
        VPdfGroup* group = page.groups.At(g);
        if (group == nullptr) return;
        group->pathEnd = page.paths.Count();
        group->imageEnd = page.images.Count();
        group->textEnd = page.textRuns.Count();
        if (g == page.groups.Count() - 1 && group->pathEnd == group->pathFirst &&
            group->imageEnd == group->imageFirst && group->textEnd == group->textFirst)
            page.groups.Truncate(g);
    }

    // ---- Shadings ----
    // The shading-space-to-page matrix for a shading in the space of matrix m (a b c d e f).
    void ToPage(const float* m, float* out) const {
        const float t[6] = {m[0], -m[1], m[2], -m[3], m[4], page.height - m[5]};
        memcpy(out, t, sizeof t);
    }
    // "sh": the shading over the current clipping region, in the current space.
    void PaintShading(const VString& name) {
        if (resources == nullptr) return;
        const VPdfObject* shadings = parser.Resolve(resources->DictFind("Shading"));
        if (shadings == nullptr || !shadings->IsDictionary()) return;
        float toPage[6];
        ToPage(ctm, toPage);
        if (VPdfAddShadedPath(parser, page, shadings->DictFind(name.Data()), toPage, nullptr, clip, false,
                              fillAlpha))
            MaskLastPath();
    }
    // A fill of the path with the chosen pattern: a shading pattern (type 2) or tiles (type 1).
    void FillWithPattern() { PaintPattern(fillPatternObject, tileColor, fillAlpha, -2); }
    // The stroke of the path in the stroke pattern: the area the stroke covers (its outline, filled
    // by the non-zero rule) is filled with the pattern (ISO 32000-1 §8.7.3.1).
    void StrokeWithPattern() {
        VPdfPath outline;
        if (!VPdfStrokeOutline(path, PageLineWidth(), outline)) return;
        const int32_t pendingBefore = pendingClip;
        pendingClip = 0;
        std::swap(path, outline);
        PaintPattern(strokePatternObject, strokeTileColor, strokeAlpha, -2);
        std::swap(path, outline);
        pendingClip = pendingBefore;
    }
    // Text run index shown in a pattern (its own colour made invisible): its glyphs become a
    // clipping region the pattern is painted in, over the run's box.
    void FillTextWithPattern(int32_t index) {
        const VPdfTextRun* shown = page.textRuns.At(index);
        if (shown == nullptr) return;
        VPdfPath region;
        region.stroke = region.fill = false;
        region.evenOdd = false;
        region.clip = clip;
        region.textFirst = index;
        region.textCount = 1;
        const int32_t added = page.AddClip(region);
        if (added < 0) return;
        float box[4];
        VPdfTextRunBounds(*shown, box);
        VPdfPath area;
        if (!area.AddRect(box[0], box[1], box[2] - box[0], box[3] - box[1])) return;
        std::swap(path, area);
        const int32_t before = page.paths.Count();
        PaintPattern(fillPatternObject, tileColor, fillAlpha, added);
        std::swap(path, area);
        // Readers that draw flat colours and no clips (the writers) would paint the run's whole box in
        // the shading's mean colour: its flat colour is made clear (the picture is what is drawn).
        for (int32_t i = before; i < page.paths.Count(); ++i)
            if (!page.paths[i].fillPixels.IsEmpty()) page.paths[i].fillColor &= 0xFFFFFF00u;
    }
    // Paints pattern over the path: within the path's inside (by its rule) when region is -2, else
    // over the path's bounds within clipping region `region`. tint is an uncoloured pattern's colour.
    void PaintPattern(const VPdfObject* pattern, uint32_t& tint, uint8_t alpha, int32_t region) {
        if (pattern == nullptr || !pattern->IsDictionary()) return;
        const VPdfObject* type = parser.Resolve(pattern->DictFind("PatternType"));
        if (type == nullptr || !type->IsNumber() || (type->number != 1 && type->number != 2)) return;
        float m[6] = {1, 0, 0, 1, 0, 0};
        (void)VPdfReadNumbers(parser, pattern->DictFind("Matrix"), m, 6);
        float placed[6], toPage[6];
        Concat(placed, m, baseCtm);
        if (type->number == 1) return FillWithTiles(*pattern, placed, tint, alpha, region);
        ToPage(placed, toPage);
        if (VPdfAddShadedPath(parser, page, pattern->DictFind("Shading"), toPage, &path,
                              region == -2 ? clip : region, true, alpha))
            MaskLastPath();
    }
    // A tiling pattern (ISO 32000-1 §8.7.3): the cell's content drawn once a tile over the path's
    // bounds, XStep and YStep apart in pattern space (placed maps it to user space), clipped to the
    // path. An uncoloured pattern (PaintType 2) draws in the colour "scn" gave with it. Past
    // kMaxPatternTiles tiles the fill is left out.
    void FillWithTiles(const VPdfObject& pattern, const float* placed, uint32_t& tint, uint8_t alpha,
                       int32_t intoRegion) {
        if (!pattern.IsStream() || depth + 1 > VPdfLimits::kMaxFormDepth) return;
        float box[4], step[2] = {0, 0};
        const VPdfObject* steps[2] = {parser.Resolve(pattern.DictFind("XStep")),
                                      parser.Resolve(pattern.DictFind("YStep"))};
        for (int32_t k = 0; k < 2; ++k)
            if (steps[k] != nullptr && steps[k]->IsNumber() && std::isfinite(float(steps[k]->number)))
                step[k] = float(steps[k]->number);
        if (VPdfReadNumbers(parser, pattern.DictFind("BBox"), box, 4) != 4 || step[0] == 0 || step[1] == 0)
            return;
        // Pattern space to page coordinates, and back.
        float toPage[6];
        ToPage(placed, toPage);
        const double det = double(toPage[0]) * toPage[3] - double(toPage[1]) * toPage[2];
        if (!(std::fabs(det) > 1e-12)) return;
        // The path's bounds in page coordinates, then in pattern space.
        float bounds[4];
        if (!VPdfPathBounds(path, bounds)) return;
        const float minX = bounds[0], minY = bounds[1], maxX = bounds[2], maxY = bounds[3];
        double lo[2] = {1e30, 1e30}, hi[2] = {-1e30, -1e30};
        const float cornersX[4] = {minX, maxX, maxX, minX}, cornersY[4] = {minY, minY, maxY, maxY};
        for (int32_t k = 0; k < 4; ++k) {
            const double X = cornersX[k] - toPage[4], Y = cornersY[k] - toPage[5];
            const double u = (X * toPage[3] - Y * toPage[2]) / det, v = (Y * toPage[0] - X * toPage[1]) / det;
            lo[0] = std::min(lo[0], u), hi[0] = std::max(hi[0], u), lo[1] = std::min(lo[1], v),
            hi[1] = std::max(hi[1], v);
        }
        const double xs = std::fabs(step[0]), ys = std::fabs(step[1]);
        const double i0 = std::floor((lo[0] - std::max(box[0], box[2])) / xs),
                     i1 = std::ceil((hi[0] - std::min(box[0], box[2])) / xs);
        const double j0 = std::floor((lo[1] - std::max(box[1], box[3])) / ys),
                     j1 = std::ceil((hi[1] - std::min(box[1], box[3])) / ys);
        if (!((i1 - i0 + 1) * (j1 - j0 + 1) <= double(VPdfLimits::kMaxPatternTiles))) return;
        const VByteBuffer data = parser.LoadContentData(pattern);
        if (data.IsEmpty()) return;
        // The path becomes the region the tiles are drawn in, unless the caller gave one.
        int32_t region = intoRegion;
        if (region == -2) {
            path.clip = clip;
            path.stroke = path.fill = false;
            region = page.AddClip(path);
        }
        if (region < 0) return;
        const VPdfObject* own = parser.Resolve(pattern.DictFind("Resources"));
        const VPdfObject* cellResources = own != nullptr && own->IsDictionary() ? own : resources;
        const VPdfObject* paint = parser.Resolve(pattern.DictFind("PaintType"));
        const bool uncoloured = paint != nullptr && paint->IsNumber() && paint->number == 2;
        const VPdfObject* cellBox = parser.Resolve(pattern.DictFind("BBox"));
        const int32_t outer = clip;
        const int32_t firstRun = page.textRuns.Count();
        for (double j = j0; j <= j1; ++j)
            for (double i = i0; i <= i1; ++i) {
                const float shift[6] = {1, 0, 0, 1, float(i * xs), float(j * ys)};
                float start[6];
                Concat(start, shift, placed);
                // Each cell is clipped to its /BBox (ISO 32000-1 §8.7.3.1), within the path.
                clip = region;
                const int32_t cellClip = FormBoxClip(cellBox, start);
                clip = outer;
                RunNested(parser, data, cellResources, fonts, fontCount, page, depth + 1, start, cellClip,
                          uncoloured ? &tint : nullptr, softMask, alpha, alpha);
            }
        // Text in a cell is part of the pattern's picture, repeated a tile over: it is drawn but read
        // as no text (page text, search and the text layer take an empty actual text for it).
        for (int32_t i = firstRun; i < page.textRuns.Count(); ++i) {
            VPdfTextRun& run = page.textRuns[i];
            if (run.HasActualText()) continue;
            run.actualFor = run.text;
            run.actualText = VString();
        }
    }
    // The soft mask over the picture of the path just added (a shading).
    void MaskLastPath() {
        if (page.paths.IsEmpty()) return;
        VPdfPath& added = page.paths[page.paths.Count() - 1];
        added.blend = blend;
        if (softMask == nullptr) return;
        added.gradient = VPdfGradient();  // the mask changes the picture, which the gradient no longer is
        VPdfMaskPixels(added.fillPixels.MutableData(), added.fillPixelWidth, added.fillPixelHeight,
                       added.fillBox, *softMask);
    }
    const VPdfObject* ChoosePattern(const Operand& name) {
        if (resources == nullptr) return nullptr;
        const VPdfObject* patterns = parser.Resolve(resources->DictFind("Pattern"));
        if (patterns == nullptr || !patterns->IsDictionary()) return nullptr;
        return parser.Resolve(patterns->DictFind(AsText(name).Data()));
    }
    // The colour of an uncoloured pattern: the numbers before the name (1 gray, 3 RGB, 4 CMYK).
    uint32_t PatternTint(uint8_t alpha) const {
        int32_t numbers = 0;
        while (numbers + 1 < count && Top(numbers + 1).IsNumber()) ++numbers;
        uint32_t tint = 0x000000FF;
        if (numbers >= 4) tint = Cmyk(Num(4), Num(3), Num(2), Num(1));
        else if (numbers == 3) tint = VPdfPackColor(Num(3), Num(2), Num(1), 1);
        else if (numbers >= 1) tint = Gray(Num(1));
        return (tint & 0xFFFFFF00u) | alpha;
    }

    // "ET" after text in the clipping render modes: the glyphs shown become the clipping region
    // within the current one.
    void EndTextClip() {
        if (textClipFirst < 0) return;
        VPdfPath region;
        region.stroke = region.fill = false;
        region.evenOdd = false;
        region.clip = clip;
        region.textFirst = textClipFirst;
        region.textCount = textClipEnd - textClipFirst;
        textClipFirst = textClipEnd = -1;
        const int32_t added = page.AddClip(region);
        if (added >= 0) clip = added;
    }

    // The end of a path: a "W" or "W*" before the painting operator makes the path, as it was
    // before painting, the new clipping region within the current one (ISO 32000-1 §8.5.4).
    void EndPath() {
        if (pendingClip != 0) {
            path.evenOdd = pendingClip == 2;
            path.clip = clip;
            path.stroke = path.fill = false;
            // An empty path clips everything away: a region without segments does so.
            const int32_t region = page.AddClip(path);
            if (region >= 0) clip = region;
            else if (page.clips.Count() < VPdfLimits::kClipsMax) parser.memoryShort = true;
            pendingClip = 0;
        }
        path.Clear();
    }

    void SetFill(uint32_t color) {
        if (colorLocked) return;
        fill = (color & 0xFFFFFF00u) | fillAlpha;
        fillPattern = false;
    }
    void SetStroke(uint32_t color) {
        if (colorLocked) return;
        stroke = (color & 0xFFFFFF00u) | strokeAlpha;
        strokePattern = false;
    }
    // "gs": the opacities and line width of a named graphics state parameter dictionary.
    void SetGraphicsState(const VString& name) {
        if (resources == nullptr) return;
        const VPdfObject* states = parser.Resolve(resources->DictFind("ExtGState"));
        if (states == nullptr || !states->IsDictionary()) return;
        const VPdfObject* state = parser.Resolve(states->DictFind(name.Data()));
        if (state == nullptr || !state->IsDictionary()) return;
        auto opacity = [&](const char* key, uint8_t* alpha) {
            const VPdfObject* v = parser.Resolve(state->DictFind(key));
            if (v == nullptr || !v->IsNumber() || !std::isfinite(v->number)) return false;
            *alpha = uint8_t(std::clamp(v->number, 0.0, 1.0) * 255 + 0.5);
            return true;
        };
        if (opacity("ca", &fillAlpha)) fill = (fill & 0xFFFFFF00u) | fillAlpha;
        if (opacity("CA", &strokeAlpha)) stroke = (stroke & 0xFFFFFF00u) | strokeAlpha;
        // /BM: a name, or an array of which the first mode known is used (ISO 32000-1 §11.6.3).
        const VPdfObject* mode = parser.Resolve(state->DictFind("BM"));
        if (mode != nullptr && mode->IsName()) blend = VPdfBlendModeFromName(mode->name.Data());
        for (int32_t k = 0; mode != nullptr && mode->IsArray() && k < mode->itemCount; ++k) {
            const VPdfObject* item = parser.Resolve(mode->Item(k));
            if (item == nullptr || !item->IsName()) continue;
            blend = VPdfBlendModeFromName(item->name.Data());
            if (blend != kVPdfBlendNormal || item->IsName("Normal") || item->IsName("Compatible")) break;
        }
        const VPdfObject* mask = parser.Resolve(state->DictFind("SMask"));
        if (mask != nullptr && mask->IsName("None")) softMask = nullptr;
        else if (mask != nullptr && mask->IsDictionary()) SetSoftMask(*mask);
        const VPdfObject* width = parser.Resolve(state->DictFind("LW"));
        if (width != nullptr && width->IsNumber() && std::isfinite(width->number) && width->number >= 0)
            lineWidth = float(width->number);
    }
    // A soft mask dictionary (ISO 32000-1 §11.6.5.2): its group /G drawn, in the current space,
    // into a page of its own, then made a mask. A mask that cannot be made leaves none in force.
    void SetSoftMask(const VPdfObject& mask) {
        softMask = nullptr;
        const VPdfObject* group = parser.Resolve(mask.DictFind("G"));
        if (group == nullptr || !group->IsStream() || depth + 1 > VPdfLimits::kMaxFormDepth) return;
        const VByteBuffer data = parser.LoadContentData(*group);
        VPdfPage drawn;
        drawn.width = page.width;
        drawn.height = page.height;
        float start[6];
        memcpy(start, ctm, sizeof start);
        float m[6];
        if (VPdfReadNumbers(parser, group->DictFind("Matrix"), m, 6) == 6) Concat(start, m, ctm);
        const VPdfObject* own = parser.Resolve(group->DictFind("Resources"));
        if (!data.IsEmpty())
            RunNested(parser, data, own != nullptr && own->IsDictionary() ? own : resources, fonts, fontCount,
                      drawn, depth + 1, start, -1, nullptr, nullptr, 255, 255, kVPdfBlendNormal, this);
        const VPdfObject* type = parser.Resolve(mask.DictFind("S"));
        const bool luminosity = type == nullptr || !type->IsName("Alpha");
        float backdrop[4] = {0, 0, 0, 0};
        const int32_t given = VPdfReadNumbers(parser, mask.DictFind("BC"), backdrop, 4);
        const float level =
            given == 1   ? backdrop[0]
            : given == 3 ? 0.30f * backdrop[0] + 0.59f * backdrop[1] + 0.11f * backdrop[2]
            : given == 4
                ? (1 - backdrop[3]) * (1 - (0.30f * backdrop[0] + 0.59f * backdrop[1] + 0.11f * backdrop[2]))
                : 0;
        VPdfSoftMask* made = new (std::nothrow) VPdfSoftMask;
        if (made == nullptr) return;
        if (!masks.list.Push(made)) {
            delete made;
            return;
        }
        if (!VPdfBuildSoftMask(drawn, luminosity, level, *made)) return;
        // /TR: a function of one input and output that maps each mask value (ISO 32000-1 §11.6.5.2);
        // /Identity or a function these readers do not take leaves the values.
        const VPdfObject* transfer = parser.Resolve(mask.DictFind("TR"));
        VPdfFunction function;
        if (transfer != nullptr && !transfer->IsName("Identity") &&
            VPdfReadFunction(parser, transfer, function)) {
            uint8_t table[256];
            bool mapped = true;
            for (int32_t v = 0; v < 256 && mapped; ++v) {
                const float in = float(v) / 255;
                float out[8] = {0};
                mapped = function.Evaluate(&in, out) && std::isfinite(out[0]);
                table[v] = uint8_t(std::clamp(out[0], 0.0f, 1.0f) * 255 + 0.5f);
            }
            if (mapped && !VPdfTransferSoftMask(*made, table)) return;
        }
        softMask = made;
    }
    static uint32_t Gray(float v) { return VPdfPackColor(v, v, v, 1); }
    static uint32_t Cmyk(float c, float m, float y, float k) {
        return VPdfPackColor((1 - c) * (1 - k), (1 - m) * (1 - k), (1 - y) * (1 - k), 1);
    }
    uint32_t ColorFromOperands() const {
        int32_t numbers = 0;
        while (numbers < count && Top(numbers).IsNumber()) ++numbers;
        if (numbers >= 4) return Cmyk(Num(3), Num(2), Num(1), Num(0));
        if (numbers == 3) return VPdfPackColor(Num(2), Num(1), Num(0), 1);
        if (numbers >= 1) return Gray(Num(0));
        return 0x000000FF;
    }

    // ---- Text ----
    void NextLine(float dx, float dy) {
        lx = dx * tm[0] + dy * tm[2] + lx;
        ly = dx * tm[1] + dy * tm[3] + ly;
        tx = lx;
        ty = ly;
    }
    // The text and page matrices together: text space to page space, y up. (a, b) is where the
    // baseline runs, (c, d) the glyphs' upward axis.
    void TextAxes(float& a, float& b, float& c, float& d) const {
        a = tm[0] * ctm[0] + tm[1] * ctm[2];
        b = tm[0] * ctm[1] + tm[1] * ctm[3];
        c = tm[2] * ctm[0] + tm[3] * ctm[2];
        d = tm[2] * ctm[1] + tm[3] * ctm[3];
    }
    // The length of (a, b): std::hypot, which gives exactly |a| or |b| when the other is zero, as
    // it is for level text; that case skips the call, which is slow next to the rest of a run.
    static float Length(float a, float b) {
        if (b == 0) return std::fabs(a);
        if (a == 0) return std::fabs(b);
        return std::hypot(a, b);
    }
    // How much the text and page matrices enlarge text space: the height of the glyphs across the
    // baseline, which is |d| for level text and stays the font's height when the text is turned.
    float TextScale() const {
        float a, b, c, d;
        TextAxes(a, b, c, d);
        const float along = Length(a, b);
        const float factor = along > 1e-6f ? std::fabs(a * d - b * c) / along : std::fabs(d);
        return factor >= 0.01f && std::isfinite(factor) ? factor : 1;
    }
    // Moves the text position w page units along the baseline: through the inverse of the page
    // matrix, so that a turned or scaled line goes on where its previous piece ended.
    void Advance(float w) {
        float a, b, c, d;
        TextAxes(a, b, c, d);
        const float along = Length(a, b);
        const float det = ctm[0] * ctm[3] - ctm[1] * ctm[2];
        if (!(along > 1e-6f) || !(std::fabs(det) > 1e-9f) || !std::isfinite(along) || !std::isfinite(det)) {
            tx += w;
            return;
        }
        const float vx = w * a / along, vy = w * b / along;
        const float dx = (ctm[3] * vx - ctm[2] * vy) / det;
        const float dy = (ctm[0] * vy - ctm[1] * vx) / det;
        if (!std::isfinite(dx) || !std::isfinite(dy)) {
            tx += w;
            return;
        }
        tx += dx;
        ty += dy;
    }
    // The glyphs' turn, slant or mirror about the baseline's start, page orientation (y down);
    // identity for level upright text.
    void GlyphMatrix(float (&m)[4]) const {
        float a, b, c, d;
        TextAxes(a, b, c, d);
        const float along = Length(a, b);
        const float scale = TextScale();
        m[0] = 1, m[1] = 0, m[2] = 0, m[3] = 1;
        if (!(along > 1e-6f) || !std::isfinite(along)) return;
        const float g[4] = {a / along, -b / along, -c / scale, d / scale};
        for (float v : g) {
            if (!std::isfinite(v)) return;
        }
        // Level text stays exactly level: only a turn or slant a reader can see is kept.
        if (std::fabs(g[0] - 1) < 1e-3f && std::fabs(g[1]) < 1e-3f && std::fabs(g[2]) < 1e-3f &&
            std::fabs(g[3] - 1) < 1e-3f)
            return;
        for (int i = 0; i < 4; ++i) m[i] = g[i];
    }
    float EffectiveSize() const {
        const float s = TextScale() * fontSize;
        return s < 4 || !std::isfinite(s) ? 10 : s;
    }
    // The size of the text about to be shown; takes the character and word spacing to page units
    // with it, since a producer that draws with a font size of 1 and a scaled matrix gives them in
    // text space units as well.
    float BeginShow() {
        const float scale = TextScale();
        charGap = charSpacing * scale;
        wordGap = wordSpacing * scale;
        if (!std::isfinite(charGap)) charGap = 0;
        if (!std::isfinite(wordGap)) wordGap = 0;
        const float size = EffectiveSize();
        if (actualDepth > 0 && !actualShown) {
            actualShown = true;
            actualX = MapX(tx, ty);
            actualY = MapY(tx, ty) - rise;
            actualSize = size;
        }
        return size;
    }
    // ---- Marked content ----
    // "BDC" with its properties operand: an inline dictionary (read by ReadDictionary) or the name
    // of one in the resources' /Properties.
    void BeginMarked(const Operand* properties) {
        if (markedDepth >= INT32_MAX - 1) return;
        ++markedDepth;
        if (actualDepth > 0 || properties == nullptr) return;
        VString value;
        bool found = false;
        if (properties->kind == kVPdfDictionary) {
            found = inlineHasActualText;
            value = inlineActualText;
        } else if (properties->kind == kVPdfName && resources != nullptr) {
            const VPdfObject* all = parser.Resolve(resources->DictFind("Properties"));
            const VPdfObject* entry = all != nullptr && all->IsDictionary()
                                          ? parser.Resolve(all->DictFind(AsText(*properties).Data()))
                                          : nullptr;
            const VPdfObject* actual =
                entry != nullptr && entry->IsDictionary() ? entry->DictFind("ActualText") : nullptr;
            if (actual != nullptr) {
                const VPdfObject* resolved = parser.Resolve(actual);
                found = resolved != nullptr && resolved->IsString();
                if (found) value = parser.GetTextString(*resolved);
            }
        }
        if (!found) return;
        actualDepth = markedDepth;
        actualStart = page.textRuns.Count();
        actualValue = std::move(value);
        actualShown = false;
    }
    void EndMarked() {
        if (markedDepth == 0) return;
        if (markedDepth == actualDepth) ApplyActualText();
        --markedDepth;
    }
    // The runs shown since the sequence began read as its text: the first holds it, the others
    // none. Glyphs shown without text of their own (no Unicode for their codes) leave no run: the
    // text then goes in an invisible run where the first of them began, as render mode 3 text does.
    void ApplyActualText() {
        actualDepth = 0;
        bool first = true;
        for (int32_t i = actualStart; i < page.textRuns.Count(); ++i) {
            VPdfTextRun& covered = page.textRuns[i];
            if (covered.text.IsEmpty()) continue;
            covered.actualFor = covered.text;
            covered.actualText = first ? actualValue : VString();
            first = false;
        }
        if (first && actualShown && !actualValue.IsEmpty() && actualSize > 0) {
            VPdfTextRun added;
            added.x = actualX;
            added.y = std::fmax(actualY - 0.85f * actualSize, 0.0f);
            added.fontSize = actualSize;
            added.lineHeight = 1.18f * actualSize;
            added.width = 0.5f * actualSize * float(actualValue.Length());
            added.color = fill & 0xFFFFFF00u;
            added.fontName = choice.runFontName;
            added.text = actualValue;
            if (!page.AddTextRunMove(added) && page.textRuns.Count() < VPdfLimits::kTextRunsMax)
                parser.memoryShort = true;
        }
        actualValue.Clear();
        actualShown = false;
    }
    // A "<<" operand: read as the parser reads a dictionary; its /ActualText is kept for "BDC".
    void ReadDictionary(VPdfLexer& lexer, Operand& o) {
        const VPdfObject value = VPdfObject::Parse(lexer, 0, 0, 0);
        o.kind = value.kind == kVPdfString || value.kind == kVPdfName ? kVPdfNull : value.kind;
        o.number = value.number;
        const VPdfObject* actual = value.IsDictionary() ? value.DictFind("ActualText") : nullptr;
        inlineHasActualText = actual != nullptr && actual->IsString();
        inlineActualText = inlineHasActualText ? parser.GetTextString(*actual) : VString();
    }
    // "Tf" with the font's name in o: the page font of that resource key, whose base font names
    // the runs (the key itself when the page has no such font or it has no name).
    void SelectFont(const Operand& o) {
        const uint8_t* bytes = Bytes(o);
        if (choice.Matches(o, bytes)) return;
        if (!previousChoice.Matches(o, bytes)) Choose(o, bytes, previousChoice);
        std::swap(choice, previousChoice);
        UseChoice();
    }
    void UseChoice() {
        font = choice.font;
        byteFont = choice.byteFont;
        standardFont = choice.standard;
        glyphObject = choice.glyphObject;
    }
    // Whether a "Tf" has selected a font. The font has no initial value (ISO 32000-1 §9.3.1,
    // Table 104): text shown before any "Tf" is an error and shows nothing, as other readers take it.
    bool FontSelected() const { return choice.number != 0; }
    // Back to the font of an earlier choice, numbered `number` (a "Q"): the choice at hand when it
    // is one of the two kept, else made again from its page font f, as the current choice (a "Tf"
    // of the same name then looks the name up again). A font the page lacked comes back under the
    // name Helvetica: its key is not kept.
    void RestoreFont(const VPdfPageFont* f, uint32_t number) {
        if (choice.number == number) return;
        if (previousChoice.number != number) {
            previousChoice.key.Clear();
            previousChoice.kind = -1;
            const VString fallback = f != nullptr ? f->resourceKey : VString("Helvetica");
            Describe(f, fallback.Data(), fallback.Length(), previousChoice);
            previousChoice.number = number;
        }
        std::swap(choice, previousChoice);
        UseChoice();
    }
    // A form's content is drawn in the graphics state of its "Do" (ISO 32000-1 §8.10.1), text
    // state included: the caller's font and text parameters.
    void InheritText(const Interpreter& from) {
        fontSize = from.fontSize;
        leading = from.leading;
        charSpacing = from.charSpacing;
        wordSpacing = from.wordSpacing;
        horizontalScale = from.horizontalScale;
        rise = from.rise;
        renderMode = from.renderMode;
        if (!from.FontSelected()) return;
        const FontChoice& c = from.choice;
        choice.font = c.font;
        choice.byteFont = c.byteFont;
        choice.standard = c.standard;
        choice.glyphObject = c.glyphObject;
        choice.runFontName = c.runFontName;
        choice.number = ++choicesMade;
        UseChoice();
    }
    // The page font of the resource key in o, whose base font names the runs (the key itself when
    // the page has no such font or it has no name), into c.
    void Choose(const Operand& o, const uint8_t* bytes, FontChoice& c) {
        // A name without #xx escapes is its bytes after the "/", compared without making its text.
        const bool plainName =
            o.kind == kVPdfName && o.length > 1 && memchr(bytes + 1, '#', size_t(o.length - 1)) == nullptr;
        VString key;
        if (!plainName) key = AsText(o);
        const char* keyBytes = plainName ? reinterpret_cast<const char*>(bytes + 1) : key.Data();
        const int32_t keyLength = plainName ? o.length - 1 : key.Length();
        const VPdfPageFont* found = nullptr;
        for (int32_t i = 0; i < fontCount; ++i) {
            const VString& candidate = fonts[i].resourceKey;
            // Keys such as "F55" and "F82" mostly differ in their last byte, compared first.
            if (candidate.Length() == keyLength &&
                (keyLength == 0 || (candidate.Data()[keyLength - 1] == keyBytes[keyLength - 1] &&
                                    memcmp(candidate.Data(), keyBytes, size_t(keyLength)) == 0))) {
                found = &fonts[i];
                break;
            }
        }
        Describe(found, keyBytes, keyLength, c);
        c.key.Clear();
        c.kind = c.key.Append(bytes, o.length) ? o.kind : -1;
        c.number = ++choicesMade;
    }
    // c for the page font f (null: the page has none of the name keyBytes), which the runs are
    // named after: its base font, else that key.
    void Describe(const VPdfPageFont* f, const char* keyBytes, int32_t keyLength, FontChoice& c) const {
        c.font = f;
        c.byteFont = nullptr;
        c.glyphObject = 0;
        // A Type 3 font's runs are recorded when its glyph procedures could be run (VPdfType3.h).
        if (c.font != nullptr && c.font->data != nullptr && c.font->objectNumber > 0 &&
            parser.fontCache != nullptr && (c.font->data->subtype != "Type3" || c.font->data->type3.present))
            c.glyphObject = c.font->objectNumber;
        if (c.font != nullptr && c.font->data != nullptr) {
            const VPdfFontData& d = *c.font->data;
            // The conditions under which VPdfAppendShownString reads one-byte codes through the table.
            if (d.byteTextReady && !d.twoByte && !(d.codeMap.IsEmpty() && d.baseEncoding == nullptr))
                c.byteFont = &d;
        }
        if (c.font != nullptr && !c.font->fontName.IsEmpty()) c.runFontName = c.font->fontName;
        else c.runFontName = VString(keyBytes, keyLength);
        // Text in a font of the standard 14 is measured with the font's own widths.
        c.standard = c.font == nullptr ? -1
                     : c.font->standard != VPdfPageFont::kStandardUnknown
                         ? c.font->standard
                         : VPdfStandardFontIndex(c.runFontName);
    }
    // A run of width page units from the text position, which then moves past it.
    void AddRun(float width, float s) {
        const float x = MapX(tx, ty);
        float y = MapY(tx, ty) - rise - 0.85f * s;
        if (y < 0) y = 0;
        GlyphMatrix(run.glyphMatrix);
        // A baseline that runs leftwards (mirrored or upside-down text) ends the box at the start.
        run.x = run.glyphMatrix[0] < 0 ? x - width : x;
        run.y = y;
        run.width = width;
        run.lineHeight = 1.18f * s;
        run.fontSize = s;
        run.vertical = false;
        FinishRun(x, MapY(tx, ty) - rise, s);
        Advance(width);
    }
    // Gives the run (its box and size set) the text state's colour, clip and font and the text
    // gathered, records its glyphs from the start of the baseline (startX, baseline), and adds it.
    void FinishRun(float startX, float baseline, float s) {
        // Invisible text (render modes 3 and 7, ISO 32000-1 §9.3.6) stays searchable but is not
        // drawn.
        run.color = renderMode == 3 || renderMode == 7 ? (fill & 0xFFFFFF00u) : fill;
        // Glyphs filled with a pattern: the run is kept invisible and the pattern painted in its
        // glyphs' shape (render modes 0, 2, 4 and 6 fill).
        const bool patternFill = fillPattern && fillPatternObject != nullptr && renderMode % 2 == 0 &&
                                 renderMode >= 0 && renderMode <= 6;
        if (patternFill) run.color &= 0xFFFFFF00u;
        run.clip = clip;
        // Runs shown in render modes 4 to 7 add their glyphs to the clip that "ET" sets.
        if (renderMode >= 4 && renderMode <= 7) {
            if (textClipFirst < 0) textClipFirst = page.textRuns.Count();
            textClipEnd = page.textRuns.Count() + 1;
        }
        run.fontName = choice.runFontName;
        run.bold = false;
        run.italic = false;
        if (font != nullptr && font->data != nullptr) {
            run.bold = font->data->bold;
            run.italic = font->data->italic;
        }
        run.text = VString(text.Data(), text.Count());
        StoreGlyphs(startX, baseline, s);
        const int32_t masked = (run.color & 0xFF) != 0 ? OpenMaskGroup() : -1;
        if (!page.AddTextRunMove(run)) {
            if (page.textRuns.Count() < VPdfLimits::kTextRunsMax) parser.memoryShort = true;
        } else if (patternFill) {
            FillTextWithPattern(page.textRuns.Count() - 1);
        }
        CloseGroup(masked);
    }
    // ---- Glyph recording (VPdfGlyphRun.h) ----
    bool Recording() const { return glyphObject > 0; }
    void ClearShown() {
        text.Clear();
        glyphs.Clear();
    }
    // The bytes of a shown string; the reader takes them two at a time for a two-byte font.
    void PutCodes(const uint8_t* bytes, int32_t length) {
        uint8_t* out = Recording() ? glyphs.Claim(int64_t(length) * 2) : nullptr;
        if (out == nullptr) return;
        for (int32_t i = 0; i < length; ++i) out = GlyphBytes::Put(out, bytes[i]);
        glyphs.Commit(out);
    }
    void PutMove(float delta, bool space) {
        if (!Recording() || !std::isfinite(delta)) return;
        uint8_t bytes[6] = {kVPdfGlyphEscape, space ? kVPdfGlyphSpaceMove : kVPdfGlyphMove};
        memcpy(bytes + 2, &delta, 4);
        (void)glyphs.Append(bytes, 6);
    }
    // Moves the gathered glyphs into the page's glyph data behind a trailer for the run about to
    // be added; the run keeps none when there are none or memory runs out.
    void StoreGlyphs(float startX, float baseline, float s) {
        run.glyphStart = 0;
        run.glyphBytes = 0;
        if (!Recording() || glyphs.IsEmpty()) {
            glyphs.Clear();
            return;
        }
        VPdfGlyphRunTrailer trailer;
        trailer.startX = startX;
        trailer.baseline = baseline;
        const float trueSize = TextScale() * fontSize;
        trailer.size = trueSize > 0 && std::isfinite(trueSize) ? trueSize : s;
        trailer.charGap = charGap;
        trailer.wordGap = wordGap;
        trailer.scale = horizontalScale / 100.0f;
        trailer.fontObject = glyphObject;
        trailer.textHash = VPdfGlyphRunHash(run);
        trailer.flags =
            font != nullptr && font->data != nullptr && font->data->twoByte ? kVPdfGlyphTwoByte : 0;
        if (run.vertical) trailer.flags |= kVPdfGlyphVertical;
        // The trailer goes behind the codes in the record, which then moves in one copy.
        uint8_t* stored = glyphs.Claim(kVPdfGlyphTrailerMost);
        if (stored == nullptr) {
            glyphs.Clear();
            return;
        }
        glyphs.Commit(stored + VPdfWriteGlyphTrailer(run, trailer, stored));
        const int64_t bytes = glyphs.Count();
        if (parser.gatheringGlyphs) {
            VGrowArray<uint8_t>& block = parser.glyphScratch;
            const int64_t from = int64_t(parser.glyphBase) + block.Count();
            if (from + bytes <= int64_t(VByteBuffer::kMaxSize) &&
                block.Append(glyphs.Data(), glyphs.Count())) {
                run.glyphStart = int32_t(from);
                run.glyphBytes = int32_t(bytes);
            }
            glyphs.Clear();
            return;
        }
        const int64_t from = page.glyphData.Size();
        if (from + bytes <= int64_t(VByteBuffer::kMaxSize) && page.glyphData.Resize(uint32_t(from + bytes))) {
            memcpy(page.glyphData.MutableData() + from, glyphs.Data(), size_t(bytes));
            run.glyphStart = int32_t(from);
            run.glyphBytes = int32_t(bytes);
        }
        glyphs.Clear();
    }

    // Appends the UTF-8 of a shown string to text and answers where it starts. A terminator
    // follows it (outside the count), as the width estimate reads up to one.
    int32_t AppendShown(const uint8_t* bytes, int32_t length) {
        const int32_t from = text.Count();
        VPdfAppendShownString(text, bytes, length, font);
        Terminate();
        return from;
    }
    void Terminate() {
        if (text.Reserve(int64_t(text.Count()) + 1)) text.Data()[text.Count()] = 0;
    }
    // The width estimate of the text from byte from up to its first NUL.
    float Estimate(int32_t from, float s) const {
        // Without room for the terminator (memory ran out) the piece is not measured.
        if (!(from < text.Count() && text.Capacity() > text.Count())) return 0;
        if (standardFont >= 0)
            return VPdfStandardTextWidth(standardFont, text.Data() + from, s, charGap, wordGap,
                                         horizontalScale);
        return VPdfEstimateTextWidth(text.Data() + from, s, charGap, wordGap, horizontalScale);
    }
    // AppendShown and Estimate in one pass over the bytes, for the strings of a one-byte font whose
    // codes all have a table entry: each code gives at most one character, whose width is summed
    // in the same order and with the same factors as VPdfEstimateTextWidth sums them (the table
    // never gives a NUL, so the estimate would not stop early). False, text unchanged, for any
    // other string (another font, a code whose text has several characters, a UTF-16 marker, or
    // no memory): the general decoding then serves.
    bool AppendMeasured(const uint8_t* bytes, int32_t length, float s, float* width) {
        const VPdfFontData* f = byteFont;
        if (f == nullptr || (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)) return false;
        const int32_t from = text.Count();
        // Up to four bytes a code, and the terminator.
        if (!GrowText(int64_t(from) + 4 * int64_t(length) + 1)) return false;
        uint8_t* codes = Recording() ? glyphs.Claim(int64_t(length) * 2) : nullptr;
        char* out = text.Data() + from;
        float sum = 0;
        int32_t used = 0;
        for (int32_t i = 0; i < length; ++i) {
            const uint8_t b = bytes[i];
            const uint8_t n = f->byteTextLength[b];
            if (n == VPdfFontData::kByteTextLong) {
                text.Truncate(from);
                return false;
            }
            if (codes != nullptr) codes = GlyphBytes::Put(codes, b);
            // A code without text still moves the pen by its width.
            if (f->hasWidths) sum += ByteAdvance(f->byteAdvance[b], b, s);
            if (n == 0) continue;
            const uint32_t packed = f->byteText[b];
            StorePacked(out + used, packed);
            used += n;
            if (!f->hasWidths) sum += CodeCharWidth(*f, uint8_t(b), packed, n, s) + charGap;
        }
        if (codes != nullptr) glyphs.Commit(codes);
        text.Truncate(from + used);
        out[used] = 0;
        *width = used == 0 && !f->hasWidths ? 0 : sum * (horizontalScale / 100.0f);
        return true;
    }
    // Makes text count at least n bytes (new ones zero), growing by doubling; false without memory.
    bool GrowText(int64_t n) {
        if (n <= text.Count()) return true;
        int64_t grown = int64_t(text.Count()) * 2;
        if (grown < 64) grown = 64;
        if (grown < n) grown = n;
        if (grown > VGrowArray<char>::kMaxCount) grown = VGrowArray<char>::kMaxCount;
        return n <= grown && text.Resize(int32_t(grown));
    }
    // The four bytes of a packed table entry, first byte lowest.
    static void StorePacked(char* out, uint32_t packed) {
        if constexpr (std::endian::native == std::endian::little) {
            memcpy(out, &packed, 4);
        } else {
            for (int32_t k = 0; k < 4; ++k) out[k] = char(packed >> (8 * k));
        }
    }
    // CharWidth of the character a code of a font without widths shows, except that a standard
    // font's code whose /Differences name the minus sign is as wide as that sign.
    float CodeCharWidth(const VPdfFontData& f, uint8_t code, uint32_t packed, uint8_t n, float s) const {
        if (standardFont >= 0 && f.NamesMinus(code))
            return float(VPdfStandardWidths::kMinusWidths[standardFont]) / 1000.0f * s;
        return CharWidth(packed, n, s);
    }
    // The width Estimate gives the character whose n bytes of UTF-8 are packed (first byte
    // lowest), before the letter spacing.
    float CharWidth(uint32_t packed, uint8_t n, float s) const {
        const uint8_t lead = uint8_t(packed);
        float w = kVPdfLeadWidthFactors.of[lead] * s;
        if (standardFont >= 0) {
            char bytes[4];
            StorePacked(bytes, packed);
            uint32_t cp = 0;
            (void)VUtf8DecodeCharLenient(bytes, n, &cp);
            const float em = VPdfStandardCharWidth(standardFont, cp);
            if (em >= 0) w = em * s;
        }
        if (lead == ' ') w += wordGap;
        return w;
    }
    // The advance of one one-byte code of a font with widths, before the horizontal scaling: its
    // glyph width (em, in ems: a built font's byteAdvance, else CodeWidth / 1000), the character
    // spacing, and the word spacing for code 32 (ISO 32000-1 §9.3.3).
    float ByteAdvance(float em, uint8_t code, float s) const {
        float w = em * s + charGap;
        if (code == ' ') w += wordGap;
        return w;
    }
    // The width of a shown string from the font's widths, its codes read as the decoding reads
    // them (two bytes each for a two-byte font given an even count, else one).
    float MeasureCodes(const VPdfFontData& f, const uint8_t* bytes, int32_t length, float s) const {
        float sum = 0;
        if (f.twoByte && length % 2 == 0) {
            for (int32_t i = 0; i + 1 < length; i += 2)
                sum += f.CodeWidth(uint32_t(bytes[i]) << 8 | bytes[i + 1]) / 1000.0f * s + charGap;
        } else {
            for (int32_t i = 0; i < length; ++i)
                sum += ByteAdvance(f.CodeWidth(bytes[i]) / 1000.0f, bytes[i], s);
        }
        return sum * (horizontalScale / 100.0f);
    }
    // The current font's data when it gives widths, else null.
    const VPdfFontData* WidthFont() const {
        return font != nullptr && font->data != nullptr && font->data->hasWidths ? font->data : nullptr;
    }
    // Appends a shown string and answers its width: from the font's widths when it has them, else
    // the estimate.
    float ShowPiece(const Operand& string, float s) {
        float w;
        if (GlyphsStandApart(s)) return ShowSpacedPiece(string, s);
        if (AppendMeasured(Bytes(string), string.length, s, &w)) return w;
        const uint8_t* bytes;
        int32_t length;
        CodesOf(string, bytes, length);
        const int32_t from = AppendShown(bytes, length);
        PutCodes(bytes, length);
        if (const VPdfFontData* f = WidthFont()) return MeasureCodes(*f, bytes, length, s);
        return Estimate(from, s);
    }
    // A string's codes as the font's readers take them: split by the code space and widened to two
    // bytes a code when the font's CMap mixes one- and two-byte codes, else its bytes.
    void CodesOf(const Operand& string, const uint8_t*& bytes, int32_t& length) {
        bytes = Bytes(string);
        length = string.length;
        if (font != nullptr && font->data != nullptr && font->data->cidCMap.mixed &&
            VPdfWidenCodes(*font->data, bytes, length, widened) > 0) {
            bytes = widened.Data();
            length = widened.Count();
        }
    }
    // Whether the character spacing alone puts a word gap after every glyph: letter-spaced text,
    // or a producer that makes its word spaces with Tc and takes it back with TJ moves between the
    // letters of a word.
    bool GlyphsStandApart(float s) const { return charGap > kVPdfWordGap * s; }
    // ShowPiece for glyphs that stand apart: code by code, with a space between the codes' texts.
    float ShowSpacedPiece(const Operand& string, float s) {
        const uint8_t* bytes;
        int32_t length;
        CodesOf(string, bytes, length);
        const bool marked = length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF;
        const VPdfFontData* f = font != nullptr ? font->data : nullptr;
        const int32_t step = marked ? length : f != nullptr && f->twoByte && length % 2 == 0 ? 2 : 1;
        const int32_t from = text.Count();
        for (int32_t i = 0; i < length; i += step) {
            const int32_t before = text.Count();
            const bool spaced = before > from && text[before - 1] != ' ' && text.Push(' ');
            VPdfAppendShownString(text, bytes + i, step, font);
            // No space before a code without text or one that is a space itself.
            if (spaced && (text.Count() == before + 1 || text[before + 1] == ' ')) {
                memmove(text.Data() + before, text.Data() + before + 1, size_t(text.Count() - before - 1));
                text.Truncate(text.Count() - 1);
            }
        }
        Terminate();
        PutCodes(bytes, length);
        if (const VPdfFontData* w = WidthFont()) return MeasureCodes(*w, bytes, length, s);
        return Estimate(from, s);
    }
    // ---- Vertical writing (ISO 32000-1 §9.7.4.3) ----
    bool Vertical() const { return font != nullptr && font->data != nullptr && font->data->vertical; }
    // Shows the strings and moves of a Tj or TJ in a vertical font as one column: each glyph
    // moves the pen down by its w1 (/W2, /DW2), less the character spacing; a TJ number moves it
    // down by number / 1000 em (§9.4.4), wide enough to stand for a space as a horizontal gap is.
    void ShowVertical(const Operand* items, int32_t count) {
        const float s = BeginShow();
        ClearShown();
        const VPdfFontData& f = *font->data;
        float down = 0;
        for (int32_t i = 0; i < count; ++i) {
            const Operand& item = items[i];
            if (item.IsNumber()) {
                const float move = std::isfinite(item.number) ? float(item.number / 1000.0) * s : 0;
                const bool space = move - charGap >= kVPdfWordGap * s;
                PutMove(move, space);
                down += move;
                if (space && !text.IsEmpty() && text[text.Count() - 1] != ' ') (void)text.Push(' ');
                continue;
            }
            if (!item.IsString()) continue;
            const uint8_t* bytes;
            int32_t length;
            CodesOf(item, bytes, length);
            for (int32_t k = 0; k + 1 < length; k += 2) {
                VPdfAppendShownString(text, bytes + k, 2, font);
                float w1, vx, vy;
                f.VerticalMetrics(uint32_t(bytes[k]) << 8 | bytes[k + 1], &w1, &vx, &vy);
                down += -w1 / 1000.0f * s - charGap;
            }
            PutCodes(bytes, length & ~1);
        }
        Terminate();
        if (!text.IsEmpty()) AddVerticalRun(down, s);
        else glyphs.Clear();
        AdvanceDown(down);
    }
    // A column of length page units from the text position (the first glyph's vertical origin).
    void AddVerticalRun(float length, float s) {
        const float x = MapX(tx, ty), y = MapY(tx, ty);
        GlyphMatrix(run.glyphMatrix);
        run.x = x - 0.5f * s;
        run.y = y < 0 ? 0 : y;
        run.width = s;
        run.lineHeight = std::fmax(length, 0.5f * s);
        run.fontSize = s;
        run.vertical = true;
        FinishRun(x, y, s);
    }
    // Moves the text position d page units down the glyphs' upright axis: -d / scale in text space
    // units along the text matrix's y axis.
    void AdvanceDown(float d) {
        const float t = -d / TextScale();
        if (!std::isfinite(t)) return;
        tx += t * tm[2];
        ty += t * tm[3];
    }
    void ShowString(const Operand& string) {
        if (!string.IsString() || !FontSelected()) return;
        if (Vertical()) return ShowVertical(&string, 1);
        ClearShown();
        const float s = BeginShow();
        float w = ShowPiece(string, s);
        if (text.IsEmpty()) {
            Advance(w);
            return;
        }
        if (WidthFont() == nullptr && !(w > 2)) w = 0.6f * s;
        AddRun(w, s);
    }
    // One number of a TJ array: the move it makes (ISO 32000-1 §9.4.3), and whether the gap it
    // leaves with the character spacing after the glyph before it is wide enough (kVPdfWordGap or
    // more) to stand for a space. Leader dots kerned a sixth of an em apart are words of their own,
    // as other readers take them, and so is the "2e" TeX sets .15 em after its logo; kerns inside
    // words stay below a tenth.
    bool Gap(double number, float s, float& xEnd) {
        if (!std::isfinite(number)) return false;
        const float delta = -float(number / 1000.0) * s;
        xEnd += delta;
        const bool space = delta + charGap >= kVPdfWordGap * s;
        PutMove(delta, space);
        return space;
    }
    // Whether a TJ number moves the pen back far enough to start a new run (kVPdfRunBreakBack),
    // measured as Gap measures it: from the end of the glyph before, the character spacing after
    // it included (letter-spaced text takes its spacing back with such numbers).
    bool BreaksRun(double number, float s) const {
        return std::isfinite(number) && -float(number / 1000.0) * s + charGap < -kVPdfRunBreakBack * s;
    }
    // Ends the run gathered so far in a TJ array before a move that breaks it: the run goes out
    // as FinishArray would give it, and the array goes on from its end with no text.
    void BreakArray(float& start, float& x0, float xEnd, float s) {
        while (!text.IsEmpty() && text[text.Count() - 1] == ' ') text.Truncate(text.Count() - 1);
        Terminate();
        FinishArray(start, x0, xEnd, s);
        ClearShown();
        start = xEnd;
        x0 = xEnd;
    }
    void ShowGap(double number, float s, float& xEnd) {
        if (Gap(number, s, xEnd) && !text.IsEmpty() && text[text.Count() - 1] != ' ') {
            (void)text.Push(' ');
            Terminate();
        }
    }
    // start: where the array began; x0: where its first glyph with text is. A move before that
    // glyph (a word space that opens the array) places the run rather than widening it, so that
    // the gap to the run before stays visible.
    void FinishArray(float start, float x0, float xEnd, float s) {
        if (text.IsEmpty()) {
            Advance(xEnd - start);
            return;
        }
        Advance(x0 - start);
        const float w = xEnd > x0 + 2 || (WidthFont() != nullptr && xEnd > x0) ? xEnd - x0 : Estimate(0, s);
        AddRun(w, s);
    }
    void ShowArray(const VGrowArray<Operand>* array) {
        if (array == nullptr || !FontSelected()) return;
        if (Vertical()) return ShowVertical(array->Data(), array->Count());
        float start = MapX(tx, ty);
        float x0 = start;
        const float s = BeginShow();
        ClearShown();
        float xEnd = x0;
        for (int32_t i = 0; i < array->Count(); ++i) {
            const Operand& item = (*array)[i];
            if (item.IsString()) {
                xEnd += ShowPiece(item, s);
            } else if (item.IsNumber()) {
                if (!text.IsEmpty() && BreaksRun(item.number, s)) BreakArray(start, x0, xEnd, s);
                ShowGap(item.number, s, xEnd);
            }
            if (text.IsEmpty()) {
                x0 = xEnd;
                glyphs.Clear();
            }
        }
        FinishArray(start, x0, xEnd, s);
    }

    // "[ ... ] TJ" (the lexer at the "["): an array of strings and numbers that white space and TJ
    // follow is shown as it is read, without its items as operands, and gives the run ShowArray
    // would give. Anything else (another kind of item, a reference, too many items, no "]", a
    // comment or other token after it) answers false with the lexer and the operands as they
    // were, and the array is read as an operand.
    //
    // The run's text is gathered in text: its first `used` bytes, while the count may run past
    // them as room for the next (GrowText zero-fills only the bytes it adds); the general paths
    // see the count cut back to the text.
    bool ShowArrayDirect(VPdfLexer& lexer) {
        if (!FontSelected() || Vertical()) return false;
        const int32_t start = lexer.position;
        const int32_t storeStart = storeUsed;
        const uint8_t* data = lexer.data;
        const float origin = MapX(tx, ty);
        float x0 = origin;
        const float s = BeginShow();
        ClearShown();
        int32_t used = 0;
        float xEnd = x0;
        int32_t items = 0;
        ++lexer.position;
        for (;; x0 = used == 0 ? xEnd : x0) {
            if (used == 0) glyphs.Clear();
            lexer.SkipWhitespace();
            if (lexer.AtEnd()) return Undo(lexer, start, storeStart);
            const int32_t at = lexer.position;
            const uint8_t c = data[at];
            if (c == ']') {
                ++lexer.position;
                break;
            }
            if (++items > kMaxArrayItems) return Undo(lexer, start, storeStart);
            double number;
            if (c == '(' || (c == '<' && !(at + 1 < lexer.length && data[at + 1] == '<'))) {
                float w;
                if (c == '(' && byteFont != nullptr && !GlyphsStandApart(s) &&
                    ShowLiteralDirect(lexer, s, used, &w)) {
                    xEnd += w;
                    continue;
                }
                text.Truncate(used);
                Operand item;
                if (c == '(') ReadLiteral(lexer, item);
                else ReadHex(lexer, item);
                xEnd += ShowPiece(item, s);
                used = text.Count();
            } else {
                Operand item;
                if (!ReadKern(lexer, &number)) {
                    if (!ReadNumberItem(lexer, item)) return Undo(lexer, start, storeStart);
                    number = item.number;
                }
                // A move that breaks the run is left to ShowArray, which ends a run midway.
                if (used > 0 && BreaksRun(number, s)) return Undo(lexer, start, storeStart);
                ShowGapDirect(number, s, xEnd, used);
            }
        }
        text.Truncate(used);
        int32_t p = lexer.position;
        while (p < lexer.length && VPdfIsWhitespace(data[p])) ++p;
        if (!(p + 2 <= lexer.length && data[p] == 'T' && data[p + 1] == 'J' &&
              (p + 2 == lexer.length || !VPdfIsRegular(data[p + 2]))))
            return Undo(lexer, start, storeStart);
        lexer.position = p + 2;
        Terminate();
        FinishArray(origin, x0, xEnd, s);
        ClearOperands();
        return true;
    }
    bool Undo(VPdfLexer& lexer, int32_t start, int32_t storeStart) {
        lexer.position = start;
        storeUsed = storeStart;
        return false;
    }
    void ShowGapDirect(double number, float s, float& xEnd, int32_t& used) {
        if (Gap(number, s, xEnd) && used > 0 && text[used - 1] != ' ' && GrowText(int64_t(used) + 1))
            text[used++] = ' ';
    }
    // Reads the literal string at the lexer (its "(") as ReadLiteral does and appends and measures
    // it as ShowPiece does, in one pass over its bytes, for byteFont's strings; the position ends
    // after it. False, with the position and the text unchanged, when the string needs the general
    // path: a code whose text has several characters, a first byte 0xFE (a possible UTF-16
    // marker), no closing ")", or no memory.
    bool ShowLiteralDirect(VPdfLexer& lexer, float s, int32_t& used, float* width) {
        const VPdfFontData* f = byteFont;
        int32_t i = lexer.position + 1;
        int32_t nesting = 1;
        int32_t b;
        do {
            b = LiteralByte(lexer, i, nesting);
        } while (b == kNoByte);
        if (b == 0xFE) return false;
        const int32_t from = used;
        int32_t out = used;
        int32_t room = text.Count();
        float sum = 0;
        const int32_t glyphsFrom = glyphs.Count();
        const bool recording = Recording();
        // The codes go through a local pointer, with room claimed a stretch of the content at a
        // time: a string decodes to no more bytes than it spans, so the room (the byte in hand and
        // one a byte of the stretch, each escaped at worst) lasts while the read position stays
        // within the stretch. The string's length is known only at its end.
        constexpr int32_t kStretch = 256;
        constexpr int32_t kClaim = 2 * (kStretch + 1);
        uint8_t* codes = recording ? glyphs.Claim(kClaim) : nullptr;
        int32_t claimedTo = i + kStretch;
        for (; b != kClosed; b = LiteralByte(lexer, i, nesting)) {
            if (b < 0) {
                if (b == kUnclosed) {
                    glyphs.Truncate(glyphsFrom);
                    return false;
                }
                continue;
            }
            const uint8_t n = f->byteTextLength[b];
            if (n == VPdfFontData::kByteTextLong) {
                glyphs.Truncate(glyphsFrom);
                return false;
            }
            if (codes != nullptr) {
                if (i > claimedTo) [[unlikely]] {
                    glyphs.Commit(codes);
                    codes = glyphs.Claim(kClaim);
                    claimedTo = i + kStretch;
                }
                if (codes != nullptr) codes = GlyphBytes::Put(codes, uint8_t(b));
            }
            if (f->hasWidths) sum += ByteAdvance(f->byteAdvance[b], uint8_t(b), s);
            if (n == 0) continue;
            if (out > room - 4) {
                if (!GrowText(int64_t(out) + 4)) {
                    glyphs.Truncate(glyphsFrom);
                    return false;
                }
                room = text.Count();
            }
            const uint32_t packed = f->byteText[b];
            StorePacked(text.Data() + out, packed);
            out += n;
            if (!f->hasWidths) sum += CodeCharWidth(*f, uint8_t(b), packed, n, s) + charGap;
        }
        if (codes != nullptr) glyphs.Commit(codes);
        *width = out == from && !f->hasWidths ? 0 : sum * (horizontalScale / 100.0f);
        used = out;
        lexer.position = i;
        return true;
    }
    // The next byte of a literal string, as ReadLiteralStringInto decodes it.
    static constexpr int32_t kClosed = VPdfLexer::kLiteralClosed;
    static constexpr int32_t kNoByte = VPdfLexer::kLiteralNoByte;
    static constexpr int32_t kUnclosed = VPdfLexer::kLiteralUnclosed;
    static int32_t LiteralByte(const VPdfLexer& lexer, int32_t& i, int32_t& nesting) {
        return VPdfLexer::NextLiteralByte(lexer.data, lexer.length, i, nesting);
    }
    // A number of a TJ array in its most common form, a short integer (ISO 32000-1 §7.3.3), read
    // without the general number reader: the same value, and the same refusal of a positive
    // integer that may start a reference. False, position unchanged, for anything else.
    static bool ReadKern(VPdfLexer& lexer, double* number) {
        const uint8_t* const data = lexer.data;
        const bool negative = data[lexer.position] == '-';
        const uint8_t* const from = data + lexer.position + (negative ? 1 : 0);
        const uint8_t* const end = data + lexer.length;
        const uint8_t* p = from;
        uint64_t value = 0;
        uint32_t d;
        while (p < end && (d = uint32_t(*p) - '0') <= 9) {
            value = value * 10 + d;
            ++p;
        }
        // Up to fifteen digits the value is an exact double (longer ones may have wrapped).
        if (p == from || p - from > 15 || (p < end && VPdfIsRegular(*p))) return false;
        if (!negative) {
            // "n g R": left to ReadNumberItem, which tells a reference from two numbers (and reads
            // past a comment to see).
            const uint8_t* next = p;
            while (next < end && VPdfIsWhitespace(*next)) ++next;
            if (next < end && (uint32_t(*next) - '0' <= 9 || *next == '%')) return false;
        }
        const double v = double(int64_t(value));
        *number = negative ? -v : v;
        lexer.position = int32_t(p - data);
        return true;
    }

    // ---- XObjects ----
    void PaintXObject(const VString& name) {
        if (resources == nullptr) return;
        const VPdfObject* xobjects = parser.Resolve(resources->DictFind("XObject"));
        if (xobjects == nullptr || !xobjects->IsDictionary()) return;
        const VPdfObject* xobject = parser.Resolve(xobjects->DictFind(name.Data()));
        if (xobject == nullptr || !xobject->IsDictionary()) return;
        const VPdfObject* subtype = parser.Resolve(xobject->DictFind("Subtype"));
        if (subtype == nullptr) return;
        if (subtype->IsName("Image")) {
            if (parser.leavePicturesOut) return;
            VPdfImage image;
            // A JPEG 2000 picture's opacity and soft mask are applied to its pixels here, so one
            // painted with either is decoded at once.
            const bool bytesOnly =
                parser.KeepJpegUndecoded(*xobject, image) ||
                (fillAlpha == 255 && softMask == nullptr && parser.KeepJpxUndecoded(*xobject, image));
            if (!bytesOnly &&
                !parser.DecodeImage(*xobject, &image.pixelWidth, &image.pixelHeight, image.pixels,
                                    &image.jpeg, false, &image.source, nullptr, &image.coded))
                return;
            if (!bytesOnly && !PaintStencil(parser.Resolve(xobject->DictFind("ImageMask")), image)) return;
            image.interpolate = IsTrue(parser.Resolve(xobject->DictFind("Interpolate")));
            PlaceImage(image, bytesOnly);
        } else if (subtype->IsName("Form") && xobject->IsStream()) {
            PaintForm(*xobject);
        }
    }

    // Draws a form XObject in the current state; content, when set, stands for its stream data.
    void PaintForm(const VPdfObject& form, const VByteBuffer* content = nullptr) {
        const VPdfObject* xobject = &form;
        {
            if (depth + 1 > VPdfLimits::kMaxFormDepth) return;
            const VByteBuffer data = content != nullptr ? *content : parser.LoadContentData(*xobject);
            if (data.IsEmpty()) return;
            const VPdfObject* own = parser.Resolve(xobject->DictFind("Resources"));
            const VPdfObject* formResources = own != nullptr && own->IsDictionary() ? own : resources;
            // The form draws in the space its /Matrix maps into the current user space (ISO 32000-1
            // §8.10.1), so it lands where "Do" was called rather than at the page origin.
            float start[6];
            memcpy(start, ctm, sizeof start);
            const VPdfObject* matrix = parser.Resolve(xobject->DictFind("Matrix"));
            if (matrix != nullptr && matrix->IsArray() && matrix->itemCount == 6) {
                float m[6];
                for (int32_t i = 0; i < 6; ++i) {
                    const VPdfObject* v = parser.Resolve(matrix->Item(i));
                    m[i] = v != nullptr && v->IsNumber() && std::isfinite(v->number) ? float(v->number) : 0;
                }
                Concat(start, m, ctm);
            }
            // A form with fonts of its own shows its text in them (its runs are measured and
            // decoded through their widths and encodings); one without takes the page's.
            VPdfFontCache ownCache;
            VPdfFontCache& cache = parser.fontCache != nullptr ? *parser.fontCache : ownCache;
            VPdfPageFontArray formFonts;
            if (own != nullptr && own->IsDictionary()) parser.LoadPageFonts(own, formFonts, nullptr, cache);
            // The form is clipped to its /BBox in form space (ISO 32000-1 §8.10.1).
            const int32_t formClip = FormBoxClip(parser.Resolve(xobject->DictFind("BBox")), start);
            // A transparency group (ISO 32000-1 §11.6.6) is composited as one with the current fill
            // opacity, blend mode and soft mask; its content starts with none of them. Any other form
            // draws its items each in the current state.
            const VPdfObject* group = parser.Resolve(xobject->DictFind("Group"));
            const VPdfObject* kind =
                group != nullptr && group->IsDictionary() ? parser.Resolve(group->DictFind("S")) : nullptr;
            int32_t opened = -1;
            if (kind != nullptr && kind->IsName("Transparency")) {
                const VPdfObject* isolated = parser.Resolve(group->DictFind("I"));
                const VPdfObject* knockout = parser.Resolve(group->DictFind("K"));
                opened =
                    OpenGroup(fillAlpha, blend, softMask,
                              isolated != nullptr && isolated->kind == kVPdfBoolean && isolated->boolean,
                              knockout != nullptr && knockout->kind == kVPdfBoolean && knockout->boolean);
            }
            const VPdfSoftMask* innerMask = opened >= 0 ? nullptr : softMask;
            const uint8_t innerFill = opened >= 0 ? 255 : fillAlpha,
                          innerStroke = opened >= 0 ? 255 : strokeAlpha;
            const int32_t innerBlend = opened >= 0 ? int32_t(kVPdfBlendNormal) : blend;
            if (formFonts.Count() > 0)
                RunNested(parser, data, formResources, formFonts.begin(), formFonts.Count(), page, depth + 1,
                          start, formClip, nullptr, innerMask, innerFill, innerStroke, innerBlend, this);
            else
                RunNested(parser, data, formResources, fonts, fontCount, page, depth + 1, start, formClip,
                          nullptr, innerMask, innerFill, innerStroke, innerBlend, this);
            CloseGroup(opened);
        }
    }

    // The clipping region of a form's bounding box under the form's matrix m, within the current
    // region; the current region when the box is missing or not four numbers.
    int32_t FormBoxClip(const VPdfObject* box, const float* m) {
        if (box == nullptr || !box->IsArray() || box->itemCount != 4) return clip;
        float v[4];
        for (int32_t i = 0; i < 4; ++i) {
            const VPdfObject* item = parser.Resolve(box->Item(i));
            if (item == nullptr || !item->IsNumber() || !std::isfinite(item->number)) return clip;
            v[i] = float(item->number);
        }
        VPdfPath region;
        const float xs[4] = {v[0], v[2], v[2], v[0]}, ys[4] = {v[1], v[1], v[3], v[3]};
        for (int32_t i = 0; i < 4; ++i) {
            const float X = xs[i] * m[0] + ys[i] * m[2] + m[4];
            const float Y = page.height - (xs[i] * m[1] + ys[i] * m[3] + m[5]);
            if (!region.AddSegment(i == 0 ? kVPdfSegmentMove : kVPdfSegmentLine, X, Y, 0, 0, 0, 0))
                return clip;
        }
        if (!region.Close()) return clip;
        region.stroke = false;
        region.clip = clip;
        const int32_t added = page.AddClip(region);
        return added >= 0 ? added : clip;
    }

    // Adds a decoded image to the page in the unit square the current matrix maps.
    void PlaceImage(VPdfImage& image, bool bytesOnly) {
        const float a = ctm[0], b = ctm[1], c = ctm[2], d = ctm[3], e = ctm[4], f = ctm[5];
        image.x = std::fmin(e, a + c + e);
        image.y = page.height - std::fmax(f, b + d + f);
        image.width = std::fabs(a + c) > 1 ? std::fabs(a + c) : float(image.pixelWidth);
        image.height = std::fabs(b + d) > 1 ? std::fabs(b + d) : float(image.pixelHeight);
        image.clip = clip;
        image.blend = blend;
        // The fill opacity applies to pictures too; pictures kept as JPEG bytes are drawn opaque.
        if (fillAlpha != 255 && !image.pixels.IsEmpty()) {
            uint8_t* p = image.pixels.MutableData();
            if (p != nullptr)
                for (uint32_t i = 3; i < image.pixels.Size(); i += 4)
                    p[i] = uint8_t((p[i] * fillAlpha + 127) / 255);
        }
        if (softMask != nullptr && !image.pixels.IsEmpty()) {
            const VPdfRect box{image.x, image.y, image.width, image.height};
            VPdfMaskPixels(image.pixels.MutableData(), image.pixelWidth, image.pixelHeight, box, *softMask);
        }
        // Pixels decoded here count against the document's budget; JPEG bytes do not.
        if (!bytesOnly && parser.imageBudget != nullptr && !parser.imageBudget->Admit(image)) return;
        if (!page.AddImage(image) && page.images.Count() < VPdfLimits::kImagesMax) parser.memoryShort = true;
    }

    // out = m x base (both as a b c d e f).
    static void Concat(float* out, const float* m, const float* base) {
        const float r[6] = {
            m[0] * base[0] + m[1] * base[2],           m[0] * base[1] + m[1] * base[3],
            m[2] * base[0] + m[3] * base[2],           m[2] * base[1] + m[3] * base[3],
            m[4] * base[0] + m[5] * base[2] + base[4], m[4] * base[1] + m[5] * base[3] + base[5],
        };
        memcpy(out, r, sizeof r);
    }
    static void RunNested(VPdfParser& parser, const VByteBuffer& data, const VPdfObject* resources,
                          const VPdfPageFont* fonts, int32_t fontCount, VPdfPage& page, int32_t depth,
                          const float* startCtm, int32_t startClip, const uint32_t* lockedColor = nullptr,
                          const VPdfSoftMask* outerMask = nullptr, uint8_t outerFillAlpha = 255,
                          uint8_t outerStrokeAlpha = 255, int32_t outerBlend = kVPdfBlendNormal,
                          const Interpreter* textFrom = nullptr);

    // ---- Inline images ----
    // After "BI": reads the image (ISO 32000-1 §8.9.7) and adds the picture to the page like an
    // image XObject.
    void ReadInlineImage(VPdfLexer& lexer) {
        VPdfInlineImage inlineImage;
        if (!VPdfReadInlineImage(lexer, &inlineImage)) return;
        PaintInlineImage(inlineImage.dictionary, lexer.data + inlineImage.dataFrom,
                         inlineImage.dataTo - inlineImage.dataFrom);
    }
    // The picture of an inline image whose data (still filtered) is length bytes at bytes. Data no
    // image reader takes (CCITT, JBIG2, JPEG 2000) adds nothing.
    void PaintInlineImage(const VPdfObject& dictionary, const uint8_t* bytes, int64_t length) {
        if (parser.leavePicturesOut) return;
        VPdfImage image;
        if (!VPdfDecodeInlineImage(parser, dictionary, resources, bytes, length, &image.pixelWidth,
                                   &image.pixelHeight, image.pixels, &image.jpeg))
            return;
        if (!PaintStencil(VPdfInlineEntry(dictionary, "ImageMask", "IM"), image)) return;
        image.interpolate = IsTrue(VPdfInlineEntry(dictionary, "Interpolate", "I"));
        PlaceImage(image, false);
    }
    // A stencil mask paints the fill colour where its samples say so and leaves the rest of its
    // box as it was (ISO 32000-1 §8.9.6.2); decoded, painted samples read black. False: a stencil
    // without pixels, which adds nothing.
    bool PaintStencil(const VPdfObject* stencil, VPdfImage& image) {
        if (stencil == nullptr || stencil->kind != kVPdfBoolean || !stencil->boolean) return true;
        if (image.pixels.IsEmpty()) return false;
        image.jpeg.Reset();
        image.source = VPdfImageSource();
        image.coded = VPdfImageCoded();
        uint8_t* p = image.pixels.MutableData();
        for (uint32_t i = 0; i + 3 < image.pixels.Size(); i += 4) {
            const bool painted = p[i] < 128;
            p[i] = uint8_t(fill >> 24);
            p[i + 1] = uint8_t(fill >> 16);
            p[i + 2] = uint8_t(fill >> 8);
            p[i + 3] = painted ? uint8_t(fill) : 0;
        }
        return true;
    }
    static bool IsTrue(const VPdfObject* v) { return v != nullptr && v->kind == kVPdfBoolean && v->boolean; }
    // ---- Operators ----
    void Operator(const VPdfTokenSpan& op);
    void Run(const uint8_t* data, int32_t length);
};

bool Is(const VPdfTokenSpan& op, const char* name) { return op.Equals(name); }

void Interpreter::Operator(const VPdfTokenSpan& op) {
    const int32_t n = count;
    const char c0 = char(op.bytes[0]);
    if (op.length == 1) {
        switch (c0) {
        case 'q':
            if (savedCount < VPdfLimits::kMaxSavedStates) {
                SavedState& s = saved[savedCount++];
                memcpy(s.ctm, ctm, sizeof ctm);
                s.fill = fill;
                s.stroke = stroke;
                s.lineWidth = lineWidth;
                s.fillPattern = fillPattern;
                s.strokePattern = strokePattern;
                s.clip = clip;
                s.fillPatternObject = fillPatternObject;
                s.strokePatternObject = strokePatternObject;
                s.fillAlpha = fillAlpha;
                s.strokeAlpha = strokeAlpha;
                s.softMask = softMask;
                s.blend = blend;
                s.font = font;
                s.fontChoice = choice.number;
                s.fontSize = fontSize;
                s.leading = leading;
                s.charSpacing = charSpacing;
                s.wordSpacing = wordSpacing;
                s.horizontalScale = horizontalScale;
                s.rise = rise;
                s.renderMode = renderMode;
            }
            return;
        case 'Q':
            if (savedCount > 0) {
                const SavedState& s = saved[--savedCount];
                memcpy(ctm, s.ctm, sizeof ctm);
                fill = s.fill;
                stroke = s.stroke;
                lineWidth = s.lineWidth;
                fillPattern = s.fillPattern;
                strokePattern = s.strokePattern;
                clip = s.clip;
                fillPatternObject = s.fillPatternObject;
                strokePatternObject = s.strokePatternObject;
                fillAlpha = s.fillAlpha;
                strokeAlpha = s.strokeAlpha;
                softMask = s.softMask;
                blend = s.blend;
                RestoreFont(s.font, s.fontChoice);
                fontSize = s.fontSize;
                leading = s.leading;
                charSpacing = s.charSpacing;
                wordSpacing = s.wordSpacing;
                horizontalScale = s.horizontalScale;
                rise = s.rise;
                renderMode = s.renderMode;
            }
            return;
        case 'w':
            if (n >= 1) {
                lineWidth = Num(0, 1);
                if (lineWidth < 0.25f) lineWidth = 0.75f;
            }
            return;
        case 'g':
            if (n >= 1) SetFill(Gray(Num(0)));
            return;
        case 'G':
            if (n >= 1) SetStroke(Gray(Num(0)));
            return;
        case 'k':
            if (n >= 4) SetFill(Cmyk(Num(3), Num(2), Num(1), Num(0)));
            return;
        case 'K':
            if (n >= 4) SetStroke(Cmyk(Num(3), Num(2), Num(1), Num(0)));
            return;
        case 'm':
            if (n >= 2) {
                curX = startX = MapX(Num(1), Num(0));
                curY = startY = MapY(Num(1), Num(0));
                AddSegment(kVPdfSegmentMove, curX, curY, 0, 0, 0, 0);
            }
            return;
        case 'l':
            if (n >= 2) {
                curX = MapX(Num(1), Num(0));
                curY = MapY(Num(1), Num(0));
                AddSegment(kVPdfSegmentLine, curX, curY, 0, 0, 0, 0);
            }
            return;
        case 'c':
            if (n >= 6) {
                const float x1 = MapX(Num(5), Num(4)), y1 = MapY(Num(5), Num(4));
                const float x2 = MapX(Num(3), Num(2)), y2 = MapY(Num(3), Num(2));
                curX = MapX(Num(1), Num(0));
                curY = MapY(Num(1), Num(0));
                AddSegment(kVPdfSegmentCurve, x1, y1, x2, y2, curX, curY);
            }
            return;
        case 'v':
            if (n >= 4) {
                const float x2 = MapX(Num(3), Num(2)), y2 = MapY(Num(3), Num(2));
                const float x0 = curX, y0 = curY;
                curX = MapX(Num(1), Num(0));
                curY = MapY(Num(1), Num(0));
                AddSegment(kVPdfSegmentCurve, x0, y0, x2, y2, curX, curY);
            }
            return;
        case 'y':
            if (n >= 4) {
                const float x1 = MapX(Num(3), Num(2)), y1 = MapY(Num(3), Num(2));
                curX = MapX(Num(1), Num(0));
                curY = MapY(Num(1), Num(0));
                AddSegment(kVPdfSegmentCurve, x1, y1, curX, curY, curX, curY);
            }
            return;
        case 'h':
            AddSegment(kVPdfSegmentClose, 0, 0, 0, 0, 0, 0);
            curX = startX;
            curY = startY;
            return;
        case 'S': Paint(true, false, false); return;
        case 's': Paint(true, false, true); return;
        case 'f':
        case 'F': Paint(false, true, false); return;
        case 'B': Paint(true, true, false); return;
        case 'b': Paint(true, true, true); return;
        case 'n': EndPath(); return;
        case 'W': pendingClip = 1; return;
        case '\'':
            if (n >= 1) {
                NextLine(0, -leading);
                ShowString(Top(0));
            }
            return;
        case '"':
            if (n >= 1) {
                if (n >= 3) {
                    wordSpacing = Num(2);
                    charSpacing = Num(1);
                }
                NextLine(0, -leading);
                ShowString(Top(0));
            }
            return;
        default: return;
        }
    }
    if (op.length == 2) {
        const char c1 = char(op.bytes[1]);
        // The text operators first: a page of text is mostly Tf, Td and TJ.
        if (c0 == 'T') {
            switch (c1) {
            case 'f':
                if (n >= 2) {
                    fontSize = std::fabs(Num(0, 12));
                    SelectFont(Top(1));
                }
                return;
            case 'L':
                if (n >= 1) leading = Num(0, 14);
                return;
            case 'c':
                if (n >= 1) charSpacing = Num(0);
                return;
            case 'w':
                if (n >= 1) wordSpacing = Num(0);
                return;
            case 'z':
                if (n >= 1) horizontalScale = Num(0, 100);
                return;
            case 's':
                if (n >= 1) rise = Num(0);
                return;
            case 'r':
                // Saturating: a finite double past the float range reads as infinity here.
                if (n >= 1) renderMode = VPdfNumberToInt32(Num(0));
                return;
            case 'd':
            case 'D':
                if (n >= 2) {
                    if (c1 == 'D') leading = -Num(0);
                    NextLine(Num(1), Num(0));
                }
                return;
            case 'm':
                if (n >= 6) {
                    tm[0] = Num(5), tm[1] = Num(4), tm[2] = Num(3), tm[3] = Num(2);
                    lx = tx = Num(1);
                    ly = ty = Num(0);
                }
                return;
            case '*': NextLine(0, -leading); return;
            case 'j':
                if (n >= 1) ShowString(Top(0));
                return;
            case 'J':
                if (n >= 1) ShowArray(ArrayTop(0));
                return;
            default: return;
            }
        }
        if (c0 == 'f' && c1 == '*') return Paint(false, true, false, true);
        if (c0 == 'B' && c1 == '*') return Paint(true, true, false, true);
        if (c0 == 'b' && c1 == '*') return Paint(true, true, true, true);
        if (c0 == 'g' && c1 == 's') {
            if (n >= 1) SetGraphicsState(AsText(Top(0)));
            return;
        }
        if (c0 == 's' && c1 == 'h') {
            if (n >= 1) PaintShading(AsText(Top(0)));
            return;
        }
        if (c0 == 'W' && c1 == '*') {
            pendingClip = 2;
            return;
        }
        if (c0 == 'c' && c1 == 'm') {
            if (n < 6) return;
            const float m[6] = {Num(5), Num(4), Num(3), Num(2), Num(1), Num(0)};
            Concat(ctm, m, ctm);
            return;
        }
        if (c0 == 'r' && c1 == 'e') {
            if (n < 4) return;
            const float x = Num(3), y = Num(2), w = Num(1), h = Num(0);
            const float X1 = MapX(x, y), X2 = MapX(x + w, y + h);
            const float uy1 = x * ctm[1] + y * ctm[3] + ctm[5];
            const float uy2 = (x + w) * ctm[1] + (y + h) * ctm[3] + ctm[5];
            AddSegment(kVPdfSegmentRect, std::fmin(X1, X2), page.height - std::fmax(uy1, uy2),
                       std::fabs(X2 - X1), std::fabs(uy2 - uy1), 0, 0);
            curX = startX = MapX(x, y);
            curY = startY = MapY(x, y);
            return;
        }
        if ((c0 == 'r' && c1 == 'g') || (c0 == 's' && c1 == 'c')) {
            if (n >= 1) SetFill(ColorFromOperands());
            return;
        }
        if ((c0 == 'R' && c1 == 'G') || (c0 == 'S' && c1 == 'C')) {
            if (n >= 1) SetStroke(ColorFromOperands());
            return;
        }
        if (c0 == 'E' && c1 == 'T') {
            EndTextClip();
            return;
        }
        if (c0 == 'B' && c1 == 'T') {
            tm[0] = 1, tm[1] = 0, tm[2] = 0, tm[3] = 1;
            lx = ly = tx = ty = 0;
            return;
        }
        if (c0 == 'D' && c1 == 'o') {
            if (n >= 1) PaintXObject(AsText(Top(0)));
            return;
        }
        return;
    }
    if (op.length == 3 && op.bytes[2] == 'C') {
        if (Is(op, "BDC")) BeginMarked(n >= 2 ? &Top(0) : nullptr);
        else if (Is(op, "BMC")) BeginMarked(nullptr);
        else if (Is(op, "EMC")) EndMarked();
        return;
    }
    // A name as the last operand selects a pattern (ISO 32000-1 §8.7.3.2).
    if (Is(op, "scn")) {
        if (n >= 1 && Top(0).kind == kVPdfName) {
            fillPattern = true;
            fillPatternObject = ChoosePattern(Top(0));
            tileColor = PatternTint(fillAlpha);
        } else if (n >= 1) SetFill(ColorFromOperands());
    } else if (Is(op, "SCN")) {
        if (n >= 1 && Top(0).kind == kVPdfName) {
            strokePattern = true;
            strokePatternObject = ChoosePattern(Top(0));
            strokeTileColor = PatternTint(strokeAlpha);
        } else if (n >= 1) SetStroke(ColorFromOperands());
    }
}

void Interpreter::Run(const uint8_t* data, int32_t length) {
    VPdfLexer lexer{data, length, 0};
    for (;;) {
        // White space, then a comment up to its line end (ISO 32000-1 §7.2.3).
        int32_t at = lexer.position;
        while (at < length && VPdfIsWhitespace(data[at])) ++at;
        if (at >= length) return;
        const uint8_t c = data[at];
        if (c == '%') {
            while (at < length && data[at] != '\n' && data[at] != '\r') ++at;
            lexer.position = at;
            continue;
        }
        lexer.position = at;
        if (c == '[') {
            if (!ShowArrayDirect(lexer)) PushArray(lexer);
            continue;
        }
        const bool numberLead = uint32_t(c) - '0' <= 9 || c == '-' || c == '.' || c == '+';
        if (numberLead) {
            double number;
            bool digitsOnly;
            if (lexer.ReadShortNumber(&number, &digitsOnly)) {
                PushNumber(number);
                continue;
            }
        }
        if (c == '(' || c == '/' || c == '<') {
            const int32_t before = lexer.position;
            Operand o;
            if (c == '(') ReadLiteral(lexer, o);
            else if (c == '/') ReadName(lexer, o);
            else if (lexer.position + 1 < length && data[lexer.position + 1] == '<') ReadDictionary(lexer, o);
            else ReadHex(lexer, o);
            Push(o);
            if (lexer.position <= before) ++lexer.position;
            continue;
        }
        VPdfTokenSpan token;
        if (!numberLead && VPdfIsRegular(c)) {
            // An operator or keyword: no number starts with its first byte.
            const int32_t start = lexer.position;
            int32_t end = start + 1;
            while (end < length && VPdfIsRegular(data[end])) ++end;
            token = VPdfTokenSpan{data + start, end - start, start};
            lexer.position = end;
        } else {
            Operand o;
            bool isNumber = false;
            bool digitsOnly = false;
            token = lexer.NextTokenOrNumber(&isNumber, &o.number, &digitsOnly);
            if (token.IsEmpty()) return;
            if (isNumber) {
                o.kind = kVPdfNumber;
                Push(o);
                continue;
            }
        }
        // Keywords that are operands rather than operators, and "BI", all start with a lower-case
        // letter or "B".
        switch (token.bytes[0]) {
        case 't':
        case 'f':
            if (token.Equals("true") || token.Equals("false")) {
                PushKind(kVPdfBoolean);
                continue;
            }
            break;
        case 'n':
            if (token.Equals("null")) {
                PushKind(kVPdfNull);
                continue;
            }
            break;
        case 'B':
            if (token.Equals("BI")) {
                ReadInlineImage(lexer);
                ClearOperands();
                continue;
            }
            break;
        default: break;
        }
        Operator(token);
        ClearOperands();
    }
}

Interpreter* NewInterpreter(VPdfParser& parser, const VPdfObject* resources, const VPdfPageFont* fonts,
                            int32_t fontCount, VPdfPage& page, int32_t depth) {
    if (resources != nullptr && !resources->IsDictionary()) resources = nullptr;
    // The working state is large (operands and saved states); it lives on the heap so that nested
    // forms do not stack it up.
    Interpreter* interpreter = static_cast<Interpreter*>(VMalloc(sizeof(Interpreter)));
    if (interpreter == nullptr) return nullptr;
    return ::new (static_cast<void*>(interpreter))
        Interpreter(parser, resources, fonts, fontCount < 0 ? 0 : fontCount, page, depth);
}

void DeleteInterpreter(Interpreter* interpreter) {
    interpreter->~Interpreter();
    VFree(interpreter);
}

void Interpreter::RunNested(VPdfParser& parser, const VByteBuffer& data, const VPdfObject* resources,
                            const VPdfPageFont* fonts, int32_t fontCount, VPdfPage& page, int32_t depth,
                            const float* startCtm, int32_t startClip, const uint32_t* lockedColor,
                            const VPdfSoftMask* outerMask, uint8_t outerFillAlpha, uint8_t outerStrokeAlpha,
                            int32_t outerBlend, const Interpreter* textFrom) {
    if (depth > VPdfLimits::kMaxFormDepth || !parser.ChargeContentWork(int64_t(data.Size()))) return;
    Interpreter* nested = NewInterpreter(parser, resources, fonts, fontCount, page, depth);
    if (nested == nullptr) {
        parser.memoryShort = true;
        return;
    }
    memcpy(nested->ctm, startCtm, sizeof nested->ctm);
    memcpy(nested->baseCtm, startCtm, sizeof nested->baseCtm);
    nested->clip = startClip;
    nested->softMask = outerMask;
    // The caller's opacities and blend mode stay in force in a form that is not a group (its items
    // are drawn each at that opacity).
    nested->blend = outerBlend;
    nested->fillAlpha = outerFillAlpha;
    nested->strokeAlpha = outerStrokeAlpha;
    nested->fill = (nested->fill & 0xFFFFFF00u) | outerFillAlpha;
    nested->stroke = (nested->stroke & 0xFFFFFF00u) | outerStrokeAlpha;
    if (lockedColor != nullptr) {
        nested->fill = nested->stroke = *lockedColor;
        nested->colorLocked = true;
    }
    if (textFrom != nullptr) nested->InheritText(*textFrom);
    nested->Run(data.Data(), int32_t(data.Size()));
    if (nested->actualDepth > 0) nested->ApplyActualText();
    DeleteInterpreter(nested);
}

}  // namespace

void VPdfParser::InterpretContentStream(const uint8_t* data, int32_t length, const VPdfObject* resources,
                                        const VPdfPageFont* fonts, int32_t fontCount, VPdfPage& page,
                                        int32_t depth) {
    if (data == nullptr || length <= 0 || depth > VPdfLimits::kMaxFormDepth) return;
    if (!ChargeContentWork(length)) return;
    Interpret(data, length, resources, fonts, fontCount, page, depth, nullptr, nullptr);
}

void VPdfParser::InterpretAppearance(const VPdfObject& form, const float* rect, VPdfPage& page,
                                     const VByteBuffer* content) {
    if (!form.IsStream()) return;
    // ISO 32000-1 §12.5.5: the form's /BBox, mapped by its /Matrix, is fitted onto /Rect by a
    // scale and a translation A; the form is drawn under its /Matrix times A.
    float m[6] = {1, 0, 0, 1, 0, 0};
    const VPdfObject* matrix = Resolve(form.DictFind("Matrix"));
    if (matrix != nullptr && matrix->IsArray() && matrix->itemCount == 6) {
        for (int32_t i = 0; i < 6; ++i) {
            const VPdfObject* v = Resolve(matrix->Item(i));
            m[i] = v != nullptr && v->IsNumber() && std::isfinite(v->number) ? float(v->number) : 0;
        }
    }
    const VPdfObject* box = Resolve(form.DictFind("BBox"));
    if (box == nullptr || !box->IsArray() || box->itemCount != 4) return;
    float b[4];
    for (int32_t i = 0; i < 4; ++i) {
        const VPdfObject* v = Resolve(box->Item(i));
        if (v == nullptr || !v->IsNumber() || !std::isfinite(v->number)) return;
        b[i] = float(v->number);
    }
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (int32_t corner = 0; corner < 4; ++corner) {
        const float x = corner & 1 ? b[2] : b[0], y = corner & 2 ? b[3] : b[1];
        const float X = x * m[0] + y * m[2] + m[4], Y = x * m[1] + y * m[3] + m[5];
        if (corner == 0 || X < minX) minX = X;
        if (corner == 0 || X > maxX) maxX = X;
        if (corner == 0 || Y < minY) minY = Y;
        if (corner == 0 || Y > maxY) maxY = Y;
    }
    const float left = std::fmin(rect[0], rect[2]), right = std::fmax(rect[0], rect[2]);
    const float bottom = std::fmin(rect[1], rect[3]), top = std::fmax(rect[1], rect[3]);
    // A box without area draws nothing a reader could see.
    if (!(maxX - minX > 1e-3f) || !(maxY - minY > 1e-3f) || !(right - left > 0) || !(top - bottom > 0))
        return;
    const float sx = (right - left) / (maxX - minX), sy = (top - bottom) / (maxY - minY);
    const float a[6] = {sx, 0, 0, sy, left - minX * sx, bottom - minY * sy};
    Interpret(nullptr, 0, nullptr, nullptr, 0, page, 0, &form, a, content);
}

void VPdfParser::Interpret(const uint8_t* data, int32_t length, const VPdfObject* resources,
                           const VPdfPageFont* fonts, int32_t fontCount, VPdfPage& page, int32_t depth,
                           const VPdfObject* form, const float* start, const VByteBuffer* formContent) {
    Interpreter* interpreter = NewInterpreter(*this, resources, fonts, fontCount, page, depth);
    if (interpreter == nullptr) {
        memoryShort = true;
        return;
    }
    // The page's items are placed relative to its box: the box's corner becomes the origin.
    if (start != nullptr) memcpy(interpreter->ctm, start, sizeof interpreter->ctm);
    if (depth == 0) {
        interpreter->ctm[4] -= page.originX;
        interpreter->ctm[5] -= page.originY;
        memcpy(interpreter->baseCtm, interpreter->ctm, sizeof interpreter->baseCtm);
    }
    // A page's runs gather in a block kept from page to page, then move to one of their number.
    const bool gather = depth == 0 && page.textRuns.IsEmpty();
    if (gather) runScratch.Swap(page.textRuns);
    // The glyph records too, copied to the page once: growing the page's own block run by run
    // would touch fresh memory many times over.
    const bool gatherGlyphs = depth == 0 && !gatheringGlyphs;
    if (gatherGlyphs) {
        glyphScratch.Clear();
        gatheringGlyphs = true;
        glyphBase = page.glyphData.Size();
    }
    if (form != nullptr) interpreter->PaintForm(*form, formContent);
    else interpreter->Run(data, length);
    if (interpreter->actualDepth > 0) interpreter->ApplyActualText();
    DeleteInterpreter(interpreter);
    if (gatherGlyphs) {
        gatheringGlyphs = false;
        // Without memory for the copy the runs' records lie past the page's bytes, where a reader
        // finds none.
        const uint32_t added = uint32_t(glyphScratch.Count());
        VByteBuffer joined;
        if (added > 0 && uint64_t(glyphBase) + added <= VByteBuffer::kMaxSize &&
            joined.Allocate(glyphBase + added)) {
            if (glyphBase > 0) memcpy(joined.MutableData(), page.glyphData.Data(), glyphBase);
            memcpy(joined.MutableData() + glyphBase, glyphScratch.Data(), added);
            page.glyphData = joined;
        }
    }
    if (gather) {
        VPdfTextRunArray exact;
        if (exact.TakeExact(page.textRuns)) {
            runScratch.Swap(page.textRuns);
            page.textRuns.Swap(exact);
        }
    }
}
