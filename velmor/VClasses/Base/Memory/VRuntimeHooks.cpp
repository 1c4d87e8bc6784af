#include "Base/Memory/VRuntimeHooks.h"

#include "Base/Thread/VThread.h"

// Neither start hook allocates: the allocators do not exist yet when they run.
void VRuntimeRunStartHooks() { VThread::InitRegistry(); }

void VRuntimeRunEarlyStopHooks() { VThread::ShutdownRegistry(); }

void VRuntimeRunLateStopHooks() { VThread::DestroyRegistry(); }
