#include "Data/Compress/VDeflate.h"

#include "Data/Compress/VInflate.h"
#include "InflateZlibReference.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

using vtest::Bytes;
using ztest::Wrap;

using vtest::ToBytes;

std::vector<std::pair<std::string, Bytes>> CompressionInputs() {
    std::vector<std::pair<std::string, Bytes>> v;
    v.push_back({"empty", {}});
    v.push_back({"one byte", {0x5A}});
    v.push_back({"text", ztest::MakeText(100000, 1)});
    v.push_back({"content stream", ztest::MakeContentStream(60000, 2)});
    v.push_back({"image rows", ztest::MakeImageRows(150, 80, 3)});
    v.push_back({"random", vtest::RandomBytes(5000, 4)});
    v.push_back({"zeros", Bytes(70000, 0)});
    Bytes periodic;
    for (int i = 0; i < 40000; ++i) periodic.push_back(uint8_t("0123456789"[i % (1 + i / 4000)]));
    v.push_back({"short periods", periodic});
    // Geometric byte frequencies: Huffman trees deeper than 15 levels, which must be limited.
    const Bytes rnd = vtest::RandomBytes(120000, 5);
    Bytes skewed;
    for (size_t i = 0; i + 4 <= rnd.size(); i += 4) {
        uint32_t r = uint32_t(rnd[i]) | uint32_t(rnd[i + 1]) << 8 | uint32_t(rnd[i + 2]) << 16 |
                     uint32_t(rnd[i + 3]) << 24;
        skewed.push_back(uint8_t(r ? __builtin_ctz(r) : 32));
    }
    v.push_back({"skewed", skewed});
    return v;
}

// Every level, every input: zlib and our inflater give the input back, in both framings.
TEST(Deflate, EveryLevelInflatesBackWithZlib) {
    for (const auto& [name, data] : CompressionInputs()) {
        const uint8_t* p = data.empty() ? nullptr : data.data();
        for (int level = -1; level <= 12; ++level) {
            const VByteBuffer raw = VDeflateRaw(p, int32_t(data.size()), level);
            ASSERT_FALSE(raw.IsEmpty()) << name << " " << level;
            ztest::ZResult z = ztest::ZlibInflate(raw.Data(), raw.Size(), Wrap::Raw);
            EXPECT_TRUE(z.ok && z.consumed == raw.Size()) << name << " level " << level << ": " << z.message;
            EXPECT_TRUE(z.out == data) << name << " level " << level;
            bool finalReached = false;
            EXPECT_TRUE(ToBytes(VInflateRawChecked(raw.Data(), int32_t(raw.Size()), -1, finalReached)) ==
                        data);
            EXPECT_TRUE(finalReached);

            const VByteBuffer zs = VZlibCompressLevel(p, int32_t(data.size()), level);
            ASSERT_GE(zs.Size(), 8u);
            EXPECT_EQ(zs.Data()[0], 0x78);
            EXPECT_EQ(zs.Data()[1], level < 2 ? 0x01 : level <= 6 ? 0x9C : 0xDA) << level;
            uLongf n = uLongf(data.size() + 1);
            Bytes back(n);
            EXPECT_EQ(uncompress(back.data(), &n, zs.Data(), uLong(zs.Size())), Z_OK) << name << " " << level;
            back.resize(n);
            EXPECT_TRUE(back == data) << name << " level " << level;
        }
    }
}

