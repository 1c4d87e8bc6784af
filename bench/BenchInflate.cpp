// Inflate against zlib and libdeflate on text, page content streams and PNG image data (zlib
// framing, Adler-32 included), on many small streams of a few KiB each, and deflate level 6
// against zlib's compress2 (time and size).
#include "Data/Compress/VDeflate.h"
#include "Data/Compress/VInflate.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One xorshift step on the caller's state. The fixed seeds below make each run build the same
// corpora. The state must not be 0, because zero maps to itself and would repeat for ever.
uint64_t Next(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Builds exactly n bytes of words drawn at random from a small list, so the result has many
// repeated strings for the compressor to find.
Bytes MakeText(size_t n) {
    static const char* const kWords[] = {"the",      "of",      "and",         "stream", "page",   "object",
                                         "reader",   "font",    "compression", "a",      "to",     "in",
                                         "document", "image",   "table",       "data",   "is",     "for",
                                         "with",     "literal", "distance",    "window", "Orvane", "text"};
    uint64_t s = 0x9E3779B97F4A7C15ull;
    std::string out;
    while (out.size() < n) {
        // The 24 must equal the number of entries in kWords.
        out += kWords[Next(s) % 24];
        // Four low bits of zero, about one word in 16, end the line, and only then a second draw
        // chooses between full stop and comma. Other words are followed by a space.
        out += (Next(s) & 15) == 0 ? (Next(s) & 1 ? ".\n" : ",\n") : " ";
    }
    // The last word may run past n, so the tail is cut to make the size exact.
    out.resize(n);
    return Bytes(out.begin(), out.end());
}

// Builds n bytes of PDF drawing operators, mixing text, lines, images and filled boxes with random
// coordinates: fixed operator text around digits that change.
Bytes MakeContent(size_t n) {
    uint64_t s = 12345;
    std::string out;
    while (out.size() < n) {
        const int x = int(Next(s) % 600), y = int(Next(s) % 800);
        switch (Next(s) % 4) {
        case 0:
            out += "BT /F1 11 Tf " + std::to_string(x) + " " + std::to_string(y) +
                   " Td (Some words on the page) Tj ET\n";
            break;
        case 1:
            // With x = 120 and y = 345 this appends "120.45 345 m 345 120 l S".
            out += std::to_string(x) + "." + std::to_string(y % 100) + " " + std::to_string(y) + " m " +
                   std::to_string(y) + " " + std::to_string(x) + " l S\n";
            break;
        case 2:
            out += "q 0.5 0 0 0.5 " + std::to_string(x) + " " + std::to_string(y) + " cm /Im3 Do Q\n";
            break;
        default:
            // With x = 123 and y = 457 this appends "0.3 0.7 0 rg 123 457 40 12 re f".
            out += "0." + std::to_string(x % 10) + " 0." + std::to_string(y % 10) + " 0 rg " +
                   std::to_string(x) + " " + std::to_string(y) + " 40 12 re f\n";
            break;
        }
    }
    out.resize(n);
    return Bytes(out.begin(), out.end());
}

// Sub-filtered RGB rows of a photo-like image (smooth gradients with noise), as a PNG holds them.
Bytes MakeImage(size_t width, size_t height) {
    uint64_t s = 777;
    Bytes out;
    Bytes prev(width * 3, 0);
    for (size_t y = 0; y < height; ++y) {
        // PNG puts a filter type before each row, and 1 is Sub. A 1200-pixel row therefore takes
        // 3601 bytes, and 1000 rows take 3601000.
        out.push_back(1);
        Bytes row(width * 3);
        for (size_t x = 0; x < width; ++x) {
            // From -2 to 2, drawn once per pixel and shared by red and green; blue gets none.
            const int noise = int(Next(s) % 5) - 2;
            // The sums are unsigned and the cast keeps them modulo 256, so values wrap instead of
            // saturating. At x = 1199, y = 999 without noise, 399 + 199 = 598 becomes 86, and at
            // the origin a noise of -2 gives 254.
            row[x * 3] = uint8_t(x / 3 + y / 5 + noise);
            row[x * 3 + 1] = uint8_t(128 + (x * y) / 4000 + noise);
            row[x * 3 + 2] = uint8_t(200 - y / 4 + (x % 16 == 0 ? 30 : 0));
        }
        // Sub stores the difference from the same channel of the pixel to the left, three bytes
        // back, modulo 256: 10 after 12 is stored as 254. The first pixel has no left neighbour
        // and is taken against 0.
        for (size_t i = 0; i < row.size(); ++i) out.push_back(uint8_t(row[i] - (i >= 3 ? row[i - 3] : 0)));
        prev = row;
    }
    return out;
}

// The first call builds all three corpora, whichever is asked for. 0 is text, 1 is content and
// other values give the image; Label's names follow the same order.
const Bytes& Corpus(int which) {
    static const Bytes text = MakeText(4 << 20);
    static const Bytes content = MakeContent(4 << 20);
    static const Bytes image = MakeImage(1200, 1000);
    return which == 0 ? text : which == 1 ? content : image;
}

// Compresses a corpus on first use and keeps it, so every decoder gets the same zlib stream. The
// benchmarks call this before their loops, which keeps the compression out of the timing.
const Bytes& Compressed(int which) {
    static Bytes streams[3];
    Bytes& z = streams[which];
    if (z.empty()) {
        const Bytes& in = Corpus(which);
        // n goes in as the capacity, here the worst case, and comes back as the bytes written; the
        // second resize cuts the buffer to that.
        uLongf n = compressBound(uLong(in.size()));
        z.resize(n);
        compress2(z.data(), &n, in.data(), uLong(in.size()), 6);
        z.resize(n);
    }
    return z;
}

// Rates count uncompressed bytes, for inflate and deflate alike, so they can be compared across
// libraries whatever the compressed size.
void Label(benchmark::State& state) {
    static const char* const kNames[] = {"text", "content", "image"};
    state.SetLabel(kNames[state.range(0)]);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Corpus(int(state.range(0))).size()));
}

