// The HTTP/2 driver against a real cleartext HTTP/2 server, one process for the suite. The server
// is made awkward on purpose: at most 4 streams, a push with every /a, a trailer and 255 bytes of
// padding on every answer, no header table either way, 16 KiB windows, and request bodies echoed
// back. Its verbose log shows the header fields we sent. The reference client fetches the same
// resources for comparison.
#include "Async/VEventLoop.h"
#include "Net/Http/VHttpClient.h"

#include "support/Http2Fetch.h"
#include "support/ServerProcess.h"
#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kHttp2NghttpdFiles = 16;

std::string Http2NghttpdText(size_t size, uint64_t seed) {
    const vtest::Bytes random = vtest::RandomBytes(size, seed);
    std::string text;
    for (uint8_t b : random) text += char('a' + b % 26);
    return text;
}

using Http2NghttpdResult = vtest::Http2FetchResult;

class Http2Nghttpd : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (vtest::ServerProcess::Find("nghttpd").empty()) return;
        server_ = std::make_unique<vtest::ServerProcess>();
        const bool started = server_->Start([](uint16_t port, const std::string& dir) {
            const std::string www = dir + "/www";
            mkdir(www.c_str(), 0700);
            EXPECT_TRUE(vtest::WriteFile(www + "/a", Http2NghttpdText(1024, 1)));
            EXPECT_TRUE(vtest::WriteFile(www + "/b", Http2NghttpdText(100, 2)));
            for (int i = 0; i < kHttp2NghttpdFiles; ++i)
                EXPECT_TRUE(vtest::WriteFile(www + "/f" + std::to_string(i),
                                             Http2NghttpdText(20000 + i * 1000, 10 + i)));
            return std::vector<std::string>{"nghttpd",
                                            "--no-tls",
                                            "-a",
                                            "127.0.0.1",
                                            "-d",
                                            www,
                                            "-m",
                                            "4",
                                            "-p",
                                            "/a=/b",
                                            "--trailer",
                                            "x-t: 1",
                                            "-b",
                                            "255",
                                            "-c",
                                            "0",
                                            "--encoder-header-table-size",
                                            "0",
                                            "-w",
                                            "14",
                                            "-W",
                                            "14",
                                            "--echo-upload",
                                            "-v",
                                            std::to_string(port)};
        });
        if (!started) {
            ADD_FAILURE() << server_->Failure();
            server_.reset();
        }
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        VTEST_REQUIRE_SERVER("nghttpd");
        ASSERT_TRUE(server_);
    }

    static uint16_t Port() { return server_->Port(); }
    static std::string File(const std::string& name) {
        vtest::Bytes bytes;
        EXPECT_TRUE(vtest::ReadFile(server_->Dir() + "/www/" + name, bytes));
        return std::string(bytes.begin(), bytes.end());
    }

    static void Run(const std::vector<std::function<void(VHttpClient&)>>& bodies) {
        vtest::Http2RunShared(Port(), nullptr, bodies);
    }
    static Http2NghttpdResult Fetch(VHttpClient& client, const char* method, const std::string& path,
                                    const std::string& body = std::string()) {
        return vtest::Http2Fetch(client, Port(), method, path, body);
    }

    static std::unique_ptr<vtest::ServerProcess> server_;
};
std::unique_ptr<vtest::ServerProcess> Http2Nghttpd::server_;

// GET, HEAD and a 1 MiB POST that goes out as the 16 KiB windows open, on one connection; the
// pushed stream is ignored and the trailer reaches the raw headers.
TEST_F(Http2Nghttpd, GetHeadAndPostThroughSmallWindows) {
    const std::string upload = Http2NghttpdText(1 << 20, 99);
    Http2NghttpdResult get, head, post, missing;
    Run({[&](VHttpClient& client) {
        get = Fetch(client, "GET", "/a");
        head = Fetch(client, "HEAD", "/a");
        post = Fetch(client, "POST", "/a", upload);
        missing = Fetch(client, "GET", "/missing");
    }});
    EXPECT_TRUE(get.ok) << get.lastError;
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, File("a"));
    EXPECT_NE(get.raw.find("x-t: 1\r\n"), std::string::npos) << get.raw;
    EXPECT_TRUE(head.ok) << head.lastError;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.contentLength, 1024);
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(post.ok) << post.lastError;
    EXPECT_EQ(post.status, 200);
    EXPECT_TRUE(post.body == upload) << post.body.size();
    EXPECT_TRUE(missing.ok);
    EXPECT_EQ(missing.status, 404);
}

