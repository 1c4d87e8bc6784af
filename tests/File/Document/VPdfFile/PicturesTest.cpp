// PDF pictures in the codings the stream loader passes through: JPEG 2000 (compared with
// opj_decompress), JBIG2 (compared with jbig2dec) and CCITT fax (a tiff2pdf file, compared with
// the picture it was made from). Each picture is made here by the reference tools.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfImages.h"
#include "File/Document/VPdfFile/VPdfJbig2.h"
#include "File/Document/VPdfFile/VPdfJpx.h"
#include "File/Document/VPdfFile/VPdfRasterRenderer.h"
#include "File/Document/VPdfFile/VPdfSvgRenderer.h"
#include "File/Image/VJpegFile.h"
#include "File/Image/VPngFile.h"
#include "PdfTestFiles.h"
#include "RenderCompare.h"
#include "support/FaxTestFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using rendertest::Agreement;
using rendertest::Pnm;
using rendertest::ReadPnm;

void WritePnm(const std::string& path, int32_t width, int32_t height, int32_t channels,
              const vtest::Bytes& samples) {
    std::string header;
    if (channels == 4) {
        header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                 "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    } else {
        header = std::string(channels == 3 ? "P6" : "P5") + "\n" + std::to_string(width) + " " +
                 std::to_string(height) + "\n255\n";
    }
    vtest::Bytes file(header.begin(), header.end());
    file.insert(file.end(), samples.begin(), samples.end());
    ASSERT_TRUE(vtest::WriteFile(path, file));
}

// Smooth ramps with some noise, so that lossy and lossless coding both have work.
vtest::Bytes MakeSamples(int32_t width, int32_t height, int32_t channels, uint64_t seed) {
    const vtest::Bytes noise = vtest::RandomBytes(size_t(width) * height * channels, seed);
    vtest::Bytes s(noise.size());
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < channels; ++c) {
                const size_t i = (size_t(y) * width + x) * channels + c;
                s[i] = uint8_t((x * (3 + c) + y * (5 - c) + (noise[i] & 15)) & 255);
            }
    return s;
}

// A one-page PDF that draws image object 5 (dictionary keys dict, data) over the page.
std::string PdfWithImage(const std::string& dict, const std::string& data, const std::string& extra = "") {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                   "/Resources << /XObject << /Im 5 0 R >> >> >>");
    b.AddStream(4, "", "q 200 0 0 200 0 0 cm /Im Do Q");
    b.AddStream(5, "/Type /XObject /Subtype /Image " + dict, data);
    if (!extra.empty()) b.AddRaw(extra);
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

std::string AsString(const vtest::Bytes& b) { return std::string(b.begin(), b.end()); }

// The one picture of the page, or a failed expectation.
bool LoadPicture(const std::string& pdf, VPdfFile& doc, const VPdfImage** image) {
    if (!doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""))
        return false;
    if (doc.pages.Count() != 1 || doc.pages[0].images.Count() != 1) return false;
    *image = &doc.pages[0].images[0];
    return true;
}

// The file a rewrite makes when it carries the coded picture the loader kept, globals as
// object 6; it must draw the same pixels.
void ExpectCodedRewriteSame(const VPdfImage& image, const char* what) {
    ASSERT_TRUE(VPdfImageCodedMatches(image)) << what;
    const VPdfImageCoded& coded = image.coded;
    std::string params(coded.parameters.Data(), size_t(coded.parameters.Length()));
    std::string extra;
    if (!coded.globals.IsEmpty()) {
        const std::string g(reinterpret_cast<const char*>(coded.globals.Data()), coded.globals.Size());
        params = params.empty() ? "<< /JBIG2Globals 6 0 R >>" : "<< /JBIG2Globals 6 0 R " + params.substr(2);
        extra =
            "6 0 obj\n<< /Length " + std::to_string(g.size()) + " >>\nstream\n" + g + "\nendstream\nendobj\n";
    }
    const std::string dict = std::string(coded.dictionary.Data(), size_t(coded.dictionary.Length())) +
                             " /Filter /" + std::string(coded.filter.Data(), size_t(coded.filter.Length())) +
                             (params.empty() ? "" : " /DecodeParms " + params);
    const std::string data(reinterpret_cast<const char*>(coded.data.Data()), coded.data.Size());
    VPdfFile again;
    const VPdfImage* redrawn = nullptr;
    ASSERT_TRUE(LoadPicture(PdfWithImage(dict, data, extra), again, &redrawn)) << what << ": " << dict;
    EXPECT_TRUE(redrawn->pixels == image.pixels) << what << ": " << dict;
}

