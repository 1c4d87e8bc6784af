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

#include <algorithm>
#include <cstring>
#include <utility>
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

// The bits of a byte string, most significant first, and back.
std::vector<uint8_t> Av1FilterBits(const Bytes& bytes, size_t from, size_t to) {
    std::vector<uint8_t> bits;
    for (size_t i = from; i < to; ++i)
        for (int b = 7; b >= 0; --b) bits.push_back(uint8_t((bytes[i] >> b) & 1));
    return bits;
}

std::vector<uint8_t> Av1FilterBitPattern(const std::vector<std::pair<int, int>>& fields) {
    std::vector<uint8_t> bits;
    for (const auto& [value, count] : fields)
        for (int b = count - 1; b >= 0; --b) bits.push_back(uint8_t((value >> b) & 1));
    return bits;
}

// Where the frame OBU's payload starts and ends in a temporal unit (one-byte size fields).
bool Av1FilterFindFrameObu(const Bytes& unit, size_t& start, size_t& end) {
    size_t pos = 0;
    while (pos + 2 <= unit.size()) {
        const int type = (unit[pos] >> 3) & 15;
        size_t at = pos + 1 + ((unit[pos] & 4) ? 1 : 0);
        uint64_t size = 0;
        for (int shift = 0; at < unit.size(); shift += 7) {
            const uint8_t b = unit[at++];
            size |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        if (type == 6) {
            start = at;
            end = at + size_t(size);
            return end <= unit.size();
        }
        pos = at + size_t(size);
    }
    return false;
}

void Av1FilterOnFirstTile(void* context, const VAv1DecoderState&, int tileNum, const uint8_t* tile,
                          uint64_t) {
    if (tileNum == 0) *static_cast<const uint8_t**>(context) = tile;
}

// The unit with the frame header's loop filter rewritten: loop_filter_level[0] set to 0 and, when
// keepDeltas is false, loop_filter_delta_enabled cleared. The header's bits from level[0] to
// loop_filter_delta_update are found by their values; removing the update bit takes one bit of the
// header's byte alignment, so the tile data keeps its place. Empty when the fields are not found
// once.
Bytes Av1FilterCraftLevels(const Bytes& unit, int level, bool keepDeltas) {
    size_t start = 0;
    size_t end = 0;
    if (!Av1FilterFindFrameObu(unit, start, end)) return {};
    const uint8_t* tile = nullptr;
    VAv1DecodeHooks hooks;
    hooks.context = &tile;
    hooks.headersOnly = true;
    hooks.onTile = Av1FilterOnFirstTile;
    if (!VAv1DecodeForTesting(unit.data(), int64_t(unit.size()), nullptr, 0, hooks) || !tile) return {};
    const size_t headerEnd = size_t(tile - unit.data());
    std::vector<uint8_t> bits = Av1FilterBits(unit, start, headerEnd);
    // Levels 0 to 3, sharpness 0, delta enabled, no delta update.
    const std::vector<uint8_t> pattern =
        Av1FilterBitPattern({{level, 6}, {level, 6}, {level, 6}, {level, 6}, {0, 3}, {1, 1}, {0, 1}});
    size_t found = bits.size();
    for (size_t i = 0; i + pattern.size() <= bits.size(); ++i) {
        if (!std::equal(pattern.begin(), pattern.end(), bits.begin() + int64_t(i))) continue;
        if (found != bits.size()) return {};
        found = i;
    }
    if (found == bits.size() || bits.back() != 0) return {};
    std::fill(bits.begin() + int64_t(found), bits.begin() + int64_t(found) + 6, 0);
    if (!keepDeltas) {
        const size_t enabled = found + 27;
        bits[enabled] = 0;
        bits.erase(bits.begin() + int64_t(enabled) + 1);
        bits.push_back(0);
    }
    Bytes out = unit;
    for (size_t i = 0; i < bits.size(); ++i) {
        uint8_t& byte = out[start + i / 8];
        const int shift = 7 - int(i % 8);
        byte = uint8_t((byte & ~(1 << shift)) | (bits[i] << shift));
    }
    return out;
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

// Frame headers rewritten so that loop_filter_level[0] is 0 while [1] is not: vertical luma edges
// still take a level from the intra reference delta or from delta lf, and are left alone only
// without either. The cases where the simplified rule (no vertical luma pass at level 0) would
// differ from the reference decoder.
TEST(Av1Filter, ZeroVerticalLumaLevelFollowsTheAdaptiveStrength) {
    VTEST_REQUIRE_TOOL("dav1d");
    const std::string dir = vtest::FixturePath("av1");
    vtest::TempDir tmp;
    struct Case {
        const char* name;
        int level;
        bool keepDeltas;
    };
    const Case cases[] = {{"photo_cq36", 14, true}, {"photo_cq36", 14, false}, {"deltalf", 9, true}};
    std::vector<av1test::Frame> outputs;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.keepDeltas ? " deltas" : " no deltas"));
        const Bytes unit = av1test::FirstTemporalUnit(av1test::FixtureStreamPath(dir, c.name));
        const Bytes crafted = Av1FilterCraftLevels(unit, c.level, c.keepDeltas);
        ASSERT_FALSE(crafted.empty());
        VAv1Picture picture;
        ASSERT_TRUE(VAv1Decode(crafted.data(), int64_t(crafted.size()), &picture, nullptr, 0));
        const std::string obu = tmp.File("crafted.obu");
        const std::string y4m = tmp.File("crafted.y4m");
        ASSERT_TRUE(vtest::WriteFile(obu, crafted));
        av1test::Frame ref;
        std::string error;
        ASSERT_TRUE(av1test::ReferenceFrame(
            {"dav1d", "--filmgrain", "0", "--limit", "1", "-i", obu, "-o", y4m}, y4m, ref, error))
            << error;
        outputs.push_back(av1test::FrameFromPicture(picture));
        EXPECT_EQ(av1test::FrameDifference(outputs.back(), ref), "");
    }
    // The intra reference delta alone filters the vertical edges.
    EXPECT_NE(av1test::FrameDifference(outputs[0], outputs[1]), "");
}

