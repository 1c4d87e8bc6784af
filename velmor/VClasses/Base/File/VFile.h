// VFile: an owned file handle with whole-buffer reads and writes, and the whole-file helpers
// built on it. Paths are UTF-8.
//
// Ownership: a VFile owns its handle; closing, reopening, attaching another handle and
// destruction close it, and Detach hands it back to the caller. No function here logs; every
// failure is in the result. Only regular files are opened: FIFOs, devices and directories are
// refused (without blocking), as are paths that are null or empty.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"
#include "Base/Platform/VFileIo.h"

#include <cstdint>

class VFile {
public:
    VFile() = default;
    ~VFile() { Close(); }
    VFile(const VFile&) = delete;
    VFile& operator=(const VFile&) = delete;

    void Close();
    // Takes ownership of handle, closing the one held unless it is the same.
    void Attach(int64_t handle);
    // Gives the handle to the caller and leaves the file closed.
    [[nodiscard]] int64_t Detach();
    int64_t Handle() const { return handle_; }
    bool IsOpen() const { return handle_ != -1; }

    // Opens an existing file for reading; false (and closed) on failure.
    [[nodiscard]] bool OpenRead(const char* path);
    // Opens for writing with the given disposition (create-new, create-always, open-always,
    // open-existing, truncate-existing); false (and closed) on failure.
    [[nodiscard]] bool OpenWrite(const char* path, VFileDisposition disposition);

    // Reads up to n bytes, looping until n are in, end of file or an error. count (when given)
    // receives the bytes read; -1 for a closed file, a failure before any byte, or a buffer
    // that cannot be allocated; 0 for n <= 0 or end of file before any byte.
    [[nodiscard]] VByteBuffer Read(int32_t n, int32_t* count);
    // Writes every byte of buffer (released before return), looping over partial writes. True
    // only when all were written. count: bytes written, or -1 when the file is closed or the
    // first call failed. An empty buffer makes one zero-length write.
    [[nodiscard]] bool Write(VByteBuffer buffer, int32_t* count);
    // Size in bytes; 0 when closed or on error.
    int64_t Size() const;
    [[nodiscard]] bool SeekEnd();
    // Flushes the file to the device.
    [[nodiscard]] bool Flush();

    VELMOR_HEAP_OPERATORS

private:
    int64_t handle_ = -1;  // OS descriptor, -1 when closed
};

// The whole file, or an empty buffer when the path is null or empty, the file cannot be opened,
// its size is 0 or at least 2^31 bytes, the buffer cannot be allocated, or it cannot be read to
// its size. A missing file and an empty one look the same.
[[nodiscard]] VByteBuffer VReadFileBytes(const char* path);
// The first size bytes of a file just opened (its position at the start) for a reader that keeps them, such
// as a loaded document: from kVFileMapFromBytes up a mapped view that costs only the pages read
// (VSysMappedBytes.h: safe when the file is cut short meanwhile, and VSysMappedBytesChanged tells when it
// changed), read into memory below that or when no view can be made. Empty when the bytes cannot be had.
// From a few megabytes up a view costs less than a read: the read clears fresh memory for the copy
// and then copies, where the view maps the pages the system already holds for the file.
constexpr int64_t kVFileMapFromBytes = int64_t(4) << 20;
[[nodiscard]] VByteBuffer VFileBytesToKeep(const VFile& file, int64_t size);
// Renames or moves a file over an existing target (same file system). False for null.
[[nodiscard]] bool VMoveFileReplace(const char* from, const char* to);

// Checked wrappers over the raw calls; a null or empty path gives false.
[[nodiscard]] bool VDeleteFile(const char* path);
// Removes an empty directory.
[[nodiscard]] bool VRemoveDir(const char* path);
// Something exists there (links followed: a dangling link does not exist).
[[nodiscard]] bool VPathExists(const char* path);
[[nodiscard]] bool VIsDirectory(const char* path);
// Creates one directory level; true also when a directory is already there.
[[nodiscard]] bool VMakeDir(const char* path);
