// Lossy WebP decoding of a 12-megapixel picture (quality 75, the encoder's default filter) to RGBA:
// ours against libwebp with point-sampled chroma (no_fancy_upsampling, the same sampling as ours)
// and with its default fancy upsampling.
#include "File/Image/VWebpFile.h"

#include <benchmark/benchmark.h>

#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Encodes one synthetic picture to lossy WebP and times how fast it is decoded to RGBA. The
// picture is built on the first call to Shared and then reused by all cases, so encoding stays
// outside the timed loops. Our decoder gets the bare VP8 payload, while libwebp gets the whole
// file; throughput is given in pixels for both.
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

struct LossyPicture {
    std::vector<uint8_t> file;
    std::vector<uint8_t> vp8;  // the "VP8 " chunk's payload
    LossyPicture() {
        std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
        uint32_t x = 2024;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods. The fixed seed gives the same picture on every run.
        auto next = [&] { return uint8_t((x = x * 1103515245u + 12345u) >> 24); };
        for (int y = 0; y < kHeight; ++y) {
            for (int c = 0; c < kWidth; ++c) {
                uint8_t* p = &rgb[(size_t(y) * kWidth + c) * 3];
                // Photograph-like content: smooth shading, edges, and a little grain.
                const int grain = next() & 15;
                // The sum passes 255 and wraps, which makes sharp edges in the ramp: at y = 0 and
                // without grain, column 2047 gives 255 and column 2048 gives 0.
                p[0] = uint8_t((c / 8 + y / 16) + grain);
                // A checkerboard of 200 x 150 cells: bright ones hold 180 to 195, dark ones 60 to
                // 123.
                p[1] = uint8_t(((c / 200 + y / 150) & 1) ? 180 + grain : 60 + (y & 63));
                p[2] = uint8_t(128 + ((c * y) >> 14) % 100 + grain);
            }
        }
        WebPConfig config;
        WebPConfigInit(&config);
        config.quality = 75;
        WebPPicture pic;
        WebPPictureInit(&pic);
        // The size and use_argb must be set before the import, which allocates the picture from
        // them.
        pic.width = kWidth;
        pic.height = kHeight;
        pic.use_argb = 1;
        WebPPictureImportRGB(&pic, rgb.data(), kWidth * 3);
        WebPMemoryWriter writer;
        WebPMemoryWriterInit(&writer);
        pic.writer = WebPMemoryWrite;
        pic.custom_ptr = &writer;
        if (WebPEncode(&config, &pic)) file.assign(writer.mem, writer.mem + writer.size);
        WebPPictureFree(&pic);
        WebPMemoryWriterClear(&writer);
        // A plain lossy file has 12 bytes of RIFF header, then the chunk's tag and length of 4
        // bytes each, so the payload starts at 20. With any other first chunk, or after a failed
        // encode, vp8 stays empty.
        if (file.size() > 20 && std::memcmp(&file[12], "VP8 ", 4) == 0)
            vp8.assign(file.begin() + 20, file.end());
    }
};

const LossyPicture& Shared() {
    static const LossyPicture p;
    return p;
}

void WebpLossyDecodeOurs(benchmark::State& state) {
    const LossyPicture& p = Shared();
    for (auto _ : state) {
        VByteBuffer pixels;
        int32_t w = 0, h = 0;
        if (!VWebpFile::DecodeVp8(p.vp8.data(), int32_t(p.vp8.size()), pixels, w, h))
            state.SkipWithError("decode");
        benchmark::DoNotOptimize(pixels.Data());
    }
    // Items are pixels: 12 million per iteration, so 100 ms per decode shows as 120 M/s.
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

void DecodeReference(benchmark::State& state, bool fancy) {
    const LossyPicture& p = Shared();
    for (auto _ : state) {
        // WebPDecode allocates the pixels in this config, so it is made and released within each
        // iteration.
        WebPDecoderConfig config;
        WebPInitDecoderConfig(&config);
        config.options.no_fancy_upsampling = fancy ? 0 : 1;
        config.output.colorspace = MODE_RGBA;
        if (WebPDecode(p.file.data(), p.file.size(), &config) != VP8_STATUS_OK) state.SkipWithError("decode");
        benchmark::DoNotOptimize(config.output.u.RGBA.rgba);
        WebPFreeDecBuffer(&config.output);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

void WebpLossyDecodeReferencePointSampled(benchmark::State& state) { DecodeReference(state, false); }
void WebpLossyDecodeReferenceFancy(benchmark::State& state) { DecodeReference(state, true); }

}  // namespace

BENCHMARK(WebpLossyDecodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(WebpLossyDecodeReferencePointSampled)->Unit(benchmark::kMillisecond);
BENCHMARK(WebpLossyDecodeReferenceFancy)->Unit(benchmark::kMillisecond);
