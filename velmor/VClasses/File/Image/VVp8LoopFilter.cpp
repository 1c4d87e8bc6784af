/*
 * Smooths the block edges of a decoded frame in place. VVp8FilterFrame turns the frame settings
 * into limits per segment and kind of luma mode, then walks the macroblocks in raster order and
 * sends each to the simple luma path or to the normal path for Y, U and V. These paths run a
 * one-position filter along the left, inner vertical, top and inner horizontal edges, in that
 * order. Later edges read pixels that earlier ones changed, so another order of edges or
 * macroblocks gives other output.
 */
#include "File/Image/VVp8LoopFilter.h"

#include <cstddef>
#include <cstdlib>

namespace {

int ClampS8(int v) { return v < -128 ? -128 : v > 127 ? 127 : v; }
int ToSigned(uint8_t v) { return int(v) - 128; }
// Clamping comes before the offset is undone, so a result of 130 is stored as 255 rather than
// wrapping to 2.
uint8_t ToUnsigned(int v) { return uint8_t(ClampS8(v) + 128); }

bool HighEdgeVariance(int threshold, int p1, int p0, int q0, int q1) {
    return std::abs(p1 - p0) > threshold || std::abs(q1 - q0) > threshold;
}

// Moves p0 and q0 towards each other; with outer taps p1 - q1 joins the difference. Returns the
// adjustment of q0.
int CommonAdjust(bool useOuterTaps, uint8_t* pixel, int step) {
    const int p1 = ToSigned(pixel[-2 * step]);
    const int p0 = ToSigned(pixel[-step]);
    const int q0 = ToSigned(pixel[0]);
    const int q1 = ToSigned(pixel[step]);
    // A step from p1 = p0 = 0 to q0 = q1 = 8 gives 24 without outer taps and -8 + 24 = 16 with
    // them.
    int a = ClampS8((useOuterTaps ? ClampS8(p1 - q1) : 0) + 3 * (q0 - p0));
    // b must be taken before a is overwritten. The two roundings differ when the low three bits
    // are 4: for a = 12, p0 moves by 15 >> 3 = 1 and q0 by 16 >> 3 = 2. The clamp before the shift
    // keeps either move within -16 to 15.
    const int b = ClampS8(a + 3) >> 3;
    a = ClampS8(a + 4) >> 3;
    pixel[0] = ToUnsigned(q0 - a);
    pixel[-step] = ToUnsigned(p0 + b);
    return a;
}

// Reads four pixels on each side of the edge, so an edge on the frame border must not get here.
bool PassesTest(const uint8_t* pixel, int step, int edgeLimit, int interiorLimit) {
    return VVp8NormalFilterTest(pixel[-4 * step], pixel[-3 * step], pixel[-2 * step], pixel[-step], pixel[0],
                                pixel[step], pixel[2 * step], pixel[3 * step], edgeLimit, interiorLimit);
}

struct EdgeLimits {
    int macroblock = 0;
    int inner = 0;
    int interior = 0;
    int hev = 0;
};

// Runs filter over count positions of one edge, pos advancing by along.
template <typename Filter> void FilterEdge(uint8_t* first, int along, int count, Filter filter) {
    for (int i = 0; i < count; ++i) filter(first + ptrdiff_t(i) * along);
}

// Filters one plane of a macroblock; size is 16 for luma and 8 for chroma, where each inner loop
// runs once, at offset 4. The caller clears left and top at the frame border, where no pixels lie
// before the edge.
void FilterPlaneNormal(uint8_t* origin, int stride, int size, bool left, bool top, bool inner,
                       const EdgeLimits& e) {
    const int innerStep = 4;
    auto mbEdge = [&](int step) {
        return [&, step](uint8_t* p) { VVp8FilterMacroblockEdge(p, step, e.macroblock, e.interior, e.hev); };
    };
    auto subEdge = [&](int step) {
        return [&, step](uint8_t* p) { VVp8FilterSubblockEdge(p, step, e.inner, e.interior, e.hev); };
    };
    if (left) FilterEdge(origin, stride, size, mbEdge(1));
    if (inner)
        for (int x = innerStep; x < size; x += innerStep) FilterEdge(origin + x, stride, size, subEdge(1));
    if (top) FilterEdge(origin, 1, size, mbEdge(stride));
    if (inner)
        for (int y = innerStep; y < size; y += innerStep)
            FilterEdge(origin + ptrdiff_t(y) * stride, 1, size, subEdge(stride));
}

void FilterLumaSimple(uint8_t* origin, int stride, bool left, bool top, bool inner, const EdgeLimits& e) {
    auto simple = [&](int step, int limit) {
        return [step, limit](uint8_t* p) { VVp8SimpleFilter(p, step, limit); };
    };
    if (left) FilterEdge(origin, stride, 16, simple(1, e.macroblock));
    if (inner)
        for (int x = 4; x < 16; x += 4) FilterEdge(origin + x, stride, 16, simple(1, e.inner));
    if (top) FilterEdge(origin, 1, 16, simple(stride, e.macroblock));
    if (inner)
        for (int y = 4; y < 16; y += 4)
            FilterEdge(origin + ptrdiff_t(y) * stride, 1, 16, simple(stride, e.inner));
}

}  // namespace

