// Fuzzes the WebP container and decode entry: probing, the animation walk and the decode of still
// pictures and first frames. Whatever parses must give a self-consistent picture, decode the same
// way twice, and parse again from the object's own bytes to the same header.
#include "Base/Container/VVariantMap.h"
#include "File/Image/VWebpFile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) return 0;
    VWebpAnimInfo anim;
    VWebpFrameInfo frames[4];
    if (VWebpFile::ParseAnimation(data, int32_t(size), anim, frames, 4)) {
        for (int32_t i = 0; i < anim.frameCount && i < 4; ++i) {
            const VWebpFrameInfo& f = frames[i];
            if (f.bitstreamSize && (uint64_t(f.bitstreamOffset) + f.bitstreamSize > size)) abort();
            if (f.alphaSize && (uint64_t(f.alphaOffset) + f.alphaSize > size)) abort();
        }
    }
    VWebpFile webp;
    if (!webp.Parse(data, int32_t(size))) return 0;
    if (webp.CanvasWidth() <= 0 || webp.CanvasHeight() <= 0) abort();
    VVariantMap::Release(webp.HeaderFields());
    const VWebpProbeInfo info = webp.Info();
    // Bound the work per input: large canvases are the bomb tests' business.
    if (int64_t(info.width) * info.height > (1 << 22)) return 0;
    VByteBuffer pixels;
    int32_t width = 0, height = 0;
    if (webp.DecodeRgba(pixels, width, height)) {
        if (width <= 0 || height <= 0 || pixels.Size() != uint32_t(width) * uint32_t(height) * 4) abort();
        VByteBuffer again;
        int32_t w2 = 0, h2 = 0;
        if (!webp.DecodeRgba(again, w2, h2) || w2 != width || h2 != height || !(again == pixels)) abort();
    }
    const VByteBuffer own = webp.Bytes();
    if (!webp.Parse(own.Data(), int32_t(own.Size()))) abort();
    const VWebpProbeInfo& same = webp.Info();
    if (same.kind != info.kind || same.width != info.width || same.height != info.height ||
        same.alpha != info.alpha || same.animation != info.animation || same.icc != info.icc ||
        same.exif != info.exif || same.xmp != info.xmp)
        abort();
    return 0;
}
