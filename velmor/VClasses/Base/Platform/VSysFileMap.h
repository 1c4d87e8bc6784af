// VSysFileMap: a regular file's bytes mapped read-only into memory, for readers that look at a
// few places of a large file: only the pages read are brought in, so a file of hundreds of
// megabytes costs the memory of what is read, not of its size. The view is private (later writes
// to the file by others are not promised to show) and ends with the object. A file that another
// program cuts shorter while it is mapped faults the reader past its new end: map files that
// stay as they are while read.
#pragma once

#include "Base/Memory/VMemory.h"

#include <cstdint>

class VSysFileMap {
public:
    VELMOR_HEAP_OPERATORS

    VSysFileMap() = default;
    ~VSysFileMap() { Close(); }
    VSysFileMap(const VSysFileMap&) = delete;
    VSysFileMap& operator=(const VSysFileMap&) = delete;

    // Maps the regular file at path (a previous view is closed first). False, with nothing mapped,
    // for a path that cannot be opened, is not a regular file, is empty, or is larger than
    // maxBytes.
    [[nodiscard]] bool Open(const char* path, int64_t maxBytes);
    void Close();

    const uint8_t* Data() const { return data_; }
    int64_t Size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    int64_t size_ = 0;
};
