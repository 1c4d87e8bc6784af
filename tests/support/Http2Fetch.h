// Requests on a client's kept HTTP/2 connection for the HTTP/2 suites: one fetch into a plain
// record, and a runner that connects and lets several coroutines share the connection.
#pragma once

#include "Async/VEventLoop.h"
#include "Net/Http/VHttpClient.h"

#include "support/Http2TcpConnection.h"
#include "support/TcpTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vtest {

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
