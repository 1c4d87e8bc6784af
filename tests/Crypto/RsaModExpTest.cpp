/*
 * Checks modular exponentiation in VRsa, its Montgomery products and the big-number type beneath
 * its keys. Inputs come from seeded generators, so every run repeats the same cases. The sweep
 * helper feeds one random case to the secret and public exponentiations and compares both with
 * OpenSSL's result, while separate tests pin down refusals, fixed exponents and heap failure.
 * Tests that need the portable code mask a processor feature and must put the earlier mask back
 * before they end, since later tests depend on it.
 */
#include "Base/Platform/VCpu.h"
#include "Crypto/VBigNum.h"
#include "Crypto/VRsa.h"
#include "Crypto/VRsaAdx.h"
#include "Crypto/VRsaKey.h"
#include "CryptoTestUtil.h"
#include "RsaTestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using ctest::Bytes;

// Takes the low byte of one 64-bit draw per output byte. Changing a length or adding a call
// therefore shifts every later value drawn from the same generator.
Bytes RsaExpRandom(std::mt19937_64& rng, size_t length) {
    Bytes out(length);
    for (auto& v : out) v = uint8_t(rng());
    return out;
}

// An odd modulus of exactly `bits` bits, as ceil(bits / 8) bytes.
Bytes RsaExpModulus(std::mt19937_64& rng, int bits) {
    Bytes n = RsaExpRandom(rng, size_t((bits + 7) / 8));
    // Bits in use in the first byte, 1 to 8. For 65 bits there are 9 bytes and topBits is 1, so
    // the next line masks with 1 and sets bit 0, giving a first byte of 1. For 2048 bits it is 8:
    // the mask keeps the whole byte and 0x80 is set.
    const int topBits = bits % 8 ? bits % 8 : 8;
    n[0] = uint8_t((n[0] & ((1 << topBits) - 1)) | (1 << (topBits - 1)));
    n.back() |= 1;
    return n;
}

// Compares both exponentiations with BN_mod_exp on `rounds` random cases for each modulus size:
// bases from empty to longer than the modulus, exponents with leading zero bytes, and moduli given
// with and without leading zero bytes.
void RsaExpSweep(const std::vector<int>& sizes, int rounds, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int bits : sizes) {
        for (int round = 0; round < rounds; ++round) {
            Bytes n = RsaExpModulus(rng, bits);
            // Output buffers are sized from n after this, so the comparison also covers the two
            // extra leading bytes. Sweeps of fewer than four rounds never get here.
            if (round % 4 == 3) n.insert(n.begin(), 2, 0);
            // Lengths run from 0 to n.size() + 11, so a one-byte modulus sees bases of up to 12
            // bytes.
            Bytes base = RsaExpRandom(rng, rng() % (n.size() + 12));
            if (round % 3 == 1 && !base.empty()) base[0] = 0;
            // Odd rounds use exponents of 1 to 8 bytes, even rounds up to the length of the
            // modulus; the even ones then gain 1 to 3 zero bytes in front.
            Bytes exponent = RsaExpRandom(rng, 1 + rng() % (round % 2 ? 8 : n.size()));
            if (round % 2 == 0) exponent.insert(exponent.begin(), 1 + rng() % 3, 0);
            const Bytes want = rsatest::BnModExp(base, exponent, n);
            SCOPED_TRACE(testing::Message() << bits << " bits, round " << round << ", base " << base.size()
                                            << " bytes, exponent " << exponent.size() << " bytes");
            // The 0xAA fill makes a byte that the call failed to write show up as a mismatch.
            Bytes secret(n.size(), 0xAA), pub(n.size(), 0xAA);
            ASSERT_TRUE(VRsa::ModExpSecret(base.data(), uint32_t(base.size()), exponent.data(),
                                           uint32_t(exponent.size()), n.data(), uint32_t(n.size()),
                                           secret.data()));
            ASSERT_TRUE(VRsa::ModExpPublic(base.data(), uint32_t(base.size()), exponent.data(),
                                           uint32_t(exponent.size()), n.data(), uint32_t(n.size()),
                                           pub.data()));
            EXPECT_EQ(ctest::ToHex(secret), ctest::ToHex(want));
            EXPECT_EQ(ctest::ToHex(pub), ctest::ToHex(want));
        }
    }
}

TEST(RsaModExp, MatchesOpenSslOnRandomInputs) {
    // Sizes sit on both sides of the 64-bit limb boundary, and 2049 bits leaves a single bit in
    // the top byte.
    RsaExpSweep({8, 63, 64, 65, 127, 512, 1024, 2048, 2049}, 8, 1);
    RsaExpSweep({3072, 4096, 4160}, 2, 2);
}

