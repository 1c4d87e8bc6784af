#include "Av1SymbolEncoder.h"

#include "File/Image/Av1/VAv1CdfContext.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace av1test {

void SymbolEncoder::AddToLow(std::vector<uint8_t>& bits, uint32_t value) const {
    uint64_t carry = value;
    for (size_t i = bits.size(); i-- > 0 && carry;) {
        const uint64_t sum = bits[i] + (carry & 1);
        bits[i] = uint8_t(sum & 1);
        carry = (carry >> 1) + (sum >> 1);
    }
    // The interval never reaches past 1.0, so nothing carries out of the top bit.
    EXPECT_EQ(carry, 0u);
}

void SymbolEncoder::Symbol(uint16_t* cdf, int n, int symbol, bool adapt) {
    // The decoder finds the symbol whose [cur, prev) holds its value, where the value counts down
    // from the top of the interval: coding it moves the low end up by range - prev.
    auto bound = [&](int s) -> uint32_t {
        if (s == n - 1) return 0;
        return (((range_ >> 8) * (uint32_t(32768 - cdf[s]) >> 6)) >> 1) + 4 * uint32_t(n - s - 1);
    };
    const uint32_t prev = symbol == 0 ? range_ : bound(symbol - 1);
    const uint32_t cur = bound(symbol);
    ASSERT_LT(cur, prev) << "symbol " << symbol << " of " << n << " has an empty interval";
    AddToLow(low_, range_ - prev);
    range_ = prev - cur;
    while (range_ < 32768) {
        range_ <<= 1;
        low_.push_back(0);
    }
    if (adapt) Adapt(cdf, n, symbol);
}

void SymbolEncoder::Adapt(uint16_t* cdf, int n, int symbol) {
    int log2n = 0;
    while ((2 << log2n) <= n) ++log2n;
    const int rate = 3 + (cdf[n] > 15) + (cdf[n] > 31) + std::min(log2n, 2);
    int tmp = 0;
    for (int i = 0; i < n - 1; ++i) {
        tmp = i == symbol ? 32768 : tmp;
        if (tmp < cdf[i]) {
            cdf[i] = uint16_t(cdf[i] - ((cdf[i] - tmp) >> rate));
        } else {
            cdf[i] = uint16_t(cdf[i] + ((tmp - cdf[i]) >> rate));
        }
    }
    cdf[n] = uint16_t(cdf[n] + (cdf[n] < 32));
}

void SymbolEncoder::Bool(uint32_t bit) {
    uint16_t cdf[3] = {16384, 32768, 0};
    Symbol(cdf, 2, int(bit & 1), false);
}

void SymbolEncoder::Literal(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bool(value >> i);
}

void SymbolEncoder::Ns(uint32_t value, uint32_t n) {
    if (n < 2) return;
    int w = 0;
    while (w < 32 && (uint64_t(1) << w) <= n) ++w;
    const uint32_t m = uint32_t((uint64_t(1) << w) - n);
    if (value < m) {
        Literal(value, w - 1);
        return;
    }
    const uint32_t code = value + m;
    Literal(code >> 1, w - 1);
    Literal(code & 1, 1);
}

void SymbolEncoder::SignedSubexpWithRef(int32_t value, int32_t low, int32_t high, int k, int32_t reference) {
    const int64_t mx = int64_t(high) - low;
    if (mx < 2) return;
    const int64_t r = std::clamp<int64_t>(int64_t(reference) - low, 0, mx - 1);
    const int64_t x = int64_t(value) - low;
    // recenter, the inverse of inverse_recenter.
    auto recenter = [](int64_t ref, int64_t v) -> int64_t {
        if (v > 2 * ref) return v;
        if (v >= ref) return (v - ref) * 2;
        return (ref - v) * 2 - 1;
    };
    const int64_t code = 2 * r <= mx ? recenter(r, x) : recenter(mx - 1 - r, mx - 1 - x);
    int64_t mk = 0;
    for (int i = 0;; ++i) {
        const int b2 = i ? k + i - 1 : k;
        const int64_t a = int64_t(1) << b2;
        if (mx <= mk + 3 * a) {
            Ns(uint32_t(code - mk), uint32_t(mx - mk));
            return;
        }
        const bool more = code >= mk + a;
        Bool(more);
        if (!more) {
            Literal(uint32_t(code - mk), b2);
            return;
        }
        mk += a;
    }
}

std::vector<uint8_t> SymbolEncoder::Finish() const {
    // Any bit string whose first k bits lie in [low, low + range) decodes the symbols; the one with
    // the fewest significant bits is low's common prefix with the interval's top, then a 1 (or low
    // itself when low already ends there in zeros).
    std::vector<uint8_t> high = low_;
    AddToLow(high, range_ - 1);
    const size_t k = low_.size();
    std::vector<uint8_t> code = low_;
    size_t p = 0;
    while (p < k && low_[p] == high[p]) ++p;
    if (p < k) {
        bool zeros = true;
        for (size_t i = p; i < k; ++i) zeros = zeros && low_[i] == 0;
        if (!zeros) {
            code.resize(p);
            code.push_back(1);
        }
    }
    size_t used = code.size();
    while (used > 0 && code[used - 1] == 0) --used;
    // The decoder refuses a tile it read more than 14 bits past.
    const size_t needed = std::max(used, k > 14 ? k - 14 : 0);
    std::vector<uint8_t> out(std::max<size_t>(1, (needed + 7) / 8), 0);
    for (size_t i = 0; i < used; ++i) out[i / 8] |= uint8_t(code[i] << (7 - i % 8));
    return out;
}

void ReadEncodedTile(const std::function<void(SymbolEncoder&, VAv1CdfContext&)>& encode,
                     const std::function<void(VAv1SymbolDecoder&)>& read, bool noAdaptation) {
    constexpr uint32_t kMarker = 0xa5;
    VAv1CdfContext encoderCdfs;
    VAv1InitDefaultCdfs(encoderCdfs, 100);
    SymbolEncoder encoder;
    encode(encoder, encoderCdfs);
    encoder.Literal(kMarker, 8);
    const std::vector<uint8_t> tile = encoder.Finish();
    VAv1SymbolDecoder d;
    VAv1InitSymbolDecoder(d, tile.data(), tile.size(), noAdaptation);
    read(d);
    EXPECT_EQ(VAv1ReadLiteral(d, 8), kMarker) << "the reader lost step";
    EXPECT_TRUE(VAv1ExitSymbolDecoder(d));
}

}  // namespace av1test
