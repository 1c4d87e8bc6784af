// The incremental update writer: the base bytes stay an unchanged prefix, the update section's
// numbering and cross-reference section, which pages keep their loaded content, the refusals, and
// real files edited and saved checked by qpdf and poppler (unchanged pages render pixel-identical).
#include "Base/File/VFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using pdftest::Bytes;
using pdftest::Num;
using pdftest::PdfBuilder;

using vtest::OutText;

bool LoadBytes(VPdfFile& doc, const std::string& bytes) {
    return doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), "");
}

std::string Save(VPdfFile& doc) { return Bytes(doc.SaveIncremental()); }

// The update section: what follows the base.
std::string UpdateOf(const std::string& saved, const std::string& base) {
    return saved.size() > base.size() ? saved.substr(base.size()) : std::string();
}

// "qpdf --check" with no warning; the message otherwise.
std::string QpdfProblems(const std::string& path) {
    const vtest::ToolResult r = vtest::RunTool({"qpdf", "--check", path});
    const std::string all = OutText(r) + r.err;
    if (r.exitCode != 0 || all.find("WARNING") != std::string::npos) return all.empty() ? "qpdf failed" : all;
    return "";
}

using pdftest::Render;

// pdffonts' rows for a page of the file as (name, embedded).
std::vector<std::pair<std::string, bool>> PageFonts(const std::string& path, int page) {
    const std::string listed = vtest::OutText(
        vtest::RunTool({"pdffonts", "-f", std::to_string(page), "-l", std::to_string(page), path}));
    std::istringstream rows(listed);
    std::vector<std::pair<std::string, bool>> fonts;
    std::string row;
    for (int n = 0; std::getline(rows, row); ++n) {
        std::istringstream fields(row);
        std::vector<std::string> f;
        for (std::string word; fields >> word;) f.push_back(word);
        // name type encoding emb sub uni object generation: "emb" is the fifth from the right.
        if (n >= 2 && f.size() >= 8) fonts.emplace_back(f[0], f[f.size() - 5] == "yes");
    }
    return fonts;
}

// A file of pages given as their dictionaries' extra entries; each page draws a framed square
// and a line of text at (120, 300) in default user space, so a shifted or clipped page shows.
std::string BoxesFile(const std::vector<std::string>& pageExtras, const std::string& treeExtra = "",
                      bool withInfo = true) {
    PdfBuilder b;
    std::string kids;
    const int first = 10;
    for (size_t i = 0; i < pageExtras.size(); ++i) kids += Num(first + 2 * int(i)) + " 0 R ";
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Count " + Num(int64_t(pageExtras.size())) + " /Kids [" + kids + "] " +
                       treeExtra + " >>");
    if (withInfo) b.AddObject(3, "<< /Title (Boxes) >>");
    b.AddObject(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (size_t i = 0; i < pageExtras.size(); ++i) {
        const int n = first + 2 * int(i);
        b.AddObject(n, "<< /Type /Page /Parent 2 0 R " + pageExtras[i] +
                           " /Resources << /Font << /F1 4 0 R >> >> /Contents " + Num(n + 1) + " 0 R >>");
        b.AddStream(n + 1, "",
                    "0.2 0.4 0.8 rg 110 250 200 120 re f 0 0 0 RG 4 w 105 245 210 130 re S "
                    "BT /F1 18 Tf 120 300 Td (Page " +
                        Num(int64_t(i) + 1) + ") Tj ET");
    }
    b.FinishClassic(std::string("/Root 1 0 R") + (withInfo ? " /Info 3 0 R" : ""));
    return b.File();
}

VPdfAnnotation Note(int32_t type, float x, float y, const char* contents) {
    VPdfAnnotation a;
    a.type = type;
    a.subtype = VPdfAnnotTypeName(type);
    a.x = x;
    a.y = y;
    a.width = 60;
    a.height = 20;
    a.contents = contents;
    return a;
}

// ---- The update section itself ----

