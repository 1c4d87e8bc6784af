// The resolver through its two seams, a scripted forward lookup and a test clock, so that no
// test sleeps or leaves this machine: the cache (lifetime, case, 16 addresses, families,
// eviction), answers given at once, time-outs with late answers, cancellation, a loop destroyed
// before its answer, and a reverse lookup of the loopback address.
#include "Async/VCancelToken.h"
#include "Async/VDnsQuery.h"
#include "Async/VDnsResolver.h"
#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"

#include "support/DnsSeam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs body as one coroutine on a fresh loop until it ends.
void DnsRunInLoop(const std::function<void(VEventLoop*)>& body) {
    VEventLoop loop;
    VScheduler scheduler(&loop);
    struct Context {
        const std::function<void(VEventLoop*)>* body;
        VEventLoop* loop;
    } context{&body, &loop};
    ASSERT_TRUE(scheduler.Spawn(
        [](void* user) {
            auto* c = static_cast<Context*>(user);
            (*c->body)(c->loop);
        },
        &context, 0x40000));
    while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
}

std::vector<std::string> DnsTexts(const VSocketAddress* addresses, int32_t count) {
    std::vector<std::string> texts;
    for (int32_t i = 0; i < count; ++i) texts.push_back(vtest::DnsSeam::Text(addresses[i]));
    return texts;
}

// Resolves name and gives the answers as text; *immediate tells whether the answer came without
// the loop taking a turn (no wait).
std::vector<std::string> DnsResolveTexts(VEventLoop* loop, const char* name, int32_t family, int32_t capacity,
                                         uint32_t timeoutMs = 0, bool* immediate = nullptr) {
    bool turned = false;
    loop->Post([](void* flag) { *static_cast<bool*>(flag) = true; }, &turned);
    VSocketAddress out[32];
    VDnsQuery query(loop);
    const int32_t n = query.Resolve(name, out, capacity, family, timeoutMs);
    if (immediate) *immediate = !turned;
    // Let the posted task run before the flag goes out of scope.
    if (!turned) {
        EXPECT_TRUE(VSleep(0));
    }
    return DnsTexts(out, n);
}

using Texts = std::vector<std::string>;

class DnsResolverTest : public testing::Test {
protected:
    void SetUp() override { vtest::DnsSeam::Install(); }
    void TearDown() override { vtest::DnsSeam::Remove(); }
};

TEST_F(DnsResolverTest, CacheLifetimeCaseAndFamilies) {
    vtest::DnsSeam::Answer("a.test", {"10.0.0.1", "::2", "10.0.0.3"});
    vtest::DnsSeam::Answer("A.test", {"10.9.9.9"});
    DnsRunInLoop([](VEventLoop* loop) {
        bool immediate = true;
        EXPECT_EQ(DnsResolveTexts(loop, "a.test", 0, 16, 0, &immediate),
                  (Texts{"10.0.0.1", "::2", "10.0.0.3"}));
        EXPECT_FALSE(immediate);
        // From the cache, at once: family filters and capacity cuts keep the lookup's order.
        struct Case {
            int32_t family;
            int32_t capacity;
            Texts expect;
        };
        const Case cases[] = {
            {0, 16, {"10.0.0.1", "::2", "10.0.0.3"}},
            {4, 16, {"10.0.0.1", "10.0.0.3"}},
            {6, 16, {"::2"}},
            {0, 1, {"10.0.0.1"}},
            {6, 1, {"::2"}},
            {4, 1, {"10.0.0.1"}},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(DnsResolveTexts(loop, "a.test", c.family, c.capacity, 0, &immediate), c.expect)
                << c.family << " " << c.capacity;
            EXPECT_TRUE(immediate);
        }
        // Names differing in case are cached apart.
        EXPECT_EQ(DnsResolveTexts(loop, "A.test", 0, 16), (Texts{"10.9.9.9"}));
        EXPECT_EQ(DnsResolveTexts(loop, "a.test", 0, 16), (Texts{"10.0.0.1", "::2", "10.0.0.3"}));
        EXPECT_EQ(vtest::DnsSeam::Calls("a.test"), 1);
        EXPECT_EQ(vtest::DnsSeam::Calls("A.test"), 1);

        // Valid while now < expiry: the last millisecond hits, the lifetime's end looks up again.
        vtest::DnsSeam::Advance(VDnsResolver::kCacheLifetimeMs - 1);
        EXPECT_EQ(DnsResolveTexts(loop, "a.test", 6, 16), (Texts{"::2"}));
        EXPECT_EQ(vtest::DnsSeam::Calls("a.test"), 1);
        vtest::DnsSeam::Advance(1);
        EXPECT_EQ(DnsResolveTexts(loop, "a.test", 6, 16, 0, &immediate), (Texts{"::2"}));
        EXPECT_FALSE(immediate);
        EXPECT_EQ(vtest::DnsSeam::Calls("a.test"), 2);

        // A lookup that fails is not cached; a name of one family asked for the other fails
        // after a lookup.
        EXPECT_EQ(DnsResolveTexts(loop, "missing.test", 0, 16), Texts{});
        EXPECT_EQ(DnsResolveTexts(loop, "missing.test", 0, 16), Texts{});
        EXPECT_EQ(vtest::DnsSeam::Calls("missing.test"), 2);
        EXPECT_EQ(DnsResolveTexts(loop, "A.test", 6, 16), Texts{});
    });
}

