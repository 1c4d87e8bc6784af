// Values, lexer, parser, serialiser and text strings of the PDF engine.
#include "Base/Number/VNumberText.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfObject.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using pdftest::Bytes;
using pdftest::Text;

VPdfObject ParseText(const std::string& text, int32_t* endPosition = nullptr) {
    VPdfLexer lexer{reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()), 0};
    VPdfObject value = VPdfObject::Parse(lexer, 0, 7, 2);
    if (endPosition != nullptr) *endPosition = lexer.position;
    return value;
}

std::string Serialized(const std::string& text) { return Text(ParseText(text).Serialize()); }

TEST(PdfValues, ParseAndSerializeTable) {
    struct Case {
        const char* input;
        const char* serialized;
    };
    const Case cases[] = {
        {"[1 2 R]", "[ 1 2 R ]"},
        {"[1 2]", "[ 1 2 ]"},
        {"[1 2 R 3]", "[ 1 2 R 3 ]"},
        {"[-1 0 R]", "[ -1 0 null ]"},
        {"[1.0 0 R]", "[ 1 0 null ]"},
        {"[1 +0 R]", "[ 1 0 null ]"},
        {"/A#42", "/AB"},
        {"/A#4", "/A#234"},
        {"/A#4G", "/A#234G"},
        {"/", "/"},
        {"(a(b)c)", "<6128622963>"},
        {"(a\\)b)", "<612962>"},
        {"(\\101\\0053)", "<410533>"},
        {"(a\\\nb)", "<6162>"},
        {"(a\\\r\nb)", "<6162>"},
        {"(\\n\\r\\t\\b\\f\\q)", "<0A0D09080C71>"},
        {"(abc", "<616263>"},
        {"<41 42 4>", "<414240>"},
        {"<xyz>", "<>"},
        {"<>", "<>"},
        {"<< /A 1 /A 2 >>", "<< /A 2 >>"},
        {"<< 7 /B 1 >>", "<< /B 1 >>"},
        {"<< /A >> /B 2 >>", "<< /A null /B 2 >>"},
        {"<< >>", "<< >>"},
        {"[]", "[ ]"},
        {"[0 0 612 792]", "[ 0 0 612 792 ]"},
        {"1.25", "1.2500"},
        {"0.1", "0.1000"},
        {"-0.0", "0"},
        {"2147483641", "2147483648.0000"},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"endobj", "null"},
        {"R", "null"},
        {"1e5", "null"},
        {"--1", "null"},
        {"% comment\n 42", "42"},
        {"/Name#20With#2FSlash", "/Name#20With#2FSlash"},
        // References: "n g R" with both numbers of digits only, comments and line ends between.
        {"[1 %c\n 0\r\nR]", "[ 1 0 R ]"},
        {"[1 0 Rx]", "[ 1 0 null ]"},
        {"[1 0R]", "[ 1 null ]"},
        {"[1 0x R]", "[ 1 null null ]"},
        {"[99999999999 7 R]", "[ 2147483647 7 R ]"},
        {"[4 99999999999 R]", "[ 4 2147483647 R ]"},
        {"[4 0 R", "[ 4 0 R ]"},
        {"3 0", "3"},
        {"<< /A 1 0 R/B/C>>", "<< /A 1 0 R /B /C >>"},
        {"<</A[/B]/A#42(x)/AB<<>>>>", "<< /A [ /B ] /AB << >> >>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Serialized(c.input), c.serialized) << c.input;
}

// Passing over a value ends where reading it ends, whatever the value and however deep it sits:
// a reader that scans a dictionary for a few keys relies on it to find the next key.
TEST(PdfValues, SkipValueEndsWhereParseEnds) {
    std::vector<std::string> inputs = {
        "[1 2 R]",
        "[1 2]",
        "[1 2 R 3]",
        "[-1 0 R]",
        "[1 +0 R]",
        "/A#42",
        "/",
        "/Subtype/Link",
        "(a(b)c)",
        "(a\\)b) x",
        "(abc",
        "<41 42 4>",
        "<xyz",
        "<>",
        "<< /A 1 /A 2 >>",
        "<< 7 /B 1 >>",
        "<< /A >> /B 2 >>",
        "<< >>",
        "[]",
        "[0 0 612 792]",
        "1.25",
        "-0.0",
        "1.2.3",
        "+5 0 R",
        "12 0 R",
        "12 0",
        "12 0 Rx",
        "3 0 obj",
        "true",
        "endobj",
        "1e5",
        "% comment\n 42",
        "[1 %c\n 0\r\nR]",
        "[1 0R]",
        "[4 0 R",
        "<< /A 1 0 R/B/C>>",
        "<</A[/B]/A#42(x)/AB<<>>>>",
        ">>",
        ")",
        "]",
        "{",
        "}",
        "< /Type /Annot /Rect [1 2 3 4] >>",
        "<< /Border [0 0 0] /C [1 0 0] /A << /S /GoTo /D (s.1) >> >>",
        "<< /K ( ) >> ) >> /L 1 >>",
        "",
        "   ",
    };
    inputs.push_back(std::string(60, '[') + " 5 ] 6 ]");
    inputs.push_back(std::string(30, '<') + std::string(30, '>'));
    inputs.push_back("<< /A " + std::string(47, '[') + "1" + std::string(47, ']') + " /B 2 >>");
    // Values of a page tree's leaves, and nestings around the depth a quick skip takes on.
    inputs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                     ">> >> /Contents 5 0 R >>");
    inputs.push_back("<<\n/A 12\t0\r\nR/B[1 0 R 2 0]/C -3 0 R/D 4 0.0 R/E 5 0 R>>");
    inputs.push_back("<< /A 1 > >> /B 2 >>");
    inputs.push_back("<< /A 1 0 %c\n R >>");
    inputs.push_back("4 0 %c\n R");
    for (int32_t n : {15, 16, 17}) {
        std::string nested;
        for (int32_t i = 0; i < n; ++i) nested += "<< /A [";
        nested += "7 0 R";
        for (int32_t i = 0; i < n; ++i) nested += "] >>";
        inputs.push_back(nested);
    }
    // Each value again with more after it, so that it ends inside the data.
    for (size_t i = 0, n = inputs.size(); i < n; ++i) {
        inputs.push_back(inputs[i] + " /Next");
        inputs.push_back(inputs[i] + "\n>>");
    }
    for (const std::string& input : inputs) {
        for (int32_t depth : {0, 1, 46, 47, 48, 49}) {
            VPdfLexer parsed{reinterpret_cast<const uint8_t*>(input.data()), int32_t(input.size()), 0};
            VPdfLexer skipped = parsed;
            (void)VPdfObject::Parse(parsed, depth, 0, 0);
            VPdfObject::SkipValue(skipped, depth);
            EXPECT_EQ(skipped.position, parsed.position) << input << " at depth " << depth;
        }
    }
}

