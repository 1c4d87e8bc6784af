// Number text against glibc (exact printf and correctly rounded strtod) and against the spelled-out
// values of the edge cases. glibc rounds exact ties to even; ours rounds them away from zero, so a
// mismatch is accepted only where the exact expansion shows a tie.
#include "Base/Number/VNumberText.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using vtest::Str;

// Runs snprintf twice: the first call, with no buffer, only returns the length, and the second
// writes the text. The string is one byte longer than n so that the terminator fits, and the
// resize drops that byte again. The format must hold a ".*" for `digits` and one conversion for a
// double.
std::string C(const char* format, int digits, double x) {
    const int n = std::snprintf(nullptr, 0, format, digits, x);
    std::string out(size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, digits, x);
    out.resize(size_t(n));
    return out;
}

// True when the exact decimal expansion of |x| has exactly a 5 at the first dropped digit and only
// zeros after it, for rounding to `digits` fraction digits (fixed) or `digits` digits after the
// leading one (exponential).
bool IsTie(double x, int digits, bool exponential) {
    // The smallest double, 2^-1074, has 1074 fraction digits, so 1100 digits show any double in
    // full and the zeros checked below are real zeros.
    const std::string exact = exponential ? C("%.*e", 1100, x) : C("%.*f", 1100, x);
    const size_t point = exact.find('.');
    // Index of the first dropped digit. For 0.125 and two digits the point is at 1, so this is 1 +
    // 1 + 2 = 4, which is the 5.
    const size_t at = point + 1 + size_t(digits);
    if (point == std::string::npos || at >= exact.size() || exact[at] != '5') return false;
    // Stopping at 'e' keeps the digits of the exponent from being taken for dropped digits.
    for (size_t i = at + 1; i < exact.size() && exact[i] != 'e'; ++i)
        if (exact[i] != '0') return false;
    return true;
}

// Draws random bit patterns rather than random values, so all exponents come up equally often,
// subnormals among them. One pattern in 2048 has the exponent of an infinity or NaN and is drawn
// again.
double RandomFinite(std::mt19937_64& rng) {
    for (;;) {
        uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, 8);
        if (std::isfinite(x)) return x;
    }
}

