/*
 * Predicts intra blocks into the current frame. VAv1PredictIntra picks the method: plain DC fills
 * the block directly, while the other modes copy the neighbouring samples into 32-bit edge arrays,
 * run one predictor into a scratch block and store that as 16-bit samples. Chroma from luma adds
 * scaled luma detail to a DC value, so the luma it covers must already be in the frame. The
 * kernels come in a portable and an AVX2 form that must agree sample for sample; without x86 the
 * AVX2 names forward to the portable code.
 */
#include "File/Image/Av1/VAv1PredictIntra.h"

#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1ReconTables.h"

#include <cstdlib>
#include <cstring>

namespace {

// Edge arrays run from index -kAv1EdgeBefore; they hold w + h entries (at most 128), twice that
// after upsampling small blocks, and the filter's one extra entry.
constexpr int kAv1EdgeBefore = 16;
constexpr int kAv1EdgeSize = kAv1EdgeBefore + 2 * 128 + 16;

// Clamps to 0 .. 2^bitDepth - 1, so 300 becomes 255 at 8 bits.
[[nodiscard]] inline int32_t Av1Clip1(int64_t v, int bitDepth) {
    const int64_t hi = (int64_t(1) << bitDepth) - 1;
    return int32_t(v < 0 ? 0 : (v > hi ? hi : v));
}

// Divides by 2^n with halves rounded up. n must be at least 1, since the bias is 1 << (n - 1).
[[nodiscard]] inline int32_t Av1PredRound2(int64_t v, int n) {
    return int32_t((v + (int64_t(1) << (n - 1))) >> n);
}

// The same rounding in 32 bits, for the weighted sums of the smooth and directional predictors:
// samples of at most 12 bits times weights summing to at most 512 stay far inside the range, and
// 32-bit lanes let the compiler vectorise the loops.
[[nodiscard]] inline int32_t Av1PredRound2(int32_t v, int n) { return (v + (1 << (n - 1))) >> n; }

// Rounds the magnitude and puts the sign back, so halves go away from zero: -24 with n = 4 gives
// -2, where Av1PredRound2 alone would give -1.
[[nodiscard]] inline int32_t Av1PredRound2Signed(int64_t v, int n) {
    return v >= 0 ? Av1PredRound2(v, n) : -Av1PredRound2(-v, n);
}

// v / (w + h) for the sides of a transform block (equal, or one 2 or 4 times the other): the
// shorter side's shift, then a division by 2, 3 or 5 as a multiply by the rounded-up inverse,
// exact for every 32-bit v (floor(floor(v / a) / b) = floor(v / ab)).
[[nodiscard]] inline int32_t Av1DivideBySides(uint32_t v, int log2W, int log2H) {
    const int shorter = log2W < log2H ? log2W : log2H;
    const int ratio = log2W < log2H ? log2H - log2W : log2W - log2H;
    const uint32_t q = v >> shorter;
    // After the shift by the shorter side, w + h leaves a factor of 1 + 1 = 2, 1 + 2 = 3 or 1 + 4
    // = 5. For 8 x 16 and v = 240 the shift gives 30 and the division by 3 gives 10, which is 240
    // / 24.
    if (ratio == 0) return int32_t(q >> 1);
    if (ratio == 1) return int32_t((uint64_t(q) * 0xAAAAAAABu) >> 33);
    return int32_t((uint64_t(q) * 0xCCCCCCCDu) >> 34);
}

// DC prediction's value from the sums of the edges it has (w above, h left).
[[nodiscard]] inline int32_t Av1DcAverage(int64_t aboveSum, int64_t leftSum, bool haveLeft, bool haveAbove,
                                          int log2W, int log2H, int bitDepth) {
    const int w = 1 << log2W;
    const int h = 1 << log2H;
    // Half the sample count is added before the division, so the mean rounds to nearest: 4 x 4
    // edges summing to 804 give (804 + 4) / 8 = 101.
    if (haveLeft && haveAbove)
        return Av1DivideBySides(uint32_t(aboveSum + leftSum + ((w + h) >> 1)), log2W, log2H);
    if (haveLeft) return Av1Clip1((leftSum + (h >> 1)) >> log2H, bitDepth);
    if (haveAbove) return Av1Clip1((aboveSum + (w >> 1)) >> log2W, bitDepth);
    // Without any neighbour the block takes the middle of the range, 128 at 8 bits.
    return 1 << (bitDepth - 1);
}

[[nodiscard]] const uint8_t* Av1SmoothWeights(int log2Size) {
    switch (log2Size) {
    case 2: return vav1::Sm_Weights_Tx_4x4;
    case 3: return vav1::Sm_Weights_Tx_8x8;
    case 4: return vav1::Sm_Weights_Tx_16x16;
    case 5: return vav1::Sm_Weights_Tx_32x32;
    default: return vav1::Sm_Weights_Tx_64x64;
    }
}

// delta is the distance in degrees from the edge's own axis. Only directions less than 40 degrees
// away qualify, and only small blocks: 8 x 8 at delta 9 is upsampled with filter type 0 (16 <= 16)
// but not with type 1 (16 > 8).
[[nodiscard]] bool Av1UseUpsample(int w, int h, int filterType, int delta) {
    const int d = std::abs(delta);
    if (d <= 0 || d >= 40) return false;
    return filterType == 0 ? w + h <= 16 : w + h <= 8;
}

// For chroma an inter neighbour counts as not smooth, whatever UVModes holds there. Row and column
// are not checked, so the caller must know that the neighbour is available.
[[nodiscard]] bool Av1IsSmoothAt(const VAv1DecoderState& s, int row, int col, int plane) {
    const int64_t at = int64_t(row) * s.MiStride + col;
    int mode;
    if (plane == 0) {
        mode = s.YModes[at];
    } else {
        if (s.IsInters[at]) return false;
        mode = s.UVModes[at];
    }
    return mode == kAv1SmoothPred || mode == kAv1SmoothVPred || mode == kAv1SmoothHPred;
}

// Projects each sample along the prediction angle onto an edge and interpolates between the two
// nearest edge samples in steps of 1/32. Angles below 90 use the above edge, angles over 180 the
// left edge, and those between use whichever of the two the projection lands on. The edges are
// modified in place beforehand: corner, smoothing, then upsampling. Each of these works on the
// result of the one before, so their order is part of the result.
void Av1PredictDirectional(const VAv1DecoderState& s, int plane, int x, int y, bool haveLeft, bool haveAbove,
                           int mode, int w, int h, int maxX, int maxY, int32_t* above, int32_t* left,
                           int32_t (*pred)[64]) {
    const int angleDelta = plane == 0 ? s.AngleDeltaY : s.AngleDeltaUV;
    // A delta step is 3 degrees: a base angle of 90 with delta -2 gives 84 and takes the path for
    // angles below 90.
    const int pAngle = vav1::Mode_To_Angle[mode] + angleDelta * 3;
    int upsampleAbove = 0;
    int upsampleLeft = 0;
    if (s.seq.enable_intra_edge_filter) {
        const int filterType = VAv1EdgeFilterType(s, plane);
        if (pAngle != 90 && pAngle != 180) {
            if (pAngle > 90 && pAngle < 180 && w + h >= 24) {
                // The corner becomes a 5, 6, 5 weighting of left, itself and above: 100, 116, 100
                // give (500 + 696 + 500 + 8) >> 4 = 106. This must precede the edge filters, which
                // overwrite above[0] and left[0], and both copies must change because either edge
                // may be read at index -1.
                const int32_t corner =
                    Av1PredRound2(int64_t(left[0]) * 5 + int64_t(above[-1]) * 6 + int64_t(above[0]) * 5, 4);
                above[-1] = corner;
                left[-1] = corner;
            }
            if (haveAbove) {
                const int strength = VAv1EdgeFilterStrength(w, h, filterType, pAngle - 90);
                // Counts the samples worth filtering: the columns up to the frame's edge at most,
                // the h samples above right only when the angle reaches them, and one for the
                // corner at index -1.
                const int numPx = (w < maxX - x + 1 ? w : maxX - x + 1) + (pAngle < 90 ? h : 0) + 1;
                VAv1FilterEdge(above, numPx, strength);
            }
            if (haveLeft) {
                const int strength = VAv1EdgeFilterStrength(w, h, filterType, pAngle - 180);
                // The same count with the axes swapped: the w samples below left matter only past
                // 180 degrees.
                const int numPx = (h < maxY - y + 1 ? h : maxY - y + 1) + (pAngle > 180 ? w : 0) + 1;
                VAv1FilterEdge(left, numPx, strength);
            }
        }
        // At exactly 90 or 180 degrees one delta is 0 and the other is 90 away, and both are
        // refused, so the plain copies below read edges at their normal spacing.
        upsampleAbove = Av1UseUpsample(w, h, filterType, pAngle - 90);
        if (upsampleAbove) VAv1UpsampleEdge(above, w + (pAngle < 90 ? h : 0), s.seq.BitDepth);
        upsampleLeft = Av1UseUpsample(w, h, filterType, pAngle - 180);
        if (upsampleLeft) VAv1UpsampleEdge(left, h + (pAngle > 180 ? w : 0), s.seq.BitDepth);
    }
    if (pAngle == 90) {
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) pred[i][j] = above[j];
        return;
    }
    if (pAngle == 180) {
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; j += 4)
                for (int k = 0; k < 4; ++k) pred[i][j + k] = left[i];
        return;
    }
    // Below 90 degrees the projection moves dx / 64 samples to the right per row. At 45 degrees dx
    // is 64, so row 0 has shift 0 and base j + 1, and pred[0][j] is simply above[j + 1]. With
    // upsampling, base counts half samples, hence the extra shifts.
    if (pAngle < 90) {
        const int dx = vav1::Dr_Intra_Derivative[pAngle];
        const int maxBaseX = (w + h - 1) << upsampleAbove;
        for (int i = 0; i < h; ++i) {
            const int idx = (i + 1) * dx;
            const int shift = ((idx << upsampleAbove) >> 1) & 0x1F;
            for (int j = 0; j < w; ++j) {
                const int base = (idx >> (6 - upsampleAbove)) + (j << upsampleAbove);
                // The bound keeps base + 1 at or below maxBaseX, the last entry that was filled:
                // 15 for an 8 x 8 block, 30 once upsampled. Beyond it the last sample repeats.
                pred[i][j] = base < maxBaseX
                                 ? Av1PredRound2(above[base] * (32 - shift) + above[base + 1] * shift, 5)
                                 : above[maxBaseX];
            }
        }
        return;
    }
    if (pAngle < 180) {
        const int dx = vav1::Dr_Intra_Derivative[180 - pAngle];
        const int dy = vav1::Dr_Intra_Derivative[pAngle - 90];
        for (int i = 0; i < h; ++i) {
            for (int j = 0; j < w; ++j) {
                // idx is the position on the above edge in 1/64 samples, negative to the left of
                // column 0. Down to the corner the above edge still serves; further left the
                // position is worked out again on the left edge. At 135 degrees sample (0, 0) has
                // base -1 and takes the corner, while row 1, column 0 has base -2 and falls to
                // left[0].
                int idx = (j << 6) - (i + 1) * dx;
                int base = idx >> (6 - upsampleAbove);
                if (base >= -(1 << upsampleAbove)) {
                    // idx can be negative here, so it is multiplied rather than shifted left; the
                    // mask then still yields a fraction from 0 to 31.
                    const int shift = ((idx * (1 << upsampleAbove)) >> 1) & 0x1F;
                    pred[i][j] = Av1PredRound2(above[base] * (32 - shift) + above[base + 1] * shift, 5);
                } else {
                    idx = (i << 6) - (j + 1) * dy;
                    base = idx >> (6 - upsampleLeft);
                    const int shift = ((idx * (1 << upsampleLeft)) >> 1) & 0x1F;
                    pred[i][j] = Av1PredRound2(left[base] * (32 - shift) + left[base + 1] * shift, 5);
                }
            }
        }
        return;
    }
    // Mirrors the first zone on the left edge. Position and fraction depend on the column alone,
    // so columns form the outer loop. At 225 degrees dy is 64 and column 0 becomes left[i + 1].
    const int dy = vav1::Dr_Intra_Derivative[270 - pAngle];
    // Past the end of the left edge its last sample repeats, as the above edge's does in zone 1.
    const int maxBaseY = (w + h - 1) << upsampleLeft;
    for (int j = 0; j < w; ++j) {
        const int idx = (j + 1) * dy;
        const int shift = ((idx << upsampleLeft) >> 1) & 0x1F;
        for (int i = 0; i < h; ++i) {
            const int base = (idx >> (6 - upsampleLeft)) + (i << upsampleLeft);
            pred[i][j] = base < maxBaseY
                             ? Av1PredRound2(left[base] * (32 - shift) + left[base + 1] * shift, 5)
                             : left[maxBaseY];
        }
    }
}

}  // namespace

