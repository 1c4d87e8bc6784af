/*
 * Builds small GIF files byte by byte, runs them through VGifFile and checks the decoded pixels,
 * error codes and re-serialised bytes. The builders nest: LiteralLzw turns colour indices into a
 * code stream, SubBlocks cuts it into length-prefixed pieces, ImageBlock, Extension and Header put
 * the GIF structures around them, and Join strings the parts together. One test instead has
 * ImageMagick and gifsicle produce the files and compares each frame with ImageMagick's own
 * rendering. The tests share no state beyond the constant colour table, so they can run in any
 * order.
 */
#include "File/Image/VGifFile.h"

#include "Base/Container/VVariantMap.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using vtest::Bytes;

using vtest::ToBytes;

bool Parse(VGifFile& gif, const Bytes& f) { return gif.Parse(f.data(), int32_t(f.size())); }

// Low byte first, as GIF stores its 16-bit fields: 7000 (0x1B58) becomes 0x58, 0x1B.
void Le16(Bytes& out, int v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// Sub-blocks of at most `piece` bytes and a terminator.
Bytes SubBlocks(const Bytes& data, size_t piece = 255) {
    // The length goes into one byte, so `piece` must lie between 1 and 255; 0 would never advance
    // the loop. 600 bytes at the default size give pieces of 255, 255 and 90. Empty data gives the
    // terminator alone.
    Bytes out;
    for (size_t i = 0; i < data.size(); i += piece) {
        const size_t n = std::min(piece, data.size() - i);
        out.push_back(uint8_t(n));
        out.insert(out.end(), data.begin() + i, data.begin() + i + n);
    }
    out.push_back(0);
    return out;
}

// LZW data that spends one literal code per index at a constant width, with a clear code before
// the table would widen it.
Bytes LiteralLzw(const Bytes& indices, int m) {
    // Needs m of at least 2, since m = 1 would make `run` zero and the modulo below divide by it.
    // Each index must be below 1 << m, or it would read as the clear or end code.
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    // One bit more than the indices need, to make room for the clear code 1 << m and the end code
    // after it. With m = 2 these are 4 and 5 in 3-bit codes.
    const int width = m + 1;
    auto put = [&](int code) {
        // Codes are packed from the lowest bit up. With m = 2, the codes 4, 0, 1 give 4 | 0 << 3 |
        // 1 << 6 = 0x44 as the first byte, and one bit stays in `acc` for the next.
        acc |= uint32_t(code) << bits;
        bits += width;
        while (bits >= 8) {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    };
    // After a clear the decoder adds one table entry per code except the first, starting at (1 <<
    // m) + 2. With m = 2, two literals add only entry 6, so the 3-bit codes are not yet used up
    // when the next clear code comes.
    const size_t run = (1u << m) - 2;
    for (size_t i = 0; i < indices.size(); ++i) {
        if (i % run == 0) put(1 << m);
        put(indices[i]);
    }
    put((1 << m) + 1);
    // The last byte is filled up with zero bits; without it the end code could be cut off.
    if (bits) out.push_back(uint8_t(acc));
    return out;
}

Bytes Header(const char* version, int w, int h, const Bytes& gct) {
    // `version` must point to at least six characters; exactly six are copied.
    Bytes f(version, version + 6);
    Le16(f, w);
    Le16(f, h);
    // The size field n stands for 2^(n+1) colours of three bytes. For the 12 bytes of kGct4, 3 <<
    // 1 = 6 is too small and 3 << 2 = 12 fits, so n is 1 and the packed byte 0x81.
    int size = 0;
    while ((3 << (size + 1)) < int(gct.size())) ++size;
    f.push_back(gct.empty() ? 0 : uint8_t(0x80 | size));
    // Background colour index and pixel aspect ratio, both left at zero.
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), gct.begin(), gct.end());
    return f;
}

