// Execution contexts for fibers: a saved register set and, for contexts this layer creates, a
// stack of their own from anonymous memory with an inaccessible guard page below it, so that an
// overflow faults instead of overwriting the neighbouring memory. Switches tell AddressSanitizer
// and ThreadSanitizer about the change of stack; without that both misread every switch.
//
// On x86-64 a switch saves the callee-saved registers on the stack it leaves and makes no system
// call: the signal mask is the thread's and stays as it is. Elsewhere ucontext does the switch.
// Stacks of released contexts are kept (up to kVSysFiberPooledStacks per thread) for the next
// contexts of the same size that thread creates, and unmapped when the thread ends.
//
// The caller owns the storage of each context; nothing here allocates except the stacks.
#pragma once

#include <cstdint>

using VSysFiberRoutine = void (*)(void* argument);

constexpr int32_t kVSysFiberPooledStacks = 16384;

struct VSysFiberContext {
    alignas(16) unsigned char registers[1024];  // ucontext_t where no own switch exists
    void* stackPointer = nullptr;               // the own switch's saved stack pointer
    void* mapping = nullptr;                    // the stack's mapping with its guard page, or null
    uint64_t mappingBytes = 0;                  // bytes of mapping
    const void* stackBottom = nullptr;          // lowest usable stack address (for AddressSanitizer)
    uint64_t stackBytes = 0;                    // usable stack bytes; 0 while unknown
    void* tsanFiber = nullptr;                  // ThreadSanitizer's fiber, when one was created
    VSysFiberRoutine routine = nullptr;         // run on the first switch to the context
    void* argument = nullptr;
    bool borrowed = false;  // stands for a stack this layer did not create
};

// The stack a created context reserves for a requested size: the request rounded up to whole
// pages, and four times that under the sanitizers, whose instrumented frames are larger.
uint64_t VSysFiberStackBytes(uint64_t requested);

// Prepares context to run routine(argument) on a new stack of VSysFiberStackBytes(stackBytes)
// over a guard page. The routine must never return: it ends by switching away for good. False
// when the stack cannot be mapped (context is then empty).
[[nodiscard]] bool VSysFiberContextCreate(VSysFiberContext* context, uint64_t stackBytes,
                                          VSysFiberRoutine routine, void* argument);
// Prepares a created context, whose routine has ended or never ran, to run routine(argument)
// from the start of its stack again. False for a borrowed or empty context.
[[nodiscard]] bool VSysFiberContextRestart(VSysFiberContext* context, VSysFiberRoutine routine,
                                           void* argument);
// Prepares context to stand for the calling thread's current stack: the first switch away
// from it saves the registers there.
void VSysFiberContextBorrow(VSysFiberContext* context);
// Releases the stack of a created context (into this thread's pool while it has room). Never
// call it for the running context.
void VSysFiberContextRelease(VSysFiberContext* context);
// Saves the running state into from and continues in to; returns when something switches
// back to from.
void VSysFiberContextSwitch(VSysFiberContext* from, VSysFiberContext* to);

// Test seam: the next count stack mappings fail as if the address space were exhausted.
void VSysFiberFailStacksForTesting(int32_t count);
