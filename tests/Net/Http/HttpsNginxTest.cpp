// The https exchange and the update transport against a real nginx over TLS on loopback, one
// process and one throwaway PKI for the suite: a CA, a leaf for localhost and 127.0.0.1, and a
// leaf for another name. Ports: 0 TLS with HTTP/2, 1 TLS without HTTP/2, 2 TLS with the other
// name's leaf, 3 the Alt-Svc alternative, 4 plain http.
#include "Net/Http/VAltSvcCache.h"
#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"
#include "Net/Tls/VTlsTicketCache.h"
#include "Async/VTcpSocket.h"
#include "Base/Time/VTime.h"
#include "Net/Http/VHttpClient.h"
#include "Net/Http/VHttpTlsStream.h"
#include "Net/Http/VHttpUpdateFetcher.h"
#include "Net/Tls/VTlsConnection.h"

#include "support/ProxyServers.h"
#include "support/ServerProcess.h"
#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string HttpsNginxReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A literal's bytes, NULs included.
template <size_t N> std::string HttpsNginxBytes(const char (&text)[N]) { return std::string(text, N - 1); }

bool HttpsNginxOpenssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const vtest::ToolResult r = vtest::RunTool(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.exitCode == 0;
}

class HttpsNginx : public testing::Test {
protected:
    static constexpr int kPorts = 5;

    static void SetUpTestSuite() {
        if (vtest::ServerProcess::Find("nginx").empty() || !vtest::HaveTool("openssl")) return;
        pki_ = std::make_unique<vtest::TempDir>();
        if (!MakePki(pki_->Path())) {
            failure_ = "test PKI not made";
            return;
        }
        vtest::ReadFile(pki_->Path() + "/ca.pem", caPem_);
        server_ = std::make_unique<vtest::ServerProcess>();
        const bool started = server_->Start([](uint16_t port, const std::string& dir) {
            ports_.assign(1, port);
            for (int i = 1; i < kPorts; ++i) ports_.push_back(vtest::ClosedPort());
            server_->AlsoListensOn(std::vector<uint16_t>(ports_.begin() + 1, ports_.end()));
            WriteSite(dir);
            return std::vector<std::string>{"nginx", "-p",         dir, "-c", dir + "/nginx.conf",
                                            "-g",    "daemon off;"};
        });
        if (!started) {
            failure_ = server_->Failure();
            server_.reset();
        }
    }
    static void TearDownTestSuite() {
        server_.reset();
        pki_.reset();
    }
    void SetUp() override {
        VTEST_REQUIRE_SERVER("nginx");
        VTEST_REQUIRE_TOOL("openssl");
        ASSERT_TRUE(server_) << failure_;
    }

    // A P-256 CA, a leaf for localhost and 127.0.0.1, and a leaf for another name.
    static bool MakePki(const std::string& d) {
        const std::vector<std::string> p256 = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                               "-nodes"};
        std::vector<std::string> ca = {"req",     "-x509",
                                       "-keyout", d + "/ca.key",
                                       "-out",    d + "/ca.pem",
                                       "-subj",   "/CN=Velmor Test CA",
                                       "-days",   "2",
                                       "-addext", "basicConstraints=critical,CA:TRUE",
                                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
        ca.insert(ca.begin() + 2, p256.begin(), p256.end());
        if (!HttpsNginxOpenssl(ca)) return false;
        for (const auto& [name, san] :
             {std::pair<std::string, std::string>{"leaf", "DNS:localhost,IP:127.0.0.1"},
              {"other", "DNS:other.invalid"}}) {
            std::vector<std::string> leaf = {"req",     "-x509",
                                             "-CA",     d + "/ca.pem",
                                             "-CAkey",  d + "/ca.key",
                                             "-keyout", d + "/" + name + ".key",
                                             "-out",    d + "/" + name + ".pem",
                                             "-subj",   "/CN=" + name,
                                             "-days",   "1",
                                             "-addext", "subjectAltName=" + san,
                                             "-addext", "basicConstraints=CA:FALSE"};
            leaf.insert(leaf.begin() + 2, p256.begin(), p256.end());
            if (!HttpsNginxOpenssl(leaf)) return false;
        }
        return true;
    }

