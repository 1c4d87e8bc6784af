// The open path's shortcuts give what the plain paths give: decoded object streams kept in a cache
// that drops slots by count and by bytes, and Type 1 font programs decoded only as far as their
// clear-text part.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfXref.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using pdftest::Num;
using pdftest::PdfBuilder;
using pdftest::Text;

std::string ZlibOrEmpty(const std::string& data) {
    uLongf size = compressBound(uLong(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  uLong(data.size()), 6) != Z_OK)
        return "";
    out.resize(size);
    return out;
}

constexpr int32_t kPerStream = 3;
int32_t ObjectNumber(int32_t stream, int32_t k) { return 10000 + stream * kPerStream + k; }

// A file of `streams` compressed object streams (objects 10..) of kPerStream arrays each (objects
// 10000..), listed by a cross-reference stream (/W [1 4 2], ISO 32000-1 §7.5.8). Stream `padded`
// puts white space worth the cache's bytes before its objects. decodedOnce: the decoded bytes of
// all object streams, each counted once.
std::string ObjectStreamFile(int32_t streams, int32_t padded, int64_t& decodedOnce) {
    std::string file = "%PDF-1.5\n";
    std::string rows;
    auto row = [&rows](int type, uint32_t f2, uint32_t f3) {
        rows += char(type);
        for (int shift = 24; shift >= 0; shift -= 8) rows += char((f2 >> shift) & 0xFF);
        rows += char((f3 >> 8) & 0xFF);
        rows += char(f3 & 0xFF);
    };
    decodedOnce = 0;
    for (int32_t s = 0; s < streams; ++s) {
        const int64_t padding = s == padded ? VPdfLimits::kObjectStreamCacheBytes : 0;
        std::string pairs;
        std::string bodies(size_t(padding), ' ');
        for (int32_t k = 0; k < kPerStream; ++k) {
            const int32_t number = ObjectNumber(s, k);
            pairs += Num(number) + " " + Num(int64_t(bodies.size())) + " ";
            bodies += "[" + Num(number) + " /S" + Num(s) + "]\n";
        }
        const std::string data = ZlibOrEmpty(pairs + bodies);
        decodedOnce += int64_t(pairs.size() + bodies.size());
        row(1, uint32_t(file.size()), 0);
        file += Num(10 + s) + " 0 obj\n<< /Length " + Num(int64_t(data.size())) +
                " /Filter /FlateDecode /Type /ObjStm /N " + Num(kPerStream) + " /First " +
                Num(int64_t(pairs.size())) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
    }
    for (int32_t s = 0; s < streams; ++s)
        for (int32_t k = 0; k < kPerStream; ++k) row(2, uint32_t(10 + s), uint32_t(k));
    const int32_t xrefNumber = 50000;
    const size_t xrefAt = file.size();
    row(1, uint32_t(xrefAt), 0);
    file += Num(xrefNumber) + " 0 obj\n<< /Type /XRef /W [1 4 2] /Size " + Num(xrefNumber + 1) +
            " /Index [10 " + Num(streams) + " 10000 " + Num(streams * kPerStream) + " " + Num(xrefNumber) +
            " 1] /Length " + Num(int64_t(rows.size())) + " >>\nstream\n" + rows +
            "\nendstream\nendobj\nstartxref\n" + Num(int64_t(xrefAt)) + "\n%%EOF\n";
    return file;
}

void ExpectObject(VPdfParser& parser, int32_t number) {
    const VPdfObject* value = parser.GetObject(number, 1);
    ASSERT_NE(value, nullptr) << number;
    ASSERT_TRUE(value->IsArray()) << number;
    ASSERT_EQ(value->itemCount, 2) << number;
    EXPECT_EQ(value->Item(0)->number, number);
    EXPECT_TRUE(value->Item(1)->IsName(("S" + Num((number - 10000) / kPerStream)).c_str())) << number;
}

// Objects fetched round by round over many streams: each stream is decoded once.
TEST(PdfLoadPath, ObjectStreamsAreDecodedOnce) {
    int64_t decodedOnce = 0;
    const std::string file = ObjectStreamFile(600, -1, decodedOnce);
    VPdfParser parser(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()));
    parser.ReadCrossReference();
    const int64_t before = parser.DecodedBytesTotal();
    for (int32_t k = 0; k < kPerStream; ++k)
        for (int32_t s = 0; s < 600; ++s) ExpectObject(parser, ObjectNumber(s, k));
    EXPECT_EQ(parser.DecodedBytesTotal() - before, decodedOnce);
}

