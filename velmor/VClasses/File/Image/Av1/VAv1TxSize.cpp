/*
 * Settles the transform size of a block and the transform type of its transform blocks, reading
 * symbols through tile CDFs chosen by neighbour contexts. VAv1ReadBlockTxSize fills InterTxSizes
 * by way of a split tree or one uniform size, and the contexts of later units and blocks read that
 * map back. VAv1ReadTxType likewise fills TxTypes, which VAv1PlaneTxType later consults for luma
 * and for inter chroma. Sizes and types therefore have to be read in coding order, and a luma type
 * has to be stored before a plane asks for it.
 */
#include "File/Image/Av1/VAv1TxSize.h"

#include "File/Image/Av1/VAv1Block.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1LookupTables.h"

#include <array>
#include <cstring>

namespace {

// The quantiser index that decides whether a type is coded: the segment's offset applies, the
// block's delta q does not.
[[nodiscard]] int Av1TxTypeQIndex(const VAv1DecoderState& s) {
    // The sum is clamped to 0..255: a base of 250 with an offset of 20 gives 255. VAv1ReadTxType
    // reads no type symbol when the result is 0.
    if (s.segmentation_enabled && s.FeatureEnabled[s.segment_id][kAv1SegLvlAltQ]) {
        const int q = s.base_q_idx + s.FeatureData[s.segment_id][kAv1SegLvlAltQ];
        return q < 0 ? 0 : (q > 255 ? 255 : q);
    }
    return s.base_q_idx;
}

// The inverse type maps of the inter transform sets 1 to 3.
constexpr uint8_t kAv1TxTypeInterInvSet1[16] = {9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 4, 5, 3, 6, 7, 8};
constexpr uint8_t kAv1TxTypeInterInvSet2[12] = {9, 10, 11, 0, 1, 2, 4, 5, 3, 6, 7, 8};
constexpr uint8_t kAv1TxTypeInterInvSet3[2] = {9, 0};
constexpr int kAv1MaxVarTxDepth = 2;

// The transform set of each size, by is_inter and reduced_tx_set: looked up for every transform
// block's type.
constexpr std::array<std::array<std::array<uint8_t, kAv1TxSizesAll>, 2>, 2> kAv1TxSets = [] {
    // Evaluated at compile time from the square sizes just inside and just around each transform.
    // With reduced off, an inter 8x16 has sqr 8x8 and sqrUp 16x16 and gets set 1, 16x16 gets set 2
    // and 16x32 gets set 3. A 16x64 has sqrUp 64x64 and gets set 0 whatever the flags.
    std::array<std::array<std::array<uint8_t, kAv1TxSizesAll>, 2>, 2> sets{};
    for (int inter = 0; inter < 2; ++inter)
        for (int reduced = 0; reduced < 2; ++reduced)
            for (int txSz = 0; txSz < kAv1TxSizesAll; ++txSz) {
                const int sqr = vav1::Tx_Size_Sqr[txSz];
                const int sqrUp = vav1::Tx_Size_Sqr_Up[txSz];
                int set;
                if (sqrUp > kAv1Tx32x32) {
                    set = 0;
                } else if (inter) {
                    set = (reduced || sqrUp == kAv1Tx32x32) ? 3 : (sqr == kAv1Tx16x16 ? 2 : 1);
                } else if (sqrUp == kAv1Tx32x32) {
                    set = 0;
                } else {
                    set = (reduced || sqr == kAv1Tx16x16) ? 2 : 1;
                }
                sets[size_t(inter)][size_t(reduced)][size_t(txSz)] = uint8_t(set);
            }
    return sets;
}();

}  // namespace

