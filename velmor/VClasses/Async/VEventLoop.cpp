/*
 * Drives callbacks on one thread from posted tasks, timers, signals and polled descriptors. A turn
 * of RunOnce runs the tasks, timers and signals that are ready, works out how long it may sleep,
 * then waits in the poller and dispatches its events. Other threads reach the loop through the
 * posted queue under lock_ and the wake channel, which cuts the wait short; the watch table, the
 * timer heap and the signal list take no lock and belong to the loop's thread. A global list of
 * live loops lets PostIfAlive refuse a loop that is gone.
 */
#include "Async/VEventLoop.h"

#include "Async/VPollEvent.h"
#include "Async/VPoller.h"
#include "Async/VWakeChannel.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Platform/VSysSignal.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kSignalSlots = 64;  // signals 1 to 63

thread_local VEventLoop* t_currentLoop = nullptr;

// The loop-list lock also guards the exit hooks. Both locks are made on first use; the exit
// hooks' atexit is registered after that, so the hooks run before the locks are destroyed.
VMutex& LoopListLock() {
    static VMutex lock;
    return lock;
}

VMutex& SignalTableLock() {
    static VMutex lock;
    return lock;
}

VEventLoop* g_loops = nullptr;  // under LoopListLock
VExitHook g_exitHooks[VEventLoop::kMaxExitHooks];
int32_t g_exitHookCount = 0;
bool g_exitHooksArmed = false;

// A signal handler must not take a lock, so the members it uses are atomic; saved and active are
// changed under SignalTableLock.
struct SignalSlot {
    std::atomic<VEventLoop*> owner{nullptr};
    std::atomic<VWakeChannel*> wake{nullptr};
    std::atomic<uint32_t> pending{0};
    VSysSignalAction saved;
    bool active = false;  // our handler is installed and saved holds the previous one
};

SignalSlot g_signalSlots[kSignalSlots];
std::atomic<int32_t> g_handlersRunning{0};

uint64_t NowMs() { return uint64_t(VSysMonotonicMs()); }

}  // namespace

VEventLoop* VEventLoop::Current() { return t_currentLoop; }

VEventLoop::VEventLoop() {
    // Called only to construct the lock now. Statics are destroyed in reverse order, so it
    // outlives any exit hook armed later.
    SignalTableLock();
    poller_ = VPoller::Create();
    wake_ = VWakeChannel::Create();
    // The null user pointer marks events of the wake channel; RunOnce tells them from watches by
    // it.
    if (poller_ && wake_ &&
        !VPoller::Add(poller_, VWakeChannel::ReadSocket(wake_), kVPollReadable, nullptr)) {
        VWakeChannel::Destroy(wake_);
        wake_ = nullptr;
    }
    // The loop joins the list only after its wake channel is set up, because PostIfAlive may
    // append to it from another thread from here on.
    VLockGuard guard(LoopListLock());
    listNext_ = g_loops;
    if (g_loops) g_loops->listPrevious_ = this;
    g_loops = this;
}

