// Cross-reference reading, object access and the whole-file scan, on small files built in memory.
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfXref.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using pdftest::Bytes;
using pdftest::Text;

using pdftest::Num;
using pdftest::PdfBuilder;

struct Loaded {
    std::string file;
    std::unique_ptr<VPdfParser> parser;
};

Loaded Load(const std::string& file, bool scan = true) {
    Loaded l{file, nullptr};
    l.parser.reset(new VPdfParser(reinterpret_cast<const uint8_t*>(l.file.data()), int32_t(l.file.size())));
    if (scan) {
        l.parser->ReadCrossReference();
    } else {
        const int32_t at = l.parser->FindStartXref();
        if (at > 0) l.parser->ReadXrefTable(at, 0);
    }
    return l;
}

double NumberOf(VPdfParser& p, int32_t n) {
    const VPdfObject* v = p.GetObject(n, 1);
    return v != nullptr && v->IsNumber() ? v->number : -1;
}

TEST(PdfXref, ClassicTableAndTrailer) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog >>");
    b.AddObject(2, "42");
    b.AddStream(3, "", "hello");
    b.FinishClassic("/Root 1 0 R");
    Loaded l = Load(b.File(), false);
    VPdfParser& p = *l.parser;
    EXPECT_EQ(p.XrefCount(), 3);
    EXPECT_EQ(NumberOf(p, 2), 42);
    ASSERT_TRUE(p.trailer.IsDictionary());
    EXPECT_EQ(p.trailer.DictFind("Root")->refNumber, 1);
    const VPdfObject* stream = p.GetObject(3, 1);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->IsStream());
    EXPECT_EQ(Bytes(p.LoadStreamData(*stream)), "hello");
    EXPECT_EQ(stream->ownerNumber, 3);
    EXPECT_EQ(p.GetObject(9, 1), nullptr);
    EXPECT_EQ(p.GetObject(2, VPdfLimits::kMaxFetchDepth + 1), nullptr);
}

TEST(PdfXref, WrongStartxrefLoadsThroughTheScan) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog >>");
    b.AddObject(2, "7");
    b.FinishClassic("/Root 1 0 R");
    std::string file = b.File();
    const size_t at = file.rfind("startxref\n");
    file = file.substr(0, at) + "startxref\n999999\n%%EOF\n";
    Loaded l = Load(file);
    EXPECT_EQ(NumberOf(*l.parser, 2), 7);
    EXPECT_EQ(l.parser->trailer.DictFind("Root")->refNumber, 1);
}

TEST(PdfXref, FreeAndUnusableEntries) {
    // Object 2 is free, object 3's offset is 0, object 4's offset lies past the end.
    std::string body = "%PDF-1.4\n";
    const int32_t one = int32_t(body.size());
    body += "1 0 obj 11 endobj\n";
    const int32_t xref = int32_t(body.size());
    char rows[200];
    snprintf(rows, sizeof rows,
             "xref\n0 5\n0000000000 65535 f \n%010d 00000 n \n0000000000 00000 f \n"
             "0000000000 00000 n \n0099999999 00000 n \n",
             one);
    body += rows;
    body += "trailer << /Size 5 >>\nstartxref\n" + Num(xref) + "\n%%EOF\n";
    Loaded l = Load(body, false);
    VPdfParser& p = *l.parser;
    EXPECT_EQ(p.FindXrefEntry(2), nullptr);  // an "f" entry creates nothing
    ASSERT_NE(p.FindXrefEntry(3), nullptr);  // an unusable "n" entry is created but stays unset
    EXPECT_EQ(p.FindXrefEntry(3)->type, kVPdfXrefFree);
    EXPECT_EQ(p.FindXrefEntry(4)->type, kVPdfXrefFree);
    EXPECT_EQ(NumberOf(p, 1), 11);
    EXPECT_EQ(p.GetObject(3, 1), nullptr);
}

