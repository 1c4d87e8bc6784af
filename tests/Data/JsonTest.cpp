/*
 * Runs the JSON parser, its accessors, the escaper and the text-file helpers against fixed tables,
 * a fixture suite and python3's json module. Parse returns 0 on success and an error code
 * otherwise, so refusals are checked by code and successes by walking the tree. VJsonDocument
 * holds the tree where a test only reads it; where a test fills a VJsonValue of its own, the test
 * calls Clear itself. The tests share no state and can run in any order.
 */
#include "Data/Serialize/VJson.h"

#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

using vtest::Str;

// Only the code survives, because the tree belongs to the local document. The text goes in as a C
// string, so a NUL byte inside it cuts off what the parser sees.
int ParseCode(const std::string& text) {
    VJsonDocument doc;
    return doc.Parse(text.c_str());
}

// The public parsing suite: y_ must parse, n_ must be refused; i_ cases are ours to decide and are
// listed with the answer we give. Inputs with a NUL byte end there for a C-string parser, which
// the table of deliberate answers covers.
TEST(Json, PublicParsingSuite) {
    std::ifstream in(vtest::FixturePath("json/parsing.txt"));
    ASSERT_TRUE(in) << "fixture missing";
    // Implementation-defined cases: true when we accept them.
    const std::map<std::string, bool> ours = {
        {"i_number_double_huge_neg_exp.json", true},      // underflows to 0
        {"i_number_real_underflow.json", true},           // underflows to 0
        {"i_number_huge_exp.json", false},                // infinity is refused
        {"i_number_neg_int_huge_exp.json", false},        // infinity
        {"i_number_pos_double_huge_exp.json", false},     // infinity
        {"i_number_real_neg_overflow.json", false},       // infinity
        {"i_number_real_pos_overflow.json", false},       // infinity
        {"i_number_too_big_neg_int.json", true},          // rounded double
        {"i_number_too_big_pos_int.json", true},          // rounded double
        {"i_number_very_big_negative_int.json", true},    // rounded double
        {"i_object_key_lone_2nd_surrogate.json", false},  // lone low surrogate
        {"i_string_1st_surrogate_but_2nd_missing.json", false},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
        {"i_string_incomplete_surrogate_and_escape_valid.json", false},
        {"i_string_incomplete_surrogate_pair.json", false},
        {"i_string_incomplete_surrogates_escape_valid.json", false},
        {"i_string_invalid_lonely_surrogate.json", false},
        {"i_string_invalid_surrogate.json", false},
        {"i_string_inverted_surrogates_U+1D11E.json", false},
        {"i_string_lone_second_surrogate.json", false},
        {"i_string_UTF-16LE_with_BOM.json", false},  // a byte-order mark is not white space
        {"i_string_utf16BE_no_BOM.json", false},     // NUL bytes end the text
        {"i_string_utf16LE_no_BOM.json", false},
        {"i_structure_UTF-8_BOM_empty_object.json", false},
    };
    std::string line;
    int checked = 0;
    // Collects the table names met in the fixture, so the last loop can fail on an entry that no
    // line matched. Without it a misspelt name would never be compared and nobody would notice.
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        // A line is a case name, one space and the input as hex pairs: "x.json 5b5d" stands for
        // the text []. A line without a space, even a blank one, stops the test.
        const size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos);
        const std::string name = line.substr(0, space);
        std::string bytes;
        // The test on i + 1 drops an unpaired last character, so stoi is given two characters each
        // time. A name followed by nothing gives an empty input.
        for (size_t i = space + 1; i + 1 < line.size(); i += 2)
            bytes += char(std::stoi(line.substr(i, 2), nullptr, 16));
        const bool accepted = ParseCode(bytes) == 0;
        // With a NUL the parser judges only the part before it, so the y_ and n_ rules would test
        // a different text. The lookup in the table below still applies to such inputs.
        const bool hasNul = bytes.find('\0') != std::string::npos;
        if (name[0] == 'y' && !hasNul) {
            EXPECT_TRUE(accepted) << name;
        }
        if (name[0] == 'n' && !hasNul) {
            EXPECT_FALSE(accepted) << name;
        }
        auto it = ours.find(name);
        if (it != ours.end()) {
            EXPECT_EQ(accepted, it->second) << name;
            seen.insert(name);
        }
        ++checked;
    }
    // An empty or shortened fixture would pass the loop with little or nothing compared; this
    // floor catches that.
    EXPECT_GT(checked, 300);
    for (const auto& [name, accept] : ours) EXPECT_TRUE(seen.count(name)) << name << " is not in the suite";
}

