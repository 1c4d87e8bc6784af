// What a load leaves out at its limits is recorded, never dropped in silence: pages past the page
// limit (more than the file's objects) or in a branch too deep to walk, links and annotations past a page's
// maximum, fields past the field tree's budget; such a document, and one loaded without its pictures, is not
// written. Every file is generated in memory.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pdftest::Buffer;
using pdftest::Num;
using pdftest::PdfBuilder;

// One page (object 3) with the given page-dictionary keys, and a catalog with catalogExtra.
std::string OnePageFile(const std::string& pageKeys, const std::string& catalogExtra = "",
                        const std::string& extraObjects = "") {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>");
    b.AddObject(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] " + pageKeys + " >>");
    b.AddRaw(extraObjects);
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

// No fixed page count: a file of more pages than the old cap opens whole, and so does a tree of
// many thousand intermediate nodes (each remembered against cycles).
TEST(LoadLimits, LargePageTreesOpenWhole) {
    const int32_t pages = 100000;
    VPdfFile document;
    ASSERT_TRUE(document.LoadFromBuffer(Buffer(pdftest::ManyPageFile(pages)), nullptr));
    ASSERT_EQ(document.PageCount(), pages);
    EXPECT_EQ(document.info.cutAtLimit, 0u);
    EXPECT_EQ(document.GetPage(pages - 1)->width, float(100 + pages - 1));
    EXPECT_FALSE(document.IsIncomplete());
    // A full save writes every page.
    const VByteBuffer saved = document.Serialize();
    ASSERT_FALSE(saved.IsEmpty());
    VPdfFile reloaded;
    ASSERT_TRUE(reloaded.LoadFromBuffer(saved, nullptr));
    ASSERT_EQ(reloaded.PageCount(), pages);
    EXPECT_EQ(reloaded.GetPage(pages - 1)->width, float(100 + pages - 1));

    // 3,000 nodes of one page each under the root, two levels.
    PdfBuilder b;
    const int32_t nodes = 3000;
    std::string kids;
    for (int32_t i = 0; i < nodes; ++i) kids += Num(10 + 2 * i) + " 0 R ";
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Count " + Num(nodes) + " /Kids [" + kids + "] >>");
    for (int32_t i = 0; i < nodes; ++i) {
        b.AddObject(10 + 2 * i, "<< /Type /Pages /Count 1 /Kids [" + Num(11 + 2 * i) + " 0 R] >>");
        b.AddObject(11 + 2 * i, "<< /Type /Page /MediaBox [0 0 " + Num(100 + i) + " 300] >>");
    }
    b.FinishClassic("/Root 1 0 R");
    VPdfFile tree;
    ASSERT_TRUE(tree.LoadFromBuffer(Buffer(b.File()), nullptr));
    ASSERT_EQ(tree.PageCount(), nodes);
    EXPECT_EQ(tree.info.cutAtLimit, 0u);
    EXPECT_EQ(tree.GetPage(nodes - 1)->width, float(100 + nodes - 1));
}

// A table that locates only the catalog and the page tree is sound as far as it goes; the walk's
// first fetch of a page scans the file for the objects it lacks, and the page limit grows with
// them instead of staying at the least limit the short table gave.
TEST(LoadLimits, PageLimitFollowsObjectsFoundDuringTheWalk) {
    const int32_t pages = VPdfLimits::kMinPageLimit + 10;
    std::string file = pdftest::ManyPageFile(pages);
    const size_t xref = file.rfind("\nxref\n") + 1;
    const size_t third = file.find("\n3 1\n", xref);
    const size_t trailer = file.find("trailer", xref);
    ASSERT_TRUE(third != std::string::npos && trailer != std::string::npos);
    file.erase(third + 1, trailer - (third + 1));
    VPdfFile document;
    ASSERT_TRUE(document.LoadFromBuffer(Buffer(file), nullptr));
    EXPECT_TRUE(document.info.xrefRescanned);
    ASSERT_EQ(document.PageCount(), pages);
    EXPECT_EQ(document.info.cutAtLimit, 0u);
    EXPECT_EQ(document.GetPage(pages - 1)->width, float(100 + pages - 1));
}

// A tree listing one page dictionary more often than the file has objects (and more than the
// least limit) is cut there; the cut is reported and the document is not written.
TEST(LoadLimits, PagesPastThePageLimitAreReportedAndTheDocumentIsNotWritten) {
    const int32_t limit = VPdfLimits::kMinPageLimit;
    for (const int32_t pages : {limit, limit + 1, 10000}) {
        SCOPED_TRACE(pages);
        const bool cut = pages > limit;
        VPdfFile document;
        ASSERT_TRUE(document.LoadFromBuffer(Buffer(pdftest::RepeatedPageFile(pages)), nullptr));
        ASSERT_EQ(document.PageCount(), limit);
        EXPECT_EQ(document.GetPage(limit - 1)->width, 200.0f);
        EXPECT_EQ(document.info.cutAtLimit, cut ? uint32_t(kVPdfCutPages) : 0u);
        EXPECT_EQ(document.info.declaredPageCount, cut ? pages : 0);
        EXPECT_EQ(document.info.pageLimit, cut ? limit : 0);
        EXPECT_EQ(document.IsIncomplete(), cut);
        EXPECT_EQ(document.Serialize().IsEmpty(), cut);
        EXPECT_EQ(document.SaveIncremental().IsEmpty(), cut);
        // A copy of some pages carries the document's information, and with it the refusal.
        VPdfFile part;
        const int32_t first = 0;
        ASSERT_TRUE(document.ExtractPagesTo(&first, 1, part));
        EXPECT_EQ(part.Serialize().IsEmpty(), cut);
    }
}

// A branch deeper than the walk may go is left out and recorded; the pages beside it still load.
TEST(LoadLimits, ABranchTooDeepIsCutAndItsSiblingsStillLoad) {
    PdfBuilder b;
    const int32_t depth = VPdfLimits::kMaxPageTreeDepth + 2;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Count 2 /Kids [10 0 R 3 0 R] >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 333 300] >>");
    for (int32_t level = 0; level < depth; ++level)
        b.AddObject(10 + level, "<< /Type /Pages /Count 1 /Kids [" + Num(11 + level) + " 0 R] >>");
    b.AddObject(10 + depth, "<< /Type /Page /MediaBox [0 0 444 300] >>");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile document;
    ASSERT_TRUE(document.LoadFromBuffer(Buffer(b.File()), nullptr));
    ASSERT_EQ(document.PageCount(), 1);
    EXPECT_EQ(document.GetPage(0)->width, 333.0f);
    EXPECT_EQ(document.info.cutAtLimit, uint32_t(kVPdfCutPages));
    EXPECT_EQ(document.info.declaredPageCount, 2);
    EXPECT_TRUE(document.Serialize().IsEmpty());

    // A tree that visits one node twice (a cycle) is whole.
    VPdfFile cyclic;
    ASSERT_TRUE(cyclic.LoadFromBuffer(
        Buffer(OnePageFile("").replace(OnePageFile("").find("/Kids [3 0 R]"), 13, "/Kids [3 0 R 2 0 R]")),
        nullptr));
    EXPECT_EQ(cyclic.PageCount(), 1);
    EXPECT_EQ(cyclic.info.cutAtLimit, 0u);
}

