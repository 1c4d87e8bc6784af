// The XLSX and PPTX writers: exact parts for the edge cases, then the packages read back by openpyxl,
// Gnumeric and LibreOffice (Calc and Impress), checked by the OPC checker and xmllint.
#include "Apps/OVPDF/core/office/OfficeModel.h"
#include "Apps/OVPDF/core/office/OfficePackage.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Data/Archive/VZipFile.h"
#include "OfficeTestSupport.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <map>
#include <sstream>
#include <string>

namespace {

using vtest::Str;

using officetest::Parts;

// Builds workbooks and presentations in memory through the model classes, writes each to a
// VByteBuffer and judges the bytes. The exact-part tests unzip the package with Parts and compare
// XML text. The reader tests also save the package in a TempDir and hand it to outside programs,
// with CheckPackage run before the readers so that a malformed package is reported as such. The
// large-sheet tests cover the streamed path of the XLSX writer, including what it leaves behind
// when allocation fails. The two Python scripts are found under the source tree through this path,
// which must keep its trailing slash.
const std::string kScripts = std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/office/";

// The OPC checker and xmllint over every part of a package file.
void CheckPackage(const std::string& path, const VByteBuffer& package, const vtest::TempDir& dir) {
    // The caller must already have written the same bytes to path: the checker reads the file,
    // while the loop below unzips the buffer. An ASSERT in here leaves this helper alone, so the
    // calling test carries on after it.
    const vtest::ToolResult opc = vtest::RunTool({"/usr/bin/python3", kScripts + "opc_check.py", path});
    EXPECT_EQ(opc.exitCode, 0) << std::string(opc.out.begin(), opc.out.end()) << opc.err;
    for (const auto& part : Parts(package)) {
        // Each part overwrites the same part.xml, so xmllint has to run before the next turn of
        // the loop; the failure message takes the part's name from the map because the file name
        // no longer tells.
        const std::string file = dir.File("part.xml");
        ASSERT_TRUE(vtest::WriteFile(file, part.second));
        const vtest::ToolResult lint = vtest::RunTool({"xmllint", "--noout", file});
        EXPECT_EQ(lint.exitCode, 0) << part.first << ": " << lint.err;
    }
}

// Rows and columns count from 0, while the name shows the row from 1: row 9, column 27 is AB10.
// Negative values are taken as 0. The letters have no zero digit, so 25 is Z, 26 is AA, 701 (26 +
// 26 * 26 - 1) is the last two-letter name and 702 starts at AAA. XFD1048576 is the last cell of
// an XLSX sheet.
TEST(OfficeXlsx, CellNames) {
    const struct {
        int32_t row, column;
        const char* name;
    } cases[] = {{9, 27, "AB10"},
                 {-1, 4, "A1"},
                 {0, -3, "A1"},
                 {0, 25, "Z1"},
                 {0, 26, "AA1"},
                 {0, 701, "ZZ1"},
                 {0, 702, "AAA1"},
                 {1048575, 16383, "XFD1048576"},
                 {0, 0x7FFFFFFF, "XSHRXX1"}};
    for (const auto& c : cases) EXPECT_EQ(Str(OfficeWorkbook::CellName(c.row, c.column)), c.name);
}

TEST(OfficeXlsx, ExactParts) {
    OfficeWorkbook wb;
    wb.AddSheet("One & <Two>");
    wb.AddSheet(nullptr);
    // Cells are set out of column order on purpose: D1 comes before B1 and C1, yet the row must
    // come out as B1, C1, D1. The text is used again on the second sheet, where it must point to
    // the same shared string, index 0.
    wb.SetTextCell(0, 0, 3, "shared");
    wb.SetNumberCell(0, 0, 1, 1234567.89);
    wb.SetNumberCell(0, 0, 2, 1.0 / 3);
    wb.FindOrAddCell(0, 7, 0);  // kind 0: not written
    wb.SetTextCell(0, 5, 0, "a<b");
    wb.SetTextCell(1, 0, 0, "shared");
    OfficeCell* f = wb.FindOrAddCell(1, 0, 1);
    f->kind = kOfficeCellFormula;
    // The leading equals sign and the blank after it are not part of the stored formula, so the f
    // element starts at IF. The result is text, which gives the cell t="str" with yes as its
    // cached value.
    f->formula = "= IF(1>0,\"yes\",\"no\")";
    f = wb.FindOrAddCell(1, 0, 2);
    f->kind = kOfficeCellFormula;
    // B1 holds the text yes, which counts as 0 in the sum, so the cached value is 0 + 1/3. A
    // numeric formula cell carries no t attribute, unlike a plain number with t="n".
    f->formula = "B1+1/3";
    OfficeCell* b = wb.FindOrAddCell(1, 0, 3);
    b->kind = kOfficeCellBoolean;
    // Any nonzero number would do for true; -2 shows that the writer puts out 1 and not the stored
    // number.
    b->number = -2;
    // The product overflows to infinity, which has no numeric form in the sheet XML. The cell is
    // kept and written as the error #NUM! with t="e".
    wb.SetNumberCell(1, 0, 4, 1e308 * 10);
    VByteBuffer xlsx;
    ASSERT_TRUE(wb.WriteXlsx(xlsx));
    std::map<std::string, std::string> parts = Parts(xlsx);
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    EXPECT_EQ(parts["xl/sharedStrings.xml"],
              decl + "<sst xmlns=\"" + ns +
                  "\" count=\"2\" uniqueCount=\"2\"><si><t xml:space=\"preserve\">"
                  "shared</t></si><si><t xml:space=\"preserve\">a&lt;b</t></si></sst>");
    EXPECT_EQ(
        parts["xl/worksheets/sheet1.xml"],
        decl + "<worksheet xmlns=\"" + ns +
            "\"><sheetData><row r=\"1\"><c r=\"B1\" t=\"n\"><v>1234567.89</v></c><c r=\"C1\" t=\"n\">"
            "<v>0.3333333333333333</v></c><c r=\"D1\" t=\"s\"><v>0</v></c></row><row r=\"6\"><c r=\"A6\" "
            "t=\"s\"><v>1</v></c></row></sheetData></worksheet>");
    // The quotes inside the formula are escaped as well as the greater-than sign, and the
    // evaluator must still see the plain formula to arrive at yes.
    EXPECT_EQ(
        parts["xl/worksheets/sheet2.xml"],
        decl + "<worksheet xmlns=\"" + ns +
            "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"str\"><f>IF(1&gt;0,"
            "&quot;yes&quot;,&quot;no&quot;)</f><v>yes</v></c><c "
            "r=\"C1\"><f>B1+1/3</f><v>0.3333333333333333</v>"
            "</c><c r=\"D1\" t=\"b\"><v>1</v></c><c r=\"E1\" t=\"e\"><v>#NUM!</v></c></row></sheetData>"
            "</worksheet>");
    // A null sheet name falls back to Sheet and the 1-based position, here Sheet2. The first name
    // shows that markup characters are escaped inside an attribute too.
    EXPECT_NE(
        parts["xl/workbook.xml"].find("<sheet name=\"One &amp; &lt;Two&gt;\" sheetId=\"1\" r:id=\"rId1\"/>"
                                      "<sheet name=\"Sheet2\" sheetId=\"2\" r:id=\"rId2\"/>"),
        std::string::npos);
    // The two sheets take rId1 and rId2, so the shared strings need an id apart from those.
    EXPECT_NE(parts["xl/_rels/workbook.xml.rels"].find("Id=\"rId4\" Type=\"http://schemas.openxmlformats.org/"
                                                       "officeDocument/2006/relationships/sharedStrings\""),
              std::string::npos);

    OfficeWorkbook empty;
    // xlsx still holds the package written above. A workbook with no sheet must fail and also
    // clear that buffer, so a caller cannot mistake old bytes for a result. The failure does not
    // spoil the workbook: it writes normally once a sheet is added.
    EXPECT_FALSE(empty.WriteXlsx(xlsx));
    EXPECT_TRUE(xlsx.IsEmpty());
    empty.AddSheet("Only");
    ASSERT_TRUE(empty.WriteXlsx(xlsx));
    parts = Parts(xlsx);
    EXPECT_EQ(parts["xl/worksheets/sheet1.xml"],
              decl + "<worksheet xmlns=\"" + ns + "\"><sheetData></sheetData></worksheet>");
    EXPECT_NE(parts["xl/sharedStrings.xml"].find("count=\"0\" uniqueCount=\"0\"></sst>"), std::string::npos);
}

TEST(OfficeXlsx, ReadersAgree) {
    VTEST_REQUIRE_TOOL("xmllint");
    VTEST_REQUIRE_TOOL("ssconvert");
    VTEST_REQUIRE_TOOL("soffice");
    OfficeWorkbook wb;
    wb.AddSheet("Page_1");
    wb.SetNumberCell(0, 0, 0, 1234567.89);
    wb.SetNumberCell(0, 0, 1, 1.0 / 3);
    wb.SetTextCell(0, 0, 2, "USD 5");
    // Twenty digits are more than a double can hold exactly, so this value survives only if it
    // stays text in the file and in each reader.
    wb.SetTextCell(0, 1, 0, "12345678901234567890");
    OfficeCell* cell = wb.FindOrAddCell(0, 1, 1);
    cell->kind = kOfficeCellBoolean;
    cell->number = 1;
    cell = wb.FindOrAddCell(0, 1, 2);
    cell->kind = kOfficeCellFormula;
    cell->formula = "IF(1>0,\"yes\",\"no\")";
    cell = wb.FindOrAddCell(0, 2, 0);
    cell->kind = kOfficeCellFormula;
    cell->formula = "=SUM(A1:B1)*2";
    cell = wb.FindOrAddCell(0, 2, 1);
    cell->kind = kOfficeCellFormula;
    cell->formula = "A1/7";
    wb.SetNumberCell(0, 3, 0, 1e308 * 10);
    VByteBuffer xlsx;
    ASSERT_TRUE(wb.WriteXlsx(xlsx));
    vtest::TempDir dir;
    const std::string path = dir.File("book.xlsx");
    ASSERT_TRUE(vtest::WriteFile(path, xlsx.Data(), xlsx.Size()));
    CheckPackage(path, xlsx, dir);

    const vtest::ToolResult read = vtest::RunTool({"/usr/bin/python3", kScripts + "xlsx_read.py", path});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    // Computed with the same operations in the same order as the formulas in A3 and B3, so the
    // doubles can be compared for equality below without a tolerance.
    const double a3 = (1234567.89 + 1.0 / 3) * 2, b3 = 1234567.89 / 7;
    std::ostringstream want;
    want << "Page_1!A1 n 1234567.89 -\n"
         << "Page_1!B1 n 0.3333333333333333 -\n"
         << "Page_1!C1 s 'USD 5' -\n"
         << "Page_1!A2 s '12345678901234567890' -\n"
         << "Page_1!B2 b True -\n"
         << "Page_1!C2 s 'yes' =IF(1>0,\"yes\",\"no\")\n";
    const std::string out(read.out.begin(), read.out.end());
    // Compared as a prefix: the numeric formulas and the error cell follow these lines and are
    // checked separately.
    EXPECT_EQ(out.substr(0, want.str().size()), want.str());
    // Cached values of the numeric formulas are our evaluator's, exactly (python prints repr).
    auto cached = [&out](const std::string& cell) {
        // Finds the line of a numeric cell and parses what follows the name and the three
        // characters " n "; strtod stops at the blank before the formula. A missing cell gives -1,
        // which equals neither expected value.
        const size_t at = out.find(cell + " n ");
        return at == std::string::npos ? -1.0 : std::strtod(out.c_str() + at + cell.size() + 3, nullptr);
    };
    EXPECT_EQ(cached("Page_1!A3"), a3) << out;
    EXPECT_EQ(cached("Page_1!B3"), b3) << out;
    EXPECT_NE(out.find("Page_1!A4 e '#NUM!' -"), std::string::npos) << out;

    // Gnumeric and LibreOffice Calc export the same cells to CSV.
    const vtest::ToolResult gnumeric = vtest::RunTool({"ssconvert", path, dir.File("gnumeric.csv")});
    ASSERT_EQ(gnumeric.exitCode, 0) << gnumeric.err;
    const vtest::ToolResult calc =
        vtest::RunTool({"soffice", "-env:UserInstallation=file://" + dir.File("lo-profile"), "--headless",
                        "--convert-to", "csv", "--outdir", dir.Path(), path});
    ASSERT_EQ(calc.exitCode, 0) << calc.err;
    vtest::Bytes g, l;
    ASSERT_TRUE(vtest::ReadFile(dir.File("gnumeric.csv"), g));
    ASSERT_TRUE(vtest::ReadFile(dir.File("book.csv"), l));
    // Reduces a CSV to its nonempty fields in order, without quotes, so that differences in
    // quoting, line ends or trailing empty columns do not count. It splits at commas even inside
    // quotes, so the workbook's displayed values must not contain any.
    auto cells = [](const vtest::Bytes& csv) {
        std::vector<std::string> out;
        std::string cell;
        for (uint8_t ch : csv) {
            if (ch == ',' || ch == '\n' || ch == '\r') {
                if (!cell.empty()) out.push_back(cell);
                cell.clear();
            } else if (ch != '"') {
                cell += char(ch);
            }
        }
        if (!cell.empty()) out.push_back(cell);
        return out;
    };
    const std::vector<std::string> gc = cells(g), lc = cells(l);
    ASSERT_EQ(gc.size(), lc.size()) << std::string(g.begin(), g.end()) << "\n"
                                    << std::string(l.begin(), l.end());
    for (size_t i = 0; i < gc.size(); ++i) {
        const double gv = std::strtod(gc[i].c_str(), nullptr), lv = std::strtod(lc[i].c_str(), nullptr);
        // Equal text passes, and so do numbers within one millionth of each other, since the
        // programs may show different digits: 1234567.89 against 1234567.9 differs by about 8e-9
        // of the value. Text such as USD 5 parses as 0 and therefore has to match exactly.
        if (gc[i] == lc[i] || (gv != 0 && std::fabs(gv - lv) <= 1e-6 * std::fabs(gv))) continue;
        ADD_FAILURE() << "cell " << i << ": Gnumeric " << gc[i] << ", LibreOffice " << lc[i];
    }
}

// A worksheet of more than a mebibyte of XML is deflated piece by piece while it is written; a
// formula longer than a piece is split across pieces. openpyxl reads every cell back, the OPC checker
// and xmllint accept the package, and a small sheet beside it is zipped whole as before.
TEST(OfficeXlsx, LargeSheetIsDeflatedInPieces) {
    VTEST_REQUIRE_TOOL("xmllint");
    OfficeWorkbook wb;
    wb.AddSheet("Big");
    wb.AddSheet("Long");
    wb.AddSheet("Small");
    std::ostringstream want;
    const int32_t rows = 4000;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < 10; ++c) {
            // A running cell number, 0 to 39999. Odd columns hold a quarter of it, so B1 is 0.25
            // and D1 is 0.75. An odd number of quarters is never whole, which avoids a difference
            // between 1 and 1.0 in the printed forms.
            const int32_t i = r * 10 + c;
            const std::string name = Str(OfficeWorkbook::CellName(r, c));
            if (c % 2) {
                wb.SetNumberCell(0, r, c, i * 0.25);
                // to_chars writes the shortest digits that read back as the same double, but no
                // terminator; the end passed in leaves one byte for the NUL set here.
                char text[32];
                *std::to_chars(text, text + sizeof text - 1, i * 0.25).ptr = '\0';
                want << "Big!" << name << " n " << text << " -\n";
            } else {
                // The remainder limits the sheet to 397 distinct texts, indexes 0 to 396 in the
                // shared table, so the one text of the Small sheet gets index 397.
                const std::string text = "item " + std::to_string(i % 397);
                wb.SetTextCell(0, r, c, text.c_str());
                want << "Big!" << name << " s '" << text << "' -\n";
            }
        }
    std::string sum = "1";
    // Adds 599999 times "+1" to the first 1, which makes 1199999 characters, more than the 1048576
    // of a mebibyte, and a sum of 600000.
    for (int i = 1; i < 600000; ++i) sum += "+1";
    OfficeCell* cell = wb.FindOrAddCell(1, 0, 0);
    cell->kind = kOfficeCellFormula;
    cell->formula = sum.c_str();
    want << "Long!A1 n 600000 =" << sum << "\n";
    wb.SetTextCell(2, 0, 0, "only here");  // after the 397 texts of Big
    want << "Small!A1 s 'only here' -";