TEST(Json, ErrorCodes) {
    using E = VJsonValue;
    // The code depends on where parsing stops, not only on what is wrong. "01" is a complete 0
    // followed by trailing text, but in "[01]" the same leftover 1 stands where a comma or bracket
    // is due, so it is a separator error. Likewise "tru" is no value at all, while "truex" is true
    // with text after it.
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"", E::kErrorEndOfText},
        {"   ", E::kErrorEndOfText},
        {"[1,]", E::kErrorInvalidValue},
        {"{\"a\":1,}", E::kErrorMemberStart},
        {"[1 2]", E::kErrorArraySeparator},
        {"{\"a\" 1}", E::kErrorMemberColon},
        {"{\"a\":1 \"b\":2}", E::kErrorObjectSeparator},
        {"\f1", E::kErrorInvalidValue},
        {"1e400", E::kErrorInfinity},
        {"-1e400", E::kErrorInfinity},
        {"\"abc", E::kErrorUnclosedString},
        {"\"\\x\"", E::kErrorBadEscape},
        {"\"a\tb\"", E::kErrorControlInString},
        {"\"\\u12G4\"", E::kErrorBadHex},
        {"\"\\ud83d\"", E::kErrorBadSurrogate},
        {"\"\\ude00\"", E::kErrorBadSurrogate},
        {"\"\\ud83d\\u0041\"", E::kErrorBadSurrogate},
        {"truex", E::kErrorTrailingText},
        {"tru", E::kErrorInvalidValue},
        {"01", E::kErrorTrailingText},
        {"+1", E::kErrorInvalidValue},
        {"1.", E::kErrorInvalidValue},
        {"1e", E::kErrorInvalidValue},
        {".5", E::kErrorInvalidValue},
        {"[1] [2]", E::kErrorTrailingText},
        {"{\"a\":tru}", E::kErrorInvalidValue},
        {"\xef\xbb\xbf{}", E::kErrorInvalidValue},
        {"[01]", E::kErrorArraySeparator},
        {"nul", E::kErrorInvalidValue},
        {"{1:2}", E::kErrorMemberStart},
        {"[1, 2]", 0},
        {" {\"a\" : [true, false, null]} ", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseCode(c.text), c.code) << c.text;
    VJsonValue v;
    // Null arguments are reported through the return code like any bad text, and the caller's
    // value must be of kind null afterwards.
    EXPECT_EQ(VJsonValue::Parse(nullptr, "1"), E::kErrorInvalidValue);
    EXPECT_EQ(VJsonValue::Parse(&v, nullptr), E::kErrorInvalidValue);
    EXPECT_EQ(v.kind, VJsonValue::kNull);
}

TEST(Json, NestingLimit) {
    using E = VJsonValue;
    // Both texts are balanced and otherwise valid, so depth alone can decide: 1024 levels pass and
    // 1025 fail.
    const std::string ok = std::string(1024, '[') + std::string(1024, ']');
    const std::string deep = std::string(1025, '[') + std::string(1025, ']');
    EXPECT_EQ(ParseCode(ok), 0);
    EXPECT_EQ(ParseCode(deep), E::kErrorInvalidValue);
    // Each piece opens an object whose member value is the next piece, with 1 as the innermost
    // value. This shows that nested objects are limited too, not just arrays.
    std::string objects;
    for (int i = 0; i < 1025; ++i) objects += "{\"k\":";
    objects += "1" + std::string(1025, '}');
    EXPECT_EQ(ParseCode(objects), 2);
}