// Works in cells of 4 x 2 samples, each computed from seven neighbours: the corner, four samples
// above and two to the left. Cells away from the block's top and left edges take neighbours from
// pred itself, so they must be done row by row and left to right.
void VAv1FilterIntraPortable(int mode, int bitDepth, const int32_t* above, const int32_t* left, int w, int h,
                             int32_t (*pred)[64]) {
    for (int i2 = 0; i2 < (h >> 1); ++i2) {
        for (int j4 = 0; j4 < (w >> 2); ++j4) {
            int32_t p[7];
            for (int i = 0; i < 7; ++i) {
                if (i < 5) {
                    // In the first row of cells, i = 0 of the first cell reads above[-1], the
                    // corner. In later rows the first cell has no column to its left in pred, so
                    // its corner comes from the left edge: i2 = 1 uses left[1].
                    if (i2 == 0) p[i] = above[(j4 << 2) + i - 1];
                    else if (j4 == 0 && i == 0) p[i] = left[(i2 << 1) - 1];
                    else p[i] = pred[(i2 << 1) - 1][(j4 << 2) + i - 1];
                } else {
                    p[i] = j4 == 0 ? left[(i2 << 1) + i - 5] : pred[(i2 << 1) + i - 5][(j4 << 2) - 1];
                }
            }
            for (int i1 = 0; i1 < 2; ++i1) {
                for (int j1 = 0; j1 < 4; ++j1) {
                    const int8_t* taps = vav1::Intra_Filter_Taps[mode][(i1 << 2) + j1];
                    int64_t pr = 0;
                    for (int i = 0; i < 7; ++i) pr += int64_t(taps[i]) * p[i];
                    // The clip belongs to each sample, not to the finished block, because later
                    // cells use the clipped value as a neighbour.
                    pred[(i2 << 1) + i1][(j4 << 2) + j1] = Av1Clip1(Av1PredRound2Signed(pr, 4), bitDepth);
                }
            }
        }
    }
}

// Sums the luma samples under each chroma sample and scales them to eight times their mean,
// whatever the subsampling: 4:2:0 adds four samples and doubles, 4:2:2 adds two and multiplies by
// 4, 4:4:4 takes one and multiplies by 8. b is the second luma row, or null without vertical
// subsampling. The returned row sum feeds the block average.
int32_t VAv1CflLumaRowPortable(const uint16_t* a, const uint16_t* b, int subX, int w, int scale, int32_t* l) {
    int32_t rowSum = 0;
    for (int j = 0; j < w; ++j) {
        int32_t t = 0;
        for (int dx = 0; dx <= subX; ++dx) t += a[(j << subX) + dx] + (b ? b[(j << subX) + dx] : 0);
        l[j] = t << scale;
        rowSum += l[j];
    }
    return rowSum;
}

// Adds alpha times each luma value's distance from the average to the DC value. L carries three
// fractional bits and alpha another three, which the shift by 6 removes: alpha 8 and luma 10 above
// average (80 in L) give 640, and (640 + 32) >> 6 = 10.
void VAv1CflApplyPortable(const int32_t (*L)[32], int w, int h, int32_t avg, int alpha, int bitDepth,
                          uint16_t dc, uint16_t* out, int64_t stride) {
    const int32_t maxSample = (1 << bitDepth) - 1;
    for (int i = 0; i < h; ++i) {
        uint16_t* o = out + i * stride;
        for (int j = 0; j < w; ++j) {
            // |alpha| <= 16 and |L - avg| < 2^15: the product fits 32 bits.
            const int32_t v = alpha * (L[i][j] - avg);
            // Rounds the magnitude on both sides of zero: v = 96 gives 128 >> 6 = 2 and v = -96
            // gives -2.
            const int32_t scaled = v >= 0 ? (v + 32) >> 6 : -((32 - v) >> 6);
            const int32_t sample = int32_t(dc) + scaled;
            o[j] = uint16_t(sample < 0 ? 0 : (sample > maxSample ? maxSample : sample));
        }
    }
}

