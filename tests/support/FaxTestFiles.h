// Bilevel pictures for the tests of CCITT fax and JBIG2 decoding: a picture with shapes that make
// every mode of fax coding, an uncompressed TIFF of it, and tiffcp's coding and decoding of it.
#pragma once

#include "support/TestSupport.h"

#include <cmath>
#include <string>

namespace faxtest {

using vtest::Bytes;

// A bilevel picture, one bit a pixel, 1 = black, rows padded to bytes.
struct Bilevel {
    int32_t width = 0;
    int32_t height = 0;
    Bytes bits;
    int32_t RowBytes() const { return (width + 7) / 8; }
    void Set(int32_t x, int32_t y) {
        if (x >= 0 && x < width && y >= 0 && y < height)
            bits[size_t(y) * RowBytes() + size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
    }
};

// Shapes that make every mode of 2-D coding and long runs: rings, slanted bars, a checker band,
// speckle, whole black rows and runs wider than 2560 pixels.
inline Bilevel MakePicture(int32_t width, int32_t height, uint64_t seed) {
    Bilevel p{width, height, Bytes(size_t((width + 7) / 8) * height, 0)};
    const Bytes noise = vtest::RandomBytes(size_t(width) * height / 8 + 1, seed);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double dx = x - width * 0.3, dy = y - height * 0.5;
            const double r = std::sqrt(dx * dx + dy * dy);
            const bool ring = std::fmod(r, 23.0) < 6.0 && r < height * 0.45;
            const bool bar = (x + 2 * y) % 97 < 9 && x > width / 2;
            const bool checker = y > height * 3 / 4 && ((x / 3 + y / 2) % 2 == 0) && x < width / 3;
            const size_t k = size_t(y) * width + size_t(x);
            const bool speckle = x > width * 2 / 3 && y < height / 4 && (noise[k / 8] >> (k % 8) & 1);
            const bool fullRow = y == 5 || y == height - 1;
            const bool wide = y == height / 3 && x > 7;
            if (ring || bar || checker || speckle || fullRow || wide) p.Set(x, y);
        }
    }
    return p;
}

inline void PutLe16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// An uncompressed little-endian TIFF of one strip, WhiteIsZero.
inline Bytes WriteTiff(const Bilevel& p) {
    Bytes t = {'I', 'I', 42, 0};
    vtest::AppendLe32(t, 8);
    const uint16_t count = 8;
    PutLe16(t, count);
    const uint32_t dataAt = 8 + 2 + count * 12 + 4;
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        PutLe16(t, tag);
        PutLe16(t, type);
        vtest::AppendLe32(t, 1);
        vtest::AppendLe32(t, value);
    };
    entry(256, 4, uint32_t(p.width));
    entry(257, 4, uint32_t(p.height));
    entry(258, 3, 1);
    entry(259, 3, 1);
    entry(262, 3, 0);
    entry(273, 4, dataAt);
    entry(278, 4, uint32_t(p.height));
    entry(279, 4, uint32_t(p.bits.size()));
    vtest::AppendLe32(t, 0);
    t.insert(t.end(), p.bits.begin(), p.bits.end());
    return t;
}

inline uint32_t Le(const Bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + size_t(i)];
    return v;
}

// The bytes of the first strip of a little-endian TIFF (all tiffcp writes here).
inline Bytes FirstStrip(const Bytes& t) {
    if (t.size() < 8 || t[0] != 'I') return {};
    const uint32_t ifd = Le(t, 4, 4);
    const uint32_t count = Le(t, ifd, 2);
    uint32_t offset = 0, size = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = ifd + 2 + size_t(i) * 12;
        const uint32_t tag = Le(t, e, 2), type = Le(t, e + 2, 2), n = Le(t, e + 4, 4);
        if (n != 1) continue;
        const uint32_t value = type == 3 ? Le(t, e + 8, 2) : Le(t, e + 8, 4);
        if (tag == 273) offset = value;
        if (tag == 279) size = value;
    }
    if (offset == 0 || size_t(offset) + size > t.size()) return {};
    return Bytes(t.begin() + offset, t.begin() + offset + size);
}

struct Coded {
    Bytes strip;      // the coded data
    Bytes reference;  // libtiff's decoding of it
};

// tiffcp codes the picture, and decodes its own result again as the reference.
inline Coded CodeWithLibtiff(const Bilevel& p, const std::string& scheme) {
    vtest::TempDir dir;
    const std::string plain = dir.File("plain.tif"), coded = dir.File("coded.tif"),
                      back = dir.File("back.tif");
    EXPECT_TRUE(vtest::WriteFile(plain, WriteTiff(p)));
    const std::string rows = std::to_string(p.height);
    EXPECT_EQ(vtest::RunTool({"tiffcp", "-c", scheme, "-r", rows, plain, coded}).exitCode, 0) << scheme;
    EXPECT_EQ(vtest::RunTool({"tiffcp", "-c", "none", "-r", rows, coded, back}).exitCode, 0) << scheme;
    Coded out;
    Bytes file;
    if (vtest::ReadFile(coded, file)) out.strip = FirstStrip(file);
    if (vtest::ReadFile(back, file)) out.reference = FirstStrip(file);
    return out;
}

}  // namespace faxtest
