/*
 * Tests the TIFF/PDF and GIF LZW decoders on streams from three sources: an encoder written here,
 * code sequences packed by hand, and TIFF files made by external tools. LzwBitWriter turns codes
 * into bytes for the first two, and Tiff is the short way into VLzwDecode. A decoder reports
 * failure by an empty buffer, so bad streams are checked with IsEmpty and good ones byte for byte.
 * Encoder and decoder must agree on bit order, minimum code size and early change, since nothing
 * in the stream states them.
 */
#include "Data/Compress/VLzw.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace {

using vtest::Bytes;

using vtest::ToBytes;

// Packs codes of the given widths, least significant bit first (GIF) or most significant first
// (TIFF, PDF).
struct LzwBitWriter {
    bool msb;
    Bytes out;
    // Holds bits not yet written, count of them. In msb order they are the lowest bits, and
    // written ones stay above them until shifted out; the narrowing to uint8_t hides those.
    uint64_t acc = 0;
    int count = 0;
    // The code must fit in width bits, or it would spill into its neighbours. In msb order 256 in
    // 9 bits writes 0x80 and keeps one 0 bit; 'a' in 9 bits then writes 0x18 and keeps the bits
    // 01.
    void Put(int code, int width) {
        if (msb) {
            acc = (acc << width) | uint64_t(code);
            count += width;
            while (count >= 8) {
                out.push_back(uint8_t(acc >> (count - 8)));
                count -= 8;
            }
        } else {
            acc |= uint64_t(code) << count;
            count += width;
            while (count >= 8) {
                out.push_back(uint8_t(acc));
                acc >>= 8;
                count -= 8;
            }
        }
    }
    // Fills the last byte with zero bits. In msb order the leftover bits move to the top, so 01
    // becomes 0x40; in the other order they are already at the bottom.
    Bytes Finish() {
        if (count > 0) out.push_back(msb ? uint8_t(acc << (8 - count)) : uint8_t(acc));
        count = 0;
        return out;
    }
};

// An independent LZW encoder. The code width follows what a decoder knows: its table lags the
// encoder's by one entry. earlyChange widens one code sooner (TIFF, PDF default).
struct EncodeOptions {
    // The tests fill this struct by position, as in {true, 8, early, clearWhenFull}, so the order
    // of the fields matters.
    bool msb = true;
    int minCodeSize = 8;  // 8 for TIFF/PDF
    bool earlyChange = true;
    // When false, the table stays frozen at 4096 entries and coding goes on with 12-bit codes.
    bool clearWhenFull = true;
};

Bytes LzwEncode(const Bytes& in, const EncodeOptions& o) {
    const int clear = 1 << o.minCodeSize;
    const int end = clear + 1;
    LzwBitWriter w{o.msb, {}};
    std::map<std::pair<int, uint8_t>, int> table;
    // encNext is the code for the encoder's next entry; decNext is where the decoder's table will
    // stand after reading the codes sent so far. Width must follow decNext, because the decoder
    // has nothing else to go by.
    int encNext = clear + 2, decNext = clear + 2, width = o.minCodeSize + 1;
    bool decHasPrevious = false;
    const int early = o.earlyChange ? 1 : 0;
    auto emit = [&](int code) {
        w.Put(code, width);
        // The first code after a clear adds no entry in the decoder, as there is no previous
        // string to extend.
        if (decHasPrevious && decNext < 4096) ++decNext;
        decHasPrevious = true;
        // With early change 9 bits become 10 when decNext reaches 511, after 254 codes since the
        // clear; without it at 512, one code later. Widths stop at 12.
        if (decNext == (1 << width) - early && width < 12) ++width;
    };
    auto reset = [&] {
        // The clear code goes out in the old width, which the decoder is still using, so width may
        // only be reset afterwards.
        w.Put(clear, width);
        table.clear();
        encNext = decNext = clear + 2;
        width = o.minCodeSize + 1;
        decHasPrevious = false;
    };
    reset();
    int current = -1;
    for (uint8_t byte : in) {
        if (current < 0) {
            current = byte;
            continue;
        }
        // The key is the code of a string plus the next byte. For "aaa" the first miss sends 'a'
        // and stores "aa" as 258; the third byte then matches, so 258 is sent next, before the
        // decoder has finished that entry itself.
        auto it = table.find({current, byte});
        if (it != table.end()) {
            current = it->second;
            continue;
        }
        emit(current);
        if (encNext < 4096) {
            table[{current, byte}] = encNext++;
        } else if (o.clearWhenFull) {
            reset();
        }
        // The byte that did not match starts the next string, also after a reset, so no input is
        // lost.
        current = byte;
    }
    if (current >= 0) emit(current);
    w.Put(end, width);
    return w.Finish();
}

Bytes TextInput(size_t n, uint64_t seed) {
    // Few distinct bytes: long repeats fill the table quickly.
    Bytes r = vtest::RandomBytes(n, seed);
    for (auto& b : r) b = uint8_t('a' + b % 4);
    return r;
}

