#include "File/Image/Av1/VAv1LoopRestoration.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1LookupTables.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VAV1_LR_AVX2 1
#endif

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

#if defined(VAV1_LR_AVX2)
// Eight samples at a time into 32-bit lanes.
__attribute__((target("avx2"))) void Av1LrWidenAvx2(const uint16_t* in, int n, int32_t* out) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
    for (; i < n; ++i) out[i] = in[i];
}
#endif

// Samples x - pad .. x + w + pad - 1 of the source row y into line, columns clamped to the plane;
// vector: the AVX2 copy may be used.
void Av1LrSourceLine(const VAv1DecoderState& s, const VAv1LrArea& a, int y, int pad,
                     [[maybe_unused]] bool vector, int32_t* line) {
    const uint16_t* row = Av1LrSourceRow(s, a, y);
    // Columns left of 0 and right of planeEndX repeat the edge samples.
    const int n = a.w + 2 * pad;
    const int first = std::min(n, std::max(0, pad - a.x));
    const int end = std::max(first, std::min(n, a.planeEndX - a.x + pad + 1));
    for (int i = 0; i < first; ++i) line[i] = row[0];
#if defined(VAV1_LR_AVX2)
    if (vector) Av1LrWidenAvx2(row + a.x - pad + first, end - first, line + first);
    else
#endif
        for (int i = first; i < end; ++i) line[i] = row[a.x - pad + i];
    for (int i = end; i < n; ++i) line[i] = row[a.planeEndX];
}

