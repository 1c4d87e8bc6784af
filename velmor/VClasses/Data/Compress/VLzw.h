// One-shot LZW decoders over input in memory. VGifLzwDecode reads GIF image data (codes packed
// least significant bit first, minimum code size 2..8; GIF89a appendix F); VLzwDecode reads TIFF
// compression 5 and PDF LZWDecode data (codes packed most significant bit first, 9 to 12 bits,
// clear code 256, end code 257; TIFF 6.0 section 13, ISO 32000-1 section 7.4.4). There are no
// encoders.
//
// Limits: a negative limit is refused, 0 means none (output never exceeds 2^31-1 bytes), a positive
// limit is the largest output allowed; output that would pass it fails the whole call. An empty
// buffer is the only failure signal. Input that ends without an end code is not an error: the
// strings decoded so far are returned.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// The decoder state of one call; the string table lives inside it (on the caller's stack).
struct VLzwState {
    uint16_t prefix[4096];  // 0xFFFF: the code has no prefix
    uint8_t suffix[4096];   // last byte of the code's string
    uint64_t bits;          // bit accumulator
    int32_t bitCount;
    int32_t position;  // next input byte
    int32_t width;     // current code width in bits
    int32_t next;      // next free code
    int32_t previous;  // previous code, -1 after a clear
    VByteBuffer output;
    int64_t used;      // bytes produced
    int64_t capacity;  // bytes the output can hold now
    int64_t limit;     // largest output allowed (already resolved: 1 .. 2^31-1)
};

[[nodiscard]] VByteBuffer VGifLzwDecode(const uint8_t* data, int32_t length, int32_t minimumCodeSize,
                                        int64_t limit);
// earlyChange: true for TIFF and for PDF streams whose /EarlyChange is absent or 1.
[[nodiscard]] VByteBuffer VLzwDecode(const uint8_t* data, int32_t length, int64_t limit,
                                     bool earlyChange = true);

// Appends the string of code to the output, written backwards in place. False when the code is
// above 4095, its string is longer than 4096 bytes or runs into an invalid link, or the output
// cannot take it (limit or memory).
[[nodiscard]] bool VLzwAppendCode(VLzwState& state, int32_t code);
