/*
 * Keeps tickets in the first count_ slots of a fixed array, found by a linear search on the
 * lower-cased host and port. Store checks and copies its input before it touches a slot, then
 * reuses the slot of the same key or appends one. Take copies a ticket out and removes it, and
 * RemoveAt closes the gap so that the used slots stay contiguous.
 */
#include "Net/Tls/VTlsTicketCache.h"

#include "Base/Memory/VMemory.h"

#include <cstring>

namespace {

// "host:port" with the host's ASCII letters lower-cased and cut to its first 255 bytes.
VString TicketKey(const char* host, uint16_t port) {
    size_t n = std::strlen(host);
    if (n > VTlsTicketCache::kMaxHostKeyBytes) n = VTlsTicketCache::kMaxHostKeyBytes;
    VString key(host, int32_t(n));
    key.MakeLower();
    key.AppendChar(':');
    key.Append(VString::FromUInt(port));
    return key;
}

}  // namespace

VTlsTicketCache::~VTlsTicketCache() {
    for (VTlsTicket& slot : slots_) slot.Clear();
}

bool VTlsTicketCache::Store(const char* host, uint16_t port, const uint8_t* ticketBytes, size_t ticketLength,
                            const uint8_t* secretBytes, uint32_t secretLength, uint16_t cipherSuite,
                            uint32_t lifetime, uint32_t ageAdd, uint64_t nowMs) {
    if (host == nullptr || host[0] == '\0' || ticketBytes == nullptr) return false;
    if (ticketLength < 1 || ticketLength > kMaxTicketBytes) return false;
    if (secretBytes == nullptr || (secretLength != 32 && secretLength != 48)) return false;
    if (lifetime < 1 || lifetime > kMaxLifetimeSeconds) return false;
    VByteBuffer copy = VByteBuffer::FromBytes(ticketBytes, uint32_t(ticketLength));
    // A short copy means the allocation failed; leaving before any slot is changed or evicted
    // keeps the cache as it was.
    if (copy.Size() != ticketLength) return false;

    VString key = TicketKey(host, port);
    int32_t index = Find(key);
    if (index < 0) {
        if (count_ == kCapacity) {
            int32_t oldest = 0;
            for (int32_t i = 1; i < count_; ++i) {
                if (slots_[i].issued < slots_[oldest].issued) oldest = i;
            }
            // Brings the count from 32 to 31, so the new ticket goes into slot 31.
            RemoveAt(oldest);
        }
        index = count_++;
    }
    VTlsTicket& slot = slots_[index];
    slot.key = key;
    slot.ticket = copy;
    // A 32-byte secret replacing a 48-byte one would otherwise leave 16 old bytes behind.
    VSecureZero(slot.secret, sizeof slot.secret);
    std::memcpy(slot.secret, secretBytes, secretLength);
    slot.secretLength = secretLength;
    slot.cipherSuite = cipherSuite;
    slot.lifetime = lifetime;
    slot.ageAdd = ageAdd;
    slot.issued = nowMs;
    return true;
}

bool VTlsTicketCache::Take(const char* host, uint16_t port, uint64_t nowMs, VTlsTicket* out) {
    if (host == nullptr || out == nullptr) return false;
    const int32_t index = Find(TicketKey(host, port));
    if (index < 0) return false;
    const VTlsTicket& slot = slots_[index];
    // The test against issued comes first because the unsigned subtraction would wrap. A lifetime
    // of 2 seconds is usable at an age of 1999 ms, not at 2000.
    const bool usable = slot.secretLength != 0 && slot.lifetime != 0 && nowMs >= slot.issued &&
                        nowMs - slot.issued < uint64_t(slot.lifetime) * 1000;
    // Must precede RemoveAt, which overwrites the slot that this reference points to.
    if (usable) out->CopyFrom(slot);
    RemoveAt(index);
    return usable;
}

int32_t VTlsTicketCache::Find(const VString& key) const {
    for (int32_t i = 0; i < count_; ++i) {
        if (VString::Equals(slots_[i].key, key)) return i;
    }
    return -1;
}

void VTlsTicketCache::RemoveAt(int32_t index) {
    if (index < 0 || index >= count_) return;
    for (int32_t i = index; i + 1 < count_; ++i) slots_[i].CopyFrom(slots_[i + 1]);
    // After the shift the last slot still holds a duplicate secret, so it is wiped before it
    // leaves the used range.
    slots_[count_ - 1].Clear();
    --count_;
}
