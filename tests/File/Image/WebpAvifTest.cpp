// WebP and AVIF containers: RIFF chunk lookup, the WebP header, the AVIF brand and box tree.
#include "File/Image/VAvifFile.h"
#include "File/Image/VImageDecoder.h"
#include "Base/Container/VVariantMap.h"
#include "File/Image/VRiff.h"
#include "File/Image/VWebpFile.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using vtest::ImageFixture;

using vtest::AppendBe32;
using vtest::AppendLe32;
// Appends the text without its terminating NUL. The length comes from strlen, so a four-character
// code must be exactly four characters with no NUL inside, or every field after it shifts.
void Put(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }

// The size field counts the payload only, not the 8-byte header: a 5-byte payload gives a 13-byte
// chunk whose size reads 5. No pad byte is added here, because Riff decides on padding and needs
// the chunk's true length to do so.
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
    // The form's own size stays 0 in every file built here. Lookups and parses of these files are
    // still expected to succeed, so they have to be bounded by the buffer length and not by this
    // field.
    AppendLe32(b, 0);
    Put(b, form);
    const bool bigEndian = std::strcmp(magic, "RIFX") == 0;
    for (const Bytes& c : chunks) {
        // The chunk goes in first and its size field is then reversed in place, counted back from
        // the end of b. This must happen before the pad byte is added, or those offsets would be
        // one byte off.
        b.insert(b.end(), c.begin(), c.end());
        // A "RIFX" form stores its chunk sizes big-endian.
        if (bigEndian && c.size() >= 8)
            std::reverse(b.end() - std::ptrdiff_t(c.size()) + 4, b.end() - std::ptrdiff_t(c.size()) + 8);
        // The header is 8 bytes, so the parity of the whole chunk is that of its payload. The pad
        // byte keeps the next chunk on an even offset and is not counted in the size field.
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
    // 12 bytes of form header, then "ABCD" with an 8-byte header, 3 payload bytes and 1 pad byte,
    // then the 8-byte header of "ICCP" itself: offset 32. The 5-byte payload is padded too, so the
    // next chunk starts at 38.
    EXPECT_EQ(c.payloadOffset, 12 + 8 + 3 + 1 + 8);
    EXPECT_EQ(c.nextOffset, c.payloadOffset + 5 + 1);
    ASSERT_TRUE(VRiffFindChunk(file.data(), int32_t(file.size()), "EXIF", &c));
    EXPECT_EQ(c.payloadSize, 0u);
    // An empty last chunk ends exactly at the end of the buffer (46 bytes). A bound that demanded
    // at least one byte after the header would miss it.
    EXPECT_EQ(c.nextOffset, int32_t(file.size()));
    EXPECT_FALSE(VRiffFindChunk(file.data(), int32_t(file.size()), "VP8 ", &c));
    EXPECT_EQ(c.payloadOffset, 0);  // cleared on failure
    // The output chunk is optional; with null the call only tells whether the chunk exists.
    EXPECT_TRUE(VRiffFindChunk(file.data(), int32_t(file.size()), "ABCD", nullptr));

    // A missing final pad byte is tolerated; a chunk running past the end stops the walk.
    const Bytes unpadded = Riff("RIFX", "WEBP", {RiffChunk("ODD1", Bytes(1, 0))}, false);
    ASSERT_TRUE(VRiffFindChunk(unpadded.data(), int32_t(unpadded.size()), "ODD1", &c));
    EXPECT_EQ(c.nextOffset, int32_t(unpadded.size()));
    Bytes cut = file;
    // Leaves 22 bytes: the first chunk's header and 2 of its 3 payload bytes. The walk ends at
    // "ABCD" and cannot get to "ICCP".
    cut.resize(12 + 8 + 2);
    EXPECT_FALSE(VRiffFindChunk(cut.data(), int32_t(cut.size()), "ICCP", &c));
    Bytes huge = Riff("RIFF", "WEBP", {RiffChunk("ABCD", {})});
    // Bytes 16 to 19 are the size field of the first chunk: 12 bytes of form header plus the
    // 4-byte identifier. Adding such a size to a 32-bit offset could wrap back into the buffer, so
    // the bound has to hold for it as well.
    huge[16] = huge[17] = huge[18] = huge[19] = 0xff;  // 4 GiB payload
    EXPECT_FALSE(VRiffFindChunk(huge.data(), int32_t(huge.size()), "ABCD", &c));

    // The identifier has a NUL as its third byte. A comparison limited to strlen of the name would
    // look at "IC" alone and take "ICCP" for a match.
    EXPECT_FALSE(VRiffFindChunk(file.data(), int32_t(file.size()), "IC\0P", &c));
    EXPECT_FALSE(VRiffFindChunk(file.data(), int32_t(file.size()), nullptr, &c));
    EXPECT_FALSE(VRiffFindChunk(nullptr, 100, "ICCP", &c));
    // One byte short of the 12-byte form header, although the buffer behind it is complete: the
    // length passed in is what counts.
    EXPECT_FALSE(VRiffFindChunk(file.data(), 11, "ICCP", &c));
    Bytes form = file;
    form[0] = 'X';
    EXPECT_FALSE(VRiffFindChunk(form.data(), int32_t(form.size()), "ICCP", &c));
}

