// The AV1 tile's symbol decoder: the arithmetic decoder every syntax element below the frame header
// is read through, with CDF adaptation, literals, NS(n) and the subexponential reader of the
// loop-restoration coefficients. One decoder serves one tile; reads past the tile's data yield
// zero bits and are caught at the tile's exit.
//
// The decode and adaptation steps are also given here inline (VAv1DecodeSymbol, VAv1AdaptCdf) for
// the hot loops that write the arithmetic out at the call site; they give the same results as
// VAv1ReadSymbol.
#pragma once

#include "Base/Buffer/VByteOrder.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct VAv1SymbolDecoder {
    const uint8_t* data = nullptr;  // the tile's first byte
    uint64_t bitPos = 0;            // the next tile bit not yet taken into the window; at most bitEnd
    uint64_t bitEnd = 0;            // 8 x the tile's size
    // SymbolValue in the top 16 bits; below it the tile bits taken but not yet decoded, inverted,
    // most significant first. Inverted, a renormalisation by n bits is a plain shift by n: the
    // standard's ((SymbolValue + 1) << n) - 1 ^ data gives the same 16 bits.
    uint64_t dif = 0;
    int difBits = 0;  // how many bits below the top 16 of dif are valid
    uint32_t SymbolRange = 0;
    // The standard's SymbolMaxBits less difBits: a renormalisation takes as many bits from one as
    // from the other, so only the refill moves it (see VAv1SymbolMaxBits).
    int64_t maxBitsLessDif = 0;
    bool noAdaptation = false;  // the frame's disable_cdf_update
};

// Starts decoding a tile of size >= 1 bytes; noAdaptation is the frame's disable_cdf_update.
void VAv1InitSymbolDecoder(VAv1SymbolDecoder& d, const uint8_t* data, uint64_t size, bool noAdaptation);
// The tile's exit check: false when the decoder read more than 14 bits past the tile's data.
[[nodiscard]] bool VAv1ExitSymbolDecoder(const VAv1SymbolDecoder& d);

// n (0 to 32) raw bits from the tile data at bitPos, most significant first; positions at or past
// the end read as 0. Moves bitPos on by n.
[[nodiscard]] inline uint32_t VAv1ReadBits(VAv1SymbolDecoder& d, int n) {
    if (n <= 0) return 0;
    const uint64_t pos = d.bitPos;
    d.bitPos = pos + uint64_t(n);
    const uint64_t byte = pos >> 3;
    const uint64_t size = d.bitEnd >> 3;
    if (byte >= size) return 0;
    uint64_t window;
    if (size - byte >= 8) {
        window = VLoadBe64(d.data + byte);
    } else {
        // The tile's last bytes: zeros stand for the data past its end. A byte loop rather than a
        // copy through memory, so the hot loops that inline this keep their fields in registers.
        window = 0;
        for (uint64_t k = byte; k < size; ++k) window |= uint64_t(d.data[k]) << (56 - 8 * (k - byte));
    }
    // n <= 32 bits from a bit offset below 8 stay inside the 64-bit window.
    return uint32_t((window << (pos & 7)) >> (64 - n));
}

// The decoder's SymbolValue.
[[nodiscard]] inline uint32_t VAv1SymbolValue(const VAv1SymbolDecoder& d) { return uint32_t(d.dif >> 48); }

// The standard's SymbolMaxBits: goes negative once the decoder reads past the tile's data.
[[nodiscard]] inline int64_t VAv1SymbolMaxBits(const VAv1SymbolDecoder& d) {
    return d.maxBitsLessDif + d.difBits;
}

// The next 32 tile bits for the refill below, kept out of line: inlined into the hot loops (a
// refill every few dozen symbols) its pointers and counts took registers for the whole loop, and
// the level loop kept its scan pointer and list end on the stack.
[[gnu::noinline]] inline uint32_t VAv1TakeSymbolBits(VAv1SymbolDecoder& d) {
    const uint32_t bits = VAv1ReadBits(d, 32);
    if (d.bitPos > d.bitEnd) d.bitPos = d.bitEnd;
    d.maxBitsLessDif -= 32;
    return bits;
}

