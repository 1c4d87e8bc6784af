// VDnsResolver: the process-wide name lookup service. The system's lookup blocks, so one worker
// thread performs every lookup for the coroutines of all loops, serialised, and a small cache
// of recent answers lets repeated names skip it. IP literals and cache hits are answered at
// once on the caller's thread, without the worker and without allocating.
#pragma once

#include "Async/VAddrInfo.h"
#include "Async/VDnsRequest.h"
#include "Async/VSocketAddress.h"
#include "Base/Memory/VMemory.h"
#include "Base/Thread/VCondition.h"
#include "Base/Thread/VMutex.h"

#include <atomic>
#include <cstdint>

// Keeps only the records of family 4 or 6, compacted in order, and returns their number; any
// other family keeps all count records.
[[nodiscard]] int32_t VDnsFilterFamily(VSocketAddress* records, int32_t count, int32_t family);

class VDnsResolver {
public:
    static constexpr int32_t kCacheEntries = 64;
    static constexpr int32_t kNameSize = VDnsRequest::kNameSize;
    static constexpr int32_t kMaxAddresses = VDnsRequest::kMaxAddresses;
    // How long an answer stays in the cache; 0 would turn the cache off.
    static constexpr uint64_t kCacheLifetimeMs = 60000;
    // The idle worker looks for a shutdown at least this often.
    static constexpr int32_t kIdleWaitMs = 5000;

    // The forward lookup the worker calls, and the clock of cache expiry.
    using LookupFunction = VAddrInfoNode* (*)(const char* host, uint16_t port, int32_t family);
    using Clock = uint64_t (*)();

    struct CacheEntry {
        char name[kNameSize];
        VSocketAddress addresses[kMaxAddresses];
        int32_t count;
        uint64_t expiry;  // valid while now < expiry; 0 when never filled
    };

    // The singleton, created on first use with its shutdown as a process exit hook; null
    // without memory.
    [[nodiscard]] static VDnsResolver* Instance();
    // The answer available at once: an IP literal (*literal set; 0 when its family is not the
    // one wanted) or a valid cache entry whose name matches byte for byte, filtered by family
    // and cut to capacity. 0 when the worker is needed.
    [[nodiscard]] static int32_t LookupCached(const char* name, int32_t family, VSocketAddress* output,
                                              int32_t capacity, bool* literal);
    // Hands a request to the worker, starting the worker thread on first use; false when the
    // thread cannot be started.
    [[nodiscard]] bool Enqueue(VDnsRequest* request);
    // The exit hook: stops and joins the worker, releases queued requests, frees the resolver.
    static void Shutdown();

    // --- Test seams ---
    // Replaces the forward lookup (null restores VGetAddrInfo) and the expiry clock (null
    // restores the monotonic clock).
    static void SetLookupForTesting(LookupFunction lookup);
    static void SetClockForTesting(Clock clock);
    // Forgets every cached answer.
    static void ClearCacheForTesting();

    VELMOR_HEAP_OPERATORS

private:
    VDnsResolver();
    ~VDnsResolver();
    VDnsResolver(const VDnsResolver&) = delete;
    VDnsResolver& operator=(const VDnsResolver&) = delete;

    static int64_t WorkerMain(void* resolver);
    void LookupForward(VDnsRequest* request);
    void StoreInCache(const char* name, const VSocketAddress* addresses, int32_t count);

    VMutex lock_;  // guards the queue, the flags and the worker id
    VCondition condition_{lock_};
    VDnsRequest* head_ = nullptr;
    VDnsRequest* tail_ = nullptr;
    bool started_ = false;
    bool stopping_ = false;
    uint32_t workerId_ = 0;
    std::atomic<bool> workerRunning_{false};
    VMutex cacheLock_;
    CacheEntry cache_[kCacheEntries] = {};
};