TEST(PdfPictures, JpegTwoThousandEqualsOpjDecompress) {
    VTEST_REQUIRE_TOOL("opj_compress");
    VTEST_REQUIRE_TOOL("opj_decompress");
    vtest::TempDir dir;
    struct Case {
        const char* what;
        int32_t channels;
        const char* extension;             // JP2 file or bare codestream
        std::vector<std::string> options;  // opj_compress's
        const char* dict;                  // the image dictionary's other keys
    };
    const Case cases[] = {
        {"RGB, lossless JP2", 3, "jp2", {}, "/Width 45 /Height 31"},
        {"RGB, lossy codestream", 3, "j2k", {"-r", "20"}, "/Width 45 /Height 31"},
        {"gray JP2", 1, "jp2", {}, "/Width 45 /Height 31"},
        {"gray in the dictionary's DeviceGray",
         1,
         "j2k",
         {"-r", "5"},
         "/Width 45 /Height 31 /ColorSpace /DeviceGray"},
        {"RGB and opacity, SMaskInData", 4, "jp2", {}, "/Width 45 /Height 31 /SMaskInData 1"},
        {"RGB and opacity, opacity left out", 4, "jp2", {}, "/Width 45 /Height 31"},
    };
    int32_t n = 0;
    for (const Case& c : cases) {
        const std::string base = dir.File("p" + std::to_string(n++));
        const std::string input = base + (c.channels == 4 ? ".pam" : c.channels == 3 ? ".ppm" : ".pgm");
        const std::string coded = base + "." + c.extension;
        // opj_decompress writes a PAM for four components when asked for ".pnm".
        const std::string back = base + "-ref" +
                                 (c.channels == 1   ? ".pgm"
                                  : c.channels == 3 ? ".ppm"
                                                    : ".pnm");
        WritePnm(input, 45, 31, c.channels, MakeSamples(45, 31, c.channels, uint64_t(n)));
        std::vector<std::string> make = {"opj_compress", "-i", input, "-o", coded, "-n", "3"};
        make.insert(make.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(vtest::RunTool(make).exitCode, 0) << c.what;
        const vtest::ToolResult decoded = vtest::RunTool({"opj_decompress", "-i", coded, "-o", back});
        ASSERT_EQ(decoded.exitCode, 0) << c.what << ": " << decoded.err << vtest::OutText(decoded);
        const Pnm ref = ReadPnm(back);
        ASSERT_EQ(ref.channels, c.channels) << c.what;
        vtest::Bytes data;
        ASSERT_TRUE(vtest::ReadFile(coded, data));
        VPdfFile doc;
        const VPdfImage* image = nullptr;
        ASSERT_TRUE(LoadPicture(PdfWithImage(std::string(c.dict) + " /Filter /JPXDecode", AsString(data)),
                                doc, &image))
            << c.what;
        ASSERT_EQ(image->pixelWidth, 45);
        ASSERT_EQ(image->pixelHeight, 31);
        const bool alpha = std::string(c.dict).find("SMaskInData") != std::string::npos;
        // A picture that needs nothing of its dictionary but a device space keeps its bytes and is
        // decoded when drawn; one with its opacity in the data is decoded at load.
        EXPECT_EQ(image->pixels.IsEmpty(), !alpha) << c.what;
        EXPECT_EQ(image->jpx.IsEmpty(), alpha) << c.what;
        VByteBuffer pixels;
        int32_t width = 0, height = 0;
        ASSERT_TRUE(VPdfImagePixels(*image, pixels, &width, &height)) << c.what;
        ASSERT_EQ(width, 45);
        ASSERT_EQ(height, 31);
        const uint8_t* p = pixels.Data();
        int32_t wrong = 0;
        for (int32_t i = 0; i < 45 * 31; ++i) {
            const uint8_t* r = ref.samples.data() + size_t(i) * c.channels;
            const uint8_t want[4] = {r[0], c.channels >= 3 ? r[1] : r[0], c.channels >= 3 ? r[2] : r[0],
                                     uint8_t(alpha ? r[3] : 255)};
            wrong += memcmp(p + i * 4, want, 4) != 0;
        }
        EXPECT_EQ(wrong, 0) << c.what;
        if (alpha) ExpectCodedRewriteSame(*image, c.what);
    }
    // Data that is no JPEG 2000 gives no picture rather than noise.
    VPdfFile doc;
    const VPdfImage* image = nullptr;
    EXPECT_FALSE(
        LoadPicture(PdfWithImage("/Width 4 /Height 4 /Filter /JPXDecode", "not a codestream"), doc, &image));
}

// Mean distance of a reduced picture's samples to the means of the cells of the whole picture
// they stand for (side 2^levels, cut at the picture's edges), over RGB.
double DistanceToCellMeans(const VByteBuffer& whole, int32_t width, int32_t height,
                           const VByteBuffer& reduced, int32_t levels) {
    const int32_t side = 1 << levels;
    const int32_t rw = (width + side - 1) / side, rh = (height + side - 1) / side;
    double total = 0;
    for (int32_t v = 0; v < rh; ++v)
        for (int32_t u = 0; u < rw; ++u)
            for (int32_t c = 0; c < 3; ++c) {
                double sum = 0;
                int32_t n = 0;
                for (int32_t y = v * side; y < std::min(height, (v + 1) * side); ++y)
                    for (int32_t x = u * side; x < std::min(width, (u + 1) * side); ++x, ++n)
                        sum += whole.Data()[(size_t(y) * width + x) * 4 + c];
                total += std::abs(sum / n - reduced.Data()[(size_t(v) * rw + u) * 4 + c]);
            }
    return total / (double(rw) * rh * 3);
}

// JPEG 2000 pictures drawn at half their size or less are decoded with the finest resolution levels
// left out, the reduction the JPEG path picks (8, 4 or 2) as far as the data has the levels: real
// photographs (the shared corpus's, lossless and lossy, tiled and not) and a grey picture of odd
// sides with few levels. Each reduced decode equals opj_decompress -r, and its pixels lie near the
// means of the whole decode's cells they are drawn for; through the model the picture is kept as
// its bytes, drawn small it is decoded reduced once, and the page looks as when the picture was
// decoded whole at load.
TEST(PdfPictures, JpegTwoThousandDrawnSmallIsDecodedReduced) {
    VTEST_REQUIRE_TOOL("opj_compress");
    VTEST_REQUIRE_TOOL("opj_decompress");
    VTEST_REQUIRE_SHARED(corpus, "corpus/jpeg");
    vtest::TempDir dir;
    WritePnm(dir.File("ramps.pgm"), 203, 117, 1, MakeSamples(203, 117, 1, 7));
    struct Case {
        const char* what;
        std::string input;
        const char* extension;
        std::vector<std::string> options;
        int32_t levels;  // resolution levels below the whole picture
        double near;     // bound of the mean distance to the cell means
        double page;     // bound of the mean distance of a small page to one drawn from the whole picture
    };
    const std::string photo = corpus + "/testorig.ppm";
    const Case cases[] = {
        // Measured: 0.7-1.3 at one level, 2.4-3.0 at two, 5.2-5.5 at three; pages 5.3-6.0.
        {"photo, lossless JP2", photo, "jp2", {"-n", "6"}, 5, 7, 8},
        {"photo, lossy codestream", photo, "j2k", {"-n", "6", "-r", "30"}, 5, 7, 8},
        {"photo, 64 x 64 tiles", photo, "jp2", {"-n", "4", "-t", "64,64"}, 3, 7, 8},
        // Measured 3.7 and 4.6; the page 16.2, single pixels of ramps that wrap from 255 to 0 (what
        // the drawing from the whole picture reads) against the cells' means.
        {"grey ramps, odd sides, two levels", dir.File("ramps.pgm"), "jp2", {"-n", "3"}, 2, 7, 20},
    };
    int32_t n = 0;
    for (const Case& c : cases) {
        const std::string coded = dir.File("p" + std::to_string(n++) + "." + c.extension);
        std::vector<std::string> make = {"opj_compress", "-i", c.input, "-o", coded};
        make.insert(make.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(vtest::RunTool(make).exitCode, 0) << c.what;
        vtest::Bytes file;
        ASSERT_TRUE(vtest::ReadFile(coded, file));
        const VPdfSharedBytes bytes(VByteBuffer::FromBytes(file.data(), uint32_t(file.size())));
        VByteBuffer whole;
        int32_t width = 0, height = 0;
        ASSERT_TRUE(VPdfJpxPixels(bytes, 0, 0, whole, &width, &height)) << c.what;
        for (int32_t levels = 1; levels <= 3; ++levels) {
            VByteBuffer reduced;
            int32_t w = 0, h = 0;
            if (levels > c.levels) {
                EXPECT_FALSE(VPdfJpxPixels(bytes, 0, levels, reduced, &w, &h)) << c.what << ", " << levels;
                continue;
            }
            ASSERT_TRUE(VPdfJpxPixels(bytes, 0, levels, reduced, &w, &h)) << c.what << ", " << levels;
            const int32_t side = 1 << levels;
            ASSERT_EQ(w, (width + side - 1) / side) << c.what;
            ASSERT_EQ(h, (height + side - 1) / side) << c.what;
            const std::string back =
                coded + "-r" + std::to_string(levels) + (c.input == photo ? ".ppm" : ".pgm");
            ASSERT_EQ(
                vtest::RunTool({"opj_decompress", "-i", coded, "-o", back, "-r", std::to_string(levels)})
                    .exitCode,
                0);
            // The library's reduced picture, as the adapter gives it, is opj_decompress's.
            const Pnm ref = ReadPnm(back);
            VPdfJpxPicture picture;
            ASSERT_TRUE(VPdfJpxDecode(bytes.Data(), int32_t(bytes.Size()), int64_t(1) << 30, &picture,
                                      nullptr, levels));
            ASSERT_EQ(ref.width, picture.width) << c.what;
            ASSERT_EQ(ref.height, picture.height) << c.what;
            ASSERT_EQ(ref.channels, picture.components) << c.what;
            EXPECT_TRUE(ref.samples ==
                        vtest::Bytes(picture.samples.Data(), picture.samples.Data() + picture.samples.Size()))
                << c.what << ", " << levels;
            const double distance = DistanceToCellMeans(whole, width, height, reduced, levels);
            EXPECT_LE(distance, c.near) << c.what << ", " << levels;
            printf("%s, %d levels: mean distance to the cell means %.2f\n", c.what, levels, distance);
        }

        // Through the model: kept as bytes, decoded reduced for a small drawing.
        const std::string data = AsString(file);
        const std::string dict = "/Width " + std::to_string(width) + " /Height " + std::to_string(height);
        VPdfFile lazy, eager;
        const VPdfImage* image = nullptr;
        ASSERT_TRUE(LoadPicture(PdfWithImage(dict + " /Filter /JPXDecode", data), lazy, &image)) << c.what;
        ASSERT_TRUE(image->pixels.IsEmpty()) << c.what << ": decoded at load";
        ASSERT_EQ(image->pixelWidth, width);
        ASSERT_EQ(image->pixelHeight, height);
        struct Drawing {
            int32_t width, height;
            int32_t levels;  // wanted, before the data's own limit
        };
        const Drawing drawings[] = {{width, height, 0},         {(width + 1) / 2 + 1, height, 0},
                                    {width / 2, height / 2, 1}, {width / 4, height / 4, 2},
                                    {width / 8, height / 8, 3}, {1, 1, 3}};
        for (const Drawing& d : drawings) {
            const int32_t levels = std::min(d.levels, c.levels);
            const int32_t side = 1 << levels;
            VByteBuffer pixels;
            int32_t w = 0, h = 0;
            bool whole = false;
            ASSERT_TRUE(VPdfImagePixels(*image, d.width, d.height, pixels, &w, &h, &whole)) << c.what;
            EXPECT_EQ(w, (width + side - 1) / side) << c.what << ", drawn " << d.width;
            EXPECT_EQ(h, (height + side - 1) / side) << c.what << ", drawn " << d.width;
            EXPECT_EQ(whole, levels == 0) << c.what << ", drawn " << d.width;
        }
        // The same picture decoded at load (an identity /Decode keeps it from being kept as bytes).
        const std::string identity = c.input == photo ? " /Decode [0 1 0 1 0 1]" : " /Decode [0 1]";
        ASSERT_TRUE(LoadPicture(PdfWithImage(dict + identity + " /Filter /JPXDecode", data), eager, &image));
        ASSERT_FALSE(image->pixels.IsEmpty()) << c.what;
        // 25 pixels square: reduced 4 times in both sides (8 would leave fewer than 25 rows).
        VByteBuffer small, reference;
        ASSERT_TRUE(lazy.RenderPageRgba(0, 25, 25, 0, kVPdfThemeNormal, small));
        ASSERT_TRUE(eager.RenderPageRgba(0, 25, 25, 0, kVPdfThemeNormal, reference));
        ASSERT_EQ(small.Size(), reference.Size());
        EXPECT_EQ(lazy.pixelCache.Count(), 1) << c.what;
        const int32_t side = 4;
        EXPECT_EQ(lazy.pixelCache.Bytes(),
                  int64_t((width + side - 1) / side) * ((height + side - 1) / side) * 4)
            << c.what << ": not decoded reduced";
        double total = 0;
        for (uint32_t i = 0; i < small.Size(); ++i) total += std::abs(small.Data()[i] - reference.Data()[i]);
        EXPECT_LE(total / small.Size(), c.page) << c.what;
        printf("%s: page drawn 25 pixels square, mean distance %.2f\n", c.what, total / small.Size());
    }
}

// The pixel size of each picture a page's SVG embeds as PNG, in the order drawn; the markup with
// every picture's data taken out goes to shape.
std::vector<std::pair<uint32_t, uint32_t>> EmbeddedPngSizes(const std::string& svg, std::string* shape) {
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    const std::string mark = "data:image/png;base64,";
    shape->clear();
    size_t from = 0;
    for (size_t at; (at = svg.find(mark, from)) != std::string::npos;) {
        const size_t end = svg.find('"', at);
        if (end == std::string::npos) break;
        *shape += svg.substr(from, at + mark.size() - from);
        const std::string text = svg.substr(at + mark.size(), end - at - mark.size());
        const vtest::ToolResult png =
            vtest::RunTool({"base64", "-d"}, vtest::Bytes(text.begin(), text.end()));
        VPngFile decoder;
        if (png.exitCode != 0 || !decoder.Parse(png.out.data(), int32_t(png.out.size()))) return {};
        sizes.emplace_back(uint32_t(decoder.Width()), uint32_t(decoder.Height()));
        from = end;
    }
    *shape += svg.substr(from);
    return sizes;
}

// RGBA pixels of an SVG drawn by rsvg-convert onto width x height over white; empty on failure.
VByteBuffer SvgPixels(const std::string& svg, int32_t width, int32_t height, vtest::TempDir& dir) {
    const std::string file = dir.File("page.svg"), png = dir.File("page.png");
    vtest::Bytes bytes;
    VPngFile decoder;
    VByteBuffer rgba;
    if (!vtest::WriteFile(file, svg.data(), svg.size()) ||
        vtest::RunTool({"rsvg-convert", "-w", std::to_string(width), "-h", std::to_string(height), "-b",
                        "white", "-o", png, file})
                .exitCode != 0 ||
        !vtest::ReadFile(png, bytes) || !decoder.Parse(bytes.data(), int32_t(bytes.size())) ||
        !decoder.DecodeRgba(rgba) || decoder.Width() != width || decoder.Height() != height)
        return VByteBuffer();
    return rgba;
}

// The reader's SVG page embeds a JPEG 2000 picture kept as its bytes with the resolution levels
// left out that its widest usual view (2 x 1180 pixels across the page's narrower side) does not
// need; the picture's box stays as it was, an export keeps the whole picture, and the page drawn
// from that SVG looks as when drawn from the whole picture and as the raster draws it.
TEST(PdfPictures, JpegTwoThousandInTheReadersSvgIsDecodedForItsView) {
    VTEST_REQUIRE_TOOL("opj_compress");
    VTEST_REQUIRE_TOOL("rsvg-convert");
    VTEST_REQUIRE_TOOL("base64");
    VTEST_REQUIRE_SHARED(corpus, "corpus/jpeg");
    vtest::TempDir dir;
    const std::string coded = dir.File("photo.jp2");
    ASSERT_EQ(
        vtest::RunTool({"opj_compress", "-i", corpus + "/testorig.ppm", "-o", coded, "-n", "6"}).exitCode, 0);
    vtest::Bytes file;
    ASSERT_TRUE(vtest::ReadFile(coded, file));
    // The 227 x 149 photo on a 600 x 400 point page: 5.9 pixels per point in the widest view.
    struct Box {
        float x, y, width, height;
        uint32_t pixelWidth, pixelHeight;  // embedded
    };
    const Box boxes[] = {
        {10, 10, 200, 131.3f, 227, 149},  // shown 1180 x 775: whole
        {250, 10, 18, 12, 114, 75},       // shown 107 x 71: one level left out
        {300, 10, 9, 6, 57, 38},          // 54 x 36: two
        {350, 10, 4, 3, 29, 19},          // 24 x 18: three
    };
    std::string content;
    for (const Box& b : boxes) {
        char op[128];
        std::snprintf(op, sizeof op, "q %g 0 0 %g %g %g cm /Im Do Q\n", double(b.width), double(b.height),
                      double(b.x), double(b.y));
        content += op;
    }
    pdftest::PdfBuilder builder;
    builder.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    builder.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    builder.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 400] /Contents 4 0 R "
                         "/Resources << /XObject << /Im 5 0 R >> >> >>");
    builder.AddStream(4, "", content);
    builder.AddStream(5, "/Type /XObject /Subtype /Image /Width 227 /Height 149 /Filter /JPXDecode",
                      AsString(file));
    builder.FinishClassic("/Root 1 0 R");
    const std::string pdf = builder.File();
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
    ASSERT_EQ(doc.pages[0].images.Count(), 4);
    ASSERT_TRUE(doc.pages[0].images[0].pixels.IsEmpty()) << "decoded at load";
    EXPECT_FLOAT_EQ(VPdfSvgPictureScale(doc.pages[0]), 5.9f);

    const std::string shown = vtest::Str(doc.RenderPageSvg(0, 0, kVPdfThemeNormal, true));
    const std::string exported = vtest::Str(doc.RenderPageSvg(0, 0, kVPdfThemeNormal));
    std::string shownShape, exportedShape;
    const auto shownSizes = EmbeddedPngSizes(shown, &shownShape);
    const auto exportedSizes = EmbeddedPngSizes(exported, &exportedShape);
    ASSERT_EQ(shownSizes.size(), std::size(boxes));
    ASSERT_EQ(exportedSizes.size(), std::size(boxes));
    for (size_t i = 0; i < std::size(boxes); ++i) {
        EXPECT_EQ(shownSizes[i], std::make_pair(boxes[i].pixelWidth, boxes[i].pixelHeight)) << "box " << i;
        EXPECT_EQ(exportedSizes[i], std::make_pair(227u, 149u)) << "box " << i;
    }
    // Only the pictures' data differ: every box and attribute is the export's.
    EXPECT_EQ(shownShape, exportedShape);
    // Drawn again (from the records' cache, and after the export took the whole picture), the same.
    EXPECT_EQ(vtest::Str(doc.RenderPageSvg(0, 0, kVPdfThemeNormal, true)), shown);

    // Drawn at 4 pixels per point: inside each box, the page from the reduced pictures against the
    // page from the whole ones (both by rsvg-convert; bound: the reduced-decode tests' page bound for
    // this photo), and against the raster, which decodes reduced for its own drawn size. rsvg-convert
    // smooths where the raster takes the nearest pixel, which small drawings of a photo show (8.6,
    // 14.7, 22.2 from the whole picture's SVG in boxes 1-3): the reduced pictures may add 4 to that
    // (measured 2.0-2.8).
    constexpr int32_t kScale = 4, kWidth = 600 * kScale, kHeight = 400 * kScale;
    const VByteBuffer fromShown = SvgPixels(shown, kWidth, kHeight, dir);
    const VByteBuffer fromWhole = SvgPixels(exported, kWidth, kHeight, dir);
    VByteBuffer raster;
    ASSERT_TRUE(doc.RenderPageRgba(0, kWidth, kHeight, 0, kVPdfThemeNormal, raster));
    ASSERT_EQ(fromShown.Size(), uint32_t(kWidth * kHeight * 4));
    ASSERT_EQ(fromWhole.Size(), fromShown.Size());
    ASSERT_EQ(raster.Size(), fromShown.Size());
    for (size_t i = 0; i < std::size(boxes); ++i) {
        const Box& b = boxes[i];
        // The box's pixels less a 2-pixel rim, where the two drawings' edges are smoothed differently.
        const int32_t x0 = int32_t(b.x * kScale) + 2, x1 = int32_t((b.x + b.width) * kScale) - 2;
        const int32_t y0 = int32_t((400 - b.y - b.height) * kScale) + 2,
                      y1 = int32_t((400 - b.y) * kScale) - 2;
        double toWhole = 0, toRaster = 0, wholeToRaster = 0;
        int64_t n = 0;
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x)
                for (int32_t c = 0; c < 3; ++c, ++n) {
                    const size_t at = (size_t(y) * kWidth + x) * 4 + c;
                    toWhole += std::abs(fromShown.Data()[at] - fromWhole.Data()[at]);
                    toRaster += std::abs(fromShown.Data()[at] - raster.Data()[at]);
                    wholeToRaster += std::abs(fromWhole.Data()[at] - raster.Data()[at]);
                }
        ASSERT_GT(n, 0);
        EXPECT_LE(toWhole / n, 8) << "box " << i;
        EXPECT_LE(toRaster / n, wholeToRaster / n + 4) << "box " << i;
        printf("box %zu (%g x %g pt): mean distance to the whole picture's page %.2f, to the raster %.2f "
               "(whole %.2f)\n",
               i, double(b.width), double(b.height), toWhole / n, toRaster / n, wholeToRaster / n);
    }
}

