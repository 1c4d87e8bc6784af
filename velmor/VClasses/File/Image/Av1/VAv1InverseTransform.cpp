#include "File/Image/Av1/VAv1InverseTransform.h"

#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1OutOfRange.h"
#include "File/Image/Av1/VAv1ReconTables.h"

#include <cstring>

namespace {

constexpr int32_t kAv1SinPi19 = 1321;
constexpr int32_t kAv1SinPi29 = 2482;
constexpr int32_t kAv1SinPi39 = 3344;
constexpr int32_t kAv1SinPi49 = 3803;

[[nodiscard]] inline int32_t Av1TxSaturate(int64_t v, int r) {
    const int64_t hi = (int64_t(1) << (r - 1)) - 1;
    const int64_t lo = -(int64_t(1) << (r - 1));
    // One unsigned comparison tests both ends: v - lo wraps above hi - lo when v < lo.
    if (uint64_t(v) - uint64_t(lo) > uint64_t(hi - lo)) [[unlikely]] {
        VAv1NoteOutOfRange();
        return int32_t(v < lo ? lo : hi);
    }
    return int32_t(v);
}

[[nodiscard]] inline int64_t Av1TxRound2(int64_t v, int n) {
    return n == 0 ? v : (v + (int64_t(1) << (n - 1))) >> n;
}

[[nodiscard]] inline int32_t Av1Cos128(int angle) {
    const int a = angle & 255;
    if (a <= 64) return vav1::Cos128_Lookup[a];
    if (a <= 128) return -int32_t(vav1::Cos128_Lookup[128 - a]);
    if (a <= 192) return -int32_t(vav1::Cos128_Lookup[a - 128]);
    return vav1::Cos128_Lookup[256 - a];
}

[[nodiscard]] inline int32_t Av1Sin128(int angle) { return Av1Cos128(angle - 64); }

// The add/subtract step: T[a] + T[b] into T[a] and T[a] - T[b] into T[b], or with the roles of a
// and b exchanged when flip is set.
[[gnu::always_inline]] inline void Av1Hadamard(int32_t* T, int a, int b, int flip, int r) {
    if (flip) {
        const int t = a;
        a = b;
        b = t;
    }
    const int64_t x = T[a];
    const int64_t y = T[b];
    T[a] = Av1TxSaturate(x + y, r);
    T[b] = Av1TxSaturate(x - y, r);
}

// The six-bit reversal of every index; fewer bits are the top ones of the six-bit result.
constexpr auto kAv1BitReverse6 = [] {
    struct Table {
        uint8_t v[64];
    } t{};
    for (int x = 0; x < 64; ++x)
        for (int i = 0; i < 6; ++i) t.v[x] |= uint8_t(((x >> i) & 1) << (5 - i));
    return t;
}();

// The reversal of the low bits (at most six) of x, x below 2^bits.
[[nodiscard]] inline int Av1BitReverse(int bits, int x) { return kAv1BitReverse6.v[x] >> (6 - bits); }

// The rotation step, inlined into the transforms: a call per step costs as much as the step.
[[gnu::always_inline]] inline void Av1ButterflyStep(int32_t* T, int a, int b, int angle, bool flip, int r) {
    const int64_t c = Av1Cos128(angle);
    const int64_t sn = Av1Sin128(angle);
    const int64_t x = int64_t(T[a]) * c - int64_t(T[b]) * sn;
    const int64_t y = int64_t(T[a]) * sn + int64_t(T[b]) * c;
    T[flip ? b : a] = Av1TxSaturate(Av1TxRound2(x, 12), r);
    T[flip ? a : b] = Av1TxSaturate(Av1TxRound2(y, 12), r);
}

// The steps the DCT and ADST stages are written in, applied to one column of values: 64-bit
// products, each result saturated to r bits.
struct Av1ScalarSteps {
    using Value = int32_t;
    int r;  // working range in bits
    [[gnu::always_inline]] void Butterfly(int32_t* T, int a, int b, int angle, bool flip) const {
        Av1ButterflyStep(T, a, b, angle, flip, r);
    }
    [[gnu::always_inline]] void Hadamard(int32_t* T, int a, int b, int flip) const {
        Av1Hadamard(T, a, b, flip, r);
    }
    // Negation in 64 bits: the most negative 32-bit value has no 32-bit opposite.
    [[gnu::always_inline]] static void Negate(int32_t& v) {
        v = int32_t(-int64_t(v) > INT32_MAX ? INT32_MAX : -int64_t(v));
    }
};

// Four columns (or rows) transformed side by side, one value of each per lane; the lane loops are
// what the compiler turns into vector operations.
constexpr int kAv1TxLanes = 4;
struct Av1TxLanes {
    int32_t v[kAv1TxLanes];
};

// The same steps on four lanes in 32-bit arithmetic, for 8- and 10-bit video: there the row range
// is 16 or 18 bits and the column range 16, and the dequantised inputs are clamped to the row range,
// so while every value stays in range no product or sum before its rounding shift reaches 2^31.
// Values are checked rather than saturated: conforming streams never leave the range, and a block
// in which a value does is done again by the scalar path, which saturates. Until then the lanes
// wrap (unsigned arithmetic) instead of overflowing.
struct Av1LaneSteps {
    using Value = Av1TxLanes;
    uint32_t half = 32768u;  // 2^(r - 1) of the working range r
    Av1TxLanes outside{};    // nonzero lanes once a value left the range

