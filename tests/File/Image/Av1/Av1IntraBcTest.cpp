// AV1 intra block copy. The reconstruction test compares the block-copy fixtures with the
// reference decoder plane by plane; this file checks the cases whole planes seldom show: the
// fallback vector of a block without neighbouring vectors, the rounding of neighbour vectors to
// whole samples, half-sample chroma and references past the decoded area.
#include "Av1Fixtures.h"
#include "Av1SymbolEncoder.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1CdfContext.h"
#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1IntraBc.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

void Av1IntraBcSetVector(VAv1DecoderState& s, int row, int col, int mvRow, int mvCol) {
    const int64_t at = int64_t(row) * s.MiStride + col;
    s.IsInters[at] = 1;
    s.MiSizes[at] = kAv1Block4x4;
    s.Mvs[at] = uint32_t(uint16_t(mvRow)) | uint32_t(uint16_t(mvCol)) << 16;
}

// The predicted vector when no neighbour has one, read with a zero difference (mv_joint 0).
TEST(Av1IntraBc, FallbackVectorOfABlockWithoutNeighbours) {
    struct Case {
        const char* what;
        int miRow, miRowStart;
        bool sb128;
        int row, col;
    };
    const Case cases[] = {
        {"first superblock row of the tile: one superblock and 256 samples left", 0, 0, false, 0,
         -(64 + 256) * 8},
        {"below it: one superblock up", 16, 0, false, -64 * 8, 0},
        {"second 64-row of a tile starting lower: still the first row", 24, 16, false, 0, -(64 + 256) * 8},
        {"128x128 superblocks, within the first one", 16, 0, true, 0, -(128 + 256) * 8},
        {"128x128 superblocks, below it", 32, 0, true, -128 * 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        av1test::StatePtr s = av1test::MakeScreenState(512, 256, 3, true);
        ASSERT_TRUE(s);
        s->seq.use_128x128_superblock = c.sb128;
        s->MiRowStart = c.miRowStart;
        s->MiRow = c.miRow;
        s->MiCol = 8;
        s->MiSize = kAv1Block8x8;
        av1test::ReadEncodedTile(
            [](av1test::SymbolEncoder& e, VAv1CdfContext& cdfs) { e.Symbol(cdfs.MvJointCdf[1], 4, 0, true); },
            [&](VAv1SymbolDecoder& d) { VAv1ReadIntraBcMode(*s, d); });
        EXPECT_EQ(s->Mv[0], c.row);
        EXPECT_EQ(s->Mv[1], c.col);
    }
}

// Neighbour vectors count in whole samples: 5/8 rounds to 1, 4/8 to 0 and -5/8 to -1; equal
// rounded vectors share one entry and add their weights; a ninth distinct vector is dropped.
TEST(Av1IntraBc, CandidatesRoundToWholeSamplesAndStayAtEight) {
    av1test::StatePtr s = av1test::MakeScreenState(128, 64, 3, true);
    ASSERT_TRUE(s);
    VAv1MvStack st;
    Av1IntraBcSetVector(*s, 0, 0, 5, 4);
    Av1IntraBcSetVector(*s, 0, 1, -5, 12);
    Av1IntraBcSetVector(*s, 0, 2, 8, 3);  // rounds to (8, 0), as the first
    VAv1AddMvCandidate(st, *s, 0, 0, 2);
    VAv1AddMvCandidate(st, *s, 0, 1, 2);
    VAv1AddMvCandidate(st, *s, 0, 2, 6);
    VAv1AddMvCandidate(st, *s, 0, 3, 9);  // not a copy block: nothing
    ASSERT_EQ(st.NumMvFound, 2);
    EXPECT_EQ(st.mv[0][0], 8);
    EXPECT_EQ(st.mv[0][1], 0);
    EXPECT_EQ(st.weight[0], 8);
    EXPECT_EQ(st.mv[1][0], -8);
    EXPECT_EQ(st.mv[1][1], 8);  // 12/8, one and a half samples, rounds down to 1
    for (int i = 0; i < 10; ++i) {
        Av1IntraBcSetVector(*s, 1, i, -64 * (i + 1), 0);
        VAv1AddMvCandidate(st, *s, 1, i, 2);
    }
    EXPECT_EQ(st.NumMvFound, kAv1MaxRefMvStack);
}

// The copy of a 4x4 chroma area: an odd luma vector reaches chroma half-way between samples,
// where the bilinear filter averages (halves round up); references past the decoded area (the
// frame's mode-info grid) repeat its last column and row.
TEST(Av1IntraBc, BlockCopyFiltersHalfSamplesAndRepeatsTheEdge) {
    av1test::StatePtr s = av1test::MakeScreenState(32, 32, 3, true);  // chroma 16 x 16
    ASSERT_TRUE(s);
    const int64_t stride = s->PlaneStride[1];
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) s->CurrFrame[1][y * stride + x] = uint16_t(10 * x + y);
    struct Case {
        const char* what;
        int mvRow, mvCol;                       // luma 1/8 samples
        int x, y;                               // chroma area
        std::function<int(int, int)> expected;  // at chroma (x, y) of the area's reference
    };
    const Case cases[] = {
        {"whole chroma samples", -32, -16, 8, 8, [](int x, int y) { return 10 * (x - 1) + (y - 2); }},
        {"half a chroma sample right", 0, -24, 8, 0,
         [](int x, int y) { return (10 * (x - 2) + y + 10 * (x - 1) + y + 1) / 2; }},
        {"half a chroma sample down", -8, -64, 8, 4,
         [](int x, int y) { return (10 * (x - 4) + (y - 1) + 10 * (x - 4) + y + 1) / 2; }},
        {"past the right and bottom edges", 64, 64, 12, 12,
         [](int x, int y) { return 10 * (x + 4 > 15 ? 15 : x + 4) + (y + 4 > 15 ? 15 : y + 4); }},
        {"past the left and top edges", -200, -200, 0, 0, [](int, int) { return 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The area's own samples are overwritten; refill them first.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) s->CurrFrame[1][y * stride + x] = uint16_t(10 * x + y);
        s->Mv[0] = int16_t(c.mvRow);
        s->Mv[1] = int16_t(c.mvCol);
        VAv1BlockCopyPredict(*s, 1, c.x, c.y, 4, 4);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                EXPECT_EQ(s->CurrFrame[1][(c.y + i) * stride + c.x + j], c.expected(c.x + j, c.y + i))
                    << j << "," << i;
    }
}

}  // namespace
