// One-shot Brotli decoder (RFC 7932) for data wholly in memory, as used to undo the HTTP
// Content-Encoding "br". Decodes only: no streaming, no custom dictionaries, and the large-window
// extension is refused.
//
// Results: the decoded bytes in a new VByteBuffer; an empty buffer means failure of any kind
// (and also a stream whose content is empty). Nothing is ever truncated: output that would pass
// the limit fails the whole call.
//
// Tolerance: fill bits before uncompressed or metadata content and at the end of the stream need
// not be zero, a length whose last nibble or byte is zero is accepted, a command whose literals
// run past the end of its meta-block ends the meta-block there, and bytes after the last
// meta-block are ignored. A dictionary reference whose transformed word is empty is refused,
// although RFC 7932 allows it. (BrotliTest's hand-made streams pin each of these.)
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// Decodes data[0..length). limit: 0 means no limit other than the fixed ceiling of 2^31-1
// output bytes; a positive value bounds the total output; a negative value is refused. Returns
// an empty buffer when data is null, length is below 1, the limit is negative or decoding fails.
[[nodiscard]] VByteBuffer VBrotliDecompress(const uint8_t* data, int32_t length, int64_t limit);

// The same for a whole buffer; refuses a negative limit and input of 2^31 bytes or more.
[[nodiscard]] VByteBuffer VBrotliDecompressBuffer(const VByteBuffer& input, int64_t limit);
