// Brotli decoder: streams made by the reference encoder (and the command-line tool) decode to
// what the reference decoder gives; hand-made streams pin the edge cases, the output limit, the
// failure paths and the few places where we deliberately differ from the reference decoder.
#include "Data/Compress/VBrotli.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Result shape shared by both decoders so that tests can compare them field by field. The two fill
// in `ok` differently: the reference reports its own status, while ours is judged by whether any
// bytes came back.
struct Decoded {
    bool ok = false;
    Bytes out;
};

// Ours: an empty buffer is failure (or an empty stream; the cases below avoid relying on that).
Decoded DecodeBrotli(const Bytes& in, int64_t limit = 0) {
    // A limit of 0, the default here, asks for no limit on the output; the output limit test pins
    // that meaning.
    VByteBuffer b = VBrotliDecompress(in.data(), int32_t(in.size()), limit);
    Decoded d;
    // The decoder signals failure through an empty buffer, so a stream that properly decodes to
    // nothing also gives ok = false. Tests that compare through this helper need non-empty plain
    // data, and the hand-made case with empty output has to skip the ok check.
    d.ok = !b.IsEmpty();
    d.out.assign(b.Data(), b.Data() + b.Size());
    return d;
}

// The reference decoder, streaming so that the output size need not be known; bytes after the
// end of the stream are ignored, as in our decoder.
Decoded BrotliReference(const Bytes& in) {
    Decoded d;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t availableIn = in.size();
    const uint8_t* next = in.data();
    static std::vector<uint8_t> chunk(1 << 16);  // test thread only
    for (;;) {
        // The same 64 KiB chunk is offered afresh on each turn. The library moves `out` forward as
        // it writes, so the bytes from chunk.data() up to `out` are what this turn produced.
        size_t availableOut = chunk.size();
        uint8_t* out = chunk.data();
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(st, &availableIn, &next, &availableOut, &out, nullptr);
        d.out.insert(d.out.end(), chunk.data(), out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            d.ok = true;
            break;
        }
        // All the input is handed over at the start, so a request for more input means the stream
        // is cut short and counts as failure, like a decoding error. The 64 MiB cap stops a
        // damaged stream that keeps expanding; passing it leaves ok false as well.
        if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || d.out.size() > (64u << 20)) break;
    }
    BrotliDecoderDestroyInstance(st);
    // A failed decode may already have produced some bytes. Dropping them makes failure look the
    // same as in our decoder, which returns nothing.
    if (!d.ok) d.out.clear();
    return d;
}

// The encoder allocates and zeroes large tables for every stream; under the sanitizer's allocator
// each of those is fresh memory, so blocks are kept for reuse across streams (test thread only).
struct BlockCache {
    // Blocks now waiting for reuse, as pairs of usable capacity and the address malloc returned. A
    // block in use by the encoder is not listed, so the destructor frees just those that were
    // given back; the encoder must be destroyed before the cache.
    std::vector<std::pair<size_t, void*>> free;
    ~BlockCache() {
        for (auto& b : free) std::free(b.second);
    }
    // Allocation callback for the encoder. It takes the first cached block that fits and falls
    // back to malloc. A reused block keeps its old contents, which is no less than malloc
    // promises.
    static void* Alloc(void* opaque, size_t size) {
        auto* cache = static_cast<BlockCache*>(opaque);
        for (size_t i = 0; i < cache->free.size(); ++i) {
            // The upper bound keeps a small request from using up a large table. A request for
            // 1000 bytes accepts a cached block of 1000 to 6096 bytes; a bigger one stays in the
            // list for a caller that needs it.
            if (cache->free[i].first >= size && cache->free[i].first <= 2 * size + 4096) {
                void* p = cache->free[i].second;
                // The entry has to leave the list before the block is handed out, or the next
                // request could receive the same memory.
                cache->free.erase(cache->free.begin() + long(i));
                return static_cast<size_t*>(p) + 2;
            }
        }
        // Two size_t words are put in front of the block and the caller gets the address after
        // them. The first holds the capacity, which Free needs because the callback is given no
        // size. Using two words rather than one keeps the 16-byte alignment of malloc on 64-bit
        // targets.
        auto* p = static_cast<size_t*>(std::malloc(size + 2 * sizeof(size_t)));
        if (!p) return nullptr;
        p[0] = size;
        return p + 2;
    }
    static void Free(void* opaque, void* block) {
        if (!block) return;
        // Steps back over the two header words. p[0] is still the capacity of the first allocation
        // even if the block has since served a smaller request, so repeated reuse does not shrink
        // it.
        auto* p = static_cast<size_t*>(block) - 2;
        static_cast<BlockCache*>(opaque)->free.push_back({p[0], p});
    }
};

// Compresses the whole input in one call. The checks are EXPECT rather than ASSERT because gtest's
// ASSERT macros need a function returning void, and this one returns the stream.
Bytes Encode(const Bytes& in, int quality, int window, BrotliEncoderMode mode = BROTLI_MODE_GENERIC) {
    static BlockCache cache;
    BrotliEncoderState* st = BrotliEncoderCreateInstance(&BlockCache::Alloc, &BlockCache::Free, &cache);
    EXPECT_TRUE(BrotliEncoderSetParameter(st, BROTLI_PARAM_QUALITY, uint32_t(quality)));
    EXPECT_TRUE(BrotliEncoderSetParameter(st, BROTLI_PARAM_LGWIN, uint32_t(window)));
    EXPECT_TRUE(BrotliEncoderSetParameter(st, BROTLI_PARAM_MODE, uint32_t(mode)));
    EXPECT_TRUE(BrotliEncoderSetParameter(st, BROTLI_PARAM_SIZE_HINT, uint32_t(in.size())));
    // Room for the worst case, so a single FINISH call can complete. The IsFinished check below
    // would catch output that did not fit.
    Bytes out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
    size_t availableIn = in.size(), availableOut = out.size();
    const uint8_t* next = in.data();
    uint8_t* dst = out.data();
    EXPECT_TRUE(BrotliEncoderCompressStream(st, BROTLI_OPERATION_FINISH, &availableIn, &next, &availableOut,
                                            &dst, nullptr));
    EXPECT_TRUE(BrotliEncoderIsFinished(st));
    BrotliEncoderDestroyInstance(st);
    // availableOut now holds the number of unused bytes at the end. Subtracting it from the full
    // size leaves the length of the stream.
    out.resize(out.size() - availableOut);
    return out;
}

