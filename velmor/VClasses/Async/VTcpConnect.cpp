// Connecting a VTcpSocket: name resolution under half of the budget, the interleaved address
// order with the preferred family first, staggered attempts (VConnectRace) and single attempts.
#include "Async/VConnectRace.h"
#include "Async/VDnsQuery.h"
#include "Async/VError.h"
#include "Async/VEventLoop.h"
#include "Async/VPollEvent.h"
#include "Async/VTcpSocket.h"
#include "Async/VTcpSocketInternal.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Platform/VSysSocket.h"

#include <cerrno>

namespace {

// Test hooks shared by all sockets of the process; with no clock set, NowMs reads the monotonic
// system clock.
VTcpSocket::ClockFunction g_connectClock = nullptr;
VTcpSocket::AttemptObserver g_attemptObserver = nullptr;
void* g_attemptObserverUser = nullptr;

// A local path is refused whatever the family; a family value other than the two constants admits
// both IPv4 and IPv6.
bool AllowedByFamily(const VSocketAddress& address, int32_t family) {
    if (address.kind != VSocketAddress::kKindIpv4 && address.kind != VSocketAddress::kKindIpv6) return false;
    if (family == VTcpSocket::kFamilyIpv4) return address.kind == VSocketAddress::kKindIpv4;
    if (family == VTcpSocket::kFamilyIpv6) return address.kind == VSocketAddress::kKindIpv6;
    return true;
}

// Alternates the families, the preferred one first, each in resolver order; the rest of the
// longer family follows once the other runs out.
int32_t InterleaveFamilies(const VSocketAddress* input, int32_t count, uint8_t preferred,
                           VSocketAddress* output) {
    // Each cursor scans the whole input and skips the other family. With IPv6 preferred, the input
    // 4a 4b 6a 6b 6c comes out as 6a 4a 6b 4b 6c.
    int32_t taken = 0;
    int32_t nextPreferred = 0;
    int32_t nextOther = 0;
    bool preferredTurn = true;
    while (taken < count) {
        int32_t* const cursor = preferredTurn ? &nextPreferred : &nextOther;
        while (*cursor < count && (input[*cursor].kind == preferred) != preferredTurn) ++*cursor;
        if (*cursor < count) output[taken++] = input[(*cursor)++];
        else if ((preferredTurn ? nextOther : nextPreferred) >= count) break;
        preferredTurn = !preferredTurn;
    }
    return taken;
}

}  // namespace

void VTcpSocket::SetClockForTesting(ClockFunction clock) { g_connectClock = clock; }

void VTcpSocket::SetAttemptObserverForTesting(AttemptObserver observer, void* user) {
    g_attemptObserver = observer;
    g_attemptObserverUser = user;
}

uint64_t VTcpSocket::NowMs() { return g_connectClock ? g_connectClock() : uint64_t(VSysMonotonicMs()); }

void VTcpSocket::NotifyAttempt(const VSocketAddress& address) {
    if (g_attemptObserver) g_attemptObserver(address, g_attemptObserverUser);
}