// JBIG2 segment (ITU-T T.88 §7.2): a header of number, type, no referred-to segments, the page
// and the data length, then the data.
std::string JbigSegment(uint32_t number, uint8_t type, uint8_t page, const std::string& data) {
    std::string s;
    for (int i = 3; i >= 0; --i) s += char(number >> (8 * i));
    s += char(type);
    s += char(0);
    s += char(page);
    for (int i = 3; i >= 0; --i) s += char(uint32_t(data.size()) >> (8 * i));
    return s + data;
}

std::string JbigBe32(uint32_t v) {
    std::string s;
    for (int i = 3; i >= 0; --i) s += char(v >> (8 * i));
    return s;
}

// An embedded JBIG2 page of one generic region coded with MMR, which is Group 4 fax coding
// (T.88 §6.2.6): libtiff's Group 4 strip of the picture serves as the region's data.
std::string Jbig2Page(const faxtest::Bilevel& picture, const vtest::Bytes& g4) {
    const std::string info = JbigBe32(uint32_t(picture.width)) + JbigBe32(uint32_t(picture.height)) +
                             JbigBe32(0) + JbigBe32(0) + std::string(1, '\0') + std::string(2, '\0');
    const std::string region = JbigBe32(uint32_t(picture.width)) + JbigBe32(uint32_t(picture.height)) +
                               JbigBe32(0) + JbigBe32(0) + std::string(1, '\0') + std::string(1, '\x01') +
                               AsString(g4);
    return JbigSegment(0, 48, 1, info) + JbigSegment(1, 38, 1, region) + JbigSegment(2, 49, 1, "");
}