// English-like text that the encoder codes with context modelling and dictionary references.
Bytes MakeText(size_t size, uint64_t seed) {
    static const char* kWords[] = {"the",
                                   "of",
                                   "and",
                                   "to",
                                   "in",
                                   "a",
                                   "is",
                                   "that",
                                   "for",
                                   "it",
                                   "as",
                                   "was",
                                   "with",
                                   "be",
                                   "by",
                                   "on",
                                   "not",
                                   "this",
                                   "are",
                                   "from",
                                   "at",
                                   "which",
                                   "document",
                                   "reader",
                                   "page",
                                   "window",
                                   "Compression",
                                   "dictionary",
                                   "caf\xc3\xa9",
                                   "na\xc3\xafve",
                                   "\xe6\x96\x87\xe4\xbb\xb6",
                                   "HTML",
                                   "<p>",
                                   "</div>",
                                   "\"quoted\"",
                                   "http://example.com/",
                                   "12345",
                                   "3.14159"};
    const size_t n = sizeof(kWords) / sizeof(kWords[0]);
    Bytes out;
    // An xorshift state of zero would stay zero for good, so the lowest bit is forced on. As a
    // result an even seed and the odd one after it give the same text.
    uint64_t x = seed | 1;
    while (out.size() < size) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // One draw below n * n is split into a quotient and a remainder, both below n. With the 38
        // words here, r = 100 gives quotient 2 and remainder 24; as the quotient is below 10 the
        // remainder picks "page". r = 1000 gives quotient 26, which itself picks "Compression".
        const size_t r = (x >> 11) % (n * n);
        std::string w = kWords[r / n < 10 ? r % n : (r / n) % n];
        // Capitalises about one word in eleven, and just those that start with an ASCII lower-case
        // letter, where upper case is 32 lower. Digits, tags and words that start with a
        // multi-byte character stay as they are.
        if ((x >> 3) % 11 == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = char(w[0] - 32);
        out.insert(out.end(), w.begin(), w.end());
        out.push_back((x >> 5) % 17 == 0 ? '\n' : (x >> 5) % 13 == 0 ? ',' : ' ');
    }
    // The last word usually runs past the requested size and is cut here, possibly in the middle
    // of a multi-byte character. Callers rely on the exact length, not on valid UTF-8.
    out.resize(size);
    return out;
}

// Little-endian records with slowly changing fields: numeric data with short distances.
Bytes MakeBinary(size_t size, uint64_t seed) {
    Bytes out;
    uint64_t x = seed | 1;
    uint32_t a = 0, b = 1000;
    while (out.size() < size) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        a += uint32_t(x % 5);
        // Moves b by -1, 0 or +1. The subtraction is unsigned, so for a remainder of 0 it adds
        // 2^32 - 1, which wraps round to one less.
        b += uint32_t((x >> 8) % 3) - 1;
        const uint32_t rec[3] = {a, b, 0xCAFE0000u | uint32_t((x >> 40) & 0xff)};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(rec);
        out.insert(out.end(), p, p + sizeof rec);
        // About one record in seven is followed by five equal bytes. The next record then no
        // longer starts at a multiple of 12, which varies the distances between similar records.
        if ((x >> 20) % 7 == 0) out.insert(out.end(), 5, uint8_t(x >> 30));
    }
    out.resize(size);
    return out;
}

void ExpectSameAsReference(const Bytes& stream, const Bytes& plain, const std::string& what) {
    // The reference is checked against the plain data first, so a bad stream or a broken test
    // input is reported before our decoder is blamed. An ASSERT here leaves this helper but not
    // the calling test, which goes on with its next stream.
    const Decoded ref = BrotliReference(stream);
    ASSERT_TRUE(ref.ok) << what;
    ASSERT_TRUE(ref.out == plain) << what;
    const Decoded ours = DecodeBrotli(stream);
    ASSERT_TRUE(ours.ok) << what;
    ASSERT_TRUE(ours.out == plain) << what;
}

// Every quality and every window, on one input of text, binary and incompressible parts. The
// input is longer than the small windows, so references past the window reach the dictionary.
TEST(BrotliDecode, EveryQualityAndWindowMatchesReference) {
    // The three parts add up to 23000 bytes. Windows of 10 to 14 bits reach back at most 16 KiB
    // and so are shorter than the input; those of 15 bits and more cover it all.
    Bytes input = MakeText(12000, 1);
    const Bytes binary = MakeBinary(8000, 2), noise = vtest::RandomBytes(3000, 3);
    input.insert(input.end(), binary.begin(), binary.end());
    input.insert(input.end(), noise.begin(), noise.end());
    for (int quality = 0; quality <= 11; ++quality) {
        // 12 qualities by 15 windows make 180 pairs; the skip below drops windows 18 to 23 for two
        // qualities, leaving 168 streams.
        for (int window = 10; window <= 24; ++window) {
            // At qualities 8 and 9 the encoder spends a tenth of a second per stream on large
            // windows; for this input those streams differ from the window-17 and window-24
            // ones only in the window bits, so the middle ones are left out.
            if ((quality == 8 || quality == 9) && window > 17 && window < 24) continue;
            const Bytes stream = Encode(input, quality, window);
            ExpectSameAsReference(stream, input,
                                  "q" + std::to_string(quality) + " w" + std::to_string(window));
        }
    }
}