// The portable products, with MULX/ADX masked off, against the reference; the test above runs
// whichever path this processor takes.
TEST(RsaModExp, PortableProductsMatchOpenSsl) {
    const uint32_t previous = VCpuSetFeatureMaskForTesting(1u << kVCpuAdx);
    RsaExpSweep({8, 65, 127, 1024, 2049}, 4, 7);
    // An ASSERT failing inside the sweep returns only from that helper, so this restore is still
    // reached.
    VCpuSetFeatureMaskForTesting(previous);
}

// The MULX/ADX rows against the portable products limb for limb: every row length mod 4, one-limb
// moduli (an empty second row), moduli with a small top limb, and n - 1 squared.
TEST(RsaModExp, AdxProductsMatchPortable) {
    if (!VRsaAdx::Supported()) GTEST_SKIP() << "no BMI2 and ADX on this processor";
    std::mt19937_64 rng(8);
    for (int32_t count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 32, 33}) {
        const size_t c = size_t(count);
        for (int round = 0; round < 24; ++round) {
            std::vector<uint64_t> n(c), a(c), b(c), scratch(2 * c + 2);
            for (size_t i = 0; i < c; ++i) {
                n[i] = rng();
                a[i] = rng();
                b[i] = rng();
            }
            // Montgomery reduction needs an odd modulus: only an odd low limb has an inverse
            // modulo 2^64.
            n[0] |= 1;
            if (round % 2 == 0) n[c - 1] |= uint64_t(1) << 63;
            // Odd rounds leave the top limb as drawn, and a zero there would make the two
            // remainders below divide by zero.
            if (n[c - 1] == 0) n[c - 1] = 1;
            // A top limb strictly below that of n puts the whole number below n, whatever the
            // lower limbs hold.
            a[c - 1] %= n[c - 1];
            b[c - 1] %= n[c - 1];
            if (round == 0) {
                a = n;
                // n is odd, so subtracting 1 from the lowest limb cannot borrow from the next.
                a[0] -= 1;
                b = a;
            }
            const uint64_t n0 = VRsa::MontgomeryInverse(n[0]);
            std::vector<uint64_t> mulAdx(c), sqrAdx(c), mul(c), sqr(c);
            VRsa::MontMul(mulAdx.data(), a.data(), b.data(), n.data(), n0, count, scratch.data());
            VRsa::MontSqr(sqrAdx.data(), a.data(), n.data(), n0, count, scratch.data());
            // The first pair of products has already run with the earlier mask; from here the same
            // inputs go through the portable code.
            const uint32_t previous = VCpuSetFeatureMaskForTesting(1u << kVCpuAdx);
            VRsa::MontMul(mul.data(), a.data(), b.data(), n.data(), n0, count, scratch.data());
            VRsa::MontSqr(sqr.data(), a.data(), n.data(), n0, count, scratch.data());
            VCpuSetFeatureMaskForTesting(previous);
            // Compared only after the mask is restored, because a failing ASSERT leaves the test
            // at once.
            ASSERT_EQ(mulAdx, mul) << count << " limbs, round " << round;
            ASSERT_EQ(sqrAdx, sqr) << count << " limbs, round " << round;
        }
    }
}

// The public path's fixed routes for 3 and 65537 against the reference, next to their neighbours
// 5 and 65539 that take the general sliding window.
TEST(RsaModExp, PublicFixedExponentsMatchOpenSsl) {
    std::mt19937_64 rng(3);
    // Big-endian bytes: {1, 0, 1} is 65537 and {1, 0, 3} is 65539. The last two repeat 3 and 65537
    // behind leading zeros, which must not change the result.
    const Bytes exponents[] = {{3}, {1, 0, 1}, {5}, {1, 0, 3}, {0, 0, 3}, {0, 1, 0, 1}};
    for (int bits : {64, 1024, 2048}) {
        const Bytes n = RsaExpModulus(rng, bits);
        // One byte shorter than n, whose first byte is nonzero at these sizes, so the base is
        // already reduced.
        const Bytes base = RsaExpRandom(rng, n.size() - 1);
        for (const Bytes& e : exponents) {
            Bytes out(n.size());
            ASSERT_TRUE(VRsa::ModExpPublic(base.data(), uint32_t(base.size()), e.data(), uint32_t(e.size()),
                                           n.data(), uint32_t(n.size()), out.data()));
            EXPECT_EQ(ctest::ToHex(out), ctest::ToHex(rsatest::BnModExp(base, e, n)))
                << bits << " " << ctest::ToHex(e);
        }
    }
}

