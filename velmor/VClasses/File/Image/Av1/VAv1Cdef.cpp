#include "File/Image/Av1/VAv1Cdef.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1FilterTables.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

// FloorLog2 of AV1 4.7 for v > 0; 0 for 0.
[[nodiscard]] int Av1CdefFloorLog2(int v) { return v > 0 ? std::bit_width(unsigned(v)) - 1 : 0; }

// constrain() of AV1 7.15.2 with the damping adjustment worked out once per block.
[[nodiscard]] int Av1CdefConstrain(int diff, int threshold, int dampingAdj) {
    const int mag = std::abs(diff);
    const int v = std::clamp(threshold - (mag >> dampingAdj), 0, mag);
    return diff < 0 ? -v : v;
}

// The plane's part of the 8x8 luma block at (miRow, miCol): its first sample and size.
struct Av1CdefArea {
    int subX;
    int subY;
    int x0;
    int y0;
    int w;
    int h;
};

[[nodiscard, gnu::always_inline]] inline Av1CdefArea Av1CdefBlockArea(const VAv1DecoderState& s, int plane,
                                                                      int miRow, int miCol) {
    const int subX = plane ? s.seq.subsampling_x : 0;
    const int subY = plane ? s.seq.subsampling_y : 0;
    return {subX, subY, (miCol * 4) >> subX, (miRow * 4) >> subY, 8 >> subX, 8 >> subY};
}

// True when every tap of the area (two samples around it) lies inside the frame's MI area.
[[nodiscard, gnu::always_inline]] inline bool Av1CdefInterior(const VAv1DecoderState& s,
                                                              const Av1CdefArea& a) {
    const int limitX = (s.MiCols * 4) >> a.subX;
    const int limitY = (s.MiRows * 4) >> a.subY;
    return a.x0 >= 2 && a.y0 >= 2 && a.x0 + a.w + 2 <= limitX && a.y0 + a.h + 2 <= limitY;
}

}  // namespace

namespace {

// The direction and variance from the eight partial sums of an 8x8 block (cdef_find_dir of AV1
// 7.15.2); entries past each partial's length are unused.
// The direction of the highest cost (the first of equal ones) and the variance from the cost
// across it. Each cost is at most 840 x 64 x 128^2 (a line's squared sum over its length is at
// most the sum of its squares), inside 32 bits.
void Av1CdefBestDirection(const int32_t (&cost)[8], int& direction, int& variance) {
    int bestCost = 0;
    direction = 0;
    for (int i = 0; i < 8; ++i) {
        if (cost[i] > bestCost) {
            bestCost = cost[i];
            direction = i;
        }
    }
    variance = (bestCost - cost[(direction + 4) & 7]) >> 10;
}

void Av1CdefDirectionFromPartials(const int32_t (&partial)[8][16], int& direction, int& variance) {
    static constexpr int kDiv[9] = {0, 840, 420, 280, 210, 168, 140, 120, 105};
    int cost[8] = {};
    for (int i = 0; i < 8; ++i) {
        cost[2] += partial[2][i] * partial[2][i];
        cost[6] += partial[6][i] * partial[6][i];
    }
    cost[2] *= kDiv[8];
    cost[6] *= kDiv[8];
    for (int i = 0; i < 7; ++i) {
        cost[0] += (partial[0][i] * partial[0][i] + partial[0][14 - i] * partial[0][14 - i]) * kDiv[i + 1];
        cost[4] += (partial[4][i] * partial[4][i] + partial[4][14 - i] * partial[4][14 - i]) * kDiv[i + 1];
    }
    cost[0] += partial[0][7] * partial[0][7] * kDiv[8];
    cost[4] += partial[4][7] * partial[4][7] * kDiv[8];
    for (int i = 1; i < 8; i += 2) {
        for (int j = 0; j < 5; ++j) cost[i] += partial[i][3 + j] * partial[i][3 + j];
        cost[i] *= kDiv[8];
        for (int j = 0; j < 3; ++j)
            cost[i] +=
                (partial[i][j] * partial[i][j] + partial[i][10 - j] * partial[i][10 - j]) * kDiv[2 * j + 2];
    }
    Av1CdefBestDirection(cost, direction, variance);
}

}  // namespace

void VAv1CdefDirectionPortable(const uint16_t* samples, int64_t stride, int shift, int& direction,
                               int& variance) {
    int32_t partial[8][16] = {};
    for (int i = 0; i < 8; ++i) {
        const uint16_t* row = samples + i * stride;
        for (int j = 0; j < 8; ++j) {
            const int x = (row[j] >> shift) - 128;
            partial[0][i + j] += x;
            partial[1][i + j / 2] += x;
            partial[2][i] += x;
            partial[3][3 + i - j / 2] += x;
            partial[4][7 + i - j] += x;
            partial[5][3 - i / 2 + j] += x;
            partial[6][j] += x;
            partial[7][i / 2 + j] += x;
        }
    }
    Av1CdefDirectionFromPartials(partial, direction, variance);
}