// Objects 1 to 6 and two new annotations on page 5: only the page and the annotations are
// written (runs 5 and 7-8; the catalog, page tree and information were not edited), the new
// numbers start at 7 and the trailer chains to the base's table.
TEST(PdfIncremental, SectionLayoutAndNumbering) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Count 1 /Kids [5 0 R] >>");
    b.AddObject(3, "<< /Title (Small) >>");
    b.AddObject(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 6 0 R >>");
    b.AddStream(6, "", "0 0 1 rg 10 10 50 50 re f");
    const int32_t baseXref = b.FinishClassic("/Root 1 0 R /Info 3 0 R");
    const std::string base = b.File();

    VPdfFile doc;
    ASSERT_TRUE(LoadBytes(doc, base));
    ASSERT_TRUE(doc.AddAnnotation(0, Note(kVPdfAnnotHighlight, 20, 20, "one")));
    ASSERT_TRUE(doc.AddAnnotation(0, Note(kVPdfAnnotText, 80, 80, "two")));
    const std::string saved = Save(doc);
    ASSERT_EQ(saved.compare(0, base.size(), base), 0) << "the base must be an unchanged prefix";
    const std::string update = UpdateOf(saved, base);
    // No page was regenerated, so no fonts; the unchanged page keeps its /Contents.
    EXPECT_EQ(update.find("/Font"), std::string::npos);
    EXPECT_NE(update.find("5 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 300 300 ] /Rotate 0 "
                          "/Resources << >> /Contents 6 0 R /Annots [ 7 0 R 8 0 R ] >>"),
              std::string::npos)
        << update;
    const size_t xref = update.rfind("xref\n0 1\n");
    ASSERT_NE(xref, std::string::npos);
    std::string expected = "xref\n0 1\n0000000000 65535 f \n";
    auto entries = [&](int first, int count) {
        expected += Num(first) + " " + Num(count) + "\n";
        for (int n = first; n < first + count; ++n) {
            const size_t at = saved.rfind("\n" + Num(n) + " 0 obj\n");
            char line[24];
            snprintf(line, sizeof line, "%010d 00000 n \n", int(at + 1));
            expected += line;
        }
    };
    entries(5, 1);
    entries(7, 2);
    expected += "trailer\n<< /Size 9 /Root 1 0 R /Info 3 0 R /Prev " + Num(baseXref) + " >>\nstartxref\n" +
                Num(int64_t(base.size() + xref)) + "\n%%EOF\n";
    EXPECT_EQ(update.substr(xref), expected);

    // Every save starts again from the loaded bytes.
    EXPECT_EQ(Save(doc), saved);
}

