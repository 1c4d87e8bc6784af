// The AV1 decoder's vector code paths against the portable code they stand for: each kernel on
// random blocks (every direction, strength, bit depth and frame edge), and whole filtered
// fixture frames decoded with the vector paths on and off. The reference decoders' comparisons
// (Av1FilterTest, Av1ReconTest) run with whatever paths this processor has.
#include "Av1Fixtures.h"
#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1Cdef.h"
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1LoopFilter.h"
#include "File/Image/Av1/VAv1LoopRestoration.h"
#include "File/Image/Av1/VAv1PredictIntra.h"
#include "File/Image/Av1/VAv1Reconstruct.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

// Every vector extension reads as absent while one lives.
class Av1PortableOnly {
public:
    Av1PortableOnly() : previous_(VCpuSetFeatureMaskForTesting(~1u)) {}
    ~Av1PortableOnly() { VCpuSetFeatureMaskForTesting(previous_); }
    Av1PortableOnly(const Av1PortableOnly&) = delete;
    Av1PortableOnly& operator=(const Av1PortableOnly&) = delete;

private:
    uint32_t previous_;
};

struct Av1VectorRandom {
    uint64_t s;
    uint32_t Next(uint32_t n) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s % n);
    }
};

TEST(Av1Vector, CdefBlocksEqualThePortableFilter) {
    if (!VAv1CdefAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    Av1VectorRandom rnd{0x9e3779b97f4a7c15ull};
    const int shapes[3][2] = {{8, 8}, {4, 4}, {4, 8}};
    int blocks = 0;
    for (int depth : {8, 10, 12}) {
        const int shift = depth - 8;
        const int maxSample = (1 << depth) - 1;
        for (const auto& shape : shapes) {
            for (int direction = 0; direction < 8; ++direction) {
                for (int round = 0; round < 40; ++round) {
                    // A 12 x 12 source: the block at (2, 2) and its taps; some edges lie outside.
                    uint16_t src[12 * 12];
                    const int style = round % 4;  // noise, extremes, smooth, near-flat
                    const int base = int(rnd.Next(uint32_t(maxSample + 1)));
                    for (int i = 0; i < 144; ++i) {
                        int v = int(rnd.Next(uint32_t(maxSample + 1)));
                        if (style == 1) v = rnd.Next(2) ? maxSample : 0;
                        if (style == 2)
                            v = std::min(maxSample, (i % 12) * (maxSample / 12) + int(rnd.Next(8)));
                        if (style == 3) v = std::clamp(base + int(rnd.Next(9)) - 4, 0, maxSample);
                        src[i] = uint16_t(v);
                    }
                    const int missing = int(rnd.Next(8));
                    for (int y = 0; y < 12; ++y)
                        for (int x = 0; x < 12; ++x) {
                            const bool out = ((missing & 1) && y < 2) || ((missing & 2) && x < 2) ||
                                             ((missing & 4) && x >= 2 + shape[0]);
                            if (out) src[y * 12 + x] = kAv1CdefUnavailable;
                        }
                    VAv1CdefBlock b;
                    b.src = src + 2 * 12 + 2;
                    b.srcStride = 12;
                    b.w = shape[0];
                    b.h = shape[1];
                    b.coeffShift = shift;
                    b.edges = missing != 0;
                    b.direction = direction;
                    b.priStr = int(rnd.Next(16)) << shift;
                    if (round % 3 == 1) b.priStr = (b.priStr * int(4 + rnd.Next(13)) + 8) >> 4;
                    const int sec[4] = {0, 1, 2, 4};
                    b.secStr = sec[rnd.Next(4)] << shift;
                    b.damping = 3 + int(rnd.Next(4)) + shift - int(rnd.Next(2));
                    uint16_t portable[8 * 12] = {}, vector[8 * 12] = {};
                    b.dst = portable;
                    b.dstStride = 12;
                    VAv1CdefBlockPortable(b);
                    b.dst = vector;
                    VAv1CdefBlockAvx2(b);
                    for (int i = 0; i < 8 * 12; ++i)
                        ASSERT_EQ(vector[i], portable[i])
                            << "depth " << depth << " " << b.w << "x" << b.h << " direction " << direction
                            << " pri " << b.priStr << " sec " << b.secStr << " damping " << b.damping
                            << " sample " << i;
                    ++blocks;
                }
            }
        }
    }
    EXPECT_EQ(blocks, 3 * 3 * 8 * 40);
}

// The direction search on random, extreme, flat and directional 8x8 blocks of every depth.
TEST(Av1Vector, CdefDirectionsEqualThePortableSearch) {
    if (!VAv1CdefAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    Av1VectorRandom rnd{0xda942042e4dd58b5ull};
    int blocks = 0;
    for (int depth : {8, 10, 12}) {
        const int maxSample = (1 << depth) - 1;
        for (int round = 0; round < 400; ++round) {
            uint16_t block[8 * 10];
            const int style = round % 5;
            const int slope = int(rnd.Next(8));
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 10; ++x) {
                    int v = int(rnd.Next(uint32_t(maxSample + 1)));
                    if (style == 1) v = rnd.Next(2) ? maxSample : 0;
                    if (style == 2) v = maxSample / 2;
                    // Stripes along one of the eight directions, with a little noise.
                    if (style >= 3)
                        v = ((x * (slope % 4) + y * (slope / 4 + 1)) % 3) * (maxSample / 3) +
                            int(rnd.Next(4));
                    block[y * 10 + x] = uint16_t(std::min(v, maxSample));
                }
            int portableDirection = -1, portableVariance = -1, vectorDirection = -2, vectorVariance = -2;
            VAv1CdefDirectionPortable(block, 10, depth - 8, portableDirection, portableVariance);
            VAv1CdefDirectionAvx2(block, 10, depth - 8, vectorDirection, vectorVariance);
            ASSERT_EQ(vectorDirection, portableDirection) << "depth " << depth << " round " << round;
            ASSERT_EQ(vectorVariance, portableVariance) << "depth " << depth << " round " << round;
            ++blocks;
        }
    }
    EXPECT_EQ(blocks, 3 * 400);
}

// The self-guided filter's three row kernels on every parameter set and depth, widths around the
// vector step up to the widest area, on noise and on the extremes that bound the 32-bit lanes:
// 0 / maximum stripes (the largest variance, so the largest p x scale) and flat maximum areas
// (a2 = 1 with the largest sum, the largest b2).
TEST(Av1Vector, SelfGuidedRowsEqualThePortableFilter) {
    if (!VAv1WienerAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    Av1VectorRandom rnd{0x6a09e667f3bcc908ull};
    const int widths[] = {1, 7, 8, 9, 15, 17, 64, 130, kAv1BoxMaxCount};
    for (int depth : {8, 10, 12}) {
        const int maxSample = (1 << depth) - 1;
        for (int set = 0; set < 16; ++set) {
            for (int pass = 0; pass < 2; ++pass) {
                const int r = vav1::Sgr_Params[set][pass * 2];
                if (r == 0) continue;
                const int64_t n = (2 * r + 1) * (2 * r + 1);
                const int64_t n2e = n * n * vav1::Sgr_Params[set][pass * 2 + 1];
                for (int count : widths) {
                    for (int style = 0; style < 4; ++style) {
                        const int columns = count + 2 * r;
                        std::vector<int32_t> src(static_cast<size_t>(columns) * (2 * r + 1) + 8);
                        for (size_t i = 0; i < src.size(); ++i) {
                            const int column = int(i % size_t(columns));
                            int v = int(rnd.Next(uint32_t(maxSample + 1)));
                            if (style == 1) v = (column / 2 + int(i / size_t(columns))) % 2 ? maxSample : 0;
                            if (style == 2) v = maxSample - int(rnd.Next(2));
                            if (style == 3) v = rnd.Next(2) ? maxSample : 0;
                            src[i] = v;
                        }
                        VAv1BoxSums b;
                        b.src = src.data();
                        b.srcStride = columns;
                        b.count = count;
                        b.r = r;
                        b.bitDepth = depth;
                        b.scale = int32_t(((int64_t(1) << 20) + n2e / 2) / n2e);
                        b.oneOverN = int32_t(((int64_t(1) << 12) + n / 2) / n);
                        std::vector<int32_t> portableA(static_cast<size_t>(count)),
                            portableB(portableA.size());
                        std::vector<int32_t> vectorA(portableA.size()), vectorB(portableA.size());
                        b.A = portableA.data();
                        b.B = portableB.data();
                        VAv1BoxSumsPortable(b);
                        b.A = vectorA.data();
                        b.B = vectorB.data();
                        VAv1BoxSumsAvx2(b);
                        ASSERT_EQ(vectorA, portableA) << "depth " << depth << " set " << set << " pass "
                                                      << pass << " count " << count << " style " << style;
                        ASSERT_EQ(vectorB, portableB) << "depth " << depth << " set " << set << " pass "
                                                      << pass << " count " << count << " style " << style;
                    }
                }
            }
        }
        // The output rows from A (1..256) and B (up to 2^20) of each kind, then the projection
        // with int8 weights and filtered values up to 2^17 either way, with and without each pass.
        for (int w : {1, 8, 13, 64, 400}) {
            for (int kind : {kAv1BoxThreeRows, kAv1BoxOuterRows, kAv1BoxMiddleRow}) {
                const int64_t stride = w + 2;
                std::vector<int32_t> A(static_cast<size_t>(stride) * 3), B(A.size());
                std::vector<uint16_t> frame(static_cast<size_t>(w));
                const bool extreme = rnd.Next(2) != 0;
                for (size_t i = 0; i < A.size(); ++i) {
                    A[i] = extreme ? 256 : 1 + int(rnd.Next(256));
                    B[i] = extreme ? (1 << 20) : int(rnd.Next(1u << 20));
                }
                for (uint16_t& v : frame)
                    v = uint16_t(extreme ? maxSample : int(rnd.Next(uint32_t(maxSample + 1))));
                std::vector<int32_t> portable(static_cast<size_t>(w)), vector(portable.size());
                VAv1BoxOutputPortable(A.data(), B.data(), stride, frame.data(), w, kind, portable.data());
                VAv1BoxOutputAvx2(A.data(), B.data(), stride, frame.data(), w, kind, vector.data());
                ASSERT_EQ(vector, portable) << "depth " << depth << " width " << w << " kind " << kind;
            }
            for (int round = 0; round < 8; ++round) {
                std::vector<int32_t> flt0(static_cast<size_t>(w)), flt1(flt0.size());
                std::vector<uint16_t> frame(static_cast<size_t>(w));
                for (size_t i = 0; i < flt0.size(); ++i) {
                    flt0[i] = int(rnd.Next(1u << 18)) - (1 << 17);
                    flt1[i] = int(rnd.Next(1u << 18)) - (1 << 17);
                    frame[i] = uint16_t(rnd.Next(uint32_t(maxSample + 1)));
                }
                const int w0 = round == 0 ? -128 : int(rnd.Next(256)) - 128;
                const int w1 = round == 0 ? -128 : int(rnd.Next(256)) - 128;
                const int32_t* f0 = round % 4 == 1 ? nullptr : flt0.data();
                const int32_t* f1 = round % 4 == 2 ? nullptr : flt1.data();
                std::vector<uint16_t> portable(static_cast<size_t>(w)), vector(portable.size());
                VAv1SgrProjectPortable(frame.data(), f0, f1, w, w0, w1, depth, portable.data());
                VAv1SgrProjectAvx2(frame.data(), f0, f1, w, w0, w1, depth, vector.data());
                ASSERT_EQ(vector, portable)
                    << "depth " << depth << " width " << w << " w0 " << w0 << " w1 " << w1;
            }
        }
    }
}

// The residual block added to the predicted samples: every transform width, heights, depths, both
// row orders (flipped blocks walk up with a negative stride), residuals small, large (past 16 bits
// either way, where the vector path saturates) and at the int32 ends. The frame rows are wider
// than the block and the residual rows hold stale values past w: neither may be touched or read.
TEST(Av1Vector, ResidualBlocksEqualThePortableBlocks) {
    Av1VectorRandom rnd{0x9b05688c2b3e6c1full};
    for (int depth : {8, 10, 12}) {
        const int32_t maxSample = (1 << depth) - 1;
        for (int w : {4, 8, 16, 32, 64}) {
            for (int h : {4, 8, 16, 64}) {
                for (int round = 0; round < 8; ++round) {
                    const int64_t stride = w + 8;
                    std::vector<int32_t> res(static_cast<size_t>(h) * 64, 12345);
                    std::vector<uint16_t> portable(static_cast<size_t>(h * stride));
                    for (int i = 0; i < h; ++i) {
                        for (int j = 0; j < w; ++j) {
                            const int32_t magnitude = round % 4 == 0 ? int32_t(rnd.Next(64))
                                                      : round % 4 == 1
                                                          ? int32_t(rnd.Next(uint32_t(2 * maxSample)))
                                                      : round % 4 == 2 ? int32_t(rnd.Next(1u << 20))
                                                                       : INT32_MAX;
                            res[size_t(i * 64 + j)] = rnd.Next(2) ? -magnitude : magnitude;
                        }
                    }
                    for (size_t k = 0; k < portable.size(); ++k)
                        portable[k] = uint16_t(rnd.Next(uint32_t(maxSample + 1)));
                    std::vector<uint16_t> vector = portable;
                    // Odd rounds walk up from the last row.
                    const bool up = round % 2 == 1;
                    const int64_t first = up ? (h - 1) * stride : 0;
                    VAv1AddResidualBlockPortable(portable.data() + first, up ? -stride : stride, res.data(),
                                                 w, h, maxSample);
                    VAv1AddResidualBlock(vector.data() + first, up ? -stride : stride, res.data(), w, h,
                                         maxSample);
                    ASSERT_EQ(vector, portable)
                        << "depth " << depth << " w " << w << " h " << h << " round " << round;
                }
            }
        }
    }
}

// The recursive filter predictor: every mode and block size, 8 to 12 bits, on noisy, extreme
// (all 0 / all maximum, where the taps' negative weights push the sums past both ends) and
// smooth edges. Cells feed the ones after them, so one wrong output spreads and shows.
TEST(Av1Vector, FilterIntraEqualsThePortablePredictor) {
    if (!VAv1IntraAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    Av1VectorRandom rnd{0x2545f4914f6cdd1dull};
    for (int depth : {8, 10, 12}) {
        const int maxSample = (1 << depth) - 1;
        for (int mode = 0; mode < 5; ++mode)
            for (int w : {4, 8, 16, 32})
                for (int h : {4, 8, 16, 32})
                    for (int style = 0; style < 4; ++style) {
                        int32_t aboveStore[33], left[32];
                        int32_t* above = aboveStore + 1;
                        for (int i = -1; i < 32; ++i) {
                            const int32_t noise = int32_t(rnd.Next(uint32_t(maxSample) + 1));
                            above[i] = style == 0   ? noise
                                       : style == 1 ? (i & 1 ? maxSample : 0)
                                       : style == 2 ? (rnd.Next(2) ? maxSample : 0)
                                                    : (maxSample / 2 + i * 3 + int32_t(rnd.Next(5)));
                            if (i >= 0) left[i] = style == 1 ? (i & 1 ? 0 : maxSample) : maxSample - above[i];
                        }
                        static int32_t portable[64][64], vector[64][64];
                        VAv1FilterIntraPortable(mode, depth, above, left, w, h, portable);
                        VAv1FilterIntraAvx2(mode, depth, above, left, w, h, vector);
                        for (int y = 0; y < h; ++y)
                            ASSERT_TRUE(std::equal(vector[y], vector[y] + w, portable[y]))
                                << "depth " << depth << " mode " << mode << " " << w << "x" << h << " style "
                                << style << " row " << y;
                    }
    }
}

// SMOOTH, SMOOTH_V and SMOOTH_H for widths 4 to 64, PAETH for widths 8 to 64, heights 4 to 64, 8
// to 12 bits, on noisy and extreme edges and on edges of three values, where Paeth's distances tie
// and the order of preference decides.
TEST(Av1Vector, SmoothAndPaethEqualThePortablePredictors) {
    if (!VAv1IntraAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    Av1VectorRandom rnd{0xbb67ae8584caa73bull};
    static int32_t portable[64][64], vector[64][64];
    for (int depth : {8, 10, 12}) {
        const uint32_t levels = 1u << depth;
        for (int log2W = 2; log2W <= 6; ++log2W)
            for (int log2H = 2; log2H <= 6; ++log2H)
                for (int style = 0; style < 3; ++style) {
                    const int w = 1 << log2W, h = 1 << log2H;
                    int32_t aboveStore[129], left[128];
                    int32_t* above = aboveStore + 1;
                    for (int i = -1; i < 128; ++i) {
                        const int32_t v = style == 0   ? int32_t(rnd.Next(levels))
                                          : style == 1 ? (rnd.Next(2) ? int32_t(levels - 1) : 0)
                                                       : int32_t(100 + 10 * rnd.Next(3));
                        above[i] = v;
                        if (i >= 0)
                            left[i] =
                                style == 0 ? int32_t(rnd.Next(levels)) : int32_t(100 + 10 * rnd.Next(3));
                    }
                    const std::string where = "depth " + std::to_string(depth) + " " + std::to_string(w) +
                                              "x" + std::to_string(h) + " style " + std::to_string(style);
                    for (int mode : {kAv1SmoothPred, kAv1SmoothVPred, kAv1SmoothHPred}) {
                        VAv1PredictSmoothPortable(mode, above, left, log2W, log2H, portable);
                        VAv1PredictSmoothAvx2(mode, above, left, log2W, log2H, vector);
                        for (int y = 0; y < h; ++y)
                            ASSERT_TRUE(std::equal(vector[y], vector[y] + w, portable[y]))
                                << "smooth mode " << mode << " " << where << " row " << y;
                    }
                    if (w < 8) continue;
                    VAv1PredictPaethPortable(above, left, w, h, portable);
                    VAv1PredictPaethAvx2(above, left, w, h, vector);
                    for (int y = 0; y < h; ++y)
                        ASSERT_TRUE(std::equal(vector[y], vector[y] + w, portable[y]))
                            << "paeth " << where << " row " << y;
                }
    }
}

// A prediction stored into the frame and a flat block filled, every block size: values past 16
// bits keep their low half either way, and the samples beside and below the block (the stride's
// gap, the next rows) stay as they were.
TEST(Av1Vector, StoredPredictionsEqualThePortableStore) {
    if (!VAv1IntraAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    Av1VectorRandom rnd{0x510e527fade682d1ull};
    constexpr int64_t kStride = 72;
    static int32_t pred[64][64];
    for (int w = 4; w <= 64; w *= 2)
        for (int h = 4; h <= 64; h *= 2) {
            for (auto& row : pred)
                for (int32_t& v : row)
                    v = int32_t(rnd.Next(4096)) + (rnd.Next(8) == 0 ? int32_t(rnd.Next(~0u)) : 0);
            const uint16_t flat = uint16_t(rnd.Next(4096));
            std::vector<uint16_t> portable(kStride * 66, 0xA5A5), vector = portable;
            VAv1StorePredictionPortable(pred, w, h, portable.data() + 1, kStride);
            VAv1StorePredictionAvx2(pred, w, h, vector.data() + 1, kStride);
            ASSERT_EQ(vector, portable) << "store " << w << "x" << h;
            VAv1FillPredictionPortable(flat, w, h, portable.data() + 2, kStride);
            VAv1FillPredictionAvx2(flat, w, h, vector.data() + 2, kStride);
            ASSERT_EQ(vector, portable) << "fill " << w << "x" << h;
        }
}

// The subsampled luma of chroma from luma: every width, 4:2:0, 4:2:2, 4:4:0 and 4:4:4 (one or two
// rows, one or two columns a sample), noise and the largest samples of each depth.
TEST(Av1Vector, CflLumaRowsEqualThePortableRows) {
    if (!VAv1IntraAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    Av1VectorRandom rnd{0x3c6ef372fe94f82bull};
    for (int depth : {8, 10, 12}) {
        const int maxSample = (1 << depth) - 1;
        for (int w : {4, 8, 16, 32}) {
            for (int subX = 0; subX <= 1; ++subX) {
                for (int subY = 0; subY <= 1; ++subY) {
                    for (int round = 0; round < 4; ++round) {
                        std::vector<uint16_t> a(64), b(64);
                        for (size_t i = 0; i < a.size(); ++i) {
                            a[i] = uint16_t(round == 0 ? maxSample : int(rnd.Next(uint32_t(maxSample + 1))));
                            b[i] = uint16_t(round == 0 ? maxSample : int(rnd.Next(uint32_t(maxSample + 1))));
                        }
                        const int scale = 3 - subX - subY;
                        const uint16_t* second = subY ? b.data() : nullptr;
                        int32_t portable[32] = {}, vector[32] = {};
                        const int32_t portableSum =
                            VAv1CflLumaRowPortable(a.data(), second, subX, w, scale, portable);
                        const int32_t vectorSum =
                            VAv1CflLumaRowAvx2(a.data(), second, subX, w, scale, vector);
                        EXPECT_EQ(vectorSum, portableSum)
                            << "depth " << depth << " w " << w << " sub " << subX << subY;
                        for (int j = 0; j < 32; ++j)
                            ASSERT_EQ(vector[j], portable[j])
                                << "depth " << depth << " w " << w << " sub " << subX << subY << " at " << j;
                    }
                }
            }
        }
    }
}

// Chroma from luma's last step: every block size, alpha -16..16, 8 to 12 bits, luma far above
// and below its average so that the sums clip at both ends, and negative products that round
// away from zero. Rows past the block (and the stride's gap) must stay untouched.
TEST(Av1Vector, CflEqualsThePortableStep) {
    if (!VAv1IntraAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    Av1VectorRandom rnd{0x6a09e667f3bcc909ull};
    constexpr int64_t kStride = 40;
    for (int depth : {8, 10, 12}) {
        const int maxSample = (1 << depth) - 1;
        for (int w : {4, 8, 16, 32})
            for (int h : {4, 8, 16, 32})
                for (int alpha = -16; alpha <= 16; ++alpha) {
                    int32_t L[32][32];
                    for (auto& row : L)
                        for (int32_t& v : row) v = int32_t(rnd.Next(uint32_t(maxSample) + 1)) << 3;
                    const int32_t avg = int32_t(rnd.Next(uint32_t(maxSample) + 1)) << 3;
                    std::vector<uint16_t> portable(size_t(kStride * 33));
                    for (uint16_t& v : portable)
                        v = uint16_t(alpha % 3 ? rnd.Next(uint32_t(maxSample) + 1)
                                               : (alpha & 1 ? maxSample : 0));
                    std::vector<uint16_t> vector = portable;
                    const auto dc =
                        uint16_t(alpha % 3 ? rnd.Next(uint32_t(maxSample) + 1) : (alpha & 1 ? maxSample : 0));
                    VAv1CflApplyPortable(L, w, h, avg, alpha, depth, dc, portable.data(), kStride);
                    VAv1CflApplyAvx2(L, w, h, avg, alpha, depth, dc, vector.data(), kStride);
                    ASSERT_EQ(vector, portable)
                        << "depth " << depth << " " << w << "x" << h << " alpha " << alpha;
                }
    }
}

// Deblocking of one edge segment: both directions, every filter size (chroma's 6-tap included),
// 8 to 12 bits, random strengths, on smooth areas with small or large noise and steps across the
// edge so that each lane may take the narrow, 8-tap or 16-tap filter or none. The samples past
// what each size reads must stay untouched too.
TEST(Av1Vector, DeblockedEdgesEqualThePortableFilter) {
    if (!VAv1LoopFilterAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    Av1VectorRandom rnd{0x2545f4914f6cdd1dull};
    constexpr int kStride = 40, kRows = 24;
    int segments = 0, reachedFar = 0, reachedMiddle = 0, unchanged = 0;
    const struct {
        bool chroma;
        int size;
    } kinds[] = {{false, 4}, {false, 8}, {false, 16}, {true, 4}, {true, 8}};
    for (int depth : {8, 10, 12}) {
        const int shift = depth - 8;
        const int maxSample = (1 << depth) - 1;
        for (const auto& kind : kinds)
            for (bool vertical : {true, false})
                for (int round = 0; round < 300; ++round) {
                    std::vector<uint16_t> portable(size_t(kStride * kRows));
                    const int base = int(rnd.Next(uint32_t(maxSample + 1)));
                    const int noise = int(rnd.Next(4)) == 0 ? 0 : int(rnd.Next(3 << shift)) + 1;
                    const int stepSize =
                        int(rnd.Next(3)) == 0 ? int(rnd.Next(uint32_t(maxSample / 4 + 1))) : 0;
                    for (int y = 0; y < kRows; ++y)
                        for (int x = 0; x < kStride; ++x) {
                            const bool after = vertical ? x >= 16 : y >= 12;
                            int v = base + (after ? stepSize : 0) + int(rnd.Next(uint32_t(noise + 1))) -
                                    noise / 2;
                            portable[size_t(y * kStride + x)] = uint16_t(std::clamp(v, 0, maxSample));
                        }
                    std::vector<uint16_t> vector = portable;
                    const std::vector<uint16_t> before = portable;
                    const int level = 1 + int(rnd.Next(63));
                    const int limit = std::max(1, level >> int(rnd.Next(3)));
                    const int blimit = 2 * (level + 2) + limit;
                    const int thresh = level >> 4;
                    const int at = 12 * kStride + 16;  // the first sample past the edge
                    VAv1EdgeFilterPortable(portable.data() + at, kStride, vertical, depth, kind.chroma, limit,
                                           blimit, thresh, kind.size);
                    VAv1EdgeFilterAvx2(vector.data() + at, kStride, vertical, depth, kind.chroma, limit,
                                       blimit, thresh, kind.size);
                    ASSERT_EQ(vector, portable)
                        << "depth " << depth << " size " << kind.size << " chroma " << kind.chroma
                        << " vertical " << vertical << " round " << round;
                    ++segments;
                    const int64_t across = vertical ? 1 : kStride;
                    auto changedAt = [&](int k) {
                        for (int i = 0; i < 4; ++i) {
                            const int64_t pos = at + k * across + i * (vertical ? kStride : 1);
                            if (portable[size_t(pos)] != before[size_t(pos)]) return true;
                        }
                        return false;
                    };
                    reachedFar += changedAt(-6) || changedAt(5);
                    reachedMiddle += changedAt(-3) || changedAt(2);
                    unchanged += portable == before;
                }
    }
    EXPECT_EQ(segments, 3 * 5 * 2 * 300);
    // Every kind of outcome came up: the 16-tap filter, the 8-tap one and no filtering.
    EXPECT_GT(reachedFar, 50);
    EXPECT_GT(reachedMiddle, 200);
    EXPECT_GT(unchanged, 200);
}

// Two segments filtered side by side, each with its own level and filter size (the sizes one
// plane can have next to each other), against the portable filter run on each in turn. The
// step across the edge differs between the segments, so one may be filtered and not the other.
TEST(Av1Vector, DeblockedEdgePairsEqualThePortableFilter) {
    if (!VAv1LoopFilterAvx2Usable()) GTEST_SKIP() << "no AVX2 on this processor";
    Av1VectorRandom rnd{0x510e527fade682d1ull};
    constexpr int kStride = 40, kRows = 28;
    for (int depth : {8, 10, 12}) {
        const int shift = depth - 8;
        const int maxSample = (1 << depth) - 1;
        for (bool chroma : {false, true})
            for (bool vertical : {true, false})
                for (int round = 0; round < 400; ++round) {
                    std::vector<uint16_t> portable(size_t(kStride * kRows));
                    const int base = int(rnd.Next(uint32_t(maxSample + 1)));
                    const int noise = int(rnd.Next(4)) == 0 ? 0 : int(rnd.Next(3 << shift)) + 1;
                    const int steps[2] = {
                        int(rnd.Next(3)) == 0 ? int(rnd.Next(uint32_t(maxSample / 4 + 1))) : 0,
                        int(rnd.Next(3)) == 0 ? int(rnd.Next(uint32_t(maxSample / 4 + 1))) : 0};
                    for (int y = 0; y < kRows; ++y)
                        for (int x = 0; x < kStride; ++x) {
                            const bool after = vertical ? x >= 16 : y >= 12;
                            const int second = vertical ? y >= 16 : x >= 20;
                            const int v = base + (after ? steps[second] : 0) +
                                          int(rnd.Next(uint32_t(noise + 1))) - noise / 2;
                            portable[size_t(y * kStride + x)] = uint16_t(std::clamp(v, 0, maxSample));
                        }
                    std::vector<uint16_t> vector = portable;
                    VAv1LfEdgeParams params[2];
                    for (VAv1LfEdgeParams& e : params) {
                        const int level = 1 + int(rnd.Next(63));
                        e.limit = std::max(1, level >> int(rnd.Next(3)));
                        e.blimit = 2 * (level + 2) + e.limit;
                        e.thresh = level >> 4;
                        const int sizes[3] = {4, 8, 16};
                        e.filterSize = sizes[rnd.Next(chroma ? 2 : 3)];
                    }
                    const int at = 12 * kStride + 16;
                    VAv1EdgeFilterPairPortable(portable.data() + at, kStride, vertical, depth, chroma,
                                               params[0], params[1]);
                    VAv1EdgeFilterPairAvx2(vector.data() + at, kStride, vertical, depth, chroma, params[0],
                                           params[1]);
                    ASSERT_EQ(vector, portable) << "depth " << depth << " sizes " << params[0].filterSize
                                                << "/" << params[1].filterSize << " chroma " << chroma
                                                << " vertical " << vertical << " round " << round;
                }
    }
}

// Whole frames through every filter, with the vector paths and without.
TEST(Av1Vector, FilteredFixturesEqualWithAndWithoutVectorPaths) {
    const std::string dir = vtest::FixturePath("av1");
    const std::vector<std::string> names = av1test::FixtureNames(dir);
    int compared = 0;
    for (const std::string& name : names) {
        if (name.rfind("filters_", 0) != 0 && name.rfind("superres", 0) != 0 &&
            name.rfind("restoration", 0) != 0 && name.rfind("cdef", 0) != 0 && name.rfind("photo", 0) != 0 &&
            name.rfind("tiles", 0) != 0)
            continue;
        SCOPED_TRACE(name);
        const Bytes unit = av1test::FirstTemporalUnit(av1test::FixtureStreamPath(dir, name));
        ASSERT_FALSE(unit.empty());
        VAv1Picture vector;
        if (!VAv1Decode(unit.data(), int64_t(unit.size()), &vector, nullptr, 0)) continue;
        VAv1Picture portable;
        {
            Av1PortableOnly off;
            ASSERT_TRUE(VAv1Decode(unit.data(), int64_t(unit.size()), &portable, nullptr, 0));
        }
        EXPECT_EQ(
            av1test::FrameDifference(av1test::FrameFromPicture(vector), av1test::FrameFromPicture(portable)),
            "");
        ++compared;
    }
    EXPECT_GE(compared, 15);
}

}  // namespace
