#include "File/Image/Av1/VAv1LoopFilter.h"

#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1LookupTables.h"

#include <cstdlib>

namespace {

constexpr int kAv1MaxLoopFilter = 63;
constexpr int kAv1SegLvlAltLfYV = 1;

[[nodiscard]] int Av1LfClip(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// The level of the block at (miRow, miCol) for the plane and pass; every block is intra.
[[nodiscard]] int Av1FilterLevel(const VAv1DecoderState& s, int miRow, int miCol, int plane, int pass) {
    const int64_t at = int64_t(miRow) * s.MiStride + miCol;
    const int i = plane == 0 ? pass : plane + 1;
    const uint32_t deltas = s.DeltaLFs[at];
    const int deltaLF = int(int8_t(uint8_t(deltas >> (8 * (s.delta_lf_multi ? i : 0)))));
    int lvl = Av1LfClip(0, kAv1MaxLoopFilter, deltaLF + s.loop_filter_level[i]);
    const int segment = s.SegmentIds[at];
    const int feature = kAv1SegLvlAltLfYV + i;
    if (s.segmentation_enabled && s.FeatureEnabled[segment][feature])
        lvl = Av1LfClip(0, kAv1MaxLoopFilter, lvl + s.FeatureData[segment][feature]);
    if (s.loop_filter_delta_enabled) {
        const int nShift = lvl >> 5;
        lvl = Av1LfClip(0, kAv1MaxLoopFilter, lvl + (s.loop_filter_ref_deltas[0] * (1 << nShift)));
    }
    return lvl;
}

// Narrow filter: at most two samples either side of the edge change.
void Av1NarrowFilter(uint16_t* q, int64_t step, int bitDepth, bool hev) {
    const int lo = -(1 << (bitDepth - 1));
    const int hi = (1 << (bitDepth - 1)) - 1;
    const int offset = 0x80 << (bitDepth - 8);
    const int ps1 = q[-2 * step] - offset;
    const int ps0 = q[-step] - offset;
    const int qs0 = q[0] - offset;
    const int qs1 = q[step] - offset;
    int filter = hev ? Av1LfClip(lo, hi, ps1 - qs1) : 0;
    filter = Av1LfClip(lo, hi, filter + 3 * (qs0 - ps0));
    const int filter1 = Av1LfClip(lo, hi, filter + 4) >> 3;
    const int filter2 = Av1LfClip(lo, hi, filter + 3) >> 3;
    q[0] = uint16_t(Av1LfClip(lo, hi, qs0 - filter1) + offset);
    q[-step] = uint16_t(Av1LfClip(lo, hi, ps0 + filter2) + offset);
    if (!hev) {
        const int f = (filter1 + 1) >> 1;
        q[step] = uint16_t(Av1LfClip(lo, hi, qs1 - f) + offset);
        q[-2 * step] = uint16_t(Av1LfClip(lo, hi, ps1 + f) + offset);
    }
}

// Wide low-pass filter over n samples either side; taps within n2 of the centre count twice.
// The sizes are template arguments so the tap loops unroll and the clamped positions fold into
// constants; the samples are read once into a local row.
template <int log2Size, int n, int n2> void Av1WideFilter(uint16_t* q, int64_t step) {
    int v[2 * n + 2];
#pragma GCC unroll 16
    for (int k = -(n + 1); k <= n; ++k) v[k + n + 1] = q[k * step];
    int f[2 * n];
#pragma GCC unroll 16
    for (int i = -n; i < n; ++i) {
        int t = 0;
#pragma GCC unroll 16
        for (int j = -n; j <= n; ++j) {
            const int p = Av1LfClip(-(n + 1), n, i + j);
            t += v[p + n + 1] * ((j <= n2 && j >= -n2) ? 2 : 1);
        }
        f[i + n] = (t + (1 << (log2Size - 1))) >> log2Size;
    }
#pragma GCC unroll 16
    for (int i = -n; i < n; ++i) q[i * step] = uint16_t(f[i + n]);
}

// The filter of one sample position q across the edge (step apart), inlined into the edge loop
// below: a call per position costs a good part of the filtering itself.
[[gnu::always_inline]] inline void Av1SampleFilterAt(uint16_t* q, int64_t step, int bitDepth, bool chroma,
                                                     int limit, int blimit, int thresh, int filterSize) {
    const int shift = bitDepth - 8;
    auto at = [&](int k) { return int(q[k * step]); };  // k < 0: the p side
    const int q0 = at(0), q1 = at(1), q2 = at(2), q3 = at(3);
    const int p0 = at(-1), p1 = at(-2), p2 = at(-3), p3 = at(-4);
    const bool hev = std::abs(p1 - p0) > (thresh << shift) || std::abs(q1 - q0) > (thresh << shift);
    const int filterLen = filterSize == 4 ? 4 : (chroma ? 6 : (filterSize == 8 ? 8 : 16));
    const int limitBd = limit << shift;
    const int blimitBd = blimit << shift;
    bool mask = std::abs(p1 - p0) > limitBd || std::abs(q1 - q0) > limitBd ||
                std::abs(p0 - q0) * 2 + std::abs(p1 - q1) / 2 > blimitBd;
    if (filterLen >= 6) mask = mask || std::abs(p2 - p1) > limitBd || std::abs(q2 - q1) > limitBd;
    if (filterLen >= 8) mask = mask || std::abs(p3 - p2) > limitBd || std::abs(q3 - q2) > limitBd;
    if (mask) return;
    const int flatBd = 1 << shift;
    bool flat = false;
    if (filterSize >= 8) {
        flat = std::abs(p1 - p0) <= flatBd && std::abs(q1 - q0) <= flatBd && std::abs(p2 - p0) <= flatBd &&
               std::abs(q2 - q0) <= flatBd;
        if (filterLen >= 8) flat = flat && std::abs(p3 - p0) <= flatBd && std::abs(q3 - q0) <= flatBd;
    }
    if (filterSize == 4 || !flat) {
        Av1NarrowFilter(q, step, bitDepth, hev);
        return;
    }
    bool flat2 = false;
    if (filterSize >= 16) {
        flat2 = true;
        for (int k = 4; k <= 6; ++k)
            flat2 = flat2 && std::abs(at(-k - 1) - p0) <= flatBd && std::abs(at(k) - q0) <= flatBd;
    }
    if (filterSize == 8 || !flat2) {
        if (chroma) Av1WideFilter<3, 2, 1>(q, step);
        else Av1WideFilter<3, 3, 0>(q, step);
    } else {
        Av1WideFilter<4, 6, 1>(q, step);
    }
}

}  // namespace

void VAv1SampleFilter(VAv1DecoderState& s, int x, int y, int plane, int limit, int blimit, int thresh, int dx,
                      int dy, int filterSize) {
    const int64_t step = dx + int64_t(dy) * s.PlaneStride[plane];
    uint16_t* q = s.CurrFrame[plane] + int64_t(y) * s.PlaneStride[plane] + x;
    Av1SampleFilterAt(q, step, s.seq.BitDepth, plane != 0, limit, blimit, thresh, filterSize);
}

void VAv1EdgeFilterPortable(uint16_t* q, int64_t stride, bool verticalEdge, int bitDepth, bool chroma,
                            int limit, int blimit, int thresh, int filterSize) {
    const int64_t step = verticalEdge ? 1 : stride;
    const int64_t along = verticalEdge ? stride : 1;
    for (int i = 0; i < 4; ++i)
        Av1SampleFilterAt(q + i * along, step, bitDepth, chroma, limit, blimit, thresh, filterSize);
}

namespace {

// Filters the edge at (miRow, miCol) and returns how many luma MI columns the walk along the row
// may move on: past the rest of the transform block when this position is inside it (no
// position up to the block's right end is then an edge of this pass either), else one step.
int Av1EdgeLoopFilter(VAv1DecoderState& s, int plane, int pass, int miRow, int miCol, bool vector) {
    const int subX = plane ? s.seq.subsampling_x : 0;
    const int subY = plane ? s.seq.subsampling_y : 0;
    const int dx = pass == 0 ? 1 : 0;
    const int dy = pass == 0 ? 0 : 1;
    const int x = miCol * 4;
    const int y = miRow * 4;
    const int row = miRow | subY;
    const int col = miCol | subX;
    const int step = 1 << subX;
    if (x >= s.FrameWidth || y >= s.FrameHeight) return step;
    if ((pass == 0 && x == 0) || (pass == 1 && y == 0)) return step;
    const int xP = x >> subX;
    const int yP = y >> subY;
    const int prevRow = row - (dy << subY);
    const int prevCol = col - (dx << subX);
    const uint8_t* txSizes = s.LoopfilterTxSizes[plane];
    const int txSz = txSizes[int64_t(row >> subY) * s.MiStride + (col >> subX)];
    const int prevTxSz = txSizes[int64_t(prevRow >> subY) * s.MiStride + (prevCol >> subX)];
    // Every block of an intra frame is intra, so every transform edge is filtered.
    const int txDim = pass == 0 ? vav1::Tx_Width[txSz] : vav1::Tx_Height[txSz];
    // Transform sizes are powers of two: a mask in place of a division.
    if (((pass == 0 ? xP : yP) & (txDim - 1)) != 0) {
        const int txWidth = vav1::Tx_Width[txSz];
        return ((txWidth - (xP & (txWidth - 1))) >> 2) << subX;
    }
    const int prevDim = pass == 0 ? vav1::Tx_Width[prevTxSz] : vav1::Tx_Height[prevTxSz];
    const int baseSize = prevDim < txDim ? prevDim : txDim;
    const int filterSize = plane == 0 ? (baseSize < 16 ? baseSize : 16) : (baseSize < 8 ? baseSize : 8);
    int lvl = Av1FilterLevel(s, row, col, plane, pass);
    if (lvl == 0) lvl = Av1FilterLevel(s, prevRow, prevCol, plane, pass);
    if (lvl == 0) return step;
    const int sharp = s.loop_filter_sharpness;
    const int shift = sharp > 4 ? 2 : (sharp > 0 ? 1 : 0);
    const int limit =
        sharp > 0 ? Av1LfClip(1, 9 - sharp, lvl >> shift) : ((lvl >> shift) > 1 ? lvl >> shift : 1);
    const int blimit = 2 * (lvl + 2) + limit;
    const int thresh = lvl >> 4;
    uint16_t* q = s.CurrFrame[plane] + int64_t(yP) * s.PlaneStride[plane] + xP;
    if (vector) {
        VAv1EdgeFilterAvx2(q, s.PlaneStride[plane], pass == 0, s.seq.BitDepth, plane != 0, limit, blimit,
                           thresh, filterSize);
    } else {
        VAv1EdgeFilterPortable(q, s.PlaneStride[plane], pass == 0, s.seq.BitDepth, plane != 0, limit, blimit,
                               thresh, filterSize);
    }
    return step;
}

}  // namespace

void VAv1EdgeLoopFilter(VAv1DecoderState& s, int plane, int pass, int miRow, int miCol) {
    (void)Av1EdgeLoopFilter(s, plane, pass, miRow, miCol, VAv1LoopFilterAvx2Usable());
}

void VAv1LoopFilterFrame(VAv1DecoderState& s) {
    if (s.CodedLossless || s.allow_intrabc) return;
    if (s.loop_filter_level[0] == 0 && s.loop_filter_level[1] == 0) return;
    const bool vector = VAv1LoopFilterAvx2Usable();
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        // Luma runs both passes: the level of each block decides, and delta lf, a segment's
        // feature or the intra reference delta can raise a frame level of 0.
        if (plane != 0 && s.loop_filter_level[1 + plane] == 0) continue;
        const int rowStep = plane == 0 ? 1 : 1 << s.seq.subsampling_y;
        for (int pass = 0; pass < 2; ++pass)
            for (int row = 0; row < s.MiRows; row += rowStep)
                for (int col = 0; col < s.MiCols;) col += Av1EdgeLoopFilter(s, plane, pass, row, col, vector);
    }
}

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VAV1_LF_AVX2 1
#endif

