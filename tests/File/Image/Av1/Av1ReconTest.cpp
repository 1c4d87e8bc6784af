// AV1 reconstruction against the reference decoder: every fixture stream's frame, predicted and
// reconstructed before any in-loop filter, must equal the reference decoder's output with its
// in-loop filters and film grain turned off, sample for sample in every plane. Unit tests cover
// what whole planes cannot reach: saturation of out-of-range coefficients, the uncoded area of
// 64-point transforms and the exactness of the lossless transform.
#include "Av1Fixtures.h"
#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1InverseTransform.h"
#include "File/Image/Av1/VAv1OutOfRange.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1ReconTables.h"
#include "File/Image/Av1/VAv1Reconstruct.h"
#include "File/Image/Av1/VAv1Residual.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

struct Av1ReconCapture {
    int frames = 0;
    av1test::Frame frame;
};

void Av1ReconOnFrame(void* context, const VAv1DecoderState& s) {
    auto* c = static_cast<Av1ReconCapture*>(context);
    if (c->frames++) return;
    av1test::Frame& f = c->frame;
    f.planes = s.seq.NumPlanes;
    f.bitDepth = s.seq.BitDepth;
    f.superres = s.use_superres != 0;
    for (int p = 0; p < f.planes; ++p) {
        const int ssx = p ? s.seq.subsampling_x : 0;
        const int ssy = p ? s.seq.subsampling_y : 0;
        f.width[p] = (s.FrameWidth + ssx) >> ssx;
        f.height[p] = (s.FrameHeight + ssy) >> ssy;
        f.samples[p].resize(size_t(f.width[p]) * size_t(f.height[p]));
        for (int y = 0; y < f.height[p]; ++y)
            std::memcpy(f.samples[p].data() + size_t(y) * size_t(f.width[p]),
                        s.CurrFrame[p] + int64_t(y) * s.PlaneStride[p],
                        sizeof(uint16_t) * size_t(f.width[p]));
    }
}

// Our reconstruction of the first frame of a stream's first temporal unit.
bool Av1ReconDecode(const Bytes& unit, av1test::Frame& out) {
    Av1ReconCapture capture;
    VAv1DecodeHooks hooks;
    hooks.context = &capture;
    hooks.onFrame = Av1ReconOnFrame;
    hooks.filterStages = 0;
    const bool ok = VAv1DecodeForTesting(unit.data(), int64_t(unit.size()), nullptr, 0, hooks);
    out = capture.frame;
    return ok && capture.frames > 0;
}

// The reference decoder's first frame of a stream with in-loop filters and film grain off.
bool Av1ReconReference(const std::string& stream, const vtest::TempDir& tmp, av1test::Frame& out,
                       std::string& error, bool filtersOn = false) {
    const std::string y4m = tmp.File("ref.y4m");
    return av1test::ReferenceFrame({"dav1d", "--inloopfilters", filtersOn ? "all" : "none", "--filmgrain",
                                    "0", "--limit", "1", "-i", stream, "-o", y4m},
                                   y4m, out, error);
}

TEST(Av1Recon, EveryFixtureFrameEqualsTheReferenceDecoder) {
    VTEST_REQUIRE_TOOL("dav1d");
    const std::string dir = vtest::FixturePath("av1");
    const std::vector<std::string> names = av1test::FixtureNames(dir);
    ASSERT_GE(names.size(), 40u) << dir;
    vtest::TempDir tmp;
    int compared = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string stream = av1test::FixtureStreamPath(dir, name);
        const Bytes unit = av1test::FirstTemporalUnit(stream);
        ASSERT_FALSE(unit.empty());
        // Super-resolved frames are compared once the upscaler exists. Frames with intra block
        // copy carry no in-loop filter: they are compared with every filter of the reference on.
        Bytes trace;
        ASSERT_TRUE(vtest::ReadFile(dir + "/" + name + ".trace", trace));
        const bool intraBc =
            std::string(trace.begin(), trace.end()).find("\nallow_intrabc 1\n") != std::string::npos;
        av1test::Frame ours;
        const bool decoded = Av1ReconDecode(unit, ours);
        if (ours.superres) continue;
        if (!decoded) {
            ADD_FAILURE() << "not decoded";
            continue;
        }
        // The INTRA_ONLY rewrite of a key frame carries the key frame's tile data.
        const std::string refStream =
            name == "intra_only" ? av1test::FixtureStreamPath(dir, "full_hdr") : stream;
        av1test::Frame ref;
        std::string error;
        if (!Av1ReconReference(refStream, tmp, ref, error, intraBc)) {
            ADD_FAILURE() << error;
            continue;
        }
        EXPECT_EQ(av1test::FrameDifference(ours, ref), "");
        ++compared;
    }
    EXPECT_GE(compared, 70);
}