// Builds the 10-byte payload: flags, three zero bytes, then each side minus one as 24 bits,
// little-endian. A width of 300 is stored as 299, bytes 2B 01 00. Sides must lie between 1 and
// 2^24; a 0 would wrap and be stored as the largest side.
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
    // Serialize on a freshly parsed object gives back as many bytes as were read in.
    EXPECT_EQ(w.Serialize().Size(), lossless.size());
    VByteBuffer px;
    int32_t ww = 0, hh = 0;
    ASSERT_TRUE(w.DecodeRgba(px, ww, hh));
    EXPECT_EQ(ww, 4);
    EXPECT_EQ(hh, 3);
    // 4 x 3 pixels at 4 bytes each. This has to be an assertion that stops the test, since the
    // lines below index into the buffer.
    ASSERT_EQ(px.Size(), 48u);
    // The fixture's pattern: alpha 128 where (x + y) is a multiple of 3.
    EXPECT_EQ(px.Data()[3], 128);
    // Pixel (1, 0): 1 is not a multiple of 3, so it is opaque. Its red value of 60 also shows that
    // the channels come in RGBA order, with alpha last.
    EXPECT_EQ(px.Data()[4 * 1 + 3], 255);
    EXPECT_EQ(px.Data()[4 * 1 + 0], 60);

    // Flags of the extended header: bit 5 ICC, 4 alpha, 3 EXIF, 2 XMP, 1 animation.
    const Bytes extended = Riff("RIFF", "WEBP", {Vp8x(0x3e, 300, 70000)});
    // The same object is parsed again and again in this test, so each successful Parse must
    // replace the kind, sides and flags of the file before it.
    ASSERT_TRUE(w.Parse(extended.data(), int32_t(extended.size())));
    EXPECT_EQ(w.ChunkKind(), VWebpFile::kKindVp8X);
    const VWebpProbeInfo& info = w.Info();
    // 0x3e sets bits 1 to 5, and each field is 0 or 1, so a total of 5 means that none of the
    // flags was missed.
    EXPECT_EQ(info.icc + info.alpha + info.exif + info.xmp + info.animation, 5);
    EXPECT_EQ(w.CanvasWidth(), 300);
    // 70000 does not fit in 16 bits. It is stored as 69999, bytes 6F 11 01, and comes out right
    // only if the third byte is read too.
    EXPECT_EQ(w.CanvasHeight(), 70000);
    // An animation flag without "ANIM": nothing to decode.
    EXPECT_FALSE(w.DecodeRgba(px, ww, hh));

    // RFC 6386 key frame header: tag, start code, 14-bit sizes with scale bits above.
    const Bytes lossy =
        Riff("RIFF", "WEBP", {RiffChunk("VP8 ", {0x10, 0, 0, 0x9d, 0x01, 0x2a, 0x40, 0x41, 0x20, 0xc0})});
    ASSERT_TRUE(w.Parse(lossy.data(), int32_t(lossy.size())));
    EXPECT_EQ(w.ChunkKind(), VWebpFile::kKindVp8);
    // The stored bytes 40 41 read as 0x4140, and the low 14 bits give 0x140. For the height, 20 C0
    // reads as 0xC020 and gives 0x20. Without the mask the scale bits would end up in the sides.
    EXPECT_EQ(w.CanvasWidth(), 0x140);
    EXPECT_EQ(w.CanvasHeight(), 0x20);
    EXPECT_EQ(w.Info().alpha, 0);
    // A header without a body does not decode.
    EXPECT_FALSE(w.DecodeRgba(px, ww, hh));
    VWebpFile fresh;
    // An object that has not parsed anything must refuse to decode and must serialize to nothing.
    EXPECT_FALSE(fresh.DecodeRgba(px, ww, hh));
    EXPECT_EQ(fresh.Serialize().Size(), 0u);

    // Sizes in a "RIFX" form are big-endian.
    const Bytes bigEndian = Riff("RIFX", "WEBP", {Vp8x(0, 7, 9)});
    ASSERT_TRUE(w.Parse(bigEndian.data(), int32_t(bigEndian.size())));
    // unused
    EXPECT_EQ(w.CanvasHeight(), 9);
}

