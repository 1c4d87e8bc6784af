// Format recognition of the image front end: one fixture per format, the rule order and the
// extension fallback.
#include "File/Image/VImageDecoder.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using vtest::ImageFixture;

VImageFormat Sniff(const Bytes& b) { return VImageDecoder::SniffFormat(b.data(), int32_t(b.size())); }

// The length is passed by hand because several signatures hold zero bytes, where a plain C string
// would end.
Bytes Str(const char* s, size_t n) { return Bytes(s, s + n); }

TEST(SniffTest, EveryFixtureIsClassified) {
    // TGA has no signature at its start, so tiny.tga must come out as unknown and is left to the
    // extension fallback. A NEF is a TIFF container and gets the TIFF kind.
    const struct {
        const char* file;
        VImageFormat kind;
    } cases[] = {
        {"tiny.bmp", kVImageFormatBmp},        {"tiny.jpg", kVImageFormatJpeg},
        {"tiny.png", kVImageFormatPng},        {"tiny.gif", kVImageFormatGif},
        {"tiny.qoi", kVImageFormatQoi},        {"tiny.tga", kVImageFormatUnknown},
        {"tiny.tif", kVImageFormatTiff},       {"tiny.nef", kVImageFormatTiff},
        {"tiny.webp", kVImageFormatWebp},      {"tiny.ico", kVImageFormatIco},
        {"tiny.cur", kVImageFormatIco},        {"tiny.psd", kVImageFormatPsd},
        {"tiny.svg", kVImageFormatSvg},        {"tiny.avif", kVImageFormatAvif},
        {"unknown.bin", kVImageFormatUnknown},
    };
    for (const auto& c : cases) EXPECT_EQ(Sniff(ImageFixture(c.file)), c.kind) << c.file;
}

TEST(SniffTest, LengthRulesAndLooseMagic) {
    EXPECT_EQ(VImageDecoder::SniffFormat(nullptr, 100), kVImageFormatUnknown);
    EXPECT_EQ(Sniff(Str("BM\x00", 3)), kVImageFormatUnknown);  // below 4 bytes
    EXPECT_EQ(Sniff(Str("BMxx", 4)), kVImageFormatBmp);        // the BMP parser decides
    EXPECT_EQ(Sniff(Str("\xff\xd8\xff\x00", 4)), kVImageFormatJpeg);
    EXPECT_EQ(Sniff(Str("\x89PNG\r\n\x1a", 7)), kVImageFormatUnknown);  // PNG needs 8 bytes
    EXPECT_EQ(Sniff(Str("\x89PNG\r\n\x1a\n", 8)), kVImageFormatPng);
    EXPECT_EQ(Sniff(Str("GIF89", 5)), kVImageFormatUnknown);  // GIF needs 6 bytes
    EXPECT_EQ(Sniff(Str("GIF89a", 6)), kVImageFormatGif);
    // Other formats share the RIFF container, so the four letters at offset 8 decide: 11 bytes cut
    // them short, and WAVE is another payload.
    EXPECT_EQ(Sniff(Str("RIFF\0\0\0\0WEB", 11)), kVImageFormatUnknown);
    EXPECT_EQ(Sniff(Str("RIFF\0\0\0\0WAVE", 12)), kVImageFormatUnknown);
    EXPECT_EQ(Sniff(Str("MM\0*", 4)), kVImageFormatTiff);
    EXPECT_EQ(Sniff(Str("II+\0", 4)), kVImageFormatUnknown);  // BigTIFF is not sniffed
    EXPECT_EQ(Sniff(Str("8BPS\0\2", 6)), kVImageFormatPsd);
    EXPECT_EQ(Sniff(Str("8BPS\0\3", 6)), kVImageFormatUnknown);
    EXPECT_EQ(Sniff(Str("8BPS\0", 5)), kVImageFormatUnknown);
    // A length above 2^30 is refused before any byte is read.
    uint8_t bmp[4] = {'B', 'M', 0, 0};
    // The buffer starts with BM, so without the length limit the answer would be BMP.
    EXPECT_EQ(VImageDecoder::SniffFormat(bmp, 0x40000001), kVImageFormatUnknown);
}

TEST(SniffTest, SvgTagWithinTheFirstKilobyte) {
    // Padding to 2000 bytes keeps the total length out of the result, so only the tag's position
    // matters. At 1021 its last byte falls just outside the first 1024.
    auto svgAt = [](size_t pos, const char* tag) {
        Bytes b(pos, ' ');
        b.insert(b.end(), tag, tag + 4);
        b.resize(std::max<size_t>(b.size(), 2000), ' ');
        return b;
    };
    EXPECT_EQ(Sniff(svgAt(1020, "<svg")), kVImageFormatSvg);  // ends exactly at byte 1024
    EXPECT_EQ(Sniff(svgAt(1021, "<svg")), kVImageFormatUnknown);
    EXPECT_EQ(Sniff(svgAt(0, "<SvG")), kVImageFormatSvg);
    EXPECT_EQ(Sniff(Str("  <svg></svg>", 13)), kVImageFormatUnknown);  // below 15 bytes
    EXPECT_EQ(Sniff(Str("   <svg></svg>", 14)), kVImageFormatUnknown);
    EXPECT_EQ(Sniff(Str("    <svg></svg>", 15)), kVImageFormatSvg);
}