TEST(LoadLimits, LinksAnnotationsAndFieldsPastTheirLimitsAreReported) {
    const int32_t links = VPdfLimits::kLinksMax;
    const int32_t fields = int32_t(VPdfLimits::kMaxFieldElements);
    struct Case {
        const char* item;  // one element of /Annots or /Fields
        bool field;        // the elements go to the form's /Fields
        int32_t count;
        uint32_t cut;
    } cases[] = {
        {"<< /Subtype /Link /Rect [0 0 9 9] >>", false, links, 0},
        {"<< /Subtype /Link /Rect [0 0 9 9] >>", false, links + 1, kVPdfCutLinks},
        {"<< /Subtype /Text /Rect [0 0 9 9] /NM (a) >>", false, VPdfLimits::kAnnotationsMax + 1,
         kVPdfCutAnnotations},
        // One name for every field keeps the import's look-up short; each element still counts.
        {"<< /T (f) /FT /Tx /V (v) >>", true, fields, 0},
        {"<< /T (f) /FT /Tx /V (v) >>", true, fields + 1, kVPdfCutFields},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.item) + " x " + Num(c.count));
        std::string items;
        for (int32_t i = 0; i < c.count; ++i) items += c.item;
        const std::string file = c.field ? OnePageFile("", "/AcroForm << /Fields [" + items + "] >>")
                                         : OnePageFile("/Annots [" + items + "]");
        VPdfFile document;
        ASSERT_TRUE(document.LoadFromBuffer(Buffer(file), nullptr));
        EXPECT_EQ(document.info.cutAtLimit, c.cut);
        EXPECT_EQ(document.Serialize().IsEmpty(), c.cut != 0);
        if (c.cut == kVPdfCutLinks) {
            EXPECT_EQ(document.GetPage(0)->links.Count(), links);
        }
        if (c.cut == kVPdfCutAnnotations) {
            EXPECT_EQ(document.GetPage(0)->annotations.Count(), VPdfLimits::kAnnotationsMax);
        }
    }
}

