// FictionBook conversion: books made by pandoc (UTF-8 and a windows-1251 copy made by iconv) must
// give the text of pandoc's own plain rendering word for word; then the title, author, body and
// archive rules and the declared encodings, on small hand-made books.
#include "Apps/OVPDF/core/convert/PDFConvertLimits.h"
#include "Apps/OVPDF/core/convert/PDFFb2Converter.h"
#include "Apps/OVPDF/core/convert/PDFHtmlText.h"
#include "Base/Text/VUtf.h"
#include "EbookTestText.h"
#include "support/TestSupport.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

using ebooktest::BodyText;
using ebooktest::Str;
using ebooktest::Words;

// The length goes in with the pointer, so a NUL inside the book reaches the converter. The default
// title "file" is what the cases below expect when a book names no title of its own.
bool Convert(const std::string& book, VPdfFile& pdf, const char* title = "file") {
    return ConvertFb2ToPdf(reinterpret_cast<const uint8_t*>(book.data()), int64_t(book.size()),
                           VString(title), pdf);
}

// N counts the literal's closing NUL, so N - 1 drops that one and keeps the NULs inside. Built
// from a plain char pointer, a book that begins with \0 would become an empty string and test
// nothing new.
template <size_t N> std::string Bin(const char (&s)[N]) { return std::string(s, N - 1); }

std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Fb2Converter, PandocBookGivesPandocPlainText) {
    VTEST_REQUIRE_TOOL("pandoc");
    VTEST_REQUIRE_TOOL("iconv");
    const std::string source = vtest::FixturePath("fb2/book.md");
    // -s makes a standalone book with the XML declaration and the metadata that the title and
    // author checks need. The plain rendering is made without it, so it has no title block, and
    // the title is put in front of the expected words by hand.
    const auto fb2 = vtest::RunTool({"pandoc", "-s", "-t", "fb2", source});
    const auto plain = vtest::RunTool({"pandoc", "-t", "plain", source});
    ASSERT_EQ(fb2.exitCode, 0) << fb2.err;
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    // pandoc's FictionBook writer repeats the book title as the body's first heading.
    const std::vector<std::string> expected = Words("\xD0\xA2\xD0\xB8\xD1\x85\xD0\xB8\xD0\xB9 "
                                                    "\xD0\xB1\xD0\xB5\xD1\x80\xD0\xB5\xD0\xB3 " +
                                                    ToString(plain.out));
    const std::string utf8 = ToString(fb2.out);
    // The declaration is rewritten before iconv runs, so that the recoded bytes and the encoding
    // they name agree.
    std::string declared = utf8;
    const std::string from = "encoding=\"UTF-8\"";
    const size_t at = declared.find(from);
    // Without a match, replace() would get npos as its position and throw.
    ASSERT_NE(at, std::string::npos);
    declared.replace(at, from.size(), "encoding=\"windows-1251\"");
    // iconv gets no file name, so it reads the book from its standard input, passed here as the
    // second argument.
    const auto cp1251 = vtest::RunTool({"iconv", "-f", "UTF-8", "-t", "WINDOWS-1251"},
                                       Bytes(declared.begin(), declared.end()));
    ASSERT_EQ(cp1251.exitCode, 0) << cp1251.err;

    // The same book packed as .fb2z by the zip tool.
    VTEST_REQUIRE_TOOL("zip");
    vtest::TempDir dir;
    ASSERT_TRUE(vtest::WriteFile(dir.File("book.fb2"), utf8));
    // -j stores the entry as plain book.fb2, without the temporary directory's path.
    const auto zipped = vtest::RunTool({"zip", "-j", "-q", dir.File("book.fb2z"), dir.File("book.fb2")});
    ASSERT_EQ(zipped.exitCode, 0) << zipped.err;
    Bytes fb2z;
    ASSERT_TRUE(vtest::ReadFile(dir.File("book.fb2z"), fb2z));

    // All three forms go through the same call with the same title and no hint of their kind, so
    // the converter has to tell an archive from bare XML by the bytes alone.
    for (const std::string& book : {utf8, ToString(cp1251.out), ToString(fb2z)}) {
        VPdfFile pdf;
        ASSERT_TRUE(Convert(book, pdf));
        EXPECT_EQ(Words(BodyText(pdf)), expected);
        EXPECT_EQ(Str(pdf.info.title),
                  "\xD0\xA2\xD0\xB8\xD1\x85\xD0\xB8\xD0\xB9 \xD0\xB1\xD0\xB5\xD1\x80\xD0\xB5\xD0\xB3");
        EXPECT_EQ(
            Str(pdf.info.author),
            "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0 \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB0");
        EXPECT_EQ(Str(pdf.info.subject), "Converted from FB2");
        // The first heading of the body repeats the book title, so the first outline entry must
        // equal it. The null check comes first because the next line reads through the pointer.
        const VPdfOutlineEntry* first = pdf.GetOutlineEntry(0);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->title, pdf.info.title);
    }
}