// The picture of a lossless frame is its reconstruction, even where the sequence enables CDEF;
// with super-resolution it is as wide as the upscaled frame.
TEST(Av1Filter, LosslessAndSuperresPictures) {
    const std::string dir = vtest::FixturePath("av1");
    for (const char* name : {"lossless", "lossless_10_444", "lossless_12_422", "lossless_8_400"}) {
        SCOPED_TRACE(name);
        const Bytes unit = av1test::FirstTemporalUnit(av1test::FixtureStreamPath(dir, name));
        Av1FilterCapture recon;
        ASSERT_TRUE(Av1FilterDecode(unit, 0, recon));
        VAv1Picture picture;
        ASSERT_TRUE(VAv1Decode(unit.data(), int64_t(unit.size()), &picture, nullptr, 0));
        EXPECT_EQ(av1test::FrameDifference(av1test::FrameFromPicture(picture), recon.frame), "");
    }
    const Bytes unit = av1test::FirstTemporalUnit(av1test::FixtureStreamPath(dir, "superres_kf16"));
    VAv1Picture picture;
    ASSERT_TRUE(VAv1Decode(unit.data(), int64_t(unit.size()), &picture, nullptr, 0));
    EXPECT_EQ(picture.width, 100u);
    EXPECT_EQ(picture.PlaneWidth[1], 50u);
}

// A Y4M file of one w x h frame of textured noise, 4:2:0 or 4:4:4, 8 or 10 bits.
std::string Av1FilterNoiseY4m(int w, int h, bool yuv444, int depth) {
    const int cw = yuv444 ? w : (w + 1) / 2;
    const int ch = yuv444 ? h : (h + 1) / 2;
    std::string out = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F30:1 Ip A1:1 C" +
                      (yuv444 ? "444" : "420jpeg") + (depth > 8 ? "p" + std::to_string(depth) : "") +
                      "\nFRAME\n";
    const Bytes noise = vtest::RandomBytes(size_t(w * h + 2 * cw * ch), uint64_t(w * 131 + h));
    size_t n = 0;
    auto put = [&](int v) {
        if (depth > 8) {
            v <<= depth - 8;
            out += char(v & 0xff);
            out += char(v >> 8);
        } else {
            out += char(v);
        }
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) put(((x * 37 + y * 11) ^ (noise[n++] & 63)) & 255);
    for (int i = 0; i < 2 * cw * ch; ++i) put(noise[n++]);
    return out;
}