    static void WriteSite(const std::string& dir) {
        const std::string www = dir + "/www";
        (void)mkdir(www.c_str(), 0755);
        original_.clear();
        const vtest::Bytes random = vtest::RandomBytes(4096, 81);
        for (size_t i = 0; i < 200000; ++i) original_ += char('a' + random[i % random.size()] % 23);
        vtest::WriteFile(www + "/data.txt", vtest::Bytes(original_.begin(), original_.end()));
        ranged_.clear();
        for (int i = 0; i < 2000; ++i) ranged_ += char('0' + i % 10);
        vtest::WriteFile(www + "/range.bin", vtest::Bytes(ranged_.begin(), ranged_.end()));

        const std::string pki = pki_->Path();
        std::ostringstream conf;
        conf << "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
             << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\npid " << dir
             << "/nginx.pid;\nerror_log " << dir
             << "/error.log notice;\nevents { worker_connections 256; }\nhttp {\n"
             << "  log_format probe '$server_port $request $connection';\n"
             << "  access_log " << dir << "/access.log probe;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
        conf << "  keepalive_requests 100000;\n  keepalive_timeout 60s;\n"
             << "  ssl_protocols TLSv1.2 TLSv1.3;\n  ssl_session_tickets on;\n"
             << "  root " << www << ";\n  default_type application/octet-stream;\n";
        const auto locations = [&](std::ostringstream& out) {
            out << "    location = /echo { client_max_body_size 10m; echo_read_request_body; "
                   "echo_request_body; }\n"
                << "    location = /small { client_max_body_size 10; echo_read_request_body; "
                   "echo_request_body; }\n"
                << "    location = /conn { echo -n $connection; }\n"
                << "    location = /port { echo -n $server_port; }\n"
                << "    location = /host { echo -n $http_host; }\n"
                << "    location = /via { echo -n $http_via; }\n"
                << "    location = /json { default_type application/json; return 200 '{\"a\":1}'; }\n"
                << "    location = /missing { return 404 'no such thing'; }\n"
                << "    location = /hsts-quoted { add_header Strict-Transport-Security 'max-age=\"3600\"'; "
                   "echo -n q; }\n"
                << "    location = /hsts-plain { add_header Strict-Transport-Security max-age=3600; echo -n "
                   "p; "
                   "}\n"
                << "    location = /altsvc { add_header Alt-Svc 'h2=\":" << ports_[3] << "\"'; echo -n a; }\n"
                << "    location = /altsvc-self { add_header Alt-Svc 'h2=\":" << ports_[0]
                << "\"'; echo -n s; }\n"
                << "    location = /not-modified { return 304; }\n"
                << "    location = /unsatisfiable { return 416; }\n"
                << "    location = /bad-range { add_header Content-Range 'bytes 0-9/2000'; return 206 "
                   "'0123456789'; }\n";
        };
        const auto tls = [&](uint16_t port, const char* flags, const char* leaf) {
            conf << "  server {\n    listen 127.0.0.1:" << port << " ssl" << flags << ";\n"
                 << "    ssl_certificate " << pki << "/" << leaf << ".pem;\n"
                 << "    ssl_certificate_key " << pki << "/" << leaf << ".key;\n";
            locations(conf);
            conf << "  }\n";
        };
        tls(ports_[0], " http2", "leaf");
        tls(ports_[1], "", "leaf");
        tls(ports_[2], " http2", "other");
        tls(ports_[3], " http2", "leaf");
        conf << "  server {\n    listen 127.0.0.1:" << ports_[4] << ";\n";
        locations(conf);
        conf << "  }\n}\n";
        std::ofstream(dir + "/nginx.conf") << conf.str();
    }

    static std::string Url(const std::string& path, int portIndex = 0, const char* host = "127.0.0.1") {
        return std::string(portIndex == 4 ? "http://" : "https://") + host + ":" +
               std::to_string(ports_[portIndex]) + path;
    }
    static std::string AccessLog() { return HttpsNginxReadText(server_->Dir() + "/access.log"); }

    // Runs body in a coroutine with a client on its own loop that trusts the test CA only.
    static void WithClient(const std::function<void(VHttpClient&)>& body) {
        VEventLoop loop;
        vtest::RunCoroutines(loop, {[&] {
                                 VHttpClient client(&loop);
                                 Trust(client);
                                 body(client);
                             }});
    }
    static void Trust(VHttpClient& client) {
        client.trustAnchors[0] = VByteBuffer::FromBytes(caPem_.data(), uint32_t(caPem_.size()));
        client.trustAnchorCount = 1;
    }

    static std::unique_ptr<vtest::TempDir> pki_;
    static std::unique_ptr<vtest::ServerProcess> server_;
    static std::string failure_;
    static std::string original_;
    static std::string ranged_;
    static std::vector<uint16_t> ports_;
    static vtest::Bytes caPem_;
};
std::unique_ptr<vtest::TempDir> HttpsNginx::pki_;
std::unique_ptr<vtest::ServerProcess> HttpsNginx::server_;
std::string HttpsNginx::failure_;
std::string HttpsNginx::original_;
std::string HttpsNginx::ranged_;
std::vector<uint16_t> HttpsNginx::ports_;
vtest::Bytes HttpsNginx::caPem_;

