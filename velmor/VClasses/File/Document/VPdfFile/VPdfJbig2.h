// JBIG2 pictures of PDF's JBIG2Decode filter (ISO 32000-1 §7.4.7): the embedded segments of one
// page, with the shared segments of /JBIG2Globals, decoded by the system's jbig2dec library. This
// adapter is the only place the engine calls it.
//
// Tolerance: the library's warnings are ignored and a page that ends early is completed as it
// stands (its undecoded regions white); a fatal error, a page beyond the size limits or memory
// past the limit refuse the picture.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

struct VPdfBilevelPicture {
    int32_t width = 0;   // pixels
    int32_t height = 0;  // rows
    VByteBuffer rows;    // (width + 7) / 8 bytes a row, most significant bit first
};

// Decodes the page into out with 0 bits for black, as the filter's output has it (the JBIG2 data
// itself codes black as 1). globals may be null. limit bounds the memory the decoder may take
// and the picture's bytes. False on refusal; out is then empty.
// overLimit (may be null) tells that the refusal was for the picture's size or memory.
[[nodiscard]] bool VPdfJbig2Decode(const uint8_t* data, int32_t length, const uint8_t* globals,
                                   int32_t globalsLength, int64_t limit, VPdfBilevelPicture* out,
                                   bool* overLimit = nullptr);