TEST(PdfValues, NumberSyntax) {
    struct Case {
        const char* token;
        bool number;
        double value;
    };
    const Case cases[] = {{"5", true, 5},         {"-3", true, -3},  {"+.5", true, 0.5}, {"4.", true, 4},
                          {"-0.25", true, -0.25}, {"-", false, 0},   {".", false, 0},    {"1.2.3", false, 0},
                          {"1e5", false, 0},      {"--1", false, 0}, {"", false, 0}};
    for (const Case& c : cases) {
        double v = 0;
        EXPECT_EQ(VPdfParseNumberToken(VString(c.token), v), c.number) << c.token;
        if (c.number) {
            EXPECT_EQ(v, c.value) << c.token;
        }
    }
}

// Short decimals take a quick path; every number must still be the very double the general parser
// gives (bit for bit, so -0 and the last rounding bit count): near 2^53, past 22 fraction digits,
// long runs of digits and random decimals.
TEST(PdfValues, NumbersMatchTheGeneralParser) {
    std::vector<std::string> tokens = {"0",
                                       "-0",
                                       "+0.0",
                                       "-.0",
                                       "9007199254740992",
                                       "9007199254740993",
                                       "-9007199254740993.",
                                       "900719925474099.3",
                                       "0.1",
                                       "0.30000000000000004",
                                       "1.0000000000000000000001",
                                       "0.0000000000000000000001",
                                       "0.00000000000000000000001",
                                       "123456789012345678901234567890",
                                       "99999999999999999999",
                                       "18446744073709551615",
                                       "1234567890123456789.5",
                                       "3.14159265358979323846"};
    std::mt19937_64 next(0x9E3779B97F4A7C15u);
    for (int i = 0; i < 20000; ++i) {
        std::string token;
        const uint64_t r = next();
        if (r % 3 == 0) token += '-';
        const int digits = 1 + int(next() % 24);
        const int point = int(next() % uint64_t(digits + 2));  // digits + 1: no point
        for (int d = 0; d < digits; ++d) {
            if (d == point) token += '.';
            token += char('0' + next() % 10);
        }
        if (point == digits) token += '.';
        tokens.push_back(token);
    }
    for (const std::string& token : tokens) {
        double quick = 0;
        ASSERT_TRUE(VPdfParseNumberToken(VString(token.c_str()), quick)) << token;
        const double general = VParseDouble(token.c_str(), nullptr);
        EXPECT_EQ(memcmp(&quick, &general, sizeof quick), 0) << token << ": " << quick << " vs " << general;
        // The value parser reads numbers in its own pass over the token.
        const VPdfObject parsed = ParseText(token);
        ASSERT_TRUE(parsed.IsNumber()) << token;
        EXPECT_EQ(memcmp(&parsed.number, &general, sizeof general), 0) << token;
    }
}

