// VFontRasterizer: the outline rasteriser of the text engine. Outlines are flattened into line
// edges (quadratic segments subdivided until flat) and filled with the non-zero winding rule at
// 4 x 4 samples per pixel; the sample count maps to an alpha byte through a perceptual table.
#pragma once

#include "velmor/VelmorUI/UIText/VFontFace.h"

#include <cstdint>

// One line edge in bitmap pixels, y downwards.
struct VFontEdge {
    float x0, y0;  // start point
    float x1, y1;  // end point
};
static_assert(sizeof(VFontEdge) == 16);

class VFontRasterizer {
public:
    static constexpr int32_t kInitialEdges = 256;
    static constexpr int32_t kMaxEdges = 65536;
    static constexpr int32_t kMaxSubdivisionDepth = 10;
    static constexpr int32_t kSamples = 4;  // samples per pixel in each direction

    // A growable edge array (VMalloc'd); edges past kMaxEdges or without memory are dropped.
    struct EdgeList {
        VFontEdge* edges = nullptr;  // first edge, null when empty
        int32_t count = 0;           // edges in use
        int32_t capacity = 0;        // edges allocated
        void Free();
    };

    // Appends an edge; non-finite points add none.
    static void AddEdge(EdgeList* list, float x0, float y0, float x1, float y1);
    // Edges approximating the quadratic curve p0, control c, end p2.
    static void SubdivideQuad(EdgeList* list, float p0x, float p0y, float cx, float cy, float p2x, float p2y,
                              int32_t depth);
    // Edges of a vertex outline (font units, y upwards) mapped to X = x sx + shiftX,
    // Y = shiftY - y sy; every contour is closed. Returns the edge count.
    static int32_t FlattenOutline(const VFontVertex* vertices, int32_t count, float scaleX, float scaleY,
                                  float shiftX, float shiftY, EdgeList* list);
    // Fills a zeroed width x height alpha bitmap from the edges (non-zero rule, 4 x 4 samples).
    static void Coverage(const VFontEdge* edges, int32_t count, uint8_t* bitmap, int32_t width,
                         int32_t height);
};
