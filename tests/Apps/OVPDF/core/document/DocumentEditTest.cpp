// Annotation, form and page-edit replies, saving (as a copy and incrementally in place) and the
// automatic reload of sessions whose file another program changed.
#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/convert/PDFSamples.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Base/File/VFile.h"
#include "Base/Thread/VMutex.h"
#include "Data/Serialize/VJson.h"
#include "Apps/OVPDF/core/store/StoreFixture.h"
#include "support/TestSupport.h"
#include "tests/File/Document/VPdfFile/PdfTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using storetest::Str;

using vtest::V;

// One reply parsed with the framework's JSON reader.
class EditReply {
public:
    // Keeps the reply's text beside the parsed tree, so that tests can compare either and print
    // the text on failure. Text that does not parse leaves parsed_ false.
    explicit EditReply(const VString& text) : text_(Str(text)) { parsed_ = doc_.Parse(text_.c_str()) == 0; }
    // False for a reply that did not parse and for one without an "ok" key, as well as for a
    // refusal.
    bool Ok() const { return parsed_ && VJsonValue::GetBool(doc_.Root(), "ok", false); }
    bool Bool(const char* key) const { return VJsonValue::GetBool(doc_.Root(), key, false); }
    // An absent number reads as -9999, which no test expects, so a lacking key fails the
    // comparison instead of passing as 0.
    double Num(const char* key) const { return VJsonValue::GetNumber(doc_.Root(), key, -9999); }
    std::string S(const char* key) const { return Str(VJsonValue::GetString(doc_.Root(), key, "<none>")); }
    // The value is part of doc_, so use it only while the reply lives. Calling this on a temporary
    // reply is fine within one full expression.
    const VJsonValue* Get(const char* key) const { return VJsonValue::Find(doc_.Root(), key); }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
    VJsonDocument doc_;
    bool parsed_ = false;
};

// A plain PDF of pages 200 x 300, each drawing a square, with a text field, a read-only field and
// a check box on page 1.
std::string FormPdf(int pages) {
    // Objects 1 to 3 are the catalog, the page tree and the information, 4 to 6 the fields. Page
    // i, from 0, is object 10 + 2i with its content in the object after it: page 2 is object 12
    // and its content 13. The same count always gives the same bytes, which tests rely on when
    // they call this again to compare or to measure a file.
    pdftest::PdfBuilder b;
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(10 + 2 * i) + " 0 R ";
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 5 0 R 6 0 R] >> >>");
    b.AddObject(2, "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
    b.AddObject(3, "<< /Title (Form) >>");
    b.AddObject(
        4, "<< /FT /Tx /T (name) /V (old) /Type /Annot /Subtype /Widget /Rect [20 250 120 270] /P 10 0 R >>");
    // /Ff 1 sets the read-only flag, so setting this field's value must be refused.
    b.AddObject(5,
                "<< /FT /Tx /T (fixed) /V (stays) /Ff 1 /Type /Annot /Subtype /Widget /Rect [20 220 120 240] "
                "/P 10 0 R >>");
    b.AddObject(
        6, "<< /FT /Btn /T (agree) /V /Off /Type /Annot /Subtype /Widget /Rect [20 190 40 210] /P 10 0 R >>");
    for (int i = 0; i < pages; ++i) {
        const int n = 10 + 2 * i;
        // The three widgets belong to the first page alone; the other pages have no /Annots entry,
        // so deleting them touches no field.
        b.AddObject(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents " +
                           std::to_string(n + 1) + " 0 R" + (i == 0 ? " /Annots [4 0 R 5 0 R 6 0 R]" : "") +
                           " >>");
        // The drawn width grows with the page, 20 on page 1 and 30 on page 2, so no two pages have
        // the same content.
        b.AddStream(n + 1, "", "0 0 1 rg 50 50 " + std::to_string(20 + 10 * i) + " 40 re f");
    }
    b.FinishClassic("/Root 1 0 R /Info 3 0 R");
    return b.File();
}

// The dates poppler's pdfinfo reads from a file's information, by key ("CreationDate",
// "ModDate"), in its ISO 8601 form.
std::map<std::string, std::string> EditIsoDates(const std::string& path) {
    // If pdfinfo fails, the failure is recorded and the map lacks its dates. A lookup with [] then
    // gives an empty string, which EditSecondsAgo answers with its large number.
    const vtest::ToolResult r = vtest::RunTool({"pdfinfo", "-isodates", path});
    EXPECT_EQ(r.exitCode, 0) << path << r.err;
    std::map<std::string, std::string> dates;
    std::istringstream in(std::string(r.out.begin(), r.out.end()));
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        // The first colon ends the key; the later ones belong to the time. A line such as
        // "ModDate:   2026-01-02T03:04:05Z" gives the key "ModDate" and, with the padding skipped,
        // the value from "2026" on.
        if (colon == std::string::npos || line.find("Date") == std::string::npos) continue;
        const size_t value = line.find_first_not_of(' ', colon + 1);
        dates[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return dates;
}

// Seconds from an ISO 8601 UTC time "YYYY-MM-DDTHH:MM:SSZ" to now; a large number for any other
// text (pdfinfo writes a broken date such as "2026--1-01T..." as it reads it).
int64_t EditSecondsAgo(const std::string& iso) {
    // The length is checked together with the seven converted items, because sscanf alone would
    // accept shorter numbers and ignore text after the zone. A time in the future gives a negative
    // result.
    std::tm t{};
    char zone = 0;
    if (iso.size() != 20 ||
        std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec, &zone) != 7 ||
        zone != 'Z')
        return INT64_MAX;
    // std::tm counts years from 1900 and months from 0, so 2026-03 becomes 126 and 2.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // The precise clock, as the program's: time() may still show the previous second.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // timegm takes the fields as UTC, whatever the time zone of the machine; mktime would shift
    // them by the local offset.
    return int64_t(now.tv_sec) - int64_t(timegm(&t));
}

// Whether a text is a date as the program writes it, "D:YYYYMMDDHHmmSS+00'00'".
bool EditIsPdfDate(const std::string& text) {
    // The 23 characters are 2 for "D:", 14 digits and 7 for the zone. The length comes first
    // because compare throws when its start lies beyond the end of the text. Only the form is
    // checked, not the ranges: a month of 99 would pass.
    if (text.size() != 23 || text.compare(0, 2, "D:") != 0 || text.compare(16, 7, "+00'00'") != 0)
        return false;
    return std::all_of(text.begin() + 2, text.begin() + 16, [](char c) { return c >= '0' && c <= '9'; });
}

