// Constant tables of the Zstandard format.
#pragma once

#include <cstdint>

namespace vzstd {

// RFC 8878 section 3.1.1.3.2.1.1: literal-length codes 0..35, baseline and extra bits.
inline constexpr uint32_t kLiteralLengthBase[36] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,   12,   13,   14,   15,    16,    18,
    20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
inline constexpr uint8_t kLiteralLengthBits[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  1,  1,
                                                   1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// RFC 8878 section 3.1.1.3.2.1.1: match-length codes 0..52, baseline and extra bits.
inline constexpr uint32_t kMatchLengthBase[53] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14,  15,   16,   17,   18,   19,    20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30,  31,  32,  33,   34,   35,   37,   39,    41,
    43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
inline constexpr uint8_t kMatchLengthBits[53] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,
                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1,  1,  1,
                                                 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// RFC 8878 section 3.1.1.3.2.2.1: predefined literal-length distribution, accuracy log 6.
inline constexpr int16_t kLiteralLengthDefault[36] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2,
                                                      2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
inline constexpr int32_t kLiteralLengthDefaultLog = 6;

// RFC 8878 section 3.1.1.3.2.2.2: predefined match-length distribution, accuracy log 6.
inline constexpr int16_t kMatchLengthDefault[53] = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
inline constexpr int32_t kMatchLengthDefaultLog = 6;

// RFC 8878 section 3.1.1.3.2.2.3: predefined offset-code distribution, accuracy log 5.
inline constexpr int16_t kOffsetDefault[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                               1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};
inline constexpr int32_t kOffsetDefaultLog = 5;

// RFC 8878 section 3.1.1.3.2.1.1: largest accuracy logs of FSE-compressed sequence tables.
inline constexpr int32_t kLiteralLengthMaxLog = 9;
inline constexpr int32_t kOffsetMaxLog = 8;
inline constexpr int32_t kMatchLengthMaxLog = 9;

// Largest codes a sequence may carry.
inline constexpr uint32_t kMaxLiteralLengthCode = 35;
inline constexpr uint32_t kMaxMatchLengthCode = 52;
inline constexpr uint32_t kMaxOffsetCode = 31;

// RFC 8878 sections 3.1.1 and 3.1.2: frame magic numbers.
inline constexpr uint32_t kFrameMagic = 0xFD2FB528u;
inline constexpr uint32_t kSkippableMagicFirst = 0x184D2A50u;
inline constexpr uint32_t kSkippableMagicLast = 0x184D2A5Fu;

// The xxHash XXH64 algorithm: its five 64-bit primes.
inline constexpr uint64_t kXxPrime1 = 0x9E3779B185EBCA87ull;
inline constexpr uint64_t kXxPrime2 = 0xC2B2AE3D27D4EB4Full;
inline constexpr uint64_t kXxPrime3 = 0x165667B19E3779F9ull;
inline constexpr uint64_t kXxPrime4 = 0x85EBCA77C2B2AE63ull;
inline constexpr uint64_t kXxPrime5 = 0x27D4EB2F165667C5ull;

}  // namespace vzstd
