// VSvgRasterizer: a deliberately small SVG renderer. It scans the text for a fixed set of shape
// elements (rect, circle, ellipse, line, polyline, polygon, path with M L H V C Q Z) and draws them
// with flat colours, anti-aliased strokes and even-odd fills without anti-aliasing onto a
// transparent RGBA8 canvas whose size it chooses (longer side 256..1024 unless clamped to 1..2048).
// Groups, transforms, styles, CSS, gradients, text, arcs and smooth curves are ignored.
// Static operations without state.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

struct VSvgColor {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool none = false;
};

// The shape being built and where it is drawn.
struct VSvgShape {
    uint8_t* canvas = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    float* points = nullptr;  // x, y pairs in canvas pixels
    int32_t count = 0;
    int32_t capacity = 0;  // in points
    VSvgColor fill;
    VSvgColor stroke;
    float halfWidth = 0;
};

class VSvgRasterizer {
public:
    [[nodiscard]] static bool Render(const char* text, int32_t length, int32_t* width, int32_t* height,
                                     VByteBuffer* pixels);

    [[nodiscard]] static bool FindAttribute(const char* tagStart, const char* tagEnd, const char* name,
                                            const char** valueStart, int32_t* valueLength);
    [[nodiscard]] static float NumberAttribute(const char* tagStart, const char* tagEnd, const char* name,
                                               float defaultValue);
    [[nodiscard]] static float NextNumber(const char** cursor, const char* end);
    static void ParseColor(VSvgColor* out, const char* text, int32_t length, const VSvgColor& defaultColor);
    [[nodiscard]] static int32_t HexDigit(char c);
    [[nodiscard]] static bool NameEquals(const char* a, const char* b, int32_t length);

    static void DrawPath(VSvgShape* shape, bool closed);
    static void FillPolygon(uint8_t* canvas, int32_t width, int32_t height, const float* points,
                            int32_t count, const VSvgColor& color);
    static void StrokeLine(uint8_t* canvas, int32_t width, int32_t height, float x0, float y0, float x1,
                           float y1, float halfWidth, const VSvgColor& color);
    static void BlendPixel(uint8_t* canvas, int32_t width, int32_t height, int32_t x, int32_t y,
                           const VSvgColor& color, float opacity);
};
