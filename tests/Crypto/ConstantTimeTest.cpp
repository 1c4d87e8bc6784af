/*
 * Checks the constant-time comparison, selection and wipe helpers, the overlap tests and value
 * barriers, and the predicates that say which crypto instructions may be used. The helper tests
 * work on small stack buffers and compare results with hand-written expectations or with an
 * ordinary integer comparison. The predicate test changes the processor feature mask, which
 * outlives the test, so it has to put the old mask back before it ends.
 */
#include "Crypto/VConstantTime.h"
#include "Crypto/VCryptoCpu.h"

#include "Base/Platform/VCpu.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Two empty inputs count as equal even when both pointers are null, while a null pointer with a
// nonzero length, or a negative length, gives 0. Bad arguments here must not read as a match.
TEST(ConstantTime, EqualArgumentRules) {
    const uint8_t a[3] = {1, 2, 3};
    EXPECT_EQ(VConstTimeEqual(nullptr, nullptr, 0), 1);
    EXPECT_EQ(VConstTimeEqual(a, nullptr, 1), 0);
    EXPECT_EQ(VConstTimeEqual(nullptr, a, 1), 0);
    EXPECT_EQ(VConstTimeEqual(a, a, -1), 0);
    EXPECT_EQ(VConstTimeEqualBytes(nullptr, nullptr, 0), 1);
    EXPECT_EQ(VConstTimeEqualBytes(a, nullptr, 3), 0);
    EXPECT_EQ(VConstTimeIsZero(nullptr, 0), 1);
    EXPECT_EQ(VConstTimeIsZero(nullptr, 1), 0);
    EXPECT_EQ(VConstTimeIsZero(a, -5), 0);
    EXPECT_EQ(VConstTimeIsZeroBytes(nullptr, 2), 0);
}

// Every single-bit difference at every position of lengths that cover the word loop and the tail.
TEST(ConstantTime, EqualAndZeroFindEveryBit) {
    // In steps of 8 bytes, 1 and 7 are tail only, 8, 16 and 64 have no tail, and 9, 31 and 33
    // leave tails of 1, 7 and 1.
    for (int len : {1, 7, 8, 9, 16, 31, 33, 64}) {
        uint8_t x[64], y[64], z[64] = {};
        for (int i = 0; i < len; ++i) x[i] = y[i] = uint8_t(i * 37 + 5);
        EXPECT_EQ(VConstTimeEqual(x, y, len), 1);
        EXPECT_EQ(VConstTimeIsZero(z, len), 1);
        for (int i = 0; i < len; ++i)
            for (int bit = 0; bit < 8; ++bit) {
                // XOR with the same bit flips it here and restores it below, so exactly one bit is
                // wrong at each check and the next round starts from equal buffers.
                y[i] ^= uint8_t(1 << bit);
                z[i] ^= uint8_t(1 << bit);
                EXPECT_EQ(VConstTimeEqual(x, y, len), 0) << len << " " << i << " " << bit;
                EXPECT_EQ(VConstTimeIsZero(z, len), 0) << len << " " << i << " " << bit;
                y[i] ^= uint8_t(1 << bit);
                z[i] ^= uint8_t(1 << bit);
            }
    }
}

