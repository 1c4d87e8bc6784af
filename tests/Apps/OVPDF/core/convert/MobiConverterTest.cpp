// MOBI and PalmDOC conversion: the committed books of tests/fixtures/mobi (made by make_mobi.py
// there) against mobitool's .rawml and against the book's own text; then the decompressor's steps
// and hostile Palm databases built here.
#include "Apps/OVPDF/core/convert/PDFConvertLimits.h"
#include "Apps/OVPDF/core/convert/PDFMobiConverter.h"
#include "Base/Text/VUtf.h"
#include "EbookTestText.h"
#include "support/TestSupport.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ebooktest::BodyText;
using ebooktest::Str;
using ebooktest::Words;
using vtest::Bytes;

uint32_t Be16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? uint32_t(b[at] << 8 | b[at + 1]) : 0; }
uint32_t Be32(const Bytes& b, size_t at) {
    return at + 4 <= b.size() ? (Be16(b, at) << 16 | Be16(b, at + 2)) : 0;
}

// Bytes of the trailing entries at the end of one text record (MOBI extra record data flags): each
// flag bit above bit 0 adds an entry whose size ends it as a backward-read variable-length number
// (the byte with the high bit set starts the number); bit 0 adds the multibyte bytes, counted by
// the low two bits of the last remaining byte, plus that byte.
size_t TrailingBytes(const uint8_t* record, size_t size, uint32_t flags) {
    size_t cut = 0;
    for (int bit = 15; bit >= 1; --bit) {
        if (!(flags & (1u << bit))) continue;
        uint32_t value = 0;
        for (int shift = 0, k = 0; k < 4 && cut + k < size; ++k) {
            const uint8_t b = record[size - cut - 1 - k];
            value |= uint32_t(b & 0x7F) << shift;
            shift += 7;
            if (b & 0x80) break;
        }
        cut += value;
    }
    if ((flags & 1) && cut < size) cut += (record[size - cut - 1] & 3) + 1;
    return cut < size ? cut : size;
}

Bytes ReadFixture(const std::string& name) {
    Bytes b;
    EXPECT_TRUE(vtest::ReadFile(vtest::FixturePath("mobi/" + name), b)) << name;
    return b;
}

bool ConvertMobi(const Bytes& book, VPdfFile& pdf, const char* title = "file") {
    return ConvertMobiToPdf(book.data(), int64_t(book.size()), VString(title), pdf);
}

// The records' decompressed text, each record cut by its trailing entries, joined.
std::string DecodedRecords(const Bytes& book) {
    const size_t count = Be16(book, 76);
    auto offset = [&](size_t i) { return size_t(Be32(book, 78 + 8 * i)); };
    auto end = [&](size_t i) { return i + 1 < count ? offset(i + 1) : book.size(); };
    const size_t header = offset(0);
    const uint32_t compression = Be16(book, header);
    const size_t textRecords = Be16(book, header + 8);
    uint32_t flags = 0;
    if (std::string(book.begin() + std::ptrdiff_t(header) + 16, book.begin() + std::ptrdiff_t(header) + 20) ==
            "MOBI" &&
        Be32(book, header + 20) >= 0xE4)
        flags = Be16(book, header + 0xF2);
    std::string out;
    for (size_t i = 1; i <= textRecords; ++i) {
        const uint8_t* record = book.data() + offset(i);
        const size_t size = end(i) - offset(i) - TrailingBytes(record, end(i) - offset(i), flags);
        if (compression == 2) {
            const VByteBuffer text = DecompressPalmDoc(record, int32_t(size));
            out.append(reinterpret_cast<const char*>(text.Data()), text.Size());
        } else {
            out.append(reinterpret_cast<const char*>(record), size);
        }
    }
    return out;
}

const char* const kBooks[] = {"plain1252.mobi", "palmdoc1252.mobi", "palmdoc65001.mobi", "trailing65001.mobi",
                              "textread.prc"};

TEST(MobiConverter, RecordsDecompressToMobitoolsRawml) {
    VTEST_REQUIRE_TOOL("mobitool");
    for (const char* name : kBooks) {
        SCOPED_TRACE(name);
        vtest::TempDir dir;
        const auto dump = vtest::RunTool(
            {"mobitool", "-d", "-o", dir.Path(), vtest::FixturePath(std::string("mobi/") + name)});
        ASSERT_EQ(dump.exitCode, 0) << dump.err;
        std::string stem = name;
        stem = stem.substr(0, stem.find('.'));
        Bytes rawml;
        ASSERT_TRUE(vtest::ReadFile(dir.File(stem + ".rawml"), rawml));
        ASSERT_GT(rawml.size(), 500u);
        EXPECT_EQ(DecodedRecords(ReadFixture(name)), std::string(rawml.begin(), rawml.end()));
    }
}

