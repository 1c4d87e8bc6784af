// The peer of a fuzzed TLS connection: the bytes it sends, already on a socket pair whose far end
// is shut for writing, and a runner for the connection's coroutine. Shared by the TLS targets.
#pragma once

#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"
#include "Async/VTcpSocket.h"
#include "Net/Tls/VTlsConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

// Queues wire on a new socket pair and ends the stream after it; fds[0] is the connection's end.
inline void TlsFuzzQueue(const std::vector<uint8_t>& wire, int* fds) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
    const int big = 1 << 22;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t sent = 0;
    while (sent < wire.size()) {
        const ssize_t n = send(fds[1], wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    shutdown(fds[1], SHUT_WR);
}

// A connection on fd, set up by prepare, driven by body(user) as a coroutine until it ends.
template <typename Prepare>
void TlsFuzzRun(VEventLoop* loop, int fd, Prepare prepare, void (*body)(void*), void* user) {
    VTlsConnection* c = new VTlsConnection(loop);
    auto* socket = new VTcpSocket(loop);
    if (!c || !socket || !socket->Adopt(fd)) std::abort();
    c->socket = socket;
    prepare(c);
    VScheduler scheduler(loop);
    if (!scheduler.Spawn(body, user, 0x40000)) std::abort();
    while (scheduler.GetAliveCount() > 0) loop->RunOnce(-1, true);
    delete c;
}
