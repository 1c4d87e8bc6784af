/*
 * Checks VQoiFile in both directions against the qoi.h reference codec, whose function bodies are
 * compiled into this unit. Generated pictures are encoded by the reference, parsed by VQoiFile,
 * encoded again by VQoiFile and decoded by both, with four-channel pixels as the common form for
 * comparison. Hand-assembled streams then probe the decoder at the edges of the format, and exact
 * output sizes and tag bytes pin down which chunks the encoder picks.
 */
#include "File/Image/VQoiFile.h"

#include "CodecsTestSupport.h"

#include <cstring>

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

namespace {

using vtest::Bytes;

// qoi_encode returns a malloc'd buffer, so it is copied out and released with free. It returns
// null for a description it rejects; len then stays 0 and the result is empty.
Bytes RefEncode(const Bytes& pixels, int w, int h, int channels, int colourspace) {
    qoi_desc d{unsigned(w), unsigned(h), (unsigned char)channels, (unsigned char)colourspace};
    int len = 0;
    void* p = qoi_encode(pixels.data(), &d, &len);
    Bytes out(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + len);
    free(p);
    return out;
}

// Drops each fourth byte. The size must be a multiple of 4, or the last copy would read past the
// end.
Bytes Rgb(const Bytes& rgba) {
    Bytes out;
    for (size_t i = 0; i < rgba.size(); i += 4)
        out.insert(out.end(), rgba.begin() + long(i), rgba.begin() + long(i) + 3);
    return out;
}

using vtest::ToBytes;

TEST(QoiTest, DecodesReferenceEncoderOutputAndRoundTrips) {
    struct Case {
        int w, h, channels, colourspace;
        uint64_t seed;
    } cases[] = {{1, 1, 4, 0, 1}, {17, 9, 4, 0, 2}, {64, 33, 3, 1, 3}, {200, 3, 4, 1, 4}, {5, 300, 3, 0, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " channels " +
                     std::to_string(c.channels));
        // Pixels() is compared with this four-channel picture even for three-channel files, so the
        // decoder has to supply the alpha that Rgb() removed.
        const Bytes rgba = codecs_test::TestPicture(c.w, c.h, c.seed, c.channels == 4);
        const Bytes input = c.channels == 4 ? rgba : Rgb(rgba);
        const Bytes file = RefEncode(input, c.w, c.h, c.channels, c.colourspace);
        VQoiFile qoi;
        ASSERT_TRUE(qoi.ProbeBytes(file.data(), int32_t(file.size())));
        ASSERT_TRUE(qoi.Parse(file.data(), int32_t(file.size()))) << qoi.ErrorMessage().Data();
        EXPECT_EQ(qoi.Width(), uint32_t(c.w));
        EXPECT_EQ(qoi.Channels(), c.channels);
        EXPECT_EQ(qoi.ColourSpace(), c.colourspace);
        EXPECT_EQ(ToBytes(qoi.Pixels()), rgba);
        // Last pixel, which a wrong row stride would miss: for 17x9 the offset is (8 * 17 + 16) *
        // 4 = 608 of 612 bytes. GetPixel packs alpha in the top byte, then red, green and blue; x
        // equal to the width is outside and reads as 0.
        const uint8_t* p = &rgba[((size_t(c.h) - 1) * c.w + c.w - 1) * 4];
        EXPECT_EQ(qoi.GetPixel(c.w - 1, c.h - 1),
                  uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | p[1] << 8 | p[2]);
        EXPECT_EQ(qoi.GetPixel(c.w, 0), 0u);

        // Our encoder: the reference decoder and ours read back the same pixels.
        const VByteBuffer ours =
            VQoiFile::EncodeRgba(input.data(), c.w, c.h, uint8_t(c.channels), uint8_t(c.colourspace));
        ASSERT_FALSE(ours.IsEmpty());
        qoi_desc d{};
        // The final 4 forces four-channel output, so the buffer is as long as rgba, while
        // d.channels still reports what the header says.
        void* back = qoi_decode(ours.Data(), int(ours.Size()), &d, 4);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(0, std::memcmp(back, rgba.data(), rgba.size()));
        free(back);
        // Serialize writes 4 channels with the held colour space.
        const VByteBuffer again = qoi.Serialize();
        VQoiDescription desc;
        EXPECT_EQ(ToBytes(VQoiFile::DecodeBytes(again.Data(), int32_t(again.Size()), &desc)), rgba);
        EXPECT_EQ(desc.channels, 4);
        EXPECT_EQ(desc.colourSpace, c.colourspace);
    }
}

// Wraps raw chunk bytes in a 14-byte header, with big-endian sizes, 4 channels and colour space 0,
// and the 8-byte end marker. The total is 22 bytes plus the chunks.
Bytes Stream(uint32_t w, uint32_t h, std::initializer_list<uint8_t> chunks) {
    Bytes s = {'q',
               'o',
               'i',
               'f',
               uint8_t(w >> 24),
               uint8_t(w >> 16),
               uint8_t(w >> 8),
               uint8_t(w),
               uint8_t(h >> 24),
               uint8_t(h >> 16),
               uint8_t(h >> 8),
               uint8_t(h),
               4,
               0};
    s.insert(s.end(), chunks);
    s.insert(s.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    return s;
}

TEST(QoiTest, StreamEdgeCases) {
    // One RUN chunk: a 23-byte file of one pixel (0, 0, 0, 255).
    Bytes one = Stream(1, 1, {0xC0});
    ASSERT_EQ(one.size(), 23u);
    VQoiFile qoi;
    ASSERT_TRUE(qoi.Parse(one.data(), int32_t(one.size())));
    EXPECT_EQ(qoi.GetPixel(0, 0), 0xFF000000u);

    // Spare chunks after the last pixel are ignored; one pixel short fails.
    Bytes spare = Stream(2, 1, {0xC1, 0xFE, 1, 2, 3});
    EXPECT_TRUE(qoi.Parse(spare.data(), int32_t(spare.size())));
    Bytes shortOne = Stream(3, 1, {0xC1});
    EXPECT_FALSE(qoi.Parse(shortOne.data(), int32_t(shortOne.size())));
    EXPECT_EQ(qoi.ErrorCode(), VFormatFile::kErrorCorrupt);
    EXPECT_STREQ(qoi.ErrorMessage().Data(), "QOI decode failed");
    // The same object had just parsed the spare stream, so a failed parse must also drop the
    // picture held before.
    EXPECT_FALSE(qoi.IsLoaded());

    // Without the end marker the complete chunks do not decode.
    Bytes noEnd = Stream(1, 1, {0xC0});
    noEnd.back() = 0;
    EXPECT_TRUE(VQoiFile::DecodeBytes(noEnd.data(), int32_t(noEnd.size()), nullptr).IsEmpty());
    // An RGB chunk whose bytes run into the end marker fails.
    Bytes cut = Stream(1, 1, {0xFE, 1});
    EXPECT_TRUE(VQoiFile::DecodeBytes(cut.data(), int32_t(cut.size()), nullptr).IsEmpty());
    // A header claiming more pixels than the chunk bytes can describe fails before allocating.
    Bytes huge = Stream(62, 2, {0xFD});
    EXPECT_TRUE(VQoiFile::DecodeBytes(huge.data(), int32_t(huge.size()), nullptr).IsEmpty());
    Bytes exact = Stream(62, 1, {0xFD});
    EXPECT_FALSE(VQoiFile::DecodeBytes(exact.data(), int32_t(exact.size()), nullptr).IsEmpty());
    // 0x10000 * 0x10000 is 2^32, which wraps to 0 in 32 bits and would slip under a pixel limit
    // computed that way.
    Bytes big = Stream(0x10000, 0x10000, {0xFD});
    EXPECT_TRUE(VQoiFile::DecodeBytes(big.data(), int32_t(big.size()), nullptr).IsEmpty());

    // The second entry is both too short and wrongly signed, and must report the signature; the
    // third has a good header but no room for the end marker.
    struct Refusal {
        Bytes data;
        int code;
    } refusals[] = {
        {{}, VFormatFile::kErrorNotThisFormat},
        {Bytes{'q', 'o', 'i', 'x', 0, 0, 0, 1, 0, 0, 0, 1, 4, 0}, VFormatFile::kErrorNotThisFormat},
        {Bytes{'q', 'o', 'i', 'f', 0, 0, 0, 1, 0, 0, 0, 1, 4, 0, 0xC0}, VFormatFile::kErrorTruncated}};
    for (const Refusal& r : refusals) {
        EXPECT_FALSE(qoi.Parse(r.data.empty() ? nullptr : r.data.data(), int32_t(r.data.size())));
        EXPECT_EQ(qoi.ErrorCode(), r.code);
    }
    // Byte 12 is the channel count; 2 and 5 lie just outside the accepted 3 and 4.
    for (uint8_t bad : {uint8_t(2), uint8_t(5)}) {
        Bytes s = Stream(1, 1, {0xC0});
        s[12] = bad;
        EXPECT_TRUE(VQoiFile::DecodeBytes(s.data(), int32_t(s.size()), nullptr).IsEmpty());
    }
}

TEST(QoiTest, EncoderChunkChoices) {
    // 255 then 0 in red is a difference of -255, not a wrapped +1: RGB, not DIFF.
    const uint8_t px[8] = {255, 10, 10, 255, 0, 10, 10, 255};
    VByteBuffer s = VQoiFile::EncodeRgba(px, 2, 1, 4, 0);
    // Header, two four-byte RGB chunks and end marker. The first pixel is coded against the start
    // pixel (0, 0, 0, 255), and its red step is too large for the shorter difference chunks; alpha
    // never changes, so no RGBA chunk is needed.
    ASSERT_EQ(s.Size(), 14u + 4 + 4 + 8);
    EXPECT_EQ(s.Data()[14], 0xFE);
    EXPECT_EQ(s.Data()[18], 0xFE);

    // 62 pixels equal to the start pixel are one RUN of 62; 63 are RUN 62 and RUN 1.
    Bytes black(63 * 4, 0);
    for (size_t i = 3; i < black.size(); i += 4) black[i] = 255;
    // The low six bits of a RUN hold the length minus one: 62 gives 0xC0 | 61 = 0xFD. A longer run
    // would collide with the RGB and RGBA tags 0xFE and 0xFF, hence the split at 63.
    s = VQoiFile::EncodeRgba(black.data(), 62, 1, 4, 0);
    ASSERT_EQ(s.Size(), 14u + 1 + 8);
    EXPECT_EQ(s.Data()[14], 0xFD);
    s = VQoiFile::EncodeRgba(black.data(), 63, 1, 4, 0);
    ASSERT_EQ(s.Size(), 14u + 2 + 8);
    EXPECT_EQ(s.Data()[14], 0xFD);
    EXPECT_EQ(s.Data()[15], 0xC0);

    // Each call has one bad argument: channels, colour space, width, then pixels. An object that
    // has parsed nothing likewise serializes to an empty buffer.
    EXPECT_TRUE(VQoiFile::EncodeRgba(black.data(), 1, 1, 2, 0).IsEmpty());
    EXPECT_TRUE(VQoiFile::EncodeRgba(black.data(), 1, 1, 4, 2).IsEmpty());
    EXPECT_TRUE(VQoiFile::EncodeRgba(black.data(), 0, 1, 4, 0).IsEmpty());
    EXPECT_TRUE(VQoiFile::EncodeRgba(nullptr, 1, 1, 4, 0).IsEmpty());
    EXPECT_TRUE(VQoiFile().Serialize().IsEmpty());
}

}  // namespace

// The test sources are compiled in batches: their macros end with them.
#undef QOI_IMPLEMENTATION
#undef QOI_NO_STDIO
