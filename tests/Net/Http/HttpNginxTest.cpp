// The plain HTTP/1.1 client against a real nginx on loopback, one process for the suite: it
// serves a file as is and in coded copies, echoes request bodies, reports its connection number,
// redirects, sets cookies, refuses large bodies early, and listens on seven ports for the pool.
// Forward and SOCKS proxies (tinyproxy, microsocks, danted) carry requests to it.
#include "Async/VEventLoop.h"
#include "Net/Http/VHttpClient.h"

#include "support/ProxyServers.h"
#include "support/ServerProcess.h"
#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs body in a coroutine with a fresh client on its own loop.
void HttpNginxWithClient(const std::function<void(VHttpClient&)>& body) {
    // The loop is declared first so that it outlives the client, which lives inside the coroutine
    // and holds a pointer to it. An ASSERT in body leaves only that lambda, so the code after a
    // call of this function still runs after a fatal failure.
    VEventLoop loop;
    vtest::RunCoroutines(loop, {[&] {
                             VHttpClient client(&loop);
                             body(client);
                         }});
}

// Reads the whole file unchanged. A file that cannot be opened gives an empty string, not an
// error.
std::string HttpNginxReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One nginx and one set of static data serve all tests of the suite. SetUpTestSuite builds the
// text, collects the ports and writes the site from inside the server's start callback. The tests
// then reach it through Url and look at its side of the exchange through AccessLog. The log is
// shared as well, so a test may find lines that earlier tests left.
class HttpNginx : public testing::Test {
protected:
    // One more than the six connections the client keeps parked, so a visit to every port forces
    // one eviction.
    static constexpr int kPorts = 7;

    static void SetUpTestSuite() {
        // Leaves server_ null; SetUp deals with the absent program for each test.
        if (vtest::ServerProcess::Find("nginx").empty()) return;
        original_ = std::string();
        const vtest::Bytes random = vtest::RandomBytes(48 * 1024, 80);
        // The letters run from 'a' to 'w', as the remainder is 0 to 22. Random letters keep the
        // coded copies large but clearly shorter than the 300000 bytes of text, and the decode
        // limit in ContentCodingsDecodeToTheOriginal has to fall between those two sizes.
        for (size_t i = 0; i < 300000; ++i) original_ += char('a' + random[i % random.size()] % 23);
        server_ = std::make_unique<vtest::ServerProcess>();
        // server_ has to be set before Start, because the callback uses it. The callback fills
        // ports_ before WriteSite, which writes a listen line for each port and needs ports_[1]
        // for the /hop target.
        const bool started = server_->Start([](uint16_t port, const std::string& dir) {
            // assign replaces the list, so ports_[0] is the port handed in and nothing is left
            // from an earlier call.
            ports_.assign(1, port);
            for (int i = 1; i < kPorts; ++i) ports_.push_back(vtest::ClosedPort());
            server_->AlsoListensOn(std::vector<uint16_t>(ports_.begin() + 1, ports_.end()));
            WriteSite(dir);
            // "daemon off" keeps nginx in the foreground, so the process that was started stays
            // the server itself.
            return std::vector<std::string>{"nginx", "-p",         dir, "-c", dir + "/nginx.conf",
                                            "-g",    "daemon off;"};
        });
        if (!started) {
            // The reason is copied out before the object that holds it goes away; SetUp prints it
            // for each test.
            failure_ = server_->Failure();
            server_.reset();
        }
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        VTEST_REQUIRE_SERVER("nginx");
        // A fatal failure in SetUp keeps the test body from running, so the tests can use server_
        // and ports_ without checking them.
        ASSERT_TRUE(server_) << failure_;
    }

    // Feeds input to the tool and stores its output at path. A tool that exits with an error
    // writes no file, and the result is true only if both steps worked.
    static bool Code(const std::vector<std::string>& argv, const vtest::Bytes& input,
                     const std::string& path) {
        const vtest::ToolResult r = vtest::RunTool(argv, input);
        return r.exitCode == 0 && vtest::WriteFile(path, r.out);
    }

