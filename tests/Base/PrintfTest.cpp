// The printf core against glibc snprintf in the C locale. Ours rounds exact ties away from zero and
// writes zero without a sign; glibc rounds ties to even and keeps the sign of -0.0. Those are the
// only accepted differences, and the tie table pins our side of them.
#include "Base/Number/VNumberText.h"
#include "Base/String/VPrintf.h"
#include "Base/String/VString.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

using vtest::Str;

// Returns the formatted text, or "<error>" for a negative result, so that failures can be compared
// like any text. The output must stay below 4096 bytes, because n is the full length even when the
// buffer was too small.
template <class... A> std::string Glibc(const char* format, A... args) {
    char buf[4096];
    const int n = std::snprintf(buf, sizeof(buf), format, args...);
    return n < 0 ? "<error>" : std::string(buf, size_t(n));
}

// Same shape and same size limit as Glibc, so the two can be given identical arguments.
template <class... A> std::string Ours(const char* format, A... args) {
    char buf[4096];
    const int n = VSnprintf(buf, sizeof(buf), format, args...);
    return n < 0 ? "<error>" : std::string(buf, size_t(n));
}

// The first digit dropped from the exact expansion of |x| is a 5 followed only by zeros.
bool SnprintfShowsTie(double x, int digits, bool exponential) {
    // Room for 1150 fraction digits and some 200 more characters. That is enough because fixed
    // notation is checked only up to 1e30, which has 31 integer digits.
    char buf[1400];
    std::snprintf(buf, sizeof(buf), exponential ? "%.*e" : "%.*f", 1150, x);
    const char* point = std::strchr(buf, '.');
    if (!point) return false;
    const char* at = point + 1 + digits;
    // `digits` may point past the text, so the position is tested before it is read.
    if (at >= buf + std::strlen(buf) || *at != '5') return false;
    for (const char* p = at + 1; *p && *p != 'e'; ++p)
        if (*p != '0') return false;
    return true;
}

// Takes each allowed flag with a chance of one in five. The caller lists only flags that C defines
// for the conversion; '#' with %d, for one, has no defined result to compare.
std::string Flags(std::mt19937_64& rng, const char* allowed) {
    std::string f;
    for (const char* p = allowed; *p; ++p)
        if (rng() % 5 == 0) f += *p;
    return f;
}

// No width in two cases out of three, otherwise 0 to 24. A width of 0 is read as the '0' flag,
// which is valid too.
std::string Width(std::mt19937_64& rng) { return rng() % 3 ? "" : std::to_string(rng() % 25); }

double RandomDouble(std::mt19937_64& rng) {
    // Random bit patterns alone are mostly huge or tiny, so the other kinds add values of everyday
    // size and values that end in exact ties.
    switch (rng() % 5) {
    case 0: {
        for (;;) {
            const uint64_t bits = rng();
            double x;
            std::memcpy(&x, &bits, 8);
            if (std::isfinite(x)) return x;
        }
    }
    case 1: return double(int64_t(rng() % 200001) - 100000) / 100.0;                    // PDF coordinates
    case 2: return double(int64_t(rng() % 20001) - 10000) / double(1 << (rng() % 10));  // ties
    // Whole numbers below a million, scaled by 2^-40 to 2^39.
    case 3: return std::ldexp(double(rng() % 1000000), int(rng() % 80) - 40);
    default: return double(int64_t(rng() % 2000001) - 1000000) * std::pow(10.0, int(rng() % 30) - 15);
    }
}

