#include "File/Document/VPdfFile/VPdfWriterText.h"

#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFontSubset.h"
#include "File/Document/VPdfFile/VPdfFontTables.h"
#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfStandardWidthTables.h"
#include "File/Document/VPdfFile/VPdfSymbolFontTables.h"

namespace {

// The inverse of the WinAnsiEncoding table for its upper half, built once.
struct WinAnsiInverse {
    uint16_t codePoint[128] = {};
    uint8_t byte[128] = {};
    int32_t count = 0;
    constexpr WinAnsiInverse() {
        for (int32_t b = 0xA0; b < 0x100; ++b) Add(uint16_t(b), uint8_t(b));  // Latin-1 is itself
        for (int32_t b = 0x80; b < 0xA0; ++b) {
            const uint16_t cp = VPdfFontTables::kWinAnsi[b];
            if (cp != 0x2022 || b == 0x95) Add(cp, uint8_t(b));  // bullets stand in for unused codes
        }
    }
    constexpr void Add(uint16_t cp, uint8_t b) {
        if (cp == 0 || count == 128) return;
        codePoint[count] = cp;
        byte[count] = b;
        ++count;
    }
};

constexpr WinAnsiInverse kInverse;

// Code point ranges (first, last) of the /F2 font outside WinAnsiEncoding, in ascending order.
constexpr uint32_t kCjkRanges[][2] = {
    {0x0101, 0x0101}, {0x0113, 0x0113}, {0x011B, 0x011B}, {0x012B, 0x012B}, {0x0144, 0x0144},
    {0x0148, 0x0148}, {0x014D, 0x014D}, {0x016B, 0x016B}, {0x01CE, 0x01CE}, {0x01D0, 0x01D0},
    {0x01D2, 0x01D2}, {0x01D4, 0x01D4}, {0x01D6, 0x01D6}, {0x01D8, 0x01D8}, {0x01DA, 0x01DA},
    {0x01DC, 0x01DC}, {0x0251, 0x0251}, {0x0261, 0x0261}, {0x02C7, 0x02C7}, {0x02C9, 0x02CB},
    {0x02D9, 0x02D9}, {0x0391, 0x03A1}, {0x03A3, 0x03A9}, {0x03B1, 0x03C1}, {0x03C3, 0x03C9},
    {0x0401, 0x0401}, {0x0410, 0x044F}, {0x0451, 0x0451}, {0x2010, 0x2010}, {0x2015, 0x2016},
    {0x2025, 0x2025}, {0x2032, 0x2033}, {0x2035, 0x2035}, {0x203B, 0x203B}, {0x2103, 0x2103},
    {0x2105, 0x2105}, {0x2109, 0x2109}, {0x2116, 0x2116}, {0x2121, 0x2121}, {0x2160, 0x216B},
    {0x2170, 0x2179}, {0x2190, 0x2193}, {0x2196, 0x2199}, {0x2208, 0x2208}, {0x220F, 0x220F},
    {0x2211, 0x2211}, {0x2215, 0x2215}, {0x221A, 0x221A}, {0x221D, 0x2220}, {0x2223, 0x2223},
    {0x2225, 0x2225}, {0x2227, 0x222B}, {0x222E, 0x222E}, {0x2234, 0x2237}, {0x223D, 0x223D},
    {0x2248, 0x2248}, {0x224C, 0x224C}, {0x2252, 0x2252}, {0x2260, 0x2261}, {0x2264, 0x2267},
    {0x226E, 0x226F}, {0x2295, 0x2295}, {0x2299, 0x2299}, {0x22A5, 0x22A5}, {0x22BF, 0x22BF},
    {0x2312, 0x2312}, {0x2460, 0x2469}, {0x2474, 0x249B}, {0x2500, 0x254B}, {0x2550, 0x2573},
    {0x2581, 0x258F}, {0x2593, 0x2595}, {0x25A0, 0x25A1}, {0x25B2, 0x25B3}, {0x25BC, 0x25BD},
    {0x25C6, 0x25C7}, {0x25CB, 0x25CB}, {0x25CE, 0x25CF}, {0x25E2, 0x25E5}, {0x2605, 0x2606},
    {0x2609, 0x2609}, {0x2640, 0x2640}, {0x2642, 0x2642}, {0x3000, 0x3003}, {0x3005, 0x3017},
    {0x301D, 0x301E}, {0x3021, 0x3029}, {0x3041, 0x3093}, {0x309B, 0x309E}, {0x30A1, 0x30F6},
    {0x30FC, 0x30FE}, {0x3105, 0x3129}, {0x3220, 0x3229}, {0x3231, 0x3231}, {0x32A3, 0x32A3},
    {0x338E, 0x338F}, {0x339C, 0x339E}, {0x33A1, 0x33A1}, {0x33C4, 0x33C4}, {0x33CE, 0x33CE},
    {0x33D1, 0x33D2}, {0x33D5, 0x33D5}, {0x4E00, 0x9FA5}, {0xFE30, 0xFE31}, {0xFE33, 0xFE44},
    {0xFE49, 0xFE52}, {0xFE54, 0xFE57}, {0xFE59, 0xFE66}, {0xFE68, 0xFE6B}, {0xFF01, 0xFF5E},
    {0xFFE0, 0xFFE5},
};

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The high bytes that start a two-byte code of UniGB-UTF16-H's mappings, as ranges (first, last).
// Some readers take the length of a code from the mappings rather than the code space ranges and
// read a unit with any other high byte as two one-byte codes, so only these units keep their
// character through /F2's ToUnicode map when the font has no glyph for them.
constexpr uint8_t kMappedHighBytes[][2] = {{0x00, 0x04}, {0x1E, 0x1E}, {0x20, 0x26}, {0x2E, 0xA4},
                                           {0xE7, 0xE8}, {0xF9, 0xFA}, {0xFE, 0xFF}};

// The /F2 unit of a character no font has: its own where the readers take it whole, else U+FFFD.
uint32_t StandInUnit(uint32_t codePoint) {
    if (codePoint > 0xFFFF) return 0xFFFD;
    const uint32_t high = codePoint >> 8;
    for (const auto& range : kMappedHighBytes) {
        if (high >= range[0] && high <= range[1]) return codePoint;
    }
    return 0xFFFD;
}

// Collects the pieces of a run, one font at a time.
class Pieces {
public:
    explicit Pieces(float fontSize) : size_(fontSize) {}

