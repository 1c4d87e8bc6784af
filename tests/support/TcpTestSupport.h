// In-process TCP servers and coroutine drivers for the socket, connect and proxy tests: loopback
// listeners on ephemeral ports, an accept that parks the calling coroutine, black-hole listeners
// whose full backlog leaves every further connect hanging, and a runner for several coroutines
// on one loop.
#pragma once

#include "Async/VCoroutine.h"
#include "Async/VEventLoop.h"
#include "Async/VPollEvent.h"
#include "Async/VScheduler.h"
#include "Async/VTcpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vtest {

// Runs every body as a coroutine of one scheduler on loop, in the order given, until all have
// ended.
inline void RunCoroutines(VEventLoop& loop, const std::vector<std::function<void()>>& bodies) {
    VScheduler scheduler(&loop);
    for (const std::function<void()>& body : bodies) {
        ASSERT_TRUE(scheduler.Spawn([](void* user) { (*static_cast<const std::function<void()>*>(user))(); },
                                    const_cast<std::function<void()>*>(&body), 0x40000));
    }
    while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
}

// The native address of an IPv4 or IPv6 literal with a port; false for other text.
inline bool LoopbackAddress(const std::string& text, uint16_t port, sockaddr_storage* out,
                            socklen_t* length) {
    std::memset(out, 0, sizeof *out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *length = sizeof *v6;
        return true;
    }
    return false;
}

// A listening socket on address and port (0: an ephemeral one), close-on-exec and non-blocking.
class TcpListener {
public:
    TcpListener(const std::string& address, uint16_t port, int backlog = 16) : address_(address) {
        sockaddr_storage native;
        socklen_t length = 0;
        if (!LoopbackAddress(address, port, &native, &length)) return;
        fd_ = socket(native.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return;
        const int on = 1;
        if (native.ss_family == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&native), length) != 0 || listen(fd_, backlog) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&native), &length) != 0) {
            Close();
            return;
        }
        port_ = ntohs(native.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&native)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&native)->sin6_port);
    }
    explicit TcpListener(const std::string& address = "127.0.0.1") : TcpListener(address, 0) {}
    ~TcpListener() { Close(); }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    bool Ok() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    uint16_t Port() const { return port_; }
    const std::string& Address() const { return address_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // Connects to the listener once and hangs up: wakes an Accept that no client will reach.
    void Poke() const {
        sockaddr_storage native;
        socklen_t length = 0;
        if (fd_ < 0 || !LoopbackAddress(address_, port_, &native, &length)) return;
        const int fd = socket(native.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        (void)connect(fd, reinterpret_cast<sockaddr*>(&native), length);
        close(fd);
    }

    // From a coroutine on loop: the next connection (non-blocking), parking until one comes;
    // -1 on failure.
    int Accept(VEventLoop* loop) {
        for (;;) {
            const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) return fd;
            struct Parked {
                VCoroutine* coroutine;
                VScheduler* scheduler;
            } parked{VCoroutine::Current(), VScheduler::Current()};
            if (!parked.coroutine || !loop->Watch(
                                         fd_, kVPollReadable,
                                         [](int32_t, uint32_t, void* user) {
                                             auto* p = static_cast<Parked*>(user);
                                             VScheduler* const previous =
                                                 VScheduler::SetCurrent(p->scheduler);
                                             VCoroutine::Resume(p->coroutine);
                                             VScheduler::SetCurrent(previous);
                                         },
                                         &parked))
                return -1;
            VCoroutine::Yield();
            loop->Unwatch(fd_);
        }
    }

private:
    std::string address_;
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A listener that never accepts, with its backlog of 0 taken by one connection: the kernel drops
// every further SYN, so a connect to it neither succeeds nor fails.
class BlackHole {
public:
    BlackHole(const std::string& address, uint16_t port) : listener_(address, port, 0) {
        if (!listener_.Ok()) return;
        sockaddr_storage native;
        socklen_t length = 0;
        LoopbackAddress(address, listener_.Port(), &native, &length);
        filler_ = socket(native.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler_ >= 0 && connect(filler_, reinterpret_cast<sockaddr*>(&native), length) != 0) {
            close(filler_);
            filler_ = -1;
        }
    }
    ~BlackHole() {
        if (filler_ >= 0) close(filler_);
    }
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    bool Ok() const { return listener_.Ok() && filler_ >= 0; }
    uint16_t Port() const { return listener_.Port(); }

private:
    TcpListener listener_;
    int filler_ = -1;
};

// From a coroutine on loop: echoes everything on the listener's next connection until the client
// closes it.
inline void EchoOnce(VEventLoop* loop, TcpListener* listener) {
    const int fd = listener->Accept(loop);
    ASSERT_GE(fd, 0);
    VTcpSocket peer(loop);
    ASSERT_TRUE(peer.Adopt(fd));
    char buffer[256];
    for (;;) {
        const int32_t n = peer.Recv(buffer, sizeof buffer, 5000);
        if (n <= 0 || peer.Send(buffer, n) != n) break;
    }
}

// A port on 127.0.0.1 with nothing listening: bound once, then released.
inline uint16_t ClosedPort() {
    TcpListener probe("127.0.0.1");
    return probe.Port();
}

}  // namespace vtest
