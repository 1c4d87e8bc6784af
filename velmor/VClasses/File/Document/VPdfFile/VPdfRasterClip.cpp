// Clipping regions on the raster canvas (see VPdfRasterClip.h).
#include "File/Document/VPdfFile/VPdfRasterClip.h"

#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfShading.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Ends are in canvas pixels, and their order is kept because the sign of y1 - y0 later gives the
// crossing its winding.
struct Edge {
    float x0, y0, x1, y1;
};

struct Crossing {
    float x;
    int32_t winding;  // +1 for an edge going down the canvas, -1 going up
};

// Rounds v + 0.5 down, held inside the canvas' reach (and 0 for NaN).
int32_t Pixel(float v) {
    // NaN is the one value unequal to itself. It is caught first because clamp would let it
    // through to the integer cast. Otherwise 2.4 gives 2, 2.5 gives 3 and -0.6 gives -1.
    if (!(v == v)) return 0;
    return int32_t(std::clamp(std::floor(v + 0.5f), -268435456.0f, 268435456.0f));
}

// Failure is sticky: once an edge cannot be stored, later ones are ignored and VPdfFillCoverage
// gives up on the whole path rather than fill a partial outline.
class Edges {
public:
    VGrowArray<Edge> list;
    bool failed = false;

    void Add(float x0, float y0, float x1, float y1) {
        // A horizontal edge never crosses a row's centre line, so dropping it loses nothing and
        // keeps the division by y1 - y0 in the fill away from zero.
        if (failed || y0 == y1 ||
            !(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1)))
            return;
        if (list.Count() >= VPdfLimits::kMaxRasterEdges || !list.Push(Edge{x0, y0, x1, y1})) failed = true;
    }
};

float Bezier(float t, float p0, float p1, float p2, float p3) {
    const float u = 1 - t;
    return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3;
}

// Turns the path into straight edges in canvas pixels. Subpaths left open are closed with an edge
// back to their start, since a fill needs closed outlines.
void Flatten(const VPdfPath& path, float sx, float sy, Edges& edges) {
    float cx = 0, cy = 0, startX = 0, startY = 0;
    bool open = false;
    auto close = [&] {
        if (open) edges.Add(cx, cy, startX, startY);
        cx = startX;
        cy = startY;
        open = false;
    };
    for (const VPdfPathSegment& s : path.segments) {
        switch (s.kind) {
        case kVPdfSegmentMove:
            close();
            startX = cx = s.a * sx;
            startY = cy = s.b * sy;
            open = true;
            break;
        case kVPdfSegmentLine:
            edges.Add(cx, cy, s.a * sx, s.b * sy);
            cx = s.a * sx;
            cy = s.b * sy;
            // Set here as well as on a move, so that lines going on after a close, without a new
            // move, are closed too.
            open = true;
            break;
        case kVPdfSegmentCurve: {
            // The curve's start is copied because cx and cy advance with each piece, while Bezier
            // needs the same first control point for all 16.
            const float x0 = cx, y0 = cy;
            for (int32_t k = 1; k <= 16; ++k) {
                const float t = float(k) / 16;
                const float x = Bezier(t, x0, s.a * sx, s.c * sx, s.e * sx);
                const float y = Bezier(t, y0, s.b * sy, s.d * sy, s.f * sy);
                edges.Add(cx, cy, x, y);
                cx = x;
                cy = y;
            }
            open = true;
            break;
        }
        case kVPdfSegmentRect: {
            close();
            const float x = s.a * sx, y = s.b * sy, right = (s.a + s.c) * sx, bottom = (s.b + s.d) * sy;
            edges.Add(x, y, right, y);
            edges.Add(right, y, right, bottom);
            edges.Add(right, bottom, x, bottom);
            edges.Add(x, bottom, x, y);
            // The corner becomes the current point and the subpath start. No closing edge is due,
            // as the four edges already meet.
            cx = startX = x;
            cy = startY = y;
            break;
        }
        case kVPdfSegmentClose: close(); break;
        default: break;
        }
    }
    close();
}

}  // namespace