namespace {

// Chroma from luma of a whole 4:2:0 block row by row, with the given row and last-step kernels.
template <auto LumaRow, auto Apply>
void Av1Cfl420ByRows(const uint16_t* luma, int64_t lumaStride, int log2W, int log2H, int alpha, int bitDepth,
                     uint16_t dc, uint16_t* out, int64_t stride) {
    const int w = 1 << log2W;
    const int h = 1 << log2H;
    // The average needs the whole block, so all rows are reduced and kept here before the first
    // output sample is written. The array limits blocks to 32 x 32, for which the sum of values up
    // to 8 x 4095 stays below 2^25 and fits 32 bits.
    int32_t L[32][32];
    int32_t sum = 0;
    for (int i = 0; i < h; ++i) {
        const uint16_t* a = luma + int64_t(2 * i) * lumaStride;
        sum += LumaRow(a, a + lumaStride, 1, w, 1, L[i]);
    }
    Apply(L, w, h, Av1PredRound2(sum, log2W + log2H), alpha, bitDepth, dc, out, stride);
}

}  // namespace

void VAv1Cfl420BlockPortable(const uint16_t* luma, int64_t lumaStride, int log2W, int log2H, int alpha,
                             int bitDepth, uint16_t dc, uint16_t* out, int64_t stride) {
    Av1Cfl420ByRows<VAv1CflLumaRowPortable, VAv1CflApplyPortable>(luma, lumaStride, log2W, log2H, alpha,
                                                                  bitDepth, dc, out, stride);
}

// wy blends the sample above with the bottom left one, wx the sample on the left with the top
// right one. Each pair of weights sums to 256, so one direction needs a shift of 8 and both
// together a shift of 9. With weight 128, samples 200 and 100 give (25600 + 12800 + 128) >> 8 =
// 150.
void VAv1PredictSmoothPortable(int mode, const int32_t* above, const int32_t* left, int log2W, int log2H,
                               int32_t (*pred)[64]) {
    const int w = 1 << log2W;
    const int h = 1 << log2H;
    const uint8_t* wx = Av1SmoothWeights(log2W);
    const uint8_t* wy = Av1SmoothWeights(log2H);
    if (mode == kAv1SmoothPred) {
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j)
                pred[i][j] = Av1PredRound2(wy[i] * above[j] + (256 - wy[i]) * left[h - 1] + wx[j] * left[i] +
                                               (256 - wx[j]) * above[w - 1],
                                           9);
    } else if (mode == kAv1SmoothVPred) {
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j)
                pred[i][j] = Av1PredRound2(wy[i] * above[j] + (256 - wy[i]) * left[h - 1], 8);
    } else {
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j)
                pred[i][j] = Av1PredRound2(wx[j] * left[i] + (256 - wx[j]) * above[w - 1], 8);
    }
}

// Chooses the neighbour nearest to above + left - corner, preferring left and then above on ties.
// Above 120, left 100 and corner 110 give a base of 110 with distances 10, 10 and 0, so the corner
// wins.
void VAv1PredictPaethPortable(const int32_t* above, const int32_t* left, int w, int h, int32_t (*pred)[64]) {
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            const int32_t base = above[j] + left[i] - above[-1];
            const int32_t pLeft = std::abs(base - left[i]);
            const int32_t pTop = std::abs(base - above[j]);
            const int32_t pTopLeft = std::abs(base - above[-1]);
            if (pLeft <= pTop && pLeft <= pTopLeft) pred[i][j] = left[i];
            else if (pTop <= pTopLeft) pred[i][j] = above[j];
            else pred[i][j] = above[-1];
        }
    }
}

void VAv1StorePredictionPortable(const int32_t (*pred)[64], int w, int h, uint16_t* out, int64_t stride) {
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) out[i * stride + j] = uint16_t(pred[i][j]);
}

void VAv1FillPredictionPortable(uint16_t value, int w, int h, uint16_t* out, int64_t stride) {
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) out[i * stride + j] = value;
}

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VAV1_INTRA_AVX2 1
#endif

// The vector kernels below start on a cache line (aligned(64)), so their loops keep the same
// placement whatever code is linked before them: between two placements of unchanged kernels a
// 1080p decode moved by about 2 %.

bool VAv1IntraAvx2Usable() {
#if defined(VAV1_INTRA_AVX2)
    // The kernels are compiled for AVX2 function by function, whatever the rest of the build
    // targets, so the CPU has to be asked at run time; without the feature their instructions
    // would fault.
    return VCpuHasFeature(kVCpuAvx2);
#else
    return false;
#endif
}

#if defined(VAV1_INTRA_AVX2)

namespace {

// Two samples (at most 12 bits each) as the 16-bit pair of every 32-bit lane.
__attribute__((target("avx2"), always_inline)) inline __m256i Av1IntraPair(int32_t a, int32_t b) {
    // a goes to the low half and b to the high half, the same order as the taps and weights they
    // are multiplied with. Samples below 2^15 stay positive when the multiply-add reads the halves
    // as signed.
    return _mm256_set1_epi32(int32_t(uint32_t(a) | uint32_t(b) << 16));
}

// The filter taps as the vector kernel multiplies them: per mode, per pair of neighbours
// (p0 p1, p2 p3, p4 p5, p6 and 0), the eight outputs' two taps as the 16-bit halves of a lane.
struct Av1FilterTapPairs {
    // The 32-byte alignment is required: the kernel uses aligned loads, which fault on other
    // addresses.
    alignas(32) int32_t lanes[5][4][8];
};

constexpr Av1FilterTapPairs Av1MakeFilterTapPairs() {
    Av1FilterTapPairs t{};
    for (int mode = 0; mode < 5; ++mode)
        for (int pair = 0; pair < 4; ++pair)
            for (int k = 0; k < 8; ++k) {
                const int8_t* taps = vav1::Intra_Filter_Taps[mode][k];
                // The tap is widened with its sign before its bits are taken, so a negative tap is
                // still negative as a signed 16-bit half. The seventh neighbour has no partner,
                // hence the zero in the last pair.
                const uint32_t lo = uint16_t(int16_t(taps[2 * pair]));
                const uint32_t hi = pair < 3 ? uint16_t(int16_t(taps[2 * pair + 1])) : 0u;
                t.lanes[mode][pair][k] = int32_t(lo | hi << 16);
            }
    return t;
}

constexpr Av1FilterTapPairs kAv1FilterTapTable = Av1MakeFilterTapPairs();
constexpr const int32_t (&kAv1FilterTapPairs)[5][4][8] = kAv1FilterTapTable.lanes;

}  // namespace

// Each cell's eight outputs side by side in 32-bit lanes: the seven neighbours as 16-bit pairs
// (samples of at most 12 bits and 8-bit taps), one multiply-add per pair. The sums stay below
// 2^22. A negative sum clips to 0 whichever way it is rounded, so the arithmetic shift of the
// biased sum gives the portable code's Round2Signed and clip.
__attribute__((target("avx2"), aligned(64))) void VAv1FilterIntraAvx2(int mode, int bitDepth,
                                                                      const int32_t* above,
                                                                      const int32_t* left, int w, int h,
                                                                      int32_t (*pred)[64]) {
    const __m256i taps[4] = {
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kAv1FilterTapPairs[mode][0])),
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kAv1FilterTapPairs[mode][1])),
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kAv1FilterTapPairs[mode][2])),
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kAv1FilterTapPairs[mode][3]))};
    const __m256i bias = _mm256_set1_epi32(8);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i maxSample = _mm256_set1_epi32((1 << bitDepth) - 1);
    for (int i2 = 0; i2 < (h >> 1); ++i2) {
        // The row above the cells: the edge array for the first row of cells, the last predicted
        // row after that.
        const int32_t* up = i2 == 0 ? above : pred[(i2 << 1) - 1];
        for (int j4 = 0; j4 < (w >> 2); ++j4) {
            const int c = j4 << 2;
            // Only the first cell of a later row needs left here, since pred has no column -1. In
            // the first row of cells up[c - 1] is above[-1], the corner.
            const int32_t p0 = i2 > 0 && j4 == 0 ? left[(i2 << 1) - 1] : up[c - 1];
            const int32_t p5 = j4 == 0 ? left[i2 << 1] : pred[i2 << 1][c - 1];
            const int32_t p6 = j4 == 0 ? left[(i2 << 1) + 1] : pred[(i2 << 1) + 1][c - 1];
            __m256i sum = _mm256_madd_epi16(Av1IntraPair(p0, up[c]), taps[0]);
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(Av1IntraPair(up[c + 1], up[c + 2]), taps[1]));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(Av1IntraPair(up[c + 3], p5), taps[2]));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(Av1IntraPair(p6, 0), taps[3]));
            const __m256i out = _mm256_min_epi32(
                _mm256_max_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum, bias), 4), zero), maxSample);
            // The tap table lists the outputs in order 0 to 7, so the low four lanes are the
            // cell's first row and the high four its second.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&pred[i2 << 1][c]), _mm256_castsi256_si128(out));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&pred[(i2 << 1) + 1][c]),
                             _mm256_extracti128_si256(out, 1));
        }
    }
}

