// A test-only AV1 arithmetic encoder, written as the exact inverse of the tile symbol decoder's
// steps, so that tests can build tiles whose symbols they know. It keeps the coded interval's low
// end as a bit string of any length (as many bits as the decoder will have read) and picks at the
// end the shortest byte string inside the final interval, padded so that the decoder's exit check
// holds.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct VAv1CdfContext;
struct VAv1SymbolDecoder;

namespace av1test {

class SymbolEncoder {
public:
    // Codes symbol of an N-symbol CDF; adapts the CDF as the decoder will when adapt is set.
    void Symbol(uint16_t* cdf, int n, int symbol, bool adapt);
    void Bool(uint32_t bit);
    // L(n), NS(n) and the signed subexponential code of value relative to reference.
    void Literal(uint32_t value, int n);
    void Ns(uint32_t value, uint32_t n);
    void SignedSubexpWithRef(int32_t value, int32_t low, int32_t high, int k, int32_t reference);

    // The tile's bytes (at least one).
    [[nodiscard]] std::vector<uint8_t> Finish() const;

    // The adaptation of the standard's read_symbol, kept apart from the decoder's own.
    static void Adapt(uint16_t* cdf, int n, int symbol);

private:
    void AddToLow(std::vector<uint8_t>& bits, uint32_t value) const;

    std::vector<uint8_t> low_ = std::vector<uint8_t>(15, 0);  // one bit per entry, MSB first
    uint32_t range_ = 32768;
};

// Codes a tile with encode (on default CDFs of quantiser index 100) and a marker literal, then
// runs read on a decoder over it; a reader that takes one symbol too many or too few fails on the
// marker. noAdaptation is the decoder's (the frame's disable_cdf_update): encode then codes with
// adapt false.
void ReadEncodedTile(const std::function<void(SymbolEncoder&, VAv1CdfContext&)>& encode,
                     const std::function<void(VAv1SymbolDecoder&)>& read, bool noAdaptation = false);

}  // namespace av1test
