/*
 * Runs coroutines as loop tasks and tracks each by a record that moves from the live list to the
 * finished list. Spawn only allocates and posts; the start task links the record and resumes the
 * coroutine, its completion moves the record over, and a later start, wake-up or the destructor
 * frees it. While a coroutine is being resumed, the thread's current scheduler is its own, and the
 * previous one is put back afterwards. A sleep has a separate record, for which a timer and a
 * cancellation compete through one atomic flag.
 */
#include "Async/VScheduler.h"

#include "Async/VCancelToken.h"
#include "Async/VCoroutineWaiter.h"
#include "Async/VEventLoop.h"
#include "Base/Log/VLog.h"

namespace {

thread_local VScheduler* t_currentScheduler = nullptr;

}  // namespace

// Belongs to one Sleep call. Whichever callback wakes the coroutine frees it, but only once Resume
// has returned.
struct VScheduler::SleepRecord {
    VCoroutine* coroutine;
    VScheduler* scheduler;
    VEventLoop* loop;
    uint64_t timerId;
    VLoopTask* resumeTask;
    // The first of timer and cancellation to turn this from 0 to 1 wins; the other sees 1 and
    // leaves.
    std::atomic<uint32_t> fired;
};

VScheduler::VScheduler(VEventLoop* loop) : loop_(loop) {}

VScheduler::~VScheduler() {
    ReapFinished();
    const int32_t alive = alive_.load();
    if (alive > 0) {
        VLogWrite(kVLogWarning, "VScheduler", __FILE__, __LINE__,
                  "析构时还有 %d 个协程没跑完 (alive=%d), 不回收, 各自的栈一起漏掉; "
                  "析构前应先取消它们并继续驱动 loop, "
                  "直到 GetAliveCount() == 0\n",
                  alive, alive);
    }
    while (live_) {
        VSchedTask* next = live_->next;
        // A coroutine left alive must not report its end through a record that is about to be
        // freed.
        live_->coroutine->SetCompletion(nullptr, nullptr);
        VFree(live_);
        live_ = next;
    }
}

bool VScheduler::Spawn(VCoroutineBody body, void* argument, uint32_t stackSize) {
    if (!loop_ || !body) return false;
    auto* record = static_cast<VSchedTask*>(VMalloc(sizeof(VSchedTask)));
    if (!record) return false;
    VLoopTask* start = loop_->MakeTask(&StartTask, record);
    VCoroutine* coroutine = start ? new VCoroutine(body, argument, stackSize) : nullptr;
    if (!coroutine) {
        VEventLoop::FreeTask(start);
        VFree(record);
        return false;
    }
    *record = VSchedTask{coroutine, this, nullptr, nullptr};
    coroutine->SetScheduler(this);
    // Counted before the post, so the coroutine cannot end and lower the count before it was
    // raised.
    alive_.fetch_add(1);
    VEventLoop::PostTask(loop_, start);
    return true;
}

void VScheduler::StartTask(void* argument) {
    auto* record = static_cast<VSchedTask*>(argument);
    VScheduler* const self = record->scheduler;
    self->ReapFinished();
    record->previous = nullptr;
    record->next = self->live_;
    if (self->live_) self->live_->previous = record;
    self->live_ = record;
    // Must precede Resume, because a body that never yields finishes inside that call.
    record->coroutine->SetCompletion(&OnCoroutineDone, record);
    VScheduler* const previous = SetCurrent(self);
    VCoroutine::Resume(record->coroutine);
    SetCurrent(previous);
}

void VScheduler::OnCoroutineDone(VCoroutine*, void* argument) {
    auto* record = static_cast<VSchedTask*>(argument);
    VScheduler* const self = record->scheduler;
    self->alive_.fetch_sub(1);
    if (record->previous) record->previous->next = record->next;
    else if (self->live_ == record) self->live_ = record->next;
    if (record->next) record->next->previous = record->previous;
    // The record is only moved, not freed: this callback may still be running on the stack of the
    // coroutine that ended.
    record->previous = nullptr;
    record->next = self->finished_;
    self->finished_ = record;
}

void VScheduler::ReapFinished() {
    while (finished_) {
        VSchedTask* record = finished_;
        finished_ = record->next;
        delete record->coroutine;
        VFree(record);
    }
}

