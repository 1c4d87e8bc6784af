// The JPEG 8x8 integer transforms (the Loeffler-Ligtenberg-Moschytz factorisation in 13-bit
// fixed point, the common accurate integer DCT), quantisation, and the process-wide YCbCr-to-RGB and sample
// range-limit tables (JFIF, ITU-T T.871), built once on first use.
#pragma once

#include <cstdint>

// In place: samples 0..255 in natural order become DCT coefficients at their true T.81 scale.
void VJpegForwardDct(int16_t block[64]);
// In place, natural order; entries below 1 count as 1; rounds to nearest, halves away from 0.
void VJpegQuantizeBlock(int16_t block[64], const int32_t table[64]);
// In place: dequantised coefficients (natural order) become samples 0..255. Does nothing for a
// null block or when the range-limit table cannot be built.
void VJpegInverseDct(int16_t block[64]);
// The decoders' form: coefficients (natural order) times quant (natural order), samples written
// to out with the given stride; rangeLimitCentered from VJpegRangeLimitCentered.
void VJpegInverseDctTo(const int16_t coef[64], const int32_t quant[64], uint8_t* out, int32_t stride,
                       const uint8_t* rangeLimitCentered);
// The same block reduced to size x size samples (size 4, 2 or 1; other sizes do nothing): the
// size-point inverse DCT of the lowest size x size coefficients, which is the 8-point transform's
// cosine basis sampled at the centres of size x size cells. Size 1 is the block's mean (its DC).
void VJpegInverseDctReducedTo(const int16_t coef[64], const int32_t quant[64], uint8_t* out, int32_t stride,
                              int32_t size);

void VJpegInitColorTables();
void VJpegInitRangeLimit();
const uint8_t* VJpegRangeLimit();
const uint8_t* VJpegRangeLimitCentered();
// R | G << 8 | B << 16, or 0 when a table is missing.
uint32_t VJpegYccToRgb(int32_t y, int32_t cb, int32_t cr);

struct VJpegColorTables {
    const int32_t* crR;
    const int32_t* cbB;
    const int32_t* crG;
    const int32_t* cbG;
};
// The four colour tables (building them first); false when they cannot be built.
[[nodiscard]] bool VJpegGetColorTables(VJpegColorTables& out);
