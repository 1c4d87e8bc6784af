// The AV1 tile walk on real streams: every tile of every fixture stream is read to its end, and
// the end is where the symbol decoder's exit puts it (the trailing one bit at the computed
// position, zero padding to the tile's end, no more than 14 bits read past it). A parse that
// loses step anywhere in mode info, transform sizes or coefficients cannot end there. Also the
// context resets of the walk on a real frame's arrays.
#include "Av1Fixtures.h"
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1Residual.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"
#include "File/Image/Av1/VAv1Tile.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using vtest::Bytes;

struct Av1TileExits {
    const uint8_t* tile = nullptr;
    uint64_t size = 0;
    int tiles = 0;
    int frames = 0;
    int expectedTiles = 0;
    std::vector<std::string> faults;
};

int Av1TileBit(const uint8_t* data, uint64_t size, uint64_t pos) {
    return pos / 8 < size ? (data[pos / 8] >> (7 - pos % 8)) & 1 : 0;
}

// The exit process's checks on the decoder as the last block left it.
void Av1TileCheckExit(void* context, const VAv1DecoderState&, int tileNum, const VAv1SymbolDecoder& d) {
    auto* x = static_cast<Av1TileExits*>(context);
    ++x->tiles;
    const std::string at = "tile " + std::to_string(tileNum) + ": ";
    const int64_t maxBits = VAv1SymbolMaxBits(d);
    if (maxBits < -14) {
        x->faults.push_back(at + "read " + std::to_string(-maxBits) + " bits past the end");
        return;
    }
    const int64_t back = maxBits + 15 < 15 ? maxBits + 15 : 15;
    const uint64_t reached = VAv1SymbolBitPosition(d);
    const uint64_t trailing = reached - uint64_t(back);
    const uint64_t paddingEnd = reached + uint64_t(maxBits > 0 ? maxBits : 0);
    if (paddingEnd != d.bitEnd) x->faults.push_back(at + "padding does not end at the tile's end");
    if (Av1TileBit(x->tile, x->size, trailing) != 1) x->faults.push_back(at + "no trailing one bit");
    for (uint64_t p = trailing + 1; p < paddingEnd; ++p) {
        if (Av1TileBit(x->tile, x->size, p)) {
            x->faults.push_back(at + "a one bit in the padding");
            break;
        }
    }
}

// Whether the reference parser's trace shows the flag set.
bool Av1TileTraceFlag(const std::string& tracePath, const std::string& flag) {
    Bytes text;
    if (!vtest::ReadFile(tracePath, text)) return false;
    const std::string s(text.begin(), text.end());
    return s.find("\n" + flag + " 1\n") != std::string::npos;
}

TEST(Av1Tile, EveryFixtureTileEndsWhereTheExitPutsIt) {
    const std::string dir = vtest::FixturePath("av1");
    const std::vector<std::string> names = av1test::FixtureNames(dir);
    ASSERT_GE(names.size(), 40u) << dir;
    int decoded = 0;
    int screenContent = 0;
    int intraBc = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Bytes unit = av1test::FirstTemporalUnit(av1test::FixtureStreamPath(dir, name));
        ASSERT_FALSE(unit.empty());
        Av1TileExits exits;
        VAv1DecodeHooks h;
        h.context = &exits;
        h.onTile = [](void* c, const VAv1DecoderState&, int, const uint8_t* tile, uint64_t size) {
            static_cast<Av1TileExits*>(c)->tile = tile;
            static_cast<Av1TileExits*>(c)->size = size;
        };
        h.onTileDone = Av1TileCheckExit;
        h.onFrame = [](void* c, const VAv1DecoderState& s) {
            static_cast<Av1TileExits*>(c)->frames++;
            static_cast<Av1TileExits*>(c)->expectedTiles = s.TileCols * s.TileRows;
        };
        const bool walked = VAv1DecodeForTesting(unit.data(), int64_t(unit.size()), nullptr, 0, h);
        const std::string tracePath = dir + "/" + name + ".trace";
        if (Av1TileTraceFlag(tracePath, "allow_screen_content_tools")) ++screenContent;
        if (Av1TileTraceFlag(tracePath, "allow_intrabc")) ++intraBc;
        ++decoded;
        EXPECT_TRUE(walked);
        EXPECT_EQ(exits.frames, 1);
        EXPECT_EQ(exits.tiles, exits.expectedTiles);
        for (const std::string& fault : exits.faults) ADD_FAILURE() << fault;
    }
    EXPECT_GE(decoded, 40);
    // Palette and intra block copy frames: their colour index maps and vectors must end where
    // each tile's exit puts it.
    EXPECT_GE(screenContent, 7);
    EXPECT_GE(intraBc, 5);
}

