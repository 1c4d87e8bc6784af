// Built-in samples: written once into the store's sample library with their history seeded once;
// the guide checked by qpdf and read back by our loader (pages, outline, highlight, text), the
// EPUB by epubcheck (only the faults the sample is built with), the FictionBook by python's XML
// parser, and the comic by our comic converter.
#include "Apps/OVPDF/core/convert/PDFComicConverter.h"
#include "Apps/OVPDF/core/convert/PDFSamples.h"
#include "Apps/OVPDF/core/store/StoreFixture.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using storetest::Str;
using vtest::Bytes;

// Each test gets a started store with the samples already ensured, so the bodies only inspect
// results: File and Read reach the library folder, States reads the history through the store, and
// Stamp tells whether a file was touched. The expected lists hold just the sample entries, so they
// rely on the history being empty when SetUp begins.
class Samples : public storetest::StoreTest {
protected:
    // The override replaces the base SetUp, so the base has to be called by hand, and first. The
    // store is started before the samples are ensured because they are written into its library
    // and seeded into its history.
    void SetUp() override {
        StoreTest::SetUp();
        Start();
        EnsureBuiltInSamples(&guide);
        folder = Str(PDFStore::GetSampleLibraryDir());
    }
    // The name may also climb out of the folder, as the "../" read of the states file does.
    std::string File(const char* name) const { return folder + "/" + name; }
    // The result of ReadFile is dropped, so the tests take an empty buffer to mean that the file
    // is absent or has no content.
    Bytes Read(const char* name) const {
        Bytes b;
        vtest::ReadFile(File(name), b);
        return b;
    }
    // (file name, format, title, size, pages, pinned) of every file state, latest first.
    std::vector<std::string> States() {
        std::vector<std::string> out;
        // The JSON serves only to list the paths in order. The fields come from FindFileState, so
        // each listed path must also be found by lookup.
        std::string json = Str(PDFStore::GetFileStatesJson());
        for (size_t at = json.find("\"file_path\":\""); at != std::string::npos;
             at = json.find("\"file_path\":\"", at + 1)) {
            // 13 is the length of "file_path":" with its three quotes and colon, so start is the
            // first byte of the path. The path runs to the next quote and is not unescaped, so
            // this works only for paths without escaped characters.
            const size_t start = at + 13;
            FileState f;
            // The function returns a value, so the fatal ASSERT form cannot be used here. After a
            // failed lookup a row is still added, and the comparison in the test shows it.
            EXPECT_TRUE(PDFStore::FindFileState(
                VString(json.substr(start, json.find('"', start) - start).c_str()), f));
            // The size is reduced to "sized" or "zero", so a change in the exact byte count of a
            // sample does not break the expected rows.
            out.push_back(Str(f.file_name) + "|" + Str(f.format) + "|" + Str(f.title) + "|" +
                          std::to_string(f.page_count) + "|" + (f.is_pinned ? "pinned" : "-") + "|" +
                          (f.file_size > 0 ? "sized" : "zero"));
        }
        return out;
    }
    // Identity of a file on disk: replacing it by a rename changes the inode, and writing it in
    // place changes the modification time. A missing file has a fixed value, so "still absent"
    // compares equal, which the comic needs in a build that cannot draw it.
    static std::string Stamp(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return "<absent>";
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_nsec) + ":" +
               std::to_string(st.st_size);
    }
    // The comic's pages need a raster renderer, so its absence is a valid outcome that the tests
    // allow for.
    bool HaveComic() const { return !Read(kSampleComicFile).empty(); }
    VString guide;
    std::string folder;
};

