// Lossless WebP decode to RGBA8 of a 12-megapixel photo-like image (4000 x 3000: smooth gradients,
// noise, a translucent band and a flat chart), encoded once at start by libwebp (lossless,
// method 4): ours against WebPDecodeRGBA. The counter s_per_MP is the decode time per megapixel.
#include "File/Image/VRiff.h"
#include "File/Image/VWebpFile.h"

#include <benchmark/benchmark.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using WebpBenchBytes = std::vector<uint8_t>;
constexpr int kWebpBenchWidth = 4000, kWebpBenchHeight = 3000;
constexpr double kWebpBenchMegapixels = double(kWebpBenchWidth) * kWebpBenchHeight / 1e6;

WebpBenchBytes WebpBenchPicture() {
    WebpBenchBytes p(size_t(kWebpBenchWidth) * kWebpBenchHeight * 4);
    uint64_t s = 99;
    for (int y = 0; y < kWebpBenchHeight; ++y)
        for (int x = 0; x < kWebpBenchWidth; ++x) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            uint8_t* px = &p[(size_t(y) * kWebpBenchWidth + size_t(x)) * 4];
            const double v = std::sin(x * 0.004) * std::cos(y * 0.006);
            px[0] = uint8_t(128 + 100 * v + (s & 7));
            px[1] = uint8_t(100 + 60 * std::sin((x + y) * 0.002) + ((s >> 8) & 7));
            px[2] = uint8_t(150 - 90 * v + ((s >> 16) & 3));
            px[3] = y > 2500 && y < 2700 ? uint8_t(128 + (x & 63)) : 255;
            if (y > 2800 && (x / 200) % 2 == 0) px[0] = px[1] = px[2] = 40;
        }
    return p;
}

const WebpBenchBytes& WebpBenchFile() {
    static const WebpBenchBytes file = [] {
        const WebpBenchBytes rgba = WebpBenchPicture();
        WebPConfig config;
        WebPPicture pic;
        WebPMemoryWriter writer;
        WebpBenchBytes out;
        if (!WebPConfigInit(&config) || !WebPPictureInit(&pic)) return out;
        config.lossless = 1;
        config.method = 4;
        pic.use_argb = 1;
        pic.width = kWebpBenchWidth;
        pic.height = kWebpBenchHeight;
        WebPMemoryWriterInit(&writer);
        pic.writer = WebPMemoryWrite;
        pic.custom_ptr = &writer;
        if (WebPPictureImportRGBA(&pic, rgba.data(), kWebpBenchWidth * 4) && WebPEncode(&config, &pic))
            out.assign(writer.mem, writer.mem + writer.size);
        WebPPictureFree(&pic);
        WebPMemoryWriterClear(&writer);
        return out;
    }();
    return file;
}

void WebpBenchCounters(benchmark::State& state) {
    state.counters["s_per_MP"] = benchmark::Counter(
        kWebpBenchMegapixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["file_bytes"] = double(WebpBenchFile().size());
}

void BM_WebpLosslessDecode_Velmor(benchmark::State& state) {
    const WebpBenchBytes& file = WebpBenchFile();
    VRiffChunk chunk;
    if (!VRiffFindChunk(file.data(), int32_t(file.size()), "VP8L", &chunk)) {
        state.SkipWithError("no VP8L chunk");
        return;
    }
    for (auto _ : state) {
        VByteBuffer pixels;
        int32_t width = 0, height = 0;
        if (!VWebpFile::DecodeVp8l(file.data() + chunk.payloadOffset, int32_t(chunk.payloadSize), pixels,
                                   width, height))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels.Data());
    }
    WebpBenchCounters(state);
}

void BM_WebpLosslessDecode_Libwebp(benchmark::State& state) {
    const WebpBenchBytes& file = WebpBenchFile();
    for (auto _ : state) {
        int width = 0, height = 0;
        uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), &width, &height);
        if (!rgba) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(rgba);
        WebPFree(rgba);
    }
    WebpBenchCounters(state);
}

}  // namespace

BENCHMARK(BM_WebpLosslessDecode_Velmor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebpLosslessDecode_Libwebp)->Unit(benchmark::kMillisecond);