    // The site: the file, its coded copies, and the configuration.
    static void WriteSite(const std::string& dir) {
        const std::string www = dir + "/www";
        // The empty entry comes first because it makes www itself, the parent of the others.
        for (const char* sub : {"", "/z", "/zd", "/rd", "/bg"}) (void)mkdir((www + sub).c_str(), 0755);
        const vtest::Bytes data(original_.begin(), original_.end());
        vtest::WriteFile(www + "/data.txt", data);
        // The .gz and .br files lie beside data.txt for nginx to choose by Accept-Encoding; the
        // other copies have directories of their own. zlib.compress gives deflate with the zlib
        // wrapper, and -15 gives the raw form. The chain stops at the first failure and leaves
        // coded_ false, which fails only the content coding test.
        coded_ = Code({"gzip", "-c", "-n"}, data, www + "/data.txt.gz") &&
                 Code({"brotli", "-c"}, data, www + "/data.txt.br") &&
                 Code({"zstd", "-q", "-c"}, data, www + "/z/data.txt") &&
                 Code({"python3", "-c",
                       "import sys,zlib;sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))"},
                      data, www + "/zd/data.txt") &&
                 Code({"python3", "-c",
                       "import sys,zlib;c=zlib.compressobj(6,zlib.DEFLATED,-15);"
                       "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read())+c.flush())"},
                      data, www + "/rd/data.txt");
        // The Brotli copy is read back and wrapped in gzip. Content-Encoding names codings in the
        // order applied, hence "br, gzip", and a decoder has to start with gzip.
        vtest::Bytes brotli;
        coded_ = coded_ && vtest::ReadFile(www + "/data.txt.br", brotli) &&
                 Code({"gzip", "-c", "-n"}, brotli, www + "/bg/data.txt");

        std::ostringstream conf;
        // nginx accepts load_module only ahead of the events block, so these lines come before the
        // common head. The head leaves its http block open; the last line written below closes it
        // after the server block.
        conf << "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
                "load_module /usr/lib/nginx/modules/ngx_http_brotli_static_module.so;\n"
             << vtest::NginxConfigHead(dir, 256)
             << "  log_format probe '$server_port $request|$http_authorization|$http_cookie|$connection';\n"
             << "  access_log " << dir << "/access.log probe;\n";
        // The high request count and the long timeout keep nginx from closing idle connections
        // during a test, so a new connection number points to the client's pool.
        conf << "  keepalive_requests 100000;\n  keepalive_timeout 60s;\n  server {\n";
        for (uint16_t port : ports_) conf << "    listen 127.0.0.1:" << port << ";\n";
        // The /z/, /zd/, /rd/ and /bg/ locations only label files that are already coded. "echo
        // -n" adds no newline, so tests can compare bodies exactly. /small refuses bodies over 10
        // bytes with 413, and /hop leads to the second port, which is a different origin on the
        // same host.
        conf << "    root " << www << ";\n"
             << "    default_type application/octet-stream;\n"
             << "    location / { gzip_static on; brotli_static on; }\n"
             << "    location /z/ { add_header Content-Encoding zstd; }\n"
             << "    location /zd/ { add_header Content-Encoding deflate; }\n"
             << "    location /rd/ { add_header Content-Encoding deflate; }\n"
             << "    location /bg/ { add_header Content-Encoding \"br, gzip\"; }\n"
             << "    location = /echo { client_max_body_size 10m; echo_read_request_body; echo_request_body; "
                "}\n"
             << "    location = /small { client_max_body_size 10; echo_read_request_body; echo_request_body; "
                "}\n"
             << "    location = /conn { echo -n $connection; }\n"
             << "    location = /none { return 204; }\n"
             << "    location = /setcookie { add_header Set-Cookie \"k=v; Path=/\"; echo -n set; }\n"
             << "    location = /cookie { echo -n $http_cookie; }\n"
             << "    location = /auth { echo -n \"$http_authorization\"; }\n"
             << "    location = /hop { return 302 http://127.0.0.1:" << ports_[1] << "/auth; }\n"
             << "    location = /m { add_header X-Method $request_method always; return 204; }\n"
             << "    location = /len { echo -n \"[$http_content_length]\"; }\n";
        // /m301 and its siblings lead to /m, which reports the method it received in X-Method; the
        // /r group leads to /echo, which shows whether the body came along.
        for (int code : {301, 302, 303, 307, 308})
            conf << "    location = /m" << code << " { return " << code << " /m; }\n";
        for (int code : {301, 302, 303, 307, 308})
            conf << "    location = /r" << code << " { return " << code << " /echo; }\n";
        // Six redirects end at /chain7: starting at /chain2 takes five hops, starting at /chain1
        // takes six.
        for (int i = 1; i <= 6; ++i)
            conf << "    location = /chain" << i << " { return 302 /chain" << i + 1 << "; }\n";
        conf << "    location = /chain7 { echo -n end; }\n  }\n}\n";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the command that reads it is returned.
        std::ofstream(dir + "/nginx.conf") << conf.str();
    }

