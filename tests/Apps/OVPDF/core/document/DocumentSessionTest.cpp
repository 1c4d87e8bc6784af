// Document sessions: a scripted session over every supported family through pdfprobe, the reply
// geometry, the password flow, the 24-session table and paths that must not be read.
#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/document/PDFDocumentReply.h"
#include "Apps/OVPDF/core/convert/PDFSamples.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Base/Thread/VMutex.h"
#include "Data/Serialize/VJson.h"
#include "Apps/OVPDF/core/store/StoreFixture.h"
#include "support/TestSupport.h"
#include "tests/File/Document/VPdfFile/PdfModelText.h"
#include "tests/File/Document/VPdfFile/PdfTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using storetest::Str;

// One reply parsed with the framework's JSON reader.
class SessionReply {
public:
    // Parse answers 0 on success. The text is kept beside the parsed tree so that a failed check
    // can print the start of the reply, and the getters below read the tree alone.
    explicit SessionReply(const std::string& text) : text_(text) { parsed_ = doc_.Parse(text.c_str()) == 0; }
    explicit SessionReply(const VString& text) : SessionReply(Str(text)) {}
    // Requires an object at the root, so a reply whose root is a list counts as not parsed. The
    // tabs reply, whose items are read straight off its root, goes through a bare VJsonDocument
    // for that reason.
    bool Parsed() const { return parsed_ && VJsonValue::Type(doc_.Root()) == VJsonValue::kObject; }
    bool Has(const char* key) const { return VJsonValue::Find(doc_.Root(), key) != nullptr; }
    // A missing key reads as false, so an expectation of false also holds for a reply without the
    // key. Pair it with Parsed() or with the error text when the difference matters.
    bool Bool(const char* key) const { return VJsonValue::GetBool(doc_.Root(), key, false); }
    // The fallback lies outside the values the tests expect, so a missing number fails a
    // comparison such as page_count >= 1 instead of slipping through as zero.
    double Num(const char* key) const { return VJsonValue::GetNumber(doc_.Root(), key, -9999); }
    std::string S(const char* key) const { return Str(VJsonValue::GetString(doc_.Root(), key, "<none>")); }
    const VJsonValue* Get(const char* key) const { return VJsonValue::Find(doc_.Root(), key); }
    // 9999 stands for "absent or not an array" and keeps that case apart from an empty array,
    // which gives 0. Expecting 0 therefore also proves that the list is there.
    uint64_t Items(const char* key) const {
        const VJsonValue* v = Get(key);
        return v && VJsonValue::Type(v) == VJsonValue::kArray ? VJsonValue::ItemCount(v) : 9999;
    }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
    VJsonDocument doc_;
    bool parsed_ = false;
};

// Checks presence only: a key with a null or a value of the wrong type still passes.
bool HasKeys(const VJsonValue* object, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        if (!VJsonValue::Find(object, k)) return false;
    }
    return true;
}

// Keys that the open and info answers must carry for each family in the scripted session. Keys
// that come and go, such as sizes_pending, stay out of this list, because its check demands every
// entry.
const std::initializer_list<const char*> kInfoKeys = {
    "ok",        "doc_id",       "file_path",    "file_name",     "format",   "file_size",  "file_size_str",
    "is_dirty",  "is_encrypted", "is_unlocked",  "version",       "title",    "author",     "subject",
    "keywords",  "creator",      "producer",     "creation_date", "mod_date", "page_count", "annot_total",
    "fav_count", "last_page",    "display_mode", "zoom",          "rotation", "color_mode", "scroll_y",
    "outlines",  "fonts",        "pages_meta"};
// Holds what does not depend on the mode. The picture itself is left out, since it comes as "svg"
// in one mode and as "data_uri" in the other.
const std::initializer_list<const char*> kRenderKeys = {
    "ok",        "doc_id",      "page_no",      "render_mode", "width_pt",
    "height_pt", "pixel_width", "pixel_height", "rotation",    "content_x",
    "content_y", "content_w",   "content_h",    "links",       "annots"};

class DocumentSessions : public storetest::StoreTest {
protected:
    // The session table is static and outlives the test object, so a session left open would count
    // in the next test's SessionCount and take one of its slots. The sessions are closed first,
    // while the store fixture they were opened under still stands.
    void TearDown() override {
        PDFDocument::CloseAllDocuments();
        storetest::StoreTest::TearDown();
    }
    // A failed write is recorded but does not stop the test, and the path is returned all the
    // same, so the open that follows fails as well.
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = home.File(name);
        EXPECT_TRUE(vtest::WriteFile(path, bytes));
        return path;
    }
    static VString V(const std::string& s) { return VString(s.c_str()); }
    // With force false, a path that is already open answers from its session under the same id.
    // Tests that need the file loaded afresh, with pages pending again, pass true.
    static std::string Open(const std::string& path, const char* password = "", bool force = false) {
        return Str(PDFDocument::OpenDocumentJson(V(path), VString(password), force));
    }
    // A PDF of pages {width, height, /Rotate, lines of "word"}.
    std::string MakePdf(const std::string& name, const std::vector<std::array<int, 4>>& pages) {
        pdftest::PdfBuilder b;
        std::string kids;
        // Page i takes object 3 + 2i and its content the number after it, so two pages use 3, 4, 5
        // and 6. The font sits at 99, which page 49 would also claim (3 + 2 * 48), so this builder
        // holds at most 48 pages.
        const int first = 3;
        for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first + 2 * int(i)) + " 0 R ";
        b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.AddObject(2, "<< /Type /Pages /Count " + std::to_string(pages.size()) + " /Kids [" + kids + "] >>");
        b.AddObject(99, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        for (size_t i = 0; i < pages.size(); ++i) {
            const int n = first + 2 * int(i);
            // The first line stands at y 700 and each further one 11 points lower, so 60 lines end
            // at 700 - 59 * 11 = 51, still on an A4 or Letter page. A test that needs visible text
            // needs a page taller than 700 points.
            std::string content = "BT /F1 10 Tf 20 700 Td ";
            // Each line holds "word" exactly once, so the line counts given for the pages add up
            // to the hits a search for it must find.
            for (int w = 0; w < pages[i][3]; ++w) content += "(word ) Tj 0 -11 Td ";
            content += "ET";
            b.AddObject(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(pages[i][0]) +
                               " " + std::to_string(pages[i][1]) + "] /Rotate " +
                               std::to_string(pages[i][2]) +
                               " /Resources << /Font << /F1 99 0 R >> >> /Contents " + std::to_string(n + 1) +
                               " 0 R >>");
            // The content's number must stay n + 1, because the page object above already refers
            // to it.
            b.AddStream(n + 1, "", content);
        }
        b.FinishClassic("/Root 1 0 R");
        return Write(name, b.File());
    }
};

