// Our TLS client against libssl's client, both talking to one libssl server on a thread of this
// program over loopback in the same run: full TLS 1.3 handshakes per second with suite 0x1301
// against an RSA-2048 and a P-256 leaf (each under a CA of its own key type), resumed handshakes
// (our ticket cache, libssl's session reuse), a 256 MiB read with AES-128-GCM and with
// ChaCha20-Poly1305, and the same over TLS 1.2 (ECDHE-RSA-AES128-GCM-SHA256 on P-256). Every
// connection reads what the server sends right after its handshake (one byte, or the 256 MiB) and
// then closes, so the tickets are taken in too. The CPU column is the client's thread alone.
// Skips when the openssl command is not installed (it makes the CAs and the leaves).
#include "Async/VEventLoop.h"
#include "Net/Tls/VTlsTicketCache.h"
#include "Net/Tls/VTlsConnection.h"

#include "BenchHttpLoop.h"
#include "BenchLoopback.h"

#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kTlsBenchBulkSize = int64_t(256) << 20;
constexpr int kTlsBenchHandshakes = 200;
constexpr int kTlsBenchChunk = 16384;
constexpr int kTlsBenchReadBuffer = 65536;
constexpr uint32_t kTlsBenchTimeoutMs = 60000;

enum class TlsBenchKey { kRsa, kP256 };

