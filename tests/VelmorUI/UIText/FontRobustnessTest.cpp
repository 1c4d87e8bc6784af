// Truncated and bit-flipped copies of real fonts: every reader answers 0, -1 or nothing and never
// reads outside the file (each copy sits in a buffer of exactly its size, so ASan sees over-reads),
// and every pointer or offset a reader returns lies inside the file.
#include "Base/Memory/VMemory.h"
#include "UITextTestSupport.h"

#include <cstring>
#include <memory>

using namespace uitext;

namespace {

void Exercise(const vtest::Bytes& original, size_t size, const std::vector<size_t>& flips) {
    // An exact-size heap block: one byte past the end is outside the allocation.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    std::memcpy(bytes.get(), original.data(), size);
    for (size_t at : flips)
        if (at < size) bytes[at] ^= uint8_t(1u << (at % 8));
    const uint8_t* begin = bytes.get();
    const uint8_t* end = begin + size;
    VFontFace face;
    if (!face.Load(begin, int32_t(size))) return;
    for (int32_t cp : {0x20, 0x41, 0x416, 0x2764, 0xFFFF, 0x1F600, 0x10FFFF})
        (void)VFontFace::CmapLookup(&face, cp);
    const int32_t upem = VFontFace::UnitsPerEm(&face);
    const int32_t glyphs = face.glyphCount > 0 ? face.glyphCount : 64;
    for (int32_t g = 0; g < glyphs; ++g) {
        int16_t advance = 0, lsb = 0;
        VFontFace::GetHMetrics(&face, g, &advance, &lsb);
        int32_t length = 0;
        const int32_t at = VFontFace::LocateGlyph(&face, g, &length);
        if (at >= 0) {
            ASSERT_LE(int64_t(at) + length, int64_t(size)) << "glyph " << g;
        }
        VFontVertex* v = nullptr;
        const int32_t n = VFontFace::ParseGlyf(&face, g, &v, 0);
        ASSERT_EQ(n > 0, v != nullptr);
        VFree(v);
        int32_t png = 0, ppem = 0, w = 0, h = 0, bx = 0, by = 0;
        const uint8_t* p = VFontFace::ChooseCblcStrike(&face, g, 109, &png, &ppem, &w, &h, &bx, &by);
        if (p) {
            ASSERT_TRUE(p >= begin && p + png <= end) << "glyph " << g;
            if (g % 61 == 0) VFree(VFontFace::DecodeColorBitmap(p, png, 0.25f, &w, &h));
        }
        p = VFontFace::ChooseSbixStrike(&face, g, 40, &png, &ppem, &w, &h);
        if (p) {
            ASSERT_TRUE(p >= begin && p + png <= end);
        }
        (void)VFontFace::FindColrGlyph(&face, g, nullptr, nullptr, 0);
        if (upem > 0 && g % 13 == 0) {
            int32_t x = 0, y = 0;
            VFree(VFontFace::ColorGlyphBitmap(&face, 16.0f / upem, 16.0f / upem, g, &w, &h, &x, &y));
        }
    }
}

}  // namespace

TEST(FontRobustness, TruncatedAndBitFlippedFonts) {
    for (const char* path : {kDejaVuSans, kNotoEmoji}) {
        UITEXT_REQUIRE_FONT(font, path);
        const size_t size = font.bytes.size();
        // Cuts inside the directory, inside the first tables and through the glyph data.
        for (size_t cut :
             {size_t(0), size_t(11), size_t(100), size_t(400), size / 50, size / 3, size / 2, size - 1})
            Exercise(font.bytes, cut, {});
        for (uint64_t seed = 1; seed <= 6; ++seed) {
            const vtest::Bytes noise = vtest::RandomBytes(400 * 4, seed);
            std::vector<size_t> flips;
            for (size_t i = 0; i + 4 <= noise.size(); i += 4) {
                const uint32_t r = uint32_t(noise[i]) | uint32_t(noise[i + 1]) << 8 |
                                   uint32_t(noise[i + 2]) << 16 | uint32_t(noise[i + 3]) << 24;
                // Half the flips land in the first 4 KiB (directory and small tables).
                flips.push_back(i % 8 ? r % size : r % 4096);
            }
            Exercise(font.bytes, size, flips);
        }
    }
}
