// Fuzzes the AV1 decoder's entry: the first byte gives the length of the configuration OBUs (as
// an av1C property carries them), the bytes after them are the item's OBUs. The pixel limit is
// lowered so that large frame sizes end at the header instead of in memory exhaustion.
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1PixelLimit.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool limited = (VAv1SetPixelLimitForTesting(int64_t(1) << 22), true);
    (void)limited;
    if (size < 2 || size > (size_t(1) << 20)) return 0;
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
