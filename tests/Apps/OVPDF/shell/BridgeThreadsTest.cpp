// Jobs enqueued from two threads while the worker runs and while Shutdown drains the queue.
// Stand-ins take the document calls' place, which keeps the PDF engine out of the
// ThreadSanitizer run (CTest label "tsan").
#include "BridgeFixture.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using bridgetest::BridgeTest;

std::atomic<int> g_runs{0};

VString Open(const VString&, const VString&, bool) { return "{}"; }
VString Render(const VString& docId, int32_t, int32_t, int32_t, int32_t, const VString&, float) {
    ++g_runs;
    return VString::Format("{\"doc\":\"%s\"}", docId.Data());
}
VString Thumbnails(const VString&, int32_t, int32_t, int32_t, float) { return "{}"; }
VString Search(const VString&, const VString&, bool, bool) { return "{}"; }
VString Save(const VString&, const VString&, const VString&) { return "{}"; }
VString SaveIncremental(const VString&, const VString&) { return "{}"; }
bool AutoReload(VString& out) {
    out.Clear();
    return false;
}
VString Toolbox(const VString&, const VString&, const VString&) { return "{}"; }
bool Unsaved() { return false; }
void CloseAll() {}
const PDFBridgeDocumentCalls kStandIns = {Open,       Render,  Thumbnails, Search,   Save,    SaveIncremental,
                                          AutoReload, Toolbox, Unsaved,    CloseAll, nullptr, nullptr};

// The job takes over the caller's reference.
PDFBridgeJob* RenderJob(VWebReply& reply) {
    auto* job = new PDFBridgeJob();
    job->type = PDFBridgeJob::kRender;
    job->render.docId = "doc_1";
    job->reply = reply;
    reply.Release();
    return job;
}

class BridgeThreads : public BridgeTest {};

// Every request is answered exactly once: by its result, or by "EDROPPED" when its job was
// freed at shutdown.
TEST_F(BridgeThreads, EnqueueWhileTheWorkerRunsAndWhileShutdownDrains) {
    PDFBridge::SetDocumentCallsForTesting(&kStandIns);
    g_runs = 0;
    constexpr int kPerBatch = 150;
    std::vector<VWebReply> ui, other, late;
    for (int i = 0; i < kPerBatch; ++i) ui.push_back(Request(i));
    for (int i = 0; i < kPerBatch; ++i) other.push_back(Request(kPerBatch + i));
    for (int i = 0; i < kPerBatch; ++i) late.push_back(Request(2 * kPerBatch + i));

    std::thread second([replies = std::move(other)]() mutable {
        for (VWebReply& reply : replies) PDFBridge::EnqueueJob(RenderJob(reply));
    });
    for (VWebReply& reply : ui) {
        PDFBridge::EnqueueJob(RenderJob(reply));
        PDFBridge::Pump(&shell.shell, false);
    }
    second.join();

    std::atomic<bool> go{false};
    std::thread third([replies = std::move(late), &go]() mutable {
        while (!go.load()) std::this_thread::yield();
        for (VWebReply& reply : replies) PDFBridge::EnqueueJob(RenderJob(reply));
    });
    go.store(true);
    PDFBridge::Shutdown();
    third.join();
    PDFBridge::Pump(&shell.shell, false);  // what a worker started after the shutdown finished
    PDFBridge::Shutdown();
    webshelltest::PumpUiThread();

    std::set<int64_t> answered;
    int dropped = 0, results = 0;
    for (const std::string& message : Delivered()) {
        const size_t at = message.find("\"id\":");
        ASSERT_NE(at, std::string::npos) << message;
        EXPECT_TRUE(answered.insert(std::stoll(message.substr(at + 5))).second)
            << "answered twice: " << message;
        if (message.find("\"c\":\"EDROPPED\"") != std::string::npos) ++dropped;
        else if (message.find("\"r\":{\"doc\":\"doc_1\"}") != std::string::npos) ++results;
    }
    EXPECT_EQ(answered.size(), size_t(3 * kPerBatch));
    EXPECT_EQ(dropped + results, 3 * kPerBatch);
    EXPECT_GE(g_runs.load(), 2 * kPerBatch) << "every job queued before the first shutdown ran";
}

}  // namespace
