// The forward DCT of VJpegTransform in AVX2: eight rows or columns at a time, one per 32-bit
// lane, with the same constants, the same order of operations and the same rounding.
#include "File/Image/VJpegEncoderSimd.h"

#include "Base/Platform/VCpu.h"

#include <initializer_list>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VJPEG_ENCODER_AVX2 1
#endif

bool VJpegForwardDctAvx2Usable() {
#if defined(VJPEG_ENCODER_AVX2)
    return VCpuHasFeature(kVCpuAvx2);
#else
    return false;
#endif
}

#if defined(VJPEG_ENCODER_AVX2)

namespace {

// 13-bit fixed-point constants of the Loeffler-Ligtenberg-Moschytz factorisation.
constexpr int32_t kFix0298631336 = 2446;
constexpr int32_t kFix0390180644 = 3196;
constexpr int32_t kFix0541196100 = 4433;
constexpr int32_t kFix0765366865 = 6270;
constexpr int32_t kFix0899976223 = 7373;
constexpr int32_t kFix1175875602 = 9633;
constexpr int32_t kFix1501321110 = 12299;
constexpr int32_t kFix1847759065 = 15137;
constexpr int32_t kFix1961570560 = 16069;
constexpr int32_t kFix2053119869 = 16819;
constexpr int32_t kFix2562915447 = 20995;
constexpr int32_t kFix3072711026 = 25172;
constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;

#define VJPEG_AVX2 __attribute__((target("avx2"), always_inline)) inline

VJPEG_AVX2 __m256i Mul(__m256i v, int32_t k) { return _mm256_mullo_epi32(v, _mm256_set1_epi32(k)); }
VJPEG_AVX2 __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
VJPEG_AVX2 __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
template <int N> VJPEG_AVX2 __m256i Descale(__m256i v) {
    return _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(1 << (N - 1))), N);
}

// v[i] lane j becomes v[j] lane i.
VJPEG_AVX2 void Transpose(__m256i v[8]) {
    const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The 8-point transform of VJpegTransform's ForwardDct8 on every lane; out[0] and out[4] are
// left unscaled, the others carry kConstBits.
VJPEG_AVX2 void Dct8(const __m256i d[8], __m256i out[8]) {
    const __m256i tmp0 = Add(d[0], d[7]), tmp1 = Add(d[1], d[6]), tmp2 = Add(d[2], d[5]),
                  tmp3 = Add(d[3], d[4]);
    __m256i tmp7 = Sub(d[0], d[7]), tmp6 = Sub(d[1], d[6]), tmp5 = Sub(d[2], d[5]), tmp4 = Sub(d[3], d[4]);
    const __m256i tmp10 = Add(tmp0, tmp3), tmp13 = Sub(tmp0, tmp3);
    const __m256i tmp11 = Add(tmp1, tmp2), tmp12 = Sub(tmp1, tmp2);
    out[0] = Add(tmp10, tmp11);
    out[4] = Sub(tmp10, tmp11);
    __m256i z1 = Mul(Add(tmp12, tmp13), kFix0541196100);
    out[2] = Add(z1, Mul(tmp13, kFix0765366865));
    out[6] = Sub(z1, Mul(tmp12, kFix1847759065));
    z1 = Add(tmp4, tmp7);
    __m256i z2 = Add(tmp5, tmp6), z3 = Add(tmp4, tmp6), z4 = Add(tmp5, tmp7);
    const __m256i z5 = Mul(Add(z3, z4), kFix1175875602);
    tmp4 = Mul(tmp4, kFix0298631336);
    tmp5 = Mul(tmp5, kFix2053119869);
    tmp6 = Mul(tmp6, kFix3072711026);
    tmp7 = Mul(tmp7, kFix1501321110);
    z1 = Mul(z1, -kFix0899976223);
    z2 = Mul(z2, -kFix2562915447);
    z3 = Add(Mul(z3, -kFix1961570560), z5);
    z4 = Add(Mul(z4, -kFix0390180644), z5);
    out[7] = Add(Add(tmp4, z1), z3);
    out[5] = Add(Add(tmp5, z2), z4);
    out[3] = Add(Add(tmp6, z2), z3);
    out[1] = Add(Add(tmp7, z1), z4);
}

}  // namespace

__attribute__((target("avx2"))) void VJpegForwardDctAvx2(const uint8_t* samples, int64_t stride,
                                                         int16_t out[64]) {
    __m256i v[8], t[8];
    for (int r = 0; r < 8; r++) {
        v[r] = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples + r * stride)));
    }
    // Rows: lane r of v[c] is sample (r, c). The level shift of 128 per sample is folded into
    // the DC term, which keeps 2 extra bits as the others do.
    Transpose(v);
    Dct8(v, t);
    t[0] = Sub(_mm256_slli_epi32(t[0], kPass1Bits), _mm256_set1_epi32(4096));
    t[4] = _mm256_slli_epi32(t[4], kPass1Bits);
    for (int k : {1, 2, 3, 5, 6, 7}) t[k] = Descale<kConstBits - kPass1Bits>(t[k]);
    // Columns: lane c of t[r] is row r's coefficient c.
    Transpose(t);
    Dct8(t, v);
    v[0] = Descale<kPass1Bits + 3>(v[0]);
    v[4] = Descale<kPass1Bits + 3>(v[4]);
    for (int k : {1, 2, 3, 5, 6, 7}) v[k] = Descale<kConstBits + kPass1Bits + 3>(v[k]);
    for (int k = 0; k < 8; k += 2) {
        // packs interleaves the two 128-bit halves; the permutation puts rows k and k + 1 back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[k], v[k + 1]), 0xd8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k * 8), packed);
    }
}