void BM_Inflate_Velmor(benchmark::State& state) {
    const Bytes& z = Compressed(int(state.range(0)));
    for (auto _ : state) {
        // The result is a new buffer in each iteration, whereas the zlib and libdeflate cases
        // write into one made before the loop.
        VByteBuffer out = VZlibDecompress(z.data(), int32_t(z.size()), 0);
        benchmark::DoNotOptimize(out.Data());
        if (out.Size() != Corpus(int(state.range(0))).size()) state.SkipWithError("wrong size");
    }
    Label(state);
}

void BM_Inflate_Zlib(benchmark::State& state) {
    const Bytes& z = Compressed(int(state.range(0)));
    Bytes out(Corpus(int(state.range(0))).size());
    for (auto _ : state) {
        // uncompress overwrites n with the size it produced, so the capacity must be set again for
        // each call.
        uLongf n = uLongf(out.size());
        if (uncompress(out.data(), &n, z.data(), uLong(z.size())) != Z_OK) state.SkipWithError("zlib failed");
        benchmark::DoNotOptimize(out.data());
    }
    Label(state);
}

void BM_Inflate_Libdeflate(benchmark::State& state) {
    const Bytes& z = Compressed(int(state.range(0)));
    Bytes out(Corpus(int(state.range(0))).size());
    // One decompressor serves all iterations; its allocation is not timed.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        size_t n = 0;
        if (libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &n) !=
            LIBDEFLATE_SUCCESS)
            state.SkipWithError("libdeflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    Label(state);
}

