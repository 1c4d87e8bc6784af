// The VP8 loop filter (RFC 6386 section 15), run once over a whole reconstructed key frame. The
// edge filters work on one position of an edge: pixel points at q0, the first pixel after the
// edge, and step is 1 across a vertical edge or the stride across a horizontal one.
#pragma once

#include <cstdint>

// The per-macroblock byte the decoder leaves for the filter.
namespace vvp8 {
constexpr uint8_t kSegmentMask = 0x03;
constexpr int kLumaModeShift = 2;
constexpr uint8_t kLumaModeMask = 0x1c;
constexpr uint8_t kInnerEdges = 0x20;
}  // namespace vvp8

// The filter settings of one frame.
struct VVp8FilterParams {
    int type = 0;  // 0 normal, 1 simple
    int level = 0;
    int sharpness = 0;
    bool adjustments = false;
    int intraDelta = 0;  // reference-frame delta of intra macroblocks
    int bPredDelta = 0;  // mode delta of B_PRED macroblocks
    bool segmentation = false;
    bool absolute = false;
    int segmentLevel[4] = {0, 0, 0, 0};
};

// |p0 - q0| x 2 + |p1 - q1| / 2 within edgeLimit, and every neighbouring difference on either side
// within interiorLimit.
[[nodiscard]] bool VVp8NormalFilterTest(int p3, int p2, int p1, int p0, int q0, int q1, int q2, int q3,
                                        int edgeLimit, int interiorLimit);

// The normal filter of a macroblock edge at one position (p3..q3 changed as the filter decides).
void VVp8FilterMacroblockEdge(uint8_t* pixel, int step, int edgeLimit, int interiorLimit, int hevThreshold);

// The normal filter of an inner (subblock) edge at one position.
void VVp8FilterSubblockEdge(uint8_t* pixel, int step, int edgeLimit, int interiorLimit, int hevThreshold);

// The simple filter at one position.
void VVp8SimpleFilter(uint8_t* pixel, int step, int edgeLimit);

// Filters the planes of a frame mbw x mbh macroblocks in place; mbInfo holds one byte per
// macroblock (segment, luma mode, inner-edge flag), raster order.
void VVp8FilterFrame(const VVp8FilterParams& params, const uint8_t* mbInfo, int mbw, int mbh, uint8_t* y,
                     int yStride, uint8_t* u, uint8_t* v, int uvStride);