// Runs each test with a started store and a home folder of its own. The helpers take the lock
// differently: Dirty takes SessionLock itself, while Annotation expects its caller to hold it.
class DocumentEdit : public storetest::StoreTest {
protected:
    // The base prepares its part first, then the store is started, so tests can open documents at
    // once.
    void SetUp() override {
        storetest::StoreTest::SetUp();
        Start();
    }
    // Sessions live in PDFDocument and not in the fixture, so they are closed here, before the
    // base class takes down what it set up, and do not reach the next test.
    void TearDown() override {
        PDFDocument::CloseAllDocuments();
        storetest::StoreTest::TearDown();
    }
    // Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value;
    // after a failed write the test goes on with the path.
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = home.File(name);
        EXPECT_TRUE(vtest::WriteFile(path, bytes));
        return path;
    }
    // Opens the file; the session's doc_id.
    VString Open(const std::string& path, const char* password = "") {
        EditReply r(PDFDocument::OpenDocumentJson(V(path), VString(password), false));
        EXPECT_TRUE(r.Ok()) << r.Text();
        return V(r.S("doc_id"));
    }
    // Holds SessionLock for both the lookup and the read, so the tests call it outside their own
    // guarded blocks. An unknown session reads as not dirty.
    bool Dirty(const VString& docId) {
        VLockGuard guard(PDFDocument::SessionLock());
        const DocumentSession* s = PDFDocument::FindDocumentSession(docId);
        return s && s->is_dirty;
    }
    // Call with SessionLock held and keep holding it while the pointer is used, since it points
    // into the session's document. Page and index count from 0 here, whereas the requests count
    // pages from 1. The result is null for an unknown session, page or index.
    const VPdfAnnotation* Annotation(const VString& docId, int page, int i) {
        const DocumentSession* s = PDFDocument::FindDocumentSession(docId);
        const VPdfPage* p = s ? s->pdf.GetPage(page) : nullptr;
        return p ? p->annotations.At(i) : nullptr;
    }
};

TEST(AnnotationColor, ParsesSixHexDigits) {
    // One leading # is dropped and the next six characters are read, with CC added as alpha. Fewer
    // than six give the fallback unchanged. A character that is no hex digit counts as 0: of
    // "##ff0000" the part "#ff000" is read, which gives 0FF000. Characters after the sixth are
    // ignored, as in "#ff0000ff".
    const struct {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {"#1e90ff", 0x1E90FFCC}, {"1E90FF", 0x1E90FFCC}, {"", 0x12345678},          {"#abc", 0x12345678},
        {"abcde", 0x12345678},   {"zz0000", 0x000000CC}, {"#ff0000ff", 0xFF0000CC}, {"##ff0000", 0x0FF000CC},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PDFDocument::ParseAnnotationColor(VString(c.text), 0x12345678), c.expected) << c.text;
}

// Every reply names a missing session the same way.
TEST_F(DocumentEdit, MissingSessionIsAnsweredAlike) {
    // This test opens no document, so the id belongs to no session.
    const VString none("doc_1");
    VString reloaded;
    const VString replies[] = {
        PDFDocument::AddAnnotationJson(none, 1, 0, 0, 0, 0, 0, VString(), VString(), VString()),
        PDFDocument::UpdateAnnotationJson(none, 1, VString("a"), VString(), VString()),
        PDFDocument::DeleteAnnotationJson(none, 1, VString("a")),
        PDFDocument::ListAnnotationsJson(none, 0),
        PDFDocument::ListFormFieldsJson(none),
        PDFDocument::SetFormFieldValueJson(none, VString("a"), VString("b")),
        PDFDocument::DeletePageJson(none, 1),
        PDFDocument::RotatePageJson(none, 1, 90, false),
        PDFDocument::SaveDocumentJson(none, VString("/tmp/x.pdf"), VString()),
        PDFDocument::SaveIncrementalDocumentJson(none, VString()),
    };
    // The whole text is compared, so a reply with one more key or other wording would fail as
    // well.
    for (const VString& r : replies) EXPECT_EQ(Str(r), "{\"ok\":false,\"error\":\"文档会话不存在\"}");
}

TEST_F(DocumentEdit, AnnotationReplies) {
    const VString doc = Open(Write("form.pdf", FormPdf(2)));
    // Sizes of 8 or less take the defaults; the colour gets alpha CC, a missing one is yellow A0.
    EditReply first(PDFDocument::AddAnnotationJson(doc, 1, 4, 10, 20, 5, 0, VString("#1e90ff"), VString(),
                                                   VString("first")));
    ASSERT_TRUE(first.Ok()) << first.Text();
    EXPECT_TRUE(first.Bool("is_dirty"));
    EXPECT_EQ(first.Num("annot_total"), 1);
    // Annotation ids end in a number from the same counter. Drawing one between the two additions
    // must give a value that lies strictly between the ids' numbers.
    const int32_t between = PDFDocument::NextCounter();
    EditReply second(PDFDocument::AddAnnotationJson(doc, 2, 0, 30, 40, 50, 60, VString("#abc"),
                                                    VString("Ann"), VString("second")));
    ASSERT_TRUE(second.Ok());
    EXPECT_NE(first.S("id"), second.S("id"));
    // The number follows the last underscore of the id, whatever comes before it.
    const auto counterOf = [](const std::string& id) { return std::stoi(id.substr(id.rfind('_') + 1)); };
    EXPECT_LT(counterOf(first.S("id")), between);
    EXPECT_GT(counterOf(second.S("id")), between);
    {
        // The width of 5 became 140 and the height of 0 became 24. The colour keeps its alpha in
        // the low byte, 1E90FFCC, while rgb is the same colour without it. An empty author became
        // "Reader". On page 2, "#abc" is too short to be a colour, so the default yellow is used.
        VLockGuard guard(PDFDocument::SessionLock());
        const VPdfAnnotation* a = Annotation(doc, 0, 0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->width, 140);
        EXPECT_EQ(a->height, 24);
        EXPECT_EQ(a->color, 0x1E90FFCCu);
        EXPECT_EQ(a->rgb, 0x1E90FFu);
        EXPECT_EQ(Str(a->author), "Reader");
        EXPECT_EQ(Annotation(doc, 1, 0)->color, 0xFACC15A0u);
    }
    // The document has two pages, so page 3 is refused and no annotation is added: the total below
    // is still 2.
    EXPECT_EQ(Str(PDFDocument::AddAnnotationJson(doc, 3, 0, 0, 0, 0, 0, VString(), VString(), VString())),
              "{\"ok\":false,\"error\":\"添加批注失败，页码无效\"}");

    // Page 2 only, but the document's total.
    EditReply listed(PDFDocument::ListAnnotationsJson(doc, 2));
    ASSERT_TRUE(listed.Ok());
    EXPECT_EQ(listed.Num("total"), 2);
    EXPECT_EQ(VJsonValue::ItemCount(listed.Get("annotations")), 1u);
    // The list gives the colour as six upper-case digits without alpha, so the stored FACC15A0
    // appears as "#FACC15".
    EXPECT_NE(
        listed.Text().find("\"page_no\":2,\"type\":0,\"x\":30.0,\"y\":40.0,\"width\":50.0,\"height\":60.0,"
                           "\"color\":\"#FACC15\",\"author\":\"Ann\",\"contents\":\"second\""),
        std::string::npos)
        << listed.Text();
    // Page number 0 asks for the annotations of the whole document.
    EXPECT_EQ(VJsonValue::ItemCount(EditReply(PDFDocument::ListAnnotationsJson(doc, 0)).Get("annotations")),
              2u);

    // An empty colour keeps the colour and the contents are always replaced.
    const VString id = V(first.S("id"));
    // Colour and contents are treated differently when empty: the colour stays 1E90FFCC, but
    // "first" is replaced by nothing.
    EXPECT_EQ(Str(PDFDocument::UpdateAnnotationJson(doc, 1, id, VString(), VString())),
              "{\"ok\":true,\"is_dirty\":true}");
    {
        VLockGuard guard(PDFDocument::SessionLock());
        EXPECT_EQ(Annotation(doc, 0, 0)->color, 0x1E90FFCCu);
        EXPECT_TRUE(Annotation(doc, 0, 0)->contents.IsEmpty());
    }
    ASSERT_TRUE(
        EditReply(PDFDocument::UpdateAnnotationJson(doc, 1, id, VString("#00ff00"), VString("x"))).Ok());
    // The id belongs to page 1. A page the document lacks gives the page error; an existing page
    // without that id gives the annotation error, so the search does not go on to other pages. The
    // refused deletion removes nothing, and the one after the loop still finds the annotation.
    const struct {
        VString reply;
        const char* expected;
    } refusals[] = {
        {PDFDocument::UpdateAnnotationJson(doc, 9, id, VString(), VString()),
         "{\"ok\":false,\"error\":\"页码无效\"}"},
        {PDFDocument::UpdateAnnotationJson(doc, 2, id, VString(), VString()),
         "{\"ok\":false,\"error\":\"未找到指定批注\"}"},
        {PDFDocument::DeleteAnnotationJson(doc, 2, id), "{\"ok\":false,\"error\":\"未找到要删除的批注\"}"},
    };
    for (const auto& r : refusals) EXPECT_EQ(Str(r.reply), r.expected);
    EXPECT_EQ(Str(PDFDocument::DeleteAnnotationJson(doc, 1, id)),
              "{\"ok\":true,\"annot_total\":1,\"is_dirty\":true}");

    // The saved copy shows the updated colour.
    const std::string copy = home.File("copy.pdf");
    // The first annotation is gone by now, so the colour change is made to the second one, on page
    // 2, before the copy is written.
    ASSERT_TRUE(EditReply(PDFDocument::UpdateAnnotationJson(doc, 2, V(second.S("id")), VString("#00ff00"),
                                                            VString("y")))
                    .Ok());
    ASSERT_TRUE(EditReply(PDFDocument::SaveDocumentJson(doc, V(copy), VString())).Ok());
    // The copy is opened as a session of its own, so the colour listed here was read from the file
    // and not from the edited session.
    const VString reopened = Open(copy);
    EditReply again(PDFDocument::ListAnnotationsJson(reopened, 0));
    EXPECT_NE(again.Text().find("\"color\":\"#00FF00\""), std::string::npos) << again.Text();
}

