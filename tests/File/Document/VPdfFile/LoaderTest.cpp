// Loading PDF files into the page model: header and version, the cross-reference fallbacks, the
// page tree (inheritance, shared nodes, cycles, the search for page dictionaries), the loaded texts
// the writers use, the interactive import (links, annotations, fields, outline), encryption, the
// decoded-image budget and URI schemes. Files are built in memory; encrypted ones by qpdf.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfLoader.h"
#include "File/Document/VPdfFile/VPdfNamedDestinations.h"
#include "File/Document/VPdfFile/VPdfXref.h"
#include "PdfTestFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using pdftest::PdfBuilder;

using vtest::Str;

bool Load(VPdfFile& doc, const std::string& file, const char* password = nullptr) {
    return doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()), password);
}

// A file with a catalog (1), a page tree (2) and the given pages (objects 3 ...), each page body
// completed with "/Type /Page /Parent 2 0 R".
std::string SimpleFile(const std::vector<std::string>& pageBodies, const std::string& treeExtra = "",
                       const std::string& header = "%PDF-1.7\n") {
    PdfBuilder b(header);
    std::string kids;
    for (size_t i = 0; i < pageBodies.size(); ++i) kids += std::to_string(3 + i) + " 0 R ";
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageBodies.size()) + " " +
                       treeExtra + " >>");
    for (size_t i = 0; i < pageBodies.size(); ++i)
        b.AddObject(int32_t(3 + i), "<< /Type /Page /Parent 2 0 R " + pageBodies[i] + " >>");
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

TEST(PdfLoad, HeaderWindowAndVersion) {
    const std::string body = SimpleFile({"/MediaBox [0 0 200 300]"}, "", "");
    struct Case {
        std::string prefix;
        bool loads;
        const char* version;
    } cases[] = {
        {std::string(1019, ' ') + "%PDF-1.4\n", true, "1.4"},
        {std::string(1020, ' ') + "%PDF-1.4\n", false, "1.7"},
        {"%PDF-1.4%comment\n", true, "1.4"},
        {"%PDF-\n", true, "1.7"},
        {"%PDF-2.0123456789\n", true, "2.012345"},
    };
    for (const Case& c : cases) {
        VPdfFile doc;
        EXPECT_EQ(Load(doc, c.prefix + body), c.loads) << c.prefix.size();
        EXPECT_EQ(doc.IsLoaded(), c.loads);
        EXPECT_EQ(Str(doc.info.version), c.version) << c.prefix;
        EXPECT_EQ(doc.PageCount(), c.loads ? 1 : 0);
    }
    VPdfFile doc;
    EXPECT_FALSE(Load(doc, "%PDF-1."));
    EXPECT_FALSE(doc.LoadFromBuffer(nullptr, 100, nullptr));
}

TEST(PdfLoad, ParseIsLoadWithoutPassword) {
    const std::string file = SimpleFile({"/MediaBox [0 0 200 300]"});
    VPdfFile doc;
    EXPECT_TRUE(doc.Parse(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size())));
    EXPECT_EQ(doc.info.pageCount, 1);
    EXPECT_EQ(doc.info.fileSize, int64_t(file.size()));
    EXPECT_EQ(doc.loadedBytes.Size(), file.size());
    EXPECT_EQ(doc.catalogObjectNumber, 1);
    EXPECT_EQ(doc.pageTreeObjectNumber, 2);
    EXPECT_EQ(doc.infoObjectNumber, 0);
    EXPECT_GT(doc.loadedXrefOffset, 0);
}

TEST(PdfLoad, DamagedCrossReferenceIsCoveredByTheScan) {
    std::string file = SimpleFile({"/MediaBox [0 0 200 300]"});
    const size_t at = file.rfind("startxref\n");
    file = file.substr(0, at) + "startxref\n99999999\n%%EOF\n";
    VPdfFile doc;
    ASSERT_TRUE(Load(doc, file));
    EXPECT_EQ(doc.loadedXrefOffset, 0);
    EXPECT_EQ(doc.PageCount(), 1);
    // Not a PDF body at all, or no page anywhere: refused.
    EXPECT_FALSE(Load(doc, "%PDF-1.4\nnothing here at all\n"));
    EXPECT_FALSE(Load(doc, "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n"));
    EXPECT_FALSE(doc.IsLoaded());
    EXPECT_EQ(doc.info.xrefEntryCount, 1);
}

TEST(PdfLoad, PageSizesAndRotation) {
    const std::string file = SimpleFile(
        {
            "/MediaBox [0 0 612 792] /Rotate -90",
            "/MediaBox [0 0 612 792] /CropBox [10 20 310 420] /Rotate 450",
            "/MediaBox [0 0 0 792]",
            "/MediaBox [612 792 0 0] /Rotate 180.7",
            "",  // inherits the tree's box and rotation
            // A side beyond a float's range would make an infinite page: the box is not used.
            "/MediaBox [0 0 612 792] /CropBox [0 0 612 7" + std::string(46, '0') + "]",
        },
        "/MediaBox [0 0 100 50] /Rotate 90");
    VPdfFile doc;
    ASSERT_TRUE(Load(doc, file));
    ASSERT_EQ(doc.PageCount(), 6);
    struct Want {
        float width, height;
        int32_t rotation;
    } want[] = {{612, 792, 270}, {300, 400, 90}, {595, 842, 90},
                {612, 792, 180}, {100, 50, 90},  {595, 842, 90}};
    for (int32_t i = 0; i < 6; ++i) {
        const VPdfPage* page = doc.GetPage(i);
        EXPECT_EQ(page->index, i);
        EXPECT_EQ(page->sourceObjectNumber, 3 + i);
        EXPECT_FLOAT_EQ(page->width, want[i].width) << i;
        EXPECT_FLOAT_EQ(page->height, want[i].height) << i;
        EXPECT_EQ(page->rotation, want[i].rotation) << i;
        EXPECT_FALSE(page->changed);
    }
}

