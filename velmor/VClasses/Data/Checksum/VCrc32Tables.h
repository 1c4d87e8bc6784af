// Slicing-by-eight tables for CRC-32 with the reflected polynomial 0xEDB88320 (IEEE 802.3;
// ISO 3309 / ITU-T V.42 bit order, as RFC 1952 §8 and ISO/IEC 15948 Annex D use it).
// Table 0 is the byte-wise table; table k holds the effect of a byte followed by k zero bytes.
// Computed by the compiler, so the tables are constant data of the program.
#pragma once

#include <array>
#include <cstdint>

namespace vcrc32 {

inline constexpr uint32_t kPolynomial = 0xEDB88320u;

constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

inline constexpr std::array<std::array<uint32_t, 256>, 8> kTables = MakeTables();
static_assert(kTables[0][1] == 0x77073096u, "byte-wise table of the reflected polynomial");

} // namespace vcrc32
