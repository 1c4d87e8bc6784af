// The AV1 constrained directional enhancement filter: each 8x8 luma block (and its chroma) of the
// deblocked frame is smoothed along its dominant direction, reading CurrFrame and writing
// FilteredFrame.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

// Fills FilteredFrame from CurrFrame: a plain copy when CDEF is not in effect, else the filtered
// blocks. Does nothing when FilteredFrame does not exist.
void VAv1CdefFrame(VAv1DecoderState& s);
// The same filter written over CurrFrame itself (FilteredFrame untouched): CurrFrame then holds
// what VAv1CdefFrame would give FilteredFrame. Does nothing when CDEF is not in effect; false
// when its band buffers cannot be allocated (CurrFrame is then left as it was).
[[nodiscard]] bool VAv1CdefFrameInPlace(VAv1DecoderState& s);
// True when the frame uses CDEF (not lossless, no intra block copy, enabled in the sequence).
[[nodiscard]] bool VAv1CdefInEffect(const VAv1DecoderState& s);
// The dominant direction (0..7) of the 8x8 luma block at MI position (miRow, miCol) and the
// variance of the block along it.
void VAv1CdefDirection(const VAv1DecoderState& s, int miRow, int miCol, int& direction, int& variance);
// Filters the plane's part of the 8x8 luma block at (miRow, miCol) into FilteredFrame.
void VAv1CdefFilter(VAv1DecoderState& s, int plane, int miRow, int miCol, int priStr, int secStr, int damping,
                    int direction);

// One area's filter: w x h samples at src (w a multiple of 4, h 4 or 8; wider than 8 for blocks
// side by side that share their parameters), whose taps up to two samples away all read either a
// frame sample or kAv1CdefUnavailable (outside the frame), written to dst.
inline constexpr uint16_t kAv1CdefUnavailable = 30000;
struct VAv1CdefBlock {
    const uint16_t* src = nullptr;
    int64_t srcStride = 0;
    uint16_t* dst = nullptr;
    int64_t dstStride = 0;
    int w = 8, h = 8;
    int priStr = 0, secStr = 0, damping = 3, direction = 0, coeffShift = 0;
    // False when every tap reads a frame sample (none is kAv1CdefUnavailable): the vector path
    // then skips the marking tests.
    bool edges = true;
};
void VAv1CdefBlockPortable(const VAv1CdefBlock& b);
// The same in AVX2, sample for sample; only where VAv1CdefAvx2Usable() is true.
bool VAv1CdefAvx2Usable();
void VAv1CdefBlockAvx2(const VAv1CdefBlock& b);
// The direction search of the 8x8 block of luma samples at samples (rows stride apart), each
// sample shifted right by shift (BitDepth - 8); the AVX2 form gives the same direction and
// variance, only where VAv1CdefAvx2Usable() is true.
void VAv1CdefDirectionPortable(const uint16_t* samples, int64_t stride, int shift, int& direction,
                               int& variance);
void VAv1CdefDirectionAvx2(const uint16_t* samples, int64_t stride, int shift, int& direction, int& variance);
