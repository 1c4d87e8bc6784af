// Small hand-made cases of the lossless WebP decoder, its bit reader and prefix codes, the alpha
// unfilters and the RIFF walks: the places where a slip hides behind otherwise matching output.
#include "File/Image/VRiff.h"
#include "File/Image/VWebpBitReader.h"
#include "File/Image/VWebpFile.h"
#include "File/Image/VWebpPrefixCode.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using vtest::Bytes;

// Writes bits least significant first, as the lossless bitstream reads them.
class WlcBits {
public:
    void Put(uint32_t value, int n) {
        for (int i = 0; i < n; ++i) PutBit((value >> i) & 1u);
    }
    // A prefix code word, first bit first (canonical codes are read most significant bit first).
    void PutCode(const char* word) {
        for (; *word; ++word) PutBit(*word == '1' ? 1u : 0u);
    }
    Bytes Done() const { return bytes_; }

private:
    void PutBit(uint32_t bit) {
        if (used_ % 8 == 0) bytes_.push_back(0);
        bytes_.back() |= uint8_t(bit << (used_ % 8));
        ++used_;
    }
    Bytes bytes_;
    size_t used_ = 0;
};

// A simple-form code of one symbol below 256: it takes no bits per symbol.
void WlcSingle(WlcBits& w, uint32_t symbol) {
    w.Put(1, 1);
    w.Put(0, 1);
    w.Put(symbol < 2 ? 0 : 1, 1);
    w.Put(symbol, symbol < 2 ? 1 : 8);
}

// A normal-form code in which the two given symbols have length 1 ("0" for the smaller).
void WlcTwoSymbols(WlcBits& w, int32_t alphabet, int32_t a, int32_t b) {
    w.Put(0, 1);
    // Code-length code: symbol 1 length 1 ("0"), symbols 0 and 18 length 2 ("10", "11"), given
    // in the order 17, 18, 0, 1.
    w.Put(0, 4);
    for (uint32_t len : {0u, 2u, 2u, 1u}) w.Put(len, 3);
    w.Put(0, 1);
    int32_t zeros = 0;
    const auto flush = [&] {
        while (zeros >= 11) {
            const int32_t take = zeros > 138 ? 138 : zeros;
            w.PutCode("11");
            w.Put(uint32_t(take - 11), 7);
            zeros -= take;
        }
        for (; zeros > 0; --zeros) w.PutCode("10");
    };
    for (int32_t s = 0; s < alphabet; ++s) {
        if (s == a || s == b) {
            flush();
            w.PutCode("0");
        } else {
            ++zeros;
        }
    }
    flush();
}

Bytes WlcHeader(int32_t width, int32_t height, WlcBits& w, uint32_t alphaHint = 0) {
    w.Put(0x2F, 8);
    w.Put(uint32_t(width - 1), 14);
    w.Put(uint32_t(height - 1), 14);
    w.Put(alphaHint, 1);
    w.Put(0, 3);
    return {};
}

// One group of single-symbol codes: every pixel is this colour and takes no bits.
void WlcSolidGroup(WlcBits& w, uint32_t argb) {
    WlcSingle(w, (argb >> 8) & 0xFF);
    WlcSingle(w, (argb >> 16) & 0xFF);
    WlcSingle(w, argb & 0xFF);
    WlcSingle(w, argb >> 24);
    WlcSingle(w, 0);
}

struct WlcDecoded {
    bool ok = false;
    int32_t width = 0;
    int32_t height = 0;
    Bytes rgba;
};

WlcDecoded WlcDecode(const Bytes& data) {
    WlcDecoded d;
    VByteBuffer pixels;
    d.ok = VWebpFile::DecodeVp8l(data.data(), int32_t(data.size()), pixels, d.width, d.height);
    if (d.ok) d.rgba = vtest::ToBytes(pixels);
    return d;
}