// Av1LrSourceLine's samples as they are, for the Wiener filter's 16-bit passes: the frame's own
// row where no column is clamped, else a copy in line.
const uint16_t* Av1LrSourceLine16(const VAv1DecoderState& s, const VAv1LrArea& a, int y, int pad,
                                  uint16_t* line) {
    const uint16_t* row = Av1LrSourceRow(s, a, y);
    if (a.x >= pad && a.x + a.w + pad - 1 <= a.planeEndX) return row + a.x - pad;
    const int n = a.w + 2 * pad;
    const int first = std::min(n, std::max(0, pad - a.x));
    const int end = std::max(first, std::min(n, a.planeEndX - a.x + pad + 1));
    for (int i = 0; i < first; ++i) line[i] = row[0];
    std::memcpy(line + first, row + a.x - pad + first, size_t(end - first) * sizeof(uint16_t));
    for (int i = end; i < n; ++i) line[i] = row[a.planeEndX];
    return line;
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

namespace {

template <typename In, typename Out>
void Av1WienerRowOf(const In* line, int w, const int* filter, int round0, int offset, int limit, Out* row) {
    for (int c = 0; c < w; ++c) {
        const In* p = line + c;
        const int32_t sum = filter[0] * p[0] + filter[1] * p[1] + filter[2] * p[2] + filter[3] * p[3] +
                            filter[4] * p[4] + filter[5] * p[5] + filter[6] * p[6];
        const int32_t v = (sum + (1 << (round0 - 1))) >> round0;
        row[c] = Out(v < -offset ? -offset : (v > limit - offset ? limit - offset : v));
    }
}

template <typename In>
void Av1WienerColumnOf(const In* rows, int64_t stride, int w, const int* filter, int round1, int maxSample,
                       uint16_t* out) {
    for (int c = 0; c < w; ++c) {
        const In* p = rows + c;
        int32_t sum = 0;
        for (int t = 0; t < 7; ++t) sum += filter[t] * p[t * stride];
        const int32_t v = (sum + (1 << (round1 - 1))) >> round1;
        out[c] = uint16_t(v < 0 ? 0 : (v > maxSample ? maxSample : v));
    }
}

}  // namespace

void VAv1WienerRowPortable(const int32_t* line, int w, const int* filter, int round0, int offset, int limit,
                           int32_t* row) {
    Av1WienerRowOf(line, w, filter, round0, offset, limit, row);
}

void VAv1WienerColumnPortable(const int32_t* rows, int64_t stride, int w, const int* filter, int round1,
                              int maxSample, uint16_t* out) {
    Av1WienerColumnOf(rows, stride, w, filter, round1, maxSample, out);
}

void VAv1WienerRow16Portable(const uint16_t* line, int w, const int* filter, int round0, int offset,
                             int limit, int16_t* row) {
    Av1WienerRowOf(line, w, filter, round0, offset, limit, row);
}

void VAv1WienerColumn16Portable(const int16_t* rows, int64_t stride, int w, const int* filter, int round1,
                                int maxSample, uint16_t* out) {
    Av1WienerColumnOf(rows, stride, w, filter, round1, maxSample, out);
}

namespace {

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

}  // namespace

void VAv1BoxSumsPortable(const VAv1BoxSums& b) {
    const int64_t n = int64_t(2 * b.r + 1) * (2 * b.r + 1);
    // Column sums over the box's rows, then a sliding window along the row.
    int64_t colSum[kAv1BoxMaxCount + 4];
    int64_t colSq[kAv1BoxMaxCount + 4];
    for (int c = 0; c < b.count + 2 * b.r; ++c) {
        colSum[c] = colSq[c] = 0;
        for (int dy = 0; dy <= 2 * b.r; ++dy) {
            const int64_t v = b.src[dy * b.srcStride + c];
            colSum[c] += v;
            colSq[c] += v * v;
        }
    }
    int64_t sum = 0;
    int64_t sumSq = 0;
    for (int c = 0; c < 2 * b.r; ++c) {
        sum += colSum[c];
        sumSq += colSq[c];
    }
    for (int j = 0; j < b.count; ++j) {
        sum += colSum[j + 2 * b.r];
        sumSq += colSq[j + 2 * b.r];
        const int64_t roundedSq = Av1LrRound2(sumSq, 2 * (b.bitDepth - 8));
        const int64_t d = Av1LrRound2(sum, b.bitDepth - 8);
        int64_t p = roundedSq * n - d * d;
        if (p < 0) p = 0;
        const int64_t z = Av1LrRound2(p * b.scale, kAv1SgrprojMtableBits);
        const int64_t a2 = kAv1SgrA2.value[z < 255 ? z : 255];
        const int64_t b2 = ((int64_t(1) << kAv1SgrprojSgrBits) - a2) * sum * b.oneOverN;
        b.A[j] = int32_t(a2);
        b.B[j] = int32_t(Av1LrRound2(b2, kAv1SgrprojRecipBits));
        sum -= colSum[j];
        sumSq -= colSq[j];
    }
}

void VAv1SgrProjectPortable(const uint16_t* frame, const int32_t* flt0, const int32_t* flt1, int w, int w0,
                            int w1, int bitDepth, uint16_t* out) {
    const int64_t w2 = (1 << kAv1SgrprojPrjBits) - w0 - w1;
    for (int j = 0; j < w; ++j) {
        const int64_t u = int64_t(frame[j]) << kAv1SgrprojRstBits;
        int64_t v = w1 * u;
        v += w0 * (flt0 ? flt0[j] : u);
        v += w2 * (flt1 ? flt1[j] : u);
        out[j] = uint16_t(Av1LrClip1(bitDepth, Av1LrRound2(v, kAv1SgrprojRstBits + kAv1SgrprojPrjBits)));
    }
}

void VAv1BoxOutputPortable(const int32_t* A, const int32_t* B, int64_t stride, const uint16_t* frame, int w,
                           int kind, int32_t* flt) {
    const int shift = kind == kAv1BoxMiddleRow ? 4 : 5;
    const int32_t* a0 = A;
    const int32_t* b0 = B;
    const int64_t aw = stride;
    for (int j = 0; j < w; ++j) {
        int64_t sa;
        int64_t sb;
        if (kind == kAv1BoxMiddleRow) {
            sa = 6 * a0[aw + j + 1] + 5 * (a0[aw + j] + a0[aw + j + 2]);
            sb = 6 * b0[aw + j + 1] + 5 * (b0[aw + j] + b0[aw + j + 2]);
        } else if (kind == kAv1BoxOuterRows) {
            sa = 6 * (a0[j + 1] + a0[2 * aw + j + 1]) +
                 5 * (a0[j] + a0[j + 2] + a0[2 * aw + j] + a0[2 * aw + j + 2]);
            sb = 6 * (b0[j + 1] + b0[2 * aw + j + 1]) +
                 5 * (b0[j] + b0[j + 2] + b0[2 * aw + j] + b0[2 * aw + j + 2]);
        } else {
            sa = 4 * (a0[j + 1] + a0[aw + j] + a0[aw + j + 1] + a0[aw + j + 2] + a0[2 * aw + j + 1]) +
                 3 * (a0[j] + a0[j + 2] + a0[2 * aw + j] + a0[2 * aw + j + 2]);
            sb = 4 * (b0[j + 1] + b0[aw + j] + b0[aw + j + 1] + b0[aw + j + 2] + b0[2 * aw + j + 1]) +
                 3 * (b0[j] + b0[j + 2] + b0[2 * aw + j] + b0[2 * aw + j + 2]);
        }
        const int64_t v = sa * frame[j] + sb;
        flt[j] = int32_t(Av1LrRound2(v, kAv1SgrprojSgrBits + shift - kAv1SgrprojRstBits));
    }
}

namespace {

// Work space of one area: a stripe is at most 64 rows and a unit at most 384 columns (a 256-sample
// unit absorbs a last piece below half a unit).
constexpr int kAv1LrMaxW = 400;
constexpr int kAv1LrMaxH = 64;
static_assert(kAv1LrMaxW + 2 <= kAv1BoxMaxCount);
struct Av1LrWork {
    uint16_t line[kAv1LrMaxW + 8];
    int16_t rows[(kAv1LrMaxH + 6) * kAv1LrMaxW];  // the Wiener filter's horizontal pass
    // The box filters' padded source, and the entries the vector column sums read past it.
    int32_t src[(kAv1LrMaxH + 6) * (kAv1LrMaxW + 6) + 8];
    int32_t A[(kAv1LrMaxH + 2) * (kAv1LrMaxW + 2)];
    int32_t B[(kAv1LrMaxH + 2) * (kAv1LrMaxW + 2)];
    int32_t flt[2][kAv1LrMaxH * kAv1LrMaxW];
    // The restored samples of the last two areas (w x h, rows w apart), written back to the
    // frame once the areas that read them are done.
    uint16_t out[2][kAv1LrMaxH * kAv1LrMaxW];
};

// The separable 7-tap Wiener filter of the area's unit, written to out (w x h): a horizontal pass over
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
        const uint16_t* line = Av1LrSourceLine16(s, a, a.y + r - 3, 3, work.line);
        if (vector) VAv1WienerRow16Avx2(line, w, hfilter, round0, offset, limit, work.rows + r * w);
        else VAv1WienerRow16Portable(line, w, hfilter, round0, offset, limit, work.rows + r * w);
    }
    const int32_t hi = (1 << bitDepth) - 1;
    for (int r = 0; r < a.h; ++r) {
        uint16_t* dst = out + r * w;
        if (vector) VAv1WienerColumn16Avx2(work.rows + r * w, w, w, vfilter, round1, hi, dst);
        else VAv1WienerColumn16Portable(work.rows + r * w, w, w, vfilter, round1, hi, dst);
    }
}

