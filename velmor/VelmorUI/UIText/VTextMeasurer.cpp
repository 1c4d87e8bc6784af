/*
 * Measures UTF-8 text by decoding it one code point at a time, filling one item for each and
 * taking its advance from a glyph cache, or from the cache's font size when the lookup fails.
 */
#include "velmor/VelmorUI/UIText/VTextMeasurer.h"

#include "Base/Text/VUtf.h"

bool VTextMeasurerInterface::ReleaseText(VString text) {
    text = VString();
    return true;
}

bool VTextMeasurer::ReleaseText(VString text) {
    return VTextMeasurerInterface::ReleaseText(static_cast<VString&&>(text));
}

int32_t VTextMeasurer::Measure(VFontGlyphCache** cache, VString text, VMeasuredItem* items,
                               int32_t capacity) {
    if (!cache || !items || capacity <= 0 || text.Length() <= 0) return 0;
    const char* bytes = text.Data();
    const int64_t length = text.Length();
    int64_t at = 0;
    int32_t n = 0;
    while (at < length && n < capacity) {
        uint32_t cp = 0;
        const int step = VUtf8DecodeChar(bytes + at, length - at, &cp);
        // A decoder result of zero or less ends the measuring, so the items before those bytes
        // still count and n is what the caller gets.
        if (step <= 0) break;
        at += step;
        uint32_t key = cp;
        // U+FE0F is EF B8 8F and U+FE0E is EF B8 8E; the selector stays an item of its own.
        if (length - at >= 3 && uint8_t(bytes[at]) == 0xEF && uint8_t(bytes[at + 1]) == 0xB8) {
            if (uint8_t(bytes[at + 2]) == 0x8F) key |= VFontGlyphCache::kEmojiPresentation;
            if (uint8_t(bytes[at + 2]) == 0x8E) key |= VFontGlyphCache::kTextPresentation;
        }
        VMeasuredItem& item = items[n++];
        item.codePoint = item.codePointCopy = int32_t(cp);
        item.reserved0 = item.reserved1 = 0;
        item.advance = 0;
        // The item is complete by now, with advance 0, so skipping the lookup leaves nothing
        // unset.
        if (!*cache) continue;
        VFontGlyph glyph;
        // With fontSize 16, a failed lookup gives 8 for "A" and 16 for U+4E00.
        if (VFontGlyphCache::Lookup(cache, key, &glyph)) item.advance = glyph.advance;
        else item.advance = (cp < 0x80 ? 0.5f : 1.0f) * (*cache)->fontSize;
    }
    return n;
}
