// AV1 palette mode. The reconstruction test compares the screen-content fixtures with the
// reference decoder plane by plane; this file shows that those fixtures really reach palette
// blocks of each size in both planes, and checks on tiles of the test encoder the cases whole
// planes seldom show: the cache at a 64-row line, luma colours saturating, V colours wrapping and
// the colour index map of a block past the frame's right edge.
#include "Av1Fixtures.h"
#include "Av1SymbolEncoder.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1CdfContext.h"
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1IntraBc.h"
#include "File/Image/Av1/VAv1OutOfRange.h"
#include "File/Image/Av1/VAv1Palette.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(Av1Palette, ScreenFixturesReachEveryPaletteSizeAndBlockCopy) {
    const std::string dir = vtest::FixturePath("av1");
    uint64_t before[2][kAv1BlockSizes];
    for (int p = 0; p < 2; ++p)
        for (int b = 0; b < kAv1BlockSizes; ++b) before[p][b] = VAv1PaletteBlocksForTesting(p, b);
    const uint64_t outOfRange = VAv1OutOfRangeCountForTesting();
    const uint64_t blockCopies = VAv1IntraBcBlocksForTesting();
    const uint64_t halfSample = VAv1IntraBcHalfSampleChromaForTesting();
    int streams = 0;
    for (const std::string& name : av1test::FixtureNames(dir)) {
        if (name.rfind("screen_", 0) != 0) continue;
        SCOPED_TRACE(name);
        const vtest::Bytes unit = av1test::FirstTemporalUnit(av1test::FixtureStreamPath(dir, name));
        VAv1DecodeHooks hooks;
        EXPECT_TRUE(VAv1DecodeForTesting(unit.data(), int64_t(unit.size()), nullptr, 0, hooks));
        ++streams;
    }
    EXPECT_GE(streams, 17);
    // Conforming streams: every block-copy vector keeps to the rule (an invalid one would count).
    EXPECT_EQ(VAv1OutOfRangeCountForTesting(), outOfRange);
    // Intra block copy blocks, some of them with chroma at a half-sample position (an odd vector
    // component in 4:2:0), which only the bilinear filter predicts.
    EXPECT_GT(VAv1IntraBcBlocksForTesting() - blockCopies, 0u);
    EXPECT_GT(VAv1IntraBcHalfSampleChromaForTesting() - halfSample, 0u);
    // Every size a palette may take, in both planes, except 16x64 and 64x16, which the encoder
    // making the fixtures never chooses for a palette block.
    const int sizes[] = {kAv1Block8x8, 4, 5, 6, 7, 8, 9, 10, 11, kAv1Block64x64, 16, 17, 18, 19};
    for (int p = 0; p < 2; ++p)
        for (const int b : sizes)
            EXPECT_GT(VAv1PaletteBlocksForTesting(p, b) - before[p][b], 0u)
                << (p ? "chroma" : "luma") << " palette of block size " << b << " not reached";
}

void Av1PaletteSetUnit(VAv1DecoderState& s, int plane, int row, int col, std::vector<uint16_t> colors) {
    const int64_t at = int64_t(row) * s.MiStride + col;
    s.PaletteSizes[plane][at] = uint8_t(colors.size());
    std::memcpy(s.PaletteColors[plane] + at * 16, colors.data(), colors.size() * 2);
}

// The above row counts inside a 64-row band only; merged lists keep one copy of a shared colour.
TEST(Av1Palette, CacheSkipsTheRowAboveA64RowLine) {
    av1test::StatePtr s = av1test::MakeScreenState(64, 128, 1, false);
    ASSERT_TRUE(s);
    struct Case {
        int row;
        std::vector<uint16_t> expected;
    };
    for (const Case& c : {Case{16, {7, 40}}, Case{17, {3, 7, 40, 90}}, Case{15, {3, 7, 40, 90}}}) {
        SCOPED_TRACE(c.row);
        Av1PaletteSetUnit(*s, 0, c.row - 1, 4, {3, 40, 90});
        Av1PaletteSetUnit(*s, 0, c.row, 3, {7, 40});
        s->MiRow = c.row;
        s->MiCol = 4;
        s->AvailL = 1;
        uint16_t cache[16];
        const int n = VAv1GetPaletteCache(*s, 0, cache);
        EXPECT_EQ(std::vector<uint16_t>(cache, cache + n), c.expected);
    }
}

struct Av1PaletteCase {
    const char* what;
    int planes;
    int frameWidth;
    std::function<void(VAv1DecoderState&)> setup;
    std::function<void(av1test::SymbolEncoder&, VAv1CdfContext&)> encode;
    std::function<void(VAv1DecoderState&, VAv1SymbolDecoder&)> read;
    std::function<void(const VAv1DecoderState&)> check;
};

// An 8x8 (or larger) block at (0, miCol) without neighbours, DC_PRED in both planes.
void Av1PalettePlace(VAv1DecoderState& s, int miSize, int miCol) {
    s.MiRow = 0;
    s.MiCol = miCol;
    s.MiSize = miSize;
    s.AvailU = s.AvailL = 0;
    s.HasChroma = s.seq.NumPlanes > 1;
    s.YMode = s.UVMode = kAv1DcPred;
    s.PaletteSizeY = s.PaletteSizeUV = 0;
}