// One box filter pass (0: radius r0, every other row; 1: radius r1) of the set over the area; flt
// gets w x h values. False when the pass's radius is 0.
bool Av1LrBoxFilter(const VAv1DecoderState& s, const VAv1LrArea& a, int set, int pass, Av1LrWork& work,
                    int32_t* flt) {
    const int r = vav1::Sgr_Params[set][pass * 2];
    if (r == 0) return false;
    const int64_t eps = vav1::Sgr_Params[set][pass * 2 + 1];
    const int64_t n = int64_t(2 * r + 1) * (2 * r + 1);
    const int64_t n2e = n * n * eps;
    VAv1BoxSums sums;
    sums.r = r;
    sums.bitDepth = s.seq.BitDepth;
    sums.scale = int32_t(((int64_t(1) << kAv1SgrprojMtableBits) + n2e / 2) / n2e);
    sums.oneOverN = int32_t(((int64_t(1) << kAv1SgrprojRecipBits) + n / 2) / n);
    const bool vector = VAv1WienerAvx2Usable();
    // The source with a border of r + 1 samples: A and B are needed one sample around the area.
    const int pad = r + 1;
    const int sw = a.w + 2 * pad;
    for (int i = 0; i < a.h + 2 * pad; ++i)
        Av1LrSourceLine(s, a, a.y + i - pad, pad, vector, work.src + i * sw);
    const int aw = a.w + 2;
    sums.count = aw;
    sums.srcStride = sw;
    for (int i = 0; i < a.h + 2; ++i) {
        // Pass 0 reads A and B only on the odd rows (of the area, which starts on an even row):
        // entries i = row + 1 of even i.
        if (pass == 0 && (i & 1)) continue;
        // The 2r + 1 rows around row i - 1.
        sums.src = work.src + i * sw;
        sums.A = work.A + i * aw;
        sums.B = work.B + i * aw;
        if (vector) VAv1BoxSumsAvx2(sums);
        else VAv1BoxSumsPortable(sums);
    }
    const int64_t stride = s.PlaneStride[a.plane];
    for (int i = 0; i < a.h; ++i) {
        // Rows start even (stripes and the frame do), so the parity of i is the row's.
        const int kind = pass == 1 ? kAv1BoxThreeRows : ((i & 1) ? kAv1BoxMiddleRow : kAv1BoxOuterRows);
        const uint16_t* frame = s.FilteredFrame[a.plane] + (a.y + i) * stride + a.x;
        if (vector) VAv1BoxOutputAvx2(work.A + i * aw, work.B + i * aw, aw, frame, a.w, kind, flt + i * a.w);
        else VAv1BoxOutputPortable(work.A + i * aw, work.B + i * aw, aw, frame, a.w, kind, flt + i * a.w);
    }
    return true;
}

