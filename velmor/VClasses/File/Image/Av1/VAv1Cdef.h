// The AV1 constrained directional enhancement filter: each 8x8 luma block (and its chroma) of the
// deblocked frame is smoothed along its dominant direction, reading CurrFrame and writing
// FilteredFrame.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

// Fills FilteredFrame from CurrFrame: a plain copy when CDEF is not in effect, else the filtered
// blocks. Does nothing when FilteredFrame does not exist.
void VAv1CdefFrame(VAv1DecoderState& s);
// The dominant direction (0..7) of the 8x8 luma block at MI position (miRow, miCol) and the
// variance of the block along it.
void VAv1CdefDirection(const VAv1DecoderState& s, int miRow, int miCol, int& direction, int& variance);
// Filters the plane's part of the 8x8 luma block at (miRow, miCol) into FilteredFrame.
void VAv1CdefFilter(VAv1DecoderState& s, int plane, int miRow, int miCol, int priStr, int secStr, int damping,
                    int direction);