bool VVp8NormalFilterTest(int p3, int p2, int p1, int p0, int q0, int q1, int q2, int q3, int edgeLimit,
                          int interiorLimit) {
    return std::abs(p0 - q0) * 2 + std::abs(p1 - q1) / 2 <= edgeLimit && std::abs(p3 - p2) <= interiorLimit &&
           std::abs(p2 - p1) <= interiorLimit && std::abs(p1 - p0) <= interiorLimit &&
           std::abs(q1 - q0) <= interiorLimit && std::abs(q2 - q1) <= interiorLimit &&
           std::abs(q3 - q2) <= interiorLimit;
}

void VVp8FilterMacroblockEdge(uint8_t* pixel, int step, int edgeLimit, int interiorLimit, int hevThreshold) {
    if (!PassesTest(pixel, step, edgeLimit, interiorLimit)) return;
    const int p2 = ToSigned(pixel[-3 * step]);
    const int p1 = ToSigned(pixel[-2 * step]);
    const int p0 = ToSigned(pixel[-step]);
    const int q0 = ToSigned(pixel[0]);
    const int q1 = ToSigned(pixel[step]);
    const int q2 = ToSigned(pixel[2 * step]);
    // High variance beside the edge confines the change to p0 and q0.
    if (HighEdgeVariance(hevThreshold, p1, p0, q0, q1)) {
        (void)CommonAdjust(true, pixel, step);
        return;
    }
    // Taps of 27, 18 and 9 (over 128) spread the edge difference over three pixels each side.
    const int w = ClampS8(ClampS8(p1 - q1) + 3 * (q0 - p0));
    // A flat step from 128 to 136 has w = -8 + 24 = 16 and moves of 3, 2 and 1, so the six pixels
    // become 129, 130, 131, 133, 134 and 135.
    int a = ClampS8((27 * w + 63) >> 7);
    pixel[0] = ToUnsigned(q0 - a);
    pixel[-step] = ToUnsigned(p0 + a);
    a = ClampS8((18 * w + 63) >> 7);
    pixel[step] = ToUnsigned(q1 - a);
    pixel[-2 * step] = ToUnsigned(p1 + a);
    a = ClampS8((9 * w + 63) >> 7);
    pixel[2 * step] = ToUnsigned(q2 - a);
    pixel[-3 * step] = ToUnsigned(p2 + a);
}

void VVp8FilterSubblockEdge(uint8_t* pixel, int step, int edgeLimit, int interiorLimit, int hevThreshold) {
    if (!PassesTest(pixel, step, edgeLimit, interiorLimit)) return;
    const int p1 = ToSigned(pixel[-2 * step]);
    const int p0 = ToSigned(pixel[-step]);
    const int q0 = ToSigned(pixel[0]);
    const int q1 = ToSigned(pixel[step]);
    const bool hev = HighEdgeVariance(hevThreshold, p1, p0, q0, q1);
    // Without high variance p1 and q1 take half the move of q0, rounded up: a move of 3 becomes 2.
    const int a = (CommonAdjust(hev, pixel, step) + 1) >> 1;
    if (!hev) {
        pixel[step] = ToUnsigned(q1 - a);
        pixel[-2 * step] = ToUnsigned(p1 + a);
    }
}