// The self-guided filter of the area's unit: two box filters projected with the unit's weights,
// written to out (w x h).
void Av1LrSelfGuided(const VAv1DecoderState& s, const VAv1LrArea& a, Av1LrWork& work, uint16_t* out) {
    const int set = s.LrSgrSet[a.plane][a.unit];
    const bool has0 = Av1LrBoxFilter(s, a, set, 0, work, work.flt[0]);
    const bool has1 = Av1LrBoxFilter(s, a, set, 1, work, work.flt[1]);
    const int w0 = s.LrSgrXqd[a.plane][a.unit * 2];
    const int w1 = s.LrSgrXqd[a.plane][a.unit * 2 + 1];
    const int64_t stride = s.PlaneStride[a.plane];
    const bool vector = VAv1WienerAvx2Usable();
    for (int i = 0; i < a.h; ++i) {
        const int64_t at = (a.y + i) * stride + a.x;
        const int32_t* flt0 = has0 ? work.flt[0] + i * a.w : nullptr;
        const int32_t* flt1 = has1 ? work.flt[1] + i * a.w : nullptr;
        uint16_t* dst = out + i * a.w;
        if (vector)
            VAv1SgrProjectAvx2(s.FilteredFrame[a.plane] + at, flt0, flt1, a.w, w0, w1, s.seq.BitDepth, dst);
        else
            VAv1SgrProjectPortable(s.FilteredFrame[a.plane] + at, flt0, flt1, a.w, w0, w1, s.seq.BitDepth,
                                   dst);
    }
}

}  // namespace

namespace {

// The restored samples of an area from work.out[slot] into the frame.
void Av1LrWriteBack(VAv1DecoderState& s, const VAv1LrArea& a, const uint16_t* restored) {
    const int64_t stride = s.PlaneStride[a.plane];
    for (int r = 0; r < a.h; ++r)
        std::memcpy(s.FilteredFrame[a.plane] + (a.y + r) * stride + a.x, restored + r * a.w,
                    size_t(a.w) * sizeof(uint16_t));
}

}  // namespace

void VAv1LrCopyStripeEdges(const VAv1DecoderState& s, uint16_t* const planes[3]) {
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        const int subY = plane ? s.seq.subsampling_y : 0;
        const int64_t stride = s.PlaneStride[plane];
        const int64_t rows = s.PlaneAllocHeight[plane];
        // Stripe k >= 1 starts at (64 k - 8) >> subY (as in VAv1LoopRestorationFrame); the stripe
        // above reads the two rows from there on, the stripe below the two rows before.
        for (int64_t k = 1;; ++k) {
            const int64_t start = (64 * k - 8) >> subY;
            if (start - 2 >= rows) break;
            for (int64_t y = std::max<int64_t>(0, start - 2); y < std::min(rows, start + 2); ++y)
                std::memcpy(planes[plane] + y * stride, s.CurrFrame[plane] + y * stride,
                            size_t(stride) * sizeof(uint16_t));
        }
    }
}

// The frame is restored in place. An area reads the frame's samples of its own stripe (other
// stripes' rows come from CurrFrame) in its columns and up to 3 either side, so its result waits
// in a work buffer until the next area of the stripe has read its source: every area but a
// stripe's last is at least 32 samples wide (units are 64..256 luma and 32..256 chroma samples,
// cut at kAv1LrMaxW), so no area reaches past its left neighbour into a written one. Samples of
// units without a filter stay as CDEF left them.
bool VAv1LoopRestorationFrame(VAv1DecoderState& s) {
    if (!s.UsesLr || !s.FilteredFrame[0]) return true;
    auto* work = static_cast<Av1LrWork*>(VMalloc(sizeof(Av1LrWork)));
    if (!work) return false;
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        if (s.FrameRestorationType[plane] == kAv1RestoreNone || s.LoopRestorationSize[plane] <= 0) continue;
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
            VAv1LrArea pending;
            bool hasPending = false;
            int slot = 0;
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
                const bool filtered = type == kAv1RestoreWiener || type == kAv1RestoreSgrproj;
                if (type == kAv1RestoreWiener) Av1LrWiener(s, a, *work, work->out[slot]);
                else if (type == kAv1RestoreSgrproj) Av1LrSelfGuided(s, a, *work, work->out[slot]);
                if (hasPending) Av1LrWriteBack(s, pending, work->out[slot ^ 1]);
                hasPending = filtered;
                if (filtered) {
                    pending = a;
                    slot ^= 1;
                }
                x = end;
            }
            if (hasPending) Av1LrWriteBack(s, pending, work->out[slot ^ 1]);
        }
    }
    VFree(work);
    return true;
}

