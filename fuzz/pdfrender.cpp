// Fuzzes page rendering of loaded documents: whatever the loader makes of the input (paths with
// any coordinates, images, text runs in embedded TrueType fonts or the bitmap font, annotations)
// is drawn at a small size, in every rotation and theme, and once as PNG.
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (256u << 10)) return 0;
    VPdfFile document;
    if (!document.LoadFromBuffer(data, int32_t(size), nullptr)) return 0;
    const int32_t pages = document.PageCount() < 4 ? document.PageCount() : 4;
    for (int32_t i = 0; i < pages; ++i) {
        VByteBuffer pixels;
        const int32_t turn = int32_t((size + size_t(i)) % 4) * 90;
        (void)document.RenderPageRgba(i, 48, 64, turn, int32_t(size % 5), pixels);
    }
    VByteBuffer png;
    (void)document.RenderPagePng(0, 17, 23, 0, 0, png);
    return 0;
}