// Every date a save writes is one other readers parse: the save's /ModDate, now, and each edited
// annotation's /M.
TEST_F(DocumentEdit, SavesWriteReadableDates) {
    // Both ways of saving are covered, the full copy and the update in place, and each file is
    // read twice: by pdfinfo for the information's date and by our loader for the annotation's.
    VTEST_REQUIRE_TOOL("pdfinfo");
    const std::string path = Write("dated.pdf", FormPdf(1));
    const VString doc = Open(path);
    ASSERT_TRUE(EditReply(PDFDocument::AddAnnotationJson(doc, 1, 0, 20, 20, 60, 20, VString(), VString(),
                                                         VString("note")))
                    .Ok());
    const std::string copy = home.File("dated-copy.pdf");
    ASSERT_TRUE(EditReply(PDFDocument::SaveDocumentJson(doc, V(copy), VString())).Ok());
    // Saving the copy does not put the annotation into the session's own file. The update must
    // still write it, as the check of path in the loop shows.
    ASSERT_TRUE(EditReply(PDFDocument::SaveIncrementalDocumentJson(doc, VString())).Ok());
    for (const std::string& saved : {copy, path}) {
        const std::string modified = EditIsoDates(saved)["ModDate"];
        const int64_t ago = EditSecondsAgo(modified);
        // The lower bound rejects a date in the future. A date pdfinfo could not parse gives
        // INT64_MAX and fails the upper bound, which leaves ten minutes for a slow run.
        EXPECT_TRUE(ago >= 0 && ago < 600) << saved << ": " << modified;
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(saved, bytes));
        VPdfFile back;
        ASSERT_TRUE(back.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
        ASSERT_EQ(back.GetPage(0)->annotations.Count(), 1) << saved;
        // The stored text itself is checked, not a parsed form, because a malformed date must show
        // up here.
        const std::string m = Str(back.GetPage(0)->annotations[0].modifiedDate);
        EXPECT_TRUE(EditIsPdfDate(m)) << saved << ": " << m;
    }
}

