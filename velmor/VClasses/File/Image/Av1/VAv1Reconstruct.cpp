#include "File/Image/Av1/VAv1Reconstruct.h"

#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1InverseTransform.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1ReconTables.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

[[nodiscard]] inline int Av1ClampQIndex(int q) { return q < 0 ? 0 : (q > 255 ? 255 : q); }

// One dequantised coefficient: coeff times q, of which only the low 24 bits of the magnitude count
// (conforming streams never reach them), divided by 2^dqShift and clamped to +-limit.
[[nodiscard]] inline int32_t Av1Dequantise(int32_t coeff, int64_t q, int dqShift, int64_t limit) {
    const int64_t product = int64_t(coeff) * q;
    const int64_t magnitude = ((product < 0 ? -product : product) & 0xFFFFFF) >> dqShift;
    const int64_t dq = product < 0 ? -magnitude : magnitude;
    return int32_t(dq < -limit ? -limit : (dq > limit - 1 ? limit - 1 : dq));
}

#if defined(__x86_64__) || defined(__i386__)
#define VAV1_RECON_AVX2 1
// Eight coefficients at a time of VAv1DequantiseRowPortable.
__attribute__((target("avx2"))) void Av1DequantiseRowAvx2(const int32_t* coeffs, uint32_t q, int dqShift,
                                                          int32_t limit, int n, int32_t* out) {
    const __m256i qv = _mm256_set1_epi32(int32_t(q));
    const __m256i mask = _mm256_set1_epi32(0xFFFFFF);
    const __m128i shift = _mm_cvtsi32_si128(dqShift);
    const __m256i low = _mm256_set1_epi32(-limit), high = _mm256_set1_epi32(limit - 1);
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coeffs + j));
        const __m256i dq =
            _mm256_srl_epi32(_mm256_and_si256(_mm256_mullo_epi32(_mm256_abs_epi32(c), qv), mask), shift);
        const __m256i v = _mm256_sign_epi32(dq, c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j),
                            _mm256_min_epi32(_mm256_max_epi32(v, low), high));
    }
    VAv1DequantiseRowPortable(coeffs + j, q, dqShift, limit, n - j, out + j);
}

// Sixteen samples at a time (eight or four for the narrow blocks) in 16-bit lanes: the residuals
// packed with signed saturation, added with saturation. Exact for any residual, as samples are
// 0 .. 4095: a residual past +-32767 clips to the same end either way.
__attribute__((target("avx2"))) void Av1AddResidualRowAvx2(uint16_t* out, const int32_t* res, int w,
                                                           int32_t maxSample) {
    const __m256i high = _mm256_set1_epi16(int16_t(maxSample));
    if (w < 16) {
        const __m128i r = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(res)),
                                          w == 8 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + 4))
                                                 : _mm_setzero_si128());
        const __m128i x = w == 8 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(out))
                                 : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(out));
        const __m128i v = _mm_min_epi16(_mm_max_epi16(_mm_adds_epi16(x, r), _mm_setzero_si128()),
                                        _mm256_castsi256_si128(high));
        if (w == 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        else _mm_storel_epi64(reinterpret_cast<__m128i*>(out), v);
        return;
    }
    for (int j = 0; j < w; j += 16) {
        const __m256i r = _mm256_permute4x64_epi64(
            _mm256_packs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(res + j)),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(res + j + 8))),
            0xD8);
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + j));
        const __m256i v =
            _mm256_min_epi16(_mm256_max_epi16(_mm256_adds_epi16(x, r), _mm256_setzero_si256()), high);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), v);
    }
}
#endif

}  // namespace

void VAv1DequantiseRowPortable(const int32_t* coeffs, uint32_t q, int dqShift, int32_t limit, int n,
                               int32_t* out) {
    for (int j = 0; j < n; ++j) {
        const int32_t c = coeffs[j];
        const uint32_t magnitude = uint32_t(c < 0 ? -c : c);
        const int32_t dq = int32_t(((magnitude * q) & 0xFFFFFFu) >> dqShift);
        const int32_t v = c < 0 ? -dq : dq;
        out[j] = v < -limit ? -limit : (v > limit - 1 ? limit - 1 : v);
    }
}

