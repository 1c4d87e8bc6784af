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
#include <immintrin.h>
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

// Eight columns (or rows) side by side, one 32-bit value of each per lane of a 256-bit register:
// the blocks of eight or more rows and columns take this form, the others the four-lane one.
typedef uint32_t Av1V8 __attribute__((vector_size(32)));
typedef int32_t Av1V8s __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Av1V8 Av1Sra(Av1V8 v, int n) { return Av1V8(Av1V8s(v) >> n); }

// Av1LaneSteps on eight lanes: the same wrapping products and rounding, with the range tracked
// as each lane's smallest and largest value rather than tested per value.
struct Av1Lane8Steps {
    using Value = Av1V8;
    __m256i lo;  // -2^(r - 1) of the working range r
    __m256i hi;  // 2^(r - 1) - 1
    __m256i least;
    __m256i most;

    explicit Av1Lane8Steps(int r) {
        lo = _mm256_set1_epi32(-(1 << (r - 1)));
        hi = _mm256_set1_epi32((1 << (r - 1)) - 1);
        least = _mm256_setzero_si256();
        most = _mm256_setzero_si256();
    }
    [[gnu::always_inline]] void Check(Av1V8 v) {
        least = _mm256_min_epi32(least, __m256i(v));
        most = _mm256_max_epi32(most, __m256i(v));
    }
    [[gnu::always_inline]] void Butterfly(Av1V8* T, int a, int b, int angle, bool flip) {
        const uint32_t c = uint32_t(Av1Cos128(angle));
        const uint32_t sn = uint32_t(Av1Sin128(angle));
        const Av1V8 x = T[a];
        const Av1V8 y = T[b];
        const Av1V8 first = Av1Sra(x * c - y * sn + 2048u, 12);
        const Av1V8 second = Av1Sra(x * sn + y * c + 2048u, 12);
        Check(first);
        Check(second);
        T[flip ? b : a] = first;
        T[flip ? a : b] = second;
    }
    [[gnu::always_inline]] void Hadamard(Av1V8* T, int a, int b, int flip) {
        const int s = flip ? b : a;
        const int d = flip ? a : b;
        const Av1V8 x = T[s];
        const Av1V8 y = T[d];
        T[s] = x + y;
        T[d] = x - y;
        Check(T[s]);
        Check(T[d]);
    }
    [[gnu::always_inline]] static void Negate(Av1V8& v) { v = Av1V8{} - v; }
    [[nodiscard]] bool LeftTheRange() const {
        const __m256i below = _mm256_cmpgt_epi32(lo, least);
        const __m256i above = _mm256_cmpgt_epi32(most, hi);
        const __m256i any = _mm256_or_si256(below, above);
        return !_mm256_testz_si256(any, any);
    }
};

// The 1-D transforms of 1 << n points on eight lanes; kN, when not 0, is n known at compile time,
// the steps then inlined into the small blocks' transform (whose values can then stay in registers).
template <int kN>
[[gnu::always_inline]] inline void Av1RunEightOf(Av1Tx1d kind, Av1V8* T, int n, Av1Lane8Steps& st) {
    if constexpr (kN != 0) n = kN;
    if (kind == Av1Tx1d::Dct) {
        if constexpr (kN != 0) Av1InverseDctBody<kN>(T, st);
        else Av1InverseDctSized(T, n, st);
    } else if (kind == Av1Tx1d::Adst) {
        if (n == 2) {
            Av1V8 x[4];
            Av1Adst4Sums<Av1V8>(T[0], T[1], T[2], T[3], x);
            for (int i = 0; i < 4; ++i) {
                T[i] = Av1Sra(x[i] + 2048u, 12);
                st.Check(T[i]);
            }
        } else if (n == 3) {
            if constexpr (kN == 3) Av1InverseAdst8Body(T, st);
            else Av1InverseAdst8Of(T, st);
        } else {
            if constexpr (kN == 4) Av1InverseAdst16Body(T, st);
            else Av1InverseAdst16Of(T, st);
        }
    } else {
        const int n0 = 1 << n;
        if (n == 2)
            for (int i = 0; i < n0; ++i) T[i] = Av1Sra(T[i] * 5793u + 2048u, 12);
        else if (n == 4)
            for (int i = 0; i < n0; ++i) T[i] = Av1Sra(T[i] * 11586u + 2048u, 12);
        else
            for (int i = 0; i < n0; ++i) T[i] <<= n == 3 ? 1 : 2;
    }
}

void Av1RunEight(Av1Tx1d kind, Av1V8* T, int n, Av1Lane8Steps& st) { Av1RunEightOf<0>(kind, T, n, st); }

