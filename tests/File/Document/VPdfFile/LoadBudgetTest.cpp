// The work one load may spend: content streams decoded once per load and shared by the pages and
// forms that use them, refused decoding (data past a stream's cap) and interpreted content
// counted across all pages, and the load failing as too complex past either budget. The hostile
// files come from make_bomb_fixtures.py; the small cases are built in memory with zlib.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfLoader.h"
#include "File/Document/VPdfFile/VPdfXref.h"
#include "PdfTestFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using pdftest::PdfBuilder;

std::string Deflate(const std::string& in) {
    uLongf size = compressBound(uLong(in.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(in.data()),
                        uLong(in.size()), 9),
              Z_OK);
    out.resize(size);
    return out;
}

std::string BudgetStream(const std::string& data, const std::string& extra = "") {
    return "<< /Length " + std::to_string(data.size()) + " " + extra + " >>\nstream\n" + data + "\nendstream";
}

class LoadBudget : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vtest::TempDir();
        const auto made =
            vtest::RunTool({"/usr/bin/python3", pdftest::kScripts + "make_bomb_fixtures.py", dir_->Path()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static VByteBuffer Fixture(const std::string& name) {
        vtest::Bytes bytes;
        EXPECT_TRUE(vtest::ReadFile(dir_->File(name), bytes)) << name;
        return VByteBuffer::FromBytes(bytes.data(), uint32_t(bytes.size()));
    }

private:
    static inline vtest::TempDir* dir_ = nullptr;
};

// Every page of these files uses one content stream of 1 GiB of spaces compressed twice: it is
// decoded (and refused at the stream cap) once for the whole load, not once per page, and the
// pages open empty.
TEST_F(LoadBudget, ASharedBombIsDecodedOnce) {
    for (int pages : {1, 10, 40, 500}) {
        SCOPED_TRACE(pages);
        const VByteBuffer file = Fixture("shared-" + std::to_string(pages) + ".pdf");
        VPdfParser parser(file.Data(), int32_t(file.Size()));
        ASSERT_GT(parser.ReadCrossReference(), 0);
        for (int i = 0; i < pages; ++i) {
            const VPdfObject* page = parser.GetObject(10 + i);
            ASSERT_NE(page, nullptr);
            EXPECT_TRUE(VPdfLoadPageContent(parser, *page).IsEmpty());
        }
        EXPECT_EQ(parser.RefusedBytesTotal(), VPdfLimits::kMaxStreamDecodedBytes);
        EXPECT_FALSE(parser.tooComplex);

        VPdfFile doc;
        ASSERT_TRUE(doc.LoadFromBuffer(file, nullptr));
        EXPECT_EQ(doc.PageCount(), pages);
        EXPECT_EQ(doc.ErrorCode(), 0);
        EXPECT_EQ(doc.GetPageText(0).Length(), 0);
    }
}

// Bombs of their own per page, content that decodes within the cap but is too much to interpret
// page after page, and forms that draw forms sixteen times over eight levels: each load stops at
// its budget and fails as too complex; an ordinary file of as many pages opens.
TEST_F(LoadBudget, LoadsPastTheBudgetFailAsTooComplex) {
    for (const char* name : {"distinct-40.pdf", "ops-40.pdf", "forms-1.pdf"}) {
        SCOPED_TRACE(name);
        VPdfFile doc;
        EXPECT_FALSE(doc.LoadFromBuffer(Fixture(name), nullptr));
        EXPECT_EQ(doc.PageCount(), 0);
        EXPECT_FALSE(doc.IsLoaded());
        EXPECT_EQ(doc.ErrorCode(), VFormatFile::kErrorLimit);
        EXPECT_STREQ(doc.ErrorMessage().Data(), VPdfFile::kTooComplexMessage);

        // The next load of the same document starts afresh.
        ASSERT_TRUE(doc.LoadFromBuffer(Fixture("plain-40.pdf"), nullptr));
        EXPECT_EQ(doc.PageCount(), 40);
        EXPECT_EQ(doc.ErrorCode(), 0);
        EXPECT_NE(pdftest::Text(doc.GetPageText(39)).find("Page 40 of a plain document"), std::string::npos);
    }
}

// A page-first load spends the budget as the pages come in: the first page alone fits, and the
// page that passes the budget leaves the document marked incomplete, which the writers refuse.
TEST_F(LoadBudget, PagesBroughtInPastTheBudgetMarkTheDocumentIncomplete) {
    for (const char* name : {"distinct-40.pdf", "ops-40.pdf"}) {
        SCOPED_TRACE(name);
        VPdfFile doc;
        ASSERT_TRUE(doc.LoadPageFirst(Fixture(name), nullptr, 0));
        EXPECT_EQ(doc.PageCount(), 40);
        EXPECT_FALSE(doc.IsIncomplete());
        EXPECT_FALSE(doc.EnsureAllPages());
        EXPECT_TRUE(doc.IsIncomplete());
        EXPECT_EQ(doc.Serialize().Size(), 0u);
        EXPECT_EQ(doc.SaveIncremental().Size(), 0u);
        EXPECT_FALSE(doc.EnsurePage(39));
    }
}

// A content stream shared by pages and a form drawn on every page are decoded once per parser; a
// stream the cache has no room for is decoded per use; each run is charged to the content work.
TEST(LoadBudgetParser, SharedContentIsDecodedOnceAndEveryRunCounts) {
    const std::string text = "BT /F1 12 Tf 72 700 Td (shared words) Tj ET /X Do\n";
    const std::string form = "0 0 m 100 100 l S\n";
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>");
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] ";
    const std::string resources = "/Resources << /XObject << /X 7 0 R >> >> ";
    b.AddObject(3, page + resources + "/Contents 6 0 R >>");
    b.AddObject(4, page + resources + "/Contents [6 0 R 6 0 R] >>");
    b.AddObject(5, page + resources + "/Contents 6 0 R >>");
    b.AddObject(6, BudgetStream(Deflate(text), "/Filter /FlateDecode"));
    b.AddObject(7, BudgetStream(Deflate(form),
                                "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Filter /FlateDecode"));
    b.FinishClassic("/Root 1 0 R");
    const std::string bytes = b.File();
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());

    VPdfParser parser(data, int32_t(bytes.size()));
    ASSERT_GT(parser.ReadCrossReference(), 0);
    int64_t interpreted = 0;
    for (int32_t number : {3, 4, 5}) {
        const VByteBuffer content = VPdfLoadPageContent(parser, *parser.GetObject(number));
        ASSERT_FALSE(content.IsEmpty());
        VPdfPage out;
        out.height = 792;
        parser.InterpretContentStream(content.Data(), int32_t(content.Size()),
                                      parser.Resolve(parser.GetObject(number)->DictFind("Resources")),
                                      nullptr, 0, out, 0);
        // The page's own run, and the form's run for each "Do".
        const int runs = number == 4 ? 2 : 1;
        interpreted += VPdfLimits::kContentRunCost * (1 + runs);
        EXPECT_EQ(out.paths.Count(), runs);
    }
    EXPECT_EQ(parser.DecodedBytesTotal(), int64_t(text.size() + form.size()));
    EXPECT_EQ(parser.ContentWorkTotal(), interpreted);
    EXPECT_FALSE(parser.tooComplex);

    // The same runs against a budget of five: the sixth is refused and marks the load.
    VPdfParser tight(data, int32_t(bytes.size()));
    ASSERT_GT(tight.ReadCrossReference(), 0);
    tight.SetWorkLimits(0, 5 * VPdfLimits::kContentRunCost);
    int32_t paths = 0;
    for (int32_t number : {3, 4, 5}) {
        const VByteBuffer content = VPdfLoadPageContent(tight, *tight.GetObject(number));
        VPdfPage out;
        out.height = 792;
        tight.InterpretContentStream(content.Data(), int32_t(content.Size()),
                                     tight.Resolve(tight.GetObject(number)->DictFind("Resources")), nullptr,
                                     0, out, 0);
        paths += out.paths.Count();
    }
    EXPECT_TRUE(tight.tooComplex);
    EXPECT_EQ(paths, 3);
    EXPECT_TRUE(tight.LoadContentData(*tight.GetObject(6)).IsEmpty()) << "nothing is decoded after the stop";
}