// Larger inputs: several meta-blocks, block switches, output growing past its first block, and
// the encoder's distance parameters and context modes.
TEST(BrotliDecode, LargeInputsAndEncoderParametersMatchReference) {
    const Bytes text = MakeText(300000, 11);
    const Bytes binary = MakeBinary(200000, 12);
    ExpectSameAsReference(Encode(text, 11, 22, BROTLI_MODE_TEXT), text, "text q11");
    ExpectSameAsReference(Encode(text, 5, 16), text, "text q5 w16");
    ExpectSameAsReference(Encode(binary, 9, 18), binary, "binary q9");
    ExpectSameAsReference(Encode(binary, 11, 24, BROTLI_MODE_FONT), binary, "binary q11 font");

    const Bytes mixed = [&] {
        Bytes m(text.begin(), text.begin() + 40000);
        const Bytes r = vtest::RandomBytes(20000, 13);
        m.insert(m.end(), r.begin(), r.end());
        m.insert(m.end(), binary.begin(), binary.begin() + 40000);
        return m;
    }();
    // NDIRECT is coded as a four-bit number shifted left by NPOSTFIX, so it has to be a multiple
    // of 2^NPOSTFIX and at most 15 << NPOSTFIX. The pair 3 and 120 sits on that upper bound (15 <<
    // 3), and 3 and 0 on the lower one. Keep to this rule when adding rows.
    const struct {
        int quality, window, postfix, direct;
    } params[] = {{9, 20, 0, 0}, {10, 18, 1, 4}, {11, 22, 2, 24}, {9, 16, 3, 120}, {6, 12, 3, 0}};
    for (const auto& p : params) {
        // Encode has no parameters for the distance settings, so the encoder is set up by hand
        // here. They must be set before the first call that compresses.
        BrotliEncoderState* st = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        ASSERT_TRUE(BrotliEncoderSetParameter(st, BROTLI_PARAM_QUALITY, uint32_t(p.quality)));
        ASSERT_TRUE(BrotliEncoderSetParameter(st, BROTLI_PARAM_LGWIN, uint32_t(p.window)));
        ASSERT_TRUE(BrotliEncoderSetParameter(st, BROTLI_PARAM_NPOSTFIX, uint32_t(p.postfix)));
        ASSERT_TRUE(BrotliEncoderSetParameter(st, BROTLI_PARAM_NDIRECT, uint32_t(p.direct)));
        Bytes stream(BrotliEncoderMaxCompressedSize(mixed.size()) + 16);
        size_t n = stream.size();
        size_t availableIn = mixed.size();
        const uint8_t* next = mixed.data();
        size_t availableOut = n;
        uint8_t* out = stream.data();
        ASSERT_TRUE(BrotliEncoderCompressStream(st, BROTLI_OPERATION_FINISH, &availableIn, &next,
                                                &availableOut, &out, nullptr));
        ASSERT_TRUE(BrotliEncoderIsFinished(st));
        BrotliEncoderDestroyInstance(st);
        stream.resize(n - availableOut);
        ExpectSameAsReference(stream, mixed,
                              "postfix " + std::to_string(p.postfix) + " direct " + std::to_string(p.direct));
    }
}

// The streaming encoder's flushes and metadata make empty, uncompressed and metadata
// meta-blocks between compressed ones.
TEST(BrotliDecode, FlushedAndMetadataMetaBlocksMatchReference) {
    const Bytes text = MakeText(50000, 21);
    const Bytes noise = vtest::RandomBytes(20000, 22);
    for (int quality : {1, 5, 11}) {
        BrotliEncoderState* st = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        ASSERT_TRUE(BrotliEncoderSetParameter(st, BROTLI_PARAM_QUALITY, uint32_t(quality)));
        ASSERT_TRUE(BrotliEncoderSetParameter(st, BROTLI_PARAM_LGWIN, 16));
        Bytes stream, plain;
        auto run = [&](BrotliEncoderOperation op, const uint8_t* data, size_t size) {
            size_t availableIn = size;
            const uint8_t* next = data;
            // The body has to run at least once even with no input, because a flush or a finish is
            // requested with size 0. It then repeats until the input is used up and no output is
            // pending, since one turn can deliver at most 4096 bytes. Starting the next operation
            // before that point would break the encoder's calling rules.
            do {
                uint8_t buf[4096];
                size_t availableOut = sizeof buf;
                uint8_t* out = buf;
                ASSERT_TRUE(
                    BrotliEncoderCompressStream(st, op, &availableIn, &next, &availableOut, &out, nullptr));
                stream.insert(stream.end(), buf, out);
            } while (availableIn > 0 || BrotliEncoderHasMoreOutput(st));
        };
        const Bytes meta = ToBytes("metadata that the decoder skips");
        for (int part = 0; part < 6; ++part) {
            // Parts 2 and 5 are incompressible and the others are text. The furthest range read
            // from the noise is that of part 5: it starts at 7500, is 8500 long and ends at 16000,
            // within the 20000 bytes available.
            const Bytes& src = part % 3 == 2 ? noise : text;
            const size_t from = size_t(part) * 1500, size = 7000 + size_t(part) * 300;
            run(BROTLI_OPERATION_PROCESS, src.data() + from, size);
            plain.insert(plain.end(), src.begin() + long(from), src.begin() + long(from + size));
            // Even parts are followed by a metadata block and odd ones by a plain flush. The
            // metadata is not added to `plain`, as a decoder has to drop it from the output.
            run(part % 2 ? BROTLI_OPERATION_FLUSH : BROTLI_OPERATION_EMIT_METADATA,
                part % 2 ? nullptr : meta.data(), part % 2 ? 0 : meta.size());
        }
        run(BROTLI_OPERATION_FINISH, nullptr, 0);
        BrotliEncoderDestroyInstance(st);
        ExpectSameAsReference(stream, plain, "quality " + std::to_string(quality));
    }
}

// Streams from the command-line tool itself.
TEST(BrotliDecode, CommandLineToolStreamsMatchReference) {
    VTEST_REQUIRE_TOOL("brotli");
    const Bytes text = MakeText(30000, 31);
    for (const char* quality : {"0", "4", "11"}) {
        for (const char* window : {"10", "16", "24"}) {
            const vtest::ToolResult r = vtest::RunTool({"brotli", "-c", "-q", quality, "-w", window}, text);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            ExpectSameAsReference(r.out, text, std::string("tool q") + quality + " w" + window);
        }
    }
    // The large-window form has its own marker in the window bits; it is refused.
    const vtest::ToolResult r = vtest::RunTool({"brotli", "-c", "-q", "5", "--large_window=26"}, text);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(DecodeBrotli(r.out).ok);
}

