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
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

// Planes made without zeroing start as this marker (above every depth's largest sample) while
// one lives.
class Av1PlaneMarker {
public:
    static constexpr uint16_t kValue = 0xa5a5;
    Av1PlaneMarker() { VAv1SetPlaneMarkerForTesting(kValue); }
    ~Av1PlaneMarker() { VAv1SetPlaneMarkerForTesting(0); }
    Av1PlaneMarker(const Av1PlaneMarker&) = delete;
    Av1PlaneMarker& operator=(const Av1PlaneMarker&) = delete;
};

// Marker samples anywhere in the picture's planes, padding included.
size_t Av1MarkedSamples(const VAv1Picture& picture) {
    size_t marked = 0;
    for (const VByteBuffer& plane : picture.planes) {
        const size_t count = size_t(plane.Size()) / 2;
        for (size_t i = 0; i < count; ++i) {
            uint16_t v;
            std::memcpy(&v, plane.Data() + 2 * i, 2);
            marked += v == Av1PlaneMarker::kValue;
        }
    }
    return marked;
}

// Every fixture frame (all filters: CDEF, restoration, superres, block copy, 8 to 12 bits) and
// every decodable fuzz seed (damaged and unusual streams) with unzeroed planes filled with the
// marker: no picture may hold a marker sample, whether in the frame or in the padding past it.
TEST(Av1FrameBuffers, PicturesHoldOnlySamplesTheDecoderWrote) {
    const Av1PlaneMarker marker;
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
        // The fuzz target's layout: a length byte, that many bytes of configuration OBUs, the item.
        const size_t configLength = std::min<size_t>(input[0], input.size() - 2);
        VAv1Picture picture;
        if (!VAv1Decode(input.data() + 1 + configLength, int64_t(input.size() - 1 - configLength), &picture,
                        configLength ? input.data() + 1 : nullptr, int64_t(configLength)))
            continue;
        ++decoded;
        EXPECT_EQ(Av1MarkedSamples(picture), 0u) << name;
    }
    EXPECT_GE(decoded, 150);
}

}  // namespace