TEST(Printf, MillionRandomConversionsAgreeWithGlibc) {
    std::mt19937_64 rng(1234);
    int accepted = 0;
    for (int iter = 0; iter < 1000000; ++iter) {
        // Kinds 9, 10 and 11 share the default branch, so the three floating-point conversions get
        // a quarter of the rounds.
        const int kind = int(rng() % 12);
        // The angle brackets make padding at either end visible in a failure message.
        std::string fmt = "<%";
        std::string got, want;
        switch (kind) {
        case 0: {  // %d
            // The random shift gives numbers of all lengths instead of mostly ten digits.
            const int v = int(uint32_t(rng()) >> (rng() % 32));
            fmt += Flags(rng, "-+ 0") + Width(rng) + "d>";
            const int sv = rng() & 1 ? -v : v;
            got = Ours(fmt.c_str(), sv);
            want = Glibc(fmt.c_str(), sv);
            break;
        }
        case 1: {  // %u
            const unsigned v = uint32_t(rng()) >> (rng() % 32);
            fmt += Flags(rng, "-0") + Width(rng) + "u>";
            got = Ours(fmt.c_str(), v);
            want = Glibc(fmt.c_str(), v);
            break;
        }
        case 2: {  // %lld
            const long long v = (long long)(rng() >> (rng() % 64)) * (rng() & 1 ? -1 : 1);
            fmt += Flags(rng, "-+ 0") + Width(rng) + "lld>";
            got = Ours(fmt.c_str(), v);
            want = Glibc(fmt.c_str(), v);
            break;
        }
        case 3:
        case 4: {  // %x %X
            const unsigned v = uint32_t(rng()) >> (rng() % 32);
            fmt += Flags(rng, "-#0") + Width(rng) + (kind == 3 ? "x>" : "X>");
            got = Ours(fmt.c_str(), v);
            want = Glibc(fmt.c_str(), v);
            break;
        }
        case 5: {  // %0Nd
            const int v = int(uint32_t(rng()) >> (rng() % 32)) * (rng() & 1 ? -1 : 1);
            // The '0' in front of the width asks for zero padding, which has to go between the
            // sign and the digits.
            fmt += "0" + std::to_string(1 + rng() % 12) + "d>";
            got = Ours(fmt.c_str(), v);
            want = Glibc(fmt.c_str(), v);
            break;
        }
        case 6: {  // %s
            // Precision counts bytes, so it may cut a two-byte letter in half, and both sides must
            // do so at the same place. The text with a percent sign shows that an argument is not
            // read as a format.
            static const char* texts[] = {"", "a", "hello world", "Ünïcödé", "%d not a format", "obj"};
            const char* t = texts[rng() % 6];
            fmt += Flags(rng, "-") + Width(rng) + (rng() % 3 ? "" : "." + std::to_string(rng() % 6)) + "s>";
            got = Ours(fmt.c_str(), t);
            want = Glibc(fmt.c_str(), t);
            break;
        }
        case 7: {  // %c
            const int c = int(32 + rng() % 95);
            fmt += Flags(rng, "-") + Width(rng) + "c>";
            got = Ours(fmt.c_str(), c);
            want = Glibc(fmt.c_str(), c);
            break;
        }
        case 8: {  // %%
            fmt = "<%%" + std::to_string(rng() % 100) + "%%>";
            got = Ours(fmt.c_str());
            want = Glibc(fmt.c_str());
            break;
        }
        default: {  // %.Nf %e %g
            const double x = RandomDouble(rng);
            // Kind 9 is f, 10 is e and 11 is g.
            const char conv = "feg"[kind - 9];
            // -1 means that the format names no precision.
            int precision = -1;
            fmt += Flags(rng, "-+ #0") + Width(rng);
            if (conv == 'f' || rng() % 2) {
                precision = int(rng() % (conv == 'g' ? 18 : 21));
                fmt += "." + std::to_string(precision);
            }
            fmt += conv;
            fmt += '>';
            // Leaves both texts empty, so the comparison after the switch holds without testing
            // anything.
            if (conv == 'f' && std::fabs(x) > 1e30)
                break;  // keeps the lines short; exactness is tested apart
            got = Ours(fmt.c_str(), x);
            want = Glibc(fmt.c_str(), x);
            if (got != want) {
                // Without a precision printf uses 6.
                const int p = precision < 0 ? 6 : precision;
                // %g counts significant digits, so its precision P means P - 1 digits after the
                // leading one, and 0 counts as 1. "%.3g" is therefore checked for a tie at two
                // digits in exponential form.
                const bool tie = conv == 'f' ? SnprintfShowsTie(x, p, false)
                                             : SnprintfShowsTie(x, conv == 'g' ? (p ? p : 1) - 1 : p, true);
                const bool negativeZero = x == 0 && std::signbit(x);
                ASSERT_TRUE(tie || negativeZero)
                    << fmt << " with " << Glibc("%.17g", x) << ": glibc " << want << " ours " << got;
                ++accepted;
                // Goes to the next round, past the strict comparison that this accepted difference
                // would fail.
                continue;
            }
            break;
        }
        }
        ASSERT_EQ(got, want) << "format " << fmt;
    }
    // Shows that the rounds did reach the differences the exception is for.
    EXPECT_GT(accepted, 0);
}