// Resolves the host, orders the result and leaves the connecting to ConnectAddress or
// ConnectAddresses. It must run in a coroutine. With 5000 ms, resolution may take 2500; if it
// needs only 300, the connection gets the remaining 4700.
bool VTcpSocket::Connect(const char* host, uint16_t port, uint32_t timeoutMs) {
    VCoroutine* const coroutine = VCoroutine::Current();
    if (!host || !coroutine || VCoroutineWaiter::IsCancelled(coroutine)) return false;
    if (!WithinDeadlineBudget(&timeoutMs)) {
        error_ = kVErrTimedOut;
        status_ = kStatusTimedOut;
        return false;
    }
    const uint64_t start = NowMs();
    const uint64_t deadline = timeoutMs > 0 ? start + timeoutMs : 0;
    // A time of 0 stands for no limit, so half of 1 ms, which rounds to 0, is raised to 1.
    const uint32_t resolveBudget = timeoutMs > 0 ? (timeoutMs / 2 > 0 ? timeoutMs / 2 : 1) : 0;

    VSocketAddress addresses[kMaxAddresses];
    VDnsQuery query(loop_);
    const int32_t count = query.Resolve(host, addresses, kMaxAddresses, family_, resolveBudget);
    const uint64_t resolved = NowMs();
    resolveTimeMs_ = int32_t(resolved - start);
    if (count <= 0) {
        status_ = kStatusNotResolved;
        return false;
    }
    uint32_t budget = 0;
    if (deadline != 0) {
        // Equality counts as too late: a remainder of 0 passed on as the budget would mean no
        // limit.
        if (resolved >= deadline) {
            error_ = kVErrTimedOut;
            status_ = kStatusTimedOut;
            return false;
        }
        const uint64_t remaining = deadline - resolved;
        budget = remaining > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(remaining);
    }
    for (int32_t i = 0; i < count; ++i) addresses[i].port = port;
    if (count == 1) return ConnectAddress(addresses[0], budget);

    bool hasIpv4 = false;
    bool hasIpv6 = false;
    for (int32_t i = 0; i < count; ++i) {
        hasIpv4 |= addresses[i].kind == VSocketAddress::kKindIpv4;
        hasIpv6 |= addresses[i].kind == VSocketAddress::kKindIpv6;
    }
    // With a single family there is nothing to alternate, so the resolver's order stands and IPv6
    // is not probed.
    if (!hasIpv4 || !hasIpv6) return ConnectAddresses(addresses, count, budget);
    const uint8_t preferred = VProbeIpv6() ? VSocketAddress::kKindIpv6 : VSocketAddress::kKindIpv4;
    VSocketAddress ordered[kMaxAddresses];
    const int32_t orderedCount = InterleaveFamilies(addresses, count, preferred, ordered);
    return ConnectAddresses(ordered, orderedCount, budget);
}

// Races several addresses. The race record lives in this call's frame and each slot points back to
// it, so once attempts may have begun, the waiter, the stagger and the attempts are all ended
// before the method returns.
bool VTcpSocket::ConnectAddresses(const VSocketAddress* addresses, int32_t count, uint32_t timeoutMs) {
    VCoroutine* const coroutine = VCoroutine::Current();
    if (!coroutine || !addresses || !loop_ || count <= 0) return false;
    if (VCoroutineWaiter::IsCancelled(coroutine)) return false;
    status_ = kStatusOk;

    VConnectRace race;
    for (int32_t i = 0; i < count && race.candidates < kMaxAddresses; ++i) {
        // Addresses of the wrong family take no slot, so a list of several can still come down to
        // one candidate or none.
        if (!AllowedByFamily(addresses[i], family_)) continue;
        VConnectRace::Slot& slot = race.slots[race.candidates++];
        slot.race = &race;
        slot.address = addresses[i];
    }
    if (race.candidates == 0) {
        status_ = kStatusConnectFailed;
        return false;
    }
    if (race.candidates == 1) return ConnectAddress(race.slots[0].address, timeoutMs);

    race.coroutine = coroutine;
    race.loop = loop_;
    race.socket = this;
    if (race.waiter.Begin(loop_) != 0) {
        status_ = kStatusConnectFailed;
        return false;
    }
    if (timeoutMs != 0) {
        // Armed before the first attempt, so that a failure here leaves no attempt to close.
        race.waiter.timerId = loop_->AddTimer(timeoutMs, &VConnectRace::OnTimeout, &race);
        if (!race.waiter.timerId) {
            (void)race.waiter.End(nullptr, false);
            status_ = kStatusConnectFailed;
            return false;
        }
    }
    race.StartNext();
    VCancelNode node;
    bool registered = false;
    // StartNext can settle the race at once; yielding then would wait for a wake-up that has
    // already been spent.
    if (!race.finished) {
        registered = VCoroutineWaiter::RegisterCancel(&race.waiter, coroutine, &node);
        race.parked = true;
        VCoroutine::Yield();
        race.parked = false;
    }
    const int32_t ended = race.waiter.End(&node, registered);
    // Also set when a cancellation ended the wait, so the race counts as over before its attempts
    // are closed.
    race.finished = true;
    race.CancelStagger();
    for (int32_t i = 0; i < race.candidates; ++i) race.CloseAttempt(&race.slots[i]);

    // A time-out or an interrupted wait outweighs a winner: a connection that still came through
    // is closed, not adopted.
    if (race.timedOut || ended != 0) {
        if (race.winner >= 0) VSocketClose(race.winner);
        status_ = race.timedOut ? kStatusTimedOut : kStatusConnectFailed;
        return false;
    }
    if (race.winner < 0) {
        status_ = race.bindFailed ? kStatusBindFailed : kStatusConnectFailed;
        return false;
    }
    connecting_ = false;
    // The socket may have been closed or given a descriptor while this coroutine was parked. The
    // winner is then closed, unless it is that very descriptor.
    if (descriptor_ >= 0 || closed_) {
        if (race.winner != descriptor_) VSocketClose(race.winner);
        status_ = kStatusConnectFailed;
        return false;
    }
    descriptor_ = race.winner;
    endOfStream_ = false;
    error_ = 0;
    if (!VSocketSetNonBlocking(descriptor_, true) || !WatchSocket(kVPollReadable)) {
        if (descriptor_ >= 0) VSocketClose(descriptor_);
        descriptor_ = -1;
        status_ = kStatusConnectFailed;
        return false;
    }
    return true;
}

