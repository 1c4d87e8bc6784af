// Decoding only some pixels of a JPEG (an output grid, or the nearest-neighbour sample a smaller
// drawing reads): every pixel produced is byte for byte the whole decode's pixel there, whatever
// the sampling factors, colour transform, progression, damage or colour profile. A decode reduced
// in the DCT domain is near the means of the whole decode's cells.
#include "File/Image/JpegTestSupport.h"

#include "File/Image/VImageDecoder.h"
#include "File/Image/VJpegFile.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct GridCase {
    std::string name;
    std::vector<uint8_t> file;
};

// Files of every decoder path: cjpeg's sampling factors, grey, restarts and progression, the
// reference encoder's stored RGB, CMYK and YCCK, and a scan cut short.
std::vector<GridCase> GridCases(int w, int h) {
    std::vector<GridCase> cases;
    const std::vector<uint8_t> rgb = jpegtest::MakeRgb(w, h, 11);
    const std::vector<uint8_t> ppm = jpegtest::Ppm(w, h, rgb);
    const std::vector<std::vector<std::string>> options = {
        {"-sample", "2x2"},
        {"-sample", "1x1"},
        {"-sample", "2x1"},
        {"-sample", "1x2"},
        {"-sample", "2x2,2x1,1x1"},
        {"-grayscale"},
        {"-restart", "1", "-sample", "2x2"},
        {"-progressive"},
        {"-progressive", "-grayscale"},
        {"-progressive", "-sample", "1x1"},
        {"-progressive", "-sample", "1x2"},
    };
    for (const auto& o : options) {
        std::vector<std::string> argv = {"cjpeg"};
        argv.insert(argv.end(), o.begin(), o.end());
        vtest::ToolResult r = vtest::RunTool(argv, ppm);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string name = "cjpeg";
        for (const auto& a : o) name += " " + a;
        cases.push_back({name, r.out});
    }
    std::vector<uint8_t> cmyk(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; i++) {
        for (int c = 0; c < 3; c++) cmyk[i * 4 + c] = rgb[i * 3 + c];
        cmyk[i * 4 + 3] = uint8_t(255 - (i % 89));
    }
    cases.push_back({"stored rgb", jpegtest::RefEncode(rgb, w, h, JCS_RGB, JCS_RGB, 90)});
    cases.push_back({"cmyk", jpegtest::RefEncode(cmyk, w, h, JCS_CMYK, JCS_CMYK, 90)});
    cases.push_back({"ycck", jpegtest::RefEncode(cmyk, w, h, JCS_CMYK, JCS_YCCK, 90)});
    // Cut inside the scan: the rows it no longer reaches decode grey.
    std::vector<uint8_t> cut = cases[0].file;
    cut.resize(cut.size() * 2 / 3);
    cases.push_back({"cut scan", cut});
    return cases;
}

// The output grid of a drawing at w x h of an image of width x height: column u * width / w, row
// v * height / h.
struct Sampled {
    std::vector<int32_t> columns;
    std::vector<int32_t> rows;
};
Sampled SampledGrid(int32_t width, int32_t height, int32_t w, int32_t h) {
    Sampled s;
    for (int32_t u = 0; u < w; u++) s.columns.push_back(u * width / w);
    for (int32_t v = 0; v < h; v++) s.rows.push_back(v * height / h);
    return s;
}

// The pixels a grid picks from a whole decode.
std::vector<uint8_t> Pick(const VByteBuffer& whole, int32_t width, const std::vector<int32_t>& columns,
                          const std::vector<int32_t>& rows) {
    std::vector<uint8_t> out;
    for (int32_t y : rows) {
        for (int32_t x : columns) {
            const uint8_t* p = whole.Data() + (int64_t(y) * width + x) * 4;
            out.insert(out.end(), p, p + 4);
        }
    }
    return out;
}

std::vector<uint8_t> AsVector(const VByteBuffer& b) {
    return std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

}  // namespace

