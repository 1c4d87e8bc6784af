// Raw file-system calls of the OS layer: open, write, flush, close, delete, rename, create and
// remove a directory, and stat with and without following links. Paths are UTF-8 bytes and are
// handed to the kernel as they are ('/' separates components; a backslash is an ordinary name
// character here). Every call reports failure through its result and writes no log line; errno
// is left as the failing system call set it.
#pragma once

#include <cstdint>

// Raw handle: a file descriptor carried as a 32-bit signed integer. -1 and 0 both mean "no
// handle", so VSysOpen never hands out descriptor 0 (see VSysFile.cpp).
using VSysHandle = int32_t;

// Open flags of VSysOpen (bit values).
enum VSysOpenFlag : uint32_t {
    kVSysOpenRead = 0x1,
    kVSysOpenWrite = 0x2,
    kVSysOpenReadWrite = 0x4,
    kVSysOpenCreate = 0x10,
    kVSysOpenTruncate = 0x20,
    kVSysOpenAppend = 0x40,
    kVSysOpenExclusive = 0x80,
};

// Access: read-write with ReadWrite; else read with Read, plus write with Write. Append without
// Truncate gives append-only writes (plus read when Read or ReadWrite is set); Append with
// Truncate keeps the normal access. Disposition: Create+Exclusive creates a new file (fails when
// one exists), Create+Truncate creates or truncates, Create alone opens or creates; without
// Create, Truncate truncates an existing file, else the file must exist. The descriptor is
// close-on-exec. mode: permission bits of a created file (before the umask).
[[nodiscard]] VSysHandle VSysOpen(const char* path, uint32_t flags, uint32_t mode = 0666);
// One write call; bytes written, 0 for a null buffer or length 0, -1 for an invalid handle, a
// negative length or a failed write (a pipe without reader is a failed write, not a signal).
[[nodiscard]] int32_t VSysWrite(VSysHandle handle, const void* bytes, int32_t length);
// Writes at an absolute offset; bytes written, 0 for length 0, -1 for an invalid handle, a
// negative length or offset, a null buffer with a non-zero length, or a failed write.
[[nodiscard]] int32_t VSysWriteAt(VSysHandle handle, const void* bytes, int32_t length, int64_t offset);
// Flushes the file's data and metadata to the device; false for 0 or -1.
[[nodiscard]] bool VSysFlush(VSysHandle handle);
// Closes the handle unless it is 0 or -1.
void VSysCloseHandle(VSysHandle handle);
VSysHandle VSysStdout();
VSysHandle VSysStderr();

[[nodiscard]] bool VSysDeleteFile(const char* path);
// Removes an empty directory.
[[nodiscard]] bool VSysRmdir(const char* path);
// Creates one directory level; false when something already exists there.
[[nodiscard]] bool VSysMkdir(const char* path, uint32_t mode = 0777);
// Moves or renames, replacing an existing target. Null arguments give false.
[[nodiscard]] bool VSysRename(const char* from, const char* to);

// Filled by VSysStat and VSysLStat.
struct VFileInfo {
    uint8_t is_dir;     // a directory
    uint8_t is_file;    // a regular file
    uint8_t is_link;    // a symbolic link (only VSysLStat sets it)
    uint8_t is_hidden;  // the last path component starts with '.' (and is not "." or "..")
    int64_t size;       // bytes
    int64_t created;    // Unix seconds: birth time where the file system keeps one, else change time
    int64_t accessed;   // Unix seconds
    int64_t modified;   // Unix seconds
};

// Follows links: false when the path (or a link's target) does not exist or cannot be read.
// The record is zeroed first. Times before 1970 read as 0.
[[nodiscard]] bool VSysStat(const char* path, VFileInfo* info);
// Does not follow links: a link is neither a directory nor a file. A link named with trailing
// '/' is still reported as the link (the kernel alone would look through it).
[[nodiscard]] bool VSysLStat(const char* path, VFileInfo* info);

// True when the path itself (trailing '/' stripped, the root kept) is a symbolic link.
[[nodiscard]] bool VSysIsLinkW(const char* path);
// A lexical absolute path: relative paths are joined to the current directory, empty and "."
// components dropped, ".." removes the previous component but never the root. No link is
// resolved and nothing needs to exist. The result comes from VMalloc and is freed by the caller
// with VFree; null for a null or empty path, a failed current-directory read or no memory.
[[nodiscard]] char* VToFullPathW(const char* path);
