/*
 * Checks TGA reading against files written by ImageMagick, against hand-built bytes with
 * worked-out pixels, and against headers that must be refused. Header and Cat assemble a file in
 * memory, Parse reads it, and Rgba copies the decoded pixels into a vector for comparison. A bad
 * header or a cut colour map fails in Parse, while missing pixel data passes Parse and shows up as
 * an empty RGBA result. The pixel and refusal tests reuse one VTgaFile, so each Parse must replace
 * the state left by the one before.
 */
#include "File/Image/VTgaFile.h"

#include "Base/Container/VVariantMap.h"
#include "CodecsTestSupport.h"

namespace {

using vtest::Bytes;

// Builds the 18 header bytes in file order, 16-bit fields low byte first. The first colour-map
// index (bytes 3 and 4) stays zero; a test that needs another value patches it afterwards.
Bytes Header(uint8_t type, uint16_t w, uint16_t h, uint8_t depth, uint8_t descriptor = 0, uint8_t mapType = 0,
             uint16_t mapLength = 0, uint8_t entrySize = 0) {
    return Bytes{0,
                 mapType,
                 type,
                 0,
                 0,
                 uint8_t(mapLength),
                 uint8_t(mapLength >> 8),
                 entrySize,
                 0,
                 0,
                 0,
                 0,
                 uint8_t(w),
                 uint8_t(w >> 8),
                 uint8_t(h),
                 uint8_t(h >> 8),
                 depth,
                 descriptor};
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A failed decode gives an empty vector, which the truncation checks rely on.
Bytes Rgba(const VTgaFile& tga) {
    const VByteBuffer b = tga.ToRgba();
    return Bytes(b.Data(), b.Data() + b.Size());
}

TEST(TgaTest, MatchesImageMagick) {
    VTEST_REQUIRE_TOOL("convert");
    vtest::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool alpha;
        uint8_t type;
    } cases[] = {
        {"true colour 24", {"-type", "TrueColor", "-compress", "None"}, false, 2},
        {"true colour 32 top-down",
         {"-type", "TrueColorAlpha", "-orient", "TopLeft", "-compress", "None"},
         true,
         2},
        {"true colour 32 RLE", {"-type", "TrueColorAlpha", "-compress", "RLE"}, true, 10},
        {"true colour 24 RLE top-down",
         {"-type", "TrueColor", "-orient", "TopLeft", "-compress", "RLE"},
         false,
         10},
        {"colour-mapped", {"-type", "Palette", "-colors", "40", "-compress", "None"}, false, 1},
        {"colour-mapped RLE", {"-type", "Palette", "-colors", "9", "-compress", "RLE"}, false, 9},
        {"grey", {"-colorspace", "Gray", "-type", "Grayscale", "-compress", "None"}, false, 3},
        {"grey RLE top-down",
         {"-colorspace", "Gray", "-type", "Grayscale", "-orient", "TopLeft", "-compress", "RLE"},
         false,
         11},
    };
    std::vector<codecs_test::PendingCheck> checks;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Widths run from 19 to 22 and heights from 6 to 8, and the picture's seed changes with n.
        const int w = 19 + n % 4, h = 6 + n % 3;
        Bytes picture = codecs_test::TestPicture(w, h, uint64_t(n) + 40, c.alpha);
        // Long flat stretches so the run-length packets have runs to find.
        for (int x = 0; x < w; ++x) std::copy_n(&picture[0], 4, &picture[size_t(x) * 4]);
        const std::string src = dir.File("src" + std::to_string(n) + ".pam");
        const std::string out = dir.File("out" + std::to_string(n) + ".tga");
        ++n;
        ASSERT_TRUE(codecs_test::WritePam(src, w, h, picture, c.alpha));
        std::vector<std::string> argv = {"convert", src};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("TGA:" + out);
        ASSERT_TRUE(codecs_test::Run(argv));
        Bytes file;
        ASSERT_TRUE(vtest::ReadFile(out, file));
        VTgaFile tga;
        ASSERT_TRUE(tga.Parse(file.data(), int32_t(file.size()))) << tga.ErrorMessage().Data();
        // Confirms that convert honoured the options, since another type would leave the intended
        // path untested. Run-length types are the plain ones plus 8, such as 2 and 10.
        EXPECT_EQ(tga.Header().imageType, c.type);
        checks.push_back({std::string(c.name) + " descriptor " + std::to_string(tga.Header().descriptor), out,
                          Rgba(tga), w, 0});
    }
    codecs_test::CheckAll(checks, true);
}