// The docs of every family, opened, described, rendered, searched and closed through pdfprobe.
TEST_F(DocumentSessions, ScriptedSessionOverEveryFamily) {
    Start();
    VString guide;
    // Writes the sample library and hands back the guide's path through its argument. It has to
    // run before the document list is built, which names both the guide and files of that library.
    EnsureBuiltInSamples(&guide);
    const std::string library = Str(PDFStore::GetSampleLibraryDir());
    const std::string fixtures = home.File("fixtures");
    ASSERT_EQ(mkdir(fixtures.c_str(), 0700), 0);
    // The families without a built-in sample are generated by a script. Its exit code is asserted,
    // because otherwise a failure there would show up later as documents that do not open.
    const auto made = vtest::RunTool({"/usr/bin/python3", SESSION_FIXTURES_PY, fixtures});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    // A damaged file: no object can be read, so only the repair's rebuild from its strings opens it.
    vtest::Bytes madeBytes;
    ASSERT_TRUE(vtest::ReadFile(MakePdf("made.pdf", {{{595, 842, 0, 30}}}), madeBytes));
    std::string damaged(madeBytes.begin(), madeBytes.end());
    // Only " obj" with the space before it is touched, so "12 0 obj" becomes "12 0 xbj" while
    // "endobj" keeps its form. The length does not change: the cross-reference offsets still point
    // at the same places, but no object header stands there any more.
    for (size_t at = damaged.find(" obj"); at != std::string::npos; at = damaged.find(" obj", at + 1))
        damaged[at + 1] = 'x';
    const std::string damagedPath = Write("damaged.pdf", damaged);
    VPdfFile plain;  // the loader alone refuses it, so it opens only through repair
    EXPECT_FALSE(plain.Parse(reinterpret_cast<const uint8_t*>(damaged.data()), int32_t(damaged.size())));

    struct Doc {
        std::string path;
        const char* format;
    };
    // The order matters three times over: it fixes the ids (the first entry is doc_101), the order
    // in which replies are read back, and the order expected of the tabs.
    std::vector<Doc> docs = {
        {Str(guide), "PDF"},
        {damagedPath, "PDF"},
        {library + "/" + kSampleEpubFile, "EPUB"},
        {library + "/" + kSampleFb2File, "FB2"},
        {library + "/" + kSampleComicFile, "CBZ"},
        {fixtures + "/book.mobi", "MOBI"},
        {fixtures + "/doc.xps", "XPS"},
        {fixtures + "/comic.cbt", "CBT"},
        {fixtures + "/readme.md", "MD"},
        {fixtures + "/notes.txt", "TXT"},
    };
    const std::string corpus = vtest::SharedPath("corpus/pdf") + "/qpdf/enc-XI-R6,V5,U=view,O=master.pdf";
    // The encrypted file is optional. Without it the test still runs over the other documents, and
    // each count below that depends on it takes the shorter form.
    const bool haveEncrypted = access(corpus.c_str(), R_OK) == 0;
    if (!haveEncrypted) fprintf(stderr, "NOTE: shared corpus absent; the encrypted case is skipped\n");

    // Each new path gets the next id of the fresh process's counter: doc_101, doc_102, ...
    std::string script;
    auto line = [&](const std::string& l) { script += l + "\n"; };
    // Returns the string escaped and already in its quotes, ready to be put into a script line.
    // Values made with it must lose the quotes again before they are compared with a parsed reply.
    auto js = [](const std::string& s) {
        return Str(VString::Format("\"%s\"", VJsonEscape(s.c_str()).Data()));
    };
    // Seven operations for each document, in this order. The reading loop below takes the replies
    // in the same order and the expected count multiplies by seven, so an operation added here has
    // to be added in both places.
    for (size_t i = 0; i < docs.size(); ++i) {
        const std::string id = js("doc_" + std::to_string(101 + i));
        line("{\"op\":\"open\",\"path\":" + js(docs[i].path) + "}");
        line("{\"op\":\"info\",\"doc_id\":" + id + "}");
        line("{\"op\":\"render\",\"doc_id\":" + id + ",\"page\":1,\"mode\":\"svg\",\"width\":800}");
        line("{\"op\":\"render\",\"doc_id\":" + id + ",\"page\":1,\"mode\":\"png\",\"width\":200}");
        line("{\"op\":\"thumbs\",\"doc_id\":" + id + ",\"start\":1,\"count\":3}");
        line("{\"op\":\"text\",\"doc_id\":" + id + ",\"page\":0}");
        line("{\"op\":\"search\",\"doc_id\":" + id + ",\"keyword\":\"the\"}");
    }
    // The encrypted file is opened after all the others, so it gets the id that follows theirs:
    // doc_111 after ten documents. The value includes its JSON quotes.
    const std::string encId = js("doc_" + std::to_string(101 + docs.size()));
    // Three opens of one path: without a password, with a wrong one and with the right one. They
    // must share a single id, so they use up one number of the counter and one tab.
    if (haveEncrypted) {
        line("{\"op\":\"open\",\"path\":" + js(corpus) + "}");
        line("{\"op\":\"open\",\"path\":" + js(corpus) + ",\"password\":\"wrong\"}");
        line("{\"op\":\"open\",\"path\":" + js(corpus) + ",\"password\":\"view\"}");
    }
    // Asked before the closes, while the table still holds every document.
    line("{\"op\":\"tabs\"}");
    for (size_t i = 0; i < docs.size(); ++i)
        line("{\"op\":\"close\",\"doc_id\":" + js("doc_" + std::to_string(101 + i)) + "}");
    // The first document is closed by now, so this request has to meet the missing-session error.
    line("{\"op\":\"text\",\"doc_id\":\"doc_101\",\"page\":1}");
    const std::string scriptPath = Write("script.jsonl", script);
    const std::string dataDir = home.File("probe-data");
    // The script runs in a process of its own with its own data directory. That makes the ids
    // predictable, whatever sessions this test process has opened before.
    const auto run = vtest::RunTool({PDFPROBE_EXE, "session", scriptPath, dataDir});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::vector<std::string> replies;
    std::string all(run.out.begin(), run.out.end());
    // One reply ends at each newline. Output after the last newline is dropped, so a reply that
    // was cut short shows up as a wrong count.
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        replies.push_back(all.substr(start, end - start));
    // With the ten documents and the encrypted file this is 70 + 3 + 1 + 10 + 1 = 85 replies, and
    // 82 without it. The assertion that follows also keeps the running index r within the vector.
    const size_t expected = docs.size() * 7 + (haveEncrypted ? 3 : 0) + 1 + docs.size() + 1;
    ASSERT_EQ(replies.size(), expected);

    // One cursor runs through all the replies. Each block below must take exactly as many as the
    // script asked for, or every later check reads the wrong reply.
    size_t r = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(docs[i].path);
        const std::string id = "doc_" + std::to_string(101 + i);
        for (int k = 0; k < 2; ++k) {  // the open answer and the info answer
            const SessionReply info(replies[r++]);
            ASSERT_TRUE(info.Parsed()) << info.Text().substr(0, 300);
            ASSERT_TRUE(info.Bool("ok")) << info.Text().substr(0, 300);
            for (const char* key : kInfoKeys) EXPECT_TRUE(info.Has(key)) << key;
            EXPECT_EQ(info.S("doc_id"), id);
            EXPECT_EQ(info.S("format"), docs[i].format);
            EXPECT_GE(info.Num("page_count"), 1);
            // One entry per page, whatever the format. If "pages_meta" were missing, Items would
            // give 9999 and the comparison would fail.
            EXPECT_EQ(info.Items("pages_meta"), uint64_t(info.Num("page_count")));
            EXPECT_TRUE(info.Bool("is_unlocked"));
            EXPECT_FALSE(info.Bool("is_dirty"));
            EXPECT_EQ(info.Num("last_page"), 1);
        }
        const SessionReply svg(replies[r++]);
        ASSERT_TRUE(svg.Parsed() && svg.Bool("ok")) << svg.Text().substr(0, 300);
        for (const char* key : kRenderKeys) EXPECT_TRUE(svg.Has(key)) << key;
        EXPECT_EQ(svg.S("render_mode"), "svg");
        // rfind with position 0 can match only at the start, so this tests for a prefix without
        // searching the whole drawing.
        EXPECT_EQ(svg.S("svg").rfind("<svg", 0), 0u);
        EXPECT_EQ(svg.Num("pixel_width"), 800);
        // The height follows from the width and the page's proportions. The margin of 1.5 pixels
        // takes up the rounding of the reply's point sizes and of the pixel height.
        EXPECT_NEAR(svg.Num("pixel_height"), svg.Num("height_pt") / svg.Num("width_pt") * 800, 1.5);
        const SessionReply png(replies[r++]);
        ASSERT_TRUE(png.Parsed() && png.Bool("ok")) << png.Text().substr(0, 300);
        EXPECT_EQ(png.S("render_mode"), "png");
        // The characters after the comma are how the fixed signature at the start of a PNG file
        // reads in Base64, so the check covers the picture's bytes as well as the label.
        EXPECT_EQ(png.S("data_uri").rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
        EXPECT_EQ(png.Num("pixel_width"), 200);
        EXPECT_FALSE(png.Has("svg"));
        const SessionReply thumbs(replies[r++]);
        ASSERT_TRUE(thumbs.Parsed() && thumbs.Bool("ok"));
        EXPECT_GE(thumbs.Num("total_pages"), 1);
        // Three thumbnails were asked for from page 1 on. A document of one page must give one,
        // not three and not an error.
        EXPECT_EQ(thumbs.Items("thumbnails"), uint64_t(std::min(3.0, thumbs.Num("total_pages"))));
        const SessionReply text(replies[r++]);
        ASSERT_TRUE(text.Parsed() && text.Bool("ok"));
        // Page 0 asks for the whole document's text, and the reply repeats the 0.
        EXPECT_EQ(text.Num("page_no"), 0);
        EXPECT_TRUE(text.Has("text"));
        const SessionReply search(replies[r++]);
        ASSERT_TRUE(search.Parsed() && search.Bool("ok"));
        EXPECT_EQ(search.S("keyword"), "the");
        EXPECT_EQ(search.Items("hits"), uint64_t(std::min(200.0, search.Num("total_hits"))));
        if (std::string(docs[i].format) == "TXT") {
            EXPECT_EQ(search.Num("total_hits"), 40);  // twice on each of its 20 lines
        }
    }
    if (haveEncrypted) {
        for (int k = 0; k < 2; ++k) {  // no password, then a wrong one
            const SessionReply asked(replies[r++]);
            ASSERT_TRUE(asked.Parsed());
            EXPECT_FALSE(asked.Bool("ok"));
            EXPECT_TRUE(asked.Bool("password_required"));
            // encId was built for the script and carries quotes, so its first and last characters
            // are cut off before the comparison.
            EXPECT_EQ(asked.S("doc_id"), Str(VString(encId.substr(1, encId.size() - 2).c_str())));
            EXPECT_EQ(asked.S("error"), "该 PDF 文档受密码保护，请输入密码解锁");
            EXPECT_EQ(asked.S("file_name"), "enc-XI-R6,V5,U=view,O=master.pdf");
        }
        // The right password unlocks the session that the first, refused open had already made,
        // which is why the id is still the same.
        const SessionReply opened(replies[r++]);
        ASSERT_TRUE(opened.Parsed() && opened.Bool("ok")) << opened.Text().substr(0, 300);
        EXPECT_EQ(opened.S("doc_id"), encId.substr(1, encId.size() - 2));
        EXPECT_TRUE(opened.Bool("is_encrypted"));
        EXPECT_TRUE(opened.Bool("is_unlocked"));
    }
    VJsonDocument tabs;
    ASSERT_EQ(tabs.Parse(replies[r++].c_str()), 0);
    ASSERT_EQ(VJsonValue::ItemCount(tabs.Root()), docs.size() + (haveEncrypted ? 1 : 0));
    // The tabs come in the order of opening, so entry i must have the format of document i. The
    // encrypted file, if present, is the last entry and is covered by the count alone.
    for (size_t i = 0; i < docs.size(); ++i) {
        const VJsonValue* tab = VJsonValue::Item(tabs.Root(), i);
        EXPECT_TRUE(
            HasKeys(tab, {"doc_id", "file_path", "file_name", "title", "format", "page_count", "is_dirty"}));
        EXPECT_EQ(Str(VJsonValue::GetString(tab, "format", "")), docs[i].format);
    }
    for (size_t i = 0; i < docs.size(); ++i) EXPECT_TRUE(SessionReply(replies[r++]).Bool("ok"));
    const SessionReply gone(replies[r++]);
    EXPECT_FALSE(gone.Bool("ok"));
    EXPECT_EQ(gone.S("error"), "文档会话不存在");
}