namespace {

// Eight samples of the DC value plus alpha x (L - avg), rounded as the portable code rounds
// (the magnitude's rounding with the sign put back), clipped and packed to 16 bits.
__attribute__((target("avx2"), always_inline)) inline __m128i Av1CflEight(__m256i l, __m128i dc, __m256i avg,
                                                                          __m256i alpha, __m256i maxSample) {
    const __m256i v = _mm256_mullo_epi32(alpha, _mm256_sub_epi32(l, avg));
    // The sign operation negates the rounded magnitude where v is negative. Where v is zero it
    // yields zero, which the magnitude already is, as 32 >> 6 = 0.
    const __m256i scaled = _mm256_sign_epi32(
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_abs_epi32(v), _mm256_set1_epi32(32)), 6), v);
    const __m256i sample = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_add_epi32(_mm256_cvtepu16_epi32(dc), scaled), _mm256_setzero_si256()),
        maxSample);
    // Samples are already within 0 .. maxSample, so the pack changes no value, and passing the low
    // half first keeps them in order.
    return _mm_packus_epi32(_mm256_castsi256_si128(sample), _mm256_extracti128_si256(sample, 1));
}

}  // namespace

// Eight outputs at a time (four for a 4-wide row): the two rows added in 16-bit lanes (at most
// 2 x 4095), pairs of columns summed into 32-bit lanes by a multiply-add with ones.
__attribute__((target("avx2"), aligned(64))) int32_t
VAv1CflLumaRowAvx2(const uint16_t* a, const uint16_t* b, int subX, int w, int scale, int32_t* l) {
    const __m128i count = _mm_cvtsi32_si128(scale);
    __m256i sums = _mm256_setzero_si256();
    // A 4-wide row loads eight luma samples when subsampled and four otherwise, exactly those the
    // portable code reads; the 8-wide loop would read and write beyond the row.
    if (w == 4) {
        __m128i v;
        if (subX) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
            if (b) x = _mm_add_epi16(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
            v = _mm_madd_epi16(x, _mm_set1_epi16(1));
        } else {
            __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
            if (b) x = _mm_add_epi16(x, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
            v = _mm_cvtepu16_epi32(x);
        }
        v = _mm_sll_epi32(v, count);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(l), v);
        sums = _mm256_castsi128_si256(v);
        // The cast leaves the upper half undefined, so it is cleared before both halves are added
        // below.
        sums = _mm256_inserti128_si256(sums, _mm_setzero_si128(), 1);
    } else {
        for (int j = 0; j < w; j += 8) {
            __m256i v;
            if (subX) {
                __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * j));
                if (b)
                    x = _mm256_add_epi16(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * j)));
                v = _mm256_madd_epi16(x, _mm256_set1_epi16(1));
            } else {
                __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j));
                if (b) x = _mm_add_epi16(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j)));
                v = _mm256_cvtepu16_epi32(x);
            }
            v = _mm256_sll_epi32(v, count);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(l + j), v);
            sums = _mm256_add_epi32(sums, v);
        }
    }
    // Folds eight lanes into one: the two halves are added, then 0x4E brings the upper pair down
    // and 0xB1 swaps neighbouring lanes for the last two additions.
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
    return _mm_cvtsi128_si32(t);
}

// Eight samples at a time: eight of a row, or four of two rows of a 4-wide block.
__attribute__((target("avx2"), aligned(64))) void VAv1CflApplyAvx2(const int32_t (*L)[32], int w, int h,
                                                                   int32_t avg, int alpha, int bitDepth,
                                                                   uint16_t dc, uint16_t* out,
                                                                   int64_t stride) {
    const __m128i dcs = _mm_set1_epi16(int16_t(dc));
    const __m256i avgs = _mm256_set1_epi32(avg);
    const __m256i alphas = _mm256_set1_epi32(alpha);
    const __m256i maxSample = _mm256_set1_epi32((1 << bitDepth) - 1);
    if (w == 4) {
        // Rows go in pairs, so h must be even; transform blocks are at least four rows high.
        for (int i = 0; i < h; i += 2) {
            uint16_t* o0 = out + i * stride;
            uint16_t* o1 = o0 + stride;
            const __m256i l = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(L[i])),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(L[i + 1])));
            const __m128i packed = Av1CflEight(l, dcs, avgs, alphas, maxSample);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o0), packed);
            // The second row's four samples sit in the upper half; the unpack moves them down,
            // since the store writes only the low 64 bits.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o1), _mm_unpackhi_epi64(packed, packed));
        }
        return;
    }
    for (int i = 0; i < h; ++i) {
        uint16_t* o = out + i * stride;
        for (int j = 0; j < w; j += 8) {
            const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&L[i][j]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + j), Av1CflEight(l, dcs, avgs, alphas, maxSample));
        }
    }
}

namespace {

// Blocks of up to 8 x 8 keep their subsampled luma in registers (eight values each: one row of
// an 8-wide block, two of a 4-wide one): two luma rows added in 16-bit lanes (at most 2 x 4095),
// column pairs summed by a multiply-add with ones, doubled (4:2:0's scale). Larger blocks go row
// by row.
template <int W, int H>
__attribute__((target("avx2"), always_inline)) inline void
Av1Cfl420SmallAvx2(const uint16_t* luma, int64_t lumaStride, int alpha, int bitDepth, uint16_t dc,
                   uint16_t* out, int64_t stride) {
    // The shift that averages the block's W x H chroma samples: 4 x 8 gives 2 + 3 = 5 for 32
    // samples.
    constexpr int kLog2Area = (W == 4 ? 2 : 3) + (H == 4 ? 2 : 3);
    const __m256i ones = _mm256_set1_epi16(1);
    // Registers of eight chroma values: two for a 4 x 4 block and eight for 8 x 8, which fills l
    // completely.
    constexpr int n = (W * H) >> 3;
    __m256i l[8];
    __m256i sums = _mm256_setzero_si256();
    for (int k = 0; k < n; ++k) {
        __m256i x;
        if constexpr (W == 4) {
            // One register covers two chroma rows and therefore four luma rows, hence the step of
            // 4 * k; the 8-wide case covers one chroma row and steps by 2 * k.
            const uint16_t* r = luma + int64_t(4 * k) * lumaStride;
            const __m128i top =
                _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + lumaStride)));
            const __m128i bottom =
                _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 2 * lumaStride)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 3 * lumaStride)));
            x = _mm256_setr_m128i(top, bottom);
        } else {
            const uint16_t* r = luma + int64_t(2 * k) * lumaStride;
            x = _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + lumaStride)));
        }
        l[k] = _mm256_slli_epi32(_mm256_madd_epi16(x, ones), 1);
        sums = _mm256_add_epi32(sums, l[k]);
    }
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
    // All of l has to be summed before this point, because every output sample depends on the
    // block average.
    const __m256i avgs = _mm256_set1_epi32(Av1PredRound2(_mm_cvtsi128_si32(t), kLog2Area));
    const __m256i alphas = _mm256_set1_epi32(alpha);
    const __m256i maxSample = _mm256_set1_epi32((1 << bitDepth) - 1);
    const __m128i dcs = _mm_set1_epi16(int16_t(dc));
    for (int k = 0; k < n; ++k) {
        if constexpr (W == 4) {
            uint16_t* o0 = out + int64_t(2 * k) * stride;
            uint16_t* o1 = o0 + stride;
            const __m128i packed = Av1CflEight(l[k], dcs, avgs, alphas, maxSample);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o0), packed);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o1), _mm_unpackhi_epi64(packed, packed));
        } else {
            uint16_t* o = out + int64_t(k) * stride;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), Av1CflEight(l[k], dcs, avgs, alphas, maxSample));
        }
    }
}

}  // namespace

__attribute__((target("avx2"), aligned(64))) void
VAv1Cfl420BlockAvx2(const uint16_t* luma, int64_t lumaStride, int log2W, int log2H, int alpha, int bitDepth,
                    uint16_t dc, uint16_t* out, int64_t stride) {
    // Packs both logarithms into one key. log2H stays below 8, so two different sizes cannot share
    // a key: 4 x 8 is 19 and 8 x 4 is 26.
    switch (log2W * 8 + log2H) {
    case 2 * 8 + 2: Av1Cfl420SmallAvx2<4, 4>(luma, lumaStride, alpha, bitDepth, dc, out, stride); return;
    case 2 * 8 + 3: Av1Cfl420SmallAvx2<4, 8>(luma, lumaStride, alpha, bitDepth, dc, out, stride); return;
    case 3 * 8 + 2: Av1Cfl420SmallAvx2<8, 4>(luma, lumaStride, alpha, bitDepth, dc, out, stride); return;
    case 3 * 8 + 3: Av1Cfl420SmallAvx2<8, 8>(luma, lumaStride, alpha, bitDepth, dc, out, stride); return;
    default:
        Av1Cfl420ByRows<VAv1CflLumaRowAvx2, VAv1CflApplyAvx2>(luma, lumaStride, log2W, log2H, alpha, bitDepth,
                                                              dc, out, stride);
    }
}

