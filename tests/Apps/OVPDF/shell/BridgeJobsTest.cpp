// The bridge's job queue and worker: with the real document layer on reportlab PDFs, and with
// recording stand-ins where a test must see which document call a job made.
#include "BridgeFixture.h"

#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Base/Thread/VThread.h"
#include "Data/Serialize/VJson.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using bridgetest::BridgeTest;
using bridgetest::ResultOf;
using bridgetest::S;
using bridgetest::V;

// What the stand-ins were called with, one line per call.
std::vector<std::string> g_calls;
std::atomic<int> g_renders{0};
bool g_unsaved = false;

std::string Text(const VString& s) { return S(s); }

VString FakeOpen(const VString& path, const VString& password, bool force) {
    g_calls.push_back("open " + Text(path) + " " + Text(password) + " " + (force ? "1" : "0"));
    return "{\"ok\":true,\"doc_id\":\"doc_x\"}";
}
VString FakeRender(const VString& docId, int32_t page, int32_t width, int32_t rotation, int32_t colorMode,
                   const VString& mode, float) {
    g_calls.push_back("render " + Text(docId) + " " + std::to_string(page) + " " + std::to_string(width) +
                      " " + std::to_string(rotation) + " " + std::to_string(colorMode) + " " + Text(mode));
    return "{\"ok\":true,\"render\":1}";
}
VString FakeThumbnails(const VString& docId, int32_t start, int32_t count, int32_t colorMode, float) {
    g_calls.push_back("thumbs " + Text(docId) + " " + std::to_string(start) + " " + std::to_string(count) +
                      " " + std::to_string(colorMode));
    return "{\"thumbs\":1}";
}
VString FakeSearch(const VString& docId, const VString& keyword, bool matchCase, bool wholeWord) {
    g_calls.push_back("search " + Text(docId) + " " + Text(keyword) + " " + (matchCase ? "1" : "0") +
                      (wholeWord ? "1" : "0"));
    return "{\"search\":1}";
}
VString FakeSave(const VString& docId, const VString& path, const VString& password) {
    g_calls.push_back("save " + Text(docId) + " " + Text(path) + " " + Text(password));
    return "{\"saved\":1}";
}
VString FakeSaveIncremental(const VString& docId, const VString& saveAs) {
    g_calls.push_back("incremental " + Text(docId) + " " + Text(saveAs));
    return "{\"incremental\":1}";
}
bool g_reloads = false;
bool FakeAutoReload(VString& out) {
    g_calls.push_back("autoreload");
    out = g_reloads ? "{\"doc_id\":\"doc_r\"}" : "";
    return g_reloads;
}
VString FakeToolbox(const VString& op, const VString& args, const VString& output) {
    g_calls.push_back("toolbox " + Text(op) + " " + Text(args) + " " + Text(output));
    return "{\"toolbox\":1}";
}
bool FakeUnsaved() { return g_unsaved; }
void FakeCloseAll() {}

const PDFBridgeDocumentCalls kFakes = {FakeOpen,    FakeRender,          FakeThumbnails, FakeSearch,
                                       FakeSave,    FakeSaveIncremental, FakeAutoReload, FakeToolbox,
                                       FakeUnsaved, FakeCloseAll,        nullptr,        nullptr};

// The real document layer, with every render counted.
VString CountedRender(const VString& docId, int32_t page, int32_t width, int32_t rotation, int32_t colorMode,
                      const VString& mode, float scale) {
    ++g_renders;
    return PDFDocument::RenderPageJson(docId, page, width, rotation, colorMode, mode, scale);
}

bool FailStart(VThreadProc, void*, uint32_t*) { return false; }

// A job of the given type with no arguments (types 8 and 9 take the path of their open).
PDFBridgeJob* MakeJob(uint32_t type, const char* path = "") {
    auto* job = new PDFBridgeJob();
    job->type = type;
    job->open.path = path;
    return job;
}

PDFBridgeJob* JobsOpen(const char* path, const char* password = "") {
    PDFBridgeJob* job = MakeJob(PDFBridgeJob::kOpen, path);
    job->open.password = password;
    return job;
}

