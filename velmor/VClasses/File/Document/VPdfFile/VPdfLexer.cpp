/*
 * Turns PDF bytes into tokens, decoded strings, names and numbers. Token reading first moves the
 * cursor past white space and comments and then cuts a span out of the buffer; the string readers
 * take over once the caller has consumed the opening "(" or "<". Each buffer-returning reader
 * sizes its output from an upper bound, decodes into it and truncates to the bytes written. The
 * number functions at the end keep no cursor, and each settles overflow or odd syntax by its own
 * rule: refusing, saturating or falling back to a slower parser.
 */
#include "File/Document/VPdfFile/VPdfLexer.h"

#include "Base/Number/VNumberText.h"
#include "File/Document/VPdfFile/VPdfObject.h"

#include <cstring>

bool VPdfTokenSpan::IsDigits() const {
    if (length <= 0) return false;
    for (int32_t i = 0; i < length; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return false;
    }
    return true;
}

// A comment stops before its CR or LF, which the next turn of the outer loop then takes as white
// space, so runs of comments and blanks are passed in one call.
void VPdfLexer::SkipWhitespaceFrom() {
    while (position < length) {
        const uint8_t c = data[position];
        if (VPdfIsWhitespace(c)) {
            ++position;
        } else if (c == '%') {
            while (position < length && data[position] != 10 && data[position] != 13) ++position;
        } else {
            break;
        }
    }
}

VPdfTokenSpan VPdfLexer::NextTokenSpan() {
    SkipWhitespace();
    // Taken after the skip, so start is right even for the empty token.
    VPdfTokenSpan token{nullptr, 0, position};
    if (position >= length) return token;
    const int32_t start = position;
    const uint8_t c = data[position];
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '(' || c == ')') {
        ++position;
    } else if (c == '<' || c == '>') {
        ++position;
        // Only the same byte doubles: "<<<" gives "<<" and then "<", while "<4" gives a lone "<"
        // and leaves the cursor on the first hex digit.
        if (position < length && data[position] == c) ++position;
    } else {
        // A name ("/" and what follows) or a regular token; both end at white space or a delimiter.
        ++position;
        while (position < length && VPdfIsRegular(data[position])) ++position;
    }
    token.bytes = data + start;
    token.length = position - start;
    return token;
}

VString VPdfDecodeNameToken(const uint8_t* bytes, int32_t length) {
    if (length <= 1) return VString();
    const char* text = reinterpret_cast<const char*>(bytes + 1);
    // Most names carry no escape: their text is the bytes after the "/".
    if (memchr(text, '#', size_t(length - 1)) == nullptr) return VPdfSharedName(text, length - 1);
    char decoded[kVPdfSharedNameMaxLength];
    int32_t used = 0;
    VString name;
    const bool shared = length - 1 <= kVPdfSharedNameMaxLength;
    if (!shared) name.Reserve(length - 1);
    for (int32_t i = 1; i < length; ++i) {
        char c = char(bytes[i]);
        // Both digits must lie inside the token. In "/A#20B" the escape becomes byte 32; in "/A#2"
        // the test fails and the "#" is kept.
        if (bytes[i] == '#' && i + 2 < length) {
            const int32_t high = VPdfHexValue(bytes[i + 1]);
            const int32_t low = VPdfHexValue(bytes[i + 2]);
            if (high >= 0 && low >= 0) {
                c = char(high * 16 + low);
                i += 2;
            }
        }
        if (shared) decoded[used] = c;
        else name.AppendChar(c);
        // Counts every decoded byte, whether or not AppendChar could store it; the length
        // comparison at the end relies on that.
        ++used;
    }
    if (shared) return VPdfSharedName(decoded, used);
    // A name cut short for want of memory reads as none, never as a different name.
    return name.Length() == used ? name : VString();
}

VString VPdfLexer::NextToken() {
    const VPdfTokenSpan span = NextTokenSpan();
    if (span.length == 0) return VString();
    if (span.bytes[0] == '/') {
        // The slash is put back so that the name /true stays distinct from the keyword true.
        VString token("/");
        token.Append(VPdfDecodeNameToken(span.bytes, span.length));
        return token;
    }
    return VString::FromBytes(span.bytes, span.length);
}

