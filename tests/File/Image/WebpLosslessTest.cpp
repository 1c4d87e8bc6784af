// The lossless WebP decoder and the alpha-plane decoder against libwebp: images encoded in memory
// at every lossless preset, with exact and near-lossless coding, and the command-line encoder's
// files in tests/fixtures/webp. Every payload must decode to the same bytes as WebPDecodeRGBA.
#include "File/Image/VPngFile.h"
#include "File/Image/VRiff.h"
#include "File/Image/VWebpFile.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

struct WlImage {
    std::string name;
    int32_t width = 0;
    int32_t height = 0;
    Bytes rgba;
};

struct WlOptions {
    int preset = 6;
    bool exact = false;
    int nearLossless = 100;  // 100 is off
};

// A palette image of the given number of colours (random ARGB, some translucent) laid out in
// short runs, so that colour indexing packs as many pixels per byte as the count allows.
WlImage WlPaletteImage(int32_t colours, int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> table(static_cast<size_t>(colours));
    for (uint32_t& c : table) c = rng() | (rng() % 3 == 0 ? 0u : 0xFF000000u);
    WlImage img{"palette" + std::to_string(colours) + "_" + std::to_string(width) + "x" +
                    std::to_string(height),
                width,
                height,
                {}};
    img.rgba.resize(size_t(width) * size_t(height) * 4);
    uint32_t index = 0;
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
        if (rng() % 4 == 0) index = rng() % uint32_t(colours);
        const uint32_t c = table[index];
        img.rgba[4 * i] = uint8_t(c >> 16);
        img.rgba[4 * i + 1] = uint8_t(c >> 8);
        img.rgba[4 * i + 2] = uint8_t(c);
        img.rgba[4 * i + 3] = uint8_t(c >> 24);
    }
    return img;
}

// Smooth gradients with noise and a translucent band: what predictors, the colour transform, the
// colour cache and meta prefix codes are made for.
WlImage WlPhotoImage(int32_t width, int32_t height, uint32_t seed, bool alpha) {
    std::mt19937 rng(seed);
    WlImage img{"photo_" + std::to_string(width) + "x" + std::to_string(height), width, height, {}};
    img.rgba.resize(size_t(width) * size_t(height) * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &img.rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
            const int n = int(rng() % 9) - 4;
            p[0] = uint8_t(x * 255 / std::max(1, width - 1) + n);
            p[1] = uint8_t(y * 255 / std::max(1, height - 1) - n);
            p[2] = uint8_t((x ^ y) + (x * y) / 64 + n);
            p[3] = alpha && (x / 4 + y / 4) % 3 == 0 ? uint8_t(x * 7 + y + n) : 255;
        }
    return img;
}

Bytes WlEncode(const WlImage& img, const WebPConfig& config) {
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return {};
    pic.use_argb = 1;
    pic.width = img.width;
    pic.height = img.height;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    Bytes out;
    if (WebPPictureImportRGBA(&pic, img.rgba.data(), img.width * 4)) {
        pic.writer = WebPMemoryWrite;
        pic.custom_ptr = &writer;
        if (WebPEncode(&config, &pic)) out.assign(writer.mem, writer.mem + writer.size);
    }
    WebPPictureFree(&pic);
    WebPMemoryWriterClear(&writer);
    return out;
}

Bytes WlEncodeLossless(const WlImage& img, const WlOptions& o) {
    WebPConfig config;
    if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, o.preset)) return {};
    config.exact = o.exact ? 1 : 0;
    config.near_lossless = o.nearLossless;
    return WlEncode(img, config);
}

Bytes WlPayload(const Bytes& file, const char* fourCC) {
    VRiffChunk c;
    if (!VRiffFindChunk(file.data(), int32_t(file.size()), fourCC, &c)) return {};
    return Bytes(file.begin() + c.payloadOffset, file.begin() + c.payloadOffset + c.payloadSize);
}

// libwebp's RGBA for a whole file; empty when it refuses.
Bytes WlReference(const Bytes& file, int& width, int& height) {
    uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), &width, &height);
    if (!rgba) return {};
    Bytes out(rgba, rgba + size_t(width) * size_t(height) * 4);
    WebPFree(rgba);
    return out;
}

// The "VP8L" payload of the file decodes through DecodeVp8l to libwebp's pixels.
void WlExpectLosslessMatches(const Bytes& file, const std::string& what) {
    SCOPED_TRACE(what);
    const Bytes payload = WlPayload(file, "VP8L");
    ASSERT_FALSE(payload.empty());
    int refWidth = 0, refHeight = 0;
    const Bytes ref = WlReference(file, refWidth, refHeight);
    ASSERT_FALSE(ref.empty());
    VByteBuffer pixels;
    int32_t width = 0, height = 0;
    ASSERT_TRUE(VWebpFile::DecodeVp8l(payload.data(), int32_t(payload.size()), pixels, width, height));
    EXPECT_EQ(width, refWidth);
    EXPECT_EQ(height, refHeight);
    EXPECT_TRUE(vtest::ToBytes(pixels) == ref);
}

