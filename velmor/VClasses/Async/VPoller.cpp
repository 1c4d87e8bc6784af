/*
 * Serves readiness waits in one of two ways: while backend_ is set each call is passed on to it,
 * otherwise a linked list of registrations is turned into a pollfd array at every wait. The mode
 * is picked at creation and can change once afterwards, from backend to list, when the backend
 * refuses a descriptor while it holds none. The user value stored at registration is what a wait
 * hands back.
 */
#include "Async/VPoller.h"

#include "Async/VAfdPoller.h"
#include "Async/VNetInit.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Platform/VSysEnv.h"
#include "Base/Platform/VSysPoll.h"

#include <cstring>

namespace {

constexpr int32_t kPollerStackEntries = 32;

}  // namespace

VPoller* VPoller::Create() {
    VPoller* poller = new VPoller;
    if (!poller) return nullptr;
    (void)VWinsockInit();
    const char* value = VGetEnv("VELMOR_IO_BACKEND");
    const size_t length = value ? std::strlen(value) : 0;
    // Also replaces null, which strcmp must not be given.
    if (length < 1 || length > 15) value = "";
    if (std::strcmp(value, "select") == 0) return poller;
    poller->backend_ = VAfdPoller::Create();
    if (!poller->backend_ && std::strcmp(value, "iocp") == 0) {
        delete poller;
        return nullptr;
    }
    return poller;
}

void VPoller::Destroy(VPoller* poller) { delete poller; }

VPoller::~VPoller() {
    VAfdPoller::Destroy(backend_);
    while (listed_) {
        Listed* next = listed_->next;
        VFree(listed_);
        listed_ = next;
    }
    VFree(cached_);
}

bool VPoller::Add(VPoller* poller, int32_t descriptor, uint32_t interest, void* user) {
    if (!poller || descriptor < 0) return false;
    if (poller->backend_) {
        if (poller->backend_->Add(descriptor, interest, user)) return true;
        // With descriptors already in the backend a refusal is final, since a switch to list mode
        // would lose them.
        if (poller->backend_->Count() > 0) return false;
        // The backend refused its very first descriptor: list mode from now on.
        VAfdPoller::Destroy(poller->backend_);
        poller->backend_ = nullptr;
    }
    if (poller->listedCount_ >= kMaxListed) return false;
    auto* entry = static_cast<Listed*>(VMalloc(sizeof(Listed)));
    if (!entry) return false;
    *entry = Listed{descriptor, interest, user, poller->listed_};
    // Duplicates are not looked for: a descriptor added twice has two entries, and Remove and
    // Modify act on the newer one, which is nearer the head.
    poller->listed_ = entry;
    ++poller->listedCount_;
    return true;
}

bool VPoller::Remove(VPoller* poller, int32_t descriptor) {
    if (!poller || descriptor < 0) return false;
    if (poller->backend_) return poller->backend_->Remove(descriptor);
    // link points at the pointer that leads to the entry, so the head and a middle entry are
    // unlinked alike.
    for (Listed** link = &poller->listed_; *link; link = &(*link)->next) {
        if ((*link)->descriptor != descriptor) continue;
        Listed* gone = *link;
        *link = gone->next;
        VFree(gone);
        --poller->listedCount_;
        return true;
    }
    return false;
}

bool VPoller::Modify(VPoller* poller, int32_t descriptor, uint32_t interest, void* user) {
    if (!poller || descriptor < 0) return false;
    if (poller->backend_) return poller->backend_->Modify(descriptor, interest, user);
    for (Listed* entry = poller->listed_; entry; entry = entry->next) {
        if (entry->descriptor != descriptor) continue;
        entry->interest = interest;
        entry->user = user;
        return true;
    }
    return false;
}

int32_t VPoller::Wait(VPoller* poller, VPollEvent* events, int32_t maximum, int32_t timeoutMs) {
    if (!poller || !events || maximum <= 0) return -1;
    if (poller->backend_) return poller->backend_->Wait(events, maximum, timeoutMs);
    return poller->WaitListed(events, maximum, timeoutMs);
}

int32_t VPoller::WaitListed(VPollEvent* events, int32_t maximum, int32_t timeoutMs) {
    // Nothing could ever end an unlimited wait here, so it fails; a finite one sleeps out its
    // time.
    if (listedCount_ == 0) {
        if (timeoutMs == 0) return 0;
        if (timeoutMs < 0) return -1;
        VSysSleep(timeoutMs);
        return 0;
    }
    VSysPollFd onStack[kPollerStackEntries];
    Listed* fromStack[kPollerStackEntries];
    VSysPollFd* fds = onStack;
    Listed** from = fromStack;
    if (listedCount_ > kPollerStackEntries) {
        if (cachedCapacity_ < listedCount_) {
            // Doubles from at least 128, so 200 entries give 256. The old contents need no copying
            // because both arrays are refilled at every wait.
            int32_t capacity = cachedCapacity_ > 128 ? cachedCapacity_ : 128;
            while (capacity < listedCount_) capacity *= 2;
            if (capacity > kMaxListed) capacity = kMaxListed;
            const uint64_t bytes = uint64_t(capacity) * (sizeof(VSysPollFd) + sizeof(Listed*));
            auto* grown = static_cast<VSysPollFd*>(VMalloc(bytes));
            if (!grown) return -1;
            VFree(cached_);
            cached_ = grown;
            cachedCapacity_ = capacity;
        }
        fds = cached_;
        // The entry pointers start behind the full capacity, not behind the entries in use, which
        // matches the size allocated above.
        from = reinterpret_cast<Listed**>(cached_ + cachedCapacity_);
    }
    int32_t n = 0;
    for (Listed* entry = listed_; entry; entry = entry->next, ++n) {
        int16_t wanted = 0;
        if (entry->interest & kVPollReadable) wanted |= int16_t(kVSysPollIn);
        if (entry->interest & kVPollWritable) wanted |= int16_t(kVSysPollOut);
        fds[n] = VSysPollFd{entry->descriptor, wanted, 0};
        from[n] = entry;
    }
    const int32_t ready = VSysPoll(fds, uint32_t(n), timeoutMs);
    if (ready <= 0) return ready;
    int32_t written = 0;
    // Reports beyond maximum are left out; poll gives them again at the next wait if they still
    // hold.
    for (int32_t i = 0; i < n && written < maximum; ++i) {
        if (fds[i].revents == 0) continue;
        const uint32_t bits = VPollEventBits(uint16_t(fds[i].revents), from[i]->interest);
        if (bits) events[written++] = VPollEvent{-1, bits, from[i]->user};
    }
    return written;
}