TEST_F(DocumentSessions, RenderGeometryThumbnailsTextAndSearch) {
    Start();
    // Page 1: US Letter turned 90 by its own /Rotate; pages 2 to 5: A4; 250 lines of "word" in all.
    const std::string path = MakePdf("five.pdf", {{{612, 792, 90, 60}},
                                                  {{595, 842, 0, 60}},
                                                  {{595, 842, 0, 60}},
                                                  {{595, 842, 0, 60}},
                                                  {{595, 842, 0, 10}}});
    const SessionReply open(Open(path));
    ASSERT_TRUE(open.Bool("ok")) << open.Text();
    const VString id(open.S("doc_id").c_str());
    EXPECT_EQ(open.S("title"), "five.pdf");  // no /Title: the file name
    EXPECT_EQ(open.S("outlines"), "<none>");
    // Together with the line above, this shows an empty list: the string getter fell back because
    // the value is no string, and a missing key would have given 9999 here.
    EXPECT_EQ(open.Items("outlines"), 0u);

    // Page, width, turn and mode asked for, then the values the reply must show. In the first row
    // the page's own 90 plus 180 gives 270, so the sides swap to 792 x 612; the width 100 is
    // raised to 720, and 720 * 612 / 792 = 556.4 gives 556. In the third, 5000 is cut to 2800, and
    // 2800 * 842 / 595 gives 3962. In the last, -90 counts as 270, and the PNG keeps its width of
    // 300.
    struct Case {
        int page, width, rotation;
        const char* mode;
        double rotationOut, widthPt, heightPt, pixelWidth, pixelHeight;
        const char* modeOut;
    } cases[] = {
        {1, 100, 180, "svg", 270, 792, 612, 720, 556, "svg"},
        {2, 720, 0, "svg", 0, 595, 842, 720, 1019, "svg"},
        {2, 5000, 0, "PNG", 0, 595, 842, 2800, 3962, "svg"},  // only "png" exactly rasterises
        {2, 300, -90, "png", 270, 842, 595, 300, 212, "png"},
    };
    for (const Case& c : cases) {
        const SessionReply r(
            PDFDocument::RenderPageJson(id, c.page, c.width, c.rotation, 0, VString(c.mode)));
        ASSERT_TRUE(r.Parsed() && r.Bool("ok")) << r.Text().substr(0, 200);
        EXPECT_EQ(r.Num("rotation"), c.rotationOut);
        EXPECT_EQ(r.Num("width_pt"), c.widthPt);
        EXPECT_EQ(r.Num("height_pt"), c.heightPt);
        EXPECT_EQ(r.Num("pixel_width"), c.pixelWidth);
        EXPECT_EQ(r.Num("pixel_height"), c.pixelHeight) << c.page << " " << c.width;
        EXPECT_EQ(r.S("render_mode"), c.modeOut);
    }
    // The two numbers just outside the five pages, which are counted from 1.
    for (int page : {0, 6}) {
        const SessionReply r(PDFDocument::RenderPageJson(id, page, 800, 0, 0, VString("svg")));
        EXPECT_FALSE(r.Bool("ok"));
        EXPECT_EQ(r.S("error"), "页码超出范围");
    }

    // A start of 0 and a count of 0 are accepted and give every page, here all five.
    const SessionReply thumbs(PDFDocument::GetThumbnailsJson(id, 0, 0, 2));
    ASSERT_TRUE(thumbs.Bool("ok"));
    EXPECT_EQ(thumbs.Num("total_pages"), 5);
    ASSERT_EQ(thumbs.Items("thumbnails"), 5u);
    const VJsonValue* first = VJsonValue::Item(thumbs.Get("thumbnails"), 0);
    EXPECT_EQ(VJsonValue::GetNumber(first, "page_no", 0), 1);
    EXPECT_EQ(VJsonValue::GetNumber(first, "width_pt", 0), 612);  // unrotated
    // A start past the last page is not an error: the list is there and empty.
    EXPECT_EQ(SessionReply(PDFDocument::GetThumbnailsJson(id, 9, 3, 0)).Items("thumbnails"), 0u);

    const SessionReply page5(PDFDocument::GetPageTextJson(id, 5));
    EXPECT_EQ(page5.Num("page_no"), 5);
    EXPECT_NE(page5.S("text").find("word"), std::string::npos);
    // Page 0 is the whole text; a page the document does not have is an error, not some page.
    const std::string all = SessionReply(PDFDocument::GetPageTextJson(id, 0)).S("text");
    EXPECT_NE(all.find("\n\n"), std::string::npos);
    // Besides the direct neighbours of the valid range, the extremes of int32_t are tried, where a
    // pageNo - 1 or pageNo + 1 worked out before the range check would overflow.
    for (int32_t pageNo : {-1, 6, INT32_MIN, INT32_MAX}) {
        const SessionReply outside(PDFDocument::GetPageTextJson(id, pageNo));
        EXPECT_FALSE(outside.Bool("ok")) << pageNo;
        EXPECT_EQ(outside.S("error"), "页码超出范围") << pageNo;
    }

    // Four pages of 60 lines and one of 10 make 4 * 60 + 10 = 250 hits.
    const SessionReply many(PDFDocument::SearchInDocumentJson(id, VString("word"), false, false));
    ASSERT_TRUE(many.Bool("ok"));
    EXPECT_EQ(many.Num("total_hits"), 250);
    // Every hit is listed, so that stepping reaches each; the snippet also comes split at the match.
    ASSERT_EQ(many.Items("hits"), 250u);
    EXPECT_EQ(many.Num("listed_hits"), 250);
    // Hits are numbered from 0, so the last of 250 has index 249. It lies on page 5, whose ten
    // lines come last.
    const VJsonValue* last = VJsonValue::Item(many.Get("hits"), 249);
    EXPECT_EQ(VJsonValue::GetNumber(last, "index", 0), 249);
    EXPECT_EQ(VJsonValue::GetNumber(last, "page_no", 0), 5);
    const std::string before = VJsonValue::GetString(last, "snippet_before", "").Data();
    const std::string match = VJsonValue::GetString(last, "snippet_match", "").Data();
    const std::string after = VJsonValue::GetString(last, "snippet_after", "").Data();
    EXPECT_EQ(match, "word");
    // The three parts must join to the whole snippet with nothing lost or doubled, or a reader
    // that marks the match would show other text than the plain snippet.
    EXPECT_EQ(before + match + after, VJsonValue::GetString(last, "snippet", "").Data());
    // An empty keyword is answered as a success with no hits, and that reply carries no "keyword"
    // key, unlike the replies to a real search.
    const SessionReply none(PDFDocument::SearchInDocumentJson(id, VString(""), false, false));
    EXPECT_TRUE(none.Bool("ok"));
    EXPECT_EQ(none.Num("total_hits"), 0);
    EXPECT_FALSE(none.Has("keyword"));
}

// The reader's page and its thumbnail embed a JPEG 2000 picture kept as its bytes with the
// resolution levels left out that the widest view of the page does not need (VPdfSvgPictureScale);
// the picture here, 227 x 149 drawn 9 x 6 points on a 600 x 400 point page, is shown at most
// 54 x 36 pixels on a 2x screen (the scale a caller gets without saying), so two levels go
// (57 x 38); 27 x 18 on a 1x screen (three levels: 29 x 19), 107 x 71 on a 4x one (one: 114 x 75).
TEST_F(DocumentSessions, PagesEmbedAJpegTwoThousandPictureAtTheSizeTheyShowIt) {
    VTEST_REQUIRE_TOOL("opj_compress");
    VTEST_REQUIRE_TOOL("base64");
    VTEST_REQUIRE_SHARED(corpus, "corpus/jpeg");
    Start();
    const std::string coded = home.File("photo.jp2");
    // Six resolutions are written, so the picture can be halved up to five times. Each step rounds
    // up: 227 x 149, 114 x 75, 57 x 38, 29 x 19. These are the sizes expected below for one, two
    // and three levels left out.
    ASSERT_EQ(
        vtest::RunTool({"opj_compress", "-i", corpus + "/testorig.ppm", "-o", coded, "-n", "6"}).exitCode, 0);
    vtest::Bytes picture;
    ASSERT_TRUE(vtest::ReadFile(coded, picture));
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 400] /Contents 4 0 R "
                   "/Resources << /XObject << /Im 5 0 R >> >> >>");
    // The matrix stretches the picture's unit square to 9 x 6 points with its lower left corner at
    // (300, 10). This size on the page, not the picture's 227 x 149, decides how many levels are
    // needed.
    b.AddStream(4, "", "q 9 0 0 6 300 10 cm /Im Do Q");
    b.AddStream(5, "/Type /XObject /Subtype /Image /Width 227 /Height 149 /Filter /JPXDecode",
                std::string(picture.begin(), picture.end()));
    b.FinishClassic("/Root 1 0 R");
    const SessionReply open(Open(Write("jpx.pdf", b.File())));
    ASSERT_TRUE(open.Bool("ok")) << open.Text();
    const VString id(open.S("doc_id").c_str());
    // The PNG's width and height from its header (the first 24 bytes: 32 Base64 characters).
    const auto pngSize = [](const std::string& svg) {
        const std::string mark = "data:image/png;base64,";
        const size_t at = svg.find(mark);
        // A drawing without a PNG, or with one too short to hold a header, gives 0 x 0. No
        // expectation has that size, so the test fails with a plain mismatch instead of reading
        // past the end.
        if (at == std::string::npos || at + mark.size() + 32 > svg.size()) return std::make_pair(0u, 0u);
        const std::string head = svg.substr(at + mark.size(), 32);
        const vtest::ToolResult bytes =
            vtest::RunTool({"base64", "-d"}, vtest::Bytes(head.begin(), head.end()));
        if (bytes.out.size() < 24) return std::make_pair(0u, 0u);
        // PNG stores its numbers with the highest byte first. The signature, the chunk length and
        // the chunk name take 16 bytes, so the width starts at byte 16 and the height at byte 20.
        // Each byte is widened before the shift, so a high bit cannot run into the sign of an int.
        const auto be32 = [&](size_t i) {
            return uint32_t(bytes.out[i]) << 24 | uint32_t(bytes.out[i + 1]) << 16 |
                   uint32_t(bytes.out[i + 2]) << 8 | uint32_t(bytes.out[i + 3]);
        };
        return std::make_pair(be32(16), be32(20));
    };
    const SessionReply page(PDFDocument::RenderPageJson(id, 1, 900, 0, 0, VString("svg")));
    ASSERT_TRUE(page.Bool("ok")) << page.Text().substr(0, 200);
    // The page at width 900 and its thumbnail below must embed the same size: the levels kept
    // depend on the widest view and the screen scale, not on the width of this one request.
    EXPECT_EQ(pngSize(page.S("svg")), std::make_pair(57u, 38u));
    const SessionReply thumbs(PDFDocument::GetThumbnailsJson(id, 1, 1, 0));
    ASSERT_EQ(thumbs.Items("thumbnails"), 1u);
    const VJsonValue* thumb = VJsonValue::Item(thumbs.Get("thumbnails"), 0);
    EXPECT_EQ(pngSize(VJsonValue::GetString(thumb, "svg", "").Data()), std::make_pair(57u, 38u));
    // In this order the picture's cached form is asked for a different size each time after the
    // first, so a cache that ignored the scale would answer with the previous size.
    const struct {
        // A scale under 1 and one that is not a number are expected to give the same picture as
        // scale 1, so the last two rows repeat the first row's size.
        float scale;
        std::pair<uint32_t, uint32_t> embedded;
    } screens[] = {{1, {29, 19}}, {2, {57, 38}}, {4, {114, 75}}, {0.5f, {29, 19}}, {NAN, {29, 19}}};
    for (const auto& screen : screens) {
        SCOPED_TRACE(screen.scale);
        const SessionReply drawn(PDFDocument::RenderPageJson(id, 1, 900, 0, 0, VString("svg"), screen.scale));
        ASSERT_TRUE(drawn.Bool("ok"));
        EXPECT_EQ(pngSize(drawn.S("svg")), screen.embedded);
        // The thumbnail is asked for right after the page at the same scale, and has to follow
        // that scale too.
        const SessionReply small(PDFDocument::GetThumbnailsJson(id, 1, 1, 0, screen.scale));
        ASSERT_EQ(small.Items("thumbnails"), 1u);
        EXPECT_EQ(
            pngSize(VJsonValue::GetString(VJsonValue::Item(small.Get("thumbnails"), 0), "svg", "").Data()),
            screen.embedded);
    }
}

