// One allocation refused at a time (the N-th, every later one granted): the full writer, the
// incremental writer and the loader either report failure or give exactly what they give with
// memory to spare. A refused append followed by granted ones is what leaves a hole in an output
// that otherwise looks complete.
#include "PdfTestFiles.h"

#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfWriter.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using pdftest::Bytes;

// Where two outputs part, with a little of each, for a message shorter than a whole file.
std::string FirstDifference(const std::string& got, const std::string& expected) {
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    const size_t from = at > 40 ? at - 40 : 0;
    return "at byte " + std::to_string(at) + ": got \"" + got.substr(from, 100) + "\"\nexpected \"" +
           expected.substr(from, 100) + "\"";
}

void AddRunAtLeft(VPdfPage* page, const char* text, float y, uint32_t color = 0x000000FF) {
    VPdfTextRun run;
    run.text = text;
    run.x = 40;
    run.y = y;
    run.fontSize = 12;
    run.color = color;
    ASSERT_TRUE(page->AddTextRun(run));
}

// Two pages with text (plain, escaped, non-ASCII, translucent), a path, images with and without
// alpha, annotations, links, form fields and an outline.
void BuildDocument(VPdfFile& doc) {
    ASSERT_TRUE(doc.CreateNew("Alloc (test) \xC3\xA9", "Tester"));
    ASSERT_EQ(doc.AddBlankPage(300, 400), 0);
    ASSERT_EQ(doc.AddBlankPage(200, 200), 1);
    VPdfPage* p0 = doc.GetPage(0);
    AddRunAtLeft(p0, "First page (one)", 40);
    AddRunAtLeft(p0, "Caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD", 80);
    AddRunAtLeft(p0, "Faded", 120, 0x00FF0080);
    VPdfPath path;
    path.fill = true;
    path.fillColor = 0x3366CC80;
    ASSERT_TRUE(path.MoveTo(10, 10));
    ASSERT_TRUE(path.LineTo(100, 10));
    ASSERT_TRUE(path.CurveTo(120, 20, 120, 40, 100, 50));
    ASSERT_TRUE(path.Close());
    ASSERT_TRUE(p0->AddPath(path));
    const uint8_t px[] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 255};
    for (int i = 0; i < 2; ++i) {
        VPdfImage image;
        image.x = 150;
        image.y = 200 + 60 * float(i);
        image.width = 40;
        image.height = 40;
        image.pixelWidth = 2;
        image.pixelHeight = 2;
        image.pixels = VByteBuffer::FromBytes(px, sizeof(px));
        if (i == 1) {
            for (uint32_t a = 3; a < image.pixels.Size(); a += 4) image.pixels.MutableData()[a] = 255;
        }
        ASSERT_TRUE(p0->AddImage(image));
    }
    VPdfLink uri;
    uri.x = 40;
    uri.y = 40;
    uri.width = 80;
    uri.height = 12;
    uri.uri = "https://example.org/";
    ASSERT_TRUE(p0->AddLink(uri));
    VPdfLink internal;
    internal.destPageIndex = 1;
    ASSERT_TRUE(p0->AddLink(internal));
    VPdfAnnotation note;
    note.type = kVPdfAnnotText;
    note.contents = "A note \xC3\xA9";
    note.author = "Me";
    ASSERT_TRUE(doc.AddAnnotation(0, note));
    VPdfAnnotation mark;
    mark.type = kVPdfAnnotHighlight;
    mark.x = 40;
    mark.y = 80;
    mark.width = 60;
    mark.height = 12;
    ASSERT_TRUE(doc.AddAnnotation(1, mark));
    AddRunAtLeft(doc.GetPage(1), "Second page", 20);
    VPdfOutlineEntry first;
    first.title = "Start";
    ASSERT_TRUE(doc.AddOutlineEntry(first));
    VPdfOutlineEntry second;
    second.title = "\xE7\xAC\xAC\xE4\xBA\x8C";
    second.pageIndex = 1;
    ASSERT_TRUE(doc.AddOutlineEntry(second));
    VPdfFormField name;
    name.name = "name";
    name.value = "J\xC3\xB6rg";
    ASSERT_TRUE(doc.UpsertFormField(name));
    VPdfFormField box;
    box.name = "agree";
    box.fieldType = "Btn";
    box.pageIndex = 1;
    ASSERT_TRUE(doc.UpsertFormField(box));
}

// What a load produced, as text: enough to tell a lost page, item or string.
std::string Model(const VPdfFile& doc) {
    std::string m = "pages " + std::to_string(doc.PageCount()) + " title " + doc.info.title.Data() + "\n";
    for (int32_t k = 0; k < doc.PageCount(); ++k) {
        const VPdfPage& page = *doc.GetPage(k);
        m += "page " + std::to_string(page.width) + "x" + std::to_string(page.height) + " paths " +
             std::to_string(page.paths.Count()) + " images " + std::to_string(page.images.Count()) +
             " annots " + std::to_string(page.annotations.Count()) + " links " +
             std::to_string(page.links.Count()) + "\n";
        for (int32_t i = 0; i < page.textRuns.Count(); ++i)
            m += std::string(page.textRuns.At(i)->text.Data()) + "|";
        for (int32_t i = 0; i < page.images.Count(); ++i)
            m += " img " + std::to_string(page.images.At(i)->pixels.Size());
        for (int32_t i = 0; i < page.annotations.Count(); ++i)
            m += std::string(" note ") + page.annotations.At(i)->contents.Data();
        m += std::string("\ntexts ") + page.loadedContents.Data() + page.loadedResources.Data() +
             page.loadedOtherKeys.Data() + "\n";
    }
    for (int32_t i = 0; i < doc.outline.Count(); ++i)
        m += std::string("outline ") + doc.outline.At(i)->title.Data();
    for (int32_t f = 0; f < doc.formFields.Count(); ++f)
        m += std::string(" field ") + doc.formFields.At(f)->name.Data() + "=" +
             doc.formFields.At(f)->value.Data();
    return m;
}

