// Intra prediction of VP8 key frames (RFC 6386 section 12) from the reconstructed, not yet
// filtered planes. Outside the frame the row above reads 127 and the column to the left 129; the
// above-left pixel is 127 in the top row and 129 in the left column below it.
#pragma once

#include <cstdint>

enum VVp8BlockMode : int { kVp8DcPred = 0, kVp8VPred = 1, kVp8HPred = 2, kVp8TmPred = 3, kVp8BPred = 4 };

enum VVp8SubblockMode : int {
    kVp8BDc = 0,
    kVp8BTm = 1,
    kVp8BVe = 2,
    kVp8BHe = 3,
    kVp8BLd = 4,
    kVp8BRd = 5,
    kVp8BVr = 6,
    kVp8BVl = 7,
    kVp8BHd = 8,
    kVp8BHu = 9,
};

// Predicts the size x size block (16 luma, 8 chroma) whose top-left pixel is (x, y) of plane with
// mode 0 DC, 1 V, 2 H or 3 TM; prediction receives size x size bytes, row by row.
void VVp8PredictBlock(const uint8_t* plane, int stride, int x, int y, int size, int mode,
                      uint8_t* prediction);

// Predicts luma subblock (subColumn, subRow) of macroblock (mbX, mbY) in a frame mbw macroblocks
// wide with subblock mode 0-9; prediction receives 16 bytes, row by row.
void VVp8PredictSubblock(const uint8_t* plane, int stride, int mbX, int mbY, int mbw, int subColumn,
                         int subRow, int mode, uint8_t* prediction);
