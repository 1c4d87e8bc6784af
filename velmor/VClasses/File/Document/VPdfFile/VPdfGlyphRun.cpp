// Reading a run's recorded glyphs and finding their outlines; see VPdfGlyphRun.h.
#include "File/Document/VPdfFile/VPdfGlyphRun.h"

#include "Base/File/VFile.h"
#include "Base/Memory/VMemory.h"
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfFontTables.h"
#include "File/Document/VPdfFile/VPdfStandardFonts.h"

#include <algorithm>
#include <cmath>
#include <cstring>

uint32_t VPdfGlyphRunHash(const VPdfTextRun& run) {
    // Eight bytes a step (a page of text hashes every run's text at load), then the box and size.
    uint64_t hash = 0xCBF29CE484222325ull ^ uint64_t(uint32_t(run.text.Length()));
    auto mix = [&hash](uint64_t word) {
        hash = (hash ^ word) * 0x100000001B3ull;
        hash ^= hash >> 29;
    };
    const char* text = run.text.Data();
    int32_t left = run.text.Length();
    for (; left >= 8; left -= 8, text += 8) {
        uint64_t word;
        memcpy(&word, text, 8);
        mix(word);
    }
    // The last bytes without a copy of variable length: the eight that end the text when it has
    // eight (overlapping words already mixed), else two overlapping four-byte words, else the
    // first, middle and last byte. Each covers every byte left, and the length is in the seed.
    uint64_t tail = 0;
    if (left > 0) {
        const char* end = text + left;
        if (run.text.Length() >= 8) {
            memcpy(&tail, end - 8, 8);
        } else if (left >= 4) {
            uint32_t first, last;
            memcpy(&first, text, 4);
            memcpy(&last, end - 4, 4);
            tail = uint64_t(first) | uint64_t(last) << 32;
        } else {
            tail = uint64_t(uint8_t(text[0])) | uint64_t(uint8_t(text[left / 2])) << 8 |
                   uint64_t(uint8_t(end[-1])) << 16;
        }
    }
    mix(tail);
    const float box[4] = {run.x, run.y, run.width, run.fontSize};
    uint64_t words[2];
    memcpy(words, box, sizeof box);
    mix(words[0]);
    mix(words[1]);
    return uint32_t(hash ^ (hash >> 32));
}

namespace {

// Where a run's baseline starts when the trailer does not say: its box's left edge, or its right
// edge for a baseline that runs leftwards.
float RunStartX(const VPdfTextRun& run) { return run.glyphMatrix[0] < 0 ? run.x + run.width : run.x; }

// The baseline the interpreter gives a run it does not raise or clamp.
float DefaultBaseline(const VPdfTextRun& run) { return run.y + 0.85f * run.fontSize; }

}  // namespace

int32_t VPdfWriteGlyphTrailer(const VPdfTextRun& run, const VPdfGlyphRunTrailer& trailer, uint8_t* out) {
    uint32_t flags = trailer.flags & (kVPdfGlyphTwoByte | kVPdfGlyphVertical);
    int32_t at = 0;
    auto put = [&](float value, uint32_t flag) {
        memcpy(out + at, &value, 4);
        at += 4;
        flags |= flag;
    };
    if (trailer.scale != 1) put(trailer.scale, kVPdfGlyphHasScale);
    if (trailer.wordGap != 0) put(trailer.wordGap, kVPdfGlyphHasWordGap);
    if (trailer.charGap != 0) put(trailer.charGap, kVPdfGlyphHasCharGap);
    if (trailer.size != run.fontSize) put(trailer.size, kVPdfGlyphHasSize);
    if (trailer.startX != RunStartX(run)) put(trailer.startX, kVPdfGlyphHasStart);
    if (trailer.baseline != DefaultBaseline(run)) put(trailer.baseline, kVPdfGlyphHasBaseline);
    // The font object's low bytes, least significant first: all four are written (out has room
    // for them) and the hash then lands over the ones not kept.
    const uint32_t object = uint32_t(trailer.fontObject);
    const int32_t objectBytes = object < 0x100 ? 1 : object < 0x10000 ? 2 : object < 0x1000000 ? 3 : 4;
    const uint8_t objectLe[4] = {uint8_t(object), uint8_t(object >> 8), uint8_t(object >> 16),
                                 uint8_t(object >> 24)};
    memcpy(out + at, objectLe, 4);
    at += objectBytes;
    flags |= uint32_t(objectBytes - 1) << kVPdfGlyphObjectBytesShift;
    memcpy(out + at, &trailer.textHash, 4);
    out[at + 4] = uint8_t(flags);
    out[at + 5] = uint8_t(flags >> 8);
    return at + 6;
}

