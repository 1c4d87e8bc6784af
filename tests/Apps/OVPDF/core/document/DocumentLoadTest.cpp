// Loading any supported file as a PDF model: format sniffing, the refusals before any byte is
// parsed, the password book, and the converters' failure texts.
#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Apps/OVPDF/core/store/StoreFixture.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using storetest::Str;

struct SniffCase {
    const char* path;
    std::string bytes;
    const char* format;
};

TEST(DocumentFormat, EndingFirstThenContent) {
    // The string is exactly 68 bytes, so the eight-byte magic at offset 60 ends on the last byte.
    // This is the shortest input that can hold the whole marker.
    std::string mobi(68, 'x');
    mobi.replace(60, 8, "BOOKMOBI");
    std::string palm(80, 'y');
    palm.replace(60, 8, "TEXtREAd");
    // The zip signature sits at offset 9, after the PDF header line, so this row shows that zip
    // bytes further in do not turn the content into an archive.
    std::string zipAfterPdf = "%PDF-1.4\n" + std::string("PK\x03\x04", 4) + "rest";
    const SniffCase cases[] = {
        {"book.PDF", std::string("PK\x03\x04zzzz", 8), "PDF"},  // the ending wins over the bytes
        {"data.bin", std::string("PK\x03\x04zzzzzzzz", 12), "EPUB"},
        {"data.bin", mobi, "MOBI"},
        {"data.bin", palm, "MOBI"},
        {"seven.bin", "PK\x03\x04zz", "PDF"},  // 7 bytes: too short to sniff
        {"x.bin", zipAfterPdf, "PDF"},         // a PDF header within the first 1024 bytes
        {"a.Fb2z", "", "FB2"},
        {"C:\\books\\n.azw", "", "MOBI"},
        {"comic.CBT", "", "CBT"},
        {"p.oxps", "", "XPS"},
        {"notes.markdown", "", "MD"},
        {"server.LOG", "", "TXT"},
        {"noext", "plain words, no magic", "PDF"},
    };
    for (const SniffCase& c : cases) {
        // The length travels separately, so binary bytes reach the detector unchanged, and the
        // rows with empty bytes pass a size of 0 and are decided by the ending alone.
        const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(Str(DetectDocumentFormat(VString(c.path), data, int64_t(c.bytes.size()))), c.format)
            << c.path;
    }
}

TEST(ToolboxInputList, SplitsTrimsAndKeepsAtMost64) {
    VString paths[PDFToolbox::kMaxInputPaths];
    // Both '|' and newline separate entries. Pieces are trimmed and blank ones dropped, so the
    // doubled newline and the trailing '|' add nothing to the count of three.
    int32_t n = PDFToolbox::SplitInputPaths(VString("a.pdf|  b.pdf  \n\n  c.pdf  |"), paths, 64);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(Str(paths[0]), "a.pdf");
    EXPECT_EQ(Str(paths[1]), "b.pdf");
    EXPECT_EQ(Str(paths[2]), "c.pdf");
    n = PDFToolbox::SplitInputPaths(VString("a.pdf|b.epub\n c.fb2 ||"), paths, 64);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(Str(paths[2]), "c.fb2");
    EXPECT_EQ(PDFToolbox::SplitInputPaths(VString(" | \n\t|"), paths, 64), 0);
    std::string seventy;
    // Names count from 1, so slot 63 must hold f64.pdf. The six names past the capacity are
    // dropped from the end, and the return value is the number stored, not the number found.
    for (int i = 1; i <= 70; ++i) seventy += "f" + std::to_string(i) + ".pdf|";
    n = PDFToolbox::SplitInputPaths(VString(seventy.c_str()), paths, PDFToolbox::kMaxInputPaths);
    ASSERT_EQ(n, 64);
    EXPECT_EQ(Str(paths[63]), "f64.pdf");
}

// Folds success and failure of a load into one string, so a test can compare the outcome, error
// text or format, in a single check.
class DocumentLoad : public storetest::StoreTest {
protected:
    // Loads path; the error text, or "<ok>" with the format appended.
    std::string Load(const std::string& path, const char* password = "", std::string* used = nullptr) {
        VPdfFile pdf;
        // The preset "stale" makes an untouched output visible: a caller that expects an empty
        // used password passes only if the loader overwrote it.
        VString format, error, usedPassword("stale");
        const bool ok =
            LoadDocumentAsPdf(VString(path.c_str()), VString(password), pdf, &format, &error, &usedPassword);
        // Copied out before the failure return, because the password tests also check this value
        // when the load is refused.
        if (used) *used = Str(usedPassword);
        if (!ok) return Str(error);
        EXPECT_GT(pdf.PageCount(), 0) << path;
        return "<ok>" + Str(format);
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = home.File(name);
        EXPECT_TRUE(vtest::WriteFile(path, bytes));
        return path;
    }
};

