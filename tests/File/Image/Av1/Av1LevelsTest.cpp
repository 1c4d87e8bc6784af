// The coefficient reader's level loop against the general context rules: transform blocks of every
// size and transform class coded by the test encoder with the contexts worked out the plain way
// (VAv1CoeffBaseContext, VAv1CoeffBrContext on the levels coded so far), then read back with
// VAv1ReadCoeffs. The loop's per-size scan tables, its level plane and the DC coefficient read
// apart from the loop all meet the rules here, sizes real streams rarely use among them.
#include "Av1Fixtures.h"
#include "Av1SymbolEncoder.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1CdfContext.h"
#include "File/Image/Av1/VAv1Coeffs.h"
#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1Reconstruct.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// The block size whose width and height are the transform's, so its luma all-zero context is 0.
int Av1LevelsBlockOf(int txSz) {
    for (int b = 0; b < 22; ++b)
        if (4 * vav1::Num_4x4_Blocks_Wide[b] == vav1::Tx_Width[txSz] &&
            4 * vav1::Num_4x4_Blocks_High[b] == vav1::Tx_Height[txSz])
            return b;
    return -1;
}

// An inter block's transform type symbol and CDF for the types used here, by the inter sets of
// the standard (set 1 below 16 x 16, set 2 at 16 x 16, set 3 with a 32-sample side, none at 64).
// Returns false when the size has no such type.
bool Av1LevelsEncodeTxType(av1test::SymbolEncoder& e, VAv1CdfContext& c, int txSz, int txType, bool adapt) {
    const int sqr = vav1::Tx_Size_Sqr[txSz];
    const int sqrUp = vav1::Tx_Size_Sqr_Up[txSz];
    if (sqrUp > kAv1Tx32x32) return txType == kAv1DctDct;
    // Symbol of IDTX, V_DCT, H_DCT and DCT_DCT in each set.
    if (sqrUp == kAv1Tx32x32) {
        if (txType != kAv1Idtx && txType != kAv1DctDct) return false;
        e.Symbol(c.InterTxTypeSet3Cdf[sqr], 2, txType == kAv1Idtx ? 0 : 1, adapt);
        return true;
    }
    const int symbol = txType == kAv1Idtx ? 0 : txType == kAv1VDct ? 1 : txType == kAv1HDct ? 2 : 3;
    if (sqr == kAv1Tx16x16) e.Symbol(c.InterTxTypeSet2Cdf, 12, symbol, adapt);
    else e.Symbol(c.InterTxTypeSet1Cdf[sqr], 16, symbol == 3 ? 7 : symbol, adapt);
    return true;
}

struct Av1LevelsBlock {
    int txSz;
    int txType;
    std::vector<int> levels;  // by scan index, up to the end of block; the last one nonzero
};

// Codes the block as the coefficient syntax orders it: all-zero flag, type, end of block, levels
// from the last scan index down with their contexts from the levels already coded, then signs
// (all positive but the DC, negative) and Golomb remainders in scan order.
void Av1LevelsEncode(av1test::SymbolEncoder& e, VAv1CdfContext& c, const Av1LevelsBlock& b, bool adapt) {
    const int txSz = b.txSz;
    const int txSzCtx = (vav1::Tx_Size_Sqr[txSz] + vav1::Tx_Size_Sqr_Up[txSz] + 1) >> 1;
    e.Symbol(c.TxbSkipCdf[txSzCtx][0], 2, 0, adapt);
    ASSERT_TRUE(Av1LevelsEncodeTxType(e, c, txSz, b.txType, adapt));
    const int eob = int(b.levels.size());
    const int eobPt = 1 + std::bit_width(unsigned(eob - 1));
    const int classCtx = VAv1TxClass(b.txType) == kAv1TxClass2D ? 0 : 1;
    const int multisize =
        std::min(int(vav1::Tx_Width_Log2[txSz]), 5) + std::min(int(vav1::Tx_Height_Log2[txSz]), 5) - 4;
    switch (multisize) {
    case 0: e.Symbol(c.EobPt16Cdf[0][classCtx], 5, eobPt - 1, adapt); break;
    case 1: e.Symbol(c.EobPt32Cdf[0][classCtx], 6, eobPt - 1, adapt); break;
    case 2: e.Symbol(c.EobPt64Cdf[0][classCtx], 7, eobPt - 1, adapt); break;
    case 3: e.Symbol(c.EobPt128Cdf[0][classCtx], 8, eobPt - 1, adapt); break;
    case 4: e.Symbol(c.EobPt256Cdf[0][classCtx], 9, eobPt - 1, adapt); break;
    case 5: e.Symbol(c.EobPt512Cdf[0], 10, eobPt - 1, adapt); break;
    default: e.Symbol(c.EobPt1024Cdf[0], 11, eobPt - 1, adapt); break;
    }
    if (eobPt >= 3) {
        const int rest = eob - ((1 << (eobPt - 2)) + 1);
        e.Symbol(c.EobExtraCdf[txSzCtx][0][eobPt - 3], 2, (rest >> (eobPt - 3)) & 1, adapt);
        for (int bit = eobPt - 4; bit >= 0; --bit) e.Bool(uint32_t(rest >> bit) & 1);
    }
    const int adj = vav1::Adjusted_Tx_Size[txSz];
    const int area = vav1::Tx_Width[adj] * vav1::Tx_Height[adj];
    std::vector<int32_t> quant(1024, 0);
    for (int i = eob - 1; i >= 0; --i) {
        const int level = b.levels[size_t(i)];
        const int pos = VAv1ScanPosition(txSz, b.txType, i);
        const int base = std::min(level, 3);
        if (i == eob - 1) {
            const int ctx = i == 0 ? 0 : (i <= area / 8 ? 1 : (i <= area / 4 ? 2 : 3));
            e.Symbol(c.CoeffBaseEobCdf[txSzCtx][0][ctx], 3, base - 1, adapt);
        } else {
            e.Symbol(c.CoeffBaseCdf[txSzCtx][0][VAv1CoeffBaseContext(quant.data(), txSz, b.txType, pos)], 4,
                     base, adapt);
        }
        if (base == 3) {
            uint16_t* cdf =
                c.CoeffBrCdf[std::min(txSzCtx, 3)][0][VAv1CoeffBrContext(quant.data(), txSz, b.txType, pos)];
            int left = std::min(level, 15) - 3;
            for (int k = 0; k < 4; ++k) {
                const int br = std::min(left, 3);
                e.Symbol(cdf, 4, br, adapt);
                left -= br;
                if (br < 3) break;
            }
        }
        quant[size_t(pos)] = std::min(level, 15);
    }
    for (int i = 0; i < eob; ++i) {
        const int level = b.levels[size_t(i)];
        if (level == 0) continue;
        if (i == 0) e.Symbol(c.DcSignCdf[0][0], 2, 1, adapt);  // no neighbours: context 0
        else e.Bool(0);
        // Golomb: x = level - 14 >= 1 as a prefix of zeros, a one, then x's bits below its top one.
        if (level >= 15) {
            const uint32_t x = uint32_t(level - 14);
            const int length = std::bit_width(x);
            for (int k = 1; k < length; ++k) e.Bool(0);
            e.Bool(1);
            for (int k = length - 2; k >= 0; --k) e.Bool((x >> k) & 1);
        }
    }
}

}  // namespace

