// VHttpTlsStream: a TLS connection seen through the connection interface of the response reader
// and the HTTP/2 driver. It owns the connection; the TLS library itself never sees the driver.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Net/Http/VHttp2Connection.h"

class VTlsConnection;

class VHttpTlsStream final : public VHttp2Connection {
public:
    // Takes ownership of connection.
    explicit VHttpTlsStream(VTlsConnection* connection) : tls_(connection) {}
    ~VHttpTlsStream() override;
    VHttpTlsStream(const VHttpTlsStream&) = delete;
    VHttpTlsStream& operator=(const VHttpTlsStream&) = delete;

    [[nodiscard]] int32_t Read(uint8_t* buffer, int32_t capacity, int32_t timeoutMs) override;
    [[nodiscard]] int32_t Write(const uint8_t* bytes, int32_t length) override;
    void Close() override;

    [[nodiscard]] VTlsConnection* Tls() const { return tls_; }

    VELMOR_HEAP_OPERATORS

private:
    VTlsConnection* tls_;
};
