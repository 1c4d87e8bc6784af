// Shadings drawn into pictures; see VPdfShading.h.
#include "File/Document/VPdfFile/VPdfShading.h"

#include "Base/Container/VGrowArray.h"
#include "File/Document/VPdfFile/VPdfFunction.h"
#include "File/Document/VPdfFile/VPdfImages.h"
#include "File/Document/VPdfFile/VPdfLimits.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int32_t kMaxColor = 32;    // components of a colour (VPdfColorReader's bound)
constexpr int32_t kLookup = 1024;    // colours of the one-input table of axial and radial shadings
constexpr int32_t kPatchSteps = 16;  // a patch is drawn as kPatchSteps x kPatchSteps quads

float Clamp(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

struct Shading {
    int32_t type = 0;
    VPdfColorReader colors;
    int32_t components = 3;  // of the colour space
    VPdfFunction functions[kMaxColor];
    int32_t functionCount = 0;  // 0: colours are given as components
    float coords[6] = {};
    float domain[4] = {0, 1, 0, 1};
    float matrix[6] = {1, 0, 0, 1, 0, 0};  // type 1: domain space to shading space
    bool extend[2] = {false, false};
    float background[kMaxColor] = {};
    bool hasBackground = false;
    float box[4] = {};
    bool hasBox = false;

    // The colour of function input(s) in, or of components when there is no function.
    bool Color(const float* in, uint8_t* rgb) const {
        float c[kMaxColor] = {};
        if (functionCount == 0) {
            for (int32_t i = 0; i < components; ++i) c[i] = in[i];
        } else if (functionCount == 1) {
            if (!functions[0].Evaluate(in, c)) return false;
        } else {
            for (int32_t i = 0; i < functionCount && i < components; ++i)
                if (!functions[i].Evaluate(in, c + i)) return false;
        }
        colors.ToRgb(c, rgb);
        return true;
    }
};

bool ReadShading(VPdfParser& parser, const VPdfObject& d, Shading& s) {
    const VPdfObject* type = parser.Resolve(d.DictFind("ShadingType"));
    if (type == nullptr || !type->IsNumber() || type->number < 1 || type->number > 7) return false;
    s.type = int32_t(type->number);
    if (!s.colors.Read(parser, d)) return false;
    s.components = s.colors.Components();
    const VPdfObject* function = parser.Resolve(d.DictFind("Function"));
    if (function != nullptr && function->IsArray()) {
        if (function->itemCount < 1 || function->itemCount > kMaxColor) return false;
        s.functionCount = function->itemCount;
        for (int32_t i = 0; i < s.functionCount; ++i)
            if (!VPdfReadFunction(parser, function->Item(i), s.functions[i]) || s.functions[i].outputs != 1)
                return false;
    } else if (function != nullptr) {
        if (!VPdfReadFunction(parser, function, s.functions[0]) || s.functions[0].outputs < s.components)
            return false;
        s.functionCount = 1;
    }
    // Only meshes may do without a function (ISO 32000-1 Table 79 to 83).
    if (s.type <= 3 && s.functionCount == 0) return false;
    if (s.functionCount > 1 && s.functionCount < s.components) return false;
    if (s.type == 1) {
        VPdfReadNumbers(parser, d.DictFind("Domain"), s.domain, 4);
        VPdfReadNumbers(parser, d.DictFind("Matrix"), s.matrix, 6);
        for (int32_t i = 0; i < s.functionCount; ++i)
            if (s.functions[i].inputs != 2) return false;
    } else if (s.type == 2 || s.type == 3) {
        if (VPdfReadNumbers(parser, d.DictFind("Coords"), s.coords, s.type == 2 ? 4 : 6) !=
            (s.type == 2 ? 4 : 6))
            return false;
        VPdfReadNumbers(parser, d.DictFind("Domain"), s.domain, 2);
        const VPdfObject* extend = parser.Resolve(d.DictFind("Extend"));
        if (extend != nullptr && extend->IsArray() && extend->itemCount == 2) {
            for (int32_t i = 0; i < 2; ++i) {
                const VPdfObject* e = parser.Resolve(extend->Item(i));
                s.extend[i] = e != nullptr && e->kind == kVPdfBoolean && e->boolean;
            }
        }
        for (int32_t i = 0; i < s.functionCount; ++i)
            if (s.functions[i].inputs != 1) return false;
    } else {
        for (int32_t i = 0; i < s.functionCount; ++i)
            if (s.functions[i].inputs != 1) return false;
    }
    s.hasBackground =
        VPdfReadNumbers(parser, d.DictFind("Background"), s.background, s.components) == s.components;
    s.hasBox = VPdfReadNumbers(parser, d.DictFind("BBox"), s.box, 4) == 4;
    if (s.hasBox) {
        if (s.box[0] > s.box[2]) std::swap(s.box[0], s.box[2]);
        if (s.box[1] > s.box[3]) std::swap(s.box[1], s.box[3]);
    }
    return true;
}

// Inverse of the matrix m (a b c d e f); false when it has none.
bool Invert(const float* m, double* out) {
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    if (!(std::fabs(det) > 1e-12) || !std::isfinite(det)) return false;
    out[0] = m[3] / det;
    out[1] = -m[1] / det;
    out[2] = -m[2] / det;
    out[3] = m[0] / det;
    out[4] = (double(m[2]) * m[5] - double(m[3]) * m[4]) / det;
    out[5] = (double(m[1]) * m[4] - double(m[0]) * m[5]) / det;
    return true;
}

void PutPixel(uint8_t* p, const uint8_t* rgb) {
    p[0] = rgb[0];
    p[1] = rgb[1];
    p[2] = rgb[2];
    p[3] = 255;
}

// The parameter s of an axial or radial shading at the shading-space point (x, y), ISO 32000-1
// §8.7.4.5.3 and §8.7.4.5.4; false where the shading paints nothing.
// The parts of an axial or radial shading's parameter that do not depend on the point, taken once
// for a picture (the same sums as per point, so the same parameters).
struct Geometry {
    double x0 = 0, y0 = 0, r0 = 0;  // axial: the start point (r0 unused)
    double dx = 0, dy = 0, dr = 0;  // to the end point / circle
    double a = 0;                   // axial: the squared length; radial: the quadratic's a
    bool extend[2] = {false, false};

    explicit Geometry(const Shading& s) {
        extend[0] = s.extend[0], extend[1] = s.extend[1];
        if (s.type == 2) {
            x0 = s.coords[0], y0 = s.coords[1];
            dx = s.coords[2] - s.coords[0], dy = s.coords[3] - s.coords[1];
            a = dx * dx + dy * dy;
        } else {
            x0 = s.coords[0], y0 = s.coords[1], r0 = s.coords[2];
            dx = s.coords[3] - x0, dy = s.coords[4] - y0, dr = s.coords[5] - r0;
            a = dx * dx + dy * dy - dr * dr;
        }
    }
};

// The parameter s of an axial or radial shading at the shading-space point (x, y), ISO 32000-1
// §8.7.4.5.3 and §8.7.4.5.4; false where the shading paints nothing.
bool AxialParameter(const Geometry& g, double x, double y, double* t) {
    if (g.a == 0) return false;
    double u = ((x - g.x0) * g.dx + (y - g.y0) * g.dy) / g.a;
    if (u < 0) {
        if (!g.extend[0]) return false;
        u = 0;
    } else if (u > 1) {
        if (!g.extend[1]) return false;
        u = 1;
    }
    *t = u;
    return true;
}

bool RadialParameter(const Geometry& g, double x, double y, double* t) {
    const double r0 = g.r0, dcx = g.dx, dcy = g.dy, dr = g.dr;
    const double px = x - g.x0, py = y - g.y0;
    const double a = g.a;
    const double b = px * dcx + py * dcy + r0 * dr;
    const double c = px * px + py * py - r0 * r0;
    double roots[2];
    int32_t n = 0;
    if (std::fabs(a) < 1e-9) {
        if (b == 0) return false;
        roots[n++] = c / (2 * b);
    } else {
        const double disc = b * b - a * c;
        if (disc < 0) return false;
        const double q = std::sqrt(disc);
        roots[n++] = (b + q) / a;
        roots[n++] = (b - q) / a;
        if (roots[1] > roots[0]) std::swap(roots[0], roots[1]);
    }
    // The larger parameter whose circle has a radius of 0 or more and lies in the extended range.
    for (int32_t i = 0; i < n; ++i) {
        double u = roots[i];
        if (r0 + u * dr < 0) continue;
        if (u < 0) {
            if (!g.extend[0]) continue;
            u = 0;
        } else if (u > 1) {
            if (!g.extend[1]) continue;
            u = 1;
        }
        *t = u;
        return true;
    }
    return false;
}

// ---- Gradients -------------------------------------------------------------------------------

// The input x of the shading's function at gradient offset u (0 .. 1 along the geometry).
float DomainAt(const Shading& s, double u) { return float(s.domain[0] + u * (s.domain[1] - s.domain[0])); }

// Offsets (0 .. 1) where the colour may bend: a grid, the stitching bounds and the samples of a
// one-input sampled function, each mapped from the function's input through /Domain.
void Breaks(const Shading& s, VGrowArray<double>& out) {
    constexpr int32_t kGrid = 64;
    for (int32_t i = 0; i <= kGrid; ++i) (void)out.Push(double(i) / kGrid);
    const double d0 = s.domain[0], span = double(s.domain[1]) - d0;
    if (span == 0) return;
    auto put = [&](double x) {
        const double u = (x - d0) / span;
        if (u > 0 && u < 1) (void)out.Push(u);
    };
    for (int32_t k = 0; k < s.functionCount; ++k) {
        const VPdfFunction& f = s.functions[k];
        for (int32_t i = 0; i < f.bounds.Count() && i < 256; ++i) put(f.bounds[i]);
        if (f.type == 0 && f.inputs == 1 && f.size[0] > 1 && f.size[0] <= 256 && f.encode[1] != f.encode[0]) {
            // Sample e lies at input domain0 + (e - encode0) * (domain1 - domain0) / (encode1 - encode0).
            const double scale = (double(f.domain[1]) - f.domain[0]) / (double(f.encode[1]) - f.encode[0]);
            for (int32_t e = 0; e < f.size[0]; ++e) put(f.domain[0] + (e - double(f.encode[0])) * scale);
        }
    }
    std::sort(out.Data(), out.Data() + out.Count());
}

bool SameColour(const uint8_t* a, const uint8_t* b) {
    for (int32_t k = 0; k < 3; ++k)
        if (std::abs(int32_t(a[k]) - int32_t(b[k])) > 2) return false;
    return true;
}

// The stops of the shading's colours along offsets 0 .. 1, when its colour is linear between them
// (checked at three points inside each interval, to 2 in 255): collinear stops merged. False when
// the colour bends between the breaks (an exponent, a calculator, a non-linear colour space).
bool LinearStops(const Shading& s, uint8_t alpha, VByteBuffer& stops) {
    VGrowArray<double> at;
    Breaks(s, at);
    // Each break costs a few evaluations: past a few hundred the picture serves.
    constexpr int32_t kMaxBreaks = 512;
    if (at.Count() > kMaxBreaks) return false;
    VGrowArray<double> offsets;
    VGrowArray<uint32_t> colours;
    uint8_t previous[3] = {0, 0, 0};
    double previousAt = -1;
    for (int32_t i = 0; i < at.Count(); ++i) {
        const double u = at[i];
        if (u <= previousAt) continue;
        uint8_t rgb[3];
        const float x = DomainAt(s, u);
        if (!s.Color(&x, rgb)) return false;
        if (previousAt >= 0) {
            for (int32_t q = 1; q <= 3; ++q) {
                const double v = previousAt + (u - previousAt) * q / 4;
                const float xv = DomainAt(s, v);
                uint8_t mid[3], line[3];
                if (!s.Color(&xv, mid)) return false;
                for (int32_t k = 0; k < 3; ++k)
                    line[k] = uint8_t(previous[k] + (rgb[k] - previous[k]) * q / 4.0 + 0.5);
                if (!SameColour(mid, line)) return false;
            }
        }
        (void)offsets.Push(u);
        (void)colours.Push((uint32_t(rgb[0]) << 24) | (uint32_t(rgb[1]) << 16) | (uint32_t(rgb[2]) << 8) |
                           alpha);
        memcpy(previous, rgb, 3);
        previousAt = u;
    }
    // Merge: a stop is left out while every stop since the last one kept lies on the line from that
    // one to the next.
    auto channel = [&](int32_t i, int32_t k) { return double((colours[i] >> (24 - 8 * k)) & 0xFF); };
    VGrowArray<int32_t> kept;
    for (int32_t i = 0; i < offsets.Count(); ++i) {
        if (kept.Count() >= 1 && i + 1 < offsets.Count()) {
            const int32_t a = kept[kept.Count() - 1];
            bool onLine = true;
            for (int32_t j = a + 1; j <= i && onLine; ++j) {
                const double share = (offsets[j] - offsets[a]) / (offsets[i + 1] - offsets[a]);
                uint8_t line[3], here[3];
                for (int32_t k = 0; k < 3; ++k) {
                    line[k] = uint8_t(channel(a, k) + (channel(i + 1, k) - channel(a, k)) * share + 0.5);
                    here[k] = uint8_t(channel(j, k));
                }
                onLine = SameColour(line, here);
            }
            if (onLine) continue;
        }
        if (!kept.Push(i)) return false;
    }
    if (kept.Count() < 2 || !stops.Allocate(uint32_t(kept.Count()) * 8)) return false;
    uint8_t* p = stops.MutableData();
    for (int32_t i = 0; i < kept.Count(); ++i, p += 8) {
        const float offset = float(offsets[kept[i]]);
        memcpy(p, &offset, 4);
        memcpy(p + 4, &colours[kept[i]], 4);
    }
    return true;
}

}  // namespace

