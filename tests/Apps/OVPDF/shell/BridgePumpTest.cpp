// The bridge pump: delivery, the open-request poll, the auto-reload check on a stepped clock, and
// the pending native dialog with scripted answers.
#include "BridgeFixture.h"

#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Data/Serialize/VJson.h"
#include "velmor/VelmorUI/UIWeb/VI18n.h"

#include <string>
#include <vector>

namespace {

using bridgetest::BridgeTest;
using bridgetest::ResultOf;
using bridgetest::S;
using bridgetest::V;

int g_reloadChecks = 0;
VString g_reloadAnswer;
// Returns true, meaning a document was reloaded, exactly when the test has put JSON into
// g_reloadAnswer. With the empty answer that SetUp leaves, a check counts as run but reports
// nothing.
bool ReloadStandIn(VString& out) {
    ++g_reloadChecks;
    out = g_reloadAnswer;
    return !g_reloadAnswer.IsEmpty();
}
// One "op|args|output" entry per tool-box call, in the order the calls ran, so a test can check
// both the arguments and the sequence.
std::vector<std::string> g_toolbox;
VString ToolboxStandIn(const VString& op, const VString& args, const VString& output) {
    g_toolbox.push_back(S(op) + "|" + S(args) + "|" + S(output));
    return "{\"ok\":true,\"tool\":1}";
}

// The document layer with the auto-reload check and the tool box replaced.
const PDFBridgeDocumentCalls kCalls = {
    PDFDocument::OpenDocumentJson,
    PDFDocument::RenderPageJson,
    PDFDocument::GetThumbnailsJson,
    PDFDocument::SearchInDocumentJson,
    [](const VString&, const VString&, const VString&) { return VString("{}"); },
    [](const VString&, const VString&) { return VString("{}"); },
    ReloadStandIn,
    ToolboxStandIn,
    PDFDocument::HasUnsavedDocuments,
    PDFDocument::CloseAllDocuments,
    nullptr,
    PDFDocument::GetOutlineJson};

// Fixture for tests that drive the bridge by hand: a step of the clock makes a timer due, one Pump
// starts the work, WaitForJobs lets the worker finish, and a further Pump delivers the outcome.
// Delivered() and Scripts() hand over what has gathered since their last call, so each test part
// sees its own messages.
class BridgePump : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        g_reloadChecks = 0;
        g_reloadAnswer = VString();
        g_toolbox.clear();
        // The table has to be in place before the first Pump below, because that Pump already
        // queues a check that calls ReloadStandIn.
        PDFBridge::SetDocumentCallsForTesting(&kCalls);
        // The first turn would queue an auto-reload check; take it out of the way.
        languageMode_ = VI18n::Mode();
        // This Pump queues the first check and the one after WaitForJobs collects it. Every test
        // then starts with no check in flight and with both the poll and the reload timers
        // counting from the present clock value.
        PDFBridge::Pump(&shell.shell, true);
        WaitForJobs(1);
        PDFBridge::Pump(&shell.shell, true);
        // The check just taken out of the way went through ReloadStandIn and was counted, so the
        // counter goes back to zero a second time.
        g_reloadChecks = 0;
        Scripts();
        // Expected titles and error texts in these tests are Chinese, so the language is fixed
        // instead of following the machine. The previous mode was saved above and must be read
        // before this call.
        VI18n::SetLanguage(VI18n::kChinese);
    }
    void TearDown() override {
        // The language setting is not part of the fixture object, so without this step the next
        // test would inherit Chinese.
        VI18n::SetLanguage(languageMode_);
        BridgeTest::TearDown();
    }
    // A pending dialog of this state for request id.
    bool Begin(int32_t state, int id, const char* operation = "", const char* argument = "",
               const char* password = "") {
        // The reply for this id goes along even when the call returns false. The bridge then
        // answers it with EBUSY itself, so a refused request still gets its one answer.
        return PDFBridge::BeginPendingDialog(state, operation, argument, password, Request(id));
    }
    // The one scripted request made since the last call.
    VFileDialogRequest LastRequest() {
        VFileDialogRequest request;
        // Reads the newest entry, at index count - 1, and leaves it in place; two calls with no
        // dialog between them return the same request.
        const int32_t count = VFileDialog::ScriptedRequestCount();
        EXPECT_GT(count, 0);
        EXPECT_TRUE(VFileDialog::ScriptedRequest(count - 1, &request));
        return request;
    }
    // The result answered to request id, or "<none>".
    static std::string AnswerTo(const std::vector<std::string>& messages, int id) {
        // Looks the answer up by id rather than by position, for cases where answers given at once
        // mix with answers from jobs. An empty result counts as no match.
        for (const std::string& message : messages)
            if (!ResultOf(message, id).empty()) return ResultOf(message, id);
        return "<none>";
    }

    int32_t languageMode_ = VI18n::kAuto;
};

