// HPACK: the examples of RFC 7541 Appendix C, the encoder's chosen representations, the
// decoder's refusals, the fixed tables' digest, and a round trip both ways with python3-hpack.
#include "Net/Http/VHpack.h"

#include "Crypto/CryptoTestUtil.h"
#include "Crypto/VSha256.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using HpackFieldList = std::vector<std::pair<std::string, std::string>>;

std::string HpackTableText(const VHpackTable& table) {
    std::string out;
    for (int32_t j = 0; j < table.Count(); ++j)
        out += vtest::Str(table.Entry(j)->name) + ": " + vtest::Str(table.Entry(j)->value) + "\n";
    return out;
}

// Decodes a block into (name, value) pairs; false when the decoder refuses it.
bool HpackDecode(VHpackTable& table, const vtest::Bytes& block, HpackFieldList* out,
                 std::vector<bool>* sensitive = nullptr) {
    std::vector<VHpackField> fields(64);
    int32_t count = -1;
    if (!VHpackDecodeBlock(table, block.data(), int32_t(block.size()), fields.data(), 64, &count)) {
        EXPECT_EQ(count, 0);
        return false;
    }
    out->clear();
    for (int32_t i = 0; i < count; ++i) {
        out->emplace_back(vtest::Str(fields[i].name), vtest::Str(fields[i].value));
        if (sensitive) sensitive->push_back(fields[i].sensitive);
    }
    return true;
}

vtest::Bytes HpackEncode(VHpackTable& table, const HpackFieldList& fields, bool huffman,
                         const std::vector<bool>& sensitive = {}) {
    std::vector<uint8_t> buffer(1 << 16);
    int32_t position = 0;
    EXPECT_TRUE(VHpackWriteSizeUpdates(table, buffer.data(), int32_t(buffer.size()), position));
    for (size_t i = 0; i < fields.size(); ++i) {
        const bool indexAllowed = i >= sensitive.size() || !sensitive[i];
        EXPECT_TRUE(VHpackEncodeField(table, vtest::V(fields[i].first), vtest::V(fields[i].second),
                                      indexAllowed, huffman, buffer.data(), int32_t(buffer.size()),
                                      position));
    }
    return vtest::Bytes(buffer.begin(), buffer.begin() + position);
}

struct HpackExample {
    const char* section;
    HpackFieldList fields;
    const char* hex;
    int32_t tableSize;  // -1: the RFC shows no table
    std::vector<std::string> table;
};