// The steps build on each other: the turns add up on page 1 and the refusals in between must leave
// the angle alone, which the turn by 0 near the end confirms.
TEST_F(DocumentEdit, FormAndPageReplies) {
    const VString doc = Open(Write("form.pdf", FormPdf(2)));
    EditReply fields(PDFDocument::ListFormFieldsJson(doc));
    ASSERT_TRUE(fields.Ok()) << fields.Text();
    EXPECT_EQ(fields.Num("total"), 3);
    // The index counts from 0, so the second field of the form has index 1, while page_no counts
    // from 1.
    EXPECT_NE(fields.Text().find("{\"index\":1,\"name\":\"fixed\",\"field_type\":\"Tx\",\"value\":\"stays\","
                                 "\"page_no\":1,\"read_only\":true"),
              std::string::npos)
        << fields.Text();
    EXPECT_FALSE(Dirty(doc));
    // A read-only field and an unknown name get the same answer, and neither marks the document as
    // changed.
    const char* refused = "{\"ok\":false,\"error\":\"未找到指定表单字段或该字段为只读\"}";
    EXPECT_EQ(Str(PDFDocument::SetFormFieldValueJson(doc, VString("fixed"), VString("x"))), refused);
    EXPECT_EQ(Str(PDFDocument::SetFormFieldValueJson(doc, VString("nobody"), VString("x"))), refused);
    EXPECT_FALSE(Dirty(doc));
    // The value is echoed with its quotes escaped; the other characters are kept as they are.
    EXPECT_EQ(Str(PDFDocument::SetFormFieldValueJson(doc, VString("name"), VString("新值 \"q\""))),
              "{\"ok\":true,\"name\":\"name\",\"value\":\"新值 \\\"q\\\"\",\"is_dirty\":true}");

    // Angles are kept within one full turn: 0 - 90 becomes 270. Turning the whole document by 180
    // then gives 450, which is 90. That is page 1's angle; page 2, turned once, would be at 180.
    EditReply rotated(PDFDocument::RotatePageJson(doc, 1, -90, false));
    EXPECT_EQ(rotated.Num("rotation"), 270);
    EXPECT_EQ(EditReply(PDFDocument::RotatePageJson(doc, 0, 180, true)).Num("rotation"), 90);
    // Only quarter turns, and only pages the document has; nothing changes otherwise.
    for (int32_t delta : {45, -30, 1, 91})
        EXPECT_EQ(Str(PDFDocument::RotatePageJson(doc, 1, delta, false)),
                  "{\"ok\":false,\"error\":\"旋转角度必须是 90 的倍数\"}")
            << delta;
    EXPECT_EQ(Str(PDFDocument::RotatePageJson(doc, 0, 45, true)),
              "{\"ok\":false,\"error\":\"旋转角度必须是 90 的倍数\"}");
    // Page 0 is accepted above only because that request turns the whole document; for a single
    // page it is out of range. INT32_MIN is the edge case, since taking 1 from it would overflow.
    for (int32_t pageNo : {5, 0, -1, INT32_MIN})
        EXPECT_EQ(Str(PDFDocument::RotatePageJson(doc, pageNo, 90, false)),
                  "{\"ok\":false,\"error\":\"页码超出范围\"}")
            << pageNo;
    // A turn by 0 is a multiple of 90 and is accepted. Its reply still says 90, so the refused
    // requests changed nothing.
    EXPECT_EQ(EditReply(PDFDocument::RotatePageJson(doc, 1, 0, false)).Num("rotation"), 90);
    EXPECT_EQ(Str(PDFDocument::DeletePageJson(doc, 2)), "{\"ok\":true,\"page_count\":1,\"is_dirty\":true}");

    // The only page of a clean document stays, and the session stays clean.
    const VString single = Open(Write("single.pdf", FormPdf(1)));
    // The refusal must come before the document is marked as changed, which Dirty checks next.
    EXPECT_EQ(Str(PDFDocument::DeletePageJson(single, 1)),
              "{\"ok\":false,\"error\":\"删除页面失败（文档至少需保留 1 页）\"}");
    EXPECT_FALSE(Dirty(single));
}

TEST_F(DocumentEdit, SaveAsCopy) {
    const std::string original = Write("Report.pdf", FormPdf(2));
    // FormPdf gives the same bytes for the same count, so this equals what was written to the
    // original.
    const std::string originalBytes = FormPdf(2);
    const VString doc = Open(original);
    // Makes the session dirty, so that the test can see the refusals keep that state and the
    // successful copy clear it.
    ASSERT_TRUE(EditReply(PDFDocument::RotatePageJson(doc, 1, 90, false)).Ok());

    // Refusals: no target, the open file in other letter case or through a link, an unsafe path.
    EditReply noTarget(PDFDocument::SaveDocumentJson(doc, VString(), VString()));
    EXPECT_TRUE(noTarget.Bool("requires_save_as"));
    // The name differs from Report.pdf in letter case alone. It counts as the open file even where
    // the file system would take it as another one.
    EditReply sameFile(PDFDocument::SaveDocumentJson(doc, V(home.File("report.PDF")), VString()));
    EXPECT_TRUE(sameFile.Bool("requires_save_as")) << sameFile.Text();
    EXPECT_NE(sameFile.S("error").find("不能直接原地覆盖"), std::string::npos);
    const std::string link = home.File("alias.pdf");
    // The link has another name but leads to the open file, so writing through it would replace
    // that file.
    ASSERT_EQ(symlink(original.c_str(), link.c_str()), 0);
    EXPECT_TRUE(EditReply(PDFDocument::SaveDocumentJson(doc, V(link), VString())).Bool("requires_save_as"));
    EXPECT_EQ(Str(PDFDocument::SaveDocumentJson(doc, VString("\\\\server\\share\\x.pdf"), VString())),
              "{\"ok\":false,\"error\":\"不支持远程共享路径或系统保留设备名\"}");
    // No refusal may clear the mark, or unsaved changes would look saved.
    EXPECT_TRUE(Dirty(doc));

    // "copy" becomes copy.pdf; the session is clean and stays on its own file, which is untouched.
    EditReply saved(PDFDocument::SaveDocumentJson(doc, V(home.File("copy")), VString()));
    ASSERT_TRUE(saved.Ok()) << saved.Text();
    EXPECT_EQ(saved.S("saved_path"), home.File("copy.pdf"));
    // JSON numbers are read as double, hence the conversion before comparing.
    EXPECT_EQ(saved.Num("file_size"), double(std::filesystem::file_size(home.File("copy.pdf"))));
    EXPECT_FALSE(Dirty(doc));
    vtest::Bytes now;
    // The turn went into the copy only; the original must match its first bytes exactly.
    ASSERT_TRUE(vtest::ReadFile(original, now));
    EXPECT_TRUE(std::string(now.begin(), now.end()) == originalBytes);
    if (vtest::HaveTool("qpdf")) {
        EXPECT_EQ(vtest::RunTool({"qpdf", "--check", home.File("copy.pdf")}).exitCode, 0);
    }
    // A target that is a folder is not replaced.
    ASSERT_EQ(mkdir(home.File("folder.pdf").c_str(), 0700), 0);
    // The reply names the full path of the target it could not write.
    EXPECT_EQ(Str(PDFDocument::SaveDocumentJson(doc, V(home.File("folder.pdf")), VString())),
              "{\"ok\":false,\"error\":\"写入文件失败: " + home.File("folder.pdf") + "\"}");
}