TEST_F(BridgePump, SecondPickerInOneTurnIsBusyAndTheFirstOpensNextTurn) {
    // Beginning a dialog merely records it as pending; it opens inside the next Pump. That leaves
    // one slot, so both later requests in this turn are refused whatever their kind.
    EXPECT_TRUE(Begin(PDFBridge::kDialogOpenDocument, 1));
    EXPECT_FALSE(Begin(PDFBridge::kDialogToolboxFiles, 2));
    PDFBridge::BeginToolboxOutputDialog("merge", "{}", Request(3));
    // The refusals are already here without a Pump, in the order of the calls. Request 1 has no
    // message yet because its dialog has not run.
    const auto busy = Delivered();
    ASSERT_EQ(busy.size(), 2u);
    EXPECT_EQ(busy[0], "{\"t\":\"err\",\"id\":2,\"c\":\"EBUSY\",\"e\":\"操作失败\"}");
    EXPECT_EQ(busy[1], "{\"t\":\"err\",\"id\":3,\"c\":\"EBUSY\",\"e\":\"操作失败\"}");
    EXPECT_EQ(PDFBridge::PendingDialogState(), PDFBridge::kDialogOpenDocument);

    // The scripted answer has to be queued before Pump, since Pump runs the dialog to its end
    // within the call: the pending state is back to none right after it.
    VFileDialog::QueueScriptedAnswer(V(Pdf("three.pdf")));
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, true));
    EXPECT_EQ(PDFBridge::PendingDialogState(), PDFBridge::kDialogNone);
    const VFileDialogRequest request = LastRequest();
    EXPECT_EQ(request.kind, VFileDialog::kOpenFile);
    EXPECT_EQ(S(request.title), "选择要打开的文档");
    VFileDialogFilterEntry entries[8];
    // The array has room for 8, more than the 5 entries expected, so an extra filter entry would
    // show up in the count. Index 4 is the last one, the catch-all.
    ASSERT_EQ(VFileDialog::BuildFilter(request.filter, entries, 8), 5);
    EXPECT_EQ(S(entries[1].name), "PDF Documents (*.pdf)");
    EXPECT_EQ(S(entries[4].patterns), "*.*");

    // Choosing a path does not answer request 1 directly. It queues an open job, so the worker
    // must finish and a second Pump must deliver the result.
    WaitForJobs(1);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, true));
    const auto got = Delivered();
    ASSERT_EQ(got.size(), 1u);
    const std::string opened = ResultOf(got[0], 1);
    EXPECT_TRUE(VJsonGetBool(opened.c_str(), "ok", false)) << opened.substr(0, 200);
    EXPECT_EQ(VJsonGetInt64(opened.c_str(), "page_count", 0), 3);
}

