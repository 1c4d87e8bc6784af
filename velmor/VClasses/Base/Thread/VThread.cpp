#include "Base/Thread/VThread.h"

#include "Base/Container/VOwnedList.h"
#include "Base/Memory/VMemory.h"
#include "Base/Memory/VRuntimeHooks.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Platform/VSysSignal.h"
#include "Base/Platform/VSysThread.h"
#include "Base/Platform/VSysThreadName.h"
#include "Base/Thread/VCondition.h"
#include "Base/Thread/VMutex.h"
#include "Base/Time/VTime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct VThreadRecord {
    VSysThreadHandle handle;  // 0 once joined or detached, and for a registered thread
    uint32_t threadId;        // 0 while a reused record is being set up
    VThreadProc procedure;    // what the thread runs
    void* argument;           // passed to the procedure
    uint32_t stackSize;       // as asked for (0 = default)
    int32_t creationFlags;    // as asked for; recorded only
    int64_t stamp;            // start counter after a successful start; Unix seconds for a registered thread
    int64_t endTime;          // Unix seconds when the procedure returned; 0 while running, never 0 once ended
    int64_t result;           // the procedure's result (or the exit value of an unwound thread)
    uint8_t registered;       // describes a thread VThread did not start
    uint8_t hasEvents;        // startEvent and readyEvent exist (kept across reuse)
    uint8_t claimed;          // a joiner owns the record
    uint8_t free;             // the next start may reuse the record
    uint8_t done;             // the thread has left its procedure (returned or unwound)
    uint8_t orphaned;         // taken out of the registry while its thread still ran
    VSysEvent startEvent;     // creator -> thread: the record is complete, run the procedure
    VSysEvent readyEvent;     // thread -> creator: launchId holds the new thread's id
    uint32_t launchId;        // the new thread's id, written by the thread before readyEvent
    char* name;               // full name given by SetName (VMalloc), or null
    VThreadRecord* orphanNext;  // next record on the orphan list
};

using Node = VOwnedList::Node;

// The registry's list, mutex and "a thread has ended" condition are built once in static storage
// and never destroyed by the C++ runtime: a detached thread may still finish while the process
// exits, after static destructors have run, and it must find a working lock then.
alignas(VOwnedList) unsigned char g_listStorage[sizeof(VOwnedList)];
alignas(VMutex) unsigned char g_mutexStorage[sizeof(VMutex)];
alignas(VCondition) unsigned char g_endedStorage[sizeof(VCondition)];
VOwnedList* g_list = nullptr;
VMutex* g_mutex = nullptr;
VCondition* g_ended = nullptr;

constexpr int kRegistryNone = 0;
constexpr int kRegistryStarting = 1;
constexpr int kRegistryReady = 2;
std::atomic<int> g_state{kRegistryNone};

VThreadRecord* g_orphans = nullptr;  // records of threads that outlived a registry shutdown
int64_t g_startCounter = 0;

// Registry blocks always live on allocator slot 0, whichever slot the calling thread uses, so
// that a record allocated on one thread can be released on another.
class Slot0Scope {
public:
    Slot0Scope() : previous_(VGetThreadAllocator()) { VSetThreadAllocator(0); }
    ~Slot0Scope() { VSetThreadAllocator(previous_); }

private:
    uint32_t previous_;
};

int64_t EndStamp() {
    const int64_t now = VNowUnixSeconds();
    return now == 0 ? 1 : now;
}

void EnsureInit() {
    if (g_state.load(std::memory_order_acquire) == kRegistryReady) return;
    int expected = kRegistryNone;
    if (g_state.compare_exchange_strong(expected, kRegistryStarting, std::memory_order_acq_rel)) {
        if (!g_mutex) {
            g_list = ::new (g_listStorage) VOwnedList();
            g_mutex = ::new (g_mutexStorage) VMutex();
            g_ended = ::new (g_endedStorage) VCondition(*g_mutex);
        }
        g_state.store(kRegistryReady, std::memory_order_release);
        return;
    }
    while (g_state.load(std::memory_order_acquire) != kRegistryReady) __builtin_ia32_pause();
}

