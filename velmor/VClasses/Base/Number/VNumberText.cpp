#include "Base/Number/VNumberText.h"

#include "Base/Memory/VMemory.h"

#include <double-conversion/double-to-string.h>
#include <double-conversion/string-to-double.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using double_conversion::DoubleToStringConverter;
using double_conversion::StringBuilder;
using double_conversion::StringToDoubleConverter;

constexpr int kConverterFlags =
    DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN | DoubleToStringConverter::UNIQUE_ZERO;

const DoubleToStringConverter& ExpConverter(bool upper) {
    static const DoubleToStringConverter lower(kConverterFlags, "Infinity", "NaN", 'e', -6, 21, 6, 0, 2);
    static const DoubleToStringConverter upperCase(kConverterFlags, "Infinity", "NaN", 'E', -6, 21, 6, 0, 2);
    return upper ? upperCase : lower;
}

// ---- exact decimal expansion ----

// A finite double is m * 2^e, so its decimal expansion is finite: m << e for e >= 0, and
// m * 5^-e scaled by 10^e otherwise. The largest such integer (m * 5^1074) has 2547 bits.
class ExactBig {
public:
    explicit ExactBig(uint64_t v) {
        limbs_[0] = uint32_t(v);
        limbs_[1] = uint32_t(v >> 32);
        size_ = limbs_[1] ? 2 : (limbs_[0] ? 1 : 0);
    }
    void MulSmall(uint32_t f) {
        uint64_t carry = 0;
        for (int i = 0; i < size_; ++i) {
            const uint64_t t = uint64_t(limbs_[i]) * f + carry;
            limbs_[i] = uint32_t(t);
            carry = t >> 32;
        }
        if (carry) limbs_[size_++] = uint32_t(carry);
    }
    void MulPow5(int k) {
        while (k >= 13) {
            MulSmall(1220703125u);  // 5^13
            k -= 13;
        }
        uint32_t f = 1;
        while (k-- > 0) f *= 5;
        if (f > 1) MulSmall(f);
    }
    void ShiftLeft(int bits) {
        const int words = bits / 32, rest = bits % 32;
        if (size_ == 0) return;
        if (rest) {
            uint32_t carry = 0;
            for (int i = 0; i < size_; ++i) {
                const uint32_t v = limbs_[i];
                limbs_[i] = (v << rest) | carry;
                carry = v >> (32 - rest);
            }
            if (carry) limbs_[size_++] = carry;
        }
        if (words) {
            for (int i = size_ - 1; i >= 0; --i) limbs_[i + words] = limbs_[i];
            for (int i = 0; i < words; ++i) limbs_[i] = 0;
            size_ += words;
        }
    }
    // Decimal digits, most significant first, without leading or trailing zeros, into out (count
    // in *kept); returns the number of digits of the whole integer.
    int ToDecimal(char* out, int* kept) {
        char chunks[kMaxDigits + 16];
        int n = 0;  // digits collected least significant first
        while (size_ > 0) {
            uint64_t rem = 0;
            for (int i = size_ - 1; i >= 0; --i) {
                const uint64_t cur = (rem << 32) | limbs_[i];
                limbs_[i] = uint32_t(cur / 1000000000u);
                rem = cur % 1000000000u;
            }
            while (size_ > 0 && limbs_[size_ - 1] == 0) --size_;
            for (int d = 0; d < 9; ++d) {
                chunks[n++] = char('0' + rem % 10);
                rem /= 10;
            }
        }
        while (n > 0 && chunks[n - 1] == '0') --n;
        int low = 0;
        while (low < n && chunks[low] == '0') ++low;
        for (int i = n - 1; i >= low; --i) *out++ = chunks[i];
        *kept = n - low;
        return n;
    }

    static constexpr int kMaxDigits = 800;

private:
    uint32_t limbs_[96] = {};
    int size_ = 0;
};

// |x| = 0.d1 d2 d3 ... * 10^point exactly; count 0 for zero.
struct Expansion {
    char digits[ExactBig::kMaxDigits];
    int count;
    int point;
};