// Text, links and information come without decoding a picture; such a document is not written.
TEST(LoadLimits, ALoadWithoutPicturesKeepsTheTextAndRefusesToBeWritten) {
    const std::string pixels(4 * 4 * 3, '\x80');
    const std::string content =
        "q 100 0 0 100 10 10 cm /Im1 Do Q BT /F1 12 Tf 20 150 Td (Scanned page) Tj ET";
    const std::string objects =
        "10 0 obj\n<< /Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Length " +
        Num(int64_t(pixels.size())) + " >>\nstream\n" + pixels +
        "\nendstream\nendobj\n11 0 obj\n<< /Length " + Num(int64_t(content.size())) + " >>\nstream\n" +
        content +
        "\nendstream\nendobj\n12 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n";
    // The raw objects sit outside the table: the scan finds them.
    const VByteBuffer file = Buffer(
        OnePageFile("/Resources << /XObject << /Im1 10 0 R >> /Font << /F1 12 0 R >> >> /Contents 11 0 R "
                    "/Annots [<< /Subtype /Link /Rect [0 0 9 9] /A << /URI (https://example.org/) >> >>]",
                    "", objects));

    VPdfFile whole;
    ASSERT_TRUE(whole.LoadFromBuffer(file, nullptr));
    ASSERT_EQ(whole.GetPage(0)->images.Count(), 1);
    EXPECT_FALSE(whole.IsIncomplete());

    VPdfFile text;
    ASSERT_TRUE(text.LoadWithoutPictures(file.Data(), int32_t(file.Size()), nullptr));
    EXPECT_TRUE(text.loadedBytes.IsEmpty());
    EXPECT_EQ(text.GetPage(0)->images.Count(), 0);
    EXPECT_EQ(pdftest::Text(text.GetPageText(0)), pdftest::Text(whole.GetPageText(0)));
    EXPECT_NE(pdftest::Text(text.GetPageText(0)).find("Scanned page"), std::string::npos);
    ASSERT_EQ(text.GetPage(0)->links.Count(), 1);
    EXPECT_EQ(pdftest::Text(text.GetPage(0)->links[0].uri), "https://example.org/");
    EXPECT_TRUE(text.info.picturesLeftOut);
    EXPECT_EQ(text.info.cutAtLimit, 0u);
    EXPECT_TRUE(text.IsIncomplete());
    EXPECT_TRUE(text.Serialize().IsEmpty());
    EXPECT_TRUE(text.SaveIncremental().IsEmpty());
    EXPECT_FALSE(whole.Serialize().IsEmpty());

    // The objects above lie outside the table, which the load for text finds once it misses them;
    // a table whose offsets are wrong is scanned as a whole.
    std::string shifted(reinterpret_cast<const char*>(file.Data()), file.Size());
    shifted.insert(shifted.find("1 0 obj"), "% moved\n");
    VPdfFile moved;
    ASSERT_TRUE(moved.LoadWithoutPictures(reinterpret_cast<const uint8_t*>(shifted.data()),
                                          int32_t(shifted.size()), nullptr));
    EXPECT_EQ(pdftest::Text(moved.GetPageText(0)), pdftest::Text(whole.GetPageText(0)));
    EXPECT_EQ(moved.GetPage(0)->links.Count(), 1);
}

}  // namespace
