// AV1 intra prediction of one transform block into the frame being decoded: edge preparation from
// the reconstructed neighbours, the DC, directional, smooth, Paeth and recursive filter
// predictors, the intra edge filter and upsampling, and chroma from luma.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

#include <cstdint>

// Predicts the (1 << log2W) x (1 << log2H) block at sample (x, y) of the plane with the mode
// (a luma or chroma intra mode; chroma from luma blocks use VAv1PredictDcCfl).
void VAv1PredictIntra(VAv1DecoderState& s, int plane, int x, int y, bool haveLeft, bool haveAbove,
                      bool haveAboveRight, bool haveBelowLeft, int mode, int log2W, int log2H);
// The value DC prediction gives every sample of the (1 << log2W) x (1 << log2H) block at sample
// (x, y) of the plane.
[[nodiscard]] int32_t VAv1DcPredictionValue(const VAv1DecoderState& s, int plane, int x, int y, bool haveLeft,
                                            bool haveAbove, int log2W, int log2H);
// Chroma from luma of a chroma transform block: dc (its DC prediction's value) plus the scaled luma
// AC of the co-located luma, written in one pass (the block is not read).
void VAv1PredictCfl(VAv1DecoderState& s, int plane, int startX, int startY, int txSz, int32_t dc);
// DC prediction and chroma from luma of a chroma transform block together.
void VAv1PredictDcCfl(VAv1DecoderState& s, int plane, int startX, int startY, bool haveLeft, bool haveAbove,
                      int txSz);
// 1 when the above or left neighbour of the current block (in the plane) uses a smooth mode.
[[nodiscard]] int VAv1EdgeFilterType(const VAv1DecoderState& s, int plane);
// The edge filter strength 0..3 for a w x h block, filter type and angle difference delta.
[[nodiscard]] int VAv1EdgeFilterStrength(int w, int h, int filterType, int delta);
// Filters edge[-1 .. size - 2] (edge points at entry 0 of AboveRow or LeftCol) in place.
void VAv1FilterEdge(int32_t* edge, int size, int strength);
// Doubles the resolution of edge[-1 .. numPx - 1] into edge[-2 .. 2 numPx - 2].
void VAv1UpsampleEdge(int32_t* edge, int numPx, int bitDepth);

// The recursive filter predictor (filter_intra_mode 0..4) of a w x h block (4 to 32 each) into
// pred, from above[-1 .. w - 1] and left[0 .. h - 1]: 4 x 2 cells in raster order, each from
// seven neighbours. VAv1FilterIntraAvx2 gives the same samples with each cell's eight outputs
// side by side, only where VAv1IntraAvx2Usable() is true.
void VAv1FilterIntraPortable(int mode, int bitDepth, const int32_t* above, const int32_t* left, int w, int h,
                             int32_t (*pred)[64]);
[[nodiscard]] bool VAv1IntraAvx2Usable();
void VAv1FilterIntraAvx2(int mode, int bitDepth, const int32_t* above, const int32_t* left, int w, int h,
                         int32_t (*pred)[64]);

// One row of chroma from luma's subsampled luma: l[j] (j < w, 4 to 32) is the sum of the luma
// samples under chroma sample j (columns 2j and 2j + 1 when subX, else column j; of rows a and,
// when b is not null, b) shifted left by scale; returns the row's sum. VAv1CflLumaRowAvx2 does
// the same, only where VAv1IntraAvx2Usable() is true.
int32_t VAv1CflLumaRowPortable(const uint16_t* a, const uint16_t* b, int subX, int w, int scale, int32_t* l);
int32_t VAv1CflLumaRowAvx2(const uint16_t* a, const uint16_t* b, int subX, int w, int scale, int32_t* l);

// Chroma from luma's last step: writes dc + alpha x (L - avg), alpha x (L - avg) rounded away
// from zero in 1/64 units, clipped to the bit depth, to the w x h block at out. L holds the subsampled luma
// (w and h 4 to 32). VAv1CflApplyAvx2 does the same, only where VAv1IntraAvx2Usable() is true.
void VAv1CflApplyPortable(const int32_t (*L)[32], int w, int h, int32_t avg, int alpha, int bitDepth,
                          uint16_t dc, uint16_t* out, int64_t stride);
void VAv1CflApplyAvx2(const int32_t (*L)[32], int w, int h, int32_t avg, int alpha, int bitDepth, uint16_t dc,
                      uint16_t* out, int64_t stride);

// Chroma from luma for a 4:2:0 block of (1 << log2W) x (1 << log2H) (4 to 32 each) whose luma
// (2w x 2h samples from luma) was all decoded: the subsampled luma, its average and the last step
// above in one pass. VAv1Cfl420BlockAvx2 does the same, only where VAv1IntraAvx2Usable() is true.
void VAv1Cfl420BlockPortable(const uint16_t* luma, int64_t lumaStride, int log2W, int log2H, int alpha,
                             int bitDepth, uint16_t dc, uint16_t* out, int64_t stride);
void VAv1Cfl420BlockAvx2(const uint16_t* luma, int64_t lumaStride, int log2W, int log2H, int alpha,
                         int bitDepth, uint16_t dc, uint16_t* out, int64_t stride);

// SMOOTH, SMOOTH_V and SMOOTH_H (mode) of a (1 << log2W) x (1 << log2H) block, and PAETH of a
// w x h one, into pred from above[-1 .. w - 1] and left[0 .. h - 1]. The Avx2 forms give the same
// samples (smooth: every size; Paeth: widths of 8 and more), only where VAv1IntraAvx2Usable() is
// true.
void VAv1PredictSmoothPortable(int mode, const int32_t* above, const int32_t* left, int log2W, int log2H,
                               int32_t (*pred)[64]);
void VAv1PredictSmoothAvx2(int mode, const int32_t* above, const int32_t* left, int log2W, int log2H,
                           int32_t (*pred)[64]);
void VAv1PredictPaethPortable(const int32_t* above, const int32_t* left, int w, int h, int32_t (*pred)[64]);
void VAv1PredictPaethAvx2(const int32_t* above, const int32_t* left, int w, int h, int32_t (*pred)[64]);

// A w x h prediction (w 4 to 64, a power of two) into the frame at out: each value's low 16 bits
// (the predictors give samples within the depth). VAv1FillPredictionAvx2 writes value to every
// sample of the block. The Avx2 forms do the same, only where VAv1IntraAvx2Usable() is true.
void VAv1StorePredictionPortable(const int32_t (*pred)[64], int w, int h, uint16_t* out, int64_t stride);
void VAv1StorePredictionAvx2(const int32_t (*pred)[64], int w, int h, uint16_t* out, int64_t stride);
void VAv1FillPredictionPortable(uint16_t value, int w, int h, uint16_t* out, int64_t stride);
void VAv1FillPredictionAvx2(uint16_t value, int w, int h, uint16_t* out, int64_t stride);