    VByteBuffer xlsx;
    ASSERT_TRUE(wb.WriteXlsx(xlsx));
    VZipIndex index;
    ASSERT_TRUE(index.Open(xlsx.Data(), uint32_t(xlsx.Size())));
    const auto parts = Parts(xlsx);
    // Big is streamed from its first cell on (it is expected to be large), Long only once its
    // formula passes a piece; both come out deflated, with the XML's own CRC and length.
    for (int32_t i : {6, 7}) {
        VZipEntry big;
        ASSERT_TRUE(index.GetEntry(i, &big));
        EXPECT_EQ(big.method, 8);
        EXPECT_GT(big.uncompressedSize, uint64_t(1) << 20);
        EXPECT_EQ(parts.at(Str(big.name)).size(), big.uncompressedSize);  // CRC checked too
    }
    EXPECT_EQ(
        parts.at("xl/worksheets/sheet3.xml"),
        std::string(kOfficeXmlDeclaration) + "<worksheet xmlns=\"" + kOfficeNsSpreadsheet +
            "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>397</v></c></row></sheetData></worksheet>");

    vtest::TempDir dir;
    const std::string path = dir.File("big.xlsx");
    ASSERT_TRUE(vtest::WriteFile(path, xlsx.Data(), xlsx.Size()));
    CheckPackage(path, xlsx, dir);
    const vtest::ToolResult read = vtest::RunTool({"/usr/bin/python3", kScripts + "xlsx_read.py", path});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    const std::string out(read.out.begin(), read.out.end());
    // Compared inside EXPECT_TRUE so that a mismatch prints 400 characters and not both texts of
    // more than a megabyte. The last expected line was built without its newline, which is added
    // here.
    EXPECT_TRUE(out == want.str() + "\n") << out.substr(0, 400);
}

