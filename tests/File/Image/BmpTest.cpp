/*
 * Checks BMP parsing, decoding and serialising in two ways. One test lets ImageMagick write files
 * from generated pictures, decodes them here, and queues the results so that a single ImageMagick
 * run at the end supplies the reference pixels. The others build small files byte by byte with
 * MakeBmp, patch header fields at fixed offsets with PutLe32, and compare pixels or error codes
 * with values worked out by hand. Several tests reuse one VBmpFile for successive Parse calls, so
 * they also depend on each Parse replacing what the last one left.
 */
#include "File/Image/VBmpFile.h"

#include "Base/Container/VVariantMap.h"
#include "CodecsTestSupport.h"

#include <cstring>

namespace {

using vtest::Bytes;

using vtest::PutLe32;

// A BITMAPINFOHEADER file: headers, then palette (or masks), then rows as given.
Bytes MakeBmp(int32_t w, int32_t h, uint16_t bpp, uint32_t compression, const Bytes& extra,
              const Bytes& pixels, uint32_t coloursUsed = 0, uint32_t infoSize = 40) {
    // The zero fill matters: every header field not set below, and everything past byte 40 of a
    // longer info header, reads as 0.
    Bytes b(14 + infoSize, 0);
    b[0] = 'B';
    b[1] = 'M';
    PutLe32(b, 14, infoSize);
    PutLe32(b, 18, uint32_t(w));
    // A negative h is stored as its two's complement, which is how BMP marks rows as running top
    // to bottom.
    PutLe32(b, 22, uint32_t(h));
    b[26] = 1;
    b[28] = uint8_t(bpp);
    PutLe32(b, 30, compression);
    PutLe32(b, 46, coloursUsed);
    b.insert(b.end(), extra.begin(), extra.end());
    // The pixel offset must be taken after extra is appended and before the pixels are. With a
    // 40-byte info header and 12 bytes of masks it is 14 + 40 + 12 = 66.
    PutLe32(b, 10, uint32_t(b.size()));
    b.insert(b.end(), pixels.begin(), pixels.end());
    PutLe32(b, 2, uint32_t(b.size()));
    return b;
}

// Copies the decoder's buffer into a Bytes so that EXPECT_EQ can compare it with a literal list;
// an empty decode gives an empty list.
Bytes Rgba(const VBmpFile& bmp) {
    VByteBuffer out = bmp.ToRgba();
    return Bytes(out.Data(), out.Data() + out.Size());
}

// Files written by ImageMagick in every form it makes decode to the RGBA it reads back from them.
TEST(BmpTest, MatchesImageMagick) {
    VTEST_REQUIRE_TOOL("convert");
    vtest::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> options;  // between the source and the target
        const char* prefix;
        bool alpha;  // the source has transparency
        bool decodes;
        bool reserialise;  // also check that ImageMagick reads our Serialize output the same
        int tolerance;     // ImageMagick widens 4-bit channels by a shift alone (0xE -> 224), we repeat
                           // the bits (0xE -> 238)
    } cases[] = {
        {"24-bit", {"-type", "TrueColor"}, "BMP3:", false, true, true, 0},
        {"24-bit top-down",
         {"-type", "TrueColor", "-define", "bmp:top-down=true"},
         "BMP3:",
         false,
         true,
         false,
         0},
        {"24-bit v5", {"-type", "TrueColor"}, "BMP:", false, true, false, 0},
        {"32-bit bitfields v5 alpha", {"-type", "TrueColorAlpha"}, "BMP:", true, true, true, 0},
        {"32-bit v4 alpha top-down",
         {"-type", "TrueColorAlpha", "-define", "bmp:format=bmp4", "-define", "bmp:top-down=true"},
         "BMP:",
         true,
         true,
         false,
         0},
        {"16-bit 565", {"-define", "bmp:subtype=RGB565"}, "BMP:", false, true, true, 0},
        {"16-bit 555", {"-define", "bmp:subtype=RGB555"}, "BMP:", false, true, false, 0},
        {"16-bit 1555", {"-define", "bmp:subtype=ARGB1555"}, "BMP:", true, true, false, 0},
        {"16-bit 4444", {"-define", "bmp:subtype=ARGB4444"}, "BMP:", true, true, false, 15},
        {"8-bit palette",
         {"-colors", "200", "-type", "Palette", "-compress", "None"},
         "BMP3:",
         false,
         true,
         true,
         0},
        {"8-bit palette top-down",
         {"-colors", "100", "-type", "Palette", "-compress", "None", "-define", "bmp:top-down=true"},
         "BMP3:",
         false,
         true,
         false,
         0},
        {"4-bit palette", {"-colors", "14", "-compress", "None"}, "BMP3:", false, true, false, 0},
        {"1-bit", {"-monochrome", "-compress", "None"}, "BMP3:", false, true, false, 0},
        {"8-bit grey",
         {"-colorspace", "Gray", "-type", "Grayscale", "-compress", "None"},
         "BMP3:",
         false,
         true,
         false,
         0},
        {"RLE8", {"-colors", "60", "-type", "Palette", "-compress", "RLE"}, "BMP3:", false, false, false, 0},
    };
    std::vector<codecs_test::PendingCheck> checks;
    int n = 0;
    for (const Case& c : cases) {
        // Names the case in each failure reported from this iteration.
        SCOPED_TRACE(c.name);
        // Widths cycle through 13, 14 and 15, so 24-bit rows of 39, 42 and 45 bytes need 1, 2 and
        // 3 bytes of padding to reach a multiple of 4. Heights alternate between 7 and 8.
        const int w = 13 + n % 3, h = 7 + n % 2;
        const Bytes picture = codecs_test::TestPicture(w, h, uint64_t(n) + 10, c.alpha);
        const std::string src = dir.File("src" + std::to_string(n) + ".pam");
        const std::string out = dir.File("out" + std::to_string(n) + ".bmp");
        ++n;
        ASSERT_TRUE(codecs_test::WritePam(src, w, h, picture, c.alpha));
        std::vector<std::string> argv = {"convert", src};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        // The prefix picks ImageMagick's output format whatever the extension; BMP3: asks for the
        // version 3 header, BMP: for its default one.
        argv.push_back(std::string(c.prefix) + out);
        ASSERT_TRUE(codecs_test::Run(argv));
        Bytes file;
        ASSERT_TRUE(vtest::ReadFile(out, file));
        VBmpFile bmp;
        ASSERT_TRUE(bmp.ProbeBytes(file.data(), int32_t(file.size())));
        ASSERT_TRUE(bmp.Parse(file.data(), int32_t(file.size()))) << bmp.ErrorMessage().Data();
        // The RLE8 case has to parse, yet give no pixels, so there is nothing to queue for it.
        if (!c.decodes) {
            EXPECT_TRUE(bmp.ToRgba().IsEmpty());
            continue;
        }
        const Bytes ours = Rgba(bmp);
        // The comparison is put off until CheckAll, which reads the file by its path, so dir has
        // to outlive the loop.
        checks.push_back(
            {std::string(c.name) + " height " + std::to_string(bmp.Height()), out, ours, w, c.tolerance});
        if (!c.reserialise) continue;
        // What Serialize writes reads back in ImageMagick to the same pixels.
        const VByteBuffer again = bmp.Serialize();
        ASSERT_FALSE(again.IsEmpty());
        const std::string back = dir.File("back" + std::to_string(n) + ".bmp");
        ASSERT_TRUE(vtest::WriteFile(back, again.Data(), again.Size()));
        // The reference is ImageMagick's reading of our output, while ours is still the decode of
        // the first file. Equality therefore covers Serialize without trusting our own parser to
        // read it back.
        checks.push_back({std::string(c.name) + " serialised", back, ours, w, 0});
    }
    codecs_test::CheckAll(checks);
}