// Each declared encoding decodes as iconv does; anything else that is not UTF-8 becomes U+FFFD.
TEST(Fb2Converter, DeclaredEncodings) {
    VTEST_REQUIRE_TOOL("iconv");
    struct Case {
        const char* iconvName;
        // The declared names vary in letter case and are kept apart from iconv's own names, so
        // matching them must not depend on case.
        const char* declared;
        const char* text;  // UTF-8
    } cases[] = {
        {"WINDOWS-1251", "Windows-1251",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x84\x96 \xC2\xAB\xD1\x91\xC2\xBB"},
        {"KOI8-R", "koi8-r",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD1\x91\xD0\x81 \xE2\x94\x80"},
        {"WINDOWS-1252", "windows-1252", "caf\xC3\xA9 \xE2\x80\x93 \xE2\x82\xAC \xC5\x93"},
        {"ISO-8859-1", "ISO-8859-1", "caf\xC3\xA9 \xC3\xBF \xC2\xA9"},
        {"GB18030", "GB18030", "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB9\xA6 \xE3\x80\x8A\xE4\xB9\xA6\xE3\x80\x8B"},
        {"GBK", "gbk", "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB9\xA6"},
    };
    for (const Case& c : cases) {
        // The declaration uses single quotes here, while pandoc's uses double quotes, so both
        // forms are covered. The tags are ASCII and keep their bytes in each of these encodings;
        // only the paragraph text changes.
        const std::string book = std::string("<?xml version=\"1.0\" encoding='") + c.declared +
                                 "'?><FictionBook><body><p>" + c.text + "</p></body></FictionBook>";
        const auto encoded =
            vtest::RunTool({"iconv", "-f", "UTF-8", "-t", c.iconvName}, Bytes(book.begin(), book.end()));
        ASSERT_EQ(encoded.exitCode, 0) << c.iconvName << encoded.err;
        ASSERT_NE(ToString(encoded.out), book) << c.iconvName;  // the test really is not UTF-8
        VPdfFile pdf;
        ASSERT_TRUE(Convert(ToString(encoded.out), pdf)) << c.iconvName;
        EXPECT_EQ(Str(pdf.GetPage(0)->textRuns.At(0)->text), c.text) << c.iconvName;
    }
    // Undeclared or unknown encodings: ill-formed bytes become U+FFFD, UTF-8 stays.
    for (const char* decl : {"", "<?xml version=\"1.0\" encoding=\"x-unknown\"?>"}) {
        VPdfFile pdf;
        ASSERT_TRUE(
            Convert(std::string(decl) + "<FictionBook><body><p>a\xE9\xC3\xA9</p></body></FictionBook>", pdf));
        const VString& run = pdf.GetPage(0)->textRuns.At(0)->text;
        // E9 would start a three-byte sequence, but C3 cannot continue it, so E9 alone becomes one
        // U+FFFD (EF BF BD). C3 A9 is then read afresh and stays as it was; a decoder that also
        // consumed C3 would lose that letter.
        EXPECT_EQ(Str(run), "a\xEF\xBF\xBD\xC3\xA9");
    }
}

// A missing title gives the caller's title, and a missing first name gives "FictionBook Author"
// even when a last name is present. Only the first closed body is used; when the body is never
// closed, text before it comes in too, hence "Annopen". A NUL ends the book. Blanks alone still
// make a page, but an empty body fails.
TEST(Fb2Converter, TitleAuthorAndBodyRules) {
    struct Case {
        std::string book;
        // When false, the three strings below are not compared; the case only checks that no page
        // was added.
        bool ok;
        const char* title;
        const char* author;
        const char* text;  // first body run
    } cases[] = {
        {"<FictionBook><first-name>Ann</first-name><last-name>Lee</last-name><book-title>A &amp; "
         "B</book-title>"
         "<body><p>One</p></body><body><p>Notes</p></body></FictionBook>",
         true, "A & B", "Ann Lee", "One"},
        {"<FictionBook><first-name>Ann</first-name><body><p>x</p></body>", true, "file", "Ann", "x"},
        {"<FictionBook><last-name>Lee</last-name><body><p>x</p></body>", true, "file", "FictionBook Author",
         "x"},
        {"<body><p>no root</p></body>", true, "file", "FictionBook Author", "no root"},
        {"<FictionBook><first-name>Ann</first-name><body><p>open", true, "file", "Ann", "Annopen"},
        {"<fictionbook><p>lower case root</p>", false, "", "", ""},
        {"<FictionBook><body>  </body>", true, "file", "FictionBook Author", "  "},
        {"<FictionBook><body></body>", false, "", "", ""},
        {Bin("<FictionBook><body><p>x</p>\0<p>after a NUL</p>"), true, "file", "FictionBook Author", "x"},
        {Bin("\0<FictionBook><body><p>x</p>"), false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const Case& c : cases) {
        VPdfFile pdf;
        // This must stop the test on a mismatch, because the checks below take page 0 and its
        // first run without testing that they exist.
        ASSERT_EQ(Convert(c.book, pdf), c.ok) << c.book;
        if (!c.ok) {
            EXPECT_EQ(pdf.PageCount(), 0);
            continue;
        }
        EXPECT_EQ(Str(pdf.info.title), c.title) << c.book;
        EXPECT_EQ(Str(pdf.info.author), c.author) << c.book;
        EXPECT_EQ(Str(pdf.GetPage(0)->textRuns.At(0)->text), c.text) << c.book;
    }
}

TEST(Fb2Converter, ZippedBookIsTheFirstReadableEntry) {
    VTEST_REQUIRE_TOOL("python3");
    vtest::TempDir dir;
    // The arguments after the archive path are name and content pairs, written in the order given,
    // which is what the entry rule depends on. sys.argv[0] is "-c" and [1] the path, so three
    // pairs give a length of 8 and i takes 2, 4 and 6.
    const std::string script = "import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                               "    for i in range(2, len(sys.argv), 2):\n"
                               "        z.writestr(sys.argv[i], sys.argv[i + 1])\n";
    // The title differs from the fallback "file", so it shows that this entry was converted and
    // not another.
    const std::string book =
        "<FictionBook><book-title>Zipped</book-title><body><p>Inside</p></body></FictionBook>";
    struct Case {
        std::vector<std::string> entries;  // name, content pairs
        bool ok;
    } cases[] = {
        {{"book.fb2", book}, true},
        {{"dir/", "", "empty.txt", "", "book.fb2", book},
         true},  // directories and empty entries are passed over
        {{"readme.txt", "read me", "book.fb2", book}, false},  // the readme is the book
        {{"readme.txt", "see <body> below", "book.fb2", book}, true},
    };
    for (const Case& c : cases) {
        // Each case reuses the same path; mode 'w' truncates the archive, so no entry is left over
        // from the case before.
        std::vector<std::string> argv = {"python3", "-c", script, dir.File("b.fb2z")};
        argv.insert(argv.end(), c.entries.begin(), c.entries.end());
        ASSERT_EQ(vtest::RunTool(argv).exitCode, 0);
        Bytes zip;
        ASSERT_TRUE(vtest::ReadFile(dir.File("b.fb2z"), zip));
        VPdfFile pdf;
        EXPECT_EQ(ConvertFb2ToPdf(zip.data(), int64_t(zip.size()), VString("file"), pdf), c.ok)
            << c.entries[0];
        // In the last case the readme itself is converted because it contains <body>, and it has
        // no book title to compare.
        if (c.ok && c.entries[0] != "readme.txt") {
            EXPECT_EQ(Str(pdf.info.title), "Zipped");
        }
    }
    VPdfFile none;
    // A null pointer must be refused even when the length claims ten bytes.
    EXPECT_FALSE(ConvertFb2ToPdf(nullptr, 10, VString("file"), none));

    // An entry past the entry size limit is passed over, and the book that opens is marked cut
    // (like a PDF cut at its page limit); without it the same book is whole.
    const std::string big = "import sys, zipfile\n"
                            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                            "    z.writestr('huge.fb2', bytes(int(sys.argv[2])))\n"
                            "    z.writestr('book.fb2', sys.argv[3])\n";
    for (const uint64_t size : {uint64_t(PDFConvertLimits::kMaxZipEntryBytes) + 1, uint64_t(1000)}) {
        ASSERT_EQ(
            vtest::RunTool({"python3", "-c", big, dir.File("c.fb2z"), std::to_string(size), book}).exitCode,
            0);
        Bytes zip;
        ASSERT_TRUE(vtest::ReadFile(dir.File("c.fb2z"), zip));
        VPdfFile pdf;
        // This is also the expected result. One byte over the limit, huge.fb2 is skipped and
        // book.fb2 converts. At 1000 bytes it is chosen, its leading NUL leaves no text, and the
        // converter does not go on to book.fb2.
        const bool over = size > PDFConvertLimits::kMaxZipEntryBytes;
        // A small entry of zeros is the book, and holds none.
        EXPECT_EQ(ConvertFb2ToPdf(zip.data(), int64_t(zip.size()), VString("file"), pdf), over) << size;
        if (over) {
            EXPECT_EQ(Str(pdf.info.title), "Zipped");
            EXPECT_EQ(pdf.info.cutAtLimit, kVPdfCutText);
        }
    }
    // The bare book, with no archive around it, gives the uncut value to set against the mark
    // above.
    VPdfFile whole;
    ASSERT_TRUE(ConvertFb2ToPdf(reinterpret_cast<const uint8_t*>(book.data()), int64_t(book.size()),
                                VString("file"), whole));
    EXPECT_EQ(whole.info.cutAtLimit, 0u);
}

TEST(Fb2Converter, MarkupToText) {
    const std::string markup =
        "<head><title>Gone</title></head><h2 class=\"x\">Intro</h2><p>One &amp; &#38; &lt;b&gt;\r\nTwo</p>"
        "<br /><br/><li>item</li><subtitle>Sub</subtitle><script>x</script>";
    const VString text = HtmlToPlainText(markup.data(), int32_t(markup.size()));
    // Of the four newlines after "Two", one comes from </p>, one from each <br> and one from the
    // list item. The \r\n inside the paragraph becomes a single space. &lt;b&gt; must survive as
    // "<b>", so references are not decoded before tags are removed.
    EXPECT_EQ(Str(text), "\n## Intro\nOne & & <b> Two\n\n\n\n\xE2\x80\xA2 item\n\n## Sub\n");

    // Regressions: XHTML's "<br />", table cells, lower headings, FictionBook verse and subtitles
    // ran their neighbours together; an HTML5 <header> was taken for <head> and its heading lost;
    // a head's title left an empty heading; character references were copied as written.
    const struct {
        const char* markup;
        // Spaces and newlines are compared exactly. In the table each cell adds a space, each row
        // a newline and the table's end one more, giving "A B \n1 2 \n\n".
        const char* text;
    } separated[] = {
        {"<p>Line one<br />line two<br class=\"x\"/>three</p>", "Line one\nline two\nthree\n"},
        {"<section><header><h1>Nine</h1></header><p>Body</p></section>", "\n# Nine\n\nBody\n\n"},
        {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>", "A B \n1 2 \n\n"},
        {"<h4>Four</h4><blockquote>Quote</blockquote><dl><dt>term</dt><dd>meaning</dd></dl>",
         "Four\nQuote\nterm\nmeaning\n"},
        {"<poem><stanza><v>Roses</v><v>violets</v></stanza></poem><empty-line/><subtitle>S</subtitle><p>End</"
         "p>",
         "Roses\nviolets\n\n\n\n## S\nEnd\n"},
        {"<p>Caf&#233; &#x2014; it&apos;s &#X41;</p>", "Caf\xC3\xA9 \xE2\x80\x94 it's A\n"},
        {"&#0;&#xD800;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"&#123456789; &#x; &#; &#65", "&#123456789; &#x; &#; &#65"},
    };
    // Zero, a surrogate and a value above 0x10FFFF each give one U+FFFD. A reference with no
    // digits, with no semicolon, or with the nine digits tried here is copied as written.
    for (const auto& c : separated)
        EXPECT_EQ(Str(HtmlToPlainText(c.markup, int32_t(strlen(c.markup)))), c.text) << c.markup;

    // A document type's internal subset and a comment holding '>' go whole, not up to their
    // first '>'; an unclosed one takes the rest.
    const struct {
        const char* markup;
        // In the first case the entity value holds "]>" in quotes, so the end of the subset cannot
        // be found by searching for the first "]>"; that would leave the ELEMENT declaration in
        // the text.
        const char* text;
    } cases[] = {
        {"<!DOCTYPE html [<!ENTITY a \"]>\"> <!ELEMENT p (#PCDATA)>]><p>Body</p>", "Body\n"},
        {"<!DOCTYPE html><p>A</p><!-- x > y --><p>B</p>", "A\nB\n"},
        {"<p>Before</p><!DOCTYPE x [ <!ENTITY b 'c'>", "Before\n"},
        {"<p>Before</p><!-- open", "Before\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Str(HtmlToPlainText(c.markup, int32_t(strlen(c.markup)))), c.text) << c.markup;
}

}  // namespace