// The quickest setting: zlib gives every input back (random bytes come out stored), the framing
// says "fastest", and on text it stays within 15 % of level 1.
TEST(Deflate, FastestInflatesBackWithZlibNearLevelOne) {
    for (const auto& [name, data] : CompressionInputs()) {
        const uint8_t* p = data.empty() ? nullptr : data.data();
        const VByteBuffer zs = VZlibCompressFastest(p, int32_t(data.size()));
        ASSERT_GE(zs.Size(), 8u) << name;
        EXPECT_EQ(zs.Data()[0], 0x78);
        EXPECT_EQ(zs.Data()[1], 0x01);
        uLongf n = uLongf(data.size() + 1);
        Bytes back(n);
        EXPECT_EQ(uncompress(back.data(), &n, zs.Data(), uLong(zs.Size())), Z_OK) << name;
        back.resize(n);
        EXPECT_TRUE(back == data) << name;
        if (name == "random") {
            EXPECT_LE(zs.Size(), data.size() + 16);
        }
        if (name == "text" || name == "content stream") {
            const VByteBuffer one = VZlibCompressLevel(p, int32_t(data.size()), 1);
            EXPECT_LT(double(zs.Size()), double(one.Size()) * 1.15) << name;
        }
    }
    EXPECT_TRUE(VZlibCompressFastest(nullptr, 5).IsEmpty());
}

// A long input crosses many 32768-symbol blocks and the 32 KiB window many times.
TEST(Deflate, LongInputRoundTrips) {
    Bytes data = ztest::MakeText(1 << 20, 8);
    const Bytes noise = vtest::RandomBytes(300000, 9);
    data.insert(data.begin() + 400000, noise.begin(), noise.end());
    for (int level : {1, 6, 9}) {
        const VByteBuffer z = VZlibCompressLevel(data.data(), int32_t(data.size()), level);
        ztest::ZResult r = ztest::ZlibInflate(z.Data(), z.Size(), Wrap::Zlib);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(r.out == data) << level;
    }
}

