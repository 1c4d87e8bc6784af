// Reading a VP8 macroblock's residual tokens and its key-frame subblock modes (RFC 6386 sections
// 11 and 13) from a boolean decoder.
#pragma once

#include "File/Image/VVp8BoolDecoder.h"

#include <cstdint>

// Token probabilities of one block type: [coefficient band][context][tree node].
using VVp8TokenProbs = uint8_t[8][3][11];

// Decodes one 4x4 block's tokens, starting at position first (0 or 1) with the given context
// (0 to 2). Each value is multiplied by dcFactor at position 0 and acFactor elsewhere and stored
// as a 16-bit value at its raster position through the zig-zag order; positions not reached keep
// what coefficients held (the caller clears them). Returns the position where decoding stopped:
// first for an end-of-block at once, 16 when the tokens ran to the last position (zero tokens
// included), else the position after the last non-zero value.
[[nodiscard]] int VVp8DecodeTokens(VVp8BoolDecoder& decoder, const VVp8TokenProbs& probs, int context,
                                   int first, int dcFactor, int acFactor, int16_t* coefficients);

// One key-frame subblock mode (0 B_DC to 9 B_HU) given the modes of the subblocks above and to the left.
[[nodiscard]] int VVp8ReadSubblockMode(VVp8BoolDecoder& decoder, int aboveMode, int leftMode);
