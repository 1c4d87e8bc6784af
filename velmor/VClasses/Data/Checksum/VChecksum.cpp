#include "Data/Checksum/VChecksum.h"

#include "Data/Checksum/VCrc32Tables.h"

#include <cstring>

namespace {

// RFC 1950 §8.2: sums are taken modulo the largest prime below 2^16.
constexpr uint32_t kAdlerBase = 65521;
// The most bytes that can be summed before b may overflow 32 bits: 255 n (n + 1) / 2 + (n + 1)
// (BASE - 1) <= 2^32 - 1.
constexpr uint32_t kAdlerBlock = 5552;

inline void AdlerSixteen(const uint8_t* p, uint32_t& a, uint32_t& b) {
    for (int i = 0; i < 16; ++i) {
        a += p[i];
        b += a;
    }
}

inline uint32_t Load32Le(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // x86-64 is little-endian
}

}  // namespace

uint32_t VAdler32Core(uint32_t adler, const uint8_t* data, uint64_t length) {
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    if (length == 1) {
        a += data[0];
        if (a >= kAdlerBase) a -= kAdlerBase;
        b += a;
        if (b >= kAdlerBase) b -= kAdlerBase;
        return (b << 16) | a;
    }
    if (length < 16) {
        while (length--) {
            a += *data++;
            b += a;
        }
        // a < 65521 + 15 * 255 and b below 16 such values, so one subtraction or one modulo suffices.
        if (a >= kAdlerBase) a -= kAdlerBase;
        b %= kAdlerBase;
        return (b << 16) | a;
    }
    while (length >= kAdlerBlock) {
        length -= kAdlerBlock;
        for (uint32_t n = kAdlerBlock / 16; n > 0; --n, data += 16) AdlerSixteen(data, a, b);
        a %= kAdlerBase;
        b %= kAdlerBase;
    }
    if (length > 0) {
        for (; length >= 16; length -= 16, data += 16) AdlerSixteen(data, a, b);
        while (length--) {
            a += *data++;
            b += a;
        }
        a %= kAdlerBase;
        b %= kAdlerBase;
    }
    return (b << 16) | a;
}

uint32_t VCrc32Core(uint32_t crc, const uint8_t* data, uint64_t length) {
    const auto& t = vcrc32::kTables;
    uint32_t c = ~crc;
    while (length >= 8) {
        c ^= Load32Le(data);
        c = t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
            t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
        data += 8;
        length -= 8;
    }
    while (length--) c = (c >> 8) ^ t[0][(c ^ *data++) & 0xFF];
    return ~c;
}

uint32_t VAdler32Update(const uint8_t* data, int32_t length, uint32_t adler) {
    if (!data || length <= 0) return adler;
    return VAdler32Core(adler, data, uint64_t(length));
}

uint32_t VCrc32Update(const uint8_t* data, int32_t length, uint32_t crc) {
    if (!data || length <= 0) return crc;
    return VCrc32Core(crc, data, uint64_t(length));
}

uint32_t VCrc32Buffer(const uint8_t* data, int32_t length, uint32_t crc) { return VCrc32Update(data, length, crc); }
