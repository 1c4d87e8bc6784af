// Text search on pages built in memory: matching (case folding, whole words, code-point steps),
// how runs are joined into the search text, hit rectangles, snippets and the hit capacity.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfSearch.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using pdftest::Text;

struct MatchCase {
    const char* text;
    const char* keyword;
    bool matchCase;
    bool wholeWord;
    int32_t start;
    int32_t offset;  // expected, -1 for none
    int32_t length;
};

TEST(SearchMatch, FoldingWordsAndSteps) {
    const MatchCase cases[] = {
        {"a pdf file", "PDF", false, false, 0, 2, 3},
        {"a Pdf file", "PDF", false, false, 0, 2, 3},
        {"a pdf Pdf PDF", "PDF", true, false, 0, 10, 3},
        {"a pdf", "PDF", true, false, 0, -1, 0},
        // Latin-1, Greek, Cyrillic and fullwidth capitals fold; ß does not become ss.
        {"caf\xC3\xA9", "CAF\xC3\x89", false, false, 0, 0, 5},
        {"\xCE\xB1\xCE\xB2\xCE\xB3", "\xCE\x91\xCE\x92\xCE\x93", false, false, 0, 0, 6},
        {"\xD0\xBC\xD0\xB8\xD1\x80", "\xD0\x9C\xD0\x98\xD0\xA0", false, false, 0, 0, 6},
        {"\xEF\xBD\x81", "\xEF\xBC\xA1", false, false, 0, 0, 3},
        {"strasse",
         "stra\xC3\x9F"
         "e",
         false, false, 0, -1, 0},
        {"STRASSE",
         "stra\xC3\x9F"
         "e",
         false, false, 0, -1, 0},
        {"\xC3\x97", "\xC3\xB7", false, false, 0, -1, 0},  // × is not a capital of ÷
        // Whole words: punctuation, text ends; not inside words, not beside CJK.
        {"a cat.", "cat", false, true, 0, 2, 3},
        {"cat", "cat", false, true, 0, 0, 3},
        {"cats concat cat", "cat", false, true, 0, 12, 3},
        {"cats", "cat", false, true, 0, -1, 0},
        {"\xE4\xB8\xAD"
         "cat"
         "\xE6\x96\x87",
         "cat", false, true, 0, -1, 0},
        {"_cat", "cat", false, true, 0, -1, 0},
        {"cat9", "cat", false, true, 0, -1, 0},
        {"(cat)", "CAT", false, true, 0, 1, 3},
        // Regression: punctuation beyond ASCII parts words as ASCII punctuation does (curly
        // quotes, angle brackets, a no-break space, dashes); letters of any script still join.
        {"\xE2\x80\x9C"
         "cat"
         "\xE2\x80\x9D",
         "cat", false, true, 0, 3, 3},
        {"\xE2\x9F\xA8"
         "cat"
         "\xE2\x9F\xA9",
         "cat", false, true, 0, 3, 3},
        {"a\xC2\xA0"
         "cat\xE2\x80\x94"
         "dog",
         "cat", false, true, 0, 3, 3},
        {"\xE3\x80\x8C"
         "cat"
         "\xE3\x80\x82",
         "cat", false, true, 0, 3, 3},
        {"cat\xC3\xA9", "cat", false, true, 0, -1, 0},
        {"\xCE\xB1"
         "cat",
         "cat", false, true, 0, -1, 0},
        // Starts, steps and refusals.
        {"aaaa", "aa", false, false, 1, 1, 2},
        {"aaaa", "aa", false, false, 3, -1, 0},
        {"abc", "abc", false, false, 3, -1, 0},
        {"abc", "abc", false, false, -1, -1, 0},
        {"abc", "", false, false, 0, -1, 0},
        {"ab", "abc", false, false, 0, -1, 0},
        // Mend: the Latin ligatures U+FB00 to U+FB06 compare as their letters on either side; a
        // match that begins or ends inside one covers its three bytes and is not a whole word.
        {"de\xEF\xAC\x81ned", "defined", false, false, 0, 0, 8},
        {"de\xEF\xAC\x81ned", "DEFINED", false, true, 0, 0, 8},
        {"defined", "de\xEF\xAC\x81ned", false, false, 0, 0, 7},
        {"a \xEF\xAC\x83x", "ffi", false, true, 0, -1, 0},
        {"a \xEF\xAC\x83 x", "ffi", false, true, 0, 2, 3},
        {"o\xEF\xAC\x83"
         "ce",
         "fice", false, false, 0, 1, 5},  // begins at the second f
        {"o\xEF\xAC\x83"
         "ce",
         "of", false, false, 0, 0, 4},  // ends after the first f
        {"o\xEF\xAC\x83"
         "ce",
         "of", false, true, 0, -1, 0},
        {"\xEF\xAC\x80\xEF\xAC\x81\xEF\xAC\x82\xEF\xAC\x84\xEF\xAC\x85\xEF\xAC\x86", "fffiflfflstst", true,
         false, 0, 0, 18},
        {"\xEF\xAC\x87", "st", false, false, 0, -1, 0},  // U+FB07 is not one of them
        // A three-byte lead swallows the next two bytes whatever they are, so "ab" after it is
        // never a candidate.
        {"\xE0"
         "ab"
         "ab",
         "ab", true, false, 0, 3, 2},
    };
    for (const MatchCase& c : cases) {
        int32_t length = -5;
        const int32_t at =
            VPdfMatchAt(c.text, int32_t(std::strlen(c.text)), c.keyword, int32_t(std::strlen(c.keyword)),
                        c.start, c.matchCase, c.wholeWord, &length);
        EXPECT_EQ(at, c.offset) << c.text << " / " << c.keyword;
        if (at >= 0) {
            EXPECT_EQ(length, c.length) << c.text << " / " << c.keyword;
        }
    }
}