namespace {

// Grids of drawings smaller than the image (odd ratios, one pixel, one side whole), and one with
// columns in any order and repeated and rows repeated.
std::vector<Sampled> TestGrids(int32_t w, int32_t h) {
    std::vector<Sampled> grids = {SampledGrid(w, h, w / 2, h / 2), SampledGrid(w, h, w / 3 + 1, h - 1),
                                  SampledGrid(w, h, 1, 1), SampledGrid(w, h, w, 5), SampledGrid(w, h, 7, h)};
    grids.push_back({{w - 1, 0, 0, w / 2, 9, 8, w - 1}, {0, 0, 1, h / 2, h / 2, h - 1}});
    return grids;
}

void ExpectGridsGiveTheWholeDecode(const std::vector<uint8_t>& file, const std::string& name) {
    VJpegFile jpeg;
    ASSERT_TRUE(jpeg.Parse(file.data(), int32_t(file.size()))) << name;
    VByteBuffer whole;
    ASSERT_TRUE(jpeg.DecodeRgba(whole)) << name;
    for (const Sampled& g : TestGrids(jpeg.width, jpeg.height)) {
        const VJpegOutputGrid grid{g.columns.data(), int32_t(g.columns.size()), g.rows.data(),
                                   int32_t(g.rows.size())};
        VByteBuffer picked;
        ASSERT_TRUE(jpeg.DecodeRgba(picked, &grid)) << name;
        EXPECT_EQ(AsVector(picked), Pick(whole, jpeg.width, g.columns, g.rows))
            << name << ", grid " << grid.width << " x " << grid.height;
    }
}

}  // namespace

TEST(JpegGrid, PixelsAreThoseOfTheWholeDecode) {
    VTEST_REQUIRE_TOOL("cjpeg");
    for (const GridCase& c : GridCases(61, 43)) ExpectGridsGiveTheWholeDecode(c.file, c.name);
}

TEST(JpegGrid, SharedCorpusFiles) {
    VTEST_REQUIRE_SHARED(dir, "corpus/jpeg");
    for (const char* name : {"testorig.jpg", "testimgint.jpg"}) {
        vtest::Bytes file;
        ASSERT_TRUE(vtest::ReadFile(dir + "/" + name, file)) << name;
        ExpectGridsGiveTheWholeDecode(file, name);
    }
}

TEST(JpegGrid, RefusesGridsBreakingTheRules) {
    VTEST_REQUIRE_TOOL("cjpeg");
    for (const GridCase& c : GridCases(20, 10)) {
        if (c.name != "cjpeg -sample 2x2" && c.name != "cjpeg -progressive") continue;
        VJpegFile jpeg;
        ASSERT_TRUE(jpeg.Parse(c.file.data(), int32_t(c.file.size())));
        const int32_t columns[] = {0, 19, 5};
        const int32_t rows[] = {0, 9, 3};
        const int32_t wide[] = {20};
        const int32_t low[] = {10};
        const int32_t negative[] = {-1};
        const VJpegOutputGrid bad[] = {
            {columns, 3, rows, 3},     // rows go back up
            {wide, 1, rows, 1},        // a column past the image
            {columns, 1, low, 1},      // a row past the image
            {negative, 1, rows, 1},    // a column before it
            {columns, 0, rows, 1},     // no columns
            {nullptr, 1, rows, 1},     // no column array
            {columns, 1, nullptr, 1},  // no row array
        };
        for (const VJpegOutputGrid& grid : bad) {
            VByteBuffer out = VByteBuffer::FromBytes("keep", 4);
            EXPECT_FALSE(jpeg.DecodeRgba(out, &grid)) << c.name << " " << grid.width << " x " << grid.height;
            EXPECT_EQ(out.Size(), 4u) << "a refused decode changed its output";
        }
    }
}