// 16 coroutines on one connection that takes 4 streams at a time: every answer arrives whole
// although only one coroutine reads at a time.
TEST_F(Http2Nghttpd, SixteenCoroutinesShareOneConnection) {
    std::vector<Http2NghttpdResult> results(kHttp2NghttpdFiles);
    std::vector<std::function<void(VHttpClient&)>> bodies;
    for (int i = 0; i < kHttp2NghttpdFiles; ++i)
        bodies.push_back([&, i](VHttpClient& client) {
            results[size_t(i)] = Fetch(client, "GET", "/f" + std::to_string(i));
        });
    Run(bodies);
    for (int i = 0; i < kHttp2NghttpdFiles; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[size_t(i)].ok) << results[size_t(i)].lastError;
        EXPECT_TRUE(results[size_t(i)].body == File("f" + std::to_string(i)));
    }
}

// The server's log lists the fields of our request in the order we put them on the wire, with
// the caller's extra lines cleaned up and the connection-only ones left out.
TEST_F(Http2Nghttpd, FieldsGoOutInOrder) {
    Http2NghttpdResult result;
    Run({[&](VHttpClient& client) {
        ASSERT_TRUE(client.AddHeader("X-Order:   v"));
        ASSERT_TRUE(client.AddHeader("Connection: close"));
        result = Fetch(client, "GET", "/a?order");
    }});
    ASSERT_TRUE(result.ok) << result.lastError;
    const std::string log = server_->Log();
    const size_t at = log.find(":path: /a?order");
    ASSERT_NE(at, std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    const size_t start = log.rfind(":method: GET", at);
    ASSERT_NE(start, std::string::npos);
    const size_t end = log.find(" send ", at);
    const std::string block = log.substr(start, end - start);
    const char* const order[] = {":method: GET",    ":scheme: https", ":authority: 127.0.0.1:",
                                 ":path: /a?order", "user-agent: ",   "accept: */*",
                                 "x-order: v"};
    size_t previous = 0;
    for (const char* field : order) {
        const size_t found = block.find(field, previous);
        EXPECT_NE(found, std::string::npos) << field << "\n" << block;
        if (found != std::string::npos) previous = found;
    }
    EXPECT_EQ(block.find("connection"), std::string::npos) << block;
}

// The reference client gets the same statuses and bodies from the same server.
TEST_F(Http2Nghttpd, SameAnswersAsTheReferenceClient) {
    if (!vtest::HaveTool("nghttp")) GTEST_SKIP() << "nghttp is not installed";
    const std::vector<std::string> paths = {"/a", "/f3", "/missing"};
    std::vector<Http2NghttpdResult> ours(paths.size());
    Run({[&](VHttpClient& client) {
        for (size_t i = 0; i < paths.size(); ++i) ours[i] = Fetch(client, "GET", paths[i]);
    }});
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const std::string url = "http://127.0.0.1:" + std::to_string(Port()) + paths[i];
        const vtest::ToolResult body = vtest::RunTool({"nghttp", "--no-push", url});
        const vtest::ToolResult verbose = vtest::RunTool({"nghttp", "-n", "-v", url});
        ASSERT_EQ(body.exitCode, 0) << body.err;
        EXPECT_NE(vtest::OutText(verbose).find(":status: " + std::to_string(ours[i].status)),
                  std::string::npos);
        if (ours[i].status == 200) {
            EXPECT_TRUE(vtest::OutText(body) == ours[i].body);
        }
    }
}

}  // namespace