// Scans without moving the cursor. Nesting starts at 1 for the "(" already consumed: in "a(b)c)d"
// it goes to 2, back to 1 and reaches 0 at index 5, so the result is 6.
int32_t VPdfLexer::LiteralStringEnd(bool* escaped, bool* closed) const {
    int32_t nesting = 1;
    bool backslash = false;
    int32_t end = -1;
    for (int32_t i = position; i < length; ++i) {
        const uint8_t c = data[i];
        if (c == '\\') {
            backslash = true;
            ++i;  // the escaped byte never opens or closes
        } else if (c == '(') {
            ++nesting;
        } else if (c == ')' && --nesting == 0) {
            end = i + 1;
            break;
        }
    }
    if (escaped != nullptr) *escaped = backslash;
    if (closed != nullptr) *closed = end >= 0;
    return end >= 0 ? end : length;
}

// Must end where LiteralStringEnd does, since callers size the buffer from it. Position and
// nesting go to NextLiteralByte by reference; a line continuation writes nothing and the loop goes
// on.
int32_t VPdfLexer::ReadLiteralStringInto(uint8_t* o) {
    int32_t used = 0;
    int32_t nesting = 1;
    for (;;) {
        const int32_t b = NextLiteralByte(data, length, position, nesting);
        if (b >= 0) {
            o[used++] = uint8_t(b);
        } else if (b != kLiteralNoByte) {
            return used;
        }
    }
}

VByteBuffer VPdfLexer::ReadLiteralString(bool* memoryShort) {
    VByteBuffer out;
    const int32_t end = LiteralStringEnd(nullptr, nullptr);
    // True only at the end of the data: an empty "()" still spans its closing parenthesis, gets
    // one byte of room and is truncated to none.
    if (end - position <= 0) {
        position = end;
        return out;
    }
    if (!out.Resize(uint32_t(end - position))) {
        // The cursor passes the string even on failure, so the next token is not read from inside
        // it.
        position = end;
        if (memoryShort != nullptr) *memoryShort = true;
        return VByteBuffer();
    }
    out.Truncate(uint32_t(ReadLiteralStringInto(out.MutableData())));
    return out;
}

VByteBuffer VPdfLexer::ReadHexString(bool* memoryShort) {
    VByteBuffer out;
    if (!out.Resize(uint32_t(HexStringRoom()))) {
        // As the filter answers when it cannot allocate: nothing, the position past the string.
        ReadHexStringInto(nullptr);
        if (memoryShort != nullptr) *memoryShort = true;
        return VByteBuffer();
    }
    out.Truncate(uint32_t(ReadHexStringInto(out.MutableData())));
    return out;
}

// Two digits make a byte and the extra one covers an odd last digit: "414>" has 3 / 2 + 1 = 2
// bytes of room. Skipped bytes only leave room unused.
int32_t VPdfLexer::HexStringRoom() const {
    const void* close = position < length ? memchr(data + position, '>', size_t(length - position)) : nullptr;
    const int32_t end = close ? int32_t(static_cast<const uint8_t*>(close) - data) : length;
    return (end - position) / 2 + 1;
}

// The decoding of the ASCIIHexDecode filter (ISO 32000-1 §7.4.2), which also stops at ">": other
// bytes than hex digits are skipped and an odd last digit counts as followed by 0.
int32_t VPdfLexer::ReadHexStringInto(uint8_t* out) {
    int32_t used = 0;
    int32_t high = -1;
    while (position < length && data[position] != '>') {
        const int32_t v = VPdfHexValue(data[position++]);
        // With a null out, high is never set, so the write after the loop is not reached either
        // and the call only moves the cursor.
        if (v < 0 || out == nullptr) continue;
        if (high < 0) {
            high = v;
        } else {
            out[used++] = uint8_t(high * 16 + v);
            high = -1;
        }
    }
    if (high >= 0) out[used++] = uint8_t(high * 16);
    if (position < length) ++position;
    return used;
}

