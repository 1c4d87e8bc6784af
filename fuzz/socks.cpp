// Fuzzes the SOCKS handshakes with the input as the proxy's replies. The first byte picks the
// handshake: SOCKS4 with an address or a name (4a), or SOCKS5 to an IPv4 literal, a name with a
// user name and password, or an IPv6 literal. The rest goes to the proxy's end of a socket pair,
// which then hangs up, and our socket runs the handshake over the other end in a coroutine on
// one loop. Whatever the replies, the handshake must end; a failure leaves the socket closed and
// a success leaves it open.
#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"
#include "Async/VTcpSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

// Replies beyond this would not fit the socket pair's buffer in one write.
constexpr size_t kMaxReplies = 4096;

struct SocksFuzzRun {
    VEventLoop* loop;
    int descriptor;
    uint8_t mode;
};

void SocksFuzzHandshake(void* argument) {
    auto* run = static_cast<SocksFuzzRun*>(argument);
    VTcpSocket socket(run->loop);
    if (!socket.Adopt(run->descriptor)) {
        close(run->descriptor);
        return;
    }
    static const uint8_t kAddress[4] = {10, 0, 0, 1};
    bool connected = false;
    switch (run->mode % 5) {
    case 0: connected = socket.Socks4Handshake(kAddress, nullptr, 80, "user", 0); break;
    case 1: connected = socket.Socks4Handshake(kAddress, "example.test", 443, nullptr, 0); break;
    case 2: connected = socket.Socks5Handshake("10.0.0.1", 80, nullptr, nullptr, 0); break;
    case 3: connected = socket.Socks5Handshake("example.test", 443, "user", "secret", 0); break;
    default: connected = socket.Socks5Handshake("[fe80::1%eth0]", 8080, nullptr, nullptr, 0); break;
    }
    if (connected == socket.IsClosed()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > kMaxReplies) return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return 0;
    if (size > 1 && write(ends[1], data + 1, size - 1) != ssize_t(size - 1)) std::abort();
    shutdown(ends[1], SHUT_WR);
    {
        VEventLoop loop;
        VScheduler scheduler(&loop);
        SocksFuzzRun run{&loop, ends[0], data[0]};
        if (!scheduler.Spawn(&SocksFuzzHandshake, &run, 0)) std::abort();
        while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
    }
    close(ends[1]);
    return 0;
}