// A box side too large for a float loads as infinity; the replies stay JSON ("%.1f" would write
// "inf") and the rendering stands in the default height.
TEST_F(DocumentSessions, NonFinitePageSizeKeepsRepliesJson) {
    Start();
    // A small valid PDF is made first and then changed as text, since MakePdf takes its sizes as
    // int and cannot write such a number itself.
    std::string file = [&] {
        vtest::Bytes b;
        EXPECT_TRUE(vtest::ReadFile(MakePdf("huge.pdf", {{{612, 792, 0, 2}}}), b));
        return std::string(b.begin(), b.end());
    }();
    const size_t box = file.find("/MediaBox [0 0 612 792]");
    ASSERT_NE(box, std::string::npos);
    // The number is far beyond the largest float, about 3.4e38. The insertion also moves
    // everything behind it while the cross-reference offsets stay as they were written, so the
    // open has to cope with both.
    file.insert(box, "/CropBox [0 0 612 70000000000000000000000000000000000000000000000092] ");
    const SessionReply open(Open(Write("huge-box.pdf", file)));
    ASSERT_TRUE(open.Parsed()) << open.Text().substr(0, 300);
    ASSERT_TRUE(open.Bool("ok"));
    const VJsonValue* page = VJsonValue::Item(open.Get("pages_meta"), 0);
    // NAN as the fallback makes a missing height fail as well, so the check demands a number that
    // is there and finite.
    EXPECT_TRUE(std::isfinite(VJsonValue::GetNumber(page, "height_pt", NAN)));
    const SessionReply svg(
        PDFDocument::RenderPageJson(VString(open.S("doc_id").c_str()), 1, 720, 0, 0, VString("svg")));
    ASSERT_TRUE(svg.Parsed() && svg.Bool("ok")) << svg.Text().substr(0, 300);
    // 842 points is the height that stands in when the page's own cannot be used.
    EXPECT_EQ(svg.Num("height_pt"), 842);
}