    // A different portIndex gives a different origin on the same nginx.
    static std::string Url(const std::string& path, int portIndex = 0) {
        return "http://127.0.0.1:" + std::to_string(ports_[portIndex]) + path;
    }
    static std::string AccessLog() { return HttpNginxReadText(server_->Dir() + "/access.log"); }
    // The access log once it holds needle at or after from, or as it is after 10 s. nginx writes a
    // request's line after it has sent the response, so the client can be done before it is there.
    static std::string AccessLogWith(const std::string& needle, size_t from = 0) {
        std::string log = AccessLog();
        // The size test also covers a log that has not yet grown to from. When the wait runs out
        // the log comes back without the needle, so callers have to search it themselves.
        for (int i = 0; i < 1000 && (log.size() < from || log.find(needle, from) == std::string::npos); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            log = AccessLog();
        }
        return log;
    }

    static std::unique_ptr<vtest::ServerProcess> server_;
    static std::string failure_;
    static std::string original_;
    static std::vector<uint16_t> ports_;
    // Stays false unless every coded copy was produced and written.
    static bool coded_;
};
std::unique_ptr<vtest::ServerProcess> HttpNginx::server_;
std::string HttpNginx::failure_;
std::string HttpNginx::original_;
std::vector<uint16_t> HttpNginx::ports_;
bool HttpNginx::coded_ = false;

}  // namespace

