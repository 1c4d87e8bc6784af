// Fixed points at which the runtime start and end call into the thread registry and the logger.
#pragma once

// Runs during VRuntimeInit, before the allocators are built; must not allocate.
void VRuntimeRunStartHooks();
// Runs first in VRuntimeShutdown, while the allocators still exist.
void VRuntimeRunEarlyStopHooks();
// Runs in VRuntimeShutdown after the allocators are gone.
void VRuntimeRunLateStopHooks();