// Sixteen columns side by side, one 16-bit value of each per lane, for the column pass. The column
// range is 16 bits for every bit depth up to 10 (max(BitDepth + 6, 16)), so every value the scalar
// path keeps in range fits a lane: the inputs are the row outputs already checked against that
// range, a butterfly's two products of a 16-bit value by a 13-bit cosine (|cos| <= 4096) sum to
// less than 2^28 in the 32-bit accumulator of the multiply-add, and the rounded result is packed
// back with signed saturation. The sums of the Hadamard steps saturate too. A result outside the
// range therefore lands on -32768 or 32767, and a block whose values ever reach either end is
// redone by the scalar path (which gives the same result where the value was in range after
// all). Only the DCT and the 8- and 16-point ADSTs run here: the identity scalings may leave the
// range without fault and the 4-point ADST keeps wider sums.
// Round2(x * k0 + y * k1, 12) for each pair (x, y) of 16-bit lanes, in 32 bits.
[[gnu::always_inline]] inline __m256i Av1MaddRound12(__m256i pairs, __m256i k) {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, k), _mm256_set1_epi32(2048)), 12);
}

struct Av1Lane16Steps {
    using Value = __m256i;
    __m256i least;
    __m256i most;

    Av1Lane16Steps() : least(_mm256_setzero_si256()), most(_mm256_setzero_si256()) {}

    [[gnu::always_inline]] void Check(__m256i v) {
        least = _mm256_min_epi16(least, v);
        most = _mm256_max_epi16(most, v);
    }
    [[gnu::always_inline]] void Butterfly(__m256i* T, int a, int b, int angle, bool flip) {
        const int32_t c = Av1Cos128(angle);
        const int32_t sn = Av1Sin128(angle);
        const __m256i first = _mm256_set1_epi32(int32_t(uint32_t(uint16_t(c)) | uint32_t(-sn) << 16));
        const __m256i second = _mm256_set1_epi32(int32_t(uint32_t(uint16_t(sn)) | uint32_t(c) << 16));
        const __m256i lo = _mm256_unpacklo_epi16(T[a], T[b]);
        const __m256i hi = _mm256_unpackhi_epi16(T[a], T[b]);
        const __m256i x = _mm256_packs_epi32(Av1MaddRound12(lo, first), Av1MaddRound12(hi, first));
        const __m256i y = _mm256_packs_epi32(Av1MaddRound12(lo, second), Av1MaddRound12(hi, second));
        Check(x);
        Check(y);
        T[flip ? b : a] = x;
        T[flip ? a : b] = y;
    }
    [[gnu::always_inline]] void Hadamard(__m256i* T, int a, int b, int flip) {
        const int s = flip ? b : a;
        const int d = flip ? a : b;
        const __m256i x = T[s];
        const __m256i y = T[d];
        T[s] = _mm256_adds_epi16(x, y);
        T[d] = _mm256_subs_epi16(x, y);
        Check(T[s]);
        Check(T[d]);
    }
    // Only checked values are negated, so -32768 (the one without an opposite) has already sent
    // the block to the scalar path.
    [[gnu::always_inline]] static void Negate(__m256i& v) {
        v = _mm256_subs_epi16(_mm256_setzero_si256(), v);
    }
    [[nodiscard]] bool LeftTheRange() const {
        const __m256i below = _mm256_cmpeq_epi16(least, _mm256_set1_epi16(-32768));
        const __m256i above = _mm256_cmpeq_epi16(most, _mm256_set1_epi16(32767));
        const __m256i any = _mm256_or_si256(below, above);
        return !_mm256_testz_si256(any, any);
    }
};

// Round2(x, 4) of sixteen 16-bit column outputs, as (x * 2^11 + 2^14) >> 15 (the high-rounding
// multiply keeps the 32-bit product), stored widened as sixteen values of a Residual row.
[[gnu::always_inline]] inline void Av1StoreColumnOutputs(int32_t* out, __m256i v) {
    v = _mm256_mulhrs_epi16(v, _mm256_set1_epi16(1 << 11));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepi16_epi32(_mm256_castsi256_si128(v)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8),
                        _mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1)));
}

// The column pass of a block sixteen or more wide in 16-bit lanes (see Av1Lane16Steps); false
// when a value reached the range's ends, Residual then holding a partial result.
[[nodiscard]] bool Av1ColumnsSixteen(VAv1DecoderState& s, Av1Tx1d kind, int log2W, int log2H, int rows) {
    const int w = 1 << log2W;
    const int h = 1 << log2H;
    Av1Lane16Steps st;
    __m256i T[64];
    for (int j = 0; j < w; j += 16) {
        for (int i = 0; i < rows; ++i) {
            const int32_t* in = s.Residual + i * 64 + j;
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8));
            T[i] = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        }
        for (int i = rows; i < h; ++i) T[i] = _mm256_setzero_si256();
        if (kind == Av1Tx1d::Dct) Av1InverseDctSized(T, log2H, st);
        else if (log2H == 3) Av1InverseAdst8Of(T, st);
        else Av1InverseAdst16Of(T, st);
        for (int i = 0; i < h; ++i) Av1StoreColumnOutputs(s.Residual + i * 64 + j, T[i]);
    }
    return !st.LeftTheRange();
}

