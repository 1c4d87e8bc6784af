#include "File/Image/Av1/VAv1ToRgba.h"

#include "Base/Container/VGrowArray.h"
#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1PixelLimit.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VAV1_RGBA_AVX2 1
#endif

namespace {

constexpr int64_t kMaxSide = 65536;
constexpr int64_t kMaxOutputBytes = 0x7fffffff;

// Cr to R, Cb to B, Cb to G, Cr to G in units of 1/16384.
struct Av1Coefficients {
    int64_t crToR, cbToB, cbToG, crToG;
};

Av1Coefficients CoefficientsFor(int matrix) {
    if (matrix == 1) return {25802, 30402, -3069, -7670};
    if (matrix == 9 || matrix == 10) return {24160, 30825, -2696, -9361};
    return {22970, 29032, -5638, -11700};
}

// Halves away from zero, from 1/16384 units to whole values.
inline int64_t RoundQ14(int64_t v) { return v >= 0 ? (v + 8192) >> 14 : -((8192 - v) >> 14); }

inline uint8_t Clamp255(int64_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Clamp255(RoundQ14(v)) for a value already biased by 8192: a negative v rounds to zero or below
// either way, so the plain arithmetic shift gives the same byte. Written out rather than with
// std::clamp: in the fuzz build the one shared copy of that template comes from a file with
// comparison tracing, and this runs three times per pixel.
inline uint8_t ClampBiasedQ14(int32_t biased) {
    const int32_t v = biased >> 14;
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The depth-dependent constants of one conversion and the per-sample formulas. The formulas are
// the definition of the output; the tables of the fast path are filled from them.
struct Av1Range {
    int bits;
    int64_t maxValue, half, lumaOffset, lumaRange, chromaRange, chromaMid;
    bool full;

    static Av1Range For(int bits, bool full) {
        const int s = bits - 8;
        Av1Range r{};
        r.bits = bits;
        r.maxValue = (int64_t(1) << bits) - 1;
        r.half = r.maxValue >> 1;
        r.lumaOffset = int64_t(16) << s;
        r.lumaRange = int64_t(219) << s;
        r.chromaRange = int64_t(224) << s;
        r.chromaMid = int64_t(1) << (bits - 1);
        r.full = full;
        return r;
    }

    // One sample (luma, or any identity-path channel) to 0..255.
    [[nodiscard]] uint8_t Scale(int64_t v) const {
        if (!full) return Clamp255(((v - lumaOffset) * 255 + lumaRange / 2) / lumaRange);
        if (bits == 8) return Clamp255(v);
        return Clamp255((half + v * 255) / maxValue);
    }
    // Luma on the 0..255 scale in units of 1/16384.
    [[nodiscard]] int64_t LumaQ14(int64_t v) const {
        if (!full) return ((v - lumaOffset) * 255 * 16384 + lumaRange / 2) / lumaRange;
        if (bits == 8) return v * 16384;
        return (v * 255 * 16384 + half) / maxValue;
    }
    // Chroma in whole steps of the 0..255 scale, signed around the midpoint.
    [[nodiscard]] int64_t ChromaSteps(int64_t v) const {
        if (!full) return (v - chromaMid) * 255 / chromaRange;
        if (bits == 8) return v - 128;
        return (v - chromaMid) * 255 / maxValue;
    }
};

enum class Av1Layout { Gray, Identity, Matrix };

struct Av1ChromaGeometry {
    int width, height, stride;       // of the U plane, in samples; V is read the same way
    int subsamplingX, subsamplingY;  // flags
    int samplePosition;              // chroma_sample_position
};

inline int ChromaAt(const uint16_t* plane, int stride, int w, int h, int col, int row) {
    col = std::clamp(col, 0, w - 1);
    row = std::clamp(row, 0, h - 1);
    return plane[int64_t(row) * stride + col];
}

#if defined(VAV1_RGBA_AVX2)
// Eight chroma columns at a time of the row blend b * wb + a * wa (ChromaRow's first loop); the
// caller finishes the columns past the last multiple of eight.
__attribute__((target("avx2"))) int Av1BlendRowsAvx2(const uint16_t* a, const uint16_t* b, int32_t wa,
                                                     int32_t wb, int n, int32_t* blend) {
    const __m256i va = _mm256_set1_epi32(wa), vb = _mm256_set1_epi32(wb);
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256i x = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)));
        const __m256i y = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(blend + j),
                            _mm256_add_epi32(_mm256_mullo_epi32(y, vb), _mm256_mullo_epi32(x, va)));
    }
    return j;
}

