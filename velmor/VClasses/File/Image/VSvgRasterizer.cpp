#include "File/Image/VSvgRasterizer.h"

#include "Base/Memory/VMemory.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kPi = 3.14159265358979f;

struct NamedColor {
    const char* name;
    uint8_t r, g, b;
};

// The small palette this renderer understands; other names fall back to the default colour.
constexpr NamedColor kNamedColors[] = {
    {"black", 0, 0, 0},     {"white", 255, 255, 255}, {"red", 239, 68, 68},     {"green", 34, 197, 94},
    {"blue", 59, 130, 246}, {"yellow", 250, 204, 21}, {"orange", 249, 115, 22}, {"purple", 168, 85, 247},
    {"cyan", 6, 182, 212},  {"gray", 128, 128, 128},  {"grey", 128, 128, 128},  {"currentcolor", 51, 65, 85},
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsSeparator(char c) { return IsSpace(c) || c == ','; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// The next number of a list, skipping letters and "%" that follow it ("12px", "100%").
float ListNumber(const char** cursor, const char* end) {
    float v = VSvgRasterizer::NextNumber(cursor, end);
    while (*cursor < end && (IsLetter(**cursor) || **cursor == '%')) ++*cursor;
    return v;
}

const char* FindChar(const char* p, const char* end, char c) {
    const void* hit = std::memchr(p, c, size_t(end - p));
    return static_cast<const char*>(hit);
}

int32_t ClampToInt(double v, int32_t lo, int32_t hi) {
    if (!(v >= lo)) return lo;
    if (v > hi) return hi;
    return int32_t(v);
}

struct View {
    float minX = 0, minY = 0, sx = 1, sy = 1, strokeScale = 1;
    float X(float x) const { return (x - minX) * sx; }
    float Y(float y) const { return (y - minY) * sy; }
};

void AddPoint(VSvgShape* s, float x, float y) {
    if (s->count >= s->capacity) return;
    s->points[2 * s->count] = x;
    s->points[2 * s->count + 1] = y;
    ++s->count;
}

// Points of an element's "points" attribute, up to 256 pairs.
void ReadPointList(VSvgShape* s, const View& v, const char* value, int32_t length) {
    const char* p = value;
    const char* end = value + length;
    while (s->count < 256) {
        const char* before = p;
        float x = ListNumber(&p, end);
        if (p == before) break;
        // A pair needs its second number; a lone trailing number is dropped.
        const char* mid = p;
        float y = ListNumber(&p, end);
        if (p == mid) break;
        AddPoint(s, v.X(x), v.Y(y));
    }
}

void DrawPolyline(VSvgShape* s, bool polygon) {
    const float* pt = s->points;
    for (int32_t i = 0; i + 1 < s->count; ++i)
        VSvgRasterizer::StrokeLine(s->canvas, s->width, s->height, pt[2 * i], pt[2 * i + 1], pt[2 * i + 2],
                                   pt[2 * i + 3], s->halfWidth, s->stroke);
    if (polygon && s->count >= 3) {
        VSvgRasterizer::FillPolygon(s->canvas, s->width, s->height, pt, s->count, s->fill);
        int32_t l = s->count - 1;
        VSvgRasterizer::StrokeLine(s->canvas, s->width, s->height, pt[2 * l], pt[2 * l + 1], pt[0], pt[1],
                                   s->halfWidth, s->stroke);
    }
    s->count = 0;
}

void DrawPathData(VSvgShape* s, const View& v, const char* d, int32_t length) {
    const char* p = d;
    const char* end = d + length;
    char cmd = 0;
    float cx = 0, cy = 0, startX = 0, startY = 0;
    auto add = [&](float x, float y) { AddPoint(s, v.X(x), v.Y(y)); };
    while (p < end) {
        while (p < end && IsSeparator(*p)) ++p;
        if (p >= end) break;
        const char* stepStart = p;
        if (IsLetter(*p)) {
            cmd = *p++;
        } else if (cmd == 0) {
            (void)VSvgRasterizer::NextNumber(&p, end);
            if (p == stepStart) break;
            continue;
        }
        bool relative = cmd >= 'a' && cmd <= 'z';
        float ox = relative ? cx : 0, oy = relative ? cy : 0;
        switch (Lower(cmd)) {
        case 'm': {
            if (s->count > 0) VSvgRasterizer::DrawPath(s, false);
            float x = VSvgRasterizer::NextNumber(&p, end) + ox;
            float y = VSvgRasterizer::NextNumber(&p, end) + oy;
            cx = startX = x;
            cy = startY = y;
            add(cx, cy);
            cmd = relative ? 'l' : 'L';
            break;
        }
        case 'l': {
            float x = VSvgRasterizer::NextNumber(&p, end) + ox;
            float y = VSvgRasterizer::NextNumber(&p, end) + oy;
            cx = x;
            cy = y;
            add(cx, cy);
            break;
        }
        case 'h':
            cx = VSvgRasterizer::NextNumber(&p, end) + ox;
            add(cx, cy);
            break;
        case 'v':
            cy = VSvgRasterizer::NextNumber(&p, end) + oy;
            add(cx, cy);
            break;
        case 'c': {
            float n[6];
            for (int i = 0; i < 6; ++i) n[i] = VSvgRasterizer::NextNumber(&p, end) + ((i & 1) ? oy : ox);
            for (int k = 1; k <= 10; ++k) {
                float t = k / 10.0f, u = 1 - t;
                float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, e = t * t * t;
                if (k == 10) add(n[4], n[5]);
                else add(a * cx + b * n[0] + c * n[2] + e * n[4], a * cy + b * n[1] + c * n[3] + e * n[5]);
            }
            cx = n[4];
            cy = n[5];
            break;
        }
        case 'q': {
            float n[4];
            for (int i = 0; i < 4; ++i) n[i] = VSvgRasterizer::NextNumber(&p, end) + ((i & 1) ? oy : ox);
            for (int k = 1; k <= 8; ++k) {
                float t = k / 8.0f, u = 1 - t;
                if (k == 8) add(n[2], n[3]);
                else
                    add(u * u * cx + 2 * u * t * n[0] + t * t * n[2],
                        u * u * cy + 2 * u * t * n[1] + t * t * n[3]);
            }
            cx = n[2];
            cy = n[3];
            break;
        }
        case 'z':
            VSvgRasterizer::DrawPath(s, true);
            cx = startX;
            cy = startY;
            cmd = 0;
            break;
        default:
            // Arcs, smooth curves and unknown commands: their numbers are passed over.
            (void)VSvgRasterizer::NextNumber(&p, end);
            break;
        }
        if (p == stepStart) break;
    }
    if (s->count > 0) VSvgRasterizer::DrawPath(s, false);
}

}  // namespace

int32_t VSvgRasterizer::HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool VSvgRasterizer::NameEquals(const char* a, const char* b, int32_t length) {
    for (int32_t i = 0; i < length; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool VSvgRasterizer::FindAttribute(const char* tagStart, const char* tagEnd, const char* name,
                                   const char** valueStart, int32_t* valueLength) {
    if (!tagStart || !tagEnd || !name || tagEnd <= tagStart) return false;
    int32_t n = int32_t(std::strlen(name));
    for (const char* p = tagStart; p + n <= tagEnd; ++p) {
        if (p != tagStart && !IsSpace(p[-1])) continue;
        if (!NameEquals(p, name, n)) continue;
        const char* q = p + n;
        while (q < tagEnd && (*q == ' ' || *q == '\t')) ++q;
        if (q >= tagEnd || *q != '=') continue;
        ++q;
        while (q < tagEnd && (*q == ' ' || *q == '\t')) ++q;
        if (q >= tagEnd || (*q != '"' && *q != '\'')) continue;
        char quote = *q++;
        const char* close = FindChar(q, tagEnd, quote);
        if (!close) close = tagEnd;
        if (valueStart) *valueStart = q;
        if (valueLength) *valueLength = int32_t(close - q);
        return true;
    }
    return false;
}

float VSvgRasterizer::NextNumber(const char** cursor, const char* end) {
    const char* p = *cursor;
    while (p < end && IsSeparator(*p)) ++p;
    if (p >= end) {
        *cursor = p;
        return 0;
    }
    double sign = 1;
    const char* numberStart = p;
    if (*p == '-' || *p == '+') {
        if (*p == '-') sign = -1;
        ++p;
    }
    double v = 0;
    bool digits = false;
    while (p < end && IsDigit(*p)) {
        v = v * 10 + (*p++ - '0');
        digits = true;
    }
    if (p < end && *p == '.') {
        ++p;
        double scale = 0.1;
        while (p < end && IsDigit(*p)) {
            v += (*p++ - '0') * scale;
            scale *= 0.1;
            digits = true;
        }
    }
    // A stray sign or point alone is consumed but reads as 0; nothing else is consumed.
    if (!digits && p == numberStart) {
        *cursor = p;
        return 0;
    }
    *cursor = p;
    return digits ? float(sign * v) : 0.0f;
}

float VSvgRasterizer::NumberAttribute(const char* tagStart, const char* tagEnd, const char* name,
                                      float defaultValue) {
    const char* value = nullptr;
    int32_t length = 0;
    if (!FindAttribute(tagStart, tagEnd, name, &value, &length) || length == 0) return defaultValue;
    return NextNumber(&value, value + length);
}

void VSvgRasterizer::ParseColor(VSvgColor* out, const char* text, int32_t length,
                                const VSvgColor& defaultColor) {
    if (!out) return;
    *out = defaultColor;
    if (!text || length <= 0) return;
    while (length > 0 && (*text == ' ' || *text == '\t')) {
        ++text;
        --length;
    }
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) --length;
    VSvgColor c;
    c.a = 255;
    if (length == 4 && NameEquals(text, "none", 4)) {
        c.none = true;
        *out = c;
        return;
    }
    if (length >= 1 && text[0] == '#') {
        if (length == 4) {
            int32_t d[3] = {HexDigit(text[1]), HexDigit(text[2]), HexDigit(text[3])};
            if (d[0] < 0 || d[1] < 0 || d[2] < 0) return;
            c.r = uint8_t(d[0] * 17);
            c.g = uint8_t(d[1] * 17);
            c.b = uint8_t(d[2] * 17);
            *out = c;
        } else if (length >= 7) {
            int32_t d[6];
            for (int i = 0; i < 6; ++i)
                if ((d[i] = HexDigit(text[1 + i])) < 0) return;
            c.r = uint8_t(d[0] * 16 + d[1]);
            c.g = uint8_t(d[2] * 16 + d[3]);
            c.b = uint8_t(d[4] * 16 + d[5]);
            *out = c;
        }
        return;
    }
    for (const NamedColor& n : kNamedColors) {
        if (int32_t(std::strlen(n.name)) == length && NameEquals(text, n.name, length)) {
            c.r = n.r;
            c.g = n.g;
            c.b = n.b;
            *out = c;
            return;
        }
    }
}

void VSvgRasterizer::BlendPixel(uint8_t* canvas, int32_t width, int32_t height, int32_t x, int32_t y,
                                const VSvgColor& color, float opacity) {
    if (!canvas || x < 0 || y < 0 || x >= width || y >= height || color.none || !(opacity > 0)) return;
    float sa = color.a / 255.0f * std::min(opacity, 1.0f);
    uint8_t* p = canvas + (int64_t(y) * width + x) * 4;
    float da = p[3] / 255.0f;
    float oa = sa + da * (1 - sa);
    if (oa <= 0.00001f) return;
    const uint8_t src[3] = {color.r, color.g, color.b};
    for (int c = 0; c < 3; ++c) p[c] = uint8_t(int32_t((p[c] * da * (1 - sa) + src[c] * sa) / oa + 0.5f));
    p[3] = uint8_t(int32_t(oa * 255 + 0.5f));
}

void VSvgRasterizer::StrokeLine(uint8_t* canvas, int32_t width, int32_t height, float x0, float y0, float x1,
                                float y1, float halfWidth, const VSvgColor& color) {
    if (!canvas || color.none || !std::isfinite(halfWidth) || halfWidth <= 0) return;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    float r = std::min(halfWidth, float(width) + float(height));
    float grow = r + 1.5f;
    int32_t left = ClampToInt(std::floor(std::min(x0, x1) - grow), 0, width - 1);
    int32_t right = ClampToInt(std::ceil(std::max(x0, x1) + grow), 0, width - 1);
    int32_t top = ClampToInt(std::floor(std::min(y0, y1) - grow), 0, height - 1);
    int32_t bottom = ClampToInt(std::ceil(std::max(y0, y1) + grow), 0, height - 1);
    if (std::min(x0, x1) - grow > width || std::max(x0, x1) + grow < 0) return;
    if (std::min(y0, y1) - grow > height || std::max(y0, y1) + grow < 0) return;
    double dx = double(x1) - x0, dy = double(y1) - y0;
    double len2 = dx * dx + dy * dy;
    for (int32_t y = top; y <= bottom; ++y) {
        for (int32_t x = left; x <= right; ++x) {
            double px = x + 0.5 - x0, py = y + 0.5 - y0;
            double t = len2 <= 0.000001 ? 0 : std::clamp((px * dx + py * dy) / len2, 0.0, 1.0);
            double ex = px - t * dx, ey = py - t * dy;
            double coverage = r + 0.5 - std::sqrt(ex * ex + ey * ey);
            if (coverage > 0) BlendPixel(canvas, width, height, x, y, color, float(std::min(coverage, 1.0)));
        }
    }
}

void VSvgRasterizer::FillPolygon(uint8_t* canvas, int32_t width, int32_t height, const float* points,
                                 int32_t count, const VSvgColor& color) {
    if (!canvas || !points || color.none || count < 3) return;
    float minY = points[1], maxY = points[1];
    for (int32_t i = 0; i < count; ++i) {
        if (!std::isfinite(points[2 * i]) || !std::isfinite(points[2 * i + 1])) return;
        minY = std::min(minY, points[2 * i + 1]);
        maxY = std::max(maxY, points[2 * i + 1]);
    }
    if (maxY < 0 || minY >= height) return;
    int32_t first = ClampToInt(std::trunc(minY), 0, height - 1);
    int32_t last = ClampToInt(std::trunc(maxY), 0, height - 1);
    float crossings[256];
    for (int32_t row = first; row <= last; ++row) {
        float ys = row + 0.5f;
        int32_t n = 0;
        for (int32_t i = 0; i < count && n < 256; ++i) {
            int32_t j = i + 1 == count ? 0 : i + 1;
            float xa = points[2 * i], ya = points[2 * i + 1], xb = points[2 * j], yb = points[2 * j + 1];
            if ((ya < ys && yb >= ys) || (yb < ys && ya >= ys))
                crossings[n++] = float(xa + (double(ys) - ya) * (double(xb) - xa) / (double(yb) - ya));
        }
        std::sort(crossings, crossings + n);
        for (int32_t k = 0; k + 1 < n; k += 2) {
            double from = std::trunc(double(crossings[k]) + 0.5),
                   to = std::trunc(double(crossings[k + 1]) - 0.5);
            if (to < 0 || from >= width || from > to) continue;
            int32_t a = ClampToInt(from, 0, width - 1), b = ClampToInt(to, 0, width - 1);
            for (int32_t x = a; x <= b; ++x) BlendPixel(canvas, width, height, x, row, color, 1.0f);
        }
    }
}

void VSvgRasterizer::DrawPath(VSvgShape* shape, bool closed) {
    if (!shape) return;
    const float* pt = shape->points;
    int32_t n = shape->count;
    if (n >= 3 && !shape->fill.none)
        FillPolygon(shape->canvas, shape->width, shape->height, pt, n, shape->fill);
    for (int32_t i = 0; i + 1 < n; ++i)
        StrokeLine(shape->canvas, shape->width, shape->height, pt[2 * i], pt[2 * i + 1], pt[2 * i + 2],
                   pt[2 * i + 3], shape->halfWidth, shape->stroke);
    if (closed && n >= 2)
        StrokeLine(shape->canvas, shape->width, shape->height, pt[2 * (n - 1)], pt[2 * (n - 1) + 1], pt[0],
                   pt[1], shape->halfWidth, shape->stroke);
    shape->count = 0;
}

bool VSvgRasterizer::Render(const char* text, int32_t length, int32_t* width, int32_t* height,
                            VByteBuffer* pixels) {
    if (!text || length < 15 || !width || !height || !pixels) return false;
    const char* end = text + length;
    const char* root = nullptr;
    for (const char* p = text; p + 4 <= end; ++p) {
        if (*p == '<' && NameEquals(p + 1, "svg", 3)) {
            root = p + 1;
            break;
        }
    }
    if (!root) return false;
    const char* rootEnd = FindChar(root, end, '>');
    if (!rootEnd) return false;

    float vb[4] = {0, 0, 0, 0};
    const char* value;
    int32_t valueLength;
    if (FindAttribute(root, rootEnd, "viewBox", &value, &valueLength)) {
        const char* p = value;
        for (float& f : vb) f = ListNumber(&p, value + valueLength);
    }
    float vbW = vb[2], vbH = vb[3];
    float w = NumberAttribute(root, rootEnd, "width", vbW > 0 ? vbW : 256);
    float h = NumberAttribute(root, rootEnd, "height", vbH > 0 ? vbH : 256);
    if (!(vbW > 0)) vbW = w > 0 ? w : 256;
    if (!(vbH > 0)) vbH = h > 0 ? h : 256;
    if (!(w > 0)) w = vbW;
    if (!(h > 0)) h = vbH;
    double m = std::max(w, h);
    double k = (m > 0 && m < 256) ? 256 / m : (m > 1024 ? 1024 / m : 1);
    int32_t cw = ClampToInt(std::trunc(k * w + 0.5), 1, 2048);
    int32_t ch = ClampToInt(std::trunc(k * h + 0.5), 1, 2048);

    VByteBuffer canvas = VByteBuffer::Zeroed(uint32_t(cw) * uint32_t(ch) * 4);
    if (canvas.Size() != uint32_t(cw) * uint32_t(ch) * 4) return false;
    float* points = static_cast<float*>(VMalloc(sizeof(float) * 2 * 512));
    if (!points) return false;

    View view;
    view.minX = vb[0];
    view.minY = vb[1];
    view.sx = float(cw / double(vbW));
    view.sy = float(ch / double(vbH));
    view.strokeScale = (view.sx + view.sy) / 2;

    VSvgColor defaultFill;
    defaultFill.r = 51;
    defaultFill.g = 65;
    defaultFill.b = 85;
    defaultFill.a = 255;
    VSvgColor noPaint;
    noPaint.none = true;
    VSvgColor rootFill = defaultFill, rootStroke = noPaint;
    if (FindAttribute(root, rootEnd, "fill", &value, &valueLength))
        ParseColor(&rootFill, value, valueLength, defaultFill);
    if (FindAttribute(root, rootEnd, "stroke", &value, &valueLength))
        ParseColor(&rootStroke, value, valueLength, noPaint);
    float rootStrokeWidth = NumberAttribute(root, rootEnd, "stroke-width", 1);

    VSvgShape shape;
    shape.canvas = canvas.MutableData();
    shape.width = cw;
    shape.height = ch;
    shape.points = points;

    const char* p = rootEnd + 1;
    while (p < end) {
        const char* open = FindChar(p, end, '<');
        if (!open || open + 1 >= end) break;
        const char* tag = open + 1;
        const char* tagEnd = FindChar(tag, end, '>');
        if (!tagEnd) break;
        p = tagEnd + 1;
        if (*tag == '/' || *tag == '!' || *tag == '?') continue;
        const char* nameEnd = tag;
        while (nameEnd < tagEnd && !IsSpace(*nameEnd) && *nameEnd != '/') ++nameEnd;
        int32_t nameLength = int32_t(nameEnd - tag);
        auto is = [&](const char* name) {
            return int32_t(std::strlen(name)) == nameLength && NameEquals(tag, name, nameLength);
        };

        shape.fill = rootFill;
        shape.stroke = rootStroke;
        if (FindAttribute(tag, tagEnd, "fill", &value, &valueLength))
            ParseColor(&shape.fill, value, valueLength, rootFill);
        if (FindAttribute(tag, tagEnd, "stroke", &value, &valueLength))
            ParseColor(&shape.stroke, value, valueLength, rootStroke);
        shape.halfWidth =
            NumberAttribute(tag, tagEnd, "stroke-width", rootStrokeWidth) * view.strokeScale / 2;
        shape.count = 0;
        auto num = [&](const char* name) { return NumberAttribute(tag, tagEnd, name, 0); };

        if (is("rect")) {
            float x = num("x"), y = num("y"), rw = num("width"), rh = num("height");
            if (rw * view.sx > 0 && rh * view.sy > 0) {
                shape.capacity = 4;
                AddPoint(&shape, view.X(x), view.Y(y));
                AddPoint(&shape, view.X(x + rw), view.Y(y));
                AddPoint(&shape, view.X(x + rw), view.Y(y + rh));
                AddPoint(&shape, view.X(x), view.Y(y + rh));
                DrawPath(&shape, true);
            }
        } else if (is("circle") || is("ellipse")) {
            bool circle = is("circle");
            float cx = num("cx"), cy = num("cy");
            float rx = circle ? num("r") : num("rx"), ry = circle ? num("r") : num("ry");
            float srx = rx * view.sx, sry = ry * view.sy;
            if (srx > 0 && sry > 0) {
                shape.capacity = 48;
                for (int i = 0; i < 48; ++i) {
                    float a = i * 2 * kPi / 48;
                    AddPoint(&shape, view.X(cx) + srx * std::cos(a), view.Y(cy) + sry * std::sin(a));
                }
                DrawPath(&shape, true);
            }
        } else if (is("line")) {
            StrokeLine(shape.canvas, cw, ch, view.X(num("x1")), view.Y(num("y1")), view.X(num("x2")),
                       view.Y(num("y2")), shape.halfWidth, shape.stroke);
        } else if (is("polyline") || is("polygon")) {
            if (FindAttribute(tag, tagEnd, "points", &value, &valueLength)) {
                shape.capacity = 256;
                ReadPointList(&shape, view, value, valueLength);
                DrawPolyline(&shape, is("polygon"));
            }
        } else if (is("path")) {
            if (FindAttribute(tag, tagEnd, "d", &value, &valueLength)) {
                shape.capacity = 512;
                DrawPathData(&shape, view, value, valueLength);
            }
        }
    }
    VFree(points);
    *pixels = static_cast<VByteBuffer&&>(canvas);
    *width = cw;
    *height = ch;
    return true;
}
