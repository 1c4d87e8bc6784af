/*
 * Races non-blocking connects to several addresses and keeps the first that succeeds. StartNext
 * opens candidates, and the event loop then drives the race through OnAttemptReady, OnStaggerTimer
 * and OnTimeout. The finished flag makes late events harmless, and the waiter's claim decides
 * whether the race, the time-out or a cancellation resumes the coroutine. The callbacks hold raw
 * pointers to the race and its slots, so these must stay in place while a watch or timer is armed.
 */
#include "Async/VConnectRace.h"

#include "Async/VError.h"
#include "Async/VEventLoop.h"
#include "Async/VPollEvent.h"
#include "Base/Platform/VSysSocket.h"

#include <cerrno>

void VConnectRace::CancelStagger() {
    if (staggerTimer) loop->CancelTimer(staggerTimer);
    staggerTimer = 0;
}

void VConnectRace::StartNext() {
    if (finished) return;
    // A start after a failure replaces the pending stagger; left armed, the old timer would start
    // a further candidate too early.
    CancelStagger();
    while (next < candidates) {
        Slot* const slot = &slots[next++];
        const bool ipv6 = slot->address.kind == VSocketAddress::kKindIpv6;
        VTcpSocket::NotifyAttempt(slot->address);
        const VSocketHandle handle = VSocketCreate(ipv6, kVSockStream);
        if (handle < 0) {
            slot->failed = true;
            continue;
        }
        const auto descriptor = int32_t(handle);
        if (!VSocketSetNonBlocking(handle, true) || !socket->BindLocal(descriptor, ipv6)) {
            VSocketClose(handle);
            slot->failed = true;
            bindFailed = true;
            continue;
        }
        // Counted before the connect, so that AttemptWon and CloseAttempt can both take it off
        // inFlight again.
        slot->descriptor = descriptor;
        slot->pending = true;
        ++inFlight;
        if (VSocketAddress::Connect(handle, slot->address)) {
            AttemptWon(slot);
            return;
        }
        const int32_t error = VSocketLastError();
        if (error == EINPROGRESS &&
            loop->Watch(descriptor, kVPollReadable | kVPollWritable, &OnAttemptReady, slot)) {
            slot->watched = true;
            if (next >= candidates) return;
            staggerTimer = loop->AddTimer(VTcpSocket::kStaggerMs, &OnStaggerTimer, this);
            // Without a timer nothing would start the next candidate later, so the loop starts it
            // now.
            if (staggerTimer) return;
            continue;
        }
        if (error != EINPROGRESS) socket->error_ = VMapSystemError(uint32_t(error));
        CloseAttempt(slot);
        slot->failed = true;
    }
    // With two candidates, if the first fails the second starts at once; if that fails too, next
    // is 2, the loop is skipped, inFlight is 0 and the race is lost. While another attempt is
    // still in flight, the race goes on.
    if (inFlight == 0) Finish(false);
}

void VConnectRace::OnStaggerTimer(void* user) {
    auto* race = static_cast<VConnectRace*>(user);
    race->staggerTimer = 0;
    race->StartNext();
}

void VConnectRace::OnAttemptReady(int32_t descriptor, uint32_t events, void* user) {
    auto* slot = static_cast<Slot*>(user);
    VConnectRace* const race = slot->race;
    if (race->finished || !slot->pending || descriptor != slot->descriptor) return;
    // Writable alone does not prove success, because a refused connect also makes the socket
    // writable; the pending error tells them apart.
    const int32_t pending = VSocketPendingError(descriptor);
    if (pending != 0) {
        race->socket->error_ = VSystemErrorOrFail(pending);
    } else if ((events & kVPollWritable) != 0) {
        race->AttemptWon(slot);
        return;
    } else if ((events & (kVPollError | kVPollHangUp)) == 0) {
        // Merely readable with no error: the attempt is still undecided, so keep waiting.
        return;
    }
    race->CloseAttempt(slot);
    slot->failed = true;
    race->StartNext();
}

void VConnectRace::AttemptWon(Slot* slot) {
    if (slot->watched) (void)loop->Unwatch(slot->descriptor);
    slot->watched = false;
    slot->pending = false;
    --inFlight;
    winner = slot->descriptor;
    // Takes the descriptor out of the slot, so that Finish, which closes every slot, spares the
    // winner.
    slot->descriptor = -1;
    Finish(true);
}

void VConnectRace::CloseAttempt(Slot* slot) {
    if (slot->descriptor >= 0) {
        // Unwatched before closing, since the number may be reused by the next socket opened.
        if (slot->watched) (void)loop->Unwatch(slot->descriptor);
        VSocketClose(slot->descriptor);
        slot->descriptor = -1;
    }
    slot->watched = false;
    if (slot->pending) {
        slot->pending = false;
        --inFlight;
    }
}

void VConnectRace::Finish(bool won) {
    if (finished) return;
    success = won;
    finished = true;
    CancelStagger();
    for (int32_t i = 0; i < candidates; ++i) CloseAttempt(&slots[i]);
    if (!waiter.TryClaim()) {
        // A cancellation took the wait: the winner has nobody to go to.
        if (winner >= 0) VSocketClose(winner);
        winner = -1;
        return;
    }
    // A race decided before the coroutine yields needs no resume; the caller reads the outcome
    // directly.
    if (parked) VCoroutineWaiter::ResumeTask(&waiter);
}

void VConnectRace::OnTimeout(void* user) {
    auto* race = static_cast<VConnectRace*>(user);
    // The timer has fired, so ResumeTask must not try to cancel it.
    race->waiter.timerId = 0;
    if (race->finished || !race->waiter.TryClaim()) return;
    race->timedOut = true;
    // Attempts still in flight are not closed here; the flag only makes their later events do
    // nothing.
    race->finished = true;
    VCoroutineWaiter::ResumeTask(&race->waiter);
}