// Tops dif up with the next 32 tile bits, inverted (zeros past the tile's end, so ones in dif);
// called with at most 16 valid bits below the value, so they fit. dif and difBits are passed
// apart from the decoder so that loops can keep them in registers (see VAv1HotSymbolDecoder).
inline void VAv1FillSymbolBits(VAv1SymbolDecoder& d, uint64_t& dif, int& difBits) {
    const uint32_t bits = VAv1TakeSymbolBits(d);
    dif |= uint64_t(~bits) << (16 - difBits);
    difBits += 32;
}

// The tile bit the decoder has reached: the initial value's bits and every renormalisation's,
// up to the end of the tile's data.
[[nodiscard]] inline uint64_t VAv1SymbolBitPosition(const VAv1SymbolDecoder& d) {
    const int64_t maxBits = VAv1SymbolMaxBits(d);
    return d.bitEnd - uint64_t(maxBits > 0 ? maxBits : 0);
}

// The decoding steps of read_symbol for an N-symbol CDF (N >= 2, cdf[N - 1] = 32768) without the
// adaptation, on the decoder's value bits, bit count and range held apart from it: finds the
// symbol, narrows the range and renormalises.
[[nodiscard, gnu::always_inline]] inline int VAv1DecodeSymbolIn(VAv1SymbolDecoder& d, uint64_t& dif,
                                                                int& difBits, uint32_t& symbolRange,
                                                                const uint16_t* cdf, int n) {
    const uint32_t r8 = symbolRange >> 8;
    const uint32_t value = uint32_t(dif >> 48);
    uint32_t prev = symbolRange;
    uint32_t cur = 0;
    int symbol = 0;
    for (; symbol < n - 1; ++symbol) {
        cur = ((r8 * (uint32_t(32768 - cdf[symbol]) >> 6)) >> 1) + 4 * uint32_t(n - symbol - 1);
        if (value >= cur) break;
        prev = cur;
    }
    if (symbol == n - 1) cur = 0;
    // cur <= value < prev, so the range stays at least 1 and the renormalisation below 16 bits.
    const uint32_t range = prev - cur;
    const int bits = 16 - std::bit_width(range);
    // The new bits come from dif, refilled a word at a time; past the tile's data they are zeros,
    // as the standard's bit count (SymbolMaxBits) would give.
    if (difBits < bits) VAv1FillSymbolBits(d, dif, difBits);
    dif = (dif - (uint64_t(cur) << 48)) << bits;
    difBits -= bits;
    symbolRange = range << bits;
    return symbol;
}

// read_bool on the fields held apart, as VAv1DecodeSymbolIn: one equiprobable bit through a fresh
// CDF, never adapted. The decode steps for the CDF {16384, 32768}, with masks where the search has
// its branch: signs and Golomb bits are as likely one way as the other, so that branch would be
// mispredicted half the time.
[[nodiscard, gnu::always_inline]] inline uint32_t VAv1ReadBoolIn(VAv1SymbolDecoder& d, uint64_t& dif,
                                                                 int& difBits, uint32_t& symbolRange) {
    // The one bound: ((SymbolRange >> 8) * (16384 >> 6) >> 1) + 4.
    const uint32_t cur = ((symbolRange >> 8) << 7) + 4;
    const uint32_t one = uint32_t(uint32_t(dif >> 48) < cur);
    const uint32_t zeroMask = one - 1;  // all ones for the bit 0
    // Bit 0 keeps the range above the bound, bit 1 the range below it.
    const uint32_t range = ((symbolRange - cur) & zeroMask) | (cur & ~zeroMask);
    const int bits = 16 - std::bit_width(range);
    if (difBits < bits) VAv1FillSymbolBits(d, dif, difBits);
    dif = (dif - (uint64_t(cur & zeroMask) << 48)) << bits;
    difBits -= bits;
    symbolRange = range << bits;
    return one;
}

// The decoding steps of read_symbol for an N-symbol CDF (N >= 2, cdf[N - 1] = 32768) without the
// adaptation: finds the symbol, narrows the range and renormalises.
[[nodiscard]] inline int VAv1DecodeSymbol(VAv1SymbolDecoder& d, const uint16_t* cdf, int n) {
    return VAv1DecodeSymbolIn(d, d.dif, d.difBits, d.SymbolRange, cdf, n);
}