TEST(Deflate, ExactBytesOfTheFixedCases) {
    // Nothing at level 6: one final fixed block with only end-of-block.
    EXPECT_TRUE(ToBytes(VDeflateRaw(nullptr, 0, 6)) == (Bytes{0x03, 0x00}));
    EXPECT_TRUE(ToBytes(VDeflateCompress(nullptr, 0, 6)) == (Bytes{0x03, 0x00}));
    EXPECT_TRUE(ToBytes(VZlibCompress(nullptr, 0)) ==
                (Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_TRUE(ToBytes(VDeflateStored(nullptr, 0)) == (Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));

    // Level 0 of 70000 bytes: two stored blocks.
    const Bytes data = vtest::RandomBytes(70000, 12);
    const Bytes stored = ToBytes(VDeflateRaw(data.data(), 70000, 0));
    ASSERT_EQ(stored.size(), 70010u);
    EXPECT_TRUE(Bytes(stored.begin(), stored.begin() + 5) == (Bytes{0x00, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_TRUE(Bytes(stored.begin() + 5, stored.begin() + 5 + 65535) ==
                Bytes(data.begin(), data.begin() + 65535));
    EXPECT_TRUE(Bytes(stored.begin() + 65540, stored.begin() + 65545) ==
                (Bytes{0x01, 0x71, 0x11, 0x8E, 0xEE}));
    EXPECT_TRUE(Bytes(stored.begin() + 65545, stored.end()) == Bytes(data.begin() + 65535, data.end()));

    // Random data that would grow is stored instead: 100000 + 2 x 5 bytes.
    const Bytes noise = vtest::RandomBytes(100000, 13);
    EXPECT_EQ(VDeflateRaw(noise.data(), 100000, 6).Size(), 100010u);
    EXPECT_EQ(VDeflateRawBuffer(VByteBuffer::FromBytes(noise.data(), 100000)).Size(), 100010u);
    EXPECT_GT(VDeflateCompress(noise.data(), 100000, 6).Size(), 100015u);  // the unclamped form grows

    // 47 symbols (no byte repeats) always go out with fixed codes: BFINAL 1, BTYPE 01.
    Bytes distinct47;
    for (int i = 0; i < 47; ++i) distinct47.push_back(uint8_t(i * 5));
    EXPECT_EQ(VDeflateCompress(distinct47.data(), 47, 6).Data()[0] & 7, 3);
    // Many skewed literals are cheaper with dynamic codes: BTYPE 10.
    const Bytes text = ztest::MakeText(2000, 14);
    EXPECT_EQ(VDeflateCompress(text.data(), 2000, 6).Data()[0] & 7, 5);
}

// Reads the (length, distance) pairs of a single fixed-code block, most significant bit first for
// the codes as RFC 1951 §3.1.1 has it.
std::vector<std::pair<int, int>> FixedBlockMatches(const VByteBuffer& stream) {
    size_t bit = 0;
    auto get = [&](int n) {
        int v = 0;
        for (int i = 0; i < n; ++i, ++bit) v |= ((stream.Data()[bit / 8] >> (bit % 8)) & 1) << i;
        return v;
    };
    auto code = [&](int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | get(1);
        return v;
    };
    std::vector<std::pair<int, int>> matches;
    if (get(3) != 3) return matches;  // final, fixed
    for (;;) {
        int c = code(7), symbol;
        if (c < 24) symbol = 256 + c;
        else if ((c = c << 1 | get(1)) < 0xC0) symbol = c - 0x30;
        else if (c < 0xC8) symbol = 280 + c - 0xC0;
        else symbol = 144 + ((c << 1 | get(1)) - 0x190);
        if (symbol < 256) continue;
        if (symbol == 256) return matches;
        static const int kBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        const int li = symbol - 257;
        const int len = kBase[li] + get(li < 8 || li == 28 ? 0 : (li - 4) / 4);
        const int dc = code(5);
        int base = 1;
        for (int i = 0; i < dc; ++i) base += 1 << (i < 4 ? 0 : (i - 2) / 2);
        matches.push_back({len, base + get(dc < 4 ? 0 : (dc - 2) / 2)});
    }
}

// After a match of 16 bytes or more, levels 1 and 2 hash only its last position, so a later
// repeat of the inside of that match is found further back than at level 3.
TEST(Deflate, FastLevelsHashOnlyTheEndOfLongMatches) {
    const std::string x = "ABCDEFGHIJKLMNOPQRST";
    const std::string text = x + x + x.substr(1);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    using Pairs = std::vector<std::pair<int, int>>;
    for (int level : {1, 2})
        EXPECT_EQ(FixedBlockMatches(VDeflateCompress(p, int64_t(text.size()), level)),
                  (Pairs{{20, 20}, {19, 39}}))
            << level;
    EXPECT_EQ(FixedBlockMatches(VDeflateCompress(p, int64_t(text.size()), 3)), (Pairs{{20, 20}, {19, 19}}));
}

// Runs of one byte value (white page rows once filtered, runs cut by other bytes and by the ends
// of matches) are inserted into the hash chains in one step; the output must stay what inserting
// position by position gave, byte for byte. The sizes and FNV-1a hashes were taken from that.
TEST(Deflate, RunsCompressToTheSameBytesAsBefore) {
    Bytes page;
    const Bytes noise = vtest::RandomBytes(20000, 21);
    for (int row = 0; row < 200; ++row) {
        page.push_back(2);
        Bytes line(1200, 0);
        if (row % 7 < 3)
            for (int k = 0; k < 40; ++k)
                line[size_t(noise[size_t(row * 40 + k)]) * 4 + size_t(k % 4)] = noise[size_t(k)];
        page.insert(page.end(), line.begin(), line.end());
    }
    Bytes runs;
    for (size_t i = 0; i + 1 < noise.size() && runs.size() < 200000; i += 2)
        runs.insert(runs.end(), size_t(noise[i]) % 300 + 1,
                    uint8_t(noise[i + 1] % 3 == 0 ? noise[i + 1] : 0));
    struct Case {
        const Bytes* input;
        int level;
        uint32_t size;
        uint64_t hash;
    };
    const Case cases[] = {
        {&page, 1, 10271, 0x10ce62c14ef1e90cull}, {&page, 4, 9881, 0xd3f7f92cb4463981ull},
        {&page, 6, 9608, 0xd3f6e7619898d0c8ull},  {&page, 9, 8518, 0x8d4bf2e10ed0b600ull},
        {&runs, 1, 3128, 0xcb453fe6a65f7eecull},  {&runs, 4, 2965, 0x4e67d9dafb80aec0ull},
        {&runs, 6, 2895, 0x617224aed0918f0aull},  {&runs, 9, 2333, 0xc074b5edcb09a23bull},
    };
    for (const Case& c : cases) {
        const VByteBuffer out = VDeflateRaw(c.input->data(), int32_t(c.input->size()), c.level);
        uint64_t hash = 1469598103934665603ull;
        for (uint32_t i = 0; i < out.Size(); ++i) hash = (hash ^ out.Data()[i]) * 1099511628211ull;
        EXPECT_EQ(out.Size(), c.size) << c.level;
        EXPECT_EQ(hash, c.hash) << c.level << std::hex << " 0x" << hash;
    }
}

TEST(Deflate, LevelsAboveNineActAsNineAndLevelsDiffer) {
    const Bytes text = ztest::MakeText(200000, 15);
    const VByteBuffer nine = VDeflateCompress(text.data(), int64_t(text.size()), 9);
    EXPECT_TRUE(VDeflateCompress(text.data(), int64_t(text.size()), 12) == nine);
    EXPECT_TRUE(VDeflateCompress(text.data(), int64_t(text.size()), 1000) == nine);
    const VByteBuffer one = VDeflateCompress(text.data(), int64_t(text.size()), 1);
    const VByteBuffer six = VDeflateCompress(text.data(), int64_t(text.size()), 6);
    EXPECT_LE(nine.Size(), six.Size());
    EXPECT_LT(six.Size(), one.Size());
    // Within reach of zlib's sizes at the same level.
    for (int level : {1, 6, 9}) {
        const Bytes z = ztest::ZlibDeflate(text, Wrap::Raw, level);
        const VByteBuffer ours = VDeflateCompress(text.data(), int64_t(text.size()), level);
        EXPECT_LT(double(ours.Size()), double(z.size()) * 1.15) << level;
    }
}

TEST(Deflate, RefusalsAndAllocationFailure) {
    const Bytes text = ztest::MakeText(50000, 16);
    EXPECT_TRUE(VDeflateCompress(nullptr, 5, 6).IsEmpty());
    EXPECT_TRUE(VDeflateCompress(text.data(), -1, 6).IsEmpty());
    EXPECT_TRUE(VDeflateCompress(text.data(), int64_t(1) << 30, 6).IsEmpty());
    EXPECT_TRUE(VDeflateRaw(nullptr, 5, 6).IsEmpty());
    EXPECT_TRUE(VDeflateRaw(text.data(), -1, 6).IsEmpty());
    EXPECT_TRUE(VDeflateStored(nullptr, 5).IsEmpty());
    EXPECT_TRUE(VDeflateStored(text.data(), 2147319805u).IsEmpty());
    EXPECT_TRUE(VZlibCompressLevel(text.data(), -1, 6).IsEmpty());
    EXPECT_TRUE(VZlibCompressLevel(nullptr, 1, 6).IsEmpty());

    // No working memory: the raw form falls back to stored blocks, the plain compressor fails.
    for (int budget = 0; budget < 6; ++budget) {
        VByteBuffer compressed, raw;
        {
            vtest::VScopedAllocFailure fail(budget);
            compressed = VDeflateCompress(text.data(), int64_t(text.size()), 6);
            raw = VDeflateRaw(text.data(), int32_t(text.size()), 6);
        }
        if (!compressed.IsEmpty()) {
            EXPECT_TRUE(ToBytes(VInflateRaw(compressed.Data(), int32_t(compressed.Size()), 0)) == text);
        }
        if (!raw.IsEmpty()) {
            EXPECT_TRUE(ToBytes(VInflateRaw(raw.Data(), int32_t(raw.Size()), 0)) == text) << budget;
        }
        if (budget == 0) {
            EXPECT_TRUE(compressed.IsEmpty());
        }
    }
}

}  // namespace
