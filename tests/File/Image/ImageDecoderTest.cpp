// The image front end: argument checks, output limits, dispatch and the refusals that every
// caller relies on (false, never a half-valid image).
#include "File/Image/VColorFileData.h"
#include "File/Image/VExifReader.h"
#include "File/Image/VImageDecoder.h"
#include "File/Image/VPngFile.h"
#include "File/Image/VRawDecoder.h"

#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "PngReference.h"

#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

using vtest::ImageFixture;

struct Result {
    bool ok = false;
    int32_t width = -1;
    int32_t height = -1;
    VByteBuffer pixels;
    bool progressive = true;
};

Result FrontEnd(const Bytes& b, const char* ext = "") {
    Result r;
    r.ok = VImageDecoder::DecodeWithInfo(b.data(), int32_t(b.size()), VString(ext), &r.width, &r.height,
                                         &r.pixels, &r.progressive);
    return r;
}

TEST(ImageDecoderTest, IsValidOutputLimits) {
    VByteBuffer four = VByteBuffer::Zeroed(16);
    VByteBuffer empty;
    EXPECT_TRUE(VImageDecoder::IsValidOutput(four, 2, 2));
    EXPECT_TRUE(VImageDecoder::IsValidOutput(four, 1, 3));   // extra bytes are ignored
    EXPECT_FALSE(VImageDecoder::IsValidOutput(four, 3, 2));  // too few bytes
    EXPECT_FALSE(VImageDecoder::IsValidOutput(four, 0, 2));
    EXPECT_FALSE(VImageDecoder::IsValidOutput(four, 2, -1));
    EXPECT_FALSE(VImageDecoder::IsValidOutput(empty, 1, 1));
    // Sizes whose product overflows 32 bits or passes 2^28 pixels fail before the buffer is
    // looked at.
    EXPECT_FALSE(VImageDecoder::IsValidOutput(four, 65536, 65536));
    EXPECT_FALSE(VImageDecoder::IsValidOutput(four, 16385, 16384));
    EXPECT_FALSE(VImageDecoder::IsValidOutput(four, 0x7fffffff, 0x7fffffff));
}

TEST(ImageDecoderTest, ArgumentRefusals) {
    const Bytes png = ImageFixture("tiny.png");
    const uint8_t* d = png.data();
    const int32_t n = int32_t(png.size());
    int32_t w = 0, h = 0;
    VByteBuffer px;
    bool progressive = true;
    VString none;
    EXPECT_FALSE(VImageDecoder::DecodeWithInfo(nullptr, n, none, &w, &h, &px, &progressive));
    EXPECT_FALSE(progressive);  // cleared even when the call is refused
    EXPECT_FALSE(VImageDecoder::Decode(d, 3, none, &w, &h, &px));
    // Past 2^30 the input is refused before a byte is read, so the short buffer is safe here.
    EXPECT_FALSE(VImageDecoder::Decode(d, 0x40000001, none, &w, &h, &px));
    EXPECT_FALSE(VImageDecoder::Decode(d, -5, none, &w, &h, &px));
    EXPECT_FALSE(VImageDecoder::Decode(d, n, none, nullptr, &h, &px));
    EXPECT_FALSE(VImageDecoder::Decode(d, n, none, &w, nullptr, &px));
    EXPECT_FALSE(VImageDecoder::Decode(d, n, none, &w, &h, nullptr));
    EXPECT_TRUE(VImageDecoder::Decode(d, n, none, &w, &h, &px));
    for (int kind : {-2, -1, 12, 99})
        EXPECT_FALSE(VImageDecoder::DecodeFormat(VImageFormat(kind), d, n, &w, &h, &px, nullptr)) << kind;
}

// Inputs that every caller must see refused: false, whatever the out-parameters hold.
TEST(ImageDecoderTest, TableOfRefusals) {
    Bytes truncatedPng = ImageFixture("tiny.png");
    truncatedPng.resize(40);
    Bytes badGif = ImageFixture("tiny.gif");
    badGif[6] = 0;  // screen width 0
    badGif[7] = 0;
    Bytes tga = ImageFixture("tiny.tga");
    const struct {
        const char* what;
        Bytes data;
        const char* ext;
    } cases[] = {
        {"unknown bytes, no extension", ImageFixture("unknown.bin"), ""},
        {"unknown bytes, unknown extension", ImageFixture("unknown.bin"), ".png"},
        {"TGA without its extension", tga, ""},
        {"TGA extension without the dot", tga, "tga"},
        {"truncated PNG", truncatedPng, ""},
        {"GIF with an empty screen", badGif, ""},
        {"BM and nothing else", Bytes{'B', 'M', 0, 0, 0, 0}, ""},
        {"AVIF body (empty mdat)", ImageFixture("tiny.avif"), ""},
        {"AVIF by extension but not an AVIF", ImageFixture("unknown.bin"), ".avif"},
    };
    for (const auto& c : cases) EXPECT_FALSE(FrontEnd(c.data, c.ext).ok) << c.what;
}

