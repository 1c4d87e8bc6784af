// AV1 in-loop post filters against the reference decoders, stage by stage: every fixture frame
// with only deblocking, without CDEF and without restoration must equal the reference decoder's
// output with the same stages on, sample for sample in every plane; a fault then points to one
// filter. Every picture of the public entry must also equal the output of both reference
// decoders with every filter on and film grain off.
#include "Av1Fixtures.h"
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1FilterTables.h"
#include "File/Image/Av1/VAv1PostFilters.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

struct Av1FilterCapture {
    int frames = 0;
    bool screenContent = false;
    av1test::Frame frame;
};

// The filtered frame as the public entry would hand it out.
void Av1FilterOnFrame(void* context, const VAv1DecoderState& s) {
    auto* c = static_cast<Av1FilterCapture*>(context);
    if (c->frames++) return;
    av1test::Frame& f = c->frame;
    f.planes = s.seq.NumPlanes;
    f.bitDepth = s.seq.BitDepth;
    for (int p = 0; p < f.planes; ++p) {
        const int ssx = p ? s.seq.subsampling_x : 0;
        const int ssy = p ? s.seq.subsampling_y : 0;
        f.width[p] = (s.UpscaledWidth + ssx) >> ssx;
        f.height[p] = (s.FrameHeight + ssy) >> ssy;
        const uint16_t* plane = s.FilteredFrame[p] ? s.FilteredFrame[p] : s.CurrFrame[p];
        f.samples[p].resize(size_t(f.width[p]) * size_t(f.height[p]));
        for (int y = 0; y < f.height[p]; ++y)
            std::memcpy(f.samples[p].data() + size_t(y) * size_t(f.width[p]),
                        plane + int64_t(y) * s.PlaneStride[p], sizeof(uint16_t) * size_t(f.width[p]));
    }
}

// Our first frame of the unit with the given filter stages.
bool Av1FilterDecode(const Bytes& unit, uint8_t stages, Av1FilterCapture& out) {
    VAv1DecodeHooks hooks;
    hooks.context = &out;
    hooks.onFrame = Av1FilterOnFrame;
    hooks.filterStages = stages;
    return VAv1DecodeForTesting(unit.data(), int64_t(unit.size()), nullptr, 0, hooks) && out.frames > 0;
}

bool Av1FilterIsScreenContent(const std::string& dir, const std::string& name) {
    Bytes trace;
    if (!vtest::ReadFile(dir + "/" + name + ".trace", trace)) return false;
    return std::string(trace.begin(), trace.end()).find("\nallow_screen_content_tools 1\n") !=
           std::string::npos;
}

TEST(Av1Filter, EveryStageEqualsTheReferenceDecoders) {
    VTEST_REQUIRE_TOOL("dav1d");
    VTEST_REQUIRE_TOOL("aomdec");
    const std::string dir = vtest::FixturePath("av1");
    const std::vector<std::string> names = av1test::FixtureNames(dir);
    ASSERT_GE(names.size(), 40u) << dir;
    vtest::TempDir tmp;
    const std::string y4m = tmp.File("ref.y4m");
    // Our stages and the reference decoder's selection of the same ones.
    struct Stage {
        uint8_t stages;
        const char* reference;
    };
    const Stage stages[] = {
        {kAv1StageDeblock | kAv1StageSuperres, "deblock"},
        {kAv1StageDeblock | kAv1StageSuperres | kAv1StageRestoration, "nocdef"},
        {kAv1StageDeblock | kAv1StageCdef | kAv1StageSuperres, "norestoration"},
    };
    int compared = 0;
    int pictures = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Screen-content frames are refused until palettes and block copy are decoded.
        if (Av1FilterIsScreenContent(dir, name)) continue;
        const std::string stream = name == "intra_only" ? av1test::FixtureStreamPath(dir, "full_hdr")
                                                        : av1test::FixtureStreamPath(dir, name);
        const Bytes unit = av1test::FirstTemporalUnit(av1test::FixtureStreamPath(dir, name));
        ASSERT_FALSE(unit.empty());
        for (const Stage& stage : stages) {
            SCOPED_TRACE(stage.reference);
            Av1FilterCapture ours;
            ASSERT_TRUE(Av1FilterDecode(unit, stage.stages, ours));
            av1test::Frame ref;
            std::string error;
            ASSERT_TRUE(av1test::ReferenceFrame({"dav1d", "--inloopfilters", stage.reference, "--filmgrain",
                                                 "0", "--limit", "1", "-i", stream, "-o", y4m},
                                                y4m, ref, error))
                << error;
            EXPECT_EQ(av1test::FrameDifference(ours.frame, ref), "");
            ++compared;
        }
        // The public entry: every filter on, against both reference decoders with grain off.
        VAv1Picture picture;
        ASSERT_TRUE(VAv1Decode(unit.data(), int64_t(unit.size()), &picture, nullptr, 0));
        ++pictures;
        const av1test::Frame ours = av1test::FrameFromPicture(picture);
        av1test::Frame ref;
        std::string error;
        ASSERT_TRUE(av1test::ReferenceFrame(
            {"dav1d", "--filmgrain", "0", "--limit", "1", "-i", stream, "-o", y4m}, y4m, ref, error))
            << error;
        EXPECT_EQ(av1test::FrameDifference(ours, ref), "") << "dav1d";
        ASSERT_TRUE(av1test::ReferenceFrame({"aomdec", "--skip-film-grain", "--limit=1", "-o", y4m, stream},
                                            y4m, ref, error))
            << error;
        EXPECT_EQ(av1test::FrameDifference(ours, ref), "") << "aomdec";
    }
    EXPECT_GE(compared, 210);
    EXPECT_GE(pictures, 70);
}

TEST(Av1Filter, TablesMatchPinnedDigestAndStandard) {
    int values = 0;
    const std::string hex = av1test::TableListDigest(vav1::kFilterTableList, values);
    EXPECT_EQ(values, 593);
    // The value scripts/gen_av1_tables.py prints.
    EXPECT_EQ(hex, "0d0d5ea27241f71b1c273fc9fb644748da332a8b1bba42c4399fd6212c233200");
    EXPECT_EQ(vav1::Cdef_Uv_Dir[1][0][7], 6);
    EXPECT_EQ(vav1::Cdef_Directions[7][1][1], -1);
    EXPECT_EQ(vav1::Upscale_Filter[63][7], 0);
    EXPECT_EQ(vav1::Upscale_Filter[63][4], 128);
}

}  // namespace