void VAv1CdefDirection(const VAv1DecoderState& s, int miRow, int miCol, int& direction, int& variance) {
    const int64_t stride = s.PlaneStride[0];
    const uint16_t* samples = s.CurrFrame[0] + int64_t(miRow * 4) * stride + miCol * 4;
    const int shift = s.seq.BitDepth - 8;
    if (VAv1CdefAvx2Usable()) VAv1CdefDirectionAvx2(samples, stride, shift, direction, variance);
    else VAv1CdefDirectionPortable(samples, stride, shift, direction, variance);
}

void VAv1CdefBlockPortable(const VAv1CdefBlock& b) {
    const int strengthIndex = (b.priStr >> b.coeffShift) & 1;
    const int priAdj = b.priStr ? std::max(0, b.damping - Av1CdefFloorLog2(b.priStr)) : 0;
    const int secAdj = b.secStr ? std::max(0, b.damping - Av1CdefFloorLog2(b.secStr)) : 0;
    int64_t offsets[3][2];
    const int dirs[3] = {b.direction, (b.direction - 2) & 7, (b.direction + 2) & 7};
    for (int d = 0; d < 3; ++d)
        for (int k = 0; k < 2; ++k)
            offsets[d][k] =
                vav1::Cdef_Directions[dirs[d]][k][0] * b.srcStride + vav1::Cdef_Directions[dirs[d]][k][1];
    for (int i = 0; i < b.h; ++i) {
        const uint16_t* row = b.src + i * b.srcStride;
        for (int j = 0; j < b.w; ++j) {
            const int x = row[j];
            int sum = 0;
            int mx = x;
            int mn = x;
            for (int d = 0; d < 3; ++d) {
                const int str = d ? b.secStr : b.priStr;
                const int adj = d ? secAdj : priAdj;
                for (int k = 0; k < 2; ++k) {
                    const int weight =
                        d ? vav1::Cdef_Sec_Taps[strengthIndex][k] : vav1::Cdef_Pri_Taps[strengthIndex][k];
                    for (int sign = -1; sign <= 1; sign += 2) {
                        const int p = row[j + sign * offsets[d][k]];
                        if (p == kAv1CdefUnavailable) continue;
                        sum += weight * Av1CdefConstrain(p - x, str, adj);
                        mx = std::max(mx, p);
                        mn = std::min(mn, p);
                    }
                }
            }
            const int v = x + ((8 + sum - (sum < 0)) >> 4);
            b.dst[i * b.dstStride + j] = uint16_t(std::clamp(v, mn, mx));
        }
    }
}

