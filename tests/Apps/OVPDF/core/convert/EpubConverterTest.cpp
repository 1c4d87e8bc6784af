// EPUB conversion: EPUB 2 and 3 books made by pandoc from the Markdown sources in
// tests/fixtures/epub (checked by epubcheck) must give the words of pandoc's own plain rendering of
// the same book; then the package rules (paths, spine, fallback, limits) on small archives built
// here, broken archives, and the text helpers.
#include "Apps/OVPDF/core/convert/PDFEpubConverter.h"
#include "Apps/OVPDF/core/convert/PDFConvertLimits.h"
#include "Base/Text/VUtf.h"
#include "Data/Archive/VZipFile.h"
#include "EbookTestText.h"
#include "support/TestSupport.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using ebooktest::BodyText;
using ebooktest::Str;
using ebooktest::Words;
using vtest::Bytes;

struct Entry {
    std::string name;
    std::string data;
    bool compress = false;
};

Bytes Archive(const std::vector<Entry>& entries) {
    std::vector<VZipWriteEntry> list;
    for (const Entry& e : entries) {
        VZipWriteEntry w;
        w.name = e.name.c_str();
        w.data = reinterpret_cast<const uint8_t*>(e.data.data());
        w.length = uint32_t(e.data.size());
        w.compress = e.compress;
        list.push_back(w);
    }
    const VByteBuffer zip = VZipFile::BuildArchive(list.data(), uint32_t(list.size()));
    return Bytes(zip.Data(), zip.Data() + zip.Size());
}

bool ConvertEpub(const Bytes& book, VPdfFile& pdf, const char* title = "file") {
    return ConvertEpubToPdf(book.data(), int64_t(book.size()), VString(title), pdf);
}

std::string Chapter(const std::string& body) {
    return "<?xml version=\"1.0\"?><html><head><title>t</title></head><body>" + body + "</body></html>";
}

std::string Package(const std::string& manifest, const std::string& spine,
                    const std::string& metadata = "<dc:title>Book</dc:title>") {
    return "<package><metadata>" + metadata + "</metadata><manifest>" + manifest + "</manifest><spine>" +
           spine + "</spine></package>";
}

// The first text run of every page (the chapters, one a page), as strings.
std::vector<std::string> FirstRuns(const VPdfFile& pdf) {
    std::vector<std::string> out;
    for (int32_t p = 0; p < pdf.PageCount(); ++p) {
        const VPdfPage* page = pdf.GetPage(p);
        // Every chapter starts with the empty heading its head title leaves; take the next run.
        for (int32_t r = 0; r + 1 < page->textRuns.Count(); ++r) {
            const std::string text = Str(page->textRuns.At(r)->text);
            if (!text.empty()) {
                out.push_back(text);
                break;
            }
        }
    }
    return out;
}