// The record Join and Detach act on: among those with the key that `eligible` accepts, one
// with a handle, preferring a thread not yet ended, then the latest started.
template <class Eligible> VThreadRecord* ChooseRecord(uint32_t key, Eligible eligible) {
    VThreadRecord* best = nullptr;
    for (Node* n = g_list->Head(); n; n = n->next) {
        auto* r = static_cast<VThreadRecord*>(n->payload);
        if (uint32_t(n->key) != key || !eligible(r) || r->handle == 0) continue;
        if (!best) {
            best = r;
            continue;
        }
        const bool rRunning = r->endTime == 0, bestRunning = best->endTime == 0;
        if (rRunning != bestRunning) {
            if (rRunning) best = r;
        } else if (r->stamp > best->stamp) {
            best = r;
        }
    }
    return best;
}

void DestroyEvents(VThreadRecord* record) {
    if (!record->hasEvents) return;
    VSysEventDestroy(&record->startEvent);
    VSysEventDestroy(&record->readyEvent);
    record->hasEvents = 0;
}

// Under the registry mutex: marks the record reusable after a failed start.
void DiscardRecord(VThreadRecord* record) {
    DestroyEvents(record);
    VLockGuard guard(g_mutex);
    record->claimed = 1;
    record->free = 1;
}

// Each started thread has its own alternate signal stack, so that a crash reporter can still run
// on a thread whose stack overflowed.
thread_local void* t_altStack = nullptr;

void* RunProcedure(void* argument) {
    auto* record = static_cast<VThreadRecord*>(argument);
    return reinterpret_cast<void*>(intptr_t(record->procedure(record->argument)));
}

// The thread was unwound out of its procedure (pthread_exit): wake joiners, who take the exit
// value from the OS. A detached thread has no joiner, so its record is released here.
void OnUnwind(void* argument) {
    auto* record = static_cast<VThreadRecord*>(argument);
    VSysAltStackRelease(t_altStack);
    t_altStack = nullptr;
    VLockGuard guard(g_mutex);
    record->done = 1;
    if (record->handle == 0) {
        record->endTime = EndStamp();
        record->claimed = 1;
        record->free = 1;
    }
    g_ended->NotifyAll();
}

void* Trampoline(void* argument) {
    auto* record = static_cast<VThreadRecord*>(argument);
    record->launchId = VSysThreadCurrentId();
    VSysEventPost(&record->readyEvent);
    // The procedure never runs before the record holds its handle, id and stamp and the
    // creator's out parameter is written: both sides may join or detach it by id at once.
    VSysEventWait(&record->startEvent);
    t_altStack = VSysAltStackCreate();
    void* value = VSysThreadRunGuarded(RunProcedure, record, OnUnwind, record);
    VSysAltStackRelease(t_altStack);
    t_altStack = nullptr;
    const int64_t result = int64_t(reinterpret_cast<intptr_t>(value));
    const int64_t end = EndStamp();
    {
        VLockGuard guard(g_mutex);
        record->result = result;
        record->endTime = end;
        record->done = 1;
        if (record->handle == 0) {
            record->claimed = 1;
            record->free = 1;
        }
        g_ended->NotifyAll();
    }
    // The record may be reused from here on: touch it no more.
    return reinterpret_cast<void*>(uintptr_t(uint32_t(uint64_t(result))));
}

// Under the registry mutex: empties the list. Records that a thread or a joiner may still touch
// are moved to the orphan list and kept for the life of the process instead of being freed.
void EmptyRegistry() {
    Slot0Scope slot0;
    for (Node* n = g_list->Head(); n; n = n->next) {
        auto* r = static_cast<VThreadRecord*>(n->payload);
        if (!r) continue;
        const bool idle = r->free || r->registered || (r->done && !r->claimed);
        if (idle) {
            DestroyEvents(r);
            VFree(r->name);
            r->name = nullptr;
        } else {
            n->kind = kVOwnNothing;
            r->orphaned = 1;
            r->orphanNext = g_orphans;
            g_orphans = r;
        }
    }
    g_list->FreeAll();
}

// A static initialiser puts the registry's release on the exit list, as the runtime start does
// for the runtime itself; releasing twice is harmless.
[[maybe_unused]] const bool g_exitRegistered = std::atexit(VThread::ShutdownRegistry) == 0;

}  // namespace

bool VThread::Start(VThreadProc procedure, void* argument, uint32_t* outId) {
    return StartEx(procedure, argument, 0, 0, false, outId);
}

