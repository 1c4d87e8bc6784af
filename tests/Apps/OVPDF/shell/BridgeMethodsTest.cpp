// The bridge methods through the web shell's dispatcher, as the page calls them: argument
// defaults, the settings merge, store records, host calls and refusals. Jobs and edits reach
// stand-ins that record their arguments; every reply must be JSON that python's parser accepts.
#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/store/StoreFixture.h"
#include "Apps/OVPDF/shell/PDFBridge.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "velmor/VelmorUI/UIWeb/VFileDialog.h"
#include "velmor/VelmorUI/UIWeb/VI18n.h"
#include "VelmorUI/UIWeb/WebShellFixture.h"
#include "support/TestSupport.h"
#include "tests/File/Document/VPdfFile/PdfTestFiles.h"

#include <cstdio>

#include <glib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// What the stand-ins were called with, as text.
std::vector<std::string> g_stubCalls;

using vtest::Str;

// Records the three arguments as one line of text and answers with a fixed session id. No file is
// opened, so "doc_1" names no real session, and a test that needs a real document has to open it
// through PDFDocument instead.
VString StubOpen(const VString& path, const VString& password, bool force) {
    g_stubCalls.push_back("open " + Str(path) + " pw=" + Str(password) + " force=" + (force ? "1" : "0"));
    return "{\"ok\":true,\"doc_id\":\"doc_1\"}";
}
// A device scale as the calls below list it: "x1.5".
std::string ScaleText(float scale) {
    // "%g" drops trailing zeros, so 2.0 is listed as "x2" and 1.5 as "x1.5". The expected strings
    // in the test tables depend on that form; std::to_string would give "2.000000".
    char text[32];
    std::snprintf(text, sizeof text, "x%g", double(scale));
    return text;
}
// Lists the arguments in parameter order, separated by spaces: document, page, width, rotation,
// colour mode, render mode, scale. A request with only a doc_id therefore reads "render d 1 800 0
// 0 svg x2", which shows the defaults the bridge filled in.
VString StubRender(const VString& doc, int32_t page, int32_t width, int32_t rotation, int32_t color,
                   const VString& mode, float scale) {
    g_stubCalls.push_back("render " + Str(doc) + " " + std::to_string(page) + " " + std::to_string(width) +
                          " " + std::to_string(rotation) + " " + std::to_string(color) + " " + Str(mode) +
                          " " + ScaleText(scale));
    return "{\"ok\":true}";
}
// Same scheme as StubRender: document, first page, count, colour mode, scale, so the default
// request reads "thumbs d 1 20 0 x2".
VString StubThumbs(const VString& doc, int32_t start, int32_t count, int32_t color, float scale) {
    g_stubCalls.push_back("thumbs " + Str(doc) + " " + std::to_string(start) + " " + std::to_string(count) +
                          " " + std::to_string(color) + " " + ScaleText(scale));
    return "{\"ok\":true}";
}
// The two flags are written side by side without a space, match case first: "10" means match case
// on and whole word off.
VString StubSearch(const VString& doc, const VString& keyword, bool matchCase, bool wholeWord) {
    g_stubCalls.push_back("search " + Str(doc) + " " + Str(keyword) + " " + (matchCase ? "1" : "0") +
                          (wholeWord ? "1" : "0"));
    return "{\"ok\":true}";
}
// Records nothing, so a call that reaches it leaves no entry in g_stubCalls. The saveDocument
// requests below end in a cancelled dialog and are judged by the dialog's default name.
VString StubSave(const VString&, const VString&, const VString&) { return "{\"ok\":true}"; }
// An absent save_as arrives as an empty string and leaves the line ending in a space,
// "saveIncremental d ". The expected text has to keep that space.
VString StubSaveIncremental(const VString& doc, const VString& saveAs) {
    g_stubCalls.push_back("saveIncremental " + Str(doc) + " " + Str(saveAs));
    return "{\"ok\":true}";
}
// Reports failure and leaves the output string untouched.
bool StubReload(VString&) { return false; }
// The arguments are recorded as the JSON text the bridge handed over, so a test can see whether
// the page's request was passed on unchanged. The output path comes last, and "out=" with nothing
// after it means the operation ran without one.
VString StubToolbox(const VString& op, const VString& args, const VString& output) {
    g_stubCalls.push_back("toolbox " + Str(op) + " " + Str(args) + " out=" + Str(output));
    return "{\"ok\":true,\"compared\":true}";
}
VString StubOutline(const VString& doc) {
    g_stubCalls.push_back("outline " + Str(doc));
    return "{\"ok\":true,\"outlines\":[]}";
}
// Reports no unsaved work, so a close has nothing to wait for on account of the documents.
bool StubUnsaved() { return false; }
void StubCloseAll() {}

// Filled by position: the order has to follow the member order of PDFBridgeDocumentCalls, and the
// eleventh entry is left null. The table is constant and outlives each test, so the bridge may
// hold its address until TearDown takes it away.
const PDFBridgeDocumentCalls kFakeDocuments = {StubOpen,    StubRender,          StubThumbs, StubSearch,
                                               StubSave,    StubSaveIncremental, StubReload, StubToolbox,
                                               StubUnsaved, StubCloseAll,        nullptr,    StubOutline};