// A SOCKS4a proxy of the test's own, for the one form danted does not take (it reads 0.0.0.x as an
// address): it accepts one connection, records the request up to its last NUL, grants it, and
// relays the tunnel to 127.0.0.1:target until either side closes.
class HttpsNginxSocks4aProxy {
public:
    explicit HttpsNginxSocks4aProxy(uint16_t target) : target_(target) {
        thread_ = std::thread([this] { Run(); });
    }
    ~HttpsNginxSocks4aProxy() { Join(); }
    HttpsNginxSocks4aProxy(const HttpsNginxSocks4aProxy&) = delete;
    HttpsNginxSocks4aProxy& operator=(const HttpsNginxSocks4aProxy&) = delete;

    uint16_t Port() const { return listener_.Port(); }
    // Waits for the tunnel to end; the request bytes as received.
    const std::string& Request() {
        Join();
        return request_;
    }

private:
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    // The request is whole after the user id's NUL, and after the name's NUL when the address
    // is 0.0.0.x with x not 0.
    static bool Whole(const std::string& r) {
        if (r.size() < 9) return false;
        const size_t user = r.find('\0', 8);
        if (user == std::string::npos) return false;
        const bool named = r[4] == 0 && r[5] == 0 && r[6] == 0 && r[7] != 0;
        return !named || r.find('\0', user + 1) != std::string::npos;
    }
    void Run() {
        pollfd wait{listener_.Fd(), POLLIN, 0};
        if (poll(&wait, 1, 10000) != 1) return;
        const int client = accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        char buffer[16384];
        while (!Whole(request_) && request_.size() < 1024) {
            pollfd in{client, POLLIN, 0};
            if (poll(&in, 1, 10000) != 1) break;
            const ssize_t n = recv(client, buffer, 1, 0);
            if (n <= 0) break;
            request_.append(buffer, size_t(n));
        }
        sockaddr_storage address;
        socklen_t length = 0;
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Whole(request_) && server >= 0 &&
            vtest::LoopbackAddress("127.0.0.1", target_, &address, &length) &&
            connect(server, reinterpret_cast<sockaddr*>(&address), length) == 0) {
            const char granted[8] = {0, 0x5A, 0, 0, 0, 0, 0, 0};
            bool open = send(client, granted, sizeof granted, MSG_NOSIGNAL) == ssize_t(sizeof granted);
            pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            while (open && poll(ends, 2, 10000) > 0) {
                for (int i = 0; i < 2 && open; ++i) {
                    if (!ends[i].revents) continue;
                    const ssize_t n = recv(ends[i].fd, buffer, sizeof buffer, 0);
                    open = n > 0 && send(ends[1 - i].fd, buffer, size_t(n), MSG_NOSIGNAL) == n;
                }
            }
        }
        if (server >= 0) close(server);
        close(client);
    }

    vtest::TcpListener listener_{"127.0.0.1"};
    uint16_t target_;
    std::string request_;
    std::thread thread_;
};

}  // namespace

// HTTP/1.1 over TLS: a GET and a POST on one kept connection, the head's Host and the body's
// framing, and an early refusal of a body that is too large.
TEST_F(HttpsNginx, Http1GetPostAndKeptConnection) {
    WithClient([&](VHttpClient& client) {
        client.keepAlive = 1;
        VHttpResponse r;
        ASSERT_TRUE(client.Get(Url("/data.txt").c_str(), &r, 10000)) << client.lastError;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(vtest::Str(r.httpVersion), "1.1");
        EXPECT_TRUE(vtest::Str(r.body) == original_);
        EXPECT_EQ(r.newConnection, 1);

        ASSERT_TRUE(client.Get(Url("/conn").c_str(), &r, 10000));
        const std::string first = vtest::Str(r.body);
        EXPECT_EQ(r.newConnection, 0);
        ASSERT_TRUE(client.Post(Url("/echo").c_str(), "hello", 5, nullptr, &r, 10000));
        EXPECT_EQ(vtest::Str(r.body), "hello");
        ASSERT_TRUE(client.Get(Url("/conn").c_str(), &r, 10000));
        EXPECT_EQ(vtest::Str(r.body), first);

        client.expectContinue = 1;
        const std::string big(4000, 'x');
        ASSERT_TRUE(client.Post(Url("/small").c_str(), big.data(), int32_t(big.size()), nullptr, &r, 10000));
        EXPECT_EQ(r.status, 413);
        ASSERT_TRUE(client.Post(Url("/echo").c_str(), big.data(), int32_t(big.size()), nullptr, &r, 10000));
        EXPECT_TRUE(vtest::Str(r.body) == big);
    });
}

