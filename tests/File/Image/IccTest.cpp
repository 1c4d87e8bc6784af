// Colour management against lcms2: real matrix/TRC profiles, chromaticity sets, and the colour
// descriptions of JPEG, PNG, PSD and TIFF files built in memory.
#include "File/Image/VColorFileData.h"
#include "File/Image/VColorManagement.h"
#include "File/Image/VPngFile.h"
#include "support/TestSupport.h"

#include <lcms2.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <dirent.h>

namespace {

using vtest::Bytes;

// A grid of 16 levels per channel, 4096 pixels, followed by 700 pixels of noise. Since 17 divides
// 255, the grid includes both 0 and 255. Alpha is r ^ b, so it varies and a conversion that
// touched it would show up in the comparisons.
Bytes TestPixels() {
    Bytes px;
    for (int r = 0; r < 256; r += 17)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 17)
                px.insert(px.end(), {uint8_t(r), uint8_t(g), uint8_t(b), uint8_t(r ^ b)});
    Bytes noise = vtest::RandomBytes(4 * 700, 7);
    px.insert(px.end(), noise.begin(), noise.end());
    return px;
}

// lcms2 conversion of RGBA8 pixels from a profile to its built-in sRGB, alpha copied.
Bytes LcmsToSrgb(cmsHPROFILE src, const Bytes& in) {
    // `src` still belongs to the caller; only the sRGB profile and the transform are released
    // here. If no transform can be made the result is empty, which MaxDiff reports as 999 and thus
    // as a failure.
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    // The first flag keeps lcms from replacing the calculation by an optimised approximation.
    // Without the second, lcms would leave the alpha bytes of `out` at zero.
    cmsHTRANSFORM t = cmsCreateTransform(src, TYPE_RGBA_8, srgb, TYPE_RGBA_8, INTENT_RELATIVE_COLORIMETRIC,
                                         cmsFLAGS_NOOPTIMIZE | cmsFLAGS_COPY_ALPHA);
    Bytes out(in.size());
    if (t) cmsDoTransform(t, in.data(), out.data(), cmsUInt32Number(in.size() / 4));
    if (t) cmsDeleteTransform(t);
    cmsCloseProfile(srgb);
    return t ? out : Bytes();
}

int MaxDiff(const Bytes& a, const Bytes& b) {
    // Bytes differ by at most 255, so 999 fails the tolerances used here and cannot be taken for a
    // real difference.
    if (a.size() != b.size()) return 999;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

Bytes LcmsProfileBytes(cmsHPROFILE p) {
    // The first call, without a buffer, only reports the size needed; the second fills the buffer.
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(p, nullptr, &n);
    Bytes out(n);
    cmsSaveProfileToMem(p, out.data(), &n);
    return out;
}

// `prim` holds x and y for red, green and blue in turn. The caller must close the returned
// profile.
cmsHPROFILE LcmsRgb(double wx, double wy, const double prim[6], double gamma) {
    cmsCIExyY white = {wx, wy, 1};
    cmsCIExyYTRIPLE p = {{prim[0], prim[1], 1}, {prim[2], prim[3], 1}, {prim[4], prim[5], 1}};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    // The three channels share one curve, so it is freed once. The profile holds its own copy,
    // which is why it can be freed before the profile is used.
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &p, curves);
    cmsFreeToneCurve(curve);
    return h;
}

