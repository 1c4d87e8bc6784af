/*
 * Keeps a lookup request alive while either side needs it, and ends the wait on the loop's thread.
 * The completion task and the time-out timer compete through TryClaim, and only the winner fills
 * the result and resumes the coroutine. The last Release frees the request.
 */
#include "Async/VDnsRequest.h"

#include "Async/VEventLoop.h"

VDnsRequest* VDnsRequest::Create(VEventLoop* loop, int32_t kind) {
    auto* request = new VDnsRequest;
    if (!request) return nullptr;
    request->loop = loop;
    request->kind = kind;
    return request;
}

void VDnsRequest::Release(VDnsRequest* request) {
    if (!request || request->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (request->completion) VEventLoop::FreeTask(request->completion);
    delete request;
}

void VDnsRequest::OnComplete(void* user) {
    auto* request = static_cast<VDnsRequest*>(user);
    // After a lost claim the result may lie in a stack frame that is gone, so it is touched only
    // by the winner.
    if (request->wait.TryClaim()) {
        VDnsResult* const result = request->result;
        result->success = request->success;
        if (request->success) {
            const int32_t n = request->count < result->capacity ? request->count : result->capacity;
            for (int32_t i = 0; i < n; ++i) result->output[i] = request->addresses[i];
            result->delivered = n;
        }
        result->done = 1;
        VCoroutineWaiter::ResumeTask(&request->wait);
    }
    Release(request);
}

void VDnsRequest::OnTimeout(void* user) {
    auto* request = static_cast<VDnsRequest*>(user);
    request->wait.timerId = 0;  // fired: nothing left to cancel
    // The timer owns no reference, so none is dropped here.
    if (!request->wait.TryClaim()) return;
    request->result->success = 0;
    request->result->done = 1;
    VCoroutineWaiter::ResumeTask(&request->wait);
}