// Names come from a per-thread cache that shares their blocks: equal names must still compare
// equal however they were written, survive the cache being emptied, and stay private to a handle
// that writes to them.
TEST(PdfValues, SharedNames) {
    const std::string longName(40, 'L');
    const VPdfObject v = ParseText("<< /Type /Annot /Kids [ /Type /A#42 /AB /" + longName + " ] /" +
                                   longName + " 1 /T#79pe 2 /" + longName + " 3 /A#00B 4 >>");
    ASSERT_TRUE(v.IsDictionary());
    // The second and third /Type-like keys and the repeated long key replace the first values.
    ASSERT_EQ(v.Count(), 4);
    EXPECT_EQ(Text(v.keys[0]), "Type");
    EXPECT_EQ(v.DictFind("Type")->number, 2);
    EXPECT_EQ(v.DictFind(longName.c_str())->number, 3);
    EXPECT_EQ(v.keys[3].Length(), 3);
    EXPECT_EQ(std::string(v.keys[3].Data(), 3), std::string("A\0B", 3));
    const VPdfObject* kids = v.DictFind("Kids");
    ASSERT_EQ(kids->Count(), 4);
    EXPECT_TRUE(kids->Item(0)->IsName("Type"));
    EXPECT_TRUE(kids->Item(0)->name == v.keys[0]);
    EXPECT_TRUE(kids->Item(1)->name == kids->Item(2)->name);
    EXPECT_EQ(Text(kids->Item(3)->name), longName);

    VString kept = kids->Item(0)->name;
    VPdfForgetSharedNames();
    const VPdfObject again = ParseText("/Type");
    EXPECT_EQ(Text(kept), "Type");
    EXPECT_TRUE(again.name == kept);
    kept.AppendChar('s');
    EXPECT_EQ(Text(again.name), "Type");
    EXPECT_EQ(Text(v.keys[0]), "Type");
    EXPECT_EQ(Text(VPdfSharedName("Type", 4)), "Type");
}

// A large dictionary finds its repeated keys through an index: every repeat, whether written the
// same way, with an escape or as a long name that is not shared, replaces the value in its first
// place, and the cost stays linear in the keys.
TEST(PdfValues, LargeDictionaryRepeatedKeys) {
    const int32_t n = 50000;
    const std::string longKey = "/" + std::string(40, 'x');
    std::string text = "<<";
    for (int32_t i = 0; i < n; ++i) text += " /K" + std::to_string(i) + " " + std::to_string(i);
    text += " " + longKey + " 1 /K7 -1 /K#34#39#39#39#39 -2 /K0 -3 " + longKey + " -4 >>";
    const VPdfObject v = ParseText(text);
    ASSERT_TRUE(v.IsDictionary());
    ASSERT_EQ(v.Count(), n + 1);
    EXPECT_EQ(Text(v.keys[0]), "K0");
    EXPECT_EQ(v.values[0].number, -3);
    EXPECT_EQ(v.DictFind("K7")->number, -1);
    EXPECT_EQ(v.values[n - 1].number, -2);
    EXPECT_EQ(v.DictFind("K12345")->number, 12345);
    EXPECT_EQ(v.values[n].number, -4);
    EXPECT_EQ(v.keys[n].Length(), 40);
}