const std::vector<HpackExample>& HpackExamples() {
    static const std::vector<HpackExample> examples = {
        {"C.2.1.",
         {{"custom-key", "custom-header"}},
         "400a637573746f6d2d6b65790d637573746f6d2d686561646572",
         55,
         {"custom-key: custom-header"}},
        {"C.2.2.", {{":path", "/sample/path"}}, "040c2f73616d706c652f70617468", -1, {}},
        {"C.2.3.", {{"password", "secret"}}, "100870617373776f726406736563726574", -1, {}},
        {"C.2.4.", {{":method", "GET"}}, "82", -1, {}},
        {"C.3.1.",
         {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}},
         "828684410f7777772e6578616d706c652e636f6d",
         57,
         {":authority: www.example.com"}},
        {"C.3.2.",
         {{":method", "GET"},
          {":scheme", "http"},
          {":path", "/"},
          {":authority", "www.example.com"},
          {"cache-control", "no-cache"}},
         "828684be58086e6f2d6361636865",
         110,
         {"cache-control: no-cache", ":authority: www.example.com"}},
        {"C.3.3.",
         {{":method", "GET"},
          {":scheme", "https"},
          {":path", "/index.html"},
          {":authority", "www.example.com"},
          {"custom-key", "custom-value"}},
         "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565",
         164,
         {"custom-key: custom-value", "cache-control: no-cache", ":authority: www.example.com"}},
        {"C.4.1.",
         {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}},
         "828684418cf1e3c2e5f23a6ba0ab90f4ff",
         57,
         {":authority: www.example.com"}},
        {"C.4.2.",
         {{":method", "GET"},
          {":scheme", "http"},
          {":path", "/"},
          {":authority", "www.example.com"},
          {"cache-control", "no-cache"}},
         "828684be5886a8eb10649cbf",
         110,
         {"cache-control: no-cache", ":authority: www.example.com"}},
        {"C.4.3.",
         {{":method", "GET"},
          {":scheme", "https"},
          {":path", "/index.html"},
          {":authority", "www.example.com"},
          {"custom-key", "custom-value"}},
         "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf",
         164,
         {"custom-key: custom-value", "cache-control: no-cache", ":authority: www.example.com"}},
        {"C.5.1.",
         {{":status", "302"},
          {"cache-control", "private"},
          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
          {"location", "https://www.example.com"}},
         "4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e1768747"
         "470733a2f2f7777772e6578616d706c652e636f6d",
         222,
         {"location: https://www.example.com", "date: Mon, 21 Oct 2013 20:13:21 GMT",
          "cache-control: private", ":status: 302"}},
        {"C.5.2.",
         {{":status", "307"},
          {"cache-control", "private"},
          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
          {"location", "https://www.example.com"}},
         "4803333037c1c0bf",
         222,
         {":status: 307", "location: https://www.example.com", "date: Mon, 21 Oct 2013 20:13:21 GMT",
          "cache-control: private"}},
        {"C.5.3.",
         {{":status", "200"},
          {"cache-control", "private"},
          {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
          {"location", "https://www.example.com"},
          {"content-encoding", "gzip"},
          {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}},
         "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d4153444"
         "a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273696f6e3d31",
         215,
         {"set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1", "content-encoding: gzip",
          "date: Mon, 21 Oct 2013 20:13:22 GMT"}},
        {"C.6.1.",
         {{":status", "302"},
          {"cache-control", "private"},
          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
          {"location", "https://www.example.com"}},
         "488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9a"
         "e82ae43d3",
         222,
         {"location: https://www.example.com", "date: Mon, 21 Oct 2013 20:13:21 GMT",
          "cache-control: private", ":status: 302"}},
        {"C.6.2.",
         {{":status", "307"},
          {"cache-control", "private"},
          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
          {"location", "https://www.example.com"}},
         "4883640effc1c0bf",
         222,
         {":status: 307", "location: https://www.example.com", "date: Mon, 21 Oct 2013 20:13:21 GMT",
          "cache-control: private"}},
        {"C.6.3.",
         {{":status", "200"},
          {"cache-control", "private"},
          {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
          {"location", "https://www.example.com"},
          {"content-encoding", "gzip"},
          {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}},
         "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b396"
         "0d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
         215,
         {"set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1", "content-encoding: gzip",
          "date: Mon, 21 Oct 2013 20:13:22 GMT"}},
    };
    return examples;
}

// One connection's table per group of examples: C.2.x each alone, C.3 to C.6 in sequence, the
// responses with a 256-byte table.
int HpackGroupOf(const std::string& section) {
    return section.rfind("C.2.", 0) == 0 ? 100 + section[4] : section[2];
}

TEST(Hpack, RfcExamplesDecode) {
    int group = 0;
    VHpackTable table;
    for (const HpackExample& ex : HpackExamples()) {
        SCOPED_TRACE(ex.section);
        if (HpackGroupOf(ex.section) != group) {
            group = HpackGroupOf(ex.section);
            table.Clear();
            table.SetMaxSize(ex.section[2] >= '5' ? 256 : 4096);
        }
        HpackFieldList fields;
        std::vector<bool> sensitive;
        ASSERT_TRUE(HpackDecode(table, ctest::FromHex(ex.hex), &fields, &sensitive));
        EXPECT_EQ(fields, ex.fields);
        EXPECT_EQ(sensitive[0], std::string(ex.section) == "C.2.3.");  // the never-indexed example
        if (ex.tableSize < 0) continue;
        EXPECT_EQ(table.Size(), ex.tableSize);
        std::string expected;
        for (const std::string& entry : ex.table) expected += entry + "\n";
        EXPECT_EQ(HpackTableText(table), expected);
    }
}

