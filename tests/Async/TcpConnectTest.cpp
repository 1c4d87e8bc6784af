// Connecting through the resolver seam to loopback listeners, refused ports and black holes
// (listeners whose full backlog leaves a connect hanging): the status numbers, the interleaved
// order of the families as the IPv6 probe decides it, a refusal that starts the next attempt
// without waiting for the stagger, the family restriction, the local bind, and deadlines that
// pass while the name is being resolved, and cancellation.
#include "Async/VCancelToken.h"
#include "Async/VError.h"
#include "Async/VEventLoop.h"
#include "Async/VTcpSocket.h"
#include "Base/Platform/VSysSocket.h"

#include "support/DnsSeam.h"
#include "support/TcpTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

std::atomic<uint64_t> g_tcpConnectNow{0};
uint64_t TcpConnectFakeClock() { return g_tcpConnectNow.load(); }

// The IPv4 address that query (getsockname or getpeername) gives for fd, else "".
std::string TcpConnectAddressText(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET)
        return "";
    return inet_ntoa(reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
}

class TcpConnectTest : public testing::Test {
protected:
    void SetUp() override {
        vtest::DnsSeam::Install();
        VTcpSocket::SetAttemptObserverForTesting(
            [](const VSocketAddress& address, void* user) {
                static_cast<TcpConnectTest*>(user)->attempts.push_back(vtest::DnsSeam::Text(address));
            },
            this);
    }
    void TearDown() override {
        VTcpSocket::SetAttemptObserverForTesting(nullptr, nullptr);
        VTcpSocket::SetClockForTesting(nullptr);
        VProbeIpv6SetForTesting(-1);
        vtest::DnsSeam::Remove();
    }

    // Connects a fresh socket in a coroutine; its status and error afterwards.
    struct Outcome {
        bool connected = false;
        int32_t status = -1;
        int32_t error = 0;
        std::string source;       // the connection's local address
        std::string destination;  // the address it reached
    };
    Outcome Connect(const char* host, uint16_t port, uint32_t timeoutMs, const std::string& local = "") {
        Outcome outcome;
        vtest::RunCoroutines(loop, {[&] {
                                 VTcpSocket socket(&loop);
                                 if (!local.empty()) socket.SetLocalAddress(vtest::V(local), 0);
                                 outcome.connected = socket.Connect(host, port, timeoutMs);
                                 outcome.status = socket.Status();
                                 outcome.error = socket.Error();
                                 if (outcome.connected) {
                                     outcome.source =
                                         TcpConnectAddressText(socket.Descriptor(), &getsockname);
                                     outcome.destination =
                                         TcpConnectAddressText(socket.Descriptor(), &getpeername);
                                 }
                             }});
        return outcome;
    }

public:
    VEventLoop loop;
    std::vector<std::string> attempts;
};

}  // namespace

