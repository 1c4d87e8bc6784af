// ToUnicode CMaps (ISO 32000-1 §9.10.3, Adobe Technical Note #5411 for the bfchar and bfrange
// syntax) and TrueType cmap tables (the OpenType "cmap" table, formats 4, 6 and 12).
#include "File/Document/VPdfFile/VPdfCMap.h"

#include "File/Document/VPdfFile/VPdfFilters.h"
#include "File/Document/VPdfFile/VPdfLexer.h"

#include <cstring>

namespace {

// Turns font data into entries of a VPdfCodeMap by two separate routes. For ToUnicode text, one
// scanner cuts the bytes into tokens; the top loop looks for the word that opens a block and
// passes the same scanner to that block's reader, which leaves it after the end word. For TrueType
// programs, the cmap table is located, its subtables are scored, and the best one goes to the
// reader for its format, which files character codes under glyph ids. Both routes only add to the
// caller's map, so entries already there are not cleared.
enum TokenKind { kEnd, kHex, kWord, kOpenArray, kCloseArray, kOther };

struct Token {
    TokenKind kind = kEnd;
    const uint8_t* bytes = nullptr;  // kHex: the digits; kWord: the word
    int32_t length = 0;
};

// A forward-only cursor over bytes it does not own; tokens point into them, so the data must
// outlive both. Every token but kEnd moves position on by at least one byte, and at the end each
// further call answers kEnd again: the readers' endless loops rely on both.
struct CMapScanner {
    const uint8_t* data;
    int32_t length;
    int32_t position = 0;

    Token Next() {
        Token token;
        while (position < length) {
            const uint8_t c = data[position];
            if (VPdfIsWhitespace(c)) {
                ++position;
            } else if (c == '%') {
                while (position < length && data[position] != '\n' && data[position] != '\r') ++position;
            } else {
                break;
            }
        }
        if (position >= length) return token;
        const uint8_t c = data[position];
        if (c == '<' || c == '>') {
            // Doubled brackets are tested first; otherwise "<<" would open a hex string running to
            // the next '>'.
            if (position + 1 < length && data[position + 1] == c) {
                position += 2;
                token.kind = kOther;
                return token;
            }
            ++position;
            if (c == '>') {
                token.kind = kOther;
                return token;
            }
            const int32_t start = position;
            while (position < length && data[position] != '>') ++position;
            // An unclosed string keeps the digits up to the end of the data, and position then
            // stays at length.
            token.kind = kHex;
            token.bytes = data + start;
            token.length = position - start;
            if (position < length) ++position;
            return token;
        }
        if (c == '[' || c == ']' || c == '{' || c == '}' || c == '(' || c == ')') {
            ++position;
            token.kind = c == '[' ? kOpenArray : c == ']' ? kCloseArray : kOther;
            return token;
        }
        // The first byte is taken without a test: '/' is a delimiter, not a regular byte, so
        // "/CMapName" becomes one word with its slash, and an odd byte still moves the scanner on.
        const int32_t start = position++;
        while (position < length && VPdfIsRegular(data[position])) ++position;
        token.kind = kWord;
        token.bytes = data + start;
        token.length = position - start;
        return token;
    }
};

bool IsWord(const Token& token, const char* word) {
    // The bytes are not NUL-terminated, so the lengths must agree before memcmp; this also keeps a
    // longer word from matching by its beginning.
    const size_t n = strlen(word);
    return token.kind == kWord && size_t(token.length) == n && memcmp(token.bytes, word, n) == 0;
}

// The bytes of a hex string as far as the readers below look at them: the first kHeld bytes and
// the count of all of them. A destination is read as at most 16 code points (two UTF-16 units each
// at most) and the unit after them, so the bytes past kHeld never change a result; the count still
// decides whether the string is whole 16-bit units. The digits are decoded as ASCIIHexDecode does:
// other bytes are skipped and a last odd digit counts as followed by 0.
struct HexBytes {
    // Sixteen code points of up to 4 bytes take 64; the other 4 have room for a whole surrogate
    // pair after them.
    static constexpr uint32_t kHeld = 68;
    uint8_t data[kHeld];
    uint32_t size = 0;

    explicit HexBytes(const Token& token) {
        // The pending high digit, -1 for none. "041" gives the bytes 04 and 10.
        int32_t high = -1;
        for (int32_t i = 0; i < token.length && token.bytes[i] != '>'; ++i) {
            const int32_t v = VPdfHexValue(token.bytes[i]);
            if (v < 0) continue;
            if (high < 0) {
                high = v;
                continue;
            }
            Put(uint8_t(high * 16 + v));
            high = -1;
        }
        if (high >= 0) Put(uint8_t(high * 16));
    }
    // How many bytes of data are filled in. The rest is uninitialised, so readers must stop here
    // and not at size, which goes on counting past kHeld.
    uint32_t Held() const { return size < kHeld ? size : kHeld; }

private:
    void Put(uint8_t byte) {
        if (size < kHeld) data[size] = byte;
        ++size;
    }
};

// The big-endian value of the first four bytes at most.
uint32_t CodeValue(const HexBytes& bytes) {
    // No bytes give 0. The width is lost here: <41> and <0041> both give 0x41, which is why
    // callers look at size for twoByte.
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes.Held() && i < 4; ++i) value = (value << 8) | bytes.data[i];
    return value;
}