// The decoding steps of read_symbol for the 4- to 16-symbol CDFs of the mode syntax, the bounds
// worked out side by side: no branch on the symbol, whose search loop would leave at a
// data-dependent point. Gives what VAv1DecodeSymbol gives. The bounds come from two overlapping
// groups as in VAv1AdaptCdfWide, so no entry past cdf[N - 1] is read; each bound is
// ((SymbolRange >> 8) * ((32768 - cdf[i]) >> 6) >> 1) + 4 (N - 1 - i) in 16-bit lanes (the
// product, up to 17 bits, is halved from its low and high halves), the last one 0. The symbol is
// the first bound not above the value; prev and cur are read back from the bounds laid out after
// the range.
#if defined(__SSE2__)
inline __m128i VAv1SymbolBounds(__m128i cdf, __m128i r8, __m128i minProb) {
    const __m128i v = _mm_srli_epi16(_mm_sub_epi16(_mm_set1_epi16(int16_t(-32768)), cdf), 6);
    const __m128i lo = _mm_mullo_epi16(v, r8);
    const __m128i hi = _mm_mulhi_epu16(v, r8);
    return _mm_add_epi16(_mm_or_si128(_mm_srli_epi16(lo, 1), _mm_slli_epi16(hi, 15)), minProb);
}

// A 2-bit pair per lane, set where the bound is at most the value.
inline uint32_t VAv1BoundsAtMost(__m128i bounds, __m128i value) {
    return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(bounds, value), _mm_setzero_si128())));
}

// On the decoder's fields held apart, as VAv1DecodeSymbolIn.
[[nodiscard, gnu::always_inline]] inline int VAv1DecodeSymbolWideIn(VAv1SymbolDecoder& d, uint64_t& dif,
                                                                    int& difBits, uint32_t& symbolRange,
                                                                    const uint16_t* cdf, int n) {
    const uint32_t range = symbolRange;
    const __m128i r8 = _mm_set1_epi16(int16_t(range >> 8));
    const __m128i value = _mm_set1_epi16(int16_t(uint16_t(dif >> 48)));
    // bounds[0] is the range, bounds[1 + i] the bound of symbol i.
    alignas(16) uint16_t bounds[24];
    bounds[0] = uint16_t(range);
    const int q = 4 * (n - 1);
    uint32_t found;
    if (n >= 8) {
        // Lanes 0..7 and n - 8..n - 1.
        const __m128i step = _mm_setr_epi16(0, 4, 8, 12, 16, 20, 24, 28);
        const __m128i a = VAv1SymbolBounds(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cdf)), r8,
                                           _mm_sub_epi16(_mm_set1_epi16(int16_t(q)), step));
        const __m128i b = VAv1SymbolBounds(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cdf + n - 8)), r8,
                                           _mm_sub_epi16(_mm_set1_epi16(28), step));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bounds + 1), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bounds + 1 + n - 8), b);
        found = VAv1BoundsAtMost(a, value) | (VAv1BoundsAtMost(b, value) << (2 * (n - 8)));
    } else {
        // Lanes 0..3 and n - 4..n - 1, in one register.
        const __m128i c = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cdf)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cdf + n - 4)));
        const __m128i both = VAv1SymbolBounds(
            c, r8, _mm_setr_epi16(int16_t(q), int16_t(q - 4), int16_t(q - 8), int16_t(q - 12), 12, 8, 4, 0));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bounds + 1), both);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bounds + 1 + n - 4), _mm_unpackhi_epi64(both, both));
        const uint32_t m = VAv1BoundsAtMost(both, value);
        found = (m & 0xFF) | ((m >> 8) << (2 * (n - 4)));
    }
    // The last bound is 0, so found is never empty.
    const int symbol = std::countr_zero(found) >> 1;
    const uint32_t prev = bounds[symbol];
    const uint32_t cur = bounds[symbol + 1];
    const uint32_t newRange = prev - cur;
    const int bits = 16 - std::bit_width(newRange);
    // The bound comes off the value before the refill, which writes only below it: cur is then
    // not live across the refill, where GCC spilled it as 16 bits and reloaded it as 64 (a store
    // the load cannot be forwarded from).
    dif -= uint64_t(cur) << 48;
    if (difBits < bits) VAv1FillSymbolBits(d, dif, difBits);
    dif <<= bits;
    difBits -= bits;
    symbolRange = newRange << bits;
    return symbol;
}

