// PSD/PSB composites against ImageMagick, and hand-built documents for the layouts it does not write.
#include "File/Image/VPsdDecoder.h"
#include "support/TestSupport.h"

#include <cstring>

namespace {

using vtest::Bytes;

void Put(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

struct Doc {
    uint16_t version = 1, channels = 1, depth = 8, mode = 1;
    uint32_t width = 2, height = 2;
    Bytes colorData;
    uint16_t compression = 0;
    // Raw: every plane's bytes. RLE: one packed row per channel x row, in order.
    std::vector<Bytes> rows;
    Bytes raw;
};

Bytes Build(const Doc& d) {
    Bytes b = {'8', 'B', 'P', 'S'};
    Put(b, d.version, 2);
    Put(b, 0, 6);
    Put(b, d.channels, 2);
    Put(b, d.height, 4);
    Put(b, d.width, 4);
    Put(b, d.depth, 2);
    Put(b, d.mode, 2);
    Put(b, d.colorData.size(), 4);
    b.insert(b.end(), d.colorData.begin(), d.colorData.end());
    Put(b, 0, 4);                       // image resources
    Put(b, 0, d.version == 1 ? 4 : 8);  // layers
    Put(b, d.compression, 2);
    if (d.compression == 1) {
        for (auto& r : d.rows) Put(b, r.size(), d.version == 1 ? 2 : 4);
        for (auto& r : d.rows) b.insert(b.end(), r.begin(), r.end());
    } else {
        b.insert(b.end(), d.raw.begin(), d.raw.end());
    }
    return b;
}

// A literal PackBits row.
Bytes Literal(const Bytes& bytes) {
    Bytes r = {uint8_t(bytes.size() - 1)};
    r.insert(r.end(), bytes.begin(), bytes.end());
    return r;
}

bool DecodePsd(const Bytes& file, int32_t& w, int32_t& h, Bytes& rgba) {
    VByteBuffer out;
    if (!VPsdDecoder::Decode(file.data(), int32_t(file.size()), &w, &h, &out)) return false;
    rgba.assign(out.Data(), out.Data() + out.Size());
    return true;
}

}  // namespace

TEST(Psd, AgreesWithImageMagick) {
    VTEST_REQUIRE_TOOL("convert");
    vtest::TempDir dir;
    std::string src = dir.File("in.png");
    auto make = vtest::RunTool({"convert", "-size",       "37x23",     "gradient:red-blue",
                                "(",       "-size",       "37x23",     "gradient:white-black",
                                "-rotate", "90",          "-resize",   "37x23!",
                                ")",       "-compose",    "CopyGreen", "-composite",
                                "-alpha",  "set",         "-channel",  "A",
                                "-fx",     "0.3+0.7*i/w", "+channel",  src});
    ASSERT_EQ(make.exitCode, 0) << make.err;
    struct Case {
        std::vector<std::string> args;
        int tolerance;  // 16-bit samples: the decoder keeps the high byte, the reference rounds
    } cases[] = {
        {{"-depth", "8"}, 0},
        {{"-depth", "16"}, 1},
        {{"-alpha", "off", "-depth", "8"}, 0},
        {{"-alpha", "off", "-colorspace", "Gray", "-depth", "8"}, 0},
        {{"-colorspace", "Gray", "-depth", "16"}, 1},
        {{"-alpha", "off", "-colorspace", "CMYK", "-depth", "8"}, 1},
        {{"-alpha", "off", "-colorspace", "CMYK", "-depth", "16"}, 1},
    };
    // One convert writes every variant and one reads every composite back (frame after frame).
    std::vector<std::string> write = {"convert", src};
    std::vector<std::string> read = {"convert"};
    std::vector<std::pair<const Case*, std::string>> files;
    for (const Case& c : cases) {
        for (const char* compress : {"RLE", "None"}) {
            std::string psd = dir.File("x" + std::to_string(files.size()) + ".psd");
            files.push_back({&c, psd});
            write.insert(write.end(), {"(", "+clone"});
            write.insert(write.end(), c.args.begin(), c.args.end());
            write.insert(write.end(), {"-compress", compress, "-write", psd, "+delete", ")"});
            read.push_back(psd + "[0]");
        }
    }
    write.push_back("null:");
    read.insert(read.end(), {"-depth", "8", "rgba:-"});
    auto conv = vtest::RunTool(write);
    ASSERT_EQ(conv.exitCode, 0) << conv.err;
    auto ref = vtest::RunTool(read);
    ASSERT_EQ(ref.exitCode, 0) << ref.err;
    const size_t frame = 37 * 23 * 4;
    ASSERT_EQ(ref.out.size(), frame * files.size());
    for (size_t f = 0; f < files.size(); ++f) {
        const Case& c = *files[f].first;
        const std::string& psd = files[f].second;
        Bytes file, rgba;
        ASSERT_TRUE(vtest::ReadFile(psd, file));
        int32_t w = 0, h = 0;
        ASSERT_TRUE(DecodePsd(file, w, h, rgba)) << psd;
        EXPECT_EQ(w, 37);
        EXPECT_EQ(h, 23);
        ASSERT_EQ(rgba.size(), frame);
        const uint8_t* want = ref.out.data() + f * frame;
        // The composite of a document with alpha is stored matted against white; ImageMagick
        // removes the matte on reading, which is exact only where the pixel is opaque. The
        // decoder hands the stored colours on, so colours are compared where alpha is 255.
        int worst = 0;
        for (size_t i = 0; i < frame; ++i) {
            if (i % 4 != 3 && rgba[i | 3] != 255) continue;
            worst = std::max(worst, std::abs(int(rgba[i]) - int(want[i])));
        }
        EXPECT_LE(worst, c.tolerance) << psd << ": " << c.args[c.args.size() - 3] << " " << c.args.back();
    }
}

TEST(Psd, HeaderLimits) {
    Doc d;
    d.width = 30001;
    d.height = 1;
    d.raw.assign(30001, 9);
    Bytes psd = Build(d);
    int32_t w, h;
    Bytes rgba;
    VPsdHeader header;
    EXPECT_FALSE(VPsdDecoder::ParseHeader(psd.data(), int32_t(psd.size()), &header));
    EXPECT_FALSE(DecodePsd(psd, w, h, rgba));
    d.version = 2;
    Bytes psb = Build(d);
    ASSERT_TRUE(DecodePsd(psb, w, h, rgba));
    EXPECT_EQ(w, 30001);
    EXPECT_EQ(rgba[4 * 30000], 9);
    EXPECT_TRUE(VPsdDecoder::IsPsd(psb.data(), 6));
    // Depth 32, Lab and Bitmap documents and nonzero reserved bytes are refused.
    Doc small;
    small.raw = {1, 2, 3, 4};
    for (auto change :
         {+[](Doc& x) { x.depth = 32; }, +[](Doc& x) { x.mode = 9; }, +[](Doc& x) { x.mode = 0; },
          +[](Doc& x) { x.mode = 6; }, +[](Doc& x) { x.channels = 57; }}) {
        Doc x = small;
        change(x);
        EXPECT_FALSE(DecodePsd(Build(x), w, h, rgba));
    }
    Bytes reserved = Build(small);
    ASSERT_TRUE(DecodePsd(reserved, w, h, rgba));
    reserved[9] = 1;
    EXPECT_FALSE(DecodePsd(reserved, w, h, rgba));
    // Every truncation fails cleanly.
    Bytes full = Build(small);
    for (size_t cut = 0; cut < full.size(); ++cut)
        EXPECT_FALSE(DecodePsd(Bytes(full.begin(), full.begin() + cut), w, h, rgba));
}

TEST(Psd, ChannelsModesAndRle) {
    int32_t w, h;
    Bytes rgba;
    // RGB with five channels: channel 3 is alpha, channel 4's rows are skipped.
    Doc d;
    d.mode = 3;
    d.channels = 5;
    d.width = 2;
    d.height = 1;
    d.compression = 1;
    d.rows = {
        Literal({10, 11}), Literal({20, 21}), {0xFF, 30}, Literal({40, 41}), {0x80, 0x80, 0xFF, 1, 0x80}};
    ASSERT_TRUE(DecodePsd(Build(d), w, h, rgba));
    EXPECT_EQ(rgba, (Bytes{10, 20, 30, 40, 11, 21, 30, 41}));
    // A row that unpacks one byte short, or one that overruns, fails the whole decode.
    Doc shortRow = d;
    shortRow.rows[1] = Literal({20});
    EXPECT_FALSE(DecodePsd(Build(shortRow), w, h, rgba));
    Doc longRow = d;
    longRow.rows[1] = {0xFE, 7};
    EXPECT_FALSE(DecodePsd(Build(longRow), w, h, rgba));

    // CMYK, stored inverted: no ink is white; K scales the other channels.
    Doc c;
    c.mode = 4;
    c.channels = 4;
    c.width = 2;
    c.height = 1;
    c.raw = {255, 255, 255, 0, 255, 255, 255, 128};
    ASSERT_TRUE(DecodePsd(Build(c), w, h, rgba));
    EXPECT_EQ(rgba, (Bytes{255, 255, 255, 255, 128, 0, 128, 255}));

    // Grey at 16 bits keeps the high byte; a second channel is alpha.
    Doc g;
    g.depth = 16;
    g.channels = 2;
    g.width = 1;
    g.height = 2;
    g.raw = {0x12, 0xFF, 0xAB, 0x00, 0x40, 0x01, 0x80, 0x02};
    ASSERT_TRUE(DecodePsd(Build(g), w, h, rgba));
    EXPECT_EQ(rgba, (Bytes{0x12, 0x12, 0x12, 0x40, 0xAB, 0xAB, 0xAB, 0x80}));

    // Indexed needs a 768-byte palette.
    Doc ix;
    ix.mode = 2;
    ix.width = 2;
    ix.height = 1;
    ix.raw = {0, 255};
    ix.colorData.assign(767, 0);
    EXPECT_FALSE(DecodePsd(Build(ix), w, h, rgba));
    ix.colorData.assign(768, 0);
    ix.colorData[0] = 1;
    ix.colorData[256] = 2;
    ix.colorData[512] = 3;
    ix.colorData[255] = 4;
    ix.colorData[511] = 5;
    ix.colorData[767] = 6;
    ASSERT_TRUE(DecodePsd(Build(ix), w, h, rgba));
    EXPECT_EQ(rgba, (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
}
