// One-shot deflate encoder (RFC 1951) with a zlib wrapper (RFC 1950) and a stored-only form. The
// whole input is in memory and the whole output comes back in one VByteBuffer owned by the caller;
// there is no streaming, no preset dictionary and no gzip writer. Calls share no state.
//
// The output is always a valid stream, and its exact bytes are fixed by the choices in
// VDeflate.cpp (hash chains of three-byte prefixes, lazy matching by level, blocks of at most 32768
// symbols, fixed codes unless dynamic ones are strictly smaller). An empty buffer means refusal or
// an allocation failure; a valid input, even an empty one, always gives a non-empty stream.
// Levels: 0 and below store, 1..9 trade speed for size, above 9 act as 9.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// Raw deflate. Refuses a null pointer with a positive length and lengths outside 0..2^30-1.
[[nodiscard]] VByteBuffer VDeflateCompress(const uint8_t* data, int64_t length, int32_t level);
// Raw deflate that falls back to stored blocks when compressing fails or would be more than five
// bytes longer than storing.
[[nodiscard]] VByteBuffer VDeflateRaw(const uint8_t* data, int32_t length, int32_t level);
[[nodiscard]] VByteBuffer VDeflateRawBuffer(const VByteBuffer& input);  // level 6
// Stored blocks of at most 65535 bytes (one block for empty input).
[[nodiscard]] VByteBuffer VDeflateStored(const uint8_t* data, uint32_t length);

// zlib stream: header 78 01 (levels below 2), 78 9C (2..6) or 78 DA (7 and above), the raw stream
// of VDeflateRaw, and the Adler-32 of the input, big-endian.
[[nodiscard]] VByteBuffer VZlibCompressLevel(const uint8_t* data, int32_t length, int32_t level);
[[nodiscard]] VByteBuffer VZlibCompress(const uint8_t* data, int32_t length);  // level 6
[[nodiscard]] VByteBuffer VZlibCompressBuffer(const VByteBuffer& input);       // level 6
