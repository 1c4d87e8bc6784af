// Fuzzes the HTTP/1.1 response side. The input is what a server sends: it is parsed as a header
// block, each of its lines as a chunk-size line, read from memory by the secure side's reader
// (through the connection interface, cut into pieces of a size the input picks), and then served
// on a loopback connection to one plain exchange with content decoding on. Whatever comes back must be
// consistent: a body never larger than the limit, a status of three digits or the failure the reader reports.
#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"
#include "Net/Http/VHttp2Connection.h"
#include "Net/Http/VHttpClient.h"
#include "Net/Http/VHttpText.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kHttp1FuzzMaxInput = 1 << 16;  // fits a loopback send buffer whole
constexpr int64_t kHttp1FuzzMaxBody = 1 << 20;

// One listener on 127.0.0.1 for the whole run; its port is the fuzzed server.
int Http1FuzzListener(uint16_t* port) {
    static int listener = -1;
    static uint16_t listenPort = 0;
    if (listener < 0) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 16) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        listenPort = ntohs(address.sin_port);
    }
    *port = listenPort;
    return listener;
}

// The input as a connection: pieces of at most piece bytes, then the peer's close.
class Http1FuzzMemory final : public VHttp2Connection {
public:
    Http1FuzzMemory(const uint8_t* data, size_t size, int32_t piece)
        : data_(data), size_(size), piece_(piece) {}
    int32_t Read(uint8_t* buffer, int32_t capacity, int32_t) override {
        size_t n = size_ - at_;
        if (n > size_t(capacity)) n = size_t(capacity);
        if (n > size_t(piece_)) n = size_t(piece_);
        if (n > 0) std::memcpy(buffer, data_ + at_, n);
        at_ += n;
        return int32_t(n);
    }
    int32_t Write(const uint8_t*, int32_t length) override { return length; }
    void Close() override {}

private:
    const uint8_t* data_;
    size_t size_;
    int32_t piece_;
    size_t at_ = 0;
};

struct Http1FuzzRun {
    VEventLoop* loop;
    int listener;
    std::string url;
    const uint8_t* data;
    size_t size;
    bool clientDone = false;
    int served = -1;
};

// The server: accept the one connection, send the input, end the sending side, and keep the
// connection open until the client is done so that no reset cuts what it has not read.
void Http1FuzzServe(void* user) {
    auto* run = static_cast<Http1FuzzRun*>(user);
    int fd = -1;
    while ((fd = accept4(run->listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && !run->clientDone)
        (void)VSleep(1);
    if (fd < 0) return;
    size_t sent = 0;
    while (sent < run->size) {
        const ssize_t n = send(fd, run->data + sent, run->size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    shutdown(fd, SHUT_WR);
    run->served = fd;
}

void Http1FuzzClient(void* user) {
    auto* run = static_cast<Http1FuzzRun*>(user);
    VHttpClient client(run->loop);
    client.decodeContent = 1;
    client.maxBody = kHttp1FuzzMaxBody;
    VHttpResponse response;
    // The exchange alone: no redirect may take the client anywhere the input names.
    const bool ok =
        client.ExchangePlain("GET", run->url.c_str(), nullptr, 0, nullptr, nullptr, nullptr, &response, 4000);
    if (ok && (response.status < 0 || response.status > 999)) std::abort();
    if (int64_t(response.body.Size()) > kHttp1FuzzMaxBody) std::abort();
    run->clientDone = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kHttp1FuzzMaxInput) return 0;
    const char* text = reinterpret_cast<const char*>(data);

    VHttpResponse parsed;
    bool error = false;
    VHttpClient::ParseResponseHeaders(text, int32_t(size), &parsed, &error);
    if (error && parsed.contentLength != -1) std::abort();
    size_t lineStart = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\n') {
            const int64_t chunk = VHttpParseChunkSize(text + lineStart, int32_t(i - lineStart));
            if (chunk < -1 || chunk > 0x7FFFFFFD) std::abort();
            lineStart = i + 1;
        }
    }
    (void)VHttpParseStatusCode(text, int32_t(size));

    {
        VEventLoop loop;
        VHttpClient client(&loop);
        client.decodeContent = 1;
        client.maxBody = kHttp1FuzzMaxBody;
        Http1FuzzMemory connection(data, size, size > 0 ? 1 + data[0] % 64 : 1);
        VHttpResponse response;
        bool close = false;
        const bool ok = client.ReadResponse(&connection, &response, 1000, &close, "GET");
        if (ok && (response.status < 0 || response.status > 999)) std::abort();
        if (int64_t(response.body.Size()) > kHttp1FuzzMaxBody) std::abort();
        if (!ok && !close) std::abort();
    }

    uint16_t port = 0;
    const int listener = Http1FuzzListener(&port);
    VEventLoop loop;
    Http1FuzzRun run{&loop, listener, "http://127.0.0.1:" + std::to_string(port) + "/", data, size};
    {
        VScheduler scheduler(&loop);
        if (!scheduler.Spawn(Http1FuzzServe, &run, 0x40000) ||
            !scheduler.Spawn(Http1FuzzClient, &run, 0x40000))
            std::abort();
        while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
    }
    if (run.served >= 0) close(run.served);
    return 0;
}