bool VPdfReadGlyphTrailer(const VPdfPage& page, const VPdfTextRun& run, VPdfGlyphRunTrailer* trailer) {
    const int64_t start = run.glyphStart, bytes = run.glyphBytes;
    if (bytes < 7 || start < 0 || start + bytes > int64_t(page.glyphData.Size())) return false;
    const uint8_t* first = page.glyphData.Data() + start;
    const uint8_t* end = first + bytes;
    *trailer = VPdfGlyphRunTrailer();
    trailer->flags = uint32_t(end[-2]) | uint32_t(end[-1]) << 8;
    memcpy(&trailer->textHash, end - 6, 4);
    const int32_t objectBytes = int32_t((trailer->flags >> kVPdfGlyphObjectBytesShift) & 3) + 1;
    const uint8_t* at = end - 6 - objectBytes;
    if (at < first) return false;
    uint32_t object = 0;
    for (int32_t k = 0; k < objectBytes; ++k) object |= uint32_t(at[k]) << (8 * k);
    trailer->fontObject = int32_t(object);
    trailer->startX = RunStartX(run);
    trailer->size = run.fontSize;
    trailer->baseline = DefaultBaseline(run);
    auto take = [&](float* value, uint32_t flag) {
        if ((trailer->flags & flag) == 0) return true;
        if (at - first < 4) return false;
        at -= 4;
        memcpy(value, at, 4);
        return true;
    };
    if (!take(&trailer->baseline, kVPdfGlyphHasBaseline) || !take(&trailer->startX, kVPdfGlyphHasStart) ||
        !take(&trailer->size, kVPdfGlyphHasSize) || !take(&trailer->charGap, kVPdfGlyphHasCharGap) ||
        !take(&trailer->wordGap, kVPdfGlyphHasWordGap) || !take(&trailer->scale, kVPdfGlyphHasScale))
        return false;
    trailer->bytes = int32_t(end - at);
    if (!(trailer->size > 0) || !std::isfinite(trailer->size) || !std::isfinite(trailer->startX) ||
        !std::isfinite(trailer->baseline) || !std::isfinite(trailer->charGap) ||
        !std::isfinite(trailer->wordGap) || !std::isfinite(trailer->scale))
        return false;
    return trailer->textHash == VPdfGlyphRunHash(run);
}

// One decoded glyph: its code, the number SVG output refers to it by, and its outline.
struct VPdfGlyphSource::Glyph {
    uint32_t code = 0;
    int32_t id = -1;
    bool present = false;  // the font has an outline for the code
    VPdfPath path;
};

// One font of the document as runs use it, opened once per rendering.
struct VPdfGlyphSource::Face {
    int32_t fontObject = 0;
    const VPdfFontData* data = nullptr;
    VPdfFontProgram program;
    bool tried = false;       // opening was tried
    bool usable = false;      // the program (or its stand-in) opened
    bool substitute = false;  // an installed face stands in for the font
    bool type3 = false;       // glyphs come from the font's glyph procedures
    int32_t standard = -1;    // VPdfStandardFontIndex of the name, for fonts without widths
    // Decoded glyphs by code: an open-addressing table of indexes into glyphs (-1: empty).
    VGrowArray<int32_t> table;
    VGrowArray<Glyph*> glyphs;

    ~Face() {
        for (int32_t i = 0; i < glyphs.Count(); ++i) VDelete(glyphs[i]);
    }
};

VPdfGlyphSource::VPdfGlyphSource(const VPdfFile& document) : fonts_(document.fontData) {}

