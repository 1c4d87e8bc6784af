// The AV1 block's residual walk: its transform blocks in decode order (64x64 chunks of 128-wide
// or 128-high blocks, luma then chroma in each), the coefficient read of each, and the marks the
// deblocking filter and intra edge availability read, each transform block predicted and reconstructed in
// turn.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"

// Walks the current block's transform blocks.
void VAv1Residual(VAv1DecoderState& s, VAv1SymbolDecoder& d);
// One transform block of the plane at (baseX + 4x, baseY + 4y) in plane samples; nothing when it
// starts outside the frame's mode-info grid.
void VAv1TransformBlock(VAv1DecoderState& s, VAv1SymbolDecoder& d, int plane, int baseX, int baseY, int txSz,
                        int x, int y);
// The luma transform tree of an intra block copy block over the w x h area at (startX, startY):
// one transform block where InterTxSizes holds a transform at least that large, else halves or
// quarters in turn.
void VAv1TransformTree(VAv1DecoderState& s, VAv1SymbolDecoder& d, int startX, int startY, int w, int h);
// BlockDecoded of the current superblock at the plane's unit (row, col), each -1..34; 0 outside.
[[nodiscard]] int VAv1BlockDecodedAt(const VAv1DecoderState& s, int plane, int row, int col);