TEST_F(HttpNginx, GetHeadPostAndBodilessAnswers) {
    HttpNginxWithClient([&](VHttpClient& client) {
        VHttpResponse r;
        ASSERT_TRUE(client.Get(Url("/data.txt").c_str(), &r, 10000)) << client.lastError;
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(vtest::Str(r.body) == original_);
        EXPECT_EQ(r.contentLength, int64_t(original_.size()));
        // Copied now, because the requests below reuse r.
        const std::string etag = vtest::Str(r.etag);

        ASSERT_TRUE(client.Request("HEAD", Url("/data.txt").c_str(), nullptr, 0, nullptr, nullptr, -1,
                                   nullptr, &r, 10000));
        EXPECT_EQ(r.status, 200);
        // The answer to HEAD carries the headers of a GET but no content. A client that waited for
        // the announced 300000 bytes would run into the timeout.
        EXPECT_TRUE(r.body.IsEmpty());

        // Sending back the ETag of the unchanged file makes nginx answer 304, which has no body
        // either.
        ASSERT_TRUE(client.AddHeader(("If-None-Match: " + etag).c_str()));
        ASSERT_TRUE(client.Get(Url("/data.txt").c_str(), &r, 10000));
        EXPECT_EQ(r.status, 304);
        // Extra headers stay in the client from one request to the next, so the condition would
        // otherwise go out with the later requests too.
        client.extraHeaders.Reset();
        ASSERT_TRUE(client.Get(Url("/none").c_str(), &r, 10000));
        EXPECT_EQ(r.status, 204);

        ASSERT_TRUE(client.Post(Url("/echo").c_str(), original_.data(), int32_t(original_.size()),
                                "text/plain", &r, 10000));
        EXPECT_TRUE(vtest::Str(r.body) == original_);

        // The read position of one upload. The producer captures nothing and reaches this through
        // its user pointer.
        struct Source {
            const std::string* data;
            size_t at = 0;
        };
        // Hands out the next piece and returns its length, then 0 once all is read. With a
        // capacity of 16384, for example, 18 full pieces make 294912 bytes, the next call gives
        // 5088, and the one after gives 0.
        auto produce = [](uint8_t* buffer, int32_t capacity, void* user) -> int32_t {
            auto* s = static_cast<Source*>(user);
            const size_t n = std::min(size_t(capacity), s->data->size() - s->at);
            std::memcpy(buffer, s->data->data() + s->at, n);
            s->at += n;
            return int32_t(n);
        };
        // The upload runs once with its exact length announced and once with -1, where the length
        // is not stated in advance. Each round needs a new Source, because the first leaves its
        // position at the end.
        for (int64_t announced : {int64_t(original_.size()), int64_t(-1)}) {
            Source source{&original_};
            ASSERT_TRUE(client.Request("PUT", Url("/echo").c_str(), nullptr, 0, produce, &source, announced,
                                       nullptr, &r, 10000))
                << announced;
            EXPECT_EQ(r.status, 200) << announced;
            EXPECT_TRUE(vtest::Str(r.body) == original_) << announced;
        }
    });
}

TEST_F(HttpNginx, ExpectContinueAndEarlyRefusal) {
    HttpNginxWithClient([&](VHttpClient& client) {
        client.expectContinue = 1;
        VHttpResponse r;
        // The accepted case comes first: the body has to follow the head and come back whole.
        ASSERT_TRUE(client.Post(Url("/echo").c_str(), "hello", 5, nullptr, &r, 10000));
        EXPECT_EQ(vtest::Str(r.body), "hello");
        // Taken after the first POST, so the difference below counts the refused request alone.
        const int64_t before = client.bytesSent;
        std::string traced;
        client.traceUser = &traced;
        // assign overwrites, so traced holds the latest block of kind 1, not a sum of them.
        client.traceCallback = [](uint8_t kind, const uint8_t* data, int32_t length, void* user) {
            if (kind == 1)
                static_cast<std::string*>(user)->assign(reinterpret_cast<const char*>(data), size_t(length));
        };
        const std::string big(1000, 'b');
        // 1000 bytes exceed the limit of 10, which nginx sees from the head alone, so it can
        // answer 413 before any content is sent. Had the body gone out too, bytesSent would have
        // grown by 1000 more than traced holds.
        ASSERT_TRUE(client.Post(Url("/small").c_str(), big.data(), int32_t(big.size()), nullptr, &r, 10000));
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(client.bytesSent - before, int64_t(traced.size()));  // the head only
    });
}

