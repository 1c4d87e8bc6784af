#include "File/Image/Av1/VAv1LoopRestoration.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1LookupTables.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kAv1FilterBits = 7;
constexpr int kAv1SgrprojPrjBits = 7;
constexpr int kAv1SgrprojRstBits = 4;
constexpr int kAv1SgrprojMtableBits = 20;
constexpr int kAv1SgrprojRecipBits = 12;
constexpr int kAv1SgrprojSgrBits = 8;

[[nodiscard]] int64_t Av1LrRound2(int64_t v, int n) { return n ? (v + (int64_t(1) << (n - 1))) >> n : v; }

[[nodiscard]] int Av1LrClip1(int bitDepth, int64_t v) {
    const int64_t hi = (int64_t(1) << bitDepth) - 1;
    return int(v < 0 ? 0 : (v > hi ? hi : v));
}

// The source row y of the area's plane: rows inside the stripe from the CDEF output, rows beyond
// it (at most two) from the deblocked frame.
[[nodiscard]] const uint16_t* Av1LrSourceRow(const VAv1DecoderState& s, const VAv1LrArea& a, int y) {
    y = y < 0 ? 0 : (y > a.planeEndY ? a.planeEndY : y);
    const int64_t stride = s.PlaneStride[a.plane];
    if (y < a.stripeStartY) {
        if (y < a.stripeStartY - 2) y = a.stripeStartY - 2;
        return s.CurrFrame[a.plane] + y * stride;
    }
    if (y > a.stripeEndY) {
        if (y > a.stripeEndY + 2) y = a.stripeEndY + 2;
        return s.CurrFrame[a.plane] + y * stride;
    }
    return s.FilteredFrame[a.plane] + y * stride;
}

// Samples x - pad .. x + w + pad - 1 of the source row y into line, columns clamped to the plane.
void Av1LrSourceLine(const VAv1DecoderState& s, const VAv1LrArea& a, int y, int pad, int32_t* line) {
    const uint16_t* row = Av1LrSourceRow(s, a, y);
    // Columns left of 0 and right of planeEndX repeat the edge samples.
    const int n = a.w + 2 * pad;
    const int first = std::min(n, std::max(0, pad - a.x));
    const int end = std::max(first, std::min(n, a.planeEndX - a.x + pad + 1));
    for (int i = 0; i < first; ++i) line[i] = row[0];
    for (int i = first; i < end; ++i) line[i] = row[a.x - pad + i];
    for (int i = end; i < n; ++i) line[i] = row[a.planeEndX];
}

// The 7 coefficients of a Wiener pass from its three coded ones.
void Av1LrWienerCoefficients(const int8_t* coeff, int* filter) {
    filter[3] = 128;
    for (int i = 0; i < 3; ++i) {
        filter[i] = coeff[i];
        filter[6 - i] = coeff[i];
        filter[3] -= 2 * coeff[i];
    }
}

}  // namespace

void VAv1WienerRowPortable(const int32_t* line, int w, const int* filter, int round0, int offset, int limit,
                           int32_t* row) {
    for (int c = 0; c < w; ++c) {
        const int32_t* p = line + c;
        const int32_t sum = filter[0] * p[0] + filter[1] * p[1] + filter[2] * p[2] + filter[3] * p[3] +
                            filter[4] * p[4] + filter[5] * p[5] + filter[6] * p[6];
        const int32_t v = (sum + (1 << (round0 - 1))) >> round0;
        row[c] = v < -offset ? -offset : (v > limit - offset ? limit - offset : v);
    }
}

void VAv1WienerColumnPortable(const int32_t* rows, int64_t stride, int w, const int* filter, int round1,
                              int maxSample, uint16_t* out) {
    for (int c = 0; c < w; ++c) {
        const int32_t* p = rows + c;
        int32_t sum = 0;
        for (int t = 0; t < 7; ++t) sum += filter[t] * p[t * stride];
        const int32_t v = (sum + (1 << (round1 - 1))) >> round1;
        out[c] = uint16_t(v < 0 ? 0 : (v > maxSample ? maxSample : v));
    }
}