TEST(NumberText, FixedEdgeCases) {
    EXPECT_EQ(Str(VFormatDoubleFixed(1e300, 2)), C("%.*f", 2, 1e300));
    // 10^300 has 301 integer digits; the other three characters are the point and two fraction
    // digits.
    EXPECT_EQ(Str(VFormatDoubleFixed(1e300, 2)).size(), 301u + 3u);
    // 0.1 has no exact binary form, and at 30 digits the stored value shows itself to be slightly
    // larger.
    EXPECT_EQ(Str(VFormatDoubleFixed(0.1, 30)), "0.100000000000000005551115123126");
    EXPECT_EQ(Str(VFormatDoubleFixed(0.5, 2000)), "0.5" + std::string(1999, '0'));
    // An exact tie: glibc would give 0.12 here, and the expected text pins rounding away from
    // zero. The two cases of 2.5 do the same with no fraction digits, for both signs.
    EXPECT_EQ(Str(VFormatDoubleFixed(0.125, 2)), "0.13");
    EXPECT_EQ(Str(VFormatDoubleFixed(2.5, 0)), "3");
    EXPECT_EQ(Str(VFormatDoubleFixed(-2.5, 0)), "-3");
    // A negative zero loses its sign, while -0.001 keeps it even though all the digits written are
    // zeros.
    EXPECT_EQ(Str(VFormatDoubleFixed(-0.0, 2)), "0.00");
    EXPECT_EQ(Str(VFormatDoubleFixed(-0.001, 2)), "-0.00");
    EXPECT_EQ(Str(VFormatDoubleFixed(9.995, 2)), "9.99");  // 9.99499999... below the tie
    // The carry runs through every digit and makes the number one digit longer.
    EXPECT_EQ(Str(VFormatDoubleFixed(999.5, 0)), "1000");
    // Three adjacent doubles, each tried on both sides of 100 fraction digits, so that a step in
    // behaviour at this magnitude or digit count shows up against glibc.
    for (double x : {std::nextafter(1e60, 0.0), 1e60, std::nextafter(1e60, 1e61)}) {
        EXPECT_EQ(Str(VFormatDoubleFixed(x, 3)), C("%.*f", 3, x));
        EXPECT_EQ(Str(VFormatDoubleFixed(x, 100)), C("%.*f", 100, x));
        EXPECT_EQ(Str(VFormatDoubleFixed(x, 101)), C("%.*f", 101, x));
    }
    EXPECT_EQ(Str(VFormatDoubleFixed(9.5e300, 0)), C("%.*f", 0, 9.5e300));
    EXPECT_EQ(Str(VFormatDoubleFixed(std::numeric_limits<double>::max(), 1)),
              C("%.*f", 1, std::numeric_limits<double>::max()));
    // 5e-324 is stored as 2^-1074, so the text ends in its last nonzero digit followed by 26
    // zeros.
    EXPECT_EQ(Str(VFormatDoubleFixed(5e-324, 1100)), C("%.*f", 1100, 5e-324));
    // Values that are not finite come out as words, whatever the digit count, and not in the "inf"
    // and "nan" spelling of printf.
    EXPECT_EQ(Str(VFormatDoubleFixed(INFINITY, 2)), "Infinity");
    EXPECT_EQ(Str(VFormatDoubleFixed(-INFINITY, 2)), "-Infinity");
    EXPECT_EQ(Str(VFormatDoubleFixed(NAN, 2)), "NaN");
    // A digit count this close to 2^31 gives the shared empty string instead of text.
    EXPECT_TRUE(VFormatDoubleFixed(1.0, 0x7ffffec0u).IsSharedEmpty());
}

TEST(NumberText, ExponentialEdgeCases) {
    EXPECT_EQ(Str(VFormatDoubleExp(0.0, 3)), "0.000e+00");
    EXPECT_EQ(Str(VFormatDoubleExp(-0.0, 3)), "0.000e+00");
    EXPECT_EQ(Str(VFormatDoubleExp(0.0, 0)), "0e+00");
    EXPECT_EQ(Str(VFormatDoubleExpUpper(123456.0, 2)), "1.23E+05");
    // The exponent has at least two digits and takes a third only when it needs one.
    EXPECT_EQ(Str(VFormatDoubleExp(1e-300, 2)), "1.00e-300");
    // 9.5 rounds up to 10, which has to be written with one leading digit again, so the exponent
    // goes from 0 to 1.
    EXPECT_EQ(Str(VFormatDoubleExp(9.5, 0)), "1e+01");
    EXPECT_EQ(Str(VFormatDoubleExp(-1.25, 1)), "-1.3e+00");
    // The value has 751 significant digits, so 800 fraction digits run past its end and must be
    // filled with zeros.
    const std::string tiny = Str(VFormatDoubleExp(5e-324, 800));
    EXPECT_EQ(tiny, C("%.*e", 800, 5e-324));
    EXPECT_EQ(Str(VFormatDoubleExp(std::numeric_limits<double>::max(), 1000)),
              C("%.*e", 1000, std::numeric_limits<double>::max()));
    EXPECT_TRUE(VFormatDoubleExp(1.0, 0x7ffffff0u).IsSharedEmpty());
    EXPECT_EQ(Str(VFormatDoubleExp(-INFINITY, 2)), "-Infinity");
}

