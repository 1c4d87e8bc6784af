// Two loops on two threads resolve at once through the one worker: shared and private names,
// cache hits racing the worker's stores, and time-outs racing completions. Every answer must be
// the scripted one or, for a timed-out wait, none; under the sanitizer builds nothing may race
// or leak.
#include "Async/VDnsQuery.h"
#include "Async/VDnsResolver.h"
#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"
#include "Base/Thread/VThread.h"

#include "support/DnsSeam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

constexpr int kDnsThreadNames = 40;
constexpr int kDnsThreadCoroutines = 6;

std::string DnsThreadName(int i) { return "host" + std::to_string(i) + ".test"; }
std::string DnsThreadAddress(int i) {
    return "10.7." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

struct DnsThreadLoop {
    int index = 0;
    std::atomic<int> answered{0};
    std::atomic<int> timedOut{0};
    std::atomic<int> wrong{0};
};

struct DnsThreadWorker {
    DnsThreadLoop* side;
    int coroutine;
};

void DnsThreadResolveAll(void* user) {
    auto* w = static_cast<DnsThreadWorker*>(user);
    VDnsQuery query(VScheduler::Current()->Loop());
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < kDnsThreadNames; ++k) {
            // Half the names are shared by both loops, the rest belong to one of them.
            const int i = (k + w->coroutine * 7) % kDnsThreadNames;
            const int name = i % 2 == 0 ? i : i + kDnsThreadNames * (w->side->index + 1);
            VSocketAddress out[4];
            // Every third wait has a time-out short enough to race the worker's answer.
            const uint32_t timeout = k % 3 == 0 ? 1 : 0;
            const int32_t n = query.Resolve(DnsThreadName(name).c_str(), out, 4, 0, timeout);
            if (n == 1 && vtest::DnsSeam::Text(out[0]) == DnsThreadAddress(name)) ++w->side->answered;
            else if (n == 0 && timeout != 0) ++w->side->timedOut;
            else ++w->side->wrong;
        }
    }
}

int64_t DnsThreadRunLoop(void* user) {
    auto* side = static_cast<DnsThreadLoop*>(user);
    VEventLoop loop;
    VScheduler scheduler(&loop);
    DnsThreadWorker workers[kDnsThreadCoroutines];
    for (int c = 0; c < kDnsThreadCoroutines; ++c) {
        workers[c] = DnsThreadWorker{side, c};
        if (!scheduler.Spawn(&DnsThreadResolveAll, &workers[c], 0x40000)) return 1;
    }
    while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
    // A timed-out lookup may still be with the worker, and its answer must reach this loop
    // before the loop goes. The worker serves in order, so one more lookup without a time-out
    // brings every earlier answer for this loop back first.
    if (!scheduler.Spawn(
            [](void* user) {
                auto* s = static_cast<DnsThreadLoop*>(user);
                VSocketAddress out[1];
                VDnsQuery query(VScheduler::Current()->Loop());
                const std::string name = "drain" + std::to_string(s->index) + ".test";
                if (query.Resolve(name.c_str(), out, 1, 0, 0) != 1) ++s->wrong;
            },
            side, 0x40000))
        return 1;
    while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
    return 0;
}

TEST(DnsThreads, TwoLoopsResolveWhileTheWorkerRuns) {
    vtest::DnsSeam::Install();
    for (int i = 0; i < kDnsThreadNames * 3; ++i)
        vtest::DnsSeam::Answer(DnsThreadName(i), {DnsThreadAddress(i)});
    vtest::DnsSeam::Answer("drain0.test", {"10.8.0.0"});
    vtest::DnsSeam::Answer("drain1.test", {"10.8.0.1"});
    DnsThreadLoop sides[2];
    uint32_t ids[2] = {};
    for (int s = 0; s < 2; ++s) {
        sides[s].index = s;
        ASSERT_TRUE(VThread::Start(&DnsThreadRunLoop, &sides[s], &ids[s]));
    }
    for (uint32_t id : ids) EXPECT_TRUE(VThread::Join(id, -1));
    for (const DnsThreadLoop& side : sides) {
        EXPECT_EQ(side.wrong.load(), 0);
        EXPECT_EQ(side.answered.load() + side.timedOut.load(), 2 * kDnsThreadCoroutines * kDnsThreadNames);
        EXPECT_GT(side.answered.load(), 0);
    }
    // Each name was looked up at least once and, as the cache never expired, far fewer times than
    // it was asked for.
    int calls = 0;
    for (int i = 0; i < kDnsThreadNames * 3; ++i) {
        const bool used = i < kDnsThreadNames ? i % 2 == 0 : (i % kDnsThreadNames) % 2 == 1;
        EXPECT_TRUE(!used || vtest::DnsSeam::Calls(DnsThreadName(i)) >= 1) << i;
        calls += vtest::DnsSeam::Calls(DnsThreadName(i));
    }
    EXPECT_LT(calls, 2 * 2 * kDnsThreadCoroutines * kDnsThreadNames);
    vtest::DnsSeam::Remove();
}

}  // namespace
