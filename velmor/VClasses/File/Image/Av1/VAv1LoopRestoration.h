// AV1 loop restoration: each restoration unit of the upscaled, CDEF-filtered frame is passed
// through a Wiener or a self-guided filter. Work runs inside 64-row stripes (shifted 8 rows up),
// one unit's columns of a stripe at a time; rows beyond a stripe are read from the deblocked frame
// before CDEF.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

#include <cstdint>

// One area to restore: the columns x .. x + w - 1 and rows y .. y + h - 1 of a plane that lie in
// one restoration unit and one stripe, and the limits its source samples are clamped to.
struct VAv1LrArea {
    int plane;
    int64_t unit;  // unitRow x LrUnitCols + unitCol
    int x;
    int y;
    int w;
    int h;
    int planeEndX;
    int planeEndY;
    int stripeStartY;
    int stripeEndY;
};

// Restores every plane that uses restoration, in place in FilteredFrame; false when the work
// buffer cannot be allocated (FilteredFrame is then left as it was).
[[nodiscard]] bool VAv1LoopRestorationFrame(VAv1DecoderState& s);
// Copies from CurrFrame into planes (laid out as CurrFrame) every row restoration reads beyond a
// stripe: the two rows either side of each stripe boundary. The rest of planes is not written.
void VAv1LrCopyStripeEdges(const VAv1DecoderState& s, uint16_t* const planes[3]);

// The Wiener filter's two passes over one row, the reference forms in 32 bits. The horizontal
// pass: w values of the 7-tap filter over line (w + 6 samples), rounded by round0 and clamped to
// -offset .. limit - offset. The vertical pass: w samples of the filter down seven rows (rows,
// rows + stride, ...), rounded by round1 and clamped to 0 .. maxSample.
void VAv1WienerRowPortable(const int32_t* line, int w, const int* filter, int round0, int offset, int limit,
                           int32_t* row);
void VAv1WienerColumnPortable(const int32_t* rows, int64_t stride, int w, const int* filter, int round1,
                              int maxSample, uint16_t* out);
// The passes the decoder runs, with samples and intermediates in 16 bits: the same values as the
// 32-bit passes for samples of at most 12 bits and the coded coefficient ranges at every depth
// (the bounds are worked out next to the AVX2 forms). The AVX2 row pass takes symmetric filters
// only (every coded one is). The AVX2 forms value for value, only where VAv1WienerAvx2Usable()
// is true (the name covers every restoration kernel's AVX2 form).
bool VAv1WienerAvx2Usable();
void VAv1WienerRow16Portable(const uint16_t* line, int w, const int* filter, int round0, int offset,
                             int limit, int16_t* row);
void VAv1WienerColumn16Portable(const int16_t* rows, int64_t stride, int w, const int* filter, int round1,
                                int maxSample, uint16_t* out);
void VAv1WienerRow16Avx2(const uint16_t* line, int w, const int* filter, int round0, int offset, int limit,
                         int16_t* row);
void VAv1WienerColumn16Avx2(const int16_t* rows, int64_t stride, int w, const int* filter, int round1,
                            int maxSample, uint16_t* out);

// One row of the self-guided filter's box statistics (AV1 7.17.3): for each of count positions j
// (at most kAv1BoxMaxCount), the box of columns j .. j + 2r of the 2r + 1 rows src, src +
// srcStride, ... gives A[j] (a2) and B[j] (the rounded b2). The AVX2 form may read up to 7
// entries past column count + 2r - 1 of each row (and ignores them).
inline constexpr int kAv1BoxMaxCount = 402;
struct VAv1BoxSums {
    const int32_t* src = nullptr;
    int64_t srcStride = 0;
    int count = 0;
    int r = 1;
    int bitDepth = 8;
    int32_t scale = 0;
    int32_t oneOverN = 0;
    int32_t* A = nullptr;
    int32_t* B = nullptr;
};
void VAv1BoxSumsPortable(const VAv1BoxSums& b);
// The filtered values of one row: flt[j] (j < w) from A and B around column j + 1 of rows A,
// A + stride and A + 2 stride (the rows above, at and below the sample) and the sample frame[j].
// kind: the radius-1 pass (all three rows), or the radius-2 pass on a row whose A and B lie in
// the outer rows only, or in the middle row only.
inline constexpr int kAv1BoxThreeRows = 0;
inline constexpr int kAv1BoxOuterRows = 1;
inline constexpr int kAv1BoxMiddleRow = 2;
void VAv1BoxOutputPortable(const int32_t* A, const int32_t* B, int64_t stride, const uint16_t* frame, int w,
                           int kind, int32_t* flt);
// The self-guided projection of one row of w samples: frame[j] with the two box filters' values
// (flt0 / flt1; null for a pass of radius 0) weighted by w0, w1 and 128 - w0 - w1, clipped to the
// bit depth, into out.
void VAv1SgrProjectPortable(const uint16_t* frame, const int32_t* flt0, const int32_t* flt1, int w, int w0,
                            int w1, int bitDepth, uint16_t* out);
// The same in AVX2, value for value; only where VAv1WienerAvx2Usable() is true.
void VAv1SgrProjectAvx2(const uint16_t* frame, const int32_t* flt0, const int32_t* flt1, int w, int w0,
                        int w1, int bitDepth, uint16_t* out);
void VAv1BoxSumsAvx2(const VAv1BoxSums& b);
void VAv1BoxOutputAvx2(const int32_t* A, const int32_t* B, int64_t stride, const uint16_t* frame, int w,
                       int kind, int32_t* flt);