TEST(WebpLosslessCases, HandMadeStreams) {
    // 1 x 1, one literal: the alpha hint does not touch the decoded alpha.
    for (uint32_t hint : {0u, 1u}) {
        WlcBits w;
        WlcHeader(1, 1, w, hint);
        w.Put(0, 1);  // no transform
        w.Put(0, 1);  // no colour cache
        w.Put(0, 1);  // no meta codes
        WlcSolidGroup(w, 0x80112233u);
        const WlcDecoded d = WlcDecode(w.Done());
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.rgba, (Bytes{0x11, 0x22, 0x33, 0x80}));
    }

    struct Case {
        const char* name;
        Bytes data;
        bool ok;
        Bytes rgba;
    };
    std::vector<Case> cases;
    const auto stream = [](int32_t width, int32_t height, const auto& body) {
        WlcBits w;
        WlcHeader(width, height, w);
        body(w);
        return w.Done();
    };
    cases.push_back({"4 bytes", {0x2F, 0, 0, 0}, false, {}});
    Bytes badSignature = stream(1, 1, [](WlcBits& w) { w.Put(0, 3), WlcSolidGroup(w, 0); });
    badSignature[0] = 0x2E;
    cases.push_back({"signature", badSignature, false, {}});
    Bytes version = stream(1, 1, [](WlcBits& w) { w.Put(0, 3), WlcSolidGroup(w, 0); });
    version[4] |= 0x40;  // version bits 29-31 of the header word
    cases.push_back({"version", version, false, {}});
    cases.push_back({"same transform twice",
                     stream(1, 1,
                            [](WlcBits& w) {
                                w.Put(1, 1), w.Put(2, 2), w.Put(1, 1), w.Put(2, 2), w.Put(0, 1);
                                w.Put(0, 2), WlcSolidGroup(w, 0);
                            }),
                     false,
                     {}});
    // Subtract green once: red and blue get green added.
    cases.push_back({"subtract green",
                     stream(1, 1,
                            [](WlcBits& w) {
                                w.Put(1, 1), w.Put(2, 2), w.Put(0, 1);
                                w.Put(0, 2), WlcSolidGroup(w, 0xFF102030u);
                            }),
                     true,
                     {0x30, 0x20, 0x50, 0xFF}});
    for (uint32_t bits : {0u, 12u}) {
        cases.push_back({"cache bits",
                         stream(1, 1,
                                [bits](WlcBits& w) {
                                    w.Put(0, 1), w.Put(1, 1), w.Put(bits, 4), w.Put(0, 1),
                                        WlcSolidGroup(w, 0);
                                }),
                         false,
                         {}});
    }
    cases.push_back({"cache bits 11",
                     stream(1, 1,
                            [](WlcBits& w) {
                                w.Put(0, 1), w.Put(1, 1), w.Put(11, 4), w.Put(0, 1),
                                    WlcSolidGroup(w, 0x01020304u);
                            }),
                     true,
                     {0x02, 0x03, 0x04, 0x01}});
    // Green code {0x40 literal "0", length prefix "1"}; distance symbol 1 is code 2, one pixel left.
    const auto copying = [&](int32_t lengthPrefix, const char* pixels) {
        return stream(4, 1, [=](WlcBits& w) {
            w.Put(0, 3);
            WlcTwoSymbols(w, 280, 0x40, 256 + lengthPrefix);
            WlcSingle(w, 0x50), WlcSingle(w, 0x60), WlcSingle(w, 0xFF), WlcSingle(w, 1);
            w.PutCode(pixels);
        });
    };
    const Bytes grey = {0x50, 0x40, 0x60, 0xFF};
    Bytes four;
    for (int i = 0; i < 4; ++i) four.insert(four.end(), grey.begin(), grey.end());
    cases.push_back({"copy before any pixel", copying(0, "1"), false, {}});
    cases.push_back({"copy of one", copying(0, "0111"), true, four});
    // Length prefix 3 is a copy of 4 with 3 pixels left: it stops at the end of the image.
    cases.push_back({"copy past the end", copying(3, "01"), true, four});
    cases.push_back({"data ends before a pixel", copying(0, ""), false, {}});
    // Meta codes: a 4 x 4 image with 2-bit blocks has a 1 x 1 entropy image naming group 65535.
    cases.push_back({"more groups than blocks",
                     stream(4, 4,
                            [](WlcBits& w) {
                                w.Put(0, 1), w.Put(0, 1), w.Put(1, 1), w.Put(0, 3);
                                w.Put(0, 1), WlcSolidGroup(w, 0x0000FFFFu);
                                for (int i = 0; i < 65536; ++i) WlcSolidGroup(w, 0);
                            }),
                     false,
                     {}});

    for (const Case& c : cases) {
        const WlcDecoded d = WlcDecode(c.data);
        EXPECT_EQ(d.ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(d.rgba, c.rgba) << c.name;
        }
    }
}

