// The formula evaluator: its grammar and quirks as one table, the endings of runaway input (cycles,
// self-references, very deep nesting), and a differential run of a few thousand generated formulas
// against LibreOffice Calc and Gnumeric.
#include "Apps/OVPDF/core/office/OfficeFormula.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A1 = 1, A2 = text "5", A3 empty, A4 = 10, B1 = 10.0000000001, B2 = text "12abc", C1 = TRUE (boolean),
// D1 = formula "=A1+A4", D2 = formula text IF, E1 = 0.
struct Book {
    OfficeWorkbook wb;
    Book() {
        wb.AddSheet("Data");
        wb.SetNumberCell(0, 0, 0, 1);
        wb.SetTextCell(0, 1, 0, "5");
        wb.SetNumberCell(0, 3, 0, 10);
        wb.SetNumberCell(0, 0, 1, 10.0000000001);
        wb.SetTextCell(0, 1, 1, "12abc");
        OfficeCell* c1 = wb.FindOrAddCell(0, 0, 2);
        c1->kind = kOfficeCellBoolean;
        c1->number = 1;
        SetFormula(0, 3, "=A1+A4");
        SetFormula(1, 3, "IF(1>0,\"yes\",\"no\")");
        wb.SetNumberCell(0, 0, 4, 0);
    }
    void SetFormula(int32_t row, int32_t column, const char* text) {
        OfficeCell* cell = wb.FindOrAddCell(0, row, column);
        cell->kind = kOfficeCellFormula;
        cell->formula = text;
    }
    double Eval(const char* formula) const { return wb.EvaluateFormula(0, formula, 0, nullptr, nullptr); }
};