// An "ftyp" box whose size is 0x100 reads as an ICO header (reserved 0, type 1) with a large
// image count; with a directory that fits and a PNG where its first entry points, only the brand
// decides between AVIF and ICO.
Bytes FtypThatIsAlsoAnIcon(const char* majorBrand) {
    // The letters f and t at offset 4 double as the ICO image count: 0x66 + 0x74 x 256 = 29798.
    // The directory then ends at 6 + 16 x 29798 = 476774, and the data starts 64 bytes later. The
    // buffer must really be this large, or the directory would not fit and the brand would no
    // longer decide.
    const uint32_t count = uint32_t('f') | uint32_t('t') << 8;
    const uint32_t dataOffset = 6 + 16 * count + 64;
    Bytes b(dataOffset + 8, 0);
    const uint8_t head[] = {0, 0, 1, 0, 'f', 't', 'y', 'p'};
    std::memcpy(b.data(), head, 8);
    std::memcpy(b.data() + 8, majorBrand, 4);
    // The first entry starts at offset 6, which puts its size field at 14 and its offset field at
    // 18, clear of the brand at 8 to 11. Size 8 covers just the PNG signature.
    const uint32_t size = 8;
    std::memcpy(b.data() + 14, &size, 4);  // little-endian host, as the ICO directory is
    std::memcpy(b.data() + 18, &dataOffset, 4);
    std::memcpy(b.data() + dataOffset, "\x89PNG\r\n\x1a\n", 8);
    return b;
}

TEST(SniffTest, AvifBrandComesBeforeIcoAndSvg) {
    EXPECT_EQ(Sniff(FtypThatIsAlsoAnIcon("avif")), kVImageFormatAvif);
    EXPECT_EQ(Sniff(FtypThatIsAlsoAnIcon("avis")), kVImageFormatAvif);
    // This result also proves that the buffer passes as an icon; without it the two checks above
    // would say nothing about the order of the rules.
    EXPECT_EQ(Sniff(FtypThatIsAlsoAnIcon("mif1")), kVImageFormatIco);

    Bytes avif = ImageFixture("tiny.avif");
    const char* svg = "<svg width='1' height='1'/>";
    avif.insert(avif.end(), svg, svg + std::strlen(svg));
    EXPECT_EQ(Sniff(avif), kVImageFormatAvif);
    // Offset 8 is the major brand and 16 the first compatible one. That the SVG tag is now found
    // shows it was within reach before and lost only to the brand.
    avif[8] = 'x';  // no avif brand left anywhere in the ftyp box
    avif[16] = 'x';
    EXPECT_EQ(Sniff(avif), kVImageFormatSvg);
}

TEST(SniffTest, IcoDirectoryChecks) {
    const Bytes good = ImageFixture("tiny.ico");
    ASSERT_EQ(Sniff(good), kVImageFormatIco);
    struct Patch {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;
    };
    // The image count is at offset 4, and the first entry has its data size at 14 and data offset
    // at 18. One entry ends the directory at 22, so offset 21 overlaps it by a byte. A count of
    // 255 needs 6 + 16 x 255 = 4086 bytes.
    const Patch patches[] = {
        {"reserved word", 0, {1}},
        {"type 3", 2, {3}},
        {"no images", 4, {0, 0}},
        {"directory past the end", 4, {0xff, 0}},
        {"data inside the directory", 18, {21, 0, 0, 0}},
        {"data past the end", 14, {0xff, 0xff, 0, 0}},
        {"data neither PNG nor DIB", 22, {'x'}},
    };
    for (const auto& p : patches) {
        // A fresh copy for each patch means that one damaged field alone must cause the refusal.
        Bytes b = good;
        std::copy(p.bytes.begin(), p.bytes.end(), b.begin() + long(p.at));
        EXPECT_NE(Sniff(b), kVImageFormatIco) << p.what;
    }
    // A DIB entry: header size between 40 and the entry size.
    Bytes dib(22 + 40, 0);
    // One entry with data size 40 at offset 22. Byte 22 is the low byte of the DIB header's own
    // size: 40 is both the minimum and the entry size, so it just passes.
    const uint8_t dir[] = {0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 22, 0, 0, 0};
    std::memcpy(dib.data(), dir, sizeof(dir));
    dib[22] = 40;
    EXPECT_EQ(Sniff(dib), kVImageFormatIco);
    dib[22] = 41;  // header larger than the entry
    EXPECT_NE(Sniff(dib), kVImageFormatIco);
}

TEST(SniffTest, ExtensionFallback) {
    const struct {
        const char* ext;
        VImageFormat kind;
    } cases[] = {
        {".tga", kVImageFormatTga},     {".TGA", kVImageFormatTga},     {".ico", kVImageFormatIco},
        {".Cur", kVImageFormatIco},     {".psd", kVImageFormatPsd},     {".PSB", kVImageFormatPsd},
        {".svg", kVImageFormatSvg},     {".avif", kVImageFormatAvif},   {".NEF", kVImageFormatTiff},
        {".cr2", kVImageFormatTiff},    {".dng", kVImageFormatTiff},    {".arw", kVImageFormatTiff},
        {".orf", kVImageFormatTiff},    {".rw2", kVImageFormatTiff},    {"tga", kVImageFormatUnknown},
        {"", kVImageFormatUnknown},     {".png", kVImageFormatUnknown}, {".tgaa", kVImageFormatUnknown},
        {".cr3", kVImageFormatUnknown},
    };
    // Matching ignores case but needs the dot and the whole extension, so tga and .tgaa both stay
    // unknown.
    for (const auto& c : cases)
        EXPECT_EQ(VImageDecoder::FormatFromExtension(VString(c.ext)), c.kind) << c.ext;
    EXPECT_TRUE(VImageDecoder::IsCameraRawExtension(VString(".Rw2")));
    EXPECT_FALSE(VImageDecoder::IsCameraRawExtension(VString(".tif")));
}

}  // namespace
