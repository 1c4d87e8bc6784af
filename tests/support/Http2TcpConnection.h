// A cleartext connection for the HTTP/2 driver in tests: prior-knowledge HTTP/2 over a plain
// TCP socket. The product speaks HTTP/2 only over its secure connection; nothing outside the
// tests and benchmarks builds this.
#pragma once

#include "Async/VTcpSocket.h"
#include "Net/Http/VHttp2Connection.h"

#include <cstdint>

namespace vtest {

class Http2TcpConnection : public VHttp2Connection {
public:
    explicit Http2TcpConnection(VEventLoop* loop) : socket_(loop) {}
    ~Http2TcpConnection() override { socket_.Close(); }

    // From a coroutine.
    // From a coroutine. Frames go out as soon as they are written, as on the product's connection.
    [[nodiscard]] bool Connect(uint16_t port) {
        return socket_.Connect("127.0.0.1", port, 5000) && socket_.SetNoDelay(true);
    }

    int32_t Read(uint8_t* buffer, int32_t capacity, int32_t timeoutMs) override {
        return socket_.Recv(buffer, capacity, uint32_t(timeoutMs > 0 ? timeoutMs : 0));
    }
    int32_t Write(const uint8_t* bytes, int32_t length) override { return socket_.Send(bytes, length); }
    void Close() override { socket_.Close(); }

private:
    VTcpSocket socket_;
};

}  // namespace vtest
