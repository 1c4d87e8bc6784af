// JPEG decoding of a 12-megapixel photo-like image, baseline and progressive: ours against
// libjpeg-turbo with the same output (accurate integer IDCT, no fancy upsampling, RGBA).
// Encoding at the tool box's quality 82 with 4:2:0 is timed too.
#include "File/Image/VJpegFile.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// 4000 x 3000 is 12000000 pixels: 36000000 bytes as RGB and 48000000 as RGBA.
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// The source picture for all cases, made once on first use. Slow sine gradients carry a fine
// texture, and the fixed seed makes it the same in every run.
const std::vector<uint8_t>& Rgb() {
    static std::vector<uint8_t> rgb = [] {
        std::vector<uint8_t> v(size_t(kWidth) * kHeight * 3);
        uint64_t s = 0x9e3779b97f4a7c15ull;
        for (int y = 0; y < kHeight; y++) {
            for (int x = 0; x < kWidth; x++) {
                s ^= s << 13;
                s ^= s >> 7;
                s ^= s << 17;
                double fx = double(x) / kWidth, fy = double(y) / kHeight;
                uint8_t* p = &v[(size_t(y) * kWidth + x) * 3];
                // Noise of 0 to 15, plus 20 in alternate cells of a 37 x 29 checkerboard. At x =
                // 40, y = 10 the cell indices are 1 and 0, their XOR is odd, and the 20 is added.
                int texture = int(s & 15) + (((x / 37) ^ (y / 29)) & 1) * 20;
                // The clamp keeps the value in the range the cast to uint8_t can hold. With these
                // constants red peaks at 110 + 90 + 35 = 235.
                p[0] = uint8_t(std::clamp(110 + 90 * std::sin(9 * fx + 4 * fy) + texture, 0.0, 255.0));
                p[1] = uint8_t(std::clamp(120 + 80 * std::cos(7 * fy - 5 * fx) + texture, 0.0, 255.0));
                p[2] = uint8_t(std::clamp(40 + 170 * fx * fy + texture / 2, 0.0, 255.0));
            }
        }
        return v;
    }();
    return rgb;
}

// Makes the quality 90 input file with libjpeg, so both decoders are timed on identical bytes.
std::vector<uint8_t> RefEncode(bool progressive) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error handler must be in place before jpeg_create_compress, which may already report
    // through it. The standard one exits the process on a fatal error, which is why the calls
    // below return nothing to check.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer itself and stores its address and length through these
    // pointers. They are final only after jpeg_finish_compress, and the caller must free the
    // memory.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Needs in_color_space to be set already, and resets the other parameters, so quality and
    // progression have to come after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, so the loop has no counter of its own.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(Rgb().data()) + size_t(c.next_scanline) * kWidth * 3;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(mem, mem + size);
    free(mem);
    jpeg_destroy_compress(&c);
    return out;
}

// Encodes each variant on first use and keeps it. The decode benchmarks fetch it before their
// loops, so the encoding is not timed.
const std::vector<uint8_t>& File(bool progressive) {
    static std::vector<uint8_t> files[2];
    std::vector<uint8_t>& f = files[progressive ? 1 : 0];
    if (f.empty()) f = RefEncode(progressive);
    return f;
}

// Decodes into a new buffer, as our decoder must (fresh memory costs page faults on both sides).
std::unique_ptr<uint8_t[]> RefDecode(const std::vector<uint8_t>& file) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), file.size());
    jpeg_read_header(&d, TRUE);
    // These settings must stand between jpeg_read_header, which fills in defaults, and
    // jpeg_start_decompress, which acts on them and sets the output size.
    d.dct_method = JDCT_ISLOW;
    d.do_fancy_upsampling = FALSE;
    // A libjpeg-turbo extension: four bytes per pixel with alpha at 255, hence the factor 4 in the
    // buffer size and row offset.
    d.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&d);
    // Plain new[] leaves the bytes uninitialised; a vector would first clear all 48000000 of them
    // and add that to the measured time.
    std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(d.output_width) * d.output_height * 4]);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.get() + size_t(d.output_scanline) * d.output_width * 4;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

void BM_JpegDecode_Reference(benchmark::State& state) {
    const std::vector<uint8_t>& file = File(state.range(0) != 0);
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> out = RefDecode(file);
        benchmark::DoNotOptimize(out.get());
    }
    // The int64_t comes first so that the whole product is 64-bit: at 48000000 bytes per image, 45
    // iterations already exceed a 32-bit int.
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
    state.SetLabel(state.range(0) ? "progressive" : "baseline");
}

void BM_JpegDecode_Velmor(benchmark::State& state) {
    const std::vector<uint8_t>& file = File(state.range(0) != 0);
    for (auto _ : state) {
        // A new object per iteration, so parsing is timed as well, just as RefDecode reads the
        // header each time.
        VJpegFile jpeg;
        VByteBuffer out;
        if (!jpeg.Parse(file.data(), int32_t(file.size())) || !jpeg.DecodeRgba(out)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.Data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
    state.SetLabel(state.range(0) ? "progressive" : "baseline");
}

void BM_JpegEncode_Reference(benchmark::State& state) {
    (void)Rgb();  // the test image is made before the clock starts
    // Setup, encoding and release all fall inside the loop, and libjpeg allocates a new output
    // buffer each time because mem starts as null.
    for (auto _ : state) {
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* mem = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &mem, &size);
        c.image_width = kWidth;
        c.image_height = kHeight;
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        c.dct_method = JDCT_ISLOW;
        jpeg_set_quality(&c, 82, TRUE);
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = const_cast<uint8_t*>(Rgb().data()) + size_t(c.next_scanline) * kWidth * 3;
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        free(mem);
        jpeg_destroy_compress(&c);
    }
    // Counted as three bytes per pixel in both encode cases, although ours reads RGBA, so equal
    // times give equal rates.
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}

void BM_JpegEncode_Velmor(benchmark::State& state) {
    static std::vector<uint8_t> rgba = [] {
        // Filled with 255 so that only the colours need copying and alpha stays opaque. Pixel 2
        // goes from bytes 6 to 8 of the RGB data to bytes 8 to 10 here.
        std::vector<uint8_t> v(size_t(kWidth) * kHeight * 4, 255);
        for (size_t i = 0; i < size_t(kWidth) * kHeight; i++) {
            for (int c = 0; c < 3; c++) v[i * 4 + c] = Rgb()[i * 3 + c];
        }
        return v;
    }();
    for (auto _ : state) {
        // The quality must match the 82 of the reference case for the two timings to be
        // comparable.
        VByteBuffer out = VJpegFile::EncodeRgba(rgba.data(), kWidth, kHeight, 82, 1);
        benchmark::DoNotOptimize(out.Data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}

}  // namespace

// Argument 0 decodes the baseline file and 1 the progressive one.
BENCHMARK(BM_JpegDecode_Reference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecode_Velmor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegEncode_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegEncode_Velmor)->Unit(benchmark::kMillisecond);
