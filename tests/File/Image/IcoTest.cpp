#include "File/Image/VIcoFile.h"

#include "Base/Container/VVariantMap.h"
#include "CodecsTestSupport.h"

#include <cstring>

namespace {

using vtest::Bytes;

void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
using vtest::PutLe32;

// An icon file of the given entry payloads.
Bytes MakeIco(uint16_t type, const std::vector<Bytes>& payloads, uint8_t w = 0, uint8_t h = 0) {
    Bytes f(6 + 16 * payloads.size(), 0);
    Put16(f, 2, type);
    Put16(f, 4, uint16_t(payloads.size()));
    for (size_t i = 0; i < payloads.size(); ++i) {
        f[6 + 16 * i] = w;
        f[7 + 16 * i] = h;
        PutLe32(f, 14 + 16 * i, uint32_t(payloads[i].size()));
        PutLe32(f, 18 + 16 * i, uint32_t(f.size()));
        f.insert(f.end(), payloads[i].begin(), payloads[i].end());
    }
    return f;
}

// A classic icon bitmap: info header (height doubled), palette, colour rows, AND mask rows.
Bytes IconBitmap(int32_t w, int32_t h, uint16_t bits, const Bytes& palette, const Bytes& colour,
                 const Bytes& mask) {
    Bytes b(40, 0);
    PutLe32(b, 0, 40);
    PutLe32(b, 4, uint32_t(w));
    PutLe32(b, 8, uint32_t(h * 2));
    Put16(b, 12, 1);
    Put16(b, 14, bits);
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), colour.begin(), colour.end());
    b.insert(b.end(), mask.begin(), mask.end());
    return b;
}

Bytes Rgba(const VIcoFile& ico, int32_t i) {
    const VByteBuffer b = ico.DecodeEntryRgba(i);
    return Bytes(b.Data(), b.Data() + b.Size());
}

// icotool files of every bit depth it writes, with BMP and PNG entries, in icons and cursors.
TEST(IcoTest, MatchesImageMagick) {
    VTEST_REQUIRE_TOOL("convert");
    VTEST_REQUIRE_TOOL("icotool");
    vtest::TempDir dir;
    struct Case {
        const char* name;
        int bits;     // icotool's bit depth; 0 stores the PNG itself
        int colours;  // colours of the source picture (0: all)
        bool cursor;
    } cases[] = {
        {"32-bit", 32, 0, false},       {"24-bit", 24, 0, false}, {"8-bit", 8, 200, false},
        {"4-bit", 4, 12, false},        {"1-bit", 1, 2, false},   {"png", 0, 0, false},
        {"cursor 32-bit", 32, 0, true},
    };
    std::vector<codecs_test::PendingCheck> checks;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = 16 + n % 3 * 8, h = 16 + n % 2 * 16;
        Bytes picture = codecs_test::TestPicture(w, h, uint64_t(n) + 70, true);
        // Below 32 bits only the mask carries transparency: make it all or nothing.
        if (c.bits != 32 && c.bits != 0)
            for (size_t i = 3; i < picture.size(); i += 4) picture[i] = picture[i] < 128 ? 0 : 255;
        const std::string src = dir.File("src" + std::to_string(n) + ".pam");
        const std::string png = dir.File("src" + std::to_string(n) + ".png");
        const std::string out = dir.File("out" + std::to_string(n) + (c.cursor ? ".cur" : ".ico"));
        ++n;
        ASSERT_TRUE(codecs_test::WritePam(src, w, h, picture, true));
        std::vector<std::string> make = {"convert", src};
        if (c.colours) make.insert(make.end(), {"-colors", std::to_string(c.colours)});
        make.push_back("PNG32:" + png);
        ASSERT_TRUE(codecs_test::Run(make));
        std::vector<std::string> argv = {"icotool", "-c", "-o", out};
        if (c.cursor) argv.insert(argv.end(), {"--cursor", "-X", "3", "-Y", "4"});
        if (c.bits) argv.insert(argv.end(), {"-b", std::to_string(c.bits), png});
        else argv.insert(argv.end(), {"-r", png});
        const vtest::ToolResult made = vtest::RunTool(argv);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        Bytes file;
        ASSERT_TRUE(vtest::ReadFile(out, file));
        VIcoFile ico;
        ASSERT_TRUE(ico.Parse(file.data(), int32_t(file.size()))) << ico.ErrorMessage().Data();
        EXPECT_STREQ(ico.FormatName(), c.cursor ? "CUR" : "ICO");
        VIcoEntry e;
        ASSERT_TRUE(ico.GetEntryInfo(0, &e));
        EXPECT_EQ(e.width, w);
        EXPECT_EQ(e.payloadKind, c.bits ? 1 : 2);
        checks.push_back({c.name, out, Rgba(ico, 0), w, 0});
    }
    codecs_test::CheckAll(checks);
}

