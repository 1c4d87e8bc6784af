// The AV1 in-loop post filters of a decoded frame, in the standard's order: deblocking, CDEF,
// super-resolution and loop restoration.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

#include <cstdint>

// The filter stages, as bits of a mask; tests run a subset to compare each stage on its own.
enum : uint8_t {
    kAv1StageDeblock = 1,
    kAv1StageCdef = 2,
    kAv1StageSuperres = 4,
    kAv1StageRestoration = 8,
    kAv1StagesAll = 15
};

// Runs the stages of the mask that the frame uses. A stage left out leaves its input as its
// output (a CDEF stage left out copies CurrFrame into FilteredFrame). False only when a buffer
// cannot be allocated.
[[nodiscard]] bool VAv1ApplyPostFilters(VAv1DecoderState& s, uint8_t stages = kAv1StagesAll);