PDFBridgeJob* JobsRender(const char* docId, const char* mode, int32_t colorMode = 0) {
    PDFBridgeJob* job = MakeJob(PDFBridgeJob::kRender);
    job->render.docId = docId;
    job->render.renderMode = mode;
    job->render.colorMode = colorMode;
    return job;
}

PDFBridgeJob* JobsThumbnails(const char* docId) {
    PDFBridgeJob* job = MakeJob(PDFBridgeJob::kThumbnails);
    job->thumbnails.docId = docId;
    return job;
}

PDFBridgeJob* JobsSearch(const char* docId, const char* keyword) {
    PDFBridgeJob* job = MakeJob(PDFBridgeJob::kSearch);
    job->search.docId = docId;
    job->search.keyword = keyword;
    return job;
}

PDFBridgeJob* JobsSaveAs(const char* docId, const char* path, const char* password) {
    PDFBridgeJob* job = MakeJob(PDFBridgeJob::kSaveAs);
    job->saveAs.docId = docId;
    job->saveAs.path = path;
    job->saveAs.password = password;
    return job;
}

PDFBridgeJob* JobsSaveIncremental(const char* docId, const char* saveAs) {
    PDFBridgeJob* job = MakeJob(PDFBridgeJob::kSaveIncremental);
    job->saveIncremental.docId = docId;
    job->saveIncremental.saveAs = saveAs;
    return job;
}

PDFBridgeJob* JobsToolbox(const char* op, const char* argumentsJson, const char* outputPath) {
    PDFBridgeJob* job = MakeJob(PDFBridgeJob::kToolbox);
    job->toolbox.operation = op;
    job->toolbox.argumentsJson = argumentsJson;
    job->toolbox.outputPath = outputPath;
    return job;
}

std::string DocIdOf(const VString& reply) { return S(VJsonGetString(reply.Data(), "doc_id")); }

class BridgeJobs : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        g_calls.clear();
        g_renders = 0;
        g_unsaved = false;
        g_reloads = false;
    }
};

// Each job type reaches its document call with its fields in the right places, and the texts
// that may hold passwords or tool-box arguments are wiped once the call has returned.
TEST_F(BridgeJobs, RunJobDispatchesEveryTypeAndWipesSecrets) {
    PDFBridge::SetDocumentCallsForTesting(&kFakes);
    struct Case {
        PDFBridgeJob* job;
        std::string call;
        std::string result;
    };
    PDFBridgeJob* render = JobsRender("doc_1", "png");
    render->render.pageNo = 3, render->render.targetWidth = 640, render->render.extraRotation = 90;
    PDFBridgeJob* render2 = JobsRender("doc_1", "svg", 2);
    PDFBridgeJob* thumbs = JobsThumbnails("doc_1");
    thumbs->thumbnails.startPage = 5, thumbs->thumbnails.count = 20, thumbs->thumbnails.colorMode = 1;
    PDFBridgeJob* search = JobsSearch("doc_1", "light");
    search->search.matchCase = true;
    PDFBridgeJob* open = JobsOpen("/tmp/a.pdf", "secret");
    open->open.forceReload = true;
    const Case cases[] = {
        {open, "open /tmp/a.pdf secret 1", "{\"ok\":true,\"doc_id\":\"doc_x\"}"},
        {render, "render doc_1 3 640 90 0 png", "{\"ok\":true,\"render\":1}"},
        {render2, "render doc_1 0 0 0 2 svg", "{\"ok\":true,\"render\":1}"},
        {thumbs, "thumbs doc_1 5 20 1", "{\"thumbs\":1}"},
        {search, "search doc_1 light 10", "{\"search\":1}"},
        {JobsSaveAs("doc_1", "/tmp/out.pdf", "pw"), "save doc_1 /tmp/out.pdf pw", "{\"saved\":1}"},
        {JobsSaveIncremental("doc_1", "/tmp/inc.pdf"), "incremental doc_1 /tmp/inc.pdf",
         "{\"incremental\":1}"},
        {JobsToolbox("merge", "{\"password\":\"p\"}", "/tmp/m.pdf"),
         "toolbox merge {\"password\":\"p\"} /tmp/m.pdf", "{\"toolbox\":1}"},
        {MakeJob(8, "/tmp/b.pdf"), "open /tmp/b.pdf  0", "{\"ok\":true,\"doc_id\":\"doc_x\"}"},
        {MakeJob(9), "autoreload", ""},
        {MakeJob(42), "", "{\"ok\":false}"},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        PDFBridge::RunJob(c.job);
        EXPECT_EQ(g_calls.empty() ? "" : g_calls[0], c.call) << "type " << c.job->type;
        EXPECT_EQ(S(c.job->result), c.result) << "type " << c.job->type;
        switch (c.job->type) {
        case 1: EXPECT_TRUE(c.job->open.password.IsEmpty()); break;
        case 5: EXPECT_TRUE(c.job->saveAs.password.IsEmpty()); break;
        case 7: EXPECT_TRUE(c.job->toolbox.argumentsJson.IsEmpty()); break;
        default: break;
        }
        delete c.job;
    }
}

