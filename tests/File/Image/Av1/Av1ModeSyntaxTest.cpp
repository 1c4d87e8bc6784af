// The mode syntax's fixed-size symbol reads against the general decode and adaptation, and the
// per-superblock block-decoded flags against their rule at tile edges.
#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"
#include "File/Image/Av1/VAv1Tile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

uint64_t Av1ModeRandom(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// The portable reference: the search loop and the general adaptation step.
int Av1GeneralRead(VAv1SymbolDecoder& d, uint16_t* cdf, int n) {
    const int symbol = VAv1DecodeSymbol(d, cdf, n);
    if (!d.noAdaptation) VAv1AdaptCdf(cdf, symbol, n);
    return symbol;
}

// Reads `count` symbols of one CDF, through the decoder itself or through a run held in locals.
using Av1FixedRead = void (*)(VAv1SymbolDecoder&, uint16_t*, int, int*);

template <int N> void Av1PlainReads(VAv1SymbolDecoder& d, uint16_t* cdf, int count, int* out) {
    for (int i = 0; i < count; ++i) out[i] = VAv1ReadSymbolOf<N>(d, cdf);
}

template <int N> void Av1HotReads(VAv1SymbolDecoder& d, uint16_t* cdf, int count, int* out) {
    VAv1HotSymbolDecoder h(d);
    for (int i = 0; i < count; ++i) out[i] = VAv1ReadSymbolOf<N>(h, cdf);
    h.WriteBack();
}

template <int... Ns>
constexpr std::array<Av1FixedRead, 17> Av1ReadTable(bool hot, std::integer_sequence<int, Ns...>) {
    std::array<Av1FixedRead, 17> table{};
    ((table[size_t(Ns + 2)] = hot ? &Av1HotReads<Ns + 2> : &Av1PlainReads<Ns + 2>), ...);
    return table;
}

void Av1ExpectSameDecoder(const VAv1SymbolDecoder& got, const VAv1SymbolDecoder& want,
                          const std::string& where) {
    ASSERT_EQ(got.dif, want.dif) << where;
    ASSERT_EQ(got.difBits, want.difBits) << where;
    ASSERT_EQ(got.SymbolRange, want.SymbolRange) << where;
    ASSERT_EQ(VAv1SymbolMaxBits(got), VAv1SymbolMaxBits(want)) << where;
    ASSERT_EQ(got.bitPos, want.bitPos) << where;
}

// Every size 2..16, read alone and in runs held in locals, with adaptation and without: the same
// symbols, CDF (counter included, entries after it untouched) and decoder state as the general
// read, on tiles of zeros, of ones, random ones and a 3-byte tile read far past its end. The CDFs
// have bounds at 0, at 32768, equal, crowded at either end and random, with counters 0..32; the
// entries after the counter hold values that would change the symbol if taken for bounds.
TEST(Av1Symbol, FixedSizeReadsEqualTheGeneralRead) {
    const auto plain = Av1ReadTable(false, std::make_integer_sequence<int, 15>());
    const auto hot = Av1ReadTable(true, std::make_integer_sequence<int, 15>());
    uint64_t s = 41;
    auto next = [&s] { return Av1ModeRandom(s); };
    std::vector<std::vector<uint8_t>> tiles = {
        std::vector<uint8_t>(500, 0x00), std::vector<uint8_t>(500, 0xFF), std::vector<uint8_t>(3, 0xA7)};
    for (int t = 0; t < 4; ++t) {
        std::vector<uint8_t> tile(900);
        for (uint8_t& b : tile) b = uint8_t(next());
        tiles.push_back(tile);
    }
    std::vector<int> seen(17 * 16, 0);
    constexpr int kEntries = 24;
    for (bool noAdaptation : {false, true})
        for (size_t t = 0; t < tiles.size(); ++t) {
            VAv1SymbolDecoder fast;
            VAv1InitSymbolDecoder(fast, tiles[t].data(), tiles[t].size(), noAdaptation);
            for (int step = 0; step < 1500; ++step) {
                const int n = 2 + step % 15;
                uint16_t cdf[kEntries];
                switch ((step / 15) % 6) {
                case 0: std::fill(cdf, cdf + n - 1, uint16_t(0)); break;
                case 1: std::fill(cdf, cdf + n - 1, uint16_t(32768)); break;
                case 2: std::fill(cdf, cdf + n - 1, uint16_t(1 + next() % 32767)); break;
                case 3:
                    for (int i = 0; i < n - 1; ++i) cdf[i] = uint16_t(i * (1 + next() % 40));
                    break;
                case 4:
                    for (int i = 0; i < n - 1; ++i)
                        cdf[i] = uint16_t(32768 - (n - 1 - i) * (1 + next() % 40));
                    break;
                default:
                    for (int i = 0; i < n - 1; ++i) cdf[i] = uint16_t(next() % 32769);
                    std::sort(cdf, cdf + n - 1);
                    break;
                }
                cdf[n - 1] = 32768;
                cdf[n] = uint16_t(next() % 33);
                for (int i = n + 1; i < kEntries; ++i) cdf[i] = uint16_t(next() % 3 == 0 ? 0 : 32768);
                uint16_t generalCdf[kEntries];
                std::memcpy(generalCdf, cdf, sizeof cdf);
                VAv1SymbolDecoder general = fast;
                const bool inLocals = step % 2 == 1;
                const int count = 1 + int(next() % 4);
                int got[4];
                (inLocals ? hot : plain)[size_t(n)](fast, cdf, count, got);
                for (int i = 0; i < count; ++i) {
                    const int want = Av1GeneralRead(general, generalCdf, n);
                    const std::string where = std::string(inLocals ? "in locals" : "plain") + " adapt " +
                                              std::to_string(!noAdaptation) + " tile " + std::to_string(t) +
                                              " step " + std::to_string(step) + " n " + std::to_string(n) +
                                              " read " + std::to_string(i);
                    ASSERT_EQ(got[i], want) << where;
                    ++seen[size_t(n * 16 + want)];
                }
                const std::string where = "tile " + std::to_string(t) + " step " + std::to_string(step);
                Av1ExpectSameDecoder(fast, general, where);
                ASSERT_EQ(std::vector<uint16_t>(cdf, cdf + kEntries),
                          std::vector<uint16_t>(generalCdf, generalCdf + kEntries))
                    << where;
            }
        }
    for (int n = 2; n <= 16; ++n) {
        EXPECT_GT(seen[size_t(n * 16)], 0) << n;
        EXPECT_GT(seen[size_t(n * 16 + n / 2)], 0) << n;
        EXPECT_GT(seen[size_t(n * 16 + n - 1)], 0) << n;
    }
}

// The flags of a superblock's first decode: the row above counts as decoded over the tile's
// columns (the corner included), the column to the left over the tile's rows, nothing inside,
// and never the unit below the left column's last row. Superblocks of 64 and 128, at a tile's
// right and bottom edges and away from them, luma and subsampled chroma.
TEST(Av1Tile, BlockDecodedFlagsFollowTheTileEdges) {
    auto s = std::make_unique<VAv1DecoderState>();
    struct Case {
        int sbSize4, ssx, ssy, colsLeft, rowsLeft;
    };
    const Case cases[] = {{16, 1, 1, 16, 16}, {16, 1, 1, 5, 3},  {16, 1, 1, 1, 40}, {32, 1, 1, 32, 32},
                          {32, 1, 1, 7, 31},  {32, 0, 0, 40, 2}, {16, 0, 0, 3, 16}, {32, 1, 0, 33, 9}};
    for (const Case& k : cases) {
        s->seq.NumPlanes = 3;
        s->seq.subsampling_x = k.ssx;
        s->seq.subsampling_y = k.ssy;
        const int miRow = 48;
        const int miCol = 64;
        s->MiRowEnd = miRow + k.rowsLeft;
        s->MiColEnd = miCol + k.colsLeft;
        std::memset(s->BlockDecoded, 0xEE, sizeof s->BlockDecoded);
        VAv1ClearBlockDecodedFlags(*s, miRow, miCol, k.sbSize4);
        for (int plane = 0; plane < 3; ++plane) {
            const int ssx = plane ? k.ssx : 0;
            const int ssy = plane ? k.ssy : 0;
            const int cols = std::min(k.sbSize4 >> ssx, 34);
            const int rows = std::min(k.sbSize4 >> ssy, 34);
            const int tileCols = k.colsLeft >> ssx;
            const int tileRows = k.rowsLeft >> ssy;
            for (int y = -1; y <= 34; ++y)
                for (int x = -1; x <= 34; ++x) {
                    int want = 0xEE;  // outside the superblock's area: left alone
                    if (y <= rows && x <= cols) {
                        want = 0;
                        if (y == -1) want = x < tileCols;
                        if (x == -1 && y >= 0) want = y < tileRows && y != (k.sbSize4 >> ssy);
                    }
                    ASSERT_EQ(s->BlockDecoded[plane][y + 1][x + 1], want)
                        << "superblock " << k.sbSize4 << " subsampling " << k.ssx << k.ssy << " tile "
                        << k.colsLeft << "x" << k.rowsLeft << " plane " << plane << " at " << x << "," << y;
                }
        }
    }
}

}  // namespace
