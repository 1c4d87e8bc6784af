#include "Data/Checksum/VChecksum.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Platform/VCpu.h"
#include "Data/Checksum/VCrc32Tables.h"

#include <immintrin.h>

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

// AVX2: 32 bytes per step. Over a run of n bytes starting from sums (a, b), RFC 1950's sums become
// a + sum(x_i) and b + n a + sum((n - i) x_i). Per 32-byte chunk the weighted part is 32 times the
// byte sum of all earlier chunks plus sum((32 - j) y_j) inside the chunk; the lanes are widened
// enough that a run of 2^16 bytes cannot overflow, and the sums are reduced once per run in 64 bits.
__attribute__((target("avx2"))) uint32_t Adler32Avx2(uint32_t adler, const uint8_t* data, uint64_t length) {
    uint64_t a = adler & 0xFFFF;
    uint64_t b = adler >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                             16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    constexpr uint64_t kRun = 1 << 16;
    while (length >= 32) {
        const uint64_t run = (length < kRun ? length : kRun) & ~uint64_t(31);
        __m256i byteSums = zero;     // four 64-bit lanes: sum of bytes
        __m256i earlierSums = zero;  // four 64-bit lanes: sum over chunks of byteSums before it
        __m256i weighted = zero;     // eight 32-bit lanes: sum((32 - j) y_j) per chunk
        for (uint64_t i = 0; i < run; i += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
            earlierSums = _mm256_add_epi64(earlierSums, byteSums);
            byteSums = _mm256_add_epi64(byteSums, _mm256_sad_epu8(v, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
        }
        alignas(32) uint64_t s1[4], s0[4];
        alignas(32) uint32_t s2[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(s1), byteSums);
        _mm256_store_si256(reinterpret_cast<__m256i*>(s0), earlierSums);
        _mm256_store_si256(reinterpret_cast<__m256i*>(s2), weighted);
        const uint64_t sum = s1[0] + s1[1] + s1[2] + s1[3];
        const uint64_t earlier = s0[0] + s0[1] + s0[2] + s0[3];
        uint64_t inner = 0;
        for (uint32_t w : s2) inner += w;
        b = (b + run * a + 32 * earlier + inner) % kAdlerBase;
        a = (a + sum) % kAdlerBase;
        data += run;
        length -= run;
    }
    const uint32_t partial = uint32_t(b << 16 | a);
    return length ? VAdler32Core(partial, data, length) : partial;
}

uint32_t Crc32Slice8(uint32_t c, const uint8_t* data, uint64_t length) {
    const auto& t = vcrc32::kTables;
    while (length >= 8) {
        c ^= VLoadLe32(data);
        c = t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^ t[3][data[4]] ^
            t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
        data += 8;
        length -= 8;
    }
    while (length--) c = (c >> 8) ^ t[0][(c ^ *data++) & 0xFF];
    return c;
}

// Carry-less multiplication folding (the method of Intel's white paper "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ Instruction"): the register is xored into the first bytes,
// then each 128-bit lane is multiplied forward by x^(distance +- 32) mod P and added to the data
// that far ahead, which keeps the message's remainder. The last 16 folded bytes and the tail go
// through the tables. Constants for the reflected polynomial, from that paper:
// x^(4*128+32), x^(4*128-32) mod P (four lanes apart) and x^(128+32), x^(128-32) mod P.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)),
                         next);
}

inline __m128i Load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32Pclmul(uint32_t c, const uint8_t* data,
                                                              uint64_t length) {
    const __m128i fold4 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i fold1 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    __m128i x0 = _mm_xor_si128(Load128(data), _mm_cvtsi32_si128(int(c)));
    __m128i x1 = Load128(data + 16), x2 = Load128(data + 32), x3 = Load128(data + 48);
    data += 64;
    length -= 64;
    while (length >= 64) {
        x0 = Fold(x0, fold4, Load128(data));
        x1 = Fold(x1, fold4, Load128(data + 16));
        x2 = Fold(x2, fold4, Load128(data + 32));
        x3 = Fold(x3, fold4, Load128(data + 48));
        data += 64;
        length -= 64;
    }
    x0 = Fold(x0, fold1, x1);
    x0 = Fold(x0, fold1, x2);
    x0 = Fold(x0, fold1, x3);
    while (length >= 16) {
        x0 = Fold(x0, fold1, Load128(data));
        data += 16;
        length -= 16;
    }
    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), x0);
    return Crc32Slice8(Crc32Slice8(0, last, 16), data, length);
}

}  // namespace

uint32_t VAdler32Core(uint32_t adler, const uint8_t* data, uint64_t length) {
    if (length >= 64 && VCpuHasFeature(kVCpuAvx2)) return Adler32Avx2(adler, data, length);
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
    if (length >= 128 && VCpuHasFeature(kVCpuPclmulqdq) && VCpuHasFeature(kVCpuSse41))
        return ~Crc32Pclmul(~crc, data, length);
    return ~Crc32Slice8(~crc, data, length);
}

uint32_t VAdler32Update(const uint8_t* data, int32_t length, uint32_t adler) {
    if (!data || length <= 0) return adler;
    return VAdler32Core(adler, data, uint64_t(length));
}

uint32_t VAdler32Combine(uint32_t first, uint32_t second, int64_t secondLength) {
    // RFC 1950 §8.2: A is 1 plus the bytes, B the sum of A after each byte. Over the joined run,
    // the second run's A values are each first's A - 1 higher than on their own.
    constexpr uint64_t kBase = 65521;
    const uint64_t a1 = first & 0xFFFF, b1 = first >> 16;
    const uint64_t a2 = second & 0xFFFF, b2 = second >> 16;
    const uint64_t n = secondLength < 0 ? 0 : uint64_t(secondLength) % kBase;
    const uint64_t a = (a1 + a2 + kBase - 1) % kBase;
    const uint64_t b = (b1 + b2 + n * ((a1 + kBase - 1) % kBase)) % kBase;
    return uint32_t(b << 16 | a);
}

uint32_t VCrc32Update(const uint8_t* data, int32_t length, uint32_t crc) {
    if (!data || length <= 0) return crc;
    return VCrc32Core(crc, data, uint64_t(length));
}

uint32_t VCrc32Buffer(const uint8_t* data, int32_t length, uint32_t crc) {
    return VCrc32Update(data, length, crc);
}