VPdfTextRun MakeRun(const char* text, float x, float y, float width, float fontSize = 10,
                    float lineHeight = 12) {
    VPdfTextRun run;
    run.text = text;
    run.x = x;
    run.y = y;
    run.width = width;
    run.fontSize = fontSize;
    run.lineHeight = lineHeight;
    return run;
}

void PageWith(VPdfFile& doc, const std::vector<VPdfTextRun>& runs, int pages = 1) {
    EXPECT_TRUE(doc.CreateNew("", ""));
    for (int p = 0; p < pages; ++p) {
        const int32_t index = doc.AddBlankPage(595, 842);
        for (const VPdfTextRun& run : runs) EXPECT_TRUE(doc.GetPage(index)->AddTextRun(run));
    }
}

std::string SearchText(const VPdfFile& doc, int32_t page) {
    const VPdfPage& p = doc.pages[page];
    std::vector<int32_t> starts(size_t(p.textRuns.Count())), ends(size_t(p.textRuns.Count()));
    VString text;
    EXPECT_TRUE(VPdfBuildSearchText(p, text, starts.data(), ends.data()));
    return Text(text);
}

TEST(SearchText, RunsJoinBySpaceOrLineFeed) {
    struct Case {
        std::vector<VPdfTextRun> runs;
        const char* text;
    } const cases[] = {
        {{MakeRun("Hello", 0, 0, 30), MakeRun("World", 32, 0, 30)}, "Hello World"},   // gap 2 > 1.5
        {{MakeRun("Hello", 0, 0, 30), MakeRun("World", 31, 0, 30)}, "HelloWorld"},    // gap 1
        {{MakeRun("Hello", 0, 0, 30), MakeRun(" World", 40, 0, 30)}, "Hello World"},  // no extra space
        {{MakeRun("Hello ", 0, 0, 30), MakeRun("World", 40, 0, 30)}, "Hello World"},  // ends in a space
        {{MakeRun("Hello", 0, 0, 30), MakeRun("World", 0, 6, 30)}, "Hello\nWorld"},   // 6 > 0.45 x 12
        {{MakeRun("Hello", 0, 0, 30), MakeRun("World", 40, 5, 30)}, "Hello World"},   // same line
        {{MakeRun("A", 0, 0, 5), MakeRun("", 50, 50, 5), MakeRun("B", 50, 0, 5)},
         "A B"},  // empty runs change nothing
        // A word hyphenated at a line end is joined; a hyphen before a capital or a digit, or
        // after a space, stays with its line break.
        {{MakeRun("is de-", 0, 0, 30), MakeRun("fined here", 0, 20, 30)}, "is defined here"},
        {{MakeRun("Jean-", 0, 0, 30), MakeRun("Paul", 0, 20, 30)}, "Jean-\nPaul"},
        {{MakeRun("page -", 0, 0, 30), MakeRun("one", 0, 20, 30)}, "page -\none"},
        {{MakeRun("x-", 0, 0, 30), MakeRun("2", 0, 20, 30)}, "x-\n2"},
    };
    for (const Case& c : cases) {
        VPdfFile doc;
        PageWith(doc, c.runs);
        EXPECT_EQ(SearchText(doc, 0), c.text);
    }

    // A keyword with a space does not match across a line break.
    VPdfFile lines;
    PageWith(lines, {MakeRun("Hello", 0, 0, 30), MakeRun("World", 0, 20, 30)});
    EXPECT_EQ(lines.Search("hello world", false, false, nullptr, 0), 0);
    EXPECT_EQ(lines.Search("world", false, false, nullptr, 0), 1);

    // The joined word is found, its box spans both lines, and the snippet has no line break.
    VPdfFile hyphen;
    PageWith(hyphen, {MakeRun("it is de-", 0, 0, 90), MakeRun("fined here", 0, 20, 100)});
    VPdfSearchHit hit;
    ASSERT_EQ(hyphen.Search("defined", false, true, &hit, 1), 1);
    EXPECT_FLOAT_EQ(hit.y, 0);
    EXPECT_FLOAT_EQ(hit.height, 32);
    EXPECT_EQ(Text(hit.snippet), "it is defined here");
    EXPECT_EQ(hit.snippetOffset, 6);
    EXPECT_EQ(hit.snippetLength, 7);
    // A ligature in the match and a line break after it read as a reader shows them.
    VPdfFile ligature;
    PageWith(ligature, {MakeRun("a de\xEF\xAC\x81ned", 0, 0, 90), MakeRun("term", 0, 20, 30)});
    ASSERT_EQ(ligature.Search("DEFINED", false, false, &hit, 1), 1);
    EXPECT_EQ(Text(hit.snippet), "a defined term");
    EXPECT_EQ(hit.snippetOffset, 2);
    EXPECT_EQ(hit.snippetLength, 7);
}

