// Concurrency stress of the locking and thread primitives. Meant for the ThreadSanitizer build
// (-DVELMOR_TSAN=ON, CTest label "tsan"), where a missed happens-before edge is reported as a
// race; the ordinary build runs the same cases as plain functional checks.
#include "Base/Thread/VCondition.h"
#include "Base/Thread/VMutex.h"
#include "Base/Thread/VThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr int kThreads = 6;

struct Starter {
    // Starts `count` threads running fn(index) and returns their ids.
    template <class F> static std::vector<uint32_t> Run(int count, F& fn) {
        struct Arg {
            F* fn;
            int index;
        };
        std::vector<uint32_t> ids;
        auto* args = new std::vector<Arg>();
        for (int i = 0; i < count; ++i) args->push_back({&fn, i});
        for (int i = 0; i < count; ++i) {
            uint32_t id = 0;
            EXPECT_TRUE(VThread::Start(
                [](void* p) -> int64_t {
                    auto* a = static_cast<Arg*>(p);
                    return (*a->fn)(a->index);
                },
                &(*args)[i], &id));
            ids.push_back(id);
        }
        kept_.push_back(
            std::shared_ptr<void>(args, [](void* p) { delete static_cast<std::vector<Arg>*>(p); }));
        return ids;
    }
    static void JoinAll(const std::vector<uint32_t>& ids) {
        for (uint32_t id : ids) EXPECT_TRUE(VThread::Join(id, -1));
        kept_.clear();
    }
    static inline std::vector<std::shared_ptr<void>> kept_;
};

TEST(ThreadStress, RecursiveLockingProtectsPlainData) {
    VMutex m;
    int64_t counter = 0;  // plain on purpose: only the mutex orders the writers
    constexpr int kRounds = 4000;
    auto body = [&](int index) -> int64_t {
        const int depth = 1 + index % 3;
        for (int i = 0; i < kRounds; ++i) {
            for (int d = 0; d < depth; ++d) m.Lock();
            ++counter;
            if (m.Depth() != depth) return -1;
            for (int d = 0; d < depth; ++d) m.Unlock();
        }
        return 0;
    };
    Starter::JoinAll(Starter::Run(kThreads, body));
    EXPECT_EQ(counter, int64_t(kThreads) * kRounds);
    EXPECT_EQ(m.Owner(), 0u);
}

TEST(ThreadStress, QueueWithWaitsAtDepthTwoAndTimedWaits) {
    VMutex m;
    VCondition notEmpty(m);
    VCondition notFull(m);
    constexpr int kItems = 6000;
    constexpr int kCapacity = 8;
    int queue[kCapacity];
    int head = 0, count = 0, produced = 0;
    bool closed = false;
    std::vector<int> seen(kItems, 0);
    std::atomic<int> depthErrors{0};

    auto consumer = [&](int index) -> int64_t {
        const bool timed = index % 2 == 0;
        for (;;) {
            m.Lock();
            m.Lock();  // every wait below happens two levels deep
            while (count == 0 && !closed) {
                notEmpty.WaitFor(timed ? 1 : -1);
                if (m.Depth() != 2 || m.Owner() != VThread::CurrentId()) depthErrors++;
            }
            if (count == 0 && closed) {
                m.Unlock();
                m.Unlock();
                return 0;
            }
            const int item = queue[head];
            head = (head + 1) % kCapacity;
            --count;
            seen[item]++;
            notFull.NotifyOne();
            m.Unlock();
            m.Unlock();
        }
    };
    auto producer = [&](int) -> int64_t {
        for (;;) {
            VLockGuard guard(m);
            while (count == kCapacity) notFull.WaitFor(2);
            if (produced == kItems) return 0;
            queue[(head + count) % kCapacity] = produced++;
            ++count;
            notEmpty.NotifyOne();
        }
    };
    const std::vector<uint32_t> consumers = Starter::Run(4, consumer);
    const std::vector<uint32_t> producers = Starter::Run(2, producer);
    for (uint32_t id : producers) EXPECT_TRUE(VThread::Join(id, -1));
    {
        VLockGuard guard(m);
        closed = true;
        notEmpty.NotifyAll();
    }
    Starter::JoinAll(consumers);
    EXPECT_EQ(depthErrors.load(), 0);
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
}

TEST(ThreadStress, LatchesReleaseEveryWaiter) {
    constexpr int kRounds = 20;
    std::atomic<int> wrongReads{0};
    for (int round = 0; round < kRounds; ++round) {
        VLatch gate(3);
        VLatch done(kThreads);
        int64_t published = 0;  // plain: written before a count-down, read after the gate opens
        auto body = [&](int index) -> int64_t {
            if (index == 0) published = round + 1;
            if (index < 3) gate.CountDown();
            gate.Wait();
            if (published != round + 1) wrongReads++;
            done.CountDown();
            return 0;
        };
        std::vector<uint32_t> ids = Starter::Run(kThreads, body);
        done.Wait();
        EXPECT_EQ(done.Count(), 0);
        Starter::JoinAll(ids);
    }
    EXPECT_EQ(wrongReads.load(), 0);
}

TEST(ThreadStress, JoinAndDetachFromManyThreads) {
    constexpr int kPerStarter = 40;
    std::atomic<int> ran{0};
    std::atomic<int> joinFailures{0};
    auto leaf = [](void* p) -> int64_t {
        static_cast<std::atomic<int>*>(p)->fetch_add(1);
        return 0;
    };
    auto starter = [&](int index) -> int64_t {
        for (int i = 0; i < kPerStarter; ++i) {
            uint32_t id = 0;
            if (!VThread::Start(leaf, &ran, &id)) return -1;
            switch ((i + index) % 3) {
            case 0:
                if (!VThread::Join(id, -1)) joinFailures++;
                break;
            case 1: VThread::Detach(id); break;
            default:
                // Poll with zero time-outs until it has ended.
                while (!VThread::Join(id, 0)) {
                }
                break;
            }
        }
        return 0;
    };
    Starter::JoinAll(Starter::Run(4, starter));
    // Detached threads may still be finishing; wait for every procedure to have run.
    while (ran.load() < 4 * kPerStarter) VThread::SleepMs(0);
    EXPECT_EQ(joinFailures.load(), 0);
    // Records are reused, so the registry stays near the peak of live threads, not the total.
    EXPECT_LT(VThread::RecordCountForTesting(), 4 * kPerStarter);
}

}  // namespace