TEST(Av1Recon, TablesMatchPinnedDigestAndStandard) {
    int values = 0;
    const std::string hex = av1test::TableListDigest(vav1::kReconTableList, values);
    EXPECT_EQ(values, 102481);
    // The value scripts/gen_av1_tables.py prints.
    EXPECT_EQ(hex, "5f2107444b22842ba479dd347889ee0359cca311e7ab0844ae3308fb73fba66f");

    // Values read off the standard, at the ends of the tables and where block comments sat.
    EXPECT_EQ(vav1::Dc_Qlookup[2][255], 21387);
    EXPECT_EQ(vav1::Ac_Qlookup[0][255], 1828);
    EXPECT_EQ(vav1::Ac_Qlookup[2][255], 29247);
    EXPECT_EQ(vav1::Quantizer_Matrix[0][0][16], 32);  // the 8x8 luma matrix starts after the 4x4
    EXPECT_EQ(vav1::Cos128_Lookup[32], 2896);
    EXPECT_EQ(vav1::Intra_Filter_Taps[0][0][0], -6);
    EXPECT_EQ(vav1::Qm_Offset[kAv1Tx64x16], 2192);
}

// The 4-point forward Walsh-Hadamard transform of the lossless encoder, written from its lifting
// steps: the decoder's inverse must undo it exactly, rows with the pre-shift of 2 included.
void Av1ReconForwardWht(int32_t* v) {
    int32_t a = v[0];
    int32_t b = v[1];
    int32_t c = v[2];
    int32_t d = v[3];
    a += b;
    d -= c;
    const int32_t e = (a - d) >> 1;
    b = e - b;
    c = e - c;
    a -= c;
    d += b;
    v[0] = a;
    v[1] = c;
    v[2] = d;
    v[3] = b;
}

TEST(Av1Recon, LosslessBlockInvertsTheForwardTransformExactly) {
    auto state = std::make_unique<VAv1DecoderState>();
    state->seq.BitDepth = 10;
    state->Lossless = 1;
    state->PlaneTxType = kAv1DctDct;
    const Bytes noise = vtest::RandomBytes(16 * 200, 7);
    for (int round = 0; round < 200; ++round) {
        // Residuals of 10-bit samples: -1023..1023.
        int32_t block[4][4];
        for (int i = 0; i < 16; ++i) {
            const int v = (noise[size_t(round * 16 + i)] * 8 + round) % 2047;
            block[i / 4][i % 4] = round == 0 ? (i & 1 ? -1023 : 1023) : v - 1023;
        }
        // Forward: columns, then rows, and the scale of 4 the inverse's row pre-shift removes.
        int32_t coeffs[4][4];
        for (int j = 0; j < 4; ++j) {
            int32_t col[4] = {block[0][j], block[1][j], block[2][j], block[3][j]};
            Av1ReconForwardWht(col);
            for (int i = 0; i < 4; ++i) coeffs[i][j] = col[i];
        }
        for (int i = 0; i < 4; ++i) {
            Av1ReconForwardWht(coeffs[i]);
            for (int j = 0; j < 4; ++j) state->Dequant[i * 64 + j] = coeffs[i][j] * 4;
        }
        VAv1InverseTransform2d(*state, kAv1Tx4x4);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                ASSERT_EQ(state->Residual[i * 64 + j], block[i][j]) << round << " " << i << "," << j;
    }
}