// Our encoder makes the RFC's choices except for set-cookie, which it never indexes (C.5.3 and
// C.6.3 put it in the table) and the never-indexed example (it sends such fields without indexing).
TEST(Hpack, RfcExamplesEncode) {
    int group = 0;
    VHpackTable table;
    for (const HpackExample& ex : HpackExamples()) {
        const std::string section = ex.section;
        if (section == "C.5.3." || section == "C.6.3.") continue;
        SCOPED_TRACE(section);
        if (HpackGroupOf(section) != group) {
            group = HpackGroupOf(section);
            table.Clear();
            table.SetMaxSize(section[2] >= '5' ? 256 : 4096);
        }
        const bool huffman = section[2] == '4' || section[2] == '6';
        const std::vector<bool> sensitive = {section == "C.2.2." || section == "C.2.3."};
        const vtest::Bytes block = HpackEncode(table, ex.fields, huffman, sensitive);
        std::string expected = ex.hex;
        if (section == "C.2.3.") expected[0] = '0';  // 0x10 never indexed becomes 0x00 without indexing
        EXPECT_EQ(ctest::ToHex(block.data(), block.size()), expected);
        if (ex.tableSize >= 0) {
            EXPECT_EQ(table.Size(), ex.tableSize);
        }
    }
}

TEST(Hpack, EncoderRepresentations) {
    struct Case {
        std::string name, value, hex;
        int32_t countAfter;
    };
    // One table through the whole list, in order.
    const std::vector<Case> cases = {
        {":method", "GET", "82", 0},
        {":scheme", "https", "87", 0},
        {"user-agent", "x", "7a0178", 1},
        {"user-agent", "x", "be", 1},
        {"cookie", "a=b", "0f1103613d62", 1},
        {"authorization", "Basic x", "0f0807426173696320 78", 1},
        {"x-new", "v", "4005782d6e65770176", 2},
        {"x-new", "v", "be", 2},
        {"x-new", "w", "7e0177", 3},
    };
    VHpackTable table;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.value);
        const vtest::Bytes block = HpackEncode(table, {{c.name, c.value}}, false);
        std::string hex = c.hex;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        EXPECT_EQ(ctest::ToHex(block.data(), block.size()), hex);
        EXPECT_EQ(table.Count(), c.countAfter);
    }
    EXPECT_EQ(vtest::Str(table.Entry(1)->name), "x-new");

    // A field that does not fit leaves the table and the position alone.
    uint8_t small[4];
    int32_t position = 1;
    EXPECT_FALSE(VHpackEncodeField(table, "x-other", "value", true, false, small, 4, position));
    EXPECT_EQ(position, 1);
    EXPECT_EQ(table.Count(), 3);
}

