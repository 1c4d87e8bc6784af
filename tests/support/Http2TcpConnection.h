// A cleartext connection for the HTTP/2 driver in tests: prior-knowledge HTTP/2 over a plain
// TCP socket. The product speaks HTTP/2 only over its secure connection; nothing outside the
// tests builds this.
#pragma once

#include "Async/VEventLoop.h"
#include "Async/VTcpSocket.h"
#include "Net/Http/VHttp2Connection.h"
#include "Net/Http/VHttpClient.h"

#include "support/TcpTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vtest {

class Http2TcpConnection : public VHttp2Connection {
public:
    explicit Http2TcpConnection(VEventLoop* loop) : socket_(loop) {}
    ~Http2TcpConnection() override { socket_.Close(); }

    // From a coroutine.
    [[nodiscard]] bool Connect(uint16_t port) { return socket_.Connect("127.0.0.1", port, 5000); }

    int32_t Read(uint8_t* buffer, int32_t capacity, int32_t timeoutMs) override {
        return socket_.Recv(buffer, capacity, uint32_t(timeoutMs > 0 ? timeoutMs : 0));
    }
    int32_t Write(const uint8_t* bytes, int32_t length) override { return socket_.Send(bytes, length); }
    void Close() override { socket_.Close(); }

private:
    VTcpSocket socket_;
};

struct Http2FetchResult {
    bool ok = false;
    int32_t lastError = 0;
    int32_t status = -1;
    std::string body;
    std::string raw;
    int64_t contentLength = -1;
    uint8_t truncated = 0;
};

// One request on the client's kept connection, to 127.0.0.1:port.
inline Http2FetchResult Http2Fetch(VHttpClient& client, uint16_t port, const char* method,
                                   const std::string& path, const std::string& body = std::string(),
                                   int32_t timeoutMs = 20000) {
    Http2FetchResult result;
    VHttpResponse response;
    client.lastError = 0;
    result.ok = client.ExchangeHttp2(client.KeptHttp2(), method, "127.0.0.1", port, path.c_str(),
                                     body.empty() ? nullptr : body.data(), int32_t(body.size()), nullptr,
                                     &response, timeoutMs);
    result.lastError = client.lastError;
    result.status = response.status;
    result.body.assign(reinterpret_cast<const char*>(response.body.Data()), response.body.Size());
    result.raw.assign(response.rawHeaders.Data(), size_t(response.rawHeaders.Length()));
    result.contentLength = response.contentLength;
    result.truncated = response.truncated;
    return result;
}

// Connects one client to 127.0.0.1:port and runs each body as a coroutine sharing that kept
// connection; setUp (may be empty) adjusts the client first.
inline void Http2RunShared(uint16_t port, const std::function<void(VHttpClient&)>& setUp,
                           const std::vector<std::function<void(VHttpClient&)>>& bodies) {
    VEventLoop loop;
    VHttpClient client(&loop);
    Http2TcpConnection connection(&loop);
    bool connected = false;
    RunCoroutines(loop, {[&] { connected = connection.Connect(port); }});
    ASSERT_TRUE(connected);
    ASSERT_TRUE(client.SetHttp2ConnectionForTesting(&connection));
    if (setUp) setUp(client);
    std::vector<std::function<void()>> coroutines;
    for (size_t i = 0; i < bodies.size(); ++i) coroutines.push_back([&, i] { bodies[i](client); });
    RunCoroutines(loop, coroutines);
    ASSERT_TRUE(client.SetHttp2ConnectionForTesting(nullptr));
}

}  // namespace vtest
