// WebP decode to RGBA8 of a 12-megapixel photo-like image (4000 x 3000: smooth gradients, noise, a
// translucent band and a flat chart), encoded once at start by libwebp.
// - Lossless (method 4): ours against WebPDecodeRGBA.
// - Lossy (quality 75, the encoder's default filter), without alpha and with a soft alpha mask over
//   the whole picture: ours (Parse and DecodeRgba) against WebPDecode with no_fancy_upsampling,
//   which samples chroma as ours does, and with its default fancy upsampling.
// The counter s_per_MP is the decode time per megapixel.
#include "File/Image/VRiff.h"
#include "File/Image/VWebpFile.h"

#include <benchmark/benchmark.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using WebpBenchBytes = std::vector<uint8_t>;
constexpr int kWebpBenchWidth = 4000, kWebpBenchHeight = 3000;
// 4000 * 3000 / 1e6 = 12, the divisor behind s_per_MP.
constexpr double kWebpBenchMegapixels = double(kWebpBenchWidth) * kWebpBenchHeight / 1e6;

// A xorshift step with a fixed seed at each caller, so every run encodes the same picture. The
// state must not be zero, as zero would stay zero.
uint64_t WebpBenchNext(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Builds tightly packed RGBA rows, 16000 bytes each. The low bits of one random number give each
// colour channel its own small noise.
WebpBenchBytes WebpBenchPicture() {
    WebpBenchBytes p(size_t(kWebpBenchWidth) * kWebpBenchHeight * 4);
    uint64_t state = 99;
    for (int y = 0; y < kWebpBenchHeight; ++y)
        for (int x = 0; x < kWebpBenchWidth; ++x) {
            const uint64_t s = WebpBenchNext(state);
            uint8_t* px = &p[(size_t(y) * kWebpBenchWidth + size_t(x)) * 4];
            const double v = std::sin(x * 0.004) * std::cos(y * 0.006);
            // Stays between 28 and 235 (128 - 100, and 128 + 100 + 7), so the cast to a byte does
            // not wrap. The other two channels keep within a byte as well.
            px[0] = uint8_t(128 + 100 * v + (s & 7));
            px[1] = uint8_t(100 + 60 * std::sin((x + y) * 0.002) + ((s >> 8) & 7));
            px[2] = uint8_t(150 - 90 * v + ((s >> 16) & 3));
            // Rows 2501 to 2699 get alpha 128 to 191 in a ramp that repeats every 64 pixels;
            // elsewhere the picture is opaque.
            px[3] = y > 2500 && y < 2700 ? uint8_t(128 + (x & 63)) : 255;
            // Below row 2800, every other 200-pixel strip becomes flat grey: columns 0 to 199, 400
            // to 599 and so on.
            if (y > 2800 && (x / 200) % 2 == 0) px[0] = px[1] = px[2] = 40;
        }
    return p;
}

enum class WebpBenchKind { kLossless, kLossy, kLossyAlpha };

// Returns an empty vector when set-up, import or encoding fails, so the decoders then report the
// error instead of this function.
WebpBenchBytes WebpBenchEncode(WebpBenchKind kind) {
    WebpBenchBytes rgba = WebpBenchPicture();
    WebPConfig config;
    WebPPicture pic;
    WebPMemoryWriter writer;
    WebpBenchBytes out;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&pic)) return out;
    if (kind == WebpBenchKind::kLossless) {
        config.lossless = 1;
        config.method = 4;
    } else {
        config.quality = 75;
    }
    // The lossy images get texture that survives quality 75 (about two bits per pixel, a detailed
    // photograph's rate), and the alpha one a soft mask over the whole picture, so every row carries
    // alpha.
    if (kind != WebpBenchKind::kLossless) {
        uint64_t state = 7;
        for (int y = 0; y < kWebpBenchHeight; ++y)
            for (int x = 0; x < kWebpBenchWidth; ++x) {
                const uint64_t s = WebpBenchNext(state);
                uint8_t* px = &rgba[(size_t(y) * kWebpBenchWidth + size_t(x)) * 4];
                // Noise of -20 to 20 plus a wave of at most 24 either way, so up to 44 in total. A
                // channel at 235 could reach 279, hence the clamp below. One value serves all
                // three channels, so the texture changes brightness more than hue.
                const int texture = int(s % 41) - 20 + int(24 * std::sin(x * 0.35) * std::sin(y * 0.27));
                for (int c = 0; c < 3; ++c) px[c] = uint8_t(std::clamp(px[c] + texture, 0, 255));
                if (kind == WebpBenchKind::kLossyAlpha)
                    px[3] = uint8_t(128 + 127 * std::sin(x * 0.003 + y * 0.002));
            }
    }
    // Set together with the size before the import, which reads them to choose the pixel layout
    // and to allocate. ARGB input also keeps the lossless case free of a YUV conversion.
    pic.use_argb = 1;
    pic.width = kWebpBenchWidth;
    pic.height = kWebpBenchHeight;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    // RGBX ignores the fourth byte, so the translucent band of the base picture does not reach the
    // plain lossy file.
    const int imported = kind == WebpBenchKind::kLossy
                             ? WebPPictureImportRGBX(&pic, rgba.data(), kWebpBenchWidth * 4)
                             : WebPPictureImportRGBA(&pic, rgba.data(), kWebpBenchWidth * 4);
    // The bytes are copied out here because the writer's memory is released below.
    if (imported && WebPEncode(&config, &pic)) out.assign(writer.mem, writer.mem + writer.size);
    WebPPictureFree(&pic);
    WebPMemoryWriterClear(&writer);
    return out;
}