// The range arguments 0, 1 and 2 select text, content and image.
BENCHMARK(BM_Inflate_Velmor)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate_Zlib)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate_Libdeflate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Many small streams, as a PDF holds them (page contents, object streams, font programs of a few
// KiB): each one has its own dynamic code, so setting up the tables weighs as much as decoding.
struct SmallSet {
    std::vector<Bytes> streams;
    size_t inflatedSize = 0;  // of all streams together
};

// Cuts 128 chunks from the two large corpora and compresses each one separately, so each has its
// own zlib header and checksum.
const SmallSet& SmallStreams() {
    static const SmallSet set = [] {
        SmallSet v;
        const Bytes& content = Corpus(1);
        const Bytes& text = Corpus(0);
        for (size_t i = 0; i < 128; ++i) {
            // Every fourth chunk is text: 32 of them, against 96 of content.
            const Bytes& from = i % 4 == 3 ? text : content;
            // Sizes spread over 1024 to 13311 bytes. For i = 13, 12701 % 12288 = 413 gives 1437.
            const size_t size = 1024 + (i * 977) % 12288;
            // Chunks start 16384 bytes apart, more than the largest size, so they never overlap.
            // The last starts at 2080768, well inside the 4 MiB corpora.
            const Bytes chunk(from.begin() + long(i * 16384), from.begin() + long(i * 16384 + size));
            uLongf n = compressBound(uLong(chunk.size()));
            Bytes z(n);
            compress2(z.data(), &n, chunk.data(), uLong(chunk.size()), 6);
            z.resize(n);
            v.streams.push_back(z);
            v.inflatedSize += size;
        }
        return v;
    }();
    return set;
}

void BM_InflateSmall_Velmor(benchmark::State& state) {
    for (auto _ : state) {
        size_t total = 0;
        for (const Bytes& z : SmallStreams().streams)
            total += VZlibDecompress(z.data(), int32_t(z.size()), 0).Size();
        // One comparison covers the whole set, since inflatedSize is the sum of the chunk sizes.
        if (total != SmallStreams().inflatedSize) state.SkipWithError("wrong size");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SmallStreams().inflatedSize));
}

void BM_InflateSmall_Zlib(benchmark::State& state) {
    // Large enough for each stream, as the largest chunk inflates to 13311 bytes. A larger size
    // formula in SmallStreams needs a larger buffer here and in the libdeflate case.
    Bytes out(16384);
    for (auto _ : state) {
        for (const Bytes& z : SmallStreams().streams) {
            // Reset per stream, because the previous call left its own output size in n.
            uLongf n = uLongf(out.size());
            if (uncompress(out.data(), &n, z.data(), uLong(z.size())) != Z_OK)
                state.SkipWithError("zlib failed");
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SmallStreams().inflatedSize));
}

void BM_InflateSmall_Libdeflate(benchmark::State& state) {
    Bytes out(16384);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        for (const Bytes& z : SmallStreams().streams) {
            size_t n = 0;
            if (libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &n) !=
                LIBDEFLATE_SUCCESS)
                state.SkipWithError("libdeflate failed");
            benchmark::DoNotOptimize(out.data());
        }
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SmallStreams().inflatedSize));
}

BENCHMARK(BM_InflateSmall_Velmor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InflateSmall_Zlib)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InflateSmall_Libdeflate)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

void BM_Deflate6_Velmor(benchmark::State& state) {
    const Bytes& in = Corpus(int(state.range(0)));
    // Declared outside the loop because the ratio is worked out from the last iteration's size.
    size_t size = 0;
    for (auto _ : state) {
        VByteBuffer out = VZlibCompress(in.data(), int32_t(in.size()));
        size = out.Size();
        benchmark::DoNotOptimize(out.Data());
    }
    Label(state);
    // Input over output, so higher means smaller files: 4194304 bytes packed into 1048576 would
    // report 4.
    state.counters["ratio"] = double(in.size()) / double(size);
}

void BM_Deflate6_Zlib(benchmark::State& state) {
    const Bytes& in = Corpus(int(state.range(0)));
    Bytes out(compressBound(uLong(in.size())));
    uLongf size = 0;
    for (auto _ : state) {
        // compress2 reads this as the capacity and replaces it with the compressed size, so it is
        // restored before each call.
        size = uLongf(out.size());
        compress2(out.data(), &size, in.data(), uLong(in.size()), 6);
        benchmark::DoNotOptimize(out.data());
    }
    Label(state);
    state.counters["ratio"] = double(in.size()) / double(size);
}

BENCHMARK(BM_Deflate6_Velmor)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deflate6_Zlib)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