// Eight column pairs at a time of ChromaRow's column blend: two luma columns per chroma column,
// (blend[i] + 3 blend[i + 1] + 8) >> 4 and (3 blend[i + 1] + blend[i + 2] + 8) >> 4 for centred
// chroma, (4 blend[i + 1] + 8) >> 4 and (2 blend[i + 1] + 2 blend[i + 2] + 8) >> 4 for co-sited.
// The blends are at most 4 x 4095, so every sum fits and the results fit 16 bits. Returns the
// pairs done.
__attribute__((target("avx2"))) int Av1BlendColumnsAvx2(const int32_t* blend, int pairs, bool cosited,
                                                        uint16_t* dst) {
    const __m256i eight = _mm256_set1_epi32(8);
    int i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blend + i));
        const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blend + i + 1));
        const __m256i p2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blend + i + 2));
        __m256i even, odd;
        if (cosited) {
            even = _mm256_add_epi32(_mm256_slli_epi32(p1, 2), eight);
            odd = _mm256_add_epi32(_mm256_slli_epi32(_mm256_add_epi32(p1, p2), 1), eight);
        } else {
            const __m256i three = _mm256_add_epi32(_mm256_slli_epi32(p1, 1), p1);
            even = _mm256_add_epi32(_mm256_add_epi32(p0, three), eight);
            odd = _mm256_add_epi32(_mm256_add_epi32(three, p2), eight);
        }
        even = _mm256_srli_epi32(even, 4);
        odd = _mm256_srli_epi32(odd, 4);
        // Within each 128-bit half the unpacks give even/odd pairs in order, and the pack joins the
        // halves' low and high parts in order too.
        const __m256i packed =
            _mm256_packus_epi32(_mm256_unpacklo_epi32(even, odd), _mm256_unpackhi_epi32(even, odd));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * i), packed);
    }
    return i;
}
#endif

// The chroma of luma row y at every luma column, the values VAv1SampleChroma gives one at a time.
// The sample weights of a position are products of a row weight and a column weight (quarters)
// and the sum is rounded once, so rows can be blended exactly first, one value per chroma column,
// and the columns after. blend holds (lumaWidth >> 1) + 3 values.
// With vector set the AVX2 loops run (the caller has checked the processor).
// Returns the row: dst, or the plane's own row when it needs no change.
const uint16_t* ChromaRow(const uint16_t* plane, const Av1ChromaGeometry& g, int y, int lumaWidth,
                          bool vector, int32_t* blend, uint16_t* dst) {
    const int cw = g.width, ch = g.height;
    if (!g.subsamplingX && !g.subsamplingY) {
        const uint16_t* src = plane + int64_t(std::clamp(y, 0, ch - 1)) * g.stride;
        if (cw >= lumaWidth) return src;
        std::memcpy(dst, src, size_t(cw) * 2);
        std::fill(dst + cw, dst + lumaWidth, src[cw - 1]);
        return dst;
    }
    // A horizontal-only subsampling is a vertical blend with all weight on the one row, which
    // makes the column rounding below the same as the rounding of a two-tap horizontal blend.
    int above, below, aboveWeight;
    bool columnsCosited;
    if (!g.subsamplingY) {
        above = below = std::clamp(y, 0, ch - 1);
        aboveWeight = 4;
        columnsCosited = g.samplePosition == 2;
    } else {
        const bool rowsCosited = g.samplePosition == 2;
        const int r = rowsCosited ? y >> 1 : (y - 1) >> 1;
        aboveWeight = rowsCosited ? ((y & 1) ? 2 : 4) : ((y & 1) ? 3 : 1);
        above = std::clamp(r, 0, ch - 1);
        below = std::clamp(r + 1, 0, ch - 1);
        columnsCosited = g.samplePosition == 1 || g.samplePosition == 2;
    }
    const uint16_t* a = plane + int64_t(above) * g.stride;
    const uint16_t* b = plane + int64_t(below) * g.stride;
    const int32_t wa = aboveWeight, wb = 4 - aboveWeight;
    // blend[1 + j] is chroma column j (clamped to the plane); blend[0] stands for column -1.
    const int need = (lumaWidth >> 1) + 2;
    const int n = std::min(cw, need);
    int j = 0;
#if defined(VAV1_RGBA_AVX2)
    if (vector) j = Av1BlendRowsAvx2(a, b, wa, wb, n, blend + 1);
#endif
    for (; j < n; ++j) blend[1 + j] = b[j] * wb + a[j] * wa;
    std::fill(blend + 1 + n, blend + 1 + need, blend[n]);
    blend[0] = blend[1];
    const int pairs = lumaWidth >> 1;
    int done = 0;
#if defined(VAV1_RGBA_AVX2)
    if (vector) done = Av1BlendColumnsAvx2(blend, pairs, columnsCosited, dst);
#else
    (void)vector;
#endif
    if (columnsCosited) {
        for (int i = done; i < pairs; ++i) {
            dst[2 * i] = uint16_t((blend[1 + i] * 4 + 8) >> 4);
            dst[2 * i + 1] = uint16_t((blend[1 + i] * 2 + blend[2 + i] * 2 + 8) >> 4);
        }
    } else {
        for (int i = done; i < pairs; ++i) {
            dst[2 * i] = uint16_t((blend[i] + blend[1 + i] * 3 + 8) >> 4);
            dst[2 * i + 1] = uint16_t((blend[1 + i] * 3 + blend[2 + i] + 8) >> 4);
        }
    }
    // An odd luma width ends on the last chroma column alone.
    if (lumaWidth & 1) dst[lumaWidth - 1] = uint16_t(((b[cw - 1] * wb + a[cw - 1] * wa) * 4 + 8) >> 4);
    return dst;
}

