// The AV1 decoder's adaptive CDFs: every CDF array a tile reads symbols through, in one flat block
// that is copied wholesale at tile starts and at the frame end. A CDF of N symbols is stored as its
// N cumulative values (the last one 32768) followed by its adaptation counter (0 to 32). Arrays
// keep the standard's names and dimensions; the coefficient arrays (TxbSkipCdf to CoeffBrCdf) hold
// the set of one quantiser context.
#pragma once

#include <cstdint>

struct VAv1CdfContext {
    uint16_t IntraFrameYModeCdf[5][5][14];
    uint16_t UVModeCflNotAllowedCdf[13][14];
    uint16_t UVModeCflAllowedCdf[13][15];
    uint16_t AngleDeltaCdf[8][8];
    uint16_t IntrabcCdf[3];
    uint16_t PartitionW8Cdf[4][5];
    uint16_t PartitionW16Cdf[4][11];
    uint16_t PartitionW32Cdf[4][11];
    uint16_t PartitionW64Cdf[4][11];
    uint16_t PartitionW128Cdf[4][9];
    uint16_t Tx8x8Cdf[3][3];
    uint16_t Tx16x16Cdf[3][4];
    uint16_t Tx32x32Cdf[3][4];
    uint16_t Tx64x64Cdf[3][4];
    uint16_t TxfmSplitCdf[21][3];
    uint16_t FilterIntraModeCdf[6];
    uint16_t FilterIntraCdf[22][3];
    uint16_t SegmentIdCdf[3][9];
    uint16_t SegmentIdPredictedCdf[3][3];
    // Motion vector CDFs (read by intra block copy): [MV context][component]...
    uint16_t MvJointCdf[2][5];
    uint16_t MvSignCdf[2][2][3];
    uint16_t MvClassCdf[2][2][12];
    uint16_t MvClass0BitCdf[2][2][3];
    uint16_t MvBitCdf[2][2][10][3];
    uint16_t MvClass0FrCdf[2][2][2][5];
    uint16_t MvFrCdf[2][2][5];
    uint16_t MvClass0HpCdf[2][2][3];
    uint16_t MvHpCdf[2][2][3];
    uint16_t PaletteYSizeCdf[7][8];
    uint16_t PaletteUVSizeCdf[7][8];
    uint16_t PaletteSize2YColorCdf[5][3];
    uint16_t PaletteSize3YColorCdf[5][4];
    uint16_t PaletteSize4YColorCdf[5][5];
    uint16_t PaletteSize5YColorCdf[5][6];
    uint16_t PaletteSize6YColorCdf[5][7];
    uint16_t PaletteSize7YColorCdf[5][8];
    uint16_t PaletteSize8YColorCdf[5][9];
    uint16_t PaletteSize2UVColorCdf[5][3];
    uint16_t PaletteSize3UVColorCdf[5][4];
    uint16_t PaletteSize4UVColorCdf[5][5];
    uint16_t PaletteSize5UVColorCdf[5][6];
    uint16_t PaletteSize6UVColorCdf[5][7];
    uint16_t PaletteSize7UVColorCdf[5][8];
    uint16_t PaletteSize8UVColorCdf[5][9];
    uint16_t PaletteYModeCdf[7][3][3];
    uint16_t PaletteUVModeCdf[2][3];
    uint16_t DeltaQCdf[5];
    uint16_t DeltaLFCdf[5];
    uint16_t DeltaLFMultiCdf[4][5];
    uint16_t IntraTxTypeSet1Cdf[2][13][8];
    uint16_t IntraTxTypeSet2Cdf[3][13][6];
    uint16_t InterTxTypeSet1Cdf[2][17];
    uint16_t InterTxTypeSet2Cdf[13];
    uint16_t InterTxTypeSet3Cdf[4][3];
    uint16_t CflSignCdf[9];
    uint16_t CflAlphaCdf[6][17];
    uint16_t UseWienerCdf[3];
    uint16_t UseSgrprojCdf[3];
    uint16_t RestorationTypeCdf[4];
    uint16_t SkipCdf[3][3];
    // Coefficient CDFs.
    uint16_t TxbSkipCdf[5][13][3];
    uint16_t EobPt16Cdf[2][2][6];
    uint16_t EobPt32Cdf[2][2][7];
    uint16_t EobPt64Cdf[2][2][8];
    uint16_t EobPt128Cdf[2][2][9];
    uint16_t EobPt256Cdf[2][2][10];
    uint16_t EobPt512Cdf[2][11];
    uint16_t EobPt1024Cdf[2][12];
    uint16_t EobExtraCdf[5][2][9][3];
    uint16_t DcSignCdf[2][3][3];
    uint16_t CoeffBaseEobCdf[5][2][4][4];
    uint16_t CoeffBaseCdf[5][2][42][5];
    // Transform-size contexts 4x4 to 32x32 only: coeff_br never uses a larger one.
    uint16_t CoeffBrCdf[4][2][21][5];
};

static_assert(sizeof(VAv1CdfContext) == 13070, "the CDF block is copied and allocated by this size");

// Loads the default CDFs; the coefficient arrays come from the default set of base_q_idx's
// quantiser context (0 up to 20, 1 up to 60, 2 up to 120, 3 above).
void VAv1InitDefaultCdfs(VAv1CdfContext& cdfs, int baseQIdx);
