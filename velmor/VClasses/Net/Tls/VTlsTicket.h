// One TLS 1.3 resumption ticket as the ticket cache keeps it. The resumption key is a secret: every
// way a ticket is emptied or destroyed wipes its 48 secret bytes.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

#include <cstdint>

class VTlsTicket {
public:
    static constexpr uint32_t kSecretCapacity = 48;

    VTlsTicket() = default;
    ~VTlsTicket() { Clear(); }
    // Tickets hold a secret: copies are made field by field where the cache means to make one.
    VTlsTicket(const VTlsTicket&) = delete;
    VTlsTicket& operator=(const VTlsTicket&) = delete;

    // Back to the empty ticket: secret zeroed, key and ticket released, numbers 0.
    void Clear();
    // Copies every field of the other ticket (the whole 48-byte secret area included).
    void CopyFrom(const VTlsTicket& other);

    VString key;  // lower-cased host (at most 255 bytes), ":", port in decimal
    VByteBuffer ticket;
    uint8_t secret[kSecretCapacity] = {};
    uint32_t secretLength = 0;  // 32 or 48
    uint16_t cipherSuite = 0;
    uint32_t lifetime = 0;  // seconds
    uint32_t ageAdd = 0;
    uint64_t issued = 0;  // monotonic milliseconds at store time
};
