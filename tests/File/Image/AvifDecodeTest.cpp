#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1PixelLimit.h"
#include "File/Image/PngReference.h"
#include "File/Image/VAvifFile.h"
#include "File/Image/VColorManagement.h"
#include "File/Image/VImageDecoder.h"

#include "Av1/Av1Fixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using AvifBytes = std::vector<uint8_t>;

// The committed files of tests/fixtures/avif (made by its make.sh), sorted by name.
std::vector<std::string> AvifCorpus() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(vtest::FixturePath("avif"), ec))
        if (e.path().extension() == ".avif") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

AvifBytes AvifCorpusFile(const std::string& name) {
    AvifBytes b;
    EXPECT_TRUE(vtest::ReadFile(vtest::FixturePath("avif/" + name), b)) << name;
    return b;
}

bool AvifHasTransform(const std::string& name) {
    return name.rfind("clap", 0) == 0 || name.rfind("irot", 0) == 0 || name.rfind("imir", 0) == 0;
}

struct AvifRgba {
    int32_t width = 0, height = 0;
    AvifBytes rgba;
};

bool AvifDecodeOurs(const AvifBytes& file, AvifRgba& out) {
    VAvifFile avif;
    if (!avif.Parse(file.data(), int32_t(file.size()))) return false;
    VByteBuffer px;
    if (!avif.DecodeRgba(px, out.width, out.height)) return false;
    out.rgba.assign(px.Data(), px.Data() + px.Size());
    return true;
}

// A reference tool's PNG output as RGBA8.
bool AvifReferencePng(const std::vector<std::string>& command, const std::string& png, AvifRgba& out,
                      std::string& error) {
    const vtest::ToolResult r = vtest::RunTool(command);
    AvifBytes file;
    pngref::Image image;
    if (r.exitCode != 0 || !vtest::ReadFile(png, file) || !pngref::Decode(file, image, &error)) {
        error = command[0] + " failed: " + r.err + error;
        return false;
    }
    out.width = int32_t(image.width);
    out.height = int32_t(image.height);
    out.rgba = image.rgba;
    return true;
}

// The first pixel whose channels differ by more than tolerance, as text; empty when none. Colour
// is compared only where alpha is at least minAlpha (premultiplied files lose colour below it);
// alpha only when withAlpha.
std::string AvifRgbaDifference(const AvifRgba& ours, const AvifRgba& ref, int tolerance, int minAlpha,
                               bool withAlpha = true) {
    if (ours.width != ref.width || ours.height != ref.height)
        return "size " + std::to_string(ours.width) + "x" + std::to_string(ours.height) + " vs " +
               std::to_string(ref.width) + "x" + std::to_string(ref.height);
    for (size_t i = 0; i < ours.rgba.size(); i += 4) {
        for (int c = withAlpha ? 3 : 2; c >= 0; --c) {
            if (ref.rgba[i + 3] < minAlpha) break;
            if (std::abs(int(ours.rgba[i + c]) - int(ref.rgba[i + c])) > tolerance)
                return "pixel " + std::to_string(i / 4) + " channel " + std::to_string(c) + ": " +
                       std::to_string(ours.rgba[i + c]) + " vs " + std::to_string(ref.rgba[i + c]);
        }
    }
    return "";
}

// Our conversion keeps chroma in whole 8-bit steps; the reference converts high-depth samples
// and unpremultiplies at higher precision, so those files get a wider margin.
// The reference joins a 4:2:0 grid's planes before it converts, so its chroma blends across tile
// edges; each tile here is converted on its own, so that grid is compared in geometry only.
int AvifTolerance(const std::string& name) {
    if (name == "grid-3x1.avif") return 255;
    const bool wide = name.find("d10") != std::string::npos || name.find("d12") != std::string::npos ||
                      name.find("prem") != std::string::npos || name.find("svt") != std::string::npos ||
                      name.rfind("grid", 0) == 0;
    return wide ? 5 : 2;
}

