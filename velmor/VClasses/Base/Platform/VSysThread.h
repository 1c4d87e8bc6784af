// The pthread layer under VMutex, VCondition and VThread: plain locks, condition variables on the
// monotonic clock, counting events, and thread creation, joining and detaching. The types are
// opaque storage of the right size so that headers above this layer need no OS header.
//
// Every function reports failure through its result; nothing here allocates through VMalloc, so
// the runtime start may create these objects before the allocators exist.
#pragma once

#include <cstdint>

// A plain non-recursive lock. Recursion, and refusing an unlock by a thread that does not hold
// the lock, are VMutex's business.
struct VSysLock {
    alignas(8) unsigned char storage[40];  // pthread_mutex_t
};

// A condition variable whose timed waits run on CLOCK_MONOTONIC, so a changed wall clock
// neither shortens nor stretches a time-out.
struct VSysCond {
    alignas(8) unsigned char storage[48];  // pthread_cond_t
};

// An auto-reset event: Post lets exactly one Wait through (a count, so no post is lost).
struct VSysEvent {
    alignas(8) unsigned char storage[32];  // sem_t
};

// Thread handle; 0 means none (a glibc pthread_t is never 0).
using VSysThreadHandle = uint64_t;
using VSysThreadRoutine = void* (*)(void*);
using VSysThreadUnwindHook = void (*)(void*);

[[nodiscard]] bool VSysLockInit(VSysLock* lock);
void VSysLockDestroy(VSysLock* lock);
void VSysLockAcquire(VSysLock* lock);
void VSysLockRelease(VSysLock* lock);

[[nodiscard]] bool VSysCondInit(VSysCond* cond);
void VSysCondDestroy(VSysCond* cond);
void VSysCondSignal(VSysCond* cond);
void VSysCondBroadcast(VSysCond* cond);
// Sleeps on the condition with the lock held once by the caller; a negative time waits without
// limit. True when woken (possibly spuriously), false on time-out. The lock is held on return.
bool VSysCondWait(VSysCond* cond, VSysLock* lock, int32_t milliseconds);

[[nodiscard]] bool VSysEventInit(VSysEvent* event);
void VSysEventDestroy(VSysEvent* event);
void VSysEventPost(VSysEvent* event);
void VSysEventWait(VSysEvent* event);
// Takes back every post not yet consumed.
void VSysEventReset(VSysEvent* event);

// The kernel's id of the calling thread (never 0); cached per thread, refreshed after fork.
// Every VMutex lock and unlock asks for it, so the cached path is inline.
extern __thread uint32_t g_vsysThreadIdCache;  // 0 until the thread first asks
uint32_t VSysThreadFetchId();
inline uint32_t VSysThreadCurrentId() {
    const uint32_t id = g_vsysThreadIdCache;
    return id != 0 ? id : VSysThreadFetchId();
}
// Starts routine(argument) on a new thread; stackSize 0 takes the default. False when the
// thread cannot be created (nothing was started then).
[[nodiscard]] bool VSysThreadCreate(VSysThreadHandle* out, uint32_t stackSize, VSysThreadRoutine routine,
                                    void* argument);
// Waits for the thread to end and releases its handle; the exit value is the routine's result
// (or what it passed to pthread_exit). False for handle 0 or a failed join.
bool VSysThreadJoin(VSysThreadHandle handle, int64_t* exitValue);
// Gives the handle up; the thread releases itself when it ends.
bool VSysThreadDetach(VSysThreadHandle handle);
// Runs routine(argument) and returns its result; if the thread is unwound out of it instead
// (pthread_exit, cancellation) onUnwind(unwindArgument) runs first.
void* VSysThreadRunGuarded(VSysThreadRoutine routine, void* argument, VSysThreadUnwindHook onUnwind,
                           void* unwindArgument);
