// The office model's rules, the OOXML package and escaping, and the DOCX writer: exact parts for a
// small document, then the package checked by unzip, an OPC checker, xmllint, python-docx, pandoc
// and LibreOffice Writer.
#include "Apps/OVPDF/core/office/OfficeModel.h"
#include "Apps/OVPDF/core/office/OfficePackage.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Data/Archive/VZipFile.h"
#include "OfficeTestSupport.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using vtest::Str;

// Out-of-range or unset arguments fall back to defaults instead of failing. Heading level 7 lies
// outside 1 to 6 and becomes 0, size 0 becomes 11, and only the low 24 bits of the color stay, so
// 0x12345678 is stored as 0x345678. A heading is bold even when the caller passes false, and a
// usable size such as 30 is kept.
TEST(OfficeModel, AddRules) {
    OfficeWordDocument doc;
    ASSERT_EQ(doc.AddParagraph("body", 7, false, 0, 0x12345678), 0);
    // Every read through this reference comes before the next paragraph is added, so the test does
    // not depend on whether growing the list moves its elements.
    const OfficeRun& body = doc.paragraphs[0].runs[0];
    EXPECT_EQ(doc.paragraphs[0].headingLevel, 0);
    EXPECT_FLOAT_EQ(body.size, 11);
    EXPECT_FALSE(body.bold);
    EXPECT_EQ(body.color, 0x345678);
    ASSERT_EQ(doc.AddParagraph("h", 2, false, 30, 0), 1);
    EXPECT_EQ(doc.paragraphs[1].headingLevel, 2);
    EXPECT_TRUE(doc.paragraphs[1].runs[0].bold);
    EXPECT_FLOAT_EQ(doc.paragraphs[1].runs[0].size, 30);
    // The default heading sizes follow 20 - 1.5 * level: level 1 gives 18.5 and level 6 gives 11,
    // the same as body text. The loop passes size 1, which a heading also replaces with its
    // default.
    const float headingSizes[] = {18.5f, 17, 15.5f, 14, 12.5f, 11};
    for (int level = 1; level <= 6; ++level) {
        const int32_t i = doc.AddParagraph(nullptr, level, false, 1.0f, 0);
        EXPECT_FLOAT_EQ(doc.paragraphs[i].runs[0].size, headingSizes[level - 1]);
        EXPECT_TRUE(doc.paragraphs[i].runs[0].text.IsEmpty());
    }
    // 4096 rows by 256 columns is the largest table accepted, and null texts leave its 1,048,576
    // cells to be created without content. Zero rows or one step past either limit returns -1. The
    // next accepted table gets index 1, which shows that the refused ones left nothing behind.
    EXPECT_EQ(doc.AddTable(4096, 256, nullptr), 0);
    EXPECT_EQ(doc.tables[0].cells.Count(), 4096 * 256);
    EXPECT_EQ(doc.AddTable(0, 1, nullptr), -1);
    EXPECT_EQ(doc.AddTable(4097, 1, nullptr), -1);
    EXPECT_EQ(doc.AddTable(1, 257, nullptr), -1);
    const char* texts[] = {"a", nullptr, "c", "d"};
    ASSERT_EQ(doc.AddTable(2, 2, texts), 1);
    EXPECT_STREQ(doc.tables[1].cells[1].Data(), "");
    // Cells lie row by row, so row 1, column 0 of a table two columns wide is cell 1 * 2 + 0 = 2.
    // Row 2 and table 2 are both one past the end and are refused.
    EXPECT_TRUE(doc.SetTableCell(1, 1, 0, "x"));
    EXPECT_STREQ(doc.tables[1].cells[2].Data(), "x");
    EXPECT_FALSE(doc.SetTableCell(1, 2, 0, "x"));
    EXPECT_FALSE(doc.SetTableCell(2, 0, 0, "x"));

    // Copies never share a list with their source.
    OfficeParagraph p;
    OfficeRun run;
    run.text = "one";
    ASSERT_TRUE(p.AppendRun(run));
    const int32_t copy = doc.AddParagraphCopy(p);
    p.runs[0].text = "changed";
    EXPECT_STREQ(doc.paragraphs[copy].runs[0].text.Data(), "one");

    OfficePresentation show;
    EXPECT_EQ(show.AddSlide("t", nullptr, "n"), 0);
    EXPECT_TRUE(show.slides[0].body.IsEmpty());
}