// Memory that runs out anywhere in a streamed sheet (the stream, its threads and buffers, the
// package) gives false and an empty output, never a broken archive; once there is enough, the
// archive is the same bytes as without the limit, whatever the threads did.
TEST(OfficeXlsx, StreamedSheetFailsCleanlyWhenMemoryRunsOut) {
    OfficeWorkbook wb;
    wb.AddSheet("Numbers");
    for (int32_t i = 0; i < 32000; ++i) ASSERT_TRUE(wb.SetNumberCell(0, i / 8, i % 8, i * 1.5));
    VByteBuffer reference;
    ASSERT_TRUE(wb.WriteXlsx(reference));
    // Guards the test itself: a sheet below a mebibyte might not take the streamed path, and the
    // loop would then prove nothing about it.
    ASSERT_GT(Parts(reference).at("xl/worksheets/sheet1.xml").size(), size_t(1) << 20);
    int failures = 0;
    bool succeeded = false;
    // Raises the limit by 2 until a write succeeds, so the failure moves through the successive
    // stages of the writer. The bound of 400 ends the loop if no write gets through, and the last
    // check then reports it.
    for (int64_t budget = 0; !succeeded && budget < 400; budget += 2) {
        VByteBuffer xlsx;
        bool ok;
        {
            // The limit covers the write alone. The buffer is declared outside this scope, so it
            // can be examined and compared after normal allocation is back.
            vtest::VScopedAllocFailure fail(budget);
            ok = wb.WriteXlsx(xlsx);
        }
        EXPECT_EQ(ok, !xlsx.IsEmpty()) << budget;
        if (!ok) {
            ++failures;
            continue;
        }
        succeeded = true;
        EXPECT_TRUE(xlsx == reference) << budget;
    }
    // At least six budgets must have failed, otherwise the first success came too early for the
    // loop to have reached different points of failure.
    EXPECT_GT(failures, 5);
    EXPECT_TRUE(succeeded);
}