TEST(PdfLoad, PageTreeSharedNodesCyclesAndFallbacks) {
    // Two kids reference the same intermediate node (listed once); a leaf referenced twice is listed
    // twice; a node that lists its own parent ends the cycle; a node without /Type with /Kids and
    // /Contents is a page.
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [4 0 R 4 0 R 5 0 R 5 0 R 6 0 R 2 0 R] /MediaBox [0 0 300 300] >>");
    b.AddObject(4, "<< /Type /Pages /Kids [7 0 R 2 0 R] >>");
    b.AddObject(5, "<< /Type /Page >>");
    b.AddObject(6, "<< /Kids [5 0 R] /Contents 8 0 R >>");
    b.AddObject(7, "<< /Type /Page /MediaBox [0 0 100 100] >>");
    b.AddStream(8, "", "BT ET");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(Load(doc, b.File()));
    std::vector<int32_t> sources;
    for (const VPdfPage& page : doc.pages) sources.push_back(page.sourceObjectNumber);
    EXPECT_EQ(sources, (std::vector<int32_t>{7, 5, 5, 6}));
    EXPECT_FLOAT_EQ(doc.GetPage(1)->width, 300);

    // No /Pages in the catalog: the page dictionaries are found by search, in table order.
    PdfBuilder lost;
    lost.AddObject(1, "<< /Type /Catalog >>");
    lost.AddObject(3, "<< /Type /Page /MediaBox [0 0 10 20] >>");
    lost.AddObject(4, "<< /Type /Page /MediaBox [0 0 30 40] >>");
    lost.FinishClassic("/Root 1 0 R");
    ASSERT_TRUE(Load(doc, lost.File()));
    ASSERT_EQ(doc.PageCount(), 2);
    EXPECT_FLOAT_EQ(doc.GetPage(1)->height, 40);
    EXPECT_EQ(doc.pageTreeObjectNumber, 0);

    // No /Root and no /Info in the trailer: the catalog and the information are found by search.
    PdfBuilder bare;
    bare.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    bare.AddObject(2, "<< /Type /Pages /Kids [3 0 R] >>");
    bare.AddObject(3, "<< /Type /Page /MediaBox [0 0 10 20] >>");
    bare.AddObject(9, "<< /Title (Found) /Producer /Hand >>");
    bare.FinishClassic("");
    ASSERT_TRUE(Load(doc, bare.File()));
    EXPECT_EQ(doc.catalogObjectNumber, 1);
    EXPECT_EQ(doc.infoObjectNumber, 9);
    EXPECT_EQ(Str(doc.info.title), "Found");
    EXPECT_EQ(Str(doc.info.producer), "Hand");

    // A sound table whose trailer has no /Info: the file has none, and an outline item (untyped,
    // with a /Title) is not taken for the document's title.
    PdfBuilder outlined;
    outlined.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 4 0 R >>");
    outlined.AddObject(2, "<< /Type /Pages /Kids [3 0 R] >>");
    outlined.AddObject(3, "<< /Type /Page /MediaBox [0 0 10 20] >>");
    outlined.AddObject(4, "<< /Type /Outlines /First 5 0 R /Last 5 0 R /Count 1 >>");
    outlined.AddObject(5, "<< /Title (Chapter 1) /Parent 4 0 R /Dest [3 0 R /Fit] >>");
    outlined.FinishClassic("/Root 1 0 R");
    ASSERT_TRUE(Load(doc, outlined.File()));
    EXPECT_FALSE(doc.info.xrefRescanned);
    EXPECT_EQ(doc.infoObjectNumber, 0);
    EXPECT_EQ(Str(doc.info.title), "");
}

TEST(PdfLoad, DeepAndWidePageTreesStayBounded) {
    // A chain of nested nodes deeper than the walk goes, then a tree whose every node lists a
    // thousand copies of its parent: the load ends quickly and finds the page by search.
    PdfBuilder deep;
    deep.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    for (int32_t n = 2; n < 40; ++n)
        deep.AddObject(n, "<< /Type /Pages /Kids [" + std::to_string(n + 1) + " 0 R] >>");
    deep.AddObject(40, "<< /Type /Page /MediaBox [0 0 10 10] >>");
    deep.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(Load(doc, deep.File()));
    EXPECT_EQ(doc.PageCount(), 1);  // by search: the walk stops at depth 24

    PdfBuilder wide;
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "2 0 R 3 0 R ";
    wide.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    wide.AddObject(2, "<< /Type /Pages /Kids [" + many + "] >>");
    wide.AddObject(3, "<< /Type /Pages /Kids [" + many + " 4 0 R] >>");
    wide.AddObject(4, "<< /Type /Page /MediaBox [0 0 10 10] >>");
    wide.FinishClassic("/Root 1 0 R");
    ASSERT_TRUE(Load(doc, wide.File()));
    EXPECT_EQ(doc.PageCount(), 1);
}

TEST(PdfLoad, LoadedTextsForTheWriters) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Resources << /Font << /F1 9 0 R >> >> >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents [5 0 R 6 0 R] "
                   "/CropBox [0 0 5 5] /UserUnit 1 /Annots [] >>");
    b.AddObject(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources 7 0 R /Contents 6 0 R >>");
    b.AddStream(5, "", "");
    b.AddStream(6, "", "0 0 m 5 5 l S");
    b.AddObject(7, "<< >>");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(Load(doc, b.File()));
    EXPECT_EQ(Str(doc.GetPage(0)->loadedContents), "[ 5 0 R 6 0 R ]");
    EXPECT_EQ(Str(doc.GetPage(0)->loadedResources), "<< /Font << /F1 9 0 R >> >>");
    EXPECT_EQ(Str(doc.GetPage(0)->loadedOtherKeys), "/CropBox [ 0 0 5 5 ] /UserUnit 1 ");
    EXPECT_EQ(Str(doc.GetPage(1)->loadedContents), "6 0 R");
    EXPECT_EQ(Str(doc.GetPage(1)->loadedResources), "7 0 R");

    // Content of a /Contents array: only non-empty streams, each followed by a line feed.
    VPdfParser parser(reinterpret_cast<const uint8_t*>(b.File().data()), int32_t(b.File().size()));
    parser.ReadCrossReference();
    const VByteBuffer content = VPdfLoadPageContent(parser, *parser.GetObject(3));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.Data()), content.Size()), "0 0 m 5 5 l S\n");
    EXPECT_EQ(VPdfLoadPageContent(parser, *parser.GetObject(4)).Size(), 13u);

    const std::string none = SimpleFile({"/MediaBox [0 0 10 10]"});
    ASSERT_TRUE(Load(doc, none));
    EXPECT_EQ(Str(doc.GetPage(0)->loadedContents), "@NONE");
    EXPECT_EQ(Str(doc.GetPage(0)->loadedResources), "");
}

// Each page's text runs are gathered in a block the parser keeps from page to page and then
// moved to one of their exact number: no page sees another page's runs, and a page without text
// has none.
TEST(PdfLoad, TextRunsStayWithTheirPageInBlocksOfTheirSize) {
    const int32_t runs[] = {40, 2, 0, 3, 17};
    PdfBuilder b;
    std::string kids;
    const int32_t pageCount = int32_t(std::size(runs));
    for (int32_t i = 0; i < pageCount; ++i) kids += std::to_string(10 + 2 * i) + " 0 R ";
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageCount) +
                       " /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> >>");
    b.AddObject(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int32_t i = 0; i < pageCount; ++i) {
        std::string content = "BT /F1 10 Tf 72 760 Td";
        for (int32_t k = 0; k < runs[i]; ++k)
            content += " (p" + std::to_string(i) + "l" + std::to_string(k) + ") Tj 0 -14 Td";
        content += " ET";
        b.AddObject(10 + 2 * i,
                    "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(11 + 2 * i) + " 0 R >>");
        b.AddStream(11 + 2 * i, "", content);
    }
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(Load(doc, b.File()));
    ASSERT_EQ(doc.PageCount(), pageCount);
    for (int32_t i = 0; i < pageCount; ++i) {
        SCOPED_TRACE(i);
        const VPdfPage& page = *doc.GetPage(i);
        ASSERT_EQ(page.textRuns.Count(), runs[i]);
        EXPECT_EQ(page.textRuns.Capacity(), runs[i]);
        for (int32_t k = 0; k < runs[i]; ++k)
            EXPECT_EQ(Str(page.textRuns[k].text), "p" + std::to_string(i) + "l" + std::to_string(k));
    }
}