TEST(PdfValues, OwnerPairAndReferenceFields) {
    const VPdfObject v = ParseText("<< /Kids [12 0 R] /S (x) >>");
    ASSERT_TRUE(v.IsDictionary());
    EXPECT_EQ(v.ownerNumber, 7);
    EXPECT_EQ(v.ownerGeneration, 2);
    const VPdfObject* kids = v.DictFind("Kids");
    ASSERT_NE(kids, nullptr);
    ASSERT_EQ(kids->Count(), 1);
    EXPECT_EQ(kids->Item(0)->refNumber, 12);
    EXPECT_EQ(kids->Item(0)->ownerNumber, 7);
    EXPECT_EQ(v.DictFind("S")->ownerGeneration, 2);
    EXPECT_EQ(v.DictFind(nullptr), nullptr);
    EXPECT_EQ(v.DictFind("Missing"), nullptr);
    EXPECT_EQ(Text(v.DictFind("S")->AsText()), "x");
    EXPECT_EQ(v.streamOffset, -1);
}

TEST(PdfValues, DepthLimits) {
    // 49 opening brackets: arrays nest to depth 48, the innermost is empty, and what follows is read
    // as later items of the enclosing arrays.
    std::string deep(49, '[');
    deep += " 5 ]";
    int32_t end = 0;
    const VPdfObject v = ParseText(deep, &end);
    const VPdfObject* p = &v;
    int32_t levels = 0;
    while (p != nullptr && p->IsArray() && p->Count() > 0 && p->Item(0)->IsArray()) {
        p = p->Item(0);
        ++levels;
    }
    EXPECT_EQ(levels, 48);
    EXPECT_EQ(p->Count(), 0);
    // The innermost array left its contents unread, so "5" and "]" belong to its parent.
    const VPdfObject* parent = &v;
    for (int32_t i = 0; i < 47; ++i) parent = parent->Item(0);
    ASSERT_EQ(parent->Count(), 2);
    EXPECT_EQ(parent->Item(1)->number, 5);

    // Serialising stops at depth 12.
    std::string twelve(13, '[');
    twelve += std::string(13, ']');
    EXPECT_FALSE(ParseText(twelve).Serialize().IsEmpty());
    std::string thirteen(14, '[');
    thirteen += std::string(14, ']');
    EXPECT_TRUE(ParseText(thirteen).Serialize().IsEmpty());
}

TEST(PdfValues, StreamDictionaryCannotBeWritten) {
    VPdfObject stream = ParseText("<< /Length 3 >>");
    stream.streamOffset = 10;
    VPdfObject array = VPdfObject::MakeArray();
    array.ArrayAppend(stream);
    EXPECT_TRUE(array.Serialize().IsEmpty());
    EXPECT_TRUE(stream.Serialize().IsEmpty());
}

TEST(PdfValues, CopyIsDeepAndContainersGrow) {
    VPdfObject dict = VPdfObject::MakeDictionary();
    VPdfObject array = VPdfObject::MakeArray();
    for (int32_t i = 0; i < 1000; ++i) array.ArrayAppend(VPdfObject::MakeNumber(i));
    dict.DictSet(VString("A"), array);
    VPdfObject copy(dict);
    dict.DictFindMutable("A")->ArrayAppend(VPdfObject::MakeName("X"));
    EXPECT_EQ(copy.DictFind("A")->Count(), 1000);
    EXPECT_EQ(dict.DictFind("A")->Count(), 1001);
    copy = copy;  // self-assignment keeps the value
    EXPECT_EQ(copy.DictFind("A")->Item(999)->number, 999);
    for (int32_t i = 0; i < 100; ++i) dict.DictSet(VString::Format("K%d", i), VPdfObject::MakeNumber(i));
    EXPECT_EQ(dict.Count(), 101);
    EXPECT_EQ(dict.DictFind("K99")->number, 99);
    EXPECT_EQ(std::string(dict.keys[0].Data()), "A");  // insertion order
}