// The decoder's front end: the sample a drawing at most maxWidth x maxHeight reads, never more
// pixels than the image has in a side, and the colour profile converted as for the whole image,
// also when fewer pixels are picked than the conversion's table takes.
TEST(JpegSampled, DrawingSizesAndColourProfile) {
    const int32_t W = 61, H = 43;
    const VByteBuffer encoded =
        VJpegFile::EncodeRgba(jpegtest::RgbToRgba(jpegtest::MakeRgb(W, H, 4)).data(), W, H, 85, 1);
    std::vector<uint8_t> file = AsVector(encoded);
    ASSERT_FALSE(file.empty());
    // A wide-gamut matrix profile (lcms2) in an APP2 segment after SOI.
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.68, 0.32, 1.0}, {0.20, 0.75, 1.0}, {0.14, 0.05, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsUInt32Number size = 0;
    ASSERT_TRUE(cmsSaveProfileToMem(profile, nullptr, &size));
    std::vector<uint8_t> icc(size);
    ASSERT_TRUE(cmsSaveProfileToMem(profile, icc.data(), &size));
    cmsCloseProfile(profile);
    cmsFreeToneCurve(gamma);
    std::vector<uint8_t> app2 = {0xFF, 0xE2, uint8_t((size + 16) >> 8), uint8_t(size + 16)};
    const char tag[] = "ICC_PROFILE";
    app2.insert(app2.end(), tag, tag + 12);
    app2.insert(app2.end(), {1, 1});
    app2.insert(app2.end(), icc.begin(), icc.end());
    std::vector<uint8_t> profiled = file;
    profiled.insert(profiled.begin() + 2, app2.begin(), app2.end());

    struct Size {
        int32_t maxWidth, maxHeight, width, height;
        bool whole;
    };
    const Size sizes[] = {
        {W, H, W, H, true},      {W + 1, 1000, W, H, true},
        {30, 21, 30, 21, false}, {W - 1, 1000, W - 1, H, false},
        {1000, 5, W, 5, false},  {15, 15, 15, 15, false},
    };
    for (const std::vector<uint8_t>* f : {&file, &profiled}) {
        const char* what = f == &file ? "plain" : "profiled";
        int32_t fullWidth = 0, fullHeight = 0;
        VByteBuffer whole;
        ASSERT_TRUE(VImageDecoder::DecodeFormat(kVImageFormatJpeg, f->data(), int32_t(f->size()), &fullWidth,
                                                &fullHeight, &whole, nullptr));
        for (const Size& s : sizes) {
            int32_t w = 0, h = 0;
            bool isWhole = !s.whole;
            VByteBuffer pixels;
            ASSERT_TRUE(VImageDecoder::DecodeJpegSampled(f->data(), int32_t(f->size()), s.maxWidth,
                                                         s.maxHeight, &w, &h, &pixels, &isWhole));
            ASSERT_EQ(w, s.width);
            ASSERT_EQ(h, s.height);
            EXPECT_EQ(isWhole, s.whole);
            const Sampled g = SampledGrid(W, H, w, h);
            EXPECT_EQ(AsVector(pixels), Pick(whole, W, g.columns, g.rows)) << what << " " << w << " x " << h;
        }
    }
    int32_t w = 0, h = 0;
    VByteBuffer pixels;
    EXPECT_FALSE(
        VImageDecoder::DecodeJpegSampled(file.data(), int32_t(file.size()), 0, 5, &w, &h, &pixels, nullptr));
    EXPECT_FALSE(VImageDecoder::DecodeJpegSampled(file.data(), 3, 5, 5, &w, &h, &pixels, nullptr));
}

