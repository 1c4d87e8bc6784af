// PNG decode to RGBA8 and encode from RGBA8 of a 2000 x 3000 rendered page (white paper, lines of
// text, a photo-like block and a flat chart), ours against libpng with matching settings (zlib
// level 6, adaptive filters). The encoded size is reported as a counter.
#include "File/Image/VPngFile.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kWidth = 2000, kHeight = 3000;

uint64_t Next(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

const Bytes& Page() {
    static const Bytes page = [] {
        Bytes p(size_t(kWidth) * kHeight * 4, 255);
        uint64_t s = 77;
        // Text lines: short dark runs of glyph-like strokes with anti-aliased edges.
        for (uint32_t line = 0; line < 120; ++line) {
            const uint32_t y0 = 150 + line * 18;
            if (y0 + 12 >= 1500) break;
            uint32_t x = 150;
            while (x < 1850) {
                const uint32_t word = 20 + uint32_t(Next(s) % 60);
                for (uint32_t y = y0; y < y0 + 12; ++y)
                    for (uint32_t i = x; i < x + word && i < 1850; ++i)
                        if ((Next(s) & 3) == 0) {
                            uint8_t* px = &p[(size_t(y) * kWidth + i) * 4];
                            px[0] = px[1] = px[2] = uint8_t(Next(s) % 96);
                        }
                x += word + 8;
            }
        }
        // A photo-like block: smooth gradients with a little noise.
        for (uint32_t y = 1600; y < 2400; ++y)
            for (uint32_t x = 200; x < 1800; ++x) {
                uint8_t* px = &p[(size_t(y) * kWidth + x) * 4];
                const double v = std::sin(x * 0.01) * std::cos(y * 0.013);
                px[0] = uint8_t(128 + 100 * v + (Next(s) & 7));
                px[1] = uint8_t(90 + 60 * std::sin((x + y) * 0.005) + (Next(s) & 7));
                px[2] = uint8_t(160 - 80 * v);
            }
        // A flat chart with a translucent overlay.
        for (uint32_t y = 2500; y < 2900; ++y)
            for (uint32_t x = 200; x < 1800; ++x) {
                uint8_t* px = &p[(size_t(y) * kWidth + x) * 4];
                const uint32_t bar = (x - 200) / 100;
                if (2900 - y < 40 + bar * 20) {
                    px[0] = uint8_t(bar * 15);
                    px[1] = 120;
                    px[2] = uint8_t(255 - bar * 15);
                    px[3] = 200;
                }
            }
        return p;
    }();
    return page;
}

void WriteFn(png_structp p, png_bytep data, size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(p));
    out->insert(out->end(), data, data + n);
}
void FlushFn(png_structp) {}

Bytes LibpngEncode(const Bytes& rgba) {
    Bytes out;
    out.reserve(rgba.size() / 4);
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_write_struct(&p, &info);
        return {};
    }
    png_set_write_fn(p, &out, WriteFn, FlushFn);
    png_set_compression_level(p, 6);
    png_set_filter(p, 0, PNG_ALL_FILTERS);
    png_set_IHDR(p, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(p, info);
    for (uint32_t y = 0; y < kHeight; ++y) png_write_row(p, rgba.data() + size_t(y) * kWidth * 4);
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
}

struct Reader {
    const Bytes* data;
    size_t pos;
};

void ReadFn(png_structp p, png_bytep out, size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(p));
    if (r->pos + n > r->data->size()) png_error(p, "short");
    std::memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}

bool LibpngDecode(const Bytes& file, Bytes& rgba) {
    Reader reader{&file, 0};
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_read_struct(&p, &info, nullptr);
        return false;
    }
    png_set_read_fn(p, &reader, ReadFn);
    png_read_info(p, info);
    png_set_expand(p);
    png_set_strip_16(p);
    png_set_gray_to_rgb(p);
    png_set_add_alpha(p, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(p, info);
    const uint32_t w = png_get_image_width(p, info), h = png_get_image_height(p, info);
    rgba.resize(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) png_read_row(p, rgba.data() + size_t(y) * w * 4, nullptr);
    png_read_end(p, nullptr);
    png_destroy_read_struct(&p, &info, nullptr);
    return true;
}

const Bytes& PageFile() {
    static const Bytes file = LibpngEncode(Page());
    return file;
}

void BM_PngDecode_Velmor(benchmark::State& state) {
    const Bytes& file = PageFile();
    for (auto _ : state) {
        VPngFile png;
        if (!png.Parse(file.data(), int32_t(file.size()))) state.SkipWithError("parse failed");
        VByteBuffer rgba = png.ToRgba();
        if (rgba.Size() != Page().size()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(rgba.Data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Page().size()));
}

void BM_PngDecode_Libpng(benchmark::State& state) {
    const Bytes& file = PageFile();
    for (auto _ : state) {
        Bytes rgba;  // a new image per decode, as ours returns
        if (!LibpngDecode(file, rgba)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(rgba.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Page().size()));
}

void BM_PngEncode_Velmor(benchmark::State& state) {
    const VByteBuffer pixels = VByteBuffer::FromBytes(Page().data(), uint32_t(Page().size()));
    size_t size = 0;
    for (auto _ : state) {
        VPngFile png;
        if (!png.SetPixels(kWidth, kHeight, 6, 8, pixels)) state.SkipWithError("encode failed");
        VByteBuffer file = png.Serialize();
        size = file.Size();
        benchmark::DoNotOptimize(file.Data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Page().size()));
    state.counters["bytes"] = double(size);
}

void BM_PngEncode_Libpng(benchmark::State& state) {
    size_t size = 0;
    for (auto _ : state) {
        Bytes file = LibpngEncode(Page());
        size = file.size();
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Page().size()));
    state.counters["bytes"] = double(size);
}

}  // namespace

BENCHMARK(BM_PngDecode_Velmor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecode_Libpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngEncode_Velmor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngEncode_Libpng)->Unit(benchmark::kMillisecond);