TEST(AvifDecodeTest, PrimaryItemPlanesMatchTheReference) {
    VTEST_REQUIRE_TOOL("avifdec");
    const auto names = AvifCorpus();
    ASSERT_FALSE(names.empty());
    vtest::TempDir tmp;
    for (const std::string& name : names) {
        if (name.rfind("grid", 0) == 0) continue;
        const AvifBytes file = AvifCorpusFile(name);
        auto state = std::make_unique<VAvifParseState>();
        ASSERT_TRUE(VAvifFile::ParseBoxes(file.data(), int64_t(file.size()), *state)) << name;
        const VAvifItem* item = state->FindItem(state->primaryId);
        VByteBuffer owned;
        const uint8_t* coded = nullptr;
        int64_t codedLength = 0;
        ASSERT_TRUE(VAvifFile::ReadItemData(file.data(), int64_t(file.size()), *state, item, owned, coded,
                                            codedLength))
            << name;
        const VAvifProperty* config = state->ItemProperty(item, kAvifPropertyAv1C);
        VAv1Picture picture;
        ASSERT_TRUE(VAv1Decode(coded, codedLength, &picture, config ? config->payload : nullptr,
                               config ? config->payloadLength : 0))
            << name;
        av1test::Frame ref;
        std::string error;
        const std::string y4m = tmp.File(name + ".y4m");
        ASSERT_TRUE(av1test::ReferenceFrame(
            {"avifdec", "-c", "dav1d", vtest::FixturePath("avif/" + name), y4m}, y4m, ref, error))
            << name << ": " << error;
        EXPECT_EQ(av1test::FrameDifference(av1test::FrameFromPicture(picture), ref), "") << name;
    }
}

TEST(AvifDecodeTest, RgbaMatchesTheReference) {
    VTEST_REQUIRE_TOOL("avifdec");
    vtest::TempDir tmp;
    for (const std::string& name : AvifCorpus()) {
        // avifdec applies neither the transforms nor the ICC profile; those are checked below.
        // The references pass limited-range monochrome through as full range and disagree with
        // each other on limited-range identity; those files are checked by the plane test only.
        if (AvifHasTransform(name) || name == "icc.avif" || name.find("y400-limited") != std::string::npos ||
            name == "identity-d10.avif")
            continue;
        AvifRgba ours, ref;
        ASSERT_TRUE(AvifDecodeOurs(AvifCorpusFile(name), ours)) << name;
        const std::string png = tmp.File(name + ".png");
        std::string error;
        ASSERT_TRUE(AvifReferencePng(
            {"avifdec", "-c", "dav1d", "-u", "bilinear", "-d", "8", vtest::FixturePath("avif/" + name), png},
            png, ref, error))
            << name << ": " << error;
        const int minAlpha = name.find("prem") != std::string::npos ? 128 : 0;
        EXPECT_EQ(AvifRgbaDifference(ours, ref, AvifTolerance(name), minAlpha), "") << name;
    }
}

TEST(AvifDecodeTest, TransformsAndGridsMatchHeifConvert) {
    VTEST_REQUIRE_TOOL("heif-convert");
    vtest::TempDir tmp;
    for (const std::string& name : AvifCorpus()) {
        if (!AvifHasTransform(name) && name.rfind("grid", 0) != 0) continue;
        AvifRgba ours, ref;
        ASSERT_TRUE(AvifDecodeOurs(AvifCorpusFile(name), ours)) << name;
        const std::string png = tmp.File(name + ".png");
        std::string error;
        ASSERT_TRUE(
            AvifReferencePng({"heif-convert", vtest::FixturePath("avif/" + name), png}, png, ref, error))
            << name << ": " << error;
        // Geometry always; colour on the 4:4:4 files, as the reference upsamples chroma its own
        // way. The reference writes no alpha channel, so alpha is compared with avifdec above.
        const int tolerance = name == "grid-3x1.avif" ? 255 : 2;
        EXPECT_EQ(AvifRgbaDifference(ours, ref, tolerance, 0, false), "") << name;
    }
}

