// What the decoder's pictures hold: only samples it wrote, wherever a plane starts without zeroing.
#include "Av1Fixtures.h"
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1DecoderState.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

// Planes made without zeroing start filled with a marker while one lives.
class Av1PlaneMarker {
public:
    explicit Av1PlaneMarker(uint16_t value) { VAv1SetPlaneMarkerForTesting(value); }
    ~Av1PlaneMarker() { VAv1SetPlaneMarkerForTesting(-1); }
    Av1PlaneMarker(const Av1PlaneMarker&) = delete;
    Av1PlaneMarker& operator=(const Av1PlaneMarker&) = delete;
};

// The input decoded from planes that start as marker: every sample of the picture's planes,
// padding included; empty when the decode fails.
std::vector<uint16_t> Av1DecodeOver(uint16_t marker, const Bytes& input) {
    const Av1PlaneMarker fill(marker);
    // The fuzz target's layout: a length byte, that many bytes of configuration OBUs, the item.
    const size_t configLength = std::min<size_t>(input[0], input.size() - 2);
    VAv1Picture picture;
    if (!VAv1Decode(input.data() + 1 + configLength, int64_t(input.size() - 1 - configLength), &picture,
                    configLength ? input.data() + 1 : nullptr, int64_t(configLength)))
        return {};
    std::vector<uint16_t> samples;
    for (const VByteBuffer& plane : picture.planes) {
        const size_t at = samples.size();
        samples.resize(at + size_t(plane.Size()) / 2);
        if (plane.Size()) std::memcpy(samples.data() + at, plane.Data(), size_t(plane.Size()) / 2 * 2);
    }
    return samples;
}

// Every fixture frame (all filters: CDEF, restoration, superres, block copy, 8 to 12 bits) and
// every fuzz seed (damaged and unusual streams), decoded from planes left unzeroed that start as
// 0 and again as 0xffff (above every depth's largest sample). A picture that holds a sample the
// decoder never wrote (in the frame or in the padding past it) shows 0xffff; one made with a
// sample read before it was written differs between the two.
TEST(Av1FrameBuffers, PicturesHoldOnlySamplesTheDecoderWrote) {
    std::vector<std::pair<std::string, Bytes>> inputs;  // name, then [config length, config, item]
    const std::string dir = vtest::FixturePath("av1");
    for (const std::string& name : av1test::FixtureNames(dir)) {
        Bytes unit = av1test::FirstTemporalUnit(av1test::FixtureStreamPath(dir, name));
        ASSERT_FALSE(unit.empty()) << name;
        unit.insert(unit.begin(), 0);
        inputs.emplace_back(name, unit);
    }
    ASSERT_GE(inputs.size(), 40u) << dir;
    const std::filesystem::path seeds = std::string(VELMOR_SOURCE_DIR) + "/fuzz/corpus/av1";
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
        Bytes seed;
        ASSERT_TRUE(vtest::ReadFile(entry.path().string(), seed));
        if (seed.size() >= 2) inputs.emplace_back(entry.path().filename().string(), seed);
    }
    int decoded = 0;
    for (const auto& [name, input] : inputs) {
        const std::vector<uint16_t> overOnes = Av1DecodeOver(0xffff, input);
        const std::vector<uint16_t> overZeros = Av1DecodeOver(0, input);
        ASSERT_EQ(overOnes.empty(), overZeros.empty()) << name;
        if (overOnes.empty()) continue;
        ++decoded;
        EXPECT_EQ(std::count(overOnes.begin(), overOnes.end(), uint16_t(0xffff)), 0) << name;
        EXPECT_TRUE(overOnes == overZeros) << name;
    }
    EXPECT_GE(decoded, 150);
}

// What the decode leaves unwritten is zeroed when the frame's planes are made: everything of
// CurrFrame outside the MI area, and with intra block copy (whose vectors out of range read
// samples not decoded yet) the whole plane; the MI area itself is left to the decode.
TEST(Av1FrameBuffers, CurrentFrameIsZeroedWhereTheDecodeLeavesItUnwritten) {
    const Av1PlaneMarker fill(0xffff);
    for (int intraBc : {0, 1}) {
        auto s = std::make_unique<VAv1DecoderState>();
        s->seq.NumPlanes = 3;
        s->seq.subsampling_x = s->seq.subsampling_y = 1;
        s->UpscaledWidth = s->FrameWidth = 197;
        s->FrameHeight = 117;
        s->MiCols = 50;
        s->MiRows = 30;
        s->allow_intrabc = uint8_t(intraBc);
        s->allow_screen_content_tools = uint8_t(intraBc);
        ASSERT_TRUE(VAv1AllocFrameBuffers(*s));
        for (int p = 0; p < 3; ++p) {
            const int sub = p ? 1 : 0;
            const int64_t areaW = (4 * s->MiCols + sub) >> sub;
            const int64_t areaH = (4 * s->MiRows + sub) >> sub;
            ASSERT_GT(s->PlaneStride[p], areaW);
            ASSERT_GT(s->PlaneAllocHeight[p], areaH);
            int64_t wrong = 0;
            for (int64_t y = 0; y < s->PlaneAllocHeight[p]; ++y) {
                for (int64_t x = 0; x < s->PlaneStride[p]; ++x) {
                    const uint16_t expected = !intraBc && x < areaW && y < areaH ? 0xffff : 0;
                    wrong += s->CurrFrame[p][y * s->PlaneStride[p] + x] != expected;
                }
            }
            EXPECT_EQ(wrong, 0) << "plane " << p << " intra block copy " << intraBc;
        }
        VAv1FreeFrameBuffers(*s);
    }
}

}  // namespace
