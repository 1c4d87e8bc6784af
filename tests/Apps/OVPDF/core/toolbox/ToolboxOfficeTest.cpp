// Conversion of PDF text to Word, Excel and PowerPoint files: line grouping and plain numbers as
// tables of cases, the weight and slant runs take from their fonts, then "pdf_to_office" end to end
// through the ovpdf-toolbox driver on a reportlab fixture, read back with python-docx, openpyxl,
// LibreOffice Impress and compared with pdftotext -layout.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"

#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "ToolboxDriver.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using toolboxtest::Out;

// One script plays both sides: "make" writes the input PDFs, while "docx" and "xlsx" print a
// finished file as text for comparison. The path is built from the source directory, so the tests
// do not depend on the directory they are started from.
const std::string kOfficeScript =
    std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/office_toolbox.py";

// Only these fields are set, and italic keeps its default. In the cases below y grows down the
// page, so 111 lies lower than 104.
VPdfTextRun TextRun(const char* text, float x, float y, float width, float size, bool bold = false) {
    VPdfTextRun run;
    run.text = text;
    run.x = x;
    run.y = y;
    run.width = width;
    run.fontSize = size;
    run.bold = bold;
    return run;
}

TEST(ToolboxOffice, GroupTextLines) {
    VPdfPage page;
    // "b" comes first on purpose: a line keeps the y of the run that opened it, so the result is
    // 104 and not 100 or a mean of the two.
    ASSERT_TRUE(page.AddTextRun(TextRun("b", 50, 104, 10, 10)));
    ASSERT_TRUE(page.AddTextRun(TextRun("a", 10, 100, 10, 10, true)));  // joins the line opened at 104
    ASSERT_TRUE(page.AddTextRun(TextRun("c", 10, 111, 10, 10)));        // 7 points lower: a line of its own
    ASSERT_TRUE(page.AddTextRun(TextRun("  ", 10, 50, 10, 10)));        // blank: skipped
    ASSERT_TRUE(page.AddTextRun(TextRun("tiny", 10, 55, 10, 3)));       // tolerance 6 for sizes up to 4
    // 60.5 is 5.5 away from the line opened at 55, just inside the tolerance of 6, so the two
    // small runs share a line.
    ASSERT_TRUE(page.AddTextRun(TextRun("near", 30, 60.5f, 10, 3)));
    std::vector<PDFToolbox::TextLine> lines(8);
    // Five runs that are not blank give three lines: tiny with near, a with b, and c alone. They
    // come back sorted by y, although the line at 55 was opened last.
    ASSERT_EQ(PDFToolbox::GroupTextLines(page, lines.data(), 8), 3);
    EXPECT_FLOAT_EQ(lines[0].y, 55);
    EXPECT_EQ(lines[0].runCount, 2);
    EXPECT_FLOAT_EQ(lines[1].y, 104);
    ASSERT_EQ(lines[1].runCount, 2);
    EXPECT_STREQ(page.textRuns.At(lines[1].runs[0])->text.Data(), "a");  // runs in x order
    // "a" is bold and "b" is not; one plain run is enough to clear allBold.
    EXPECT_FALSE(lines[1].allBold);
    EXPECT_FLOAT_EQ(lines[2].y, 111);
    // Capacity: grouping stops at the first run that would open one line too many.
    ASSERT_EQ(PDFToolbox::GroupTextLines(page, lines.data(), 1), 1);
    // With room for one line, "b" and "a" fill it and "c" would open a second, so grouping ends
    // there. The runs at 55 are not reached, which is why the first line is now 104.
    EXPECT_FLOAT_EQ(lines[0].y, 104);
    EXPECT_EQ(lines[0].runCount, 2);

    VPdfPage wide;
    // x falls from 650 at i = 0 to 10 at i = 64, so the run added last is also the leftmost one.
    for (int i = 0; i < 65; ++i)
        ASSERT_TRUE(wide.AddTextRun(TextRun("w", float(10 * (65 - i)), 100, 5, 10, true)));
    ASSERT_EQ(PDFToolbox::GroupTextLines(wide, lines.data(), 8), 1);
    EXPECT_EQ(lines[0].runCount, 64);  // the 65th run is dropped
    EXPECT_TRUE(lines[0].allBold);
    // The smallest x kept is 20, from i = 63: the limit cuts by the order of adding, and only the
    // 64 runs kept are sorted by x.
    EXPECT_FLOAT_EQ(wide.textRuns.At(lines[0].runs[0])->x, 20);
}

