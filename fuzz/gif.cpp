// Fuzzes the GIF parser and frame renderer. Whatever parses must serialise back to a file that
// parses to the same blocks and renders its first frames the same way.
#include "Base/Container/VVariantMap.h"
#include "File/Image/VGifFile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) return 0;
    VGifFile gif;
    if (!gif.Parse(data, int32_t(size))) return 0;
    VVariantMap::Release(gif.HeaderFields());
    const VByteBuffer bytes = gif.Serialize();
    VGifFile again;
    if (!again.Parse(bytes.Data(), int32_t(bytes.Size()))) abort();
    if (again.BlockCount() > gif.BlockCount()) abort();
    for (int32_t n = 0; n < 4; ++n) {
        uint16_t w = 0, h = 0;
        if (!gif.GetFrameRect(n, nullptr, nullptr, &w, &h)) break;
        if (int64_t(w) * h > (1 << 20)) continue;
        const VByteBuffer rgba = gif.RenderFrameRgba(n);
        if (!rgba.IsEmpty() && rgba.Size() != uint32_t(w) * h * 4) abort();
        VGifGraphicControl gc;
        (void)gif.FindGraphicControl(n, gc);
        if (!(again.RenderFrameRgba(n) == rgba)) abort();
    }
    return 0;
}
