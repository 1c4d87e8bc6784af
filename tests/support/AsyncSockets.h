// Connected descriptor pairs for the event-loop and poller tests: Unix-domain socket pairs and
// loopback TCP connections, both ends non-blocking, and the ways to end them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vtest {

struct SocketPair {
    int a = -1;
    int b = -1;
    void Close() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
        a = b = -1;
    }
};

inline void MakeNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

inline bool UnixPair(SocketPair* out) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return false;
    out->a = fds[0];
    out->b = fds[1];
    return true;
}

// a is the connecting end, b the accepted one.
inline bool TcpPair(SocketPair* out) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    const int client = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int server = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(listener);
    if (server < 0) {
        if (client >= 0) close(client);
        return false;
    }
    MakeNonBlocking(client);
    MakeNonBlocking(server);
    out->a = client;
    out->b = server;
    return true;
}

// Closes fd so that its peer sees a reset instead of an orderly end (TCP only).
inline void CloseWithReset(int fd) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

inline bool SendByte(int fd, char value = 'x') { return send(fd, &value, 1, MSG_NOSIGNAL) == 1; }

// Sets VELMOR_IO_BACKEND for one scope and restores the value before.
class ScopedIoBackend {
public:
    explicit ScopedIoBackend(const char* value) {
        const char* before = getenv("VELMOR_IO_BACKEND");
        had_ = before != nullptr;
        if (had_) saved_ = before;
        if (value) setenv("VELMOR_IO_BACKEND", value, 1);
        else unsetenv("VELMOR_IO_BACKEND");
    }
    ~ScopedIoBackend() {
        if (had_) setenv("VELMOR_IO_BACKEND", saved_.c_str(), 1);
        else unsetenv("VELMOR_IO_BACKEND");
    }
    ScopedIoBackend(const ScopedIoBackend&) = delete;
    ScopedIoBackend& operator=(const ScopedIoBackend&) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

}  // namespace vtest
