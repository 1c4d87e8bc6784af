// Constant tables of the deflate format (RFC 1951), shared by the decoder and the encoder.
#pragma once

#include <array>
#include <cstdint>

namespace vdeflate {

// RFC 1951 §3.2.5: symbols 257..285 give match lengths 3..258. Extra bits grow by one every four
// codes after the first eight; symbol 285 is the single length 258 with no extra bits.
inline constexpr int kLengthCodes = 29;
// RFC 1951 §3.2.5: distance codes 0..29 give distances 1..32768; extra bits grow by one every two
// codes after the first four.
inline constexpr int kDistanceCodes = 30;

constexpr std::array<uint32_t, kLengthCodes> MakeLengthTable() {
    std::array<uint32_t, kLengthCodes> t{};
    uint32_t base = 3;
    for (int i = 0; i < kLengthCodes - 1; ++i) {
        const uint32_t extra = i < 8 ? 0 : uint32_t(i - 4) / 4;
        t[i] = base << 16 | extra;
        base += 1u << extra;
    }
    t[kLengthCodes - 1] = 258u << 16;
    return t;
}

constexpr std::array<uint32_t, kDistanceCodes> MakeDistanceTable() {
    std::array<uint32_t, kDistanceCodes> t{};
    uint32_t base = 1;
    for (int i = 0; i < kDistanceCodes; ++i) {
        const uint32_t extra = i < 4 ? 0 : uint32_t(i - 2) / 2;
        t[i] = base << 16 | extra;
        base += 1u << extra;
    }
    return t;
}

// Each entry is base << 16 | extra bits.
inline constexpr std::array<uint32_t, kLengthCodes> kLengthBase = MakeLengthTable();
inline constexpr std::array<uint32_t, kDistanceCodes> kDistanceBase = MakeDistanceTable();
static_assert(kLengthBase[27] == (227u << 16 | 5) && kLengthBase[28] == 258u << 16);
static_assert(kDistanceBase[29] == (24577u << 16 | 13));

// RFC 1951 §3.2.6: code lengths of the fixed literal/length code (8, 9, 7, 8 bits by range).
inline constexpr int kFixedLiteralCount = 288;
inline constexpr int kFixedDistanceCount = 32;
constexpr uint8_t FixedLiteralLength(int symbol) {
    return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}

// RFC 1951 §3.2.7: order in which the code-length code lengths are sent.
inline constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};

} // namespace vdeflate