// A copy of a document of every family passes qpdf, and the file it was opened from is unchanged.
TEST_F(DocumentEdit, SaveAsCopyOfEveryFamily) {
    VTEST_REQUIRE_TOOL("qpdf");
    VString guide;
    // The built-in samples are set up before their library folder is used below; the guide's path
    // comes back through the argument.
    EnsureBuiltInSamples(&guide);
    const std::string library = Str(PDFStore::GetSampleLibraryDir());
    const std::string fixtures = home.File("fixtures");
    ASSERT_EQ(mkdir(fixtures.c_str(), 0700), 0);
    // The script writes the families that are not among the built-in samples into the folder it is
    // given: the MOBI, XPS, CBT, Markdown and plain text files listed below.
    const auto made = vtest::RunTool({"/usr/bin/python3", SESSION_FIXTURES_PY, fixtures});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string sources[] = {
        Str(guide),
        library + "/" + kSampleEpubFile,
        library + "/" + kSampleFb2File,
        library + "/" + kSampleComicFile,
        fixtures + "/book.mobi",
        fixtures + "/doc.xps",
        fixtures + "/comic.cbt",
        fixtures + "/readme.md",
        fixtures + "/notes.txt",
        Write("form.pdf", FormPdf(2)),
    };
    // Numbers the copies, copy0.pdf, copy1.pdf and so on, so that none is written over another.
    int n = 0;
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        vtest::Bytes before, after;
        ASSERT_TRUE(vtest::ReadFile(source, before));
        const VString doc = Open(source);
        // Gives each document a change, so that the copy is more than a conversion of its source.
        ASSERT_TRUE(EditReply(PDFDocument::AddAnnotationJson(doc, 1, 0, 20, 20, 60, 20, VString(), VString(),
                                                             VString("copied")))
                        .Ok());
        const std::string copy = home.File("copy" + std::to_string(n++) + ".pdf");
        EditReply saved(PDFDocument::SaveDocumentJson(doc, V(copy), VString()));
        ASSERT_TRUE(saved.Ok()) << saved.Text();
        const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", copy});
        EXPECT_EQ(check.exitCode, 0) << check.err;
        // Warnings are looked for as well, so a copy qpdf merely tolerates does not pass.
        EXPECT_EQ(check.err.find("WARNING"), std::string::npos) << check.err;
        ASSERT_TRUE(vtest::ReadFile(source, after));
        // The source was read before it was opened; saving the copy must leave each byte as it
        // was.
        EXPECT_TRUE(before == after);
    }
}

// A copy saved with a password is encrypted; a document opened with a password is copied with that
// password when none is given, and saved in place with it.
TEST_F(DocumentEdit, SaveAsCopyEncryption) {
    const VString plain = Open(Write("plain.pdf", FormPdf(1)));
    ASSERT_TRUE(
        EditReply(PDFDocument::SaveDocumentJson(plain, V(home.File("locked.pdf")), VString("pw"))).Ok());
    // The password given for the first copy does not stay with the session: the next copy, saved
    // without one, opens without one.
    ASSERT_TRUE(EditReply(PDFDocument::SaveDocumentJson(plain, V(home.File("open.pdf")), VString())).Ok());
    EXPECT_TRUE(EditReply(PDFDocument::OpenDocumentJson(V(home.File("open.pdf")), VString(), false)).Ok());

    // Without a password the reply is more than a refusal: it carries a flag that says what is
    // needed.
    EXPECT_TRUE(EditReply(PDFDocument::OpenDocumentJson(V(home.File("locked.pdf")), VString(), false))
                    .Bool("password_required"));
    EditReply opened(PDFDocument::OpenDocumentJson(V(home.File("locked.pdf")), VString("pw"), true));
    ASSERT_TRUE(opened.Ok()) << opened.Text();
    EXPECT_TRUE(opened.Bool("is_encrypted"));
    const VString locked = V(opened.S("doc_id"));
    // Saved in place, the file keeps its password.
    ASSERT_TRUE(EditReply(PDFDocument::AddAnnotationJson(locked, 1, 0, 20, 20, 60, 20, VString(), VString(),
                                                         VString("kept")))
                    .Ok());
    // No password is passed here; the update has to use the one the session was opened with.
    EditReply incremental(PDFDocument::SaveIncrementalDocumentJson(locked, VString()));
    EXPECT_TRUE(incremental.Ok()) << incremental.Text();
    {
        // Read by the loader directly and not through a session. The file must still refuse to
        // load without the password, and with it the appended annotation must be readable.
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(home.File("locked.pdf"), bytes));
        VPdfFile back;
        EXPECT_FALSE(back.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
        VPdfFile unlocked;
        ASSERT_TRUE(unlocked.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), "pw"));
        bool found = false;
        for (const VPdfAnnotation& a : unlocked.GetPage(0)->annotations)
            found = found || Str(a.contents) == "kept";
        EXPECT_TRUE(found);
    }
    // Again no password is given, yet this time the copy is locked, because this session was
    // opened with one.
    ASSERT_TRUE(EditReply(PDFDocument::SaveDocumentJson(locked, V(home.File("again.pdf")), VString())).Ok());
    EXPECT_TRUE(EditReply(PDFDocument::OpenDocumentJson(V(home.File("again.pdf")), VString(), false))
                    .Bool("password_required"));
    EXPECT_TRUE(
        EditReply(PDFDocument::OpenDocumentJson(V(home.File("again.pdf")), VString("pw"), true)).Ok());
}

// A file of 64 MiB or more is kept as a mapped view of itself. Rewritten in place by another
// program (as a TeX run does with its output), its bytes are no longer those the document was made
// from: neither save may write from them, and both say the file changed.
TEST_F(DocumentEdit, LargeFileRewrittenInPlaceIsNotSavedFrom) {
    // The padding of kVFileMapFromBytes spaces stands between the page object and its content
    // stream. It alone lifts the file over the size from which it is mapped, while the document
    // itself stays tiny.
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
    b.AddRaw(std::string(size_t(kVFileMapFromBytes), ' ') + "\n");
    b.AddStream(4, "", "0 0 1 rg 10 10 50 50 re f");
    b.FinishClassic("/Root 1 0 R");
    const std::string path = Write("large.pdf", b.File());
    // Times set back, so that the rewrite below changes them within one clock tick too.
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    // One day back, for both the access and the modification time. It is done before the file is
    // opened, so the session records the old time.
    times[0].tv_sec -= 86400;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const VString doc = Open(path);
    {
        VLockGuard guard(PDFDocument::SessionLock());
        const DocumentSession* s = PDFDocument::FindDocumentSession(doc);
        // The test means nothing unless the bytes really are a view of the file, so that is
        // asserted before going on.
        ASSERT_TRUE(s && s->pdf.loadedBytes.IsForeign());
    }
    // The first save works from the mapped file while it is still unchanged, which shows that the
    // refusals further down come from the rewrite alone.
    ASSERT_TRUE(EditReply(PDFDocument::RotatePageJson(doc, 1, 90, false)).Ok());
    EditReply copy(PDFDocument::SaveDocumentJson(doc, V(home.File("copy.pdf")), VString()));
    ASSERT_TRUE(copy.Ok()) << copy.Text();
    {
        // The copy is carried from the mapped file with the turn in it: the page's own content
        // stream as stored, without the file's padding.
        VPdfFile saved;
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(home.File("copy.pdf"), bytes));
        // The padding belongs to no object, so a copy that carries only the objects stays below
        // the mapping size.
        EXPECT_LT(bytes.size(), size_t(kVFileMapFromBytes));
        ASSERT_TRUE(saved.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
        EXPECT_EQ(saved.GetPage(0)->rotation, 90);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find("0 0 1 rg 10 10 50 50 re f"), std::string::npos);
    }

    // Opened without truncation and changed by a single byte at offset 20: the file stays the same
    // one with the same length, so neither its size nor its identity gives the change away. The
    // modification time does.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "%", 1, 20), 1);
    close(fd);
    // The copy above left the session clean; this turn makes it dirty again, so that there is
    // something the refused saves could lose.
    ASSERT_TRUE(EditReply(PDFDocument::RotatePageJson(doc, 1, 90, false)).Ok());
    // An update written to another path is refused too, because it begins with the file's own
    // bytes and those are no longer the ones that were loaded.
    for (const VString& reply : {PDFDocument::SaveDocumentJson(doc, V(home.File("again.pdf")), VString()),
                                 PDFDocument::SaveIncrementalDocumentJson(doc, VString()),
                                 PDFDocument::SaveIncrementalDocumentJson(doc, V(home.File("inc.pdf")))}) {
        EditReply r(reply);
        EXPECT_FALSE(r.Ok()) << r.Text();
        EXPECT_TRUE(r.Bool("changed_on_disk")) << r.Text();
    }
    // A refused save must not leave a target behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(home.File("again.pdf")));
    EXPECT_FALSE(std::filesystem::exists(home.File("inc.pdf")));
    EXPECT_TRUE(Dirty(doc));
}