// Refusals are charged at the cap's worth each, whether the stream is a content stream, an image
// or anything else, and past the refusal budget the load is too complex; a stream that merely
// fails to decode costs nothing.
TEST(LoadBudgetParser, RefusedDecodingIsCharged) {
    const std::string big = Deflate(Deflate(std::string(4 << 20, ' ')));
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    for (int i = 0; i < 4; ++i) b.AddObject(3 + i, BudgetStream(big, "/Filter [/FlateDecode /FlateDecode]"));
    b.AddObject(7, BudgetStream("this is not deflate data at all", "/Filter /FlateDecode"));
    b.FinishClassic("/Root 1 0 R");
    const std::string bytes = b.File();

    VPdfParser parser(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()));
    ASSERT_GT(parser.ReadCrossReference(), 0);
    parser.SetDecodeLimits(1 << 20, 1 << 20, 0);
    parser.SetWorkLimits(int64_t(5) << 20 >> 1, 0);  // two and a half refusals
    EXPECT_TRUE(parser.LoadStreamData(*parser.GetObject(7)).IsEmpty());
    EXPECT_EQ(parser.RefusedBytesTotal(), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(parser.LoadStreamData(*parser.GetObject(3 + i)).IsEmpty());
        EXPECT_EQ(parser.RefusedBytesTotal(), int64_t(i + 1) << 20);
        EXPECT_EQ(parser.tooComplex, i == 2);
    }
    // Stopped: nothing is decoded any more, so nothing more is refused.
    EXPECT_TRUE(parser.LoadStreamData(*parser.GetObject(6)).IsEmpty());
    EXPECT_EQ(parser.RefusedBytesTotal(), int64_t(3) << 20);
}