TEST(Av1Recon, SixtyFourPointTransformsIgnoreTheUncodedArea) {
    auto state = std::make_unique<VAv1DecoderState>();
    state->seq.BitDepth = 8;
    state->PlaneTxType = kAv1DctDct;
    const Bytes noise = vtest::RandomBytes(64 * 64, 11);
    for (const int txSz :
         {int(kAv1Tx64x64), int(kAv1Tx64x32), int(kAv1Tx32x64), int(kAv1Tx16x64), int(kAv1Tx64x16)}) {
        SCOPED_TRACE(txSz);
        for (int i = 0; i < 64 * 64; ++i) state->Dequant[i] = 0;
        for (int i = 0; i < 32; ++i)
            for (int j = 0; j < 32; ++j)
                state->Dequant[i * 64 + j] = int32_t(noise[size_t(i * 64 + j)]) - 128;
        VAv1InverseTransform2d(*state, txSz);
        std::vector<int32_t> clean(state->Residual, state->Residual + 64 * 64);
        // Garbage outside the top-left 32 x 32, where no coefficient can be coded.
        for (int i = 0; i < 64; ++i)
            for (int j = 0; j < 64; ++j)
                if (i >= 32 || j >= 32) state->Dequant[i * 64 + j] = 1000 + i + j;
        VAv1InverseTransform2d(*state, txSz);
        EXPECT_EQ(std::vector<int32_t>(state->Residual, state->Residual + 64 * 64), clean);
    }
    // A DC-only 64x64 block is flat.
    for (int i = 0; i < 64 * 64; ++i) state->Dequant[i] = 0;
    state->Dequant[0] = 4000;
    VAv1InverseTransform2d(*state, kAv1Tx64x64);
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 64; ++j) ASSERT_EQ(state->Residual[i * 64 + j], state->Residual[0]);
    EXPECT_NE(state->Residual[0], 0);
}

// Coefficients at the limit of the dequantiser's clamp, far beyond what a conforming encoder
// produces: every intermediate value stays inside its range, so the output is bounded by the
// column range and no 32-bit value wraps. A DC-only block must also keep its sign, which wrapping
// would flip.
TEST(Av1Recon, ExtremeCoefficientsSaturateInsteadOfWrapping) {
    auto state = std::make_unique<VAv1DecoderState>();
    struct Case {
        int txSz;
        int txType;
        int bitDepth;
    };
    const Case cases[] = {
        {kAv1Tx4x4, kAv1DctDct, 8},    {kAv1Tx8x8, kAv1AdstAdst, 8},  {kAv1Tx16x16, kAv1FlipadstDct, 10},
        {kAv1Tx32x32, kAv1DctDct, 12}, {kAv1Tx64x64, kAv1DctDct, 8},  {kAv1Tx4x4, kAv1AdstDct, 12},
        {kAv1Tx32x32, kAv1Idtx, 12},   {kAv1Tx16x64, kAv1DctDct, 10}, {kAv1Tx16x16, kAv1VAdst, 8},
        {kAv1Tx8x16, kAv1HAdst, 12},
    };
    const Bytes noise = vtest::RandomBytes(1024, 5);
    for (const Case& c : cases) {
        const int32_t limit = int32_t(1) << (c.bitDepth + 7);
        const int colRange = c.bitDepth + 6 > 16 ? c.bitDepth + 6 : 16;
        // The column stage saturates to colRange bits (an identity column scales by at most 4 past
        // it), then divides by 16.
        const int32_t bound = (int32_t(1) << (colRange - 1)) / 4 + 1;
        const int w = 1 << vav1::Tx_Width_Log2[c.txSz];
        const int h = 1 << vav1::Tx_Height_Log2[c.txSz];
        for (int fill = 0; fill < 3; ++fill) {
            SCOPED_TRACE(std::to_string(c.txSz) + " " + std::to_string(c.txType) + " fill " +
                         std::to_string(fill));
            state->seq.BitDepth = uint8_t(c.bitDepth);
            state->PlaneTxType = c.txType;
            state->Lossless = 0;
            for (int i = 0; i < 64 * 64; ++i) state->Dequant[i] = 0;
            if (fill < 2) {
                state->Dequant[0] = fill == 0 ? limit - 1 : -limit;
            } else {
                for (int i = 0; i < 32; ++i)
                    for (int j = 0; j < 32; ++j)
                        state->Dequant[i * 64 + j] = noise[size_t(i * 32 + j)] & 1 ? limit - 1 : -limit;
            }
            VAv1InverseTransform2d(*state, c.txSz);
            int64_t sum = 0;
            for (int i = 0; i < h; ++i) {
                for (int j = 0; j < w; ++j) {
                    const int32_t v = state->Residual[i * 64 + j];
                    ASSERT_LE(v, bound);
                    ASSERT_GE(v, -bound);
                    sum += v;
                }
            }
            if (fill < 2) {
                EXPECT_EQ(sum > 0, fill == 0);
            }
        }
    }
}

