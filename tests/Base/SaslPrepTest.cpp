// SASLprep (RFC 4013): the RFC's examples, the Unicode 3.2 normalisation cases that tell versions
// and algorithms apart, and every BMP code point plus random mixes against a reference built in
// python3 from its stringprep tables and Unicode 3.2 database.
#include "Base/Text/VSaslPrep.h"
#include "Base/Text/VUtf.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::vector<uint32_t>& cps) {
    std::string out;
    char unit[4];
    for (uint32_t cp : cps) out.append(unit, size_t(VUtf8EncodeChar(cp, unit)));
    return out;
}

// "ERR" when SASLprep refuses the text, else its result.
std::string Prep(const std::string& in) {
    VString out;
    if (!VSaslPrep(in.data(), int64_t(in.size()), &out)) return "ERR";
    return std::string(out.Data(), size_t(out.Length()));
}

TEST(SaslPrep, RfcExamplesAndNormalisationCases) {
    const struct {
        std::vector<uint32_t> in;
        const char* out;  // UTF-8, or "ERR"
    } cases[] = {
        // RFC 4013 section 3.
        {{'I', 0xAD, 'X'}, "IX"},
        {{'u', 's', 'e', 'r'}, "user"},
        {{'U', 'S', 'E', 'R'}, "USER"},
        {{0xAA}, "a"},
        {{0x2168}, "IX"},
        {{0x07}, "ERR"},
        {{0x0627, '1'}, "ERR"},
        {{0x0627, '1', 0x0628},
         "\xD8\xA7"
         "1"
         "\xD8\xA8"},
        // Spaces, composition, compatibility forms, ligatures, Hangul.
        {{'a', 0xA0, 'b', 0x3000, 'c'}, "a b c"},
        {{'c', 'a', 'f', 'e', 0x301}, "caf\xC3\xA9"},
        {{0xFB01, 'x'}, "fix"},
        {{0x1100, 0x1161, 0x11A8}, "\xEA\xB0\x81"},
        {{0x2F874}, "\xE5\xBC\xB3"},  // U+5F33 in Unicode 3.2 (Corrigendum 4 made it U+5F53)
        // Corrigendum 5: a jamo behind a combining mark does not compose with the leading jamo.
        {{0x1100, 0x300, 0x1161, 0x323}, "\xE1\x84\x80\xCC\x80\xE1\x85\xA1\xCC\xA3"},
        {{0xAC00, 0x300, 0x323}, "\xEA\xB0\x80\xCC\xA3\xCC\x80"},
        {{0xE000}, "ERR"},
        {{0xFEFF, 'a'}, "a"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.in));
        EXPECT_EQ(Prep(Utf8(c.in)), c.out);
    }
    // Ill-formed UTF-8 and an overlong text are refused; a NUL ends the text.
    EXPECT_EQ(Prep("a\xC3"), "ERR");
    EXPECT_EQ(Prep("\xED\xA0\x80"), "ERR");
    EXPECT_EQ(Prep(std::string(size_t(kVSaslPrepMaxInput) + 1, 'a')), "ERR");
    EXPECT_EQ(Prep(std::string("ab\0cd", 5)), "ab");
    // The longest decompositions fit: every input byte a U+FDFA (18 code points each).
    std::string wide;
    while (wide.size() + 3 <= size_t(kVSaslPrepMaxInput)) wide += "\xEF\xB7\xBA";
    EXPECT_NE(Prep(wide), "ERR");
}

// The reference: map (B.1 to nothing, C.1.2 to U+0020), NFKC of Unicode 3.2, the prohibited
// tables and the bidirectional rule, one text of hexadecimal code points a line.
const char* kReference = R"(
import stringprep, sys, unicodedata
u = unicodedata.ucd_3_2_0
prohibited = [stringprep.in_table_c12, stringprep.in_table_c21_c22, stringprep.in_table_c3, stringprep.in_table_c4,
              stringprep.in_table_c5, stringprep.in_table_c6, stringprep.in_table_c7, stringprep.in_table_c8,
              stringprep.in_table_c9]
for line in sys.stdin:
    s = ''.join(chr(int(h, 16)) for h in line.split())
    s = ''.join(' ' if stringprep.in_table_c12(c) else '' if stringprep.in_table_b1(c) else c for c in s)
    s = u.normalize('NFKC', s)
    bad = any(f(c) for c in s for f in prohibited)
    if not bad and any(stringprep.in_table_d1(c) for c in s):
        bad = any(stringprep.in_table_d2(c) for c in s) or not stringprep.in_table_d1(s[0]) or not stringprep.in_table_d1(s[-1])
    print('ERR' if bad else ' '.join('%X' % ord(c) for c in s))
)";

TEST(SaslPrepReference, AgreesWithPythonStringprep) {
    VTEST_REQUIRE_TOOL("python3");
    std::vector<std::vector<uint32_t>> texts;
    for (uint32_t cp = 1; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp < 0xE000) continue;
        texts.push_back({cp});
    }
    // Mixes of letters, marks in every order, jamo, compatibility and right-to-left characters.
    const uint32_t pool[] = {'a',    'e',    'A',    'o',    ' ',    '1',     0xA0,   0xAD,   0xC5,
                             0xE9,   0x300,  0x301,  0x308,  0x323,  0x327,   0x345,  0x1100, 0x1161,
                             0x11A8, 0xAC00, 0x3131, 0xFB01, 0x2168, 0x2F874, 0x1E0B, 0x1E9B, 0x0627,
                             0x05D0, 0x0661, 0x200D, 0x3000, 0xFF21, 0x1D15E, 0xF900};
    std::mt19937 random(116);
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint32_t> t(1 + random() % 6);
        for (uint32_t& cp : t) cp = pool[random() % (sizeof pool / sizeof pool[0])];
        texts.push_back(t);
    }
    std::ostringstream input;
    for (const auto& t : texts) {
        for (uint32_t cp : t) input << std::hex << cp << ' ';
        input << '\n';
    }
    const std::string in = input.str();
    const vtest::ToolResult r =
        vtest::RunTool({"python3", "-c", kReference}, vtest::Bytes(in.begin(), in.end()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(vtest::OutText(r));
    std::string want;
    int differences = 0;
    for (const auto& t : texts) {
        ASSERT_TRUE(std::getline(lines, want));
        std::string expected = want;
        if (want != "ERR") {
            std::vector<uint32_t> cps;
            std::istringstream hex(want);
            uint32_t cp;
            while (hex >> std::hex >> cp) cps.push_back(cp);
            expected = Utf8(cps);
        }
        const std::string got = Prep(Utf8(t));
        if (got != expected && ++differences <= 10) ADD_FAILURE() << "input " << Utf8(t) << ": " << want;
    }
    EXPECT_EQ(differences, 0);
}

}  // namespace