namespace {

// Work space of one area: a stripe is at most 64 rows and a unit at most 384 columns (a 256-sample
// unit absorbs a last piece below half a unit).
constexpr int kAv1LrMaxW = 400;
constexpr int kAv1LrMaxH = 64;
struct Av1LrWork {
    int32_t line[kAv1LrMaxW + 8];
    int32_t rows[(kAv1LrMaxH + 6) * kAv1LrMaxW];       // the Wiener filter's horizontal pass
    int32_t src[(kAv1LrMaxH + 6) * (kAv1LrMaxW + 6)];  // the box filters' padded source
    int32_t A[(kAv1LrMaxH + 2) * (kAv1LrMaxW + 2)];
    int32_t B[(kAv1LrMaxH + 2) * (kAv1LrMaxW + 2)];
    int32_t flt[2][kAv1LrMaxH * kAv1LrMaxW];
};

// The separable 7-tap Wiener filter of the area's unit, written to out: a horizontal pass over
// the area's rows and three beyond each side, then the vertical pass.
void Av1LrWiener(const VAv1DecoderState& s, const VAv1LrArea& a, Av1LrWork& work, uint16_t* out) {
    const int bitDepth = s.seq.BitDepth;
    const int round0 = bitDepth == 12 ? 5 : 3;
    const int round1 = bitDepth == 12 ? 9 : 11;
    const int8_t* coeffs = s.LrWiener[a.plane] + a.unit * 6;
    int vfilter[7];
    int hfilter[7];
    Av1LrWienerCoefficients(coeffs, vfilter);
    Av1LrWienerCoefficients(coeffs + 3, hfilter);
    const int offset = 1 << (bitDepth + kAv1FilterBits - round0 - 1);
    const int limit = (1 << (bitDepth + 1 + kAv1FilterBits - round0)) - 1;
    const int w = a.w;
    const bool vector = VAv1WienerAvx2Usable();
    for (int r = 0; r < a.h + 6; ++r) {
        Av1LrSourceLine(s, a, a.y + r - 3, 3, work.line);
        if (vector) VAv1WienerRowAvx2(work.line, w, hfilter, round0, offset, limit, work.rows + r * w);
        else VAv1WienerRowPortable(work.line, w, hfilter, round0, offset, limit, work.rows + r * w);
    }
    const int64_t stride = s.PlaneStride[a.plane];
    const int32_t hi = (1 << bitDepth) - 1;
    for (int r = 0; r < a.h; ++r) {
        uint16_t* dst = out + (a.y + r) * stride + a.x;
        if (vector) VAv1WienerColumnAvx2(work.rows + r * w, w, w, vfilter, round1, hi, dst);
        else VAv1WienerColumnPortable(work.rows + r * w, w, w, vfilter, round1, hi, dst);
    }
}

// a2 of the box filter by z: 1 for z = 0, 256 from 255 on, else ((z << SGRPROJ_SGR_BITS) + z / 2)
// / (z + 1), worked out once rather than divided per sample.
struct Av1SgrA2Table {
    int32_t value[256];
    constexpr Av1SgrA2Table() : value() {
        value[0] = 1;
        for (int z = 1; z < 255; ++z) value[z] = ((z << kAv1SgrprojSgrBits) + z / 2) / (z + 1);
        value[255] = 256;
    }
};
constexpr Av1SgrA2Table kAv1SgrA2;

// One box filter pass (0: radius r0, every other row; 1: radius r1) of the set over the area; flt
// gets w x h values. False when the pass's radius is 0.
bool Av1LrBoxFilter(const VAv1DecoderState& s, const VAv1LrArea& a, int set, int pass, Av1LrWork& work,
                    int32_t* flt) {
    const int r = vav1::Sgr_Params[set][pass * 2];
    if (r == 0) return false;
    const int64_t eps = vav1::Sgr_Params[set][pass * 2 + 1];
    const int bitDepth = s.seq.BitDepth;
    const int64_t n = int64_t(2 * r + 1) * (2 * r + 1);
    const int64_t n2e = n * n * eps;
    const int64_t scale = ((int64_t(1) << kAv1SgrprojMtableBits) + n2e / 2) / n2e;
    const int64_t oneOverN = ((int64_t(1) << kAv1SgrprojRecipBits) + n / 2) / n;
    // The source with a border of r + 1 samples: A and B are needed one sample around the area.
    const int pad = r + 1;
    const int sw = a.w + 2 * pad;
    for (int i = 0; i < a.h + 2 * pad; ++i) Av1LrSourceLine(s, a, a.y + i - pad, pad, work.src + i * sw);
    const int aw = a.w + 2;
    for (int i = 0; i < a.h + 2; ++i) {
        // Pass 0 reads A and B only on the odd rows (of the area, which starts on an even row):
        // entries i = row + 1 of even i.
        if (pass == 0 && (i & 1)) continue;
        // Column sums of the 2r + 1 rows around row i - 1, then a sliding window along the row.
        int32_t colSum[kAv1LrMaxW + 6];
        int64_t colSq[kAv1LrMaxW + 6];
        for (int c = 0; c < sw; ++c) {
            int32_t sum = 0;
            int64_t sq = 0;
            for (int dy = 0; dy <= 2 * r; ++dy) {
                const int32_t v = work.src[(i + dy) * sw + c];
                sum += v;
                sq += int64_t(v) * v;
            }
            colSum[c] = sum;
            colSq[c] = sq;
        }
        int64_t sum = 0;
        int64_t sumSq = 0;
        for (int c = 0; c < 2 * r; ++c) {
            sum += colSum[c];
            sumSq += colSq[c];
        }
        for (int j = 0; j < aw; ++j) {
            sum += colSum[j + 2 * r];
            sumSq += colSq[j + 2 * r];
            const int64_t roundedSq = Av1LrRound2(sumSq, 2 * (bitDepth - 8));
            const int64_t d = Av1LrRound2(sum, bitDepth - 8);
            int64_t p = roundedSq * n - d * d;
            if (p < 0) p = 0;
            const int64_t z = Av1LrRound2(p * scale, kAv1SgrprojMtableBits);
            const int64_t a2 = kAv1SgrA2.value[z < 255 ? z : 255];
            const int64_t b2 = ((int64_t(1) << kAv1SgrprojSgrBits) - a2) * sum * oneOverN;
            work.A[i * aw + j] = int32_t(a2);
            work.B[i * aw + j] = int32_t(Av1LrRound2(b2, kAv1SgrprojRecipBits));
            sum -= colSum[j];
            sumSq -= colSq[j];
        }
    }
    const int64_t stride = s.PlaneStride[a.plane];
    for (int i = 0; i < a.h; ++i) {
        // Rows start even (stripes and the frame do), so the parity of i is the row's.
        const int shift = (pass == 0 && (i & 1)) ? 4 : 5;
        const uint16_t* frame = s.FilteredFrame[a.plane] + (a.y + i) * stride + a.x;
        const int32_t* a0 = work.A + i * aw;
        const int32_t* b0 = work.B + i * aw;
        for (int j = 0; j < a.w; ++j) {
            int64_t sa;
            int64_t sb;
            if (pass == 0) {
                if (i & 1) {
                    sa = 6 * a0[aw + j + 1] + 5 * (a0[aw + j] + a0[aw + j + 2]);
                    sb = 6 * b0[aw + j + 1] + 5 * (b0[aw + j] + b0[aw + j + 2]);
                } else {
                    sa = 6 * (a0[j + 1] + a0[2 * aw + j + 1]) +
                         5 * (a0[j] + a0[j + 2] + a0[2 * aw + j] + a0[2 * aw + j + 2]);
                    sb = 6 * (b0[j + 1] + b0[2 * aw + j + 1]) +
                         5 * (b0[j] + b0[j + 2] + b0[2 * aw + j] + b0[2 * aw + j + 2]);
                }
            } else {
                sa = 4 * (a0[j + 1] + a0[aw + j] + a0[aw + j + 1] + a0[aw + j + 2] + a0[2 * aw + j + 1]) +
                     3 * (a0[j] + a0[j + 2] + a0[2 * aw + j] + a0[2 * aw + j + 2]);
                sb = 4 * (b0[j + 1] + b0[aw + j] + b0[aw + j + 1] + b0[aw + j + 2] + b0[2 * aw + j + 1]) +
                     3 * (b0[j] + b0[j + 2] + b0[2 * aw + j] + b0[2 * aw + j + 2]);
            }
            const int64_t v = sa * frame[j] + sb;
            flt[i * a.w + j] = int32_t(Av1LrRound2(v, kAv1SgrprojSgrBits + shift - kAv1SgrprojRstBits));
        }
    }
    return true;
}

// The self-guided filter of the area's unit: two box filters projected with the unit's weights.
void Av1LrSelfGuided(const VAv1DecoderState& s, const VAv1LrArea& a, Av1LrWork& work, uint16_t* out) {
    const int set = s.LrSgrSet[a.plane][a.unit];
    const bool has0 = Av1LrBoxFilter(s, a, set, 0, work, work.flt[0]);
    const bool has1 = Av1LrBoxFilter(s, a, set, 1, work, work.flt[1]);
    const int64_t w0 = s.LrSgrXqd[a.plane][a.unit * 2];
    const int64_t w1 = s.LrSgrXqd[a.plane][a.unit * 2 + 1];
    const int64_t w2 = (1 << kAv1SgrprojPrjBits) - w0 - w1;
    const int64_t stride = s.PlaneStride[a.plane];
    for (int i = 0; i < a.h; ++i) {
        for (int j = 0; j < a.w; ++j) {
            const int64_t at = (a.y + i) * stride + a.x + j;
            const int64_t u = int64_t(s.FilteredFrame[a.plane][at]) << kAv1SgrprojRstBits;
            int64_t v = w1 * u;
            v += w0 * (has0 ? work.flt[0][i * a.w + j] : u);
            v += w2 * (has1 ? work.flt[1][i * a.w + j] : u);
            out[at] =
                uint16_t(Av1LrClip1(s.seq.BitDepth, Av1LrRound2(v, kAv1SgrprojRstBits + kAv1SgrprojPrjBits)));
        }
    }
}

}  // namespace

