// Page rendering into RGBA pixels and PNG (see VPdfRasterRenderer.h for the pixel rules).
//
// Order of drawing: paths (fill, then stroke), images, text runs, annotations; then the theme
// filter over the whole canvas and the final rotation and resampling. Positions are integers
// after rounding (the integer part of value + 0.5); there is no sub-pixel coverage. Allocation
// failures inside (edge lists, crossing buffers, decoded JPEG pixels) skip the affected path,
// glyph or image and the page goes on.
#include "File/Document/VPdfFile/VPdfRasterRenderer.h"

#include "Base/Container/VGrowArray.h"
#include "Base/Memory/VMemory.h"
#include "Base/Platform/VCpu.h"
#include "Base/Thread/VThread.h"
#include "File/Document/VPdfFile/VPdfBitmapFontTables.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfGlyphRun.h"
#include "File/Document/VPdfFile/VPdfRasterClip.h"
#include "File/Document/VPdfFile/VPdfTrueType.h"
#include "File/Image/VPngFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Sets bytes bytes from block on to 255 (white paper). A large canvas is fresh memory whose first
// touch costs more than the writing (the kernel clears each page first, a 2 MiB one when the
// heap backs the block with huge pages), so its parts are filled on several threads at once, cut
// at 2 MiB boundaries so that no such page is first touched by two threads.
void FillWhite(uint8_t* block, int64_t bytes) {
    constexpr int64_t kPartBytes = int64_t(2) << 20;
    constexpr int32_t kMostParts = 8;
    struct Part {
        uint8_t* from;
        int64_t bytes;
        static int64_t Main(void* argument) {
            const auto* part = static_cast<const Part*>(argument);
            if (part->bytes > 0) std::memset(part->from, 255, size_t(part->bytes));
            return 0;
        }
    };
    const int32_t parts = int32_t(std::clamp<int64_t>((bytes + kPartBytes / 2) / kPartBytes, 1,
                                                      std::min(kMostParts, VCpuUsableCount())));
    // The boundary nearest to an even share, kept in order.
    int64_t cuts[kMostParts + 1] = {0};
    for (int32_t i = 1; i < parts; ++i) {
        const uintptr_t even = uintptr_t(block) + uintptr_t(bytes * i / parts);
        const uintptr_t at = (even + uintptr_t(kPartBytes / 2)) & ~uintptr_t(kPartBytes - 1);
        cuts[i] = std::clamp<int64_t>(int64_t(at - uintptr_t(block)), cuts[i - 1], bytes);
    }
    cuts[parts] = bytes;
    Part jobs[kMostParts];
    uint32_t threads[kMostParts];
    bool started[kMostParts] = {};
    for (int32_t i = 0; i < parts; ++i) jobs[i] = {block + cuts[i], cuts[i + 1] - cuts[i]};
    for (int32_t i = 1; i < parts; ++i) started[i] = VThread::Start(Part::Main, &jobs[i], &threads[i]);
    Part::Main(&jobs[0]);
    for (int32_t i = 1; i < parts; ++i) {
        if (started[i]) (void)VThread::Join(threads[i], -1);
        else Part::Main(&jobs[i]);
    }
}

// The integer part of v, held inside +-2^28 (and 0 for NaN): coordinates from damaged files stay
// far from the int32 range, so sums of a few of them (x + w, C + 1 + A) cannot overflow. No sane
// page comes near the bound, which lies 32768 canvas sides away from the canvas.
constexpr float kCoordinateBound = 268435456.0f;
int32_t IntPart(float v) {
    if (!(v == v)) return 0;
    if (v > kCoordinateBound) return int32_t(kCoordinateBound);
    if (v < -kCoordinateBound) return -int32_t(kCoordinateBound);
    return int32_t(v);
}
int32_t Rounded(float v) { return IntPart(v + 0.5f); }

uint8_t Blend(uint32_t fresh, uint32_t old, uint32_t alpha) {
    return uint8_t((fresh * alpha + old * (255 - alpha)) / 255);
}

// Pixel writes over [x0, x1) of one row (already clipped).
void BlendSpan(uint8_t* row, int32_t x0, int32_t x1, uint32_t color) {
    const uint32_t alpha = color & 0xFF;
    if (alpha == 0 || x0 >= x1) return;
    const uint8_t r = uint8_t(color >> 24), g = uint8_t(color >> 16), b = uint8_t(color >> 8);
    uint8_t* p = row + 4 * int64_t(x0);
    uint8_t* end = row + 4 * int64_t(x1);
    if (alpha == 255) {
        const uint8_t pixel[4] = {r, g, b, 255};
        uint32_t word;
        memcpy(&word, pixel, 4);
        for (; p < end; p += 4) memcpy(p, &word, 4);
        return;
    }
    for (; p < end; p += 4) {
        p[0] = Blend(r, p[0], alpha);
        p[1] = Blend(g, p[1], alpha);
        p[2] = Blend(b, p[2], alpha);
        p[3] = 255;
    }
}

struct Edge {
    float x0, y0, x1, y1;
};

// The edge list of one path or glyph: starts at 32, doubles, takes no edge once the capacity has
// reached VPdfLimits::kMaxRasterEdges; an allocation failure marks the list failed (the shape is skipped).
struct EdgeList {
    VGrowArray<Edge> edges;
    bool failed = false;

    void Reset() {
        edges.Clear();
        failed = false;
    }
    void Add(float x0, float y0, float x1, float y1) {
        if (failed || y0 == y1) return;
        if (edges.Count() == edges.Capacity()) {
            const int32_t capacity = edges.Capacity();
            if (capacity >= VPdfLimits::kMaxRasterEdges) return;
            const int32_t wanted =
                capacity < VPdfLimits::kFirstRasterEdges ? VPdfLimits::kFirstRasterEdges : capacity * 2;
            if (!edges.Reserve(wanted)) {
                failed = true;
                return;
            }
        }
        (void)edges.Push(Edge{x0, y0, x1, y1});
    }
};

struct Crossing {
    float x;
    int32_t winding;  // +1 for an edge going down the canvas, -1 going up
};

// Scanline fill of the edges by the even-odd or the non-zero winding rule: each row sampled at its
// centre, crossings sorted, spans inside the path written from rounded(first) up to
// rounded(second).
void FillEvenOdd(uint8_t* canvas, int32_t width, int32_t height, const EdgeList& list, uint32_t color,
                 bool evenOdd = true) {
    const int32_t count = list.edges.Count();
    if (list.failed || count < 2 || (color & 0xFF) == 0) return;
    const Edge* edges = list.edges.Data();
    float minY = edges[0].y0, maxY = edges[0].y0;
    for (int32_t i = 0; i < count; ++i) {
        minY = std::min(minY, std::min(edges[i].y0, edges[i].y1));
        maxY = std::max(maxY, std::max(edges[i].y0, edges[i].y1));
    }
    Crossing fixed[VPdfLimits::kRasterFixedCrossings];
    Crossing* crossings = fixed;
    Crossing* heap = nullptr;
    if (count > VPdfLimits::kRasterFixedCrossings) {
        heap = static_cast<Crossing*>(VMalloc(uint64_t(count) * sizeof(Crossing)));
        if (heap == nullptr) return;
        crossings = heap;
    }
    const int32_t top = std::max(0, IntPart(minY));
    const int32_t bottom = std::min(height, IntPart(maxY + 1));
    for (int32_t py = top; py < bottom; ++py) {
        const float yc = float(py) + 0.5f;
        int32_t n = 0;
        for (int32_t i = 0; i < count; ++i) {
            const Edge& e = edges[i];
            if ((e.y0 <= yc && yc < e.y1) || (e.y1 <= yc && yc < e.y0))
                crossings[n++] =
                    Crossing{e.x0 + (yc - e.y0) / (e.y1 - e.y0) * (e.x1 - e.x0), e.y1 > e.y0 ? 1 : -1};
        }
        if (n < 2) continue;
        if (n <= 16) {
            for (int32_t i = 1; i < n; ++i) {
                const Crossing v = crossings[i];
                int32_t j = i;
                while (j > 0 && crossings[j - 1].x > v.x) {
                    crossings[j] = crossings[j - 1];
                    --j;
                }
                crossings[j] = v;
            }
        } else {
            std::sort(crossings, crossings + n,
                      [](const Crossing& a, const Crossing& b) { return a.x < b.x; });
        }
        uint8_t* row = canvas + int64_t(py) * width * 4;
        if (evenOdd) {
            for (int32_t i = 0; i + 1 < n; i += 2)
                BlendSpan(row, std::max(0, Rounded(crossings[i].x)),
                          std::min(width, Rounded(crossings[i + 1].x)), color);
            continue;
        }
        // Non-zero: one span from where the winding leaves 0 to where it comes back.
        int32_t winding = 0;
        float from = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t before = winding;
            winding += crossings[i].winding;
            if (before == 0 && winding != 0) from = crossings[i].x;
            else if (before != 0 && winding == 0)
                BlendSpan(row, std::max(0, Rounded(from)), std::min(width, Rounded(crossings[i].x)), color);
        }
    }
    VFree(heap);
}

// The canvas point of a page point.
struct Mapper {
    float sx, sy;
    float X(float x) const { return sx * x; }
    float Y(float y) const { return sy * y; }
};

float Cubic(float t, float p0, float p1, float p2, float p3) {
    const float u = 1 - t;
    return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3;
}

