// Alternative services that origins advertise in Alt-Svc headers (RFC 7838), kept so that a later
// HTTPS request to the origin can go to an advertised HTTP/2 endpoint. 128 entries, the earliest
// expiry evicted when full; memory only, no clock of its own (callers pass VNowUnixSeconds), no
// lock (one client's loop uses it).
#pragma once

#include "Base/String/VString.h"

#include <cstddef>
#include <cstdint>

struct VAltSvcEntry {
    VString origin;      // origin host lower-cased, ":", origin port in decimal
    VString protocolId;  // ALPN id as written in the header
    VString host;        // lower-cased; the origin's host when the header gave none
    uint16_t port = 0;
    uint64_t expiry = 0;   // Unix seconds
    bool persist = false;  // recorded only
};

// One alternative as parsed from a header.
struct VAltSvcAlternative {
    VString protocolId;
    VString host;  // as written, possibly empty
    uint16_t port = 0;
    uint32_t maxAge = 86400;
    bool persist = false;
};

class VAltSvcCache {
public:
    static constexpr int32_t kCapacity = 128;
    static constexpr int32_t kMaxAlternativesPerHeader = 16;
    static constexpr uint32_t kDefaultMaxAge = 86400;

    VAltSvcCache() = default;

    // Applies one Alt-Svc value for the origin: "clear" forgets the origin's entries, a value with
    // at least one valid alternative replaces them, anything else changes nothing.
    void StoreHeader(const char* originHost, uint16_t originPort, const char* value, uint64_t now);
    // The first live entry of the origin with the wanted protocol id, else its first live entry of
    // any protocol. Each output is filled only when given.
    [[nodiscard]] bool Lookup(const char* originHost, uint16_t originPort, const char* wantedProtocolId,
                              VString* outProtocolId, VString* outHost, uint16_t* outPort,
                              uint64_t now) const;

    // Parses up to capacity alternatives of a value into the array; malformed ones are skipped.
    // Sets *clear (when given) for the value "clear".
    [[nodiscard]] static int32_t ParseHeader(const char* value, VAltSvcAlternative* out, int32_t capacity,
                                             bool* clear);
    // Parses one alternative: protocol-id="host:port" followed by parameters.
    [[nodiscard]] static bool ParseAlternative(const char* text, size_t length, VAltSvcAlternative* out);

    [[nodiscard]] int32_t Count() const { return count_; }
    [[nodiscard]] const VAltSvcEntry& Entry(int32_t index) const { return entries_[index]; }

private:
    void RemoveAt(int32_t index);

    VAltSvcEntry entries_[kCapacity];
    int32_t count_ = 0;
};