TEST_F(BridgePump, ToolboxOutputNames) {
    struct Case {
        const char* op;
        const char* args;
        const char* name;
    };
    // An export name is the input's stem, a page suffix and the lower-case format: "Report.v2.pdf"
    // as "SVG" on page 3 loses just its last extension and becomes "Report.v2_p3.svg". The suffix
    // is absent for "md" and for page 0, while a missing page_no gives "_p1" and a missing format
    // gives "png". An office target such as "odt" falls back to "docx", and an unlisted operation
    // to "Output.pdf".
    const Case cases[] = {
        {"export", R"({"input_path":"/d/Report.v2.pdf","export_format":"SVG","page_no":3})",
         "Report.v2_p3.svg"},
        {"export", R"({"input_path":"/d/Report.pdf","export_format":"md","page_no":3})", "Report.md"},
        {"export", R"({"input_path":"/d/Report.pdf","export_format":"png","page_no":0})", "Report.png"},
        {"export", R"({"input_path":"/d/Report.pdf"})", "Report_p1.png"},
        {"export", "{}", "Exported_p1.png"},
        {"pdf_to_office", R"({"input_path":"C:\\d\\Deck.pdf","target_format":"PPTX"})", "Deck.pptx"},
        {"pdf_to_office", R"({"input_path":"/d/Deck.pdf","target_format":"odt"})", "Deck.docx"},
        {"pdf_to_office", R"({"target_format":"xlsx"})", "Converted.xlsx"},
        {"merge", "{}", "Merged_Output.pdf"},
        {"invoice_nup", "{}", "Invoices_A4_NUp.pdf"},
        {"redact", "{}", "Redacted_Safe.pdf"},
        {"something", "{}", "Output.pdf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S(PDFBridge::ToolboxOutputDefaultName(c.op, c.args)), c.name) << c.op << " " << c.args;
}

// Each dialog state: what the dialog is asked, and what a cancel, an unsafe path and a chosen
// path answer.
TEST_F(BridgePump, DialogAnswers) {
    const std::string cancelled = "{\"cancelled\":true}";
    // A refused path is a normal result with ok false, not an "err" message, so ResultOf can read
    // it just like a cancel.
    const std::string unsafe = "{\"ok\":false,\"error\":\"不支持远程共享路径或系统保留设备名\"}";

    // Cancel and an unsafe path for the open dialog.
    ASSERT_TRUE(Begin(PDFBridge::kDialogOpenDocument, 1));
    VFileDialog::QueueScriptedCancel();
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, true));
    ASSERT_TRUE(Begin(PDFBridge::kDialogOpenDocument, 2));
    VFileDialog::QueueScriptedAnswer("\\\\server\\share\\a.pdf");
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, true));
    // No WaitForJobs is needed here: a cancel and a refused path are both answered within the Pump
    // that ran the dialog, which also fixes their order.
    auto got = Delivered();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(ResultOf(got[0], 1), cancelled);
    EXPECT_EQ(ResultOf(got[1], 2), unsafe);

    // One tool-box file, an image, several files.
    ASSERT_TRUE(Begin(PDFBridge::kDialogToolboxFile, 3));
    // The quotes check the JSON escaping of both fields: the name a "q".pdf must come back as a
    // \"q\".pdf in file_path and in file_name.
    VFileDialog::QueueScriptedAnswer("/docs/a \"q\".pdf");
    PDFBridge::Pump(&shell.shell, true);
    ASSERT_TRUE(Begin(PDFBridge::kDialogToolboxImage, 4));
    VFileDialog::QueueScriptedAnswer("/img/p.PNG");
    PDFBridge::Pump(&shell.shell, true);
    EXPECT_EQ(S(LastRequest().title), "选择图片文件");
    ASSERT_TRUE(Begin(PDFBridge::kDialogToolboxFiles, 5));
    // Several paths travel as one string separated by newlines. The reply keeps that form, one
    // file_paths string with an escaped \n and not a JSON array.
    VFileDialog::QueueScriptedAnswer("/docs/a.pdf\n/docs/b.pdf");
    PDFBridge::Pump(&shell.shell, true);
    EXPECT_EQ(LastRequest().kind, VFileDialog::kOpenFiles);
    ASSERT_TRUE(Begin(PDFBridge::kDialogToolboxFiles, 6));
    VFileDialog::QueueScriptedCancel();
    PDFBridge::Pump(&shell.shell, true);
    got = Delivered();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(ResultOf(got[0], 3),
              R"({"ok":true,"file_path":"/docs/a \"q\".pdf","file_name":"a \"q\".pdf"})");
    EXPECT_EQ(ResultOf(got[1], 4), R"({"ok":true,"file_path":"/img/p.PNG","file_name":"p.PNG"})");
    EXPECT_EQ(ResultOf(got[2], 5), R"({"ok":true,"file_paths":"/docs/a.pdf\n/docs/b.pdf"})");
    EXPECT_EQ(ResultOf(got[3], 6), cancelled);

    // Save as: the default name, and the job that the chosen path makes.
    ASSERT_TRUE(Begin(PDFBridge::kDialogSaveAsPdf, 7, "doc_9", "", "pw"));
    VFileDialog::QueueScriptedCancel();
    PDFBridge::Pump(&shell.shell, true);
    // With an empty argument the default name is the built-in one. "doc_9" is not opened here, so
    // the name comes without a folder; the open document further down gets one.
    EXPECT_EQ(S(LastRequest().defaultName), "Document_Annotated.pdf");
    EXPECT_EQ(S(LastRequest().title), "另存为 PDF 文档");
    ASSERT_TRUE(Begin(PDFBridge::kDialogSaveAsPdf, 8, "doc_9", "Mine.pdf", "pw"));
    VFileDialog::QueueScriptedAnswer(V(home.File("out.pdf")));
    PDFBridge::Pump(&shell.shell, true);
    EXPECT_EQ(S(LastRequest().defaultName), "Mine.pdf");
    // Unlike the cancel before it, a chosen path queues a save job, whose reply arrives with the
    // Pump after the worker is done.
    WaitForJobs(1);
    PDFBridge::Pump(&shell.shell, true);
    got = Delivered();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(ResultOf(got[0], 7), cancelled);
    EXPECT_EQ(ResultOf(got[1], 8), "{}");  // the save stand-in's reply

    // Save as an open document: the dialog opens in the document's folder.
    const std::string opened = S(PDFDocument::OpenDocumentJson(V(Pdf("one.pdf")), "", false));
    const std::string docId = VJsonGetString(opened.c_str(), "doc_id").Data();
    ASSERT_FALSE(docId.empty()) << opened.substr(0, 200);
    ASSERT_TRUE(Begin(PDFBridge::kDialogSaveAsPdf, 12, docId.c_str(), "Mine.pdf"));
    VFileDialog::QueueScriptedCancel();
    PDFBridge::Pump(&shell.shell, true);
    // The suggestion is the folder of one.pdf joined with the name passed in. The dialog is
    // cancelled, so nothing gets written next to the test documents.
    EXPECT_EQ(S(LastRequest().defaultName), Pdf("Mine.pdf"));
    EXPECT_EQ(ResultOf(Delivered().at(0), 12), cancelled);
    EXPECT_TRUE(PDFDocument::CloseDocument(docId.c_str()));

    // Tool-box output, in the export folder: the export dialog, then a batch folder, then an
    // unsafe save target.
    const std::string book = home.File("Book.pdf");
    // The content can be a single letter because ToolboxStandIn takes the tool-box calls and never
    // reads the file.
    ASSERT_TRUE(vtest::WriteFile(book, "x"));
    const std::string exportArgs = R"({"input_path":")" + book + R"(","export_format":"Svg","page_no":3})";
    const std::string listArgs = R"({"input_paths":")" + book + R"("})";
    PDFBridge::BeginToolboxOutputDialog("export", exportArgs.c_str(), Request(9));
    VFileDialog::QueueScriptedAnswer(V(home.File("Book_p3.svg")));
    PDFBridge::Pump(&shell.shell, true);
    VFileDialogRequest request = LastRequest();
    const std::string exported = S(PDFStore::GetConfig().default_export_dir);
    ASSERT_FALSE(exported.empty());
    EXPECT_EQ(request.kind, VFileDialog::kSaveFile);
    EXPECT_EQ(S(request.title), "导出文档");
    // The suggested name joins the configured export folder with the default name: "Svg" and page
    // 3 of Book.pdf give "Book_p3.svg".
    EXPECT_EQ(S(request.defaultName), exported + "/Book_p3.svg");
    EXPECT_EQ(S(request.filter).rfind("All Export Formats (", 0), 0u);
    PDFBridge::BeginToolboxOutputDialog("batch", listArgs.c_str(), Request(10));
    VFileDialog::QueueScriptedAnswer(V(home.Path()));
    PDFBridge::Pump(&shell.shell, true);
    EXPECT_EQ(LastRequest().kind, VFileDialog::kPickFolder);
    PDFBridge::BeginToolboxOutputDialog("merge", listArgs.c_str(), Request(11));
    VFileDialog::QueueScriptedAnswer("//server/out.pdf");
    PDFBridge::Pump(&shell.shell, true);
    EXPECT_EQ(S(LastRequest().defaultName), exported + "/Merged_Output.pdf");
    // Two jobs, not three: the export and the batch reach the worker, while the merge is refused
    // for its path and answered without one.
    WaitForJobs(2);
    PDFBridge::Pump(&shell.shell, true);
    got = Delivered();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(AnswerTo(got, 11), unsafe);
    EXPECT_EQ(AnswerTo(got, 9), "{\"ok\":true,\"tool\":1}");
    EXPECT_EQ(AnswerTo(got, 10), "{\"ok\":true,\"tool\":1}");
    ASSERT_EQ(g_toolbox.size(), 2u);
    // The arguments must reach the tool box unchanged, with the chosen path as the output. Export
    // comes before batch, so jobs run in the order they were queued.
    EXPECT_EQ(g_toolbox[0], "export|" + exportArgs + "|" + home.File("Book_p3.svg"));
    EXPECT_EQ(g_toolbox[1], "batch|" + listArgs + "|" + home.Path());
}