namespace {

// How far a reduced decode lies from the whole decode averaged over the cells its pixels cover
// (reduction x reduction pixels, fewer at the right and bottom edges): the mean and the largest
// difference of a colour channel, over every pixel.
struct CellDistance {
    double mean = 0;
    int32_t largest = 0;
};
CellDistance DistanceFromCellMeans(const VByteBuffer& whole, int32_t width, int32_t height,
                                   const VByteBuffer& reduced, int32_t reduction) {
    const int32_t w = VJpegFile::ReducedSide(width, reduction), h = VJpegFile::ReducedSide(height, reduction);
    CellDistance d;
    int64_t sum = 0;
    for (int32_t v = 0; v < h; v++)
        for (int32_t u = 0; u < w; u++)
            for (int32_t c = 0; c < 3; c++) {
                int64_t total = 0, count = 0;
                for (int32_t y = v * reduction; y < std::min(height, (v + 1) * reduction); y++)
                    for (int32_t x = u * reduction; x < std::min(width, (u + 1) * reduction); x++, count++)
                        total += whole.Data()[(int64_t(y) * width + x) * 4 + c];
                const int32_t mean = int32_t((total + count / 2) / count);
                const int32_t diff = std::abs(mean - reduced.Data()[(int64_t(v) * w + u) * 4 + c]);
                sum += diff;
                d.largest = std::max(d.largest, diff);
            }
    d.mean = double(sum) / (double(w) * h * 3);
    return d;
}

void ExpectReducedNearCellMeans(const std::vector<uint8_t>& file, const std::string& name, double meanLimit,
                                int32_t largestLimit) {
    VJpegFile jpeg;
    ASSERT_TRUE(jpeg.Parse(file.data(), int32_t(file.size()))) << name;
    VByteBuffer whole;
    ASSERT_TRUE(jpeg.DecodeRgba(whole)) << name;
    for (int32_t reduction : {2, 4, 8}) {
        VByteBuffer reduced;
        ASSERT_TRUE(jpeg.DecodeRgba(reduced, nullptr, reduction)) << name << " / " << reduction;
        ASSERT_EQ(int64_t(reduced.Size()), int64_t(VJpegFile::ReducedSide(jpeg.width, reduction)) *
                                               VJpegFile::ReducedSide(jpeg.height, reduction) * 4)
            << name << " / " << reduction;
        const CellDistance d = DistanceFromCellMeans(whole, jpeg.width, jpeg.height, reduced, reduction);
        EXPECT_LE(d.mean, meanLimit) << name << " / " << reduction;
        EXPECT_LE(d.largest, largestLimit) << name << " / " << reduction;
    }
}

}  // namespace

// A decode reduced 2, 4 or 8 times in the DCT domain gives, for every decoder path, pixels close to
// the means of the whole decode's cells; odd sides leave a partial cell at the right and bottom.
// The test picture is noise over rings and edges: the reduced transform drops the upper half of the
// spectrum that a cell's mean only damps, so single pixels may stray far while the mean stays low.
// A misplaced block, row or chroma sample gives means of several tens.
TEST(JpegReduced, PixelsAreNearTheMeansOfTheWholeDecode) {
    VTEST_REQUIRE_TOOL("cjpeg");
    for (const GridCase& c : GridCases(203, 117)) ExpectReducedNearCellMeans(c.file, c.name, 12, 255);
    // Reductions other than 2, 4, 8, and a reduction with a grid, are refused.
    const GridCase c = GridCases(20, 10)[0];
    VJpegFile jpeg;
    ASSERT_TRUE(jpeg.Parse(c.file.data(), int32_t(c.file.size())));
    const int32_t columns[] = {0}, rows[] = {0};
    const VJpegOutputGrid grid{columns, 1, rows, 1};
    VByteBuffer out;
    for (int32_t reduction : {0, 3, 16}) EXPECT_FALSE(jpeg.DecodeRgba(out, nullptr, reduction)) << reduction;
    EXPECT_FALSE(jpeg.DecodeRgba(out, &grid, 2));
}

TEST(JpegReduced, SharedCorpusFiles) {
    VTEST_REQUIRE_SHARED(dir, "corpus/jpeg");
    for (const char* name : {"testorig.jpg", "testimgint.jpg"}) {
        vtest::Bytes file;
        ASSERT_TRUE(vtest::ReadFile(dir + "/" + name, file)) << name;
        // Photographs: within 2 levels on average and 24 at most (measured 1.4 and 17).
        ExpectReducedNearCellMeans(file, name, 2, 24);
    }
}