// The HTTP/2 modes: 1 takes h2 when the server selects it and stays on HTTP/1.1 otherwise; 2
// speaks HTTP/2 whatever the server selected.
TEST_F(HttpsNginx, Http2ByAlpnAndForced) {
    struct Case {
        int32_t mode;
        int port;
        const char* version;
    };
    for (const Case& c : {Case{1, 0, "2"}, Case{1, 1, "1.1"}, Case{2, 0, "2"}, Case{0, 0, "1.1"}}) {
        WithClient([&](VHttpClient& client) {
            client.http2Mode = c.mode;
            VHttpResponse r;
            ASSERT_TRUE(client.Get(Url("/data.txt", c.port).c_str(), &r, 10000))
                << c.mode << " " << c.port << " " << client.lastError;
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(vtest::Str(r.httpVersion), c.version) << c.mode << " " << c.port;
            EXPECT_TRUE(vtest::Str(r.body) == original_);
        });
    }
    // A request with a body source stays on HTTP/1.1 whatever the mode.
    WithClient([&](VHttpClient& client) {
        client.http2Mode = 2;
        const std::string text = "from a source";
        size_t at = 0;
        auto produce = [](uint8_t* buffer, int32_t capacity, void* user) -> int32_t {
            auto* state = static_cast<std::pair<const std::string*, size_t*>*>(user);
            const size_t n = std::min(size_t(capacity), state->first->size() - *state->second);
            std::memcpy(buffer, state->first->data() + *state->second, n);
            *state->second += n;
            return int32_t(n);
        };
        std::pair<const std::string*, size_t*> state{&text, &at};
        VHttpResponse r;
        ASSERT_TRUE(
            client.Request("PUT", Url("/echo").c_str(), nullptr, 0, produce, &state, -1, nullptr, &r, 10000))
            << client.lastError;
        EXPECT_EQ(vtest::Str(r.httpVersion), "1.1");
        EXPECT_EQ(vtest::Str(r.body), text);
    });
}

// Two coroutines on one origin with HTTP/2 on share one TLS connection: nginx reports one
// connection number for both, and the connection sends without Nagle's delay (the small frames
// of many streams would otherwise wait for delayed acknowledgements). Without h2 on the server
// each gets its own.
TEST_F(HttpsNginx, ConcurrentHttp2RequestsShareOneConnection) {
    VEventLoop loop;
    VHttpClient client(&loop);
    Trust(client);
    client.http2Mode = 1;
    VHttpResponse a;
    VHttpResponse b;
    bool okA = false;
    bool okB = false;
    vtest::RunCoroutines(loop, {[&] { okA = client.Get(Url("/conn").c_str(), &a, 10000); },
                                [&] { okB = client.Get(Url("/conn").c_str(), &b, 10000); }});
    ASSERT_TRUE(okA && okB) << client.lastError;
    EXPECT_EQ(vtest::Str(a.httpVersion), "2");
    EXPECT_EQ(vtest::Str(b.httpVersion), "2");
    EXPECT_FALSE(vtest::Str(a.body).empty());
    EXPECT_EQ(vtest::Str(a.body), vtest::Str(b.body));
    EXPECT_EQ(a.newConnection + b.newConnection, 1);
    ASSERT_NE(client.KeptTls(), nullptr);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(
        getsockopt(client.KeptTls()->Tls()->socket->Descriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size),
        0);
    EXPECT_NE(noDelay, 0);

    // A server without h2: the coroutine parked while the first connected resumes and makes a
    // connection of its own.
    VEventLoop plainLoop;
    VHttpClient plain(&plainLoop);
    Trust(plain);
    plain.http2Mode = 1;
    okA = okB = false;
    vtest::RunCoroutines(plainLoop, {[&] { okA = plain.Get(Url("/conn", 1).c_str(), &a, 10000); },
                                     [&] { okB = plain.Get(Url("/conn", 1).c_str(), &b, 10000); }});
    ASSERT_TRUE(okA && okB) << plain.lastError;
    EXPECT_EQ(vtest::Str(a.httpVersion), "1.1");
    EXPECT_EQ(vtest::Str(b.httpVersion), "1.1");
    EXPECT_NE(vtest::Str(a.body), vtest::Str(b.body));
    EXPECT_EQ(a.newConnection + b.newConnection, 2);
}

