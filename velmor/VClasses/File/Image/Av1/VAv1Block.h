// One AV1 block of an intra frame: its mode info (segment, skip, CDEF index, quantiser and
// loop-filter deltas, luma and chroma modes with angle deltas, chroma-from-luma alphas, filter
// intra), its transform size, its residual walk, and the per-unit maps later blocks read.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"

// Decodes the block of size subSize at (miRow, miCol); a size code above 21 reads nothing.
void VAv1DecodeBlock(VAv1DecoderState& s, VAv1SymbolDecoder& d, int miRow, int miCol, int subSize);
// The mode info of the current block, left in the state's block fields.
void VAv1ReadIntraFrameModeInfo(VAv1DecoderState& s, VAv1SymbolDecoder& d);
// segment_id from its prediction by the neighbours, clamped to 0..LastActiveSegId; with skip
// already set the prediction is taken without reading.
void VAv1ReadSegmentId(VAv1DecoderState& s, VAv1SymbolDecoder& d);
// The block's loop-filter deltas (one, two or four values), accumulated into DeltaLF.
void VAv1ReadDeltaLf(VAv1DecoderState& s, VAv1SymbolDecoder& d);
// Zeroes the coefficient contexts of every plane over the block's span (chroma with HasChroma).
void VAv1ResetBlockContext(VAv1DecoderState& s, int bw4, int bh4);