// Each refusal must give both the right error code and the exact message. Data that fails the
// magic check counts as another format, while data with the right magic but an unusable first
// chunk counts as corrupt.
TEST(WebpTest, ParseRefusals) {
    Bytes badSig = ImageFixture("tiny.webp");
    // Offset 20 is 12 bytes of form header plus 8 bytes of chunk header, the first byte of the
    // lossless payload. It must hold the signature 0x2f there.
    badSig[20] = 0x2e;
    // Bit 0 of the frame tag is set here (0x11 against 0x10), which marks an inter frame. Only a
    // key frame carries the start code and sides, so the rest of the header is not enough.
    const Bytes interFrame =
        Riff("RIFF", "WEBP", {RiffChunk("VP8 ", {0x11, 0, 0, 0x9d, 0x01, 0x2a, 1, 0, 1, 0})});
    // The width bytes 00 C0 read as 0xC000, which is not zero, but the low 14 bits are. The zero
    // test must therefore come after the scale bits are masked off.
    const Bytes zeroWidth =
        Riff("RIFF", "WEBP", {RiffChunk("VP8 ", {0x10, 0, 0, 0x9d, 0x01, 0x2a, 0, 0xc0, 1, 0})});
    Bytes shortVp8x = Riff("RIFF", "WEBP", {Vp8x(0, 1, 1)});
    // The full file has 30 bytes: 12 + 8 + 10. Cutting it to 26 leaves 6 payload bytes while the
    // chunk's size field still says 10.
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
        // A good file is loaded first so that the object holds a picture. The checks after the
        // failed Parse then prove that the old width and loaded state were cleared, not just that
        // they were never set.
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
    // The length is 2^30 + 1, far more than the buffer really holds, so the refusal has to come
    // from the length itself, before anything is read on the strength of it.
    EXPECT_FALSE(w.Parse(good.data(), 0x40000001));
    EXPECT_EQ(w.ErrorCode(), VFormatFile::kErrorNotThisFormat);
}

// Unlike a RIFF chunk, the size is big-endian and includes the 8-byte header, so an empty box has
// size 8. Nested boxes are built from the inside out, because the outer size needs the finished
// body.
Bytes Box(const char* type, const Bytes& body) {
    Bytes b;
    AppendBe32(b, uint32_t(8 + body.size()));
    Put(b, type);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// Puts a zero version byte and three zero flag bytes before the body. Boxes that need another
// version, such as iloc and infe below, write these four bytes by hand and go through Box instead.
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
    // A 20-byte ftyp: header, major brand, minor version and one compatible brand. The major brand
    // is mif1, so these files count as AVIF only through the compatible list. CraftedBoxRefusals
    // relies on the length of 20.
    Bytes ftyp = Box("ftyp", Cat({Bytes{'m', 'i', 'f', '1', 0, 0, 0, 0}, Bytes{'a', 'v', 'i', 'f'}}));
    Bytes ipco;
    for (const Bytes& p : props) ipco.insert(ipco.end(), p.begin(), p.end());
    // One entry for item 1 with 16-bit item ids. Each association is one byte: the top bit marks
    // the property as essential and the low 7 bits hold its 1-based index, so the second property
    // is written as 0x82. The list may hold at most 127 properties.
    Bytes ipma = {0, 0, 0, 1, 0, 1, uint8_t(props.size())};
    for (size_t i = 0; i < props.size(); ++i) ipma.push_back(uint8_t(0x80 | (i + 1)));
    // The entry in ipma is for item 1 whatever the primary is. Passing another id therefore gives
    // a primary item without any associated properties.
    Bytes pitm = Full("pitm", Bytes{uint8_t(primary >> 8), uint8_t(primary)});
    Bytes meta = Full("meta", Cat({Full("hdlr", Bytes(21, 0)), pitm,
                                   Box("iprp", Cat({Box("ipco", ipco), Full("ipma", ipma)}))}));
    // The mdat is empty and no item is located, so these files are good for reading sizes but have
    // no picture to decode.
    return Cat({ftyp, meta, Box("mdat", {})});
}

TEST(AvifTest, HasAvifBrand) {
    // The box size is written as given, not worked out from the content, so that cases can state a
    // wrong one. The true length is 16 bytes plus 4 for each compatible brand.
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
    // The box size bounds the search for brands: with size 20 an "avif" at offset 20 is not seen.
    // Sizes that cannot be right, 999 on 24 bytes or 8, make the search cover the whole data. A
    // size of 1 announces a 64-bit size and is refused even with "avif" as major brand.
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
    // At 700 wide this aperture does not fit into 640 x 480. It is expected to be ignored, not to
    // fail the file or clip to the image.
    const Bytes clapTooBig = Box("clap", U32s({700, 1, 100, 1, 0, 1, 0, 1}));
    // Expected sides follow the properties in order: 640 x 480 is cut to 600 x 200, and the
    // quarter turn then swaps it to 200 x 600. With primary 7 no association matches, so the first
    // ispe in the list counts, 64 x 48, although a larger one follows.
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
        // Start values of -1 let the zeros below prove that a failed decode writes the output
        // sides itself.
        int32_t w = -1, h = -1;
        EXPECT_FALSE(a.DecodeRgba(px, w, h)) << c.what;  // no coded data
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
}

