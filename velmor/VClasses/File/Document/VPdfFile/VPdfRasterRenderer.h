// The raster renderer's drawing primitives on an RGBA canvas (red first, 4 bytes per pixel, rows
// top to bottom, no padding). The page renderer itself is VPdfFile::RenderPageRgba and
// RenderPagePng (VPdfRasterRenderer.cpp): nearest-neighbour scaling, integer pixel positions, per
// pixel alpha blending, even-odd scanline fills, Bresenham lines with square pens, glyph outlines
// from embedded TrueType programs and a built-in 5 x 7 bitmap font for other text; no
// anti-aliasing.
//
// Pixel writes: a colour word 0xRRGGBBAA with alpha 0 changes nothing, alpha 255 replaces red,
// green and blue, any other alpha a blends each channel as (new * a + old * (255 - a)) / 255;
// every write sets the pixel's alpha to 255. Points outside the canvas are ignored.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// One pixel write at (x, y).
void VPdfBlendPixel(uint8_t* canvas, int32_t width, int32_t height, int32_t x, int32_t y, uint32_t color);
// Pixel writes over the rectangle (x, y, w, h) clipped to the canvas; nothing when w or h <= 0.
void VPdfFillRect(uint8_t* canvas, int32_t width, int32_t height, int32_t x, int32_t y, int32_t w, int32_t h,
                  uint32_t color);
// Bresenham from (x0, y0) to (x1, y1), both ends included, at most 8192 points; a square pen of
// thickness x thickness centred on each point when thickness >= 2, else single pixels.
void VPdfDrawLine(uint8_t* canvas, int32_t width, int32_t height, int32_t x0, int32_t y0, int32_t x1,
                  int32_t y1, int32_t thickness, uint32_t color);
// The built-in bitmap font: text (UTF-8, length bytes) drawn from (x, y) into runWidth pixels at a
// font size in pixels. ASCII 32 .. 126 are 5 x 7 dot glyphs; every other character is a
// placeholder box whose strokes depend on its last byte.
void VPdfDrawTextRun(uint8_t* canvas, int32_t width, int32_t height, int32_t x, int32_t y, int32_t runWidth,
                     int32_t fontSize, const char* text, int32_t length, uint32_t color);
// The colour theme filter over count pixels (integer arithmetic, alpha untouched): night
// 26 + (255 - c) * 212 / 255 for red (29 and 36 for green and blue), sepia c * (251, 240, 217) / 255,
// green c * (204, 232, 207) / 255; nothing for theme 0, any other value, null or count <= 0.
void VPdfApplyThemeRgba(uint8_t* pixels, int64_t count, int32_t theme);
// Turns the canvas (canvasWidth x canvasHeight) clockwise by rotation degrees (a multiple of 90,
// others read as 0) and resamples it to width x height by nearest neighbour into out. With
// rotation 0 and the same size, out shares the canvas. False, out unchanged, when out cannot be
// sized.
[[nodiscard]] bool VPdfRotateScaleRgba(const VByteBuffer& canvas, int32_t canvasWidth, int32_t canvasHeight,
                                       int32_t rotation, int32_t width, int32_t height, VByteBuffer& out);
