// QOI decoding and encoding of a 512 x 512 RGBA picture with flat areas, gradients and noise: ours
// against the reference single-header codec.
#include "File/Image/VQoiFile.h"

#include <benchmark/benchmark.h>

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kSide = 512;

struct Picture {
    std::vector<uint8_t> rgba = std::vector<uint8_t>(size_t(kSide) * kSide * 4);
    std::vector<uint8_t> stream;
    Picture() {
        uint32_t x = 2024;
        auto next = [&] { return uint8_t((x = x * 1103515245u + 12345u) >> 24); };
        for (int y = 0; y < kSide; ++y) {
            for (int c = 0; c < kSide; ++c) {
                uint8_t* p = &rgba[(size_t(y) * kSide + c) * 4];
                const bool noisy = (c / 32 + y / 32) % 4 == 0;
                const bool flat = (c / 32 + y / 32) % 4 == 1;
                p[0] = noisy ? next() : flat ? 200 : uint8_t(c);
                p[1] = noisy ? next() : flat ? 30 : uint8_t(y);
                p[2] = noisy ? next() : flat ? 90 : uint8_t(c + y);
                p[3] = flat ? 255 : uint8_t(255 - (c & 7));
            }
        }
        qoi_desc d{kSide, kSide, 4, 0};
        int len = 0;
        void* s = qoi_encode(rgba.data(), &d, &len);
        stream.assign(static_cast<uint8_t*>(s), static_cast<uint8_t*>(s) + len);
        free(s);
    }
};

const Picture& Shared() {
    static const Picture p;
    return p;
}

void QoiDecodeOurs(benchmark::State& state) {
    const Picture& p = Shared();
    for (auto _ : state) {
        VByteBuffer out = VQoiFile::DecodeBytes(p.stream.data(), int32_t(p.stream.size()), nullptr);
        if (out.IsEmpty()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.Data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.rgba.size()));
}

void QoiDecodeReference(benchmark::State& state) {
    const Picture& p = Shared();
    for (auto _ : state) {
        qoi_desc d{};
        void* out = qoi_decode(p.stream.data(), int(p.stream.size()), &d, 4);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.rgba.size()));
}

void QoiEncodeOurs(benchmark::State& state) {
    const Picture& p = Shared();
    for (auto _ : state) {
        VByteBuffer out = VQoiFile::EncodeRgba(p.rgba.data(), kSide, kSide, 4, 0);
        benchmark::DoNotOptimize(out.Data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.rgba.size()));
}

void QoiEncodeReference(benchmark::State& state) {
    const Picture& p = Shared();
    for (auto _ : state) {
        qoi_desc d{kSide, kSide, 4, 0};
        int len = 0;
        void* out = qoi_encode(p.rgba.data(), &d, &len);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.rgba.size()));
}

}  // namespace

BENCHMARK(QoiDecodeOurs);
BENCHMARK(QoiDecodeReference);
BENCHMARK(QoiEncodeOurs);
BENCHMARK(QoiEncodeReference);