namespace {

// Where filtered samples go. Filtering in place, a row of blocks (8 luma rows) is written to one
// of two band buffers and copied into CurrFrame once the next row of blocks is filtered: until
// then the unfiltered samples stay where the taps of both rows read them (two rows above and
// below a block, two columns either side).
struct Av1CdefOut {
    bool inPlace = false;
    uint16_t* bands[3] = {};  // two bands of the plane's rows per plane, PlaneStride apart
    uint8_t* marks[3] = {};   // per band, one byte per 8x8 block column: 1 when filtered
    int columns = 0;          // 8x8 block columns
};

// Filters `count` horizontally adjacent blocks of the plane, the first the plane's part of the
// 8x8 luma block at (miRow, miCol), with one set of parameters. A sample's result depends only on
// its taps and the parameters, so blocks that share them are filtered as one wide area; only a
// single block may lie near the frame's edge.
void Av1CdefFilterBlocks(VAv1DecoderState& s, const Av1CdefOut& out, int plane, int miRow, int miCol,
                         int count, int priStr, int secStr, int damping, int direction) {
    const Av1CdefArea a = Av1CdefBlockArea(s, plane, miRow, miCol);
    const int64_t stride = s.PlaneStride[plane];
    VAv1CdefBlock b;
    b.edges = false;
    uint16_t padded[12 * 12];
    if (Av1CdefInterior(s, a)) {
        b.src = s.CurrFrame[plane] + a.y0 * stride + a.x0;
        b.srcStride = stride;
    } else {
        // Near the frame's edge the taps read a copy in which missing samples are marked; a tap
        // is usable only inside the frame's MI area, across tile edges too.
        const int limitX = (s.MiCols * 4) >> a.subX;
        const int limitY = (s.MiRows * 4) >> a.subY;
        for (int y = 0; y < a.h + 4; ++y) {
            const int sy = a.y0 + y - 2;
            for (int x = 0; x < a.w + 4; ++x) {
                const int sx = a.x0 + x - 2;
                padded[y * 12 + x] = sy < 0 || sx < 0 || sy >= limitY || sx >= limitX
                                         ? kAv1CdefUnavailable
                                         : s.CurrFrame[plane][sy * stride + sx];
            }
        }
        b.src = padded + 2 * 12 + 2;
        b.srcStride = 12;
        b.edges = true;
        count = 1;
    }
    if (out.inPlace) {
        const int band = (miRow >> 1) & 1;
        b.dst = out.bands[plane] + int64_t(band * a.h) * stride + a.x0;
        std::memset(out.marks[plane] + band * out.columns + (miCol >> 1), 1, size_t(count));
    } else {
        b.dst = s.FilteredFrame[plane] + a.y0 * stride + a.x0;
    }
    b.dstStride = stride;
    b.w = a.w * count;
    b.h = a.h;
    b.priStr = priStr;
    b.secStr = secStr;
    b.damping = damping;
    b.direction = direction;
    b.coeffShift = s.seq.BitDepth - 8;
    if (VAv1CdefAvx2Usable()) VAv1CdefBlockAvx2(b);
    else VAv1CdefBlockPortable(b);
}

// Blocks waiting to be filtered together: adjacent in one row of one plane, with equal
// parameters, all away from the frame's edge.
struct Av1CdefRun {
    int miRow = 0, miCol = 0, count = 0;
    int priStr = 0, secStr = 0, damping = 0, direction = 0;
};

void Av1CdefFlush(VAv1DecoderState& s, const Av1CdefOut& out, int plane, Av1CdefRun& run) {
    if (run.count)
        Av1CdefFilterBlocks(s, out, plane, run.miRow, run.miCol, run.count, run.priStr, run.secStr,
                            run.damping, run.direction);
    run.count = 0;
}

[[gnu::always_inline]] inline void Av1CdefAdd(VAv1DecoderState& s, const Av1CdefOut& out, int plane,
                                              Av1CdefRun& run, const Av1CdefRun& block) {
    const bool interior = Av1CdefInterior(s, Av1CdefBlockArea(s, plane, block.miRow, block.miCol));
    if (interior && run.count && run.miRow == block.miRow && run.miCol + 2 * run.count == block.miCol &&
        run.priStr == block.priStr && run.secStr == block.secStr && run.damping == block.damping &&
        run.direction == block.direction) {
        ++run.count;
        return;
    }
    Av1CdefFlush(s, out, plane, run);
    run = block;
    if (!interior) Av1CdefFlush(s, out, plane, run);
}

// Copies the filtered blocks of the row of blocks at miRow from its band buffer into CurrFrame.
void Av1CdefWriteBack(VAv1DecoderState& s, const Av1CdefOut& out, int miRow) {
    const int band = (miRow >> 1) & 1;
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        uint8_t* marks = out.marks[plane] + band * out.columns;
        const Av1CdefArea a = Av1CdefBlockArea(s, plane, miRow, 0);
        const int64_t stride = s.PlaneStride[plane];
        for (int c = 0; c < out.columns;) {
            if (!marks[c]) {
                ++c;
                continue;
            }
            int end = c;
            while (end < out.columns && marks[end]) marks[end++] = 0;
            const int64_t x = int64_t(c) * a.w;
            for (int y = 0; y < a.h; ++y)
                std::memcpy(s.CurrFrame[plane] + (a.y0 + y) * stride + x,
                            out.bands[plane] + int64_t(band * a.h + y) * stride + x,
                            size_t(end - c) * size_t(a.w) * sizeof(uint16_t));
            c = end;
        }
    }
}

// The strength index of the 8x8 block at (r, c), or -1 when CDEF leaves it alone (no index for
// its 64x64 area, or all of it skipped).
[[nodiscard, gnu::always_inline]] inline int Av1CdefBlockIndex(const VAv1DecoderState& s, int r, int c) {
    const int64_t stride = s.MiStride;
    const int idx = s.CdefIdx[int64_t(r & ~15) * stride + (c & ~15)];
    if (idx == 0xFF) return -1;
    const uint8_t* skips = s.Skips + int64_t(r) * stride + c;
    return skips[0] && skips[1] && skips[stride] && skips[stride + 1] ? -1 : idx;
}

}  // namespace

void VAv1CdefFilter(VAv1DecoderState& s, int plane, int miRow, int miCol, int priStr, int secStr, int damping,
                    int direction) {
    Av1CdefFilterBlocks(s, Av1CdefOut{}, plane, miRow, miCol, 1, priStr, secStr, damping, direction);
}

bool VAv1CdefInEffect(const VAv1DecoderState& s) {
    return !s.CodedLossless && !s.allow_intrabc && s.seq.enable_cdef;
}

