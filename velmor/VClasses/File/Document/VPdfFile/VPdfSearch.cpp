#include "File/Document/VPdfFile/VPdfSearch.h"

#include "Base/Memory/VMemory.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfGlyphRun.h"
#include "File/Document/VPdfFile/VPdfTextSpacing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

uint32_t VPdfSearchFold(uint32_t c) {
    const bool capital = (c >= 0x41 && c <= 0x5A) || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE) ||
                         (c >= 0x391 && c <= 0x3A9) || (c >= 0x410 && c <= 0x42F) ||
                         (c >= 0xFF21 && c <= 0xFF3A);
    return capital ? c + 0x20 : c;
}

namespace {

// Whether text[i] continues a UTF-8 sequence.
bool Continuation(const char* text, int32_t i) { return (uint8_t(text[i]) & 0xC0) == 0x80; }

// A byte that joins a word: an ASCII letter, digit or "_", or any byte of a non-ASCII character.
bool WordByte(uint8_t b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
           b >= 0x80;
}

// A character beyond ASCII that parts words as ASCII punctuation does: the Latin-1 signs (but ª,
// µ and º), × and ÷, general punctuation (spaces, dashes, quotation marks), arrows, mathematical
// and technical signs, box drawing, shapes, dingbats and mathematical brackets (U+2190 to U+2BFF),
// CJK symbols and punctuation, and the fullwidth forms of ASCII punctuation. Every other character
// (letters of any script, CJK ideographs) joins a word.
bool SeparatorCodePoint(uint32_t c) {
    if (c >= 0xA0 && c <= 0xBF) return c != 0xAA && c != 0xB5 && c != 0xBA;
    return c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x206F) || (c >= 0x2190 && c <= 0x2BFF) ||
           (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
           (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

// Whether the character that starts at text[at] joins a word.
bool WordCharacterAt(const char* text, int32_t textLength, int32_t at) {
    const uint8_t b = uint8_t(text[at]);
    if (b < 0x80) return WordByte(b);
    int32_t n = 1;
    return !SeparatorCodePoint(VPdfUtf8DecodeAt(text, textLength, at, &n));
}

// Whether the character that ends just before text[at] (at > 0) joins a word: its first byte is
// the nearest one before at that is not a continuation byte, at most four bytes back.
bool WordCharacterBefore(const char* text, int32_t textLength, int32_t at) {
    int32_t lead = at - 1;
    while (lead > 0 && at - lead < 4 && Continuation(text, lead)) --lead;
    return WordCharacterAt(text, textLength, lead);
}

// Reads a UTF-8 text as the search compares it: one code point at a time, folded unless the case
// must match, a ligature as its letters (VPdfLigatureLetters), so that "defined" finds the word the
// PDF spells with the fi ligature. letter is the place inside the ligature at position.
struct FoldReader {
    const char* text;
    int32_t length;
    int32_t position;
    int32_t letter;
    bool matchCase;

    bool AtEnd() const { return position >= length; }
    uint32_t Next() {
        int32_t n = 1;
        uint32_t c = VPdfUtf8DecodeAt(text, length, position, &n);
        if (const char* letters = VPdfLigatureLetters(c)) {
            c = uint8_t(letters[letter++]);
            if (letters[letter] == 0) {
                letter = 0;
                position += n;
            }
        } else {
            position += n;
        }
        return matchCase ? c : VPdfSearchFold(c);
    }
};

// The end of the match of keyword at text position p (letter within a ligature there), or -1. A
// match that ends inside a ligature ends after it (*partialEnd set), so that it covers the glyph.
int32_t MatchEnd(const char* text, int32_t textLength, const char* keyword, int32_t keywordLength, int32_t p,
                 int32_t letter, bool matchCase, bool* partialEnd) {
    FoldReader t{text, textLength, p, letter, matchCase};
    FoldReader k{keyword, keywordLength, 0, 0, matchCase};
    while (!k.AtEnd()) {
        if (t.AtEnd() || t.Next() != k.Next()) return -1;
    }
    *partialEnd = t.letter != 0;
    if (t.letter != 0) {
        int32_t n = 1;
        (void)VPdfUtf8DecodeAt(text, textLength, t.position, &n);
        return t.position + n;
    }
    return t.position;
}

}  // namespace

int32_t VPdfMatchAt(const char* text, int32_t textLength, const char* keyword, int32_t keywordLength,
                    int32_t start, bool matchCase, bool wholeWord, int32_t* outLength) {
    if (outLength != nullptr) *outLength = 0;
    if (text == nullptr || keyword == nullptr || keywordLength <= 0 || start < 0 || start >= textLength)
        return -1;
    // The keyword's first letter, folded, settles most candidates without a call.
    FoldReader head{keyword, keywordLength, 0, 0, matchCase};
    const uint32_t first = head.Next();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    int32_t p = start;
    while (p < textLength) {
        int32_t n = 1;
        uint32_t c = bytes[p];
        if (c >= 0x80) c = VPdfUtf8DecodeAt(text, textLength, p, &n);
        // A match may also begin inside a ligature (at any of its letters); it then starts at the
        // ligature and is not a whole word.
        const char* letters = VPdfLigatureLetters(c);
        const int32_t starts = letters != nullptr ? int32_t(strlen(letters)) : 1;
        for (int32_t letter = 0; letter < starts; ++letter) {
            uint32_t candidate = letters != nullptr ? uint32_t(uint8_t(letters[letter])) : c;
            if (!matchCase) candidate = VPdfSearchFold(candidate);
            if (candidate != first) continue;
            bool partialEnd = false;
            const int32_t q =
                MatchEnd(text, textLength, keyword, keywordLength, p, letter, matchCase, &partialEnd);
            if (q < 0) continue;
            const bool bounded = !wholeWord || (letter == 0 && !partialEnd &&
                                                (p == 0 || !WordCharacterBefore(text, textLength, p)) &&
                                                (q >= textLength || !WordCharacterAt(text, textLength, q)));
            if (bounded) {
                if (outLength != nullptr) *outLength = q - p;
                return p;
            }
        }
        p += n;
    }
    return -1;
}

// Whether a line that ends in text's last byte, a hyphen after a letter, continues its word on a
// line that starts with run: a small letter (or a ligature) there makes "de-" and "fined" one word, as
// readers join them; a capital, digit or sign keeps the hyphen and the line break ("Jean-" / "Paul").
bool HyphenatedBreak(const VString& text, const VString& run) {
    const int32_t length = text.Length();
    if (length < 2 || text.Data()[length - 1] != '-') return false;
    const uint8_t before = uint8_t(text.Data()[length - 2]);
    const uint8_t* after = reinterpret_cast<const uint8_t*>(run.Data());
    const bool letterBefore =
        (before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z') || before >= 0x80;
    // A small letter, or one of the Latin ligatures (fi, fl, ...), begins the next line.
    const bool smallAfter = (after[0] >= 'a' && after[0] <= 'z') ||
                            (run.Length() >= 3 && after[0] == 0xEF && after[1] == 0xAC && after[2] <= 0x86);
    return letterBefore && smallAfter;
}

bool VPdfBuildSearchText(const VPdfPage& page, VString& text, int32_t* starts, int32_t* ends) {
    text.Clear();
    text.Reserve(page.text.Length() + 32);
    bool any = false;
    int32_t previousRun = -1;
    float previousY = 0;
    float previousRight = 0;
    for (int32_t i = 0; i < page.textRuns.Count(); ++i) {
        const VPdfTextRun& run = page.textRuns[i];
        const VString& runText = run.ReadText();
        if (runText.IsEmpty()) {
            starts[i] = ends[i] = text.Length();
            continue;
        }
        if (any) {
            const int32_t length = text.Length();
            const char last = length > 0 ? text.Data()[length - 1] : '\0';
            if (std::fabs(run.y - previousY) > 0.45f * run.lineHeight) {
                if (HyphenatedBreak(text, runText)) {
                    // The hyphen leaves the text; the run that drew it keeps the bytes before it.
                    if (text.GetBuffer(length) == nullptr) return false;
                    text.ReleaseBuffer(length - 1);
                    if (ends[previousRun] > text.Length()) ends[previousRun] = text.Length();
                    if (starts[previousRun] > ends[previousRun]) starts[previousRun] = ends[previousRun];
                } else {
                    text.AppendChar('\n');
                }
            } else if (run.x - previousRight > kVPdfWordGap * run.fontSize && last != ' ' && last != '\n' &&
                       runText.Data()[0] != ' ') {
                text.AppendChar(' ');
            }
        }
        starts[i] = text.Length();
        const int32_t before = text.Length();
        text.Append(runText);
        if (text.Length() != before + runText.Length()) return false;
        ends[i] = text.Length();
        previousRun = i;
        previousY = run.y;
        previousRight = run.x + run.width;
        any = true;
    }
    return true;
}

namespace {

// The rectangle of the match [m, e): the part of each overlapping run's box its bytes take: where
// their glyphs are drawn when the run has recorded glyphs (VPdfGlyphSource::TextSpan), else the
// run's width spread evenly over its bytes. Spans never go back, so the first run that can overlap
// is found by bisection and the walk stops at the first run past the match.
void HitRectangle(const VPdfPage& page, const int32_t* starts, const int32_t* ends, int32_t m, int32_t e,
                  VPdfGlyphSource& glyphs, VPdfSearchHit& hit) {
    const int32_t count = page.textRuns.Count();
    const int32_t firstRun = int32_t(std::upper_bound(ends, ends + count, m) - ends);
    bool found = false;
    float left = 0, right = 0, top = 0, bottom = 0;
    for (int32_t i = firstRun; i < count && starts[i] < e; ++i) {
        const int32_t s = starts[i];
        const int32_t t = ends[i];
        if (s >= t || !(m < t && s < e)) continue;
        const VPdfTextRun& run = page.textRuns[i];
        const int32_t k = t - s > 0 ? t - s : 1;
        float runLeft = run.x + (float(std::max(m - s, 0)) / float(k)) * run.width;
        float runRight = run.x + (float(std::min(e, t) - s) / float(k)) * run.width;
        float runTop = run.y, runBottom = run.y + run.lineHeight;
        float drawnLeft = 0, drawnRight = 0;
        const float* g = run.glyphMatrix;
        // Text given in place of the glyphs has no glyph of its own: it takes the run's box.
        const bool actual = run.HasActualText();
        if (run.vertical) {
            // A column: the glyphs the match covers, from the top of the first to the bottom of
            // the last, the column's breadth across.
            runLeft = run.x;
            runRight = run.x + run.width;
            runTop = run.y + (float(std::max(m - s, 0)) / float(k)) * run.lineHeight;
            runBottom = run.y + (float(std::min(e, t) - s) / float(k)) * run.lineHeight;
            float drawn[4];
            if (!actual && glyphs.TextAlong(page, run, std::max(m - s, 0), std::min(e, t) - s, &drawn[0],
                                            &drawn[1], &drawn[2], &drawn[3])) {
                runTop = drawn[3] + drawn[0];
                runBottom = drawn[3] + drawn[1];
            }
        } else if (g[0] == 1 && g[1] == 0) {
            if (!actual &&
                glyphs.TextSpan(page, run, std::max(m - s, 0), std::min(e, t) - s, &drawnLeft, &drawnRight)) {
                runLeft = drawnLeft;
                runRight = drawnRight;
            }
        } else {
            // A turned, mirrored or upside-down run: the box holds the stretch of its baseline the
            // match covers, from 0.85 em above it to 0.33 em below, in the glyphs' own directions.
            float first = runLeft - run.x, last = runRight - run.x;
            float startX = g[0] < 0 ? run.x + run.width : run.x, baseline = run.y + 0.85f * run.fontSize;
            float drawn[4];
            if (!actual && glyphs.TextAlong(page, run, std::max(m - s, 0), std::min(e, t) - s, &drawn[0],
                                            &drawn[1], &drawn[2], &drawn[3])) {
                first = drawn[0];
                last = drawn[1];
                startX = drawn[2];
                baseline = drawn[3];
            }
            const float along[2] = {first, last}, across[2] = {-0.85f * run.fontSize, 0.33f * run.fontSize};
            for (int32_t corner = 0; corner < 4; ++corner) {
                const float a = along[corner & 1], c = across[corner >> 1];
                const float x = startX + a * g[0] + c * g[2], y = baseline + a * g[1] + c * g[3];
                runLeft = corner == 0 ? x : std::min(runLeft, x);
                runRight = corner == 0 ? x : std::max(runRight, x);
                runTop = corner == 0 ? y : std::min(runTop, y);
                runBottom = corner == 0 ? y : std::max(runBottom, y);
            }
        }
        if (!found) {
            left = runLeft;
            right = runRight;
            top = runTop;
            bottom = runBottom;
            found = true;
        } else {
            left = std::min(left, runLeft);
            right = std::max(right, runRight);
            top = std::min(top, runTop);
            bottom = std::max(bottom, runBottom);
        }
    }
    if (!found) {
        hit.x = 36;
        hit.y = 36;
        hit.width = 48;
        hit.height = 14;
        return;
    }
    hit.x = left;
    hit.y = top;
    hit.width = std::max(right - left, 8.0f);
    hit.height = bottom - top >= 8 ? bottom - top : 12;
}

// The whole characters from 24 bytes before the match to 24 bytes after it as a reader shows
// them: line breaks as spaces, ligatures as their letters; hit.snippetOffset and
// hit.snippetLength receive the match's span in it.
void Snippet(const VString& text, int32_t m, int32_t e, VPdfSearchHit& hit) {
    const char* bytes = text.Data();
    const int32_t length = text.Length();
    int32_t from = std::max(m - 24, 0);
    while (from > 0 && Continuation(bytes, from)) --from;
    int32_t to = std::min(e + 24, length);
    while (to < length && Continuation(bytes, to)) ++to;
    VString out;
    out.Reserve(to - from);
    hit.snippetOffset = hit.snippetLength = 0;
    for (int32_t i = from; i < to;) {
        if (i == m) hit.snippetOffset = out.Length();
        int32_t n = 1;
        const uint32_t c = uint8_t(bytes[i]) < 0x80 ? uint8_t(bytes[i]) : VPdfUtf8DecodeAt(bytes, to, i, &n);
        if (const char* letters = VPdfLigatureLetters(c)) {
            out.AppendCStr(letters);
        } else if (c == '\n') {
            out.AppendChar(' ');
        } else {
            out.AppendBytes(bytes + i, n);
        }
        i += n;
        if (i == e) hit.snippetLength = out.Length() - hit.snippetOffset;
    }
    hit.snippet = std::move(out);
}

}  // namespace

int32_t VPdfFile::Search(const char* keyword, bool matchCase, bool wholeWord, VPdfSearchHit* hits,
                         int32_t capacity) const {
    if (keyword == nullptr || keyword[0] == '\0') return 0;
    const size_t keywordBytes = VCStrLen(keyword);
    if (keywordBytes > size_t(INT32_MAX)) return 0;
    const int32_t keywordLength = int32_t(keywordBytes);
    if (hits == nullptr) capacity = 0;
    int32_t total = 0;
    int32_t filled = 0;
    VString text;
    VPdfGlyphSource glyphs(*this);
    // The page's own text, then the text of each shown appearance of its annotations and widgets
    // (form values), whose offsets follow the page's.
    const auto searchIn = [&](const VPdfPage& page, const VPdfPage& items, int32_t base) {
        const int32_t runs = items.textRuns.Count();
        if (runs == 0) return base;
        int32_t* spans = static_cast<int32_t*>(VMalloc(uint64_t(runs) * 2 * sizeof(int32_t)));
        if (spans == nullptr) return base;
        int32_t* starts = spans;
        int32_t* ends = spans + runs;
        if (!VPdfBuildSearchText(items, text, starts, ends) || text.IsEmpty()) {
            VFree(spans);
            return base;
        }
        const int32_t length = text.Length();
        int32_t at = 0;
        while (at < length) {
            int32_t matchLength = 0;
            const int32_t m = VPdfMatchAt(text.Data(), length, keyword, keywordLength, at, matchCase,
                                          wholeWord, &matchLength);
            if (m < 0 || matchLength <= 0) break;
            if (total < INT32_MAX) ++total;
            if (filled < capacity) {
                VPdfSearchHit& hit = hits[filled++];
                hit.pageIndex = page.index;
                hit.offset = base + m;
                hit.length = matchLength;
                HitRectangle(items, starts, ends, m, m + matchLength, glyphs, hit);
                Snippet(text, m, m + matchLength, hit);
            }
            at = m + matchLength;
        }
        VFree(spans);
        return base <= INT32_MAX - length - 1 ? base + length + 1 : base;
    };
    for (const VPdfPage& page : pages) {
        int32_t base = searchIn(page, page, 0);
        for (const VPdfAppearance& appearance : page.appearances) {
            if (appearance.shown && appearance.items != nullptr)
                base = searchIn(page, *appearance.items, base);
        }
    }
    return total;
}
