// Document comparison end to end through the ovpdf-toolbox driver on reportlab fixtures: line
// changes against a Python multiset reference, the listing rule on pages of known pixel changes,
// the page cap and the preview cap, and every preview decoded (Base64, then pngcheck and PIL).
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "ToolboxDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace toolboxtest;

// Calls PDFToolbox::SplitLines directly, with no driver run and no PDF, so a failure here points
// at the line cutter itself and not at text extraction.
TEST(SplitLines, CutsTrimsAndKeepsAtMostCapacity) {
    struct Case {
        const char* text;
        int capacity;
        std::vector<std::string> lines;
    };
    // In the first case cutting at "\n" gives "a\r", "b", "", "  c  " and "". Trimming removes the
    // "\r" and the spaces, and lines left empty are dropped, so three remain. A "\r" inside a line
    // is neither a cut nor trimmed, hence "a\rb" stays whole.
    const Case cases[] = {
        {"a\r\nb\n\n  c  \n", 8, {"a", "b", "c"}},
        {"one\ntwo\nthree", 2, {"one", "two"}},
        {" \r\n\t\n\r\n", 8, {}},
        {"a\rb\n", 8, {"a\rb"}},
        {"", 8, {}},
        {"x", 0, {}},
    };
    for (const Case& c : cases) {
        // Eight slots bound the table above: a case with a capacity over 8 would let SplitLines
        // write past this array.
        VString lines[8];
        const int32_t n = PDFToolbox::SplitLines(VString(c.text), lines, c.capacity);
        // Must be an ASSERT, because the loop below indexes c.lines by n and a larger n would read
        // beyond it.
        ASSERT_EQ(n, int32_t(c.lines.size())) << c.text;
        for (int32_t i = 0; i < n; ++i) EXPECT_STREQ(lines[i].Data(), c.lines[size_t(i)].c_str());
    }
    // A null output array gives 0 lines even with a capacity of 8 and text to split.
    EXPECT_EQ(PDFToolbox::SplitLines(VString("x"), nullptr, 8), 0);
}

// The defaults for page and visual are values no expected entry has, since pages count from 1 and
// percentages from 0.
struct PageDiff {
    int page = 0;
    double visual = -1;
    std::vector<std::string> added, removed;
    std::string preview;
};

// The counters start at -1 so that a reply without a key, or one that does not parse, cannot pass
// for a reported 0.
struct DiffReply {
    bool ok = false;
    std::string error, raw;
    int64_t pagesA = -1, pagesB = -1, diffPages = -1, totalAdded = -1, totalRemoved = -1;
    std::vector<PageDiff> pages;
};

// A null array gives an empty vector, so a missing key and an empty list look the same to the
// caller. The strings are copies and outlive the JSON document they came from.
std::vector<std::string> Strings(const VJsonValue* array) {
    std::vector<std::string> out;
    for (uint64_t i = 0; array && i < VJsonValue::ItemCount(array); ++i)
        out.emplace_back(VJsonValue::String(VJsonValue::Item(array, i)));
    return out;
}

// Copies ok, error and raw before parsing, so a reply that is not valid JSON still carries its
// message and text, with the counters at -1 and no pages.
DiffReply ReadDiffReply(const Reply& reply) {
    DiffReply d;
    d.ok = reply.ok;
    d.error = reply.error;
    d.raw = reply.raw;
    VJsonDocument document;
    if (document.Parse(reply.raw.c_str()) != 0) return d;
    const VJsonValue* root = document.Root();
    auto number = [&](const char* key) { return int64_t(VJsonValue::GetNumber(root, key, -1)); };
    d.pagesA = number("pages_a");
    d.pagesB = number("pages_b");
    d.diffPages = number("diff_pages");
    d.totalAdded = number("total_added");
    d.totalRemoved = number("total_removed");
    const VJsonValue* list = VJsonValue::Find(root, "page_diffs");
    for (uint64_t i = 0; list && i < VJsonValue::ItemCount(list); ++i) {
        const VJsonValue* entry = VJsonValue::Item(list, i);
        PageDiff p;
        p.page = int(VJsonValue::GetNumber(entry, "page", 0));
        p.visual = VJsonValue::GetNumber(entry, "visual_diff_pct", -1);
        p.added = Strings(VJsonValue::Find(entry, "added"));
        p.removed = Strings(VJsonValue::Find(entry, "removed"));
        p.preview = VJsonValue::GetString(entry, "diff_preview", "").Data();
        d.pages.push_back(p);
    }
    return d;
}