// Damaged tiles: every prefix of a real tile and every single-byte change of it decodes without
// reading outside the tile's bytes (the sanitizers watch), and is refused or read to an end.
TEST(Av1Tile, DamagedTilesStayInsideTheirBytes) {
    const Bytes unit = av1test::FirstTemporalUnit(vtest::FixturePath("av1/cdef_on.ivf"));
    ASSERT_FALSE(unit.empty());
    VAv1DecodeHooks h;
    for (size_t cut = 1; cut < unit.size(); cut += 7) {
        Bytes part(unit.begin(), unit.begin() + long(cut));
        (void)VAv1DecodeForTesting(part.data(), int64_t(part.size()), nullptr, 0, h);
    }
    for (size_t at = 0; at < unit.size(); at += 3) {
        Bytes changed = unit;
        changed[at] ^= 0x5a;
        (void)VAv1DecodeForTesting(changed.data(), int64_t(changed.size()), nullptr, 0, h);
    }
}

// The walk's resets on a real frame's arrays: above contexts of one tile column only, left
// contexts of one tile row only, and the block-decoded border of a superblock.
TEST(Av1Tile, ContextResetsStayInTheirTile) {
    struct Capture {
        bool done = false;
    } capture;
    // Two tile columns of a 256-wide frame: the second tile's above reset leaves the first's.
    const Bytes unit = av1test::FirstTemporalUnit(vtest::FixturePath("av1/tiles_c1_r1.ivf"));
    ASSERT_FALSE(unit.empty());
    VAv1DecodeHooks h;
    h.context = &capture;
    h.onTileDone = [](void* c, const VAv1DecoderState& cs, int tileNum, const VAv1SymbolDecoder&) {
        auto* cap = static_cast<Capture*>(c);
        if (tileNum != 1 || cap->done) return;
        cap->done = true;
        VAv1DecoderState& s = const_cast<VAv1DecoderState&>(cs);
        const int planes = s.seq.NumPlanes;
        for (int p = 0; p < planes; ++p) {
            std::memset(s.AboveLevelContext[p], 9, size_t(s.MiStride));
            std::memset(s.LeftLevelContext[p], 9, size_t(s.MiRowsAlloc));
        }
        VAv1ClearAboveContext(s);
        VAv1ClearLeftContext(s);
        for (int p = 0; p < planes; ++p) {
            const int ssx = p ? s.seq.subsampling_x : 0;
            const int ssy = p ? s.seq.subsampling_y : 0;
            for (int x = 0; x < s.MiStride; ++x) {
                const bool inside = x >= (s.MiColStart >> ssx) && x < (s.MiColEnd >> ssx);
                EXPECT_EQ(s.AboveLevelContext[p][x], inside ? 0 : 9) << "plane " << p << " column " << x;
            }
            for (int y = 0; y < s.MiRowsAlloc; ++y) {
                const bool inside = y >= (s.MiRowStart >> ssy) && y < (s.MiRowEnd >> ssy);
                EXPECT_EQ(s.LeftLevelContext[p][y], inside ? 0 : 9) << "plane " << p << " row " << y;
            }
        }
        // The second tile's first superblock: the row above and the column to the left count as
        // decoded as far as the tile reaches; the corner below the left column never does.
        VAv1ClearBlockDecodedFlags(s, s.MiRowStart, s.MiColStart, 16);
        EXPECT_EQ(VAv1BlockDecodedAt(s, 0, -1, 0), 1);
        EXPECT_EQ(VAv1BlockDecodedAt(s, 0, -1, 15), 1);
        EXPECT_EQ(VAv1BlockDecodedAt(s, 0, 0, -1), 1);
        EXPECT_EQ(VAv1BlockDecodedAt(s, 0, 16, -1), 0);
        EXPECT_EQ(VAv1BlockDecodedAt(s, 0, 0, 0), 0);
        EXPECT_EQ(VAv1BlockDecodedAt(s, 0, 40, 0), 0);
    };
    EXPECT_TRUE(VAv1DecodeForTesting(unit.data(), int64_t(unit.size()), nullptr, 0, h));
    EXPECT_TRUE(capture.done);
}

