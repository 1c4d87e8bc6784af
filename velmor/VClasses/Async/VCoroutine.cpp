/*
 * Runs a function on its own fiber and switches between it and its resumer. Resume makes the
 * coroutine current for the thread, creates the fibers the first time and switches in; Yield or
 * the end of the body switches back to just after that point. The thread's current pointer is how
 * Yield and Current find the coroutine.
 */
#include "Async/VCoroutine.h"

namespace {

thread_local VCoroutine* t_currentCoroutine = nullptr;

}  // namespace

VCoroutine::VCoroutine(VCoroutineBody body, void* argument, uint32_t stackSize)
    : body_(body), argument_(argument), stackSize_(stackSize == 0 ? kDefaultStack : stackSize) {}

VCoroutine::~VCoroutine() {
    if (token_ && release_) {
        void* const token = token_;
        const VCancelRelease release = release_;
        // Cleared before the release runs, so the coroutine no longer exposes a token that is
        // being destroyed.
        token_ = nullptr;
        query_ = nullptr;
        release_ = nullptr;
        release(token);
    }
    VFiberDelete(fiber_);
    VFiberDelete(resumer_);
}

VCoroutine* VCoroutine::Current() { return t_currentCoroutine; }

void VCoroutine::SetCancelToken(void* token, VCancelQuery query, VCancelRelease release) {
    token_ = token;
    query_ = query;
    release_ = release;
}

void VCoroutine::Resume(VCoroutine* coroutine) {
    if (!coroutine || coroutine->done_) return;
    // Saved so that a coroutine resumed from inside another gives the outer one back as current.
    VCoroutine* const previous = t_currentCoroutine;
    t_currentCoroutine = coroutine;
    if (!coroutine->started_) {
        coroutine->resumer_ = VFiberFromThread();
        if (coroutine->resumer_)
            coroutine->fiber_ = VFiberCreate(&FiberEntry, coroutine, coroutine->stackSize_);
        coroutine->started_ = true;
        if (!coroutine->resumer_ || !coroutine->fiber_) {
            // Marking it done skips the switch below but still reaches the completion callback, so
            // a failed start is reported like an end.
            coroutine->startFailed_ = true;
            coroutine->done_ = true;
        }
    }
    if (!coroutine->done_ && coroutine->resumer_ && coroutine->fiber_) {
        VFiberSwitch(coroutine->resumer_, coroutine->fiber_);
    }
    t_currentCoroutine = previous;
    if (coroutine->done_ && coroutine->completion_) {
        const VCoroutineDone callback = coroutine->completion_;
        // Cleared first so it cannot run twice; the coroutine is not touched after the callback.
        coroutine->completion_ = nullptr;
        callback(coroutine, coroutine->completionUser_);
    }
}

void VCoroutine::Yield() {
    VCoroutine* const self = t_currentCoroutine;
    if (!self || !self->fiber_ || !self->resumer_) return;
    VFiberSwitch(self->fiber_, self->resumer_);
}

void VCoroutine::FiberEntry(void* coroutine) { static_cast<VCoroutine*>(coroutine)->FiberMain(); }

void VCoroutine::FiberMain() {
    body_(argument_);
    // Set before switching back, because Resume reads it as soon as the switch returns.
    done_ = true;
    // Resume made this coroutine current; back into it, never to be switched to again.
    for (;;) {
        VCoroutine* const self = t_currentCoroutine;
        VFiberSwitch(self->fiber_, self->resumer_);
    }
}
