// String formatting and byte search: VString::Format against glibc snprintf on PDF content lines,
// VFindBytes against glibc memmem.
#include "Base/String/VString.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Gives both MoveTo benchmarks the same 1024 values, since the seed is fixed. The size has to stay
// 1024 because the callers wrap their index with & 1023.
std::vector<double> Coordinates() {
    std::mt19937_64 rng(1);
    std::vector<double> v(1024);
    // The remainder is cast to signed before 10000 is taken off, as an unsigned subtraction would
    // wrap for small remainders. Values run from -10000 / 97 = -103.09 to 109999 / 97 = 1134.01,
    // so signs and digit counts vary.
    for (auto& x : v) x = double(int64_t(rng() % 120000) - 10000) / 97.0;
    return v;
}

void BM_Velmor_FormatMoveTo(benchmark::State& state) {
    const std::vector<double> c = Coordinates();
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the pair: at i = 1023 it takes c[1023] and c[0]. The string is created
        // and destroyed inside the loop, so both costs are timed.
        VString s = VString::Format("%.2f %.2f m\n", c[i & 1023], c[(i + 1) & 1023]);
        benchmark::DoNotOptimize(s.Data());
        ++i;
    }
}

void BM_Glibc_SnprintfMoveTo(benchmark::State& state) {
    const std::vector<double> c = Coordinates();
    size_t i = 0;
    char buf[128];
    for (auto _ : state) {
        const int n = std::snprintf(buf, sizeof(buf), "%.2f %.2f m\n", c[i & 1023], c[(i + 1) & 1023]);
        benchmark::DoNotOptimize(n);
        // Marks the buffer as used too, so that the formatted text counts as a result and not just
        // the length.
        benchmark::DoNotOptimize(buf);
        ++i;
    }
}

void BM_Velmor_FormatObjectHeader(benchmark::State& state) {
    int i = 1;
    for (auto _ : state) {
        // The number grows with the iterations, so later headers have more digits; the snprintf
        // case counts from 1 in the same way.
        VString s = VString::Format("%d 0 obj\n", i++);
        benchmark::DoNotOptimize(s.Data());
    }
}

void BM_Glibc_SnprintfObjectHeader(benchmark::State& state) {
    int i = 1;
    char buf[64];
    for (auto _ : state) {
        const int n = std::snprintf(buf, sizeof(buf), "%d 0 obj\n", i++);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}

// A 1 MiB text haystack with the needle only at its very end.
struct SearchInput {
    std::string haystack;
    std::string needle;
};

// needleLength must be from 1 to the haystack's 1 MiB, or the offset of the final copy wraps.
SearchInput MakeSearch(size_t needleLength) {
    std::mt19937_64 rng(3);
    SearchInput in;
    in.haystack.resize(1 << 20);
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz      \n0123456789";
    // The alphabet has no '/', with which the needle starts, so no earlier match can occur. The -
    // 1 leaves out the terminating NUL.
    for (auto& c : in.haystack) c = alphabet[rng() % (sizeof(alphabet) - 1)];
    // These 20 bytes are doubled until long enough, then cut: for 64 they grow 20, 40, 80 and are
    // trimmed to 64, while for 4 only "/Typ" remains.
    in.needle = "/Type /Pages /Kids [";
    while (in.needle.size() < needleLength) in.needle += in.needle;
    in.needle.resize(needleLength);
    std::memcpy(&in.haystack[in.haystack.size() - needleLength], in.needle.data(), needleLength);
    return in;
}

void BM_Velmor_FindBytes(benchmark::State& state) {
    const SearchInput in = MakeSearch(size_t(state.range(0)));
    for (auto _ : state) {
        const int64_t r = VFindBytes(in.haystack.data(), int64_t(in.haystack.size()), in.needle.data(),
                                     int64_t(in.needle.size()));
        benchmark::DoNotOptimize(r);
    }
    // The only match is at the end, so the whole haystack counts as searched in each iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.haystack.size()));
}

void BM_Glibc_Memmem(benchmark::State& state) {
    const SearchInput in = MakeSearch(size_t(state.range(0)));
    for (auto _ : state) {
        const void* r = memmem(in.haystack.data(), in.haystack.size(), in.needle.data(), in.needle.size());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.haystack.size()));
}

// Adversarial shapes: one letter repeated; the needle ends in another letter (hard for shift-based
// search), or starts and ends in the letter with others between (every position passes the
// first/last filter, so the Two-Way switch carries the search).
void BM_Velmor_FindBytesAdversarial(benchmark::State& state) {
    const std::string hay(1 << 20, 'a');
    // For length 8, shape 0 gives "aaaaaaab" and shape 1 "acccccca". Neither occurs in the
    // haystack, so the search ends without a match. Shape 1 needs a length of at least 2.
    const std::string needle = state.range(1) ? "a" + std::string(size_t(state.range(0)) - 2, 'c') + "a"
                                              : std::string(size_t(state.range(0)) - 1, 'a') + "b";
    for (auto _ : state) {
        const int64_t r = VFindBytes(hay.data(), int64_t(hay.size()), needle.data(), int64_t(needle.size()));
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(hay.size()));
}

void BM_Glibc_MemmemAdversarial(benchmark::State& state) {
    const std::string hay(1 << 20, 'a');
    // Must build the same needle as the VFindBytes case, or the two timings are not comparable.
    const std::string needle = state.range(1) ? "a" + std::string(size_t(state.range(0)) - 2, 'c') + "a"
                                              : std::string(size_t(state.range(0)) - 1, 'a') + "b";
    for (auto _ : state) {
        const void* r = memmem(hay.data(), hay.size(), needle.data(), needle.size());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(hay.size()));
}

}  // namespace

BENCHMARK(BM_Velmor_FormatMoveTo);
BENCHMARK(BM_Glibc_SnprintfMoveTo);
BENCHMARK(BM_Velmor_FormatObjectHeader);
BENCHMARK(BM_Glibc_SnprintfObjectHeader);
BENCHMARK(BM_Velmor_FindBytes)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_Glibc_Memmem)->Arg(4)->Arg(16)->Arg(64);
// Each pair is the needle length, then the shape: 0 ends in another letter, 1 has others in the
// middle.
BENCHMARK(BM_Velmor_FindBytesAdversarial)->Args({8, 0})->Args({64, 0})->Args({8, 1})->Args({64, 1});
BENCHMARK(BM_Glibc_MemmemAdversarial)->Args({8, 0})->Args({64, 0})->Args({8, 1})->Args({64, 1});