#if defined(VAV1_RGBA_AVX2)
// The bits of every value OR-ed together, sixteen at a time; the rest is the caller's.
__attribute__((target("avx2"))) int Av1OrSamplesAvx2(const uint16_t* values, int n, uint16_t* bits) {
    __m256i any = _mm256_setzero_si256();
    int i = 0;
    for (; i + 16 <= n; i += 16)
        any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)));
    __m128i x = _mm_or_si128(_mm256_castsi256_si128(any), _mm256_extracti128_si256(any, 1));
    x = _mm_or_si128(x, _mm_srli_si128(x, 8));
    x = _mm_or_si128(x, _mm_srli_si128(x, 4));
    x = _mm_or_si128(x, _mm_srli_si128(x, 2));
    *bits = uint16_t(_mm_cvtsi128_si32(x));
    return i;
}
#endif

// True when every value fits the depth, which the tables of the fast path cover. Four samples are
// tested per 64-bit word (the mask is the same in every lane, so byte order does not matter).
bool WithinDepth(const uint16_t* values, int n, int64_t maxValue, bool vector) {
    const uint64_t mask = (uint64_t(~maxValue) & 0xffff) * 0x0001000100010001u;
    uint64_t any = 0;
    int i = 0;
#if defined(VAV1_RGBA_AVX2)
    if (vector) {
        uint16_t bits = 0;
        i = Av1OrSamplesAvx2(values, n, &bits);
        any = bits;
    }
#else
    (void)vector;
#endif
    for (; i + 4 <= n; i += 4) {
        uint64_t word;
        std::memcpy(&word, values + i, 8);
        any |= word;
    }
    for (; i < n; ++i) any |= values[i];
    return (any & mask) == 0;
}

// How the vector form of the matrix rows finds the luma term and the chroma steps of a sample:
// from the tables (by gathers), from a straight line (8-bit full range), or by a division done in
// single precision. Each form other than the table is used only when it gives every table entry
// (Av1CheckLanesAvx2 runs it over every value first).
enum Av1LaneForm : int32_t { kAv1LaneTable, kAv1LaneLine, kAv1LaneDivide };

struct Av1MatrixLanes {
    const int32_t* lumaTerm;  // LumaQ14 + 8192 of every value within the depth
    const int32_t* steps;     // ChromaSteps of every value within the depth
    Av1LaneForm lumaForm, chromaForm;
    // Line: lumaTerm[v] = lumaBase + v * lumaSlope, steps[v] = stepsBase + v.
    int32_t lumaBase, lumaSlope, stepsBase;
    // Division, full range: lumaTerm[v] = v * lumaWhole + floor((v * lumaPart + lumaBias) / d) + 8192,
    // the floor taken as the truncated float product with 1 / d plus a little under the smallest
    // fraction; steps[v] = sign(n) * floor(|n| * 255 / d') the same way, with n = v - chromaMid.
    int32_t lumaWhole, lumaPart, lumaBias, chromaMid;
    float lumaReciprocal, chromaScale;
    int32_t crToR, cbToG, crToG, cbToB;
};

#if defined(VAV1_RGBA_AVX2)
// ClampBiasedQ14 of eight sums.
__attribute__((target("avx2"))) inline __m256i Av1ClampBiasedQ14Avx2(__m256i v) {
    return _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(v, 14), _mm256_setzero_si256()),
                            _mm256_set1_epi32(255));
}

constexpr float kAv1LaneNudge = 1.0f / 4096;

__attribute__((target("avx2"), always_inline)) inline __m256i Av1LumaLanes(const Av1MatrixLanes& t,
                                                                           __m256i v) {
    if (t.lumaForm == kAv1LaneLine)
        return _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(t.lumaSlope)),
                                _mm256_set1_epi32(t.lumaBase));
    if (t.lumaForm == kAv1LaneDivide) {
        const __m256i part = _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(t.lumaPart)),
                                              _mm256_set1_epi32(t.lumaBias));
        const __m256i q = _mm256_cvttps_epi32(
            _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(part), _mm256_set1_ps(t.lumaReciprocal)),
                          _mm256_set1_ps(kAv1LaneNudge)));
        return _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(t.lumaWhole)), q),
                                _mm256_set1_epi32(8192));
    }
    return _mm256_i32gather_epi32(t.lumaTerm, v, 4);
}