TEST(OfficeFormula, GrammarAndQuirks) {
    Book book;
    struct Case {
        const char* formula;
        double value;
    } cases[] = {
        {"1+2*3", 7},
        {"(1+2)*3", 9},
        {"-2*3", -6},
        {"2*-3", -6},
        {"2^3", 2},  // no ^: text after the expression is ignored
        {"10/0", 0},
        {"10/0+5", 5},
        {"2*3/0*4", 0},
        {"1e3", 1},
        {"1.2.3", 1.2},
        {".", 0},
        {"+ +4", 4},
        {"(1+2", 3},  // missing ")" tolerated
        {"SUM(A1:A3)", 1},
        {"SUM(A2)", 5},  // a direct reference to a text cell gives its number
        {"COUNT(A1:A3,7)", 2},
        {"AVERAGE()", 0},
        {"AVG(2,4)", 3},
        {"MIN(5,3,9)", 3},
        {"MAX()", 0},
        {"FOO(1)", 0},
        {"TRUE+TRUE", 2},
        {"true+false", 1},
        {"a1", 1},
        {"$A$1", 1},
        {"A0", 0},
        {"A01", 0},
        {"ABCD1", 0},
        {"A1B", 0},
        {"A1048577", 0},
        {"B2", 12},  // text "12abc" reads 12
        {"C1*5", 5},
        {"D1", 11},  // formula cell
        {"D2", 0},   // a text-valued formula reads 0 through a reference
        {"IF(A1,1)", 1},
        {"IF(E1,1)", 0},
        {"IF(A4>=10,1,2)", 1},
        {"IF(B1<>10,1,2)", 2},             // 10.0000000001 is within 1e-9 of 10
        {"IF(A4<>10.0000000001,1,2)", 2},  // within 1e-9: equal
        {"IF(A4=10.0000000001,1,2)", 1},
        {"IF(A4!=10,1,2)", 2},
        {"IF(A1<A4,3)", 3},
        {"IF(A1>A4,3)", 0},  // no third argument: 0
        {"IF(2,\"x\",3)+1", 1},
        // A condition splits at its first comparison outside parentheses, as spreadsheets do: a
        // nested condition is an operand.
        {"IF(1>IF(2<=3,5,0),7,8)", 8},
        {"IF(IF(2<=3,5,0)>=5,7,8)", 7},
        {"IF(SUM(1,2)<>3,7,8)", 8},
        {"IF((A1>2),7,8)", 8},  // only inside parentheses: the first comparison by priority
        {"SUM(1,2", 1},         // the unclosed call loses the text's last byte
        {"SUM(1,(2,3))", 3},
        {"SUM(\"a,b\",4)", 4},
        {"COUNT(A1:B2)", 2},  // text cells in ranges count nothing
        {"COUNT(B2:A1)", 2},  // corners in either order
        {"SUM( A1 : A4 )", 11},
        {"MAX(A1:A4,-3)", 10},
        {"MIN(-1,A1:A4)", -1},
        {"= \t=1+1", 0},  // tabs end the skipping of "=": "=1+1" is left and reads nothing
        {" == 1+1 ", 2},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(book.Eval(c.formula), c.value) << c.formula;
}

TEST(OfficeFormula, TextResultsAndDepth) {
    Book book;
    VString text;
    bool isText = true;
    EXPECT_EQ(book.wb.EvaluateFormula(0, "=IF(1>0,\"yes\",\"no\")", 0, &text, &isText), 0);
    EXPECT_TRUE(isText);
    EXPECT_STREQ(text.Data(), "yes");
    EXPECT_EQ(book.wb.EvaluateFormula(0, "if(A1>5,\"big\",\"a\"\"b\")", 0, &text, &isText), 0);
    EXPECT_TRUE(isText);
    EXPECT_STREQ(text.Data(), "a\"\"b");  // nothing inside is unescaped
    EXPECT_EQ(book.wb.EvaluateFormula(0, "IF(1>0,7,\"no\")", 0, &text, &isText), 7);
    EXPECT_FALSE(isText);
    EXPECT_EQ(book.wb.EvaluateFormula(0, "IF(1>0,\"\",2)", 0, &text, &isText), 0);  // the empty text
    EXPECT_TRUE(isText);
    EXPECT_STREQ(text.Data(), "");
    EXPECT_EQ(book.wb.EvaluateFormula(0, nullptr, 0, &text, &isText), 0);
    EXPECT_EQ(book.wb.EvaluateFormula(0, "1+1", 16, nullptr, nullptr), 2);
    EXPECT_EQ(book.wb.EvaluateFormula(0, "1+1", 17, nullptr, nullptr), 0);
    // Arguments are read one depth deeper, but only a formula's own start checks the depth.
    std::string nested = "1";
    for (int i = 0; i < 15; ++i) nested = "SUM(" + nested + ")";
    EXPECT_EQ(book.Eval(nested.c_str()), 1);
    EXPECT_EQ(book.wb.GetCellValue(0, 1, 3), 0);
    EXPECT_EQ(book.wb.GetCellValue(0, 0, 3), 11);
    EXPECT_EQ(book.wb.GetCellValue(5, 0, 0), 0);
    EXPECT_EQ(book.wb.GetCellValue(0, -1, 0), 0);
}

TEST(OfficeFormula, SplitAndTrim) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {""}},
        {"a,", {"a", ""}},
        {" a , b\t,\r c ", {"a", "b", "c"}},
        {"f(1,2),\"x,y\",g((3),4)", {"f(1,2)", "\"x,y\"", "g((3),4)"}},
        {"),a", {")", "a"}},  // depth never below 0
    };
    for (const Case& c : cases) {
        const OfficeStringList list = OfficeFormula::SplitArguments(VString(c.text));
        ASSERT_EQ(list.Count(), int32_t(c.pieces.size())) << c.text;
        for (int32_t i = 0; i < list.Count(); ++i)
            EXPECT_EQ(std::string(list[i].Data()), c.pieces[i]) << c.text;
    }
    EXPECT_STREQ(OfficeFormula::Trim(VString("\r\t x \r")).Data(), "x");
}