TEST_F(Samples, WrittenAndSeededOnce) {
    // The path handed back through the out parameter must be the guide's path inside the library
    // folder.
    EXPECT_EQ(Str(guide), File(kSampleGuideFile));
    const Bytes marker = Read(kSampleMarkerFile);
    EXPECT_EQ(std::string(marker.begin(), marker.end()), "1\n");
    for (const char* name : {kSampleGuideFile, kSampleEpubFile, kSampleFb2File})
        EXPECT_FALSE(Read(name).empty()) << name;
    // The comic gets its history row even when its file could not be made; only the size then
    // differs.
    const char* comicSize = HaveComic() ? "sized" : "zero";
    // The order matters, since the rows are compared as a list with the latest first: the guide
    // leads and is the only pinned one.
    const std::vector<std::string> seeded = {
        "Orvane_PDF_User_Guide.pdf|PDF|奥凡 PDF \xE2\x80\x94 极速轻量阅读器指南|3|pinned|sized",
        "Art_of_Minimalist_Software.epub|EPUB|极简软件设计哲学 (Minimalist Software)|2|-|sized",
        "Velmor_Core_Architecture.fb2|FB2|Velmor Core 零依赖跨平台工程手记|1|-|sized",
        std::string("Space_Odyssey_Comic.cbz|CBZ|Space Odyssey Comic (CBZ 漫画示例)|2|-|") + comicSize,
    };
    EXPECT_EQ(States(), seeded);

    // A second call writes nothing and seeds nothing.
    std::vector<std::string> before;
    // The guide stands first in this list, so before[0] is its stamp, which the last part of the
    // test uses again.
    for (const char* name :
         {kSampleGuideFile, kSampleEpubFile, kSampleFb2File, kSampleComicFile, kSampleMarkerFile})
        before.push_back(Stamp(File(name)));
    // With no states file the value is "", which Stamp never returns, so the later comparison
    // fails instead of passing on two absences. The "../" shows that the library folder lies
    // directly inside the data folder.
    const std::string statesFile =
        Read("../ovpdf_filestates.json").empty() ? "" : Stamp(DataFile("ovpdf_filestates.json"));
    // The path of the guide is optional, so a caller that does not need it passes null.
    EnsureBuiltInSamples(nullptr);
    std::vector<std::string> after;
    for (const char* name :
         {kSampleGuideFile, kSampleEpubFile, kSampleFb2File, kSampleComicFile, kSampleMarkerFile})
        after.push_back(Stamp(File(name)));
    EXPECT_EQ(after, before);
    EXPECT_EQ(Stamp(DataFile("ovpdf_filestates.json")), statesFile);
    EXPECT_EQ(States(), seeded);

    // Only the missing EPUB comes back; with the marker present the history is not seeded again,
    // even after the states were removed.
    ASSERT_EQ(std::remove(File(kSampleEpubFile).c_str()), 0);
    // With the history cleared, a second seeding would show up as four rows, so the empty list at
    // the end proves that the marker alone holds it back.
    ASSERT_TRUE(PDFStore::ClearHistory(false));
    EnsureBuiltInSamples(nullptr);
    EXPECT_FALSE(Read(kSampleEpubFile).empty());
    // The unchanged stamp shows that a missing neighbour does not cause the files still present to
    // be written again.
    EXPECT_EQ(Stamp(File(kSampleGuideFile)), before[0]);
    EXPECT_TRUE(States().empty());
}