// A path handed over through the open-request queue becomes window.onExternalOpenDocument; the
// queue is read at most every 150 ms.
TEST_F(BridgePump, QueuedPathBecomesTheExternalOpenEvent) {
    PDFBridge::QueueExternalOpen(V(Pdf("one.pdf")));
    WaitForJobs(1);  // the hand-over wakes the UI thread
    // The clock has not moved since the poll in SetUp, so this Pump finds nothing to do and
    // returns false, and the path stays in the queue.
    EXPECT_FALSE(PDFBridge::Pump(&shell.shell, true)) << "polled less than 150 ms after the last poll";
    Step(PDFBridge::kOpenPollIntervalMs);
    // Now exactly one interval has passed. This Pump takes the path and queues the open job; the
    // next one, after the worker, runs the script.
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, true));
    WaitForJobs(1);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, true));
    const auto scripts = Scripts();
    ASSERT_EQ(scripts.size(), 1u);
    const std::string head = "if(window.onExternalOpenDocument)window.onExternalOpenDocument({";
    ASSERT_EQ(scripts[0].rfind(head, 0), 0u) << scripts[0].substr(0, 200);
    EXPECT_EQ(scripts[0].substr(scripts[0].size() - 3), "});");
    // head ends with the opening brace, so the cut starts one character early to keep it. The
    // length leaves off the closing ");" and keeps the last brace.
    const std::string json = scripts[0].substr(head.size() - 1, scripts[0].size() - head.size() - 1);
    EXPECT_EQ(S(VJsonGetString(json.c_str(), "file_name")), "one.pdf");
    EXPECT_EQ(PDFDocument::SessionCount(), 1);
}