// `packed` is written as given, so the caller must make it agree with `lct`: 0x81 goes with a
// local table of four colours, and bit 7 stays clear when `lct` is empty. The minimum code size
// `m` has to be the one the LZW data was built with.
Bytes ImageBlock(int left, int top, int w, int h, uint8_t packed, const Bytes& lct, int m, const Bytes& lzw) {
    Bytes b = {0x2C};
    Le16(b, left);
    Le16(b, top);
    Le16(b, w);
    Le16(b, h);
    b.push_back(packed);
    b.insert(b.end(), lct.begin(), lct.end());
    b.push_back(uint8_t(m));
    // Pieces of 100 bytes differ from the 255 that Serialize writes, so a round trip has to cut
    // the data anew.
    const Bytes s = SubBlocks(lzw, 100);
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// Payloads over 10 bytes spread over several sub-blocks, which the parser has to join again.
Bytes Extension(uint8_t label, const Bytes& data) {
    Bytes b = {0x21, label};
    const Bytes s = SubBlocks(data, 10);
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// In `packed`, bit 0 turns transparency on and bits 2 to 4 hold the disposal method. `delay`
// counts hundredths of a second. The four payload bytes fit into one sub-block.
Bytes Gce(uint8_t packed, int delay, uint8_t index) {
    Bytes d = {packed};
    Le16(d, delay);
    d.push_back(index);
    return Extension(0xF9, d);
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes f;
    for (const Bytes& p : parts) f.insert(f.end(), p.begin(), p.end());
    return f;
}

// Black, red, green and blue, so a pixel's colour tells which index it came from.
const Bytes kGct4 = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};

TEST(Gif, FramesMatchTheReferenceRenderer) {
    VTEST_REQUIRE_TOOL("convert-im6.q16");
    VTEST_REQUIRE_TOOL("gifsicle");
    vtest::TempDir dir;
    const std::string c = "convert-im6.q16";
    // The ASSERT macros need a function that returns void, and a failure leaves only this lambda.
    // If a tool then wrote no file, the ReadFile assertion in the loop ends the test.
    auto run = [](const std::vector<std::string>& argv) {
        vtest::ToolResult r = vtest::RunTool(argv);
        ASSERT_EQ(r.exitCode, 0) << argv[0] << ": " << r.err;
    };
    run({c, "-size", "61x37", "plasma:fractal", "-colors", "200", dir.File("plasma.gif")});
    run({c, dir.File("plasma.gif"), "-interlace", "GIF", dir.File("interlaced.gif")});
    run({c, "-size", "40x30", "xc:none", "-fill", "red", "-draw", "circle 20,15 20,5",
         dir.File("transparent.gif")});
    // The three frames differ in size and offset, which exercises per-frame rectangles and,
    // through the last one, transparency inside an animation.
    run({c, "-dispose", "Background", "-delay", "20", dir.File("plasma.gif"), "(", "-size", "20x10",
         "xc:blue", "-repage", "+5+6", ")", "(", dir.File("transparent.gif"), "-repage", "+3+2", ")",
         dir.File("anim.gif")});
    run({"gifsicle", "-O2", "--colors", "64", dir.File("anim.gif"), "-o", dir.File("optimized.gif")});
    run({"gifsicle", "--interlace", "--no-extensions", dir.File("anim.gif"), "-o", dir.File("gifsicle.gif")});
    // Noise hardly compresses, so its 13,500 pixels in up to 256 colours drive the LZW codes to
    // their longer widths.
    run({c, "-size", "150x90", "xc:gray", "+noise", "Random", "-colors", "256", dir.File("noise.gif")});

    int frames = 0;
    for (const char* name : {"plasma.gif", "interlaced.gif", "transparent.gif", "anim.gif", "optimized.gif",
                             "gifsicle.gif", "noise.gif"}) {
        Bytes file;
        ASSERT_TRUE(vtest::ReadFile(dir.File(name), file));
        VGifFile gif;
        ASSERT_TRUE(Parse(gif, file)) << name << ": " << gif.ErrorMessage().Data();
        // One run writes every frame, each at its own size, one after another.
        const vtest::ToolResult ref = vtest::RunTool({c, dir.File(name), "rgba:-"});
        ASSERT_EQ(ref.exitCode, 0) << ref.err;
        // Position in the reference output, moved on by the size of each frame compared so far.
        size_t at = 0;
        // The frame count is not asked for; the loop ends at the first index GetFrameRect refuses.
        for (int32_t n = 0;; ++n) {
            uint16_t w = 0, h = 0;
            if (!gif.GetFrameRect(n, nullptr, nullptr, &w, &h)) break;
            SCOPED_TRACE(std::string(name) + " frame " + std::to_string(n));
            const Bytes ours = ToBytes(gif.RenderFrameRgba(n));
            ASSERT_EQ(ours.size(), size_t(w) * h * 4);
            // Stops before the comparison would read past the end of the reference output.
            ASSERT_LE(at + ours.size(), ref.out.size());
            const uint8_t* theirs = ref.out.data() + at;
            at += ours.size();
            // Transparent pixels keep their table colour here; compare their alpha only.
            size_t bad = 0;
            for (size_t i = 0; i < ours.size(); i += 4) {
                // The alphas must be equal; the three colour bytes count only where our alpha is
                // not zero.
                if (ours[i + 3] != theirs[i + 3] ||
                    (ours[i + 3] && std::memcmp(&ours[i], &theirs[i], 3) != 0))
                    ++bad;
            }
            EXPECT_EQ(bad, 0u);
            ++frames;
        }
        EXPECT_EQ(at, ref.out.size()) << name << ": the reference has frames we did not see";
    }
    // Four files hold a single frame, and the three made from the animation are expected to hold
    // three each: 4 + 3 * 3 = 13.
    EXPECT_GE(frames, 13);
}

TEST(Gif, LocalColourTableOfTheFirstFrame) {
    // Four colours by a local table in a file without a global one; bit 6 makes it interlaced.
    const Bytes indices = {0, 1, 2, 3, 3, 2, 1, 0};
    // The packed byte 0x81 is bit 7 for a local table plus size field 1 for four entries. The
    // pixels are compared in stored order.
    const Bytes f = Join({Header("GIF89a", 4, 2, {}),
                          ImageBlock(0, 0, 4, 2, 0x81, kGct4, 2, LiteralLzw(indices, 2)), Bytes{0x3B}});
    VGifFile gif;
    ASSERT_TRUE(Parse(gif, f)) << gif.ErrorMessage().Data();
    const Bytes rgba = ToBytes(gif.RenderFrameRgba(0));
    ASSERT_EQ(rgba.size(), 32u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(0, std::memcmp(&rgba[i * 4], &kGct4[indices[i] * 3], 3)) << i;
        EXPECT_EQ(rgba[i * 4 + 3], 255);
    }
    // Without any colour table the frame cannot be rendered.
    const Bytes bare = Join(
        {Header("GIF89a", 4, 2, {}), ImageBlock(0, 0, 4, 2, 0, {}, 2, LiteralLzw(indices, 2)), Bytes{0x3B}});
    // A missing colour table is no parse error. Only rendering needs colours, so the indices can
    // still be decoded.
    ASSERT_TRUE(Parse(gif, bare));
    EXPECT_TRUE(gif.RenderFrameRgba(0).IsEmpty());
    EXPECT_EQ(ToBytes(gif.DecodeFrameIndices(0)), indices);
}

TEST(Gif, InterlacedRowsLandInFourPasses) {
    Bytes indices;
    // One pixel per row whose index is its stored row number; together with red = index in the
    // table below, the red byte of an output pixel names the stored row it came from.
    for (int r = 0; r < 10; ++r) indices.push_back(uint8_t(r));
    Bytes gct;
    for (int i = 0; i < 16; ++i) gct.insert(gct.end(), {uint8_t(i), uint8_t(i * 2), uint8_t(i * 3)});
    // 0x40 sets the interlace bit and announces no local table. Sixteen colours need a minimum
    // code size of 4.
    const Bytes f = Join({Header("GIF89a", 1, 10, gct),
                          ImageBlock(0, 0, 1, 10, 0x40, {}, 4, LiteralLzw(indices, 4)), Bytes{0x3B}});
    VGifFile gif;
    ASSERT_TRUE(Parse(gif, f));
    const Bytes rgba = ToBytes(gif.RenderFrameRgba(0));
    ASSERT_EQ(rgba.size(), 40u);
    // Ten rows are stored as 0, 8 (every eighth from 0), then 4 (every eighth from 4), then 2, 6
    // (every fourth from 2), then the odd rows.
    const int expectRow[10] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};  // output row of each stored row
    for (int stored = 0; stored < 10; ++stored) EXPECT_EQ(rgba[expectRow[stored] * 4], stored);
}