// Table rows in the usual twenty-byte form and in the spellings readers meet besides (other line
// ends, short or padded numbers, a generation, an offset past 32 bits, a type run on) read alike.
TEST(PdfXref, ClassicRowsOfEverySpelling) {
    struct Case {
        const char* row;  // %d takes the object's offset
        int32_t type;
        int32_t generation;
    };
    const Case cases[] = {
        {"%010d 00000 n \n", kVPdfXrefOffset, 0},
        {"%010d 00000 n\r\n", kVPdfXrefOffset, 0},
        {"%010d 00000 n\n", kVPdfXrefOffset, 0},
        {"%d 0 n\n", kVPdfXrefOffset, 0},
        {"%010d  00000 n \n", kVPdfXrefOffset, 0},
        {"%010d 00007 n \n", kVPdfXrefOffset, 7},
        {"%010d 00000 nx\n", -1, 0},
        {"%010d 00000 f \n", -1, 0},
        {"99999%05d 00000 n \n", kVPdfXrefFree, 0},
        {"%010d 0000a n \n", kVPdfXrefOffset, 0},
    };
    for (const Case& c : cases) {
        std::string body = "%PDF-1.4\n";
        const int32_t one = int32_t(body.size());
        body += "1 0 obj 11 endobj\n";
        const int32_t xref = int32_t(body.size());
        char row[64];
        snprintf(row, sizeof row, c.row, one);
        body += "xref\n1 1\n" + std::string(row) + "trailer";
        body += " << /Size 2 >>\nstartxref\n" + Num(xref) + "\n%%EOF\n";
        Loaded l = Load(body, false);
        const VPdfXrefEntry* entry = l.parser->FindXrefEntry(1);
        if (c.type < 0) {
            EXPECT_EQ(entry, nullptr) << c.row;
            continue;
        }
        ASSERT_NE(entry, nullptr) << c.row;
        EXPECT_EQ(entry->type, c.type) << c.row;
        if (c.type != kVPdfXrefOffset) continue;
        EXPECT_EQ(entry->location, one) << c.row;
        EXPECT_EQ(entry->generation, c.generation) << c.row;
    }
}

TEST(PdfXref, IncrementalUpdateNewestWins) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog >>");
    b.AddObject(5, "1");
    b.FinishClassic("/Root 1 0 R /Info 9 0 R");
    const int32_t newer = b.AddObject(5, "2");
    b.FinishClassic("/Root 1 0 R");
    for (bool scan : {false, true}) {
        Loaded l = Load(b.File(), scan);
        EXPECT_EQ(NumberOf(*l.parser, 5), 2);
        EXPECT_EQ(l.parser->FindXrefEntry(5)->location, newer);
        // Keys of the older trailer that the newer one lacks are kept.
        EXPECT_EQ(l.parser->trailer.DictFind("Info")->refNumber, 9);
    }
}

TEST(PdfXref, ObjectsOnlyInOlderSectionsAreFoundByTheScan) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog >>");
    b.AddObject(6, "66");
    b.FinishClassic("/Root 1 0 R");
    std::string file = b.File();
    // The newer section forgets the older one: no /Prev.
    const int32_t at = int32_t(file.size());
    file += "xref\n0 1\n0000000000 65535 f \ntrailer << /Size 2 /Root 1 0 R >>\nstartxref\n" + Num(at) +
            "\n%%EOF\n";
    EXPECT_EQ(Load(file, false).parser->FindXrefEntry(6), nullptr);
    EXPECT_EQ(NumberOf(*Load(file).parser, 6), 66);
}

TEST(PdfXref, ScanLastHeaderWinsAndLimits) {
    const std::string file =
        "%PDF-1.4\n3 0 obj 1 endobj\n%3 0 obj 2 endobj\n3 0 obj 3 endobj\n"
        "500001 0 obj 4 endobj\n500000 0 obj 5 endobj\nx4 0 obj 6 endobj 7 0 objx 8 endobj\n"
        "trailer << /Size 9 >>\n";
    Loaded l = Load(file);
    VPdfParser& p = *l.parser;
    EXPECT_EQ(NumberOf(p, 3), 3);
    EXPECT_EQ(p.FindXrefEntry(500001), nullptr);
    EXPECT_EQ(NumberOf(p, 500000), 5);
    EXPECT_EQ(p.FindXrefEntry(4), nullptr);  // "x4" is not a header start
    EXPECT_EQ(p.FindXrefEntry(7), nullptr);  // "objx" is not the keyword
    EXPECT_EQ(p.trailer.DictFind("Size")->number, 9);
    // A header swallowed by a comment still counts: the scan does not read comments.
    EXPECT_EQ(p.HighestObjectNumber(), 500000);
}