    void Latin(uint8_t byte) {
        Switch(1);
        if (byte == '\r' || byte == '\n') {
            Append('\\');
            Append(byte == '\r' ? 'r' : 'n');
            return;
        }
        if (byte == '(' || byte == ')' || byte == '\\') Append('\\');
        Append(char(byte));
    }
    void Symbol(uint8_t byte) {
        Switch(3);
        if (byte == '(' || byte == ')' || byte == '\\') Append('\\');
        Append(char(byte));
    }
    void Unit(uint32_t unit) {
        Switch(2);
        Append(kHexDigits[(unit >> 12) & 15]);
        Append(kHexDigits[(unit >> 8) & 15]);
        Append(kHexDigits[(unit >> 4) & 15]);
        Append(kHexDigits[unit & 15]);
    }
    // A character of an embedded subset: its two-byte code in the font /FE<slot>.
    void Embedded(int32_t slot, uint16_t code) {
        Switch(kFirstEmbedded + slot);
        Append(kHexDigits[(code >> 12) & 15]);
        Append(kHexDigits[(code >> 8) & 15]);
        Append(kHexDigits[(code >> 4) & 15]);
        Append(kHexDigits[code & 15]);
    }
    VString Finish() {
        Switch(0);
        return ok_ ? out_ : VString();
    }

private:
    void Append(char c) {
        out_.AppendChar(c);
        ++expected_;
    }
    void AppendText(const VString& text) {
        out_.AppendBytes(text.Data(), text.Length());
        expected_ += text.Length();
        ok_ = ok_ && !text.IsEmpty();
    }
    static constexpr int32_t kFirstEmbedded = 10;
    // Closes the open piece and opens one in the font (1, 2 or 3, or kFirstEmbedded + a slot; 0
    // closes only). /F1 and /F3 take literal strings, /F2 and the subsets hexadecimal ones.
    void Switch(int32_t font) {
        if (font == font_) return;
        if (font_ == 1 || font_ == 3) AppendText(VString(") Tj "));
        if (font_ == 2 || font_ >= kFirstEmbedded) AppendText(VString("> Tj "));
        font_ = font;
        if (font == 0) {
            ok_ = ok_ && out_.Length() == expected_;
            return;
        }
        if (font >= kFirstEmbedded)
            AppendText(VString::Format("/FE%d %.2f Tf ", font - kFirstEmbedded, double(size_)));
        else AppendText(VString::Format("/F%d %.2f Tf ", font, double(size_)));
        Append(font == 1 || font == 3 ? '(' : '<');
    }

