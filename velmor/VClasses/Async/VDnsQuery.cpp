/*
 * Answers a coroutine's name lookup, suspending the coroutine only when the answer is not at hand.
 * Resolve first tries the literal and cache path; on a miss it copies the name into a heap request
 * and passes that to SubmitAndWait, which prepares the completion task, the wait and the optional
 * timer before it queues the request and yields. The result record lives on the coroutine's stack,
 * while the request may outlive the call in the worker's hands.
 */
#include "Async/VDnsQuery.h"

#include "Async/VCoroutineWaiter.h"
#include "Async/VDnsResolver.h"
#include "Async/VEventLoop.h"

#include <cstring>

namespace {

// Undoes what a wait armed before it was handed over, and drops the caller's reference (and the
// worker's, when it was already counted).
void AbandonDnsWait(VEventLoop* loop, VDnsRequest* request, bool workerCounted) {
    // The timer carries a bare request pointer and holds no reference, so it has to go before the
    // release below can free the request.
    if (request->wait.timerId) loop->CancelTimer(request->wait.timerId);
    request->wait.timerId = 0;
    if (request->wait.resumeTask) VEventLoop::FreeTask(request->wait.resumeTask);
    request->wait.resumeTask = nullptr;
    if (workerCounted) request->references.fetch_sub(1);
    VDnsRequest::Release(request);
}

}  // namespace

int32_t VDnsQuery::Resolve(const char* name, VSocketAddress* output, int32_t capacity, int32_t family,
                           uint32_t timeoutMs) {
    VCoroutine* const coroutine = VCoroutine::Current();
    if (!coroutine || !name || !output || capacity <= 0) return 0;
    if (VCoroutineWaiter::IsCancelled(coroutine)) return 0;
    bool literal = false;
    const int32_t cached = VDnsResolver::LookupCached(name, family, output, capacity, &literal);
    // A literal is final even with 0 addresses: an IPv6 literal asked for as family 4 must not
    // reach the worker.
    if (cached > 0 || literal) return cached;

    VDnsRequest* const request = VDnsRequest::Create(loop_, VDnsRequest::kKindForward);
    if (!request) return 0;
    const size_t n = strnlen(name, size_t(VDnsRequest::kNameSize) - 1);
    std::memcpy(request->name, name, n);
    request->name[n] = '\0';
    request->family = family;
    VDnsResult result;
    result.output = output;
    result.capacity = capacity;
    return SubmitAndWait(loop_, request, &result, coroutine, timeoutMs) ? result.delivered : 0;
}

bool VDnsQuery::SubmitAndWait(VEventLoop* loop, VDnsRequest* request, VDnsResult* result,
                              VCoroutine* coroutine, uint32_t timeoutMs) {
    if (!request) return false;
    // The reference came in with the call, so a rejected call drops it too.
    if (!result || !coroutine || !loop || coroutine != VCoroutine::Current()) {
        VDnsRequest::Release(request);
        return false;
    }
    result->coroutine = coroutine;
    result->success = 0;
    result->done = 0;
    result->delivered = 0;
    request->loop = loop;
    request->result = result;
    request->completion = loop->MakeTask(&VDnsRequest::OnComplete, request);
    VCoroutineWaiter& wait = request->wait;
    if (!request->completion || wait.Begin(loop) != 0) {
        AbandonDnsWait(loop, request, false);
        return false;
    }
    if (timeoutMs != 0) {
        wait.timerId = loop->AddTimer(timeoutMs, &VDnsRequest::OnTimeout, request);
        if (!wait.timerId) {
            AbandonDnsWait(loop, request, false);
            return false;
        }
    }
    // The worker's side takes a reference of its own; the caller's is this wait's.
    request->references.fetch_add(1);
    VDnsResolver* const resolver = VDnsResolver::Instance();
    if (!resolver || !resolver->Enqueue(request)) {
        AbandonDnsWait(loop, request, true);
        return false;
    }

    VCancelNode node;
    const bool registered = VCoroutineWaiter::RegisterCancel(&wait, coroutine, &node);
    // OnComplete and OnTimeout set done before they resume the waiter, so a wait that has already
    // ended is not parked.
    if (!result->done) VCoroutine::Yield();
    // wait is embedded in the request, so it must be closed before the release below, which may
    // free both.
    const int32_t status = wait.End(&node, registered);
    const bool success = result->success != 0;
    VDnsRequest::Release(request);
    return status == 0 && success;
}