TEST(ImageDecoderTest, PngMatchesZlibDecodedRows) {
    const Bytes png = ImageFixture("tiny.png");
    for (const char* ext : {"", "png", ".TGA"}) {  // content wins over any extension
        Result r = FrontEnd(png, ext);
        ASSERT_TRUE(r.ok) << ext;
        EXPECT_FALSE(r.progressive);
        ASSERT_EQ(r.width, 4);
        ASSERT_EQ(r.height, 3);
        ASSERT_GE(r.pixels.Size(), 48u);
        // The fixture holds one filter-0 RGBA8 IDAT: inflate it with zlib and drop the filter bytes.
        uLongf n = 3 * (1 + 16);
        Bytes raw(n);
        const uint8_t* idat = png.data() + 8 + 25 + 8;
        const uint32_t idatLen = uint32_t(idat[-8]) << 24 | idat[-7] << 16 | idat[-6] << 8 | idat[-5];
        ASSERT_EQ(uncompress(raw.data(), &n, idat, idatLen), Z_OK);
        for (int y = 0; y < 3; ++y)
            EXPECT_EQ(std::memcmp(r.pixels.Data() + y * 16, raw.data() + y * 17 + 1, 16), 0) << y;
    }
}

using pngref::PngChunk;

Bytes Be32s(std::initializer_list<uint32_t> v) {
    Bytes b;
    for (uint32_t x : v)
        for (int i = 3; i >= 0; --i) b.push_back(uint8_t(x >> (8 * i)));
    return b;
}

// The colour step runs after decoding: a PNG that declares linear light (gAMA 1.0 with the sRGB
// primaries) comes back converted exactly as the colour code converts the plain decode, while
// "gAMA" 1/2.2 with the same primaries is left alone.
TEST(ImageDecoderTest, PngColourChunksAreApplied) {
    const Bytes plainFile = ImageFixture("tiny.png");
    Result plain = FrontEnd(plainFile);
    ASSERT_TRUE(plain.ok);
    const Bytes chrm = PngChunk("cHRM", Be32s({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000}));
    for (uint32_t gamma : {100000u, 45455u}) {
        Bytes file = plainFile;
        Bytes extra = chrm;
        const Bytes gama = PngChunk("gAMA", Be32s({gamma}));
        extra.insert(extra.end(), gama.begin(), gama.end());
        file.insert(file.begin() + 33, extra.begin(), extra.end());
        Result r = FrontEnd(file);
        ASSERT_TRUE(r.ok);
        VPngFile png;
        ASSERT_TRUE(png.Parse(file.data(), int32_t(file.size())));
        VByteBuffer expect;
        ASSERT_TRUE(png.DecodeRgba(expect));
        VColorApplyPngColorChunks(png, expect.MutableData(), 4, 3);
        EXPECT_EQ(std::memcmp(r.pixels.Data(), expect.Data(), 48), 0) << gamma;
        EXPECT_EQ(std::memcmp(r.pixels.Data(), plain.pixels.Data(), 48) != 0, gamma == 100000u) << gamma;
    }
}

// The fixture generator's pattern (make_fixtures.py).
void Pattern(int x, int y, uint8_t out[4]) {
    out[0] = uint8_t(x * 60 % 256);
    out[1] = uint8_t(y * 80 % 256);
    out[2] = 200;
    out[3] = (x + y) % 3 ? 255 : 128;
}

TEST(ImageDecoderTest, LosslessFixturesGiveTheirPixels) {
    const struct {
        const char* file;
        const char* ext;
        bool alpha;  // formats that keep the pattern's alpha; the others are opaque
    } cases[] = {
        {"tiny.bmp", "", false},    {"tiny.qoi", "", true},  {"tiny.psd", "", false},
        {"tiny.tga", ".TGA", true}, {"tiny.tif", "", false}, {"tiny.webp", "", true},
    };
    for (const auto& c : cases) {
        Result r = FrontEnd(ImageFixture(c.file), c.ext);
        if (!r.ok) {
            ADD_FAILURE() << c.file << " did not decode";
            continue;
        }
        ASSERT_EQ(r.width, 4) << c.file;
        ASSERT_EQ(r.height, 3) << c.file;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) {
                uint8_t want[4];
                Pattern(x, y, want);
                if (!c.alpha) want[3] = 255;
                ASSERT_EQ(std::memcmp(r.pixels.Data() + (y * 4 + x) * 4, want, 4), 0)
                    << c.file << " " << x << "," << y;
            }
    }
}