__attribute__((target("avx2"), always_inline)) inline __m256i Av1ChromaLanes(const Av1MatrixLanes& t,
                                                                             __m256i v) {
    if (t.chromaForm == kAv1LaneLine) return _mm256_add_epi32(v, _mm256_set1_epi32(t.stepsBase));
    if (t.chromaForm == kAv1LaneDivide) {
        const __m256i n = _mm256_sub_epi32(v, _mm256_set1_epi32(t.chromaMid));
        const __m256i q = _mm256_cvttps_epi32(_mm256_add_ps(
            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_abs_epi32(n)), _mm256_set1_ps(t.chromaScale)),
            _mm256_set1_ps(kAv1LaneNudge)));
        return _mm256_sign_epi32(q, n);
    }
    return _mm256_i32gather_epi32(t.steps, v, 4);
}

// True when the lanes' luma (chroma false) or chroma form gives every entry of its table.
__attribute__((target("avx2"))) bool Av1CheckLanesAvx2(const Av1MatrixLanes& t, int values, bool chroma) {
    const int32_t* table = chroma ? t.steps : t.lumaTerm;
    for (int v = 0; v < values; v += 8) {
        const __m256i in = _mm256_add_epi32(_mm256_set1_epi32(v), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256i got = chroma ? Av1ChromaLanes(t, in) : Av1LumaLanes(t, in);
        const __m256i want = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + v));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(got, want)) != -1) return false;
    }
    return true;
}

// Eight pixels at a time of the table path of Av1Converter: the same 32-bit sums, as coefficient x
// steps is the product the tables hold, and the same clamp of the sum shifted by 14. Samples are
// clamped to maxValue first, so the gathers stay in the tables; *bits gets the OR of every sample
// read, which tells the caller whether any was above the depth (the row is then done again the
// slow way). Returns the pixels done.
__attribute__((target("avx2"))) int Av1MatrixRowAvx2(const Av1MatrixLanes& lanes, int64_t maxValue,
                                                     const uint16_t* luma, const uint16_t* cb,
                                                     const uint16_t* cr, int w, uint8_t* out,
                                                     uint16_t* bits) {
    const Av1MatrixLanes t = lanes;  // a local copy: the byte stores below cannot change it
    const __m256i top = _mm256_set1_epi32(int32_t(maxValue));
    __m256i any = _mm256_setzero_si256();
    const __m256i crToR = _mm256_set1_epi32(t.crToR), cbToG = _mm256_set1_epi32(t.cbToG);
    const __m256i crToG = _mm256_set1_epi32(t.crToG), cbToB = _mm256_set1_epi32(t.cbToB);
    const __m256i alpha = _mm256_set1_epi32(int32_t(0xff000000u));
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        const __m256i yv = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x)));
        const __m256i uv = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x)));
        const __m256i vv = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x)));
        any = _mm256_or_si256(any, _mm256_or_si256(yv, _mm256_or_si256(uv, vv)));
        const __m256i yq = Av1LumaLanes(t, _mm256_min_epi32(yv, top));
        const __m256i su = Av1ChromaLanes(t, _mm256_min_epi32(uv, top));
        const __m256i sv = Av1ChromaLanes(t, _mm256_min_epi32(vv, top));
        const __m256i r = _mm256_add_epi32(yq, _mm256_mullo_epi32(sv, crToR));
        const __m256i g = _mm256_add_epi32(_mm256_add_epi32(yq, _mm256_mullo_epi32(su, cbToG)),
                                           _mm256_mullo_epi32(sv, crToG));
        const __m256i b = _mm256_add_epi32(yq, _mm256_mullo_epi32(su, cbToB));
        const __m256i px = _mm256_or_si256(
            _mm256_or_si256(Av1ClampBiasedQ14Avx2(r), _mm256_slli_epi32(Av1ClampBiasedQ14Avx2(g), 8)),
            _mm256_or_si256(_mm256_slli_epi32(Av1ClampBiasedQ14Avx2(b), 16), alpha));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), px);
    }
    __m128i folded = _mm_or_si128(_mm256_castsi256_si128(any), _mm256_extracti128_si256(any, 1));
    folded = _mm_or_si128(folded, _mm_srli_si128(folded, 8));
    folded = _mm_or_si128(folded, _mm_srli_si128(folded, 4));
    *bits = uint16_t(_mm_cvtsi128_si32(folded) | (_mm_cvtsi128_si32(folded) >> 16));
    return x;
}
#endif

