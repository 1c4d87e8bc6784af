/*
 * Turns a transform block's coefficients into finished samples and works out the quantisers used
 * on them beforehand. VAv1MakeDequantiser reads the block's quantiser index, plane deltas and
 * matrix level from the decoder state, so the coefficients are already scaled when VAv1Reconstruct
 * runs. That function calls the inverse transform, then adds s.Residual, stored 64 entries to a
 * row whatever the block width, to what CurrFrame holds at the block's position. The prediction
 * therefore has to be in the frame first. The adder is picked at run time, AVX2 or portable, and
 * both give the same samples.
 */
#include "File/Image/Av1/VAv1Reconstruct.h"

#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1InverseTransform.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1ReconTables.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Keeps an index plus its deltas within the 256 entries of a quantiser lookup row.
[[nodiscard]] inline int Av1ClampQIndex(int q) { return q < 0 ? 0 : (q > 255 ? 255 : q); }

#if defined(__x86_64__) || defined(__i386__)
#define VAV1_RECON_AVX2 1
// The residual block added in 16-bit lanes: the residuals packed with signed saturation, added
// with saturation. Exact for any residual, as samples are 0 .. 4095: a residual past +-32767 clips
// to the same end either way. Blocks four and eight wide take two rows per register (every
// height is even); wider ones sixteen samples at a time.
__attribute__((target("avx2"))) void
Av1AddResidualBlockAvx2(uint16_t* out, int64_t stride, const int32_t* res, int w, int h, int32_t maxSample) {
    const __m256i high = _mm256_set1_epi16(int16_t(maxSample));
    const __m256i zero = _mm256_setzero_si256();
    if (w == 4) {
        const __m128i high4 = _mm256_castsi256_si128(high);
        // Each pass loads and stores two rows, so an odd h would touch one row past the block.
        for (int i = 0; i < h; i += 2, out += 2 * stride, res += 2 * 64) {
            const __m128i r = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(res)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + 64)));
            const __m128i x =
                _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out)),
                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + stride)));
            // With a 10-bit limit, sample 1000 and residual 40000: the residual packs to 32767,
            // the sum saturates there and the minimum gives 1023. The signed comparisons hold
            // because samples and limit stay far below 32768.
            const __m128i v = _mm_min_epi16(_mm_max_epi16(_mm_adds_epi16(x, r), _mm_setzero_si128()), high4);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), v);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + stride), _mm_unpackhi_epi64(v, v));
        }
        return;
    }
    if (w == 8) {
        for (int i = 0; i < h; i += 2, out += 2 * stride, res += 2 * 64) {
            // Packed by 128-bit halves: row 0's first four, row 1's first four, then the last fours.
            const __m256i r = _mm256_permute4x64_epi64(
                _mm256_packs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(res)),
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(res + 64))),
                0xD8);
            // Row 0 goes in the low half and row 1 in the high half, matching the order of the
            // permuted residuals.
            const __m256i x = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(out))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + stride)), 1);
            const __m256i v = _mm256_min_epi16(_mm256_max_epi16(_mm256_adds_epi16(x, r), zero), high);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + stride), _mm256_extracti128_si256(v, 1));
        }
        return;
    }
    for (int i = 0; i < h; ++i, out += stride, res += 64) {
        // Every step writes sixteen full samples, which is why w must be a multiple of 16 here.
        for (int j = 0; j < w; j += 16) {
            // The pack works within 128-bit halves and yields residuals 0-3, 8-11, 4-7, 12-15;
            // 0xD8 swaps the middle two quarters to restore column order.
            const __m256i r = _mm256_permute4x64_epi64(
                _mm256_packs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(res + j)),
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(res + j + 8))),
                0xD8);
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + j));
            const __m256i v = _mm256_min_epi16(_mm256_max_epi16(_mm256_adds_epi16(x, r), zero), high);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), v);
        }
    }
}
#endif

}  // namespace

void VAv1AddResidualBlockPortable(uint16_t* out, int64_t stride, const int32_t* res, int w, int h,
                                  int32_t maxSample) {
    for (int i = 0; i < h; ++i, out += stride, res += 64) {
        for (int j = 0; j < w; ++j) {
            // Widened to 64 bits so that a residual near the int32_t limits cannot overflow before
            // the clip.
            const int64_t v = int64_t(out[j]) + res[j];
            out[j] = uint16_t(v < 0 ? 0 : (v > maxSample ? maxSample : v));
        }
    }
}

void VAv1AddResidualBlock(uint16_t* out, int64_t stride, const int32_t* res, int w, int h,
                          int32_t maxSample) {
#if defined(VAV1_RECON_AVX2)
    // Checked at run time because only the AVX2 function is compiled for that instruction set; a
    // processor without it must never enter it.
    if (VCpuHasFeature(kVCpuAvx2)) {
        Av1AddResidualBlockAvx2(out, stride, res, w, h, maxSample);
        return;
    }
#endif
    VAv1AddResidualBlockPortable(out, stride, res, w, h, maxSample);
}

