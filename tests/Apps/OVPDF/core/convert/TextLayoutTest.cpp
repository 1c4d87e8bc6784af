// Text and Markdown layout: the width estimate and wrapping rules, then the pages, runs, paths,
// outline and footers that LayoutTextAsPdf builds, checked against the page model directly.
#include "Apps/OVPDF/core/convert/PDFTextLayout.h"
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vtest::Str;
using vtest::V;

std::string Repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

const char* kEmDashFooter = "T  \xE2\x80\x94  Page %d / %d";

// Lays out one text on construction and offers its pages for checking. The author label and the
// format name are fixed, and they come back in the document's info. The pointers and references it
// returns belong to pdf and are valid only while the Doc lives.
struct Doc {
    VPdfFile pdf;
    explicit Doc(const std::string& text, const char* title = "T") {
        LayoutTextAsPdf(VString(title), VString("Text Document"), VString("MD"), V(text), pdf);
    }
    const VPdfPage& Page(int i) const { return *pdf.GetPage(i); }
    // Text runs of a page without its footer (always the last run).
    std::vector<const VPdfTextRun*> Body(int i) const {
        std::vector<const VPdfTextRun*> out;
        const VPdfPage& p = Page(i);
        // Stopping at r + 1 leaves out the footer. The count is signed, so a page without runs
        // gives an empty list instead of wrapping around.
        for (int32_t r = 0; r + 1 < p.textRuns.Count(); ++r) out.push_back(p.textRuns.At(r));
        return out;
    }
    const VPdfTextRun& Footer(int i) const { return *Page(i).textRuns.At(Page(i).textRuns.Count() - 1); }
};

// The estimate uses no font metrics: an ASCII byte is 0.54 of the font size wide and a multi-byte
// character 0.96. At size 10 that is 5.4 and 9.6, the numbers behind this test.
TEST(TextLayoutWrap, WidthAndWrapRules) {
    EXPECT_FLOAT_EQ(EstimateTextWidth(VString("ab"), 10), 10.8f);
    EXPECT_FLOAT_EQ(EstimateTextWidth(VString("\xE4\xB8\xAD"), 10), 9.6f);      // one CJK character
    EXPECT_FLOAT_EQ(EstimateTextWidth(VString("\xC3\xA9x"), 10), 9.6f + 5.4f);  // two-byte + ASCII
    EXPECT_FLOAT_EQ(EstimateTextWidth(VString("\x80"
                                              "abcd"),
                                      10),
                    9.6f + 5.4f);  // stray byte eats 4

    // A piece is closed when the next character would pass the width: at 11 "ab" takes 10.8 and a
    // third letter would make 16.2. Empty text still gives one empty piece, unless the capacity is
    // 0.
    struct Case {
        std::string text;
        float max;
        int capacity;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", 100, 4, {""}},
        {"", 100, 0, {}},
        {"abcd", 11, 8, {"ab", "cd"}},
        {"abcde", 11, 2, {"ab", "cd"}},  // array full: "e" dropped
        {"\xE4\xB8\xAD"
         "a",
         5,
         8,
         {"\xE4\xB8\xAD", "a"}},               // a character wider than the width stands alone
        {"a\xE4\xB8", 100, 8, {"a\xE4\xB8"}},  // a cut lead byte ends at the text's end
        {"\x80"
         "abcde",
         11,
         8,
         {"\x80"
          "abc",
          "de"}},
    };
    for (const Case& c : cases) {
        // The array holds 8 pieces, the largest capacity in the table.
        VString pieces[8];
        // Starting at -1 exposes a call that leaves the count unset, which a start of 0 would hide
        // in the case that expects no pieces.
        int32_t count = -1;
        WrapTextToWidth(V(c.text), 10, c.max, pieces, c.capacity, &count);
        ASSERT_EQ(count, int32_t(c.pieces.size())) << c.text;
        for (int32_t i = 0; i < count; ++i) EXPECT_EQ(Str(pieces[i]), c.pieces[size_t(i)]) << c.text;
    }
}