// One check at a time, at most every 1200 ms; a reload becomes window.onDocumentAutoReloaded, a
// check that reloads nothing sends nothing.
TEST_F(BridgePump, AutoReloadCheckTimingAndEvent) {
    // One millisecond short of the interval counted from SetUp must not start a check, and the
    // single step after it must, which pins the limit as inclusive.
    Step(PDFBridge::kAutoReloadIntervalMs - 1);
    PDFBridge::Pump(&shell.shell, true);
    EXPECT_FALSE(PDFBridge::IsAutoReloadInFlight());
    Step(1);
    PDFBridge::Pump(&shell.shell, true);
    EXPECT_TRUE(PDFBridge::IsAutoReloadInFlight());
    WaitForJobs(1);
    // The worker having finished is not the end of the check; this Pump collects it, after which
    // the in-flight flag is down.
    PDFBridge::Pump(&shell.shell, true);
    EXPECT_FALSE(PDFBridge::IsAutoReloadInFlight());
    EXPECT_EQ(g_reloadChecks, 1);
    EXPECT_TRUE(Scripts().empty()) << "a check that reloads nothing sends no event";

    g_reloadAnswer = "{\"ok\":true,\"doc_id\":\"doc_5\"}";
    Step(PDFBridge::kAutoReloadIntervalMs - 1);
    PDFBridge::Pump(&shell.shell, true);
    EXPECT_FALSE(PDFBridge::IsAutoReloadInFlight()) << "within 1200 ms of the last check";
    Step(1);
    PDFBridge::Pump(&shell.shell, true);
    WaitForJobs(1);
    PDFBridge::Pump(&shell.shell, true);
    EXPECT_EQ(g_reloadChecks, 2);
    // The JSON from the check is placed in the call unchanged, and the guard in front of it makes
    // the script do nothing on a page without that handler.
    EXPECT_EQ(Scripts(), std::vector<std::string>{
                             "if(window.onDocumentAutoReloaded)window.onDocumentAutoReloaded({\"ok\":true,"
                             "\"doc_id\":\"doc_5\"});"});
}