// The header's declared size is the size the decoder gives, for every format it reads; other
// formats, and headers cut before their size, give false.
TEST(ImageDecoderTest, DeclaredSizeIsTheDecodedSize) {
    for (const char* file :
         {"tiny.png", "tiny.jpg", "tiny_progressive.jpg", "tiny.gif", "tiny.bmp", "tiny.qoi"}) {
        const Bytes b = ImageFixture(file);
        int64_t width = 0, height = 0;
        ASSERT_TRUE(VImageDecoder::DeclaredSize(b.data(), int32_t(b.size()), &width, &height)) << file;
        const Result r = FrontEnd(b);
        ASSERT_TRUE(r.ok) << file;
        EXPECT_EQ(width, r.width) << file;
        EXPECT_EQ(height, r.height) << file;
        // Cut before the size: nothing to read.
        EXPECT_FALSE(VImageDecoder::DeclaredSize(b.data(), 9, &width, &height)) << file;
    }
    for (const char* file : {"tiny.tif", "tiny.webp", "unknown.bin"}) {
        const Bytes b = ImageFixture(file);
        int64_t width = 0, height = 0;
        EXPECT_FALSE(VImageDecoder::DeclaredSize(b.data(), int32_t(b.size()), &width, &height)) << file;
    }
}

// JPEG through the front end agrees with libjpeg's djpeg within rounding, and the progressive
// flag follows the frame marker, also for a camera RAW decoded from its JPEG preview.
TEST(ImageDecoderTest, JpegAndRawPreviewAgainstDjpeg) {
    VTEST_REQUIRE_TOOL("djpeg");
    const struct {
        const char* file;
        const char* jpeg;  // the JPEG djpeg reads
        const char* ext;
        bool progressive;
    } cases[] = {
        {"tiny.jpg", "tiny.jpg", "", false},
        {"tiny_progressive.jpg", "tiny_progressive.jpg", "", true},
        {"preview.nef", "tiny.jpg", ".nef", false},
    };
    for (const auto& c : cases) {
        Result r = FrontEnd(ImageFixture(c.file), c.ext);
        ASSERT_TRUE(r.ok) << c.file;
        EXPECT_EQ(r.progressive, c.progressive) << c.file;
        ASSERT_EQ(r.width, 4);
        ASSERT_EQ(r.height, 3);
        vtest::ToolResult ppm = vtest::RunTool({"djpeg", "-pnm"}, ImageFixture(c.jpeg));
        ASSERT_EQ(ppm.exitCode, 0);
        ASSERT_GE(ppm.out.size(), size_t(36));
        const uint8_t* ref = ppm.out.data() + ppm.out.size() - 36;
        int worst = 0;
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(r.pixels.Data()[i * 4 + 3], 255);
            for (int ch = 0; ch < 3; ++ch)
                worst = std::max(worst, std::abs(r.pixels.Data()[i * 4 + ch] - ref[i * 3 + ch]));
        }
        EXPECT_LE(worst, 3) << c.file;
    }
}

// Running out of memory at any allocation of a decode gives false (or a valid image), never a
// crash or a half-built result reported as success.
TEST(ImageDecoderTest, AllocationFailuresGiveFalse) {
    const std::vector<std::pair<Bytes, const char*>> inputs = {
        {ImageFixture("tiny.png"), ""},        {ImageFixture("tiny.gif"), ""},
        {ImageFixture("tiny.bmp"), ""},        {ImageFixture("tiny.qoi"), ""},
        {ImageFixture("tiny.jpg"), ""},        {ImageFixture("tiny.psd"), ""},
        {ImageFixture("preview.nef"), ".nef"}, {ImageFixture("tiny.tga"), ".tga"},
        {ImageFixture("tiny.tif"), ""},        {ImageFixture("tiny.ico"), ""},
        {ImageFixture("tiny.svg"), ""},        {ImageFixture("tiny_progressive.jpg"), ""},

    };
    for (const auto& [bytes, ext] : inputs) {
        for (int64_t budget = 0; budget < 200; ++budget) {
            int32_t w = 0, h = 0;
            VByteBuffer px;
            bool ok = false;
            int64_t failures = 0;
            {
                vtest::VScopedAllocFailure fail(budget);
                VString extension(ext);
                ok = VImageDecoder::Decode(bytes.data(), int32_t(bytes.size()), extension, &w, &h, &px);
                failures = fail.Failures();
            }
            if (ok) {
                EXPECT_TRUE(VImageDecoder::IsValidOutput(px, w, h));
            }
            if (failures == 0) {  // the whole decode fitted in the budget
                EXPECT_TRUE(ok) << ext << " " << budget;
                break;
            }
        }
    }
}

