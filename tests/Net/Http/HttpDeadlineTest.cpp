// Deadlines against a python server on loopback that answers one byte at a time or not at all:
// the request's time limit holds for the whole request however the bytes trickle in, the
// handshake's for the whole handshake, and a silent server costs the limit once.
#include "Async/VEventLoop.h"
#include "Async/VTcpSocket.h"
#include "Net/Http/VHttpClient.h"
#include "Net/Tls/VTlsConnection.h"

#include "support/ServerProcess.h"
#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kDeadlinePython = "/usr/bin/python3";

// argv: port, mode, milliseconds between bytes. "http": reads a request, then sends a 4000-byte
// answer one byte at a time; "tls": sends the header of a 16 KiB handshake record at once and
// its body one byte at a time; "silent": reads and never answers. Every connection is logged,
// and ends after at most 4000 bytes or 120 s.
const char* const kDeadlineServer = R"PY(
import socket, sys, threading, time
port, mode, gap = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]) / 1000.0
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', port))
listener.listen(16)

def serve(sock):
    try:
        sock.settimeout(120)
        data = sock.recv(65536)
        if not data:
            return
        print('REQUEST', flush=True)
        if mode == 'silent':
            end = time.monotonic() + 120
            while time.monotonic() < end and sock.recv(65536):
                pass
            return
        if mode == 'http':
            reply = b'HTTP/1.1 200 OK\r\nContent-Length: 3950\r\n\r\n' + b'x' * 3950
        else:
            sock.sendall(bytes([22, 3, 3, 0x40, 0]))
            reply = b'\x02' * 4000
        for i in range(min(len(reply), 4000)):
            sock.sendall(reply[i:i + 1])
            time.sleep(gap)
    except OSError:
        pass
    finally:
        sock.close()

while True:
    sock, _ = listener.accept()
    threading.Thread(target=serve, args=(sock,), daemon=True).start()
)PY";

std::unique_ptr<vtest::ServerProcess> DeadlineServer(const std::string& mode, int gapMs) {
    if (access(kDeadlinePython, X_OK) != 0) return nullptr;
    auto server = std::make_unique<vtest::ServerProcess>();
    const bool started = server->Start([&](uint16_t port, const std::string&) {
        return std::vector<std::string>{kDeadlinePython,      "-c", kDeadlineServer,
                                        std::to_string(port), mode, std::to_string(gapMs)};
    });
    EXPECT_TRUE(started) << server->Failure();
    return started ? std::move(server) : nullptr;
}

int64_t DeadlineElapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

size_t DeadlineCount(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

}  // namespace

// One byte every 100 ms would take 400 s; each byte arrives well inside any per-read limit, so
// only a deadline over the whole request ends it. The bound leaves the limit ample room on a
// loaded machine and is still far from what per-read limits allowed.
TEST(HttpDeadline, TricklingAnswerEndsAtTheRequestLimit) {
    auto server = DeadlineServer("http", 100);
    if (!server) GTEST_SKIP() << "python3 is not installed";
    const std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/slow";
    for (const bool keepAlive : {false, true}) {
        SCOPED_TRACE(keepAlive ? "kept connection" : "one-shot connection");
        VEventLoop loop;
        bool ok = true;
        int32_t error = 0;
        const auto start = std::chrono::steady_clock::now();
        vtest::RunCoroutines(loop, {[&] {
                                 VHttpClient client(&loop);
                                 client.keepAlive = keepAlive ? 1 : 0;
                                 VHttpResponse response;
                                 ok = client.Get(url.c_str(), &response, 1500);
                                 error = client.lastError;
                             }});
        const int64_t elapsed = DeadlineElapsedMs(start);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, 28);
        EXPECT_GE(elapsed, 1400);
        EXPECT_LT(elapsed, 6000);
    }
}

// The handshake limit covers the handshake, not each read of it: a record trickling in byte by
// byte ends at the limit with a time-out, through the TLS connection and through the client.
TEST(HttpDeadline, TricklingHandshakeEndsAtItsLimit) {
    auto server = DeadlineServer("tls", 100);
    if (!server) GTEST_SKIP() << "python3 is not installed";
    const uint16_t port = server->Port();
    {
        VEventLoop loop;
        bool connected = true;
        int32_t error = 0;
        const auto start = std::chrono::steady_clock::now();
        vtest::RunCoroutines(loop, {[&] {
                                 VTlsConnection tls(&loop);
                                 connected = tls.Connect("127.0.0.1", port, 1500);
                                 error = tls.lastError;
                             }});
        const int64_t elapsed = DeadlineElapsedMs(start);
        EXPECT_FALSE(connected);
        EXPECT_EQ(error, 28);
        EXPECT_LT(elapsed, 6000);
    }
    {
        VEventLoop loop;
        bool ok = true;
        int32_t error = 0;
        const auto start = std::chrono::steady_clock::now();
        const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
        vtest::RunCoroutines(loop, {[&] {
                                 VHttpClient client(&loop);
                                 client.connectTimeoutMs = 1000;
                                 VHttpResponse response;
                                 ok = client.Get(url.c_str(), &response, 20000);
                                 error = client.lastError;
                             }});
        const int64_t elapsed = DeadlineElapsedMs(start);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, 28);
        EXPECT_LT(elapsed, 6000);
    }
}

// A server that never answers the ClientHello: the time-out is the answer, with no second
// attempt under TLS 1.2 that would spend the limit again.
TEST(HttpDeadline, SilentServerCostsTheLimitOnce) {
    auto server = DeadlineServer("silent", 100);
    if (!server) GTEST_SKIP() << "python3 is not installed";
    const uint16_t port = server->Port();
    const size_t before = DeadlineCount(server->Log(), "REQUEST");
    VEventLoop loop;
    bool connected = true;
    int32_t error = 0;
    vtest::RunCoroutines(loop, {[&] {
                             VTlsConnection tls(&loop);
                             connected = tls.Connect("127.0.0.1", port, 1000);
                             error = tls.lastError;
                         }});
    EXPECT_FALSE(connected);
    EXPECT_EQ(error, 28);
    // The server logs a connection once it has read its first bytes, which the client sent
    // before it waited; give the log a moment to reach the pipe.
    std::string log = server->Log();
    for (int i = 0; i < 500 && DeadlineCount(log, "REQUEST") < before + 1; ++i) {
        usleep(10000);
        log = server->Log();
    }
    EXPECT_EQ(DeadlineCount(log, "REQUEST"), before + 1) << log;
}