namespace {

void Av1CdefWalk(VAv1DecoderState& s, const Av1CdefOut& out) {
    const int coeffShift = s.seq.BitDepth - 8;
    Av1CdefRun runs[3];
    // Blocks go in groups of up to 16 along a row: their direction searches first (independent
    // of each other, so they overlap in the processor), then their filters.
    constexpr int kGroup = 16;
    for (int r = 0; r < s.MiRows; r += 2) {
        for (int c0 = 0; c0 < s.MiCols; c0 += 2 * kGroup) {
            const int c1 = std::min(s.MiCols, c0 + 2 * kGroup);
            int dirs[kGroup] = {};
            int vars[kGroup] = {};
            for (int c = c0; c < c1; c += 2) {
                const int idx = Av1CdefBlockIndex(s, r, c);
                if (idx < 0) continue;
                // The direction and variance only steer primary taps: without any, the search is
                // skipped.
                const bool uvPrimary = s.seq.NumPlanes > 1 && s.cdef_uv_pri_strength[idx];
                if (s.cdef_y_pri_strength[idx] || uvPrimary)
                    VAv1CdefDirection(s, r, c, dirs[(c - c0) / 2], vars[(c - c0) / 2]);
            }
            for (int c = c0; c < c1; c += 2) {
                const int idx = Av1CdefBlockIndex(s, r, c);
                if (idx < 0) continue;
                const int yDir = dirs[(c - c0) / 2];
                const int var = vars[(c - c0) / 2];
                int priStr = s.cdef_y_pri_strength[idx] << coeffShift;
                const int secStr = s.cdef_y_sec_strength[idx] << coeffShift;
                const int dir = priStr == 0 ? 0 : yDir;
                const int varStr =
                    (var >> 6) ? (Av1CdefFloorLog2(var >> 6) < 12 ? Av1CdefFloorLog2(var >> 6) : 12) : 0;
                priStr = var ? (priStr * (4 + varStr) + 8) >> 4 : 0;
                const int damping = s.CdefDamping + coeffShift;
                // A block with no strength left keeps its samples.
                if (priStr || secStr) Av1CdefAdd(s, out, 0, runs[0], {r, c, 1, priStr, secStr, damping, dir});
                if (s.seq.NumPlanes == 1) continue;
                const int uvPri = s.cdef_uv_pri_strength[idx] << coeffShift;
                const int uvSec = s.cdef_uv_sec_strength[idx] << coeffShift;
                const int uvDir =
                    uvPri == 0 ? 0 : vav1::Cdef_Uv_Dir[s.seq.subsampling_x][s.seq.subsampling_y][yDir];
                if (!uvPri && !uvSec) continue;
                for (int plane = 1; plane < 3; ++plane)
                    Av1CdefAdd(s, out, plane, runs[plane], {r, c, 1, uvPri, uvSec, damping - 1, uvDir});
            }
        }
        for (int plane = 0; plane < 3; ++plane) Av1CdefFlush(s, out, plane, runs[plane]);
        if (out.inPlace && r) Av1CdefWriteBack(s, out, r - 2);
    }
    if (out.inPlace && s.MiRows > 0) Av1CdefWriteBack(s, out, (s.MiRows - 1) & ~1);
}

}  // namespace

void VAv1CdefFrame(VAv1DecoderState& s) {
    if (!s.FilteredFrame[0]) return;
    // Blocks left alone keep their deblocked samples; the others are written over.
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane)
        std::memcpy(s.FilteredFrame[plane], s.CurrFrame[plane],
                    size_t(s.PlaneStride[plane]) * size_t(s.PlaneAllocHeight[plane]) * sizeof(uint16_t));
    if (VAv1CdefInEffect(s)) Av1CdefWalk(s, Av1CdefOut{});
}

bool VAv1CdefFrameInPlace(VAv1DecoderState& s) {
    if (!VAv1CdefInEffect(s)) return true;
    Av1CdefOut out;
    out.inPlace = true;
    out.columns = (s.MiCols + 1) >> 1;
    bool ok = true;
    for (int plane = 0; plane < s.seq.NumPlanes && ok; ++plane) {
        const int subY = plane ? s.seq.subsampling_y : 0;
        out.bands[plane] = static_cast<uint16_t*>(
            VMalloc(uint64_t(s.PlaneStride[plane]) * uint64_t(2 * (8 >> subY)) * sizeof(uint16_t)));
        out.marks[plane] = static_cast<uint8_t*>(VCalloc(2 * out.columns + 1, 1));
        ok = out.bands[plane] && out.marks[plane];
    }
    if (ok) Av1CdefWalk(s, out);
    for (int plane = 0; plane < 3; ++plane) {
        VFree(out.bands[plane]);
        VFree(out.marks[plane]);
    }
    return ok;
}

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VAV1_CDEF_AVX2 1
#endif

bool VAv1CdefAvx2Usable() {
#if defined(VAV1_CDEF_AVX2)
    return VCpuHasFeature(kVCpuAvx2);
#else
    return false;
#endif
}

#if defined(VAV1_CDEF_AVX2)

namespace {

#define VAV1_CDEF_AVX2_FN __attribute__((target("avx2"), always_inline)) inline

// Sixteen samples: one row of a 16-wide area, two rows of an 8-wide one or four of a 4-wide one.
VAV1_CDEF_AVX2_FN __m256i Av1CdefLoad(const uint16_t* p, int64_t stride, int w) {
    if (w == 16) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (w == 8)
        return _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride)));
    // Row by row into registers: four 8-byte stores read back as one 32-byte load would stall on
    // the store forwarding.
    const __m128i r01 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride)));
    const __m128i r23 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * stride)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 3 * stride)));
    return _mm256_setr_m128i(r01, r23);
}

