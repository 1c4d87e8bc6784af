// The pool of parked plain and TLS connections of one HTTP client: a connection kept for the last origin
// is parked here when a request goes elsewhere, and taken back while it is still fresh.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"

#include <cstdint>

class VHttpTlsStream;
class VTcpSocket;

struct VHttpPoolSlot {
    VTcpSocket* plain = nullptr;    // owned; the slot is free while this and tls are null
    VHttpTlsStream* tls = nullptr;  // owned
    VString host;
    uint16_t port = 0;
    int64_t lastUsed = 0;   // monotonic ms, for the idle limit
    uint64_t parkedAs = 0;  // parking order: the lowest is evicted first (several parkings share a ms)
};

struct VHttpPool {
    static constexpr int32_t kSlots = 8;
    static constexpr int32_t kDefaultSlotLimit = 6;
    static constexpr int32_t kDefaultIdleMs = 90000;

    VHttpPoolSlot slots[kSlots];
    int32_t slotLimit = kDefaultSlotLimit;  // only slots below it are filled and searched
    int32_t idleMs = kDefaultIdleMs;        // older parked connections are closed; 0: no expiry
    uint8_t noReuse = 0;                    // while set, nothing is taken from the pool
    uint64_t parkings = 0;                  // count of parkings so far, numbers the slots' parkedAs

    VELMOR_HEAP_OPERATORS
};