// Row l of eight becomes lane l: r[k] then holds value k of every row.
[[gnu::always_inline]] inline void Av1Transpose8x8(__m256i* r) {
    __m256i t[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    __m256i u[8];
    for (int i = 0; i < 2; ++i) {
        u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    for (int k = 0; k < 4; ++k) {
        r[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
        r[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
    }
}

// Eight values of a row of Dequant or Residual, or four (the upper lanes zero) in a block four wide.
[[gnu::always_inline]] inline __m256i Av1LoadRow(const int32_t* p, bool four) {
    return four ? _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
                : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

[[gnu::always_inline]] inline void Av1StoreRow(int32_t* p, __m256i v, bool four) {
    if (four) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
    else _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// The blocks up to 16 x 16 (4 x 4 above 8 bits) in registers: each group of eight rows transposed
// in and out (a block sixteen wide as two groups of eight columns side by side), the row outputs
// going to the column pass without a trip through Residual. Rows from DequantRows on are zero lanes
// (never read). The 32-bit columns are transformed even when the rows left their range (the lanes
// wrap harmlessly), the block then being redone by the scalar path; in a block sixteen wide the
// DCT and 8/16-point ADST columns go through 16-bit lanes as in Av1ColumnsSixteen.
template <bool four, int log2W, int log2H> void Av1InverseTransform2dSmall(VAv1DecoderState& s, int txSz) {
    constexpr int h = 1 << log2H;
    constexpr int groupRows = h < 8 ? h : 8;
    constexpr int colGroups = log2W == 4 ? 2 : 1;
    constexpr bool rectScale = log2W - log2H == 1 || log2H - log2W == 1;
    const int rowShift = vav1::Transform_Row_Shift[txSz];
    const uint32_t rowHalf = (1u << rowShift) >> 1;
    const Av1Tx1d rowKind = Av1RowKind(s.PlaneTxType);
    const Av1Tx1d colKind = Av1ColKind(s.PlaneTxType);
    const int live = Av1MinRows(h, s.DequantRows);
    Av1Lane8Steps st(s.seq.BitDepth + 8);
    Av1Lane8Steps cols(16);
    // The row outputs of columns 8 * c .. 8 * c + 7, row i in C[c][i]: the column pass's inputs.
    Av1V8 C[colGroups][h];
#pragma GCC unroll 2
    for (int g = 0; g < h; g += 8) {
        if (g >= live) {
            // A group of rows without coded values gives zeros.
#pragma GCC unroll 2
            for (int c = 0; c < colGroups; ++c)
#pragma GCC unroll 8
                for (int l = 0; l < groupRows; ++l) C[c][g + l] = Av1V8{};
            continue;
        }
        Av1V8 T[8 * colGroups];
#pragma GCC unroll 2
        for (int c = 0; c < colGroups; ++c) {
            __m256i r[8];
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l)
                r[l] = g + l < live ? Av1LoadRow(s.Dequant + (g + l) * 64 + 8 * c, four)
                                    : _mm256_setzero_si256();
            Av1Transpose8x8(r);
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k)
                T[8 * c + k] = rectScale ? Av1Sra(Av1V8(r[k]) * 2896u + 2048u, 12) : Av1V8(r[k]);
        }
        Av1RunEightOf<log2W>(rowKind, T, log2W, st);
#pragma GCC unroll 2
        for (int c = 0; c < colGroups; ++c) {
            __m256i r[8];
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                // A block four wide has four values per row; the other four lanes hold nothing.
                if (four && k >= 4) {
                    r[k] = _mm256_setzero_si256();
                    continue;
                }
                const Av1V8 v = Av1Sra(T[8 * c + k] + rowHalf, rowShift);
                cols.Check(v);
                r[k] = __m256i(v);
            }
            Av1Transpose8x8(r);
#pragma GCC unroll 8
            for (int l = 0; l < groupRows; ++l) C[c][g + l] = Av1V8(r[l]);
        }
    }
    if constexpr (log2W == 4) {
        if (colKind == Av1Tx1d::Dct || (colKind == Av1Tx1d::Adst && log2H >= 3)) {
            // Out-of-range row outputs would not pack exactly.
            Av1Lane16Steps narrow;
            if (st.LeftTheRange() || cols.LeftTheRange()) {
                VAv1InverseTransform2dScalar(s, txSz);
                return;
            }
            __m256i T[h];
#pragma GCC unroll 16
            for (int i = 0; i < h; ++i)
                T[i] = _mm256_permute4x64_epi64(_mm256_packs_epi32(__m256i(C[0][i]), __m256i(C[1][i])), 0xD8);
            if (colKind == Av1Tx1d::Dct) Av1InverseDctBody<log2H>(T, narrow);
            else if constexpr (log2H == 3) Av1InverseAdst8Body(T, narrow);
            else if constexpr (log2H == 4) Av1InverseAdst16Body(T, narrow);
            if (narrow.LeftTheRange()) {
                VAv1InverseTransform2dScalar(s, txSz);
                return;
            }
#pragma GCC unroll 16
            for (int i = 0; i < h; ++i) Av1StoreColumnOutputs(s.Residual + i * 64, T[i]);
            return;
        }
    }
#pragma GCC unroll 2
    for (int c = 0; c < colGroups; ++c) Av1RunEightOf<log2H>(colKind, C[c], log2H, cols);
    if (st.LeftTheRange() || cols.LeftTheRange()) {
        VAv1InverseTransform2dScalar(s, txSz);
        return;
    }
#pragma GCC unroll 16
    for (int i = 0; i < h; ++i)
#pragma GCC unroll 2
        for (int c = 0; c < colGroups; ++c)
            Av1StoreRow(s.Residual + i * 64 + 8 * c, __m256i(Av1Sra(C[c][i] + 8u, 4)), four);
}

// Row l of eight 16-bit rows becomes lane l, within each 128-bit half: r[k] then holds value k of
// every row in the lower half and value k + 8 in the upper.
[[gnu::always_inline]] inline void Av1Transpose8x8Words(__m256i* r) {
    __m256i t[8];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
    }
    __m256i u[8];
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i) {
        u[4 * i] = _mm256_unpacklo_epi32(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm256_unpackhi_epi32(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm256_unpacklo_epi32(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm256_unpackhi_epi32(t[4 * i + 1], t[4 * i + 3]);
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        r[2 * k] = _mm256_unpacklo_epi64(u[k], u[k + 4]);
        r[2 * k + 1] = _mm256_unpackhi_epi64(u[k], u[k + 4]);
    }
}

// Sixteen rows of sixteen 16-bit values transposed: r[k] then holds value k of every row.
[[gnu::always_inline]] inline void Av1Transpose16x16Words(__m256i* r) {
    Av1Transpose8x8Words(r);
    Av1Transpose8x8Words(r + 8);
    __m256i t[16];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        t[k] = _mm256_permute2x128_si256(r[k], r[k + 8], 0x20);
        t[k + 8] = _mm256_permute2x128_si256(r[k], r[k + 8], 0x31);
    }
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) r[k] = t[k];
}

// The 16 x 16, 16 x 32, 32 x 16 and 32 x 32 DCT (and 16-point ADST) blocks of 8-bit video with
// both passes in sixteen 16-bit lanes, sixteen rows, then sixteen columns, at a time: the row range
// is BitDepth + 8 = 16 bits and the dequantised values lie in -2^15..2^15 - 1, so the argument of
// Av1Lane16Steps holds for the rows as for the columns (a block reaching either end of the range is
// redone by the scalar path). Round2(x * 2896, 12) of the rectangular sizes is a rounding high
// multiply by 2896 * 8 and Round2(x, n) of the row outputs one by 2^(15 - n). Groups of sixteen
// rows from DequantRows on are zeros, never read. False when a value reached the range's ends.
template <int log2W, int log2H>
[[nodiscard]] bool Av1InverseTransformNarrow(VAv1DecoderState& s, int txSz, Av1Tx1d rowKind,
                                             Av1Tx1d colKind) {
    constexpr int w = 1 << log2W;
    constexpr int h = 1 << log2H;
    constexpr bool rectScale = log2W != log2H;
    const int live = Av1MinRows(h, s.DequantRows);
    const __m256i rowRound = _mm256_set1_epi16(int16_t(1 << (15 - vav1::Transform_Row_Shift[txSz])));
    Av1Lane16Steps st;
    // The row outputs, row i of columns 16 * c .. 16 * c + 15 in R[i][c].
    __m256i R[h][w / 16];
    for (int g = 0; g < h; g += 16) {
        if (g >= live) {
            for (int l = 0; l < 16; ++l)
                for (int c = 0; c < w / 16; ++c) R[g + l][c] = _mm256_setzero_si256();
            continue;
        }
        // Sixteen rows, a lane each.
        __m256i T[w];
        for (int c = 0; c < w / 16; ++c) {
            __m256i* X = T + 16 * c;
#pragma GCC unroll 16
            for (int l = 0; l < 16; ++l) {
                const int32_t* in = s.Dequant + (g + l) * 64 + 16 * c;
                X[l] = g + l < live ? _mm256_permute4x64_epi64(
                                          _mm256_packs_epi32(
                                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)),
                                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8))),
                                          0xD8)
                                    : _mm256_setzero_si256();
            }
            Av1Transpose16x16Words(X);
        }
        if (rectScale)
            for (int k = 0; k < w; ++k) T[k] = _mm256_mulhrs_epi16(T[k], _mm256_set1_epi16(2896 * 8));
        if (rowKind == Av1Tx1d::Dct) Av1InverseDctBody<log2W>(T, st);
        else if constexpr (log2W == 4) Av1InverseAdst16Body(T, st);
        for (int k = 0; k < w; ++k) T[k] = _mm256_mulhrs_epi16(T[k], rowRound);
        for (int c = 0; c < w / 16; ++c) {
            Av1Transpose16x16Words(T + 16 * c);
#pragma GCC unroll 16
            for (int l = 0; l < 16; ++l) R[g + l][c] = T[16 * c + l];
        }
    }
    for (int c = 0; c < w / 16; ++c) {
        __m256i T[h];
        for (int i = 0; i < h; ++i) T[i] = R[i][c];
        if (colKind == Av1Tx1d::Dct) Av1InverseDctBody<log2H>(T, st);
        else if constexpr (log2H == 4) Av1InverseAdst16Body(T, st);
        if (st.LeftTheRange()) return false;
        for (int i = 0; i < h; ++i) Av1StoreColumnOutputs(s.Residual + i * 64 + 16 * c, T[i]);
    }
    return true;
}