TEST(BmpTest, PixelRules) {
    // Bottom-up 24-bit 2 x 2: output row 0 is the file's second row.
    const Bytes rows24 = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    // Each row is 2 * 3 = 6 bytes plus 2 of padding. Pixels are stored blue first, so 7, 8, 9
    // comes out as 9, 8, 7, 255.
    Bytes f = MakeBmp(2, 2, 24, 0, {}, rows24);
    VBmpFile bmp;
    ASSERT_TRUE(bmp.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Rgba(bmp), (Bytes{9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}));
    // The same bytes with height -2 are read top-down, so the two output rows swap places.
    PutLe32(f, 22, uint32_t(-2));
    ASSERT_TRUE(bmp.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Rgba(bmp), (Bytes{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));

    // 32-bit BI_RGB ignores the fourth byte.
    f = MakeBmp(1, 1, 32, 0, {}, {10, 20, 30, 0});
    ASSERT_TRUE(bmp.Parse(f.data(), int32_t(f.size())));
    // GetPixel packs alpha, red, green, blue from the top byte down: 30, 20, 10 become 1E, 14, 0A.
    // Alpha is FF although the fourth byte is 0.
    EXPECT_EQ(bmp.GetPixel(0, 0), 0xFF1E140Au);

    // 16-bit 5-5-5: 0x7FFF white, 0x0421 (8, 8, 8); 5-6-5 bitfields 0xFFFF white.
    f = MakeBmp(2, 1, 16, 0, {}, {0xFF, 0x7F, 0x21, 0x04});
    ASSERT_TRUE(bmp.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(bmp.GetPixel(0, 0), 0xFFFFFFFFu);
    // 0x0421 has a 1 in each 5-bit channel, and 1 << 3 | 1 >> 2 is 8.
    EXPECT_EQ(bmp.GetPixel(1, 0), 0xFF080808u);
    // With compression 3 and a 40-byte header, the red, green and blue masks follow the header as
    // three 32-bit values, in that order.
    Bytes masks(12);
    PutLe32(masks, 0, 0xF800);
    PutLe32(masks, 4, 0x07E0);
    PutLe32(masks, 8, 0x001F);
    f = MakeBmp(2, 1, 16, 3, masks, {0xFF, 0xFF, 0x20, 0x00});
    ASSERT_TRUE(bmp.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(bmp.GetPixel(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(bmp.GetPixel(1, 0), 0xFF000400u);  // green 1 of 6 bits -> 4
    // Serialised with a 40-byte header and the three masks: 66 bytes of headers.
    VByteBuffer s = bmp.Serialize();
    ASSERT_GE(s.Size(), 66u);
    // Byte 10 is the low byte of the pixel offset and byte 14 that of the info header size.
    EXPECT_EQ(s.Data()[10], 66);
    EXPECT_EQ(s.Data()[14], 40);

    // 8 bits with colours used 0 reads 256 entries; with 16, index 20 is transparent black.
    Bytes palette(256 * 4);
    // Palette entries are blue, green, red, reserved, so entry i becomes a red of strength i;
    // index 200 reads as 0xC8 in the red byte.
    for (int i = 0; i < 256; ++i) palette[i * 4 + 2] = uint8_t(i);
    f = MakeBmp(2, 1, 8, 0, palette, {200, 20, 0, 0});
    ASSERT_TRUE(bmp.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(bmp.Palette().Size(), 1024u);
    EXPECT_EQ(bmp.GetPixel(0, 0), 0xFFC80000u);
    // 64 bytes hold exactly the 16 entries announced, so index 2 is inside the palette and index
    // 20 beyond it.
    f = MakeBmp(2, 1, 8, 0, Bytes(palette.begin(), palette.begin() + 64), {2, 20, 0, 0}, 16);
    ASSERT_TRUE(bmp.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(bmp.GetPixel(0, 0), 0xFF020000u);
    EXPECT_EQ(bmp.GetPixel(1, 0), 0u);

    // A pixel array cut in half: the missing lower rows (first in a bottom-up file) are transparent.
    Bytes rows(4 * 4, 0x80);
    f = MakeBmp(1, 4, 24, 0, {}, rows);
    // Each row is 3 bytes plus 1 of padding, so dropping 8 of the 16 bytes leaves two rows. These
    // are the bottom two of the picture, so output rows 0 and 1 are all zero and rows 2 and 3 are
    // opaque.
    f.resize(f.size() - 8);
    ASSERT_TRUE(bmp.Parse(f.data(), int32_t(f.size())));
    Bytes out = Rgba(bmp);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 255, 0x80, 0x80, 0x80, 255}));

    // RLE8 parses with its image size as pixel size but does not decode.
    f = MakeBmp(2, 1, 8, 1, palette, {2, 1, 0, 1});
    // Offset 34 is the image size field. MakeBmp leaves it 0, and a compressed picture's length
    // cannot be worked out from width and height.
    PutLe32(f, 34, 4);
    ASSERT_TRUE(bmp.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(bmp.PixelBytes().Size(), 4u);
    EXPECT_TRUE(bmp.ToRgba().IsEmpty());
    EXPECT_EQ(bmp.GetPixel(0, 0), 0u);
}

TEST(BmpTest, V5AlphaMaskSerialisesAsV4) {
    // Holds what follows the first 40 bytes of the header, beginning with the red, green, blue and
    // alpha masks.
    Bytes info(124 - 40, 0);
    PutLe32(info, 0, 0x00FF0000);
    PutLe32(info, 4, 0x0000FF00);
    PutLe32(info, 8, 0x000000FF);
    PutLe32(info, 12, 0xFF000000);
    Bytes f = MakeBmp(1, 1, 32, 3, {}, {1, 2, 3, 4}, 0, 40);
    // Make it a real 124-byte header: the masks sit at offsets 54.. inside it.
    f = MakeBmp(1, 1, 32, 3, {}, {1, 2, 3, 4}, 0, 124);
    // Offset 54 is 14 + 40. With these masks a pixel's little-endian value is already in
    // GetPixel's order, so bytes 1, 2, 3, 4 read as 0x04030201.
    std::memcpy(&f[54], info.data(), 16);
    VBmpFile bmp;
    ASSERT_TRUE(bmp.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(bmp.GetPixel(0, 0), 0x04030201u);
    const VByteBuffer s = bmp.Serialize();
    // 14 bytes of file header and 108 of V4 header make 122, and the one pixel adds 4.
    ASSERT_EQ(s.Size(), 122u + 4);
    EXPECT_EQ(s.Data()[14], 108);
    // Offset 70 is 14 + 40 + 16, just after the four masks: the colour space field, whose sRGB
    // value is stored low byte first and so reads backwards.
    EXPECT_EQ(0, std::memcmp(s.Data() + 70, "BGRs", 4));
    VBmpFile back;
    ASSERT_TRUE(back.Parse(s.Data(), int32_t(s.Size())));
    EXPECT_EQ(back.GetPixel(0, 0), 0x04030201u);

    VVariantMap* fields = bmp.HeaderFields();
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->Count(), 22);
    EXPECT_EQ(fields->GetBytes(18).Size(), 4u);
    // The map comes back as a raw pointer that the caller has to release.
    VVariantMap::Release(fields);
}

TEST(BmpTest, Refusals) {
    // 54 bytes of headers and one 4-byte row, 58 in all; each case spoils one thing in a copy of
    // it.
    const Bytes good = MakeBmp(1, 1, 24, 0, {}, {1, 2, 3, 0});
    struct Case {
        const char* name;
        size_t at;  // where a 32-bit value is patched in (0: none)
        uint32_t value;
        size_t size;  // file cut to this size (0: whole)
        // In this table 3 goes with data that is missing and 6 with a field value that is refused.
        // The "not BM" row is overridden below, where 4 is expected.
        int code;
        const char* message;
    } cases[] = {
        {"not BM", 0, 0, 1, 3, nullptr},
        {"short", 0, 0, 53, 3, "BMP too small for headers"},
        {"info small", 14, 39, 0, 6, "BITMAPINFOHEADER too small (need >= 40)"},
        {"info big", 14, 4097, 0, 6, "BITMAPINFOHEADER too large (> 4096 byte)"},
        {"info past end", 14, 200, 0, 3, "info header truncated"},
        {"offset top bit", 10, 0x80000000u, 0, 6, "dataOffset > 2GB"},
        {"offset overlap", 10, 20, 0, 6, "dataOffset overlaps headers"},
        {"width 0", 18, 0, 0, 6, "width invalid (must be 1..2^30)"},
        {"height 0", 22, 0, 0, 6, "height invalid (0 / INT_MIN / > 2^30)"},
        {"height min", 22, 0x80000000u, 0, 6, "height invalid (0 / INT_MIN / > 2^30)"},
        {"planes", 26, 2, 0, 6, "planes must be 1 (BMP spec)"},
        {"bpp", 28, 2, 0, 6, "bpp must be 1/4/8/16/24/32"},
        {"compression", 30, 6, 0, 6, "compression must be 0..5"},
        {"rle8", 30, 1, 0, 6, "RLE8 requires bpp=8"},
        {"rle4", 30, 2, 0, 6, "RLE4 requires bpp=4"},
        {"bitfields", 30, 3, 0, 6, "BITFIELDS requires bpp=16 or 32"},
        {"pixels", 10, 58, 0, 3, "pixel data missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = good;
        if (c.at) PutLe32(f, c.at, c.value);
        if (c.size) f.resize(c.size);
        // Three bytes are also too few for the headers, so code 4 shows that the signature is
        // looked at before the length.
        if (std::string(c.name) == "not BM") f = Bytes{'B', 'X', 0};
        VBmpFile bmp;
        EXPECT_FALSE(bmp.Parse(f.data(), int32_t(f.size())));
        EXPECT_EQ(bmp.ErrorCode(), std::string(c.name) == "not BM" ? 4 : c.code);
        if (c.message) {
            EXPECT_STREQ(bmp.ErrorMessage().Data(), c.message);
        }
        // A refused file must leave no partly filled object: not loaded, and width 0.
        EXPECT_FALSE(bmp.IsLoaded());
        EXPECT_EQ(bmp.Width(), 0);
    }
    Bytes pal = MakeBmp(1, 1, 8, 0, Bytes(8), {0, 0, 0, 0}, 70000);
    VBmpFile bmp;
    EXPECT_FALSE(bmp.Parse(pal.data(), int32_t(pal.size())));
    EXPECT_STREQ(bmp.ErrorMessage().Data(), "colorsUsed too large (> 65536)");
    Bytes masks = MakeBmp(1, 1, 32, 3, {}, {});
    // Leaves 8 of the 12 mask bytes after the 54 bytes of headers.
    masks.resize(54 + 8);
    EXPECT_FALSE(bmp.Parse(masks.data(), int32_t(masks.size())));
    EXPECT_STREQ(bmp.ErrorMessage().Data(), "BITFIELDS masks truncated");
    // 300 entries need 1200 bytes and the file has 66. The count is under the 65536 limit, so the
    // error is about truncation.
    pal = MakeBmp(1, 1, 8, 0, Bytes(8), {0, 0, 0, 0}, 300);
    EXPECT_FALSE(bmp.Parse(pal.data(), int32_t(pal.size())));
    EXPECT_STREQ(bmp.ErrorMessage().Data(), "palette truncated");
}

// Widening repeats the value's bits from the top until 8 are filled. Binary 10 in 2 bits becomes
// 10101010, or 170, and 101 in 3 bits becomes 10110110, or 182. The largest value of a width thus
// reaches 255, and a channel of 0 bits gives 0.
TEST(BmpTest, ExpandToByte) {
    EXPECT_EQ(VBmpFile::ExpandToByte(1, 1), 255);
    EXPECT_EQ(VBmpFile::ExpandToByte(2, 2), 170);
    EXPECT_EQ(VBmpFile::ExpandToByte(5, 3), (5 << 5 | 5 << 2 | 5 >> 1));
    EXPECT_EQ(VBmpFile::ExpandToByte(31, 5), 255);
    EXPECT_EQ(VBmpFile::ExpandToByte(1, 6), 4);
    EXPECT_EQ(VBmpFile::ExpandToByte(0x3FF, 10), 255);
    EXPECT_EQ(VBmpFile::ExpandToByte(7, 0), 0);
}

}  // namespace
