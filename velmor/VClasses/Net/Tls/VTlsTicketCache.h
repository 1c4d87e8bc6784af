// TLS 1.3 resumption tickets kept per host and port, each handed out at most once. The TLS client
// stores a ticket after NewSessionTicket (now = VSysMonotonicMs) and takes one when it builds a
// ClientHello; taking always removes the ticket, usable or not. 32 keys at most: a new key beyond
// that evicts the ticket issued first. No lock: one thread uses a cache.
#pragma once

#include "Net/Tls/VTlsTicket.h"

#include <cstddef>
#include <cstdint>

class VTlsTicketCache {
public:
    static constexpr int32_t kCapacity = 32;
    static constexpr size_t kMaxTicketBytes = 4096;
    static constexpr uint32_t kMaxLifetimeSeconds = 604800;  // seven days (RFC 8446 section 4.6.1)
    static constexpr size_t kMaxHostKeyBytes = 255;

    VTlsTicketCache() = default;
    ~VTlsTicketCache();
    VTlsTicketCache(const VTlsTicketCache&) = delete;
    VTlsTicketCache& operator=(const VTlsTicketCache&) = delete;

    // Stores or replaces the ticket of host:port. Refused (false, cache unchanged) for a null or
    // empty host, a null ticket or one not of 1 to 4096 bytes, a null secret or one not of 32 or 48
    // bytes, or a lifetime not of 1 to 604800 seconds.
    [[nodiscard]] bool Store(const char* host, uint16_t port, const uint8_t* ticketBytes, size_t ticketLength,
                             const uint8_t* secretBytes, uint32_t secretLength, uint16_t cipherSuite,
                             uint32_t lifetime, uint32_t ageAdd, uint64_t nowMs);
    // Removes the ticket of host:port and copies it to out when it is still usable (issued no later
    // than now and less than lifetime × 1000 ms ago).
    [[nodiscard]] bool Take(const char* host, uint16_t port, uint64_t nowMs, VTlsTicket* out);
    // The slot holding exactly this key, or -1.
    [[nodiscard]] int32_t Find(const VString& key) const;
    // Removes slot index, keeping the order of the rest; outside the used slots nothing happens.
    void RemoveAt(int32_t index);

    [[nodiscard]] int32_t Count() const { return count_; }
    // Test hook: any of the 32 slots, used or freed, so tests can see that secrets were wiped.
    [[nodiscard]] const VTlsTicket& SlotForTest(int32_t index) const { return slots_[index]; }

private:
    VTlsTicket slots_[kCapacity];
    int32_t count_ = 0;
};