TEST_F(DnsResolverTest, SixteenDistinctAddressesKept) {
    // Twenty answers with repeats (one with another port) and an empty record: the first sixteen
    // distinct ones stay, in order.
    std::vector<std::string> answers;
    Texts expect;
    for (int i = 1; i <= 18; ++i) {
        answers.push_back("10.0.0." + std::to_string(i));
        if (i <= 16) expect.push_back(answers.back());
        if (i == 2 || i == 5) answers.push_back("10.0.0.1");
        if (i == 3) answers.push_back("");
    }
    answers.insert(answers.begin() + 4, "10.0.0.2:7");
    vtest::DnsSeam::Answer("many.test", answers);
    DnsRunInLoop([&expect](VEventLoop* loop) {
        EXPECT_EQ(DnsResolveTexts(loop, "many.test", 0, 32), expect);
        EXPECT_EQ(DnsResolveTexts(loop, "many.test", 4, 32), expect);  // the cached copy
        EXPECT_EQ(vtest::DnsSeam::Calls("many.test"), 1);
    });
}

TEST_F(DnsResolverTest, LiteralsAnsweredAtOnce) {
    DnsRunInLoop([](VEventLoop* loop) {
        struct Case {
            const char* name;
            int32_t family;
            Texts expect;
        };
        const Case cases[] = {
            {"127.0.0.1", 0, {"127.0.0.1"}},
            {"127.0.0.1", 4, {"127.0.0.1"}},
            {"127.0.0.1", 6, {}},
            {"[::1]", 6, {"::1"}},
            {"::1", 4, {}},
            {"fe80::1%eth0", 0, {"fe80::1"}},
        };
        for (const Case& c : cases) {
            bool immediate = false;
            EXPECT_EQ(DnsResolveTexts(loop, c.name, c.family, 4, 0, &immediate), c.expect) << c.name;
            EXPECT_TRUE(immediate) << c.name;
        }
        VSocketAddress out[1];
        VDnsQuery query(loop);
        EXPECT_EQ(query.Resolve(nullptr, out, 1, 0, 0), 0);
        EXPECT_EQ(query.Resolve("127.0.0.1", out, 0, 0, 0), 0);
        EXPECT_EQ(query.Resolve("127.0.0.1", nullptr, 1, 0, 0), 0);
    });
    EXPECT_EQ(vtest::DnsSeam::TotalCalls(), 0);
    // Outside a coroutine nothing is resolved, not even a literal.
    VSocketAddress out[1];
    VDnsQuery query(nullptr);
    EXPECT_EQ(query.Resolve("127.0.0.1", out, 1, 0, 0), 0);
}

