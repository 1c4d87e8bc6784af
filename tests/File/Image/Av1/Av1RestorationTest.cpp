// Loop restoration: the 16-bit Wiener passes against the 32-bit reference passes, and whole
// frames restored in place against each unit restored alone.
#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1LoopRestoration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The frame is restored in place, so an area must not read samples its neighbours already
// restored. Each unit restored alone (every other unit without a filter) sees only unrestored
// samples; the frame restored with all units at once must equal those results put together.
// Frames of several unit columns and rows with Wiener, self-guided and unfiltered units side by
// side, CurrFrame (read beyond each stripe) unlike FilteredFrame, at 8 bits 4:2:0 and 10 bits 4:4:4.
TEST(Av1Restoration, InPlaceFrameEqualsEachUnitRestoredAlone) {
    struct Case {
        int bitDepth;
        int subsampling;
        int width;
        int height;
        int lumaUnit;
        int chromaUnit;
    };
    const Case cases[] = {{8, 1, 300, 150, 64, 32}, {10, 0, 200, 90, 64, 64}};
    Av1LrRandom rnd{0x2545f4914f6cdd1dull};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitDepth);
        auto s = std::make_unique<VAv1DecoderState>();
        s->seq.BitDepth = uint8_t(c.bitDepth);
        s->seq.NumPlanes = 3;
        s->seq.subsampling_x = s->seq.subsampling_y = uint8_t(c.subsampling);
        s->UpscaledWidth = s->FrameWidth = c.width;
        s->FrameHeight = c.height;
        s->MiCols = (c.width + 3) / 4;
        s->MiRows = (c.height + 3) / 4;
        s->UsesLr = 1;
        for (int p = 0; p < 3; ++p) {
            s->FrameRestorationType[p] = kAv1RestoreSwitchable;
            s->LoopRestorationSize[p] = p ? c.chromaUnit : c.lumaUnit;
        }
        ASSERT_TRUE(VAv1AllocFrameBuffers(*s));
        ASSERT_NE(s->FilteredFrame[0], nullptr);
        const int maxSample = (1 << c.bitDepth) - 1;
        std::vector<uint16_t> source[3];
        std::vector<uint8_t> types[3];
        for (int p = 0; p < 3; ++p) {
            const size_t samples = size_t(s->PlaneStride[p]) * size_t(s->PlaneAllocHeight[p]);
            for (size_t i = 0; i < samples; ++i) {
                // Smooth areas with noise, so that the filters change most samples.
                const uint16_t v = uint16_t((i % 97) * maxSample / 96);
                s->CurrFrame[p][i] = uint16_t(std::min<uint32_t>(maxSample, v + rnd.Next(9)));
                s->FilteredFrame[p][i] = uint16_t(std::min<uint32_t>(maxSample, v + rnd.Next(17)));
            }
            source[p].assign(s->FilteredFrame[p], s->FilteredFrame[p] + samples);
            const int64_t units = int64_t(s->LrUnitRows[p]) * s->LrUnitCols[p];
            ASSERT_GE(s->LrUnitCols[p], 3);
            for (int64_t u = 0; u < units; ++u) {
                // Mostly filtered units, so that neighbours are filtered too.
                const uint32_t pick = rnd.Next(5);
                s->LrType[p][u] = uint8_t(pick == 0 ? kAv1RestoreNone
                                                    : (pick % 2 ? kAv1RestoreWiener : kAv1RestoreSgrproj));
                const int lows[3] = {-5, -23, -17};
                const int spans[3] = {16, 32, 64};
                for (int k = 0; k < 6; ++k)
                    s->LrWiener[p][u * 6 + k] = int8_t(lows[k % 3] + int(rnd.Next(uint32_t(spans[k % 3]))));
                s->LrSgrSet[p][u] = uint8_t(rnd.Next(16));
                s->LrSgrXqd[p][u * 2] = int8_t(-96 + int(rnd.Next(128)));
                s->LrSgrXqd[p][u * 2 + 1] = int8_t(-32 + int(rnd.Next(128)));
            }
            types[p].assign(s->LrType[p], s->LrType[p] + units);
        }
        // Each unit alone: its restored samples into expected.
        std::vector<uint16_t> expected[3];
        for (int p = 0; p < 3; ++p) expected[p] = source[p];
        for (int p = 0; p < 3; ++p) {
            for (size_t u = 0; u < types[p].size(); ++u) {
                if (types[p][u] == kAv1RestoreNone) continue;
                for (int q = 0; q < 3; ++q) {
                    std::memcpy(s->FilteredFrame[q], source[q].data(), source[q].size() * sizeof(uint16_t));
                    std::memset(s->LrType[q], kAv1RestoreNone, types[q].size());
                }
                s->LrType[p][u] = types[p][u];
                ASSERT_TRUE(VAv1LoopRestorationFrame(*s));
                for (size_t i = 0; i < source[p].size(); ++i)
                    if (s->FilteredFrame[p][i] != source[p][i]) expected[p][i] = s->FilteredFrame[p][i];
            }
        }
        // Every unit at once.
        for (int p = 0; p < 3; ++p) {
            std::memcpy(s->FilteredFrame[p], source[p].data(), source[p].size() * sizeof(uint16_t));
            std::memcpy(s->LrType[p], types[p].data(), types[p].size());
        }
        ASSERT_TRUE(VAv1LoopRestorationFrame(*s));
        for (int p = 0; p < 3; ++p) {
            size_t changed = 0;
            size_t differing = 0;
            for (size_t i = 0; i < source[p].size(); ++i) {
                changed += expected[p][i] != source[p][i];
                differing += s->FilteredFrame[p][i] != expected[p][i];
            }
            const int sub = p ? c.subsampling : 0;
            const size_t visible = size_t((c.width + sub) >> sub) * size_t((c.height + sub) >> sub);
            EXPECT_GT(changed, visible / 8) << "plane " << p << ": the filters changed too little";
            EXPECT_EQ(differing, 0u) << "plane " << p;
        }
        VAv1FreeFrameBuffers(*s);
    }
}

}  // namespace