// How long the main loop may sleep: nothing while a job or a dialog waits, else until the next
// auto-reload check, or the next open-request poll once a hand-over asked for one.
TEST_F(BridgePump, IdleWaitFollowsWorkAndTimers) {
    Step(100);
    EXPECT_EQ(PDFBridge::PumpIdleMs(), PDFBridge::kAutoReloadIntervalMs - 100);
    PDFBridge::QueueExternalOpen(V(Pdf("one.pdf")));
    WaitForJobs(1);  // the hand-over's wake-up
    // The poll timer also counts from SetUp, so 100 of its 150 ms are gone and 50 remain. That is
    // sooner than the 1100 ms left until the reload check, and the shorter wait wins.
    EXPECT_EQ(PDFBridge::PumpIdleMs(), PDFBridge::kOpenPollIntervalMs - 100);
    Step(PDFBridge::kOpenPollIntervalMs - 100);
    EXPECT_EQ(PDFBridge::PumpIdleMs(), 0);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, true));
    EXPECT_EQ(PDFBridge::PumpIdleMs(), 0) << "the external open is queued or running";
    WaitForJobs(1);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, true));
    // The hand-over has been served, so the poll no longer limits the wait. The reload timer was
    // not restarted by it: 150 of its 1200 ms have passed, leaving 1050.
    EXPECT_EQ(PDFBridge::PumpIdleMs(), PDFBridge::kAutoReloadIntervalMs - PDFBridge::kOpenPollIntervalMs);
    Scripts();

    ASSERT_TRUE(Begin(PDFBridge::kDialogOpenDocument, 7));
    EXPECT_EQ(PDFBridge::PumpIdleMs(), 0) << "a dialog is pending";
    VFileDialog::QueueScriptedCancel();
    PDFBridge::Pump(&shell.shell, true);
    Step(PDFBridge::kAutoReloadIntervalMs);
    EXPECT_EQ(PDFBridge::PumpIdleMs(), 0) << "the auto-reload check is due";
}

