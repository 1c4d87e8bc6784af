/*
 * Runs routines on stacks of their own and passes control between them within one thread.
 * VFiberCreate prepares a context that starts in VFiberEntry, while VFiberFromThread supplies the
 * record a thread needs before it can switch away. Each switch notes where it came from, which is
 * how a finished routine finds its way back.
 */
#include "Async/VFiber.h"

#include <cstdlib>

namespace {

thread_local VFiber* t_currentFiber = nullptr;

}  // namespace

VFiber* VFiberCreate(VFiberFunction entry, void* user, uint32_t stackSize) {
    VFiber* fiber = new VFiber;
    if (!fiber) return nullptr;
    fiber->entry = entry;
    fiber->user = user;
    const uint32_t reserve = stackSize < kVFiberMinimumStack ? kVFiberMinimumStack : stackSize;
    if (!VSysFiberContextCreate(&fiber->context, reserve, &VFiberEntry, fiber)) {
        delete fiber;
        return nullptr;
    }
    return fiber;
}

VFiber* VFiberFromThread() {
    VFiber* fiber = new VFiber;
    if (!fiber) return nullptr;
    fiber->borrowed = true;
    VSysFiberContextBorrow(&fiber->context);
    return fiber;
}

void VFiberDelete(VFiber* fiber) {
    if (!fiber || fiber == t_currentFiber) return;
    if (!fiber->borrowed) VSysFiberContextRelease(&fiber->context);
    delete fiber;
}

void VFiberSwitch(VFiber* from, VFiber* to) {
    if (!from || !to || from == to) return;
    to->previous = from;
    VFiber* const saved = t_currentFiber;
    t_currentFiber = to;
    VSysFiberContextSwitch(&from->context, &to->context);
    // Reached only once something switches back to from, and undoes the change made before
    // leaving.
    t_currentFiber = saved;
}

void VFiberEntry(void* record) {
    auto* fiber = static_cast<VFiber*>(record);
    if (fiber->entry) fiber->entry(fiber->user);
    // Go back to whoever switched here last, for good: a fiber routine never returns.
    for (;;) {
        // Read anew each turn, since a later switch to the finished fiber may come from elsewhere.
        VFiber* const back = fiber->previous;
        if (!back || back == fiber) std::abort();
        VFiberSwitch(fiber, back);
    }
}

VFiber* VFiberCurrent() { return t_currentFiber; }