// The first job starts "OVPDF-Worker"; later jobs reuse it; a mixed batch on real documents is
// answered with the document layer's replies, the main worker's jobs in arrival order (the open
// runs on "OVPDF-Opener" beside them). (The pump runs as for a shell not yet ready, so that it
// queues no checks of its own.)
TEST_F(BridgeJobs, WorkerStartsOnceAndAnswersMixedJobsInOrder) {
    const VString opened = PDFDocument::OpenDocumentJson(V(Pdf("three.pdf")), VString(), false);
    const std::string docId = DocIdOf(opened);
    ASSERT_FALSE(docId.empty()) << S(opened);

    EXPECT_FALSE(PDFBridge::IsWorkerRunning());
    PDFBridgeJob* first = JobsRender(docId.c_str(), "svg");
    first->render.pageNo = 2, first->render.targetWidth = 300;
    first->reply = Request(1);
    PDFBridge::EnqueueJob(first);
    ASSERT_TRUE(PDFBridge::IsWorkerRunning());
    const uint32_t worker = PDFBridge::WorkerThreadId();

    PDFBridgeJob* open = JobsOpen(Pdf("one.pdf").c_str());
    open->reply = Request(2);
    PDFBridgeJob* search = JobsSearch(docId.c_str(), "lighthouse");
    search->reply = Request(3);
    PDFBridgeJob* thumbs = JobsThumbnails(docId.c_str());
    thumbs->thumbnails.startPage = 1, thumbs->thumbnails.count = 3;
    thumbs->reply = Request(4);
    PDFBridgeJob* unknown = MakeJob(77);
    unknown->reply = Request(5);
    for (PDFBridgeJob* job : {open, search, thumbs, unknown}) PDFBridge::EnqueueJob(job);
    WaitForJobs(5);
    EXPECT_EQ(PDFBridge::WorkerThreadId(), worker);
    char name[32] = {};
    ASSERT_TRUE(VThread::GetName(worker, name, sizeof name));
    EXPECT_STREQ(name, "OVPDF-Worker");

    EXPECT_TRUE(Delivered().empty()) << "nothing is answered before the pump runs";
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, false));
    std::vector<std::string> got = Delivered();
    ASSERT_EQ(got.size(), 5u);
    // The open's reply goes in its arrival place; the others must already be in order.
    auto opened2 = std::find_if(got.begin(), got.end(), [](const std::string& m) {
        return m.find("\"id\":2,") != std::string::npos;
    });
    ASSERT_NE(opened2, got.end());
    const std::string openReply = *opened2;
    got.erase(opened2);
    got.insert(got.begin() + 1, openReply);
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(got[i].find("\"id\":" + std::to_string(i + 1) + ","), std::string::npos);
    const uint32_t opener = PDFBridge::OpenerThreadId();
    ASSERT_NE(opener, 0u);
    ASSERT_TRUE(VThread::GetName(opener, name, sizeof name));
    EXPECT_STREQ(name, "OVPDF-Opener");

    const std::string render = ResultOf(got[0], 1);
    EXPECT_TRUE(VJsonGetBool(render.c_str(), "ok", false)) << render.substr(0, 200);
    EXPECT_EQ(VJsonGetInt64(render.c_str(), "page_no", 0), 2);
    const std::string reopened = ResultOf(got[1], 2);
    EXPECT_EQ(S(VJsonGetString(reopened.c_str(), "file_name")), "one.pdf") << reopened.substr(0, 200);
    const std::string found = ResultOf(got[2], 3);
    EXPECT_EQ(VJsonGetInt64(found.c_str(), "total_hits", -1), 1) << found.substr(0, 300);
    EXPECT_NE(ResultOf(got[3], 4).find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(ResultOf(got[4], 5), "{\"ok\":false}");

    // A later job goes to the same worker.
    PDFBridgeJob* again = MakeJob(77);
    again->reply = Request(6);
    PDFBridge::EnqueueJob(again);
    WaitForJobs(1);
    EXPECT_EQ(PDFBridge::WorkerThreadId(), worker);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, false));
    EXPECT_EQ(Delivered().size(), 1u);
    EXPECT_FALSE(PDFBridge::Pump(&shell.shell, false)) << "an idle turn reports no work";
    EXPECT_TRUE(Delivered().empty());
}