TEST(PdfLoad, LinksAnnotationsAndOutline) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 20 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /MediaBox [0 0 612 792] >>");
    b.AddObject(3,
                "<< /Type /Page /Parent 2 0 R /Annots [10 0 R 11 0 R 12 0 R 13 0 R 14 0 R 15 0 R 16 0 R] >>");
    b.AddObject(4, "<< /Type /Page /Parent 2 0 R >>");
    b.AddObject(5, "<< /Type /Page /Parent 2 0 R /Annots [17 0 R 17 0 R 17 0 R 17 0 R 18 0 R] >>");
    b.AddObject(
        10,
        "<< /Type /Annot /Subtype /Link /Rect [10 20 110 40] /A << /S /URI /URI (https://a.example/) >> >>");
    b.AddObject(11, "<< /Subtype /Link /Rect [10 20 110 40] /Dest [5 0 R /XYZ 0 700 null] >>");
    b.AddObject(12, "<< /Subtype /Link /Rect [10 20 110 40] /Dest /Named >>");
    b.AddObject(13,
                "<< /Subtype /Link /Rect [10 20 110 40] /A << /S /URI /URI (javascript:alert\\(1\\)) >> >>");
    b.AddObject(14,
                "<< /Subtype /Highlight /Rect [0 0 10 10] /T (Ann) /NM (h1) /Contents (note) /M (D:2024) >>");
    b.AddObject(15, "<< /Subtype /Highlight /Rect [0 0 10 10] /C [0 0 1] >>");
    b.AddObject(16, "<< /Subtype /Highlight /Rect [0 0 10 10] /C [0 0 1] /CA 1 >>");
    b.AddObject(17, "<< /Subtype /Line /Rect [0 0 10 10] >>");
    b.AddObject(18, "<< /Subtype /Square /Rect [0 792 100 692] >>");
    b.AddObject(20, "<< /Type /Outlines /First 21 0 R >>");
    b.AddObject(21, "<< /Title (One) /Dest [5 0 R /XYZ 0 700 null] /Next 22 0 R /First 23 0 R /Count -1 >>");
    b.AddObject(22, "<< /Title (Two) /Dest /Named /Next 24 0 R >>");
    b.AddObject(23, "<< /Title <FEFF00C400DF> /A << /S /GoTo /D [4 0 R /Fit] >> >>");
    b.AddObject(24, "<< /Title (Three) /A << /S /URI /URI (mailto:x@y.z) >> /Next 24 0 R >>");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(Load(doc, b.File()));

    const VPdfPage* first = doc.GetPage(0);
    ASSERT_EQ(first->links.Count(), 4);
    EXPECT_EQ(Str(first->links[0].uri), "https://a.example/");
    EXPECT_EQ(Str(first->links[0].uriScheme), "https");
    EXPECT_EQ(first->links[0].destPageIndex, -1);
    EXPECT_FLOAT_EQ(first->links[0].y, 792 - 40);
    EXPECT_FLOAT_EQ(first->links[0].width, 100);
    EXPECT_EQ(first->links[1].destPageIndex, 2);
    EXPECT_FLOAT_EQ(first->links[1].destY, 92);
    EXPECT_EQ(first->links[2].destPageIndex, -1);
    // Any scheme is kept as data; only http, https and mailto may go to the system opener.
    EXPECT_EQ(Str(first->links[3].uri), "javascript:alert(1)");
    EXPECT_EQ(Str(first->links[3].uriScheme), "javascript");
    EXPECT_FALSE(VPdfUriSchemeOpensExternally(first->links[3].uriScheme));
    EXPECT_TRUE(VPdfUriSchemeOpensExternally(first->links[0].uriScheme));

    ASSERT_EQ(first->annotations.Count(), 3);
    EXPECT_EQ(Str(first->annotations[0].id), "h1");
    EXPECT_EQ(Str(first->annotations[0].author), "Ann");
    EXPECT_EQ(Str(first->annotations[0].contents), "note");
    EXPECT_EQ(Str(first->annotations[0].modifiedDate), "D:2024");
    EXPECT_EQ(first->annotations[0].color, 0xFFEB3B99u);
    EXPECT_EQ(first->annotations[0].rgb, 0xFFEB3Bu);
    EXPECT_EQ(first->annotations[1].color, 0x0000FF6Bu);
    EXPECT_EQ(first->annotations[1].rgb, 0x0000FFu);
    EXPECT_EQ(first->annotations[2].color, 0x0000FFFFu);
    EXPECT_FLOAT_EQ(first->annotations[0].opacity, 0.6f);

    const VPdfPage* third = doc.GetPage(2);
    ASSERT_EQ(third->annotations.Count(), 1);  // the /Line annotations add nothing
    EXPECT_EQ(Str(third->annotations[0].id), "annot_3_5");
    EXPECT_EQ(Str(third->annotations[0].author), "");
    EXPECT_EQ(third->annotations[0].type, kVPdfAnnotSquare);
    EXPECT_FLOAT_EQ(third->annotations[0].y, 0);
    EXPECT_FLOAT_EQ(third->annotations[0].height, 100);

    // The outline: levels, open flags, targets against 842, named destinations on page 0, a URI,
    // and a /Next chain that loops ends after 2000 visits.
    ASSERT_GE(doc.outline.Count(), 4);
    EXPECT_EQ(Str(doc.outline[0].title), "One");
    EXPECT_EQ(doc.outline[0].pageIndex, 2);
    EXPECT_FLOAT_EQ(doc.outline[0].targetY, 142);
    EXPECT_FALSE(doc.outline[0].open);
    EXPECT_EQ(Str(doc.outline[1].title), "\xC3\x84\xC3\x9F");
    EXPECT_EQ(doc.outline[1].level, 1);
    EXPECT_EQ(doc.outline[1].pageIndex, 1);
    EXPECT_EQ(Str(doc.outline[2].title), "Two");
    EXPECT_EQ(doc.outline[2].pageIndex, 0);
    EXPECT_EQ(Str(doc.outline[3].uri), "mailto:x@y.z");
    EXPECT_EQ(Str(doc.outline[3].uriScheme), "mailto");
    EXPECT_EQ(doc.outline.Count(), 2000);
}

// Up to two edits of each text: a byte replaced by one of alphabet, one to three dropped, or one
// added.
void EditAtRandom(std::vector<std::string>& texts, const std::string& alphabet, std::mt19937& random) {
    for (std::string& text : texts) {
        const int32_t edits = int32_t(random() % 3);
        for (int32_t e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0: text[at] = c; break;
            case 1: text.erase(at, 1 + random() % 3); break;
            default: text.insert(at, 1, c); break;
            }
        }
    }
}

// The file of b with objects added as plain objects or packed in object stream 50, catalog 1 and
// /Info 42 in the trailer (with /Info the loader fetches no object ahead of the import).
std::string FinishWith(PdfBuilder& b, const std::vector<std::pair<int32_t, std::string>>& objects,
                       bool packed) {
    std::map<int32_t, std::pair<int32_t, int32_t>> compressed;
    if (packed) {
        std::string extra;
        const std::string data = PdfBuilder::ObjectStreamData(objects, extra);
        b.AddStream(50, extra, data);
        for (size_t k = 0; k < objects.size(); ++k) compressed[objects[k].first] = {50, int32_t(k)};
    } else {
        for (const auto& [number, text] : objects) b.AddObject(number, text);
    }
    b.FinishStream(60, "/Root 1 0 R /Info 42 0 R", compressed);
    return b.File();
}

// A file whose first page holds the given annotations (objects 100 ...), as plain objects or packed
// in one object stream, with named destinations in the catalog's /Dests and in a name tree.
std::string AnnotatedFile(const std::vector<std::string>& annotations, bool packed) {
    PdfBuilder b;
    std::string annots;
    std::vector<std::pair<int32_t, std::string>> objects;
    for (size_t i = 0; i < annotations.size(); ++i) {
        annots += std::to_string(100 + i) + " 0 R ";
        objects.emplace_back(int32_t(100 + i), annotations[i]);
    }
    b.AddObject(
        1, "<< /Type /Catalog /Pages 2 0 R /Dests << /Old [4 0 R /Fit] >> /Names << /Dests 30 0 R >> >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 612 792] >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /Annots [" + annots + "] >>");
    b.AddObject(4, "<< /Type /Page /Parent 2 0 R >>");
    b.AddObject(5, "<< /Type /Page /Parent 2 0 R >>");
    b.AddObject(30, "<< /Names [(chapter.1) [5 0 R /XYZ 0 700 null] (zeta) 40 0 R] >>");
    b.AddObject(40, "<< /D [4 0 R /XYZ 0 500 null] >>");
    b.AddObject(41, "[10 20 110 40]");
    b.AddObject(42, "<< /Title (links) >>");
    b.AddStream(43, "/Subtype /Form /BBox [0 0 10 10]", "0 0 10 10 re f");
    return FinishWith(b, objects, packed);
}

