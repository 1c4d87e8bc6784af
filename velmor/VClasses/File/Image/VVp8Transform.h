// The inverse transforms of VP8 (RFC 6386 sections 14.3 and 14.4): the 4x4 DCT of every residual
// block and the Walsh-Hadamard transform that carries the luma DC values of a macroblock without
// subblock prediction.
#pragma once

#include <cstdint>

// coefficients: 16 dequantised values in raster order; residual: the 16 residual values. False when a
// value on the way, rounding included, left the 16-bit range. No encoder's residual gets there, only
// hostile coefficients do, and decoders that compute in 16-bit lanes wrap such values where this one
// keeps them whole: the pixels of the block are then this decoder's own.
[[nodiscard]] bool VVp8InverseDct(const int16_t* coefficients, int16_t* residual);

// coefficients: the 16 dequantised Y2 values; output: the 16 luma DC values, output[i] for block i.
void VVp8InverseWht(const int16_t* coefficients, int16_t* output);
