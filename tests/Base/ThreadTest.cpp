/*
 * Exercises the recursive mutex, the condition variable, the latch and the thread registry through
 * their visible results: owner and depth, return values and record counts. Threads are mostly
 * started from local lambdas passed by address, so a test has to wait for its threads before those
 * locals go away. Latches hold a thread at a known point where a case depends on it still running.
 * The registry is shared by the whole process, so tests compare its counts before and after
 * instead of expecting fixed numbers, and the last test empties it.
 */
#include "Base/Thread/VCondition.h"
#include "Base/Thread/VMutex.h"
#include "Base/Thread/VThread.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Starts a VThread running a lambda; the lambda object must outlive the thread.
template <class F> uint32_t StartLambda(F& f) {
    uint32_t id = 0;
    // The procedure is a plain function pointer, so a lambda without captures casts the argument
    // back to F and calls it. Only the address of f is passed on.
    bool ok = VThread::Start([](void* p) -> int64_t { return (*static_cast<F*>(p))(); }, &f, &id);
    EXPECT_TRUE(ok);
    return id;
}

TEST(Mutex, RecursiveLockKeepsOwnerAndDepth) {
    VMutex m;
    ASSERT_TRUE(m.IsValid());
    EXPECT_EQ(m.Owner(), 0u);
    const uint32_t self = VThread::CurrentId();
    // Lock returns the owner's id, and taking the mutex again on the same thread only raises the
    // depth. Ownership ends with the unlock that matches the first lock.
    EXPECT_EQ(m.Lock(), self);
    EXPECT_EQ(m.Lock(), self);
    EXPECT_EQ(m.Lock(), self);
    EXPECT_EQ(m.Owner(), self);
    EXPECT_EQ(m.Depth(), 3);
    m.Unlock();
    m.Unlock();
    EXPECT_EQ(m.Depth(), 1);
    EXPECT_EQ(m.Owner(), self);
    m.Unlock();
    EXPECT_EQ(m.Depth(), 0);
    EXPECT_EQ(m.Owner(), 0u);

    // An unbalanced unlock by a thread that does not hold it changes nothing.
    m.Unlock();
    std::atomic<bool> got{false};
    std::thread other([&] {
        VLockGuard guard(m);
        got = true;
    });
    // The other thread could not finish if the extra unlock had left the depth unbalanced or the
    // mutex owned.
    other.join();
    EXPECT_TRUE(got.load());
}

TEST(Condition, WaitReleasesEveryLevelAndRestoresThem) {
    VMutex m;
    VCondition c(m);
    bool flag = false;  // guarded by m
    const uint32_t self = VThread::CurrentId();
    m.Lock();
    m.Lock();
    m.Lock();
    // The helper can only take the mutex if the wait gave up all three levels.
    std::thread helper([&] {
        VLockGuard guard(m);
        flag = true;
        c.NotifyAll();
    });
    while (!flag) c.WaitFor(-1);
    EXPECT_EQ(m.Owner(), self);
    EXPECT_EQ(m.Depth(), 3);
    m.Unlock();
    m.Unlock();
    m.Unlock();
    helper.join();
    EXPECT_EQ(m.Owner(), 0u);
}

TEST(Condition, WaitWithoutHoldingTheMutexFailsAtOnce) {
    VMutex m;
    VCondition c(m);
    // The endless time-out makes the point: the wait has to be refused before it blocks, since
    // nobody would notify it.
    EXPECT_FALSE(c.WaitFor(-1));
    EXPECT_EQ(m.Owner(), 0u);
}

TEST(Condition, TimedWaitTimesOutOnTheMonotonicClock) {
    VMutex m;
    VCondition c(m);
    VLockGuard guard(m);
    m.Lock();  // depth 2 across a time-out as well
    const int64_t start = NowMs();
    bool woken = true;
    // A spurious wake-up may return true early; a time-out must follow within the loop.
    for (int i = 0; i < 5 && woken; ++i) woken = c.WaitFor(15);
    EXPECT_FALSE(woken);
    // Allows one millisecond less than the 15 requested.
    EXPECT_GE(NowMs() - start, 14);
    EXPECT_EQ(m.Depth(), 2);
    EXPECT_EQ(m.Owner(), VThread::CurrentId());
    m.Unlock();
}