TEST(Hpack, TableSizesAndUpdates) {
    VHpackTable table;
    table.SetMaxSize(60);
    ASSERT_TRUE(table.Add("a", "b"));
    EXPECT_EQ(table.Size(), 34);
    // 29 bytes of name and value and 32 of overhead: larger than the table, which ends up empty.
    ASSERT_TRUE(table.Add(std::string(14, 'n').c_str(), std::string(15, 'v').c_str()));
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(table.Size(), 0);

    // Eviction from the oldest and a ring that grows past its first eight slots keep the order.
    table.SetMaxSize(4096);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(table.Add("k", std::to_string(i).c_str()));
    EXPECT_EQ(table.Count(), 40);
    EXPECT_EQ(vtest::Str(table.Entry(0)->value), "39");
    EXPECT_EQ(vtest::Str(table.Entry(39)->value), "0");
    table.SetMaxSize(35 * 3);  // "k" and a two-digit value: 35 bytes each
    EXPECT_EQ(table.Count(), 3);
    EXPECT_EQ(vtest::Str(table.Entry(2)->value), "37");

    // The encoder announces the smallest size since the last block, then the current one.
    VHpackTable encoder;
    encoder.RecordMaxSize(0);
    encoder.RecordMaxSize(1000);
    uint8_t out[16];
    int32_t position = 0;
    ASSERT_TRUE(VHpackWriteSizeUpdates(encoder, out, 16, position));
    EXPECT_EQ(ctest::ToHex(out, size_t(position)), "203fc907");
    position = 0;
    ASSERT_TRUE(VHpackWriteSizeUpdates(encoder, out, 16, position));
    EXPECT_EQ(position, 0);
    encoder.RecordMaxSize(4000);
    ASSERT_TRUE(VHpackWriteSizeUpdates(encoder, out, 16, position));
    // The pending minimum restarts at the size of the last block: the first update evicts nothing.
    EXPECT_EQ(ctest::ToHex(out, size_t(position)), "3fc9073f811f");
}

TEST(Hpack, Integers) {
    uint8_t out[8];
    EXPECT_EQ(VHpackEncodeInteger(0x00, 5, 10, out, 8), 1);  // RFC 7541 C.1.1
    EXPECT_EQ(out[0], 10);
    ASSERT_EQ(VHpackEncodeInteger(0xE0, 5, 1337, out, 8), 3);  // C.1.2
    EXPECT_EQ(ctest::ToHex(out, 3), "ff9a0a");
    ASSERT_EQ(VHpackEncodeInteger(0x00, 8, 42, out, 8), 1);  // C.1.3
    EXPECT_EQ(out[0], 42);
    EXPECT_EQ(VHpackEncodeInteger(0x00, 0, 1, out, 8), 0);
    EXPECT_EQ(VHpackEncodeInteger(0x00, 9, 1, out, 8), 0);
    EXPECT_EQ(VHpackEncodeInteger(0x00, 5, 1337, out, 2), 0);
    ASSERT_EQ(VHpackEncodeInteger(0x80, 7, 0xFFFFFFFFu, out, 8), 6);

    // The largest index decodes as an integer and fails as an index; one more overflows.
    VHpackTable table;
    HpackFieldList fields;
    EXPECT_FALSE(HpackDecode(table, vtest::Bytes(out, out + 6), &fields));
}