TEST(RsaModExp, EdgeCases) {
    std::mt19937_64 rng(4);
    const Bytes n = RsaExpModulus(rng, 1024);
    const Bytes base = RsaExpRandom(rng, 100);
    const Bytes zeros(4, 0);
    Bytes one(n.size(), 0);
    one.back() = 1;
    using Exp =
        bool (*)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*);
    // Both functions share one signature, so a single body holds them to the same rules.
    for (Exp exp : {Exp(VRsa::ModExpSecret), Exp(VRsa::ModExpPublic)}) {
        Bytes out(n.size(), 0xAA);
        // Refusals leave the output alone.
        Bytes even = n;
        even.back() &= 0xFE;
        // Each refusal spoils one argument of an otherwise valid call: an even modulus, a modulus
        // length of 0, then a null base, exponent and modulus with nonzero lengths.
        EXPECT_FALSE(exp(base.data(), 100, zeros.data(), 4, even.data(), uint32_t(even.size()), out.data()));
        EXPECT_FALSE(exp(base.data(), 100, zeros.data(), 4, n.data(), 0, out.data()));
        EXPECT_FALSE(exp(nullptr, 1, zeros.data(), 4, n.data(), uint32_t(n.size()), out.data()));
        EXPECT_FALSE(exp(base.data(), 100, nullptr, 1, n.data(), uint32_t(n.size()), out.data()));
        EXPECT_FALSE(exp(base.data(), 100, zeros.data(), 4, nullptr, uint32_t(n.size()), out.data()));
        EXPECT_EQ(out, Bytes(n.size(), 0xAA));

        // An all-zero exponent gives 1; modulus 1 gives zero over its given length.
        ASSERT_TRUE(exp(base.data(), 100, zeros.data(), 4, n.data(), uint32_t(n.size()), out.data()));
        EXPECT_EQ(out, one);
        const uint8_t modulusOne[3] = {0, 0, 1};
        Bytes small(3, 0xAA);
        ASSERT_TRUE(exp(base.data(), 100, zeros.data(), 4, modulusOne, 3, small.data()));
        EXPECT_EQ(small, Bytes(3, 0));

        // n + 1 reduces to 1; an exponent of 00 .. 00 01 returns the base reduced modulo n.
        Bytes nPlusOne = n;
        // Big-endian increment: a byte that wraps to 0 carries into the one before it, so an
        // ending of 12 FF becomes 13 00, and the first byte that does not wrap ends the loop.
        for (size_t i = nPlusOne.size(); i-- > 0;)
            if (++nPlusOne[i] != 0) break;
        Bytes padded(n.size(), 0);
        padded.back() = 1;
        ASSERT_TRUE(exp(nPlusOne.data(), uint32_t(nPlusOne.size()), padded.data(), uint32_t(padded.size()),
                        n.data(), uint32_t(n.size()), out.data()));
        EXPECT_EQ(out, one);
        // 389 bytes for this 128-byte modulus, so the base needs reduction over several modulus
        // lengths.
        Bytes longBase = RsaExpRandom(rng, n.size() * 3 + 5);
        ASSERT_TRUE(exp(longBase.data(), uint32_t(longBase.size()), padded.data(), uint32_t(padded.size()),
                        n.data(), uint32_t(n.size()), out.data()));
        EXPECT_EQ(ctest::ToHex(out), ctest::ToHex(rsatest::BnModExp(longBase, {1}, n)));
    }
    // The secret path's exponent of length 0 is 1.
    Bytes out(n.size());
    // The null exponent is accepted here because its length is 0; with length 1 it was refused
    // above.
    ASSERT_TRUE(VRsa::ModExpSecret(base.data(), 100, nullptr, 0, n.data(), uint32_t(n.size()), out.data()));
    EXPECT_EQ(out, one);
}

// Moduli above 4096 bits take heap workspaces: with allocation failing they refuse cleanly and
// leave the output alone, while a 4096-bit modulus still works from the stack.
TEST(RsaModExp, HeapWorkspaceFailsCleanly) {
    std::mt19937_64 rng(5);
    const Bytes big = RsaExpModulus(rng, 4160);
    const Bytes stack = RsaExpModulus(rng, 4096);
    const Bytes base = RsaExpRandom(rng, 64);
    const Bytes exponent = RsaExpRandom(rng, 4);
    // Sized for the larger modulus, 520 bytes, so the 512-byte results further down fit as well.
    Bytes out(big.size(), 0x5A);
    // Stays in force to the end of the test, so the 4096-bit calls also run while allocation
    // fails.
    vtest::VScopedAllocFailure failing(0);
    EXPECT_FALSE(VRsa::ModExpSecret(base.data(), 64, exponent.data(), 4, big.data(), uint32_t(big.size()),
                                    out.data()));
    EXPECT_FALSE(VRsa::ModExpPublic(base.data(), 64, exponent.data(), 4, big.data(), uint32_t(big.size()),
                                    out.data()));
    // Must come before the successful calls, which overwrite the buffer.
    EXPECT_EQ(out, Bytes(big.size(), 0x5A));
    EXPECT_TRUE(VRsa::ModExpSecret(base.data(), 64, exponent.data(), 4, stack.data(), uint32_t(stack.size()),
                                   out.data()));
    EXPECT_TRUE(VRsa::ModExpPublic(base.data(), 64, exponent.data(), 4, stack.data(), uint32_t(stack.size()),
                                   out.data()));
    // At least one failed allocation for each of the two refused calls, which shows that they
    // refused for want of memory.
    EXPECT_GE(failing.Failures(), 2);
}

