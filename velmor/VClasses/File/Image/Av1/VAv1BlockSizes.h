// The AV1 block decoder's named values (block sizes, transform sizes and types, modes) under the
// standard's numbering, and the tile test that block neighbours use.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

enum : int {
    kAv1Block4x4 = 0,
    kAv1Block8x8 = 3,
    kAv1Block16x16 = 6,
    kAv1Block32x32 = 9,
    kAv1Block64x64 = 12,
    kAv1Block128x128 = 15,
    kAv1BlockSizes = 22,
    kAv1BlockInvalid = 22,
};

enum : int {
    kAv1Tx4x4 = 0,
    kAv1Tx8x8 = 1,
    kAv1Tx16x16 = 2,
    kAv1Tx32x32 = 3,
    kAv1Tx64x64 = 4,
    kAv1Tx8x16 = 7,
    kAv1Tx16x32 = 9,
    kAv1Tx32x16 = 10,
    kAv1Tx32x64 = 11,
    kAv1Tx64x32 = 12,
    kAv1Tx16x64 = 17,
    kAv1Tx64x16 = 18,
    kAv1TxSizesAll = 19,
};

enum : int {
    kAv1DctDct = 0,
    kAv1AdstDct = 1,
    kAv1DctAdst = 2,
    kAv1AdstAdst = 3,
    kAv1FlipadstDct = 4,
    kAv1DctFlipadst = 5,
    kAv1FlipadstFlipadst = 6,
    kAv1AdstFlipadst = 7,
    kAv1FlipadstAdst = 8,
    kAv1Idtx = 9,
    kAv1VDct = 10,
    kAv1HDct = 11,
    kAv1VAdst = 12,
    kAv1HAdst = 13,
    kAv1VFlipadst = 14,
    kAv1HFlipadst = 15,
};

enum : int { kAv1TxClass2D = 0, kAv1TxClassHoriz = 1, kAv1TxClassVert = 2 };

enum : int {
    kAv1DcPred = 0,
    kAv1VPred = 1,
    kAv1HPred = 2,
    kAv1D67Pred = 8,
    kAv1SmoothPred = 9,
    kAv1SmoothVPred = 10,
    kAv1SmoothHPred = 11,
    kAv1PaethPred = 12,
    kAv1UvCflPred = 13,
};

// SEG_LVL_ALT_Q and SEG_LVL_SKIP.
enum : int { kAv1SegLvlAltQ = 0, kAv1SegLvlSkip = 6 };

// Whether the MI position lies inside the current tile.
[[nodiscard]] inline bool VAv1IsInsideTile(const VAv1DecoderState& s, int miRow, int miCol) {
    return miCol >= s.MiColStart && miCol < s.MiColEnd && miRow >= s.MiRowStart && miRow < s.MiRowEnd;
}

// The transform class of a transform type: vertical-only, horizontal-only or two-dimensional.
[[nodiscard]] inline int VAv1TxClass(int txType) {
    if (txType == kAv1VDct || txType == kAv1VAdst || txType == kAv1VFlipadst) return kAv1TxClassVert;
    if (txType == kAv1HDct || txType == kAv1HAdst || txType == kAv1HFlipadst) return kAv1TxClassHoriz;
    return kAv1TxClass2D;
}