bool VPdfFillCoverage(const VPdfPath& path, float sx, float sy, int32_t left, int32_t top, int32_t width,
                      int32_t height, uint8_t* coverage, uint8_t value) {
    // Collects the edges, then for each row sorts the places where they cross its centre line and
    // fills between neighbouring crossings that the path's rule counts as inside.
    Edges edges;
    Flatten(path, sx, sy, edges);
    if (edges.failed) return false;
    const int32_t count = edges.list.Count();
    if (count < 2) return true;
    const Edge* e = edges.list.Data();
    float minY = e[0].y0, maxY = e[0].y0;
    for (int32_t i = 0; i < count; ++i) {
        minY = std::min(minY, std::min(e[i].y0, e[i].y1));
        maxY = std::max(maxY, std::max(e[i].y0, e[i].y1));
    }
    VGrowArray<Crossing> crossings;
    // An edge crosses a row at most once, so room for count crossings is enough and the pushes
    // below need no check.
    if (!crossings.Reserve(count)) return false;
    // Pixel(minY - 0.5) is floor(minY), and the end is generous: edges from 2.2 to 5.7 give rows 2
    // to 6, where row 6 finds no crossings and is skipped.
    const int32_t first = std::max(top, Pixel(minY - 0.5f));
    const int32_t last = std::min(top + height, Pixel(maxY + 0.5f) + 1);
    for (int32_t py = first; py < last; ++py) {
        const float yc = float(py) + 0.5f;
        crossings.Clear();
        for (int32_t i = 0; i < count; ++i) {
            const Edge& g = e[i];
            // One end is included and the other is not, so a vertex lying exactly on the centre
            // line counts once where the outline passes through it: of edges 0 to 4.5 and 4.5 to
            // 9, only the second crosses at 4.5.
            if ((g.y0 <= yc && yc < g.y1) || (g.y1 <= yc && yc < g.y0))
                (void)crossings.Push(
                    Crossing{g.x0 + (yc - g.y0) / (g.y1 - g.y0) * (g.x1 - g.x0), g.y1 > g.y0 ? 1 : -1});
        }
        const int32_t n = crossings.Count();
        if (n < 2) continue;
        Crossing* c = crossings.Data();
        std::sort(c, c + n, [](const Crossing& a, const Crossing& b) { return a.x < b.x; });
        uint8_t* row = coverage + int64_t(py - top) * width;
        int32_t winding = 0;
        for (int32_t i = 0; i + 1 < n; ++i) {
            winding += c[i].winding;
            // Two nested squares running the same way cross at 0, 2, 8 and 10 with windings +1,
            // +1, -1, -1. The sums 1, 2, 1 fill 0 to 10, while even-odd fills only 0 to 2 and 8 to
            // 10.
            const bool inside = path.evenOdd ? (i % 2) == 0 : winding != 0;
            if (!inside) continue;
            // A span from 2.4 to 5.6 becomes pixels 2 to 5. Neighbouring spans round the same
            // crossing, so they neither overlap nor leave a gap.
            const int32_t x0 = std::max(left, Pixel(c[i].x));
            const int32_t x1 = std::min(left + width, Pixel(c[i + 1].x));
            if (x0 < x1) memset(row + (x0 - left), value, size_t(x1 - x0));
        }
    }
    return true;
}

