// Decoding compared pixel for pixel with the reference decoder (accurate integer IDCT,
// replicating upsampling) on files made by the reference tools, plus the parser's contract.
#include "File/Image/JpegTestSupport.h"

#include "Base/Container/VVariantMap.h"
#include "File/Image/VJpegFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using jpegtest::RefDecode;
using jpegtest::RefImage;

// Runs the two steps in their required order, Parse and then DecodeRgba. A refusal by either gives
// an empty vector with ok false, and w and h are written only on success, so callers must check ok
// before using them.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& file, bool* ok, int* w = nullptr, int* h = nullptr) {
    VJpegFile jpeg;
    *ok = false;
    if (!jpeg.Parse(file.data(), int32_t(file.size()))) return {};
    VByteBuffer out;
    if (!jpeg.DecodeRgba(out)) return {};
    *ok = true;
    if (w) *w = jpeg.width;
    if (h) *h = jpeg.height;
    return std::vector<uint8_t>(out.Data(), out.Data() + out.Size());
}

// Index of the first differing pixel, or -1.
long FirstDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // A length mismatch gets its own value, so a wrong image size can't pass for a match, and the
    // loop below never reads past the end of b.
    if (a.size() != b.size()) return -2;
    for (size_t i = 0; i < a.size(); i++) {
        // Four bytes make a pixel, so a difference at byte 9 is reported as pixel 2, whichever
        // channel it is in.
        if (a[i] != b[i]) return long(i / 4);
    }
    return -1;
}

// The ASSERTs leave only this helper, not the test that called it, so a corpus loop goes on with
// its next case. The text in what is then the only clue to which file failed.
void ExpectMatchesReference(const std::vector<uint8_t>& file, const std::string& what) {
    RefImage ref;
    ASSERT_TRUE(RefDecode(file, ref)) << what;
    bool ok;
    std::vector<uint8_t> ours = Decode(file, &ok);
    ASSERT_TRUE(ok) << what;
    EXPECT_EQ(FirstDiff(ours, jpegtest::ToRgba(ref)), -1) << what;
}

struct Options {
    std::vector<std::string> args;
    // False means that Decode must refuse the file, whether in Parse or in DecodeRgba.
    bool decodes;
};

// Each row is run at each size of the corpus test. A restart value with B counts MCUs and a plain
// one counts MCU rows, so both ways of placing restart markers are covered. The arithmetic-coded
// rows are there to be refused.
const Options kCjpegOptions[] = {
    {{"-sample", "1x1"}, true},
    {{"-sample", "2x1"}, true},
    {{"-sample", "2x2"}, true},
    {{"-sample", "1x2"}, true},
    {{"-sample", "2x2,2x1,1x1"}, true},
    {{"-grayscale"}, true},
    {{"-restart", "1B", "-sample", "2x2"}, true},
    {{"-restart", "1"}, true},
    {{"-restart", "3B", "-grayscale"}, true},
    {{"-optimize", "-sample", "2x1"}, true},
    {{"-quality", "100", "-sample", "1x1"}, true},
    {{"-quality", "3"}, true},
    {{"-progressive"}, true},
    {{"-progressive", "-grayscale"}, true},
    {{"-progressive", "-sample", "1x1", "-optimize"}, true},
    {{"-progressive", "-restart", "2B", "-sample", "2x2"}, true},
    {{"-progressive", "-sample", "1x2"}, true},
    {{"-arithmetic"}, false},
    {{"-arithmetic", "-progressive"}, false},
};