// Overwrites four bytes in place, high byte first, so `b` must already reach to at + 4; Append32
// is the one that grows the buffer.
void PutBe32(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}
void Append32(Bytes& b, uint32_t v) {
    b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// A hand-made profile: header, the given tags (signature and body), colour space cs.
Bytes MakeProfile(const char* cs, const std::vector<std::pair<std::string, Bytes>>& tags) {
    // 128 bytes of header and the 4-byte tag count. The colour space belongs at offset 16, the
    // connection space at 20 and the "acsp" signature at 36; the other header fields stay zero.
    Bytes p(132, 0);
    std::memcpy(&p[16], cs, 4);
    std::memcpy(&p[20], "XYZ ", 4);
    std::memcpy(&p[36], "acsp", 4);
    PutBe32(p, 128, uint32_t(tags.size()));
    // Room for the whole tag table is made before any body is added, so that p.size() in the loop
    // is the final offset of each body. With three tags the first body lands at 132 + 36 = 168.
    p.resize(132 + 12 * tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        size_t at = p.size();
        // A table entry is 12 bytes: signature, offset from the start of the profile, and length.
        std::memcpy(&p[132 + 12 * i], tags[i].first.data(), 4);
        PutBe32(p, 132 + 12 * i + 4, uint32_t(at));
        PutBe32(p, 132 + 12 * i + 8, uint32_t(tags[i].second.size()));
        // Bodies follow each other without padding, which keeps them on 4-byte boundaries as long
        // as their lengths are multiples of four: XyzTag makes 20 bytes and GammaTag 16.
        p.insert(p.end(), tags[i].second.begin(), tags[i].second.end());
    }
    // The total size is known only now, so it is filled in last.
    PutBe32(p, 0, uint32_t(p.size()));
    return p;
}
Bytes XyzTag(double x, double y, double z) {
    Bytes b = {'X', 'Y', 'Z', ' ', 0, 0, 0, 0};
    // Signed 16.16 fixed point: 0.7161 * 65536 rounds to 46930.
    for (double v : {x, y, z}) Append32(b, uint32_t(int32_t(std::lround(v * 65536))));
    return b;
}
Bytes GammaTag(double g) {
    // A count of 1 means that the single entry is a gamma value and not a sample.
    Bytes b = {'c', 'u', 'r', 'v', 0, 0, 0, 0, 0, 0, 0, 1};
    // Gamma has 8 fractional bits: 2.2 * 256 rounds to 563, so a reader gets back 2.19921875. The
    // two zero bytes at the end bring the tag to 16 bytes.
    uint16_t v = uint16_t(std::lround(g * 256));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
    b.push_back(0);
    b.push_back(0);
    return b;
}

// Wide-gamut colorants (D50-adapted, as in a typical wide-gamut profile).
const double kWide[9] = {0.7161, 0.2587, 0.0000, 0.1009, 0.7247, 0.0518, 0.1471, 0.0166, 0.7734};

}  // namespace

// Uses whatever profiles the system has installed. One that our code declines must leave the
// pixels as they were; one that it converts must come out within two steps of lcms.
TEST(Icc, RealProfilesAgreeWithLcms) {
    const char* dirs[] = {"/usr/share/color/icc/colord", "/usr/share/color/icc"};
    Bytes pixels = TestPixels();
    int converted = 0;
    for (const char* dir : dirs) {
        DIR* d = opendir(dir);
        // A directory that does not exist is passed over.
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The length check keeps size() - 4 from wrapping on short names and leaves out a file
            // called just ".icc".
            if (name.size() < 5 || name.substr(name.size() - 4) != ".icc") continue;
            Bytes profile;
            ASSERT_TRUE(vtest::ReadFile(std::string(dir) + "/" + name, profile));
            Bytes ours = pixels;
            bool did = VIccConvertToSrgb(profile.data(), int32_t(profile.size()), ours.data(),
                                         int32_t(ours.size() / 4));
            if (!did) {
                EXPECT_EQ(ours, pixels) << name;
                continue;
            }
            cmsHPROFILE h = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
            ASSERT_NE(h, nullptr) << name;
            // Conversion handles only profiles made of a matrix and curves, so having converted a
            // profile that lcms sees otherwise is an error in itself.
            ASSERT_TRUE(cmsIsMatrixShaper(h)) << name << " converted but is not a matrix/TRC profile";
            Bytes want = LcmsToSrgb(h, pixels);
            cmsCloseProfile(h);
            EXPECT_LE(MaxDiff(ours, want), 2) << name;
            ++converted;
        }
        closedir(d);
    }
    // With nothing installed the test counts as skipped; once some profile has converted, at least
    // ten must have.
    if (converted == 0) GTEST_SKIP() << "no RGB profiles installed (icc-profiles-free, colord-data)";
    EXPECT_GE(converted, 10);
    std::printf("%d matrix/TRC profiles compared\n", converted);
}

