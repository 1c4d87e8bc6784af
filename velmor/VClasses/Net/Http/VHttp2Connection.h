// VHttp2Connection: the three operations the HTTP/2 driver needs from the connection it runs on.
// The driver never sees the transport behind it, so the secure connection is wrapped by an
// adapter here rather than the secure layer knowing about the driver.
#pragma once

#include <cstdint>

class VHttp2Connection {
public:
    virtual ~VHttp2Connection() = default;

    // From a coroutine: bytes read (> 0), 0 when the peer closed, or a negative code (-2 timed
    // out, -51 a bad record or an alert from the peer, other values failures).
    [[nodiscard]] virtual int32_t Read(uint8_t* buffer, int32_t capacity, int32_t timeoutMs) = 0;
    // From a coroutine: length once every byte is handed on, 0 or less on failure.
    [[nodiscard]] virtual int32_t Write(const uint8_t* bytes, int32_t length) = 0;
    virtual void Close() = 0;
};
