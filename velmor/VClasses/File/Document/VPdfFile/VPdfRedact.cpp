#include "File/Document/VPdfFile/VPdfRedact.h"

#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfImages.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfStandardFonts.h"
#include "File/Document/VPdfFile/VPdfWriter.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// A glyph's box in its own space (ems): the advance across, and from below the baseline to the
// height of capitals and ascenders. Shrunk a little before the test so that a glyph of the line
// above or below that only touches a box's edge stays.
constexpr float kGlyphBottom = -0.2f;
constexpr float kGlyphTop = 0.8f;
constexpr float kGlyphInset = 0.1f;
// A glyph advance for a font that gives none and is not one of the standard ones, in ems.
constexpr float kUnknownAdvance = 0.5f;
// How far the clips that cut the boxes out reach around them, at least: past any page (ISO
// 32000-1 Annex C: 14,400 units at most).
constexpr float kOuterMargin = 30000;

struct Box {
    float x0, y0, x1, y1;
};

void Multiply(const float* a, const float* b, float* out) {
    const float r[6] = {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
                        a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
                        a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
    memcpy(out, r, sizeof r);
}

// The bounding box of the rectangle (x0 y0 x1 y1) placed by m.
Box Placed(const float* m, float x0, float y0, float x1, float y1) {
    const float xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
    Box b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (int i = 0; i < 4; ++i) {
        const float x = xs[i] * m[0] + ys[i] * m[2] + m[4];
        const float y = xs[i] * m[1] + ys[i] * m[3] + m[5];
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
    }
    return b;
}

bool Finite(const Box& b) {
    return std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1);
}

bool Meets(const Box& b, const VPdfRedactBox* boxes, int32_t count) {
    if (!Finite(b)) return false;
    for (int32_t i = 0; i < count; ++i)
        if (b.x0 < boxes[i].x1 && boxes[i].x0 < b.x1 && b.y0 < boxes[i].y1 && boxes[i].y0 < b.y1) return true;
    return false;
}

bool Inside(const Box& b, const VPdfRedactBox* boxes, int32_t count) {
    if (!Finite(b)) return false;
    for (int32_t i = 0; i < count; ++i)
        if (b.x0 >= boxes[i].x0 && b.x1 <= boxes[i].x1 && b.y0 >= boxes[i].y0 && b.y1 <= boxes[i].y1)
            return true;
    return false;
}

enum Kind : int32_t { kNumber, kName, kString, kArray, kOther };

struct Operand {
    int32_t kind = kOther;
    double number = 0;
    int32_t from = 0;    // kString: first byte in the store; kArray: first item in items
    int32_t length = 0;  // bytes or items
    VString name;
};

