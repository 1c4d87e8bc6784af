// The AV1 intra predictors' vector kernels against the portable code they stand for, on random
// and extreme samples of every depth and every block size they serve. Whole-stream comparisons
// with the reference decoders are in Av1ReconTest and Av1FilterTest.
#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1PredictIntra.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

// Deterministic samples below n.
struct Av1IntraRandom {
    std::mt19937 engine;
    uint32_t Next(uint32_t n) { return uint32_t(engine() % n); }
};

// Chroma from luma of a whole 4:2:0 block: every size from 4x4 to 32x32, alpha -16..16, 8 to 12
// bits. Luma is noise, all at the depth's maximum, or half the block at each end, and the DC value
// random or at either end (so that the scaled differences clip at both ends and negative products
// round away from zero). The luma rows carry one sample more than the block reads, and the samples
// beside and below the chroma block must stay as they were.
TEST(Av1Intra, Cfl420BlocksEqualThePortableBlock) {
    if (!VAv1IntraAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    Av1IntraRandom rnd{std::mt19937(0x2b3e6c1fu)};
    constexpr int64_t kLumaStride = 72, kStride = 40;
    for (int depth : {8, 10, 12}) {
        const uint32_t levels = 1u << depth;
        for (int log2W = 2; log2W <= 5; ++log2W)
            for (int log2H = 2; log2H <= 5; ++log2H)
                for (int style = 0; style < 3; ++style) {
                    std::vector<uint16_t> luma(size_t(kLumaStride * 66));
                    for (size_t i = 0; i < luma.size(); ++i) {
                        const int64_t row = int64_t(i) / kLumaStride;
                        luma[i] =
                            uint16_t(style == 0   ? rnd.Next(levels)
                                     : style == 1 ? levels - 1
                                                  : (row < (2 << log2H) / 2 ? levels - 1 : rnd.Next(3)));
                    }
                    for (int alpha = -16; alpha <= 16; ++alpha) {
                        std::vector<uint16_t> portable(size_t(kStride * 34));
                        for (uint16_t& v : portable) v = uint16_t(rnd.Next(levels));
                        std::vector<uint16_t> vector = portable;
                        const auto dc = uint16_t(alpha % 4 ? rnd.Next(levels) : (alpha & 4 ? levels - 1 : 0));
                        VAv1Cfl420BlockPortable(luma.data() + 1, kLumaStride, log2W, log2H, alpha, depth, dc,
                                                portable.data() + 1, kStride);
                        VAv1Cfl420BlockAvx2(luma.data() + 1, kLumaStride, log2W, log2H, alpha, depth, dc,
                                            vector.data() + 1, kStride);
                        ASSERT_EQ(vector, portable)
                            << "depth " << depth << " " << (1 << log2W) << "x" << (1 << log2H) << " style "
                            << style << " alpha " << alpha;
                    }
                }
    }
}

// Chroma from luma where the block reaches past the luma decoded so far (MaxLumaW / MaxLumaH):
// the last decoded column pair and row pair repeat. Past that edge the luma plane holds noise; the
// result must equal that of a plane where the edge's samples were copied outwards and the whole
// block counts as decoded. Every size, 8 and 10 bits, with the vector paths and without. With
// alpha 0 the block is the DC value alone.
TEST(Av1Intra, CflRepeatsTheLastDecodedLuma) {
    constexpr int kStartX = 8, kStartY = 4;
    constexpr int64_t kLumaStride = 136, kChromaStride = 72;
    Av1IntraRandom rnd{std::mt19937(0xfb41bd6bu)};
    for (bool vector : {true, false}) {
        const uint32_t previous = VCpuSetFeatureMaskForTesting(vector ? 0u : ~1u);
        for (int depth : {8, 10}) {
            for (int txSz = 0; txSz < 19; ++txSz) {
                const int w = vav1::Tx_Width[txSz], h = vav1::Tx_Height[txSz];
                if (w > 32 || h > 32) continue;
                for (int cut = 0; cut < 4; ++cut) {
                    // Luma decoded up to maxW x maxH: all of it, one 4-sample step short on the
                    // right or at the bottom, or only the first step of each.
                    const int fullW = 2 * (kStartX + w), fullH = 2 * (kStartY + h);
                    const int maxW = cut == 1 ? fullW - 4 : (cut == 3 ? 2 * kStartX + 4 : fullW);
                    const int maxH = cut == 2 ? fullH - 4 : (cut == 3 ? 2 * kStartY + 4 : fullH);
                    std::vector<uint16_t> noisy(size_t(kLumaStride * 144)),
                        chroma(size_t(kChromaStride * 72));
                    for (uint16_t& v : noisy) v = uint16_t(rnd.Next(1u << depth));
                    std::vector<uint16_t> repeated = noisy;
                    for (int y = 0; y < 144; ++y)
                        for (int x = 0; x < kLumaStride; ++x) {
                            const int fromY = y < maxH ? y : maxH - 2 + ((y - maxH) & 1);
                            const int fromX = x < maxW ? x : maxW - 2 + ((x - maxW) & 1);
                            repeated[size_t(y * kLumaStride + x)] =
                                noisy[size_t(fromY * kLumaStride + fromX)];
                        }
                    for (uint16_t& v : chroma) v = uint16_t(rnd.Next(1u << depth));
                    std::vector<uint16_t> expected = chroma;
                    const auto dc = int32_t(rnd.Next(1u << depth));
                    auto s = std::make_unique<VAv1DecoderState>();
                    s->seq.subsampling_x = 1;
                    s->seq.subsampling_y = 1;
                    s->seq.BitDepth = depth;
                    s->CflAlphaU = int32_t(rnd.Next(33)) - 16;
                    if (s->CflAlphaU == 0) s->CflAlphaU = 7;
                    s->PlaneStride[0] = kLumaStride;
                    s->PlaneStride[1] = kChromaStride;
                    s->CurrFrame[0] = noisy.data();
                    s->CurrFrame[1] = chroma.data();
                    s->MaxLumaW = maxW;
                    s->MaxLumaH = maxH;
                    VAv1PredictCfl(*s, 1, kStartX, kStartY, txSz, dc);
                    s->CurrFrame[0] = repeated.data();
                    s->CurrFrame[1] = expected.data();
                    s->MaxLumaW = fullW;
                    s->MaxLumaH = fullH;
                    VAv1PredictCfl(*s, 1, kStartX, kStartY, txSz, dc);
                    ASSERT_EQ(chroma, expected) << (vector ? "vector " : "portable ") << "depth " << depth
                                                << " " << w << "x" << h << " cut " << cut;
                    s->CflAlphaU = 0;
                    VAv1PredictCfl(*s, 1, kStartX, kStartY, txSz, dc);
                    for (int y = 0; y < 72; ++y)
                        for (int x = 0; x < kChromaStride; ++x) {
                            const bool inside =
                                y >= kStartY && y < kStartY + h && x >= kStartX && x < kStartX + w;
                            const size_t at = size_t(y * kChromaStride + x);
                            ASSERT_EQ(expected[at], inside ? uint16_t(dc) : chroma[at])
                                << (vector ? "vector " : "portable ") << "alpha 0 " << w << "x" << h << " at "
                                << x << "," << y;
                        }
                }
            }
        }
        VCpuSetFeatureMaskForTesting(previous);
    }
}

// DC prediction, every transform size, 8 to 12 bits, each combination of available edges: at the
// frame's right and bottom ends the edge's last sample repeats. The frame past its end holds
// noise; the block must equal the one predicted in a wider, taller frame whose samples there
// copy the last ones, and its value the one chroma from luma starts from.
TEST(Av1Intra, DcRepeatsTheEdgeAtTheFrameEnds) {
    constexpr int kX = 16, kY = 8;
    constexpr int64_t kStride = 96;
    constexpr int kRows = 80;
    Av1IntraRandom rnd{std::mt19937(0x5be0cd19u)};
    for (bool vector : {true, false}) {
        const uint32_t previous = VCpuSetFeatureMaskForTesting(vector ? 0u : ~1u);
        for (int depth : {8, 10, 12}) {
            const uint32_t levels = 1u << depth;
            for (int log2W = 2; log2W <= 6; ++log2W)
                for (int log2H = 2; log2H <= 6; ++log2H)
                    for (int edges = 0; edges < 4; ++edges) {
                        if (log2W - log2H > 2 || log2H - log2W > 2) continue;  // not a transform size
                        const bool haveLeft = edges & 1, haveAbove = edges & 2;
                        const int w = 1 << log2W, h = 1 << log2H;
                        // The frame ends four samples into the block both ways (a 4-sample side
                        // fits whole).
                        const int endX = kX + 4, endY = kY + 4;
                        std::vector<uint16_t> noisy(size_t(kStride * kRows));
                        const bool extreme = rnd.Next(3) == 0;
                        for (uint16_t& v : noisy) v = uint16_t(extreme ? levels - 1 : rnd.Next(levels));
                        std::vector<uint16_t> repeated = noisy;
                        for (int i = endX; i < kStride; ++i)
                            repeated[size_t((kY - 1) * kStride + i)] =
                                noisy[size_t((kY - 1) * kStride + endX - 1)];
                        for (int i = endY; i < kRows; ++i)
                            repeated[size_t(i * kStride + kX - 1)] =
                                noisy[size_t((endY - 1) * kStride + kX - 1)];
                        auto s = std::make_unique<VAv1DecoderState>();
                        s->seq.BitDepth = depth;
                        s->use_filter_intra = 0;
                        s->PlaneStride[0] = kStride;
                        s->CurrFrame[0] = noisy.data();
                        s->MiCols = endX / 4;
                        s->MiRows = endY / 4;
                        const int32_t value =
                            VAv1DcPredictionValue(*s, 0, kX, kY, haveLeft, haveAbove, log2W, log2H);
                        VAv1PredictIntra(*s, 0, kX, kY, haveLeft, haveAbove, false, false, kAv1DcPred, log2W,
                                         log2H);
                        s->CurrFrame[0] = repeated.data();
                        s->MiCols = int(kStride / 4);
                        s->MiRows = kRows / 4;
                        VAv1PredictIntra(*s, 0, kX, kY, haveLeft, haveAbove, false, false, kAv1DcPred, log2W,
                                         log2H);
                        // The average itself, from the standard's sums (rectangles divide by 3 x
                        // or 5 x the shorter side).
                        uint32_t sum = 0;
                        for (int j = 0; j < w && haveAbove; ++j)
                            sum += repeated[size_t((kY - 1) * kStride + kX + j)];
                        for (int i = 0; i < h && haveLeft; ++i)
                            sum += repeated[size_t((kY + i) * kStride + kX - 1)];
                        const uint32_t count = (haveAbove ? w : 0) + (haveLeft ? h : 0);
                        const uint32_t average = count ? (sum + count / 2) / count : levels / 2;
                        ASSERT_EQ(repeated[size_t(kY * kStride + kX)], average)
                            << "depth " << depth << " " << w << "x" << h << " edges " << edges;
                        ASSERT_EQ(uint32_t(value), average)
                            << (vector ? "vector " : "portable ") << "depth " << depth << " " << w << "x" << h
                            << " edges " << edges;
                        for (int i = kY; i < kY + h; ++i)
                            for (int j = kX; j < kX + w; ++j) {
                                const size_t at = size_t(i * kStride + j);
                                ASSERT_EQ(noisy[at], repeated[at])
                                    << (vector ? "vector " : "portable ") << "depth " << depth << " " << w
                                    << "x" << h << " edges " << edges << " at " << j << "," << i;
                            }
                    }
        }
        VCpuSetFeatureMaskForTesting(previous);
    }
}

}  // namespace