bool VPdfShadingGradient(VPdfParser& parser, const VPdfObject* shading, const float* toPage,
                         const VPdfRect& area, bool background, uint8_t alpha, VPdfGradient& out) {
    out = VPdfGradient();
    const VPdfObject* d = parser.Resolve(shading);
    if (d == nullptr || !d->IsDictionary()) return false;
    Shading s;
    if (!ReadShading(parser, *d, s) || (s.type != 2 && s.type != 3) || s.hasBox ||
        (background && s.hasBackground))
        return false;
    // Where the area's corners fall in shading space: painting must not stop inside the area where
    // the gradient would pad.
    double inverse[6];
    if (!Invert(toPage, inverse)) return false;
    const float cornersX[4] = {area.x, area.x + area.width, area.x + area.width, area.x};
    const float cornersY[4] = {area.y, area.y, area.y + area.height, area.y + area.height};
    double px[4], py[4];
    for (int32_t k = 0; k < 4; ++k) {
        px[k] = inverse[0] * cornersX[k] + inverse[2] * cornersY[k] + inverse[4];
        py[k] = inverse[1] * cornersX[k] + inverse[3] * cornersY[k] + inverse[5];
    }
    const float* c = s.coords;
    VPdfGradient g;
    if (s.type == 2) {
        const double dx = double(c[2]) - c[0], dy = double(c[3]) - c[1], length = dx * dx + dy * dy;
        if (!(length > 0)) return false;
        for (int32_t k = 0; k < 4; ++k) {
            const double u = ((px[k] - c[0]) * dx + (py[k] - c[1]) * dy) / length;
            if ((u < 0 && !s.extend[0]) || (u > 1 && !s.extend[1])) return false;
        }
        g.kind = 2;
        memcpy(g.coords, c, 4 * sizeof(float));
        if (!LinearStops(s, alpha, g.stops)) return false;
    } else {
        const double x0 = c[0], y0 = c[1], r0 = c[2], x1 = c[3], y1 = c[4], r1 = c[5];
        const double apart = std::hypot(x1 - x0, y1 - y0);
        auto cornersWithin = [&](double x, double y, double r) {
            for (int32_t k = 0; k < 4; ++k)
                if (std::hypot(px[k] - x, py[k] - y) > r) return false;
            return true;
        };
        double outer = 0;  // the end circle's radius; offsets scale radii onto it when concentric
        if (r0 == 0 && r1 > 0 && apart < r1 * 0.999) {
            // From a point inside the end circle: each circle is the end one shrunk about the point.
            if (!s.extend[1] && !cornersWithin(x1, y1, r1)) return false;
            outer = 0;
        } else if (apart == 0 && r0 >= 0 && r1 >= 0 && r0 != r1) {
            // Concentric: the inner disc takes the inner colour only when extended there.
            const bool rising = r1 > r0;
            if (!s.extend[rising ? 0 : 1] ||
                (!s.extend[rising ? 1 : 0] && !cornersWithin(x0, y0, std::max(r0, r1))))
                return false;
            outer = std::max(r0, r1);
        } else {
            return false;
        }
        g.kind = 3;
        const float geometry[6] = {float(x0), float(y0), float(x1), float(y1), float(outer > 0 ? outer : r1),
                                   0};
        memcpy(g.coords, geometry, sizeof geometry);
        if (!LinearStops(s, alpha, g.stops)) return false;
        if (outer > 0) {
            // Offset u is at radius r0 + u (r1 - r0): the stops move to that radius over the outer one,
            // in rising order.
            const int32_t n = int32_t(g.stops.Size() / 8);
            VByteBuffer moved;
            if (!moved.Allocate(g.stops.Size())) return false;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t from = r1 > r0 ? i : n - 1 - i;
                float u;
                memcpy(&u, g.stops.Data() + from * 8, 4);
                const float offset = float((r0 + u * (r1 - r0)) / outer);
                memcpy(moved.MutableData() + i * 8, &offset, 4);
                memcpy(moved.MutableData() + i * 8 + 4, g.stops.Data() + from * 8 + 4, 4);
            }
            g.stops = moved;
        }
    }
    memcpy(g.matrix, toPage, sizeof g.matrix);
    out = std::move(g);
    return true;
}