struct Av1FilterWidths {
    int frameWidth = 0, upscaledWidth = 0, superres = 0;
};

void Av1FilterOnWidths(void* context, const VAv1DecoderState& s) {
    auto* w = static_cast<Av1FilterWidths*>(context);
    w->frameWidth = s.FrameWidth;
    w->upscaledWidth = s.UpscaledWidth;
    w->superres = s.use_superres;
}

// Super-resolution of narrow frames: the coded width is at least min(16, upscaled width), so a
// denominator that would code fewer columns is bounded there. Streams made by the reference
// encoder at each size, decoded sample for sample like both reference decoders.
TEST(Av1Filter, SuperresOfNarrowFramesEqualsTheReferenceDecoders) {
    VTEST_REQUIRE_TOOL("aomenc");
    VTEST_REQUIRE_TOOL("dav1d");
    VTEST_REQUIRE_TOOL("aomdec");
    struct Case {
        int w, h;
        bool yuv444;
        int depth, denom, frameWidth;
    };
    const Case cases[] = {
        {2, 2, false, 8, 16, 2},     // bounded by the upscaled width: no upscaling at all
        {8, 15, true, 8, 14, 8},     // once refused
        {24, 8, false, 8, 16, 16},   // 12 columns raised to 16, then upscaled to 24
        {20, 20, false, 8, 13, 16},  //
        {17, 6, true, 10, 11, 16},   //
        {30, 9, false, 8, 9, 27},    // wide enough for the plain formula
        {40, 8, true, 10, 16, 20},   //
    };
    vtest::TempDir tmp;
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) +
                                  (c.yuv444 ? " 4:4:4" : " 4:2:0") + " " + std::to_string(c.depth) +
                                  "-bit denominator " + std::to_string(c.denom);
        SCOPED_TRACE(label);
        const std::string y4m = tmp.File("in.y4m"), ivf = tmp.File("out.ivf"), ref = tmp.File("ref.y4m");
        ASSERT_TRUE(vtest::WriteFile(y4m, Av1FilterNoiseY4m(c.w, c.h, c.yuv444, c.depth)));
        std::vector<std::string> encode = {"aomenc",
                                           "--limit=1",
                                           "--cpu-used=6",
                                           "--ivf",
                                           "--superres-mode=1",
                                           "--superres-denominator=" + std::to_string(c.denom),
                                           "--superres-kf-denominator=" + std::to_string(c.denom),
                                           "--bit-depth=" + std::to_string(c.depth),
                                           "--input-bit-depth=" + std::to_string(c.depth),
                                           "-o",
                                           ivf,
                                           y4m};
        if (c.yuv444) encode.insert(encode.begin() + 1, "--profile=1");
        const vtest::ToolResult encoded = vtest::RunTool(encode);
        ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
        const Bytes unit = av1test::FirstTemporalUnit(ivf);
        ASSERT_FALSE(unit.empty());
        Av1FilterWidths widths;
        VAv1DecodeHooks hooks;
        hooks.context = &widths;
        hooks.onFrame = Av1FilterOnWidths;
        ASSERT_TRUE(VAv1DecodeForTesting(unit.data(), int64_t(unit.size()), nullptr, 0, hooks));
        EXPECT_EQ(widths.superres, 1);
        EXPECT_EQ(widths.upscaledWidth, c.w);
        EXPECT_EQ(widths.frameWidth, c.frameWidth);
        VAv1Picture picture;
        ASSERT_TRUE(VAv1Decode(unit.data(), int64_t(unit.size()), &picture, nullptr, 0));
        const av1test::Frame ours = av1test::FrameFromPicture(picture);
        av1test::Frame reference;
        std::string error;
        ASSERT_TRUE(av1test::ReferenceFrame(
            {"dav1d", "--filmgrain", "0", "--limit", "1", "-i", ivf, "-o", ref}, ref, reference, error))
            << error;
        EXPECT_EQ(av1test::FrameDifference(ours, reference), "") << "dav1d";
        ASSERT_TRUE(av1test::ReferenceFrame({"aomdec", "--skip-film-grain", "--limit=1", "-o", ref, ivf}, ref,
                                            reference, error))
            << error;
        EXPECT_EQ(av1test::FrameDifference(ours, reference), "") << "aomdec";
    }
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
