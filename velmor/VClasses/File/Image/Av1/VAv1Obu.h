// OBU framing of AV1 data: the OBU header with its optional extension and size field, and the
// LEB128 numbers the size field is written in.
#pragma once

#include <cstdint>

enum : uint8_t {
    kAv1ObuSequenceHeader = 1,
    kAv1ObuTemporalDelimiter = 2,
    kAv1ObuFrameHeader = 3,
    kAv1ObuTileGroup = 4,
    kAv1ObuMetadata = 5,
    kAv1ObuFrame = 6,
    kAv1ObuRedundantFrameHeader = 7,
    kAv1ObuTileList = 8,
    kAv1ObuPadding = 15,
};

struct VAv1ObuHeader {
    uint8_t obu_type = 0;
    uint8_t obu_extension_flag = 0;
    uint8_t obu_has_size_field = 0;
    uint8_t temporal_id = 0;  // 0 without an extension
    uint8_t spatial_id = 0;
    uint64_t obu_size = 0;      // only meaningful with obu_has_size_field
    uint32_t headerLength = 0;  // bytes before the payload: 1 or 2, plus the size field
};

// The largest obu_size accepted: sizes are kept below 2^31 so every offset fits 32 bits.
inline constexpr uint64_t kAv1MaxObuSize = (uint64_t(1) << 31) - 1;

// Reads a LEB128 number of at most min(maxBytes, 10, length) bytes; false when the bytes run out
// before a byte without the continuation bit, or when the value would not fit 64 bits.
[[nodiscard]] bool VAv1ReadLeb128(const uint8_t* data, uint64_t length, uint64_t& value, uint32_t& byteCount,
                                  uint32_t maxBytes);
// Reads an OBU header; false for a set forbidden bit, a header or size field that does not fit,
// or an obu_size of 2^31 or more. Whether the payload fits the data is the caller's check.
[[nodiscard]] bool VAv1ReadObuHeader(const uint8_t* data, uint64_t length, VAv1ObuHeader& header);