TEST(EpubConverter, PandocBooksGivePandocPlainText) {
    VTEST_REQUIRE_TOOL("pandoc");
    VTEST_REQUIRE_TOOL("java");
    const std::string epubcheck = "/usr/share/java/epubcheck.jar";
    Bytes probe;
    if (!vtest::ReadFile(epubcheck, probe))
        GTEST_SKIP() << "epubcheck (" << epubcheck << ") is not installed";
    vtest::TempDir dir;
    struct Book {
        const char* source;
        const char* title;
        const char* author;  // as the document shows it
        const char* chapterLevel;
    } books[] = {
        {"epub/novel.md", "Caf\xC3\xA9 am Hafen", "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", "1"},
        {"epub/notes.md", "Field Notes", "ePub Author", "2"},
    };
    for (const Book& b : books) {
        for (const char* format : {"epub2", "epub3"}) {
            SCOPED_TRACE(std::string(b.source) + " " + format);
            const std::string path = dir.File(std::string(format) + ".epub");
            const auto made =
                vtest::RunTool({"pandoc", "-t", format, std::string("--epub-chapter-level=") + b.chapterLevel,
                                "-o", path, vtest::FixturePath(b.source)});
            ASSERT_EQ(made.exitCode, 0) << made.err;
            // Quick start-up flags: the check is one short run of the JVM.
            const auto check = vtest::RunTool(
                {"java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-jar", epubcheck, path});
            ASSERT_EQ(check.exitCode, 0) << std::string(check.out.begin(), check.out.end()) << check.err;
            const auto plain = vtest::RunTool({"pandoc", "-f", "epub", "-t", "plain", path});
            ASSERT_EQ(plain.exitCode, 0) << plain.err;

            Bytes book;
            ASSERT_TRUE(vtest::ReadFile(path, book));
            VPdfFile pdf;
            ASSERT_TRUE(ConvertEpub(book, pdf));
            EXPECT_EQ(Str(pdf.info.title), b.title);
            EXPECT_EQ(Str(pdf.info.author), b.author);
            EXPECT_EQ(Str(pdf.info.subject), "Converted from EPUB");
            // The title page shows the title and the author (when there is one); pandoc's reader
            // keeps it only for EPUB 2.
            std::string titlePage = b.title;
            if (std::string(b.author) != "ePub Author") titlePage += std::string(" ") + b.author;
            const std::vector<std::string> titleWords = Words(titlePage);
            const std::vector<std::string> ours = ebooktest::WithoutPrefix(Words(BodyText(pdf)), titleWords);
            const std::vector<std::string> theirs =
                ebooktest::WithoutPrefix(Words(std::string(plain.out.begin(), plain.out.end())), titleWords);
            EXPECT_EQ(ebooktest::Join(ours), ebooktest::Join(theirs));
            EXPECT_GT(ours.size(), 40u);
            for (int32_t p = 0; p < pdf.PageCount(); ++p) {
                const VString& text = pdf.GetPage(p)->text;
                EXPECT_TRUE(VIsValidUtf8(text.Data(), uint64_t(text.Length())));
            }
        }
    }
}

