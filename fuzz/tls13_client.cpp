// Fuzzes the TLS 1.3 client handshake with the input as everything the server sends. The first
// byte picks the client's options (hybrid share, ALPN, insecure, one suite or all); the rest goes
// to the server's end of a socket pair, which then hangs up, and the handshake runs over the
// other end in a coroutine on one loop. Whatever the server sends, the handshake must end, and it
// may succeed only once the server's Finished was taken.
#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"
#include "Async/VTcpSocket.h"
#include "Net/Tls/VTlsConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

// The server's bytes must fit the socket pair's buffer in one write.
constexpr size_t kMaxServerBytes = 65536;

struct Tls13ClientFuzzRun {
    VTlsConnection* connection;
    int descriptor;
    uint8_t options;
};

void Tls13ClientFuzzHandshake(void* argument) {
    auto* run = static_cast<Tls13ClientFuzzRun*>(argument);
    auto* socket = new VTcpSocket(run->connection->loop);
    if (!socket->Adopt(run->descriptor)) {
        close(run->descriptor);
        delete socket;
        return;
    }
    VTlsConnection* c = run->connection;
    c->socket = socket;
    c->offerHybridShare = (run->options & 1) != 0;
    if (run->options & 2) {
        static const char* const kAlpn[2] = {"h2", "http/1.1"};
        c->SetAlpnProtocols(kAlpn, 2);
    }
    c->SetInsecure((run->options & 4) != 0);
    if (run->options & 8) {
        const uint16_t only = uint16_t(0x1301 + (run->options >> 4) % 3);
        if (!c->SetCipherSuites(&only, 1)) std::abort();
    }
    const bool done = c->Handshake("fuzz.test", 2000);
    // Without the server's Finished there are no application keys: a success needs them.
    if (done && (c->serverFinished.IsEmpty() || !c->tls13Accepted)) std::abort();
    c->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > kMaxServerBytes) return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return 0;
    const int room = int(2 * kMaxServerBytes);
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    if (size > 1 && write(ends[1], data + 1, size - 1) != ssize_t(size - 1)) std::abort();
    shutdown(ends[1], SHUT_WR);
    {
        VEventLoop loop;
        VScheduler scheduler(&loop);
        auto* connection = new VTlsConnection(&loop);
        Tls13ClientFuzzRun run{connection, ends[0], data[0]};
        if (!scheduler.Spawn(&Tls13ClientFuzzHandshake, &run, 0x40000)) std::abort();
        while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
        delete connection;
    }
    close(ends[1]);
    return 0;
}