TEST(Latch, CountsDownToZeroAndStaysThere) {
    VLatch open(0);
    open.Wait();  // returns at once
    open.CountDown();
    EXPECT_EQ(open.Count(), 0);

    VLatch latch(4);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back([&] { latch.CountDown(); });
    latch.Wait();
    EXPECT_EQ(latch.Count(), 0);
    // Wait can return while a worker is still leaving CountDown, so the threads are joined before
    // the latch is destroyed.
    for (auto& t : workers) t.join();
}

TEST(Thread, JoinRightAfterStartSucceedsOnceOnly) {
    std::atomic<int> ran{0};
    auto body = [&]() -> int64_t {
        ran++;
        return 42;
    };
    const uint32_t id = StartLambda(body);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, VThread::CurrentId());
    EXPECT_TRUE(VThread::Join(id, -1));
    EXPECT_EQ(ran.load(), 1);
    // A successful join uses up the id, so a second one fails even with an endless time-out. Id 0
    // stands for no thread.
    EXPECT_FALSE(VThread::Join(id, -1));
    EXPECT_FALSE(VThread::Join(0, 0));
}

TEST(Thread, TimedJoinOfARunningThreadFailsAndCanBeRetried) {
    VLatch release(1);
    // Keeps the thread running through both timed joins, which therefore must time out. Neither
    // failure uses up the right to join later.
    auto body = [&]() -> int64_t {
        release.Wait();
        return 0;
    };
    const uint32_t id = StartLambda(body);
    EXPECT_FALSE(VThread::Join(id, 0));
    EXPECT_FALSE(VThread::Join(id, 10));
    release.CountDown();
    EXPECT_TRUE(VThread::Join(id, -1));
}

TEST(Thread, ThreadSeesItsOwnIdAndCannotJoinItself) {
    std::atomic<uint32_t> seen{0};
    // Starts at -1 so that a body that never ran is told apart from a refused join, which stores
    // 0.
    std::atomic<int> selfJoin{-1};
    auto body = [&]() -> int64_t {
        seen = VThread::CurrentId();
        selfJoin = VThread::Join(VThread::CurrentId(), -1) ? 1 : 0;
        return 0;
    };
    const uint32_t id = StartLambda(body);
    ASSERT_TRUE(VThread::Join(id, -1));
    EXPECT_EQ(seen.load(), id);
    EXPECT_EQ(selfJoin.load(), 0);
}

TEST(Thread, DetachedThreadCannotBeJoinedAndItsRecordIsReused) {
    VLatch finished(1);
    auto body = [&]() -> int64_t {
        finished.CountDown();
        return 0;
    };
    const uint32_t id = StartLambda(body);
    // Shows that the procedure has run, not that the thread has ended; hence the polling for a
    // reusable record further down.
    finished.Wait();
    VThread::Detach(id);
    EXPECT_FALSE(VThread::Join(id, 0));
    // Once the thread has ended (now or shortly), its record is reusable.
    int32_t reusable = 0;
    while (VThread::RecordCountForTesting(&reusable), reusable == 0) std::this_thread::yield();
    const int32_t before = VThread::RecordCountForTesting();
    auto quick = []() -> int64_t { return 0; };
    const uint32_t again = StartLambda(quick);
    // An unchanged total shows that the start took an existing record instead of adding one.
    EXPECT_EQ(VThread::RecordCountForTesting(), before);
    EXPECT_TRUE(VThread::Join(again, -1));
    VThread::Detach(12345678);  // unknown id: nothing happens
}

TEST(Thread, ThreadUnwoundOutOfItsProcedureIsStillJoinable) {
    auto body = []() -> int64_t {
        // Leaves the thread without returning from the procedure. The end must be recorded on this
        // path too, or the endless join below would never return.
        pthread_exit(reinterpret_cast<void*>(7));
        return 0;
    };
    const uint32_t id = StartLambda(body);
    EXPECT_TRUE(VThread::Join(id, -1));
    EXPECT_FALSE(VThread::Join(id, -1));
}