TEST(OfficeModel, WorkbookCells) {
    OfficeWorkbook wb;
    EXPECT_EQ(wb.AddSheet(nullptr), 0);
    EXPECT_EQ(wb.AddSheet("Named"), 1);
    EXPECT_EQ(wb.AddSheet(""), 2);
    // A null or empty name is replaced by one built from the sheet's position plus one. The third
    // sheet is therefore "Sheet3", although only one unnamed sheet came before it.
    EXPECT_STREQ(wb.sheets[0].name.Data(), "Sheet1");
    EXPECT_STREQ(wb.sheets[2].name.Data(), "Sheet3");
    ASSERT_TRUE(wb.SetNumberCell(0, 0, 0, 1e7));
    // The text holds the "%g" form, while the number field keeps the full double.
    EXPECT_STREQ(wb.sheets[0].Cell(0).text.Data(), "1e+07");
    EXPECT_EQ(wb.sheets[0].Cell(0).number, 1e7);
    ASSERT_TRUE(wb.SetTextCell(0, 0, 0, "12abc"));
    EXPECT_EQ(wb.sheets[0].CellCount(), 1);  // the same position updates the one record
    EXPECT_EQ(wb.sheets[0].Cell(0).kind, kOfficeCellText);
    // A text cell also carries the number its text starts with: "12abc" gives 12, and "abc" gives
    // 0.
    EXPECT_EQ(wb.sheets[0].Cell(0).number, 12);
    ASSERT_TRUE(wb.SetTextCell(0, 0, 1, "abc"));
    EXPECT_EQ(wb.sheets[0].Cell(1).number, 0);
    // A negative row, or sheet 3 when only sheets 0 to 2 exist, yields null. The count checked
    // afterwards shows that no record was added for either.
    EXPECT_EQ(wb.FindOrAddCell(0, -1, 0), nullptr);
    EXPECT_EQ(wb.FindOrAddCell(3, 0, 0), nullptr);
    EXPECT_EQ(wb.sheets[0].CellCount(), 2);

    // Many cells: each position found again through the index, insertion order kept.
    for (int32_t r = 0; r < 300; ++r)
        for (int32_t c = 0; c < 300; ++c) ASSERT_TRUE(wb.SetNumberCell(1, r, c, r * 1000 + c));
    ASSERT_EQ(wb.sheets[1].CellCount(), 90000);
    // The rows are visited from last to first, against the order of insertion, so a lookup that
    // only compared with the most recent cell would not pass.
    for (int32_t r = 299; r >= 0; r -= 7)
        for (int32_t c = 0; c < 300; c += 13) {
            const OfficeCell* cell = wb.FindOrAddCell(1, r, c);
            ASSERT_NE(cell, nullptr);
            EXPECT_EQ(cell->number, r * 1000 + c);
        }
    // FindOrAddCell creates a record for a position it does not know, so a missed lookup would
    // show up here as a higher count.
    EXPECT_EQ(wb.sheets[1].CellCount(), 90000);
    // With 300 cells in each row, record 301 is 1 * 300 + 1, that is row 1, column 1.
    EXPECT_EQ(wb.sheets[1].Cell(301).row, 1);
    EXPECT_EQ(wb.sheets[1].Cell(301).column, 1);

    // A cell placed before the last one is new, not a match of an existing record; afterwards both
    // the cells filled in order and the late ones are found, and records never move.
    const OfficeCell* first = wb.FindOrAddCell(1, 0, 0);
    // The last cell so far is (299, 299). Positions (0, 400) and (150, 300) sort before it but
    // were never filled, and (400, 0) sorts after it. Once that one is stored, (150, 301) again
    // lies before the last cell.
    ASSERT_TRUE(wb.SetNumberCell(1, 0, 400, -1));
    ASSERT_TRUE(wb.SetNumberCell(1, 150, 300, -2));
    ASSERT_TRUE(wb.SetNumberCell(1, 400, 0, -3));
    ASSERT_TRUE(wb.SetNumberCell(1, 150, 301, -4));
    EXPECT_EQ(wb.sheets[1].CellCount(), 90004);
    // Comparing pointers, not values, shows that a cell pointer taken earlier still holds after
    // more cells are added.
    EXPECT_EQ(wb.FindOrAddCell(1, 0, 0), first);
    for (int32_t r = 0; r < 300; r += 3)
        for (int32_t c = 1; c < 300; c += 11) EXPECT_EQ(wb.FindOrAddCell(1, r, c)->number, r * 1000 + c);
    EXPECT_EQ(wb.FindOrAddCell(1, 0, 400)->number, -1);
    EXPECT_EQ(wb.FindOrAddCell(1, 150, 300)->number, -2);
    EXPECT_EQ(wb.FindOrAddCell(1, 400, 0)->number, -3);
    EXPECT_EQ(wb.FindOrAddCell(1, 150, 301)->number, -4);
    EXPECT_EQ(wb.sheets[1].CellCount(), 90004);
}

