/*
 * Tests VPngFile against libpng: files from a shared corpus, generated files and hand-built chunk
 * lists are decoded by it, and its own encoder output is read back by libpng and pngcheck. Small
 * helpers build a file from chunks, and OurRgba runs the usual path of Parse, DecodeRgba and
 * GetPixel. Parse deals with the chunk structure, whereas errors in the compressed rows appear
 * only when pixels are asked for, so the two kinds of failure have separate tests. The remaining
 * tests cover transparency, header fields, failed allocations and encoding on several threads.
 */
#include "File/Image/VPngFile.h"

#include "Base/Container/VVariantMap.h"
#include "Base/String/VString.h"

#include "PngReference.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using vtest::Bytes;

using vtest::ToBytes;
VByteBuffer ToBuffer(const Bytes& b) { return VByteBuffer::FromBytes(b.data(), uint32_t(b.size())); }

using pngref::PngChunk;
using vtest::AppendBe32;

// The 13 data bytes of an IHDR, with compression and filter method 0. Nothing is checked, so the
// tests can also describe images that PNG forbids, such as a zero width or interlace method 2.
Bytes Ihdr(uint32_t w, uint32_t h, int depth, int colour, int interlace = 0) {
    Bytes d;
    AppendBe32(d, w);
    AppendBe32(d, h);
    d.insert(d.end(), {uint8_t(depth), uint8_t(colour), 0, 0, uint8_t(interlace)});
    return d;
}

// raw is the filtered image data, one filter byte ahead of each row. compressBound gives the
// worst-case size, and compress2 then sets n to the real one, to which the buffer is cut.
Bytes ZlibLevel6(const Bytes& raw) {
    uLongf n = compressBound(uLong(raw.size()));
    Bytes out(n);
    compress2(out.data(), &n, raw.data(), uLong(raw.size()), 6);
    out.resize(n);
    return out;
}

const Bytes kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Joins the pieces exactly as given. Chunks can therefore be left out or put in the wrong order,
// and a piece may be loose bytes instead of a chunk.
Bytes File(std::initializer_list<Bytes> chunks) {
    Bytes f = kSignature;
    for (const Bytes& c : chunks) f.insert(f.end(), c.begin(), c.end());
    return f;
}

bool Parse(VPngFile& png, const Bytes& f) { return png.Parse(f.data(), int32_t(f.size())); }

// Our RGBA, checked against GetPixel for every pixel.
bool OurRgba(const Bytes& file, Bytes& rgba, std::string& why) {
    VPngFile png;
    if (!Parse(png, file)) {
        why = "parse: " + std::string(png.ErrorMessage().Data());
        return false;
    }
    VByteBuffer out;
    if (!png.DecodeRgba(out)) {
        why = "decode: " + std::string(png.ErrorMessage().Data());
        return false;
    }
    rgba = ToBytes(out);
    for (int32_t y = 0; y < png.Height(); ++y) {
        for (int32_t x = 0; x < png.Width(); ++x) {
            const uint8_t* p = rgba.data() + (size_t(y) * png.Width() + x) * 4;
            // GetPixel packs alpha, red, green and blue from the top byte down: the bytes 10, 20,
            // 30, 255 become 0xFF0A141E. Alpha is widened before its shift because 255 << 24 does
            // not fit in an int.
            const uint32_t expect = (uint32_t(p[3]) << 24) | (p[0] << 16) | (p[1] << 8) | p[2];
            // Checks the single-pixel path against the whole-image path, so every caller of
            // OurRgba covers both.
            if (png.GetPixel(uint32_t(x), uint32_t(y)) != expect) {
                why = "GetPixel disagrees at " + std::to_string(x) + "," + std::to_string(y);
                return false;
            }
        }
    }
    return true;
}

// Walks the directory tree and adds the paths ending in .png. A directory that cannot be opened
// adds nothing, and a file named just .png is left out by the length test.
void CollectPngs(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Following these two entries would make the recursion endless.
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        if (e->d_type == DT_DIR) CollectPngs(path, out);
        else if (name.size() > 4 && name.substr(name.size() - 4) == ".png") out.push_back(path);
    }
    closedir(d);
}

TEST(Png, CorpusDecodesLikeTheReference) {
    VTEST_REQUIRE_SHARED(root, "corpus/png");
    std::vector<std::string> files;
    CollectPngs(root, files);
    // With no files the loop below would pass without having tested anything.
    ASSERT_FALSE(files.empty());
    int compared = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        Bytes file;
        ASSERT_TRUE(vtest::ReadFile(path, file));
        pngref::Image ref;
        std::string refError, why;
        Bytes ours;
        if (path.find("/crashers/") != std::string::npos) {
            // Malformed on purpose (the reference needs seconds on some): ours must only survive.
            (void)OurRgba(file, ours, why);
            continue;
        }
        const bool refOk = pngref::Decode(file, ref, &refError);
        const bool ok = OurRgba(file, ours, why);
        if (refOk && ok) {
            ++compared;
            if (path.find("/badpal/") != std::string::npos) {
                // Indices past the palette: the reference gives opaque black, we transparent black.
                ASSERT_EQ(ours.size(), ref.rgba.size());
                for (size_t i = 0; i < ours.size(); i += 4) {
                    // Only differing pixels are looked at, and such a pixel has to be exactly the
                    // transparent and opaque black pair; another difference still fails.
                    if (std::memcmp(&ours[i], &ref.rgba[i], 4) == 0) continue;
                    EXPECT_EQ(0, std::memcmp(&ours[i], "\0\0\0\0", 4));
                    EXPECT_EQ(0, std::memcmp(&ref.rgba[i], "\0\0\0\xff", 4));
                }
                continue;
            }
            EXPECT_EQ(ours, ref.rgba);
        } else if (refOk != ok) {
            // Both decoders refusing a file counts as agreement. It is a failure when just one of
            // them accepts it, and the message carries the reason of the one that refused.
            ADD_FAILURE() << "reference " << (refOk ? "ok" : refError) << ", ours " << (ok ? "ok" : why);
        }
    }
    // Counts only files that both decoders accepted. Without this floor the test would also pass
    // if both refused nearly everything.
    EXPECT_GT(compared, 100);
}

