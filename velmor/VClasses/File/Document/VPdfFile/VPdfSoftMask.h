// Soft masks of the graphics state (ISO 32000-1 §11.6.5.2): the mask group's drawing, made by the
// content interpreter into a page of its own, turned into one value a point of the page (its
// luminosity, or its opacity for /Alpha masks, over the backdrop /BC), and applied to what is
// painted while the mask is in force: flat path fills become picture fills carrying the mask as
// their opacity, and the opacity of pictures and shadings is multiplied by it. Text and strokes are
// not masked.
//
// The mask group's flat fills (by their rule) and picture fills (shadings) count; its strokes,
// text and its own clipping regions do not. The mask is kept at kSoftMaskScale values a point
// (fewer on a page past VPdfLimits::kMaxShadingPixels values), and only over the box the group
// painted: everywhere else on the page it is the backdrop's value, the one it has off the page.
#pragma once

#include "Base/Container/VGrowArray.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

inline constexpr float kSoftMaskScale = 2;

struct VPdfSoftMask {
    VByteBuffer values;  // width x height, rows top to bottom (shared with the groups it masks)
    int32_t width = 0;
    int32_t height = 0;
    // Where values[0] lies: the value (left, top) of the page's grid at scale values a point.
    int32_t left = 0;
    int32_t top = 0;
    float scale = kSoftMaskScale;  // values a point
    uint8_t outside = 0;           // the value off the box kept (and off the page): the backdrop's

    // The value at a page point.
    uint8_t At(float x, float y) const {
        const float px = x * scale, py = y * scale;
        if (!(px >= 0 && py >= 0)) return outside;
        const int64_t col = int64_t(px) - left, row = int64_t(py) - top;
        if (!(px < 1e9f && py < 1e9f) || col < 0 || row < 0 || col >= width || row >= height) return outside;
        return values.Data()[row * width + col];
    }
};

// Makes the mask from the page the mask group drew into; backdrop is the /BC colour's luminosity
// (0 .. 1; black when the dictionary has none). False without memory.
[[nodiscard]] bool VPdfBuildSoftMask(const VPdfPage& group, bool luminosity, float backdrop,
                                     VPdfSoftMask& out);

// Passes every value (and the one off the page) through a transfer table of 256 entries (the
// mask's /TR function, ISO 32000-1 §11.6.5.2, sampled at each value). False without memory.
[[nodiscard]] bool VPdfTransferSoftMask(VPdfSoftMask& mask, const uint8_t* table);

// Multiplies the opacity of RGBA pixels placed over box (page coordinates) by the mask at each
// pixel's centre.
void VPdfMaskPixels(uint8_t* rgba, int32_t width, int32_t height, const VPdfRect& box,
                    const VPdfSoftMask& mask);

// Turns a flat fill into a picture fill of its colour with the mask as its opacity, over the path's
// bounds within the page. False (the path unchanged) when there is nothing to cover or no memory.
[[nodiscard]] bool VPdfMaskFlatFill(VPdfPath& path, const VPdfPage& page, const VPdfSoftMask& mask);