bool VThread::StartEx(VThreadProc procedure, void* argument, uint32_t stackSize, int32_t creationFlags,
                      bool inheritableHandle, uint32_t* outId) {
    (void)inheritableHandle;  // threads have no inheritable handles here
    if (!procedure) return false;
    EnsureInit();
    Slot0Scope slot0;

    // Every field is set before the record can be seen as set up: under the lock for a reused
    // record, before it is linked for a new one.
    auto fill = [&](VThreadRecord* r) {
        r->handle = 0;
        r->threadId = 0;
        r->procedure = procedure;
        r->argument = argument;
        r->stackSize = stackSize;
        r->creationFlags = creationFlags;
        r->stamp = VNowUnixSeconds();
        r->endTime = 0;
        r->result = 0;
        r->registered = 0;
        r->claimed = 0;
        r->free = 0;
        r->done = 0;
        r->launchId = 0;
        VFree(r->name);
        r->name = nullptr;
    };
    VThreadRecord* record = nullptr;
    Node* node = nullptr;
    {
        VLockGuard guard(g_mutex);
        for (Node* n = g_list->Head(); n; n = n->next) {
            auto* r = static_cast<VThreadRecord*>(n->payload);
            if (r->free && !r->registered) {
                record = r;
                node = n;
                node->key = 0;
                fill(record);
                break;
            }
        }
    }
    if (!record) {
        record = static_cast<VThreadRecord*>(VCalloc(1, sizeof(VThreadRecord)));
        if (!record) return false;
        fill(record);
        VLockGuard guard(g_mutex);
        if (!g_list->Append(record, 0, kVOwnVFreeRecord)) {
            VFree(record);
            return false;
        }
        node = g_list->Tail();
    }

    if (record->hasEvents) {
        VSysEventReset(&record->startEvent);
        VSysEventReset(&record->readyEvent);
    } else {
        if (!VSysEventInit(&record->startEvent)) {
            DiscardRecord(record);
            return false;
        }
        if (!VSysEventInit(&record->readyEvent)) {
            VSysEventDestroy(&record->startEvent);
            DiscardRecord(record);
            return false;
        }
        record->hasEvents = 1;
    }

    VSysThreadHandle handle = 0;
    if (!VSysThreadCreate(&handle, stackSize, Trampoline, record)) {
        DiscardRecord(record);
        return false;
    }
    // The kernel gives the id only to the thread itself; it reports it before anything runs.
    VSysEventWait(&record->readyEvent);
    const uint32_t id = record->launchId;
    {
        VLockGuard guard(g_mutex);
        record->handle = handle;
        record->stamp = ++g_startCounter;
        record->threadId = id;
        // A registry released meanwhile (process exit) has freed the node, not the record.
        if (!record->orphaned) node->key = int32_t(id);
    }
    if (outId) *outId = id;
    VSysEventPost(&record->startEvent);
    return true;
}

bool VThread::Join(uint32_t threadId, int32_t milliseconds) {
    EnsureInit();
    if (threadId == 0 || threadId == CurrentId()) return false;
    g_mutex->Lock();
    auto open = [](const VThreadRecord* r) { return !r->claimed && !r->free; };
    VThreadRecord* record = ChooseRecord(threadId, open);
    if (!record) {
        for (Node* n = g_list->Head(); n && !record; n = n->next) {
            auto* r = static_cast<VThreadRecord*>(n->payload);
            if (uint32_t(n->key) == threadId && open(r)) record = r;
        }
    }
    if (!record) {
        g_mutex->Unlock();
        return false;
    }
    record->claimed = 1;
    if (record->handle == 0) {
        // Detached and still running: nobody can wait for it; it releases itself at its end.
        g_mutex->Unlock();
        return false;
    }

    const int64_t deadline = milliseconds < 0 ? 0 : VNowMonotonicMs() + milliseconds;
    while (!record->done) {
        if (milliseconds < 0) {
            g_ended->WaitFor(-1);
            continue;
        }
        const int64_t left = deadline - VNowMonotonicMs();
        if (left <= 0) break;
        g_ended->WaitFor(int32_t(left));
    }
    if (!record->done) {
        record->claimed = 0;  // still running: it may be joined again later
        g_mutex->Unlock();
        return false;
    }

    const VSysThreadHandle handle = record->handle;
    record->handle = 0;
    g_mutex->Unlock();
    // The thread has left its procedure; reaping it takes no more than its last instructions.
    int64_t exitValue = 0;
    const bool reaped = handle != 0 && VSysThreadJoin(handle, &exitValue);
    g_mutex->Lock();
    if (reaped && record->endTime == 0) {
        // Unwound out of its procedure: the OS exit value is all there is.
        record->result = exitValue;
        record->endTime = EndStamp();
    }
    record->free = 1;
    g_mutex->Unlock();
    return true;
}