// On the block's top row the unit above belongs to another block, so availability counts, and a
// skipped inter neighbour answers with its whole block width. Further down, the unit above lies in
// the current block, and the answer is what VAv1ReadVarTxSize has already stored there.
int VAv1AboveTxWidth(const VAv1DecoderState& s, int row, int col) {
    const int64_t at = int64_t(row - 1) * s.MiStride + col;
    if (row == s.MiRow) {
        if (!s.AvailU) return 64;
        if (s.Skips[at] && s.IsInters[at]) return 4 * vav1::Num_4x4_Blocks_Wide[s.MiSizes[at]];
    }
    return vav1::Tx_Width[s.InterTxSizes[at]];
}

// The same rule turned to the left edge: the neighbour block counts only in the block's first
// column, and units further right read sizes stored earlier for this block.
int VAv1LeftTxHeight(const VAv1DecoderState& s, int row, int col) {
    const int64_t at = int64_t(row) * s.MiStride + col - 1;
    if (col == s.MiCol) {
        if (!s.AvailL) return 64;
        if (s.Skips[at] && s.IsInters[at]) return 4 * vav1::Num_4x4_Blocks_High[s.MiSizes[at]];
    }
    return vav1::Tx_Height[s.InterTxSizes[at]];
}

void VAv1ReadTxSize(VAv1DecoderState& s, VAv1SymbolDecoder& d, bool allowSelect) {
    if (s.Lossless) {
        s.TxSize = kAv1Tx4x4;
        return;
    }
    const int maxRect = vav1::Max_Tx_Size_Rect[s.MiSize];
    const int maxDepth = vav1::Max_Tx_Depth[s.MiSize];
    s.TxSize = maxRect;
    // No symbol is read in these cases, so TxSize stays at the largest size for the block.
    if (s.MiSize <= kAv1Block4x4 || !allowSelect || s.TxMode != kAv1TxModeSelect) return;
    const int64_t stride = s.MiStride;
    const int64_t at = s.MiRow * stride + s.MiCol;
    int aboveW = 0;
    // An inter neighbour counts with its full block width whether or not it was skipped, unlike in
    // VAv1AboveTxWidth. A missing neighbour leaves 0 here, not that method's 64, and so adds
    // nothing to ctx.
    if (s.AvailU && s.IsInters[at - stride]) {
        aboveW = 4 * vav1::Num_4x4_Blocks_Wide[s.MiSizes[at - stride]];
    } else if (s.AvailU) {
        aboveW = VAv1AboveTxWidth(s, s.MiRow, s.MiCol);
    }
    int leftH = 0;
    if (s.AvailL && s.IsInters[at - 1]) {
        leftH = 4 * vav1::Num_4x4_Blocks_High[s.MiSizes[at - 1]];
    } else if (s.AvailL) {
        leftH = VAv1LeftTxHeight(s, s.MiRow, s.MiCol);
    }
    // ctx is 0 to 2: one point for each side whose neighbour is at least as large as this block's
    // largest transform.
    const int ctx = (aboveW >= vav1::Tx_Width[maxRect]) + (leftH >= vav1::Tx_Height[maxRect]);
    VAv1CdfContext& c = *s.TileCdfs;
    int depth;
    // Blocks that can split more than once code a depth of 0 to 2, the others 0 or 1. For a 64x64
    // block a depth of 2 takes TxSize from 64x64 through 32x32 to 16x16.
    if (maxDepth > 1) {
        uint16_t* cdf =
            maxDepth == 4 ? c.Tx64x64Cdf[ctx] : (maxDepth == 3 ? c.Tx32x32Cdf[ctx] : c.Tx16x16Cdf[ctx]);
        depth = VAv1ReadSymbolOf<3>(d, cdf);
    } else {
        depth = VAv1ReadSymbolOf<2>(d, c.Tx8x8Cdf[ctx]);
    }
    for (int i = 0; i < depth; ++i) s.TxSize = vav1::Split_Tx_Size[s.TxSize];
}