// Cells with the same text may share one block; changing one cell's text leaves the others alone,
// and texts that meet in the model's table of recent texts never mix.
TEST(OfficeModel, RepeatedTextsStayApart) {
    OfficeWorkbook wb;
    ASSERT_EQ(wb.AddSheet("S"), 0);
    // The 20000 cells use just 5003 different texts, so most texts occur four times, at distances
    // of 5003 records. Ten cells go in each row, which makes record i the cell at row i / 10,
    // column i % 10.
    for (int32_t i = 0; i < 20000; ++i) {
        const VString text = VString::Format("item %d", i % 5003);
        ASSERT_TRUE(wb.SetTextCell(0, i / 10, i % 10, text.Data()));
    }
    // Record 0 had the same text as records 5003, 10006 and 15009. Had the change been written
    // into a block they share, the loop below would find "changed" in those records. The loop
    // starts at 2 because the first two cells are altered here.
    ASSERT_TRUE(wb.SetTextCell(0, 0, 0, "changed"));
    ASSERT_TRUE(wb.SetTextCell(0, 0, 1, nullptr));
    EXPECT_STREQ(wb.sheets[0].Cell(0).text.Data(), "changed");
    EXPECT_STREQ(wb.sheets[0].Cell(1).text.Data(), "");
    for (int32_t i = 2; i < 20000; ++i)
        ASSERT_STREQ(wb.sheets[0].Cell(i).text.Data(), VString::Format("item %d", i % 5003).Data()) << i;
    EXPECT_STREQ(wb.FindOrAddCell(0, 500, 3)->text.Data(), "item 0");  // 5003 and 10006 were "item 0"

    // Number cells whose "%g" texts are equal share them too (with text cells as well), and a
    // change to one cell's text leaves the others as they were.
    ASSERT_TRUE(wb.SetNumberCell(0, 3000, 0, 100000.75));
    // Six significant digits round 100000.75 up and 100001.25 down to the same "100001", although
    // the two numbers differ. This gives three cells with equal text: two from numbers and one
    // from text.
    ASSERT_TRUE(wb.SetNumberCell(0, 3000, 1, 100001.25));
    ASSERT_TRUE(wb.SetTextCell(0, 3000, 2, "100001"));
    OfficeCell* a = wb.FindOrAddCell(0, 3000, 0);
    OfficeCell* b = wb.FindOrAddCell(0, 3000, 1);
    OfficeCell* c = wb.FindOrAddCell(0, 3000, 2);
    // These compare the addresses of the characters, not their content, so they pass only if the
    // three cells really use one block.
    EXPECT_EQ(a->text.Data(), b->text.Data());
    EXPECT_EQ(a->text.Data(), c->text.Data());
    EXPECT_EQ(b->number, 100001.25);
    // The text is edited directly through the cell while its block is still shared. The edit has
    // to give this cell its own block first, otherwise c would also read "100001 edited".
    a->text.AppendCStr(" edited");
    ASSERT_TRUE(wb.SetNumberCell(0, 3000, 1, 5));
    EXPECT_STREQ(a->text.Data(), "100001 edited");
    EXPECT_STREQ(b->text.Data(), "5");
    EXPECT_STREQ(c->text.Data(), "100001");
    EXPECT_EQ(c->number, 100001);
}