// The last two steps of the TIFF chain on the camera RAW fixtures: a file with a JPEG preview is
// decoded from it; uncompressed CFA data without a preview go to the camera RAW decoder.
TEST(ImageDecoderTest, CameraRawChain) {
    for (const char* name : {"cfa_rggb_2x2.dng", "cfa_rggb_3x3.dng", "linear_rgb_2x2.dng"}) {
        Bytes file;
        ASSERT_TRUE(vtest::ReadFile(vtest::FixturePath(std::string("imaging/") + name), file)) << name;
        Result r = FrontEnd(file, ".DNG");
        ASSERT_TRUE(r.ok) << name;
        int32_t w = 0, h = 0;
        VByteBuffer direct;
        ASSERT_TRUE(VRawDecoder::Decode(file.data(), int32_t(file.size()), &w, &h, &direct)) << name;
        EXPECT_EQ(r.width, w);
        EXPECT_EQ(r.height, h);
        EXPECT_EQ(std::memcmp(r.pixels.Data(), direct.Data(), size_t(w) * h * 4), 0) << name;
    }
    Bytes preview;
    ASSERT_TRUE(vtest::ReadFile(vtest::FixturePath("imaging/preview_ifd0.dng"), preview));
    VByteBuffer jpeg;
    ASSERT_TRUE(VExifReader::ExtractRawPreviewJpeg(preview.data(), int32_t(preview.size()), jpeg));
    Result fromPreview = FrontEnd(preview, ".dng");
    Result fromJpeg = FrontEnd(Bytes(jpeg.Data(), jpeg.Data() + jpeg.Size()));
    ASSERT_TRUE(fromPreview.ok);
    ASSERT_TRUE(fromJpeg.ok);
    EXPECT_EQ(fromPreview.width, fromJpeg.width);
    EXPECT_EQ(std::memcmp(fromPreview.pixels.Data(), fromJpeg.pixels.Data(),
                          size_t(fromJpeg.width) * fromJpeg.height * 4),
              0);
}

// A one-colour RGBA PNG of the given size.
Bytes SolidPng(uint32_t w, uint32_t h, uint8_t red) {
    Bytes sig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr = Be32s({w, h});
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    Bytes raw;
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < w; ++x) raw.insert(raw.end(), {red, 0, 0, 255});
    }
    uLongf n = compressBound(uLong(raw.size()));
    Bytes z(n);
    EXPECT_EQ(compress(z.data(), &n, raw.data(), uLong(raw.size())), Z_OK);
    z.resize(n);
    Bytes out = sig;
    for (const Bytes& c : {PngChunk("IHDR", ihdr), PngChunk("IDAT", z), PngChunk("IEND", {})})
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

struct IconEntry {
    uint8_t dirW, dirH;
    uint16_t bits;
    Bytes data;
};

Bytes Icon(const std::vector<IconEntry>& entries) {
    Bytes out = {0, 0, 1, 0, uint8_t(entries.size()), 0};
    uint32_t offset = uint32_t(6 + 16 * entries.size());
    for (const IconEntry& e : entries) {
        const uint32_t size = uint32_t(e.data.size());
        out.insert(out.end(), {e.dirW, e.dirH, 0, 0, 1, 0, uint8_t(e.bits), uint8_t(e.bits >> 8)});
        for (uint32_t v : {size, offset})
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
        offset += size;
    }
    for (const IconEntry& e : entries) out.insert(out.end(), e.data.begin(), e.data.end());
    return out;
}