namespace {

// A weight and its complement to 256 as the 16-bit pair of every 32-bit lane.
__attribute__((target("avx2"), always_inline)) inline int32_t Av1SmoothPair(int weight) {
    // The weight in the low half meets the edge sample and its complement in the high half meets
    // the far corner sample.
    return int32_t(uint32_t(weight) | uint32_t(256 - weight) << 16);
}

}  // namespace

// Each weighted sum as multiply-adds of 16-bit pairs: (sample, corner) times (weight, 256 -
// weight), exact for samples of up to 12 bits (products below 2^20). Eight samples at a time: one
// row's eight, or four of two rows of a 4-wide block.
__attribute__((target("avx2"), aligned(64))) void VAv1PredictSmoothAvx2(int mode, const int32_t* above,
                                                                        const int32_t* left, int log2W,
                                                                        int log2H, int32_t (*pred)[64]) {
    const int w = 1 << log2W;
    const int h = 1 << log2H;
    const uint8_t* wx = Av1SmoothWeights(log2W);
    const uint8_t* wy = Av1SmoothWeights(log2H);
    // Plain smooth prediction sets both flags and so adds two weighted pairs, which is why its
    // shift is 9 instead of 8.
    const bool vertical = mode != kAv1SmoothHPred;
    const bool horizontal = mode != kAv1SmoothVPred;
    const int shift = mode == kAv1SmoothPred ? 9 : 8;
    const __m256i round = _mm256_set1_epi32(1 << (shift - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    // (above[j], bottom left) and (left[i], top right) pairs; the column weights per group of eight.
    const __m256i bottomLeft = _mm256_set1_epi32(int32_t(uint32_t(left[h - 1]) << 16));
    // The corner samples are moved to the high half, so that an OR with an edge sample in the low
    // half forms a pair. This needs samples that fit 16 bits.
    const uint32_t topRight = uint32_t(above[w - 1]) << 16;
    if (w == 4) {
        alignas(32) int32_t columns[8];
        // Both halves of the register get the same four column weights, because it holds two rows
        // of a 4-wide block.
        for (int k = 0; k < 8; ++k) columns[k] = Av1SmoothPair(wx[k & 3]);
        const __m256i wxv = _mm256_load_si256(reinterpret_cast<const __m256i*>(columns));
        const __m256i a = _mm256_or_si256(
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(above))),
            bottomLeft);
        for (int i = 0; i < h; i += 2) {
            __m256i sum = round;
            if (vertical) {
                // The row weights differ between the halves: the low half belongs to row i, the
                // high half to row i + 1.
                const __m256i wyv = _mm256_setr_m128i(_mm_set1_epi32(Av1SmoothPair(wy[i])),
                                                      _mm_set1_epi32(Av1SmoothPair(wy[i + 1])));
                sum = _mm256_add_epi32(sum, _mm256_madd_epi16(a, wyv));
            }
            if (horizontal) {
                const __m256i lv =
                    _mm256_setr_m128i(_mm_set1_epi32(int32_t(uint32_t(left[i]) | topRight)),
                                      _mm_set1_epi32(int32_t(uint32_t(left[i + 1]) | topRight)));
                sum = _mm256_add_epi32(sum, _mm256_madd_epi16(lv, wxv));
            }
            const __m256i v = _mm256_sra_epi32(sum, count);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pred[i]), _mm256_castsi256_si128(v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pred[i + 1]), _mm256_extracti128_si256(v, 1));
        }
        return;
    }
    __m256i wxv[8];
    __m256i av[8];
    for (int j = 0; j < w; j += 8) {
        int64_t packed;
        // Fetches eight weights with no demand on alignment. w is a multiple of 8 on this path, so
        // the read stays within the table for that width.
        std::memcpy(&packed, wx + j, sizeof packed);
        const __m256i weights = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(packed));
        wxv[j >> 3] = _mm256_or_si256(
            weights, _mm256_slli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(256), weights), 16));
        av[j >> 3] =
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + j)), bottomLeft);
    }
    for (int i = 0; i < h; ++i) {
        const __m256i wyv = _mm256_set1_epi32(Av1SmoothPair(wy[i]));
        const __m256i lv = _mm256_set1_epi32(int32_t(uint32_t(left[i]) | topRight));
        for (int j = 0; j < w; j += 8) {
            __m256i sum = round;
            if (vertical) sum = _mm256_add_epi32(sum, _mm256_madd_epi16(av[j >> 3], wyv));
            if (horizontal) sum = _mm256_add_epi32(sum, _mm256_madd_epi16(lv, wxv[j >> 3]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&pred[i][j]), _mm256_sra_epi32(sum, count));
        }
    }
}

// Eight samples of a row at a time (w a multiple of 8): the three distances as the portable code
// has them, and the same order of preference on ties.
__attribute__((target("avx2"), aligned(64))) void
VAv1PredictPaethAvx2(const int32_t* above, const int32_t* left, int w, int h, int32_t (*pred)[64]) {
    const __m256i topLeft = _mm256_set1_epi32(above[-1]);
    for (int i = 0; i < h; ++i) {
        const __m256i li = _mm256_set1_epi32(left[i]);
        for (int j = 0; j < w; j += 8) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + j));
            const __m256i base = _mm256_sub_epi32(_mm256_add_epi32(a, li), topLeft);
            const __m256i pLeft = _mm256_abs_epi32(_mm256_sub_epi32(base, li));
            const __m256i pTop = _mm256_abs_epi32(_mm256_sub_epi32(base, a));
            const __m256i pTopLeft = _mm256_abs_epi32(_mm256_sub_epi32(base, topLeft));
            // The exact opposite of the portable test for left, pLeft <= pTop && pLeft <=
            // pTopLeft. The strict comparisons leave ties with left here and with above in the
            // next line.
            const __m256i notLeft =
                _mm256_or_si256(_mm256_cmpgt_epi32(pLeft, pTop), _mm256_cmpgt_epi32(pLeft, pTopLeft));
            const __m256i aboveOrCorner = _mm256_blendv_epi8(a, topLeft, _mm256_cmpgt_epi32(pTop, pTopLeft));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&pred[i][j]),
                                _mm256_blendv_epi8(li, aboveOrCorner, notLeft));
        }
    }
}

namespace {

// Edge samples widened to 32 bits, eight at a time; returns how many (the caller does the rest).
__attribute__((target("avx2"), aligned(64))) int Av1WidenEdgeAvx2(const uint16_t* row, int n, int32_t* edge) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(edge + i),
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i))));
    return i;
}

// The sum of n samples (n 4, 8 or a multiple of 16), in 32-bit lanes.
__attribute__((target("avx2"), always_inline)) inline int64_t Av1RowSumAvx2(const uint16_t* row, int n) {
    __m256i sums;
    if (n == 4) {
        sums = _mm256_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)));
    } else if (n == 8) {
        sums = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
    } else {
        sums = _mm256_setzero_si256();
        const __m256i zero = _mm256_setzero_si256();
        for (int i = 0; i < n; i += 16) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
            // Unpacking with zero widens the samples but shuffles their order across lanes, which
            // a sum does not notice.
            sums = _mm256_add_epi32(
                sums, _mm256_add_epi32(_mm256_unpacklo_epi16(v, zero), _mm256_unpackhi_epi16(v, zero)));
        }
    }
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
    return _mm_cvtsi128_si32(t);
}

// Widths 4 and 8 have their own stores and other widths go sixteen samples at a time, so w must be
// 4, 8 or a multiple of 16, or the fill would run past the block.
__attribute__((target("avx2"), always_inline)) inline void Av1FillAvx2(uint16_t value, int w, int h,
                                                                       uint16_t* out, int64_t stride) {
    const __m256i v = _mm256_set1_epi16(int16_t(value));
    for (int i = 0; i < h; ++i, out += stride) {
        if (w == 4) _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
        else if (w == 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
        else
            for (int j = 0; j < w; j += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), v);
    }
}