// First new numbers, the missing information dictionary, pages without /Contents and pages whose
// /Contents cannot be kept.
TEST(PdfIncremental, NumbersAndWhichPagesAreKept) {
    struct Case {
        const char* name;
        int padding;           // an extra object of this number (0: none)
        bool info;             // the file has /Info 4 0 R
        const char* contents;  // the page's /Contents entry
        bool regenerated;
    };
    const Case cases[] = {
        {"highest number 5 gives new numbers from 7", 0, true, "/Contents 5 0 R", false},
        {"highest number 120 gives new numbers from 121", 120, true, "/Contents 5 0 R", false},
        {"a page without /Contents stays unchanged", 0, true, "", false},
        {"a direct /Contents value is regenerated", 0, true, "/Contents 5", true},
        {"no information dictionary: it takes the first new number", 0, false, "/Contents 5 0 R", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuilder b;
        b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.AddObject(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
        b.AddObject(3, std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] ") + c.contents +
                           " >>");
        if (c.info) b.AddObject(4, "<< /Title (T) >>");
        b.AddStream(5, "", "0 0 1 rg 10 10 50 50 re f");
        if (c.padding) b.AddObject(c.padding, "null");
        b.FinishClassic(std::string("/Root 1 0 R") + (c.info ? " /Info 4 0 R" : ""));
        VPdfFile doc;
        ASSERT_TRUE(LoadBytes(doc, b.File()));
        ASSERT_TRUE(doc.AddAnnotation(0, Note(kVPdfAnnotText, 20, 20, "n")));
        const std::string update = "\n" + UpdateOf(Save(doc), b.File());
        ASSERT_GT(update.size(), 1u);
        const int f = c.padding ? c.padding + 1 : 7;
        // The information was not edited: the trailer names the file's own, and none is written.
        EXPECT_EQ(update.find("/Info 4 0 R") != std::string::npos, c.info) << update;
        EXPECT_EQ(update.find("/Info"), c.info ? update.find("/Info 4 0 R") : std::string::npos);
        EXPECT_EQ(update.find("\n4 0 obj"), std::string::npos) << "no object of the base is replaced";
        EXPECT_EQ(update.find("/Font") != std::string::npos, c.regenerated);
        // A regenerated page's fonts take the first seven new numbers (/F1, /F2 with its
        // ToUnicode map, CIDFont and descriptor, /F3 with its ToUnicode map).
        EXPECT_NE(update.find("/Annots [ " + Num(f + (c.regenerated ? 7 : 0)) + " 0 R ]"), std::string::npos)
            << update;
        if (std::string(c.contents).empty()) {
            const size_t page = update.find("\n3 0 obj\n");
            ASSERT_NE(page, std::string::npos);
            EXPECT_EQ(update.substr(page, update.find("endobj", page) - page).find("/Contents"),
                      std::string::npos);
        }
        const std::string path = ::testing::TempDir() + "/incr-numbers.pdf";
        ASSERT_TRUE(vtest::WriteFile(path, Save(doc)));
        if (vtest::HaveTool("qpdf")) {
            EXPECT_EQ(QpdfProblems(path), "");
        }
    }
}

// Refusals and the two bases that are not the loaded bytes.
TEST(PdfIncremental, RefusalsAndRebuiltBases) {
    VPdfFile empty;
    EXPECT_TRUE(empty.SaveIncremental().IsEmpty()) << "a document without pages";

    const std::string file = BoxesFile({"/MediaBox [0 0 300 300]"});
    VPdfFile doc;
    ASSERT_TRUE(LoadBytes(doc, file));
    doc.SetEncryption("pw", "pw", -4, 128, 6);
    EXPECT_TRUE(doc.SaveIncremental().IsEmpty()) << "a save password is set";
    doc.ClearEncryption();
    doc.info.encrypted = true;
    VByteBuffer out = VByteBuffer::FromBytes("x", 1);
    EXPECT_FALSE(doc.WriteIncrementalUpdate(out)) << "loaded from an encrypted file";
    EXPECT_TRUE(out.IsEmpty());
    doc.info.encrypted = false;
    EXPECT_TRUE(doc.WriteIncrementalUpdate(out));

    // Built in memory, and loaded from a file whose startxref is missing: the full writer's file
    // followed by an update that regenerates every page.
    VPdfFile built;
    ASSERT_TRUE(built.CreateNew("Built", "Test"));
    ASSERT_EQ(built.AddBlankPage(300, 300), 0);
    VPdfTextRun run;
    run.text = "hello";
    run.x = 20;
    run.y = 20;
    ASSERT_TRUE(built.GetPage(0)->AddTextRun(run));
    // Links of a regenerated page are written again in the update.
    for (int i = 0; i < 12; ++i) {
        VPdfLink link;
        link.x = 10;
        link.y = 20 + 20 * float(i);
        link.width = 50;
        link.height = 15;
        link.uri = "https://example.org/";
        ASSERT_TRUE(built.GetPage(0)->AddLink(link));
    }
    std::string broken = file;
    broken.resize(broken.rfind("startxref"));
    VPdfFile loadedBroken;
    ASSERT_TRUE(LoadBytes(loadedBroken, broken));
    ASSERT_EQ(loadedBroken.loadedXrefOffset, 0);
    // A wrong number after startxref (here inside the first object): the scan located the
    // objects, and an update chained to that number would send readers to no table at all.
    std::string misplaced = file;
    const size_t number = misplaced.rfind("startxref") + 10;
    misplaced.replace(number, misplaced.find('\n', number) - number, "17");
    VPdfFile loadedMisplaced;
    ASSERT_TRUE(LoadBytes(loadedMisplaced, misplaced));
    ASSERT_EQ(loadedMisplaced.PageCount(), 1);
    ASSERT_EQ(loadedMisplaced.loadedXrefOffset, 0);
    ASSERT_TRUE(loadedMisplaced.AddAnnotation(0, Note(kVPdfAnnotText, 40, 40, "after recovery")));
    for (VPdfFile* d : {&built, &loadedBroken, &loadedMisplaced}) {
        const std::string full = Bytes(d->Serialize());
        const std::string saved = Save(*d);
        ASSERT_GT(saved.size(), full.size());
        EXPECT_EQ(saved.compare(0, full.size(), full), 0);
        EXPECT_NE(UpdateOf(saved, full).find("/Type /Font"), std::string::npos);
        if (!vtest::HaveTool("qpdf")) continue;
        const std::string path = ::testing::TempDir() + "/incr-rebuilt.pdf";
        ASSERT_TRUE(vtest::WriteFile(path, saved));
        EXPECT_EQ(QpdfProblems(path), "");
        EXPECT_NE(OutText(vtest::RunTool({"pdftotext", path, "-"})).find(d == &built ? "hello" : "Page 1"),
                  std::string::npos);
        if (d == &loadedMisplaced) {
            EXPECT_NE(OutText(vtest::RunTool({"qpdf", "--json=latest", "--json-key=qpdf", path}))
                          .find("after recovery"),
                      std::string::npos);
        }
    }
}

// An annotation written inside its page's /Annots has no object an update could replace. An
// update that leaves it as loaded keeps it; one that would have to edit or remove it is refused,
// never reported as saved with the annotation as it was.
TEST(PdfIncremental, AnnotationInsideAnnotsIsKeptOrRefused) {
    const std::string file =
        BoxesFile({"/MediaBox [0 0 300 300] /Annots [ << /Type /Annot /Subtype /Square "
                   "/Rect [10 10 50 50] /C [1 0 0] /NM (inside) /Contents (as loaded) >> ]"});
    const auto load = [&](VPdfFile& doc) {
        ASSERT_TRUE(LoadBytes(doc, file));
        ASSERT_EQ(doc.GetPage(0)->annotations.Count(), 1);
        ASSERT_EQ(doc.GetPage(0)->annotations.At(0)->sourceObjectNumber, -1);
    };
    {
        VPdfFile doc;
        load(doc);
        ASSERT_TRUE(doc.AddAnnotation(0, Note(kVPdfAnnotText, 100, 100, "added")));
        const std::string update = UpdateOf(Save(doc), file);
        EXPECT_NE(update.find("/Contents <6173206C6F61646564>"), std::string::npos);  // "as loaded"
        EXPECT_NE(update.find("(added)"), std::string::npos);
    }
    const struct {
        const char* edit;
        void (*apply)(VPdfAnnotation&);
    } edits[] = {
        {"contents", [](VPdfAnnotation& a) { a.contents = "edited"; }},
        {"colour", [](VPdfAnnotation& a) { a.color = 0x00FF00EE; }},
    };
    for (const auto& e : edits) {
        VPdfFile doc;
        load(doc);
        e.apply(*doc.GetPage(0)->annotations.At(0));
        EXPECT_TRUE(doc.SaveIncremental().IsEmpty()) << e.edit;
    }
    VPdfFile removed;
    load(removed);
    ASSERT_TRUE(removed.DeleteAnnotation(0, "inside"));
    EXPECT_TRUE(removed.SaveIncremental().IsEmpty()) << "removed";
}

// A base whose /Size runs past its highest object (numbers freed by an earlier editor, one of them
// still named in the page's /Annots): new objects are numbered from /Size on, so the new note is
// not the stale reference's object and listed twice, and the update's /Size keeps the table's.
TEST(PdfIncremental, NewNumbersStartAtTheBaseSize) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Annots [4 0 R 7 0 R] >>");
    b.AddObject(4, "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /Contents (kept) >>");
    b.FinishClassic("/Root 1 0 R");
    std::string file = b.File();
    const size_t size = file.find("/Size 5 ");
    ASSERT_NE(size, std::string::npos);
    file.replace(size, 8, "/Size 9 ");
    VPdfFile doc;
    ASSERT_TRUE(LoadBytes(doc, file));
    ASSERT_TRUE(doc.AddAnnotation(0, Note(kVPdfAnnotText, 100, 100, "new")));
    const std::string saved = Save(doc);
    const std::string update = UpdateOf(saved, file);
    EXPECT_NE(update.find("/Annots [ 4 0 R 7 0 R 9 0 R ]"), std::string::npos) << update;
    EXPECT_NE(update.find("\n9 0 obj\n"), std::string::npos);
    EXPECT_NE(update.find("/Size 10 "), std::string::npos);
    if (!vtest::HaveTool("qpdf")) return;
    vtest::TempDir dir;
    const std::string path = dir.File("size.pdf");
    ASSERT_TRUE(vtest::WriteFile(path, saved));
    EXPECT_EQ(QpdfProblems(path), "");
}

