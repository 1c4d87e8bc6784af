// The bridge's job queue, its worker thread, the close guard and the hand-off of dropped files;
// see PDFBridge.h.
#include "Apps/OVPDF/shell/PDFBridge.h"

#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/shell/OVCrash.h"
#include "Base/Path/VPath.h"
#include "Base/Thread/VCondition.h"
#include "Base/Thread/VMutex.h"
#include "Base/Thread/VThread.h"

#include <glib.h>

#include <atomic>
#include <cstring>

namespace {

// The document layer's calls; tests put stand-ins in their place.
// clang-format off
const PDFBridgeDocumentCalls kDocumentLayer = {
    PDFDocument::OpenDocumentJson,
    PDFDocument::RenderPageJson,
    PDFDocument::GetThumbnailsJson,
    PDFDocument::SearchInDocumentJson,
    PDFDocument::SaveDocumentJson,
    PDFDocument::SaveIncrementalDocumentJson,
    PDFDocument::AutoReloadChangedDocumentJson,
    PDFBridge::RunToolboxOperation,
    PDFDocument::HasUnsavedDocuments,
    PDFDocument::CloseAllDocuments,
    PDFDocument::ImportPendingPagesStep,
    PDFDocument::GetOutlineJson,
};
// clang-format on

// A singly linked FIFO of jobs.
struct JobList {
    PDFBridgeJob* head = nullptr;
    PDFBridgeJob* tail = nullptr;

    void Append(PDFBridgeJob* job) {
        job->next = nullptr;
        if (tail) tail->next = job;
        else head = job;
        tail = job;
    }
    PDFBridgeJob* TakeHead() {
        PDFBridgeJob* job = head;
        if (!job) return nullptr;
        head = job->next;
        if (!head) tail = nullptr;
        job->next = nullptr;
        return job;
    }
    // Detaches the whole list.
    PDFBridgeJob* TakeAll() {
        PDFBridgeJob* first = head;
        head = tail = nullptr;
        return first;
    }
};

// One worker thread and its queue. Opening a document runs on a lane of its own, so that a long
// load holds up no job of the documents already open (they run on the main lane meanwhile), and
// so does reading an outline an open left for later, which no drawing the reader asked for then
// waits behind; every other job runs on the main lane in arrival order.
struct Lane {
    explicit Lane(const char* threadName) : name(threadName) {}