// DC prediction's value for the block at `at` whose edges lie wholly inside the frame: the row
// above summed in vector lanes, the column on the left sample by sample.
__attribute__((target("avx2"), always_inline)) inline int32_t
Av1DcValueInsideAvx2(const uint16_t* at, int64_t stride, int log2W, int log2H, bool haveLeft, bool haveAbove,
                     int bitDepth) {
    // An edge that is not available is not read at all: for a block in row 0, at - stride would
    // lie before the plane.
    const int64_t aboveSum = haveAbove ? Av1RowSumAvx2(at - stride, 1 << log2W) : 0;
    int64_t leftSum = 0;
    if (haveLeft)
        for (int i = 0; i < 1 << log2H; ++i) leftSum += at[i * stride - 1];
    return Av1DcAverage(aboveSum, leftSum, haveLeft, haveAbove, log2W, log2H, bitDepth);
}

// The same for chroma from luma, which writes the block itself.
__attribute__((target("avx2"))) int32_t Av1DcValueAvx2(const uint16_t* at, int64_t stride, int log2W,
                                                       int log2H, bool haveLeft, bool haveAbove,
                                                       int bitDepth) {
    return Av1DcValueInsideAvx2(at, stride, log2W, log2H, haveLeft, haveAbove, bitDepth);
}

// DC prediction of the block at `at` whose edges lie wholly inside the frame, the block filled.
__attribute__((target("avx2"), aligned(64))) void Av1PredictDcAvx2(uint16_t* at, int64_t stride, int log2W,
                                                                   int log2H, bool haveLeft, bool haveAbove,
                                                                   int bitDepth) {
    // The value is complete before the fill starts, and the edges lie outside the block, so source
    // and destination can share the plane.
    Av1FillAvx2(uint16_t(Av1DcValueInsideAvx2(at, stride, log2W, log2H, haveLeft, haveAbove, bitDepth)),
                1 << log2W, 1 << log2H, at, stride);
}

}  // namespace

// Sixteen values at a time (eight or four for the narrow blocks): the low halves kept by a mask,
// then packed with unsigned saturation, which leaves them unchanged.
__attribute__((target("avx2"), aligned(64))) void
VAv1StorePredictionAvx2(const int32_t (*pred)[64], int w, int h, uint16_t* out, int64_t stride) {
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    for (int i = 0; i < h; ++i, out += stride) {
        const int32_t* row = pred[i];
        if (w == 4) {
            const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)),
                                            _mm256_castsi256_si128(low));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(v, v));
        } else if (w == 8) {
            const __m256i v =
                _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)), low);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                             _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
        } else {
            for (int j = 0; j < w; j += 16) {
                const __m256i a =
                    _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + j)), low);
                const __m256i b =
                    _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + j + 8)), low);
                // The pack works on each 128-bit half separately and leaves the quarters as a low,
                // b low, a high, b high. 0xD8 exchanges the middle two, which puts the sixteen
                // samples back in row order.
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j),
                                    _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8));
            }
        }
    }
}

__attribute__((target("avx2"), aligned(64))) void VAv1FillPredictionAvx2(uint16_t value, int w, int h,
                                                                         uint16_t* out, int64_t stride) {
    Av1FillAvx2(value, w, h, out, stride);
}

#else

// On other processors the AVX2 names still exist and give the portable result, so callers compile
// unchanged; VAv1IntraAvx2Usable returns false there.
void VAv1StorePredictionAvx2(const int32_t (*pred)[64], int w, int h, uint16_t* out, int64_t stride) {
    VAv1StorePredictionPortable(pred, w, h, out, stride);
}

void VAv1FillPredictionAvx2(uint16_t value, int w, int h, uint16_t* out, int64_t stride) {
    VAv1FillPredictionPortable(value, w, h, out, stride);
}

int32_t VAv1CflLumaRowAvx2(const uint16_t* a, const uint16_t* b, int subX, int w, int scale, int32_t* l) {
    return VAv1CflLumaRowPortable(a, b, subX, w, scale, l);
}

void VAv1PredictSmoothAvx2(int mode, const int32_t* above, const int32_t* left, int log2W, int log2H,
                           int32_t (*pred)[64]) {
    VAv1PredictSmoothPortable(mode, above, left, log2W, log2H, pred);
}

void VAv1PredictPaethAvx2(const int32_t* above, const int32_t* left, int w, int h, int32_t (*pred)[64]) {
    VAv1PredictPaethPortable(above, left, w, h, pred);
}

void VAv1Cfl420BlockAvx2(const uint16_t* luma, int64_t lumaStride, int log2W, int log2H, int alpha,
                         int bitDepth, uint16_t dc, uint16_t* out, int64_t stride) {
    VAv1Cfl420BlockPortable(luma, lumaStride, log2W, log2H, alpha, bitDepth, dc, out, stride);
}

void VAv1CflApplyAvx2(const int32_t (*L)[32], int w, int h, int32_t avg, int alpha, int bitDepth, uint16_t dc,
                      uint16_t* out, int64_t stride) {
    VAv1CflApplyPortable(L, w, h, avg, alpha, bitDepth, dc, out, stride);
}

void VAv1FilterIntraAvx2(int mode, int bitDepth, const int32_t* above, const int32_t* left, int w, int h,
                         int32_t (*pred)[64]) {
    VAv1FilterIntraPortable(mode, bitDepth, above, left, w, h, pred);
}

#endif

// Gives 1 when the block above or on the left uses a smooth mode. That selects other thresholds in
// VAv1EdgeFilterStrength and halves the size limit for upsampling.
int VAv1EdgeFilterType(const VAv1DecoderState& s, int plane) {
    const int ssx = s.seq.subsampling_x;
    const int ssy = s.seq.subsampling_y;
    bool aboveSmooth = false;
    bool leftSmooth = false;
    if (plane == 0 ? s.AvailU : s.AvailUChroma) {
        int r = s.MiRow - 1;
        int c = s.MiCol;
        if (plane > 0) {
            // With subsampled chroma, two luma positions share one chroma position, and the lookup
            // is moved to the odd one of the pair outside the current block. For MiRow 5 the row
            // goes from 4 to 3, as rows 4 and 5 belong together; an even MiCol moves one to the
            // right.
            if (ssx && !(s.MiCol & 1)) ++c;
            if (ssy && (s.MiRow & 1)) --r;
        }
        aboveSmooth = Av1IsSmoothAt(s, r, c, plane);
    }
    if (plane == 0 ? s.AvailL : s.AvailLChroma) {
        int r = s.MiRow;
        int c = s.MiCol - 1;
        if (plane > 0) {
            // The same adjustment with the axes exchanged: MiCol 5 looks at column 3, and an even
            // row moves down to the odd one.
            if (ssx && (s.MiCol & 1)) --c;
            if (ssy && !(s.MiRow & 1)) ++r;
        }
        leftSmooth = Av1IsSmoothAt(s, r, c, plane);
    }
    return aboveSmooth || leftSmooth ? 1 : 0;
}

// Within a size class later tests override earlier ones, so the highest threshold reached decides.
// For 8 x 16 at delta 20, type 0 passes 8 and 16 and gives strength 2, while type 1 gives 3.
// Strength 0 makes VAv1FilterEdge return without touching the edge.
int VAv1EdgeFilterStrength(int w, int h, int filterType, int delta) {
    const int d = std::abs(delta);
    const int blkWh = w + h;
    int strength = 0;
    if (filterType == 0) {
        if (blkWh <= 8) {
            if (d >= 56) strength = 1;
        } else if (blkWh <= 16) {
            if (d >= 40) strength = 1;
        } else if (blkWh <= 24) {
            if (d >= 8) strength = 1;
            if (d >= 16) strength = 2;
            if (d >= 32) strength = 3;
        } else if (blkWh <= 32) {
            strength = 1;
            if (d >= 4) strength = 2;
            if (d >= 32) strength = 3;
        } else {
            strength = 3;
        }
    } else {
        if (blkWh <= 8) {
            if (d >= 40) strength = 1;
            if (d >= 64) strength = 2;
        } else if (blkWh <= 16) {
            if (d >= 20) strength = 1;
            if (d >= 48) strength = 2;
        } else if (blkWh <= 24) {
            if (d >= 4) strength = 3;
        } else {
            strength = 3;
        }
    }
    return strength;
}

// size counts from the corner at edge[-1], which feeds the filter but is not changed itself. The
// kernel's result is divided by 16 with rounding.
void VAv1FilterEdge(int32_t* edge, int size, int strength) {
    if (strength == 0 || size < 2) return;
    int32_t copy[kAv1EdgeSize];
    // Filtering reads from a copy, because each output needs its neighbours unfiltered; in place,
    // the samples to its left would already have changed.
    for (int i = 0; i < size; ++i) copy[i] = edge[i - 1];
    const uint8_t* kernel = vav1::Intra_Edge_Kernel[strength - 1];
    for (int i = 1; i < size; ++i) {
        int32_t sum = 0;
        for (int j = 0; j < 5; ++j) {
            int k = i - 2 + j;
            // Taps beyond either end use the end sample: at i = 1 the first tap would fall on -1
            // and takes the corner a second time.
            k = k < 0 ? 0 : (k > size - 1 ? size - 1 : k);
            sum += kernel[j] * copy[k];
        }
        edge[i - 1] = (sum + 8) >> 4;
    }
}