TEST(Gif, IndexCountsAndTransparency) {
    const Bytes four = {0, 1, 2, 3};
    Bytes more = four;
    // 4 + 4096 = 4100 indices for a four-pixel frame is the most that is accepted; the surplus is
    // dropped.
    more.resize(four.size() + 4096, 1);
    const Bytes fewer = {0, 1, 2};
    auto file = [&](const Bytes& indices, const Bytes& prefix) {
        return Join({Header("GIF89a", 2, 2, kGct4), prefix,
                     ImageBlock(0, 0, 2, 2, 0, {}, 2, LiteralLzw(indices, 2)), Bytes{0x3B}});
    };
    // The same object parses several files in a row, so each Parse has to replace what the one
    // before left.
    VGifFile gif;
    ASSERT_TRUE(Parse(gif, file(more, {})));
    EXPECT_EQ(ToBytes(gif.DecodeFrameIndices(0)), four);
    EXPECT_EQ(gif.RenderFrameRgba(0).Size(), 16u);
    more.push_back(1);  // one past the limit of pixels + 4096
    ASSERT_TRUE(Parse(gif, file(more, {})));
    EXPECT_TRUE(gif.RenderFrameRgba(0).IsEmpty());
    // Three indices for four pixels: the file parses, but the frame does not render.
    ASSERT_TRUE(Parse(gif, file(fewer, {})));
    EXPECT_TRUE(gif.RenderFrameRgba(0).IsEmpty());

    // Transparent index 2 from the graphic control before the frame; delay 7000 clamps.
    ASSERT_TRUE(Parse(gif, file(four, Gce(0x09, 7000, 2))));
    VGifGraphicControl gc;
    ASSERT_TRUE(gif.FindGraphicControl(0, gc));
    EXPECT_EQ(gc.disposalMethod, 2);
    EXPECT_EQ(gc.transparencyFlag, 1);
    EXPECT_EQ(gc.delayMs, 65535);
    EXPECT_EQ(gc.transparentIndex, 2);
    const Bytes rgba = ToBytes(gif.RenderFrameRgba(0));
    // The third pixel keeps green from the table and only its alpha becomes 0.
    EXPECT_EQ(rgba, (Bytes{0, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255}));
    // Frame 0 with its extension first in the list, frame 1 preceded by nothing of its own: the
    // control before frame 0 does not govern frame 1.
    const Bytes two =
        Join({Header("GIF89a", 2, 2, kGct4), Gce(0x01, 5, 1),
              ImageBlock(0, 0, 2, 2, 0, {}, 2, LiteralLzw(four, 2)), Extension(0xFE, {'h', 'i'}),
              ImageBlock(0, 0, 2, 2, 0, {}, 2, LiteralLzw(four, 2)), Bytes{0x3B}});
    ASSERT_TRUE(Parse(gif, two));
    ASSERT_TRUE(gif.FindGraphicControl(0, gc));
    EXPECT_EQ(gc.delayMs, 50);
    EXPECT_FALSE(gif.FindGraphicControl(1, gc));
    EXPECT_EQ(ToBytes(gif.RenderFrameRgba(1))[3], 255);
    EXPECT_FALSE(gif.FindGraphicControl(2, gc));
    int32_t left = -1, top = -1;
    uint16_t w = 0, h = 0;
    EXPECT_TRUE(gif.GetFrameRect(1, &left, &top, &w, &h));
    // 0 + 0 + 2 + 2. Had left and top kept their initial -1, the sum would be 2.
    EXPECT_EQ(left + top + w + h, 4);
    EXPECT_FALSE(gif.GetFrameRect(-1, &left, &top, &w, &h));
    EXPECT_FALSE(gif.GetFrameRect(2, nullptr, nullptr, nullptr, nullptr));
}