TEST(Thread, StartFailsCleanlyWhenARecordCannotBeAllocated) {
    // Occupy every reusable record so that the next start must allocate.
    VLatch release(1);
    auto blocked = [&]() -> int64_t {
        release.Wait();
        return 0;
    };
    std::vector<uint32_t> ids;
    int32_t reusable = 0;
    VThread::RecordCountForTesting(&reusable);
    // Each blocked thread keeps its record until the release. Starting exactly as many as are
    // reusable uses them up without allocating new ones.
    for (int32_t i = 0; i < reusable; ++i) ids.push_back(StartLambda(blocked));
    VThread::RecordCountForTesting(&reusable);
    ASSERT_EQ(reusable, 0);
    const int32_t before = VThread::RecordCountForTesting();
    std::atomic<int> ran{0};
    auto body = [&]() -> int64_t {
        ran++;
        return 0;
    };
    {
        vtest::VScopedAllocFailure failure(0);
        // Preset to a recognisable value: a failed start must leave the caller's id untouched.
        uint32_t id = 99;
        EXPECT_FALSE(VThread::Start([](void* p) -> int64_t { return (*static_cast<decltype(body)*>(p))(); },
                                    &body, &id));
        EXPECT_EQ(id, 99u);
    }
    // The failed start must not leave a half-made record in the registry. The allocation failure
    // is confined to the block above, so the cleanup below runs normally.
    EXPECT_EQ(VThread::RecordCountForTesting(), before);
    release.CountDown();
    for (uint32_t id : ids) EXPECT_TRUE(VThread::Join(id, -1));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(VThread::Start(nullptr, nullptr, nullptr));
}

TEST(Thread, NamesAreCutForTheKernelAndKeptWholeInTheRegistry) {
    // 5 + 3 x 4 bytes: the kernel's 15 bytes end inside the fourth three-byte character.
    const std::string name = "Work-\xe4\xb8\xad\xe6\x96\x87\xe5\x90\x8d\xe5\xad\x97-thread";
    std::string kernel;
    auto body = [&]() -> int64_t {
        EXPECT_TRUE(VThread::SetName(name.c_str()));
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        kernel = buffer;
        return 0;
    };
    // Keeps the thread alive after it has named itself, so that its registry entry can be read
    // from outside.
    VLatch hold(1);
    auto wrapper = [&]() -> int64_t {
        body();
        hold.Wait();
        return 0;
    };
    const uint32_t id = StartLambda(wrapper);
    // GetName fails until the new thread has stored its name, so the loop below repeats it.
    char full[64];
    while (!VThread::GetName(id, full, sizeof full)) std::this_thread::yield();
    EXPECT_EQ(std::string(full), name);
    // Five bytes and the NUL fit, so the copy ends just before the first three-byte character.
    char small[6];
    ASSERT_TRUE(VThread::GetName(id, small, sizeof small));
    EXPECT_STREQ(small, "Work-");
    hold.CountDown();
    ASSERT_TRUE(VThread::Join(id, -1));
    // Read only after the join, because the other thread writes it. The result is 5 + 3 x 3 = 14
    // bytes; a fourth character would need 17.
    EXPECT_EQ(kernel, "Work-\xe4\xb8\xad\xe6\x96\x87\xe5\x90\x8d");
    EXPECT_FALSE(VThread::SetName(nullptr));
}

TEST(Thread, OnlyTheFirstRegistrationOfAnEmptyRegistrySucceeds) {
    // Some thread has been started by now, so the registry is not empty.
    auto quick = []() -> int64_t { return 0; };
    const uint32_t id = StartLambda(quick);
    ASSERT_TRUE(VThread::Join(id, -1));
    // Registration succeeds only while the registry has no records.
    EXPECT_FALSE(VThread::RegisterCurrent());

    // A thread still running when the registry is released keeps working and ends normally.
    VLatch release(1);
    std::atomic<int> finished{0};
    auto survivor = [&]() -> int64_t {
        release.Wait();
        finished = 1;
        return 0;
    };
    const uint32_t running = StartLambda(survivor);
    // Nobody can join this thread once the registry is gone, so the test follows it through
    // finished and waits for that before its locals disappear.
    VThread::Detach(running);
    VThread::ShutdownRegistry();
    EXPECT_EQ(VThread::RecordCountForTesting(), 0);
    release.CountDown();

    EXPECT_TRUE(VThread::RegisterCurrent());
    EXPECT_FALSE(VThread::RegisterCurrent());
    // The registered thread now has a record of its own, but joining oneself is still refused.
    EXPECT_FALSE(VThread::Join(VThread::CurrentId(), 0));
    std::atomic<int> fromOther{-1};
    std::thread other([&] { fromOther = VThread::RegisterCurrent() ? 1 : 0; });
    other.join();
    EXPECT_EQ(fromOther.load(), 0);
    // The registered record is never handed out for reuse.
    const uint32_t after = StartLambda(quick);
    EXPECT_TRUE(VThread::Join(after, -1));
    while (finished.load() == 0) std::this_thread::yield();
}

}  // namespace