// The "ALPH" payload of a lossy file decodes at the VP8 frame size to libwebp's alpha channel.
void WlExpectAlphaMatches(const Bytes& file, const std::string& what) {
    SCOPED_TRACE(what);
    const Bytes alph = WlPayload(file, "ALPH");
    const Bytes vp8 = WlPayload(file, "VP8 ");
    ASSERT_FALSE(alph.empty());
    ASSERT_GE(vp8.size(), 10u);
    const int32_t width = (vp8[6] | vp8[7] << 8) & 0x3FFF;
    const int32_t height = (vp8[8] | vp8[9] << 8) & 0x3FFF;
    int refWidth = 0, refHeight = 0;
    const Bytes ref = WlReference(file, refWidth, refHeight);
    ASSERT_EQ(refWidth, width);
    ASSERT_EQ(refHeight, height);
    Bytes rgba(size_t(width) * size_t(height) * 4, 0x11);
    ASSERT_TRUE(VWebpFile::DecodeAlpha(alph.data(), int32_t(alph.size()), width, height, rgba.data()));
    size_t mismatches = 0;
    for (size_t i = 3; i < rgba.size(); i += 4) mismatches += rgba[i] != ref[i];
    EXPECT_EQ(mismatches, 0u);
}

std::vector<WlImage> WlPaletteSpread() {
    std::vector<WlImage> images;
    const int32_t sizes[][2] = {{1, 1}, {1, 23}, {23, 1}, {257, 131}};
    uint32_t seed = 1;
    for (int32_t colours : {2, 4, 16, 17, 256})
        for (const auto& s : sizes) images.push_back(WlPaletteImage(colours, s[0], s[1], seed++));
    return images;
}

std::vector<WlImage> WlPngSuiteImages() {
    std::vector<WlImage> images;
    const std::string dir = vtest::SharedPath("corpus/png/pngsuite");
    if (dir.empty()) return images;
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        Bytes file;
        if (!vtest::ReadFile(dir + "/" + n, file)) continue;
        VPngFile png;
        if (!png.Parse(file.data(), int32_t(file.size()))) continue;
        const VByteBuffer rgba = png.ToRgba();
        if (rgba.IsEmpty()) continue;
        WlImage img{n, png.Width(), png.Height(), vtest::ToBytes(rgba)};
        images.push_back(img);
    }
    return images;
}

WlOptions WlSpreadOptions(size_t i) {
    // Every preset, exact coding and near-lossless coding occur across a spread of images.
    WlOptions o;
    o.preset = int(i % 10);
    o.exact = i % 3 == 1;
    o.nearLossless = i % 3 == 2 ? 60 : 100;
    return o;
}

std::string WlDescribe(const WlImage& img, const WlOptions& o) {
    return img.name + " preset " + std::to_string(o.preset) + (o.exact ? " exact" : "") +
           (o.nearLossless < 100 ? " near_lossless" : "");
}

void WlCheckLossless(const WlImage& img, const WlOptions& o) {
    const Bytes file = WlEncodeLossless(img, o);
    ASSERT_FALSE(file.empty()) << WlDescribe(img, o);
    WlExpectLosslessMatches(file, WlDescribe(img, o));
}

TEST(WebpLossless, PaletteImagesMatchLibwebp) {
    const std::vector<WlImage> images = WlPaletteSpread();
    for (size_t i = 0; i < images.size(); ++i) WlCheckLossless(images[i], WlSpreadOptions(i));
}

TEST(WebpLossless, PhotoImagesMatchLibwebp) {
    const std::vector<WlImage> small = {WlPhotoImage(1, 1, 1, true), WlPhotoImage(1, 40, 2, false),
                                        WlPhotoImage(40, 1, 3, true), WlPhotoImage(257, 131, 4, true)};
    for (size_t i = 0; i < small.size(); ++i)
        for (size_t k = 0; k < 3; ++k) {
            // Counted down so that the slow top presets fall on the small images.
            WlCheckLossless(small[i], WlSpreadOptions(11 - (i * 3 + k)));
        }
}

TEST(WebpLossless, PngSuiteMatchesLibwebp) {
    VTEST_REQUIRE_SHARED(dir, "corpus/png/pngsuite");
    const std::vector<WlImage> images = WlPngSuiteImages();
    ASSERT_FALSE(images.empty());
    for (size_t i = 0; i < images.size(); ++i) WlCheckLossless(images[i], WlSpreadOptions(i));
}

TEST(WebpAlpha, AlphaPlanesMatchLibwebp) {
    const std::vector<WlImage> images = {WlPhotoImage(1, 1, 5, true), WlPhotoImage(7, 5, 6, true),
                                         WlPhotoImage(257, 131, 8, true), WlPaletteImage(17, 33, 20, 9)};
    for (const WlImage& img : images)
        for (int compression = 0; compression <= 1; ++compression)
            for (int filtering = 0; filtering <= 2; ++filtering)
                for (int quality : {100, 50}) {
                    WebPConfig config;
                    ASSERT_TRUE(WebPConfigInit(&config));
                    config.quality = 70;
                    config.alpha_compression = compression;
                    config.alpha_filtering = filtering;
                    config.alpha_quality = quality;
                    const Bytes file = WlEncode(img, config);
                    ASSERT_FALSE(file.empty());
                    WlExpectAlphaMatches(file, img.name + " compression " + std::to_string(compression) +
                                                   " filtering " + std::to_string(filtering) + " quality " +
                                                   std::to_string(quality));
                }
}

