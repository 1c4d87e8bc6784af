// Small files that only the current user may read: a folder of mode 0700 and files of mode 0600
// that are never reached through a link and never half-written.
#pragma once

#include <cstdint>

// Makes sure path is a folder of ours with mode 0700 (created when missing, tightened when
// looser). False when it is a link, not a folder, belongs to another user or cannot be made.
[[nodiscard]] bool VSysEnsurePrivateDir(const char* path);
// Reads the whole file into buffer when it is a regular file (not a link) of the current user
// that no one else may read or write, and holds exactly size bytes. The byte count, or -1.
int32_t VSysReadPrivateFile(const char* path, uint8_t* buffer, int32_t size);
// Creates path with mode 0600 holding exactly these bytes, or fails when something is already
// there: the bytes go to a new private temporary that is linked to the path, so a reader never
// sees a partial file and two writers never both win.
[[nodiscard]] bool VSysCreatePrivateFile(const char* path, const void* data, int32_t size);
// Writes all size bytes to fd, retrying interrupted and short writes; false on any other error.
[[nodiscard]] bool VSysWriteAll(int fd, const void* data, int32_t size);