// Av1InverseTransformNarrow where it applies (8-bit video, DCT or 16-point ADST both ways); false
// when it does not.
template <int log2W, int log2H> [[nodiscard]] bool Av1TryNarrow(VAv1DecoderState& s, int txSz) {
    const Av1Tx1d rowKind = Av1RowKind(s.PlaneTxType);
    const Av1Tx1d colKind = Av1ColKind(s.PlaneTxType);
    if (s.seq.BitDepth != 8 || !(rowKind == Av1Tx1d::Dct || (rowKind == Av1Tx1d::Adst && log2W == 4)) ||
        !(colKind == Av1Tx1d::Dct || (colKind == Av1Tx1d::Adst && log2H == 4)))
        return false;
    if (!Av1InverseTransformNarrow<log2W, log2H>(s, txSz, rowKind, colKind))
        VAv1InverseTransform2dScalar(s, txSz);
    return true;
}

// Av1InverseTransform2dLanes for the sizes larger than Av1InverseTransform2dSmall's: the rows
// eight at a time through 8 x 8 transposes, the columns eight at a time straight from the rows of
// Residual (four in a block four wide). Rows from the coded count on are zero lanes, never read
// (they may hold an earlier block's values), and nothing is written below the block's height.
template <bool four> void Av1InverseTransform2dEightOf(VAv1DecoderState& s, int txSz) {
    const int log2W = vav1::Tx_Width_Log2[txSz];
    const int log2H = vav1::Tx_Height_Log2[txSz];
    const int w = 1 << log2W;
    const int h = 1 << log2H;
    const int rowShift = vav1::Transform_Row_Shift[txSz];
    const uint32_t rowHalf = (1u << rowShift) >> 1;
    const bool rectScale = log2W - log2H == 1 || log2H - log2W == 1;
    const Av1Tx1d rowKind = Av1RowKind(s.PlaneTxType);
    const Av1Tx1d colKind = Av1ColKind(s.PlaneTxType);
    const int codedW = w < 32 ? w : 32;
    const int codedH = Av1MinRows(h, s.DequantRows);
    Av1Lane8Steps st(s.seq.BitDepth + 8);
    Av1Lane8Steps cols(16);
    const int groupRows = h < 8 ? h : 8;
    Av1V8 T[64];
    bool zeroGroup[4];
    int rows = 0;
    for (int g = 0; g < codedH; g += 8) {
        const int32_t* in = s.Dequant + g * 64;
        const int live = codedH - g < 8 ? codedH - g : 8;
        __m256i any = _mm256_setzero_si256();
        for (int l = 0; l < live; ++l)
            for (int j = 0; j < codedW; j += 8) any = _mm256_or_si256(any, Av1LoadRow(in + l * 64 + j, four));
        zeroGroup[g >> 3] = _mm256_testz_si256(any, any);
        if (zeroGroup[g >> 3]) continue;
        rows = g + groupRows;
        for (int j = 0; j < codedW; j += 8) {
            __m256i r[8];
            for (int l = 0; l < 8; ++l)
                r[l] = l < live ? Av1LoadRow(in + l * 64 + j, four) : _mm256_setzero_si256();
            Av1Transpose8x8(r);
            for (int k = 0; k < 8; ++k) T[j + k] = Av1V8(r[k]);
        }
        if (rectScale)
            for (int j = 0; j < codedW; ++j) T[j] = Av1Sra(T[j] * 2896u + 2048u, 12);
        for (int j = codedW; j < w; ++j) T[j] = Av1V8{};
        Av1RunEight(rowKind, T, log2W, st);
        int32_t* out = s.Residual + g * 64;
        for (int j = 0; j < w; j += 8) {
            __m256i r[8];
            // A block four wide has four values per row; the other four lanes hold nothing.
            for (int k = 0; k < 8; ++k) {
                const Av1V8 v = Av1Sra(T[j + k] + rowHalf, rowShift);
                if (four && k >= 4) {
                    r[k] = _mm256_setzero_si256();
                    continue;
                }
                cols.Check(v);
                r[k] = __m256i(v);
            }
            Av1Transpose8x8(r);
            for (int l = 0; l < groupRows; ++l) Av1StoreRow(out + l * 64 + j, r[l], four);
        }
    }
    if (st.LeftTheRange() || cols.LeftTheRange()) {
        VAv1InverseTransform2dScalar(s, txSz);
        return;
    }
    for (int g = 0; g < rows; g += 8)
        if (zeroGroup[g >> 3])
            for (int l = 0; l < groupRows; ++l)
                std::memset(s.Residual + (g + l) * 64, 0, sizeof(int32_t) * size_t(w));
    if (!four && w >= 16 && (colKind == Av1Tx1d::Dct || (colKind == Av1Tx1d::Adst && log2H >= 3))) {
        if (!Av1ColumnsSixteen(s, colKind, log2W, log2H, rows)) VAv1InverseTransform2dScalar(s, txSz);
        return;
    }
    for (int j = 0; j < w; j += 8) {
        for (int i = 0; i < rows; ++i) T[i] = Av1V8(Av1LoadRow(s.Residual + i * 64 + j, four));
        for (int i = rows; i < h; ++i) T[i] = Av1V8{};
        Av1RunEight(colKind, T, log2H, cols);
        for (int i = 0; i < h; ++i) Av1StoreRow(s.Residual + i * 64 + j, __m256i(Av1Sra(T[i] + 8u, 4)), four);
    }
    if (cols.LeftTheRange()) VAv1InverseTransform2dScalar(s, txSz);
}

