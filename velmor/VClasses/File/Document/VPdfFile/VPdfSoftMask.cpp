// Soft masks; see VPdfSoftMask.h.
#include "File/Document/VPdfFile/VPdfSoftMask.h"

#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfRasterClip.h"
#include "File/Document/VPdfFile/VPdfShading.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Luminosity of sRGB bytes (ISO 32000-1 §11.5.3 uses the colour's luminosity; the NTSC weights).
float Luminosity(uint32_t r, uint32_t g, uint32_t b) { return (0.30f * r + 0.59f * g + 0.11f * b) / 255; }

// A fill's reach in the mask's grid, [x0, x1) x [y0, y1), clamped to the grid.
struct Window {
    int32_t x0, y0, x1, y1;
};
constexpr int32_t kWindowsInline = 16;

int32_t FillCount(const VPdfPage& group) {
    int32_t n = 0;
    for (const VPdfPath& path : group.paths) n += path.fill ? 1 : 0;
    return n;
}

// The values VPdfFillCoverage can set for path at scale: its points' bounds (control points hold
// the curves) with two values around them for the rounding to pixel centres. A path whose first
// segment draws without a move starts from the origin, as the filler takes it.
Window FillWindow(const VPdfPath& path, float scale, int32_t width, int32_t height) {
    const Window whole{0, 0, width, height};
    float b[4];
    if (!VPdfPathBounds(path, b)) return whole;
    for (const VPdfPathSegment& s : path.segments) {
        if (s.kind == kVPdfSegmentClose) continue;
        if (s.kind == kVPdfSegmentLine || s.kind == kVPdfSegmentCurve)
            b[0] = std::min(b[0], 0.0f), b[1] = std::min(b[1], 0.0f), b[2] = std::max(b[2], 0.0f),
            b[3] = std::max(b[3], 0.0f);
        break;
    }
    const auto at = [](double v, int32_t limit) { return int32_t(std::clamp(v, 0.0, double(limit))); };
    return Window{
        at(std::floor(double(b[0]) * scale) - 2, width), at(std::floor(double(b[1]) * scale) - 2, height),
        at(std::ceil(double(b[2]) * scale) + 2, width), at(std::ceil(double(b[3]) * scale) + 2, height)};
}

}  // namespace

bool VPdfBuildSoftMask(const VPdfPage& group, bool luminosity, float backdrop, VPdfSoftMask& out) {
    float scale = kSoftMaskScale;
    const double values = double(group.width) * group.height * scale * scale;
    if (values > double(VPdfLimits::kMaxShadingPixels))
        scale *= float(std::sqrt(double(VPdfLimits::kMaxShadingPixels) / values));
    const int32_t width = std::max(1, int32_t(group.width * scale)),
                  height = std::max(1, int32_t(group.height * scale));
    // Only the box the fills reach is worked out and kept: a fade over a corner of the page (the
    // common case) then costs its own size, not the page's, here and wherever the mask is written.
    // Past the box the group leaves the backdrop, which is the value off the page.
    Window windows[kWindowsInline];
    VGrowArray<Window> moreWindows;
    const int32_t fills = FillCount(group);
    Window* window = windows;
    if (fills > kWindowsInline) {
        if (!moreWindows.Resize(fills)) return false;
        window = moreWindows.Data();
    }
    int32_t box[4] = {width, height, 0, 0};
    int32_t n = 0;
    for (const VPdfPath& path : group.paths) {
        if (!path.fill) continue;
        window[n] = FillWindow(path, scale, width, height);
        const Window& w = window[n++];
        if (w.x0 >= w.x1 || w.y0 >= w.y1) continue;
        box[0] = std::min(box[0], w.x0), box[1] = std::min(box[1], w.y0);
        box[2] = std::max(box[2], w.x1), box[3] = std::max(box[3], w.y1);
    }
    // Nothing painted: one value, the backdrop's (an empty mask would mean no mask at all).
    if (box[0] >= box[2] || box[1] >= box[3]) box[0] = box[1] = 0, box[2] = box[3] = 1;
    const int32_t boxWidth = box[2] - box[0], boxHeight = box[3] - box[1];
    const int64_t count = int64_t(boxWidth) * boxHeight;
    VGrowArray<float> level;    // the group's colour (luminosity) so far
    VGrowArray<float> opacity;  // the group's opacity so far
    VGrowArray<uint8_t> cover;
    VGrowArray<int32_t> columns;
    if (count > 0x7FFFFFFF / 4 || !level.Resize(int32_t(count)) || !opacity.Resize(int32_t(count)) ||
        !cover.Resize(int32_t(count)) || !out.values.Allocate(uint32_t(count)))
        return false;
    for (int64_t i = 0; i < count; ++i) level[int32_t(i)] = 0, opacity[int32_t(i)] = 0;
    n = 0;
    for (const VPdfPath& path : group.paths) {
        if (!path.fill) continue;
        const Window& w = window[n++];
        if (w.x0 >= w.x1 || w.y0 >= w.y1) continue;
        // The fill reaches no further than its window, so clearing that is enough.
        for (int32_t y = w.y0; y < w.y1; ++y)
            memset(cover.Data() + int64_t(y - box[1]) * boxWidth + (w.x0 - box[0]), 0, size_t(w.x1 - w.x0));
        if (!VPdfFillCoverage(path, scale, scale, box[0], box[1], boxWidth, boxHeight, cover.Data(), 255))
            return false;
        const bool pictured = !path.fillPixels.IsEmpty() && path.fillBox.width > 0 && path.fillBox.height > 0;
        if (!pictured) {
            const uint32_t c = path.fillColor;
            const float l = Luminosity(c >> 24, (c >> 16) & 0xFF, (c >> 8) & 0xFF);
            const float a = (c & 0xFF) / 255.0f;
            for (int32_t y = w.y0; y < w.y1; ++y)
                for (int32_t x = w.x0; x < w.x1; ++x) {
                    const int32_t i = (y - box[1]) * boxWidth + (x - box[0]);
                    if (cover[i] == 0) continue;
                    level[i] = level[i] * (1 - a) + l * a;
                    opacity[i] = opacity[i] + a * (1 - opacity[i]);
                }
            continue;
        }
        // The picture's column for each value's column (and its row for each row), taken once:
        // the same sums per value, without two divisions at each.
        if (!columns.Resize(w.x1 - w.x0)) return false;
        for (int32_t x = w.x0; x < w.x1; ++x) {
            const float px = (x + 0.5f) / scale;
            columns[x - w.x0] = int32_t((px - path.fillBox.x) / path.fillBox.width * path.fillPixelWidth);
        }
        for (int32_t y = w.y0; y < w.y1; ++y) {
            const float py = (y + 0.5f) / scale;
            const int32_t sy = int32_t((py - path.fillBox.y) / path.fillBox.height * path.fillPixelHeight);
            if (sy < 0 || sy >= path.fillPixelHeight) continue;
            const uint8_t* row = path.fillPixels.Data() + int64_t(sy) * path.fillPixelWidth * 4;
            for (int32_t x = w.x0; x < w.x1; ++x) {
                const int32_t i = (y - box[1]) * boxWidth + (x - box[0]);
                if (cover[i] == 0) continue;
                const int32_t sx = columns[x - w.x0];
                if (sx < 0 || sx >= path.fillPixelWidth) continue;
                const uint8_t* p = row + int64_t(sx) * 4;
                const float l = Luminosity(p[0], p[1], p[2]);
                const float a = p[3] / 255.0f;
                level[i] = level[i] * (1 - a) + l * a;
                opacity[i] = opacity[i] + a * (1 - opacity[i]);
            }
        }
    }
    for (int64_t i = 0; i < count; ++i) {
        const int32_t k = int32_t(i);
        // The group over the backdrop (ISO 32000-1 §11.6.5.2: the backdrop shows where the group leaves it).
        const float v = luminosity ? level[k] + backdrop * (1 - opacity[k]) : opacity[k];
        out.values.MutableData()[k] = uint8_t(std::clamp(v, 0.0f, 1.0f) * 255 + 0.5f);
    }
    out.width = boxWidth;
    out.height = boxHeight;
    out.left = box[0];
    out.top = box[1];
    out.scale = scale;
    // Where the group left the backdrop (level and opacity 0), as the loop above gives it.
    out.outside = uint8_t(std::clamp(luminosity ? backdrop : 0.0f, 0.0f, 1.0f) * 255 + 0.5f);
    return true;
}