// Every transform size with the 2-D scan (DCT_DCT and IDTX where the size allows it) and, up to
// 16 x 16, the row and column classes; ends of block 1, 2, 3 and random ones up to the full
// area; levels mostly 0 to 2 (the loop's common case) with runs of 3 to 14 (the range reads) and
// some of 15 and above (the Golomb remainder); with CDFs adapting and, as a frame with
// disable_cdf_update reads them, not.
TEST(Av1Levels, EveryShapeReadsBackWhatTheGeneralContextsCoded) {
    std::mt19937 rng(119);
    for (int txSz = 0; txSz < 19; ++txSz) {
        for (int txType : {kAv1DctDct, kAv1Idtx, kAv1VDct, kAv1HDct}) {
            const int sqrUp = vav1::Tx_Size_Sqr_Up[txSz];
            if (sqrUp > kAv1Tx32x32 && txType != kAv1DctDct) continue;
            if (sqrUp == kAv1Tx32x32 && txType != kAv1DctDct && txType != kAv1Idtx) continue;
            const int adj = vav1::Adjusted_Tx_Size[txSz];
            const int area = vav1::Tx_Width[adj] * vav1::Tx_Height[adj];
            for (int eob : {1, 2, 3, int(rng() % unsigned(area)) + 1, area}) {
                for (int variant = 0; variant < 4; ++variant) {
                    const bool dense = variant & 1;
                    const bool adapt = variant < 2;  // else as with the frame's disable_cdf_update
                    SCOPED_TRACE("txSz " + std::to_string(txSz) + " txType " + std::to_string(txType) +
                                 " eob " + std::to_string(eob) + (dense ? " dense" : " sparse") +
                                 (adapt ? "" : " not adapting"));
                    Av1LevelsBlock b{txSz, txType, {}};
                    for (int i = 0; i < eob; ++i) {
                        const unsigned r = rng() % 100;
                        int level = r < (dense ? 15u : 55u) ? 0
                                    : r < 75                ? 1
                                    : r < 85                ? 2
                                    : r < 97                ? 3 + int(rng() % 12)
                                                            : 15 + int(rng() % 40);
                        if (i == eob - 1 && level == 0) level = 1 + int(rng() % 4);
                        b.levels.push_back(level);
                    }
                    av1test::StatePtr s = av1test::MakeScreenState(128, 128, 1, false);
                    ASSERT_TRUE(s);
                    s->base_q_idx = s->CurrentQIndex = 100;
                    s->is_inter = 1;
                    s->MiRow = s->MiCol = 0;
                    s->MiSize = Av1LevelsBlockOf(txSz);
                    ASSERT_GE(s->MiSize, 0);
                    av1test::ReadEncodedTile(
                        [&](av1test::SymbolEncoder& e, VAv1CdfContext& c) {
                            Av1LevelsEncode(e, c, b, adapt);
                        },
                        [&](VAv1SymbolDecoder& d) { EXPECT_EQ(VAv1ReadCoeffs(*s, d, 0, 0, 0, txSz), eob); },
                        !adapt);
                    EXPECT_EQ(s->PlaneTxType, txType);
                    // The reader leaves each coefficient dequantised in Dequant (rows of 64).
                    const VAv1Dequantiser dq = VAv1MakeDequantiser(*s, 0, txSz);
                    const int bwl = vav1::Tx_Width_Log2[adj];
                    for (int i = 0; i < eob; ++i) {
                        const int pos = VAv1ScanPosition(txSz, txType, i);
                        const int level = b.levels[size_t(i)];
                        const int32_t expected = VAv1DequantiseLevel(
                            uint32_t(level), i == 0 ? 1 : 0, VAv1PositionQ(dq, pos), dq.dqShift, dq.limit);
                        ASSERT_EQ(s->Dequant[((pos >> bwl) << 6) | (pos & ((1 << bwl) - 1))], expected)
                            << "scan index " << i;
                    }
                }
            }
        }
    }
}