namespace {

// djpeg's picture (its PNM on standard output): width, height and 1 or 3 samples a pixel.
struct DjpegPicture {
    int32_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> samples;
};
DjpegPicture RunDjpeg(const std::vector<uint8_t>& file, int32_t reduction) {
    DjpegPicture p;
    const vtest::ToolResult r =
        vtest::RunTool({"djpeg", "-scale", "1/" + std::to_string(reduction), "-nosmooth", "-pnm"}, file);
    const std::vector<uint8_t>& o = r.out;
    if (o.size() < 3 || o[0] != 'P' || (o[1] != '5' && o[1] != '6')) return p;
    p.channels = o[1] == '6' ? 3 : 1;
    size_t at = 2;
    int32_t fields[3] = {};
    for (int32_t& field : fields) {
        while (at < o.size() && (o[at] == ' ' || o[at] == '\n')) ++at;
        while (at < o.size() && o[at] >= '0' && o[at] <= '9') field = field * 10 + (o[at++] - '0');
    }
    ++at;
    p.width = fields[0];
    p.height = fields[1];
    if (o.size() - at != size_t(p.width) * p.height * p.channels) return DjpegPicture();
    p.samples.assign(o.begin() + long(at), o.end());
    return p;
}

}  // namespace

// The reduced decode against libjpeg's own scaled decode (djpeg -scale 1/N, replicated chroma):
// the same size; on photographs within 2 levels on average (measured 0.7-1.3); on the noise
// picture within 8.5 (the two transforms treat the dropped upper spectrum differently: measured up
// to 7.8); reduced 8 times (the DC alone) within 2.5, and grey files exactly. Four-component files
// have no PNM form and are left out.
TEST(JpegReduced, AgreesWithDjpegScaled) {
    VTEST_REQUIRE_TOOL("djpeg");
    VTEST_REQUIRE_TOOL("cjpeg");
    std::vector<GridCase> cases = GridCases(203, 117);
    const std::string dir = vtest::SharedPath("corpus/jpeg");
    for (const char* name : {"testorig.jpg", "testimgint.jpg"}) {
        vtest::Bytes file;
        if (!dir.empty() && vtest::ReadFile(dir + "/" + name, file)) cases.push_back({name, file});
    }
    for (const GridCase& c : cases) {
        VJpegFile jpeg;
        ASSERT_TRUE(jpeg.Parse(c.file.data(), int32_t(c.file.size()))) << c.name;
        if (jpeg.componentCount == 4) continue;
        const bool photo = c.name.find(".jpg") != std::string::npos;
        for (int32_t reduction : {2, 4, 8}) {
            const DjpegPicture ref = RunDjpeg(c.file, reduction);
            ASSERT_FALSE(ref.samples.empty()) << c.name << " / " << reduction;
            VByteBuffer ours;
            ASSERT_TRUE(jpeg.DecodeRgba(ours, nullptr, reduction)) << c.name;
            ASSERT_EQ(ref.width, VJpegFile::ReducedSide(jpeg.width, reduction)) << c.name;
            ASSERT_EQ(ref.height, VJpegFile::ReducedSide(jpeg.height, reduction)) << c.name;
            int64_t sum = 0;
            int32_t largest = 0;
            for (int64_t i = 0; i < int64_t(ref.width) * ref.height; ++i)
                for (int32_t ch = 0; ch < 3; ++ch) {
                    const int32_t d =
                        std::abs(int32_t(ours.Data()[i * 4 + ch]) -
                                 int32_t(ref.samples[size_t(i * ref.channels + ch % ref.channels)]));
                    sum += d;
                    largest = std::max(largest, d);
                }
            const double mean = double(sum) / (double(ref.width) * ref.height * 3);
            const std::string what = c.name + " / " + std::to_string(reduction);
            EXPECT_LE(mean, reduction == 8 ? 2.5 : photo ? 2.0 : 8.5) << what;
            if (photo) {
                EXPECT_LE(largest, 16) << what;
            }
            if (reduction == 8 && jpeg.componentCount == 1) {
                EXPECT_EQ(largest, 0) << what;
            }
        }
    }
}