// The common part of a and b (empty, with x0 > x1 or y0 > y1, when they do not meet).
Box Common(const Box& a, const Box& b) {
    return Box{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

struct GraphicsState {
    float ctm[6] = {1, 0, 0, 1, 0, 0};
    float lineWidth = 1;
    // A box around the clipping path in default user space (clips by text left out: they only
    // make it smaller).
    Box clip{-INFINITY, -INFINITY, INFINITY, INFINITY};
    const VPdfPageFont* font = nullptr;
    float size = 0;
    float charSpacing = 0, wordSpacing = 0, scale = 1, leading = 0, rise = 0;
};

struct Redactor {
    VPdfParser& parser;
    const VPdfObject* resources;
    const VPdfRedactBox* boxes;
    int32_t boxCount;
    VPdfRedactResult& result;
    const uint8_t* data;
    int32_t length;

    VPdfFontCache cache;
    VPdfPageFontArray fonts;
    GraphicsState gs;
    GraphicsState saved[VPdfLimits::kMaxSavedStates];
    int32_t savedCount = 0;
    int32_t unmatchedQ = 0;  // "q" past the saved states, whose "Q" restores nothing here
    float tm[6] = {1, 0, 0, 1, 0, 0};
    float tlm[6] = {1, 0, 0, 1, 0, 0};

    VGrowArray<Operand> operands;
    VGrowArray<Operand> items;
    VByteBuffer store;
    int32_t copied = 0;  // data before this is in result.content
    bool ok = true;
    bool textOnly = false;  // glyphs only: paths and pictures stay
    uint32_t blank = 0;     // the colour (0xRRGGBB) covered pixels of inline images are set to
    // Marked content (ISO 32000-1 §14.6): for each open sequence, where its "BDC" operands began
    // when its inline properties carry a replacement text (/ActualText, /Alt, /E, §14.9), else -1.
    // A sequence that loses a glyph is noted in touched; a second pass (given rewrite) writes
    // those "BDC" operators again without the replacement text, which would tell what was taken.
    VGrowArray<int32_t> marked;
    VGrowArray<int32_t> touched;
    const VGrowArray<int32_t>* rewrite = nullptr;
    // Picture edits (VPdfEditPictures): no box is redacted, the pictures these name are changed.
    VPdfPictureEdit* edits = nullptr;
    int32_t editCount = 0;
    VGrowArray<int32_t> editSeen;        // per edit: pictures met at its place so far
    const VString* formNames = nullptr;  // per form drawn, in order: the name it is drawn by instead
    int32_t formNameCount = 0;

    // The rectangle around the boxes, far beyond them, that the clips of ClipOutside cut them from.
    Box outer{0, 0, 0, 0};

    // The path being built: where its first operator's operands began (-1: none), its box in
    // default user space, and whether a clip is set on it.
    int32_t pathStart = -1;
    Box pathBox{INFINITY, INFINITY, -INFINITY, -INFINITY};
    bool pathClips = false;

    Redactor(VPdfParser& p, const VPdfObject* r, const VPdfRedactBox* b, int32_t n, VPdfRedactResult& out,
             const uint8_t* d, int32_t l)
        : parser(p), resources(r), boxes(b), boxCount(n), result(out), data(d), length(l) {}

    bool Append(const void* bytes, int32_t n) {
        ok = ok && VPdfAppendBytes(result.content, bytes, n);
        return ok;
    }
    bool Append(const VString& text) { return Append(text.Data(), text.Length()); }
    // Copies the data up to at and skips it to to.
    void Replace(int32_t at, int32_t to, const VString& with) {
        if (at < copied) return;
        Append(data + copied, at - copied);
        Append(with);
        copied = to;
    }

    double Num(int32_t i) const {
        return i < operands.Count() && operands[i].kind == kNumber ? operands[i].number : 0;
    }
    bool Numbers(int32_t n) const {
        if (operands.Count() < n) return false;
        for (int32_t i = operands.Count() - n; i < operands.Count(); ++i)
            if (operands[i].kind != kNumber) return false;
        return true;
    }
    // The last n operands' numbers, in order.
    void Last(int32_t n, double* out) const {
        for (int32_t i = 0; i < n; ++i) out[i] = operands[operands.Count() - n + i].number;
    }

    // ---- Reading ----------------------------------------------------------------------------
    bool ReadString(VPdfLexer& lexer, bool hex, Operand& o) {
        lexer.position += 1;
        bool shortMemory = false;
        const VByteBuffer bytes =
            hex ? lexer.ReadHexString(&shortMemory) : lexer.ReadLiteralString(&shortMemory);
        if (shortMemory) return ok = false;
        o.kind = kString;
        o.from = int32_t(store.Size());
        o.length = int32_t(bytes.Size());
        return Append0(bytes);
    }
    bool Append0(const VByteBuffer& bytes) {
        ok = ok && VPdfAppendBytes(store, bytes.Data(), int32_t(bytes.Size()));
        return ok;
    }
    // Skips a dictionary operand (the lexer after its "<<").
    void SkipDictionary(VPdfLexer& lexer) {
        int32_t depth = 1;
        while (depth > 0 && !lexer.AtEnd()) {
            lexer.SkipWhitespace();
            if (lexer.AtEnd()) break;
            const uint8_t c = data[lexer.position];
            if (c == '(') {
                ++lexer.position;
                lexer.position = lexer.LiteralStringEnd(nullptr, nullptr);
                continue;
            }
            const VPdfTokenSpan t = lexer.NextTokenSpan();
            if (t.Equals("<<")) ++depth;
            else if (t.Equals(">>")) --depth;
            else if (t.Equals("<")) {
                while (lexer.position < length && data[lexer.position] != '>') ++lexer.position;
                if (lexer.position < length) ++lexer.position;
            }
        }
    }
    // One operand or operator at the lexer: an operand is pushed; an operator's token is given.
    // False at the end of the data.
    bool Next(VPdfLexer& lexer, VPdfTokenSpan* op, bool inArray) {
        lexer.SkipWhitespace();
        if (lexer.AtEnd()) return false;
        const uint8_t c = data[lexer.position];
        Operand o;
        *op = VPdfTokenSpan{nullptr, 0, lexer.position};
        if (c == '(' || (c == '<' && !(lexer.position + 1 < length && data[lexer.position + 1] == '<'))) {
            if (!ReadString(lexer, c == '<', o)) return false;
        } else if (c == '[' && !inArray) {
            ++lexer.position;
            o.kind = kArray;
            o.from = items.Count();
            const int32_t depthItems = operands.Count();
            for (;;) {
                lexer.SkipWhitespace();
                if (lexer.AtEnd()) break;
                if (data[lexer.position] == ']') {
                    ++lexer.position;
                    break;
                }
                VPdfTokenSpan inner;
                if (!Next(lexer, &inner, true)) break;
                if (inner.length > 0) continue;  // a keyword inside an array: ignored
                if (operands.Count() > depthItems) {
                    ok = ok && items.Push(operands[operands.Count() - 1]);
                    operands.Truncate(operands.Count() - 1);
                }
                if (!ok) return false;
            }
            o.length = items.Count() - o.from;
        } else if (c == '<') {
            lexer.position += 2;
            SkipDictionary(lexer);
        } else if (c == '/') {
            const VPdfTokenSpan t = lexer.NextTokenSpan();
            o.kind = kName;
            o.name = VPdfDecodeNameToken(t.bytes, t.length);
        } else {
            const VPdfTokenSpan t = lexer.NextTokenSpan();
            if (t.IsEmpty()) return false;
            double value = 0;
            if (VPdfParseNumberBytes(t.bytes, t.length, value)) {
                o.kind = kNumber;
                o.number = value;
            } else if (t.Equals("[") || t.Equals("]") || t.Equals("{") || t.Equals("}") || t.Equals(")") ||
                       t.Equals(">") || t.Equals(">>")) {
                o.kind = kOther;
            } else {
                *op = t;
                return true;
            }
        }
        if (operands.Count() >= VPdfLimits::kMaxOperands) operands.Truncate(0);
        ok = ok && operands.Push(std::move(o));
        return ok;
    }

    // ---- Fonts and glyphs -------------------------------------------------------------------
    void SelectFont(const VString& key, double size) {
        gs.font = nullptr;
        gs.size = float(size);
        for (int32_t i = 0; i < fonts.Count(); ++i) {
            if (fonts[i].resourceKey == key) {
                gs.font = &fonts[i];
                break;
            }
        }
    }
    int32_t Standard() const {
        if (gs.font == nullptr) return -1;
        if (gs.font->standard != VPdfPageFont::kStandardUnknown) return gs.font->standard;
        return VPdfStandardFontIndex(gs.font->fontName);
    }
    // The advance of one code, in ems.
    float CodeAdvance(uint32_t code, bool twoByte) const {
        const VPdfFontData* f = gs.font != nullptr ? gs.font->data : nullptr;
        if (f != nullptr && f->hasWidths) return f->CodeWidth(code) / 1000.0f;
        const int32_t standard = Standard();
        if (standard >= 0 && !twoByte && f != nullptr && f->byteTextReady &&
            f->byteTextLength[code & 255] > 0 &&
            f->byteTextLength[code & 255] != VPdfFontData::kByteTextLong) {
            char bytes[4];
            const uint32_t packed = f->byteText[code & 255];
            const int n = f->byteTextLength[code & 255];
            for (int k = 0; k < 4; ++k) bytes[k] = char(packed >> (8 * k));
            int32_t used = 0;
            const uint32_t cp = VPdfUtf8DecodeAt(bytes, n, 0, &used);
            const float em = VPdfStandardCharWidth(standard, cp);
            if (em >= 0) return em;
        } else if (standard >= 0 && !twoByte) {
            const float em = VPdfStandardCharWidth(standard, code);
            if (em >= 0) return em;
        }
        return kUnknownAdvance;
    }
    bool TwoByte(int32_t length) const {
        const VPdfFontData* f = gs.font != nullptr ? gs.font->data : nullptr;
        return f != nullptr && f->twoByte && length % 2 == 0;
    }

    // One shown string or array: each glyph tested, the operator rewritten when one goes.
    // pieces/count: the strings and numbers in order; prefix goes before the new TJ (the line
    // move of ' and ").
    void Show(const Operand* pieces, int32_t count, int32_t at, int32_t to, const VString& prefix) {
        if (gs.size == 0 || !std::isfinite(gs.size)) {
            AdvanceOnly(pieces, count);
            return;
        }
        const float size = gs.size, scale = gs.scale;
        VString out = prefix;
        out.AppendCStr("[");
        bool removed = false;
        VString kept;  // hex digits of the glyphs kept since the last move
        double pendingMove = 0;
        auto flushKept = [&]() {
            if (!kept.IsEmpty()) {
                if (pendingMove != 0) out.Append(VString::Format("%.3f", pendingMove));
                pendingMove = 0;
                out.AppendChar('<');
                out.Append(kept);
                out.AppendCStr(">");
                kept = VString();
            }
        };
        for (int32_t p = 0; p < count; ++p) {
            const Operand& piece = pieces[p];
            if (piece.kind == kNumber) {
                flushKept();
                pendingMove += piece.number;
                const float tx = -float(piece.number) / 1000.0f * size * scale;
                Translate(tx);
                continue;
            }
            if (piece.kind != kString) continue;
            const uint8_t* bytes = store.Data() + piece.from;
            const bool twoByte = TwoByte(piece.length);
            const int32_t step = twoByte ? 2 : 1;
            for (int32_t i = 0; i + step <= piece.length; i += step) {
                const uint32_t code = twoByte ? uint32_t(bytes[i]) << 8 | bytes[i + 1] : bytes[i];
                const float w0 = CodeAdvance(code, twoByte);
                float advance = w0 * size + gs.charSpacing;
                if (!twoByte && code == 32) advance += gs.wordSpacing;
                advance *= scale;
                // The glyph's box: the text rendering matrix (ISO 32000-1 §9.4.4) over the
                // glyph's em box.
                const float scaled[6] = {size * scale, 0, 0, size, 0, gs.rise};
                float trm[6], both[6];
                Multiply(scaled, tm, both);
                Multiply(both, gs.ctm, trm);
                const float width = std::max(std::fabs(w0), 0.05f);
                const float inset = kGlyphInset * (kGlyphTop - kGlyphBottom);
                const Box glyph = Placed(trm, width * kGlyphInset, kGlyphBottom + inset,
                                         width * (1 - kGlyphInset), kGlyphTop - inset);
                if (Meets(glyph, boxes, boxCount)) {
                    flushKept();
                    removed = true;
                    ++result.glyphs;
                    Touch();
                    pendingMove -= double(advance) / double(scale) / double(size) * 1000.0;
                } else {
                    for (int32_t k = 0; k < step; ++k) kept.Append(VString::Format("%02X", bytes[i + k]));
                }
                Translate(advance);
            }
        }
        flushKept();
        if (!removed) return;
        if (pendingMove != 0) out.Append(VString::Format("%.3f", pendingMove));
        out.AppendCStr("] TJ");
        Replace(at, to, out);
    }
    void Touch() {
        for (int32_t i = 0; i < marked.Count(); ++i) {
            if (marked[i] < 0) continue;
            bool seen = false;
            for (int32_t k = 0; k < touched.Count() && !seen; ++k) seen = touched[k] == marked[i];
            if (!seen) ok = ok && touched.Push(marked[i]);
        }
    }
    // Whether bytes [from, to) hold one of the replacement-text keys as a name token.
    bool HoldsReplacementText(int32_t from, int32_t to) const {
        static const char* const kKeys[] = {"/ActualText", "/Alt", "/E"};
        for (int32_t i = from; i < to; ++i) {
            if (data[i] != '/') continue;
            for (const char* key : kKeys) {
                const int32_t n = int32_t(strlen(key));
                if (i + n <= to && memcmp(data + i, key, size_t(n)) == 0 &&
                    (i + n == to || !VPdfIsRegular(data[i + n])))
                    return true;
            }
        }
        return false;
    }
    // "BDC" with inline properties: kept, or (when its sequence lost glyphs) written again as the
    // tag with only the properties' /MCID, which ties it to the structure tree.
    void BeginMarked(int32_t at, int32_t to, const VString& tag, bool inlineProperties) {
        const bool replacement = inlineProperties && HoldsReplacementText(at, to);
        ok = ok && marked.Push(replacement ? at : -1);
        if (!replacement || rewrite == nullptr) return;
        bool listed = false;
        for (int32_t k = 0; k < rewrite->Count() && !listed; ++k) listed = (*rewrite)[k] == at;
        if (!listed) return;
        VString with = VPdfWriteName(tag.Data());
        // The integer after "/MCID", when the properties give one.
        for (int32_t i = at; i + 5 < to; ++i) {
            if (memcmp(data + i, "/MCID", 5) != 0 || VPdfIsRegular(data[i + 5])) continue;
            int32_t j = i + 5;
            while (j < to && VPdfIsWhitespace(data[j])) ++j;
            int32_t k = j;
            while (k < to && data[k] >= '0' && data[k] <= '9') ++k;
            if (k > j) {
                with.Append(" << /MCID ");
                with.AppendBytes(data + j, k - j);
                with.Append(" >> BDC");
                Replace(at, to, with);
                return;
            }
        }
        with.Append(" BMC");
        Replace(at, to, with);
    }

    void AdvanceOnly(const Operand* pieces, int32_t count) {
        // A zero size moves only by the spacings; nothing is drawn, nothing to take out.
        for (int32_t p = 0; p < count; ++p) {
            if (pieces[p].kind != kString) continue;
            const int32_t step = TwoByte(pieces[p].length) ? 2 : 1;
            for (int32_t i = 0; i + step <= pieces[p].length; i += step) Translate(gs.charSpacing * gs.scale);
        }
    }
    void Translate(float tx) {
        tm[4] += tx * tm[0];
        tm[5] += tx * tm[1];
    }
    void NextLine(double tx, double ty) {
        const float move[6] = {1, 0, 0, 1, float(tx), float(ty)};
        Multiply(move, tlm, tlm);
        memcpy(tm, tlm, sizeof tm);
    }

    // ---- Paths ------------------------------------------------------------------------------
    void PathPoint(double x, double y) {
        const float px = float(x) * gs.ctm[0] + float(y) * gs.ctm[2] + gs.ctm[4];
        const float py = float(x) * gs.ctm[1] + float(y) * gs.ctm[3] + gs.ctm[5];
        pathBox.x0 = std::min(pathBox.x0, px);
        pathBox.y0 = std::min(pathBox.y0, py);
        pathBox.x1 = std::max(pathBox.x1, px);
        pathBox.y1 = std::max(pathBox.y1, py);
    }
    void BeginPath(int32_t at) {
        if (pathStart < 0) {
            pathStart = at;
            pathBox = Box{INFINITY, INFINITY, -INFINITY, -INFINITY};
            pathClips = false;
        }
    }
    // A painting operator at [at, to): the path ends. A path wholly inside a box goes; one that
    // only meets a box is painted under a clip that leaves the boxes out (a path that also sets
    // a clip is set once more after it, as the clip outlives the painting), so that nothing of
    // it is left under a cover. A path that only clips ("n") draws nothing and stays.
    void Paint(int32_t at, int32_t to, bool ends, bool strokes) {
        if (pathStart >= 0 && !ends && !textOnly && pathStart >= copied) {
            if (!pathClips && Inside(pathBox, boxes, boxCount)) {
                Replace(pathStart, to, VString(" "));
                ++result.paths;
            } else {
                // A stroke reaches past its path by half the line width, and a mitred corner by
                // up to the default miter limit (10) times that.
                const float reach = strokes ? 5 * gs.lineWidth *
                                                      std::max(std::fabs(gs.ctm[0]) + std::fabs(gs.ctm[2]),
                                                               std::fabs(gs.ctm[1]) + std::fabs(gs.ctm[3])) +
                                                  1
                                            : 0;
                const Box painted = Common(gs.clip, Box{pathBox.x0 - reach, pathBox.y0 - reach,
                                                        pathBox.x1 + reach, pathBox.y1 + reach});
                if (painted.x0 < painted.x1 && painted.y0 < painted.y1 && Meets(painted, boxes, boxCount)) {
                    VString again;
                    if (pathClips) {
                        again.AppendCStr(" ");
                        again.AppendBytes(data + pathStart, at - pathStart);
                        again.AppendCStr(" n");
                    }
                    Clipped(pathStart, to, &painted, again);
                }
            }
        }
        // The new clip takes effect after the painting (ISO 32000-1 §8.5.4).
        if (pathStart >= 0 && pathClips && Finite(pathBox)) gs.clip = Common(gs.clip, pathBox);
        pathStart = -1;
    }

    // Writes [at, to) again inside "q ... Q" under clips that take out the boxes meeting painted
    // (every box when null), then after; nothing when the transformation has no inverse (then
    // nothing is painted).
    void Clipped(int32_t at, int32_t to, const Box* painted, const VString& after) {
        if (at < copied) return;
        const VString clip = ClipOutside(painted);
        if (clip.IsEmpty()) return;
        VString with = clip;
        with.AppendBytes(data + at, to - at);
        with.AppendCStr(" Q");
        with.Append(after);
        Replace(at, to, with);
        ++result.clipped;
    }
    // "q" and, for each box (that meets painted), the outer rectangle and the box as one path
    // set as the clip by the even-odd rule (ISO 32000-1 §8.5.4): inside the rectangle and
    // outside the box. The clips intersect, so what is left is the rectangle less every box,
    // overlapping boxes included. In the current user space, through the inverse of the current
    // transformation; empty when it has none.
    VString ClipOutside(const Box* painted) const {
        const double a = gs.ctm[0], b = gs.ctm[1], c = gs.ctm[2], d = gs.ctm[3], e = gs.ctm[4], f = gs.ctm[5];
        const double det = a * d - b * c;
        if (!std::isfinite(det) || std::fabs(det) < 1e-12) return VString();
        const double inverse[6] = {
            d / det, -b / det, -c / det, a / det, (c * f - d * e) / det, (b * e - a * f) / det};
        VString clip("q");
        const auto rectangle = [&](const Box& r) {
            const double xs[4] = {r.x0, r.x1, r.x1, r.x0}, ys[4] = {r.y0, r.y0, r.y1, r.y1};
            for (int k = 0; k < 4; ++k) {
                const double x = xs[k] * inverse[0] + ys[k] * inverse[2] + inverse[4];
                const double y = xs[k] * inverse[1] + ys[k] * inverse[3] + inverse[5];
                clip.Append(VString::Format(" %.4f %.4f %s", x, y, k == 0 ? "m" : "l"));
            }
            clip.AppendCStr(" h");
        };
        for (int32_t i = 0; i < boxCount; ++i) {
            const Box box{boxes[i].x0, boxes[i].y0, boxes[i].x1, boxes[i].y1};
            if (painted != nullptr && !Meets(*painted, &boxes[i], 1)) continue;
            rectangle(outer);
            rectangle(box);
            clip.AppendCStr(" W* n");
        }
        clip.AppendCStr(" ");
        return clip;
    }

    // ---- Picture edits -----------------------------------------------------------------------
    static bool Near(const Box& b, const VPdfRedactBox& r) {
        const float tolerance = 1.0f + 0.005f * std::max(std::fabs(r.x1 - r.x0), std::fabs(r.y1 - r.y0));
        return Finite(b) && std::fabs(b.x0 - r.x0) <= tolerance && std::fabs(b.x1 - r.x1) <= tolerance &&
               std::fabs(b.y0 - r.y0) <= tolerance && std::fabs(b.y1 - r.y1) <= tolerance;
    }
    // The picture whose operator runs from at to to (an image's "Do" with its name, or an inline
    // image from "BI" to "EI"), placed by the current matrix: changed when an edit names it.
    void EditPicture(int32_t at, int32_t to) {
        const Box placed = Placed(gs.ctm, 0, 0, 1, 1);
        for (int32_t i = 0; i < editCount; ++i) {
            VPdfPictureEdit& edit = edits[i];
            if (edit.done || !Near(placed, edit.placed) || editSeen[i]++ != edit.nth) continue;
            if (edit.action == VPdfPictureEdit::kReplace) {
                Replace(at, to, VString::Format(" %s Do ", VPdfWriteName(edit.name.Data()).Data()));
            } else if (edit.action == VPdfPictureEdit::kDelete) {
                Replace(at, to, VString(" "));
            } else {
                // Drawn by ctm x matrix, put before the picture as X with X x ctm = ctm x matrix.
                const float* c = gs.ctm;
                const float det = c[0] * c[3] - c[1] * c[2];
                if (!(std::fabs(det) > 1e-12f) || at < copied) return;
                const float inverse[6] = {c[3] / det,
                                          -c[1] / det,
                                          -c[2] / det,
                                          c[0] / det,
                                          (c[2] * c[5] - c[3] * c[4]) / det,
                                          (c[1] * c[4] - c[0] * c[5]) / det};
                float x[6];
                Multiply(c, edit.matrix, x);
                Multiply(x, inverse, x);
                Append(data + copied, at - copied);
                Append(VString::Format(" q %.6f %.6f %.6f %.6f %.4f %.4f cm ", double(x[0]), double(x[1]),
                                       double(x[2]), double(x[3]), double(x[4]), double(x[5])));
                Append(data + at, to - at);
                Append(VString(" Q "));
                copied = to;
            }
            edit.done = ok;
            return;
        }
    }

    // ---- XObjects ---------------------------------------------------------------------------
    const VPdfObject* XObject(const VString& name) const {
        const VPdfObject* dict = parser.Resolve(resources);
        const VPdfObject* xobjects =
            dict != nullptr && dict->IsDictionary() ? parser.Resolve(dict->DictFind("XObject")) : nullptr;
        if (xobjects == nullptr || !xobjects->IsDictionary()) return nullptr;
        return parser.Resolve(xobjects->DictFind(name.Data()));
    }
    void Draw(const VString& name, int32_t at, int32_t to) {
        const VPdfObject* x = XObject(name);
        if (x == nullptr || !x->IsDictionary()) return;
        const VPdfObject* subtype = parser.Resolve(x->DictFind("Subtype"));
        if (subtype != nullptr && subtype->IsName("Image")) {
            if (edits != nullptr) EditPicture(at, to);
            if (textOnly || edits != nullptr) return;
            const Box placed = Placed(gs.ctm, 0, 0, 1, 1);
            if (Inside(placed, boxes, boxCount)) {
                Replace(at, to, VString(" "));
                ++result.images;
                Note(result.dropped, name);
            } else if (Meets(placed, boxes, boxCount)) {
                VPdfRedactPicture picture;
                picture.name = name;
                memcpy(picture.matrix, gs.ctm, sizeof gs.ctm);
                ok = ok && result.pictures.Push(std::move(picture));
                // Its pixels under the boxes are blanked where it can be decoded; the clip keeps
                // one that cannot (a stencil mask, an unknown filter) from showing there.
                Clipped(at, to, &placed, VString());
            } else {
                Note(result.clear, name);
            }
            return;
        }
        if (subtype == nullptr || !subtype->IsName("Form")) return;
        float matrix[6] = {1, 0, 0, 1, 0, 0};
        const VPdfObject* m = parser.Resolve(x->DictFind("Matrix"));
        if (m != nullptr && m->IsArray() && m->Count() == 6) {
            for (int32_t i = 0; i < 6; ++i) {
                const VPdfObject* v = parser.Resolve(m->Item(i));
                matrix[i] = v != nullptr && v->IsNumber() ? float(v->number) : matrix[i];
            }
        }
        const VPdfObject* bbox = parser.Resolve(x->DictFind("BBox"));
        if (bbox == nullptr || !bbox->IsArray() || bbox->Count() != 4) return;
        float b[4];
        for (int32_t i = 0; i < 4; ++i) {
            const VPdfObject* v = parser.Resolve(bbox->Item(i));
            if (v == nullptr || !v->IsNumber()) return;
            b[i] = float(v->number);
        }
        float placedBy[6];
        Multiply(matrix, gs.ctm, placedBy);
        const VPdfObject* own = parser.Resolve(x->DictFind("Resources"));
        const bool inherits = own == nullptr || !own->IsDictionary();
        if (edits != nullptr) {
            // Every form drawn, for the caller to look for the pictures not found here inside it;
            // a use the caller has copied draws the copy.
            const int32_t use = result.forms.Count();
            if (use < formNameCount && !formNames[use].IsEmpty())
                Replace(at, to, VString::Format(" %s Do ", VPdfWriteName(formNames[use].Data()).Data()));
            VPdfRedactPicture form;
            form.name = name;
            memcpy(form.matrix, placedBy, sizeof placedBy);
            ok = ok && result.forms.Push(std::move(form));
            return;
        }
        const Box placed = Placed(placedBy, std::min(b[0], b[2]), std::min(b[1], b[3]), std::max(b[0], b[2]),
                                  std::max(b[1], b[3]));
        if (Inside(placed, boxes, boxCount) && !textOnly) {
            Replace(at, to, VString(" "));
            ++result.images;
            Note(result.dropped, name);
        } else if (Meets(placed, boxes, boxCount)) {
            VPdfRedactPicture form;
            form.name = name;
            memcpy(form.matrix, placedBy, sizeof placedBy);
            ok = ok && result.forms.Push(std::move(form));
            result.formsInherit = result.formsInherit || inherits;
        } else {
            Note(result.clear, name);
            result.formsInherit = result.formsInherit || inherits;
        }
    }
    // Adds name to names once.
    void Note(VGrowArray<VString>& names, const VString& name) {
        for (int32_t i = 0; i < names.Count(); ++i)
            if (names[i] == name) return;
        ok = ok && names.Push(name);
    }
    // Moves the lexer (after "ID") past the inline image's data and its "EI".
    int32_t SkipInlineImage(VPdfLexer& lexer) {
        int32_t p = lexer.position + 1;  // one white-space byte after ID
        while (p + 2 < length && !(VPdfIsWhitespace(data[p]) && data[p + 1] == 'E' && data[p + 2] == 'I' &&
                                   (p + 3 == length || !VPdfIsRegular(data[p + 3]))))
            ++p;
        lexer.position = std::min(length, p + 3);
        return lexer.position;
    }
    // An inline image from at ("BI") on, the lexer after its "ID". One wholly inside a box is
    // dropped; one partly under a box is written again with its covered pixels blanked (dropped
    // when it cannot be decoded, so that none of them is left).
    void InlineImage(VPdfLexer& lexer, int32_t at) {
        VPdfInlineImage image;
        bool read = false;
        if (at + 2 <= length && memcmp(data + at, "BI", 2) == 0) {
            VPdfLexer from{data, length, at + 2};
            read = VPdfReadInlineImage(from, &image);
        }
        const int32_t end = read ? image.end : SkipInlineImage(lexer);
        lexer.position = end;
        const Box placed = Placed(gs.ctm, 0, 0, 1, 1);
        if (!Meets(placed, boxes, boxCount)) return;
        if (read && !Inside(placed, boxes, boxCount)) {
            VString blanked;
            if (BlankedInline(image, blanked)) {
                Replace(at, end, blanked);
                ++result.blankedInline;
                return;
            }
            if (!ok) return;
        }
        Replace(at, end, VString(" "));
        ++result.images;
    }
    // The inline image again, its pixels under the boxes set to the blank colour (a stencil mask's
    // to unpainted), as 8-bit RGB samples (a stencil's as 1-bit ones) in a new image XObject that
    // out draws in its place. Not inline again: Flate data could hold the "EI" that ends inline
    // data, and readers have been seen to lose their place among several inline images in one
    // content stream. False when it cannot be decoded.
    bool BlankedInline(const VPdfInlineImage& image, VString& out) {
        int32_t width = 0, height = 0;
        VByteBuffer pixels;
        if (!VPdfDecodeInlineImage(parser, image.dictionary, parser.Resolve(resources), data + image.dataFrom,
                                   image.dataTo - image.dataFrom, &width, &height, pixels, nullptr) ||
            width <= 0 || height <= 0 || uint64_t(pixels.Size()) < uint64_t(width) * uint64_t(height) * 4)
            return false;
        VPdfRedactMadePicture made;
        const VPdfObject* mask = VPdfInlineEntry(image.dictionary, "ImageMask", "IM");
        made.stencil = mask != nullptr && mask->kind == kVPdfBoolean && mask->boolean;
        const VPdfObject* smooth = VPdfInlineEntry(image.dictionary, "Interpolate", "I");
        made.interpolate = smooth != nullptr && smooth->kind == kVPdfBoolean && smooth->boolean;
        (void)VPdfBlankPixels(pixels.MutableData(), width, height, gs.ctm, boxes, boxCount,
                              made.stencil ? 0xFFFFFFu : blank);
        if (!VPdfPixelSamples(pixels.Data(), width, height, made.stencil, made.samples)) return ok = false;
        made.width = width;
        made.height = height;
        for (int32_t n = result.made.Count() + 1; made.name.IsEmpty() || XObject(made.name) != nullptr; ++n)
            made.name = VString::Format("VRedacted%d", n);
        out = VString::Format(" %s Do ", VPdfWriteName(made.name.Data()).Data());
        ok = ok && result.made.Push(std::move(made));
        return ok;
    }

    // ---- Operators --------------------------------------------------------------------------
    void Operator(const VPdfTokenSpan& op, int32_t at, VPdfLexer& lexer) {
        const int32_t to = lexer.position;
        const int32_t n = operands.Count();
        if (op.Equals("q")) {
            if (savedCount < VPdfLimits::kMaxSavedStates) saved[savedCount++] = gs;
            else ++unmatchedQ;
        } else if (op.Equals("Q")) {
            if (unmatchedQ > 0) --unmatchedQ;
            else if (savedCount > 0) gs = saved[--savedCount];
        } else if (op.Equals("cm") && Numbers(6)) {
            double v[6];
            Last(6, v);
            const float m[6] = {float(v[0]), float(v[1]), float(v[2]), float(v[3]), float(v[4]), float(v[5])};
            Multiply(m, gs.ctm, gs.ctm);
        } else if (op.Equals("BT")) {
            const float identity[6] = {1, 0, 0, 1, 0, 0};
            memcpy(tm, identity, sizeof tm);
            memcpy(tlm, identity, sizeof tlm);
        } else if (op.Equals("Tf") && n >= 2 && operands[n - 2].kind == kName &&
                   operands[n - 1].kind == kNumber) {
            SelectFont(operands[n - 2].name, operands[n - 1].number);
        } else if (op.Equals("Tc") && Numbers(1)) {
            gs.charSpacing = float(Num(n - 1));
        } else if (op.Equals("Tw") && Numbers(1)) {
            gs.wordSpacing = float(Num(n - 1));
        } else if (op.Equals("Tz") && Numbers(1)) {
            gs.scale = float(Num(n - 1)) / 100.0f;
        } else if (op.Equals("TL") && Numbers(1)) {
            gs.leading = float(Num(n - 1));
        } else if (op.Equals("Ts") && Numbers(1)) {
            gs.rise = float(Num(n - 1));
        } else if (op.Equals("Td") && Numbers(2)) {
            NextLine(Num(n - 2), Num(n - 1));
        } else if (op.Equals("TD") && Numbers(2)) {
            gs.leading = -float(Num(n - 1));
            NextLine(Num(n - 2), Num(n - 1));
        } else if (op.Equals("Tm") && Numbers(6)) {
            double v[6];
            Last(6, v);
            for (int i = 0; i < 6; ++i) tm[i] = tlm[i] = float(v[i]);
        } else if (op.Equals("T*")) {
            NextLine(0, -gs.leading);
        } else if (op.Equals("Tj") && n >= 1 && operands[n - 1].kind == kString) {
            Show(&operands[n - 1], 1, at, to, VString());
        } else if (op.Equals("TJ") && n >= 1 && operands[n - 1].kind == kArray) {
            const Operand& array = operands[n - 1];
            Show(array.length > 0 ? &items[array.from] : nullptr, array.length, at, to, VString());
        } else if (op.Equals("'") && n >= 1 && operands[n - 1].kind == kString) {
            NextLine(0, -gs.leading);
            Show(&operands[n - 1], 1, at, to, VString("T* "));
        } else if (op.Equals("\"") && n >= 3 && operands[n - 1].kind == kString &&
                   operands[n - 3].kind == kNumber && operands[n - 2].kind == kNumber) {
            gs.wordSpacing = float(operands[n - 3].number);
            gs.charSpacing = float(operands[n - 2].number);
            NextLine(0, -gs.leading);
            Show(&operands[n - 1], 1, at, to,
                 VString::Format("%.4f Tw %.4f Tc T* ", operands[n - 3].number, operands[n - 2].number));
        } else if (op.Equals("m") || op.Equals("l")) {
            BeginPath(at);
            if (Numbers(2)) PathPoint(Num(n - 2), Num(n - 1));
        } else if (op.Equals("c") || op.Equals("v") || op.Equals("y")) {
            BeginPath(at);
            for (int32_t i = 0; i + 1 < n; i += 2)
                if (operands[i].kind == kNumber && operands[i + 1].kind == kNumber)
                    PathPoint(operands[i].number, operands[i + 1].number);
        } else if (op.Equals("re") && Numbers(4)) {
            BeginPath(at);
            double v[4];
            Last(4, v);
            PathPoint(v[0], v[1]);
            PathPoint(v[0] + v[2], v[1]);
            PathPoint(v[0], v[1] + v[3]);
            PathPoint(v[0] + v[2], v[1] + v[3]);
        } else if (op.Equals("h")) {
            BeginPath(at);
        } else if (op.Equals("W") || op.Equals("W*")) {
            pathClips = true;
        } else if (op.Equals("n")) {
            Paint(at, to, true, false);
        } else if (op.Equals("f") || op.Equals("F") || op.Equals("f*")) {
            Paint(at, to, false, false);
        } else if (op.Equals("S") || op.Equals("s") || op.Equals("B") || op.Equals("B*") || op.Equals("b") ||
                   op.Equals("b*")) {
            Paint(at, to, false, true);
        } else if (op.Equals("w") && Numbers(1)) {
            gs.lineWidth = float(Num(n - 1));
        } else if (op.Equals("sh")) {
            // A shading fills the whole clip (ISO 32000-1 §8.7.4.2): painted under a clip that
            // leaves the boxes out. It carries no text to take out.
            if (!textOnly && boxCount > 0) {
                const bool bounded = Finite(gs.clip);
                if (!bounded) Clipped(at, to, nullptr, VString());
                else if (gs.clip.x0 < gs.clip.x1 && gs.clip.y0 < gs.clip.y1 &&
                         Meets(gs.clip, boxes, boxCount))
                    Clipped(at, to, &gs.clip, VString());
            }
        } else if (op.Equals("Do") && n >= 1 && operands[n - 1].kind == kName) {
            Draw(operands[n - 1].name, at, to);
        } else if (op.Equals("BDC") && n >= 2 && operands[n - 2].kind == kName) {
            BeginMarked(at, to, operands[n - 2].name, operands[n - 1].kind == kOther);
        } else if (op.Equals("BMC")) {
            ok = ok && marked.Push(-1);
        } else if (op.Equals("EMC")) {
            if (marked.Count() > 0) marked.Truncate(marked.Count() - 1);
        } else if (op.Equals("ID")) {
            if (edits != nullptr) EditPicture(at, SkipInlineImage(lexer));
            else if (textOnly) SkipInlineImage(lexer);
            else InlineImage(lexer, at);
        }
        if (!op.Equals("ID") && !op.Equals("BI")) {
            operands.Truncate(0);
            items.Truncate(0);
            store.Truncate(0);
        }
    }

    bool Run() {
        // The clips' outer rectangle: the boxes' bounds widened by far more than any page (and,
        // in a form's own space, in proportion to the boxes' size there).
        Box bounds{INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (int32_t i = 0; i < boxCount; ++i) {
            bounds.x0 = std::min(bounds.x0, boxes[i].x0);
            bounds.y0 = std::min(bounds.y0, boxes[i].y0);
            bounds.x1 = std::max(bounds.x1, boxes[i].x1);
            bounds.y1 = std::max(bounds.y1, boxes[i].y1);
        }
        if (Finite(bounds)) {
            const float margin =
                std::max(kOuterMargin, 100 * std::max(bounds.x1 - bounds.x0, bounds.y1 - bounds.y0));
            outer = Box{bounds.x0 - margin, bounds.y0 - margin, bounds.x1 + margin, bounds.y1 + margin};
        }
        parser.LoadPageFonts(parser.Resolve(resources), fonts, nullptr, cache);
        VPdfLexer lexer{data, length, 0};
        int32_t at = 0;  // where the current operator's operands began
        bool fresh = true;
        int32_t inlineStart = -1;
        while (ok) {
            lexer.SkipWhitespace();
            if (fresh) at = lexer.position;
            VPdfTokenSpan op;
            if (!Next(lexer, &op, false)) break;
            fresh = false;
            if (op.length == 0) continue;
            if (op.Equals("BI")) {
                inlineStart = at;
                fresh = true;
                continue;
            }
            if (op.Equals("ID")) {
                // The image's entries are operands of "BI" ... "ID"; the whole goes from "BI".
                Operator(op, inlineStart >= 0 ? inlineStart : at, lexer);
                inlineStart = -1;
                operands.Truncate(0);
                items.Truncate(0);
                store.Truncate(0);
                fresh = true;
                continue;
            }
            Operator(op, at, lexer);
            fresh = true;
        }
        if (!ok) return false;
        return Append(data + copied, length - copied);
    }
};

}  // namespace

bool VPdfRedactContent(VPdfParser& parser, const VPdfObject* resources, const uint8_t* data, int32_t length,
                       const VPdfRedactBox* boxes, int32_t count, VPdfRedactResult* result, bool textOnly,
                       uint32_t blank) {
    if (result == nullptr || (data == nullptr && length > 0) || length < 0) return false;
    result->content.Reset();
    result->pictures.Truncate(0);
    result->forms.Truncate(0);
    result->made.Truncate(0);
    result->dropped.Truncate(0);
    result->clear.Truncate(0);
    result->formsInherit = false;
    result->glyphs = result->paths = result->images = result->clipped = result->blankedInline = 0;
    auto* redactor = new Redactor(parser, resources, boxes, count, *result, data, length);
    if (redactor == nullptr) return false;
    redactor->textOnly = textOnly;
    redactor->blank = blank & 0xFFFFFFu;
    bool done = redactor->Run();
    if (done && redactor->touched.Count() > 0) {
        // Marked content lost glyphs under its replacement text: once more, that text left out.
        auto* again = new Redactor(parser, resources, boxes, count, *result, data, length);
        done = again != nullptr;
        if (done) {
            result->content.Reset();
            result->pictures.Truncate(0);
            result->forms.Truncate(0);
            result->made.Truncate(0);
            result->dropped.Truncate(0);
            result->clear.Truncate(0);
            result->formsInherit = false;
            result->glyphs = result->paths = result->images = result->clipped = result->blankedInline = 0;
            again->textOnly = textOnly;
            again->blank = blank & 0xFFFFFFu;
            again->rewrite = &redactor->touched;
            done = again->Run();
            delete again;
        }
    }
    delete redactor;
    if (!done) result->content.Reset();
    return done;
}

namespace {

// Calls set(x, y) for every pixel of a width x height picture placed by matrix (the unit square,
// row 0 at its top) any part of which lies under one of the boxes; the number of them.
template <class Set>
int64_t ForCoveredPixels(int32_t width, int32_t height, const float matrix[6], const VPdfRedactBox* boxes,
                         int32_t count, Set set) {
    int64_t done = 0;
    // A pixel is the square [x, x + 1] x [y, y + 1] of the picture, scaled into the unit square
    // with row 0 at its top (ISO 32000-1 §8.9.4) and placed by matrix; any part of it under a box
    // is blanked, so that nothing of the picture shows at the box's edge.
    const float unit[6] = {matrix[0] / float(width),   matrix[1] / float(width), -matrix[2] / float(height),
                           -matrix[3] / float(height), matrix[2] + matrix[4],    matrix[3] + matrix[5]};
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const Box pixel = Placed(unit, float(x), float(y), float(x + 1), float(y + 1));
            if (!Meets(pixel, boxes, count)) continue;
            set(x, y);
            ++done;
        }
    }
    return done;
}

}  // namespace

