// The plain HTTP/1.1 client against libcurl, both talking to one loopback nginx in the same run:
// a 256 MiB download into a body callback that discards it (bytes per second), and 10,000
// keep-alive GETs of a 1 KiB file (requests per second). Skips when nginx is not installed.
#include "Async/VEventLoop.h"
#include "Net/Http/VHttpClient.h"

#include "BenchHttpLoop.h"
#include "BenchLoopback.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr int64_t kHttpBenchLargeSize = int64_t(256) << 20;
constexpr int kHttpBenchSmallRequests = 10000;

// One nginx for the whole run, serving a sparse 256 MiB file and a 1 KiB file.
bool HttpBenchCurl(const std::string& url, int requests, int64_t* bytes);

// Started by the first Get and stopped by the destructor when the process ends. The constructor
// reports failure through the fields: an early return leaves pid_ at -1, which Ok turns into a
// skipped benchmark.
class HttpBenchServer {
public:
    static HttpBenchServer& Get() {
        static HttpBenchServer server;
        return server;
    }
    // Both tests are needed, because a server that was started but never accepted a connection has
    // a positive pid_ and a port_ of 0.
    bool Ok() const { return pid_ > 0 && port_ != 0; }
    std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    HttpBenchServer() {
        if (access("/usr/sbin/nginx", X_OK) != 0) return;
        char pattern[] = "/tmp/velmor-bench-http-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        const std::string www = dir_ + "/www";
        mkdir(www.c_str(), 0755);
        const int large = open((www + "/large").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        // ftruncate sets the length without writing any data, so the 256 MiB take up next to no
        // disk space and read as zeros.
        if (large < 0 || ftruncate(large, kHttpBenchLargeSize) != 0) return;
        close(large);
        std::ofstream(www + "/small") << std::string(1024, 's');
        // Has to be known before the configuration is written, as nginx takes its port from there.
        port_ = benchloopback::FreePort();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the fork. Started as root, nginx would run its worker as another user,
        // who can't enter the directory that mkdtemp made for its owner alone; hence the user
        // line. The high keepalive_requests keeps nginx from closing the connection partway
        // through the 10,000 GETs. The temporary paths keep its scratch files inside dir_.
        std::ofstream(dir_ + "/nginx.conf")
            << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\npid " << dir_
            << "/nginx.pid;\n"
            << "error_log " << dir_ << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
            << "  access_log off;\n  sendfile on;\n  keepalive_requests 1000000;\n"
            << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n"
            << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
            << "  scgi_temp_path " << dir_ << "/scgi;\n"
            << "  server { listen 127.0.0.1:" << port_ << "; root " << www << "; }\n}\n";
        pid_ = fork();
        if (pid_ == 0) {
            // Gives nginx and its worker a process group of their own, apart from the benchmark's.
            setpgid(0, 0);
            const std::string conf = dir_ + "/nginx.conf";
            // With daemon off, nginx stays in this process. Otherwise it would fork and exit, and
            // pid_ would name a process that is gone.
            execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and static destructors
            // that the child copied from the benchmark.
            _exit(127);
        }
        // Clears port_ but keeps pid_, so that Ok fails while the destructor can still stop the
        // child.
        if (!benchloopback::WaitUntilAccepting(port_)) {
            port_ = 0;
            return;
        }
        // One pass over each file first, so that neither client pays for nginx's first reads.
        int64_t ignored = 0;
        (void)HttpBenchCurl(Url("/large"), 1, &ignored);
        (void)HttpBenchCurl(Url("/small"), 100, &ignored);
    }
    ~HttpBenchServer() { benchloopback::StopChild(pid_, dir_); }

    std::string dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Lives on the stack of HttpBenchCase, which sets the first three fields and reads bytes and ok
// once the coroutine has run. The loop is borrowed.
struct HttpBenchRun {
    VEventLoop* loop;
    std::string url;
    int requests;
    int64_t bytes = 0;
    bool ok = true;
};

// Runs the requests on one client with keep-alive, the body counted and dropped.
void HttpBenchClient(void* user) {
    auto* r = static_cast<HttpBenchRun*>(user);
    // One client serves the whole loop of requests, which is what lets keep-alive reuse its
    // connection.
    VHttpClient client(r->loop);
    client.keepAlive = 1;
    client.callbackUser = &r->bytes;
    client.bodyCallback = benchhttp::CountBody;
    VHttpResponse response;
    // The first failed request, or a status other than 200, clears ok and ends the loop.
    for (int i = 0; i < r->requests && r->ok; ++i)
        r->ok = client.Get(r->url.c_str(), &response, 60000) && response.status == 200;
}

bool HttpBenchCurl(const std::string& url, int requests, int64_t* bytes) {
    // Plain HTTP needs no further options on the curl handle, so the setup function does nothing.
    return benchhttp::CurlRequests(url, requests, bytes, [](CURL*) {});
}

void HttpBenchCase(benchmark::State& state, bool ours, const char* path, int requests) {
    HttpBenchServer& server = HttpBenchServer::Get();
    if (!server.Ok()) {
        state.SkipWithError("nginx is not installed or did not start");
        return;
    }
    benchhttp::Measure(state, requests, [&](int64_t* bytes) {
        if (!ours) return HttpBenchCurl(server.Url(path), requests, bytes);
        // The loop, and the client made in the coroutine, are new for each call, so no connection
        // carries over from one call to the next.
        VEventLoop loop;
        HttpBenchRun run{&loop, server.Url(path), requests};
        const bool started = benchhttp::RunCoroutine(&loop, HttpBenchClient, &run);
        *bytes += run.bytes;
        return started && run.ok;
    });
}

void BM_HttpDownload256MiB_Ours(benchmark::State& state) { HttpBenchCase(state, true, "/large", 1); }
void BM_HttpDownload256MiB_Curl(benchmark::State& state) { HttpBenchCase(state, false, "/large", 1); }
void BM_HttpKeepAliveGets1KiB_Ours(benchmark::State& state) {
    HttpBenchCase(state, true, "/small", kHttpBenchSmallRequests);
}
void BM_HttpKeepAliveGets1KiB_Curl(benchmark::State& state) {
    HttpBenchCase(state, false, "/small", kHttpBenchSmallRequests);
}

}  // namespace

// Much of the work is done by nginx in another process or spent waiting on the socket. This
// process's CPU time would miss that, so the rates are taken from wall time.
BENCHMARK(BM_HttpDownload256MiB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpDownload256MiB_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpKeepAliveGets1KiB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpKeepAliveGets1KiB_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
