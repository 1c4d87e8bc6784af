// One-shot Zstandard decoding (RFC 8878) of input held wholly in memory.
//
// Decoding only: no dictionaries, no streaming. Every result is a VByteBuffer; an empty buffer
// means failure of any kind (and also a frame whose content is empty). An output limit of 0 means
// no limit beyond the fixed ceiling of 2^31-1 bytes; a positive limit bounds the total output of
// all frames, and output that would pass it fails the whole call rather than being truncated.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

struct VZstdFrameHeader {
    int64_t contentSize = -1;   // -1 when the frame does not declare one
    uint32_t dictionaryId = 0;  // 0 when the field is absent
    int64_t windowSize = 0;     // the content size for a single-segment frame
    bool singleSegment = false;
    bool hasChecksum = false;
    int32_t headerSize = 0;  // bytes from the magic number up to the first block header
};

// Decodes every frame of the buffer; empty when the limit is negative or the input is too large.
VByteBuffer VZstdDecompressBuffer(const VByteBuffer& input, int64_t limit);

// Decodes every frame (skippable frames are passed over) and returns the concatenated output.
VByteBuffer VZstdDecompress(const uint8_t* data, int32_t length, int64_t limit);

// Parses the frame header at the start of data without decoding; false for a skippable frame.
// The dictionary ID is reported, not judged. header may be null.
[[nodiscard]] bool VZstdReadFrameHeader(const uint8_t* data, int32_t length, VZstdFrameHeader* header);

// XXH64 of the bytes (negative lengths count as 0).
uint64_t VXxHash64(const uint8_t* data, int64_t length, uint64_t seed);