TEST(BrotliDecode, OutputLimit) {
    const Bytes text = MakeText(150000, 41);
    const Bytes stream = Encode(text, 6, 20);
    const int64_t size = int64_t(text.size());
    // The limit is inclusive: exactly the decoded size passes and one byte less fails the whole
    // call, with no partial output. A negative limit is refused and does not mean unlimited.
    const struct {
        int64_t limit;
        bool ok;
    } cases[] = {{0, true},  {size, true},   {size + 1, true}, {size - 1, false},
                 {1, false}, {65536, false}, {-1, false}};
    for (const auto& c : cases) {
        const Decoded d = DecodeBrotli(stream, c.limit);
        EXPECT_EQ(d.ok, c.ok) << "limit " << c.limit;
        if (c.ok) {
            EXPECT_TRUE(d.out == text) << "limit " << c.limit;
        }
    }
    // The limit also holds for uncompressed meta-blocks, which are copied whole.
    const Bytes noise = vtest::RandomBytes(70000, 42);
    const Bytes stored = Encode(noise, 0, 18);
    EXPECT_TRUE(DecodeBrotli(stored, int64_t(noise.size())).ok);
    EXPECT_FALSE(DecodeBrotli(stored, int64_t(noise.size()) - 1).ok);
}

TEST(BrotliDecode, BufferEntryPointAndArgumentChecks) {
    const Bytes text = MakeText(5000, 51);
    const Bytes stream = Encode(text, 9, 18);
    const VByteBuffer input = VByteBuffer::FromBytes(stream.data(), uint32_t(stream.size()));
    const VByteBuffer out = VBrotliDecompressBuffer(input, 0);
    ASSERT_EQ(out.Size(), text.size());
    EXPECT_EQ(0, std::memcmp(out.Data(), text.data(), text.size()));
    // These calls cover the arguments refused before any decoding: a negative limit, an empty
    // buffer, a null pointer with a positive size, and a size of zero or below. Each answers with
    // an empty buffer, just like a bad stream.
    EXPECT_TRUE(VBrotliDecompressBuffer(input, -5).IsEmpty());
    EXPECT_TRUE(VBrotliDecompressBuffer(VByteBuffer(), 0).IsEmpty());
    EXPECT_TRUE(VBrotliDecompress(nullptr, 10, 0).IsEmpty());
    EXPECT_TRUE(VBrotliDecompress(stream.data(), 0, 0).IsEmpty());
    EXPECT_TRUE(VBrotliDecompress(stream.data(), -1, 0).IsEmpty());
}

// Every strict prefix of a stream fails; bytes after its end are ignored.
TEST(BrotliDecode, TruncatedStreamsFailAndTrailingBytesAreIgnored) {
    const Bytes text = MakeText(1500, 61);
    for (int quality : {2, 11}) {
        const Bytes stream = Encode(text, quality, 16);
        // Starts at 1 because an empty input is covered by the argument checks. Even the longest
        // prefix lacks the final byte, which carries the end of the last meta-block. The number of
        // decodes grows with the stream length, which is why the text is short.
        for (size_t n = 1; n < stream.size(); ++n) {
            const Bytes prefix(stream.begin(), stream.begin() + long(n));
            ASSERT_FALSE(DecodeBrotli(prefix).ok) << "prefix " << n;
            ASSERT_FALSE(BrotliReference(prefix).ok) << "prefix " << n;
        }
        Bytes longer = stream;
        const Bytes junk = vtest::RandomBytes(100, 62);
        longer.insert(longer.end(), junk.begin(), junk.end());
        const Decoded d = DecodeBrotli(longer);
        ASSERT_TRUE(d.ok);
        EXPECT_TRUE(d.out == text);
    }
}

// Damaged streams never crash or leak, and whenever both decoders accept one they agree.
TEST(BrotliDecode, CorruptStreamsFailCleanlyOrMatchReference) {
    const Bytes text = MakeText(12000, 71);
    const Bytes binary = MakeBinary(8000, 72);
    const Bytes streams[] = {Encode(text, 11, 16), Encode(text, 4, 12), Encode(binary, 9, 18)};
    // A fixed start value makes the damage the same on each run, so the round number in a failure
    // message is enough to find it again.
    uint64_t x = 0x1234567;
    int agreed = 0;
    for (const Bytes& stream : streams) {
        for (int round = 0; round < 200; ++round) {
            Bytes damaged = stream;
            const int flips = 1 + round % 3;
            for (int f = 0; f < flips; ++f) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                // Byte and bit positions come from different bits of one draw. Two flips in a
                // round may hit the same bit and cancel out; the stream is then intact and both
                // decoders still have to agree.
                damaged[(x >> 8) % damaged.size()] ^= uint8_t(1u << (x % 8));
            }
            const Decoded ours = DecodeBrotli(damaged);
            const Decoded ref = BrotliReference(damaged);
            // A stream accepted by one decoder alone is not a failure, because the two differ on
            // purpose in a few places, as the hand-made cases show.
            if (ours.ok && ref.ok) {
                ASSERT_TRUE(ours.out == ref.out) << "round " << round;
                ++agreed;
            }
        }
    }
    // Guards against a test that checks nothing: if no damaged stream were accepted by both
    // decoders, the comparison above would not have run.
    EXPECT_GT(agreed, 0);
}

// Every allocation the decoder makes can fail; each failure gives an empty result and leaks
// nothing (the sanitizer build checks for leaks at exit).
TEST(BrotliDecode, AllocationFailuresGiveEmptyResults) {
    const Bytes text = MakeText(200000, 81);
    const Bytes stream = Encode(text, 10, 18);
    // Raises the budget until a run sees no failed allocation, which means that the decoder got
    // all it asked for; that run must give the full text. Beyond 40 the steps grow by a quarter,
    // so 41 is followed by 52 and then 66. The bound of 100000 ends the test if that run is not
    // reached.
    for (int64_t budget = 0;; ++budget) {
        ASSERT_LT(budget, 100000);
        VByteBuffer out;
        int64_t failures;
        {
            // The inner block ends the forced failures before the assertions run. The failure
            // count is read inside it, while the object still exists.
            vtest::VScopedAllocFailure fail(budget);
            out = VBrotliDecompress(stream.data(), int32_t(stream.size()), 0);
            failures = fail.Failures();
        }
        if (failures == 0) {
            ASSERT_EQ(out.Size(), text.size());
            break;
        }
        ASSERT_TRUE(out.IsEmpty()) << "budget " << budget;
        // After the first few, skip ahead: the tables of later meta-blocks fail the same way.
        if (budget > 40) budget += budget / 4;
    }
}

