#include "Base/String/VPrintf.h"

#include "Base/Memory/VMemory.h"
#include "Base/Number/VNumberText.h"

#include <cmath>
#include <cstring>

VFormatOutput::~VFormatOutput() {
    if (buf_ != inline_) VFree(buf_);
}

bool VFormatOutput::Grow(size_t more) {
    // The text may reach kMaxLength bytes; one more byte holds the terminator.
    if (more > kMaxLength + 1 - len_) return false;
    size_t want = cap_ * 2;
    if (want < len_ + more) want = len_ + more;
    if (want > kMaxLength + 1) want = kMaxLength + 1;
    char* fresh = static_cast<char*>(VMalloc(want));
    if (!fresh) return false;
    std::memcpy(fresh, buf_, len_);
    if (buf_ != inline_) VFree(buf_);
    buf_ = fresh;
    cap_ = want;
    return true;
}

bool VFormatOutput::Fill(char c, size_t n) {
    if (n > cap_ - len_ && !Grow(n)) return false;
    std::memset(buf_ + len_, c, n);
    len_ += n;
    return true;
}

namespace {

enum Flag : unsigned { kLeft = 1, kPlus = 2, kSpace = 4, kAlt = 8, kZero = 16 };
enum Size { kInt, kChar, kShort, kLong, kLongLong, kIntMax, kSizeT, kPtrDiff, kLongDouble };

constexpr int kMaxPrecision = 65536;

struct Spec {
    unsigned flags = 0;
    int width = 0;
    int precision = -1;
    Size size = kInt;
    char conversion = 0;
};

// Writes sign + prefix + body with the width and padding rules of C.
bool Emit(VFormatOutput& out, const Spec& s, const char* sign, size_t signLen, const char* prefix,
          size_t prefixLen, size_t zeros, const char* body, size_t bodyLen, bool zeroPadAllowed) {
    const size_t total = signLen + prefixLen + zeros + bodyLen;
    const size_t width = size_t(s.width);
    // Refuse over-long output before writing any of it.
    if ((width > total ? width : total) > VFormatOutput::kMaxLength - size_t(out.Length())) return false;
    if (width <= total && zeros == 0) {
        // The common case: no padding at all.
        return (signLen == 0 || out.Append(sign, signLen)) &&
               (prefixLen == 0 || out.Append(prefix, prefixLen)) && out.Append(body, bodyLen);
    }
    const size_t pad = width > total ? width - total : 0;
    if (s.flags & kLeft) {
        return out.Append(sign, signLen) && out.Append(prefix, prefixLen) && out.Fill('0', zeros) &&
               out.Append(body, bodyLen) && out.Fill(' ', pad);
    }
    if ((s.flags & kZero) && zeroPadAllowed) {
        return out.Append(sign, signLen) && out.Append(prefix, prefixLen) && out.Fill('0', zeros + pad) &&
               out.Append(body, bodyLen);
    }
    return out.Fill(' ', pad) && out.Append(sign, signLen) && out.Append(prefix, prefixLen) &&
           out.Fill('0', zeros) && out.Append(body, bodyLen);
}

bool FormatInteger(VFormatOutput& out, const Spec& s, uint64_t magnitude, bool negative) {
    char buf[72];
    char* end = buf + sizeof(buf);
    char* p = end;
    const char c = s.conversion;
    if (c == 'x' || c == 'X') {
        const char* digits = c == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        for (uint64_t v = magnitude; v; v >>= 4) *--p = digits[v & 15];
    } else if (c == 'o') {
        for (uint64_t v = magnitude; v; v >>= 3) *--p = char('0' + (v & 7));
    } else if (magnitude) {
        p -= VWriteUInt64Digits(magnitude, end);
    }
    size_t len = size_t(end - p);
    // C: the default precision is 1; precision 0 with value 0 writes no digits.
    const size_t minDigits = s.precision < 0 ? 1 : size_t(s.precision);
    size_t zeros = minDigits > len ? minDigits - len : 0;
    if (c == 'o' && (s.flags & kAlt) && zeros == 0 && (len == 0 || *p != '0')) zeros = 1;
    const char* sign = "";
    size_t signLen = 0;
    if (c == 'd' || c == 'i') {
        if (negative) {
            sign = "-";
            signLen = 1;
        } else if (s.flags & kPlus) {
            sign = "+";
            signLen = 1;
        } else if (s.flags & kSpace) {
            sign = " ";
            signLen = 1;
        }
    }
    const char* prefix = "";
    size_t prefixLen = 0;
    if ((c == 'x' || c == 'X') && (s.flags & kAlt) && magnitude) {
        prefix = c == 'x' ? "0x" : "0X";
        prefixLen = 2;
    }
    return Emit(out, s, sign, signLen, prefix, prefixLen, zeros, p, len, s.precision < 0);
}

// Removes trailing fraction zeros (and a bare point) from fixed or exponential text for %g.
size_t StripZeros(char* text, size_t len) {
    char* point = static_cast<char*>(std::memchr(text, '.', len));
    if (!point) return len;
    char* e = static_cast<char*>(std::memchr(text, 'e', len));
    if (!e) e = static_cast<char*>(std::memchr(text, 'E', len));
    char* fracEnd = e ? e : text + len;
    char* q = fracEnd;
    while (q > point + 1 && q[-1] == '0') --q;
    if (q == point + 1) q = point;
    const size_t tail = size_t(text + len - fracEnd);
    std::memmove(q, fracEnd, tail);
    return size_t(q - text) + tail;
}

bool FormatFloat(VFormatOutput& out, const Spec& s, double x) {
    const char c = s.conversion;
    const bool upper = c == 'F' || c == 'E' || c == 'G';
    const char* sign = "";
    size_t signLen = 0;
    if (std::signbit(x) && (x != 0 || std::isnan(x))) {
        sign = "-";
        signLen = 1;
    } else if (s.flags & kPlus) {
        sign = "+";
        signLen = 1;
    } else if (s.flags & kSpace) {
        sign = " ";
        signLen = 1;
    }
    if (!std::isfinite(x)) {
        const char* word = std::isnan(x) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        return Emit(out, s, sign, signLen, "", 0, 0, word, 3, false);
    }
    int precision = s.precision < 0 ? 6 : (s.precision > kMaxPrecision ? kMaxPrecision : s.precision);
    const double magnitude = std::fabs(x);

    // Body: digits, point and exponent without a sign; room for the exact fixed form of any double.
    const int capacity = precision + 340;
    char local[1024];
    char* buf = local;
    if (capacity > int(sizeof(local))) {
        buf = static_cast<char*>(VMalloc(uint64_t(capacity)));
        if (!buf) return false;
    }
    int len = -1;
    if (c == 'f' || c == 'F') {
        len = VFormatDoubleFixedInto(magnitude, precision, buf, capacity);
        if (len >= 0 && precision == 0 && (s.flags & kAlt)) buf[len++] = '.';
    } else if (c == 'e' || c == 'E') {
        len = VFormatDoubleExpInto(magnitude, precision, upper, buf, capacity);
        if (len >= 0 && precision == 0 && (s.flags & kAlt)) {
            std::memmove(buf + 2, buf + 1, size_t(len - 1));
            buf[1] = '.';
            ++len;
        }
    } else {
        // %g: the exponent X of the value rounded to P significant digits picks the style.
        const int p = precision == 0 ? 1 : precision;
        len = VFormatDoubleExpInto(magnitude, p - 1, upper, buf, capacity);
        if (len >= 0) {
            const char* e = static_cast<const char*>(std::memchr(buf, upper ? 'E' : 'e', size_t(len)));
            int exponent = 0;
            if (e) {
                for (const char* q = e + 2; q < buf + len; ++q) exponent = exponent * 10 + (*q - '0');
                if (e[1] == '-') exponent = -exponent;
            }
            if (exponent < p && exponent >= -4)
                len = VFormatDoubleFixedInto(magnitude, p - 1 - exponent, buf, capacity);
            if (len >= 0 && !(s.flags & kAlt)) len = int(StripZeros(buf, size_t(len)));
            if (len >= 0 && (s.flags & kAlt) && !std::memchr(buf, '.', size_t(len))) {
                // "#" always writes the point.
                char* at = static_cast<char*>(std::memchr(buf, upper ? 'E' : 'e', size_t(len)));
                if (!at) at = buf + len;
                std::memmove(at + 1, at, size_t(buf + len - at));
                *at = '.';
                ++len;
            }
        }
    }
    bool ok = len >= 0 && Emit(out, s, sign, signLen, "", 0, 0, buf, size_t(len), true);
    if (buf != local) VFree(buf);
    return ok;
}

int64_t SignedArg(Size size, va_list& args) {
    switch (size) {
    case kChar: return static_cast<signed char>(va_arg(args, int));
    case kShort: return static_cast<short>(va_arg(args, int));
    case kLong: return va_arg(args, long);
    case kLongLong: return va_arg(args, long long);
    case kIntMax: return va_arg(args, intmax_t);
    case kSizeT: return va_arg(args, ptrdiff_t);
    case kPtrDiff: return va_arg(args, ptrdiff_t);
    default: return va_arg(args, int);
    }
}

uint64_t UnsignedArg(Size size, va_list& args) {
    switch (size) {
    case kChar: return static_cast<unsigned char>(va_arg(args, unsigned));
    case kShort: return static_cast<unsigned short>(va_arg(args, unsigned));
    case kLong: return va_arg(args, unsigned long);
    case kLongLong: return va_arg(args, unsigned long long);
    case kIntMax: return va_arg(args, uintmax_t);
    case kSizeT: return va_arg(args, size_t);
    case kPtrDiff: return uint64_t(va_arg(args, ptrdiff_t));
    default: return va_arg(args, unsigned);
    }
}

int ReadNumber(const char*& f) {
    int64_t v = 0;
    while (*f >= '0' && *f <= '9') {
        v = v * 10 + (*f++ - '0');
        if (v > 0x7fffffff) v = 0x7fffffff;
    }
    return int(v);
}

bool FormatAll(VFormatOutput& out, const char* f, va_list& args) {
    while (*f) {
        // Formats are short: a plain scan beats a library call here.
        const char* pct = f;
        while (*pct && *pct != '%') ++pct;
        if (pct > f && !out.Append(f, size_t(pct - f))) return false;
        if (!*pct) return true;
        const char* specStart = pct;
        f = pct + 1;
        Spec s;
        for (;; ++f) {
            if (*f == '-') s.flags |= kLeft;
            else if (*f == '+') s.flags |= kPlus;
            else if (*f == ' ') s.flags |= kSpace;
            else if (*f == '#') s.flags |= kAlt;
            else if (*f == '0') s.flags |= kZero;
            else break;
        }
        if (*f == '*') {
            ++f;
            const int w = va_arg(args, int);
            if (w < 0) {
                s.flags |= kLeft;
                s.width = w == INT32_MIN ? 0x7fffffff : -w;
            } else {
                s.width = w;
            }
        } else {
            s.width = ReadNumber(f);
        }
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                ++f;
                const int pr = va_arg(args, int);
                s.precision = pr < 0 ? -1 : pr;
            } else {
                s.precision = ReadNumber(f);
            }
        }
        switch (*f) {
        case 'h':
            s.size = f[1] == 'h' ? kChar : kShort;
            f += f[1] == 'h' ? 2 : 1;
            break;
        case 'l':
            s.size = f[1] == 'l' ? kLongLong : kLong;
            f += f[1] == 'l' ? 2 : 1;
            break;
        case 'q':
            s.size = kLongLong;
            ++f;
            break;
        case 'j':
            s.size = kIntMax;
            ++f;
            break;
        case 'z':
            s.size = kSizeT;
            ++f;
            break;
        case 't':
            s.size = kPtrDiff;
            ++f;
            break;
        case 'L':
            s.size = kLongDouble;
            ++f;
            break;
        default: break;
        }
        s.conversion = *f;
        if (s.flags & kLeft) s.flags &= ~kZero;
        if (s.flags & kPlus) s.flags &= ~kSpace;
        bool ok = true;
        switch (s.conversion) {
        case 'd':
        case 'i': {
            const int64_t v = SignedArg(s.size, args);
            const uint64_t m = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
            ok = FormatInteger(out, s, m, v < 0);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': ok = FormatInteger(out, s, UnsignedArg(s.size, args), false); break;
        case 'c': {
            const char ch = char(va_arg(args, int));
            ok = Emit(out, s, "", 0, "", 0, 0, &ch, 1, false);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (!text) text = "(null)";
            const size_t n = s.precision < 0 ? std::strlen(text) : strnlen(text, size_t(s.precision));
            ok = Emit(out, s, "", 0, "", 0, 0, text, n, false);
            break;
        }
        case 'p': {
            const void* ptr = va_arg(args, const void*);
            if (!ptr) {
                ok = Emit(out, s, "", 0, "", 0, 0, "(nil)", 5, false);
            } else {
                Spec hex = s;
                hex.conversion = 'x';
                hex.flags |= kAlt;
                ok = FormatInteger(out, hex, uint64_t(uintptr_t(ptr)), false);
            }
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            const double v = s.size == kLongDouble ? double(va_arg(args, long double)) : va_arg(args, double);
            ok = FormatFloat(out, s, v);
            break;
        }
        case 'n': (void)va_arg(args, void*); break;
        case '%': ok = out.Append("%", 1); break;
        default:
            // Not a conversion: the text is kept as written (a trailing lone '%' included).
            if (!*f) return out.Append(specStart, size_t(f - specStart));
            ok = out.Append(specStart, size_t(f + 1 - specStart));
            break;
        }
        if (!ok) return false;
        ++f;
    }
    return true;
}

}  // namespace

bool VFormatToBuffer(VFormatOutput& out, const char* format, va_list args) {
    if (!format) return false;
    va_list copy;
    va_copy(copy, args);
    const bool ok = FormatAll(out, format, copy) && out.Terminate();
    va_end(copy);
    return ok;
}

int VVsnprintf(char* buffer, size_t capacity, const char* format, va_list args) {
    VFormatOutput out;
    if (!VFormatToBuffer(out, format, args)) return -1;
    if (buffer && capacity > 0) {
        const size_t n = size_t(out.Length()) < capacity - 1 ? size_t(out.Length()) : capacity - 1;
        std::memcpy(buffer, out.Data(), n);
        buffer[n] = '\0';
    }
    return out.Length();
}

int VSnprintf(char* buffer, size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = VVsnprintf(buffer, capacity, format, args);
    va_end(args);
    return r;
}