#if defined(VAV1_RGBA_AVX2)
// Eight pixels at a time of the gray and identity rows: red, green and blue are the scaled samples
// of r, g and b (the same row three times for gray, looked up once), alpha 255. As in
// Av1MatrixRowAvx2, indices are clamped into the table and *bits gets the OR of the samples read.
__attribute__((target("avx2"))) int Av1ScaledRowAvx2(const int32_t* scale, int64_t maxValue,
                                                     const uint16_t* r, const uint16_t* g, const uint16_t* b,
                                                     int w, uint8_t* out, uint16_t* bits) {
    const bool gray = r == g && g == b;
    const __m256i top = _mm256_set1_epi32(int32_t(maxValue));
    const __m256i alpha = _mm256_set1_epi32(int32_t(0xff000000u));
    __m256i any = _mm256_setzero_si256();
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        const __m256i gv = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x)));
        const __m256i gs = _mm256_i32gather_epi32(scale, _mm256_min_epi32(gv, top), 4);
        __m256i px;
        if (gray) {
            any = _mm256_or_si256(any, gv);
            px = _mm256_or_si256(_mm256_or_si256(gs, _mm256_slli_epi32(gs, 8)), _mm256_slli_epi32(gs, 16));
        } else {
            const __m256i rv =
                _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)));
            const __m256i bv =
                _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)));
            any = _mm256_or_si256(any, _mm256_or_si256(gv, _mm256_or_si256(rv, bv)));
            const __m256i rs = _mm256_i32gather_epi32(scale, _mm256_min_epi32(rv, top), 4);
            const __m256i bs = _mm256_i32gather_epi32(scale, _mm256_min_epi32(bv, top), 4);
            px = _mm256_or_si256(_mm256_or_si256(rs, _mm256_slli_epi32(gs, 8)), _mm256_slli_epi32(bs, 16));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_or_si256(px, alpha));
    }
    __m128i folded = _mm_or_si128(_mm256_castsi256_si128(any), _mm256_extracti128_si256(any, 1));
    folded = _mm_or_si128(folded, _mm_srli_si128(folded, 8));
    folded = _mm_or_si128(folded, _mm_srli_si128(folded, 4));
    *bits = uint16_t(_mm_cvtsi128_si32(folded) | (_mm_cvtsi128_si32(folded) >> 16));
    return x;
}
#endif

// Converts one picture a row at a time. Samples within the bit depth go through tables filled
// from the Av1Range formulas, with 32-bit sums; a row holding a larger value (a picture not made
// by the decoder) takes the formulas themselves, so every input gives the per-pixel result.
//
// Bounds of the 32-bit sums, for samples within the depth: the luma term is at most
// 255 * 16384 * 240 / 219 + 8192 < 4.6e6 and at least -16 * 255 * 16384 / 219 > -3.1e5 in size;
// the chroma steps are within +-146 (limited range: 128 / 224 * 255 = 145.7) and a coefficient is
// at most 30825, so the chroma terms together are within +-4.6e6 and no sum reaches 1e7.
class Av1Converter {
public:
    [[nodiscard]] bool Prepare(const Av1Range& range, Av1Layout layout, const Av1Coefficients& k, int width,
                               const Av1ChromaGeometry& chroma) {
        range_ = range;
        layout_ = layout;
        k_ = k;
        width_ = width;
        chroma_ = chroma;
        const int values = int(range.maxValue) + 1;
#if defined(VAV1_RGBA_AVX2)
        vector_ = VCpuHasFeature(kVCpuAvx2);
#endif
        if (layout != Av1Layout::Matrix) {
            if (!scale_.Resize(values) || (vector_ && !scale32_.Resize(values))) return false;
            for (int v = 0; v < values; ++v) scale_[v] = range.Scale(v);
            if (vector_) std::copy(scale_.Data(), scale_.Data() + values, scale32_.Data());
        } else {
            if (!tables_.Resize(6 * values)) return false;
            int32_t* t = tables_.Data();
            lumaTerm_ = t;
            crToR_ = t + values;
            cbToG_ = t + 2 * values;
            crToG_ = t + 3 * values;
            cbToB_ = t + 4 * values;
            int32_t* steps = t + 5 * values;
            for (int v = 0; v < values; ++v) {
                steps[v] = int32_t(range.ChromaSteps(v));
                lumaTerm_[v] = int32_t(range.LumaQ14(v) + 8192);
                crToR_[v] = int32_t(k.crToR * steps[v]);
                cbToG_[v] = int32_t(k.cbToG * steps[v]);
                crToG_[v] = int32_t(k.crToG * steps[v]);
                cbToB_[v] = int32_t(k.cbToB * steps[v]);
            }
            ChooseLaneForms(range, k, steps, values);
        }
        if (layout == Av1Layout::Gray) return true;
        return rowU_.Resize(width) && rowV_.Resize(width) && blend_.Resize((width >> 1) + 3);
    }