// ---------------------------------------------------------------------------------------------
// Hand-made streams. The writer emits bits least significant first (RFC 7932 section 2).

class BitWriter {
public:
    // Appends the low `bits` bits of value and ignores the rest; a count of 0 writes nothing. On a
    // new writer Put(1, 2) followed by Put(3, 2) gives the bits 1, 0, 1, 1 and so the byte 0x0D.
    void Put(uint64_t value, int bits) {
        for (int i = 0; i < bits; ++i) {
            // A byte is added just when a bit needs it, so a stream that ends on a byte boundary
            // has no empty byte after it.
            if (count_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= uint8_t(1u << (count_ % 8));
            ++count_;
        }
    }
    // Fill bits up to the byte boundary, all set to `bit`.
    void Pad(int bit = 0) {
        while (count_ % 8) Put(uint64_t(bit), 1);
    }
    void Raw(const std::string& s) {
        Pad();
        for (char c : s) Put(uint8_t(c), 8);
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    int count_ = 0;
};

// A simple prefix code (RFC 7932 section 3.4) over up to four symbols, and their canonical codes.
struct SimpleCode {
    int alphabet;
    std::vector<int> symbols;  // in the order written
    bool skewed = false;       // the second shape for four symbols

    // Code lengths in the order in which the symbols are written, so for three symbols the first
    // one gets the one-bit code. A lone symbol has length 0 and takes no bits in the data.
    std::vector<int> Lengths() const {
        switch (symbols.size()) {
        case 1: return {0};
        case 2: return {1, 1};
        case 3: return {1, 2, 2};
        default: return skewed ? std::vector<int>{1, 2, 3, 3} : std::vector<int>{2, 2, 2, 2};
        }
    }
    void Write(BitWriter& w) const {
        // Finds the width that holds the largest symbol: 8 bits for 256 literals, 10 for 704
        // commands, 6 for 64 distances. Nothing is validated, so a case can write command 800,
        // which fits in ten bits but lies outside the alphabet, or name a symbol twice.
        int bits = 0;
        while (((alphabet - 1) >> bits) != 0) ++bits;
        w.Put(1, 2);
        w.Put(symbols.size() - 1, 2);
        for (int s : symbols) w.Put(uint64_t(s), bits);
        // The bit that chooses between the two tree shapes is present just for four symbols.
        // Writing it for fewer would shift everything after it by one bit.
        if (symbols.size() == 4) w.Put(skewed ? 1 : 0, 1);
    }
    void Emit(BitWriter& w, int symbol) const {
        const std::vector<int> lengths = Lengths();
        std::vector<std::pair<int, int>> order;  // (length, symbol)
        for (size_t i = 0; i < symbols.size(); ++i) {
            // Within one length the smaller symbol comes first; the first symbol's length is its own.
            order.push_back({lengths[i], symbols[i]});
        }
        // Canonical codes are handed out by length and then by symbol value, whatever the order in
        // the header. Sorting the pairs gives exactly that order.
        std::sort(order.begin(), order.end());
        uint32_t code = 0;
        int previousLength = order[0].first;
        for (size_t i = 0; i < order.size(); ++i) {
            if (i > 0) {
                ++code;
                // Moving to a longer code appends zero bits to the counter. For lengths 1, 2, 2
                // the codes become 0, 10 and 11.
                code <<= (order[i].first - previousLength);
                previousLength = order[i].first;
            }
            if (order[i].second == symbol) {
                const int len = order[i].first;
                uint32_t reversed = 0;
                // Prefix codes go into the stream from their highest bit, while Put starts with
                // the lowest, so the code is mirrored first. The code 10 is passed on as the value
                // 1 in two bits and comes out as 1, then 0.
                for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
                w.Put(reversed, len);
                return;
            }
        }
        ADD_FAILURE() << "symbol " << symbol << " is not in the code";
    }
};

// RFC 7932 section 5 tables, for choosing command symbols.
constexpr int kInsertExtra[24] = {0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 12, 14, 24};
constexpr int kCopyExtra[24] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 24};
// The 704 command symbols form 11 cells of 64. For each cell these two tables give the first
// insert code and the first copy code; a cell covers eight of each.
constexpr int kCellInsert[11] = {0, 0, 0, 0, 8, 8, 0, 16, 8, 16, 16};
constexpr int kCellCopy[11] = {0, 8, 0, 8, 0, 8, 16, 0, 16, 8, 16};

struct LengthCode {
    int code, extra, bits;
};
// Walks the codes and keeps the smallest length that each one covers in `base`. With the copy
// table, which starts at 2, length 25 falls in code 12, which covers 22 to 29, so the result is
// code 12 with extra value 3 in 3 bits. The length must not be below `first`, as that is not
// tested.
LengthCode FindLengthCode(const int (&extra)[24], int first, int length) {
    int base = first;
    for (int c = 0; c < 24; ++c) {
        if (length < base + (1 << extra[c])) return {c, length - base, extra[c]};
        base += 1 << extra[c];
    }
    return {-1, 0, 0};
}

struct Command {
    int insert;
    int copy;
    bool implicitDistance;  // cells 0 and 1: distance code 0 without a symbol
    // Searches for a cell that holds both length codes. Insert 2 and copy 4 have codes 2 and 2;
    // with an explicit distance they land in cell 2 and give 2 * 64 + 2 * 8 + 2 = 146. Cells 0 and
    // 1 stop at insert code 7 and copy code 15, so longer lengths with an implicit distance give
    // -1, which SimpleCode::Emit then reports as a missing symbol.
    int symbol() const {
        const LengthCode i = FindLengthCode(kInsertExtra, 0, insert), c = FindLengthCode(kCopyExtra, 2, copy);
        for (int cell = implicitDistance ? 0 : 2; cell < (implicitDistance ? 2 : 11); ++cell) {
            if (i.code >= kCellInsert[cell] && i.code < kCellInsert[cell] + 8 && c.code >= kCellCopy[cell] &&
                c.code < kCellCopy[cell] + 8)
                return cell * 64 + ((i.code - kCellInsert[cell]) << 3) + (c.code - kCellCopy[cell]);
        }
        return -1;
    }
    void WriteExtras(BitWriter& w) const {
        const LengthCode i = FindLengthCode(kInsertExtra, 0, insert), c = FindLengthCode(kCopyExtra, 2, copy);
        // The extra bits for the insert length come before those for the copy length; the decoder
        // reads them in this order.
        w.Put(uint64_t(i.extra), i.bits);
        w.Put(uint64_t(c.extra), c.bits);
    }
};

// Distance symbol and extra bits for a distance with NPOSTFIX 0 and NDIRECT 0 (section 4).
struct DistanceCode {
    int symbol, extra, bits;
};
DistanceCode FindDistance(int64_t distance) {
    // Starts at 16 because symbols 0 to 15 refer to recently used distances. Symbol 16 covers
    // distances 1 and 2, symbol 17 covers 3 and 4, and symbol 18 covers 5 to 8, so distance 5 is
    // symbol 18 with extra value 0 in 2 bits.
    for (int symbol = 16; symbol < 64; ++symbol) {
        const int d = symbol - 16, bits = 1 + (d >> 1);
        const int64_t base = ((int64_t(2) + (d & 1)) << bits) - 4 + 1;
        if (distance >= base && distance < base + (int64_t(1) << bits))
            return {symbol, int(distance - base), bits};
    }
    return {-1, 0, 0};
}

// Writes the length minus one in four to six nibbles, so the length must be at least 1. Passing
// `nibbles` forces a wider field than needed: length 5 in five nibbles is the value 4 with a zero
// top nibble. The count is stored minus 4, and the remaining value, 3, stands for metadata.
void WriteMetaBlockLength(BitWriter& w, int length, int nibbles = 0) {
    if (nibbles == 0) {
        nibbles = 4;
        while (nibbles < 6 && (length - 1) >> (4 * nibbles)) ++nibbles;
    }
    w.Put(uint64_t(nibbles - 4), 2);
    w.Put(uint64_t(length - 1), 4 * nibbles);
}

// A compressed meta-block with one block type per category, NPOSTFIX 0, NDIRECT 0, context
// mode LSB6, one tree each, and the given simple codes.
struct CompressedMetaBlock {
    // The member order matters, as the cases fill this type by position. `length` is the output
    // size announced in the header; nothing compares it with what Emit writes, which lets a case
    // announce too little. A code left at its one-symbol default costs no bits in the data.
    bool last;
    int length;
    SimpleCode literals{256, {'a'}};
    SimpleCode commands{704, {0}};
    SimpleCode distances{64, {0}};