// 8- and 10-bit lossy blocks take the transform path of 32-bit lanes; it must equal the 64-bit
// scalar path for every size and type, from sparse typical coefficients to full-range values that
// saturate, and record a saturation exactly when the scalar path does.
TEST(Av1Recon, LanePathEqualsTheScalarPath) {
    auto lanes = std::make_unique<VAv1DecoderState>();
    auto scalar = std::make_unique<VAv1DecoderState>();
    const Bytes noise = vtest::RandomBytes(64 * 64 * 2 * 4, 23);
    size_t at = 0;
    const auto next = [&] {
        const int v = noise[at % noise.size()] | (noise[(at + 1) % noise.size()] << 8);
        at += 2;
        return v;
    };
    // kStaleBelow codes only the top rows (DequantRows) and leaves values below them, as an earlier
    // block would: no path may read them. kMidRange stays mostly clear of saturation (which sends a
    // block to the scalar path), so roundings of large values show. kDcOnly codes one full-range DC
    // coefficient in the four rows a lone DC leaves; kDcAndOne adds one more coefficient there.
    enum Fill {
        kSparse,
        kFirstRowGroup,
        kFullRange,
        kExtremes,
        kStaleBelow,
        kMidRange,
        kDcOnly,
        kDcAndOne,
        kFillCount
    };
    for (int depth : {8, 10})
        for (int txSz = 0; txSz < kAv1TxSizesAll; ++txSz) {
            const int w = 1 << vav1::Tx_Width_Log2[txSz];
            const int h = 1 << vav1::Tx_Height_Log2[txSz];
            // The 1-D transforms stop at 16 points for the ADST and 32 for the identity.
            const int largest = w > h ? w : h;
            const int typeCount = largest == 64 ? 1 : (largest == 32 ? 2 : 16);
            for (int typeIndex = 0; typeIndex < typeCount; ++typeIndex) {
                const int txType = typeIndex == 1 && largest == 32 ? int(kAv1Idtx) : typeIndex;
                for (int fill = 0; fill < kFillCount; ++fill) {
                    SCOPED_TRACE(std::to_string(depth) + "-bit " + std::to_string(txSz) + " " +
                                 std::to_string(txType) + " fill " + std::to_string(fill));
                    // The dequantiser's range: 16 bits at 8-bit depth, 18 at 10.
                    const int scale = 1 << (depth - 8);
                    // 4 or 12 coded rows: a group of eight rows then ends inside the coded ones.
                    const int codedRows =
                        fill == kStaleBelow ? (h >= 16 ? 12 : 4) : (fill >= kDcOnly ? 4 : 32);
                    const int other = 1 + next() % ((w < 32 ? w : 32) * 4 - 1);
                    for (VAv1DecoderState* s : {lanes.get(), scalar.get()}) {
                        s->seq.BitDepth = depth;
                        s->Lossless = 0;
                        s->PlaneTxType = txType;
                        s->DequantRows = codedRows;
                    }
                    // Outside the block, values an earlier and wider block could have left.
                    for (int i = 0; i < 64 * 64; ++i) lanes->Dequant[i] = 999;
                    for (int i = 0; i < (h < 32 ? h : 32); ++i) {
                        for (int j = 0; j < (w < 32 ? w : 32); ++j) {
                            const int r = next();
                            int32_t v = 0;
                            if (fill == kSparse) v = r % 10 == 0 ? ((r >> 4) % 1024 - 512) * scale : 0;
                            else if (fill == kFirstRowGroup)
                                v = i >= 4 && i < 8 ? ((r >> 2) % 8192 - 4096) * scale : 0;
                            else if (fill == kFullRange) v = (r - 32768) * scale + (r & (scale - 1));
                            else if (fill == kExtremes) v = r & 1 ? 32768 * scale - 1 : -32768 * scale;
                            else if (fill == kMidRange) v = ((r >> 2) % 8192 - 4096) * scale;
                            else if (fill >= kDcOnly && i < codedRows)
                                v = i == 0 && j == 0 ? (r - 32768) * scale
                                    : fill == kDcAndOne && i * (w < 32 ? w : 32) + j == other ? 512 * scale
                                                                                              : 0;
                            // Typical values both sides, so a stale row read changes the residual
                            // rather than sending the block to the saturating path.
                            else if (i < codedRows) v = ((r >> 2) % 1024 - 512) * scale;
                            else v = ((r >> 3) % 1024 + 1) * scale;
                            lanes->Dequant[i * 64 + j] = v;
                        }
                    }
                    std::memcpy(scalar->Dequant, lanes->Dequant, sizeof(lanes->Dequant));
                    const uint64_t before = VAv1OutOfRangeCountForTesting();
                    VAv1InverseTransform2dScalar(*scalar, txSz);
                    const bool scalarSaturated = VAv1OutOfRangeCountForTesting() > before;
                    // The lane path as this processor runs it (AVX2 where present), then the portable one.
                    for (const uint32_t masked : {0u, ~1u}) {
                        const uint32_t previous = VCpuSetFeatureMaskForTesting(masked);
                        const uint64_t between = VAv1OutOfRangeCountForTesting();
                        VAv1InverseTransform2d(*lanes, txSz);
                        VCpuSetFeatureMaskForTesting(previous);
                        EXPECT_EQ(VAv1OutOfRangeCountForTesting() > between, scalarSaturated);
                        for (int i = 0; i < h; ++i)
                            for (int j = 0; j < w; ++j)
                                ASSERT_EQ(lanes->Residual[i * 64 + j], scalar->Residual[i * 64 + j])
                                    << i << "," << j << (masked ? " portable" : "");
                    }
                }
            }
        }
}