// The info reply's lists are written without a format per entry: they must read exactly as the
// formats write them, for fractional, negative and rotated boxes, escaped titles and fonts; and the
// size and time the open takes from the file it reads are the file's.
TEST_F(DocumentSessions, InfoListsReadAsTheirFormats) {
    Start();
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 10 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Count 2 /Kids [3 0 R 5 0 R] >>");
    b.AddObject(
        3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612.37 791.96] /Resources << /Font << /F1 99 0 R "
           ">> >> /Contents 4 0 R >>");
    b.AddStream(4, "", "BT /F1 9.5 Tf 31.3 700.17 Td (fractional) Tj ET 0.5 w 10.05 20.25 m 600.5 33.3 l S");
    // The box starts at a negative x and at y 5, so the page measures 310.3 x 395.55 points. That
    // separates code that subtracts the origin from code that takes the upper corner for the size.
    // The page also names both fonts, while page 1 names one.
    b.AddObject(5, "<< /Type /Page /Parent 2 0 R /MediaBox [-10.25 5 300.05 400.55] /Rotate 270 /Resources "
                   "<< /Font << /F1 99 0 R /F2 98 0 R >> >> /Contents 6 0 R /Annots [7 0 R] >>");
    b.AddStream(6, "", "BT /F2 12 Tf -5 390 Td (negative origin) Tj ET");
    b.AddObject(7, "<< /Type /Annot /Subtype /Text /Rect [1.05 2.25 30.75 40.5] /Contents (note) >>");
    b.AddObject(10, "<< /First 11 0 R /Last 12 0 R /Count 2 >>");
    // The title holds quotes and a tab, and the y of its target has two decimals, so both the
    // escaping and the rounding to one decimal have something to act on.
    b.AddObject(11, "<< /Title (A \"quoted\"\\ttab) /Dest [3 0 R /XYZ 0 500.26 0] /Next 12 0 R >>");
    b.AddObject(12, "<< /Title (Second) /A << /S /URI /URI (https://example.com/a\"b) >> >>");
    b.AddObject(
        98, "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Odd\"Name /Encoding /WinAnsiEncoding >>");
    b.AddObject(99, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    b.FinishClassic("/Root 1 0 R");
    const std::string path = Write("lists.pdf", b.File());
    ASSERT_TRUE(SessionReply(Open(path)).Bool("ok"));
    // Reopened at the remembered page 2, which names both fonts: page 1 waits until it is shown,
    // and lists the whole page as its content box meanwhile.
    ASSERT_TRUE(PDFStore::UpdateViewState(V(path), 2, VString("continuous"), VString("fit_width"), 0, 0, 0));
    // The forced open loads the file anew at the remembered page. Without force the session from
    // the first open would answer, and the state checked below would not arise.
    const SessionReply open(Open(path, "", true));
    ASSERT_TRUE(open.Parsed() && open.Bool("ok")) << open.Text().substr(0, 300);

    // FindDocumentSession hands out a pointer to a live session, so the lock is held for as long
    // as the pointer or its pdf is used. The JSON calls below run under it too, so any locking
    // they do must let this same thread in again.
    VLockGuard guard(PDFDocument::SessionLock());
    const DocumentSession* session = PDFDocument::FindDocumentSession(V(open.S("doc_id")));
    ASSERT_NE(session, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(session->file_size, int64_t(st.st_size));
    EXPECT_EQ(session->mtime, int64_t(st.st_mtime));
    EXPECT_EQ(open.Num("file_size"), double(st.st_size));

    using pdfreply::Esc;
    using pdfreply::Num;
    const VPdfFile& pdf = session->pdf;
    ASSERT_EQ(pdf.PageCount(), 2);
    ASSERT_TRUE(pdf.HasPendingPages());
    // An entry of -1 marks a page that has been read in; 0 or more marks one still waiting. The
    // index counts from 0, so this is page 2, the remembered one.
    ASSERT_EQ(pdf.GetPage(1)->pendingEntry, -1);
    ASSERT_EQ(pdf.fonts.Count(), 2);
    // The outline comes after the open, on its own, while page 1 is still pending.
    ASSERT_TRUE(pdf.HasPendingOutline());
    ASSERT_EQ(pdf.outline.Count(), 0);
    const std::string outline = Str(PDFDocument::GetOutlineJson(V(open.S("doc_id"))));
    // Asking for the outline must bring in the outline and nothing else: page 1 stays pending,
    // which the expected page list further down relies on.
    EXPECT_FALSE(pdf.HasPendingOutline());
    EXPECT_TRUE(pdf.HasPendingPages());
    ASSERT_EQ(pdf.outline.Count(), 2);
    std::string listed = "{\"ok\":true,\"outlines\":[";
    for (int32_t i = 0; i < pdf.outline.Count(); ++i) {
        // pageIndex counts from 0 and the reply's page_no from 1, hence the + 1. Title and address
        // both pass through Esc, as each of them can hold quotes.
        const VPdfOutlineEntry& e = *pdf.GetOutlineEntry(i);
        listed += Str(VString::Format(
            "%s{\"title\":\"%s\",\"page_no\":%d,\"target_y\":%.1f,\"level\":%d,\"uri\":\"%s\"}",
            i > 0 ? "," : "", Esc(e.title).Data(), e.pageIndex + 1, Num(e.targetY), e.level,
            Esc(e.uri).Data()));
    }
    listed += "]}";
    EXPECT_EQ(outline, listed);
    EXPECT_NE(listed.find("\\\"quoted\\\"\\ttab"), std::string::npos);  // the case is what it claims
    // The outline has been loaded by now, but the reply under test was written at the open, before
    // that. It therefore has to show an empty list together with the pending mark.
    std::string expected = "\"outlines\":[],\"outline_pending\":true,\"fonts\":[";
    for (int32_t i = 0; i < pdf.fonts.Count(); ++i) {
        const VPdfFontInfo& f = *pdf.GetFont(i);
        expected += Str(VString::Format(
            "%s{\"name\":\"%s\",\"type\":\"%s\",\"encoding\":\"%s\",\"embedded\":%s,\"subset\":%s}",
            i > 0 ? "," : "", Esc(f.name).Data(), Esc(f.subtype).Data(), Esc(f.encoding).Data(),
            pdfreply::Bool(f.embedded), pdfreply::Bool(f.subset)));
    }
    expected += "],\"pages_meta\":[";
    for (int32_t i = 0; i < pdf.PageCount(); ++i) {
        const VPdfPage& p = *pdf.GetPage(i);
        // For a page still waiting there is no content box yet, so the whole page from 0,0 is
        // expected. Page 1 takes this branch and page 2 the other, so both forms are compared.
        const VPdfRect box = p.pendingEntry >= 0 ? VPdfRect{0, 0, p.width, p.height} : p.contentBox;
        expected += Str(VString::Format(
            "%s{\"page_no\":%d,\"width_pt\":%.1f,\"height_pt\":%.1f,\"rotation\":%d,\"content_x\":%.1f,"
            "\"content_y\":%.1f,\"content_w\":%.1f,\"content_h\":%.1f,\"annot_count\":%d}",
            i > 0 ? "," : "", i + 1, Num(p.width), Num(p.height), p.rotation, Num(box.x), Num(box.y),
            Num(box.width), Num(box.height), p.annotations.Count()));
    }
    expected += "]}";
    const std::string& text = open.Text();
    // Only the end of the reply is compared, from the outlines on. The size is asserted first,
    // because the subtraction in the next line is unsigned and would wrap around for a shorter
    // reply.
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
    // Page 1 is 612.37 points wide, which one decimal turns into 612.4. This proves that a rounded
    // width really was part of the comparison.
    EXPECT_NE(expected.find("612.4"), std::string::npos);
}

// Pages whose leaves lie in object streams the open did not decode show page 1's size at the open
// (the reply says "sizes_pending"); a page that comes in with another size is listed once, in the
// next drawing's reply, and one of the same size not at all.
TEST_F(DocumentSessions, SizesReadLaterAreListedOnce) {
    Start();
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Count 3 /Kids [3 0 R 4 0 R] >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>");
    // A second level of the page tree: its two leaves are numbered 10 and 11, and both are stored
    // inside the object stream made below. Page 3 lies outside it as an ordinary object.
    b.AddObject(4, "<< /Type /Pages /Parent 2 0 R /Count 2 /Kids [10 0 R 11 0 R] >>");
    std::string extra;
    // Packs both leaves into the data of one object stream. The extra string receives the
    // dictionary entries that belong to this data and has to go into AddStream along with it.
    const std::string leaves = pdftest::PdfBuilder::ObjectStreamData(
        {{10, "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 200 300] >>"},
         {11, "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 400 300] /Rotate 90 >>"}},
        extra);
    b.AddStream(100, extra, leaves);
    // A classic table cannot point at an object inside a stream, so the file ends with a
    // cross-reference stream. Object 10 is entry 0 of stream 100 and object 11 is entry 1.
    b.FinishStream(200, "/Root 1 0 R", {{10, {100, 0}}, {11, {100, 1}}});
    const std::string path = Write("sizes.pdf", b.File());
    const SessionReply open(Open(path));
    ASSERT_TRUE(open.Parsed() && open.Bool("ok")) << open.Text().substr(0, 300);
    EXPECT_TRUE(open.Bool("sizes_pending"));
    EXPECT_EQ(open.Text().find("sizes_changed"), std::string::npos);
    const VString id(open.S("doc_id").c_str());
    // Page 2 comes in here with 200 x 300, the size shown for it since the open, so there is
    // nothing to report.
    const std::string page2 = Str(PDFDocument::RenderPageJson(id, 2, 720, 0, 0, VString("svg")));
    EXPECT_EQ(page2.find("sizes_changed"), std::string::npos);
    // Page 3 really is 400 x 300 with a turn of 90, not page 1's 200 x 300. The listed size is the
    // unrotated one, with the rotation beside it.
    const std::string page3 = Str(PDFDocument::RenderPageJson(id, 3, 720, 0, 0, VString("svg")));
    EXPECT_NE(page3.find(",\"sizes_changed\":[{\"page_no\":3,\"width_pt\":400.0,\"height_pt\":300.0,"
                         "\"rotation\":90}]}"),
              std::string::npos)
        << page3.substr(0, 200);
    // The page is drawn a second time with nothing new to tell. A change still listed here would
    // make the caller lay out its pages again on every drawing.
    const std::string again = Str(PDFDocument::RenderPageJson(id, 3, 720, 0, 0, VString("svg")));
    EXPECT_EQ(again.find("sizes_changed"), std::string::npos);
    // Every page in: the description says nothing is pending.
    VLockGuard guard(PDFDocument::SessionLock());
    const DocumentSession* session = PDFDocument::FindDocumentSession(id);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(Str(PDFDocument::GetDocumentInfoJson(*session)).find("sizes_pending"), std::string::npos);
}

// The reader opens a PDF page first: the page it shows comes in at once, another when it is
// shown, and the whole-document replies (text, search, saves, edits) bring every page in first,
// so that they answer as after a whole load of the file.
TEST_F(DocumentSessions, PageFirstOpenAnswersAsAWholeLoad) {
    Start();
    std::vector<std::array<int, 4>> pages;
    // The pages take the turns 0, 90, 180 and 270 in rotation and hold 5 to 16 lines, so a page
    // put in the wrong place would change the text or the geometry.
    for (int i = 0; i < 12; ++i) pages.push_back({{595, 842, i % 4 * 90, 5 + i}});
    std::vector<std::string> paths = {MakePdf("twelve.pdf", pages)};
    const std::string manual = "/usr/share/R/doc/manual/R-intro.pdf";
    if (access(manual.c_str(), R_OK) == 0) paths.push_back(manual);
    else std::printf("%s is missing (r-doc-pdf): the generated file only\n", manual.c_str());
    enum Action { kText, kSearch, kSaveAs, kRotateAndUpdate };
    for (const std::string& path : paths) {
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(path, bytes));
        const VByteBuffer file = VByteBuffer::FromBytes(bytes.data(), uint32_t(bytes.size()));
        // Each action starts from a fresh forced open, because each of them brings in every page
        // and would leave none pending for the next.
        for (Action action : {kText, kSearch, kSaveAs, kRotateAndUpdate}) {
            SCOPED_TRACE(path + ", action " + std::to_string(action));
            // The reference: the same bytes loaded in one go, without a session. Edits made to the
            // session are repeated on it, so that both can be compared at the end.
            VPdfFile whole;
            ASSERT_TRUE(whole.LoadFromBuffer(file, nullptr));
            const SessionReply open(Open(path, "", true));
            ASSERT_TRUE(open.Bool("ok")) << open.Text().substr(0, 200);
            const VString id(open.S("doc_id").c_str());
            EXPECT_EQ(open.Num("page_count"), whole.PageCount());
            VLockGuard guard(PDFDocument::SessionLock());
            DocumentSession* session = PDFDocument::FindDocumentSession(id);
            ASSERT_NE(session, nullptr);
            VPdfFile& pdf = session->pdf;
            ASSERT_TRUE(pdf.HasPendingPages());
            // The open has read page 1, the page it shows, and left others waiting. Without
            // pending pages the rest of this test would prove nothing.
            EXPECT_EQ(pdf.GetPage(0)->pendingEntry, -1);
            // Showing page 5 brings in that page alone.
            const SessionReply shown(PDFDocument::RenderPageJson(id, 5, 400, 0, 0, VString("svg")));
            // The reply rounds to one decimal, which can move a value by up to 0.05; the margin is
            // just above that.
            EXPECT_NEAR(shown.Num("content_w"), whole.GetPage(4)->contentBox.width, 0.051);
            EXPECT_EQ(pdf.GetPage(4)->pendingEntry, -1);
            // Page 6, the direct neighbour, is still waiting, so the drawing did not pull in more
            // than it needed.
            EXPECT_GE(pdf.GetPage(5)->pendingEntry, 0);

            const std::string target = home.File("copy.pdf"), expectedTarget = home.File("expected.pdf");
            std::string got, expected;
            switch (action) {
            case kText:
                got = SessionReply(PDFDocument::GetPageTextJson(id, 0)).S("text");
                expected = pdftest::Text(whole.GetAllText());
                break;
            case kSearch: {
                const SessionReply hits(PDFDocument::SearchInDocumentJson(id, VString("the"), false, false));
                // Room for four hits only. Search still returns the full number, so the totals are
                // compared in full and the pages for the first four at most.
                VPdfSearchHit first[4];
                const int32_t total = whole.Search("the", false, false, first, 4);
                got = std::to_string(int64_t(hits.Num("total_hits")));
                expected = std::to_string(total);
                for (int32_t i = 0; i < std::min(total, 4); ++i) {
                    const VJsonValue* hit = VJsonValue::Item(hits.Get("hits"), uint64_t(i));
                    got += "|" + std::to_string(int64_t(VJsonValue::GetNumber(hit, "page_no", 0)));
                    expected += "|" + std::to_string(first[i].pageIndex + 1);
                }
                break;
            }
            case kSaveAs:
            case kRotateAndUpdate: {
                const bool update = action == kRotateAndUpdate;
                if (update) {
                    // The session call counts pages from 1 and the file's own method from 0, so 9
                    // and 8 mean the same page.
                    EXPECT_TRUE(SessionReply(PDFDocument::RotatePageJson(id, 9, 90, false)).Bool("ok"));
                    EXPECT_TRUE(whole.RotatePage(8, 90));
                }
                const SessionReply saved(update ? PDFDocument::SaveIncrementalDocumentJson(id, V(target))
                                                : PDFDocument::SaveDocumentJson(id, V(target), VString()));
                ASSERT_TRUE(saved.Bool("ok")) << saved.Text();
                // The session has its own modification date, which ends up in the written file.
                // The reference takes it over before it writes, since the two files are compared
                // byte for byte.
                whole.info.modDate = pdf.info.modDate;
                vtest::Bytes written;
                ASSERT_TRUE(vtest::ReadFile(target, written));
                got.assign(written.begin(), written.end());
                // An update is compared with the reference's own update. A Save As without edits
                // is compared with the carried copy that the reference writes to a second file.
                if (update) {
                    expected = pdftest::Bytes(whole.SaveIncremental());
                } else {
                    int64_t size = 0;
                    ASSERT_EQ(whole.WriteCarriedCopy(expectedTarget.c_str(), &size), VPdfFile::kCarryWritten);
                    vtest::Bytes carried;
                    ASSERT_TRUE(vtest::ReadFile(expectedTarget, carried));
                    expected.assign(carried.begin(), carried.end());
                }
                break;
            }
            }
            // Two empty results would be equal, so this makes sure that the action produced
            // something.
            EXPECT_FALSE(got.empty());
            // Compared inside EXPECT_TRUE so that a mismatch prints 200 characters of each side
            // instead of two whole PDF files.
            EXPECT_TRUE(got == expected) << got.substr(0, 200) << "\n" << expected.substr(0, 200);
            // Afterwards the document is the whole load's, apart from the order of its font list.
            EXPECT_FALSE(pdf.HasPendingPages());
            // The session read page 5 ahead of others, so its fonts were met in another order than
            // in a whole load. Sorting them takes out that one permitted difference.
            const std::string model = pdftest::FontsSorted(pdftest::ModelText(pdf).Text());
            const std::string reference = pdftest::FontsSorted(pdftest::ModelText(whole).Text());
            EXPECT_TRUE(model == reference) << pdftest::FirstDifference(reference, model);
        }
    }
}

// The pages left for later come in a few at a time (the bridge's opener lane calls this between
// jobs) until none are left; the document is then the whole load's.
TEST_F(DocumentSessions, PagesLeftForLaterComeInByStep) {
    Start();
    std::vector<std::array<int, 4>> pages;
    for (int i = 0; i < 12; ++i) pages.push_back({{595, 842, 0, 3 + i}});
    const std::string path = MakePdf("steps.pdf", pages);
    const SessionReply open(Open(path));
    ASSERT_TRUE(open.Bool("ok"));
    const VString id(open.S("doc_id").c_str());
    // The step answers true only while pages remain, so the call that reads the last ones already
    // returns false. Of 11 waiting pages it takes 4, 4 and 3, answering true, true, false;
    // counting from 1 includes that last call.
    int32_t steps = 1;
    while (PDFDocument::ImportPendingPagesStep(id, 4)) ++steps;
    EXPECT_EQ(steps, 3) << "11 pages left, 4 a step";
    // With nothing left, a further step is harmless and answers false, and so does an unknown id.
    // A caller can therefore stop on false without asking why.
    EXPECT_FALSE(PDFDocument::ImportPendingPagesStep(id, 4));
    EXPECT_FALSE(PDFDocument::ImportPendingPagesStep(VString("doc_none"), 4));
    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(path, bytes));
    VPdfFile whole;
    ASSERT_TRUE(whole.LoadFromBuffer(VByteBuffer::FromBytes(bytes.data(), uint32_t(bytes.size())), nullptr));
    VLockGuard guard(PDFDocument::SessionLock());
    const VPdfFile& pdf = PDFDocument::FindDocumentSession(id)->pdf;
    EXPECT_FALSE(pdf.HasPendingPages());
    EXPECT_EQ(pdftest::FontsSorted(pdftest::ModelText(pdf).Text()),
              pdftest::FontsSorted(pdftest::ModelText(whole).Text()));
}