    // The vector forms of the tables' terms (see Av1MatrixLanes).
    void ChooseLaneForms(const Av1Range& range, const Av1Coefficients& k, const int32_t* steps, int values) {
        Av1MatrixLanes& t = lanes_;
        t = {};
        t.lumaTerm = lumaTerm_;
        t.steps = steps;
        t.crToR = int32_t(k.crToR);
        t.cbToG = int32_t(k.cbToG);
        t.crToG = int32_t(k.crToG);
        t.cbToB = int32_t(k.cbToB);
        t.lumaBase = lumaTerm_[0];
        t.lumaSlope = lumaTerm_[1] - lumaTerm_[0];
        t.stepsBase = steps[0];
        bool lumaLine = true, chromaLine = true;
        for (int v = 0; v < values; ++v) {
            lumaLine = lumaLine && lumaTerm_[v] == t.lumaBase + v * t.lumaSlope;
            chromaLine = chromaLine && steps[v] == steps[0] + v;
        }
        t.lumaForm = lumaLine ? kAv1LaneLine : kAv1LaneTable;
        t.chromaForm = chromaLine ? kAv1LaneLine : kAv1LaneTable;
#if defined(VAV1_RGBA_AVX2)
        if (!vector_) return;
        // LumaQ14 of full range: (v * 255 * 16384 + half) / maxValue, with the whole part of
        // 255 * 16384 / maxValue taken out so that the rest stays below 2^24, exact in a float.
        if (!lumaLine && range.full) {
            const int64_t scale = int64_t(255) * 16384, d = range.maxValue;
            t.lumaWhole = int32_t(scale / d);
            t.lumaPart = int32_t(scale % d);
            t.lumaBias = int32_t(range.half);
            t.lumaReciprocal = 1.0f / float(d);
            t.lumaForm = kAv1LaneDivide;
            if (!Av1CheckLanesAvx2(t, values, false)) t.lumaForm = kAv1LaneTable;
        }
        if (!chromaLine) {
            t.chromaMid = int32_t(range.chromaMid);
            t.chromaScale = 255.0f / float(range.full ? range.maxValue : range.chromaRange);
            t.chromaForm = kAv1LaneDivide;
            if (!Av1CheckLanesAvx2(t, values, true)) t.chromaForm = kAv1LaneTable;
        }
#else
        (void)range;
#endif
    }

    void ConvertRow(const uint16_t* luma, const uint16_t* planeU, const uint16_t* planeV, int y,
                    uint8_t* out) {
        const int w = width_;
#if defined(VAV1_RGBA_AVX2)
        if (vector_ && layout_ == Av1Layout::Gray) {
            uint16_t bits = 0;
            const int x = Av1ScaledRowAvx2(scale32_.Data(), range_.maxValue, luma, luma, luma, w, out, &bits);
            if ((bits & ~range_.maxValue) == 0 && WithinDepth(luma + x, w - x, range_.maxValue, false))
                GrayRow(
                    luma + x, w - x, [this](int v) { return scale_[v]; }, out + 4 * x);
            else
                GrayRow(
                    luma, w, [this](int v) { return range_.Scale(v); }, out);
            return;
        }
#endif
        if (layout_ == Av1Layout::Gray) {
            if (WithinDepth(luma, w, range_.maxValue, vector_))
                GrayRow(
                    luma, w, [this](int v) { return scale_[v]; }, out);
            else
                GrayRow(
                    luma, w, [this](int v) { return range_.Scale(v); }, out);
            return;
        }
        const uint16_t* cb = ChromaRow(planeU, chroma_, y, w, vector_, blend_.Data(), rowU_.Data());
        const uint16_t* cr = ChromaRow(planeV, chroma_, y, w, vector_, blend_.Data(), rowV_.Data());
#if defined(VAV1_RGBA_AVX2)
        // The vector rows test the depth as they go, with the gathers' indices kept in the tables.
        if (vector_ && layout_ == Av1Layout::Identity) {
            uint16_t bits = 0;
            const int x = Av1ScaledRowAvx2(scale32_.Data(), range_.maxValue, cr, luma, cb, w, out, &bits);
            const int rest = w - x;
            if ((bits & ~range_.maxValue) == 0 && WithinDepth(luma + x, rest, range_.maxValue, false) &&
                WithinDepth(cb + x, rest, range_.maxValue, false) &&
                WithinDepth(cr + x, rest, range_.maxValue, false))
                IdentityRow(
                    luma + x, cb + x, cr + x, rest, [this](int v) { return scale_[v]; }, out + 4 * x);
            else
                IdentityRow(
                    luma, cb, cr, w, [this](int v) { return range_.Scale(v); }, out);
            return;
        }
        if (vector_ && layout_ == Av1Layout::Matrix) {
            uint16_t bits = 0;
            const int x = Av1MatrixRowAvx2(lanes_, range_.maxValue, luma, cb, cr, w, out, &bits);
            const int rest = w - x;
            if ((bits & ~range_.maxValue) == 0 && WithinDepth(luma + x, rest, range_.maxValue, false) &&
                WithinDepth(cb + x, rest, range_.maxValue, false) &&
                WithinDepth(cr + x, rest, range_.maxValue, false))
                MatrixRowFast(luma, cb, cr, x, out);
            else MatrixRowSlow(luma, cb, cr, out);
            return;
        }
#endif
        const bool fast = WithinDepth(luma, w, range_.maxValue, vector_) &&
                          WithinDepth(cb, w, range_.maxValue, vector_) &&
                          WithinDepth(cr, w, range_.maxValue, vector_);
        if (layout_ == Av1Layout::Identity) {
            if (fast)
                IdentityRow(
                    luma, cb, cr, w, [this](int v) { return scale_[v]; }, out);
            else
                IdentityRow(
                    luma, cb, cr, w, [this](int v) { return range_.Scale(v); }, out);
            return;
        }
        if (fast) MatrixRowFast(luma, cb, cr, 0, out);
        else MatrixRowSlow(luma, cb, cr, out);
    }

private:
    template <typename ScaleFn>
    static void GrayRow(const uint16_t* luma, int w, ScaleFn scale, uint8_t* out) {
        for (int x = 0; x < w; ++x, out += 4) {
            const uint8_t gray = scale(luma[x]);
            out[0] = out[1] = out[2] = gray;
            out[3] = 255;
        }
    }