TEST(Gif, ParseErrors) {
    const Bytes frame = ImageBlock(0, 0, 2, 2, 0, {}, 2, LiteralLzw({0, 1, 2, 3}, 2));
    // The image block starts with 10 bytes of descriptor and then 12 of colour table; cutting at
    // 16 leaves half the table.
    Bytes lctShort = ImageBlock(0, 0, 2, 2, 0x81, kGct4, 2, {});
    lctShort.resize(10 + 6);
    Bytes gctShort = Header("GIF89a", 2, 2, kGct4);
    gctShort.pop_back();
    Bytes badSub = Extension(0x01, {1, 2, 3});
    // Byte 2 is the sub-block length after the introducer and the label. It now claims 40 bytes
    // where four follow.
    badSub[2] = 40;
    // Code 0 marks a file that must parse. The 12 and 13 byte rows sit on either side of the
    // header size: one is too small, the other passes the header check and fails for lack of a
    // trailer. In the last image rows, a sub-block of one byte ends where its terminator should
    // be, while one claiming 9 bytes runs out of data.
    const struct {
        const char* name;
        Bytes file;
        int code;
        const char* message;
    } cases[] = {
        {"trailer only", Join({Header("GIF89a", 2, 2, {}), Bytes{0x3B}}), 0, ""},
        {"bytes after trailer", Join({Header("GIF89a", 2, 2, kGct4), frame, Bytes{0x3B, 9, 9}}), 0, ""},
        {"not GIF", Bytes{'G', 'I', 'F', '8', '8', 'a', 1, 0, 1, 0, 0, 0, 0},
         VFormatFile::kErrorNotThisFormat, "not a GIF (signature mismatch)"},
        {"12 bytes", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0}, VFormatFile::kErrorTruncated,
         "GIF too small for header"},
        {"13 bytes", Header("GIF89a", 2, 2, {}), VFormatFile::kErrorCorrupt, "GIF missing trailer (0x3B)"},
        {"zero width", Join({Header("GIF89a", 0, 2, {}), Bytes{0x3B}}), VFormatFile::kErrorCorrupt,
         "LSD width/height cannot be 0"},
        {"GCT truncated", gctShort, VFormatFile::kErrorTruncated, "GCT truncated"},
        {"extension in 87a", Join({Header("GIF87a", 2, 2, {}), Extension(0xFE, {1}), Bytes{0x3B}}),
         VFormatFile::kErrorLimit, "Extension block not allowed in GIF87a"},
        {"label missing", Join({Header("GIF89a", 2, 2, {}), Bytes{0x21}}), VFormatFile::kErrorCorrupt,
         "ext label missing"},
        {"ext terminator", Join({Header("GIF89a", 2, 2, {}), Bytes{0x21, 0xFE, 1, 'a'}}),
         VFormatFile::kErrorCorrupt, "ext sub-block missing terminator"},
        {"ext truncated", Join({Header("GIF89a", 2, 2, {}), badSub}), VFormatFile::kErrorCorrupt,
         "ext sub-block truncated"},
        {"desc truncated", Join({Header("GIF89a", 2, 2, {}), Bytes{0x2C, 0, 0, 0, 0, 2, 0, 2}}),
         VFormatFile::kErrorCorrupt, "image desc truncated"},
        {"LCT truncated", Join({Header("GIF89a", 2, 2, {}), lctShort}), VFormatFile::kErrorCorrupt,
         "LCT truncated"},
        {"code size missing", Join({Header("GIF89a", 2, 2, {}), Bytes{0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0}}),
         VFormatFile::kErrorCorrupt, "minCodeSize missing"},
        {"image terminator",
         Join({Header("GIF89a", 2, 2, {}), Bytes{0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 1, 5}}),
         VFormatFile::kErrorCorrupt, "image sub-block missing terminator"},
        {"image truncated",
         Join({Header("GIF89a", 2, 2, {}), Bytes{0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 9, 5}}),
         VFormatFile::kErrorCorrupt, "image sub-block truncated"},
        {"unknown block", Join({Header("GIF89a", 2, 2, {}), Bytes{0x2D, 0x3B}}), VFormatFile::kErrorCorrupt,
         "unknown block introducer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VGifFile gif;
        EXPECT_EQ(Parse(gif, c.file), c.code == 0);
        EXPECT_EQ(gif.ErrorCode(), c.code);
        EXPECT_STREQ(gif.ErrorMessage().Data(), c.code ? c.message : "");
        EXPECT_EQ(gif.IsLoaded(), c.code == 0);
        // A failed parse must not leave the blocks it read before the error.
        if (c.code) {
            EXPECT_EQ(gif.BlockCount(), 0);
        }
    }
    VGifFile gif;
    const Bytes trailerOnly = Join({Header("GIF89a", 2, 2, {}), Bytes{0x3B}});
    ASSERT_TRUE(Parse(gif, trailerOnly));
    // The trailer counts as a block of its own.
    EXPECT_EQ(gif.BlockCount(), 1);
    EXPECT_TRUE(gif.RenderFrameRgba(0).IsEmpty());
    // 14 bytes are the 13-byte header plus the trailer; 12 are fewer than a header needs.
    EXPECT_TRUE(gif.ProbeBytes(trailerOnly.data(), 14));
    EXPECT_FALSE(gif.ProbeBytes(trailerOnly.data(), 12));
    EXPECT_STREQ(gif.FormatName(), "GIF");
    EXPECT_STREQ(gif.MimeType(), "image/gif");
}

