// Fuzzes the JBIG2 adapter (jbig2dec behind it). The first two bytes give the length of the
// global segments that follow them; the rest is the page's embedded segment stream. A picture
// that comes back has the promised shape.
#include "File/Document/VPdfFile/VPdfJbig2.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > (1u << 16)) return 0;
    size_t globals = size_t(data[0]) << 8 | data[1];
    if (globals > size - 2) globals = size - 2;
    const uint8_t* page = data + 2 + globals;
    const int32_t pageLength = int32_t(size - 2 - globals);
    VPdfBilevelPicture picture;
    if (VPdfJbig2Decode(page, pageLength, globals > 0 ? data + 2 : nullptr, int32_t(globals), 1 << 24,
                        &picture)) {
        const int64_t rowBytes = (int64_t(picture.width) + 7) / 8;
        if (picture.width < 1 || picture.height < 1 ||
            int64_t(picture.rows.Size()) != rowBytes * picture.height)
            abort();
    }
    return 0;
}