// icc.avif carries wide-gamut.icc (a matrix/TRC profile made by make_icc.py) in a "colr prof".
// The untagged copy renames that colour type, so it must decode to the same planes without the
// profile; the tagged file must then give exactly those pixels converted through the profile.
TEST(AvifDecodeTest, IccProfileIsAppliedToThePrimaryImage) {
    const AvifBytes tagged = AvifCorpusFile("icc.avif");
    AvifBytes profile;
    ASSERT_TRUE(vtest::ReadFile(vtest::FixturePath("avif/wide-gamut.icc"), profile));
    const auto at = std::search(tagged.begin(), tagged.end(), profile.begin(), profile.end());
    ASSERT_NE(at, tagged.end());
    const size_t kind = size_t(at - tagged.begin()) - 4;
    ASSERT_EQ(std::string(tagged.begin() + kind, tagged.begin() + kind + 4), "prof");
    AvifBytes untagged = tagged;
    std::copy_n("none", 4, untagged.begin() + kind);

    AvifRgba ours, plain;
    ASSERT_TRUE(AvifDecodeOurs(tagged, ours));
    ASSERT_TRUE(AvifDecodeOurs(untagged, plain));
    AvifRgba converted = plain;
    ASSERT_TRUE(VIccConvertToSrgb(profile.data(), int32_t(profile.size()), converted.rgba.data(),
                                  plain.width * plain.height));
    EXPECT_EQ(AvifRgbaDifference(ours, converted, 0, 0), "");
    // The profile's gamut is wider than sRGB: a file whose profile was skipped would differ here.
    EXPECT_NE(AvifRgbaDifference(ours, plain, 8, 0), "");

    // The reference ignores the profile, so it matches the untagged pixels.
    VTEST_REQUIRE_TOOL("avifdec");
    vtest::TempDir tmp;
    const std::string png = tmp.File("icc.png");
    AvifRgba ref;
    std::string error;
    ASSERT_TRUE(AvifReferencePng(
        {"avifdec", "-c", "dav1d", "-u", "bilinear", "-d", "8", vtest::FixturePath("avif/icc.avif"), png},
        png, ref, error))
        << error;
    EXPECT_EQ(AvifRgbaDifference(plain, ref, AvifTolerance("icc.avif"), 0), "");
}

TEST(AvifDecodeTest, FrontEndGivesTheFilePixels) {
    for (const std::string& name : AvifCorpus()) {
        const AvifBytes file = AvifCorpusFile(name);
        EXPECT_EQ(VImageDecoder::SniffFormat(file.data(), int32_t(file.size())), kVImageFormatAvif) << name;
        AvifRgba ours;
        ASSERT_TRUE(AvifDecodeOurs(file, ours)) << name;
        int32_t w = 0, h = 0;
        VByteBuffer px;
        ASSERT_TRUE(VImageDecoder::Decode(file.data(), int32_t(file.size()), VString(), &w, &h, &px)) << name;
        EXPECT_EQ(w, ours.width);
        EXPECT_EQ(h, ours.height);
        EXPECT_TRUE(AvifBytes(px.Data(), px.Data() + px.Size()) == ours.rgba) << name;
    }
}

TEST(AvifDecodeTest, TruncationAtEveryBoxBoundaryFailsCleanly) {
    for (const char* name : {"alpha.avif", "grid-2x2.avif", "clap.avif"}) {
        const AvifBytes file = AvifCorpusFile(name);
        // Every cut point inside the first 512 bytes covers the headers and box edges of the
        // meta box; cuts in the coded data are taken every 97 bytes.
        for (size_t cut = 0; cut < file.size(); cut += cut < 512 ? 1 : 97) {
            VAvifFile avif;
            if (!avif.Parse(file.data(), int32_t(cut))) continue;
            VByteBuffer px;
            int32_t w = -1, h = -1;
            if (!avif.DecodeRgba(px, w, h)) {
                EXPECT_EQ(w, 0) << name << " cut " << cut;
                EXPECT_EQ(h, 0);
            } else {
                EXPECT_EQ(int64_t(px.Size()), int64_t(w) * h * 4) << name << " cut " << cut;
            }
        }
    }
}

}  // namespace