// A WebP file of the given chunks, each padded to an even length.
Bytes WlcRiff(const std::vector<std::pair<const char*, Bytes>>& chunks) {
    Bytes body = {'W', 'E', 'B', 'P'};
    for (const auto& [id, payload] : chunks) {
        body.insert(body.end(), id, id + 4);
        vtest::AppendLe32(body, uint32_t(payload.size()));
        body.insert(body.end(), payload.begin(), payload.end());
        if (payload.size() & 1) body.push_back(0);
    }
    Bytes file = {'R', 'I', 'F', 'F'};
    vtest::AppendLe32(file, uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

bool WlcLibwebpDecodes(const Bytes& file) {
    int w = 0, h = 0;
    uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
    WebPFree(rgba);
    return rgba != nullptr;
}

// Where these decoders deliberately accept more than libwebp: the inputs that only we decode.
TEST(WebpLosslessCases, InputsOnlyWeAccept) {
    struct Case {
        const char* name;
        Bytes payload;  // a "VP8L" payload of even length
    };
    std::vector<Case> cases;
    {
        // A copy of 4 pixels with 3 left: it stops at the last pixel.
        WlcBits w;
        WlcHeader(4, 1, w);
        w.Put(0, 3);
        WlcTwoSymbols(w, 280, 0x40, 256 + 3);
        WlcSingle(w, 0x50), WlcSingle(w, 0x60), WlcSingle(w, 0xFF), WlcSingle(w, 1);
        w.PutCode("01");
        cases.push_back({"copy past the end", w.Done()});
    }
    {
        // The red code's code-length code is incomplete (symbol 1 "0", symbol 18 "10").
        WlcBits w;
        WlcHeader(1, 1, w);
        w.Put(0, 3);
        WlcSingle(w, 0x40);
        w.Put(0, 1), w.Put(0, 4);
        for (uint32_t len : {0u, 2u, 0u, 1u}) w.Put(len, 3);
        w.Put(0, 1);
        w.PutCode("0");  // red 0 has length 1
        w.PutCode("10"), w.Put(127, 7);
        w.PutCode("10"), w.Put(117 - 11, 7);
        WlcSingle(w, 0x30), WlcSingle(w, 0xFF), WlcSingle(w, 0);
        cases.push_back({"incomplete code", w.Done()});
    }
    {
        // The data ends right after the last green symbol: red reads as zero bits.
        WlcBits w;
        WlcHeader(1, 1, w);
        w.Put(0, 3);
        for (uint32_t second : {0x41u, 0x22u})
            w.Put(1, 1), w.Put(1, 1), w.Put(0, 1), w.Put(0, 1), w.Put(second, 8);
        WlcSingle(w, 0), WlcSingle(w, 1), WlcSingle(w, 0);
        w.PutCode("1");
        cases.push_back({"bits missing after the last green symbol", w.Done()});
        ASSERT_EQ(cases.back().payload.size(), 10u);
    }
    for (Case& c : cases) {
        if (c.payload.size() & 1) c.payload.push_back(0);  // the pad byte libwebp would read
        EXPECT_FALSE(WlcLibwebpDecodes(WlcRiff({{"VP8L", c.payload}}))) << c.name;
        EXPECT_TRUE(WlcDecode(c.payload).ok) << c.name;
    }

    // Reserved bits of the alpha header byte are ignored.
    uint8_t* frame = nullptr;
    const uint8_t grey[2 * 2 * 3] = {};
    const size_t frameSize = WebPEncodeRGB(grey, 2, 2, 6, 75.0f, &frame);
    ASSERT_GT(frameSize, 20u);
    const Bytes vp8(frame + 20, frame + frameSize);
    WebPFree(frame);
    const Bytes vp8x = {0x10, 0, 0, 0, 1, 0, 0, 1, 0, 0};
    for (uint8_t header : {uint8_t(0x00), uint8_t(0xC0)}) {
        const Bytes alph = {header, 1, 2, 3, 4};
        EXPECT_EQ(WlcLibwebpDecodes(WlcRiff({{"VP8X", vp8x}, {"ALPH", alph}, {"VP8 ", vp8}})), header == 0);
        Bytes rgba(16, 0);
        EXPECT_TRUE(VWebpFile::DecodeAlpha(alph.data(), int32_t(alph.size()), 2, 2, rgba.data()));
    }
}

TEST(WebpLosslessCases, BitReaderAndPrefixCodes) {
    const uint8_t three[] = {0xA5, 0x0F, 0x81};
    VWebpBitReader r;
    r.Init(three, 3);
    EXPECT_EQ(r.ReadBits(0), 0u);
    EXPECT_EQ(r.ReadBits(24), 0x810FA5u);
    EXPECT_FALSE(r.HasError());
    EXPECT_EQ(r.ReadBits(8), 0u);  // past the end
    EXPECT_TRUE(r.HasError());
    const uint8_t five[] = {1, 2, 3, 4, 5};
    r.Init(five, 5);
    EXPECT_EQ(r.ReadBits(33), 0x04030201u);  // taken as 32
    EXPECT_EQ(r.ReadBits(8), 5u);

    VWebpPrefixCode code;
    const uint8_t incomplete[] = {1, 2};
    ASSERT_TRUE(code.Build(incomplete, 2));
    const uint8_t words[] = {0x1A};  // "0" -> symbol 0, "10" -> symbol 1, "11" -> unused
    r.Init(words, 1);
    EXPECT_EQ(code.ReadSymbol(r), 0);
    EXPECT_EQ(code.ReadSymbol(r), 1);
    EXPECT_EQ(code.ReadSymbol(r), -1);
    const uint8_t over[] = {1, 1, 1};
    EXPECT_FALSE(code.Build(over, 3));
    const uint8_t one[] = {0, 0, 7};
    ASSERT_TRUE(code.Build(one, 3));
    r.Init(words, 1);
    EXPECT_EQ(code.ReadSymbol(r), 2);
    EXPECT_EQ(r.ReadBits(8), 0x1Au);  // nothing consumed
    // Long code words (above the 8-bit table) through the bit-by-bit walk: lengths 1, 2, ..., 14, 14.
    uint8_t deep[15];
    for (int i = 0; i < 14; ++i) deep[i] = uint8_t(i + 1);
    deep[14] = 14;
    ASSERT_TRUE(code.Build(deep, 15));
    WlcBits w;
    w.PutCode("11111111111111");  // symbol 14
    w.PutCode("111111110");       // symbol 8
    w.PutCode("11111111111110");  // symbol 13
    const Bytes bits = w.Done();
    r.Init(bits.data(), int32_t(bits.size()));
    EXPECT_EQ(code.ReadSymbol(r), 14);
    EXPECT_EQ(code.ReadSymbol(r), 8);
    EXPECT_EQ(code.ReadSymbol(r), 13);
    EXPECT_FALSE(r.HasError());
    code.Clear();
}

TEST(WebpLosslessCases, DistanceMapAndPredictors) {
    // The neighbourhood offsets (dx, dy) of the published distance map, in code order.
    const int8_t published[120][2] = {
        {0, 1},  {1, 0},  {1, 1},  {-1, 1}, {0, 2},  {2, 0},  {1, 2},  {-1, 2}, {2, 1},  {-2, 1}, {2, 2},
        {-2, 2}, {0, 3},  {3, 0},  {1, 3},  {-1, 3}, {3, 1},  {-3, 1}, {2, 3},  {-2, 3}, {3, 2},  {-3, 2},
        {0, 4},  {4, 0},  {1, 4},  {-1, 4}, {4, 1},  {-4, 1}, {3, 3},  {-3, 3}, {2, 4},  {-2, 4}, {4, 2},
        {-4, 2}, {0, 5},  {3, 4},  {-3, 4}, {4, 3},  {-4, 3}, {5, 0},  {1, 5},  {-1, 5}, {5, 1},  {-5, 1},
        {2, 5},  {-2, 5}, {5, 2},  {-5, 2}, {4, 4},  {-4, 4}, {3, 5},  {-3, 5}, {5, 3},  {-5, 3}, {0, 6},
        {6, 0},  {1, 6},  {-1, 6}, {6, 1},  {-6, 1}, {2, 6},  {-2, 6}, {6, 2},  {-6, 2}, {4, 5},  {-4, 5},
        {5, 4},  {-5, 4}, {3, 6},  {-3, 6}, {6, 3},  {-6, 3}, {0, 7},  {7, 0},  {1, 7},  {-1, 7}, {5, 5},
        {-5, 5}, {7, 1},  {-7, 1}, {4, 6},  {-4, 6}, {6, 4},  {-6, 4}, {2, 7},  {-2, 7}, {7, 2},  {-7, 2},
        {3, 7},  {-3, 7}, {7, 3},  {-7, 3}, {5, 6},  {-5, 6}, {6, 5},  {-6, 5}, {8, 0},  {4, 7},  {-4, 7},
        {7, 4},  {-7, 4}, {8, 1},  {8, 2},  {6, 6},  {-6, 6}, {8, 3},  {5, 7},  {-5, 7}, {7, 5},  {-7, 5},
        {8, 4},  {6, 7},  {-6, 7}, {7, 6},  {-7, 6}, {8, 5},  {7, 7},  {-7, 7}, {8, 6},  {8, 7}};
    uint8_t table[120];
    VWebpFile::InitDistanceTable(table);
    const int32_t width = 100;
    for (int i = 0; i < 120; ++i) {
        const int dx = published[i][0], dy = published[i][1];
        EXPECT_EQ(table[i], uint8_t(dy * 16 + ((8 - dx) & 15))) << i;
        const int32_t expected = std::max(1, dy * width + dx);
        EXPECT_EQ(VWebpFile::PlaneCodeToDistance(i + 1, width), expected) << i;
    }
    EXPECT_EQ(VWebpFile::PlaneCodeToDistance(1, 37), 37);  // one row up
    EXPECT_EQ(VWebpFile::PlaneCodeToDistance(121, 37), 1);
    EXPECT_EQ(VWebpFile::PlaneCodeToDistance(2, 1), 1);  // dx 1 on a one-pixel row

    // Predictor modes on channel values that show the truncating halves and the clamps.
    const uint32_t l = 0x10FF0080u, t = 0x20010103u, tl = 0x31800000u, tr = 0x05060708u;
    EXPECT_EQ(VWebpFile::PredictPixel(0, l, t, tl, tr), 0xFF000000u);
    EXPECT_EQ(VWebpFile::PredictPixel(14, l, t, tl, tr), 0xFF000000u);
    EXPECT_EQ(VWebpFile::PredictPixel(3, l, t, tl, tr), tr);
    EXPECT_EQ(VWebpFile::PredictPixel(7, l, t, tl, tr), 0x18800041u);
    EXPECT_EQ(VWebpFile::PredictPixel(12, l, t, tl, tr), 0x00800183u);  // alpha clamped at 0
    // Half: a = avg(L, T) = 18 80 00 41; a + (a - TL) / 2 per channel, truncating towards zero
    // (alpha: 24 + (-25) / 2 = 12).
    EXPECT_EQ(VWebpFile::PredictPixel(13, l, t, tl, tr), 0x0C800061u);
}

TEST(WebpLosslessCases, AlphaPlanes) {
    struct Case {
        const char* name;
        Bytes payload;
        bool ok;
        Bytes alpha;
    };
    const Bytes plane = {10, 5, 3, 4};
    const auto raw = [&](uint8_t header, Bytes extra = {}) {
        Bytes p = {header};
        p.insert(p.end(), plane.begin(), plane.end());
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    };
    const std::vector<Case> cases = {
        {"none", raw(0x00), true, {10, 5, 3, 4}},
        {"horizontal", raw(0x04), true, {10, 15, 13, 17}},
        {"vertical", raw(0x08), true, {10, 15, 13, 19}},
        {"gradient", raw(0x0C), true, {10, 15, 13, 22}},
        {"pre-processing bits", raw(0x1C), true, {10, 15, 13, 22}},
        {"extra bytes", raw(0x04, {9, 9}), true, {10, 15, 13, 17}},
        {"one byte short", Bytes{0x00, 10, 5, 3}, false, {}},
        {"compression 2", raw(0x02), false, {}},
        {"compression 3", raw(0x03), false, {}},
    };
    for (const Case& c : cases) {
        Bytes rgba(16, 0x77);
        const bool ok =
            VWebpFile::DecodeAlpha(c.payload.data(), int32_t(c.payload.size()), 2, 2, rgba.data());
        EXPECT_EQ(ok, c.ok) << c.name;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(rgba[4 * i], 0x77) << c.name;
            EXPECT_EQ(rgba[4 * i + 3], c.ok ? c.alpha[i] : 0x77) << c.name << " " << i;
        }
    }

    // Lossless alpha as a headerless image stream, and as a whole bitstream with its header (the
    // second attempt), which must name the right size.
    const auto lossless = [](bool withHeader, int32_t height) {
        WlcBits w;
        w.Put(1, 8);  // ALPH header byte: lossless, no filter
        if (withHeader) WlcHeader(2, height, w);
        w.Put(0, 3);
        WlcSolidGroup(w, 0x00AB0000u | 0x00009C00u);
        return w.Done();
    };
    for (const auto& [withHeader, height, ok] :
         {std::tuple{false, 2, true}, {true, 2, true}, {true, 3, false}}) {
        const Bytes payload = lossless(withHeader, height);
        Bytes rgba(16, 0);
        EXPECT_EQ(VWebpFile::DecodeAlpha(payload.data(), int32_t(payload.size()), 2, 2, rgba.data()), ok);
        if (ok) {
            EXPECT_EQ(rgba[3], 0x9C);
            EXPECT_EQ(rgba[15], 0x9C);
        }
    }
}

TEST(WebpLosslessCases, RiffWalks) {
    const auto file = [](const char* magic, uint32_t declared, const Bytes& chunks, bool bigEndian) {
        Bytes b(magic, magic + 4);
        bigEndian ? vtest::AppendBe32(b, declared) : vtest::AppendLe32(b, declared);
        b.insert(b.end(), {'W', 'E', 'B', 'P'});
        b.insert(b.end(), chunks.begin(), chunks.end());
        return b;
    };
    const auto chunk = [](const char* id, uint32_t size, bool bigEndian, size_t payload) {
        Bytes b(id, id + 4);
        bigEndian ? vtest::AppendBe32(b, size) : vtest::AppendLe32(b, size);
        b.resize(b.size() + payload, 0xEE);
        return b;
    };
    VRiffHeader h;
    for (uint32_t declared : {4u, 5u, 6u, 7u}) {
        const Bytes b = file("RIFF", declared, {}, false);
        EXPECT_TRUE(VRiffHasHeader(b.data(), int32_t(b.size())));
        EXPECT_EQ(VRiffReadHeader(b.data(), int32_t(b.size()), &h), declared != 7) << declared;
        EXPECT_FALSE(VRiffFindChunk(b.data(), int32_t(b.size()), "WEBP", nullptr));
    }
    // RIFX: sizes big-endian, header and chunks alike.
    Bytes rifx = file("RIFX", 4 + 8 + 3 + 1 + 8 + 2, {}, true);
    const Bytes odd = chunk("ODD1", 3, true, 3);
    rifx.insert(rifx.end(), odd.begin(), odd.end());
    rifx.push_back(0);  // pad byte
    const Bytes even = chunk("EVEN", 2, true, 2);
    rifx.insert(rifx.end(), even.begin(), even.end());
    ASSERT_TRUE(VRiffReadHeader(rifx.data(), int32_t(rifx.size()), &h));
    EXPECT_EQ(h.bigEndian, 1);
    EXPECT_EQ(h.totalSize, uint32_t(rifx.size()));
    EXPECT_STREQ(h.formType, "WEBP");
    VRiffChunk c;
    ASSERT_TRUE(VRiffFindChunk(rifx.data(), int32_t(rifx.size()), "EVEN", &c));
    EXPECT_STREQ(c.fourCC, "EVEN");
    EXPECT_EQ(c.payloadOffset, 12 + 8 + 3 + 1 + 8);
    ASSERT_TRUE(VRiffReadChunkAt(rifx.data(), int32_t(rifx.size()), 12, &c));
    EXPECT_EQ(c.payloadSize, 3u);
    EXPECT_EQ(c.nextOffset, 12 + 8 + 3 + 1);
    // A missing final pad byte: still found, next offset at the end of the buffer.
    Bytes unpadded = file("RIFF", 4 + 8 + 3, chunk("ODD1", 3, false, 3), false);
    ASSERT_TRUE(VRiffReadChunkAt(unpadded.data(), int32_t(unpadded.size()), 12, &c));
    EXPECT_EQ(c.nextOffset, int32_t(unpadded.size()));
    // A truncated chunk is not returned, and hides the chunks after it.
    Bytes truncated = file("RIFF", 0, chunk("CUT1", 9, false, 4), false);
    EXPECT_FALSE(VRiffReadChunkAt(truncated.data(), int32_t(truncated.size()), 12, &c));
    EXPECT_EQ(c.payloadSize, 0u);
    EXPECT_FALSE(VRiffFindChunk(truncated.data(), int32_t(truncated.size()), "CUT1", &c));
    EXPECT_FALSE(VRiffReadChunkAt(truncated.data(), int32_t(truncated.size()), -1, &c));
    EXPECT_FALSE(VRiffFindChunk(rifx.data(), int32_t(rifx.size()), "VP8", &c));  // NUL in the FourCC
}

}  // namespace