void FillPath(uint8_t* canvas, int32_t width, int32_t height, const VPdfPath& path, Mapper m,
              EdgeList& list) {
    list.Reset();
    float cx = 0, cy = 0, startX = 0, startY = 0;
    bool open = false;
    auto closeSubpath = [&] {
        if (open) list.Add(cx, cy, startX, startY);
    };
    for (const VPdfPathSegment& s : path.segments) {
        switch (s.kind) {
        case kVPdfSegmentMove:
            closeSubpath();
            startX = cx = m.X(s.a);
            startY = cy = m.Y(s.b);
            open = true;
            break;
        case kVPdfSegmentLine: {
            const float x = m.X(s.a), y = m.Y(s.b);
            list.Add(cx, cy, x, y);
            cx = x;
            cy = y;
            break;
        }
        case kVPdfSegmentCurve: {
            const float x1 = m.X(s.a), y1 = m.Y(s.b), x2 = m.X(s.c), y2 = m.Y(s.d), x3 = m.X(s.e),
                        y3 = m.Y(s.f);
            const float x0 = cx, y0 = cy;
            for (int32_t k = 1; k <= 8; ++k) {
                const float t = float(k) / 8;
                const float x = Cubic(t, x0, x1, x2, x3), y = Cubic(t, y0, y1, y2, y3);
                list.Add(cx, cy, x, y);
                cx = x;
                cy = y;
            }
            break;
        }
        case kVPdfSegmentRect:
            closeSubpath();
            open = false;
            VPdfFillRect(canvas, width, height, Rounded(m.X(s.a)), Rounded(m.Y(s.b)), Rounded(m.X(s.c)),
                         Rounded(m.Y(s.d)), path.fillColor);
            break;
        case kVPdfSegmentClose:
            closeSubpath();
            cx = startX;
            cy = startY;
            open = false;
            break;
        default: break;
        }
    }
    closeSubpath();
    FillEvenOdd(canvas, width, height, list, path.fillColor, path.evenOdd);
}

void StrokePath(uint8_t* canvas, int32_t width, int32_t height, const VPdfPath& path, Mapper m, int32_t pen) {
    int32_t cx = 0, cy = 0, startX = 0, startY = 0;
    const uint32_t color = path.strokeColor;
    for (const VPdfPathSegment& s : path.segments) {
        switch (s.kind) {
        case kVPdfSegmentMove:
            startX = cx = Rounded(m.X(s.a));
            startY = cy = Rounded(m.Y(s.b));
            break;
        case kVPdfSegmentLine: {
            const int32_t x = Rounded(m.X(s.a)), y = Rounded(m.Y(s.b));
            VPdfDrawLine(canvas, width, height, cx, cy, x, y, pen, color);
            cx = x;
            cy = y;
            break;
        }
        case kVPdfSegmentCurve: {
            const float x0 = float(cx), y0 = float(cy);
            const float x1 = m.X(s.a), y1 = m.Y(s.b), x2 = m.X(s.c), y2 = m.Y(s.d), x3 = m.X(s.e),
                        y3 = m.Y(s.f);
            for (int32_t k = 1; k <= 8; ++k) {
                const float t = float(k) / 8;
                const int32_t x = Rounded(Cubic(t, x0, x1, x2, x3)), y = Rounded(Cubic(t, y0, y1, y2, y3));
                VPdfDrawLine(canvas, width, height, cx, cy, x, y, pen, color);
                cx = x;
                cy = y;
            }
            break;
        }
        case kVPdfSegmentRect: {
            const int32_t x = Rounded(m.X(s.a)), y = Rounded(m.Y(s.b));
            const int32_t right = x + Rounded(m.X(s.c)), bottom = y + Rounded(m.Y(s.d));
            VPdfDrawLine(canvas, width, height, x, y, right, y, pen, color);
            VPdfDrawLine(canvas, width, height, right, y, right, bottom, pen, color);
            VPdfDrawLine(canvas, width, height, right, bottom, x, bottom, pen, color);
            VPdfDrawLine(canvas, width, height, x, bottom, x, y, pen, color);
            break;
        }
        case kVPdfSegmentClose:
            VPdfDrawLine(canvas, width, height, cx, cy, startX, startY, pen, color);
            cx = startX;
            cy = startY;
            break;
        default: break;
        }
    }
}

// Rounds half away from zero.
int32_t RoundAway(float v) { return v < 0 ? -Rounded(-v) : Rounded(v); }

