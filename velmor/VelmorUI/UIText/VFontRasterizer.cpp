#include "velmor/VelmorUI/UIText/VFontRasterizer.h"

#include "Base/Memory/VMemory.h"

#include <cmath>
#include <cstring>

namespace {

// Samples covered (0..16) to alpha: a gamma-like ramp that keeps thin stems visible. Spans of one
// sub-scanline never overlap, so a pixel collects at most 16 samples; the entries past 16 only
// keep the lookup inside the table.
constexpr uint8_t kCoverageAlpha[32] = {0,   35,  58,  77,  95,  111, 127, 141, 155, 169, 182,
                                        195, 208, 220, 232, 243, 255, 255, 255, 255, 255, 255,
                                        255, 255, 255, 255, 255, 255, 255, 255, 255, 255};

struct Crossing {
    float x;          // where the edge crosses the sub-scanline
    int32_t winding;  // +1 for an edge going down, -1 going up
    int32_t edge;     // index of the edge in the sorted array
};

// Edge prepared for scanning: the sub-scanlines it crosses and its slope.
struct ActiveEdge {
    int32_t firstRow, lastRow;  // sub-scanline range, inclusive
    float x0, y0, slope;        // x at y0, dx/dy
    int32_t winding;
};

// The ceiling of a positive value below 2^31.
inline int32_t CeilPositive(float v) {
    const int32_t t = int32_t(v);
    return float(t) < v ? t + 1 : t;
}

}  // namespace

void VFontRasterizer::EdgeList::Free() {
    VFree(edges);
    edges = nullptr;
    count = capacity = 0;
}

