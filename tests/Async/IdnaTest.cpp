// Host names to ASCII: Punycode against Python's codec on generated labels, whole hosts against
// idn2, strict UTF-8 decoding, and the hosts that must be refused.
#include "Async/VIdna.h"

#include "support/TestSupport.h"

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Packs each code point into one to four bytes: the lead byte holds the top bits and each byte
// after it six more. 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9. Nothing is checked here, so
// a surrogate would be written as three bytes; callers must pass only real code points when they
// want valid text.
std::string IdnaUtf8(const std::vector<uint32_t>& cps) {
    std::string s;
    for (uint32_t c : cps) {
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            s += char(0xC0 | c >> 6);
            s += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += char(0xE0 | c >> 12);
            s += char(0x80 | (c >> 6 & 0x3F));
            s += char(0x80 | (c & 0x3F));
        } else {
            s += char(0xF0 | c >> 18);
            s += char(0x80 | (c >> 12 & 0x3F));
            s += char(0x80 | (c >> 6 & 0x3F));
            s += char(0x80 | (c & 0x3F));
        }
    }
    return s;
}

TEST(Idna, HostTable) {
    std::vector<uint32_t> han;
    // The step of 37 leaves gaps between neighbours. Punycode writes each gap multiplied by the
    // number of characters placed so far, so forty characters cost well over one digit each.
    for (uint32_t i = 0; i < 40; ++i) han.push_back(0x4E00 + 37 * i);
    const std::string longLabel = IdnaUtf8(han);  // encodes to far more than 59 characters
    // The limit of 256 code points is per label, not per host: 256 letters followed by ".b" still
    // pass. over256 breaks that limit and the encoded length as well, since every non-ASCII code
    // point costs at least one digit.
    const std::string ascii256(256, 'a');
    const std::string over256 = IdnaUtf8(std::vector<uint32_t>(257, 0xE9));
    struct Case {
        std::string host;
        std::string ascii;  // "" when refused
    };
    // How "münchen" becomes "mnchen-3ya": the ASCII letters come first, then "-", then one number
    // for the missing letter. ü is 0xFC, so the number is (0xFC - 0x80) * 7 + 1 = 869, which
    // Punycode's variable-length digits write as 3, y, a. In new rows, remember that a hex escape
    // swallows every hex digit after it; split the literal if the next character is one.
    const Case cases[] = {
        {"Example.COM", "Example.COM"},
        {"münchen", "xn--mnchen-3ya"},
        {"MÜNCHEN.de", "xn--MNCHEN-psa.de"},  // no case folding
        {"bücher.example.", "xn--bcher-kva.example."},
        {"a..münchen", "a..xn--mnchen-3ya"},
        {".", "."},
        {"日本", "xn--wgv71a"},  // no basic code points: no "-"
        {"a_b!.c", "a_b!.c"},    // ASCII labels are not checked
        {ascii256 + ".b", ascii256 + ".b"},
        {ascii256 + "a.b", ""},  // a 257th code point
        {"ex\x80.com", ""},
        {"\xC0\xAF.com", ""},
        {"a.\xE2\x82", ""},        // truncated sequence at the end
        {"\xED\xA0\x80", ""},      // a surrogate
        {"\xF4\x90\x80\x80", ""},  // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", ""},
        {longLabel + ".com", ""},
        {over256, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(vtest::Str(VIdnaToAscii(c.host.c_str())), c.ascii) << c.host;
    EXPECT_TRUE(VIdnaToAscii(nullptr).IsEmpty());

    // The longest label that still fits: "xn--" and 59 characters.
    std::vector<uint32_t> cps(1, 0xE9);
    // Grows a label by one "a" at a time until its code passes 59 characters. On exit fits holds
    // the last label within the limit and cps the first one beyond it. With 55 letters and one é
    // the code is 55 + 1 for "-" + 3 digits = 59, so the limit is met exactly and the host has 4 +
    // 59 = 63 characters.
    std::string fits;
    for (;;) {
        const VString encoded = VPunycodeEncode(cps.data(), int32_t(cps.size()));
        if (encoded.Length() > 59) break;
        fits = IdnaUtf8(cps);
        cps.insert(cps.begin(), 'a');
    }
    EXPECT_EQ(VIdnaToAscii(fits.c_str()).Length(), 63);
    EXPECT_TRUE(VIdnaToAscii(IdnaUtf8(cps).c_str()).IsEmpty());
}

TEST(Idna, DecodeUtf8) {
    // A positive length is the number of bytes used, and -1 means refused. The accepted rows sit
    // on the first and last code points of the ranges. The refused ones include overlong forms
    // just below them: E0 9F BF would be 0x7FF in three bytes, F0 8F BF BF would be 0xFFFF in
    // four.
    struct Case {
        std::string bytes;
        int length;
        uint32_t codePoint;
    };
    const Case cases[] = {
        {"A", 1, 'A'},
        {"\x7F", 1, 0x7F},
        {"\xC2\x80", 2, 0x80},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xED\x9F\xBF", 3, 0xD7FF},
        {"\xEE\x80\x80", 3, 0xE000},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\x80", -1, 0},
        {"\xC0\xAF", -1, 0},
        {"\xC1\xBF", -1, 0},
        {"\xE0\x9F\xBF", -1, 0},
        {"\xED\xBF\xBF", -1, 0},
        {"\xF0\x8F\xBF\xBF", -1, 0},
        {"\xF4\x90\x80\x80", -1, 0},
        {"\xC2\x41", -1, 0},
        {"\xE0\xA0", -1, 0},
        {"\xF8\x88\x80\x80\x80", -1, 0},
        {"\xFF", -1, 0},
    };
    for (const Case& c : cases) {
        uint32_t cp = 0;
        const int n =
            VIdnaDecodeUtf8(reinterpret_cast<const uint8_t*>(c.bytes.data()), int32_t(c.bytes.size()), &cp);
        EXPECT_EQ(n, c.length) << vtest::Str(
            VByteBuffer::FromBytes(c.bytes.data(), uint32_t(c.bytes.size())));
        // The code point is compared only after a success; the 0 in the refused rows is not looked
        // at.
        if (n > 0) {
            EXPECT_EQ(cp, c.codePoint);
        }
    }
    // Both ends of the surrogate range, the first value above Unicode and the largest 32-bit
    // value. Valid UTF-8 cannot carry these, so the encoder is called directly.
    const uint32_t refused[] = {0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF};
    for (uint32_t c : refused) {
        const uint32_t label[] = {'a', c};
        EXPECT_TRUE(VPunycodeEncode(label, 2).IsEmpty()) << c;
    }
}

// Random labels in the classes that stress different paths of the encoder.
std::vector<uint32_t> IdnaRandomLabel(std::mt19937_64& rng) {
    std::vector<uint32_t> cps;
    // Kind 0 leaves the mix alone, 1 moves ASCII out of the way, 2 starts with a lower-case letter
    // and 3 ends with the highest code point.
    const int kind = int(rng() % 4);
    // Mostly 1 to 24 code points; about one label in 64 draws from 1 to 256.
    const size_t length = 1 + rng() % (rng() % 64 == 0 ? 256 : 24);
    auto pick = [&]() -> uint32_t {
        switch (rng() % 4) {
        // 0x21 to 0x7E. Punycode copies ASCII unchanged into its output, so a newline here would
        // split a line of the tool's answer and shift all later comparisons.
        case 0: return 0x21 + uint32_t(rng() % 0x5E);   // printable ASCII
        case 1: return 0x80 + uint32_t(rng() % 0x200);  // Latin
        case 2: {                                       // the rest of the BMP
            uint32_t c = 0x80 + uint32_t(rng() % (0x10000 - 0x80));
            // Moves a surrogate up past its range, 0xD800 to 0xE000 and 0xDFFF to 0xE7FF, because
            // the encoder refuses surrogates.
            return c >= 0xD800 && c <= 0xDFFF ? c + 0x800 : c;
        }
        default: return 0x10000 + uint32_t(rng() % 0x100000);  // astral
        }
    };
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = pick();
        if (kind == 1 && c < 0x80) c += 0x100;  // labels without basic code points
        if (kind == 2 && i == 0) c = 'a' + uint32_t(rng() % 26);
        cps.push_back(c);
    }
    // The largest code point gives the largest deltas. After 256 ASCII characters it alone needs
    // 0x10FF7F * 257 + 256, about 286 million.
    if (kind == 3) cps.push_back(0x10FFFF);
    return cps;
}

TEST(Idna, PunycodeAgreesWithPython) {
    VTEST_REQUIRE_TOOL("python3");
    std::mt19937_64 rng(0x9e3779b9u);
    std::vector<std::vector<uint32_t>> labels;
    std::ostringstream input;
    for (int i = 0; i < 10000; ++i) {
        labels.push_back(IdnaRandomLabel(rng));
        // One label per line, as hex numbers, so that no code point can be mistaken for a
        // separator. A label has at least one code point, so no line is blank.
        for (uint32_t c : labels.back()) input << std::hex << c << ' ';
        input << '\n';
    }
    const std::string in = input.str();
    // Python ends the code of an all-ASCII label with the separator, "abc" giving "abc-".
    // VPunycodeEncode has to do the same to agree, although VIdnaToAscii passes such labels
    // through unchanged.
    const vtest::ToolResult r =
        vtest::RunTool({"/usr/bin/python3", "-c",
                        "import sys\n"
                        "for line in sys.stdin:\n"
                        "    s = ''.join(chr(int(x, 16)) for x in line.split())\n"
                        "    sys.stdout.write(s.encode('punycode').decode('ascii') + '\\n')\n"},
                       vtest::Bytes(in.begin(), in.end()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream out(vtest::OutText(r));
    std::string expected;
    int mismatches = 0;
    for (const std::vector<uint32_t>& label : labels) {
        // Answers are matched to labels by position, so a missing line ends the test.
        ASSERT_TRUE(std::getline(out, expected));
        const std::string ours = vtest::Str(VPunycodeEncode(label.data(), int32_t(label.size())));
        // The counter moves only when the strings differ. The first five differences are printed,
        // and the check after the loop reports the total.
        if (ours != expected && ++mismatches <= 5)
            ADD_FAILURE() << "ours " << ours << ", python " << expected;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Idna, ToAsciiAgreesWithIdn2) {
    VTEST_REQUIRE_TOOL("idn2");
    // Lower-case letters that IDNA 2008 takes as they are (precomposed Latin, Cyrillic), ASCII
    // letters and digits; no hyphens, so that no label breaks the hyphen rules.
    std::vector<uint32_t> alphabet;
    for (uint32_t c = 'a'; c <= 'z'; ++c) alphabet.push_back(c);
    for (uint32_t c = '0'; c <= '9'; ++c) alphabet.push_back(c);
    // Leaves out 0xF7, the division sign, which is not a letter and which IDNA 2008 does not
    // allow.
    for (uint32_t c = 0xE0; c <= 0xFF; ++c)
        if (c != 0xF7) alphabet.push_back(c);
    for (uint32_t c = 0x430; c <= 0x44F; ++c) alphabet.push_back(c);
    std::mt19937_64 rng(0x1d2a);
    std::vector<std::string> hosts = {"münchen.de", "bücher.example", "日本語.jp",
                                      "пример.рф",  "ελληνικά.gr",    "한국어.kr",
                                      "中文.cn",    "mañana.com",     "café.fr"};
    for (int i = 0; i < 300; ++i) {
        std::string host;
        const int labels = 1 + int(rng() % 3);
        for (int l = 0; l < labels; ++l) {
            std::vector<uint32_t> cps;
            // At most 15 characters, so that the encoded label stays below the 63-character limit
            // and every generated host should be accepted.
            const size_t length = 1 + rng() % 15;
            for (size_t k = 0; k < length; ++k) cps.push_back(alphabet[rng() % alphabet.size()]);
            host += (l ? "." : "") + IdnaUtf8(cps);
        }
        hosts.push_back(host);
    }
    std::string in;
    // idn2 reads one host per line from its input and answers in the same order, which the loop
    // below relies on.
    for (const std::string& h : hosts) in += h + "\n";
    const vtest::ToolResult r = vtest::RunTool({"idn2"}, vtest::Bytes(in.begin(), in.end()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream out(vtest::OutText(r));
    std::string expected;
    for (const std::string& h : hosts) {
        ASSERT_TRUE(std::getline(out, expected)) << h;
        EXPECT_EQ(vtest::Str(VIdnaToAscii(h.c_str())), expected) << h;
    }
}

}  // namespace