// The first page's links, annotations and fields of AnnotatedFile are the same read as plain
// objects, packed and read in general, and packed and read directly where the form allows. A text
// that runs past its own object (an unclosed string, say) reads differently as a plain object,
// where the rest of the file follows it, than packed, where the next objects of the stream do:
// withPlain leaves the plain form out.
void ExpectSameLinks(const std::vector<std::string>& annotations, const std::string& context, bool withPlain,
                     int32_t* linksOut = nullptr) {
    VPdfFile plain, general, direct;
    ASSERT_TRUE(Load(plain, AnnotatedFile(annotations, false))) << context;
    const bool before = VPdfSetDirectReadingForTesting(false);
    const bool generalLoaded = Load(general, AnnotatedFile(annotations, true));
    VPdfSetDirectReadingForTesting(before);
    ASSERT_TRUE(generalLoaded) << context;
    ASSERT_TRUE(Load(direct, AnnotatedFile(annotations, true))) << context;
    std::vector<const VPdfFile*> others = {&general};
    if (withPlain) others.push_back(&plain);
    const VPdfPage* b = direct.GetPage(0);
    for (const VPdfFile* other : others) {
        const VPdfPage* a = other->GetPage(0);
        const std::string which = context + (other == &plain ? " (plain)" : " (packed)");
        ASSERT_EQ(b->links.Count(), a->links.Count()) << which;
        for (int32_t i = 0; i < a->links.Count(); ++i) {
            const VPdfLink& x = a->links[i];
            const VPdfLink& y = b->links[i];
            EXPECT_TRUE(y.x == x.x && y.y == x.y && y.width == x.width && y.height == x.height &&
                        Str(y.uri) == Str(x.uri) && Str(y.uriScheme) == Str(x.uriScheme) &&
                        y.destPageIndex == x.destPageIndex && y.destY == x.destY)
                << which << ", link " << i;
        }
        EXPECT_EQ(b->annotations.Count(), a->annotations.Count()) << which;
        EXPECT_EQ(direct.formFields.Count(), other->formFields.Count()) << which;
        // Appearances: a link read where it stands is passed over only when it has none.
        ASSERT_EQ(b->appearances.Count(), a->appearances.Count()) << which;
        for (int32_t i = 0; i < a->appearances.Count(); ++i) {
            EXPECT_EQ(b->appearances[i].shown, a->appearances[i].shown) << which << ", appearance " << i;
            EXPECT_EQ(Str(b->appearances[i].state), Str(a->appearances[i].state)) << which;
        }
    }
    if (linksOut != nullptr) *linksOut = b->links.Count();
}

// A link in an object stream is read where it stands, without its dictionary being made; anything
// out of the common form goes to the general reading. Either way a page gets the links the same
// annotations give as plain objects, which the general reading always reads.
TEST(PdfLoad, LinksFromObjectStreamsAsFromPlainObjects) {
    const std::vector<std::string> annotations = {
        // pdfTeX and hyperref.
        "<< /Type /Annot /Subtype /Link /Border [0 0 0] /H /I /C [1 0 0] /Rect [71.004 682.052 126.249 "
        "692.861] /A << /S /GoTo /D (chapter.1) >> >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /A << /S /URI /URI (https://a.example/\\(x\\)) >> >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /A << /D (chapter.1) /URI (http://b.example/) >> >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /A << /S /GoTo /D <636861707465722E31> >> >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /A << /S /GoTo /D [4 0 R /XYZ 0 500 null] >> >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /A << /S /GoTo % a comment\n /D (zeta) >> >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /A << /S /GoTo >> >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /A 40 0 R >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /A null /Dest (zeta) >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /Dest /Old >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /Dest (missing) >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /Dest [5 0 R /XYZ 0 700 null] >>",
        "<< /Subtype /Link /Rect [10 20 110 40] >>",
        // Rectangles: integers (which could begin a reference), reversed corners, more than four
        // numbers, no area, a reference inside, a name inside, too few numbers, none at all.
        "<< /Subtype /Link /Rect [1 2 3 4] /Dest /Old >>",
        "<< /Subtype /Link /Rect [110 40 10 20] /Dest /Old >>",
        "<< /Subtype /Link /Rect [10 20 110 40 5 6] /Dest /Old >>",
        "<< /Subtype /Link /Rect [10 20 10 40] /Dest /Old >>",
        "<< /Subtype /Link /Rect [10 20 0 R 110 40] /Dest /Old >>",
        "<< /Subtype /Link /Rect [10 /X 110 40] /Dest /Old >>",
        "<< /Subtype /Link /Rect [10 20 110] /Dest /Old >>",
        "<< /Subtype /Link /Dest /Old >>",
        "<< /Subtype /Link /Rect 41 0 R /Dest /Old >>",
        // Keys given twice or with escapes, the subtype as a string, values passed over that hold
        // brackets, strings with parentheses and nested dictionaries, a stray token.
        "<< /Subtype /Link /Rect [0 0 1 1] /Rect [10 20 110 40] /Dest /Old >>",
        "<< /Subtype /Link /Re#63t [10 20 110 40] /Dest /Old >>",
        "<< /Subtype (Link) /Rect [10 20 110 40] /Dest /Old >>",
        "<< /Contents (a \\) b (c)) /Rect [10 20 110 40] /Subtype /Link /BS << /W 0 /D [3] >> /Dest /Old >>",
        "<< /Subtype /Link 7 /Rect [10 20 110 40] /Dest /Old >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /Dest /Old /H >>",
        // Links with an appearance: a stream, one under a key written with an escape, a dictionary
        // of states.
        "<< /Subtype /Link /Rect [10 20 110 40] /AP << /N 43 0 R >> /Dest /Old >>",
        "<< /AP << /N 43 0 R >> /Subtype /Link /Rect [10 20 110 40] >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /A#50 << /N 43 0 R >> >>",
        "<< /Subtype /Link /Rect [10 20 110 40] /AP << /N << /On 43 0 R >> >> /AS /On >>",
        // Not links.
        "<< /Subtype /Highlight /Rect [0 0 10 10] /AP << /N 43 0 R >> >>",
        "<< /Subtype /Highlight /Rect [0 0 10 10] /C [0 0 1] /T (Ann) >>",
        "<< /Subtype /Widget /Rect [0 0 10 10] /T (field) /FT /Tx /V (v) >>",
    };
    int32_t links = 0;
    ExpectSameLinks(annotations, "the table", true, &links);
    EXPECT_GE(links, 20);
    VPdfFile doc;
    ASSERT_TRUE(Load(doc, AnnotatedFile(annotations, true)));
    // The common forms give what they say.
    const VPdfPage* first = doc.GetPage(0);
    EXPECT_EQ(first->links[0].destPageIndex, 2);
    EXPECT_FLOAT_EQ(first->links[0].destY, 92);
    EXPECT_EQ(Str(first->links[1].uri), "https://a.example/(x)");
    EXPECT_EQ(Str(first->links[2].uri), "http://b.example/");
    // The four links with an appearance show it.
    int32_t linksShown = 0;
    for (const VPdfAppearance& appearance : first->appearances)
        linksShown += appearance.objectNumber >= 128 && appearance.objectNumber <= 131 && appearance.shown;
    EXPECT_EQ(linksShown, 4);

    // The same with bytes of the common forms changed, dropped or added at random: what the
    // direct reading takes it must read as the general reading does, and what it cannot it leaves.
    std::mt19937 random(20261217);
    const std::string alphabet = "()<>[]/ 0123456789.-+R\\#%\nA/D/Rect/Link/Dest/URI";
    for (int32_t round = 0; round < 400; ++round) {
        std::vector<std::string> mutated = {annotations[0], annotations[1], annotations[5], annotations[9]};
        EditAtRandom(mutated, alphabet, random);
        ExpectSameLinks(mutated, "round " + std::to_string(round), false);
        if (HasFailure()) break;
    }
}