    float size_;
    int32_t font_ = 0;
    VString out_;
    int32_t expected_ = 0;
    bool ok_ = true;
};

}  // namespace

uint8_t VPdfWinAnsiByte(uint32_t codePoint) {
    if (codePoint < 0x7F) return uint8_t(codePoint);
    for (int32_t i = 0; i < kInverse.count; ++i) {
        if (kInverse.codePoint[i] == codePoint) return kInverse.byte[i];
    }
    return 0;
}

namespace {

// The Symbol font's glyphs for the private-use characters U+F8E5..U+F8FE in order, with the code
// each has in the built-in encoding (for its width).
struct SymbolPiece {
    const char* name;
    uint8_t code;
};
constexpr SymbolPiece kSymbolPieces[kVPdfSymbolPieceCount] = {
    {"radicalex", 0x60},      {"arrowvertex", 0xBD},    {"arrowhorizex", 0xBE},   {"registersans", 0xE2},
    {"copyrightsans", 0xE3},  {"trademarksans", 0xE4},  {"parenlefttp", 0xE6},    {"parenleftex", 0xE7},
    {"parenleftbt", 0xE8},    {"bracketlefttp", 0xE9},  {"bracketleftex", 0xEA},  {"bracketleftbt", 0xEB},
    {"bracelefttp", 0xEC},    {"braceleftmid", 0xED},   {"braceleftbt", 0xEE},    {"braceex", 0xEF},
    {"integralex", 0xF4},     {"parenrighttp", 0xF6},   {"parenrightex", 0xF7},   {"parenrightbt", 0xF8},
    {"bracketrighttp", 0xF9}, {"bracketrightex", 0xFA}, {"bracketrightbt", 0xFB}, {"bracerighttp", 0xFC},
    {"bracerightmid", 0xFD},  {"bracerightbt", 0xFE},
};
constexpr uint32_t kFirstPieceCharacter = 0xF8E5;

// The index of a spare code's piece, -1 for any other code.
int32_t PieceIndex(uint8_t code) {
    const int32_t i = int32_t(code) - kVPdfSymbolPieceCode;
    return i >= 0 && i < kVPdfSymbolPieceCount ? i : -1;
}

}  // namespace

uint32_t VPdfSymbolFontUnicode(uint8_t code) {
    const int32_t piece = PieceIndex(code);
    return piece >= 0 ? kFirstPieceCharacter + uint32_t(piece) : VPdfSymbolFont::kUnicode[code];
}

int32_t VPdfSymbolFontWidth(uint8_t code) {
    const int32_t piece = PieceIndex(code);
    return VPdfSymbolFont::kWidths[piece >= 0 ? kSymbolPieces[piece].code : code];
}

const char* VPdfSymbolPieceName(uint8_t code) {
    const int32_t piece = PieceIndex(code);
    return piece >= 0 ? kSymbolPieces[piece].name : nullptr;
}

uint8_t VPdfSymbolFontByte(uint32_t codePoint) {
    if (codePoint == 0) return 0;
    if (codePoint >= kFirstPieceCharacter && codePoint < kFirstPieceCharacter + kVPdfSymbolPieceCount)
        return uint8_t(kVPdfSymbolPieceCode + (codePoint - kFirstPieceCharacter));
    for (int32_t b = 0x21; b < 0x100; ++b) {
        if (VPdfSymbolFont::kUnicode[b] == codePoint) return uint8_t(b);
    }
    return 0;
}

bool VPdfCjkFontHas(uint32_t codePoint) {
    int32_t low = 0;
    int32_t high = int32_t(sizeof kCjkRanges / sizeof kCjkRanges[0]) - 1;
    while (low <= high) {
        const int32_t mid = (low + high) / 2;
        if (codePoint < kCjkRanges[mid][0]) high = mid - 1;
        else if (codePoint > kCjkRanges[mid][1]) low = mid + 1;
        else return true;
    }
    return false;
}

