// A document the loader cut at its page limit: the open reply says so, every save and every
// tool-box rewrite is refused with that message and the file on disk stays as it was, while reading
// operations still work; pdfprobe reports it and does not save it. A document of exactly the
// limit's pages is whole. Files are generated.
#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Thread/VMutex.h"
#include "Data/Serialize/VJson.h"
#include "Apps/OVPDF/core/store/StoreFixture.h"
#include "support/TestSupport.h"
#include "tests/File/Document/VPdfFile/PdfTestFiles.h"
#include "File/Document/VPdfFile/VPdfLimits.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

using storetest::Str;

using vtest::V;

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct CutReply {
    explicit CutReply(const VString& text) : text(Str(text)) { parsed = doc.Parse(this->text.c_str()) == 0; }
    bool Ok() const { return parsed && VJsonValue::GetBool(doc.Root(), "ok", false); }
    double Num(const char* key) const { return VJsonValue::GetNumber(doc.Root(), key, -1); }
    std::string S(const char* key) const { return Str(VJsonValue::GetString(doc.Root(), key, "")); }
    const VJsonValue* Get(const char* key) const { return VJsonValue::Find(doc.Root(), key); }
    std::string text;
    VJsonDocument doc;
    bool parsed = false;
};

class DocumentCut : public storetest::StoreTest {
protected:
    void TearDown() override {
        PDFDocument::CloseAllDocuments();
        storetest::StoreTest::TearDown();
    }
};

TEST_F(DocumentCut, ACutDocumentIsReportedAndNeverWritten) {
    Start();
    const int32_t limit = VPdfLimits::kMinPageLimit;
    for (const int32_t pages : {limit, limit + 1, 10000}) {
        SCOPED_TRACE(pages);
        const bool cut = pages > limit;
        const std::string path = home.File("book" + std::to_string(pages) + ".pdf");
        const std::string bytes = pdftest::RepeatedPageFile(pages);
        ASSERT_TRUE(vtest::WriteFile(path, bytes));

        const CutReply open(PDFDocument::OpenDocumentJson(V(path), VString(), false));
        ASSERT_TRUE(open.Ok()) << open.text.substr(0, 200);
        EXPECT_EQ(open.Num("page_count"), limit);
        const std::string docId = open.S("doc_id");
        if (!cut) {
            EXPECT_EQ(open.Get("cut_at_limit"), nullptr);
            EXPECT_EQ(open.Get("cut_notice"), nullptr);
            // A whole document of the limit's size still saves.
            const std::string copy = home.File("whole-copy.pdf");
            EXPECT_TRUE(CutReply(PDFDocument::SaveDocumentJson(V(docId), V(copy), VString())).Ok());
            EXPECT_TRUE(Exists(copy));
            PDFDocument::CloseAllDocuments();
            continue;
        }
        const VJsonValue* parts = open.Get("cut_at_limit");
        ASSERT_NE(parts, nullptr);
        ASSERT_EQ(VJsonValue::ItemCount(parts), 1u);
        EXPECT_STREQ(VJsonValue::String(VJsonValue::Item(parts, 0)), "pages");
        EXPECT_EQ(open.Num("declared_page_count"), pages);
        const std::string notice = open.S("cut_notice");
        EXPECT_NE(notice.find(std::to_string(pages)), std::string::npos) << notice;
        EXPECT_NE(notice.find(std::to_string(limit)), std::string::npos) << notice;
        // The session's description, asked for again, says the same.
        {
            VString again;
            {
                VLockGuard guard(PDFDocument::SessionLock());
                again = PDFDocument::GetDocumentInfoJson(*PDFDocument::FindDocumentSession(V(docId)));
            }
            EXPECT_EQ(CutReply(again).S("cut_notice"), notice);
        }

        // Saves: as a copy, incrementally into the file itself and into another file.
        const std::string copy = home.File("copy.pdf");
        const std::string other = home.File("other.pdf");
        for (const CutReply& refused :
             {CutReply(PDFDocument::SaveDocumentJson(V(docId), V(copy), VString())),
              CutReply(PDFDocument::SaveIncrementalDocumentJson(V(docId), VString())),
              CutReply(PDFDocument::SaveIncrementalDocumentJson(V(docId), V(other)))}) {
            EXPECT_FALSE(refused.Ok());
            EXPECT_EQ(refused.S("error").rfind(notice.substr(0, notice.find("。")), 0), 0u) << refused.text;
        }
        EXPECT_FALSE(Exists(copy));
        EXPECT_FALSE(Exists(other));

        // Tool-box rewrites write nothing; one into the file itself is refused as well (for being
        // its own input, which is checked first).
        const std::string out = home.File("out.pdf");
        const VString none;
        const VString inputs[] = {V(path), V(home.File("book" + std::to_string(limit) + ".pdf"))};
        EXPECT_FALSE(
            CutReply(PDFToolbox::AddWatermarkToFileJson(V(path), V("DRAFT"), 0, none, V(path), none)).Ok());
        for (const CutReply& refused :
             {CutReply(PDFToolbox::AddWatermarkToFileJson(V(path), V("DRAFT"), 0, none, V(out), none)),
              CutReply(PDFToolbox::SplitOrExtractPagesJson(V(path), V("1-3"), V(out), none)),
              CutReply(PDFToolbox::MergeFilesToPdfJson(inputs, 2, V(out), none)),
              CutReply(PDFToolbox::EncryptOrUnlockPdfJson(V(path), none, V("pw"), none, V(out), false)),
              CutReply(PDFToolbox::OrganizePagesJson(V(path), none, false, false, 0, none, V(out), none)),
              CutReply(PDFToolbox::ExportDocumentJson(V(path), V("pdf"), 0, V(out), none)),
              CutReply(PDFToolbox::RepairPdfJson(V(path), V(out)))}) {
            EXPECT_FALSE(refused.Ok()) << refused.text;
            EXPECT_NE(refused.S("error").find(notice.substr(0, notice.find("。"))), std::string::npos)
                << refused.text;
        }
        EXPECT_FALSE(Exists(out));
        vtest::Bytes onDisk;
        ASSERT_TRUE(vtest::ReadFile(path, onDisk));
        EXPECT_TRUE(std::string(onDisk.begin(), onDisk.end()) == bytes) << "the input changed on disk";

        // pdfprobe reports the cut and does not write the document.
        const vtest::ToolResult info = vtest::RunTool({PDFPROBE_EXE, "info", path});
        EXPECT_EQ(info.exitCode, 0);
        const std::string infoText(info.out.begin(), info.out.end());
        EXPECT_NE(
            infoText.find("\"cut_at_limit\":[\"pages\"],\"declared_page_count\":" + std::to_string(pages)),
            std::string::npos);
        const vtest::ToolResult save = vtest::RunTool({PDFPROBE_EXE, "save", path, out});
        EXPECT_NE(save.exitCode, 0);
        EXPECT_NE(save.err.find("cut at a limit"), std::string::npos) << save.err;
        EXPECT_FALSE(Exists(out));

        // Reading is not refused: the text of the pages that did load.
        const std::string text = home.File("book.txt");
        EXPECT_TRUE(CutReply(PDFToolbox::ExportDocumentJson(V(path), V("txt"), 0, V(text), none)).Ok());
        EXPECT_TRUE(Exists(text));
        PDFDocument::CloseAllDocuments();
    }
}

}  // namespace