// While the shell is not ready nothing is polled or queued, but finished jobs are answered; a
// pending dialog also holds the polls back.
TEST_F(BridgePump, NotReadyShellStillGetsAnswers) {
    PDFBridge::QueueExternalOpen(V(Pdf("one.pdf")));
    WaitForJobs(1);  // the hand-over wakes the UI thread
    auto* job = new PDFBridgeJob();
    // A type without a handler still gets an answer, {"ok":false}. This tests delivery alone, with
    // no document call involved.
    job->type = 99;
    job->reply = Request(5);
    PDFBridge::EnqueueJob(job);
    WaitForJobs(1);
    // Moves the clock far beyond both intervals, so that the ready flag is the one thing holding
    // the poll and the reload check back.
    Step(10000);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, false));
    EXPECT_FALSE(PDFBridge::IsAutoReloadInFlight());
    const auto got = Delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ResultOf(got[0], 5), "{\"ok\":false}");
    EXPECT_FALSE(PDFBridge::Pump(nullptr, true));

    ASSERT_TRUE(Begin(PDFBridge::kDialogToolboxFile, 6));
    VFileDialog::QueueScriptedCancel();
    // The shell is ready and both timers are long overdue, yet the pending dialog takes this whole
    // turn.
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, true));  // runs the dialog only
    EXPECT_FALSE(PDFBridge::IsAutoReloadInFlight());
    EXPECT_EQ(g_reloadChecks, 0);
    VString queued;
    // Takes the path straight from the store, which can succeed only if neither Pump above has
    // polled it.
    ASSERT_TRUE(PDFStore::PopQueuedOpenPath(queued)) << "the path is still waiting in the queue";
    EXPECT_EQ(S(queued), Pdf("one.pdf"));
}

}  // namespace

namespace {

using bridgetest::BridgeTest;
using bridgetest::S;
using bridgetest::V;

class BridgeReload : public BridgeTest {};

// With the real document layer: a clean document rewritten on disk by another program comes back
// as window.onDocumentAutoReloaded with its new page count; the next check finds nothing and
// sends nothing.
TEST_F(BridgeReload, RewrittenDocumentBecomesTheAutoReloadEvent) {
    std::vector<uint8_t> one, three;
    ASSERT_TRUE(vtest::ReadFile(Pdf("one.pdf"), one));
    ASSERT_TRUE(vtest::ReadFile(Pdf("three.pdf"), three));
    // Works on a copy in the test's home folder, because the test overwrites the file and the
    // shared documents must stay as they are.
    const std::string path = home.File("watched.pdf");
    ASSERT_TRUE(vtest::WriteFile(path, one));
    const VString opened = PDFDocument::OpenDocumentJson(V(path), VString(), false);
    ASSERT_EQ(VJsonGetInt64(opened.Data(), "page_count", 0), 1) << S(opened).substr(0, 200);
    ASSERT_TRUE(vtest::WriteFile(path, three));

    // No clock step is needed: the first turn of a ready shell queues a check at once, the same
    // one that BridgePump has to clear away in SetUp.
    PDFBridge::Pump(&shell.shell, true);
    ASSERT_TRUE(PDFBridge::IsAutoReloadInFlight());
    WaitForJobs(1);
    PDFBridge::Pump(&shell.shell, true);
    const auto scripts = Scripts();
    ASSERT_EQ(scripts.size(), 1u);
    const std::string head = "if(window.onDocumentAutoReloaded)window.onDocumentAutoReloaded(";
    ASSERT_EQ(scripts[0].rfind(head, 0), 0u) << scripts[0].substr(0, 200);
    // Here head stops before the brace, so the cut starts right at its end and leaves off the
    // closing ");".
    const std::string json = scripts[0].substr(head.size(), scripts[0].size() - head.size() - 2);
    EXPECT_EQ(VJsonGetInt64(json.c_str(), "page_count", 0), 3) << json.substr(0, 200);
    EXPECT_EQ(S(VJsonGetString(json.c_str(), "file_path")), path);

    // The file has not changed since the reload, so this check, one full interval later, must run
    // and finish without sending the event again.
    Step(PDFBridge::kAutoReloadIntervalMs);
    PDFBridge::Pump(&shell.shell, true);
    WaitForJobs(1);
    PDFBridge::Pump(&shell.shell, true);
    EXPECT_TRUE(Scripts().empty());
    EXPECT_FALSE(PDFBridge::IsAutoReloadInFlight());
}

}  // namespace
