// VPdfLexer: the byte-level tokenizer of PDF syntax (ISO 32000-1 §7.2, §7.3), reading straight out
// of a buffer it does not own. A plain cursor record: callers fill in data, length and position,
// and several lexers may point into the same buffer.
//
// Tolerance: every byte sequence is read; nothing is refused. Unterminated strings run to the end
// of the data, a "#" that does not start two hex digits stays in a name, and the end of the data
// gives the empty token.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

#include <cstdint>
#include <cstring>

// Character classes of ISO 32000-1 §7.2.2 (Tables 1 and 2), one table lookup per byte: the lexer
// asks for every byte of every token.
struct VPdfCharClasses {
    static constexpr uint8_t kWhitespace = 1;
    static constexpr uint8_t kDelimiter = 2;
    uint8_t of[256];
    constexpr VPdfCharClasses() : of() {
        of[0] = of[9] = of[10] = of[12] = of[13] = of[32] = kWhitespace;
        for (const char* d = "()<>[]{}/%"; *d != 0; ++d) of[uint8_t(*d)] = kDelimiter;
    }
};
inline constexpr VPdfCharClasses kVPdfCharClasses;

inline bool VPdfIsWhitespace(uint8_t c) { return kVPdfCharClasses.of[c] == VPdfCharClasses::kWhitespace; }
inline bool VPdfIsDelimiter(uint8_t c) { return kVPdfCharClasses.of[c] == VPdfCharClasses::kDelimiter; }
inline bool VPdfIsRegular(uint8_t c) { return kVPdfCharClasses.of[c] == 0; }
// The value of a hex digit, or -1.
inline int32_t VPdfHexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One token as it stands in the data: no copy, names with their #xx escapes still encoded.
struct VPdfTokenSpan {
    const uint8_t* bytes;  // first byte of the token (the "/" of a name), null for the end of data
    int32_t length;        // bytes of the token; 0 at the end of the data
    int32_t start;         // position of the first byte

    bool IsEmpty() const { return length == 0; }
    // Inline, so that the length of a literal folds away: the interpreter compares every operator.
    bool Equals(const char* text) const {
        const size_t n = strlen(text);
        return size_t(length) == n && (n == 0 || memcmp(bytes, text, n) == 0);
    }
    // One or more digits and nothing else.
    bool IsDigits() const;
};

struct VPdfLexer {
    const uint8_t* data;  // the bytes, not owned
    int32_t length;       // bytes in data
    int32_t position;     // next byte to read, 0 .. length

    bool AtEnd() const { return position >= length; }
    uint8_t Peek() const { return position < length ? data[position] : 0; }