bool VAv1LoopRestorationFrame(VAv1DecoderState& s) {
    if (!s.UsesLr || !s.FilteredFrame[0]) return true;
    uint16_t* outputs[3] = {};
    auto* work = static_cast<Av1LrWork*>(VMalloc(sizeof(Av1LrWork)));
    bool ok = work != nullptr;
    for (int plane = 0; plane < s.seq.NumPlanes && ok; ++plane) {
        if (s.FrameRestorationType[plane] == kAv1RestoreNone || s.LoopRestorationSize[plane] <= 0) continue;
        const uint64_t bytes = uint64_t(s.PlaneStride[plane]) * uint64_t(s.PlaneAllocHeight[plane]) * 2;
        outputs[plane] = static_cast<uint16_t*>(VMalloc(bytes));
        ok = outputs[plane] != nullptr;
        if (ok) std::memcpy(outputs[plane], s.FilteredFrame[plane], size_t(bytes));
    }
    if (!ok) {
        for (uint16_t*& p : outputs) VFree(p);
        VFree(work);
        return false;
    }
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        if (!outputs[plane]) continue;
        const int subX = plane ? s.seq.subsampling_x : 0;
        const int subY = plane ? s.seq.subsampling_y : 0;
        const int unitSize = s.LoopRestorationSize[plane];
        VAv1LrArea a;
        a.plane = plane;
        a.planeEndX = ((s.UpscaledWidth + subX) >> subX) - 1;
        a.planeEndY = ((s.FrameHeight + subY) >> subY) - 1;
        // Units are whole stripes high (their size is a multiple of the stripe's), so each stripe
        // lies in one row of units; a unit's columns are split where the work space ends.
        for (int stripeNum = 0;; ++stripeNum) {
            a.stripeStartY = (-8 + stripeNum * 64) >> subY;
            a.stripeEndY = a.stripeStartY + (64 >> subY) - 1;
            a.y = a.stripeStartY < 0 ? 0 : a.stripeStartY;
            if (a.y > a.planeEndY) break;
            a.h = (a.stripeEndY < a.planeEndY ? a.stripeEndY : a.planeEndY) - a.y + 1;
            const int unitRowRaw = ((stripeNum * 64) >> subY) / unitSize;
            const int unitRow = unitRowRaw < s.LrUnitRows[plane] - 1 ? unitRowRaw : s.LrUnitRows[plane] - 1;
            for (int x = 0; x <= a.planeEndX;) {
                const int unitColRaw = x / unitSize;
                const int unitCol =
                    unitColRaw < s.LrUnitCols[plane] - 1 ? unitColRaw : s.LrUnitCols[plane] - 1;
                const int unitEnd =
                    unitCol == s.LrUnitCols[plane] - 1 ? a.planeEndX + 1 : (unitCol + 1) * unitSize;
                const int end = std::min({unitEnd, a.planeEndX + 1, x + kAv1LrMaxW});
                a.unit = int64_t(unitRow) * s.LrUnitCols[plane] + unitCol;
                a.x = x;
                a.w = end - x;
                const int type = s.LrType[plane][a.unit];
                if (type == kAv1RestoreWiener) Av1LrWiener(s, a, *work, outputs[plane]);
                else if (type == kAv1RestoreSgrproj) Av1LrSelfGuided(s, a, *work, outputs[plane]);
                x = end;
            }
        }
    }
    VFree(work);
    for (int plane = 0; plane < 3; ++plane) {
        if (!outputs[plane]) continue;
        VFree(s.FilteredFrame[plane]);
        s.FilteredFrame[plane] = outputs[plane];
    }
    return true;
}

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VAV1_LR_AVX2 1
#endif

