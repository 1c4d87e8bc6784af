// Zstandard decoding against the reference library on frames made by the reference tool at test
// time, plus hand-built frames for the rules a real encoder never breaks.
#include "Data/Compress/VZstd.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <xxhash.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

// Text-like data: words from a small vocabulary with numbers and the odd random run, so that
// every kind of literal and sequence table shows up.
Bytes MakeMarkupText(size_t n, uint64_t seed) {
    static const char* kWords[] = {"the ",    "reader ", "page ",  "document ", "of ",    "and ",
                                   "stream ", "object ", "font ",  "\n",        "glyph ", "zip ",
                                   "<p>",     "</p>",    "width=", "height=",   "0.5 ",   "image "};
    Bytes out;
    out.reserve(n);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&s]() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    while (out.size() < n) {
        const uint64_t r = next();
        if (r % 97 == 0) {
            for (int i = 0; i < 20 && out.size() < n; ++i) out.push_back(uint8_t(next()));
        } else if (r % 13 == 0) {
            std::string num = std::to_string(r % 100000) + " ";
            out.insert(out.end(), num.begin(), num.end());
        } else {
            const char* w = kWords[r % (sizeof kWords / sizeof *kWords)];
            out.insert(out.end(), w, w + std::strlen(w));
        }
    }
    out.resize(n);
    return out;
}

Bytes DecodeZstd(const Bytes& frame, int64_t limit = 0) {
    VByteBuffer b = VZstdDecompress(frame.data(), int32_t(frame.size()), limit);
    return Bytes(b.Data(), b.Data() + b.Size());
}

// libzstd's one-shot decode; false when it refuses the input.
bool ZstdReference(const Bytes& frame, Bytes& out) {
    out.resize(8 << 20);
    const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return false;
    out.resize(n);
    return true;
}