    // Moves over white space and "%" comments (a comment ends before its line end). Inline for the
    // common case of a token right at the position.
    void SkipWhitespace() {
        if (position < length && !VPdfIsWhitespace(data[position]) && data[position] != '%') return;
        SkipWhitespaceFrom();
    }
    // SkipWhitespace without the quick test.
    void SkipWhitespaceFrom();
    // Skips white space and comments, then returns the next token: one of "[ ] { } ( )", "<<", ">>",
    // a lone "<" or ">", a name with its "/" and its #xx escapes decoded, or a regular token.
    // The empty token means the end of the data.
    VString NextToken();
    // The same token without copying it; the position moves past it.
    VPdfTokenSpan NextTokenSpan();
    // NextTokenSpan for a position that holds no white space or comment, which also answers
    // whether the token is a number as VPdfParseNumberBytes reads it (and then its value), and
    // whether it is digits only: a content stream is mostly numbers and operators, and one pass
    // over each token tells them apart.
    VPdfTokenSpan NextTokenOrNumber(bool* isNumber, double* number, bool* digitsOnly);
    // The number at the position (no white space before it) when it has the common form: a sign,
    // digits with at most one point, 19 digits at most, ending at white space, a delimiter or the
    // end of the data. Then true, its value (the double VPdfParseNumberBytes gives), whether it is
    // digits only, and the position after it; otherwise false with nothing changed.
    bool ReadShortNumber(double* number, bool* digitsOnly);
    // With the position just after "(": the string's bytes (ISO 32000-1 §7.3.4.2); the position
    // ends after the matching ")". Without memory: empty, and *memoryShort (when given) set.
    VByteBuffer ReadLiteralString(bool* memoryShort = nullptr);
    // With the position just after "(": the position after the matching ")" (the end of the data
    // when there is none, *closed false), and in *escaped whether a backslash occurs before it.
    // Without one the string's bytes are the data's from the position up to that ")", as they
    // stand. Either pointer may be null.
    int32_t LiteralStringEnd(bool* escaped, bool* closed) const;
    // ReadLiteralString into out, which has room for LiteralStringEnd() - position bytes (a string
    // never decodes to more bytes than it occupies); returns the bytes written.
    int32_t ReadLiteralStringInto(uint8_t* out);
    // A literal string byte by byte (the escapes of ISO 32000-1 §7.3.4.2): the next byte of the
    // string from position i of data, with the parentheses' nesting in nesting (1 inside the outer
    // pair); kLiteralClosed after the closing ")", kLiteralNoByte for a line continuation,
    // kLiteralUnclosed at the end of the data. A backslash that ends the data stands for itself.
    static constexpr int32_t kLiteralClosed = -1, kLiteralNoByte = -2, kLiteralUnclosed = -3;
    static int32_t NextLiteralByte(const uint8_t* data, int32_t length, int32_t& i, int32_t& nesting) {
        if (i >= length) return kLiteralUnclosed;
        const int32_t b = data[i++];
        if (b == ')') return --nesting == 0 ? kLiteralClosed : b;
        if (b == '(') {
            ++nesting;
            return b;
        }
        if (b != '\\' || i >= length) return b;
        const uint8_t e = data[i++];
        switch (e) {
        case 'n': return 10;
        case 'r': return 13;
        case 't': return 9;
        case 'b': return 8;
        case 'f': return 12;
        case 10: return kLiteralNoByte;
        case 13:
            if (i < length && data[i] == 10) ++i;
            return kLiteralNoByte;
        default: break;
        }
        if (e < '0' || e > '7') return e;
        int32_t value = e - '0';
        for (int32_t k = 0; k < 2 && i < length && data[i] >= '0' && data[i] <= '7'; ++k)
            value = value * 8 + (data[i++] - '0');
        return value & 0xFF;
    }
    // With the position just after "<": the decoded bytes; the position ends after ">". Without
    // memory: empty, and *memoryShort (when given) set.
    VByteBuffer ReadHexString(bool* memoryShort = nullptr);
    // ReadHexString into out, which has room for HexStringRoom() bytes; returns the bytes written.
    int32_t HexStringRoom() const;
    int32_t ReadHexStringInto(uint8_t* out);
};

// A name token's text: the bytes after "/" with #xx escapes decoded (ISO 32000-1 §7.3.5).
VString VPdfDecodeNameToken(const uint8_t* bytes, int32_t length);

// Number syntax: an optional sign, then digits with at most one ".", at least one digit. True and
// the nearest double when the token has it; false otherwise.
[[nodiscard]] bool VPdfParseNumberToken(const VString& token, double& number);
[[nodiscard]] bool VPdfParseNumberBytes(const uint8_t* bytes, int32_t length, double& number);

// Powers of ten that are exact doubles.
inline constexpr double kVPdfPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Most numbers of a content stream are short decimals. When the digits form an integer of at most
// 2^53 and at most 22 of them follow the point, both that integer and the power of ten are exact
// doubles, so one division gives the correctly rounded value: the same double the general parser
// returns, without its set-up. False when the number is not of that kind. The caller counts the
// digits after the point among the digits (fraction <= digits).
inline bool VPdfQuickNumber(int32_t digits, uint64_t mantissa, int32_t fraction, bool negative,
                            double* number) {
    // Up to 15 digits (and so up to 15 after the point) the integer is below 2^53 without a look.
    if (digits > 15 && (digits > 19 || mantissa > (uint64_t(1) << 53) || fraction > 22)) return false;
    // Below 2^63 the signed conversion is one instruction and gives the same double.
    double value = double(int64_t(mantissa));
    if (fraction > 0) value /= kVPdfPowersOfTen[fraction];
    *number = negative ? -value : value;
    return true;
}

