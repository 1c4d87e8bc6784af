#include "Base/Platform/VSysFiber.h"

#include <atomic>
#include <cstdlib>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VSYS_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VSYS_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VSYS_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VSYS_FIBER_TSAN 1
#endif
#endif
#if defined(VSYS_FIBER_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(VSYS_FIBER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

static_assert(sizeof(ucontext_t) <= sizeof(VSysFiberContext::registers), "ucontext_t does not fit");
static_assert(alignof(ucontext_t) <= 16);

namespace {

std::atomic<int32_t> g_failStacks{0};

// The context that switched to the one now starting or resuming: the new side records the
// bounds of the stack it came from there, which is how a borrowed context learns its stack.
thread_local VSysFiberContext* t_switchedFrom = nullptr;

ucontext_t* Registers(VSysFiberContext* context) { return reinterpret_cast<ucontext_t*>(context->registers); }

uint64_t PageBytes() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? uint64_t(page) : 4096;
}

// Completes a switch on the side that now runs: fake is what this side saved before it left
// (null for a context running for the first time).
void FinishSwitch([[maybe_unused]] void* fake) {
#if defined(VSYS_FIBER_ASAN)
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake, &bottom, &size);
    if (t_switchedFrom && t_switchedFrom->borrowed) {
        t_switchedFrom->stackBottom = bottom;
        t_switchedFrom->stackBytes = size;
    }
#endif
}

// makecontext passes int arguments only, so the context's address travels in two halves.
void Trampoline(uint32_t high, uint32_t low) {
    auto* context = reinterpret_cast<VSysFiberContext*>((uint64_t(high) << 32) | low);
    FinishSwitch(nullptr);
    context->routine(context->argument);
    // The routine switches away for good; coming back here is a fault in the caller.
    std::abort();
}

}  // namespace

uint64_t VSysFiberStackBytes(uint64_t requested) {
    const uint64_t page = PageBytes();
    uint64_t bytes = (requested + page - 1) / page * page;
#if defined(VSYS_FIBER_ASAN) || defined(VSYS_FIBER_TSAN)
    bytes *= 4;
#endif
    return bytes;
}

bool VSysFiberContextCreate(VSysFiberContext* context, uint64_t stackBytes, VSysFiberRoutine routine,
                            void* argument) {
    *context = VSysFiberContext{};
    if (!routine) return false;
    const uint64_t page = PageBytes();
    const uint64_t usable = VSysFiberStackBytes(stackBytes < page ? page : stackBytes);
    const uint64_t total = usable + page;
    int32_t pending = g_failStacks.load(std::memory_order_relaxed);
    while (pending > 0 && !g_failStacks.compare_exchange_weak(pending, pending - 1)) {
    }
    if (pending > 0) return false;
    // Reserved, not committed: pages are backed as the stack first touches them.
    void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        munmap(mapping, total);
        return false;
    }
    ucontext_t* uc = Registers(context);
    if (getcontext(uc) != 0) {
        munmap(mapping, total);
        return false;
    }
    context->mapping = mapping;
    context->mappingBytes = total;
    context->stackBottom = static_cast<unsigned char*>(mapping) + page;
    context->stackBytes = usable;
    context->routine = routine;
    context->argument = argument;
    uc->uc_stack.ss_sp = const_cast<void*>(context->stackBottom);
    uc->uc_stack.ss_size = usable;
    uc->uc_link = nullptr;
    const uint64_t self = reinterpret_cast<uint64_t>(context);
    makecontext(uc, reinterpret_cast<void (*)()>(&Trampoline), 2, uint32_t(self >> 32), uint32_t(self));
#if defined(VSYS_FIBER_TSAN)
    context->tsanFiber = __tsan_create_fiber(0);
#endif
    return true;
}

void VSysFiberContextBorrow(VSysFiberContext* context) {
    *context = VSysFiberContext{};
    context->borrowed = true;
}

void VSysFiberContextRelease(VSysFiberContext* context) {
    if (!context) return;
#if defined(VSYS_FIBER_TSAN)
    if (context->tsanFiber && !context->borrowed) __tsan_destroy_fiber(context->tsanFiber);
#endif
    if (context->mapping) munmap(context->mapping, context->mappingBytes);
    *context = VSysFiberContext{};
}

void VSysFiberContextSwitch(VSysFiberContext* from, VSysFiberContext* to) {
#if defined(VSYS_FIBER_TSAN)
    // A borrowed context stands for whatever runs when it is switched away from.
    if (from->borrowed) from->tsanFiber = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(to->tsanFiber, 0);
#endif
    void* fake = nullptr;
#if defined(VSYS_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&fake, to->stackBottom, to->stackBytes);
#endif
    t_switchedFrom = from;
    swapcontext(Registers(from), Registers(to));
    FinishSwitch(fake);
}

void VSysFiberFailStacksForTesting(int32_t count) { g_failStacks.store(count < 0 ? 0 : count); }