TEST_F(DnsResolverTest, SixtyFifthNameEvictsTheSoonestExpiry) {
    DnsRunInLoop([](VEventLoop* loop) {
        for (int i = 0; i <= VDnsResolver::kCacheEntries; ++i) {
            const std::string name = "n" + std::to_string(i) + ".test";
            vtest::DnsSeam::Answer(name, {"10.1.0." + std::to_string(i)});
            EXPECT_EQ(DnsResolveTexts(loop, name.c_str(), 0, 4).size(), 1u);
            vtest::DnsSeam::Advance(1);  // each entry expires a millisecond after the one before
        }
        // n0 expired soonest and made room for n64; the others are still there.
        for (int i = VDnsResolver::kCacheEntries; i >= 1; --i) {
            const std::string name = "n" + std::to_string(i) + ".test";
            bool immediate = false;
            EXPECT_EQ(DnsResolveTexts(loop, name.c_str(), 0, 4, 0, &immediate).size(), 1u);
            EXPECT_TRUE(immediate) << name;
        }
        EXPECT_EQ(DnsResolveTexts(loop, "n0.test", 0, 4), (Texts{"10.1.0.0"}));
        EXPECT_EQ(vtest::DnsSeam::Calls("n0.test"), 2);
        // Its return pushed out n1, now the soonest to expire.
        EXPECT_EQ(DnsResolveTexts(loop, "n1.test", 0, 4), (Texts{"10.1.0.1"}));
        EXPECT_EQ(vtest::DnsSeam::Calls("n1.test"), 2);
        EXPECT_EQ(vtest::DnsSeam::Calls("n2.test"), 1);
    });
}

TEST_F(DnsResolverTest, TimeOutReturnsZeroAndTheLateAnswerIsCached) {
    vtest::DnsSeam::Answer("slow.test", {"10.2.0.1"});
    vtest::DnsSeam::Answer("next.test", {"10.2.0.2"});
    vtest::DnsSeam::Hold(true);
    DnsRunInLoop([](VEventLoop* loop) {
        EXPECT_EQ(DnsResolveTexts(loop, "slow.test", 0, 4, 20), Texts{});
        vtest::DnsSeam::Hold(false);
        // Lookups are served in order, so once the next name is answered the late one is in the
        // cache and its completion has come and gone.
        EXPECT_EQ(DnsResolveTexts(loop, "next.test", 0, 4), (Texts{"10.2.0.2"}));
        bool immediate = false;
        EXPECT_EQ(DnsResolveTexts(loop, "slow.test", 0, 4, 0, &immediate), (Texts{"10.2.0.1"}));
        EXPECT_TRUE(immediate);
        EXPECT_EQ(vtest::DnsSeam::Calls("slow.test"), 1);
    });
}

struct DnsCancelRun {
    VCancelToken token;
    int32_t resolved = -1;
    int32_t returns = 0;
    Texts after;
};

TEST_F(DnsResolverTest, CancellationResumesExactlyOnce) {
    vtest::DnsSeam::Answer("stuck.test", {"10.3.0.1"});
    vtest::DnsSeam::Answer("after.test", {"10.3.0.2"});
    vtest::DnsSeam::Hold(true);
    VEventLoop loop;
    VScheduler scheduler(&loop);
    DnsCancelRun run;
    ASSERT_TRUE(scheduler.Spawn(
        [](void* user) {
            auto* r = static_cast<DnsCancelRun*>(user);
            VCoroutine::Current()->SetCancelToken(&r->token, &VCancelToken::IsCancelled, nullptr);
            VSocketAddress out[4];
            VDnsQuery query(VScheduler::Current()->Loop());
            r->resolved = query.Resolve("stuck.test", out, 4, 0, 3600000);
            ++r->returns;
            // A second wait on the same coroutine: the cancelled lookup's late answer must not
            // end it.
            VCoroutine::Current()->SetCancelToken(nullptr, nullptr, nullptr);
            const int32_t n = query.Resolve("after.test", out, 4, 0, 0);
            r->after = DnsTexts(out, n);
        },
        &run, 0x40000));
    ASSERT_TRUE(scheduler.Spawn(
        [](void* user) {
            auto* r = static_cast<DnsCancelRun*>(user);
            while (vtest::DnsSeam::Blocked() == 0) EXPECT_TRUE(VSleep(1));
            r->token.Cancel();
            vtest::DnsSeam::Hold(false);
        },
        &run, 0x40000));
    while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
    EXPECT_EQ(run.resolved, 0);
    EXPECT_EQ(run.returns, 1);
    EXPECT_EQ(run.after, (Texts{"10.3.0.2"}));
    EXPECT_EQ(vtest::DnsSeam::Calls("stuck.test"), 1);

    // A token cancelled before the call: no lookup at all.
    DnsCancelRun early;
    early.token.Cancel();
    ASSERT_TRUE(scheduler.Spawn(
        [](void* user) {
            auto* r = static_cast<DnsCancelRun*>(user);
            VCoroutine::Current()->SetCancelToken(&r->token, &VCancelToken::IsCancelled, nullptr);
            VSocketAddress out[4];
            VDnsQuery query(VScheduler::Current()->Loop());
            r->resolved = query.Resolve("early.test", out, 4, 0, 0);
        },
        &early, 0x40000));
    while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
    EXPECT_EQ(early.resolved, 0);
    EXPECT_EQ(vtest::DnsSeam::Calls("early.test"), 0);
}