// For each key type a CA and a leaf for 127.0.0.1 with a key of that type (ca-<tag>.pem,
// leaf-<tag>.pem and .key), made once with the openssl command in a folder of /tmp.
class TlsBenchPki {
public:
    static TlsBenchPki& Get() {
        static TlsBenchPki pki;
        return pki;
    }
    static const char* Tag(TlsBenchKey key) { return key == TlsBenchKey::kRsa ? "rsa" : "ec"; }
    bool Ok() const { return ok_; }
    std::string Path(const char* kind, TlsBenchKey key, const char* suffix) const {
        return dir_ + "/" + kind + "-" + Tag(key) + suffix;
    }
    const std::string& CaPem(TlsBenchKey key) const { return caPem_[int(key)]; }

private:
    static bool Openssl(const std::string& args) {
        return std::system(("openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
    }
    bool Make(TlsBenchKey key, const std::string& options) {
        const std::string ca = Path("ca", key, "");
        const std::string leaf = Path("leaf", key, "");
        if (!Openssl("req -x509 " + options + " -nodes -keyout " + ca + ".key -out " + ca +
                     ".pem -subj /CN=Bench-CA -days 2 -addext basicConstraints=critical,CA:TRUE -addext "
                     "keyUsage=critical,keyCertSign") ||
            !Openssl("req -x509 " + options + " -nodes -CA " + ca + ".pem -CAkey " + ca + ".key -keyout " +
                     leaf + ".key -out " + leaf +
                     ".pem -subj /CN=bench -days 1 -addext subjectAltName=IP:127.0.0.1 -addext "
                     "basicConstraints=CA:FALSE"))
            return false;
        std::ifstream in(ca + ".pem", std::ios::binary);
        caPem_[int(key)].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !caPem_[int(key)].empty();
    }
    TlsBenchPki() {
        char pattern[] = "/tmp/velmor-bench-tls-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        ok_ = Make(TlsBenchKey::kRsa, "-newkey rsa:2048") &&
              Make(TlsBenchKey::kP256, "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
    }
    ~TlsBenchPki() { benchloopback::StopChild(-1, dir_); }

    std::string dir_;
    std::string caPem_[2];
    bool ok_ = false;
};

void TlsBenchNoDelay(int fd) {
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One libssl server on its own thread: accepts one connection at a time, completes the handshake
// (TLS 1.3 tickets included), sends `payload` bytes, then waits for the client to close.
class TlsBenchServer {
public:
    TlsBenchServer(TlsBenchKey key, bool tls12, int64_t payload) : payload_(payload) {
        TlsBenchPki& pki = TlsBenchPki::Get();
        if (!pki.Ok()) return;
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ ||
            SSL_CTX_use_certificate_file(ctx_, pki.Path("leaf", key, ".pem").c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, pki.Path("leaf", key, ".key").c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        const int version = tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
        SSL_CTX_set_min_proto_version(ctx_, version);
        SSL_CTX_set_max_proto_version(ctx_, version);
        if (tls12 && (SSL_CTX_set_cipher_list(ctx_, "ECDHE-RSA-AES128-GCM-SHA256") != 1 ||
                      SSL_CTX_set1_groups_list(ctx_, "P-256") != 1))
            return;
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = benchloopback::LoopbackAddress(0);
        socklen_t length = sizeof address;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listen_, 16) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TlsBenchServer() {
        if (thread_.joinable()) {
            stop_ = true;
            (void)benchloopback::PortAccepts(port_);
            thread_.join();
        }
        if (listen_ >= 0) close(listen_);
        SSL_CTX_free(ctx_);
    }
    TlsBenchServer(const TlsBenchServer&) = delete;
    TlsBenchServer& operator=(const TlsBenchServer&) = delete;

    uint16_t Port() const { return port_; }

private:
    void Serve() {
        const std::vector<char> chunk(kTlsBenchChunk, 'x');
        while (!stop_) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (stop_) {
                close(fd);
                break;
            }
            TlsBenchNoDelay(fd);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                bool ok = true;
                if (payload_ <= 1) {
                    ok = SSL_write(ssl, "k", 1) == 1;
                } else {
                    for (int64_t sent = 0; ok && sent < payload_; sent += kTlsBenchChunk)
                        ok = SSL_write(ssl, chunk.data(), kTlsBenchChunk) == kTlsBenchChunk;
                }
                char ignored = 0;
                while (ok && SSL_read(ssl, &ignored, 1) > 0) {
                }
                (void)SSL_shutdown(ssl);
            }
            ERR_clear_error();
            SSL_free(ssl);
            close(fd);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int64_t payload_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The servers, made on first use: the handshake servers send one byte, the bulk servers 256 MiB.
TlsBenchServer& TlsBenchServerFor(TlsBenchKey key, bool tls12, bool bulk) {
    static std::unique_ptr<TlsBenchServer> servers[2][2][2];
    std::unique_ptr<TlsBenchServer>& slot = servers[int(key)][tls12][bulk];
    if (!slot) slot = std::make_unique<TlsBenchServer>(key, tls12, bulk ? kTlsBenchBulkSize : 1);
    return *slot;
}

struct TlsBenchCase {
    TlsBenchKey key;
    bool tls12;
    bool bulk;
    bool resume;
    uint16_t suite;  // TLS 1.3 suite the clients offer (ignored over TLS 1.2)
};

int64_t TlsBenchExpected(const TlsBenchCase& c) { return c.bulk ? kTlsBenchBulkSize : 1; }

// Our client: `connections` connections in one coroutine on a private loop.
struct TlsBenchOursRun {
    VEventLoop* loop;
    const TlsBenchCase* c;
    uint16_t port;
    int connections;
    VTlsTicketCache* cache;
    int64_t bytes = 0;
    int resumed = 0;
    bool ok = true;
};

bool TlsBenchOursOne(TlsBenchOursRun* r, uint8_t* buffer) {
    VTlsConnection connection(r->loop);
    const std::string& ca = TlsBenchPki::Get().CaPem(r->c->key);
    if (!connection.AddTrustAnchor(reinterpret_cast<const uint8_t*>(ca.data()), int32_t(ca.size())))
        return false;
    connection.SetUseSystemStore(false);
    connection.ticketCache = r->cache;
    bool connected = false;
    if (r->c->tls12) {
        // Straight to TLS 1.2, as after the fallback: no TLS 1.3 attempt first.
        int64_t startMs = 0;
        connected = connection.OpenDirect("127.0.0.1", r->port, "127.0.0.1", kTlsBenchTimeoutMs, &startMs) &&
                    connection.HandshakeTls12("127.0.0.1", kTlsBenchTimeoutMs);
        connection.usingTls12 = connection.established = connected;
    } else {
        connected = connection.SetCipherSuites(&r->c->suite, 1) &&
                    connection.Connect("127.0.0.1", r->port, kTlsBenchTimeoutMs);
    }
    if (!connected) return false;
    const int64_t wanted = TlsBenchExpected(*r->c);
    int64_t got = 0;
    while (got < wanted) {
        const int32_t n = connection.Read(buffer, kTlsBenchReadBuffer, kTlsBenchTimeoutMs);
        if (n <= 0) return false;
        got += n;
    }
    r->bytes += got;
    r->resumed += connection.pskAccepted ? 1 : 0;
    connection.Close();
    return true;
}

void TlsBenchOursClient(void* user) {
    auto* r = static_cast<TlsBenchOursRun*>(user);
    std::vector<uint8_t> buffer(kTlsBenchReadBuffer);
    for (int i = 0; i < r->connections && r->ok; ++i) r->ok = TlsBenchOursOne(r, buffer.data());
}

// libssl's client: the same connections on blocking sockets.
class TlsBenchLibssl {
public:
    explicit TlsBenchLibssl(const TlsBenchCase& c) : c_(c) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, TlsBenchPki::Get().Path("ca", c.key, ".pem").c_str(),
                                                   nullptr) != 1)
            return;
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
        const char* suite = c.suite == 0x1303 ? "TLS_CHACHA20_POLY1305_SHA256" : "TLS_AES_128_GCM_SHA256";
        ok_ = (c.tls12 ? SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION) == 1 &&
                             SSL_CTX_set_cipher_list(ctx_, "ECDHE-RSA-AES128-GCM-SHA256") == 1
                       : SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) == 1 &&
                             SSL_CTX_set_ciphersuites(ctx_, suite) == 1);
    }
    ~TlsBenchLibssl() {
        SSL_SESSION_free(session_);
        SSL_CTX_free(ctx_);
    }
    TlsBenchLibssl(const TlsBenchLibssl&) = delete;
    TlsBenchLibssl& operator=(const TlsBenchLibssl&) = delete;

    bool Run(uint16_t port, int connections, int64_t* bytes, int* resumed) {
        std::vector<char> buffer(kTlsBenchReadBuffer);
        for (int i = 0; i < connections; ++i)
            if (!One(port, buffer.data(), bytes, resumed)) return false;
        return true;
    }

private:
    bool One(uint16_t port, char* buffer, int64_t* bytes, int* resumed) {
        if (!ok_) return false;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = benchloopback::LoopbackAddress(port);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0) close(fd);
            return false;
        }
        TlsBenchNoDelay(fd);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        if (c_.resume && session_) SSL_set_session(ssl, session_);
        bool ok = SSL_connect(ssl) == 1;
        int64_t got = 0;
        while (ok && got < TlsBenchExpected(c_)) {
            const int n = SSL_read(ssl, buffer, kTlsBenchReadBuffer);
            ok = n > 0;
            got += ok ? n : 0;
        }
        if (ok) {
            *bytes += got;
            *resumed += SSL_session_reused(ssl) ? 1 : 0;
            if (c_.resume) {
                SSL_SESSION_free(session_);
                session_ = SSL_get1_session(ssl);
            }
            (void)SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
        return ok;
    }

