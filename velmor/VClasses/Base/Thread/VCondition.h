// VCondition: a condition variable bound for life to one VMutex. A wait gives up every
// recursion level the waiter holds and restores them afterwards; time-outs are measured on the
// monotonic clock.
#pragma once

#include "Base/Platform/VSysThread.h"
#include "Base/Thread/VMutex.h"

#include <cstdint>

class VCondition {
public:
    explicit VCondition(VMutex& mutex);
    ~VCondition();
    VCondition(const VCondition&) = delete;
    VCondition& operator=(const VCondition&) = delete;

    // Wake one or every waiter; the caller need not hold the mutex.
    void NotifyOne();
    void NotifyAll();
    // The caller holds the bound mutex at any depth. Waits at most that many milliseconds
    // (negative: no limit). True when woken, false on time-out (or at once when the caller
    // does not hold the mutex). Wake-ups may be spurious, so callers re-test their condition
    // in a loop.
    bool WaitFor(int32_t milliseconds);

    VELMOR_HEAP_OPERATORS

private:
    VSysCond cond_;  // the OS condition variable
    VMutex* mutex_;  // the bound mutex, fixed at construction
    bool valid_;     // the OS condition exists
};

// A count-down latch: waiters are let through once the count has reached 0.
class VLatch {
public:
    explicit VLatch(int32_t count);
    VLatch(const VLatch&) = delete;
    VLatch& operator=(const VLatch&) = delete;

    // Lowers the count by one; reaching 0 wakes every waiter. A count at 0 stays 0.
    void CountDown();
    // Returns once the count is 0 (at once when it already is).
    void Wait();
    int32_t Count();

    VELMOR_HEAP_OPERATORS

private:
    VMutex mutex_;          // guards count_
    VCondition condition_;  // bound to mutex_
    int32_t count_;         // steps still to come
};