// The last figure is the all-pages flag, so "rotate d 1 -90 1" still carries the default page 1
// beside it.
VString StubRotate(const VString& doc, int32_t page, int32_t delta, bool all) {
    g_stubCalls.push_back("rotate " + Str(doc) + " " + std::to_string(page) + " " + std::to_string(delta) +
                          " " + (all ? "1" : "0"));
    return "{\"ok\":true}";
}
VString StubDeletePage(const VString& doc, int32_t page) {
    g_stubCalls.push_back("deletePage " + Str(doc) + " " + std::to_string(page));
    return "{\"ok\":true}";
}
// The page is recorded as received. It matters here because this method's default is 0, while the
// other page-based edits in the test table default to 1.
VString StubListAnnots(const VString& doc, int32_t page) {
    g_stubCalls.push_back("listAnnots " + Str(doc) + " " + std::to_string(page));
    return "{\"ok\":true,\"annots\":[]}";
}
// std::to_string prints floats with six decimals, so a coordinate of 10 reads "10.000000". The
// bars between colour, author and contents keep empty strings visible: "||" means that all three
// were empty.
VString StubAddAnnot(const VString& doc, int32_t page, int32_t type, float x, float y, float w, float h,
                     const VString& color, const VString& author, const VString& contents) {
    g_stubCalls.push_back("addAnnot " + Str(doc) + " " + std::to_string(page) + " " + std::to_string(type) +
                          " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                          std::to_string(h) + " " + Str(color) + "|" + Str(author) + "|" + Str(contents));
    return "{\"ok\":true}";
}
// Colour and contents are split by a bar, so an update that sends contents alone reads "a1 |x",
// with an empty colour before the bar.
VString StubUpdateAnnot(const VString& doc, int32_t page, const VString& id, const VString& color,
                        const VString& contents) {
    g_stubCalls.push_back("updateAnnot " + Str(doc) + " " + std::to_string(page) + " " + Str(id) + " " +
                          Str(color) + "|" + Str(contents));
    return "{\"ok\":true}";
}
VString StubDeleteAnnot(const VString& doc, int32_t page, const VString& id) {
    g_stubCalls.push_back("deleteAnnot " + Str(doc) + " " + std::to_string(page) + " " + Str(id));
    return "{\"ok\":true}";
}
VString StubFields(const VString& doc) {
    g_stubCalls.push_back("fields " + Str(doc));
    return "{\"ok\":true}";
}
// Name and value are joined by "=", giving "n=v" for field n and value v.
VString StubSetField(const VString& doc, const VString& name, const VString& value) {
    g_stubCalls.push_back("setField " + Str(doc) + " " + Str(name) + "=" + Str(value));
    return "{\"ok\":true}";
}

// Positional like kFakeDocuments, in the member order of PDFBridgeEditCalls. It is installed
// separately, so a test can drop the edit stubs and keep the document ones.
const PDFBridgeEditCalls kFakeEdits = {StubRotate,      StubDeletePage,  StubListAnnots, StubAddAnnot,
                                       StubUpdateAnnot, StubDeleteAnnot, StubFields,     StubSetField};

// Stands for the application window's side of the bridge. Notifications and requests are appended
// to one list as text, so a test can check which call came, with what arguments and in what order,
// and also that none came at all.
class RecordingHost final : public PDFAppHost {
public:
    void BeginMoveOrResize(int32_t edge) override { calls.push_back("move " + std::to_string(edge)); }
    void Minimize() override { calls.push_back("min"); }
    void ToggleMaximize() override { calls.push_back("max"); }
    // Reads the force flag at the moment of the call, not afterwards, so the recorded text proves
    // that the bridge had set it before asking the host to close.
    bool RequestClose() override {
        calls.push_back(std::string("close force=") + (PDFBridge::IsForceClose() ? "1" : "0"));
        return true;
    }
    void OnPageReady() override { calls.push_back("ready"); }
    bool UsesNativeChrome() override { return false; }
    void OpenExternalUrl(const VString& url) override { calls.push_back("url " + Str(url)); }
    void RevealInExplorer(const VString& path) override { calls.push_back("reveal " + Str(path)); }
    // There is no window behind this host, so code that asks for one gets null.
    VUIWindow* GetWindow() override { return nullptr; }
    // Records the request and then returns launchResult, which lets a test play both a successful
    // and a failed launch.
    bool LaunchInverseSearch(const VString& t, const VString& file, int32_t line) override {
        calls.push_back("inverse " + Str(t) + "|" + Str(file) + "|" + std::to_string(line));
        return launchResult;
    }
    // Wake-ups go to the base class and are left out of the list. Tests compare the whole list
    // with the calls they expect, and a stray wake-up entry would break that comparison.
    void WakeUiThread() override { PDFAppHost::WakeUiThread(); }
    void OnFirstPageShown() override { calls.push_back("page shown"); }
    std::vector<std::string> calls;
    bool launchResult = true;
};

// Keeps the timer alive until Call removes it. Returning G_SOURCE_REMOVE would end it after one
// tick; the loop could then block with nothing to wake it, and the later g_source_remove would
// name a source that is gone.
gboolean Tick(gpointer) { return G_SOURCE_CONTINUE; }

// Runs each test against a fresh store, shell and host. Both stub tables are installed before the
// methods are registered, and TearDown takes everything down again, because the tables, the
// attached host and the language are process-wide and would leak into the next test.
class BridgeMethods : public storetest::StoreTest {
protected:
    void SetUp() override {
        storetest::StoreTest::SetUp();
        Start();
        // The list is a global and still holds whatever the previous test recorded.
        g_stubCalls.clear();
        PDFBridge::SetDocumentCallsForTesting(&kFakeDocuments);
        PDFBridge::SetEditCalls(&kFakeEdits);
        shell_ = new webshelltest::ShellFixture;
        PDFBridge::RegisterMethods(&shell_->shell, &host_);
    }
    void TearDown() override {
        // The bridge is shut down while the shell still exists, since it was registered with that
        // shell. The shell is deleted after that.
        PDFBridge::Shutdown();
        delete shell_;
        PDFBridge::SetDocumentCallsForTesting(nullptr);
        PDFBridge::SetEditCalls(nullptr);
        // host_ is a member of the fixture and dies with it, so the bridge must not keep a pointer
        // to it.
        PDFBridge::AttachHost(nullptr);
        // Some tests switch the language; this returns the process to automatic choice.
        VI18n::SetLanguage(VI18n::kAuto);
        // Every reply of the test is JSON for a real parser too.
        if (!replies_.empty() && vtest::HaveTool("python3")) {
            std::string lines;
            // One reply per line. JSON strings escape line breaks, so a raw one inside a reply
            // would cut it in two and make the parser fail, as it should.
            for (const std::string& r : replies_) lines += r + "\n";
            const vtest::ToolResult check = vtest::RunTool(
                {"/usr/bin/python3", "-c", "import json,sys\nfor l in sys.stdin: json.loads(l)"},
                vtest::Bytes(lines.begin(), lines.end()));
            // json.loads raises on the first bad line and python then exits with a non-zero
            // status. The parser's message is printed with the failure.
            EXPECT_EQ(check.exitCode, 0) << check.err;
        }
        storetest::StoreTest::TearDown();
    }

    // The message that answers the request, once the worker and the pump have delivered it.
    std::string Call(const std::string& method, const std::string& args = "{}") {
        // Ids count up from 1 within a test, so a late message for an earlier request cannot be
        // taken for this one.
        const int64_t id = ++nextId_;
        // The trailing comma belongs to the mark: without it, the search for id 1 would also match
        // id 12.
        const std::string mark = "\"id\":" + std::to_string(id) + ",";
        std::string answer;
        // Some requests are answered while they are being sent, and those replies are in the list
        // Send returns. The loop below is then skipped, so the bridge is not pumped; a dialog
        // waiting from an earlier request stays waiting.
        for (const std::string& m : shell_->Send("{\"t\":\"req\",\"id\":" + std::to_string(id) + ",\"m\":\"" +
                                                 method + "\",\"a\":" + args + "}"))
            if (m.find(mark) != std::string::npos) answer = m;
        // A 5 ms timer that does nothing but wake the main loop. The iteration below may block,
        // and without a regular event it could sleep on although a reply is ready to be pumped.
        const guint tick = g_timeout_add(5, Tick, nullptr);
        // The turn limit turns a lost reply into a failed test instead of a hang: with only the
        // timer firing, 20000 turns of 5 ms are about 100 seconds. The answer then stays empty and
        // the caller's expectation fails.
        for (int turn = 0; answer.empty() && turn < 20000; ++turn) {
            g_main_context_iteration(nullptr, TRUE);
            (void)PDFBridge::Pump(&shell_->shell, true);
            // Messages for other requests are passed over here; the mark picks out this one.
            for (const std::string& m : shell_->Delivered())
                if (m.find(mark) != std::string::npos) answer = m;
        }
        g_source_remove(tick);
        // {"t":"res","id":N,"r":R} -> R
        const size_t r = answer.find("\"r\":");
        if (r != std::string::npos) {
            // Skips the four characters of "r": and drops the message's own closing brace, hence
            // the 5 in the length. From {"t":"res","id":1,"r":{"ok":true}} this leaves
            // {"ok":true}. It relies on the result being the last member of the message.
            const std::string result = answer.substr(r + 4, answer.size() - r - 5);
            replies_.push_back(result);
            return result;
        }
        // A message without a result, such as an error, is returned whole so that a test can look
        // for its code. It is not added to replies_, so python does not check it.
        return answer;
    }

    RecordingHost host_;
    // Created in SetUp and deleted in TearDown, between the bridge's shutdown and the store's own
    // teardown.
    webshelltest::ShellFixture* shell_ = nullptr;
    // The results returned so far, kept for the python check in TearDown.
    std::vector<std::string> replies_;
    int64_t nextId_ = 0;
};

// Used where a reply holds more than the test wants to pin down, such as generated ids or a whole
// state.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// The description of an open document as it stands when asked: a page-first open lists the fonts
// of the pages brought in so far, and a page that comes in later adds its own.
TEST_F(BridgeMethods, DocumentInfoListsTheFontsOfThePagesBroughtIn) {
    EXPECT_TRUE(Has(Call("pdf.getDocumentInfo", "{\"doc_id\":\"doc_none\"}"), "文档会话不存在"));
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Count 2 /Kids [3 0 R 5 0 R] >>");
    // Objects 3 and 5 are the two pages and each takes the next number for its content stream, 4
    // and 6. Both call their font F1 but with a different base font, so the name found in the
    // reply tells which page was read.
    for (int n : {3, 5}) {
        const std::string font = n == 3 ? "/Helvetica" : "/Courier";
        b.AddObject(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F1 << "
                       "/Type /Font /Subtype /Type1 /BaseFont " +
                           font + " >> >> >> /Contents " + std::to_string(n + 1) + " 0 R >>");
        b.AddStream(n + 1, "", "BT /F1 10 Tf 20 100 Td (words) Tj ET");
    }
    b.FinishClassic("/Root 1 0 R");
    const std::string path = home.File("two-fonts.pdf");
    ASSERT_TRUE(vtest::WriteFile(path, b.File()));
    // Opened through PDFDocument itself, because pdf.openDocument would reach StubOpen and return
    // an id with no document behind it.
    const VString opened = PDFDocument::OpenDocumentJson(VString(path.c_str()), VString(), false);
    const VString id = VJsonGetString(opened.Data(), "doc_id");
    // A failed open carries no doc_id. Stopping here prints the reply instead of letting the later
    // checks fail for an unclear reason.
    ASSERT_FALSE(id.IsEmpty()) << opened.Data();
    const std::string ask = "{\"doc_id\":\"" + std::string(id.Data()) + "\"}";
    const std::string before = Call("pdf.getDocumentInfo", ask);
    // Page 2 has not been brought in yet, so its Courier must be absent. Without this half, the
    // check after the render would prove nothing.
    EXPECT_TRUE(Has(before, "Helvetica") && !Has(before, "Courier")) << before.substr(0, 300);
    (void)PDFDocument::RenderPageJson(id, 2, 200, 0, 0, VString("svg"));
    // The same question after page 2 was rendered. The answer has to be built anew, as one kept
    // from the first call would still lack Courier.
    const std::string after = Call("pdf.getDocumentInfo", ask);
    EXPECT_TRUE(Has(after, "Helvetica") && Has(after, "Courier")) << after.substr(0, 300);
    EXPECT_TRUE(Has(after, "\"doc_id\":\"" + std::string(id.Data()) + "\""));
    // The session was opened past the stub table, whose close-all does nothing, so the test closes
    // it itself.
    PDFDocument::CloseAllDocuments();
}

TEST_F(BridgeMethods, RegistersEveryMethodOnce) {
    // 53 names of the bridge, the 7 window methods and the update check.
    EXPECT_EQ(shell_->shell.MethodCount(), 62);
    // Call finds no result in the answer to an unknown method and returns the message whole, error
    // code included.
    EXPECT_TRUE(Has(Call("nope"), "ENOMETHOD"));
}

TEST_F(BridgeMethods, JobsTakeTheirArgumentsAndDefaults) {
    // Numbers with a fraction are cut, not rounded: a width of 1200.9 becomes 1200. A value of the
    // wrong type counts as absent, so page_no "2" gives page 1, device_scale "1" gives 2 and
    // whole_word 1 stays off. An empty render_mode gives svg. The diff operation runs without a
    // save dialog, so its output path is empty.
    struct Case {
        const char* method;
        const char* args;
        const char* call;
    } cases[] = {
        {"pdf.renderPage", "{\"doc_id\":\"d\"}", "render d 1 800 0 0 svg x2"},
        {"pdf.renderPage",
         "{\"doc_id\":\"d\",\"page_no\":3,\"target_width\":1200.9,\"extra_rotation\":90,\"color_mode\":2,"
         "\"render_mode\":\"png\",\"device_scale\":1.5}",
         "render d 3 1200 90 2 png x1.5"},
        {"pdf.renderPage", "{\"doc_id\":\"d\",\"page_no\":\"2\",\"render_mode\":\"\",\"device_scale\":\"1\"}",
         "render d 1 800 0 0 svg x2"},
        {"pdf.getThumbnails", "{\"doc_id\":\"d\"}", "thumbs d 1 20 0 x2"},
        {"pdf.getThumbnails",
         "{\"doc_id\":\"d\",\"start_page\":5,\"count\":4,\"color_mode\":1,\"device_scale\":1}",
         "thumbs d 5 4 1 x1"},
        {"pdf.searchDocument", "{\"doc_id\":\"d\",\"keyword\":\"k\"}", "search d k 00"},
        {"pdf.searchDocument", "{\"doc_id\":\"d\",\"keyword\":\"k\",\"match_case\":true,\"whole_word\":1}",
         "search d k 10"},
        {"pdf.openDocument", "{\"file_path\":\"/x/a.pdf\",\"password\":\"pw\"}",
         "open /x/a.pdf pw=pw force=0"},
        {"pdf.openDocument", "{\"file_path\":\"/x/a.pdf\",\"force_reload\":true}",
         "open /x/a.pdf pw= force=1"},
        {"pdf.saveIncremental", "{\"doc_id\":\"d\"}", "saveIncremental d "},
        {"pdf.saveIncremental", "{\"doc_id\":\"d\",\"save_as\":\"/tmp/c.pdf\"}",
         "saveIncremental d /tmp/c.pdf"},
        {"pdf.getOutline", "{\"doc_id\":\"d\"}", "outline d"},
        {"pdf.toolboxRunPro", "{\"op\":\"diff\",\"path_a\":\"a\"}",
         "toolbox diff {\"op\":\"diff\",\"path_a\":\"a\"} out="},
    };
    for (const Case& c : cases) {
        g_stubCalls.clear();
        const std::string reply = Call(c.method, c.args);
        EXPECT_TRUE(Has(reply, "\"ok\":true")) << c.method << " " << reply;
        // Cleared before each case, the list must hold exactly one entry. ASSERT stops the test
        // here, since the next line reads entry 0.
        ASSERT_EQ(g_stubCalls.size(), 1u) << c.method << " " << c.args;
        EXPECT_EQ(g_stubCalls[0], c.call);
    }
}

TEST_F(BridgeMethods, RefusalsQueueNothing) {
    // Backslashes are escaped twice, once for C++ and once for JSON: the eight before "server"
    // reach the bridge as two, giving \\server\share\a.pdf. A leading "~" is not expanded, so
    // "~/.bashrc" counts as a relative path. A folder that does not exist gets the same refusal as
    // /proc.
    struct Case {
        const char* method;
        const char* args;
        const char* reply;
    } cases[] = {
        {"pdf.openDocument", "{\"password\":\"secret\"}", "{\"ok\":false,\"error\":\"文件路径不能为空\"}"},
        {"pdf.openDocument", "{\"file_path\":\"\\\\\\\\server\\\\share\\\\a.pdf\"}",
         "{\"ok\":false,\"error\":\"拒绝访问网络 UNC 或设备路径，请通过本地文件对话框打开\"}"},
        {"pdf.saveIncremental", "{\"doc_id\":\"d\",\"save_as\":\"//server/share/c.pdf\"}",
         "{\"ok\":false,\"error\":\"拒绝写入网络 UNC 或设备路径\"}"},
        // A save target from the page is absolute and one a save may replace.
        {"pdf.saveIncremental", "{\"doc_id\":\"d\",\"save_as\":\"c.pdf\"}",
         "{\"ok\":false,\"error\":\"另存路径必须是绝对路径\"}"},
        {"pdf.saveIncremental", "{\"doc_id\":\"d\",\"save_as\":\"~/.bashrc\"}",
         "{\"ok\":false,\"error\":\"另存路径必须是绝对路径\"}"},
        {"pdf.saveIncremental", "{\"doc_id\":\"d\",\"save_as\":\"/proc/self/c.pdf\"}",
         "{\"ok\":false,\"error\":\"拒绝写入网络 UNC 或设备路径\"}"},
        {"pdf.saveIncremental", "{\"doc_id\":\"d\",\"save_as\":\"/no-such-folder/c.pdf\"}",
         "{\"ok\":false,\"error\":\"拒绝写入网络 UNC 或设备路径\"}"},
        {"pdf.toolboxRunPro", "{}", "{\"ok\":false,\"error\":\"缺少工具操作类型\"}"},
    };
    for (const Case& c : cases) {
        g_stubCalls.clear();
        EXPECT_EQ(Call(c.method, c.args), c.reply) << c.method;
        // The reply alone would not show that the work was left undone; the empty list does.
        EXPECT_TRUE(g_stubCalls.empty()) << c.method;
    }
}

// The page may name any path: a file already there is replaced only after the user confirmed it
// in the host's save dialog, and that confirmation serves one save.
TEST_F(BridgeMethods, SaveAsReplacesOnlyAFileTheUserConfirmed) {
    // The check looks at the disk, so the target must be a real file in a real folder.
    vtest::TempDir dir;
    const std::string existing = dir.Path() + "/report.pdf";
    ASSERT_TRUE(vtest::WriteFile(existing, vtest::Bytes{'%', 'P', 'D', 'F'}));
    const std::string args = "{\"doc_id\":\"d\",\"save_as\":\"" + existing + "\"}";
    const char* const refused = "{\"ok\":false,\"error\":\"目标文件已存在，请在另存为对话框中确认替换\"}";

    g_stubCalls.clear();
    EXPECT_EQ(Call("pdf.saveIncremental", args.c_str()), refused);
    EXPECT_TRUE(g_stubCalls.empty());

    // A confirmation of another path does not count; one of this path allows one save.
    PDFBridge::NoteConfirmedSaveTarget(VString((dir.Path() + "/other.pdf").c_str()));
    EXPECT_EQ(Call("pdf.saveIncremental", args.c_str()), refused);
    PDFBridge::NoteConfirmedSaveTarget(VString(existing.c_str()));
    EXPECT_TRUE(Has(Call("pdf.saveIncremental", args.c_str()), "\"ok\":true"));
    // Exactly one entry: the two refused attempts before it reached no stub.
    ASSERT_EQ(g_stubCalls.size(), 1u);
    EXPECT_EQ(g_stubCalls[0], "saveIncremental d " + existing);
    // The stub writes nothing, so the file is the same as before the successful save. The refusal
    // can therefore come only from the confirmation having been used up.
    EXPECT_EQ(Call("pdf.saveIncremental", args.c_str()), refused);

    // A new file needs no confirmation.
    const std::string fresh = "{\"doc_id\":\"d\",\"save_as\":\"" + dir.Path() + "/new.pdf\"}";
    // The folder exists and the file does not. This is the difference from "/no-such-folder/c.pdf"
    // in the refusals above, where the folder itself is missing.
    EXPECT_TRUE(Has(Call("pdf.saveIncremental", fresh.c_str()), "\"ok\":true"));
}

TEST_F(BridgeMethods, EditsTakeTheirArgumentsAndDefaults) {
    // Coordinates are cut toward zero before they are passed on: 10.7 becomes 10 and -3.9 becomes
    // -3, where rounding down would give -4. Left-out values give y 120, width 180 and height 28,
    // a rotation of 90 degrees and page 1, except for listing annotations, which takes page 0.
    struct Case {
        const char* method;
        const char* args;
        const char* call;
    } cases[] = {
        {"pdf.addAnnotation", "{\"doc_id\":\"d\",\"x\":10.7}",
         "addAnnot d 1 0 10.000000 120.000000 180.000000 28.000000 ||"},
        {"pdf.addAnnotation",
         "{\"doc_id\":\"d\",\"page_no\":2,\"type\":4,\"x\":-3.9,\"y\":5,\"width\":6,\"height\":7,\"color\":"
         "\"#fff\","
         "\"author\":\"a\",\"contents\":\"c\"}",
         "addAnnot d 2 4 -3.000000 5.000000 6.000000 7.000000 #fff|a|c"},
        {"pdf.listAnnotations", "{\"doc_id\":\"d\"}", "listAnnots d 0"},
        {"pdf.rotatePage", "{\"doc_id\":\"d\"}", "rotate d 1 90 0"},
        {"pdf.rotatePage", "{\"doc_id\":\"d\",\"delta_degrees\":-90,\"all_pages\":true}", "rotate d 1 -90 1"},
        {"pdf.deletePage", "{\"doc_id\":\"d\"}", "deletePage d 1"},
        {"pdf.updateAnnotation", "{\"doc_id\":\"d\",\"id\":\"a1\",\"contents\":\"x\"}",
         "updateAnnot d 1 a1 |x"},
        {"pdf.deleteAnnotation", "{\"doc_id\":\"d\",\"id\":\"a1\"}", "deleteAnnot d 1 a1"},
        {"pdf.listFormFields", "{\"doc_id\":\"d\"}", "fields d"},
        {"pdf.setFormFieldValue", "{\"doc_id\":\"d\",\"field_name\":\"n\",\"value\":\"v\"}",
         "setField d n=v"},
    };
    for (const Case& c : cases) {
        g_stubCalls.clear();
        (void)Call(c.method, c.args);
        ASSERT_EQ(g_stubCalls.size(), 1u) << c.method;
        EXPECT_EQ(g_stubCalls[0], c.call);
    }
    // The built-in table is the document layer's: an unknown session is answered by it.
    PDFBridge::SetEditCalls(nullptr);
    EXPECT_EQ(Call("pdf.rotatePage", "{\"doc_id\":\"d\"}"), "{\"ok\":false,\"error\":\"文档会话不存在\"}");
}

TEST_F(BridgeMethods, SaveConfigMergesAndKeepsWhatItMustNot) {
    // Known values go into the store first, so that afterwards a kept field can be told from one
    // taken out of the request: a window_width of 1500 was kept, 900 would have come from the
    // page.
    AppConfig config = PDFStore::GetConfig();
    config.inverse_search_cmdline = "ed %f";
    config.max_file_size_mb = 300;
    config.default_zoom = "fit_page";
    config.window_width = 1500;
    config.manga_right_to_left = false;
    ASSERT_TRUE(PDFStore::SaveConfig(config));

    const std::string reply =
        Call("pdf.saveConfig",
             "{\"max_file_size_mb\":4096,\"language\":\"fr\",\"default_zoom\":\"\","
             "\"default_theme\":\"night\",\"window_width\":900,\"remember_opened_files\":false}");
    EXPECT_TRUE(Has(reply, "\"ok\":true,\"config\":{")) << reply;
    // config is a local copy and does not follow the store, so it is read again after the request.
    config = PDFStore::GetConfig();
    EXPECT_EQ(config.max_file_size_mb, 300);                 // 4096 is out of range
    EXPECT_STREQ(config.language.Data(), "auto");            // "fr" is not a choice
    EXPECT_STREQ(config.inverse_search_cmdline.Data(), "");  // absent: cleared
    EXPECT_STREQ(config.default_zoom.Data(), "fit_page");    // empty: kept
    EXPECT_STREQ(config.default_theme.Data(), "night");
    EXPECT_EQ(config.window_width, 1500);  // window keys are not read
    EXPECT_FALSE(config.remember_opened_files);
    EXPECT_FALSE(config.manga_right_to_left);  // absent: kept

    (void)Call("pdf.saveConfig", "{\"language\":\"en\",\"max_file_size_mb\":16}");
    // A valid language has to arrive in three places: the stored configuration, the running
    // language mode and the saved language file. The checks below cover them one by one.
    EXPECT_STREQ(PDFStore::GetConfig().language.Data(), "en");
    EXPECT_EQ(PDFStore::GetConfig().max_file_size_mb, 16);
    EXPECT_EQ(VI18n::Mode(), VI18n::kEnglish);
    EXPECT_STREQ(VI18n::LoadLanguageFile("OVPDF").Data(), "en");

    // An unknown language is still answered with ok. Since "en" was stored just before, finding
    // "auto" in the next checks proves that the choice was reset and not merely left as it was.
    EXPECT_EQ(Call("app.setLang", "{\"lang\":\"fr\"}"), "{\"ok\":true}");
    EXPECT_STREQ(PDFStore::GetConfig().language.Data(), "auto");
    EXPECT_EQ(VI18n::Mode(), VI18n::kAuto);
    EXPECT_STREQ(VI18n::LoadLanguageFile("OVPDF").Data(), "auto");
    EXPECT_TRUE(Has(Call("app.i18n"), "\"lang\""));
}

TEST_F(BridgeMethods, StoreRecords) {
    // Favourites: add answers the id; a removal naming nothing removes nothing and lists them.
    const std::string added =
        Call("pdf.addFavorite", "{\"file_path\":\"/x/a.pdf\",\"page_no\":3,\"display_name\":\"p3\"}");
    // The prefix alone is compared, because the rest of the id is not fixed by the test.
    EXPECT_TRUE(Has(added, "\"ok\":true,\"id\":\"fav_")) << added;
    // A page outside the document's range is refused, not answered with an empty id.
    // (No document has more pages than the object table can number.)
    for (const std::string& page :
         {std::string("-1"), std::string("0"), std::to_string(VPdfLimits::kMaxPageNumber + 1)}) {
        const std::string args = std::string("{\"file_path\":\"/x/a.pdf\",\"page_no\":") + page + "}";
        EXPECT_EQ(Call("pdf.addFavorite", args.c_str()), "{\"ok\":false,\"error\":\"页码超出范围\"}") << page;
    }
    // The one favourite is page 3 from above, so the three refused pages left no record behind.
    EXPECT_EQ(PDFStore::CountFavoritesForFile("/x/a.pdf"), 1);
    // Without a page_no the request matches no favourite. Page 3 must still be listed, which shows
    // that a missing number is not read as "all pages of this file".
    const std::string kept = Call("pdf.removeFavorite", "{\"file_path\":\"/x/a.pdf\"}");
    EXPECT_TRUE(Has(kept, "\"display_name\":\"p3\"")) << kept;
    const std::string gone = Call("pdf.removeFavorite", "{\"file_path\":\"/x/a.pdf\",\"page_no\":3}");
    EXPECT_TRUE(Has(gone, "\"favorites\":[]")) << gone;

    // Passwords: the secret never comes back.
    const std::string pw = Call("pdf.addPassword", "{\"label\":\"bank\",\"secret\":\"hunter2-secret\"}");
    EXPECT_TRUE(Has(pw, "\"ok\":true,\"id\":\"pwd_")) << pw;
    EXPECT_FALSE(Has(pw, "hunter2"));
    // Deleting an unknown id is not an error; the reply is the current list.
    EXPECT_TRUE(Has(Call("pdf.deletePassword", "{\"id\":\"pwd_none\"}"), "\"passwords\":["));

    // History: pin, clear keeping pinned (the default), remove.
    ASSERT_TRUE(PDFStore::RecordOpenedFile("/x/a.pdf", "A", "PDF", 10, 1));
    ASSERT_TRUE(PDFStore::RecordOpenedFile("/x/b.pdf", "B", "PDF", 10, 1));
    EXPECT_TRUE(Has(Call("pdf.togglePinDoc", "{\"file_path\":\"/x/a.pdf\"}"), "\"is_pinned\":true"));
    const std::string cleared = Call("pdf.clearHistory");
    EXPECT_TRUE(Has(cleared, "/x/a.pdf") && !Has(cleared, "/x/b.pdf")) << cleared;
    // Being pinned protects a file from the general clearing but not from a removal that names it.
    // As b.pdf is already gone, the list ends up empty.
    EXPECT_TRUE(Has(Call("pdf.removeDocHistory", "{\"file_path\":\"/x/a.pdf\"}"), "\"file_states\":[]"));

    // A file without a history record is accepted too and gets the plain ok.
    EXPECT_EQ(Call("pdf.updateViewState", "{\"file_path\":\"/x/none.pdf\",\"scroll_y\":12.5}"),
              "{\"ok\":true}");
}

TEST_F(BridgeMethods, AppStateAndClose) {
    // Kept for the closeDocument check further down, which compares the whole text. Nothing
    // between the two calls may change the store.
    const std::string state = Call("pdf.getState");
    for (const char* key : {"\"app_id\":\"ovpdf\"", "\"app_name\":\"奥凡 PDF\"", "\"app_version\":\"1.1.0\"",
                            ".invalid/", "\"config\":{", "\"file_states\":[", "\"favorites\":[",
                            "\"passwords\":[", "\"samples\":[]", "\"open_tabs\":["})
        EXPECT_TRUE(Has(state, key)) << key << " in " << state;
    // A doc_id that names nothing still answers the whole state.
    EXPECT_EQ(Call("pdf.closeDocument", "{\"doc_id\":\"doc_999\"}"), state);

    // Forced close: answered first, then the host is asked with the flag set.
    EXPECT_EQ(Call("app.forceClose"), "{\"ok\":true}");
    // Reading the last element of an empty list is undefined, so the test stops here if the host
    // was not asked.
    ASSERT_FALSE(host_.calls.empty());
    EXPECT_EQ(host_.calls.back(), "close force=1");
    // The page's first page on screen goes to the host, which may take its own first frame away.
    EXPECT_EQ(Call("win.pageShown"), "{\"ok\":true}");
    EXPECT_EQ(host_.calls.back(), "page shown");
    EXPECT_TRUE(Has(Call("crash.status"), "\"installed\""));
    EXPECT_EQ(Call("pdf.clearCrashStatus"), "{\"ok\":true}");
}

// The product pages the state names are the application's own, so the update check keeps them;
// the manifest comes from an override file in the data folder.
TEST_F(BridgeMethods, UpdateCheckKeepsTheProductPages) {
    const std::string state = Call("pdf.getState");
    // The addresses are read from the state and sent back in the update request, as the page does,
    // so the test follows the same path as the values themselves.
    const VString zh = VJsonGetString(state.c_str(), "official_url_zh");
    const VString en = VJsonGetString(state.c_str(), "official_url_en");
    EXPECT_STREQ(zh.Data(), "https://orvane-pdf.invalid/zh/");
    EXPECT_STREQ(en.Data(), "https://ovpdf.orvane-pdf.invalid/");
    (void)mkdir(DataDir().c_str(), 0700);
    // Read by the update check from the data folder, which the line above creates if needed. Its
    // version has to be higher than the 1.1.0 sent below for an update to be reported.
    ASSERT_TRUE(vtest::WriteFile(DataFile("update_override.json"), std::string(R"({"version":"v1.2.0"})")));
    const std::string args =
        std::string(R"({"app":"ovpdf","appName":"x","version":"1.1.0","dataDir":"OVPDF","urlZh":")") +
        zh.Data() + R"(","urlEn":")" + en.Data() + R"(","lang":"zh"})";
    // Chinese is set both here and in the request, and the siteUrl expected below is accordingly
    // the Chinese page. TearDown sets the language back.
    VI18n::SetLanguage(VI18n::kChinese);
    const std::string reply = Call("app.checkUpdate", args);
    EXPECT_STREQ(VJsonGetString(reply.c_str(), "officialUrlZh").Data(), zh.Data()) << reply;
    EXPECT_STREQ(VJsonGetString(reply.c_str(), "officialUrlEn").Data(), en.Data());
    EXPECT_STREQ(VJsonGetString(reply.c_str(), "siteUrl").Data(), zh.Data());
    EXPECT_STREQ(VJsonGetString(reply.c_str(), "checkUrl").Data(),
                 "https://orvane-pdf.invalid/api/v1/update/check?app=ovpdf&version=1.1.0&build=10100");
    // The leading "v" in the override does not disturb the comparison: v1.2.0 counts as newer than
    // 1.1.0.
    EXPECT_TRUE(Has(reply, R"("hasUpdate":true)"));
}

