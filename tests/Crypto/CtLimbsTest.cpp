/*
 * Checks the 32-bit and 64-bit word helpers: flag-driven select and swap, equality, lookup in a
 * sixteen-entry table, and the value barrier. Expected results come from plain branches and
 * indexing done in the tests. Each test uses its own local arrays.
 */
#include "Crypto/VCtLimbs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(CtLimbs, Select32TakesEitherSourceAndHandlesAliasingAndNull) {
    const uint32_t a[3] = {1, 2, 0xFFFFFFFF}, b[3] = {7, 8, 9};
    // Flags 2 and 0x80 have bit 0 clear, so they show that any nonzero value selects a.
    for (uint8_t flag : {uint8_t(1), uint8_t(2), uint8_t(0x80), uint8_t(0xFF), uint8_t(0)}) {
        uint32_t out[3] = {5, 5, 5};
        VCtLimbs::Select32(flag, out, a, b, 3);
        const uint32_t* want = flag ? a : b;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], want[i]) << int(flag);
    }
    // The output may be either source.
    uint32_t x[2] = {1, 2}, y[2] = {3, 4};
    // The source that is not the output gets picked, so every word really has to be overwritten.
    VCtLimbs::Select32(0, x, x, y, 2);
    EXPECT_EQ(x[0], 3u);
    EXPECT_EQ(x[1], 4u);
    uint32_t p[2] = {1, 2}, q[2] = {3, 4};
    VCtLimbs::Select32(1, q, p, q, 2);
    EXPECT_EQ(q[0], 1u);
    EXPECT_EQ(q[1], 2u);
    // A null source zeroes exactly count words; count 0 writes nothing.
    uint32_t out[3] = {5, 5, 5};
    VCtLimbs::Select32(1, out, nullptr, b, 2);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], 5u);
    VCtLimbs::Select32(1, out, a, b, 0);
    EXPECT_EQ(out[2], 5u);
}

TEST(CtLimbs, Swap64ExchangesOnlyWhenFlagged) {
    uint64_t a[5] = {1, 2, 3, 4, ~0ull}, b[5] = {9, 8, 7, 6, 0};
    // The swap works in place, so the starting values are copied for the later checks.
    const std::vector<uint64_t> a0(a, a + 5), b0(b, b + 5);
    VCtLimbs::Swap64(0, a, b, 5);
    EXPECT_EQ(std::vector<uint64_t>(a, a + 5), a0);
    EXPECT_EQ(std::vector<uint64_t>(b, b + 5), b0);
    VCtLimbs::Swap64(1, a, b, 5);
    EXPECT_EQ(std::vector<uint64_t>(a, a + 5), b0);
    EXPECT_EQ(std::vector<uint64_t>(b, b + 5), a0);
    // The arrays are already exchanged, so this second swap brings back the original order, with a
    // flag whose low bit is clear.
    VCtLimbs::Swap64(4, a, b, 5);
    EXPECT_EQ(std::vector<uint64_t>(a, a + 5), a0);
    VCtLimbs::Swap64(1, nullptr, b, 5);  // ignored
}

TEST(CtLimbs, Equal32) {
    struct {
        uint32_t a, b;
        uint8_t want;
    } cases[] = {
        {0, 0, 1}, {0x80000000u, 0, 0}, {1, 0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu, 1}, {5, 4, 0}};
    for (auto& c : cases) EXPECT_EQ(VCtLimbs::Equal32(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(CtLimbs, TableLookupsReadTheIndexModulo16) {
    // Widths that end on an eight-word step, on a two-word step and on a single word.
    constexpr int kMaxWidth = 21;
    for (int width : {16, 20, 21}) {
        // Sixteen rows of width words each, stored one after another, so row r starts at r *
        // width.
        std::vector<uint64_t> t64(16 * width);
        std::vector<uint32_t> t32(16 * width);
        for (size_t i = 0; i < t64.size(); ++i) {
            // Both multipliers are odd, so no word repeats within a table and a wrong row or
            // column shows up.
            t64[i] = 0x0123456789ABCDEFull * (i + 1);
            t32[i] = uint32_t(0x9E3779B9u * (i + 1));
        }
        // Only the low four bits count: 16, 17 and 255 read rows 0, 1 and 15.
        for (int index : {0, 1, 7, 15, 16, 17, 255}) {
            uint64_t o64[kMaxWidth];
            uint32_t o32[kMaxWidth];
            VCtLimbs::TableLookup64(t64.data(), width, uint8_t(index), o64);
            VCtLimbs::TableLookup32(t32.data(), width, uint8_t(index), o32);
            for (int j = 0; j < width; ++j) {
                EXPECT_EQ(o64[j], t64[size_t(index & 15) * width + j]) << width << " " << index;
                EXPECT_EQ(o32[j], t32[size_t(index & 15) * width + j]) << width << " " << index;
            }
        }
    }
    uint32_t out[4] = {1, 2, 3, 4};
    VCtLimbs::TableLookup32(nullptr, 4, 3, out);
    for (uint32_t w : out) EXPECT_EQ(w, 0u);
}

TEST(CtLimbs, BarrierIsIdentity) {
    for (uint64_t v : {0ull, 1ull, ~0ull, 0x8000000000000000ull}) EXPECT_EQ(VCtLimbs::Barrier(v), v);
}