// Makes one attempt. Its outcome comes through OnConnectDone, either within this call or later
// from the loop, and insideCall tells the two apart: in the first case the coroutine has not
// yielded and must not be resumed.
bool VTcpSocket::ConnectAddress(const VSocketAddress& address, uint32_t timeoutMs) {
    VCoroutine* const coroutine = VCoroutine::Current();
    if (!coroutine || VCoroutineWaiter::IsCancelled(coroutine)) return false;
    status_ = kStatusOk;
    ConnectRecord record;
    if (record.waiter.Begin(loop_) != 0) {
        status_ = kStatusConnectFailed;
        return false;
    }
    // Each return from here on has to end the waiter that Begin opened.
    if (!loop_ || descriptor_ >= 0 || closed_) {
        (void)record.waiter.End(nullptr, false);
        status_ = kStatusConnectFailed;
        return false;
    }
    onConnect_ = &OnConnectDone;
    connectUser_ = &record;
    record.insideCall = true;

    if (!AllowedByFamily(address, family_)) {
        OnConnectDone(this, false, &record);
    } else {
        const bool ipv6 = address.kind == VSocketAddress::kKindIpv6;
        NotifyAttempt(address);
        const VSocketHandle handle = VSocketCreate(ipv6, kVSockStream);
        if (handle < 0) {
            error_ = VLastSystemError();
            status_ = kStatusConnectFailed;
            OnConnectDone(this, false, &record);
        } else if (!VSocketSetNonBlocking(handle, true) || !BindLocal(int32_t(handle), ipv6)) {
            // descriptor_ does not hold the handle yet, so it is closed here directly.
            VSocketClose(handle);
            status_ = kStatusBindFailed;
            OnConnectDone(this, false, &record);
        } else {
            descriptor_ = int32_t(handle);
            if (VSocketAddress::Connect(handle, address)) {
                connecting_ = false;
                // Connected at once, but the attempt counts as a success only if the descriptor
                // can also be watched.
                OnConnectDone(this, WatchSocket(kVPollReadable), &record);
            } else if (VSocketLastError() == EINPROGRESS) {
                connecting_ = true;
                // poll(2) reports the end of a pending connect as writable, so that interest is
                // needed until the outcome is known.
                if (!WatchSocket(kVPollReadable | kVPollWritable)) OnConnectDone(this, false, &record);
            } else {
                error_ = VLastSystemError();
                VSocketClose(handle);
                descriptor_ = -1;
                OnConnectDone(this, false, &record);
            }
        }
    }
    // From here on OnConnectDone resumes the coroutine itself.
    record.insideCall = false;
    if (record.done) {
        onConnect_ = nullptr;
        connectUser_ = nullptr;
        // Keeps a more exact status set above, such as kStatusBindFailed.
        if (!record.success && status_ == kStatusOk) status_ = kStatusConnectFailed;
        (void)record.waiter.End(nullptr, false);
        return record.success;
    }

    // Only an attempt still pending needs a timer; one settled above has returned already.
    if (timeoutMs != 0) {
        record.waiter.timerId = loop_->AddTimer(timeoutMs, &OnConnectTimeout, &record);
        if (!record.waiter.timerId) {
            onConnect_ = nullptr;
            connectUser_ = nullptr;
            status_ = kStatusConnectFailed;
            (void)record.waiter.End(nullptr, false);
            Close();
            return false;
        }
    }
    parkedConnector_ = &record.waiter;
    VCancelNode node;
    const bool registered = VCoroutineWaiter::RegisterCancel(&record.waiter, coroutine, &node);
    VCoroutine::Yield();
    const int32_t ended = record.waiter.End(&node, registered);
    // A close woke this wait; it may have been the socket's destruction.
    if (record.waiter.done) return false;
    if (parkedConnector_ == &record.waiter) parkedConnector_ = nullptr;
    if (record.timedOut || ended != 0) {
        // Cleared before Close, so that closing finds no callback leading to a record whose frame
        // is about to end.
        onConnect_ = nullptr;
        connectUser_ = nullptr;
        status_ = record.timedOut ? kStatusTimedOut : kStatusConnectFailed;
        Close();
        return false;
    }
    onConnect_ = nullptr;
    connectUser_ = nullptr;
    if (!record.success) status_ = kStatusConnectFailed;
    return record.success;
}