TEST(TextLayoutWrap, LongAsciiAndCjkLines) {
    VString pieces[32];
    int32_t count = 0;
    // At 11.5 a letter is 6.21 wide, so 79 of them (490.59) fit into 491 and 80 do not. 2000
    // letters make 25 full pieces and one of 25.
    WrapTextToWidth(V(std::string(2000, 'x')), 11.5f, 491, pieces, 32, &count);
    ASSERT_EQ(count, 26);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(pieces[i].Length(), 79);
    EXPECT_EQ(pieces[25].Length(), 2000 - 25 * 79);

    // A CJK character is 11.04 wide at this size, so 44 fit (485.76) and 100 split into 44, 44 and
    // 12. Lengths are in bytes, three for each character, and no character is cut in two.
    WrapTextToWidth(V(Repeat("\xE4\xB8\xAD", 100)), 11.5f, 491, pieces, 32, &count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(pieces[0].Length(), 44 * 3);
    EXPECT_EQ(pieces[2].Length(), 12 * 3);
}

TEST(TextLayout, EmptyTextGivesOnePageWithTitleBarAndFooter) {
    // Even empty text must give a page, since the footer and title bar need one to stand on.
    Doc d("", "Notes");
    ASSERT_EQ(d.pdf.PageCount(), 1);
    const VPdfPage& p = d.Page(0);
    EXPECT_EQ(p.width, 595);
    EXPECT_EQ(p.height, 842);
    ASSERT_EQ(p.paths.Count(), 1);
    const VPdfPath& bar = *p.paths.At(0);
    EXPECT_TRUE(bar.fill);
    EXPECT_EQ(bar.fillColor, 0x1E3A8AFFu);
    ASSERT_EQ(bar.segments.Count(), 1);
    const VPdfPathSegment& s = *bar.segments.At(0);
    EXPECT_EQ(s.kind, kVPdfSegmentRect);
    // A rectangle segment holds x, y, width and height in a to d. The bar starts at the left
    // margin of 52 and is 491 wide, which leaves 52 on the right of a 595 page.
    EXPECT_EQ(s.a, 52);
    EXPECT_EQ(s.b, 34);
    EXPECT_EQ(s.c, 491);
    EXPECT_EQ(s.d, 3);
    ASSERT_EQ(p.textRuns.Count(), 1);
    const VPdfTextRun& f = *p.textRuns.At(0);
    EXPECT_EQ(Str(f.text), "Notes  \xE2\x80\x94  Page 1 / 1");
    EXPECT_EQ(Str(f.fontName), "Helvetica");
    EXPECT_EQ(f.fontSize, 9);
    EXPECT_EQ(f.lineHeight, 11);
    EXPECT_EQ(f.color, 0x64748BFFu);
    EXPECT_EQ(f.y, 810);
    // The footer has 19 ASCII characters at 9 * 0.54 = 4.86 and one dash at 9 * 0.96 = 8.64,
    // together 100.98. Centring then puts x at 247.01.
    EXPECT_FLOAT_EQ(f.width, 19 * 4.86f + 8.64f);
    EXPECT_FLOAT_EQ(f.x, (595 - f.width) / 2);
    EXPECT_EQ(Str(p.text), Str(f.text));  // the text was rebuilt after the footer

    EXPECT_EQ(Str(d.pdf.info.title), "Notes");
    EXPECT_EQ(Str(d.pdf.info.author), "Text Document");
    EXPECT_EQ(Str(d.pdf.info.subject), "Converted from MD");
    EXPECT_EQ(Str(d.pdf.info.creator), "Orvane PDF Multi-Format Engine (MD)");
    EXPECT_EQ(Str(d.pdf.info.version), "1.7");
}

// CR LF is one break, while LF CR is two and leaves a blank line, which advances 9 instead of the
// 17.02 of a text line. A page marker must be the entire line: a form feed inside a line or a
// trailing space makes it ordinary text. Inside a code fence the marker still breaks the page.
TEST(TextLayout, LineBreaksAndPageMarkers) {
    struct Case {
        std::string text;
        int pages;
        std::vector<std::vector<std::pair<std::string, float>>> runs;  // per page: text, y
    } cases[] = {
        {"a\r\nb", 1, {{{"a", 58}, {"b", 58 + 17.02f}}}},
        {"a\n\rb", 1, {{{"a", 58}, {"b", 58 + 17.02f + 9}}}},
        {"a\rb\n", 1, {{{"a", 58}, {"b", 58 + 17.02f}}}},
        {"a\fb", 1, {{{"a\fb", 58}}}},
        {"---PAGE---\nHello", 2, {{}, {{"Hello", 58}}}},
        {"x\n\f\ny", 2, {{{"x", 58}}, {{"y", 58}}}},
        {"x\n---PAGE--- \ny", 1, {{{"x", 58}, {"---PAGE--- ", 58 + 17.02f}, {"y", 58 + 2 * 17.02f}}}},
        {"```\n---PAGE---\ny\n```", 2, {{}, {{"y", 58}}}},
    };
    for (const Case& c : cases) {
        Doc d(c.text);
        // The page count has to be right before the loop indexes the expected runs by page.
        ASSERT_EQ(d.pdf.PageCount(), c.pages) << c.text;
        for (int i = 0; i < c.pages; ++i) {
            auto body = d.Body(i);
            ASSERT_EQ(body.size(), c.runs[size_t(i)].size()) << c.text << " page " << i;
            for (size_t r = 0; r < body.size(); ++r) {
                EXPECT_EQ(Str(body[r]->text), c.runs[size_t(i)][r].first) << c.text;
                EXPECT_FLOAT_EQ(body[r]->y, c.runs[size_t(i)][r].second) << c.text;
            }
        }
    }
}

TEST(TextLayout, BodyTextStyleAndPageFill) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "line\n";
    Doc d(text);
    // 17.02 points a line: 42 lines fit between 58 and 784.
    ASSERT_EQ(d.pdf.PageCount(), 3);
    // After 42 lines y is 58 + 42 * 17.02 = 772.84; one more would end at 789.86, past the limit
    // of 784. The 100 lines therefore split into 42, 42 and 16.
    EXPECT_EQ(d.Body(0).size(), 42u);
    EXPECT_EQ(d.Body(1).size(), 42u);
    EXPECT_EQ(d.Body(2).size(), 16u);
    const VPdfTextRun& r = *d.Body(0)[0];
    EXPECT_EQ(r.x, 52);
    EXPECT_EQ(Str(r.fontName), "Helvetica");
    EXPECT_FLOAT_EQ(r.fontSize, 11.5f);
    // The line height stored in the run is 1.2 times the font size, 13.8 here. It is not the step
    // to the next line, which is 1.48 times, or 17.02.
    EXPECT_FLOAT_EQ(r.lineHeight, 11.5f * 1.2f);
    EXPECT_EQ(r.color, 0x1E293BFFu);
    EXPECT_FLOAT_EQ(r.width, 4 * 11.5f * 0.54f);
    EXPECT_EQ(d.Page(1).paths.Count(), 0);  // the title bar is on the first page only
    EXPECT_EQ(Str(d.Footer(2).text), "T  \xE2\x80\x94  Page 3 / 3");
}