TEST_F(Samples, GuideChecksAndReopens) {
    VTEST_REQUIRE_TOOL("qpdf");
    const auto check = vtest::RunTool({"qpdf", "--check", File(kSampleGuideFile)});
    // qpdf exits with 0 only when it has neither errors nor warnings, as warnings alone give 3, so
    // this also rejects files that are merely repairable.
    EXPECT_EQ(check.exitCode, 0) << std::string(check.out.begin(), check.out.end()) << check.err;

    const Bytes bytes = Read(kSampleGuideFile);
    VPdfFile pdf;
    // Loading and the page count are fatal checks because the lines below use the pages without
    // testing for null.
    ASSERT_TRUE(pdf.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
    ASSERT_EQ(pdf.PageCount(), 3);
    for (int32_t i = 0; i < 3; ++i) {
        // A4 in points, rounded to whole numbers.
        EXPECT_FLOAT_EQ(pdf.GetPage(i)->width, 595);
        EXPECT_FLOAT_EQ(pdf.GetPage(i)->height, 842);
    }
    // The title inside the document is longer than the one seeded into the history, so the two are
    // checked apart.
    EXPECT_EQ(Str(pdf.info.title), "奥凡 PDF (Orvane PDF) \xE2\x80\x94 极速轻量多格式阅读器指南");
    EXPECT_EQ(Str(pdf.info.author), "Velmor Core Team");
    EXPECT_EQ(Str(pdf.info.keywords), "Orvane PDF, OVPDF, PDF 1.7, ePub, FB2, MOBI, CBZ, SyncTeX");
    struct Mark {
        const char* title;
        int32_t page;
    };
    // Pages count from zero. Entries are compared in stored order, with subsections directly after
    // their parent; the nesting level is not part of the check.
    const Mark marks[] = {
        {"1. 奥凡 PDF 极速阅读器概览", 0},     {"1.1 核心特性概览", 0},
        {"1.2 Velmor Core 下沉架构", 0},       {"2. Orvane PDF 键盘快捷键速查", 1},
        {"3. 多格式解析矩阵与 PDF 工具箱", 2},
    };
    ASSERT_EQ(pdf.outline.Count(), 5);
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Str(pdf.GetOutlineEntry(i)->title), marks[i].title);
        EXPECT_EQ(pdf.GetOutlineEntry(i)->pageIndex, marks[i].page);
    }
    ASSERT_EQ(pdf.GetPage(0)->annotations.Count(), 1);
    // A reference into the page's own list, valid while pdf lives. The count check above makes
    // index 0 legal.
    const VPdfAnnotation& hl = pdf.GetPage(0)->annotations[0];
    EXPECT_EQ(Str(hl.id), "sample_hl_1");
    EXPECT_EQ(hl.type, kVPdfAnnotHighlight);
    EXPECT_EQ(Str(hl.author), "Orvane PDF");
    // PDF numbers are decimal text in the file, so a small tolerance covers the rounding on the
    // way out and back. The box spans x 44 to 534 and y 460 to 480.
    EXPECT_NEAR(hl.x, 44, 0.01);
    EXPECT_NEAR(hl.y, 460, 0.01);
    EXPECT_NEAR(hl.width, 490, 0.01);
    EXPECT_NEAR(hl.height, 20, 0.01);
    EXPECT_EQ(Str(hl.modifiedDate), "D:20261104100000+00'00'");
    // The guide's dates as another reader parses them.
    if (vtest::HaveTool("pdfinfo")) {
        // pdfinfo is an extra witness: without it only this block is left out and the rest of the
        // test still runs. With -isodates the zero offset +00'00' is printed as Z.
        const auto info = vtest::RunTool({"pdfinfo", "-isodates", File(kSampleGuideFile)});
        const std::string text(info.out.begin(), info.out.end());
        EXPECT_NE(text.find("CreationDate:    2026-11-04T10:00:00Z\n"), std::string::npos) << text;
        EXPECT_NE(text.find("ModDate:         2026-11-04T10:00:00Z\n"), std::string::npos) << text;
    }
    // Counts cannot be negative, so a sum of zero means that neither page has an annotation.
    EXPECT_EQ(pdf.GetPage(1)->annotations.Count() + pdf.GetPage(2)->annotations.Count(), 0);
    int pagesWithName = 0;
    for (int32_t i = 0; i < 3; ++i)
        pagesWithName += Str(pdf.GetPageText(i)).find("Orvane PDF") != std::string::npos;
    // At least two of the three pages must yield the name, so text extraction is proved on more
    // than one page.
    EXPECT_GT(pagesWithName, 1);
    EXPECT_NE(Str(pdf.GetPageText(1)).find("Ctrl + O"), std::string::npos);
    EXPECT_NE(Str(pdf.GetPageText(2)).find("Page 3 / 3"), std::string::npos);
}

// epubcheck's message identifiers ("ERROR(RSC-005)" ...) with the file they point at.
std::multiset<std::string> EpubcheckMessages(const std::string& path) {
    // Both output streams are joined, so a message is found whichever one the tool uses. The exit
    // code is not looked at, since the sample is expected to have faults.
    const auto r = vtest::RunTool({"java", "-jar", "/usr/share/java/epubcheck.jar", path});
    std::multiset<std::string> out;
    std::string text(r.out.begin(), r.out.end());
    text += r.err;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a newline; it then ends at the end of the text, and start moves
        // past it to stop the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // rfind with position 0 can match only at the start of the line, so this is a prefix test
        // that drops summaries and other chatter.
        if (line.rfind("ERROR(", 0) != 0 && line.rfind("WARNING(", 0) != 0 && line.rfind("FATAL(", 0) != 0)
            continue;
        const size_t close = line.find(')');
        const size_t file = line.find("Art_of_Minimalist_Software.epub/");
        // 32 is the length of the archive name with its slash. The rest up to the next parenthesis
        // is the inner path: "...epub/OEBPS/ch1.xhtml(3,5)" gives "OEBPS/ch1.xhtml".
        std::string where =
            file == std::string::npos ? "" : line.substr(file + 32, line.find('(', file) - file - 32);
        // A missing file is named in the message itself.
        const size_t named = line.find("File \"");
        // 6 is the length of File and its space and opening quote, so File "OEBPS/ch2.xhtml" gives
        // the path between the quotes.
        if (where.empty() && named != std::string::npos)
            where = line.substr(named + 6, line.find('"', named + 6) - named - 6);
        // Only the identifier and the path are kept, so wording and positions do not matter. The
        // multiset keeps repeats, so a fault reported twice counts as two.
        out.insert(line.substr(0, close + 1) + " " + where);
    }
    return out;
}