void Expand(double x, Expansion* e) {
    uint64_t bits;
    std::memcpy(&bits, &x, 8);
    const int biased = int((bits >> 52) & 0x7ff);
    uint64_t m = bits & ((uint64_t(1) << 52) - 1);
    int exp2;
    if (biased == 0) {
        exp2 = -1074;
    } else {
        m |= uint64_t(1) << 52;
        exp2 = biased - 1075;
    }
    if (m == 0) {
        e->count = 0;
        e->point = 1;
        return;
    }
    while ((m & 1) == 0) {
        m >>= 1;
        ++exp2;
    }
    ExactBig big(m);
    if (exp2 >= 0) {
        big.ShiftLeft(exp2);
        e->point = big.ToDecimal(e->digits, &e->count);
    } else {
        big.MulPow5(-exp2);
        e->point = big.ToDecimal(e->digits, &e->count) + exp2;
    }
}

// Rounds the expansion to its first keep digits (ties away from zero: only the first dropped digit
// decides). Returns the kept digits in out (at most the available ones; the rest are zeros) and
// adjusts the point on a carry out of the top digit.
int RoundDigits(const Expansion& e, int64_t keep, char* out, int* point) {
    *point = e.point;
    if (keep < 0) return 0;
    const int n = keep < e.count ? int(keep) : e.count;
    std::memcpy(out, e.digits, size_t(n));
    if (keep < e.count && e.digits[keep] >= '5') {
        int i = n - 1;
        while (i >= 0 && out[i] == '9') out[i--] = '0';
        if (i >= 0) {
            ++out[i];
        } else {
            std::memmove(out + 1, out, size_t(n));
            out[0] = '1';
            ++*point;
            return n + 1;
        }
    }
    return n;
}

inline char DigitAt(const char* r, int n, int64_t index) { return index >= 0 && index < n ? r[index] : '0'; }

// Fixed text of a finite double by the exact method; out holds digits + kFixedOverhead bytes.
int64_t ExactFixed(double x, uint32_t digits, char* out) {
    Expansion e;
    Expand(x, &e);
    char r[ExactBig::kMaxDigits + 2];
    int point;
    const int n = RoundDigits(e, int64_t(e.point) + digits, r, &point);
    char* p = out;
    if (std::signbit(x) && x != 0) *p++ = '-';
    if (point <= 0) {
        *p++ = '0';
    } else {
        for (int i = 0; i < point; ++i) *p++ = DigitAt(r, n, i);
    }
    if (digits) {
        *p++ = '.';
        // Digits past the expansion are zeros: write the known ones, then fill.
        uint32_t j = 0;
        for (; j < digits; ++j) {
            const int64_t index = int64_t(point) + j;
            if (index >= n) break;
            *p++ = DigitAt(r, n, index);
        }
        std::memset(p, '0', digits - j);
        p += digits - j;
    }
    return p - out;
}

int64_t ExactExp(double x, uint32_t digits, bool upper, char* out) {
    char* p = out;
    if (std::signbit(x) && x != 0) *p++ = '-';
    int exp10 = 0;
    if (x == 0) {
        *p++ = '0';
        if (digits) *p++ = '.';
        std::memset(p, '0', digits);
        p += digits;
    } else {
        Expansion e;
        Expand(x, &e);
        char r[ExactBig::kMaxDigits + 2];
        int point;
        const int n = RoundDigits(e, int64_t(digits) + 1, r, &point);
        exp10 = point - 1;
        *p++ = r[0];
        if (digits) *p++ = '.';
        const uint32_t known = uint32_t(n - 1) < digits ? uint32_t(n - 1) : digits;
        std::memcpy(p, r + 1, known);
        p += known;
        std::memset(p, '0', digits - known);
        p += digits - known;
    }
    *p++ = upper ? 'E' : 'e';
    *p++ = exp10 < 0 ? '-' : '+';
    const int a = exp10 < 0 ? -exp10 : exp10;
    if (a >= 100) *p++ = char('0' + a / 100);
    *p++ = char('0' + a / 10 % 10);
    *p++ = char('0' + a % 10);
    return p - out;
}