TEST_F(DnsResolverTest, AnswerForADestroyedLoopIsFreedByTheWorker) {
    vtest::DnsSeam::Answer("gone.test", {"10.4.0.1"});
    vtest::DnsSeam::Answer("later.test", {"10.4.0.2"});
    vtest::DnsSeam::Hold(true);
    DnsRunInLoop([](VEventLoop* loop) { EXPECT_EQ(DnsResolveTexts(loop, "gone.test", 0, 4, 10), Texts{}); });
    // The loop is gone while the worker still holds the lookup.
    vtest::DnsSeam::Hold(false);
    DnsRunInLoop([](VEventLoop* loop) {
        EXPECT_EQ(DnsResolveTexts(loop, "later.test", 0, 4), (Texts{"10.4.0.2"}));
        bool immediate = false;
        EXPECT_EQ(DnsResolveTexts(loop, "gone.test", 0, 4, 0, &immediate), (Texts{"10.4.0.1"}));
        EXPECT_TRUE(immediate);
    });
    EXPECT_EQ(vtest::DnsSeam::Calls("gone.test"), 1);
}

TEST_F(DnsResolverTest, ReverseLookupOfTheLoopback) {
    DnsRunInLoop([](VEventLoop* loop) {
        for (const bool nameRequired : {false, true}) {
            VDnsRequest* request = VDnsRequest::Create(loop, VDnsRequest::kKindReverse);
            ASSERT_NE(request, nullptr);
            request->addresses[0] = VSocketAddress::ParseLiteral("127.0.0.1", 0);
            request->family = nameRequired ? 1 : 0;
            VDnsResult result;
            request->references.fetch_add(1);  // keep it to read the name afterwards
            const bool ok = VDnsQuery::SubmitAndWait(loop, request, &result, VCoroutine::Current(), 0);
            // Without the name required the numeric text serves; with it, the loopback's entry in
            // the hosts file.
            if (!nameRequired) {
                EXPECT_TRUE(ok);
            }
            EXPECT_EQ(std::strlen(request->name) > 0, ok);
            VDnsRequest::Release(request);
        }
    });
}

TEST(DnsResolverLocal, LocalhostThroughTheSystemLookup) {
    // The one real lookup: the hosts file's localhost, through the worker and back.
    VDnsResolver::ClearCacheForTesting();
    DnsRunInLoop([](VEventLoop* loop) {
        const Texts found = DnsResolveTexts(loop, "localhost", 4, 16);
        EXPECT_NE(std::find(found.begin(), found.end(), "127.0.0.1"), found.end());
        for (const std::string& text : found) EXPECT_EQ(text.find(':'), std::string::npos) << text;
    });
    VDnsResolver::ClearCacheForTesting();
}

TEST(DnsResolverDeathTest, ExitJoinsAWorkerBlockedInALookup) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vtest::DnsSeam::Install();
            vtest::DnsSeam::Answer("blocked.test", {"10.5.0.1"});
            vtest::DnsSeam::Hold(true);
            // Registered before the resolver's own hook, so it runs first and lets the lookup end;
            // the resolver's hook then joins the worker, and the last hook sees it done.
            VEventLoop::RegisterExitHook(&vtest::DnsSeam::ReleaseAtExit);
            DnsRunInLoop([](VEventLoop* loop) {
                EXPECT_EQ(DnsResolveTexts(loop, "blocked.test", 0, 4, 10), Texts{});
            });
            VEventLoop::RegisterExitHook(&vtest::DnsSeam::ReportAtExit);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "released; lookups finished 1");
}

}  // namespace
