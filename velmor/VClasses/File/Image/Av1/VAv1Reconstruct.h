// AV1 reconstruction of one coded transform block: dequantisation of its coefficients (quantiser
// lookups, quantiser matrices), the inverse transform and the addition of the residual to the
// predicted samples, read flipped for the flipped transform types.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

// The quantiser index of the current block (delta q and the segment's ALT_Q feature applied).
[[nodiscard]] int VAv1BlockQIndex(const VAv1DecoderState& s);
// Reconstructs the transform block of size txSz at sample (startX, startY) of the plane from the
// state's Quant and PlaneTxType.
void VAv1Reconstruct(VAv1DecoderState& s, int plane, int startX, int startY, int txSz);
