// WebP and AVIF containers: RIFF chunk lookup, the WebP header, the AVIF brand and box tree.
#include "File/Image/VAvifFile.h"
#include "File/Image/VRiff.h"
#include "File/Image/VWebpFile.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using vtest::ImageFixture;

using vtest::AppendBe32;
using vtest::AppendLe32;
void Put(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }

Bytes RiffChunk(const char* id, const Bytes& payload) {
    Bytes c;
    Put(c, id);
    AppendLe32(c, uint32_t(payload.size()));
    c.insert(c.end(), payload.begin(), payload.end());
    return c;
}

Bytes Riff(const char* magic, const char* form, const std::vector<Bytes>& chunks, bool pad = true) {
    Bytes b;
    Put(b, magic);
    AppendLe32(b, 0);
    Put(b, form);
    const bool bigEndian = std::strcmp(magic, "RIFX") == 0;
    for (const Bytes& c : chunks) {
        b.insert(b.end(), c.begin(), c.end());
        // A "RIFX" form stores its chunk sizes big-endian.
        if (bigEndian && c.size() >= 8)
            std::reverse(b.end() - std::ptrdiff_t(c.size()) + 4, b.end() - std::ptrdiff_t(c.size()) + 8);
        if (pad && (c.size() & 1)) b.push_back(0);
    }
    return b;
}

TEST(RiffTest, FindChunkWalksAndPads) {
    const Bytes file =
        Riff("RIFF", "WEBP",
             {RiffChunk("ABCD", Bytes(3, 1)), RiffChunk("ICCP", Bytes(5, 2)), RiffChunk("EXIF", {})});
    VRiffChunk c;
    ASSERT_TRUE(VRiffFindChunk(file.data(), int32_t(file.size()), "ICCP", &c));
    EXPECT_EQ(std::memcmp(c.fourCC, "ICCP", 4), 0);
    EXPECT_EQ(c.payloadSize, 5u);
    EXPECT_EQ(c.payloadOffset, 12 + 8 + 3 + 1 + 8);
    EXPECT_EQ(c.nextOffset, c.payloadOffset + 5 + 1);
    ASSERT_TRUE(VRiffFindChunk(file.data(), int32_t(file.size()), "EXIF", &c));
    EXPECT_EQ(c.payloadSize, 0u);
    EXPECT_EQ(c.nextOffset, int32_t(file.size()));
    EXPECT_FALSE(VRiffFindChunk(file.data(), int32_t(file.size()), "VP8 ", &c));
    EXPECT_EQ(c.payloadOffset, 0);  // cleared on failure
    EXPECT_TRUE(VRiffFindChunk(file.data(), int32_t(file.size()), "ABCD", nullptr));

    // A missing final pad byte is tolerated; a chunk running past the end stops the walk.
    const Bytes unpadded = Riff("RIFX", "WEBP", {RiffChunk("ODD1", Bytes(1, 0))}, false);
    ASSERT_TRUE(VRiffFindChunk(unpadded.data(), int32_t(unpadded.size()), "ODD1", &c));
    EXPECT_EQ(c.nextOffset, int32_t(unpadded.size()));
    Bytes cut = file;
    cut.resize(12 + 8 + 2);
    EXPECT_FALSE(VRiffFindChunk(cut.data(), int32_t(cut.size()), "ICCP", &c));
    Bytes huge = Riff("RIFF", "WEBP", {RiffChunk("ABCD", {})});
    huge[16] = huge[17] = huge[18] = huge[19] = 0xff;  // 4 GiB payload
    EXPECT_FALSE(VRiffFindChunk(huge.data(), int32_t(huge.size()), "ABCD", &c));

    EXPECT_FALSE(VRiffFindChunk(file.data(), int32_t(file.size()), "IC\0P", &c));
    EXPECT_FALSE(VRiffFindChunk(file.data(), int32_t(file.size()), nullptr, &c));
    EXPECT_FALSE(VRiffFindChunk(nullptr, 100, "ICCP", &c));
    EXPECT_FALSE(VRiffFindChunk(file.data(), 11, "ICCP", &c));
    Bytes form = file;
    form[0] = 'X';
    EXPECT_FALSE(VRiffFindChunk(form.data(), int32_t(form.size()), "ICCP", &c));
}

Bytes Vp8x(uint8_t flags, uint32_t w, uint32_t h) {
    Bytes p = {flags, 0, 0, 0};
    for (uint32_t v : {w - 1, h - 1})
        for (int i = 0; i < 3; ++i) p.push_back(uint8_t(v >> (8 * i)));
    return RiffChunk("VP8X", p);
}

