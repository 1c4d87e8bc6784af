// Fuzzes the SVG rasteriser: any text either fails or yields a canvas of 1..2048 pixels a side.
#include "File/Image/VSvgRasterizer.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 16)) return 0;
    int32_t w = 0, h = 0;
    VByteBuffer pixels;
    if (VSvgRasterizer::Render(reinterpret_cast<const char*>(data), int32_t(size), &w, &h, &pixels)) {
        if (w < 1 || h < 1 || w > 2048 || h > 2048 ||
            uint64_t(pixels.Size()) != uint64_t(w) * uint64_t(h) * 4)
            std::abort();
    }
    return 0;
}