// Four kinds of change go into one update, which must be appended behind the untouched old bytes.
// The later parts go through the cases in which the update may not be written over the session's
// file.
TEST_F(DocumentEdit, IncrementalSaveInPlace) {
    const std::string base = FormPdf(3);
    const std::string path = Write("inplace.pdf", base);
    const VString doc = Open(path);
    ASSERT_TRUE(EditReply(PDFDocument::RotatePageJson(doc, 2, 90, false)).Ok());
    ASSERT_TRUE(EditReply(PDFDocument::SetFormFieldValueJson(doc, VString("name"), VString("new"))).Ok());
    ASSERT_TRUE(EditReply(PDFDocument::AddAnnotationJson(doc, 1, 4, 100, 100, 30, 30, VString(), VString(),
                                                         VString("note")))
                    .Ok());
    // The turned page 2 becomes the last page, which is why pdfinfo is asked about page 2 below
    // and must report two pages in total.
    ASSERT_TRUE(EditReply(PDFDocument::DeletePageJson(doc, 3)).Ok());
    EditReply saved(PDFDocument::SaveIncrementalDocumentJson(doc, VString()));
    ASSERT_TRUE(saved.Ok()) << saved.Text();
    EXPECT_TRUE(saved.Bool("incremental"));
    EXPECT_EQ(saved.S("saved_path"), path);
    EXPECT_FALSE(Dirty(doc));
    vtest::Bytes now;
    ASSERT_TRUE(vtest::ReadFile(path, now));
    ASSERT_GT(now.size(), base.size());
    // The old file must be an exact prefix of the new one: an incremental save only adds bytes at
    // the end.
    EXPECT_EQ(std::string(now.begin(), now.begin() + long(base.size())), base);
    // The size in the reply is that of the whole file, not of the appended part.
    EXPECT_EQ(saved.Num("file_size"), double(now.size()));
    // The session took the new size and time: the next poll does not reload it.
    VString reloaded;
    EXPECT_FALSE(PDFDocument::AutoReloadChangedDocumentJson(reloaded));
    if (vtest::HaveTool("qpdf") && vtest::HaveTool("pdfinfo")) {
        EXPECT_EQ(vtest::RunTool({"qpdf", "--check", path}).exitCode, 0);
        // Limiting the range to page 2 makes pdfinfo print that page's rotation on a line of its
        // own. The spaces in the expected texts are those of its column layout.
        const vtest::ToolResult info = vtest::RunTool({"pdfinfo", "-f", "2", "-l", "2", path});
        const std::string text(info.out.begin(), info.out.end());
        EXPECT_NE(text.find("Pages:           2"), std::string::npos) << text;
        EXPECT_NE(text.find("Page    2 rot:   90"), std::string::npos) << text;
        // qpdf writes text strings in its JSON with the prefix "u:", so this finds the new field
        // value as another reader sees it.
        const vtest::ToolResult json = vtest::RunTool({"qpdf", "--json", path});
        EXPECT_NE(std::string(json.out.begin(), json.out.end()).find("\"u:new\""), std::string::npos);
    }
    // To another path ("other" gets ".pdf"); an empty session path has nowhere to go.
    ASSERT_TRUE(EditReply(PDFDocument::SaveIncrementalDocumentJson(doc, V(home.File("other")))).Ok());
    EXPECT_TRUE(std::filesystem::exists(home.File("other.pdf")));

    // Over its own file the update needs the file as it was loaded or last saved: not a file
    // another program appended an update to or rewrote while the session had changes (the page
    // then offers reload or save as), nor one read through repair.
    ASSERT_TRUE(EditReply(PDFDocument::RotatePageJson(doc, 1, 90, false)).Ok());
    // In the first case the loaded bytes are still there at the start of the file, and in the
    // second they are replaced altogether. Both must be refused, so comparing the beginning of the
    // file would not be enough.
    for (const std::string& changed :
         {std::string(now.begin(), now.end()) + "%appended by another program\n", FormPdf(5)}) {
        ASSERT_TRUE(vtest::WriteFile(path, changed));
        EditReply r(PDFDocument::SaveIncrementalDocumentJson(doc, VString()));
        EXPECT_FALSE(r.Ok()) << r.Text();
        EXPECT_TRUE(r.Bool("changed_on_disk")) << r.Text();
        // The changes stay in the session as unsaved, and the other program's file is kept byte
        // for byte.
        EXPECT_TRUE(Dirty(doc));
        vtest::Bytes kept;
        ASSERT_TRUE(vtest::ReadFile(path, kept));
        EXPECT_TRUE(std::string(kept.begin(), kept.end()) == changed);
    }
    // Read through repair: object headers broken, or only the number after startxref wrong (the
    // scan located the objects, so an update could chain to no table of the file).
    std::string brokenHeaders = FormPdf(1);
    // Turns each "1 0 obj" into "1 0 xbj". The search needs a space before "obj", so the endobj
    // keywords stay as they are.
    for (size_t at = brokenHeaders.find(" obj"); at != std::string::npos;
         at = brokenHeaders.find(" obj", at + 1))
        brokenHeaders[at + 1] = 'x';
    std::string wrongStartxref = FormPdf(1);
    // "startxref" is 9 characters and the line break 1, so this is the first digit of the offset.
    // The replacement ends at the next line break, which leaves the rest of the file as it was.
    const size_t number = wrongStartxref.rfind("startxref") + 10;
    wrongStartxref.replace(number, wrongStartxref.find('\n', number) - number, "17");
    // The loop runs over pointers so that the address can tell which of the two cases is at hand,
    // for the file name and for the extra check at the end.
    for (const std::string* damaged : {&brokenHeaders, &wrongStartxref}) {
        const std::string damagedPath =
            Write(damaged == &brokenHeaders ? "headers.pdf" : "startxref.pdf", *damaged);
        const VString repaired = Open(damagedPath);
        ASSERT_TRUE(EditReply(PDFDocument::RotatePageJson(repaired, 1, 90, false)).Ok());
        EditReply r(PDFDocument::SaveIncrementalDocumentJson(repaired, VString()));
        // The flag differs from the one above: nothing changed on disk, but this file cannot take
        // an update, so the user needs another target.
        EXPECT_TRUE(r.Bool("requires_save_as")) << r.Text();
        EXPECT_TRUE(Dirty(repaired));
        vtest::Bytes kept;
        ASSERT_TRUE(vtest::ReadFile(damagedPath, kept));
        EXPECT_TRUE(std::string(kept.begin(), kept.end()) == *damaged);
        if (damaged != &wrongStartxref) continue;
        // A copy elsewhere is the whole document followed by the update, a file without fault.
        const std::string copy = home.File("startxref-copy.pdf");
        EditReply copied(PDFDocument::SaveIncrementalDocumentJson(repaired, V(copy)));
        ASSERT_TRUE(copied.Ok()) << copied.Text();
        if (vtest::HaveTool("qpdf")) {
            const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", copy});
            // Both output streams are joined, so a warning is found in whichever of them qpdf
            // writes it to.
            const std::string all = std::string(check.out.begin(), check.out.end()) + check.err;
            EXPECT_EQ(check.exitCode, 0) << all;
            EXPECT_EQ(all.find("WARNING"), std::string::npos) << all;
        }
    }

    // A converted document is refused.
    const VString text = Open(Write("notes.txt", "plain text\n"));
    // The session was made from text, so there is no PDF on disk to append to. The reply asks for
    // a save under another name.
    EditReply refused(PDFDocument::SaveIncrementalDocumentJson(text, VString()));
    EXPECT_TRUE(refused.Bool("requires_save_as"));
    EXPECT_NE(refused.S("error").find("非原生 PDF"), std::string::npos);
}

