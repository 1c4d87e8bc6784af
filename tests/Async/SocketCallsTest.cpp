// The socket calls over real loopback and local sockets: descriptor flags, the non-blocking
// connect, local paths, sends to a closed peer, injected failures and short transfers, and host
// lookups that stay on this machine.
#include "Async/VAddrInfo.h"
#include "Async/VSocketAddress.h"
#include "Base/Platform/VSysPoll.h"
#include "Base/Platform/VSysSocket.h"

#include "support/TestSupport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// Runs the socket wrappers against real kernel sockets on this machine. The fixture records the
// handles passed through Keep and closes them after the test; Listener and Connected build on it
// to give a loopback listener and a connected client and server. Tests then send, receive and poll
// on those handles, or first arm an injected fault or a transfer limit, which is process-wide
// state that has to be reset before the next test. The later tests cover local paths, host and
// name lookups and the IPv6 probe.
class SocketCalls : public testing::Test {
protected:
    // Faults are reset first, so that nothing armed by a test that stopped early reaches the
    // closes here or the next test.
    void TearDown() override {
        VSocketResetFaultsForTesting();
        for (VSocketHandle s : open_) VSocketClose(s);
    }
    // Hands the handle to TearDown for closing and returns it unchanged. A negative handle is not
    // recorded, so a failed create can be wrapped directly and checked by the caller.
    VSocketHandle Keep(VSocketHandle s) {
        if (s >= 0) open_.push_back(s);
        return s;
    }
    // A listening loopback TCP socket; its address (with the port the kernel chose) in *address.
    VSocketHandle Listener(VSocketAddress* address) {
        const VSocketHandle s = Keep(VSocketCreate(false, kVSockStream));
        *address = VSocketAddress::ParseLiteral("127.0.0.1", 0);
        if (s < 0 || !VSocketAddress::Bind(s, *address) || listen(int(s), 4) != 0) return kVInvalidSocket;
        // Binding to port 0 lets the kernel pick a free port, so the real number has to be read
        // back. It arrives in network byte order, while the record's port field holds host order.
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (getsockname(int(s), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return kVInvalidSocket;
        address->port = ntohs(bound.sin_port);
        return s;
    }
    // A connected client and accepted server over loopback TCP.
    bool Connected(VSocketHandle* client, VSocketHandle* server) {
        VSocketAddress address;
        const VSocketHandle listener = Listener(&address);
        *client = Keep(VSocketCreate(false, kVSockStream));
        if (listener < 0 || *client < 0) return false;
        // A non-blocking connect may finish at once or report EINPROGRESS. In the second case the
        // socket turns writable when the attempt ends, whether it worked or not, so the pending
        // error is read afterwards to tell the two apart.
        if (!VSocketAddress::Connect(*client, address)) {
            EXPECT_EQ(VSocketLastError(), EINPROGRESS);
            VSysPollFd entry{int32_t(*client), int16_t(kVSysPollOut), 0};
            if (VSysPoll(&entry, 1, -1) != 1) return false;
        }
        EXPECT_EQ(VSocketPendingError(*client), 0);
        *server = Keep(accept4(int(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        return *server >= 0;
    }
    std::vector<VSocketHandle> open_;
};

TEST_F(SocketCalls, OpenedCloseOnExecAndNonBlocking) {
    for (const bool ipv6 : {false, true}) {
        for (const int32_t type : {kVSockStream, kVSockDgram}) {
            const VSocketHandle s = Keep(VSocketCreate(ipv6, type));
            // A machine without IPv6 is allowed to refuse the IPv6 sockets; other failures still
            // reach the assertion.
            if (s < 0 && ipv6 && VSocketLastError() == EAFNOSUPPORT) continue;
            ASSERT_GE(s, 0) << ipv6 << " " << type;
            EXPECT_TRUE(fcntl(int(s), F_GETFD) & FD_CLOEXEC);
            EXPECT_TRUE(fcntl(int(s), F_GETFL) & O_NONBLOCK);
            int socketType = 0;
            socklen_t length = sizeof socketType;
            ASSERT_EQ(getsockopt(int(s), SOL_SOCKET, SO_TYPE, &socketType, &length), 0);
            EXPECT_EQ(socketType, type == kVSockDgram ? SOCK_DGRAM : SOCK_STREAM);
        }
    }
    const VSocketHandle s = Keep(VSocketCreate(false, kVSockStream));
    // Sockets are created non-blocking, so switching the flag off shows that the setter clears it
    // too.
    ASSERT_TRUE(VSocketSetNonBlocking(s, false));
    EXPECT_FALSE(fcntl(int(s), F_GETFL) & O_NONBLOCK);
    ASSERT_TRUE(VSocketSetNoDelay(s, true));
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(getsockopt(int(s), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
    EXPECT_FALSE(VSocketSetNoDelay(kVInvalidSocket, true));
    EXPECT_EQ(VSocketLastError(), EBADF);
    EXPECT_EQ(VSocketPendingError(kVInvalidSocket), -1);
}

TEST_F(SocketCalls, ConnectSendReceiveAndClosedPeer) {
    VSocketHandle client = kVInvalidSocket;
    VSocketHandle server = kVInvalidSocket;
    ASSERT_TRUE(Connected(&client, &server));
    const char text[] = "hello";
    ASSERT_EQ(VSocketSend(client, text, 5), 5);
    char got[16] = {};
    // Even on loopback the bytes may not be readable the moment send returns, and a non-blocking
    // receive would then fail with EAGAIN.
    VSysPollFd entry{int32_t(server), int16_t(kVSysPollIn), 0};
    ASSERT_EQ(VSysPoll(&entry, 1, -1), 1);
    ASSERT_EQ(VSocketRecv(server, got, sizeof got), 5);
    EXPECT_STREQ(got, "hello");
    // Nothing more to read on a non-blocking socket.
    EXPECT_EQ(VSocketRecv(server, got, sizeof got), -1);
    EXPECT_EQ(VSocketLastError(), EAGAIN);

    // The peer goes away: a send fails with EPIPE instead of raising SIGPIPE (which would end
    // this test program), and the receive sees the end of the stream.
    VSocketClose(server);
    // Connected keeps the listener, the client and then the server, so the last entry is the
    // handle just closed. Left in the list, its number would be closed again by TearDown, when it
    // might already belong to another descriptor.
    open_.pop_back();
    int32_t sent = 0;
    // The first send after the close can still succeed, because the kernel accepts the bytes
    // before the peer's reset comes back. The loop therefore repeats until a send fails, with 100
    // tries as the bound.
    for (int i = 0; i < 100 && sent >= 0; ++i) sent = VSocketSend(client, text, 5);
    EXPECT_EQ(sent, -1);
    EXPECT_TRUE(VSocketLastError() == EPIPE || VSocketLastError() == ECONNRESET) << VSocketLastError();
}

TEST_F(SocketCalls, InjectedFailuresAndShortTransfers) {
    VSocketHandle client = kVInvalidSocket;
    VSocketHandle server = kVInvalidSocket;
    ASSERT_TRUE(Connected(&client, &server));
    const char text[] = "abcdefgh";
    // The second send fails twice with ECONNRESET, then sends work again.
    VSocketFailForTesting(kVSocketOpSend, ECONNRESET, 1, 2);
    EXPECT_EQ(VSocketSend(client, text, 2), 2);
    EXPECT_EQ(VSocketSend(client, text, 2), -1);
    EXPECT_EQ(VSocketLastError(), ECONNRESET);
    EXPECT_EQ(VSocketSend(client, text, 2), -1);
    EXPECT_EQ(VSocketSend(client, text + 2, 6), 6);

    VSocketLimitSendForTesting(3);
    EXPECT_EQ(VSocketSend(client, text, 8), 3);
    VSocketLimitRecvForTesting(4);
    char got[16] = {};
    VSysPollFd entry{int32_t(server), int16_t(kVSysPollIn), 0};
    ASSERT_EQ(VSysPoll(&entry, 1, -1), 1);
    ASSERT_EQ(VSocketRecv(server, got, sizeof got), 4);
    // The failed sends added nothing to the stream: it holds ab from the first send and cdefgh
    // from the fourth, then abc from the limited one. The receive limit of 4 cuts that to abcd.
    EXPECT_EQ(std::string(got, 4), "abcd");

    // With 0 calls let through and 1 failure, the very next receive fails, although unread bytes
    // are waiting.
    VSocketFailForTesting(kVSocketOpRecv, EIO, 0, 1);
    EXPECT_EQ(VSocketRecv(server, got, sizeof got), -1);
    EXPECT_EQ(VSocketLastError(), EIO);
    VSocketFailForTesting(kVSocketOpOpen, EMFILE, 0, 1);
    EXPECT_EQ(VSocketCreate(false, kVSockStream), kVInvalidSocket);
    EXPECT_EQ(VSocketLastError(), EMFILE);
    VSocketFailForTesting(kVSocketOpConnect, ENETUNREACH, 0, 1);
    // The client is already connected, so ENETUNREACH can only come from the injected fault.
    EXPECT_FALSE(VSocketAddress::Connect(client, VSocketAddress::ParseLiteral("127.0.0.1", 9)));
    EXPECT_EQ(VSocketLastError(), ENETUNREACH);
}

TEST_F(SocketCalls, LocalPaths) {
    const std::string dir = testing::TempDir();
    std::string base = dir + (dir.empty() || dir.back() != '/' ? "/" : "") + "vsock";
    // Keeps the subtraction below from wrapping around, as both sides are unsigned. A base of 20
    // characters, for example, gets 87 letters of padding.
    ASSERT_LT(base.size(), 100u);
    const std::string path107 = base + std::string(107 - base.size(), 'p');
    struct Case {
        std::string path;
        bool works;
    };
    const Case cases[] = {
        {path107, true},
        {path107 + "q", false},
        {"", false},
        {"@abstract", false},
    };
    for (const Case& c : cases) {
        VSocketAddress a;
        a.kind = VSocketAddress::kKindLocal;
        // The count includes the terminator but is capped at the size of the field, so the
        // overlong path cannot write past it.
        std::memcpy(a.path, c.path.c_str(), std::min(c.path.size() + 1, sizeof a.path));
        const VSocketHandle s = Keep(VSocketOpen(kVSockFamilyLocal, kVSockStream, 0));
        ASSERT_GE(s, 0);
        // A socket file left by an earlier run would make the bind fail with EADDRINUSE.
        unlink(c.path.c_str());
        EXPECT_EQ(VSocketAddress::Bind(s, a), c.works) << c.path.size();
        if (!c.works) {
            EXPECT_FALSE(VSocketAddress::Connect(s, a));
            continue;
        }
        // A connect to a listening local socket completes at once, even without blocking.
        ASSERT_EQ(listen(int(s), 1), 0);
        const VSocketHandle client = Keep(VSocketOpen(kVSockFamilyLocal, kVSockStream, 0));
        EXPECT_TRUE(VSocketAddress::Connect(client, a));
        unlink(c.path.c_str());
    }
    EXPECT_FALSE(VSocketAddress::Bind(Keep(VSocketCreate(false, kVSockStream)), VSocketAddress()));
}

TEST_F(SocketCalls, LookupsStayOnThisMachine) {
    struct Case {
        const char* host;
        int32_t family;
        const char* expect;  // an address the answer must hold, or null for no answer
    };
    const Case cases[] = {
        {"localhost", 4, "127.0.0.1"}, {"127.0.0.1", 0, "127.0.0.1"}, {"::1", 6, "::1"},
        {"127.0.0.1", 6, nullptr},     {"::1", 4, nullptr},           {nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        VAddrInfoNode* list = VGetAddrInfo(c.host, 8080, c.family);
        if (!c.expect) {
            EXPECT_EQ(list, nullptr) << (c.host ? c.host : "null") << " " << c.family;
            VAddrInfoNode::Delete(list);
            continue;
        }
        ASSERT_NE(list, nullptr) << c.host;
        const VSocketAddress want = VSocketAddress::ParseLiteral(c.expect, 0);
        bool found = false;
        for (const VAddrInfoNode* n = list; n; n = n->next) {
            EXPECT_EQ(n->address.port, 8080);
            // The family numbers 4 and 6 equal the record's kind values, and 0 accepts either.
            EXPECT_TRUE(c.family == 0 || n->address.kind == c.family) << c.host;
            // Equals ignores the port, so the wanted address with port 0 matches a node that
            // carries 8080.
            found = found || VSocketAddress::Equals(n->address, want);
        }
        EXPECT_TRUE(found) << c.host;
        // FreeNext releases the nodes after the head and clears its link; the head itself stays
        // valid and is released by Delete.
        VAddrInfoNode::FreeNext(list);
        EXPECT_EQ(list->next, nullptr);
        VAddrInfoNode::Delete(list);
    }

    char name[64];
    const VSocketAddress loopback = VSocketAddress::ParseLiteral("127.0.0.1", 0);
    ASSERT_TRUE(VGetNameInfo(loopback, name, sizeof name, false));
    // The name depends on the machine's configuration, so only its presence is checked.
    EXPECT_GT(std::strlen(name), 0u);
    char two[2] = {'x', 'x'};
    ASSERT_TRUE(VGetNameInfo(loopback, two, 2, false));  // cut to one byte and terminated
    EXPECT_EQ(two[1], '\0');
    // A failed lookup must leave an empty string rather than the old contents, hence the marker.
    name[0] = 'x';
    EXPECT_FALSE(VGetNameInfo(VSocketAddress(), name, sizeof name, false));
    EXPECT_EQ(name[0], '\0');
    EXPECT_FALSE(VGetNameInfo(loopback, name, 0, false));
}

TEST_F(SocketCalls, Ipv6ProbeAnswerCanBeFixed) {
    VProbeIpv6SetForTesting(1);
    EXPECT_TRUE(VProbeIpv6());
    VProbeIpv6SetForTesting(0);
    EXPECT_FALSE(VProbeIpv6());
    // The real probe sends nothing; whatever the route, it must not fail when the probe socket
    // cannot be opened.
    VProbeIpv6SetForTesting(-1);
    // With the fixed answer removed by -1, the probe tries to open its socket, and the injected
    // EMFILE must turn into a plain false.
    VSocketFailForTesting(kVSocketOpOpen, EMFILE, 0, 1);
    EXPECT_FALSE(VProbeIpv6());
}

}  // namespace
