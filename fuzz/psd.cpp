// Fuzzes the PSD/PSB composite decoder and the PSD colour-profile lookup: any input either fails
// or yields width x height RGBA pixels, and the profile step never reads outside the file.
#include "File/Image/VColorFileData.h"
#include "File/Image/VPsdDecoder.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    const int32_t n = int32_t(size);
    (void)VPsdDecoder::IsPsd(data, n);
    int32_t w = 0, h = 0;
    VByteBuffer pixels;
    if (VPsdDecoder::Decode(data, n, &w, &h, &pixels)) {
        if (w <= 0 || h <= 0 || uint64_t(pixels.Size()) != uint64_t(w) * uint64_t(h) * 4) std::abort();
        VColorApplyPsdIccProfile(data, n, pixels.MutableData(), w, h);
    } else {
        uint8_t px[16] = {};
        VColorApplyPsdIccProfile(data, n, px, 2, 2);
    }
    return 0;
}
