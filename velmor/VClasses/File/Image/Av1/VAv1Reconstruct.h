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

// The dequantisation of n coefficients with one q (no quantiser matrix): |coeff| x q keeps its low
// 24 bits (the same in 32-bit as in 64-bit arithmetic, as coefficients stay below 2^21), is divided
// by 2^dqShift, takes the coefficient's sign and is clamped to -limit .. limit - 1.
// VAv1DequantiseRow takes the AVX2 path where the processor has it.
void VAv1DequantiseRowPortable(const int32_t* coeffs, uint32_t q, int dqShift, int32_t limit, int n,
                               int32_t* out);
void VAv1DequantiseRow(const int32_t* coeffs, uint32_t q, int dqShift, int32_t limit, int n, int32_t* out);
// Adds w residuals (4, 8 or a multiple of 16) to the predicted samples at out, clipped to
// 0 .. maxSample. VAv1AddResidualRow takes the AVX2 path where the processor has it.
void VAv1AddResidualRowPortable(uint16_t* out, const int32_t* res, int w, int32_t maxSample);
void VAv1AddResidualRow(uint16_t* out, const int32_t* res, int w, int32_t maxSample);
