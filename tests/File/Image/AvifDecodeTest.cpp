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

AvifBytes Cat(AvifBytes a, const AvifBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
void Append(AvifBytes& a, const AvifBytes& b) { a.insert(a.end(), b.begin(), b.end()); }

// Big-endian appends for the hand-built grid files below.
void AvifPut16(AvifBytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void AvifPut32(AvifBytes& b, uint32_t v) {
    AvifPut16(b, v >> 16);
    AvifPut16(b, v);
}
AvifBytes AvifBox(const char* type, const AvifBytes& body, int version = -1) {
    AvifBytes b;
    AvifPut32(b, uint32_t(8 + (version >= 0 ? 4 : 0) + body.size()));
    b.insert(b.end(), type, type + 4);
    if (version >= 0) AvifPut32(b, uint32_t(version) << 24);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// An encoded side x side 4:4:4 picture (a smooth pattern): its coded bytes and av1C box.
struct AvifTile {
    AvifBytes coded, av1C;
};
AvifTile AvifEncodeTile(const vtest::TempDir& tmp, int side) {
    std::string y4m =
        "YUV4MPEG2 W" + std::to_string(side) + " H" + std::to_string(side) + " F25:1 Ip A1:1 C444\nFRAME\n";
    for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                y4m.push_back(char((x * (3 + plane) + y * (5 + 2 * plane) + 60 * plane) & 255));
    const std::string in = tmp.File("tile.y4m"), out = tmp.File("tile.avif");
    AvifTile tile;
    if (!vtest::WriteFile(in, y4m) || vtest::RunTool({"avifenc", "-s", "10", in, out}).exitCode != 0)
        return tile;
    AvifBytes file;
    if (!vtest::ReadFile(out, file)) return tile;
    auto state = std::make_unique<VAvifParseState>();
    if (!VAvifFile::ParseBoxes(file.data(), int64_t(file.size()), *state)) return tile;
    const VAvifItem* item = state->FindItem(state->primaryId);
    VByteBuffer owned;
    const uint8_t* p = nullptr;
    int64_t n = 0;
    if (!VAvifFile::ReadItemData(file.data(), int64_t(file.size()), *state, item, owned, p, n)) return tile;
    tile.coded.assign(p, p + n);
    // The file's one av1C box, whole.
    const char fourcc[] = {'a', 'v', '1', 'C'};
    const auto at = std::search(file.begin(), file.end(), fourcc, fourcc + 4);
    if (at == file.end() || at - file.begin() < 4) return tile;
    const size_t start = size_t(at - file.begin()) - 4;
    const size_t size = size_t(file[start]) << 24 | size_t(file[start + 1]) << 16 |
                        size_t(file[start + 2]) << 8 | file[start + 3];
    if (size > file.size() - start) return tile;
    tile.av1C.assign(file.begin() + long(start), file.begin() + long(start + size));
    return tile;
}

// A rows x columns grid (item 1) of one tile repeated: items 2... share the coded bytes in mdat.
// Ids are 32-bit (infe 3, iloc 2, ipma 1, iref 1); each "dimg" box lists at most perBox tiles.
AvifBytes AvifGridFile(const AvifTile& tile, int side, int rows, int columns, int perBox) {
    const uint32_t tiles = uint32_t(rows * columns), width = uint32_t(columns * side),
                   height = uint32_t(rows * side);
    AvifBytes iinf, ipma, dimg;
    AvifPut32(iinf, tiles + 1);
    AvifPut32(ipma, tiles + 1);
    for (uint32_t id = 1; id <= tiles + 1; ++id) {
        AvifBytes infe;
        AvifPut32(infe, id);
        AvifPut16(infe, 0);
        infe.insert(infe.end(), id == 1 ? "grid" : "av01", (id == 1 ? "grid" : "av01") + 4);
        infe.push_back(0);
        Append(iinf, AvifBox("infe", infe, 3));
        AvifPut32(ipma, id);
        // Properties: 1 av1C, 2 tile ispe, 3 grid ispe, 4 pixi.
        const AvifBytes assoc = id == 1 ? AvifBytes{2, 0x83, 0x84} : AvifBytes{3, 0x81, 0x82, 0x84};
        ipma.insert(ipma.end(), assoc.begin(), assoc.end());
    }
    AvifBytes refs;
    for (uint32_t first = 0; first < tiles; first += uint32_t(perBox)) {
        const uint32_t n = std::min(tiles - first, uint32_t(perBox));
        AvifBytes b;
        AvifPut32(b, 1);
        AvifPut16(b, n);
        for (uint32_t t = 0; t < n; ++t) AvifPut32(b, 2 + first + t);
        Append(refs, AvifBox("dimg", b));
    }
    AvifBytes grid = {0, 0, uint8_t(rows - 1), uint8_t(columns - 1)};
    AvifPut16(grid, width);
    AvifPut16(grid, height);
    AvifBytes ispeTile, ispeGrid;
    AvifPut32(ispeTile, uint32_t(side));
    AvifPut32(ispeTile, uint32_t(side));
    AvifPut32(ispeGrid, width);
    AvifPut32(ispeGrid, height);
    const AvifBytes ipco = Cat(Cat(tile.av1C, AvifBox("ispe", ispeTile, 0)),
                               Cat(AvifBox("ispe", ispeGrid, 0), AvifBox("pixi", AvifBytes{3, 8, 8, 8}, 0)));
    const AvifBytes ftyp =
        AvifBox("ftyp", AvifBytes{'a', 'v', 'i', 'f', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'm', 'i', 'a', 'f'});
    auto meta = [&](uint32_t mdatOffset) {
        AvifBytes iloc = {0x44, 0x00};
        AvifPut32(iloc, tiles + 1);
        for (uint32_t id = 1; id <= tiles + 1; ++id) {
            AvifPut32(iloc, id);
            AvifPut16(iloc, id == 1 ? 1 : 0);  // the grid in idat, the tiles in mdat
            AvifPut16(iloc, 0);
            AvifPut16(iloc, 1);
            AvifPut32(iloc, id == 1 ? 0 : mdatOffset);
            AvifPut32(iloc, uint32_t(id == 1 ? grid.size() : tile.coded.size()));
        }
        AvifBytes hdlr = {0, 0, 0, 0, 'p', 'i', 'c', 't'};
        hdlr.resize(21, 0);
        AvifBytes pitm;
        AvifPut16(pitm, 1);
        AvifBytes body = Cat(AvifBox("hdlr", hdlr, 0), AvifBox("pitm", pitm, 0));
        body = Cat(body, AvifBox("iinf", iinf, 1));
        body = Cat(body, AvifBox("iloc", iloc, 2));
        body = Cat(body, AvifBox("iprp", Cat(AvifBox("ipco", ipco), AvifBox("ipma", ipma, 1))));
        body = Cat(body, AvifBox("iref", refs, 1));
        body = Cat(body, AvifBox("idat", grid));
        return Cat(ftyp, AvifBox("meta", body, 0));
    };
    const uint32_t mdatOffset = uint32_t(meta(0).size()) + 8;
    return Cat(meta(mdatOffset), AvifBox("mdat", tile.coded));
}

TEST(AvifDecodeTest, GridsOfThousandsOfTiles) {
    VTEST_REQUIRE_TOOL("avifenc");
    vtest::TempDir tmp;
    // 2048 x 2048 of 1,024 tiles of 64 x 64 (the smallest cell the reference takes): as avifdec.
    {
        const AvifTile tile = AvifEncodeTile(tmp, 64);
        ASSERT_FALSE(tile.coded.empty());
        const AvifBytes file = AvifGridFile(tile, 64, 32, 32, 65535);
        AvifRgba ours;
        ASSERT_TRUE(AvifDecodeOurs(file, ours));
        ASSERT_EQ(ours.width, 2048);
        ASSERT_EQ(ours.height, 2048);
        if (vtest::HaveTool("avifdec")) {
            const std::string in = tmp.File("grid64.avif"), png = tmp.File("grid64.png");
            ASSERT_TRUE(vtest::WriteFile(in, file));
            AvifRgba ref;
            std::string error;
            ASSERT_TRUE(
                AvifReferencePng({"avifdec", "-j", "1", "-c", "dav1d", "-d", "8", in, png}, png, ref, error))
                << error;
            EXPECT_EQ(AvifRgbaDifference(ours, ref, 2, 0), "");
        }
    }
    // 4096 x 4096 of 65,536 tiles of 16 x 16, listed in two "dimg" boxes (one counts at most
    // 65,535): each cell is the tile. (The reference refuses cells under 64 x 64, ISO/IEC
    // 23000-22 7.3.11.4.2, which is not a rule of the grid itself.)
    const AvifTile tile = AvifEncodeTile(tmp, 16);
    ASSERT_FALSE(tile.coded.empty());
    AvifRgba one;
    ASSERT_TRUE(AvifDecodeOurs(AvifGridFile(tile, 16, 1, 1, 1), one));
    ASSERT_EQ(one.width, 16);
    AvifRgba ours;
    ASSERT_TRUE(AvifDecodeOurs(AvifGridFile(tile, 16, 256, 256, 32768), ours));
    ASSERT_EQ(ours.width, 4096);
    ASSERT_EQ(ours.height, 4096);
    for (int cell = 0; cell < 65536; cell += 257)
        for (int y = 0; y < 16; ++y) {
            const size_t at = (size_t((cell / 256) * 16 + y) * 4096 + size_t(cell % 256) * 16) * 4;
            ASSERT_TRUE(std::equal(one.rgba.begin() + long(y * 64), one.rgba.begin() + long(y * 64 + 64),
                                   ours.rgba.begin() + long(at)))
                << "cell " << cell << " row " << y;
        }

    // More items than the tables take: refused as over the limit, not taken as a broken tree; one
    // item fewer parses.
    for (const int extra : {0, 1}) {
        AvifBytes iinf, ipma = {0, 0, 0, 1, 0, 1, 1, 0x81};
        AvifPut32(iinf, uint32_t(kAvifMaxItems + extra));
        for (uint32_t id = 1; id <= uint32_t(kAvifMaxItems + extra); ++id) {
            AvifBytes infe;
            AvifPut32(infe, id);
            AvifPut16(infe, 0);
            infe.insert(infe.end(), {'a', 'v', '0', '1', 0});
            Append(iinf, AvifBox("infe", infe, 3));
        }
        AvifBytes ispe, pitm;
        AvifPut32(ispe, 16);
        AvifPut32(ispe, 16);
        AvifPut16(pitm, 1);
        const AvifBytes meta =
            Cat(Cat(AvifBox("pitm", pitm, 0), AvifBox("iinf", iinf, 1)),
                AvifBox("iprp", Cat(AvifBox("ipco", Cat(tile.av1C, AvifBox("ispe", ispe, 0))),
                                    AvifBox("ipma", ipma, 0))));
        const AvifBytes file =
            Cat(Cat(AvifBox("ftyp", AvifBytes{'a', 'v', 'i', 'f', 0, 0, 0, 0}), AvifBox("meta", meta, 0)),
                AvifBox("mdat", tile.coded));
        VAvifFile avif;
        const bool parsed = avif.Parse(file.data(), int32_t(file.size()));
        EXPECT_EQ(parsed, extra == 0);
        if (extra == 1) {
            EXPECT_EQ(avif.ErrorCode(), VFormatFile::kErrorLimit);
            EXPECT_STREQ(avif.ErrorMessage().Data(), "AVIF file lists more items than are supported");
        }
    }
}

}  // namespace
