// Fuzzes the AV1 decoder's entry: the first byte gives the length of the configuration OBUs (as
// an av1C property carries them), the bytes after them are the item's OBUs. Frames are capped at
// 65,536 samples (the largest seed is 256 x 256) and inputs at 64 KiB: large declared sizes end at
// the header, and each run stays short.
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1PixelLimit.h"

#include <cstdint>
#include <cstdlib>

namespace {
constexpr int64_t kAv1FuzzPixels = int64_t(1) << 16;
constexpr size_t kAv1FuzzBytes = size_t(1) << 16;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool limited = (VAv1SetPixelLimitForTesting(kAv1FuzzPixels), true);
    (void)limited;
    if (size < 2 || size > kAv1FuzzBytes) return 0;
    size_t configLength = data[0];
    if (configLength > size - 2) configLength = size - 2;
    const uint8_t* config = configLength ? data + 1 : nullptr;
    const uint8_t* item = data + 1 + configLength;
    const int64_t itemLength = int64_t(size - 1 - configLength);
    VAv1Picture picture;
    const bool decoded = VAv1Decode(item, itemLength, &picture, config, int64_t(configLength));
    // A refused decode leaves the picture empty.
    if (!decoded && (picture.width != 0 || picture.height != 0 || !picture.planes[0].IsEmpty())) std::abort();
    return 0;
}