TEST(ImageDecoderTest, IconTakesTheLargestEntry) {
    // 16 x 16 at 32 bits against 32 x 32 at 8 bits: size wins over depth.
    Result r = FrontEnd(Icon({{16, 16, 32, SolidPng(16, 16, 10)}, {32, 32, 8, SolidPng(32, 32, 20)}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.width, 32);
    EXPECT_EQ(r.pixels.Data()[0], 20);
    // Equal scores: the first entry.
    r = FrontEnd(Icon({{32, 32, 32, SolidPng(32, 32, 30)}, {32, 32, 32, SolidPng(32, 32, 40)}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pixels.Data()[0], 30);
    // A stale directory size (0 = 256) loses to the PNG header inside the entry.
    r = FrontEnd(Icon({{0, 0, 32, SolidPng(8, 8, 50)}, {16, 16, 32, SolidPng(16, 16, 60)}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.width, 16);
    EXPECT_EQ(r.pixels.Data()[0], 60);
    // The best entry is broken: the next one that decodes stands in.
    Bytes broken = SolidPng(64, 64, 70);
    broken.resize(40);
    r = FrontEnd(Icon({{16, 16, 32, SolidPng(16, 16, 80)}, {64, 64, 32, broken}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.width, 16);
    EXPECT_EQ(r.pixels.Data()[0], 80);
    EXPECT_TRUE(FrontEnd(ImageFixture("tiny.cur")).ok);
}

TEST(ImageDecoderTest, SvgByContentAndByExtension) {
    Result r = FrontEnd(ImageFixture("tiny.svg"));
    ASSERT_TRUE(r.ok);
    EXPECT_GT(r.width, 0);
    std::string late(1021, ' ');
    late += "<svg xmlns='http://www.w3.org/2000/svg' width='5' height='6'><rect width='5' height='6' "
            "fill='red'/></svg>";
    const Bytes lateBytes(late.begin(), late.end());
    EXPECT_FALSE(FrontEnd(lateBytes).ok);
    EXPECT_TRUE(FrontEnd(lateBytes, ".SVG").ok);
}

// A GIF with a 20 x 20 screen and a 10 x 10 frame at (5, 5) whose left half is transparent
// (index 1 is the transparent colour, index 0 opaque red). Codes are written at 3 bits with a
// clear code before each pixel, so no code table is ever built.
Bytes OffsetFrameGif(int left, int top, int fw, int fh) {
    Bytes g = {'G', 'I', 'F', '8', '9', 'a', 20, 0, 20, 0, 0x80, 0, 0, 255, 0, 0, 0, 255, 0};
    const uint8_t gce[] = {0x21, 0xf9, 4, 1, 0, 0, 1, 0};
    g.insert(g.end(), gce, gce + sizeof(gce));
    const uint8_t desc[] = {0x2c, uint8_t(left), 0, uint8_t(top), 0, uint8_t(fw), 0, uint8_t(fh), 0, 0};
    g.insert(g.end(), desc, desc + sizeof(desc));
    g.push_back(2);
    Bytes lzw;
    uint32_t bits = 0, nbits = 0;
    auto put = [&](uint32_t code) {
        bits |= code << nbits;
        nbits += 3;
        while (nbits >= 8) {
            lzw.push_back(uint8_t(bits));
            bits >>= 8;
            nbits -= 8;
        }
    };
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < fw; ++x) {
            put(4);
            put(x < fw / 2 ? 1 : 0);
        }
    put(5);
    if (nbits) lzw.push_back(uint8_t(bits));
    for (size_t i = 0; i < lzw.size(); i += 255) {
        const size_t n = std::min<size_t>(255, lzw.size() - i);
        g.push_back(uint8_t(n));
        g.insert(g.end(), lzw.begin() + long(i), lzw.begin() + long(i + n));
    }
    g.push_back(0);
    g.push_back(';');
    return g;
}

TEST(ImageDecoderTest, GifFirstFrameOnTheLogicalScreen) {
    Result r = FrontEnd(OffsetFrameGif(5, 5, 10, 10));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.width, 20);
    ASSERT_EQ(r.height, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            const uint8_t* p = r.pixels.Data() + (y * 20 + x) * 4;
            const bool red = y >= 5 && y < 15 && x >= 10 && x < 15;
            const uint8_t want[4] = {uint8_t(red ? 255 : 0), 0, 0, uint8_t(red ? 255 : 0)};
            ASSERT_EQ(std::memcmp(p, want, 4), 0) << x << "," << y;
        }
    // A frame that covers the screen is the result as it is; one that overhangs is clipped.
    Result full = FrontEnd(OffsetFrameGif(0, 0, 20, 20));
    ASSERT_TRUE(full.ok);
    EXPECT_EQ(full.pixels.Data()[(0 * 20 + 19) * 4], 255);
    Result overhang = FrontEnd(OffsetFrameGif(12, 12, 10, 10));
    ASSERT_TRUE(overhang.ok);
    EXPECT_EQ(overhang.width, 20);
    EXPECT_EQ(overhang.pixels.Data()[(19 * 20 + 19) * 4 + 3], 255);  // frame (7, 7)
    EXPECT_EQ(overhang.pixels.Data()[(19 * 20 + 16) * 4 + 3], 0);    // frame (4, 7): transparent
    // A frame larger than the screen is refused.
    EXPECT_FALSE(FrontEnd(OffsetFrameGif(0, 0, 21, 10)).ok);
}

}  // namespace
