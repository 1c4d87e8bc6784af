// Fonts of a page (ISO 32000-1 §9.6 to §9.10) and the decoding of shown strings.
#include "File/Document/VPdfFile/VPdfFonts.h"

#include "File/Document/VPdfFile/VPdfFontProgram.h"
#include "File/Document/VPdfFile/VPdfStandardFonts.h"

#include "Base/Container/VFnv.h"
#include "Base/File/VFile.h"
#include "Base/Text/VUtf.h"
#include "Data/Compress/VInflate.h"

#include "File/Document/VPdfFile/VPdfCMap.h"
#include "File/Document/VPdfFile/VPdfDingbatsFontTables.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfFontTables.h"
#include "File/Document/VPdfFile/VPdfGlyphNameTables.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfSymbolFontTables.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// ---- Code maps and the font cache ------------------------------------------------------------

VPdfCodeMap::VPdfCodeMap() {
    for (int16_t& index : firstForByte_) index = -1;
    pages_[0].cells = firstForByte_;
}

VPdfCodeMap::~VPdfCodeMap() {
    for (int32_t page = 1; page < 256; ++page) VFree(pages_[page].cells);
}

void VPdfCodeMap::NoteRange(int32_t index) {
    if (index >= kIndexedRanges) return;
    const VPdfCodeRange& range = ranges[index];
    if (range.first > 0xFFFF || range.last < range.first) return;
    const uint32_t last = range.last < 0xFFFF ? range.last : 0xFFFF;
    for (uint32_t page = range.first >> 8; page <= last >> 8; ++page) {
        IndexPage& p = pages_[page];
        if (p.unindexed || p.whole >= 0 || p.holes == 0) continue;  // earlier ranges hold every code
        const uint32_t from = range.first > page << 8 ? range.first & 0xFF : 0;
        const uint32_t to = last < ((page << 8) | 0xFF) ? last & 0xFF : 0xFF;
        if (p.cells == nullptr) {
            if (from == 0 && to == 0xFF) {
                p.whole = int16_t(index);
                continue;
            }
            p.cells = static_cast<int16_t*>(VMalloc(256 * sizeof(int16_t)));
            if (p.cells == nullptr) {
                p.unindexed = true;
                continue;
            }
            for (int32_t i = 0; i < 256; ++i) p.cells[i] = -1;
        }
        for (uint32_t code = from; code <= to; ++code) {
            if (p.cells[code] < 0) {
                p.cells[code] = int16_t(index);
                --p.holes;
            }
        }
    }
}

void VPdfCodeMap::AddRange(uint32_t first, uint32_t last, uint32_t target) {
    VPdfCodeRange range;
    range.first = first;
    range.last = last;
    range.target = target;
    if (ranges.Append(range)) NoteRange(ranges.Count() - 1);
}

void VPdfCodeMap::AddText(uint32_t code, const VString& utf8) {
    if (utf8.IsEmpty()) return;
    const int32_t index = texts.Count();
    if (!texts.Append(utf8)) return;
    VPdfCodeRange range;
    range.first = code;
    range.last = code;
    range.text = index;
    if (!ranges.Append(range)) {
        texts.Truncate(index);
        return;
    }
    NoteRange(ranges.Count() - 1);
}

const VPdfCodeRange* VPdfCodeMap::Find(uint32_t code) const {
    int32_t from = 0;
    if (code <= 0xFFFF && !pages_[code >> 8].unindexed) {
        const IndexPage& p = pages_[code >> 8];
        const int32_t index = p.cells != nullptr ? p.cells[code & 0xFF] : p.whole;
        if (index >= 0) return &ranges[index];
        from = kIndexedRanges;
    }
    for (int32_t i = from; i < ranges.Count(); ++i) {
        const VPdfCodeRange& range = ranges[i];
        if (code >= range.first && code <= range.last) return &range;
    }
    return nullptr;
}

VPdfFontCache::~VPdfFontCache() {
    for (Slot& slot : slots_) delete slot.data;
}

VPdfFontData* VPdfFontCache::Find(int32_t objectNumber) const {
    if (objectNumber <= 0) return nullptr;
    for (const Slot& slot : slots_) {
        if (slot.objectNumber == objectNumber) return slot.data;
    }
    return nullptr;
}

void VPdfFontCache::TakeFrom(VPdfFontCache& other) {
    if (&other == this) return;
    for (Slot& slot : other.slots_) {
        if (slot.objectNumber <= 0 || slot.data == nullptr || Find(slot.objectNumber) != nullptr) continue;
        if (!slots_.Append(slot)) return;
        slot.data = nullptr;
    }
}

bool VPdfFontCache::Insert(int32_t objectNumber, VPdfFontData* data) {
    Slot slot;
    slot.objectNumber = objectNumber;
    slot.data = data;
    if (!slots_.Append(slot)) {
        delete data;
        return false;
    }
    return true;
}

// ---- UTF-8 -------------------------------------------------------------------------------------