// Shutdown lets the worker run every queued render, then frees them unanswered: the page gets
// "EDROPPED" once for each. A reply answered before its job ran is not answered again.
TEST_F(BridgeJobs, ShutdownDrainsTheQueueThenDropsTheReplies) {
    static const PDFBridgeDocumentCalls counted = {PDFDocument::OpenDocumentJson,
                                                   CountedRender,
                                                   PDFDocument::GetThumbnailsJson,
                                                   PDFDocument::SearchInDocumentJson,
                                                   FakeSave,
                                                   FakeSaveIncremental,
                                                   FakeAutoReload,
                                                   PDFBridge::RunToolboxOperation,
                                                   PDFDocument::HasUnsavedDocuments,
                                                   PDFDocument::CloseAllDocuments,
                                                   nullptr,
                                                   PDFDocument::GetOutlineJson};
    PDFBridge::SetDocumentCallsForTesting(&counted);
    const std::string docId = DocIdOf(PDFDocument::OpenDocumentJson(V(Pdf("three.pdf")), VString(), false));
    ASSERT_FALSE(docId.empty());
    for (int i = 0; i < 10; ++i) {
        PDFBridgeJob* job = JobsRender(docId.c_str(), "svg");
        job->render.pageNo = 1 + i % 3;
        job->render.targetWidth = 200;
        job->reply = Request(100 + i);
        PDFBridge::EnqueueJob(job);
    }
    PDFBridgeJob* answered = MakeJob(77);
    answered->reply = Request(200);
    answered->reply.SendResult("{\"early\":true}");
    PDFBridge::EnqueueJob(answered);
    const auto early = Delivered();
    ASSERT_EQ(early.size(), 1u);

    PDFBridge::Shutdown();
    EXPECT_EQ(g_renders.load(), 10);
    EXPECT_FALSE(PDFBridge::IsWorkerRunning());
    EXPECT_EQ(PDFDocument::SessionCount(), 0);
    const auto got = Delivered();
    ASSERT_EQ(got.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(got[i].find("\"id\":" + std::to_string(100 + i) + ","), std::string::npos) << got[i];
        EXPECT_NE(got[i].find("\"c\":\"EDROPPED\""), std::string::npos) << got[i];
    }
    EXPECT_FALSE(PDFBridge::Pump(&shell.shell, false));
    EXPECT_TRUE(Delivered().empty());
}

// With the thread start failing, jobs are answered inline, at once, and an inline auto-reload
// check clears its in-flight flag, so later checks are still queued.
TEST_F(BridgeJobs, FailedThreadStartRunsJobsInline) {
    PDFBridge::SetThreadStartForTesting(FailStart);
    const std::string docId = DocIdOf(PDFDocument::OpenDocumentJson(V(Pdf("three.pdf")), VString(), false));
    PDFBridgeJob* search = JobsSearch(docId.c_str(), "Bridge");
    search->reply = Request(7);
    PDFBridge::EnqueueJob(search);
    EXPECT_FALSE(PDFBridge::IsWorkerRunning());
    const auto got = Delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(VJsonGetInt64(ResultOf(got[0], 7).c_str(), "total_hits", -1), 3) << got[0].substr(0, 300);

    PDFBridge::SetDocumentCallsForTesting(&kFakes);
    EXPECT_FALSE(PDFBridge::Pump(&shell.shell, true));  // queues (and here runs) one check
    EXPECT_EQ(g_calls, std::vector<std::string>{"autoreload"});
    EXPECT_FALSE(PDFBridge::IsAutoReloadInFlight());
    Step(PDFBridge::kAutoReloadIntervalMs);
    PDFBridge::Pump(&shell.shell, true);
    EXPECT_EQ(g_calls.size(), 2u);
    EXPECT_TRUE(Scripts().empty()) << "inline checks send no page event";
    EXPECT_EQ(host.Wakes(), 0);
}