TEST(SearchHits, RectanglesSnippetsAndCapacity) {
    // A match inside a 10-byte run of width 100 at byte 2, length 3: x + 20, width 30.
    VPdfFile doc;
    PageWith(doc, {MakeRun("0123456789", 50, 70, 100, 10, 14), MakeRun("i", 300, 70, 2, 10, 6)});
    VPdfSearchHit hits[4];
    ASSERT_EQ(doc.Search("234", false, false, hits, 4), 1);
    EXPECT_EQ(hits[0].pageIndex, 0);
    EXPECT_EQ(hits[0].offset, 2);
    EXPECT_EQ(hits[0].length, 3);
    EXPECT_FLOAT_EQ(hits[0].x, 70);
    EXPECT_FLOAT_EQ(hits[0].width, 30);
    EXPECT_FLOAT_EQ(hits[0].y, 70);
    EXPECT_FLOAT_EQ(hits[0].height, 14);
    EXPECT_EQ(Text(hits[0].snippet), "0123456789 i");
    // A one-byte match in a narrow, short run: width 8, height 12.
    ASSERT_EQ(doc.Search("i", true, false, hits, 4), 1);
    EXPECT_FLOAT_EQ(hits[0].x, 300);
    EXPECT_FLOAT_EQ(hits[0].width, 8);
    EXPECT_FLOAT_EQ(hits[0].height, 12);
    // A match across two runs spans both boxes.
    ASSERT_EQ(doc.Search("9 i", true, false, hits, 4), 1);
    EXPECT_FLOAT_EQ(hits[0].x, 140);
    EXPECT_FLOAT_EQ(hits[0].width, 162);
    // A match on the joining space alone overlaps no run.
    ASSERT_EQ(doc.Search(" ", true, false, hits, 4), 1);
    EXPECT_FLOAT_EQ(hits[0].x, 36);
    EXPECT_FLOAT_EQ(hits[0].y, 36);
    EXPECT_FLOAT_EQ(hits[0].width, 48);
    EXPECT_FLOAT_EQ(hits[0].height, 14);

    // Snippets keep whole characters at both ends (24 bytes back lands inside a 4-byte character).
    std::string emoji;
    for (int i = 0; i < 15; ++i) emoji += "\xF0\x9F\x98\x80";
    const std::string text = emoji + "xkeyx" + emoji;
    VPdfFile wide;
    PageWith(wide, {MakeRun(text.c_str(), 0, 0, 100)});
    ASSERT_EQ(wide.Search("key", false, false, hits, 4), 1);
    EXPECT_EQ(Text(hits[0].snippet), emoji.substr(0, 24) + "xkeyx" + emoji.substr(0, 24));

    // 250 matches, room for 200: the total and 200 hits in page and text order.
    std::string many;
    for (int i = 0; i < 125; ++i) many += "x ";
    VPdfFile two;
    PageWith(two, {MakeRun(many.c_str(), 0, 0, 500)}, 2);
    std::vector<VPdfSearchHit> room(200);
    EXPECT_EQ(two.Search("X", false, false, room.data(), 200), 250);
    EXPECT_EQ(room[124].pageIndex, 0);
    EXPECT_EQ(room[125].pageIndex, 1);
    EXPECT_EQ(room[125].offset, 0);
    EXPECT_EQ(room[199].offset, 148);
    // aa in aaaa: two matches that do not overlap.
    VPdfFile a4;
    PageWith(a4, {MakeRun("aaaa", 0, 0, 40)});
    ASSERT_EQ(a4.Search("aa", false, false, hits, 4), 2);
    EXPECT_EQ(hits[0].offset, 0);
    EXPECT_EQ(hits[1].offset, 2);
    // A word spelled with a ligature: the hit box covers the ligature glyph's share of the run.
    VPdfFile liga;
    PageWith(liga, {MakeRun("de\xEF\xAC\x81ned x", 0, 0, 100)});
    ASSERT_EQ(liga.Search("fin", false, false, hits, 4), 1);
    EXPECT_EQ(hits[0].offset, 2);
    EXPECT_EQ(hits[0].length, 4);
    EXPECT_FLOAT_EQ(hits[0].x, 20);
    EXPECT_FLOAT_EQ(hits[0].width, 40);
    // Null or empty keywords find nothing and touch nothing.
    hits[0].offset = 77;
    EXPECT_EQ(a4.Search(nullptr, false, false, hits, 4), 0);
    EXPECT_EQ(a4.Search("", false, false, hits, 4), 0);
    EXPECT_EQ(hits[0].offset, 77);
    EXPECT_EQ(a4.Search("a", false, false, nullptr, 4), 4);
}

}  // namespace