    void WriteHeader(BitWriter& w) const {
        w.Put(last ? 1 : 0, 1);
        // The bit for "last and empty" exists just in a last meta-block, and the one for
        // "uncompressed" just in one that is not last. Exactly one of the two is therefore
        // written.
        if (last) w.Put(0, 1);
        WriteMetaBlockLength(w, length);
        if (!last) w.Put(0, 1);  // compressed
        w.Put(0, 3);             // one block type for literals, commands and distances
        w.Put(0, 2);             // NPOSTFIX
        w.Put(0, 4);             // NDIRECT
        w.Put(0, 2);             // context mode LSB6
        w.Put(0, 2);             // one literal tree, one distance tree
        literals.Write(w);
        commands.Write(w);
        distances.Write(w);
    }
    // Writes one command in the order the decoder reads it: symbol, length extras, literals, then
    // the distance. Leave the distance symbol at -1 when the distance is implicit or when the
    // literals already fill the meta-block. The text is not checked against c.insert.
    void Emit(BitWriter& w, const Command& c, const std::string& text, int distanceSymbol = -1, int extra = 0,
              int extraBits = 0) const {
        commands.Emit(w, c.symbol());
        c.WriteExtras(w);
        for (char ch : text) literals.Emit(w, uint8_t(ch));
        if (distanceSymbol >= 0) {
            distances.Emit(w, distanceSymbol);
            w.Put(uint64_t(extra), extraBits);
        }
    }
};

void StoredMetaBlock(BitWriter& w, const std::string& text, int fill = 0, int nibbles = 0) {
    w.Put(0, 1);  // not last
    WriteMetaBlockLength(w, int(text.size()), nibbles);
    w.Put(1, 1);  // uncompressed
    w.Pad(fill);
    for (char c : text) w.Put(uint8_t(c), 8);
}

void LastEmpty(BitWriter& w, int fill = 0) {
    // The value 3 sets both the "last" and the "empty" bit.
    w.Put(3, 2);
    w.Pad(fill);
}

enum class Outcome { kFails, kDecodes };

struct HandCase {
    const char* name;
    std::function<Bytes()> build;
    Outcome ours;
    std::string output;  // what we decode (when kDecodes)
    Outcome reference;   // differs from `ours` only for the deliberate differences
    std::string referenceOutput;
};

// A dictionary reference as the first command of a stream: distance = output so far + 1 + word ID.
Bytes DictionaryStream(const std::string& before, int copy, int64_t wordId, int length) {
    BitWriter w;
    w.Put(0, 1);  // window bits 16
    CompressedMetaBlock m{true, length};
    // Collects the distinct letters, since naming one twice would make the prefix code invalid.
    // `before` may therefore hold at most four different letters. An empty one still needs some
    // symbol, for which 'a' stands in.
    std::vector<int> letters;
    for (char c : before) {
        if (std::find(letters.begin(), letters.end(), uint8_t(c)) == letters.end())
            letters.push_back(uint8_t(c));
    }
    if (letters.empty()) letters.push_back('a');
    m.literals.symbols = letters;
    const Command c{int(before.size()), copy, false};
    // A distance one beyond the output so far means word 0. For four-letter words the low ten bits
    // of the ID are the word index and the bits above select the transform. After "ab", the ID 9
    // << 10 gives 2 + 1 + 9216 = 9219, which is symbol 38 with extra value 1030 in 12 bits.
    const DistanceCode d = FindDistance(int64_t(before.size()) + 1 + wordId);
    m.commands.symbols = {c.symbol()};
    m.distances.symbols = {d.symbol};
    m.WriteHeader(w);
    m.Emit(w, c, before, d.symbol, d.extra, d.bits);
    return w.bytes();
}

const std::vector<HandCase>& HandCases() {
    // Built once on first use; the streams themselves are made when a test calls build(). In the
    // one-byte case, 0x06 read from its lowest bit is 0 for a 16-bit window and then 1, 1 for a
    // last, empty meta-block.
    static const std::vector<HandCase> cases = {
        {"one byte: window bits 16, last and empty", [] { return Bytes{0x06}; }, Outcome::kDecodes, "",
         Outcome::kDecodes, ""},
        {"stored meta-block, then bytes after the last one",
         [] {
             BitWriter w;
             w.Put(0, 1);
             StoredMetaBlock(w, "hello");
             LastEmpty(w);
             w.Raw("trailing junk");
             return w.bytes();
         },
         Outcome::kDecodes, "hello", Outcome::kDecodes, "hello"},
        {"stream ends before a last meta-block",
         [] {
             BitWriter w;
             w.Put(0, 1);
             // The five bytes are complete, but without a last meta-block the stream is not. Our
             // decoder has to drop them and return an empty buffer.
             StoredMetaBlock(w, "hello");
             return w.bytes();
         },
         Outcome::kFails, "", Outcome::kFails, ""},
        {"large-window marker in the window bits",
         [] {
             BitWriter w;
             w.Put(0x11, 7);  // 1, 000, 001
             LastEmpty(w);
             return w.bytes();
         },
         Outcome::kFails, "", Outcome::kFails, ""},
        {"metadata with its reserved bit set",
         [] {
             BitWriter w;
             w.Put(0, 1);
             w.Put(0, 1);
             // The value 3 in place of a nibble count marks metadata. The bit after it is reserved
             // and has to be zero; this case sets it. The two bits that follow give the number of
             // length bytes.
             w.Put(3, 2);
             w.Put(1, 1);
             w.Put(0, 2);
             LastEmpty(w);
             return w.bytes();
         },
         Outcome::kFails, "", Outcome::kFails, ""},
        {"metadata skipped between stored meta-blocks",
         [] {
             BitWriter w;
             w.Put(0, 1);
             StoredMetaBlock(w, "ab");
             w.Put(0, 1);
             w.Put(3, 2);
             w.Put(0, 1);
             w.Put(1, 2);  // one length byte
             w.Put(4, 8);  // five bytes
             w.Raw("skip!");
             StoredMetaBlock(w, "cd");
             LastEmpty(w);
             return w.bytes();
         },
         Outcome::kDecodes, "abcd", Outcome::kDecodes, "abcd"},
        {"metadata longer than the input",
         [] {
             BitWriter w;
             w.Put(0, 1);
             w.Put(0, 1);
             w.Put(3, 2);
             w.Put(0, 1);
             w.Put(1, 2);
             // Announces 201 bytes, as the length is stored minus one, far more than the input
             // still holds.
             w.Put(200, 8);
             w.Raw("short");
             LastEmpty(w);
             return w.bytes();
         },
         Outcome::kFails, "", Outcome::kFails, ""},
        {"dictionary word with the uppercase-first transform",
         [] { return DictionaryStream("ab", 4, 9 << 10, 6); }, Outcome::kDecodes, "abTime", Outcome::kDecodes,
         "abTime"},
        {"dictionary reference with copy length 3", [] { return DictionaryStream("ab", 3, 0, 6); },
         Outcome::kFails, "", Outcome::kFails, ""},
        {"dictionary reference with copy length 25", [] { return DictionaryStream("ab", 25, 0, 40); },
         Outcome::kFails, "", Outcome::kFails, ""},
        {"dictionary reference with transform 121", [] { return DictionaryStream("ab", 4, 121 << 10, 20); },
         Outcome::kFails, "", Outcome::kFails, ""},
        {"dictionary word longer than the meta-block", [] { return DictionaryStream("ab", 4, 5 << 10, 6); },
         Outcome::kFails, "", Outcome::kFails, ""},
        {"copy longer than what is left of the meta-block",
         [] {
             BitWriter w;
             w.Put(0, 1);
             // The header announces 6 bytes, but the command yields four literals and a copy of 4,
             // which makes 8.
             CompressedMetaBlock m{true, 6, {256, {'a', 'b'}}};
             const Command c{4, 4, true};  // distance 4 reaches back to the start
             m.commands.symbols = {c.symbol()};
             m.WriteHeader(w);
             m.Emit(w, c, "abab");
             return w.bytes();
         },
         Outcome::kFails, "", Outcome::kFails, ""},
        {"distance symbol 4 giving distance 0",
         [] {
             BitWriter w;
             w.Put(0, 1);
             // One literal and two copies of 2 add up to the announced 5 bytes, so the lengths are
             // in order and the zero distance is what has to be refused.
             CompressedMetaBlock m{true, 5, {256, {'a'}}};
             const Command first{1, 2, false}, second{0, 2, false};
             m.commands.symbols = {first.symbol(), second.symbol()};
             m.distances.symbols = {4, 16};
             m.WriteHeader(w);
             m.Emit(w, first, "a", 16, 0, 1);  // distance 1
             m.Emit(w, second, "", 4);         // last distance - 1 = 0
             return w.bytes();
         },
         Outcome::kFails, "", Outcome::kFails, ""},
        {"distance code 0 leaves the last distances as they were",
         [] {
             BitWriter w;
             w.Put(0, 1);
             CompressedMetaBlock m{true, 10, {256, {'a', 'b', 'c', 'd'}}};
             const Command first{4, 2, false}, next{0, 2, false};
             m.commands.symbols = {first.symbol(), next.symbol()};
             m.distances.symbols = {0, 1, 17};
             m.WriteHeader(w);
             m.Emit(w, first, "abcd", 17, 0, 1);  // distance 3
             m.Emit(w, next, "", 0);              // the last distance, 3, not remembered again
             // At output length 8, distance 4 copies "bc". Had the repeated 3 been remembered a
             // second time, symbol 1 would also mean 3 and the copy would be "cd".
             m.Emit(w, next, "", 1);              // the one before: the initial 4
             return w.bytes();
         },
         Outcome::kDecodes, "abcdbcdbbc", Outcome::kDecodes, "abcdbcdbbc"},
        {"a dictionary reference leaves the last distances as they were",
         [] {
             BitWriter w;
             w.Put(0, 1);
             CompressedMetaBlock m{true, 10, {256, {'a', 'b', 'c', 'd'}}};
             const Command first{4, 4, false}, next{0, 2, false};
             const DistanceCode d = FindDistance(5);  // output 4 bytes: word 0, "time"
             m.commands.symbols = {first.symbol(), next.symbol()};
             m.distances.symbols = {0, d.symbol};
             m.WriteHeader(w);
             m.Emit(w, first, "abcd", d.symbol, d.extra, d.bits);
             // Distance 4 from output length 8 copies "ti", the start of the dictionary word. If
             // the dictionary distance 5 had been remembered, the result would be "dt".
             m.Emit(w, next, "", 0);  // still the initial last distance, 4
             return w.bytes();
         },
         Outcome::kDecodes, "abcdtimeti", Outcome::kDecodes, "abcdtimeti"},
        {"simple prefix code naming one symbol twice",
         [] {
             BitWriter w;
             w.Put(0, 1);
             CompressedMetaBlock m{true, 2, {256, {'a', 'a'}}};
             const Command c{2, 2, true};
             m.commands.symbols = {c.symbol()};
             m.WriteHeader(w);
             return w.bytes();
         },
         Outcome::kFails, "", Outcome::kFails, ""},
        {"simple prefix code with a symbol past the alphabet",
         [] {
             BitWriter w;
             w.Put(0, 1);
             CompressedMetaBlock m{true, 2, {256, {'a'}}, {704, {800}}};
             m.WriteHeader(w);
             return w.bytes();
         },
         Outcome::kFails, "", Outcome::kFails, ""},

        // Deliberate differences from the reference decoder.
        {"nonzero fill bits before stored content",
         [] {
             BitWriter w;
             w.Put(0, 1);
             // The header takes 21 bits including the window bit, so three fill bits come before
             // the content, here all set to one.
             StoredMetaBlock(w, "hello", 1);
             LastEmpty(w);
             return w.bytes();
         },
         Outcome::kDecodes, "hello", Outcome::kFails, ""},
        {"nonzero fill bits at the end of the stream",
         [] {
             BitWriter w;
             w.Put(0, 1);
             StoredMetaBlock(w, "hello");
             LastEmpty(w, 1);
             return w.bytes();
         },
         Outcome::kDecodes, "hello", Outcome::kFails, ""},
        {"meta-block length whose last nibble is zero",
         [] {
             BitWriter w;
             w.Put(0, 1);
             // Four nibbles are enough for length 5; the fifth one is the zero nibble this case is
             // about.
             StoredMetaBlock(w, "hello", 0, 5);
             LastEmpty(w);
             return w.bytes();
         },
         Outcome::kDecodes, "hello", Outcome::kFails, ""},
        {"metadata length whose last byte is zero",
         [] {
             BitWriter w;
             w.Put(0, 1);
             w.Put(0, 1);
             w.Put(3, 2);
             w.Put(0, 1);
             w.Put(2, 2);        // two length bytes
             w.Put(0x0002, 16);  // three bytes, high byte zero
             w.Raw("xyz");
             StoredMetaBlock(w, "hello");
             LastEmpty(w);
             return w.bytes();
         },
         Outcome::kDecodes, "hello", Outcome::kFails, ""},
        {"literals past the end of the meta-block end it early",
         [] {
             BitWriter w;
             w.Put(0, 1);
             CompressedMetaBlock m{false, 3, {256, {'a', 'b', 'c'}}};
             const Command c{5, 2, true};
             m.commands.symbols = {c.symbol()};
             m.WriteHeader(w);
             // The command announces five literals, but the meta-block ends after three, so just
             // three are written. The copy of 2 is dropped, and the next meta-block header starts
             // directly after the third literal.
             m.Emit(w, c, "abc");
             StoredMetaBlock(w, "!");
             LastEmpty(w);
             return w.bytes();
         },
         Outcome::kDecodes, "abc!", Outcome::kFails, ""},
        {"dictionary reference whose transformed word is empty",
         [] {
             // "x", then word 0 ("time") through transform 34 (omit the first four bytes), then "y".
             BitWriter w;
             w.Put(0, 1);
             CompressedMetaBlock m{true, 2, {256, {'x', 'y'}}};
             const Command c{1, 4, false};
             // The output is 1 byte long, so word 0 is at distance 2 and transform 34 adds 34 <<
             // 10 = 34816, for a distance of 34818.
             const DistanceCode d = FindDistance(1 + 1 + (34 << 10));
             m.commands.symbols = {c.symbol()};
             m.distances.symbols = {d.symbol};
             m.WriteHeader(w);
             m.Emit(w, c, "x", d.symbol, d.extra, d.bits);
             // The literal "y" fills the announced two bytes, so this second command needs no
             // distance although it names a copy length.
             m.Emit(w, c, "y");
             return w.bytes();
         },
         Outcome::kFails, "", Outcome::kDecodes, "xy"},
    };
    return cases;
}

TEST(BrotliDecode, HandMadeStreamsAndDeliberateDifferences) {
    for (const HandCase& c : HandCases()) {
        const Bytes stream = c.build();
        const Decoded ours = DecodeBrotli(stream);
        const Decoded ref = BrotliReference(stream);
        if (c.ours == Outcome::kDecodes) {
            EXPECT_EQ(std::string(ours.out.begin(), ours.out.end()), c.output) << c.name;
            // An expected empty output cannot be checked through ok, because DecodeBrotli reports
            // ok = false whenever nothing comes back. For that case the comparison of the output
            // has to suffice.
            if (!c.output.empty()) {
                EXPECT_TRUE(ours.ok) << c.name;
            }
        } else {
            EXPECT_FALSE(ours.ok) << c.name;
        }
        // The reference result is pinned as well, so a library that behaves differently on one of
        // the deliberate differences makes the test fail instead of going unnoticed.
        EXPECT_EQ(ref.ok, c.reference == Outcome::kDecodes) << c.name;
        if (ref.ok) {
            EXPECT_EQ(std::string(ref.out.begin(), ref.out.end()), c.referenceOutput) << c.name;
        }
    }
}

}  // namespace