// More streams than the cache has slots, one of them larger than the cache's bytes, fetched in an
// interleaved order: every object comes back with its own value.
TEST(PdfLoadPath, ObjectStreamCacheKeepsValuesAcrossEvictions) {
    constexpr int32_t kStreams = VPdfLimits::kObjectStreamCacheSlots + 6;
    int64_t decodedOnce = 0;
    const std::string file = ObjectStreamFile(kStreams, 7, decodedOnce);
    VPdfParser parser(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()));
    parser.ReadCrossReference();
    // Round by round, the later rounds shuffled; the large stream's objects come together in the
    // middle (each decoding of it empties the cache of all others).
    std::vector<int32_t> order;
    for (int32_t k = 0; k < kPerStream; ++k)
        for (int32_t s = 0; s < kStreams; ++s)
            if (s != 7) order.push_back(ObjectNumber(s, k));
    std::mt19937 random(7);
    std::shuffle(order.begin() + kStreams - 1, order.end(), random);
    for (int32_t k = 0; k < kPerStream; ++k) order.insert(order.begin() + kStreams + k, ObjectNumber(7, k));
    for (const int32_t number : order) ExpectObject(parser, number);
}

// A page shown in a font whose compressed Type 1 program holds the encoding in its clear-text part
// (/Length1 bytes) ahead of a long binary part.
std::string Type1Document(const std::string& fontFileDict, const std::string& programData) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                   "/Resources << /Font << /F1 5 0 R >> >> >>");
    b.AddStream(4, "", "BT /F1 10 Tf 10 100 Td (a:;=) Tj ET");
    b.AddObject(5, "<< /Type /Font /Subtype /Type1 /BaseFont /CMMI10 /FontDescriptor 6 0 R >>");
    b.AddObject(6, "<< /Type /FontDescriptor /FontName /CMMI10 /Flags 4 /FontFile 8 0 R >>");
    b.AddStream(8, fontFileDict, programData);
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

std::string PageText(const std::string& file) {
    VPdfFile doc;
    if (!doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()), "") ||
        doc.pages.Count() != 1)
        return "(not loaded)";
    std::string all;
    for (const VPdfTextRun& run : doc.pages[0].textRuns) all += Text(run.text);
    return all;
}

TEST(PdfLoadPath, Type1EncodingFromTheClearPartOfACompressedProgram) {
    const std::string clear = "%!PS-AdobeFont-1.0: CMMI10\n/Encoding 256 array\n0 1 255 {1 index exch "
                              "/.notdef put} for\ndup 58 /period put\ndup 59 /comma put\ndup 61 /slash put\n"
                              "readonly def\ncurrentfile eexec\n";
    std::string binary(200000, '\0');
    std::mt19937 random(3);
    for (char& c : binary) c = char(random());
    const std::string program = clear + binary;
    const std::string z = ZlibOrEmpty(program);
    const std::string length1 = "/Length1 " + Num(int64_t(clear.size())) + " /Length2 " +
                                Num(int64_t(binary.size())) + " /Length3 0 ";
    struct Case {
        const char* what;
        std::string dict;
        std::string data;
    };
    // The binary part cut short: the clear part still decodes and its encoding applies.
    std::string cut = z.substr(0, z.size() / 2);
    const Case cases[] = {
        {"prefix decode", length1 + "/Filter /FlateDecode", z},
        {"full decode through a filter array", length1 + "/Filter [/FlateDecode]", z},
        {"no /Length1: the whole program", "/Filter /FlateDecode", z},
        {"/Length1 past the end", "/Length1 999999999 /Filter /FlateDecode", z},
        // Beyond any integer: read as no length rather than converted out of range.
        {"/Length1 out of range", "/Length1 99999999999999999999999 /Filter /FlateDecode", z},
        {"uncompressed", length1, program},
        {"binary part damaged", length1 + "/Filter /FlateDecode", cut},
    };
    for (const Case& c : cases) EXPECT_EQ(PageText(Type1Document(c.dict, c.data)), "a.,/") << c.what;
    // A stream damaged inside the clear part gives no encoding at all.
    EXPECT_EQ(PageText(Type1Document(length1 + "/Filter /FlateDecode", z.substr(0, 20))), "a:;=");
}

}  // namespace