TEST(ConstantTime, LessThan) {
    // The first byte is the most significant: a reads as 0x00FF = 255 and b as 0x0100 = 256.
    // Reading the bytes the other way round would reverse the answer.
    const uint8_t a[2] = {0x00, 0xFF}, b[2] = {0x01, 0x00};
    EXPECT_EQ(VConstTimeLessThan(a, b, 2), 1);
    EXPECT_EQ(VConstTimeLessThan(b, a, 2), 0);
    EXPECT_EQ(VConstTimeLessThan(a, a, 2), 0);
    // Length 0 and a null input both give 0, the same answer as "not less".
    EXPECT_EQ(VConstTimeLessThan(a, b, 0), 0);
    EXPECT_EQ(VConstTimeLessThan(nullptr, b, 2), 0);
    // Against plain comparison of 3-byte numbers over a spread of values.
    for (uint32_t u = 0; u < (1u << 24); u += 99991)
        for (uint32_t v = 0; v < (1u << 24); v += 77773) {
            // Splits the number high byte first, so 99991 = 0x018697 becomes 01 86 97.
            const uint8_t x[3] = {uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
            const uint8_t y[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            ASSERT_EQ(VConstTimeLessThan(x, y, 3), u < v ? 1 : 0) << u << " " << v;
        }
}

TEST(ConstantTime, Select) {
    // Nineteen bytes is two 8-byte steps plus three. a holds 0xA0 to 0xB2 and b holds 0x10 to
    // 0x22, so no value occurs in both and a mixed output cannot pass.
    uint8_t a[19], b[19], out[19];
    for (int i = 0; i < 19; ++i) {
        a[i] = uint8_t(0xA0 + i);
        b[i] = uint8_t(0x10 + i);
    }
    // Any nonzero flag picks a. 0x80 has its low bit clear, so a selector that looked only at bit
    // 0 would fail.
    for (int flag : {1, 0x80, 0xFF}) {
        VConstTimeSelect(uint8_t(flag), a, b, out, 19);
        EXPECT_EQ(std::memcmp(out, a, 19), 0) << flag;
    }
    VConstTimeSelect(0, a, b, out, 19);
    EXPECT_EQ(std::memcmp(out, b, 19), 0);
    // The 0x55 fill proves that the zeros come from the call. A null source zeroes the output even
    // though the flag picks the other, valid one.
    std::memset(out, 0x55, sizeof out);
    VConstTimeSelect(1, a, nullptr, out, 19);
    EXPECT_EQ(VConstTimeIsZero(out, 19), 1);
    std::memset(out, 0x55, sizeof out);
    VConstTimeSelect(1, a, b, out, 0);
    VConstTimeSelect(1, a, b, out, -3);
    EXPECT_EQ(out[0], 0x55);
    VConstTimeSelect(1, a, b, nullptr, 19);  // no effect, no crash
    // In place: the output may be one of the inputs.
    VConstTimeSelect(0, a, b, a, 19);
    EXPECT_EQ(std::memcmp(a, b, 19), 0);
}

TEST(ConstantTime, OverlapTests) {
    uint8_t buf[64] = {};
    uint8_t* p = buf;
    // Ranges are half-open: bytes 0 to 15 and 16 to 31 touch without sharing a byte, whereas byte
    // 15 belongs to the first range.
    EXPECT_FALSE(VRangesOverlap(p, 16, p + 16, 16));
    EXPECT_FALSE(VRangesOverlap(p + 16, 16, p, 16));
    EXPECT_TRUE(VRangesOverlap(p, 16, p + 15, 1));
    EXPECT_TRUE(VRangesOverlap(p + 15, 1, p, 16));
    EXPECT_TRUE(VRangesOverlap(p, 1, p, 1));
    EXPECT_FALSE(VRangesOverlap(p, 0, p, 16));
    EXPECT_FALSE(VRangesOverlap(p, 16, p, 0));
    EXPECT_FALSE(VRangesOverlap(nullptr, 16, p, 16));
    // The same start address is a full overlap, not a partial one, so in-place use can be told
    // from a shifted buffer. At length 16, offsets 1 and 15 share bytes and offset 16 does not.
    EXPECT_FALSE(VBuffersPartiallyOverlap(p, p, 16));
    EXPECT_TRUE(VBuffersPartiallyOverlap(p, p + 1, 16));
    EXPECT_TRUE(VBuffersPartiallyOverlap(p + 15, p, 16));
    EXPECT_FALSE(VBuffersPartiallyOverlap(p + 16, p, 16));
    EXPECT_FALSE(VBuffersPartiallyOverlap(p, p + 1, 0));
    EXPECT_FALSE(VBuffersPartiallyOverlap(nullptr, p + 1, 16));
}

TEST(ConstantTime, BarriersAndSecureZero) {
    EXPECT_EQ(VValueBarrier(0x0123456789abcdefULL), 0x0123456789abcdefULL);
    EXPECT_EQ(VValueBarrier32(0xdeadbeefu), 0xdeadbeefu);
    uint8_t b[40];
    std::memset(b, 0xEE, sizeof b);
    // Wipes bytes 1 to 38 of 40, leaving one guard byte on each side to catch a write outside the
    // range.
    VSecureZero(b + 1, 38);
    EXPECT_EQ(b[0], 0xEE);
    EXPECT_EQ(b[39], 0xEE);
    EXPECT_EQ(VConstTimeIsZero(b + 1, 38), 1);
    VSecureZero(nullptr, 4);
}

TEST(CryptoCpu, PredicatesFollowTheFeatureWord) {
    EXPECT_FALSE(VCpuHasExtAes());
    EXPECT_FALSE(VCpuHasExtSha1());
    EXPECT_FALSE(VCpuHasExtSha256());
    EXPECT_FALSE(VCpuHasExtSha512());
    EXPECT_FALSE(VCpuHasExtClmul());
    EXPECT_EQ(VCpuHasSsse3(), VCpuHasFeature(kVCpuSsse3));
    EXPECT_EQ(VCpuHasAvx2(), VCpuHasFeature(kVCpuAvx2));
    EXPECT_EQ(VCpuHasPclmul(), VCpuHasFeature(kVCpuPclmulqdq));
    EXPECT_EQ(VCpuHasAesNi(), VCpuHasFeature(kVCpuAesNi));
    EXPECT_EQ(VCpuHasShaNi(),
              VCpuHasFeature(kVCpuSha) && VCpuHasFeature(kVCpuSsse3) && VCpuHasFeature(kVCpuSse41));
    // SHA-NI needs all three features: hiding SSE4.1 alone turns it off.
    const uint32_t old = VCpuSetFeatureMaskForTesting(1u << kVCpuSse41);
    // A set mask bit hides the feature with that number.
    EXPECT_FALSE(VCpuHasShaNi());
    // The return value is dropped because old already holds the mask to restore; keeping this one
    // would restore the SSE4.1 mask instead.
    VCpuSetFeatureMaskForTesting(~0u);
    EXPECT_FALSE(VCpuHasSsse3());
    EXPECT_FALSE(VCpuHasAvx2());
    EXPECT_FALSE(VCpuHasPclmul());
    EXPECT_FALSE(VCpuHasAesNi());
    VCpuSetFeatureMaskForTesting(old);
}

}  // namespace
