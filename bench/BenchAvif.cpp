// AVIF decoding of a 12-megapixel photo-like image (4000 x 3000: smooth gradients, noise and a flat
// chart), encoded once at start by the reference library with the aom encoder (speed 6), at 8-bit
// 4:2:0 and at 10-bit 4:4:4.
// - AV1 decode of the primary item: ours (VAv1Decode; "OneThread" with every tile on the calling
//   thread) against libdav1d with one thread and a frame delay of 1.
// - AVIF to RGBA8: ours (VAvifFile::DecodeImage) against libavif (dav1d inside, one thread).
// - AV1 decode of a filtered 1080p frame (deblocking, CDEF and loop restoration all on), 8-bit and
//   10-bit 4:2:0, encoded once at start by aomenc (cpu-used 3, cq-level 24) in a temporary folder:
//   ours against libdav1d as above.
// Each reference runs with dav1d's assembly switched off ("NoAsm") and on ("Asm"); the mask is
// process-wide and is set at the start of each benchmark. The counter s_per_MP is the time per
// megapixel; the ratio to read is Velmor against Dav1dAsm (dav1d --threads 1).
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/VAvifFile.h"

#include "BenchSupport.h"

#include <avif/avif.h>
#include <benchmark/benchmark.h>
#include <dav1d/dav1d.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Exported by libdav1d 1.0 but not declared in its headers.
extern "C" void dav1d_set_cpu_flags_mask(unsigned mask);

namespace {

using AvifBenchBytes = std::vector<uint8_t>;
constexpr int kAvifBenchWidth = 4000, kAvifBenchHeight = 3000;
constexpr double kAvifBenchMegapixels = double(kAvifBenchWidth) * kAvifBenchHeight / 1e6;

AvifBenchBytes AvifBenchEncode(int depth, avifPixelFormat format) {
    AvifBenchBytes out;
    avifImage* image = avifImageCreate(kAvifBenchWidth, kAvifBenchHeight, uint32_t(depth), format);
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.depth = 8;
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    avifRGBImageAllocatePixels(&rgb);
    uint64_t s = 99;
    for (int y = 0; y < kAvifBenchHeight; ++y)
        for (int x = 0; x < kAvifBenchWidth; ++x) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            uint8_t* px = rgb.pixels + size_t(y) * rgb.rowBytes + size_t(x) * 4;
            const double v = std::sin(x * 0.004) * std::cos(y * 0.006);
            const int texture = int(s % 21) - 10 + int(16 * std::sin(x * 0.35) * std::sin(y * 0.27));
            px[0] = uint8_t(std::lround(std::fmin(255, std::fmax(0, 128 + 90 * v + texture))));
            px[1] = uint8_t(
                std::lround(std::fmin(255, std::fmax(0, 100 + 60 * std::sin((x + y) * 0.002) + texture))));
            px[2] = uint8_t(std::lround(std::fmin(255, std::fmax(0, 150 - 80 * v + texture))));
            px[3] = 255;
            if (y > 2800 && (x / 200) % 2 == 0) px[0] = px[1] = px[2] = 40;
        }
    avifEncoder* encoder = avifEncoderCreate();
    avifRWData output = AVIF_DATA_EMPTY;
    if (avifImageRGBToYUV(image, &rgb) == AVIF_RESULT_OK) {
        encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
        encoder->speed = 6;  // cpu-used 6; a single image is coded all-intra
        // A photographic rate (about two bits per pixel); the default quantizers are lossless.
        encoder->minQuantizer = 20;
        encoder->maxQuantizer = 30;
        encoder->maxThreads = 4;
        if (avifEncoderWrite(encoder, image, &output) == AVIF_RESULT_OK)
            out.assign(output.data, output.data + output.size);
    }
    avifRWDataFree(&output);
    avifEncoderDestroy(encoder);
    avifRGBImageFreePixels(&rgb);
    avifImageDestroy(image);
    return out;
}

const AvifBenchBytes& AvifBenchFile(int kind) {
    static const AvifBenchBytes files[2] = {AvifBenchEncode(8, AVIF_PIXEL_FORMAT_YUV420),
                                            AvifBenchEncode(10, AVIF_PIXEL_FORMAT_YUV444)};
    return files[kind];
}