// A 4 x 4 block of 8-bit video whole in one register: sixteen 16-bit lanes holding four lines (the
// rows, then the columns) of four values, lines 0 and 1 in the lower half. At 8-bit depth the row
// range (BitDepth + 8) and the column range are both 16 bits, so the argument of Av1Lane16Steps
// holds here too: every value the scalar path keeps in range fits a lane, the multiply-adds sum
// their products in 32 bits, results are packed and summed with signed saturation, and a block in
// which a value reaches either end of the range is redone by the scalar path.
//
// The range is tracked by an Av1Lane16Steps. A pass reads its lines in line order (word
// 4 * line + k of each half: input k of the half's two lines) and leaves them in element order:
// the half's 32-bit words 0, 1, 2, 3 hold the outputs 0, 1, 3, 2 of its two lines (the order the
// DCT's last add/subtract step leaves them in).

// The 16-bit pair (a, b) as one 32-bit lane, for the multiply-adds.
[[nodiscard]] constexpr uint32_t Av1Pair16Bits(int32_t a, int32_t b) {
    return uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16;
}

[[gnu::always_inline]] inline __m256i Av1Pair16(int32_t a, int32_t b) {
    return _mm256_set1_epi32(int32_t(Av1Pair16Bits(a, b)));
}

// Two pairs, (a, b) in the lower 32-bit lane of every 64-bit lane and (c, d) in the upper.
[[gnu::always_inline]] inline __m256i Av1Pairs16(int32_t a, int32_t b, int32_t c, int32_t d) {
    return _mm256_set1_epi64x(int64_t(uint64_t(Av1Pair16Bits(a, b)) | uint64_t(Av1Pair16Bits(c, d)) << 32));
}