void VAv1ReadVarTxSize(VAv1DecoderState& s, VAv1SymbolDecoder& d, int row, int col, int txSz, int depth) {
    // Units that start outside the frame carry no symbol; reading one here would put the decoder
    // out of step with the stream.
    if (row >= s.MiRows || col >= s.MiCols) return;
    int split = 0;
    if (txSz != kAv1Tx4x4 && depth != kAv1MaxVarTxDepth) {
        const int above = VAv1AboveTxWidth(s, row, col) < vav1::Tx_Width[txSz];
        const int left = VAv1LeftTxHeight(s, row, col) < vav1::Tx_Height[txSz];
        const int bw = 4 * vav1::Num_4x4_Blocks_Wide[s.MiSize];
        const int bh = 4 * vav1::Num_4x4_Blocks_High[s.MiSize];
        int size = bw > bh ? bw : bh;
        if (size > 64) size = 64;
        // The square transform of that side: 4 -> TX_4X4 .. 64 -> TX_64X64.
        int maxTxSz = 0;
        while ((4 << maxTxSz) < size) ++maxTxSz;
        // For a 32x32 block maxTxSz is 3, so the 32x32 root uses contexts 6 to 8 and its 16x16
        // children 9 to 11, the last step being above + left.
        const int ctx = (vav1::Tx_Size_Sqr_Up[txSz] != maxTxSz) * 3 + (4 - maxTxSz) * 6 + above + left;
        split = VAv1ReadSymbolOf<2>(d, s.TileCdfs->TxfmSplitCdf[ctx]);
    }
    const int w4 = vav1::Tx_Width[txSz] >> 2;
    const int h4 = vav1::Tx_Height[txSz] >> 2;
    if (split) {
        const int sub = vav1::Split_Tx_Size[txSz];
        const int stepW = vav1::Tx_Width[sub] >> 2;
        const int stepH = vav1::Tx_Height[sub] >> 2;
        // The parts go row by row, left to right, because each part's context reads the sizes that
        // earlier parts left in InterTxSizes.
        for (int i = 0; i < h4; i += stepH)
            for (int j = 0; j < w4; j += stepW) VAv1ReadVarTxSize(s, d, row + i, col + j, sub, depth + 1);
        return;
    }
    // A leaf fills all the units it covers, so the next leaf finds its neighbour's size at
    // whichever unit it looks. TxSize ends up as the last leaf read.
    VAv1FillUnits(s.InterTxSizes + int64_t(row) * s.MiStride + col, s.MiStride, uint8_t(txSz), w4, h4);
    s.TxSize = txSz;
}

void VAv1ReadBlockTxSize(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    const int bw4 = vav1::Num_4x4_Blocks_Wide[s.MiSize];
    const int bh4 = vav1::Num_4x4_Blocks_High[s.MiSize];
    // Only intra block copy blocks code a transform tree.
    if (s.TxMode == kAv1TxModeSelect && s.MiSize > kAv1Block4x4 && s.is_inter && !s.skip && !s.Lossless) {
        // Large blocks hold several trees: a 128x128 block has a largest transform of 64x64, so
        // both steps are 16 units and four trees are read.
        const int maxTxSz = vav1::Max_Tx_Size_Rect[s.MiSize];
        const int txW4 = vav1::Tx_Width[maxTxSz] >> 2;
        const int txH4 = vav1::Tx_Height[maxTxSz] >> 2;
        for (int row = s.MiRow; row < s.MiRow + bh4; row += txH4)
            for (int col = s.MiCol; col < s.MiCol + bw4; col += txW4)
                VAv1ReadVarTxSize(s, d, row, col, maxTxSz, 0);
        return;
    }
    // A skipped inter block may not select a size and takes the largest one without a symbol. The
    // size is still stored over the block, because later neighbours use it for their contexts.
    VAv1ReadTxSize(s, d, !s.skip || !s.is_inter);
    VAv1FillUnits(s.InterTxSizes + int64_t(s.MiRow) * s.MiStride + s.MiCol, s.MiStride, uint8_t(s.TxSize),
                  bw4, bh4);
}

