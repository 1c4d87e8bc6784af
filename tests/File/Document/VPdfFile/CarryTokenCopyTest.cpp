// The carrying writer copies an object that needs only its references renumbered token by token
// from its source bytes. A merge of tricky objects (at byte offsets, inside an object stream, and
// again at offsets where destination and field names clash) must read back with the same values,
// the same numbering and the same object count as the tree path (every object parsed into values
// and written from them) gives.
#include "File/Document/VPdfFile/VPdfCarryWriter.h"
#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfXref.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using pdftest::PdfBuilder;

struct Case {
    const char* what;
    const char* body;
};
// Objects 10 .. 10 + n - 1, listed in that order in the page's /Extra.
const Case kCases[] = {
    {"escapes and nested parentheses", R"((a \(b (c) d\) \\ \n\t\101\0537 \
continued))"},
    {"hex strings with spaces and an odd digit", "[<48 65 6c6C6f> <414> <> <00FF20>]"},
    {"long strings copied as they stand", nullptr},
    {"names with #xx", "[/A#20B /Lime#2FGreen /x#23y /Plain]"},
    {"R inside strings and names", "[(5 0 R) /R (R) 3 0 R <35203020 52>]"},
    {"nested arrays and dictionaries", "<< /Deep [[[<< /K [1 2 [3 [4 5 0 R]]] >>]]] /E [] /F <<>> >>"},
    {"a reference split across lines and comments", "[3\n0 % a comment ) ( [\nR 12\r\n0\rR]"},
    {"numbers of every form", "[+5 -.5 3. 007 12345678901 0.25 -17 1 2 3]"},
    {"a key given twice", "<< /K 40 0 R /J 1 /K 10 0 R >>"},
    {"a key given twice, once escaped", "<< /K 40 0 R /#4B 10 0 R >>"},
    {"a comment inside a dictionary, % in a string", "<< /A 1 % x ] >>\n /B (50% off) /C /D#25 >>"},
    {"booleans and null beside delimiters", "[true false null/N(s)true<00>null]"},
    {"a destination string renamed on a clash", "<< /Type /Annot /Subtype /Link /Dest (dup) >>"},
    {"a go-to action's string renamed on a clash", "<< /A << /S /GoTo /D (dup) >> /Rect [0 0 1 1] >>"},
    {"destination strings of no named destination", "<< /Dest (other) /A << /S /GoTo /D <6F74686572> >> >>"},
    {"a destination given by a name", "<< /Dest /dup /Other /dup >>"},
    {"a raw carriage return inside a string", "(line\r\nbreak)"},
    {"a name with #00 and a bad escape", "[/Bad#00Name /Odd#zz]"},
    {"references to a missing object and the page", "[999 0 R 3 0 R 0 0 R]"},
    {"a form field renamed on a clash", "<< /FT /Tx /T (field) /Rect [0 0 9 9] /Subtype /Widget >>"},
    {"a stream whose length is an object",
     "<< /Length 40 0 R /Type /Foo /Ref 10 0 R >>\nstream\nhello\nendstream"},
    {"a stream with a direct length",
     "<< /Type /Foo /Length 5 /Ref 10 0 R /Deep [11 0 R] >>\r\nstream\r\nhello\nendstream"},
    {"a stream whose length misses its end", "<< /Length 3 /Ref 10 0 R >>\nstream\nhello\nendstream"},
    {"a dictionary with a length, no stream", "<< /Length 5 /Ref 11 0 R >>"},
    {"an integer too large for a reference", "[12345678901 0 R]"},
    {"sixth decimal and past it", "[0.1234567 0.5]"},
};
constexpr int32_t kCaseCount = int32_t(sizeof kCases / sizeof kCases[0]);
constexpr int32_t kPastSixth = kCaseCount - 1;  // written as it stands only by the token copy

// Past the length up to which strings are written again from their bytes: an escaped literal
// of 900 bytes and a hex string of 600 printable bytes.
std::string Body(int32_t i) {
    if (kCases[i].body != nullptr) return kCases[i].body;
    std::string literal, hex;
    for (int k = 0; k < 300; ++k) {
        literal += "a\\(";
        hex += "41 ";
    }
    return "[(" + literal + ") <" + hex + ">]";
}

int32_t CaseIndex(const std::string& what) {
    for (int32_t i = 0; i < kCaseCount; ++i)
        if (what == kCases[i].what) return i;
    return -1;
}

bool IsStreamCase(int32_t i) { return Body(i).find("stream") != std::string::npos; }

// One page whose /Extra lists the cases; a named destination (dup) and a field (field) that a
// second copy of the file clashes with. With objectStream, the cases other than the stream sit in
// an object stream and the table is a stream.
std::string Source(bool objectStream) {
    PdfBuilder b;
    const int32_t field = 10 + CaseIndex("a form field renamed on a clash");
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /Names << /Dests << /Names [(dup) [3 0 R /Fit]] >> >> "
                   "/AcroForm << /Fields [" +
                       std::to_string(field) + " 0 R] >> >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    std::string extra;
    for (int32_t i = 0; i < kCaseCount; ++i) extra += std::to_string(10 + i) + " 0 R ";
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Extra [" + extra + "] >>");
    b.AddObject(40, "5");
    std::vector<std::pair<int32_t, std::string>> packed;
    for (int32_t i = 0; i < kCaseCount; ++i) {
        if (objectStream && !IsStreamCase(i)) packed.push_back({10 + i, Body(i)});
        else b.AddObject(10 + i, Body(i));
    }
    if (!objectStream) {
        b.FinishClassic("/Root 1 0 R");
        return b.File();
    }
    std::string dict;
    const std::string data = PdfBuilder::ObjectStreamData(packed, dict);
    b.AddStream(50, dict, data);
    std::map<int32_t, std::pair<int32_t, int32_t>> compressed;
    for (size_t k = 0; k < packed.size(); ++k) compressed[packed[k].first] = {50, int32_t(k)};
    b.FinishStream(60, "/Root 1 0 R", compressed);
    return b.File();
}