bool VAv1LoopFilterAvx2Usable() {
#if defined(VAV1_LF_AVX2)
    return VCpuHasFeature(kVCpuAvx2);
#else
    return false;
#endif
}

#if defined(VAV1_LF_AVX2)

namespace {

#define VAV1_LF_AVX2_FN __attribute__((target("avx2"), always_inline)) inline

// Four rows of eight samples into eight vectors of four lanes, one per column (the upper lanes
// hold the next column, and are never stored).
VAV1_LF_AVX2_FN void Av1LfRowsToColumns(const __m128i* rows, __m128i* columns) {
    const __m128i t0 = _mm_unpacklo_epi16(rows[0], rows[1]);
    const __m128i t1 = _mm_unpacklo_epi16(rows[2], rows[3]);
    const __m128i t2 = _mm_unpackhi_epi16(rows[0], rows[1]);
    const __m128i t3 = _mm_unpackhi_epi16(rows[2], rows[3]);
    const __m128i u[4] = {_mm_unpacklo_epi32(t0, t1), _mm_unpackhi_epi32(t0, t1), _mm_unpacklo_epi32(t2, t3),
                          _mm_unpackhi_epi32(t2, t3)};
    for (int i = 0; i < 4; ++i) {
        columns[2 * i] = u[i];
        columns[2 * i + 1] = _mm_unpackhi_epi64(u[i], u[i]);
    }
}

// The inverse: eight columns (four lanes each) back into four rows of eight samples.
VAV1_LF_AVX2_FN void Av1LfColumnsToRows(const __m128i* columns, __m128i* rows) {
    const __m128i a0 = _mm_unpacklo_epi16(columns[0], columns[1]);
    const __m128i a1 = _mm_unpacklo_epi16(columns[2], columns[3]);
    const __m128i a2 = _mm_unpacklo_epi16(columns[4], columns[5]);
    const __m128i a3 = _mm_unpacklo_epi16(columns[6], columns[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a1);
    const __m128i b1 = _mm_unpackhi_epi32(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi32(a2, a3);
    const __m128i b3 = _mm_unpackhi_epi32(a2, a3);
    rows[0] = _mm_unpacklo_epi64(b0, b2);
    rows[1] = _mm_unpackhi_epi64(b0, b2);
    rows[2] = _mm_unpacklo_epi64(b1, b3);
    rows[3] = _mm_unpackhi_epi64(b1, b3);
}

VAV1_LF_AVX2_FN __m128i Av1LfAbsDiff(__m128i a, __m128i b) { return _mm_abs_epi16(_mm_sub_epi16(a, b)); }

// All ones where |a - b| < flatAbove.
VAV1_LF_AVX2_FN __m128i Av1LfFlat(__m128i flatAbove, __m128i a, __m128i b) {
    return _mm_cmpgt_epi16(flatAbove, Av1LfAbsDiff(a, b));
}

// Av1WideFilter on four positions at once: v[k + n + 1] holds sample k (k = -(n + 1)..n), out gets
// the 2n filtered samples -n..n-1. Sums stay below 2^16 (16 taps of 12-bit samples), so 16-bit
// lanes added modulo 2^16 and shifted logically give the exact values.
template <int log2Size, int n, int n2> VAV1_LF_AVX2_FN void Av1LfWide(const __m128i* v, __m128i* out) {
#pragma GCC unroll 16
    for (int i = -n; i < n; ++i) {
        __m128i t = _mm_set1_epi16(int16_t(1 << (log2Size - 1)));
#pragma GCC unroll 16
        for (int j = -n; j <= n; ++j) {
            const int p = i + j < -(n + 1) ? -(n + 1) : (i + j > n ? n : i + j);
            t = _mm_add_epi16(t, v[p + n + 1]);
            if (j <= n2 && j >= -n2) t = _mm_add_epi16(t, v[p + n + 1]);
        }
        out[i + n] = _mm_srli_epi16(t, log2Size);
    }
}

// The filter with n samples read on each side (8 for the 16-sample filter, 4 for the others):
// with n fixed, the sample vectors are registers rather than an array on the stack copied about.
template <int n>
VAV1_LF_AVX2_FN void Av1LfEdge(uint16_t* q, int64_t stride, bool verticalEdge, int bitDepth, bool chroma,
                               int limit, int blimit, int thresh, int filterSize) {
    // s[k + n]: sample k across the edge (k < 0 before it) of the four positions, one per lane.
    __m128i s[2 * n];
    if (verticalEdge) {
        for (int half = 0; half < n / 4; ++half) {
            __m128i rows[4];
            for (int i = 0; i < 4; ++i)
                rows[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i * stride - n + 8 * half));
            Av1LfRowsToColumns(rows, s + 8 * half);
        }
    } else {
        for (int k = -n; k < n; ++k)
            s[k + n] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + k * stride));
    }
    auto at = [&](int k) { return s[k + n]; };
    const __m128i p0 = at(-1), p1 = at(-2), p2 = at(-3), p3 = at(-4);
    const __m128i q0 = at(0), q1 = at(1), q2 = at(2), q3 = at(3);
    const int shift = bitDepth - 8;
    const int filterLen = filterSize == 4 ? 4 : (chroma ? 6 : (filterSize == 8 ? 8 : 16));
    const __m128i limitBd = _mm_set1_epi16(int16_t(limit << shift));
    const __m128i threshBd = _mm_set1_epi16(int16_t(thresh << shift));
    const __m128i p1p0 = Av1LfAbsDiff(p1, p0);
    const __m128i q1q0 = Av1LfAbsDiff(q1, q0);
    const __m128i hev = _mm_or_si128(_mm_cmpgt_epi16(p1p0, threshBd), _mm_cmpgt_epi16(q1q0, threshBd));
    const __m128i edge =
        _mm_add_epi16(_mm_slli_epi16(Av1LfAbsDiff(p0, q0), 1), _mm_srli_epi16(Av1LfAbsDiff(p1, q1), 1));
    __m128i skip = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi16(p1p0, limitBd), _mm_cmpgt_epi16(q1q0, limitBd)),
                                _mm_cmpgt_epi16(edge, _mm_set1_epi16(int16_t(blimit << shift))));
    if (filterLen >= 6)
        skip = _mm_or_si128(skip, _mm_or_si128(_mm_cmpgt_epi16(Av1LfAbsDiff(p2, p1), limitBd),
                                               _mm_cmpgt_epi16(Av1LfAbsDiff(q2, q1), limitBd)));
    if (filterLen >= 8)
        skip = _mm_or_si128(skip, _mm_or_si128(_mm_cmpgt_epi16(Av1LfAbsDiff(p3, p2), limitBd),
                                               _mm_cmpgt_epi16(Av1LfAbsDiff(q3, q2), limitBd)));
    const __m128i ones = _mm_set1_epi16(-1);
    const __m128i filtered = _mm_andnot_si128(skip, ones);
    if ((_mm_movemask_epi8(filtered) & 0xFF) == 0) return;

    // Flatness: a difference <= 1 << shift is one below 1 + (1 << shift).
    const __m128i flatAbove = _mm_set1_epi16(int16_t((1 << shift) + 1));
    __m128i flat = _mm_setzero_si128();
    if (filterSize >= 8) {
        flat = _mm_and_si128(_mm_and_si128(Av1LfFlat(flatAbove, p1, p0), Av1LfFlat(flatAbove, q1, q0)),
                             _mm_and_si128(Av1LfFlat(flatAbove, p2, p0), Av1LfFlat(flatAbove, q2, q0)));
        if (filterLen >= 8)
            flat = _mm_and_si128(flat,
                                 _mm_and_si128(Av1LfFlat(flatAbove, p3, p0), Av1LfFlat(flatAbove, q3, q0)));
    }
    __m128i flat2 = _mm_setzero_si128();
    if constexpr (n == 8) {
        flat2 = ones;
        for (int k = 4; k <= 6; ++k)
            flat2 = _mm_and_si128(
                flat2, _mm_and_si128(Av1LfFlat(flatAbove, at(-k - 1), p0), Av1LfFlat(flatAbove, at(k), q0)));
    }

    __m128i out[2 * n];
    for (int k = 0; k < 2 * n; ++k) out[k] = s[k];
    const __m128i narrow = _mm_andnot_si128(flat, filtered);
    if (_mm_movemask_epi8(narrow) & 0xFF) {
        const __m128i offset = _mm_set1_epi16(int16_t(0x80 << shift));
        const __m128i lo = _mm_set1_epi16(int16_t(-(1 << (bitDepth - 1))));
        const __m128i hi = _mm_set1_epi16(int16_t((1 << (bitDepth - 1)) - 1));
        auto clamp = [&](__m128i x) { return _mm_min_epi16(_mm_max_epi16(x, lo), hi); };
        const __m128i ps1 = _mm_sub_epi16(p1, offset), ps0 = _mm_sub_epi16(p0, offset);
        const __m128i qs0 = _mm_sub_epi16(q0, offset), qs1 = _mm_sub_epi16(q1, offset);
        __m128i filter = _mm_and_si128(hev, clamp(_mm_sub_epi16(ps1, qs1)));
        const __m128i d = _mm_sub_epi16(qs0, ps0);
        filter = clamp(_mm_add_epi16(filter, _mm_add_epi16(d, _mm_add_epi16(d, d))));
        const __m128i filter1 = _mm_srai_epi16(clamp(_mm_add_epi16(filter, _mm_set1_epi16(4))), 3);
        const __m128i filter2 = _mm_srai_epi16(clamp(_mm_add_epi16(filter, _mm_set1_epi16(3))), 3);
        const __m128i f = _mm_srai_epi16(_mm_add_epi16(filter1, _mm_set1_epi16(1)), 1);
        const __m128i nq0 = _mm_add_epi16(clamp(_mm_sub_epi16(qs0, filter1)), offset);
        const __m128i np0 = _mm_add_epi16(clamp(_mm_add_epi16(ps0, filter2)), offset);
        const __m128i nq1 = _mm_blendv_epi8(_mm_add_epi16(clamp(_mm_sub_epi16(qs1, f)), offset), q1, hev);
        const __m128i np1 = _mm_blendv_epi8(_mm_add_epi16(clamp(_mm_add_epi16(ps1, f)), offset), p1, hev);
        out[n - 2] = _mm_blendv_epi8(out[n - 2], np1, narrow);
        out[n - 1] = _mm_blendv_epi8(out[n - 1], np0, narrow);
        out[n] = _mm_blendv_epi8(out[n], nq0, narrow);
        out[n + 1] = _mm_blendv_epi8(out[n + 1], nq1, narrow);
    }
    const __m128i wide = _mm_and_si128(filtered, _mm_andnot_si128(flat2, flat));
    if (_mm_movemask_epi8(wide) & 0xFF) {
        __m128i f[6];
        if (chroma) {
            Av1LfWide<3, 2, 1>(s + n - 3, f);
            for (int k = -2; k < 2; ++k) out[k + n] = _mm_blendv_epi8(out[k + n], f[k + 2], wide);
        } else {
            Av1LfWide<3, 3, 0>(s + n - 4, f);
            for (int k = -3; k < 3; ++k) out[k + n] = _mm_blendv_epi8(out[k + n], f[k + 3], wide);
        }
    }
    if constexpr (n == 8) {
        const __m128i widest = _mm_and_si128(filtered, _mm_and_si128(flat, flat2));
        if (_mm_movemask_epi8(widest) & 0xFF) {
            __m128i f[12];
            Av1LfWide<4, 6, 1>(s + n - 7, f);
            for (int k = -6; k < 6; ++k) out[k + n] = _mm_blendv_epi8(out[k + n], f[k + 6], widest);
        }
    }

    if (verticalEdge) {
        for (int half = 0; half < n / 4; ++half) {
            __m128i rows[4];
            Av1LfColumnsToRows(out + 8 * half, rows);
            for (int i = 0; i < 4; ++i)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i * stride - n + 8 * half), rows[i]);
        }
    } else {
        for (int k = -n; k < n; ++k) _mm_storel_epi64(reinterpret_cast<__m128i*>(q + k * stride), out[k + n]);
    }
}

}  // namespace

__attribute__((target("avx2"))) void VAv1EdgeFilterAvx2(uint16_t* q, int64_t stride, bool verticalEdge,
                                                        int bitDepth, bool chroma, int limit, int blimit,
                                                        int thresh, int filterSize) {
    if (filterSize == 16)
        Av1LfEdge<8>(q, stride, verticalEdge, bitDepth, chroma, limit, blimit, thresh, filterSize);
    else Av1LfEdge<4>(q, stride, verticalEdge, bitDepth, chroma, limit, blimit, thresh, filterSize);
}

#else

void VAv1EdgeFilterAvx2(uint16_t* q, int64_t stride, bool verticalEdge, int bitDepth, bool chroma, int limit,
                        int blimit, int thresh, int filterSize) {
    VAv1EdgeFilterPortable(q, stride, verticalEdge, bitDepth, chroma, limit, blimit, thresh, filterSize);
}

#endif
