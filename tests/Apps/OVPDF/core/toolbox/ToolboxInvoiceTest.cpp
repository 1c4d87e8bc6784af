// Invoice sheets: the field readers and the scaled placement in process, then "invoice_nup" end to
// end through the ovpdf-toolbox driver on invoices made by reportlab (Chinese labels in a CJK
// TrueType font). Sheets are counted with pdfinfo, their reading order taken from pdftotext
// -layout, the placement geometry and the cut lines read from mutool trace, and the CSV summary
// read with Python's csv module.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"

#include "ToolboxTrace.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace toolboxtest;

TEST(ToolboxInvoice, ExtractFieldAfterLabel) {
    const std::string a63(63, 'a'), a61(61, 'a');
    const struct {
        std::string text;
        const char* label;
        std::string value;
    } cases[] = {
        {"Seller ACME\nNo.: 987\n", "No.", "987"},
        {"开票日期：2024年01月02日\n校验码 1", "开票日期", "2024年01月02日"},
        {"发票号码 \t: ：  12345678  \r\n开票日期", "发票号码", "12345678"},
        {"no label here", "发票号码", ""},
        {"发票号码：\n12345678", "发票号码", ""},  // the value ends at the line end
        {"No. 1\nNo. 2", "No.", "1"},              // the first occurrence counts
        // 64 bytes at most, cut before a character that does not fit whole.
        {"No." + a63 + "中文", "No.", a63},
        {"No." + a61 + "中文", "No.", a61 + "中"},
        {"No." + std::string(70, 'b'), "No.", std::string(64, 'b')},
        // White space is trimmed even with a NUL inside the value.
        {std::string("No. a\0b \t\n", 10), "No.", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        const VString value =
            PDFToolbox::ExtractFieldAfterLabel(VString(c.text.data(), int32_t(c.text.size())), c.label);
        EXPECT_EQ(std::string(value.Data(), size_t(value.Length())), c.value) << c.text;
    }
}

TEST(ToolboxInvoice, FindInvoiceAmount) {
    const std::string filler64(64, 'x'), filler63(63, 'x');
    const struct {
        std::string text;
        double amount;
    } cases[] = {
        // The digits lie within 64 bytes after 价税合计.
        {"价税合计（大写）壹仟贰佰叁拾肆圆伍角（小写）¥1,234.50", 1234.50},
        // They do not: 小写 finds them.
        {"价税合计（大写）壹仟贰佰叁拾肆圆伍角整整整整（小写）¥1,234.50", 1234.50},
        {"价税合计" + filler63 + "5", 5},
        {"价税合计" + filler64 + "5", 0},
        {"Total 1.2.3 TOTAL 1.2.3 ¥1.2.3 ￥1.2.3 价税合计 1.2.3 小写 1.2.3 合计金额 1.2.3", 0},
        {"Total: 0.00\n￥ 12.5", 12.5},  // a zero amount passes to the next label
        {"合计金额 1,000", 1000},
        {"TOTAL 7 Total 8", 8},  // labels are tried in their order, not the text's
        {"Total 5 价税合计 7", 7},
        {"nothing to read", 0},
        // A number that starts inside the window is read to its end, not cut at its edge (the
        // digits start 59 bytes after 价税合计 and end at 67).
        {"价税合计（大写）壹仟贰佰叁拾肆圆伍角整（小写）¥1,234.50", 1234.50},
        {"Total" + std::string(62, ' ') + "1,234.50", 1234.50},
        // One longer than the window is no amount: the next label is tried.
        {"Total " + std::string(65, '9') + " ¥3.5", 3.5},
        {"Total " + std::string(400, '9'), 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(PDFToolbox::FindInvoiceAmount(VString(c.text.c_str())), c.amount) << c.text;
}

TEST(ToolboxInvoice, PlacePageScaledMapsEveryItem) {
    VPdfPage source, target;
    VPdfTextRun run;
    run.x = 10, run.y = 20, run.width = 100, run.lineHeight = 12, run.fontSize = 12, run.text = "Hi";
    ASSERT_TRUE(source.AddTextRun(run));
    run.fontSize = 6;  // shrinks below 4 points
    ASSERT_TRUE(source.AddTextRun(run));
    VPdfPath path;
    path.lineWidth = 0.4f, path.dashOn = 6, path.dashOff = 4;
    ASSERT_TRUE(path.MoveTo(0, 0) && path.LineTo(100, 200) && path.CurveTo(10, 10, 20, 20, 30, 30) &&
                path.AddRect(40, 40, 100, 100) && path.Close());
    ASSERT_TRUE(source.AddPath(path));
    VPdfImage image;
    image.x = 8, image.y = 16, image.width = 80, image.height = 40, image.pixelWidth = 1,
    image.pixelHeight = 1;
    image.pixels = VByteBuffer::Zeroed(4);
    ASSERT_TRUE(source.AddImage(image));

    ASSERT_TRUE(PDFToolbox::PlacePageScaled(source, target, 5, 7, 0.5f, 0.25f, 3));
    EXPECT_TRUE(target.changed);
    EXPECT_TRUE(target.text.IsEmpty());  // not rebuilt
    ASSERT_EQ(target.textRuns.Count(), 2);
    const VPdfTextRun& placed = target.textRuns[0];
    EXPECT_FLOAT_EQ(placed.x, 10);  // 10 x 0.5 + 5
    EXPECT_FLOAT_EQ(placed.y, 12);  // 20 x 0.25 + 7
    EXPECT_FLOAT_EQ(placed.width, 50);
    EXPECT_FLOAT_EQ(placed.lineHeight, 3);
    EXPECT_FLOAT_EQ(placed.fontSize, 4);  // 12 x min(0.5, 0.25) = 3, held at 4
    EXPECT_FLOAT_EQ(target.textRuns[1].fontSize, 4);
    ASSERT_EQ(target.paths.Count(), 1);
    const VPdfPath& p = target.paths[0];
    EXPECT_FLOAT_EQ(p.lineWidth, 0.25f);  // 0.4 x 0.25 = 0.1, held at 0.25
    EXPECT_FLOAT_EQ(p.dashOn, 1.5f);
    EXPECT_FLOAT_EQ(p.dashOff, 1);
    ASSERT_EQ(p.segments.Count(), 5);
    const float want[5][6] = {{5, 7, 0, 0, 0, 0},
                              {55, 57, 0, 0, 0, 0},
                              {10, 9.5f, 15, 12, 20, 14.5f},
                              {25, 17, 50, 25, 0, 0},
                              {0, 0, 0, 0, 0, 0}};
    for (int32_t k = 0; k < 5; ++k) {
        const VPdfPathSegment& g = p.segments[k];
        EXPECT_EQ(g.kind, path.segments[k].kind);
        const float got[6] = {g.a, g.b, g.c, g.d, g.e, g.f};
        for (int i = 0; i < 6; ++i)
            EXPECT_FLOAT_EQ(got[i], want[k][i]) << "segment " << k << " operand " << i;
    }
    ASSERT_EQ(target.images.Count(), 1);
    const VPdfImage& im = target.images[0];
    EXPECT_STREQ(im.name.Data(), "ImT3_0");
    EXPECT_FLOAT_EQ(im.x, 9);
    EXPECT_FLOAT_EQ(im.y, 11);
    EXPECT_FLOAT_EQ(im.width, 40);
    EXPECT_FLOAT_EQ(im.height, 10);
    EXPECT_EQ(im.pixels.Data(), source.images[0].pixels.Data());  // shared, not copied
}

// One item of the reply's "items".
struct Item {
    int index = 0;
    std::string file, number, date;
    double amount = -1;
};

std::vector<Item> ReplyItems(const Reply& reply) {
    std::vector<Item> items;
    VJsonDocument document;
    if (document.Parse(reply.raw.c_str()) != 0) return items;
    const VJsonValue* array = VJsonValue::Find(document.Root(), "items");
    for (uint64_t i = 0; array && i < VJsonValue::ItemCount(array); ++i) {
        const VJsonValue* o = VJsonValue::Item(array, i);
        items.push_back(
            {int(VJsonValue::GetNumber(o, "index", -1)), VJsonValue::GetString(o, "file", "").Data(),
             VJsonValue::GetString(o, "invoice_no", "").Data(), VJsonValue::GetString(o, "date", "").Data(),
             VJsonValue::GetNumber(o, "amount", -1)});
    }
    return items;
}

class ToolboxInvoiceRun : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        VTEST_REQUIRE_TOOL("mutool");
        VTEST_REQUIRE_TOOL("pdfinfo");
        VTEST_REQUIRE_TOOL("pdftotext");
        if (!std::filesystem::exists("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"))
            GTEST_SKIP() << "fonts-wqy-zenhei is not installed: the invoices cannot be made";
        const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kInvoiceScript, "make", dir.Path()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::string Inputs(std::initializer_list<const char*> names) {
        std::string list;
        for (const char* name : names) list += (list.empty() ? "" : "|") + dir.File(name);
        return list;
    }
    Reply Layout(const std::string& inputs, const std::string& extra, const std::string& output) {
        return Run("invoice_nup", "{\"input_paths\":\"" + JsonText(inputs) + "\"" + extra + "}", output);
    }
};

TEST_F(ToolboxInvoiceRun, SheetsHoldTheInvoicesInSlotOrder) {
    const std::string five = Inputs({"inv1.pdf", "inv2.pdf", "inv3.pdf", "inv4.pdf", "inv5.pdf"});
    const struct {
        const char* mode;
        const char* layout;
        int sheets;
        std::vector<std::vector<int>> slots;  // invoice markers per sheet, in reading order
    } cases[] = {
        {"4up", "4up", 2, {{1, 2, 3, 4}, {5}}},
        {"2up", "2up", 3, {{1, 2}, {3, 4}, {5}}},
        {"4UP", "2up", 3, {{1, 2}, {3, 4}, {5}}},  // the mode is compared exactly
        {"", "2up", 3, {{1, 2}, {3, 4}, {5}}},
    };
    for (const auto& c : cases) {
        const std::string out = dir.File(std::string("sheets-") + c.mode + ".pdf");
        const Reply reply = Layout(five, std::string(",\"layout_mode\":\"") + c.mode + "\"", out);
        ASSERT_TRUE(reply.ok) << reply.raw;
        EXPECT_EQ(ReplyText(reply, "layout"), c.layout) << c.mode;
        EXPECT_EQ(ReplyNumber(reply, "invoice_count"), 5) << c.mode;
        EXPECT_EQ(ReplyNumber(reply, "output_pages"), c.sheets) << c.mode;
        EXPECT_EQ(reply.outputPath, out);
        const PdfInfo info = ReadInfo(out);
        EXPECT_EQ(info.pages, c.sheets) << c.mode;
        EXPECT_EQ(info.title, "电子发票拼版打印单");
        EXPECT_EQ(info.author, "Orvane PDF");
        for (const auto& size : info.sizes) EXPECT_EQ(size, std::make_pair(595.0, 842.0)) << c.mode;
        for (int sheet = 0; sheet < c.sheets; ++sheet) {
            const std::string text =
                Out(vtest::RunTool({"pdftotext", "-layout", "-enc", "UTF-8", "-f", std::to_string(sheet + 1),
                                    "-l", std::to_string(sheet + 1), out, "-"}));
            size_t last = 0;
            for (int k = 1; k <= 5; ++k) {
                const size_t at = text.find("SLOT-MARKER-" + std::to_string(k));
                const auto& want = c.slots[size_t(sheet)];
                const bool expected = std::find(want.begin(), want.end(), k) != want.end();
                EXPECT_EQ(at != std::string::npos, expected)
                    << c.mode << " sheet " << sheet + 1 << " invoice " << k;
                if (at == std::string::npos) continue;
                EXPECT_GE(at, last) << c.mode << " sheet " << sheet + 1 << ": invoice " << k
                                    << " out of order\n"
                                    << text;
                last = at;
            }
        }
    }
}

TEST_F(ToolboxInvoiceRun, PlacementGeometryAndDashedCutLines) {
    const std::string inputs = Inputs({"inv1.pdf", "inv2.pdf", "inv3.pdf", "inv4.pdf"});
    for (const bool fourUp : {false, true}) {
        const std::string out = dir.File(fourUp ? "four.pdf" : "two.pdf");
        const Reply reply = Layout(inputs, fourUp ? ",\"layout_mode\":\"4up\"" : "", out);
        ASSERT_TRUE(reply.ok) << reply.raw;
        const std::vector<TracedPath> paths = TracePaths(out, 1);
        std::vector<TracedPath> frames, cuts;
        for (const TracedPath& p : paths) (p.dash.empty() ? frames : cuts).push_back(p);

        // The cut lines: one dashed path, 6 on 4 off, 0.6 wide, across at y 421 (421 from the
        // bottom too) and for 4up also down the middle.
        ASSERT_EQ(cuts.size(), 1u) << fourUp;
        EXPECT_EQ(cuts[0].dash, "6 4");
        EXPECT_NEAR(cuts[0].lineWidth, 0.6, 1e-6);
        std::vector<std::pair<double, double>> want = {{10, 421}, {585, 421}};
        if (fourUp) want.insert(want.end(), {{297.5, 832}, {297.5, 10}});
        EXPECT_EQ(cuts[0].points, want) << fourUp;

        // Each A4 invoice's frame (50, 50, 495 x 742 from its top left) scaled by s and centred in
        // its cell: 2up s = min(559 / 595, 394 / 842) = 0.4679, cells at (18, 18) and (18, 430);
        // 4up s = 270.5 / 595 = 0.4546, cells 270.5 wide at x 18 and 306.5.
        const double s = fourUp ? 270.5 / 595 : 394.0 / 842;
        const double cellWidth = fourUp ? 270.5 : 559;
        ASSERT_EQ(frames.size(), fourUp ? 4u : 2u);
        for (size_t slot = 0; slot < frames.size(); ++slot) {
            const size_t column = fourUp ? slot % 2 : 0, row = fourUp ? slot / 2 : slot;
            const double offsetX = (cellWidth - s * 595) / 2 + 18 + double(column) * (cellWidth + 18);
            const double offsetY = (394 - s * 842) / 2 + 18 + double(row) * 412;
            const Extent e = ExtentOf(frames[slot]);
            EXPECT_NEAR((e.right - e.left) / 495, fourUp ? 0.4546 : 0.4679, 0.0005) << "slot " << slot;
            EXPECT_NEAR(e.left, 50 * s + offsetX, 0.02) << fourUp << " slot " << slot;
            EXPECT_NEAR(842 - e.top, 50 * s + offsetY, 0.02) << fourUp << " slot " << slot;
            EXPECT_NEAR(842 - e.bottom, 792 * s + offsetY, 0.02) << fourUp << " slot " << slot;
            EXPECT_NEAR(frames[slot].lineWidth, 2 * s, 0.01) << "slot " << slot;
        }
        if (!fourUp) {  // centred: equal room left and right of the page in its cell
            const double pageLeft = (559 - s * 595) / 2 + 18;
            EXPECT_NEAR(pageLeft, 158.29, 0.01);
            EXPECT_NEAR(18 + 559 - (pageLeft + s * 595), pageLeft - 18, 1e-9);
        }
    }
}

// Each invoice is drawn as a form of its own page: the sheets hold every embedded font of the
// inputs and their pictures in their own encodings, and pass qpdf --check.
TEST_F(ToolboxInvoiceRun, SheetsCarryTheInvoicesFontsAndPictures) {
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_TOOL("pdffonts");
    VTEST_REQUIRE_TOOL("pdfimages");
    VTEST_REQUIRE_TOOL("img2pdf");
    const std::string jpeg = dir.File("scan.jpg"), picture = dir.File("picture.pdf");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/convert", "-size", "300x200", "gradient:red-blue", jpeg}).exitCode,
              0);
    ASSERT_EQ(vtest::RunTool({"img2pdf", "--pagesize", "A4", jpeg, "-o", picture}).exitCode, 0);
    const std::vector<std::string> inputs = {dir.File("inv1.pdf"), dir.File("inv2.pdf"), picture,
                                             dir.File("inv3.pdf")};
    std::string list;
    for (const std::string& input : inputs) list += (list.empty() ? "" : "|") + input;
    const std::string out = dir.File("carried.pdf");
    const Reply reply = Layout(list, ",\"layout_mode\":\"4up\"", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(ReplyNumber(reply, "output_pages"), 1);
    const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", out});
    EXPECT_EQ(check.exitCode, 0) << Out(check) << check.err;
    // "name embedded" per font line, and "width height colour bpc encoding" per picture line.
    auto column = [](const std::string& pdf, const char* tool, std::initializer_list<int> fields) {
        const vtest::ToolResult r = tool == std::string("pdffonts") ? vtest::RunTool({tool, pdf})
                                                                    : vtest::RunTool({tool, "-list", pdf});
        std::istringstream lines(Out(r));
        std::vector<std::string> rows;
        std::string line;
        for (int skip = 0; skip < 2 && std::getline(lines, line); ++skip) {
        }
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            std::string row;
            for (int f : fields)
                if (f < 0 ? int(w.size()) + f >= 0 : f < int(w.size()))
                    row += w[size_t(f < 0 ? int(w.size()) + f : f)] + " ";
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    std::vector<std::string> fonts, pictures;
    for (const std::string& input : inputs) {
        for (const std::string& row : column(input, "pdffonts", {0, -5})) fonts.push_back(row);
        for (const std::string& row : column(input, "pdfimages", {3, 4, 5, 7, 8})) pictures.push_back(row);
    }
    std::sort(fonts.begin(), fonts.end());
    std::sort(pictures.begin(), pictures.end());
    EXPECT_EQ(column(out, "pdffonts", {0, -5}), fonts);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(column(out, "pdfimages", {3, 4, 5, 7, 8}), pictures);
}

TEST_F(ToolboxInvoiceRun, WithoutCutLinesSheetsHaveNoPath) {
    const std::string inputs = Inputs({"plain1.pdf", "plain2.pdf"});  // invoices that draw no path
    for (const bool cutLines : {true, false}) {
        const std::string out = dir.File(cutLines ? "lines.pdf" : "nolines.pdf");
        const Reply reply =
            Layout(inputs, std::string(",\"draw_cut_lines\":") + (cutLines ? "true" : "false"), out);
        ASSERT_TRUE(reply.ok) << reply.raw;
        EXPECT_EQ(TracePaths(out, 1).size(), cutLines ? 1u : 0u);
    }
}

TEST_F(ToolboxInvoiceRun, SummaryCsvBesideTheOutput) {
    // A missing input is skipped without a trace; an odd file name and a formula-like number
    // survive the CSV.
    const std::string inputs = Inputs({"inv1.pdf", "missing.pdf", "inv2.pdf", "odd\"name.pdf", "plain1.pdf"});
    const std::string out = dir.File("sheet.pdf"), csv = dir.File("sheet_summary.csv");
    const Reply reply = Layout(inputs, "", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(ReplyText(reply, "csv_path"), csv);
    EXPECT_EQ(ReplyNumber(reply, "invoice_count"), 4);
    EXPECT_EQ(ReplyNumber(reply, "output_pages"), 2);
    EXPECT_DOUBLE_EQ(ReplyNumber(reply, "total_amount"), 1234.50 + 2469.00 + 61.50 + 10.25);
    const std::vector<Item> items = ReplyItems(reply);
    const struct {
        const char *file, *number, *date;
        double amount;
    } want[] = {
        {"inv1.pdf", "INV00001", "2024年01月01日", 1234.50},
        {"inv2.pdf", "INV00002", "2024年01月02日", 2469.00},
        {"odd\"name.pdf", "=SUM(A1:A9)", "2024-02-06", 61.50},
        {"plain1.pdf", "INV00001", "2024-02-01", 10.25},
    };
    ASSERT_EQ(items.size(), std::size(want)) << reply.raw;
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].index, int(i + 1));
        EXPECT_EQ(items[i].file, want[i].file);
        EXPECT_EQ(items[i].number, want[i].number);
        EXPECT_EQ(items[i].date, want[i].date);
        EXPECT_DOUBLE_EQ(items[i].amount, want[i].amount);
    }
    // Python's csv reader (utf-8-sig) gets the header, one row per item and the total.
    const std::string replyFile = dir.File("reply.json");
    ASSERT_TRUE(vtest::WriteFile(replyFile, reply.raw));
    const vtest::ToolResult check =
        vtest::RunTool({"/usr/bin/python3", kInvoiceScript, "csv", csv, replyFile});
    ASSERT_EQ(check.exitCode, 0) << check.err;
    EXPECT_EQ(Out(check), "\n");
    vtest::Bytes raw;
    ASSERT_TRUE(vtest::ReadFile(csv, raw));
    const std::string bytes(raw.begin(), raw.end());
    EXPECT_NE(bytes.find("\"odd\"\"name.pdf\",\"'=SUM(A1:A9)\""), std::string::npos) << bytes;
}

TEST_F(ToolboxInvoiceRun, RefusalsWriteNothing) {
    const struct {
        std::string inputs, output, error;
    } cases[] = {
        {"", dir.File("out.pdf"), "请选择至少 1 份电子发票 PDF 与输出路径"},
        {" | \n", dir.File("out.pdf"), "请选择至少 1 份电子发票 PDF 与输出路径"},
        {dir.File("inv1.pdf"), "", "请选择至少 1 份电子发票 PDF 与输出路径"},
        {dir.File("missing.pdf") + "|" + dir.File("none.pdf"), dir.File("out.pdf"),
         "未能从输入文件中解析出有效发票页面"},
        {dir.File("inv1.pdf"), dir.File("no/such/out.pdf"), "写出拼版 PDF 失败"},
    };
    const std::set<std::string> before = FilesUnder(dir.Path());
    for (const auto& c : cases) {
        const Reply reply = Layout(c.inputs, "", c.output);
        ASSERT_TRUE(reply.parsed) << reply.raw;
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error) << c.inputs;
        EXPECT_EQ(FilesUnder(dir.Path()), before) << c.inputs << ": something was written";
    }
}

}  // namespace