TEST(Icc, ChromaticitiesAgreeWithLcms) {
    // White point x and y, then x and y of red, green and blue, then the gamma exponent.
    struct Case {
        double w[2];
        double p[6];
        double gamma;
    } cases[] = {
        {{0.3127, 0.329}, {0.64, 0.33, 0.21, 0.71, 0.15, 0.06}, 563.0 / 256},       // Adobe RGB (1998)
        {{0.3457, 0.3585}, {0.7347, 0.2653, 0.1152, 0.8264, 0.1566, 0.0177}, 1.8},  // wide gamut, D50
        {{0.3127, 0.329}, {0.68, 0.32, 0.265, 0.69, 0.15, 0.06}, 1.0},
        {{0.3101, 0.3162}, {0.67, 0.33, 0.21, 0.71, 0.14, 0.08}, 2.8},  // NTSC 1953, white C
    };
    Bytes pixels = TestPixels();
    for (const Case& c : cases) {
        Bytes ours = pixels;
        // Both sides start from the same numbers: our function takes them directly as floats,
        // while lcms gets them through a profile built by LcmsRgb.
        ASSERT_TRUE(VConvertChromaticitiesToSrgb(float(c.w[0]), float(c.w[1]), float(c.p[0]), float(c.p[1]),
                                                 float(c.p[2]), float(c.p[3]), float(c.p[4]), float(c.p[5]),
                                                 float(c.gamma), ours.data(), int32_t(ours.size() / 4)));
        cmsHPROFILE h = LcmsRgb(c.w[0], c.w[1], c.p, c.gamma);
        EXPECT_LE(MaxDiff(ours, LcmsToSrgb(h, pixels)), 2) << c.p[0] << " gamma " << c.gamma;
        cmsCloseProfile(h);
    }
    // Display P3 with the sRGB curve, against an lcms profile with that curve.
    Bytes ours = pixels;
    ASSERT_TRUE(VConvertDisplayP3ToSrgb(ours.data(), int32_t(ours.size() / 4)));
    // In the order g, a, b, c, d: the result is (a * x + b)^g from x = d upwards and c * x below.
    // These values are the sRGB decoding curve.
    cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsCIExyY white = {0.3127, 0.329, 1};
    cmsCIExyYTRIPLE prim = {{0.68, 0.32, 1}, {0.265, 0.69, 1}, {0.15, 0.06, 1}};
    cmsHPROFILE p3 = cmsCreateRGBProfile(&white, &prim, curves);
    cmsFreeToneCurve(curve);
    EXPECT_LE(MaxDiff(ours, LcmsToSrgb(p3, pixels)), 2);
    // The same profile written out and read back through the ICC path ("para" type 3 curves).
    Bytes bytes = LcmsProfileBytes(p3);
    Bytes viaIcc = pixels;
    ASSERT_TRUE(
        VIccConvertToSrgb(bytes.data(), int32_t(bytes.size()), viaIcc.data(), int32_t(viaIcc.size() / 4)));
    // Compared with the direct Display P3 result, so the two paths through our own code must agree
    // as well.
    EXPECT_LE(MaxDiff(viaIcc, ours), 2);
    cmsCloseProfile(p3);
}

TEST(Icc, RefusedOrSkippedProfilesLeavePixelsAlone) {
    Bytes pixels = TestPixels();
    // True only if the function reports that it did nothing and the pixels are indeed untouched;
    // either one alone is not enough.
    auto unchanged = [&](const Bytes& profile) {
        Bytes px = pixels;
        bool did =
            VIccConvertToSrgb(profile.data(), int32_t(profile.size()), px.data(), int32_t(px.size() / 4));
        return !did && px == pixels;
    };
    // sRGB colorants (D50-adapted) with a 2.2 gamma curve near the sRGB curve at mid grey: skipped.
    Bytes srgbLike = MakeProfile("RGB ", {{"rXYZ", XyzTag(0.4361, 0.2225, 0.0139)},
                                          {"gXYZ", XyzTag(0.3851, 0.7169, 0.0971)},
                                          {"bXYZ", XyzTag(0.1431, 0.0606, 0.7141)},
                                          {"rTRC", GammaTag(2.2)}});
    EXPECT_TRUE(unchanged(srgbLike));
    // The colorants add up per axis to about 0.964, 1.000, 0.825, the D50 white point. This
    // profile has no curve tags.
    Bytes wide = MakeProfile("RGB ", {{"rXYZ", XyzTag(kWide[0], kWide[1], kWide[2])},
                                      {"gXYZ", XyzTag(kWide[3], kWide[4], kWide[5])},
                                      {"bXYZ", XyzTag(kWide[6], kWide[7], kWide[8])}});
    // Shows that the unmodified profile does convert, so the refusals of its altered copies below
    // come from the one thing changed in each.
    EXPECT_FALSE(unchanged(wide));
    Bytes cmyk = wide;
    // Replaces the colour space field at offset 16; the tags remain those of an RGB profile.
    std::memcpy(&cmyk[16], "CMYK", 4);
    EXPECT_TRUE(unchanged(cmyk));
    Bytes noBlue = MakeProfile("RGB ", {{"rXYZ", XyzTag(kWide[0], kWide[1], kWide[2])},
                                        {"gXYZ", XyzTag(kWide[3], kWide[4], kWide[5])}});
    EXPECT_TRUE(unchanged(noBlue));
    Bytes noMagic = wide;
    // Breaks the first letter of the "acsp" signature.
    noMagic[36] = 'x';
    EXPECT_TRUE(unchanged(noMagic));
    // A tag table claiming more tags than the bytes hold.
    Bytes shortTable = wide;
    // 1000 entries of 12 bytes would end at 12,132. The size field is raised to match, so that the
    // header is consistent in itself and only the real length of the data gives it away.
    PutBe32(shortTable, 128, 1000);
    PutBe32(shortTable, 0, 132 + 12000);
    EXPECT_TRUE(unchanged(shortTable));
    // A colorant tag pointing past the end of the profile makes the profile unusable.
    Bytes badOffset = wide;
    // Entry 2 is bXYZ and its offset field starts 4 bytes in. Adding the tag's 20 bytes to
    // 0x7FFFFFF0 gives 0x80000004, which no longer fits a signed 32-bit integer, so a bounds check
    // done by plain addition could wrap.
    PutBe32(badOffset, 132 + 12 * 2 + 4, 0x7FFFFFF0);
    EXPECT_TRUE(unchanged(badOffset));
    // The full profile is 168 + 3 * 20 = 228 bytes, so the cuts run from 0 to 224 and pass through
    // the header, the tag table and the bodies.
    for (size_t cut = 0; cut < wide.size(); cut += 7)
        EXPECT_TRUE(unchanged(Bytes(wide.begin(), wide.begin() + cut)));
}