// A picture with /Interpolate drawn larger than its pixels: each canvas pixel takes the bilinear
// mix of the four source pixels about its centre's place in the picture (edges held), its colours
// weighted by their opacity.
void DrawImageSmooth(uint8_t* canvas, int32_t width, const uint8_t* source, int32_t pw, int32_t ph,
                     int64_t ix, int64_t iy, int64_t iw, int64_t ih, int64_t left, int64_t top, int64_t right,
                     int64_t bottom) {
    auto place = [](int64_t p, int64_t origin, int64_t drawn, int32_t pixels, int32_t* at, int32_t* next,
                    float* share) {
        const double u = (double(p - origin) + 0.5) * pixels / double(drawn) - 0.5;
        const double base = std::floor(u);
        *share = float(u - base);
        *at = int32_t(std::clamp<double>(base, 0, pixels - 1));
        *next = int32_t(std::clamp<double>(base + 1, 0, pixels - 1));
    };
    for (int64_t py = top; py < bottom; ++py) {
        int32_t y0, y1;
        float fy;
        place(py, iy, ih, ph, &y0, &y1, &fy);
        const uint8_t* row0 = source + int64_t(y0) * pw * 4;
        const uint8_t* row1 = source + int64_t(y1) * pw * 4;
        uint8_t* out = canvas + (py * width + left) * 4;
        for (int64_t px = left; px < right; ++px, out += 4) {
            int32_t x0, x1;
            float fx;
            place(px, ix, iw, pw, &x0, &x1, &fx);
            const uint8_t* corner[4] = {row0 + x0 * 4, row0 + x1 * 4, row1 + x0 * 4, row1 + x1 * 4};
            const float weight[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
            float alpha = 0, colour[3] = {0, 0, 0};
            for (int32_t k = 0; k < 4; ++k) {
                const float w = weight[k] * corner[k][3];
                alpha += w;
                for (int32_t c = 0; c < 3; ++c) colour[c] += w * corner[k][c];
            }
            const uint32_t a = uint32_t(std::clamp(alpha + 0.5f, 0.0f, 255.0f));
            if (a == 0) continue;
            for (int32_t c = 0; c < 3; ++c) {
                const auto value = uint8_t(std::clamp(colour[c] / alpha + 0.5f, 0.0f, 255.0f));
                out[c] = a == 255 ? value : Blend(value, out[c], a);
            }
            out[3] = 255;
        }
    }
}

// The picture drawn at iw x ih reads source column (px - ix) * pw / iw and row (py - iy) * ph / ih.
// A picture kept as JPEG bytes is decoded through the document's cache, which remembers its
// pixels within the room the image budget leaves. Drawn at most half its pixel size, it is decoded
// reduced in the DCT domain (each pixel near the mean of those it covers) and read by the same
// formula; drawn smaller but not that small, it is decoded to the iw x ih pixels the drawing reads
// (fewer in a side where it is not smaller), each then read once, so the drawing stays the one the
// whole picture gives.
void DrawImage(uint8_t* canvas, int32_t width, int32_t height, const VPdfImage& image, Mapper m,
               VPdfPixelCache& cache, int64_t room) {
    const float X = m.X(image.x), Y = m.Y(image.y), w = m.X(image.width), h = m.Y(image.height);
    const float bound = 1073741824.0f;
    if (!(std::fabs(X) <= bound && std::fabs(Y) <= bound && w >= 0 && w <= bound && h >= 0 && h <= bound))
        return;
    const int64_t ix = RoundAway(X), iy = RoundAway(Y), iw = Rounded(w), ih = Rounded(h);
    if (iw <= 0 || ih <= 0) return;
    const int64_t left = std::max<int64_t>(ix, 0), right = std::min<int64_t>(ix + iw, width);
    const int64_t top = std::max<int64_t>(iy, 0), bottom = std::min<int64_t>(iy + ih, height);
    if (left >= right || top >= bottom) return;
    VByteBuffer pixels;
    int32_t pw = image.pixelWidth, ph = image.pixelHeight;
    if (image.pixels.IsEmpty()) {
        if (pw <= 0 || ph <= 0 || !cache.Pixels(image, room, int32_t(iw), int32_t(ih), pixels, &pw, &ph))
            return;
    } else {
        pixels = image.pixels;
    }
    if (pw <= 0 || ph <= 0 || int64_t(pixels.Size()) < int64_t(pw) * ph * 4) return;
    if (image.interpolate && (iw > pw || ih > ph))
        return DrawImageSmooth(canvas, width, pixels.Data(), pw, ph, ix, iy, iw, ih, left, top, right,
                               bottom);
    int32_t* columns = static_cast<int32_t*>(VMalloc(uint64_t(right - left) * sizeof(int32_t)));
    if (columns == nullptr) return;
    for (int64_t px = left; px < right; ++px)
        columns[px - left] = int32_t(std::clamp<int64_t>((px - ix) * pw / iw, 0, pw - 1));
    const uint8_t* source = pixels.Data();
    for (int64_t py = top; py < bottom; ++py) {
        const int64_t sourceRow = std::clamp<int64_t>((py - iy) * ph / ih, 0, ph - 1);
        const uint8_t* in = source + sourceRow * pw * 4;
        uint8_t* out = canvas + (py * width + left) * 4;
        for (int64_t px = left; px < right; ++px, out += 4) {
            const uint8_t* s = in + int64_t(columns[px - left]) * 4;
            const uint32_t alpha = s[3];
            if (alpha == 0) continue;
            if (alpha == 255) {
                out[0] = s[0];
                out[1] = s[1];
                out[2] = s[2];
            } else {
                out[0] = Blend(s[0], out[0], alpha);
                out[1] = Blend(s[1], out[1], alpha);
                out[2] = Blend(s[2], out[2], alpha);
            }
            out[3] = 255;
        }
    }
    VFree(columns);
}

// The next code point of UTF-8 text as the renderers walk it: a lead byte 110xxxxx with one byte
// left takes 2 bytes, 1110xxxx with two left 3, 0xF0 or above with three left 4; otherwise the
// single byte is the code point.
uint32_t NextCodePoint(const uint8_t* text, int32_t length, int32_t* at) {
    const int32_t i = *at;
    const uint32_t c = text[i];
    const int32_t left = length - i - 1;
    if ((c & 0xE0) == 0xC0 && left >= 1) {
        *at = i + 2;
        return ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
    }
    if ((c & 0xF0) == 0xE0 && left >= 2) {
        *at = i + 3;
        return ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
    }
    if (c >= 0xF0 && left >= 3) {
        *at = i + 4;
        return ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
               (text[i + 3] & 0x3F);
    }
    *at = i + 1;
    return c;
}

// What one rendering remembers of an embedded font: its tables, found once, and the glyph and
// advance of the code points drawn so far. Answers exactly what VPdfTrueTypeGlyphOutline would.
class FontCache {
public:
    FontCache() = default;
    ~FontCache() { VFree(slots_); }
    FontCache(const FontCache&) = delete;
    FontCache& operator=(const FontCache&) = delete;

    // False when the program is not a usable TrueType font (every outline call would fail).
    bool Open(const VByteBuffer& program) {
        program_ = program;  // keeps the bytes alive while the face points into them
        usable_ = face_.Open(program_.Data(), program_.Size());
        return usable_;
    }
    bool Usable() const { return usable_; }

    // The outline and advance of one code point (advance 0.6 em unless the font gives one).
    bool Outline(uint32_t code, VPdfPath& path, float* advance) {
        path.Clear();
        path.stroke = false;
        path.fill = true;
        *advance = 0.6f;
        if (!usable_) return false;
        uint32_t glyph;
        if (!Lookup(code, &glyph, advance)) {
            glyph = face_.GlyphIndex(code);
            *advance = face_.Advance(glyph, 0.6f);
            Remember(code, glyph, *advance);
        }
        return face_.DecodeGlyph(glyph, path);
    }

private:
    struct Slot {
        uint32_t code;  // code point + 1; 0 marks a free slot
        uint32_t glyph;
        float advance;
    };
    static constexpr uint32_t kSlots = 1024;  // a power of two; full tables stop remembering

    bool Lookup(uint32_t code, uint32_t* glyph, float* advance) const {
        if (slots_ == nullptr) return false;
        for (uint32_t i = Hash(code), probes = 0; probes < kSlots; i = (i + 1) & (kSlots - 1), ++probes) {
            if (slots_[i].code == 0) return false;
            if (slots_[i].code == code + 1) {
                *glyph = slots_[i].glyph;
                *advance = slots_[i].advance;
                return true;
            }
        }
        return false;
    }
    void Remember(uint32_t code, uint32_t glyph, float advance) {
        if (code == 0xFFFFFFFFu || used_ >= kSlots / 2) return;
        if (slots_ == nullptr) {
            slots_ = static_cast<Slot*>(VCalloc(kSlots, sizeof(Slot)));
            if (slots_ == nullptr) return;
        }
        uint32_t i = Hash(code);
        while (slots_[i].code != 0) i = (i + 1) & (kSlots - 1);
        slots_[i] = Slot{code + 1, glyph, advance};
        ++used_;
    }
    static uint32_t Hash(uint32_t code) { return (code * 2654435761u) >> 22; }

    VByteBuffer program_;
    VPdfTrueTypeFace face_;
    bool usable_ = false;
    Slot* slots_ = nullptr;
    uint32_t used_ = 0;
};

// Per rendering: the font record each run's font name resolves to, and one FontCache per record
// used, so that the subset-prefix search and the table lookups happen once per font.
class RunFonts {
public:
    explicit RunFonts(const VPdfFile& document) : document_(document) {}
    ~RunFonts() {
        for (int32_t i = 0; i < caches_.Count(); ++i) VDelete(caches_[i].cache);
    }
    RunFonts(const RunFonts&) = delete;
    RunFonts& operator=(const RunFonts&) = delete;

    // The record index VPdfFindEmbeddedFont gives for name.
    int32_t Find(const VString& name) {
        for (int32_t i = 0; i < names_.Count(); ++i)
            if (VString::Equals(names_[i].name, name)) return names_[i].index;
        const int32_t index = VPdfFindEmbeddedFont(document_.fonts.begin(), document_.fonts.Count(), name);
        Named* slot = names_.Emplace();
        if (slot) {
            slot->name = name;
            slot->index = index;
        }
        return index;
    }
    // The cache of record index; null without memory (the caller then uses the plain outline call).
    FontCache* Cache(int32_t index) {
        for (int32_t i = 0; i < caches_.Count(); ++i)
            if (caches_[i].index == index) return caches_[i].cache;
        FontCache* cache = VNew<FontCache>();
        if (cache == nullptr) return nullptr;
        Cached* slot = caches_.Emplace();
        if (slot == nullptr) {
            VDelete(cache);
            return nullptr;
        }
        slot->index = index;
        slot->cache = cache;
        (void)cache->Open(document_.fonts[index].fontProgram);
        return cache;
    }

private:
    struct Named {
        VString name;
        int32_t index = -1;
    };
    struct Cached {
        int32_t index = -1;
        FontCache* cache = nullptr;
    };
    const VPdfFile& document_;
    VGrowArray<Named> names_;
    VGrowArray<Cached> caches_;
};

// Draws a run's characters as filled glyph outlines with their edges also stroked one pixel wide.
// True when a glyph (or a space) was drawn, so that the bitmap font is not needed.
bool DrawGlyphRun(uint8_t* canvas, int32_t width, int32_t height, const VPdfTextRun& run, int32_t x,
                  int32_t y, int32_t size, const VByteBuffer& program, FontCache* cache, EdgeList& list) {
    const float baseline = 0.85f * float(size) + float(y);
    const float scale = float(size);
    float pen = float(x);
    bool drawn = false;
    const uint8_t* text = reinterpret_cast<const uint8_t*>(run.text.Data());
    const int32_t length = run.text.Length();
    VPdfPath glyph;
    for (int32_t at = 0; at < length;) {
        const uint32_t code = NextCodePoint(text, length, &at);
        float advance = 0.6f;
        bool decoded = false;
        if (!program.IsEmpty())
            decoded = cache ? cache->Outline(code, glyph, &advance)
                            : VPdfTrueTypeGlyphOutline(program, code, glyph, &advance);
        if (decoded && glyph.segments.Count() > 0) {
            list.Reset();
            float cx = 0, cy = 0, startX = 0, startY = 0;
            auto edgeTo = [&](float nx, float ny) {
                list.Add(cx, cy, nx, ny);
                VPdfDrawLine(canvas, width, height, Rounded(cx), Rounded(cy), Rounded(nx), Rounded(ny), 1,
                             run.color);
                cx = nx;
                cy = ny;
            };
            for (const VPdfPathSegment& s : glyph.segments) {
                switch (s.kind) {
                case kVPdfSegmentMove:
                    startX = cx = scale * s.a + pen;
                    startY = cy = baseline - scale * s.b;
                    break;
                case kVPdfSegmentLine: edgeTo(scale * s.a + pen, baseline - scale * s.b); break;
                case kVPdfSegmentCurve: {
                    const float x0 = cx, y0 = cy;
                    const float x1 = scale * s.a + pen, y1 = baseline - scale * s.b;
                    const float x2 = scale * s.c + pen, y2 = baseline - scale * s.d;
                    const float x3 = scale * s.e + pen, y3 = baseline - scale * s.f;
                    for (int32_t k = 1; k <= 6; ++k) {
                        const float t = float(k) / 6;
                        edgeTo(Cubic(t, x0, x1, x2, x3), Cubic(t, y0, y1, y2, y3));
                    }
                    break;
                }
                case kVPdfSegmentClose: edgeTo(startX, startY); break;
                default: break;
                }
            }
            FillEvenOdd(canvas, width, height, list, run.color);
            drawn = true;
        } else if (code == 32) {
            drawn = true;
        }
        pen += advance * scale;
    }
    return drawn;
}

// Glyphs are filled with anti-aliased edges under the nonzero winding rule (TrueType and Type 1
// contours overlap): each pixel row is sampled on kGlyphSubRows lines, and along each line the
// covered stretch adds its exact horizontal share to the pixels it touches.
constexpr int32_t kGlyphSubRows = 5;

struct WindingEdge {
    float x0, y0, x1, y1;  // y0 < y1, pixels
    int32_t winding;       // +1 downwards in the outline's order, -1 upwards
};

class GlyphFiller {
public:
    // Starts a glyph; the outline's points go through Point in pixels.
    void Begin() {
        edges_.Clear();
        open_ = false;
    }
    void MoveTo(float x, float y) {
        CloseFigure();
        startX_ = curX_ = x;
        startY_ = curY_ = y;
        open_ = true;
    }
    void LineTo(float x, float y) {
        AddEdge(curX_, curY_, x, y);
        curX_ = x;
        curY_ = y;
    }
    void CurveTo(float x1, float y1, float x2, float y2, float x3, float y3) {
        // Pieces of about two pixels, at least two and at most 24.
        const float length = std::fabs(x1 - curX_) + std::fabs(y1 - curY_) + std::fabs(x2 - x1) +
                             std::fabs(y2 - y1) + std::fabs(x3 - x2) + std::fabs(y3 - y2);
        const int32_t pieces = std::clamp(int32_t(length / 2), 2, 24);
        const float x0 = curX_, y0 = curY_;
        for (int32_t k = 1; k <= pieces; ++k) {
            const float t = float(k) / float(pieces);
            LineTo(Cubic(t, x0, x1, x2, x3), Cubic(t, y0, y1, y2, y3));
        }
    }
    void CloseFigure() {
        if (open_ && (curX_ != startX_ || curY_ != startY_)) LineTo(startX_, startY_);
        open_ = false;
    }
    // Fills what was gathered in color (its alpha scaled by the coverage).
    void Fill(uint8_t* canvas, int32_t width, int32_t height, uint32_t color) {
        CloseFigure();
        if (edges_.IsEmpty() || (color & 0xFF) == 0) return;
        float top = edges_[0].y0, bottom = edges_[0].y1, left = edges_[0].x0, right = edges_[0].x0;
        for (int32_t i = 0; i < edges_.Count(); ++i) {
            const WindingEdge& e = edges_[i];
            top = std::min(top, e.y0);
            bottom = std::max(bottom, e.y1);
            left = std::min({left, e.x0, e.x1});
            right = std::max({right, e.x0, e.x1});
        }
        const int32_t rowFrom = std::max(0, int32_t(std::floor(top)));
        const int32_t rowTo = std::min(height, int32_t(std::ceil(bottom)));
        const int32_t colFrom = std::max(0, int32_t(std::floor(left)));
        const int32_t colTo = std::min(width, int32_t(std::ceil(right)) + 1);
        if (rowFrom >= rowTo || colFrom >= colTo) return;
        const int32_t span = colTo - colFrom;
        if (!coverage_.Reserve(span + 1)) return;
        coverage_.Clear();
        for (int32_t i = 0; i <= span; ++i) (void)coverage_.Push(0.0f);
        float* cover = coverage_.Data();
        const float share = 1.0f / kGlyphSubRows;
        for (int32_t row = rowFrom; row < rowTo; ++row) {
            bool touched = false;
            for (int32_t sub = 0; sub < kGlyphSubRows; ++sub) {
                const float y = float(row) + (float(sub) + 0.5f) * share;
                crossings_.Clear();
                for (int32_t i = 0; i < edges_.Count(); ++i) {
                    const WindingEdge& e = edges_[i];
                    if (y < e.y0 || y >= e.y1) continue;
                    const float x = e.x0 + (y - e.y0) * (e.x1 - e.x0) / (e.y1 - e.y0);
                    if (!crossings_.Push(Crossing{x, e.winding})) return;
                }
                if (crossings_.Count() < 2) continue;
                std::sort(crossings_.Data(), crossings_.Data() + crossings_.Count(),
                          [](const Crossing& a, const Crossing& b) { return a.x < b.x; });
                int32_t winding = 0;
                for (int32_t i = 0; i + 1 < crossings_.Count(); ++i) {
                    winding += crossings_[i].winding;
                    if (winding == 0) continue;
                    AddSpan(cover, colFrom, colTo, crossings_[i].x, crossings_[i + 1].x, share);
                    touched = true;
                }
            }
            if (!touched) continue;
            uint8_t* line = canvas + int64_t(row) * width * 4;
            const uint32_t alpha = color & 0xFF;
            for (int32_t i = 0; i < span; ++i) {
                const float c = std::min(cover[i], 1.0f);
                cover[i] = 0;
                if (c <= 0.002f) continue;
                const uint32_t a = uint32_t(float(alpha) * c + 0.5f);
                if (a > 0) BlendSpan(line, colFrom + i, colFrom + i + 1, (color & 0xFFFFFF00u) | a);
            }
        }
    }

private:
    struct Crossing {
        float x;
        int32_t winding;
    };
    void AddEdge(float x0, float y0, float x1, float y1) {
        if (y0 == y1 || !std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
            return;
        if (edges_.Count() >= VPdfLimits::kMaxRasterEdges) return;
        if (y0 < y1) (void)edges_.Push(WindingEdge{x0, y0, x1, y1, 1});
        else (void)edges_.Push(WindingEdge{x1, y1, x0, y0, -1});
    }
    // Adds share times the covered part of each pixel between a and b (pixels colFrom .. colTo).
    static void AddSpan(float* cover, int32_t colFrom, int32_t colTo, float a, float b, float share) {
        a = std::clamp(a, float(colFrom), float(colTo));
        b = std::clamp(b, float(colFrom), float(colTo));
        if (b <= a) return;
        const int32_t first = int32_t(a), last = int32_t(b);
        if (first == last) {
            cover[first - colFrom] += (b - a) * share;
            return;
        }
        cover[first - colFrom] += (float(first + 1) - a) * share;
        for (int32_t i = first + 1; i < last; ++i) cover[i - colFrom] += share;
        if (last < colTo) cover[last - colFrom] += (b - float(last)) * share;
    }

    VGrowArray<WindingEdge> edges_;
    VGrowArray<Crossing> crossings_;
    VGrowArray<float> coverage_;
    float startX_ = 0, startY_ = 0, curX_ = 0, curY_ = 0;
    bool open_ = false;
};

// Draws a run from its recorded glyphs in the document's font. False when the run has none that
// can be drawn so (it is then drawn as before).
bool DrawRecordedGlyphs(uint8_t* canvas, int32_t width, int32_t height, const VPdfPage& page,
                        const VPdfTextRun& run, const Mapper& m, VPdfGlyphSource& source,
                        VGrowArray<VPdfPlacedGlyph>& placed, GlyphFiller& filler) {
    VPdfGlyphRunTrailer t;
    if (!source.Begin(page, run, placed, &t)) return false;
    if ((run.color & 0xFF) == 0) return true;
    const float* g = run.glyphMatrix;
    const float k = t.size;
    const VPdfFontData* font = source.CurrentFont();
    for (int32_t i = 0; i < placed.Count(); ++i) {
        const VPdfPlacedGlyph& glyph = placed[i];
        const VPdfPath* outline = source.Outline(glyph.code, nullptr);
        // A coloured Type 3 glyph's paints in their own colours (at the text's opacity).
        int32_t paintCount = 0;
        const VPdfType3Glyphs::Paint* paints =
            font != nullptr && font->type3.present ? font->type3.Paints(glyph.code, &paintCount) : nullptr;
        if (outline == nullptr && paintCount == 0) continue;
        // Page position of the glyph's origin, and the em square's axes in page units.
        const float ox = t.startX + glyph.x * g[0] + glyph.y * g[2];
        const float oy = t.baseline + glyph.x * g[1] + glyph.y * g[3];
        const float ax = k * t.scale * g[0], ay = k * t.scale * g[1];
        const float bx = -k * g[2], by = -k * g[3];
        auto px = [&](float u, float v) { return m.X(ox + u * ax + v * bx); };
        auto py = [&](float u, float v) { return m.Y(oy + u * ay + v * by); };
        auto fill = [&](const VPdfPath& path, uint32_t color) {
            filler.Begin();
            for (const VPdfPathSegment& s : path.segments) {
                switch (s.kind) {
                case kVPdfSegmentMove: filler.MoveTo(px(s.a, s.b), py(s.a, s.b)); break;
                case kVPdfSegmentLine: filler.LineTo(px(s.a, s.b), py(s.a, s.b)); break;
                case kVPdfSegmentCurve:
                    filler.CurveTo(px(s.a, s.b), py(s.a, s.b), px(s.c, s.d), py(s.c, s.d), px(s.e, s.f),
                                   py(s.e, s.f));
                    break;
                case kVPdfSegmentClose: filler.CloseFigure(); break;
                default: break;
                }
            }
            filler.Fill(canvas, width, height, color);
        };
        if (outline != nullptr) fill(*outline, run.color);
        for (int32_t p = 0; p < paintCount; ++p)
            fill(paints[p].outline, (paints[p].color & ~0xFFu) | (run.color & 0xFF));
    }
    return true;
}

// Draws text runs: from their recorded glyphs, else from the font program, else in the bitmap font.
struct RunPainter {
    const VPdfFile& document;
    const VPdfPage& page;
    int32_t width, height;
    Mapper m;
    VPdfGlyphSource& glyphSource;
    VGrowArray<VPdfPlacedGlyph>& placed;
    GlyphFiller& filler;
    RunFonts& runFonts;
    EdgeList& edges;

    void Draw(uint8_t* canvas, const VPdfTextRun& run) {
        if (DrawRecordedGlyphs(canvas, width, height, page, run, m, glyphSource, placed, filler)) return;
        const int32_t X = Rounded(m.X(run.x)), Y = Rounded(m.Y(run.y)), size = Rounded(m.Y(run.fontSize));
        const int32_t f = runFonts.Find(run.fontName);
        if (f >= 0 && size > 5 && !run.text.IsEmpty() &&
            DrawGlyphRun(canvas, width, height, run, X, Y, size, document.fonts[f].fontProgram,
                         runFonts.Cache(f), edges))
            return;
        VPdfDrawTextRun(canvas, width, height, X, Y, Rounded(m.X(run.width)), size, run.text.Data(),
                        run.text.Length(), run.color);
    }

    // The glyphs of runs [first, first + count) as clip coverage: drawn in opaque black on a white
    // scratch canvas, the pixels they darken marked 255 (a clip set by text, whatever the runs' own
    // colour, invisible ones included).
    static bool Coverage(void* context, int32_t first, int32_t count, uint8_t* coverage) {
        RunPainter& self = *static_cast<RunPainter*>(context);
        const int64_t pixels = int64_t(self.width) * self.height;
        VGrowArray<uint8_t> scratch;
        if (pixels * 4 > 0x7FFFFFFF || !scratch.Resize(int32_t(pixels * 4))) return false;
        memset(scratch.Data(), 255, size_t(pixels * 4));
        for (int32_t i = first; i < first + count; ++i) {
            const VPdfTextRun* run = self.page.textRuns.At(i);
            if (run == nullptr) continue;
            VPdfTextRun black = *run;
            black.color = 0x000000FF;
            self.Draw(scratch.Data(), black);
        }
        for (int64_t i = 0; i < pixels; ++i) coverage[i] = scratch[int32_t(i * 4)] < 128 ? 255 : 0;
        return true;
    }
};

// The canvas box [left, right) x [top, bottom) that holds every pixel a drawing of the item can
// write, with a margin for rounding and pens: what clipping keeps and puts back.
struct Box {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
};
int64_t Clamped(float v) { return int64_t(std::clamp(v, -1e9f, 1e9f)); }
Box PathBox(const VPdfPath& path, Mapper m, int32_t pen) {
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool first = true;
    auto take = [&](float x, float y) {
        if (!(x == x) || !(y == y)) return;
        if (first) minX = maxX = x, minY = maxY = y;
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
        first = false;
    };
    for (const VPdfPathSegment& s : path.segments) {
        if (s.kind == kVPdfSegmentClose) continue;
        take(m.X(s.a), m.Y(s.b));
        if (s.kind == kVPdfSegmentCurve) {
            take(m.X(s.c), m.Y(s.d));
            take(m.X(s.e), m.Y(s.f));
        } else if (s.kind == kVPdfSegmentRect) {
            take(m.X(s.a + s.c), m.Y(s.b + s.d));
        }
    }
    const float margin = float(pen) + 2;
    return Box{Clamped(minX - margin), Clamped(minY - margin), Clamped(maxX + margin + 1),
               Clamped(maxY + margin + 1)};
}
Box ImageBox(const VPdfImage& image, Mapper m) {
    return Box{Clamped(m.X(image.x) - 2), Clamped(m.Y(image.y) - 2), Clamped(m.X(image.x + image.width) + 3),
               Clamped(m.Y(image.y + image.height) + 3)};
}
// Around the run's start, as far as its width and a few line heights reach in any direction: turned
// and slanted runs draw on every side of it.
Box RunBox(const VPdfTextRun& run, Mapper m) {
    const float reach =
        std::fabs(run.width) + 3 * std::max(std::fabs(run.lineHeight), std::fabs(run.fontSize)) + 4;
    const float rx = m.X(reach), ry = m.Y(reach);
    return Box{Clamped(m.X(run.x) - rx), Clamped(m.Y(run.y) - ry), Clamped(m.X(run.x) + rx),
               Clamped(m.Y(run.y) + ry)};
}

// Draws an item in a blend mode (ISO 32000-1 §11.3.5): the item is drawn twice on scratch
// canvases, over black and over white, which gives its colour c and coverage a at each pixel of its
// box; the canvas then takes (1 - a) * backdrop + a * B(backdrop, c). Items in the normal mode are
// drawn straight on the canvas, and so is a blended one when the scratch canvases cannot be had.
class BlendLayer {
public:
    BlendLayer(int32_t width, int32_t height) : width_(width), height_(height) {}

    // With an opacity below 255 the item is drawn whole first and then laid on at that opacity (a
    // translucent stroke whose pen squares overlap shows once, not darker where they pile up).
    template <class DrawItem>
    void Draw(uint8_t* canvas, const Box& box, int32_t mode, DrawItem draw, int32_t opacity = 255) {
        if (((mode <= kVPdfBlendNormal || mode >= kVPdfBlendCount) && opacity >= 255) || !Scratch()) {
            draw(canvas);
            return;
        }
        Covered(box, draw, opacity, [&](int64_t at, const uint8_t* c, int32_t a) {
            uint8_t* out = canvas + at;
            uint8_t blended[3];
            VPdfBlendColors(mode, out, c, blended);
            for (int32_t k = 0; k < 3; ++k)
                out[k] = uint8_t((out[k] * (255 - a) + blended[k] * a + 127) / 255);
            out[3] = 255;
        });
    }

    // The item in any mode onto a layer's two canvases (what it draws over black and over white):
    // composited by the general rule over a backdrop that has opacity of its own (ISO 32000-1
    // §11.3.6), so that an item in a blend mode over nothing shows its own colour. False when the
    // scratch canvases cannot be had (nothing drawn).
    template <class DrawItem>
    bool DrawPair(uint8_t* darkTarget, uint8_t* lightTarget, const Box& box, int32_t mode, DrawItem draw,
                  int32_t opacity = 255) {
        if (!Scratch()) return false;
        Covered(box, draw, opacity, [&](int64_t at, const uint8_t* c, int32_t a) {
            BlendOntoPair(darkTarget + at, lightTarget + at, c, a, mode);
        });
        return true;
    }

    // The share of a pixel of a layer left uncovered (0 .. 255) from its two canvases: over black a
    // channel shows c * a, over white c * a + 255 * (1 - a).
    static int32_t Uncovered(const uint8_t* d, const uint8_t* l) {
        return std::clamp((int32_t(l[0]) + l[1] + l[2] - d[0] - d[1] - d[2] + 1) / 3, 0, 255);
    }
    // Colour cs at opacity as (0 .. 255) over the pixel of a layer's two canvases in a blend mode:
    // ar = ab + as - ab * as, cr = (1 - as / ar) * cb + as / ar * ((1 - ab) * cs + ab * B(cb, cs)).
    static void BlendOntoPair(uint8_t* d, uint8_t* l, const uint8_t* cs, int32_t as, int32_t mode) {
        const int32_t ab = 255 - Uncovered(d, l);
        const float Ab = float(ab) / 255, As = float(as) / 255, Ar = Ab + As - Ab * As;
        if (!(Ar > 0)) return;
        uint8_t cb[3], blended[3];
        for (int32_t k = 0; k < 3; ++k)
            cb[k] = ab > 0 ? uint8_t(std::min(255, (d[k] * 255 + ab / 2) / ab)) : 0;
        VPdfBlendColors(mode, cb, cs, blended);
        for (int32_t k = 0; k < 3; ++k) {
            const float mixed = (1 - Ab) * cs[k] + Ab * blended[k];
            const float cr = (1 - As / Ar) * cb[k] + As / Ar * mixed;
            d[k] = uint8_t(std::clamp(cr * Ar + 0.5f, 0.0f, 255.0f));
            l[k] = uint8_t(std::clamp(cr * Ar + 255 * (1 - Ar) + 0.5f, 0.0f, 255.0f));
        }
        d[3] = l[3] = 255;
    }

private:
    // Draws the item over black and over white within the box and hands each pixel it covers to
    // take(byte offset, colour, coverage 1 .. 255 times opacity / 255).
    template <class DrawItem, class Take>
    void Covered(const Box& box, DrawItem& draw, int32_t opacity, const Take& take) {
        int32_t left, top, right, bottom;
        if (!Clear(box, &left, &top, &right, &bottom)) return;
        draw(dark_.Data());
        draw(light_.Data());
        for (int32_t y = top; y < bottom; ++y) {
            const int64_t row = (int64_t(y) * width_ + left) * 4;
            const uint8_t* d = dark_.Data() + row;
            const uint8_t* l = light_.Data() + row;
            for (int32_t x = left; x < right; ++x, d += 4, l += 4) {
                const int32_t a = 255 - Uncovered(d, l);
                if (a == 0) continue;
                uint8_t c[3];
                for (int32_t k = 0; k < 3; ++k) c[k] = uint8_t(std::min(255, (d[k] * 255 + a / 2) / a));
                const int32_t shown = opacity >= 255 ? a : (a * opacity + 127) / 255;
                if (shown > 0) take(row + int64_t(x - left) * 4, c, shown);
            }
        }
    }
    bool Scratch() {
        const int64_t bytes = int64_t(width_) * height_ * 4;
        return bytes <= 0x7FFFFFFF &&
               (dark_.Count() == bytes || (dark_.Resize(int32_t(bytes)) && light_.Resize(int32_t(bytes))));
    }
    // Black and white scratch over the box (clamped to the canvas); false when it is empty.
    bool Clear(const Box& box, int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) {
        *left = int32_t(std::clamp<int64_t>(box.left, 0, width_));
        *right = int32_t(std::clamp<int64_t>(box.right, 0, width_));
        *top = int32_t(std::clamp<int64_t>(box.top, 0, height_));
        *bottom = int32_t(std::clamp<int64_t>(box.bottom, 0, height_));
        if (*left >= *right || *top >= *bottom) return false;
        for (int32_t y = *top; y < *bottom; ++y) {
            uint8_t* d = dark_.Data() + (int64_t(y) * width_ + *left) * 4;
            uint8_t* l = light_.Data() + (int64_t(y) * width_ + *left) * 4;
            for (int32_t x = *left; x < *right; ++x, d += 4, l += 4) {
                d[0] = d[1] = d[2] = 0;
                l[0] = l[1] = l[2] = 255;
                d[3] = l[3] = 255;
            }
        }
        return true;
    }

    int32_t width_, height_;
    VGrowArray<uint8_t> dark_, light_;
};

// The page's transparency groups (ISO 32000-1 §11.4) drawn as layers. Like a blended item, a
// group's items are drawn on two scratch canvases, one black and one white over the group's box,
// which gives the group's colour and coverage at each pixel; that layer is then composited over
// what lies under it with the group's opacity, blend mode and soft mask. A group that changes
// nothing in compositing (opacity 1, Normal, no mask, not isolated) is drawn straight on what
// lies under it. Items and groups in a layer are composited onto both of its canvases by the
// general rule (BlendLayer::BlendOntoPair). A layer starts transparent, as an isolated group does;
// a group that is not isolated but needs a layer is drawn so too (its blend modes then see only
// the group, not the backdrop), and a knockout group as an ordinary one. Groups past
// kMaxGroupDepth levels, or when the scratch canvases cannot be had, are drawn straight.
class GroupLayers {
public:
    // What a drawing goes onto: the page canvas, or the two canvases of a layer.
    struct Targets {
        uint8_t* canvas[2] = {nullptr, nullptr};
        int32_t count = 1;
        bool layer = false;
    };

    GroupLayers(const VPdfPage& page, int32_t width, int32_t height, float sx, float sy)
        : page_(page), width_(width), height_(height), sx_(sx), sy_(sy) {}

    // Which group each item is drawn in (its innermost), from the groups' ranges. False when there
    // are none or no memory: the items are then drawn one by one.
    bool Prepare() {
        const int32_t groups = page_.groups.Count();
        if (groups == 0 || !drawn_.Resize(groups) || !owner_[0].Resize(page_.paths.Count()) ||
            !owner_[1].Resize(page_.images.Count()) || !owner_[2].Resize(page_.textRuns.Count()))
            return false;
        for (int32_t k = 0; k < 3; ++k)
            for (int32_t i = 0; i < owner_[k].Count(); ++i) owner_[k][i] = -1;
        for (int32_t g = 0; g < groups; ++g) {
            drawn_[g] = 0;
            for (int32_t k = 0; k < 3; ++k) {
                int32_t first, end;
                Range(g, k, &first, &end);
                for (int32_t i = first; i < end; ++i) owner_[k][i] = g;
            }
        }
        return true;
    }

    // Items [first, end) of kind k (0 paths, 1 images, 2 text runs) of group g, -1 the page.
    void Range(int32_t g, int32_t k, int32_t* first, int32_t* end) const {
        const int32_t count = owner_[k].Count();
        const VPdfGroup* group = page_.groups.At(g);
        if (group == nullptr) {
            *first = 0, *end = count;
            return;
        }
        int32_t a, b;
        group->Range(k, &a, &b);
        *first = std::clamp(a, 0, count);
        *end = std::clamp(b, *first, count);
    }
    // The group directly within scope that item i of kind k lies in; scope itself when the item
    // is drawn in scope, -2 when it lies in no group within scope.
    int32_t ChildOf(int32_t scope, int32_t k, int32_t i) const {
        int32_t g = owner_[k][i];
        for (int32_t steps = 0; g >= 0 && g != scope && steps <= VPdfLimits::kGroupsMax; ++steps) {
            const int32_t parent = page_.groups[g].parent;
            if (parent == scope) return g;
            g = parent >= 0 && parent < g ? parent : -1;
        }
        return g == scope ? scope : -2;
    }
    bool TakeDrawn(int32_t g) {
        if (drawn_[g] != 0) return false;
        drawn_[g] = 1;
        return true;
    }
    // Whether the group must be drawn as a layer.
    bool NeedsLayer(const VPdfGroup& group) const {
        return group.alpha != 255 || (group.blend > kVPdfBlendNormal && group.blend < kVPdfBlendCount) ||
               !group.maskValues.IsEmpty() || group.isolated;
    }

    // A cleared layer for nesting level depth over box (clamped to the canvas); false when it
    // cannot be had.
    bool Open(int32_t depth, int64_t box[4], Targets* out) {
        if (depth < 0 || depth >= VPdfLimits::kMaxGroupDepth) return false;
        const int64_t bytes = int64_t(width_) * height_ * 4;
        VGrowArray<uint8_t>& dark = layers_[depth][0];
        VGrowArray<uint8_t>& light = layers_[depth][1];
        if (bytes > 0x7FFFFFFF ||
            (dark.Count() != bytes && (!dark.Resize(int32_t(bytes)) || !light.Resize(int32_t(bytes)))))
            return false;
        box[0] = std::clamp<int64_t>(box[0], 0, width_), box[2] = std::clamp<int64_t>(box[2], 0, width_);
        box[1] = std::clamp<int64_t>(box[1], 0, height_), box[3] = std::clamp<int64_t>(box[3], 0, height_);
        for (int64_t y = box[1]; y < box[3]; ++y) {
            const int64_t row = (y * width_ + box[0]) * 4, n = (box[2] - box[0]) * 4;
            if (n <= 0) break;
            memset(dark.Data() + row, 0, size_t(n));
            memset(light.Data() + row, 255, size_t(n));
        }
        out->canvas[0] = dark.Data();
        out->canvas[1] = light.Data();
        out->count = 2;
        out->layer = true;
        return true;
    }

    // Composites the layer of level depth over box onto the targets: each pixel's colour c and
    // coverage a from the two canvases, a times the group's opacity and mask, then
    // (1 - a) * backdrop + a * B(backdrop, c).
    void Composite(int32_t depth, const int64_t box[4], const VPdfGroup& group, const Targets& targets) {
        const uint8_t* dark = layers_[depth][0].Data();
        const uint8_t* light = layers_[depth][1].Data();
        const int32_t mode = group.blend;
        for (int64_t y = box[1]; y < box[3]; ++y) {
            for (int64_t x = box[0]; x < box[2]; ++x) {
                const int64_t at = (y * width_ + x) * 4;
                const uint8_t* d = dark + at;
                const uint8_t* l = light + at;
                const int32_t uncovered = BlendLayer::Uncovered(d, l);
                if (uncovered == 255) continue;
                const int32_t a = 255 - uncovered;
                uint8_t c[3];
                for (int32_t k = 0; k < 3; ++k) c[k] = uint8_t(std::min(255, (d[k] * 255 + a / 2) / a));
                int32_t shown = a * group.alpha;  // 0 .. 255^2
                if (!group.maskValues.IsEmpty())
                    shown = shown * group.MaskAt((float(x) + 0.5f) / sx_, (float(y) + 0.5f) / sy_) / 255;
                shown = (shown + 127) / 255;
                if (shown == 0) continue;
                if (targets.count == 2) {
                    BlendLayer::BlendOntoPair(targets.canvas[0] + at, targets.canvas[1] + at, c, shown,
                                              group.blend);
                    continue;
                }
                for (int32_t t = 0; t < targets.count; ++t) {
                    uint8_t* out = targets.canvas[t] + at;
                    uint8_t blended[3];
                    VPdfBlendColors(mode, out, c, blended);
                    for (int32_t k = 0; k < 3; ++k)
                        out[k] = uint8_t((out[k] * (255 - shown) + blended[k] * shown + 127) / 255);
                    out[3] = 255;
                }
            }
        }
    }

private:
    const VPdfPage& page_;
    int32_t width_, height_;
    float sx_, sy_;
    VGrowArray<uint8_t> drawn_;
    VGrowArray<int32_t> owner_[3];
    VGrowArray<uint8_t> layers_[VPdfLimits::kMaxGroupDepth][2];
};

}  // namespace

void VPdfBlendPixel(uint8_t* canvas, int32_t width, int32_t height, int32_t x, int32_t y, uint32_t color) {
    if (canvas == nullptr || x < 0 || y < 0 || x >= width || y >= height) return;
    BlendSpan(canvas + (int64_t(y) * width) * 4, x, x + 1, color);
}

void VPdfFillRect(uint8_t* canvas, int32_t width, int32_t height, int32_t x, int32_t y, int32_t w, int32_t h,
                  uint32_t color) {
    if (canvas == nullptr || w <= 0 || h <= 0) return;
    const int32_t x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int32_t x1 = int32_t(std::min<int64_t>(width, int64_t(x) + w));
    const int32_t y1 = int32_t(std::min<int64_t>(height, int64_t(y) + h));
    for (int32_t py = y0; py < y1; ++py) BlendSpan(canvas + int64_t(py) * width * 4, x0, x1, color);
}

void VPdfDrawLine(uint8_t* canvas, int32_t width, int32_t height, int32_t x0, int32_t y0, int32_t x1,
                  int32_t y1, int32_t thickness, uint32_t color) {
    if (canvas == nullptr || (color & 0xFF) == 0) return;
    const int64_t dx = std::llabs(int64_t(x1) - x0), dy = -std::llabs(int64_t(y1) - y0);
    const int32_t stepX = x0 < x1 ? 1 : -1, stepY = y0 < y1 ? 1 : -1;
    int64_t error = dx + dy;
    int32_t x = x0, y = y0;
    for (int32_t points = 0; points < VPdfLimits::kMaxRasterLinePoints; ++points) {
        if (thickness >= 2)
            VPdfFillRect(canvas, width, height, x - thickness / 2, y - thickness / 2, thickness, thickness,
                         color);
        else VPdfBlendPixel(canvas, width, height, x, y, color);
        if (x == x1 && y == y1) break;
        const int64_t twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x += stepX;
        }
        if (twice <= dx) {
            error += dx;
            y += stepY;
        }
    }
}