    const char* name;
    JobList pending;
    bool running = false;
    uint32_t threadId = 0;
    VLatch* latch = nullptr;
};

// Shared worker state, guarded by g_jobLock.
VMutex g_jobLock;
VCondition g_jobCondition(g_jobLock);
Lane g_lanes[2] = {Lane("OVPDF-Worker"), Lane("OVPDF-Opener")};
Lane& g_main = g_lanes[0];
Lane& g_opener = g_lanes[1];
// Documents whose first page has been drawn and whose other pages the opener lane brings in while
// it has nothing else to do, a few pages at a time (kBackgroundPages), oldest first.
constexpr int32_t kBackgroundPages = 4;
VString g_background[PDFDocument::kMaxSessions];
int32_t g_backgroundCount = 0;
JobList g_done;
bool g_stop = false;
int32_t g_undelivered = 0;  // jobs queued, running or done and not yet taken by the pump

bool g_forceClose = false;  // UI thread only
std::atomic<PDFAppHost*> g_host{nullptr};
std::atomic<const PDFBridgeDocumentCalls*> g_calls{&kDocumentLayer};
std::atomic<bool (*)(VThreadProc, void*, uint32_t*)> g_threadStart{nullptr};

const PDFBridgeDocumentCalls& Calls() { return *g_calls.load(std::memory_order_acquire); }

void FreeList(PDFBridgeJob* job) {
    while (job) {
        PDFBridgeJob* next = job->next;
        delete job;
        job = next;
    }
}

// Runs a job where it was taken: renders directly, everything else through RunJob.
void RunTakenJob(PDFBridgeJob* job) {
    if (job->type == PDFBridgeJob::kRender) {
        const PDFBridgeJob::RenderArgs& a = job->render;
        job->result = PDFBridge::KeepPresentFontFamilies(Calls().renderPage(a.docId, a.pageNo, a.targetWidth,
                                                                            a.extraRotation, a.colorMode,
                                                                            a.renderMode, a.deviceScale),
                                                         VFontFamilyIsPresent, nullptr);
        return;
    }
    PDFBridge::RunJob(job);
}

void Breadcrumb(const char* action, const VString& detail) {
    OVCrash::AddBreadcrumb("pdf", action, detail.Data());
}

Lane& LaneOf(const PDFBridgeJob* job) {
    const bool opens = job->type == PDFBridgeJob::kOpen || job->type == PDFBridgeJob::kExternalOpen ||
                       job->type == PDFBridgeJob::kOutline;
    return g_lanes[opens ? 1 : 0];
}

// The doc_id of a job that acts on one open document, else null.
const VString* DocumentOf(const PDFBridgeJob* job) {
    switch (job->type) {
    case PDFBridgeJob::kRender: return &job->render.docId;
    case PDFBridgeJob::kThumbnails: return &job->thumbnails.docId;
    case PDFBridgeJob::kSearch: return &job->search.docId;
    case PDFBridgeJob::kSaveAs: return &job->saveAs.docId;
    case PDFBridgeJob::kSaveIncremental: return &job->saveIncremental.docId;
    case PDFBridgeJob::kOutline: return &job->outline.docId;
    default: return nullptr;
    }
}

// A document's page was drawn: its other pages may come in ahead of the reader. Under g_jobLock.
void NoteDrawnDocument(const PDFBridgeJob* job) {
    if (job->type != PDFBridgeJob::kRender || std::strncmp(job->result.Data(), "{\"ok\":true", 10) != 0)
        return;
    for (int32_t i = 0; i < g_backgroundCount; ++i) {
        if (VString::Equals(g_background[i], job->render.docId)) return;
    }
    if (g_backgroundCount == PDFDocument::kMaxSessions) return;
    g_background[g_backgroundCount++] = job->render.docId;
    g_jobCondition.NotifyAll();
}

// Drops the first background document when it is still docId. Under g_jobLock.
void DropBackgroundDocument(const VString& docId) {
    if (g_backgroundCount == 0 || !VString::Equals(g_background[0], docId)) return;
    for (int32_t i = 1; i < g_backgroundCount; ++i) g_background[i - 1] = g_background[i];
    g_background[--g_backgroundCount].Clear();
}

// Starts lane's worker; under g_jobLock.
void StartLane(Lane& lane) {
    delete lane.latch;
    lane.latch = nullptr;
    lane.threadId = 0;
    lane.latch = new VLatch(1);
    if (!lane.latch) return;
    bool (*start)(VThreadProc, void*, uint32_t*) = g_threadStart.load();
    const bool started = start ? start(PDFBridge::WorkerMain, &lane, &lane.threadId)
                               : VThread::Start(PDFBridge::WorkerMain, &lane, &lane.threadId);
    if (started) lane.running = true;
}

}  // namespace

// Defined with the pump.
void PDFBridgeClearAutoReloadInFlight();
void PDFBridgeClearPendingDialogTexts();
PDFBridgeJob* PDFBridgeTakeDoneJobs();

PDFBridgeJob* PDFBridgeTakeDoneJobs() {
    VLockGuard guard(g_jobLock);
    PDFBridgeJob* first = g_done.TakeAll();
    for (PDFBridgeJob* job = first; job && g_undelivered > 0; job = job->next) --g_undelivered;
    return first;
}

bool PDFBridgeHasUndeliveredJobs() {
    VLockGuard guard(g_jobLock);
    return g_undelivered > 0;
}

PDFBridgeJob::~PDFBridgeJob() {
    open.password.SecureClear();
    search.keyword.SecureClear();
    saveAs.path.SecureClear();
    saveAs.password.SecureClear();
    saveIncremental.saveAs.SecureClear();
    toolbox.argumentsJson.SecureClear();
    toolbox.outputPath.SecureClear();
}

void PDFAppHost::WakeUiThread() { g_main_context_wakeup(nullptr); }