TEST_F(BridgeMethods, HostCallsAreFilteredFirst) {
    vtest::TempDir dir;
    // The space in the name shows that the path reaches the host in one piece and unescaped.
    const std::string file = dir.File("a b.pdf");
    ASSERT_TRUE(vtest::WriteFile(file, "%PDF-1.4\n"));

    struct Case {
        const char* method;
        std::string args;
        const char* reply;
        std::string call;  // "" when the host must not be called
    } cases[] = {
        {"pdf.openExternalUrl", "{\"url\":\"file:///etc/passwd\"}", "{\"ok\":true}", ""},
        {"pdf.openExternalUrl", "{\"url\":\"HTTPS://x.invalid/\"}", "{\"ok\":true}", ""},
        {"pdf.openExternalUrl", "{\"url\":\"javascript:alert(1)\"}", "{\"ok\":true}", ""},
        {"pdf.openExternalUrl", "{\"url\":\"https://x.invalid/a\"}", "{\"ok\":true}",
         "url https://x.invalid/a"},
        {"pdf.openExternalUrl", "{\"url\":\"mailto:a@x.invalid\"}", "{\"ok\":true}",
         "url mailto:a@x.invalid"},
        {"pdf.revealPath", "{\"path\":\"/nonexistent/a.pdf\"}", "{\"ok\":true}", ""},
        {"pdf.revealPath", "{\"path\":\"\\\\\\\\srv\\\\a.pdf\"}", "{\"ok\":true}", ""},
        {"pdf.revealPath", "{\"path\":\"" + file + "\"}", "{\"ok\":true}", "reveal " + file},
        {"pdf.runInverseSearch", "{\"file_path\":\"" + file + "\"}", "{\"ok\":false,\"unconfigured\":true}",
         ""},
    };
    AppConfig config = PDFStore::GetConfig();
    // A command line of blanks counts as not configured. It is stored before the loop because the
    // last case depends on it.
    config.inverse_search_cmdline = " \t ";
    ASSERT_TRUE(PDFStore::SaveConfig(config));
    for (const Case& c : cases) {
        host_.calls.clear();
        EXPECT_EQ(Call(c.method, c.args), c.reply) << c.method << " " << c.args;
        // An exact comparison with the whole list, so a second, unexpected call to the host would
        // fail as well.
        if (c.call.empty()) EXPECT_TRUE(host_.calls.empty()) << c.args;
        else EXPECT_EQ(host_.calls, std::vector<std::string>{c.call});
    }

    // The blanks at both ends are trimmed before the host sees it, but %l and %f stay as they are:
    // the bridge hands over "ed +%l %f" with the file and the line beside it and does not fill
    // them in.
    config.inverse_search_cmdline = "  ed +%l %f  ";
    ASSERT_TRUE(PDFStore::SaveConfig(config));
    host_.calls.clear();
    EXPECT_EQ(Call("pdf.runInverseSearch", "{\"file_path\":\"/nonexistent.pdf\"}"),
              "{\"ok\":false,\"error\":\"invalid_path\"}");
    // A missing file_path is treated like a path that does not exist.
    EXPECT_EQ(Call("pdf.runInverseSearch", "{}"), "{\"ok\":false,\"error\":\"invalid_path\"}");
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_EQ(Call("pdf.runInverseSearch", "{\"file_path\":\"" + file + "\"}"), "{\"ok\":true}");
    EXPECT_EQ(host_.calls, std::vector<std::string>{"inverse ed +%l %f|" + file + "|1"});
    // A failed launch is reported as a bare ok:false, without the error text that a bad path gets.
    host_.launchResult = false;
    EXPECT_EQ(Call("pdf.runInverseSearch", "{\"file_path\":\"" + file + "\",\"page_no\":7}"),
              "{\"ok\":false}");
}