TEST_F(Samples, EpubHasOnlyItsKnownFaults) {
    VTEST_REQUIRE_TOOL("java");
    Bytes jar;
    // The jar is read only to learn whether it is there.
    if (!vtest::ReadFile("/usr/share/java/epubcheck.jar", jar)) GTEST_SKIP() << "epubcheck is not installed";
    const std::multiset<std::string> got = EpubcheckMessages(File(kSampleEpubFile));
    std::string all;
    for (const std::string& m : got) all += m + "\n";
    // The spine's ch2 names a file the archive does not hold; ch1 holds two documents (a second
    // XML declaration and root after the first); EPUB 2 wants an NCX table of contents.
    const std::multiset<std::string> expected = {
        "ERROR(RSC-001) OEBPS/ch2.xhtml",    // spine item without an entry
        "FATAL(RSC-016) OEBPS/ch1.xhtml",    // the second document's XML declaration
        "ERROR(RSC-005) OEBPS/ch1.xhtml",    // ... and the parse it ends
        "ERROR(RSC-005) OEBPS/content.opf",  // spine without "toc": no NCX
        "ERROR(NCX-002) OEBPS/content.opf",  // the same, as the NCX check words it
    };
    // Equality works both ways: a new fault fails the test, and so does a known one that is no
    // longer reported.
    EXPECT_EQ(got, expected) << all;
}

TEST_F(Samples, FictionBookParsesAsXml) {
    // Ill-formed XML makes ET.parse raise, which ends python with a nonzero code. findall('f:p')
    // looks at direct children only, so the paragraph inside a section's title is not counted: the
    // sections give 2 and 1.
    const char* script = "import sys, xml.etree.ElementTree as ET\n"
                         "ns={'f':'http://www.gribuser.ru/xml/fictionbook/2.0'}\n"
                         "r=ET.parse(sys.argv[1]).getroot()\n"
                         "print(r.find('f:description/f:title-info/f:book-title',ns).text)\n"
                         "print(r.find('f:description/f:title-info/f:author/f:first-name',ns).text,"
                         "r.find('f:description/f:title-info/f:author/f:last-name',ns).text)\n"
                         "for s in r.findall('f:body/f:section',ns): print(s.find('f:title/f:p',ns).text, "
                         "len(s.findall('f:p',ns)))\n";
    // With -c the script's argv[0] is "-c" itself, so the file path arrives as sys.argv[1].
    const auto r = vtest::RunTool({"/usr/bin/python3", "-c", script, File(kSampleFb2File)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()),
              "Velmor Core 零依赖跨平台工程手记 (FB2 电子书示例)\nVelmor Architecture\n"
              "第一章：能力回流与分层铁律 2\n第二章：FictionBook 格式简介 1\n");
}

TEST_F(Samples, ComicReopensAsTwoPages) {
    if (!HaveComic()) GTEST_SKIP() << "no sample comic: this build has no raster renderer to draw its pages";
    const Bytes bytes = Read(kSampleComicFile);
    VPdfFile pdf;
    // The comic goes through the same converter that opens any comic archive, so the sample proves
    // itself readable by the program that wrote it.
    ASSERT_TRUE(ConvertComicArchiveToPdf(bytes.data(), int64_t(bytes.size()), VString("Space_Odyssey_Comic"),
                                         VString("CBZ"), pdf));
    ASSERT_EQ(pdf.PageCount(), 2);
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_FLOAT_EQ(pdf.GetPage(i)->width, 480);
        EXPECT_FLOAT_EQ(pdf.GetPage(i)->height, 640);
    }
    ASSERT_EQ(pdf.outline.Count(), 2);
    // One outline entry per image, titled with its file name in the archive, extension included.
    // The numbers at the front also show that the pages are in reading order.
    EXPECT_EQ(Str(pdf.GetOutlineEntry(0)->title), "001_cover.png");
    EXPECT_EQ(Str(pdf.GetOutlineEntry(1)->title), "002_episode.png");
}

}  // namespace
