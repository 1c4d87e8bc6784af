// Turns a decoded AV1 picture into RGBA8 (red first, rows top to bottom, alpha 255): YCbCr with
// the BT.709, BT.2020 or BT.601 matrix, or the identity (GBR) path, in limited or full range at 8,
// 10 and 12 bits. Chroma is brought to luma resolution by interpolation that honours the
// subsampling and the stream's chroma sample position.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "File/Image/Av1/VAv1Picture.h"

#include <cstdint>

// Converts picture into pixels (width x height x 4 bytes). matrix below 0 takes the picture's
// matrix_coefficients; fullRange below 0 takes its color_range, any other value is a flag.
// False, with no message, for an unusable picture or when the output cannot be made.
[[nodiscard]] bool VAv1ToRgba(const VAv1Picture& picture, VByteBuffer& pixels, int matrix, int fullRange);

// The chroma value of plane at luma position (x, y); indices are clamped to the plane.
[[nodiscard]] int VAv1SampleChroma(const uint16_t* plane, int chromaWidth, int chromaHeight, int chromaStride,
                                   int x, int y, int lumaWidth, int lumaHeight, int subsamplingX,
                                   int subsamplingY, int chromaSamplePosition);