// A source line longer than 32 wrapped pieces goes on over further lines and pages: no byte of
// it is lost (an e-book paragraph is one source line).
TEST(TextLayout, LongLinesAreWrappedWhole) {
    Doc ascii(std::string(2000, 'x'));
    EXPECT_EQ(ascii.Body(0).size(), 26u);
    // The END mark makes a lost tail visible, as the rest of the text is one repeated letter.
    const std::string text = std::string(100000, 'y') + "END";
    Doc huge(text);
    ASSERT_GT(huge.pdf.PageCount(), 20);
    std::string all;
    size_t runs = 0;
    for (int32_t p = 0; p < huge.pdf.PageCount(); ++p)
        for (const VPdfTextRun* r : huge.Body(p)) {
            // Joining the pieces without a separator must give the source back, so wrapping may
            // neither add nor drop a byte at a break.
            all += std::string(r->text.Data(), size_t(r->text.Length()));
            EXPECT_LE(r->text.Length(), 79);
            ++runs;
        }
    EXPECT_EQ(all, text);
    // Division rounded up: 100003 bytes in pieces of 79 make 1266 runs, so every piece but the
    // last must be full.
    EXPECT_EQ(runs, (text.size() + 78) / 79);
    Doc cjk(Repeat("\xE4\xB8\xAD\xE6\x96\x87", 50));  // 100 CJK characters
    auto pieces = cjk.Body(0);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0]->text.Length(), 44 * 3);
    EXPECT_FLOAT_EQ(pieces[0]->width, 44 * 11.04f);
}

