// HPACK decoding: a connection's worth of browser-like request and response header lists, coded
// (with Huffman strings and the dynamic table) by the reference library's deflater, decoded in
// connection order by ours and by the reference inflater in the same run. Bytes per second.
#include "Net/Http/VHpack.h"

#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using BenchHeaderList = std::vector<std::pair<std::string, std::string>>;

// Both benchmarks build their input through here separately, and the fixed seed gives them the
// same lists. The values come from one generator in sequence, so adding or removing a token call
// changes the values drawn after it.
std::vector<BenchHeaderList> BenchHeaderLists() {
    std::mt19937 rng(7541);
    auto token = [&rng](size_t n) {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string s;
        // sizeof counts the terminating zero, so the index runs from 0 to 37 over the 38
        // characters and the zero is never picked.
        for (size_t i = 0; i < n; ++i) s += kChars[rng() % (sizeof kChars - 1)];
        return s;
    };
    const std::string agent =
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
    // Drawn once, outside the loop, so the 200 requests carry the same cookie, as they do the same
    // user agent. Repeated values like these are what the dynamic table can shorten to an index.
    const std::string cookie = "session=" + token(32) + "; theme=dark; consent=" + token(12);
    std::vector<BenchHeaderList> lists;
    for (int i = 0; i < 400; ++i) {
        // A new path for each list, such as a slash, 6 characters, a slash, 10 characters, .css?v=
        // and 8 more. It is drawn before the branch, so the responses advance the generator for it
        // too, although they don't send it.
        const std::string path =
            "/" + token(6) + "/" + token(10) + (rng() % 3 == 0 ? ".js" : ".css") + "?v=" + token(8);
        if (i % 2 == 0) {
            lists.push_back({{":method", "GET"},
                             {":scheme", "https"},
                             {":authority", "www.example.org"},
                             {":path", path},
                             {"user-agent", agent},
                             {"accept", "text/css,*/*;q=0.1"},
                             {"accept-language", "en-GB,en;q=0.9"},
                             {"accept-encoding", "gzip, deflate, br"},
                             {"referer", "https://www.example.org/" + token(12)},
                             {"cookie", cookie},
                             {"sec-fetch-dest", "style"},
                             {"sec-fetch-mode", "no-cors"},
                             {"if-none-match", "\"" + token(16) + "\""}});
        } else {
            // Responses have odd i, so the minute 10 + i % 50 runs from 11 to 59 and always has
            // two digits: i = 1 gives 11 and i = 399 gives 59. About one response in five is a
            // 304.
            lists.push_back({{":status", rng() % 5 == 0 ? "304" : "200"},
                             {"date", "Wed, 16 Dec 2026 03:" + std::to_string(10 + i % 50) + ":00 GMT"},
                             {"content-type", "text/css; charset=utf-8"},
                             {"content-length", std::to_string(1000 + rng() % 90000)},
                             {"cache-control", "public, max-age=31536000, immutable"},
                             {"etag", "\"" + token(16) + "\""},
                             {"last-modified", "Mon, 07 Dec 2026 11:00:00 GMT"},
                             {"server", "example"},
                             {"x-request-id", token(24)},
                             {"vary", "Accept-Encoding"}});
        }
    }
    return lists;
}

// One deflater codes the lists in sequence, and its dynamic table carries over from block to
// block. A block can therefore be decoded only after those before it, starting from an empty
// table. The result is empty if the deflater can't be created, and ends before the first list that
// fails to encode.
std::vector<std::vector<uint8_t>> BenchHeaderBlocks() {
    std::vector<std::vector<uint8_t>> blocks;
    nghttp2_hd_deflater* deflater = nullptr;
    // 4096 bytes is HTTP/2's default table size, which a decoder assumes until told otherwise.
    if (nghttp2_hd_deflate_new(&deflater, 4096) != 0) return blocks;
    for (const BenchHeaderList& list : BenchHeaderLists()) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : list) {
            // The entries point into the strings of list without copying them, so list has to
            // outlive the deflate call. The casts are there because nghttp2_nv has non-const
            // pointers. With no flag set, the deflater is free to put a field into the dynamic
            // table.
            nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                           value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        // The bound is the largest size the block could take; the resize below cuts it to the
        // bytes written.
        std::vector<uint8_t> block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()));
        const auto n = nghttp2_hd_deflate_hd(deflater, block.data(), block.size(), nva.data(), nva.size());
        if (n < 0) break;
        block.resize(size_t(n));
        blocks.push_back(std::move(block));
    }
    nghttp2_hd_deflate_del(deflater);
    return blocks;
}