void VAv1DequantiseRow(const int32_t* coeffs, uint32_t q, int dqShift, int32_t limit, int n, int32_t* out) {
#if defined(VAV1_RECON_AVX2)
    if (VCpuHasFeature(kVCpuAvx2)) {
        Av1DequantiseRowAvx2(coeffs, q, dqShift, limit, n, out);
        return;
    }
#endif
    VAv1DequantiseRowPortable(coeffs, q, dqShift, limit, n, out);
}

void VAv1AddResidualRowPortable(uint16_t* out, const int32_t* res, int w, int32_t maxSample) {
    for (int j = 0; j < w; ++j) {
        const int64_t v = int64_t(out[j]) + res[j];
        out[j] = uint16_t(v < 0 ? 0 : (v > maxSample ? maxSample : v));
    }
}

void VAv1AddResidualRow(uint16_t* out, const int32_t* res, int w, int32_t maxSample) {
#if defined(VAV1_RECON_AVX2)
    if (VCpuHasFeature(kVCpuAvx2)) {
        Av1AddResidualRowAvx2(out, res, w, maxSample);
        return;
    }
#endif
    VAv1AddResidualRowPortable(out, res, w, maxSample);
}

int VAv1BlockQIndex(const VAv1DecoderState& s) {
    const int base = s.delta_q_present ? s.CurrentQIndex : s.base_q_idx;
    if (s.segmentation_enabled && s.FeatureEnabled[s.segment_id][kAv1SegLvlAltQ])
        return Av1ClampQIndex(base + s.FeatureData[s.segment_id][kAv1SegLvlAltQ]);
    return base;
}