[[gnu::always_inline]] inline __m256i Av1Round12(__m256i v) {
    return _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(2048)), 12);
}

// Line order to element order for the passes that keep values in place.
[[gnu::always_inline]] inline __m256i Av1LinesToElements4(__m256i v) {
    const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 6, 7, 14, 15, 4, 5, 12, 13, 0, 1, 8, 9,
                                           2, 3, 10, 11, 6, 7, 14, 15, 4, 5, 12, 13);
    return _mm256_shuffle_epi8(v, order);
}

// The 4-point DCT of each line: the rotations of inputs (0, 2) and (1, 3), then the add/subtract step.
[[gnu::always_inline]] inline __m256i Av1Dct4Lines(__m256i x, Av1Lane16Steps& st) {
    const int32_t c32 = Av1Cos128(32);
    const int32_t c48 = Av1Cos128(48);
    const int32_t s48 = Av1Sin128(48);
    const __m256i order = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15, 0, 1, 4, 5,
                                           2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
    const __m256i pairs = _mm256_shuffle_epi8(x, order);
    // Per line: (s0, s3) and (s1, s2) of the rotations, s0 + s3 and s1 + s2 then being outputs 0 and 1.
    const __m256i a = Av1Round12(_mm256_madd_epi16(pairs, Av1Pairs16(c32, c32, s48, c48)));
    const __m256i b = Av1Round12(_mm256_madd_epi16(pairs, Av1Pairs16(c32, -c32, c48, -s48)));
    // A rotation that saturates needs no check of its own: its sum or its difference with the
    // other rotation then saturates as well.
    const __m256i q = _mm256_packs_epi32(a, b);
    const __m256i out = _mm256_unpacklo_epi64(_mm256_hadds_epi16(q, q), _mm256_hsubs_epi16(q, q));
    st.Check(out);
    return out;
}