TEST_F(TcpConnectTest, StatusNumbersOfSingleAttempts) {
    vtest::TcpListener live("127.0.0.1");
    vtest::BlackHole hole("127.0.0.1", 0);
    ASSERT_TRUE(live.Ok() && hole.Ok());
    const uint16_t closed = vtest::ClosedPort();
    vtest::DnsSeam::Answer("one.test", {"127.0.0.1"});

    Outcome ok = Connect("one.test", live.Port(), 2000);
    EXPECT_TRUE(ok.connected);
    EXPECT_EQ(ok.status, VTcpSocket::kStatusOk);
    EXPECT_EQ(ok.error, 0);

    Outcome refused = Connect("127.0.0.1", closed, 2000);
    EXPECT_FALSE(refused.connected);
    EXPECT_EQ(refused.status, VTcpSocket::kStatusConnectFailed);
    EXPECT_EQ(refused.error, kVErrConnectionRefused);

    Outcome hung = Connect("127.0.0.1", hole.Port(), 100);
    EXPECT_FALSE(hung.connected);
    EXPECT_EQ(hung.status, VTcpSocket::kStatusTimedOut);

    Outcome unknown = Connect("missing.test", live.Port(), 2000);
    EXPECT_FALSE(unknown.connected);
    EXPECT_EQ(unknown.status, VTcpSocket::kStatusNotResolved);
    // One address: one attempt each, no race.
    EXPECT_EQ(attempts, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
}

TEST_F(TcpConnectTest, FamiliesAlternateWithTheProbedOneFirst) {
    // Every address shares the port; only 127.0.0.3 accepts, the others are black holes (the
    // IPv4-mapped IPv6 address reaches the one on 127.0.0.4).
    vtest::BlackHole first("::1", 0);
    ASSERT_TRUE(first.Ok());
    const uint16_t port = first.Port();
    vtest::BlackHole second("127.0.0.2", port);
    vtest::BlackHole third("127.0.0.4", port);
    vtest::TcpListener live("127.0.0.3", port);
    ASSERT_TRUE(second.Ok() && third.Ok() && live.Ok());
    vtest::DnsSeam::Answer("mixed.test", {"127.0.0.2", "127.0.0.3", "::1", "::ffff:127.0.0.4"});

    struct Case {
        int32_t probe;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {1, {"::1", "127.0.0.2", "::ffff:127.0.0.4", "127.0.0.3"}},
        {0, {"127.0.0.2", "::1", "127.0.0.3"}},
    };
    for (const Case& c : cases) {
        VProbeIpv6SetForTesting(c.probe);
        attempts.clear();
        Outcome outcome = Connect("mixed.test", port, 5000);
        EXPECT_TRUE(outcome.connected) << c.probe;
        EXPECT_EQ(outcome.destination, "127.0.0.3") << c.probe;
        EXPECT_EQ(attempts, c.order) << c.probe;
    }
}

TEST_F(TcpConnectTest, ARefusalStartsTheNextAttemptAtOnce) {
    vtest::BlackHole hole("127.0.0.2", 0);
    ASSERT_TRUE(hole.Ok());
    vtest::TcpListener live("127.0.0.3", hole.Port());
    ASSERT_TRUE(live.Ok());
    // 127.0.0.4 has no listener on the port: refused.
    vtest::DnsSeam::Answer("stagger.test", {"127.0.0.2", "127.0.0.4", "127.0.0.3"});
    // A marker set when the refused attempt starts, due well before the stagger would start
    // the third one: the third must come first.
    struct Marker {
        TcpConnectTest* test;
        uint64_t timer = 0;
    } marker{this};
    VTcpSocket::SetAttemptObserverForTesting(
        [](const VSocketAddress& address, void* user) {
            auto* m = static_cast<Marker*>(user);
            m->test->attempts.push_back(vtest::DnsSeam::Text(address));
            if (m->test->attempts.size() == 2)
                m->timer = m->test->loop.AddTimer(
                    VTcpSocket::kStaggerMs - 50,
                    [](void* t) { static_cast<TcpConnectTest*>(t)->attempts.push_back("stagger"); }, m->test);
        },
        &marker);
    Outcome outcome = Connect("stagger.test", hole.Port(), 5000);
    loop.CancelTimer(marker.timer);
    EXPECT_TRUE(outcome.connected);
    EXPECT_EQ(attempts, (std::vector<std::string>{"127.0.0.2", "127.0.0.4", "127.0.0.3"}));
}

TEST_F(TcpConnectTest, FamilyRestrictionDropsTheOtherFamily) {
    vtest::TcpListener live("127.0.0.1");
    ASSERT_TRUE(live.Ok());
    vtest::DnsSeam::Answer("both.test", {"::1", "127.0.0.1"});
    const int32_t before = VTcpSocket::SetThreadAddressFamily(VTcpSocket::kFamilyIpv4);
    Outcome outcome = Connect("both.test", live.Port(), 2000);
    EXPECT_TRUE(outcome.connected);
    EXPECT_EQ(attempts, (std::vector<std::string>{"127.0.0.1"}));

    // Nothing of the allowed family left: status 7 without an attempt.
    attempts.clear();
    vtest::RunCoroutines(loop, {[&] {
                             VTcpSocket socket(&loop);
                             const VSocketAddress only6[2] = {
                                 VSocketAddress::ParseLiteral("::1", live.Port()),
                                 VSocketAddress::ParseLiteral("::1", live.Port())};
                             EXPECT_FALSE(socket.ConnectAddresses(only6, 2, 1000));
                             EXPECT_EQ(socket.Status(), VTcpSocket::kStatusConnectFailed);
                         }});
    EXPECT_TRUE(attempts.empty());
    EXPECT_EQ(VTcpSocket::SetThreadAddressFamily(before), VTcpSocket::kFamilyIpv4);
}

TEST_F(TcpConnectTest, LocalAddressIsBoundOrGivesStatus45) {
    vtest::TcpListener live("127.0.0.1");
    ASSERT_TRUE(live.Ok());
    vtest::DnsSeam::Answer("two.test", {"127.0.0.1", "127.0.0.1"});
    // A literal of the right family is the connection's source.
    Outcome bound = Connect("127.0.0.1", live.Port(), 2000, "127.0.0.9");
    EXPECT_TRUE(bound.connected);
    EXPECT_EQ(bound.source, "127.0.0.9");
    // A name or the other family fails every attempt, single or raced.
    for (const char* local : {"localhost", "::1"}) {
        for (const char* host : {"127.0.0.1", "two.test"}) {
            Outcome failed = Connect(host, live.Port(), 2000, local);
            EXPECT_FALSE(failed.connected) << local << " " << host;
            EXPECT_EQ(failed.status, VTcpSocket::kStatusBindFailed) << local << " " << host;
        }
    }
}

TEST_F(TcpConnectTest, DeadlinesWhileResolving) {
    vtest::TcpListener live("127.0.0.1");
    ASSERT_TRUE(live.Ok());
    vtest::DnsSeam::Answer("slow.test", {"127.0.0.1"});
    // The lookup outlasts half of the budget: not resolved.
    vtest::DnsSeam::Hold(true);
    Outcome slow = Connect("slow.test", live.Port(), 100);
    EXPECT_EQ(slow.status, VTcpSocket::kStatusNotResolved);
    vtest::DnsSeam::Hold(false);

    // The answer comes once the (test) clock has passed the whole budget: timed out, no attempt.
    vtest::DnsSeam::Answer("late.test", {"127.0.0.1"});
    g_tcpConnectNow = 1000;
    VTcpSocket::SetClockForTesting(&TcpConnectFakeClock);
    vtest::DnsSeam::Hold(true);
    attempts.clear();
    Outcome late;
    vtest::RunCoroutines(loop, {
                                   [&] {
                                       VTcpSocket socket(&loop);
                                       late.connected = socket.Connect("late.test", live.Port(), 60000);
                                       late.status = socket.Status();
                                       late.error = socket.Error();
                                   },
                                   [&] {
                                       while (vtest::DnsSeam::Blocked() == 0) ASSERT_TRUE(VSleep(0));
                                       g_tcpConnectNow += 60000;
                                       vtest::DnsSeam::Hold(false);
                                   },
                               });
    EXPECT_FALSE(late.connected);
    EXPECT_EQ(late.status, VTcpSocket::kStatusTimedOut);
    EXPECT_EQ(late.error, kVErrTimedOut);
    EXPECT_TRUE(attempts.empty());
}

TEST_F(TcpConnectTest, CancellationGivesStatus7AndLeavesNothingOpen) {
    vtest::BlackHole hole("127.0.0.2", 0);
    ASSERT_TRUE(hole.Ok());
    vtest::BlackHole other("127.0.0.3", hole.Port());
    ASSERT_TRUE(other.Ok());
    vtest::DnsSeam::Answer("holes.test", {"127.0.0.2", "127.0.0.3"});
    // A single attempt, and a race of two.
    for (const char* host : {"127.0.0.2", "holes.test"}) {
        VCancelToken token;
        bool finished = false;
        Outcome outcome;
        vtest::RunCoroutines(loop, {
                                       [&] {
                                           VCoroutine::Current()->SetCancelToken(
                                               &token, &VCancelToken::IsCancelled, nullptr);
                                           VTcpSocket socket(&loop);
                                           outcome.connected = socket.Connect(host, hole.Port(), 0);
                                           outcome.status = socket.Status();
                                           EXPECT_LT(socket.Descriptor(), 0);
                                           finished = true;
                                       },
                                       [&] {
                                           while (attempts.empty()) ASSERT_TRUE(VSleep(0));
                                           token.Cancel();
                                       },
                                   });
        EXPECT_TRUE(finished) << host;
        EXPECT_FALSE(outcome.connected) << host;
        EXPECT_EQ(outcome.status, VTcpSocket::kStatusConnectFailed) << host;
        attempts.clear();
    }
}