// A number that only looks like the start of a header ("object 4" in a comment, then a line
// break) must not hide a real header that begins at the next number.
TEST(PdfXref, ScanFindsAHeaderRightAfterABrokenPattern) {
    const std::string file =
        "%PDF-1.4\n4 0 obj 1 endobj\n% reuse object 4\n4 1 obj 2 endobj\n12 7 9 0 obj 3 endobj\n"
        "trailer << /Size 10 >>\n";
    Loaded l = Load(file);
    VPdfParser& p = *l.parser;
    const VPdfXrefEntry* four = p.FindXrefEntry(4);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(four->generation, 1);
    EXPECT_EQ(NumberOf(p, 4), 2);
    EXPECT_EQ(NumberOf(p, 9), 3);
    EXPECT_EQ(p.FindXrefEntry(12), nullptr);
    EXPECT_EQ(p.FindXrefEntry(7), nullptr);
}

// The scan finds headers from their "obj" keyword; it must find exactly what a plain forward
// reading byte by byte finds (written out here as the oracle): the same numbers, generations and
// offsets in the same order, on random text dense in digits, white space and keyword pieces.
struct ScanHeader {
    int32_t number;
    int32_t generation;
    int32_t offset;
};

std::vector<ScanHeader> ForwardScan(const std::string& text) {
    std::vector<ScanHeader> out;
    const auto* d = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = int32_t(text.size());
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    int32_t pos = 0;
    while (n - pos >= 7) {
        const uint8_t c = d[pos];
        if (c < '1' || c > '9' || (pos > 0 && VPdfIsRegular(d[pos - 1]))) {
            ++pos;
            continue;
        }
        int32_t p = pos;
        int64_t number = 0;
        while (p < n && digit(d[p]) && number <= VPdfLimits::kMaxScanObjectNumber)
            number = number * 10 + (d[p++] - '0');
        const int32_t numberEnd = p;
        bool matched = false;
        int64_t generation = 0;
        if (number <= VPdfLimits::kMaxScanObjectNumber && p < n && VPdfIsWhitespace(d[p])) {
            while (p < n && VPdfIsWhitespace(d[p])) ++p;
            const int32_t generationStart = p;
            while (p < n && digit(d[p]) && generation <= VPdfLimits::kMaxGeneration)
                generation = generation * 10 + (d[p++] - '0');
            if (p > generationStart && generation <= VPdfLimits::kMaxGeneration && p < n &&
                VPdfIsWhitespace(d[p])) {
                while (p < n && VPdfIsWhitespace(d[p])) ++p;
                if (p + 3 <= n && d[p] == 'o' && d[p + 1] == 'b' && d[p + 2] == 'j') {
                    if (p + 3 == n || !VPdfIsRegular(d[p + 3])) {
                        matched = true;
                    } else {
                        p += 3;
                    }
                }
            }
        }
        if (!matched) {
            pos = numberEnd > pos ? numberEnd : pos + 1;
            continue;
        }
        out.push_back({int32_t(number), int32_t(generation), pos});
        pos = p + 3;
    }
    return out;
}

// Last header per number, entries in the order numbers first appear, as the table holds them.
std::vector<ScanHeader> ExpectedTable(const std::string& text) {
    std::vector<ScanHeader> expected;
    std::map<int32_t, size_t> slotOf;
    for (const ScanHeader& h : ForwardScan(text)) {
        if (h.number > VPdfLimits::kMaxObjectNumber) continue;  // the table takes none
        const auto [slot, added] = slotOf.emplace(h.number, expected.size());
        if (added) {
            expected.push_back(h);
        } else {
            expected[slot->second] = h;
        }
    }
    return expected;
}

