// Fuzzes the BMP reader: parse, pixels, header fields, and the rebuilt file parsing to the same pixels.
#include "File/Image/VBmpFile.h"
#include "Base/Container/VVariantMap.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    VBmpFile bmp;
    (void)bmp.ProbeBytes(data, int32_t(size));
    if (!bmp.Parse(data, int32_t(size))) return 0;
    // Keep the decoded size small enough for the fuzzer's memory limit.
    const int64_t rows = bmp.Height() < 0 ? -int64_t(bmp.Height()) : bmp.Height();
    if (int64_t(bmp.Width()) * rows > (int64_t(1) << 22)) return 0;
    const VByteBuffer rgba = bmp.ToRgba();
    VVariantMap::Release(bmp.HeaderFields());
    const VByteBuffer again = bmp.Serialize();
    VBmpFile back;
    if (again.IsEmpty() || !back.Parse(again.Data(), int32_t(again.Size()))) return 0;
    if (!(back.ToRgba() == rgba)) std::abort();
    return 0;
}