TEST_F(HttpNginx, KeepAliveReuseAndPoolEviction) {
    HttpNginxWithClient([&](VHttpClient& client) {
        client.keepAlive = 1;
        VHttpResponse r;
        std::string first;
        // /conn answers with nginx's own connection number. An unchanged number shows reuse from
        // the server's side, newConnection shows it from the client's.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(client.Get(Url("/conn").c_str(), &r, 10000));
            if (i == 0) first = vtest::Str(r.body);
            EXPECT_EQ(vtest::Str(r.body), first);
            EXPECT_EQ(r.newConnection, i == 0 ? 1 : 0);
        }
        // Seven origins in turn: six stay parked, the seventh parking closes the oldest.
        for (int port = 1; port < kPorts; ++port)
            ASSERT_TRUE(client.Get(Url("/conn", port).c_str(), &r, 10000));
        // Port 0 was parked first, so it is the one that was closed. Parking its new connection
        // now pushes out port 1, while port 6 is still held for the next check.
        ASSERT_TRUE(client.Get(Url("/conn", 0).c_str(), &r, 10000));
        EXPECT_EQ(r.newConnection, 1);
        EXPECT_NE(vtest::Str(r.body), first);
        ASSERT_TRUE(client.Get(Url("/conn", 6).c_str(), &r, 10000));
        EXPECT_EQ(r.newConnection, 0);
        // A host that differs only in case is another origin.
        ASSERT_TRUE(
            client.Get(("http://LOCALHOST:" + std::to_string(ports_[6]) + "/conn").c_str(), &r, 10000));
        ASSERT_TRUE(
            client.Get(("http://localhost:" + std::to_string(ports_[6]) + "/conn").c_str(), &r, 10000));
        // The request before parked a connection to the same port under the upper-case name. If
        // the pool ignored case, this one would take it and report 0.
        EXPECT_EQ(r.newConnection, 1);
    });
}

TEST_F(HttpNginx, ContentCodingsDecodeToTheOriginal) {
    ASSERT_TRUE(coded_) << "the reference coders failed";
    // accept is null where the directory alone decides the coding. coding is the exact header
    // value expected while decoding is off.
    struct Case {
        const char* path;
        const char* accept;
        const char* coding;
    } cases[] = {
        {"/data.txt", "Accept-Encoding: gzip", "gzip"},
        {"/data.txt", "Accept-Encoding: br", "br"},
        {"/z/data.txt", nullptr, "zstd"},
        {"/zd/data.txt", nullptr, "deflate"},
        {"/rd/data.txt", nullptr, "deflate"},
        {"/bg/data.txt", nullptr, "br, gzip"},
    };
    HttpNginxWithClient([&](VHttpClient& client) {
        for (const Case& c : cases) {
            // Drops the Accept-Encoding of the case before.
            client.extraHeaders.Reset();
            if (c.accept) {
                ASSERT_TRUE(client.AddHeader(c.accept));
            }
            VHttpResponse r;
            // The first request fetches the coded bytes as sent; their size sets the limit further
            // down.
            client.decodeContent = 0;
            ASSERT_TRUE(client.Get(Url(c.path).c_str(), &r, 10000)) << c.path;
            EXPECT_EQ(vtest::Str(r.contentEncoding), c.coding) << c.path;
            const std::string coded = vtest::Str(r.body);
            EXPECT_TRUE(coded != original_) << c.path;
            client.decodeContent = 1;
            ASSERT_TRUE(client.Get(Url(c.path).c_str(), &r, 10000)) << c.path;
            EXPECT_TRUE(vtest::Str(r.body) == original_)
                << c.path << " " << c.coding << ": " << r.body.Size();
            EXPECT_TRUE(r.contentEncoding.IsEmpty()) << c.path;
            // The limit holds for the decoded body: one past it fails the request, and neither the
            // coded bytes nor a half-undone body stand in for it (the outer gzip layer of
            // "br, gzip" fits, the Brotli layer does not).
            client.maxBody = int64_t(coded.size()) + 10;
            // The coded body is 10 bytes under the limit, so receiving it succeeds and it is the
            // decoding that fails.
            EXPECT_FALSE(client.Get(Url(c.path).c_str(), &r, 10000)) << c.path;
            EXPECT_EQ(client.lastError, VHttpClient::kErrorBadEncoding) << c.path;
            EXPECT_TRUE(r.body.IsEmpty()) << c.path << ": " << r.body.Size();
            // Zero lifts the limit again, or the next case would fail on its first requests.
            client.maxBody = 0;
        }
    });
}