TEST(PdfPictures, Jbig2EqualsJbig2dec) {
    VTEST_REQUIRE_TOOL("tiffcp");
    VTEST_REQUIRE_TOOL("jbig2dec");
    vtest::TempDir dir;
    const faxtest::Bilevel picture = faxtest::MakePicture(301, 77, 3);
    const faxtest::Coded g4 = faxtest::CodeWithLibtiff(picture, "g4");
    ASSERT_FALSE(g4.strip.empty());
    const std::string page = Jbig2Page(picture, g4.strip);
    // A global segment the page does not need (an extension segment of a comment, T.88 §7.4.14)
    // still travels through /JBIG2Globals to the decoder.
    const std::string globals = JbigSegment(0, 62, 0, JbigBe32(0x20000000) + std::string("c\0v\0\0", 5));
    ASSERT_TRUE(vtest::WriteFile(dir.File("page.jb2"), page));
    ASSERT_TRUE(vtest::WriteFile(dir.File("globals.jb2"), globals));
    const std::string out = dir.File("ref.pbm");
    ASSERT_EQ(vtest::RunTool(
                  {"jbig2dec", "-q", "-t", "pbm", "-o", out, dir.File("globals.jb2"), dir.File("page.jb2")})
                  .exitCode,
              0);
    const Pnm ref = ReadPnm(out);
    ASSERT_EQ(ref.width, picture.width);
    ASSERT_EQ(ref.height, picture.height);

    const std::string globalsObject = "6 0 obj\n<< /Length " + std::to_string(globals.size()) +
                                      " >>\nstream\n" + globals + "\nendstream\nendobj\n";
    struct Case {
        const char* what;
        std::string dict;
        std::string extra;
    } const cases[] = {
        {"alone", "/Width 301 /Height 77 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode",
         ""},
        {"with globals",
         "/Width 301 /Height 77 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode "
         "/DecodeParms << /JBIG2Globals 6 0 R >>",
         globalsObject},
    };
    for (const Case& c : cases) {
        VPdfFile doc;
        const VPdfImage* image = nullptr;
        ASSERT_TRUE(LoadPicture(PdfWithImage(c.dict, page, c.extra), doc, &image)) << c.what;
        ASSERT_EQ(image->pixelWidth, 301);
        int32_t wrong = 0;
        for (size_t i = 0; i < ref.samples.size(); ++i)
            wrong += image->pixels.Data()[i * 4] != (ref.samples[i] ? 0 : 255);
        EXPECT_EQ(wrong, 0) << c.what;
        ExpectCodedRewriteSame(*image, c.what);
    }
    // The adapter alone: a limit below the page refuses it.
    VPdfBilevelPicture bilevel;
    EXPECT_TRUE(VPdfJbig2Decode(reinterpret_cast<const uint8_t*>(page.data()), int32_t(page.size()), nullptr,
                                0, 1 << 20, &bilevel));
    EXPECT_EQ(bilevel.width, 301);
    EXPECT_FALSE(VPdfJbig2Decode(reinterpret_cast<const uint8_t*>(page.data()), int32_t(page.size()), nullptr,
                                 0, 100, &bilevel));
}