    [[gnu::always_inline]] int32_t Check(int32_t v, int lane) {
        // v + 2^(r-1) leaves 0..2^r - 1 exactly when v leaves -2^(r-1)..2^(r-1) - 1.
        outside.v[lane] |= int32_t((uint32_t(v) + half) & ~(2 * half - 1));
        return v;
    }
    [[gnu::always_inline]] void Butterfly(Av1TxLanes* T, int a, int b, int angle, bool flip) {
        const uint32_t c = uint32_t(Av1Cos128(angle));
        const uint32_t sn = uint32_t(Av1Sin128(angle));
        const Av1TxLanes x = T[a];
        const Av1TxLanes y = T[b];
        Av1TxLanes& first = T[flip ? b : a];
        Av1TxLanes& second = T[flip ? a : b];
        for (int l = 0; l < kAv1TxLanes; ++l) {
            const uint32_t xl = uint32_t(x.v[l]);
            const uint32_t yl = uint32_t(y.v[l]);
            first.v[l] = Check(int32_t(xl * c - yl * sn + 2048u) >> 12, l);
            second.v[l] = Check(int32_t(xl * sn + yl * c + 2048u) >> 12, l);
        }
    }
    [[gnu::always_inline]] void Hadamard(Av1TxLanes* T, int a, int b, int flip) {
        Av1TxLanes& sum = T[flip ? b : a];
        Av1TxLanes& difference = T[flip ? a : b];
        const Av1TxLanes x = sum;
        const Av1TxLanes y = difference;
        for (int l = 0; l < kAv1TxLanes; ++l) {
            sum.v[l] = Check(int32_t(uint32_t(x.v[l]) + uint32_t(y.v[l])), l);
            difference.v[l] = Check(int32_t(uint32_t(x.v[l]) - uint32_t(y.v[l])), l);
        }
    }
    [[gnu::always_inline]] static void Negate(Av1TxLanes& v) {
        for (int l = 0; l < kAv1TxLanes; ++l) v.v[l] = int32_t(0u - uint32_t(v.v[l]));
    }
    [[nodiscard]] bool LeftTheRange() const {
        int32_t any = 0;
        for (int l = 0; l < kAv1TxLanes; ++l) any |= outside.v[l];
        return any != 0;
    }
};

// The identity transform's scaling of one value, in the integer type Wide (as Av1Adst4Sums).
template <typename Wide> [[nodiscard]] inline Wide Av1IdentityOf(Wide v, int n) {
    if (n == 2) return (v * 5793 + 2048) >> 12;
    if (n == 3) return v * 2;
    if (n == 4) return (v * 11586 + 2048) >> 12;
    return v * 4;
}

// The unrounded outputs of the 4-point ADST, in the integer type Wide: 64 bits for any depth, or
// 32-bit unsigned where the inputs are at most 18 bits: the outputs then stay below 2^31 in
// magnitude, and wrapping intermediates leave them exact.
template <typename Wide> void Av1Adst4Sums(Wide t0, Wide t1, Wide t2, Wide t3, Wide* x) {
    Wide s0 = kAv1SinPi19 * t0;
    Wide s1 = kAv1SinPi29 * t0;
    Wide s2 = kAv1SinPi39 * t1;
    Wide s3 = kAv1SinPi49 * t2;
    const Wide s4 = kAv1SinPi19 * t2;
    const Wide s5 = kAv1SinPi29 * t3;
    const Wide s6 = kAv1SinPi49 * t3;
    const Wide b7 = t0 - t2 + t3;
    s0 += s3;
    s1 -= s4;
    s3 = s2;
    s2 = kAv1SinPi39 * b7;
    s0 += s5;
    s1 -= s6;
    x[0] = s0 + s3;
    x[1] = s1 + s3;
    x[2] = s2;
    x[3] = s0 + s1 - s3;
}

void Av1InverseAdst4(int32_t* T, int r) {
    int64_t x[4];
    Av1Adst4Sums<int64_t>(T[0], T[1], T[2], T[3], x);
    for (int i = 0; i < 4; ++i) T[i] = Av1TxSaturate(Av1TxRound2(x[i], 12), r);
}

// The ADST's input reordering, for 8 (n = 3) and 16 (n = 4) points.
template <typename Value> void Av1AdstInputPermuteOf(Value* T, int n) {
    Value copy[16];
    const int n0 = 1 << n;
    for (int i = 0; i < n0; ++i) copy[i] = T[i];
    for (int i = 0; i < n0; ++i) T[i] = copy[(i & 1) ? i - 1 : n0 - i - 1];
}

// The source index of each output of the ADST's last permutation, for 8 (n = 3) and 16 (n = 4)
// points; n = 2 has no permutation of its own.
struct Av1AdstPermutation {
    uint8_t from[2][16];
};
constexpr Av1AdstPermutation kAv1AdstOutputOrder = [] {
    Av1AdstPermutation t{};
    for (int n = 3; n <= 4; ++n)
        for (int i = 0; i < (1 << n); ++i) {
            const int a = (i >> 3) & 1;
            const int b = ((i >> 2) & 1) ^ ((i >> 3) & 1);
            const int c = ((i >> 1) & 1) ^ ((i >> 2) & 1);
            const int d = (i & 1) ^ ((i >> 1) & 1);
            t.from[n - 3][i] = uint8_t(((d << 3) | (c << 2) | (b << 1) | a) >> (4 - n));
        }
    return t;
}();

// The output reordering, which negates the odd outputs.
template <typename Steps> void Av1AdstOutputPermuteOf(Steps& st, typename Steps::Value* T, int n) {
    typename Steps::Value copy[16];
    const int n0 = 1 << n;
    for (int i = 0; i < n0; ++i) copy[i] = T[i];
    const uint8_t* from = kAv1AdstOutputOrder.from[n - 3];
#pragma GCC unroll 16
    for (int i = 0; i < n0; ++i) {
        T[i] = copy[from[i]];
        if (i & 1) st.Negate(T[i]);
    }
}

// The 8- and 16-point ADSTs, unrolled like the DCTs below so every angle is a constant.
template <typename Steps> void Av1InverseAdst8Of(typename Steps::Value* T, Steps& steps) {
    Steps st = steps;
    Av1AdstInputPermuteOf(T, 3);
#pragma GCC unroll 64
    for (int i = 0; i < 4; ++i) st.Butterfly(T, 2 * i, 2 * i + 1, 60 - 16 * i, true);
#pragma GCC unroll 64
    for (int i = 0; i < 4; ++i) st.Hadamard(T, i, 4 + i, 0);
#pragma GCC unroll 64
    for (int i = 0; i < 2; ++i) st.Butterfly(T, 4 + 3 * i, 5 + i, 48 - 32 * i, true);
#pragma GCC unroll 64
    for (int i = 0; i < 2; ++i)
#pragma GCC unroll 64
        for (int j = 0; j < 2; ++j) st.Hadamard(T, 4 * j + i, 2 + 4 * j + i, 0);
#pragma GCC unroll 64
    for (int i = 0; i < 2; ++i) st.Butterfly(T, 2 + 4 * i, 3 + 4 * i, 32, true);
    Av1AdstOutputPermuteOf(st, T, 3);
    steps = st;
}

template <typename Steps> void Av1InverseAdst16Of(typename Steps::Value* T, Steps& steps) {
    Steps st = steps;
    Av1AdstInputPermuteOf(T, 4);
#pragma GCC unroll 64
    for (int i = 0; i < 8; ++i) st.Butterfly(T, 2 * i, 2 * i + 1, 62 - 8 * i, true);
#pragma GCC unroll 64
    for (int i = 0; i < 8; ++i) st.Hadamard(T, i, 8 + i, 0);
#pragma GCC unroll 64
    for (int i = 0; i < 2; ++i) {
        st.Butterfly(T, 8 + 2 * i, 9 + 2 * i, 56 - 32 * i, true);
        st.Butterfly(T, 13 + 2 * i, 12 + 2 * i, 8 + 32 * i, true);
    }
#pragma GCC unroll 64
    for (int i = 0; i < 4; ++i)
#pragma GCC unroll 64
        for (int j = 0; j < 2; ++j) st.Hadamard(T, 8 * j + i, 4 + 8 * j + i, 0);
#pragma GCC unroll 64
    for (int i = 0; i < 2; ++i)
#pragma GCC unroll 64
        for (int j = 0; j < 2; ++j) st.Butterfly(T, 4 + 8 * j + 3 * i, 5 + 8 * j + i, 48 - 32 * i, true);
#pragma GCC unroll 64
    for (int i = 0; i < 2; ++i)
#pragma GCC unroll 64
        for (int j = 0; j < 4; ++j) st.Hadamard(T, 4 * j + i, 2 + 4 * j + i, 0);
#pragma GCC unroll 64
    for (int i = 0; i < 4; ++i) st.Butterfly(T, 2 + 4 * i, 3 + 4 * i, 32, true);
    Av1AdstOutputPermuteOf(st, T, 4);
    steps = st;
}

// The DCT of one size: with n fixed, the stages of other sizes fold away, and with the loops
// unrolled every angle is a constant.
template <int n, typename Steps> void Av1InverseDctOf(typename Steps::Value* T, Steps& steps) {
    Steps st = steps;
    typename Steps::Value copy[64];
    const int n0 = 1 << n;
#pragma GCC unroll 64
    for (int i = 0; i < n0; ++i) copy[i] = T[i];
#pragma GCC unroll 64
    for (int i = 0; i < n0; ++i) T[i] = copy[Av1BitReverse(n, i)];
    if (n == 6)
#pragma GCC unroll 64
        for (int i = 0; i < 16; ++i) st.Butterfly(T, 32 + i, 63 - i, 63 - 4 * Av1BitReverse(4, i), false);
    if (n >= 5)
#pragma GCC unroll 64
        for (int i = 0; i < 8; ++i)
            st.Butterfly(T, 16 + i, 31 - i, 6 + (Av1BitReverse(3, 7 - i) << 3), false);
    if (n == 6)
#pragma GCC unroll 64
        for (int i = 0; i < 16; ++i) st.Hadamard(T, 32 + i * 2, 33 + i * 2, i & 1);
    if (n >= 4)
#pragma GCC unroll 64
        for (int i = 0; i < 4; ++i)
            st.Butterfly(T, 8 + i, 15 - i, 12 + (Av1BitReverse(2, 3 - i) << 4), false);
    if (n >= 5)
#pragma GCC unroll 64
        for (int i = 0; i < 8; ++i) st.Hadamard(T, 16 + 2 * i, 17 + 2 * i, i & 1);
    if (n == 6)
#pragma GCC unroll 64
        for (int i = 0; i < 4; ++i)
#pragma GCC unroll 64
            for (int j = 0; j < 2; ++j)
                st.Butterfly(T, 62 - i * 4 - j, 33 + i * 4 + j, 60 - 16 * Av1BitReverse(2, i) + 64 * j, true);
    if (n >= 3)
#pragma GCC unroll 64
        for (int i = 0; i < 2; ++i) st.Butterfly(T, 4 + i, 7 - i, 56 - 32 * i, false);
    if (n >= 4)
#pragma GCC unroll 64
        for (int i = 0; i < 4; ++i) st.Hadamard(T, 8 + 2 * i, 9 + 2 * i, i & 1);
    if (n >= 5)
#pragma GCC unroll 64
        for (int i = 0; i < 2; ++i)
#pragma GCC unroll 64
            for (int j = 0; j < 2; ++j)
                st.Butterfly(T, 30 - 4 * i - j, 17 + 4 * i + j, 24 + (j << 6) + ((1 - i) << 5), true);
    if (n == 6)
#pragma GCC unroll 64
        for (int i = 0; i < 8; ++i)
#pragma GCC unroll 64
            for (int j = 0; j < 2; ++j) st.Hadamard(T, 32 + i * 4 + j, 35 + i * 4 - j, i & 1);
#pragma GCC unroll 64
    for (int i = 0; i < 2; ++i) st.Butterfly(T, 2 * i, 2 * i + 1, 32 + 16 * i, i == 0);
    if (n >= 3)
#pragma GCC unroll 64
        for (int i = 0; i < 2; ++i) st.Hadamard(T, 4 + 2 * i, 5 + 2 * i, i);
    if (n >= 4)
#pragma GCC unroll 64
        for (int i = 0; i < 2; ++i) st.Butterfly(T, 14 - i, 9 + i, 48 + 64 * i, true);
    if (n >= 5)
#pragma GCC unroll 64
        for (int i = 0; i < 4; ++i)
#pragma GCC unroll 64
            for (int j = 0; j < 2; ++j) st.Hadamard(T, 16 + 4 * i + j, 19 + 4 * i - j, i & 1);
    if (n == 6)
#pragma GCC unroll 64
        for (int i = 0; i < 2; ++i)
#pragma GCC unroll 64
            for (int j = 0; j < 4; ++j)
                st.Butterfly(T, 61 - i * 8 - j, 34 + i * 8 + j, 56 - i * 32 + (j >> 1) * 64, true);
#pragma GCC unroll 64
    for (int i = 0; i < 2; ++i) st.Hadamard(T, i, 3 - i, 0);
    if (n >= 3) st.Butterfly(T, 6, 5, 32, true);
    if (n >= 4)
#pragma GCC unroll 64
        for (int i = 0; i < 2; ++i)
#pragma GCC unroll 64
            for (int j = 0; j < 2; ++j) st.Hadamard(T, 8 + 4 * i + j, 11 + 4 * i - j, i);
    if (n >= 5)
#pragma GCC unroll 64
        for (int i = 0; i < 4; ++i) st.Butterfly(T, 29 - i, 18 + i, 48 + (i >> 1) * 64, true);
    if (n == 6)
#pragma GCC unroll 64
        for (int i = 0; i < 4; ++i)
#pragma GCC unroll 64
            for (int j = 0; j < 4; ++j) st.Hadamard(T, 32 + 8 * i + j, 39 + 8 * i - j, i & 1);
    if (n >= 3)
#pragma GCC unroll 64
        for (int i = 0; i < 4; ++i) st.Hadamard(T, i, 7 - i, 0);
    if (n >= 4)
#pragma GCC unroll 64
        for (int i = 0; i < 2; ++i) st.Butterfly(T, 13 - i, 10 + i, 32, true);
    if (n >= 5)
#pragma GCC unroll 64
        for (int i = 0; i < 2; ++i)
#pragma GCC unroll 64
            for (int j = 0; j < 4; ++j) st.Hadamard(T, 16 + i * 8 + j, 23 + i * 8 - j, i);
    if (n == 6)
#pragma GCC unroll 64
        for (int i = 0; i < 8; ++i) st.Butterfly(T, 59 - i, 36 + i, i < 4 ? 48 : 112, true);
    if (n >= 4)
#pragma GCC unroll 64
        for (int i = 0; i < 8; ++i) st.Hadamard(T, i, 15 - i, 0);
    if (n >= 5)
#pragma GCC unroll 64
        for (int i = 0; i < 4; ++i) st.Butterfly(T, 27 - i, 20 + i, 32, true);
    if (n == 6)
#pragma GCC unroll 64
        for (int i = 0; i < 8; ++i) {
            st.Hadamard(T, 32 + i, 47 - i, 0);
            st.Hadamard(T, 48 + i, 63 - i, 1);
        }
    if (n >= 5)
#pragma GCC unroll 64
        for (int i = 0; i < 16; ++i) st.Hadamard(T, i, 31 - i, 0);
    if (n == 6)
#pragma GCC unroll 64
        for (int i = 0; i < 8; ++i) st.Butterfly(T, 55 - i, 40 + i, 32, true);
    if (n == 6)
#pragma GCC unroll 64
        for (int i = 0; i < 32; ++i) st.Hadamard(T, i, 63 - i, 0);
    steps = st;
}

// The DCT of 1 << n points, n 2..6.
template <typename Steps> void Av1InverseDctSized(typename Steps::Value* T, int n, Steps& st) {
    switch (n) {
    case 2: Av1InverseDctOf<2>(T, st); break;
    case 3: Av1InverseDctOf<3>(T, st); break;
    case 4: Av1InverseDctOf<4>(T, st); break;
    case 5: Av1InverseDctOf<5>(T, st); break;
    default: Av1InverseDctOf<6>(T, st); break;
    }
}

enum class Av1Tx1d { Dct, Adst, Identity };

// The one-dimensional kinds of the rows and the columns of each two-dimensional type.
[[nodiscard]] Av1Tx1d Av1RowKind(int txType) {
    switch (txType) {
    case kAv1DctDct:
    case kAv1AdstDct:
    case kAv1FlipadstDct:
    case kAv1HDct: return Av1Tx1d::Dct;
    case kAv1DctAdst:
    case kAv1AdstAdst:
    case kAv1DctFlipadst:
    case kAv1FlipadstFlipadst:
    case kAv1AdstFlipadst:
    case kAv1FlipadstAdst:
    case kAv1HAdst:
    case kAv1HFlipadst: return Av1Tx1d::Adst;
    default: return Av1Tx1d::Identity;
    }
}

[[nodiscard]] Av1Tx1d Av1ColKind(int txType) {
    switch (txType) {
    case kAv1DctDct:
    case kAv1DctAdst:
    case kAv1DctFlipadst:
    case kAv1VDct: return Av1Tx1d::Dct;
    case kAv1AdstDct:
    case kAv1AdstAdst:
    case kAv1FlipadstDct:
    case kAv1FlipadstFlipadst:
    case kAv1AdstFlipadst:
    case kAv1FlipadstAdst:
    case kAv1VAdst:
    case kAv1VFlipadst: return Av1Tx1d::Adst;
    default: return Av1Tx1d::Identity;
    }
}

void Av1Run1d(Av1Tx1d kind, int32_t* T, int n, int r) {
    if (kind == Av1Tx1d::Dct) VAv1InverseDct(T, n, r);
    else if (kind == Av1Tx1d::Adst) VAv1InverseAdst(T, n, r);
    else VAv1InverseIdentity(T, n);
}

// One-dimensional transforms of four lanes at once, in 32-bit arithmetic (8- and 10-bit video).
void Av1RunLanes(Av1Tx1d kind, Av1TxLanes* T, int n, Av1LaneSteps& st) {
    if (kind == Av1Tx1d::Dct) {
        Av1InverseDctSized(T, n, st);
    } else if (kind == Av1Tx1d::Adst) {
        if (n == 2) {
            for (int l = 0; l < kAv1TxLanes; ++l) {
                uint32_t x[4];
                Av1Adst4Sums<uint32_t>(uint32_t(T[0].v[l]), uint32_t(T[1].v[l]), uint32_t(T[2].v[l]),
                                       uint32_t(T[3].v[l]), x);
                for (int i = 0; i < 4; ++i) T[i].v[l] = st.Check(int32_t(x[i] + 2048u) >> 12, l);
            }
        } else if (n == 3) {
            Av1InverseAdst8Of(T, st);
        } else {
            Av1InverseAdst16Of(T, st);
        }
    } else {
        const int n0 = 1 << n;
        for (int i = 0; i < n0; ++i)
            for (int l = 0; l < kAv1TxLanes; ++l) T[i].v[l] = Av1IdentityOf<int32_t>(T[i].v[l], n);
    }
}

// Whether four rows of width w (a multiple of four) at the stride of 64 hold only zeros, tested
// two values per 64-bit word; a vector of four would be kept in memory between iterations.
[[nodiscard]] inline bool Av1RowGroupIsZero(const int32_t* in, int w) {
    uint64_t any0 = 0;
    uint64_t any1 = 0;
    for (int l = 0; l < kAv1TxLanes; ++l) {
        for (int j = 0; j < w; j += 4) {
            uint64_t pair[2];
            std::memcpy(pair, in + l * 64 + j, sizeof(pair));
            any0 |= pair[0];
            any1 |= pair[1];
        }
    }
    return (any0 | any1) == 0;
}

// The two-dimensional transform of an 8- or 10-bit lossy block, as VAv1InverseTransform2dScalar
// gives it: the rows four at a time (each lane one row), then the columns four at a time. A block in
// which a value leaves its range is handed to the scalar path, which saturates and notes it.
void Av1InverseTransform2dLanes(VAv1DecoderState& s, int txSz) {
    const int log2W = vav1::Tx_Width_Log2[txSz];
    const int log2H = vav1::Tx_Height_Log2[txSz];
    const int w = 1 << log2W;
    const int h = 1 << log2H;
    const int rowShift = vav1::Transform_Row_Shift[txSz];
    const int32_t rowHalf = (1 << rowShift) >> 1;
    const bool rectScale = log2W - log2H == 1 || log2H - log2W == 1;
    const Av1Tx1d rowKind = Av1RowKind(s.PlaneTxType);
    const Av1Tx1d colKind = Av1ColKind(s.PlaneTxType);
    const int codedW = w < 32 ? w : 32;
    const int codedH = h < 32 ? h : 32;
    Av1LaneSteps st;  // the row pass, in the row range
    st.half = 1u << (s.seq.BitDepth + 7);
    Av1LaneSteps cols;  // the row outputs and the column pass, in 16 bits
    Av1TxLanes T[64];
    // Groups of four rows without a coefficient skip the row transform, and the column pass reads
    // only the rows up to the last group with one.
    bool zeroGroup[8];
    int rows = 0;
    for (int g = 0; g < codedH; g += 4) {
        const int32_t* in = s.Dequant + g * 64;
        zeroGroup[g >> 2] = Av1RowGroupIsZero(in, codedW);
        if (zeroGroup[g >> 2]) continue;
        rows = g + 4;
        // Four by four at a time: row l of the group becomes lane l.
        for (int j = 0; j < codedW; j += 4) {
            int32_t tile[kAv1TxLanes][4];
#pragma GCC unroll 4
            for (int l = 0; l < kAv1TxLanes; ++l) std::memcpy(tile[l], in + l * 64 + j, sizeof(tile[l]));
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k)
#pragma GCC unroll 4
                for (int l = 0; l < kAv1TxLanes; ++l) T[j + k].v[l] = tile[l][k];
        }
        if (rectScale)
            for (int j = 0; j < codedW; ++j)
                for (int l = 0; l < kAv1TxLanes; ++l)
                    T[j].v[l] = int32_t(uint32_t(T[j].v[l]) * 2896u + 2048u) >> 12;
        for (int j = codedW; j < w; ++j) T[j] = {};
        Av1RunLanes(rowKind, T, log2W, st);
        int32_t* out = s.Residual + g * 64;
        for (int j = 0; j < w; j += 4) {
            Av1TxLanes tile[4];
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k)
                for (int l = 0; l < kAv1TxLanes; ++l)
                    tile[k].v[l] =
                        cols.Check(int32_t(uint32_t(T[j + k].v[l]) + uint32_t(rowHalf)) >> rowShift, l);
#pragma GCC unroll 4
            for (int l = 0; l < kAv1TxLanes; ++l)
#pragma GCC unroll 4
                for (int k = 0; k < 4; ++k) out[l * 64 + j + k] = tile[k].v[l];
        }
    }
    // Out-of-range values would feed the column pass's 4-point ADST and identity, which do not wrap.
    if (st.LeftTheRange() || cols.LeftTheRange()) {
        VAv1InverseTransform2dScalar(s, txSz);
        return;
    }
    for (int g = 0; g < rows; g += 4)
        if (zeroGroup[g >> 2])
            for (int l = 0; l < kAv1TxLanes; ++l)
                std::memset(s.Residual + (g + l) * 64, 0, sizeof(int32_t) * size_t(w));
    for (int j = 0; j < w; j += kAv1TxLanes) {
        for (int i = 0; i < rows; ++i)
            for (int l = 0; l < kAv1TxLanes; ++l) T[i].v[l] = s.Residual[i * 64 + j + l];
        for (int i = rows; i < h; ++i) T[i] = {};
        Av1RunLanes(colKind, T, log2H, cols);
        for (int i = 0; i < h; ++i)
            for (int l = 0; l < kAv1TxLanes; ++l)
                s.Residual[i * 64 + j + l] = int32_t(uint32_t(T[i].v[l]) + 8u) >> 4;
    }
    if (cols.LeftTheRange()) VAv1InverseTransform2dScalar(s, txSz);
}

}  // namespace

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
    const int codedH = h < 32 ? h : 32;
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
    if (s.seq.BitDepth <= 10 && !s.Lossless) Av1InverseTransform2dLanes(s, txSz);
    else VAv1InverseTransform2dScalar(s, txSz);
}
