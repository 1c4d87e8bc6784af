// The event loop: stop and nested runs, timers (order and counts, never durations), posted
// tasks, watches over both poller modes, signals, cross-thread wake-ups and exit hooks.
#include "Async/VEventLoop.h"
#include "Async/VPollEvent.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Platform/VSysSignal.h"
#include "Base/Thread/VThread.h"
#include "support/AsyncSockets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct LoopTrace {
    VEventLoop* loop = nullptr;
    std::string steps;
    int32_t count = 0;
    uint64_t timerId = 0;
    bool cancelResult = true;
    int32_t nestedRun = 0;
};

void LoopAppendA(void* user) { static_cast<LoopTrace*>(user)->steps += "a"; }
void LoopAppendB(void* user) { static_cast<LoopTrace*>(user)->steps += "b"; }
void LoopStopTask(void* user) { static_cast<LoopTrace*>(user)->loop->Stop(); }

void LoopPostsB(void* user) {
    auto* trace = static_cast<LoopTrace*>(user);
    trace->steps += "a";
    trace->loop->Post(&LoopAppendB, trace);
}

TEST(EventLoop, StopRunAndNestedRun) {
    VEventLoop loop;
    ASSERT_TRUE(loop.HasPoller());
    ASSERT_TRUE(loop.HasWakeChannel());
    LoopTrace trace;
    trace.loop = &loop;
    // A Stop before Run is consumed by Run without a turn: the task waits for the next Run.
    loop.Post(&LoopAppendA, &trace);
    loop.Stop();
    EXPECT_EQ(loop.Run(), 1);
    EXPECT_EQ(trace.steps, "");
    loop.Post(
        [](void* user) {
            auto* t = static_cast<LoopTrace*>(user);
            t->nestedRun = t->loop->Run();
            t->loop->Stop();
        },
        &trace);
    EXPECT_EQ(VEventLoop::Current(), nullptr);
    EXPECT_EQ(loop.Run(), 1);
    EXPECT_EQ(trace.steps, "a");
    EXPECT_EQ(trace.nestedRun, 1);
    EXPECT_EQ(VEventLoop::Current(), nullptr);
}

TEST(EventLoop, TaskPostedByTaskRunsNextTurnWithoutBlocking) {
    VEventLoop loop;
    LoopTrace trace;
    trace.loop = &loop;
    loop.Post(&LoopPostsB, &trace);
    // No timers and nothing watched but the wake channel: a blocking poll would hang here.
    EXPECT_TRUE(loop.RunOnce(-1, false));
    EXPECT_EQ(trace.steps, "a");
    // Bounded: once the task has run the turn does not wait.
    EXPECT_TRUE(loop.RunOnce(-1, true));
    EXPECT_EQ(trace.steps, "ab");
    EXPECT_FALSE(loop.RunOnce(0, true));
}

TEST(EventLoop, DestructionDropsQueuedTasks) {
    LoopTrace trace;
    {
        VEventLoop loop;
        trace.loop = &loop;
        loop.Post(&LoopAppendA, &trace);
        VEventLoop::PostTask(&loop, loop.MakeTask(&LoopAppendB, &trace));
        VEventLoop::PostTask(nullptr, loop.MakeTask(&LoopAppendB, &trace));  // freed, not run
    }
    EXPECT_EQ(trace.steps, "");
}

void LoopZeroTimer(void* user) {
    auto* trace = static_cast<LoopTrace*>(user);
    ++trace->count;
    trace->cancelResult = trace->loop->CancelTimer(trace->timerId);
}

TEST(EventLoop, TimerEdges) {
    VEventLoop loop;
    LoopTrace trace;
    trace.loop = &loop;
    EXPECT_EQ(loop.AddTimer(0, nullptr, &trace), 0u);
    // A 0 ms timer is due at once; cancelling it from its own callback finds its slot free.
    trace.timerId = loop.AddTimer(0, &LoopZeroTimer, &trace);
    ASSERT_NE(trace.timerId, 0u);
    EXPECT_TRUE(loop.RunOnce(-1, true));
    EXPECT_EQ(trace.count, 1);
    EXPECT_FALSE(trace.cancelResult);

    // The slot is reused with a new generation: the old id no longer reaches it.
    const uint64_t stale = trace.timerId;
    const uint64_t fresh = loop.AddTimer(100000, &LoopAppendA, &trace);
    EXPECT_EQ(fresh & 0xFFFFFFFFu, stale & 0xFFFFFFFFu);
    EXPECT_NE(fresh, stale);
    EXPECT_FALSE(loop.CancelTimer(stale));
    EXPECT_FALSE(loop.CancelTimer(0));
    EXPECT_FALSE(loop.CancelTimer(fresh + 5));
    EXPECT_TRUE(loop.CancelTimer(fresh));
    EXPECT_FALSE(loop.CancelTimer(fresh));
}

