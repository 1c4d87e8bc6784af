#include "Base/Thread/VMutex.h"

#include "Base/Thread/VCondition.h"

VMutex::VMutex() { valid_ = VSysLockInit(&lock_); }

VMutex::~VMutex() {
    if (valid_) VSysLockDestroy(&lock_);
}

uint32_t VMutex::Lock() {
    const uint32_t self = VSysThreadCurrentId();
    // Only this thread can have stored its own id, so reading it back means we hold the lock.
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return self;
    }
    VSysLockAcquire(&lock_);
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return self;
}

void VMutex::Unlock() {
    // Only the holder may touch depth or the OS lock; a stray unlock from any other thread
    // would otherwise release the lock under the real holder's feet.
    if (owner_.load(std::memory_order_relaxed) != VSysThreadCurrentId() || depth_ <= 0) return;
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    VSysLockRelease(&lock_);
}

// --- VCondition ---

VCondition::VCondition(VMutex& mutex) : mutex_(&mutex) { valid_ = VSysCondInit(&cond_); }

VCondition::~VCondition() {
    if (valid_) VSysCondDestroy(&cond_);
}

void VCondition::NotifyOne() {
    if (valid_) VSysCondSignal(&cond_);
}

void VCondition::NotifyAll() {
    if (valid_) VSysCondBroadcast(&cond_);
}

bool VCondition::WaitFor(int32_t milliseconds) {
    if (!valid_) return false;
    VMutex* m = mutex_;
    const uint32_t self = VSysThreadCurrentId();
    // Sleeping on a lock the caller does not hold would corrupt it; such a wait fails at once.
    if (m->owner_.load(std::memory_order_relaxed) != self) return false;
    const int32_t levels = m->depth_;
    // The OS lock is held once whatever the depth, so clearing owner and depth releases every
    // level as far as other threads can tell; the sleep itself lets the OS lock go.
    m->owner_.store(0, std::memory_order_relaxed);
    m->depth_ = 0;
    const bool woken = VSysCondWait(&cond_, &m->lock_, milliseconds);
    m->owner_.store(self, std::memory_order_relaxed);
    m->depth_ = levels;
    return woken;
}

// --- VLatch ---

VLatch::VLatch(int32_t count) : condition_(mutex_), count_(count) {}

void VLatch::CountDown() {
    VLockGuard guard(mutex_);
    if (count_ > 0 && --count_ == 0) condition_.NotifyAll();
}

void VLatch::Wait() {
    VLockGuard guard(mutex_);
    while (count_ > 0) condition_.WaitFor(-1);
}

int32_t VLatch::Count() {
    VLockGuard guard(mutex_);
    return count_;
}
