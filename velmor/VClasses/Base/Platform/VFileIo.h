// The descriptor-level file calls under VFile and VAtomicWriteFile: open with O_CLOEXEC,
// read, write, size, seek, fsync, permission bits, rename, unlink and the folder fsync that
// makes a rename durable. Paths are UTF-8 and go to the kernel as they are.
//
// Interrupted calls (EINTR) are retried here; every other failure is the caller's to handle.
// Tests can make any operation fail with a chosen errno and can cap the bytes a single read or
// write moves, to reach the error and short-transfer paths of the code above.
#pragma once

#include <climits>
#include <cstdint>

// How VFileIoOpenWrite treats an existing or missing file (the numbering of the classic
// creation dispositions).
enum VFileDisposition : int32_t {
    kVFileCreateNew = 1,         // fails when the file exists
    kVFileCreateAlways = 2,      // creates, or truncates an existing file
    kVFileOpenExisting = 3,      // fails when the file is missing
    kVFileOpenAlways = 4,        // opens, or creates a missing file
    kVFileTruncateExisting = 5,  // truncates; fails when the file is missing
};

// Opens for reading; -1 on failure. Only regular files are opened: a FIFO, device or
// directory is refused without blocking.
int64_t VFileIoOpenRead(const char* path);
// Opens for writing with the disposition; new files get mode 0666 less the umask. Only
// regular files are opened. -1 on failure.
int64_t VFileIoOpenWrite(const char* path, int32_t disposition);
void VFileIoClose(int64_t handle);
// One read: bytes read, 0 at end of file, -1 on failure.
int32_t VFileIoRead(int64_t handle, void* buffer, int32_t length);
// One write: bytes written (0 for length 0), -1 on failure.
int32_t VFileIoWrite(int64_t handle, const void* buffer, int32_t length);
// Size in bytes, -1 on failure.
int64_t VFileIoSize(int64_t handle);
[[nodiscard]] bool VFileIoSeekEnd(int64_t handle);
// Cuts the file to no bytes and moves to its start, for a writer that starts its output again.
[[nodiscard]] bool VFileIoEmpty(int64_t handle);
// Flushes file data and metadata to the device.
[[nodiscard]] bool VFileIoSync(int64_t handle);
// Sets the permission bits (the low 12 bits of mode).
[[nodiscard]] bool VFileIoSetMode(int64_t handle, uint32_t mode);

// VSysRename and VSysDeleteFile behind the test seams.
[[nodiscard]] bool VFileIoRename(const char* from, const char* to);
[[nodiscard]] bool VFileIoUnlink(const char* path);
// Flushes the folder that holds path, so that a rename into it survives a power cut.
bool VFileIoSyncParentDir(const char* path);

// What is at a path, without following a final symbolic link.
enum VFileKind : int32_t { kVFileMissing = 0, kVFileRegular = 1, kVFileOther = 2 };
// The kind, and for an existing entry its permission bits (low 12 bits) in *mode.
VFileKind VFileIoProbe(const char* path, uint32_t* mode);

// --- Test seams ---
enum VFileIoOp : int32_t {
    kVFileIoOpOpen,
    kVFileIoOpRead,
    kVFileIoOpWrite,
    kVFileIoOpSync,
    kVFileIoOpRename,
    kVFileIoOpUnlink,
    kVFileIoOpCount,
};
// After afterCalls more successful calls, the operation fails `times` calls in a row with error
// (an errno value), then works again; error 0 removes the fault.
void VFileIoFailForTesting(VFileIoOp op, int error, int32_t afterCalls, int32_t times = INT32_MAX);
// Caps the bytes one read or write call moves (0 removes the cap).
void VFileIoLimitTransferForTesting(int32_t maxBytes);
// Removes every fault and cap.
void VFileIoResetFaultsForTesting();
