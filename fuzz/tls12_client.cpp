// The TLS 1.2 client handshake against a server whose every byte comes from the input. The input
// is a list of chunks, each a control byte (bits 0-1: a handshake record, an alert record, bytes
// sent as they are, a ChangeCipherSpec record), a 16-bit length and the content; the harness
// frames the records, sends everything over a socket pair, ends the stream, and runs the
// handshake until it gives up. The server's key-exchange signature covers our fresh random, so
// the inputs explore the first flight: framing, reassembly, message order and the readers.
#include "TlsFuzzPeer.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kTls12ClientFuzzMaxInput = 1 << 16;

struct Tls12ClientFuzzRun {
    VTlsConnection* connection;
    bool insecure;
};

void Tls12ClientFuzzHandshake(void* user) {
    auto* run = static_cast<Tls12ClientFuzzRun*>(user);
    VTlsConnection* c = run->connection;
    c->SetInsecure(run->insecure);
    const int32_t before = c->lastError;
    const bool done = c->HandshakeTls12("fuzz.test", 1000);
    // Nothing from this server can produce a valid signature over our random.
    if (done) std::abort();
    const int32_t after = c->lastError;
    if (after != before && after != 35 && after != 60 && after != 90) std::abort();
    c->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kTls12ClientFuzzMaxInput) return 0;
    const bool insecure = (data[0] & 1) != 0;
    std::vector<uint8_t> wire;
    size_t pos = 1;
    while (pos + 3 <= size) {
        const uint8_t control = data[pos];
        size_t length = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (length > size - pos) length = size - pos;
        static constexpr uint8_t kTypes[4] = {22, 21, 0, 20};
        const uint8_t type = kTypes[control & 3];
        if (type != 0) wire.insert(wire.end(), {type, 3, 3, uint8_t(length >> 8), uint8_t(length)});
        wire.insert(wire.end(), data + pos, data + pos + length);
        pos += length;
    }

    int fds[2];
    TlsFuzzQueue(wire, fds);
    VEventLoop loop;
    Tls12ClientFuzzRun run{nullptr, insecure};
    TlsFuzzRun(
        &loop, fds[0], [&](VTlsConnection* c) { run.connection = c; }, Tls12ClientFuzzHandshake, &run);
    close(fds[1]);
    return 0;
}