VEventLoop::~VEventLoop() {
    if (t_currentLoop == this) t_currentLoop = nullptr;
    {
        // Leaving the list comes first. PostIfAlive holds the same lock while it appends, so a
        // post in progress finishes before this and later ones no longer find the loop.
        VLockGuard guard(LoopListLock());
        if (listPrevious_) listPrevious_->listNext_ = listNext_;
        else g_loops = listNext_;
        if (listNext_) listNext_->listPrevious_ = listPrevious_;
    }
    while (signals_) {
        VLoopSignalWatch* next = signals_->next;
        {
            VLockGuard guard(SignalTableLock());
            SignalSlot& slot = g_signalSlots[signals_->signal];
            // A signal watched twice has two list entries; the first gives up the slot and the
            // second finds no owner.
            if (slot.owner.load() == this) {
                slot.owner.store(nullptr);
                slot.wake.store(nullptr);
                RestoreSignal(signals_->signal);
                slot.pending.store(0);
            }
        }
        VFree(signals_);
        signals_ = next;
    }
    // A handler that saw this loop as owner may still be writing to its wake channel.
    while (g_handlersRunning.load() != 0) VSysSleep(0);
    for (uint32_t i = 0; i < tableCapacity_; ++i) VFree(table_[i]);
    VFree(table_);
    FreeDeferred();
    VFree(readScratch_);
    for (uint32_t i = 0; i < slotCount_; ++i) VFree(slots_[i]);
    VFree(slots_);
    VFree(heap_);
    {
        VLockGuard guard(lock_);
        // Tasks that never ran are freed without a call, both those still posted and those already
        // moved to the run queue.
        for (VLoopTask* list : {postedHead_, runHead_}) {
            while (list) {
                VLoopTask* next = list->next;
                VFree(list);
                list = next;
            }
        }
        postedHead_ = postedTail_ = runHead_ = runTail_ = nullptr;
        if (wake_) {
            VPoller::Remove(poller_, VWakeChannel::ReadSocket(wake_));
            VWakeChannel::Destroy(wake_);
            wake_ = nullptr;
        }
    }
    VPoller::Destroy(poller_);
}

// ---- watch table ----

uint32_t VEventLoop::Home(int32_t descriptor) const {
    // The multiplication spreads neighbouring descriptors and the fold brings high bits down to
    // where the mask keeps them. The mask needs a power of two, which holds because the capacity
    // starts at 16 and doubles. With 16 slots, descriptor 1 has its home at 6.
    uint32_t h = uint32_t(descriptor) * 0x9E3779B1u;
    return (h ^ (h >> 16)) & (tableCapacity_ - 1);
}

VLoopWatch** VEventLoop::FindSlot(int32_t descriptor) const {
    if (tableCapacity_ == 0) return nullptr;
    // Probing ends at an empty slot, and there is one because InsertWatch keeps the table at most
    // half full.
    for (uint32_t i = Home(descriptor);; i = (i + 1) & (tableCapacity_ - 1)) {
        if (!table_[i]) return nullptr;
        if (table_[i]->descriptor == descriptor) return &table_[i];
    }
}

bool VEventLoop::InsertWatch(VLoopWatch* watch) {
    // The first watch makes 16 slots. Eight watches fit in them; for the ninth, 16 is less than 2
    // * 8 + 2 and the table grows to 32.
    if (tableCapacity_ < 2 * tableCount_ + 2) {
        const uint32_t grown = tableCapacity_ ? tableCapacity_ * 2 : 16;
        if (grown > kMaxTableSlots) return false;
        auto* bigger = static_cast<VLoopWatch**>(VCalloc(int32_t(grown), sizeof(VLoopWatch*)));
        if (!bigger) return false;
        VLoopWatch** old = table_;
        const uint32_t oldCapacity = tableCapacity_;
        table_ = bigger;
        tableCapacity_ = grown;
        for (uint32_t i = 0; i < oldCapacity; ++i) {
            if (!old[i]) continue;
            // A home depends on the capacity, so the old positions mean nothing in the bigger
            // table and each entry is probed for anew.
            uint32_t j = Home(old[i]->descriptor);
            while (table_[j]) j = (j + 1) & (grown - 1);
            table_[j] = old[i];
        }
        VFree(old);
    }
    uint32_t i = Home(watch->descriptor);
    while (table_[i]) i = (i + 1) & (tableCapacity_ - 1);
    table_[i] = watch;
    ++tableCount_;
    return true;
}

void VEventLoop::RemoveFromTable(VLoopWatch** slot) {
    const uint32_t mask = tableCapacity_ - 1;
    uint32_t i = uint32_t(slot - table_);
    table_[i] = nullptr;
    --tableCount_;
    // Close the gap: move back every later entry of the cluster whose home does not lie
    // cyclically in (i, j], so that probing never stops early. No tombstones.
    for (uint32_t j = (i + 1) & mask; table_[j]; j = (j + 1) & mask) {
        const uint32_t home = Home(table_[j]->descriptor);
        // The second form is for a cluster that wraps round the end. With the gap at 15 and j at
        // 1, an entry with home 0 stays, since its probe never crosses the gap, while one with
        // home 15 moves into it.
        const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (between) continue;
        table_[i] = table_[j];
        table_[j] = nullptr;
        i = j;
    }
}

