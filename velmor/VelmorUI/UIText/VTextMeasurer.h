// VTextMeasurer: advances of UTF-8 text through a glyph cache, one item per code point. The base
// class is the interface a UI layer calls; VTextMeasurer holds no data.
#pragma once

#include "Base/String/VString.h"
#include "velmor/VelmorUI/UIText/VFontGlyphCache.h"

#include <cstdint>

// One measured code point.
struct VMeasuredItem {
    int32_t codePoint;      // the decoded code point
    int32_t codePointCopy;  // the same, for the caller's own use
    float advance;          // logical units
    int32_t reserved0;      // 0
    int32_t reserved1;      // 0
};
static_assert(sizeof(VMeasuredItem) == 20);

class VTextMeasurerInterface {
public:
    virtual ~VTextMeasurerInterface() = default;
    // Takes the text over; returns the number of items filled.
    virtual int32_t Measure(VFontGlyphCache** cache, VString text, VMeasuredItem* items,
                            int32_t capacity) = 0;
    virtual bool ReleaseText(VString text);
};

class VTextMeasurer : public VTextMeasurerInterface {
public:
    ~VTextMeasurer() override = default;
    // Items stop when the text is used up or the array is full. A code point followed by U+FE0F
    // (U+FE0E) is looked up with emoji (text) presentation; a failed lookup measures 0.5 em below
    // U+0080 and 1 em above; a reference without a cache measures 0.
    int32_t Measure(VFontGlyphCache** cache, VString text, VMeasuredItem* items, int32_t capacity) override;
    bool ReleaseText(VString text) override;
};