const uint8_t* VPdfRasterClip::Coverage(int32_t clip) {
    if (clip < 0 || clip >= page_.clips.Count()) return nullptr;
    if (clip == built_) return mask_.Data();
    const int64_t bytes = int64_t(width_) * height_;
    if (bytes <= 0 || bytes > 0x7FFFFFFF) return nullptr;
    // Dropped before the mask changes, so a failure further down cannot leave a half-built mask
    // passing for the earlier region's.
    built_ = -1;
    if (mask_.Count() != bytes) {
        if (!mask_.Resize(int32_t(bytes))) return nullptr;
        memset(mask_.Data(), 0, size_t(bytes));
        dirty_[0] = dirty_[1] = dirty_[2] = dirty_[3] = 0;
    }
    // The coverage is nothing outside the bounds of every region on the walk (glyph regions aside),
    // so only that box is built, and only the box built last is cleared: a pattern's cells, each
    // in a small region of its own, cost their own size rather than the canvas'.
    int32_t box[4] = {0, 0, width_, height_};
    // A parent link is followed only to a lower index; any other value ends the walk, so a loop in
    // the links cannot hang it.
    for (int32_t at = clip; at >= 0 && at < page_.clips.Count();
         at = page_.clips[at].clip < at ? page_.clips[at].clip : -1) {
        const VPdfPath& region = page_.clips[at];
        if (region.textFirst >= 0) continue;
        float b[4];
        // A region without bounds empties the box, and with it the whole intersection.
        if (!VPdfPathBounds(region, b)) {
            box[2] = box[0];
            break;
        }
        // The margins leave room for rounding: scaled bounds of 10.3 and 20.4 give columns 9 up to
        // 23. Clamping comes before the cast so that huge values fit an integer.
        box[0] = std::max(box[0], int32_t(std::clamp(std::floor(b[0] * sx_) - 1, 0.0f, float(width_))));
        box[1] = std::max(box[1], int32_t(std::clamp(std::floor(b[1] * sy_) - 1, 0.0f, float(height_))));
        box[2] = std::min(box[2], int32_t(std::clamp(std::ceil(b[2] * sx_) + 2, 0.0f, float(width_))));
        box[3] = std::min(box[3], int32_t(std::clamp(std::ceil(b[3] * sy_) + 2, 0.0f, float(height_))));
    }
    for (int32_t y = dirty_[1]; y < dirty_[3]; ++y)
        memset(mask_.Data() + int64_t(y) * width_ + dirty_[0], 0, size_t(dirty_[2] - dirty_[0]));
    dirty_[0] = dirty_[1] = dirty_[2] = dirty_[3] = 0;
    // The mask is all zero by now, which is the right answer for an empty intersection, so it is
    // remembered like any other.
    if (box[0] >= box[2] || box[1] >= box[3]) {
        built_ = clip;
        return mask_.Data();
    }
    const int32_t boxWidth = box[2] - box[0], boxHeight = box[3] - box[1];
    const int64_t area = int64_t(boxWidth) * boxHeight;
    if (!inside_.Resize(int32_t(area))) return nullptr;
    for (int32_t y = box[1]; y < box[3]; ++y)
        memset(mask_.Data() + int64_t(y) * width_ + box[0], 255, size_t(boxWidth));
    // Recorded before the regions are applied, so that if one of them fails the next build still
    // clears what was written here.
    memcpy(dirty_, box, sizeof box);
    // Each region lies within an earlier one, so the walk ends.
    for (int32_t at = clip; at >= 0 && at < page_.clips.Count();
         at = page_.clips[at].clip < at ? page_.clips[at].clip : -1) {
        const VPdfPath& region = page_.clips[at];
        // The fill writes only the bytes inside the path, so the rest must start at 0.
        memset(inside_.Data(), 0, size_t(area));
        if (region.textFirst >= 0) {
            // Without a painter such a region covers nothing.
            if (painter_ != nullptr) {
                // The painter writes the whole canvas, so its result needs a full-size buffer from
                // which the box is then cut.
                if (glyphs_.Count() != bytes && !glyphs_.Resize(int32_t(bytes))) return nullptr;
                if (!painter_(painterContext_, region.textFirst, region.textCount, glyphs_.Data()))
                    return nullptr;
                for (int32_t y = 0; y < boxHeight; ++y)
                    memcpy(inside_.Data() + int64_t(y) * boxWidth,
                           glyphs_.Data() + int64_t(y + box[1]) * width_ + box[0], size_t(boxWidth));
            }
        } else if (!VPdfFillCoverage(region, sx_, sy_, box[0], box[1], boxWidth, boxHeight, inside_.Data(),
                                     255)) {
            return nullptr;
        }
        const uint8_t* in = inside_.Data();
        for (int32_t y = 0; y < boxHeight; ++y) {
            uint8_t* m = mask_.Data() + int64_t(y + box[1]) * width_ + box[0];
            // The box started at 255, so a byte stays 255 only if every region on the walk covers
            // it.
            for (int32_t x = 0; x < boxWidth; ++x) m[x] &= in[int64_t(y) * boxWidth + x];
        }
    }
    built_ = clip;
    return mask_.Data();
}