bool VAv1WienerAvx2Usable() {
#if defined(VAV1_LR_AVX2)
    return VCpuHasFeature(kVCpuAvx2);
#else
    return false;
#endif
}

#if defined(VAV1_LR_AVX2)

namespace {

// Two 16-bit coefficients in each 32-bit lane, lo in the low half, for _mm256_madd_epi16.
__attribute__((target("avx2"))) __m256i Av1WienerPair(int lo, int hi) {
    return _mm256_set1_epi32(int32_t(uint32_t(uint16_t(lo)) | (uint32_t(uint16_t(hi)) << 16)));
}

// Sixteen 16-bit values.
__attribute__((target("avx2"), always_inline)) inline __m256i Av1LrLoad16(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

}  // namespace

// Sixteen positions at a time. Why 16-bit lanes give the 32-bit pass's values (filters are
// symmetric, as every coded one is; samples below 2^14, which every sample the decoder writes is,
// being clipped to at most 12 bits):
// - p[t] + p[6 - t] is below 2^15, so the three pair sums do not wrap as int16;
// - each _mm256_madd_epi16 adds two products of an int16 and a coefficient (the coded ranges give
//   -23 .. 46 outside the centre and 0 .. 218 at it), at most 2 x 32766 x 218 < 2^31 in size,
//   and the whole sum is at most 218 x 16383 + 2 x 45 x 16383 < 2^23: no 32-bit lane overflows;
// - _mm_packs_epi32 saturates to int16, and every depth's clamp range lies inside int16
//   (-offset .. limit - offset is -2048 .. 6143 at 8 bits with InterRound0 = 3, -8192 .. 24575 at
//   10 bits with 3 and at 12 bits with 5), so saturating first and clamping after gives the
//   clamped 32-bit value.
__attribute__((target("avx2"))) void VAv1WienerRow16Avx2(const uint16_t* line, int w, const int* filter,
                                                         int round0, int offset, int limit, int16_t* row) {
    const __m256i taps01 = Av1WienerPair(filter[0], filter[1]);
    const __m256i taps23 = Av1WienerPair(filter[2], filter[3]);
    const __m256i half = _mm256_set1_epi32(1 << (round0 - 1));
    const __m128i shift = _mm_cvtsi32_si128(round0);
    const __m256i low = _mm256_set1_epi16(int16_t(-offset)),
                  high = _mm256_set1_epi16(int16_t(limit - offset));
    int c = 0;
    for (; c + 16 <= w; c += 16) {
        const uint16_t* p = line + c;
        const __m256i s06 = _mm256_add_epi16(Av1LrLoad16(p), Av1LrLoad16(p + 6));
        const __m256i s15 = _mm256_add_epi16(Av1LrLoad16(p + 1), Av1LrLoad16(p + 5));
        const __m256i s24 = _mm256_add_epi16(Av1LrLoad16(p + 2), Av1LrLoad16(p + 4));
        const __m256i p3 = Av1LrLoad16(p + 3);
        const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(s06, s15), taps01),
                                            _mm256_madd_epi16(_mm256_unpacklo_epi16(s24, p3), taps23));
        const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(s06, s15), taps01),
                                            _mm256_madd_epi16(_mm256_unpackhi_epi16(s24, p3), taps23));
        // unpacklo/hi and packs work within each 128-bit half, so the packed order is the samples'.
        const __m256i v = _mm256_packs_epi32(_mm256_sra_epi32(_mm256_add_epi32(lo, half), shift),
                                             _mm256_sra_epi32(_mm256_add_epi32(hi, half), shift));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + c),
                            _mm256_min_epi16(_mm256_max_epi16(v, low), high));
    }
    VAv1WienerRow16Portable(line + c, w - c, filter, round0, offset, limit, row + c);
}