TEST(Hpack, DecoderRefusals) {
    const std::string big(0x100001, 'a');
    vtest::Bytes oversized = {0x40, 0x01, 'x', 0, 0, 0, 0};
    oversized.resize(3 + size_t(VHpackEncodeInteger(0x00, 7, uint32_t(big.size()), oversized.data() + 3, 4)));
    oversized.insert(oversized.end(), big.begin(), big.end());

    std::vector<uint8_t> manyFields(65, 0x82);
    std::vector<uint8_t> enoughFields(64, 0x82);
    struct Case {
        const char* what;
        vtest::Bytes block;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"size update 4096 first", {0x3F, 0xE1, 0x1F, 0x82}, true},
        {"two size updates first", {0x20, 0x3F, 0xE1, 0x1F, 0x82}, true},
        {"size update 4097", {0x3F, 0xE2, 0x1F}, false},
        {"size update after a field", {0x82, 0x20}, false},
        {"index 0", {0x80}, false},
        {"index past the tables", {0xBE}, false},
        {"name index past the tables", {0x7F, 0x00, 0x01, 'x'}, false},
        {"integer that never ends",
         {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
         false},
        {"integer above 2^32 - 1", {0xFF, 0x81, 0xFF, 0xFF, 0xFF, 0x0F}, false},
        {"integer cut short", {0xFF, 0x81}, false},
        {"string past the block", {0x40, 0x03, 'a', 'b'}, false},
        {"string of 1 MiB + 1", oversized, false},
        {"capital in a name", {0x40, 0x01, 'X', 0x01, 'v'}, false},
        {"space in a name", {0x40, 0x02, 'a', ' ', 0x01, 'v'}, false},
        {"DEL in a name", {0x40, 0x01, 0x7F, 0x01, 'v'}, false},
        {"empty name", {0x40, 0x00, 0x01, 'v'}, false},
        {"LF in a value", {0x40, 0x01, 'a', 0x02, 'v', '\n'}, false},
        {"CR in a value", {0x40, 0x01, 'a', 0x02, 'v', '\r'}, false},
        {"NUL in a value", {0x40, 0x01, 'a', 0x02, 'v', 0x00}, false},
        {"pseudo-header after a field", {0x40, 0x01, 'a', 0x01, 'v', 0x84}, false},
        {"connection field",
         {0x40, 0x0A, 'c', 'o', 'n', 'n', 'e', 'c', 't', 'i', 'o', 'n', 0x01, 'v'},
         false},
        {"upgrade field", {0x00, 0x07, 'u', 'p', 'g', 'r', 'a', 'd', 'e', 0x01, 'v'}, false},
        {"te: gzip", {0x00, 0x02, 't', 'e', 0x04, 'g', 'z', 'i', 'p'}, false},
        {"te: Trailers", {0x00, 0x02, 't', 'e', 0x08, 'T', 'r', 'a', 'i', 'l', 'e', 'r', 's'}, true},
        {"Huffman padding of 8 bits", {0x40, 0x01, 'a', 0x82, 0x1F, 0xFF}, false},
        {"Huffman padding with a zero bit", {0x40, 0x01, 'a', 0x81, 0x1E}, false},  // '0' is 00000, then 110
        {"Huffman end-of-string code", {0x40, 0x01, 'a', 0x84, 0xFF, 0xFF, 0xFF, 0xFC}, false},
        {"Huffman 'a' with 3 one bits", {0x40, 0x01, 'a', 0x81, 0x1F}, true},
        {"64 fields", enoughFields, true},
        {"65 fields", manyFields, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VHpackTable table;
        HpackFieldList fields;
        EXPECT_EQ(HpackDecode(table, c.block, &fields), c.accepted);
    }
}

// The codes and the static table the program holds, read back through the coder, hashed as the
// generator hashes them.
TEST(Hpack, FixedTablesDigest) {
    VSha256 sha;
    VSha256::Init(&sha);
    for (int symbol = 0; symbol < 256; ++symbol) {
        // Eight copies fill whole bytes: no padding, so the coded bits are eight times the code.
        const VByteBuffer coded = VHpackHuffmanEncode(VString(std::string(8, char(symbol)).data(), 8));
        const uint32_t length = coded.Size();
        uint64_t code = 0;
        for (uint32_t i = 0; i < (length + 7) / 8; ++i) code = (code << 8) | coded.At(i);
        code >>= ((length + 7) / 8) * 8 - length;
        const uint8_t record[5] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16),
                                   uint8_t(code >> 24), uint8_t(length)};
        VSha256::Update(&sha, record, 5);
    }
    const uint8_t eos[5] = {0xFF, 0xFF, 0xFF, 0x3F, 30};
    VSha256::Update(&sha, eos, 5);
    VHpackTable table;
    for (int index = 1; index <= 61; ++index) {
        HpackFieldList fields;
        // A received transfer-encoding field is refused, even from the static table.
        ASSERT_EQ(HpackDecode(table, {uint8_t(0x80 | index)}, &fields), index != 57);
        if (index == 57) fields = {{"transfer-encoding", ""}};
        const std::string record = fields[0].first + '\0' + fields[0].second + '\0';
        VSha256::Update(&sha, record.data(), int32_t(record.size()));
    }
    VSha256::Final(&sha);
    EXPECT_EQ(ctest::ToHex(sha.state, 32),
              "0b28b61f9dbe1429e86ff319b9f4a632c7b863f9f65006e5b9e807fe8c5800dc");
}