// An object the body holds but the (sound) table does not list is found when a page names it, and
// new objects of an update are numbered past it, so that the update does not redefine it.
TEST(PdfIncremental, NewNumbersPassObjectsTheTableLacks) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Annots [4 0 R 5 0 R] >>");
    b.AddObject(4, "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /Contents (kept) >>");
    b.FinishClassic("/Root 1 0 R");
    const std::string file =
        b.File() +
        "5 0 obj\n<< /Type /Annot /Subtype /Square /Rect [60 60 90 90] /Contents (unlisted) >>\nendobj\n";
    VPdfFile doc;
    ASSERT_TRUE(LoadBytes(doc, file));
    ASSERT_EQ(doc.GetPage(0)->annotations.Count(), 2);
    EXPECT_TRUE(doc.info.xrefRescanned);
    ASSERT_TRUE(doc.AddAnnotation(0, Note(kVPdfAnnotText, 100, 100, "new")));
    const std::string saved = Save(doc);
    const std::string update = UpdateOf(saved, file);
    EXPECT_EQ(update.find("\n5 0 obj\n"), std::string::npos) << update;
    VPdfFile reread;
    ASSERT_TRUE(LoadBytes(reread, saved));
    ASSERT_EQ(reread.GetPage(0)->annotations.Count(), 3);
    std::set<std::string> contents;
    for (int32_t k = 0; k < 3; ++k)
        contents.insert(pdftest::Text(reread.GetPage(0)->annotations[k].contents));
    EXPECT_EQ(contents, (std::set<std::string>{"kept", "unlisted", "new"}));

    // A file whose table locates every object it names is never scanned.
    PdfBuilder sound;
    sound.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    sound.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    sound.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Annots [4 0 R] >>");
    sound.AddObject(4, "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /Contents (kept) >>");
    sound.FinishClassic("/Root 1 0 R");
    VPdfFile plain;
    ASSERT_TRUE(LoadBytes(plain, sound.File()));
    EXPECT_FALSE(plain.info.xrefRescanned);
}

