// GHASH with PCLMULQDQ. Blocks are taken with the bits of every byte reversed, which makes the
// 128-bit little-endian number the polynomial in plain order (bit i is the coefficient of x^i);
// products are then ordinary carry-less products, reduced with x^128 = x^7 + x^2 + x + 1 (0x87).
#include "Crypto/VAesGcm.h"

#include "Crypto/VAesSupport.h"

#include <emmintrin.h>
#include <tmmintrin.h>
#include <wmmintrin.h>

using namespace vaes_detail;

#define VGHASH_CLMUL __attribute__((target("pclmul,ssse3,sse2")))

namespace {

VGHASH_CLMUL inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
VGHASH_CLMUL inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Bit reversal inside every byte through two nibble lookups.
VGHASH_CLMUL inline __m128i ReverseBits(__m128i x) {
    const __m128i low = _mm_set1_epi8(0x0f);
    const __m128i revLow = _mm_setr_epi8(0x00, 0x08, 0x04, 0x0c, 0x02, 0x0a, 0x06, 0x0e, 0x01, 0x09, 0x05, 0x0d,
                                         0x03, 0x0b, 0x07, 0x0f);
    const __m128i revHigh = _mm_slli_epi16(revLow, 4);
    const __m128i lo = _mm_and_si128(x, low);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), low);
    return _mm_or_si128(_mm_shuffle_epi8(revHigh, lo), _mm_shuffle_epi8(revLow, hi));
}

// Karatsuba middle operand: the XOR of the two 64-bit halves in the low lane.
VGHASH_CLMUL inline __m128i Fold(__m128i x) { return _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4e)); }

// Reduces the 256-bit (hi:lo) modulo x^128 + x^7 + x^2 + x + 1 with two folds by 0x87.
VGHASH_CLMUL inline __m128i Reduce(__m128i lo, __m128i hi) {
    const __m128i poly = _mm_set_epi64x(0, 0x87);
    const __m128i m = _mm_clmulepi64_si128(hi, poly, 0x01);
    lo = _mm_xor_si128(lo, _mm_slli_si128(m, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(m, 8));
    return _mm_xor_si128(lo, _mm_clmulepi64_si128(hi, poly, 0x00));
}

// Accumulates the three Karatsuba products of a * b.
VGHASH_CLMUL inline void MulAcc(__m128i a, __m128i b, __m128i bFold, __m128i& lo, __m128i& mid, __m128i& hi) {
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
    mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(Fold(a), bFold, 0x00));
}

VGHASH_CLMUL inline __m128i Finish(__m128i lo, __m128i mid, __m128i hi) {
    mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    return Reduce(lo, hi);
}

VGHASH_CLMUL inline __m128i Mul(__m128i a, __m128i b) {
    __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
    MulAcc(a, b, Fold(b), lo, mid, hi);
    return Finish(lo, mid, hi);
}

}  // namespace

VGHASH_CLMUL void VGhash::PrepareKeyClmul(const uint8_t* h, uint8_t* table) {
    if (!table) return;
    if (!h) {
        SecureZero(table, kTableSize);
        return;
    }
    const __m128i h1 = ReverseBits(Load(h));
    const __m128i h2 = Mul(h1, h1);
    const __m128i h3 = Mul(h2, h1);
    const __m128i h4 = Mul(h3, h1);
    Store(table, h4);
    Store(table + 16, h3);
    Store(table + 32, h2);
    Store(table + 48, h1);
}

// Four blocks per reduction: (acc + X1) H^4 + X2 H^3 + X3 H^2 + X4 H.
VGHASH_CLMUL void VGhash::UpdateBlocksClmul(uint8_t* acc, const uint8_t* table, const uint8_t* blocks, int32_t count) {
    if (!acc || !table || !blocks || count <= 0) return;
    const __m128i hp[4] = {Load(table), Load(table + 16), Load(table + 32), Load(table + 48)};
    const __m128i hf[4] = {Fold(hp[0]), Fold(hp[1]), Fold(hp[2]), Fold(hp[3])};
    __m128i y = ReverseBits(Load(acc));
    for (; count >= 4; count -= 4, blocks += 64) {
        __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
        MulAcc(_mm_xor_si128(ReverseBits(Load(blocks)), y), hp[0], hf[0], lo, mid, hi);
        MulAcc(ReverseBits(Load(blocks + 16)), hp[1], hf[1], lo, mid, hi);
        MulAcc(ReverseBits(Load(blocks + 32)), hp[2], hf[2], lo, mid, hi);
        MulAcc(ReverseBits(Load(blocks + 48)), hp[3], hf[3], lo, mid, hi);
        y = Finish(lo, mid, hi);
    }
    if (count > 0) {
        // The last n blocks use H^n .. H, table entries 4 - n .. 3.
        __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
        for (int j = 0; j < count; ++j) {
            __m128i x = ReverseBits(Load(blocks + 16 * j));
            if (j == 0) x = _mm_xor_si128(x, y);
            MulAcc(x, hp[4 - count + j], hf[4 - count + j], lo, mid, hi);
        }
        y = Finish(lo, mid, hi);
    }
    Store(acc, ReverseBits(y));
}
