// VScheduler: binds coroutines to one event loop. It starts them as loop tasks, counts the ones
// alive, and destroys finished ones at a safe moment (never on their own stack). Sleep is the
// timed wait of a coroutine; VCoroutineWaiter is the wait record of every other wait.
#pragma once

#include "Async/VCoroutine.h"
#include "Base/Memory/VMemory.h"

#include <atomic>
#include <cstdint>

class VEventLoop;
class VScheduler;

struct VSchedTask {
    VCoroutine* coroutine;
    VScheduler* scheduler;
    VSchedTask* previous;  // live list
    VSchedTask* next;      // live list, or the finished list
};

class VScheduler {
public:
    // The loop must outlive the scheduler; destroy the scheduler after Run has returned.
    explicit VScheduler(VEventLoop* loop);
    // Coroutines still alive are left as they are, stacks and all, with a warning.
    ~VScheduler();
    VScheduler(const VScheduler&) = delete;
    VScheduler& operator=(const VScheduler&) = delete;

    int32_t GetAliveCount() const { return alive_.load(); }
    VEventLoop* Loop() const { return loop_; }

    // Queues body(argument) as a new coroutine (stack 0 means 64 KiB); it starts at the loop's
    // next turn. False without a loop, with a null body or without memory (nothing is left).
    [[nodiscard]] bool Spawn(VCoroutineBody body, void* argument, uint32_t stackSize);

    // The scheduler of the current coroutine, else the thread's current scheduler.
    static VScheduler* Current();
    // Sets the thread's current scheduler; returns the previous one.
    static VScheduler* SetCurrent(VScheduler* scheduler);
    // Destroys the coroutines that have finished.
    void ReapFinished();

    // Suspends the current coroutine for milliseconds (0: one turn of the loop). True when it
    // slept to the end; false when it was cancelled or could not sleep (no coroutine, no
    // scheduler or loop, no memory).
    [[nodiscard]] static bool Sleep(uint32_t milliseconds);

    VELMOR_HEAP_OPERATORS

private:
    struct SleepRecord;

    static void StartTask(void* record);
    static void OnCoroutineDone(VCoroutine* coroutine, void* record);
    static void OnSleepTimer(void* record);
    static void OnSleepCancel(void* record);
    static void SleepResumeTask(void* record);
    static void FreeSleep(SleepRecord* record);

    VEventLoop* loop_;
    std::atomic<int32_t> alive_{0};
    VSchedTask* live_ = nullptr;
    VSchedTask* finished_ = nullptr;
};

// The same as VScheduler::Sleep.
[[nodiscard]] bool VSleep(uint32_t milliseconds);