// A 1920 x 1080 frame of the same kind of content, as a Y4M file (4:2:0, 8 or 10 bits).
bool Av1BenchWriteY4m(const std::string& path, int depth) {
    constexpr int w = 1920, h = 1080;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420%s\nFRAME\n", w, h, depth > 8 ? "p10" : "jpeg");
    uint64_t s = 99;
    for (int p = 0; p < 3; ++p) {
        const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x) {
                s ^= s << 13;
                s ^= s >> 7;
                s ^= s << 17;
                const int X = p ? 2 * x : x, Y = p ? 2 * y : y;
                const double v = std::sin(X * 0.004) * std::cos(Y * 0.006);
                const double texture = int(s % 21) - 10 + 16 * std::sin(X * 0.35) * std::sin(Y * 0.27);
                double value = p == 0   ? 128 + 90 * v + texture + 30 * std::sin(X * 0.05 + Y * 0.03)
                               : p == 1 ? 128 + 40 * std::sin((X + Y) * 0.002) + texture * 0.3
                                        : 128 - 40 * v + texture * 0.3;
                if (Y > h * 9 / 10 && (X / 200) % 2 == 0) value = 40;
                value = std::fmin(255, std::fmax(0, value));
                if (depth > 8) {
                    const int q = int(std::lround(value * 4));
                    std::fputc(q & 255, f);
                    std::fputc(q >> 8, f);
                } else {
                    std::fputc(int(std::lround(value)), f);
                }
            }
    }
    return std::fclose(f) == 0;
}

// The first frame of a filtered 1080p stream made by aomenc; empty when aomenc is missing.
AvifBenchBytes Av1BenchFilteredFrame(int depth) {
    char folder[] = "/tmp/velmor-bench-av1-XXXXXX";
    if (!mkdtemp(folder)) return {};
    const std::string dir = folder, y4m = dir + "/in.y4m", ivf = dir + "/out.ivf";
    AvifBenchBytes frame;
    if (Av1BenchWriteY4m(y4m, depth) &&
        benchsupport::RunChild({"aomenc", "--limit=1", "--cpu-used=3", "--end-usage=q", "--cq-level=24",
                                "--bit-depth=" + std::to_string(depth),
                                "--input-bit-depth=" + std::to_string(depth), "--enable-cdef=1",
                                "--enable-restoration=1", "--ivf", "-o", ivf, y4m},
                               nullptr, "/dev/null", true)) {
        const std::vector<uint8_t> file = benchsupport::ReadAll(ivf.c_str());
        // IVF: a 32-byte file header, then each frame's 4-byte size and 8-byte time stamp.
        if (file.size() > 44) {
            const size_t size =
                size_t(file[32]) | size_t(file[33]) << 8 | size_t(file[34]) << 16 | size_t(file[35]) << 24;
            if (size <= file.size() - 44) frame.assign(file.begin() + 44, file.begin() + 44 + long(size));
        }
    }
    (void)unlink(y4m.c_str());
    (void)unlink(ivf.c_str());
    (void)rmdir(folder);
    return frame;
}

// The primary item's coded bytes and configuration OBUs (kinds 0 and 1), or the filtered 1080p
// frame (kinds 2 and 3: 8 and 10 bits).
struct AvifBenchItem {
    AvifBenchBytes data, config;
};
const AvifBenchItem& AvifBenchPrimary(int kind) {
    static AvifBenchItem items[4];
    static bool made[4] = {};
    if (!made[kind] && kind >= 2) {
        made[kind] = true;
        items[kind].data = Av1BenchFilteredFrame(kind == 2 ? 8 : 10);
    }
    if (!made[kind]) {
        made[kind] = true;
        const AvifBenchBytes& file = AvifBenchFile(kind);
        auto st = std::make_unique<VAvifParseState>();
        if (VAvifFile::ParseBoxes(file.data(), int64_t(file.size()), *st)) {
            const VAvifItem* item = st->FindItem(st->primaryId);
            VByteBuffer owned;
            const uint8_t* p = nullptr;
            int64_t n = 0;
            if (VAvifFile::ReadItemData(file.data(), int64_t(file.size()), *st, item, owned, p, n))
                items[kind].data.assign(p, p + n);
            const VAvifProperty* config = st->ItemProperty(item, kAvifPropertyAv1C);
            if (config && config->payload)
                items[kind].config.assign(config->payload, config->payload + config->payloadLength);
        }
    }
    return items[kind];
}

