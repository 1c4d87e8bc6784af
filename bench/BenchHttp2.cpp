// The HTTP/2 driver against nghttp2's load client, both talking cleartext HTTP/2 with prior
// knowledge to one loopback nghttpd in the same run: 16 coroutines (16 concurrent streams for the
// reference) making 500 GETs each of a 1 KiB file over one connection (requests per second).
// Skips when nghttpd is not installed.
#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"
#include "Net/Http/VHttpClient.h"

#include "tests/support/Http2TcpConnection.h"

#include "BenchLoopback.h"

#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK(BM_Http2Gets_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http2Gets_H2load)->Unit(benchmark::kMillisecond)->UseRealTime();
