// The deblocking filter's four-segment vector kernel (sixteen rows of a vertical edge at once)
// against the portable filter of each segment: every depth, luma and chroma, mixed filter sizes
// and limits, flat, stepped and noisy sides.
#include "File/Image/Av1/VAv1LoopFilter.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

TEST(Av1Deblock, FourSegmentsEqualThePortableFilter) {
    if (!VAv1LoopFilterAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    constexpr int kStride = 40, kRows = 32, kTop = 8, kEdge = 16;
    uint64_t seed = 0x9b05688c2b3e6c1full;
    for (int depth : {8, 10, 12}) {
        const int shift = depth - 8;
        const int maxSample = (1 << depth) - 1;
        for (bool chroma : {false, true})
            for (int round = 0; round < 300; ++round) {
                const vtest::Bytes bytes = vtest::RandomBytes(2 * (kStride * kRows + 64), seed++);
                size_t used = 0;
                const auto next = [&](uint32_t n) {
                    const uint32_t v = uint32_t(bytes[used] | bytes[used + 1] << 8);
                    used += 2;
                    return v % n;
                };
                // Each segment's four rows get their own step across the edge; the noise is
                // small, none or a few levels.
                const int base = int(next(uint32_t(maxSample + 1)));
                const int noise = next(4) == 0 ? 0 : int(next(uint32_t(3 << shift))) + 1;
                int steps[4];
                for (int& step : steps) step = next(3) == 0 ? int(next(uint32_t(maxSample / 4 + 1))) : 0;
                std::vector<uint16_t> portable(size_t(kStride * kRows));
                for (int y = 0; y < kRows; ++y)
                    for (int x = 0; x < kStride; ++x) {
                        const int segment = std::clamp((y - kTop) / 4, 0, 3);
                        const int v =
                            base + (x >= kEdge ? steps[segment] : 0) + int(next(uint32_t(noise + 1))) - noise / 2;
                        portable[size_t(y * kStride + x)] = uint16_t(std::clamp(v, 0, maxSample));
                    }
                std::vector<uint16_t> vector = portable;
                VAv1LfEdgeParams segments[4];
                for (VAv1LfEdgeParams& e : segments) {
                    const int level = 1 + int(next(63));
                    e.limit = std::max(1, level >> int(next(3)));
                    e.blimit = 2 * (level + 2) + e.limit;
                    e.thresh = level >> 4;
                    const int sizes[3] = {4, 8, 16};
                    e.filterSize = sizes[next(chroma ? 2 : 3)];
                }
                const int at = kTop * kStride + kEdge;
                VAv1EdgeFilterQuadPortable(portable.data() + at, kStride, depth, chroma, segments);
                VAv1EdgeFilterQuadAvx2(vector.data() + at, kStride, depth, chroma, segments);
                ASSERT_EQ(vector, portable) << "depth " << depth << " chroma " << chroma << " sizes "
                                            << segments[0].filterSize << "/" << segments[1].filterSize << "/"
                                            << segments[2].filterSize << "/" << segments[3].filterSize
                                            << " round " << round;
            }
    }
}

}  // namespace