// A certificate for another name, a CA the client does not trust, and a pin that matches nothing
// each refuse the connection before a request is sent.
TEST_F(HttpsNginx, CertificateAndPinFailures) {
    struct Case {
        const char* name;
        int port;
        bool trust;
        const char* pin;
        int32_t error;
    };
    for (const Case& c :
         {Case{"other name", 2, true, "", 60}, Case{"untrusted CA", 0, false, "", 60},
          Case{"pin mismatch", 0, true, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 90}}) {
        VEventLoop loop;
        vtest::RunCoroutines(loop, {[&] {
                                 VHttpClient client(&loop);
                                 if (c.trust) Trust(client);
                                 client.pinnedKeys = c.pin;
                                 VHttpResponse r;
                                 EXPECT_FALSE(client.Get(Url("/conn", c.port).c_str(), &r, 10000)) << c.name;
                                 EXPECT_EQ(client.lastError, c.error) << c.name;
                                 EXPECT_EQ(r.tlsVerifyResult, c.error == 60 ? 60 : 0) << c.name;
                                 EXPECT_EQ(r.status, -1) << c.name;
                             }});
    }
}

// An HSTS answer, its max-age quoted or not, makes a later http URL of that host go out as https.
TEST_F(HttpsNginx, HstsAnswerUpgradesLaterHttpUrls) {
    for (const char* path : {"/hsts-quoted", "/hsts-plain"}) {
        WithClient([&](VHttpClient& client) {
            client.hstsPreload = 0;
            VHttpResponse r;
            ASSERT_TRUE(client.Get(Url(path, 0, "localhost").c_str(), &r, 10000)) << client.lastError;
            ASSERT_EQ(client.hstsStore.Count(), 1) << path;
            EXPECT_EQ(vtest::Str(client.hstsStore.Entry(0).host), "localhost");
            // Port 0 is TLS only: a plain request there would fail, the upgraded one succeeds.
            std::string url = Url("/conn", 0, "localhost");
            url.replace(0, 5, "http");
            ASSERT_TRUE(client.Get(url.c_str(), &r, 10000)) << path << " " << client.lastError;
            EXPECT_EQ(r.status, 200);
        });
    }
}

// An Alt-Svc answer naming h2 on another port moves the next connection there (the server name
// stays the origin's), and connect-to replaces the address while SNI and Host stay the URL's.
TEST_F(HttpsNginx, AltSvcAndConnectToRoutes) {
    WithClient([&](VHttpClient& client) {
        client.http2Mode = 1;
        client.useAltSvc = 1;
        VHttpResponse r;
        ASSERT_TRUE(client.Get(Url("/altsvc", 0, "localhost").c_str(), &r, 10000)) << client.lastError;
        client.CloseKeptTls();
        ASSERT_TRUE(client.Get(Url("/port", 0, "localhost").c_str(), &r, 10000)) << client.lastError;
        EXPECT_EQ(vtest::Str(r.body), std::to_string(ports_[3]));
        EXPECT_EQ(vtest::Str(r.httpVersion), "2");
    });
    // An alternative equal to the origin is learnt but not used: the next connection is the
    // plain one to the origin.
    WithClient([&](VHttpClient& client) {
        client.http2Mode = 1;
        client.useAltSvc = 1;
        VHttpResponse r;
        ASSERT_TRUE(client.Get(Url("/altsvc-self", 0, "localhost").c_str(), &r, 10000)) << client.lastError;
        VString altHost;
        uint16_t altPort = 0;
        ASSERT_TRUE(client.GetAltSvcCache()->Lookup("localhost", ports_[0], "h2", nullptr, &altHost, &altPort,
                                                    uint64_t(VNowUnixSeconds())));
        EXPECT_EQ(vtest::Str(altHost), "localhost");
        EXPECT_EQ(altPort, ports_[0]);
        client.CloseKeptTls();
        ASSERT_TRUE(client.Get(Url("/port", 0, "localhost").c_str(), &r, 10000)) << client.lastError;
        EXPECT_EQ(vtest::Str(r.body), std::to_string(ports_[0]));
        EXPECT_EQ(r.newConnection, 1);
    });
    WithClient([&](VHttpClient& client) {
        // other.invalid resolves nowhere; the line sends it to port 2, whose leaf names only
        // other.invalid, so the handshake succeeds only when the server name stays the URL's host.
        client.connectTo = ("other.invalid\t8443\t127.0.0.1\t" + std::to_string(ports_[2])).c_str();
        VHttpResponse r;
        ASSERT_TRUE(client.Get("https://other.invalid:8443/host", &r, 10000)) << client.lastError;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(vtest::Str(r.body), "other.invalid:8443");
    });
}

