// Fuzzes the TIFF reader: parse, decode, header fields, and the rebuilt file decoding to the same
// pixels.
#include "File/Image/VTiffFile.h"
#include "Base/Container/VVariantMap.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    VTiffFile tiff;
    (void)tiff.ProbeBytes(data, int32_t(size));
    if (!tiff.Parse(data, int32_t(size))) return 0;
    VVariantMap::Release(tiff.HeaderFields());
    (void)tiff.Serialize();
    // Keep the decoded size small enough for the fuzzer's memory limit.
    if (uint64_t(tiff.ImageWidth()) * tiff.ImageHeight() > (uint64_t(1) << 22)) return 0;
    const VByteBuffer rgba = tiff.ToRgba();
    const VByteBuffer rebuilt = tiff.Rebuild();
    if (rebuilt.IsEmpty()) return 0;
    VTiffFile back;
    if (!back.Parse(rebuilt.Data(), int32_t(rebuilt.Size()))) return 0;
    if (!(back.ToRgba() == rgba)) std::abort();
    return 0;
}