// A number cell's text is "%g" as our printf writes it, for every kind of double.
TEST(OfficeModel, NumberTextIsPercentG) {
    // Many of these values sit where "%g" changes its form. 999999.4 prints as 999999, but
    // 999999.5 rounds up to a seventh digit and becomes 1e+06. 0.0001 is still written plainly,
    // while 0.00001 becomes 1e-05. The rest cover signed zero, the smallest and largest doubles,
    // infinities and NaN.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  1e7,
                                  9999995,
                                  999999.5,
                                  999999.4,
                                  0.0001,
                                  0.00001,
                                  0.000099999951,
                                  123456.5,
                                  1234567.89,
                                  1.0 / 3,
                                  2.5e-310,
                                  1.7976931348623157e308,
                                  5e-324,
                                  1e-5,
                                  100000,
                                  1e15,
                                  12345.25,  // halfway cases, which printf rounds away from zero
                                  -99999.75,
                                  1.234565e20,
                                  0.03125,
                                  0.001234565,  // not exactly halfway

                                  0.1 + 0.2,
                                  -1e-300,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::nan(""),
                                  -std::nan("")};
    // A fixed, nonzero seed makes every run test the same values. Zero would not do, because the
    // shift and xor steps below would then produce zero forever.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        double x;
        // Copying the bits turns any 64-bit pattern into a double, so very large, very small and
        // non-finite values can all turn up.
        std::memcpy(&x, &seed, sizeof x);
        values.push_back(x);
        // The remainder is made signed before the subtraction, since an unsigned result would wrap
        // instead of going negative. The values run from -1250000 to 1250000 in steps of 0.125,
        // which a double holds exactly, so true halfway cases occur among them.
        values.push_back(double(int64_t(seed % 20000001) - 10000000) / 8);  // short decimals
    }
    OfficeWorkbook wb;
    ASSERT_EQ(wb.AddSheet("S"), 0);
    for (size_t i = 0; i < values.size(); ++i) {
        // One cell is overwritten for every value, so each text must fully replace the previous
        // one, whether that was longer or shorter.
        ASSERT_TRUE(wb.SetNumberCell(0, 0, 0, values[i]));
        ASSERT_STREQ(wb.sheets[0].Cell(0).text.Data(), VString::Format("%g", values[i]).Data()) << i;
    }
}