// A parser of a threaded load decodes past kDecodeAloneBytes a second time, under the load's
// large-decode lock: the data, the decoded total and the refusal are those of one decode, and the
// lock is free again afterwards (whether held by another thread or not, the result is the same).
TEST(LoadBudgetParser, LargeDecodesOfAThreadedLoadGiveOneDecodesResult) {
    const int64_t alone = VPdfLimits::kDecodeAloneBytes;
    const std::string large(size_t(alone + (3 << 20)), 'x');
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    b.AddObject(3, BudgetStream(Deflate(large), "/Filter /FlateDecode"));
    b.AddObject(4, BudgetStream(Deflate(Deflate(std::string(size_t(alone) * 3, ' '))),
                                "/Filter [/FlateDecode /FlateDecode]"));
    b.FinishClassic("/Root 1 0 R");
    const std::string bytes = b.File();
    VPdfLoadWork work;
    VPdfParser parser(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()));
    ASSERT_GT(parser.ReadCrossReference(), 0);
    parser.SetDecodeLimits(alone * 2, alone * 2, 0);
    parser.ShareWorkWith(&work);
    const VByteBuffer data = parser.LoadStreamData(*parser.GetObject(3));
    ASSERT_EQ(data.Size(), large.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.Data()), data.Size()), large);
    EXPECT_EQ(work.decoded.load(), int64_t(large.size()));
    EXPECT_EQ(work.refused.load(), 0);
    // Past the stream cap: refused at the cap, charged once.
    EXPECT_TRUE(parser.LoadStreamData(*parser.GetObject(4)).IsEmpty());
    EXPECT_EQ(work.refused.load(), alone * 2);
    EXPECT_EQ(parser.RefusedBytesTotal(), alone * 2);
    // The lock was given back: another thread takes it at once.
    std::thread other([&] {
        work.largeDecode.Lock();
        work.largeDecode.Unlock();
    });
    other.join();
}

