/*
 * Keeps epoll registrations in a table indexed by descriptor and turns kernel reports into poll
 * events carrying the caller's user pointer. Add and Modify change the kernel set first and the
 * table only on success, so a refusal leaves the record as it was. Wait looks each report up in
 * that table and passes on only what the recorded interest lets through. Nothing here takes a
 * lock.
 */
#include "Async/VAfdPoller.h"

#include "Base/Platform/VSysPoll.h"

#include <cstring>

namespace {

// Only reading and writing are asked for; errors and hang-ups come always.
uint32_t Wanted(uint32_t interest) {
    return ((interest & kVPollReadable) ? kVSysPollIn : 0) | ((interest & kVPollWritable) ? kVSysPollOut : 0);
}

}  // namespace

VAfdPoller* VAfdPoller::Create() {
    const int32_t epoll = VSysEpollCreate();
    if (epoll < 0) return nullptr;
    VAfdPoller* poller = new VAfdPoller;
    if (!poller) {
        VSysCloseDescriptor(epoll);
        return nullptr;
    }
    poller->epoll_ = epoll;
    return poller;
}

void VAfdPoller::Destroy(VAfdPoller* poller) { delete poller; }

VAfdPoller::~VAfdPoller() {
    // Closes the epoll instance only; the registered descriptors stay open and belong to the
    // caller.
    VSysCloseDescriptor(epoll_);
    VFree(entries_);
}

VAfdPoller::Entry* VAfdPoller::Find(int32_t descriptor) const {
    // The sign is tested first, since a negative number cast to unsigned would be a huge index.
    if (descriptor < 0 || uint32_t(descriptor) >= capacity_ || !entries_[descriptor].used) return nullptr;
    return &entries_[descriptor];
}

bool VAfdPoller::Add(int32_t descriptor, uint32_t interest, void* user) {
    if (descriptor < 0 || Find(descriptor)) return false;
    if (uint32_t(descriptor) >= capacity_) {
        // Doubles until the descriptor is a valid index: with an empty table, descriptor 200 takes
        // 64 to 128 to 256, while descriptor 64 itself needs 128.
        uint32_t grown = capacity_ ? capacity_ : 64;
        while (grown <= uint32_t(descriptor)) grown *= 2;
        auto* bigger = static_cast<Entry*>(VRealloc(entries_, uint64_t(grown) * sizeof(Entry)));
        if (!bigger) return false;
        // Find reads the used flag of every slot below capacity_, so the new part must start out
        // as unused.
        std::memset(bigger + capacity_, 0, uint64_t(grown - capacity_) * sizeof(Entry));
        entries_ = bigger;
        capacity_ = grown;
    }
    if (!VSysEpollAdd(epoll_, descriptor, Wanted(interest), uint64_t(descriptor))) return false;
    entries_[descriptor] = Entry{user, interest, true};
    ++count_;
    return true;
}

bool VAfdPoller::Remove(int32_t descriptor) {
    Entry* entry = Find(descriptor);
    if (!entry) return false;
    // A descriptor closed before its removal has left the epoll set already; the record goes
    // either way.
    VSysEpollRemove(epoll_, descriptor);
    *entry = Entry{};
    --count_;
    return true;
}

bool VAfdPoller::Modify(int32_t descriptor, uint32_t interest, void* user) {
    Entry* entry = Find(descriptor);
    if (!entry) return false;
    if (!VSysEpollModify(epoll_, descriptor, Wanted(interest), uint64_t(descriptor))) return false;
    entry->interest = interest;
    entry->user = user;
    return true;
}

int32_t VAfdPoller::Wait(VPollEvent* events, int32_t maximum, int32_t timeoutMs) {
    constexpr int32_t kMost = 64;
    if (!events || maximum <= 0) return -1;
    VSysEpollEvent got[kMost];
    const int32_t n = VSysEpollWait(epoll_, got, maximum < kMost ? maximum : kMost, timeoutMs);
    if (n <= 0) return n;
    int32_t written = 0;
    for (int32_t i = 0; i < n; ++i) {
        // The descriptor was stored as the event's data by Add or Modify and is the key back to
        // its record.
        const Entry* entry = Find(int32_t(got[i].data));
        if (!entry) continue;
        const uint32_t bits = VPollEventBits(got[i].revents, entry->interest);
        // Reports with no bits left are dropped, so the result may be smaller than n, and even 0
        // without a time-out.
        if (bits) events[written++] = VPollEvent{-1, bits, entry->user};
    }
    return written;
}