TEST_F(HttpNginx, RedirectChainsCredentialsAndCookies) {
    HttpNginxWithClient([&](VHttpClient& client) {
        VHttpResponse r;
        // Where the method turns into GET the body is dropped, so /echo has nothing to return; 307
        // and 308 must deliver "data" a second time.
        const struct {
            int code;
            const char* method;  // as it reaches /echo
        } codes[] = {{301, "GET"}, {302, "GET"}, {303, "GET"}, {307, "POST"}, {308, "POST"}};
        for (const auto& c : codes) {
            const std::string path = "/r" + std::to_string(c.code);
            ASSERT_TRUE(client.Request("POST", Url(path).c_str(), "data", 4, nullptr, nullptr, -1, nullptr,
                                       &r, 10000));
            EXPECT_EQ(r.status, 200) << c.code;
            EXPECT_EQ(r.redirectCount, 1) << c.code;
            EXPECT_EQ(vtest::Str(r.body), std::string(c.method) == "POST" ? "data" : "") << c.code;
        }
        // Five hops, from /chain2 to /chain7, are all followed.
        ASSERT_TRUE(client.Get(Url("/chain2").c_str(), &r, 10000));
        EXPECT_EQ(vtest::Str(r.body), "end");
        EXPECT_EQ(r.redirectCount, 5);
        // The sixth redirect is not followed. The call still succeeds and hands over the last 302,
        // with the count at 5.
        ASSERT_TRUE(client.Get(Url("/chain1").c_str(), &r, 10000));
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.redirectCount, 5);

        // Authorization does not cross to another port, and is back in the client afterwards.
        ASSERT_TRUE(client.AddHeader("Authorization: Basic c2VjcmV0"));
        // The same port gets the header, which shows that the empty answer after /hop comes from
        // the change of origin.
        ASSERT_TRUE(client.Get(Url("/auth").c_str(), &r, 10000));
        EXPECT_EQ(vtest::Str(r.body), "Basic c2VjcmV0");
        ASSERT_TRUE(client.Get(Url("/hop").c_str(), &r, 10000));
        EXPECT_EQ(r.redirectCount, 1);
        EXPECT_EQ(vtest::Str(r.body), "");
        EXPECT_EQ(vtest::Str(client.extraHeaders), "Authorization: Basic c2VjcmV0\r\n");
        client.extraHeaders.Reset();

        client.useCookieJar = 1;
        ASSERT_TRUE(client.Get(Url("/setcookie").c_str(), &r, 10000));
        EXPECT_EQ(vtest::Str(r.setCookie), "k=v; Path=/");
        // The jar sends back only the name and value; the Path attribute stays behind.
        ASSERT_TRUE(client.Get(Url("/cookie").c_str(), &r, 10000));
        EXPECT_EQ(vtest::Str(r.body), "k=v");
    });
    // The fields follow the probe log format: "-" stands for the absent Authorization header,
    // which was reset above. The text stops after the last bar because the connection number that
    // follows varies.
    const std::string cookieLine = "GET /cookie HTTP/1.1|-|k=v|";
    EXPECT_NE(AccessLogWith(cookieLine).find(cookieLine), std::string::npos);
}