namespace {

// ---- Meshes ----------------------------------------------------------------------------------

struct Vertex {
    float x, y;          // picture pixels
    float c[kMaxColor];  // components, or the function's input in c[0]
};

// Reads big-endian bit fields of a mesh stream.
class Bits {
public:
    Bits(const uint8_t* data, int64_t size) : data_(data), size_(size) {}
    bool Read(int32_t bits, uint32_t* v) {
        uint64_t out = 0;
        for (int32_t i = 0; i < bits; ++i) {
            if (at_ >= size_ * 8) return false;
            out = out << 1 | ((data_[at_ >> 3] >> (7 - (at_ & 7))) & 1u);
            ++at_;
        }
        *v = uint32_t(out);
        return true;
    }
    void Align() { at_ = (at_ + 7) & ~int64_t(7); }
    bool AtEnd() const { return at_ >= size_ * 8; }

private:
    const uint8_t* data_;
    int64_t size_;
    int64_t at_ = 0;
};

struct MeshFormat {
    int32_t coordinateBits = 0, componentBits = 0, flagBits = 0, perRow = 0;
    int32_t values = 0;  // colour values a vertex carries
    float decode[4 + 2 * kMaxColor] = {};
};

bool ReadFormat(VPdfParser& parser, const VPdfObject& d, const Shading& s, MeshFormat& f) {
    auto number = [&](const char* key) {
        const VPdfObject* v = parser.Resolve(d.DictFind(key));
        return v != nullptr && v->IsNumber() ? int32_t(v->number) : 0;
    };
    f.coordinateBits = number("BitsPerCoordinate");
    f.componentBits = number("BitsPerComponent");
    f.flagBits = number("BitsPerFlag");
    f.perRow = number("VerticesPerRow");
    f.values = s.functionCount > 0 ? 1 : s.components;
    auto bitsOk = [](int32_t b, bool coordinate) {
        return b == 1 || b == 2 || b == 4 || b == 8 || b == 12 || b == 16 ||
               (coordinate && (b == 24 || b == 32));
    };
    if (!bitsOk(f.coordinateBits, true) || !bitsOk(f.componentBits, false)) return false;
    if (s.type != 5 && f.flagBits != 2 && f.flagBits != 4 && f.flagBits != 8) return false;
    if (s.type == 5 && f.perRow < 2) return false;
    return VPdfReadNumbers(parser, d.DictFind("Decode"), f.decode, 4 + 2 * f.values) == 4 + 2 * f.values;
}

class MeshPainter {
public:
    MeshPainter(const Shading& s, const double* toPicture, uint8_t* pixels, int32_t width, int32_t height)
        : s_(s), m_(toPicture), pixels_(pixels), width_(width), height_(height) {}