TEST(Hpack, HuffmanEveryByteRoundTrips) {
    std::string text;
    for (int i = 0; i < 256; ++i) text += char(i);
    for (int shift = 0; shift < 8; ++shift) {
        const std::string t = text.substr(size_t(shift));
        const VByteBuffer coded = VHpackHuffmanEncode(vtest::V(t));
        std::vector<uint8_t> out(t.size() * 2 + 32);
        int32_t n = -1;
        ASSERT_TRUE(
            VHpackHuffmanDecode(coded.Data(), int32_t(coded.Size()), out.data(), int32_t(out.size()), &n));
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), t);
    }
    // Output that does not fit fails.
    const VByteBuffer coded = VHpackHuffmanEncode("www.example.com");
    uint8_t out[14];
    int32_t n = 0;
    EXPECT_FALSE(VHpackHuffmanDecode(coded.Data(), int32_t(coded.Size()), out, 14, &n));
}

// Field lists in connection order, with table size changes and some never-indexed fields, coded
// by us and decoded by python3-hpack, and coded by it (with its Huffman strings) and decoded by us.
void HpackRoundTripWithPython(int lists) {
    VTEST_REQUIRE_TOOL("/usr/bin/python3");
    const vtest::ToolResult probe = vtest::RunTool({"/usr/bin/python3", "-c", "import hpack"});
    if (probe.exitCode != 0) GTEST_SKIP() << "python3-hpack is not installed";

    std::mt19937 rng(20261216);
    const std::vector<std::string> names = {"accept",
                                            "accept-encoding",
                                            "user-agent",
                                            "cookie",
                                            "authorization",
                                            "content-type",
                                            "x-trace-id",
                                            "x-a",
                                            "cache-control",
                                            "referer",
                                            "if-none-match",
                                            "set-cookie",
                                            "x-long-header-name-for-tests"};
    const std::vector<std::string> values = {"", "gzip, deflate", "text/html", "*/*", "no-cache", "GET"};
    auto randomValue = [&rng, &values]() {
        if (rng() % 3 == 0) return values[rng() % values.size()];
        std::string v(rng() % 40, ' ');
        for (char& c : v) c = char(0x20 + rng() % 95);
        if (rng() % 8 == 0) v += "\xC3\xA9\xE2\x82\xAC";  // bytes above 0x7F pass through
        return v;
    };
    VHpackTable encoder;
    std::vector<HpackFieldList> all;
    std::vector<std::vector<bool>> allSensitive;
    std::ostringstream input;
    for (int i = 0; i < lists; ++i) {
        int32_t tableSize = -1;
        if (rng() % 10 == 0) {
            tableSize = int32_t(rng() % 4097);
            encoder.RecordMaxSize(tableSize);
        }
        HpackFieldList fields = {{":method", "GET"}, {":path", "/" + std::to_string(rng() % 50)}};
        std::vector<bool> sensitive = {false, false};
        const int n = int(rng() % 12);
        for (int k = 0; k < n; ++k) {
            fields.emplace_back(names[rng() % names.size()], randomValue());
            // Never-indexed fields get values seen nowhere else: an encoder may send a field it
            // finds in a table as an index, which carries no mark.
            sensitive.push_back(rng() % 6 == 0);
            if (sensitive.back()) fields.back().second += "#" + std::to_string(i) + "." + std::to_string(k);
        }
        const vtest::Bytes block = HpackEncode(encoder, fields, rng() % 2 == 0, sensitive);
        input << ctest::ToHex(block.data(), block.size()) << ' ' << tableSize;
        for (size_t k = 0; k < fields.size(); ++k) {
            input << ' ' << (sensitive[k] ? 's' : 'f')
                  << ctest::ToHex(reinterpret_cast<const uint8_t*>(fields[k].first.data()),
                                  fields[k].first.size())
                  << ':'
                  << ctest::ToHex(reinterpret_cast<const uint8_t*>(fields[k].second.data()),
                                  fields[k].second.size());
        }
        input << '\n';
        all.push_back(std::move(fields));
        allSensitive.push_back(std::move(sensitive));
    }
    // Python decodes our block and prints its fields, then encodes the same list with its own
    // encoder (table size changes included) and prints that block.
    const char* script = "import sys\n"
                         "from hpack import Decoder, Encoder, HeaderTuple, NeverIndexedHeaderTuple\n"
                         "d = Decoder(); d.max_allowed_table_size = 65536; d.max_header_list_size = 1 << 20\n"
                         "e = Encoder()\n"
                         "for line in sys.stdin:\n"
                         "    parts = line.split()\n"
                         "    ours, size, fields = bytes.fromhex(parts[0]), int(parts[1]), parts[2:]\n"
                         "    got = d.decode(ours, raw=True)\n"
                         "    out = ' '.join(('s' if isinstance(h, NeverIndexedHeaderTuple) else 'f') + "
                         "h[0].hex() + ':' + h[1].hex() for h in got)\n"
                         "    if size >= 0: e.header_table_size = size\n"
                         "    lst = []\n"
                         "    for f in fields:\n"
                         "        n, v = f[1:].split(':')\n"
                         "        t = NeverIndexedHeaderTuple if f[0] == 's' else HeaderTuple\n"
                         "        lst.append(t(bytes.fromhex(n), bytes.fromhex(v)))\n"
                         "    sys.stdout.write(out + '|' + e.encode(lst, huffman=True).hex() + '\\n')\n";
    const std::string in = input.str();
    const vtest::ToolResult r =
        vtest::RunTool({"/usr/bin/python3", "-c", script}, vtest::Bytes(in.begin(), in.end()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream out(vtest::OutText(r));
    VHpackTable decoder;
    int failures = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(out, line)) << "list " << i;
        const size_t bar = line.find('|');
        ASSERT_NE(bar, std::string::npos);
        // Python's reading of our block: the fields, and the never-indexed mark where we sent
        // none (we send credentials without indexing, which it reports as plain fields).
        std::string expected;
        for (size_t k = 0; k < all[i].size(); ++k) {
            if (!expected.empty()) expected += ' ';
            expected += 'f' +
                        ctest::ToHex(reinterpret_cast<const uint8_t*>(all[i][k].first.data()),
                                     all[i][k].first.size()) +
                        ':' +
                        ctest::ToHex(reinterpret_cast<const uint8_t*>(all[i][k].second.data()),
                                     all[i][k].second.size());
        }
        if (line.substr(0, bar) != expected && ++failures <= 3)
            ADD_FAILURE() << "python read list " << i << " as " << line.substr(0, bar);
        HpackFieldList fields;
        std::vector<bool> sensitive;
        if (!HpackDecode(decoder, ctest::FromHex(line.substr(bar + 1)), &fields, &sensitive)) {
            if (++failures <= 3) ADD_FAILURE() << "we refused python's block for list " << i;
            continue;
        }
        if ((fields != all[i] || sensitive != allSensitive[i]) && ++failures <= 3) {
            std::string diff;
            for (size_t k = 0; k < std::max(fields.size(), all[i].size()); ++k) {
                if (k < fields.size() && k < all[i].size() && fields[k] == all[i][k] &&
                    sensitive[k] == allSensitive[i][k])
                    continue;
                diff += " [" + std::to_string(k) + "] ours " +
                        (k < fields.size()
                             ? fields[k].first + "=" + fields[k].second + (sensitive[k] ? "(s)" : "")
                             : "-") +
                        " want " +
                        (k < all[i].size()
                             ? all[i][k].first + "=" + all[i][k].second + (allSensitive[i][k] ? "(s)" : "")
                             : "-");
            }
            ADD_FAILURE() << "we read python's block for list " << i << " differently:" << diff;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(Hpack, RoundTripWithPython) { HpackRoundTripWithPython(1000); }
TEST(HpackLong, RoundTripWithPython) { HpackRoundTripWithPython(10000); }

}  // namespace