struct Output {
    int32_t objects = 0;
    std::vector<std::vector<std::string>> cases;  // per page, per case: the value (and stream bytes)
    std::vector<double> pastSixth;                // per page: the first number of that case
};

// Writes the merge of the three sources with the token copy on or off and reads it back.
Output Merge(const std::vector<std::string>& files, bool tokenCopy) {
    std::vector<VPdfCarrySource> sources(files.size());
    std::vector<VPdfCarrySource*> pointers;
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(sources[i].Open(reinterpret_cast<const uint8_t*>(files[i].data()), int32_t(files[i].size()),
                                  nullptr),
                  VPdfCarryStatus::kOk);
        pointers.push_back(&sources[i]);
    }
    VPdfCarryWriter writer(pointers.data(), int32_t(pointers.size()));
    for (int32_t i = 0; i < int32_t(files.size()); ++i) EXPECT_TRUE(writer.AddAllPages(i));
    const bool before = VPdfCarrySetTokenCopyForTesting(tokenCopy);
    VByteBuffer pdf;
    VPdfCarryReport report;
    const VPdfCarryStatus status = writer.WriteToBuffer(pdf, VPdfCarryOptions(), &report);
    VPdfCarrySetTokenCopyForTesting(before);
    EXPECT_EQ(status, VPdfCarryStatus::kOk);
    EXPECT_EQ(report.renamedDestinations, 2);  // dup in the second and third sources
    EXPECT_EQ(report.renamedFields, 2);

    Output result;
    VPdfParser parser(pdf.Data(), int32_t(pdf.Size()));
    (void)parser.ReadCrossReference(false);
    result.objects = parser.XrefCount();
    const VPdfObject* catalog = parser.Resolve(parser.trailer.DictFind("Root"));
    const VPdfObject* pages = catalog != nullptr ? parser.Resolve(catalog->DictFind("Pages")) : nullptr;
    const VPdfObject* kids = pages != nullptr ? parser.Resolve(pages->DictFind("Kids")) : nullptr;
    for (int32_t p = 0; kids != nullptr && p < kids->Count(); ++p) {
        const VPdfObject* page = parser.Resolve(kids->Item(p));
        const VPdfObject* extra = page != nullptr ? parser.Resolve(page->DictFind("Extra")) : nullptr;
        std::vector<std::string> values;
        for (int32_t i = 0; extra != nullptr && i < extra->Count(); ++i) {
            const VPdfObject* value = parser.Resolve(extra->Item(i));
            std::string text = value != nullptr ? value->Serialize().Data() : "(missing)";
            if (value != nullptr && value->IsStream()) {
                const VByteBuffer data = parser.LoadStreamData(*value);
                text += " stream " + std::string(reinterpret_cast<const char*>(data.Data()), data.Size());
            }
            values.push_back(text);
            if (i == kPastSixth)
                result.pastSixth.push_back(value != nullptr && value->IsArray() ? value->Item(0)->number
                                                                                : -1);
        }
        result.cases.push_back(values);
    }
    return result;
}

TEST(PdfCarryTokenCopy, MergeReadsBackAsTheTreePathWrites) {
    const std::string offsets = Source(false), packed = Source(true);
    ASSERT_NE(offsets.find("/Extra"), std::string::npos);
    // First source: as it stands; second (in an object stream) and third: names renamed.
    const std::vector<std::string> files = {offsets, packed, offsets};
    const Output copied = Merge(files, true), tree = Merge(files, false);
    ASSERT_EQ(tree.cases.size(), 3u);
    ASSERT_EQ(copied.cases.size(), 3u);
    EXPECT_EQ(copied.objects, tree.objects) << "an object carried that the tree path leaves out";
    const char* const kSources[] = {"at offsets", "in an object stream, renamed", "at offsets, renamed"};
    for (size_t p = 0; p < 3; ++p) {
        ASSERT_EQ(tree.cases[p].size(), size_t(kCaseCount));
        ASSERT_EQ(copied.cases[p].size(), size_t(kCaseCount));
        for (int32_t i = 0; i < kCaseCount; ++i) {
            if (i == kPastSixth) continue;
            EXPECT_EQ(copied.cases[p][i], tree.cases[p][i]) << kCases[i].what << ", " << kSources[p];
        }
        // The token copy took these objects: the tree path writes six decimals, the copy the
        // number as it stands.
        ASSERT_EQ(copied.pastSixth.size(), 3u);
        EXPECT_EQ(copied.pastSixth[p], 0.1234567) << kSources[p];
        EXPECT_EQ(tree.pastSixth[p], 0.123457) << kSources[p];
    }
    // The clashing destination is renamed in the later sources ("dup_3", "dup_2" in hex).
    const int32_t link = CaseIndex("a destination string renamed on a clash"),
                  action = CaseIndex("a go-to action's string renamed on a clash");
    EXPECT_NE(tree.cases[2][link].find("<6475705F33>"), std::string::npos) << tree.cases[2][link];
    EXPECT_NE(tree.cases[1][action].find("<6475705F32>"), std::string::npos) << tree.cases[1][action];
}

}  // namespace
