// Vector forms of the JPEG encoder's inner steps. Each gives exactly the result of the portable
// code it stands for and runs only where the processor has the extension (VCpuHasFeature).
#pragma once

#include <cstdint>

// Whether VJpegForwardDctAvx2 and VJpegQuantizeAvx2 may run on this processor.
bool VJpegForwardDctAvx2Usable();
// VJpegForwardDct of the 8 x 8 samples at samples (rows stride bytes apart), in 32-bit lanes:
// the accurate integer DCT's intermediates stay within 32 bits for 8-bit samples. The
// coefficients go to out in natural order. Only where VJpegForwardDctAvx2Usable() is true.
void VJpegForwardDctAvx2(const uint8_t* samples, int64_t stride, int16_t out[64]);
// VJpegQuantizeBlock in natural order as q = sign(c) * (((|c| + half) * multiplier) >> 20) with
// multiplier = ceil(2^20 / d) and half = d / 2 for entries d of 1..255: exact while |c| + half
// stays below 2^12 (then n * d < 2^20 and n * multiplier < 2^32). False, with out unspecified,
// when a coefficient is larger; the caller then quantises the portable way.
bool VJpegQuantizeAvx2(const int16_t coef[64], const uint32_t multiplier[64], const uint32_t half[64],
                       int32_t out[64]);
// The 4:2:0 colour conversion of JFIF (T.871) in 16-bit fixed point for squares 0 .. count - 1
// (count a multiple of 8) of the RGBA rows a and b: the Y of pixels 0 .. 2 count - 1 of each row to
// ya and yb, and per 2 x 2 square the rounded mean of its four Cb and Cr samples to cb and cr.
void VJpegConvertSquaresAvx2(const uint8_t* a, const uint8_t* b, int32_t count, uint8_t* ya, uint8_t* yb,
                             uint8_t* cb, uint8_t* cr);