TEST_F(BridgeJobs, ConfirmCloseAsksThePageOnlyForUnsavedWorkOnAReadyShell) {
    PDFBridge::SetDocumentCallsForTesting(&kFakes);
    struct Case {
        bool unsaved, ready, force, allowed;
    };
    const Case cases[] = {
        {false, true, false, true},
        {true, false, false, true},
        {true, true, true, true},
        {true, true, false, false},
    };
    for (const Case& c : cases) {
        PDFBridge::AttachHost(&host);  // clears the force flag
        if (c.force) PDFBridge::SetForceClose();
        g_unsaved = c.unsaved;
        EXPECT_EQ(PDFBridge::ConfirmClose(&shell.shell, c.ready), c.allowed);
        const auto scripts = Scripts();
        if (c.allowed) {
            EXPECT_TRUE(scripts.empty());
        } else {
            ASSERT_EQ(scripts.size(), 1u);
            EXPECT_EQ(scripts[0], "if(window.requestAppClose)window.requestAppClose();");
        }
    }
    EXPECT_TRUE(PDFBridge::ConfirmClose(nullptr, true));
}

TEST_F(BridgeJobs, QueueExternalOpenRefusesSharesAndQueuesLocalFiles) {
    for (const char* path : {"", "\\\\server\\share\\a.pdf", "//server/share/a.pdf", "C:/docs/con.pdf"})
        PDFBridge::QueueExternalOpen(path);
    EXPECT_EQ(host.Wakes(), 0);
    VString queued;
    EXPECT_FALSE(PDFStore::PopQueuedOpenPath(queued));

    PDFBridge::QueueExternalOpen(V(Pdf("one.pdf")));
    EXPECT_EQ(host.Wakes(), 1);
    ASSERT_TRUE(PDFStore::PopQueuedOpenPath(queued));
    EXPECT_EQ(S(queued), Pdf("one.pdf"));
}

// A gate that holds a worker inside a stand-in call until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        held = open = false;
    }
    // On the worker: waits (bounded, so that a lost release fails the test instead of hanging it).
    void Hold() {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
    }
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return held; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};
Gate g_gate;

// A stand-in open that holds the opening worker at the gate.
VString HeldOpen(const VString& path, const VString&, bool) {
    g_gate.Hold();
    return VString::Format("{\"ok\":true,\"doc_id\":\"doc_%s\"}", path.Data());
}

// A render of "doc_0" holds the main worker at the same gate; every other render is FakeRender.
VString HeldRender(const VString& docId, int32_t page, int32_t width, int32_t rotation, int32_t colorMode,
                   const VString& mode, float scale) {
    if (S(docId) != "doc_0") return FakeRender(docId, page, width, rotation, colorMode, mode, scale);
    g_gate.Hold();
    return "{\"held\":1}";
}

const PDFBridgeDocumentCalls kHeld = {HeldOpen,    HeldRender,          FakeThumbnails, FakeSearch,
                                      FakeSave,    FakeSaveIncremental, FakeAutoReload, FakeToolbox,
                                      FakeUnsaved, FakeCloseAll,        nullptr,        nullptr};