void VFontRasterizer::AddEdge(EdgeList* list, float x0, float y0, float x1, float y1) {
    if (!list || !std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    if (list->count == list->capacity) {
        if (list->capacity >= kMaxEdges) return;
        const int32_t grown = list->capacity ? list->capacity * 2 : kInitialEdges;
        auto* bigger = static_cast<VFontEdge*>(VRealloc(list->edges, uint64_t(grown) * sizeof(VFontEdge)));
        if (!bigger) return;
        list->edges = bigger;
        list->capacity = grown;
    }
    list->edges[list->count++] = VFontEdge{x0, y0, x1, y1};
}

void VFontRasterizer::SubdivideQuad(EdgeList* list, float p0x, float p0y, float cx, float cy, float p2x,
                                    float p2y, int32_t depth) {
    for (;;) {
        const float dx = 2 * cx - p0x - p2x, dy = 2 * cy - p0y - p2y;
        // A non-finite curve cannot become flat; AddEdge drops it.
        if (!(dx * dx + dy * dy >= 0.25f) || depth >= kMaxSubdivisionDepth) {
            AddEdge(list, p0x, p0y, p2x, p2y);
            return;
        }
        const float ax = (p0x + cx) * 0.5f, ay = (p0y + cy) * 0.5f;
        const float bx = (cx + p2x) * 0.5f, by = (cy + p2y) * 0.5f;
        const float mx = (ax + bx) * 0.5f, my = (ay + by) * 0.5f;
        ++depth;
        SubdivideQuad(list, p0x, p0y, ax, ay, mx, my, depth);
        p0x = mx;
        p0y = my;
        cx = bx;
        cy = by;
    }
}

int32_t VFontRasterizer::FlattenOutline(const VFontVertex* vertices, int32_t count, float scaleX,
                                        float scaleY, float shiftX, float shiftY, EdgeList* list) {
    if (!vertices || !list) return 0;
    bool open = false;
    float startX = 0, startY = 0, lastX = 0, lastY = 0;
    for (int32_t i = 0; i < count; ++i) {
        const VFontVertex& v = vertices[i];
        const float x = v.x * scaleX + shiftX, y = shiftY - v.y * scaleY;
        if (v.type == VFontVertex::kMoveTo || !open) {
            if (open) AddEdge(list, lastX, lastY, startX, startY);
            startX = lastX = x;
            startY = lastY = y;
            open = true;
            continue;
        }
        if (v.type == VFontVertex::kQuadControl) {
            if (i + 1 >= count) break;
            const VFontVertex& e = vertices[++i];
            const float ex = e.x * scaleX + shiftX, ey = shiftY - e.y * scaleY;
            SubdivideQuad(list, lastX, lastY, x, y, ex, ey, 0);
            lastX = ex;
            lastY = ey;
            continue;
        }
        AddEdge(list, lastX, lastY, x, y);
        lastX = x;
        lastY = y;
    }
    if (open) AddEdge(list, lastX, lastY, startX, startY);
    return list->count;
}

void VFontRasterizer::Coverage(const VFontEdge* edges, int32_t count, uint8_t* bitmap, int32_t width,
                               int32_t height) {
    if (!edges || !bitmap || count <= 0 || width <= 0 || height <= 0) return;
    const int32_t rows = height * kSamples;
    // One scratch block for every array below: on the stack for the common small glyph, else
    // from the heap. Sub-scanline j samples y = (j + 0.5) / 4; an edge covers the rows whose
    // sample lies in [top, bottom), so each edge is visited only on its own rows.
    const uint64_t bytes = uint64_t(count) * (2 * sizeof(ActiveEdge) + sizeof(Crossing)) +
                           uint64_t(rows + 1) * sizeof(int32_t) + 2 * uint64_t(width + 1) * sizeof(int32_t);
    alignas(16) uint8_t local[16384];
    uint8_t* block = bytes <= sizeof local ? local : static_cast<uint8_t*>(VMalloc(bytes));
    if (!block) return;
    auto* active = reinterpret_cast<ActiveEdge*>(block);
    auto* sorted = active + count;
    auto* crossings = reinterpret_cast<Crossing*>(sorted + count);
    auto* order = reinterpret_cast<int32_t*>(crossings + count);
    // Samples of the current pixel row: the partly covered pixels at span ends directly, the
    // fully covered runs between them as +4 / -4 steps summed when the row is done.
    int32_t* partial = order + rows + 1;
    int32_t* steps = partial + width + 1;
    std::memset(partial, 0, 2 * sizeof(int32_t) * size_t(width + 1));
    int32_t used = 0;
    for (int32_t i = 0; i < count; ++i) {
        const VFontEdge& e = edges[i];
        if (e.y0 == e.y1) continue;
        const bool down = e.y0 < e.y1;
        const float top = down ? e.y0 : e.y1, bottom = down ? e.y1 : e.y0;
        // First row with sample >= top, last row with sample < bottom. Both are clamped to the
        // bitmap first, so that truncation is the ceiling of a non-negative value.
        const float lo = (top - 0.125f) * 4.0f, hi = (bottom - 0.125f) * 4.0f;
        if (!(hi > 0) || !(lo < float(rows))) continue;
        const int32_t first = lo <= 0 ? 0 : CeilPositive(lo);
        const int32_t last = (hi >= float(rows) ? rows : CeilPositive(hi)) - 1;
        if (first > last) continue;
        ActiveEdge& a = active[used++];
        a.firstRow = first;
        a.lastRow = last;
        a.x0 = e.x0;
        a.y0 = e.y0;
        a.slope = (e.x1 - e.x0) / (e.y1 - e.y0);
        a.winding = down ? 1 : -1;
    }
    // Bucket the edges by their first row (a counting sort), so each row scans only live edges.
    std::memset(order, 0, sizeof(int32_t) * (rows + 1));
    for (int32_t i = 0; i < used; ++i) ++order[active[i].firstRow + 1];
    for (int32_t r = 0; r < rows; ++r) order[r + 1] += order[r];
    for (int32_t i = 0; i < used; ++i) sorted[order[active[i].firstRow]++] = active[i];
    // The live edges stay in crossing order from one sub-scanline to the next, so the insertion
    // sort mostly finds them in place.
    int32_t next = 0, n = 0;
    const int32_t limit = width * kSamples;
    for (int32_t j = 0; j < rows; ++j) {
        const float y = float(j) * 0.25f + 0.125f;
        int32_t kept = 0;
        for (int32_t k = 0; k < n; ++k)
            if (sorted[crossings[k].edge].lastRow >= j) crossings[kept++] = crossings[k];
        n = kept;
        while (next < used && sorted[next].firstRow == j) crossings[n++].edge = next++;
        for (int32_t k = 0; k < n; ++k) {
            const ActiveEdge& a = sorted[crossings[k].edge];
            crossings[k].x = a.x0 + (y - a.y0) * a.slope;
            crossings[k].winding = a.winding;
            // Insertion by x.
            const Crossing c = crossings[k];
            int32_t at = k;
            while (at > 0 && crossings[at - 1].x > c.x) {
                crossings[at] = crossings[at - 1];
                --at;
            }
            crossings[at] = c;
        }
        int32_t winding = 0;
        for (int32_t k = 0; k + 1 < n; ++k) {
            winding += crossings[k].winding;
            if (winding == 0) continue;
            // Quarter-pixel columns floor(4 left) .. floor(4 right) - 1, clamped to the bitmap;
            // after clamping, truncation is the floor.
            float fa = crossings[k].x * 4.0f, fb = crossings[k + 1].x * 4.0f;
            fa = fa < 0 ? 0 : (fa > float(limit) ? float(limit) : fa);
            fb = fb < 0 ? 0 : (fb > float(limit) ? float(limit) : fb);
            const int32_t a = int32_t(fa), b = int32_t(fb);
            if (a >= b) continue;
            const int32_t pa = a >> 2, pb = (b - 1) >> 2;
            if (pa == pb) {
                partial[pa] += b - a;
            } else {
                partial[pa] += 4 - (a & 3);
                partial[pb] += b - 4 * pb;
                steps[pa + 1] += 4;
                steps[pb] -= 4;
            }
        }
        if ((j & 3) == 3) {
            uint8_t* row = bitmap + size_t(j >> 2) * width;
            int32_t run = 0;
            for (int32_t x = 0; x < width; ++x) {
                run += steps[x];
                row[x] = kCoverageAlpha[(partial[x] + run) & 31];
            }
            std::memset(partial, 0, 2 * sizeof(int32_t) * size_t(width + 1));
        }
    }
    if (block != local) VFree(block);
}