// A reload makes nginx close its idle kept connections: the next request fails on the stale
// connection (a kept HTTP/1.1 connection, or a kept HTTP/2 session) and succeeds through the one
// retry on a fresh one.
TEST_F(HttpsNginx, StaleKeptConnectionSurvivesByOneRetry) {
    const std::string log = server_->Dir() + "/error.log";
    const auto exits = [&log] {
        const std::string text = HttpsNginxReadText(log);
        size_t count = 0;
        for (size_t at = text.find("exited with code"); at != std::string::npos;
             at = text.find("exited with code", at + 1))
            ++count;
        return count;
    };
    for (const int32_t mode : {0, 1}) {
        WithClient([&](VHttpClient& client) {
            client.keepAlive = 1;
            client.http2Mode = mode;
            const char* version = mode == 0 ? "1.1" : "2";
            VHttpResponse r;
            ASSERT_TRUE(client.Get(Url("/conn").c_str(), &r, 10000)) << client.lastError;
            ASSERT_EQ(vtest::Str(r.httpVersion), version);
            ASSERT_TRUE(client.Get(Url("/conn").c_str(), &r, 10000)) << client.lastError;
            ASSERT_EQ(r.newConnection, 0) << mode;
            const std::string before = vtest::Str(r.body);
            const std::string pid = HttpsNginxReadText(server_->Dir() + "/nginx.pid");
            const size_t exited = exits();
            ASSERT_EQ(kill(pid_t(std::stol(pid)), SIGHUP), 0);
            // The old worker ends once its idle connections are closed.
            for (int turn = 0; exits() == exited; ++turn) {
                ASSERT_LT(turn, 1000) << "the old worker did not exit";
                (void)VSleep(10);
            }
            ASSERT_TRUE(client.Get(Url("/conn").c_str(), &r, 10000)) << mode << " " << client.lastError;
            EXPECT_EQ(r.status, 200) << mode;
            EXPECT_EQ(vtest::Str(r.httpVersion), version);
            EXPECT_EQ(r.newConnection, 1) << mode;
            EXPECT_NE(vtest::Str(r.body), before) << mode;
        });
    }
}

// The update transport's JSON calls over TLS.
TEST_F(HttpsNginx, UpdateFetcherJsonCalls) {
    // The fetcher has no trust settings of its own: it runs insecure against the test leaf, while
    // the https-only rule is checked on a secure fetcher.
    VHttpUpdateFetcher fetcher;
    fetcher.insecure = 1;
    VString text;
    EXPECT_EQ(fetcher.GetJson(Url("/json").c_str(), &text), 200) << vtest::Str(fetcher.lastError);
    EXPECT_EQ(vtest::Str(text), "{\"a\":1}");
    EXPECT_TRUE(fetcher.lastError.IsEmpty());

    EXPECT_EQ(fetcher.GetJson(Url("/missing").c_str(), &text), 404);
    EXPECT_EQ(vtest::Str(text), "no such thing");
    EXPECT_TRUE(fetcher.lastError.IsEmpty());

    fetcher.maxBody = 1000;
    EXPECT_EQ(fetcher.GetJson(Url("/data.txt").c_str(), &text), 200);
    EXPECT_EQ(vtest::Str(fetcher.lastError), "transport failure");
    EXPECT_TRUE(text.IsEmpty());
    fetcher.maxBody = VHttpUpdateFetcher::kDefaultMaxBody;

    EXPECT_EQ(fetcher.PostJson(Url("/echo").c_str(), VString("{\"q\":2}"), &text, "X-Probe: 1"), 200);
    EXPECT_EQ(vtest::Str(text), "{\"q\":2}");

    // The update check's own call shape, over plain http on an insecure fetcher.
    VHttpUpdateFetcher check;
    check.insecure = 1;
    check.requestTimeoutMs = 4500;
    check.maxBody = 65536;
    check.userAgent = "OVPDF/1.0";
    EXPECT_EQ(check.GetJson(Url("/json", 4).c_str(), &text), 200);
    EXPECT_EQ(vtest::Str(text), "{\"a\":1}");

    VHttpUpdateFetcher secure;
    EXPECT_EQ(secure.GetJson(Url("/json?refused-probe", 4).c_str(), &text), -1);
    EXPECT_EQ(vtest::Str(secure.lastError), "https required");
    EXPECT_EQ(AccessLog().find("refused-probe"), std::string::npos);
}