// Samples for every colour type and depth; palettes and tRNS in the forms PNG allows.
pngref::EncodeInput Generated(int colour, int depth, bool interlace, bool trns, uint32_t w, uint32_t h,
                              uint64_t seed) {
    pngref::EncodeInput in;
    in.width = w;
    in.height = h;
    in.colourType = colour;
    in.bitDepth = depth;
    in.interlace = interlace;
    // Samples per pixel: 1 for grey (0) and palette (3), 3 for RGB (2), 2 for grey with alpha (4),
    // 4 for RGBA (6).
    const int channels = colour == 0 || colour == 3 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : 4;
    // Rows are padded to whole bytes: 13 pixels of one 4-bit channel are 52 bits, and (52 + 7) / 8
    // gives 7 bytes.
    const size_t rowBytes = (size_t(w) * channels * depth + 7) / 8;
    in.rows = vtest::RandomBytes(rowBytes * h, seed);
    const Bytes r = vtest::RandomBytes(16, seed + 1);
    if (colour == 3) {
        // A full palette of 2^depth entries, so that no random index can point past its end.
        const int entries = 1 << depth;
        in.palette = vtest::RandomBytes(size_t(entries) * 3, seed + 2);
        // tRNS may be shorter than the palette, and the entries it lacks are opaque: at depth 8 it
        // covers 129 of 256. At depth 1 it covers both.
        if (trns) in.trns = vtest::RandomBytes(size_t(entries) / 2 + 1, seed + 3);
    } else if (trns && colour == 0) {
        // Key on the first sample so that it is hit at least once.
        const uint32_t first = depth == 16 ? (in.rows[0] << 8) | in.rows[1] : in.rows[0] >> (8 - depth);
        // The key is stored as 16 bits whatever the depth. At depth 2 a first byte of 0xB4 holds
        // the sample 0xB4 >> 6 = 2, which gives the bytes 0, 2.
        in.trns = {uint8_t(first >> 8), uint8_t(first)};
    } else if (trns && colour == 2) {
        // The key is the colour of the first pixel, so at least that one becomes transparent. At
        // depth 16 sample c lies in bytes 2c and 2c + 1; at depth 8 the high byte of the key is 0.
        for (int c = 0; c < 3; ++c) {
            const uint32_t v = depth == 16 ? (in.rows[c * 2] << 8) | in.rows[c * 2 + 1] : in.rows[c];
            in.trns.push_back(uint8_t(v >> 8));
            in.trns.push_back(uint8_t(v));
        }
    }
    (void)r;
    return in;
}

