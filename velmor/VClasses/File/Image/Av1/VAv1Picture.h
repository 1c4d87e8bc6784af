// The picture the AV1 decoder hands back: sizes, the colour description of the sequence header,
// and up to three planes of 16-bit samples, rows top to bottom, PlaneStride samples apart (the
// decoder's own planes, handed over without a copy: samples past a row's width and rows past the
// height are padding that means nothing).
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

struct VAv1Picture {
    uint32_t width = 0;   // UpscaledWidth
    uint32_t height = 0;  // FrameHeight
    uint32_t RenderWidth = 0;
    uint32_t RenderHeight = 0;
    uint8_t BitDepth = 8;
    uint8_t mono_chrome = 0;
    uint8_t subsampling_x = 0;  // 0 for monochrome
    uint8_t subsampling_y = 0;
    uint8_t chroma_sample_position = 0;
    uint8_t color_primaries = 2;
    uint8_t transfer_characteristics = 2;
    uint8_t matrix_coefficients = 2;
    uint8_t color_range = 0;
    uint32_t PlaneWidth[3] = {};
    uint32_t PlaneHeight[3] = {};
    uint32_t PlaneStride[3] = {};  // in samples, at least the width
    VByteBuffer planes[3];

    // Back to the state before any decode: 0 x 0, 8 bits, unspecified colours, no planes.
    void Reset() { *this = VAv1Picture(); }
};