TEST(JpegDecode, MatchesReferenceOnGeneratedCorpus) {
    VTEST_REQUIRE_TOOL("cjpeg");
    vtest::TempDir dir;
    // With 2x2 sampling an MCU is 16 x 16 pixels, so these sizes reach the edge cases: 64 x 48
    // fills whole MCUs, 17, 33 and 97 leave a last column one pixel wide, and 1 x 1 uses a single
    // pixel of its only MCU.
    const int sizes[][2] = {{17, 13}, {1, 1}, {64, 48}, {33, 47}, {97, 23}};
    for (const auto& sz : sizes) {
        std::string ppm = dir.File("in.ppm");
        ASSERT_TRUE(vtest::WriteFile(
            ppm, jpegtest::Ppm(sz[0], sz[1], jpegtest::MakeRgb(sz[0], sz[1], sz[0] * 7 + sz[1]))));
        for (const Options& o : kCjpegOptions) {
            std::vector<std::string> argv = {"cjpeg"};
            argv.insert(argv.end(), o.args.begin(), o.args.end());
            argv.push_back(ppm);
            // No output file is named, so cjpeg writes the JPEG to standard output and r.out holds
            // the file to decode.
            vtest::ToolResult r = vtest::RunTool(argv);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            std::string what = std::to_string(sz[0]) + "x" + std::to_string(sz[1]);
            for (const auto& a : o.args) what += " " + a;
            if (o.decodes) {
                ExpectMatchesReference(r.out, what);
            } else {
                bool ok;
                Decode(r.out, &ok);
                EXPECT_FALSE(ok) << what;
            }
        }
    }
}

// Stores the same kind of picture as RGB, CMYK and YCCK. RGB is compared directly with the
// reference; the four-channel files need their expected RGB worked out here, because the reference
// hands back ink channels.
TEST(JpegDecode, FollowsAdobeTransform) {
    const int w = 37, h = 29;
    std::vector<uint8_t> rgb = jpegtest::MakeRgb(w, h, 5);
    std::vector<uint8_t> cmyk(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; i++) {
        for (int c = 0; c < 3; c++) cmyk[i * 4 + c] = rgb[i * 3 + c];
        // K runs from 255 down to 159, so most pixels are really scaled by it; a constant 255
        // would hide a decoder that ignores K.
        cmyk[i * 4 + 3] = uint8_t(255 - (i % 97));
    }
    // Stored RGB (transform 0): no colour conversion.
    ExpectMatchesReference(jpegtest::RefEncode(rgb, w, h, JCS_RGB, JCS_RGB, 90), "rgb");
    for (J_COLOR_SPACE space : {JCS_CMYK, JCS_YCCK}) {
        // The input samples are CMYK in both rounds; space only selects how they are stored in the
        // file.
        std::vector<uint8_t> file = jpegtest::RefEncode(cmyk, w, h, JCS_CMYK, space, 90);
        RefImage ref;
        ASSERT_TRUE(RefDecode(file, ref, true));
        bool ok;
        std::vector<uint8_t> ours = Decode(file, &ok);
        ASSERT_TRUE(ok);
        // Filling with 255 sets the alpha that the decoder must return; the loop overwrites just
        // the three colour bytes.
        std::vector<uint8_t> expect(size_t(w) * h * 4, 255);
        for (size_t i = 0; i < size_t(w) * h; i++) {
            int k = ref.pixels[i * 4 + 3];
            for (int c = 0; c < 3; c++) {
                int v = ref.pixels[i * 4 + c];
                // The reference turns YCCK into inverted CMY; undo that to get the YCbCr result.
                if (space == JCS_YCCK) v = 255 - v;
                // The division truncates, and the comparison is exact, so the decoder has to
                // truncate too: v = 200 with k = 159 gives 31800 / 255 = 124, where rounding would
                // give 125.
                expect[i * 4 + c] = uint8_t(v * k / 255);
            }
        }
        EXPECT_EQ(FirstDiff(ours, expect), -1) << (space == JCS_YCCK ? "ycck" : "cmyk");
    }
}