// From standard input, so the frame does not declare its content size. The size hint keeps the
// tool from sizing its tables for an unknown (large) input, which costs more than the test.
Bytes Compress(const std::vector<std::string>& flags, const Bytes& input) {
    std::vector<std::string> argv = {"zstd", "-q", "-c", "--size-hint=" + std::to_string(input.size())};
    argv.insert(argv.end(), flags.begin(), flags.end());
    vtest::ToolResult r = vtest::RunTool(argv, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// Same as Compress, but from a file, so the frame declares its content size.
Bytes CompressFile(const std::vector<std::string>& flags, const Bytes& input) {
    vtest::TempDir dir;
    const std::string path = dir.File("in");
    // WriteFile is not given an empty vector: its data pointer may be null.
    EXPECT_TRUE(input.empty() ? vtest::WriteFile(path, std::string()) : vtest::WriteFile(path, input));
    std::vector<std::string> argv = {"zstd", "-q", "-c"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(path);
    vtest::ToolResult r = vtest::RunTool(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// Block types (0 raw, 1 RLE, 2 compressed) seen in a single-frame input.
unsigned BlockTypes(const Bytes& frame) {
    VZstdFrameHeader h;
    if (!VZstdReadFrameHeader(frame.data(), int32_t(frame.size()), &h)) return 0;
    unsigned seen = 0;
    size_t at = size_t(h.headerSize);
    while (at + 3 <= frame.size()) {
        const uint32_t header = frame[at] | (frame[at + 1] << 8) | (frame[at + 2] << 16);
        const uint32_t type = (header >> 1) & 3;
        seen |= 1u << type;
        at += 3 + (type == 1 ? 1 : header >> 3);
        if (header & 1) break;
    }
    return seen;
}

void ExpectDecodes(const Bytes& frame, const Bytes& original, const std::string& what) {
    Bytes ref;
    ASSERT_TRUE(ZstdReference(frame, ref)) << what;
    ASSERT_EQ(ref, original) << what;
    EXPECT_EQ(DecodeZstd(frame), original) << what;
}

const Bytes& Text() {
    static const Bytes text = MakeMarkupText(140000, 7);
    return text;
}

TEST(Zstd, EveryLevelMatchesReference) {
    VTEST_REQUIRE_TOOL("zstd");
    for (int level = 1; level <= 19; ++level) {
        const std::vector<std::string> flags = {"-" + std::to_string(level)};
        const Bytes frame = level % 2 ? CompressFile(flags, Text()) : Compress(flags, Text());
        ExpectDecodes(frame, Text(), "level " + std::to_string(level));
    }
    ExpectDecodes(Compress({"--ultra", "-22"}, Text()), Text(), "ultra 22");
}

TEST(Zstd, ToolOptionsMatchReference) {
    VTEST_REQUIRE_TOOL("zstd");
    const Bytes mixed = [] {
        Bytes m = MakeMarkupText(300000, 3);
        const Bytes noise = vtest::RandomBytes(150000, 5);
        m.insert(m.begin() + 100000, noise.begin(), noise.end());
        m.insert(m.end(), 200000, 'A');
        // A copy far back, reachable only with a long window.
        m.insert(m.end(), m.begin(), m.begin() + 200000);
        return m;
    }();
    struct Case {
        std::vector<std::string> flags;
        bool fromFile;
    } cases[] = {
        {{"-3", "--long"}, false},
        {{"-19", "--long=24"}, true},
        {{"-1", "--no-check"}, false},
        {{"-5", "--no-check"}, true},
        {{"--fast=5"}, true},
        {{"-9", "-B4096"}, false},
        {{"-12", "--no-content-size"}, true},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& f : c.flags) what += f + " ";
        const Bytes frame = c.fromFile ? CompressFile(c.flags, mixed) : Compress(c.flags, mixed);
        ExpectDecodes(frame, mixed, what);
    }
}

TEST(Zstd, RawRleAndTinyInputs) {
    VTEST_REQUIRE_TOOL("zstd");
    // Incompressible data gives raw blocks, a run of one byte RLE blocks.
    const Bytes noise = vtest::RandomBytes(300000, 11);
    const Bytes noiseFrame = CompressFile({"-3"}, noise);
    EXPECT_TRUE(BlockTypes(noiseFrame) & 1u);
    ExpectDecodes(noiseFrame, noise, "random");
    const Bytes run(500000, 0x5A);
    const Bytes runFrame = Compress({"-1"}, run);
    EXPECT_TRUE(BlockTypes(runFrame) & 2u);
    ExpectDecodes(runFrame, run, "run");

    for (size_t n :
         {size_t(1), size_t(2), size_t(3), size_t(7), size_t(31), size_t(32), size_t(33), size_t(200)}) {
        const Bytes small = MakeMarkupText(n, n);
        ExpectDecodes(Compress({"-19"}, small), small, "size " + std::to_string(n));
        ExpectDecodes(CompressFile({"-1", "--no-check"}, small), small, "file size " + std::to_string(n));
    }
    // Empty content decodes to an empty buffer, which is also what a failure gives.
    const Bytes empty = CompressFile({"-3"}, {});
    Bytes ref;
    ASSERT_TRUE(ZstdReference(empty, ref));
    EXPECT_TRUE(ref.empty());
    EXPECT_TRUE(DecodeZstd(empty).empty());
}

TEST(Zstd, ConcatenatedAndSkippableFrames) {
    VTEST_REQUIRE_TOOL("zstd");
    const Bytes a = MakeMarkupText(70000, 1), b = MakeMarkupText(90000, 2);
    const Bytes fa = Compress({"-3"}, a), fb = CompressFile({"-19"}, b);
    const Bytes skippable = {0x5A, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 9, 9, 9};
    Bytes all = fa;
    all.insert(all.end(), skippable.begin(), skippable.end());
    all.insert(all.end(), fb.begin(), fb.end());
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    ExpectDecodes(all, expected, "two frames");

    // Only skippable frames: success, but empty.
    EXPECT_TRUE(DecodeZstd(skippable).empty());
    // A skippable frame whose size passes the input fails.
    Bytes longSkip = skippable;
    longSkip[4] = 4;
    Bytes withSkip = fa;
    withSkip.insert(withSkip.end(), longSkip.begin(), longSkip.end());
    EXPECT_TRUE(DecodeZstd(withSkip).empty());

    // Trailing bytes: 1 to 3 stray bytes fail, as do 4 that are no known magic.
    for (int extra = 1; extra <= 4; ++extra) {
        Bytes tail = fa;
        tail.insert(tail.end(), size_t(extra), 0);
        EXPECT_TRUE(DecodeZstd(tail).empty()) << extra;
    }
}

TEST(Zstd, OutputLimit) {
    VTEST_REQUIRE_TOOL("zstd");
    const Bytes frame = Compress({"-3"}, Text());
    const int64_t n = int64_t(Text().size());
    EXPECT_EQ(DecodeZstd(frame, n), Text());
    EXPECT_TRUE(DecodeZstd(frame, n - 1).empty());
    EXPECT_TRUE(DecodeZstd(frame, 1).empty());
    EXPECT_TRUE(DecodeZstd(frame, -1).empty());
    EXPECT_TRUE(
        VZstdDecompressBuffer(VByteBuffer::FromBytes(frame.data(), uint32_t(frame.size())), -1).IsEmpty());
    const VByteBuffer whole =
        VZstdDecompressBuffer(VByteBuffer::FromBytes(frame.data(), uint32_t(frame.size())), 0);
    EXPECT_EQ(Bytes(whole.Data(), whole.Data() + whole.Size()), Text());
    EXPECT_TRUE(VZstdDecompress(nullptr, 10, 0).IsEmpty());
    EXPECT_TRUE(VZstdDecompress(frame.data(), 3, 0).IsEmpty());
}

// ---- Hand-built frames ---------------------------------------------------------------------------

// One compressed block: raw literals "abc", one sequence with RLE tables (literal length 3,
// match length 3) and the given offset code and bitstream byte.
Bytes SequenceBlock(uint8_t offsetCode, uint8_t bits, uint8_t modes = 0x54) {
    Bytes block = {0x18, 'a', 'b', 'c', 0x01, modes};
    if ((modes >> 6) == 1) block.push_back(3);
    if (((modes >> 4) & 3) == 1) block.push_back(offsetCode);
    if (((modes >> 2) & 3) == 1) block.push_back(0);
    block.push_back(bits);
    return block;
}

Bytes Frame(const Bytes& block, int contentSize, uint8_t extraDescriptor = 0, const Bytes& dictionary = {}) {
    // Not single-segment: a compressed block may not be larger than the window.
    Bytes f = {0x28, 0xB5, 0x2F, 0xFD, uint8_t(0x80 | extraDescriptor), 0x00};
    f.insert(f.end(), dictionary.begin(), dictionary.end());
    f.insert(f.end(), {uint8_t(contentSize), 0, 0, 0});
    const uint32_t header = uint32_t(block.size()) << 3 | 2 << 1 | 1;
    f.push_back(uint8_t(header));
    f.push_back(uint8_t(header >> 8));
    f.push_back(uint8_t(header >> 16));
    f.insert(f.end(), block.begin(), block.end());
    return f;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

TEST(Zstd, HandBuiltSequences) {
    const Bytes abcabc = {'a', 'b', 'c', 'a', 'b', 'c'};
    // Offset code 2 with extra bits 2: offset value 6, offset 3.
    const Bytes good = Frame(SequenceBlock(2, 0x06), 6);
    Bytes ref;
    ASSERT_TRUE(ZstdReference(good, ref));
    EXPECT_EQ(ref, abcabc);
    EXPECT_EQ(DecodeZstd(good), abcabc);

    // Offset code 3, extra 0: offset 5, further back than this frame's 3 bytes, even though an
    // earlier frame produced enough.
    const Bytes far = Frame(SequenceBlock(3, 0x08), 6);
    EXPECT_FALSE(ZstdReference(Concat(good, far), ref));
    EXPECT_TRUE(DecodeZstd(Concat(good, far)).empty());
    EXPECT_EQ(DecodeZstd(Concat(good, good)), Concat(abcabc, abcabc));

    // Declared content size off by one either way.
    EXPECT_TRUE(DecodeZstd(Frame(SequenceBlock(2, 0x06), 5)).empty());
    EXPECT_TRUE(DecodeZstd(Frame(SequenceBlock(2, 0x06), 7)).empty());
    // Repeat-mode literal-length table in the first block of a frame.
    EXPECT_TRUE(DecodeZstd(Frame(SequenceBlock(2, 0x06, 0xD4), 6)).empty());
    // Reserved bits of the modes byte.
    EXPECT_TRUE(DecodeZstd(Frame(SequenceBlock(2, 0x06, 0x55), 6)).empty());
    // Bitstream with bits left over, and one with a zero last byte.
    EXPECT_TRUE(DecodeZstd(Frame(SequenceBlock(2, 0x1A), 6)).empty());
    EXPECT_TRUE(DecodeZstd(Frame(SequenceBlock(2, 0x00), 6)).empty());
    // Empty RLE and raw blocks before any output exists.
    EXPECT_TRUE(
        DecodeZstd({0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x02, 0x00, 0x00, 'q', 0x01, 0x00, 0x00}).empty());
    EXPECT_EQ(DecodeZstd({0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x02, 0x00, 0x00, 'q', 0x09, 0x00, 0x00, 'z'}),
              Bytes{'z'});
    // Treeless literals with no table yet: type 3, one stream, sizes 3 and 1.
    EXPECT_TRUE(DecodeZstd(Frame({0x33, 0x40, 0x00, 0x80, 0x00}, 3)).empty());

    // Dictionary ID field holding 0 decodes; any other ID fails, and the probe reports it.
    EXPECT_EQ(DecodeZstd(Frame(SequenceBlock(2, 0x06), 6, 1, {0})), abcabc);
    const Bytes withDict = Frame(SequenceBlock(2, 0x06), 6, 1, {5});
    EXPECT_TRUE(DecodeZstd(withDict).empty());
    VZstdFrameHeader h;
    ASSERT_TRUE(VZstdReadFrameHeader(withDict.data(), int32_t(withDict.size()), &h));
    EXPECT_EQ(h.dictionaryId, 5u);
    EXPECT_EQ(h.contentSize, 6);
    EXPECT_EQ(h.windowSize, 1024);
    EXPECT_FALSE(h.singleSegment);
    EXPECT_FALSE(h.hasChecksum);
    EXPECT_EQ(h.headerSize, 11);
}

TEST(Zstd, BlocksAboveTheStandardMaximumDecode) {
    // Raw literals of 200,000 bytes in one compressed block with no sequences.
    const Bytes payload = MakeMarkupText(200000, 9);
    const uint32_t n = uint32_t(payload.size());
    Bytes block = {uint8_t(0x0C | (n & 15) << 4), uint8_t(n >> 4), uint8_t(n >> 12)};
    block.insert(block.end(), payload.begin(), payload.end());
    block.push_back(0);                              // no sequences
    Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x58};  // no content size, window 2^21
    const uint32_t header = uint32_t(block.size()) << 3 | 2 << 1 | 1;
    f.insert(f.end(), {uint8_t(header), uint8_t(header >> 8), uint8_t(header >> 16)});
    f.insert(f.end(), block.begin(), block.end());
    EXPECT_EQ(DecodeZstd(f), payload);
}

TEST(Zstd, FrameHeaderProbe) {
    VZstdFrameHeader h;
    h.contentSize = 99;
    const uint8_t skippable[] = {0x50, 0x2A, 0x4D, 0x18, 0, 0, 0, 0};
    EXPECT_FALSE(VZstdReadFrameHeader(skippable, 8, &h));
    EXPECT_EQ(h.contentSize, -1);
    const uint8_t magicOnly[] = {0x28, 0xB5, 0x2F, 0xFD, 0x00};
    EXPECT_FALSE(VZstdReadFrameHeader(magicOnly, 4, &h));
    EXPECT_FALSE(VZstdReadFrameHeader(magicOnly, 5, &h));  // window byte missing
    EXPECT_FALSE(VZstdReadFrameHeader(nullptr, 5, nullptr));
    // Window descriptor 175 is window log 31; 176 would be 32.
    const uint8_t w31[] = {0x28, 0xB5, 0x2F, 0xFD, 0x04, 175};
    ASSERT_TRUE(VZstdReadFrameHeader(w31, 6, &h));
    EXPECT_EQ(h.windowSize, (int64_t(1) << 31) + 7 * (int64_t(1) << 28));
    EXPECT_TRUE(h.hasChecksum);
    EXPECT_EQ(h.headerSize, 6);
    const uint8_t w32[] = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 176};
    EXPECT_FALSE(VZstdReadFrameHeader(w32, 6, &h));
    // Reserved bit.
    const uint8_t reserved[] = {0x28, 0xB5, 0x2F, 0xFD, 0x08, 0x00};
    EXPECT_FALSE(VZstdReadFrameHeader(reserved, 6, &h));
    // Two-byte content size adds 256; the header must be wholly present.
    const uint8_t fcs2[] = {0x28, 0xB5, 0x2F, 0xFD, 0x60, 0x10, 0x00};
    ASSERT_TRUE(VZstdReadFrameHeader(fcs2, 7, &h));
    EXPECT_EQ(h.contentSize, 256 + 16);
    EXPECT_FALSE(VZstdReadFrameHeader(fcs2, 6, &h));
    // An eight-byte size past the signed range cannot be represented and is refused.
    const uint8_t huge[] = {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_FALSE(VZstdReadFrameHeader(huge, 13, &h));
}

TEST(Zstd, CorruptFramesFailCleanly) {
    VTEST_REQUIRE_TOOL("zstd");
    const Bytes original = MakeMarkupText(20000, 4);
    const Bytes frame = Compress({"-19"}, original);
    for (size_t cut = 0; cut < frame.size(); cut += 7) {
        const Bytes part(frame.begin(), frame.begin() + cut);
        EXPECT_TRUE(DecodeZstd(part).empty()) << cut;
    }
    // Flipped bytes: the checksum guarantees any success reproduces the original.
    uint64_t s = 12345;
    for (int trial = 0; trial < 1200; ++trial) {
        Bytes bad = frame;
        for (int k = 0; k < 1 + trial % 3; ++k) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            bad[(s >> 33) % bad.size()] ^= uint8_t(1 + (s >> 20) % 255);
        }
        const Bytes ours = DecodeZstd(bad);
        if (!ours.empty()) {
            EXPECT_EQ(ours, original) << trial;
        }
    }
}

TEST(Zstd, AllocationFailuresGiveEmptyResults) {
    VTEST_REQUIRE_TOOL("zstd");
    const Bytes original = MakeMarkupText(300000, 6);
    const Bytes frame = Compress({"-6"}, original);
    bool succeeded = false;
    for (int budget = 0; budget < 64 && !succeeded; ++budget) {
        Bytes got;
        {
            vtest::VScopedAllocFailure fail(budget);
            got = DecodeZstd(frame);
        }
        if (!got.empty()) {
            EXPECT_EQ(got, original);
            succeeded = true;
        }
    }
    EXPECT_TRUE(succeeded);
}

TEST(Zstd, XxHash64MatchesReference) {
    const Bytes data = vtest::RandomBytes(1000, 3);
    for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(8), size_t(31), size_t(32),
                     size_t(33), size_t(63), size_t(64), size_t(100), size_t(1000)}) {
        for (uint64_t seed : {uint64_t(0), uint64_t(1), uint64_t(0x9E3779B185EBCA87ull)}) {
            EXPECT_EQ(VXxHash64(data.data(), int64_t(n), seed), XXH64(data.data(), n, seed)) << n;
        }
    }
    EXPECT_EQ(VXxHash64(data.data(), -5, 0), 0xEF46DB3751D8E999ull);
}

}  // namespace
