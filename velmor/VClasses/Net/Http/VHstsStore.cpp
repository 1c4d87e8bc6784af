/*
 * Keeps the hosts in an unsorted array whose first count_ slots are in use, and searches it
 * linearly. Store and Lookup pass the host through the same normalisation, so stored and queried
 * names compare byte for byte. The array stays dense because Remove fills a gap from the end,
 * which means an index is not stable across a removal.
 */
#include "Net/Http/VHstsStore.h"

#include "Async/VIpText.h"

#include <cstdint>
#include <cstring>

namespace {

// The host lower-cased, or false for a host that is never stored or matched: empty, with a port
// or brackets, or an IP literal.
bool HstsNormalise(const char* host, VString* out) {
    if (host == nullptr || host[0] == '\0') return false;
    if (std::strpbrk(host, ":[]") != nullptr) return false;
    if (VIsIpv4Literal(host) || VIsIpv6Literal(host)) return false;
    *out = VString(host);
    out->MakeLower();
    return !out->IsEmpty();
}

}  // namespace

int32_t VHstsStore::FindHost(const VString& host) const {
    for (int32_t i = 0; i < count_; ++i) {
        if (VString::Equals(entries_[i].host, host)) return i;
    }
    return -1;
}

void VHstsStore::Store(const char* host, int64_t maxAge, bool includeSubDomains, uint64_t now) {
    VString name;
    if (!HstsNormalise(host, &name)) return;
    int32_t index = FindHost(name);
    if (maxAge <= 0) {
        // An unknown host gives index -1, which Remove ignores.
        Remove(index);
        return;
    }
    const uint64_t age = uint64_t(maxAge);
    // Saturates instead of wrapping, so a huge max-age does not produce an expiry in the past.
    const uint64_t expiry = now > UINT64_MAX - age ? UINT64_MAX : now + age;
    if (index < 0) {
        if (count_ == kCapacity) {
            int32_t earliest = 0;
            for (int32_t i = 1; i < count_; ++i) {
                if (entries_[i].expiry < entries_[earliest].expiry) earliest = i;
            }
            Remove(earliest);
        }
        index = count_++;
        entries_[index].host = name;
    }
    entries_[index].expiry = expiry;
    entries_[index].includeSubDomains = includeSubDomains;
}

bool VHstsStore::Lookup(const char* host, uint64_t now) const {
    VString name;
    if (!HstsNormalise(host, &name)) return false;
    const int32_t n = name.Length();
    for (int32_t i = 0; i < count_; ++i) {
        const VHstsEntry& e = entries_[i];
        // Expired entries are skipped, not removed, as the lookup is const.
        if (e.expiry <= now) continue;
        if (VString::Equals(e.host, name)) return true;
        const int32_t m = e.host.Length();
        if (e.includeSubDomains && n >= m + 2 && name.CharAt(n - m - 1) == '.' &&
            std::memcmp(name.Data() + (n - m), e.host.Data(), size_t(m)) == 0) {
            return true;
        }
    }
    return false;
}

void VHstsStore::Remove(int32_t index) {
    if (index < 0 || index >= count_) return;
    --count_;
    if (index != count_) {
        entries_[index].host = entries_[count_].host;
        entries_[index].expiry = entries_[count_].expiry;
        entries_[index].includeSubDomains = entries_[count_].includeSubDomains;
    }
    entries_[count_] = VHstsEntry();
}
