// The page import on several threads against the import on one: the same model, field for field,
// on the shared corpus, the R manuals and generated documents, and the cases that must go back to
// one thread (widgets, whose fields merge by name in import order); and pages imported as they
// are needed (VPdfFile::LoadPageFirst) against a whole load.
#include "Base/Platform/VCpu.h"
#include "Base/Platform/VSysMappedBytes.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfLoader.h"
#include "File/Document/VPdfFile/VPdfXref.h"
#include "support/TestSupport.h"
#include "PdfModelText.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ThreadedImportLoad {
    bool loaded = false;
    int32_t threadsUsed = 0;
    std::string model;
    std::string error;
};

ThreadedImportLoad ThreadedImportRun(const VByteBuffer& file, int32_t threads) {
    VPdfFile doc;
    doc.importThreads = threads;
    ThreadedImportLoad out;
    out.loaded = doc.LoadFromBuffer(file, nullptr);
    out.threadsUsed = doc.importThreadsUsed;
    out.model = pdftest::ModelText(doc).Text();
    out.error = pdftest::Text(doc.ErrorMessage());
    return out;
}

// Loads file on one thread and on threads threads; both must make the same model. Returns the
// threads the second load used.
int32_t ThreadedImportCompare(const std::string& name, const VByteBuffer& file, int32_t threads) {
    const ThreadedImportLoad one = ThreadedImportRun(file, 1);
    const ThreadedImportLoad many = ThreadedImportRun(file, threads);
    EXPECT_EQ(one.loaded, many.loaded) << name;
    EXPECT_EQ(one.error, many.error) << name;
    EXPECT_LE(one.threadsUsed, 1) << name;
    EXPECT_TRUE(one.model == many.model) << name << "\n" << pdftest::FirstDifference(one.model, many.model);
    return many.threadsUsed;
}

VByteBuffer ThreadedImportReadFile(const std::string& path) {
    vtest::Bytes bytes;
    if (!vtest::ReadFile(path, bytes)) return VByteBuffer();
    return VByteBuffer::FromBytes(bytes.data(), uint32_t(bytes.size()));
}