// A file whose name tree of destinations has the given leaves (objects 200 ..., under root 30) as
// plain objects or packed in one object stream, and whose first page links to each name of names.
std::string NameTreeFile(const std::vector<std::string>& leaves, const std::vector<std::string>& names,
                         bool packed) {
    PdfBuilder b;
    std::string kids, annots;
    std::vector<std::pair<int32_t, std::string>> objects;
    for (size_t i = 0; i < leaves.size(); ++i) {
        kids += std::to_string(200 + i) + " 0 R ";
        objects.emplace_back(int32_t(200 + i), leaves[i]);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        annots += std::to_string(100 + i) + " 0 R ";
        b.AddObject(int32_t(100 + i), "<< /Subtype /Link /Rect [0 0 10 10] /Dest " + names[i] + " >>");
    }
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /Names << /Dests 30 0 R >> >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 612 792] >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /Annots [" + annots + "] >>");
    b.AddObject(4, "<< /Type /Page /Parent 2 0 R >>");
    b.AddObject(5, "<< /Type /Page /Parent 2 0 R >>");
    b.AddObject(30, "<< /Kids [" + kids + "] >>");
    b.AddObject(40, "<< /D [4 0 R /XYZ 0 500 null] >>");
    b.AddObject(41, "[5 0 R /XYZ 0 700 null]");
    b.AddObject(42, "<< /Title (names) >>");
    b.AddObject(43, "[(m) 41 0 R]");
    b.AddObject(44, "<< /Names [(o) 41 0 R] >>");
    return FinishWith(b, objects, packed);
}

// The targets the first page's links of NameTreeFile reach, as page and y ("-1" for none).
std::vector<std::string> NameTreeTargets(const std::vector<std::string>& leaves,
                                         const std::vector<std::string>& names, bool packed, bool direct) {
    const bool before = VPdfSetDirectReadingForTesting(direct);
    VPdfFile doc;
    const bool loaded = Load(doc, NameTreeFile(leaves, names, packed));
    VPdfSetDirectReadingForTesting(before);
    std::vector<std::string> targets;
    if (!loaded) return targets;
    for (const VPdfLink& link : doc.GetPage(0)->links) {
        targets.push_back(link.destPageIndex < 0
                              ? std::string("-1")
                              : std::to_string(link.destPageIndex) + " " + std::to_string(link.destY));
    }
    return targets;
}

// The leaves of a name tree in an object stream are read where they stand when they have the
// common form (string keys, each with a reference), and given whole to the general reading when
// not. The names then lead where the same leaves lead as plain objects, which the general reading
// always reads.
TEST(PdfLoad, NameTreeLeavesFromObjectStreamsAsFromPlainObjects) {
    const std::vector<std::string> leaves = {
        // pdfTeX and hyperref; then an odd count, a value in place, an escaped key, a hex key, a
        // name key, /Names twice, /Names by reference, /Kids beside /Names, a reference to
        // object 0, a comment and a generation, a stray number, no spaces, a number past the
        // plain form, keys out of order.
        "<< /Limits [(a) (c)] /Names [(a) 40 0 R (b) 41 0 R (c) 40 0 R] >>",
        "<< /Names [(d) 41 0 R (e)] >>",
        "<< /Names [(f) [4 0 R /XYZ 0 300 null] (g) 40 0 R] >>",
        "<< /Names [(h\\051) 40 0 R] >>",
        "<< /Names [<69> 41 0 R] >>",
        "<< /Names [/j 41 0 R] >>",
        "<< /Names [(k) 40 0 R] /Names [(l) 41 0 R] >>",
        "<< /Names 43 0 R >>",
        "<< /Kids [44 0 R] /Names [(n) 40 0 R] >>",
        "<< /Names [(p) 0 0 R (q) 40 0 R] >>",
        "<< /Names [(r) % note\n 40 0 R (s) 41 5 R] >>",
        "<< /Names [(t) 40 0 R 7 (u) 41 0 R] >>",
        "<< /Names [(v)40 0 R(w)41 0 R] >>",
        "<< /Names [(x) 9999999999 0 R (y) 40 0 R] >>",
        "<< /Names [(zz) 41 0 R (aa) 40 0 R] >>",
    };
    std::vector<std::string> names;
    for (const char* name :
         {"a", "b", "c", "d", "e", "f", "g", "h\\051", "i", "j", "k", "l",  "m",  "n",
          "o", "p", "q", "r", "s", "t", "u", "v",      "w", "x", "y", "zz", "aa", "missing"})
        names.push_back("(" + std::string(name) + ")");
    names.push_back("/j");
    const std::vector<std::string> plain = NameTreeTargets(leaves, names, false, true);
    ASSERT_EQ(plain.size(), names.size());
    EXPECT_EQ(NameTreeTargets(leaves, names, true, false), plain);
    EXPECT_EQ(NameTreeTargets(leaves, names, true, true), plain);
    // The common form gives what it says.
    EXPECT_EQ(plain[0], "1 " + std::to_string(792 - 500.0f));
    EXPECT_EQ(plain[1], "2 " + std::to_string(792 - 700.0f));

    // The same with bytes of the common leaves changed, dropped or added at random: what the
    // direct reading takes it must read as the general reading does, and what it cannot it leaves.
    std::mt19937 random(20261218);
    const std::string alphabet = "()<>[]/ 0123456789R\\#%\nNamesKids";
    for (int32_t round = 0; round < 300 && !HasFailure(); ++round) {
        std::vector<std::string> mutated = {leaves[0], leaves[1], leaves[12], leaves[14]};
        EditAtRandom(mutated, alphabet, random);
        EXPECT_EQ(NameTreeTargets(mutated, names, true, true), NameTreeTargets(mutated, names, true, false))
            << "round " << round;
    }
}

