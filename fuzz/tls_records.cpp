// Post-handshake traffic of an established TLS 1.3 connection. The input is a list of inner
// plaintexts, each a control byte (bits 0-1: handshake, alert, application data or an unknown
// type), a 16-bit length and the content. The harness seals each one with
// the connection's fixed keys, sends them over a socket pair, and reads until the connection ends.
// Reads must return no more than asked, and nothing once the connection has ended.
#include "Net/Tls/VTlsTicketCache.h"
#include "Net/Tls/VTlsRecord.h"
#include "TlsFuzzPeer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kTlsRecordsFuzzMaxInput = 1 << 14;

struct TlsRecordsFuzzRun {
    VTlsConnection* connection;
};

void TlsRecordsFuzzRead(void* user) {
    VTlsConnection* c = static_cast<TlsRecordsFuzzRun*>(user)->connection;
    uint8_t buffer[700];
    for (int32_t round = 0; round < 4096; ++round) {
        const int32_t capacity = 1 + round % int32_t(sizeof buffer);
        const int32_t n = c->Read(buffer, capacity, 0);
        if (n > capacity) std::abort();
        if (n <= 0) {
            if (c->closed && c->Read(buffer, 1, 0) != -1) std::abort();
            break;
        }
    }
    c->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kTlsRecordsFuzzMaxInput) return 0;
    uint8_t serverKey[16], serverIv[12];
    for (int i = 0; i < 16; ++i) serverKey[i] = uint8_t(0x40 + i);
    for (int i = 0; i < 12; ++i) serverIv[i] = uint8_t(0x80 + i);

    std::vector<uint8_t> wire;
    uint64_t sequence = 0;
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t control = data[pos];
        size_t length = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (length > size - pos) length = size - pos;
        static constexpr uint8_t kTypes[4] = {22, 21, 23, 24};
        std::vector<uint8_t> record(length + VTlsRecord::kOverhead);
        int32_t recordLength = 0;
        std::vector<uint8_t> content(data + pos, data + pos + length);
        pos += length;
        if (!VTlsRecord::SealAes128Gcm(serverKey, serverIv, sequence++, kTypes[control & 3], content.data(),
                                       int32_t(content.size()), record.data(), &recordLength))
            continue;
        wire.insert(wire.end(), record.begin(), record.begin() + recordLength);
    }

    int fds[2];
    TlsFuzzQueue(wire, fds);
    VEventLoop loop;
    VTlsTicketCache cache;
    TlsRecordsFuzzRun run{nullptr};
    TlsFuzzRun(
        &loop, fds[0],
        [&](VTlsConnection* c) {
            run.connection = c;
            c->established = true;
            c->suite = 0x1301;
            c->ticketCache = &cache;
            c->serverName = "fuzz.test";
            c->port = 443;
            c->hasResumptionSecret = true;
            std::memcpy(c->serverWriteKey, serverKey, 16);
            std::memcpy(c->serverWriteIv, serverIv, 12);
            for (int i = 0; i < 32; ++i) c->serverTrafficSecret[i] = c->clientTrafficSecret[i] = uint8_t(i);
        },
        TlsRecordsFuzzRead, &run);
    close(fds[1]);
    return 0;
}