VPdfGlyphSource::VPdfGlyphSource(const VPdfFontCache* fonts) : fonts_(fonts) {}

VPdfGlyphSource::~VPdfGlyphSource() {
    for (int32_t i = 0; i < faces_.Count(); ++i) VDelete(faces_[i]);
}

VPdfGlyphSource::Face* VPdfGlyphSource::FaceFor(int32_t fontObject, bool open) {
    Face* found = nullptr;
    for (int32_t i = 0; i < faces_.Count() && found == nullptr; ++i)
        if (faces_[i]->fontObject == fontObject) found = faces_[i];
    if (found != nullptr) {
        if (open && !found->tried) Open(*found);
        return found;
    }
    if (fonts_ == nullptr || faces_.Count() >= VPdfFontBudget::kMaxOpenFaces) return nullptr;
    const VPdfFontData* data = fonts_->Find(fontObject);
    if (data == nullptr) return nullptr;
    Face* face = VNew<Face>();
    if (face == nullptr) return nullptr;
    if (!faces_.Push(face)) {
        VDelete(face);
        return nullptr;
    }
    face->fontObject = fontObject;
    face->data = data;
    face->standard = VPdfStandardFontIndex(data->fontName);
    if (open) Open(*face);
    return face;
}

// Opens the font's program, or the installed face that matches it best when it has none usable.
void VPdfGlyphSource::Open(Face& face) {
    face.tried = true;
    const VPdfFontData* data = face.data;
    if (data->type3.present) {
        face.usable = face.type3 = true;
        return;
    }
    if (const VByteBuffer program = data->Program(); !program.IsEmpty())
        face.usable = face.program.Open(library_, program);
    if (!face.usable) {
        // A font without a usable program is drawn in the installed face that matches it best.
        const VString path = VPdfSubstituteFacePath(data->fontName, data->descriptorFlags, data->bold,
                                                    data->italic, data->cjk);
        if (!path.IsEmpty()) {
            const VByteBuffer bytes = VReadFileBytes(path.Data());
            face.usable = face.program.Open(library_, bytes);
            face.substitute = face.usable;
        }
    }
}

namespace {

// The first character of a one-byte code's text, 0 when it has none.
uint32_t CodeText(const VPdfFontData& data, uint32_t code) {
    if (code > 255) return 0;
    if (data.byteTextReady && data.byteTextLength[code] != 0 &&
        data.byteTextLength[code] != VPdfFontData::kByteTextLong) {
        char bytes[4];
        for (int32_t k = 0; k < 4; ++k) bytes[k] = char(data.byteText[code] >> (8 * k));
        uint32_t cp = 0;
        (void)VUtf8DecodeCharLenient(bytes, data.byteTextLength[code], &cp);
        return cp;
    }
    if (data.baseEncoding != nullptr) return data.baseEncoding[code];
    return 0;
}

bool Sfnt(int32_t kind) { return kind == kVPdfProgramTrueType || kind == kVPdfProgramOpenType; }

// Whether a predefined CMap's codes are UTF-16 (UniGB-UCS2-H, UniJIS-UTF16-V ...).
bool UnicodeCMap(const VString& name) {
    const char* n = name.Data();
    return name.Length() > 3 && n[0] == 'U' && n[1] == 'n' && n[2] == 'i' &&
           (strstr(n, "-UCS2-") != nullptr || strstr(n, "-UTF16-") != nullptr);
}

}  // namespace