// The parsers of one load's threads share its budgets: refusals, decoded bytes and interpreted
// content on one thread count against what the others may still spend, so six threads together
// spend what one would (a bomb stream per thread no longer buys each thread a whole budget).
TEST(LoadBudgetParser, ThreadsOfOneLoadShareTheBudgets) {
    const std::string big = Deflate(Deflate(std::string(4 << 20, ' ')));
    const std::string plain = Deflate(std::string(600 << 10, 'q'));
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    for (int i = 0; i < 4; ++i) b.AddObject(3 + i, BudgetStream(big, "/Filter [/FlateDecode /FlateDecode]"));
    for (int i = 0; i < 2; ++i) b.AddObject(7 + i, BudgetStream(plain, "/Filter /FlateDecode"));
    b.FinishClassic("/Root 1 0 R");
    const std::string bytes = b.File();
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());

    VPdfLoadWork work;
    VPdfParser one(data, int32_t(bytes.size())), two(data, int32_t(bytes.size()));
    for (VPdfParser* parser : {&one, &two}) {
        ASSERT_GT(parser->ReadCrossReference(), 0);
        parser->SetDecodeLimits(1 << 20, 1 << 20, 1 << 20);  // room for one plain stream, not two
        parser->SetWorkLimits(int64_t(5) << 20 >> 1, 3 * VPdfLimits::kContentRunCost);
        parser->ShareWorkWith(&work);
    }
    // Refusals: two on the first thread, the third on the second makes the load too complex.
    EXPECT_TRUE(one.LoadStreamData(*one.GetObject(3)).IsEmpty());
    EXPECT_TRUE(one.LoadStreamData(*one.GetObject(4)).IsEmpty());
    EXPECT_FALSE(one.tooComplex);
    EXPECT_TRUE(two.LoadStreamData(*two.GetObject(5)).IsEmpty());
    EXPECT_TRUE(two.tooComplex);
    EXPECT_EQ(two.RefusedBytesTotal(), int64_t(1) << 20);
    EXPECT_EQ(work.refused.load(), int64_t(3) << 20);

    // Decoded bytes: what the first thread decoded is gone from the second's room.
    VPdfLoadWork decodedWork;
    VPdfParser three(data, int32_t(bytes.size())), four(data, int32_t(bytes.size()));
    for (VPdfParser* parser : {&three, &four}) {
        ASSERT_GT(parser->ReadCrossReference(), 0);
        parser->SetDecodeLimits(1 << 20, 1 << 20, 1 << 20);
        parser->ShareWorkWith(&decodedWork);
    }
    EXPECT_EQ(three.LoadStreamData(*three.GetObject(7)).Size(), uint32_t(600 << 10));
    EXPECT_TRUE(four.LoadStreamData(*four.GetObject(8)).IsEmpty());
    EXPECT_EQ(four.DecodedBytesTotal(), 0);

    // Interpreted content: three runs' worth for the load, however the threads split them.
    VPdfLoadWork contentWork;
    VPdfParser five(data, int32_t(bytes.size())), six(data, int32_t(bytes.size()));
    for (VPdfParser* parser : {&five, &six}) {
        parser->SetWorkLimits(0, 3 * VPdfLimits::kContentRunCost);
        parser->ShareWorkWith(&contentWork);
    }
    EXPECT_TRUE(five.ChargeContentWork(1));
    EXPECT_TRUE(six.ChargeContentWork(1));
    EXPECT_TRUE(five.ChargeContentWork(1));
    EXPECT_FALSE(six.ChargeContentWork(1));
    EXPECT_TRUE(six.tooComplex);

    // A content stream one thread refused is not decoded again by another: the bomb that many
    // pages share costs the load one decode, as on one thread (whose cache keeps the refusal).
    VPdfLoadWork sharedContent;
    VPdfParser seven(data, int32_t(bytes.size())), eight(data, int32_t(bytes.size()));
    for (VPdfParser* parser : {&seven, &eight}) {
        ASSERT_GT(parser->ReadCrossReference(), 0);
        parser->SetDecodeLimits(1 << 20, 1 << 20, 0);
        parser->ShareWorkWith(&sharedContent);
    }
    EXPECT_TRUE(seven.LoadContentData(*seven.GetObject(3)).IsEmpty());
    EXPECT_EQ(seven.RefusedBytesTotal(), int64_t(1) << 20);
    EXPECT_TRUE(eight.LoadContentData(*eight.GetObject(3)).IsEmpty());
    EXPECT_EQ(eight.RefusedBytesTotal(), 0);
    // Streams nobody refused still decode on every thread.
    EXPECT_EQ(eight.LoadContentData(*eight.GetObject(7)).Size(), uint32_t(600 << 10));
    EXPECT_EQ(seven.LoadContentData(*seven.GetObject(7)).Size(), uint32_t(600 << 10));
}

}  // namespace
