// AV1 intra block copy: a block of a screen-content frame copies already decoded samples of the
// same frame. Its vector is coded as a difference to a vector predicted from the neighbouring
// copy blocks (the spatial part of the standard's reference vector search, with whole-sample
// rounding), and the copy runs the bilinear block prediction on the frame before any filter.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"

#include <cstdint>

inline constexpr int kAv1MaxRefMvStack = 8;

// The reference vectors found for one block, heaviest first after sorting.
struct VAv1MvStack {
    int16_t mv[kAv1MaxRefMvStack][2];  // row, column in 1/8 samples
    int32_t weight[kAv1MaxRefMvStack];
    int NumMvFound = 0;
};

// Builds the stack, predicts the vector, reads the difference and leaves the block's Mv.
void VAv1ReadIntraBcMode(VAv1DecoderState& s, VAv1SymbolDecoder& d);
// The candidates of the row deltaRow units above (or column deltaCol units left of) the block.
void VAv1ScanRow(VAv1MvStack& stack, const VAv1DecoderState& s, int deltaRow);
void VAv1ScanCol(VAv1MvStack& stack, const VAv1DecoderState& s, int deltaCol);
// One candidate unit: its vector rounded to whole samples joins the stack or adds weight to the
// equal entry; units of blocks without a vector add nothing.
void VAv1AddMvCandidate(VAv1MvStack& stack, const VAv1DecoderState& s, int row, int col, int weight);
// One signed vector difference component (0 row, 1 column) of MV context ctx, in 1/8 samples.
[[nodiscard]] int VAv1ReadMvComponent(VAv1DecoderState& s, VAv1SymbolDecoder& d, int ctx, int comp);
// Predicts every plane of the current intra block copy block from its Mv.
void VAv1PredictIntraBcBlock(VAv1DecoderState& s);
// The w x h area of a plane at (x, y) in samples, copied from Mv away with the bilinear filter,
// reference positions clamped to the decoded mode-info area.
void VAv1BlockCopyPredict(VAv1DecoderState& s, int plane, int x, int y, int w, int h);

// Test-only tallies since the process started: intra block copy blocks, and those whose chroma
// was predicted at a half-sample position.
[[nodiscard]] uint64_t VAv1IntraBcBlocksForTesting();
[[nodiscard]] uint64_t VAv1IntraBcHalfSampleChromaForTesting();