// Sign, up to 309 integer digits (310 after a carry), point and slack.
constexpr int64_t kFixedOverhead = 320;
// Sign, digit, point, "e", exponent sign, three exponent digits and slack.
constexpr int64_t kExpOverhead = 16;

bool FitsConverterFixed(double x, int64_t digits) {
    return digits <= DoubleToStringConverter::kMaxFixedDigitsAfterPoint && std::fabs(x) < 1e60;
}

VString ToVString(const char* p, int64_t n) {
    VString s;
    if (n > 0) s.InitFromBytes(p, int32_t(n));
    return s;
}

// Formats through a stack buffer when small, a heap one otherwise.
template <class Writer> VString WithBuffer(int64_t size, Writer write) {
    char local[1024];
    char* buf = local;
    if (size > int64_t(sizeof(local))) {
        buf = static_cast<char*>(VMalloc(uint64_t(size)));
        if (!buf) return VString();
    }
    const int64_t n = write(buf);
    VString s = ToVString(buf, n);
    if (buf != local) VFree(buf);
    return s;
}

VString SpecialText(double x, bool exponential, bool upper) {
    char buf[32];
    StringBuilder b(buf, sizeof(buf));
    if (exponential) {
        ExpConverter(upper).ToExponential(x, 0, &b);
    } else {
        DoubleToStringConverter::EcmaScriptConverter().ToFixed(x, 0, &b);
    }
    const int n = b.position();
    return ToVString(b.Finalize(), n);
}

VString FormatExp(double x, uint32_t digits, bool upper) {
    if (digits >= 0x7ffffff0u) return VString();
    if (!std::isfinite(x)) return SpecialText(x, true, upper);
    return WithBuffer(int64_t(digits) + kExpOverhead, [&](char* buf) -> int64_t {
        if (digits <= uint32_t(DoubleToStringConverter::kMaxExponentialDigits))
            return VFormatDoubleExpInto(x, int(digits), upper, buf, int(digits + kExpOverhead));
        return ExactExp(x, digits, upper, buf);
    });
}

const char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline bool IsCSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int VFormatDoubleFixedInto(double x, int digits, char* out, int capacity) {
    if (digits < 0 || !out) return -1;
    if (FitsConverterFixed(x, digits) && capacity >= digits + 64) {
        StringBuilder b(out, capacity);
        if (DoubleToStringConverter::EcmaScriptConverter().ToFixed(x, digits, &b)) {
            const int n = b.position();
            b.Finalize();
            return n;
        }
    }
    // Beyond the library's limits (or declined by it): the exact expansion.
    if (int64_t(capacity) < int64_t(digits) + kFixedOverhead) return -1;
    return int(ExactFixed(x, uint32_t(digits), out));
}

int VFormatDoubleExpInto(double x, int digits, bool upper, char* out, int capacity) {
    if (digits < 0 || !out) return -1;
    if (int64_t(capacity) < int64_t(digits) + kExpOverhead) return -1;
    if (digits <= DoubleToStringConverter::kMaxExponentialDigits && x != 0) {
        StringBuilder b(out, capacity);
        if (ExpConverter(upper).ToExponential(x, digits, &b)) {
            const int n = b.position();
            b.Finalize();
            return n;
        }
    }
    return int(ExactExp(x, uint32_t(digits), upper, out));
}

VString VFormatDoubleFixed(double x, uint32_t digits) {
    if (digits >= 0x7ffffec0u) return VString();
    if (!std::isfinite(x)) return SpecialText(x, false, false);
    return WithBuffer(int64_t(digits) + kFixedOverhead, [&](char* buf) -> int64_t {
        if (FitsConverterFixed(x, digits))
            return VFormatDoubleFixedInto(x, int(digits), buf, int(digits + kFixedOverhead));
        return ExactFixed(x, digits, buf);
    });
}