// Sets the tile thread count for one scope and puts back the automatic choice after it.
struct Av1TileThreads {
    explicit Av1TileThreads(int n) { VAv1SetTileThreadsForTesting(n); }
    ~Av1TileThreads() { VAv1SetTileThreadsForTesting(0); }
};

// The decode of a unit with the given tile thread count: whether it succeeded, and the frame.
std::pair<bool, av1test::Frame> Av1DecodeWithTileThreads(const Bytes& unit, int threads) {
    Av1TileThreads scope(threads);
    VAv1Picture picture;
    const bool ok = VAv1Decode(unit.data(), int64_t(unit.size()), &picture, nullptr, 0);
    return {ok, ok ? av1test::FrameFromPicture(picture) : av1test::Frame()};
}

// Tiles decoded side by side (two, three and eight threads, so that threads take uneven shares)
// give the frame of the tiles decoded in order, which the reference comparisons pin; damaged
// streams are refused, or decode to the same frame, either way.
TEST(Av1Tile, ThreadedTilesEqualTheTilesInOrder) {
    const std::string dir = vtest::FixturePath("av1");
    int compared = 0;
    for (const std::string& name : av1test::FixtureNames(dir)) {
        if (name.find("tile") == std::string::npos) continue;
        SCOPED_TRACE(name);
        const Bytes unit = av1test::FirstTemporalUnit(av1test::FixtureStreamPath(dir, name));
        ASSERT_FALSE(unit.empty());
        const auto inOrder = Av1DecodeWithTileThreads(unit, 1);
        ASSERT_TRUE(inOrder.first);
        for (int threads : {2, 3, 8}) {
            const auto threaded = Av1DecodeWithTileThreads(unit, threads);
            ASSERT_TRUE(threaded.first) << threads << " threads";
            EXPECT_EQ(av1test::FrameDifference(threaded.second, inOrder.second), "") << threads << " threads";
        }
        for (size_t at = unit.size() / 3; at < unit.size(); at += unit.size() / 5) {
            Bytes changed = unit;
            changed[at] ^= 0x5a;
            const auto damagedInOrder = Av1DecodeWithTileThreads(changed, 1);
            const auto damagedThreaded = Av1DecodeWithTileThreads(changed, 4);
            ASSERT_EQ(damagedThreaded.first, damagedInOrder.first) << "byte " << at;
            if (damagedInOrder.first) {
                EXPECT_EQ(av1test::FrameDifference(damagedThreaded.second, damagedInOrder.second), "");
            }
        }
        for (size_t cut : {unit.size() / 2, unit.size() - 1}) {
            const Bytes part(unit.begin(), unit.begin() + long(cut));
            EXPECT_EQ(Av1DecodeWithTileThreads(part, 4).first, Av1DecodeWithTileThreads(part, 1).first)
                << "cut at " << cut;
        }
        ++compared;
    }
    EXPECT_GE(compared, 8);
}

}  // namespace