TEST(NumberText, RandomDoublesAgreeWithGlibcExceptTies) {
    std::mt19937_64 rng(21);
    int ties = 0;
    for (int iter = 0; iter < 6000; ++iter) {
        double x = RandomFinite(rng);
        // Every third value is a whole number divided by a power of two up to 2^11. Its decimal
        // expansion is short and, unless whole, ends in 5, so ties become likely: 1/8 = 0.125 is
        // one at two digits. Random bit patterns would hardly ever give one.
        if (iter % 3 == 0) x = double(int64_t(rng() % 2000000) - 1000000) / double(1 << (rng() % 12));
        // One round in twenty asks for up to 1199 digits; the others stay below 30.
        const bool big = iter % 20 == 0;
        const int fd = big ? int(rng() % 1200) : int(rng() % 30);
        const int ed = big ? int(rng() % 1200) : int(rng() % 30);
        const std::string f = Str(VFormatDoubleFixed(x, uint32_t(fd)));
        const std::string fc = C("%.*f", fd, x);
        if (f != fc) {
            // Negative zero is the second accepted difference, since glibc writes its sign and
            // ours does not.
            ASSERT_TRUE(IsTie(x, fd, false) || (x == 0 && std::signbit(x))) << fc << " vs " << f;
            ++ties;
        }
        const std::string e = Str(VFormatDoubleExp(x, uint32_t(ed)));
        const std::string ec = C("%.*e", ed, x);
        if (e != ec) {
            ASSERT_TRUE(IsTie(x, ed, true) || (x == 0 && std::signbit(x))) << ec << " vs " << e;
            ++ties;
        }
    }
    EXPECT_GT(ties, 0);  // the dyadic values above do hit ties
}

TEST(NumberText, ParseDouble) {
    const char* end = nullptr;
    // Hexadecimal with a binary exponent: 0x1A is 26, times 2^0. The end pointer lands on the
    // terminator, so blanks after the number are consumed too, which VStrtod does not do.
    const char* t = "  0x1Ap0 ";
    EXPECT_EQ(VParseDouble(t, &end), 26.0);
    EXPECT_EQ(end, t + std::strlen(t));
    EXPECT_TRUE(std::isinf(VParseDouble("1e400", &end)));
    // Text without a number gives NaN and leaves the end at its start, whereas empty, blank and
    // null input gives 0.
    const char* abc = "abc";
    EXPECT_TRUE(std::isnan(VParseDouble(abc, &end)));
    EXPECT_EQ(end, abc);
    EXPECT_EQ(VParseDouble("", &end), 0.0);
    EXPECT_EQ(VParseDouble("   ", &end), 0.0);
    EXPECT_EQ(VParseDouble(nullptr, &end), 0.0);
    EXPECT_EQ(end, nullptr);
    EXPECT_TRUE(std::isinf(VParseDouble("-INF", nullptr)));
    EXPECT_TRUE(std::isnan(VParseDouble("nan", nullptr)));
    EXPECT_TRUE(std::isnan(VParseDouble("NaN", nullptr)));
    EXPECT_EQ(VParseDouble("inf", nullptr), INFINITY);
    EXPECT_EQ(VParseDouble("Inf", nullptr), INFINITY);
    // A blank between sign and digits is accepted here; VStrtod consumes nothing from such text.
    EXPECT_EQ(VParseDouble("- 2.5", nullptr), -2.5);
    const char* junk = "1.5e3xyz";
    EXPECT_EQ(VParseDouble(junk, &end), 1500.0);
    EXPECT_EQ(end, junk + 5);
    EXPECT_EQ(VParseDouble("0x10", nullptr), 16.0);
    EXPECT_EQ(VParseDouble("010", nullptr), 10.0);  // no octal
    // The text is slightly above the largest float but nearer to it than to the next step up, so
    // it must round down and not overflow to infinity.
    EXPECT_EQ(VParseFloat("3.4028235e38", nullptr), std::numeric_limits<float>::max());
    EXPECT_EQ(VParseFloat("0.1", nullptr), 0.1f);
}

