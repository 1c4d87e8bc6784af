// Pieces shared by the socket's source files (VTcpSocket.cpp, VTcpConnect.cpp, VTcpSocks.cpp,
// VConnectRace.cpp); not for other users.
#pragma once

#include "Async/VCoroutineWaiter.h"
#include "Async/VTcpSocket.h"

// The destruction guard. While a guard lives, the socket's destroyed-flag pointer designates the
// guard's flag, which the socket's destructor sets. A routine that calls out (a callback, a
// coroutine resume) holds one and, when Destroyed() says so afterwards, returns without touching
// the socket. Leaving a guard passes a destruction on to the guard outside it, or otherwise puts
// the outer pointer back.
class VTcpSocket::CallGuard {
public:
    explicit CallGuard(VTcpSocket* socket) : socket_(socket), saved_(socket->destroyed_) {
        socket->destroyed_ = &destroyed_;
    }
    ~CallGuard() {
        if (destroyed_) {
            if (saved_) *saved_ = true;
        } else {
            socket_->destroyed_ = saved_;
        }
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    bool Destroyed() const { return destroyed_; }

private:
    VTcpSocket* socket_;
    bool* saved_;
    bool destroyed_ = false;
};

// The record of one connect attempt (ConnectAddress), on the coroutine's stack.
struct VTcpSocket::ConnectRecord {
    bool success = false;
    bool done = false;
    bool timedOut = false;
    bool insideCall = false;  // OnConnectDone records without resuming
    VCoroutineWaiter waiter;
};