VAV1_CDEF_AVX2_FN void Av1CdefStore(uint16_t* p, int64_t stride, int w, __m256i v) {
    if (w == 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
        return;
    }
    if (w == 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + stride), _mm256_extracti128_si256(v, 1));
        return;
    }
    const __m128i r01 = _mm256_castsi256_si128(v);
    const __m128i r23 = _mm256_extracti128_si256(v, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), r01);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + stride), _mm_unpackhi_epi64(r01, r01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 2 * stride), r23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 3 * stride), _mm_unpackhi_epi64(r23, r23));
}

}  // namespace

namespace {

// Adds v, moved up by N lanes within the 16-lane sums lo:hi, to them; each 128-bit half of the
// registers carries its own partial sum.
template <int N> VAV1_CDEF_AVX2_FN void Av1CdefAddAt(__m256i v, __m256i& lo, __m256i& hi) {
    if constexpr (N == 0) {
        lo = _mm256_add_epi16(lo, v);
    } else {
        lo = _mm256_add_epi16(lo, _mm256_bslli_epi128(v, 2 * N));
        hi = _mm256_add_epi16(hi, _mm256_bsrli_epi128(v, 16 - 2 * N));
    }
}

// The weighted squares of two partial sums, one per 128-bit half, as four 32-bit sums each: lane
// k of lo is paired with the lane of hi that fold picks (the line of equal length on the other
// side of the middle), and the pair's squares are weighted 840 over that length.
VAV1_CDEF_AVX2_FN __m256i Av1CdefWeighted(__m256i lo, __m256i hi, __m256i fold, __m256i weightsLo,
                                          __m256i weightsHi) {
    const __m256i folded = _mm256_shuffle_epi8(hi, fold);
    const __m256i a = _mm256_unpacklo_epi16(lo, folded), b = _mm256_unpackhi_epi16(lo, folded);
    return _mm256_add_epi32(_mm256_mullo_epi32(_mm256_madd_epi16(a, a), weightsLo),
                            _mm256_mullo_epi32(_mm256_madd_epi16(b, b), weightsHi));
}

}  // namespace