// Unchanged pages whose boxes do not start at 0 0, or that have an own or inherited crop box, render
// exactly as before; a regenerated page and one that was only rotated are valid too.
TEST(PdfIncremental, UnchangedPagesRenderIdentically) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("qpdf");
    vtest::TempDir dir;
    const std::string base =
        BoxesFile({"/MediaBox [100 200 712 992]", "/MediaBox [0 0 612 792]",
                   "/MediaBox [0 0 612 792] /CropBox [80 180 400 500]", "/MediaBox [-50 -50 500 600]"},
                  "/CropBox [60 160 420 520]");
    const std::string before = dir.File("before.pdf");
    ASSERT_TRUE(vtest::WriteFile(before, base));
    VPdfFile doc;
    ASSERT_TRUE(LoadBytes(doc, base));
    ASSERT_EQ(doc.PageCount(), 4);
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(doc.AddAnnotation(k, Note(kVPdfAnnotSquare, 10, 10, "boxed")));
    ASSERT_TRUE(doc.RotatePage(3, 90));
    const std::string after = dir.File("after.pdf");
    ASSERT_TRUE(vtest::WriteFile(after, Save(doc)));
    EXPECT_EQ(QpdfProblems(after), "");
    const std::vector<std::string> a = Render(before, 1, 3, dir.File("a"));
    const std::vector<std::string> b = Render(after, 1, 3, dir.File("b"));
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(a[k] == b[k]) << "page " << k + 1 << " renders differently";
    EXPECT_NE(OutText(vtest::RunTool({"pdfinfo", "-f", "4", "-l", "4", after})).find("Page    4 rot:   90"),
              std::string::npos);
}

