// Four threads against one running loop: posts, posts to a loop that may be gone, stops, and
// cancellations of parked coroutines. The counts must come out exact and, under the sanitizer
// builds, nothing may race or leak.
#include "Async/VCancelToken.h"
#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"
#include "Base/Thread/VThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

// Runs one event loop on the test's thread while four others post tasks, stop it and cancel
// sleeping coroutines. Callbacks on the loop count their work in a shared AsyncStress and stop the
// loop once all of it is in. The test parks the coroutines and builds its tasks before the threads
// start, reruns the loop until the counts are full, then joins the threads while everything they
// point to still exists.
constexpr int32_t kStressPosts = 2000;
constexpr int32_t kStressCoroutines = 100;

struct AsyncStress {
    VEventLoop* loop = nullptr;
    int32_t posted = 0;       // loop thread only
    int32_t postedAlive = 0;  // loop thread only
    int32_t cancelled = 0;    // loop thread only
    // Atomic because the stopper thread sets it while the loop thread reads it in Done.
    std::atomic<int32_t> stoppersDone{0};
    std::vector<VLoopTask*> aliveTasks;
    // Not resized later: coroutines hold pointers to the elements while the canceller walks them.
    std::vector<VCancelToken> tokens{size_t(kStressCoroutines)};
    // Reads plain counters, so it may run only on the loop's thread; the test calls it there
    // between runs. The counts only grow and must match exactly: a 2001st post would keep this
    // false for good.
    bool Done() const {
        return posted == kStressPosts && postedAlive == kStressPosts && cancelled == kStressCoroutines &&
               stoppersDone.load() == 1;
    }
    void StopWhenDone() {
        if (Done()) loop->Stop();
    }
};

void AsyncStressPosted(void* user) {
    auto* s = static_cast<AsyncStress*>(user);
    ++s->posted;
    s->StopWhenDone();
}

void AsyncStressPostedAlive(void* user) {
    auto* s = static_cast<AsyncStress*>(user);
    ++s->postedAlive;
    s->StopWhenDone();
}

void AsyncStressCheck(void* user) { static_cast<AsyncStress*>(user)->StopWhenDone(); }

struct AsyncStressSleeper {
    AsyncStress* stress;
    int32_t index;
};

void AsyncStressSleep(void* user) {
    auto* sleeper = static_cast<AsyncStressSleeper*>(user);
    AsyncStress* s = sleeper->stress;
    VCoroutine::Current()->SetCancelToken(&s->tokens[size_t(sleeper->index)], &VCancelToken::IsCancelled,
                                          nullptr);
    // Ends only by cancellation.
    if (!VSleep(100000000)) ++s->cancelled;
    s->StopWhenDone();
}

int64_t AsyncStressPoster(void* user) {
    auto* s = static_cast<AsyncStress*>(user);
    for (int32_t i = 0; i < kStressPosts; ++i) s->loop->Post(&AsyncStressPosted, s);
    return 0;
}

int64_t AsyncStressAlivePoster(void* user) {
    auto* s = static_cast<AsyncStress*>(user);
    for (VLoopTask* task : s->aliveTasks) {
        // A false return leaves the task with the caller, which must free it.
        if (!VEventLoop::PostIfAlive(s->loop, task)) VEventLoop::FreeTask(task);
    }
    return 0;
}

int64_t AsyncStressStopper(void* user) {
    auto* s = static_cast<AsyncStress*>(user);
    for (int32_t i = 0; i < kStressPosts / 10; ++i) s->loop->Stop();
    s->stoppersDone.store(1);
    // The stopper's flag may be the last condition to come true, with no other callback left to
    // notice it. Without this post Run could then wait forever.
    s->loop->Post(&AsyncStressCheck, s);
    return 0;
}

int64_t AsyncStressCanceller(void* user) {
    auto* s = static_cast<AsyncStress*>(user);
    for (VCancelToken& token : s->tokens) token.Cancel();
    return 0;
}

TEST(AsyncThreads, PostsStopsAndCancelsAgainstARunningLoop) {
    VEventLoop loop;
    AsyncStress stress;
    stress.loop = &loop;
    {
        VScheduler scheduler(&loop);
        // Sized before the spawns, as each coroutine is given a pointer into it.
        std::vector<AsyncStressSleeper> sleepers(kStressCoroutines);
        for (int32_t i = 0; i < kStressCoroutines; ++i) {
            sleepers[size_t(i)] = AsyncStressSleeper{&stress, i};
            ASSERT_TRUE(scheduler.Spawn(&AsyncStressSleep, &sleepers[size_t(i)], 0));
        }
        for (int32_t i = 0; i < kStressPosts; ++i) {
            stress.aliveTasks.push_back(loop.MakeTask(&AsyncStressPostedAlive, &stress));
            ASSERT_NE(stress.aliveTasks.back(), nullptr);
        }
        loop.RunOnce(0, true);  // every coroutine parks in its sleep
        ASSERT_EQ(scheduler.GetAliveCount(), kStressCoroutines);
        const VThreadProc procs[] = {&AsyncStressPoster, &AsyncStressAlivePoster, &AsyncStressStopper,
                                     &AsyncStressCanceller};
        uint32_t ids[4] = {};
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(VThread::Start(procs[i], &stress, &ids[i]));
        // Stops from the stopper end Run early; run again until the work is all in.
        do {
            loop.Run();
        } while (!stress.Done());
        // The work can be complete before the stopper's last Post, so the threads must be joined
        // before loop and stress go out of scope.
        for (uint32_t id : ids) EXPECT_TRUE(VThread::Join(id, -1));
        while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
    }
    EXPECT_EQ(stress.posted, kStressPosts);
    EXPECT_EQ(stress.postedAlive, kStressPosts);
    EXPECT_EQ(stress.cancelled, kStressCoroutines);
}

}  // namespace