// The eight partial sums in pairs, one per 128-bit half: 0 and 4 (diagonals, 15 lines), 1 and 3
// and 7 and 5 (11 lines), 2 and 6 (rows and columns). Every row is broadcast to both halves, so
// one shift moves a row in two sums at once. Samples are -128..127 after the bias, so a partial
// sum of up to eight is within 16 bits; a weighted pair of squares is at most
// 2 x 840 x 128^2 x 8 and a direction's cost at most 840 x 64 x 128^2, within 31 bits.
__attribute__((target("avx2"))) void VAv1CdefDirectionAvx2(const uint16_t* samples, int64_t stride, int shift,
                                                           int& direction, int& variance) {
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m256i bias = _mm256_set1_epi16(128);
    __m256i x[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        x[i] = _mm256_sub_epi16(_mm256_srl_epi16(_mm256_broadcastsi128_si256(_mm_loadu_si128(
                                                     reinterpret_cast<const __m128i*>(samples + i * stride))),
                                                 count),
                                bias);
    // 0 | 4: row i moved up by i lanes, as it is | reversed.
    const __m256i reverseHigh = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 14, 15,
                                                 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    __m256i lo04 = _mm256_shuffle_epi8(x[0], reverseHigh), hi04 = _mm256_setzero_si256();
    Av1CdefAddAt<1>(_mm256_shuffle_epi8(x[1], reverseHigh), lo04, hi04);
    Av1CdefAddAt<2>(_mm256_shuffle_epi8(x[2], reverseHigh), lo04, hi04);
    Av1CdefAddAt<3>(_mm256_shuffle_epi8(x[3], reverseHigh), lo04, hi04);
    Av1CdefAddAt<4>(_mm256_shuffle_epi8(x[4], reverseHigh), lo04, hi04);
    Av1CdefAddAt<5>(_mm256_shuffle_epi8(x[5], reverseHigh), lo04, hi04);
    Av1CdefAddAt<6>(_mm256_shuffle_epi8(x[6], reverseHigh), lo04, hi04);
    Av1CdefAddAt<7>(_mm256_shuffle_epi8(x[7], reverseHigh), lo04, hi04);
    // 7 | 5: rows 2m and 2m+1 summed (q[m]) and moved up by m | by 3 - m.
    __m256i q[4];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) q[m] = _mm256_add_epi16(x[2 * m], x[2 * m + 1]);
    __m256i lo75 = _mm256_blend_epi32(q[0], q[3], 0xF0), hi75 = _mm256_setzero_si256();
    Av1CdefAddAt<1>(_mm256_blend_epi32(q[1], q[2], 0xF0), lo75, hi75);
    Av1CdefAddAt<2>(_mm256_blend_epi32(q[2], q[1], 0xF0), lo75, hi75);
    Av1CdefAddAt<3>(_mm256_blend_epi32(q[3], q[0], 0xF0), lo75, hi75);
    // 1 | 3: the sample pairs of row i (four lanes) moved up by i, as they are | reversed. Rows
    // 2m and 2m+1 meet in u[m] (the second one lane further up), u[2n] and u[2n+1] in w[n]
    // (two lanes further); only w[1], four lanes further still, crosses into the high lanes.
    __m256i h[4];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) h[m] = _mm256_hadd_epi16(x[2 * m], x[2 * m + 1]);
    const __m256i firstRow = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1, 6, 7, 4,
                                              5, 2, 3, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i secondRow = _mm256_setr_epi8(-1, -1, 8, 9, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1,
                                               -1, -1, 14, 15, 12, 13, 10, 11, 8, 9, -1, -1, -1, -1, -1, -1);
    __m256i u[4];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m)
        u[m] = _mm256_add_epi16(_mm256_shuffle_epi8(h[m], firstRow), _mm256_shuffle_epi8(h[m], secondRow));
    const __m256i w0 = _mm256_add_epi16(u[0], _mm256_bslli_epi128(u[1], 4));
    const __m256i w1 = _mm256_add_epi16(u[2], _mm256_bslli_epi128(u[3], 4));
    const __m256i lo13 = _mm256_add_epi16(w0, _mm256_bslli_epi128(w1, 8));
    const __m256i hi13 = _mm256_bsrli_epi128(w1, 8);
    // 2 | 6: row sums by pairwise adds of the pair sums; column sums from the row pairs.
    const __m256i rows = _mm256_hadd_epi16(_mm256_hadd_epi16(h[0], h[1]), _mm256_hadd_epi16(h[2], h[3]));
    const __m256i columns = _mm256_add_epi16(_mm256_add_epi16(q[0], q[1]), _mm256_add_epi16(q[2], q[3]));
    const __m256i p26 = _mm256_blend_epi32(rows, columns, 0xF0);

    // Lane k of a diagonal sum pairs with lane 14 - k (hi lane 6 - k), of an odd direction's with
    // lane 10 - k for k < 3 (the lines between weigh 105 alone).
    const __m256i fold04 = _mm256_setr_epi8(12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, -1, -1, 12, 13, 10,
                                            11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, -1, -1);
    const __m256i foldOdd = _mm256_setr_epi8(4, 5, 2, 3, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 4, 5,
                                             2, 3, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i weights04Lo = _mm256_setr_epi32(840, 420, 280, 210, 840, 420, 280, 210);
    const __m256i weights04Hi = _mm256_setr_epi32(168, 140, 120, 105, 168, 140, 120, 105);
    const __m256i weightsOddLo = _mm256_setr_epi32(420, 210, 140, 105, 420, 210, 140, 105);
    const __m256i weight105 = _mm256_set1_epi32(105);
    const __m256i c04 = Av1CdefWeighted(lo04, hi04, fold04, weights04Lo, weights04Hi);
    const __m256i c13 = Av1CdefWeighted(lo13, hi13, foldOdd, weightsOddLo, weight105);
    const __m256i c75 = Av1CdefWeighted(lo75, hi75, foldOdd, weightsOddLo, weight105);
    const __m256i c26 = _mm256_mullo_epi32(_mm256_madd_epi16(p26, p26), weight105);
    // Pairwise adds leave directions 0 1 2 7 | 4 3 6 5; put them in order.
    const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(c04, c13), _mm256_hadd_epi32(c26, c75));
    const __m256i costs = _mm256_permutevar8x32_epi32(sums, _mm256_setr_epi32(0, 1, 2, 5, 4, 7, 6, 3));
    // The first direction of the highest cost, without branches (costs are never negative, so
    // all-zero costs give direction 0 as the portable search does).
    __m256i best = _mm256_max_epi32(costs, _mm256_permute2x128_si256(costs, costs, 1));
    best = _mm256_max_epi32(best, _mm256_shuffle_epi32(best, _MM_SHUFFLE(1, 0, 3, 2)));
    best = _mm256_max_epi32(best, _mm256_shuffle_epi32(best, _MM_SHUFFLE(2, 3, 0, 1)));
    const unsigned highest =
        unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(costs, best))));
    direction = __builtin_ctz(highest);
    const __m256i opposite = _mm256_permutevar8x32_epi32(costs, _mm256_set1_epi32((direction + 4) & 7));
    variance = (_mm256_cvtsi256_si32(best) - _mm256_cvtsi256_si32(opposite)) >> 10;
}

