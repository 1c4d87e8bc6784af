// A lock shared between processes: an exclusive flock(2) on a small lock file. The kernel drops
// the lock when its descriptor closes, also when the holder dies, so a crash never leaves a
// request queue locked for good.
#pragma once

#include "Base/Platform/VSysFile.h"

// Opens (creating with mode 0600 when missing; never through a final symbolic link) the lock
// file at path and waits until this descriptor holds the exclusive lock. The handle, or -1 when
// the file cannot be opened or locked. Locks of one process on different descriptors exclude
// each other too, so threads must still serialise among themselves first.
[[nodiscard]] VSysHandle VSysLockFileExclusive(const char* path);
// The same without waiting: -1 at once when another descriptor holds the lock (*busy set true)
// or the file cannot be opened (*busy false). busy may be null.
[[nodiscard]] VSysHandle VSysTryLockFileExclusive(const char* path, bool* busy);
// Releases the lock and closes the handle; -1 and 0 are ignored.
void VSysUnlockFile(VSysHandle handle);
// The canonical absolute path (every link resolved) of an existing path, from VMalloc; the
// caller frees it with VFree. Null when the path or a component is missing or unreadable.
[[nodiscard]] char* VSysRealPath(const char* path);
