// AV1 loop restoration: each restoration unit of the upscaled, CDEF-filtered frame is passed
// through a Wiener or a self-guided filter. Work runs inside 64-row stripes (shifted 8 rows up),
// one unit's columns of a stripe at a time; rows beyond a stripe are read from the deblocked frame
// before CDEF.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

#include <cstdint>

// One area to restore: the columns x .. x + w - 1 and rows y .. y + h - 1 of a plane that lie in
// one restoration unit and one stripe, and the limits its source samples are clamped to.
struct VAv1LrArea {
    int plane;
    int64_t unit;  // unitRow x LrUnitCols + unitCol
    int x;
    int y;
    int w;
    int h;
    int planeEndX;
    int planeEndY;
    int stripeStartY;
    int stripeEndY;
};

// Restores every plane that uses restoration into new planes that then replace FilteredFrame;
// false when an output plane or a work buffer cannot be allocated (FilteredFrame is then left as
// it was).
[[nodiscard]] bool VAv1LoopRestorationFrame(VAv1DecoderState& s);

// The Wiener filter's two passes over one row. The horizontal pass: w values of the 7-tap filter
// over line (w + 6 samples), rounded by round0 and clamped to -offset .. limit - offset. The
// vertical pass: w samples of the filter down seven rows (rows, rows + stride, ...),
// rounded by round1 and clamped to 0 .. maxSample.
void VAv1WienerRowPortable(const int32_t* line, int w, const int* filter, int round0, int offset, int limit,
                           int32_t* row);
void VAv1WienerColumnPortable(const int32_t* rows, int64_t stride, int w, const int* filter, int round1,
                              int maxSample, uint16_t* out);
// The same in AVX2, value for value; only where VAv1WienerAvx2Usable() is true.
bool VAv1WienerAvx2Usable();
void VAv1WienerRowAvx2(const int32_t* line, int w, const int* filter, int round0, int offset, int limit,
                       int32_t* row);
void VAv1WienerColumnAvx2(const int32_t* rows, int64_t stride, int w, const int* filter, int round1,
                          int maxSample, uint16_t* out);
