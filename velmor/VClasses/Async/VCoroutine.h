// VCoroutine: a function with its own stack (a fiber) that gives control back to its resumer
// with Yield and continues where it left off at the next Resume. A coroutine is resumed only on
// the thread that first resumed it.
#pragma once

#include "Async/VFiber.h"
#include "Base/Memory/VMemory.h"

#include <cstdint>

class VScheduler;
class VCoroutine;

using VCoroutineBody = void (*)(void* argument);
using VCoroutineDone = void (*)(VCoroutine* coroutine, void* user);
using VCancelQuery = bool (*)(void* token);
using VCancelRelease = void (*)(void* token);

class VCoroutine {
public:
    static constexpr uint32_t kDefaultStack = 0x10000;

    // Creating allocates nothing: the fibers are made by the first Resume.
    VCoroutine(VCoroutineBody body, void* argument, uint32_t stackSize);
    ~VCoroutine();
    VCoroutine(const VCoroutine&) = delete;
    VCoroutine& operator=(const VCoroutine&) = delete;

    // The coroutine running on this thread, or null.
    static VCoroutine* Current();
    // Runs coroutine until it yields or ends. A coroutine whose fibers cannot be made ends at
    // once with start-failed set and its body not run. When it has ended, the completion
    // callback runs once, here on the resuming side.
    static void Resume(VCoroutine* coroutine);
    // Inside a coroutine: back to its resumer. Nothing outside a coroutine.
    static void Yield();

    bool IsDone() const { return done_; }
    bool IsStarted() const { return started_; }
    bool StartFailed() const { return startFailed_; }
    uint32_t StackSize() const { return stackSize_; }

    // While the shield count is 1 or more, waits ignore cancellation.
    int32_t ShieldCount() const { return shieldCount_; }
    void SetShieldCount(int32_t count) { shieldCount_ = count; }

    // A cancel token with its query (true when cancelled) and the release run at destruction.
    void SetCancelToken(void* token, VCancelQuery query, VCancelRelease release);
    void* CancelToken() const { return token_; }
    VCancelQuery CancelQuery() const { return query_; }

    VScheduler* Scheduler() const { return scheduler_; }
    void SetScheduler(VScheduler* scheduler) { scheduler_ = scheduler; }

    void SetCompletion(VCoroutineDone callback, void* user) {
        completion_ = callback;
        completionUser_ = user;
    }

    VELMOR_HEAP_OPERATORS

private:
    static void FiberEntry(void* coroutine);
    void FiberMain();

    VCoroutineBody body_;
    void* argument_;
    uint32_t stackSize_;
    bool done_ = false;
    bool started_ = false;
    bool startFailed_ = false;
    int32_t shieldCount_ = 0;
    void* token_ = nullptr;
    VCancelQuery query_ = nullptr;
    VCancelRelease release_ = nullptr;
    VScheduler* scheduler_ = nullptr;
    VFiber* resumer_ = nullptr;  // borrowed: whatever ran the first Resume
    VFiber* fiber_ = nullptr;    // the coroutine's own
    VCoroutineDone completion_ = nullptr;
    void* completionUser_ = nullptr;
};