// Resumed and fresh downloads, the Content-Range checks, the size limit and bodiless answers.
TEST_F(HttpsNginx, UpdateFetcherDownloads) {
    vtest::TempDir dir;
    const std::string file = dir.Path() + "/out.bin";
    VHttpUpdateFetcher fetcher;
    fetcher.insecure = 1;
    VString etag;
    int64_t total = 0;

    // Fresh: the whole file; then a resume at 1000 appends the rest with the total of 2000.
    ASSERT_EQ(fetcher.DownloadLimited(Url("/range.bin").c_str(), file.c_str(), 0, VString(), -1, &etag,
                                      &total, nullptr, nullptr),
              200)
        << vtest::Str(fetcher.lastError);
    EXPECT_EQ(total, 2000);
    EXPECT_FALSE(etag.IsEmpty());
    ASSERT_EQ(truncate(file.c_str(), 1000), 0);
    vtest::WriteFile(file, vtest::Bytes(ranged_.begin(), ranged_.begin() + 1000));
    VString etag2;
    ASSERT_EQ(fetcher.DownloadLimited(Url("/range.bin").c_str(), file.c_str(), 1000, etag, -1, &etag2, &total,
                                      nullptr, nullptr),
              206)
        << vtest::Str(fetcher.lastError);
    EXPECT_EQ(total, 2000);
    EXPECT_EQ(HttpsNginxReadText(file), ranged_);

    // If-Range that does not match: 200, and the file is rewritten from 0.
    vtest::WriteFile(file, vtest::Bytes(1000, 'z'));
    ASSERT_EQ(fetcher.DownloadLimited(Url("/range.bin").c_str(), file.c_str(), 1000, VString("\"stale\""), -1,
                                      &etag2, &total, nullptr, nullptr),
              200);
    EXPECT_EQ(HttpsNginxReadText(file), ranged_);

    struct Case {
        const char* path;
        int64_t offset;
        int64_t max;
        int32_t result;
        const char* error;
    };
    for (const Case& c : {Case{"/bad-range", 1000, -1, -1, "invalid Content-Range"},
                          Case{"/range.bin", 1000, 1500, -1, "download exceeded max size"},
                          Case{"/range.bin", 0, 1500, -1, "download exceeded max size"},
                          Case{"/not-modified", 0, -1, 304, ""}, Case{"/unsatisfiable", 0, -1, 416, ""}}) {
        const std::string fresh = dir.Path() + "/fresh.bin";
        EXPECT_EQ(fetcher.DownloadLimited(Url(c.path).c_str(), fresh.c_str(), c.offset, VString(), c.max,
                                          &etag, &total, nullptr, nullptr),
                  c.result)
            << c.path;
        EXPECT_EQ(vtest::Str(fetcher.lastError), c.error) << c.path;
        struct stat info;
        EXPECT_NE(stat(fresh.c_str(), &info), 0) << c.path << ": the file was opened";
    }
}

