// One AV1 block of an intra frame: its mode info (segment, skip, CDEF index, quantiser and
// loop-filter deltas, luma and chroma modes with angle deltas, chroma-from-luma alphas, filter
// intra), its transform size, its residual walk, and the per-unit maps later blocks read.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"

#include <cstring>

template <int W> inline void VAv1FillUnitsOf(uint8_t* first, int64_t stride, uint8_t value, int h4) {
    for (int y = 0; y < h4; ++y, first += stride) std::memset(first, value, W);
}

// Sets a w4 x h4 area of a per-4x4 map (stride bytes a row) to value. A block or transform is
// 1 to 32 units wide, a power of two: each width is a fixed-size store per row, where a memset
// call of a variable size cost more than the few bytes it wrote (most blocks are 1 to 4 units).
inline void VAv1FillUnits(uint8_t* first, int64_t stride, uint8_t value, int w4, int h4) {
    switch (w4) {
    case 1: VAv1FillUnitsOf<1>(first, stride, value, h4); break;
    case 2: VAv1FillUnitsOf<2>(first, stride, value, h4); break;
    case 4: VAv1FillUnitsOf<4>(first, stride, value, h4); break;
    case 8: VAv1FillUnitsOf<8>(first, stride, value, h4); break;
    case 16: VAv1FillUnitsOf<16>(first, stride, value, h4); break;
    case 32: VAv1FillUnitsOf<32>(first, stride, value, h4); break;
    default:
        for (int y = 0; y < h4; ++y, first += stride) std::memset(first, value, size_t(w4 > 0 ? w4 : 0));
        break;
    }
}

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
