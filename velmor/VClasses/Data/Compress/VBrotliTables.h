// Constant tables of the Brotli format (RFC 7932) used by the decoder in VBrotli.cpp.
#pragma once

#include <cstdint>

namespace vbrotli {

#include "Data/Compress/VBrotliDictionaryTables.inc"

static_assert(sizeof(kAffixPool) == kAffixPoolSize + 1);
static_assert(sizeof(kTransformTriplets) == 3 * 121);

// RFC 7932 section 7.1: context lookup, four blocks of 512 bytes in mode order LSB6, MSB6,
// UTF8, Signed. In each block the first 256 entries are indexed by the last output byte and the
// next 256 by the byte before it; the context ID is the OR of the two entries.
struct ContextLookup {
    uint8_t at[4 * 512];
};
constexpr uint8_t SignedClass(int b) {
    return b == 0 ? 0 : b <= 15 ? 1 : b <= 63 ? 2 : b <= 127 ? 3 : b <= 191 ? 4 : b <= 239 ? 5 : b <= 254 ? 6 : 7;
}
constexpr ContextLookup MakeContextLookup() {
    ContextLookup t{};
    for (int b = 0; b < 256; ++b) {
        t.at[b] = uint8_t(b & 0x3f);
        t.at[512 + b] = uint8_t(b >> 2);
        t.at[1024 + b] = kUtf8Context[b];
        t.at[1024 + 256 + b] = kUtf8Context[256 + b];
        t.at[1536 + b] = uint8_t(SignedClass(b) << 3);
        t.at[1536 + 256 + b] = SignedClass(b);
    }
    return t;
}
inline constexpr ContextLookup kContextLookup = MakeContextLookup();

// RFC 7932 section 5: the insert-and-copy alphabet in 11 cells of 64 symbols; each cell gives
// the offsets added to the insert-length code (bits 3-5 of the symbol) and copy-length code
// (bits 0-2). Cells 0 and 1 also imply distance code 0.
inline constexpr uint8_t kCellInsertOffset[11] = {0, 0, 0, 0, 8, 8, 0, 16, 8, 16, 16};
inline constexpr uint8_t kCellCopyOffset[11] = {0, 8, 0, 8, 0, 8, 16, 0, 16, 8, 16};

// RFC 7932 section 5: extra bits of the 24 insert-length and copy-length codes. The base values
// add up 2^extra, starting from 0 for insert lengths and from 2 for copy lengths.
inline constexpr uint8_t kInsertExtraBits[24] = {0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3,
                                                 4, 4, 5, 5, 6, 7, 8, 9, 10, 12, 14, 24};
inline constexpr uint8_t kCopyExtraBits[24] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2,
                                               3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 24};

// RFC 7932 section 6: extra bits of the 26 block-count codes; base values add up 2^extra from 1.
inline constexpr uint8_t kBlockCountExtraBits[26] = {2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5,
                                                     5, 5, 5, 6, 6, 7, 8, 9, 10, 11, 12, 13, 24};

struct LengthBases {
    uint32_t at[26];
};
template <int N>
constexpr LengthBases MakeBases(const uint8_t (&extra)[N], uint32_t first) {
    LengthBases b{};
    uint32_t value = first;
    for (int i = 0; i < N; ++i) {
        b.at[i] = value;
        value += uint32_t(1) << extra[i];
    }
    return b;
}
inline constexpr LengthBases kInsertBase = MakeBases(kInsertExtraBits, 0);
inline constexpr LengthBases kCopyBase = MakeBases(kCopyExtraBits, 2);
inline constexpr LengthBases kBlockCountBase = MakeBases(kBlockCountExtraBits, 1);
static_assert(kInsertBase.at[23] == 22594 && kCopyBase.at[23] == 2118 && kBlockCountBase.at[25] == 16625);

// RFC 7932 section 3.5: the order in which the code lengths of the code-length alphabet appear.
inline constexpr uint8_t kCodeLengthOrder[18] = {1, 2, 3, 4, 0, 5, 17, 6, 16, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// RFC 7932 section 3.5: the fixed variable-length code of those code lengths (0..5), read least
// significant bit first: symbol 0 is 00, 3 is 10, 4 is 01, 2 is 011, 1 is 0111, 5 is 1111 as
// the RFC writes them. Indexed by the next four bits: (symbol, bits used).
struct FixedCode {
    uint8_t symbol[16];
    uint8_t length[16];
};
constexpr FixedCode MakeCodeLengthCode() {
    FixedCode c{};
    for (int v = 0; v < 16; ++v) {
        switch (v & 3) {
        case 0: c.symbol[v] = 0; c.length[v] = 2; break;
        case 2: c.symbol[v] = 3; c.length[v] = 2; break;
        case 1: c.symbol[v] = 4; c.length[v] = 2; break;
        default:
            if ((v & 4) == 0) {
                c.symbol[v] = 2; c.length[v] = 3;
            } else {
                c.symbol[v] = (v & 8) ? 5 : 1; c.length[v] = 4;
            }
        }
    }
    return c;
}
inline constexpr FixedCode kCodeLengthCode = MakeCodeLengthCode();

}  // namespace vbrotli
