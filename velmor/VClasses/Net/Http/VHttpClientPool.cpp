// The pool of parked plain connections: one kept connection per client, parked here when a
// request goes to another origin, taken back while it is fresh.
#include "Net/Http/VHttpClient.h"

#include "Async/VTcpSocket.h"
#include "Net/Http/VHttpTlsStream.h"

namespace {

// Closes what the slot holds and clears its origin. lastUsed and parkedAs stay as they were;
// FreePoolSlot stamps both anew before the slot is used again.
void HttpPoolEmpty(VHttpPoolSlot& slot) {
    if (slot.plain) {
        slot.plain->Close();
        delete slot.plain;
        slot.plain = nullptr;
    }
    delete slot.tls;
    slot.tls = nullptr;
    slot.host.Reset();
    slot.port = 0;
}

}  // namespace

bool VHttpClient::EnsurePool() {
    if (!pool_) pool_ = new VHttpPool;
    return pool_ != nullptr;
}

int32_t VHttpClient::FreePoolSlot() {
    if (!EnsurePool() || pool_->slotLimit <= 0) return -1;
    const int32_t limit = pool_->slotLimit < VHttpPool::kSlots ? pool_->slotLimit : VHttpPool::kSlots;
    int32_t chosen = -1, oldest = 0;
    // The first empty slot wins. With none, the lowest parkedAs is evicted: stamps 7, 4, 9 give up
    // slot 1.
    for (int32_t i = 0; i < limit && chosen < 0; ++i) {
        if (!pool_->slots[i].plain && !pool_->slots[i].tls) chosen = i;
        else if (pool_->slots[i].parkedAs < pool_->slots[oldest].parkedAs) oldest = i;
    }
    if (chosen < 0) {
        HttpPoolEmpty(pool_->slots[oldest]);
        chosen = oldest;
    }
    // Stamped as parked now: the caller parks a connection in it.
    pool_->slots[chosen].lastUsed = NowMs();
    // A running count keeps the parking order even when several fall in the same millisecond.
    pool_->slots[chosen].parkedAs = ++pool_->parkings;
    return chosen;
}

void VHttpClient::SelectPlainConnection(const VString& host, uint16_t port) {
    if (keptPlain_ && keptPlainPort_ == port && VString::Equals(keptPlainHost_, host)) return;
    if (keptPlain_) {
        const int32_t index = FreePoolSlot();
        if (index >= 0) {
            VHttpPoolSlot& slot = pool_->slots[index];
            slot.plain = keptPlain_;
            slot.host = keptPlainHost_;
            slot.port = keptPlainPort_;
            // The slot owns the socket now; without this null, CloseKept below would close and
            // delete it. When no slot was available the pointer stays set and CloseKept does just
            // that.
            keptPlain_ = nullptr;
        }
        CloseKept();
    }
    if (!pool_ || host.IsEmpty() || pool_->slotLimit <= 0 || pool_->noReuse) return;
    const int32_t limit = pool_->slotLimit < VHttpPool::kSlots ? pool_->slotLimit : VHttpPool::kSlots;
    const int64_t now = NowMs();
    for (int32_t i = 0; i < limit; ++i) {
        VHttpPoolSlot& slot = pool_->slots[i];
        if (!slot.plain || slot.port != port || !VString::Equals(slot.host, host)) continue;
        // An age equal to idleMs still counts as fresh, and an idleMs of 0 or less turns expiry
        // off. The scan goes on after a stale match because one origin can hold several slots.
        if (pool_->idleMs > 0 && now - slot.lastUsed > pool_->idleMs) {
            HttpPoolEmpty(slot);
            continue;
        }
        keptPlain_ = slot.plain;
        keptPlainHost_ = slot.host;
        keptPlainPort_ = slot.port;
        // Ownership is back with the client, so emptying this slot later cannot close the socket
        // in use.
        slot.plain = nullptr;
        slot.host.Reset();
        slot.port = 0;
        return;
    }
}

void VHttpClient::ClosePooled(const VString& host, uint16_t port) {
    if (!pool_) return;
    // Walks the whole array rather than the first slotLimit entries, so connections parked under a
    // higher limit are closed too.
    for (VHttpPoolSlot& slot : pool_->slots) {
        if ((slot.plain || slot.tls) && slot.port == port && VString::Equals(slot.host, host))
            HttpPoolEmpty(slot);
    }
}

void VHttpClient::CloseAll() {
    if (!pool_) return;
    for (VHttpPoolSlot& slot : pool_->slots) {
        HttpPoolEmpty(slot);
        slot.lastUsed = 0;
    }
}
