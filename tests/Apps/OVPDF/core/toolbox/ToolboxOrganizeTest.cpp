// Page organisation end to end through the ovpdf-toolbox driver, on PDFs made by reportlab: the
// page order checked page by page with pdftotext, page sizes with pdfinfo, where the content went
// with mutool trace, and the outline with mutool show.
#include "ToolboxTrace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace toolboxtest;

// Title and one-based target page of each outline entry, in document order.
std::vector<std::pair<std::string, int>> Outline(const std::string& pdf) {
    const vtest::ToolResult r = vtest::RunTool({"mutool", "show", pdf, "outline"});
    EXPECT_EQ(r.exitCode, 0) << pdf << r.err;
    std::vector<std::pair<std::string, int>> entries;
    std::istringstream in(Out(r));
    std::string line;
    while (std::getline(in, line)) {
        const size_t open = line.find('"'), close = line.rfind('"'), page = line.find("#page=");
        if (open == std::string::npos || close <= open) continue;
        entries.emplace_back(line.substr(open + 1, close - open - 1),
                             page == std::string::npos ? -1 : std::atoi(line.c_str() + page + 6));
    }
    return entries;
}

class ToolboxOrganizeRun : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        VTEST_REQUIRE_TOOL("mutool");
        VTEST_REQUIRE_TOOL("pdfinfo");
        VTEST_REQUIRE_TOOL("pdftotext");
        if (!std::filesystem::exists("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"))
            GTEST_SKIP() << "fonts-wqy-zenhei is not installed: the inputs cannot be made";
        const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kInvoiceScript, "make", dir.Path()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    Reply Organize(const std::string& input, const std::string& extra, const std::string& output) {
        return Run("organize", "{\"input_path\":\"" + JsonText(input) + "\"" + extra + "}", output);
    }
    // Organizes input into a new file; the file's name.
    std::string Organized(const std::string& input, const std::string& extra, Reply* replyOut = nullptr) {
        const std::string out = dir.File("out-" + std::to_string(++outputs_) + ".pdf");
        const Reply reply = Organize(dir.File(input), extra, out);
        EXPECT_TRUE(reply.ok) << input << " " << extra << ": " << reply.raw;
        EXPECT_EQ(reply.outputPath, out);
        if (replyOut) *replyOut = reply;
        return out;
    }

private:
    int outputs_ = 0;
};

TEST_F(ToolboxOrganizeRun, PageOrderReordersRepeatsOrKeepsAll) {
    const struct {
        const char* order;
        std::vector<std::string> pages;
    } cases[] = {
        {"3,1,2", {"three", "one", "two"}},
        {"1,1", {"one", "one"}},
        {"3-2", {"three", "two"}},
        {"", {"one", "two", "three"}},
    };
    for (const auto& c : cases) {
        Reply reply;
        const std::string out =
            Organized("numbered.pdf", std::string(",\"page_order\":\"") + c.order + "\"", &reply);
        EXPECT_EQ(ReplyNumber(reply, "orig_pages"), 3) << c.order;
        EXPECT_EQ(ReplyNumber(reply, "final_pages"), double(c.pages.size())) << c.order;
        const std::vector<std::string> texts = PageTexts(out);
        ASSERT_EQ(texts.size(), c.pages.size()) << c.order;
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_NE(texts[i].find("Page number " + c.pages[i]), std::string::npos)
                << c.order << " page " << i + 1 << ": " << texts[i];
    }
}

TEST_F(ToolboxOrganizeRun, BlankPagesAreRemoved) {
    // Text; a background rectangle alone (blank); two lines (kept); nothing (blank).
    Reply reply;
    std::string out = Organized("blanks.pdf", ",\"remove_blank\":true", &reply);
    EXPECT_EQ(ReplyNumber(reply, "blank_removed"), 2);
    EXPECT_EQ(ReplyNumber(reply, "final_pages"), 2);
    EXPECT_NE(PageTexts(out)[0].find("Only text here"), std::string::npos);
    EXPECT_EQ(TracePaths(out, 2).size(), 2u);

    out = Organized("blanks.pdf", "", &reply);  // remove_blank defaults to false
    EXPECT_EQ(ReplyNumber(reply, "blank_removed"), 0);
    EXPECT_EQ(ReplyNumber(reply, "final_pages"), 4);

    // Every page blank: one empty A4 page stands in.
    out = Organized("allblank.pdf", ",\"remove_blank\":true", &reply);
    EXPECT_EQ(ReplyNumber(reply, "blank_removed"), 2);
    EXPECT_EQ(ReplyNumber(reply, "final_pages"), 1);
    const PdfInfo info = ReadInfo(out);
    ASSERT_EQ(info.sizes.size(), 1u);
    EXPECT_EQ(info.sizes[0], std::make_pair(595.0, 842.0));
}

