// VConnectRace: the record of a staggered connect, on the connecting coroutine's stack. Attempts
// start kStaggerMs apart (at once after a failure); the first to complete wins, the others are
// closed, and one overall timer bounds the race. VTcpSocket::ConnectAddresses owns it.
#pragma once

#include "Async/VCoroutineWaiter.h"
#include "Async/VSocketAddress.h"
#include "Async/VTcpSocket.h"

#include <cstdint>

class VEventLoop;

struct VConnectRace {
    struct Slot {
        VConnectRace* race = nullptr;
        VSocketAddress address;
        int32_t descriptor = -1;  // -1 when none
        bool pending = false;     // counted in flight
        bool watched = false;
        bool failed = false;
    };

    VCoroutine* coroutine = nullptr;
    VEventLoop* loop = nullptr;
    VTcpSocket* socket = nullptr;
    Slot slots[VTcpSocket::kMaxAddresses];
    int32_t candidates = 0;  // slots in use
    int32_t next = 0;        // index of the next candidate to start
    int32_t inFlight = 0;
    int32_t winner = -1;  // the winning descriptor
    bool success = false;
    bool finished = false;
    bool timedOut = false;
    bool parked = false;      // the coroutine is yielding
    bool bindFailed = false;  // some attempt could not bind the local address
    uint64_t staggerTimer = 0;
    VCoroutineWaiter waiter;  // its timer is the overall one

    // Starts candidates until one is in flight with the stagger timer set, one has won, or none is
    // left; finishes the race as failed when nothing is in flight then. Touches the race no more
    // after finishing it, since the coroutine may have left by then.
    void StartNext();
    void AttemptWon(Slot* slot);
    void CloseAttempt(Slot* slot);
    void Finish(bool won);
    void CancelStagger();
    static void OnAttemptReady(int32_t descriptor, uint32_t events, void* slot);
    static void OnStaggerTimer(void* race);
    static void OnTimeout(void* race);
};