TEST(TextLayout, HeadingsOutlineAndRules) {
    // The space after the hash marks is optional, as "#Word" shows. Four marks look like three but
    // give no outline entry. A lone "#" still takes up its line with an empty run and a rule, also
    // without an entry.
    Doc d("# Title\n## Part\n### Sub\n#### Deep\n#Word\n#\nbody");
    struct Expect {
        const char* text;
        float size;
        uint32_t color;
    } runs[] = {{"Title", 19, 0x0F172AFF},  {"Part", 15, 0x1E3A8AFF}, {"Sub", 13, 0x334155FF},
                {"Deep", 13, 0x334155FF},   {"Word", 19, 0x0F172AFF}, {"", 19, 0x0F172AFF},
                {"body", 11.5f, 0x1E293BFF}};
    auto body = d.Body(0);
    ASSERT_EQ(body.size(), 7u);
    float y = 58;
    float expectY[7];
    // Each step adds the space above, notes the position, then moves on by 1.48 times the size,
    // with 8 more after level 1. "Title" lands at 58 + 8 = 66 and "Part" at 66 + 28.12 + 8 + 6 =
    // 108.12.
    y += 8, expectY[0] = y, y += 19 * 1.48f + 8;
    y += 6, expectY[1] = y, y += 15 * 1.48f;
    y += 4, expectY[2] = y, y += 13 * 1.48f;
    y += 4, expectY[3] = y, y += 13 * 1.48f;
    y += 8, expectY[4] = y, y += 19 * 1.48f + 8;
    y += 8, expectY[5] = y, y += 19 * 1.48f + 8;
    expectY[6] = y;
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(Str(body[i]->text), runs[i].text) << i;
        EXPECT_FLOAT_EQ(body[i]->fontSize, runs[i].size) << i;
        EXPECT_EQ(body[i]->color, runs[i].color) << i;
        EXPECT_EQ(Str(body[i]->fontName), i < 6 ? "Helvetica-Bold" : "Helvetica") << i;
        EXPECT_NEAR(body[i]->y, expectY[i], 0.01) << i;
    }
    // Outline: levels 1 to 3 with text only.
    const char* titles[] = {"Title", "Part", "Sub", "Word"};
    const int levels[] = {0, 1, 2, 0};
    // Outline entries skip "Deep" and the empty heading, so the fourth entry belongs to run 4, not
    // run 3.
    const int runIndex[] = {0, 1, 2, 4};
    for (int i = 0; i < 4; ++i) {
        const VPdfOutlineEntry* e = d.pdf.GetOutlineEntry(i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(Str(e->title), titles[i]);
        EXPECT_EQ(e->level, levels[i]);
        EXPECT_EQ(e->pageIndex, 0);
        EXPECT_NEAR(e->targetY, expectY[runIndex[i]], 0.01);
    }
    // Null past the end shows that there are exactly four entries.
    EXPECT_EQ(d.pdf.GetOutlineEntry(4), nullptr);
    // Title bar plus one rule under each level-1 heading ("Title", "Word" and the empty one).
    const VPdfPage& p = d.Page(0);
    ASSERT_EQ(p.paths.Count(), 4);
    const VPdfPath& rule = *p.paths.At(1);
    EXPECT_TRUE(rule.stroke);
    EXPECT_FALSE(rule.fill);
    EXPECT_EQ(rule.lineWidth, 1.0f);
    EXPECT_EQ(rule.strokeColor, 0xCBD5E1FFu);
    ASSERT_EQ(rule.segments.Count(), 2);
    EXPECT_EQ(rule.segments.At(0)->kind, kVPdfSegmentMove);
    EXPECT_EQ(rule.segments.At(1)->kind, kVPdfSegmentLine);
    EXPECT_EQ(rule.segments.At(0)->a, 52);
    EXPECT_EQ(rule.segments.At(1)->a, 543);
    // The rule lies 2 below the heading's line advance, inside the 8 points left after it: for
    // "Title" at 66 + 28.12 + 2 = 96.12. It runs from margin to margin, 52 to 543.
    EXPECT_NEAR(rule.segments.At(0)->b, expectY[0] + 19 * 1.48f + 2, 0.01);
}