// While a document takes long to open, the open documents' jobs still run and are answered.
TEST_F(BridgeJobs, ALongOpenDoesNotHoldOtherDocumentsJobs) {
    PDFBridge::SetDocumentCallsForTesting(&kHeld);
    g_gate.Reset();
    PDFBridgeJob* open = JobsOpen("slow");
    open->reply = Request(1);
    PDFBridge::EnqueueJob(open);
    ASSERT_TRUE(g_gate.WaitUntilHeld());
    PDFBridgeJob* render = JobsRender("doc_1", "svg");
    render->reply = Request(2);
    PDFBridgeJob* search = JobsSearch("doc_1", "word");
    search->reply = Request(3);
    PDFBridge::EnqueueJob(render);
    PDFBridge::EnqueueJob(search);
    WaitForJobs(2);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, false));
    const auto early = Delivered();
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(ResultOf(early[0], 2), "{\"ok\":true,\"render\":1}");
    EXPECT_EQ(ResultOf(early[1], 3), "{\"search\":1}");

    g_gate.Open();
    WaitForJobs(1);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, false));
    const auto late = Delivered();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(ResultOf(late[0], 1), "{\"ok\":true,\"doc_id\":\"doc_slow\"}");
}

// Closing a tab drops the jobs still queued for it (their requests answer "EDROPPED"); the other
// documents' jobs and the jobs that are not about one document run.
TEST_F(BridgeJobs, ClosingATabDropsItsQueuedJobs) {
    PDFBridge::SetDocumentCallsForTesting(&kHeld);
    g_gate.Reset();
    PDFBridgeJob* held = JobsRender("doc_0", "svg");
    held->reply = Request(1);
    PDFBridge::EnqueueJob(held);
    ASSERT_TRUE(g_gate.WaitUntilHeld());
    std::vector<PDFBridgeJob*> jobs;
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(JobsRender("doc_1", "svg"));
        jobs.push_back(JobsThumbnails("doc_2"));
        jobs.push_back(JobsSearch("doc_1", "word"));
    }
    jobs.push_back(JobsToolbox("merge", "{}", "/tmp/m.pdf"));
    jobs.push_back(JobsSaveAs("doc_1", "/tmp/copy.pdf", ""));
    jobs.push_back(JobsSaveIncremental("doc_1", ""));
    int id = 10;
    for (PDFBridgeJob* job : jobs) {
        job->reply = Request(id++);
        PDFBridge::EnqueueJob(job);
    }
    PDFBridge::DropDocumentJobs(V("doc_1"));
    webshelltest::PumpUiThread();
    int dropped = 0;
    for (const std::string& message : Delivered())
        if (message.find("\"c\":\"EDROPPED\"") != std::string::npos) ++dropped;
    EXPECT_EQ(dropped, 8) << "doc_1's renders, searches and saves";

    g_gate.Open();
    WaitForJobs(5);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, false));
    EXPECT_EQ(Delivered().size(), 5u) << "the held render, doc_2's thumbnails and the tool-box job";
    EXPECT_FALSE(PDFBridge::Pump(&shell.shell, false));
    for (const std::string& call : g_calls) EXPECT_EQ(call.find("doc_1"), std::string::npos) << call;
}

VString FakeOutline(const VString& docId) {
    g_calls.push_back("outline " + Text(docId));
    return "{\"ok\":true,\"outlines\":[{\"title\":\"x\"}]}";
}
const PDFBridgeDocumentCalls kHeldWithOutline = {
    HeldOpen,       HeldRender,  FakeThumbnails, FakeSearch,   FakeSave, FakeSaveIncremental,
    FakeAutoReload, FakeToolbox, FakeUnsaved,    FakeCloseAll, nullptr,  FakeOutline};

// The outline an open left for later is read by a worker on the opener's lane, not on the UI
// thread: it is answered while a drawing holds the main lane.
TEST_F(BridgeJobs, AnOutlineIsReadOnTheOpenersLane) {
    PDFBridge::SetDocumentCallsForTesting(&kHeldWithOutline);
    g_gate.Reset();
    PDFBridgeJob* held = JobsRender("doc_0", "svg");
    held->reply = Request(1);
    PDFBridge::EnqueueJob(held);
    ASSERT_TRUE(g_gate.WaitUntilHeld());
    auto* outline = new PDFBridgeJob();
    outline->type = PDFBridgeJob::kOutline;
    outline->outline.docId = V("doc_1");
    outline->reply = Request(2);
    PDFBridge::EnqueueJob(outline);
    WaitForJobs(1);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, false));
    const auto answered = Delivered();
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(ResultOf(answered[0], 2), "{\"ok\":true,\"outlines\":[{\"title\":\"x\"}]}");
    g_gate.Open();
    WaitForJobs(1);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, false));
    EXPECT_EQ(Delivered().size(), 1u) << "the held render";
    EXPECT_EQ(g_calls, (std::vector<std::string>{"outline doc_1"}));
}