uint32_t VPdfGlyphSource::GlyphIndex(Face& face, uint32_t code) const {
    const VPdfFontData& d = *face.data;
    const VPdfFontProgram& p = face.program;
    if (d.twoByte) {
        // Composite fonts: the code is the CID under Identity encodings (ISO 32000-1 §9.7.5.2).
        if (face.substitute) {
            const VPdfCodeRange* range = d.codeMap.Find(code);
            uint32_t glyph = 0;
            if (range != nullptr && range->text < 0) {
                glyph = p.GlyphForUnicode(range->target + (code - range->first));
            } else if (UnicodeCMap(d.cidCMap.name)) {
                // Without a map, a Unicode CMap (Uni...-UCS2 and Uni...-UTF16, ISO 32000-1 §9.7.5.2
                // Table 118) makes the code the character's UTF-16 unit, or its surrogate pair.
                const uint32_t high = code >> 16, low = code & 0xFFFF;
                if (code <= 0xFFFF) glyph = p.GlyphForUnicode(code);
                else if (high >= 0xD800 && high <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF)
                    glyph = p.GlyphForUnicode(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
            } else if (range == nullptr && !d.cidUnicode.IsEmpty()) {
                glyph = p.GlyphForUnicode(d.CidUnicode(code));
            }
            // The face's vertical forms (a long vowel mark stands upright, brackets turn) for a
            // column: the character alone does not say which form the document's font shows.
            return d.vertical && glyph != 0 ? face.program.VerticalGlyph(glyph) : glyph;
        }
        // A CMap other than Identity-H/V selects the CID (ISO 32000-1 §9.7.5).
        const uint32_t cid = d.cidCMap.present ? d.cidCMap.Cid(code) : code;
        if (p.CidKeyed()) return cid;
        if (!d.cidToGidIdentity) {
            const int64_t at = int64_t(cid) * 2;
            if (at + 1 >= int64_t(d.cidToGid.Size())) return 0;
            return uint32_t(d.cidToGid.Data()[at]) << 8 | d.cidToGid.Data()[at + 1];
        }
        return cid;
    }
    if (code > 255) return 0;
    const bool sfnt = !face.substitute && Sfnt(d.programKind);
    // A name from /Differences first: the program's own glyph names (a charset, a post table).
    if (d.hasGlyphNames && !d.glyphNames[code].IsEmpty()) {
        if (const uint32_t g = p.GlyphForName(d.glyphNames[code].Data())) return g;
        if (const uint32_t u = VPdfGlyphNameToUnicode(d.glyphNames[code].Data()))
            if (const uint32_t g = p.GlyphForUnicode(u)) return g;
    }
    if (sfnt) {
        // TrueType (ISO 32000-1 §9.6.6.4): a (3, 1) table through the character, else the (3, 0)
        // table at the code (or in the page F000), else (1, 0) at the code, else a program without
        // tables names its glyphs by the codes themselves.
        const bool symbolic = (d.descriptorFlags & 4u) != 0 && d.baseEncoding == nullptr;
        if (!symbolic && p.HasUnicodeTable())
            if (const uint32_t u = CodeText(d, code))
                if (const uint32_t g = p.GlyphForUnicode(u)) return g;
        if (const uint32_t g = p.GlyphForSymbolCode(code)) return g;
        if (const uint32_t g = p.GlyphForMacCode(code)) return g;
        if (symbolic && p.HasUnicodeTable())
            if (const uint32_t g = p.GlyphForUnicode(code)) return g;
        if (!p.HasUnicodeTable() && !p.HasSymbolTable() && !p.HasMacTable() &&
            code < uint32_t(p.GlyphCount()))
            return code;
        return 0;
    }
    // Type 1 and CFF: the program's own encoding when the font reads through it, else the
    // character through the glyph names, else the program's encoding after all.
    if (d.builtInEncodingFirst && !face.substitute)
        if (const uint32_t g = p.GlyphForBuiltInCode(code)) return g;
    if (const uint32_t u = CodeText(d, code))
        if (const uint32_t g = p.GlyphForUnicode(u)) return g;
    if (!face.substitute) return p.GlyphForBuiltInCode(code);
    return 0;
}

bool VPdfGlyphSource::Begin(const VPdfPage& page, const VPdfTextRun& run, VGrowArray<VPdfPlacedGlyph>& glyphs,
                            VPdfGlyphRunTrailer* trailer) {
    return Read(page, run, glyphs, trailer, true);
}

bool VPdfGlyphSource::TextSpan(const VPdfPage& page, const VPdfTextRun& run, int32_t from, int32_t to,
                               float* left, float* right) {
    float startX = 0, baseline = 0;
    if (run.glyphMatrix[0] != 1 || run.glyphMatrix[1] != 0 || run.vertical ||
        !TextAlong(page, run, from, to, left, right, &startX, &baseline))
        return false;
    *left += startX;
    *right += startX;
    return true;
}

bool VPdfGlyphSource::TextAlong(const VPdfPage& page, const VPdfTextRun& run, int32_t from, int32_t to,
                                float* first, float* last, float* startX, float* baseline) {
    VPdfGlyphRunTrailer t;
    if (!Read(page, run, spanGlyphs_, &t, false)) return false;
    *startX = t.startX;
    *baseline = t.baseline;
    const char* text = run.text.Data();
    const int32_t length = run.text.Length();
    VPdfPageFont decoder;
    decoder.data = current_->data;
    const bool twoByte = (t.flags & kVPdfGlyphTwoByte) != 0;
    int32_t at = 0;
    bool found = false;
    for (int32_t i = 0; i < spanGlyphs_.Count(); ++i) {
        const VPdfPlacedGlyph& glyph = spanGlyphs_[i];
        piece_.Clear();
        uint8_t code[2] = {uint8_t(glyph.code >> 8), uint8_t(glyph.code)};
        VPdfAppendShownString(piece_, twoByte ? code : code + 1, twoByte ? 2 : 1, &decoder);
        const int32_t n = piece_.Count();
        // The space the interpreter put for a wide move, unless the glyph is a space itself.
        if (glyph.spaceBefore && at < length && text[at] == ' ' && !(n > 0 && piece_[0] == ' ')) ++at;
        if (n == 0) continue;
        if (at + n > length || memcmp(text + at, piece_.Data(), size_t(n)) != 0) return false;
        if (at < to && at + n > from) {
            const float l = glyph.pen, r = glyph.pen + glyph.advance;
            *first = found ? std::min(*first, l) : l;
            *last = found ? std::max(*last, r) : r;
            found = true;
        }
        at += n;
    }
    return found && at == length;
}

bool VPdfGlyphSource::Read(const VPdfPage& page, const VPdfTextRun& run, VGrowArray<VPdfPlacedGlyph>& glyphs,
                           VPdfGlyphRunTrailer* trailer, bool drawing) {
    glyphs.Clear();
    current_ = nullptr;
    if (!VPdfReadGlyphTrailer(page, run, trailer)) return false;
    Face* face = FaceFor(trailer->fontObject, drawing);
    // A run moved here from another document names a font this one holds under another number.
    if (face == nullptr || (drawing && !face->usable) || face->data->fontName != run.fontName) return false;
    current_ = face;
    const VPdfFontData& d = *face->data;
    const bool twoByte = (trailer->flags & kVPdfGlyphTwoByte) != 0;
    const bool vertical = (trailer->flags & kVPdfGlyphVertical) != 0 && d.composite;
    const uint8_t* at = page.glyphData.Data() + run.glyphStart;
    const uint8_t* end = at + run.glyphBytes - trailer->bytes;
    float pen = 0;
    bool space = false;
    // One byte of a code, escapes read; -1 at the end, -2 for a move (applied).
    auto next = [&]() -> int32_t {
        while (at < end) {
            const uint8_t b = *at++;
            if (b != kVPdfGlyphEscape) return b;
            if (at >= end) return -1;
            const uint8_t kind = *at++;
            if (kind == kVPdfGlyphLiteral) return 0xFF;
            if (end - at < 4) return -1;
            float delta;
            memcpy(&delta, at, 4);
            at += 4;
            if (std::isfinite(delta)) pen += delta;
            if (kind == kVPdfGlyphSpaceMove) space = true;
        }
        return -1;
    };
    for (;;) {
        int32_t b = next();
        if (b < 0) break;
        uint32_t code = uint32_t(b);
        if (twoByte) {
            const int32_t low = next();
            if (low < 0) break;
            code = code << 8 | uint32_t(low);
        }
        if (vertical) {
            // Down the column by w1, the glyph hung from its vertical origin by (vx, vy).
            float w1, vx, vy;
            d.VerticalMetrics(code, &w1, &vx, &vy);
            VPdfPlacedGlyph* g = glyphs.Emplace();
            if (g == nullptr) break;
            g->code = code;
            g->x = -vx / 1000.0f * trailer->size;
            g->y = pen + vy / 1000.0f * trailer->size;
            g->pen = pen;
            g->advance = -w1 / 1000.0f * trailer->size - trailer->charGap;
            g->spaceBefore = space;
            space = false;
            pen += g->advance;
            continue;
        }
        float em;
        if (d.hasWidths) {
            em = d.CodeWidth(code) / 1000.0f;
        } else {
            const uint32_t u = CodeText(d, code);
            em = face->standard >= 0 ? VPdfStandardCharWidth(face->standard, u) : -1;
            if (em < 0) em = 0.6f;
        }
        float advance = em * trailer->size + trailer->charGap;
        if (!twoByte && code == 32) advance += trailer->wordGap;
        advance *= trailer->scale;
        VPdfPlacedGlyph* g = glyphs.Emplace();
        if (g == nullptr) break;
        g->code = code;
        g->x = pen;
        g->pen = pen;
        g->advance = advance;
        g->spaceBefore = space;
        space = false;
        pen += advance;
    }
    return true;
}

const VPdfFontData* VPdfGlyphSource::CurrentFont() const {
    return current_ != nullptr ? current_->data : nullptr;
}

const VPdfPath* VPdfGlyphSource::Outline(uint32_t code, int32_t* id) {
    if (id != nullptr) *id = -1;
    Face* face = current_;
    if (face == nullptr) return nullptr;
    // The table holds twice the glyphs at least; it is made (or doubled) when that would fail.
    if (int64_t(face->table.Count()) < int64_t(face->glyphs.Count() + 1) * 2) {
        const int32_t size = face->table.Count() == 0 ? 256 : face->table.Count() * 2;
        VGrowArray<int32_t> fresh;
        if (!fresh.Reserve(size)) return nullptr;
        for (int32_t i = 0; i < size; ++i) (void)fresh.Push(-1);
        for (int32_t i = 0; i < face->glyphs.Count(); ++i) {
            uint32_t slot = (face->glyphs[i]->code * 2654435761u) & uint32_t(size - 1);
            while (fresh[int32_t(slot)] >= 0) slot = (slot + 1) & uint32_t(size - 1);
            fresh[int32_t(slot)] = i;
        }
        face->table = std::move(fresh);
    }
    const uint32_t mask = uint32_t(face->table.Count() - 1);
    uint32_t slot = (code * 2654435761u) & mask;
    while (face->table[int32_t(slot)] >= 0) {
        const Glyph* glyph = face->glyphs[face->table[int32_t(slot)]];
        if (glyph->code == code) {
            if (id != nullptr) *id = glyph->id;
            return glyph->present ? &glyph->path : nullptr;
        }
        slot = (slot + 1) & mask;
    }
    if (glyphsKept_ >= VPdfFontBudget::kMaxCachedGlyphs ||
        segmentsKept_ >= VPdfFontBudget::kMaxCachedSegments)
        return nullptr;
    Glyph* glyph = VNew<Glyph>();
    if (glyph == nullptr) return nullptr;
    if (!face->glyphs.Push(glyph)) {
        VDelete(glyph);
        return nullptr;
    }
    glyph->code = code;
    glyph->id = glyphsKept_++;
    glyph->path.stroke = false;
    glyph->path.fill = true;
    if (face->type3) {
        const VPdfPath* own = face->data->type3.Outline(code);
        glyph->present = own != nullptr && glyph->path.Assign(*own) && glyph->path.segments.Count() > 0;
    } else {
        const uint32_t index = GlyphIndex(*face, code);
        glyph->present = (index != 0 || face->data->twoByte) && face->program.Outline(index, glyph->path) &&
                         glyph->path.segments.Count() > 0;
    }
    if (!glyph->present) glyph->path.Clear();
    segmentsKept_ += glyph->path.segments.Count();
    face->table[int32_t(slot)] = face->glyphs.Count() - 1;
    if (id != nullptr) *id = glyph->id;
    return glyph->present ? &glyph->path : nullptr;
}