void VPdfDrawTextRun(uint8_t* canvas, int32_t width, int32_t height, int32_t x, int32_t y, int32_t runWidth,
                     int32_t fontSize, const char* text, int32_t length, uint32_t color) {
    if (canvas == nullptr || text == nullptr || length <= 0 || fontSize <= 0) return;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    int64_t cells = 0;
    for (int32_t i = 0; i < length;) {
        const uint8_t c = bytes[i];
        if (c < 0x80) {
            ++cells;
            ++i;
        } else {
            cells += 2;
            i += (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        }
    }
    const int32_t s = std::max(fontSize, 6);
    const float rowStep = std::max(1.0f, float(s) * 0.125f);
    const float cell = runWidth > 4 ? float(runWidth) / float(cells) : float(s) * 0.56f;
    const float advance = std::max(4.0f, cell);
    const int32_t dotWidth = std::max(1, IntPart(advance / 6 + 0.8f));
    const int32_t dotHeight = std::max(1, IntPart(rowStep + 0.8f));
    float pen = float(x);
    for (int32_t i = 0; i < length;) {
        const uint8_t c = bytes[i];
        if (c < 0x80) {
            if (c >= kVPdfBitmapFontFirst && c <= kVPdfBitmapFontLast) {
                const uint8_t* rows = kVPdfBitmapFont[c - kVPdfBitmapFontFirst];
                for (int32_t j = 0; j < 7; ++j) {
                    if (rows[j] == 0) continue;
                    for (int32_t k = 0; k < 5; ++k)
                        if (rows[j] & (1 << (4 - k)))
                            VPdfFillRect(canvas, width, height, IntPart(advance / 5.6f * float(k) + pen),
                                         y + IntPart(float(j) * rowStep), dotWidth, dotHeight, color);
                }
            }
            pen += advance;
            ++i;
            continue;
        }
        const int32_t left = length - i - 1;
        int32_t sequence = 1;
        if ((c & 0xE0) == 0xC0 && left >= 1) sequence = 2;
        else if ((c & 0xF0) == 0xE0 && left >= 2) sequence = 3;
        else if (left >= 3) sequence = 4;
        const uint8_t last = bytes[i + sequence - 1];
        i += sequence;
        const int32_t A = IntPart(2 * advance * 0.86f), B = IntPart(float(s) * 0.86f);
        if (A > 3 && B > 3) {
            const int32_t C = IntPart(pen), E = y + 1, H = y + B, T = s < 18 ? 1 : 2;
            VPdfDrawLine(canvas, width, height, C + 1, E + B / 6, C + 1 + A, E + B / 6, T, color);
            VPdfDrawLine(canvas, width, height, C + 1 + A / 8, E + B / 2, C + 1 + A - A / 8, E + B / 2, T,
                         color);
            VPdfDrawLine(canvas, width, height, C + 1 + A / 2, E, C + 1 + A / 2, H + 1, T, color);
            if (last & 1) VPdfDrawLine(canvas, width, height, C + 1, H, C + 1 + A, H, T, color);
            if (last & 2)
                VPdfDrawLine(canvas, width, height, C + 1 + A / 5, E + B / 5, C + 1 + A / 5, H, T, color);
            if (last & 4)
                VPdfDrawLine(canvas, width, height, C + 1 + 4 * A / 5, E + B / 5, C + 1 + 4 * A / 5, H, T,
                             color);
            if (last & 8)
                VPdfDrawLine(canvas, width, height, C + 1 + A / 2, E + B / 2, C + 1 + A, H + 1, T, color);
        }
        pen += 2 * advance;
    }
}

void VPdfApplyThemeRgba(uint8_t* pixels, int64_t count, int32_t theme) {
    if (pixels == nullptr || count <= 0 || theme < 1 || theme > 3) return;
    // One table per channel: the filter is a fixed map of each byte value.
    uint8_t table[3][256];
    for (uint32_t v = 0; v < 256; ++v) {
        if (theme == kVPdfThemeNight) {
            table[0][v] = uint8_t(26 + (255 - v) * 212 / 255);
            table[1][v] = uint8_t(29 + (255 - v) * 212 / 255);
            table[2][v] = uint8_t(36 + (255 - v) * 212 / 255);
        } else if (theme == kVPdfThemeSepia) {
            table[0][v] = uint8_t(v * 251 / 255);
            table[1][v] = uint8_t(v * 240 / 255);
            table[2][v] = uint8_t(v * 217 / 255);
        } else {
            table[0][v] = uint8_t(v * 204 / 255);
            table[1][v] = uint8_t(v * 232 / 255);
            table[2][v] = uint8_t(v * 207 / 255);
        }
    }
    for (int64_t i = 0; i < count; ++i, pixels += 4) {
        pixels[0] = table[0][pixels[0]];
        pixels[1] = table[1][pixels[1]];
        pixels[2] = table[2][pixels[2]];
    }
}

bool VPdfRotateScaleRgba(const VByteBuffer& canvas, int32_t canvasWidth, int32_t canvasHeight,
                         int32_t rotation, int32_t width, int32_t height, VByteBuffer& out) {
    const int32_t q = ((rotation % 360) + 360) % 360;
    if (canvasWidth <= 0 || canvasHeight <= 0 || width <= 0 || height <= 0 ||
        int64_t(canvas.Size()) < int64_t(canvasWidth) * canvasHeight * 4)
        return false;
    if (q == 0 && canvasWidth == width && canvasHeight == height) {
        out = canvas;
        return true;
    }
    const int64_t bytes = int64_t(width) * height * 4;
    if (bytes > int64_t(VByteBuffer::kMaxSize)) return false;
    VByteBuffer result;
    if (!result.Allocate(uint32_t(bytes))) return false;
    const int64_t W = canvasWidth, H = canvasHeight;
    auto clampX = [&](int64_t v) { return std::clamp<int64_t>(v, 0, W - 1); };
    auto clampY = [&](int64_t v) { return std::clamp<int64_t>(v, 0, H - 1); };
    const uint32_t* source = reinterpret_cast<const uint32_t*>(canvas.Data());
    uint32_t* target = reinterpret_cast<uint32_t*>(result.MutableData());
    for (int64_t i = 0; i < height; ++i) {
        uint32_t* row = target + i * width;
        for (int64_t j = 0; j < width; ++j) {
            int64_t sx, sy;
            switch (q) {
            case 90:
                sx = W * i / height;
                sy = H * (width - 1 - j) / width;
                break;
            case 180:
                sx = W * (width - 1 - j) / width;
                sy = H * (height - 1 - i) / height;
                break;
            case 270:
                sx = W * (height - 1 - i) / height;
                sy = H * j / width;
                break;
            default:
                sx = W * j / width;
                sy = H * i / height;
                break;
            }
            row[j] = source[clampY(sy) * W + clampX(sx)];
        }
    }
    out = result;
    return true;
}

bool VPdfFile::RenderPageRgba(int32_t pageIndex, int32_t width, int32_t height, int32_t extraRotation,
                              int32_t theme, VByteBuffer& outPixels) const {
    const VPdfPage* page = GetPage(pageIndex);
    if (page == nullptr || width < 1 || height < 1 || width > VPdfLimits::kMaxRasterSide ||
        height > VPdfLimits::kMaxRasterSide)
        return false;
    const int32_t r = ((int32_t((int64_t(extraRotation) + page->rotation) % 360)) + 360) % 360;
    const bool turned = r == 90 || r == 270;
    const int32_t Wc = turned ? height : width;
    const int32_t Hc = turned ? width : height;
    const int64_t bytes = int64_t(Wc) * Hc * 4;
    if (bytes - 1 > 0x7FFFFFEF) return false;
    VByteBuffer canvasBuffer;
    if (!canvasBuffer.Allocate(uint32_t(bytes))) return false;
    uint8_t* canvas = canvasBuffer.MutableData();
    FillWhite(canvas, bytes);

    const Mapper m{page->width > 1 ? float(Wc) / page->width : 1.0f,
                   page->height > 1 ? float(Hc) / page->height : 1.0f};
    EdgeList edges;
    RunFonts runFonts(*this);
    VPdfGlyphSource glyphSource(*this);
    VGrowArray<VPdfPlacedGlyph> placed;
    GlyphFiller filler;
    const int64_t room = imageBudget.limit - imageBudget.used;
    BlendLayer blending(Wc, Hc);
    // The page's content, then the annotations' and widgets' appearances over it, each with its own
    // clipping regions and glyphs.
    const auto drawItems = [&](const VPdfPage& items) {
        RunPainter text{*this, items, Wc, Hc, m, glyphSource, placed, filler, runFonts, edges};
        VPdfRasterClip clipping(items, Wc, Hc, m.sx, m.sy);
        clipping.SetTextPainter(RunPainter::Coverage, &text);
        GroupLayers groups(items, Wc, Hc, m.sx, m.sy);
        const bool grouped = groups.Prepare();
        // What an item paints (paint onto one canvas) in its mode onto the targets, kept within its
        // region (and, with a shape, the shape's inside): straight onto each target in the Normal
        // mode; blended onto the page canvas, or by the general rule onto a layer's two canvases.
        // With an opacity, paint draws opaque and the result is laid on at that opacity.
        const auto emit = [&](const GroupLayers::Targets& targets, const Box& box, int32_t clip,
                              const VPdfPath* shape, int32_t mode, const auto& paint, int32_t opacity = 255) {
            const bool clipped = clip >= 0 || shape != nullptr;
            const auto clippedPaint = [&](uint8_t* target) {
                if (clipped && !clipping.Begin(target, clip, box.left, box.top, box.right, box.bottom, shape))
                    return;
                paint(target);
                if (clipped) clipping.End(target);
            };
            const bool blended = (mode > kVPdfBlendNormal && mode < kVPdfBlendCount) || opacity < 255;
            if (blended && targets.count == 2 &&
                blending.DrawPair(targets.canvas[0], targets.canvas[1], box, mode, clippedPaint, opacity))
                return;
            if (blended && targets.count == 1) {
                if (clipped &&
                    !clipping.Begin(targets.canvas[0], clip, box.left, box.top, box.right, box.bottom, shape))
                    return;
                blending.Draw(targets.canvas[0], box, mode, paint, opacity);
                if (clipped) clipping.End(targets.canvas[0]);
                return;
            }
            for (int32_t t = 0; t < targets.count; ++t) clippedPaint(targets.canvas[t]);
        };
        const auto drawPath = [&](const GroupLayers::Targets& targets, const VPdfPath& path) {
            const int32_t pen = std::max(1, Rounded((m.sx + m.sy) / 2 * path.lineWidth));
            const Box box = PathBox(path, m, pen);
            if (path.fill && !path.fillPixels.IsEmpty()) {
                // A fill drawn from a picture: the picture, kept where the path's inside covers it.
                VPdfImage picture;
                picture.x = path.fillBox.x;
                picture.y = path.fillBox.y;
                picture.width = path.fillBox.width;
                picture.height = path.fillBox.height;
                picture.pixelWidth = path.fillPixelWidth;
                picture.pixelHeight = path.fillPixelHeight;
                picture.pixels = path.fillPixels;
                emit(targets, box, path.clip, &path, path.blend,
                     [&](uint8_t* target) { DrawImage(target, Wc, Hc, picture, m, pixelCache, room); });
                if (!path.stroke) return;
            }
            // A translucent stroke of a wide pen is drawn opaque and laid on at its opacity, as one
            // shape (ISO 32000-1 §11.7.4.4: a stroke is one object, whatever the pen does).
            const int32_t strokeAlpha = int32_t(path.strokeColor & 0xFF);
            if (path.stroke && pen >= 2 && strokeAlpha != 0 && strokeAlpha != 255) {
                if (path.fill && path.fillPixels.IsEmpty())
                    emit(targets, box, path.clip, nullptr, path.blend,
                         [&](uint8_t* target) { FillPath(target, Wc, Hc, path, m, edges); });
                VPdfPath opaque;
                opaque.strokeColor = path.strokeColor | 0xFF;
                opaque.lineWidth = path.lineWidth;
                opaque.dashOn = path.dashOn;
                opaque.dashOff = path.dashOff;
                if (opaque.segments.AssignExact(path.segments))
                    emit(
                        targets, box, path.clip, nullptr, path.blend,
                        [&](uint8_t* target) { StrokePath(target, Wc, Hc, opaque, m, pen); }, strokeAlpha);
                return;
            }
            emit(targets, box, path.clip, nullptr, path.blend, [&](uint8_t* target) {
                if (path.fill && path.fillPixels.IsEmpty()) FillPath(target, Wc, Hc, path, m, edges);
                if (path.stroke) StrokePath(target, Wc, Hc, path, m, pen);
            });
        };
        const auto drawImage = [&](const GroupLayers::Targets& targets, const VPdfImage& image) {
            emit(targets, ImageBox(image, m), image.clip, nullptr, image.blend,
                 [&](uint8_t* target) { DrawImage(target, Wc, Hc, image, m, pixelCache, room); });
        };
        const auto drawRun = [&](const GroupLayers::Targets& targets, const VPdfTextRun& run) {
            if (run.clip >= 0 && (run.color & 0xFF) == 0) return;
            emit(targets, RunBox(run, m), run.clip, nullptr, kVPdfBlendNormal,
                 [&](uint8_t* target) { text.Draw(target, run); });
        };
        // Blend modes see the page as a group that starts transparent (the page group, ISO 32000-1
        // §11.4.7): where a page uses them, it is drawn as a layer whose white canvas is the page
        // and whose black one is kept alongside (an appearance's, from the page drawn under it).
        GroupLayers::Targets base;
        base.canvas[0] = canvas;
        VGrowArray<uint8_t> shadow;
        if (items.UsesBlendModes() && bytes <= 0x7FFFFFFF && shadow.Resize(int32_t(bytes))) {
            if (&items != page) memcpy(shadow.Data(), canvas, size_t(bytes));
            for (int64_t i = 3; i < bytes; i += 4) shadow[int32_t(i)] = 255;
            base.canvas[0] = shadow.Data();
            base.canvas[1] = canvas;
            base.count = 2;
            base.layer = true;
        }
        // Item i of kind k onto the targets.
        const auto drawItem = [&](const GroupLayers::Targets& targets, int32_t k, int32_t i) {
            if (k == 0) drawPath(targets, items.paths[i]);
            else if (k == 1) drawImage(targets, items.images[i]);
            else drawRun(targets, items.textRuns[i]);
        };
        if (!grouped) {
            VPdfPaintWalk walk(items);
            int32_t kind, index;
            while (walk.Next(&kind, &index)) drawItem(base, kind, index);
            return;
        }
        // The items of scope (a group, -1 the page) onto the targets in the order they were
        // painted, each group within it drawn whole where its first item comes.
        const auto drawScope = [&](auto& self, int32_t scope, const GroupLayers::Targets& targets,
                                   int32_t depth) -> void {
            const auto drawGroup = [&](int32_t g) {
                const VPdfGroup& group = items.groups[g];
                GroupLayers::Targets layer;
                int64_t box[4] = {0, 0, 0, 0};
                if (groups.NeedsLayer(group)) {
                    // The box of every item the group holds.
                    bool any = false;
                    const auto take = [&](const Box& b) {
                        if (!any) box[0] = b.left, box[1] = b.top, box[2] = b.right, box[3] = b.bottom;
                        box[0] = std::min(box[0], b.left), box[1] = std::min(box[1], b.top);
                        box[2] = std::max(box[2], b.right), box[3] = std::max(box[3], b.bottom);
                        any = true;
                    };
                    int32_t first, end;
                    groups.Range(g, 0, &first, &end);
                    for (int32_t i = first; i < end; ++i) {
                        const VPdfPath& path = items.paths[i];
                        take(PathBox(path, m, std::max(1, Rounded((m.sx + m.sy) / 2 * path.lineWidth))));
                    }
                    groups.Range(g, 1, &first, &end);
                    for (int32_t i = first; i < end; ++i) take(ImageBox(items.images[i], m));
                    groups.Range(g, 2, &first, &end);
                    for (int32_t i = first; i < end; ++i) take(RunBox(items.textRuns[i], m));
                    if (!any) return;
                    if (groups.Open(depth, box, &layer)) {
                        self(self, g, layer, depth + 1);
                        groups.Composite(depth, box, group, targets);
                        return;
                    }
                }
                self(self, g, targets, depth);
            };
            int32_t first[3], end[3];
            for (int32_t k = 0; k < 3; ++k) groups.Range(scope, k, &first[k], &end[k]);
            VPdfPaintWalk walk(items, first, end);
            int32_t k, i;
            while (walk.Next(&k, &i)) {
                const int32_t g = groups.ChildOf(scope, k, i);
                if (g == scope) {
                    drawItem(targets, k, i);
                } else if (g >= 0 && groups.TakeDrawn(g)) {
                    drawGroup(g);
                }
            }
        };
        drawScope(drawScope, -1, base, 0);
    };
    drawItems(*page);
    for (const VPdfAppearance& appearance : page->appearances) {
        if (appearance.shown && appearance.items != nullptr) drawItems(*appearance.items);
    }

    for (const VPdfAnnotation& a : page->annotations) {
        // One its appearance drew is not drawn again from the model.
        if (page->HasShownAppearance(a.sourceObjectNumber)) continue;
        const int32_t X = Rounded(m.X(a.x)), Y = Rounded(m.Y(a.y));
        int32_t w = Rounded(m.X(a.width)), h = Rounded(m.Y(a.height));
        if (w < 4) w = 12;
        if (h < 4) h = 12;
        const uint32_t rgb = a.color & 0xFFFFFF00u;
        switch (a.type) {
        case kVPdfAnnotHighlight: VPdfFillRect(canvas, Wc, Hc, X, Y, w, h, rgb | 0x68); break;
        case kVPdfAnnotUnderline:
        case kVPdfAnnotSquiggly:
            VPdfDrawLine(canvas, Wc, Hc, X, Y + h - 1, X + w, Y + h - 1, 2, rgb | 0xEE);
            break;
        case kVPdfAnnotStrikeOut:
            VPdfDrawLine(canvas, Wc, Hc, X, Y + h / 2, X + w, Y + h / 2, 2, rgb | 0xEE);
            break;
        default:
            VPdfFillRect(canvas, Wc, Hc, X, Y, w, h, rgb | 0x2C);
            VPdfDrawLine(canvas, Wc, Hc, X, Y, X + w, Y, 2, rgb | 0xE0);
            VPdfDrawLine(canvas, Wc, Hc, X + w, Y, X + w, Y + h, 2, rgb | 0xE0);
            VPdfDrawLine(canvas, Wc, Hc, X + w, Y + h, X, Y + h, 2, rgb | 0xE0);
            VPdfDrawLine(canvas, Wc, Hc, X, Y + h, X, Y, 2, rgb | 0xE0);
            break;
        }
    }

    VPdfApplyThemeRgba(canvas, int64_t(Wc) * Hc, theme);
    (void)VPdfRotateScaleRgba(canvasBuffer, Wc, Hc, r, width, height, outPixels);
    return !outPixels.IsEmpty();
}

bool VPdfFile::RenderPagePng(int32_t pageIndex, int32_t width, int32_t height, int32_t extraRotation,
                             int32_t theme, VByteBuffer& outPng) const {
    VByteBuffer pixels;
    if (!RenderPageRgba(pageIndex, width, height, extraRotation, theme, pixels)) return false;
    VPngFile png;
    if (!png.SetPixels(uint32_t(width), uint32_t(height), 6, 8, pixels)) return false;
    VByteBuffer encoded = png.Serialize();
    if (encoded.IsEmpty()) return false;
    outPng = encoded;
    return true;
}