void VPdfAppendUtf8(VString& out, uint32_t cp) {
    // Text strings are mostly ASCII, added a character at a time.
    if (cp < 0x80) {
        out.AppendChar(char(cp));
        return;
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    char bytes[4];
    out.AppendBytes(bytes, VUtf8EncodeChar(cp, bytes));
}

uint32_t VPdfUtf8DecodeAt(const char* text, int32_t length, int32_t position, int32_t* outLength) {
    *outLength = 1;
    if (text == nullptr || position < 0 || position >= length) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text) + position;
    const int32_t left = length - position;
    const uint8_t lead = p[0];
    if (lead >= 0xF0 && left >= 4) {
        *outLength = 4;
        return (uint32_t(lead & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) |
               uint32_t(p[3] & 0x3F);
    }
    if ((lead & 0xF0) == 0xE0 && left >= 3) {
        *outLength = 3;
        return (uint32_t(lead & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | uint32_t(p[2] & 0x3F);
    }
    if ((lead & 0xE0) == 0xC0 && left >= 2) {
        *outLength = 2;
        return (uint32_t(lead & 0x1F) << 6) | uint32_t(p[1] & 0x3F);
    }
    return lead;
}

const char* VPdfLigatureLetters(uint32_t codePoint) {
    static constexpr const char* kLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
    return codePoint >= 0xFB00 && codePoint <= 0xFB06 ? kLetters[codePoint - 0xFB00] : nullptr;
}

// ---- Glyph names ------------------------------------------------------------------------------

uint32_t VPdfHexValue(const char* text, int32_t count) {
    if (text == nullptr) return 0;
    uint32_t value = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t digit = VPdfHexValue(uint8_t(text[i]));
        if (digit < 0) return 0;
        value = (value << 4) | uint32_t(digit);
    }
    return value;
}

namespace {

// A name of the glyph-name table, or 0.
uint32_t LookUpGlyphName(const char* name, size_t length) {
    using VPdfGlyphNameTables::kGlyphNames;
    int32_t low = 0;
    int32_t high = int32_t(sizeof kGlyphNames / sizeof kGlyphNames[0]) - 1;
    while (low <= high) {
        const int32_t mid = (low + high) / 2;
        int compare = strncmp(name, kGlyphNames[mid].name, length);
        if (compare == 0 && kGlyphNames[mid].name[length] != 0) compare = -1;
        if (compare == 0) return kGlyphNames[mid].codePoint;
        if (compare < 0) high = mid - 1;
        else low = mid + 1;
    }
    return 0;
}

}  // namespace

uint32_t VPdfGlyphNameToUnicode(const char* name) {
    if (name == nullptr || name[0] == 0) return 0;
    size_t length = strlen(name);
    // A variant such as "one.oldstyle" or "a.sc" reads as its base name (the part before the
    // first period), as the glyph list's conventions have it.
    if (const char* period = strchr(name, '.'); period != nullptr && period != name)
        length = size_t(period - name);
    if (length == 1 && name[0] >= 0x21 && name[0] <= 0x7E) return uint8_t(name[0]);
    if (length >= 7 && strncmp(name, "uni", 3) == 0) {
        const uint32_t value = VPdfHexValue(name + 3, 4);
        if (value != 0) return value;
    }
    if (length >= 5 && length <= 7 && name[0] == 'u') {
        const uint32_t value = VPdfHexValue(name + 1, int32_t(length) - 1);
        if (value != 0) return value;
    }
    return LookUpGlyphName(name, length);
}

// ---- Decoding shown strings ---------------------------------------------------------------------

namespace {

// Bytes 0x80 .. 0x9F of windows-1252 as the WHATWG Encoding Standard maps them (the five
// unassigned bytes map to the same code points).
constexpr uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The UTF-8 of a shown string, gathered in a local block and added to the text a block at a time:
// a string is decoded code by code, and one append per character would cost more than the
// decoding.
class ShownText {
public:
    explicit ShownText(VGrowArray<char>& out) : out_(out) {}
    ~ShownText() { Flush(); }
    void Put(const char* bytes, int32_t length) {
        if (used_ + length > kBlock) Flush();
        if (length > kBlock) {
            (void)out_.Append(bytes, length);
            return;
        }
        memcpy(block_ + used_, bytes, size_t(length));
        used_ += length;
    }
    // Up to four bytes held in the low bytes of packed, first byte lowest.
    void PutPacked(uint32_t packed, int32_t length) {
        if (used_ + 4 > kBlock) Flush();
        for (int32_t i = 0; i < 4; ++i) block_[used_ + i] = char(packed >> (8 * i));
        used_ += length;
    }
    // As VPdfAppendUtf8.
    void PutCodePoint(uint32_t cp) {
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
        if (used_ + 4 > kBlock) Flush();
        used_ += VUtf8EncodeChar(cp, block_ + used_);
    }
    void Flush() {
        if (used_ > 0) (void)out_.Append(block_, used_);
        used_ = 0;
    }

private:
    static constexpr int32_t kBlock = 256;
    VGrowArray<char>& out_;
    char block_[kBlock];
    int32_t used_ = 0;
};

// A mapped code: its text or code point (0 and values above U+10FFFF emit nothing).
void EmitMapped(ShownText& out, const VPdfCodeMap& map, const VPdfCodeRange& range, uint32_t code) {
    if (range.text >= 0) {
        if (const VString* text = map.texts.At(range.text)) out.Put(text->Data(), text->Length());
        return;
    }
    const uint32_t cp = range.target + (code - range.first);
    if (cp == 0 || cp > 0x10FFFF) return;
    out.PutCodePoint(cp);
}

// The UTF-8 of one byte code of a one-byte font as the decoding below gives it, packed as
// VPdfFontData::byteText keeps it; a code whose map entry is a text of several characters gives
// the length kByteTextLong and is decoded through the map each time.
void PackByteText(const VPdfFontData& data, uint32_t b, uint32_t& packed, uint8_t& length) {
    packed = 0;
    length = 0;
    uint32_t cp = 0;
    if (const VPdfCodeRange* range = data.codeMap.Find(b)) {
        if (range->text >= 0) {
            length = VPdfFontData::kByteTextLong;
            return;
        }
        cp = range->target + (b - range->first);
        if (cp == 0 || cp > 0x10FFFF) return;
    } else if (data.baseEncoding != nullptr && data.baseEncoding[b] != 0) {
        cp = data.baseEncoding[b];
    } else if (b >= 0x80 && b <= 0x9F) {
        cp = kWindows1252High[b - 0x80];
    } else if (b >= 0x20 || b == 0x09) {
        cp = b;
    } else {
        return;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    // UTF-8 (cp is at most U+10FFFF here), first byte lowest.
    if (cp < 0x80) {
        packed = cp;
        length = 1;
    } else if (cp < 0x800) {
        packed = (0xC0 | (cp >> 6)) | (0x80 | (cp & 0x3F)) << 8;
        length = 2;
    } else if (cp < 0x10000) {
        packed = (0xE0 | (cp >> 12)) | (0x80 | ((cp >> 6) & 0x3F)) << 8 | (0x80 | (cp & 0x3F)) << 16;
        length = 3;
    } else {
        packed = (0xF0 | (cp >> 18)) | (0x80 | ((cp >> 12) & 0x3F)) << 8 | (0x80 | ((cp >> 6) & 0x3F)) << 16 |
                 (0x80 | (cp & 0x3F)) << 24;
        length = 4;
    }
}

}  // namespace

float VPdfFontData::CompositeCodeWidth(uint32_t code) const {
    // /W and /DW give the widths of CIDs (ISO 32000-1 §9.7.4.3).
    if (cidCMap.present) code = cidCMap.Cid(code);
    const CidWidth* begin = cidWidths.Data();
    const CidWidth* end = begin + cidWidths.Count();
    const CidWidth* after =
        std::upper_bound(begin, end, code, [](uint32_t c, const CidWidth& r) { return c < r.first; });
    if (after != begin && (after - 1)->last >= code) return (after - 1)->width;
    return defaultWidth;
}

uint32_t VPdfFontData::CidUnicode(uint32_t code) const {
    const uint32_t cid = cidCMap.present ? cidCMap.Cid(code) : code;
    return cid < uint32_t(cidUnicode.Count()) ? cidUnicode[int32_t(cid)] : 0;
}

int32_t VPdfWidenCodes(const VPdfFontData& font, const uint8_t* bytes, int32_t length,
                       VGrowArray<uint8_t>& out) {
    out.Clear();
    if (bytes == nullptr || length <= 0 || !out.Reserve(int64_t(length) * 2)) return 0;
    for (int32_t i = 0; i < length;) {
        const int32_t n = font.cidCMap.CodeLength(bytes + i, length - i);
        const uint8_t pair[2] = {uint8_t(n == 2 ? bytes[i] : 0), bytes[i + n - 1]};
        (void)out.Append(pair, 2);
        i += n;
    }
    return out.Count();
}

void VPdfFontData::VerticalMetrics(uint32_t code, float* w1, float* vx, float* vy) const {
    const uint32_t cid = cidCMap.present ? cidCMap.Cid(code) : code;
    const CidVertical* begin = cidVertical.Data();
    const CidVertical* end = begin + cidVertical.Count();
    const CidVertical* after =
        std::upper_bound(begin, end, cid, [](uint32_t c, const CidVertical& r) { return c < r.first; });
    if (after != begin && (after - 1)->last >= cid) {
        *w1 = (after - 1)->w1;
        *vx = (after - 1)->vx;
        *vy = (after - 1)->vy;
        return;
    }
    // Without an entry the glyph hangs from the middle of its width (§9.7.4.3).
    *w1 = defaultVertical[1];
    *vx = CompositeCodeWidth(code) / 2;
    *vy = defaultVertical[0];
}

VByteBuffer VPdfFontData::Program() const {
    if (!program.IsEmpty() || packedProgram.IsEmpty()) return program;
    inflateLock_.Lock();
    if (!inflateTried_) {
        inflateTried_ = true;
        inflated_ = VZlibDecompress(packedProgram.Data(), int32_t(packedProgram.Size()),
                                    VPdfFontBudget::kMaxProgramBytes);
    }
    VByteBuffer out = inflated_;
    inflateLock_.Unlock();
    return out;
}

void VPdfFontData::BuildByteText() {
    for (uint32_t b = 0; b < 256; ++b) {
        PackByteText(*this, b, byteText[b], byteTextLength[b]);
        byteAdvance[b] = CodeWidth(b) / 1000.0f;
    }
    byteTextReady = true;
}

VString VPdfDecodeShownString(const uint8_t* bytes, int32_t length, const VPdfPageFont* font) {
    VGrowArray<char> text;
    VPdfAppendShownString(text, bytes, length, font);
    return text.IsEmpty() ? VString() : VString(text.Data(), text.Count());
}

void VPdfAppendShownString(VGrowArray<char>& out, const uint8_t* bytes, int32_t length,
                           const VPdfPageFont* font) {
    if (bytes == nullptr || length <= 0) return;
    const VPdfFontData* data = font ? font->data : nullptr;
    const bool marked = length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF;
    if (marked || data == nullptr ||
        (data->codeMap.IsEmpty() && !data->twoByte && data->baseEncoding == nullptr)) {
        const VString text = VPdfTextStringToUtf8(bytes, length);
        (void)out.Append(text.Data(), text.Length());
        return;
    }
    const VPdfCodeMap& map = data->codeMap;
    ShownText text(out);
    if (data->twoByte && length % 2 == 0) {
        for (int32_t i = 0; i + 1 < length; i += 2) {
            const uint32_t code = (uint32_t(bytes[i]) << 8) | bytes[i + 1];
            if (const VPdfCodeRange* range = map.Find(code)) EmitMapped(text, map, *range, code);
            else if (!data->cidUnicode.IsEmpty()) {
                if (const uint32_t cp = data->CidUnicode(code); cp >= 32) text.PutCodePoint(cp);
            } else if (code >= 32) text.PutCodePoint(code);
        }
        return;
    }
    const bool table = data->byteTextReady;
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        uint32_t packed;
        uint8_t n;
        if (table) {
            packed = data->byteText[b];
            n = data->byteTextLength[b];
        } else {
            PackByteText(*data, b, packed, n);
        }
        if (n != VPdfFontData::kByteTextLong) {
            text.PutPacked(packed, n);
        } else if (const VPdfCodeRange* range = map.Find(b)) {
            EmitMapped(text, map, *range, b);
        }
    }
}

// ---- Loading the fonts of a page ----------------------------------------------------------------

namespace {

const uint16_t* BaseEncodingNamed(const VString& name) {
    if (name == "WinAnsiEncoding") return VPdfFontTables::kWinAnsi;
    if (name == "MacRomanEncoding") return VPdfFontTables::kMacRoman;
    if (name == "StandardEncoding") return VPdfFontTables::kStandard;
    return nullptr;
}

bool StartsWith(const VString& text, const char* prefix) {
    const size_t n = strlen(prefix);
    return size_t(text.Length()) >= n && memcmp(text.Data(), prefix, n) == 0;
}

// The built-in encoding and widths of the two symbolic fonts of the standard 14, which files
// name without embedding them (ISO 32000-1 §9.6.2.2, Annex D.5 and D.6); null for any other name.
struct StandardSymbolicFont {
    const uint16_t* unicode;  // the character of each code, 0 for none
    const uint16_t* widths;   // the advance of each code, in thousandths of an em
};

const StandardSymbolicFont* StandardSymbolicNamed(const VString& name) {
    static constexpr StandardSymbolicFont kSymbol = {VPdfSymbolFont::kUnicode, VPdfSymbolFont::kWidths};
    static constexpr StandardSymbolicFont kDingbats = {VPdfDingbatsFont::kUnicode, VPdfDingbatsFont::kWidths};
    if (name == "Symbol") return &kSymbol;
    if (name == "ZapfDingbats") return &kDingbats;
    return nullptr;
}

// The /Encoding array in the clear-text part of a Type 1 program (Adobe Type 1 Font Format §2.3):
// "StandardEncoding", or entries "dup code /glyphname put". The encrypted part after "eexec" holds
// no encoding and is not read.
void ReadType1Encoding(const VByteBuffer& program, int64_t clearLength, VPdfFontData& font) {
    const char* text = reinterpret_cast<const char*>(program.Data());
    int64_t end = int64_t(program.Size());
    if (clearLength > 0 && clearLength < end) end = clearLength;
    // The first "/Encoding" that starts at least 9 bytes before the end, unless an "eexec" starts
    // before it (the encrypted part holds no encoding).
    if (end < 9) return;
    const int64_t found = VFindBytes(text, end, "/Encoding", 9);
    if (found < 0) return;
    if (VFindBytes(text, found + 4, "eexec", 5) >= 0) return;
    int64_t pos = found + 9;
    auto isSpace = [](char c) { return VPdfIsWhitespace(uint8_t(c)); };
    auto isRegular = [](char c) { return VPdfIsRegular(uint8_t(c)); };
    // Tokens as (start, length); the last four decide an entry: "dup code /glyphname put".
    int64_t start0 = 0, start1 = 0, start2 = 0, start3 = 0;
    int64_t length0 = 0, length1 = 0, length2 = 0, length3 = 0;
    int32_t seen = 0;
    while (pos < end) {
        while (pos < end && isSpace(text[pos])) ++pos;
        if (pos >= end) break;
        const int64_t start = pos;
        if (text[pos] == '/') ++pos;
        while (pos < end && isRegular(text[pos])) ++pos;
        if (pos == start) ++pos;  // a lone delimiter such as "[" or "]"
        const int64_t length = pos - start;
        auto is = [&](const char* word, int64_t n) {
            return length == n && memcmp(text + start, word, size_t(n)) == 0;
        };
        if (seen == 0 && is("StandardEncoding", 16)) {
            memcpy(font.builtInEncoding, VPdfFontTables::kStandard, sizeof font.builtInEncoding);
            font.hasBuiltInEncoding = true;
            return;
        }
        if (is("eexec", 5) || is("readonly", 8) || (seen > 0 && is("def", 3))) break;
        start0 = start1, start1 = start2, start2 = start3, start3 = start;
        length0 = length1, length1 = length2, length2 = length3, length3 = length;
        ++seen;
        if (seen >= 4 && is("put", 3) && length0 == 3 && memcmp(text + start0, "dup", 3) == 0 &&
            length2 > 1 && length2 < 64 && text[start2] == '/') {
            int32_t code = 0;
            bool digits = length1 > 0 && length1 <= 3;
            for (int64_t k = 0; digits && k < length1; ++k) {
                const char c = text[start1 + k];
                digits = c >= '0' && c <= '9';
                code = code * 10 + (c - '0');
            }
            if (!digits || code > 255) continue;
            char name[64];
            memcpy(name, text + start2 + 1, size_t(length2 - 1));
            name[length2 - 1] = 0;
            const uint32_t cp = VPdfGlyphNameToUnicode(name);
            if (cp != 0 && cp < 0x10000) {
                font.builtInEncoding[code] = uint16_t(cp);
                font.hasBuiltInEncoding = true;
            }
        }
    }
}

// The font program of a descriptor: marks embedding, takes /FontFile2 data when none is held yet,
// and, when the font can read through it (withBuiltIn), the built-in encoding of a Type 1 program
// (/FontFile).
void ReadDescriptor(VPdfParser& parser, const VPdfObject* descriptor, VPdfFontData& font, bool withBuiltIn) {
    descriptor = parser.Resolve(descriptor);
    if (descriptor == nullptr || !descriptor->IsDictionary()) return;
    // ForceBold is bit 19 of /Flags (ISO 32000-1 §9.8.2, table 123).
    constexpr int64_t kForceBold = int64_t(1) << 18;
    const VPdfObject* weight = parser.Resolve(descriptor->DictFind("FontWeight"));
    const VPdfObject* flags = parser.Resolve(descriptor->DictFind("Flags"));
    const VPdfObject* angle = parser.Resolve(descriptor->DictFind("ItalicAngle"));
    if ((weight != nullptr && weight->IsNumber() && weight->number >= 600) ||
        (flags != nullptr && flags->IsNumber() && std::fabs(flags->number) < 9.0e15 &&
         (int64_t(flags->number) & kForceBold) != 0))
        font.bold = true;
    if (angle != nullptr && angle->IsNumber() && angle->number != 0) font.italic = true;
    if (flags != nullptr && flags->IsNumber() && flags->number >= 0 && flags->number < 4294967296.0)
        font.descriptorFlags = uint32_t(flags->number);
    if (descriptor->DictFind("FontFile") || descriptor->DictFind("FontFile2") ||
        descriptor->DictFind("FontFile3"))
        font.embedded = true;
    const VPdfObject* type1 = parser.Resolve(descriptor->DictFind("FontFile"));
    if (type1 != nullptr && type1->IsStream() && font.program.IsEmpty() && font.packedProgram.IsEmpty()) {
        // Only the program's clear-text part (its /Length1 bytes) can hold the encoding, which is
        // all the load reads of it; the whole program is for drawing. Stored as plain /FlateDecode,
        // it is kept so and inflated when first drawn (VPdfFontData::Program).
        const VPdfObject* length1 = parser.Resolve(type1->DictFind("Length1"));
        const int64_t clearLength =
            length1 != nullptr && length1->IsNumber() && length1->number > 0 && length1->number < 2147483647.0
                ? int64_t(length1->number)
                : 0;
        const bool encodingWanted = withBuiltIn && !font.hasBuiltInEncoding;
        if (!encodingWanted || clearLength > 0) font.packedProgram = parser.LoadFlateStreamStored(*type1);
        if (font.packedProgram.IsEmpty()) font.program = parser.LoadStreamData(*type1);
        if (!font.program.IsEmpty() || !font.packedProgram.IsEmpty()) font.programKind = kVPdfProgramType1;
        if (encodingWanted) {
            // A program whose encrypted part is damaged does not decode whole; its clear part may.
            const VByteBuffer clearPart = !font.program.IsEmpty() ? font.program
                                          : clearLength > 0 ? parser.LoadStreamPrefix(*type1, clearLength)
                                                            : VByteBuffer();
            if (!clearPart.IsEmpty()) ReadType1Encoding(clearPart, clearLength, font);
        }
    }
    const VPdfObject* compact = parser.Resolve(descriptor->DictFind("FontFile3"));
    if (compact != nullptr && compact->IsStream() && font.program.IsEmpty() && font.packedProgram.IsEmpty()) {
        const VPdfObject* kind = parser.Resolve(compact->DictFind("Subtype"));
        font.packedProgram = parser.LoadFlateStreamStored(*compact);
        if (font.packedProgram.IsEmpty()) font.program = parser.LoadStreamData(*compact);
        font.programKind = kind != nullptr && kind->IsName("CIDFontType0C") ? kVPdfProgramCidCff
                           : kind != nullptr && kind->IsName("OpenType")    ? kVPdfProgramOpenType
                                                                            : kVPdfProgramCff;
        if (font.program.IsEmpty() && font.packedProgram.IsEmpty()) font.programKind = kVPdfProgramNone;
    }
    if (!font.fontProgram.IsEmpty()) return;
    const VPdfObject* program = parser.Resolve(descriptor->DictFind("FontFile2"));
    if (program != nullptr && program->IsStream()) font.fontProgram = parser.LoadStreamData(*program);
    if (font.program.IsEmpty() && font.packedProgram.IsEmpty() && !font.fontProgram.IsEmpty()) {
        font.program = font.fontProgram;
        font.programKind = kVPdfProgramTrueType;
    }
}

// A glyph name whose character is a private-use one (TeX's "zerooldstyle", bracket pieces) goes to
// `deferred` when the font has a ToUnicode map: the map gives the character the glyph stands for,
// where the private-use code would come out as text no reader can use. The deferred codes are added
// after the map, so they count only where it says nothing. Every other name precedes the map.
struct PrivateUseNames {
    static constexpr int32_t kMost = 256;  // past this, names are added at once as before
    uint32_t code[kMost], target[kMost];
    int32_t count = 0;
};

void ReadDifferences(VPdfParser& parser, const VPdfObject* differences, VPdfFontData& font,
                     PrivateUseNames* deferred) {
    VPdfCodeMap& map = font.codeMap;
    differences = parser.Resolve(differences);
    if (differences == nullptr || !differences->IsArray()) return;
    uint32_t code = 0;
    for (int32_t i = 0; i < differences->itemCount; ++i) {
        const VPdfObject* item = parser.Resolve(differences->Item(i));
        if (item == nullptr) continue;
        if (item->IsNumber()) {
            const double v = item->number;
            code = v > 0 && v < 4294967296.0 ? uint32_t(v) : 0;
        } else if (item->IsName()) {
            if (code < 256) {
                font.glyphNames[code] = item->name;
                font.hasGlyphNames = true;
            }
            const uint32_t cp = VPdfGlyphNameToUnicode(item->name.Data());
            if (cp != 0 && code < 65536) {
                if (deferred != nullptr && cp >= 0xE000 && cp <= 0xF8FF &&
                    deferred->count < PrivateUseNames::kMost) {
                    deferred->code[deferred->count] = code;
                    deferred->target[deferred->count++] = cp;
                } else {
                    map.AddRange(code, code, cp);
                }
            }
            if (code < 256 && item->name == "minus") font.minusCodes[code >> 5] |= 1u << (code & 31);
            ++code;
        }
    }
}

// How a composite font's CIDs find their glyphs (ISO 32000-1 §9.7.4.2): a CIDFontType2's
// /CIDToGIDMap, and whether its collection is a CJK one, whose unembedded fonts take a system face.
void ReadDescendantGlyphs(VPdfParser& parser, const VPdfObject& descendant, VPdfFontData& font) {
    const VPdfObject* subtype = parser.Resolve(descendant.DictFind("Subtype"));
    font.cidType2 = subtype != nullptr && subtype->IsName("CIDFontType2");
    const VPdfObject* map = parser.Resolve(descendant.DictFind("CIDToGIDMap"));
    if (map != nullptr && map->IsStream()) {
        font.cidToGid = parser.LoadStreamData(*map);
        font.cidToGidIdentity = false;
    }
    const VPdfObject* info = parser.Resolve(descendant.DictFind("CIDSystemInfo"));
    if (info != nullptr && info->IsDictionary()) {
        const VPdfObject* ordering = parser.Resolve(info->DictFind("Ordering"));
        if (ordering != nullptr && (ordering->IsString() || ordering->IsName())) {
            const VString o = ordering->AsText();
            font.cjk = o == "Japan1" || o == "GB1" || o == "CNS1" || o == "Korea1";
        }
    }
}

// A number value (references resolved), or fallback.
double NumberOr(VPdfParser& parser, const VPdfObject* value, double fallback) {
    value = parser.Resolve(value);
    return value != nullptr && value->IsNumber() && std::isfinite(value->number) ? value->number : fallback;
}

// /Widths from /FirstChar of a simple font; codes outside them take the descriptor's /MissingWidth.
void ReadSimpleWidths(VPdfParser& parser, const VPdfObject& dictionary, VPdfFontData& font) {
    const VPdfObject* widths = parser.Resolve(dictionary.DictFind("Widths"));
    if (widths == nullptr || !widths->IsArray() || widths->itemCount == 0) return;
    float missing = 0;
    if (const VPdfObject* descriptor = parser.Resolve(dictionary.DictFind("FontDescriptor"));
        descriptor != nullptr && descriptor->IsDictionary())
        missing = float(NumberOr(parser, descriptor->DictFind("MissingWidth"), 0));
    for (float& w : font.byteWidth) w = missing;
    const double first = NumberOr(parser, dictionary.DictFind("FirstChar"), 0);
    if (!(first >= 0 && first < 256)) return;
    for (int32_t i = 0; i < widths->itemCount && int32_t(first) + i < 256; ++i)
        font.byteWidth[int32_t(first) + i] = float(NumberOr(parser, widths->Item(i), missing));
    font.hasWidths = true;
}

// /W and /DW of a descendant CIDFont: "c [w1 w2 ...]" gives consecutive codes from c, and
// "first last w" one width for a range.
// The vertical metrics of a composite font (ISO 32000-1 §9.7.4.3): /DW2 [vy w1] (default [880 -1000])
// and /W2, whose entries are c [w1 vx vy ...] or c_first c_last w1 vx vy.
void ReadVerticalMetrics(VPdfParser& parser, const VPdfObject& descendant, VPdfFontData& font) {
    if (const VPdfObject* dw2 = parser.Resolve(descendant.DictFind("DW2"));
        dw2 != nullptr && dw2->IsArray() && dw2->itemCount >= 2) {
        font.defaultVertical[0] = float(NumberOr(parser, dw2->Item(0), 880));
        font.defaultVertical[1] = float(NumberOr(parser, dw2->Item(1), -1000));
    }
    const VPdfObject* w2 = parser.Resolve(descendant.DictFind("W2"));
    if (w2 == nullptr || !w2->IsArray()) return;
    auto add = [&font](double first, double last, double w1, double vx, double vy) {
        if (!(first >= 0 && last >= first && last < 4294967296.0)) return;
        if (!(std::fabs(w1) < 1.0e6 && std::fabs(vx) < 1.0e6 && std::fabs(vy) < 1.0e6)) return;
        if (font.cidVertical.Count() >= VPdfLimits::kMaxCidWidthRanges) return;
        (void)font.cidVertical.Push(
            VPdfFontData::CidVertical{uint32_t(first), uint32_t(last), float(w1), float(vx), float(vy)});
    };
    for (int32_t i = 0; i + 1 < w2->itemCount;) {
        const VPdfObject* start = parser.Resolve(w2->Item(i));
        const VPdfObject* next = parser.Resolve(w2->Item(i + 1));
        if (start == nullptr || !start->IsNumber() || next == nullptr) break;
        if (next->IsArray()) {
            for (int32_t k = 0; k + 2 < next->itemCount; k += 3)
                add(start->number + k / 3, start->number + k / 3, NumberOr(parser, next->Item(k), -1000),
                    NumberOr(parser, next->Item(k + 1), 500), NumberOr(parser, next->Item(k + 2), 880));
            i += 2;
        } else if (i + 4 < w2->itemCount && next->IsNumber()) {
            add(start->number, next->number, NumberOr(parser, w2->Item(i + 2), -1000),
                NumberOr(parser, w2->Item(i + 3), 500), NumberOr(parser, w2->Item(i + 4), 880));
            i += 5;
        } else {
            break;
        }
    }
    VPdfFontData::CidVertical* ranges = font.cidVertical.Data();
    std::stable_sort(ranges, ranges + font.cidVertical.Count(),
                     [](const VPdfFontData::CidVertical& a, const VPdfFontData::CidVertical& b) {
                         return a.first < b.first;
                     });
}

// The characters of a character collection's CIDs, from the table the system installs with the
// CMap files (one line of hex digits per CID, from CID 0; "0000" for none).
void ReadCidUnicode(const VString& ordering, VPdfFontData& font) {
    const VString path = VPdfCidCMap::CollectionFile("cidToUnicode", ordering);
    if (path.IsEmpty()) return;
    const VByteBuffer bytes = VReadFileBytes(path.Data());
    if (bytes.IsEmpty() || bytes.Size() > uint32_t(VPdfCidCMapBudget::kMaxFileBytes)) return;
    const char* p = reinterpret_cast<const char*>(bytes.Data());
    const char* end = p + bytes.Size();
    while (p < end && font.cidUnicode.Count() < VPdfCidCMapBudget::kMaxRanges * 2) {
        const char* line = p;
        while (p < end && *p != '\n') ++p;
        int32_t digits = int32_t(p - line);
        while (digits > 0 && (line[digits - 1] == '\r' || line[digits - 1] == ' ')) --digits;
        const uint32_t cp = digits > 0 && digits <= 6 ? VPdfHexValue(line, digits) : 0;
        if (!font.cidUnicode.Push(cp <= 0x10FFFF ? cp : 0)) break;
        if (p < end) ++p;
    }
}

void ReadCidWidths(VPdfParser& parser, const VPdfObject& descendant, VPdfFontData& font) {
    font.defaultWidth = float(NumberOr(parser, descendant.DictFind("DW"), 1000));
    font.hasWidths = true;
    font.composite = true;
    const VPdfObject* w = parser.Resolve(descendant.DictFind("W"));
    if (w == nullptr || !w->IsArray()) return;
    auto add = [&font](double first, double last, double width) {
        if (!(first >= 0 && last >= first && last < 4294967296.0)) return;
        if (font.cidWidths.Count() >= VPdfLimits::kMaxCidWidthRanges) return;
        (void)font.cidWidths.Push(VPdfFontData::CidWidth{uint32_t(first), uint32_t(last), float(width)});
    };
    for (int32_t i = 0; i + 1 < w->itemCount;) {
        const VPdfObject* start = parser.Resolve(w->Item(i));
        const VPdfObject* next = parser.Resolve(w->Item(i + 1));
        if (start == nullptr || !start->IsNumber() || next == nullptr) break;
        if (next->IsArray()) {
            for (int32_t k = 0; k < next->itemCount; ++k)
                add(start->number + k, start->number + k, NumberOr(parser, next->Item(k), font.defaultWidth));
            i += 2;
        } else if (i + 2 < w->itemCount && next->IsNumber()) {
            add(start->number, next->number, NumberOr(parser, w->Item(i + 2), font.defaultWidth));
            i += 3;
        } else {
            break;
        }
    }
    VPdfFontData::CidWidth* ranges = font.cidWidths.Data();
    std::stable_sort(
        ranges, ranges + font.cidWidths.Count(),
        [](const VPdfFontData::CidWidth& a, const VPdfFontData::CidWidth& b) { return a.first < b.first; });
}

// A Type 3 font's widths are in its glyph space, which /FontMatrix maps to text space.
void ReadWidthScale(VPdfParser& parser, const VPdfObject& dictionary, VPdfFontData& font) {
    if (font.subtype != "Type3") return;
    const VPdfObject* matrix = parser.Resolve(dictionary.DictFind("FontMatrix"));
    if (matrix == nullptr || !matrix->IsArray() || matrix->itemCount < 1) return;
    const double scale = NumberOr(parser, matrix->Item(0), 0.001) * 1000;
    if (std::fabs(scale) > 0 && std::fabs(scale) < 1.0e6) font.widthScale = float(std::fabs(scale));
}

// TeX's fonts say bold in their short names: "BX" (bold extended) in the Computer Modern, EC and
// cm-super families (CMBX10, CMSSBX10, ECBX1000, SFBX1200), and CMB10 itself; not CM Bright (CMBR).
bool TexBoldName(const char* name) {
    const bool texFamily =
        strncmp(name, "CM", 2) == 0 || strncmp(name, "EC", 2) == 0 || strncmp(name, "SF", 2) == 0;
    if (!texFamily) return false;
    return strstr(name, "BX") != nullptr ||
           (strncmp(name, "CMB", 3) == 0 && name[3] >= '0' && name[3] <= '9');
}

// The /Ordering of a composite font's character collection (its descendant's /CIDSystemInfo), or
// empty.
VString DescendantOrdering(VPdfParser& parser, const VPdfObject& dictionary) {
    const VPdfObject* descendants = parser.Resolve(dictionary.DictFind("DescendantFonts"));
    const VPdfObject* descendant =
        descendants != nullptr && descendants->IsArray() ? parser.Resolve(descendants->Item(0)) : nullptr;
    if (descendant == nullptr || !descendant->IsDictionary()) return VString();
    const VPdfObject* info = parser.Resolve(descendant->DictFind("CIDSystemInfo"));
    if (info == nullptr || !info->IsDictionary()) return VString();
    const VPdfObject* ordering = parser.Resolve(info->DictFind("Ordering"));
    return ordering != nullptr && (ordering->IsString() || ordering->IsName()) ? ordering->AsText()
                                                                               : VString();
}

void DecodeFont(VPdfParser& parser, const VPdfObject& dictionary, const VString& key, VPdfFontData& font) {
    font.fontName = key;
    if (const VPdfObject* subtype = parser.Resolve(dictionary.DictFind("Subtype")))
        if (subtype->IsName() || subtype->IsString()) font.subtype = subtype->AsText();
    if (const VPdfObject* base = parser.Resolve(dictionary.DictFind("BaseFont")))
        if ((base->IsName() || base->IsString()) && !base->AsText().IsEmpty()) font.fontName = base->AsText();

    PrivateUseNames privateUseNames;
    const VPdfObject* encoding = parser.Resolve(dictionary.DictFind("Encoding"));
    if (encoding != nullptr && encoding->IsName()) {
        font.encoding = encoding->name;
        font.baseEncoding = BaseEncodingNamed(font.encoding);
    } else if (encoding != nullptr && encoding->IsDictionary()) {
        const VPdfObject* base = parser.Resolve(encoding->DictFind("BaseEncoding"));
        if (base != nullptr && base->IsName()) {
            font.encoding = base->name;
            font.baseEncoding = BaseEncodingNamed(font.encoding);
        } else {
            font.encoding = "Custom";
            // Without /BaseEncoding a non-symbolic Type 1 font starts from StandardEncoding
            // (ISO 32000-1 §9.6.6.1). A Type 3 font's /Differences are its whole encoding
            // (§9.6.6.3): a code named by a glyph name outside the glyph list reads as the code
            // itself, its WinAnsi character and none below the space, as pdftotext and mutool
            // read it, not as StandardEncoding's glyph for it (a backtick drawn as glyph /a96 is
            // no left quote).
            if (font.subtype == "Type1" || font.subtype == "MMType1")
                font.baseEncoding = VPdfFontTables::kStandard;
            else if (font.subtype == "Type3") font.baseEncoding = VPdfFontTables::kWinAnsi;
        }
        ReadDifferences(parser, encoding->DictFind("Differences"), font,
                        dictionary.DictFind("ToUnicode") != nullptr ? &privateUseNames : nullptr);
    }
    const VString& e = font.encoding;
    font.twoByte = e == "Identity-H" || e == "Identity-V" || StartsWith(e, "UniGB-") ||
                   StartsWith(e, "UniCNS-") || StartsWith(e, "UniJIS-") || StartsWith(e, "UniKS-");
    const VString ordering = font.subtype == "Type0" ? DescendantOrdering(parser, dictionary) : VString();
    if (font.subtype == "Type0" && font.cidCMap.Read(parser, dictionary.DictFind("Encoding"), ordering))
        font.twoByte = true;
    font.vertical = font.subtype == "Type0" && (e == "Identity-V" || font.cidCMap.vertical);
    if (font.twoByte) font.baseEncoding = nullptr;
    font.subset = font.fontName.Length() > 7 && font.fontName.CharAt(6) == '+';
    const char* name = font.fontName.Data();
    font.bold = strstr(name, "Bold") != nullptr || strstr(name, "Black") != nullptr ||
                strstr(name, "Heavy") != nullptr || TexBoldName(name + (font.subset ? 7 : 0));
    font.italic = strstr(name, "Italic") != nullptr || strstr(name, "Oblique") != nullptr;

    // A Type 1 font that names no encoding, or a symbolic one whose /Encoding dictionary names no
    // base, starts from the program's built-in encoding (ISO 32000-1 §9.6.6.1, §9.6.6.2); no other
    // font reads through it, so no other font's program is decoded for it.
    bool withBuiltIn = false;
    if (font.subtype == "Type1" || font.subtype == "MMType1") {
        bool symbolic = false;
        if (const VPdfObject* descriptor = parser.Resolve(dictionary.DictFind("FontDescriptor"));
            descriptor != nullptr && descriptor->IsDictionary())
            if (const VPdfObject* flags = parser.Resolve(descriptor->DictFind("Flags"));
                flags != nullptr && flags->IsNumber() && std::fabs(flags->number) < 9.0e15)
                symbolic = (int64_t(flags->number) & 4) != 0;
        withBuiltIn =
            encoding == nullptr || (encoding->IsDictionary() && font.encoding == "Custom" && symbolic);
    }
    font.builtInEncodingFirst = withBuiltIn;
    ReadDescriptor(parser, dictionary.DictFind("FontDescriptor"), font, withBuiltIn);
    if (withBuiltIn && font.hasBuiltInEncoding) font.baseEncoding = font.builtInEncoding;
    // Symbol and ZapfDingbats without a program of their own read through their published
    // encodings: the letters their codes share with ASCII stand for Greek and for dingbats.
    const StandardSymbolicFont* standardSymbolic =
        withBuiltIn && !font.hasBuiltInEncoding ? StandardSymbolicNamed(font.fontName) : nullptr;
    if (standardSymbolic != nullptr) font.baseEncoding = standardSymbolic->unicode;
    const VPdfObject* descendants = parser.Resolve(dictionary.DictFind("DescendantFonts"));
    if (descendants != nullptr && descendants->IsArray() && descendants->itemCount > 0) {
        const VPdfObject* descendant = parser.Resolve(descendants->Item(0));
        if (descendant != nullptr && descendant->IsDictionary()) {
            ReadDescriptor(parser, descendant->DictFind("FontDescriptor"), font, false);
            ReadCidWidths(parser, *descendant, font);
            if (font.vertical) ReadVerticalMetrics(parser, *descendant, font);
            ReadDescendantGlyphs(parser, *descendant, font);
        }
    } else {
        ReadSimpleWidths(parser, dictionary, font);
        ReadWidthScale(parser, dictionary, font);
        if (standardSymbolic != nullptr && !font.hasWidths) {
            for (int32_t code = 0; code < 256; ++code)
                font.byteWidth[code] = float(standardSymbolic->widths[code]);
            font.hasWidths = true;
        }
    }

    const VPdfObject* toUnicode = parser.Resolve(dictionary.DictFind("ToUnicode"));
    if (toUnicode != nullptr && toUnicode->IsStream()) {
        const VByteBuffer cmap = parser.LoadStreamData(*toUnicode);
        if (!cmap.IsEmpty())
            VPdfParseToUnicodeCMap(cmap.Data(), int32_t(cmap.Size()), font.codeMap, &font.twoByte);
    }
    // Strings of a CMap with one-byte codes reach the decoding widened to two bytes a code.
    if (font.cidCMap.mixed) font.twoByte = true;
    // Without /ToUnicode, the codes of a CMap that does not map characters (Shift-JIS, EUC) read
    // through their CIDs' characters in the collection (§9.10.2).
    if (font.codeMap.IsEmpty() && font.cidCMap.present && !StartsWith(font.cidCMap.name, "Uni"))
        ReadCidUnicode(ordering, font);
    for (int32_t i = 0; i < privateUseNames.count; ++i)
        font.codeMap.AddRange(privateUseNames.code[i], privateUseNames.code[i], privateUseNames.target[i]);
    if (font.codeMap.IsEmpty() && font.fontProgram.Size() > 16 && e != "WinAnsiEncoding" &&
        e != "MacRomanEncoding" && e != "MacExpertEncoding" && e != "StandardEncoding") {
        VPdfLoadTrueTypeCmap(font.fontProgram.Data(), int32_t(font.fontProgram.Size()), font.codeMap);
    }
}

void RecordFont(VPdfFile& document, const VPdfFontData& font) {
    if (font.fontName.IsEmpty()) return;
    for (const VPdfFontInfo& info : document.fonts) {
        if (info.name == font.fontName) return;
    }
    if (!document.GrowFonts()) return;
    VPdfFontInfo* info = document.fonts.AppendDefault();
    if (info == nullptr) return;
    info->name = font.fontName;
    info->subtype = font.subtype.IsEmpty() ? VString("Type1") : font.subtype;
    info->encoding = font.encoding.IsEmpty() ? VString("WinAnsiEncoding") : font.encoding;
    info->embedded = font.embedded;
    info->subset = font.subset;
    info->hasCodeMap = !font.codeMap.IsEmpty();
    info->fontProgram = font.fontProgram;
}

// Fonts written directly into a resource dictionary have no object number to be found by: they are
// kept under a number of kDirectFontKeys made from what was read of them, above every object number
// a file can have, so that the pages (and the import's threads) that read the same dictionary share
// one entry and runs can name it.
constexpr int32_t kDirectFontKeys = 0x40000000;
static_assert(kDirectFontKeys > VPdfLimits::kMaxScanObjectNumber);

int32_t DirectFontKey(const VPdfFontData& font) {
    uint32_t h = 2166136261u;
    auto mix = [&h](const void* data, int32_t n) { h = (h ^ VFnv1a32(data, n)) * 16777619u; };
    mix(font.fontName.Data(), font.fontName.Length());
    mix(font.subtype.Data(), font.subtype.Length());
    mix(font.encoding.Data(), font.encoding.Length());
    mix(font.cidCMap.name.Data(), font.cidCMap.name.Length());  // an embedded CMap's own name
    mix(font.byteWidth, int32_t(sizeof font.byteWidth));
    mix(font.cidWidths.Data(), int32_t(font.cidWidths.Count() * int32_t(sizeof(VPdfFontData::CidWidth))));
    mix(font.cidVertical.Data(),
        int32_t(font.cidVertical.Count() * int32_t(sizeof(VPdfFontData::CidVertical))));  // /W2
    mix(font.defaultVertical, int32_t(sizeof font.defaultVertical));
    for (int32_t code = 0; code < 256 && font.hasGlyphNames; ++code)
        mix(font.glyphNames[code].Data(), font.glyphNames[code].Length());
    // What its codes read as (one-byte texts once built; the code ranges of two-byte fonts).
    mix(font.byteText, int32_t(sizeof font.byteText));
    mix(font.byteTextLength, int32_t(sizeof font.byteTextLength));
    mix(font.codeMap.ranges.begin(), font.codeMap.Count() * int32_t(sizeof(VPdfCodeRange)));
    for (const VString& text : font.codeMap.texts) mix(text.Data(), text.Length());
    const bool packed = font.program.IsEmpty();
    const int32_t size = int32_t(packed ? font.packedProgram.Size() : font.program.Size());
    mix(&size, 4);
    mix(packed ? font.packedProgram.Data() : font.program.Data(), size < 4096 ? size : 4096);
    const int32_t facts[4] = {font.programKind, int32_t(font.descriptorFlags), font.type3.outlines.Count(),
                              font.codeMap.Count()};
    mix(facts, int32_t(sizeof facts));
    return kDirectFontKeys + int32_t(h & 0x3FFFFFFFu);
}

}  // namespace

void VPdfParser::LoadPageFonts(const VPdfObject* resources, VPdfPageFontArray& fonts, VPdfFile* document,
                               VPdfFontCache& cache) {
    fonts.Clear();
    resources = Resolve(resources);
    if (resources == nullptr || !resources->IsDictionary()) return;
    const VPdfObject* fontDictionary = Resolve(resources->DictFind("Font"));
    if (fontDictionary == nullptr || !fontDictionary->IsDictionary()) return;
    for (int32_t i = 0; i < fontDictionary->entryCount; ++i) {
        VPdfPageFont* entry = fonts.AppendDefault();
        if (entry == nullptr) return;
        entry->resourceKey = fontDictionary->keys[i];
        entry->fontName = entry->resourceKey;
        const VPdfObject& value = fontDictionary->values[i];
        const int32_t number = value.IsReference() ? value.refNumber : 0;
        entry->objectNumber = number;
        const VPdfFontData* data = cache.Find(number);
        if (data == nullptr) {
            const VPdfObject* dictionary = Resolve(&value);
            if (dictionary != nullptr && dictionary->IsDictionary()) {
                VPdfFontData* fresh = new VPdfFontData();
                if (fresh != nullptr) {
                    DecodeFont(*this, *dictionary, entry->resourceKey, *fresh);
                    VPdfReadType3Glyphs(*this, *dictionary, resources, *fresh);
                    fresh->BuildByteText();
                    const int32_t key = fresh->type3.nested ? 0 : number > 0 ? number : DirectFontKey(*fresh);
                    if (VPdfFontData* known = key != number ? cache.Find(key) : nullptr) {
                        delete fresh;
                        data = known;
                    } else if (cache.Insert(key, fresh)) {
                        data = fresh;
                    }
                    if (number == 0) entry->objectNumber = key;
                }
            }
        }
        if (data != nullptr) {
            entry->data = data;
            entry->fontName = data->fontName;
            if (document != nullptr) RecordFont(*document, *data);
        }
        // Text in a font of the standard 14 is measured with the font's own widths: which one is
        // looked up once here rather than at every "Tf" that selects the font.
        entry->standard =
            VPdfStandardFontIndex(entry->fontName.IsEmpty() ? entry->resourceKey : entry->fontName);
    }
}