void ExpectScanTable(const std::string& text, const std::string& label) {
    const std::vector<ScanHeader> expected = ExpectedTable(text);
    VPdfParser p(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
    p.RebuildXrefByScan();
    ASSERT_EQ(p.XrefCount(), int32_t(expected.size())) << label;
    for (int32_t i = 0; i < p.XrefCount(); ++i) {
        const VPdfXrefEntry* e = p.XrefEntryAt(i);
        EXPECT_EQ(e->objectNumber, expected[size_t(i)].number) << label << " entry " << i;
        EXPECT_EQ(e->generation, expected[size_t(i)].generation) << label << " entry " << i;
        EXPECT_EQ(e->location, expected[size_t(i)].offset) << label << " entry " << i;
    }
}

const char* const kScanPieces[] = {"0",      "1",     "7",       "9",           "12", "00",   "500000",
                                   "500001", "65535", "65536",   " ",           "\n", "\r\n", "(NUL)",
                                   "obj",    "ob",    "j",       "x",           "%",  "/",    "(",
                                   "endobj", "objx",  "1 0 obj", "99999999999 "};
constexpr int kScanPieceCount = int(sizeof(kScanPieces) / sizeof(kScanPieces[0]));

std::string RandomScanText(std::mt19937_64& next, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        const int k = int(next() % uint64_t(kScanPieceCount));
        if (k == 13) {
            text.push_back('\0');  // a C string cannot hold it
        } else {
            text += kScanPieces[k];
        }
    }
    return text;
}

TEST(PdfXref, ScanMatchesAForwardReading) {
    std::mt19937_64 next(0x2545F4914F6CDD1Du);
    for (int round = 0; round < 3000; ++round) {
        const int count = 4 + int(next() % 60);
        ExpectScanTable(RandomScanText(next, count), "round " + std::to_string(round));
    }
}