TEST(EventLoop, TimersFireInDueOrder) {
    VEventLoop loop;
    std::vector<int> order;
    struct Entry {
        std::vector<int>* order;
        int value;
        VEventLoop* loop;
    };
    // Gaps far larger than the time between two additions, even on a loaded two-core machine.
    const uint32_t delays[] = {800, 0, 600, 400, 200};
    Entry entries[5];
    for (int i = 0; i < 5; ++i) {
        entries[i] = Entry{&order, int(delays[i]), &loop};
        ASSERT_NE(loop.AddTimer(
                      delays[i],
                      [](void* user) {
                          auto* e = static_cast<Entry*>(user);
                          e->order->push_back(e->value);
                          if (e->order->size() == 5) e->loop->Stop();
                      },
                      &entries[i]),
                  0u);
    }
    // Cancelled before it is due: never fires.
    const uint64_t cancelled = loop.AddTimer(
        1, [](void* user) { static_cast<std::vector<int>*>(user)->push_back(-1); }, &order);
    EXPECT_TRUE(loop.CancelTimer(cancelled));
    loop.Run();
    EXPECT_EQ(order, (std::vector<int>{0, 200, 400, 600, 800}));
}

struct LoopRepeat {
    VEventLoop* loop;
    std::vector<int64_t> at;
    int64_t busyUntil;
    uint64_t id;
};

TEST(EventLoop, RepeatingTimerSkipsMissedPeriods) {
    VEventLoop loop;
    constexpr uint32_t kInterval = 2;
    LoopRepeat repeat{&loop, {}, 0, 0};
    repeat.id = loop.AddRepeatingTimer(
        kInterval, kInterval,
        [](void* user) {
            auto* r = static_cast<LoopRepeat*>(user);
            r->at.push_back(VSysMonotonicMs());
            if (r->at.size() == 2) r->loop->Stop();
        },
        &repeat);
    ASSERT_NE(repeat.id, 0u);
    // A task ahead of the timer keeps the loop busy for ten periods: the periods it missed
    // must not be fired in a burst afterwards.
    loop.Post(
        [](void* user) {
            auto* r = static_cast<LoopRepeat*>(user);
            const int64_t until = VSysMonotonicMs() + 10 * kInterval;
            while (VSysMonotonicMs() < until) {
            }
            r->busyUntil = VSysMonotonicMs();
        },
        &repeat);
    loop.Run();
    ASSERT_EQ(repeat.at.size(), 2u);
    // Fired once when the loop got free, then a whole interval later, not at once.
    EXPECT_GE(repeat.at[0], repeat.busyUntil);
    EXPECT_GE(repeat.at[1], repeat.busyUntil + kInterval);
    EXPECT_TRUE(loop.CancelTimer(repeat.id));
}

const char* const kLoopBackends[] = {"select", "iocp"};

struct LoopWatchState {
    VEventLoop* loop;
    std::vector<int> seen;
    std::vector<int> unwatch;  // descriptors the first callback removes
    int32_t callbacks = 0;
};

void LoopReadOne(int32_t descriptor, uint32_t events, void* user) {
    auto* state = static_cast<LoopWatchState*>(user);
    ++state->callbacks;
    state->seen.push_back(descriptor);
    if (events & kVPollReadable) {
        char c;
        [[maybe_unused]] const ssize_t n = read(descriptor, &c, 1);
    }
    for (int fd : state->unwatch) EXPECT_TRUE(state->loop->Unwatch(fd));
    state->unwatch.clear();
}

TEST(EventLoop, MoreThanSixtyFourReadyDescriptorsTakeTwoTurns) {
    for (const char* backend : kLoopBackends) {
        SCOPED_TRACE(backend);
        vtest::ScopedIoBackend scoped(backend);
        VEventLoop loop;
        LoopWatchState state{&loop, {}, {}, 0};
        std::vector<vtest::SocketPair> pairs(70);
        for (auto& pair : pairs) {
            ASSERT_TRUE(vtest::UnixPair(&pair));
            ASSERT_TRUE(vtest::SendByte(pair.b));
            ASSERT_TRUE(loop.Watch(pair.a, kVPollReadable, &LoopReadOne, &state));
        }
        EXPECT_FALSE(loop.Watch(pairs[0].a, kVPollReadable, &LoopReadOne, &state));
        EXPECT_TRUE(loop.RunOnce(0, true));
        EXPECT_EQ(state.callbacks, 64);
        EXPECT_TRUE(loop.RunOnce(0, true));
        EXPECT_EQ(state.callbacks, 70);
        std::sort(state.seen.begin(), state.seen.end());
        EXPECT_EQ(std::unique(state.seen.begin(), state.seen.end()), state.seen.end());
        EXPECT_FALSE(loop.RunOnce(0, true));
        // Removing half of them (the table closes its gaps) leaves the rest reachable.
        for (size_t i = 0; i < pairs.size(); i += 2) EXPECT_TRUE(loop.Unwatch(pairs[i].a));
        for (size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_EQ(loop.ModifyWatch(pairs[i].a, kVPollReadable), i % 2 == 1) << i;
            EXPECT_EQ(loop.Unwatch(pairs[i].a), i % 2 == 1) << i;
        }
        for (auto& pair : pairs) pair.Close();
    }
}