int64_t VPdfBlankPixels(uint8_t* rgba, int32_t width, int32_t height, const float matrix[6],
                        const VPdfRedactBox* boxes, int32_t count, uint32_t colour) {
    if (rgba == nullptr || width <= 0 || height <= 0) return 0;
    return ForCoveredPixels(width, height, matrix, boxes, count, [&](int32_t x, int32_t y) {
        uint8_t* p = rgba + (int64_t(y) * width + x) * 4;
        p[0] = uint8_t(colour >> 16);
        p[1] = uint8_t(colour >> 8);
        p[2] = uint8_t(colour);
    });
}

int64_t VPdfBlankSamples(uint8_t* samples, int32_t width, int32_t height, int32_t components, int32_t bits,
                         const uint32_t* blank, const float matrix[6], const VPdfRedactBox* boxes,
                         int32_t count) {
    if (samples == nullptr || width <= 0 || height <= 0 || components <= 0 ||
        !(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16))
        return 0;
    const int64_t rowBytes = (int64_t(width) * components * bits + 7) / 8;
    return ForCoveredPixels(width, height, matrix, boxes, count, [&](int32_t x, int32_t y) {
        uint8_t* row = samples + int64_t(y) * rowBytes;
        for (int32_t c = 0; c < components; ++c) {
            const int64_t bit = (int64_t(x) * components + c) * bits;
            const uint32_t value = blank[c];
            if (bits == 16) {
                row[bit / 8] = uint8_t(value >> 8);
                row[bit / 8 + 1] = uint8_t(value);
            } else if (bits == 8) {
                row[bit / 8] = uint8_t(value);
            } else {
                // Samples of 1, 2 and 4 bits are packed from the most significant bit.
                const int32_t shift = 8 - bits - int32_t(bit % 8);
                const uint8_t mask = uint8_t(((1u << bits) - 1) << shift);
                row[bit / 8] = uint8_t((row[bit / 8] & ~mask) | ((value << shift) & mask));
            }
        }
    });
}