__attribute__((target("avx2"))) bool VJpegQuantizeAvx2(const int16_t coef[64], const uint32_t multiplier[64],
                                                       const uint32_t half[64], int32_t out[64]) {
    __m256i large = _mm256_setzero_si256();
    for (int i = 0; i < 64; i += 8) {
        const __m256i c = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i)));
        const __m256i n = _mm256_add_epi32(_mm256_abs_epi32(c),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(half + i)));
        large = _mm256_or_si256(large, n);
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(multiplier + i));
        const __m256i q = _mm256_srli_epi32(_mm256_mullo_epi32(n, m), 20);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_sign_epi32(q, c));
    }
    return _mm256_testz_si256(large, _mm256_set1_epi32(~0xfff)) != 0;
}

namespace {

struct Ycc {
    __m256i y, cb, cr;
};

// Eight RGBA pixels to Y, Cb and Cr in 32-bit lanes; every numerator is at least 0, so the shift
// rounds as the portable one does.
VJPEG_AVX2 Ycc ConvertPixels(const uint8_t* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i mask = _mm256_set1_epi32(0xff);
    const __m256i r = _mm256_and_si256(v, mask);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(v, 8), mask);
    const __m256i b = _mm256_and_si256(_mm256_srli_epi32(v, 16), mask);
    Ycc out;
    out.y = _mm256_srli_epi32(
        Add(Add(Mul(r, 19595), Mul(g, 38470)), Add(Mul(b, 7471), _mm256_set1_epi32(32768))), 16);
    out.cb = _mm256_srli_epi32(
        Add(Sub(Sub(Mul(b, 32768), Mul(r, 11059)), Mul(g, 21709)), _mm256_set1_epi32(8421375)), 16);
    out.cr = _mm256_srli_epi32(
        Add(Sub(Sub(Mul(r, 32768), Mul(g, 27439)), Mul(b, 5329)), _mm256_set1_epi32(8421375)), 16);
    return out;
}

// Sixteen values of 0..255 (pixels 0..7 in lo, 8..15 in hi) stored as bytes.
VJPEG_AVX2 void Store16(__m256i lo, __m256i hi, uint8_t* out) {
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xd8);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}

// The rounded means of the 2 x 2 squares of sixteen columns of two rows, as eight bytes.
VJPEG_AVX2 void StoreMeans(__m256i a0, __m256i a1, __m256i b0, __m256i b1, uint8_t* out) {
    // Column pairs of pixels 0..7 and 8..15 come out as squares 0, 1, 4, 5 | 2, 3, 6, 7.
    const __m256i sums = _mm256_permute4x64_epi64(_mm256_hadd_epi32(Add(a0, b0), Add(a1, b1)), 0xd8);
    const __m256i means = _mm256_srli_epi32(Add(sums, _mm256_set1_epi32(2)), 2);
    const __m256i words = _mm256_packus_epi32(means, means);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m256i gathered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(gathered));
}

}  // namespace

__attribute__((target("avx2"))) void VJpegConvertSquaresAvx2(const uint8_t* a, const uint8_t* b,
                                                             int32_t count, uint8_t* ya, uint8_t* yb,
                                                             uint8_t* cb, uint8_t* cr) {
    for (int32_t x = 0; x + 8 <= count; x += 8) {
        const Ycc a0 = ConvertPixels(a + x * 8), a1 = ConvertPixels(a + x * 8 + 32);
        const Ycc b0 = ConvertPixels(b + x * 8), b1 = ConvertPixels(b + x * 8 + 32);
        Store16(a0.y, a1.y, ya + 2 * x);
        Store16(b0.y, b1.y, yb + 2 * x);
        StoreMeans(a0.cb, a1.cb, b0.cb, b1.cb, cb + x);
        StoreMeans(a0.cr, a1.cr, b0.cr, b1.cr, cr + x);
    }
}

#else

void VJpegForwardDctAvx2(const uint8_t*, int64_t, int16_t*) {}
void VJpegConvertSquaresAvx2(const uint8_t*, const uint8_t*, int32_t, uint8_t*, uint8_t*, uint8_t*,
                             uint8_t*) {}
bool VJpegQuantizeAvx2(const int16_t*, const uint32_t*, const uint32_t*, int32_t*) { return false; }

#endif