// The same profile once with only the red curve and once with that curve spelled out for each
// channel. The results must be equal to the byte, with no tolerance, because both should lead to
// the same tables.
TEST(Icc, RedCurveServesMissingGreenAndBlue) {
    std::vector<std::pair<std::string, Bytes>> tags = {{"rXYZ", XyzTag(kWide[0], kWide[1], kWide[2])},
                                                       {"gXYZ", XyzTag(kWide[3], kWide[4], kWide[5])},
                                                       {"bXYZ", XyzTag(kWide[6], kWide[7], kWide[8])},
                                                       {"rTRC", GammaTag(1.8)}};
    Bytes onlyRed = MakeProfile("RGB ", tags);
    tags.push_back({"gTRC", GammaTag(1.8)});
    tags.push_back({"bTRC", GammaTag(1.8)});
    Bytes all = MakeProfile("RGB ", tags);
    Bytes a = TestPixels(), b = a;
    ASSERT_TRUE(VIccConvertToSrgb(onlyRed.data(), int32_t(onlyRed.size()), a.data(), int32_t(a.size() / 4)));
    ASSERT_TRUE(VIccConvertToSrgb(all.data(), int32_t(all.size()), b.data(), int32_t(b.size() / 4)));
    EXPECT_EQ(a, b);
}