TEST(Printf, TieAndSignTable) {
    struct Case {
        const char* format;
        double value;
        const char* text;
    };
    // Beside the ties, the table pins when %g changes form: 100000 has exponent 5, below the
    // precision of 6, and is written out, while 1e6 reaches it. '#' keeps the point and the
    // trailing zeros, negative zero counts as positive even under '+', and the '0' flag does not
    // pad nan with zeros. In 1e15 + 0.25 the fraction is held exactly, so it is a true tie.
    const Case cases[] = {
        {"%.2f", 0.125, "0.13"},
        {"%.0f", 2.5, "3"},
        {"%.0f", 0.5, "1"},
        {"%.0f", -0.5, "-1"},
        {"%.1f", 0.25, "0.3"},
        {"%.3e", 1.0625, "1.063e+00"},
        {"%.0e", 2.5, "3e+00"},
        {"%.1g", 2.5e-5, "3e-05"},
        {"%g", 0.0000125, "1.25e-05"},
        {"%.2f", -0.0, "0.00"},
        {"%g", -0.0, "0"},
        {"%e", -0.0, "0.000000e+00"},
        {"%+.1f", -0.0, "+0.0"},
        {"%.2f", -0.001, "-0.00"},
        {"%.1f", 1e15 + 0.25, "1000000000000000.3"},
        {"%g", 100000.0, "100000"},
        {"%g", 1e6, "1e+06"},
        {"%#g", 1.0, "1.00000"},
        {"%#.0f", 3.0, "3."},
        {"%#.0e", 3.0, "3.e+00"},
        {"%G", 1e-10, "1E-10"},
        {"%010.2f", -3.14159, "-000003.14"},
        {"%-8.1f|", 2.25, "2.3     |"},
        {"% .3f", 1.0, " 1.000"},
        {"%F", INFINITY, "INF"},
        {"%f", -INFINITY, "-inf"},
        {"%05f", NAN, "  nan"},
        {"%e", -NAN, "-nan"},
    };
    for (const Case& c : cases) EXPECT_EQ(Ours(c.format, c.value), c.text) << c.format;
    EXPECT_EQ(Ours("%.2f %.2f m", 12.345, 0.125), "12.35 0.13 m");  // 12.345 is 12.3450000000000006...
}