TEST_F(DocumentSessions, ViewStateFollowsTheSettings) {
    Start();
    const std::string path = MakePdf("state.pdf", {{{595, 842, 0, 1}}, {{595, 842, 0, 1}}});
    ASSERT_TRUE(SessionReply(Open(path)).Bool("ok"));
    // The path is opened once before its state is stored. The next open, without force, must then
    // report page 2 even though the session already exists.
    ASSERT_TRUE(PDFStore::UpdateViewState(V(path), 2, VString("single"), VString("150"), 90, 1, 12.5f));
    EXPECT_EQ(SessionReply(Open(path)).Num("last_page"), 2);
    AppConfig config = PDFStore::GetConfig();
    // Switches off the memory per document. The stored page 2 must then be ignored, and the page,
    // colour mode and display mode come from the settings.
    config.remember_state_per_document = false;
    config.default_theme = "sepia";
    ASSERT_TRUE(PDFStore::SaveConfig(config));
    const SessionReply r(Open(path));
    EXPECT_EQ(r.Num("last_page"), 1);
    // 2 is the colour mode that the "sepia" theme stands for in the reply.
    EXPECT_EQ(r.Num("color_mode"), 2);
    EXPECT_EQ(r.S("display_mode"), Str(config.default_display_mode));
}

TEST_F(DocumentSessions, EncryptedPdfAndThePasswordBook) {
    VTEST_REQUIRE_SHARED(corpus, "corpus/pdf");
    const std::string file = corpus + "/qpdf/enc-XI-R6,V5,U=view,O=master.pdf";
    Start();
    const SessionReply asked(Open(file));
    ASSERT_TRUE(asked.Parsed());
    EXPECT_TRUE(asked.Bool("password_required"));
    const std::string id = asked.S("doc_id");
    // An open that asks for a password leaves a locked session in the table. The later attempts
    // find it by its path, and that keeps the id the same.
    EXPECT_EQ(PDFDocument::SessionCount(), 1);
    EXPECT_EQ(SessionReply(Open(file, "wrong")).S("doc_id"), id);
    const SessionReply opened(Open(file, "view"));
    ASSERT_TRUE(opened.Bool("ok"));
    EXPECT_EQ(opened.S("doc_id"), id);
    EXPECT_TRUE(opened.Bool("is_encrypted"));
    // Open again: the same session without a reload.
    EXPECT_EQ(SessionReply(Open(file)).S("doc_id"), id);
    EXPECT_TRUE(PDFDocument::CloseDocument(V(id)));
    EXPECT_EQ(PDFDocument::SessionCount(), 0);

    // With a matching password in the book, an open without a password succeeds at once. The book
    // holds "master" here, while the open further up used "view", so either of the file's two
    // passwords will do.
    ASSERT_TRUE(PDFStore::AddPassword(VString("book"), VString("master"), nullptr));
    const SessionReply fromBook(Open(file));
    ASSERT_TRUE(fromBook.Bool("ok")) << fromBook.Text().substr(0, 200);
    // The earlier session was closed, and its id is not given out again for the same path.
    EXPECT_NE(fromBook.S("doc_id"), id);
    VLockGuard guard(PDFDocument::SessionLock());
    const DocumentSession* s = PDFDocument::FindDocumentSession(V(fromBook.S("doc_id")));
    ASSERT_NE(s, nullptr);
    // The session keeps the password that worked, although the caller gave none.
    EXPECT_EQ(Str(s->password), "master");
}

// qpdf's report of a file's encryption, opened with password.
std::string QpdfEncryption(const std::string& path, const std::string& password) {
    const vtest::ToolResult r = vtest::RunTool({"qpdf", "--show-encryption", "--password=" + password, path});
    EXPECT_EQ(r.exitCode, 0) << path << ": " << r.err;
    return std::string(r.out.begin(), r.out.end());
}

// Save As of an encrypted file keeps its encryption: the same handler, revision, key length,
// permissions and both passwords, as qpdf reports them for the file and for the copy, whichever of
// the two passwords opened it. A password given for the save replaces them.
TEST_F(DocumentSessions, SaveAsKeepsTheFilesEncryption) {
    VTEST_REQUIRE_TOOL("qpdf");
    Start();
    const std::string plain = MakePdf("plain.pdf", {{300, 400, 0, 3}, {300, 400, 0, 2}});
    struct Scheme {
        const char* name;
        // The first argument is the key length and the rest are options for that length. They go
        // between the two passwords and the "--" that ends qpdf's encryption options.
        std::vector<std::string> args;
    } schemes[] = {
        {"AES-256 R6", {"256", "--print=none", "--modify=none", "--extract=n"}},
        {"AES-256 R6 clear metadata", {"256", "--modify=annotate", "--cleartext-metadata"}},
        {"AES-128", {"128", "--use-aes=y", "--print=low", "--modify=form"}},
        {"RC4-128", {"128", "--use-aes=n", "--extract=n", "--modify=none"}},
        {"RC4-40", {"40", "--print=n", "--modify=n", "--extract=n", "--annotate=n"}},
    };
    // Each pair of scheme and password gets its own number and files. The file enc1.pdf is
    // therefore the AES-256 one, which the last part of the test opens again.
    int n = 0;
    for (const Scheme& scheme : schemes) {
        for (const char* opener : {"u-pw", "o-pw"}) {
            SCOPED_TRACE(std::string(scheme.name) + " opened with " + opener);
            const std::string input = home.File("enc" + std::to_string(++n) + ".pdf");
            // qpdf refuses to write RC4 files unless weak encryption is allowed; for the AES-256
            // schemes the option changes nothing.
            std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto", "--encrypt", "u-pw", "o-pw"};
            argv.insert(argv.end(), scheme.args.begin(), scheme.args.end());
            argv.insert(argv.end(), {"--", plain, input});
            const vtest::ToolResult made = vtest::RunTool(argv);
            ASSERT_EQ(made.exitCode, 0) << made.err;
            const SessionReply opened(Open(input, opener));
            ASSERT_TRUE(opened.Bool("ok")) << opened.Text().substr(0, 200);
            const std::string copy = home.File("copy" + std::to_string(n) + ".pdf");
            const SessionReply saved(
                PDFDocument::SaveDocumentJson(V(opened.S("doc_id")), V(copy), VString()));
            ASSERT_TRUE(saved.Bool("ok")) << saved.Text();
            for (const char* password : {"u-pw", "o-pw"})
                EXPECT_EQ(QpdfEncryption(copy, password), QpdfEncryption(input, password)) << password;
            // Equal reports show the same settings, but not that the content can be read with
            // them. The check makes qpdf go through the copy's structure and decode its streams.
            const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", "--password=u-pw", copy});
            EXPECT_EQ(check.exitCode, 0) << std::string(check.out.begin(), check.out.end()) << check.err;
            PDFDocument::CloseAllDocuments();
        }
    }
    // A password chosen for the save is what protects the copy.
    const SessionReply opened(Open(home.File("enc1.pdf"), "u-pw"));
    ASSERT_TRUE(opened.Bool("ok"));
    const std::string copy = home.File("new-password.pdf");
    ASSERT_TRUE(
        SessionReply(PDFDocument::SaveDocumentJson(V(opened.S("doc_id")), V(copy), V("fresh"))).Bool("ok"));
    const std::string fresh = QpdfEncryption(copy, "fresh");
    EXPECT_NE(fresh.find("User password = fresh"), std::string::npos);
    // A new password gets AES-256 (revision 6), not RC4.
    EXPECT_NE(fresh.find("R = 6"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("stream encryption method: AESv3"), std::string::npos) << fresh;
}

// Save As of an edited encrypted manual carries the file as an unencrypted one is carried: its
// embedded fonts, pictures, words and pages stay (carry_check.py against the plain manual:
// qpdf --check, pdffonts, pdfimages -list, pdftotext and renderings), and
// the copy keeps the file's encryption as qpdf reports it; with a password chosen for the save,
// the same carried pages under the new password.
TEST_F(DocumentSessions, SaveAsOfAnEncryptedFileCarriesItsPages) {
    for (const char* tool : {"qpdf", "pdffonts", "pdfimages", "pdftotext", "pdftoppm", "pdfinfo"})
        VTEST_REQUIRE_TOOL(tool);
    const std::string guide = "/usr/share/texlive/texmf-dist/doc/latex/base/usrguide.pdf";
    if (access(guide.c_str(), R_OK) != 0) GTEST_SKIP() << guide << " is missing (texlive-latex-base-doc)";
    Start();
    const std::string check =
        std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/carry_check.py";
    const std::string plain = home.File("guide.pdf");
    // Only the first four pages are used, and this plain extract is both the source of the
    // encrypted files and the reference the copies are checked against.
    ASSERT_EQ(vtest::RunTool({"qpdf", guide, "--pages", guide, "1-4", "--", plain}).exitCode, 0);
    // Gives an empty string when the check passes and the tool's output when it fails, so
    // comparing with "" prints the reason. Page p of the copy is set against page p of the plain
    // file.
    const auto carried = [&](const std::string& out, const std::string& password) {
        std::vector<std::string> argv = {"/usr/bin/python3", check, out, "--password", password};
        for (int p = 1; p <= 4; ++p) argv.push_back(plain + ":" + std::to_string(p));
        const vtest::ToolResult r = vtest::RunTool(argv);
        return r.exitCode == 0 ? std::string() : std::string(r.out.begin(), r.out.end()) + r.err;
    };
    const std::vector<std::pair<const char*, std::vector<std::string>>> schemes = {
        {"AES-256", {"256", "--print=low", "--modify=none"}},
        {"RC4-128", {"128", "--use-aes=n", "--extract=n"}},
    };
    int n = 0;
    for (const auto& [name, args] : schemes) {
        SCOPED_TRACE(name);
        const std::string input = home.File("locked" + std::to_string(++n) + ".pdf");
        std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto", "--encrypt", "u-pw", "o-pw"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--", plain, input});
        ASSERT_EQ(vtest::RunTool(argv).exitCode, 0);
        // An empty string keeps the file's own encryption and "fresh" replaces it, so each scheme
        // is saved both ways.
        for (const char* chosen : {"", "fresh"}) {
            const SessionReply opened(Open(input, "u-pw"));
            ASSERT_TRUE(opened.Bool("ok")) << opened.Text().substr(0, 200);
            const VString id = V(opened.S("doc_id"));
            // The note makes this a save of an edited document rather than of an untouched one. It
            // goes through the same way of saving as a user's change would.
            ASSERT_TRUE(SessionReply(PDFDocument::AddAnnotationJson(id, 1, 0, 560, 20, 20, 20, VString(),
                                                                    VString(), VString("kept note")))
                            .Bool("ok"));
            const std::string copy = home.File("copy" + std::to_string(n) + chosen + ".pdf");
            ASSERT_TRUE(SessionReply(PDFDocument::SaveDocumentJson(id, V(copy), V(chosen))).Bool("ok"));
            // The password that opens the copy: the chosen one if there is one, and otherwise the
            // file's user password, which has to work still.
            const std::string password = *chosen ? chosen : "u-pw";
            EXPECT_EQ(carried(copy, password), "");
            if (*chosen == 0) {
                for (const char* pw : {"u-pw", "o-pw"})
                    EXPECT_EQ(QpdfEncryption(copy, pw), QpdfEncryption(input, pw)) << pw;
            } else {
                EXPECT_NE(QpdfEncryption(copy, "fresh").find("R = 6"), std::string::npos);
            }
            PDFDocument::CloseAllDocuments();
        }
    }
    // The AES-256 manual's information holds empty strings (/Subject, /Keywords), stored as one
    // block of padding after the vector: an update in place carries them instead of refusing.
    const std::string inPlace = home.File("in-place.pdf");
    std::filesystem::copy_file(home.File("locked1.pdf"), inPlace);
    const SessionReply opened(Open(inPlace, "u-pw"));
    ASSERT_TRUE(opened.Bool("ok"));
    ASSERT_TRUE(SessionReply(PDFDocument::AddAnnotationJson(V(opened.S("doc_id")), 1, 0, 560, 20, 20, 20,
                                                            VString(), VString(), VString("in place")))
                    .Bool("ok"));
    // An empty target means the document's own path, so the update goes onto the end of the file
    // that was opened.
    const SessionReply saved(PDFDocument::SaveIncrementalDocumentJson(V(opened.S("doc_id")), VString()));
    EXPECT_TRUE(saved.Bool("ok")) << saved.Text();
    const vtest::ToolResult checked = vtest::RunTool({"qpdf", "--check", "--password=u-pw", inPlace});
    EXPECT_EQ(checked.exitCode, 0) << std::string(checked.out.begin(), checked.out.end());
    EXPECT_EQ(carried(inPlace, "u-pw"), "");
}

