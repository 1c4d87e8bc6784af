/*
 * Carries one coroutine wait from Begin to End and settles which source ends it. Sources on the
 * loop's thread claim the record and resume the coroutine directly; a cancellation may come from
 * any thread, so OnCancel claims it and posts ResumeTask to the loop instead. The record is on the
 * coroutine's stack, so it may be gone once the coroutine has been resumed.
 */
#include "Async/VCoroutineWaiter.h"

#include "Async/VError.h"
#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"

bool VCoroutineWaiter::IsCancelled(const VCoroutine* coroutine) {
    if (!coroutine || coroutine->ShieldCount() >= 1) return false;
    if (coroutine->StartFailed()) return true;
    return coroutine->CancelQuery() && coroutine->CancelQuery()(coroutine->CancelToken());
}

bool VCoroutineWaiter::HasToken(const VCoroutine* coroutine) {
    // The query must be VCancelToken's own, since the token pointer is cast to that type for
    // registration; any other query is only polled by IsCancelled.
    return coroutine && coroutine->ShieldCount() < 1 &&
           coroutine->CancelQuery() == &VCancelToken::IsCancelled && coroutine->CancelToken();
}

int32_t VCoroutineWaiter::Begin(VEventLoop* waitLoop) {
    VCoroutine* const current = VCoroutine::Current();
    if (!current) return kVErrGeneric;
    if (IsCancelled(current)) return kVErrCancelled;
    coroutine = current;
    scheduler = VScheduler::Current();
    loop = waitLoop;
    timerId = 0;
    resumed.store(0);
    done = false;
    result = 0;
    resumeTask = nullptr;
    if (HasToken(current)) {
        // Made ahead because OnCancel has no way to report a lack of memory. A coroutine with a
        // token therefore also needs a loop.
        resumeTask = loop ? loop->MakeTask(&ResumeTask, this) : nullptr;
        if (!resumeTask) return kVErrNoMemory;
    }
    return 0;
}

void VCoroutineWaiter::ResumeFromLoop() {
    if (TryClaim()) ResumeTask(this);
}

int32_t VCoroutineWaiter::End(VCancelNode* node, bool registered) {
    // Must come first: it waits out an OnCancel running on another thread, which may still be
    // reading this record and taking resumeTask.
    if (registered) VCancelToken::RemoveCallback(static_cast<VCancelToken*>(coroutine->CancelToken()), node);
    if (timerId && loop) loop->CancelTimer(timerId);
    timerId = 0;
    // A cancellation that won has posted the task, which freed itself when it ran.
    if (resumeTask) VEventLoop::FreeTask(resumeTask);
    resumeTask = nullptr;
    // Cancellation is checked again whichever source won, so a wait that completed can still give
    // -3.
    return IsCancelled(coroutine) ? kVErrCancelled : 0;
}

bool VCoroutineWaiter::RegisterCancel(VCoroutineWaiter* waiter, VCoroutine* coroutine, VCancelNode* node) {
    if (!waiter || !coroutine || !node || !HasToken(coroutine)) return false;
    // If the token was cancelled since Begin, OnCancel runs right here and the result is false;
    // the posted task then resumes the coroutine after it yields.
    return static_cast<VCancelToken*>(coroutine->CancelToken())->AddCallback(node, &OnCancel, waiter);
}

void VCoroutineWaiter::OnCancel(void* record) {
    auto* waiter = static_cast<VCoroutineWaiter*>(record);
    if (!waiter->TryClaim() || !waiter->loop) return;
    if (waiter->resumeTask) {
        VLoopTask* const task = waiter->resumeTask;
        // Ownership passes to the loop, so End must not find the task and free it. After posting,
        // the record is not touched, as the coroutine may already be running.
        waiter->resumeTask = nullptr;
        VEventLoop::PostTask(waiter->loop, task);
    } else {
        waiter->loop->Post(&ResumeTask, waiter);
    }
}

void VCoroutineWaiter::ResumeTask(void* record) {
    auto* waiter = static_cast<VCoroutineWaiter*>(record);
    if (waiter->loop && waiter->timerId) {
        waiter->loop->CancelTimer(waiter->timerId);
        waiter->timerId = 0;
    }
    // The coroutine runs under the scheduler it began the wait with; the loop's own is put back
    // afterwards from a local, without reading the record.
    VScheduler* const previous = VScheduler::SetCurrent(waiter->scheduler);
    if (!waiter->coroutine->IsDone()) VCoroutine::Resume(waiter->coroutine);
    VScheduler::SetCurrent(previous);
}
