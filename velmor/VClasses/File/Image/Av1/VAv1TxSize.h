// AV1 transform sizes and types of intra blocks: the block's uniform transform size with its
// depth symbol, the neighbour widths and heights its context uses, the luma transform type of
// each coded transform block, the transform set, and the type a plane's transform block uses.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"

// The current block's transform size into TxSize and InterTxSizes over the block.
void VAv1ReadBlockTxSize(VAv1DecoderState& s, VAv1SymbolDecoder& d);
// TxSize: TX_4X4 for a lossless block, else the largest size split by the coded depth.
void VAv1ReadTxSize(VAv1DecoderState& s, VAv1SymbolDecoder& d, bool allowSelect);
// The transform tree of an intra block copy block from (row, col) in 4x4 units: txfm_split
// decides, down to depth 2, whether txSz splits; each leaf's size goes to InterTxSizes and TxSize.
void VAv1ReadVarTxSize(VAv1DecoderState& s, VAv1SymbolDecoder& d, int row, int col, int txSz, int depth);
// The transform width (in samples) above the unit at (row, col) of the current block.
[[nodiscard]] int VAv1AboveTxWidth(const VAv1DecoderState& s, int row, int col);
// The transform height (in samples) left of the unit at (row, col) of the current block.
[[nodiscard]] int VAv1LeftTxHeight(const VAv1DecoderState& s, int row, int col);
// Reads the luma transform type of the transform block at luma unit (x4, y4), writes it into
// TxTypes over the transform block and returns it.
int VAv1ReadTxType(VAv1DecoderState& s, VAv1SymbolDecoder& d, int x4, int y4, int txSz);
// The transform set of txSz for the current block: 0 (DCT only), 1, 2 or 3.
[[nodiscard]] int VAv1GetTxSet(const VAv1DecoderState& s, int txSz);
// The transform type a transform block of the plane at unit (x4, y4) of that plane uses.
[[nodiscard]] int VAv1PlaneTxType(const VAv1DecoderState& s, int plane, int txSz, int x4, int y4);
