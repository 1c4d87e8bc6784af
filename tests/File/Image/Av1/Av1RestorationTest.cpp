// Loop restoration's 16-bit Wiener passes against the 32-bit reference passes.
#include "File/Image/Av1/VAv1LoopRestoration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Av1LrRandom {
    uint64_t state;
    uint32_t Next(uint32_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return uint32_t((state >> 11) % bound);
    }
};

// Every width up to 40 and the widest area (vector groups and tails), each depth, coded
// coefficients drawn from their whole ranges plus the filters that reach the largest positive and
// negative sums, on noise and on samples and intermediates at their extremes: the 16-bit passes
// (portable and, where the processor has it, AVX2) give the 32-bit passes' values.
TEST(Av1Restoration, SixteenBitWienerPassesEqualThe32BitFilter) {
    Av1LrRandom rnd{0x9e3779b97f4a7c15ull};
    const bool avx2 = VAv1WienerAvx2Usable();
    int rows = 0;
    for (int depth : {8, 10, 12}) {
        const int round0 = depth == 12 ? 5 : 3;
        const int round1 = depth == 12 ? 9 : 11;
        const int offset = 1 << (depth + 7 - round0 - 1);
        const int limit = (1 << (depth + 1 + 7 - round0)) - 1;
        const int maxSample = (1 << depth) - 1;
        std::vector<int> widths;
        for (int w = 1; w <= 40; ++w) widths.push_back(w);
        widths.push_back(400);
        for (int w : widths) {
            for (int round = 0; round < 8; ++round) {
                // Coded taps: -5..10, -23..8 and -17..46; the centre makes the sum 128. Rounds 6
                // and 7 take the largest centre (218) and the largest outer taps (centre 0).
                int coded[3] = {int(rnd.Next(16)) - 5, int(rnd.Next(32)) - 23, int(rnd.Next(64)) - 17};
                if (round == 6) coded[0] = -5, coded[1] = -23, coded[2] = -17;
                if (round == 7) coded[0] = 10, coded[1] = 8, coded[2] = 46;
                const int filter[7] = {
                    coded[0], coded[1], coded[2], 128 - 2 * (coded[0] + coded[1] + coded[2]),
                    coded[2], coded[1], coded[0]};
                const bool extreme = round % 2 == 1;
                const size_t n = static_cast<size_t>(w);
                std::vector<int32_t> line32(n + 6), column32(n * 7);
                std::vector<uint16_t> line16(n + 6);
                std::vector<int16_t> column16(n * 7);
                for (size_t i = 0; i < line32.size(); ++i) {
                    line32[i] =
                        extreme ? (rnd.Next(2) ? maxSample : 0) : int(rnd.Next(uint32_t(maxSample + 1)));
                    line16[i] = uint16_t(line32[i]);
                }
                for (size_t i = 0; i < column32.size(); ++i) {
                    column32[i] = extreme ? (rnd.Next(2) ? limit - offset : -offset)
                                          : int(rnd.Next(uint32_t(limit + 1))) - offset;
                    column16[i] = int16_t(column32[i]);
                }
                std::vector<int32_t> reference(n);
                VAv1WienerRowPortable(line32.data(), w, filter, round0, offset, limit, reference.data());
                std::vector<uint16_t> referenceOut(n);
                VAv1WienerColumnPortable(column32.data(), w, w, filter, round1, maxSample,
                                         referenceOut.data());
                const std::vector<int16_t> expected(reference.begin(), reference.end());

                std::vector<int16_t> row(n);
                std::vector<uint16_t> out(n);
                VAv1WienerRow16Portable(line16.data(), w, filter, round0, offset, limit, row.data());
                VAv1WienerColumn16Portable(column16.data(), w, w, filter, round1, maxSample, out.data());
                ASSERT_EQ(row, expected)
                    << "portable, depth " << depth << " width " << w << " round " << round;
                ASSERT_EQ(out, referenceOut)
                    << "portable, depth " << depth << " width " << w << " round " << round;
                if (avx2) {
                    VAv1WienerRow16Avx2(line16.data(), w, filter, round0, offset, limit, row.data());
                    VAv1WienerColumn16Avx2(column16.data(), w, w, filter, round1, maxSample, out.data());
                    ASSERT_EQ(row, expected)
                        << "AVX2, depth " << depth << " width " << w << " round " << round;
                    ASSERT_EQ(out, referenceOut)
                        << "AVX2, depth " << depth << " width " << w << " round " << round;
                }
                ++rows;
            }
        }
    }
    EXPECT_EQ(rows, 3 * 41 * 8);
}

}  // namespace
