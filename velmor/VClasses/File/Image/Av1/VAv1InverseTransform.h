// AV1 inverse transforms: the one-dimensional DCT (4 to 64 points), ADST (4, 8, 16), identity
// (4 to 32) and Walsh-Hadamard (4) transforms on a working array, and the two-dimensional
// transform of a block's dequantised coefficients into its residual.
//
// Every butterfly and add/subtract output is saturated to the working range, so streams whose
// coefficients leave the range conforming encoders stay inside give bounded values instead of
// wrapping 32-bit integers (each saturation is noted in VAv1OutOfRange).
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"

#include <cstdint>

// The rotation of T[a] and T[b] by angle (in 1/256 turns, 4096 scale), each result saturated to
// signed r bits; the two results are swapped when flip is set.
void VAv1Butterfly(int32_t* T, int a, int b, int angle, bool flip, int r);
// Inverse DCT of 1 << n points, n 2..6, with the working range r bits.
void VAv1InverseDct(int32_t* T, int n, int r);
// Inverse ADST of 1 << n points, n 2..4.
void VAv1InverseAdst(int32_t* T, int n, int r);
// Inverse identity transform of 1 << n points, n 2..5.
void VAv1InverseIdentity(int32_t* T, int n);
// Inverse Walsh-Hadamard transform of 4 points, each input first shifted right by shift.
void VAv1InverseWht(int32_t* T, int shift);
// The input and output reorderings of the 8- and 16-point ADST (n 3 or 4); the output one negates
// the odd outputs.
void VAv1AdstInputPermute(int32_t* T, int n);
void VAv1AdstOutputPermute(int32_t* T, int n);
// The block's Dequant into its Residual for transform size txSz, by the state's PlaneTxType,
// Lossless and BitDepth. The Dequant values must lie in -2^(BitDepth+7)..2^(BitDepth+7)-1 (the
// dequantiser clamps them there); lossy 8- and 10-bit blocks then take a path of 32-bit lanes, four
// columns or rows at a time (eight with AVX2; with AVX2 and 8-bit video, 4 x 4 blocks and the DCT
// and ADST blocks of 16 x 16 to 32 x 32 go through 16-bit lanes in both passes), and DCT_DCT blocks
// with only a DC coefficient are filled with their one residual value. Every path's output equals
// the scalar path's (blocks that would saturate are done by the scalar path).
void VAv1InverseTransform2d(VAv1DecoderState& s, int txSz);
// The scalar path with 64-bit products, which every bit depth and lossless blocks take.
void VAv1InverseTransform2dScalar(VAv1DecoderState& s, int txSz);