TEST(IcoTest, TransparencyRules) {
    // 32-bit, 1 x 2, alpha bytes all 0: the mask decides (stored bottom row first).
    const Bytes colour32 = {1, 2, 3, 0, 4, 5, 6, 0};
    const Bytes mask = {0x80, 0, 0, 0, 0x00, 0, 0, 0};
    Bytes f = MakeIco(1, {IconBitmap(1, 2, 32, {}, colour32, mask)});
    VIcoFile ico;
    ASSERT_TRUE(ico.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Rgba(ico, 0), (Bytes{6, 5, 4, 255, 3, 2, 1, 0}));
    // Any non-zero alpha byte: alpha from the pixels, mask ignored.
    Bytes colourAlpha = colour32;
    colourAlpha[7] = 9;
    f = MakeIco(1, {IconBitmap(1, 2, 32, {}, colourAlpha, mask)});
    ASSERT_TRUE(ico.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Rgba(ico, 0), (Bytes{6, 5, 4, 9, 3, 2, 1, 0}));

    // 4-bit 16 x 16 with header height 32: 16 x 16 out, mask bit 1 -> alpha 0.
    Bytes palette(16 * 4, 0);
    palette[4 * 3 + 2] = 200;  // index 3 is red 200
    const Bytes colour4(16 * 8, 0x33);
    Bytes mask16(16 * 4, 0);
    mask16[0] = 0xC0;  // stored row 0 (the bottom row), pixels 0 and 1
    f = MakeIco(1, {IconBitmap(16, 16, 4, palette, colour4, mask16)}, 16, 16);
    ASSERT_TRUE(ico.Parse(f.data(), int32_t(f.size())));
    const Bytes out = Rgba(ico, 0);
    ASSERT_EQ(out.size(), 16u * 16 * 4);
    EXPECT_EQ(out[0], 200);
    EXPECT_EQ(out[3], 255);
    const size_t bottom = 15 * 16 * 4;
    EXPECT_EQ(out[bottom + 3], 0);
    EXPECT_EQ(out[bottom + 7], 0);
    EXPECT_EQ(out[bottom + 11], 255);

    // An entry holding a complete BMP file decodes through the BMP reader (no mask applies).
    Bytes bmp = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0};
    Bytes info = IconBitmap(1, 1, 24, {}, {}, {});
    PutLe32(info, 8, 1);
    bmp.insert(bmp.end(), info.begin(), info.end());
    bmp.insert(bmp.end(), {7, 8, 9, 0});
    f = MakeIco(1, {bmp});
    ASSERT_TRUE(ico.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Rgba(ico, 0), (Bytes{9, 8, 7, 255}));

    // Directory bytes 0 mean 256; a cursor reports its name and type.
    f = MakeIco(2, {IconBitmap(1, 1, 32, {}, {1, 2, 3, 0}, {0, 0, 0, 0})});
    ASSERT_TRUE(ico.Parse(f.data(), int32_t(f.size())));
    VIcoEntry e;
    ASSERT_TRUE(ico.GetEntryInfo(0, &e));
    EXPECT_EQ(e.width, 256);
    EXPECT_EQ(e.height, 256);
    EXPECT_FALSE(ico.GetEntryInfo(1, &e));
    EXPECT_STREQ(ico.FormatName(), "CUR");
    EXPECT_STREQ(ico.MimeType(), "image/x-win-bitmap");
    VVariantMap* fields = ico.HeaderFields();
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->Count(), 3);
    VVariantMap::Release(fields);
}

TEST(IcoTest, DirectoryAndEntryFailures) {
    VIcoFile ico;
    // An entry of size 0 with a wild offset parses and decodes to nothing.
    Bytes f = MakeIco(1, {Bytes()});
    PutLe32(f, 18, 0x7FFFFFF0);
    ASSERT_TRUE(ico.Parse(f.data(), int32_t(f.size())));
    EXPECT_TRUE(ico.DecodeEntryRgba(0).IsEmpty());
    EXPECT_TRUE(ico.DecodeEntryRgba(1).IsEmpty());

    // A broken PNG entry gives nothing (and is not taken for a bitmap).
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    png.resize(60, 0);
    f = MakeIco(1, {png});
    ASSERT_TRUE(ico.Parse(f.data(), int32_t(f.size())));
    EXPECT_TRUE(ico.DecodeEntryRgba(0).IsEmpty());
    // A classic bitmap whose palette runs past the entry gives nothing.
    f = MakeIco(1, {IconBitmap(2, 2, 8, Bytes(16), {}, {})});
    ASSERT_TRUE(ico.Parse(f.data(), int32_t(f.size())));
    EXPECT_TRUE(ico.DecodeEntryRgba(0).IsEmpty());

    struct Case {
        Bytes data;
        int code;
        const char* message;
    } cases[] = {
        {Bytes{0, 0, 1, 0, 0}, 3, "ICO needs \xE2\x89\xA5 6-byte header"},
        {Bytes{0, 0, 3, 0, 1, 0}, 4, "not ICO/CUR (magic mismatch)"},
        {Bytes{0, 0, 1, 0, 0, 0}, 4, "not ICO/CUR (magic mismatch)"},
        {Bytes{0, 0, 1, 0, 1, 1}, 5, "ICO image count exceeds limit (256)"},
        {Bytes{0, 0, 1, 0, 2, 0, 1, 1, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 22, 0, 0, 0}, 5,
         "ICO dir entries parse failed"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(ico.Parse(c.data.data(), int32_t(c.data.size())));
        EXPECT_EQ(ico.ErrorCode(), c.code);
        EXPECT_STREQ(ico.ErrorMessage().Data(), c.message);
        EXPECT_FALSE(ico.IsLoaded());
        EXPECT_EQ(ico.Count(), 0);
    }
    f = MakeIco(1, {Bytes(50, 1)});
    PutLe32(f, 18, 10);
    EXPECT_FALSE(ico.Parse(f.data(), int32_t(f.size())));
    EXPECT_STREQ(ico.ErrorMessage().Data(), "ICO entry imageOffset overlaps directory");
    f = MakeIco(1, {Bytes(50, 1)});
    PutLe32(f, 14, 51);
    EXPECT_FALSE(ico.Parse(f.data(), int32_t(f.size())));
    EXPECT_STREQ(ico.ErrorMessage().Data(), "ICO entry image data out of range");
}

}  // namespace