    TlsBenchCase c_;
    SSL_CTX* ctx_ = nullptr;
    SSL_SESSION* session_ = nullptr;
    bool ok_ = false;
};

void TlsBenchRun(benchmark::State& state, bool ours, const TlsBenchCase& c) {
    TlsBenchServer& server = TlsBenchServerFor(c.key, c.tls12, c.bulk);
    if (server.Port() == 0) {
        state.SkipWithError("openssl is not installed, or the server did not start");
        return;
    }
    const int connections = c.bulk ? 1 : kTlsBenchHandshakes;
    VTlsTicketCache cache;
    TlsBenchLibssl libssl(c);
    int resumed = 0;
    // The first connection of a resumed case takes the ticket the timed ones use.
    if (c.resume) {
        int64_t ignored = 0;
        VEventLoop loop;
        TlsBenchOursRun warm{&loop, &c, server.Port(), 1, &cache};
        const bool warmed = ours ? benchhttp::RunCoroutine(&loop, TlsBenchOursClient, &warm) && warm.ok
                                 : libssl.Run(server.Port(), 1, &ignored, &resumed);
        if (!warmed) {
            state.SkipWithError("the first connection failed");
            return;
        }
    }
    benchhttp::Measure(state, connections, [&](int64_t* bytes) {
        if (!ours) return libssl.Run(server.Port(), connections, bytes, &resumed);
        VEventLoop loop;
        TlsBenchOursRun run{&loop, &c, server.Port(), connections, c.resume ? &cache : nullptr};
        const bool started = benchhttp::RunCoroutine(&loop, TlsBenchOursClient, &run);
        *bytes += run.bytes;
        resumed += run.resumed;
        return started && run.ok;
    });
    // A resumed case that fell back to full handshakes would time the wrong thing.
    const int64_t timed = int64_t(state.iterations()) * connections;
    if (c.resume && resumed < timed) state.SkipWithError("a connection was not resumed");
    if (!c.resume && resumed != 0) state.SkipWithError("a connection was resumed");
}

