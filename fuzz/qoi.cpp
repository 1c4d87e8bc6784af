// Fuzzes the QOI decoder: whatever decodes must encode again and decode back to the same pixels.
#include "File/Image/VQoiFile.h"
#include "Base/Container/VVariantMap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    VQoiFile qoi;
    (void)qoi.ProbeBytes(data, int32_t(size));
    if (!qoi.Parse(data, int32_t(size))) return 0;
    (void)qoi.GetPixel(qoi.Width() - 1, qoi.Height() - 1);
    VVariantMap::Release(qoi.HeaderFields());
    const VByteBuffer again = qoi.Serialize();
    if (again.IsEmpty()) std::abort();
    VQoiDescription d;
    const VByteBuffer back = VQoiFile::DecodeBytes(again.Data(), int32_t(again.Size()), &d);
    if (!(back == qoi.Pixels()) || d.width != qoi.Width() || d.height != qoi.Height()) std::abort();
    return 0;
}