TEST_F(ToolboxOrganizeRun, CropByMarginOrToContent) {
    // A fixed margin applies only while 2.5 x margin is less than both sides: 250 is not less
    // than 200, so the square stays; A4 loses 100 on every side.
    std::string out = Organized("sizes.pdf", ",\"crop_margin_pt\":100");
    PdfInfo info = ReadInfo(out);
    ASSERT_EQ(info.sizes.size(), 2u);
    EXPECT_EQ(info.sizes[0], std::make_pair(200.0, 200.0));
    EXPECT_EQ(info.sizes[1], std::make_pair(395.0, 642.0));
    EXPECT_NE(PageTexts(out)[1].find("A4 page text"), std::string::npos);

    // Content box 100, 100, 200 x 300 (the rectangle plus 12): 16 more on every side gives a
    // 232 x 332 page and moves the content 84 left and 84 up.
    out = Organized("content.pdf", ",\"crop_margin_pt\":-1");
    info = ReadInfo(out);
    ASSERT_EQ(info.sizes.size(), 1u);
    EXPECT_EQ(info.sizes[0], std::make_pair(232.0, 332.0));
    const std::vector<TracedPath> paths = TracePaths(out, 1);
    ASSERT_EQ(paths.size(), 1u);
    const Extent e = ExtentOf(paths[0]);
    EXPECT_NEAR(e.left, 112 - 84, 0.01);
    EXPECT_NEAR(332 - e.top, 112 - 84, 0.01);  // top edge, from the page's top
    EXPECT_NEAR(e.right - e.left, 176, 0.01);
    EXPECT_NEAR(e.top - e.bottom, 276, 0.01);
}

TEST_F(ToolboxOrganizeRun, UnifyA4ScalesAndCentres) {
    // 842 x 595 onto A4: s = 595 / 842 = 0.7067, the page 420.5 high and centred vertically.
    Reply reply;
    const std::string out = Organized("landscape.pdf", ",\"unify_a4\":true", &reply);
    const PdfInfo info = ReadInfo(out);
    ASSERT_EQ(info.sizes.size(), 1u);
    EXPECT_EQ(info.sizes[0], std::make_pair(595.0, 842.0));
    const std::vector<TracedPath> paths = TracePaths(out, 1);
    ASSERT_EQ(paths.size(), 1u);
    const Extent e = ExtentOf(paths[0]);  // the rectangle at 100, 100, 400 x 300 of the source
    const double s = 595.0 / 842, offsetY = (842 - s * 595) / 2;
    EXPECT_NEAR((e.right - e.left) / 400, 0.7067, 0.0005);
    EXPECT_NEAR((e.top - e.bottom) / 300, 0.7067, 0.0005);
    EXPECT_NEAR(e.left, 100 * s, 0.02);
    EXPECT_NEAR(842 - e.top, 100 * s + offsetY, 0.02);
    EXPECT_NEAR(offsetY, 210.77, 0.01);
}

TEST_F(ToolboxOrganizeRun, BookmarksFromTextOrFromTheSource) {
    // The writer writes the outline flat: titles and targets are compared, not levels.
    Reply reply;
    std::string out = Organized(
        "ten.pdf",
        ",\"bookmarks_spec\":\"Intro|1\\n Part A|3|0\\r\\nA.1|4|1\\n|5\\nBroken\\n\\n  \\nLate|99\"", &reply);
    EXPECT_EQ(ReplyNumber(reply, "outline_count"), 4);
    EXPECT_EQ(Outline(out), (std::vector<std::pair<std::string, int>>{
                                {"Intro", 1}, {"Part A", 3}, {"A.1", 4}, {"Late", 10}}));

    out = Organized("ten.pdf", ",\"bookmarks_spec\":\"Zero|0\\nMinus|-4|-2\\nTitle |2| 1\"", &reply);
    EXPECT_EQ(Outline(out),
              (std::vector<std::pair<std::string, int>>{{"Zero", 1}, {"Minus", 1}, {"Title", 2}}));

    // At most 256 non-empty lines are read.
    std::string many;
    for (int k = 0; k < 300; ++k) many += "B" + std::to_string(k) + "|1\\n\\n";
    out = Organized("ten.pdf", ",\"bookmarks_spec\":\"" + many + "\"", &reply);
    EXPECT_EQ(ReplyNumber(reply, "outline_count"), 256);

    // Without bookmark text the source's outline is kept, targets past the end going to the last page.
    out = Organized("ten.pdf", ",\"page_order\":\"1-3\"", &reply);
    EXPECT_EQ(ReplyNumber(reply, "outline_count"), 3);
    EXPECT_EQ(Outline(out),
              (std::vector<std::pair<std::string, int>>{{"Start", 1}, {"Middle", 3}, {"End", 3}}));
}

TEST_F(ToolboxOrganizeRun, RefusalsWriteNothing) {
    const struct {
        std::string input, output, error, order;
    } cases[] = {
        {"", dir.File("out.pdf"), "输入与输出路径不能为空", ""},
        {dir.File("numbered.pdf"), "", "输入与输出路径不能为空", ""},
        {dir.File("missing.pdf"), dir.File("out.pdf"), "无法加载源 PDF", ""},
        {dir.File("numbered.pdf"), dir.File("no/such/out.pdf"), "写出重组后 PDF 失败", ""},
        // An order naming a page the document lacks, or that cannot be read, is no order.
        {dir.File("numbered.pdf"), dir.File("out.pdf"), "页码范围 \"9\" 超出文档页数（文档共 3 页）", "9"},
        {dir.File("numbered.pdf"), dir.File("out.pdf"),
         "页码范围 \"x\" 格式无效，示例: 1-3, 5（文档共 3 页）", "x"},
    };
    const std::set<std::string> before = FilesUnder(dir.Path());
    for (const auto& c : cases) {
        const Reply reply =
            Organize(c.input, c.order.empty() ? "" : ",\"page_order\":\"" + c.order + "\"", c.output);
        ASSERT_TRUE(reply.parsed) << reply.raw;
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error) << c.input;
        EXPECT_EQ(FilesUnder(dir.Path()), before) << c.input << ": something was written";
    }
}

}  // namespace
