// The https client against libcurl (OpenSSL), both talking to one loopback nginx over TLS 1.3 in
// the same run: a 256 MiB download into a body callback that discards it (bytes per second), and
// a new connection per request (handshakes per second) against an RSA-2048 leaf and against a
// P-256 leaf, each under a CA made for the benchmark. Resumption is off on both sides, so every
// connection is a full handshake. Skips when nginx or openssl is not installed.
#include "Async/VEventLoop.h"
#include "Net/Http/VHttpClient.h"

#include "BenchHttpLoop.h"
#include "BenchLoopback.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// 2^28 = 268435456 bytes, the length the server's constructor gives /large.
constexpr int64_t kHttpsBenchLargeSize = int64_t(256) << 20;
// Requests in one iteration of a handshake case. Measure multiplies by it, so 3 iterations count
// as 600 requests, and as each opens its own connection the "requests" rate is handshakes per
// second.
constexpr int kHttpsBenchHandshakes = 200;

// Declared ahead because the server's constructor already downloads through it.
bool HttpsBenchCurl(const std::string& url, const std::string& ca, int requests, bool fresh, int64_t* bytes);

// One nginx with two TLS servers, shared by all cases. A setup step that fails returns early and
// leaves the members at values Ok() rejects.
class HttpsBenchServer {
public:
    // The first call pays for keys, files and the start of nginx; at normal process exit the
    // static's destructor ends the child and removes the folder.
    static HttpsBenchServer& Get() {
        static HttpsBenchServer server;
        return server;
    }
    // An early return leaves pid_ at -1, and a server that never accepts has rsaPort_ set back to
    // 0, so both must be checked. A failure on the P-256 port clears rsaPort_ too.
    bool Ok() const { return pid_ > 0 && rsaPort_ != 0; }
    std::string Url(bool rsa, const char* path) const {
        return "https://127.0.0.1:" + std::to_string(rsa ? rsaPort_ : ecPort_) + path;
    }
    const std::string& CaPath(bool rsa) const { return rsa ? rsaCa_ : ecCa_; }

private:
    HttpsBenchServer() {
        if (access("/usr/sbin/nginx", X_OK) != 0) return;
        char pattern[] = "/tmp/velmor-bench-https-XXXXXX";
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
        // dir_ is set only after it succeeds, and an empty dir_ makes the destructor remove
        // nothing.
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        if (!benchhttp::MakePki(dir_, "rsa", "-newkey rsa:2048") ||
            !benchhttp::MakePki(dir_, "ec", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1"))
            return;
        rsaCa_ = dir_ + "/ca-rsa.pem";
        ecCa_ = dir_ + "/ca-ec.pem";
        const std::string www = dir_ + "/www";
        mkdir(www.c_str(), 0755);
        const int large = open((www + "/large").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        // ftruncate sets the length without writing data; the file reads as zeros.
        if (large < 0 || ftruncate(large, kHttpsBenchLargeSize) != 0) return;
        close(large);
        // The temporary stream closes at the end of this statement, so the 1024 bytes are on file
        // before nginx starts.
        std::ofstream(www + "/small") << std::string(1024, 's');
        rsaPort_ = benchloopback::FreePort();
        ecPort_ = benchloopback::FreePort();
        std::ostringstream servers;
        // The tag picks the port and also names the leaf files, so it must match the tags given to
        // MakePki above.
        for (const char* tag : {"rsa", "ec"})
            servers << "  server { listen 127.0.0.1:" << (tag[0] == 'r' ? rsaPort_ : ecPort_) << " ssl; root "
                    << www << "; ssl_certificate " << dir_ << "/leaf-" << tag << ".pem; ssl_certificate_key "
                    << dir_ << "/leaf-" << tag << ".key; }\n";
        pid_ = benchhttp::StartNginx(dir_, servers.str());
        if (!benchloopback::WaitUntilAccepting(rsaPort_) || !benchloopback::WaitUntilAccepting(ecPort_)) {
            // Marks the server unusable for Ok(). pid_ is kept, so the destructor still stops the
            // child.
            rsaPort_ = 0;
            return;
        }
        // One untimed pass over /large, so that the first timed case is not the first to read it.
        // Its result is dropped and does not affect Ok().
        int64_t ignored = 0;
        (void)HttpsBenchCurl(Url(true, "/large"), rsaCa_, 1, false, &ignored);
    }
    ~HttpsBenchServer() { benchloopback::StopChild(pid_, dir_); }

    std::string dir_;
    std::string rsaCa_;
    std::string ecCa_;
    pid_t pid_ = -1;
    uint16_t rsaPort_ = 0;
    uint16_t ecPort_ = 0;
};

// Carries the arguments into the coroutine and the results out through one void pointer. It lives
// on the caller's stack, which is enough because RunCoroutine returns only after the coroutine has
// ended.
struct HttpsBenchRun {
    VEventLoop* loop;
    std::string url;
    std::string ca;
    int requests;
    bool fresh;
    int64_t bytes = 0;
    bool ok = true;
};

void HttpsBenchClient(void* user) {
    auto* r = static_cast<HttpsBenchRun*>(user);
    VHttpClient client(r->loop);
    // Without keep-alive each Get needs a new connection, hence a new handshake.
    client.keepAlive = r->fresh ? 0 : 1;
    client.sessionResumption = 0;
    // The CA is read inside the timed part, once per iteration, and becomes the only trust anchor.
    std::ifstream in(r->ca, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    client.trustAnchors[0] = VByteBuffer::FromBytes(pem.data(), uint32_t(pem.size()));
    client.trustAnchorCount = 1;
    // CountBody casts this pointer to int64_t*, so it must point at a field of that type.
    client.callbackUser = &r->bytes;
    client.bodyCallback = benchhttp::CountBody;
    VHttpResponse response;
    for (int i = 0; i < r->requests && r->ok; ++i)
        r->ok = client.Get(r->url.c_str(), &response, 60000) && response.status == 200;
}

bool HttpsBenchCurl(const std::string& url, const std::string& ca, int requests, bool fresh, int64_t* bytes) {
    return benchhttp::CurlRequests(url, requests, bytes, [&](CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        // curl_easy_setopt is variadic and reads a long here, so the enum constants need the cast.
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_3));
        curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        // All requests share one handle, which would reuse its connection if this were 0.
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, fresh ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    });
}

void HttpsBenchCase(benchmark::State& state, bool ours, bool rsa, const char* path, int requests,
                    bool fresh) {
    HttpsBenchServer& server = HttpsBenchServer::Get();
    if (!server.Ok()) {
        state.SkipWithError("nginx or openssl is not installed, or nginx did not start");
        return;
    }
    benchhttp::Measure(state, requests, [&](int64_t* bytes) {
        if (!ours) return HttpsBenchCurl(server.Url(rsa, path), server.CaPath(rsa), requests, fresh, bytes);
        // A new loop and client per iteration match the new handle CurlRequests makes, so a
        // download iteration includes one handshake on either side.
        VEventLoop loop;
        HttpsBenchRun run{&loop, server.Url(rsa, path), server.CaPath(rsa), requests, fresh};
        const bool started = benchhttp::RunCoroutine(&loop, HttpsBenchClient, &run);
        *bytes += run.bytes;
        return started && run.ok;
    });
}

void BM_HttpsDownload256MiB_Ours(benchmark::State& state) {
    HttpsBenchCase(state, true, true, "/large", 1, false);
}
void BM_HttpsDownload256MiB_Curl(benchmark::State& state) {
    HttpsBenchCase(state, false, true, "/large", 1, false);
}
void BM_HttpsHandshakeRsa_Ours(benchmark::State& state) {
    HttpsBenchCase(state, true, true, "/small", kHttpsBenchHandshakes, true);
}
void BM_HttpsHandshakeRsa_Curl(benchmark::State& state) {
    HttpsBenchCase(state, false, true, "/small", kHttpsBenchHandshakes, true);
}
void BM_HttpsHandshakeP256_Ours(benchmark::State& state) {
    HttpsBenchCase(state, true, false, "/small", kHttpsBenchHandshakes, true);
}
void BM_HttpsHandshakeP256_Curl(benchmark::State& state) {
    HttpsBenchCase(state, false, false, "/small", kHttpsBenchHandshakes, true);
}

}  // namespace

// Much of the work is done by nginx or spent waiting on the socket, so wall time, not this
// process's CPU time, has to drive the rates.
BENCHMARK(BM_HttpsDownload256MiB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpsDownload256MiB_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpsHandshakeRsa_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpsHandshakeRsa_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpsHandshakeP256_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpsHandshakeP256_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