void AvifBenchCounters(benchmark::State& state, int kind) {
    const double megapixels = kind >= 2 ? 1920.0 * 1080 / 1e6 : kAvifBenchMegapixels;
    state.counters["s_per_MP"] = benchmark::Counter(
        megapixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["file_bytes"] =
        double(kind >= 2 ? AvifBenchPrimary(kind).data.size() : AvifBenchFile(kind).size());
}

void Av1BenchVelmor(benchmark::State& state, int tileThreads) {
    const int kind = int(state.range(0));
    VAv1SetTileThreadsForTesting(tileThreads);
    const AvifBenchItem& item = AvifBenchPrimary(kind);
    if (item.data.empty()) {
        state.SkipWithError("no stream (aomenc missing?)");
        return;
    }
    for (auto _ : state) {
        VAv1Picture picture;
        if (!VAv1Decode(item.data.data(), int64_t(item.data.size()), &picture,
                        item.config.empty() ? nullptr : item.config.data(), int64_t(item.config.size())))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(picture.planes[0].Data());
    }
    VAv1SetTileThreadsForTesting(0);
    AvifBenchCounters(state, kind);
}
// Tiles on several threads when the stream has several (the photos: libavif lets aom cut them),
// and all on the calling thread, the figure to hold against dav1d's one thread.
void BM_Av1Decode_Velmor(benchmark::State& state) { Av1BenchVelmor(state, 0); }
void BM_Av1Decode_VelmorOneThread(benchmark::State& state) { Av1BenchVelmor(state, 1); }

void AvifBenchDav1d(benchmark::State& state, unsigned mask) {
    const int kind = int(state.range(0));
    dav1d_set_cpu_flags_mask(mask);
    const AvifBenchItem& item = AvifBenchPrimary(kind);
    if (item.data.empty()) {
        state.SkipWithError("no stream (aomenc missing?)");
        return;
    }
    for (auto _ : state) {
        Dav1dSettings settings;
        dav1d_default_settings(&settings);
        settings.n_threads = 1;
        settings.max_frame_delay = 1;
        Dav1dContext* c = nullptr;
        if (dav1d_open(&c, &settings) < 0) {
            state.SkipWithError("dav1d_open failed");
            return;
        }
        Dav1dData in;
        uint8_t* buffer = dav1d_data_create(&in, item.data.size());
        std::memcpy(buffer, item.data.data(), item.data.size());
        Dav1dPicture picture;
        std::memset(&picture, 0, sizeof(picture));
        int sent = dav1d_send_data(c, &in);
        int got = dav1d_get_picture(c, &picture);
        while (got == DAV1D_ERR(EAGAIN)) {
            if (in.sz) sent = dav1d_send_data(c, &in);
            got = dav1d_get_picture(c, &picture);
            if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) break;
        }
        if (got < 0) state.SkipWithError("dav1d decode failed");
        else dav1d_picture_unref(&picture);
        if (in.sz) dav1d_data_unref(&in);
        dav1d_close(&c);
    }
    dav1d_set_cpu_flags_mask(~0u);
    AvifBenchCounters(state, kind);
}
void BM_Av1Decode_Dav1dNoAsm(benchmark::State& state) { AvifBenchDav1d(state, 0); }
void BM_Av1Decode_Dav1dAsm(benchmark::State& state) { AvifBenchDav1d(state, ~0u); }

void BM_AvifToRgba_Velmor(benchmark::State& state) {
    const int kind = int(state.range(0));
    const AvifBenchBytes& file = AvifBenchFile(kind);
    for (auto _ : state) {
        VByteBuffer pixels;
        int32_t w = 0, h = 0;
        if (!VAvifFile::DecodeImage(file.data(), int32_t(file.size()), pixels, w, h))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels.Data());
    }
    AvifBenchCounters(state, kind);
}

void AvifBenchLibavif(benchmark::State& state, unsigned mask) {
    const int kind = int(state.range(0));
    dav1d_set_cpu_flags_mask(mask);
    const AvifBenchBytes& file = AvifBenchFile(kind);
    for (auto _ : state) {
        avifDecoder* decoder = avifDecoderCreate();
        decoder->codecChoice = AVIF_CODEC_CHOICE_DAV1D;
        decoder->maxThreads = 1;
        avifImage* image = avifImageCreateEmpty();
        avifRGBImage rgb;
        std::memset(&rgb, 0, sizeof(rgb));
        bool ok = avifDecoderReadMemory(decoder, image, file.data(), file.size()) == AVIF_RESULT_OK;
        if (ok) {
            avifRGBImageSetDefaults(&rgb, image);
            rgb.depth = 8;
            rgb.format = AVIF_RGB_FORMAT_RGBA;
            avifRGBImageAllocatePixels(&rgb);
            ok = avifImageYUVToRGB(image, &rgb) == AVIF_RESULT_OK;
            benchmark::DoNotOptimize(rgb.pixels);
            avifRGBImageFreePixels(&rgb);
        }
        if (!ok) state.SkipWithError("libavif decode failed");
        avifImageDestroy(image);
        avifDecoderDestroy(decoder);
    }
    dav1d_set_cpu_flags_mask(~0u);
    AvifBenchCounters(state, kind);
}
void BM_AvifToRgba_LibavifNoAsm(benchmark::State& state) { AvifBenchLibavif(state, 0); }
void BM_AvifToRgba_LibavifAsm(benchmark::State& state) { AvifBenchLibavif(state, ~0u); }

// Argument 0: 8-bit 4:2:0 photo; 1: 10-bit 4:4:4 photo; 2 and 3: the filtered 1080p frame at 8 and
// 10 bits.
BENCHMARK(BM_Av1Decode_Velmor)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Av1Decode_VelmorOneThread)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Av1Decode_Dav1dNoAsm)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Av1Decode_Dav1dAsm)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvifToRgba_Velmor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvifToRgba_LibavifNoAsm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvifToRgba_LibavifAsm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