// A limit of 0 does not mean zero bytes: the round trips decode 100000 bytes with it.
VByteBuffer Tiff(const Bytes& b, int64_t limit = 0, bool early = true) {
    return VLzwDecode(b.data(), int32_t(b.size()), limit, early);
}

TEST(Lzw, RoundTripsOfTheIndependentEncoder) {
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case inputs[] = {
        {"one byte", Bytes{42}},
        {"repeats", Bytes(5000, 7)},
        {"few symbols", TextInput(100000, 1)},
        {"noise", vtest::RandomBytes(60000, 2)},
    };
    for (const Case& c : inputs) {
        for (bool early : {true, false}) {
            for (bool clearWhenFull : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (early ? " early" : " late") +
                             (clearWhenFull ? " clear" : " full"));
                const Bytes tiff = LzwEncode(c.input, {true, 8, early, clearWhenFull});
                EXPECT_EQ(ToBytes(Tiff(tiff, 0, early)), c.input);
                // The GIF streams are always written without early change, so running them for
                // both values of early would only repeat the work.
                if (early) {
                    for (int m : {2, 5, 8}) {
                        Bytes in = c.input;
                        // Literals must lie below the clear code 1 << m; with m = 2 the byte 42
                        // becomes 2.
                        for (auto& b : in) b = uint8_t(b % (1 << m));
                        const Bytes gif = LzwEncode(in, {false, m, false, clearWhenFull});
                        EXPECT_EQ(ToBytes(VGifLzwDecode(gif.data(), int32_t(gif.size()), m, 0)), in)
                            << "m=" << m;
                    }
                }
            }
        }
    }
}

TEST(Lzw, EarlyChangeDecidesWhereTheWidthGrows) {
    // Enough codes to pass 511 table entries.
    const Bytes input = TextInput(20000, 3);
    const Bytes early = LzwEncode(input, {true, 8, true, true});
    const Bytes late = LzwEncode(input, {true, 8, false, true});
    EXPECT_EQ(ToBytes(Tiff(early, 0, true)), input);
    // Reading with the wrong setting shifts the bit position from the first width change on. A
    // stream of fewer than 254 codes would decode alike both ways, hence the long input.
    EXPECT_NE(ToBytes(Tiff(early, 0, false)), input);
    EXPECT_EQ(ToBytes(Tiff(late, 0, false)), input);
    EXPECT_NE(ToBytes(Tiff(late, 0, true)), input);
}

TEST(Lzw, HandBuiltCodeSequences) {
    auto pack = [](bool msb, std::initializer_list<std::pair<int, int>> codes) {
        LzwBitWriter w{msb, {}};
        for (auto [code, width] : codes) w.Put(code, width);
        return w.Finish();
    };
    // A first code equal to next has no previous string to extend.
    Bytes b = pack(true, {{256, 9}, {258, 9}});
    EXPECT_TRUE(Tiff(b).IsEmpty());
    // With minimum code size 2 the clear code is 4 and the end code 5, so 6 is the first free
    // entry and is refused for the same reason.
    b = pack(false, {{4, 3}, {6, 3}});
    EXPECT_TRUE(VGifLzwDecode(b.data(), int32_t(b.size()), 2, 0).IsEmpty());
    // A code beyond next (300 while next is 260).
    b = pack(true, {{256, 9}, {'a', 9}, {'b', 9}, {'c', 9}, {300, 9}});
    // 'b' and 'c' each added an entry, 258 and 259, which makes 260 next. The three letters
    // already decoded are dropped along with the error.
    EXPECT_TRUE(Tiff(b).IsEmpty());
    // KwKwK: code 258 right after 'a' is "aa".
    b = pack(true, {{256, 9}, {'a', 9}, {258, 9}, {257, 9}});
    EXPECT_EQ(ToBytes(Tiff(b)), (Bytes{'a', 'a', 'a'}));
    // Minimum code size 8 reads its first codes with 9 bits; 1 and 9 are refused.
    b = pack(false, {{256, 9}, {200, 9}, {201, 9}, {257, 9}});
    EXPECT_EQ(ToBytes(VGifLzwDecode(b.data(), int32_t(b.size()), 8, 0)), (Bytes{200, 201}));
    EXPECT_TRUE(VGifLzwDecode(b.data(), int32_t(b.size()), 1, 0).IsEmpty());
    EXPECT_TRUE(VGifLzwDecode(b.data(), int32_t(b.size()), 9, 0).IsEmpty());
    // Clear codes in the middle reset the table.
    b = pack(true, {{256, 9}, {'x', 9}, {'y', 9}, {256, 9}, {'z', 9}, {258, 9}, {257, 9}});
    // Before the second clear 258 was "xy"; after it, 258 follows 'z' and means "zz". A table that
    // was not reset would give "xy" here.
    EXPECT_EQ(ToBytes(Tiff(b)), (Bytes{'x', 'y', 'z', 'z', 'z'}));
    // Bad arguments.
    EXPECT_TRUE(VLzwDecode(nullptr, 3, 0).IsEmpty());
    // The same stream decoded correctly just above, so the zero length and the negative limit are
    // what make these two calls fail.
    EXPECT_TRUE(VLzwDecode(b.data(), 0, 0).IsEmpty());
    EXPECT_TRUE(VLzwDecode(b.data(), int32_t(b.size()), -1).IsEmpty());
    EXPECT_TRUE(VGifLzwDecode(b.data(), int32_t(b.size()), 8, -1).IsEmpty());
}