// Every test gets freshly generated PDFs in dir. The usual path is Diff, then checks on the parsed
// reply, then CheckPreviews on the same reply's raw text.
class ToolboxCompare : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        VTEST_REQUIRE_TOOL("pngcheck");
        const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kRedactScript, "make", dir.Path()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    DiffReply Diff(const std::string& a, const std::string& b) {
        return ReadDiffReply(
            Run("diff", "{\"path_a\":\"" + JsonText(a) + "\",\"path_b\":\"" + JsonText(b) + "\"}", ""));
    }
    // The previews of the reply decoded to files; page -> (visual percentage, red pixels). Every
    // preview must be a 320 x 452 PNG that pngcheck accepts.
    std::map<int, std::pair<double, int>> CheckPreviews(const DiffReply& d) {
        // The script reads the raw reply from a file, so it decodes the previews as the driver
        // sent them, not as ReadDiffReply parsed them.
        const std::string replyFile = dir.File("reply.json");
        EXPECT_TRUE(vtest::WriteFile(replyFile, d.raw));
        const vtest::ToolResult r =
            vtest::RunTool({"/usr/bin/python3", kRedactScript, "previews", replyFile, dir.Path()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::map<int, std::pair<double, int>> previews;
        std::istringstream in(Out(r));
        int page = 0, red = 0;
        double visual = 0;
        // Reads three numbers per preview and stops at the first token that is not a number. A
        // "bad-prefix" report would therefore end the loop quietly, which is why the output is
        // searched for it afterwards.
        while (in >> page >> visual >> red) {
            previews[page] = {visual, red};
            const std::string png = dir.File("page" + std::to_string(page) + ".png");
            const vtest::ToolResult check = vtest::RunTool({"pngcheck", png});
            EXPECT_EQ(check.exitCode, 0) << Out(check);
            // 320 x 452 is 144640, the divisor in the percentage check that follows.
            EXPECT_NE(Out(check).find("320x452"), std::string::npos) << Out(check);
            // The percentage is the red pixels' share of 144640, to two places.
            EXPECT_NEAR(visual, std::round(red * 100.0 / 144640 * 100) / 100, 0.0051) << "page " << page;
        }
        EXPECT_EQ(Out(r).find("bad-prefix"), std::string::npos);
        return previews;
    }
};

TEST_F(ToolboxCompare, SameFileListsNothing) {
    const DiffReply d = Diff(dir.File("more5.pdf"), dir.File("more5.pdf"));
    ASSERT_TRUE(d.ok) << d.raw;
    EXPECT_EQ(d.pagesA, 5);
    EXPECT_EQ(d.pagesB, 5);
    EXPECT_EQ(d.diffPages, 0);
    EXPECT_EQ(d.totalAdded, 0);
    EXPECT_EQ(d.totalRemoved, 0);
    EXPECT_TRUE(d.pages.empty());
    // Checked on the raw text because the parsed reply has no pages whether the list is empty or
    // the key is missing.
    EXPECT_NE(d.raw.find("\"page_diffs\":[]"), std::string::npos) << d.raw;
}

TEST_F(ToolboxCompare, PagesOnlyInBAreAllAdded) {
    const DiffReply d = Diff(dir.File("same3.pdf"), dir.File("more5.pdf"));
    ASSERT_TRUE(d.ok) << d.raw;
    EXPECT_EQ(d.pagesA, 3);
    EXPECT_EQ(d.pagesB, 5);
    ASSERT_EQ(d.diffPages, 2);
    ASSERT_EQ(d.pages.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const PageDiff& p = d.pages[size_t(i)];
        EXPECT_EQ(p.page, 4 + i);
        EXPECT_DOUBLE_EQ(p.visual, 100);
        const std::string n = std::to_string(p.page);
        EXPECT_EQ(p.added, (std::vector<std::string>{"Page " + n + " line 1", "Page " + n + " line 2",
                                                     "Page " + n + " line 3"}));
        EXPECT_TRUE(p.removed.empty());
        EXPECT_TRUE(p.preview.empty());  // one side could not be rendered
    }
    // The two decimals are visible only in the raw text; once parsed, 100 and 100.00 are equal.
    EXPECT_NE(d.raw.find("\"visual_diff_pct\":100.00,"), std::string::npos) << d.raw;
    // Two extra pages of three lines each.
    EXPECT_EQ(d.totalAdded, 6);
    EXPECT_EQ(d.totalRemoved, 0);
}

TEST_F(ToolboxCompare, MovedLineIsNoChangeAndARepeatIsOneAdded) {
    const DiffReply d = Diff(dir.File("lines_a.pdf"), dir.File("lines_b.pdf"));
    ASSERT_TRUE(d.ok) << d.raw;
    EXPECT_EQ(d.totalAdded, 1);
    EXPECT_EQ(d.totalRemoved, 0);
    // A moved line can change pixels without changing the set of lines, so other pages may be
    // listed here, but with nothing added or removed.
    for (const PageDiff& p : d.pages) {
        EXPECT_TRUE(p.removed.empty()) << p.page;
        EXPECT_EQ(p.added, p.page == 2 ? std::vector<std::string>{"two"} : std::vector<std::string>{});
    }
    CheckPreviews(d);
}

TEST_F(ToolboxCompare, PageIsListedWhenMoreThan72PixelsChanged) {
    const DiffReply d = Diff(dir.File("colour_a.pdf"), dir.File("colour_b.pdf"));
    ASSERT_TRUE(d.ok) << d.raw;
    EXPECT_EQ(d.totalAdded, 0);
    EXPECT_EQ(d.totalRemoved, 0);
    // Page 1 changes 72 pixels (0.0498 %), page 2 73, page 3 a whole word.
    ASSERT_EQ(d.pages.size(), 2u) << d.raw;
    EXPECT_EQ(d.pages[0].page, 2);
    // 73 / 144640 is 0.0505 %, and page 1's 0.0498 % would also round to 0.05. The rounded figure
    // cannot separate the two pages, so the listing has to depend on the unrounded share.
    EXPECT_DOUBLE_EQ(d.pages[0].visual, 0.05);
    EXPECT_EQ(d.pages[1].page, 3);
    EXPECT_GT(d.pages[1].visual, 0.5);
    const auto previews = CheckPreviews(d);
    ASSERT_EQ(previews.size(), 2u);
    // A percentage of 0.05 fits anything from 66 to 79 pixels; the red count in the preview pins
    // the exact number.
    EXPECT_EQ(previews.at(2).second, 73);
    EXPECT_GT(previews.at(3).second, 72);
}

TEST_F(ToolboxCompare, ThirtyPagesAndSixPreviews) {
    const DiffReply d = Diff(dir.File("long_a.pdf"), dir.File("long_b.pdf"));
    ASSERT_TRUE(d.ok) << d.raw;
    EXPECT_EQ(d.pagesA, 40);
    EXPECT_EQ(d.pagesB, 40);
    ASSERT_EQ(d.diffPages, 30);
    ASSERT_EQ(d.pages.size(), 30u);
    // One line replaced on each listed page, so the totals equal the 30 listed pages although both
    // files have 40.
    EXPECT_EQ(d.totalAdded, 30);
    EXPECT_EQ(d.totalRemoved, 30);
    for (size_t i = 0; i < d.pages.size(); ++i) {
        const PageDiff& p = d.pages[i];
        const std::string n = std::to_string(i + 1);
        EXPECT_EQ(p.page, int(i + 1));
        EXPECT_EQ(p.removed, std::vector<std::string>{"Page " + n + " old text"});
        EXPECT_EQ(p.added, std::vector<std::string>{"Page " + n + " new text"});
        // Indexes 0 to 5, pages 1 to 6, carry a preview; later pages keep their line changes but
        // have an empty preview.
        EXPECT_EQ(p.preview.empty(), i >= 6) << "page " << n;
    }
    EXPECT_EQ(CheckPreviews(d).size(), 6u);
}

// Each seed rewrites ms_a.pdf and ms_b.pdf in the same directory, so the script and Diff must run
// in turn inside the loop. The script prints one line per page: number, added lines and removed
// lines, separated by tabs.
TEST_F(ToolboxCompare, LinesAgreeWithAMultisetReference) {
    for (int seed = 1; seed <= 6; ++seed) {
        const vtest::ToolResult r =
            vtest::RunTool({"/usr/bin/python3", kRedactScript, "multiset", dir.Path(), std::to_string(seed)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const DiffReply d = Diff(dir.File("ms_a.pdf"), dir.File("ms_b.pdf"));
        ASSERT_TRUE(d.ok) << d.raw;
        // The pointers refer into d.pages, which stays unchanged until the end of this round.
        std::map<int, const PageDiff*> listed;
        for (const PageDiff& p : d.pages) listed[p.page] = &p;
        // Takes its lines by value so that sorting leaves the reply alone. Sorting makes the
        // comparison ignore order: {"b", "a"} becomes "a|b".
        auto joined = [](std::vector<std::string> lines) {
            std::sort(lines.begin(), lines.end());
            std::string s;
            for (const std::string& l : lines) s += (s.empty() ? "" : "|") + l;
            return s;
        };
        std::istringstream in(Out(r));
        std::string line;
        int64_t added = 0, removed = 0;
        while (std::getline(in, line)) {
            // One check covers both tabs: if the first is missing, t1 is npos, t1 + 1 wraps to 0,
            // and the second search fails as well.
            const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
            ASSERT_NE(t2, std::string::npos) << line;
            const int page = std::atoi(line.substr(0, t1).c_str());
            const std::string expectAdded = line.substr(t1 + 1, t2 - t1 - 1),
                              expectRemoved = line.substr(t2 + 1);
            // A page the reply does not list counts as having no line changes, so the reference
            // must show two empty fields for it.
            const PageDiff* p = listed.count(page) ? listed[page] : nullptr;
            EXPECT_EQ(p ? joined(p->added) : "", expectAdded) << "seed " << seed << " page " << page;
            EXPECT_EQ(p ? joined(p->removed) : "", expectRemoved) << "seed " << seed << " page " << page;
            if (p) added += int64_t(p->added.size()), removed += int64_t(p->removed.size());
        }
        // The sums cover only pages the reference printed, so line changes reported on any other
        // page would make the totals disagree.
        EXPECT_EQ(d.totalAdded, added) << "seed " << seed;
        EXPECT_EQ(d.totalRemoved, removed) << "seed " << seed;
    }
}

// Each case spoils one side only, so the message shows which check answered: an empty path on
// either side asks for both documents, while a file that does not exist is reported by its own
// side, A or B.
TEST_F(ToolboxCompare, Refusals) {
    const std::string good = dir.File("same3.pdf");
    struct Case {
        std::string a, b, error;
    };
    const Case cases[] = {
        {"", good, "请同时选择基准版本(A)和对比版本(B)两份文档"},
        {good, "", "请同时选择基准版本(A)和对比版本(B)两份文档"},
        {dir.File("missing.pdf"), good, "无法加载文档 A"},
        {good, dir.File("missing.pdf"), "无法加载文档 B"},
    };
    for (const Case& c : cases) {
        const DiffReply d = Diff(c.a, c.b);
        EXPECT_FALSE(d.ok) << d.raw;
        EXPECT_EQ(d.error, c.error) << d.raw;
    }
}

}  // namespace