TEST_F(BridgeMethods, DialogMethodsRecordWhatThePumpAsks) {
    // Dialogs are now played from a script: with no answer queued they come back as cancelled, and
    // their requests are kept so that the test can read them.
    VFileDialog::SetScripted(true);
    VFileDialog::ClearScripted();
    // A second dialog request while one waits is refused at once.
    (void)shell_->Send("{\"t\":\"req\",\"id\":900,\"m\":\"pdf.pickToolboxFile\",\"a\":{}}");
    // The refusal arrives as an error message without a result, so Call returns it whole and the
    // code can be searched for.
    const std::string busy = Call("pdf.pickAndOpenDocument");
    EXPECT_TRUE(Has(busy, "\"c\":\"EBUSY\"")) << busy;
    (void)PDFBridge::Pump(&shell_->shell, true);  // the first one's dialog runs (cancelled)
    // No dialog is left waiting; otherwise the next request that needs one would be refused as
    // busy as well.
    EXPECT_EQ(PDFBridge::PendingDialogState(), 0);
    EXPECT_TRUE(Has(shell_->Delivered().back(), "\"id\":900,\"r\":{\"cancelled\":true}"));

    // The inputs exist (a missing one is refused before any dialog); the save-as dialog opens
    // in the document's folder (the stand-in documents have none), the tool box's in the export
    // folder.
    vtest::TempDir inputs;
    // The content does not matter: these inputs have to exist, and the operation itself would
    // reach the stub.
    for (const char* name : {"Doc.pdf", "a.pdf", "b.pdf"})
        ASSERT_TRUE(vtest::WriteFile(inputs.File(name), "x"));
    const std::string exported = std::string(PDFStore::GetConfig().default_export_dir.Data()) + "/";
    // With an empty export folder the prefix would be just "/", and the names expected below would
    // describe the wrong place.
    ASSERT_GT(exported.size(), 1u);
    // From save_as_path the file name alone is used, so "/x/y/My Copy.pdf" proposes "My Copy.pdf".
    // An export name is built from input, page and format: Doc.pdf, page 3 and "SVG" give
    // "Doc_p3.svg", with the extension in lower case. An operation with an unknown name still gets
    // a dialog, under the general name Output.pdf.
    struct Case {
        const char* method;
        std::string args;
        std::string defaultName;
    } cases[] = {
        {"pdf.saveDocument", "{\"doc_id\":\"d\",\"save_as_path\":\"/x/y/My Copy.pdf\",\"password\":\"p\"}",
         "My Copy.pdf"},
        {"pdf.saveDocument", "{\"doc_id\":\"d\"}", "Document_Annotated.pdf"},
        {"pdf.pickAndSaveAsPdf", "{\"doc_id\":\"d\",\"default_name\":\"N.pdf\"}", "N.pdf"},
        {"pdf.toolboxExport",
         "{\"input_path\":\"" + inputs.File("Doc.pdf") + "\",\"export_format\":\"SVG\",\"page_no\":3}",
         exported + "Doc_p3.svg"},
        {"pdf.toolboxMerge",
         "{\"input_paths\":\"" + inputs.File("a.pdf") + "|" + inputs.File("b.pdf") + "\"}",
         exported + "Merged_Output.pdf"},
        {"pdf.toolboxRunPro", "{\"op\":\"nope\"}", exported + "Output.pdf"},
    };
    for (const Case& c : cases) {
        // Clearing the script makes request 0 below the one of this case and not a leftover from
        // the case before.
        VFileDialog::ClearScripted();
        EXPECT_EQ(Call(c.method, c.args), "{\"cancelled\":true}") << c.method;
        VFileDialogRequest request;
        ASSERT_TRUE(VFileDialog::ScriptedRequest(0, &request)) << c.method;
        EXPECT_EQ(request.kind, VFileDialog::kSaveFile);
        EXPECT_EQ(request.defaultName.Data(), c.defaultName) << c.method;
    }
    // An input that cannot be read is answered at once, without a dialog.
    const struct {
        const char* method;
        std::string args;
        std::string error;
    } refused[] = {
        {"pdf.toolboxSplit", "{\"input_path\":\"" + inputs.File("gone.pdf") + "\"}",
         "找不到文件: " + inputs.File("gone.pdf")},
        {"pdf.toolboxMerge",
         "{\"input_paths\":\"" + inputs.File("a.pdf") + "\\n" + inputs.File("gone.pdf") + "\"}",
         "找不到文件: " + inputs.File("gone.pdf")},
        {"pdf.toolboxMerge", "{\"input_paths\":\" | \"}", "文件路径不能为空"},
        {"pdf.toolboxRunPro", "{\"op\":\"compress\",\"input_path\":\"\"}", "文件路径不能为空"},
        {"pdf.toolboxRunPro", "{\"op\":\"compress\",\"input_path\":\"" + inputs.Path() + "\"}",
         "找不到文件: " + inputs.Path()},
        {"pdf.toolboxRunPro",
         "{\"op\":\"esign\",\"input_path\":\"" + inputs.File("a.pdf") + "\",\"seal_image\":\"/no/seal.png\"}",
         "找不到文件: /no/seal.png"},
        {"pdf.toolboxRepair", "{\"input_path\":\"//server/share/a.pdf\"}",
         "不支持远程共享路径或系统保留设备名"},
    };
    for (const auto& c : refused) {
        VFileDialog::ClearScripted();
        EXPECT_EQ(Call(c.method, c.args), "{\"ok\":false,\"error\":\"" + c.error + "\"}") << c.args;
        // Two separate conditions: no dialog was shown, and the next line checks that none is left
        // waiting for a later pump.
        EXPECT_EQ(VFileDialog::ScriptedRequestCount(), 0) << c.args;
        EXPECT_EQ(PDFBridge::PendingDialogState(), 0);
    }
    // A chosen output runs the operation with the request's arguments.
    VFileDialog::ClearScripted();
    // The dialog now returns this path instead of being cancelled, which lets the request go on to
    // the operation.
    VFileDialog::QueueScriptedAnswer("/tmp/out.pdf");
    g_stubCalls.clear();
    const std::string splitArgs = "{\"input_path\":\"" + inputs.File("a.pdf") + "\"}";
    EXPECT_TRUE(Has(Call("pdf.toolboxSplit", splitArgs), "\"ok\":true"));
    // The operation name "split" comes from the method, while the arguments are the page's own
    // text unchanged. This is why the expected line can be built from splitArgs.
    EXPECT_EQ(g_stubCalls, std::vector<std::string>{"toolbox split " + splitArgs + " out=/tmp/out.pdf"});
    VFileDialog::ClearScripted();
    // Scripted mode is process-wide, so it is switched off for the tests that follow.
    VFileDialog::SetScripted(false);
}