bool VPdfTransferSoftMask(VPdfSoftMask& mask, const uint8_t* table) {
    VByteBuffer mapped;
    const uint32_t count = mask.values.Size();
    if (count > 0 && !mapped.Allocate(count)) return false;
    for (uint32_t i = 0; i < count; ++i) mapped.MutableData()[i] = table[mask.values.Data()[i]];
    mask.values = mapped;
    mask.outside = table[mask.outside];
    return true;
}

void VPdfMaskPixels(uint8_t* rgba, int32_t width, int32_t height, const VPdfRect& box,
                    const VPdfSoftMask& mask) {
    if (rgba == nullptr || width < 1 || height < 1) return;
    for (int32_t y = 0; y < height; ++y) {
        const float py = box.y + (y + 0.5f) * box.height / height;
        for (int32_t x = 0; x < width; ++x) {
            const float px = box.x + (x + 0.5f) * box.width / width;
            uint8_t* p = rgba + (int64_t(y) * width + x) * 4 + 3;
            *p = uint8_t((*p * mask.At(px, py) + 127) / 255);
        }
    }
}

bool VPdfMaskFlatFill(VPdfPath& path, const VPdfPage& page, const VPdfSoftMask& mask) {
    float box[4];
    if (!path.fill || !path.fillPixels.IsEmpty() || !VPdfPathBounds(path, box)) return false;
    box[0] = std::max(box[0], 0.0f), box[1] = std::max(box[1], 0.0f);
    box[2] = std::min(box[2], page.width), box[3] = std::min(box[3], page.height);
    const VPdfRect area{std::floor(box[0]), std::floor(box[1]), std::ceil(box[2]) - std::floor(box[0]),
                        std::ceil(box[3]) - std::floor(box[1])};
    if (!(area.width >= 1 && area.height >= 1)) return false;
    const int32_t width = std::max(1, int32_t(area.width * mask.scale)),
                  height = std::max(1, int32_t(area.height * mask.scale));
    if (int64_t(width) * height > VPdfLimits::kMaxShadingPixels) return false;
    VByteBuffer pixels;
    if (!pixels.Allocate(uint32_t(int64_t(width) * height * 4))) return false;
    uint8_t* p = pixels.MutableData();
    const uint32_t c = path.fillColor;
    for (int64_t i = 0; i < int64_t(width) * height; ++i) {
        p[i * 4] = uint8_t(c >> 24);
        p[i * 4 + 1] = uint8_t(c >> 16);
        p[i * 4 + 2] = uint8_t(c >> 8);
        p[i * 4 + 3] = uint8_t(c);
    }
    VPdfMaskPixels(p, width, height, area, mask);
    path.fillPixels = pixels;
    path.fillPixelWidth = width;
    path.fillPixelHeight = height;
    path.fillBox = area;
    return true;
}