// A failed growth leaves the model as it was.
TEST(OfficeModel, AllocationFailuresLeaveModelUnchanged) {
    // Raising the budget step by step moves the point of failure through the calls below, so
    // different steps of an addition get interrupted.
    for (int64_t budget = 0; budget < 12; ++budget) {
        OfficeWordDocument doc;
        OfficeWorkbook wb;
        ASSERT_EQ(doc.AddParagraph("kept", 0, false, 0, 0), 0);
        ASSERT_EQ(wb.AddSheet("S"), 0);
        for (int32_t i = 0; i < 8; ++i) ASSERT_TRUE(wb.SetNumberCell(0, 0, i, i));
        int32_t paragraph, table, sheet;
        bool cell;
        {
            // The failure lasts only to the end of this block. The checks after it run with normal
            // allocation, which they need because they may allocate themselves.
            vtest::VScopedAllocFailure fail(budget);
            for (int32_t i = 0; i < 7; ++i) doc.AddParagraph("x", 0, false, 0, 0);
            paragraph = doc.AddParagraph("y", 0, false, 0, 0);
            table = doc.AddTable(3, 3, nullptr);
            sheet = wb.AddSheet("T");
            cell = wb.SetNumberCell(0, 5, 5, 1);  // the ninth cell grows both list and index
        }
        // Some of the seven earlier additions may have failed, so the final count is not known in
        // advance. A successful call must still return the index of the last paragraph.
        EXPECT_TRUE(paragraph == -1 || paragraph == doc.paragraphs.Count() - 1);
        // A paragraph without its run would be the trace of an addition that stopped halfway.
        for (int32_t i = 0; i < doc.paragraphs.Count(); ++i) EXPECT_EQ(doc.paragraphs[i].runs.Count(), 1);
        EXPECT_EQ(doc.tables.Count(), table == -1 ? 0 : 1);
        EXPECT_EQ(wb.sheets.Count(), sheet == -1 ? 1 : 2);
        EXPECT_EQ(wb.sheets[0].CellCount(), cell ? 9 : 8) << budget;
        // Looking the old cells up by position, not by record number, also shows that a failed
        // growth left the index usable.
        for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(wb.FindOrAddCell(0, 0, i)->number, i);
    }
}

TEST(OfficePackage, EscapeXmlText) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a<b & \"c\" 'd'", "a&lt;b &amp; &quot;c&quot; &apos;d&apos;"},
        {"\xE4\xB8\xAD>", "\xE4\xB8\xAD&gt;"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {std::string("a\x01\x08\x0B\x0C\x1F", 6) + std::string(1, '\0') + "b", "ab"},  // not allowed in XML
        {"bad\xFF\xC3(", "bad\xEF\xBF\xBD\xEF\xBF\xBD("},                              // ill-formed UTF-8
    };
    // The length is passed explicitly because one input contains a zero byte, which would
    // otherwise end the string early. In the ill-formed case, 0xFF and the 0xC3 that lacks its
    // second byte each become one U+FFFD, and the "(" after them survives.
    for (const Case& c : cases)
        EXPECT_EQ(Str(EscapeXmlText(VString(c.in.data(), int32_t(c.in.size())))), c.out) << c.in;
}

TEST(OfficePackage, BuildZip) {
    OfficePackage empty;
    VByteBuffer out;
    // A package without parts produces no bytes at all, not an archive with no entries.
    EXPECT_TRUE(empty.BuildZip(out).IsEmpty());
    OfficePackage one;
    ASSERT_TRUE(one.AddPart("word/document.xml", "<x/>"));
    one.BuildZip(out);
    ASSERT_FALSE(out.IsEmpty());
    VZipIndex index;
    ASSERT_TRUE(index.Open(out.Data(), uint32_t(out.Size())));
    ASSERT_EQ(index.Count(), 1);
}

// The parts of a DOCX, by name.
using officetest::Parts;

