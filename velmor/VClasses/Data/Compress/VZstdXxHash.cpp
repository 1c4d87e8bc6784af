// XXH64 as the xxHash format defines it; the Zstandard content checksum is its low half.
#include "Base/Buffer/VByteOrder.h"
#include "Data/Compress/VZstd.h"
#include "Data/Compress/VZstdTables.h"

#include <bit>
#include <cstring>

using namespace vzstd;

namespace {

inline uint64_t Round(uint64_t acc, uint64_t lane) {
    acc += lane * kXxPrime2;
    acc = std::rotl(acc, 31);
    return acc * kXxPrime1;
}

inline uint64_t Merge(uint64_t acc, uint64_t lane) {
    acc ^= Round(0, lane);
    return acc * kXxPrime1 + kXxPrime4;
}

}  // namespace

uint64_t VXxHash64(const uint8_t* data, int64_t length, uint64_t seed) {
    if (length < 0 || !data) length = 0;
    const uint8_t* p = data;
    const uint8_t* const end = data + length;
    uint64_t h;
    if (length >= 32) {
        uint64_t v1 = seed + kXxPrime1 + kXxPrime2;
        uint64_t v2 = seed + kXxPrime2;
        uint64_t v3 = seed;
        uint64_t v4 = seed - kXxPrime1;
        const uint8_t* const limit = end - 32;
        do {
            v1 = Round(v1, VLoadLe64(p));
            v2 = Round(v2, VLoadLe64(p + 8));
            v3 = Round(v3, VLoadLe64(p + 16));
            v4 = Round(v4, VLoadLe64(p + 24));
            p += 32;
        } while (p <= limit);
        h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
        h = Merge(h, v1);
        h = Merge(h, v2);
        h = Merge(h, v3);
        h = Merge(h, v4);
    } else {
        h = seed + kXxPrime5;
    }
    h += uint64_t(length);
    while (end - p >= 8) {
        h ^= Round(0, VLoadLe64(p));
        h = std::rotl(h, 27) * kXxPrime1 + kXxPrime4;
        p += 8;
    }
    if (end - p >= 4) {
        h ^= uint64_t(VLoadLe32(p)) * kXxPrime1;
        h = std::rotl(h, 23) * kXxPrime2 + kXxPrime3;
        p += 4;
    }
    while (p < end) {
        h ^= uint64_t(*p++) * kXxPrime5;
        h = std::rotl(h, 11) * kXxPrime1;
    }
    h ^= h >> 33;
    h *= kXxPrime2;
    h ^= h >> 29;
    h *= kXxPrime3;
    h ^= h >> 32;
    return h;
}