// The dequantisation the coefficient reader applies to each coefficient as its sign is read (32-bit
// arithmetic, a branch-free clamp) against the 64-bit form of the signed product: levels up to the
// 20 bits a Golomb remainder keeps, quantisers up to the largest a matrix gives, every divisor and
// depth, both signs, and magnitudes either side of the clamp, which lets a negative value reach
// -limit but a positive one only limit - 1.
TEST(Av1Recon, DequantisedLevelsEqualTheSignedProductForm) {
    struct Pair {
        uint32_t level;
        uint32_t q;
    };
    std::vector<Pair> pairs;
    for (uint32_t level : {1u, 2u, 14u, 15u, 255u, 4096u, 0x7FFFFu, 0xABCECu, 0xFFFFFu})
        for (uint32_t q : {4u, 310u, 1336u, 21387u, 29247u, (29247u * 255u + 16u) >> 5})
            pairs.push_back({level, q});
    for (int depth : {8, 10, 12})
        for (int dqShift = 0; dqShift <= 2; ++dqShift)
            for (int step = -1; step <= 1; ++step)
                pairs.push_back({(uint32_t(1) << (depth + 7 + dqShift)) + uint32_t(step << dqShift), 1});
    for (const Pair& p : pairs) {
        for (int depth : {8, 10, 12}) {
            const int64_t limit = int64_t(1) << (depth + 7);
            for (int dqShift = 0; dqShift <= 2; ++dqShift) {
                for (uint32_t sign : {0u, 1u}) {
                    const int64_t product = int64_t(p.level) * p.q * (sign ? -1 : 1);
                    const int64_t magnitude = ((product < 0 ? -product : product) & 0xFFFFFF) >> dqShift;
                    const int64_t value = product < 0 ? -magnitude : magnitude;
                    const int64_t expected =
                        value < -limit ? -limit : (value > limit - 1 ? limit - 1 : value);
                    ASSERT_EQ(VAv1DequantiseLevel(p.level, sign, p.q, dqShift, int32_t(limit)), expected)
                        << "level " << p.level << " q " << p.q << " depth " << depth << " shift " << dqShift
                        << " sign " << sign;
                }
            }
        }
    }
}

