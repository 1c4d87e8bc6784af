// AV1 reconstruction of one coded transform block: the dequantisation the coefficient reader
// applies (quantiser lookups, quantiser matrices), the inverse transform and the addition of the
// residual to the predicted samples, read flipped for the flipped transform types.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

// The quantiser index of the current block (delta q and the segment's ALT_Q feature applied).
[[nodiscard]] int VAv1BlockQIndex(const VAv1DecoderState& s);
// Reconstructs the transform block of size txSz at sample (startX, startY) of the plane from the
// state's Dequant (as the coefficient reader leaves it: DequantRows rows) and PlaneTxType.
void VAv1Reconstruct(VAv1DecoderState& s, int plane, int startX, int startY, int txSz);

// A block's dequantisation (AV1 7.12.3), applied by the coefficient reader to each nonzero
// coefficient as its sign is read: dcQ and acQ are the plane's quantisers, matrix the quantiser
// matrix by coefficient position (null without one), dqShift the divisor 1, 2 or 4 as a shift and
// limit 2^(BitDepth + 7), the bound of the clamp.
struct VAv1Dequantiser {
    uint32_t dcQ = 0;
    uint32_t acQ = 0;
    const uint8_t* matrix = nullptr;
    int dqShift = 0;
    int32_t limit = 0;
};
// The dequantisation of the transform block of size txSz of the plane, for the current block's
// quantiser index and the state's PlaneTxType.
[[nodiscard]] VAv1Dequantiser VAv1MakeDequantiser(const VAv1DecoderState& s, int plane, int txSz);
// The quantiser of coefficient position pos (0 is DC): with a matrix, dcQ or acQ times the
// matrix entry in 1/32 steps, rounded.
[[nodiscard]] inline uint32_t VAv1PositionQ(const VAv1Dequantiser& dq, int pos) {
    const uint32_t q = pos == 0 ? dq.dcQ : dq.acQ;
    return dq.matrix ? (q * dq.matrix[pos] + 16) >> 5 : q;
}
// One dequantised coefficient from its level (below 2^20), sign bit (0 or 1) and quantiser: of
// level x q only the low 24 bits count (conforming streams never reach them; 32-bit arithmetic
// keeps the same bits), divided by 2^dqShift, signed and clamped to -limit .. limit - 1.
[[nodiscard, gnu::always_inline]] inline int32_t VAv1DequantiseLevel(uint32_t level, uint32_t sign,
                                                                     uint32_t q, int dqShift, int32_t limit) {
    const uint32_t magnitude = ((level * q) & 0xFFFFFFu) >> dqShift;
    const uint32_t cap = uint32_t(limit) - 1 + sign;  // a negative value may reach -limit
    const int32_t bounded = int32_t(magnitude < cap ? magnitude : cap);
    const int32_t negative = -int32_t(sign);
    return (bounded ^ negative) - negative;
}
// Adds the h rows (an even count) of w residuals (4, 8 or a multiple of 16; row stride 64) to the
// predicted samples at out (row stride stride, which may be negative), clipped to 0 .. maxSample.
// VAv1AddResidualBlock takes the AVX2 path where the processor has it.
void VAv1AddResidualBlockPortable(uint16_t* out, int64_t stride, const int32_t* res, int w, int h,
                                  int32_t maxSample);
void VAv1AddResidualBlock(uint16_t* out, int64_t stride, const int32_t* res, int w, int h, int32_t maxSample);