TEST(Gif, BlockCountLimit) {
    // An empty comment extension, three bytes long, keeps the file small even with 65,536 of them.
    const Bytes comment = {0x21, 0xFE, 0};
    // The trailer is a block too, so 65,535 comments make exactly the permitted 65,536 blocks and
    // one more goes over.
    for (int blocks : {65535, 65536}) {
        Bytes f = Header("GIF89a", 1, 1, {});
        for (int i = 0; i < blocks; ++i) f.insert(f.end(), comment.begin(), comment.end());
        f.push_back(0x3B);
        VGifFile gif;
        EXPECT_EQ(Parse(gif, f), blocks == 65535) << blocks;
        if (blocks == 65536) {
            EXPECT_EQ(gif.ErrorCode(), VFormatFile::kErrorLimit);
            EXPECT_STREQ(gif.ErrorMessage().Data(), "too many blocks (> 65536)");
        }
    }
}

TEST(Gif, SerializeRecutsSubBlocks) {
    Bytes indices(900);
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i % 4);
    Bytes comment(600, 'c');
    // The comment goes in as 10-byte pieces and the image as 100-byte ones, and two stray bytes
    // follow the trailer. The frame at (1, 2) reaches past the 30 x 30 canvas, which the parser
    // accepts.
    const Bytes f =
        Join({Header("GIF89a", 30, 30, kGct4), Gce(0x04, 3, 0), Extension(0xFE, comment),
              ImageBlock(1, 2, 30, 30, 0x81, kGct4, 2, LiteralLzw(indices, 2)), Bytes{0x3B, 1, 2}});
    VGifFile gif;
    ASSERT_TRUE(Parse(gif, f));
    const Bytes out = ToBytes(gif.Serialize());
    ASSERT_FALSE(out.empty());
    // The bytes after the trailer are not written back.
    EXPECT_EQ(out.back(), 0x3B);
    VGifFile again;
    ASSERT_TRUE(Parse(again, out));
    ASSERT_EQ(again.BlockCount(), gif.BlockCount());
    for (int32_t i = 0; i < gif.BlockCount(); ++i) {
        EXPECT_EQ(again.BlockAt(i)->kind, gif.BlockAt(i)->kind);
        EXPECT_EQ(again.BlockAt(i)->label, gif.BlockAt(i)->label);
        EXPECT_EQ(ToBytes(again.BlockAt(i)->data), ToBytes(gif.BlockAt(i)->data));
    }
    EXPECT_EQ(ToBytes(again.RenderFrameRgba(0)), ToBytes(gif.RenderFrameRgba(0)));
    // The comment comes back as sub-blocks of 255, 255 and 90 bytes.
    const Bytes expectComment = Join({Bytes{0x21, 0xFE}, SubBlocks(comment)});
    EXPECT_NE(std::search(out.begin(), out.end(), expectComment.begin(), expectComment.end()), out.end());
    // Writing the re-read file again gives the same bytes, so one pass already reaches the final
    // form.
    EXPECT_EQ(again.Serialize(), gif.Serialize());

    // The caller has to give the map back through Release.
    VVariantMap* map = gif.HeaderFields();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Get(1).type, kVVariantUInt16);
    EXPECT_EQ(map->Get(1).payload, 30u);
    EXPECT_EQ(map->Get(3).type, kVVariantByte);
    EXPECT_EQ(map->Get(3).payload, 0x81u);
    EXPECT_EQ(map->Get(6).payload, 89u);
    EXPECT_EQ(ToBytes(map->GetBytes(7)), kGct4);
    EXPECT_EQ(map->Get(8).payload, 4u);
    // Block data is found under 100 plus the block index and the introducer byte under 100000 plus
    // the index. The graphic control is block 0, so the comment is block 1, the image 2 and the
    // trailer 3.
    EXPECT_EQ(ToBytes(map->GetBytes(101)), comment);
    EXPECT_EQ(map->Get(100002).payload, 0x2Cu);
    EXPECT_EQ(map->Get(100003).payload, 0x3Bu);
    VVariantMap::Release(map);
    VGifFile empty;
    EXPECT_TRUE(empty.Serialize().IsEmpty());
}