// Save in place of an encrypted file appends an update encrypted as the file is: the file keeps
// its bytes, its encryption as qpdf reports it for both passwords, and passes qpdf's check; the
// added annotation's text reads back through qpdf's decryption.
TEST_F(DocumentSessions, SaveInPlaceKeepsTheFilesEncryption) {
    VTEST_REQUIRE_TOOL("qpdf");
    Start();
    const std::string plain = MakePdf("plain.pdf", {{300, 400, 0, 3}, {300, 400, 0, 2}});
    const std::vector<std::vector<std::string>> schemes = {
        {"256", "--print=none", "--modify=none", "--extract=n"},
        {"128", "--use-aes=y", "--print=low", "--modify=form"},
        {"128", "--use-aes=n", "--extract=n", "--modify=none"},
        {"40", "--print=n", "--modify=n", "--extract=n", "--annotate=n"},
    };
    int n = 0;
    for (const std::vector<std::string>& scheme : schemes) {
        SCOPED_TRACE(scheme[0] + " " + scheme[1]);
        const std::string file = home.File("inplace" + std::to_string(++n) + ".pdf");
        std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto", "--encrypt", "u-pw", "o-pw"};
        argv.insert(argv.end(), scheme.begin(), scheme.end());
        argv.insert(argv.end(), {"--", plain, file});
        ASSERT_EQ(vtest::RunTool(argv).exitCode, 0);
        // Taken before the document is opened, as the save changes this very file and there is no
        // other copy to compare with afterwards.
        const std::string userBefore = QpdfEncryption(file, "u-pw"),
                          ownerBefore = QpdfEncryption(file, "o-pw");
        vtest::Bytes before;
        ASSERT_TRUE(vtest::ReadFile(file, before));

        const SessionReply opened(Open(file, "u-pw"));
        ASSERT_TRUE(opened.Bool("ok")) << opened.Text().substr(0, 200);
        const VString doc = V(opened.S("doc_id"));
        ASSERT_TRUE(SessionReply(PDFDocument::AddAnnotationJson(doc, 1, 0, 20, 20, 60, 20, VString(),
                                                                VString(), VString("secret note")))
                        .Bool("ok"));
        const SessionReply saved(PDFDocument::SaveIncrementalDocumentJson(doc, VString()));
        ASSERT_TRUE(saved.Bool("ok")) << saved.Text();
        EXPECT_TRUE(saved.Bool("incremental"));

        vtest::Bytes after;
        ASSERT_TRUE(vtest::ReadFile(file, after));
        // Asserted, because the prefix comparison and the cut of the tail below both need the file
        // to be at least as long as before.
        ASSERT_GT(after.size(), before.size());
        // The old bytes must be an exact prefix of the new file: an incremental update only adds
        // at the end.
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
        // The new text is not in the file in the clear.
        const std::string tail(after.begin() + long(before.size()), after.end());
        EXPECT_EQ(tail.find("secret note"), std::string::npos);
        // The appended trailer must name the encryption again, since a reader starts from the
        // newest trailer and would otherwise take the strings for plain text.
        EXPECT_NE(tail.find("/Encrypt"), std::string::npos);
        EXPECT_EQ(QpdfEncryption(file, "u-pw"), userBefore);
        EXPECT_EQ(QpdfEncryption(file, "o-pw"), ownerBefore);
        const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", "--password=u-pw", file});
        EXPECT_EQ(check.exitCode, 0) << std::string(check.out.begin(), check.out.end()) << check.err;
        const std::string clear = home.File("clear" + std::to_string(n) + ".pdf");
        // Decrypted and written in qpdf's readable form, the note must appear as plain text. This
        // shows that it was encrypted with the file's key and not merely made unreadable.
        ASSERT_EQ(vtest::RunTool({"qpdf", "--password=u-pw", "--decrypt", "--qdf", file, clear}).exitCode, 0);
        vtest::Bytes decrypted;
        ASSERT_TRUE(vtest::ReadFile(clear, decrypted));
        EXPECT_NE(std::string(decrypted.begin(), decrypted.end()).find("(secret note)"), std::string::npos);
        PDFDocument::CloseAllDocuments();

        // Opened again with the owner password, the saved file takes a second update.
        const SessionReply again(Open(file, "o-pw"));
        ASSERT_TRUE(again.Bool("ok")) << again.Text().substr(0, 200);
        ASSERT_TRUE(SessionReply(PDFDocument::AddAnnotationJson(V(again.S("doc_id")), 2, 0, 30, 30, 60, 20,
                                                                VString(), VString(), VString("second")))
                        .Bool("ok"));
        ASSERT_TRUE(SessionReply(PDFDocument::SaveIncrementalDocumentJson(V(again.S("doc_id")), VString()))
                        .Bool("ok"));
        EXPECT_EQ(QpdfEncryption(file, "u-pw"), userBefore);
        const vtest::ToolResult second = vtest::RunTool({"qpdf", "--check", "--password=u-pw", file});
        EXPECT_EQ(second.exitCode, 0) << std::string(second.out.begin(), second.out.end()) << second.err;
        PDFDocument::CloseAllDocuments();
    }
}

// Save As of an edited PDF carries the file's own pages: every embedded font, picture, outline
// item and word stays (carry_check.py, as for the tool box), only the edits change, and a password
// chosen for the save encrypts the carried copy.
TEST_F(DocumentSessions, SaveAsCarriesTheFileWithItsEdits) {
    for (const char* tool : {"qpdf", "pdffonts", "pdfimages", "pdftotext", "pdftoppm", "pdfinfo", "mutool"})
        VTEST_REQUIRE_TOOL(tool);
    const std::string guide = "/usr/share/texlive/texmf-dist/doc/latex/base/usrguide.pdf";
    if (access(guide.c_str(), R_OK) != 0) GTEST_SKIP() << guide << " is missing (texlive-latex-base-doc)";
    Start();
    const std::string check =
        std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/carry_check.py";
    const SessionReply opened(Open(guide));
    ASSERT_TRUE(opened.Bool("ok")) << opened.Text().substr(0, 200);
    const VString id = V(opened.S("doc_id"));
    const int pages = int(opened.Num("page_count"));
    // The test deletes page 3 and afterwards looks at the first three pages of what is left, so
    // the guide has to be long enough for both.
    ASSERT_GE(pages, 5);
    ASSERT_TRUE(SessionReply(PDFDocument::AddAnnotationJson(id, 1, 0, 400, 60, 40, 20, VString("#ff0000"),
                                                            VString("me"), VString("carried note")))
                    .Bool("ok"));
    ASSERT_TRUE(SessionReply(PDFDocument::DeletePageJson(id, 3)).Bool("ok"));
    const std::string copy = home.File("edited.pdf");
    const SessionReply saved(PDFDocument::SaveDocumentJson(id, V(copy), VString()));
    ASSERT_TRUE(saved.Bool("ok")) << saved.Text();
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    // The size in the reply must be that of the finished file on disk.
    EXPECT_EQ(saved.Num("file_size"), double(st.st_size));
    std::vector<std::string> argv = {"/usr/bin/python3", check, copy};
    // The copy's pages are set against the guide's in order, leaving out the deleted page 3: page
    // 3 of the copy belongs to page 4 of the guide.
    for (int p = 1; p <= pages; ++p)
        if (p != 3) argv.push_back(guide + ":" + std::to_string(p));
    const vtest::ToolResult carried = vtest::RunTool(argv);
    EXPECT_EQ(carried.exitCode, 0) << std::string(carried.out.begin(), carried.out.end()) << carried.err;
    // The outline is the file's own, every item kept.
    auto outline = [](const std::string& pdf) {
        const vtest::ToolResult r = vtest::RunTool({"mutool", "show", pdf, "outline"});
        return std::string(r.out.begin(), r.out.end());
    };
    const std::string own = outline(guide);
    EXPECT_FALSE(own.empty());
    const std::string kept = outline(copy);
    // Each outline item is one line of the listing, so equal line counts mean that no item was
    // lost, not even one that pointed at the deleted page. The listing of the guide was checked
    // above not to be empty.
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), std::count(own.begin(), own.end(), '\n'));
    PDFDocument::CloseAllDocuments();

    // Opened again: the note is there; then a page turned and a password chosen for the save.
    const SessionReply again(Open(copy));
    ASSERT_TRUE(again.Bool("ok"));
    EXPECT_EQ(again.Num("page_count"), pages - 1);
    EXPECT_EQ(again.Num("annot_total"), 1) << again.Text().substr(0, 300);
    const VString second = V(again.S("doc_id"));
    // A second edit on the saved copy, so that the carried file is itself carried once more, this
    // time with a password.
    ASSERT_TRUE(SessionReply(PDFDocument::RotatePageJson(second, 2, 90, false)).Bool("ok"));
    const std::string locked = home.File("locked.pdf");
    ASSERT_TRUE(SessionReply(PDFDocument::SaveDocumentJson(second, V(locked), V("pw"))).Bool("ok"));
    const vtest::ToolResult qcheck = vtest::RunTool({"qpdf", "--check", "--password=pw", locked});
    EXPECT_EQ(qcheck.exitCode, 0) << std::string(qcheck.out.begin(), qcheck.out.end());
    const vtest::ToolResult info = vtest::RunTool({"pdfinfo", "-upw", "pw", "-f", "1", "-l", "3", locked});
    const std::string infoText(info.out.begin(), info.out.end());
    EXPECT_NE(infoText.find("Encrypted:       yes"), std::string::npos) << infoText;
    // The text follows the column layout of pdfinfo, including its spaces. The turned page has to
    // be page 2 and no other.
    EXPECT_NE(infoText.find("Page    2 rot:   90"), std::string::npos) << infoText;
    // Collects the first column of the pdffonts table. The search for "---" skips the heading, and
    // each newline after the ruled line starts a font's row. The names are sorted because the
    // order of the rows is not what is tested.
    auto fonts = [](const std::vector<std::string>& args) {
        const vtest::ToolResult r = vtest::RunTool(args);
        std::string text(r.out.begin(), r.out.end());
        std::vector<std::string> names;
        for (size_t at = text.find('\n', text.find("---")); at != std::string::npos && at + 1 < text.size();
             at = text.find('\n', at + 1))
            names.push_back(text.substr(at + 1, text.find(' ', at + 1) - at - 1));
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(fonts({"pdffonts", "-upw", "pw", locked}), fonts({"pdffonts", copy}));
}