// The converted text is the book's text, whatever the code page and compression; the title is the
// database name.
TEST(MobiConverter, ConvertedTextIsTheBooksText) {
    const Bytes source = ReadFixture("book.txt");
    const std::vector<std::string> expected = Words(std::string(source.begin(), source.end()));
    for (const char* name : {"plain1252.mobi", "palmdoc1252.mobi", "palmdoc65001.mobi", "textread.prc"}) {
        SCOPED_TRACE(name);
        VPdfFile pdf;
        ASSERT_TRUE(ConvertMobi(ReadFixture(name), pdf));
        const std::string stem = std::string(name).substr(0, std::string(name).find('.'));
        EXPECT_EQ(Str(pdf.info.title), stem);
        EXPECT_EQ(Str(pdf.info.author), "MOBI eBook");
        EXPECT_EQ(Str(pdf.info.subject), "Converted from MOBI");
        if (std::string(name) == "textread.prc") {
            // No MOBI header, so no code page: the windows-1252 bytes are not UTF-8 and each becomes
            // U+FFFD; the ASCII words stay.
            const std::string text = BodyText(pdf);
            EXPECT_NE(text.find("Morning came slowly over the harbour"), std::string::npos);
            EXPECT_NE(text.find("caf\xEF\xBF\xBD"), std::string::npos);
        } else {
            EXPECT_EQ(ebooktest::Join(Words(BodyText(pdf))), ebooktest::Join(expected));
        }
        for (int32_t p = 0; p < pdf.PageCount(); ++p) {
            const VString& text = pdf.GetPage(p)->text;
            EXPECT_TRUE(VIsValidUtf8(text.Data(), uint64_t(text.Length())));
        }
    }
}

TEST(MobiConverter, PalmDocSteps) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"byte 0x00 and 0x09 to 0x7F are themselves", std::string("a\0\x09~", 4), std::string("a\0\x09~", 4)},
        {"literal run", "\x03\xC3\xA9!x", "\xC3\xA9!x"},
        {"literal run cut at the end",
         "\x08"
         "ab",
         "ab"},
        {"back reference: distance 1, length 4", "a\x80\x09", "aaaaa"},
        {"overlapping copy of two bytes", "ab\x80\x15", "ababababab"},
        {"distance 0 is ignored", "ab\x80\x02z", "abz"},
        {"distance beyond the output is ignored", "ab\x80\x1Az", "abz"},
        {"a back reference without its second byte ends the record", "ab\x80", "ab"},
        {"space pair", "\xC1\x42", " AB"},
    };
    for (const Case& c : cases) {
        const VByteBuffer out =
            DecompressPalmDoc(reinterpret_cast<const uint8_t*>(c.in.data()), int32_t(c.in.size()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Size()), c.out) << c.what;
    }
    EXPECT_EQ(DecompressPalmDoc(nullptr, 4).Size(), 0u);

    // The output stops at 65,536 bytes, except that a final space pair may end one byte past it.
    std::string copies = "a";
    while (copies.size() < 20000) copies += "\x80\x0F";  // ten more "a" each
    const VByteBuffer capped =
        DecompressPalmDoc(reinterpret_cast<const uint8_t*>(copies.data()), int32_t(copies.size()));
    EXPECT_EQ(capped.Size(), 65536u);
    std::string pair(65535, 'x');
    pair += "\xC1\xC1";
    const VByteBuffer over =
        DecompressPalmDoc(reinterpret_cast<const uint8_t*>(pair.data()), int32_t(pair.size()));
    EXPECT_EQ(over.Size(), 65537u);
}

// A Palm database of the given records (record 0 first) with the given type and creator.
Bytes Database(const std::vector<std::string>& records, const char* name = "Book",
               const char* type = "BOOKMOBI") {
    Bytes b(78, 0);
    memcpy(b.data(), name, strlen(name));
    memcpy(b.data() + 60, type, 8);
    b[76] = uint8_t(records.size() >> 8);
    b[77] = uint8_t(records.size());
    size_t offset = 78 + 8 * records.size() + 2;
    for (const std::string& r : records) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(offset >> s));
        b.insert(b.end(), 4, 0);
        offset += r.size();
    }
    b.insert(b.end(), 2, 0);
    for (const std::string& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
}

std::string Record0(uint16_t compression, uint16_t textRecords) {
    std::string r(16, '\0');
    r[0] = char(compression >> 8);
    r[1] = char(compression);
    r[8] = char(textRecords >> 8);
    r[9] = char(textRecords);
    return r;
}

void SetBe32(Bytes& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (24 - 8 * k));
}

