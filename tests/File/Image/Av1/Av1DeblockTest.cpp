// The deblocking filter's four-segment vector kernel (sixteen rows of a vertical edge at once)
// against the portable filter of each segment: every depth, luma and chroma, mixed filter sizes
// and limits, flat, stepped and noisy sides. The frame's row walk against the per-unit walk on
// frames with mixed transform sizes, varying levels and ragged frame edges.
#include "File/Image/Av1/VAv1LoopFilter.h"

#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1LookupTables.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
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
                        const int v = base + (x >= kEdge ? steps[segment] : 0) +
                                      int(next(uint32_t(noise + 1))) - noise / 2;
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
                ASSERT_EQ(vector, portable)
                    << "depth " << depth << " chroma " << chroma << " sizes " << segments[0].filterSize << "/"
                    << segments[1].filterSize << "/" << segments[2].filterSize << "/"
                    << segments[3].filterSize << " round " << round;
            }
    }
}

// Transform sizes tile each plane in 32x32-sample squares (a 64x64 square now and then), each
// square with its own size; deltas (on an 8x8 MI grid) and segments (on a 4x4 one) change apart
// from each other and from the transform blocks, so a block's level can change inside it. Frame sizes leave
// partial units at the right and bottom; levels of 0 make the walk fall back to the neighbour's level.
TEST(Av1Deblock, RowWalkFindsTheEdgesOfThePerUnitWalk) {
    struct Case {
        int subX, subY, width, height;
    };
    const Case cases[] = {{1, 1, 197, 117}, {0, 0, 150, 70}, {1, 0, 260, 36}, {1, 1, 64, 64}};
    uint64_t seed = 0x51c0ffee1234ull;
    int64_t edges = 0;
    for (const Case& c : cases)
        for (int round = 0; round < 12; ++round) {
            auto s = std::make_unique<VAv1DecoderState>();
            s->seq.NumPlanes = 3;
            s->seq.subsampling_x = uint8_t(c.subX);
            s->seq.subsampling_y = uint8_t(c.subY);
            s->UpscaledWidth = s->FrameWidth = c.width;
            s->FrameHeight = c.height;
            s->MiCols = 2 * ((c.width + 7) >> 3);
            s->MiRows = 2 * ((c.height + 7) >> 3);
            ASSERT_TRUE(VAv1AllocFrameBuffers(*s));
            const vtest::Bytes bytes = vtest::RandomBytes(1 << 16, seed++);
            size_t used = 0;
            const auto next = [&](uint32_t n) { return uint32_t(bytes[used++ % bytes.size()]) % n; };
            s->loop_filter_sharpness = int(next(8));
            for (int i = 0; i < 4; ++i) s->loop_filter_level[i] = next(4) == 0 ? 0 : int(next(64));
            s->loop_filter_delta_enabled = uint8_t(next(2));
            s->loop_filter_ref_deltas[0] = int(next(9)) - 4;
            const int variant = round % 3;  // 0: one level for all, 1: delta lf, 2: segments too
            s->delta_lf_present = uint8_t(variant != 0);
            s->delta_lf_multi = uint8_t(next(2));
            s->segmentation_enabled = uint8_t(variant == 2);
            for (int seg = 0; seg < kAv1MaxSegments; ++seg)
                for (int i = 0; i < 4; ++i) {
                    s->FeatureEnabled[seg][1 + i] = uint8_t(next(2));
                    s->FeatureData[seg][1 + i] = int16_t(int(next(127)) - 63);
                }
            const int64_t mis = int64_t(s->MiStride) * s->MiRowsAlloc;
            for (int64_t at = 0; at < mis; ++at) {
                const int64_t r = at / s->MiStride, col = at % s->MiStride;
                const uint32_t region = uint32_t(((r >> 3) * 131 + (col >> 3) * 7 + round) % 251);
                const uint32_t segment = uint32_t(((r >> 2) * 5 + (col >> 2) * 3 + round) % 8);
                s->SegmentIds[at] = variant == 2 ? uint8_t(segment) : 0;
                s->DeltaLFs[at] = variant == 0 ? 0 : region * 0x01030507u;
            }
            for (int p = 0; p < 3; ++p) {
                const int sx = p ? c.subX : 0, sy = p ? c.subY : 0;
                const int unitsW = (s->MiCols + sx) >> sx, unitsH = (s->MiRows + sy) >> sy;
                for (int ty = 0; ty < unitsH; ty += 16)
                    for (int tx = 0; tx < unitsW; tx += 16) {
                        // Sizes per 32x32 square of this 64x64 square, or one 64-sample size.
                        const bool wide = next(6) == 0;
                        int sizes[4];
                        for (int& sz : sizes) {
                            do sz = int(next(19));
                            while (vav1::Tx_Width[sz] > 32 || vav1::Tx_Height[sz] > 32);
                        }
                        if (wide) sizes[0] = int(next(19));
                        for (int y = ty; y < std::min(ty + 16, unitsH); ++y)
                            for (int x = tx; x < std::min(tx + 16, unitsW); ++x) {
                                const int quadrant = wide ? 0 : ((y - ty) / 8) * 2 + (x - tx) / 8;
                                s->LoopfilterTxSizes[p][int64_t(y) * s->MiStride + x] =
                                    uint8_t(sizes[quadrant]);
                            }
                    }
                for (int pass = 0; pass < 2; ++pass)
                    for (int row = 0; row < s->MiRows; row += 1 << sy) {
                        VAv1LfEdge perUnit[512], walked[512];
                        const int want = VAv1LoopFilterRowEdges(*s, p, pass, row, true, perUnit, 512);
                        const int got = VAv1LoopFilterRowEdges(*s, p, pass, row, false, walked, 512);
                        ASSERT_EQ(got, want) << "plane " << p << " pass " << pass << " row " << row;
                        for (int i = 0; i < want; ++i) {
                            const VAv1LfEdgeParams &a = walked[i].params, &b = perUnit[i].params;
                            ASSERT_TRUE(walked[i].q == perUnit[i].q && a.limit == b.limit &&
                                        a.blimit == b.blimit && a.thresh == b.thresh &&
                                        a.filterSize == b.filterSize)
                                << "plane " << p << " pass " << pass << " row " << row << " edge " << i
                                << " at " << (perUnit[i].q - s->CurrFrame[p]) << " size " << a.filterSize
                                << "/" << b.filterSize << " limit " << a.limit << "/" << b.limit;
                        }
                        edges += want;
                    }
            }
            VAv1FreeFrameBuffers(*s);
        }
    EXPECT_GT(edges, 10000);
}

}  // namespace