namespace {

// Hands each character of the text (up to its first NUL) to the sink as a /F1 byte (Latin), a /F2
// unit (Unit) or a /F3 byte (Symbol), in that order of preference. A character none of the fonts
// has still goes to /F2, as its own unit where readers take that whole (StandInUnit): it shows the
// font's missing glyph, but /F2's ToUnicode map reads it back as it was, so the text survives.
// Any other is U+FFFD, as is an ill-formed sequence.
// With embedded subsets, a character /F2 would show, or one no font has, goes to the first
// installed face that has it instead (sink.Embedded with its slot); /F1 and /F3 keep theirs.
// A set that shows all text (VPdfEmbeddedFontSet::ShowAllText) takes every character a face has
// first, the ligatures' letters included; the standard fonts keep the rest.
template <class Sink> void Classify(const VString& utf8, Sink& sink, VPdfEmbeddedFontSet* fonts) {
    const bool all = fonts != nullptr && fonts->ShowsAllText();
    const auto embedded = [&](uint32_t cp) {
        const int32_t slot = all ? fonts->SlotFor(cp) : -1;
        if (slot >= 0) sink.Embedded(slot, cp, fonts->Font(slot));
        return slot >= 0;
    };
    const char* p = utf8.Data();
    const char* end = p + utf8.Length();
    while (p < end && *p != 0) {
        uint32_t cp = 0;
        p += VUtf8DecodeCharLenient(p, end - p, &cp);
        if (const char* letters = VPdfLigatureLetters(cp)) {
            for (const char* l = letters; *l; ++l)
                if (!embedded(uint8_t(*l))) sink.Latin(uint8_t(*l));
            continue;
        }
        if (embedded(cp)) continue;
        const uint8_t byte = VPdfWinAnsiByte(cp);
        if (byte != 0) {
            sink.Latin(byte);
            continue;
        }
        const bool cjk = VPdfCjkFontHas(cp);
        const uint8_t symbol = cjk ? 0 : VPdfSymbolFontByte(cp);
        if (symbol != 0) {
            sink.Symbol(symbol);
            continue;
        }
        const int32_t slot = fonts != nullptr ? fonts->SlotFor(cp) : -1;
        if (slot >= 0) sink.Embedded(slot, cp, fonts->Font(slot));
        else sink.Unit(cjk ? cp : StandInUnit(cp));
    }
}

// Sums the advances: /F1's Helvetica widths, one em for every /F2 character (its default width),
// /F3's Symbol widths, the subsets' own.
struct Measure {
    float ems = 0;
    void Latin(uint8_t byte) { ems += float(VPdfStandardWidths::kWidths[0][byte]) / 1000.0f; }
    void Symbol(uint8_t byte) { ems += float(VPdfSymbolFontWidth(byte)) / 1000.0f; }
    void Unit(uint32_t /*unit*/) { ems += 1; }
    void Embedded(int32_t /*slot*/, uint32_t cp, VPdfSubsetFont* font) { ems += font->Advance(cp); }
};

// Shows through Pieces, giving each embedded character its code.
struct Show {
    Pieces& pieces;
    void Latin(uint8_t byte) { pieces.Latin(byte); }
    void Symbol(uint8_t byte) { pieces.Symbol(byte); }
    void Unit(uint32_t unit) { pieces.Unit(unit); }
    void Embedded(int32_t slot, uint32_t cp, VPdfSubsetFont* font) { pieces.Embedded(slot, font->Code(cp)); }
};

// Notes which subsets a text needs, giving no codes.
struct Probe {
    bool* used;
    bool* standard;
    void Latin(uint8_t) { Standard(0); }
    void Symbol(uint8_t) { Standard(2); }
    void Unit(uint32_t) { Standard(1); }
    void Embedded(int32_t slot, uint32_t, VPdfSubsetFont*) { used[slot] = true; }
    void Standard(int32_t i) {
        if (standard != nullptr) standard[i] = true;
    }
};

}  // namespace

VString VPdfShowTextOperators(const VString& utf8, float fontSize, VPdfEmbeddedFontSet* fonts) {
    if (utf8.IsEmpty()) return VString();
    Pieces pieces(fontSize);
    Show show{pieces};
    Classify(utf8, show, fonts);
    return pieces.Finish();
}

float VPdfShownTextWidth(const VString& utf8, float fontSize, VPdfEmbeddedFontSet* fonts) {
    Measure measure;
    Classify(utf8, measure, fonts);
    return measure.ems * fontSize;
}

void VPdfNoteEmbeddedFonts(const VString& utf8, VPdfEmbeddedFontSet& fonts, bool* used, bool* standard) {
    Probe probe{used, standard};
    Classify(utf8, probe, &fonts);
}