int VAv1GetTxSet(const VAv1DecoderState& s, int txSz) {
    return kAv1TxSets[s.is_inter ? 1 : 0][s.reduced_tx_set ? 1 : 0][txSz];
}

int VAv1ReadTxType(VAv1DecoderState& s, VAv1SymbolDecoder& d, int x4, int y4, int txSz) {
    // Set 0 or a quantiser index of 0 means that no symbol is present, and the type stays DCT_DCT.
    // Otherwise the symbol is an index into the inverse map of its set, and the array size in
    // VAv1ReadSymbolOf has to match that map's length.
    const int set = VAv1GetTxSet(s, txSz);
    int txType = kAv1DctDct;
    if (set > 0 && Av1TxTypeQIndex(s) > 0) {
        const int sqr = vav1::Tx_Size_Sqr[txSz];
        // With filter intra the CDF is picked by the direction that stands for the filter mode,
        // not by YMode.
        const int intraDir =
            s.use_filter_intra ? vav1::Filter_Intra_Mode_To_Intra_Dir[s.filter_intra_mode] : s.YMode;
        VAv1CdfContext& c = *s.TileCdfs;
        if (s.is_inter) {
            if (set == 1) {
                txType = kAv1TxTypeInterInvSet1[VAv1ReadSymbolOf<16>(d, c.InterTxTypeSet1Cdf[sqr])];
            } else if (set == 2) {
                txType = kAv1TxTypeInterInvSet2[VAv1ReadSymbolOf<12>(d, c.InterTxTypeSet2Cdf)];
            } else {
                txType = kAv1TxTypeInterInvSet3[VAv1ReadSymbolOf<2>(d, c.InterTxTypeSet3Cdf[sqr])];
            }
        } else if (set == 1) {
            txType =
                vav1::Tx_Type_Intra_Inv_Set1[VAv1ReadSymbolOf<7>(d, c.IntraTxTypeSet1Cdf[sqr][intraDir])];
        } else {
            txType =
                vav1::Tx_Type_Intra_Inv_Set2[VAv1ReadSymbolOf<5>(d, c.IntraTxTypeSet2Cdf[sqr][intraDir])];
        }
    }
    // The type is stored even when nothing was read, so that VAv1PlaneTxType doesn't pick up the
    // type of an earlier block.
    const int w4 = vav1::Tx_Width[txSz] >> 2;
    const int h4 = vav1::Tx_Height[txSz] >> 2;
    VAv1FillUnits(s.TxTypes + int64_t(y4) * s.MiStride + x4, s.MiStride, uint8_t(txType), w4, h4);
    return txType;
}

int VAv1PlaneTxType(const VAv1DecoderState& s, int plane, int txSz, int x4, int y4) {
    if (s.Lossless || vav1::Tx_Size_Sqr_Up[txSz] > kAv1Tx32x32) return kAv1DctDct;
    const int set = VAv1GetTxSet(s, txSz);
    if (plane == 0) return s.TxTypes[int64_t(y4) * s.MiStride + x4];
    int txType;
    if (s.is_inter) {
        // Inter chroma borrows the luma type at the matching position. Rounding can land before
        // the block: with MiCol 5 and horizontal subsampling, x4 = 2 gives bx = 4, which is raised
        // to 5 so that the lookup stays within the current block.
        const int bx = x4 << s.seq.subsampling_x;
        const int by = y4 << s.seq.subsampling_y;
        txType = s.TxTypes[int64_t(by > s.MiRow ? by : s.MiRow) * s.MiStride + (bx > s.MiCol ? bx : s.MiCol)];
    } else {
        txType = vav1::Mode_To_Txfm[s.UVMode];
    }
    // The type was chosen for a luma size or a chroma mode, and the set of this transform size may
    // not contain it; DCT_DCT then takes its place.
    const bool inSet =
        s.is_inter ? vav1::Tx_Type_In_Set_Inter[set][txType] : vav1::Tx_Type_In_Set_Intra[set][txType];
    if (!inSet) return kAv1DctDct;
    return txType;
}
