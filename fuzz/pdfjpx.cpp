// Fuzzes the JPEG 2000 adapter (OpenJPEG behind it): JP2 files and bare codestreams. A picture
// that comes back has the promised shape, whole and with resolution levels left out, and the
// header's size is read without decoding.
#include "File/Document/VPdfFile/VPdfJpx.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    int32_t width = 0, height = 0;
    if (VPdfJpxReadSize(data, int32_t(size), 1 << 22, &width, &height) && (width < 1 || height < 1)) abort();
    for (int32_t reduce : {0, 1 + int32_t(data[0] % 3)}) {
        VPdfJpxPicture picture;
        if (VPdfJpxDecode(data, int32_t(size), 1 << 22, &picture, nullptr, reduce)) {
            if (picture.width < 1 || picture.height < 1 || picture.components < 1 || picture.components > 5 ||
                int64_t(picture.samples.Size()) !=
                    int64_t(picture.width) * picture.height * picture.components ||
                picture.alphaComponent >= picture.components)
                abort();
        }
    }
    return 0;
}