TEST(TgaTest, PixelRules) {
    VTgaFile tga;
    // Bottom-up 2 x 2: the second stored row comes out first; descriptor 0x20 keeps file order.
    const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Pixels are stored blue, green, red, so stored 7 8 9 comes out as 9 8 7 with alpha 255.
    Bytes f = Cat(Header(2, 2, 2, 24), pixels);
    ASSERT_TRUE(tga.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Rgba(tga), (Bytes{9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}));
    f[17] = 0x20;
    ASSERT_TRUE(tga.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Rgba(tga), (Bytes{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));

    // RLE packet 0x81 repeats one pixel twice; raw packet 0x01 copies two.
    f = Cat(Header(10, 4, 1, 24, 0x20), {0x81, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9});
    // The low seven bits of a packet byte hold the count less one, so 0x81 gives 1 + 1 = 2 pixels
    // from one stored value.
    ASSERT_TRUE(tga.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Rgba(tga), (Bytes{3, 2, 1, 255, 3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255}));
    // A run longer than the image stops at the last pixel.
    f = Cat(Header(11, 2, 1, 8, 0x20), {0xFF, 77});
    ASSERT_TRUE(tga.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Rgba(tga), (Bytes{77, 77, 77, 255, 77, 77, 77, 255}));

    // 16-bit 5-5-5: 0x7FFF white, 0x0421 (8, 8, 8).
    f = Cat(Header(2, 2, 1, 16, 0x20), {0xFF, 0x7F, 0x21, 0x04});
    // Five bits must spread over the full range: 31 becomes 255, where a bare shift by three would
    // stop at 248. The top bit is clear in both words, yet alpha is 255.
    ASSERT_TRUE(tga.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Rgba(tga), (Bytes{255, 255, 255, 255, 8, 8, 8, 255}));

    // A file cut in its pixel data cannot fill the image: refused rather than made up of zeros,
    // plain or run-length coded.
    f = Cat(Header(2, 2, 1, 32, 0x20), {1, 2, 3, 4, 5});
    // Parse accepts the sound header; the shortage, 5 bytes where 2 x 4 = 8 are needed, surfaces
    // only in decoding. In the coded case packet 0x02 announces three pixels, or 9 bytes, and 4
    // follow.
    ASSERT_TRUE(tga.Parse(f.data(), int32_t(f.size())));
    EXPECT_TRUE(Rgba(tga).empty());
    f = Cat(Header(10, 3, 1, 24, 0x20), {0x02, 1, 2, 3, 4});
    ASSERT_TRUE(tga.Parse(f.data(), int32_t(f.size())));
    EXPECT_TRUE(Rgba(tga).empty());

    // Colour map starting at index 2 with 24-bit and 16-bit entries; indexes outside give opaque black.
    f = Cat(Header(1, 3, 1, 8, 0x20, 1, 2, 24), {10, 20, 30, 40, 50, 60, 2, 3, 9});
    // Byte 3 is the map's first index, so index 2 reads entry 0 and 3 reads entry 1, while 9 - 2 =
    // 7 lies beyond the two entries.
    f[3] = 2;
    ASSERT_TRUE(tga.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Rgba(tga), (Bytes{30, 20, 10, 255, 60, 50, 40, 255, 0, 0, 0, 255}));
    f = Cat(Header(1, 1, 1, 8, 0x20, 1, 1, 16), {0xFF, 0x7F, 0});
    ASSERT_TRUE(tga.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Rgba(tga), (Bytes{255, 255, 255, 255}));

    VVariantMap* fields = tga.HeaderFields();
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->Count(), 7);
    // The map from HeaderFields belongs to the caller, who must release it.
    VVariantMap::Release(fields);
    EXPECT_EQ(tga.Serialize().Size(), f.size());

    // Image type 0 with width 0 parses but does not decode.
    f = Header(0, 0, 0, 24);
    ASSERT_TRUE(tga.Parse(f.data(), int32_t(f.size())));
    EXPECT_TRUE(tga.ToRgba().IsEmpty());
}

TEST(TgaTest, Refusals) {
    VTgaFile tga;
    // The last header is valid, but its map needs 4 x 3 = 12 bytes and none follow, so it is
    // reported as truncated and not as a parse failure. The case before it differs only in its
    // 8-bit map entries, which are refused.
    struct Case {
        Bytes data;
        int code;
        const char* message;
    } cases[] = {
        {Bytes(17, 0), 3, "TGA needs \xE2\x89\xA5 18-byte header"},
        {Header(8, 1, 1, 24), 5, "TGA header parse failed"},
        {Header(2, 1, 1, 12), 5, "TGA header parse failed"},
        {Header(2, 1, 1, 24, 0, 2), 5, "TGA header parse failed"},
        {Header(1, 1, 1, 8), 5, "TGA header parse failed"},
        {Header(2, 0, 1, 24), 5, "TGA header parse failed"},
        {Header(1, 1, 1, 8, 0, 1, 4, 8), 5, "TGA header parse failed"},
        {Header(1, 1, 1, 8, 0, 1, 4, 24), 3, "TGA truncated before pixel data"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(tga.Parse(c.data.data(), int32_t(c.data.size())));
        EXPECT_EQ(tga.ErrorCode(), c.code);
        EXPECT_STREQ(tga.ErrorMessage().Data(), c.message);
        EXPECT_FALSE(tga.IsLoaded());
        EXPECT_TRUE(tga.Serialize().IsEmpty());
    }
    // A length of 100 passes the 18-byte minimum, so the null pointer itself has to be caught.
    EXPECT_FALSE(tga.Parse(nullptr, 100));
    EXPECT_EQ(tga.ErrorCode(), VFormatFile::kErrorTruncated);
}

}  // namespace