const char* const kWlLosslessFixtures[] = {"photo-lossless.webp", "palette-lossless.webp",
                                           "near-lossless.webp"};
const char* const kWlAlphaFixtures[] = {"alpha-lossy.webp", "alpha-raw.webp"};

Bytes WlFixture(const char* name) {
    Bytes b;
    EXPECT_TRUE(vtest::ReadFile(vtest::FixturePath(std::string("webp/") + name), b)) << name;
    return b;
}

TEST(WebpLossless, EncoderToolFilesMatchLibwebp) {
    for (const char* name : kWlLosslessFixtures) WlExpectLosslessMatches(WlFixture(name), name);
    for (const char* name : kWlAlphaFixtures) WlExpectAlphaMatches(WlFixture(name), name);
}

// Truncations at a stride and every single bit flip of one payload: never a crash or a read
// outside the buffer (ASan); a cut that loses more than the last few bytes always fails.
void WlDamagePayload(const Bytes& payload, bool alpha, int32_t width, int32_t height, size_t stride) {
    Bytes rgba(size_t(width) * size_t(height) * 4, 0);
    const auto decode = [&](const Bytes& data) {
        if (alpha)
            return VWebpFile::DecodeAlpha(data.data(), int32_t(data.size()), width, height, rgba.data());
        VByteBuffer pixels;
        int32_t w = 0, h = 0;
        return VWebpFile::DecodeVp8l(data.data(), int32_t(data.size()), pixels, w, h);
    };
    for (size_t cut = 0; cut < payload.size(); cut += stride) {
        const Bytes part(payload.begin(), payload.begin() + std::ptrdiff_t(cut));
        const bool ok = decode(part);
        // Bits read past the end of the data count as zero; only the end-of-data checks after each
        // green symbol catch a cut, so the last few bytes may go unnoticed.
        if (cut + 8 < payload.size()) {
            EXPECT_FALSE(ok) << "cut at " << cut;
        }
    }
    Bytes flipped = payload;
    for (size_t bit = 0; bit < payload.size() * 8; ++bit) {
        flipped[bit / 8] ^= uint8_t(1u << (bit % 8));
        (void)decode(flipped);
        flipped[bit / 8] ^= uint8_t(1u << (bit % 8));
    }
}

void WlDamageFile(const Bytes& file, size_t stride) {
    const Bytes lossless = WlPayload(file, "VP8L");
    if (!lossless.empty()) {
        WlDamagePayload(lossless, false, 0, 0, stride);
        return;
    }
    const Bytes alph = WlPayload(file, "ALPH");
    const Bytes vp8 = WlPayload(file, "VP8 ");
    ASSERT_FALSE(alph.empty());
    ASSERT_GE(vp8.size(), 10u);
    WlDamagePayload(alph, true, (vp8[6] | vp8[7] << 8) & 0x3FFF, (vp8[8] | vp8[9] << 8) & 0x3FFF, stride);
}

TEST(WebpLossless, TruncatedAndFlippedFixturesAreSafe) {
    for (const char* name : kWlLosslessFixtures) {
        SCOPED_TRACE(name);
        WlDamageFile(WlFixture(name), 3);
    }
    for (const char* name : kWlAlphaFixtures) {
        SCOPED_TRACE(name);
        WlDamageFile(WlFixture(name), 3);
    }
}

// The whole cross product: every image of the spreads and of PngSuite at every preset, plain,
// exact and near-lossless; and the damage sweep over small generated files.
TEST(WebpLosslessLong, EveryPresetAndOptionMatchesLibwebp) {
    std::vector<WlImage> images = WlPaletteSpread();
    for (const WlImage& img : WlPngSuiteImages()) images.push_back(img);
    images.push_back(WlPhotoImage(257, 131, 4, true));
    // The top preset on a large image brings colour caches and meta prefix codes (and takes the
    // encoder several seconds).
    images.push_back(WlPhotoImage(512, 512, 7, true));
    for (const WlImage& img : images)
        for (int preset = 0; preset <= 9; ++preset)
            for (int variant = 0; variant < 3; ++variant)
                WlCheckLossless(img, WlOptions{preset, variant == 1, variant == 2 ? 60 : 100});
}

TEST(WebpLosslessLong, DamagedGeneratedFilesAreSafe) {
    const std::vector<WlImage> images = {WlPaletteImage(2, 19, 7, 31), WlPaletteImage(17, 23, 9, 32),
                                         WlPhotoImage(24, 20, 33, true)};
    for (const WlImage& img : images)
        for (int preset : {0, 5, 9}) {
            SCOPED_TRACE(img.name + " preset " + std::to_string(preset));
            WlDamageFile(WlEncodeLossless(img, WlOptions{preset, false, 100}), 1);
        }
}

}  // namespace