// A destination read as UTF-16BE: its code points (surrogate pairs joined, lone surrogates as
// U+FFFD). count 0 when the bytes are not whole 16-bit units.
struct Destination {
    uint32_t codePoints[16];
    int32_t count = 0;
    bool more = false;  // longer than codePoints holds
};

Destination ReadDestination(const HexBytes& bytes) {
    Destination out;
    // Count 0 tells callers to fall back on CodeValue, so a one-byte <41> still maps to 0x41.
    if (bytes.size == 0 || bytes.size % 2 != 0) return out;
    const uint32_t size = bytes.Held();
    const uint8_t* p = bytes.data;
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        uint32_t unit = (uint32_t(p[i]) << 8) | p[i + 1];
        // D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step in i passes
        // over the low half, which would otherwise be read again as a unit of its own.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < size) {
            const uint32_t low = (uint32_t(p[i + 2]) << 8) | p[i + 3];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (out.count == 16) {
            out.more = true;
            break;
        }
        out.codePoints[out.count++] = unit;
    }
    return out;
}

VString DestinationText(const Destination& destination, uint32_t lastOffset) {
    VString text;
    for (int32_t i = 0; i < destination.count; ++i) {
        uint32_t cp = destination.codePoints[i];
        // Only the last code point moves: "fi" with lastOffset 1 becomes "fj". Zero code points
        // are left out of the text.
        if (i == destination.count - 1) cp += lastOffset;
        if (cp != 0) VPdfAppendUtf8(text, cp);
    }
    return text;
}

// Maps code to a destination: one code point as a range target, several as a text; a
// destination that is not whole 16-bit units keeps its big-endian value.
void MapCode(VPdfCodeMap& map, uint32_t code, const HexBytes& destinationBytes) {
    const Destination destination = ReadDestination(destinationBytes);
    if (destination.count == 0) map.AddRange(code, code, CodeValue(destinationBytes));
    else if (destination.count == 1) map.AddRange(code, code, destination.codePoints[0]);
    else map.AddText(code, DestinationText(destination, 0));
}

void ReadBfChar(CMapScanner& scanner, VPdfCodeMap& map, bool* twoByte) {
    for (;;) {
        Token source = scanner.Next();
        if (source.kind == kEnd || IsWord(source, "endbfchar")) return;
        // Anything but a hex string here is passed over, and pairing starts again at the next one.
        if (source.kind != kHex) continue;
        Token destination = scanner.Next();
        // The end word is looked for in the destination's place too, so a source without a partner
        // does not carry the reader into the next block.
        if (destination.kind == kEnd || IsWord(destination, "endbfchar")) return;
        const HexBytes sourceBytes(source);
        // Only ever set to true, so the caller has to initialise it.
        if (sourceBytes.size > 1) *twoByte = true;
        if (destination.kind != kHex) continue;
        MapCode(map, CodeValue(sourceBytes), HexBytes(destination));
    }
}

void ReadBfRange(CMapScanner& scanner, VPdfCodeMap& map, bool* twoByte) {
    for (;;) {
        Token lowToken = scanner.Next();
        if (lowToken.kind == kEnd || IsWord(lowToken, "endbfrange")) return;
        if (lowToken.kind != kHex) continue;
        Token highToken = scanner.Next();
        if (highToken.kind == kEnd || IsWord(highToken, "endbfrange")) return;
        if (highToken.kind != kHex) continue;
        const HexBytes lowBytes(lowToken);
        if (lowBytes.size > 1) *twoByte = true;
        const uint32_t low = CodeValue(lowBytes);
        const uint32_t high = CodeValue(HexBytes(highToken));
        Token destination = scanner.Next();
        if (destination.kind == kEnd || IsWord(destination, "endbfrange")) return;
        if (destination.kind == kHex) {
            const HexBytes bytes(destination);
            const Destination parsed = ReadDestination(bytes);
            // One target covers the whole range: low 5, high 7 and <0041> give 5 to A, 6 to B and
            // 7 to C. A reversed range adds nothing.
            if (parsed.count <= 1) {
                if (low <= high)
                    map.AddRange(low, high, parsed.count == 1 ? parsed.codePoints[0] : CodeValue(bytes));
            } else {
                // A text destination: the last character steps with the code (§9.10.3).
                for (uint32_t code = low;
                     code <= high && code - low < uint32_t(VPdfLimits::kMaxRangeTextCodes); ++code)
                    map.AddText(code, DestinationText(parsed, code - low));
            }
        } else if (destination.kind == kOpenArray) {
            // Each token in the array uses up one code, even one that is no hex string, so later
            // items keep their places: from low 5, [<0041> /x <0043>] maps 5 to A and 7 to C.
            // Items past high are read but not mapped, which brings the scanner to the closing
            // bracket.
            uint32_t code = low;
            for (;;) {
                Token item = scanner.Next();
                if (item.kind == kEnd || item.kind == kCloseArray) break;
                if (item.kind == kHex && code <= high) MapCode(map, code, HexBytes(item));
                // Stops at the largest code, since wrapping to 0 would make code <= high true
                // again.
                if (code != 0xFFFFFFFFu) ++code;
            }
        }
    }
}

