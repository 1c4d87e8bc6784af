/*
 * Forwards the connection interface to a borrowed socket, turning a negative time-out into 0 and a
 * Send result of 0 or less into -1.
 */
#include "Net/Http/VHttpSocketStream.h"

#include "Async/VTcpSocket.h"

int32_t VHttpSocketStream::Read(uint8_t* buffer, int32_t capacity, int32_t timeoutMs) {
    return socket_->Recv(buffer, capacity, uint32_t(timeoutMs < 0 ? 0 : timeoutMs));
}

int32_t VHttpSocketStream::Write(const uint8_t* bytes, int32_t length) {
    const int32_t sent = socket_->Send(bytes, length);
    return sent == length ? length : (sent > 0 ? sent : -1);
}

void VHttpSocketStream::Close() { socket_->Close(); }