TEST_F(DocumentSessions, TableHoldsTwentyFourAndEvictsTheOldestClean) {
    Start();
    std::vector<std::string> ids;
    // Fills the table exactly. Each file is written with its own name, since a path that is open
    // already would answer from its session and take no new slot.
    for (int i = 0; i < PDFDocument::kMaxSessions; ++i) {
        const SessionReply r(Open(Write("t" + std::to_string(i) + ".txt", "text " + std::to_string(i))));
        ASSERT_TRUE(r.Bool("ok")) << r.Text().substr(0, 200);
        ids.push_back(r.S("doc_id"));
    }
    // The number after "doc_" goes up by one with each new document.
    EXPECT_EQ(ids[1], "doc_" + std::to_string(std::stoi(ids[0].substr(4)) + 1));
    // Sets all listed sessions to one state and the one at index except to the opposite; -1
    // matches no index, so all become equal. Ids that are no longer in the table are passed over.
    // It takes the lock itself, because it writes to live sessions.
    auto setDirty = [&](bool dirty, int except) {
        VLockGuard guard(PDFDocument::SessionLock());
        for (int i = 0; i < int(ids.size()); ++i) {
            DocumentSession* s = PDFDocument::FindDocumentSession(V(ids[i]));
            if (s) s->is_dirty = i == except ? !dirty : dirty;
        }
    };
    // The clean one is deliberately not the oldest: ids[0] is older but has unsaved changes. The
    // session to go must therefore be ids[2], and the two page requests below tell the cases
    // apart.
    setDirty(true, 2);  // only the third is clean
    const SessionReply r25(Open(Write("t24.txt", "twenty-five")));
    ASSERT_TRUE(r25.Bool("ok"));
    EXPECT_EQ(PDFDocument::SessionCount(), 24);
    EXPECT_FALSE(SessionReply(PDFDocument::GetPageTextJson(V(ids[2]), 1)).Bool("ok"));
    EXPECT_TRUE(SessionReply(PDFDocument::GetPageTextJson(V(ids[0]), 1)).Bool("ok"));
    EXPECT_TRUE(PDFDocument::HasUnsavedDocuments());

    // The newcomer takes the place of the session that went. Left out of the list it would stay
    // clean, and the next open would remove it instead of being refused.
    ids[2] = r25.S("doc_id");
    setDirty(true, -1);
    const SessionReply refused(Open(Write("t25.txt", "twenty-six")));
    EXPECT_FALSE(refused.Bool("ok"));
    EXPECT_EQ(refused.S("error"), "已打开标签页均包含未保存修改，请先另存或关闭部分标签页");
    // The refused open neither took a slot nor cost an open document its place.
    EXPECT_EQ(PDFDocument::SessionCount(), 24);

    // The counter starts at 101, so doc_1 is an id that no document ever had.
    const SessionReply unknown(PDFDocument::RenderPageJson(VString("doc_1"), 1, 800, 0, 0, VString("svg")));
    EXPECT_EQ(unknown.S("error"), "文档会话不存在");
    EXPECT_FALSE(PDFDocument::CloseDocument(VString("doc_1")));
    // This session is still marked as changed, yet closing it succeeds: only making room for
    // another document spares unsaved ones.
    EXPECT_TRUE(PDFDocument::CloseDocument(V(ids[5])));
    EXPECT_EQ(PDFDocument::SessionCount(), 23);
    EXPECT_EQ(SessionReply(PDFDocument::GetThumbnailsJson(V(ids[5]), 1, 1, 0)).S("error"), "文档会话不存在");
    EXPECT_TRUE(SessionReply(Open(home.File("t25.txt"))).Bool("ok"));  // the freed slot takes it
}

TEST_F(DocumentSessions, PathsThatAreNotRegularFilesAnswerWithoutBlocking) {
    Start();
    // Opening a pipe for reading normally waits until something opens it for writing, and here
    // nothing does. If the path were opened before its type was known, the test would hang instead
    // of failing.
    const std::string fifo = home.File("pipe.pdf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string toFifo = home.File("to-pipe.pdf"), toZero = home.File("to-zero.pdf");
    ASSERT_EQ(symlink(fifo.c_str(), toFifo.c_str()), 0);
    // /dev/zero never ends, so reading it as a document would not finish. The links show that the
    // type of the target counts, as the names themselves look like ordinary PDFs.
    ASSERT_EQ(symlink("/dev/zero", toZero.c_str()), 0);
    for (const std::string& path : {fifo, toFifo, toZero, std::string("/dev/zero"), home.Path()}) {
        const SessionReply r(Open(path));
        ASSERT_TRUE(r.Parsed());
        EXPECT_FALSE(r.Bool("ok"));
        // The message begins with a fixed text, so only the prefix is compared. The directory in
        // the list gets the same answer as the pipe and the device.
        EXPECT_EQ(r.S("error").rfind("找不到文件: ", 0), 0u) << path << " " << r.S("error");
    }
    EXPECT_EQ(SessionReply(Open("")).S("error"), "文件路径不能为空");
    // A network path is refused with a message of its own, not with the one for a file that was
    // not found.
    EXPECT_EQ(SessionReply(Open("//server/share/a.pdf")).S("error"), "不支持远程共享路径或系统保留设备名");
    // A failed first load leaves no session behind.
    EXPECT_EQ(SessionReply(Open(Write("junk.epub", "not a zip"))).S("error"), "解析 ePub 电子书归档失败");
    // None of the refused paths has left a session either, in contrast to a file that waits for
    // its password, which does take a slot.
    EXPECT_EQ(PDFDocument::SessionCount(), 0);
}

// Several threads render, search and read text on several sessions while another opens and
// closes documents; every reply stays whole.
class SessionThreads : public DocumentSessions {};

TEST_F(SessionThreads, ConcurrentRequestsKeepRepliesWhole) {
    Start();
    std::vector<VString> ids;
    // Three sessions shared by four threads, so that requests of different kinds meet on the same
    // document. The page counts and sizes differ within each file.
    for (int i = 0; i < 3; ++i) {
        const SessionReply r(
            Open(MakePdf("s" + std::to_string(i) + ".pdf", {{{595, 842, 0, 20}}, {{612, 792, 0, 5}}})));
        ASSERT_TRUE(r.Bool("ok"));
        ids.push_back(VString(r.S("doc_id").c_str()));
    }
    const std::string extra = Write("extra.txt", "extra words");
    std::vector<std::thread> threads;
    // One counter for each thread, sized before the first thread starts: no two threads write the
    // same element and the vector does not move while they run.
    std::vector<int> failures(5, 0);
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied, because the loop goes on changing it; the rest is shared by
        // reference and lives until the threads are joined.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 6; ++k) {
                // Shifts by one document each round, so every thread visits each session twice in
                // its six rounds, and threads 0 and 3 always ask for the same one together.
                const VString& id = ids[size_t((t + k) % 3)];
                VString replies[] = {
                    PDFDocument::RenderPageJson(id, 1 + k % 2, 300, 0, t % 4, VString("svg")),
                    PDFDocument::GetThumbnailsJson(id, 1, 2, 0), PDFDocument::GetPageTextJson(id, 0),
                    PDFDocument::SearchInDocumentJson(id, VString("word"), false, false),
                    PDFDocument::GetOpenTabsJson()};
                // The tabs reply has no object at its root, so the plain parser is used for all of
                // them. A reply mixed up by another thread would as a rule no longer parse.
                for (const VString& text : replies) {
                    VJsonDocument doc;
                    if (doc.Parse(text.Data()) != 0) ++failures[size_t(t)];
                }
            }
        });
    }
    // Keeps adding a fourth session and removing it while the others work on theirs. The table
    // stays far below its limit, so none of the three shared sessions has to make room.
    threads.emplace_back([&] {
        for (int k = 0; k < 6; ++k) {
            const SessionReply r(Open(extra));
            // A failed close counts too: no other thread touches this document, so it has to be
            // there still.
            if (!r.Bool("ok") || !PDFDocument::CloseDocument(V(r.S("doc_id")))) ++failures[4];
        }
    });
    // All threads are joined before the counters are read, which makes reading them without a lock
    // correct.
    for (std::thread& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