// Two sessions are watched, one clean and one with unsaved changes. Only the clean one may be
// replaced by what is on disk, and each change is reported once.
TEST_F(DocumentEdit, AutomaticReload) {
    const std::string path = Write("watched.pdf", FormPdf(1));
    const std::string other = Write("other.pdf", FormPdf(2));
    const VString watched = Open(path);
    const VString dirty = Open(other);
    ASSERT_TRUE(EditReply(PDFDocument::RotatePageJson(dirty, 1, 90, false)).Ok());
    VString out;
    // Nothing has changed on disk yet, so the poll answers false and leaves the output empty.
    EXPECT_FALSE(PDFDocument::AutoReloadChangedDocumentJson(out));
    EXPECT_TRUE(out.IsEmpty());

    // Replaced by another program: reloaded once, with the new page count.
    ASSERT_TRUE(
        VAtomicWriteBuffer(V(path), VByteBuffer::FromBytes(FormPdf(3).data(), uint32_t(FormPdf(3).size()))));
    // The file of the dirty session is replaced as well, so both sessions now differ from the
    // disk. The pointer and the size come from two separate FormPdf results; both are alive until
    // the call returns and have equal contents.
    ASSERT_TRUE(
        VAtomicWriteBuffer(V(other), VByteBuffer::FromBytes(FormPdf(4).data(), uint32_t(FormPdf(4).size()))));
    ASSERT_TRUE(PDFDocument::AutoReloadChangedDocumentJson(out));
    EditReply info(out);
    // The session keeps its id across the reload, so a caller that holds the id can go on using
    // it.
    EXPECT_EQ(info.S("doc_id"), Str(watched));
    EXPECT_EQ(info.Num("page_count"), 3);
    EXPECT_FALSE(info.Bool("is_dirty"));
    EXPECT_FALSE(PDFDocument::AutoReloadChangedDocumentJson(out)) << "the dirty session is never reloaded";

    // A file that is not a PDF any more is left alone and tried again; a vanished file is skipped.
    ASSERT_TRUE(VAtomicWriteBuffer(V(path), VByteBuffer::FromBytes("not a pdf", 9)));
    // The new content does not load, so the poll reports nothing; the session itself survives, as
    // the later reload of the same file shows.
    EXPECT_FALSE(PDFDocument::AutoReloadChangedDocumentJson(out));
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_FALSE(PDFDocument::AutoReloadChangedDocumentJson(out));
    // Puts a valid document of two pages back at the path, for the poll after the setting has been
    // tried.
    ASSERT_TRUE(
        VAtomicWriteBuffer(V(path), VByteBuffer::FromBytes(FormPdf(2).data(), uint32_t(FormPdf(2).size()))));

    // With the setting off nothing is reloaded.
    AppConfig config = PDFStore::GetConfig();
    // Only this one value is changed in the configuration that was read, so the other settings are
    // saved back as they were.
    config.auto_reload_changed_files = false;
    ASSERT_TRUE(PDFStore::SaveConfig(config));
    // The pending change is passed over but not forgotten: as soon as the setting is on again, the
    // same file is reloaded with its two pages.
    EXPECT_FALSE(PDFDocument::AutoReloadChangedDocumentJson(out));
    config.auto_reload_changed_files = true;
    ASSERT_TRUE(PDFStore::SaveConfig(config));
    ASSERT_TRUE(PDFDocument::AutoReloadChangedDocumentJson(out));
    EXPECT_EQ(EditReply(out).Num("page_count"), 2);
}