TEST(PdfPictures, FaxPageFromTiff2pdf) {
    VTEST_REQUIRE_TOOL("tiffcp");
    VTEST_REQUIRE_TOOL("tiff2pdf");
    vtest::TempDir dir;
    const faxtest::Bilevel picture = faxtest::MakePicture(1728, 200, 9);
    ASSERT_TRUE(vtest::WriteFile(dir.File("plain.tif"), faxtest::WriteTiff(picture)));
    ASSERT_EQ(vtest::RunTool({"tiffcp", "-c", "g4", dir.File("plain.tif"), dir.File("g4.tif")}).exitCode, 0);
    ASSERT_EQ(vtest::RunTool({"tiff2pdf", "-o", dir.File("fax.pdf"), dir.File("g4.tif")}).exitCode, 0);
    vtest::Bytes pdf;
    ASSERT_TRUE(vtest::ReadFile(dir.File("fax.pdf"), pdf));
    ASSERT_NE(AsString(pdf).find("/CCITTFaxDecode"), std::string::npos);  // the fax data kept as it is
    VPdfFile doc;
    const VPdfImage* image = nullptr;
    ASSERT_TRUE(LoadPicture(AsString(pdf), doc, &image));
    ASSERT_EQ(image->pixelWidth, 1728);
    ASSERT_EQ(image->pixelHeight, 200);
    int32_t wrong = 0;
    for (int32_t y = 0; y < 200; ++y)
        for (int32_t x = 0; x < 1728; ++x) {
            const bool black =
                (picture.bits[size_t(y) * picture.RowBytes() + size_t(x / 8)] >> (7 - x % 8)) & 1;
            wrong += image->pixels.Data()[(size_t(y) * 1728 + x) * 4] != (black ? 0 : 255);
        }
    EXPECT_EQ(wrong, 0);
    ExpectCodedRewriteSame(*image, "tiff2pdf");
}

