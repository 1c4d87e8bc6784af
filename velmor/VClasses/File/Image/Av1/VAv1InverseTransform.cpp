#include "File/Image/Av1/VAv1InverseTransform.h"

#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1OutOfRange.h"
#include "File/Image/Av1/VAv1ReconTables.h"

#include <cstring>

namespace {
#include "File/Image/Av1/VAv1InverseTransformSteps.inc"
}  // namespace

#if defined(__x86_64__) || defined(__i386__)
#define VAV1_TX_AVX2 1
// The same steps compiled for AVX2, chosen at run time in VAv1InverseTransform2d.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
namespace av1avx2 {
namespace {
#include "File/Image/Av1/VAv1InverseTransformSteps.inc"
}  // namespace
}  // namespace av1avx2
#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

void VAv1Butterfly(int32_t* T, int a, int b, int angle, bool flip, int r) {
    Av1ButterflyStep(T, a, b, angle, flip, r);
}

void VAv1InverseDct(int32_t* T, int n, int r) {
    Av1ScalarSteps st{r};
    Av1InverseDctSized(T, n, st);
}

void VAv1AdstInputPermute(int32_t* T, int n) { Av1AdstInputPermuteOf(T, n); }

void VAv1AdstOutputPermute(int32_t* T, int n) {
    Av1ScalarSteps st{0};
    Av1AdstOutputPermuteOf(st, T, n);
}

void VAv1InverseAdst(int32_t* T, int n, int r) {
    Av1ScalarSteps st{r};
    if (n == 2) Av1InverseAdst4(T, r);
    else if (n == 3) Av1InverseAdst8Of(T, st);
    else Av1InverseAdst16Of(T, st);
}

void VAv1InverseIdentity(int32_t* T, int n) {
    const int n0 = 1 << n;
    // Inputs are dequantised coefficients (clamped to 2^19 in magnitude) or row outputs (clamped
    // to the column range), so the results fit 32 bits.
    for (int i = 0; i < n0; ++i) T[i] = int32_t(Av1IdentityOf<int64_t>(T[i], n));
}

void VAv1InverseWht(int32_t* T, int shift) {
    int32_t a = T[0] >> shift;
    int32_t c = T[1] >> shift;
    int32_t d = T[2] >> shift;
    int32_t b = T[3] >> shift;
    a += c;
    d -= b;
    const int32_t e = (a - d) >> 1;
    b = e - b;
    c = e - c;
    a -= b;
    d += c;
    T[0] = a;
    T[1] = b;
    T[2] = c;
    T[3] = d;
}

void VAv1InverseTransform2dScalar(VAv1DecoderState& s, int txSz) {
    const int log2W = vav1::Tx_Width_Log2[txSz];
    const int log2H = vav1::Tx_Height_Log2[txSz];
    const int w = 1 << log2W;
    const int h = 1 << log2H;
    const int bitDepth = s.seq.BitDepth;
    const int rowShift = s.Lossless ? 0 : vav1::Transform_Row_Shift[txSz];
    const int rowRange = bitDepth + 8;
    const int colRange = bitDepth + 6 > 16 ? bitDepth + 6 : 16;
    const bool rectScale = log2W - log2H == 1 || log2H - log2W == 1;
    const Av1Tx1d rowKind = Av1RowKind(s.PlaneTxType);
    const Av1Tx1d colKind = Av1ColKind(s.PlaneTxType);
    const int codedW = w < 32 ? w : 32;
    int32_t T[64];
    // Rows past the coded 32, and rows without a coefficient (most rows of a block whose
    // coefficients end early), are all zero, and every transform maps zeros to zeros: they skip
    // the row transform, and the column pass reads only the rows up to the last nonzero one.
    const int codedH = Av1MinRows(h, s.DequantRows);
    bool zeroRow[32];
    int rows = 0;
    for (int i = 0; i < codedH; ++i) {
        const int32_t* in = s.Dequant + i * 64;
        int32_t any = 0;
        for (int j = 0; j < codedW; j += 4)
            for (int k = 0; k < 4; ++k) any |= in[j + k];
        zeroRow[i] = any == 0;
        if (zeroRow[i]) continue;
        rows = i + 1;
        if (rectScale)
            for (int j = 0; j < codedW; ++j) T[j] = int32_t(Av1TxRound2(int64_t(in[j]) * 2896, 12));
        else
            for (int j = 0; j < codedW; ++j) T[j] = in[j];
        for (int j = codedW; j < w; ++j) T[j] = 0;
        if (s.Lossless) VAv1InverseWht(T, 2);
        else Av1Run1d(rowKind, T, log2W, rowRange);
        int32_t* out = s.Residual + i * 64;
        for (int j = 0; j < w; ++j) out[j] = Av1TxSaturate(Av1TxRound2(T[j], rowShift), colRange);
    }
    for (int i = 0; i < rows; ++i)
        if (zeroRow[i]) std::memset(s.Residual + i * 64, 0, sizeof(int32_t) * size_t(w));
    const int colShift = s.Lossless ? 0 : 4;
    for (int j = 0; j < w; ++j) {
        for (int i = 0; i < rows; ++i) T[i] = s.Residual[i * 64 + j];
        for (int i = rows; i < h; ++i) T[i] = 0;
        if (s.Lossless) VAv1InverseWht(T, 0);
        else Av1Run1d(colKind, T, log2H, colRange);
        for (int i = 0; i < h; ++i) s.Residual[i * 64 + j] = int32_t(Av1TxRound2(T[i], colShift));
    }
}

void VAv1InverseTransform2d(VAv1DecoderState& s, int txSz) {
    if (s.seq.BitDepth > 10 || s.Lossless) {
        VAv1InverseTransform2dScalar(s, txSz);
        return;
    }
#if defined(VAV1_TX_AVX2)
    if (VCpuHasFeature(kVCpuAvx2)) {
        av1avx2::Av1InverseTransform2dLanes(s, txSz);
        return;
    }
#endif
    Av1InverseTransform2dLanes(s, txSz);
}
