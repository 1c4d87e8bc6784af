// CDEF over areas of several blocks side by side (the frame pass filters blocks that share their
// parameters in one call): the vector filter against the portable one on every area width, with
// and without marked edges, and no sample written outside the area.
#include "File/Image/Av1/VAv1Cdef.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr uint16_t kGuard = 0xBEEF;

TEST(Av1Cdef, WideAreasEqualThePortableFilter) {
    if (!VAv1CdefAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    uint64_t seed = 0x6a09e667f3bcc908ull;
    constexpr int kStride = 64 + 4 + 8;
    for (int depth : {8, 10, 12}) {
        const int shift = depth - 8;
        const int maxSample = (1 << depth) - 1;
        for (int w = 4; w <= 64; w += 4) {
            for (int h : {4, 8}) {
                for (int round = 0; round < 12; ++round) {
                    // The area at (2, 2) of a (h + 4)-row source; extremes in some rounds, and
                    // the top rows or the left or right columns marked missing in others.
                    std::vector<uint16_t> src(size_t(kStride) * (h + 4));
                    const vtest::Bytes bytes = vtest::RandomBytes(src.size() * 2 + 32, seed++);
                    size_t at = 0;
                    const auto next = [&](uint32_t n) {
                        const uint32_t v = uint32_t(bytes[at] | bytes[at + 1] << 8);
                        at += 2;
                        return v % n;
                    };
                    const bool extremes = round % 3 == 1;
                    for (auto& v : src)
                        v = uint16_t(extremes ? (next(2) ? maxSample : 0) : next(uint32_t(maxSample + 1)));
                    const int missing = round % 4 == 3 ? int(1 + next(7)) : 0;
                    for (int y = 0; y < h + 4; ++y)
                        for (int x = 0; x < kStride; ++x)
                            if (((missing & 1) && y < 2) || ((missing & 2) && x < 2) ||
                                ((missing & 4) && x >= 2 + w))
                                src[size_t(y) * kStride + x] = kAv1CdefUnavailable;
                    VAv1CdefBlock b;
                    b.src = src.data() + 2 * kStride + 2;
                    b.srcStride = kStride;
                    b.w = w;
                    b.h = h;
                    b.coeffShift = shift;
                    b.edges = missing != 0;
                    b.direction = int(next(8));
                    b.priStr = int(next(16)) << shift;
                    const int sec[4] = {0, 1, 2, 4};
                    b.secStr = sec[next(4)] << shift;
                    b.damping = 3 + int(next(4)) + shift - int(next(2));
                    // The area sits at (1, 1) of a guarded destination.
                    std::vector<uint16_t> portable(size_t(kStride) * (h + 2), kGuard), vector = portable;
                    b.dstStride = kStride;
                    b.dst = portable.data() + kStride + 1;
                    VAv1CdefBlockPortable(b);
                    b.dst = vector.data() + kStride + 1;
                    VAv1CdefBlockAvx2(b);
                    for (size_t i = 0; i < vector.size(); ++i) {
                        const int y = int(i / kStride) - 1, x = int(i % kStride) - 1;
                        const bool inside = y >= 0 && y < h && x >= 0 && x < w;
                        ASSERT_EQ(vector[i], portable[i])
                            << "depth " << depth << " " << w << "x" << h << " direction " << b.direction
                            << " pri " << b.priStr << " sec " << b.secStr << " damping " << b.damping
                            << " edges " << missing << " at " << x << "," << y;
                        if (!inside) {
                            ASSERT_EQ(vector[i], kGuard) << w << "x" << h << " wrote " << x << "," << y;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