TEST(Lzw, TruncatedInputKeepsCompleteStrings) {
    const Bytes input = TextInput(3000, 4);
    const Bytes full = LzwEncode(input, {true, 8, true, true});
    const Bytes cut(full.begin(), full.end() - 3);  // drops the end code and part of the last codes
    const Bytes got = ToBytes(Tiff(cut));
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), input.size());
    // A missing end code is not an error, unlike a bad code: what was decoded before the cut is
    // returned and must be a prefix of the input.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), input.begin()));
}

TEST(Lzw, OutputLimitFailsInsteadOfTruncating) {
    const Bytes eleven(11, 'q'), ten(10, 'q');
    const Bytes e11 = LzwEncode(eleven, {}), e10 = LzwEncode(ten, {});
    // The strings of e11 are 1, 2, 3, 4 and 1 bytes long, so the fifth code passes the limit of
    // 10. e10 ends exactly on it, which is allowed.
    EXPECT_TRUE(Tiff(e11, 10).IsEmpty());
    EXPECT_EQ(ToBytes(Tiff(e10, 10)), ten);
    const Bytes big = TextInput(1 << 20, 5);
    const Bytes eb = LzwEncode(big, {});
    EXPECT_TRUE(Tiff(eb, int64_t(big.size()) - 1).IsEmpty());
    EXPECT_EQ(ToBytes(Tiff(eb, int64_t(big.size()))), big);
}

// The on-disk strips of a little-endian TIFF with one strip (tags 273 and 279).
Bytes FirstStrip(const Bytes& tiff) {
    auto u16 = [&](size_t o) { return uint32_t(tiff[o] | (tiff[o + 1] << 8)); };
    auto u32 = [&](size_t o) { return u16(o) | (u16(o + 2) << 16); };
    if (tiff.size() < 8 || tiff[0] != 'I') return {};
    const uint32_t ifd = u32(4);
    const uint32_t n = u16(ifd);
    uint32_t offset = 0, count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The directory is a 2-byte entry count followed by 12-byte entries: tag at 0, type at 2,
        // value at 8. Type 3 is a 16-bit value, so only two bytes of the value field are read.
        const size_t e = ifd + 2 + i * 12;
        const uint32_t tag = u16(e), type = u16(e + 2);
        const uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
        // The value field holds the offset or size itself only when there is a single strip; with
        // several it would point to a list.
        if (tag == 273) offset = value;
        if (tag == 279) count = value;
    }
    // The sum is made in 64 bits so that two large 32-bit values cannot wrap round and pass the
    // check.
    if (offset + uint64_t(count) > tiff.size()) return {};
    return Bytes(tiff.begin() + offset, tiff.begin() + offset + count);
}

TEST(Lzw, DecodesTiffStripsOfTheReferenceEncoder) {
    VTEST_REQUIRE_TOOL("tiffcp");
    VTEST_REQUIRE_TOOL("convert-im6.q16");
    vtest::TempDir dir;
    const struct {
        const char* name;
        std::vector<std::string> source;
    } images[] = {
        {"gradient", {"-size", "320x200", "gradient:red-blue"}},
        {"noise", {"-size", "300x300", "xc:gray", "+noise", "Random"}},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.name);
        std::vector<std::string> argv = {"convert-im6.q16"};
        argv.insert(argv.end(), image.source.begin(), image.source.end());
        argv.insert(argv.end(), {"-depth", "8", "-compress", "none", dir.File("raw0.tif")});
        ASSERT_EQ(vtest::RunTool(argv).exitCode, 0);
        // 100000 rows per strip is more than either image has, so each file gets the single strip
        // FirstStrip needs. Both files are made by tiffcp from the same raw0.tif, so the
        // uncompressed strip is the expected output of the LZW one.
        ASSERT_EQ(vtest::RunTool(
                      {"tiffcp", "-c", "none", "-r", "100000", dir.File("raw0.tif"), dir.File("raw.tif")})
                      .exitCode,
                  0);
        ASSERT_EQ(
            vtest::RunTool({"tiffcp", "-c", "lzw", "-r", "100000", dir.File("raw0.tif"), dir.File("lzw.tif")})
                .exitCode,
            0);
        Bytes raw, lzw;
        ASSERT_TRUE(vtest::ReadFile(dir.File("raw.tif"), raw));
        ASSERT_TRUE(vtest::ReadFile(dir.File("lzw.tif"), lzw));
        const Bytes expected = FirstStrip(raw), strip = FirstStrip(lzw);
        ASSERT_FALSE(expected.empty());
        ASSERT_FALSE(strip.empty());
        EXPECT_EQ(ToBytes(Tiff(strip, int64_t(expected.size()))), expected);
        // The reference's tables pass 511 entries: without the early change the strip misreads.
        EXPECT_NE(ToBytes(Tiff(strip, 0, false)), expected);
    }
}

}  // namespace