// Named destinations: the catalog's /Dests dictionary (name keys) and the /Names /Dests tree
// (string keys, spread over /Kids, values an array or a dictionary with /D), for links, GoTo
// actions and outline items. A tree whose leaf names its root again ends the walk at the cycle
// with the names met so far; a name found nowhere keeps its old result (no target on a link,
// page 0 in the outline).
TEST(PdfLoad, NamedDestinationsResolveThroughDestsAndNameTree) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 20 0 R /Dests << /Old [4 0 R /Fit] >> "
                   "/Names << /Dests 30 0 R >> >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /MediaBox [0 0 612 792] >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /Annots [10 0 R 11 0 R 12 0 R 13 0 R 14 0 R] >>");
    b.AddObject(4, "<< /Type /Page /Parent 2 0 R >>");
    b.AddObject(5, "<< /Type /Page /Parent 2 0 R >>");
    b.AddObject(10, "<< /Subtype /Link /Rect [0 0 10 10] /Dest (abbreviate) >>");
    b.AddObject(11, "<< /Subtype /Link /Rect [0 0 10 10] /A << /S /GoTo /D (chapter.1) >> >>");
    b.AddObject(12, "<< /Subtype /Link /Rect [0 0 10 10] /Dest /Old >>");
    b.AddObject(13, "<< /Subtype /Link /Rect [0 0 10 10] /Dest (missing) >>");
    b.AddObject(14, "<< /Subtype /Link /Rect [0 0 10 10] /Dest (zeta) >>");
    b.AddObject(20, "<< /Type /Outlines /First 21 0 R >>");
    b.AddObject(21, "<< /Title (A) /Dest (abbreviate) /Next 22 0 R >>");
    b.AddObject(22, "<< /Title (B) /A << /S /GoTo /D /Old >> /Next 23 0 R >>");
    b.AddObject(23, "<< /Title (C) /Dest (missing) >>");
    b.AddObject(30, "<< /Kids [31 0 R 32 0 R] >>");
    b.AddObject(31, "<< /Limits [(abbreviate) (chapter.1)] /Names [(abbreviate) [5 0 R /XYZ 0 700 null] "
                    "(chapter.1) 40 0 R] >>");
    b.AddObject(32, "<< /Limits [(zeta) (zeta)] /Names [(zeta) [3 0 R /Fit]] /Kids [30 0 R] >>");
    b.AddObject(40, "<< /D [4 0 R /XYZ 0 500 null] >>");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(Load(doc, b.File()));

    const VPdfPage* first = doc.GetPage(0);
    ASSERT_EQ(first->links.Count(), 5);
    EXPECT_EQ(first->links[0].destPageIndex, 2);
    EXPECT_FLOAT_EQ(first->links[0].destY, 92);
    EXPECT_EQ(first->links[1].destPageIndex, 1);
    EXPECT_FLOAT_EQ(first->links[1].destY, 292);
    EXPECT_EQ(first->links[2].destPageIndex, 1);
    EXPECT_EQ(first->links[3].destPageIndex, -1);
    EXPECT_EQ(first->links[4].destPageIndex, 0);

    ASSERT_EQ(doc.outline.Count(), 3);
    EXPECT_EQ(doc.outline[0].pageIndex, 2);
    EXPECT_FLOAT_EQ(doc.outline[0].targetY, 142);
    EXPECT_EQ(doc.outline[1].pageIndex, 1);
    EXPECT_EQ(doc.outline[2].pageIndex, 0);
}

// A tree written out of key order is still searched correctly, and a name in both the catalog's
// dictionary and the tree takes the dictionary's target. Values given in place in a leaf stay
// usable after the walk has let the leaf go.
TEST(PdfLoad, NamedDestinationsOutOfOrderAndDuplicated) {
    PdfBuilder b;
    b.AddObject(1,
                "<< /Type /Catalog /Pages 2 0 R /Dests << /b [4 0 R /Fit] >> /Names << /Dests 30 0 R >> >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /MediaBox [0 0 612 792] >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /Annots [10 0 R 11 0 R 12 0 R 13 0 R] >>");
    b.AddObject(4, "<< /Type /Page /Parent 2 0 R >>");
    b.AddObject(5, "<< /Type /Page /Parent 2 0 R >>");
    b.AddObject(10, "<< /Subtype /Link /Rect [0 0 10 10] /Dest (a) >>");
    b.AddObject(11, "<< /Subtype /Link /Rect [0 0 10 10] /Dest (b) >>");
    b.AddObject(12, "<< /Subtype /Link /Rect [0 0 10 10] /Dest (c) >>");
    b.AddObject(13, "<< /Subtype /Link /Rect [0 0 10 10] /Dest /b >>");
    b.AddObject(30, "<< /Kids [31 0 R 32 0 R] >>");
    b.AddObject(31, "<< /Names [(c) [5 0 R /XYZ 0 600 null] (b) [3 0 R /Fit]] >>");
    b.AddObject(32, "<< /Names [(a) 40 0 R] >>");
    b.AddObject(40, "[5 0 R /XYZ 0 700 null]");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(Load(doc, b.File()));
    const VPdfPage* first = doc.GetPage(0);
    ASSERT_EQ(first->links.Count(), 4);
    EXPECT_EQ(first->links[0].destPageIndex, 2);
    EXPECT_FLOAT_EQ(first->links[0].destY, 92);
    EXPECT_EQ(first->links[1].destPageIndex, 1);  // the dictionary's "b", not the tree's
    EXPECT_EQ(first->links[2].destPageIndex, 2);
    EXPECT_FLOAT_EQ(first->links[2].destY, 192);
    EXPECT_EQ(first->links[3].destPageIndex, 1);
}

// The first lookups go down the tree by its /Limits, reading the nodes on the way only; a key the
// search cannot reach (a leaf holding a key past its limits, a node naming the root again) goes to
// the table, which the walk of the whole tree finds it in.
TEST(PdfLoad, NamedDestinationsSearchedByTheirLimitsFirst) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /Names << /Dests 30 0 R >> >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>");
    b.AddObject(30, "<< /Kids [31 0 R 32 0 R 33 0 R] >>");
    b.AddObject(31, "<< /Limits [(a) (c)] /Kids [34 0 R 35 0 R] >>");
    b.AddObject(34, "<< /Limits [(a) (b)] /Names [(a) 40 0 R (b) [3 0 R /Fit]] >>");
    b.AddObject(35, "<< /Limits [(c) (c)] /Names [(c) 41 0 R] >>");
    b.AddObject(32, "<< /Limits [(m) (n)] /Names [(m) 42 0 R (z) 43 0 R] >>");
    b.AddObject(33, "<< /Limits [(p) (q)] /Kids [30 0 R] >>");
    for (int n = 40; n <= 43; ++n) b.AddObject(n, "[3 0 R /XYZ 0 " + std::to_string(n) + " null]");
    b.FinishClassic("/Root 1 0 R");
    const std::string file = b.File();
    VPdfParser parser(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()));
    parser.ReadCrossReference();
    VPdfNamedDestinations names(parser.GetObject(1));
    struct Case {
        const char* key;
        int top;     // the destination's /XYZ top, 0 for /Fit, -1 for none
        bool built;  // the table was built by then
    };
    const Case cases[] = {{"c", 41, false}, {"a", 40, false}, {"b", 0, false}, {"m", 42, false},
                          {"bb", -1, true}, {"p", -1, true},  {"z", 43, true}, {"a", 40, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const VPdfObject* found =
            names.FindBytes(parser, reinterpret_cast<const uint8_t*>(c.key), int32_t(std::strlen(c.key)));
        EXPECT_EQ(names.Built(), c.built);
        if (c.top < 0) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_TRUE(found != nullptr && found->IsArray() && found->itemCount >= 2);
        EXPECT_EQ(found->Item(0)->refNumber, 3);
        EXPECT_EQ(found->itemCount == 5 ? int(found->Item(3)->number) : 0, c.top);
    }
}

