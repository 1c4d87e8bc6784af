// UTF-8/UTF-16 conversions and GB18030 decoding, compared with python3 and iconv where they exist.
#include "Base/Platform/VCpu.h"
#include "Base/Text/VGb18030.h"
#include "Base/Text/VUtf.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::u16string U16(const VWString& s) { return std::u16string(s.Data(), size_t(s.Length())); }
std::string U8(const VString& s) { return std::string(s.Data(), size_t(s.Length())); }

std::u16string FromUtf8(const std::string& bytes) {
    return U16(VUtf8ToUtf16(bytes.data(), uint32_t(bytes.size())));
}

std::string ToUtf8(const std::u16string& units) {
    // The converter takes its length in bytes, hence two per UTF-16 unit.
    return U8(VUtf16ToUtf8(units.data(), uint32_t(units.size() * 2)));
}

TEST(Text, Utf16ToUtf8Surrogates) {
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(ToUtf8(u"a\xD83D"), "a" + fffd);               // lone high at the end
    EXPECT_EQ(ToUtf8(u"\xDC00z"), fffd + "z");               // lone low
    EXPECT_EQ(ToUtf8(u"\xDE00\xD83D"), fffd + fffd);         // reversed pair
    EXPECT_EQ(ToUtf8(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");  // U+1F600
    EXPECT_EQ(ToUtf8(u"\u00e9\u4e2d"), "\xC3\xA9\xE4\xB8\xAD");
    const char16_t odd[] = u"ab";
    EXPECT_EQ(U8(VUtf16ToUtf8(odd, 3)), "a");  // the odd byte is ignored
    // Conversion ends at the first NUL unit, so a leading one gives the shared empty string even
    // though 8 bytes were offered.
    EXPECT_TRUE(VUtf16ToUtf8(u"\0abc", 8).IsSharedEmpty());
    EXPECT_TRUE(VUtf16ToUtf8(nullptr, 8).IsSharedEmpty());
    EXPECT_TRUE(VUtf16ToUtf8(odd, 1).IsSharedEmpty());
    EXPECT_EQ(ToUtf8(u"ab\0cd"), "ab");
    // A pair split by the end of the converted range is two halves.
    const char16_t pair[] = u"\xD83D\xDE00";
    EXPECT_EQ(U8(VUtf16ToUtf8(pair, 2)), fffd);
}

TEST(Text, Utf8ToUtf16IllFormedInput) {
    // 0x80 cannot follow 0xE0, so the lead is replaced alone and each stray continuation byte gets
    // a replacement of its own: three bytes, three U+FFFD.
    EXPECT_EQ(FromUtf8("\xE0\x80\x80"), u"\xFFFD\xFFFD\xFFFD");
    // Here 0xE0 0xA0 is a well-formed beginning, so both bytes collapse into one U+FFFD, and the
    // 0x41 that breaks the sequence is still decoded as A.
    EXPECT_EQ(FromUtf8("\xE0\xA0\x41"), u"\xFFFD"
                                        u"A");
    // 0xF4 0x90 would lie above U+10FFFF, so no byte joins the lead and four replacements come
    // out.
    EXPECT_EQ(FromUtf8("\xF4\x90\x80\x80"), u"\xFFFD\xFFFD\xFFFD\xFFFD");
    EXPECT_EQ(FromUtf8("\xED\xA0\x80"), u"\xFFFD\xFFFD\xFFFD");
    EXPECT_EQ(FromUtf8("\xF0\x9F\x98\x80!"), u"\xD83D\xDE00!");
    EXPECT_EQ(FromUtf8(std::string("ab\0cd", 5)), u"ab");
    EXPECT_TRUE(VUtf8ToUtf16(nullptr, 5).IsSharedEmpty());
    EXPECT_TRUE(VUtf8ToUtf16("abc", 0).IsSharedEmpty());
    // The oversized length must be refused before the input is read, since the literal holds only
    // four bytes.
    EXPECT_TRUE(VUtf8ToUtf16("abc", 0x7fffffffu).IsSharedEmpty());
    EXPECT_EQ(U16(VString("h\xC3\xA9llo").ToUtf16()), u"h\u00e9llo");
    EXPECT_EQ(U8(VWString(u"h\u00e9llo").ToUtf8()), "h\xC3\xA9llo");
}

TEST(Text, CharacterLevelFunctions) {
    uint32_t cp = 7;
    // The return value is the number of bytes consumed. Ill-formed input consumes one byte and
    // yields U+FFFD, so a caller's loop still advances; only null or zero-length input returns 0.
    EXPECT_EQ(VUtf8DecodeChar("\xC0\x80", 2, &cp), 1);
    EXPECT_EQ(cp, 0xFFFDu);
    EXPECT_EQ(VUtf8DecodeChar("\xE4\xB8\xAD", 3, &cp), 3);
    EXPECT_EQ(cp, 0x4E2Du);
    EXPECT_EQ(VUtf8DecodeChar("\xE4\xB8\xAD", 2, &cp), 1);  // cut off by the available length
    EXPECT_EQ(cp, 0xFFFDu);
    EXPECT_EQ(VUtf8DecodeChar(nullptr, 3, &cp), 0);
    EXPECT_EQ(cp, 0u);
    EXPECT_EQ(VUtf8DecodeChar("A", 0, &cp), 0);

    // Filled with ones so that the zero found in out[0] after the refused surrogate must have been
    // written by the encoder.
    char out[4] = {1, 1, 1, 1};
    EXPECT_EQ(VUtf8EncodeChar(0xD800, out), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(VUtf8EncodeChar(0x110000, out), 0);
    EXPECT_EQ(VUtf8EncodeChar(0x10FFFF, out), 4);
    EXPECT_EQ(std::memcmp(out, "\xF4\x8F\xBF\xBF", 4), 0);
    EXPECT_EQ(VUtf8EncodeChar(0x41, nullptr), 0);

    // Unlike VUtf8DecodeChar, the lenient form consumes a whole truncated but well-started
    // sequence, here three bytes for one U+FFFD. In the next call 0x80 cannot follow 0xF0, so only
    // the lead is consumed.
    EXPECT_EQ(VUtf8DecodeCharLenient("\xF0\x90\x80", 3, &cp), 3);
    EXPECT_EQ(cp, 0xFFFDu);
    EXPECT_EQ(VUtf8DecodeCharLenient("\xF0\x80", 2, &cp), 1);
    EXPECT_EQ(VUtf8SequenceLength("\0", 1), 1);
    EXPECT_EQ(VUtf8SequenceLength("\xC3\xA9", 2), 2);
    EXPECT_EQ(VUtf8SequenceLength("\xC3", 1), 0);
    EXPECT_EQ(VUtf8SequenceLength("\xC3\xA9", 0), 0);
}

TEST(Text, EncodeDecodeEveryScalarValue) {
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        char buf[4];
        const int n = VUtf8EncodeChar(cp, buf);
        // Surrogates are not scalar values: the encoder must return 0, and there is nothing to
        // decode back.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            ASSERT_EQ(n, 0);
            continue;
        }
        uint32_t back = 0;
        ASSERT_EQ(VUtf8DecodeChar(buf, n, &back), n) << cp;
        ASSERT_EQ(back, cp);
        ASSERT_EQ(VUtf8SequenceLength(buf, n), n);
    }
}

TEST(Text, Validation) {
    EXPECT_TRUE(VIsValidUtf8("", 0));
    EXPECT_FALSE(VIsValidUtf8(nullptr, 3));
    // Validation stops at the first NUL, so the 0xFF 0xFE behind it does not make the text invalid
    // although sizeof covers it.
    const char withNul[] = "valid \xC3\xA9 text\0\xFF\xFE";
    EXPECT_TRUE(VIsValidUtf8(withNul, sizeof(withNul)));
    EXPECT_FALSE(VIsValidUtf8("abc\xFF", 4));
    EXPECT_FALSE(VIsValidUtf8("abc\xE4\xB8", 5));
    std::string longAscii(1000, 'a');
    EXPECT_TRUE(VIsValidUtf8(longAscii.data(), longAscii.size()));
    // A lone continuation byte deep inside a long ASCII run, which a scan that skips several bytes
    // at a time must still notice.
    longAscii[777] = char(0x80);
    EXPECT_FALSE(VIsValidUtf8(longAscii.data(), longAscii.size()));

    EXPECT_EQ(VAsciiRunLength("abc", 0, 3), 0u);  // shorter than one step
    std::string run(40, 'x');
    run[33] = char(0xC3);
    const size_t found = VAsciiRunLength(run.data(), 0, run.size());
    // The run length may stop short of the first non-ASCII byte but must not pass it. With that
    // byte at 33 and steps of 8, the largest permitted result is 32.
    EXPECT_LE(found, 33u);
    EXPECT_EQ(found % 8, 0u);
    EXPECT_EQ(VAsciiRunLength(run.data(), 5, 4), 0u);

    // No load crosses a 4096-byte page: from 10 bytes before a page end only one 8-byte step fits.
    char* page = static_cast<char*>(std::aligned_alloc(4096, 8192));
    ASSERT_NE(page, nullptr);
    std::memset(page, 'a', 8192);
    // One step covers 4086 to 4093. The next would read 4094 to 4101 and cross the boundary at
    // 4096, so the result stays 8 although the text goes on.
    EXPECT_EQ(VAsciiRunLength(page, 4086, 8192), 8u);
    EXPECT_EQ(VAsciiRunLength(page, 4096, 8192), 4096u);
    // The range ends exactly at the end of the allocation (4000 + 4192 = 8192) and starts off
    // alignment, so both the page crossing and the tail are exercised.
    EXPECT_TRUE(VIsValidUtf8(page + 4000, 4192));
    std::free(page);
}

// Random text over a mixed alphabet: ASCII, multi-byte forms and junk bytes.
std::string RandomUtf8ish(std::mt19937_64& rng, size_t n) {
    static const char* pieces[] = {"a",
                                   "Z",
                                   "~",
                                   "\xC3\xA9",
                                   "\xE4\xB8\xAD",
                                   "\xF0\x9F\x98\x80",
                                   "\x80",
                                   "\xBF",
                                   "\xC0",
                                   "\xC2",
                                   "\xE0",
                                   "\xE0\xA0",
                                   "\xED\xA0\x80",
                                   "\xF4\x90",
                                   "\xF8",
                                   "\xFF",
                                   "\xF0\x90\x80",
                                   "0123456789abcdef",
                                   "\xEF\xBF\xBD"};
    std::string s;
    while (s.size() < n) {
        // One draw in four adds a raw byte from 1 to 255. Zero is left out because the converter
        // stops at NUL while Python decodes past it. Pieces are added whole, so the result can be
        // longer than n.
        if (rng() % 4 == 0) {
            s += char(1 + rng() % 255);
        } else {
            s += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        }
    }
    return s;
}

TEST(Text, LenientDecodingMatchesPython) {
    VTEST_REQUIRE_TOOL("python3");
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937_64 rng(11);
    std::vector<std::string> inputs;
    std::string hexLines;
    for (int i = 0; i < 3000; ++i) {
        inputs.push_back(RandomUtf8ish(rng, 1 + rng() % 60));
        static const char* hex = "0123456789abcdef";
        // Inputs travel as hex, one per line, because the random bytes may include newlines that
        // would otherwise split a case.
        for (unsigned char c : inputs.back()) {
            hexLines += hex[c >> 4];
            hexLines += hex[c & 15];
        }
        hexLines += '\n';
    }
    // Python's replace handler serves as the reference for how many U+FFFD an ill-formed sequence
    // produces. The script prints one line per input, in input order.
    const char* script =
        "import sys\n"
        "for line in sys.stdin:\n"
        "    b = bytes.fromhex(line.strip())\n"
        "    print(b.decode('utf-8', 'replace').encode('utf-16-le', 'surrogatepass').hex())\n";
    vtest::ToolResult r =
        vtest::RunTool({"python3", "-c", script}, vtest::Bytes(hexLines.begin(), hexLines.end()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string outText(r.out.begin(), r.out.end());
    size_t pos = 0;
    for (const std::string& in : inputs) {
        const size_t nl = outText.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        const std::string want = outText.substr(pos, nl - pos);
        pos = nl + 1;
        std::u16string got = FromUtf8(in);
        std::string gotHex;
        static const char* hex = "0123456789abcdef";
        // The shifts emit the low byte first to match Python's little-endian output: U+4E2D
        // becomes "2d4e".
        for (char16_t u : got)
            for (int shift : {4, 0, 12, 8}) gotHex += hex[(u >> shift) & 15];
        ASSERT_EQ(gotHex, want) << "input length " << in.size();
        // Valid input survives the round trip unchanged.
        if (VIsValidUtf8(in.data(), in.size())) {
            ASSERT_EQ(ToUtf8(got), in);
        }
    }
}

TEST(Text, RoundTripsRandomScalarsOnBothPaths) {
    std::mt19937_64 rng(5);
    for (uint32_t mask : {0u, ~0u}) {
        // The setter returns the mask it replaces, which is put back after each pass so that later
        // tests see the original features.
        const uint32_t previous = VCpuSetFeatureMaskForTesting(mask);
        for (int iter = 0; iter < 300; ++iter) {
            std::u16string units;
            const size_t n = rng() % 200;
            for (size_t i = 0; i < n; ++i) {
                // Seven draws in eight are ASCII, which gives long runs broken by wider
                // characters. Both ranges start at 1 because a NUL would end the conversion early.
                uint32_t cp = rng() % 8 ? uint32_t(1 + rng() % 0x7F) : uint32_t(1 + rng() % 0x10FFFF);
                // An unpaired surrogate would come back as U+FFFD and break the round trip, so it
                // becomes A.
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x41;
                if (cp > 0xFFFF) {
                    // The offset above 0x10000 is split into two 10-bit halves. For U+1F600 the
                    // offset is 0xF600: 0x3D goes into the high unit 0xD83D and 0x200 into the low
                    // unit 0xDE00.
                    units += char16_t(0xD800 + ((cp - 0x10000) >> 10));
                    units += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
                } else {
                    units += char16_t(cp);
                }
            }
            const std::string utf8 = ToUtf8(units);
            ASSERT_TRUE(VIsValidUtf8(utf8.data(), utf8.size()));
            ASSERT_EQ(FromUtf8(utf8), units);
        }
        VCpuSetFeatureMaskForTesting(previous);
    }
}

// ---- GB18030 ----

std::u16string Gb(const std::string& bytes) {
    // Measures first, then decodes into a buffer with four units to spare. If the decoder wrote
    // more than was measured, the end pointer would show it instead of being capped at n.
    const size_t n = VGb18030Utf16Length(bytes.data(), bytes.size());
    std::u16string out(n + 4, u'\0');
    char16_t* end = VGb18030ToUtf16(bytes.data(), bytes.size(), out.data(), out.size());
    EXPECT_EQ(size_t(end - out.data()), n);
    out.resize(n);
    return out;
}

TEST(Text, Gb18030SpecialCodes) {
    EXPECT_EQ(Gb("\x80"), u"\x20AC");
    EXPECT_EQ(Gb("\xFF"), u"\xF8F5");
    // Four-byte codes count linearly, with digits of base 10, 126 and 10 after the lead. This is
    // index 0; 84 31 A4 39 is ((3 x 10 + 1) x 126 + 35) x 10 + 9 = 39419, the last one below the
    // gap.
    EXPECT_EQ(Gb("\x81\x30\x81\x30"), u"\x0080");
    EXPECT_EQ(Gb("\x84\x31\xA4\x39"), u"\xFFFF");
    EXPECT_EQ(Gb("\x90\x30\x81\x30"), u"\xD800\xDC00");
    EXPECT_EQ(Gb("\xE3\x32\x9A\x35"), u"\xDBFF\xDFFF");  // U+10FFFF, index 1237575
    EXPECT_EQ(Gb("\xE3\x32\x9A\x36"), u"\xFFFD");        // one past it
    EXPECT_EQ(Gb("\x84\x31\xA5\x30"), u"\xFFFD");        // index 39420, 4 bytes consumed
    // An incomplete four-byte code consumes only its lead, so the digit after it is decoded again
    // as plain text.
    EXPECT_EQ(Gb("\x81\x30"), u"\xFFFD"
                              u"0");
    EXPECT_EQ(Gb("\x81\x35\xF4\x37"), u"\xE7C7");
    EXPECT_EQ(Gb("\xA8\xBC"), u"\xE7C7");
    EXPECT_EQ(Gb("\xA2\xE3"), u"\xE76C");
    EXPECT_EQ(Gb("\xFE\x50\xFE\x9F"), u"\xE815\xE863");
    // A trail of 0xFF is consumed together with the lead and gives a question mark, whereas 0x7F
    // below is no trail: the lead alone is replaced and 0x7F is kept.
    EXPECT_EQ(Gb("\x81\xFF"), u"?");
    EXPECT_EQ(Gb("\x81\x7F"
                 "A"),
              u"\xFFFD\x7F"
              u"A");
    EXPECT_EQ(Gb("\x81\x20"), u"\xFFFD ");
    EXPECT_EQ(Gb("\xB0\xA1"
                 "ab\0cd"),
              u"\x554A"
              u"ab");
    EXPECT_EQ(Gb("\x81"), u"\xFFFD");
    EXPECT_EQ(Gb("\x81\x30\x81"), u"\xFFFD"
                                  u"0\xFFFD");
    EXPECT_EQ(VGb18030Utf16Length(nullptr, 4), 0u);
    char16_t unit = 0;
    // With no room the decoder returns the start pointer and writes nothing.
    EXPECT_EQ(VGb18030ToUtf16("a", 1, &unit, 0), &unit);
    // A supplementary character is not split over the end of the room.
    char16_t two[2] = {0, 0};
    EXPECT_EQ(VGb18030ToUtf16("a\x90\x30\x81\x30", 5, two, 2), two + 1);

    VString s("\xC4\xE3\xBA\xC3");  // 你好
    EXPECT_EQ(U16(s.DecodeGb18030()), u"\u4F60\u597D");
    EXPECT_TRUE(VString().DecodeGb18030().IsSharedEmpty());
    EXPECT_TRUE(VString("\0x", 2).DecodeGb18030().IsSharedEmpty());
}

TEST(Text, Gb18030LengthMatchesOutputForRandomInput) {
    std::mt19937_64 rng(9);
    for (int iter = 0; iter < 3000; ++iter) {
        std::string s(rng() % 64, '\0');
        // One draw in eight is an ASCII digit, which makes the digit positions of four-byte codes
        // likely enough to be reached.
        for (auto& c : s) c = char(rng() % 8 == 0 ? 0x30 + rng() % 10 : 1 + rng() % 255);
        const size_t n = VGb18030Utf16Length(s.data(), s.size());
        std::vector<char16_t> out(n + 8);
        ASSERT_EQ(size_t(VGb18030ToUtf16(s.data(), s.size(), out.data(), out.size()) - out.data()), n);
    }
}

// The codes where the decoder deliberately differs from iconv (see scripts/gen_gb18030_tables.py).
bool ListedTwoByteDifference(unsigned code) {
    const unsigned lead = code >> 8, trail = code & 0xFF;
    if (code == 0xA8BC || code == 0xA2E3 || code == 0xA8BF) return true;
    if (lead == 0xA9 && trail >= 0x89 && trail <= 0x95) return true;
    if (lead == 0xFE && trail >= 0x50 && trail <= 0xA0) return true;
    if (lead == 0xA6 && ((trail >= 0xD9 && trail <= 0xDF) || trail == 0xEC || trail == 0xED || trail == 0xF3))
        return true;
    return false;
}

bool ListedFourByteDifference(uint32_t index) {
    return index == 7457 || (index >= 19057 && index <= 19064) || (index >= 39076 && index <= 39085);
}

std::vector<std::u16string> IconvEach(const std::vector<std::string>& codes) {
    std::string input;
    // The newline separates the results. If iconv drops a code because of -c, its entry is empty
    // and the later ones keep their positions.
    for (const auto& c : codes) input += c + "\n";
    vtest::ToolResult r = vtest::RunTool({"iconv", "-c", "-f", "GB18030", "-t", "UTF-16LE"},
                                         vtest::Bytes(input.begin(), input.end()));
    std::vector<std::u16string> out;
    std::u16string cur;
    for (size_t i = 0; i + 1 < r.out.size(); i += 2) {
        const char16_t u = char16_t(r.out[i] | (r.out[i + 1] << 8));
        if (u == u'\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += u;
        }
    }
    return out;
}

TEST(Text, Gb18030AgreesWithIconvExceptTheListedCodes) {
    VTEST_REQUIRE_TOOL("iconv");
    std::vector<std::string> codes;
    std::vector<unsigned> twoByte;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) continue;
            codes.push_back(std::string{char(lead), char(trail)});
            twoByte.push_back((lead << 8) | trail);
        }
    }
    std::vector<uint32_t> fourByte;
    std::mt19937_64 rng(2);
    // All indexes below 39420 are tried. The supplementary range, 189000 for U+10000 to 1237575
    // for U+10FFFF, is too large for that and is sampled.
    for (uint32_t index = 0; index < 39420; ++index) fourByte.push_back(index);
    for (int i = 0; i < 20000; ++i) fourByte.push_back(189000 + uint32_t(rng() % (1237575 - 189000 + 1)));
    for (uint32_t index : fourByte) {
        // Turns the index back into bytes, last digit first. For 39419: 9 gives 0x39, 3941 % 126 =
        // 35 gives 0xA4, then 31 gives 0x31 and 0x84.
        uint32_t r = index;
        const char b4 = char(0x30 + r % 10);
        r /= 10;
        const char b3 = char(0x81 + r % 126);
        r /= 126;
        const char b2 = char(0x30 + r % 10);
        const char b1 = char(0x81 + r / 10);
        codes.push_back(std::string{b1, b2, b3, b4});
    }
    const std::vector<std::u16string> want = IconvEach(codes);
    // Results are matched to codes by position only, so a different count would make the
    // comparisons below meaningless.
    ASSERT_EQ(want.size(), codes.size());
    size_t listed = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        // Two-byte codes were added first; subtracting their count turns a later position into an
        // index of fourByte.
        const bool isTwo = i < twoByte.size();
        if (isTwo ? ListedTwoByteDifference(twoByte[i])
                  : ListedFourByteDifference(fourByte[i - twoByte.size()])) {
            ++listed;
            continue;
        }
        ASSERT_EQ(Gb(codes[i]), want[i]) << "code index " << i;
    }
    // Makes sure the exception list is neither wider nor narrower than intended: 106 two-byte
    // codes and 19 four-byte indexes, 125 in all. The sampled indexes from 189000 up cannot add to
    // it.
    EXPECT_EQ(listed, 81u + 1u + 10u + 14u + 19u);
}

}  // namespace