TEST(Icc, CurveReaders) {
    float t[256];
    // A count of 0 stands for the identity curve, so entry 51 is 51 / 255 = 0.2.
    Bytes identity = {'c', 'u', 'r', 'v', 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(VIccReadCurve(identity.data(), 12, 0, 12, t));
    EXPECT_FLOAT_EQ(t[51], 0.2f);
    // Three samples, 0, 0x4000 and 0xFFFF, or about 0, 0.25 and 1, spread evenly over the input
    // range. The middle one falls at 127.5, so entries 120 and 140 lie on different segments.
    Bytes sampled = {'c', 'u', 'r', 'v', 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0x40, 0, 0xFF, 0xFF};
    ASSERT_TRUE(VIccReadCurve(sampled.data(), 18, 0, 18, t));
    EXPECT_NEAR(t[255], 1.0f, 1e-6);
    EXPECT_NEAR(t[0], 0.0f, 1e-6);
    EXPECT_LT(t[120], t[140]);
    // The 12-byte head and three 2-byte entries need 18 bytes. The tag still claims 18, but the
    // profile now ends at 17.
    EXPECT_FALSE(VIccReadCurve(sampled.data(), 17, 0, 18, t));      // entries past the profile
    EXPECT_FALSE(VIccReadCurve(GammaTag(0).data(), 16, 0, 16, t));  // gamma 0
    // A tag type that is neither "curv" nor "para".
    Bytes bogus = {'s', 'f', '3', '2', 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(VIccReadCurve(bogus.data(), 12, 0, 12, t));
    // para type 4 must equal the sRGB decoding curve; type 5 is refused.
    Bytes para = {'p', 'a', 'r', 'a', 0, 0, 0, 0, 0, 4, 0, 0};
    // Type 4 takes seven parameters: the five of the sRGB curve and two added offsets, which are
    // zero here. The tag comes to 12 + 7 * 4 = 40 bytes.
    for (double v : {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045, 0.0, 0.0})
        Append32(para, uint32_t(int32_t(std::lround(v * 65536))));
    ASSERT_TRUE(VIccReadCurve(para.data(), int32_t(para.size()), 0, uint32_t(para.size()), t));
    for (int i = 0; i < 256; i += 15) EXPECT_NEAR(t[i], VSrgbToLinear(i / 255.0f), 2e-4) << i;
    para[9] = 5;
    EXPECT_FALSE(VIccReadCurve(para.data(), int32_t(para.size()), 0, uint32_t(para.size()), t));
}

TEST(Icc, TransformClampsAndKeepsAlpha) {
    float table[256];
    // Identity tables, so that what the test sees comes only from the matrix, the clamping and the
    // sRGB encoding.
    for (int i = 0; i < 256; ++i) table[i] = i / 255.0f;
    // Red is negated and must clamp to 0. Green is multiplied by four, 200 / 255 * 4 being about
    // 3.1, and must clamp to 255. Blue passes through unchanged.
    const float m[9] = {-1, 0, 0, 0, 4, 0, 0, 0, 1};
    // Under and over 256 pixels the direct and the tabled encodings must agree within one step.
    for (int count : {3, 300}) {
        Bytes px(size_t(count) * 4);
        for (int i = 0; i < count; ++i) {
            px[i * 4] = 200;
            px[i * 4 + 1] = 200;
            // Blue steps through the input values and, with 300 pixels, wraps after 255; the
            // expected value below uses i % 256 for that reason.
            px[i * 4 + 2] = uint8_t(i);
            px[i * 4 + 3] = uint8_t(i * 7);
        }
        VColorApplyTransform(m, table, table, table, px.data(), count);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(px[i * 4], 0);
            EXPECT_EQ(px[i * 4 + 1], 255);
            EXPECT_EQ(px[i * 4 + 3], uint8_t(i * 7));
            float lin = (i % 256) / 255.0f;
            // The sRGB encoding, linear near black and a power curve above. For i = 1, lin is
            // about 0.0039, just past the limit, and the expected byte is about 12.7.
            double want = lin <= 0.0031308 ? lin * 12.92 : 1.055 * std::pow(lin, 1 / 2.4) - 0.055;
            // One step of rounding difference is allowed, with a little slack for the
            // floating-point comparison.
            EXPECT_NEAR(px[i * 4 + 2], want * 255, 1.01) << i;
        }
    }
}

namespace {

void AddChunk(Bytes& png, const char* type, const Bytes& data) {
    Append32(png, uint32_t(data.size()));
    // The checksum covers the type and the data but not the length, so the start is noted after
    // the length has been written.
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    Append32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

// A 2 x 2 RGB PNG with the given colour chunks before its image data.
Bytes MakePng(const std::vector<std::pair<std::string, Bytes>>& chunks) {
    Bytes png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
    Bytes ihdr;
    Append32(ihdr, 2);
    Append32(ihdr, 2);
    // Bit depth 8, colour type 2 for RGB, then compression, filter and interlace method at zero.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    AddChunk(png, "IHDR", ihdr);
    // The chunks are written in the order given, so a test can also decide their sequence.
    for (auto& c : chunks) AddChunk(png, c.first.c_str(), c.second);
    // Two rows of one filter byte and two RGB pixels, 7 bytes each. Being zero, they mean no
    // filter and black pixels.
    Bytes raw(2 * 7, 0);
    // compressBound gives the worst case for the buffer; compress then sets `n` to the length
    // used, and the resize cuts off the rest.
    uLongf n = compressBound(uLong(raw.size()));
    Bytes z(n);
    compress(z.data(), &n, raw.data(), uLong(raw.size()));
    z.resize(n);
    AddChunk(png, "IDAT", z);
    AddChunk(png, "IEND", {});
    return png;
}

Bytes ZlibDefaultLevel(const Bytes& in) {
    uLongf n = compressBound(uLong(in.size()));
    Bytes z(n);
    compress(z.data(), &n, in.data(), uLong(in.size()));
    z.resize(n);
    return z;
}

// Eight values in the order white, red, green, blue, each x before y, as integers scaled by
// 100,000: 0.3127 is stored as 31270.
Bytes Chrm(const double v[8]) {
    Bytes b;
    for (int i = 0; i < 8; ++i) Append32(b, uint32_t(std::lround(v[i] * 100000)));
    return b;
}
// `g` is already scaled by 100,000 and is the encoding exponent, so 45455 stands for 1 / 2.2.
Bytes Gama(uint32_t g) {
    Bytes b;
    Append32(b, g);
    return b;
}

// Pixels after applying the PNG's colour chunks.
Bytes AfterPng(const Bytes& file, const Bytes& pixels) {
    VPngFile png;
    // EXPECT rather than ASSERT, since this function returns a value and the ASSERT macros work
    // only in void functions.
    EXPECT_TRUE(png.Parse(file.data(), int32_t(file.size())));
    Bytes px = pixels;
    // The PNG supplies only its colour chunks. The pixels come from the caller and are passed as
    // an image with one side of length 1, whatever the PNG's own size.
    VColorApplyPngColorChunks(png, px.data(), 1, int32_t(px.size() / 4));
    return px;
}

// White point first, as Chrm expects. Adding 2 to the pointer skips it and gives the six primaries
// that LcmsRgb takes.
const double kSrgbChrm[8] = {0.3127, 0.329, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
const double kAdobeChrm[8] = {0.3127, 0.329, 0.64, 0.33, 0.21, 0.71, 0.15, 0.06};

}  // namespace

TEST(IccFiles, PngChunksInOrder) {
    Bytes pixels = TestPixels();
    cmsHPROFILE adobe = LcmsRgb(0.3127, 0.329, kAdobeChrm + 2, 2.2);
    Bytes profile = LcmsProfileBytes(adobe);
    Bytes want = LcmsToSrgb(adobe, pixels);
    cmsCloseProfile(adobe);
    // An iCCP chunk starts with the profile name, a NUL and the compression method; the zlib
    // stream follows at offset 3.
    Bytes iccp = {'x', 0, 0};
    Bytes z = ZlibDefaultLevel(profile);
    iccp.insert(iccp.end(), z.begin(), z.end());

    // A valid iCCP wins over sRGB; a damaged one with sRGB leaves the pixels alone.
    EXPECT_LE(MaxDiff(AfterPng(MakePng({{"iCCP", iccp}, {"sRGB", {0}}}), pixels), want), 2);
    Bytes damaged = iccp;
    // Offset 10 lies inside the zlib stream, so the name and the method are still readable but the
    // profile no longer unpacks correctly.
    damaged[10] ^= 0x55;
    EXPECT_EQ(AfterPng(MakePng({{"iCCP", damaged}, {"sRGB", {0}}}), pixels), pixels);
    // Without a NUL the end of the profile name, and so the start of the stream, cannot be found.
    Bytes noNul(100, 'a');
    EXPECT_EQ(AfterPng(MakePng({{"iCCP", noNul}, {"sRGB", {0}}}), pixels), pixels);

    // cHRM with gAMA: the sRGB chromaticities with 1/2.2 stay; gamma 1 converts like lcms.
    EXPECT_EQ(AfterPng(MakePng({{"gAMA", Gama(45455)}, {"cHRM", Chrm(kSrgbChrm)}}), pixels), pixels);
    // Even with sRGB primaries a gamma of 1 needs a conversion, because the curve differs.
    cmsHPROFILE linear = LcmsRgb(0.3127, 0.329, kSrgbChrm + 2, 1.0);
    EXPECT_LE(MaxDiff(AfterPng(MakePng({{"gAMA", Gama(100000)}, {"cHRM", Chrm(kSrgbChrm)}}), pixels),
                      LcmsToSrgb(linear, pixels)),
              2);
    cmsCloseProfile(linear);
    // Adobe chromaticities with gamma 1/2.2 use the sRGB curve; gAMA alone is ignored.
    cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsCIExyY white = {0.3127, 0.329, 1};
    cmsCIExyYTRIPLE prim = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
    cmsHPROFILE adobeSrgbCurve = cmsCreateRGBProfile(&white, &prim, curves);
    cmsFreeToneCurve(curve);
    EXPECT_LE(MaxDiff(AfterPng(MakePng({{"gAMA", Gama(45455)}, {"cHRM", Chrm(kAdobeChrm)}}), pixels),
                      LcmsToSrgb(adobeSrgbCurve, pixels)),
              2);
    cmsCloseProfile(adobeSrgbCurve);
    EXPECT_EQ(AfterPng(MakePng({{"gAMA", Gama(100000)}}), pixels), pixels);
    // cICP Display P3 with the sRGB transfer.
    Bytes p3 = pixels;
    ASSERT_TRUE(VConvertDisplayP3ToSrgb(p3.data(), int32_t(p3.size() / 4)));
    // The sRGB chunk alone would leave the pixels as they are, so the change shows that cICP goes
    // first.
    EXPECT_EQ(AfterPng(MakePng({{"cICP", {12, 13, 0, 1}}, {"sRGB", {0}}}), pixels), p3);
    // With another primaries and transfer pair in cICP nothing is converted.
    EXPECT_EQ(AfterPng(MakePng({{"cICP", {9, 16, 0, 1}}, {"sRGB", {0}}}), pixels), pixels);
}

namespace {

// Four tags: 132 + 4 * 12 + 3 * 20 + 16 = 256 bytes. It carries only a red curve, which then
// serves the other two channels as well.
Bytes WideProfile() {
    return MakeProfile("RGB ", {{"rXYZ", XyzTag(kWide[0], kWide[1], kWide[2])},
                                {"gXYZ", XyzTag(kWide[3], kWide[4], kWide[5])},
                                {"bXYZ", XyzTag(kWide[6], kWide[7], kWide[8])},
                                {"rTRC", GammaTag(2.2)}});
}

void AddSegment(Bytes& jpg, uint8_t marker, const Bytes& payload) {
    // The segment length counts its own two bytes but not the marker, so the payload can be at
    // most 65,533 bytes.
    jpg.insert(jpg.end(), {0xFF, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)});
    jpg.insert(jpg.end(), payload.begin(), payload.end());
}

Bytes IccChunk(const Bytes& part, uint8_t seq, uint8_t total) {
    // The 12-byte identifier with its NUL, then the chunk's number, counted from 1, and the number
    // of chunks.
    Bytes b = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, seq, total};
    b.insert(b.end(), part.begin(), part.end());
    return b;
}

// An EXIF block whose Exif IFD holds ColorSpace = 2.
Bytes ExifAdobe() {
    // After "Exif" and two zeros comes a big-endian TIFF block, whose offsets count from "MM". The
    // first directory at 8 has the single entry 0x8769 pointing to 26; there the Exif directory
    // has the single entry 0xA001 with the short value 2, held in the first two bytes of its
    // 4-byte field.
    Bytes t = {'E',  'x',  'i', 'f', 0, 0, 'M', 'M', 0, 42, 0,  0, 0, 8, 0, 1, 0x87,
               0x69, 0,    4,   0,   0, 0, 1,   0,   0, 0,  26, 0, 0, 0, 0, 0, 1,
               0xA0, 0x01, 0,   3,   0, 0, 0,   1,   0, 2,  0,  0, 0, 0, 0, 0};
    return t;
}

}  // namespace

TEST(IccFiles, JpegChunksJoinedInSequenceOrElseExif) {
    Bytes profile = WideProfile();
    Bytes pixels = TestPixels();
    Bytes want = pixels;
    ASSERT_TRUE(
        VIccConvertToSrgb(profile.data(), int32_t(profile.size()), want.data(), int32_t(want.size() / 4)));
    size_t half = profile.size() / 2;
    Bytes first(profile.begin(), profile.begin() + half), second(profile.begin() + half, profile.end());

    // The second half is stored before the first, so only joining by sequence number gives a
    // usable profile. The EXIF block comes earlier still and must lose to the complete ICC
    // profile.
    Bytes jpg = {0xFF, 0xD8};
    AddSegment(jpg, 0xE1, ExifAdobe());
    AddSegment(jpg, 0xE2, IccChunk(second, 2, 2));
    AddSegment(jpg, 0xE2, IccChunk(first, 1, 2));
    // Start of scan, which ends the header segments.
    AddSegment(jpg, 0xDA, {0, 0, 0, 0});
    Bytes px = pixels;
    VColorApplyJpegIccProfile(jpg.data(), int32_t(jpg.size()), px.data(), 1, int32_t(px.size() / 4));
    EXPECT_EQ(px, want);

    // 1/3 and 3/3 without 2/3: the EXIF colour space 2 converts as Adobe RGB.
    Bytes third(profile.begin() + 200, profile.end());
    Bytes gap = {0xFF, 0xD8};
    AddSegment(gap, 0xE1, ExifAdobe());
    AddSegment(gap, 0xE2, IccChunk(Bytes(profile.begin(), profile.begin() + 100), 1, 3));
    AddSegment(gap, 0xE2, IccChunk(third, 3, 3));
    AddSegment(gap, 0xDA, {0, 0, 0, 0});
    Bytes adobe = pixels;
    // 2.19921875 is 563 / 256, the Adobe RGB gamma as an ICC curve stores it. The comparison below
    // is exact, so the values have to be the same ones the EXIF path uses.
    ASSERT_TRUE(VConvertChromaticitiesToSrgb(0.3127f, 0.329f, 0.64f, 0.33f, 0.21f, 0.71f, 0.15f, 0.06f,
                                             2.19921875f, adobe.data(), int32_t(adobe.size() / 4)));
    px = pixels;
    VColorApplyJpegIccProfile(gap.data(), int32_t(gap.size()), px.data(), 1, int32_t(px.size() / 4));
    EXPECT_EQ(px, adobe);
    // Truncated files and bad sizes do nothing.
    for (size_t cut = 0; cut < jpg.size(); cut += 13) {
        Bytes p2 = pixels;
        VColorApplyJpegIccProfile(jpg.data(), int32_t(cut), p2.data(), 1, int32_t(p2.size() / 4));
    }
    px = pixels;
    // 0x10000 * 0x10000 is 2^32, which becomes 0 in 32-bit arithmetic and is far more than the
    // buffer holds. The sizes must be refused before any pixel is touched.
    VColorApplyJpegIccProfile(jpg.data(), int32_t(jpg.size()), px.data(), 0x10000, 0x10000);
    EXPECT_EQ(px, pixels);
}

TEST(IccFiles, PsdResourceAndTiffTag) {
    Bytes profile = WideProfile();
    Bytes pixels = TestPixels();
    Bytes want = pixels;
    ASSERT_TRUE(
        VIccConvertToSrgb(profile.data(), int32_t(profile.size()), want.data(), int32_t(want.size() / 4)));

    // The 26-byte header: version 1, six reserved bytes, 3 channels, height and width 1, depth 8,
    // and mode 3 for RGB.
    Bytes psd = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 8, 0, 3};
    Append32(psd, 0);  // colour-mode data
    Bytes res;
    // A thumbnail-like resource with an odd-length name, then the profile.
    res.insert(res.end(), {'8', 'B', 'I', 'M', 0x04, 0x0C, 3, 'a', 'b', 'c'});
    Append32(res, 3);
    // Three data bytes and one of padding. The stated size is 3, so the reader has to round up to
    // an even number to find the next "8BIM".
    res.insert(res.end(), {1, 2, 3, 0});
    // Resource 0x040F holds the ICC profile; its empty name takes two bytes, a zero length and the
    // padding.
    res.insert(res.end(), {'8', 'B', 'I', 'M', 0x04, 0x0F, 0, 0});
    Append32(res, uint32_t(profile.size()));
    res.insert(res.end(), profile.begin(), profile.end());
    Append32(psd, uint32_t(res.size()));
    psd.insert(psd.end(), res.begin(), res.end());
    Bytes px = pixels;
    VColorApplyPsdIccProfile(psd.data(), int32_t(psd.size()), px.data(), 1, int32_t(px.size() / 4));
    EXPECT_EQ(px, want);
    px = pixels;
    // One byte less cuts off the end of the profile, and a partial profile must not be applied.
    VColorApplyPsdIccProfile(psd.data(), int32_t(psd.size()) - 1, px.data(), 1, int32_t(px.size() / 4));
    EXPECT_EQ(px, pixels);

    // Little-endian, with the directory at offset 8 and two entries in it.
    Bytes tif = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0};
    // A too-small 34675 entry is passed over, the next one is used.
    tif.insert(tif.end(), {0x73, 0x87, 7, 0, 10, 0, 0, 0, 0, 0, 0, 0});
    tif.insert(tif.end(), {0x73, 0x87, 7, 0});
    // The directory ends at 8 + 2 + 2 * 12 + 4 = 38, so 40 is the next multiple of four; the
    // resize below fills the gap. The top byte of the count is written as zero, which suits a
    // profile of 256 bytes.
    uint32_t n = uint32_t(profile.size()), at = 40;
    tif.insert(tif.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), 0, uint8_t(at), 0, 0, 0});
    tif.insert(tif.end(), {0, 0, 0, 0});
    tif.resize(at);
    tif.insert(tif.end(), profile.begin(), profile.end());
    px = pixels;
    VColorApplyTiffIccProfile(tif.data(), int32_t(tif.size()), px.data(), 1, int32_t(px.size() / 4));
    EXPECT_EQ(px, want);
    px = pixels;
    // The second entry now reaches one byte past the end of the file, so it is not used either.
    VColorApplyTiffIccProfile(tif.data(), int32_t(tif.size()) - 1, px.data(), 1, int32_t(px.size() / 4));
    EXPECT_EQ(px, pixels);
}