// ---- TrueType ------------------------------------------------------------------------------------

struct Reader {
    const uint8_t* data;
    int64_t length;

    // U16 and U32 do no check of their own, so the range must be proved here or by an earlier
    // length test. The 64-bit sums keep offsets taken from 32-bit fields from overflowing.
    bool Fits(int64_t offset, int64_t bytes) const {
        return offset >= 0 && bytes >= 0 && offset + bytes <= length;
    }
    uint32_t U16(int64_t offset) const { return (uint32_t(data[offset]) << 8) | data[offset + 1]; }
    uint32_t U32(int64_t offset) const {
        return (uint32_t(data[offset]) << 24) | (uint32_t(data[offset + 1]) << 16) |
               (uint32_t(data[offset + 2]) << 8) | data[offset + 3];
    }
};

void ReadFormat12(const Reader& r, int64_t at, VPdfCodeMap& map) {
    if (!r.Fits(at, 16)) return;
    uint32_t groups = r.U32(at + 12);
    if (groups > uint32_t(VPdfLimits::kMaxCmapGroups)) groups = VPdfLimits::kMaxCmapGroups;
    for (uint32_t i = 0; i < groups; ++i) {
        const int64_t g = at + 16 + int64_t(i) * 12;
        // A truncated table keeps the groups read so far.
        if (!r.Fits(g, 12)) return;
        const uint32_t start = r.U32(g);
        const uint32_t end = r.U32(g + 4);
        const uint32_t glyph = r.U32(g + 8);
        // Glyph 0 is the missing glyph, and the last test keeps glyph + span within 32 bits. Codes
        // 0x41 to 0x5A from glyph 36 become glyphs 36 to 61, starting at 0x41.
        if (start <= end && end - start <= uint32_t(VPdfLimits::kMaxCmapGroupSpan) && glyph != 0 &&
            glyph <= 0xFFFFFFFFu - (end - start))
            map.AddRange(glyph, glyph + (end - start), start);
    }
}

void ReadFormat4(const Reader& r, int64_t at, VPdfCodeMap& map) {
    if (!r.Fits(at, 16)) return;
    const uint32_t segX2 = r.U16(at + 6);
    const uint32_t segments = segX2 / 2;
    if (segX2 < 2 || segments > uint32_t(VPdfLimits::kMaxCmapSegments)) return;
    // Four parallel arrays follow the 14-byte header, with 2 bytes of padding after the first.
    // With segX2 8 they start at 14, 24, 32 and 40.
    const int64_t ends = at + 14;
    const int64_t starts = ends + segX2 + 2;
    const int64_t deltas = starts + segX2;
    const int64_t offsets = deltas + segX2;
    // The other arrays lie before this one, so checking the last covers all four.
    if (!r.Fits(offsets, segX2)) return;
    for (uint32_t s = 0; s < segments; ++s) {
        const uint32_t end = r.U16(ends + 2 * s);
        const uint32_t start = r.U16(starts + 2 * s);
        const uint32_t delta = r.U16(deltas + 2 * s);
        const uint32_t rangeOffset = r.U16(offsets + 2 * s);
        // A segment starting at 0xFFFF is the table's closing marker.
        if (start == 0xFFFF || start > end) continue;
        if (rangeOffset == 0) {
            // Deltas work modulo 65536: code 0x41 with delta 0xFFC2 is glyph 3. A segment whose
            // glyphs wrap has last below first and is dropped.
            const uint32_t first = (start + delta) & 0xFFFF;
            const uint32_t last = (end + delta) & 0xFFFF;
            if (first != 0 && last >= first && end - start <= uint32_t(VPdfLimits::kMaxCmapSegmentSpan))
                map.AddRange(first, last, start);
            continue;
        }
        for (uint32_t code = start; code <= end && code - start < uint32_t(VPdfLimits::kMaxCmapIndexedCodes);
             ++code) {
            // rangeOffset counts from its own entry in the array: for s 1, rangeOffset 6 and the
            // third code, the position is offsets + 2 + 6 + 4.
            const int64_t position = offsets + 2 * int64_t(s) + rangeOffset + 2 * int64_t(code - start);
            if (!r.Fits(position, 2)) continue;
            uint32_t glyph = r.U16(position);
            // A stored 0 means no glyph and is tested before delta is added, which would turn it
            // into a real glyph id.
            if (glyph == 0) continue;
            glyph = (glyph + delta) & 0xFFFF;
            if (glyph != 0) map.AddRange(glyph, glyph, code);
        }
    }
}

