// Hosts that asked for HTTPS with Strict-Transport-Security (RFC 6797), so that later plain
// requests to them (and, when asked, their subdomains) are upgraded. A fixed table of 256 hosts
// that evicts the earliest expiry when full; memory only, no clock of its own (callers pass
// VNowUnixSeconds), no lock (one client's loop uses it).
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

struct VHstsEntry {
    VString host;         // ASCII letters lower-cased, other bytes as received
    uint64_t expiry = 0;  // Unix seconds at which the entry stops counting
    bool includeSubDomains = false;
};

class VHstsStore {
public:
    static constexpr int32_t kCapacity = 256;

    VHstsStore() = default;

    // Records one answer: a max-age above 0 adds or refreshes the host, 0 or less removes it.
    // Empty hosts, hosts with ":", "[" or "]" and IP literals are ignored.
    void Store(const char* host, int64_t maxAge, bool includeSubDomains, uint64_t now);
    // True when requests to the host must use https.
    [[nodiscard]] bool Lookup(const char* host, uint64_t now) const;
    // Removes entry index (the last entry takes its slot); outside 0 to count − 1 it is ignored.
    void Remove(int32_t index);

    [[nodiscard]] int32_t Count() const { return count_; }
    [[nodiscard]] const VHstsEntry& Entry(int32_t index) const { return entries_[index]; }

private:
    [[nodiscard]] int32_t FindHost(const VString& host) const;

    VHstsEntry entries_[kCapacity];
    int32_t count_ = 0;
};
