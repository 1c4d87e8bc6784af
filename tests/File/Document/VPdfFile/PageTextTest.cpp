// Page text and content box, derived from the page's items.
#include "File/Document/VPdfFile/VPdfPageModel.h"
#include "support/VFaultAllocator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vtest::Str;

// A run's place on the page: y is the top edge and grows downwards, so a run with a larger y
// stands lower, and the box takes it to reach from y to y + lineHeight.
struct RunSpec {
    const char* text;
    float x, y, width, lineHeight, fontSize;
};

// Sets just these six fields; whatever else a run holds keeps its default, so the cases below
// depend on text, position and size alone.
VPdfTextRun MakeRun(const RunSpec& spec) {
    VPdfTextRun run;
    run.text = spec.text;
    run.x = spec.x;
    run.y = spec.y;
    run.width = spec.width;
    run.lineHeight = spec.lineHeight;
    run.fontSize = spec.fontSize;
    return run;
}

// Each case gives runs in the order they are added and the text expected from them. The horizontal
// gap runs from the previous run's right edge: "ab" at 10 with width 20 ends at 30, so "cd" at 35
// leaves 5 and gets a space, 32 leaves 2 and still gets one, 31.5 leaves 1.5 and joins. A negative
// gap is a step back: "(4)" at 250 after "c" ending at 305 goes back 55, far over its size of 10,
// and becomes a word, while "n" at 18 after an accent ending at 25 goes back only 7 and joins.
TEST(PdfPageText, JoinsRunsInArrayOrder) {
    const struct {
        const char* name;
        std::vector<RunSpec> runs;
        const char* expected;
    } cases[] = {
        {"no runs", {}, ""},
        {"gap of 5 at size 12 gives a space",
         {{"ab", 10, 100, 20, 14, 12}, {"cd", 35, 100, 20, 14, 12}},
         "ab cd"},
        {"gap of 1.5 joins", {{"ab", 10, 100, 20, 14, 12}, {"cd", 31.5f, 100, 20, 14, 12}}, "abcd"},
        {"gap of 2 (a shrunk word space) gives a space",
         {{"ab", 10, 100, 20, 14, 12}, {"cd", 32, 100, 20, 14, 12}},
         "ab cd"},
        {"10 apart vertically with line height 14",
         {{"ab", 10, 100, 20, 14, 12}, {"cd", 10, 110, 20, 14, 12}},
         "ab\ncd"},
        {"6 apart vertically stays on the line",
         {{"ab", 10, 100, 20, 14, 12}, {"cd", 30, 106, 20, 14, 12}},
         "abcd"},
        {"empty first run: line feed first",
         {{"", 10, 100, 20, 14, 12}, {"cd", 10, 100, 20, 14, 12}},
         "\ncd"},
        {"empty runs are skipped for the previous position",
         {{"ab", 10, 100, 20, 14, 12}, {"", 500, 500, 20, 14, 12}, {"cd", 30, 100, 20, 14, 12}},
         "abcd"},
        {"a smaller, lower subscript stays on its letter's line and joins it",
         {{"a", 10, 100, 5, 11.8f, 10}, {"1", 15, 104, 4, 8.2f, 7}, {"=", 22, 100, 8, 11.8f, 10}},
         "a1 ="},
        {"a superscript joins its letter",
         {{"x", 10, 100, 5, 11.8f, 10}, {"2", 15, 98.4f, 4, 8.2f, 7}},
         "x2"},
        {"a heading's baseline 14 above a smaller line's: a new line",
         {{"Title", 10, 80, 40, 20, 17}, {"text", 10, 100, 20, 11.8f, 10}},
         "Title\ntext"},
        {"a run placed more than an em back on its line (an equation number) is a word",
         {{"c", 300, 100, 5, 11.8f, 10}, {"(4)", 250, 100, 12, 11.8f, 10}},
         "c (4)"},
        {"a step back under an em (an accent over its letter) joins",
         {{"\xC2\xB4", 20, 100, 5, 11.8f, 10}, {"n", 18, 100, 5, 11.8f, 10}},
         "\xC2\xB4n"},
        {"not sorted by position",
         {{"second", 100, 200, 40, 14, 12}, {"first", 10, 100, 40, 14, 12}},
         "second\nfirst"},
        {"UTF-8 kept",
         {{"\xE4\xB8\xAD", 0, 0, 12, 12, 12}, {"\xE6\x96\x87", 12, 0, 12, 12, 12}},
         "\xE4\xB8\xAD\xE6\x96\x87"},
        {"ligatures read as their letters",
         {{"e\xEF\xAC\x83"
           "cient \xEF\xAC\x82"
           "ag \xEF\xAC\x86",
           0, 0, 90, 14, 12}},
         "efficient flag st"},
        {"a word hyphenated at a line end is joined, also before a ligature",
         {{"is de-", 10, 100, 40, 14, 12}, {"\xEF\xAC\x81ned", 10, 114, 30, 14, 12}},
         "is defined"},
        {"a hyphen before a capital, a digit or after a space stays",
         {{"Jean-", 10, 100, 40, 14, 12},
          {"Paul 3-", 10, 114, 30, 14, 12},
          {"4 -", 10, 128, 30, 14, 12},
          {"x", 10, 142, 30, 14, 12}},
         "Jean-\nPaul 3-\n4 -\nx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VPdfPage page;
        // Runs are added in table order because that order, not position, decides the text. A
        // failed assertion here leaves the whole test, so later rows are not run either.
        for (const RunSpec& spec : c.runs) ASSERT_TRUE(page.AddTextRun(MakeRun(spec)));
        // Cleared after the runs are in, so that the check at the end of the loop speaks of
        // BuildTextAndContentBox alone: deriving the text must not mark the page as changed.
        page.changed = false;
        EXPECT_TRUE(page.BuildTextAndContentBox());
        EXPECT_EQ(Str(page.text), c.expected);
        EXPECT_FALSE(page.changed);
    }
}

// One item of a page; the meaning of a to f depends on the kind. A run, an image and a rectangle
// take x, y, width and height, a line its two end points, a curve three points as x, y pairs, and
// a close none.
struct Item {
    enum Kind { kRun, kImage, kRect, kLine, kCurve, kClose } kind;
    float a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
};

// The expected box is the union of the items' bounds, widened by 12 on each side and cut at the
// page edges. A rectangle at 100, 100 of 50 by 50 gives 88, 88 and 74 by 74. One 490 wide ends at
// 590, so its right side would be 602, is cut to 595, and the width is 595 - 88 = 507. Items
// nearly as large as the page are left out, and a box without any extent in one direction becomes
// the whole page.
TEST(PdfPageText, ContentBox) {
    const struct {
        const char* name;
        std::vector<Item> items;
        VPdfRect expected;
    } cases[] = {
        {"empty page", {}, {0, 0, 595, 842}},
        {"small rectangle", {{Item::kRect, 100, 100, 50, 50}}, {88, 88, 74, 74}},
        {"page-sized background ignored", {{Item::kRect, 0, 0, 595, 842}}, {0, 0, 595, 842}},
        {"background ignored beside content",
         {{Item::kRect, 0, 0, 580, 820}, {Item::kRect, 100, 100, 50, 50}},
         {88, 88, 74, 74}},
        {"near the right edge ends at the page edge", {{Item::kRect, 100, 100, 490, 50}}, {88, 88, 507, 74}},
        {"near the top-left starts at 0", {{Item::kRect, 10, 5, 100, 100}}, {0, 0, 122, 117}},
        {"text run uses width and line height", {{Item::kRun, 50, 60, 100, 20}}, {38, 48, 124, 44}},
        {"image", {{Item::kImage, 200, 300, 100, 50}}, {188, 288, 124, 74}},
        {"line segments", {{Item::kLine, 100, 100, 200, 300}}, {88, 88, 124, 224}},
        {"curve control points count", {{Item::kCurve, 100, 100, 400, 50, 200, 200}}, {88, 38, 324, 174}},
        {"a horizontal line has no height: whole page",
         {{Item::kLine, 100, 100, 200, 100}},
         {0, 0, 595, 842}},
        {"close adds nothing", {{Item::kClose}}, {0, 0, 595, 842}},
        // Clamped to the page edge, the box would be 13 wide: too thin, so it takes the page width.
        {"thin box falls back to the page extent", {{Item::kRect, 594, 100, 0.5f, 50}}, {582, 88, 595, 74}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page size is not set here: the expected values rely on the default of 595 by 842.
        VPdfPage page;
        for (const Item& item : c.items) {
            switch (item.kind) {
            case Item::kRun: {
                VPdfTextRun run;
                // The text must not be empty, since a run without text does not count for the box.
                run.text = "t";
                run.x = item.a;
                run.y = item.b;
                run.width = item.c;
                run.lineHeight = item.d;
                ASSERT_TRUE(page.AddTextRun(run));
                break;
            }
            case Item::kImage: {
                VPdfImage image;
                image.x = item.a;
                image.y = item.b;
                image.width = item.c;
                image.height = item.d;
                ASSERT_TRUE(page.AddImage(image));
                break;
            }
            // The four path kinds share this branch; at most one of the conditions holds for an
            // item, and each path carries a single item.
            default: {
                VPdfPath path;
                bool ok = true;
                if (item.kind == Item::kRect) ok = path.AddRect(item.a, item.b, item.c, item.d);
                if (item.kind == Item::kLine) ok = path.MoveTo(item.a, item.b) && path.LineTo(item.c, item.d);
                // No MoveTo comes first. The expected box starts at 88, 38, which is 12 before the
                // smallest given coordinates, so only the three points passed here count and no
                // start point at the origin.
                if (item.kind == Item::kCurve)
                    ok = path.CurveTo(item.a, item.b, item.c, item.d, item.e, item.f);
                if (item.kind == Item::kClose) ok = path.Close();
                // Stops on a path that could not be built, which would otherwise show up only as a
                // puzzling box.
                ASSERT_TRUE(ok);
                ASSERT_TRUE(page.AddPath(path));
                break;
            }
            }
        }
        page.BuildTextAndContentBox();
        EXPECT_FLOAT_EQ(page.contentBox.x, c.expected.x);
        EXPECT_FLOAT_EQ(page.contentBox.y, c.expected.y);
        EXPECT_FLOAT_EQ(page.contentBox.width, c.expected.width);
        EXPECT_FLOAT_EQ(page.contentBox.height, c.expected.height);
    }
}

// The run has a position and a width but no text, so the box must fall back to the whole page. The
// page gets a size other than the default to show that the fallback reads the page's own width and
// height.
TEST(PdfPageText, EmptyTextRunsDoNotCountForTheBox) {
    VPdfPage page;
    page.width = 200;
    page.height = 300;
    VPdfTextRun run;
    run.x = 50;
    run.y = 50;
    run.width = 40;
    ASSERT_TRUE(page.AddTextRun(run));
    page.BuildTextAndContentBox();
    EXPECT_EQ(page.contentBox.x, 0);
    EXPECT_EQ(page.contentBox.width, 200);
    EXPECT_EQ(page.contentBox.height, 300);
    // A lone empty run leaves no line feed behind, unlike an empty run followed by one with text,
    // which gives "\ncd" above.
    EXPECT_TRUE(page.text.IsEmpty());
}

// A build that runs out of memory must return false and leave the earlier text whole, neither
// emptied nor half replaced, and the same page must build normally afterwards.
TEST(PdfPageText, FailedTextKeepsThePreviousText) {
    VPdfPage page;
    VPdfTextRun run;
    run.text = "abc";
    ASSERT_TRUE(page.AddTextRun(run));
    // Set by hand to something the runs cannot produce, and before the failure starts, so that old
    // and new text can be told apart.
    page.text = "before";
    {
        // The failure lasts as long as this object; the inner block ends it before the second
        // build, which has to allocate again.
        vtest::VScopedAllocFailure failing(0);
        EXPECT_FALSE(page.BuildTextAndContentBox());
    }
    EXPECT_EQ(Str(page.text), "before");
    // The run is still on the page after the failed attempt, so a plain retry gives its text.
    EXPECT_TRUE(page.BuildTextAndContentBox());
    EXPECT_EQ(Str(page.text), "abc");
}

}  // namespace
