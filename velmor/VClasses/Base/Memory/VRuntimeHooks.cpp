#include "Base/Memory/VRuntimeHooks.h"

extern "C" void VThreadRuntimeHook(int32_t phase) __attribute__((weak));
extern "C" void VLogRuntimeHook(int32_t phase) __attribute__((weak));

namespace {

void Run(void (*hook)(int32_t), VRuntimePhase phase) {
    if (hook) hook(phase);
}

}  // namespace

// Neither start hook allocates: the allocators do not exist yet when they run.
void VRuntimeRunStartHooks() {
    Run(VThreadRuntimeHook, kVRuntimeStart);
    Run(VLogRuntimeHook, kVRuntimeStart);
}

// The logger's writer thread was started through the registry, so the logger stops first.
void VRuntimeRunEarlyStopHooks() {
    Run(VLogRuntimeHook, kVRuntimeEarlyStop);
    Run(VThreadRuntimeHook, kVRuntimeEarlyStop);
}

void VRuntimeRunLateStopHooks() {
    Run(VLogRuntimeHook, kVRuntimeLateStop);
    Run(VThreadRuntimeHook, kVRuntimeLateStop);
}
