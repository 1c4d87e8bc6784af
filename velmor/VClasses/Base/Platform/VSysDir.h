// Listing a folder, and deleting a tree through folder descriptors so that a link met (or swapped
// in) during the walk is removed as a link and never followed.
#pragma once

#include <cstdint>

struct VSysDirItem {
    const char* name;  // valid during the callback only
    int64_t size;      // bytes; 0 for a folder
    int64_t diskSize;  // bytes the file takes on disk (allocated blocks); 0 for a folder
    int64_t modified;  // Unix seconds, 0 for times not after 1970
    uint8_t isDir;     // a folder, or a link to one
    uint8_t isLink;    // a symbolic link
    uint8_t hidden;    // the name starts with '.'
};

// Calls back for every entry of the folder except "." and ".."; the callback returns false to
// stop early. Returns 0 when the folder was listed to its end (or the callback stopped it), else
// the errno of the failure to open or read it.
using VSysDirCallback = bool (*)(const VSysDirItem& item, void* user);
int VSysListDir(const char* path, VSysDirCallback callback, void* user);

// The same, calling back only for entries whose name the filter accepts; the others are never
// looked at (no stat), so a search for a few names in a large folder costs only its reading.
using VSysDirNameFilter = bool (*)(const char* name, void* user);
int VSysListDirMatching(const char* path, VSysDirNameFilter filter, VSysDirCallback callback, void* user);

// Deletes path and everything below it. A link (the path itself or any entry) is unlinked, never
// entered. What cannot be removed stays; the caller tests the path afterwards.
void VSysRemoveTree(const char* path);

// Creates a new folder of mode 0700 at exactly this path; false when anything is already there.
[[nodiscard]] bool VSysMakePrivateDirExclusive(const char* path);
int32_t VSysProcessId();