TEST(PdfLoad, FieldTreeAndWidgets) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [10 0 R 20 0 R 30 0 R] >> >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /MediaBox [0 0 600 800] >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /Annots [31 0 R] >>");
    b.AddObject(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>");
    b.AddObject(10, "<< /T (a) /FT /Tx /Kids [11 0 R 12 0 R] >>");
    b.AddObject(11, "<< /T (b) /V (vb) /Kids [13 0 R] >>");
    b.AddObject(12, "<< /T (c) /Ff 1 /Kids [14 0 R] >>");
    b.AddObject(13, "<< /Subtype /Widget /P 4 0 R /Rect [10 10 110 30] >>");
    b.AddObject(14, "<< /Subtype /Widget /P 3 0 R /Rect [10 10 110 30] >>");
    b.AddObject(20, "<< /T (plain) /FT /Btn /V /On /Kids [21 0 R] >>");
    b.AddObject(21, "<< /Subtype /Widget /P 4 0 R /Rect [0 0 20 20] >>");
    b.AddObject(30, "<< /T (num) /V 3 /P 3 0 R /Rect [0 0 10 10] >>");
    b.AddObject(31, "<< /Subtype /Widget /T (num) /V 3 /Rect [0 0 10 10] >>");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(Load(doc, b.File()));
    ASSERT_EQ(doc.formFields.Count(), 4);
    VPdfFormField f;
    // The widget import made "num" with an empty value; the field tree replaced it with "3".
    ASSERT_TRUE(doc.GetFormField(0, f));
    EXPECT_EQ(Str(f.name), "num");
    EXPECT_EQ(Str(f.value), "3");
    EXPECT_EQ(f.widgetObjectNumber, 30);
    ASSERT_TRUE(doc.GetFormField(1, f));
    EXPECT_EQ(Str(f.name), "a.b");
    EXPECT_EQ(Str(f.fieldType), "Tx");
    EXPECT_EQ(Str(f.value), "vb");
    EXPECT_EQ(f.pageIndex, 1);
    EXPECT_FLOAT_EQ(f.y, 400 - 30);
    EXPECT_FALSE(f.readOnly);
    ASSERT_TRUE(doc.GetFormField(2, f));
    EXPECT_EQ(Str(f.name), "a.c");
    EXPECT_TRUE(f.readOnly);
    EXPECT_EQ(f.pageIndex, 0);
    EXPECT_FLOAT_EQ(f.y, 800 - 30);
    ASSERT_TRUE(doc.GetFormField(3, f));
    EXPECT_EQ(Str(f.name), "plain");
    EXPECT_EQ(Str(f.value), "On");
    EXPECT_EQ(f.widgetObjectNumber, 20);
    EXPECT_EQ(f.pageIndex, 1);
    EXPECT_FLOAT_EQ(f.width, 20);

    // A field list that names itself many times over stays bounded.
    PdfBuilder loop;
    std::string self;
    for (int i = 0; i < 200; ++i) self += "10 0 R ";
    loop.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [10 0 R] >> >>");
    loop.AddObject(2, "<< /Type /Pages /Kids [3 0 R] >>");
    loop.AddObject(3, "<< /Type /Page /MediaBox [0 0 10 10] >>");
    loop.AddObject(10, "<< /T (x) /Kids [" + self + "] >>");
    loop.FinishClassic("/Root 1 0 R");
    ASSERT_TRUE(Load(doc, loop.File()));
    EXPECT_EQ(doc.formFields.Count(), 0);
}

// A widget with its own /T under a named parent is listed on its page too: the page's import
// reads it as "q", the field tree as "p.q". It is one field, and a full save writes it once.
TEST(PdfLoad, NamedWidgetUnderNamedParentIsOneField) {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [10 0 R] >> >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Annots [11 0 R] >>");
    b.AddObject(10, "<< /T (p) /FT /Tx /Kids [11 0 R] >>");
    b.AddObject(11, "<< /Type /Annot /Subtype /Widget /Parent 10 0 R /T (q) /V (old) /P 3 0 R "
                    "/Rect [10 10 110 30] >>");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(Load(doc, b.File()));
    ASSERT_EQ(doc.formFields.Count(), 1);
    VPdfFormField f;
    ASSERT_TRUE(doc.GetFormField(0, f));
    EXPECT_EQ(Str(f.name), "p.q");
    EXPECT_EQ(Str(f.value), "old");
    EXPECT_EQ(f.widgetObjectNumber, 11);
    EXPECT_FLOAT_EQ(f.y, 800 - 30);

    ASSERT_TRUE(doc.SetFieldValue("p.q", "new"));
    const VByteBuffer saved = doc.Serialize();
    ASSERT_FALSE(saved.IsEmpty());
    VPdfFile again;
    ASSERT_TRUE(again.LoadFromBuffer(saved, nullptr));
    ASSERT_EQ(again.formFields.Count(), 1);
    ASSERT_TRUE(again.GetFormField(0, f));
    EXPECT_EQ(Str(f.name), "p.q");
    EXPECT_EQ(Str(f.value), "new");
}

TEST(PdfLoad, ImageBudgetKeepsJpegBytesOnly) {
    VPdfImageBudget budget;
    budget.limit = 100;
    VPdfImage image;
    image.pixelWidth = 5;
    image.pixelHeight = 5;
    image.pixels = VByteBuffer::Zeroed(100);
    EXPECT_TRUE(budget.Admit(image));
    EXPECT_EQ(image.pixels.Size(), 100u);
    EXPECT_EQ(budget.used, 100);
    // Past the budget: without JPEG bytes the image is not kept, with them only they are.
    VPdfImage plain;
    plain.pixels = VByteBuffer::Zeroed(4);
    EXPECT_FALSE(budget.Admit(plain));
    VPdfImage jpeg;
    jpeg.pixels = VByteBuffer::Zeroed(4);
    jpeg.jpeg = VByteBuffer::FromBytes("\xFF\xD8", 2);
    EXPECT_TRUE(budget.Admit(jpeg));
    EXPECT_TRUE(jpeg.pixels.IsEmpty());
    EXPECT_EQ(budget.used, 100);
    VByteBuffer pixels;
    int32_t w = 0, h = 0;
    EXPECT_TRUE(VPdfImagePixels(image, pixels, &w, &h));
    EXPECT_EQ(w, 5);
    EXPECT_FALSE(VPdfImagePixels(jpeg, pixels, &w, &h));  // two bytes do not decode
    EXPECT_EQ(VPdfFile().imageBudget.limit, int64_t(512) << 20);
}

TEST(PdfLoad, ImageBudgetDecodesKeptJpegBytes) {
    VTEST_REQUIRE_TOOL("cjpeg");
    vtest::TempDir dir;
    std::string ppm = "P6\n8 4\n255\n";
    for (int i = 0; i < 32; ++i) ppm += std::string("\x20\x80\xC0", 3);
    const vtest::ToolResult result =
        vtest::RunTool({"cjpeg", "-quality", "95"}, vtest::Bytes(ppm.begin(), ppm.end()));
    ASSERT_EQ(result.exitCode, 0);
    VPdfImage image;
    image.jpeg = VByteBuffer::FromBytes(result.out.data(), uint32_t(result.out.size()));
    VByteBuffer pixels;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(VPdfImagePixels(image, pixels, &w, &h));
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 4);
    ASSERT_EQ(pixels.Size(), 8u * 4 * 4);
    EXPECT_NEAR(pixels.Data()[1], 0x80, 6);
}