// A document of pageCount pages that share what threads could trip over: fonts first named on
// different pages in turn, a form XObject, named destinations of a name tree, an outline, and links
// to other pages and to URIs. Widgets (fields "f" on every third page) when withWidgets.
std::string ThreadedImportDocument(int32_t pageCount, bool withWidgets) {
    using pdftest::Num;
    pdftest::PdfBuilder b;
    const int32_t fontBase = 10;  // 10 .. 14: five fonts
    const int32_t pageBase = 100;
    const int32_t form = 20;
    std::string kids;
    std::string names;
    for (int32_t i = 0; i < pageCount; ++i) {
        kids += Num(pageBase + i * 4) + " 0 R ";
        names += "(p" + Num(i) + ") [" + Num(pageBase + i * 4) + " 0 R /XYZ 0 " + Num(700 - i) + " 0] ";
    }
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /Names << /Dests 3 0 R >> /Outlines 4 0 R" +
                       std::string(withWidgets ? " /AcroForm << /Fields [] >>" : "") + " >>");
    b.AddObject(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + Num(pageCount) +
                       " /MediaBox [0 0 612 792] >>");
    b.AddObject(3, "<< /Names [" + names + "] >>");
    b.AddObject(4, "<< /Type /Outlines /First 5 0 R /Last 5 0 R /Count 1 >>");
    b.AddObject(5, "<< /Title (Last page) /Parent 4 0 R /Dest (p" + Num(pageCount - 1) + ") >>");
    for (int32_t f = 0; f < 5; ++f)
        b.AddObject(fontBase + f, "<< /Type /Font /Subtype /Type1 /BaseFont /Face" + Num(f) +
                                      " /Encoding /WinAnsiEncoding >>");
    b.AddStream(form,
                "/Type /XObject /Subtype /Form /BBox [0 0 200 50] /Resources << /Font << /F0 10 0 R >> >>",
                "BT /F0 9 Tf 0 10 Td (shared form) Tj ET 0 0 m 200 0 l S");
    for (int32_t i = 0; i < pageCount; ++i) {
        const int32_t page = pageBase + i * 4;
        // Fonts are first named in a different order on different pages.
        const int32_t a = fontBase + (i * 3) % 5, c = fontBase + (i * 7 + 1) % 5;
        const std::string resources = "<< /Font << /FA " + Num(a) + " 0 R /FB " + Num(c) +
                                      " 0 R >> /XObject << /X " + Num(form) + " 0 R >> >>";
        std::string annots = Num(page + 2) + " 0 R";
        if (withWidgets && i % 3 == 0) annots += " " + Num(page + 3) + " 0 R";
        b.AddObject(page, "<< /Type /Page /Parent 2 0 R /Resources " + resources + " /Contents " +
                              Num(page + 1) + " 0 R /Annots [" + annots + "] /Rotate " + Num((i % 4) * 90) +
                              " >>");
        b.AddStream(page + 1, "",
                    "BT /FA 12 Tf 72 700 Td (Page " + Num(i) +
                        " of the document) Tj /FB 10 Tf 0 -20 Td (second line " + Num(i * 7) +
                        ") Tj ET 1 0 0 RG 72 72 100 50 re S q 1 0 0 1 72 300 cm /X Do Q");
        const std::string target = i % 2 == 0 ? "/Dest (p" + Num((i + 5) % pageCount) + ")"
                                              : "/A << /S /URI /URI (https://example.org/" + Num(i) + ") >>";
        b.AddObject(page + 2, "<< /Type /Annot /Subtype /Link /Rect [72 690 300 712] " + target + " >>");
        if (withWidgets && i % 3 == 0)
            b.AddObject(page + 3, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (f) /V (value " + Num(i) +
                                      ") /Rect [72 100 200 120] /P " + Num(page) + " 0 R >>");
    }
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

TEST(PdfThreadedImport, GeneratedDocumentsMatchOneThread) {
    struct Case {
        int32_t pages;
        int32_t threads;
        bool widgets;
        bool threadsExpected;  // the threaded import is kept (widgets send it back to one thread)
    };
    const Case cases[] = {
        {2, 2, false, true}, {37, 3, false, true}, {64, 8, false, true}, {30, 4, true, false}};
    for (const Case& c : cases) {
        const VByteBuffer file = pdftest::Buffer(ThreadedImportDocument(c.pages, c.widgets));
        const std::string name =
            std::to_string(c.pages) + " pages, " + std::to_string(c.threads) + " threads";
        const int32_t used = ThreadedImportCompare(name, file, c.threads);
        if (c.threadsExpected) {
            EXPECT_GT(used, 1) << name;
        } else {
            EXPECT_EQ(used, 1) << name;
        }
    }
}

// Content streams named by one page are decoded without being kept for later pages; streams that
// several pages, one page twice, or a form XObject share must still reach every user whole.
TEST(PdfThreadedImport, OwnAndSharedContentStreams) {
    using pdftest::Num;
    pdftest::PdfBuilder b;
    const int32_t pageCount = 40;
    std::string kids;
    for (int32_t i = 0; i < pageCount; ++i) kids += Num(100 + i) + " 0 R ";
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(
        2, "<< /Type /Pages /Kids [" + kids + "] /Count " + Num(pageCount) +
               " /MediaBox [0 0 612 792] /Resources << /Font << /F 3 0 R >> /XObject << /X 10 0 R >> >> >>");
    b.AddObject(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    // 10: page 0's own stream, also drawn as a form by page 1; 11: shared by pages 2 and 3;
    // 12: listed twice by page 4.
    b.AddStream(10, "/Type /XObject /Subtype /Form /BBox [0 0 612 792]",
                "BT /F 10 Tf 72 700 Td (first) Tj ET");
    b.AddStream(11, "", "BT /F 10 Tf 72 600 Td (shared) Tj ET");
    b.AddStream(12, "", "BT /F 10 Tf 72 500 Td (twice) Tj ET");
    std::vector<std::string> expected;
    for (int32_t i = 0; i < pageCount; ++i) {
        std::string contents;
        if (i == 0) contents = "10 0 R";
        else if (i == 1) contents = "[" + Num(200 + i) + " 0 R]";
        else if (i == 2 || i == 3) contents = "11 0 R";
        else if (i == 4) contents = "[12 0 R 12 0 R]";
        else contents = Num(200 + i) + " 0 R";
        b.AddObject(100 + i, "<< /Type /Page /Parent 2 0 R /Contents " + contents + " >>");
        if (i == 1) b.AddStream(201, "", "/X Do BT /F 10 Tf 72 400 Td (own 1) Tj ET");
        else if (i > 4) b.AddStream(200 + i, "", "BT /F 10 Tf 72 400 Td (own " + Num(i) + ") Tj ET");
        expected.push_back(i == 0   ? "first"
                           : i == 1 ? "first own 1"
                           : i < 4  ? "shared"
                           : i == 4 ? "twice twice"
                                    : "own " + Num(i));
    }
    b.FinishClassic("/Root 1 0 R");
    const VByteBuffer file = pdftest::Buffer(b.File());
    for (int32_t threads : {1, 4}) {
        VPdfFile doc;
        doc.importThreads = threads;
        ASSERT_TRUE(doc.LoadFromBuffer(file, nullptr)) << threads;
        ASSERT_EQ(doc.PageCount(), pageCount);
        for (int32_t i = 0; i < pageCount; ++i) {
            std::string text;
            for (const VPdfTextRun& r : doc.pages[i].textRuns)
                text += (text.empty() ? "" : " ") + pdftest::Text(r.text);
            EXPECT_EQ(text, expected[size_t(i)]) << "page " << i << ", " << threads << " threads";
        }
    }
    EXPECT_GT(ThreadedImportCompare("own and shared content", file, 4), 1);
}

// The model checks themselves: a changed model is told apart.
TEST(PdfThreadedImport, ModelTextTellsDocumentsApart) {
    const VByteBuffer a = pdftest::Buffer(ThreadedImportDocument(5, false));
    const VByteBuffer b = pdftest::Buffer(ThreadedImportDocument(6, false));
    EXPECT_NE(ThreadedImportRun(a, 1).model, ThreadedImportRun(b, 1).model);
}

// The named destinations are built while the threads import, and a page's links wait for them.
// Held back until every thread has gone through all its pages, every page's links are imported
// afterwards: the model must still be the one a single thread makes, link for link.
TEST(PdfThreadedImport, LinksImportedAfterTheNamesMatchOneThread) {
    const bool before = VPdfHoldNamedDestinationsForTesting(true);
    const VByteBuffer generated = pdftest::Buffer(ThreadedImportDocument(37, false));
    EXPECT_EQ(ThreadedImportCompare("37 pages", generated, 4), 4);
    const VByteBuffer manual = ThreadedImportReadFile("/usr/share/R/doc/manual/R-intro.pdf");
    if (!manual.IsEmpty()) {
        EXPECT_EQ(ThreadedImportCompare("R-intro.pdf", manual, 3), 3);
    }
    VPdfHoldNamedDestinationsForTesting(before);
}

// Threads left to choose: a short document is imported on the calling thread.
TEST(PdfThreadedImport, ShortDocumentsStayOnOneThread) {
    const VByteBuffer file = pdftest::Buffer(ThreadedImportDocument(3, false));
    EXPECT_EQ(ThreadedImportRun(file, 0).threadsUsed, 1);
}

TEST(PdfThreadedImport, CorpusMatchesOneThread) {
    std::vector<std::string> files = pdftest::PdfFilesUnder(vtest::SharedPath("corpus/pdf"));
    if (files.empty()) GTEST_SKIP() << "shared corpus missing";
    int32_t threaded = 0;
    for (const std::string& path : files) {
        const VByteBuffer file = ThreadedImportReadFile(path);
        if (file.IsEmpty()) continue;
        if (ThreadedImportCompare(path, file, 4) > 1) ++threaded;
    }
    EXPECT_GT(threaded, 0) << "no corpus file was imported on threads";
}

// Real manuals of a hundred pages and more: fonts, links to named destinations, outlines, object
// streams. Each must keep the threaded import.
TEST(PdfThreadedImport, RManualsMatchOneThread) {
    const std::string folder = "/usr/share/R/doc/manual/";
    int32_t seen = 0;
    for (const char* name : {"R-intro.pdf", "R-data.pdf", "R-lang.pdf"}) {
        const VByteBuffer file = ThreadedImportReadFile(folder + name);
        if (file.IsEmpty()) continue;
        ++seen;
        EXPECT_EQ(ThreadedImportCompare(name, file, 4), 4) << name;
    }
    if (seen == 0) GTEST_SKIP() << "r-doc-pdf missing";
}

// Pages whose dictionaries, links, destinations and fonts sit in object streams that pages all
// over the document reach into (as pdfTeX writes them), so that threads take streams another
// thread or the page-tree walk decoded. One stream lists an object past its data and another
// does not inflate: what they hold reads as missing, on every thread alike.
std::string ThreadedImportObjectStreamDocument(int32_t pageCount, int32_t perStream = 0) {
    using pdftest::Num;
    pdftest::PdfBuilder b;
    const int32_t pageBase = 100, linkBase = 1000, destBase = 2000;
    const int32_t pageStream = 50, linkStream = 51, destStream = 52, fontStream = 53, brokenStream = 54,
                  badFlateStream = 55;
    std::map<int32_t, std::pair<int32_t, int32_t>> compressed;
    std::vector<std::pair<int32_t, std::string>> pages, links, dests, fonts;
    std::string kids, names;
    for (int32_t i = 0; i < pageCount; ++i) {
        const int32_t page = pageBase + i;
        kids += Num(page) + " 0 R ";
        names += "(d" + Num(i) + ") " + Num(destBase + i) + " 0 R ";
        pages.push_back({page, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F " + Num(10 + i % 3) +
                                   " 0 R >> >> /Contents " + Num(5000 + i) + " 0 R /Annots [" +
                                   Num(linkBase + i) + " 0 R " + Num(3000 + i % 2) + " 0 R] >>"});
        // Links on early pages go far ahead and late ones far back.
        const int32_t target = (i * 37 + pageCount / 2) % pageCount;
        links.push_back({linkBase + i, "<< /Type /Annot /Subtype /Link /Rect [72 690 300 712] /Dest (d" +
                                           Num(target) + ") >>"});
        dests.push_back({destBase + i, "[" + Num(page) + " 0 R /XYZ 0 " + Num(700 - i) + " 0]"});
        b.AddStream(5000 + i, "", "BT /F 11 Tf 72 700 Td (object stream page " + Num(i) + ") Tj ET");
    }
    for (int32_t f = 0; f < 3; ++f)
        fonts.push_back({10 + f, "<< /Type /Font /Subtype /Type1 /BaseFont /Shared" + Num(f) + " >>"});
    // With perStream, each kind is spread over streams of that many objects, numbered from 6000.
    int32_t nextStream = 6000;
    auto addStream = [&](int32_t number, const std::vector<std::pair<int32_t, std::string>>& objects) {
        const size_t chunk = perStream > 0 ? size_t(perStream) : objects.size();
        for (size_t from = 0; from < objects.size(); from += chunk) {
            const std::vector<std::pair<int32_t, std::string>> part(
                objects.begin() + long(from), objects.begin() + long(std::min(objects.size(), from + chunk)));
            const int32_t streamNumber = perStream > 0 ? nextStream++ : number;
            std::string extra;
            const std::string data = pdftest::PdfBuilder::ObjectStreamData(part, extra);
            b.AddStream(streamNumber, extra, data);
            for (size_t k = 0; k < part.size(); ++k) compressed[part[k].first] = {streamNumber, int32_t(k)};
        }
    };
    addStream(pageStream, pages);
    addStream(linkStream, links);
    addStream(destStream, dests);
    addStream(fontStream, fonts);
    // Object 3000: its pair points past the stream's data; object 3001: in a stream whose Flate
    // data is not deflate.
    b.AddStream(brokenStream, "/Type /ObjStm /N 1 /First 9", "3000 500 << /Type /Annot >>");
    compressed[3000] = {brokenStream, 0};
    b.AddStream(badFlateStream, "/Type /ObjStm /N 1 /First 7 /Filter /FlateDecode", "not deflate data");
    compressed[3001] = {badFlateStream, 0};
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /Names << /Dests 3 0 R >> >>");
    b.AddObject(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + Num(pageCount) +
                       " /MediaBox [0 0 612 792] >>");
    b.AddObject(3, "<< /Names [" + names + "] >>");
    b.FinishStream(60, "/Root 1 0 R", compressed);
    return b.File();
}

TEST(PdfThreadedImport, ObjectStreamsDecodedOnceMatchOneThread) {
    for (int32_t threads : {2, 8}) {
        const VByteBuffer file = pdftest::Buffer(ThreadedImportObjectStreamDocument(120));
        const std::string name = "object streams, " + std::to_string(threads) + " threads";
        EXPECT_EQ(ThreadedImportCompare(name, file, threads), threads) << name;
    }
}

// The same pages with their objects in many small streams: threads decode the streams ahead of
// the page-tree walk, the destinations and the outline, which take them decoded. The broken
// streams stay missing for the walk too.
TEST(PdfThreadedImport, ObjectStreamsDecodedAheadMatchOneThread) {
    const VByteBuffer file = pdftest::Buffer(ThreadedImportObjectStreamDocument(240, 4));
    for (int32_t threads : {2, 4}) {
        const std::string name = "streams decoded ahead, " + std::to_string(threads) + " threads";
        EXPECT_EQ(ThreadedImportCompare(name, file, threads), threads) << name;
    }
    VPdfFile one;
    one.importThreads = 1;
    ASSERT_TRUE(one.LoadFromBuffer(file, nullptr));
    EXPECT_EQ(one.objectStreamsTakenAhead, 0);
    // A page-first open decodes nothing ahead: it reads the tree's nodes and the shown page, and
    // streams decoded ahead would be held through that page's drawing.
    VPdfFile lazy;
    lazy.importThreads = 4;
    ASSERT_TRUE(lazy.LoadPageFirst(file, nullptr, 7));
    EXPECT_TRUE(lazy.HasPendingPages());
    EXPECT_EQ(lazy.objectStreamsTakenAhead, 0);
    // The eighth page's link goes through a destination named in the tree.
    ASSERT_EQ(one.pages[7].links.Count(), 1);
    EXPECT_EQ(one.pages[7].links[0].destPageIndex, (7 * 37 + 120) % 240);
}

// Whether the walk meets a stream decoded ahead depends on timing; here every stream is decoded
// ahead first, and a parser taking them must read every object, and charge its budget, as one
// that decodes them itself.
TEST(PdfThreadedImport, StreamsDecodedAheadReadAsDecodedHere) {
    const VByteBuffer file = pdftest::Buffer(ThreadedImportObjectStreamDocument(60, 4));
    const int32_t length = int32_t(file.Size());
    VPdfParser own(file.Data(), length), taking(file.Data(), length), ahead(file.Data(), length);
    (void)own.ReadCrossReference(false);
    (void)taking.ReadCrossReference(false);
    ASSERT_TRUE(ahead.CopyWholeTableFrom(taking));
    VPdfSharedObjectStreams store;
    ASSERT_TRUE(store.Reserve(taking.HighestObjectNumber()));
    ahead.sharedObjectStreams = &store;
    for (int32_t n = 1; n <= taking.HighestObjectNumber(); ++n) (void)ahead.DecodeObjectStream(n);
    taking.prefetchedObjectStreams = &store;
    int32_t objects = 0;
    for (int32_t n = 1; n <= taking.HighestObjectNumber(); ++n) {
        const VPdfObject* a = own.GetObject(n);
        const VPdfObject* b = taking.GetObject(n);
        ASSERT_EQ(a == nullptr, b == nullptr) << n;
        if (a == nullptr) continue;
        EXPECT_EQ(pdftest::Text(a->Serialize()), pdftest::Text(b->Serialize())) << n;
        ++objects;
    }
    EXPECT_GT(objects, 240);
    // Every stream but the one that does not inflate, each taken once: 15 each of pages, links and
    // destinations, the fonts' and the one listing an object past its data.
    EXPECT_EQ(taking.PrefetchedTaken(), 15 * 3 + 2);
    EXPECT_EQ(own.DecodedBytesTotal(), taking.DecodedBytesTotal());
}

// Many threads on one document again and again, for the thread checker: the load's shared parser
// objects and the shared file bytes are only read while threads run, and the named destinations
// are built while they import (in the last rounds only once they have gone through their pages).
TEST(PdfThreadedImportStress, ManyThreadsOnSharedResources) {
    const VByteBuffer file = pdftest::Buffer(ThreadedImportDocument(48, false));
    const std::string expected = ThreadedImportRun(file, 1).model;
    for (int32_t round = 0; round < 4; ++round) {
        const bool before = VPdfHoldNamedDestinationsForTesting(round >= 2);
        const ThreadedImportLoad many = ThreadedImportRun(file, 8);
        VPdfHoldNamedDestinationsForTesting(before);
        EXPECT_GT(many.threadsUsed, 1);
        EXPECT_TRUE(many.model == expected) << pdftest::FirstDifference(expected, many.model);
    }
}

// Streams decoded ahead while the walk takes them, for the thread checker.
TEST(PdfThreadedImportStress, ObjectStreamsDecodedAhead) {
    const VByteBuffer file = pdftest::Buffer(ThreadedImportObjectStreamDocument(160, 3));
    const std::string expected = ThreadedImportRun(file, 1).model;
    for (int32_t round = 0; round < 4; ++round) {
        const ThreadedImportLoad load = ThreadedImportRun(file, 0);
        EXPECT_TRUE(load.model == expected) << pdftest::FirstDifference(expected, load.model);
    }
}

// The whole-file scan shared out among threads inside a load (the stretch lowered so that even this
// small file is split eight ways), for the thread checker; the table the split scan builds is
// held to a forward reading by PdfXref.ScanSplitAcrossThreadsMatchesAForwardReading.
TEST(PdfThreadedImportStress, WholeFileScanOnThreads) {
    const VByteBuffer file = pdftest::Buffer(ThreadedImportDocument(48, false));
    const std::string expected = ThreadedImportRun(file, 1).model;
    const int64_t previous = VPdfSetScanStretchForTesting(97);
    for (int32_t round = 0; round < 4; ++round) {
        const ThreadedImportLoad load = ThreadedImportRun(file, round % 2 == 0 ? 1 : 8);
        EXPECT_TRUE(load.model == expected) << pdftest::FirstDifference(expected, load.model);
    }
    (void)VPdfSetScanStretchForTesting(previous);
}

// ---- Pages imported as they are needed (VPdfFile::LoadPageFirst) ----

// Loads file page first at first, imports the pages in the order given (then all, on threads
// threads: 1 one by one, 0 as many as the processors and pages give), and checks the model and an
// incremental save against a whole load's. True when pages were left pending.
bool PageFirstCompare(const std::string& name, const VByteBuffer& file, int32_t first,
                      const std::vector<int32_t>& order, int32_t threads = 1) {
    SCOPED_TRACE(name + ", page " + std::to_string(first) + ", threads " + std::to_string(threads));
    VPdfFile whole;
    if (!whole.LoadFromBuffer(file, nullptr)) {
        VPdfFile lazy;
        EXPECT_FALSE(lazy.LoadPageFirst(file, nullptr, first));
        return false;
    }
    VPdfFile lazy;
    lazy.importThreads = threads;
    EXPECT_TRUE(lazy.LoadPageFirst(file, nullptr, first));
    if (lazy.PageCount() != whole.PageCount()) {
        ADD_FAILURE() << lazy.PageCount() << " pages, whole load " << whole.PageCount();
        return false;
    }
    const int32_t shown = std::min(first, lazy.PageCount() - 1);
    const bool pending = lazy.HasPendingPages();
    if (pending) {
        EXPECT_EQ(lazy.GetPage(shown)->pendingEntry, -1);
        // A pending page has its place, size and rotation (a provisional one until it comes in),
        // and no items yet.
        for (int32_t i = 0; i < lazy.PageCount(); ++i) {
            const VPdfPage& p = *lazy.GetPage(i);
            const VPdfPage& w = *whole.GetPage(i);
            EXPECT_EQ(p.sourceObjectNumber, w.sourceObjectNumber);
            if (p.sizePending) continue;
            EXPECT_EQ(p.width, w.width);
            EXPECT_EQ(p.height, w.height);
            EXPECT_EQ(p.rotation, w.rotation);
            EXPECT_EQ(p.originX, w.originX);
            EXPECT_EQ(p.originY, w.originY);
            EXPECT_EQ(p.mediaBox.x, w.mediaBox.x);
            EXPECT_EQ(p.mediaBox.width, w.mediaBox.width);
            if (i != shown) {
                EXPECT_GE(p.pendingEntry, 0) << i;
            }
        }
    }
    // The outline waits for its own call (or the last page): here asked for while the other pages
    // are still pending when several are to come one by one, else brought in by the last page.
    if (pending) {
        EXPECT_EQ(lazy.outline.Count(), 0);
        if (order.size() > 1) {
            EXPECT_TRUE(lazy.EnsureOutline());
            EXPECT_FALSE(lazy.HasPendingOutline());
            EXPECT_TRUE(lazy.HasPendingPages());
            EXPECT_EQ(lazy.outline.Count(), whole.outline.Count());
            for (int32_t i = 0; i < std::min(lazy.outline.Count(), whole.outline.Count()); ++i) {
                const VPdfOutlineEntry& a = *lazy.GetOutlineEntry(i);
                const VPdfOutlineEntry& b = *whole.GetOutlineEntry(i);
                EXPECT_TRUE(a.title == b.title && a.pageIndex == b.pageIndex && a.targetY == b.targetY &&
                            a.level == b.level && a.uri == b.uri)
                    << i << " " << pdftest::Text(b.title);
            }
        }
    }
    for (int32_t i : order) EXPECT_TRUE(lazy.EnsurePage(i)) << i;
    const int32_t before = lazy.importThreadsUsed;
    EXPECT_TRUE(lazy.EnsureAllPages());
    EXPECT_FALSE(lazy.HasPendingPages());
    // Asked for threads, the pages left came in on them; one by one otherwise.
    if (pending && threads == 1) {
        EXPECT_EQ(lazy.importThreadsUsed, before);
    }
    const std::string expected = pdftest::FontsSorted(pdftest::ModelText(whole).Text());
    const std::string got = pdftest::FontsSorted(pdftest::ModelText(lazy).Text());
    EXPECT_TRUE(got == expected) << pdftest::FirstDifference(expected, got);
    if (whole.info.encrypted) return pending;
    EXPECT_TRUE(whole.RotatePage(0, 90));
    EXPECT_TRUE(lazy.RotatePage(0, 90));
    const VByteBuffer a = whole.SaveIncremental();
    const VByteBuffer b = lazy.SaveIncremental();
    EXPECT_TRUE(a.Size() == b.Size() && std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
    return pending;
}

TEST(PdfPageFirst, PagesImportedLaterMakeTheWholeModel) {
    const VByteBuffer generated = pdftest::Buffer(ThreadedImportDocument(37, false));
    for (int32_t threads : {1, 4}) {
        EXPECT_TRUE(PageFirstCompare("37 pages", generated, 0, {36, 5, 5, 0}, threads));
        EXPECT_TRUE(PageFirstCompare("37 pages", generated, 20, {}, threads));
        EXPECT_TRUE(PageFirstCompare("37 pages", generated, 500, {3}, threads));
    }
    const VByteBuffer streams = pdftest::Buffer(ThreadedImportObjectStreamDocument(120, 4));
    EXPECT_TRUE(PageFirstCompare("object streams", streams, 0, {119, 60}));
    EXPECT_TRUE(PageFirstCompare("object streams", streams, 0, {119, 60}, 4));
    // The pages left go to the threads asked for.
    VPdfFile lazy;
    lazy.importThreads = 4;
    ASSERT_TRUE(lazy.LoadPageFirst(streams, nullptr, 0));
    EXPECT_EQ(lazy.importThreadsUsed, 1);
    ASSERT_TRUE(lazy.EnsureAllPages());
    EXPECT_EQ(lazy.importThreadsUsed, 4);
    // Widgets gather into fields across pages: such a file loads whole.
    const VByteBuffer widgets = pdftest::Buffer(ThreadedImportDocument(12, true));
    VPdfFile form;
    ASSERT_TRUE(form.LoadPageFirst(widgets, nullptr, 0));
    EXPECT_FALSE(form.HasPendingPages());
    EXPECT_FALSE(PageFirstCompare("widgets", widgets, 0, {}));
}

// Leaves are read from their bytes for their stubs where they are written plainly, and parsed
// otherwise: inherited and own boxes and rotations, values given by reference, a /Contents array
// or a shared stream, a leaf without /Type, one with /Kids and one with a key given twice all give
// the whole load's pages. A trailer without /Info is a file without one while its table is sound;
// a table rebuilt by the scan looks for the lost one, the untyped dictionary that holds a title.
TEST(PdfPageFirst, LeavesReadFromTheirBytesMakeTheWholeModel) {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Count 8 /Kids [3 0 R 4 0 R 5 0 R 6 0 R 20 0 R] /MediaBox [0 0 400 500] "
                   "/Rotate 90 /Resources << /Font << /F1 30 0 R >> >> >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /Contents 40 0 R >>");
    b.AddObject(4,
                "<< /Type /Page /Parent 2 0 R /CropBox [10 20 300 400] /Rotate 31 0 R /Contents 40 0 R >>");
    b.AddObject(5, "<< /Type /Page /Parent 2 0 R /MediaBox 32 0 R /Contents [41 0 R 42 0 R] >>");
    b.AddObject(6, "<< /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 41 0 R >>");
    b.AddObject(20, "<< /Type /Pages /Parent 2 0 R /Count 4 /Kids [21 0 R 22 0 R 23 0 R 24 0 R] "
                    "/CropBox [0 0 100 100] /Rotate -90 >>");
    b.AddObject(21, "<< /Type /Page /Parent 20 0 R /MediaBox [0 0 50 60] /Rotate 180 /Resources << >> "
                    "/Contents 42 0 R >>");
    b.AddObject(22, "<< /Type /Page /Parent 20 0 R /Kids [] /Contents 40 0 R >>");
    b.AddObject(23, "<< /Type /Page /Parent 20 0 R /MediaBox [0 0 10 10] /MediaBox [0 0 70 80] >>");
    b.AddObject(24, "<< /Type /Page /Parent 20 0 R /CropBox [5 5 5 90] /Contents 41 0 R >>");
    b.AddObject(30, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    b.AddObject(31, "270");
    b.AddObject(32, "[0 0 333 444]");
    for (int32_t n : {40, 41, 42})
        b.AddStream(n, "", "BT /F1 12 Tf 20 20 Td (page " + pdftest::Num(n) + ") Tj ET");
    b.AddObject(45, "<< /Type /Metadata /Title (Typed) >>");
    b.AddObject(50, "<< /Title (Orphan) /Producer (test) >>");
    b.FinishClassic("/Root 1 0 R");
    const VByteBuffer file = pdftest::Buffer(b.File());
    for (int32_t first : {0, 3, 6})
        for (int32_t threads : {1, 4}) EXPECT_TRUE(PageFirstCompare("leaves", file, first, {5, 1}, threads));
    VPdfFile lazy;
    ASSERT_TRUE(lazy.LoadPageFirst(file, nullptr, 0));
    EXPECT_EQ(lazy.PageCount(), 8);
    EXPECT_FALSE(lazy.info.xrefRescanned);
    EXPECT_EQ(pdftest::Text(lazy.info.title), "");
    EXPECT_EQ(lazy.infoObjectNumber, 0);
    std::string lost = b.File();
    lost.replace(lost.rfind("startxref\n"), std::string::npos, "startxref\n999999\n%%EOF\n");
    VPdfFile rebuilt;
    ASSERT_TRUE(rebuilt.LoadPageFirst(pdftest::Buffer(lost), nullptr, 0));
    EXPECT_EQ(rebuilt.PageCount(), 8);
    EXPECT_TRUE(rebuilt.info.xrefRescanned);
    EXPECT_EQ(pdftest::Text(rebuilt.info.title), "Orphan");
    EXPECT_EQ(rebuilt.infoObjectNumber, 50);

    // Intermediate nodes are read from their bytes when their /Kids are plain "N 0 R" items, and
    // parsed otherwise: attributes by reference, a node listed again under itself (walked once),
    // /Kids by reference, with a direct kid, with a comment or a generation other than 0, and a
    // node with /Contents (a leaf).
    pdftest::PdfBuilder n;
    n.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    n.AddObject(
        2, "<< /Type /Pages /Count 9 /Kids [10 0 R\n11 0 R 12 0 R 13 0 R 14 0 R 15 0 R] /MediaBox 32 0 R "
           "/Rotate 31 0 R /Resources 33 0 R >>");
    n.AddObject(10, "<< /Type /Pages /Count 2 /Kids [21 0 R 2 0 R 10 0 R 22 0 R] /CropBox [0 0 90 95] >>");
    n.AddObject(11, "<< /Type /Pages /Count 1 /Kids 34 0 R /Rotate 90 >>");
    n.AddObject(12, "<< /Type /Pages /Count 2 /Kids [23 0 R << /Type /Page /Contents 40 0 R >>] >>");
    n.AddObject(13, "<< /Type /Pages /Count 1 /Kids [24 0 R % the kid\n] /MediaBox [0 0 20 30] >>");
    n.AddObject(14, "<< /Type /Pages /Count 1 /Kids [25 1 R] >>");
    n.AddObject(15, "<< /Type /Pages /Count 1 /Kids [26 0 R] /Contents 41 0 R /MediaBox [0 0 60 70] >>");
    for (int32_t leaf = 21; leaf <= 26; ++leaf)
        n.AddObject(leaf, "<< /Type /Page /Contents " + pdftest::Num(40 + leaf % 2) + " 0 R >>");
    n.AddObject(31, "180");
    n.AddObject(32, "[0 0 333 444]");
    n.AddObject(33, "<< /Font << /F1 30 0 R >> >>");
    n.AddObject(30, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    n.AddObject(34, "[27 0 R]");
    n.AddObject(27, "<< /Type /Page /MediaBox [0 0 80 80] /Contents 40 0 R >>");
    for (int32_t s : {40, 41})
        n.AddStream(s, "", "BT /F1 12 Tf 20 20 Td (node " + pdftest::Num(s) + ") Tj ET");
    n.FinishClassic("/Root 1 0 R");
    const VByteBuffer nodes = pdftest::Buffer(n.File());
    for (int32_t first : {0, 4})
        for (int32_t threads : {1, 4}) EXPECT_TRUE(PageFirstCompare("nodes", nodes, first, {6, 2}, threads));
}

// A page tree whose leaves lie in object streams of their own, two nodes of /Count 3 over them
// (the second with a /MediaBox); leaves of mixed sizes and rotations. liar: the first node's third
// kid is a node of two pages, its /Count still 3.
std::string UnreadLeavesFile(bool liar) {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, std::string("<< /Type /Pages /Count ") + (liar ? "7" : "6") + " /Kids [3 0 R 4 0 R] >>");
    std::string extra;
    const std::string nodes = pdftest::PdfBuilder::ObjectStreamData(
        {{3, "<< /Type /Pages /Parent 2 0 R /Count 3 /Kids [10 0 R 11 0 R 12 0 R] >>"},
         {4,
          "<< /Type /Pages /Parent 2 0 R /Count 3 /Kids [13 0 R 14 0 R 15 0 R] /MediaBox [0 0 500 500] >>"}},
        extra);
    b.AddStream(100, extra, nodes);
    const std::string third =
        liar ? "<< /Type /Pages /Parent 3 0 R /Count 2 /Kids [16 0 R 17 0 R] >>"
             : "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 400 300] /Rotate 90 /Contents 50 0 R >>";
    const std::string first = pdftest::PdfBuilder::ObjectStreamData(
        {{10, "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 200 300] /Contents 50 0 R >>"},
         {11, "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 200 300] /Contents 50 0 R >>"},
         {12, third},
         {16, "<< /Type /Page /Parent 12 0 R /MediaBox [0 0 200 300] >>"},
         {17, "<< /Type /Page /Parent 12 0 R /MediaBox [0 0 200 300] >>"}},
        extra);
    b.AddStream(101, extra, first);
    const std::string second = pdftest::PdfBuilder::ObjectStreamData(
        {{13, "<< /Type /Page /Parent 4 0 R /Contents 50 0 R >>"},
         {14, "<< /Type /Page /Parent 4 0 R /CropBox [10 10 110 210] /Contents 50 0 R >>"},
         {15, "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 500 500] /Rotate 270 >>"}},
        extra);
    b.AddStream(102, extra, second);
    b.AddStream(50, "", "0 0 m 10 10 l S");
    std::map<int32_t, std::pair<int32_t, int32_t>> compressed{{3, {100, 0}}, {4, {100, 1}}};
    int32_t index = 0;
    for (int32_t n : {10, 11, 12, 16, 17}) compressed[n] = {101, index++};
    for (int32_t n : {13, 14, 15}) compressed[n] = {102, n - 13};
    b.FinishStream(200, "/Root 1 0 R", compressed);
    return b.File();
}

// A page-first open does not read leaves that lie in object streams it has not decoded when their
// parent's /Count says each kid is one page: they show what they inherit, else the size of the
// page read nearest them, and come in with their own (a turn given meanwhile kept), saying when
// it differs. A /Count that lies leaves the document incomplete rather than showing wrong pages.
TEST(PdfPageFirst, UnreadLeavesComeInWithTheirOwnSizes) {
    const VByteBuffer file = pdftest::Buffer(UnreadLeavesFile(false));
    for (int32_t first : {0, 4})
        for (int32_t threads : {1, 4})
            EXPECT_TRUE(PageFirstCompare("unread leaves", file, first, {2, 4, 1}, threads));
    struct Shown {
        int32_t page;
        bool pending;
        float width, height;
        int32_t rotation;
    };
    struct Case {
        int32_t first;
        std::vector<Shown> pages;
    };
    const Case cases[] = {
        // Page 0 read: the node above it is walked; the second node's kids inherit its box.
        {0,
         {{0, false, 200, 300, 0},
          {1, false, 200, 300, 0},
          {2, false, 400, 300, 90},
          {3, true, 500, 500, 0},
          {4, true, 500, 500, 0},
          {5, true, 500, 500, 0}}},
        // Page 4 read: the second node is walked, so its leaves are read; the first node's kids,
        // before any page read, show the first read after them.
        {4,
         {{0, true, 500, 500, 0},
          {2, true, 500, 500, 0},
          {3, false, 500, 500, 0},
          {4, false, 100, 200, 0},
          {5, false, 500, 500, 270}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        VPdfFile lazy;
        ASSERT_TRUE(lazy.LoadPageFirst(file, nullptr, c.first));
        ASSERT_EQ(lazy.PageCount(), 6);
        for (const Shown& s : c.pages) {
            const VPdfPage& p = *lazy.GetPage(s.page);
            EXPECT_EQ(p.sizePending, s.pending) << s.page;
            EXPECT_EQ(p.width, s.width) << s.page;
            EXPECT_EQ(p.height, s.height) << s.page;
            EXPECT_EQ(p.rotation, s.rotation) << s.page;
        }
    }
    // Brought in: the sizes that differ say so, once each; a turn of a pending page stays.
    VPdfFile lazy;
    ASSERT_TRUE(lazy.LoadPageFirst(file, nullptr, 0));
    ASSERT_TRUE(lazy.RotatePage(2, 90));
    ASSERT_TRUE(lazy.RotatePage(5, 90));
    ASSERT_TRUE(lazy.EnsureAllPages());
    const bool changed[] = {false, false, false, false, true, true};
    const int32_t rotations[] = {0, 0, 180, 0, 0, 0};
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(lazy.GetPage(i)->sizeChanged, changed[i]) << i;
        EXPECT_EQ(lazy.GetPage(i)->rotation, rotations[i]) << i;
        EXPECT_FALSE(lazy.GetPage(i)->sizePending) << i;
    }
    EXPECT_EQ(lazy.GetPage(4)->width, 100);
    EXPECT_EQ(lazy.GetPage(4)->height, 200);

    const VByteBuffer liar = pdftest::Buffer(UnreadLeavesFile(true));
    VPdfFile whole;
    ASSERT_TRUE(whole.LoadFromBuffer(liar, nullptr));
    EXPECT_EQ(whole.PageCount(), 7);
    VPdfFile misled;
    ASSERT_TRUE(misled.LoadPageFirst(liar, nullptr, 5));
    EXPECT_TRUE(misled.GetPage(2)->sizePending);
    EXPECT_TRUE(misled.EnsurePage(1));
    EXPECT_FALSE(misled.EnsurePage(2));
    EXPECT_TRUE(misled.IsIncomplete());
    EXPECT_TRUE(misled.Serialize().IsEmpty());
}

TEST(PdfPageFirst, CorpusAndManualsMakeTheWholeModel) {
    std::vector<std::string> files = pdftest::PdfFilesUnder(vtest::SharedPath("corpus/pdf"));
    for (const char* name : {"R-intro.pdf", "R-data.pdf"})
        files.push_back(std::string("/usr/share/R/doc/manual/") + name);
    int32_t compared = 0, deferred = 0;
    for (const std::string& path : files) {
        const VByteBuffer file = ThreadedImportReadFile(path);
        if (file.IsEmpty()) continue;
        ++compared;
        // The pages left come in on threads, as a search or the whole text brings them in; every
        // other file has its outline asked for first, the rest get it with the last page.
        const std::vector<int32_t> order =
            compared % 2 == 0 ? std::vector<int32_t>{0, 0} : std::vector<int32_t>{0};
        if (PageFirstCompare(path, file, 1, order, 4)) ++deferred;
    }
    if (compared == 0) GTEST_SKIP() << "neither the shared corpus nor r-doc-pdf is present";
    EXPECT_GT(deferred, 0) << "no file of " << compared << " left pages pending";
    std::printf("page-first loads with pages pending: %d of %d files\n", deferred, compared);
}

// A pending page edited before it comes in keeps the edit; a swapped document imports into its
// new owner; pages out of range are refused.
TEST(PdfPageFirst, EditsSwapsAndRange) {
    const VByteBuffer file = pdftest::Buffer(ThreadedImportDocument(8, false));
    VPdfFile whole;
    ASSERT_TRUE(whole.LoadFromBuffer(file, nullptr));
    VPdfFile lazy;
    ASSERT_TRUE(lazy.LoadPageFirst(file, nullptr, 0));
    ASSERT_TRUE(lazy.HasPendingPages());
    EXPECT_FALSE(lazy.EnsurePage(-1));
    EXPECT_FALSE(lazy.EnsurePage(8));
    ASSERT_TRUE(lazy.RotatePage(3, 90));
    VPdfFile other;
    other.Swap(lazy);
    EXPECT_FALSE(lazy.HasPendingPages());
    ASSERT_TRUE(other.EnsurePage(3));
    EXPECT_EQ(other.GetPage(3)->rotation, (whole.GetPage(3)->rotation + 90) % 360);
    EXPECT_TRUE(pdftest::Text(other.GetPage(3)->text) == pdftest::Text(whole.GetPage(3)->text));
    EXPECT_EQ(other.GetPage(3)->textRuns.Count(), whole.GetPage(3)->textRuns.Count());
    other.Clear();
    EXPECT_FALSE(other.HasPendingPages());
}

// A page-first load from a mapped file that is cut short, or rewritten in place, before a later
// page is asked for: that page is not read from the changed bytes (no fault past the new end), the
// reader gets a clear error, and the document is marked so that no writer takes the stubs for the
// file. The page already shown stays.
TEST(PdfPageFirst, PagesOfAMappedFileChangedSinceTheOpenAreRefused) {
    const std::string file = ThreadedImportDocument(12, false);
    const size_t middle = file.find("(Page 6 of the document)");
    ASSERT_NE(middle, std::string::npos);
    enum Change { kCut, kRewritten, kUntouched };
    for (const Change change : {kCut, kRewritten, kUntouched}) {
        SCOPED_TRACE(change);
        const bool untouched = change == kUntouched;
        vtest::TempDir dir;
        const std::string path = dir.File("pages.pdf");
        ASSERT_TRUE(vtest::WriteFile(path, file));
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        VByteBuffer view = VSysMapFileBytes(fd, int64_t(file.size()));
        ASSERT_TRUE(view.IsForeign());
        VPdfFile lazy;
        ASSERT_TRUE(lazy.LoadPageFirst(view, nullptr, 0));
        view.Reset();
        ASSERT_TRUE(lazy.HasPendingPages());
        if (change == kCut) {
            ASSERT_EQ(ftruncate(fd, off_t(middle)), 0);
        } else if (change == kRewritten) {
            ASSERT_EQ(pwrite(fd, "X", 1, off_t(middle + 1)), 1);
            // A time of its own: a rewrite within the clock's tick would keep the old one.
            const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(futimens(fd, times), 0);
        }
        close(fd);
        EXPECT_EQ(lazy.EnsurePage(11), untouched);
        EXPECT_TRUE(lazy.EnsurePage(0));
        EXPECT_GT(lazy.GetPage(0)->textRuns.Count(), 0);
        if (untouched) {
            EXPECT_TRUE(lazy.EnsureAllPages());
            EXPECT_EQ(lazy.info.cutAtLimit, 0u);
            EXPECT_FALSE(lazy.Serialize().IsEmpty());
            continue;
        }
        EXPECT_GE(lazy.GetPage(11)->pendingEntry, 0);
        EXPECT_EQ(lazy.info.cutAtLimit, uint32_t(kVPdfCutFileChanged));
        EXPECT_EQ(lazy.ErrorCode(), VFormatFile::kErrorTruncated);
        EXPECT_STREQ(lazy.ErrorMessage().Data(), VPdfFile::kFileChangedMessage);
        EXPECT_FALSE(lazy.EnsureAllPages());
        EXPECT_TRUE(lazy.IsIncomplete());
        EXPECT_TRUE(lazy.Serialize().IsEmpty());
        EXPECT_TRUE(lazy.SaveIncremental().IsEmpty());
    }
}

// Moves the classic table's entry of the object at offset from to offset to; false when the
// file has no such entry.
bool MoveTableEntry(std::string& text, int32_t from, int32_t to) {
    char entry[16];
    snprintf(entry, sizeof entry, "%010d", from);
    const size_t at = text.find(std::string(entry) + " 00000 n");
    if (at == std::string::npos) return false;
    snprintf(entry, sizeof entry, "%010d", to);
    text.replace(at, 10, entry);
    return true;
}

// text written to a file in dir and mapped as a document's bytes are (empty on failure).
VByteBuffer MappedFile(const vtest::TempDir& dir, const std::string& text) {
    const std::string path = dir.File("mapped.pdf");
    if (!vtest::WriteFile(path, text)) return {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    VByteBuffer view = VSysMapFileBytes(fd, int64_t(text.size()));
    close(fd);
    return view;
}

// A file whose objects lie far apart, as a scan's pages between their pictures, opened page first
// from a view: the table's check and the page-tree walk read the objects past page 1 from copies,
// so the view's pages there stay unmapped (out of the resident size), and the model is the whole
// load's. Objects the copies cannot tell about are read in place: a leaf longer than a copy, a
// header after a long comment. A table entry off by a byte in that part of the file is still found
// damaged (the file is then scanned), and the rebuilt table's search for the lost /Info finds one
// longer than a copy; the sound table's trailer has no /Info, and the file none.
TEST(PdfPageFirst, FarApartObjectsOfAMappedFileAreReadFromCopies) {
    using pdftest::Num;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "sound");
        pdftest::PdfBuilder b;
        // Far more than the pages the kernel maps around a fault (64 KiB, or a 2 MiB folio).
        const std::string pad(4600 * 1024, '0');
        b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.AddObject(2, "<< /Type /Pages /Count 6 /Kids [10 0 R 30 0 R 20 0 R 22 0 R 24 0 R 26 0 R] "
                       "/MediaBox [0 0 400 500] /Resources << /Font << /F1 3 0 R >> >> >>");
        b.AddObject(10, "<< /Type /Page /Parent 2 0 R /Contents 11 0 R >>");
        b.AddStream(11, "", "BT /F1 12 Tf 20 20 Td (first) Tj ET");
        std::string procSets;
        for (int32_t i = 0; i < 800; ++i) procSets += " /PDF";
        b.AddObject(30, "<< /Type /Page /Parent 2 0 R /Resources << /ProcSet [" + procSets +
                            "] /Font << /F1 3 0 R >> >> /Contents 31 0 R >>");
        b.AddStream(31, "", "BT /F1 12 Tf 20 20 Td (long leaf) Tj ET");
        b.AddObject(90, "<< /Title (Lost) /Keywords (" + std::string(6000, 'k') + ") >>");
        b.AddRaw("%" + std::string(100, ' ') + "\n");
        const int32_t font = b.AddObject(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        b.AddStream(5, "", pad);
        const int32_t middle = b.AddObject(20, "<< /Type /Page /Parent 2 0 R /Contents 21 0 R >>");
        const char* leaves[] = {"/MediaBox [0 0 300 400] /Rotate 90", "/CropBox [10 10 200 300]",
                                "/Rotate 180", ""};
        for (int32_t i = 0; i < 4; ++i) {
            if (i > 0)
                b.AddObject(20 + 2 * i, "<< /Type /Page /Parent 2 0 R " + std::string(leaves[i]) +
                                            " /Contents " + Num(21 + 2 * i) + " 0 R >>");
            b.AddStream(21 + 2 * i, "", "BT /F1 12 Tf 20 20 Td (far " + Num(i) + ") Tj ET");
            b.AddStream(60 + i,
                        "/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                        "/ColorSpace /DeviceGray",
                        std::string(100 * 1024, char('a' + i)));
        }
        const int32_t end = b.AddStream(70, "", pad);
        b.FinishClassic("/Root 1 0 R");
        std::string text = b.File();
        // The comment before the font's header is taken into its offset.
        ASSERT_TRUE(MoveTableEntry(text, font, font - 102));
        if (damaged) {
            ASSERT_TRUE(MoveTableEntry(text, middle, middle + 1));
        }

        vtest::TempDir dir;
        const VByteBuffer view = MappedFile(dir, text);
        ASSERT_TRUE(view.IsForeign());
        {
            VPdfParser parser(view.Data(), int32_t(view.Size()));
            ASSERT_GT(parser.FindStartXref(), 0);
            parser.ReadXrefTable(parser.FindStartXref(), 0);
            EXPECT_EQ(parser.TableIsSound(), !damaged);
        }
        VPdfFile lazy;
        lazy.importThreads = 1;
        ASSERT_TRUE(lazy.LoadPageFirst(view, nullptr, 0));
        EXPECT_EQ(lazy.PageCount(), 6);
        EXPECT_EQ(pdftest::Text(lazy.info.title), damaged ? "Lost" : "");
        if (!damaged && vtest::PageMapped(view.Data()) >= 0) {
            int32_t mapped = 0;
            for (int32_t at = middle; at < end; at += 4096) mapped += vtest::PageMapped(view.Data() + at);
            EXPECT_EQ(mapped, 0);
        }
        EXPECT_TRUE(PageFirstCompare("far apart", view, 0, {4, 1}));
    }
}

// A file of many small objects close together, mapped: the table's check reads every header in
// place, and once it is over none of the view's whole pages stays resident (the open goes on to read a
// few objects, not the whole file). The answers are the check's as before, and objects read after
// it come back from the file.
TEST(PdfPageFirst, TableCheckLeavesNoPageOfAMappedFileResident) {
    using pdftest::Num;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "sound");
        pdftest::PdfBuilder b;
        b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.AddObject(2, "<< /Type /Pages /Count 0 /Kids [] >>");
        constexpr int32_t kObjects = 12000;  // about 1 MB, some 80 bytes an object
        int32_t middle = 0;
        for (int32_t n = 10; n < 10 + kObjects; ++n) {
            const int32_t at =
                b.AddObject(n, "<< /Number " + Num(n) + " /Pad (" + std::string(40, 'p') + ") >>");
            if (n == 10 + kObjects / 2) middle = at;
        }
        b.FinishClassic("/Root 1 0 R");
        std::string text = b.File();
        if (damaged) {
            ASSERT_TRUE(MoveTableEntry(text, middle, middle + 1));
        }
        vtest::TempDir dir;
        const VByteBuffer view = MappedFile(dir, text);
        ASSERT_TRUE(view.IsForeign());
        VPdfParser parser(view.Data(), int32_t(view.Size()));
        parser.ReadXrefTable(parser.FindStartXref(), 0);
        ASSERT_GT(parser.XrefCount(), kObjects);
        EXPECT_EQ(parser.TableIsSound(), !damaged);
        if (vtest::PageMapped(view.Data()) >= 0) {
            int32_t mapped = 0;
            // The file's last page, part of it past the end, is left as it is.
            for (size_t at = 0; at + 4096 <= text.size(); at += 4096)
                mapped += vtest::PageMapped(view.Data() + at);
            EXPECT_EQ(mapped, 0);
        }
        const int32_t wanted = damaged ? 11 : 10 + kObjects / 2;
        const VPdfObject* object = parser.GetObject(wanted);
        ASSERT_NE(object, nullptr);
        ASSERT_TRUE(object->IsDictionary());
        const VPdfObject* number = object->DictFind("Number");
        ASSERT_NE(number, nullptr);
        EXPECT_EQ(number->number, double(wanted));
    }
}

// Readers on several threads bring in the pages they show at once (the document's lock).
TEST(PdfThreadedImportStress, PageFirstPagesBroughtInFromThreads) {
    const VByteBuffer file = pdftest::Buffer(ThreadedImportDocument(48, false));
    VPdfFile whole;
    ASSERT_TRUE(whole.LoadFromBuffer(file, nullptr));
    const std::string expected = pdftest::FontsSorted(pdftest::ModelText(whole).Text());
    VPdfFile lazy;
    ASSERT_TRUE(lazy.LoadPageFirst(file, nullptr, 0));
    std::vector<std::thread> readers;
    for (int32_t t = 0; t < 4; ++t)
        readers.emplace_back([&lazy, t] {
            for (int32_t i = t; i < 48; i += 4) (void)lazy.EnsurePage(i);
            (void)lazy.EnsurePage(47 - t);
        });
    for (std::thread& r : readers) r.join();
    EXPECT_FALSE(lazy.HasPendingPages());
    const std::string got = pdftest::FontsSorted(pdftest::ModelText(lazy).Text());
    EXPECT_TRUE(got == expected) << pdftest::FirstDifference(expected, got);
}

}  // namespace
