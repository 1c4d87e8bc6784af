// The scheduler, sleeps, waits and cancel tokens: spawn order, reaping, Sleep's edges, a
// cancellation racing a time-out, shields, and the deliberate leak of a scheduler destroyed
// with a parked coroutine.
#include "Async/VCancelToken.h"
#include "Async/VCoroutineWaiter.h"
#include "Async/VError.h"
#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Thread/VThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Turns the loop until every coroutine of the scheduler has finished (and been counted out).
void SchedulerDrain(VEventLoop& loop, VScheduler& scheduler) {
    while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
}

struct SchedulerTrace {
    std::vector<int>* order;
    int value;
    bool slept;
    VCancelToken* token;
    int32_t shield;
};

void SchedulerSleeper(void* user) {
    auto* t = static_cast<SchedulerTrace*>(user);
    VCoroutine* self = VCoroutine::Current();
    if (t->token) self->SetCancelToken(t->token, &VCancelToken::IsCancelled, nullptr);
    self->SetShieldCount(t->shield);
    t->slept = VSleep(uint32_t(t->value));
    t->order->push_back(t->value);
}

TEST(Scheduler, SpawnRunsLaterAndSleepsWakeInOrder) {
    VEventLoop loop;
    VScheduler scheduler(&loop);
    EXPECT_FALSE(scheduler.Spawn(nullptr, nullptr, 0));
    VScheduler orphan(nullptr);
    EXPECT_FALSE(orphan.Spawn(&SchedulerSleeper, nullptr, 0));
    std::vector<int> order;
    // The sleeps start one after another as the loop starts each coroutine; the gaps between
    // their lengths are far larger than that spread.
    SchedulerTrace traces[4] = {{&order, 600, false, nullptr, 0},
                                {&order, 0, false, nullptr, 0},
                                {&order, 400, false, nullptr, 0},
                                {&order, 200, false, nullptr, 0}};
    for (auto& t : traces) ASSERT_TRUE(scheduler.Spawn(&SchedulerSleeper, &t, 0));
    EXPECT_EQ(scheduler.GetAliveCount(), 4);
    EXPECT_TRUE(order.empty());  // nothing runs inside Spawn
    SchedulerDrain(loop, scheduler);
    EXPECT_EQ(order, (std::vector<int>{0, 200, 400, 600}));
    for (auto& t : traces) EXPECT_TRUE(t.slept);
    EXPECT_FALSE(VSleep(1));  // outside a coroutine
}

struct SchedulerZeroSleep {
    std::string* steps;
    char name;
};

TEST(Scheduler, SleepZeroYieldsToTheLoop) {
    VEventLoop loop;
    VScheduler scheduler(&loop);
    std::string steps;
    SchedulerZeroSleep a{&steps, 'a'}, b{&steps, 'b'};
    for (SchedulerZeroSleep* z : {&a, &b}) {
        ASSERT_TRUE(scheduler.Spawn(
            [](void* user) {
                auto* z = static_cast<SchedulerZeroSleep*>(user);
                *z->steps += z->name;
                EXPECT_TRUE(VSleep(0));
                *z->steps += char(z->name - 'a' + 'A');
            },
            z, 0));
    }
    SchedulerDrain(loop, scheduler);
    EXPECT_EQ(steps, "abAB");
}

TEST(Scheduler, CancelledAndShieldedSleeps) {
    VEventLoop loop;
    VScheduler scheduler(&loop);
    VCancelToken cancelled;
    cancelled.Cancel();
    VCancelToken parent;
    VCancelToken child(&parent);
    parent.Cancel();
    EXPECT_TRUE(VCancelToken::IsCancelled(&child));
    EXPECT_FALSE(VCancelToken::IsCancelled(nullptr));
    std::vector<int> order;
    // A long sleep with a cancelled token returns false at once: the test would hang otherwise.
    SchedulerTrace traces[3] = {{&order, 100000, true, &cancelled, 0},
                                {&order, 100000, true, &child, 0},
                                {&order, 1, false, &cancelled, 1}};  // shielded: sleeps normally
    for (auto& t : traces) ASSERT_TRUE(scheduler.Spawn(&SchedulerSleeper, &t, 0));
    SchedulerDrain(loop, scheduler);
    EXPECT_FALSE(traces[0].slept);
    EXPECT_FALSE(traces[1].slept);
    EXPECT_TRUE(traces[2].slept);
}