// Three saves in a row, each loaded from the previous one, stay valid for qpdf and poppler.
TEST(PdfIncremental, ChainOfThreeSaves) {
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_TOOL("pdftoppm");
    vtest::TempDir dir;
    std::string bytes = BoxesFile({"/MediaBox [0 0 300 300]", "/MediaBox [0 0 300 300]"});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        VPdfFile doc;
        ASSERT_TRUE(LoadBytes(doc, bytes));
        ASSERT_TRUE(doc.AddAnnotation(0, Note(kVPdfAnnotHighlight, 10, 10 + 30 * round, "again")));
        ASSERT_TRUE(doc.RotatePage(1, 90));
        if (round == 1) {
            VPdfTextRun run;
            run.text = "round two \xE4\xB8\xAD";
            run.x = 30;
            run.y = 100;
            ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
        }
        const std::string saved = Save(doc);
        ASSERT_EQ(saved.compare(0, bytes.size(), bytes), 0);
        bytes = saved;
        const std::string path = dir.File("chain" + Num(round) + ".pdf");
        ASSERT_TRUE(vtest::WriteFile(path, bytes));
        EXPECT_EQ(QpdfProblems(path), "");
        const vtest::ToolResult r = vtest::RunTool({"pdftoppm", "-r", "20", path, dir.File("c")});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
    }
    VPdfFile last;
    ASSERT_TRUE(LoadBytes(last, bytes));
    EXPECT_EQ(last.GetPage(1)->rotation, 270);
    EXPECT_EQ(last.GetPage(0)->annotations.Count(), 3);
    EXPECT_NE(pdftest::Text(last.GetPageText(0)).find("round two"), std::string::npos);
}

