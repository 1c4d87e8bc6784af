// Conversion of a 1024 x 1024 RGBA picture from a wide-gamut matrix/TRC profile to sRGB: ours
// against lcms2 with the same profile (8-bit RGBA in and out).
#include "File/Image/VColorManagement.h"

#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace {

// Times an in-place conversion of a pseudo-random picture by both converters. Data() builds one
// Setup on first use, outside the timed loops, and hands both cases the same pixels and the same
// serialised profile. Each iteration restores the picture from that master copy before converting
// it, so the copy counts in both times.
constexpr int kPixels = 1024 * 1024;

struct Setup {
    std::vector<uint8_t> rgba = std::vector<uint8_t>(size_t(kPixels) * 4);
    std::vector<uint8_t> profile;
    Setup() {
        uint32_t x = 77;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods; the alpha bytes are pseudo-random too.
        for (auto& b : rgba) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
        cmsCIExyY white = {0.3457, 0.3585, 1};
        cmsCIExyYTRIPLE prim = {{0.7347, 0.2653, 1}, {0.1152, 0.8264, 1}, {0.1566, 0.0177, 1}};
        cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
        cmsToneCurve* curves[3] = {curve, curve, curve};
        cmsHPROFILE h = cmsCreateRGBProfile(&white, &prim, curves);
        // The profile keeps its own copies of the curve, so the one shared by the three channels
        // is freed once, here.
        cmsFreeToneCurve(curve);
        cmsUInt32Number n = 0;
        // A null buffer only asks for the size; the second call fills the resized vector.
        cmsSaveProfileToMem(h, nullptr, &n);
        profile.resize(n);
        cmsSaveProfileToMem(h, profile.data(), &n);
        cmsCloseProfile(h);
    }
};

const Setup& Data() {
    static const Setup s;
    return s;
}

void BM_IccToSrgb_Velmor(benchmark::State& state) {
    const Setup& s = Data();
    std::vector<uint8_t> px;
    for (auto _ : state) {
        px = s.rgba;
        benchmark::DoNotOptimize(
            VIccConvertToSrgb(s.profile.data(), int32_t(s.profile.size()), px.data(), kPixels));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPixels * 4);
}
BENCHMARK(BM_IccToSrgb_Velmor)->Unit(benchmark::kMillisecond);

void BM_IccToSrgb_Lcms2(benchmark::State& state) {
    const Setup& s = Data();
    std::vector<uint8_t> px;
    for (auto _ : state) {
        px = s.rgba;
        // Profile opening and transform building are part of the work, as in ours.
        cmsHPROFILE src = cmsOpenProfileFromMem(s.profile.data(), cmsUInt32Number(s.profile.size()));
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHTRANSFORM t =
            cmsCreateTransform(src, TYPE_RGBA_8, srgb, TYPE_RGBA_8, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA);
        // Source and destination can be the same buffer because both formats take 4 bytes a pixel.
        cmsDoTransform(t, px.data(), px.data(), kPixels);
        cmsDeleteTransform(t);
        cmsCloseProfile(srgb);
        cmsCloseProfile(src);
        benchmark::DoNotOptimize(px.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPixels * 4);
}
BENCHMARK(BM_IccToSrgb_Lcms2)->Unit(benchmark::kMillisecond);

}  // namespace