TEST(TextLayout, HeadingNearTheBottomMovesToANewPage) {
    // Each blank line advances 9, so 58 + 80 * 9 = 778, too close to 784 for a heading that needs
    // 28.12.
    Doc d(std::string(80, '\n') + "# Late");  // 80 blank lines: y = 778
    ASSERT_EQ(d.pdf.PageCount(), 2);
    EXPECT_TRUE(d.Body(0).empty());
    auto body = d.Body(1);
    ASSERT_EQ(body.size(), 1u);
    // On the new page the heading starts at the top position itself. The 8 points of space above
    // it are not added again, unlike a heading that opens the document at 66.
    EXPECT_EQ(body[0]->y, 58);
    const VPdfOutlineEntry* e = d.pdf.GetOutlineEntry(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pageIndex, 1);
    // The outline target is taken after the page break; taken before, it would point at the bottom
    // of the previous page.
    EXPECT_EQ(e->targetY, 58);
    ASSERT_EQ(d.Page(1).paths.Count(), 1);  // the rule follows the heading
}

TEST(TextLayout, BlankLinesPastTheBottomBreakOnlyWhenTextFollows) {
    // 81 blank lines bring y to 58 + 729 = 787. The break is made only when something has to be
    // drawn, so trailing blank lines do not leave an empty page behind.
    EXPECT_EQ(Doc(std::string(81, '\n')).pdf.PageCount(), 1);  // last line's y passes 784, nothing follows
    EXPECT_EQ(Doc(std::string(82, '\n') + "x").pdf.PageCount(), 2);
}

TEST(TextLayout, CodeFences) {
    // The fence lines and the language name after the first one are not drawn. Between them "#"
    // has no meaning, so no heading and no outline entry come from it.
    Doc d("```cpp\n# not a heading\n\ncode\n```\nafter");
    auto body = d.Body(0);
    ASSERT_EQ(body.size(), 3u);
    EXPECT_EQ(Str(body[0]->text), "# not a heading");
    EXPECT_EQ(Str(body[0]->fontName), "Courier");
    EXPECT_EQ(body[0]->fontSize, 10);
    EXPECT_EQ(body[0]->color, 0x0F766EFFu);
    // The opening fence adds 6 to the top position of 58. A code line then advances 10 * 1.48 =
    // 14.8, a blank one 9, and the closing fence adds another 6, which puts "after" at 108.6.
    EXPECT_FLOAT_EQ(body[0]->y, 64);
    EXPECT_FLOAT_EQ(body[1]->y, 64 + 14.8f + 9);
    EXPECT_EQ(Str(body[2]->fontName), "Helvetica");
    EXPECT_FLOAT_EQ(body[2]->y, 64 + 14.8f + 9 + 14.8f + 6);
    EXPECT_EQ(d.pdf.GetOutlineEntry(0), nullptr);
    // Title bar and two backgrounds: the blank line inside the block draws none.
    const VPdfPage& p = d.Page(0);
    ASSERT_EQ(p.paths.Count(), 3);
    const VPdfPath& bg = *p.paths.At(1);
    EXPECT_TRUE(bg.fill);
    EXPECT_EQ(bg.fillColor, 0xF1F5F9FFu);
    const VPdfPathSegment& s = *bg.segments.At(0);
    EXPECT_EQ(s.kind, kVPdfSegmentRect);
    // The background reaches 4 past the text on either side, 48 to 547, and starts 2 above the
    // line. Its height equals the line advance, so the boxes of neighbouring code lines meet
    // without a gap.
    EXPECT_EQ(s.a, 48);
    EXPECT_FLOAT_EQ(s.b, 62);
    EXPECT_EQ(s.c, 499);
    EXPECT_FLOAT_EQ(s.d, 14.8f);
}

TEST(TextLayout, FootersOfATwelvePageDocument) {
    // Eleven form feed lines make eleven breaks, and the last word stands on page twelve. The
    // total in a footer is known only once all pages exist, so footers are added at the end.
    Doc d(Repeat("\f\n", 11) + "end", "Book");
    ASSERT_EQ(d.pdf.PageCount(), 12);
    const VPdfTextRun& f = d.Footer(2);
    EXPECT_EQ(Str(f.text), "Book  \xE2\x80\x94  Page 3 / 12");
    // Centring uses the finished text: "12" is one character wider than a one-digit total, which
    // moves x to the left.
    EXPECT_FLOAT_EQ(f.x, (595 - EstimateTextWidth(f.text, 9)) / 2);
    (void)kEmDashFooter;
}

