// ZIP archives (PKWARE APPNOTE): building a complete archive in memory.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// One entry handed to the writer.
struct VZipWriteEntry {
    const char* name = nullptr;     // NUL-terminated UTF-8, written byte for byte
    const uint8_t* data = nullptr;  // may be null when length is 0
    uint32_t length = 0;
    bool compress = false;          // deflate when that makes the entry smaller
};

// Growing byte vector for the writer's local and central parts. Lengths stay at most 0xFFFFFFFF;
// an append that would pass that, or that cannot allocate, sets failed and is dropped.
struct VZipOutputBuffer {
    uint8_t* bytes = nullptr;
    int64_t length = 0;
    int64_t capacity = 0;
    bool failed = false;

    VZipOutputBuffer() = default;
    VZipOutputBuffer(const VZipOutputBuffer&) = delete;
    VZipOutputBuffer& operator=(const VZipOutputBuffer&) = delete;
    ~VZipOutputBuffer();

    void AppendU16(uint16_t value);
    void AppendU32(uint32_t value);
    void AppendBytes(const uint8_t* data, int64_t count);

private:
    bool Reserve(int64_t count);
};

class VZipFile {
public:
    // The archive of the entries in order (classic records only, fixed timestamps, no extra
    // fields), or an empty buffer on any failure. No entries give the 22-byte end record alone.
    [[nodiscard]] static VByteBuffer BuildArchive(const VZipWriteEntry* entries, uint32_t count);
};
