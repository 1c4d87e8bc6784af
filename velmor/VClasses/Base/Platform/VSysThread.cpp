#include "Base/Platform/VSysThread.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

static_assert(sizeof(VSysLock::storage) == sizeof(pthread_mutex_t) &&
              alignof(VSysLock) >= alignof(pthread_mutex_t));
static_assert(sizeof(VSysCond::storage) == sizeof(pthread_cond_t) &&
              alignof(VSysCond) >= alignof(pthread_cond_t));
static_assert(sizeof(VSysEvent::storage) == sizeof(sem_t) && alignof(VSysEvent) >= alignof(sem_t));
static_assert(sizeof(pthread_t) <= sizeof(VSysThreadHandle));

namespace {

pthread_mutex_t* Native(VSysLock* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }
pthread_cond_t* Native(VSysCond* cond) { return reinterpret_cast<pthread_cond_t*>(cond->storage); }
sem_t* Native(VSysEvent* event) { return reinterpret_cast<sem_t*>(event->storage); }

// A forked child runs on the forking thread's copy, whose cached id belongs to the parent.
void ForgetThreadIdInChild() { g_vsysThreadIdCache = 0; }
pthread_once_t g_atforkOnce = PTHREAD_ONCE_INIT;
void RegisterAtfork() { pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild); }

timespec MonotonicDeadline(int32_t milliseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += milliseconds / 1000;
    now.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += 1;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

}  // namespace

// --- Locks ---

bool VSysLockInit(VSysLock* lock) { return pthread_mutex_init(Native(lock), nullptr) == 0; }

void VSysLockDestroy(VSysLock* lock) { pthread_mutex_destroy(Native(lock)); }
void VSysLockAcquire(VSysLock* lock) { pthread_mutex_lock(Native(lock)); }
void VSysLockRelease(VSysLock* lock) { pthread_mutex_unlock(Native(lock)); }

// --- Condition variables ---

bool VSysCondInit(VSysCond* cond) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0;
    ok = ok && pthread_cond_init(Native(cond), &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

void VSysCondDestroy(VSysCond* cond) { pthread_cond_destroy(Native(cond)); }
void VSysCondSignal(VSysCond* cond) { pthread_cond_signal(Native(cond)); }
void VSysCondBroadcast(VSysCond* cond) { pthread_cond_broadcast(Native(cond)); }

bool VSysCondWait(VSysCond* cond, VSysLock* lock, int32_t milliseconds) {
    if (milliseconds < 0) return pthread_cond_wait(Native(cond), Native(lock)) == 0;
    const timespec deadline = MonotonicDeadline(milliseconds);
    return pthread_cond_timedwait(Native(cond), Native(lock), &deadline) == 0;
}

// --- Events ---

bool VSysEventInit(VSysEvent* event) { return sem_init(Native(event), 0, 0) == 0; }
void VSysEventDestroy(VSysEvent* event) { sem_destroy(Native(event)); }
void VSysEventPost(VSysEvent* event) { sem_post(Native(event)); }

void VSysEventWait(VSysEvent* event) {
    while (sem_wait(Native(event)) != 0 && errno == EINTR) {
    }
}

void VSysEventReset(VSysEvent* event) {
    while (sem_trywait(Native(event)) == 0 || errno == EINTR) {
    }
}

// --- Threads ---

__thread uint32_t g_vsysThreadIdCache = 0;

uint32_t VSysThreadFetchId() {
    pthread_once(&g_atforkOnce, RegisterAtfork);
    const uint32_t id = uint32_t(gettid());
    g_vsysThreadIdCache = id;
    return id;
}

bool VSysThreadCreate(VSysThreadHandle* out, uint32_t stackSize, VSysThreadRoutine routine, void* argument) {
    if (!out || !routine) return false;
    *out = 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    if (stackSize != 0) {
        // The OS rounds small requests up; below the minimum pthreads refuses outright.
        size_t size = stackSize < PTHREAD_STACK_MIN ? size_t(PTHREAD_STACK_MIN) : size_t(stackSize);
        if (pthread_attr_setstacksize(&attr, size) != 0) {
            pthread_attr_destroy(&attr);
            return false;
        }
    }
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, routine, argument);
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    *out = VSysThreadHandle(thread);
    return true;
}

bool VSysThreadJoin(VSysThreadHandle handle, int64_t* exitValue) {
    if (handle == 0) return false;
    void* value = nullptr;
    if (pthread_join(pthread_t(handle), &value) != 0) return false;
    if (exitValue) *exitValue = int64_t(reinterpret_cast<intptr_t>(value));
    return true;
}

bool VSysThreadDetach(VSysThreadHandle handle) {
    if (handle == 0) return false;
    return pthread_detach(pthread_t(handle)) == 0;
}

void* VSysThreadRunGuarded(VSysThreadRoutine routine, void* argument, VSysThreadUnwindHook onUnwind,
                           void* unwindArgument) {
    void* result = nullptr;
    // The handler runs only when the thread is unwound out of the routine; pop(0) skips it on
    // a normal return.
    pthread_cleanup_push(onUnwind, unwindArgument);
    result = routine(argument);
    pthread_cleanup_pop(0);
    return result;
}
