// Conversion of decoded VP8 planes (4:2:0, limited-range BT.601) to RGBA. Each chroma sample
// serves the 2x2 pixels it covers, without interpolation.
#pragma once

#include <cstdint>

// One pixel: writes R, G, B (each clamped to 0..255).
void VVp8YuvToRgb(int y, int u, int v, uint8_t* rgb);

// width x height pixels to rgba (stride width x 4, alpha 255); chroma at (x >> 1, y >> 1).
void VVp8ConvertToRgba(const uint8_t* yPlane, int yStride, const uint8_t* uPlane, const uint8_t* vPlane,
                       int uvStride, int width, int height, uint8_t* rgba);
