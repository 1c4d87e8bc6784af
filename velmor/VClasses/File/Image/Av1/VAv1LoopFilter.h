// The AV1 deblocking filter: every transform edge of the reconstruction is smoothed in place,
// vertical edges of a plane before its horizontal ones, with a strength taken from the frame's
// levels, the block's loop-filter deltas and its segment.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

// Deblocks CurrFrame; does nothing for lossless frames, intra block copy frames or when both
// luma levels are 0.
void VAv1LoopFilterFrame(VAv1DecoderState& s);
// Filters the four samples of the edge at the left (pass 0) or top (pass 1) of the 4x4 unit at
// luma MI position (miRow, miCol) in the plane.
void VAv1EdgeLoopFilter(VAv1DecoderState& s, int plane, int pass, int miRow, int miCol);
// Filters across the edge at plane sample (x, y) in the direction (dx, dy): the mask and flatness
// tests pick the narrow, 6-, 8- or 16-tap filter, at most filterSize wide.
void VAv1SampleFilter(VAv1DecoderState& s, int x, int y, int plane, int limit, int blimit, int thresh, int dx,
                      int dy, int filterSize);

// The four positions of one edge segment at q (the first sample past the edge; positions a row
// apart for a vertical edge, a column apart for a horizontal one, rows stride samples apart):
// VAv1EdgeFilterPortable is the per-sample filter above, VAv1EdgeFilterAvx2 the same with the
// four positions side by side (only where VAv1LoopFilterAvx2Usable()). A horizontal edge reads
// and writes back the rows 4 (filterSize 16: 8) either side; a vertical one the 8 (16) samples
// around the edge in each of its four rows.
void VAv1EdgeFilterPortable(uint16_t* q, int64_t stride, bool verticalEdge, int bitDepth, bool chroma,
                            int limit, int blimit, int thresh, int filterSize);
void VAv1EdgeFilterAvx2(uint16_t* q, int64_t stride, bool verticalEdge, int bitDepth, bool chroma, int limit,
                        int blimit, int thresh, int filterSize);
[[nodiscard]] bool VAv1LoopFilterAvx2Usable();

// Two segments of one edge next to each other (the second four positions further along: q + 4
// stride for a vertical edge, q + 4 for a horizontal one), each with its own limits and filter
// size; the segments of one pass never share a sample, so filtering them together equals
// filtering them in turn. VAv1EdgeFilterPairAvx2 puts the eight positions side by side.
struct VAv1LfEdgeParams {
    int limit = 0;
    int blimit = 0;
    int thresh = 0;
    int filterSize = 4;
};
void VAv1EdgeFilterPairPortable(uint16_t* q, int64_t stride, bool verticalEdge, int bitDepth, bool chroma,
                                const VAv1LfEdgeParams& first, const VAv1LfEdgeParams& second);
void VAv1EdgeFilterPairAvx2(uint16_t* q, int64_t stride, bool verticalEdge, int bitDepth, bool chroma,
                            const VAv1LfEdgeParams& first, const VAv1LfEdgeParams& second);

// Four segments of one vertical edge one below the other (q, then 4, 8 and 12 rows further down),
// each with its own limits and filter size; VAv1EdgeFilterQuadAvx2 puts the sixteen positions
// side by side (two 8x8 transposes per 256-bit register).
void VAv1EdgeFilterQuadPortable(uint16_t* q, int64_t stride, int bitDepth, bool chroma,
                                const VAv1LfEdgeParams (&segments)[4]);
void VAv1EdgeFilterQuadAvx2(uint16_t* q, int64_t stride, int bitDepth, bool chroma,
                            const VAv1LfEdgeParams (&segments)[4]);

// One edge segment the frame walk filters: its first sample past the edge and its limits.
struct VAv1LfEdge {
    uint16_t* q = nullptr;
    VAv1LfEdgeParams params;
};
// The segments of one pass (0 vertical, 1 horizontal) along luma MI row miRow of the plane (for
// chroma a multiple of the vertical subsampling step, as the frame walk visits them), in
// the order the frame walk meets them, into out (at most capacity); returns how many. perUnit
// picks the reference walk that works out every 4x4 unit on its own instead of the row walk the
// frame filter uses.
int VAv1LoopFilterRowEdges(const VAv1DecoderState& s, int plane, int pass, int miRow, bool perUnit,
                           VAv1LfEdge* out, int capacity);