// Colour spaces and /Decode ranges of sampled images: each case is a 3 x 1 image of 8-bit samples
// and the RGB its pixels must have (within 2 per channel, Lab's conversion being rounded).
TEST(PdfPictures, ColourSpacesAndDecodeRanges) {
    struct Case {
        const char* what;
        std::string dict;
        std::string samples;
        uint8_t rgb[3][3];
    } const cases[] = {
        {"Separation to RGB, exponential tint transform",
         "/ColorSpace [/Separation /Spot /DeviceRGB << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [1 0 0] "
         "/N 1 >>]",
         std::string("\x00\xFF\x80", 3),
         {{255, 255, 255}, {255, 0, 0}, {255, 127, 127}}},
        {"Separation to CMYK",
         "/ColorSpace [/Separation /Black /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 "
         "0 0 1] /N 1 >>]",
         std::string("\x00\xFF\x80", 3),
         {{255, 255, 255}, {0, 0, 0}, {127, 127, 127}}},
        {"DeviceN of one colourant, sampled tint transform",
         "/ColorSpace [/DeviceN [/Ink] /DeviceRGB 7 0 R]",
         std::string("\x00\xFF\x80", 3),
         {{0, 0, 255}, {255, 255, 0}, {128, 128, 127}}},
        {"Separation with a PostScript transform: shades of gray",
         "/ColorSpace [/Separation /Spot /DeviceRGB 8 0 R]",
         std::string("\x00\xFF\x80", 3),
         {{255, 255, 255}, {0, 0, 0}, {127, 127, 127}}},
        {"Separation with a PostScript transform",
         "/ColorSpace [/Separation /Spot /DeviceRGB 9 0 R]",
         std::string("\x00\xFF\x80", 3),
         {{255, 255, 255}, {0, 0, 255}, {127, 127, 255}}},
        {"Separation with a PostScript transform that branches",
         "/ColorSpace [/Separation /Spot /DeviceRGB 10 0 R]",
         std::string("\x00\xFF\x80", 3),
         {{0, 255, 0}, {255, 0, 0}, {255, 0, 0}}},
        {"Indexed over DeviceCMYK",
         "/ColorSpace [/Indexed /DeviceCMYK 2 <00000000000000FFFF000000>]",
         std::string("\x00\x01\x02", 3),
         {{255, 255, 255}, {0, 0, 0}, {0, 255, 255}}},
        {"DeviceGray through /Decode [0 0.5]",
         "/ColorSpace /DeviceGray /Decode [0 0.5]",
         std::string("\x00\xFF\x80", 3),
         {{0, 0, 0}, {128, 128, 128}, {64, 64, 64}}},
        {"Indexed through /Decode [1 -254] (index 1 - sample)",
         "/ColorSpace [/Indexed /DeviceRGB 1 <FF000000FF00>] /Decode [1 -254]",
         std::string("\x00\x01\x00", 3),
         {{0, 255, 0}, {255, 0, 0}, {0, 255, 0}}},
        // ICCBased without colour management: the alternate, else /N, else the profile's header.
        {"ICCBased without /N: its gray alternate",
         "/ColorSpace [/ICCBased 11 0 R]",
         std::string("\x00\xFF\x80", 3),
         {{0, 0, 0}, {255, 255, 255}, {128, 128, 128}}},
        {"ICCBased without /N or alternate: the profile says GRAY",
         "/ColorSpace [/ICCBased 12 0 R]",
         std::string("\x00\xFF\x80", 3),
         {{0, 0, 0}, {255, 255, 255}, {128, 128, 128}}},
        {"ICCBased /N 4 with an RGB alternate that does not fit: CMYK",
         "/ColorSpace [/ICCBased 13 0 R]",
         std::string("\x00\x00\x00\x00\x00\x00\x00\xFF\xFF\x00\x00\x00", 12),
         {{255, 255, 255}, {0, 0, 0}, {0, 255, 255}}},
    };
    for (const Case& c : cases) {
        const std::string dict = "/Width 3 /Height 1 /BitsPerComponent 8 " + c.dict;
        const std::string sampled =
            "7 0 obj\n<< /FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1] /Size [2] "
            "/BitsPerSample 8 /Length 6 >>\nstream\n\x01\x01\xFF\xFF\xFF\x01\nendstream\nendobj\n";
        const std::string postscript =
            "8 0 obj\n<< /FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1] /Length 13 "
            ">>\nstream\n{dup dup pop}\nendstream\nendobj\n";
        const std::string calculator =
            "9 0 obj\n<< /FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1] /Length 21 "
            ">>\nstream\n{1 exch sub dup 1.0 }\nendstream\nendobj\n";
        const std::string branching =
            "10 0 obj\n<< /FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1] /Length 31 "
            ">>\nstream\n{0.5 gt {1 0 0} {0 1 0} ifelse}\nendstream\nendobj\n";
        const std::string profiles =
            "11 0 obj\n<< /Alternate /DeviceGray /Length 4 >>\nstream\nnone\nendstream\nendobj\n"
            "12 0 obj\n<< /Length 32 >>\nstream\n0123456789abcdefGRAY0123456789ab\nendstream\nendobj\n"
            "13 0 obj\n<< /N 4 /Alternate /DeviceRGB /Length 4 >>\nstream\nnone\nendstream\nendobj\n";
        VPdfFile doc;
        const VPdfImage* image = nullptr;
        ASSERT_TRUE(LoadPicture(
            PdfWithImage(dict, c.samples, sampled + postscript + calculator + branching + profiles), doc,
            &image))
            << c.what;
        ASSERT_EQ(image->pixels.Size(), 12u) << c.what;
        for (int32_t x = 0; x < 3; ++x)
            for (int32_t k = 0; k < 3; ++k)
                EXPECT_NEAR(image->pixels.Data()[x * 4 + k], c.rgb[x][k], 2) << c.what << " pixel " << x;
    }
    // Lab: L* 100 with neutral a*, b* is white, L* 0 black, and a* at its top a strong red.
    VPdfFile doc;
    const VPdfImage* image = nullptr;
    ASSERT_TRUE(
        LoadPicture(PdfWithImage("/Width 3 /Height 1 /BitsPerComponent 8 /ColorSpace [/Lab << /WhitePoint "
                                 "[0.9505 1 1.089] /Range [-128 127 -128 127] >>]",
                                 std::string("\xFF\x80\x80\x00\x80\x80\x80\xFF\x80", 9)),
                    doc, &image));
    const uint8_t* p = image->pixels.Data();
    EXPECT_GE(p[0], 250);
    EXPECT_GE(p[2], 250);
    EXPECT_LE(p[4] + p[5] + p[6], 6);
    EXPECT_GT(p[8], 200);
    EXPECT_LT(p[9], 60);
}