    // A vertex read from the stream (its flag read by the caller); false at the end of the data.
    bool ReadVertex(Bits& bits, const MeshFormat& f, Vertex& v) const {
        uint32_t x, y;
        if (!bits.Read(f.coordinateBits, &x) || !bits.Read(f.coordinateBits, &y)) return false;
        const double top = double((uint64_t(1) << f.coordinateBits) - 1);
        const double sx = f.decode[0] + x * (f.decode[1] - f.decode[0]) / top;
        const double sy = f.decode[2] + y * (f.decode[3] - f.decode[2]) / top;
        Place(sx, sy, v);
        return ReadColor(bits, f, v.c);
    }
    bool ReadColor(Bits& bits, const MeshFormat& f, float* c) const {
        const double top = double((uint64_t(1) << f.componentBits) - 1);
        for (int32_t i = 0; i < f.values; ++i) {
            uint32_t value;
            if (!bits.Read(f.componentBits, &value)) return false;
            c[i] = float(f.decode[4 + 2 * i] + value * (f.decode[5 + 2 * i] - f.decode[4 + 2 * i]) / top);
        }
        return true;
    }
    void Place(double sx, double sy, Vertex& v) const {
        v.x = float(sx * m_[0] + sy * m_[2] + m_[4]);
        v.y = float(sx * m_[1] + sy * m_[3] + m_[5]);
    }

