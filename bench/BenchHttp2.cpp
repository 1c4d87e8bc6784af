// The HTTP/2 driver, 16 coroutines making 500 GETs each of a 1 KiB file over one connection
// (requests per second), in two settings:
// - cleartext HTTP/2 with prior knowledge to one loopback nghttpd, against nghttp2's load client
//   with 16 concurrent streams (skips when nghttpd is not installed);
// - the https client over TLS 1.3 with h2 chosen by ALPN, to one loopback nginx, against libcurl
//   multi with 16 transfers multiplexed on one connection. A check run before the timing counts
//   the connections nginx saw, so that neither side is timed while opening more than one (skips
//   when nginx or openssl is not installed).
#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"
#include "Net/Http/VHttpClient.h"

#include "tests/support/Http2TcpConnection.h"

#include "BenchHttpLoop.h"
#include "BenchLoopback.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kHttp2BenchStreams = 16;
constexpr int kHttp2BenchPerStream = 500;

// One nghttpd for the whole run, serving a 1 KiB file.
class Http2BenchServer {
public:
    static Http2BenchServer& Get() {
        static Http2BenchServer server;
        return server;
    }
    bool Ok() const { return pid_ > 0 && port_ != 0; }
    uint16_t Port() const { return port_; }

private:
    Http2BenchServer() {
        if (access("/usr/sbin/nghttpd", X_OK) != 0) return;
        char pattern[] = "/tmp/velmor-bench-http2-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        std::ofstream(dir_ + "/small") << std::string(1024, 's');
        port_ = benchloopback::FreePort();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const std::string port = std::to_string(port_);
            execl("/usr/sbin/nghttpd", "nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", dir_.c_str(),
                  port.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (!benchloopback::WaitUntilAccepting(port_)) port_ = 0;
    }
    ~Http2BenchServer() { benchloopback::StopChild(pid_, dir_); }

    std::string dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

struct Http2BenchRun {
    VEventLoop* loop = nullptr;
    VHttpClient* client = nullptr;
    uint16_t port = 0;
    int64_t bytes = 0;
    bool ok = true;
};

bool Http2BenchOurs(uint16_t port, int64_t* bytes) {
    VEventLoop loop;
    VHttpClient client(&loop);
    vtest::Http2TcpConnection connection(&loop);
    Http2BenchRun run;
    run.loop = &loop;
    run.client = &client;
    run.port = port;
    {
        VScheduler scheduler(&loop);
        auto connect = [](void* user) {
            auto* pair = static_cast<std::pair<vtest::Http2TcpConnection*, Http2BenchRun*>*>(user);
            pair->second->ok = pair->first->Connect(pair->second->port);
        };
        std::pair<vtest::Http2TcpConnection*, Http2BenchRun*> pair(&connection, &run);
        if (!scheduler.Spawn(connect, &pair, 0x10000)) return false;
        while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
    }
    if (!run.ok || !client.SetHttp2ConnectionForTesting(&connection)) return false;
    {
        VScheduler scheduler(&loop);
        for (int i = 0; i < kHttp2BenchStreams; ++i) {
            const bool spawned = scheduler.Spawn(
                [](void* user) {
                    auto* r = static_cast<Http2BenchRun*>(user);
                    for (int k = 0; k < kHttp2BenchPerStream && r->ok; ++k) {
                        VHttpResponse response;
                        r->ok = r->client->ExchangeHttp2(r->client->KeptHttp2(), "GET", "127.0.0.1", r->port,
                                                         "/small", nullptr, 0, nullptr, &response, 60000) &&
                                response.status == 200;
                        r->bytes += response.body.Size();
                    }
                },
                &run, 0x40000);
            if (!spawned) run.ok = false;
        }
        while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
    }
    *bytes += run.bytes;
    return run.ok && client.SetHttp2ConnectionForTesting(nullptr);
}

// The reference: nghttp2's load client over one connection with 16 streams at a time. (This
// system's libcurl, 7.88, fails every transfer after the first on a prior-knowledge cleartext
// connection, so it cannot be the reference here.)
bool Http2BenchReference(uint16_t port, int64_t* bytes) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/small";
    const std::string total = std::to_string(kHttp2BenchStreams * kHttp2BenchPerStream);
    const std::string streams = std::to_string(kHttp2BenchStreams);
    const std::string command = "h2load -n " + total + " -c 1 -m " + streams + " " + url + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    std::string output;
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const bool ok = pclose(pipe) == 0 && output.find(total + " succeeded") != std::string::npos;
    if (ok) *bytes += int64_t(kHttp2BenchStreams) * kHttp2BenchPerStream * 1024;
    return ok;
}

void Http2BenchCase(benchmark::State& state, bool ours) {
    Http2BenchServer& server = Http2BenchServer::Get();
    if (!server.Ok()) {
        state.SkipWithError("nghttpd is not installed or did not start");
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        const bool ok =
            ours ? Http2BenchOurs(server.Port(), &bytes) : Http2BenchReference(server.Port(), &bytes);
        if (!ok) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    state.SetBytesProcessed(bytes);
    state.counters["requests"] =
        benchmark::Counter(double(kHttp2BenchStreams * kHttp2BenchPerStream) * double(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_Http2Gets_Ours(benchmark::State& state) { Http2BenchCase(state, true); }
void BM_Http2Gets_H2load(benchmark::State& state) { Http2BenchCase(state, false); }

// One nginx for the TLS case, h2 by ALPN with a P-256 leaf under a CA made for the run, on two
// ports: the timed one, and one that logs each request's connection number for the check run.
class Http2TlsBenchServer {
public:
    static Http2TlsBenchServer& Get() {
        static Http2TlsBenchServer server;
        return server;
    }
    bool Ok() const { return pid_ > 0 && port_ != 0; }
    std::string Url(bool logged) const {
        return "https://127.0.0.1:" + std::to_string(logged ? loggedPort_ : port_) + "/small";
    }
    const std::string& CaPath() const { return ca_; }

    // Waits until the log holds requests lines past those already taken (nginx may write a line
    // just after the response went out), takes them and gives the number of distinct connections
    // among them; -1 when they do not all arrive.
    int TakeLoggedConnections(int requests) {
        std::vector<std::string> lines;
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(dir_ + "/connections.log");
            lines.clear();
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= taken_ + size_t(requests)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (lines.size() < taken_ + size_t(requests)) return -1;
        const std::set<std::string> connections(lines.begin() + long(taken_), lines.end());
        taken_ = lines.size();
        return int(connections.size());
    }

private:
    Http2TlsBenchServer() {
        if (access("/usr/sbin/nginx", X_OK) != 0) return;
        char pattern[] = "/tmp/velmor-bench-http2-tls-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        if (!benchhttp::MakePki(dir_, "ec", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1")) return;
        ca_ = dir_ + "/ca-ec.pem";
        const std::string www = dir_ + "/www";
        mkdir(www.c_str(), 0755);
        std::ofstream(www + "/small") << std::string(1024, 's');
        port_ = benchloopback::FreePort();
        loggedPort_ = benchloopback::FreePort();
        std::ostringstream servers;
        servers << "  log_format connection '$connection';\n";
        for (const uint16_t port : {port_, loggedPort_}) {
            servers << "  server { listen 127.0.0.1:" << port << " ssl http2; root " << www
                    << "; ssl_certificate " << dir_ << "/leaf-ec.pem; ssl_certificate_key " << dir_
                    << "/leaf-ec.key;";
            if (port == loggedPort_) servers << " access_log " << dir_ << "/connections.log connection;";
            servers << " }\n";
        }
        pid_ = benchhttp::StartNginx(dir_, servers.str());
        if (!benchloopback::WaitUntilAccepting(port_) || !benchloopback::WaitUntilAccepting(loggedPort_))
            port_ = 0;
    }
    ~Http2TlsBenchServer() { benchloopback::StopChild(pid_, dir_); }

    std::string dir_;
    std::string ca_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t loggedPort_ = 0;
    size_t taken_ = 0;
};

struct Http2TlsBenchRun {
    VHttpClient* client = nullptr;
    std::string url;
    int64_t bytes = 0;
    bool ok = true;
};

// Ours: one client, its kept HTTP/2 connection shared by 16 coroutines.
bool Http2TlsBenchOurs(const std::string& url, const std::string& ca, int64_t* bytes) {
    VEventLoop loop;
    VHttpClient client(&loop);
    client.keepAlive = 1;
    client.http2Mode = 1;
    std::ifstream in(ca, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    client.trustAnchors[0] = VByteBuffer::FromBytes(pem.data(), uint32_t(pem.size()));
    client.trustAnchorCount = 1;
    Http2TlsBenchRun run;
    run.client = &client;
    run.url = url;
    {
        VScheduler scheduler(&loop);
        for (int i = 0; i < kHttp2BenchStreams; ++i) {
            const bool spawned = scheduler.Spawn(
                [](void* user) {
                    auto* r = static_cast<Http2TlsBenchRun*>(user);
                    for (int k = 0; k < kHttp2BenchPerStream && r->ok; ++k) {
                        VHttpResponse response;
                        r->ok = r->client->Get(r->url.c_str(), &response, 60000) && response.status == 200 &&
                                response.httpVersion == "2";
                        r->bytes += response.body.Size();
                    }
                },
                &run, 0x40000);
            if (!spawned) run.ok = false;
        }
        while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
    }
    *bytes += run.bytes;
    return run.ok;
}

// The reference: libcurl multi with every transfer multiplexed on one connection (at most one
// per host, and each transfer waits for it rather than opening its own), 16 in flight; a
// finished handle is started again until all have run.
bool Http2TlsBenchCurl(const std::string& url, const std::string& ca, int64_t* bytes) {
    constexpr int total = kHttp2BenchStreams * kHttp2BenchPerStream;
    CURLM* multi = curl_multi_init();
    if (!multi) return false;
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    std::vector<CURL*> handles;
    bool ok = true;
    int started = 0;
    int done = 0;
    for (int i = 0; i < kHttp2BenchStreams && ok; ++i) {
        CURL* curl = curl_easy_init();
        if (!curl) {
            ok = false;
            break;
        }
        handles.push_back(curl);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, benchhttp::CurlCountSink);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, bytes);
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_3));
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
        ok = curl_multi_add_handle(multi, curl) == CURLM_OK;
        ++started;
    }
    while (ok && done < total) {
        int running = 0;
        ok = curl_multi_perform(multi, &running) == CURLM_OK;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* curl = message->easy_handle;
            long status = 0;
            long version = 0;
            ok = ok && message->data.result == CURLE_OK &&
                 curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
                 curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                 version == long(CURL_HTTP_VERSION_2_0);
            curl_multi_remove_handle(multi, curl);
            ++done;
            if (ok && started < total) {
                ok = curl_multi_add_handle(multi, curl) == CURLM_OK;
                ++started;
            }
        }
        // A short wait: this libcurl at times leaves a multiplexed transfer's data unprocessed until
        // the next call, with nothing new on the socket to end a long wait.
        if (ok && done < total) ok = curl_multi_poll(multi, nullptr, 0, 10, nullptr) == CURLM_OK;
    }
    for (CURL* curl : handles) {
        curl_multi_remove_handle(multi, curl);
        curl_easy_cleanup(curl);
    }
    curl_multi_cleanup(multi);
    return ok && done == total;
}