// Pictures past the size limits are refused, each counted in the document's image budget: a side
// past the largest, and a JBIG2 page whose own header announces one.
TEST(PdfPictures, OversizedPicturesAreRefusedAndCounted) {
    const std::string info =
        JbigBe32(10000) + JbigBe32(10) + JbigBe32(0) + JbigBe32(0) + std::string(3, '\0');
    const std::string page = JbigSegment(0, 48, 1, info) + JbigSegment(1, 49, 1, "");
    const std::pair<std::string, std::string> cases[] = {
        {"/Width 9000 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8", std::string(18000, 'x')},
        {"/Width 100 /Height 10 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode", page},
    };
    for (const auto& [dict, data] : cases) {
        const std::string pdf = PdfWithImage(dict, data);
        VPdfFile doc;
        ASSERT_TRUE(
            doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
        ASSERT_EQ(doc.pages.Count(), 1);
        EXPECT_EQ(doc.pages[0].images.Count(), 0) << dict;
        EXPECT_EQ(doc.imageBudget.oversized, 1) << dict;
    }
}

// A one-page PDF of width x height points whose content is content, with image object 5 as /Im.
std::string PdfOfSize(int32_t width, int32_t height, const std::string& content, const std::string& dict,
                      const std::string& data) {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                       std::to_string(height) +
                       "] /Contents 4 0 R /Resources << /XObject << /Im 5 0 R >> >> >>");
    b.AddStream(4, "", content);
    b.AddStream(5, "/Type /XObject /Subtype /Image " + dict, data);
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

// Pages of pictures the reference tools made, drawn by our raster renderer and by pdftoppm
// (without anti-aliasing) at one pixel a point: the share of pixels that agree, held to mutool's
// own agreement with pdftoppm (pdftoppm resamples pictures drawn at their own size by about a
// pixel, so neither agrees fully on sharp or noisy pictures).
TEST(PdfPictures, PagesDrawLikePdftoppm) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("tiffcp");
    VTEST_REQUIRE_TOOL("opj_compress");
    vtest::TempDir dir;
    const faxtest::Bilevel picture = faxtest::MakePicture(240, 160, 21);
    const faxtest::Coded g4 = faxtest::CodeWithLibtiff(picture, "g4");
    const faxtest::Coded g3 = faxtest::CodeWithLibtiff(picture, "g3:2d");
    ASSERT_FALSE(g4.strip.empty());
    WritePnm(dir.File("photo.ppm"), 240, 160, 3, MakeSamples(240, 160, 3, 5));
    ASSERT_EQ(
        vtest::RunTool({"opj_compress", "-i", dir.File("photo.ppm"), "-o", dir.File("photo.jp2")}).exitCode,
        0);
    vtest::Bytes jp2;
    ASSERT_TRUE(vtest::ReadFile(dir.File("photo.jp2"), jp2));
    const std::string draw = "q 240 0 0 160 0 0 cm /Im Do Q";
    struct Page {
        const char* what;
        std::string pdf;
    } const pages[] = {
        {"G4 fax", PdfOfSize(240, 160, draw,
                             "/Width 240 /Height 160 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter "
                             "/CCITTFaxDecode /DecodeParms << /K -1 /Columns 240 /BlackIs1 true >>",
                             AsString(g4.strip))},
        {"G3 2-D stencil in red",
         PdfOfSize(240, 160, "1 0 0 rg " + draw,
                   "/Width 240 /Height 160 /ImageMask true /Decode [1 0] /Filter "
                   "/CCITTFaxDecode /DecodeParms << /K 1 /Columns 240 /BlackIs1 true >>",
                   AsString(g3.strip))},
        {"JBIG2",
         PdfOfSize(240, 160, draw,
                   "/Width 240 /Height 160 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode",
                   Jbig2Page(picture, g4.strip))},
        {"JPEG 2000", PdfOfSize(240, 160, draw, "/Width 240 /Height 160 /Filter /JPXDecode", AsString(jp2))},
        {"Separation",
         PdfOfSize(240, 160, draw,
                   "/Width 240 /Height 160 /BitsPerComponent 8 /ColorSpace [/Separation /Spot /DeviceRGB "
                   "<< /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0 0.5 1] /N 1 >>]",
                   AsString(MakeSamples(240, 160, 1, 8)))},
    };
    const bool mutool = vtest::HaveTool("mutool");
    rendertest::Yardstick yardstick;
    for (const Page& page : pages) {
        SCOPED_TRACE(page.what);
        const std::string pdf = dir.File("page.pdf");
        ASSERT_TRUE(vtest::WriteFile(pdf, page.pdf));
        const vtest::ToolResult ran = vtest::RunTool(
            {"pdftoppm", "-aa", "no", "-aaVector", "no", "-r", "72", "-singlefile", pdf, dir.File("ref")});
        ASSERT_EQ(ran.exitCode, 0) << ran.err;
        const Pnm ref = ReadPnm(dir.File("ref.ppm"));
        ASSERT_EQ(ref.width, 240);
        ASSERT_EQ(ref.height, 160);
        VPdfFile doc;
        ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(page.pdf.data()),
                                       int32_t(page.pdf.size()), ""));
        VByteBuffer ours;
        ASSERT_TRUE(doc.RenderPageRgba(0, 240, 160, 0, kVPdfThemeNormal, ours));
        const double share = Agreement(ours.Data(), 4, ref.samples.data(), 3, 240 * 160);
        double theirs = -1;
        if (mutool) {
            const std::string out = dir.File("mu.pnm");
            if (vtest::RunTool({"mutool", "draw", "-A", "0", "-c", "rgb", "-r", "72", "-o", out, pdf, "1"})
                    .exitCode == 0) {
                // Gray output, should mutool write P5 all the same, is spread to RGB.
                const Pnm mu = ReadPnm(out);
                if (mu.width == 240 && mu.height == 160 && (mu.channels == 3 || mu.channels == 1)) {
                    vtest::Bytes rgb;
                    for (uint8_t v : mu.samples)
                        for (int32_t k = 0; k < (mu.channels == 1 ? 3 : 1); ++k) rgb.push_back(v);
                    theirs = Agreement(rgb.data(), 3, ref.samples.data(), 3, 240 * 160);
                    // mutool draws pictures at their own size pixel for pixel: so must we.
                    const double withMutool = Agreement(ours.Data(), 4, rgb.data(), 3, 240 * 160);
                    std::printf("[ pictures ] %-22s ours %.4f of pixels agree with mutool\n", page.what,
                                withMutool);
                    EXPECT_GE(withMutool, 0.99);
                }
            }
        }
        std::printf("[ pictures ] %-22s ours %.4f, mutool %.4f of pixels agree with pdftoppm\n", page.what,
                    share, theirs);
        yardstick.Add(share, theirs, 0.75);
    }
    // The issue's yardstick: on average within 0.03 of mutool's agreement with pdftoppm.
    yardstick.Finish("pictures");
}

// A page of a scan as a JPEG: 1240 x 1754 (A4 at 150 dpi), grainy paper and lines of dark words.
constexpr int32_t kScanW = 1240, kScanH = 1754;
VByteBuffer ScanPageJpeg() {
    std::vector<uint8_t> rgba(size_t(kScanW) * kScanH * 4, 255);
    uint32_t seed = 0x9e3779b9u;
    for (int32_t y = 0; y < kScanH; ++y)
        for (int32_t x = 0; x < kScanW; ++x) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            const bool line = y > 150 && y < kScanH - 150 && (y % 31) < 16;
            const bool ink =
                line && x > 125 && x < kScanW - 125 && ((x / 47 + y / 31 * 5) % 7) != 0 && (x % 47) < 38;
            uint8_t* p = &rgba[(size_t(y) * kScanW + x) * 4];
            p[0] = p[1] = uint8_t((ink ? 40 : 232) + int32_t(seed & 7));
            p[2] = uint8_t(p[0] - 6);
        }
    return VJpegFile::EncodeRgba(rgba.data(), kScanW, kScanH, 80, 1);
}