void PDFBridge::RunJob(PDFBridgeJob* job) {
    if (!job) return;
    const PDFBridgeDocumentCalls& calls = Calls();
    switch (job->type) {
    case PDFBridgeJob::kOpen:
        Breadcrumb("openDocument", VPathFileName(job->open.path));
        job->result = calls.openDocument(job->open.path, job->open.password, job->open.forceReload);
        job->open.password.SecureClear();
        break;
    case PDFBridgeJob::kRender: RunTakenJob(job); break;
    case PDFBridgeJob::kThumbnails:
        job->result =
            calls.getThumbnails(job->thumbnails.docId, job->thumbnails.startPage, job->thumbnails.count,
                                job->thumbnails.colorMode, job->thumbnails.deviceScale);
        break;
    case PDFBridgeJob::kSearch:
        job->result = calls.searchDocument(job->search.docId, job->search.keyword, job->search.matchCase,
                                           job->search.wholeWord);
        break;
    case PDFBridgeJob::kSaveAs:
        Breadcrumb("saveDocument", VPathFileName(job->saveAs.path));
        job->result = calls.saveDocument(job->saveAs.docId, job->saveAs.path, job->saveAs.password);
        job->saveAs.password.SecureClear();
        break;
    case PDFBridgeJob::kSaveIncremental:
        Breadcrumb("saveIncremental", job->saveIncremental.docId);
        job->result = calls.saveIncremental(job->saveIncremental.docId, job->saveIncremental.saveAs);
        break;
    case PDFBridgeJob::kToolbox:
        Breadcrumb("toolbox", job->toolbox.operation);
        job->result =
            calls.runToolbox(job->toolbox.operation, job->toolbox.argumentsJson, job->toolbox.outputPath);
        job->toolbox.argumentsJson.SecureClear();
        break;
    case PDFBridgeJob::kOutline:
        job->result = calls.getOutline ? calls.getOutline(job->outline.docId) : VString("{\"ok\":false}");
        break;
    case PDFBridgeJob::kExternalOpen:
        Breadcrumb("externalOpen", VPathFileName(job->open.path));
        job->result = calls.openDocument(job->open.path, VString(), false);
        break;
    case PDFBridgeJob::kAutoReloadCheck: {
        VString out;
        if (!calls.autoReloadChanged(out)) out.Clear();
        job->result = out;
        break;
    }
    default: job->result = "{\"ok\":false}"; break;
    }
}

void PDFBridge::EnqueueJob(PDFBridgeJob* job) {
    if (!job) return;
    VLockGuard guard(g_jobLock);
    Lane& lane = LaneOf(job);
    // While Shutdown runs no worker starts: the job waits in its queue and is dropped there.
    if (!lane.running && !g_stop) StartLane(lane);
    if (!lane.running && !g_stop) {
        // No worker: the job runs here, under the lock, and is answered at once.
        RunTakenJob(job);
        if (job->type == PDFBridgeJob::kAutoReloadCheck) {
            // The pump clears the in-flight flag only when it delivers a check; an inline check
            // is never delivered, so without this no later check would ever be queued.
            PDFBridgeClearAutoReloadInFlight();
        } else if (job->type != PDFBridgeJob::kExternalOpen) {
            job->reply.SendResult(job->result.Data());
        }
        delete job;
        return;
    }
    lane.pending.Append(job);
    ++g_undelivered;
    // Both lanes wait on the one condition.
    g_jobCondition.NotifyAll();
}

void PDFBridge::DropDocumentJobs(const VString& docId) {
    PDFBridgeJob* dropped = nullptr;
    {
        VLockGuard guard(g_jobLock);
        for (Lane& lane : g_lanes) {
            JobList kept;
            while (PDFBridgeJob* job = lane.pending.TakeHead()) {
                const VString* jobDoc = DocumentOf(job);
                if (jobDoc && VString::Equals(*jobDoc, docId)) {
                    job->next = dropped;
                    dropped = job;
                    if (g_undelivered > 0) --g_undelivered;
                } else {
                    kept.Append(job);
                }
            }
            lane.pending = kept;
        }
    }
    // Freed outside the lock: each unanswered reply answers "EDROPPED" as it goes.
    FreeList(dropped);
}

VString PDFBridge::KeepPresentFontFamilies(const VString& reply, VFontFamilyPresent present, void* userData) {
    // Inside the reply's JSON text the attribute reads font-family=\"...\".
    static constexpr char kOpen[] = "font-family=\\\"";
    static constexpr char kClose[] = "\\\"";
    const int32_t openLength = int32_t(sizeof kOpen - 1);
    const char* text = reply.Data();
    const int32_t length = reply.Length();
    VString out;
    int32_t from = 0;
    for (;;) {
        const int64_t at = VFindBytes(text + from, length - from, kOpen, openLength);
        if (at < 0) break;
        const int32_t listStart = from + int32_t(at) + openLength;
        const int64_t end = VFindBytes(text + listStart, length - listStart, kClose, 2);
        if (end < 0) break;
        const int32_t listLength = int32_t(end);
        out.AppendBytes(text + from, listStart - from);
        if (VFindBytes(text + listStart, listLength, "\\", 1) >= 0)
            out.AppendBytes(text + listStart, listLength);
        else out.Append(VFontFamilyListKeepPresent(text + listStart, listLength, present, userData));
        from = listStart + listLength;
    }
    if (from == 0) return reply;
    out.AppendBytes(text + from, length - from);
    return out;
}

