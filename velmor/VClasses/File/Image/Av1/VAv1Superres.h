// AV1 super-resolution: a frame coded at a reduced width is stretched back to its upscaled width
// row by row with the standard's 8-tap filters.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

#include <cstdint>

// Upscales the rows of one plane of samples (laid out like the state's planes) in place, from
// FrameWidth to UpscaledWidth; nothing happens when the frame is not narrower. False when the
// row buffer cannot be allocated.
[[nodiscard]] bool VAv1SuperresUpscale(const VAv1DecoderState& s, int plane, uint16_t* samples);