[[nodiscard, gnu::always_inline]] inline int VAv1DecodeSymbolWide(VAv1SymbolDecoder& d, const uint16_t* cdf,
                                                                  int n) {
    return VAv1DecodeSymbolWideIn(d, d.dif, d.difBits, d.SymbolRange, cdf, n);
}
#else
[[nodiscard, gnu::always_inline]] inline int VAv1DecodeSymbolWideIn(VAv1SymbolDecoder& d, uint64_t& dif,
                                                                    int& difBits, uint32_t& symbolRange,
                                                                    const uint16_t* cdf, int n) {
    return VAv1DecodeSymbolIn(d, dif, difBits, symbolRange, cdf, n);
}
[[nodiscard]] inline int VAv1DecodeSymbolWide(VAv1SymbolDecoder& d, const uint16_t* cdf, int n) {
    return VAv1DecodeSymbol(d, cdf, n);
}
#endif

// The CDF adaptation after decoding symbol from an N-symbol CDF; the counter cdf[N] stops at 32.
inline void VAv1AdaptCdf(uint16_t* cdf, int symbol, int n) {
    const uint32_t count = cdf[n];
    const int log2n = std::bit_width(uint32_t(n)) - 1;
    const int rate = 3 + (count > 15) + (count > 31) + (log2n < 2 ? log2n : 2);
    // Both moves are worked out and one kept, so the loop has no branch on the symbol.
    for (int i = 0; i < n - 1; ++i) {
        const uint32_t v = cdf[i];
        const uint32_t up = v + ((32768u - v) >> rate);
        const uint32_t down = v - (v >> rate);
        cdf[i] = uint16_t(i >= symbol ? up : down);
    }
    if (count < 32) cdf[n] = uint16_t(count + 1);
}

// The adaptation for the 3- and 4-symbol CDFs of the coefficient loop, the bounds moved side by
// side: leaves the CDF (n + 1 entries, the counter last) as VAv1AdaptCdf does. Decoding stays
// the search above: side by side the bounds are no quicker there, as the search's compares are
// off the range's dependency chain while its branches are predicted.
#if defined(__SSE2__)
inline void VAv1AdaptCdfSmall(uint16_t* cdf, int symbol, int n) {
    // The counter stops at 32, so count >> 4 is the rate's count term, (count > 15) + (count > 31).
    const uint32_t count = cdf[n];
    const __m128i shift = _mm_cvtsi32_si128(int(count >> 4) + (n == 4 ? 5 : 4));
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cdf));
    const __m128i up =
        _mm_add_epi16(v, _mm_srl_epi16(_mm_sub_epi16(_mm_set1_epi16(int16_t(-32768)), v), shift));
    const __m128i down = _mm_sub_epi16(v, _mm_srl_epi16(v, shift));
    // Lanes below the symbol move down, the others up; the last bound (32768) stays where it is.
    const __m128i below =
        _mm_cmpgt_epi16(_mm_set1_epi16(int16_t(symbol)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
    const __m128i next = _mm_or_si128(_mm_and_si128(below, down), _mm_andnot_si128(below, up));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cdf), next);
    // For n = 3 the store took the counter's lane too; it is written last.
    cdf[n] = uint16_t(count + 1 - (count >> 5));
}
#else
inline void VAv1AdaptCdfSmall(uint16_t* cdf, int symbol, int n) { VAv1AdaptCdf(cdf, symbol, n); }
#endif