VString VFormatDoubleExp(double x, uint32_t digits) { return FormatExp(x, digits, false); }
VString VFormatDoubleExpUpper(double x, uint32_t digits) { return FormatExp(x, digits, true); }

int VFormatDoubleShortestInto(double x, char* out, int capacity) {
    // Plain decimals from 1e-6 up to 1e21, as JavaScript and spreadsheet files write numbers.
    static const DoubleToStringConverter shortest(kConverterFlags, "Infinity", "NaN", 'e', -6, 21, 0, 0);
    char text[64];
    StringBuilder builder(text, sizeof text);
    if (!shortest.ToShortest(x, &builder)) return -1;
    const int length = builder.position();
    builder.Finalize();
    if (!out || length > capacity) return -1;
    std::memcpy(out, text, size_t(length));
    return length;
}

VString VFormatDoubleShortest(double x) {
    char text[64];
    const int length = VFormatDoubleShortestInto(x, text, int(sizeof text));
    return length < 0 ? VString() : VString(text, length);
}

// ---- parsing ----

namespace {

const StringToDoubleConverter& Parser() {
    static const StringToDoubleConverter parser(
        StringToDoubleConverter::ALLOW_HEX | StringToDoubleConverter::ALLOW_HEX_FLOATS |
            StringToDoubleConverter::ALLOW_LEADING_SPACES | StringToDoubleConverter::ALLOW_TRAILING_SPACES |
            StringToDoubleConverter::ALLOW_SPACES_AFTER_SIGN |
            StringToDoubleConverter::ALLOW_CASE_INSENSITIVITY | StringToDoubleConverter::ALLOW_TRAILING_JUNK,
        // In case-insensitive mode the library lowers the input before comparing it with the
        // symbols, so only lower-case symbols let "inf", "INF" and "Inf" all through.
        0.0, std::numeric_limits<double>::quiet_NaN(), "inf", "nan");
    return parser;
}

int TextLength(const char* text) { return int(strnlen(text, 0x7fffffff)); }

// VParseDouble and VParseFloat: the same parser, rounding straight to the wanted type.
template <class T> T ParseReal(const char* text, const char** end) {
    if (!text) {
        if (end) *end = nullptr;
        return 0;
    }
    int consumed = 0;
    T v;
    if constexpr (sizeof(T) == sizeof(float)) v = Parser().StringToFloat(text, TextLength(text), &consumed);
    else v = Parser().StringToDouble(text, TextLength(text), &consumed);
    if (end) *end = text + consumed;
    return v;
}

// The start shared by the integer parsers: leading C white space and one optional sign are
// skipped. Returns the first digit, or null when the parse ends with 0 (*end is then null for a
// null text, else the text itself).
const char* IntegerDigits(const char* text, const char** end, bool* negative) {
    if (!text) {
        if (end) *end = nullptr;
        return nullptr;
    }
    const char* p = text;
    while (IsCSpace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') *negative = *p++ == '-';
    if (*p < '0' || *p > '9') {
        if (end) *end = text;
        return nullptr;
    }
    return p;
}

}  // namespace

double VParseDouble(const char* text, const char** end) { return ParseReal<double>(text, end); }

float VParseFloat(const char* text, const char** end) { return ParseReal<float>(text, end); }

int32_t VParseInt(const char* text, const char** end) {
    bool negative = false;
    const char* p = IntegerDigits(text, end, &negative);
    if (!p) return 0;
    int64_t v = 0;
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > limit) v = limit;
    }
    if (end) *end = p;
    return int32_t(negative ? -v : v);
}

uint64_t VParseUInt64(const char* text, const char** end) {
    bool negative = false;
    const char* p = IntegerDigits(text, end, &negative);
    if (!p) return 0;
    uint64_t v = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (overflow) continue;
        const uint64_t d = uint64_t(*p - '0');
        if (v > (UINT64_MAX - d) / 10) {
            overflow = true;
        } else {
            v = v * 10 + d;
        }
    }
    if (end) *end = p;
    if (overflow) return UINT64_MAX;
    return negative ? uint64_t(0) - v : v;
}

