/*
 * Sets up and closes a tile's arithmetic decoder and builds the multi-bit readers on top of its
 * single-symbol steps. Every read moves the shared decoder state, and adaptation changes the
 * caller's CDF, so calls must follow the order of the syntax.
 */
#include "File/Image/Av1/VAv1SymbolDecoder.h"

namespace {

// Unfolds v into values alternating around r: for r = 3, v = 0 to 7 gives 3, 2, 4, 1, 5, 0, 6, 7.
[[nodiscard]] int64_t Av1InverseRecenter(int64_t r, int64_t v) {
    if (v > 2 * r) return v;
    if (v & 1) return r - ((v + 1) >> 1);
    return r + (v >> 1);
}

// decode_subexp_bool: a value in 0..numSyms-1. Past 2^24 the exponent would leave the literal
// range, so a run of continuation bits that long ends the value where it stands.
[[nodiscard]] int64_t Av1ReadSubexp(VAv1SymbolDecoder& d, int64_t numSyms, int k) {
    int64_t mk = 0;
    for (int i = 0;; ++i) {
        const int b2 = i ? k + i - 1 : k;
        if (b2 > 24) return mk;
        const int64_t a = int64_t(1) << b2;
        // Once at most three steps' worth of values remain, NS codes them all and the loop ends.
        if (numSyms <= mk + 3 * a) return int64_t(VAv1ReadNs(d, uint32_t(numSyms - mk))) + mk;
        if (!VAv1ReadBool(d)) return int64_t(VAv1ReadLiteral(d, b2)) + mk;
        mk += a;
    }
}

}  // namespace

void VAv1InitSymbolDecoder(VAv1SymbolDecoder& d, const uint8_t* data, uint64_t size, bool noAdaptation) {
    d.data = data;
    d.bitPos = 0;
    d.bitEnd = size * 8;
    // A one-byte tile has only 8 bits; the shift below pads them with zeros to 15.
    const int numBits = size >= 2 ? 15 : 8;
    const uint32_t buf = VAv1ReadBits(d, numBits);
    d.dif = uint64_t(((1u << 15) - 1) ^ (buf << (15 - numBits))) << 48;
    d.difBits = 0;
    d.SymbolRange = 1u << 15;
    d.maxBitsLessDif = int64_t(size * 8) - 15;
    d.noAdaptation = noAdaptation;
}

bool VAv1ExitSymbolDecoder(const VAv1SymbolDecoder& d) { return VAv1SymbolMaxBits(d) >= -14; }

int VAv1ReadSymbol(VAv1SymbolDecoder& d, uint16_t* cdf, int n, bool adapt) {
    const int symbol = n >= 4 ? VAv1DecodeSymbolWide(d, cdf, n) : VAv1DecodeSymbol(d, cdf, n);
    if (adapt && !d.noAdaptation) {
        if (n >= 4) VAv1AdaptCdfWide(cdf, symbol, n);
        else VAv1AdaptCdf(cdf, symbol, n);
    }
    return symbol;
}

uint32_t VAv1ReadLiteral(VAv1SymbolDecoder& d, int n) {
    uint32_t x = 0;
    for (int i = 0; i < n; ++i) x = (x << 1) | VAv1ReadBool(d);
    return x;
}

uint32_t VAv1ReadNs(VAv1SymbolDecoder& d, uint32_t n) {
    if (n < 2) return 0;
    // For n = 5, w is 3 and m is 3: two bits give 0 to 2 directly, while 3 takes another bit and
    // gives 3 or 4.
    const int w = std::bit_width(n);
    const uint32_t m = uint32_t((uint64_t(1) << w) - n);
    const uint32_t v = VAv1ReadLiteral(d, w - 1);
    if (v < m) return v;
    return (v << 1) - m + VAv1ReadLiteral(d, 1);
}

int32_t VAv1ReadSignedSubexpWithRef(VAv1SymbolDecoder& d, int32_t low, int32_t high, int k,
                                    int32_t reference) {
    const int64_t mx = int64_t(high) - low;
    if (mx < 2) return low;
    int64_t r = int64_t(reference) - low;
    if (r < 0) r = 0;
    if (r > mx - 1) r = mx - 1;
    const int64_t v = Av1ReadSubexp(d, mx, k);
    int64_t x;
    // A reference in the upper half is mirrored, so that small codes still mean values near it and
    // the result stays in range.
    if (2 * r <= mx) {
        x = Av1InverseRecenter(r, v);
    } else {
        x = mx - 1 - Av1InverseRecenter(mx - 1 - r, v);
    }
    return int32_t(x + low);
}