// The 4-point ADST of each line: every output is one sum of four products (as Av1Adst4Sums), at
// most 10950 * 2^15 < 2^29 in magnitude.
[[gnu::always_inline]] inline __m256i Av1Adst4Lines(__m256i x, Av1Lane16Steps& st) {
    const int32_t s1 = kAv1SinPi19;
    const int32_t s2 = kAv1SinPi29;
    const int32_t s3 = kAv1SinPi39;
    const int32_t s4 = kAv1SinPi49;
    const __m256i o0 = _mm256_madd_epi16(x, Av1Pairs16(s1, s3, s4, s2));
    const __m256i o1 = _mm256_madd_epi16(x, Av1Pairs16(s2, s3, -s1, -s4));
    const __m256i o2 = _mm256_madd_epi16(x, Av1Pairs16(s3, 0, -s3, s3));
    const __m256i o3 = _mm256_madd_epi16(x, Av1Pairs16(s4, -s3, s2, -s1));
    const __m256i out =
        _mm256_packs_epi32(Av1Round12(_mm256_hadd_epi32(o0, o1)), Av1Round12(_mm256_hadd_epi32(o3, o2)));
    st.Check(out);
    return out;
}

// The 4-point identity of each line as a row: Round2(x * 5793, 12) = x + Round2(x * 1697, 12), the
// second term a rounding high multiply by 1697 * 8.
[[gnu::always_inline]] inline __m256i Av1Identity4Lines(__m256i x, Av1Lane16Steps& st) {
    const __m256i out = _mm256_adds_epi16(x, _mm256_mulhrs_epi16(x, _mm256_set1_epi16(1697 * 8)));
    st.Check(out);
    return Av1LinesToElements4(out);
}

// The 4 x 4 transform of an 8-bit lossy block; false when a value reached the range's ends.
[[nodiscard]] bool Av1InverseTransform4x4Narrow(VAv1DecoderState& s) {
    const int32_t* in = s.Dequant;
    __m128i r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = i < s.DequantRows ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 64))
                                 : _mm_setzero_si128();
    // The dequantised values lie in -2^15..2^15 - 1 at 8-bit depth: the packing is exact.
    __m256i x = _mm256_set_m128i(_mm_packs_epi32(r[2], r[3]), _mm_packs_epi32(r[0], r[1]));
    Av1Lane16Steps st;
    const Av1Tx1d rowKind = Av1RowKind(s.PlaneTxType);
    const Av1Tx1d colKind = Av1ColKind(s.PlaneTxType);
    // The row shift of 4 x 4 blocks is 0: the row outputs are the column inputs.
    if (rowKind == Av1Tx1d::Dct) x = Av1Dct4Lines(x, st);
    else if (rowKind == Av1Tx1d::Adst) x = Av1Adst4Lines(x, st);
    else x = Av1Identity4Lines(x, st);
    // Element order of the rows is line order of the columns (and the columns' element order is
    // the residual's row order) by one permutation of 32-bit words.
    const __m256i transpose = _mm256_setr_epi32(0, 4, 1, 5, 3, 7, 2, 6);
    x = _mm256_permutevar8x32_epi32(x, transpose);
    if (colKind == Av1Tx1d::Dct) {
        x = _mm256_mulhrs_epi16(Av1Dct4Lines(x, st), _mm256_set1_epi16(1 << 11));
    } else if (colKind == Av1Tx1d::Adst) {
        x = _mm256_mulhrs_epi16(Av1Adst4Lines(x, st), _mm256_set1_epi16(1 << 11));
    } else {
        // The column identity does not saturate (its outputs may pass 16 bits before the final
        // Round2(x, 4)): both roundings at once, Round2(Round2(x * 5793, 12), 4) =
        // (x * 5793 + 2048 + 8 * 4096) >> 16, from the pairs (x, 2) by (5793, 17408).
        const __m256i k = Av1Pair16(5793, 17408);
        const __m256i two = _mm256_set1_epi16(2);
        const __m256i lo = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(x, two), k), 16);
        const __m256i hi = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(x, two), k), 16);
        x = Av1LinesToElements4(_mm256_packs_epi32(lo, hi));
    }
    if (st.LeftTheRange()) return false;
    x = _mm256_permutevar8x32_epi32(x, transpose);
    const __m256i rows01 = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(x));
    const __m256i rows23 = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(x, 1));
    int32_t* out = s.Residual;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(rows01));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64), _mm256_extracti128_si256(rows01, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 128), _mm256_castsi256_si128(rows23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 192), _mm256_extracti128_si256(rows23, 1));
    return true;
}