void VEventLoop::FreeDeferred() {
    while (deferred_) {
        VLoopWatch* next = deferred_->nextFree;
        VFree(deferred_);
        deferred_ = next;
    }
}

uint8_t* VEventLoop::ReadScratch() {
    // Made on first use and kept for the loop's life. Without memory the caller gets null, and the
    // next call tries again.
    if (!readScratch_) readScratch_ = static_cast<uint8_t*>(VMalloc(kReadScratchSize));
    return readScratch_;
}

bool VEventLoop::Watch(int32_t descriptor, uint32_t interest, VLoopWatchCallback callback, void* user) {
    // A descriptor has at most one watch; a second call for it is refused and leaves the first in
    // place.
    if (!poller_ || descriptor < 0 || !callback || FindSlot(descriptor)) return false;
    auto* watch = static_cast<VLoopWatch*>(VMalloc(sizeof(VLoopWatch)));
    if (!watch) return false;
    *watch = VLoopWatch{descriptor, interest, callback, user, nullptr};
    if (!InsertWatch(watch)) {
        VFree(watch);
        return false;
    }
    // The poller hands this pointer back with each event, so the record must keep its address. The
    // table stores pointers, so growing it or closing a gap does not move the records.
    if (!VPoller::Add(poller_, descriptor, interest, watch)) {
        RemoveFromTable(FindSlot(descriptor));
        VFree(watch);
        return false;
    }
    return true;
}

bool VEventLoop::Unwatch(int32_t descriptor) {
    VLoopWatch** slot = FindSlot(descriptor);
    if (!slot) return false;
    // Read out first, because the removal empties the slot or refills it with another watch.
    VLoopWatch* watch = *slot;
    RemoveFromTable(slot);
    // A callback may remove a watch that a later event of the same batch still points at. The
    // cleared callback makes RunOnce skip that event, and the deferred list keeps the memory
    // readable until the batch is done.
    watch->callback = nullptr;
    watch->nextFree = deferred_;
    deferred_ = watch;
    VPoller::Remove(poller_, descriptor);
    return true;
}

bool VEventLoop::ModifyWatch(int32_t descriptor, uint32_t interest) {
    VLoopWatch** slot = FindSlot(descriptor);
    if (!slot) return false;
    (*slot)->interest = interest;
    return VPoller::Modify(poller_, descriptor, interest, *slot);
}

// ---- timers ----

void VEventLoop::HeapSwap(uint32_t a, uint32_t b) {
    VLoopTimer* t = heap_[a];
    heap_[a] = heap_[b];
    heap_[b] = t;
    // The index travels with the timer, so CancelTimer finds its place in the heap without a
    // search.
    heap_[a]->heapIndex = a;
    heap_[b]->heapIndex = b;
}

void VEventLoop::SiftUp(uint32_t index) {
    while (index > 0) {
        const uint32_t parent = (index - 1) / 2;
        if (!(heap_[index]->due < heap_[parent]->due)) break;
        HeapSwap(index, parent);
        index = parent;
    }
}

void VEventLoop::SiftDown(uint32_t index) {
    for (;;) {
        uint32_t least = index;
        const uint32_t left = 2 * index + 1, right = left + 1;
        if (left < heapSize_ && heap_[left]->due < heap_[least]->due) least = left;
        if (right < heapSize_ && heap_[right]->due < heap_[least]->due) least = right;
        if (least == index) return;
        HeapSwap(index, least);
        index = least;
    }
}