void Http2TlsBenchCase(benchmark::State& state, bool ours) {
    Http2TlsBenchServer& server = Http2TlsBenchServer::Get();
    if (!server.Ok()) {
        state.SkipWithError("nginx or openssl is not installed, or nginx did not start");
        return;
    }
    constexpr int total = kHttp2BenchStreams * kHttp2BenchPerStream;
    const auto run = [&](bool logged, int64_t* bytes) {
        return ours ? Http2TlsBenchOurs(server.Url(logged), server.CaPath(), bytes)
                    : Http2TlsBenchCurl(server.Url(logged), server.CaPath(), bytes);
    };
    int64_t ignored = 0;
    if (!run(true, &ignored)) {
        state.SkipWithError("a request of the check run failed");
        return;
    }
    const int connections = server.TakeLoggedConnections(total);
    if (connections != 1) {
        state.SkipWithError(("the check run used " + std::to_string(connections) + " connections").c_str());
        return;
    }
    benchhttp::Measure(state, total, [&](int64_t* bytes) { return run(false, bytes); });
    state.counters["connections"] = connections;
}

void BM_Http2TlsGets_Ours(benchmark::State& state) { Http2TlsBenchCase(state, true); }
void BM_Http2TlsGets_Curl(benchmark::State& state) { Http2TlsBenchCase(state, false); }

}  // namespace

BENCHMARK(BM_Http2Gets_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http2Gets_H2load)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http2TlsGets_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http2TlsGets_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