// pdfprobe drives the same requests from a script, and "pdfprobe incr" edits and appends an update.
TEST_F(DocumentEdit, ProbeScriptsEditAndSave) {
    const std::string base = FormPdf(2);
    const std::string path = Write("probe.pdf", base);
    // One JSON request per line, handled in order. The id doc_101 is the one that the first
    // document opened in a new pdfprobe run gets; the later requests rely on it, so a change in
    // how ids are numbered must be followed here.
    const std::string script =
        Write("edit.jsonl", "{\"op\":\"open\",\"path\":\"" + path +
                                "\"}\n"
                                "{\"op\":\"add_annot\",\"doc_id\":\"doc_101\",\"page\":1,"
                                "\"type\":4,\"x\":12.5,\"y\":20,\"contents\":\"hi\"}\n"
                                "{\"op\":\"set_field\",\"doc_id\":\"doc_101\",\"name\":"
                                "\"name\",\"value\":\"v\"}\n"
                                "{\"op\":\"rotate\",\"doc_id\":\"doc_101\",\"page\":1,"
                                "\"delta\":-90}\n"
                                "{\"op\":\"save_incremental\",\"doc_id\":\"doc_101\"}\n"
                                "{\"op\":\"auto_reload\"}\n");
    const vtest::ToolResult r = vtest::RunTool({PDFPROBE_EXE, "session", script, home.File("probe-data")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string out(r.out.begin(), r.out.end());
    EXPECT_NE(out.find("\"page_no\":1,\"annot_total\":1,\"is_dirty\":true}"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"ok\":true,\"name\":\"name\",\"value\":\"v\",\"is_dirty\":true}"),
              std::string::npos);
    // Page 1 started at 0, so the turn by -90 is reported as 270.
    EXPECT_NE(out.find("\"rotation\":270"), std::string::npos);
    EXPECT_NE(out.find("\"incremental\":true"), std::string::npos);
    // The poll comes right after the session's own save. The session must know its own new size
    // and time, or it would reload what it has just written.
    EXPECT_NE(out.find("{\"reloaded\":false}"), std::string::npos);
    vtest::Bytes now;
    ASSERT_TRUE(vtest::ReadFile(path, now));
    EXPECT_EQ(std::string(now.begin(), now.begin() + long(base.size())), base);

    // The edits run in order on the file saved above. Deleting page 1 comes last, so the note on
    // that page goes with it, while the turn and the added line are on page 2, which is then the
    // only page left. Lines that begin with # are skipped, and a field's value runs to the end of
    // its line, spaces included.
    const std::string edits =
        Write("edits.txt", "# a comment\nrotate 2 90\nannot 1 0 10 10 50 20 note text\n"
                           "field name new value\ntext 2 20 40 12 Added line\ndelete 1\n");
    const std::string updated = home.File("updated.pdf");
    // The input stays as it is; the result is written to a second path and read back from there.
    const vtest::ToolResult incr = vtest::RunTool({PDFPROBE_EXE, "incr", path, updated, "--script", edits});
    ASSERT_EQ(incr.exitCode, 0) << incr.err;
    VPdfFile reread;
    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(updated, bytes));
    ASSERT_TRUE(reread.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), ""));
    EXPECT_EQ(reread.PageCount(), 1);
    EXPECT_EQ(reread.GetPage(0)->rotation, 90);
    EXPECT_NE(pdftest::Text(reread.GetPageText(0)).find("Added line"), std::string::npos);
    VString value;
    // The field's widget was on the deleted page, but the value belongs to the form and can still
    // be read.
    EXPECT_TRUE(reread.GetFieldValue("name", value));
    EXPECT_EQ(Str(value), "new value");
    // An unknown command in the script must show in the exit code, not be passed over.
    EXPECT_NE(vtest::RunTool({PDFPROBE_EXE, "incr", path, updated, "--script", Write("bad.txt", "spin 1\n")})
                  .exitCode,
              0);
}

// An in-place incremental save killed at any moment leaves the file as it was before a save or as
// one complete save, byte for byte.
TEST_F(DocumentEdit, KilledIncrementalSaveLeavesAWholeFile) {
    // A child process saves over and over and is killed after a varying delay. The parent then
    // compares the file with the base and with four results computed beforehand. Forty pages make
    // the file larger than those of the other tests.
    const std::string base = FormPdf(40);
    const std::string path = Write("killed.pdf", base);
    const VString doc = Open(path);
    // The child turns page 1 by 90 degrees before each save: four possible files. Each save
    // stamps its own /ModDate; the comparison takes every stamp as this one (of the same length).
    const std::string stamp = "D:20000101000000+00'00'";
    // "/ModDate (" is 10 characters long, so the stamp begins 10 after the match. The replacement
    // has the same length, so no byte behind it moves and the offsets stored in the file stay
    // comparable. A file without a stamp, such as the base, comes back unchanged.
    auto sameStamp = [&stamp](std::string file) {
        const size_t at = file.find("/ModDate (");
        if (at != std::string::npos && at + 10 + stamp.size() <= file.size())
            file.replace(at + 10, stamp.size(), stamp);
        return file;
    };
    std::string saves[4];
    // The four results have page 1 at 90, 180, 270 and 0 degrees. The loop ends where it began, so
    // the first turn in a child leads to the first result again.
    for (std::string& save : saves) {
        ASSERT_TRUE(EditReply(PDFDocument::RotatePageJson(doc, 1, 90, false)).Ok());
        // Taken after the turn and held while the document is used directly. The update is built
        // in memory only, so the file on disk is still the base when the rounds begin.
        VLockGuard guard(PDFDocument::SessionLock());
        VPdfFile& pdf = PDFDocument::FindDocumentSession(doc)->pdf;
        pdf.info.modDate = V(stamp);
        save = pdftest::Bytes(pdf.SaveIncremental());
    }
    constexpr int kRounds = 20;
    int whole = 0;
    for (int round = 0; round < kRounds; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Empties the output buffers before the fork, so that the child does not start with a copy
        // of text that is still waiting to be written.
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            for (int i = 0; i < 100000; ++i) {
                (void)PDFDocument::RotatePageJson(doc, 1, 90, false);
                // The mark is sent after the turn and before the save, so once the parent has read
                // it a save is about to start. The child leaves through _exit, which runs neither
                // the fixture's clean-up nor the test program's exit handlers.
                if (write(fds[1], "s", 1) != 1) _exit(1);
                if (!EditReply(PDFDocument::SaveIncrementalDocumentJson(doc, VString())).Ok()) _exit(2);
            }
            _exit(0);
        }
        // The parent must close its writing end, or read would never report the end of the pipe
        // after the child has gone.
        close(fds[1]);
        char mark[2];
        // Alternates between one mark and two. A second mark is sent only after the first save has
        // succeeded, so in odd rounds the wait goes on beyond a finished save, unless the child
        // ends earlier.
        const int wanted = 1 + round % 2;
        int got = 0;
        while (got < wanted) {
            const ssize_t n = read(fds[0], mark, size_t(wanted - got));
            // An ended pipe or a read error stops the wait; the round goes on and the file is
            // checked all the same.
            if (n <= 0) break;
            got += int(n);
        }
        // volatile keeps the compiler from dropping the loop, whose only purpose is to let time
        // pass.
        volatile uint64_t spin = 0;
        // Spreads the kills: 7919 leaves 19 when divided by 20, so the factor is 0, 19, 18, 17 and
        // so on, and each value from 0 to 19 comes up once in the 20 rounds. Round 2 thus spins 18
        // * 40000 = 720000 times.
        const uint64_t stretch = uint64_t((round * 7919) % kRounds) * 40000;
        for (uint64_t i = 0; i < stretch; ++i) spin = spin + i;
        // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up a write. If
        // it has already ended, its process id stays valid until the waitpid below.
        kill(child, SIGKILL);
        int status = 0;
        // The file is read only after the child is gone, so nothing can still be writing to it.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(fds[0]);
        vtest::Bytes now;
        ASSERT_TRUE(vtest::ReadFile(path, now));
        const std::string file = sameStamp(std::string(now.begin(), now.end()));
        // The base counts as whole as well, for a kill that comes before a first save has taken
        // effect. A file cut short, or one that mixes two states, matches none of the five.
        bool ok = file == base;
        for (const std::string& save : saves) ok = ok || file == save;
        EXPECT_TRUE(ok) << "round " << round << ": " << file.size() << " bytes";
        whole += ok;
    }
    EXPECT_EQ(whole, kRounds);
}

}  // namespace