void VVp8SimpleFilter(uint8_t* pixel, int step, int edgeLimit) {
    const int p1 = pixel[-2 * step];
    const int p0 = pixel[-step];
    const int q0 = pixel[0];
    const int q1 = pixel[step];
    // Raw pixels serve here because the offset of 128 cancels out in differences.
    if (std::abs(p0 - q0) * 2 + std::abs(p1 - q1) / 2 <= edgeLimit) (void)CommonAdjust(true, pixel, step);
}

void VVp8FilterFrame(const VVp8FilterParams& params, const uint8_t* mbInfo, int mbw, int mbh, uint8_t* y,
                     int yStride, uint8_t* u, uint8_t* v, int uvStride) {
    // A frame level of 0 turns filtering off even when segments carry levels of their own.
    if (params.level == 0) return;
    // Limits per segment and B_PRED-ness, worked out once.
    EdgeLimits limits[4][2];
    bool enabled[4][2];
    for (int segment = 0; segment < 4; ++segment) {
        for (int bPred = 0; bPred < 2; ++bPred) {
            int level = params.level;
            // With a frame level of 20, a relative segment value of -5 gives 15, while an absolute
            // 30 replaces the 20.
            if (params.segmentation)
                level = params.absolute ? params.segmentLevel[segment] : level + params.segmentLevel[segment];
            if (params.adjustments) {
                level += params.intraDelta;
                if (bPred) level += params.bPredDelta;
            }
            if (level > 63) level = 63;
            // The limits of a disabled pair stay at zero and are not read, since the macroblock
            // loop checks enabled first.
            enabled[segment][bPred] = level > 0;
            if (level <= 0) continue;
            int interior = level;
            // Level 40 with sharpness 3 gives 40 >> 1 = 20, capped to 6; the edge limits are then
            // 90 for macroblock edges and 86 for inner ones.
            if (params.sharpness > 0) {
                interior >>= params.sharpness > 4 ? 2 : 1;
                if (interior > 9 - params.sharpness) interior = 9 - params.sharpness;
            }
            if (interior < 1) interior = 1;
            EdgeLimits& e = limits[segment][bPred];
            e.interior = interior;
            e.hev = level >= 40 ? 2 : level >= 15 ? 1 : 0;
            e.macroblock = (level + 2) * 2 + interior;
            e.inner = level * 2 + interior;
        }
    }
    for (int mbY = 0; mbY < mbh; ++mbY) {
        for (int mbX = 0; mbX < mbw; ++mbX) {
            // For example, 0x31 means segment 1, luma mode 4 (B_PRED) and inner edges on.
            const uint8_t info = mbInfo[ptrdiff_t(mbY) * mbw + mbX];
            const int segment = info & vvp8::kSegmentMask;
            const int bPred = ((info & vvp8::kLumaModeMask) >> vvp8::kLumaModeShift) == 4 ? 1 : 0;
            if (!enabled[segment][bPred]) continue;
            const EdgeLimits& e = limits[segment][bPred];
            const bool inner = (info & vvp8::kInnerEdges) != 0;
            uint8_t* yOrigin = y + ptrdiff_t(mbY) * 16 * yStride + mbX * 16;
            // The simple type leaves both chroma planes unfiltered.
            if (params.type == 1) {
                FilterLumaSimple(yOrigin, yStride, mbX > 0, mbY > 0, inner, e);
                continue;
            }
            FilterPlaneNormal(yOrigin, yStride, 16, mbX > 0, mbY > 0, inner, e);
            const ptrdiff_t uvOffset = ptrdiff_t(mbY) * 8 * uvStride + mbX * 8;
            FilterPlaneNormal(u + uvOffset, uvStride, 8, mbX > 0, mbY > 0, inner, e);
            FilterPlaneNormal(v + uvOffset, uvStride, 8, mbX > 0, mbY > 0, inner, e);
        }
    }
}
