// Replies and scripts from other threads. Also run under ThreadSanitizer (CTest label "tsan").
#include "WebShellFixture.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using webshelltest::PumpUiThread;
using webshelltest::ShellFixture;

namespace {

// Passes the reply from the handler to the test body. The tests copy it and release it before the
// workers may answer, so each thread touches only its own copy.
VWebReply g_reply;
void KeepReply(const char*, VWebReply reply, void*) { g_reply = reply; }

TEST(WebShellThreads, EightThreadsAnsweringOneTokenGiveOneAnswer) {
    ShellFixture f;
    f.shell.RegisterMethod("keep", KeepReply, nullptr);
    // Each round reuses id 3 but gets a fresh token, and repeating it gives the threads more
    // chances to collide.
    for (int round = 0; round < 20; ++round) {
        EXPECT_TRUE(f.Send(R"({"t":"req","id":3,"m":"keep"})").empty());
        // Holds all eight threads back until they exist, so that they answer at nearly the same
        // time.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // Copied on the test thread, before the worker starts. The lambda is mutable because
            // it answers through and releases its captured copy.
            VWebReply mine = g_reply.Copy();
            threads.emplace_back([mine, t, &go]() mutable {
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                if (t % 2) mine.SendResult(std::to_string(t).c_str());
                else mine.SendError("E", "x");
                mine.Release();
            });
        }
        // Leaves the workers as the only holders, so the last release happens on one of them and
        // must not add an EDROPPED.
        g_reply.Release();
        go.store(true, std::memory_order_release);
        for (auto& th : threads) th.join();
        // Whichever thread won, its answer waits in the queue until the UI thread is pumped.
        EXPECT_EQ(f.shell.QueuedScriptCount(), 1);
        PumpUiThread();
        const auto got = f.Delivered();
        ASSERT_EQ(got.size(), 1u);
        // Odd threads send results and even ones errors, so only the parts common to both are
        // checked.
        EXPECT_EQ(got[0].rfind(R"({"t":")", 0), 0u);
        EXPECT_NE(got[0].find(R"("id":3,)"), std::string::npos);
    }
}

TEST(WebShellThreads, ScriptsQueuedFromAWorkerRunInOrderUpToTheLimit) {
    ShellFixture f;
    std::thread worker([&] {
        // The `<=` sends one script more than fits. The last is refused and the earlier ones are
        // kept, so s0 up to kMaxQueuedScripts - 1 run in order.
        for (int i = 0; i <= VWebShellWin::kMaxQueuedScripts; ++i)
            f.shell.ExecuteScript(("s" + std::to_string(i)).c_str());
    });
    worker.join();
    EXPECT_EQ(f.shell.QueuedScriptCount(), VWebShellWin::kMaxQueuedScripts);
    EXPECT_EQ(f.backend->ScriptCount(), 0);
    PumpUiThread();
    EXPECT_EQ(f.shell.QueuedScriptCount(), 0);
    ASSERT_EQ(f.backend->ScriptCount(), VWebShellWin::kMaxQueuedScripts);
    for (int i = 0; i < VWebShellWin::kMaxQueuedScripts; ++i)
        ASSERT_STREQ(f.backend->ScriptAt(i).Data(), ("s" + std::to_string(i)).c_str());

    // A script run on the UI thread first flushes what waits.
    std::thread([&] { f.shell.EmitEvent("e", "1"); }).join();
    f.shell.ExecuteScript("now()");
    const auto got = f.Delivered();
    // The scripts from before, the event and `now()`. The event sits at index kMaxQueuedScripts,
    // ahead of the script that caused the flush.
    ASSERT_EQ(got.size(), VWebShellWin::kMaxQueuedScripts + 2u);
    EXPECT_EQ(got[VWebShellWin::kMaxQueuedScripts], R"({"t":"evt","n":"e","d":1})");
}

TEST(WebShellThreads, WorkerAndUiThreadQueueConcurrently) {
    ShellFixture f;
    constexpr int kPerThread = 500;
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) f.shell.ExecuteScript(("w" + std::to_string(t)).c_str());
        });
    // Joins the workers on a thread of its own, so the test thread stays free to pump while they
    // queue.
    std::thread closer([&] {
        for (auto& w : workers) w.join();
        done.store(true);
    });
    while (!done.load()) PumpUiThread();
    closer.join();
    // A script may be queued after the last pump in the loop but before `done` is seen; this run
    // picks it up. The total is 3 * 500 = 1500.
    PumpUiThread();
    EXPECT_EQ(f.backend->ScriptCount(), 3 * kPerThread);
}