// RFC 9110 15.4: after 301 and 302 only POST may turn into GET, after 303 every method but HEAD
// does, and 307 and 308 keep the method; curl follows the same rule, and its choices are the
// reference where it is installed.
TEST_F(HttpNginx, RedirectedMethodsFollowRfc9110) {
    vtest::TempDir dir;
    const std::string upload = dir.Path() + "/upload";
    ASSERT_TRUE(vtest::WriteFile(upload, std::string("data")));
    const bool haveCurl = vtest::HaveTool("curl");
    // The names are turned into std::string so that the comparisons below compare text and not
    // pointers.
    for (const std::string method : {"HEAD", "POST", "PUT"}) {
        for (const int code : {301, 302, 303, 307, 308}) {
            const std::string url = Url("/m" + std::to_string(code));
            // PUT, for example, stays PUT after 302 but becomes GET after 303, while HEAD stays
            // HEAD after all five codes.
            const bool toGet =
                code == 303 ? method != "HEAD" : (code == 301 || code == 302) && method == "POST";
            const std::string expected = toGet ? "GET" : method;
            // Declared outside the lambda to outlive the client. If the request fails it stays
            // empty and the comparison below fails as well.
            std::string ours;
            HttpNginxWithClient([&](VHttpClient& client) {
                VHttpResponse r;
                const bool head = method == "HEAD";
                ASSERT_TRUE(client.Request(method.c_str(), url.c_str(), head ? nullptr : "data", head ? 0 : 4,
                                           nullptr, nullptr, -1, nullptr, &r, 10000));
                EXPECT_EQ(r.status, 204);
                EXPECT_EQ(r.redirectCount, 1);
                ours = vtest::Str(r.GetHeader("X-Method"));
            });
            EXPECT_EQ(ours, expected) << method << " after " << code;
            if (!haveCurl) continue;
            // -L follows the redirect, and "-D -" prints the headers of every response to the
            // output while the bodies are thrown away. The method is chosen through -I,
            // --data-binary and -T, because one forced with -X would be kept across redirects.
            std::vector<std::string> argv = {"curl", "-s", "-L", "-o", "/dev/null", "-D", "-"};
            if (method == "HEAD") argv.push_back("-I");
            if (method == "POST") argv.insert(argv.end(), {"--data-binary", "data"});
            if (method == "PUT") argv.insert(argv.end(), {"-T", upload});
            argv.push_back(url);
            const std::string heads = vtest::OutText(vtest::RunTool(argv));
            // The last match belongs to the final response. The value starts after the 10
            // characters of "X-Method: " and ends at the carriage return.
            const size_t at = heads.rfind("X-Method: ");
            ASSERT_NE(at, std::string::npos) << heads;
            const std::string theirs = heads.substr(at + 10, heads.find('\r', at) - at - 10);
            EXPECT_EQ(ours, theirs) << method << " after " << code << " (curl)";
        }
    }
}

// A PUT or POST without content still says Content-Length: 0 (RFC 9110 8.6), which nginx
// needs to take the request; a GET says nothing.
TEST_F(HttpNginx, EmptyPutAndPostSendContentLengthZero) {
    HttpNginxWithClient([&](VHttpClient& client) {
        for (const char* method : {"PUT", "POST"}) {
            VHttpResponse r;
            ASSERT_TRUE(client.Request(method, Url("/echo").c_str(), nullptr, 0, nullptr, nullptr, -1,
                                       nullptr, &r, 10000));
            EXPECT_EQ(r.status, 200) << method;
            // /len puts the header value in brackets, so a zero length reads "[0]" and a missing
            // header "[]".
            ASSERT_TRUE(client.Request(method, Url("/len").c_str(), nullptr, 0, nullptr, nullptr, -1, nullptr,
                                       &r, 10000));
            EXPECT_EQ(vtest::Str(r.body), "[0]") << method;
        }
        VHttpResponse r;
        ASSERT_TRUE(client.Get(Url("/len").c_str(), &r, 10000));
        EXPECT_EQ(vtest::Str(r.body), "[]");
    });
}

