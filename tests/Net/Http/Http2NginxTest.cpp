// The HTTP/2 driver against nginx over cleartext HTTP/2 with prior knowledge. nginx ends each
// connection after 10 streams with a graceful GOAWAY and leaves later streams unanswered, so
// three coroutines making 30 requests keep running into the end of a connection; the test
// installs a fresh connection whenever the session takes no new streams.
#include "Async/VEventLoop.h"
#include "Net/Http/VHttp2Session.h"
#include "Async/VScheduler.h"
#include "Net/Http/VHttp2StreamQueue.h"
#include "Net/Http/VHttpClient.h"

#include "support/Http2Fetch.h"
#include "support/ServerProcess.h"
#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kHttp2NginxRequests = 30;
constexpr int kHttp2NginxCoroutines = 3;
constexpr int kHttp2NginxPerConnection = 10;

std::string Http2NginxContent(int index) {
    return "file " + std::to_string(index) + " " +
           std::string(size_t(2000 + index * 37), char('a' + index % 26));
}

TEST(Http2Nginx, GracefulGoAwayEndsEveryRequestOnce) {
    VTEST_REQUIRE_SERVER("nginx");
    vtest::ServerProcess server;
    const bool started = server.Start([](uint16_t port, const std::string& dir) {
        const std::string www = dir + "/www";
        (void)mkdir(www.c_str(), 0755);
        for (int i = 0; i < kHttp2NginxRequests; ++i)
            EXPECT_TRUE(vtest::WriteFile(www + "/f" + std::to_string(i), Http2NginxContent(i)));
        std::ostringstream conf;
        conf << vtest::NginxConfigHead(dir, 64) << "  access_log off;\n";
        conf << "  keepalive_requests " << kHttp2NginxPerConnection << ";\n"
             << "  server {\n    listen 127.0.0.1:" << port << " http2;\n    root " << www << ";\n  }\n}\n";
        EXPECT_TRUE(vtest::WriteFile(dir + "/nginx.conf", conf.str()));
        return std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"};
    });
    ASSERT_TRUE(started) << server.Failure();

    struct Outcome {
        int ends = 0;
        bool ok = false;
        int32_t error = 0;
        bool rightBody = false;
    };
    std::vector<Outcome> outcomes(kHttp2NginxRequests);
    VEventLoop loop;
    std::vector<std::unique_ptr<vtest::Http2TcpConnection>> connections;  // closed before the loop goes
    {
        VHttpClient client(&loop);
        ASSERT_TRUE(client.GetHttp2Queue());
        bool installing = false;
        int next = 0;
        // A fresh connection once the kept session refuses streams and nothing is queued on it.
        auto ensureConnection = [&] {
            while (!client.KeptHttp2Session() || client.KeptHttp2Session()->IsClosed()) {
                if (installing || client.GetHttp2Queue()->first) {
                    ASSERT_TRUE(VScheduler::Sleep(1));
                    continue;
                }
                installing = true;
                auto connection = std::make_unique<vtest::Http2TcpConnection>(&loop);
                ASSERT_TRUE(connection->Connect(server.Port()));
                ASSERT_TRUE(client.SetHttp2ConnectionForTesting(connection.get()));
                connections.push_back(std::move(connection));
                installing = false;
            }
        };
        std::vector<std::function<void()>> bodies;
        for (int c = 0; c < kHttp2NginxCoroutines; ++c) {
            bodies.push_back([&] {
                while (next < kHttp2NginxRequests) {
                    const int index = next++;
                    ensureConnection();
                    const vtest::Http2FetchResult result =
                        vtest::Http2Fetch(client, server.Port(), "GET", "/f" + std::to_string(index));
                    Outcome& outcome = outcomes[size_t(index)];
                    ++outcome.ends;
                    outcome.ok = result.ok;
                    outcome.error = result.lastError;
                    outcome.rightBody = result.body == Http2NginxContent(index);
                }
            });
        }
        vtest::RunCoroutines(loop, bodies);
        ASSERT_TRUE(client.SetHttp2ConnectionForTesting(nullptr));
    }

    int succeeded = 0;
    for (int i = 0; i < kHttp2NginxRequests; ++i) {
        SCOPED_TRACE(i);
        const Outcome& outcome = outcomes[size_t(i)];
        EXPECT_EQ(outcome.ends, 1);
        if (outcome.ok) {
            ++succeeded;
            EXPECT_TRUE(outcome.rightBody);
        } else {
            EXPECT_EQ(outcome.error, 56);  // at once, not after the read time-out (28)
        }
    }
    // Every connection but the last took its 10 streams, and each of those completes.
    ASSERT_FALSE(connections.empty());
    EXPECT_GE(succeeded, kHttp2NginxPerConnection * int(connections.size() - 1));
    EXPECT_GE(succeeded, kHttp2NginxPerConnection);
}

}  // namespace