// The same for the 4- to 16-symbol CDFs of the mode syntax: eight bounds at a time (four below 8
// symbols), the last group overlapping the first. Both groups are loaded before either is stored,
// and each bound's new value depends only on its old value and its index, so the bounds the two
// share come out the same from both. Only entries 0 .. n - 1 and the counter are touched.
#if defined(__SSE2__)
inline __m128i VAv1AdaptCdfLanes(__m128i v, __m128i shift, int symbol, int first) {
    const __m128i up =
        _mm_add_epi16(v, _mm_srl_epi16(_mm_sub_epi16(_mm_set1_epi16(int16_t(-32768)), v), shift));
    const __m128i down = _mm_sub_epi16(v, _mm_srl_epi16(v, shift));
    const __m128i index =
        _mm_add_epi16(_mm_set1_epi16(int16_t(first)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
    const __m128i below = _mm_cmpgt_epi16(_mm_set1_epi16(int16_t(symbol)), index);
    return _mm_or_si128(_mm_and_si128(below, down), _mm_andnot_si128(below, up));
}

[[gnu::always_inline]] inline void VAv1AdaptCdfWide(uint16_t* cdf, int symbol, int n) {
    const uint32_t count = cdf[n];
    // From 4 symbols on, the rate's size term is 2; the count term is count >> 4 (see above).
    const __m128i shift = _mm_cvtsi32_si128(5 + int(count >> 4));
    if (n >= 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cdf));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cdf + n - 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cdf), VAv1AdaptCdfLanes(a, shift, symbol, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cdf + n - 8), VAv1AdaptCdfLanes(b, shift, symbol, n - 8));
    } else {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cdf));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cdf + n - 4));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cdf), VAv1AdaptCdfLanes(a, shift, symbol, 0));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cdf + n - 4), VAv1AdaptCdfLanes(b, shift, symbol, n - 4));
    }
    cdf[n] = uint16_t(count + 1 - (count >> 5));
}
#else
inline void VAv1AdaptCdfWide(uint16_t* cdf, int symbol, int n) { VAv1AdaptCdf(cdf, symbol, n); }
#endif

// read_bool: one equiprobable bit through a fresh CDF, never adapted.
[[nodiscard]] inline uint32_t VAv1ReadBool(VAv1SymbolDecoder& d) {
    return VAv1ReadBoolIn(d, d.dif, d.difBits, d.SymbolRange);
}

// A run of symbols read with the decoder's value bits, bit count and range held in locals, which
// the compiler keeps in registers: reached through the decoder they are reloaded and stored for
// every symbol, as the byte stores of a context plane may alias them, and that store and reload
// lies on the range's dependency chain. Write back before the decoder is used again.
struct VAv1HotSymbolDecoder {
    explicit VAv1HotSymbolDecoder(VAv1SymbolDecoder& from)
        : d(from), dif(from.dif), difBits(from.difBits), range(from.SymbolRange), adapt(!from.noAdaptation) {}
    [[nodiscard, gnu::always_inline]] int Decode(const uint16_t* cdf, int n) {
        return VAv1DecodeSymbolIn(d, dif, difBits, range, cdf, n);
    }
    [[nodiscard, gnu::always_inline]] uint32_t ReadBool() { return VAv1ReadBoolIn(d, dif, difBits, range); }
    void WriteBack() const {
        d.dif = dif;
        d.difBits = difBits;
        d.SymbolRange = range;
    }
    // Takes the fields up again after the decoder was used directly.
    void Reload() {
        dif = d.dif;
        difBits = d.difBits;
        range = d.SymbolRange;
    }

    VAv1SymbolDecoder& d;  // the tile's bits and the refill's count stay there
    uint64_t dif;
    int difBits;
    uint32_t range;
    bool adapt;  // CDFs adapt: the frame's disable_cdf_update is clear
};

// read_symbol: decodes one symbol of an N-symbol CDF and adapts the CDF when adapt is set and the
// decoder's no-adaptation flag is clear.
[[nodiscard]] int VAv1ReadSymbol(VAv1SymbolDecoder& d, uint16_t* cdf, int n, bool adapt);