const WebpBenchBytes& WebpBenchFile(WebpBenchKind kind = WebpBenchKind::kLossless) {
    // The first call encodes all three pictures, whichever kind is asked for. The order must
    // follow WebpBenchKind, whose value is the index. Each benchmark calls this before its loop,
    // so encoding is not part of the measured time.
    static const WebpBenchBytes files[3] = {WebpBenchEncode(WebpBenchKind::kLossless),
                                            WebpBenchEncode(WebpBenchKind::kLossy),
                                            WebpBenchEncode(WebpBenchKind::kLossyAlpha)};
    return files[int(kind)];
}

void WebpBenchCounters(benchmark::State& state, WebpBenchKind kind = WebpBenchKind::kLossless) {
    // The two flags together give time / (iterations * 12): a decode of 0.6 s shows as 0.05 s per
    // megapixel.
    state.counters["s_per_MP"] = benchmark::Counter(
        kWebpBenchMegapixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["file_bytes"] = double(WebpBenchFile(kind).size());
}

void BM_WebpLosslessDecode_Velmor(benchmark::State& state) {
    const WebpBenchBytes& file = WebpBenchFile();
    VRiffChunk chunk;
    // Our lossless decoder takes the bare VP8L payload, so the chunk is looked up once, outside
    // the timed loop. An empty file from a failed encode ends here too.
    if (!VRiffFindChunk(file.data(), int32_t(file.size()), "VP8L", &chunk)) {
        state.SkipWithError("no VP8L chunk");
        return;
    }
    for (auto _ : state) {
        // A new buffer per iteration keeps allocation in the measured time, as WebPDecodeRGBA also
        // allocates its result on each call.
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
        // The caller owns the returned pixels; without this each iteration would leak 48 MB.
        WebPFree(rgba);
    }
    WebpBenchCounters(state);
}

WebpBenchKind WebpBenchLossyKind(const benchmark::State& state) {
    return state.range(0) ? WebpBenchKind::kLossyAlpha : WebpBenchKind::kLossy;
}

void BM_WebpLossyDecode_Velmor(benchmark::State& state) {
    const WebpBenchKind kind = WebpBenchLossyKind(state);
    const WebpBenchBytes& file = WebpBenchFile(kind);
    VWebpFile webp;
    // Parsing happens once and is not timed; the loop measures DecodeRgba alone.
    if (!webp.Parse(file.data(), int32_t(file.size()))) {
        state.SkipWithError("parse failed");
        return;
    }
    for (auto _ : state) {
        VByteBuffer pixels;
        int32_t width = 0, height = 0;
        if (!webp.DecodeRgba(pixels, width, height)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels.Data());
    }
    WebpBenchCounters(state, kind);
}

// Shared body of the two libwebp cases, which differ only in how chroma is upsampled.
void WebpBenchLossyReference(benchmark::State& state, bool fancy) {
    const WebpBenchKind kind = WebpBenchLossyKind(state);
    const WebpBenchBytes& file = WebpBenchFile(kind);
    for (auto _ : state) {
        // Set up afresh each time, because WebPDecode allocates the output buffer inside it and
        // WebPFreeDecBuffer releases that buffer at the end of the iteration.
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) state.SkipWithError("config failed");
        config.options.no_fancy_upsampling = fancy ? 0 : 1;
        config.output.colorspace = MODE_RGBA;
        if (WebPDecode(file.data(), file.size(), &config) != VP8_STATUS_OK)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(config.output.u.RGBA.rgba);
        WebPFreeDecBuffer(&config.output);
    }
    WebpBenchCounters(state, kind);
}

void BM_WebpLossyDecode_LibwebpPointSampled(benchmark::State& state) {
    WebpBenchLossyReference(state, false);
}
void BM_WebpLossyDecode_LibwebpFancy(benchmark::State& state) { WebpBenchLossyReference(state, true); }

}  // namespace

BENCHMARK(BM_WebpLosslessDecode_Velmor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebpLosslessDecode_Libwebp)->Unit(benchmark::kMillisecond);
// The argument selects the file: 0 is opaque, 1 has the alpha mask.
BENCHMARK(BM_WebpLossyDecode_Velmor)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebpLossyDecode_LibwebpPointSampled)
    ->ArgName("alpha")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebpLossyDecode_LibwebpFancy)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