// 4 x 4 blocks of 8-bit video take a whole-block path of their own, whose roundings of the identity
// and DCT steps must hold for every coefficient value: one per row, each in a column of its own
// (so neither pass adds two large values and saturates), in every type.
TEST(Av1Recon, FourByFourEightBitEqualsTheScalarPathForEveryValue) {
    auto ours = std::make_unique<VAv1DecoderState>();
    auto scalar = std::make_unique<VAv1DecoderState>();
    for (VAv1DecoderState* s : {ours.get(), scalar.get()}) {
        s->seq.BitDepth = 8;
        s->Lossless = 0;
        s->DequantRows = 4;
    }
    for (int txType = 0; txType < 16; ++txType) {
        ours->PlaneTxType = txType;
        scalar->PlaneTxType = txType;
        for (int x = -32768; x < 32768; x += 4) {
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) ours->Dequant[i * 64 + j] = j == (((x >> 2) + i) & 3) ? x + i : 0;
            std::memcpy(scalar->Dequant, ours->Dequant, sizeof(int32_t) * 4 * 64);
            const uint64_t before = VAv1OutOfRangeCountForTesting();
            VAv1InverseTransform2dScalar(*scalar, kAv1Tx4x4);
            const uint64_t between = VAv1OutOfRangeCountForTesting();
            VAv1InverseTransform2d(*ours, kAv1Tx4x4);
            ASSERT_EQ(VAv1OutOfRangeCountForTesting() > between, between > before) << txType << " " << x;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    ASSERT_EQ(ours->Residual[i * 64 + j], scalar->Residual[i * 64 + j])
                        << txType << " " << x << " " << i << "," << j;
        }
    }
}

// A lone DC coefficient of a 10-bit block without a row shift can leave the column range after the
// row pass; the values either side of each end must give the scalar path's residual and note.
TEST(Av1Recon, DcOnlyBlockAtTheColumnRangeEndsEqualsTheScalarPath) {
    auto ours = std::make_unique<VAv1DecoderState>();
    auto scalar = std::make_unique<VAv1DecoderState>();
    struct Case {
        int txSz;
        int32_t dc;
    };
    constexpr int kTx4x8 = 5;  // the transform sizes' order: 4 x 8, then 8 x 4
    constexpr int kTx8x4 = 6;
    const Case cases[] = {{kAv1Tx4x4, 46345}, {kAv1Tx4x4, 46346}, {kAv1Tx4x4, -46346}, {kAv1Tx4x4, -46347},
                          {kTx4x8, 65549},    {kTx4x8, 65550},    {kTx8x4, -65550},    {kTx8x4, -65551}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.txSz) + " " + std::to_string(c.dc));
        for (VAv1DecoderState* s : {ours.get(), scalar.get()}) {
            s->seq.BitDepth = 10;
            s->Lossless = 0;
            s->PlaneTxType = kAv1DctDct;
            s->DequantRows = 4;
            std::memset(s->Dequant, 0, sizeof(int32_t) * 4 * 64);
            s->Dequant[0] = c.dc;
        }
        const uint64_t before = VAv1OutOfRangeCountForTesting();
        VAv1InverseTransform2dScalar(*scalar, c.txSz);
        const uint64_t between = VAv1OutOfRangeCountForTesting();
        VAv1InverseTransform2d(*ours, c.txSz);
        EXPECT_EQ(VAv1OutOfRangeCountForTesting() > between, between > before);
        for (int i = 0; i < vav1::Tx_Height[c.txSz]; ++i)
            for (int j = 0; j < vav1::Tx_Width[c.txSz]; ++j)
                ASSERT_EQ(ours->Residual[i * 64 + j], scalar->Residual[i * 64 + j]) << i << "," << j;
    }
}

