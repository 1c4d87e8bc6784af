/*
 * Turns planar 4:2:0 YUV into interleaved RGBA in 16.16 fixed point, one pixel at a time, with
 * rows of the output packed without padding.
 */
#include "File/Image/VVp8ColorConvert.h"

#include <cstddef>

namespace {

// 16.16 fixed point: 1.164 (luma), 1.596 (V to R), 0.813 (V to G), 0.391 (U to G), 2.018 (U to B).
constexpr int kLuma = 76284;
constexpr int kVToR = 104595;
constexpr int kVToG = 53281;
constexpr int kUToG = 25624;
constexpr int kUToB = 132252;
constexpr int kHalf = 32768;

uint8_t Clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void VVp8YuvToRgb(int y, int u, int v, uint8_t* rgb) {
    // kHalf makes the later shift round to nearest. Luma 16 with neutral chroma gives 32768 >> 16
    // = 0, and luma 235 gives 16738964 >> 16 = 255.
    const int luma = kLuma * (y - 16) + kHalf;
    rgb[0] = Clamp255((luma + kVToR * (v - 128)) >> 16);
    rgb[1] = Clamp255((luma - kVToG * (v - 128) - kUToG * (u - 128)) >> 16);
    rgb[2] = Clamp255((luma + kUToB * (u - 128)) >> 16);
}

void VVp8ConvertToRgba(const uint8_t* yPlane, int yStride, const uint8_t* uPlane, const uint8_t* vPlane,
                       int uvStride, int width, int height, uint8_t* rgba) {
    for (int row = 0; row < height; ++row) {
        const uint8_t* ys = yPlane + ptrdiff_t(row) * yStride;
        // Two luma rows share a chroma row, so rows 6 and 7 both read chroma row 3.
        const uint8_t* us = uPlane + ptrdiff_t(row >> 1) * uvStride;
        const uint8_t* vs = vPlane + ptrdiff_t(row >> 1) * uvStride;
        uint8_t* out = rgba + ptrdiff_t(row) * width * 4;
        for (int x = 0; x < width; ++x) {
            VVp8YuvToRgb(ys[x], us[x >> 1], vs[x >> 1], out);
            out[3] = 255;
            out += 4;
        }
    }
}