TEST(WebpTest, ParseReadsTheHeaderAndDecodes) {
    VWebpFile w;
    const Bytes lossless = ImageFixture("tiny.webp");
    ASSERT_TRUE(w.Parse(lossless.data(), int32_t(lossless.size())));
    EXPECT_EQ(w.ChunkKind(), VWebpFile::kKindVp8L);
    EXPECT_EQ(w.CanvasWidth(), 4);
    EXPECT_EQ(w.CanvasHeight(), 3);
    EXPECT_EQ(w.Info().alpha, 1);
    EXPECT_EQ(w.Serialize().Size(), lossless.size());
    VByteBuffer px;
    int32_t ww = 0, hh = 0;
    ASSERT_TRUE(w.DecodeRgba(px, ww, hh));
    EXPECT_EQ(ww, 4);
    EXPECT_EQ(hh, 3);
    ASSERT_EQ(px.Size(), 48u);
    // The fixture's pattern: alpha 128 where (x + y) is a multiple of 3.
    EXPECT_EQ(px.Data()[3], 128);
    EXPECT_EQ(px.Data()[4 * 1 + 3], 255);
    EXPECT_EQ(px.Data()[4 * 1 + 0], 60);

    // Flags of the extended header: bit 5 ICC, 4 alpha, 3 EXIF, 2 XMP, 1 animation.
    const Bytes extended = Riff("RIFF", "WEBP", {Vp8x(0x3e, 300, 70000)});
    ASSERT_TRUE(w.Parse(extended.data(), int32_t(extended.size())));
    EXPECT_EQ(w.ChunkKind(), VWebpFile::kKindVp8X);
    const VWebpProbeInfo& info = w.Info();
    EXPECT_EQ(info.icc + info.alpha + info.exif + info.xmp + info.animation, 5);
    EXPECT_EQ(w.CanvasWidth(), 300);
    EXPECT_EQ(w.CanvasHeight(), 70000);
    // An animation flag without "ANIM": nothing to decode.
    EXPECT_FALSE(w.DecodeRgba(px, ww, hh));

    // RFC 6386 key frame header: tag, start code, 14-bit sizes with scale bits above.
    const Bytes lossy =
        Riff("RIFF", "WEBP", {RiffChunk("VP8 ", {0x10, 0, 0, 0x9d, 0x01, 0x2a, 0x40, 0x41, 0x20, 0xc0})});
    ASSERT_TRUE(w.Parse(lossy.data(), int32_t(lossy.size())));
    EXPECT_EQ(w.ChunkKind(), VWebpFile::kKindVp8);
    EXPECT_EQ(w.CanvasWidth(), 0x140);
    EXPECT_EQ(w.CanvasHeight(), 0x20);
    EXPECT_EQ(w.Info().alpha, 0);
    // A header without a body does not decode.
    EXPECT_FALSE(w.DecodeRgba(px, ww, hh));
    VWebpFile fresh;
    EXPECT_FALSE(fresh.DecodeRgba(px, ww, hh));
    EXPECT_EQ(fresh.Serialize().Size(), 0u);

    // Sizes in a "RIFX" form are big-endian.
    const Bytes bigEndian = Riff("RIFX", "WEBP", {Vp8x(0, 7, 9)});
    ASSERT_TRUE(w.Parse(bigEndian.data(), int32_t(bigEndian.size())));
    EXPECT_EQ(w.CanvasHeight(), 9);
}

