// Fuzzes the PNG parser and image-data decoder. Whatever parses must serialise back to bytes that
// parse again; a decoded image small enough is encoded as RGBA and must decode back unchanged.
#include "Base/Container/VVariantMap.h"
#include "File/Image/VPngFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) return 0;
    VPngFile png;
    if (!png.Parse(data, int32_t(size))) return 0;
    VVariantMap::Release(png.HeaderFields());
    const VByteBuffer bytes = png.Serialize();
    VPngFile again;
    if (!again.Parse(bytes.Data(), int32_t(bytes.Size()))) abort();
    // Keep the decoded size bounded so that one input stays fast.
    if (int64_t(png.Width()) * png.Height() > (1 << 20)) return 0;
    const VByteBuffer rgba = png.ToRgba();
    if (rgba.IsEmpty()) return 0;
    (void)png.GetPixel(uint32_t(png.Width() - 1), uint32_t(png.Height() - 1));
    VPngFile encoded;
    if (!encoded.SetPixels(uint32_t(png.Width()), uint32_t(png.Height()), 6, 8, rgba)) abort();
    const VByteBuffer file = encoded.Serialize();
    VPngFile back;
    if (!back.Parse(file.Data(), int32_t(file.Size()))) abort();
    const VByteBuffer decoded = back.ToRgba();
    if (!(decoded == rgba)) abort();
    return 0;
}