TEST(NumberText, ParseDoubleIsCorrectlyRounded) {
    std::mt19937_64 rng(4);
    char buf[64];
    for (int iter = 0; iter < 20000; ++iter) {
        const double x = RandomFinite(rng);
        if (iter % 2) {
            std::snprintf(buf, sizeof(buf), "%.17g", x);
        } else {
            // Up to 24 fraction digits gives texts both coarser and finer than a double can hold;
            // the %.17g of the other branch is enough to identify the double.
            std::snprintf(buf, sizeof(buf), "%.*e", int(rng() % 25), x);
        }
        const double want = std::strtod(buf, nullptr);
        const double got = VParseDouble(buf, nullptr);
        // Comparing bytes catches an error in the last bit and also a wrong sign on zero, which ==
        // would let through.
        ASSERT_EQ(std::memcmp(&want, &got, 8), 0) << buf;
        // Most of these values lie outside the float range, so overflow to infinity and underflow
        // to zero are compared as well.
        const float wantF = std::strtof(buf, nullptr);
        const float gotF = VParseFloat(buf, nullptr);
        ASSERT_EQ(std::memcmp(&wantF, &gotF, 4), 0) << buf;
    }
    // Long decimal texts near halfway points.
    for (int iter = 0; iter < 2000; ++iter) {
        // One to three integer digits, 40 fraction digits and an exponent from -300 to 299: far
        // more digits than a double holds, so a parser that drops the tail can round the wrong
        // way.
        std::string text = std::to_string(rng() % 1000) + ".";
        for (int i = 0; i < 40; ++i) text += char('0' + rng() % 10);
        text += "e" + std::to_string(int(rng() % 600) - 300);
        const double want = std::strtod(text.c_str(), nullptr);
        const double got = VParseDouble(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&want, &got, 8), 0) << text;
    }
}

TEST(NumberText, StrtodFrontEndFollowsTheCContract) {
    struct Case {
        const char* text;
        // Characters from the start of `text` to the end pointer, leading blanks and sign
        // included. 0 means that nothing was converted and the end stays at the start.
        size_t consumed;
    };
    // Several cases must back up to the last complete number: "1e" ends after the 1, "0x" after
    // the 0, and "nan(" after the word because the parenthesis is never closed.
    const Case cases[] = {
        {"  -1.5e3xyz", 8}, {"infinity", 8}, {"-Infinity!", 9}, {"inf", 3}, {"nan(abc_1)x", 10},
        {"nan(", 3},        {"+.5 ", 3},     {"0x1p-2", 6},     {"-", 0},   {"e5", 0},
        {" - 5", 0},        {"", 0},         {"12 ", 2},        {".", 0},   {"1e", 1},
        {"0x", 1},          {"-0xg", 2},     {"0x.8p1", 6},     {"5.", 2},  {"1e-400", 6}};
    for (const Case& c : cases) {
        char* end = nullptr;
        char* cend = nullptr;
        const double got = VStrtod(c.text, &end);
        const double want = std::strtod(c.text, &cend);
        EXPECT_EQ(size_t(end - c.text), c.consumed) << c.text;
        EXPECT_EQ(end, cend) << c.text;
        // NaN compares unequal to itself, so it needs a check of its own.
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << c.text;
        } else {
            EXPECT_EQ(got, want) << c.text;
        }
    }
    char* end = nullptr;
    EXPECT_EQ(VStrtof("2.5f", &end), 2.5f);
    EXPECT_EQ(VAtoi("  42abc"), 42);
}