// A regenerated page in an update is written as the full writer writes it: a grey JPEG passed
// through as /DeviceGray, an image with alpha with its soft mask, translucent text through a
// graphics state, an annotation subtype as an escaped name and only known field types. (The JPEG is
// a bare frame header, so no reader is asked to decode it.)
TEST(PdfIncremental, RegeneratedPagesFollowTheFullWriter) {
    VPdfFile doc;
    ASSERT_TRUE(LoadBytes(doc, BoxesFile({"/MediaBox [0 0 300 300]"})));
    VPdfPage& page = *doc.GetPage(0);
    std::string gray("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x03\x00\x05\x01\x01\x11\x00\xFF\xD9", 17);
    VPdfImage jpeg;
    jpeg.width = jpeg.height = 10;
    jpeg.jpeg = VByteBuffer::FromBytes(gray.data(), uint32_t(gray.size()));
    ASSERT_TRUE(page.AddImage(jpeg));
    VPdfImage masked;
    masked.width = masked.height = 10;
    masked.pixelWidth = masked.pixelHeight = 1;
    const uint8_t pixel[] = {10, 20, 30, 128};
    masked.pixels = VByteBuffer::FromBytes(pixel, 4);
    ASSERT_TRUE(page.AddImage(masked));
    for (uint32_t color : {0x11223380u, 0x11223300u}) {
        VPdfTextRun run;
        run.text = "alpha";
        run.color = color;
        ASSERT_TRUE(page.AddTextRun(run));
    }
    // The page's text goes to embedded subsets, Latin included, as the full writer writes a
    // converted page.
    VPdfTextRun cjk;
    cjk.text = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
    cjk.y = 100;
    ASSERT_TRUE(page.AddTextRun(cjk));
    VPdfAnnotation odd = Note(kVPdfAnnotStamp, 5, 5, "odd");
    odd.subtype = "My Stamp/1";
    ASSERT_TRUE(doc.AddAnnotation(0, odd));
    VPdfFormField field;
    field.name = "f";
    field.fieldType = "Tx /Evil";
    ASSERT_TRUE(doc.UpsertFormField(field));
    const std::string saved = Save(doc);
    const std::string update = UpdateOf(saved, BoxesFile({"/MediaBox [0 0 300 300]"}));
    for (const char* expected : {"/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode", "/SMask ",
                                 "/GA128 << /Type /ExtGState /ca 0.502 >>", "/Subtype /My#20Stamp#2F1 ",
                                 "/FT /Tx /T (f)", "/DescendantFonts [ "}) {
        EXPECT_NE(update.find(expected), std::string::npos) << expected;
    }
    EXPECT_EQ(update.find("/Evil"), std::string::npos);
    if (VPathExists("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc") &&
        VPathExists("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf")) {
        // Slot 0 is Liberation Sans, 2 the CJK face (1, DejaVu Sans, shows nothing here).
        for (const char* expected : {"/Subtype /CIDFontType2 ", "/FontFile2 ", "+WenQuanYiZenHei",
                                     "+LiberationSans", "/FE0 ", "/FE2 "})
            EXPECT_NE(update.find(expected), std::string::npos) << expected;
        // The rebuilt page names no standard font: none of its text is left to one.
        EXPECT_EQ(update.find("/Font << /F1 "), std::string::npos);
        if (vtest::HaveTool("pdftotext") && vtest::HaveTool("qpdf") && vtest::HaveTool("pdffonts")) {
            vtest::TempDir dir;
            ASSERT_TRUE(vtest::WriteFile(dir.File("cjk.pdf"), saved));
            // qpdf's only warnings are about the fixture's deliberately bare JPEG (its decoding,
            // then its data kept unfiltered).
            const std::string check =
                vtest::OutText(vtest::RunTool({"qpdf", "--check", dir.File("cjk.pdf")}));
            std::istringstream lines(check);
            for (std::string line; std::getline(lines, line);) {
                if (line.find("WARNING") != std::string::npos) {
                    EXPECT_TRUE(line.find("JPEG") != std::string::npos ||
                                line.find("without filtering") != std::string::npos)
                        << line;
                }
            }
            const std::string text =
                vtest::OutText(vtest::RunTool({"pdftotext", "-enc", "UTF-8", dir.File("cjk.pdf"), "-"}));
            EXPECT_NE(text.find(vtest::Str(cjk.text)), std::string::npos) << text;
            EXPECT_NE(text.find("alpha"), std::string::npos) << text;
            // Every font of the page is embedded.
            const auto fonts = PageFonts(dir.File("cjk.pdf"), 1);
            EXPECT_EQ(fonts.size(), 2u);
            for (const auto& [name, embedded] : fonts) EXPECT_TRUE(embedded) << name;
        }
    }
}

