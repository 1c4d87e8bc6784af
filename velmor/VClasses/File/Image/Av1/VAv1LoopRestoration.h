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