TEST(JpegDecode, MatchesImageMagickCmyk) {
    VTEST_REQUIRE_TOOL("convert");
    vtest::TempDir dir;
    ASSERT_TRUE(vtest::WriteFile(dir.File("in.ppm"), jpegtest::Ppm(40, 24, jpegtest::MakeRgb(40, 24, 9))));
    vtest::ToolResult r = vtest::RunTool({"convert", dir.File("in.ppm"), "-colorspace", "CMYK", "jpg:-"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // ImageMagick marks its CMYK files as YCCK (Adobe transform 2).
    const std::vector<uint8_t>& file = r.out;
    auto adobe = std::search(file.begin(), file.end(), std::begin("Adobe"), std::end("Adobe") - 1);
    ASSERT_NE(adobe, file.end());
    // The transform byte follows the five-letter name and three 16-bit fields, 5 + 6 = 11 bytes
    // in. Checking it first makes sure that the YCCK formula below is the right one for this file.
    ASSERT_EQ(adobe[11], 2);
    RefImage ref;
    ASSERT_TRUE(RefDecode(file, ref, true));
    // The loop steps through the reference four bytes at a time, so a three-channel result has to
    // stop the test here.
    ASSERT_EQ(ref.channels, 4);
    bool ok;
    std::vector<uint8_t> ours = Decode(file, &ok);
    ASSERT_TRUE(ok);
    for (size_t i = 0; i < size_t(ref.width) * ref.height; i++) {
        int k = ref.pixels[i * 4 + 3];
        // This is the YCCK case of FollowsAdobeTransform in one step: invert the reference ink,
        // then scale by K. Ink 55 with K 255 gives 200.
        for (int c = 0; c < 3; c++) ASSERT_EQ(ours[i * 4 + c], (255 - ref.pixels[i * 4 + c]) * k / 255) << i;
    }
}

TEST(JpegDecode, SharedCorpus) {
    VTEST_REQUIRE_SHARED(dir, "corpus/jpeg");
    VTEST_REQUIRE_TOOL("djpeg");
    for (const char* name : {"testorig.jpg", "testimgint.jpg"}) {
        vtest::Bytes file;
        ASSERT_TRUE(vtest::ReadFile(dir + "/" + name, file));
        // The two options select the IDCT and chroma upsampling that the decoder is held to.
        // Smoothed chroma would differ at colour edges and break the exact comparison.
        vtest::ToolResult r = vtest::RunTool({"djpeg", "-dct", "int", "-nosmooth", "-ppm", dir + "/" + name});
        ASSERT_EQ(r.exitCode, 0);
        // P6 header: three numbers after the magic.
        std::string text(r.out.begin(), r.out.begin() + 20);
        int w = 0, h = 0, maxv = 0, used = 0;
        // The %n conversion stores the number of characters read but doesn't count in the return
        // value, so 3 means that all of the numbers were found.
        ASSERT_EQ(sscanf(text.c_str(), "P6 %d %d %d%n", &w, &h, &maxv, &used), 3);
        // One whitespace byte separates the maximum value from the pixels. For a header of P6, 64
        // 48 and 255 on three lines, used is 12 and the pixels start at byte 13.
        std::vector<uint8_t> rgb(r.out.begin() + used + 1, r.out.end());
        bool ok;
        std::vector<uint8_t> ours = Decode(file, &ok);
        ASSERT_TRUE(ok) << name;
        EXPECT_EQ(FirstDiff(ours, jpegtest::RgbToRgba(rgb)), -1) << name;
    }
    // These files must parse and yet give no pixels: Parse accepts the structure, and the refusal
    // comes from the decoding step as an empty buffer.
    for (const char* name : {"testimgari.jpg", "monkey12.jpg"}) {
        vtest::Bytes file;
        ASSERT_TRUE(vtest::ReadFile(dir + "/" + name, file));
        VJpegFile jpeg;
        ASSERT_TRUE(jpeg.Parse(file.data(), int32_t(file.size()))) << name;
        EXPECT_TRUE(jpeg.ToRgba().IsEmpty()) << name;
    }
}

// Callers must require cjpeg first. The checks are EXPECTs because a gtest ASSERT can't be used in
// a function that returns a value. The JPEG is returned from memory, so it outlives the temporary
// directory.
std::vector<uint8_t> SmallBaseline(int w, int h, const char* sample = "2x2") {
    vtest::TempDir dir;
    EXPECT_TRUE(vtest::WriteFile(dir.File("in.ppm"), jpegtest::Ppm(w, h, jpegtest::MakeRgb(w, h, 3))));
    vtest::ToolResult r = vtest::RunTool({"cjpeg", "-sample", sample, dir.File("in.ppm")});
    EXPECT_EQ(r.exitCode, 0);
    return r.out;
}

TEST(JpegParse, RoundTripAndFields) {
    VTEST_REQUIRE_TOOL("cjpeg");
    std::vector<uint8_t> file = SmallBaseline(21, 9);
    VJpegFile jpeg;
    ASSERT_TRUE(jpeg.ProbeBytes(file.data(), int32_t(file.size())));
    ASSERT_TRUE(jpeg.Parse(file.data(), int32_t(file.size())));
    EXPECT_EQ(jpeg.width, 21);
    EXPECT_EQ(jpeg.height, 9);
    EXPECT_EQ(jpeg.sofMarker, 0xc0);
    // Serialize has to give back the input byte for byte, not merely an equivalent JPEG.
    VByteBuffer again = jpeg.Serialize();
    EXPECT_EQ(std::vector<uint8_t>(again.Data(), again.Data() + again.Size()), file);
    // The caller owns the returned map and has to hand it to VVariantMap::Release.
    VVariantMap* map = jpeg.HeaderFields();
    ASSERT_NE(map, nullptr);
    // Key 7 holds the bytes of the first scan and key 100 the payload of segment 0. Just the sizes
    // are compared.
    EXPECT_EQ(map->GetBytes(7).Size(), jpeg.FirstScanBytes().Size());
    EXPECT_EQ(map->GetBytes(100).Size(), jpeg.SegmentAt(0)->payload.Size());
    VVariantMap::Release(map);
}

// Keys 100 + i and 200 + i hold only the first 100 segments: segment 100's payload would
// otherwise overwrite the marker of segment 0 under key 200.
TEST(JpegParse, HeaderFieldsStopAtOneHundredSegments) {
    std::vector<uint8_t> file = {0xff, 0xd8};
    // Each comment segment has length 3, which counts the two length bytes themselves and leaves
    // one payload byte. The letters cycle through the alphabet to tell neighbouring payloads
    // apart.
    for (int i = 0; i < 150; ++i) file.insert(file.end(), {0xff, 0xfe, 0x00, 0x03, uint8_t('a' + i % 26)});
    file.insert(file.end(), {0xff, 0xd9});
    VJpegFile jpeg;
    ASSERT_TRUE(jpeg.Parse(file.data(), int32_t(file.size())));
    ASSERT_EQ(jpeg.SegmentCount(), 150);
    VVariantMap* map = jpeg.HeaderFields();
    ASSERT_NE(map, nullptr);
    // The count under key 6 is the full 150; the limit applies to the per-segment keys alone.
    EXPECT_EQ(map->Get(6).payload, 150u);
    EXPECT_EQ(map->Get(200).type, kVVariantByte);
    EXPECT_EQ(map->Get(200).payload, 0xfeu);
    EXPECT_EQ(map->Get(299).payload, 0xfeu);
    const VByteBuffer last = map->GetBytes(199);
    ASSERT_EQ(last.Size(), 1u);
    // Key 199 is the last payload key, for segment 99: 99 % 26 = 21, the letter v.
    EXPECT_EQ(last.Data()[0], uint8_t('a' + 99 % 26));
    // Key 300 would be the marker of segment 100. Key 100000 is far outside the ranges in use, so
    // its type shows what a missing entry looks like.
    EXPECT_EQ(map->Get(300).type, map->Get(100000).type);
    VVariantMap::Release(map);
}

TEST(JpegParse, Errors) {
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t code;
        const char* message;
    };
    // Each input gets past the checks before the one it names, so the table also pins their order.
    // A SOF of length 8 carries 6 bytes: enough to report precision 7 or a zero size, but one
    // component needs 6 + 3 = 9, so with valid values it fails as truncated. Length 11 is
    // complete, which lets the last case reach its second SOF.
    const Case cases[] = {
        {{0xff, 0xd8, 0xff}, VFormatFile::kErrorTruncated, "JPEG too small"},
        {{0xff, 0xd9, 0xff, 0xd8}, VFormatFile::kErrorNotThisFormat, "not a JPEG (missing SOI 0xFFD8)"},
        {{0xff, 0xd8, 0x00, 0xd9}, VFormatFile::kErrorCorrupt, "expected 0xFF marker prefix"},
        {{0xff, 0xd8, 0xff, 0xff}, VFormatFile::kErrorCorrupt, "marker truncated"},
        {{0xff, 0xd8, 0xff, 0xd8}, VFormatFile::kErrorCorrupt, "duplicate SOI in stream"},
        {{0xff, 0xd8, 0xff, 0xe0, 0x00}, VFormatFile::kErrorCorrupt, "marker length truncated"},
        {{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x01}, VFormatFile::kErrorCorrupt, "marker length < 2"},
        {{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x05, 1}, VFormatFile::kErrorCorrupt, "marker data truncated"},
        {{0xff, 0xd8, 0xff, 0xc0, 0x00, 0x06, 8, 0, 1, 0}, VFormatFile::kErrorCorrupt, "SOF too short"},
        {{0xff, 0xd8, 0xff, 0xc0, 0x00, 0x08, 7, 0, 1, 0, 1, 1},
         VFormatFile::kErrorLimit,
         "SOF precision must be 8 or 12"},
        {{0xff, 0xd8, 0xff, 0xc0, 0x00, 0x08, 8, 0, 0, 0, 1, 1},
         VFormatFile::kErrorCorrupt,
         "SOF width/height cannot be 0"},
        {{0xff, 0xd8, 0xff, 0xc0, 0x00, 0x08, 8, 0, 1, 0, 1, 2},
         VFormatFile::kErrorLimit,
         "SOF numComponents must be 1/3/4"},
        {{0xff, 0xd8, 0xff, 0xc0, 0x00, 0x08, 8, 0, 1, 0, 1, 1},
         VFormatFile::kErrorCorrupt,
         "SOF data truncated (need 6 + 3*nc byte)"},
        {{0xff, 0xd8, 0xff, 0xc0, 0x00, 0x0b, 8, 0, 1, 0, 1, 1, 1,    0x11,
          0,    0xff, 0xc1, 0x00, 0x0b, 8,    0, 1, 0, 1, 1, 1, 0x11, 0},
         VFormatFile::kErrorCorrupt,
         "duplicate SOF in stream"},
    };
    for (const Case& c : cases) {
        VJpegFile jpeg;
        EXPECT_FALSE(jpeg.Parse(c.bytes.data(), int32_t(c.bytes.size()))) << c.message;
        EXPECT_EQ(jpeg.ErrorCode(), c.code) << c.message;
        EXPECT_STREQ(jpeg.ErrorMessage().Data(), c.message);
        EXPECT_FALSE(jpeg.IsLoaded());
        // A failed parse keeps nothing. The duplicate SOF case shows this best, since a complete
        // segment came before the error.
        EXPECT_EQ(jpeg.SegmentCount(), 0);
    }
    // SOI + EOI alone is a file without segments: loaded, nothing to decode or write.
    const uint8_t minimal[] = {0xff, 0xd8, 0xff, 0xd9};
    VJpegFile jpeg;
    ASSERT_TRUE(jpeg.Parse(minimal, 4));
    EXPECT_EQ(jpeg.width, 0);
    EXPECT_TRUE(jpeg.ToRgba().IsEmpty());
    EXPECT_TRUE(jpeg.Serialize().IsEmpty());
}

// A scan cut short: the first rows are those of the whole file and the last rows grey (128), for
// each sampling (rows of MCUs of 8 or 16 lines, one component or three).
TEST(JpegDecode, TruncatedScanLeavesGrey) {
    VTEST_REQUIRE_TOOL("cjpeg");
    const std::vector<std::string> options[] = {
        {"-sample", "2x2"}, {"-sample", "1x1"}, {"-sample", "1x2"}, {"-grayscale"}};
    for (const auto& option : options) {
        vtest::TempDir dir;
        ASSERT_TRUE(
            vtest::WriteFile(dir.File("in.ppm"), jpegtest::Ppm(64, 64, jpegtest::MakeRgb(64, 64, 3))));
        std::vector<std::string> argv = {"cjpeg"};
        argv.insert(argv.end(), option.begin(), option.end());
        argv.push_back(dir.File("in.ppm"));
        vtest::ToolResult r = vtest::RunTool(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        bool ok;
        const std::vector<uint8_t> whole = Decode(r.out, &ok);
        ASSERT_TRUE(ok) << option.back();
        std::vector<uint8_t> file = r.out;
        // Two thirds of the file keeps the headers and the start of the scan and loses its end.
        // Decode must still report success.
        file.resize(file.size() * 2 / 3);
        int w, h;
        std::vector<uint8_t> ours = Decode(file, &ok, &w, &h);
        ASSERT_TRUE(ok) << option.back();
        ASSERT_EQ(w, 64);
        ASSERT_EQ(ours.size(), whole.size());
        const size_t row = size_t(64) * 4;
        EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + row, whole.begin())) << option.back();
        // Checks the bottom row, which lies in the last MCU row. A block without coefficients is
        // 128 after the level shift, and chroma of 128 adds no colour, so R, G and B are all 128.
        // Alpha isn't checked.
        for (size_t i = ours.size() - row; i < ours.size(); i += 4) {
            ASSERT_EQ(ours[i], 128) << option.back() << " at " << i;
            ASSERT_EQ(ours[i + 1], 128) << option.back() << " at " << i;
            ASSERT_EQ(ours[i + 2], 128) << option.back() << " at " << i;
        }
    }
}

