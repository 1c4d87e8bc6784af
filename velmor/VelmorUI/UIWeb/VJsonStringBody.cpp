#include "velmor/VelmorUI/UIWeb/VJsonStringBody.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// For each byte: 0 when it is copied as it is, else the letter after the backslash ('u' for
// \u00XX).
constexpr struct EscapeTable {
    char letter[256];
    constexpr EscapeTable() : letter() {
        for (int b = 0; b < 0x20; ++b) letter[b] = 'u';
        letter[uint8_t('\n')] = 'n';
        letter[uint8_t('\r')] = 'r';
        letter[uint8_t('\t')] = 't';
        letter[uint8_t('"')] = '"';
        letter[uint8_t('\\')] = '\\';
    }
} kEscape;

// Writes the escape of byte b at out with the given hexadecimal digits; returns its length (2 or 6).
inline int32_t WriteEscape(uint8_t b, char* out, const char* hex) {
    const char letter = kEscape.letter[b];
    out[0] = '\\';
    if (letter != 'u') {
        out[1] = letter;
        return 2;
    }
    std::memcpy(out + 1, "u00", 3);
    out[4] = hex[b >> 4];
    out[5] = hex[b & 15];
    return 6;
}

// How many bytes escaping adds to n input bytes: one for \" \\ \n \r \t, five for \u00XX.
// SSE2 counts matches per byte lane (a match compares to -1, so subtracting counts it) and adds
// the lanes up with SAD before they can overflow.
int64_t EscapeGrowth(const uint8_t* p, size_t n) {
    int64_t extra = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i carriageReturn = _mm_set1_epi8('\r');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
        __m128i escapes = zero;    // per lane: bytes that need an escape
        __m128i longForms = zero;  // per lane: bytes that need \u00XX
        for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl);
            const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
            const __m128i shortForm =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lineFeed), _mm_cmpeq_epi8(v, carriageReturn)),
                             _mm_cmpeq_epi8(v, tab));
            escapes = _mm_sub_epi8(escapes, _mm_or_si128(control, special));
            longForms = _mm_sub_epi8(longForms, _mm_andnot_si128(shortForm, control));
        }
        const __m128i ones = _mm_sad_epu8(escapes, zero);
        const __m128i fours = _mm_sad_epu8(longForms, zero);
        extra += _mm_cvtsi128_si64(ones) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(ones, ones));
        extra += 4 * (_mm_cvtsi128_si64(fours) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(fours, fours)));
    }
#endif
    for (; i < n; ++i) {
        const char letter = kEscape.letter[p[i]];
        if (letter != 0) extra += letter == 'u' ? 5 : 1;
    }
    return extra;
}

// Slow path: one byte at a time through the table; best where escapes stand close together
// (JSON text inside JSON, with its quoted attributes).
char* EscapeBytes(const uint8_t* p, const uint8_t* end, char* d, const char* hex) {
    for (; p < end; ++p) {
        if (kEscape.letter[*p] == 0) *d++ = char(*p);
        else d += WriteEscape(*p, d, hex);
    }
    return d;
}

// Fast path for text with few escapes: 16 bytes are stored as they are and the output advances
// up to the first byte that needs an escape; the rest of that block goes byte by byte. out has
// room for the whole result. SSE2 is part of x86-64.
char* EscapeSparse(const uint8_t* p, const uint8_t* end, char* d, const char* hex) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        // max(v, 0x1F) == 0x1F exactly for the bytes 0x00..0x1F (unsigned compare).
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl);
        const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        const uint32_t mask = uint32_t(_mm_movemask_epi8(_mm_or_si128(control, special)));
        if (mask == 0) {
            p += 16;
            d += 16;
            continue;
        }
        const int k = __builtin_ctz(mask);
        d = EscapeBytes(p + k, p + 16, d + k, hex);
        p += 16;
    }
#endif
    return EscapeBytes(p, end, d, hex);
}

}  // namespace

void VAppendJsonStringBody(VString& out, const char* text, int32_t length, VHexCase hexCase) {
    if (!text || length <= 0) return;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    const int32_t base = out.Length();
    // One counting pass sizes the result exactly, so the text is written once, into one block,
    // with no check for room (at least length + 64 is reserved), and picks the path.
    const int64_t growth = EscapeGrowth(p, size_t(length));
    const int64_t total = int64_t(base) + length + growth;
    if (total > VString::kMaxLength) return;
    const int64_t reserve = int64_t(base) + length + 64;
    char* data = out.GetBuffer(int32_t(reserve > total && reserve <= VString::kMaxLength ? reserve : total));
    if (!data) return;
    const char* hex = hexCase == VHexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    const bool dense = growth * 16 > length;  // about one escape per 16 bytes or more
    char* end =
        dense ? EscapeBytes(p, p + length, data + base, hex) : EscapeSparse(p, p + length, data + base, hex);
    out.ReleaseBuffer(int32_t(end - data));
}