TEST(EventLoop, UnwatchInsideABatchSkipsTheRemovedCallback) {
    for (const char* backend : kLoopBackends) {
        SCOPED_TRACE(backend);
        vtest::ScopedIoBackend scoped(backend);
        VEventLoop loop;
        LoopWatchState state{&loop, {}, {}, 0};
        vtest::SocketPair one, two;
        ASSERT_TRUE(vtest::UnixPair(&one));
        ASSERT_TRUE(vtest::UnixPair(&two));
        ASSERT_TRUE(vtest::SendByte(one.b));
        ASSERT_TRUE(vtest::SendByte(two.b));
        ASSERT_TRUE(loop.Watch(one.a, kVPollReadable, &LoopReadOne, &state));
        ASSERT_TRUE(loop.Watch(two.a, kVPollReadable, &LoopReadOne, &state));
        // Whichever runs first removes both; the other, ready in the same batch, must not run.
        state.unwatch = {one.a, two.a};
        EXPECT_TRUE(loop.RunOnce(0, true));
        EXPECT_EQ(state.callbacks, 1);
        one.Close();
        two.Close();
    }
}

TEST(EventLoop, CrossThreadPostEndsAnInfiniteWait) {
    VEventLoop loop;
    LoopTrace trace;
    trace.loop = &loop;
    uint32_t id = 0;
    ASSERT_TRUE(VThread::Start(
        [](void* user) -> int64_t {
            auto* t = static_cast<LoopTrace*>(user);
            t->loop->Post(&LoopStopTask, t);
            return 0;
        },
        &trace, &id));
    EXPECT_EQ(loop.Run(), 1);
    EXPECT_TRUE(VThread::Join(id, -1));
}

TEST(EventLoop, PostIfAliveOnlyReachesLiveLoops) {
    LoopTrace trace;
    VEventLoop* gone = new VEventLoop;
    VLoopTask* task = gone->MakeTask(&LoopAppendA, &trace);
    delete gone;
    EXPECT_FALSE(VEventLoop::PostIfAlive(gone, task));
    VEventLoop loop;
    trace.loop = &loop;
    EXPECT_TRUE(VEventLoop::PostIfAlive(&loop, task));
    EXPECT_TRUE(loop.RunOnce(0, true));
    EXPECT_EQ(trace.steps, "a");
    EXPECT_EQ(loop.MakeTask(nullptr, &trace), nullptr);
}

std::atomic<int32_t> g_loopPreviousHandlerCalls{0};

void LoopPreviousHandler(int32_t) { g_loopPreviousHandlerCalls.fetch_add(1); }

TEST(EventLoop, SignalWatcherRunsOnTheLoopAndGivesTheHandlerBack) {
    const VSignalHandler before = VSignal(SIGUSR2, &LoopPreviousHandler);
    LoopTrace trace;
    {
        VEventLoop loop;
        VEventLoop other;
        trace.loop = &loop;
        auto onSignal = [](int32_t signal, void* user) {
            auto* t = static_cast<LoopTrace*>(user);
            t->count += signal == SIGUSR2 ? 1 : 100;
            t->loop->Stop();
        };
        ASSERT_TRUE(loop.WatchSignal(SIGUSR2, onSignal, &trace));
        EXPECT_FALSE(other.WatchSignal(SIGUSR2, onSignal, &trace));  // one owner at a time
        raise(SIGUSR2);
        loop.Run();
        EXPECT_EQ(g_loopPreviousHandlerCalls.load(), 0);
    }
    EXPECT_EQ(trace.count, 1);
    // The loop is gone: the handler from before it is back.
    raise(SIGUSR2);
    EXPECT_EQ(g_loopPreviousHandlerCalls.load(), 1);
    VSignal(SIGUSR2, before);
}

void LoopExitHook1() { std::fputs("h1 ", stderr); }
void LoopExitHook2() { std::fputs("h2 ", stderr); }
void LoopExitHook3() { std::fputs("h3 ", stderr); }
void LoopExitHook4() { std::fputs("h4 ", stderr); }
void LoopExitHook5() { std::fputs("h5 ", stderr); }

TEST(EventLoopDeathTest, ExitHooksRunOnceInOrderAndAFifthIsIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            VEventLoop::RegisterExitHook(&LoopExitHook1);
            VEventLoop::RegisterExitHook(&LoopExitHook2);
            VEventLoop::RegisterExitHook(&LoopExitHook1);
            VEventLoop::RegisterExitHook(&LoopExitHook3);
            VEventLoop::RegisterExitHook(&LoopExitHook4);
            VEventLoop::RegisterExitHook(&LoopExitHook5);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^h1 h2 h3 h4 $");
}

}  // namespace