TEST(Json, ValuesAndAccessors) {
    VJsonDocument doc;
    // The doubled backslashes leave the escapes for the JSON parser to decode instead of the C++
    // compiler. The root has nine members because both "d" entries count.
    ASSERT_EQ(doc.Parse("{\"s\":\"\\ud83d\\ude00\",\"z\":\"a\\u0000b\",\"n\":-0,\"u\":0.5e-400,"
                        "\"a\":[],\"o\":{},\"d\":1,\"d\":2,\"esc\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"}"),
              0);
    const VJsonValue* root = doc.Root();
    ASSERT_EQ(VJsonValue::MemberCount(root), 9u);
    const VJsonValue* s = VJsonValue::Find(root, "s");
    EXPECT_EQ(VJsonValue::StringLength(s), 4u);
    // The pair d83d, de00 joins to 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which takes four
    // bytes in UTF-8.
    EXPECT_EQ(std::memcmp(VJsonValue::String(s), "\xF0\x9F\x98\x80", 4), 0);
    const VJsonValue* z = VJsonValue::Find(root, "z");
    EXPECT_EQ(VJsonValue::StringLength(z), 3u);
    // The decoded string holds a NUL, so its length must come from StringLength; a C-string
    // comparison would stop after "a".
    EXPECT_EQ(std::memcmp(VJsonValue::String(z), "a\0b", 3), 0);
    const VJsonValue* n = VJsonValue::Find(root, "n");
    // -0.0 == 0.0 is true, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(VJsonValue::Number(n)));
    // A number too small for a double becomes 0 and is accepted, whereas one too large, such as
    // 1e400, is an error.
    EXPECT_EQ(VJsonValue::Number(VJsonValue::Find(root, "u")), 0.0);
    const VJsonValue* a = VJsonValue::Find(root, "a");
    EXPECT_EQ(a->kind, VJsonValue::kArray);
    EXPECT_EQ(a->count, 0u);
    // Empty arrays and objects have a null payload pointer, so code that walks them must go by
    // count.
    EXPECT_EQ(a->payload.items, nullptr);
    EXPECT_EQ(VJsonValue::Find(root, "o")->payload.members, nullptr);
    EXPECT_EQ(VJsonValue::Number(VJsonValue::Find(root, "d")), 1.0);  // duplicates kept, first wins
    EXPECT_STREQ(VJsonValue::String(VJsonValue::Find(root, "esc")), "\"\\/\b\f\n\r\t\xc3\xa9");
    EXPECT_EQ(VJsonValue::Find(root, "S"), nullptr);
    EXPECT_EQ(VJsonValue::Find(root, nullptr), nullptr);
    EXPECT_EQ(VJsonValue::Item(a, 0), nullptr);
    EXPECT_STREQ(VJsonValue::KeyAt(root, 1), "z");
    // The nine members have indices 0 to 8, so 9 is the first index past the end and gives null.
    EXPECT_EQ(VJsonValue::KeyAt(root, 9), nullptr);
    // String and Type accept null, so the result of a Find that missed can be handed straight to
    // them.
    EXPECT_STREQ(VJsonValue::String(nullptr), "");
    EXPECT_EQ(VJsonValue::Type(nullptr), VJsonValue::kNull);
}