// Sides a file declares are 32-bit: their product is formed without overflow (both at 0xFFFFFFFF
// once wrapped negative and passed the pixel limit), and such a file is refused but still tells
// its declared size.
TEST(AvifTest, HugeDeclaredSidesAreRefusedWithoutOverflow) {
    // The pairs hit different limits. Both sides at 2^32 - 1 give 2^64 - 2^33 + 1, which is
    // negative as a signed 64-bit value; 2^31 squared is 2^62 and still fits; 2^16 squared is
    // 2^32, which becomes 0 in 32 bits; the last has a short side of 1 but is still over the pixel
    // limit.
    for (const auto& [width, height] : {std::pair<uint32_t, uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu},
                                        {0x80000000u, 0x80000000u},
                                        {0x10000u, 0x10000u},
                                        {1u, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const Bytes file = Avif({Full("ispe", U32s({width, height}))});
        VAvifFile avif;
        EXPECT_FALSE(avif.Parse(file.data(), int32_t(file.size())));
        uint32_t w = 0, h = 0;
        // This static query works on the raw bytes and does not apply the pixel limit, so a caller
        // can still report the size of a file that Parse has turned down.
        ASSERT_TRUE(VAvifFile::DeclaredSize(file.data(), int32_t(file.size()), &w, &h));
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
        int64_t dw = 0, dh = 0;
        // The name given is ".png", yet the AVIF sides are expected: the content decides and not
        // the extension. The outputs are 64-bit, so 0xFFFFFFFF arrives as a positive number.
        ASSERT_TRUE(
            VImageDecoder::DeclaredSize(file.data(), int32_t(file.size()), VString(".png"), &dw, &dh));
        EXPECT_EQ(dw, int64_t(width));
        int32_t pw = 0, ph = 0;
        VByteBuffer pixels;
        EXPECT_FALSE(VImageDecoder::Decode(file.data(), int32_t(file.size()), VString(), &pw, &ph, &pixels));
    }
}

TEST(AvifTest, ParseRefusals) {
    // Whatever goes wrong below the brand check, from a missing meta to an unusable ispe, is
    // reported with this one message and the corrupt code.
    const char* tree = "AVIF box tree parse failed (meta/iprp/ipco/ispe)";
    Bytes noMeta = ImageFixture("tiny.avif");
    noMeta.resize(28);
    Bytes cutMeta = ImageFixture("tiny.avif");
    cutMeta.resize(60);
    // 16385 x 16384 is 268451840, just 16384 pixels over 2^28. The short ispe holds one 4-byte
    // side after version and flags where two are needed.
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
    // The limit is inclusive: exactly 2^28 pixels still parse, while the 16385-wide case above
    // does not.
    EXPECT_TRUE(a.Parse(ok.data(), int32_t(ok.size())));
}

// The coded bytes and av1C box of a committed file's primary item, for hand-built files.
struct AvifCoded {
    // Stays empty when the boxes cannot be parsed, so callers must check it before building files
    // from it.
    Bytes data;
    // Includes the 8-byte box header, so it can go straight into a property list beside boxes made
    // by Box and Full.
    Bytes av1C;
};
// Uses the library's own box parser to find the primary item and its coded bytes, then takes the
// av1C box by a plain byte search. The results let the tests wrap a real stream in containers of
// their own.
AvifCoded AvifCodedOf(const std::string& name) {
    Bytes file;
    EXPECT_TRUE(vtest::ReadFile(vtest::FixturePath("avif/" + name), file)) << name;
    auto state = std::make_unique<VAvifParseState>();
    AvifCoded out;
    // A parse failure returns an empty result without recording a test failure here; the caller's
    // check for empty data reports it.
    if (!VAvifFile::ParseBoxes(file.data(), int64_t(file.size()), *state)) return out;
    const VAvifItem* item = state->FindItem(state->primaryId);
    VByteBuffer owned;
    const uint8_t* p = nullptr;
    int64_t n = 0;
    EXPECT_TRUE(VAvifFile::ReadItemData(file.data(), int64_t(file.size()), *state, item, owned, p, n));
    // p is only a view, so the bytes are copied while file, state and owned are still alive.
    out.data.assign(p, p + n);
    // The file's one av1C box, whole.
    const char fourcc[] = {'a', 'v', '1', 'C'};
    const auto at = std::search(file.begin(), file.end(), fourcc, fourcc + 4);
    EXPECT_TRUE(at != file.end() && at - file.begin() >= 4) << name;
    if (at == file.end() || at - file.begin() < 4) return out;
    // The four bytes before the type are the box size, which counts the header as well. The box
    // therefore runs from there for exactly size bytes.
    const size_t start = size_t(at - file.begin()) - 4;
    const uint32_t size = uint32_t(file[start]) << 24 | uint32_t(file[start + 1]) << 16 |
                          uint32_t(file[start + 2]) << 8 | file[start + 3];
    out.av1C.assign(file.begin() + long(start), file.begin() + long(start + size));
    return out;
}

// One item of a hand-built file. Its place in the list sets only its order in the tables and in
// idat; references and pitm go by id.
struct AvifTestItem {
    uint16_t id;
    const char* type;
    Bytes data;                  // stored in idat
    std::vector<uint8_t> props;  // 1-based indices into the property list
};

// ftyp + meta(hdlr, pitm, iinf, iloc (idat construction), iprp(ipco, ipma), iref, idat).
// primary 0 writes no pitm; refs are whole iref child boxes.
Bytes AvifItemFile(const std::vector<AvifTestItem>& items, const std::vector<Bytes>& props, uint16_t primary,
                   const std::vector<Bytes>& refs = {}) {
    auto be16 = [](Bytes& b, uint32_t v) {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    };
    Bytes ftyp = Box("ftyp", Cat({Bytes{'a', 'v', 'i', 'f', 0, 0, 0, 0}, Bytes{'m', 'i', 'f', '1'}}));
    Bytes iinf;
    // The item count comes first, before any infe box, so the list of items must be complete when
    // the file is built. iloc and ipma start with their counts in the same way, ipma with a 32-bit
    // one.
    be16(iinf, uint32_t(items.size()));
    Bytes iloc = {0x44, 0x00};  // offset and length 4 bytes, no base offset, no index
    be16(iloc, uint32_t(items.size()));
    Bytes idat, ipma;
    AppendBe32(ipma, uint32_t(items.size()));
    for (const AvifTestItem& it : items) {
        // Version 2 of infe, written by hand: 16-bit item id, a protection index of 0 for
        // unprotected, then the item type.
        Bytes infe = {2, 0, 0, 0};
        be16(infe, it.id);
        be16(infe, 0);
        Put(infe, it.type);
        iinf = Cat({iinf, Box("infe", infe)});
        be16(iloc, it.id);
        be16(iloc, 1);  // construction method 1: idat
        be16(iloc, 0);
        be16(iloc, 1);
        // The offset counts from the start of the idat payload, so it must be taken before this
        // item's data is appended. If the first item has 500 bytes, the second gets offset 500.
        AppendBe32(iloc, uint32_t(idat.size()));
        AppendBe32(iloc, uint32_t(it.data.size()));
        idat = Cat({idat, it.data});
        be16(ipma, it.id);
        ipma.push_back(uint8_t(it.props.size()));
        for (uint8_t p : it.props) ipma.push_back(uint8_t(0x80 | p));
    }
    Bytes ipco;
    for (const Bytes& p : props) ipco = Cat({ipco, p});
    Bytes iref;
    for (const Bytes& r : refs) iref = Cat({iref, r});
    // iloc is a version 1 full box.
    Bytes ilocBox = Box("iloc", Cat({Bytes{1, 0, 0, 0}, iloc}));
    // Optional boxes are left out entirely, not written empty, so a test can tell a missing pitm
    // from one that names an unknown item.
    Bytes meta = Cat({Full("hdlr", Bytes(21, 0)),
                      primary ? Full("pitm", Bytes{uint8_t(primary >> 8), uint8_t(primary)}) : Bytes{},
                      Full("iinf", iinf), ilocBox, Box("iprp", Cat({Box("ipco", ipco), Full("ipma", ipma)})),
                      refs.empty() ? Bytes{} : Full("iref", iref), Box("idat", idat)});
    // No mdat is written, since the item data lies in idat inside meta. A test that needs one
    // appends it to the result.
    return Cat({ftyp, Full("meta", meta)});
}

// The direction depends on the type: auxl goes from the alpha item to its colour item, prem from
// the colour item to its alpha, and dimg from a grid to its tiles in order. The count's high byte
// is fixed at 0, so at most 255 targets fit.
Bytes AvifRef(const char* type, uint16_t from, std::initializer_list<uint16_t> to) {
    Bytes b = {uint8_t(from >> 8), uint8_t(from), 0, uint8_t(to.size())};
    for (uint16_t t : to) {
        b.push_back(uint8_t(t >> 8));
        b.push_back(uint8_t(t));
    }
    return Box(type, b);
}

// Colour primaries 1 and transfer 13 are fixed; only the matrix and the range vary. The range flag
// is the top bit of the last byte. colr is a plain box, so no version and flags come before
// "nclx".
Bytes AvifNclx(uint16_t matrix, bool full) {
    return Box("colr", Bytes{'n', 'c', 'l', 'x', 0, 1, 0, 13, uint8_t(matrix >> 8), uint8_t(matrix),
                             uint8_t(full ? 0x80 : 0)});
}

struct AvifDecoded {
    bool ok = false;
    int32_t width = 0, height = 0;
    Bytes rgba;
};
// Goes through the static DecodeImage, so no parsed object is involved. A refused file is reported
// through ok, not as a test failure, because some callers expect the refusal.
AvifDecoded AvifDecodeBytes(const Bytes& file) {
    AvifDecoded d;
    VByteBuffer px;
    d.ok = VAvifFile::DecodeImage(file.data(), int32_t(file.size()), px, d.width, d.height);
    d.rgba.assign(px.Data(), px.Data() + px.Size());
    return d;
}

TEST(AvifTest, HandBuiltItemFiles) {
    // irot1.avif: 32 x 32, 4:4:4, a YCbCr matrix; identity-d8.avif: the same size coded as GBR.
    const AvifCoded colour = AvifCodedOf("irot1.avif");
    const AvifCoded gbr = AvifCodedOf("identity-d8.avif");
    ASSERT_FALSE(colour.data.empty());
    ASSERT_FALSE(gbr.data.empty());
    const Bytes ispe32 = Full("ispe", U32s({32, 32}));
    // The type is a NUL-terminated URN naming the alpha plane. The decoder must recognise it by
    // content: the test below with the type "x" expects no alpha at all.
    const Bytes alphaC = Full(
        "auxC", Cat({Bytes{}, Bytes{'u', 'r', 'n', ':', 'm', 'p', 'e', 'g', ':', 'm', 'p', 'e', 'g', 'B', ':',
                                    'c', 'i', 'c', 'p', ':', 's', 'y', 's', 't', 'e', 'm', 's', ':', 'a', 'u',
                                    'x', 'i', 'l', 'i', 'a', 'r', 'y', ':', 'a', 'l', 'p', 'h', 'a', 0}}));
    // The reference for the rest of this test: the colour stream with only av1C and ispe. The
    // later cases change one thing in the container and compare with these pixels.
    const AvifDecoded plain =
        AvifDecodeBytes(AvifItemFile({{1, "av01", colour.data, {1, 2}}}, {colour.av1C, ispe32}, 1));
    ASSERT_TRUE(plain.ok);
    ASSERT_EQ(plain.width, 32);
    ASSERT_EQ(plain.height, 32);

    // A pitm naming no item: the first non-empty mdat is decoded with the file's first av1C.
    {
        // No items and primary 9, so neither the item table nor the associations help. The picture
        // can come only from the mdat appended next, together with the av1C in ipco.
        Bytes file = AvifItemFile({}, {colour.av1C, ispe32}, 9);
        file = Cat({file, Box("mdat", colour.data)});
        const AvifDecoded d = AvifDecodeBytes(file);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.rgba, plain.rgba);
    }
    // An nclx with matrix 2 keeps the stream's matrix but applies its range; matrix 1 differs.
    {
        const AvifDecoded m2 = AvifDecodeBytes(
            AvifItemFile({{1, "av01", colour.data, {1, 2, 3}}}, {colour.av1C, ispe32, AvifNclx(2, true)}, 1));
        const AvifDecoded m2limited = AvifDecodeBytes(AvifItemFile(
            {{1, "av01", colour.data, {1, 2, 3}}}, {colour.av1C, ispe32, AvifNclx(2, false)}, 1));
        const AvifDecoded m1 = AvifDecodeBytes(
            AvifItemFile({{1, "av01", colour.data, {1, 2, 3}}}, {colour.av1C, ispe32, AvifNclx(1, true)}, 1));
        ASSERT_TRUE(m2.ok && m2limited.ok && m1.ok);
        EXPECT_EQ(m2.rgba, plain.rgba);  // the stream says full range and BT.601
        EXPECT_NE(m2limited.rgba, plain.rgba);
        EXPECT_NE(m1.rgba, plain.rgba);
    }
    // A stream coded with matrix 0 ignores the container's nclx.
    {
        // The same GBR stream once without a colr box and once with one that claims matrix 1 and
        // limited range. Equal pixels show that neither value was applied.
        const AvifDecoded own =
            AvifDecodeBytes(AvifItemFile({{1, "av01", gbr.data, {1, 2}}}, {gbr.av1C, ispe32}, 1));
        const AvifDecoded over = AvifDecodeBytes(
            AvifItemFile({{1, "av01", gbr.data, {1, 2, 3}}}, {gbr.av1C, ispe32, AvifNclx(1, false)}, 1));
        ASSERT_TRUE(own.ok && over.ok);
        EXPECT_EQ(own.rgba, over.rgba);
    }
    // Alpha from an auxiliary image, with and without premultiplication; the alpha image is
    // the colour image's own red channel.
    {
        const std::vector<Bytes> props = {colour.av1C, ispe32, alphaC};
        // Both items use the same coded bytes. Only the second has the auxC property (index 3),
        // and the auxl reference from 2 to 1 ties it to the colour image.
        const std::vector<AvifTestItem> items = {{1, "av01", colour.data, {1, 2}},
                                                 {2, "av01", colour.data, {1, 2, 3}}};
        const AvifDecoded alpha = AvifDecodeBytes(AvifItemFile(items, props, 1, {AvifRef("auxl", 2, {1})}));
        const AvifDecoded prem = AvifDecodeBytes(
            AvifItemFile(items, props, 1, {AvifRef("auxl", 2, {1}), AvifRef("prem", 1, {2})}));
        ASSERT_TRUE(alpha.ok && prem.ok);
        for (size_t i = 0; i < plain.rgba.size(); i += 4) {
            EXPECT_EQ(alpha.rgba[i + 3], plain.rgba[i]);
            EXPECT_EQ(Bytes(alpha.rgba.begin() + long(i), alpha.rgba.begin() + long(i) + 3),
                      Bytes(plain.rgba.begin() + long(i), plain.rgba.begin() + long(i) + 3));
            const int a = alpha.rgba[i + 3];
            for (int c = 0; c < 3; ++c) {
                const int v = alpha.rgba[i + c];
                // Undoes premultiplication with rounding and a clamp. For v = 50 and a = 100:
                // (12750 + 50) / 100 = 128; for v = 200 the result 510 becomes 255. Alpha 0 is
                // left alone, as it would divide by zero, and 255 changes nothing.
                const int want = a == 0 || a == 255 ? v : std::min(255, (v * 255 + a / 2) / a);
                EXPECT_EQ(prem.rgba[i + c], want);
            }
        }
        // An auxC of another kind is not alpha; a smaller alpha image covers only its top-left.
        const AvifDecoded depth = AvifDecodeBytes(AvifItemFile(
            items, {colour.av1C, ispe32, Full("auxC", Bytes{'x', 0})}, 1, {AvifRef("auxl", 2, {1})}));
        ASSERT_TRUE(depth.ok);
        EXPECT_EQ(depth.rgba, plain.rgba);
        const Bytes ispe16 = Full("ispe", U32s({16, 8}));
        // Item 2 points at property 4, the 16 x 8 ispe, though its stream is 32 x 32. The declared
        // size decides how far the alpha reaches.
        const AvifDecoded smallAlpha = AvifDecodeBytes(
            AvifItemFile({{1, "av01", colour.data, {1, 2}}, {2, "av01", colour.data, {1, 4, 3}}},
                         {colour.av1C, ispe32, alphaC, ispe16}, 1, {AvifRef("auxl", 2, {1})}));
        ASSERT_TRUE(smallAlpha.ok);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const size_t i = size_t(y * 32 + x) * 4;
                // Pixel (15, 7) still takes its alpha from the red channel; (16, 7) and (15, 8)
                // lie outside the alpha image and are opaque.
                EXPECT_EQ(smallAlpha.rgba[i + 3], x < 16 && y < 8 ? plain.rgba[i] : 255) << x << "," << y;
            }
    }
    // A grid of 2 x 2 cells of 32 x 32 into 60 x 50: the tiles overhang and are clipped; with
    // three references it fails.
    {
        // Version and flags 0, rows minus one, columns minus one, then the output width and height
        // in 16 bits each. Two cells of 32 give 64 x 64, so 4 columns and 14 rows are cut off.
        const Bytes grid = {0, 0, 1, 1, 0, 60, 0, 50};
        const std::vector<AvifTestItem> items = {
            {1, "grid", grid, {3}}, {2, "av01", colour.data, {1, 2}}, {3, "av01", gbr.data, {4, 2}}};
        const std::vector<Bytes> props = {colour.av1C, ispe32, Full("ispe", U32s({60, 50})), gbr.av1C};
        // Tiles fill the grid row by row: colour, GBR, GBR, colour. An item may be used more than
        // once, so four cells need four references but only two tile items.
        const AvifDecoded d =
            AvifDecodeBytes(AvifItemFile(items, props, 1, {AvifRef("dimg", 1, {2, 3, 3, 2})}));
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.width, 60);
        ASSERT_EQ(d.height, 50);
        EXPECT_EQ(Bytes(d.rgba.begin(), d.rgba.begin() + 32 * 4),
                  Bytes(plain.rgba.begin(), plain.rgba.begin() + 32 * 4));
        const size_t last = (size_t(49) * 60 + 59) * 4;  // tile (1, 1) = colour at (27, 17)
        const size_t src = (size_t(17) * 32 + 27) * 4;
        EXPECT_EQ(Bytes(d.rgba.begin() + long(last), d.rgba.begin() + long(last) + 4),
                  Bytes(plain.rgba.begin() + long(src), plain.rgba.begin() + long(src) + 4));
        // Two rows of two need four tiles. With three the whole decode fails; no partial picture
        // is returned.
        EXPECT_FALSE(AvifDecodeBytes(AvifItemFile(items, props, 1, {AvifRef("dimg", 1, {2, 3, 3})})).ok);
    }
    // imir and irot on the decoded image.
    {
        const AvifDecoded flip = AvifDecodeBytes(AvifItemFile(
            {{1, "av01", colour.data, {1, 2, 3}}}, {colour.av1C, ispe32, Box("imir", Bytes{0})}, 1));
        const AvifDecoded turn = AvifDecodeBytes(AvifItemFile(
            {{1, "av01", colour.data, {1, 2, 3}}}, {colour.av1C, ispe32, Box("irot", Bytes{1})}, 1));
        ASSERT_TRUE(flip.ok && turn.ok);
        // Upside down: row 0 is the old row 31. A quarter turn anticlockwise: (x, y) from (31 - y, x).
        EXPECT_EQ(Bytes(flip.rgba.begin(), flip.rgba.begin() + 128),
                  Bytes(plain.rgba.begin() + 31 * 128, plain.rgba.begin() + 32 * 128));
        // A sample of pixels, red channel only. The old top right corner (31, 0) must land at (0,
        // 0), which a clockwise turn would get wrong.
        for (int y = 0; y < 32; y += 7)
            for (int x = 0; x < 32; x += 5)
                EXPECT_EQ(turn.rgba[size_t(y * 32 + x) * 4], plain.rgba[size_t(x * 32 + 31 - y) * 4]);
    }
}