    // Gouraud fill: each pixel centre inside the triangle takes the colour interpolated between
    // the corners.
    void Triangle(const Vertex& a, const Vertex& b, const Vertex& c, int32_t values) {
        if (work_ > VPdfLimits::kMaxShadingWork) return;
        ++work_;
        const double area = double(b.x - a.x) * (c.y - a.y) - double(b.y - a.y) * (c.x - a.x);
        if (!(std::fabs(area) > 1e-12)) return;
        const float minX = std::min({a.x, b.x, c.x}), maxX = std::max({a.x, b.x, c.x});
        const float minY = std::min({a.y, b.y, c.y}), maxY = std::max({a.y, b.y, c.y});
        if (!(maxX >= 0 && minX <= width_ && maxY >= 0 && minY <= height_)) return;
        const int32_t x0 = std::max(0, int32_t(std::floor(minX))), x1 = std::min(width_ - 1, int32_t(maxX));
        const int32_t y0 = std::max(0, int32_t(std::floor(minY))), y1 = std::min(height_ - 1, int32_t(maxY));
        work_ += int64_t(x1 - x0 + 1) * (y1 - y0 + 1);
        for (int32_t py = y0; py <= y1; ++py) {
            for (int32_t px = x0; px <= x1; ++px) {
                const double x = px + 0.5, y = py + 0.5;
                const double wa = (double(b.x - x) * (c.y - y) - double(b.y - y) * (c.x - x)) / area;
                const double wb = (double(c.x - x) * (a.y - y) - double(c.y - y) * (a.x - x)) / area;
                const double wc = 1 - wa - wb;
                const double eps = -1e-6;
                if (wa < eps || wb < eps || wc < eps) continue;
                float in[kMaxColor];
                for (int32_t i = 0; i < values; ++i) in[i] = float(wa * a.c[i] + wb * b.c[i] + wc * c.c[i]);
                uint8_t rgb[3];
                if (s_.Color(in, rgb)) PutPixel(pixels_ + (int64_t(py) * width_ + px) * 4, rgb);
            }
        }
    }

private:
    const Shading& s_;
    const double* m_;
    uint8_t* pixels_;
    int32_t width_, height_;
    int64_t work_ = 0;  // triangles and pixel tests so far, held to kMaxShadingWork
};

void FreeForm(Bits& bits, const MeshFormat& f, MeshPainter& painter) {
    Vertex v[3];
    int32_t have = 0;
    for (int32_t count = 0; count < VPdfLimits::kMaxShadingVertices && !bits.AtEnd(); ++count) {
        uint32_t flag;
        Vertex next;
        if (!bits.Read(f.flagBits, &flag) || !painter.ReadVertex(bits, f, next)) return;
        bits.Align();
        if (flag == 0 || have < 3) {
            // A fresh triangle: this vertex and the next two (their flags are not used).
            if (have >= 3) have = 0;
            v[have++] = next;
            if (have < 3) continue;
        } else if (flag == 1) {
            v[0] = v[1];
            v[1] = v[2];
            v[2] = next;
        } else {
            v[1] = v[2];
            v[2] = next;
        }
        painter.Triangle(v[0], v[1], v[2], f.values);
    }
}

void Lattice(Bits& bits, const MeshFormat& f, MeshPainter& painter) {
    VGrowArray<Vertex> previous, current;
    if (!previous.Reserve(f.perRow) || !current.Reserve(f.perRow)) return;
    for (int32_t count = 0; count < VPdfLimits::kMaxShadingVertices && !bits.AtEnd();) {
        current.Clear();
        for (int32_t i = 0; i < f.perRow; ++i, ++count) {
            Vertex v;
            if (!painter.ReadVertex(bits, f, v)) return;
            (void)current.Push(v);
        }
        bits.Align();
        if (previous.Count() == f.perRow) {
            for (int32_t i = 0; i + 1 < f.perRow; ++i) {
                painter.Triangle(previous[i], previous[i + 1], current[i], f.values);
                painter.Triangle(previous[i + 1], current[i + 1], current[i], f.values);
            }
        }
        previous.Clear();
        (void)previous.Append(current.Data(), current.Count());
    }
}

// The 16 control points of a patch in stream order (p00 p01 p02 p03 p13 p23 p33 p32 p31 p30 p20
// p10, then for tensor patches p11 p12 p22 p21) and its four corner colours (c00 c03 c33 c30).
struct Patch {
    double x[16], y[16];
    float c[4][kMaxColor];
};

// Grid index (i along u, j along v) of each stream position.
constexpr int32_t kPatchI[16] = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3, 2, 1, 1, 1, 2, 2};
constexpr int32_t kPatchJ[16] = {0, 1, 2, 3, 3, 3, 3, 2, 1, 0, 0, 0, 1, 2, 2, 1};

float Bernstein(int32_t i, double t) {
    const double u = 1 - t;
    switch (i) {
    case 0: return float(u * u * u);
    case 1: return float(3 * t * u * u);
    case 2: return float(3 * t * t * u);
    default: return float(t * t * t);
    }
}

void DrawPatch(const Patch& p, bool tensor, const MeshFormat& f, MeshPainter& painter) {
    double gx[4][4], gy[4][4];
    for (int32_t k = 0; k < (tensor ? 16 : 12); ++k) {
        gx[kPatchI[k]][kPatchJ[k]] = p.x[k];
        gy[kPatchI[k]][kPatchJ[k]] = p.y[k];
    }
    if (!tensor) {
        // The inner points of a Coons patch as a tensor patch (ISO 32000-1 §8.7.4.5.8).
        double* g[2] = {&gx[0][0], &gy[0][0]};
        for (double* q : g) {
            auto P = [&](int32_t i, int32_t j) -> double& { return q[i * 4 + j]; };
            P(1, 1) = (-4 * P(0, 0) + 6 * (P(0, 1) + P(1, 0)) - 2 * (P(0, 3) + P(3, 0)) +
                       3 * (P(3, 1) + P(1, 3)) - P(3, 3)) /
                      9;
            P(1, 2) = (-4 * P(0, 3) + 6 * (P(0, 2) + P(1, 3)) - 2 * (P(0, 0) + P(3, 3)) +
                       3 * (P(3, 2) + P(1, 0)) - P(3, 0)) /
                      9;
            P(2, 2) = (-4 * P(3, 3) + 6 * (P(3, 2) + P(2, 3)) - 2 * (P(3, 0) + P(0, 3)) +
                       3 * (P(0, 2) + P(2, 0)) - P(0, 0)) /
                      9;
            P(2, 1) = (-4 * P(3, 0) + 6 * (P(3, 1) + P(2, 0)) - 2 * (P(3, 3) + P(0, 0)) +
                       3 * (P(0, 1) + P(2, 3)) - P(0, 3)) /
                      9;
        }
    }
    Vertex grid[kPatchSteps + 1][kPatchSteps + 1];
    for (int32_t a = 0; a <= kPatchSteps; ++a) {
        const double u = double(a) / kPatchSteps;
        for (int32_t b = 0; b <= kPatchSteps; ++b) {
            const double v = double(b) / kPatchSteps;
            double x = 0, y = 0;
            for (int32_t i = 0; i < 4; ++i)
                for (int32_t j = 0; j < 4; ++j) {
                    const double w = double(Bernstein(i, u)) * Bernstein(j, v);
                    x += w * gx[i][j];
                    y += w * gy[i][j];
                }
            Vertex& out = grid[a][b];
            out.x = float(x);
            out.y = float(y);
            // Corner colours bilinear in u and v: c00 at (0, 0), c03 at (0, 1), c33 at (1, 1), c30 at (1, 0).
            for (int32_t k = 0; k < f.values; ++k)
                out.c[k] = float((1 - u) * (1 - v) * p.c[0][k] + (1 - u) * v * p.c[1][k] + u * v * p.c[2][k] +
                                 u * (1 - v) * p.c[3][k]);
        }
    }
    for (int32_t a = 0; a < kPatchSteps; ++a)
        for (int32_t b = 0; b < kPatchSteps; ++b) {
            painter.Triangle(grid[a][b], grid[a + 1][b], grid[a + 1][b + 1], f.values);
            painter.Triangle(grid[a][b], grid[a + 1][b + 1], grid[a][b + 1], f.values);
        }
}