TEST(OfficePptx, ExactParts) {
    OfficePresentation show;
    OfficePresentation none;
    VByteBuffer pptx;
    EXPECT_FALSE(none.WritePptx(pptx));
    EXPECT_TRUE(pptx.IsEmpty());
    // An empty title still gives a title placeholder with an empty run, and the line break in the
    // body stays inside one run.
    show.AddSlide("", "line 1\nline <2>", nullptr);
    show.AddSlide("Second", "body", "notes & more");
    show.AddSlide("Third", "", "");
    ASSERT_TRUE(show.WritePptx(pptx));
    std::map<std::string, std::string> parts = Parts(pptx);
    // References into a std::map stay valid when later lookups with [] insert further keys, so
    // this one and slide1 below can be held.
    const std::string& presentation = parts["ppt/presentation.xml"];
    EXPECT_NE(
        presentation.find("<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId1\"/><p:sldId id=\"257\" r:id=\"rId2\"/>"
                          "<p:sldId id=\"258\" r:id=\"rId3\"/></p:sldIdLst><p:sldSz cx=\"9144000\" "
                          "cy=\"6858000\"/>"),
        std::string::npos);
    // Null and empty notes both mean no notes part. The part is numbered after its slide and not
    // after the count of notes, so the only one is notesSlide2. count is used because [] would
    // create the missing key.
    EXPECT_EQ(parts.count("ppt/notesSlides/notesSlide1.xml"), 0u);
    EXPECT_EQ(parts.count("ppt/notesSlides/notesSlide2.xml"), 1u);
    EXPECT_EQ(parts.count("ppt/notesSlides/notesSlide3.xml"), 0u);
    EXPECT_EQ(parts["[Content_Types].xml"].find("notesSlide1"), std::string::npos);
    const std::string& slide1 = parts["ppt/slides/slide1.xml"];
    EXPECT_NE(
        slide1.find("<p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>"
                    "<a:p><a:r><a:t></a:t></a:r></a:p></p:txBody></p:sp>"),
        std::string::npos);
    EXPECT_NE(slide1.find("<a:t>line 1\nline &lt;2&gt;</a:t>"), std::string::npos);
    EXPECT_NE(parts["ppt/notesSlides/notesSlide2.xml"].find("<a:t>notes &amp; more</a:t>"),
              std::string::npos);
    EXPECT_NE(parts["ppt/slides/_rels/slide2.xml.rels"].find("Target=\"../notesSlides/notesSlide2.xml\""),
              std::string::npos);
    EXPECT_EQ(parts["ppt/slides/_rels/slide3.xml.rels"].find("notesSlide"), std::string::npos);
}