TEST(Gif, ReadSubBlocksResults) {
    const Bytes d = {2, 'a', 'b', 1, 'c', 0, 9};
    VByteBuffer out;
    // On success the result is the position just after the terminator, here 6, with the trailing 9
    // left unread. Five bytes end where the next length or terminator should be, giving -2. Four
    // bytes end after a length of 1 with no data, giving -1, as do null pointers and a start past
    // the end.
    EXPECT_EQ(VGifFile::ReadSubBlocks(d.data(), 0, int32_t(d.size()), &out), 6);
    EXPECT_EQ(ToBytes(out), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(VGifFile::ReadSubBlocks(d.data(), 0, 5, &out), -2);
    EXPECT_EQ(VGifFile::ReadSubBlocks(d.data(), 0, 4, &out), -1);
    EXPECT_EQ(VGifFile::ReadSubBlocks(nullptr, 0, 4, &out), -1);
    EXPECT_EQ(VGifFile::ReadSubBlocks(d.data(), 0, 4, nullptr), -1);
    EXPECT_EQ(VGifFile::ReadSubBlocks(d.data(), 5, 4, &out), -1);
    // Many sub-blocks grow the working buffer past its first 256 bytes.
    const Bytes big = SubBlocks(Bytes(5000, 7));
    // 5000 bytes make 19 full pieces and one of 155, so the input is 5000 + 20 lengths + 1
    // terminator = 5021 bytes, and the result must point to its end.
    EXPECT_EQ(VGifFile::ReadSubBlocks(big.data(), 0, int32_t(big.size()), &out), int32_t(big.size()));
    EXPECT_EQ(ToBytes(out), Bytes(5000, 7));
}

}  // namespace