TEST(AvifTest, CraftedBoxRefusals) {
    const Bytes ispe = Full("ispe", U32s({8, 8}));
    const Bytes good = Avif({ispe});
    // The meta and mdat boxes of a file that parses. Joined to a different ftyp, they leave the
    // brand check as the only reason to refuse.
    const Bytes afterFtyp(good.begin() + 20, good.end());  // Avif's ftyp is 20 bytes
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"first box not ftyp", Cat({Box("free", {}), Avif({ispe})})},
        {"64-bit ftyp",
         Cat({Bytes{0, 0, 0, 1, 'f', 't', 'y', 'p', 0, 0, 0, 0, 0, 0, 0, 24, 'a', 'v', 'i', 'f', 0, 0, 0, 0},
              afterFtyp})},
        {"mif1 without avif",
         Cat({Box("ftyp", Bytes{'m', 'i', 'f', '1', 0, 0, 0, 0, 'm', 'i', 'a', 'f'}), afterFtyp})},
    };
    for (const auto& c : cases) {
        VAvifFile a;
        EXPECT_FALSE(a.Parse(c.file.data(), int32_t(c.file.size()))) << c.what;
        // The refusal must be "not this format", not "corrupt", because the box tree behind the
        // ftyp is in order.
        EXPECT_EQ(a.ErrorCode(), VFormatFile::kErrorNotThisFormat) << c.what;
        VByteBuffer px;
        int32_t w = -1, h = -1;
        // The static decoder has to apply the same brand rule as Parse, and it resets the output
        // width even though it refuses the file.
        EXPECT_FALSE(VAvifFile::DecodeImage(c.file.data(), int32_t(c.file.size()), px, w, h)) << c.what;
        EXPECT_EQ(w, 0);
    }
}

TEST(AvifTest, HeaderFieldsAndProbe) {
    Bytes file;
    ASSERT_TRUE(vtest::ReadFile(vtest::FixturePath("avif/alpha-420-d10.avif"), file));
    VAvifFile a;
    ASSERT_TRUE(a.Parse(file.data(), int32_t(file.size())));
    EXPECT_EQ(a.Info().bitDepth, 10);
    EXPECT_TRUE(a.Info().hasAlpha);
    EXPECT_FALSE(a.Info().sequence);
    // The caller owns the returned map and must hand it back through Release, which is why it is
    // checked for null first and released after the count.
    VVariantMap* map = a.HeaderFields();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Count(), 7);
    VVariantMap::Release(map);
    // Without any change after Parse, serializing must give exactly the bytes the object holds.
    EXPECT_TRUE(a.Serialize() == a.Bytes());
}

}  // namespace
