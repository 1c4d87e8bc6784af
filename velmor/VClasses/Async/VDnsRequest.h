// VDnsRequest: one lookup handed from a waiting coroutine to the resolver's worker thread and
// back. Both sides hold a reference; the one that drops the last frees it. The answer comes back
// as the completion task, made in advance so that the worker never allocates on the way back.
#pragma once

#include "Async/VCoroutineWaiter.h"
#include "Async/VSocketAddress.h"
#include "Base/Memory/VMemory.h"

#include <atomic>
#include <cstdint>

class VEventLoop;
struct VLoopTask;

// The waiting side's record, in the waiting coroutine's stack frame. Only the source that wins
// the request's resumed flag writes to it.
struct VDnsResult {
    VCoroutine* coroutine = nullptr;
    VSocketAddress* output = nullptr;
    int32_t capacity = 0;
    int32_t delivered = 0;
    uint8_t success = 0;
    uint8_t done = 0;
};

class VDnsRequest {
public:
    static constexpr int32_t kKindForward = 0;
    static constexpr int32_t kKindReverse = 1;
    static constexpr int32_t kNameSize = 256;  // at most 255 characters and the terminator
    static constexpr int32_t kMaxAddresses = 16;

    int32_t kind = kKindForward;
    // The name to look up, or for a reverse lookup the name found.
    char name[kNameSize] = {};
    // The answer, or for a reverse lookup its input in the first record.
    VSocketAddress addresses[kMaxAddresses];
    int32_t count = 0;
    // The wanted family (0, 4 or 6); for a reverse lookup the name-required flag.
    int32_t family = 0;
    uint8_t success = 0;
    VEventLoop* loop = nullptr;
    VDnsResult* result = nullptr;
    VDnsRequest* next = nullptr;  // the worker's queue
    std::atomic<int32_t> references{1};
    VCoroutineWaiter wait;
    VLoopTask* completion = nullptr;  // runs OnComplete on the owner loop

    // A zeroed request with one reference, or null without memory.
    [[nodiscard]] static VDnsRequest* Create(VEventLoop* loop, int32_t kind);
    // Drops one reference; the last frees the request and its completion task when that was
    // never posted.
    static void Release(VDnsRequest* request);

    // The completion task, on the owner loop's thread: delivers the answer when it wins the
    // wait, then drops the worker's reference.
    static void OnComplete(void* request);
    // The time-out timer: ends the wait with a failure. The lookup goes on, and its answer
    // still enters the cache.
    static void OnTimeout(void* request);

    VELMOR_HEAP_OPERATORS
};