void Patches(Bits& bits, const MeshFormat& f, bool tensor, MeshPainter& painter) {
    Patch p{}, previous{};
    bool havePrevious = false;
    const int32_t points = tensor ? 16 : 12;
    for (int32_t count = 0; count < VPdfLimits::kMaxShadingVertices && !bits.AtEnd(); count += points) {
        uint32_t flag;
        if (!bits.Read(f.flagBits, &flag)) return;
        int32_t first = 0, firstColor = 0;
        if (flag != 0) {
            if (!havePrevious || flag > 3) return;
            // The shared edge of the previous patch becomes this one's first (ISO 32000-1 Table 85).
            static constexpr int32_t kEdge[3][4] = {{3, 4, 5, 6}, {6, 7, 8, 9}, {9, 10, 11, 0}};
            static constexpr int32_t kEdgeColor[3][2] = {{1, 2}, {2, 3}, {3, 0}};
            for (int32_t k = 0; k < 4; ++k) {
                p.x[k] = previous.x[kEdge[flag - 1][k]];
                p.y[k] = previous.y[kEdge[flag - 1][k]];
            }
            for (int32_t k = 0; k < 2; ++k)
                memcpy(p.c[k], previous.c[kEdgeColor[flag - 1][k]], sizeof p.c[k]);
            first = 4;
            firstColor = 2;
        }
        const double top = double((uint64_t(1) << f.coordinateBits) - 1);
        for (int32_t k = first; k < points; ++k) {
            uint32_t x, y;
            if (!bits.Read(f.coordinateBits, &x) || !bits.Read(f.coordinateBits, &y)) return;
            Vertex v;
            painter.Place(f.decode[0] + x * (f.decode[1] - f.decode[0]) / top,
                          f.decode[2] + y * (f.decode[3] - f.decode[2]) / top, v);
            p.x[k] = v.x;
            p.y[k] = v.y;
        }
        for (int32_t k = firstColor; k < 4; ++k)
            if (!painter.ReadColor(bits, f, p.c[k])) return;
        bits.Align();
        DrawPatch(p, tensor, f, painter);
        previous = p;
        havePrevious = true;
    }
}

}  // namespace

