// VDnsQuery: name lookup for a coroutine on one loop. Literals and cached names are answered at
// once; any other name goes to the resolver's worker while the coroutine waits for the answer,
// its time-out or its cancellation, whichever comes first.
#pragma once

#include "Async/VDnsRequest.h"
#include "Async/VSocketAddress.h"

#include <cstdint>

class VEventLoop;
class VCoroutine;

class VDnsQuery {
public:
    explicit VDnsQuery(VEventLoop* loop) : loop_(loop) {}

    // From a coroutine on the query's loop: writes up to capacity addresses of name (family 4,
    // 6 or 0 for both) to output and returns their number; 0 on any failure, a literal of the
    // other family, time-out (timeoutMs 0: none) or cancellation.
    [[nodiscard]] int32_t Resolve(const char* name, VSocketAddress* output, int32_t capacity, int32_t family,
                                  uint32_t timeoutMs);

    // Hands request to the worker and parks coroutine until the answer, the time-out or a
    // cancellation ends the wait; the answer goes to result. Takes over the caller's reference
    // to request. True when the lookup succeeded and the wait was not cancelled.
    [[nodiscard]] static bool SubmitAndWait(VEventLoop* loop, VDnsRequest* request, VDnsResult* result,
                                            VCoroutine* coroutine, uint32_t timeoutMs);

private:
    VEventLoop* loop_;
};