constexpr TlsBenchCase kTlsBenchRsa13{TlsBenchKey::kRsa, false, false, false, 0x1301};
constexpr TlsBenchCase kTlsBenchP256_13{TlsBenchKey::kP256, false, false, false, 0x1301};
constexpr TlsBenchCase kTlsBenchRsa13Resumed{TlsBenchKey::kRsa, false, false, true, 0x1301};
constexpr TlsBenchCase kTlsBenchAesBulk{TlsBenchKey::kRsa, false, true, false, 0x1301};
constexpr TlsBenchCase kTlsBenchChaChaBulk{TlsBenchKey::kRsa, false, true, false, 0x1303};
constexpr TlsBenchCase kTlsBenchRsa12{TlsBenchKey::kRsa, true, false, false, 0};
constexpr TlsBenchCase kTlsBenchBulk12{TlsBenchKey::kRsa, true, true, false, 0};

void BM_Tls13HandshakeRsa_Ours(benchmark::State& s) { TlsBenchRun(s, true, kTlsBenchRsa13); }
void BM_Tls13HandshakeRsa_Libssl(benchmark::State& s) { TlsBenchRun(s, false, kTlsBenchRsa13); }
void BM_Tls13HandshakeP256_Ours(benchmark::State& s) { TlsBenchRun(s, true, kTlsBenchP256_13); }
void BM_Tls13HandshakeP256_Libssl(benchmark::State& s) { TlsBenchRun(s, false, kTlsBenchP256_13); }
void BM_Tls13ResumedRsa_Ours(benchmark::State& s) { TlsBenchRun(s, true, kTlsBenchRsa13Resumed); }
void BM_Tls13ResumedRsa_Libssl(benchmark::State& s) { TlsBenchRun(s, false, kTlsBenchRsa13Resumed); }
void BM_Tls13ReadAes128Gcm256MiB_Ours(benchmark::State& s) { TlsBenchRun(s, true, kTlsBenchAesBulk); }
void BM_Tls13ReadAes128Gcm256MiB_Libssl(benchmark::State& s) { TlsBenchRun(s, false, kTlsBenchAesBulk); }
void BM_Tls13ReadChaCha256MiB_Ours(benchmark::State& s) { TlsBenchRun(s, true, kTlsBenchChaChaBulk); }
void BM_Tls13ReadChaCha256MiB_Libssl(benchmark::State& s) { TlsBenchRun(s, false, kTlsBenchChaChaBulk); }
void BM_Tls12HandshakeRsaP256_Ours(benchmark::State& s) { TlsBenchRun(s, true, kTlsBenchRsa12); }
void BM_Tls12HandshakeRsaP256_Libssl(benchmark::State& s) { TlsBenchRun(s, false, kTlsBenchRsa12); }
void BM_Tls12Read256MiB_Ours(benchmark::State& s) { TlsBenchRun(s, true, kTlsBenchBulk12); }
void BM_Tls12Read256MiB_Libssl(benchmark::State& s) { TlsBenchRun(s, false, kTlsBenchBulk12); }

}  // namespace

BENCHMARK(BM_Tls13HandshakeRsa_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls13HandshakeRsa_Libssl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls13HandshakeP256_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls13HandshakeP256_Libssl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls13ResumedRsa_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls13ResumedRsa_Libssl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls13ReadAes128Gcm256MiB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls13ReadAes128Gcm256MiB_Libssl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls13ReadChaCha256MiB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls13ReadChaCha256MiB_Libssl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls12HandshakeRsaP256_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls12HandshakeRsaP256_Libssl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls12Read256MiB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tls12Read256MiB_Libssl)->Unit(benchmark::kMillisecond)->UseRealTime();