int64_t PDFBridge::WorkerMain(void* argument) {
    Lane& lane = argument ? *static_cast<Lane*>(argument) : g_main;
    (void)VThread::SetName(lane.name);
    g_jobLock.Lock();
    for (;;) {
        PDFBridgeJob* job = lane.pending.TakeHead();
        if (!job) {
            if (g_stop) break;
            const auto step = Calls().importPendingPagesStep;
            if (&lane == &g_opener && g_backgroundCount > 0 && step) {
                // Between jobs only: an open waits for one step at most, and a reply the reader
                // asked for on the main lane for one step's hold of the session lock.
                const VString docId = g_background[0];
                g_jobLock.Unlock();
                const bool more = step(docId, kBackgroundPages);
                g_jobLock.Lock();
                if (!more) DropBackgroundDocument(docId);
                continue;
            }
            (void)g_jobCondition.WaitFor(kWorkerWaitMs);
            continue;
        }
        g_jobLock.Unlock();
        RunTakenJob(job);
        g_jobLock.Lock();
        NoteDrawnDocument(job);
        g_done.Append(job);
        g_jobLock.Unlock();
        if (PDFAppHost* host = g_host.load(std::memory_order_acquire)) host->WakeUiThread();
        g_jobLock.Lock();
    }
    VLatch* latch = lane.latch;
    g_jobLock.Unlock();
    latch->CountDown();
    return 0;
}

void PDFBridge::Shutdown() {
    g_jobLock.Lock();
    g_stop = true;
    g_jobCondition.NotifyAll();
    for (Lane& lane : g_lanes) {
        if (!lane.running) continue;
        VLatch* latch = lane.latch;
        const uint32_t id = lane.threadId;
        g_jobLock.Unlock();
        latch->Wait();
        // Joined rather than detached: the worker may still be inside CountDown when the
        // latch opens, and the latch is destroyed below.
        if (id != 0 && !VThread::Join(id, -1)) VThread::Detach(id);
        g_jobLock.Lock();
    }
    g_jobLock.Unlock();
    JobList left;
    PDFBridgeJob* done = nullptr;
    {
        VLockGuard guard(g_jobLock);
        for (Lane& lane : g_lanes) {
            delete lane.latch;
            lane.latch = nullptr;
            lane.running = false;
            lane.threadId = 0;
            while (PDFBridgeJob* job = lane.pending.TakeHead()) left.Append(job);
        }
        g_stop = false;
        done = g_done.TakeAll();
        g_undelivered = 0;
        for (int32_t i = 0; i < g_backgroundCount; ++i) g_background[i].Clear();
        g_backgroundCount = 0;
    }
    // Freed outside the lock: an unanswered reply answers "EDROPPED" as it goes.
    FreeList(left.TakeAll());
    FreeList(done);
    PDFBridgeClearAutoReloadInFlight();
    PDFBridgeClearPendingDialogTexts();
    Calls().closeAllDocuments();
    PDFStore::Shutdown();
}

bool PDFBridge::ConfirmClose(VWebShellWin* shell, bool shellReady) {
    if (!g_forceClose && Calls().hasUnsavedDocuments() && shellReady && shell && shell->IsValid()) {
        shell->ExecuteScript("if(window.requestAppClose)window.requestAppClose();");
        return false;
    }
    return true;
}

void PDFBridge::SetForceClose() { g_forceClose = true; }
bool PDFBridge::IsForceClose() { return g_forceClose; }

void PDFBridge::QueueExternalOpen(const VString& path) {
    if (path.IsEmpty() || PDFStore::IsUnsafeRemoteOrDevicePath(path)) return;
    (void)PDFStore::QueueOpenPath(path);
    PollOpenRequestsSoon();
    if (PDFAppHost* host = g_host.load(std::memory_order_acquire)) host->WakeUiThread();
}

void PDFBridge::AttachHost(PDFAppHost* host) {
    g_host.store(host, std::memory_order_release);
    g_forceClose = false;
}

PDFAppHost* PDFBridge::Host() { return g_host.load(std::memory_order_acquire); }

void PDFBridge::SetDocumentCallsForTesting(const PDFBridgeDocumentCalls* calls) {
    g_calls.store(calls ? calls : &kDocumentLayer, std::memory_order_release);
}

void PDFBridge::SetThreadStartForTesting(bool (*start)(VThreadProc, void*, uint32_t*)) {
    g_threadStart.store(start);
}

bool PDFBridge::IsWorkerRunning() {
    VLockGuard guard(g_jobLock);
    return g_main.running;
}

uint32_t PDFBridge::WorkerThreadId() {
    VLockGuard guard(g_jobLock);
    return g_main.threadId;
}

uint32_t PDFBridge::OpenerThreadId() {
    VLockGuard guard(g_jobLock);
    return g_lanes[1].running ? g_lanes[1].threadId : 0;
}
