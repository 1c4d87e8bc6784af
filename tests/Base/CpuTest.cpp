/*
 * Compares the detected processor feature word with the compiler runtime's own answers, exercises
 * the mask that hides features, and tries the system random source. Feature i sits in bit i of the
 * word, and the per-feature query combines that bit with the mask. The mask stays in force between
 * calls, so the test that changes it ends by setting it back to 0.
 */
#include "Base/Platform/VCpu.h"
#include "Base/Platform/VSysRandom.h"

#include <gtest/gtest.h>

#include <cpuid.h>
#include <cstring>

namespace {

TEST(Cpu, IndexRange) {
    // Valid indices run from 1 to 15. Bit 0 of the word is set, yet index 0 must answer false like
    // an index out of range.
    EXPECT_FALSE(VCpuHasFeature(0));
    EXPECT_FALSE(VCpuHasFeature(16));
    EXPECT_FALSE(VCpuHasFeature(-1));
    for (int i = 1; i <= 6; ++i) EXPECT_FALSE(VCpuHasExtFeature(i));
    EXPECT_EQ(VCpuDetectFeatures() & 1u, 1u);
}

TEST(Cpu, AgreesWithCompilerBuiltins) {
    __builtin_cpu_init();
    const uint32_t word = VCpuDetectFeatures();
    EXPECT_EQ(bool(word & (1u << kVCpuSsse3)), bool(__builtin_cpu_supports("ssse3")));
    EXPECT_EQ(bool(word & (1u << kVCpuSse41)), bool(__builtin_cpu_supports("sse4.1")));
    EXPECT_EQ(bool(word & (1u << kVCpuSse42)), bool(__builtin_cpu_supports("sse4.2")));
    EXPECT_EQ(bool(word & (1u << kVCpuAvx2)), bool(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(bool(word & (1u << kVCpuAvx)), bool(__builtin_cpu_supports("avx")));
    EXPECT_EQ(bool(word & (1u << kVCpuAesNi)), bool(__builtin_cpu_supports("aes")));
    EXPECT_EQ(bool(word & (1u << kVCpuPclmulqdq)), bool(__builtin_cpu_supports("pclmul")));
    EXPECT_EQ(bool(word & (1u << kVCpuBmi2)), bool(__builtin_cpu_supports("bmi2")));
}

TEST(Cpu, MaskHidesFeatures) {
    const bool had = VCpuHasFeature(kVCpuSsse3);
    VCpuSetFeatureMaskForTesting(~0u);
    for (int i = 1; i <= 15; ++i) EXPECT_FALSE(VCpuHasFeature(i));
    VCpuSetFeatureMaskForTesting(0);
    EXPECT_EQ(VCpuHasFeature(kVCpuSsse3), had);
    // The answers are cached: every mask change must reach them, hiding only its own bits.
    const uint32_t detected = VCpuDetectFeatures();
    for (int hidden = 1; hidden <= 15; ++hidden) {
        // The setter returns the mask it replaces: 0 in the first round, and with hidden == 3 the
        // value 1u << 2 left by the round before.
        EXPECT_EQ(VCpuSetFeatureMaskForTesting(1u << hidden), hidden == 1 ? 0u : 1u << (hidden - 1));
        for (int i = 1; i <= 15; ++i)
            EXPECT_EQ(VCpuHasFeature(i), i != hidden && ((detected >> i) & 1u)) << hidden << " " << i;
    }
    VCpuSetFeatureMaskForTesting(0);
    for (int i = 1; i <= 15; ++i) EXPECT_EQ(VCpuHasFeature(i), bool((detected >> i) & 1u)) << i;
}

TEST(SysRandom, FillsAndRefuses) {
    uint8_t a[600] = {}, b[600] = {};
    EXPECT_FALSE(VRandomBytes(nullptr, 4));
    EXPECT_FALSE(VRandomBytes(a, 0));
    EXPECT_FALSE(VRandomBytes(a, -1));
    ASSERT_TRUE(VRandomBytes(a, sizeof a));
    ASSERT_TRUE(VRandomBytes(b, sizeof b));
    // Two random 600-byte fills agree with probability 2^-4800, so equality here means a broken
    // source.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