// Accepted text is an optional sign directly before digits, with at most one point, at least one
// digit and outer blanks ignored. Commas are dropped wherever they stand, so "12," is 12.
// Exponents and currency words make the text not plain.
TEST(ToolboxOffice, ParseAmount) {
    const struct {
        const char* text;
        bool plain;
        double value;
    } cases[] = {
        {"1,234.50", true, 1234.5},
        {" -1 ", true, -1},
        {"+7", true, 7},
        {"12.3.4", false, 0},
        {"USD 5", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {".", false, 0},
        {",", false, 0},
        {"1e5", false, 0},
        {".5", true, 0.5},
        {"12,", true, 12},
        {"", false, 0},
        {"- 3", false, 0},
        {"007", true, 7},
        {"1.", true, 1},
    };
    for (const auto& c : cases) {
        // No case expects -99, so a parse that reports success without storing a value is caught.
        // For refused text the stored value is not checked, and the 0 in those rows is only
        // filler.
        double value = -99;
        EXPECT_EQ(PDFToolbox::ParseAmount(VString(c.text), &value), c.plain) << c.text;
        if (c.plain) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
}

class ToolboxOfficeDriver : public toolboxtest::DriverTest {
protected:
    // The base set-up has to come first, because the script writes its PDFs into dir. A failed
    // ASSERT here keeps the test body from running on absent inputs.
    void SetUp() override {
        DriverTest::SetUp();
        const vtest::ToolResult made =
            vtest::RunTool({"/usr/bin/python3", kOfficeScript, "make", dir.Path()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    // The input path is escaped for JSON but the format is inserted as it stands, so it must not
    // hold quotes or backslashes.
    toolboxtest::Reply Convert(const std::string& input, const std::string& format,
                               const std::string& output) {
        return Run("pdf_to_office",
                   "{\"input_path\":\"" + toolboxtest::JsonText(input) + "\",\"target_format\":\"" + format +
                       "\"}",
                   output);
    }
    std::string Dump(const char* kind, const std::string& file) {
        const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kOfficeScript, kind, file});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Out(r);
    }
};

// Runs take their weight and slant from the font that draws them.
TEST_F(ToolboxOfficeDriver, RunsTakeBoldAndItalicFromTheirFont) {
    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(dir.File("lines.pdf"), bytes));
    VPdfFile pdf;
    ASSERT_TRUE(pdf.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
    int checked = 0;
    for (const VPdfTextRun& run : pdf.GetPage(0)->textRuns) {
        const std::string text = run.text.Data();
        // Whole run texts are compared, so a bold word must be a run of its own: "Mixed" is bold
        // while the rest of its line is not.
        const bool bold = text == "Section" || text == "Overview" || text == "Mixed";
        const bool italic = text == "Slanted words";
        EXPECT_EQ(run.bold, bold) << text;
        EXPECT_EQ(run.italic, italic) << text;
        ++checked;
    }
    // Guards against a page that yields few or no runs, for which the loop above would pass
    // without testing anything.
    EXPECT_GE(checked, 10);
}

TEST_F(ToolboxOfficeDriver, WordExcelAndPowerPointFiles) {
    VTEST_REQUIRE_TOOL("pdftotext");
    const std::string input = dir.File("lines.pdf");

    // An empty target format means Word, and the reply names it "docx".
    toolboxtest::Reply word = Convert(input, "", dir.File("out.docx"));
    ASSERT_TRUE(word.ok) << word.error;
    EXPECT_EQ(word.exitCode, 0);
    EXPECT_EQ(word.format, "docx");
    EXPECT_EQ(word.pages, 2);
    EXPECT_EQ(word.items, 9);  // eight paragraphs and one table
    const std::string docx = Dump("docx", dir.File("out.docx"));
    const std::string wantDocx = "P Heading 1|Annual Report\n"
                                 "P Heading 3|Section Overview\n"
                                 "P Normal|Mixed weight\n"
                                 "P Normal|Alpha Beta Gamma\n"
                                 "P Normal|1,234.50 USD 5 12345678901234567890\n"
                                 "P Normal|Slanted words\n"
                                 "P Heading 2|Second page title\n"
                                 "P Normal|Body text on the second page\n"
                                 "T 1x3|Name,Qty,Price\n";
    EXPECT_EQ(docx, wantDocx);

    // Every line, white space collapsed, is a line of pdftotext -layout (the table's cells joined).
    std::istringstream layout(Out(vtest::RunTool({"pdftotext", "-layout", input, "-"})));
    std::vector<std::string> referenceLines;
    for (std::string line; std::getline(layout, line);) {
        std::string collapsed;
        std::istringstream words(line);
        // Reading word by word removes the column padding of -layout and also the form feed
        // between pages, which counts as white space and would otherwise stick to "Second page
        // title".
        for (std::string w; words >> w;) collapsed += (collapsed.empty() ? "" : " ") + w;
        if (!collapsed.empty()) referenceLines.push_back(collapsed);
    }
    // The table row stands here in its place on the page, whereas the docx dump lists tables after
    // the paragraphs. A change to the fixture text has to be made in both lists.
    std::vector<std::string> ours = {
        "Annual Report",  "Section Overview",  "Mixed weight",
        "Name Qty Price", "Alpha Beta Gamma",  "1,234.50 USD 5 12345678901234567890",
        "Slanted words",  "Second page title", "Body text on the second page"};
    EXPECT_EQ(ours, referenceLines);

    toolboxtest::Reply excel = Convert(input, "Excel", dir.File("out.xlsx"));
    ASSERT_TRUE(excel.ok) << excel.error;
    EXPECT_EQ(excel.format, "excel");
    // Page 1 has four lines of one cell and three lines of three cells, 4 + 9 = 13; page 2 has two
    // lines of one cell.
    EXPECT_EQ(excel.items, 15);  // 13 cells on page 1, 2 on page 2
    const std::string xlsx = Dump("xlsx", dir.File("out.xlsx"));
    // "n" marks a number and "s" a text cell. "1,234.50" becomes the number 1234.5, while the
    // 20-digit value must stay text, since a double cannot hold that many digits exactly.
    for (const char* want :
         {"Page_1!A1 s 'Annual Report'", "Page_1!A4 s 'Name'", "Page_1!C4 s 'Price'", "Page_1!A5 s 'Alpha'",
          "Page_1!B5 s 'Beta'", "Page_1!A6 n 1234.5", "Page_1!B6 s 'USD 5'",
          "Page_1!C6 s '12345678901234567890'", "Page_2!A1 s 'Second page title'"})
        EXPECT_NE(xlsx.find(want), std::string::npos) << want << "\n" << xlsx;

    toolboxtest::Reply slides = Convert(input, "PPTX", dir.File("out.pptx"));
    ASSERT_TRUE(slides.ok) << slides.error;
    EXPECT_EQ(slides.items, 2);
    if (vtest::HaveTool("soffice")) {
        // A profile inside the test directory keeps this run apart from any LibreOffice already
        // open under the user's own profile. The result takes its name from the input, hence
        // out.pdf.
        const vtest::ToolResult impress =
            vtest::RunTool({"soffice", "-env:UserInstallation=file://" + dir.File("lo-profile"), "--headless",
                            "--convert-to", "pdf", "--outdir", dir.Path(), dir.File("out.pptx")});
        ASSERT_EQ(impress.exitCode, 0) << impress.err;
        const std::string info = Out(vtest::RunTool({"pdfinfo", dir.File("out.pdf")}));
        EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
        const std::string text = Out(vtest::RunTool({"pdftotext", dir.File("out.pdf"), "-"}));
        for (const char* want :
             {"Annual Report", "Section Overview", "Second page title", "Body text on the second"})
            EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
}

TEST_F(ToolboxOfficeDriver, EmptyDocumentsAndRefusals) {
    // A document without text still converts: the placeholder paragraph is written but not
    // counted, so items is 0.
    toolboxtest::Reply empty = Convert(dir.File("blank.pdf"), "word", dir.File("empty.docx"));
    ASSERT_TRUE(empty.ok) << empty.error;
    EXPECT_EQ(empty.format, "word");
    EXPECT_EQ(empty.items, 0);
    EXPECT_EQ(Dump("docx", dir.File("empty.docx")), "P Normal|(Empty document)\n");

    // An unknown format must fail with exit code 1 and leave no output file behind.
    toolboxtest::Reply odt = Convert(dir.File("lines.pdf"), "odt", dir.File("out.odt"));
    EXPECT_FALSE(odt.ok);
    EXPECT_EQ(odt.exitCode, 1);
    EXPECT_EQ(odt.error, "目标格式仅支持 docx / xlsx / pptx");
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.odt")));

    toolboxtest::Reply missing = Convert(dir.File("missing.pdf"), "docx", dir.File("m.docx"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "文件不存在或路径为空");
    toolboxtest::Reply noInput = Convert("", "docx", dir.File("m.docx"));
    EXPECT_EQ(noInput.error, "输入与输出路径不能为空");
}

}  // namespace
