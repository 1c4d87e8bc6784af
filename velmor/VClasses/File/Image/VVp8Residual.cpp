#include "File/Image/VVp8Residual.h"

#include "File/Image/VVp8Tables.h"

namespace {

// Smallest value of each extra-bits category (tokens cat1 to cat6).
constexpr int kCategoryBase[6] = {5, 7, 11, 19, 35, 67};

// The magnitude of a token past DCT_1: the "11" subtree of the coefficient tree (node 3 onward),
// with the extra bits of the categories.
int ReadLargeValue(VVp8BoolDecoder& d, const uint8_t* p) {
    if (!d.ReadBool(p[3])) {
        if (!d.ReadBool(p[4])) return 2;
        return d.ReadBool(p[5]) ? 4 : 3;
    }
    int category;
    if (!d.ReadBool(p[6])) {
        category = d.ReadBool(p[7]) ? 1 : 0;
    } else if (!d.ReadBool(p[8])) {
        category = 2 + int(d.ReadBool(p[9]));
    } else {
        category = 4 + int(d.ReadBool(p[10]));
    }
    int extra = 0;
    for (const uint8_t* q = kVp8CategoryProbs[category]; *q != 0; ++q)
        extra = (extra << 1) | int(d.ReadBool(*q));
    return kCategoryBase[category] + extra;
}

}  // namespace

int VVp8DecodeTokens(VVp8BoolDecoder& decoder, const VVp8TokenProbs& probs, int context, int first,
                     int dcFactor, int acFactor, int16_t* coefficients) {
    int n = first;
    const uint8_t* p = probs[kVp8CoefficientBands[n]][context];
    // Node 0 is the end-of-block branch, skipped right after a zero token.
    bool afterZero = false;
    while (n < 16) {
        if (!afterZero && !decoder.ReadBool(p[0])) break;  // end of block
        if (!decoder.ReadBool(p[1])) {                     // DCT_0
            afterZero = true;
            ++n;
            if (n < 16) p = probs[kVp8CoefficientBands[n]][0];
            continue;
        }
        afterZero = false;
        int value;
        int nextContext;
        if (!decoder.ReadBool(p[2])) {
            value = 1;
            nextContext = 1;
        } else {
            value = ReadLargeValue(decoder, p);
            nextContext = 2;
        }
        if (decoder.ReadBool(128)) value = -value;
        coefficients[kVp8Zigzag[n]] = int16_t(value * (n > 0 ? acFactor : dcFactor));
        ++n;
        if (n < 16) p = probs[kVp8CoefficientBands[n]][nextContext];
    }
    return n;
}

int VVp8ReadSubblockMode(VVp8BoolDecoder& decoder, int aboveMode, int leftMode) {
    return decoder.ReadTree(kVp8SubblockModeTree, kVp8KeyFrameSubblockModeProbs[aboveMode][leftMode]);
}