TEST(WebpTest, ParseRefusals) {
    Bytes badSig = ImageFixture("tiny.webp");
    badSig[20] = 0x2e;
    const Bytes interFrame =
        Riff("RIFF", "WEBP", {RiffChunk("VP8 ", {0x11, 0, 0, 0x9d, 0x01, 0x2a, 1, 0, 1, 0})});
    const Bytes zeroWidth =
        Riff("RIFF", "WEBP", {RiffChunk("VP8 ", {0x10, 0, 0, 0x9d, 0x01, 0x2a, 0, 0xc0, 1, 0})});
    Bytes shortVp8x = Riff("RIFF", "WEBP", {Vp8x(0, 1, 1)});
    shortVp8x.resize(26);
    const struct {
        const char* what;
        Bytes data;
        int32_t code;
        const char* message;
    } cases[] = {
        {"11 bytes", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B'}, VFormatFile::kErrorNotThisFormat,
         "not WebP (invalid buffer size or NULL)"},
        {"wrong form", Riff("RIFF", "WAVE", {Vp8x(0, 1, 1)}), VFormatFile::kErrorNotThisFormat,
         "not WebP (RIFF + WEBP magic mismatch)"},
        {"no chunk", Riff("RIFF", "WEBP", {}), VFormatFile::kErrorCorrupt,
         "WebP sub-chunk header parse failed"},
        {"unknown first chunk", Riff("RIFF", "WEBP", {RiffChunk("ALPH", Bytes(10, 0))}),
         VFormatFile::kErrorCorrupt, "WebP sub-chunk header parse failed"},
        {"lossless signature", badSig, VFormatFile::kErrorCorrupt, "WebP sub-chunk header parse failed"},
        {"lossy inter frame", interFrame, VFormatFile::kErrorCorrupt, "WebP sub-chunk header parse failed"},
        {"lossy width 0", zeroWidth, VFormatFile::kErrorCorrupt, "WebP sub-chunk header parse failed"},
        {"short VP8X", shortVp8x, VFormatFile::kErrorCorrupt, "WebP sub-chunk header parse failed"},
    };
    for (const auto& c : cases) {
        VWebpFile w;
        const Bytes good = ImageFixture("tiny.webp");
        ASSERT_TRUE(w.Parse(good.data(), int32_t(good.size())));
        EXPECT_FALSE(w.Parse(c.data.data(), int32_t(c.data.size()))) << c.what;
        EXPECT_FALSE(w.IsLoaded()) << c.what;
        EXPECT_EQ(w.CanvasWidth(), 0) << c.what;
        EXPECT_EQ(w.ErrorCode(), c.code) << c.what;
        EXPECT_STREQ(w.ErrorMessage().Data(), c.message) << c.what;
    }
    VWebpFile w;
    EXPECT_FALSE(w.Parse(nullptr, 100));
    EXPECT_EQ(w.ErrorCode(), VFormatFile::kErrorNotThisFormat);
    const Bytes good = ImageFixture("tiny.webp");
    EXPECT_FALSE(w.Parse(good.data(), 0x40000001));
    EXPECT_EQ(w.ErrorCode(), VFormatFile::kErrorNotThisFormat);
}