    // G from Y, B from Cb, R from Cr.
    template <typename ScaleFn>
    static void IdentityRow(const uint16_t* luma, const uint16_t* cb, const uint16_t* cr, int w,
                            ScaleFn scale, uint8_t* out) {
        for (int x = 0; x < w; ++x, out += 4) {
            out[0] = scale(cr[x]);
            out[1] = scale(luma[x]);
            out[2] = scale(cb[x]);
            out[3] = 255;
        }
    }

    // The pixels from x on (those before are done).
    void MatrixRowFast(const uint16_t* luma, const uint16_t* cb, const uint16_t* cr, int x,
                       uint8_t* out) const {
        const int32_t* lumaTerm = lumaTerm_;
        const int32_t *crToR = crToR_, *cbToG = cbToG_, *crToG = crToG_, *cbToB = cbToB_;
        for (out += 4 * x; x < width_; ++x, out += 4) {
            const int32_t yv = lumaTerm[luma[x]];
            const int u = cb[x], v = cr[x];
            out[0] = ClampBiasedQ14(yv + crToR[v]);
            out[1] = ClampBiasedQ14(yv + cbToG[u] + crToG[v]);
            out[2] = ClampBiasedQ14(yv + cbToB[u]);
            out[3] = 255;
        }
    }

    void MatrixRowSlow(const uint16_t* luma, const uint16_t* cb, const uint16_t* cr, uint8_t* out) const {
        for (int x = 0; x < width_; ++x, out += 4) {
            const int64_t yq = range_.LumaQ14(luma[x]);
            const int64_t cbq = range_.ChromaSteps(cb[x]), crq = range_.ChromaSteps(cr[x]);
            out[0] = Clamp255(RoundQ14(yq + k_.crToR * crq));
            out[1] = Clamp255(RoundQ14(yq + k_.cbToG * cbq + k_.crToG * crq));
            out[2] = Clamp255(RoundQ14(yq + k_.cbToB * cbq));
            out[3] = 255;
        }
    }

    Av1Range range_{};
    Av1Layout layout_ = Av1Layout::Gray;
    Av1Coefficients k_{};
    int width_ = 0;
    Av1ChromaGeometry chroma_{};
    VGrowArray<uint8_t> scale_;    // Scale of every value within the depth
    VGrowArray<int32_t> scale32_;  // the same, widened for the vector rows' gathers
    bool vector_ = false;          // AVX2 loops
    VGrowArray<int32_t> tables_;   // the five tables below and the chroma steps, back to back
    Av1MatrixLanes lanes_{};
    int32_t* lumaTerm_ = nullptr;  // LumaQ14 + 8192 (the rounding bias)
    int32_t *crToR_ = nullptr, *cbToG_ = nullptr, *crToG_ = nullptr,
            *cbToB_ = nullptr;          // coefficient x ChromaSteps
    VGrowArray<uint16_t> rowU_, rowV_;  // the chroma of the current row at luma resolution
    VGrowArray<int32_t> blend_;         // ChromaRow's row blends
};

}  // namespace

