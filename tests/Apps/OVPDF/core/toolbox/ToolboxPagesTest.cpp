// Page ranges, split, watermark, encryption and unlock: the page-range grammar and the colour text
// as tables of cases, then "split", "watermark" and "encrypt" end to end through the ovpdf-toolbox
// driver. Split is compared with qpdf's page selection of the same pages (text with pdftotext,
// sizes with pdfinfo); the watermark's translucency is read from pdftoppm's pixels; the
// encryption is read back with qpdf.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"

#include "Base/Memory/VMemory.h"
#include "ToolboxDriver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace toolboxtest;

// The selection as one-based page numbers.
std::vector<int> Parse(const char* text, int32_t pageCount, int32_t capacity = 256) {
    // At least one element is allocated even for capacity 0, so that case tests the capacity and
    // not a null array. An entry counted but not written would stay -1 and show up as page 0.
    std::vector<int32_t> indices(size_t(std::max(capacity, 1)), -1);
    const int32_t n = PDFToolbox::ParsePageRange(VString(text), pageCount, indices.data(), capacity);
    std::vector<int> pages;
    for (int32_t i = 0; i < n; ++i) pages.push_back(indices[size_t(i)] + 1);
    return pages;
}

// Commas and semicolons separate items, empty items are skipped, and an open end means the first
// or last page. Ranges are clipped to the document, and a number too large to store behaves like
// any page past the end. Empty text selects everything, but blanks alone select nothing.
TEST(ToolboxPages, PageRangeGrammar) {
    const std::vector<int> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const struct {
        const char* text;
        std::vector<int> pages;  // on a 10-page document
    } cases[] = {
        {"all", all},
        {"*", all},
        {"", all},
        {"1-3, 5", {1, 2, 3, 5}},
        {"5-3", {5, 4, 3}},
        {"-4", {1, 2, 3, 4}},
        {"7-", {7, 8, 9, 10}},
        {"3;3", {3, 3}},
        {"12", {}},  // outside: dropped
        {"8-12", {8, 9, 10}},
        {"12-8", {10, 9, 8}},  // clipped like "8-12", listed downwards
        {"1 2", {}},
        {"2-3-4", {}},
        {"a", {}},
        {"-", {}},
        {"1, x", {}},  // an invalid item voids the valid ones before it
        {"99999999999999999999", {}},
        {"1-99999999999999999999", all},
        {"99999999999999999999-9", {10, 9}},
        {"All", {}},
        {" ,;\t2 \t- 4 ;, 1 ,", {2, 3, 4, 1}},
        {"0", {}},
        {"0-2", {1, 2}},
        {"3-0", {3, 2, 1}},
        {"11-12", {}},
        {"  ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Parse(c.text, 10), c.pages) << "'" << c.text << "'";

    // The selection is cut at the capacity, keywords and ranges alike.
    EXPECT_EQ(Parse("all", 10, 3), (std::vector<int>{1, 2, 3}));
    // The range alone would give eight pages; it is cut after 2, 3, 4 and 5, and the item "1" is
    // not reached.
    EXPECT_EQ(Parse("2-9, 1", 10, 4), (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(Parse("1;1;1;1;1;x", 10, 4), (std::vector<int>{1, 1, 1, 1}));  // reading stops when full
    // No pages, no array or no room select nothing.
    EXPECT_TRUE(Parse("all", 0).empty());
    // A negative page count is treated like an empty document.
    EXPECT_TRUE(Parse("1", -5).empty());
    EXPECT_TRUE(Parse("1", 10, 0).empty());
    int32_t one = 0;
    // Page 1 is valid here and the capacity is 4, so only the null array can account for the 0.
    EXPECT_EQ(PDFToolbox::ParsePageRange(VString("1"), 10, nullptr, 4), 0);
    EXPECT_EQ(PDFToolbox::ParsePageRange(VString("1"), 10, &one, 1), 1);
}

TEST(ToolboxPages, ParsePageRangeAllocOwnsOrClears) {
    // The pointer is given its own address, a value that is not null and did not come from the
    // allocator. The checks below can therefore only pass if the call itself stores a result,
    // including null when nothing is selected.
    int32_t* indices = reinterpret_cast<int32_t*>(&indices);  // must be overwritten
    ASSERT_EQ(PDFToolbox::ParsePageRangeAlloc(VString("5-3"), 10, &indices), 3);
    ASSERT_NE(indices, nullptr);
    // Indices are zero-based and keep the order asked for: "5-3" gives 4, 3, 2. The caller owns
    // the array and releases it with VFree.
    EXPECT_EQ(indices[0], 4);
    EXPECT_EQ(indices[2], 2);
    VFree(indices);
    // One malformed text and one page past the end: both select nothing and must leave null, so
    // there is nothing to free.
    for (const char* text : {"x", "12"}) {
        indices = reinterpret_cast<int32_t*>(&indices);
        EXPECT_EQ(PDFToolbox::ParsePageRangeAlloc(VString(text), 10, &indices), 0) << text;
        EXPECT_EQ(indices, nullptr) << text;
    }
    indices = reinterpret_cast<int32_t*>(&indices);
    EXPECT_EQ(PDFToolbox::ParsePageRangeAlloc(VString("all"), 0, &indices), 0);
    EXPECT_EQ(indices, nullptr);
    // Capacity: max(64, min(2 x pages, 65536)).
    ASSERT_EQ(PDFToolbox::ParsePageRangeAlloc(VString("1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;"
                                                      "1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;"
                                                      "1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1"),
                                              1, &indices),
              64);
    // For one page 2 x 1 = 2 is raised to 64, and the longer list of repeats is cut there.
    VFree(indices);
    // 2 x 100000 is limited to 65536, so "all" stops at index 65535, which is page 65536.
    ASSERT_EQ(PDFToolbox::ParsePageRangeAlloc(VString("all"), 100000, &indices), 65536);
    EXPECT_EQ(indices[65535], 65535);
    VFree(indices);
}

// One leading # is skipped, then six characters are read as red, green and blue, and alpha 0x48 is
// added. A character that is not a hexadecimal digit counts as 0, so "##123456" reads "#12345" as
// 012345. Characters after the sixth are ignored, and fewer than six give the default 0x3B82F644.
TEST(ToolboxPages, WatermarkColor) {
    const struct {
        const char* text;
        uint32_t color;
    } cases[] = {
        {"#FF0000", 0xFF000048u},  {"ff00zz", 0xFF000048u},  {"#abc", 0x3B82F644u},     {"", 0x3B82F644u},
        {"12345678", 0x12345648u}, {"#1a2B3c", 0x1A2B3C48u}, {"##123456", 0x01234548u}, {"#", 0x3B82F644u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PDFToolbox::ParseWatermarkColor(VString(c.text)), c.color) << "'" << c.text << "'";
}

class ToolboxPagesRun : public DriverTest {
protected:
    // This is not part of SetUp, so each test has to call it before it opens r1.pdf or r2.pdf,
    // which the script writes into dir.
    void MakeInputs() {
        const vtest::ToolResult r =
            vtest::RunTool({"/usr/bin/python3", kToolboxPdfsScript, "make", dir.Path()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    Reply Split(const std::string& input, const std::string& range, const std::string& output,
                const std::string& password = "") {
        return Run("split",
                   "{\"input_path\":\"" + JsonText(input) + "\",\"page_range\":\"" + JsonText(range) +
                       "\",\"password\":\"" + JsonText(password) + "\"}",
                   output);
    }
    // The same operation locks and unlocks: a new user or owner password encrypts the output,
    // while the current password with both new ones empty produces a plain copy.
    Reply Encrypt(const std::string& input, const std::string& current, const std::string& user,
                  const std::string& owner, const std::string& output, bool save = false) {
        return Run("encrypt",
                   "{\"input_path\":\"" + JsonText(input) + "\",\"current_password\":\"" + JsonText(current) +
                       "\",\"user_password\":\"" + JsonText(user) + "\",\"owner_password\":\"" +
                       JsonText(owner) + "\",\"save_password\":" + (save ? "true" : "false") + "}",
                   output);
    }
    // extra is raw JSON placed right after the text's closing quote, so it must be empty or begin
    // with a comma.
    Reply Watermark(const std::string& input, const std::string& text, const std::string& extra,
                    const std::string& output) {
        return Run("watermark",
                   "{\"input_path\":\"" + JsonText(input) + "\",\"watermark_text\":\"" + JsonText(text) +
                       "\"" + extra + "}",
                   output);
    }
};

// Outline entries as pypdf reads them.
size_t OutlineEntries(const std::string& pdf) {
    const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kToolboxPdfsScript, "outline", pdf});
    EXPECT_EQ(r.exitCode, 0) << pdf << r.err;
    const std::string out = Out(r);
    // The script prints one entry per line, so line ends are counted.
    return size_t(std::count(out.begin(), out.end(), '\n'));
}

// Outline entries as pypdf reads them: (target page, 0-based, or -1; title).
std::vector<std::pair<int, std::string>> OutlineTargets(const std::string& pdf) {
    const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kToolboxPdfsScript, "outline", pdf});
    EXPECT_EQ(r.exitCode, 0) << pdf << r.err;
    std::vector<std::pair<int, std::string>> entries;
    std::istringstream lines(Out(r));
    for (std::string line; std::getline(lines, line);) {
        // The page is the second tab-separated field and the title is all that follows it, further
        // tabs included. If there is no tab at all, a + 1 wraps to 0 and the second search is
        // harmless, because the check below drops the line.
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string page = line.substr(a + 1, b - a - 1);
        entries.push_back({page == "None" ? -1 : std::stoi(page), line.substr(b + 1)});
    }
    return entries;
}

TEST_F(ToolboxPagesRun, SplitMatchesQpdfPageSelection) {
    VTEST_REQUIRE_SHARED(corpus, "corpus/pdf");
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_TOOL("pdfinfo");
    VTEST_REQUIRE_TOOL("pdftotext");
    MakeInputs();
    const std::string ten = corpus + "/qpdf/outlines-split-01-10.pdf";  // 10 pages, outline
    const std::string thirty = corpus + "/qpdf/good17.pdf";             // 30 pages, nested outline
    const struct {
        // qpdfRange feeds both qpdf and the list of taken pages built further down. It must be
        // written as plain page numbers and rising ranges, with no spaces or open ends, so "-4"
        // appears as "1-4".
        std::string input, range, qpdfRange;
    } cases[] = {
        {ten, "1-3,5", "1-3,5"},
        {ten, "3;3", "3,3"},
        {ten, "all", "1-10"},
        {thirty, "-4, 28-", "1-4,28-30"},
        {thirty, "27-30 ; 1", "27,28,29,30,1"},
        {dir.File("r2.pdf"), "1-3", "1,2,3"},  // three page sizes
        {dir.File("r1.pdf"), "2;1;2", "2,1,2"},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string label = std::filesystem::path(c.input).filename().string() + " '" + c.range + "'";
        const std::string out = dir.File("split-" + std::to_string(++k) + ".pdf");
        const std::string ref = dir.File("ref-" + std::to_string(k) + ".pdf");
        const Reply reply = Split(c.input, c.range, out);
        ASSERT_TRUE(reply.ok) << label << ": " << reply.raw;
        EXPECT_EQ(reply.outputPath, out);
        EXPECT_EQ(reply.fileSize, int64_t(std::filesystem::file_size(out))) << label;
        // qpdf starts from an empty document and takes the same pages from the same source, which
        // gives an independent reference for count, sizes and text.
        ASSERT_EQ(vtest::RunTool({"qpdf", "--empty", "--pages", c.input, c.qpdfRange, "--", ref}).exitCode, 0)
            << label;
        const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", out});
        EXPECT_EQ(check.exitCode, 0) << label << Out(check) << check.err;

        const PdfInfo ours = ReadInfo(out), theirs = ReadInfo(ref);
        EXPECT_EQ(reply.extractedPages, theirs.pages) << label;
        ASSERT_EQ(ours.sizes.size(), theirs.sizes.size()) << label;
        for (size_t p = 0; p < ours.sizes.size(); ++p) {
            EXPECT_NEAR(ours.sizes[p].first, theirs.sizes[p].first, 0.01) << label << " page " << p + 1;
            EXPECT_NEAR(ours.sizes[p].second, theirs.sizes[p].second, 0.01) << label << " page " << p + 1;
        }
        const std::vector<std::string> ourText = PageTexts(out), refText = PageTexts(ref);
        ASSERT_EQ(ourText.size(), refText.size()) << label;
        for (size_t p = 0; p < ourText.size(); ++p)
            EXPECT_GE(TokenAgreement(ourText[p], refText[p]), 0.95)
                << label << " page " << p + 1 << "\nours:\n"
                << ourText[p] << "\nqpdf:\n"
                << refText[p];
        // The outline keeps the entries that lead to the pages taken, at their new places (a page
        // taken twice: its first copy), and no entry leads elsewhere.
        std::vector<int> taken;  // source page of each output page, 0-based
        // Expands the selection into source pages: "1-4,28-30" gives 0, 1, 2, 3, 27, 28, 29. The
        // position in this list is the page's place in the output.
        for (const std::string& item : {c.qpdfRange}) {
            std::istringstream parts(item);
            for (std::string part; std::getline(parts, part, ',');) {
                const size_t dash = part.find('-');
                // Without a dash, substr up to npos yields the whole item, and the item then
                // counts as a range of one page.
                const int from = std::stoi(part.substr(0, dash));
                const int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
                for (int page = from; page <= to; ++page) taken.push_back(page - 1);
            }
        }
        // The outline is checked in both directions: what was kept must point inside the output or
        // nowhere (-1), and each source entry whose page was taken must be among the kept ones.
        const auto kept = OutlineTargets(out);
        for (const auto& [page, title] : kept)
            EXPECT_TRUE(page >= -1 && page < int(taken.size())) << label << ": " << title << " " << page;
        for (const auto& [page, title] : OutlineTargets(c.input)) {
            // find stops at the first copy, as the rule above asks. For "2,1,2" the list is 1, 0,
            // 1, so an entry for source page 1 moves to output page 0.
            const auto at = std::find(taken.begin(), taken.end(), page);
            if (page < 0 || at == taken.end()) continue;
            const std::pair<int, std::string> moved{int(at - taken.begin()), title};
            EXPECT_NE(std::find(kept.begin(), kept.end(), moved), kept.end()) << label << ": " << title;
        }
    }
    EXPECT_GT(OutlineEntries(ten), 0u);  // the inputs had outlines to leave behind
}

// Split is stricter than ParsePageRange. On three pages the parser would clip "2-4" to 2 and 3 and
// list "3-1" downwards; here both are refused with a message that quotes the range.
TEST_F(ToolboxPagesRun, SplitRefusalsWriteNothing) {
    MakeInputs();
    const std::string r1 = dir.File("r1.pdf"), out = dir.File("out.pdf");  // r1 has 3 pages
    const struct {
        std::string input, range, output, error;
    } cases[] = {
        // A selection past the page count, reversed or malformed names itself and the count.
        {r1, "12", out, "页码范围 \"12\" 超出文档页数（文档共 3 页）"},
        {r1, "2-4", out, "页码范围 \"2-4\" 超出文档页数（文档共 3 页）"},
        {r1, "0", out, "页码范围 \"0\" 超出文档页数（文档共 3 页）"},
        {r1, "3-1", out, "页码范围 \"3-1\" 起始页大于结束页（文档共 3 页）"},
        {r1, "1, x", out, "页码范围 \"1, x\" 格式无效，示例: 1-3, 5（文档共 3 页）"},
        {r1, "1 2", out, "页码范围 \"1 2\" 格式无效，示例: 1-3, 5（文档共 3 页）"},
        {r1, "All", out, "页码范围 \"All\" 格式无效，示例: 1-3, 5（文档共 3 页）"},
        {r1, ",;", out, "页码范围 \",;\" 未选中任何页（文档共 3 页）"},
        {"", "1", out, "输入文件路径与输出路径不能为空"},
        {r1, "1", "", "输入文件路径与输出路径不能为空"},
        {"//server/share/a.pdf", "1", out, "不支持远程共享路径或系统保留设备名"},
        {dir.File("missing.pdf"), "1", out, "文件不存在或路径为空"},
        {r1, "1", dir.File("no/such/out.pdf"), "写入拆分文件失败: " + dir.File("no/such/out.pdf")},
    };
    // The snapshot is taken after the fixtures are made. Comparing the whole tree, not just the
    // output path, also catches a leftover file under another name.
    const std::set<std::string> before = FilesUnder(dir.Path());
    for (const auto& c : cases) {
        const Reply reply = Split(c.input, c.range, c.output);
        ASSERT_TRUE(reply.parsed) << reply.raw;
        EXPECT_FALSE(reply.ok) << c.range;
        EXPECT_EQ(reply.error, c.error) << c.input << " '" << c.range << "'";
        EXPECT_EQ(FilesUnder(dir.Path()), before) << c.range << ": something was written";
    }
}

// The bounding-box height pdftotext gives the first word "text" on page 1, or -1.
double WordHeight(const std::string& pdf, const std::string& text) {
    // pdftotext -bbox prints each word as an element with its box as attributes. The search finds
    // the closing part that carries the text, then goes back to the nearest opening tag; a word
    // that is not found passes npos along and ends in -1.
    const std::string out = Out(vtest::RunTool({"pdftotext", "-bbox", "-f", "1", "-l", "1", pdf, "-"}));
    const size_t end = out.find(">" + text + "</word>");
    const size_t start = end == std::string::npos ? end : out.rfind("<word ", end);
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (start == std::string::npos ||
        std::sscanf(out.c_str() + start, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &x0,
                    &y0, &x1, &y1) != 4)
        return -1;
    return y1 - y0;
}

TEST_F(ToolboxPagesRun, WatermarkIsTranslucentAndFoundOnEveryPage) {
    VTEST_REQUIRE_TOOL("pdftotext");
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("qpdf");
    MakeInputs();
    const std::string input = dir.File("r1.pdf"), out = dir.File("stamped.pdf");
    const Reply reply = Watermark(input, "CONFIDENTIAL", ",\"font_size\":72,\"color\":\"#FF0000\"", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(reply.pageCount, 3);
    EXPECT_EQ(reply.fileSize, int64_t(std::filesystem::file_size(out)));
    EXPECT_EQ(vtest::RunTool({"qpdf", "--check", out}).exitCode, 0);
    const std::vector<std::string> pages = PageTexts(out);
    ASSERT_EQ(pages.size(), 3u);
    for (size_t p = 0; p < pages.size(); ++p)
        EXPECT_NE(pages[p].find("CONFIDENTIAL"), std::string::npos) << "page " << p + 1 << ":\n" << pages[p];

    // Page 1 at 72 dpi: the stamp lies over white below the text lines. Its glyph interiors must
    // show red blended at alpha 0x48 over white: R 255, G and B 255 x (1 - 0x48/255) = 183.
    const vtest::ToolResult ppm =
        vtest::RunTool({"pdftoppm", "-r", "72", "-f", "1", "-l", "1", "-singlefile", out});
    ASSERT_EQ(ppm.exitCode, 0) << ppm.err;
    int width = 0, height = 0, maxValue = 0, headerLength = 0;
    const std::string image = Out(ppm);
    // %n stores how many characters the header took and is not counted in the result, so three
    // conversions are a full match.
    ASSERT_EQ(std::sscanf(image.c_str(), "P6 %d %d %d%n", &width, &height, &maxValue, &headerLength), 3);
    ++headerLength;  // the one white-space byte after the maximum value
    ASSERT_EQ(maxValue, 255);
    // The loop below indexes the pixels directly, so the size is checked first, at three bytes per
    // pixel.
    ASSERT_GE(image.size(), size_t(headerLength) + size_t(width) * size_t(height) * 3);
    // Bytes are read as unsigned because plain char may be signed, and bright values such as 255
    // would then turn negative.
    const auto* px = reinterpret_cast<const unsigned char*>(image.data()) + headerLength;
    int inked = 0, blended = 0, minGreen = 255;
    for (int y = int(height * 0.40); y < int(height * 0.60); ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = px + (size_t(y) * size_t(width) + size_t(x)) * 3;
            // Red over white leaves R at 255, so green tells ink from paper: 250 or more is taken
            // as background.
            if (p[1] >= 250) continue;
            ++inked;
            minGreen = std::min<int>(minGreen, p[1]);
            EXPECT_GE(p[0], 250) << "x " << x << " y " << y;  // never darker than red over white
            if (std::abs(p[1] - 183) <= 3 && std::abs(p[2] - 183) <= 3) ++blended;
        }
    // The minimum count keeps the pixel checks from passing on a page where the stamp is absent
    // from this band.
    EXPECT_GT(inked, 500);
    // More alpha means less green: 0x60 would give 255 - 96 = 159. The limit is the expected 183
    // less a tolerance of 3.
    EXPECT_GE(minGreen, 180) << "the stamp is more opaque than alpha 0x48";
    // Smoothed glyph edges lie between 183 and white, so only a share of the inked pixels can
    // carry the full blend.
    EXPECT_GT(blended, inked / 4) << "glyph interiors should carry the blended colour";

    // Sizes: 8 or less takes 36; 9 is passed on and stamped at 28; 72 stays 72.
    const double h72 = WordHeight(out, "CONFIDENTIAL");
    // Heights are compared as ratios to the stamp at 72, so the font's own box proportions cancel
    // out. Size 36 must give 0.5 and size 28 about 0.39, far enough apart for a tolerance of 0.02.
    ASSERT_GT(h72, 0);
    const struct {
        const char* size;
        double stamped;
    } sizes[] = {{"8", 36}, {"9", 28}, {"0", 36}};
    for (const auto& s : sizes) {
        const std::string sized = dir.File(std::string("size-") + s.size + ".pdf");
        ASSERT_TRUE(Watermark(input, "CONFIDENTIAL", std::string(",\"font_size\":") + s.size, sized).ok);
        EXPECT_NEAR(WordHeight(sized, "CONFIDENTIAL") / h72, s.stamped / 72, 0.02) << "font_size " << s.size;
    }
    const std::string plain = dir.File("size-default.pdf");  // no font_size: 36
    ASSERT_TRUE(Watermark(input, "CONFIDENTIAL", "", plain).ok);
    EXPECT_NEAR(WordHeight(plain, "CONFIDENTIAL") / h72, 0.5, 0.02);

    // Empty watermark text is refused before anything is written.
    const Reply empty = Watermark(input, "", "", dir.File("none.pdf"));
    EXPECT_EQ(empty.error, "请填写输入文件、水印文字与输出路径");
    EXPECT_FALSE(std::filesystem::exists(dir.File("none.pdf")));
}

// qpdf's options go before the file name. The exit code is not looked at; callers search the
// printed text.
std::string ShowEncryption(const std::vector<std::string>& extra, const std::string& pdf) {
    std::vector<std::string> argv = {"qpdf", "--show-encryption"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(pdf);
    return Out(vtest::RunTool(argv));
}

// The PDF string token that starts at text[at] ('<' hex or '(' literal), or "".
std::string StringToken(const std::string& text, size_t at) {
    // The callers pass the result of find_first_not_of, which may be npos, and this test covers
    // that too.
    if (at >= text.size()) return "";
    if (text[at] == '<') {
        const size_t end = text.find('>', at);
        return end == std::string::npos ? "" : text.substr(at, end - at + 1);
    }
    if (text[at] != '(') return "";
    // Parentheses may nest inside a literal string, so the token ends where the depth returns to
    // 0: in "(a(b)c)" that is the last one. A backslash skips the character after it, so an
    // escaped parenthesis does not count.
    int depth = 0;
    for (size_t i = at; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '(') ++depth;
        else if (text[i] == ')' && --depth == 0) return text.substr(at, i - at + 1);
    }
    return "";
}

// The first /ID string and the /U string of an encrypted file, as qpdf shows the raw objects.
std::pair<std::string, std::string> IdAndU(const std::string& pdf, const std::string& password) {
    const std::string trailer =
        Out(vtest::RunTool({"qpdf", "--password=" + password, "--show-object=trailer", pdf}));
    size_t id = trailer.find("/ID [");
    const size_t enc = trailer.find("/Encrypt ");
    int object = 0;
    // The encryption dictionary is expected as an indirect object, whose number is needed for the
    // second qpdf call. If either key is absent the result is a pair of empty strings, which the
    // caller rejects before comparing.
    if (id == std::string::npos || enc == std::string::npos ||
        std::sscanf(trailer.c_str() + enc, "/Encrypt %d 0 R", &object) != 1)
        return {};
    id = trailer.find_first_not_of(' ', id + 5);
    const std::string dict = Out(
        vtest::RunTool({"qpdf", "--password=" + password, "--show-object=" + std::to_string(object), pdf}));
    // The space after /U keeps longer keys that begin with the same letters from matching.
    const size_t u = dict.find("/U ");
    if (u == std::string::npos) return {};
    return {StringToken(trailer, id), StringToken(dict, dict.find_first_not_of(' ', u + 3))};
}

TEST_F(ToolboxPagesRun, EncryptIsRc4Revision3AndUnlocks) {
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_TOOL("pdfinfo");
    MakeInputs();
    const std::string input = dir.File("r1.pdf"), locked = dir.File("locked.pdf");
    Reply reply = Encrypt(input, "", "user-pw", "owner-pw", locked);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(reply.encrypted, 1);
    EXPECT_EQ(reply.fileSize, int64_t(std::filesystem::file_size(locked)));

    const std::string shown = ShowEncryption({"--password=user-pw"}, locked);
    EXPECT_NE(shown.find("R = 3"), std::string::npos) << shown;
    // -4 has every bit set except the two lowest, which are reserved as zero, so no permission is
    // withheld.
    EXPECT_NE(shown.find("P = -4"), std::string::npos) << shown;
    const std::string json =
        Out(vtest::RunTool({"qpdf", "--password=user-pw", "--json", "--json-key=encrypt", locked}));
    EXPECT_NE(json.find("\"method\": \"RC4\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"bits\": 128"), std::string::npos) << json;
    // A 16-byte key: 32 hexadecimal digits.
    const std::string shownKey = ShowEncryption({"--password=user-pw", "--show-encryption-key"}, locked);
    const size_t keyAt = shownKey.find("Encryption key = ");
    ASSERT_NE(keyAt, std::string::npos) << shownKey;
    // The label is 17 characters long; the key runs from there to the next space or line end.
    const std::string key =
        shownKey.substr(keyAt + 17, shownKey.find_first_of(" \n", keyAt + 17) - keyAt - 17);
    EXPECT_EQ(key.size(), 32u) << shownKey;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    for (const char* password : {"--password=user-pw", "--password=owner-pw"})
        EXPECT_EQ(vtest::RunTool({"qpdf", password, "--check", locked}).exitCode, 0) << password;
    // Without a password the file must not open, which shows that the user password is really
    // required.
    EXPECT_NE(vtest::RunTool({"pdfinfo", locked}).exitCode, 0);

    // Same input, same passwords: a fresh file identifier and so a fresh U entry.
    const std::string again = dir.File("locked-again.pdf");
    ASSERT_TRUE(Encrypt(input, "", "user-pw", "owner-pw", again).ok);
    // In revision 3 the U entry is computed from the file identifier as well as the key, so a new
    // identifier has to change U even when the passwords are the same.
    const auto first = IdAndU(locked, "user-pw"), second = IdAndU(again, "user-pw");
    ASSERT_FALSE(first.first.empty());
    ASSERT_FALSE(second.first.empty());
    EXPECT_NE(first.first, second.first);
    EXPECT_NE(first.second, second.second);

    // Only an owner password: opens without one, still encrypted.
    const std::string ownerOnly = dir.File("owner-only.pdf");
    // With no user password, readers open the file using the empty one, so pdfinfo succeeds and
    // still reports encryption.
    reply = Encrypt(input, "", "", "owner-pw", ownerOnly);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(reply.encrypted, 1);
    const vtest::ToolResult info = vtest::RunTool({"pdfinfo", ownerOnly});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    const std::string infoText = Out(info);
    const size_t encryptedAt = infoText.find("Encrypted:");
    ASSERT_NE(encryptedAt, std::string::npos) << infoText;
    // Only the first three letters are compared, because pdfinfo adds the permissions after "yes"
    // on the same line.
    EXPECT_EQ(infoText.compare(infoText.find_first_not_of(' ', encryptedAt + 10), 3, "yes"), 0) << infoText;

    // Unlock: the right current password gives a plain copy; a wrong or missing one is refused.
    const std::string open = dir.File("unlocked.pdf");
    reply = Encrypt(locked, "user-pw", "", "", open, true);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(reply.encrypted, 0);
    EXPECT_NE(ShowEncryption({}, open).find("File is not encrypted"), std::string::npos);
    EXPECT_EQ(vtest::RunTool({"qpdf", "--check", open}).exitCode, 0);
    // A wrong password and a missing one give different errors: the first is a message for the
    // user, the second a fixed code a caller can test for.
    EXPECT_EQ(Encrypt(locked, "wrong", "", "", dir.File("w.pdf")).error,
              "密码不正确，无法解锁该加密 PDF 文档");
    EXPECT_EQ(Encrypt(locked, "", "", "", dir.File("w.pdf")).error, "PASSWORD_REQUIRED");
    EXPECT_FALSE(std::filesystem::exists(dir.File("w.pdf")));
    EXPECT_EQ(Encrypt("", "", "a", "", open).error, "输入文件路径与输出路径不能为空");
}

// A book that does not exist reads as empty text, in which nothing is found. A check that
// something is absent therefore only means something next to one that shows the book was written.
std::string PasswordBook(const std::string& dataHome) {
    const std::string path = dataHome + "/OVPDF/ovpdf_passwords.json";
    vtest::Bytes bytes;
    return vtest::ReadFile(path, bytes) ? std::string(bytes.begin(), bytes.end()) : std::string();
}

TEST_F(ToolboxPagesRun, SavedPasswordOpensTheOutputLater) {
    VTEST_REQUIRE_TOOL("qpdf");
    MakeInputs();
    const std::string locked = dir.File("kept.pdf");
    Reply reply = Encrypt(dir.File("r1.pdf"), "", "book-pw", "", locked, true);
    ASSERT_TRUE(reply.ok) << reply.raw;
    // The entry is labelled with the output's file name, not the input's.
    EXPECT_NE(PasswordBook(DataHome()).find("\"label\":\"kept.pdf\""), std::string::npos)
        << PasswordBook(DataHome());
    EXPECT_EQ(PasswordBook(DataHome()).find("book-pw"), std::string::npos);  // never in the list
    // No password given: the loader finds it in the book.
    reply = Split(locked, "1", dir.File("page1.pdf"));
    EXPECT_TRUE(reply.ok) << reply.raw;

    // A full book (64 entries) refuses the entry; the reply does not change.
    std::string full = "[";
    // The ids differ only in their index, which gives 64 distinct entries with the same label.
    for (int i = 0; i < 64; ++i)
        full += (i ? "," : "") + std::string("{\"id\":\"pwd_1_") + std::to_string(i) +
                "\",\"label\":\"old.pdf\",\"created_at\":\"2026-01-01 00:00:00\",\"use_count\":0}";
    full += "]";
    // This replaces the list written by the first half of the test, so the Split above has to run
    // before it.
    ASSERT_TRUE(vtest::WriteFile(DataHome() + "/OVPDF/ovpdf_passwords.json", full));
    const std::string second = dir.File("second.pdf");
    // Saving the password is secondary to encrypting: with no room in the book the output is still
    // written, encrypted and reported as a success, and only the entry is left out.
    const Reply whenFull = Encrypt(dir.File("r1.pdf"), "", "book-pw", "", second, true);
    ASSERT_TRUE(whenFull.ok) << whenFull.raw;
    EXPECT_EQ(whenFull.encrypted, 1);
    EXPECT_EQ(whenFull.outputPath, second);
    EXPECT_EQ(PasswordBook(DataHome()).find("second.pdf"), std::string::npos);
}

}  // namespace