Bytes Box(const char* type, const Bytes& body) {
    Bytes b;
    AppendBe32(b, uint32_t(8 + body.size()));
    Put(b, type);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes Full(const char* type, const Bytes& body) {
    Bytes b = {0, 0, 0, 0};
    b.insert(b.end(), body.begin(), body.end());
    return Box(type, b);
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
Bytes U32s(std::initializer_list<uint32_t> v) {
    Bytes b;
    for (uint32_t x : v) AppendBe32(b, x);
    return b;
}

// ftyp + meta(pitm 1, iprp(ipco(props...), ipma(item 1 -> all props))).
Bytes Avif(const std::vector<Bytes>& props, uint16_t primary = 1) {
    Bytes ftyp = Box("ftyp", Cat({Bytes{'m', 'i', 'f', '1', 0, 0, 0, 0}, Bytes{'a', 'v', 'i', 'f'}}));
    Bytes ipco;
    for (const Bytes& p : props) ipco.insert(ipco.end(), p.begin(), p.end());
    Bytes ipma = {0, 0, 0, 1, 0, 1, uint8_t(props.size())};
    for (size_t i = 0; i < props.size(); ++i) ipma.push_back(uint8_t(0x80 | (i + 1)));
    Bytes pitm = Full("pitm", Bytes{uint8_t(primary >> 8), uint8_t(primary)});
    Bytes meta = Full("meta", Cat({Full("hdlr", Bytes(21, 0)), pitm,
                                   Box("iprp", Cat({Box("ipco", ipco), Full("ipma", ipma)}))}));
    return Cat({ftyp, meta, Box("mdat", {})});
}

TEST(AvifTest, HasAvifBrand) {
    auto ftyp = [](uint32_t size, const char* major, std::initializer_list<const char*> compatible,
                   size_t pad = 0) {
        Bytes b;
        AppendBe32(b, size);
        Put(b, "ftyp");
        Put(b, major);
        AppendBe32(b, 0);
        for (const char* c : compatible) Put(b, c);
        b.resize(b.size() + pad, 0);
        return b;
    };
    const struct {
        const char* what;
        Bytes data;
        bool want;
    } cases[] = {
        {"major avif", ftyp(16, "avif", {}), true},
        {"major avis", ftyp(16, "avis", {}), true},
        {"compatible avif", ftyp(24, "mif1", {"miaf", "avif"}), true},
        {"heic only", ftyp(24, "heic", {"mif1", "heic"}), false},
        {"brand after the box end", Cat({ftyp(20, "mif1", {"miaf"}), Bytes{'a', 'v', 'i', 'f'}}), false},
        {"box size beyond the data: whole data",
         Cat({ftyp(999, "mif1", {"miaf"}), Bytes{'a', 'v', 'i', 'f'}}), true},
        {"box size below 16: whole data", Cat({ftyp(8, "mif1", {"miaf"}), Bytes{'a', 'v', 'i', 'f'}}), true},
        {"64-bit box size", ftyp(1, "avif", {}), false},
        {"15 bytes", Bytes{0, 0, 0, 15, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0}, false},
        {"not ftyp", Bytes{0, 0, 0, 16, 'f', 't', 'y', 'q', 'a', 'v', 'i', 'f', 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VAvifFile::HasAvifBrand(c.data.data(), int32_t(c.data.size())), c.want) << c.what;
    EXPECT_FALSE(VAvifFile::HasAvifBrand(nullptr, 16));
}

TEST(AvifTest, ParseFindsThePrimaryImageSize) {
    const Bytes ispe = Full("ispe", U32s({640, 480}));
    const Bytes other = Full("ispe", U32s({64, 48}));
    const Bytes irot90 = Box("irot", Bytes{1});
    const Bytes irot180 = Box("irot", Bytes{2});
    const Bytes clap = Box("clap", U32s({600, 1, 401, 2, 0, 1, 0, 1}));  // 600 x 200 (401 / 2)
    const Bytes clapTooBig = Box("clap", U32s({700, 1, 100, 1, 0, 1, 0, 1}));
    const struct {
        const char* what;
        Bytes file;
        int32_t w, h;
    } cases[] = {
        {"fixture", ImageFixture("tiny.avif"), 4, 3},
        {"plain", Avif({ispe}), 640, 480},
        {"rotated 90", Avif({ispe, irot90}), 480, 640},
        {"rotated 180", Avif({ispe, irot180}), 640, 480},
        {"clean aperture", Avif({ispe, clap}), 600, 200},
        {"clean aperture then rotation", Avif({ispe, clap, irot90}), 200, 600},
        {"aperture larger than the image", Avif({ispe, clapTooBig}), 640, 480},
        {"the primary item's own ispe", Avif({ispe}, 1), 640, 480},
        {"no association: first ispe", Avif({other, ispe}, 7), 64, 48},
    };
    for (const auto& c : cases) {
        VAvifFile a;
        ASSERT_TRUE(a.Parse(c.file.data(), int32_t(c.file.size())))
            << c.what << ": " << a.ErrorMessage().Data();
        EXPECT_EQ(a.Width(), c.w) << c.what;
        EXPECT_EQ(a.Height(), c.h) << c.what;
        VByteBuffer px;
        int32_t w = -1, h = -1;
        EXPECT_FALSE(a.DecodeRgba(px, w, h)) << c.what;  // no AV1 decoder
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
}

TEST(AvifTest, ParseRefusals) {
    const char* tree = "AVIF box tree parse failed (meta/iprp/ipco/ispe)";
    Bytes noMeta = ImageFixture("tiny.avif");
    noMeta.resize(28);
    Bytes cutMeta = ImageFixture("tiny.avif");
    cutMeta.resize(60);
    const struct {
        const char* what;
        Bytes data;
        int32_t code;
        const char* message;
    } cases[] = {
        {"15 bytes", Bytes(15, 0), VFormatFile::kErrorNotThisFormat,
         "not AVIF (invalid buffer size or NULL)"},
        {"heic brand", Bytes{0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0},
         VFormatFile::kErrorNotThisFormat, "not AVIF (ftyp brand mismatch)"},
        {"no meta", noMeta, VFormatFile::kErrorCorrupt, tree},
        {"meta cut short", cutMeta, VFormatFile::kErrorCorrupt, tree},
        {"no ispe", Avif({Box("irot", Bytes{1})}), VFormatFile::kErrorCorrupt, tree},
        {"zero width", Avif({Full("ispe", U32s({0, 10}))}), VFormatFile::kErrorCorrupt, tree},
        {"over 2^28 pixels", Avif({Full("ispe", U32s({16385, 16384}))}), VFormatFile::kErrorCorrupt, tree},
        {"ispe body too short", Avif({Full("ispe", U32s({10}))}), VFormatFile::kErrorCorrupt, tree},
    };
    for (const auto& c : cases) {
        VAvifFile a;
        EXPECT_FALSE(a.Parse(c.data.data(), int32_t(c.data.size()))) << c.what;
        EXPECT_FALSE(a.IsLoaded());
        EXPECT_EQ(a.Width(), 0);
        EXPECT_EQ(a.ErrorCode(), c.code) << c.what;
        EXPECT_STREQ(a.ErrorMessage().Data(), c.message) << c.what;
    }
    VAvifFile a;
    const Bytes ok = Avif({Full("ispe", U32s({16384, 16384}))});  // exactly 2^28 pixels
    EXPECT_TRUE(a.Parse(ok.data(), int32_t(ok.size())));
}

}  // namespace