VScheduler* VScheduler::Current() {
    VCoroutine* const coroutine = VCoroutine::Current();
    if (coroutine && coroutine->Scheduler()) return coroutine->Scheduler();
    return t_currentScheduler;
}

VScheduler* VScheduler::SetCurrent(VScheduler* scheduler) {
    VScheduler* const previous = t_currentScheduler;
    t_currentScheduler = scheduler;
    return previous;
}

void VScheduler::FreeSleep(SleepRecord* record) {
    VEventLoop::FreeTask(record->resumeTask);
    record->~SleepRecord();
    VFree(record);
}

bool VScheduler::Sleep(uint32_t milliseconds) {
    VCoroutine* const coroutine = VCoroutine::Current();
    if (!coroutine) return false;
    VScheduler* const scheduler = coroutine->Scheduler() ? coroutine->Scheduler() : t_currentScheduler;
    if (!scheduler || !scheduler->loop_) return false;
    if (VCoroutineWaiter::IsCancelled(coroutine)) return false;
    VEventLoop* const loop = scheduler->loop_;
    auto* record = static_cast<SleepRecord*>(VMalloc(sizeof(SleepRecord)));
    if (!record) return false;
    new (record) SleepRecord{coroutine, scheduler, loop, 0, nullptr, {0}};
    const bool withToken = VCoroutineWaiter::HasToken(coroutine);
    if (withToken) {
        // Made before the wait begins, so that a cancellation never has to allocate in order to
        // wake the coroutine.
        record->resumeTask = loop->MakeTask(&SleepResumeTask, record);
        if (!record->resumeTask) {
            FreeSleep(record);
            return false;
        }
    }
    record->timerId = loop->AddTimer(milliseconds, &OnSleepTimer, record);
    if (record->timerId == 0) {
        FreeSleep(record);
        return false;
    }
    if (withToken) {
        auto* token = static_cast<VCancelToken*>(coroutine->CancelToken());
        VCancelNode node;
        // A token cancelled already runs OnSleepCancel here, which posts the resume task.
        token->AddCallback(&node, &OnSleepCancel, record);
        VCoroutine::Yield();
        // The node lies on this coroutine's stack, so it must leave the token before Sleep
        // returns.
        VCancelToken::RemoveCallback(token, &node);
    } else {
        VCoroutine::Yield();
    }
    // Under a shield the sleep counts as complete and the token is not asked.
    if (coroutine->ShieldCount() >= 1) return true;
    if (coroutine->StartFailed()) return false;
    if (coroutine->CancelQuery()) return !coroutine->CancelQuery()(coroutine->CancelToken());
    return true;
}

void VScheduler::OnSleepTimer(void* argument) {
    auto* record = static_cast<SleepRecord*>(argument);
    if (record->fired.exchange(1) != 0) return;
    // The timer has won, so the prepared task will not be posted. Clearing the pointer keeps
    // FreeSleep from freeing it twice.
    VEventLoop::FreeTask(record->resumeTask);
    record->resumeTask = nullptr;
    record->scheduler->ReapFinished();
    VScheduler* const previous = SetCurrent(record->scheduler);
    VCoroutine::Resume(record->coroutine);
    SetCurrent(previous);
    FreeSleep(record);
}

// Posts the wake-up instead of resuming directly, since it can run inside AddCallback, before the
// coroutine has yielded.
void VScheduler::OnSleepCancel(void* argument) {
    auto* record = static_cast<SleepRecord*>(argument);
    if (record->fired.exchange(1) != 0) return;
    VLoopTask* const task = record->resumeTask;
    // The loop takes the task over, so FreeSleep must not find it in the record.
    record->resumeTask = nullptr;
    VEventLoop::PostTask(record->loop, task);
}

void VScheduler::SleepResumeTask(void* argument) {
    auto* record = static_cast<SleepRecord*>(argument);
    record->scheduler->ReapFinished();
    // A timer still pending would otherwise fire later with a pointer to the freed record.
    record->loop->CancelTimer(record->timerId);
    VScheduler* const previous = SetCurrent(record->scheduler);
    VCoroutine::Resume(record->coroutine);
    SetCurrent(previous);
    FreeSleep(record);
}

bool VSleep(uint32_t milliseconds) { return VScheduler::Sleep(milliseconds); }