void Av1InverseTransform2dEight(VAv1DecoderState& s, int txSz) {
    // The sizes up to 32 x 32, by width and height.
    switch (vav1::Tx_Width_Log2[txSz] * 8 + vav1::Tx_Height_Log2[txSz]) {
    case 2 * 8 + 2: Av1InverseTransform2dSmall<true, 2, 2>(s, txSz); return;
    case 3 * 8 + 3: Av1InverseTransform2dSmall<false, 3, 3>(s, txSz); return;
    case 2 * 8 + 3: Av1InverseTransform2dSmall<true, 2, 3>(s, txSz); return;
    case 3 * 8 + 2: Av1InverseTransform2dSmall<false, 3, 2>(s, txSz); return;
    case 4 * 8 + 4:
        if (!Av1TryNarrow<4, 4>(s, txSz)) Av1InverseTransform2dSmall<false, 4, 4>(s, txSz);
        return;
    case 5 * 8 + 5:
        if (Av1TryNarrow<5, 5>(s, txSz)) return;
        break;
    case 4 * 8 + 5:
        if (Av1TryNarrow<4, 5>(s, txSz)) return;
        break;
    case 5 * 8 + 4:
        if (Av1TryNarrow<5, 4>(s, txSz)) return;
        break;
    case 3 * 8 + 4: Av1InverseTransform2dSmall<false, 3, 4>(s, txSz); return;
    case 4 * 8 + 3: Av1InverseTransform2dSmall<false, 4, 3>(s, txSz); return;
    case 2 * 8 + 4: Av1InverseTransform2dSmall<true, 2, 4>(s, txSz); return;
    case 4 * 8 + 2: Av1InverseTransform2dSmall<false, 4, 2>(s, txSz); return;
    default: break;
    }
    if (vav1::Tx_Width_Log2[txSz] == 2) Av1InverseTransform2dEightOf<true>(s, txSz);
    else Av1InverseTransform2dEightOf<false>(s, txSz);
}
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

namespace {
// A DCT_DCT block whose only coefficient is its DC one (common in flat areas): the row DCT turns
// its first row into Round2(DC * 2896, 12) everywhere (the DC's first rotation, every later step
// adding zeros) and every other row into zeros, and the columns do the same, so the residual is one
// value, worked out with the scalar path's roundings. False (nothing written) for other blocks,
// and for a value the scalar path would saturate, which it then notes.
[[nodiscard]] bool Av1DcOnly(VAv1DecoderState& s, int txSz) {
    // DequantRows is a multiple of four: a DC-only block has four.
    if (s.PlaneTxType != kAv1DctDct || s.DequantRows != 4) return false;
    const int log2W = vav1::Tx_Width_Log2[txSz];
    const int log2H = vav1::Tx_Height_Log2[txSz];
    const int w = 1 << log2W;
    const int h = 1 << log2H;
    const int codedW = w < 32 ? w : 32;
    const int32_t* in = s.Dequant;
    // Two coefficients per 64-bit word; the first word without the DC.
    uint64_t any = uint32_t(in[1]);
    for (int i = 0; i < 4; ++i)
        for (int j = i == 0 ? 2 : 0; j < codedW; j += 2) {
            uint64_t pair;
            std::memcpy(&pair, in + i * 64 + j, sizeof(pair));
            any |= pair;
        }
    if (any != 0) return false;
    const int64_t half = int64_t(1) << (s.seq.BitDepth + 7);
    const int64_t cos32 = Av1Cos128(32);
    int64_t v = in[0];
    if (v < -half || v >= half) return false;
    if (log2W - log2H == 1 || log2H - log2W == 1) v = Av1TxRound2(v * 2896, 12);
    v = Av1TxRound2(Av1TxRound2(v * cos32, 12), vav1::Transform_Row_Shift[txSz]);
    // The column range, 16 bits up to 10-bit depth.
    if (v < -32768 || v > 32767) return false;
    const int32_t out = int32_t(Av1TxRound2(Av1TxRound2(v * cos32, 12), 4));
    for (int i = 0; i < h; ++i) {
        int32_t* row = s.Residual + i * 64;
        for (int j = 0; j < w; ++j) row[j] = out;
    }
    return true;
}
}  // namespace

void VAv1InverseTransform2d(VAv1DecoderState& s, int txSz) {
    if (s.seq.BitDepth > 10 || s.Lossless) {
        VAv1InverseTransform2dScalar(s, txSz);
        return;
    }
    if (Av1DcOnly(s, txSz)) return;
#if defined(VAV1_TX_AVX2)
    if (VCpuHasFeature(kVCpuAvx2)) {
        if (txSz != kAv1Tx4x4 || s.seq.BitDepth != 8) av1avx2::Av1InverseTransform2dEight(s, txSz);
        else if (!av1avx2::Av1InverseTransform4x4Narrow(s)) VAv1InverseTransform2dScalar(s, txSz);
        return;
    }
#endif
    Av1InverseTransform2dLanes(s, txSz);
}