TEST(Json, NumbersAgreeWithPython) {
    VTEST_REQUIRE_TOOL("python3");
    const char* numbers[] = {"0",
                             "-0.0",
                             "1e-7",
                             "123456789012345678901234567890",
                             "2.2250738585072011e-308",
                             "4.9e-324",
                             "1.7976931348623157e308",
                             "0.1",
                             "-12.5E+3",
                             "9007199254740993"};
    // float() turns python's integers into doubles, and repr prints enough digits for strtod to
    // restore the same double. That is why the comparison below can be exact. 9007199254740993 is
    // 2^53 + 1, halfway between two doubles, and must round to the even one, 9007199254740992.
    std::string script = "import json,sys\nfor t in sys.argv[1:]: print(repr(float(json.loads(t))))";
    std::vector<std::string> argv = {"python3", "-c", script};
    for (const char* n : numbers) argv.push_back(n);
    vtest::ToolResult r = vtest::RunTool(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(std::string(r.out.begin(), r.out.end()));
    for (const char* n : numbers) {
        std::string expect;
        std::getline(lines, expect);
        VJsonDocument doc;
        ASSERT_EQ(doc.Parse(n), 0) << n;
        EXPECT_EQ(VJsonValue::Number(doc.Root()), std::strtod(expect.c_str(), nullptr)) << n;
    }
}

TEST(Json, EscapeRoundTripsThroughPython) {
    VTEST_REQUIRE_TOOL("python3");
    EXPECT_EQ(Str(VJsonEscape("\"\\\t\x01\xc3\xa9/\b\f\x7f")),
              "\\\"\\\\\\t\\u0001\xc3\xa9/\\u0008\\u000c\x7f");
    EXPECT_EQ(Str(VJsonEscape(nullptr)), "");
    // Every code point's UTF-8 form (surrogates excluded) survives escaping and decoding by python.
    std::string all;
    // Appends the UTF-8 form of one code point. For 0xE9 the lead byte is 0xC0 | 3 = 0xC3 and the
    // second is 0x80 | 0x29 = 0xA9.
    auto put = [&](uint32_t cp) {
        if (cp < 0x80) all += char(cp);
        else if (cp < 0x800) all += char(0xC0 | (cp >> 6)), all += char(0x80 | (cp & 63));
        else if (cp < 0x10000)
            all += char(0xE0 | (cp >> 12)), all += char(0x80 | ((cp >> 6) & 63)),
                all += char(0x80 | (cp & 63));
        else
            all += char(0xF0 | (cp >> 18)), all += char(0x80 | ((cp >> 12) & 63)),
                all += char(0x80 | ((cp >> 6) & 63)), all += char(0x80 | (cp & 63));
    };
    // Starts at 1 because VJsonEscape takes a C string, which a NUL would end.
    for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp)
        if (cp < 0xD800 || cp > 0xDFFF) put(cp);
    const std::string literal = "\"" + Str(VJsonEscape(all.c_str())) + "\"";
    vtest::Bytes input(literal.begin(), literal.end());
    // The literal is over 4 MB, too long for a command-line argument, so it travels through stdin.
    // The binary buffers on both sides keep python from translating newlines or encodings.
    vtest::ToolResult r = vtest::RunTool(
        {"python3", "-c",
         "import json,sys; sys.stdout.buffer.write(json.loads(sys.stdin.buffer.read()).encode('utf-8'))"},
        input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
    EXPECT_TRUE(std::string(r.out.begin(), r.out.end()) == all);
    // And our parser reads the escaped text back to the same bytes.
    VJsonDocument doc;
    ASSERT_EQ(doc.Parse(literal.c_str()), 0);
    EXPECT_EQ(std::string(VJsonValue::String(doc.Root()), VJsonValue::StringLength(doc.Root())), all);
}

TEST(Json, TypedGetters) {
    // The getter that takes text accepts only true and false, so the number 1 yields the fallback.
    // GetBool on a parsed tree, checked below, does take numbers: 1 is true and 0 is false.
    EXPECT_EQ(VJsonGetBool("{\"a\":1}", "a", false), false);
    EXPECT_EQ(VJsonGetBool("{\"a\":true}", "a", false), true);
    EXPECT_EQ(VJsonGetBool("{\"a\":false}", "a", true), false);
    EXPECT_EQ(VJsonGetBool("{\"A\":false}", "a", true), true);
    EXPECT_EQ(VJsonGetBool(nullptr, "a", true), true);
    {
        VJsonDocument doc;
        ASSERT_EQ(doc.Parse("{\"a\":1,\"nan\":0,\"s\":\"x\"}"), 0);
        EXPECT_TRUE(VJsonValue::GetBool(doc.Root(), "a", false));
        EXPECT_FALSE(VJsonValue::GetBool(doc.Root(), "nan", true));
        EXPECT_TRUE(VJsonValue::GetBool(doc.Root(), "s", true));
        EXPECT_EQ(VJsonValue::GetNumber(doc.Root(), "a", 7), 1);
        EXPECT_EQ(VJsonValue::GetNumber(doc.Root(), "s", 7), 7);
        EXPECT_EQ(Str(VJsonValue::GetString(doc.Root(), "s", "d")), "x");
        EXPECT_EQ(Str(VJsonValue::GetString(doc.Root(), "a", "d")), "d");
        // A null fallback comes back as an empty string.
        EXPECT_EQ(Str(VJsonValue::GetString(doc.Root(), "a", nullptr)), "");
    }
    // The fallback is 42, so that result means the member was missing, not a number or out of
    // range. Fractions are cut toward zero, -3.9 giving -3. -2^63 is exact as a double and fits,
    // while 2^63 is one past the largest int64_t.
    struct IntCase {
        const char* text;
        int64_t expect;
    } ints[] = {
        {"{\"n\":-3.9}", -3},
        {"{\"n\":1e19}", 42},
        {"{\"n\":\"5\"}", 42},
        {"{\"n\":1,\"n\":2}", 1},
        {"{\"n\":-9223372036854775808}", INT64_MIN},
        {"{\"n\":9223372036854775807}", 42},  // rounds to 2^63
        {"[1]", 42},
        {"{\"n\":null}", 42},
        {"{\"n\":true}", 42},
    };
    for (const IntCase& c : ints) EXPECT_EQ(VJsonGetInt64(c.text, "n", 42), c.expect) << c.text;
    EXPECT_EQ(Str(VJsonGetString("[\"s\"]", "s")), "");
    EXPECT_EQ(Str(VJsonGetString("{bad", "s")), "");
    EXPECT_EQ(Str(VJsonGetString("{\"s\":null}", "s")), "");
    // The result carries its own length, so the NUL in the middle and the b after it survive.
    EXPECT_EQ(Str(VJsonGetString("{\"s\":\"a\\u0000b\"}", "s")), std::string("a\0b", 3));
}

TEST(Json, OutOfMemoryGivesCode14AndNoTree) {
    const std::string text = "{\"a\":[1,2,{\"b\":\"xyz\"}],\"c\":\"" + std::string(1000, 'q') + "\"}";
    for (int budget = 0; budget < 12; ++budget) {
        VJsonValue v;
        int code;
        {
            // The inner block ends the forced allocation failures before Clear and the assertions
            // run.
            vtest::VScopedAllocFailure failing(budget);
            code = VJsonValue::Parse(&v, text.c_str());
        }
        // A budget large enough for the whole parse leaves a tree that the test must release.
        // After a failure the value must be null, so no half-built tree is left to the caller.
        if (code == 0) {
            VJsonValue::Clear(&v);
            continue;
        }
        EXPECT_EQ(code, 14) << budget;
        EXPECT_EQ(v.kind, VJsonValue::kNull);
    }
}

TEST(Json, SetStringAndWipe) {
    VJsonValue v;
    VJsonValue::Init(&v);
    VJsonValue::SetString(&v, "abc", 3);
    EXPECT_STREQ(VJsonValue::String(&v), "abc");
    // Null with length 0 is a valid empty string and replaces "abc". Null with a nonzero length
    // has no bytes to copy, so the call below must leave the value as it was.
    VJsonValue::SetString(&v, nullptr, 0);
    EXPECT_EQ(v.kind, VJsonValue::kString);
    EXPECT_STREQ(VJsonValue::String(&v), "");
    VJsonValue::SetString(&v, nullptr, 5);  // ignored
    EXPECT_EQ(v.kind, VJsonValue::kString);
    VJsonValue::Clear(&v);
    VJsonDocument doc;
    ASSERT_EQ(doc.Parse("{\"key\":[\"secret\",{\"k\":\"pw\"}]}"), 0);
    VJsonValue::WipeStrings(doc.MutableRoot());
    const VJsonValue* arr = VJsonValue::Find(doc.Root(), "key");
    // Wiping overwrites the characters in place and keeps the tree, so all six bytes of "secret"
    // read as zero. Keys are not wiped, as the next line shows.
    EXPECT_EQ(std::memcmp(VJsonValue::String(VJsonValue::Item(arr, 0)), "\0\0\0\0\0\0", 6), 0);
    EXPECT_STREQ(VJsonValue::KeyAt(doc.Root(), 0), "key");
}

}  // namespace

