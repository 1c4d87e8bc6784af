#include "File/Image/Av1/VAv1PixelLimit.h"

#include <atomic>

namespace {

// 0 stands for the default; decodes on any thread read it.
std::atomic<int64_t> gAv1PixelLimit{0};

}  // namespace

int64_t VAv1PixelLimit() {
    const int64_t limit = gAv1PixelLimit.load(std::memory_order_relaxed);
    return limit < 1 ? kAv1DefaultPixelLimit : limit;
}

int64_t VAv1SetPixelLimitForTesting(int64_t pixels) {
    return gAv1PixelLimit.exchange(pixels < 1 ? 0 : pixels, std::memory_order_relaxed);
}