// The converted document goes through the full writer: qpdf finds the file sound and poppler reads
// back the same words.
TEST(EpubConverter, ConvertedBookWritesAsPdf) {
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_TOOL("pdftotext");
    const Bytes book = Archive(
        {{"OEBPS/content.opf", Package("<item id=\"a\" href=\"a.xhtml\"/>", "<itemref idref=\"a\"/>")},
         {"OEBPS/a.xhtml", Chapter("<h1>Chapter One</h1><p>Caf\xC3\xA9 and tea for two.</p>")}});
    VPdfFile pdf;
    ASSERT_TRUE(ConvertEpub(book, pdf));
    const VByteBuffer bytes = pdf.Serialize();
    ASSERT_FALSE(bytes.IsEmpty());
    vtest::TempDir dir;
    ASSERT_TRUE(vtest::WriteFile(dir.File("b.pdf"), bytes.Data(), bytes.Size()));
    EXPECT_EQ(vtest::RunTool({"qpdf", "--check", dir.File("b.pdf")}).exitCode, 0);
    const auto text = vtest::RunTool({"pdftotext", dir.File("b.pdf"), "-"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    const std::vector<std::string> words = Words(std::string(text.out.begin(), text.out.end()));
    const std::vector<std::string> expected = {"Chapter", "One",  "Caf\xC3\xA9",  "and",  "tea", "for",
                                               "two.",    "Book", "\xE2\x80\x94", "Page", "1",   "/",
                                               "1"};
    EXPECT_EQ(words, expected);
}

TEST(EpubConverter, PackagePathsSpineAndMetadata) {
    const std::string ch1 = Chapter("<p>one</p>"), ch2 = Chapter("<p>two</p>"), ch3 = Chapter("<p>three</p>");
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::vector<std::string> chapters;  // first words of the pages
        const char* title;
        const char* author;
    } cases[] = {
        {"percent-encoded href with a fragment, in the package folder",
         {{"OEBPS/content.opf",
           Package("<item id=\"c\" href=\"Text/ch%201.xhtml#sec\" />", "<itemref idref=\"c\"/>")},
          {"OEBPS/Text/ch 1.xhtml", ch1}},
         {"one"},
         "Book",
         "ePub Author"},
        {"an href from the root ignores the package folder; names match without case",
         {{"OEBPS/book.OPF",
           Package("<item id=\"c\" href=\"/top/CH.xhtml\"/><item id=\"d\" href=\"ch2.xhtml?x=1\"/>",
                   "<itemref idref=\"d\"/><itemref idref=\"c\"/>")},
          {"top/ch.xhtml", ch1},
          {"OEBPS\\ch2.xhtml", ch2}},
         {"two", "one"},
         "Book",
         "ePub Author"},
        {"linear no in any case is skipped; unknown idrefs too; spine order counts",
         {{"content.opf",
           Package("<item id=\"a\" href=\"a.xhtml\"/><item id=\"b\" href=\"b.xhtml\"/>"
                   "<item id=\"c\" href=\"c.xhtml\"/>",
                   "<itemref idref=\"c\"/><itemref idref=\"a\" linear=\"NO\"/><itemref idref=\"x\"/>"
                   "<itemref idref='b' linear='yes'/>")},
          {"a.xhtml", ch1},
          {"b.xhtml", ch2},
          {"c.xhtml", ch3}},
         {"three", "two"},
         "Book",
         "ePub Author"},
        {"prefixed package elements, metadata entities decoded",
         {{"content.opf",
           "<opf:package><dc:title id=\"t\">A &amp; B</dc:title><dc:creator>Ann</dc:creator>"
           "<opf:manifest><opf:item id=\"b\" href=\"b.xhtml\"/><opf:item id=\"a\" href=\"a.xhtml\"/>"
           "</opf:manifest><opf:spine><opf:itemref idref=\"a\"/><opf:itemref idref=\"b\"/>"
           "</opf:spine></opf:package>"},
          {"a.xhtml", ch1},
          {"b.xhtml", ch2}},
         {"one", "two"},
         "A & B",
         "Ann"},
        {"an href with ../ matches no entry: archive order instead, navigation skipped",
         {{"OEBPS/content.opf", Package("<item id=\"a\" href=\"../a.xhtml\"/>", "<itemref idref=\"a\"/>")},
          {"nav.xhtml", Chapter("<p>contents</p>")},
          {"b.xhtml", ch2},
          {"a.xhtml", ch1}},
         {"two", "one"},
         "Book",
         "ePub Author"},
        {"empty spine: archive order",
         {{"content.opf", Package("<item id=\"a\" href=\"a.xhtml\"/>", "")},
          {"a.htm", ch1},
          {"style.css", "p { }"},
          {"b.HTML", ch2}},
         {"one", "two"},
         "Book",
         "ePub Author"},
        {"no package document: archive order; a small archive keeps its navigation file",
         {{"nav.xhtml", Chapter("<p>contents</p>")}, {"a.xhtml", ch1}},
         {"contents", "one"},
         "file",
         "ePub Author"},
        {"chapters of tags and white space give nothing, not even a page",
         {{"content.opf", Package("<item id=\"a\" href=\"a.xhtml\"/><item id=\"b\" href=\"b.xhtml\"/>"
                                  "<item id=\"c\" href=\"c.xhtml\"/>",
                                  "<itemref idref=\"a\"/><itemref idref=\"b\"/><itemref idref=\"c\"/>")},
          {"a.xhtml", ch1},
          {"b.xhtml", "<html>\n<body>\n<p> </p>\n<div>\t</div></body></html>"},
          {"c.xhtml", ch3}},
         {"one", "three"},
         "Book",
         "ePub Author"},
        {"an empty title element keeps the file name",
         {{"content.opf", Package("<item id=\"a\" href=\"a.xhtml\"/>", "<itemref idref=\"a\"/>",
                                  "<dc:title></dc:title><dc:creator>Bo</dc:creator>")},
          {"a.xhtml", ch1}},
         {"one"},
         "file",
         "Bo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VPdfFile pdf;
        ASSERT_TRUE(ConvertEpub(Archive(c.entries), pdf));
        EXPECT_EQ(FirstRuns(pdf), c.chapters);
        EXPECT_EQ(Str(pdf.info.title), c.title);
        EXPECT_EQ(Str(pdf.info.author), c.author);
    }
}

TEST(EpubConverter, EmptyAndBrokenBooks) {
    const Bytes good =
        Archive({{"content.opf", Package("<item id=\"a\" href=\"a.xhtml\"/>", "<itemref idref=\"a\"/>")},
                 {"a.xhtml", Chapter("<p>" + std::string(3000, 'x') + "</p>"), true}});
    struct Case {
        const char* what;
        Bytes book;
    } cases[] = {
        {"no entries", Archive({})},
        {"only a folder", Archive({{"OEBPS/", ""}})},
        {"only white space", Archive({{"a.xhtml", "<p>\n \n</p>"}})},
        {"no HTML at all", Archive({{"content.opf", Package("", "")}, {"a.txt", "text"}})},
        {"not an archive", Bytes(100, 'x')},
        {"truncated archive", Bytes(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2))},
    };
    for (const Case& c : cases) {
        VPdfFile pdf;
        EXPECT_FALSE(ConvertEpub(c.book, pdf)) << c.what;
        EXPECT_EQ(pdf.PageCount(), 0) << c.what;
    }
    VPdfFile none;
    EXPECT_FALSE(ConvertEpubToPdf(nullptr, 10, VString("file"), none));

    // A chapter whose data is damaged fails its checksum and is skipped; the rest still converts.
    Bytes damaged =
        Archive({{"content.opf", Package("<item id=\"a\" href=\"a.xhtml\"/><item id=\"b\" href=\"b.xhtml\"/>",
                                         "<itemref idref=\"a\"/><itemref idref=\"b\"/>")},
                 {"a.xhtml", Chapter("<p>first chapter</p>")},
                 {"b.xhtml", Chapter("<p>second chapter</p>")}});
    const std::string marker = "first chapter";
    const auto at = std::search(damaged.begin(), damaged.end(), marker.begin(), marker.end());
    ASSERT_NE(at, damaged.end());
    *at = 'F';
    VPdfFile pdf;
    ASSERT_TRUE(ConvertEpub(damaged, pdf));
    EXPECT_EQ(FirstRuns(pdf), std::vector<std::string>{"second chapter"});

    // Every prefix and a scattering of single-byte changes of a real book: a clean failure or pages,
    // never a read outside the data (the sanitizers watch).
    for (size_t n = 0; n < good.size(); n += 7) {
        VPdfFile cut;
        const Bytes prefix(good.begin(), good.begin() + std::ptrdiff_t(n));
        const bool ok = ConvertEpub(prefix, cut);
        EXPECT_EQ(ok, cut.PageCount() > 0);
    }
    for (size_t i = 0; i < good.size(); i += 3) {
        Bytes changed = good;
        changed[i] ^= 0xA5;
        VPdfFile pdfChanged;
        const bool ok = ConvertEpub(changed, pdfChanged);
        EXPECT_EQ(ok, pdfChanged.PageCount() > 0);
    }
}

// A book whose chapters together would pass the 64 MiB of text is laid out with the chapters that
// fit before the first one that does not; each chapter is one long line, of which the layout keeps
// 32 pieces.
TEST(EpubConverter, HugeChaptersStopAtTheTextLimit) {
    const size_t chapterBytes = size_t(PDFConvertLimits::kMaxEpubTextBytes) / 3 + 1000;
    std::vector<Entry> entries = {
        {"content.opf", Package("<item id=\"a\" href=\"a.xhtml\"/><item id=\"b\" href=\"b.xhtml\"/>"
                                "<item id=\"c\" href=\"c.xhtml\"/><item id=\"d\" href=\"d.xhtml\"/>",
                                "<itemref idref=\"a\"/><itemref idref=\"b\"/><itemref idref=\"c\"/>"
                                "<itemref idref=\"d\"/>")}};
    for (const char* name : {"a", "b", "c", "d"}) {
        std::string body = "<p>" + std::string(name) + std::string(chapterBytes, 'x') + "</p>";
        entries.push_back({std::string(name) + ".xhtml", body});
    }
    VPdfFile pdf;
    ASSERT_TRUE(ConvertEpub(Archive(entries), pdf));
    // Each chapter is one long paragraph, laid out whole over many pages.
    std::string starts;
    for (int32_t p = 0; p < pdf.PageCount(); ++p)
        for (const VPdfTextRun& run : pdf.GetPage(p)->textRuns) {
            const char* t = run.text.Data();
            if (run.text.Length() > 1 && t[0] >= 'a' && t[0] <= 'd' && t[1] == 'x') starts += t[0];
        }
    EXPECT_EQ(starts, "ab");
    EXPECT_EQ(Str(pdf.GetPage(0)->textRuns.At(0)->text).substr(0, 3), "axx");
}

// At most 2048 chapters are taken.
TEST(EpubConverter, ChapterCountLimit) {
    std::vector<Entry> entries;
    std::string manifest, spine;
    for (int i = 0; i < PDFConvertLimits::kMaxEpubChapters + 5; ++i) {
        const std::string id = "c" + std::to_string(i);
        manifest += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\"/>";
        spine += "<itemref idref=\"" + id + "\"/>";
        entries.push_back({id + ".xhtml", "<p>" + id + "</p>"});
    }
    entries.insert(entries.begin(), {"content.opf", Package(manifest, spine)});
    VPdfFile pdf;
    ASSERT_TRUE(ConvertEpub(Archive(entries), pdf));
    ASSERT_EQ(pdf.PageCount(), PDFConvertLimits::kMaxEpubChapters);
    EXPECT_EQ(Str(pdf.GetPage(pdf.PageCount() - 1)->textRuns.At(0)->text), "c2047");
}

TEST(EpubConverter, TextHelpers) {
    struct UrlCase {
        const char* href;
        const char* path;
    } urls[] = {
        {"Text/ch%201.xhtml#sec", "Text/ch 1.xhtml"},
        {"a%2fb%2F.html?q=%41#x", "a/b/.html"},
        {"x%4", "x%4"},
        {"x%zz%", "x%zz%"},
        {"dir\\file%5C.html", "dir/file\\.html"},
        {"#only", ""},
        {"", ""},
    };
    for (const UrlCase& c : urls) EXPECT_EQ(Str(DecodeUrlPath(VString(c.href))), c.path) << c.href;

    struct AttrCase {
        const char* tag;
        const char* name;
        const char* value;
    } attrs[] = {
        {"<item id=\"a\" href='b.html'/>", "href", "b.html"},
        {"<item id=\"a\" href='b.html'/>", "id", "a"},
        {"<itemref idref=\"x\"/>", "id", ""},           // "id" never stands before "="
        {"<item data-id=\"z\" id=\"a\"/>", "id", "z"},  // first occurrence, whatever precedes it
        {"<item id=\"open/>", "id", ""},
        {"<item id=\"open id='b'/>", "id", "b"},
        {"<item id=\"a &amp; b\"/>", "id", "a &amp; b"},
        {"<item id = \"a\"/>", "id", ""},
        {"", "id", ""},
    };
    for (const AttrCase& c : attrs)
        EXPECT_EQ(Str(GetXmlAttributeValue(VString(c.tag), c.name)), c.value) << c.tag;
    EXPECT_EQ(Str(GetXmlAttributeValue(VString("<a b=\"c\">"), "")), "");
    EXPECT_EQ(Str(GetXmlAttributeValue(VString("<a b=\"c\">"), nullptr)), "");

    EXPECT_TRUE(EndsWithNoCase(VString("Book.OPF"), ".opf"));
    EXPECT_TRUE(EndsWithNoCase(VString(".opf"), ".OPF"));
    EXPECT_FALSE(EndsWithNoCase(VString("opf"), ".opf"));
    EXPECT_FALSE(EndsWithNoCase(VString("a.opf"), ""));
    EXPECT_FALSE(EndsWithNoCase(VString("a.opf"), nullptr));
    EXPECT_FALSE(EndsWithNoCase(VString("a.opf "), ".opf"));
}

}  // namespace