bool VAv1WienerAvx2Usable() {
#if defined(VAV1_LR_AVX2)
    return VCpuHasFeature(kVCpuAvx2);
#else
    return false;
#endif
}

#if defined(VAV1_LR_AVX2)

__attribute__((target("avx2"))) void VAv1WienerRowAvx2(const int32_t* line, int w, const int* filter,
                                                       int round0, int offset, int limit, int32_t* row) {
    __m256i taps[7];
    for (int t = 0; t < 7; ++t) taps[t] = _mm256_set1_epi32(filter[t]);
    const __m256i half = _mm256_set1_epi32(1 << (round0 - 1));
    const __m256i low = _mm256_set1_epi32(-offset), high = _mm256_set1_epi32(limit - offset);
    int c = 0;
    for (; c + 8 <= w; c += 8) {
        __m256i sum = half;
        for (int t = 0; t < 7; ++t)
            sum = _mm256_add_epi32(
                sum, _mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + c + t)),
                                        taps[t]));
        const __m256i v = _mm256_srai_epi32(sum, round0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + c),
                            _mm256_min_epi32(_mm256_max_epi32(v, low), high));
    }
    VAv1WienerRowPortable(line + c, w - c, filter, round0, offset, limit, row + c);
}

__attribute__((target("avx2"))) void VAv1WienerColumnAvx2(const int32_t* rows, int64_t stride, int w,
                                                          const int* filter, int round1, int maxSample,
                                                          uint16_t* out) {
    __m256i taps[7];
    for (int t = 0; t < 7; ++t) taps[t] = _mm256_set1_epi32(filter[t]);
    const __m256i half = _mm256_set1_epi32(1 << (round1 - 1));
    const __m256i zero = _mm256_setzero_si256(), high = _mm256_set1_epi32(maxSample);
    int c = 0;
    for (; c + 8 <= w; c += 8) {
        __m256i sum = half;
        for (int t = 0; t < 7; ++t)
            sum = _mm256_add_epi32(
                sum,
                _mm256_mullo_epi32(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + c + t * stride)), taps[t]));
        const __m256i v = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(sum, round1), zero), high);
        // Eight values of at most 12 bits into eight 16-bit samples.
        const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), packed);
    }
    VAv1WienerColumnPortable(rows + c, stride, w - c, filter, round1, maxSample, out + c);
}

#else

void VAv1WienerRowAvx2(const int32_t* line, int w, const int* filter, int round0, int offset, int limit,
                       int32_t* row) {
    VAv1WienerRowPortable(line, w, filter, round0, offset, limit, row);
}
void VAv1WienerColumnAvx2(const int32_t* rows, int64_t stride, int w, const int* filter, int round1,
                          int maxSample, uint16_t* out) {
    VAv1WienerColumnPortable(rows, stride, w, filter, round1, maxSample, out);
}

#endif