void VEventLoop::HeapRemove(uint32_t index) {
    const uint32_t last = heapSize_ - 1;
    if (index != last) HeapSwap(index, last);
    --heapSize_;
    if (index < heapSize_) {
        // The entry moved in from the end may belong higher or lower. At most one of the two calls
        // moves it, since a parent that came down is already no later than everything below.
        SiftUp(index);
        SiftDown(index);
    }
}

void VEventLoop::FreeSlot(VLoopTimer* timer) {
    // An id of 0 marks the slot as free. slot and generation are left alone because the next user
    // of the record builds its id from them.
    timer->id = 0;
    timer->callback = nullptr;
    timer->user = nullptr;
    timer->nextFree = freeSlots_;
    freeSlots_ = timer;
}

uint64_t VEventLoop::AddTimer(uint32_t milliseconds, VLoopCallback callback, void* user) {
    return AddRepeatingTimer(milliseconds, 0, callback, user);
}

uint64_t VEventLoop::AddRepeatingTimer(uint32_t milliseconds, uint32_t interval, VLoopCallback callback,
                                       void* user) {
    if (!callback) return 0;
    if (heapSize_ + 1 > heapCapacity_) {
        const uint64_t grown = heapCapacity_ ? uint64_t(heapCapacity_) * 2 : 16;
        if (grown > kMaxTimers) return 0;
        auto* bigger = static_cast<VLoopTimer**>(VRealloc(heap_, grown * sizeof(VLoopTimer*)));
        if (!bigger) return 0;
        heap_ = bigger;
        heapCapacity_ = uint32_t(grown);
    }
    VLoopTimer* timer = freeSlots_;
    if (timer) {
        freeSlots_ = timer->nextFree;
        // A new generation gives the reused slot a different id, so an id from its earlier life no
        // longer matches.
        ++timer->generation;
    } else {
        if (slotCount_ + 1 > slotCapacity_) {
            if (slotCapacity_ > kMaxTimers) return 0;
            const uint64_t grown = slotCapacity_ ? uint64_t(slotCapacity_) * 2 : 16;
            auto* bigger = static_cast<VLoopTimer**>(VRealloc(slots_, grown * sizeof(VLoopTimer*)));
            if (!bigger) return 0;
            slots_ = bigger;
            slotCapacity_ = uint32_t(grown);
        }
        timer = static_cast<VLoopTimer*>(VMalloc(sizeof(VLoopTimer)));
        if (!timer) return 0;
        std::memset(timer, 0, sizeof *timer);
        timer->slot = slotCount_;
        timer->generation = 1;
        slots_[slotCount_++] = timer;
    }
    // Generation in the high half, slot number plus one in the low half, so an id is never 0, the
    // failure value. Slot 0 first gives 4294967297, and 8589934593 after one reuse.
    timer->id = (uint64_t(timer->generation) << 32) + timer->slot + 1;
    timer->due = NowMs() + milliseconds;
    timer->interval = interval;
    timer->callback = callback;
    timer->user = user;
    timer->nextFree = nullptr;
    timer->heapIndex = heapSize_;
    heap_[heapSize_++] = timer;
    SiftUp(timer->heapIndex);
    return timer->id;
}

bool VEventLoop::CancelTimer(uint64_t id) {
    const uint32_t part = uint32_t(id & 0xFFFFFFFFu);
    if (part == 0 || part > slotCount_) return false;
    VLoopTimer* timer = slots_[part - 1];
    // Records are reused but not freed while the loop lives, so an old id can still be checked
    // against its slot. A fired or cancelled timer has id 0 and a reused slot another generation;
    // both give false without touching the current timer.
    if (timer->id == 0 || timer->id != id) return false;
    HeapRemove(timer->heapIndex);
    FreeSlot(timer);
    return true;
}

