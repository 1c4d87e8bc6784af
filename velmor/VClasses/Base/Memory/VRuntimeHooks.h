// Fixed points at which the runtime start and end call into the thread registry and the logger.
#pragma once

#include <cstdint>

// Runs during VRuntimeInit, before the allocators are built; must not allocate.
void VRuntimeRunStartHooks();
// Runs first in VRuntimeShutdown, while the allocators still exist.
void VRuntimeRunEarlyStopHooks();
// Runs in VRuntimeShutdown after the allocators are gone.
void VRuntimeRunLateStopHooks();

enum VRuntimePhase : int32_t {
    kVRuntimeStart = 0,      // VThread::InitRegistry, VLog::Init
    kVRuntimeEarlyStop = 1,  // VLog::StopAsync and VLog::CloseFile, VThread::ShutdownRegistry
    kVRuntimeLateStop = 2,   // VLog::Shutdown, VThread::DestroyRegistry
};

// Defined by the thread registry and the logger. The runtime reaches them through weak
// references, so a program that links the memory front without them (a small checking tool)
// still links, and simply has no registry or logger to start or stop.
extern "C" void VThreadRuntimeHook(int32_t phase);
extern "C" void VLogRuntimeHook(int32_t phase);
