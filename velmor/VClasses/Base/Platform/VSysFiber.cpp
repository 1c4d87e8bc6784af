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
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(VSYS_FIBER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

static_assert(sizeof(ucontext_t) <= sizeof(VSysFiberContext::registers), "ucontext_t does not fit");
static_assert(alignof(ucontext_t) <= 16);

#if defined(__x86_64__)
// The switch itself on x86-64: the registers the System V ABI has the callee keep (rbx, rbp,
// r12-r15), the SSE and x87 control words, then the stack pointer. Nothing else needs saving
// across a call, and unlike swapcontext it leaves the signal mask alone: no system call per
// switch. The mask stays the thread's, as every fiber of a thread runs on that thread.
#define VSYS_FIBER_OWN_SWITCH 1
extern "C" void VelmorFiberJump(void** saveStack, void* nextStack);
asm(R"(
    .text
    .globl VelmorFiberJump
    .type VelmorFiberJump, @function
VelmorFiberJump:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size VelmorFiberJump, .-VelmorFiberJump
)");
#endif

namespace {

std::atomic<int32_t> g_failStacks{0};

// Stacks of released contexts, kept for the next contexts this thread creates: mapping one
// costs two system calls and unmapping one more (the most expensive, tens of microseconds on a
// busy machine), with page faults as it is touched again. Like freed heap memory, the pages a
// burst of coroutines touched stay with the thread until it ends.
struct StackPool {
    struct Entry {
        void* mapping;
        uint64_t bytes;
    };
    Entry* entries = nullptr;  // grown on demand: most threads never run a fiber
    int32_t count = 0;
    int32_t capacity = 0;

    ~StackPool() {
        for (int32_t i = 0; i < count; ++i) munmap(entries[i].mapping, entries[i].bytes);
        std::free(entries);
    }
    void* Take(uint64_t bytes) {
        for (int32_t i = count - 1; i >= 0; --i) {
            if (entries[i].bytes != bytes) continue;
            void* const mapping = entries[i].mapping;
            entries[i] = entries[--count];
            return mapping;
        }
        return nullptr;
    }
    bool Keep(void* mapping, uint64_t bytes) {
        if (count == capacity) {
            if (capacity >= kVSysFiberPooledStacks) return false;
            const int32_t grown = capacity == 0 ? 64 : capacity * 2;
            auto* more = static_cast<Entry*>(std::realloc(entries, sizeof(Entry) * size_t(grown)));
            if (!more) return false;
            entries = more;
            capacity = grown;
        }
        entries[count++] = Entry{mapping, bytes};
        return true;
    }
};
thread_local StackPool t_stackPool;

// The context that switched to the one now starting or resuming: the new side records the
// bounds of the stack it came from there, which is how a borrowed context learns its stack.
thread_local VSysFiberContext* t_switchedFrom = nullptr;
// The context being switched to: a fresh one learns its own record here.
thread_local VSysFiberContext* t_switchedTo = nullptr;

[[maybe_unused]] ucontext_t* Registers(VSysFiberContext* context) {
    return reinterpret_cast<ucontext_t*>(context->registers);
}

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

#if defined(VSYS_FIBER_OWN_SWITCH)
// Where a fresh context starts: the jump's return lands here with the stack aligned as after a
// call.
void StartFiber() {
    VSysFiberContext* const context = t_switchedTo;
    FinishSwitch(nullptr);
    context->routine(context->argument);
    // The routine switches away for good; coming back here is a fault in the caller.
    std::abort();
}

// The first frame of a fresh stack, as VelmorFiberJump restores it: the control words (MXCSR
// and the x87 control word at their defaults), six zeroed registers, the entry as the return
// address, and a null return address above it for the debugger's walk.
void PrepareStack(VSysFiberContext* context) {
    auto top = reinterpret_cast<uintptr_t>(context->stackBottom) + context->stackBytes;
    top &= ~uintptr_t(15);
    auto* slot = reinterpret_cast<uint64_t*>(top - 16);  // 16-byte aligned: the return address
    slot[1] = 0;
    slot[0] = reinterpret_cast<uint64_t>(&StartFiber);
    for (int i = 1; i <= 6; ++i) slot[-i] = 0;
    const uint64_t controls = uint64_t(0x1F80) | uint64_t(0x037F) << 32;
    slot[-7] = controls;
    context->stackPointer = slot - 7;
}
#else
// makecontext passes int arguments only, so the context's address travels in two halves.
void Trampoline(uint32_t high, uint32_t low) {
    auto* context = reinterpret_cast<VSysFiberContext*>((uint64_t(high) << 32) | low);
    FinishSwitch(nullptr);
    context->routine(context->argument);
    // The routine switches away for good; coming back here is a fault in the caller.
    std::abort();
}
#endif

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
    void* mapping = t_stackPool.Take(total);
    if (!mapping) {
        // Reserved, not committed: pages are backed as the stack first touches them.
        mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) return false;
        if (mprotect(mapping, page, PROT_NONE) != 0) {
            munmap(mapping, total);
            return false;
        }
    }
    context->mapping = mapping;
    context->mappingBytes = total;
    context->stackBottom = static_cast<unsigned char*>(mapping) + page;
    context->stackBytes = usable;
    if (!VSysFiberContextRestart(context, routine, argument)) {
        munmap(mapping, total);
        *context = VSysFiberContext{};
        return false;
    }
    return true;
}

bool VSysFiberContextRestart(VSysFiberContext* context, VSysFiberRoutine routine, void* argument) {
    if (!context || !routine || !context->mapping || context->borrowed) return false;
    context->routine = routine;
    context->argument = argument;
#if defined(VSYS_FIBER_ASAN)
    // Frames of the last run that were left by a switch, not a return, are still poisoned.
    __asan_unpoison_memory_region(context->stackBottom, context->stackBytes);
#endif
#if defined(VSYS_FIBER_OWN_SWITCH)
    PrepareStack(context);
#else
    ucontext_t* uc = Registers(context);
    if (getcontext(uc) != 0) return false;
    uc->uc_stack.ss_sp = const_cast<void*>(context->stackBottom);
    uc->uc_stack.ss_size = context->stackBytes;
    uc->uc_link = nullptr;
    const uint64_t self = reinterpret_cast<uint64_t>(context);
    makecontext(uc, reinterpret_cast<void (*)()>(&Trampoline), 2, uint32_t(self >> 32), uint32_t(self));
#endif
#if defined(VSYS_FIBER_TSAN)
    if (context->tsanFiber) __tsan_destroy_fiber(context->tsanFiber);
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
    if (context->mapping && !t_stackPool.Keep(context->mapping, context->mappingBytes))
        munmap(context->mapping, context->mappingBytes);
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
    t_switchedTo = to;
#if defined(VSYS_FIBER_OWN_SWITCH)
    VelmorFiberJump(&from->stackPointer, to->stackPointer);
#else
    swapcontext(Registers(from), Registers(to));
#endif
    FinishSwitch(fake);
}

void VSysFiberFailStacksForTesting(int32_t count) { g_failStacks.store(count < 0 ? 0 : count); }