bool VEventLoop::FireTimers() {
    const uint64_t now = NowMs();
    bool ran = false;
    // The count is fixed on entry, so callbacks that keep adding timers with no delay cannot hold
    // the loop here.
    for (uint32_t rounds = heapSize_; rounds > 0; --rounds) {
        if (heapSize_ == 0 || heap_[0]->due > now) break;
        VLoopTimer* timer = heap_[0];
        // Copied because FreeSlot clears them. The heap is put in order before the call, so the
        // callback may itself add or cancel timers.
        const VLoopCallback callback = timer->callback;
        void* const user = timer->user;
        if (timer->interval) {
            // Missed periods are skipped, not fired in a burst.
            timer->due += timer->interval;
            // With due 1000 and interval 100, firing at 1030 gives 1100 and keeps the rhythm;
            // firing at 1350 would give 1100 again, already past, so the next is 1450.
            if (timer->due <= now) timer->due = now + timer->interval;
            // due has only grown, so from the root the timer can only move down.
            SiftDown(0);
        } else {
            HeapRemove(0);
            FreeSlot(timer);
        }
        callback(user);
        ran = true;
    }
    return ran;
}

// ---- tasks ----

VLoopTask* VEventLoop::MakeTask(VLoopCallback callback, void* user) {
    if (!callback) return nullptr;
    auto* task = static_cast<VLoopTask*>(VMalloc(sizeof(VLoopTask)));
    if (task) *task = VLoopTask{callback, user, nullptr};
    return task;
}

void VEventLoop::FreeTask(VLoopTask* task) { VFree(task); }

void VEventLoop::Wake() {
    if (wake_) VWakeChannel::Signal(wake_);
}

void VEventLoop::Append(VLoopTask* task) {
    task->next = nullptr;
    {
        VLockGuard guard(lock_);
        if (postedTail_) postedTail_->next = task;
        else postedHead_ = task;
        postedTail_ = task;
    }
    // The task is queued before the signal goes out, so a loop that wakes for it finds it.
    Wake();
}

void VEventLoop::Post(VLoopCallback callback, void* user) {
    VLoopTask* task = MakeTask(callback, user);
    if (task) Append(task);
}

void VEventLoop::PostTask(VEventLoop* loop, VLoopTask* task) {
    if (!task) return;
    if (!loop) {
        // The call takes the task over in either case, so without a loop it is freed here.
        // PostIfAlive differs: when it returns false, the task still belongs to the caller.
        VFree(task);
        return;
    }
    loop->Append(task);
}

bool VEventLoop::PostIfAlive(VEventLoop* loop, VLoopTask* task) {
    if (!loop || !task) return false;
    // The lock is held through the append, so the destructor, which needs it to leave the list,
    // cannot free the loop in between. loop is only compared by address until it is found among
    // the live ones.
    VLockGuard guard(LoopListLock());
    for (VEventLoop* live = g_loops; live; live = live->listNext_) {
        if (live != loop) continue;
        loop->Append(task);
        return true;
    }
    return false;
}

bool VEventLoop::RunTasks() {
    {
        VLockGuard guard(lock_);
        if (!postedHead_) {
            // Tasks are left here when a callback runs the loop from inside a task; the inner call
            // then carries on with them.
            if (!runHead_) return false;
        } else {
            // Posted tasks are moved over once, on entry. Tasks that the callbacks post therefore
            // wait for a later call, and a task that reposts itself cannot shut out timers and
            // descriptors.
            if (runTail_) runTail_->next = postedHead_;
            else runHead_ = postedHead_;
            runTail_ = postedTail_;
            postedHead_ = postedTail_ = nullptr;
        }
    }
    bool ran = false;
    int32_t sinceTimers = 0;
    for (;;) {
        VLoopTask* task;
        {
            VLockGuard guard(lock_);
            task = runHead_;
            if (!task) break;
            runHead_ = task->next;
            if (!runHead_) runTail_ = nullptr;
        }
        // Copied out because the task is freed before its callback runs. Whoever posted a task
        // must not free it again.
        const VLoopCallback callback = task->callback;
        void* const user = task->user;
        VFree(task);
        callback(user);
        ran = true;
        // A long run of tasks (thousands of coroutines starting at once) must not hold up the
        // timers that come due meanwhile.
        if (++sinceTimers == kTasksBetweenTimerChecks) {
            sinceTimers = 0;
            if (heapSize_ > 0 && heap_[0]->due <= NowMs() && !stop_.load()) FireTimers();
        }
    }
    return ran;
}