// Sixteen positions at a time: each _mm256_madd_epi16 takes the two rows of one coefficient
// (rows t and 6 - t; the centre row paired with 1 x the rounding, which is at most 2^10), so the
// 16-bit intermediates (within -8192 .. 24575 at every depth) are never added as int16. The sum
// is at most 24575 x (218 + 2 x 45) + 2^10 < 2^23; _mm_packs_epi32's saturation lies outside
// 0 .. maxSample, so saturating and then clamping gives the clamped value.
__attribute__((target("avx2"))) void VAv1WienerColumn16Avx2(const int16_t* rows, int64_t stride, int w,
                                                            const int* filter, int round1, int maxSample,
                                                            uint16_t* out) {
    const __m256i taps0 = Av1WienerPair(filter[0], filter[6]);
    const __m256i taps1 = Av1WienerPair(filter[1], filter[5]);
    const __m256i taps2 = Av1WienerPair(filter[2], filter[4]);
    const __m256i taps3 = Av1WienerPair(filter[3], 1 << (round1 - 1));
    const __m256i one = _mm256_set1_epi16(1);
    const __m128i shift = _mm_cvtsi32_si128(round1);
    const __m256i zero = _mm256_setzero_si256(), high = _mm256_set1_epi16(int16_t(maxSample));
    int c = 0;
    for (; c + 16 <= w; c += 16) {
        const int16_t* p = rows + c;
        const __m256i r0 = Av1LrLoad16(p), r1 = Av1LrLoad16(p + stride), r2 = Av1LrLoad16(p + 2 * stride);
        const __m256i r3 = Av1LrLoad16(p + 3 * stride), r4 = Av1LrLoad16(p + 4 * stride);
        const __m256i r5 = Av1LrLoad16(p + 5 * stride), r6 = Av1LrLoad16(p + 6 * stride);
        const __m256i lo =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(r0, r6), taps0),
                                              _mm256_madd_epi16(_mm256_unpacklo_epi16(r1, r5), taps1)),
                             _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(r2, r4), taps2),
                                              _mm256_madd_epi16(_mm256_unpacklo_epi16(r3, one), taps3)));
        const __m256i hi =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(r0, r6), taps0),
                                              _mm256_madd_epi16(_mm256_unpackhi_epi16(r1, r5), taps1)),
                             _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(r2, r4), taps2),
                                              _mm256_madd_epi16(_mm256_unpackhi_epi16(r3, one), taps3)));
        const __m256i v = _mm256_packs_epi32(_mm256_sra_epi32(lo, shift), _mm256_sra_epi32(hi, shift));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c),
                            _mm256_min_epi16(_mm256_max_epi16(v, zero), high));
    }
    VAv1WienerColumn16Portable(rows + c, stride, w - c, filter, round1, maxSample, out + c);
}

// Eight positions at a time in 32-bit lanes. The bounds that make 32 bits enough (samples of at
// most 12 bits, n = 9 or 25): a box's sum of squares is at most 25 x 4095^2 < 2^29; p is at most
// k (n - k) x 4095^2 / 256 plus the rounding (k (n - k) <= 20 for n = 9, 156 for n = 25), so p x
// scale (scale <= 3236 for n = 9, 140 for n = 25) plus the rounding stays below 2^32 as an
// unsigned product; (256 - a2) x sum x oneOverN is at most 255 x 25 x 4095 x 164 (or 255 x 9 x 4095
// x 455) < 2^32 too. Both are rounded with logical shifts.
__attribute__((target("avx2"))) void VAv1BoxSumsAvx2(const VAv1BoxSums& b) {
    const int s = b.bitDepth - 8;
    const int n = (2 * b.r + 1) * (2 * b.r + 1);
    const __m256i halfSq = _mm256_set1_epi32(s ? 1 << (2 * s - 1) : 0);
    const __m256i half = _mm256_set1_epi32(s ? 1 << (s - 1) : 0);
    const __m128i shiftSq = _mm_cvtsi32_si128(2 * s), shift = _mm_cvtsi32_si128(s);
    const __m256i vn = _mm256_set1_epi32(n), scale = _mm256_set1_epi32(b.scale);
    const __m256i oneOverN = _mm256_set1_epi32(b.oneOverN);
    const __m256i zRound = _mm256_set1_epi32(1 << (kAv1SgrprojMtableBits - 1));
    const __m256i bRound = _mm256_set1_epi32(1 << (kAv1SgrprojRecipBits - 1));
    const __m256i zMax = _mm256_set1_epi32(255), full = _mm256_set1_epi32(1 << kAv1SgrprojSgrBits);
    const __m256i zero = _mm256_setzero_si256();
    // Column sums first (a column's sum of squares is at most 5 x 4095^2), eight at a time; the
    // last group may run past the columns read into the spare entries.
    alignas(32) int32_t colSum[kAv1BoxMaxCount + 12];
    alignas(32) int32_t colSq[kAv1BoxMaxCount + 12];
    const int columns = b.count + 2 * b.r;
    for (int c = 0; c < columns; c += 8) {
        __m256i sum = zero, sq = zero;
        for (int dy = 0; dy <= 2 * b.r; ++dy) {
            const __m256i v =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.src + dy * b.srcStride + c));
            sum = _mm256_add_epi32(sum, v);
            sq = _mm256_add_epi32(sq, _mm256_mullo_epi32(v, v));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(colSum + c), sum);
        _mm256_store_si256(reinterpret_cast<__m256i*>(colSq + c), sq);
    }
    int j = 0;
    for (; j + 8 <= b.count; j += 8) {
        __m256i sum = zero, sq = zero;
        for (int k = 0; k <= 2 * b.r; ++k) {
            sum = _mm256_add_epi32(sum, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colSum + j + k)));
            sq = _mm256_add_epi32(sq, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colSq + j + k)));
        }
        const __m256i roundedSq = _mm256_srl_epi32(_mm256_add_epi32(sq, halfSq), shiftSq);
        const __m256i d = _mm256_srl_epi32(_mm256_add_epi32(sum, half), shift);
        const __m256i p = _mm256_max_epi32(
            zero, _mm256_sub_epi32(_mm256_mullo_epi32(roundedSq, vn), _mm256_mullo_epi32(d, d)));
        const __m256i z = _mm256_min_epu32(
            _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(p, scale), zRound), kAv1SgrprojMtableBits),
            zMax);
        const __m256i a2 = _mm256_i32gather_epi32(kAv1SgrA2.value, z, 4);
        const __m256i b2 = _mm256_mullo_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(full, a2), sum), oneOverN);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.A + j), a2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.B + j),
                            _mm256_srli_epi32(_mm256_add_epi32(b2, bRound), kAv1SgrprojRecipBits));
    }
    if (j < b.count) {
        VAv1BoxSums rest = b;
        rest.src += j;
        rest.count -= j;
        rest.A += j;
        rest.B += j;
        VAv1BoxSumsPortable(rest);
    }
}

