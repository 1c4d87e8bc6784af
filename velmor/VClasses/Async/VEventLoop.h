// VEventLoop: the single-threaded reactor under the network code. It waits for readiness
// through a poller, fires timers, runs tasks other threads post, and dispatches signals. The
// thread that calls Run owns the loop and runs every callback. Only Post, PostTask, PostIfAlive
// and Stop may be called from other threads.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/Thread/VMutex.h"

#include <atomic>
#include <cstdint>

class VPoller;
class VWakeChannel;

using VLoopWatchCallback = void (*)(int32_t descriptor, uint32_t events, void* user);
using VLoopCallback = void (*)(void* user);
using VLoopSignalCallback = void (*)(int32_t signal, void* user);
using VExitHook = void (*)();

struct VLoopWatch {
    int32_t descriptor;
    uint32_t interest;  // kVPollReadable | kVPollWritable
    VLoopWatchCallback callback;
    void* user;
    VLoopWatch* nextFree;  // on the deferred-free list
};

struct VLoopTimer {
    uint64_t id;        // generation * 2^32 + slot + 1; 0 while the slot is free
    uint64_t due;       // monotonic milliseconds
    uint32_t interval;  // 0 for a one-shot timer
    uint32_t heapIndex;
    uint32_t slot;
    uint32_t generation;
    VLoopCallback callback;
    void* user;
    VLoopTimer* nextFree;
};

struct VLoopTask {
    VLoopCallback callback;
    void* user;
    VLoopTask* next;
};

struct VLoopSignalWatch {
    int32_t signal;
    VLoopSignalCallback callback;
    void* user;
    VLoopSignalWatch* next;
};

class VEventLoop {
public:
    static constexpr int32_t kMaxEventsPerTurn = 64;
    // Queued tasks run between two looks at the timers.
    static constexpr int32_t kTasksBetweenTimerChecks = 16;
    static constexpr int32_t kMaxExitHooks = 4;
    static constexpr uint32_t kMaxTableSlots = 1u << 30;
    static constexpr uint32_t kMaxTimers = 0x3FFFFFFF;

    // Never fails: a loop without a poller cannot watch, one without a wake channel notices
    // posts at its next event or timer.
    VEventLoop();
    // Drops queued tasks without running them.
    ~VEventLoop();
    VEventLoop(const VEventLoop&) = delete;
    VEventLoop& operator=(const VEventLoop&) = delete;

    static bool GlobalInit() { return true; }
    // The loop running on this thread, or null.
    static VEventLoop* Current();

    // False without a poller, for a negative descriptor, a null callback, a descriptor already
    // watched (that watch stays as it was) or a refusal by the poller.
    [[nodiscard]] bool Watch(int32_t descriptor, uint32_t interest, VLoopWatchCallback callback, void* user);
    // True when the descriptor was watched. A callback of the removed watch still due in the
    // current batch does not run.
    bool Unwatch(int32_t descriptor);
    [[nodiscard]] bool ModifyWatch(int32_t descriptor, uint32_t interest);

    // Timer ids; 0 for a null callback or without memory.
    [[nodiscard]] uint64_t AddTimer(uint32_t milliseconds, VLoopCallback callback, void* user);
    [[nodiscard]] uint64_t AddRepeatingTimer(uint32_t milliseconds, uint32_t interval, VLoopCallback callback,
                                             void* user);
    // True when a live timer with exactly this id was removed; an id whose slot has since been
    // reused is refused.
    bool CancelTimer(uint64_t id);

    // A task node to post later without allocating; null for a null callback or without memory.
    [[nodiscard]] VLoopTask* MakeTask(VLoopCallback callback, void* user);
    // Frees a node that was never posted.
    static void FreeTask(VLoopTask* task);
    // Queues callback(user) for the loop's thread; dropped for a null callback or without memory.
    void Post(VLoopCallback callback, void* user);
    // Queues a prepared node; a null loop frees it.
    static void PostTask(VEventLoop* loop, VLoopTask* task);
    // Queues the node when loop is still alive; false (the caller keeps the node) otherwise.
    [[nodiscard]] static bool PostIfAlive(VEventLoop* loop, VLoopTask* task);

    // Turns until Stop; returns 1 (at once when the loop is already running, so a nested Run
    // does nothing). A Stop before Run is consumed by Run, which then returns without a turn.
    int32_t Run();
    // One turn; true when any task, timer, signal or watch callback ran. In bounded mode the
    // wait is at most timeoutMs (negative: the timers decide) and 0 once something ran.
    bool RunOnce(int32_t timeoutMs, bool bounded);
    void Stop();

    // Calls callback(signal, user) on the loop's thread after signal (1..63) arrives. One loop
    // owns a signal at a time; false when another owns it or the handler cannot be installed.
    [[nodiscard]] bool WatchSignal(int32_t signal, VLoopSignalCallback callback, void* user);

    // Adds a function run once at process exit, in registration order; a function already
    // registered and any beyond the fourth are ignored.
    static void RegisterExitHook(VExitHook hook);

    // The loop's one read buffer of kReadScratchSize bytes, made at the first call; null without
    // memory. Readiness handlers read into it, and its bytes stay valid only until the handler
    // that read them returns.
    static constexpr int32_t kReadScratchSize = 0x40000;
    [[nodiscard]] uint8_t* ReadScratch();

    bool HasPoller() const { return poller_ != nullptr; }
    bool HasWakeChannel() const { return wake_ != nullptr; }
    VPoller* Poller() const { return poller_; }

    VELMOR_HEAP_OPERATORS

private:
    static void SignalHandler(int32_t signal);
    static void RestoreSignal(int32_t signal);
    static void RunExitHooks();

    uint32_t Home(int32_t descriptor) const;
    VLoopWatch** FindSlot(int32_t descriptor) const;
    [[nodiscard]] bool InsertWatch(VLoopWatch* watch);
    void RemoveFromTable(VLoopWatch** slot);
    void FreeDeferred();

    void HeapSwap(uint32_t a, uint32_t b);
    void SiftUp(uint32_t index);
    void SiftDown(uint32_t index);
    void HeapRemove(uint32_t index);
    void FreeSlot(VLoopTimer* timer);
    bool FireTimers();
    bool RunTasks();
    bool DispatchSignals();
    void Wake();
    void Append(VLoopTask* task);

    VPoller* poller_ = nullptr;
    VWakeChannel* wake_ = nullptr;
    std::atomic<uint32_t> running_{0};
    std::atomic<uint32_t> stop_{0};
    VLoopWatch** table_ = nullptr;  // open addressing, linear probing
    uint32_t tableCapacity_ = 0;
    uint32_t tableCount_ = 0;
    VLoopWatch* deferred_ = nullptr;
    VMutex lock_;  // guards the posted FIFO and the run list
    VLoopTask* postedHead_ = nullptr;
    VLoopTask* postedTail_ = nullptr;
    VLoopTask* runHead_ = nullptr;
    VLoopTask* runTail_ = nullptr;
    VLoopTimer** heap_ = nullptr;
    uint32_t heapSize_ = 0;
    uint32_t heapCapacity_ = 0;
    VLoopTimer** slots_ = nullptr;
    uint32_t slotCount_ = 0;
    uint32_t slotCapacity_ = 0;
    VLoopTimer* freeSlots_ = nullptr;
    VLoopSignalWatch* signals_ = nullptr;
    uint8_t* readScratch_ = nullptr;      // ReadScratch, kReadScratchSize bytes
    VEventLoop* listPrevious_ = nullptr;  // the process-wide list of live loops
    VEventLoop* listNext_ = nullptr;
};