// read_symbol for a 2-symbol CDF on the fields held apart: the one bound from cdf[0], and the
// range and value kept below or above it with masks, as in VAv1ReadBoolIn. Gives what
// VAv1DecodeSymbolIn gives for n = 2.
[[nodiscard, gnu::always_inline]] inline int VAv1DecodeFlagIn(VAv1SymbolDecoder& d, uint64_t& dif,
                                                              int& difBits, uint32_t& symbolRange,
                                                              const uint16_t* cdf) {
    const uint32_t cur = (((symbolRange >> 8) * (uint32_t(32768 - cdf[0]) >> 6)) >> 1) + 4;
    const uint32_t one = uint32_t(uint32_t(dif >> 48) < cur);
    const uint32_t zeroMask = one - 1;
    const uint32_t range = ((symbolRange - cur) & zeroMask) | (cur & ~zeroMask);
    const int bits = 16 - std::bit_width(range);
    dif -= uint64_t(cur & zeroMask) << 48;  // before the refill, as in VAv1DecodeSymbolWideIn
    if (difBits < bits) VAv1FillSymbolBits(d, dif, difBits);
    dif <<= bits;
    difBits -= bits;
    symbolRange = range << bits;
    return int(one);
}

// The adaptation of a 2-symbol CDF, as VAv1AdaptCdf leaves it: the rate is 4 plus the counter's
// term count >> 4 (the counter stops at 32).
[[gnu::always_inline]] inline void VAv1AdaptFlagCdf(uint16_t* cdf, int symbol) {
    const uint32_t count = cdf[2];
    const int rate = 4 + int(count >> 4);
    const uint32_t v = cdf[0];
    cdf[0] = uint16_t(symbol ? v - (v >> rate) : v + ((32768u - v) >> rate));
    cdf[2] = uint16_t(count + 1 - (count >> 5));
}

// read_symbol with the size N a constant, inlined at the mode syntax's call sites: the size's
// search and adaptation are straight-line code and the decoder's fields can stay in registers
// from one read to the next (see VAv1HotSymbolDecoder). Gives what VAv1ReadSymbol gives.
template <int N>
[[nodiscard, gnu::always_inline]] inline int VAv1ReadSymbolIn(VAv1SymbolDecoder& d, uint64_t& dif,
                                                              int& difBits, uint32_t& symbolRange,
                                                              uint16_t* cdf, bool adapt) {
    static_assert(N >= 2 && N <= 16);
    int symbol;
    if constexpr (N == 2) {
        symbol = VAv1DecodeFlagIn(d, dif, difBits, symbolRange, cdf);
        if (adapt) VAv1AdaptFlagCdf(cdf, symbol);
    } else if constexpr (N == 3) {
        symbol = VAv1DecodeSymbolIn(d, dif, difBits, symbolRange, cdf, 3);
        if (adapt) VAv1AdaptCdfSmall(cdf, symbol, 3);
    } else {
        symbol = VAv1DecodeSymbolWideIn(d, dif, difBits, symbolRange, cdf, N);
        if (adapt) VAv1AdaptCdfWide(cdf, symbol, N);
    }
    return symbol;
}

template <int N>
[[nodiscard, gnu::always_inline]] inline int VAv1ReadSymbolOf(VAv1SymbolDecoder& d, uint16_t* cdf) {
    return VAv1ReadSymbolIn<N>(d, d.dif, d.difBits, d.SymbolRange, cdf, !d.noAdaptation);
}

template <int N>
[[nodiscard, gnu::always_inline]] inline int VAv1ReadSymbolOf(VAv1HotSymbolDecoder& h, uint16_t* cdf) {
    return VAv1ReadSymbolIn<N>(h.d, h.dif, h.difBits, h.range, cdf, h.adapt);
}
// L(n): n (0 to 32) equiprobable bits, most significant first.
[[nodiscard]] uint32_t VAv1ReadLiteral(VAv1SymbolDecoder& d, int n);
// NS(n): a value in 0..n-1; n < 2 reads nothing and gives 0.
[[nodiscard]] uint32_t VAv1ReadNs(VAv1SymbolDecoder& d, uint32_t n);
// decode_signed_subexp_with_ref_bool: a value in low..high-1 coded relative to reference.
[[nodiscard]] int32_t VAv1ReadSignedSubexpWithRef(VAv1SymbolDecoder& d, int32_t low, int32_t high, int k,
                                                  int32_t reference);