bool VPdfParseNumberBytes(const uint8_t* bytes, int32_t length, double& number) {
    if (bytes == nullptr || length <= 0) return false;
    const bool sign = bytes[0] == '+' || bytes[0] == '-';
    int32_t digits = 0;
    int32_t points = 0;
    int32_t fraction = 0;
    uint64_t mantissa = 0;
    for (int32_t i = sign ? 1 : 0; i < length; ++i) {
        // Bytes below '0' wrap to large unsigned values, so one comparison tests both ends of the
        // range.
        const uint32_t d = uint32_t(bytes[i]) - '0';
        if (d <= 9) {
            // 19 digits always fit; past them the quick path is not taken.
            if (++digits <= 19) mantissa = mantissa * 10 + d;
            // points is 0 before the point and 1 after it, so this counts fraction digits:
            // "-12.50" gives mantissa 1250 and fraction 2, hence -(1250 / 100) = -12.5.
            fraction += points;
        } else if (bytes[i] == '.') {
            if (++points > 1) return false;
        } else {
            return false;
        }
    }
    // Refuses a lone sign or point, such as "-" or "-.".
    if (digits == 0) return false;
    if (VPdfQuickNumber(digits, mantissa, fraction, bytes[0] == '-', &number)) return true;
    // The parser wants a terminated text; tokens in the file buffer are not.
    char local[64];
    if (length < int32_t(sizeof(local))) {
        memcpy(local, bytes, size_t(length));
        local[length] = 0;
        number = VParseDouble(local, nullptr);
        return true;
    }
    VString copy = VString::FromBytes(bytes, length);
    // A copy of another length would be read as a different number, so it is refused.
    if (copy.Length() != length) return false;
    number = VParseDouble(copy.Data(), nullptr);
    return true;
}

bool VPdfParseNumberToken(const VString& token, double& number) {
    return VPdfParseNumberBytes(reinterpret_cast<const uint8_t*>(token.Data()), token.Length(), number);
}

int32_t VPdfParseIntBytes(const uint8_t* bytes, int32_t length) {
    int64_t value = 0;
    bool negative = false;
    int32_t i = 0;
    if (length > 0 && (bytes[0] == '+' || bytes[0] == '-')) {
        negative = bytes[0] == '-';
        i = 1;
    }
    for (; i < length && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
        value = value * 10 + (bytes[i] - '0');
        // Clamping at each step keeps the 64-bit value from overflowing on long digit runs. The
        // bound is 2^31, not 2^31 - 1, so that "-2147483648" is still reached; a positive result
        // is lowered afterwards.
        if (value > int64_t(2147483648)) value = int64_t(2147483648);
    }
    if (negative) value = -value;
    if (value > 2147483647) value = 2147483647;
    return int32_t(value);
}

int32_t VPdfPlainObjectHeader(const uint8_t* data, int32_t length, int32_t at, int32_t* number,
                              int32_t* generation) {
    if (at < 0) return -1;
    int32_t p = at;
    int32_t values[2];
    for (int32_t k = 0; k < 2; ++k) {
        const int32_t from = p;
        int32_t value = 0;
        // Nine digits at most (a tenth is no space below), so the value needs no saturation to
        // match VPdfParseIntBytes.
        for (uint32_t d; p < length && p - from < 9 && (d = uint32_t(data[p]) - '0') <= 9; ++p)
            value = value * 10 + int32_t(d);
        // A tenth digit ends up here as a byte that is no space, which refuses the header.
        if (p == from || p >= length || data[p] != ' ') return -1;
        values[k] = value;
        ++p;
    }
    // Four bytes are required so that the one after "obj" can be tested: "12 0 obj<<" returns 8,
    // "12 0 objx" returns -1. The outputs are written only after this test.
    if (length - p < 4 || data[p] != 'o' || data[p + 1] != 'b' || data[p + 2] != 'j' ||
        VPdfIsRegular(data[p + 3]))
        return -1;
    *number = values[0];
    *generation = values[1];
    return p + 3;
}

int32_t VPdfNumberToInt32(double number) {
    // Only NaN differs from itself. It must be caught first, as it would pass both range tests and
    // reach a cast that is undefined for it.
    if (!(number == number)) return 0;
    if (number >= 2147483647.0) return 2147483647;
    if (number <= -2147483648.0) return int32_t(-2147483647 - 1);
    return int32_t(number);
}

int64_t VPdfNumberToInt64(double number) {
    if (!(number == number)) return 0;
    // The bound lies a little below 2^63, which the largest int64_t would round up to as a double;
    // values beyond 9.2e18 saturate to that figure, not to the type's limit.
    if (number >= 9.2e18) return int64_t(9200000000000000000);
    if (number <= -9.2e18) return -int64_t(9200000000000000000);
    return int64_t(number);
}