TEST(PdfLexer, TokensAndStrings) {
    const std::string text = " %c\n<< /A#42 [ ] { } >> <4142> (x) abc/def";
    VPdfLexer lexer{reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()), 0};
    const char* expected[] = {"<<", "/AB", "[", "]", "{", "}", ">>", "<"};
    for (const char* e : expected) EXPECT_EQ(Text(lexer.NextToken()), e);
    EXPECT_EQ(Bytes(lexer.ReadHexString()), "AB");
    EXPECT_EQ(Text(lexer.NextToken()), "(");
    EXPECT_EQ(Bytes(lexer.ReadLiteralString()), "x");
    EXPECT_EQ(Text(lexer.NextToken()), "abc");
    EXPECT_EQ(Text(lexer.NextToken()), "/def");
    EXPECT_EQ(Text(lexer.NextToken()), "");
    EXPECT_EQ(lexer.position, int32_t(text.size()));
    // A backslash at the very end stays a backslash.
    const std::string tail = "ab\\";
    VPdfLexer end{reinterpret_cast<const uint8_t*>(tail.data()), int32_t(tail.size()), 0};
    EXPECT_EQ(Bytes(end.ReadLiteralString()), "ab\\");
}

// The usual "N G obj" header read without tokens gives what the tokens give; anything else is
// left to them (-1).
TEST(PdfLexer, PlainObjectHeadersReadAsTheTokens) {
    struct Case {
        const char* text;
        bool plain;
    };
    const Case cases[] = {
        {"12 0 obj\n<<", true},   {"12 0 obj<<", true},
        {"007 00 obj ", true},    {"999999999 65535 obj\r", true},
        {"12 0 obj", false},      {"12  0 obj ", false},
        {"12\n0 obj ", false},    {"1234567890 0 obj ", false},
        {"12 0 objx ", false},    {"12 0 ob ", false},
        {"%c\n12 0 obj ", false}, {" 12 0 obj ", false},
        {"12 -1 obj ", false},    {"", false},
    };
    for (const Case& c : cases) {
        const auto* data = reinterpret_cast<const uint8_t*>(c.text);
        const int32_t length = int32_t(strlen(c.text));
        int32_t number = -1, generation = -1;
        const int32_t end = VPdfPlainObjectHeader(data, length, 0, &number, &generation);
        EXPECT_EQ(end >= 0, c.plain) << c.text;
        if (end < 0) continue;
        VPdfLexer lexer{data, length, 0};
        const VPdfTokenSpan n = lexer.NextTokenSpan();
        const VPdfTokenSpan g = lexer.NextTokenSpan();
        EXPECT_TRUE(lexer.NextTokenSpan().Equals("obj")) << c.text;
        EXPECT_EQ(number, VPdfParseIntBytes(n.bytes, n.length)) << c.text;
        EXPECT_EQ(generation, VPdfParseIntBytes(g.bytes, g.length)) << c.text;
        EXPECT_EQ(end, lexer.position) << c.text;
    }
}

TEST(PdfTextString, Conversions) {
    struct Case {
        std::string bytes;
        std::string utf8;
    };
    const Case cases[] = {
        {std::string("\xFE\xFF\x00\x41", 4), "A"},
        {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},
        {std::string("\xFE\xFF\x00", 3), ""},
        {std::string("\xEF\xBB\xBF\x41", 4), "A"},
        {std::string("\x41\x00\x42", 3), "AB"},
        {std::string("\xFE\xFF\x00\x41\x00\x00\x00\x42", 8), "AB"},
        {std::string("\xFE\xFF\xD8\x3D\x00\x41", 6), "\xEF\xBF\xBD"
                                                     "A"},
        // Without a mark the bytes are PDFDocEncoding (Annex D.3), never passed on as invalid UTF-8.
        {std::string("caf\xE9", 4), "caf\xC3\xA9"},
        {std::string("\x80\x84\xA0", 3), "\xE2\x80\xA2\xE2\x80\x94\xE2\x82\xAC"},
        {std::string("\xEF\xBB\xBF"
                     "a\xFF\xC3",
                     6),
         "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("\xEF\xBB\xBF\xED\xA0\x80", 6), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text(VPdfTextStringToUtf8(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                            int32_t(c.bytes.size()))),
                  c.utf8);
    }
}

}  // namespace