TEST_F(DocumentLoad, RefusesBeforeReading) {
    Start();
    const std::string fifo = home.File("pipe.pdf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = Write("empty.pdf", "");
    // The order of the checks shows in these rows: NUL.pdf is never created, yet it must get the
    // reserved-name text and not the missing-file one, so names are judged before existence. The
    // empty file passes both checks and fails only on its content.
    struct Case {
        std::string path;
        const char* error;
    } cases[] = {
        {"", "文件不存在或路径为空"},
        {home.File("missing.pdf"), "文件不存在或路径为空"},
        {home.Path(), "文件不存在或路径为空"},  // a folder
        {fifo, "文件不存在或路径为空"},         // would block a plain read
        {"\\\\server\\share\\a.pdf", "不支持远程共享路径或系统保留设备名"},
        {"//server/share/a.pdf", "不支持远程共享路径或系统保留设备名"},
        {home.File("NUL.pdf"), "不支持远程共享路径或系统保留设备名"},
        {"file:///tmp/a.pdf", "不支持远程共享路径或系统保留设备名"},
        {empty, "无法读取文件内容或文件为空"},
    };
    for (const Case& c : cases) EXPECT_EQ(Load(c.path), c.error) << c.path;
}

TEST_F(DocumentLoad, SizeLimitComesFromTheSettings) {
    Start();
    AppConfig config = PDFStore::GetConfig();
    // Changes one field of the current settings and saves them back, so the other settings keep
    // their values.
    config.max_file_size_mb = 16;
    ASSERT_TRUE(PDFStore::SaveConfig(config));
    const std::string big = home.File("big.txt");
    ASSERT_TRUE(vtest::WriteFile(big, std::string("x")));
    // Extends the one-byte file to 16777217 bytes, a single byte over 16 MB, without writing that
    // much data. truncate needs an existing file, hence the write before it.
    ASSERT_EQ(truncate(big.c_str(), 16 * 1048576 + 1), 0);
    EXPECT_EQ(Load(big), "文件体积超出最大允许限制 (16 MB)");
}

TEST_F(DocumentLoad, FormatsAndTheirFailureTexts) {
    Start();
    EXPECT_EQ(Load(Write("notes.txt", "line one\nline two\n")), "<ok>TXT");
    EXPECT_EQ(Load(Write("readme.md", "# Title\n\nBody text.\n")), "<ok>MD");
    // In these junk files the ending picks the parser and the content then fails in it, so each
    // row pins that parser's own message. The two comic formats share one text.
    EXPECT_EQ(Load(Write("junk.pdf", "no header here at all, just words")), "无效或已严重损坏的 PDF 文档");
    EXPECT_EQ(Load(Write("junk.epub", "not a zip archive")), "解析 ePub 电子书归档失败");
    EXPECT_EQ(Load(Write("junk.fb2", "<nothing/>")), "解析 FictionBook (.fb2) 电子书失败");
    EXPECT_EQ(Load(Write("junk.mobi", "too short")), "解析 MOBI / PalmDOC 电子书失败");
    EXPECT_EQ(Load(Write("junk.cbz", "not a zip archive")), "漫画归档中未找到可解码的页面图像");
    EXPECT_EQ(Load(Write("junk.cbt", "not a tar archive")), "漫画归档中未找到可解码的页面图像");
    EXPECT_EQ(Load(Write("junk.xps", "not a zip archive")), "解析 XPS / OpenXPS 文档失败");
}

// Forms that draw the next form sixteen times, eight levels deep: 16^7 runs of the last one; with
// lightFirst, after a page that draws one line.
std::string FormFanOutPdf(bool lightFirst = false) {
    std::string out = "%PDF-1.7\n";
    // Byte offset of each object, indexed by object number. Zero marks a number that was never
    // added, which is unambiguous because the header occupies offset 0.
    std::vector<size_t> offsets;
    // Records the offset before appending the body, so it points at the object's own "N 0 obj"
    // line. Objects may be added in any number order.
    auto add = [&](int number, const std::string& body) {
        if (offsets.size() <= size_t(number)) offsets.resize(size_t(number) + 1, 0);
        offsets[size_t(number)] = out.size();
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    auto stream = [](const std::string& dict, const std::string& data) {
        return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
               "\nendstream";
    };
    add(1, "<< /Type /Catalog /Pages 2 0 R >>");
    add(2, lightFirst ? "<< /Type /Pages /Kids [5 0 R 3 0 R] /Count 2 >>"
                      : "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    if (lightFirst) {
        add(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R >>");
        add(6, stream("", "0 0 m 10 10 l S"));
    }
    add(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
           "/Resources << /XObject << /F 10 0 R >> >> >>");
    add(4, stream("", "/F Do"));
    // Levels 0 to 7 become objects 10 to 17. Each form binds /F to the next object, so the same
    // "/F Do" text goes one level deeper each time. The page runs object 10 once, object 11 runs
    // 16 times, and object 17, which strokes the line, 268435456 times.
    for (int level = 0; level < 8; ++level) {
        std::string draws;
        for (int i = 0; i < 16; ++i) draws += "/F Do ";
        const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
        add(10 + level, level < 7 ? stream(form + " /Resources << /XObject << /F " +
                                               std::to_string(11 + level) + " 0 R >> >>",
                                           draws)
                                  : stream(form, "0 0 m 10 10 l S"));
    }
    // Taken before the table is appended, since startxref must give the offset of the "xref"
    // keyword.
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f \n";
    for (size_t i = 1; i < offsets.size(); ++i) {
        char line[32];
        // Each entry must be exactly 20 bytes, which the space before the newline completes.
        // Unused numbers, such as 7 to 9, are written as free entries.
        snprintf(line, sizeof line, offsets[i] ? "%010zu 00000 n \n" : "%010zu 65535 f \n", offsets[i]);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(offsets.size()) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// A PDF past the load's work budget fails with its own message, and is not "repaired" into a
// different document.
TEST_F(DocumentLoad, TooComplexPdfFailsWithoutRepair) {
    Start();
    EXPECT_EQ(Load(Write("forms.pdf", FormFanOutPdf())),
              "文档过于复杂，超出可处理的解码与排版工作量，无法打开");
}

// Opened page first, such a document shows its light first page; the page past the budget, once
// brought in (here by a search), marks it cut, and the saves are refused with the reason.
TEST_F(DocumentLoad, PageFirstOpenOfATooComplexPdfIsReadOnly) {
    Start();
    const std::string path = Write("forms2.pdf", FormFanOutPdf(true));
    const std::string open = Str(PDFDocument::OpenDocumentJson(VString(path.c_str()), VString(), false));
    ASSERT_NE(open.find("\"ok\":true"), std::string::npos) << open.substr(0, 200);
    ASSERT_NE(open.find("\"doc_id\":\"doc_"), std::string::npos);
    // The 10 skips the key, colon and opening quote, leaving the id up to its closing quote. The
    // asserts above guard this: a failed find would wrap around to a bogus position.
    const size_t at = open.find("\"doc_id\":\"") + 10;
    const VString id(open.substr(at, open.find('"', at) - at).c_str());
    EXPECT_NE(Str(PDFDocument::RenderPageJson(id, 1, 400, 0, 0, VString("svg"))).find("\"ok\":true"),
              std::string::npos);
    // Must run before the saves, because it is what brings in the heavy page. The search still
    // reports ok although that page was cut.
    EXPECT_NE(Str(PDFDocument::SearchInDocumentJson(id, VString("x"), false, false)).find("\"ok\":true"),
              std::string::npos);
    const std::string target = home.File("copy.pdf");
    const std::string refusal = "文档过于复杂，部分页面超出可处理的解码与排版工作量，未能载入。"
                                "为免丢失其余内容，此文档只能阅读，不能保存或改写";
    // Both the full and the incremental save are tried against the same target, and both must give
    // the same refusal.
    for (const VString& reply : {PDFDocument::SaveDocumentJson(id, VString(target.c_str()), VString()),
                                 PDFDocument::SaveIncrementalDocumentJson(id, VString(target.c_str()))}) {
        EXPECT_NE(Str(reply).find("\"ok\":false"), std::string::npos) << Str(reply);
        EXPECT_NE(Str(reply).find(refusal), std::string::npos) << Str(reply);
    }
    struct stat st;
    EXPECT_NE(stat(target.c_str(), &st), 0) << "nothing written";
    PDFDocument::CloseAllDocuments();
}

TEST_F(DocumentLoad, EncryptedPdfUsesThePasswordBook) {
    VTEST_REQUIRE_SHARED(corpus, "corpus/pdf");
    const std::string file = corpus + "/qpdf/enc-XI-R6,V5,U=view,O=master.pdf";
    Start();
    std::string used;
    // With no password given and no book entry yet, the loader returns this fixed marker instead
    // of a readable message. A wrong password gets a different text.
    EXPECT_EQ(Load(file, "", &used), "PASSWORD_REQUIRED");
    EXPECT_EQ(used, "");
    EXPECT_EQ(Load(file, "wrong"), "密码不正确，无法解锁该加密 PDF 文档");
    EXPECT_EQ(Load(file, "view", &used), "<ok>PDF");
    EXPECT_EQ(used, "view");

    VString id;
    // This entry does not open the file, so the load below succeeds only if a failing entry does
    // not end the search through the book.
    ASSERT_TRUE(PDFStore::AddPassword(VString("other"), VString("nope"), nullptr));
    ASSERT_TRUE(PDFStore::AddPassword(VString("right"), VString("master"), &id));
    EXPECT_EQ(Load(file, "", &used), "<ok>PDF");
    EXPECT_EQ(used, "master");
    PasswordBookEntry entry;
    VString secret;
    // Index 1 is the second entry added, as the id comparison below confirms.
    ASSERT_TRUE(PDFStore::GetPassword(1, entry, secret));
    secret.SecureClear();
    EXPECT_EQ(Str(entry.id), Str(id));
    // Only the one load that unlocked with this entry is counted; reading the entry back does not
    // raise the number.
    EXPECT_EQ(entry.use_count, 1);
}

}  // namespace
