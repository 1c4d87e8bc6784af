// Number text over arbitrary bytes: VParseDouble/VStrtod/VParseFloat and the integer parsers.
// Where the contracts match the C library's (decimal text in the C locale; strtol and strtoull in
// base 10), the results must be the same bits and stop at the same character; formatting a parsed
// double with 17 significant digits must read back as the same double.
#include "Base/Number/VNumberText.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Plain decimal text after white space: sign, digits with at most one point, optional exponent;
// no hexadecimal, infinity or NaN spelling (where the contracts differ), no space after the sign.
bool IsPlainDecimal(const char* text) {
    const char* p = text;
    while (IsCSpace(*p)) ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!(IsDigit(*p) || (*p == '.' && IsDigit(p[1])))) return false;
    return !(p[0] == '0' && (p[1] == 'x' || p[1] == 'X'));
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void CheckDouble(const char* text) {
    const char* end = nullptr;
    const double ours = VParseDouble(text, &end);
    if (end < text || end > text + std::strlen(text)) std::abort();
    char* ourStrtodEnd = nullptr;
    const double ourStrtod = VStrtod(text, &ourStrtodEnd);
    char* floatEnd = nullptr;
    const float ourFloat = VStrtof(text, &floatEnd);
    if (IsPlainDecimal(text)) {
        char* cEnd = nullptr;
        const double reference = std::strtod(text, &cEnd);
        if (!SameBits(ours, reference) || !SameBits(ourStrtod, reference) || ourStrtodEnd != cEnd)
            std::abort();
        // VParseDouble may also take trailing white space.
        if (end < cEnd) std::abort();
        for (const char* p = cEnd; p < end; ++p) {
            if (!IsCSpace(*p)) std::abort();
        }
        char* cFloatEnd = nullptr;
        const float referenceFloat = std::strtof(text, &cFloatEnd);
        if (!SameBits(ourFloat, referenceFloat) || floatEnd != cFloatEnd) std::abort();
    }
    if (std::isfinite(ours)) {
        // 17 significant digits identify every double.
        const VString written = VFormatDoubleExp(ours, 16);
        if (written.IsEmpty()) std::abort();
        const double back = VParseDouble(written.Data(), nullptr);
        if (!SameBits(back, ours) && !(ours == 0 && back == 0)) std::abort();
    }
}

void CheckIntegers(const char* text) {
    const char* end = nullptr;
    const int32_t ours = VParseInt(text, &end);
    char* cEnd = nullptr;
    errno = 0;
    long reference = std::strtol(text, &cEnd, 10);
    if (reference > INT32_MAX) reference = INT32_MAX;
    if (reference < INT32_MIN) reference = INT32_MIN;
    if (ours != int32_t(reference) || end != cEnd) std::abort();
    if (VAtoi(text) != ours) std::abort();

    const uint64_t ours64 = VParseUInt64(text, &end);
    errno = 0;
    const unsigned long long reference64 = std::strtoull(text, &cEnd, 10);
    if (ours64 != reference64 || end != cEnd) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    static const bool cLocale = std::setlocale(LC_ALL, "C") != nullptr;
    if (!cLocale) std::abort();
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckDouble(text.c_str());
    CheckIntegers(text.c_str());
    (void)VParseFloat(text.c_str(), nullptr);
    return 0;
}