// A large file is searched by several threads, a stretch each, and the stretches' findings are
// put together in file order. With the stretch lowered to a few bytes, every random text is cut
// into up to eight stretches at arbitrary bytes (inside keywords, numbers and white space), and
// numbers defined in several stretches keep their last definition: the table must still be that
// of one forward reading, and the trailer that of the last "trailer" met.
TEST(PdfXref, ScanSplitAcrossThreadsMatchesAForwardReading) {
    struct Restore {
        ~Restore() { (void)VPdfSetScanStretchForTesting(0); }
    } restore;
    std::mt19937_64 next(0x9E3779B97F4A7C15u);
    for (int round = 0; round < 120; ++round) {
        (void)VPdfSetScanStretchForTesting(int64_t(3 + next() % 40));
        const int count = 40 + int(next() % 80);
        ExpectScanTable(RandomScanText(next, count), "round " + std::to_string(round));
    }
    // Padding moves the keywords across the splits.
    (void)VPdfSetScanStretchForTesting(5);
    for (int pad = 0; pad < 24; ++pad) {
        const std::string text = "%PDF-1.4\n" + std::string(size_t(pad), ' ') +
                                 "1 0 obj 1 endobj\ntrailer << /Size 7 /Root 1 0 R >>\n2 0 obj 2 endobj\n"
                                 "xtrailer << /Size 8 >>\n1 3 obj 3 endobj\ntrailer\n<< /Size 9 >>\n";
        VPdfParser p(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
        p.RebuildXrefByScan();
        ASSERT_TRUE(p.trailer.IsDictionary()) << pad;
        EXPECT_EQ(p.trailer.DictFind("Size")->number, 9) << pad;
        EXPECT_TRUE(p.trailer.DictFind("Root")->IsReference()) << pad;
        ASSERT_NE(p.FindXrefEntry(1), nullptr) << pad;
        EXPECT_EQ(p.FindXrefEntry(1)->generation, 3) << pad;
        EXPECT_EQ(p.XrefCount(), 2) << pad;
    }
}

TEST(PdfXref, StreamLengths) {
    PdfBuilder b;
    b.AddStream(1, "", "abc");                         // direct /Length that fits
    b.AddStream(2, "", "abcdef", "9 0 R");             // indirect: the endstream search decides
    b.AddStream(3, "", std::string(120, 'x'), "100");  // wrong /Length: the search decides
    b.AddObject(9, "6");
    b.AddRaw("4 0 obj << /Length 5 >> stream\r\nab\r\nendstream endobj\n");
    b.FinishClassic("");
    Loaded l = Load(b.File());
    VPdfParser& p = *l.parser;
    EXPECT_EQ(p.GetObject(1, 1)->streamLength, 3);
    EXPECT_EQ(Bytes(p.LoadStreamData(*p.GetObject(2, 1))), "abcdef");
    EXPECT_EQ(p.GetObject(3, 1)->streamLength, 120);
    // CR LF after "stream" is skipped; the CR LF before "endstream" is dropped.
    EXPECT_EQ(Bytes(p.LoadStreamData(*p.GetObject(4, 1))), "ab");
}

TEST(PdfXref, MissingEndstreamRunsToTheEnd) {
    const std::string file = "%PDF-1.4\n1 0 obj << /Length 99 >> stream\nabcdef";
    Loaded l = Load(file);
    const VPdfObject* s = l.parser->GetObject(1, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Bytes(l.parser->LoadStreamData(*s)), "abcdef");
}

TEST(PdfXref, CrossReferenceStreamWidthsAndIndex) {
    // /W [1 2 1] with /Index [10 2 20 1]: objects 10, 11 and 20; /W [0 2 1]: every entry type 1.
    std::string file = "%PDF-1.5\n";
    const int32_t ten = int32_t(file.size());
    file += "10 0 obj 100 endobj\n";
    const int32_t eleven = int32_t(file.size());
    file += "11 0 obj 110 endobj\n";
    const int32_t twenty = int32_t(file.size());
    file += "20 0 obj 200 endobj\n";
    auto entry = [](int t, int off, int g) {
        return std::string{char(t), char(off >> 8), char(off & 0xFF), char(g)};
    };
    const std::string rows = entry(1, ten, 0) + entry(1, eleven, 0) + entry(1, twenty, 0);
    const int32_t at = int32_t(file.size());
    file += "30 0 obj << /Type /XRef /W [1 2 1] /Index [10 2 20 1] /Size 31 /Root 10 0 R /Length " +
            Num(int64_t(rows.size())) + " >> stream\n" + rows + "\nendstream endobj\nstartxref\n" + Num(at) +
            "\n%%EOF\n";
    Loaded l = Load(file, false);
    VPdfParser& p = *l.parser;
    EXPECT_EQ(p.XrefCount(), 3);
    EXPECT_EQ(NumberOf(p, 10), 100);
    EXPECT_EQ(NumberOf(p, 11), 110);
    EXPECT_EQ(NumberOf(p, 20), 200);
    EXPECT_EQ(p.trailer.DictFind("Root")->refNumber, 10);

    std::string typeless = file.substr(0, size_t(at));
    const std::string narrow = rows.substr(1, 3) + rows.substr(5, 3);
    const int32_t at2 = int32_t(typeless.size());
    typeless += "30 0 obj << /Type /XRef /W [0 2 1] /Index [10 2] /Length 6 >> stream\n" + narrow +
                "\nendstream endobj\nstartxref\n" + Num(at2) + "\n%%EOF\n";
    Loaded t = Load(typeless, false);
    EXPECT_EQ(NumberOf(*t.parser, 11), 110);
}

TEST(PdfXref, ObjectStreamsHybridAndPrevChainOfStreams) {
    // Section 1 (oldest): a cross-reference stream placing objects 4 and 5 in object stream 3.
    // Section 2: a newer cross-reference stream whose /Prev leads to section 1. Objects 4 and 5
    // exist only inside the object stream, so without the /Prev chain they could not be fetched.
    PdfBuilder b("%PDF-1.5\n");
    b.AddObject(1, "<< /Type /Catalog >>");
    std::string extra;
    const std::string data = PdfBuilder::ObjectStreamData({{4, "(four)"}, {5, "[5 0 R]"}}, extra);
    b.AddStream(3, extra, data);
    b.FinishStream(2, "/Root 1 0 R", {{4, {3, 0}}, {5, {3, 1}}});
    b.AddObject(6, "60");
    b.FinishStream(7, "/Root 1 0 R");
    Loaded l = Load(b.File());
    VPdfParser& p = *l.parser;
    const VPdfObject* four = p.GetObject(4, 1);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(Bytes(p.GetStringBytes(*four)), "four");
    EXPECT_EQ(four->fromObjectStream, 1);
    EXPECT_EQ(four->ownerNumber, 4);
    EXPECT_EQ(p.GetObject(5, 1)->Item(0)->refNumber, 5);
    EXPECT_EQ(NumberOf(p, 6), 60);
    EXPECT_EQ(p.FindXrefEntry(5)->type, kVPdfXrefCompressed);

    // A hybrid file: a classic trailer whose /XRefStm names the stream with the compressed entries.
    PdfBuilder h("%PDF-1.5\n");
    h.AddObject(1, "<< /Type /Catalog >>");
    h.AddStream(3, extra, data);
    std::string file = h.File();
    auto entry = [](int t, int f2, int f3) {
        return std::string{char(t), char((f2 >> 8) & 0xFF), char(f2 & 0xFF), char(f3)};
    };
    const std::string rows = entry(2, 3, 0) + entry(2, 3, 1);
    const int32_t stm = int32_t(file.size());
    file += "8 0 obj << /Type /XRef /W [1 2 1] /Index [4 2] /Size 9 /Length 8 >> stream\n" + rows +
            "\nendstream endobj\n";
    const int32_t xref = int32_t(file.size());
    file += "xref\n0 1\n0000000000 65535 f \ntrailer << /Size 9 /Root 1 0 R /XRefStm " + Num(stm) +
            " >>\nstartxref\n" + Num(xref) + "\n%%EOF\n";
    Loaded hl = Load(file);
    ASSERT_NE(hl.parser->GetObject(4, 1), nullptr);
    EXPECT_EQ(Bytes(hl.parser->GetObject(4, 1)->bytes), "four");
}

// Cached objects keep their containers in the parser's arena; copies taken out of the parser are
// ordinary values that outlive it and grow like any other (the sanitizer build reports a copy that
// still pointed into the arena).
TEST(PdfXref, CopiesOfCachedObjectsOutliveTheParser) {
    PdfBuilder b("%PDF-1.5\n");
    b.AddObject(1, "<< /Type /Catalog /Kids [2 0 R << /Rect [0 0 612 792] /T (title) >>] >>");
    std::string extra;
    const std::string data = PdfBuilder::ObjectStreamData(
        {{4, "<< /Type /Annot /A << /S /URI /URI (http://x) >> /Border [0 0 1] >>"},
         {5, "[/Link 5 0 R [1 [2 [3]]] << /Z null >>]"}},
        extra);
    b.AddStream(3, extra, data);
    b.FinishStream(2, "/Root 1 0 R", {{4, {3, 0}}, {5, {3, 1}}});
    Loaded l = Load(b.File());
    std::vector<VPdfObject> copies;
    std::vector<std::string> texts;
    for (int32_t n : {1, 4, 5}) {
        const VPdfObject* value = l.parser->GetObject(n, 1);
        ASSERT_NE(value, nullptr) << n;
        copies.push_back(*value);
        texts.push_back(Text(value->Serialize()));
    }
    VPdfObject nested = *l.parser->GetObject(1, 1)->DictFind("Kids")->Item(1);
    // The scan places the objects anew; their first values went with the arena's blocks intact.
    l.parser->RebuildXrefByScan();
    EXPECT_EQ(Text(l.parser->GetObject(1, 1)->Serialize()), texts[0]);
    l.parser.reset();
    for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(Text(copies[i].Serialize()), texts[i]) << i;
    EXPECT_EQ(Text(nested.Serialize()), "<< /Rect [ 0 0 612 792 ] /T <7469746C65> >>");
    copies[2].ArrayAppend(VPdfObject::MakeNumber(6));
    copies[1].DictSet(VString("New"), copies[2]);
    nested.DictFindMutable("Rect")->ArrayAppend(VPdfObject::MakeNumber(1));
    EXPECT_EQ(copies[1].DictFind("New")->Count(), 5);
    EXPECT_EQ(nested.DictFind("Rect")->Count(), 5);
    EXPECT_EQ(copies[1].DictFind("A")->DictFind("S")->name, VString("URI"));
}

// An object read for one use comes out as GetObject gives it, from the file or from an object
// stream, but stays out of the cache: the entry is still unread afterwards, and the value lives
// in the caller's scratch (owning its blocks, so it outlives the parser). An object already cached
// is handed out from the cache.
TEST(PdfXref, ObjectsReadForOneUseStayOutOfTheCache) {
    PdfBuilder b("%PDF-1.5\n");
    b.AddObject(1, "<< /Type /Catalog >>");
    b.AddObject(6, "<< /Subtype /Link /Rect [0 0 10 10] /A << /S /URI /URI (http://x) >> >>");
    std::string extra;
    const std::string data = PdfBuilder::ObjectStreamData(
        {{4, "<< /Subtype /Text /Contents (note) /C [1 0 0] >>"}, {5, "[4 0 R /XYZ 0 792 null]"}}, extra);
    b.AddStream(3, extra, data);
    b.FinishStream(2, "/Root 1 0 R", {{4, {3, 0}}, {5, {3, 1}}});
    Loaded l = Load(b.File());
    VPdfParser& p = *l.parser;
    std::vector<VPdfObject> kept;
    for (int32_t n : {6, 4, 5}) {
        const VPdfObject reference = VPdfObject::MakeReference(n, 0);
        VPdfObject scratch;
        const VPdfObject* once = p.ResolveForOneUse(&reference, scratch);
        EXPECT_EQ(once, &scratch) << n;
        EXPECT_EQ(p.FindXrefEntry(n)->loaded, 0) << n;
        kept.push_back(std::move(scratch));
        const VPdfObject* cached = p.GetObject(n, 1);
        ASSERT_NE(cached, nullptr) << n;
        EXPECT_EQ(Text(kept.back().Serialize()), Text(cached->Serialize())) << n;
        EXPECT_EQ(kept.back().ownerNumber, cached->ownerNumber) << n;
        EXPECT_EQ(kept.back().fromObjectStream, cached->fromObjectStream) << n;
        VPdfObject unused;
        EXPECT_EQ(p.ResolveForOneUse(&reference, unused), cached) << n;
    }
    // Direct values, missing objects and the fetch depth limit answer as Resolve does.
    const VPdfObject direct = VPdfObject::MakeNumber(3);
    const VPdfObject missing = VPdfObject::MakeReference(99, 0);
    const VPdfObject deep = VPdfObject::MakeReference(6, 0);
    VPdfObject scratch;
    EXPECT_EQ(p.ResolveForOneUse(&direct, scratch), &direct);
    EXPECT_EQ(p.ResolveForOneUse(&missing, scratch), nullptr);
    EXPECT_EQ(p.ResolveForOneUse(nullptr, scratch), nullptr);
    EXPECT_EQ(p.ResolveForOneUse(&deep, scratch, VPdfLimits::kMaxFetchDepth + 1), nullptr);
    l.parser.reset();
    EXPECT_EQ(Text(kept[1].Serialize()), "<< /Subtype /Text /Contents <6E6F7465> /C [ 1 0 0 ] >>");
}

TEST(PdfXref, ObjectStreamPairsAndIndexes) {
    // /N 5 with three real pairs: the pairs read on into the bodies name no object of the table.
    // Object 12 is found by its index although its pair names another number; object 13 by its
    // number though its index is wrong; object 14's index is past the list.
    PdfBuilder b("%PDF-1.5\n");
    const std::string data = "11 0 99 4 13 8 (a)\n(b)\n(c)\n";
    b.AddStream(3, "/Type /ObjStm /N 5 /First 15", data);
    b.FinishStream(2, "", {{11, {3, 0}}, {12, {3, 1}}, {13, {3, 7}}, {14, {3, 40}}});
    Loaded l = Load(b.File());
    VPdfParser& p = *l.parser;
    EXPECT_EQ(Bytes(p.GetObject(11, 1)->bytes), "a");
    EXPECT_EQ(Bytes(p.GetObject(12, 1)->bytes), "b");
    EXPECT_EQ(Bytes(p.GetObject(13, 1)->bytes), "c");
    const VPdfObject* missing = p.GetObject(14, 1);
    ASSERT_NE(missing, nullptr);
    EXPECT_TRUE(missing->IsNull());
}

TEST(PdfXref, LoopsAndSelfReferencesEnd) {
    // A /Prev chain that points at itself, and an object stream that lives inside itself.
    PdfBuilder b("%PDF-1.5\n");
    b.AddObject(1, "9");
    std::string file = b.File();
    const int32_t at = int32_t(file.size());
    file += "xref\n0 2\n0000000000 65535 f \n0000000009 00000 n \ntrailer << /Size 2 /Prev " + Num(at) +
            " >>\nstartxref\n" + Num(at) + "\n%%EOF\n";
    Loaded l = Load(file);
    EXPECT_EQ(NumberOf(*l.parser, 1), 9);

    PdfBuilder s("%PDF-1.5\n");
    s.AddStream(3, "/Type /ObjStm /N 1 /First 4", "3 0 << >>");
    s.FinishStream(2, "", {{3, {3, 0}}});
    Loaded sl = Load(s.File(), false);
    // Entry 3 says "inside object stream 3": the fetch meets its own loaded flag and ends.
    EXPECT_EQ(sl.parser->GetObject(3, 1), nullptr);
}

TEST(PdfXref, ObjectNumberLimitInTableAndStream) {
    std::string file = "%PDF-1.4\n";
    const int32_t one = int32_t(file.size());
    file += "1 0 obj 1 endobj\n";
    const int32_t xref = int32_t(file.size());
    char rows[128];
    snprintf(rows, sizeof rows, "xref\n500001 1\n%010d 00000 n \n", one);
    file += rows;
    file += "trailer << >>\nstartxref\n" + Num(xref) + "\n%%EOF\n";
    Loaded l = Load(file, false);
    EXPECT_EQ(l.parser->XrefCount(), 0);
}

TEST(PdfXref, TextStringsResolveReferences) {
    PdfBuilder b;
    b.AddObject(1, "<FEFF00480069>");
    b.AddObject(2, "<< /T 1 0 R /N /Name /X 5 >>");
    b.FinishClassic("");
    Loaded l = Load(b.File());
    VPdfParser& p = *l.parser;
    const VPdfObject* d = p.GetObject(2, 1);
    EXPECT_EQ(Text(p.GetTextString(*d->DictFind("T"))), "Hi");
    EXPECT_EQ(Text(p.GetTextString(*d->DictFind("N"))), "Name");
    EXPECT_EQ(Text(p.GetTextString(*d->DictFind("X"))), "");
    EXPECT_TRUE(p.GetStringBytes(*d->DictFind("X")).IsEmpty());
}

TEST(PdfXref, LargeTableKeepsFirstMetOrder) {
    // Objects numbered downwards: the table keeps the order of the cross-reference section.
    std::string file = "%PDF-1.4\n";
    std::string rows;
    const int32_t count = 3000;
    std::vector<int32_t> offsets(count + 1);
    for (int32_t n = count; n >= 1; --n) {
        offsets[n] = int32_t(file.size());
        file += Num(n) + " 0 obj " + Num(n * 2) + " endobj\n";
    }
    const int32_t xref = int32_t(file.size());
    file += "xref\n";
    for (int32_t n = count; n >= 1; --n) {
        char line[40];
        snprintf(line, sizeof line, "%d 1\n%010d 00000 n \n", n, offsets[n]);
        file += line;
    }
    file += "trailer << /Size " + Num(count + 1) + " >>\nstartxref\n" + Num(xref) + "\n%%EOF\n";
    Loaded l = Load(file);
    VPdfParser& p = *l.parser;
    ASSERT_EQ(p.XrefCount(), count);
    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(p.XrefEntryAt(i)->objectNumber, count - i);
    const VPdfObject* first = p.GetObject(1, 1);
    for (int32_t n = 1; n <= count; ++n) ASSERT_EQ(NumberOf(p, n), n * 2);
    EXPECT_EQ(first, p.GetObject(1, 1));  // cached values keep their address
}

}  // namespace
