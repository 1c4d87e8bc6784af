#include "Data/Compress/VInflate.h"

#include "Base/Platform/VCpu.h"
#include "Data/Compress/VDeflateTables.h"

#include "InflateZlibReference.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>

namespace {

using vtest::Bytes;
using ztest::Wrap;

using vtest::ToBytes;

VByteBuffer Decode(const Bytes& in, Wrap wrap, int64_t limit = 0) {
    const uint8_t* p = in.empty() ? nullptr : in.data();
    switch (wrap) {
    case Wrap::Raw: return VInflateRaw(p, int32_t(in.size()), limit);
    case Wrap::Zlib: return VZlibDecompress(p, int32_t(in.size()), limit);
    case Wrap::Gzip: return VGunzip(p, int32_t(in.size()), limit);
    }
    return {};
}

// Decodes with the BMI2 build of the fast loop (where the processor has BMI2) and with the portable
// one: both must give the same bytes.
VByteBuffer DecodeBothWays(const Bytes& in, Wrap wrap) {
    VByteBuffer with = Decode(in, wrap);
    const uint32_t previous = VCpuSetFeatureMaskForTesting(1u << kVCpuBmi2);
    const VByteBuffer without = Decode(in, wrap);
    VCpuSetFeatureMaskForTesting(previous);
    EXPECT_TRUE(ToBytes(with) == ToBytes(without)) << "the builds of the fast loop differ";
    return with;
}

const char* WrapName(Wrap w) { return w == Wrap::Raw ? "raw" : w == Wrap::Zlib ? "zlib" : "gzip"; }

struct NamedInput {
    std::string name;
    Bytes data;
};

std::vector<NamedInput> InflateInputs() {
    std::vector<NamedInput> v;
    v.push_back({"empty", {}});
    v.push_back({"one byte", {0x41}});
    v.push_back({"text", ztest::MakeText(40000, 1)});
    v.push_back({"content stream", ztest::MakeContentStream(30000, 2)});
    v.push_back({"image rows", ztest::MakeImageRows(200, 100, 3)});
    v.push_back({"random", vtest::RandomBytes(20000, 4)});
    v.push_back({"zeros", Bytes(70000, 0)});
    Bytes periodic;
    for (int i = 0; i < 30000; ++i) periodic.push_back(uint8_t("abcdefg"[i % (2 + i / 5000)]));
    v.push_back({"short periods", periodic});
    return v;
}

void ExpectDecodes(const Bytes& stream, Wrap wrap, const Bytes& expected, const std::string& what) {
    VByteBuffer out = Decode(stream, wrap);
    ASSERT_EQ(out.Size(), expected.size()) << what;
    EXPECT_TRUE(ToBytes(out) == expected) << what;
}

// zlib at every level and strategy, in all three framings and with small windows.
TEST(Inflate, MatchesZlibAtEveryLevelAndStrategy) {
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const NamedInput& in : InflateInputs()) {
        for (Wrap wrap : {Wrap::Raw, Wrap::Zlib, Wrap::Gzip}) {
            for (int level = 0; level <= 9; ++level) {
                for (int strategy : strategies) {
                    const Bytes z = ztest::ZlibDeflate(in.data, wrap, level, strategy);
                    ASSERT_FALSE(z.empty());
                    ExpectDecodes(z, wrap, in.data,
                                  in.name + " " + WrapName(wrap) + " level " + std::to_string(level) +
                                      " strategy " + std::to_string(strategy));
                }
            }
        }
        for (int windowBits = 9; windowBits <= 14; ++windowBits) {
            const Bytes z = ztest::ZlibDeflate(in.data, Wrap::Zlib, 9, Z_DEFAULT_STRATEGY, windowBits, 1);
            ExpectDecodes(z, Wrap::Zlib, in.data, in.name + " window " + std::to_string(windowBits));
        }
    }
}

TEST(Inflate, MatchesLibdeflateAtEveryLevel) {
    for (const NamedInput& in : InflateInputs()) {
        for (int level = 0; level <= 12; ++level) {
            libdeflate_compressor* c = libdeflate_alloc_compressor(level);
            ASSERT_NE(c, nullptr);
            Bytes out(libdeflate_gzip_compress_bound(c, in.data.size()) + 16);
            size_t n = libdeflate_deflate_compress(c, in.data.data(), in.data.size(), out.data(), out.size());
            ExpectDecodes(Bytes(out.begin(), out.begin() + n), Wrap::Raw, in.data,
                          in.name + " raw " + std::to_string(level));
            n = libdeflate_zlib_compress(c, in.data.data(), in.data.size(), out.data(), out.size());
            ExpectDecodes(Bytes(out.begin(), out.begin() + n), Wrap::Zlib, in.data,
                          in.name + " zlib " + std::to_string(level));
            n = libdeflate_gzip_compress(c, in.data.data(), in.data.size(), out.data(), out.size());
            ExpectDecodes(Bytes(out.begin(), out.begin() + n), Wrap::Gzip, in.data,
                          in.name + " gzip " + std::to_string(level));
            libdeflate_free_compressor(c);
        }
    }
}

