#include "Base/Memory/VRuntimeHooks.h"

#include "Base/Log/VLog.h"
#include "Base/Thread/VThread.h"

// Neither start hook allocates: the allocators do not exist yet when they run.
void VRuntimeRunStartHooks() {
    VThread::InitRegistry();
    VLog::Init();
}

// The logger's writer thread was started through the registry, so it stops first.
void VRuntimeRunEarlyStopHooks() {
    VLog::StopAsync();
    VLog::CloseFile();
    VThread::ShutdownRegistry();
}

void VRuntimeRunLateStopHooks() {
    VLog::Shutdown();
    VThread::DestroyRegistry();
}