namespace {

// 5 (a + b) + 6 c, and 3 a + 4 b, without multiplies.
__attribute__((target("avx2"), always_inline)) inline __m256i Av1BoxFiveSix(__m256i fives, __m256i sixes) {
    return _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(_mm256_add_epi32(fives, sixes), 2), fives),
                            _mm256_add_epi32(sixes, sixes));
}

__attribute__((target("avx2"), always_inline)) inline __m256i Av1BoxThreeFour(__m256i threes, __m256i fours) {
    return _mm256_sub_epi32(_mm256_slli_epi32(_mm256_add_epi32(threes, fours), 2), threes);
}

__attribute__((target("avx2"), always_inline)) inline __m256i Av1BoxLoad(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The weighted sum of eight positions' 3x3 neighbourhoods (rows p, p + stride, p + 2 stride).
template <int Kind>
__attribute__((target("avx2"), always_inline)) inline __m256i Av1BoxWeighted(const int32_t* p,
                                                                             int64_t stride) {
    const int32_t* above = p;
    const int32_t* middle = p + stride;
    const int32_t* below = p + 2 * stride;
    if constexpr (Kind == kAv1BoxMiddleRow)
        return Av1BoxFiveSix(_mm256_add_epi32(Av1BoxLoad(middle), Av1BoxLoad(middle + 2)),
                             Av1BoxLoad(middle + 1));
    else if constexpr (Kind == kAv1BoxOuterRows)
        return Av1BoxFiveSix(_mm256_add_epi32(_mm256_add_epi32(Av1BoxLoad(above), Av1BoxLoad(above + 2)),
                                              _mm256_add_epi32(Av1BoxLoad(below), Av1BoxLoad(below + 2))),
                             _mm256_add_epi32(Av1BoxLoad(above + 1), Av1BoxLoad(below + 1)));
    else
        return Av1BoxThreeFour(
            _mm256_add_epi32(_mm256_add_epi32(Av1BoxLoad(above), Av1BoxLoad(above + 2)),
                             _mm256_add_epi32(Av1BoxLoad(below), Av1BoxLoad(below + 2))),
            _mm256_add_epi32(_mm256_add_epi32(Av1BoxLoad(above + 1), Av1BoxLoad(below + 1)),
                             _mm256_add_epi32(_mm256_add_epi32(Av1BoxLoad(middle), Av1BoxLoad(middle + 1)),
                                              Av1BoxLoad(middle + 2))));
}

// sa x sample + sb is at most 32 x 256 x 4095 + 32 x 2^20 < 2^27.
template <int Kind>
__attribute__((target("avx2"))) void Av1BoxOutputOf(const int32_t* A, const int32_t* B, int64_t stride,
                                                    const uint16_t* frame, int w, int32_t* flt) {
    constexpr int n = kAv1SgrprojSgrBits + (Kind == kAv1BoxMiddleRow ? 4 : 5) - kAv1SgrprojRstBits;
    const __m256i round = _mm256_set1_epi32(1 << (n - 1));
    int j = 0;
    for (; j + 8 <= w; j += 8) {
        const __m256i x = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + j)));
        const __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(Av1BoxWeighted<Kind>(A + j, stride), x),
                                           Av1BoxWeighted<Kind>(B + j, stride));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(flt + j),
                            _mm256_srai_epi32(_mm256_add_epi32(v, round), n));
    }
    if (j < w) VAv1BoxOutputPortable(A + j, B + j, stride, frame + j, w - j, Kind, flt + j);
}

}  // namespace