// Settles the attempt once. A report that comes after the first, or after another wake-up has
// claimed the waiter, is dropped, so the coroutine is not resumed twice for one wait.
void VTcpSocket::OnConnectDone(VTcpSocket* socket, bool success, void* user) {
    auto* record = static_cast<ConnectRecord*>(user);
    if (record->done || !record->waiter.TryClaim()) return;
    record->success = success;
    record->done = true;
    if (!record->insideCall && !record->waiter.coroutine->IsDone())
        (void)socket->ResumeGuarded(&record->waiter);
}

void VTcpSocket::OnConnectTimeout(void* user) {
    auto* record = static_cast<ConnectRecord*>(user);
    // This timer has fired, so its id no longer names anything that could be cancelled.
    record->waiter.timerId = 0;
    if (record->done || !record->waiter.TryClaim()) return;
    record->success = false;
    record->done = true;
    // Lets ConnectAddress tell a time-out from a failed attempt; it then closes the socket and
    // sets kStatusTimedOut.
    record->timedOut = true;
    VCoroutineWaiter::ResumeTask(&record->waiter);
}

// Binds the local end before connecting. With neither address nor port set there is nothing to do
// and it succeeds; a port alone is bound on the all-zero address of the attempt's family.
bool VTcpSocket::BindLocal(int32_t descriptor, bool ipv6) {
    if (localAddress_.IsEmpty() && localPort_ == 0) return true;
    VSocketAddress local;
    if (localAddress_.IsEmpty()) {
        local = VSocketAddress::Any(ipv6, localPort_);
    } else {
        local = VSocketAddress::ParseLiteral(localAddress_.Data(), localPort_);
        if (local.kind != (ipv6 ? VSocketAddress::kKindIpv6 : VSocketAddress::kKindIpv4)) return false;
    }
    return VSocketAddress::Bind(descriptor, local);
}