TEST(OfficeDocx, ExactParts) {
    OfficeWordDocument doc;
    doc.SetTitle("T&C");
    doc.SetCreator("<me>");
    // Size 0 selects the level 3 default of 15.5 points. The file stores sizes in half-points, so
    // this appears below as 31. In the same way 10.7 gives 21.4 and is written as 21, and the huge
    // size is capped at 3276, which is 1638 points.
    doc.AddParagraph("Heading", 3, false, 0, 0);
    doc.paragraphs[0].alignment = kOfficeAlignRight;
    doc.AddParagraph("a\"b", 0, true, 10.7f, 0xFF0000);
    // A paragraph with no runs is still written, as an empty element, so it keeps its place in the
    // document.
    OfficeParagraph emptyParagraph;
    ASSERT_TRUE(doc.PushParagraph(emptyParagraph));
    doc.AddParagraph("huge", 0, false, 1e30f, 0);
    const char* cells[] = {"1", "2", "3", "<4>", "5", "6"};
    doc.AddTable(2, 3, cells);
    VByteBuffer docx;
    ASSERT_TRUE(doc.WriteDocx(docx));
    std::map<std::string, std::string> parts = Parts(docx);
    // The count is checked before the lookups by name because the map's [] operator adds an empty
    // entry for a name it lacks. A part that is missing then fails its text comparison.
    ASSERT_EQ(parts.size(), 6u);
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
    EXPECT_EQ(
        parts["word/document.xml"],
        decl + "<w:document xmlns:w=\"" + w +
            "\"><w:body>"
            "<w:p><w:pPr><w:pStyle w:val=\"Heading3\"/><w:jc w:val=\"right\"/></w:pPr><w:r><w:rPr><w:b/>"
            "<w:sz w:val=\"31\"/><w:color w:val=\"000000\"/></w:rPr><w:t xml:space=\"preserve\">Heading</w:t>"
            "</w:r></w:p>"
            "<w:p><w:r><w:rPr><w:b/><w:sz w:val=\"21\"/><w:color w:val=\"FF0000\"/></w:rPr>"
            "<w:t xml:space=\"preserve\">a&quot;b</w:t></w:r></w:p>"
            "<w:p></w:p>"
            "<w:p><w:r><w:rPr><w:sz w:val=\"3276\"/><w:color w:val=\"000000\"/></w:rPr>"
            "<w:t xml:space=\"preserve\">huge</w:t></w:r></w:p>"
            "<w:tbl><w:tblPr/><w:tblGrid><w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"3000\"/><w:gridCol "
            "w:w=\"3000\"/></w:tblGrid>"
            "<w:tr><w:tc><w:p><w:r><w:t xml:space=\"preserve\">1</w:t></w:r></w:p></w:tc>"
            "<w:tc><w:p><w:r><w:t xml:space=\"preserve\">2</w:t></w:r></w:p></w:tc>"
            "<w:tc><w:p><w:r><w:t xml:space=\"preserve\">3</w:t></w:r></w:p></w:tc></w:tr>"
            "<w:tr><w:tc><w:p><w:r><w:t xml:space=\"preserve\">&lt;4&gt;</w:t></w:r></w:p></w:tc>"
            "<w:tc><w:p><w:r><w:t xml:space=\"preserve\">5</w:t></w:r></w:p></w:tc>"
            "<w:tc><w:p><w:r><w:t xml:space=\"preserve\">6</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
            "</w:body></w:document>");
    EXPECT_EQ(parts["docProps/core.xml"],
              decl + "<cp:coreProperties "
                     "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
                     "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>T&amp;C</dc:title>"
                     "<dc:creator>&lt;me&gt;</dc:creator></cp:coreProperties>");
    EXPECT_EQ(
        parts["_rels/.rels"],
        decl +
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rId1\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
            "Target=\"word/document.xml\"/><Relationship Id=\"rId2\" "
            "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
            "Target=\"docProps/core.xml\"/></Relationships>");
    EXPECT_NE(parts["word/styles.xml"].find("<w:style w:type=\"paragraph\" w:styleId=\"Heading6\"><w:name "
                                            "w:val=\"heading 6\"/></w:style></w:styles>"),
              std::string::npos);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // beginning of the part and leaves the rest open.
    EXPECT_EQ(
        parts["[Content_Types].xml"].rfind(decl + "<Types xmlns=\"http://schemas.openxmlformats.org/package/"
                                                  "2006/content-types\"><Default Extension=\"rels\" ",
                                           0),
        0u);

    OfficeWordDocument nothing;
    // The buffer still holds the previous package, so this also checks that writing again yields
    // the new document alone. A document without content gets an empty body, with no paragraph
    // added to fill it.
    ASSERT_TRUE(nothing.WriteDocx(docx));
    EXPECT_EQ(Parts(docx)["word/document.xml"],
              decl + "<w:document xmlns:w=\"" + w + "\"><w:body></w:body></w:document>");
}