TEST(Png, EveryColourTypeDepthAndInterlaceMatchesTheReference) {
    const struct {
        int colour;
        std::vector<int> depths;
    } forms[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    // A width of 3 leaves the second Adam7 pass, which starts at column 4, without pixels. The two
    // larger sizes are no multiples of 8, so their last 8 x 8 blocks are incomplete.
    const uint32_t sizes[][2] = {{1, 1}, {3, 9}, {13, 7}, {37, 29}};
    uint64_t seed = 10;
    // 15 pairs of colour type and depth, each with and without interlacing, make 30 forms, and 11
    // of the pairs repeated with tRNS add 22. These 52 forms in four sizes give 208 files.
    for (const auto& form : forms) {
        for (int depth : form.depths) {
            for (bool interlace : {false, true}) {
                for (bool trns : {false, true}) {
                    // PNG forbids tRNS for the colour types that carry their own alpha channel.
                    if (trns && (form.colour == 4 || form.colour == 6)) continue;
                    for (const auto& size : sizes) {
                        SCOPED_TRACE("colour " + std::to_string(form.colour) + " depth " +
                                     std::to_string(depth) + (interlace ? " interlaced" : "") +
                                     (trns ? " tRNS" : "") + " " + std::to_string(size[0]) + "x" +
                                     std::to_string(size[1]));
                        const Bytes file = pngref::Encode(
                            Generated(form.colour, depth, interlace, trns, size[0], size[1], ++seed));
                        // Encode returns an empty buffer when libpng reports an error.
                        ASSERT_FALSE(file.empty());
                        pngref::Image ref;
                        ASSERT_TRUE(pngref::Decode(file, ref));
                        Bytes ours;
                        std::string why;
                        ASSERT_TRUE(OurRgba(file, ours, why)) << why;
                        EXPECT_EQ(ours, ref.rgba);
                    }
                }
            }
        }
    }
}

TEST(Png, EncoderOutputPassesTheReferenceAndDecodesBack) {
    VTEST_REQUIRE_TOOL("pngcheck");
    vtest::TempDir dir;
    // Every file is checked by one pngcheck run at the end.
    std::vector<std::string> check = {"pngcheck"};
    // The last sizes pass 1 MiB of filtered rows: they are compressed in stripes of rows on several
    // threads, each stripe in pieces with the bytes before it as history; 9000 pixels make rows
    // longer than that history.
    const uint32_t sizes[][2] = {{3, 2},     {1, 1},      {100, 1},   {1, 77},
                                 {257, 131}, {1031, 340}, {9000, 40}, {760, 700}};
    uint64_t seed = 100;
    for (int colour : {2, 6}) {
        for (const auto& size : sizes) {
            SCOPED_TRACE("colour " + std::to_string(colour) + " " + std::to_string(size[0]) + "x" +
                         std::to_string(size[1]));
            const int channels = colour == 6 ? 4 : 3;
            Bytes pixels = vtest::RandomBytes(size_t(size[0]) * size[1] * channels, ++seed);
            // Smooth areas too, so that every filter gets chosen somewhere.
            for (size_t i = 0; i < pixels.size() / 2; ++i) pixels[i] = uint8_t(i / 7);
            VPngFile png;
            ASSERT_TRUE(png.SetPixels(size[0], size[1], colour, 8, ToBuffer(pixels)))
                << png.ErrorMessage().Data();
            // Even when the rows were compressed in several stripes, the result has to be one IDAT
            // chunk.
            ASSERT_EQ(png.ChunkCount(), 3);
            EXPECT_STREQ(png.ChunkAt(0)->type, "IHDR");
            EXPECT_STREQ(png.ChunkAt(1)->type, "IDAT");
            EXPECT_STREQ(png.ChunkAt(2)->type, "IEND");
            const Bytes file = ToBytes(png.Serialize());
            ASSERT_FALSE(file.empty());

            pngref::Image ref;
            // libpng judges the file on its own, so an error shared by our encoder and our decoder
            // cannot cancel itself out.
            ASSERT_TRUE(pngref::Decode(file, ref));
            Bytes expect;
            for (size_t i = 0; i < pixels.size(); i += channels) {
                expect.insert(expect.end(), pixels.begin() + i, pixels.begin() + i + 3);
                // RGB input has no alpha, so opaque is expected.
                expect.push_back(channels == 4 ? pixels[i + 3] : 255);
            }
            EXPECT_EQ(ref.rgba, expect);
            Bytes ours;
            std::string why;
            ASSERT_TRUE(OurRgba(file, ours, why)) << why;
            EXPECT_EQ(ours, expect);

            // check starts with the tool name, so its size is 1 for the first image and the files
            // are out1.png, out2.png and so on.
            check.push_back(dir.File("out" + std::to_string(check.size()) + ".png"));
            ASSERT_TRUE(vtest::WriteFile(check.back(), file));
        }
    }
    vtest::ToolResult r = vtest::RunTool(check);
    // The output of the tool is shown on failure, since one exit code stands for all the files.
    EXPECT_EQ(r.exitCode, 0) << std::string(r.out.begin(), r.out.end());
}

TEST(Png, EncoderRefusals) {
    // 3 x 2 pixels of RGBA, 24 bytes.
    const Bytes six(3 * 2 * 4, 1);
    // Some rows also fix the order of the checks. Colour type 0 with depth 16 is wrong twice and
    // has to report the depth. 8193 x 8193 is 67125249 pixels, just above 2^26 = 67108864, and
    // comes without any pixel bytes, so the size limit has to be tested before the length.
    const struct {
        uint32_t w, h;
        int colour, depth;
        size_t bytes;
        int code;
        const char* message;
    } cases[] = {
        {0, 2, 6, 8, 24, VFormatFile::kErrorInvalidArgument, "width/height must be > 0"},
        {3, 2, 6, 16, 24, VFormatFile::kErrorLimit, "only bitDepth=8 supported in Phase 5"},
        {3, 2, 0, 16, 24, VFormatFile::kErrorLimit, "only bitDepth=8 supported in Phase 5"},
        {3, 2, 0, 8, 24, VFormatFile::kErrorLimit, "only RGB(2)/RGBA(6) supported in Phase 5"},
        {3, 2, 2, 8, 24, VFormatFile::kErrorInvalidArgument, "pixels length mismatch"},
        {3, 2, 6, 8, 23, VFormatFile::kErrorInvalidArgument, "pixels length mismatch"},
        {8193, 8193, 6, 8, 0, VFormatFile::kErrorLimit,
         "image dimensions exceed maximum limit (2^26 pixels)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        VPngFile png;
        const Bytes px(c.bytes, 7);
        EXPECT_FALSE(png.SetPixels(c.w, c.h, c.colour, c.depth, ToBuffer(px)));
        EXPECT_EQ(png.ErrorCode(), c.code);
        EXPECT_STREQ(png.ErrorMessage().Data(), c.message);
        // A refused image must not leave the object half loaded.
        EXPECT_FALSE(png.IsLoaded());
    }
    VPngFile png;
    // This object never received an image, so there are no rows to encode.
    EXPECT_FALSE(png.EncodeImageData());
    EXPECT_EQ(png.ErrorCode(), VFormatFile::kErrorNotLoaded);
    {
        // Re-encoding decoded rows keeps the other chunks and puts the one IDAT after IHDR; the
        // rows of an interlaced file are refused, since IHDR would still announce Adam7.
        for (bool interlace : {false, true}) {
            // A 4-bit palette image with tRNS, so there are chunks between IHDR and IDAT that
            // re-encoding has to keep.
            const Bytes file = pngref::Encode(Generated(3, 4, interlace, true, 13, 7, 77));
            VPngFile parsed;
            ASSERT_TRUE(Parse(parsed, file));
            // Taken before the re-encoding, so that the comparison below is against the pixels of
            // the original IDAT.
            const Bytes before = ToBytes(parsed.ToRgba());
            EXPECT_EQ(parsed.EncodeImageData(), !interlace);
            if (interlace) {
                EXPECT_EQ(parsed.ErrorCode(), VFormatFile::kErrorLimit);
                continue;
            }
            EXPECT_STREQ(parsed.ChunkAt(3)->type, "IDAT");  // after PLTE and tRNS
            pngref::Image ref;
            ASSERT_TRUE(pngref::Decode(ToBytes(parsed.Serialize()), ref));
            EXPECT_EQ(ref.rgba, before);
        }
        // Our own image data handed back to SetPixels.
        VPngFile own;
        ASSERT_TRUE(own.SetPixels(3, 2, 6, 8, ToBuffer(six)));
        // The input is the data the object currently holds, so SetPixels must still be able to
        // read it while replacing its own state.
        EXPECT_TRUE(own.SetPixels(3, 2, 6, 8, own.ImageData())) << own.ErrorMessage().Data();
        EXPECT_EQ(ToBytes(own.ToRgba()), six);
    }
    // The failed EncodeImageData above left the object unloaded, so there is nothing to write.
    EXPECT_TRUE(png.Serialize().IsEmpty());
}

TEST(Png, StructureErrors) {
    const Bytes ihdr = PngChunk("IHDR", Ihdr(2, 2, 8, 0));
    // Two rows of a 2 x 2 grey image, each a filter byte 0 followed by two samples: 1, 2 and 3, 4.
    const Bytes idat = PngChunk("IDAT", ZlibLevel6(Bytes{0, 1, 2, 0, 3, 4}));
    const Bytes iend = PngChunk("IEND", {});
    Bytes badCrc = PngChunk("tEXt", Bytes{'a', 0, 'b'});
    // Flips one bit of the stored CRC; length, type and data stay intact, so only the CRC check
    // can object.
    badCrc[badCrc.size() - 1] ^= 1;
    Bytes hugeLength = PngChunk("tEXt", {});
    // The length field now reads 0x80000000. PNG lengths may not use the top bit.
    hugeLength[0] = 0x80;
    Bytes plte17, plte16;
    for (int i = 0; i < 17 * 3; ++i) plte17.push_back(uint8_t(i));
    // 48 bytes are 16 entries, the most that 4-bit indices can address; plte17 has one more.
    plte16.assign(plte17.begin(), plte17.begin() + 48);
    // At 4 bits two pixels share a byte, so a row is a filter byte and one data byte: 0x12 holds
    // the indices 1 and 2.
    const Bytes idat4 = PngChunk("IDAT", ZlibLevel6(Bytes{0, 0x12, 0, 0x34}));
    Bytes noIendCrc = File({ihdr, idat, iend});
    // Drops the CRC of IEND, the last four bytes of the file.
    noIendCrc.resize(noIendCrc.size() - 4);
    Bytes extra = File({ihdr, idat, iend});
    extra.insert(extra.end(), {1, 2, 3});

    // Each failing case is meant to be caught by one particular check, so the exact message is
    // compared as well as the code. Cases that only change IHDR keep the IDAT of the 2 x 2 grey
    // image although it no longer fits, because Parse has to refuse them before any pixels are
    // decoded.
    const struct {
        const char* name;
        Bytes file;
        int code;  // 0: parses
        const char* message;
    } cases[] = {
        {"valid", File({ihdr, idat, iend}), 0, ""},
        {"bytes after IEND", extra, 0, ""},
        {"no IEND, last chunk ends the data", File({ihdr, idat}), 0, ""},
        {"signature", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         VFormatFile::kErrorNotThisFormat, "not a PNG (signature mismatch)"},
        {"too small", File({Bytes{0, 0, 0, 0}}), VFormatFile::kErrorTruncated,
         "PNG too small for sig + IEND"},
        {"IEND without CRC", noIendCrc, VFormatFile::kErrorCorrupt, "chunk data truncated"},
        {"header truncated", File({ihdr, idat, Bytes{0, 0, 0}}), VFormatFile::kErrorCorrupt,
         "chunk header truncated"},
        {"ancillary CRC", File({ihdr, badCrc, idat, iend}), VFormatFile::kErrorCorrupt,
         "chunk CRC32 mismatch"},
        {"length top bit", File({ihdr, hugeLength, idat, iend}), VFormatFile::kErrorLimit,
         "chunk length > 2^31 (spec violation)"},
        {"only IHDR and IEND", File({ihdr, iend}), VFormatFile::kErrorCorrupt,
         "no IDAT chunk (PNG spec requires pixel data)"},
        {"first not IHDR", File({idat, ihdr, iend}), VFormatFile::kErrorCorrupt, "first chunk must be IHDR"},
        {"IHDR size", File({PngChunk("IHDR", Bytes(12, 1)), idat, iend}), VFormatFile::kErrorCorrupt,
         "IHDR must be 13 bytes"},
        {"zero width", File({PngChunk("IHDR", Ihdr(0, 2, 8, 0)), idat, iend}), VFormatFile::kErrorCorrupt,
         "IHDR width/height cannot be 0"},
        {"huge height", File({PngChunk("IHDR", Ihdr(2, (1u << 30) + 1, 8, 0)), idat, iend}),
         VFormatFile::kErrorLimit, "width/height > 2^30"},
        {"RGB depth 4", File({PngChunk("IHDR", Ihdr(2, 2, 4, 2)), idat, iend}), VFormatFile::kErrorLimit,
         "invalid ColorType \xC3\x97 BitDepth combination (PNG spec Table 11.1)"},
        {"palette depth 16", File({PngChunk("IHDR", Ihdr(2, 2, 16, 3)), idat, iend}),
         VFormatFile::kErrorLimit, "invalid ColorType \xC3\x97 BitDepth combination (PNG spec Table 11.1)"},
        {"interlace 2", File({PngChunk("IHDR", Ihdr(2, 2, 8, 0, 2)), idat, iend}), VFormatFile::kErrorLimit,
         "interlaceMethod must be 0 or 1"},
        {"PLTE for grey", File({ihdr, PngChunk("PLTE", Bytes{1, 2, 3}), idat, iend}),
         VFormatFile::kErrorLimit, "PLTE not allowed for grayscale (colorType 0/4)"},
        {"PLTE not triplets",
         File({PngChunk("IHDR", Ihdr(2, 2, 8, 3)), PngChunk("PLTE", Bytes{1, 2}), idat, iend}),
         VFormatFile::kErrorLimit, "PLTE size invalid (1..256 RGB triplets)"},
        {"PLTE 17 at depth 4",
         File({PngChunk("IHDR", Ihdr(2, 2, 4, 3)), PngChunk("PLTE", plte17), idat4, iend}),
         VFormatFile::kErrorLimit, "PLTE has more entries than bitDepth allows"},
        {"PLTE 16 at depth 4",
         File({PngChunk("IHDR", Ihdr(2, 2, 4, 3)), PngChunk("PLTE", plte16), idat4, iend}), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VPngFile png;
        EXPECT_EQ(Parse(png, c.file), c.code == 0);
        EXPECT_EQ(png.ErrorCode(), c.code);
        EXPECT_STREQ(png.ErrorMessage().Data(), c.code ? c.message : "");
        EXPECT_EQ(png.IsLoaded(), c.code == 0);
        // A failed parse must not leave the chunks read before the error behind. Failures in the
        // image data are different and keep them.
        if (c.code) {
            EXPECT_EQ(png.ChunkCount(), 0);
        }
    }
    // Probe takes the signature and more than 44 bytes; a 45-byte file is signature + IHDR + IEND.
    VPngFile png;
    const Bytes small = File({ihdr, iend});
    // 8 bytes of signature, 12 + 13 for IHDR and 12 for an empty IEND. A chunk costs 12 bytes
    // besides its data: length, type and CRC.
    ASSERT_EQ(small.size(), 45u);
    // Probing does not look for an IDAT: Parse refuses this same chunk list in the cases above.
    EXPECT_TRUE(png.ProbeBytes(small.data(), 45));
    EXPECT_FALSE(png.ProbeBytes(small.data(), 44));
    EXPECT_TRUE(VPngFile::HasSignature(small.data(), 8));
    EXPECT_FALSE(VPngFile::HasSignature(small.data(), 7));
}

TEST(Png, ImageDataErrorsKeepTheChunksAndRetry) {
    const Bytes ihdr = PngChunk("IHDR", Ihdr(2, 2, 8, 0));
    const Bytes iend = PngChunk("IEND", {});
    // The chunks are well formed here and only the image data is wrong. A 2 x 2 grey image needs 2
    // * (1 + 2) = 6 bytes, so the first case has one too many. Interlaced, its pixels fall into
    // passes 1, 6 and 7 with 2 + 2 + 3 = 7 bytes: the short case ends after pass 1, while the
    // filter case has the right length but starts with filter type 9.
    const struct {
        const char* name;
        Bytes file;
        int code;
        const char* message;
    } cases[] = {
        {"one byte too many", File({ihdr, PngChunk("IDAT", ZlibLevel6(Bytes{0, 1, 2, 0, 3, 4, 9})), iend}),
         VFormatFile::kErrorCorrupt, "row unfilter failed (length mismatch / bad filter type)"},
        {"filter type 5", File({ihdr, PngChunk("IDAT", ZlibLevel6(Bytes{5, 1, 2, 0, 3, 4})), iend}),
         VFormatFile::kErrorCorrupt, "row unfilter failed (length mismatch / bad filter type)"},
        {"not zlib", File({ihdr, PngChunk("IDAT", Bytes{1, 2, 3, 4}), iend}), VFormatFile::kErrorLimit,
         "IDAT inflate failed (bad zlib header / Adler-32 mismatch / reserved BTYPE)"},
        {"empty IDAT", File({ihdr, PngChunk("IDAT", {}), iend}), VFormatFile::kErrorCorrupt,
         "no IDAT chunks"},
        {"Adam7 short",
         File({PngChunk("IHDR", Ihdr(2, 2, 8, 0, 1)), PngChunk("IDAT", ZlibLevel6(Bytes{0, 1})), iend}),
         VFormatFile::kErrorCorrupt,
         "Adam7: IDAT "
         "\xE6\x95\xB0\xE6\x8D\xAE\xE4\xB8\x8D\xE5\xA4\x9F\xE8\xBF\x99\xE4\xB8\x80\xE9\x81\x8D\xE7\x94\xA8"},
        {"Adam7 filter",
         File({PngChunk("IHDR", Ihdr(2, 2, 8, 0, 1)),
               PngChunk("IDAT", ZlibLevel6(Bytes{9, 1, 0, 2, 0, 3, 4})), iend}),
         VFormatFile::kErrorCorrupt, "Adam7: \xE5\xAD\x90\xE5\x9B\xBE unfilter \xE5\xA4\xB1\xE8\xB4\xA5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VPngFile png;
        // Parse succeeds since it does not inflate the IDAT; the error first shows in ToRgba.
        ASSERT_TRUE(Parse(png, c.file));
        EXPECT_TRUE(png.ToRgba().IsEmpty());
        EXPECT_EQ(png.ErrorCode(), c.code);
        EXPECT_STREQ(png.ErrorMessage().Data(), c.message);
        EXPECT_TRUE(png.IsLoaded());
        EXPECT_EQ(png.ChunkCount(), 3);
        // Rows from a failed decode must not be kept, or a later call could take them for a
        // finished image.
        EXPECT_TRUE(png.ImageData().IsEmpty());
        // GetPixel has no way to report an error, so it answers 0, the same value as transparent
        // black.
        EXPECT_EQ(png.GetPixel(0, 0), 0u);
    }
    {
        // A 2 x 2 image whose IDAT inflates to 64 MiB is refused without inflating all of it.
        VPngFile png;
        Bytes bomb(64u << 20, 0);
        ASSERT_TRUE(
            Parse(png, File({PngChunk("IHDR", Ihdr(2, 2, 8, 0)), PngChunk("IDAT", ZlibLevel6(bomb)), iend})));
        bomb.clear();
        EXPECT_TRUE(png.ToRgba().IsEmpty());
        // The code tells the two refusals apart: the limit stops the inflating itself, while
        // corrupt, expected below, comes from the length check on the inflated rows.
        EXPECT_EQ(png.ErrorCode(), VFormatFile::kErrorLimit);
        // Trailing data within the margin still reaches the length check.
        Bytes rows = {0, 1, 2, 0, 3, 4};
        // 1000 bytes where 6 are needed: too many for the image, but few enough to be inflated
        // completely.
        rows.resize(1000, 0);
        ASSERT_TRUE(
            Parse(png, File({PngChunk("IHDR", Ihdr(2, 2, 8, 0)), PngChunk("IDAT", ZlibLevel6(rows)), iend})));
        EXPECT_TRUE(png.ToRgba().IsEmpty());
        EXPECT_EQ(png.ErrorCode(), VFormatFile::kErrorCorrupt);
    }
    VPngFile empty;
    // Without a parsed file there is no IDAT to inflate, and this has to be reported as not loaded
    // instead of as corrupt data.
    EXPECT_FALSE(empty.InflateImageData());
    EXPECT_EQ(empty.ErrorCode(), VFormatFile::kErrorNotLoaded);
    EXPECT_STREQ(empty.ErrorMessage().Data(), "VPngFile not loaded");
}

TEST(Png, TransparencyAndSmallForms) {
    const Bytes iend = PngChunk("IEND", {});
    {
        // A 1-entry tRNS of 0: index 0 transparent, the others opaque.
        VPngFile png;
        // Three pixels with the indices 0, 1 and 2, but only two palette entries and one alpha
        // value.
        const Bytes f =
            File({PngChunk("IHDR", Ihdr(3, 1, 8, 3)), PngChunk("PLTE", Bytes{10, 20, 30, 40, 50, 60}),
                  PngChunk("tRNS", Bytes{0}), PngChunk("IDAT", ZlibLevel6(Bytes{0, 0, 1, 2})), iend});
        ASSERT_TRUE(Parse(png, f));
        // Index 0 keeps its colour with alpha 0, index 1 lies past the end of tRNS and is opaque,
        // and index 2 lies past the palette and becomes transparent black.
        EXPECT_EQ(ToBytes(png.ToRgba()), (Bytes{10, 20, 30, 0, 40, 50, 60, 255, 0, 0, 0, 0}));
    }
    {
        // The 16-bit grey key matches the raw sample, not its 8-bit form.
        VPngFile png;
        // The key is 0x0102 and the samples are 0x0102 and 0x0103. Both reduce to the 8-bit value
        // 1, so a comparison after the reduction would wrongly make the second pixel transparent
        // too.
        const Bytes f = File({PngChunk("IHDR", Ihdr(2, 1, 16, 0)), PngChunk("tRNS", Bytes{1, 2}),
                              PngChunk("IDAT", ZlibLevel6(Bytes{0, 1, 2, 1, 3})), iend});
        ASSERT_TRUE(Parse(png, f));
        EXPECT_EQ(ToBytes(png.ToRgba()), (Bytes{1, 1, 1, 0, 1, 1, 1, 255}));
        EXPECT_EQ(png.GetPixel(0, 0), 0x00010101u);
        EXPECT_EQ(png.GetPixel(1, 0), 0xFF010101u);
        // x = 2 and y = 1 lie just outside the 2 x 1 image, where GetPixel returns 0.
        EXPECT_EQ(png.GetPixel(2, 0), 0u);
        EXPECT_EQ(png.GetPixel(0, 1), 0u);
    }
    {
        // An interlaced 1 x 1 image holds only the first pass.
        VPngFile png;
        // Passes without pixels take no bytes at all, not even a filter byte, so the data is one
        // filter byte and one RGB pixel.
        const Bytes f = File(
            {PngChunk("IHDR", Ihdr(1, 1, 8, 2, 1)), PngChunk("IDAT", ZlibLevel6(Bytes{0, 7, 8, 9})), iend});
        ASSERT_TRUE(Parse(png, f));
        EXPECT_EQ(ToBytes(png.ToRgba()), (Bytes{7, 8, 9, 255}));
    }
}

TEST(Png, SerializeWritesParsedFilesBackUnchanged) {
    VTEST_REQUIRE_SHARED(root, "corpus/png/pngsuite");
    for (const char* name : {"basn3p04.png", "ftbrn2c08.png", "ibasn6a16.png"}) {
        SCOPED_TRACE(name);
        Bytes file;
        ASSERT_TRUE(vtest::ReadFile(root + "/" + name, file));
        VPngFile png;
        ASSERT_TRUE(Parse(png, file));
        // The comparison is byte for byte, so chunk order, ancillary chunks and CRCs have to
        // survive as well.
        EXPECT_EQ(ToBytes(png.Serialize()), file);
        EXPECT_STREQ(png.FindChunk("IHDR")->type, "IHDR");
        // An unknown type and a null type both give a null pointer, so callers have to test the
        // result before using it.
        EXPECT_EQ(png.FindChunk("zzzz"), nullptr);
        EXPECT_EQ(png.FindChunk(nullptr), nullptr);
    }
    VPngFile png;
    EXPECT_STREQ(png.FormatName(), "PNG");
}

TEST(Png, HeaderFieldsDescribeTheChunks) {
    const Bytes iend = PngChunk("IEND", {});
    // The values in IHDR differ from one another where PNG allows it, so that swapped keys would
    // show. The IDAT content does not matter, as no pixels are decoded.
    const Bytes f = File({PngChunk("IHDR", Ihdr(3, 1, 4, 3, 1)), PngChunk("PLTE", Bytes{1, 2, 3}),
                          PngChunk("IDAT", ZlibLevel6(Bytes{0, 0, 0})), iend});
    VPngFile png;
    ASSERT_TRUE(Parse(png, f));
    VVariantMap* map = png.HeaderFields();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Get(1).type, kVVariantUInt32);
    EXPECT_EQ(map->Get(1).payload, 3u);
    EXPECT_EQ(map->Get(2).payload, 1u);
    // Keys 3 to 7 are the last five IHDR bytes in file order: depth 4, colour type 3, compression
    // 0, filter 0, interlace 1.
    const uint64_t bytes[] = {4, 3, 0, 0, 1};
    for (uint32_t k = 3; k <= 7; ++k) {
        EXPECT_EQ(map->Get(k).type, kVVariantByte) << k;
        EXPECT_EQ(map->Get(k).payload, bytes[k - 3]) << k;
    }
    // Key 8 is the number of chunks and key 9 the 13 raw IHDR bytes.
    EXPECT_EQ(map->Get(8).payload, 4u);
    EXPECT_EQ(ToBytes(map->GetBytes(9)), Ihdr(3, 1, 4, 3, 1));
    // Chunk i has its data under 100 + i and its type under 200 + i, so 101 and 201 belong to
    // PLTE, chunk 1, and 203 to IEND.
    EXPECT_EQ(ToBytes(map->GetBytes(101)), (Bytes{1, 2, 3}));
    EXPECT_STREQ(map->GetString(201).Data(), "PLTE");
    EXPECT_STREQ(map->GetString(203).Data(), "IEND");
    // The caller has to release the map, and only after the last value has been read from it.
    VVariantMap::Release(map);
    EXPECT_STREQ(png.MimeType(), "image/png");
}

// Keys 100 + i and 200 + i hold only the first 100 chunks: chunk 100's data would otherwise
// overwrite the type of chunk 0 under key 200.
TEST(Png, HeaderFieldsStopAtOneHundredChunks) {
    // IHDR is chunk 0, so the tEXt chunk made in turn i of the loop is chunk i + 1.
    Bytes f = File({PngChunk("IHDR", Ihdr(1, 1, 8, 0, 0))});
    for (int i = 0; i < 148; ++i) {
        const Bytes c = PngChunk("tEXt", Bytes{'k', 0, uint8_t('a' + i % 26)});
        f.insert(f.end(), c.begin(), c.end());
    }
    for (const Bytes& c : {PngChunk("IDAT", ZlibLevel6(Bytes{0, 0})), PngChunk("IEND", {})})
        f.insert(f.end(), c.begin(), c.end());
    VPngFile png;
    ASSERT_TRUE(Parse(png, f));
    VVariantMap* map = png.HeaderFields();
    ASSERT_NE(map, nullptr);
    // The count is not capped: 1 IHDR, 148 tEXt, IDAT and IEND make 151.
    EXPECT_EQ(map->Get(8).payload, 151u);
    EXPECT_STREQ(map->GetString(200).Data(), "IHDR");
    EXPECT_STREQ(map->GetString(299).Data(), "tEXt");
    // Key 199 is the data of chunk 99, the last one listed. It was made with i = 98, and 98 % 26 =
    // 20 gives the letter u.
    EXPECT_EQ(ToBytes(map->GetBytes(199)), (Bytes{'k', 0, uint8_t('a' + 98 % 26)}));
    // Key 300 would be the type of chunk 100. It has to look the same as key 100000, which is far
    // beyond the keys in use.
    EXPECT_EQ(map->Get(300).type, map->Get(100000).type);
    VVariantMap::Release(map);
}

TEST(Png, AllocationFailuresReportOutOfMemory) {
    const Bytes pixels = vtest::RandomBytes(64 * 64 * 4, 9);
    const Bytes file = pngref::Encode(Generated(6, 8, true, false, 64, 64, 5));
    // Each turn moves the failure one allocation further, so that different steps of parsing,
    // decoding and encoding are hit. For a large n the work may finish before the failure is
    // reached, so success is accepted too.
    for (int n = 0; n < 40; ++n) {
        VPngFile png;
        bool parsed, decoded = false;
        {
            // The inner block ends the injected failure before the checks and the retry below
            // allocate again.
            vtest::VScopedAllocFailure fail(n);
            parsed = Parse(png, file);
            if (parsed) decoded = !png.ToRgba().IsEmpty();
        }
        if (!parsed) {
            EXPECT_EQ(png.ErrorCode(), VFormatFile::kErrorOutOfMemory) << "after " << n << " allocations";
        }
        // Only the image data step records an error, and inflate reports a lack of memory as a
        // failed stream; the RGBA buffer itself fails silently.
        if (parsed && !decoded) {
            EXPECT_TRUE(png.ErrorCode() == 7 || png.ErrorCode() == 6 || png.ErrorCode() == 0)
                << png.ErrorCode();
        }
        if (parsed && !decoded) {
            // The same object is used without parsing again: a decode that ran out of memory must
            // not be remembered as a permanent failure. 64 x 64 RGBA pixels are 16384 bytes.
            EXPECT_EQ(ToBytes(png.ToRgba()).size(), 64u * 64 * 4) << "a later request retries";
        }
        bool ok;
        VPngFile enc;
        // Built before the failure is armed, so that it can only strike inside SetPixels.
        const VByteBuffer input = ToBuffer(pixels);
        {
            vtest::VScopedAllocFailure fail(n);
            ok = enc.SetPixels(64, 64, 6, 8, input);
        }
        if (!ok) {
            EXPECT_EQ(enc.ErrorCode(), VFormatFile::kErrorOutOfMemory)
                << "encoder after " << n << " allocations";
        }
    }
}

// Large images encoded on several threads at once, each encode taking its stripes on threads of
// its own: every file decodes back to its pixels. Also run under ThreadSanitizer.
TEST(PngStripes, ImagesEncodedOnSeveralThreadsAtOnce) {
    // A filtered row is 1 + 760 * 4 = 3041 bytes, and 700 of them make 2128700.
    constexpr uint32_t kWidth = 760, kHeight = 700;  // 2 MiB of rows: stripes on several threads
    constexpr int kImages = 3;
    // files gets its full size up front: each thread writes only its own element and the vector
    // never reallocates, so no lock is needed.
    std::vector<Bytes> pixels, files(kImages);
    for (int i = 0; i < kImages; ++i) {
        Bytes p = vtest::RandomBytes(size_t(kWidth) * kHeight * 4, uint64_t(40 + i));
        // Half of the image is smooth and half is noise. Adding i makes the images differ, so that
        // data mixed up between threads would be noticed.
        for (size_t k = 0; k < p.size() / 2; ++k) p[k] = uint8_t(k / 9 + size_t(i));
        pixels.push_back(p);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kImages; ++i) {
        // i is captured by value because the loop goes on changing it. If SetPixels fails, the
        // entry in files stays empty, and the check after the join reports it from the main
        // thread.
        threads.emplace_back([&pixels, &files, i] {
            VPngFile png;
            if (png.SetPixels(kWidth, kHeight, 6, 8, ToBuffer(pixels[size_t(i)])))
                files[size_t(i)] = ToBytes(png.Serialize());
        });
    }
    // The results may be read only after every thread has been joined.
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kImages; ++i) {
        Bytes rgba;
        std::string why;
        ASSERT_TRUE(OurRgba(files[size_t(i)], rgba, why)) << i << ": " << why;
        EXPECT_TRUE(rgba == pixels[size_t(i)]) << i;
    }
}

}  // namespace
