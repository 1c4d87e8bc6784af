// VHttpSocketStream: a plain TCP socket seen through the connection interface the response
// reader and the HTTP/2 driver read and write, so that one reader serves plain and secure
// connections. The socket is borrowed.
#pragma once

#include "Net/Http/VHttp2Connection.h"

class VTcpSocket;

class VHttpSocketStream final : public VHttp2Connection {
public:
    explicit VHttpSocketStream(VTcpSocket* socket) : socket_(socket) {}

    [[nodiscard]] int32_t Read(uint8_t* buffer, int32_t capacity, int32_t timeoutMs) override;
    [[nodiscard]] int32_t Write(const uint8_t* bytes, int32_t length) override;
    void Close() override;

private:
    VTcpSocket* socket_;
};
