// JPEG 2000 pictures of PDF's JPXDecode filter (ISO 32000-1 §7.4.9): a JP2 file or a bare
// codestream, decoded by the system's OpenJPEG library. This adapter is the only place the
// engine calls it.
//
// Tolerance: the library's warnings are ignored; a picture larger than the limits, with
// components of other sizes than the first that cannot be brought to its grid, or any decoding
// error refuses the picture.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// The colour space the data names itself (JP2 "colr" box or codestream), as the library reads it.
enum class VPdfJpxSpace { kUnspecified, kGray, kRgb, kYcc, kCmyk };

struct VPdfJpxPicture {
    int32_t width = 0;            // pixels
    int32_t height = 0;           // rows
    int32_t components = 0;       // samples a pixel, colour and alpha (1 .. 5)
    int32_t alphaComponent = -1;  // which one is opacity (from the JP2 channel definitions), or -1
    VPdfJpxSpace space = VPdfJpxSpace::kUnspecified;
    VByteBuffer samples;  // 8-bit samples, components interleaved, rows top to bottom
};

// Decodes data into out. Samples of more than 8 bits keep their high bits, fewer are scaled up,
// signed ones are shifted to unsigned; components subsampled on the grid are repeated to the
// full size. limit bounds the picture's sample bytes. False on refusal; out is then empty.
// overLimit (may be null) tells that the refusal was for the picture's size. reduce leaves out
// that many of the finest resolution levels (ISO/IEC 15444-1 §B.5): each halves both sides,
// rounding up, and the picture is the wavelet's low band there, each pixel near the mean of those
// it stands for. Data with fewer levels than that refuses it.
[[nodiscard]] bool VPdfJpxDecode(const uint8_t* data, int32_t length, int64_t limit, VPdfJpxPicture* out,
                                 bool* overLimit = nullptr, int32_t reduce = 0);
// The size VPdfJpxDecode gives the whole picture, from the headers alone; false when they cannot
// be read or the picture passes the limits.
[[nodiscard]] bool VPdfJpxReadSize(const uint8_t* data, int32_t length, int64_t limit, int32_t* width,
                                   int32_t* height);