TEST(NumberText, Integers) {
    const char* end = nullptr;
    // Values out of range stop at the nearest limit instead of wrapping.
    EXPECT_EQ(VParseInt(" -2147483649", &end), INT32_MIN);
    EXPECT_EQ(VParseInt("99999999999999999999", &end), INT32_MAX);
    const char* seven = "+007x";
    EXPECT_EQ(VParseInt(seven, &end), 7);
    EXPECT_EQ(end, seven + 4);
    // A sign without digits is no number, so the end goes back to the sign itself.
    const char* minus = "-";
    EXPECT_EQ(VParseInt(minus, &end), 0);
    EXPECT_EQ(end, minus);
    EXPECT_EQ(VParseInt(nullptr, &end), 0);
    EXPECT_EQ(VParseInt("\t\n\v\f\r 12", nullptr), 12);

    // 2^64 would wrap to 0. The limit and the value just below it show that clamping starts at the
    // right place.
    EXPECT_EQ(VParseUInt64("18446744073709551616", &end), UINT64_MAX);
    EXPECT_EQ(VParseUInt64("18446744073709551615", &end), UINT64_MAX);
    EXPECT_EQ(VParseUInt64("18446744073709551614", &end), UINT64_MAX - 1);
    EXPECT_EQ(VParseUInt64("-1", &end), UINT64_MAX);
    EXPECT_EQ(VParseUInt64("0012", &end), 12u);
    // The remaining digits are still consumed after the overflow, so the end is at the 'z'.
    const char* over = "99999999999999999999999z";
    EXPECT_EQ(VParseUInt64(over, &end), UINT64_MAX);
    EXPECT_EQ(*end, 'z');

    EXPECT_EQ(Str(VString::FromUInt(4294967295u)), "4294967295");
    // The magnitude 2147483648 does not fit an int32_t, so simply negating the value would
    // overflow.
    EXPECT_EQ(Str(VString::FromInt(INT32_MIN)), "-2147483648");
    EXPECT_EQ(Str(VString::FromInt(0)), "0");
    EXPECT_EQ(Str(VString::FromInt(-7)), "-7");
    EXPECT_EQ(Str(VString::FromUInt64(UINT64_MAX)), "18446744073709551615");
    std::mt19937_64 rng(8);
    for (int i = 0; i < 10000; ++i) {
        // The random shift spreads the values over all lengths; unshifted 64-bit numbers nearly
        // all have 18 to 20 digits.
        const uint64_t v = rng() >> (rng() % 64);
        ASSERT_EQ(Str(VString::FromUInt64(v)), std::to_string(v));
        ASSERT_EQ(VParseUInt64(std::to_string(v).c_str(), nullptr), v);
        const int32_t s = int32_t(uint32_t(v));
        ASSERT_EQ(Str(VString::FromInt(s)), std::to_string(s));
        ASSERT_EQ(VParseInt(std::to_string(s).c_str(), nullptr), s);
    }
}

}  // namespace

// The shortest text that reads back as the same double: checked by reading it back with glibc's
// strtod, and by there being no shorter %.*g form that does.
TEST(NumberText, ShortestRoundTrips) {
    // The table also pins the layout: 1e20 is written out and 1e21 takes an exponent, the exponent
    // is not padded with zeros, and -0.0 has no sign.
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {1234567.89, "1234567.89"},
        {1.0 / 3, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {1.5e-7, "1.5e-7"},
        {-0.0, "0"},
        {-2.5, "-2.5"},
        {1e7, "10000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(Str(VFormatDoubleShortest(c.x)), c.text);
    std::mt19937_64 rng(7);
    for (int iter = 0; iter < 20000; ++iter) {
        const double x = RandomFinite(rng);
        const std::string text = Str(VFormatDoubleShortest(x));
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
        std::string mantissa;  // the significant digits
        // Cutting at 'e' keeps the exponent out of the count. The zeros stripped next only place
        // the point, as in 0.001 or 10000000.
        for (char ch : text.substr(0, text.find('e')))
            if (ch >= '0' && ch <= '9') mantissa += ch;
        mantissa.erase(0, mantissa.find_first_not_of('0'));
        mantissa.erase(mantissa.find_last_not_of('0') + 1);
        const int digits = int(mantissa.size());
        if (digits > 1) {
            // For 1234567.89, with nine digits, this is 1234567.9, which must read back as a
            // different double.
            const std::string shorter = C("%.*g", digits - 1, x);
            ASSERT_NE(std::strtod(shorter.c_str(), nullptr), x) << text << " vs " << shorter;
        }
    }
}
