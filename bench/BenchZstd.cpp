// Zstandard decoding: ours against the reference library's one-shot decoder on the same frames.
#include "Data/Compress/VZstd.h"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Text-like input: words from a small vocabulary with numbers and occasional noise.
std::vector<uint8_t> MakeInput(size_t n) {
    static const char* kWords[] = {
        "the ",   "reader ", "page ", "document ", "of ",  "and ",   "stream ", "obj ", "font ", "\n",
        "glyph ", "<p>",     "</p>",  "width=",    "0.5 ", "image ", "endobj ", "Tj ",  "BT ",   "ET "};
    std::vector<uint8_t> out;
    out.reserve(n);
    // The seed is fixed, so every run decodes the same bytes, and nonzero, because a xorshift
    // state of zero would stay zero.
    uint64_t s = 88172645463325252ull;
    auto next = [&s]() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    while (out.size() < n) {
        // One draw picks the kind of piece, and the noise test comes first: 671 = 61 * 11 divides
        // by both and gives 16 noise bytes, 22 gives the number "22 ", and 23 gives the word at 23
        // % 20 = 3, "document ".
        const uint64_t r = next();
        if (r % 61 == 0) {
            for (int i = 0; i < 16; ++i) out.push_back(uint8_t(next()));
        } else if (r % 11 == 0) {
            const std::string num = std::to_string(r % 10000) + " ";
            out.insert(out.end(), num.begin(), num.end());
        } else {
            const char* w = kWords[r % (sizeof kWords / sizeof *kWords)];
            out.insert(out.end(), w, w + std::strlen(w));
        }
    }
    // The last piece may run past n, by up to 15 bytes for noise, so the tail is cut to the exact
    // size.
    out.resize(n);
    return out;
}

const std::vector<uint8_t>& Input() {
    static const std::vector<uint8_t> input = MakeInput(8 << 20);
    return input;
}

// Compresses the shared input on the first request for a level and keeps the frame, so callers
// fetch it before their timed loop. The level is also the array index and must stay within 0 to
// 19.
const std::vector<uint8_t>& Frame(int level) {
    static std::vector<uint8_t> frames[20];
    std::vector<uint8_t>& f = frames[level];
    if (f.empty()) {
        // Room for the worst case first, then a cut to the size the compressor returned.
        f.resize(ZSTD_compressBound(Input().size()));
        f.resize(ZSTD_compress(f.data(), f.size(), Input().data(), Input().size(), level));
    }
    return f;
}

void BM_Zstd_Reference(benchmark::State& state) {
    const std::vector<uint8_t>& frame = Frame(int(state.range(0)));
    // Allocated and zeroed once before timing, so the loop reuses memory that is already mapped.
    std::vector<uint8_t> out(Input().size());
    for (auto _ : state) {
        const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Input().size()));
}

// The reference as a caller would use it for a result of its own: a new output block per call.
void BM_Zstd_ReferenceNewBuffer(benchmark::State& state) {
    const std::vector<uint8_t>& frame = Frame(int(state.range(0)));
    for (auto _ : state) {
        // The one-shot compressor records the content size in the frame header, which gives the
        // exact allocation here.
        const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
        uint8_t* out = static_cast<uint8_t*>(std::malloc(size_t(size)));
        const size_t n = ZSTD_decompress(out, size_t(size), frame.data(), frame.size());
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(n);
        std::free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Input().size()));
}

void BM_Zstd_Velmor(benchmark::State& state) {
    const std::vector<uint8_t>& frame = Frame(int(state.range(0)));
    for (auto _ : state) {
        VByteBuffer out = VZstdDecompress(frame.data(), int32_t(frame.size()), 0);
        // A wrong size marks the run as failed, so a refused frame can't pass for a fast decode.
        if (out.Size() != Input().size()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.Data());
    }
    // Throughput counts decompressed bytes, which keeps levels with different frame sizes
    // comparable.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Input().size()));
}

}  // namespace

BENCHMARK(BM_Zstd_Reference)->Arg(1)->Arg(3)->Arg(19)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zstd_ReferenceNewBuffer)->Arg(1)->Arg(3)->Arg(19)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zstd_Velmor)->Arg(1)->Arg(3)->Arg(19)->Unit(benchmark::kMillisecond);