bool VPdfDrawShading(VPdfParser& parser, const VPdfObject* object, const float* toPage, const VPdfRect& area,
                     int32_t width, int32_t height, bool background, VPdfShadingPicture& out) {
    object = parser.Resolve(object);
    if (object == nullptr || !object->IsDictionary() || width < 1 || height < 1 ||
        int64_t(width) * height > VPdfLimits::kMaxShadingPixels || !(area.width > 0 && area.height > 0))
        return false;
    Shading s;
    if (!ReadShading(parser, *object, s)) return false;
    // Picture pixels to shading space: pixel (px, py) is the page point area.x + px * area.width /
    // width, ...; shading space maps to the page by toPage.
    double fromPage[6];
    if (!Invert(toPage, fromPage)) return false;
    const double kx = double(area.width) / width, ky = double(area.height) / height;
    VByteBuffer pixels;
    if (!pixels.Allocate(uint32_t(int64_t(width) * height * 4))) return false;
    uint8_t* p = pixels.MutableData();
    memset(p, 0, pixels.Size());

    if (s.type <= 3) {
        double fromDomain[6] = {1, 0, 0, 1, 0, 0};
        if (s.type == 1 && !Invert(s.matrix, fromDomain)) return false;
        // One-input shadings read their colours from a table over the domain.
        uint8_t table[kLookup][3];
        bool tableOk[kLookup];
        if (s.type != 1) {
            for (int32_t i = 0; i < kLookup; ++i) {
                const float t = s.domain[0] + (s.domain[1] - s.domain[0]) * float(i) / (kLookup - 1);
                tableOk[i] = s.Color(&t, table[i]);
            }
        }
        const Geometry geometry(s);
        // Each column's page x, taken once (the same sum as per pixel).
        VGrowArray<double> columnX;
        if (!columnX.Resize(width)) return false;
        for (int32_t px = 0; px < width; ++px) columnX[px] = area.x + (px + 0.5) * kx;
        const double f0 = fromPage[0], f1 = fromPage[1], f2 = fromPage[2], f3 = fromPage[3], f4 = fromPage[4],
                     f5 = fromPage[5];
        for (int32_t py = 0; py < height; ++py) {
            const double Y = area.y + (py + 0.5) * ky;
            for (int32_t px = 0; px < width; ++px) {
                const double X = columnX[px];
                const double x = X * f0 + Y * f2 + f4;
                const double y = X * f1 + Y * f3 + f5;
                uint8_t* pixel = p + (int64_t(py) * width + px) * 4;
                if (s.hasBox && !(x >= s.box[0] && x <= s.box[2] && y >= s.box[1] && y <= s.box[3])) continue;
                uint8_t rgb[3];
                bool painted = false;
                if (s.type == 1) {
                    const float in[2] = {float(x * fromDomain[0] + y * fromDomain[2] + fromDomain[4]),
                                         float(x * fromDomain[1] + y * fromDomain[3] + fromDomain[5])};
                    painted = in[0] >= s.domain[0] && in[0] <= s.domain[1] && in[1] >= s.domain[2] &&
                              in[1] <= s.domain[3] && s.Color(in, rgb);
                } else {
                    double u;
                    // A parameter that is not a number (coordinates near the float range) paints nothing.
                    if ((s.type == 2 ? AxialParameter(geometry, x, y, &u)
                                     : RadialParameter(geometry, x, y, &u)) &&
                        std::isfinite(u)) {
                        const int32_t i = int32_t(Clamp(float(u), 0, 1) * (kLookup - 1) + 0.5f);
                        if (tableOk[i]) {
                            memcpy(rgb, table[i], 3);
                            painted = true;
                        }
                    }
                }
                if (painted) PutPixel(pixel, rgb);
            }
        }
    } else {
        if (!object->IsStream()) return false;
        MeshFormat f;
        if (!ReadFormat(parser, *object, s, f)) return false;
        const VByteBuffer data = parser.LoadStreamData(*object);
        // Shading space to picture pixels.
        double toPicture[6];
        for (int32_t i = 0; i < 3; ++i) {
            toPicture[2 * i] = (toPage[2 * i] - (i == 2 ? area.x : 0)) / kx;
            toPicture[2 * i + 1] = (toPage[2 * i + 1] - (i == 2 ? area.y : 0)) / ky;
        }
        MeshPainter painter(s, toPicture, p, width, height);
        Bits bits(data.Data(), data.Size());
        if (s.type == 4) FreeForm(bits, f, painter);
        else if (s.type == 5) Lattice(bits, f, painter);
        else Patches(bits, f, s.type == 7, painter);
    }

    // The background where nothing was painted; the mean colour of what was.
    uint8_t backgroundRgb[3] = {0, 0, 0};
    const bool fillBackground = background && s.hasBackground;
    if (fillBackground) s.colors.ToRgb(s.background, backgroundRgb);
    // Sums held in registers: added up in memory, each pixel waited for the previous one's store.
    uint64_t red = 0, green = 0, blue = 0, painted = 0;
    const int64_t count = int64_t(width) * height;
    for (int64_t i = 0; i < count; ++i) {
        uint8_t* pixel = p + i * 4;
        if (pixel[3] == 0) {
            if (!fillBackground) continue;
            PutPixel(pixel, backgroundRgb);
        }
        red += pixel[0], green += pixel[1], blue += pixel[2];
        ++painted;
    }
    const uint64_t sum[3] = {red, green, blue};
    out.rgba = pixels;
    out.width = width;
    out.height = height;
    out.average = painted == 0 ? 0x000000FFu
                               : uint32_t(sum[0] / painted) << 24 | uint32_t(sum[1] / painted) << 16 |
                                     uint32_t(sum[2] / painted) << 8 | 0xFFu;
    return true;
}

// The bounds of a path's points (control points included); false for a path without any.
bool VPdfPathBounds(const VPdfPath& path, float* box) {
    bool any = false;
    auto take = [&](float x, float y) {
        if (!std::isfinite(x) || !std::isfinite(y)) return;
        if (!any) box[0] = box[2] = x, box[1] = box[3] = y;
        box[0] = std::min(box[0], x), box[2] = std::max(box[2], x);
        box[1] = std::min(box[1], y), box[3] = std::max(box[3], y);
        any = true;
    };
    for (const VPdfPathSegment& s : path.segments) {
        if (s.kind == kVPdfSegmentClose) continue;
        take(s.a, s.b);
        if (s.kind == kVPdfSegmentCurve) take(s.c, s.d), take(s.e, s.f);
        if (s.kind == kVPdfSegmentRect) take(s.a + s.c, s.b + s.d);
    }
    return any;
}

void VPdfTextRunBounds(const VPdfTextRun& run, float* box) {
    const float* g = run.glyphMatrix;
    const float em = std::fabs(run.fontSize), lead = std::max(std::fabs(run.lineHeight), em);
    if (g[0] > 0 && g[1] == 0 && g[2] == 0 && g[3] > 0 && run.turn == 0) {
        // Level text: the line box, with an em around it for accents, descenders and swashes.
        box[0] = run.x - em, box[1] = run.y - em;
        box[2] = run.x + std::fabs(run.width) + em, box[3] = run.y + lead + em;
        return;
    }
    // Turned or slanted: as far as the width and a few line heights reach from the start.
    const float reach = std::fabs(run.width) + 3 * lead + 4;
    box[0] = run.x - reach, box[1] = run.y - reach, box[2] = run.x + reach, box[3] = run.y + reach;
}