namespace {

// One tap pair's constrained differences (AV1 7.15.2), p1 and p2 on either side of x, added
// together before their common weight is applied. Marked samples (Edges) add nothing.
template <bool Edges>
VAV1_CDEF_AVX2_FN __m256i Av1CdefConstrainPair(__m256i x, __m256i p1, __m256i p2, __m256i threshold,
                                               __m128i shift) {
    const __m256i d1 = _mm256_sub_epi16(p1, x), d2 = _mm256_sub_epi16(p2, x);
    const __m256i m1 = _mm256_abs_epi16(d1), m2 = _mm256_abs_epi16(d2);
    // max(0, threshold - (m >> shift)) by an unsigned saturating subtraction: both are >= 0.
    __m256i v1 = _mm256_subs_epu16(threshold, _mm256_srl_epi16(m1, shift));
    __m256i v2 = _mm256_subs_epu16(threshold, _mm256_srl_epi16(m2, shift));
    v1 = _mm256_sign_epi16(_mm256_min_epi16(v1, m1), d1);
    v2 = _mm256_sign_epi16(_mm256_min_epi16(v2, m2), d2);
    if constexpr (Edges) {
        const __m256i unavailable = _mm256_set1_epi16(int16_t(kAv1CdefUnavailable));
        v1 = _mm256_andnot_si256(_mm256_cmpeq_epi16(p1, unavailable), v1);
        v2 = _mm256_andnot_si256(_mm256_cmpeq_epi16(p2, unavailable), v2);
    }
    return _mm256_add_epi16(v1, v2);
}

// The taps' extremes, a marked sample (larger than any sample) left out of the maximum.
template <bool Edges> VAV1_CDEF_AVX2_FN void Av1CdefExtremes(__m256i p, __m256i& mn, __m256i& mx) {
    mn = _mm256_min_epi16(mn, p);
    if constexpr (Edges)
        mx = _mm256_max_epi16(
            mx,
            _mm256_andnot_si256(_mm256_cmpeq_epi16(p, _mm256_set1_epi16(int16_t(kAv1CdefUnavailable))), p));
    else mx = _mm256_max_epi16(mx, p);
}

// The constrained differences of the taps at +-offset around x (AV1 7.15.2); their extremes
// join mn and mx when Extremes.
template <int W, bool Extremes, bool Edges>
VAV1_CDEF_AVX2_FN __m256i Av1CdefTaps(const uint16_t* at, int64_t stride, int64_t offset, __m256i x,
                                      __m256i threshold, __m128i shift, __m256i& mn, __m256i& mx) {
    const __m256i p1 = Av1CdefLoad(at + offset, stride, W);
    const __m256i p2 = Av1CdefLoad(at - offset, stride, W);
    if constexpr (Extremes) {
        Av1CdefExtremes<Edges>(p1, mn, mx);
        Av1CdefExtremes<Edges>(p2, mn, mx);
    }
    return Av1CdefConstrainPair<Edges>(x, p1, p2, threshold, shift);
}

struct Av1CdefSetup {
    int64_t offsets[3][2];
    __m256i priWeights[2];
    __m256i thresholds[2];
    __m128i shifts[2];
};

// With one kind of tap only, its weights add up to 12, so |sum| < 16 x the largest difference
// and x + the rounded sum never leaves the taps' extremes: the clamp (and the extremes) are
// needed only when primary and secondary taps both filter.
// Every value fits a 16-bit lane at every depth up to 12 bits: a tap's difference from x is
// within +-30000 (a marked tap is 30000, samples at most 4095), a constrained difference at most
// the strength (primary 15 << 4 = 240, secondary 4 << 4 = 64), so |sum| <= 2 x (4 + 2) x 240 +
// 2 x 2 x (2 + 1) x 64 = 3648 and x plus the rounded sum stays below 2^15.
template <int W, bool Pri, bool Sec, bool Edges>
VAV1_CDEF_AVX2_FN void Av1CdefColumnsOf(const VAv1CdefBlock& b, const Av1CdefSetup& c, int x0) {
    // The setup in locals: the stores below may alias it, which would reload it every row.
    const int64_t stride = b.srcStride;
    const int64_t pri0 = c.offsets[0][0], pri1 = c.offsets[0][1];
    const int64_t secA0 = c.offsets[1][0], secA1 = c.offsets[1][1], secB0 = c.offsets[2][0],
                  secB1 = c.offsets[2][1];
    const __m256i priWeight0 = c.priWeights[0], priWeight1 = c.priWeights[1];
    const __m256i priThreshold = c.thresholds[0], secThreshold = c.thresholds[1];
    const __m128i priShift = c.shifts[0], secShift = c.shifts[1];
    const uint16_t* src = b.src + x0;
    uint16_t* dst = b.dst + x0;
    for (int i = 0; i < b.h; i += 16 / W) {
        const uint16_t* at = src + i * stride;
        const __m256i x = Av1CdefLoad(at, stride, W);
        __m256i sum = _mm256_setzero_si256(), mx = x, mn = x;
        if constexpr (Pri) {
            sum = _mm256_add_epi16(
                _mm256_mullo_epi16(Av1CdefTaps < W, Pri && Sec,
                                   Edges > (at, stride, pri0, x, priThreshold, priShift, mn, mx), priWeight0),
                _mm256_mullo_epi16(Av1CdefTaps < W, Pri && Sec,
                                   Edges > (at, stride, pri1, x, priThreshold, priShift, mn, mx),
                                   priWeight1));
        }
        if constexpr (Sec) {
            // Secondary weights are 2 for the near taps and 1 for the far ones.
            const __m256i near = _mm256_add_epi16(
                Av1CdefTaps < W, Pri && Sec, Edges > (at, stride, secA0, x, secThreshold, secShift, mn, mx),
                Av1CdefTaps < W, Pri && Sec, Edges > (at, stride, secB0, x, secThreshold, secShift, mn, mx));
            const __m256i far = _mm256_add_epi16(
                Av1CdefTaps < W, Pri && Sec, Edges > (at, stride, secA1, x, secThreshold, secShift, mn, mx),
                Av1CdefTaps < W, Pri && Sec, Edges > (at, stride, secB1, x, secThreshold, secShift, mn, mx));
            sum = _mm256_add_epi16(sum, _mm256_add_epi16(_mm256_add_epi16(near, near), far));
        }
        // x + ((8 + sum - (sum < 0)) >> 4), kept between the taps' extremes.
        const __m256i rounded = _mm256_srai_epi16(
            _mm256_add_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(8)), _mm256_srai_epi16(sum, 15)), 4);
        __m256i y = _mm256_add_epi16(x, rounded);
        if constexpr (Pri && Sec) y = _mm256_min_epi16(_mm256_max_epi16(y, mn), mx);
        Av1CdefStore(dst + i * b.dstStride, b.dstStride, W, y);
    }
}