// The transform tree of an intra block copy block: InterTxSizes decides where the area is split,
// and each leaf is one transform block whose size LoopfilterTxSizes records. A skipped block reads
// no coefficients, so no symbol data is needed.
TEST(Av1Recon, TransformTreeSplitsWhereTheStoredSizesAreSmaller) {
    auto state = std::make_unique<VAv1DecoderState>();
    VAv1DecoderState& s = *state;
    constexpr int kUnits = 32;  // a 128 x 128 frame in 4x4 units
    std::vector<uint8_t> interTx(kUnits * kUnits);
    std::vector<uint8_t> lfTx(kUnits * kUnits);
    s.MiCols = s.MiRows = s.MiStride = kUnits;
    s.InterTxSizes = interTx.data();
    s.LoopfilterTxSizes[0] = lfTx.data();
    s.is_inter = 1;
    s.skip = 1;
    VAv1SymbolDecoder d;
    auto fill = [&](int x4, int y4, int w4, int h4, int txSz) {
        for (int r = y4; r < y4 + h4; ++r)
            for (int c = x4; c < x4 + w4; ++c) interTx[size_t(r * kUnits + c)] = uint8_t(txSz);
    };
    struct Case {
        const char* what;
        int w, h;              // the area, at (0, 0)
        int miCols;            // frame width in units
        int smallX4, smallY4;  // a 16 x 16 region of TX_8X8 in an area of the big size
        int bigTx;             // the stored size elsewhere
        int expectAt[3];       // LoopfilterTxSizes at units (0, 0), (4, 0), (0, 8); 0: none
    };
    const Case cases[] = {
        {"uniform 64x64", 64, 64, kUnits, -1, -1, kAv1Tx64x64, {kAv1Tx64x64, kAv1Tx64x64, kAv1Tx64x64}},
        {"8x8 corner in 32x32", 64, 64, kUnits, 0, 0, kAv1Tx32x32, {kAv1Tx8x8, kAv1Tx16x16, kAv1Tx32x32}},
        {"wide halves", 64, 32, kUnits, -1, -1, kAv1Tx32x32, {kAv1Tx32x32, kAv1Tx32x32, 0}},
        {"tall area of 16x32", 16, 32, kUnits, -1, -1, kAv1Tx16x32, {kAv1Tx16x32, 0, 0}},
        {"right part outside the frame", 64, 64, 4, -1, -1, kAv1Tx16x16, {kAv1Tx16x16, 0, kAv1Tx16x16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(lfTx.begin(), lfTx.end(), uint8_t(0));
        std::memset(s.BlockDecoded, 0, sizeof s.BlockDecoded);
        s.MiCols = c.miCols;
        fill(0, 0, kUnits, kUnits, c.bigTx);
        if (c.smallX4 >= 0) fill(c.smallX4, c.smallY4, 4, 4, kAv1Tx8x8);
        VAv1TransformTree(s, d, 0, 0, c.w, c.h);
        EXPECT_EQ(lfTx[0], c.expectAt[0]);
        EXPECT_EQ(lfTx[4], c.expectAt[1]);
        EXPECT_EQ(lfTx[8 * kUnits], c.expectAt[2]);
        // Every unit of the area inside the frame is covered, nothing outside it.
        for (int r = 0; r < kUnits; ++r)
            for (int col = 0; col < kUnits; ++col)
                EXPECT_EQ(lfTx[size_t(r * kUnits + col)] != 0, r < c.h / 4 && col < c.w / 4 && col < c.miCols)
                    << r << "," << col;
    }
}

// Streams (found by fuzz/av1_dav1d) whose frames differ from the reference decoder's on purpose:
// each holds a value outside the conforming range, which we bound as noted here and the reference
// decoder handles otherwise. Each must decode, note the out-of-range value (the fuzz target's
// exemption) and still differ from the reference; a change in either decoder shows here.
TEST(Av1Recon, DeliberateDifferencesFromTheReference) {
    VTEST_REQUIRE_TOOL("dav1d");
    struct Case {
        const char* file;
        const char* why;
    };
    const Case cases[] = {
        {"segment_id_beyond_last_active.obu",
         "a coded segment id above LastActiveSegId: clamped to it, where the reference takes segment 0"},
        {"intrabc_vector_outside_rule.obu",
         "a block-copy vector outside the conformance rule (one bit changed in a fixture): copied "
         "from the frame as it stands, clamped to the decoded area, where the reference predicts "
         "it otherwise"},
    };
    vtest::TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = vtest::FixturePath(std::string("av1/differ/") + c.file);
        Bytes unit;
        ASSERT_TRUE(vtest::ReadFile(path, unit));
        const uint64_t before = VAv1OutOfRangeCountForTesting();
        av1test::Frame ours;
        ASSERT_TRUE(Av1ReconDecode(unit, ours));
        EXPECT_GT(VAv1OutOfRangeCountForTesting(), before);
        const vtest::ToolResult r =
            vtest::RunTool({"dav1d", "--demuxer", "section5", "--inloopfilters", "none", "--filmgrain", "0",
                            "-i", path, "-o", tmp.File("ref.y4m")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        av1test::Frame ref;
        std::string error;
        ASSERT_TRUE(av1test::ReadY4m(tmp.File("ref.y4m"), ref, error)) << error;
        EXPECT_NE(av1test::FrameDifference(ours, ref), "");
    }
}

}  // namespace