namespace {

TEST(JsonFile, ReadLimitsAndAtomicWrites) {
    vtest::TempDir dir;
    const VString path(dir.File("state.json").c_str());
    ASSERT_TRUE(VAtomicWriteString(path, "{\"a\":1}"));
    // The text is exactly 7 bytes, so a limit of 7 reads it all. With 6 the result is empty, not a
    // shortened text that might be parsed by mistake.
    EXPECT_EQ(std::string(VReadTextFile(path, 7).Data()), "{\"a\":1}");
    EXPECT_TRUE(VReadTextFile(path, 6).IsEmpty());
    ASSERT_TRUE(VAtomicWriteBuffer(path, VByteBuffer::FromBytes("ab\0cd", 5)));
    VString cut = VReadTextFile(path, 100);
    // Five bytes were written, but the text read back ends at the NUL, leaving "ab".
    EXPECT_EQ(cut.Length(), 2);
    EXPECT_TRUE(VAtomicWriteString(path, VString("")));
    vtest::Bytes bytes;
    // Reads the raw bytes because VReadTextFile returns an empty string for an empty, an oversized
    // and a missing file alike. Only this shows that writing "" leaves an existing file of zero
    // length.
    ASSERT_TRUE(vtest::ReadFile(dir.File("state.json"), bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(VReadTextFile(path, 100).IsEmpty());
    EXPECT_FALSE(VAtomicWriteString(VString(), "x"));
    EXPECT_TRUE(VReadTextFile(VString(dir.File("missing").c_str()), 100).IsEmpty());
}

}  // namespace