// Counts the coded bytes, not the decoded header text, so both decoders are rated on the same
// input size.
int64_t BenchBlockBytes(const std::vector<std::vector<uint8_t>>& blocks) {
    int64_t total = 0;
    for (const auto& b : blocks) total += int64_t(b.size());
    return total;
}

void BM_HpackDecodeOurs(benchmark::State& state) {
    const std::vector<std::vector<uint8_t>> blocks = BenchHeaderBlocks();
    // Room for 64 fields, the same number as passed to the decoder below; the longest list, a
    // request, has 13.
    std::vector<VHpackField> fields(64);
    int64_t decoded = 0;
    for (auto _ : state) {
        // Each iteration replays the connection from its first block, which was coded against an
        // empty table. Entries left from the previous pass would make the dynamic indexes point at
        // the wrong fields.
        VHpackTable table;
        for (const auto& block : blocks) {
            int32_t count = 0;
            if (!VHpackDecodeBlock(table, block.data(), int32_t(block.size()), fields.data(), 64, &count)) {
                state.SkipWithError("block refused");
                return;
            }
            decoded += count;
        }
    }
    benchmark::DoNotOptimize(decoded);
    state.SetBytesProcessed(int64_t(state.iterations()) * BenchBlockBytes(blocks));
}
BENCHMARK(BM_HpackDecodeOurs)->Unit(benchmark::kMicrosecond);

void BM_HpackDecodeReference(benchmark::State& state) {
    const std::vector<std::vector<uint8_t>> blocks = BenchHeaderBlocks();
    int64_t decoded = 0;
    for (auto _ : state) {
        // A new inflater for each pass, for the same reason as the new table in the other
        // benchmark; creating and deleting it is part of the time.
        nghttp2_hd_inflater* inflater = nullptr;
        if (nghttp2_hd_inflate_new(&inflater) != 0) {
            state.SkipWithError("inflater");
            return;
        }
        for (const auto& block : blocks) {
            const uint8_t* in = block.data();
            size_t left = block.size();
            // The inflater returns after each field it emits, so one block takes several calls.
            // The last argument, 1, tells it that the input ends with this block.
            for (;;) {
                nghttp2_nv nv;
                int flags = 0;
                const auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
                if (used < 0) {
                    state.SkipWithError("block refused");
                    nghttp2_hd_inflate_del(inflater);
                    return;
                }
                in += used;
                left -= size_t(used);
                if (flags & NGHTTP2_HD_INFLATE_EMIT) ++decoded;
                // The final flag comes on a call that emits no field, once the input is used up.
                // nghttp2_hd_inflate_end_headers then readies the inflater for the next block and
                // leaves its dynamic table as it is.
                if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                    nghttp2_hd_inflate_end_headers(inflater);
                    break;
                }
                // Having no input left isn't enough to stop: after the last field is emitted, one
                // more call is needed to get the final flag. Only a call that brings neither a
                // field nor the flag ends the block here.
                if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) break;
            }
        }
        nghttp2_hd_inflate_del(inflater);
    }
    benchmark::DoNotOptimize(decoded);
    state.SetBytesProcessed(int64_t(state.iterations()) * BenchBlockBytes(blocks));
}
BENCHMARK(BM_HpackDecodeReference)->Unit(benchmark::kMicrosecond);

}  // namespace