TEST(Scheduler, CancelFromAnotherThreadEndsASleep) {
    VEventLoop loop;
    VScheduler scheduler(&loop);
    VCancelToken token;
    std::vector<int> order;
    SchedulerTrace trace{&order, 100000, true, &token, 0};
    ASSERT_TRUE(scheduler.Spawn(&SchedulerSleeper, &trace, 0));
    // Start the canceller once the coroutine is parked.
    loop.RunOnce(0, true);
    ASSERT_EQ(scheduler.GetAliveCount(), 1);
    uint32_t id = 0;
    ASSERT_TRUE(VThread::Start(
        [](void* user) -> int64_t {
            static_cast<VCancelToken*>(user)->Cancel();
            return 0;
        },
        &token, &id));
    SchedulerDrain(loop, scheduler);
    EXPECT_TRUE(VThread::Join(id, -1));
    EXPECT_FALSE(trace.slept);
    EXPECT_EQ(order, std::vector<int>{100000});
}

// A wait on the waiter record with a time-out, as the socket code waits.
struct SchedulerTimedWait {
    VCoroutineWaiter waiter;
    static void OnTimeout(void* user) {
        auto* self = static_cast<SchedulerTimedWait*>(user);
        if (!self->waiter.TryClaim()) return;
        self->waiter.timerId = 0;  // fired: nothing to cancel
        self->waiter.result = kVErrTimedOut;
        VCoroutineWaiter::ResumeTask(&self->waiter);
    }
    int32_t Wait(uint32_t ms) {
        VEventLoop* loop = VScheduler::Current()->Loop();
        const int32_t begun = waiter.Begin(loop);
        if (begun != 0) return begun;
        waiter.timerId = loop->AddTimer(ms, &OnTimeout, this);
        VCancelNode node;
        const bool registered = VCoroutineWaiter::RegisterCancel(&waiter, waiter.coroutine, &node);
        VCoroutine::Yield();
        const int32_t ended = waiter.End(&node, registered);
        return ended != 0 ? ended : waiter.result;
    }
};

struct SchedulerRace {
    VCancelToken* token;
    std::atomic<int32_t>* results;  // [timed out, cancelled, other]
    std::atomic<int32_t>* early;    // later sleeps that ended before their time
};

void SchedulerRaceBody(void* user) {
    auto* race = static_cast<SchedulerRace*>(user);
    VCoroutine* self = VCoroutine::Current();
    self->SetCancelToken(race->token, &VCancelToken::IsCancelled, nullptr);
    SchedulerTimedWait wait;
    const int32_t result = wait.Wait(0);
    race->results[result == kVErrTimedOut ? 0 : result == kVErrCancelled ? 1 : 2].fetch_add(1);
    // A second resume by the losing source would end this sleep early.
    self->SetCancelToken(nullptr, nullptr, nullptr);
    const int64_t before = VSysMonotonicMs();
    if (!VSleep(3) || VSysMonotonicMs() < before + 3) race->early->fetch_add(1);
}

TEST(Scheduler, CancellationRacingATimeOutResumesOnce) {
    constexpr int kRounds = 100;
    VEventLoop loop;
    VScheduler scheduler(&loop);
    std::atomic<int32_t> results[3] = {0, 0, 0};
    std::atomic<int32_t> early{0};
    std::vector<VCancelToken> tokens(kRounds);
    std::vector<SchedulerRace> races(kRounds);
    for (int i = 0; i < kRounds; ++i) {
        races[i] = SchedulerRace{&tokens[i], results, &early};
        ASSERT_TRUE(scheduler.Spawn(&SchedulerRaceBody, &races[i], 0));
    }
    loop.RunOnce(0, true);  // every coroutine parks on its zero time-out
    uint32_t id = 0;
    ASSERT_TRUE(VThread::Start(
        [](void* user) -> int64_t {
            for (VCancelToken& token : *static_cast<std::vector<VCancelToken>*>(user)) token.Cancel();
            return 0;
        },
        &tokens, &id));
    SchedulerDrain(loop, scheduler);
    EXPECT_TRUE(VThread::Join(id, -1));
    EXPECT_EQ(results[0].load() + results[1].load(), kRounds);
    EXPECT_EQ(results[2].load(), 0);
    EXPECT_EQ(early.load(), 0);
}

TEST(Scheduler, DestroyedWithAParkedCoroutineWarnsAndLeaksIt) {
    // The one deliberate leak: the parked coroutine, its fibers and its sleep stay allocated.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    bool resumed = false;
    testing::internal::CaptureStdout();
    {
        VEventLoop loop;
        {
            VScheduler scheduler(&loop);
            ASSERT_TRUE(scheduler.Spawn(
                [](void* user) {
                    (void)VSleep(100000);
                    *static_cast<bool*>(user) = true;
                },
                &resumed, 0));
            loop.RunOnce(0, true);
            EXPECT_EQ(scheduler.GetAliveCount(), 1);
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    EXPECT_FALSE(resumed);
    EXPECT_NE(out.find("析构时还有 1 个协程没跑完 (alive=1)"), std::string::npos) << out;
}

}  // namespace