// The area in columns 16 wide (one row a vector), then 8 and 4 wide for the rest.
template <bool Pri, bool Sec, bool Edges>
__attribute__((target("avx2"))) void Av1CdefBlockOf(const VAv1CdefBlock& b, const Av1CdefSetup& c) {
    int x = 0;
    for (; x + 16 <= b.w; x += 16) Av1CdefColumnsOf<16, Pri, Sec, Edges>(b, c, x);
    if (x + 8 <= b.w) {
        Av1CdefColumnsOf<8, Pri, Sec, Edges>(b, c, x);
        x += 8;
    }
    if (x < b.w) Av1CdefColumnsOf<4, Pri, Sec, Edges>(b, c, x);
}

template <bool Edges> void Av1CdefBlockStrengths(const VAv1CdefBlock& b, const Av1CdefSetup& c) {
    if (b.priStr && b.secStr) Av1CdefBlockOf<true, true, Edges>(b, c);
    else if (b.priStr) Av1CdefBlockOf<true, false, Edges>(b, c);
    else if (b.secStr) Av1CdefBlockOf<false, true, Edges>(b, c);
    else {
        for (int i = 0; i < b.h; ++i)
            std::memcpy(b.dst + i * b.dstStride, b.src + i * b.srcStride, size_t(b.w) * sizeof(uint16_t));
    }
}

}  // namespace

__attribute__((target("avx2"))) void VAv1CdefBlockAvx2(const VAv1CdefBlock& b) {
    const int strengthIndex = (b.priStr >> b.coeffShift) & 1;
    const int priAdj = b.priStr ? std::max(0, b.damping - Av1CdefFloorLog2(b.priStr)) : 0;
    const int secAdj = b.secStr ? std::max(0, b.damping - Av1CdefFloorLog2(b.secStr)) : 0;
    const int dirs[3] = {b.direction, (b.direction - 2) & 7, (b.direction + 2) & 7};
    Av1CdefSetup c;
    for (int d = 0; d < 3; ++d)
        for (int k = 0; k < 2; ++k)
            c.offsets[d][k] =
                vav1::Cdef_Directions[dirs[d]][k][0] * b.srcStride + vav1::Cdef_Directions[dirs[d]][k][1];
    for (int k = 0; k < 2; ++k)
        c.priWeights[k] = _mm256_set1_epi16(int16_t(vav1::Cdef_Pri_Taps[strengthIndex][k]));
    c.thresholds[0] = _mm256_set1_epi16(int16_t(b.priStr));
    c.thresholds[1] = _mm256_set1_epi16(int16_t(b.secStr));
    c.shifts[0] = _mm_cvtsi32_si128(priAdj);
    c.shifts[1] = _mm_cvtsi32_si128(secAdj);
    if (b.edges) Av1CdefBlockStrengths<true>(b, c);
    else Av1CdefBlockStrengths<false>(b, c);
}

#else

void VAv1CdefBlockAvx2(const VAv1CdefBlock& b) { VAv1CdefBlockPortable(b); }
void VAv1CdefDirectionAvx2(const uint16_t* samples, int64_t stride, int shift, int& direction,
                           int& variance) {
    VAv1CdefDirectionPortable(samples, stride, shift, direction, variance);
}

#endif
