// Brotli decoding: ours against the reference decoder on the same streams.
#include "Data/Compress/VBrotli.h"

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// English-like text: words drawn with a skewed distribution, some capitalised, with punctuation
// and line breaks, so the encoder uses context modelling and the static dictionary.
std::vector<uint8_t> MakeText(size_t size) {
    static const char* kWords[] = {
        "the",         "of",     "and",        "to",        "in",       "a",      "is",    "that",   "for",
        "it",          "as",     "was",        "with",      "be",       "by",     "on",    "not",    "he",
        "this",        "are",    "or",         "his",       "from",     "at",     "which", "but",    "have",
        "an",          "had",    "they",       "you",       "were",     "their",  "one",   "all",    "we",
        "can",         "her",    "has",        "there",     "been",     "if",     "more",  "when",   "will",
        "would",       "who",    "so",         "no",        "document", "reader", "page",  "format", "window",
        "compression", "stream", "dictionary", "transform", "literal"};
    const size_t n = sizeof(kWords) / sizeof(kWords[0]);
    std::vector<uint8_t> out;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    while (out.size() < size) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        size_t r = (x >> 11) % (n * n);
        std::string w = kWords[r / n < 8 ? r % n : (r / n) % n];
        if ((x >> 3) % 11 == 0) w[0] = char(w[0] - 32);
        out.insert(out.end(), w.begin(), w.end());
        out.push_back((x >> 5) % 17 == 0 ? '\n' : (x >> 5) % 13 == 0 ? ',' : ' ');
    }
    out.resize(size);
    return out;
}

// Records of small integers with slowly changing fields, like a table of measurements.
std::vector<uint8_t> MakeBinary(size_t size) {
    std::vector<uint8_t> out;
    uint64_t x = 12345;
    uint32_t a = 0, b = 1000;
    while (out.size() < size) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        a += uint32_t(x % 5);
        b += uint32_t((x >> 8) % 3) - 1;
        const uint32_t rec[4] = {a, b, uint32_t(x >> 40) & 0xff, 0xCAFE0000u | (a & 0xff)};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(rec);
        out.insert(out.end(), p, p + sizeof rec);
    }
    out.resize(size);
    return out;
}

struct Case {
    std::vector<uint8_t> plain;
    std::vector<uint8_t> packed;
};

Case MakeCase(int which) {
    Case c;
    int quality = 11;
    if (which == 0) {
        c.plain = MakeText(1 << 20);
    } else if (which == 1) {
        c.plain = MakeText(1 << 20);
        quality = 5;
    } else {
        c.plain = MakeBinary(1 << 20);
        quality = 9;
    }
    c.packed.resize(BrotliEncoderMaxCompressedSize(c.plain.size()));
    size_t n = c.packed.size();
    if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, c.plain.size(), c.plain.data(), &n,
                               c.packed.data()))
        std::abort();
    c.packed.resize(n);
    return c;
}

const Case& GetCase(int which) {
    static const Case cases[3] = {MakeCase(0), MakeCase(1), MakeCase(2)};
    return cases[which];
}

void Label(benchmark::State& state, const Case& c) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.plain.size()));
    static const char* kNames[] = {"text q11", "text q5", "binary q9"};
    state.SetLabel(kNames[state.range(0)]);
}

void BM_Brotli_VBrotliDecompress(benchmark::State& state) {
    const Case& c = GetCase(int(state.range(0)));
    for (auto _ : state) {
        VByteBuffer out = VBrotliDecompress(c.packed.data(), int32_t(c.packed.size()), 0);
        if (out.Size() != c.plain.size()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.Data());
    }
    Label(state, c);
}

void BM_Brotli_ReferenceDecompress(benchmark::State& state) {
    const Case& c = GetCase(int(state.range(0)));
    std::vector<uint8_t> out(c.plain.size());
    for (auto _ : state) {
        size_t n = out.size();
        if (BrotliDecoderDecompress(c.packed.size(), c.packed.data(), &n, out.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS)
            state.SkipWithError("reference decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    Label(state, c);
}

BENCHMARK(BM_Brotli_VBrotliDecompress)->DenseRange(0, 2);
BENCHMARK(BM_Brotli_ReferenceDecompress)->DenseRange(0, 2);

}  // namespace