void VAv1Reconstruct(VAv1DecoderState& s, int plane, int startX, int startY, int txSz) {
    // The divisor 1, 2 or 4 of the dequantised magnitudes, as a shift.
    int dqShift = 0;
    if (txSz == kAv1Tx32x32 || txSz == kAv1Tx16x32 || txSz == kAv1Tx32x16 || txSz == kAv1Tx16x64 ||
        txSz == kAv1Tx64x16)
        dqShift = 1;
    else if (txSz == kAv1Tx64x64 || txSz == kAv1Tx32x64 || txSz == kAv1Tx64x32) dqShift = 2;
    const int w = vav1::Tx_Width[txSz];
    const int h = vav1::Tx_Height[txSz];
    const int tw = w < 32 ? w : 32;
    const int th = h < 32 ? h : 32;
    const int bitDepth = s.seq.BitDepth;
    const int depthIndex = (bitDepth - 8) >> 1;
    const int qindex = VAv1BlockQIndex(s);
    const int dcDelta = plane == 0 ? s.DeltaQYDc : (plane == 1 ? s.DeltaQUDc : s.DeltaQVDc);
    const int acDelta = plane == 0 ? 0 : (plane == 1 ? s.DeltaQUAc : s.DeltaQVAc);
    const int32_t dcQ = vav1::Dc_Qlookup[depthIndex][Av1ClampQIndex(qindex + dcDelta)];
    const int32_t acQ = vav1::Ac_Qlookup[depthIndex][Av1ClampQIndex(qindex + acDelta)];
    const int qmLevel = s.using_qmatrix ? s.SegQMLevel[plane][s.segment_id] : 15;
    const uint8_t* matrix = s.using_qmatrix && s.PlaneTxType < kAv1Idtx && qmLevel < 15
                                ? vav1::Quantizer_Matrix[qmLevel][plane > 0] + vav1::Qm_Offset[txSz]
                                : nullptr;
    const int64_t limit = int64_t(1) << (bitDepth + 7);
    // Rows past the last coefficient are neither dequantised nor cleared: the transform takes
    // them as zero. It works in groups of four rows, so the count is rounded up to one.
    const int rows = ((s.QuantRows + 3) & ~3) < th ? (s.QuantRows + 3) & ~3 : th;
    s.DequantRows = rows;
#if defined(VAV1_RECON_AVX2)
    const bool vector = VCpuHasFeature(kVCpuAvx2);
#endif
    for (int i = 0; i < rows; ++i) {
        int32_t* row = s.Dequant + i * 64;
        const int32_t* coeffs = s.Quant + i * tw;
#if defined(VAV1_RECON_AVX2)
        // Rows of eight or more in vector lanes need no search for empty rows: a zero
        // coefficient dequantises to zero.
        if (vector && !matrix && tw >= 8) {
            Av1DequantiseRowAvx2(coeffs, uint32_t(acQ), dqShift, int32_t(limit), tw, row);
            if (i == 0) row[0] = Av1Dequantise(coeffs[0], dcQ, dqShift, limit);
            continue;
        }
#endif
        // Most rows of a block hold no coefficient; they are found two coefficients at a time.
        uint64_t any = 0;
        for (int j = 0; j < tw; j += 2) {
            uint64_t pair;
            std::memcpy(&pair, coeffs + j, sizeof(pair));
            any |= pair;
        }
        if (any == 0) {
            std::memset(row, 0, sizeof(int32_t) * size_t(tw));
            continue;
        }
        // No branch on zero coefficients, which dequantise to zero: they are common and
        // unpredictable. Without a matrix the row is one loop of 32-bit lanes.
        if (matrix) {
            for (int j = 0; j < tw; ++j) {
                const int64_t q = (int64_t((i == 0 && j == 0) ? dcQ : acQ) * matrix[i * tw + j] + 16) >> 5;
                row[j] = Av1Dequantise(coeffs[j], q, dqShift, limit);
            }
        } else {
            VAv1DequantiseRow(coeffs, uint32_t(acQ), dqShift, int32_t(limit), tw, row);
            if (i == 0) row[0] = Av1Dequantise(coeffs[0], dcQ, dqShift, limit);
        }
    }
    VAv1InverseTransform2d(s, txSz);
    const int t = s.PlaneTxType;
    const bool flipUD =
        t == kAv1FlipadstDct || t == kAv1FlipadstAdst || t == kAv1VFlipadst || t == kAv1FlipadstFlipadst;
    const bool flipLR =
        t == kAv1DctFlipadst || t == kAv1AdstFlipadst || t == kAv1HFlipadst || t == kAv1FlipadstFlipadst;
    const int64_t stride = s.PlaneStride[plane];
    uint16_t* frame = s.CurrFrame[plane] + int64_t(startY) * stride + startX;
    const int32_t maxSample = (1 << bitDepth) - 1;
    // The residuals of the 8-bit lossy transform path are below 2^14 in magnitude.
    const bool narrow = bitDepth == 8 && !s.Lossless && w >= 8;
    for (int i = 0; i < h; ++i) {
        uint16_t* out = frame + int64_t(flipUD ? h - 1 - i : i) * stride;
        const int32_t* res = s.Residual + i * 64;
        if (flipLR) {
            for (int j = 0; j < w; ++j) {
                uint16_t& sample = out[w - 1 - j];
                const int32_t v = int32_t(sample) + res[j];
                sample = uint16_t(v < 0 ? 0 : (v > maxSample ? maxSample : v));
            }
            continue;
        }
#if defined(VAV1_RECON_AVX2)
        if (vector) {
            Av1AddResidualRowAvx2(out, res, w, maxSample);
            continue;
        }
#endif
        if (narrow) {
            // 16-bit sums in groups of eight: the samples and residuals of a lossy 8-bit block
            // stay far inside 16 bits, and SSE2 has 16-bit minimum and maximum.
            for (int j = 0; j < w; j += 8) {
                for (int k = 0; k < 8; ++k) {
                    const int16_t v = int16_t(int16_t(out[j + k]) + int16_t(res[j + k]));
                    out[j + k] = uint16_t(v < 0 ? 0 : (v > 255 ? 255 : v));
                }
            }
            continue;
        }
        // The common unflipped row, in groups of four (every width is a multiple) that the
        // compiler turns into vector operations.
        for (int j = 0; j < w; j += 4) {
            for (int k = 0; k < 4; ++k) {
                const int32_t v = int32_t(out[j + k]) + res[j + k];
                out[j + k] = uint16_t(v < 0 ? 0 : (v > maxSample ? maxSample : v));
            }
        }
    }
}
