#include "Base/Memory/VRuntimeHooks.h"

// The thread registry and the logger hook in here once they exist:
//   start:      VThread::InitRegistry, then VLog::Init
//   early stop: VLog::StopAsync, VLog::CloseFile, VThread::ShutdownRegistry
//   late stop:  VLog::Shutdown, VThread::DestroyRegistry
void VRuntimeRunStartHooks() {}
void VRuntimeRunEarlyStopHooks() {}
void VRuntimeRunLateStopHooks() {}
