// VCoroutineWaiter: the record of one wait of a coroutine, in the waiting coroutine's stack
// frame. Every source that can end the wait (completion, time-out, cancellation, close) takes
// the resumed flag by compare-and-swap; only the winner resumes the coroutine, so it is resumed
// exactly once.
//
// The pattern: Begin (fails when cancelled already), arm the sources, RegisterCancel, Yield,
// then End, which undoes what was armed and gives the cancellation check once more.
#pragma once

#include "Async/VCancelToken.h"
#include "Async/VCoroutine.h"

#include <atomic>
#include <cstdint>

class VEventLoop;
class VScheduler;
struct VLoopTask;

struct VCoroutineWaiter {
    VCoroutine* coroutine = nullptr;
    VScheduler* scheduler = nullptr;
    VEventLoop* loop = nullptr;
    uint64_t timerId = 0;
    std::atomic<uint32_t> resumed{0};
    bool done = false;                // filled in by a socket close
    int32_t result = 0;               // the outcome the winning source recorded
    VLoopTask* resumeTask = nullptr;  // pre-made when the coroutine carries a token

    // A coroutine counts as cancelled for a wait when it is not shielded and either could not
    // start or its query says so.
    static bool IsCancelled(const VCoroutine* coroutine);
    // True when the coroutine's waits listen to its token.
    static bool HasToken(const VCoroutine* coroutine);

    // Steps 1 and 2 of a wait: fills the record for the current coroutine, pre-making the resume
    // task when it carries a token. 0 when the wait may go on; -3 when cancelled, -31 when the
    // task cannot be made, -1 outside a coroutine.
    [[nodiscard]] int32_t Begin(VEventLoop* waitLoop);
    // Takes the resumed flag; true for the one source that may end the wait.
    bool TryClaim() { return resumed.exchange(1) == 0; }
    // Ends the wait from the loop's thread: claims it and resumes the coroutine.
    void ResumeFromLoop();
    // After Yield: unregisters node, cancels the time-out unless it fired, frees the unused task.
    // -3 when the coroutine counts as cancelled now, else 0.
    [[nodiscard]] int32_t End(VCancelNode* node, bool registered);

    static bool RegisterCancel(VCoroutineWaiter* waiter, VCoroutine* coroutine, VCancelNode* node);
    static void OnCancel(void* waiter);
    static void ResumeTask(void* waiter);
};
