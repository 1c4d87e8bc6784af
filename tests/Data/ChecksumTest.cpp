#include "Data/Checksum/VChecksum.h"

#include "Base/Platform/VCpu.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace {

const uint8_t kAbc[] = {'a', 'b', 'c'};

TEST(Checksum, KnownValuesAndEmptyInput) {
    EXPECT_EQ(VAdler32Update(kAbc, 3, 1), 0x024D0127u);
    EXPECT_EQ(VCrc32Update(kAbc, 3, 0), 0x352441C2u);
    EXPECT_EQ(VCrc32Buffer(kAbc, 3, 0), 0x352441C2u);
    // Nothing to add leaves the running value as it was, whatever it is.
    EXPECT_EQ(VAdler32Update(nullptr, 5, 1), 1u);
    EXPECT_EQ(VAdler32Update(kAbc, 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(VAdler32Update(kAbc, -1, 7u), 7u);
    EXPECT_EQ(VCrc32Update(nullptr, 3, 0), 0u);
    EXPECT_EQ(VCrc32Update(kAbc, 0, 0xDEADBEEFu), 0xDEADBEEFu);
    EXPECT_EQ(VCrc32Buffer(kAbc, -3, 9u), 9u);
}

// Agreement with zlib over lengths around the reduction block of Adler-32, the vector step and
// run, and the eight-byte step of CRC-32, at every alignment, including the worst case for the
// sums (all bytes 0xFF), on the vector paths and with them masked off.
TEST(Checksum, AgreesWithZlibOnLengthsAndAlignments) {
    vtest::Bytes random = vtest::RandomBytes(200100, 11);
    vtest::Bytes ones(200100, 0xFF);
    const size_t lengths[] = {1,  2,   7,    8,    9,    15,    16,    17,    31,    63,         64,    65,
                              95, 255, 5551, 5552, 5553, 11104, 11105, 33333, 65536, 65536 + 33, 200001};
    for (uint32_t mask : {0u, 0xFFFFFFFEu}) {
        const uint32_t previous = VCpuSetFeatureMaskForTesting(mask);
        for (const vtest::Bytes* src : {&random, &ones}) {
            for (size_t len : lengths) {
                for (size_t align = 0; align < 8; ++align) {
                    const uint8_t* p = src->data() + align;
                    EXPECT_EQ(VAdler32Update(p, int32_t(len), 1), adler32(1, p, uInt(len)))
                        << len << " " << align;
                    EXPECT_EQ(VCrc32Update(p, int32_t(len), 0), crc32(0, p, uInt(len)))
                        << len << " " << align;
                }
            }
        }
        VCpuSetFeatureMaskForTesting(previous);
    }
    // Running values that are not the start values, as zlib continues them.
    for (uint32_t seed : {0x0u, 0xFFF0FFF0u, 0x12345678u}) {
        EXPECT_EQ(VAdler32Update(random.data(), 7000, seed % 65521 | (seed >> 16) % 65521 << 16),
                  adler32(seed % 65521 | (seed >> 16) % 65521 << 16, random.data(), 7000));
        EXPECT_EQ(VCrc32Update(random.data(), 7000, seed), crc32(seed, random.data(), 7000));
    }
}

TEST(Checksum, SplitAtAnyPointChainsToTheWhole) {
    const size_t sides[] = {1, 15, 16, 5551, 5552, 5553, 11104};
    vtest::Bytes data = vtest::RandomBytes(2 * 11104, 5);
    for (size_t left : sides) {
        for (size_t right : sides) {
            const uint8_t* p = data.data();
            const int32_t n = int32_t(left + right);
            EXPECT_EQ(VAdler32Update(p + left, int32_t(right), VAdler32Update(p, int32_t(left), 1)),
                      VAdler32Update(p, n, 1));
            EXPECT_EQ(VCrc32Update(p + left, int32_t(right), VCrc32Update(p, int32_t(left), 0)),
                      VCrc32Update(p, n, 0));
            // Each side summed on its own, then combined.
            EXPECT_EQ(VAdler32Combine(VAdler32Update(p, int32_t(left), 1),
                                      VAdler32Update(p + left, int32_t(right), 1), int64_t(right)),
                      VAdler32Update(p, n, 1));
        }
    }
    // Sides longer than the modulus, of bytes that drive both sums to their largest.
    vtest::Bytes ones(300000, 0xFF);
    for (size_t left : {size_t(1), size_t(65521), size_t(200000)}) {
        const int32_t right = int32_t(ones.size() - left);
        EXPECT_EQ(VAdler32Combine(VAdler32Update(ones.data(), int32_t(left), 1),
                                  VAdler32Update(ones.data() + left, right, 1), right),
                  adler32_combine(adler32(1, ones.data(), uInt(left)),
                                  adler32(1, ones.data() + left, uInt(right)), right));
    }
}

}  // namespace
