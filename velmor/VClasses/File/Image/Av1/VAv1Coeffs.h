// AV1 coefficient reading: the coefficients of one transform block, dequantised into the state's
// Dequant array (DequantRows rows), with the all-zero, base-level, range and DC-sign contexts, the
// scans, the Golomb remainder and the above and left coefficient contexts later transform blocks
// use.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"

// Reads the transform block of size txSz at (startX, startY) in samples of the plane; returns its
// end of block, 0 when it has no coefficients. A block with coefficients leaves them dequantised
// in Dequant's first DequantRows rows for VAv1Reconstruct.
[[nodiscard]] int VAv1ReadCoeffs(VAv1DecoderState& s, VAv1SymbolDecoder& d, int plane, int startX, int startY,
                                 int txSz);
// The all_zero context (0..12) of the transform block at unit (x4, y4) of the plane.
[[nodiscard]] int VAv1AllZeroContext(const VAv1DecoderState& s, int plane, int x4, int y4, int txSz);
// The coeff_base context (0..41) of the coefficient at pos, from the levels already in quant.
[[nodiscard]] int VAv1CoeffBaseContext(const int32_t* quant, int txSz, int txType, int pos);
// The coeff_br context (0..20) of the coefficient at pos.
[[nodiscard]] int VAv1CoeffBrContext(const int32_t* quant, int txSz, int txType, int pos);
// The dc_sign context (0..2) from the DC signs above and left of the transform block.
[[nodiscard]] int VAv1DcSignContext(const VAv1DecoderState& s, int plane, int x4, int y4, int w4, int h4);
// The coefficient position of scan index c for a transform of size txSz and type txType.
[[nodiscard]] int VAv1ScanPosition(int txSz, int txType, int c);
// The largest position (an entry's low 10 bits) among the first count (1..1024) entries of the
// coefficient reader's list of nonzero levels; the level in each entry's top bits and any entry
// past count are ignored. The array must hold count rounded up to eight entries.
[[nodiscard]] int VAv1LargestCoeffPosition(const uint16_t* list, int count);