// Runaway input ends with the decided values: a cell reached again during its own evaluation reads
// 0, and past 256 nesting levels the whole evaluation is 0.
TEST(OfficeFormula, RunawayInputEnds) {
    Book book;
    book.SetFormula(10, 0, "A11+1");   // self-reference
    book.SetFormula(11, 0, "B12+1");   // A12 -> B12 -> A12
    book.SetFormula(11, 1, "A12*10");  // B12
    EXPECT_EQ(book.wb.GetCellValue(0, 10, 0), 1);
    EXPECT_EQ(book.wb.GetCellValue(0, 11, 0), 1);   // A12 = (B12 = A12(0) * 10) + 1
    EXPECT_EQ(book.wb.GetCellValue(0, 11, 1), 10);  // B12 = (A12 = B12(0) + 1) * 10
    EXPECT_EQ(book.Eval("SUM(A11:B12)"), 1 + 1 + 10);

    const int kDeep = 100000;
    const std::string parens = std::string(kDeep, '(') + "1" + std::string(kDeep, ')');
    EXPECT_EQ(book.Eval(parens.c_str()), 0);
    const std::string minus = std::string(kDeep, '-') + "1";
    EXPECT_EQ(book.Eval(minus.c_str()), 0);
    std::string sums;
    for (int i = 0; i < kDeep; ++i) sums += "SUM(";
    sums += "1" + std::string(kDeep, ')');
    EXPECT_EQ(book.Eval(sums.c_str()), 0);
    // Below the limit nesting evaluates normally.
    const std::string fine = std::string(200, '(') + "2" + std::string(200, ')') + "*3";
    EXPECT_EQ(book.Eval(fine.c_str()), 6);
    const std::string neg = std::string(100, '-') + "4";
    EXPECT_EQ(book.Eval(neg.c_str()), 4);
    // A long chain of formula cells, each reading the next, ends at the nesting limit.
    for (int32_t r = 0; r < 400; ++r) {
        OfficeCell* cell = book.wb.FindOrAddCell(0, 100 + r, 7);
        cell->kind = kOfficeCellFormula;
        cell->formula = VString::Format("H%d+1", 102 + r);
    }
    EXPECT_EQ(book.wb.GetCellValue(0, 100, 7), 0);
    EXPECT_EQ(book.wb.GetCellValue(0, 243, 7), 0);    // 257 cells deep
    EXPECT_EQ(book.wb.GetCellValue(0, 244, 7), 256);  // 256 cells deep: still evaluated
    EXPECT_EQ(book.wb.GetCellValue(0, 499, 7), 1);    // H500 reads the empty H501
}

// Where the evaluator differs from spreadsheet programs on purpose (its stored quirks), pinned.
TEST(OfficeFormula, DeliberateDivergences) {
    Book book;
    struct Case {
        const char* formula;
        double ours;
        const char* spreadsheets;
    } cases[] = {
        {"COUNT(A3)", 1, "0: an empty cell as a direct argument is skipped"},
        {"AVERAGE(A1,A3)", 0.5, "1: the empty cell is not counted"},
        {"MIN(A3,5)", 0, "5"},
        {"10/0", 0, "#DIV/0!"},
        {"2^3", 2, "8"},
        {"1e3", 1, "1000"},
        {"SUM(A2)", 5, "0: a text cell's number is not summed"},
        {"IF(A4=10.0000000001,1,2)", 1, "2: exact equality"},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(book.Eval(c.formula), c.ours) << c.formula << " (others: " << c.spreadsheets << ")";
}

// A few thousand formulas of the common subset, computed by LibreOffice Calc (through its UNO API,
// calculateAll) and by Gnumeric (ssconvert --recalc), agree with ours to a relative 1e-9.
TEST(OfficeFormula, AgreesWithSpreadsheetPrograms) {
    VTEST_REQUIRE_TOOL("soffice");
    VTEST_REQUIRE_TOOL("ssconvert");
    vtest::TempDir dir;
    const std::string script =
        std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/office/office_formula_reference.py";
    const vtest::ToolResult run = vtest::RunTool({"/usr/bin/python3", script, dir.Path(), "3000"});
    if (run.exitCode == 3) GTEST_SKIP() << run.err;
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // Lines: "N row column value" for number cells, then "F row column libreoffice gnumeric formula".
    std::istringstream lines(std::string(run.out.begin(), run.out.end()));
    OfficeWorkbook wb;
    ASSERT_EQ(wb.AddSheet("Sheet1"), 0);
    std::string line;
    int formulas = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind;
        int row = 0, column = 0;
        fields >> kind >> row >> column;
        if (kind == "N") {
            double value = 0;
            fields >> value;
            ASSERT_TRUE(wb.SetNumberCell(0, row, column, value));
            continue;
        }
        ASSERT_EQ(kind, "F");
        double libreoffice = 0, gnumeric = 0;
        std::string formula;
        fields >> libreoffice >> gnumeric;
        std::getline(fields >> std::ws, formula);
        const double ours = wb.EvaluateFormula(0, formula.c_str(), 0, nullptr, nullptr);
        const double tolerance = 1e-9 * std::fmax(1.0, std::fabs(libreoffice));
        EXPECT_NEAR(ours, libreoffice, tolerance) << formula << " (LibreOffice)";
        EXPECT_NEAR(ours, gnumeric, tolerance) << formula << " (Gnumeric)";
        ++formulas;
    }
    EXPECT_GE(formulas, 3000);
}

}  // namespace