int VAv1BlockQIndex(const VAv1DecoderState& s) {
    const int base = s.delta_q_present ? s.CurrentQIndex : s.base_q_idx;
    // The segment's value is an offset on the base, not a replacement: base 250 with +20 gives
    // 270, clamped to 255.
    if (s.segmentation_enabled && s.FeatureEnabled[s.segment_id][kAv1SegLvlAltQ])
        return Av1ClampQIndex(base + s.FeatureData[s.segment_id][kAv1SegLvlAltQ]);
    return base;
}

VAv1Dequantiser VAv1MakeDequantiser(const VAv1DecoderState& s, int plane, int txSz) {
    // Sizes not listed below, such as 16x16, keep the default shift of 0.
    VAv1Dequantiser dq;
    // The divisor 1, 2 or 4 of the dequantised magnitudes, as a shift.
    if (txSz == kAv1Tx32x32 || txSz == kAv1Tx16x32 || txSz == kAv1Tx32x16 || txSz == kAv1Tx16x64 ||
        txSz == kAv1Tx64x16)
        dq.dqShift = 1;
    else if (txSz == kAv1Tx64x64 || txSz == kAv1Tx32x64 || txSz == kAv1Tx64x32) dq.dqShift = 2;
    // Bit depths 8, 10 and 12 select table rows 0, 1 and 2.
    const int depthIndex = (s.seq.BitDepth - 8) >> 1;
    const int qindex = VAv1BlockQIndex(s);
    const int dcDelta = plane == 0 ? s.DeltaQYDc : (plane == 1 ? s.DeltaQUDc : s.DeltaQVDc);
    // Luma has no AC delta, as the base index is itself luma's AC index.
    const int acDelta = plane == 0 ? 0 : (plane == 1 ? s.DeltaQUAc : s.DeltaQVAc);
    dq.dcQ = uint32_t(vav1::Dc_Qlookup[depthIndex][Av1ClampQIndex(qindex + dcDelta)]);
    dq.acQ = uint32_t(vav1::Ac_Qlookup[depthIndex][Av1ClampQIndex(qindex + acDelta)]);
    // Level 15 stands for no matrix, so dq.matrix stays null and VAv1PositionQ returns the plain
    // quantiser.
    const int qmLevel = s.using_qmatrix ? s.SegQMLevel[plane][s.segment_id] : 15;
    // Types from kAv1Idtx upwards get no matrix, so PlaneTxType has to be set for this block
    // before the call. Both chroma planes share one matrix set.
    if (s.using_qmatrix && s.PlaneTxType < kAv1Idtx && qmLevel < 15)
        dq.matrix = vav1::Quantizer_Matrix[qmLevel][plane > 0] + vav1::Qm_Offset[txSz];
    // For 8-bit video this is 32768, which bounds coefficients to -32768 .. 32767.
    dq.limit = int32_t(1) << (s.seq.BitDepth + 7);
    return dq;
}

void VAv1Reconstruct(VAv1DecoderState& s, int plane, int startX, int startY, int txSz) {
    const int w = vav1::Tx_Width[txSz];
    const int h = vav1::Tx_Height[txSz];
    VAv1InverseTransform2d(s, txSz);
    const int t = s.PlaneTxType;
    const bool flipUD =
        t == kAv1FlipadstDct || t == kAv1FlipadstAdst || t == kAv1VFlipadst || t == kAv1FlipadstFlipadst;
    const bool flipLR =
        t == kAv1DctFlipadst || t == kAv1AdstFlipadst || t == kAv1HFlipadst || t == kAv1FlipadstFlipadst;
    const int64_t stride = s.PlaneStride[plane];
    uint16_t* frame = s.CurrFrame[plane] + int64_t(startY) * stride + startX;
    const int32_t maxSample = (1 << s.seq.BitDepth) - 1;
    // Mirrored columns are handled one sample at a time, since the block adders only walk columns
    // left to right. This branch also covers blocks flipped both ways, through the choice of
    // output row.
    if (flipLR) {
        for (int i = 0; i < h; ++i) {
            uint16_t* out = frame + int64_t(flipUD ? h - 1 - i : i) * stride;
            const int32_t* res = s.Residual + i * 64;
            for (int j = 0; j < w; ++j) {
                // In a block eight wide, residual column 0 lands on sample column 7 and column 7
                // on 0; the prediction itself is not mirrored.
                uint16_t& sample = out[w - 1 - j];
                const int64_t v = int64_t(sample) + res[j];
                sample = uint16_t(v < 0 ? 0 : (v > maxSample ? maxSample : v));
            }
        }
        return;
    }
    // Rows flipped upside down are the block walked from its last row up.
    if (flipUD) VAv1AddResidualBlock(frame + int64_t(h - 1) * stride, -stride, s.Residual, w, h, maxSample);
    else VAv1AddResidualBlock(frame, stride, s.Residual, w, h, maxSample);
}
