#include "File/Document/VPdfFile/VPdfLexer.h"

#include "Base/Number/VNumberText.h"
#include "File/Document/VPdfFile/VPdfFilters.h"

#include <cstring>

bool VPdfTokenSpan::IsDigits() const {
    if (length <= 0) return false;
    for (int32_t i = 0; i < length; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return false;
    }
    return true;
}

void VPdfLexer::SkipWhitespace() {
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
    VPdfTokenSpan token{nullptr, 0, position};
    if (position >= length) return token;
    const int32_t start = position;
    const uint8_t c = data[position];
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '(' || c == ')') {
        ++position;
    } else if (c == '<' || c == '>') {
        ++position;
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
    VString name;
    if (length <= 1) return name;
    name.Reserve(length - 1);
    for (int32_t i = 1; i < length; ++i) {
        if (bytes[i] == '#' && i + 2 < length) {
            const int32_t high = VPdfHexValue(bytes[i + 1]);
            const int32_t low = VPdfHexValue(bytes[i + 2]);
            if (high >= 0 && low >= 0) {
                name.AppendChar(char(high * 16 + low));
                i += 2;
                continue;
            }
        }
        name.AppendChar(char(bytes[i]));
    }
    return name;
}

VString VPdfLexer::NextToken() {
    const VPdfTokenSpan span = NextTokenSpan();
    if (span.length == 0) return VString();
    if (span.bytes[0] == '/') {
        VString token("/");
        token.Append(VPdfDecodeNameToken(span.bytes, span.length));
        return token;
    }
    return VString::FromBytes(span.bytes, span.length);
}

// The end of the literal string that starts at start (just after its "("): the position after
// the closing ")", or the end of the data.
static int32_t LiteralStringEnd(const uint8_t* data, int32_t length, int32_t start) {
    int32_t nesting = 1;
    for (int32_t i = start; i < length; ++i) {
        if (data[i] == '\\') {
            ++i;  // the escaped byte never opens or closes
        } else if (data[i] == '(') {
            ++nesting;
        } else if (data[i] == ')' && --nesting == 0) {
            return i + 1;
        }
    }
    return length;
}

VByteBuffer VPdfLexer::ReadLiteralString() {
    VByteBuffer out;
    int32_t used = 0;
    // A literal string never decodes to more bytes than it occupies.
    const int32_t end = LiteralStringEnd(data, length, position);
    if (end - position <= 0) {
        position = end;
        return out;
    }
    if (!out.Resize(uint32_t(end - position))) {
        position = end;
        return VByteBuffer();
    }
    uint8_t* o = out.MutableData();
    int32_t nesting = 1;
    while (position < length) {
        const uint8_t c = data[position++];
        if (c == '\\' && position < length) {
            const uint8_t e = data[position++];
            switch (e) {
            case 'n': o[used++] = 10; break;
            case 'r': o[used++] = 13; break;
            case 't': o[used++] = 9; break;
            case 'b': o[used++] = 8; break;
            case 'f': o[used++] = 12; break;
            case 10: break;
            case 13:
                if (position < length && data[position] == 10) ++position;
                break;
            default:
                if (e >= '0' && e <= '7') {
                    int32_t value = e - '0';
                    for (int32_t k = 0;
                         k < 2 && position < length && data[position] >= '0' && data[position] <= '7'; ++k) {
                        value = value * 8 + (data[position++] - '0');
                    }
                    o[used++] = uint8_t(value & 0xFF);
                } else {
                    o[used++] = e;
                }
                break;
            }
            continue;
        }
        if (c == '(') {
            ++nesting;
        } else if (c == ')') {
            if (--nesting == 0) break;
        }
        o[used++] = c;
    }
    out.Truncate(uint32_t(used));
    return out;
}

VByteBuffer VPdfLexer::ReadHexString() {
    // The same decoding as the ASCIIHexDecode filter, which also stops at ">".
    int32_t end = position;
    while (end < length && data[end] != '>') ++end;
    VByteBuffer out = VPdfAsciiHexDecode(data + position, end - position);
    position = end < length ? end + 1 : end;
    return out;
}

bool VPdfParseNumberBytes(const uint8_t* bytes, int32_t length, double& number) {
    if (bytes == nullptr || length <= 0) return false;
    int32_t i = 0;
    if (bytes[0] == '+' || bytes[0] == '-') i = 1;
    int32_t digits = 0;
    int32_t points = 0;
    for (; i < length; ++i) {
        if (bytes[i] >= '0' && bytes[i] <= '9') {
            ++digits;
        } else if (bytes[i] == '.') {
            if (++points > 1) return false;
        } else {
            return false;
        }
    }
    if (digits == 0) return false;
    // Most numbers of a content stream are short decimals. When the digits form an integer of at
    // most 2^53 and at most 22 of them follow the point, both that integer and the power of ten
    // are exact doubles, so one division gives the correctly rounded value: the same double the
    // general parser returns, without its set-up.
    static const double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr uint64_t kLargestExact = uint64_t(1) << 53;
    if (digits <= 19) {
        uint64_t mantissa = 0;
        int32_t fraction = 0;
        bool afterPoint = false;
        for (int32_t k = bytes[0] == '+' || bytes[0] == '-' ? 1 : 0; k < length; ++k) {
            if (bytes[k] == '.') {
                afterPoint = true;
                continue;
            }
            mantissa = mantissa * 10 + uint64_t(bytes[k] - '0');
            if (afterPoint) ++fraction;
        }
        if (mantissa <= kLargestExact && fraction <= 22) {
            const double value = double(mantissa) / kPowersOfTen[fraction];
            number = bytes[0] == '-' ? -value : value;
            return true;
        }
    }
    // The parser wants a terminated text; tokens in the file buffer are not.
    char local[64];
    if (length < int32_t(sizeof(local))) {
        memcpy(local, bytes, size_t(length));
        local[length] = 0;
        number = VParseDouble(local, nullptr);
        return true;
    }
    VString copy = VString::FromBytes(bytes, length);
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
        if (value > int64_t(2147483648)) value = int64_t(2147483648);
    }
    if (negative) value = -value;
    if (value > 2147483647) value = 2147483647;
    return int32_t(value);
}

int32_t VPdfNumberToInt32(double number) {
    if (!(number == number)) return 0;
    if (number >= 2147483647.0) return 2147483647;
    if (number <= -2147483648.0) return int32_t(-2147483647 - 1);
    return int32_t(number);
}

int64_t VPdfNumberToInt64(double number) {
    if (!(number == number)) return 0;
    if (number >= 9.2e18) return int64_t(9200000000000000000);
    if (number <= -9.2e18) return -int64_t(9200000000000000000);
    return int64_t(number);
}