namespace {

bool StartsWithNoCase(const char* p, const char* word) {
    for (; *word; ++p, ++word) {
        if ((static_cast<unsigned char>(*p) | 0x20) != static_cast<unsigned char>(*word)) return false;
    }
    return true;
}

inline bool IsNanTagChar(char c) {
    const char l = char(c | 0x20);
    return (c >= '0' && c <= '9') || (l >= 'a' && l <= 'z') || c == '_';
}

template <class T> T StrtoCommon(const char* text, char** end, T (*parse)(const char*, const char**)) {
    if (!text) {
        if (end) *end = nullptr;
        return 0;
    }
    const char* p = text;
    while (IsCSpace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    const char* start = p;
    const char* stop = start;
    T v = 0;
    if (StartsWithNoCase(start, "inf")) {
        v = std::numeric_limits<T>::infinity();
        stop = start + (StartsWithNoCase(start, "infinity") ? 8 : 3);
    } else if (StartsWithNoCase(start, "nan")) {
        v = std::numeric_limits<T>::quiet_NaN();
        stop = start + 3;
        if (*stop == '(') {
            const char* q = stop + 1;
            while (IsNanTagChar(*q)) ++q;
            if (*q == ')') stop = q + 1;
        }
    } else if ((*start >= '0' && *start <= '9') || *start == '.') {
        const char* q = start;
        v = parse(start, &q);
        stop = q;
        // The converter also takes trailing white space; C leaves it unread.
        while (stop > start && IsCSpace(static_cast<unsigned char>(stop[-1]))) --stop;
        if (std::isnan(v)) {
            // "0x" not followed by a hexadecimal digit: C reads the 0 alone.
            stop = start;
            if (start[0] == '0' && (start[1] | 0x20) == 'x') {
                v = 0;
                stop = start + 1;
            }
        }
    }
    if (stop == start) {
        if (end) *end = const_cast<char*>(text);
        return 0;
    }
    if (end) *end = const_cast<char*>(stop);
    return negative ? -v : v;
}

}  // namespace

double VStrtod(const char* text, char** end) { return StrtoCommon<double>(text, end, VParseDouble); }
float VStrtof(const char* text, char** end) { return StrtoCommon<float>(text, end, VParseFloat); }
int VAtoi(const char* text) { return VParseInt(text, nullptr); }

int VWriteUInt64Digits(uint64_t value, char* end) {
    char* p = end;
    while (value > 0xffffffffu) {
        const unsigned pair = unsigned(value % 100);
        value /= 100;
        p -= 2;
        p[0] = kDigitPairs[pair * 2];
        p[1] = kDigitPairs[pair * 2 + 1];
    }
    // 32-bit division is cheaper for the rest.
    uint32_t v = uint32_t(value);
    while (v >= 100) {
        const unsigned pair = v % 100;
        v /= 100;
        p -= 2;
        p[0] = kDigitPairs[pair * 2];
        p[1] = kDigitPairs[pair * 2 + 1];
    }
    if (v >= 10) {
        p -= 2;
        p[0] = kDigitPairs[v * 2];
        p[1] = kDigitPairs[v * 2 + 1];
    } else {
        *--p = char('0' + v);
    }
    return int(end - p);
}

VString VString::FromUInt64(uint64_t value) {
    char buf[24];
    const int n = VWriteUInt64Digits(value, buf + sizeof(buf));
    return VString::FromBytes(buf + sizeof(buf) - n, n);
}

VString VString::FromUInt(uint32_t value) { return FromUInt64(value); }

VString VString::FromInt(int32_t value) {
    char buf[24];
    const uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(int64_t(value)) : uint64_t(value);
    int n = VWriteUInt64Digits(magnitude, buf + sizeof(buf));
    if (value < 0) buf[sizeof(buf) - ++n] = '-';
    return VString::FromBytes(buf + sizeof(buf) - n, n);
}