TEST(Av1Palette, ReadersOnEncodedTiles) {
    const Av1PaletteCase cases[] = {
        {"luma colours saturate at the largest value and stay there", 1, 64,
         [](VAv1DecoderState& s) { Av1PalettePlace(s, kAv1Block8x8, 0); },
         [](av1test::SymbolEncoder& e, VAv1CdfContext& c) {
             e.Symbol(c.PaletteYModeCdf[0][0], 2, 1, true);
             e.Symbol(c.PaletteYSizeCdf[0], 7, 2, true);  // four colours
             e.Literal(250, 8);
             e.Literal(3, 2);  // deltas of 8 bits
             e.Literal(200, 8);
             // No range is left above 255: the last delta has no bits and adds 1.
         },
         [](VAv1DecoderState& s, VAv1SymbolDecoder& d) { VAv1ReadPaletteModeInfo(s, d); },
         [](const VAv1DecoderState& s) {
             ASSERT_EQ(s.PaletteSizeY, 4);
             EXPECT_EQ(std::vector<uint16_t>(s.palette_colors_y, s.palette_colors_y + 4),
                       (std::vector<uint16_t>{250, 255, 255, 255}));
         }},
        {"V colours wrap below 0 and above the largest value", 3, 64,
         [](VAv1DecoderState& s) { Av1PalettePlace(s, kAv1Block8x8, 0); },
         [](av1test::SymbolEncoder& e, VAv1CdfContext& c) {
             e.Symbol(c.PaletteYModeCdf[0][0], 2, 0, true);
             e.Symbol(c.PaletteUVModeCdf[0], 2, 1, true);
             e.Symbol(c.PaletteUVSizeCdf[0], 7, 1, true);  // three colours
             e.Literal(13, 8);
             e.Literal(0, 2);  // U deltas of 5 bits, which may be 0
             e.Literal(0, 5);
             e.Literal(20, 5);
             e.Literal(1, 1);  // V delta-coded
             e.Literal(0, 2);  // in 4 bits
             e.Literal(5, 8);
             e.Literal(9, 4);
             e.Literal(1, 1);  // 5 - 9 wraps to 252
             e.Literal(6, 4);
             e.Literal(0, 1);  // 252 + 6 wraps to 2
         },
         [](VAv1DecoderState& s, VAv1SymbolDecoder& d) { VAv1ReadPaletteModeInfo(s, d); },
         [](const VAv1DecoderState& s) {
             EXPECT_EQ(s.PaletteSizeY, 0);
             ASSERT_EQ(s.PaletteSizeUV, 3);
             EXPECT_EQ(std::vector<uint16_t>(s.palette_colors_u, s.palette_colors_u + 3),
                       (std::vector<uint16_t>{13, 13, 33}));
             EXPECT_EQ(std::vector<uint16_t>(s.palette_colors_v, s.palette_colors_v + 3),
                       (std::vector<uint16_t>{5, 252, 2}));
         }},
        {"a block past the right edge reads its onscreen columns and repeats the last", 1, 40,
         [](VAv1DecoderState& s) {
             Av1PalettePlace(s, kAv1Block16x16, 8);  // columns 32..47 of a 40-wide frame
             s.PaletteSizeY = 2;
         },
         [](av1test::SymbolEncoder& e, VAv1CdfContext& c) {
             // An 8 x 16 onscreen map: column j is j & 1 (index 1 in odd columns).
             uint8_t map[64 * 64] = {};
             e.Ns(0, 2);
             for (int i = 1; i < 16 + 8 - 1; ++i) {
                 for (int j = i < 7 ? i : 7; j >= (i - 15 > 0 ? i - 15 : 0); --j) {
                     uint8_t order[8];
                     const int ctx = VAv1PaletteColorContext(map, i - j, j, 2, order);
                     const int want = j & 1;
                     e.Symbol(c.PaletteSize2YColorCdf[ctx], 2, order[0] == want ? 0 : 1, true);
                     map[(i - j) * 64 + j] = uint8_t(want);
                 }
             }
         },
         [](VAv1DecoderState& s, VAv1SymbolDecoder& d) { VAv1ReadPaletteTokens(s, d); },
         [](const VAv1DecoderState& s) {
             for (int i = 0; i < 16; ++i)
                 for (int j = 0; j < 16; ++j)
                     ASSERT_EQ(s.ColorMapY[i * 64 + j], j < 8 ? j & 1 : 1) << i << "," << j;
         }},
    };
    for (const Av1PaletteCase& c : cases) {
        SCOPED_TRACE(c.what);
        av1test::StatePtr s = av1test::MakeScreenState(c.frameWidth, 64, c.planes, false);
        ASSERT_TRUE(s);
        c.setup(*s);
        av1test::ReadEncodedTile(c.encode, [&](VAv1SymbolDecoder& d) { c.read(*s, d); });
        c.check(*s);
    }
}

}  // namespace