TEST(MobiConverter, HostileDatabases) {
    const Bytes good = Database({Record0(1, 2), "<p>one</p>", "<p>two</p>"});
    struct Case {
        const char* what;
        Bytes book;
        bool ok;
        const char* text;  // the runs, joined
    } cases[] = {
        {"a plain book", good, true, "one two"},
        {"T = 0 reads every record", Database({Record0(1, 0), "<p>one</p>", "<p>two</p>"}), true, "one two"},
        {"T >= N reads every record", Database({Record0(1, 9), "<p>one</p>", "<p>two</p>"}), true, "one two"},
        {"T = 1 reads one record", Database({Record0(1, 1), "<p>one</p>", "<p>two</p>"}), true, "one"},
        {"TEXtREAd", Database({Record0(1, 1), "<p>one</p>"}, "Book", "TEXtREAd"), true, "one"},
        {"unknown compression", Database({Record0(17480, 1), "<p>one</p>"}), false, ""},
        {"one record only", Database({Record0(1, 1)}), false, ""},
        {"other type", Database({Record0(1, 1), "<p>one</p>"}, "Book", "TEXtTEXt"), false, ""},
        {"short file", Bytes(good.begin(), good.begin() + 85), false, ""},
        {"record list past the end", Bytes(good.begin(), good.begin() + 90), false, ""},
        {"empty text records", Database({Record0(1, 2), "", ""}), false, ""},
        {"only tags", Database({Record0(1, 1), "<b></b><i></i>"}), false, ""},
    };
    for (const Case& c : cases) {
        VPdfFile pdf;
        ASSERT_EQ(ConvertMobi(c.book, pdf), c.ok) << c.what;
        EXPECT_EQ(pdf.PageCount() > 0, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(Words(BodyText(pdf)), Words(c.text)) << c.what;
        }
    }

    // Record offsets taken from the file: one beyond the end, one running backwards, and record 0
    // beyond the end.
    Bytes beyond = good;
    SetBe32(beyond, 78 + 8, uint32_t(good.size() + 100));
    Bytes backwards = good;
    SetBe32(backwards, 78 + 16, 10);
    Bytes header = good;
    SetBe32(header, 78, uint32_t(good.size() - 4));
    for (const Bytes* b : {&beyond, &backwards}) {
        VPdfFile pdf;
        const bool ok = ConvertMobi(*b, pdf);
        EXPECT_EQ(ok, pdf.PageCount() > 0);
    }
    VPdfFile pdf;
    EXPECT_FALSE(ConvertMobi(header, pdf));
    VPdfFile none;
    EXPECT_FALSE(ConvertMobiToPdf(nullptr, 100, VString("file"), none));

    // Titles: the database name, else the caller's title; windows-1252 names are decoded.
    VPdfFile unnamed;
    ASSERT_TRUE(ConvertMobi(Database({Record0(1, 1), "<p>x</p>"}, ""), unnamed, "caller"));
    EXPECT_EQ(Str(unnamed.info.title), "caller");
    std::string mobi = Record0(1, 1) + "MOBI" + std::string(4, '\0') + std::string(4, '\0');
    mobi += std::string("\0\0\x04\xE4", 4);  // code page 1252
    VPdfFile named;
    ASSERT_TRUE(ConvertMobi(Database({mobi, "<p>caf\xE9 \x80</p>"}, "Caf\xE9"), named));
    EXPECT_EQ(Str(named.info.title), "Caf\xC3\xA9");
    EXPECT_EQ(Str(named.GetPage(0)->textRuns.At(0)->text), "caf\xC3\xA9 \xE2\x82\xAC");
}

// Records are read while the text is below 8 MiB; a record above 1 MiB is skipped.
TEST(MobiConverter, SizeLimits) {
    const size_t record = size_t(PDFConvertLimits::kMaxMobiRecordBytes);
    std::vector<std::string> records = {Record0(1, 0)};
    for (int i = 1; i <= 10; ++i) {
        std::string r = "<p>R" + std::to_string(i) + "</p><script>";
        r += std::string(record - r.size() - 9 + (i == 2 ? 1 : 0), 'x');
        r += "</script>";
        records.push_back(r);
    }
    VPdfFile pdf;
    ASSERT_TRUE(ConvertMobi(Database(records), pdf));
    // Record 2 is one byte too large; records 1 and 3 to 9 make 8 MiB, so record 10 is not read.
    EXPECT_EQ(Words(BodyText(pdf)), Words("R1 R3 R4 R5 R6 R7 R8 R9"));
    // The book is marked cut like a PDF cut at its page limit.
    EXPECT_EQ(pdf.info.cutAtLimit, kVPdfCutText);
    // Either limit alone cuts it; a book that reaches the text budget with its last record does not.
    records.pop_back();  // records 1 to 9: the oversized record 2 still left out
    VPdfFile oversized;
    ASSERT_TRUE(ConvertMobi(Database(records), oversized));
    EXPECT_EQ(oversized.info.cutAtLimit, kVPdfCutText);
    records.erase(records.begin() + 2);  // records 1, 3 to 9: 8 MiB exactly, all read
    VPdfFile whole;
    ASSERT_TRUE(ConvertMobi(Database(records), whole));
    EXPECT_EQ(Words(BodyText(whole)), Words("R1 R3 R4 R5 R6 R7 R8 R9"));
    EXPECT_EQ(whole.info.cutAtLimit, 0u);
    records.push_back("<p>R10</p>");  // one record past the budget
    VPdfFile over;
    ASSERT_TRUE(ConvertMobi(Database(records), over));
    EXPECT_EQ(over.info.cutAtLimit, kVPdfCutText);
}

}  // namespace