// Doubles the edge's density in place. Original sample i moves to index 2 * i and the new one at 2
// * i - 1 lies halfway to its predecessor, so the corner ends up at -2 and the last sample at 2 *
// numPx - 2. A step 0, 0, 160, 160 gives (1440 - 160 + 8) >> 4 = 80 in between.
void VAv1UpsampleEdge(int32_t* edge, int numPx, int bitDepth) {
    int32_t dup[kAv1EdgeSize];
    dup[0] = edge[-1];
    // The copy is needed because the spread-out results overwrite samples that are still to be
    // read. Its first and last entries are doubled, so the four-tap filter has input at both ends.
    for (int i = -1; i < numPx; ++i) dup[i + 2] = edge[i];
    dup[numPx + 2] = edge[numPx - 1];
    edge[-2] = dup[0];
    for (int i = 0; i < numPx; ++i) {
        const int32_t sum = -dup[i] + 9 * dup[i + 1] + 9 * dup[i + 2] - dup[i + 3];
        // The negative outer taps can overshoot: 0, 255, 255, 0 gives 287, which the clip brings
        // back to 255 at 8 bits.
        edge[2 * i - 1] = Av1Clip1(Av1PredRound2(sum, 4), bitDepth);
        edge[2 * i] = dup[i + 2];
    }
}

namespace {

// True when the edges DC prediction reads lie wholly inside the frame (none repeats its last
// sample).
[[nodiscard]] inline bool Av1DcEdgesInside(int x, int y, int w, int h, int maxX, int maxY, bool haveLeft,
                                           bool haveAbove) {
    return (!haveAbove || x + w - 1 <= maxX) && (!haveLeft || y + h - 1 <= maxY);
}

}  // namespace

// Gives the DC value without writing the block, for callers that combine it with something else.
// The vector path takes blocks whose edges lie inside the frame; the loops below handle the
// repeated samples at the frame's right and bottom and serve CPUs without AVX2.
int32_t VAv1DcPredictionValue(const VAv1DecoderState& s, int plane, int x, int y, bool haveLeft,
                              bool haveAbove, int log2W, int log2H) {
    const int w = 1 << log2W;
    const int h = 1 << log2H;
    const int ssx = plane ? s.seq.subsampling_x : 0;
    const int ssy = plane ? s.seq.subsampling_y : 0;
    // The last column and row are counted in whole 4 x 4 luma units, then brought down to the
    // plane's subsampling.
    const int maxX = ((s.MiCols * 4) >> ssx) - 1;
    const int maxY = ((s.MiRows * 4) >> ssy) - 1;
    const int bitDepth = s.seq.BitDepth;
    const int64_t stride = s.PlaneStride[plane];
    const uint16_t* at = s.CurrFrame[plane] + int64_t(y) * stride + x;
#if defined(VAV1_INTRA_AVX2)
    if (VAv1IntraAvx2Usable() && Av1DcEdgesInside(x, y, w, h, maxX, maxY, haveLeft, haveAbove))
        return Av1DcValueAvx2(at, stride, log2W, log2H, haveLeft, haveAbove, bitDepth);
#endif
    // Past the frame's last column (row) the edge repeats its last sample.
    const int aboveReal = maxX - x + 1 < w ? maxX - x + 1 : w;
    const int leftReal = maxY - y + 1 < h ? maxY - y + 1 : h;
    int64_t aboveSum = 0;
    int64_t leftSum = 0;
    if (haveAbove) {
        const uint16_t* row = at - stride;
        for (int i = 0; i < aboveReal; ++i) aboveSum += row[i];
        // With 12 of 16 columns inside the frame, row[11] is counted four more times. The block
        // must start inside the frame, otherwise aboveReal - 1 would be negative.
        aboveSum += int64_t(w - aboveReal) * row[aboveReal - 1];
    }
    if (haveLeft) {
        for (int i = 0; i < leftReal; ++i) leftSum += at[i * stride - 1];
        // The bottom left sample stands in for the rows below the frame in the same way.
        leftSum += int64_t(h - leftReal) * at[(leftReal - 1) * stride - 1];
    }
    return Av1DcAverage(aboveSum, leftSum, haveLeft, haveAbove, log2W, log2H, bitDepth);
}

// Neighbours are read from CurrFrame, so the blocks flagged as available must already be
// reconstructed there. haveAboveRight and haveBelowLeft affect only directional modes, as the
// others read no further than the block's own width and height. Sides go up to 64, the size of the
// scratch block.
void VAv1PredictIntra(VAv1DecoderState& s, int plane, int x, int y, bool haveLeft, bool haveAbove,
                      bool haveAboveRight, bool haveBelowLeft, int mode, int log2W, int log2H) {
    const int w = 1 << log2W;
    const int h = 1 << log2H;
    const int ssx = plane ? s.seq.subsampling_x : 0;
    const int ssy = plane ? s.seq.subsampling_y : 0;
    const int maxX = ((s.MiCols * 4) >> ssx) - 1;
    const int maxY = ((s.MiRows * 4) >> ssy) - 1;
    const int bitDepth = s.seq.BitDepth;
    const int64_t stride = s.PlaneStride[plane];
    uint16_t* frame = s.CurrFrame[plane];
    const uint16_t* at = frame + int64_t(y) * stride + x;
    const bool vector = VAv1IntraAvx2Usable();
    // Filter intra applies to luma only and takes precedence over the mode, so such a block must
    // not be caught by the DC path.
    if (mode == kAv1DcPred && !(plane == 0 && s.use_filter_intra)) {
        // Straight from the frame into the frame: a flat block needs no edge arrays.
        uint16_t* out = frame + int64_t(y) * stride + x;
#if defined(VAV1_INTRA_AVX2)
        // The vector kernel reads the full edges straight from the plane. A block reaching past
        // the frame needs repeated samples, so it goes through VAv1DcPredictionValue instead.
        if (vector && Av1DcEdgesInside(x, y, w, h, maxX, maxY, haveLeft, haveAbove)) {
            Av1PredictDcAvx2(out, stride, log2W, log2H, haveLeft, haveAbove, bitDepth);
            return;
        }
#endif
        const int32_t avg = VAv1DcPredictionValue(s, plane, x, y, haveLeft, haveAbove, log2W, log2H);
        if (vector) VAv1FillPredictionAvx2(uint16_t(avg), w, h, out, stride);
        else VAv1FillPredictionPortable(uint16_t(avg), w, h, out, stride);
        return;
    }
    int32_t aboveStore[kAv1EdgeSize];
    int32_t leftStore[kAv1EdgeSize];
    int32_t* above = aboveStore + kAv1EdgeBefore;
    int32_t* left = leftStore + kAv1EdgeBefore;
    // Only the directional predictors read past above[w - 1] and left[h - 1] (up to w + h
    // samples, with their edge filter and upsampling); the others get just their own edges.
    const bool directional = !(plane == 0 && s.use_filter_intra) && mode >= kAv1VPred && mode <= kAv1D67Pred;
    // A directional angle can reach w + h samples along either edge.
    const int n = w + h;
    const int aboveCount = directional ? n : w;
    const int leftCount = directional ? n : h;
    if (!haveAbove) {
        // A missing above edge takes the sample left of the block's first row. With no neighbours
        // at all, 8-bit blocks get 127 above, 129 on the left and 128 in the corner.
        const int32_t v = haveLeft ? at[-1] : (1 << (bitDepth - 1)) - 1;
        for (int i = 0; i < aboveCount; ++i) above[i] = v;
    } else {
        // The last column that may be read: twice the width only if the blocks above right are
        // decoded, and not past the frame. For an 8 x 8 directional block at x = 0 with maxX = 11,
        // twelve samples are real and entries 12 to 15 repeat row[11].
        const int limit =
            maxX < x + (haveAboveRight ? 2 * w : w) - 1 ? maxX : x + (haveAboveRight ? 2 * w : w) - 1;
        // The samples up to limit, then the last of them repeated.
        const int real = limit - x + 1 < aboveCount ? limit - x + 1 : aboveCount;
        const uint16_t* row = at - stride;
        int i = 0;
#if defined(VAV1_INTRA_AVX2)
        // Handles whole groups of eight and returns how many samples it did; the scalar loop
        // continues from there.
        if (vector) i = Av1WidenEdgeAvx2(row, real, above);
#endif
        for (; i < real; ++i) above[i] = row[i];
        for (i = real; i < aboveCount; ++i) above[i] = row[real - 1];
    }
    if (!haveLeft) {
        const int32_t v = haveAbove ? at[-stride] : (1 << (bitDepth - 1)) + 1;
        for (int i = 0; i < leftCount; ++i) left[i] = v;
    } else {
        // The same limits downwards. These samples lie a stride apart, so they are gathered one by
        // one.
        const int limit =
            maxY < y + (haveBelowLeft ? 2 * h : h) - 1 ? maxY : y + (haveBelowLeft ? 2 * h : h) - 1;
        const int real = limit - y + 1 < leftCount ? limit - y + 1 : leftCount;
        for (int i = 0; i < real; ++i) left[i] = at[i * stride - 1];
        for (int i = real; i < leftCount; ++i) left[i] = at[(real - 1) * stride - 1];
    }
    // The corner falls back to the first sample of whichever edge exists. Both arrays carry it at
    // index -1, because directional prediction may approach it from either side.
    if (haveAbove && haveLeft) above[-1] = at[-stride - 1];
    else if (haveAbove) above[-1] = at[-stride];
    else if (haveLeft) above[-1] = at[-1];
    else above[-1] = 1 << (bitDepth - 1);
    left[-1] = above[-1];

    static_assert(sizeof(int32_t[64][64]) == 16384);
    // Left uninitialised on purpose of cost: clearing 16 KiB per block would be wasted, as the
    // predictors write the w x h part and only that part is stored.
    int32_t pred[64][64];
    if (plane == 0 && s.use_filter_intra) {
        if (vector) VAv1FilterIntraAvx2(s.filter_intra_mode, bitDepth, above, left, w, h, pred);
        else VAv1FilterIntraPortable(s.filter_intra_mode, bitDepth, above, left, w, h, pred);
    } else if (mode >= kAv1VPred && mode <= kAv1D67Pred) {
        Av1PredictDirectional(s, plane, x, y, haveLeft, haveAbove, mode, w, h, maxX, maxY, above, left, pred);
    } else if (mode == kAv1SmoothPred || mode == kAv1SmoothVPred || mode == kAv1SmoothHPred) {
        if (vector) VAv1PredictSmoothAvx2(mode, above, left, log2W, log2H, pred);
        else VAv1PredictSmoothPortable(mode, above, left, log2W, log2H, pred);
    } else if (w >= 8 && vector) {
        // The AVX2 kernel handles eight samples at a time, so 4-wide blocks take the portable one
        // even when AVX2 is available.
        VAv1PredictPaethAvx2(above, left, w, h, pred);
    } else {
        VAv1PredictPaethPortable(above, left, w, h, pred);
    }
    uint16_t* out = frame + int64_t(y) * stride + x;
    if (vector) VAv1StorePredictionAvx2(pred, w, h, out, stride);
    else VAv1StorePredictionPortable(pred, w, h, out, stride);
}