// The command-line tools: gzip at every level (with a file name in the header) and zopfli.
TEST(Inflate, MatchesGzipAndZopfliFiles) {
    VTEST_REQUIRE_TOOL("gzip");
    VTEST_REQUIRE_TOOL("zopfli");
    vtest::TempDir dir;
    const Bytes text = ztest::MakeText(40000, 21);
    const Bytes image = ztest::MakeImageRows(120, 60, 22);
    for (const Bytes* data : {&text, &image}) {
        const std::string path = dir.File("input.txt");
        ASSERT_TRUE(vtest::WriteFile(path, *data));
        for (int level = 1; level <= 9; ++level) {
            vtest::ToolResult r = vtest::RunTool({"gzip", "-c", "-" + std::to_string(level), path});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            ExpectDecodes(r.out, Wrap::Gzip, *data, "gzip -" + std::to_string(level));
        }
        const struct {
            const char* flag;
            Wrap wrap;
        } forms[] = {{"--deflate", Wrap::Raw}, {"--zlib", Wrap::Zlib}, {"--gzip", Wrap::Gzip}};
        for (const auto& f : forms) {
            vtest::ToolResult r = vtest::RunTool({"zopfli", "--i5", "-c", f.flag, path});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            ExpectDecodes(r.out, f.wrap, *data, std::string("zopfli ") + f.flag);
        }
    }
}

// Real streams: the FlateDecode streams inside the shared PDF files and the joined IDAT data of
// the shared PNG files, decoded by zlib and by us from exactly the bytes zlib took.
void CompareRealStream(const Bytes& s, const std::string& what) {
    ztest::ZResult z = ztest::ZlibInflate(s.data(), s.size(), Wrap::Zlib);
    const Bytes exact(s.begin(), s.begin() + (z.ok ? z.consumed : s.size()));
    VByteBuffer ours = DecodeBothWays(exact, Wrap::Zlib);
    if (z.ok) {
        EXPECT_TRUE(ToBytes(ours) == z.out) << what;
    } else {
        EXPECT_TRUE(ours.IsEmpty()) << what << ": zlib says " << z.message;
    }
}

std::vector<std::string> ListFiles(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    return names;
}

TEST(Inflate, MatchesZlibOnStreamsOfSharedPdfAndPngFiles) {
    VTEST_REQUIRE_SHARED(root, "corpus");
    int streams = 0;
    for (const char* sub : {"/pdf/qpdf", "/pdf/safedocs"}) {
        for (const std::string& path : ListFiles(root + sub, ".pdf")) {
            Bytes file;
            ASSERT_TRUE(vtest::ReadFile(path, file));
            const std::string text(file.begin(), file.end());
            for (size_t at = text.find("stream"); at != std::string::npos; at = text.find("stream", at + 6)) {
                if (at >= 3 && text.compare(at - 3, 3, "end") == 0) continue;
                size_t begin = at + 6;
                if (begin < text.size() && text[begin] == '\r') ++begin;
                if (begin < text.size() && text[begin] == '\n') ++begin;
                const size_t end = text.find("endstream", begin);
                if (end == std::string::npos || begin + 2 > end) continue;
                if (uint8_t(text[begin]) != 0x78) continue;  // not a zlib stream
                CompareRealStream(Bytes(file.begin() + long(begin), file.begin() + long(end)), path);
                ++streams;
            }
        }
    }
    for (const char* sub : {"/png/pngsuite", "/png/testpngs"}) {
        for (const std::string& path : ListFiles(root + sub, ".png")) {
            Bytes file;
            ASSERT_TRUE(vtest::ReadFile(path, file));
            Bytes idat;
            for (size_t p = 8; p + 12 <= file.size();) {
                const size_t len = size_t(file[p]) << 24 | size_t(file[p + 1]) << 16 |
                                   size_t(file[p + 2]) << 8 | file[p + 3];
                if (p + 12 + len > file.size()) break;
                if (std::memcmp(&file[p + 4], "IDAT", 4) == 0)
                    idat.insert(idat.end(), &file[p + 8], &file[p + 8 + len]);
                p += 12 + len;
            }
            if (idat.empty()) continue;
            CompareRealStream(idat, path);
            ++streams;
        }
    }
    EXPECT_GT(streams, 50);
}

// Output that exactly meets the limit succeeds; one byte more fails the whole call.
TEST(Inflate, OutputLimitIsExactAndNeverTruncates) {
    for (const NamedInput& in : InflateInputs()) {
        if (in.data.empty()) continue;
        const int64_t n = int64_t(in.data.size());
        for (Wrap wrap : {Wrap::Raw, Wrap::Zlib, Wrap::Gzip}) {
            for (int level : {0, 1, 9}) {
                const Bytes z = ztest::ZlibDeflate(in.data, wrap, level);
                EXPECT_EQ(Decode(z, wrap, n).Size(), size_t(n)) << in.name << " " << WrapName(wrap);
                if (n > 1) {
                    EXPECT_TRUE(Decode(z, wrap, n - 1).IsEmpty()) << in.name << " " << WrapName(wrap);
                }
                EXPECT_TRUE(Decode(z, wrap, -1).IsEmpty());
            }
        }
        const Bytes raw = ztest::ZlibDeflate(in.data, Wrap::Raw, 6);
        bool finalReached = false;
        EXPECT_EQ(VInflateRawChecked(raw.data(), int32_t(raw.size()), n, finalReached).Size(), size_t(n));
        EXPECT_TRUE(finalReached);
        EXPECT_TRUE(VInflateRawChecked(raw.data(), int32_t(raw.size()), n - 1, finalReached)
                        .IsEmpty());  // 0: only empty
        EXPECT_FALSE(finalReached);
        // The checked form takes a negative limit as none.
        EXPECT_EQ(VInflateRawChecked(raw.data(), int32_t(raw.size()), -1, finalReached).Size(), size_t(n));
    }
}

