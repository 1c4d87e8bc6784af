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

}  // namespace

bool VPdfBuildSoftMask(const VPdfPage& group, bool luminosity, float backdrop, VPdfSoftMask& out) {
    float scale = kSoftMaskScale;
    const double values = double(group.width) * group.height * scale * scale;
    if (values > double(VPdfLimits::kMaxShadingPixels))
        scale *= float(std::sqrt(double(VPdfLimits::kMaxShadingPixels) / values));
    const int32_t width = std::max(1, int32_t(group.width * scale)),
                  height = std::max(1, int32_t(group.height * scale));
    const int64_t count = int64_t(width) * height;
    VGrowArray<float> level;    // the group's colour (luminosity) so far
    VGrowArray<float> opacity;  // the group's opacity so far
    VGrowArray<uint8_t> cover;
    if (count > 0x7FFFFFFF / 4 || !level.Resize(int32_t(count)) || !opacity.Resize(int32_t(count)) ||
        !cover.Resize(int32_t(count)) || !out.values.Allocate(uint32_t(count)))
        return false;
    for (int64_t i = 0; i < count; ++i) level[int32_t(i)] = 0, opacity[int32_t(i)] = 0;
    for (const VPdfPath& path : group.paths) {
        if (!path.fill) continue;
        memset(cover.Data(), 0, size_t(count));
        if (!VPdfFillCoverage(path, scale, scale, 0, 0, width, height, cover.Data(), 255)) return false;
        const bool pictured = !path.fillPixels.IsEmpty() && path.fillBox.width > 0 && path.fillBox.height > 0;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const int32_t i = y * width + x;
                if (cover[i] == 0) continue;
                float l, a;
                if (pictured) {
                    const float px = (x + 0.5f) / scale, py = (y + 0.5f) / scale;
                    const int32_t sx =
                        int32_t((px - path.fillBox.x) / path.fillBox.width * path.fillPixelWidth);
                    const int32_t sy =
                        int32_t((py - path.fillBox.y) / path.fillBox.height * path.fillPixelHeight);
                    if (sx < 0 || sy < 0 || sx >= path.fillPixelWidth || sy >= path.fillPixelHeight) continue;
                    const uint8_t* p = path.fillPixels.Data() + (int64_t(sy) * path.fillPixelWidth + sx) * 4;
                    l = Luminosity(p[0], p[1], p[2]);
                    a = p[3] / 255.0f;
                } else {
                    const uint32_t c = path.fillColor;
                    l = Luminosity(c >> 24, (c >> 16) & 0xFF, (c >> 8) & 0xFF);
                    a = (c & 0xFF) / 255.0f;
                }
                level[i] = level[i] * (1 - a) + l * a;
                opacity[i] = opacity[i] + a * (1 - opacity[i]);
            }
    }
    for (int64_t i = 0; i < count; ++i) {
        const int32_t k = int32_t(i);
        // The group over the backdrop (ISO 32000-1 §11.6.5.2: the backdrop shows where the group leaves it).
        const float v = luminosity ? level[k] + backdrop * (1 - opacity[k]) : opacity[k];
        out.values.MutableData()[k] = uint8_t(std::clamp(v, 0.0f, 1.0f) * 255 + 0.5f);
    }
    out.width = width;
    out.height = height;
    out.scale = scale;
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