// Refuses allocation N of produce() for every N it reaches (every 7th past the first 4096, to keep
// the walk affordable under the sanitizers). produce gives the result, empty for a reported
// failure; check judges any other result outside the refusal.
void WalkSingleFailures(const std::function<std::string()>& produce,
                        const std::function<void(int64_t, const std::string&)>& check) {
    int64_t failures = 0;
    for (int64_t which = 0;; which += which < 4096 ? 1 : 7) {
        bool reached = false;
        std::string got;
        {
            vtest::ScopedSingleAllocFailure fail(which);
            got = produce();
            reached = fail.Failed();
        }
        if (got.empty()) {
            ++failures;
            EXPECT_TRUE(reached) << "failure reported with every allocation granted, N=" << which;
        } else {
            check(which, got);
        }
        if (!reached || ::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(failures, 0) << "no refused allocation was ever reported";
}

std::string LoadedModel(const std::string& file) {
    VPdfFile doc;
    if (!doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()), nullptr))
        return "not loaded";
    return Model(doc);
}

// A written file is the expected one, or, where a compressor short of memory stored its data
// instead (a valid zlib stream, or no filter), one that loads to the same model.
void ExpectSameFile(int64_t which, const std::string& got, const std::string& expected) {
    if (got == expected) return;
    EXPECT_EQ(LoadedModel(got), LoadedModel(expected))
        << "N=" << which << " " << FirstDifference(got, expected);
}

TEST(PdfAllocFailure, FullWriterFailsOrWritesTheSameFile) {
    VPdfFile doc;
    BuildDocument(doc);
    const std::string expected = Bytes(VPdfWriteDocument(doc));
    ASSERT_EQ(expected.compare(0, 5, "%PDF-"), 0);
    WalkSingleFailures([&] { return Bytes(VPdfWriteDocument(doc)); },
                       [&](int64_t which, const std::string& got) { ExpectSameFile(which, got, expected); });
}

// A converter's page (every character from embedded subsets, a run whose wide gap is placed word
// by word): the subsets, the words and the page's font list fail whole or not at all.
TEST(PdfAllocFailure, ConvertedPageFailsOrWritesTheSameFile) {
    VPdfFile doc;
    ASSERT_TRUE(doc.CreateNew("Converted", "Alloc Test"));
    doc.embedAllText = true;
    ASSERT_EQ(doc.AddBlankPage(595, 842), 0);
    const char* const texts[] = {"Caf\xC3\xA9 \xEF\xAC\x81ne \xCE\xB1\xCE\xB2 \xE4\xB8\xAD", "y  X \xC3\xA9"};
    for (int32_t i = 0; i < 2; ++i) {
        VPdfTextRun run;
        run.text = texts[i];
        run.x = 72;
        run.y = 72 + 40 * float(i);
        run.width = i == 1 ? 150 : 0;
        run.fontSize = 10;
        ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
    }
    const std::string expected = Bytes(VPdfWriteDocument(doc));
    ASSERT_EQ(expected.compare(0, 5, "%PDF-"), 0);
    WalkSingleFailures([&] { return Bytes(VPdfWriteDocument(doc)); },
                       [&](int64_t which, const std::string& got) { ExpectSameFile(which, got, expected); });
}

// Each edit makes the update read loaded objects again: page 0's annotation list for a new
// annotation, the note's dictionary (its author and other strings kept) for an edited note.
TEST(PdfAllocFailure, IncrementalSaveFailsOrWritesTheSameUpdate) {
    VPdfFile built;
    BuildDocument(built);
    const VByteBuffer file = VPdfWriteDocument(built);
    const std::function<void(VPdfFile&)> edits[] = {
        [](VPdfFile& doc) {
            VPdfAnnotation added;
            added.type = kVPdfAnnotSquare;
            added.contents = "added";
            ASSERT_TRUE(doc.AddAnnotation(0, added));
        },
        [](VPdfFile& doc) {
            ASSERT_GT(doc.GetPage(0)->annotations.Count(), 0);
            doc.GetPage(0)->annotations.At(0)->contents = "edited";
        },
    };
    for (const auto& edit : edits) {
        VPdfFile doc;
        ASSERT_TRUE(doc.LoadFromBuffer(file, nullptr));
        edit(doc);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string expected = Bytes(doc.SaveIncremental());
        ASSERT_GT(expected.size(), file.Size());
        WalkSingleFailures(
            [&] { return Bytes(doc.SaveIncremental()); },
            [&](int64_t which, const std::string& got) { ExpectSameFile(which, got, expected); });
    }
}

// Disabled until every part of a load reports memory running short: pages, their content streams
// and the items the interpreter adds do, but the object parser, the stream filters, image and font
// decoding and the annotation, outline and form imports still take a refused allocation for
// damage and keep a model with that part missing.
TEST(PdfAllocFailure, DISABLED_LoaderFailsOrLoadsTheSameModel) {
    VPdfFile built;
    BuildDocument(built);
    const VByteBuffer file = VPdfWriteDocument(built);
    VPdfFile reference;
    ASSERT_TRUE(reference.LoadFromBuffer(file, nullptr));
    ASSERT_EQ(reference.PageCount(), 2);
    const std::string expected = Model(reference);
    WalkSingleFailures(
        [&] {
            VPdfFile doc;
            return doc.LoadFromBuffer(file, nullptr) ? Model(doc) : std::string();
        },
        [&](int64_t which, const std::string& got) { EXPECT_EQ(got, expected) << "N=" << which; });
}

}  // namespace