TEST(TextLayout, ChineseText) {
    Doc d(
        "# "
        "\xE7\xAC\xAC\xE4\xB8\x80\xE7\xAB\xA0\n\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C",
        "\xE4\xB9\xA6");
    auto body = d.Body(0);
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(Str(body[0]->text), "\xE7\xAC\xAC\xE4\xB8\x80\xE7\xAB\xA0");
    EXPECT_EQ(Str(d.pdf.GetOutlineEntry(0)->title), "\xE7\xAC\xAC\xE4\xB8\x80\xE7\xAB\xA0");
    // Four characters and a full-width comma, each 0.96 of the size: 5 * 11.04 = 55.2.
    EXPECT_FLOAT_EQ(body[1]->width, 5 * 11.5f * 0.96f);
    EXPECT_EQ(Str(d.Footer(0).text), "\xE4\xB9\xA6  \xE2\x80\x94  Page 1 / 1");
}

// Plain text is read raw: ill-formed UTF-8 must not reach the pages.
TEST(TextLayout, InvalidUtf8BecomesReplacementCharacters) {
    // The literals are split because a hex escape takes in all hex digits that follow, and "b" is
    // one.
    Doc d("a\xFF\xC3"
          "b\n\xE4\xB8",
          "t\xFE");
    auto body = d.Body(0);
    ASSERT_EQ(body.size(), 2u);
    // The stray FF and the lead byte C3 each become one replacement character, and the "b" after
    // C3 is kept because it cannot continue a sequence.
    EXPECT_EQ(Str(body[0]->text), "a\xEF\xBF\xBD\xEF\xBF\xBD"
                                  "b");
    // The two bytes of a cut three-byte character become one replacement, not two.
    EXPECT_EQ(Str(body[1]->text), "\xEF\xBF\xBD");
    EXPECT_EQ(Str(d.pdf.info.title), "t\xEF\xBF\xBD");
    const VPdfPage& p = d.Page(0);
    EXPECT_TRUE(VIsValidUtf8(p.text.Data(), uint64_t(p.text.Length())));
    // Well-formed text is untouched.
    const std::string good = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80";
    EXPECT_EQ(Str(RepairUtf8(V(good))), good);
    // A NUL byte is valid UTF-8 and must pass unchanged, so the text is handled by length and not
    // as a C string.
    EXPECT_EQ(Str(RepairUtf8(V(std::string("a\0b", 3)))), std::string("a\0b", 3));
}

// Regression: a text file saved as UTF-16 with its byte-order mark opened as one line holding the
// mark's two replacement characters and the first letter, everything after the first NUL byte lost.
TEST(TextLayout, Utf16TextWithByteOrderMark) {
    // The length is given because the text is full of NUL bytes, at the first of which a plain C
    // string would end.
    const std::string little("\xFF\xFE"
                             "H\0\xE9\0\r\0\n\0\x2D\x4E",
                             12);
    const std::string big("\xFE\xFF"
                          "\0H\0\xE9\0\r\0\n\x4E\x2D",
                          12);
    // Both byte orders hold the same two lines, so they must give the same result: the CR LF pair
    // is one break and the last character becomes three bytes of UTF-8.
    for (const std::string& text : {little, big}) {
        Doc d(text);
        auto body = d.Body(0);
        ASSERT_EQ(body.size(), 2u);
        EXPECT_EQ(Str(body[0]->text), "H\xC3\xA9");
        EXPECT_EQ(Str(body[1]->text), "\xE4\xB8\xAD");
    }
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {std::string("\xFF\xFE"
                     "a\0b",
                     5),
         "a"},  // an odd last byte is dropped
        {std::string("\xFF\xFE"
                     "\x3D\xD8"
                     "a\0",
                     6),
         "\xEF\xBF\xBD"
         "a"},  // unpaired surrogate
        {std::string("\xFF\xFE", 2), ""},
        {std::string("\xFF", 1), "\xFF"},  // no mark: as it is
        {"plain", "plain"},
    };
    // The decoder acts only when the mark is present and removes it. Without one the bytes come
    // back unchanged, even an invalid FF, so mending bad UTF-8 stays with RepairUtf8.
    for (const auto& c : cases) EXPECT_EQ(Str(DecodeUtf16Text(V(c.in))), c.out);
}

}  // namespace
