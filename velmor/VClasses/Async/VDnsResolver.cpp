/*
 * Runs blocking name lookups on a single worker thread and keeps recent answers in a fixed cache.
 * Enqueue appends a request to a linked queue and wakes WorkerMain, which does the lookup without
 * the queue lock and posts the completion task back to the loop that asked. Forward answers are
 * cached before they are filtered by family, so one entry can serve callers who want different
 * families. Where locks nest, g_singletonLock is taken before cacheLock_. Shutdown first withdraws
 * the instance, then waits for the worker and frees the rest.
 */
#include "Async/VDnsResolver.h"

#include "Async/VEventLoop.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Thread/VThread.h"

#include <cstring>

namespace {

// Built by static initialisation, before any exit hook can be armed, so it outlives the hook
// that shuts the resolver down.
VMutex g_singletonLock;
VDnsResolver* g_instance = nullptr;  // under g_singletonLock
bool g_present = false;              // under g_singletonLock

// The worker reads this without a lock; its acquire load pairs with the release store in the
// setter.
std::atomic<VDnsResolver::LookupFunction> g_lookup{nullptr};
std::atomic<VDnsResolver::Clock> g_clock{nullptr};

// Storing and looking up both take their time here, so an expiry is compared with the clock that
// produced it.
uint64_t DnsNow() {
    const VDnsResolver::Clock clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock() : uint64_t(VSysMonotonicMs());
}

// Copies at most kNameSize - 1 bytes of name and terminates.
void CopyDnsName(char* to, const char* name) {
    const size_t n = strnlen(name, size_t(VDnsResolver::kNameSize) - 1);
    std::memcpy(to, name, n);
    to[n] = '\0';
}

}  // namespace

int32_t VDnsFilterFamily(VSocketAddress* records, int32_t count, int32_t family) {
    if (family != VSocketAddress::kKindIpv4 && family != VSocketAddress::kKindIpv6) return count;
    // kept never passes i, so compacting in place overwrites only records already examined. Kinds
    // 4, 6, 4 filtered for 4 leave records 0 and 2 in places 0 and 1, and the result is 2.
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (records[i].kind == family) records[kept++] = records[i];
    }
    return kept;
}

VDnsResolver::VDnsResolver() = default;
VDnsResolver::~VDnsResolver() = default;

VDnsResolver* VDnsResolver::Instance() {
    // Test and creation share one locked section, so two first callers cannot each make a
    // resolver.
    VLockGuard guard(g_singletonLock);
    if (!g_present) {
        auto* resolver = new VDnsResolver;
        if (!resolver) return nullptr;
        g_instance = resolver;
        g_present = true;
        VEventLoop::RegisterExitHook(&Shutdown);
    }
    return g_instance;
}

int32_t VDnsResolver::LookupCached(const char* name, int32_t family, VSocketAddress* output, int32_t capacity,
                                   bool* literal) {
    if (literal) *literal = false;
    const VSocketAddress parsed = VSocketAddress::ParseLiteral(name, 0);
    if (parsed.kind != VSocketAddress::kKindEmpty) {
        // Set before the family test, so that the caller can tell a literal of the other family,
        // which is final, from a cache miss; both return 0.
        if (literal) *literal = true;
        if ((family == VSocketAddress::kKindIpv4 || family == VSocketAddress::kKindIpv6) &&
            parsed.kind != family)
            return 0;
        if (!output || capacity <= 0) return 0;
        output[0] = parsed;
        return 1;
    }
    if (!name || !output || capacity <= 0 || kCacheLifetimeMs == 0) return 0;
    // The singleton lock is held over the scan so that the exit hook cannot free the resolver
    // under it.
    VLockGuard single(g_singletonLock);
    if (!g_present) return 0;
    VDnsResolver* const self = g_instance;
    VLockGuard guard(self->cacheLock_);
    const uint64_t now = DnsNow();
    for (const CacheEntry& entry : self->cache_) {
        if (now >= entry.expiry || std::strcmp(entry.name, name) != 0) continue;
        // The filter compacts in place, so it works on a copy and the entry keeps its addresses of
        // both families.
        VSocketAddress kept[kMaxAddresses];
        for (int32_t i = 0; i < entry.count; ++i) kept[i] = entry.addresses[i];
        const int32_t left = VDnsFilterFamily(kept, entry.count, family);
        // With three IPv4 and two IPv6 addresses cached, family 6 and capacity 1, left is 2 and
        // one address is written.
        const int32_t n = left < capacity ? left : capacity;
        for (int32_t i = 0; i < n; ++i) output[i] = kept[i];
        return n;
    }
    return 0;
}

bool VDnsResolver::Enqueue(VDnsRequest* request) {
    if (!request) return false;
    VLockGuard guard(lock_);
    if (!started_) {
        // The flag goes up before the thread exists and comes down at the worker's last use of the
        // resolver, or here when the start fails, so Shutdown can wait on it before freeing
        // anything.
        workerRunning_.store(true);
        uint32_t id = 0;
        if (!VThread::Start(&WorkerMain, this, &id)) {
            workerRunning_.store(false);
            return false;
        }
        workerId_ = id;
        started_ = true;
    }
    request->next = nullptr;
    if (tail_) tail_->next = request;
    else head_ = request;
    tail_ = request;
    condition_.NotifyOne();
    return true;
}