int VAv1SampleChroma(const uint16_t* plane, int chromaWidth, int chromaHeight, int chromaStride, int x, int y,
                     int lumaWidth, int lumaHeight, int subsamplingX, int subsamplingY,
                     int chromaSamplePosition) {
    (void)lumaHeight;
    auto c = [&](int col, int row) {
        return ChromaAt(plane, chromaStride, chromaWidth, chromaHeight, col, row);
    };
    const bool lastOddColumn = (lumaWidth & 1) != 0 && x == lumaWidth - 1;
    if (!subsamplingX && !subsamplingY) return c(x, y);
    if (subsamplingX && !subsamplingY) {
        if (lastOddColumn) return c(chromaWidth - 1, y);
        if (chromaSamplePosition == 2) {
            if ((x & 1) == 0) return c(x >> 1, y);
            return (c((x - 1) >> 1, y) + c((x + 1) >> 1, y) + 1) >> 1;
        }
        const int m = (x - 1) >> 1;
        if ((x & 1) == 0) return (c(m, y) + 3 * c(m + 1, y) + 2) >> 2;
        return (3 * c(m, y) + c(m + 1, y) + 2) >> 2;
    }
    // Both directions subsampled. A vertical-only subsampling is not an AV1 layout; it is treated
    // the same way, which is what its sample grid means.
    int g, t;
    if (lastOddColumn) {
        g = chromaWidth - 1;
        t = 4;
    } else if (chromaSamplePosition == 1 || chromaSamplePosition == 2) {
        g = x >> 1;
        t = (x & 1) == 0 ? 4 : 2;
    } else {
        g = (x - 1) >> 1;
        t = (x & 1) == 0 ? 1 : 3;
    }
    int r, u;
    if (chromaSamplePosition == 2) {
        r = y >> 1;
        u = (y & 1) == 0 ? 4 : 2;
    } else {
        r = (y - 1) >> 1;
        u = (y & 1) == 0 ? 1 : 3;
    }
    const int below = c(g + 1, r + 1) * (4 - t) + t * c(g, r + 1);
    const int above = c(g + 1, r) * (4 - t) + t * c(g, r);
    return (below * (4 - u) + above * u + 8) >> 4;
}

bool VAv1ToRgba(const VAv1Picture& picture, VByteBuffer& pixels, int matrix, int fullRange) {
    const int64_t width = picture.width, height = picture.height;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
    if (width * height > VAv1PixelLimit()) return false;
    if (width * height * 4 > kMaxOutputBytes) return false;
    const int bits = picture.BitDepth;
    if (bits != 8 && bits != 10 && bits != 12) return false;
    const int64_t lumaSamples = int64_t(picture.PlaneStride[0]) * (height - 1) + width;
    if (picture.planes[0].IsEmpty() || picture.PlaneStride[0] < width ||
        int64_t(picture.planes[0].Size()) < lumaSamples * 2)
        return false;
    if (matrix < 0) matrix = picture.matrix_coefficients;
    const bool full = fullRange < 0 ? picture.color_range != 0 : fullRange != 0;

    const bool mono = picture.mono_chrome != 0;
    Av1ChromaGeometry geometry{};
    geometry.width = int(picture.PlaneWidth[1]);
    geometry.height = int(picture.PlaneHeight[1]);
    geometry.stride = int(picture.PlaneStride[1]);
    geometry.subsamplingX = picture.subsampling_x;
    geometry.subsamplingY = picture.subsampling_y;
    geometry.samplePosition = picture.chroma_sample_position;
    if (!mono) {
        // Both chroma planes are read with the U plane's geometry.
        const int cw = geometry.width, ch = geometry.height, cstride = geometry.stride;
        const int64_t chromaSamples = int64_t(cstride) * (ch - 1) + cw;
        if (cw <= 0 || ch <= 0 || cstride < cw || picture.planes[1].IsEmpty() ||
            picture.planes[2].IsEmpty() || int64_t(picture.planes[1].Size()) < chromaSamples * 2 ||
            int64_t(picture.planes[2].Size()) < chromaSamples * 2)
            return false;
    }

    const Av1Range range = Av1Range::For(bits, full);
    Av1Converter converter;
    const Av1Layout layout = mono ? Av1Layout::Gray : matrix == 0 ? Av1Layout::Identity : Av1Layout::Matrix;
    if (!converter.Prepare(range, layout, CoefficientsFor(matrix), int(width), geometry)) return false;

    pixels.InitSized(uint32_t(width * height * 4), false);
    if (pixels.Size() != uint32_t(width * height * 4)) return false;
    uint8_t* out = pixels.MutableData();
    const uint16_t* luma = reinterpret_cast<const uint16_t*>(picture.planes[0].Data());
    const int64_t lumaStride = picture.PlaneStride[0];
    const uint16_t* planeU = mono ? nullptr : reinterpret_cast<const uint16_t*>(picture.planes[1].Data());
    const uint16_t* planeV = mono ? nullptr : reinterpret_cast<const uint16_t*>(picture.planes[2].Data());
    for (int64_t y = 0; y < height; ++y, out += width * 4)
        converter.ConvertRow(luma + y * lumaStride, planeU, planeV, int(y), out);
    return true;
}