TEST(Printf, OtherConversionsMatchGlibc) {
    // One argument for each length modifier. A size read wrongly would give a wrong value here or
    // put the later arguments out of step.
    EXPECT_EQ(Ours("%i %ld %lu %hd %hhu %zu %td %jd", -5, -6L, 7UL, short(-8), (unsigned char)(250),
                   size_t(9), ptrdiff_t(-10), intmax_t(11)),
              Glibc("%i %ld %lu %hd %hhu %zu %td %jd", -5, -6L, 7UL, short(-8), (unsigned char)(250),
                    size_t(9), ptrdiff_t(-10), intmax_t(11)));
    // '#' puts a 0 before octal and 0x before hexadecimal, but a zero in octal stays a single 0.
    EXPECT_EQ(Ours("%o %#o %#x %#X %#o", 8u, 8u, 255u, 255u, 0u),
              Glibc("%o %#o %#x %#X %#o", 8u, 8u, 255u, 255u, 0u));
    // With precision 0 the value 0 has no digits at all, so "%+.0d" leaves only the sign.
    EXPECT_EQ(Ours("%.0d|%.0x|%5.3d|%-5.3d|%+.0d", 0, 0u, 7, -7, 0),
              Glibc("%.0d|%.0x|%5.3d|%-5.3d|%+.0d", 0, 0u, 7, -7, 0));
    // Each star takes an int ahead of the value, width first and then precision.
    EXPECT_EQ(Ours("%*d|%-*d|%.*f|%*.*s", 6, 42, 6, 42, 3, 1.5, 8, 2, "abcdef"),
              Glibc("%*d|%-*d|%.*f|%*.*s", 6, 42, 6, 42, 3, 1.5, 8, 2, "abcdef"));
    // A negative width means left alignment in 6 columns, and a negative precision counts as none
    // given.
    EXPECT_EQ(Ours("%*d|%.*f", -6, 42, -1, 1.5), Glibc("%*d|%.*f", -6, 42, -1, 1.5));
    EXPECT_EQ(Ours("%lld %llu %llx", LLONG_MIN, ULLONG_MAX, ULLONG_MAX),
              Glibc("%lld %llu %llx", LLONG_MIN, ULLONG_MAX, ULLONG_MAX));
    int x = 0;
    EXPECT_EQ(Ours("%p", static_cast<void*>(&x)), Glibc("%p", static_cast<void*>(&x)));
    EXPECT_EQ(Ours("%p", static_cast<void*>(nullptr)), "(nil)");
    EXPECT_EQ(Ours("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(Ours("%Lf", 1.5L), "1.500000");
    EXPECT_EQ(Ours("%.200f", 1.0 / 3), Glibc("%.200f", 1.0 / 3));
    EXPECT_EQ(Ours("%.300e", 1.0 / 3), Glibc("%.300e", 1.0 / 3));
    EXPECT_EQ(Ours("%.40g", 0.1), Glibc("%.40g", 0.1));
    EXPECT_EQ(Ours("%f", 1e300), Glibc("%f", 1e300));
    EXPECT_EQ(Ours("%g %g %g", 1e300, 5e-324, 123456789.0), Glibc("%g %g %g", 1e300, 5e-324, 123456789.0));
    // C does not define an unknown conversion or a lone % at the end, so the expected text is
    // spelled out: both are copied as they stand.
    EXPECT_EQ(Ours("100%% %y %"), "100% %y %");
}

TEST(Printf, PercentNWritesNothing) {
    // glibc would store 2 here, the number of characters written so far. Ours leaves the variable
    // alone and goes on with the text.
    int target = 12345;
    EXPECT_EQ(Ours("ab%ncd", &target), "abcd");
    EXPECT_EQ(target, 12345);
}

TEST(Printf, SnprintfTruncatesAndReportsTheFullLength) {
    // Six bytes hold five characters and the terminator, yet the result is 11, the length of the
    // whole text.
    char buf[6];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(VSnprintf(buf, sizeof(buf), "%s", "hello world"), 11);
    EXPECT_STREQ(buf, "hello");
    // With no buffer the call only measures.
    EXPECT_EQ(VSnprintf(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(VSnprintf(buf, sizeof(buf), nullptr), -1);
    // Output past the 2^31 - 2 byte limit fails instead of wrapping.
    volatile int huge = 0x7fffffff;
    EXPECT_EQ(VSnprintf(nullptr, 0, "%*d", int(huge), 1), -1);
    // The two extra characters are the "1." in front of the digits.
    EXPECT_EQ(VSnprintf(nullptr, 0, "%.*f", int(huge), 1.0), 65536 + 2);  // precision capped
}

TEST(Printf, LargeOutputGrowsPastTheStackBuffer) {
    // The result has 6505 characters: 5000 of text, 1502 for the number and three marks. Glibc
    // formats only the number, which fits its buffer.
    std::string big(5000, 'q');
    VString s = VString::Format("[%s|%.1500f]", big.c_str(), 0.1);
    EXPECT_EQ(Str(s), "[" + big + "|" + Glibc("%.1500f", 0.1) + "]");
}

// Builds the de_DE.UTF-8 locale into a private folder when the system has not got it.
bool EnterGermanLocale(vtest::TempDir& dir) {
    if (std::setlocale(LC_ALL, "de_DE.UTF-8")) return true;
    if (!vtest::HaveTool("localedef")) return false;
    // German number punctuation over POSIX for the rest: quick to build, and enough to move the
    // C library's decimal point.
    std::string source;
    for (const char* category :
         {"LC_CTYPE", "LC_COLLATE", "LC_NUMERIC", "LC_TIME", "LC_MONETARY", "LC_MESSAGES"}) {
        // strcmp returns 0 only for LC_NUMERIC, which is thus the one category copied from de_DE.
        source += std::string(category) + "\ncopy \"" +
                  (std::strcmp(category, "LC_NUMERIC") ? "POSIX" : "de_DE") + "\"\nEND " + category + "\n";
    }
    if (!vtest::WriteFile(dir.File("source"), source)) return false;
    vtest::ToolResult r =
        vtest::RunTool({"localedef", "-c", "-i", dir.File("source"), "-f", "UTF-8", dir.File("de_DE.UTF-8")});
    if (r.exitCode != 0 && r.exitCode != 1) return false;  // 1: warnings only
    // LOCPATH makes glibc look for locales in this folder. The folder belongs to the caller and so
    // outlasts this function.
    setenv("LOCPATH", dir.Path().c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(Printf, OutputDoesNotDependOnTheLocale) {
    std::mt19937_64 rng(77);
    std::vector<double> values;
    std::vector<std::string> before;
    for (int i = 0; i < 2000; ++i) {
        // The reference texts are made before the locale changes, and the values are kept so that
        // the same ones can be formatted again.
        values.push_back(RandomDouble(rng));
        before.push_back(
            Str(VString::Format("%.2f %e %g %d", values.back(), values.back(), values.back(), i)));
    }
    vtest::TempDir dir;
    // A system that can neither load nor build the locale skips the test instead of failing it.
    if (!EnterGermanLocale(dir)) GTEST_SKIP() << "the de_DE.UTF-8 locale is not available";
    // Without this check the comparisons below would also pass if the switch had had no effect.
    ASSERT_EQ(Glibc("%.1f", 1.5), "1,5");  // the C library now writes a decimal comma
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(Str(VString::Format("%.2f %e %g %d", values[i], values[i], values[i], int(i))), before[i]);
    }
    // Reading is tested as well: a parser that followed the locale would stop at the point and
    // return 1.
    EXPECT_EQ(VParseDouble("1.5", nullptr), 1.5);
    EXPECT_EQ(VStrtod("2.25", nullptr), 2.25);
    EXPECT_EQ(Str(VFormatDoubleFixed(1.5, 1)), "1.5");
    // The locale and LOCPATH apply to the whole process, so both are undone for the tests that
    // follow.
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
}

}  // namespace