// ---- signals ----

void VEventLoop::SignalHandler(int32_t signal) {
    // Counted before the slot is read. The destructor clears the owner and then waits for this
    // count, so a handler is either waited for or finds no owner.
    g_handlersRunning.fetch_add(1);
    if (signal > 0 && signal < kSignalSlots) {
        SignalSlot& slot = g_signalSlots[signal];
        // Read before owner is tested, while the destructor clears owner before wake: an owner
        // seen below means the destructor had not yet cleared this pointer.
        VWakeChannel* wake = slot.wake.load();
        if (slot.owner.load()) {
            // Set before the wake signal, so the loop finds it when it gets to DispatchSignals.
            slot.pending.store(1);
            VWakeChannel::Signal(wake);
        }
    }
    g_handlersRunning.fetch_sub(1);
}

void VEventLoop::RestoreSignal(int32_t signal) {
    if (signal < 1 || signal >= kSignalSlots) return;
    SignalSlot& slot = g_signalSlots[signal];
    if (!slot.active) return;
    VSysRestoreSignalAction(signal, &slot.saved);
    slot.active = false;
    std::memset(&slot.saved, 0, sizeof slot.saved);
}

bool VEventLoop::WatchSignal(int32_t signal, VLoopSignalCallback callback, void* user) {
    if (signal < 1 || signal >= kSignalSlots || !callback) return false;
    VLockGuard guard(SignalTableLock());
    SignalSlot& slot = g_signalSlots[signal];
    VEventLoop* owner = slot.owner.load();
    // A signal belongs to one loop at a time; another loop is refused while the owner lives.
    if (owner && owner != this) return false;
    auto* watch = static_cast<VLoopSignalWatch*>(VMalloc(sizeof(VLoopSignalWatch)));
    if (!watch) return false;
    // Installed only once. A second installation would record our own handler in saved, and the
    // previous one could never be restored.
    if (!slot.active) {
        if (!VSysSetSignalWatchHandler(signal, &SignalHandler, &slot.saved)) {
            VFree(watch);
            return false;
        }
        slot.active = true;
    }
    *watch = VLoopSignalWatch{signal, callback, user, nullptr};
    VLoopSignalWatch** tail = &signals_;
    while (*tail) tail = &(*tail)->next;
    *tail = watch;
    slot.wake.store(wake_);
    slot.owner.store(this);
    return true;
}

bool VEventLoop::DispatchSignals() {
    int32_t fired[kSignalSlots];
    int32_t count = 0;
    for (VLoopSignalWatch* watch = signals_; watch; watch = watch->next) {
        SignalSlot& slot = g_signalSlots[watch->signal];
        // exchange takes the flag before any callback runs, so a signal arriving during a callback
        // is kept for a later turn. pending is a flag and not a counter: several deliveries
        // between two turns give one call.
        if (slot.owner.load() == this && slot.pending.exchange(0) != 0) fired[count++] = watch->signal;
    }
    for (int32_t i = 0; i < count; ++i) {
        for (VLoopSignalWatch* watch = signals_; watch; watch = watch->next) {
            if (watch->signal != fired[i]) continue;
            watch->callback(fired[i], watch->user);
            break;
        }
    }
    return count > 0;
}

// ---- running ----