bool VPdfPixelSamples(const uint8_t* rgba, int32_t width, int32_t height, bool stencil,
                      VByteBuffer& samples) {
    if (rgba == nullptr || width <= 0 || height <= 0) return false;
    const uint64_t rowBytes = stencil ? (uint64_t(width) + 7) / 8 : uint64_t(width) * 3;
    if (rowBytes * uint64_t(height) > uint64_t(1) << 30) return false;
    if (!samples.Resize(uint32_t(rowBytes * uint64_t(height)))) return false;
    uint8_t* to = samples.MutableData();
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = rgba + uint64_t(y) * uint64_t(width) * 4;
        uint8_t* out = to + uint64_t(y) * rowBytes;
        if (!stencil) {
            for (int32_t x = 0; x < width; ++x) memcpy(out + x * 3, row + x * 4, 3);
            continue;
        }
        memset(out, 0, size_t(rowBytes));
        for (int32_t x = 0; x < width; ++x)
            if (row[x * 4] >= 128) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    return true;
}

bool VPdfEditPictures(VPdfParser& parser, const VPdfObject* resources, const uint8_t* data, int32_t length,
                      VPdfPictureEdit* edits, int32_t count, VByteBuffer* content, const float* ctm,
                      VGrowArray<VPdfRedactPicture>* forms, const VString* formNames, int32_t formNameCount) {
    if (content == nullptr || (data == nullptr && length > 0) || length < 0 || count < 0 ||
        (edits == nullptr && count > 0) || formNameCount < 0 || (formNames == nullptr && formNameCount > 0))
        return false;
    content->Reset();
    VPdfRedactResult result;
    auto* editor = new Redactor(parser, resources, nullptr, 0, result, data, length);
    if (editor == nullptr) return false;
    editor->edits = edits;
    editor->editCount = count;
    editor->formNames = formNames;
    editor->formNameCount = formNameCount;
    if (ctm != nullptr) memcpy(editor->gs.ctm, ctm, sizeof editor->gs.ctm);
    bool done = editor->editSeen.Resize(count);
    for (int32_t i = 0; i < count; ++i) edits[i].done = false;
    done = done && editor->Run();
    delete editor;
    if (done) *content = std::move(result.content);
    if (done && forms != nullptr) *forms = std::move(result.forms);
    return done;
}
