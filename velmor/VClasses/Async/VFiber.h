// The fiber layer under coroutines: one record per execution context the runtime knows, either
// created with a stack of its own or borrowed for a stack it did not create (a thread's own,
// or the coroutine that resumes another). Fibers belong to one thread; nothing here locks.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysFiber.h"

#include <cstdint>

using VFiberFunction = void (*)(void* user);

struct VFiber {
    VSysFiberContext context;        // saved registers and, unless borrowed, the stack
    bool borrowed = false;           // stands for a context the runtime did not create
    VFiber* previous = nullptr;      // the fiber that last switched to this one
    VFiberFunction entry = nullptr;  // created fibers only
    void* user = nullptr;
    VELMOR_HEAP_OPERATORS
};

constexpr uint32_t kVFiberMinimumStack = 0x8000;  // smaller requests still reserve this much

// A fiber that runs entry(user) on a stack of max(stackSize, 32 KiB) over a guard page; null
// when the record or the stack cannot be had. When entry returns, the fiber switches back to
// the fiber that last switched to it, and never runs again.
[[nodiscard]] VFiber* VFiberCreate(VFiberFunction entry, void* user, uint32_t stackSize);
// A new borrowed record for whatever runs now on the calling thread; null without memory.
[[nodiscard]] VFiber* VFiberFromThread();
// Frees a record and its stack; nothing for null or for the running fiber's record.
void VFiberDelete(VFiber* fiber);
// Continues in to, remembering from as its previous fiber; returns when something switches back
// to from. Nothing for null records or from == to.
void VFiberSwitch(VFiber* from, VFiber* to);
// The routine of every created fiber.
void VFiberEntry(void* record);
// The record switched to last on this thread, or null.
VFiber* VFiberCurrent();