// A page of a scan (ScanPageJpeg filling the page) drawn 150, 300 and 600 pixels wide (decoded reduced 8, 4
// and 2 times) and 900 wide (not reduced: the pixels a nearest-neighbour drawing reads), held to mutool's
// agreement with pdftoppm as above. The same page drawn from the whole decode's pixels (each canvas pixel one
// picture pixel, the drawing before reduced decodes) is printed alongside: its crisp single pixels
// agree with pdftoppm's box-filtered ones more often by this measure (within 8 levels) than cell
// means do at the words' edges, so it sets no bound.
TEST(PdfPictures, ScanPagesDrawnSmallLikePdftoppm) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    const VByteBuffer jpeg = ScanPageJpeg();
    ASSERT_FALSE(jpeg.IsEmpty());
    const std::string pdf =
        PdfOfSize(595, 842, "q 595 0 0 842 0 0 cm /Im Do Q",
                  "/Width 1240 /Height 1754 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                  std::string(reinterpret_cast<const char*>(jpeg.Data()), jpeg.Size()));
    vtest::TempDir dir;
    const std::string path = dir.File("scan.pdf");
    ASSERT_TRUE(vtest::WriteFile(path, pdf));
    VPdfFile lazy, eager;
    ASSERT_TRUE(lazy.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
    ASSERT_TRUE(eager.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), ""));
    ASSERT_EQ(lazy.pages[0].images.Count(), 1);
    ASSERT_TRUE(lazy.pages[0].images[0].pixels.IsEmpty()) << "the picture was decoded at load";
    VPdfImage& whole = eager.pages[0].images[0];
    int32_t pw = 0, ph = 0;
    ASSERT_TRUE(VPdfImagePixels(whole, whole.pixels, &pw, &ph));
    const bool mutool = vtest::HaveTool("mutool");
    rendertest::Yardstick yardstick;
    for (const int32_t width : {150, 300, 600, 900}) {
        const int32_t height = (842 * width + 297) / 595;
        SCOPED_TRACE(width);
        const std::string ref = dir.File("ref");
        const vtest::ToolResult ran =
            vtest::RunTool({"pdftoppm", "-scale-to-x", std::to_string(width), "-scale-to-y",
                            std::to_string(height), "-singlefile", path, ref});
        ASSERT_EQ(ran.exitCode, 0) << ran.err;
        const Pnm reference = ReadPnm(ref + ".ppm");
        ASSERT_TRUE(reference.width == width && reference.height == height);
        const int64_t count = int64_t(width) * height;
        VByteBuffer reduced, nearest;
        ASSERT_TRUE(lazy.RenderPageRgba(0, width, height, 0, kVPdfThemeNormal, reduced));
        ASSERT_TRUE(eager.RenderPageRgba(0, width, height, 0, kVPdfThemeNormal, nearest));
        const double share = Agreement(reduced.Data(), 4, reference.samples.data(), 3, count);
        const double before = Agreement(nearest.Data(), 4, reference.samples.data(), 3, count);
        double theirs = -1;
        if (mutool) {
            const std::string out = dir.File("mu.pnm");
            if (vtest::RunTool({"mutool", "draw", "-c", "rgb", "-w", std::to_string(width), "-h",
                                std::to_string(height), "-o", out, path, "1"})
                    .exitCode == 0) {
                const Pnm mu = ReadPnm(out);
                if (mu.width == width && mu.height == height && mu.channels == 3)
                    theirs = Agreement(mu.samples.data(), 3, reference.samples.data(), 3, count);
            }
        }
        std::printf(
            "[ scan ] %4d wide: ours %.4f (whole picture, nearest %.4f), mutool %.4f agree with pdftoppm\n",
            width, share, before, theirs);
        yardstick.Add(share, theirs, 0.9);
    }
    yardstick.Finish("scan");
}

// A scan opened page first: only page 1 is imported, its picture kept as JPEG bytes; drawing it
// small decodes it once, reduced (8 times for 150 pixels wide), and the other pages' pictures stay
// unread until their pages come in.
TEST(PdfPictures, ScanOpenedPageFirstDecodesPageOnePictureAtTheDrawnSize) {
    const VByteBuffer jpeg = ScanPageJpeg();
    ASSERT_FALSE(jpeg.IsEmpty());
    constexpr int32_t kPages = 4;
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int32_t i = 0; i < kPages; ++i) kids += std::to_string(3 + 3 * i) + " 0 R ";
    b.AddObject(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
    for (int32_t i = 0; i < kPages; ++i) {
        const int32_t n = 3 + 3 * i;
        b.AddObject(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                           std::to_string(n + 1) + " 0 R /Resources << /XObject << /Im " +
                           std::to_string(n + 2) + " 0 R >> >> >>");
        b.AddStream(n + 1, "", "q 595 0 0 842 0 0 cm /Im Do Q");
        b.AddStream(n + 2,
                    "/Type /XObject /Subtype /Image /Width 1240 /Height 1754 /ColorSpace /DeviceRGB "
                    "/BitsPerComponent 8 /Filter /DCTDecode",
                    std::string(reinterpret_cast<const char*>(jpeg.Data()), jpeg.Size()));
    }
    b.FinishClassic("/Root 1 0 R");
    const std::string pdf = b.File();
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadPageFirst(VByteBuffer::FromBytes(pdf.data(), uint32_t(pdf.size())), nullptr, 0));
    ASSERT_TRUE(doc.HasPendingPages());
    ASSERT_EQ(doc.pages[0].images.Count(), 1);
    EXPECT_TRUE(doc.pages[0].images[0].pixels.IsEmpty());
    EXPECT_EQ(doc.pages[0].images[0].jpeg.Size(), jpeg.Size());
    for (int32_t i = 1; i < kPages; ++i) EXPECT_EQ(doc.pages[i].images.Count(), 0) << "page " << i + 1;
    EXPECT_EQ(doc.pixelCache.Count(), 0) << "a picture was decoded at open";
    VByteBuffer drawn;
    for (int32_t twice = 0; twice < 2; ++twice) {
        ASSERT_TRUE(doc.RenderPageRgba(0, 150, 212, 0, kVPdfThemeNormal, drawn));
        EXPECT_EQ(doc.pixelCache.Count(), 1);
        EXPECT_EQ(doc.pixelCache.Bytes(), int64_t(155) * 220 * 4) << "not decoded reduced 8 times";
    }
    EXPECT_TRUE(doc.HasPendingPages()) << "drawing page 1 brought other pages in";
}

}  // namespace