bool VEventLoop::RunOnce(int32_t timeoutMs, bool bounded) {
    bool ran = RunTasks();
    if (stop_.load()) return ran;
    ran = FireTimers() || ran;
    if (stop_.load()) return ran;
    ran = DispatchSignals() || ran;
    if (stop_.load()) return ran;

    int32_t wait = -1;
    if (heapSize_ > 0) {
        const uint64_t now = NowMs();
        const uint64_t due = heap_[0]->due;
        // An overdue timer gives 0 and one 250 ms away gives 250. A longer distance than the type
        // holds is cut; the loop then wakes early, finds nothing due and waits again.
        wait = due <= now ? 0 : (due - now > 2147483647u ? 2147483647 : int32_t(due - now));
    }
    if (bounded) {
        // After any work a bounded turn only polls. Otherwise the shorter limit counts: with a
        // timer 250 ms away, a timeoutMs of 100 gives 100 and one of 400 gives 250. A negative
        // timeoutMs sets no limit.
        if (ran) wait = 0;
        else if (timeoutMs >= 0 && (wait < 0 || timeoutMs < wait)) wait = timeoutMs;
    }
    {
        VLockGuard guard(lock_);
        // Covers tasks posted by the callbacks above. One posted after this test ends the wait
        // through the wake channel.
        if (postedHead_) wait = 0;
    }
    VPollEvent events[kMaxEventsPerTurn];
    const int32_t n = VPoller::Wait(poller_, events, kMaxEventsPerTurn, wait);
    for (int32_t i = 0; i < n; ++i) {
        if (!events[i].user) {
            // Draining only clears the signal; the tasks behind it are run by the next RunTasks.
            VWakeChannel::Drain(wake_);
            continue;
        }
        auto* watch = static_cast<VLoopWatch*>(events[i].user);
        if (!watch->callback) continue;  // removed earlier in this batch
        watch->callback(watch->descriptor, events[i].events, watch->user);
        ran = true;
    }
    FreeDeferred();
    // The caller may make no further turn, so work that the events posted or that came due during
    // the wait runs before returning.
    if (bounded) {
        ran = RunTasks() || ran;
        if (!stop_.load()) ran = FireTimers() || ran;
    }
    return ran;
}

int32_t VEventLoop::Run() {
    // A call on a loop that is already running returns 1 at once, without a turn.
    if (running_.load()) return int32_t(running_.load());
    running_.exchange(1);
    // Kept so that a loop run inside another loop's callback hands Current back to the outer one.
    VEventLoop* const saved = t_currentLoop;
    t_currentLoop = this;
    while (!stop_.load()) RunOnce(-1, false);
    // Clearing the flag lets the loop be run again. A Stop that came before Run is still honoured:
    // no turn is made and the result is 1.
    const uint32_t result = stop_.exchange(0);
    running_.exchange(0);
    t_currentLoop = saved;
    return int32_t(result);
}

void VEventLoop::Stop() {
    // The flag is set before the wake, so a loop roused from its wait sees it at the next test.
    stop_.exchange(1);
    Wake();
}

// ---- exit hooks ----

void VEventLoop::RunExitHooks() {
    VExitHook hooks[kMaxExitHooks];
    int32_t count;
    {
        VLockGuard guard(LoopListLock());
        count = g_exitHookCount;
        // Hooks are copied and called with the lock dropped, because they may depend on it:
        // VDnsResolver::Shutdown joins a worker that takes this lock in PostIfAlive, and would
        // wait for ever if it were held.
        for (int32_t i = 0; i < count; ++i) hooks[i] = g_exitHooks[i];
        g_exitHookCount = 0;
    }
    for (int32_t i = 0; i < count; ++i) hooks[i]();
}

void VEventLoop::RegisterExitHook(VExitHook hook) {
    if (!hook) return;
    VLockGuard guard(LoopListLock());
    // A hook registered again while still listed is not added twice, so it runs once at exit.
    for (int32_t i = 0; i < g_exitHookCount; ++i) {
        if (g_exitHooks[i] == hook) return;
    }
    if (g_exitHookCount >= kMaxExitHooks) return;
    g_exitHooks[g_exitHookCount++] = hook;
    // One atexit entry serves all hooks, which run in the order they were registered.
    if (!g_exitHooksArmed) {
        g_exitHooksArmed = true;
        std::atexit(&RunExitHooks);
    }
}
