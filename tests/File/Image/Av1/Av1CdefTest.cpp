// CDEF over areas of several blocks side by side (the frame pass filters blocks that share their
// parameters in one call): the vector filter against the portable one on every area width, with
// and without marked edges, and no sample written outside the area. The frame filtered in place
// against the pass that copies the whole plane first and filters into the copy.
#include "File/Image/Av1/VAv1Cdef.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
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

// Hand-made frames in every layout, with sizes off the 64 grid: each 64x64 area picks a strength
// set (some with no strength at all, some none: 0xFF) and some 8x8 blocks are skipped, so filtered
// blocks with different strengths sit beside and below each other and beside blocks left alone.
// In place, a block's taps must still read its neighbours' unfiltered samples.
TEST(Av1Cdef, InPlaceFrameEqualsTheFilterIntoACopy) {
    struct Case {
        int bitDepth, numPlanes, subX, subY, width, height;
    };
    const Case cases[] = {
        {8, 3, 1, 1, 200, 140}, {10, 3, 0, 0, 130, 72}, {12, 3, 1, 0, 96, 66}, {8, 1, 0, 0, 70, 130}};
    uint64_t state = 0x9e3779b97f4a7c15ull;
    const auto next = [&state](uint32_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return uint32_t(state >> 32) % bound;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.bitDepth << "-bit, " << c.numPlanes << " planes, " << c.width << "x" << c.height);
        auto s = std::make_unique<VAv1DecoderState>();
        struct Release {
            VAv1DecoderState& s;
            ~Release() { VAv1FreeFrameBuffers(s); }
        } release{*s};
        s->seq.BitDepth = uint8_t(c.bitDepth);
        s->seq.NumPlanes = uint8_t(c.numPlanes);
        s->seq.mono_chrome = c.numPlanes == 1;
        s->seq.subsampling_x = uint8_t(c.subX);
        s->seq.subsampling_y = uint8_t(c.subY);
        s->seq.enable_cdef = 1;
        s->UpscaledWidth = s->FrameWidth = c.width;
        s->FrameHeight = c.height;
        s->MiCols = 2 * ((c.width + 7) >> 3);
        s->MiRows = 2 * ((c.height + 7) >> 3);
        ASSERT_TRUE(VAv1AllocFrameBuffers(*s));
        ASSERT_NE(s->FilteredFrame[0], nullptr);
        const int shift = c.bitDepth - 8;
        s->CdefDamping = 3 + int(next(4));
        const int secs[4] = {0, 1, 2, 4};
        for (int i = 1; i < 8; ++i) {
            s->cdef_y_pri_strength[i] = int(next(16));
            s->cdef_y_sec_strength[i] = secs[next(4)];
            s->cdef_uv_pri_strength[i] = int(next(16));
            s->cdef_uv_sec_strength[i] = secs[next(4)];
        }
        s->cdef_uv_pri_strength[2] = s->cdef_uv_sec_strength[2] = 0;  // luma only
        s->cdef_y_pri_strength[3] = s->cdef_y_sec_strength[3] = 0;    // chroma only
        for (int r = 0; r < s->MiRows; r += 16)
            for (int col = 0; col < s->MiCols; col += 16) {
                const uint32_t pick = next(10);
                s->CdefIdx[int64_t(r) * s->MiStride + col] = uint8_t(pick >= 8 ? 0xFF : pick);
            }
        for (int r = 0; r < s->MiRows; ++r)
            for (int col = 0; col < s->MiCols; ++col)
                s->Skips[int64_t(r) * s->MiStride + col] = uint8_t(next(3) == 0);
        const int maxSample = (1 << c.bitDepth) - 1;
        std::vector<uint16_t> source[3];
        for (int p = 0; p < c.numPlanes; ++p) {
            const size_t samples = size_t(s->PlaneStride[p]) * size_t(s->PlaneAllocHeight[p]);
            for (size_t i = 0; i < samples; ++i) {
                // Smooth ramps with noise, and some rows at the extremes.
                const uint32_t v = uint32_t((i % 61) * maxSample / 60);
                const bool extreme = (i / size_t(s->PlaneStride[p])) % 23 == 5;
                s->CurrFrame[p][i] =
                    uint16_t(extreme ? (next(2) ? maxSample : 0)
                                     : std::min<uint32_t>(maxSample, v + next(uint32_t(9 << shift))));
            }
            source[p].assign(s->CurrFrame[p], s->CurrFrame[p] + samples);
        }
        VAv1CdefFrame(*s);
        ASSERT_TRUE(VAv1CdefFrameInPlace(*s));
        for (int p = 0; p < c.numPlanes; ++p) {
            const int64_t stride = s->PlaneStride[p];
            size_t changed = 0;
            for (size_t i = 0; i < source[p].size(); ++i) {
                changed += source[p][i] != s->FilteredFrame[p][i];
                ASSERT_EQ(s->CurrFrame[p][i], s->FilteredFrame[p][i])
                    << "plane " << p << " at " << int64_t(i) % stride << "," << int64_t(i) / stride;
            }
            // The frame must give CDEF something to do in every plane.
            EXPECT_GT(changed, source[p].size() / 50) << "plane " << p;
        }
    }
}

}  // namespace