TEST(WebShellThreads, AnswerAfterCloseFromAWorkerDoesNothing) {
    ShellFixture f;
    f.shell.RegisterMethod("keep", KeepReply, nullptr);
    EXPECT_TRUE(f.Send(R"({"t":"req","id":4,"m":"keep"})").empty());
    // The copy keeps the token alive across Close, so the worker answers a request whose shell is
    // already closed.
    VWebReply job = g_reply.Copy();
    g_reply.Release();
    f.shell.Close();
    std::thread([job]() mutable {
        job.SendResult("true");
        job.Release();
    }).join();
    PumpUiThread();
    EXPECT_EQ(f.shell.QueuedScriptCount(), 0);
    EXPECT_EQ(f.backend->ScriptCount(), 0);
}

// `inside` tells that a delivery is being held, and `release` lets it go on.
struct Gate {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
};

// Runs on the delivering thread. Clearing `inside` is its last step, so a false value seen after
// Close means the hook was left before Close returned.
void HoldDelivery(void* data) {
    auto* gate = static_cast<Gate*>(data);
    gate->inside.store(true);
    while (!gate->release.load()) std::this_thread::yield();
    gate->inside.store(false);
}

TEST(WebShellThreads, DetachWaitsForADeliveryInFlightElsewhere) {
    ShellFixture f;
    f.shell.RegisterMethod("keep", KeepReply, nullptr);
    EXPECT_TRUE(f.Send(R"({"t":"req","id":5,"m":"keep"})").empty());
    Gate gate;
    VWebShellWin::SetDeliveryHookForTesting(HoldDelivery, &gate);
    VWebReply job = g_reply.Copy();
    g_reply.Release();
    std::thread worker([job]() mutable {
        job.SendResult("true");
        job.Release();
    });
    while (!gate.inside.load()) std::this_thread::yield();
    // The counter belongs to the class, not to this shell, so it is compared with its value before
    // Close and not with zero.
    const int64_t waitsBefore = VWebShellWin::DetachWaitCountForTesting();
    // Let the delivery finish only once Close is seen waiting for it.
    std::thread releaser([&] {
        while (VWebShellWin::DetachWaitCountForTesting() == waitsBefore) std::this_thread::yield();
        gate.release.store(true);
    });
    // Blocks this thread until the delivery ends, which is why the gate has to be opened from the
    // releaser thread.
    f.shell.Close();
    EXPECT_FALSE(gate.inside.load());
    EXPECT_GT(VWebShellWin::DetachWaitCountForTesting(), waitsBefore);
    worker.join();
    releaser.join();
    // The hook points at the local gate, so it is removed before the gate goes away, and after the
    // worker that uses it has been joined.
    VWebShellWin::SetDeliveryHookForTesting(nullptr, nullptr);
    PumpUiThread();
    EXPECT_EQ(f.backend->ScriptCount(), 0);
}

// Kept outside the fixture so that it can still be read once the backend is gone.
int g_observed = 0;
void CountScript(const char*, void*) { ++g_observed; }

TEST(WebShellThreads, FlushPostedBeforeTheShellIsDestroyedDoesNothing) {
    auto f = std::make_unique<ShellFixture>();
    f->backend->SetScriptObserver(CountScript, nullptr);
    g_observed = 0;
    std::thread([&] { f->shell.ExecuteScript("late()"); }).join();
    EXPECT_EQ(f->shell.QueuedScriptCount(), 1);
    f.reset();  // the posted flush runs while the web view closes, and finds no shell
    PumpUiThread();
    EXPECT_EQ(g_observed, 0);

    // Posting to a closed view fails; the script waits for a flush on the UI thread.
    ShellFixture g;
    // Closes only the view and leaves the shell open, so the script is accepted but its flush
    // cannot be posted.
    g.shell.WebView()->Close();
    std::thread([&] { g.shell.ExecuteScript("x()"); }).join();
    EXPECT_EQ(g.shell.QueuedScriptCount(), 1);
}

TEST(WebShellThreads, PostedWorkRunsExactlyOnce) {
    VWebView view;
    int window = 0;
    // A plain int is enough: the worker only posts, and the increments happen on this thread
    // during Close, after the join.
    int ran = 0;
    EXPECT_FALSE(view.PostToUiThread([](void* p) { ++*static_cast<int*>(p); }, &ran));  // never created
    ASSERT_TRUE(view.Create(&window, nullptr, nullptr));
    std::thread([&] {
        for (int i = 0; i < 100; ++i)
            EXPECT_TRUE(view.PostToUiThread([](void* p) { ++*static_cast<int*>(p); }, &ran));
    }).join();
    view.Close();  // runs what was posted
    EXPECT_EQ(ran, 100);
    EXPECT_FALSE(view.PostToUiThread([](void* p) { ++*static_cast<int*>(p); }, &ran));
    PumpUiThread();
    // Neither refused post ran, and pumping after Close does not run the posted work a second
    // time.
    EXPECT_EQ(ran, 100);
}

}  // namespace