TEST(JpegDecode, RefusedVariants) {
    VTEST_REQUIRE_TOOL("cjpeg");
    std::vector<uint8_t> file = SmallBaseline(16, 16);
    VJpegFile jpeg;
    // 12-bit precision: parsed, not decoded.
    std::vector<uint8_t> twelve = file;
    // The search starts at 2, past SOI, so 0 is free to mean that no SOF was found.
    size_t sof = 0;
    for (size_t i = 2; i + 1 < twelve.size(); i++) {
        if (twelve[i] == 0xff && twelve[i + 1] == 0xc0) {
            sof = i;
            break;
        }
    }
    ASSERT_NE(sof, 0u);
    // Two marker bytes and two length bytes come before the precision, hence the offset of 4.
    twelve[sof + 4] = 12;
    ASSERT_TRUE(jpeg.Parse(twelve.data(), int32_t(twelve.size())));
    VVariantMap* map = jpeg.HeaderFields();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Get(3).type, kVVariantByte);
    // Key 3 reports the precision from the file, even though DecodeRgba won't take it.
    EXPECT_EQ(map->Get(3).payload, 12u);
    VVariantMap::Release(map);
    EXPECT_TRUE(jpeg.ToRgba().IsEmpty());
    // Lossless (SOF3): an ordinary segment, no geometry.
    std::vector<uint8_t> lossless = file;
    lossless[sof + 1] = 0xc3;
    // The same object is parsed again, so the zero width below also shows that the size from the
    // 12-bit file was dropped.
    ASSERT_TRUE(jpeg.Parse(lossless.data(), int32_t(lossless.size())));
    EXPECT_EQ(jpeg.width, 0);
    ASSERT_NE(jpeg.FindSegment(0xc3), nullptr);
    EXPECT_TRUE(jpeg.ToRgba().IsEmpty());
}

}  // namespace