TEST_F(HttpNginx, HstsUpgradedUrlNeverReachesThePlainPort) {
    // Earlier tests have fetched /data.txt too, so only what is logged after this point counts.
    const std::string before = AccessLog();
    HttpNginxWithClient([&](VHttpClient& client) {
        // From here on http URLs for localhost are upgraded, but the port in the URL stays, so the
        // client speaks TLS to a port that serves plain HTTP.
        client.StoreHsts("localhost", 3600, false);
        VHttpResponse r;
        EXPECT_FALSE(
            client.Get(("http://localhost:" + std::to_string(ports_[0]) + "/data.txt").c_str(), &r, 10000));
        EXPECT_EQ(client.lastError, VHttpClient::kErrorTls);
        client.httpsOnly = 1;
        EXPECT_FALSE(client.Get(Url("/data.txt").c_str(), &r, 10000));
        EXPECT_EQ(client.lastError, 1);
    });
    // The upgraded request went out as a TLS handshake, which the plain port cannot answer: no
    // request line of it reached the server.
    const std::string after = AccessLogWith("\\x16\\x03", before.size()).substr(before.size());
    EXPECT_EQ(after.find("GET /data.txt"), std::string::npos) << after;
    EXPECT_NE(after.find("\\x16\\x03"), std::string::npos) << after;
}

TEST_F(HttpNginx, ProxiesAndConnectToLines) {
    HttpNginxWithClient([&](VHttpClient& client) {
        // One line maps a host and port to the host and port to connect to, separated by tabs.
        // Names under .invalid never resolve, so the request can succeed only through this
        // mapping.
        client.connectTo = vtest::V("nowhere.invalid\t80\t127.0.0.1\t" + std::to_string(ports_[2]) + "\n");
        VHttpResponse r;
        ASSERT_TRUE(client.Get("http://nowhere.invalid/conn", &r, 10000)) << client.lastError;
        EXPECT_EQ(r.status, 200);
        const std::string line = std::to_string(ports_[2]) + " GET /conn";
        EXPECT_NE(AccessLogWith(line).find(line), std::string::npos);
    });

    // command builds the argument list once Start has chosen a port, and configure points a client
    // at that port.
    struct Proxy {
        const char* program;
        std::function<std::vector<std::string>(uint16_t, const std::string&)> command;
        std::function<void(VHttpClient&, uint16_t)> configure;
    };
    const Proxy proxies[] = {
        {"tinyproxy",
         [](uint16_t port, const std::string& dir) { return vtest::TinyproxyCommand(port, dir); },
         [](VHttpClient& client, uint16_t port) {
             client.httpProxyHost = "127.0.0.1";
             client.httpProxyPort = port;
         }},
        {"microsocks", [](uint16_t port, const std::string&) { return vtest::MicrosocksCommand(port); },
         [](VHttpClient& client, uint16_t port) {
             client.socks5Host = "127.0.0.1";
             client.socks5Port = port;
         }},
        {"danted", [](uint16_t port, const std::string& dir) { return vtest::DantedCommand(port, dir); },
         [](VHttpClient& client, uint16_t port) {
             client.socks4Host = "127.0.0.1";
             client.socks4Port = port;
             client.socks4RemoteResolve = 0;
         }},
    };
    for (const Proxy& proxy : proxies) {
        if (vtest::ServerProcess::Find(proxy.program).empty()) {
            // A missing program skips only its own route, so the others are still tested.
            std::printf("%s is not installed; that route is not checked\n", proxy.program);
            continue;
        }
        // Each round has its own proxy process and a fresh client, so no proxy setting carries
        // over from the round before.
        vtest::ServerProcess process;
        ASSERT_TRUE(process.Start(proxy.command)) << proxy.program << ": " << process.Failure();
        HttpNginxWithClient([&](VHttpClient& client) {
            // Must come after Start, as the port is not known earlier.
            proxy.configure(client, process.Port());
            VHttpResponse r;
            ASSERT_TRUE(client.Get(Url("/data.txt").c_str(), &r, 10000))
                << proxy.program << " " << client.lastError;
            EXPECT_EQ(r.status, 200) << proxy.program;
            EXPECT_TRUE(vtest::Str(r.body) == original_) << proxy.program;
        });
    }
}