int64_t VDnsResolver::WorkerMain(void* user) {
    auto* self = static_cast<VDnsResolver*>(user);
    for (;;) {
        self->lock_.Lock();
        // stopping_ is looked at only when the queue is empty, so requests already queued are
        // still answered before the worker leaves. The loop also covers wake-ups that bring no
        // request.
        while (!self->head_) {
            if (self->stopping_) {
                self->lock_.Unlock();
                self->workerRunning_.store(false);
                return 0;
            }
            self->condition_.WaitFor(kIdleWaitMs);
        }
        VDnsRequest* const request = self->head_;
        self->head_ = request->next;
        if (!self->head_) self->tail_ = nullptr;
        request->next = nullptr;
        // A lookup can block for long, so the lock is dropped first and Enqueue can go on adding
        // requests meanwhile.
        self->lock_.Unlock();

        if (request->kind == VDnsRequest::kKindForward) {
            self->LookupForward(request);
        } else {
            request->success = VGetNameInfo(request->addresses[0], request->name, VDnsRequest::kNameSize,
                                            request->family != 0)
                                   ? 1
                                   : 0;
            if (!request->success) request->name[0] = '\0';
        }

        VLoopTask* const task = request->completion;
        // Detached before the post: once the task is posted, the loop may run and free it and
        // OnComplete may release the request at any moment. Release must then not find the task
        // still attached, and the worker must not touch the request again after a successful post.
        request->completion = nullptr;
        if (!VEventLoop::PostIfAlive(request->loop, task)) {
            // The loop is gone: nobody will run the task, so the worker's reference ends here.
            VEventLoop::FreeTask(task);
            VDnsRequest::Release(request);
        }
    }
}

void VDnsResolver::LookupForward(VDnsRequest* request) {
    request->success = 0;
    request->count = 0;
    const VSocketAddress literal = VSocketAddress::ParseLiteral(request->name, 0);
    if (literal.kind != VSocketAddress::kKindEmpty) {
        request->addresses[0] = literal;
        request->count = 1;
    } else {
        LookupFunction lookup = g_lookup.load(std::memory_order_acquire);
        if (!lookup) lookup = &VGetAddrInfo;
        // Asks for family 0 whatever the request wants, so that the cache receives the full
        // answer; the filter narrows it only after storing.
        VAddrInfoNode* const list = lookup(request->name, 0, 0);
        for (const VAddrInfoNode* node = list; node && request->count < kMaxAddresses; node = node->next) {
            if (node->address.kind == VSocketAddress::kKindEmpty) continue;
            // A list may name an address more than once. A, B, A is stored as A, B, so repeats do
            // not use up the places in the array.
            bool seen = false;
            for (int32_t i = 0; i < request->count && !seen; ++i)
                seen = VSocketAddress::Equals(request->addresses[i], node->address);
            if (!seen) request->addresses[request->count++] = node->address;
        }
        VAddrInfoNode::Delete(list);
        // Only answers with at least one address are kept, so a failed name is looked up again the
        // next time.
        if (request->count > 0 && kCacheLifetimeMs != 0)
            StoreInCache(request->name, request->addresses, request->count);
    }
    request->count = VDnsFilterFamily(request->addresses, request->count, request->family);
    request->success = request->count > 0 ? 1 : 0;
}

void VDnsResolver::StoreInCache(const char* name, const VSocketAddress* addresses, int32_t count) {
    VLockGuard guard(cacheLock_);
    const uint64_t now = DnsNow();
    CacheEntry* slot = nullptr;
    for (CacheEntry& entry : cache_) {
        // An entry still valid for this name is refilled, not joined by a second one.
        if (now < entry.expiry && std::strcmp(entry.name, name) == 0) {
            slot = &entry;
            break;
        }
    }
    if (!slot) {
        // The soonest expiry goes, the first on ties: never-filled and expired entries first.
        slot = &cache_[0];
        for (CacheEntry& entry : cache_) {
            if (entry.expiry < slot->expiry) slot = &entry;
        }
    }
    CopyDnsName(slot->name, name);
    slot->count = count < kMaxAddresses ? count : kMaxAddresses;
    for (int32_t i = 0; i < slot->count; ++i) slot->addresses[i] = addresses[i];
    // An answer stored at 1000 ms expires at 61000: it still serves at 60999 and no longer at
    // 61000.
    slot->expiry = now + kCacheLifetimeMs;
}

void VDnsResolver::Shutdown() {
    VDnsResolver* self = nullptr;
    {
        // Withdrawing the instance under this lock also waits out a LookupCached in progress,
        // which holds it for the whole scan; later ones find no resolver.
        VLockGuard guard(g_singletonLock);
        if (!g_present) return;
        self = g_instance;
        g_instance = nullptr;
        g_present = false;
    }
    uint32_t worker = 0;
    bool started = false;
    {
        VLockGuard guard(self->lock_);
        worker = self->workerId_;
        started = self->started_;
        self->stopping_ = true;
        self->condition_.NotifyAll();
    }
    if (started) (void)VThread::Join(worker, -1);
    while (self->workerRunning_.load()) VThread::SleepMs(1);
    while (VDnsRequest* const request = self->head_) {
        self->head_ = request->next;
        // Drops the worker's reference; the request is freed here only if the waiting side has let
        // go as well.
        VDnsRequest::Release(request);
    }
    self->tail_ = nullptr;
    delete self;
}

void VDnsResolver::SetLookupForTesting(LookupFunction lookup) {
    g_lookup.store(lookup, std::memory_order_release);
}

void VDnsResolver::SetClockForTesting(Clock clock) { g_clock.store(clock, std::memory_order_release); }

void VDnsResolver::ClearCacheForTesting() {
    VLockGuard single(g_singletonLock);
    if (!g_present) return;
    VLockGuard guard(g_instance->cacheLock_);
    // An expiry of 0 is never valid, and it makes the entry a first choice for the next store.
    std::memset(static_cast<void*>(g_instance->cache_), 0, sizeof g_instance->cache_);
}