// The package read by independent readers: unzip, an OPC consistency check, xmllint, python-docx,
// pandoc and LibreOffice Writer (converted to PDF and read back with pdftotext).
TEST(OfficeDocx, ReadersAgree) {
    VTEST_REQUIRE_TOOL("unzip");
    VTEST_REQUIRE_TOOL("xmllint");
    VTEST_REQUIRE_TOOL("pandoc");
    OfficeWordDocument doc;
    doc.SetTitle("Quarterly \xE6\x8A\xA5\xE5\x91\x8A & <notes>");
    doc.SetCreator("Orvane PDF");
    for (int level = 1; level <= 6; ++level)
        doc.AddParagraph(VString::Format("Heading level %d", level).Data(), level, false, 0, 0);
    OfficeParagraph mixed;
    OfficeRun run;
    run.text = "Bold ";
    run.bold = 1;
    run.size = 14;
    run.color = 0x1F4E79;
    ASSERT_TRUE(mixed.AppendRun(run));
    // Starting from a fresh run keeps the bold flag and color of the first one from carrying over.
    // The reader output below expects b0 and color 000000 for this run.
    run = OfficeRun();
    run.text = "italic underlined \xC3\xA9t\xC3\xA9 \"q\" 'a' <tag>";
    run.italic = run.underline = 1;
    run.size = 9.5f;
    ASSERT_TRUE(mixed.AppendRun(run));
    ASSERT_TRUE(doc.PushParagraph(mixed));
    // The two control bytes disappear and the stray 0xFF turns into U+FFFD, so the readers should
    // see "control bytes", the replacement character and "dropped".
    doc.AddParagraph(std::string("control\x01\x02 bytes \xFF dropped").c_str(), 0, false, 0, 0);
    const char* cells[] = {"Item", "Qty", "Price", "Pens & ink", "12", "3.50"};
    doc.AddTable(2, 3, cells);
    VByteBuffer docx;
    ASSERT_TRUE(doc.WriteDocx(docx));
    vtest::TempDir dir;
    const std::string path = dir.File("out.docx");
    ASSERT_TRUE(vtest::WriteFile(path, docx.Data(), docx.Size()));

    EXPECT_EQ(vtest::RunTool({"unzip", "-tq", path}).exitCode, 0);
    const vtest::ToolResult listing = vtest::RunTool({"zipinfo", "-1", path});
    const std::string names(listing.out.begin(), listing.out.end());
    // Entry names in the archive must not begin with a slash. The first check covers each name
    // that follows a line break, and the second covers the first name in the list.
    EXPECT_EQ(names.find("\n/"), std::string::npos);
    EXPECT_NE(names.rfind("/", 0), 0u);

    const std::string scripts = std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/office/";
    const vtest::ToolResult opc = vtest::RunTool({"/usr/bin/python3", scripts + "opc_check.py", path});
    EXPECT_EQ(opc.exitCode, 0) << opc.err;
    // This checks only that each part is well-formed XML. The schema check further down covers the
    // main document part alone, and only when the schemas are present.
    for (const auto& part : Parts(docx)) {
        const std::string file = dir.File("part.xml");
        ASSERT_TRUE(vtest::WriteFile(file, part.second));
        const vtest::ToolResult lint = vtest::RunTool({"xmllint", "--noout", file});
        EXPECT_EQ(lint.exitCode, 0) << part.first << ": " << lint.err;
    }
    const std::string schemas = vtest::SharedPath("vectors/ooxml");
    if (schemas.empty()) {
        std::cout << "[ NOTE     ] ../shared/vectors/ooxml is absent: the wml.xsd check is skipped\n";
    } else {
        const std::string file = dir.File("document.xml");
        ASSERT_TRUE(vtest::WriteFile(file, Parts(docx)["word/document.xml"]));
        const vtest::ToolResult valid =
            vtest::RunTool({"xmllint", "--noout", "--schema", schemas + "/wml.xsd", file});
        EXPECT_EQ(valid.exitCode, 0) << valid.err;
    }

    const vtest::ToolResult docxRead = vtest::RunTool({"/usr/bin/python3", scripts + "docx_read.py", path});
    ASSERT_EQ(docxRead.exitCode, 0) << docxRead.err;
    // Sizes are expected in points, so the reader has to halve the stored values: a level 1
    // heading is stored as 37 and read as 18.5.
    const std::string expected =
        "title=Quarterly \xE6\x8A\xA5\xE5\x91\x8A & <notes>\n"
        "creator=Orvane PDF\n"
        "styles=Normal,Heading 1,Heading 2,Heading 3,Heading 4,Heading 5,Heading 6\n"
        "p=Heading 1|Heading level 1|b1,i0,u0,sz18.5,c000000\n"
        "p=Heading 2|Heading level 2|b1,i0,u0,sz17.0,c000000\n"
        "p=Heading 3|Heading level 3|b1,i0,u0,sz15.5,c000000\n"
        "p=Heading 4|Heading level 4|b1,i0,u0,sz14.0,c000000\n"
        "p=Heading 5|Heading level 5|b1,i0,u0,sz12.5,c000000\n"
        "p=Heading 6|Heading level 6|b1,i0,u0,sz11.0,c000000\n"
        "p=Normal|Bold |b1,i0,u0,sz14.0,c1F4E79|italic underlined \xC3\xA9t\xC3\xA9 \"q\" 'a' "
        "<tag>|b0,i1,u1,sz9.5,c000000\n"
        "p=Normal|control bytes \xEF\xBF\xBD dropped|b0,i0,u0,sz11.0,c000000\n"
        "table=Item,Qty,Price;Pens & ink,12,3.50\n";
    EXPECT_EQ(std::string(docxRead.out.begin(), docxRead.out.end()), expected);

    const vtest::ToolResult plain = vtest::RunTool({"pandoc", "-f", "docx", "-t", "plain", path});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const std::string text(plain.out.begin(), plain.out.end());
    for (const char* want : {"Heading level 6", "italic underlined \xC3\xA9t\xC3\xA9", "Pens & ink", "3.50"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

    // The skip ends the test here, so it comes last, after the checks that do not need LibreOffice
    // have already run.
    if (!vtest::HaveTool("soffice")) GTEST_SKIP() << "reference tool soffice is not installed";
    // A profile inside the temporary directory keeps this run apart from the user's own
    // LibreOffice settings and from an instance that is already open.
    const vtest::ToolResult office =
        vtest::RunTool({"soffice", "-env:UserInstallation=file://" + dir.File("lo-profile"), "--headless",
                        "--convert-to", "pdf", "--outdir", dir.Path(), path});
    ASSERT_EQ(office.exitCode, 0) << office.err;
    const vtest::ToolResult pdfText =
        vtest::RunTool({"pdftotext", "-enc", "UTF-8", dir.File("out.pdf"), "-"});
    ASSERT_EQ(pdfText.exitCode, 0) << pdfText.err;
    const std::string rendered(pdfText.out.begin(), pdfText.out.end());
    // Only short pieces are searched for, because line breaks and spacing in the extracted text
    // depend on the page layout.
    for (const char* want : {"Heading level 1", "Bold", "\xC3\xA9t\xC3\xA9", "Pens & ink", "Price"})
        EXPECT_NE(rendered.find(want), std::string::npos) << want << "\n" << rendered;
}

}  // namespace
