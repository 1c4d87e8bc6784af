/*
 * Passes reads, writes and closing on to the owned TLS connection, which the destructor closes and
 * deletes; a negative time-out is passed on as 0.
 */
#include "Net/Http/VHttpTlsStream.h"

#include "Net/Tls/VTlsConnection.h"

VHttpTlsStream::~VHttpTlsStream() {
    if (tls_) tls_->Close();
    delete tls_;
}

int32_t VHttpTlsStream::Read(uint8_t* buffer, int32_t capacity, int32_t timeoutMs) {
    return tls_->Read(buffer, capacity, uint32_t(timeoutMs < 0 ? 0 : timeoutMs));
}

int32_t VHttpTlsStream::Write(const uint8_t* bytes, int32_t length) { return tls_->Write(bytes, length); }

void VHttpTlsStream::Close() { tls_->Close(); }