// Steps of the pages a page-first open left for later, as the opener lane makes them.
std::mutex g_stepLock;
std::condition_variable g_stepCalled;
std::vector<std::string> g_steps;
bool FakeStep(const VString& docId, int32_t maxPages) {
    std::lock_guard<std::mutex> guard(g_stepLock);
    g_steps.push_back(S(docId) + " " + std::to_string(maxPages));
    g_stepCalled.notify_all();
    return g_steps.size() < 3;  // two steps leave pages, the third brings in the last
}
const PDFBridgeDocumentCalls kStepped = {FakeOpen,    FakeRender,          FakeThumbnails, FakeSearch,
                                         FakeSave,    FakeSaveIncremental, FakeAutoReload, FakeToolbox,
                                         FakeUnsaved, FakeCloseAll,        FakeStep,       nullptr};

// Once a document's page has been drawn, the opener lane brings its other pages in between jobs,
// a few at a time, until none are left; a job queued meanwhile still runs.
TEST_F(BridgeJobs, PagesLeftForLaterComeInAfterTheFirstDrawing) {
    PDFBridge::SetDocumentCallsForTesting(&kStepped);
    g_steps.clear();
    PDFBridgeJob* open = JobsOpen("a.pdf");
    open->reply = Request(1);
    PDFBridge::EnqueueJob(open);
    WaitForJobs(1);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, false));
    {
        std::lock_guard<std::mutex> guard(g_stepLock);
        EXPECT_TRUE(g_steps.empty()) << "nothing comes in before a page is drawn";
    }
    PDFBridgeJob* render = JobsRender("doc_x", "svg");
    render->reply = Request(2);
    PDFBridge::EnqueueJob(render);
    {
        std::unique_lock<std::mutex> guard(g_stepLock);
        g_stepCalled.wait(guard, [] { return g_steps.size() >= 3; });
    }
    // The opener lane answers a later open, after which nothing is left to bring in.
    PDFBridgeJob* again = JobsOpen("b.pdf");
    again->reply = Request(3);
    PDFBridge::EnqueueJob(again);
    WaitForJobs(2);
    EXPECT_TRUE(PDFBridge::Pump(&shell.shell, false));
    std::lock_guard<std::mutex> guard(g_stepLock);
    EXPECT_EQ(g_steps, (std::vector<std::string>{"doc_x 4", "doc_x 4", "doc_x 4"}));
}

// A render's reply names the families of several systems for every text run; the page gets only
// those present (here "Consolas"), and a list holding a JSON escape stays as it is.
TEST(BridgeRenderReply, KeepsPresentFontFamilies) {
    const auto consolasOnly = [](const VString& family, void*) {
        return family.CompareNoCase("Consolas") == 0;
    };
    struct Case {
        const char* reply;
        const char* kept;
    };
    static const Case kCases[] = {
        {R"({"ok":true,"svg":"<text font-family=\"-apple-system,'Segoe UI',sans-serif\" x=\"1\">a</text>)"
         R"(<text font-family=\"'SFMono-Regular',Consolas,monospace\">b</text>"})",
         R"({"ok":true,"svg":"<text font-family=\"sans-serif\" x=\"1\">a</text>)"
         R"(<text font-family=\"Consolas,monospace\">b</text>"})"},
        {R"({"svg":"<text font-family=\"'A\\B',sans-serif\">a</text>"})",
         R"({"svg":"<text font-family=\"'A\\B',sans-serif\">a</text>"})"},
        {R"({"ok":true,"png":"iVBORw0KGgo="})", R"({"ok":true,"png":"iVBORw0KGgo="})"},
        {R"({"svg":"<text font-family=\"Arial)", R"({"svg":"<text font-family=\"Arial)"},
    };
    for (const Case& c : kCases) {
        const VString kept = PDFBridge::KeepPresentFontFamilies(VString(c.reply), consolasOnly, nullptr);
        EXPECT_STREQ(kept.Data(), c.kept) << c.reply;
    }
}

}  // namespace