TEST(RsaModExpLong, MatchesOpenSslOnManyRandomInputs) {
    std::vector<int> sizes;
    // Steps of 7 up to 260 bits pass through every bit count modulo 8; steps of 193 then end at
    // 4120, above the 4096-bit stack limit.
    for (int bits = 8; bits <= 4160; bits += bits < 256 ? 7 : 193) sizes.push_back(bits);
    RsaExpSweep(sizes, 12, 6);
}

TEST(RsaBigNum, SetBytesAndCompare) {
    VBigNum a, b;
    const uint8_t zeros[3] = {0, 0, 0};
    ASSERT_TRUE(a.SetBytes(zeros, 3));
    // Leading zeros are stripped, but zero itself keeps one byte.
    EXPECT_EQ(a.Length(), 1);
    EXPECT_EQ(a.Bytes()[0], 0);
    EXPECT_EQ(VBigNum::Compare(a, b), 0);  // zero equals the empty handle
    EXPECT_FALSE(a.SetBytes(zeros, 0));
    // The array holds only 3 bytes, so the length has to be refused before any byte is read.
    EXPECT_FALSE(a.SetBytes(zeros, VBigNum::kMaxBytes + 1));
    EXPECT_FALSE(a.SetBytes(nullptr, 1));
    EXPECT_EQ(a.Length(), 1);  // refusals keep the old value

    struct Case {
        Bytes x, y;
        int want;
    };
    // {1, 0} against {0xFF} is 256 against 255: the longer number wins although its first byte is
    // smaller.
    const Case cases[] = {
        {{0, 5}, {5}, 0},       {{4}, {5}, -1}, {{1, 0}, {0xFF}, 1}, {{0x12, 0x34}, {0x12, 0x35}, -1},
        {{0, 0, 7}, {0, 7}, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(a.SetBytes(c.x.data(), uint32_t(c.x.size())));
        ASSERT_TRUE(b.SetBytes(c.y.data(), uint32_t(c.y.size())));
        EXPECT_EQ(VBigNum::Compare(a, b), c.want) << ctest::ToHex(c.x) << " vs " << ctest::ToHex(c.y);
        // Swapping the operands must flip the sign of the result, and equal values stay at 0.
        EXPECT_EQ(VBigNum::Compare(b, a), -c.want);
    }
    // Negative values sort below non-negative ones, and among themselves by reversed magnitude.
    const uint8_t five = 5, nine = 9;
    ASSERT_TRUE(a.SetBytes(&nine, 1));
    ASSERT_TRUE(b.SetBytes(&five, 1));
    a.SetSignForTesting(1);
    // -9 against 5; once b is negative too, -9 is still below -5 although its magnitude is larger.
    EXPECT_EQ(VBigNum::Compare(a, b), -1);
    b.SetSignForTesting(1);
    EXPECT_EQ(VBigNum::Compare(a, b), -1);
    // Reset goes back to the empty state, with length 0 and no bytes, unlike a stored zero of
    // length 1.
    a.Reset();
    EXPECT_TRUE(a.IsNull());
    EXPECT_EQ(a.Length(), 0);
    EXPECT_EQ(a.Bytes(), nullptr);
}

TEST(RsaBigNum, ModulusBits) {
    // Counts from the highest set bit, ignoring leading zero bytes: {0, 0x80, 0} is 0x8000 with 16
    // bits, and {1, 0, 0, 0} is 2^24 with 25.
    const struct {
        Bytes n;
        int32_t bits;
    } cases[] = {{{0, 0x80, 0}, 16}, {{1}, 1}, {{0}, 0}, {{0x7F, 0xFF}, 15}, {{0x01, 0, 0, 0}, 25}};
    for (const auto& c : cases) {
        VRsaKey key;
        ASSERT_TRUE(key.n.SetBytes(c.n.data(), uint32_t(c.n.size())));
        EXPECT_EQ(key.ModulusBits(), c.bits) << ctest::ToHex(c.n);
    }
    // A key with no modulus set reports 0 bits, the same as a modulus of zero.
    EXPECT_EQ(VRsaKey().ModulusBits(), 0);
}

}  // namespace