// Computes the DC value from the chroma neighbours and passes it on. A caller that already has the
// value can call VAv1PredictCfl directly.
void VAv1PredictDcCfl(VAv1DecoderState& s, int plane, int startX, int startY, bool haveLeft, bool haveAbove,
                      int txSz) {
    VAv1PredictCfl(s, plane, startX, startY, txSz,
                   VAv1DcPredictionValue(s, plane, startX, startY, haveLeft, haveAbove,
                                         vav1::Tx_Width_Log2[txSz], vav1::Tx_Height_Log2[txSz]));
}

// Reads reconstructed luma from plane 0, so it must run after the block's luma is finished.
// MaxLumaW and MaxLumaH bound the luma positions it may use; columns and rows beyond them repeat
// the last ones.
void VAv1PredictCfl(VAv1DecoderState& s, int plane, int startX, int startY, int txSz, int32_t dcValue) {
    const int alpha = plane == 1 ? s.CflAlphaU : s.CflAlphaV;
    const int w = vav1::Tx_Width[txSz];
    const int h = vav1::Tx_Height[txSz];
    const uint16_t dc = uint16_t(dcValue);
    const int subX = s.seq.subsampling_x;
    const int subY = s.seq.subsampling_y;
    const int bitDepth = s.seq.BitDepth;
    const int64_t lumaStride = s.PlaneStride[0];
    const uint16_t* luma = s.CurrFrame[0];
    const int64_t stride = s.PlaneStride[plane];
    uint16_t* out = s.CurrFrame[plane] + int64_t(startY) * stride + startX;
    const bool vector = VAv1IntraAvx2Usable();
    // With alpha 0 the luma term vanishes, so the flat DC fill gives the same samples without
    // reading luma.
    if (alpha == 0) {
        if (vector) VAv1FillPredictionAvx2(dc, w, h, out, stride);
        else VAv1FillPredictionPortable(dc, w, h, out, stride);
        return;
    }
    // Compares the block's right and bottom ends in luma coordinates: startX 16 and width 8 need
    // MaxLumaW to be at least 48.
    if (subX && subY && (startX + w) << 1 <= s.MaxLumaW && (startY + h) << 1 <= s.MaxLumaH) {
        // 4:2:0 with every luma sample decoded: no column or row clamping.
        const uint16_t* at = luma + int64_t(startY << 1) * lumaStride + (startX << 1);
        const int log2W = vav1::Tx_Width_Log2[txSz];
        const int log2H = vav1::Tx_Height_Log2[txSz];
        if (vector) VAv1Cfl420BlockAvx2(at, lumaStride, log2W, log2H, alpha, bitDepth, dc, out, stride);
        else VAv1Cfl420BlockPortable(at, lumaStride, log2W, log2H, alpha, bitDepth, dc, out, stride);
        return;
    }
    // The subsampled luma, its columns clamped to the luma the block has (a right edge past it
    // repeats the last column), in 32-bit rows the compiler vectorises.
    int32_t L[32][32];
    int lumaCols[32];
    for (int j = 0; j < w; ++j) {
        const int lumaX = (startX + j) << subX;
        // Clamps to the first column of the last whole group: MaxLumaW 40 with subsampling gives
        // 38, so chroma column 20, which starts at luma 40, reads columns 38 and 39 instead.
        lumaCols[j] = lumaX > s.MaxLumaW - (1 << subX) ? s.MaxLumaW - (1 << subX) : lumaX;
    }
    bool inside = true;
    // If no column was clamped, the luma columns are consecutive and the row kernels can read them
    // directly; otherwise each sample goes through lumaCols.
    for (int j = 0; j < w; ++j) inside = inside && lumaCols[j] == (startX + j) << subX;
    // Makes up for the number of samples summed, so L holds eight times the mean in each format:
    // 4:2:0 gives 1, 4:2:2 gives 2 and 4:4:4 gives 3.
    const int scale = 3 - subX - subY;
    int64_t lumaAvg = 0;
    for (int i = 0; i < h; ++i) {
        int lumaY = (startY + i) << subY;
        // Rows are clamped the same way, but that only changes which row is read, so the row
        // kernels stay usable.
        if (lumaY > s.MaxLumaH - (1 << subY)) lumaY = s.MaxLumaH - (1 << subY);
        const uint16_t* row0 = luma + int64_t(lumaY) * lumaStride;
        const uint16_t* row1 = subY ? row0 + lumaStride : row0;
        int32_t* l = L[i];
        if (inside) {
            const uint16_t* a = row0 + (startX << subX);
            // Without vertical subsampling the null pointer tells the kernel to sum a single luma
            // row.
            const uint16_t* b = subY ? row1 + (startX << subX) : nullptr;
            if (vector) lumaAvg += VAv1CflLumaRowAvx2(a, b, subX, w, scale, l);
            else lumaAvg += VAv1CflLumaRowPortable(a, b, subX, w, scale, l);
            continue;
        }
        int32_t rowSum = 0;
        for (int j = 0; j < w; ++j) {
            int32_t t = 0;
            for (int dy = 0; dy <= subY; ++dy)
                for (int dx = 0; dx <= subX; ++dx)
                    t += luma[int64_t(lumaY + dy) * lumaStride + lumaCols[j] + dx];
            l[j] = t << scale;
            rowSum += l[j];
        }
        lumaAvg += rowSum;
    }
    // Repeated columns and rows count towards the average like real ones, so the divisor is the
    // full w x h.
    const int32_t avg = Av1PredRound2(lumaAvg, vav1::Tx_Width_Log2[txSz] + vav1::Tx_Height_Log2[txSz]);
    if (vector) VAv1CflApplyAvx2(L, w, h, avg, alpha, bitDepth, dc, out, stride);
    else VAv1CflApplyPortable(L, w, h, avg, alpha, bitDepth, dc, out, stride);
}