bool VPdfStrokeOutline(const VPdfPath& path, float width, VPdfPath& out) {
    out.Clear();
    out.evenOdd = false;
    out.clip = path.clip;
    const float h = width / 2;
    if (!(h > 0) || !std::isfinite(h)) return false;
    // Every piece turns the same way, so that the non-zero rule gives their union.
    auto quad = [&](float x0, float y0, float x1, float y1) {
        const float dx = x1 - x0, dy = y1 - y0, length = std::sqrt(dx * dx + dy * dy);
        if (!(length > 0) || !std::isfinite(length)) return true;
        const float nx = -dy / length * h, ny = dx / length * h;
        return out.MoveTo(x0 + nx, y0 + ny) && out.LineTo(x1 + nx, y1 + ny) && out.LineTo(x1 - nx, y1 - ny) &&
               out.LineTo(x0 - nx, y0 - ny) && out.Close();
    };
    // A round join: a 12-sided disc about the corner, turning as the pieces do.
    auto join = [&](float x, float y) {
        constexpr int32_t kSides = 12;
        if (!out.MoveTo(x + h, y)) return false;
        for (int32_t k = 1; k < kSides; ++k) {
            const double a = -2 * 3.14159265358979 * k / kSides;
            if (!out.LineTo(x + h * float(std::cos(a)), y + h * float(std::sin(a)))) return false;
        }
        return out.Close();
    };
    // The subpath being walked: its points so far (joins go at the inner ones, and at every one of a
    // closed subpath).
    float startX = 0, startY = 0, cx = 0, cy = 0;
    int32_t points = 0;
    bool ok = true;
    auto lineTo = [&](float x, float y) {
        if (x == cx && y == cy) return;
        if (points >= 2) ok = ok && join(cx, cy);
        ok = ok && quad(cx, cy, x, y);
        cx = x, cy = y;
        ++points;
    };
    auto close = [&] {
        if (points >= 2) {
            lineTo(startX, startY);
            if (points >= 3) ok = ok && join(startX, startY);
        }
        cx = startX, cy = startY;
        points = points > 0 ? 1 : 0;
    };
    for (const VPdfPathSegment& s : path.segments) {
        if (!ok) break;
        switch (s.kind) {
        case kVPdfSegmentMove:
            startX = cx = s.a, startY = cy = s.b;
            points = 1;
            break;
        case kVPdfSegmentLine:
            if (points == 0) startX = cx, startY = cy, points = 1;
            lineTo(s.a, s.b);
            break;
        case kVPdfSegmentCurve: {
            if (points == 0) startX = cx, startY = cy, points = 1;
            const float x0 = cx, y0 = cy;
            for (int32_t k = 1; k <= 16; ++k) {
                const float t = float(k) / 16, u = 1 - t;
                lineTo(u * u * u * x0 + 3 * u * u * t * s.a + 3 * u * t * t * s.c + t * t * t * s.e,
                       u * u * u * y0 + 3 * u * u * t * s.b + 3 * u * t * t * s.d + t * t * t * s.f);
            }
            break;
        }
        case kVPdfSegmentRect:
            startX = cx = s.a, startY = cy = s.b;
            points = 1;
            lineTo(s.a + s.c, s.b);
            lineTo(s.a + s.c, s.b + s.d);
            lineTo(s.a, s.b + s.d);
            close();
            break;
        case kVPdfSegmentClose: close(); break;
        default: break;
        }
    }
    return ok && out.segments.Count() > 0;
}

bool VPdfAddShadedPath(VPdfParser& parser, VPdfPage& page, const VPdfObject* shading, const float* toPage,
                       const VPdfPath* shape, int32_t clip, bool background, uint8_t alpha) {
    // The area: the shape's bounds, or the page, within every enclosing region's bounds.
    float box[4] = {0, 0, page.width, page.height};
    float bounds[4];
    if (shape != nullptr) {
        if (!VPdfPathBounds(*shape, bounds)) return false;
        box[0] = std::max(box[0], bounds[0]), box[1] = std::max(box[1], bounds[1]);
        box[2] = std::min(box[2], bounds[2]), box[3] = std::min(box[3], bounds[3]);
    }
    for (int32_t at = clip; at >= 0 && at < page.clips.Count();
         at = page.clips[at].clip < at ? page.clips[at].clip : -1) {
        if (page.clips[at].textFirst >= 0) continue;                // glyphs: the shape gives the bounds
        if (!VPdfPathBounds(page.clips[at], bounds)) return false;  // an empty region shows nothing
        box[0] = std::max(box[0], bounds[0]), box[1] = std::max(box[1], bounds[1]);
        box[2] = std::min(box[2], bounds[2]), box[3] = std::min(box[3], bounds[3]);
    }
    // Whole points, so that the picture's pixels fall on the page's.
    const VPdfRect area{std::floor(box[0]), std::floor(box[1]), std::ceil(box[2]) - std::floor(box[0]),
                        std::ceil(box[3]) - std::floor(box[1])};
    if (!(area.width >= 1 && area.height >= 1)) return false;
    double scale = 2;
    const double pixels = double(area.width) * area.height * scale * scale;
    if (pixels > double(VPdfLimits::kMaxShadingPixels))
        scale *= std::sqrt(double(VPdfLimits::kMaxShadingPixels) / pixels);
    const int32_t width = std::max(1, int32_t(area.width * scale)),
                  height = std::max(1, int32_t(area.height * scale));
    if (int64_t(width) * height > VPdfLimits::kMaxShadingPixels) return false;
    const int64_t bytes = int64_t(width) * height * 4;
    if (parser.imageBudget != nullptr && !parser.imageBudget->Fits(bytes)) {
        ++parser.imageBudget->declined;
        return false;
    }
    VPdfShadingPicture picture;
    if (!VPdfDrawShading(parser, shading, toPage, area, width, height, background, picture)) return false;
    if (alpha != 255) {
        uint8_t* p = picture.rgba.MutableData();
        if (p == nullptr) return false;
        for (uint32_t i = 3; i < picture.rgba.Size(); i += 4) p[i] = uint8_t((p[i] * alpha + 127) / 255);
    }
    VPdfPath path;
    if (shape != nullptr) {
        if (!path.Assign(*shape)) return false;
    } else if (!path.AddRect(area.x, area.y, area.width, area.height)) {
        return false;
    }
    path.fill = true;
    path.stroke = false;
    path.clip = clip;
    path.fillColor = picture.average;
    path.fillPixels = picture.rgba;
    path.fillPixelWidth = picture.width;
    path.fillPixelHeight = picture.height;
    path.fillBox = area;
    (void)VPdfShadingGradient(parser, shading, toPage, area, background, alpha, path.gradient);
    if (!page.AddPath(path)) return false;
    if (parser.imageBudget != nullptr) parser.imageBudget->used += bytes;
    return true;
}