// Every proxy route carries an https request end to end: CONNECT through tinyproxy with Basic
// credentials it checks, SOCKS5 through microsocks, SOCKS4 through danted.
TEST_F(HttpsNginx, ProxyRoutes) {
    struct Proxy {
        const char* program;
        std::function<std::vector<std::string>(uint16_t, const std::string&)> command;
        std::function<void(VHttpClient&, uint16_t)> configure;
    };
    const uint16_t target = ports_[0];
    const Proxy proxies[] = {
        {"tinyproxy",
         [target](uint16_t port, const std::string& dir) {
             return vtest::TinyproxyCommand(
                 port, dir, "ConnectPort " + std::to_string(target) + "\nBasicAuth velmor s3cret\n");
         },
         [](VHttpClient& client, uint16_t port) {
             client.httpProxyHost = "127.0.0.1";
             client.httpProxyPort = port;
             client.httpProxyAuthorization = "Basic dmVsbW9yOnMzY3JldA==";  // velmor:s3cret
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
            std::printf("%s is not installed; that route is not checked\n", proxy.program);
            continue;
        }
        vtest::ServerProcess process;
        ASSERT_TRUE(process.Start(proxy.command)) << proxy.program << ": " << process.Failure();
        WithClient([&](VHttpClient& client) {
            proxy.configure(client, process.Port());
            client.http2Mode = 1;
            VHttpResponse r;
            ASSERT_TRUE(client.Get(Url("/data.txt").c_str(), &r, 10000))
                << proxy.program << " " << client.lastError;
            EXPECT_EQ(r.status, 200) << proxy.program;
            EXPECT_EQ(vtest::Str(r.httpVersion), "2") << proxy.program;
            EXPECT_TRUE(vtest::Str(r.body) == original_) << proxy.program;
            if (!client.httpProxyAuthorization.IsEmpty()) {
                // Wrong credentials: the proxy refuses the tunnel.
                client.CloseKeptTls();
                client.httpProxyAuthorization = "Basic dmVsbW9yOndyb25n";
                EXPECT_FALSE(client.Get(Url("/data.txt").c_str(), &r, 10000));
                EXPECT_EQ(client.lastError, 7);
            }
        });
    }
}

// SOCKS4a through the scripted proxy: a name goes to the proxy after the address 0.0.0.1 and the
// user id, an IPv4 literal goes as its address with no name; either way the tunnel carries h2.
TEST_F(HttpsNginx, Socks4aRequestBytes) {
    const uint16_t port = ports_[0];
    const std::string head{char(4), char(1), char(port >> 8), char(port & 0xFF)};
    const struct {
        const char* host;
        std::string request;
    } cases[] = {
        {"localhost", head + HttpsNginxBytes("\0\0\0\x01velmor\0localhost\0")},
        {"127.0.0.1", head + HttpsNginxBytes("\x7F\0\0\x01velmor\0")},
    };
    for (const auto& c : cases) {
        HttpsNginxSocks4aProxy proxy(port);
        WithClient([&](VHttpClient& client) {
            client.socks4Host = "127.0.0.1";
            client.socks4Port = proxy.Port();
            client.socks4UserId = "velmor";
            client.socks4RemoteResolve = 1;
            client.http2Mode = 1;
            VHttpResponse r;
            ASSERT_TRUE(client.Get(Url("/data.txt", 0, c.host).c_str(), &r, 10000))
                << c.host << " " << client.lastError;
            EXPECT_EQ(r.status, 200) << c.host;
            EXPECT_EQ(vtest::Str(r.httpVersion), "2") << c.host;
            EXPECT_TRUE(vtest::Str(r.body) == original_) << c.host;
        });
        EXPECT_EQ(proxy.Request(), c.request) << c.host;
    }
}

// Tickets go to the shared cache only from connections that verified the server: an insecure
// connection leaves nothing a verified one could resume with.
TEST_F(HttpsNginx, InsecureConnectionsLeaveNoTickets) {
    VTlsTicketCache cache;
    for (const bool insecure : {true, false}) {
        WithClient([&](VHttpClient& client) {
            client.sharedTicketCache = &cache;
            client.tlsInsecure = insecure ? 1 : 0;
            VHttpResponse r;
            ASSERT_TRUE(client.Get(Url("/data.txt").c_str(), &r, 10000)) << client.lastError;
            EXPECT_EQ(cache.Count(), insecure ? 0 : 1) << insecure;
        });
    }
}

// A plain request through an HTTP proxy reached over TLS (stunnel with the test leaf in front of
// tinyproxy): the whole URL as target on a fresh TLS connection to the proxy; https URLs and body
// sources cannot take that route.
TEST_F(HttpsNginx, PlainRequestThroughProxyOverTls) {
    VTEST_REQUIRE_SERVER("tinyproxy");
    VTEST_REQUIRE_SERVER("stunnel");
    vtest::ServerProcess proxy;
    ASSERT_TRUE(proxy.Start([](uint16_t port, const std::string& dir) {
        return vtest::TinyproxyCommand(port, dir);
    })) << proxy.Failure();
    vtest::ServerProcess front;
    const std::string pki = pki_->Path();
    ASSERT_TRUE(front.Start([&](uint16_t port, const std::string& dir) {
        std::ofstream(dir + "/stunnel.conf")
            << "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" << port
            << "\nconnect = 127.0.0.1:" << proxy.Port() << "\ncert = " << pki << "/leaf.pem\nkey = " << pki
            << "/leaf.key\n";
        return std::vector<std::string>{"stunnel", dir + "/stunnel.conf"};
    })) << front.Failure();
    WithClient([&](VHttpClient& client) {
        client.proxyOverTls = 1;
        client.proxyTlsInsecure = 1;
        client.httpProxyHost = "127.0.0.1";
        client.httpProxyPort = front.Port();
        VHttpResponse r;
        ASSERT_TRUE(client.Request("POST", Url("/echo", 4).c_str(), "hello", 5, nullptr, nullptr, -1, nullptr,
                                   &r, 10000))
            << client.lastError;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(vtest::Str(r.body), "hello");
        // The proxy names itself in the Via field of what it forwards.
        ASSERT_TRUE(client.Get(Url("/via", 4).c_str(), &r, 10000)) << client.lastError;
        EXPECT_NE(vtest::Str(r.body).find("tinyproxy"), std::string::npos) << vtest::Str(r.body);

        EXPECT_FALSE(client.Get(Url("/json").c_str(), &r, 10000));
        EXPECT_EQ(client.lastError, 7);
        // Verified against the system store only, the test leaf is refused.
        client.proxyTlsInsecure = 0;
        EXPECT_FALSE(client.Get(Url("/json", 4).c_str(), &r, 10000));
        EXPECT_EQ(client.lastError, 60);
    });
}