TEST(OfficePptx, ReadersAgree) {
    VTEST_REQUIRE_TOOL("xmllint");
    VTEST_REQUIRE_TOOL("soffice");
    OfficePresentation show;
    show.AddSlide("Quarterly report", "Revenue grew\nCosts \xE2\x80\x94 flat", "Speaker notes");
    show.AddSlide("Second & last", "\xE4\xB8\xAD\xE6\x96\x87 body", nullptr);
    VByteBuffer pptx;
    ASSERT_TRUE(show.WritePptx(pptx));
    vtest::TempDir dir;
    const std::string path = dir.File("deck.pptx");
    ASSERT_TRUE(vtest::WriteFile(path, pptx.Data(), pptx.Size()));
    CheckPackage(path, pptx, dir);
    const vtest::ToolResult impress =
        vtest::RunTool({"soffice", "-env:UserInstallation=file://" + dir.File("lo-profile"), "--headless",
                        "--convert-to", "pdf", "--outdir", dir.Path(), path});
    ASSERT_EQ(impress.exitCode, 0) << impress.err;
    const vtest::ToolResult info = vtest::RunTool({"pdfinfo", dir.File("deck.pdf")});
    const std::string infoText(info.out.begin(), info.out.end());
    // Two pages for two slides: the speaker notes must not add a page of their own.
    EXPECT_NE(infoText.find("Pages:           2"), std::string::npos) << infoText;
    const vtest::ToolResult text = vtest::RunTool({"pdftotext", "-enc", "UTF-8", dir.File("deck.pdf"), "-"});
    const std::string rendered(text.out.begin(), text.out.end());
    // The two body lines of the first slide are looked up separately, because the extracted text
    // may break between them. The multi-byte UTF-8 texts must come back unchanged from the PDF.
    for (const char* want : {"Quarterly report", "Revenue grew", "Costs \xE2\x80\x94 flat", "Second & last",
                             "\xE4\xB8\xAD\xE6\x96\x87 body"})
        EXPECT_NE(rendered.find(want), std::string::npos) << want << "\n" << rendered;
}

}  // namespace