// Text the reader adds to a page, in any script, is saved in embedded subsets (Latin in Liberation
// Sans, Helvetica's metrics), with the page's own text rebuilt beside it: the edited page lists
// no unembedded font, the untouched page keeps its own, and both texts read back.
TEST(PdfIncremental, TextAddedToAPageIsSavedInEmbeddedFonts) {
    VTEST_REQUIRE_TOOL("pdffonts");
    VTEST_REQUIRE_TOOL("pdftotext");
    VTEST_REQUIRE_TOOL("qpdf");
    if (!VPathExists("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc") ||
        !VPathExists("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"))
        GTEST_SKIP() << "Liberation Sans or WenQuanYi Zen Hei is missing";
    const struct {
        const char* label;
        std::string text;
        std::vector<std::string> faces;  // the subsets of page 1, sorted
    } cases[] = {
        {"ascii", "Added line (1) \\ done", {"LiberationSans"}},
        {"accented", "Caf\xC3\xA9 \xE2\x80\x94 12 \xE2\x82\xAC \xC5\x93uvre", {"LiberationSans"}},
        {"greek", "\xCE\xA3\xCF\x8D\xCE\xBD\xCE\xBF\xCE\xBB\xCE\xBF", {"LiberationSans"}},
        {"chinese", "\xE5\x90\x88\xE8\xAE\xA1 total", {"LiberationSans", "WenQuanYiZenHei"}},
    };
    const std::string base = BoxesFile({"/MediaBox [0 0 300 400]", "/MediaBox [0 0 300 400]"});
    vtest::TempDir dir;
    for (const auto& c : cases) {
        VPdfFile doc;
        ASSERT_TRUE(LoadBytes(doc, base));
        VPdfTextRun run;
        run.text = VString(c.text.c_str());
        run.x = 20;
        run.y = 40;
        run.fontSize = 12;
        ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
        const std::string path = dir.File(std::string(c.label) + ".pdf");
        ASSERT_TRUE(vtest::WriteFile(path, Save(doc)));
        EXPECT_EQ(QpdfProblems(path), "") << c.label;
        std::vector<std::string> faces;
        for (const auto& [name, embedded] : PageFonts(path, 1)) {
            EXPECT_TRUE(embedded) << c.label << " " << name;
            faces.push_back(name.size() > 7 && name[6] == '+' ? name.substr(7) : name);
        }
        std::sort(faces.begin(), faces.end());
        EXPECT_EQ(faces, c.faces) << c.label;
        const auto untouched = PageFonts(path, 2);
        EXPECT_EQ(untouched, (std::vector<std::pair<std::string, bool>>{{"Helvetica", false}})) << c.label;
        const std::string text =
            OutText(vtest::RunTool({"pdftotext", "-enc", "UTF-8", "-f", "1", "-l", "1", path, "-"}));
        EXPECT_NE(text.find(c.text), std::string::npos) << c.label << text;
        EXPECT_NE(text.find("Page 1"), std::string::npos) << c.label << text;
    }
}

// A regenerated page's image whose pixels are fewer than its size is completed with white.
TEST(PdfIncremental, ShortImageIsCompletedWithWhite) {
    VTEST_REQUIRE_TOOL("pdfimages");
    vtest::TempDir dir;
    VPdfFile doc;
    ASSERT_TRUE(LoadBytes(doc, BoxesFile({"/MediaBox [0 0 300 300]"})));
    VPdfImage image;
    image.x = 10;
    image.y = 10;
    image.width = 40;
    image.height = 40;
    image.pixelWidth = 2;
    image.pixelHeight = 2;
    const uint8_t red[] = {255, 0, 0, 255};
    image.pixels = VByteBuffer::FromBytes(red, 4);
    ASSERT_TRUE(doc.GetPage(0)->AddImage(image));
    const std::string path = dir.File("image.pdf");
    ASSERT_TRUE(vtest::WriteFile(path, Save(doc)));
    ASSERT_EQ(vtest::RunTool({"pdfimages", path, dir.File("im")}).exitCode, 0);
    vtest::Bytes ppm;
    ASSERT_TRUE(vtest::ReadFile(dir.File("im-000.ppm"), ppm));
    ASSERT_GE(ppm.size(), 12u);
    const std::string pixels(ppm.end() - 12, ppm.end());
    EXPECT_EQ(pixels, std::string("\xFF\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12));
}

}  // namespace