bool VPdfRasterClip::Begin(const uint8_t* canvas, int32_t clip, int64_t left, int64_t top, int64_t right,
                           int64_t bottom, const VPdfPath* shape) {
    // Cleared first, so that End does nothing after a Begin that failed or had nothing to clip.
    // There is one set of kept pixels, so a Begin must be ended before the next.
    active_ = shaped_ = false;
    region_ = -1;
    if (clip < 0 && shape == nullptr) return true;
    // Built before anything is drawn, so a failure stops the item in time; End normally gets the
    // same mask back without rebuilding it.
    if (clip >= 0 && Coverage(clip) == nullptr) return false;
    left_ = int32_t(std::clamp<int64_t>(left, 0, width_));
    right_ = int32_t(std::clamp<int64_t>(right, 0, width_));
    top_ = int32_t(std::clamp<int64_t>(top, 0, height_));
    bottom_ = int32_t(std::clamp<int64_t>(bottom, 0, height_));
    if (left_ >= right_ || top_ >= bottom_) return false;
    const int64_t rowBytes = int64_t(right_ - left_) * 4;
    const int64_t bytes = rowBytes * (bottom_ - top_);
    if (bytes > 0x7FFFFFFF || !kept_.Resize(int32_t(bytes))) return false;
    if (shape != nullptr) {
        const int64_t area = int64_t(right_ - left_) * (bottom_ - top_);
        if (!shape_.Resize(int32_t(area))) return false;
        memset(shape_.Data(), 0, size_t(area));
        if (!VPdfFillCoverage(*shape, sx_, sy_, left_, top_, right_ - left_, bottom_ - top_, shape_.Data(),
                              255))
            return false;
        shaped_ = true;
    }
    for (int32_t y = top_; y < bottom_; ++y)
        memcpy(kept_.Data() + (y - top_) * rowBytes, canvas + (int64_t(y) * width_ + left_) * 4,
               size_t(rowBytes));
    // Set last, once no step can fail any more.
    region_ = clip;
    active_ = true;
    return true;
}

void VPdfRasterClip::End(uint8_t* canvas) {
    if (!active_) return;
    // Should the mask have to be rebuilt and fail, m is null and the whole box is put back, as if
    // the item had not been drawn.
    const uint8_t* m = region_ >= 0 ? Coverage(region_) : nullptr;
    const uint8_t* inShape = shaped_ ? shape_.Data() : nullptr;
    const int32_t boxWidth = right_ - left_;
    const int64_t rowBytes = int64_t(boxWidth) * 4;
    for (int32_t y = top_; y < bottom_; ++y) {
        const uint8_t* kept = kept_.Data() + (y - top_) * rowBytes;
        uint8_t* out = canvas + (int64_t(y) * width_ + left_) * 4;
        for (int32_t x = left_; x < right_; ++x) {
            // The mask is indexed by canvas position and the shape by position in the box. With a
            // canvas 100 wide and a box from (10, 5) that is 20 wide, pixel (12, 7) is byte 712 of
            // the mask and byte 42 of the shape.
            const bool inRegion = region_ < 0 || (m != nullptr && m[int64_t(y) * width_ + x] != 0);
            const bool inside =
                inShape == nullptr || inShape[int64_t(y - top_) * boxWidth + (x - left_)] != 0;
            if (inRegion && inside) continue;
            memcpy(out + (x - left_) * 4, kept + (x - left_) * 4, 4);
        }
    }
    active_ = shaped_ = false;
}
