// Fuzzes the JPEG 2000 adapter (OpenJPEG behind it): JP2 files and bare codestreams. A picture
// that comes back has the promised shape.
#include "File/Document/VPdfFile/VPdfJpx.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    VPdfJpxPicture picture;
    if (VPdfJpxDecode(data, int32_t(size), 1 << 22, &picture)) {
        if (picture.width < 1 || picture.height < 1 || picture.components < 1 || picture.components > 5 ||
            int64_t(picture.samples.Size()) != int64_t(picture.width) * picture.height * picture.components ||
            picture.alphaComponent >= picture.components)
            abort();
    }
    return 0;
}