// Truncations and bit flips of valid streams: never a crash or an out-of-bounds read, and an empty
// result wherever zlib fails. Raw streams have no check value, and we accept incomplete Huffman
// codes that zlib refuses, so there a table refusal by zlib may decode on our side.
TEST(Inflate, CorruptStreamsFailWhereZlibFails) {
    const Bytes text = ztest::MakeText(3000, 31);
    const Bytes image = ztest::MakeImageRows(40, 20, 32);
    Bytes rnd = vtest::RandomBytes(4096, 33);
    size_t r = 0;
    int cases = 0;
    for (const Bytes* data : {&text, &image}) {
        for (Wrap wrap : {Wrap::Raw, Wrap::Zlib, Wrap::Gzip}) {
            for (int level : {0, 1, 6, 9}) {
                for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
                    const Bytes z = ztest::ZlibDeflate(*data, wrap, level, strategy);
                    std::vector<Bytes> variants;
                    for (size_t cut = 0; cut < z.size(); cut += 1 + z.size() / 40)
                        variants.emplace_back(z.begin(), z.begin() + long(cut));
                    for (int flip = 0; flip < 60; ++flip) {
                        Bytes v = z;
                        const size_t at = (size_t(rnd[r % 4096]) << 8 | rnd[(r + 1) % 4096]) % v.size();
                        r += 2;
                        v[at] ^= uint8_t(1u << (rnd[r++ % 4096] & 7));
                        variants.push_back(v);
                    }
                    for (const Bytes& v : variants) {
                        ++cases;
                        ztest::ZResult ref = ztest::ZlibInflate(v.data(), v.size(), wrap);
                        const bool exact = ref.ok && ref.consumed == v.size();
                        VByteBuffer ours = DecodeBothWays(v, wrap);
                        if (exact || (wrap == Wrap::Raw && ref.ok)) {
                            // Raw streams ignore what follows the final block.
                            EXPECT_TRUE(ToBytes(ours) == ref.out) << WrapName(wrap);
                        } else if (wrap != Wrap::Raw || ref.message.find(" set") == std::string::npos) {
                            EXPECT_TRUE(ours.IsEmpty()) << WrapName(wrap) << " zlib: " << ref.message;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(cases, 2000);
}

// A writer of deflate bits for hand-made streams.
struct DeflateBitWriter {
    Bytes bytes;
    int used = 0;
    void Put(uint32_t value, int n) {  // least significant bit first
        for (int i = 0; i < n; ++i) {
            if (used == 0) bytes.push_back(0);
            bytes.back() |= uint8_t(((value >> i) & 1) << used);
            used = (used + 1) & 7;
        }
    }
    void PutCode(uint32_t code, int n) {  // Huffman codes go most significant bit first
        for (int i = n - 1; i >= 0; --i) Put((code >> i) & 1, 1);
    }
    void FixedLiteral(int symbol) {
        if (symbol < 144) PutCode(0x30 + symbol, 8);
        else if (symbol < 256) PutCode(0x190 + symbol - 144, 9);
        else if (symbol < 280) PutCode(symbol - 256, 7);
        else PutCode(0xC0 + symbol - 280, 8);
    }
};

Bytes FixedStream(const std::vector<int>& symbols, bool final = true) {
    DeflateBitWriter w;
    w.Put(final ? 1 : 0, 1);
    w.Put(1, 2);
    for (size_t i = 0; i < symbols.size(); ++i) {
        if (symbols[i] < 0) w.PutCode(uint32_t(-symbols[i] - 1), 5);  // distance code
        else w.FixedLiteral(symbols[i]);
    }
    return w.bytes;
}

// A dynamic block header with the given HLIT, HDIST and code-length symbols (with their extra
// bits). The code-length code is complete, as zlib wants it: symbols 0..12 get 4-bit codes and
// 13..18 5-bit codes.
Bytes DynamicHeader(int hlit, int hdist, const std::vector<std::pair<int, int>>& codeLengthSymbols) {
    static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    DeflateBitWriter w;
    w.Put(1, 1);
    w.Put(2, 2);
    w.Put(uint32_t(hlit), 5);
    w.Put(uint32_t(hdist), 5);
    w.Put(15, 4);  // all 19 code-length lengths follow
    for (int i = 0; i < 19; ++i) w.Put(kOrder[i] < 13 ? 4 : 5, 3);
    for (auto [symbol, extra] : codeLengthSymbols) {
        if (symbol < 13) w.PutCode(uint32_t(symbol), 4);
        else w.PutCode(uint32_t(26 + symbol - 13), 5);
        if (symbol == 16) w.Put(uint32_t(extra), 2);
        if (symbol == 17) w.Put(uint32_t(extra), 3);
        if (symbol == 18) w.Put(uint32_t(extra), 7);
    }
    for (int i = 0; i < 40; ++i) w.Put(0, 8);
    return w.bytes;
}

Bytes Zlib(const Bytes& raw, const Bytes& content) {
    Bytes z = {0x78, 0x9C};
    z.insert(z.end(), raw.begin(), raw.end());
    const uint32_t a = adler32(1, content.data(), uInt(content.size()));
    for (int s = 24; s >= 0; s -= 8) z.push_back(uint8_t(a >> s));
    return z;
}

TEST(Inflate, HandMadeStreams) {
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    const Bytes helloRaw = FixedStream({'h', 'e', 'l', 'l', 'o', 256});
    struct Case {
        const char* name;
        Bytes raw;
        bool ok;
        Bytes expected;
    } cases[] = {
        {"fixed literals", helloRaw, true, hello},
        {"trailing bytes after the final block",
         [&] {
             Bytes b = helloRaw;
             b.insert(b.end(), {1, 2, 3, 4});
             return b;
         }(),
         true, hello},
        {"no final block", FixedStream({'h', 256}, false), false, {}},
        {"block type 3", {0x07, 0x00}, false, {}},
        {"stored block", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}, true, {'a', 'b', 'c'}},
        {"stored NLEN not the complement", {0x01, 0x03, 0x00, 0xFC, 0xFE, 'a', 'b', 'c'}, false, {}},
        {"stored block cut short", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b'}, false, {}},
        // Length 3 (symbol 257) at distance 2 after two bytes, then distance 3 after two bytes.
        {"distance equal to the output so far",
         FixedStream({'a', 'b', 257, -2, 256}),
         true,
         {'a', 'b', 'a', 'b', 'a'}},
        {"distance one past the output so far", FixedStream({'a', 'b', 257, -3, 256}), false, {}},
        {"fixed distance code 30", FixedStream({'a', 'b', 257, -31, 256}), false, {}},
        {"fixed length symbol 286", FixedStream({'a', 286, 256}), false, {}},
        {"HLIT 30", DynamicHeader(30, 0, {}), false, {}},
        {"HDIST 30", DynamicHeader(0, 30, {}), false, {}},
        {"code lengths start with a repeat", DynamicHeader(0, 0, {{16, 0}}), false, {}},
        {"repeat runs past the end", DynamicHeader(0, 0, {{18, 127}, {18, 127}, {18, 127}}), false, {}},
    };
    for (const Case& c : cases) {
        VByteBuffer out = VInflateRaw(c.raw.data(), int32_t(c.raw.size()), 0);
        EXPECT_TRUE(ToBytes(out) == c.expected) << c.name;
        bool finalReached = false;
        (void)VInflateRawChecked(c.raw.data(), int32_t(c.raw.size()), -1, finalReached);
        EXPECT_EQ(finalReached, c.ok) << c.name;
        // zlib agrees on every one of them.
        ztest::ZResult z = ztest::ZlibInflate(c.raw.data(), c.raw.size(), Wrap::Raw);
        EXPECT_EQ(z.ok, c.ok) << c.name << ": " << z.message;
    }
}

// Streams written here bit by bit, with codes no compressor of ours makes: random complete codes
// with lengths up to 15 (second-level table arrays), random subsets of the alphabets, runs of
// matches at distances 1..3, and stored, fixed and dynamic blocks in one stream. Each one is
// checked by zlib first, then decoded with and without the BMI2 fast path, whole and as prefixes.
struct RandomStream {
    Bytes raw;        // the deflate data
    Bytes expected;   // its output, computed while writing
    int longest = 0;  // the longest literal/length code written
};

// Lengths of a random complete prefix code with the given number of codes (at least two): a code
// is split in two until there are enough, mostly the longest one, so that many reach 15 bits.
std::vector<int> RandomCompleteLengths(size_t codes, std::mt19937& rng) {
    std::vector<int> lengths = {1, 1};
    while (lengths.size() < codes) {
        size_t pick = rng() % lengths.size();
        if (rng() % 2) {
            for (size_t i = 0; i < lengths.size(); ++i)
                if (lengths[i] < 15 && (lengths[pick] >= 15 || lengths[i] > lengths[pick])) pick = i;
        }
        while (lengths[pick] >= 15) pick = (pick + 1) % lengths.size();
        ++lengths[pick];
        lengths.push_back(lengths[pick]);
    }
    std::shuffle(lengths.begin(), lengths.end(), rng);
    return lengths;
}

// RFC 1951 §3.2.2: canonical codes from code lengths.
std::vector<uint32_t> CanonicalCodes(const std::vector<int>& lengths) {
    int count[16] = {};
    for (int l : lengths) ++count[l];
    count[0] = 0;
    uint32_t next[16] = {};
    for (int l = 1, code = 0; l < 16; ++l) next[l] = uint32_t(code = (code + count[l - 1]) << 1);
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

RandomStream MakeRandomStream(std::mt19937& rng) {
    RandomStream r;
    DeflateBitWriter w;
    const int blocks = 1 + int(rng() % 4);
    for (int b = 0; b < blocks; ++b) {
        w.Put(b == blocks - 1 ? 1 : 0, 1);
        const int type = int(rng() % 4);  // stored, fixed, or (twice as often) dynamic
        if (type == 0) {
            w.Put(0, 2);
            if (w.used) w.used = 0;  // to the byte boundary
            const uint32_t n = rng() % 600;
            w.Put(n, 16);
            w.Put(n ^ 0xFFFF, 16);
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t v = uint8_t(rng());
                w.Put(v, 8);
                r.expected.push_back(v);
            }
            continue;
        }
        std::vector<int> litLen(288, 0), dist(32, 0);
        int hlit = 29, hdist = 29;
        if (type == 1) {
            w.Put(1, 2);
            for (int s = 0; s < 288; ++s) litLen[s] = vdeflate::FixedLiteralLength(s);
            for (int s = 0; s < 30; ++s) dist[s] = 5;
        } else {
            w.Put(2, 2);
            hlit = int(rng() % 30);
            hdist = 1 + int(rng() % 29);
            // Used symbols: the end of block, some literals and some lengths; two distances at least.
            std::vector<int> used = {256};
            const int literals = 1 + int(rng() % 200);
            for (int i = 0; i < literals; ++i) used.push_back(int(rng() % 256));
            const int lengthSymbols = int(rng() % (hlit + 1));
            for (int i = 0; i < lengthSymbols && hlit > 0; ++i) used.push_back(257 + int(rng() % hlit));
            std::sort(used.begin(), used.end());
            used.erase(std::unique(used.begin(), used.end()), used.end());
            std::vector<int> lengths = RandomCompleteLengths(used.size(), rng);
            for (size_t i = 0; i < used.size(); ++i) litLen[used[i]] = lengths[i];
            std::vector<int> dused;
            for (int s = 0; s <= hdist; ++s)
                if (s < 3 || rng() % 2) dused.push_back(s);
            lengths = RandomCompleteLengths(dused.size(), rng);
            for (size_t i = 0; i < dused.size(); ++i) dist[dused[i]] = lengths[i];
            // The code-length code: symbols 0..15 with 4-bit codes (the code is the symbol).
            static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
            w.Put(uint32_t(hlit), 5);
            w.Put(uint32_t(hdist), 5);
            w.Put(15, 4);
            for (int i = 0; i < 19; ++i) w.Put(kOrder[i] < 16 ? 4 : 0, 3);
            for (int s = 0; s < 257 + hlit; ++s) w.PutCode(uint32_t(litLen[s]), 4);
            for (int s = 0; s <= hdist; ++s) w.PutCode(uint32_t(dist[s]), 4);
        }
        if (type != 1) {  // the fixed code keeps its 288 and 32 symbols
            litLen.resize(size_t(257 + hlit));
            dist.resize(size_t(hdist + 1));
        }
        const std::vector<uint32_t> litCodes = CanonicalCodes(litLen), distCodes = CanonicalCodes(dist);
        std::vector<int> literals, lengthSymbols, distances;
        for (int s = 0; s < 257 + hlit; ++s)
            if (litLen[s] && s != 256 && s < 286) (s < 256 ? literals : lengthSymbols).push_back(s);
        for (int s = 0; s <= hdist && s < 30; ++s)
            if (dist[s]) distances.push_back(s);
        const int symbols = int(rng() % 3000);
        for (int i = 0; i < symbols; ++i) {
            const bool match = !lengthSymbols.empty() && (literals.empty() || rng() % 3 != 0);
            if (!match) {
                if (literals.empty()) break;
                const int s = literals[rng() % literals.size()];
                w.PutCode(litCodes[s], litLen[s]);
                r.longest = std::max(r.longest, litLen[s]);
                r.expected.push_back(uint8_t(s));
                continue;
            }
            // A distance code that reaches into the output so far (and often a short one).
            std::vector<int> reachable;
            for (int d : distances)
                if ((vdeflate::kDistanceBase[d] >> 16) <= r.expected.size()) reachable.push_back(d);
            if (reachable.empty()) {
                if (literals.empty()) break;
                continue;
            }
            const int ls = lengthSymbols[rng() % lengthSymbols.size()];
            const uint32_t lv = vdeflate::kLengthBase[ls - 257];
            const uint32_t lextra = (lv & 0xF) ? rng() % (1u << (lv & 0xF)) : 0;
            const int ds = rng() % 2 ? reachable[rng() % reachable.size()] : reachable[0];
            const uint32_t dv = vdeflate::kDistanceBase[ds];
            const uint32_t room = uint32_t(r.expected.size()) - (dv >> 16);
            uint32_t dextra = (dv & 0xF) ? rng() % (1u << (dv & 0xF)) : 0;
            if (dextra > room) dextra = room;
            w.PutCode(litCodes[ls], litLen[ls]);
            r.longest = std::max(r.longest, litLen[ls]);
            w.Put(lextra, int(lv & 0xF));
            w.PutCode(distCodes[ds], dist[ds]);
            w.Put(dextra, int(dv & 0xF));
            const size_t length = (lv >> 16) + lextra, distance = (dv >> 16) + dextra;
            for (size_t k = 0; k < length; ++k)
                r.expected.push_back(r.expected[r.expected.size() - distance]);
        }
        w.PutCode(litCodes[256], litLen[256]);
    }
    r.raw = w.bytes;
    return r;
}

TEST(Inflate, RandomCodesAndShortDistancesMatchZlib) {
    std::mt19937 rng(20261215);
    int longCodes = 0;
    for (int n = 0; n < 300; ++n) {
        const RandomStream r = MakeRandomStream(rng);
        const ztest::ZResult z = ztest::ZlibInflate(r.raw.data(), r.raw.size(), Wrap::Raw);
        ASSERT_TRUE(z.ok && z.out == r.expected) << "stream " << n << ": " << z.message;
        const Bytes wrapped = Zlib(r.raw, r.expected);
        longCodes += r.longest > 11;  // past the root of the decoding table
        for (bool bmi2 : {true, false}) {
            const uint32_t previous = VCpuSetFeatureMaskForTesting(bmi2 ? 0 : 1u << kVCpuBmi2);
            EXPECT_TRUE(ToBytes(Decode(r.raw, Wrap::Raw)) == r.expected)
                << "stream " << n << " bmi2 " << bmi2;
            EXPECT_TRUE(ToBytes(Decode(wrapped, Wrap::Zlib)) == r.expected) << "stream " << n;
            if (r.expected.size() > 1) {
                // A prefix ends near its limit, where the bounds-checked path takes over.
                const int64_t count = 1 + int64_t(rng() % (r.expected.size() - 1));
                bool complete = false;
                const Bytes prefix =
                    ToBytes(VZlibDecompressPrefix(wrapped.data(), int32_t(wrapped.size()), count, complete));
                EXPECT_GE(int64_t(prefix.size()), count) << "stream " << n;
                EXPECT_TRUE(prefix.size() <= r.expected.size() &&
                            std::equal(prefix.begin(), prefix.end(), r.expected.begin()))
                    << "stream " << n;
            }
            VCpuSetFeatureMaskForTesting(previous);
        }
    }
    EXPECT_GT(longCodes, 100);
}

TEST(Inflate, EmptyStreamsAndRefusedArguments) {
    const Bytes empty = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    EXPECT_TRUE(Decode(empty, Wrap::Zlib).IsEmpty());
    bool finalReached = false;
    EXPECT_TRUE(VInflateRawChecked(empty.data() + 2, 2, 0, finalReached).IsEmpty());
    EXPECT_TRUE(finalReached);
    // Nothing to decode, or arguments that make no sense.
    EXPECT_TRUE(VInflateRawChecked(nullptr, 0, -1, finalReached).IsEmpty());
    EXPECT_FALSE(finalReached);
    EXPECT_TRUE(VInflateRaw(nullptr, 5, 0).IsEmpty());
    EXPECT_TRUE(VInflateRaw(empty.data(), -1, 0).IsEmpty());
    EXPECT_TRUE(VZlibDecompress(empty.data(), 5, 0).IsEmpty());
    EXPECT_TRUE(VGunzip(nullptr, 20, 0).IsEmpty());
    EXPECT_TRUE(VInflateRawBuffer(VByteBuffer(), 0).IsEmpty());
    EXPECT_TRUE(VInflateCore(empty.data() + 2, 2, -1, nullptr, 4, false, finalReached).IsEmpty());
    EXPECT_FALSE(finalReached);
}

TEST(Inflate, ZlibHeaderChecksRefuseValidData) {
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    const Bytes good = Zlib(FixedStream({'h', 'e', 'l', 'l', 'o', 256}), hello);
    EXPECT_TRUE(ToBytes(Decode(good, Wrap::Zlib)) == hello);
    EXPECT_TRUE(ToBytes(VZlibDecompressBuffer(VByteBuffer::FromBytes(good.data(), uint32_t(good.size())),
                                              0)) == hello);
    auto withHeader = [&](uint8_t cmf, uint8_t flg) {
        Bytes b = good;
        b[0] = cmf;
        b[1] = flg;
        return b;
    };
    const Bytes fdict = withHeader(0x78, 0xBB);   // FDICT set, FCHECK right
    const Bytes window = withHeader(0x88, 0x1C);  // CINFO 8, FCHECK right
    const Bytes fcheck = withHeader(0x78, 0x9D);  // FCHECK wrong
    const Bytes method = withHeader(0x77, 0x85);  // CM 7
    ASSERT_EQ((0x78 * 256 + 0xBB) % 31, 0);
    ASSERT_EQ((0x88 * 256 + 0x1C) % 31, 0);
    for (const Bytes* b : {&fdict, &window, &fcheck, &method}) EXPECT_TRUE(Decode(*b, Wrap::Zlib).IsEmpty());
    Bytes badAdler = good;
    badAdler.back() ^= 1;
    EXPECT_TRUE(Decode(badAdler, Wrap::Zlib).IsEmpty());
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_TRUE(Decode(trailing, Wrap::Zlib).IsEmpty());  // the check value is read from the very end
}

TEST(Inflate, GzipHeaderFieldsAndMembers) {
    const Bytes text = ztest::MakeText(5000, 41);
    const Bytes raw = ztest::ZlibDeflate(text, Wrap::Raw, 6);
    const uint32_t crc = crc32(0, text.data(), uInt(text.size()));
    auto member = [&](uint8_t flags, const Bytes& fields) {
        Bytes g = {0x1F, 0x8B, 0x08, flags, 0, 0, 0, 0, 0, 3};
        g.insert(g.end(), fields.begin(), fields.end());
        g.insert(g.end(), raw.begin(), raw.end());
        for (uint32_t v : {crc, uint32_t(text.size())})
            for (int s = 0; s < 32; s += 8) g.push_back(uint8_t(v >> s));
        return g;
    };
    const Bytes all = member(0x1E, {3, 0, 'x', 'y', 'z', 'n', 'a', 'm', 'e', 0, 'c', 0, 0xDE, 0xAD});
    EXPECT_TRUE(ToBytes(Decode(all, Wrap::Gzip)) == text) << "wrong header CRC is not compared";
    EXPECT_TRUE(ToBytes(VGunzipBuffer(VByteBuffer::FromBytes(all.data(), uint32_t(all.size())), 0)) == text);
    // Two members, also two identical ones whose trailers agree: one member is all we read, and
    // decoding only the first would lose the second.
    Bytes twoMembers = all;
    twoMembers.insert(twoMembers.end(), all.begin(), all.end());
    EXPECT_TRUE(Decode(twoMembers, Wrap::Gzip).IsEmpty());
    const Bytes zlibStream = ztest::ZlibDeflate(text, Wrap::Zlib, 6);
    Bytes twoZlib = zlibStream;
    twoZlib.insert(twoZlib.end(), zlibStream.begin(), zlibStream.end());
    EXPECT_TRUE(Decode(twoZlib, Wrap::Zlib).IsEmpty());
    EXPECT_TRUE(Decode(member(0x20, {}), Wrap::Gzip).IsEmpty()) << "reserved flag";
    EXPECT_TRUE(Decode(member(0x04, {0xFF, 0x7F}), Wrap::Gzip).IsEmpty())
        << "extra field longer than the input";
    Bytes badSize = member(0, {});
    badSize.back() ^= 1;
    EXPECT_TRUE(Decode(badSize, Wrap::Gzip).IsEmpty());
    Bytes badCrc = member(0, {});
    badCrc[badCrc.size() - 8] ^= 1;
    EXPECT_TRUE(Decode(badCrc, Wrap::Gzip).IsEmpty());
    // A name whose terminator would lie in the trailer.
    Bytes unterminated = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3};
    for (int i = 0; i < 20; ++i) unterminated.push_back('n');
    EXPECT_TRUE(Decode(unterminated, Wrap::Gzip).IsEmpty());
}

// The core's options: history that distances reach into, and streams that end at a flush point.
TEST(Inflate, CoreHistoryAndStopAtInputEnd) {
    const Bytes dictionary = ztest::MakeText(8000, 51);
    const Bytes text = ztest::MakeText(6000, 52);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    ASSERT_EQ(deflateSetDictionary(&z, dictionary.data(), uInt(dictionary.size())), Z_OK);
    Bytes out(20000);
    z.next_in = const_cast<Bytef*>(text.data());
    z.avail_in = uInt(text.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(z.total_out);
    deflateEnd(&z);
    bool finalReached = false;
    EXPECT_TRUE(VInflateCore(out.data(), int32_t(out.size()), -1, nullptr, 0, true, finalReached).IsEmpty())
        << "distances reach into a history that is not there";
    VByteBuffer decoded = VInflateCore(out.data(), int32_t(out.size()), -1, dictionary.data(),
                                       int32_t(dictionary.size()), true, finalReached);
    EXPECT_TRUE(finalReached);
    EXPECT_TRUE(ToBytes(decoded) == text);
    // The limit counts new output only.
    EXPECT_EQ(VInflateCore(out.data(), int32_t(out.size()), int64_t(text.size()), dictionary.data(),
                           int32_t(dictionary.size()), true, finalReached)
                  .Size(),
              text.size());
    EXPECT_TRUE(VInflateCore(out.data(), int32_t(out.size()), int64_t(text.size()) - 1, dictionary.data(),
                             int32_t(dictionary.size()), true, finalReached)
                    .IsEmpty());
    // Without the option the stream has no final block.
    EXPECT_TRUE(VInflateCore(out.data(), int32_t(out.size()), -1, dictionary.data(),
                             int32_t(dictionary.size()), false, finalReached)
                    .IsEmpty());
    EXPECT_FALSE(finalReached);
}

TEST(Inflate, AllocationFailureGivesEmptyResult) {
    const Bytes text = ztest::MakeText(60000, 61);
    const Bytes z = ztest::ZlibDeflate(text, Wrap::Zlib, 9);  // grows the output more than once
    for (int budget = 0; budget < 8; ++budget) {
        VByteBuffer out;
        int64_t failures = 0;
        {
            vtest::VScopedAllocFailure fail(budget);
            out = Decode(z, Wrap::Zlib);
            failures = fail.Failures();
        }
        // Either the whole output or nothing (a failed shrink at the end still gives the output).
        EXPECT_TRUE(out.IsEmpty() || ToBytes(out) == text) << budget;
        if (budget == 0) {
            EXPECT_GT(failures, 0);
        }
        if (failures == 0) {
            EXPECT_TRUE(ToBytes(out) == text);
        }
    }
}

// The expected size only sizes the first block: any hint, under, exact, over or absurd, gives the
// same output, and the limit still refuses what passes it.
TEST(Inflate, SizeHintChangesNothing) {
    for (const NamedInput& in : InflateInputs()) {
        if (in.data.empty()) continue;
        const int64_t n = int64_t(in.data.size());
        const Bytes z = ztest::ZlibDeflate(in.data, Wrap::Zlib, 6);
        for (int64_t hint : {int64_t(0), n - 1, n, n + 1, int64_t(1) << 40}) {
            EXPECT_TRUE(ToBytes(VZlibDecompressSized(z.data(), int32_t(z.size()), 0, hint)) == in.data)
                << in.name << " hint " << hint;
            if (n > 1) {
                EXPECT_TRUE(VZlibDecompressSized(z.data(), int32_t(z.size()), n - 1, hint).IsEmpty())
                    << in.name << " hint " << hint;
            }
        }
    }
    const Bytes zeros(8 << 20, 0);
    const Bytes z = ztest::ZlibDeflate(zeros, Wrap::Zlib, 9);
    EXPECT_TRUE(ToBytes(VZlibDecompressSized(z.data(), int32_t(z.size()), 0, int64_t(zeros.size()))) ==
                zeros);
}

// A prefix is the start of zlib's own output and at least the count asked for (also from stored
// blocks, which zlib writes at level 0 and for random data); a stream that ends first comes back
// whole and checked. A damaged check value of a short stream and a fault before the stop give an
// empty buffer.
TEST(Inflate, PrefixIsTheStartOfTheOutput) {
    for (const NamedInput& in : InflateInputs()) {
        if (in.data.empty()) continue;
        const int64_t n = int64_t(in.data.size());
        for (int level : {0, 1, 6, 9}) {
            const Bytes z = ztest::ZlibDeflate(in.data, Wrap::Zlib, level);
            for (int64_t count : {int64_t(1), int64_t(100), n / 2, n - 1, n, n + 1000}) {
                if (count < 1) continue;
                const std::string what =
                    in.name + " level " + std::to_string(level) + " count " + std::to_string(count);
                bool complete = true;
                const Bytes out =
                    ToBytes(VZlibDecompressPrefix(z.data(), int32_t(z.size()), count, complete));
                ASSERT_GE(int64_t(out.size()), std::min(count, n)) << what;
                ASSERT_LE(out.size(), in.data.size()) << what;
                EXPECT_TRUE(std::equal(out.begin(), out.end(), in.data.begin())) << what;
                EXPECT_EQ(complete, out.size() == in.data.size() && count + 258 >= n) << what;
            }
        }
    }
    const Bytes text = ztest::MakeText(3000, 7);
    Bytes z = ztest::ZlibDeflate(text, Wrap::Zlib, 6);
    bool complete = false;
    EXPECT_EQ(VZlibDecompressPrefix(z.data(), int32_t(z.size()), 100, complete).Size() >= 100, true);
    z.back() ^= 1;  // check value: read only when the stream ends before the stop
    EXPECT_FALSE(VZlibDecompressPrefix(z.data(), int32_t(z.size()), 100, complete).IsEmpty());
    EXPECT_TRUE(VZlibDecompressPrefix(z.data(), int32_t(z.size()), 4000, complete).IsEmpty());
    EXPECT_FALSE(complete);
    z.back() ^= 1;
    z[2] = 0xFF;  // block type 3: refused before any output
    EXPECT_TRUE(VZlibDecompressPrefix(z.data(), int32_t(z.size()), 100, complete).IsEmpty());
    EXPECT_TRUE(VZlibDecompressPrefix(z.data(), int32_t(z.size()), 0, complete).IsEmpty());
    EXPECT_TRUE(VZlibDecompressPrefix(nullptr, 0, 10, complete).IsEmpty());
}

TEST(Inflate, LargeOutputGrowsAndShrinks) {
    // 8 MiB from a small stream: many doublings, then the block is cut to the output.
    const Bytes zeros(8 << 20, 0);
    const Bytes z = ztest::ZlibDeflate(zeros, Wrap::Zlib, 9);
    VByteBuffer out = Decode(z, Wrap::Zlib);
    ASSERT_EQ(out.Size(), zeros.size());
    EXPECT_TRUE(ToBytes(out) == zeros);
}

}  // namespace

namespace {

// What zlib's own inflate gives for a damaged stream: all output produced before it stops.
Bytes ZlibPartial(const Bytes& in) {
    z_stream z{};
    Bytes out(1 << 20);
    if (inflateInit(&z) != Z_OK) return {};
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    (void)inflate(&z, Z_SYNC_FLUSH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

}  // namespace

TEST(Inflate, SalvageKeepsWhatDecodedBeforeTheDamage) {
    const Bytes text = ztest::MakeText(20000, 11);
    const Bytes z = ztest::ZlibDeflate(text, Wrap::Zlib, 6);
    // Cut anywhere: the output is zlib's own partial output, and never called complete.
    for (size_t cut = 3; cut < z.size(); cut += 97) {
        const Bytes part(z.begin(), z.begin() + cut);
        bool complete = true;
        const Bytes ours =
            ToBytes(VZlibDecompressSalvage(part.data(), int32_t(part.size()), 0, 0, nullptr, &complete));
        EXPECT_EQ(ours, ZlibPartial(part)) << "cut " << cut;
        EXPECT_FALSE(complete) << "cut " << cut;
    }
    struct Case {
        const char* what;
        Bytes in;
        bool complete;
    };
    Bytes badCheck = z;
    badCheck.back() ^= 1;
    Bytes trailing = z;
    trailing.insert(trailing.end(), {'\r', '\n', 'e', 'n', 'd'});
    const Bytes raw = ztest::ZlibDeflate(text, Wrap::Raw, 6);
    const Case cases[] = {
        {"whole", z, true},
        {"wrong check value", badCheck, false},
        {"bytes after the check value", trailing, true},
        {"no check value", Bytes(z.begin(), z.end() - 4), false},
        {"raw deflate", raw, true},
    };
    for (const Case& c : cases) {
        bool complete = !c.complete;
        bool overLimit = true;
        EXPECT_EQ(
            ToBytes(VZlibDecompressSalvage(c.in.data(), int32_t(c.in.size()), 0, 0, &overLimit, &complete)),
            text)
            << c.what;
        EXPECT_EQ(complete, c.complete) << c.what;
        EXPECT_FALSE(overLimit) << c.what;
    }
    // The limit still refuses the whole output.
    bool overLimit = false;
    EXPECT_TRUE(VZlibDecompressSalvage(z.data(), int32_t(z.size()), 1000, 0, &overLimit).IsEmpty());
    EXPECT_TRUE(overLimit);
}