void ReadFormat6(const Reader& r, int64_t at, VPdfCodeMap& map) {
    if (!r.Fits(at, 10)) return;
    const uint32_t firstCode = r.U16(at + 6);
    const uint32_t count = r.U16(at + 8);
    // The codes are implied by position: with firstCode 0x20, entry 3 belongs to code 0x23.
    for (uint32_t i = 0; i < count; ++i) {
        if (!r.Fits(at + 10 + 2 * int64_t(i), 2)) return;
        const uint32_t glyph = r.U16(at + 10 + 2 * int64_t(i));
        if (glyph != 0) map.AddRange(glyph, glyph, firstCode + i);
    }
}

}  // namespace

void VPdfParseToUnicodeCMap(const uint8_t* data, int32_t length, VPdfCodeMap& map, bool* twoByte) {
    // The block readers write through twoByte untested, so a null one ends the parse before it
    // starts.
    if (data == nullptr || length <= 0 || twoByte == nullptr) return;
    CMapScanner scanner{data, length};
    for (;;) {
        const Token token = scanner.Next();
        if (token.kind == kEnd) return;
        // A reader returns after its end word and the scan goes on, so any number of blocks are
        // read; words outside them are ignored.
        if (IsWord(token, "beginbfchar")) ReadBfChar(scanner, map, twoByte);
        else if (IsWord(token, "beginbfrange")) ReadBfRange(scanner, map, twoByte);
    }
}

void VPdfLoadTrueTypeCmap(const uint8_t* program, int32_t length, VPdfCodeMap& map) {
    if (program == nullptr || length < 16) return;
    Reader file{program, length};
    const uint32_t tables = file.U16(4);
    if (tables < 1 || tables > uint32_t(VPdfLimits::kMaxTrueTypeTables) ||
        !file.Fits(12, 16 * int64_t(tables)))
        return;
    int64_t cmapOffset = -1;
    int64_t cmapLength = 0;
    for (uint32_t t = 0; t < tables; ++t) {
        const int64_t record = 12 + 16 * int64_t(t);
        if (memcmp(program + record, "cmap", 4) != 0) continue;
        cmapOffset = file.U32(record + 8);
        cmapLength = file.U32(record + 12);
        break;
    }
    if (cmapOffset <= 0 || !file.Fits(cmapOffset, 4)) return;
    // A declared length running past the file is cut to what is there.
    if (cmapLength > length - cmapOffset) cmapLength = length - cmapOffset;
    // Subtable offsets count from the start of the cmap table, so from here on r replaces file.
    const Reader r{program + cmapOffset, cmapLength};
    if (!r.Fits(0, 4)) return;
    const uint32_t records = r.U16(2);
    if (records < 1 || records > uint32_t(VPdfLimits::kMaxCmapRecords) || !r.Fits(4, 8 * int64_t(records)))
        return;
    int32_t bestScore = -1;
    int64_t best = -1;
    for (uint32_t i = 0; i < records; ++i) {
        const int64_t record = 4 + 8 * int64_t(i);
        const uint32_t platform = r.U16(record);
        const uint32_t encoding = r.U16(record + 2);
        const int64_t subtable = r.U32(record + 4);
        if (!r.Fits(subtable, 6)) continue;
        const uint32_t format = r.U16(subtable);
        int32_t score = 0;
        // Full-range Unicode tables score highest, then other Unicode ones, then any of a readable
        // format. With (1,0) in format 6 and (3,1) in format 4, the scores are 40 and 80 and the
        // second is taken.
        if (platform == 3 && encoding == 10) score = 100;
        else if (platform == 0) score = format == 12 ? 100 : 80;
        else if (platform == 3 && encoding == 1) score = 80;
        else if (format == 4 || format == 6 || format == 12) score = 40;
        // Strictly greater, so the first listed record wins a tie.
        if (score > bestScore) {
            bestScore = score;
            best = subtable;
        }
    }
    if (best < 0) return;
    switch (r.U16(best)) {
    case 12: ReadFormat12(r, best, map); break;
    case 4: ReadFormat4(r, best, map); break;
    case 6: ReadFormat6(r, best, map); break;
    default: break;
    }
}
