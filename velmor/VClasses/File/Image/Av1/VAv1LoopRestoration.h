// AV1 loop restoration: each restoration unit of the upscaled, CDEF-filtered frame is passed
// through a Wiener or a self-guided filter. Work runs in 4x4 luma areas inside 64-row stripes
// (shifted 8 rows up); rows beyond a stripe are read from the deblocked frame before CDEF.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

#include <cstdint>

// One area to restore: a plane's part of a 4x4 luma block, its restoration unit and the limits
// its source samples are clamped to.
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
// false when an output plane cannot be allocated (FilteredFrame is then left as it was).
[[nodiscard]] bool VAv1LoopRestorationFrame(VAv1DecoderState& s);
// The 7-tap separable Wiener filter of the area's unit, written to out.
void VAv1WienerFilter(const VAv1DecoderState& s, const VAv1LrArea& area, uint16_t* out);
// The self-guided filter of the area's unit: two box filters projected with the unit's weights.
void VAv1SelfGuidedFilter(const VAv1DecoderState& s, const VAv1LrArea& area, uint16_t* out);
// One box filter pass (0: radius r0, every other row; 1: radius r1) of the set over the area;
// flt gets w x h values with a row stride of 4. False when the pass's radius is 0.
[[nodiscard]] bool VAv1BoxFilter(const VAv1DecoderState& s, const VAv1LrArea& area, int set, int pass,
                                 int32_t* flt);
