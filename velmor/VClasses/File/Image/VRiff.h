// RIFF chunk lookup over a file held in memory (RIFF and RIFX containers; payload sizes are read
// little-endian in both, as the files written in practice do).
#pragma once

#include <cstdint>

struct VRiffChunk {
    char fourCC[4];         // the chunk identifier, not NUL-terminated
    uint32_t payloadSize;   // as declared in the chunk header
    int32_t payloadOffset;  // header offset + 8
    int32_t nextOffset;     // where the following chunk header begins
};

// Finds the first chunk with the given identifier after the 12-byte container header. The record
// (when given) is cleared first and filled only on success. False when the container header is
// missing or a chunk before the match runs past the end of the data.
[[nodiscard]] bool VRiffFindChunk(const uint8_t* data, int32_t length, const char* fourCC, VRiffChunk* out);