// A JPEG stored as is lies in the loaded file once: the image holds a share of the file's block,
// not a copy. Data that had to be decoded or decrypted first is the image's own. Either way the
// image outlives its document: pages copied to or extracted into other documents keep their
// bytes after the source and the caller's buffer are gone, and are written out unchanged.
TEST(PdfLoad, JpegBytesAreSharedWithTheLoadedFile) {
    VTEST_REQUIRE_TOOL("cjpeg");
    VTEST_REQUIRE_TOOL("qpdf");
    vtest::TempDir dir;
    std::string ppm = "P6\n8 4\n255\n";
    for (int i = 0; i < 32; ++i) ppm += std::string("\x20\x80\xC0", 3);
    const vtest::ToolResult encoded =
        vtest::RunTool({"cjpeg", "-quality", "95"}, vtest::Bytes(ppm.begin(), ppm.end()));
    ASSERT_EQ(encoded.exitCode, 0);
    const std::string jpeg(encoded.out.begin(), encoded.out.end());
    std::string hex;
    for (unsigned char c : jpeg) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
    auto file = [&](const std::string& filter, const std::string& data) {
        PdfBuilder b;
        b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R "
                       "/Resources << /XObject << /J 5 0 R >> >> >>");
        b.AddStream(4, "", "q 80 0 0 40 10 10 cm /J Do Q");
        b.AddStream(5,
                    "/Type /XObject /Subtype /Image /Width 8 /Height 4 /ColorSpace /DeviceRGB "
                    "/BitsPerComponent 8 /Filter " +
                        filter,
                    data);
        b.FinishClassic("/Root 1 0 R");
        return b.File();
    };
    ASSERT_TRUE(vtest::WriteFile(dir.File("plain.pdf"), file("/DCTDecode", jpeg)));
    ASSERT_EQ(vtest::RunTool(
                  {"qpdf", "--encrypt", "", "owner", "256", "--", dir.File("plain.pdf"), dir.File("aes.pdf")})
                  .exitCode,
              0);
    vtest::Bytes aes;
    ASSERT_TRUE(vtest::ReadFile(dir.File("aes.pdf"), aes));
    struct Case {
        const char* name;
        std::string bytes;
        bool shared;
    } cases[] = {
        {"stored as is", file("/DCTDecode", jpeg), true},
        {"behind a hex filter", file("[/ASCIIHexDecode /DCTDecode]", hex + ">"), false},
        {"encrypted", std::string(aes.begin(), aes.end()), false},
    };
    for (const Case& c : cases) {
        VPdfFile copies, extracted;
        VByteBuffer reference;
        {
            VByteBuffer buffer = VByteBuffer::FromBytes(c.bytes.data(), uint32_t(c.bytes.size()));
            VPdfFile source;
            ASSERT_TRUE(source.LoadFromBuffer(buffer, nullptr)) << c.name;
            EXPECT_EQ(source.loadedBytes.Data(), buffer.Data())
                << c.name << ": the caller's buffer is not copied";
            buffer.Reset();
            ASSERT_EQ(source.pages[0].images.Count(), 1) << c.name;
            const VPdfImage& image = source.pages[0].images[0];
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(image.jpeg.Data()), image.jpeg.Size()), jpeg)
                << c.name;
            EXPECT_EQ(image.jpeg.Block().Data() == source.loadedBytes.Data(), c.shared) << c.name;
            // Kept as bytes: decoded when drawn, not at import.
            EXPECT_TRUE(image.pixels.IsEmpty()) << c.name;
            EXPECT_EQ(image.pixelWidth, 8) << c.name;
            EXPECT_EQ(image.pixelHeight, 4) << c.name;
            int32_t rw = 0, rh = 0;
            ASSERT_TRUE(VPdfImagePixels(image, reference, &rw, &rh)) << c.name;
            ASSERT_EQ(copies.AddBlankPage(200, 100), 0);
            ASSERT_EQ(copies.AppendPageCopy(source.pages[0]), 1) << c.name;
            const int32_t pick[] = {0, 0};
            ASSERT_TRUE(source.ExtractPagesTo(pick, 2, extracted)) << c.name;
            // The source is edited, then destroyed with the last handle on its loaded bytes
            // other than the images'.
            ASSERT_EQ(source.AddBlankPage(100, 100), 1);
            EXPECT_TRUE(source.DeletePage(0));
        }
        EXPECT_TRUE(copies.DeletePage(0));
        EXPECT_TRUE(extracted.DeletePage(1));
        for (VPdfFile* target : {&copies, &extracted}) {
            const VPdfImage& image = target->pages[0].images[0];
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.jpeg.Data()), image.jpeg.Size()), jpeg)
                << c.name;
            VPdfImage bytesOnly = image;
            bytesOnly.pixels.Reset();
            VByteBuffer pixels;
            int32_t w = 0, h = 0;
            ASSERT_TRUE(VPdfImagePixels(bytesOnly, pixels, &w, &h)) << c.name;
            EXPECT_TRUE(pixels == reference) << c.name;
            // Written out, the JPEG is stored unchanged and loads again to the same pixels.
            const VByteBuffer saved = target->Serialize();
            ASSERT_FALSE(saved.IsEmpty()) << c.name;
            EXPECT_GE(VFindBytes(saved.Data(), int32_t(saved.Size()), jpeg.data(), int32_t(jpeg.size())), 0)
                << c.name;
            VPdfFile again;
            ASSERT_TRUE(again.LoadFromBuffer(saved, nullptr)) << c.name;
            ASSERT_EQ(again.pages[0].images.Count(), 1) << c.name;
            VByteBuffer reloaded;
            ASSERT_TRUE(VPdfImagePixels(again.pages[0].images[0], reloaded, &w, &h)) << c.name;
            EXPECT_TRUE(reloaded == reference) << c.name;
        }
    }
}

TEST(PdfLoad, UriSchemes) {
    struct Case {
        const char* uri;
        const char* scheme;
        bool opens;
    } cases[] = {
        {"HTTP://x", "http", true},
        {"https://x", "https", true},
        {"mailto:a@b", "mailto", true},
        {"file:///etc", "file", false},
        {"javascript:x", "javascript", false},
        {" http://x", "", false},
        {"relative/path", "", false},
        {"1abc:x", "", false},
        {"a+b.c-d:x", "a+b.c-d", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        const VString scheme = VPdfUriScheme(c.uri);
        EXPECT_EQ(Str(scheme), c.scheme) << c.uri;
        EXPECT_EQ(VPdfUriSchemeOpensExternally(scheme), c.opens) << c.uri;
    }
}

TEST(PdfLoad, EncryptedFiles) {
    VTEST_REQUIRE_TOOL("qpdf");
    vtest::TempDir dir;
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>");
    b.AddStream(4, "", "BT ET");
    b.AddObject(5, "<< /Title (Secret title) /Author <FEFF00C4> >>");
    b.FinishClassic("/Root 1 0 R /Info 5 0 R");
    ASSERT_TRUE(vtest::WriteFile(dir.File("plain.pdf"), b.File()));
    struct Case {
        std::vector<std::string> args;
        const char* name;
        const char* password;
        bool opens;
    } cases[] = {
        {{"", "owner", "128", "--use-aes=n"}, "RC4-128", "wrong", true},
        {{"user", "owner", "40"}, "RC4-40", "user", true},
        {{"user", "owner", "128", "--use-aes=y"}, "AES-128", "owner", true},
        {{"user", "owner", "256"}, "AES-256", "user", true},
        {{"user", "owner", "256"}, "AES-256", "wrong", false},
        {{"user", "owner", "128", "--use-aes=n"}, "RC4-128", nullptr, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = dir.File("enc" + std::to_string(n++) + ".pdf");
        std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto", "--encrypt"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--", dir.File("plain.pdf"), out});
        ASSERT_EQ(vtest::RunTool(argv).exitCode, 0) << c.name;
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(out, bytes));
        VPdfFile doc;
        EXPECT_EQ(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), c.password), c.opens) << c.name;
        EXPECT_TRUE(doc.info.encrypted);
        EXPECT_EQ(doc.info.unlocked, c.opens);
        EXPECT_EQ(Str(doc.info.encryptionName), c.name);
        EXPECT_EQ(doc.info.fileSize, int64_t(bytes.size()));
        if (!c.opens) {
            EXPECT_EQ(doc.PageCount(), 0);
            EXPECT_FALSE(doc.IsLoaded());
            continue;
        }
        EXPECT_EQ(Str(doc.info.title), "Secret title") << c.name;
        EXPECT_EQ(Str(doc.info.author), "\xC3\x84") << c.name;
        ASSERT_EQ(doc.PageCount(), 1);
        EXPECT_FLOAT_EQ(doc.GetPage(0)->width, 200);
        // The texts an incremental update writes an unchanged page back from are kept for an
        // encrypted file too (its update is encrypted as the file is).
        EXPECT_EQ(Str(doc.GetPage(0)->loadedContents), "5 0 R");
        EXPECT_EQ(Str(doc.GetPage(0)->loadedOtherKeys), "");
    }
}

}  // namespace
