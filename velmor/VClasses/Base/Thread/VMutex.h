// VMutex: the framework's recursive lock, and VLockGuard, which holds one for a scope.
//
// The owner's thread id and the recursion depth are kept beside the OS lock so that a
// condition wait (VCondition::WaitFor) can give up every level the waiter holds and take them
// all back afterwards. Only the holder writes them.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysThread.h"

#include <atomic>
#include <cstdint>

class VCondition;

class VMutex {
public:
    VMutex();
    ~VMutex();
    VMutex(const VMutex&) = delete;
    VMutex& operator=(const VMutex&) = delete;

    // Takes the lock (again, when the caller already holds it) and returns the caller's id.
    uint32_t Lock();
    // Gives up one level; the lock is free once the last level is given up. An unlock by a
    // thread that does not hold the mutex is ignored.
    void Unlock();

    // The holder's thread id (0 when free) and how many levels it holds.
    uint32_t Owner() const { return owner_.load(std::memory_order_relaxed); }
    int32_t Depth() const { return depth_; }
    // False when the OS lock could not be created; such a mutex must not be used.
    bool IsValid() const { return valid_; }

    VELMOR_HEAP_OPERATORS

private:
    friend class VCondition;

    VSysLock lock_;                   // the OS lock, held once however deep the recursion
    std::atomic<uint32_t> owner_{0};  // thread id of the holder, 0 when free
    int32_t depth_ = 0;               // recursion depth, 0 when free
    bool valid_ = false;              // the OS lock exists
};

// Locks in the constructor and unlocks in the destructor.
class VLockGuard {
public:
    explicit VLockGuard(VMutex& mutex) : mutex_(&mutex) { mutex_->Lock(); }
    explicit VLockGuard(VMutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
    ~VLockGuard() { mutex_->Unlock(); }
    VLockGuard(const VLockGuard&) = delete;
    VLockGuard& operator=(const VLockGuard&) = delete;

private:
    VMutex* mutex_;  // the locked mutex
};