// The filtered values are below 2^17 (at most 2^27 shifted right by 8 or more) and the weights
// 8-bit (w2 = 128 - w0 - w1 at most 384 in size), so each sum stays below 2^27.
__attribute__((target("avx2"))) void VAv1SgrProjectAvx2(const uint16_t* frame, const int32_t* flt0,
                                                        const int32_t* flt1, int w, int w0, int w1,
                                                        int bitDepth, uint16_t* out) {
    constexpr int n = kAv1SgrprojRstBits + kAv1SgrprojPrjBits;
    const __m256i vw0 = _mm256_set1_epi32(w0), vw1 = _mm256_set1_epi32(w1);
    const __m256i vw2 = _mm256_set1_epi32((1 << kAv1SgrprojPrjBits) - w0 - w1);
    const __m256i round = _mm256_set1_epi32(1 << (n - 1));
    const __m256i zero = _mm256_setzero_si256(), high = _mm256_set1_epi32((1 << bitDepth) - 1);
    int j = 0;
    for (; j + 8 <= w; j += 8) {
        const __m256i u = _mm256_slli_epi32(
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + j))),
            kAv1SgrprojRstBits);
        const __m256i f0 = flt0 ? Av1BoxLoad(flt0 + j) : u;
        const __m256i f1 = flt1 ? Av1BoxLoad(flt1 + j) : u;
        const __m256i v =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(vw1, u), _mm256_mullo_epi32(vw0, f0)),
                             _mm256_mullo_epi32(vw2, f1));
        const __m256i y =
            _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(_mm256_add_epi32(v, round), n), zero), high);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                         _mm_packus_epi32(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1)));
    }
    if (j < w)
        VAv1SgrProjectPortable(frame + j, flt0 ? flt0 + j : nullptr, flt1 ? flt1 + j : nullptr, w - j, w0, w1,
                               bitDepth, out + j);
}

void VAv1BoxOutputAvx2(const int32_t* A, const int32_t* B, int64_t stride, const uint16_t* frame, int w,
                       int kind, int32_t* flt) {
    if (kind == kAv1BoxMiddleRow) Av1BoxOutputOf<kAv1BoxMiddleRow>(A, B, stride, frame, w, flt);
    else if (kind == kAv1BoxOuterRows) Av1BoxOutputOf<kAv1BoxOuterRows>(A, B, stride, frame, w, flt);
    else Av1BoxOutputOf<kAv1BoxThreeRows>(A, B, stride, frame, w, flt);
}

#else

void VAv1BoxSumsAvx2(const VAv1BoxSums& b) { VAv1BoxSumsPortable(b); }
void VAv1SgrProjectAvx2(const uint16_t* frame, const int32_t* flt0, const int32_t* flt1, int w, int w0,
                        int w1, int bitDepth, uint16_t* out) {
    VAv1SgrProjectPortable(frame, flt0, flt1, w, w0, w1, bitDepth, out);
}
void VAv1BoxOutputAvx2(const int32_t* A, const int32_t* B, int64_t stride, const uint16_t* frame, int w,
                       int kind, int32_t* flt) {
    VAv1BoxOutputPortable(A, B, stride, frame, w, kind, flt);
}
void VAv1WienerRow16Avx2(const uint16_t* line, int w, const int* filter, int round0, int offset, int limit,
                         int16_t* row) {
    VAv1WienerRow16Portable(line, w, filter, round0, offset, limit, row);
}
void VAv1WienerColumn16Avx2(const int16_t* rows, int64_t stride, int w, const int* filter, int round1,
                            int maxSample, uint16_t* out) {
    VAv1WienerColumn16Portable(rows, stride, w, filter, round1, maxSample, out);
}

#endif
