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
