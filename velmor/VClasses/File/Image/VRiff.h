// RIFF container reading over a whole file held in memory: the 12-byte header, one chunk header at
// a position, and the first top-level chunk with a given FourCC. Sizes are little-endian in a
// "RIFF" form and big-endian in a "RIFX" form. None of these functions copies or allocates, and
// every size is checked against the buffer before an offset is handed out.
#pragma once

#include <cstdint>

struct VRiffHeader {
    uint8_t bigEndian;   // 1 for "RIFX", 0 for "RIFF"
    uint32_t totalSize;  // declared size + 8
    char formType[5];    // bytes 8-11 and a NUL
};

struct VRiffChunk {
    char fourCC[5];         // the chunk identifier and a NUL
    uint32_t payloadSize;   // as declared in the chunk header
    int32_t payloadOffset;  // header offset + 8
    int32_t nextOffset;     // where the following chunk header begins
};
static_assert(sizeof(VRiffChunk) == 20);

// Data present, at least 12 bytes, starting with "RIFF" or "RIFX".
[[nodiscard]] bool VRiffHasHeader(const uint8_t* data, int32_t length);

// Reads the container header. The declared size may exceed the buffer by at most two bytes. The
// record (when given) is cleared first and filled only on success.
[[nodiscard]] bool VRiffReadHeader(const uint8_t* data, int32_t length, VRiffHeader* out);

// Reads the chunk header at a byte position; false when the header or its payload does not lie in
// the buffer. The record (when given) is cleared first.
[[nodiscard]] bool VRiffReadChunkAt(const uint8_t* data, int32_t length, int32_t position, VRiffChunk* out);

// Finds the first chunk with the given identifier after the 12-byte container header. The walk is
// bounded by the buffer, not by the declared size; a chunk running past the end stops it. The
// record (when given) is cleared first and filled only on success.
[[nodiscard]] bool VRiffFindChunk(const uint8_t* data, int32_t length, const char* fourCC, VRiffChunk* out);