// Inlined into its callers: the interpreter reads most of a content stream's tokens through it.
[[gnu::always_inline]] inline bool VPdfLexer::ReadShortNumber(double* number, bool* digitsOnly) {
    const uint8_t* const first = data + position;
    const uint8_t* const end = data + length;
    const uint8_t* p = first;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const uint8_t* const digitsFrom = p;
    uint64_t mantissa = 0;
    uint32_t d;
    // Past 19 digits the mantissa may wrap; such a number is declined below.
    while (p < end && (d = uint32_t(*p) - '0') <= 9) {
        mantissa = mantissa * 10 + d;
        ++p;
    }
    int32_t digits = int32_t(p - digitsFrom);
    int32_t fraction = 0;
    const bool point = p < end && *p == '.';
    if (point) {
        const uint8_t* const fractionFrom = ++p;
        while (p < end && (d = uint32_t(*p) - '0') <= 9) {
            mantissa = mantissa * 10 + d;
            ++p;
        }
        fraction = int32_t(p - fractionFrom);
        digits += fraction;
    }
    if (digits == 0 || (p < end && VPdfIsRegular(*p)) ||
        !VPdfQuickNumber(digits, mantissa, fraction, *first == '-', number))
        return false;
    *digitsOnly = digitsFrom == first && !point;
    position += int32_t(p - first);
    return true;
}

inline VPdfTokenSpan VPdfLexer::NextTokenOrNumber(bool* isNumber, double* number, bool* digitsOnly) {
    *isNumber = false;
    *digitsOnly = false;
    const int32_t start = position;
    if (start >= length || !VPdfIsRegular(data[start])) return NextTokenSpan();
    const uint8_t* const first = data + start;
    const uint8_t lead = *first;
    if (uint32_t(lead) - '0' <= 9 || lead == '+' || lead == '-' || lead == '.') {
        if (ReadShortNumber(number, digitsOnly)) {
            *isNumber = true;
            return VPdfTokenSpan{first, position - start, start};
        }
    }
    // An operator or keyword, or a number of a rarer form, or neither: the token runs to white space
    // or a delimiter.
    const uint8_t* const end = data + length;
    const uint8_t* p = first + 1;
    while (p < end && VPdfIsRegular(*p)) ++p;
    const int32_t n = int32_t(p - first);
    position = start + n;
    const VPdfTokenSpan token{first, n, start};
    if (uint32_t(lead) - '0' > 9 && lead != '+' && lead != '-' && lead != '.') return token;
    *isNumber = VPdfParseNumberBytes(first, n, *number);
    if (*isNumber) *digitsOnly = token.IsDigits();
    return token;
}

// A token of digits only as a saturating 32-bit integer.
int32_t VPdfParseIntBytes(const uint8_t* bytes, int32_t length);

// An object header written in its usual form at at: "N G obj", N and G of one to nine digits each
// and a single space after each, "obj" followed by a byte that ends it (white space or a
// delimiter) inside the data. The position after "obj", with N and G; -1 for anything else (a
// comment or more white space in it, a header reaching the end of the data), which the token
// reading then decides. Where it answers, the tokens give the same numbers and end.
int32_t VPdfPlainObjectHeader(const uint8_t* data, int32_t length, int32_t at, int32_t* number,
                              int32_t* generation);
// A PDF number truncated to a 32-bit integer: NaN gives 0, values outside the range saturate.
int32_t VPdfNumberToInt32(double number);
int64_t VPdfNumberToInt64(double number);