void VThread::Detach(uint32_t threadId) {
    EnsureInit();
    if (threadId == 0) return;
    VLockGuard guard(g_mutex);
    VThreadRecord* record = ChooseRecord(threadId, [](const VThreadRecord*) { return true; });
    if (!record) return;
    (void)VSysThreadDetach(record->handle);
    record->handle = 0;
    if (record->done) {
        if (record->endTime == 0) record->endTime = EndStamp();
        record->claimed = 1;
        record->free = 1;
    }
}

bool VThread::RegisterCurrent() {
    EnsureInit();
    Slot0Scope slot0;
    VLockGuard guard(g_mutex);
    if (!g_list->IsEmpty()) return false;
    auto* record = static_cast<VThreadRecord*>(VCalloc(1, sizeof(VThreadRecord)));
    if (!record) return false;
    record->threadId = CurrentId();
    record->stamp = VNowUnixSeconds();
    record->registered = 1;
    record->claimed = 1;
    if (!g_list->Append(record, int32_t(record->threadId), kVOwnVFreeRecord)) {
        VFree(record);
        return false;
    }
    return true;
}

uint32_t VThread::CurrentId() { return VSysThreadCurrentId(); }

bool VThread::SetName(const char* name) {
    if (!name) return false;
    const bool ok = VSysSetThreadName(name);
    EnsureInit();
    const uint32_t self = CurrentId();
    Slot0Scope slot0;
    VLockGuard guard(g_mutex);
    VThreadRecord* mine = nullptr;
    for (Node* n = g_list->Head(); n; n = n->next) {
        auto* r = static_cast<VThreadRecord*>(n->payload);
        // Our own record is the one not yet ended; a reused id may have left older ones.
        if (uint32_t(n->key) == self && !r->free && r->endTime == 0 && (!mine || r->stamp > mine->stamp))
            mine = r;
    }
    if (mine) {
        const size_t n = std::strlen(name);
        auto* copy = static_cast<char*>(VMalloc(n + 1));
        if (copy) {
            std::memcpy(copy, name, n + 1);
            VFree(mine->name);
            mine->name = copy;
        }
    }
    return ok;
}

bool VThread::GetName(uint32_t threadId, char* buffer, int32_t size) {
    if (!buffer || size < 1 || threadId == 0) return false;
    EnsureInit();
    VLockGuard guard(g_mutex);
    VThreadRecord* best = nullptr;
    for (Node* n = g_list->Head(); n; n = n->next) {
        auto* r = static_cast<VThreadRecord*>(n->payload);
        if (uint32_t(n->key) != threadId || r->free || !r->name) continue;
        if (!best || (r->endTime == 0 && best->endTime != 0) ||
            ((r->endTime == 0) == (best->endTime == 0) && r->stamp > best->stamp))
            best = r;
    }
    if (!best) return false;
    size_t n = std::strlen(best->name);
    if (n > size_t(size - 1)) n = size_t(size - 1);
    std::memcpy(buffer, best->name, n);
    buffer[n] = '\0';
    return true;
}

void VThread::SleepMs(int32_t milliseconds) { VSysSleep(milliseconds); }

void VThread::InitRegistry() { EnsureInit(); }

void VThread::ShutdownRegistry() {
    if (g_state.load(std::memory_order_acquire) != kRegistryReady) return;
    VLockGuard guard(g_mutex);
    EmptyRegistry();
}

void VThread::DestroyRegistry() {
    if (g_state.load(std::memory_order_acquire) != kRegistryReady) return;
    {
        VLockGuard guard(g_mutex);
        EmptyRegistry();
        g_state.store(kRegistryNone, std::memory_order_release);
    }
}

int32_t VThread::RecordCountForTesting(int32_t* reusable) {
    EnsureInit();
    VLockGuard guard(g_mutex);
    int32_t n = 0, free = 0;
    for (Node* node = g_list->Head(); node; node = node->next) {
        auto* r = static_cast<VThreadRecord*>(node->payload);
        ++n;
        if (r->free && !r->registered) ++free;
    }
    if (reusable) *reusable = free;
    return n;
}

bool VRuntimeInitMainThread() {
    VRuntimeInit();
    return VThread::RegisterCurrent();
}

extern "C" void VThreadRuntimeHook(int32_t phase) {
    switch (phase) {
    case kVRuntimeStart: VThread::InitRegistry(); break;
    case kVRuntimeEarlyStop: VThread::ShutdownRegistry(); break;
    case kVRuntimeLateStop: VThread::DestroyRegistry(); break;
    default: break;
    }
}
