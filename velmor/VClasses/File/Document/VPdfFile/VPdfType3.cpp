// Type 3 glyph procedures run into outlines; see VPdfType3.h.
#include "File/Document/VPdfFile/VPdfType3.h"

#include "Base/Container/VGrowArray.h"
#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfGlyphRun.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Glyph procedures being run on this thread: a font read while one runs (a glyph that shows text
// in a Type 3 font) gets no glyphs, so that fonts cannot draw each other without end.
thread_local int32_t tRunning = 0;

// Maps the scratch page's points (the interpreter's page coordinates, y down, of glyph space scaled
// by k) to em units, y up, through /FontMatrix.
struct GlyphMap {
    float k = 1;
    float m[6] = {0.001f, 0, 0, 0.001f, 0, 0};
    void Map(float x, float y, float* ex, float* ey) const {
        const float gx = x / k, gy = -y / k;
        *ex = m[0] * gx + m[2] * gy + m[4];
        *ey = m[1] * gx + m[3] * gy + m[5];
    }
};

// Builds one glyph's outline within the segment budget; over it, `over` is set and nothing more
// is added.
struct OutlineBuilder {
    const GlyphMap& map;
    VPdfPath& path;
    bool over = false;

    bool Room(int32_t n) {
        if (path.segments.Count() + n > VPdfType3Budget::kMaxSegments) over = true;
        return !over;
    }
    void Add(int32_t kind, float a, float b, float c, float d, float e, float f) {
        if (!over && !path.AddSegment(kind, a, b, c, d, e, f)) over = true;
    }
    // A closed quadrilateral of em points, always counter-clockwise, so that the pieces of one
    // glyph add up under nonzero winding rather than cancel.
    void Quad(const float* x, const float* y) {
        if (!Room(5)) return;
        float area = 0;
        for (int32_t i = 0; i < 4; ++i) area += x[i] * y[(i + 1) % 4] - x[(i + 1) % 4] * y[i];
        if (area == 0 || !std::isfinite(area)) return;
        const int32_t order[4] = {0, area > 0 ? 1 : 3, 2, area > 0 ? 3 : 1};
        Add(kVPdfSegmentMove, x[order[0]], y[order[0]], 0, 0, 0, 0);
        for (int32_t i = 1; i < 4; ++i) Add(kVPdfSegmentLine, x[order[i]], y[order[i]], 0, 0, 0, 0);
        Add(kVPdfSegmentClose, 0, 0, 0, 0, 0, 0);
    }
    // The scratch rectangle x0..x1, y0..y1 (page units) as a quadrilateral in em units.
    void Rect(float x0, float y0, float x1, float y1) {
        float x[4], y[4];
        map.Map(x0, y0, &x[0], &y[0]);
        map.Map(x1, y0, &x[1], &y[1]);
        map.Map(x1, y1, &x[2], &y[2]);
        map.Map(x0, y1, &x[3], &y[3]);
        Quad(x, y);
    }

    // A filled path, segment by segment.
    void Fill(const VPdfPath& source) {
        for (const VPdfPathSegment& s : source.segments) {
            float a, b, c, d, e, f;
            switch (s.kind) {
            case kVPdfSegmentMove:
            case kVPdfSegmentLine:
                if (!Room(1)) return;
                map.Map(s.a, s.b, &a, &b);
                Add(s.kind, a, b, 0, 0, 0, 0);
                break;
            case kVPdfSegmentCurve:
                if (!Room(1)) return;
                map.Map(s.a, s.b, &a, &b);
                map.Map(s.c, s.d, &c, &d);
                map.Map(s.e, s.f, &e, &f);
                Add(kVPdfSegmentCurve, a, b, c, d, e, f);
                break;
            case kVPdfSegmentRect: Rect(s.a, s.b, s.a + s.c, s.b + s.d); break;
            case kVPdfSegmentClose:
                if (!Room(1)) return;
                Add(kVPdfSegmentClose, 0, 0, 0, 0, 0, 0);
                break;
            default: break;
            }
        }
    }

    // The band a pen of the path's width covers along each straight piece (curves in chords);
    // joins and caps are left square.
    void Stroke(const VPdfPath& source) {
        const float half =
            source.lineWidth > 0 && std::isfinite(source.lineWidth) ? source.lineWidth / 2 : 0.5f;
        float cx = 0, cy = 0, sx = 0, sy = 0;
        auto line = [&](float x0, float y0, float x1, float y1) {
            const float dx = x1 - x0, dy = y1 - y0;
            const float length = std::sqrt(dx * dx + dy * dy);
            if (!(length > 0) || !std::isfinite(length)) return;
            const float nx = -dy / length * half, ny = dx / length * half;
            float x[4], y[4];
            map.Map(x0 + nx, y0 + ny, &x[0], &y[0]);
            map.Map(x1 + nx, y1 + ny, &x[1], &y[1]);
            map.Map(x1 - nx, y1 - ny, &x[2], &y[2]);
            map.Map(x0 - nx, y0 - ny, &x[3], &y[3]);
            Quad(x, y);
        };
        for (const VPdfPathSegment& s : source.segments) {
            if (over) return;
            switch (s.kind) {
            case kVPdfSegmentMove:
                cx = sx = s.a;
                cy = sy = s.b;
                break;
            case kVPdfSegmentLine:
                line(cx, cy, s.a, s.b);
                cx = s.a;
                cy = s.b;
                break;
            case kVPdfSegmentCurve: {
                constexpr int32_t kChords = 8;
                float px = cx, py = cy;
                for (int32_t i = 1; i <= kChords; ++i) {
                    const float t = float(i) / kChords, u = 1 - t;
                    const float qx =
                        u * u * u * cx + 3 * u * u * t * s.a + 3 * u * t * t * s.c + t * t * t * s.e;
                    const float qy =
                        u * u * u * cy + 3 * u * u * t * s.b + 3 * u * t * t * s.d + t * t * t * s.f;
                    line(px, py, qx, qy);
                    px = qx;
                    py = qy;
                }
                cx = s.e;
                cy = s.f;
                break;
            }
            case kVPdfSegmentRect:
                line(s.a, s.b, s.a + s.c, s.b);
                line(s.a + s.c, s.b, s.a + s.c, s.b + s.d);
                line(s.a + s.c, s.b + s.d, s.a, s.b + s.d);
                line(s.a, s.b + s.d, s.a, s.b);
                cx = sx = s.a;
                cy = sy = s.b;
                break;
            case kVPdfSegmentClose:
                line(cx, cy, sx, sy);
                cx = sx;
                cy = sy;
                break;
            default: break;
            }
        }
    }

    // The painted samples of an image (a stencil mask paints where its alpha is set) as
    // rectangles: a row's runs, each grown downwards while the rows below repeat it exactly.
    void Image(const VPdfImage& image) {
        const int32_t w = image.pixelWidth, h = image.pixelHeight;
        if (w <= 0 || h <= 0 || int64_t(image.pixels.Size()) < int64_t(w) * h * 4) return;
        const uint8_t* p = image.pixels.Data();
        auto painted = [&](int32_t x, int32_t y) { return p[(int64_t(y) * w + x) * 4 + 3] >= 128; };
        auto sameRun = [&](int32_t y, int32_t x0, int32_t x1) {
            if ((x0 > 0 && painted(x0 - 1, y)) || (x1 < w && painted(x1, y))) return false;
            for (int32_t x = x0; x < x1; ++x)
                if (!painted(x, y)) return false;
            return true;
        };
        const float sx = image.width / float(w), sy = image.height / float(h);
        for (int32_t y = 0; y < h && !over; ++y) {
            for (int32_t x = 0; x < w && !over;) {
                if (!painted(x, y)) {
                    ++x;
                    continue;
                }
                int32_t end = x;
                while (end < w && painted(end, y)) ++end;
                // A run the row above repeats was drawn with it.
                if (y > 0 && sameRun(y - 1, x, end)) {
                    x = end;
                    continue;
                }
                int32_t bottom = y + 1;
                while (bottom < h && sameRun(bottom, x, end)) ++bottom;
                Rect(image.x + x * sx, image.y + y * sy, image.x + end * sx, image.y + bottom * sy);
                x = end;
            }
        }
    }
};

// Whether a glyph procedure starts with d0 (a glyph that may set its own colours, ISO 32000-1
// §9.6.5, Table 113) rather than d1: its first operator, after the numbers it takes.
bool ColouredGlyph(const VByteBuffer& data) {
    const uint8_t* p = data.Data();
    const uint8_t* end = p + data.Size();
    for (;;) {
        while (p < end && VPdfIsWhitespace(*p)) ++p;
        if (p < end && *p == '%') {
            while (p < end && *p != '\n' && *p != '\r') ++p;
            continue;
        }
        if (p >= end) return false;
        const uint8_t* token = p;
        while (p < end && VPdfIsRegular(*p)) ++p;
        if (p == token) return false;  // a delimiter: no operator of glyph metrics first
        const bool number =
            (*token >= '0' && *token <= '9') || *token == '-' || *token == '+' || *token == '.';
        if (!number) return p - token == 2 && token[0] == 'd' && token[1] == '0';
    }
}

// The colour a coloured glyph's procedure starts with, for fill and stroke: what is painted in it
// was painted before the procedure set a colour of its own, and takes the text's colour.
constexpr uint8_t kUnset[3] = {3, 7, 11};
uint32_t UnsetColour() {
    return VPdfPackColor(kUnset[0] / 255.0f, kUnset[1] / 255.0f, kUnset[2] / 255.0f, 1);
}

// The glyphs of the text runs a glyph procedure shows (on scratch), from their fonts' outlines
// (fonts of the load, fonts), each as a filled path in scratch page units, handed to take with
// the run's colour.
template <typename Take> void TextOutlines(const VPdfFontCache* fonts, const VPdfPage& scratch, Take take) {
    if (scratch.textRuns.IsEmpty() || fonts == nullptr) return;
    VPdfGlyphSource source(fonts);
    VGrowArray<VPdfPlacedGlyph> placed;
    VPdfPath path;
    for (const VPdfTextRun& run : scratch.textRuns) {
        VPdfGlyphRunTrailer t;
        if ((run.color & 0xFF) == 0 || !source.Begin(scratch, run, placed, &t)) continue;
        const float* g = run.glyphMatrix;
        const float k = t.size;
        for (int32_t i = 0; i < placed.Count(); ++i) {
            const VPdfPlacedGlyph& glyph = placed[i];
            const VPdfPath* outline = source.Outline(glyph.code, nullptr);
            if (outline == nullptr) continue;
            const float ox = t.startX + glyph.x * g[0] + glyph.y * g[2];
            const float oy = t.baseline + glyph.x * g[1] + glyph.y * g[3];
            const float ax = k * t.scale * g[0], ay = k * t.scale * g[1], bx = -k * g[2], by = -k * g[3];
            path.Clear();
            path.fill = true;
            path.stroke = false;
            for (const VPdfPathSegment& s : outline->segments) {
                const float a = ox + s.a * ax + s.b * bx, b = oy + s.a * ay + s.b * by;
                const float c = ox + s.c * ax + s.d * bx, d = oy + s.c * ay + s.d * by;
                const float e = ox + s.e * ax + s.f * bx, f = oy + s.e * ay + s.f * by;
                if (!path.AddSegment(s.kind, a, b, c, d, e, f)) break;
            }
            take(path, run.color | 0xFF);
        }
    }
}

// Reads the six numbers of /FontMatrix into m; false when they are not six finite numbers with an
// invertible linear part.
bool ReadMatrix(VPdfParser& parser, const VPdfObject* matrix, float* m) {
    matrix = parser.Resolve(matrix);
    if (matrix == nullptr || !matrix->IsArray() || matrix->itemCount != 6) return false;
    for (int32_t i = 0; i < 6; ++i) {
        const VPdfObject* v = parser.Resolve(matrix->Item(i));
        if (v == nullptr || !v->IsNumber() || !std::isfinite(v->number) || std::fabs(v->number) > 1.0e6)
            return false;
        m[i] = float(v->number);
    }
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    return std::isfinite(det) && std::fabs(det) > 1.0e-18;
}

}  // namespace

void VPdfReadType3Glyphs(VPdfParser& parser, const VPdfObject& dictionary, const VPdfObject* pageResources,
                         VPdfFontData& font) {
    if (font.subtype != "Type3") return;
    VPdfType3Glyphs& glyphs = font.type3;
    const VPdfObject* procedures = parser.Resolve(dictionary.DictFind("CharProcs"));
    if (procedures == nullptr || !procedures->IsDictionary()) return;
    GlyphMap map;
    if (!ReadMatrix(parser, dictionary.DictFind("FontMatrix"), map.m)) return;
    memcpy(glyphs.fontMatrix, map.m, sizeof map.m);
    if (tRunning > 0) {
        glyphs.refused = procedures->entryCount;
        glyphs.nested = true;
        return;
    }
    // Glyph space is scaled to about a thousand units per em, so that a picture in it spans more
    // than one unit (the interpreter places a smaller one by its pixel count).
    const double det = std::fabs(double(map.m[0]) * map.m[3] - double(map.m[1]) * map.m[2]);
    map.k = float(1000 * std::sqrt(det));
    char prefix[64];
    const int32_t prefixLength = snprintf(prefix, sizeof prefix, "%.9g 0 0 %.9g 0 0 cm\n", map.k, map.k);
    if (prefixLength <= 0 || prefixLength >= int32_t(sizeof prefix)) return;
    char unset[96];
    const int32_t unsetLength = snprintf(unset, sizeof unset, "%.9g %.9g %.9g rg %.9g %.9g %.9g RG\n",
                                         kUnset[0] / 255.0f, kUnset[1] / 255.0f, kUnset[2] / 255.0f,
                                         kUnset[0] / 255.0f, kUnset[1] / 255.0f, kUnset[2] / 255.0f);
    if (unsetLength <= 0 || unsetLength >= int32_t(sizeof unset)) return;
    const uint32_t unsetColour = UnsetColour();

    const VPdfObject* own = parser.Resolve(dictionary.DictFind("Resources"));
    const VPdfObject* resources = own != nullptr && own->IsDictionary() ? own : parser.Resolve(pageResources);
    // Codes that name the same procedure share its outline.
    VString names[256];
    int16_t nameCount = 0;
    int64_t bytesRun = 0;
    VPdfPageFontArray fonts;
    bool fontsRead = false;
    ++tRunning;
    // A code /Differences does not name takes its base encoding's character, and the procedure
    // whose glyph name stands for that character.
    // (Only a /BaseEncoding the dictionary names: without one, such codes have no glyph.)
    const VPdfObject* encoding = parser.Resolve(dictionary.DictFind("Encoding"));
    const VPdfObject* baseName = encoding != nullptr && encoding->IsDictionary()
                                     ? parser.Resolve(encoding->DictFind("BaseEncoding"))
                                     : nullptr;
    const bool throughBase = baseName != nullptr && baseName->IsName() && font.baseEncoding != nullptr;
    VGrowArray<uint32_t> characters;  // each procedure's character, by its glyph name
    for (int32_t k = 0; throughBase && k < procedures->entryCount; ++k)
        if (!characters.Push(VPdfGlyphNameToUnicode(procedures->keys[k].Data()))) break;
    auto procedureFor = [&](int32_t code) -> VString {
        if (font.hasGlyphNames && !font.glyphNames[code].IsEmpty()) return font.glyphNames[code];
        const uint32_t character = throughBase ? font.baseEncoding[code] : 0;
        for (int32_t k = 0; character != 0 && k < characters.Count(); ++k)
            if (characters[k] == character) return procedures->keys[k];
        return VString();
    };
    for (int32_t code = 0; code < 256; ++code) {
        const VString name = procedureFor(code);
        if (name.IsEmpty()) continue;
        int16_t known = -1;
        for (int16_t i = 0; i < nameCount; ++i)
            if (names[i] == name) known = i;
        if (known >= 0) {
            const bool empty =
                glyphs.outlines.At(known)->segments.IsEmpty() && glyphs.paintsOf[known].count == 0;
            glyphs.outlineOf[code] = empty ? int16_t(-1) : known;
            continue;
        }
        const VPdfObject* procedure = parser.Resolve(procedures->DictFind(name.Data()));
        if (procedure == nullptr || !procedure->IsStream()) continue;
        VPdfPath* outline = glyphs.outlines.AppendDefault();
        if (outline == nullptr) break;
        names[nameCount++] = name;
        outline->stroke = false;
        outline->fill = true;
        const VByteBuffer data = parser.LoadContentData(*procedure, false);
        if (data.IsEmpty()) continue;
        bytesRun += int64_t(data.Size());
        if (int64_t(data.Size()) > VPdfType3Budget::kMaxProcedureBytes ||
            bytesRun > VPdfType3Budget::kMaxFontBytes) {
            ++glyphs.refused;
            continue;
        }
        // A coloured glyph starts in a colour of its own making (kUnset), so that what it paints
        // in a colour it sets can be told from what takes the text's.
        const bool coloured = ColouredGlyph(data);
        const int32_t start = coloured ? unsetLength : 0;
        VByteBuffer program;
        if (!program.Allocate(uint32_t(prefixLength + start) + data.Size())) continue;
        memcpy(program.MutableData(), prefix, size_t(prefixLength));
        memcpy(program.MutableData() + prefixLength, unset, size_t(start));
        memcpy(program.MutableData() + prefixLength + start, data.Data(), data.Size());
        VPdfPage scratch;
        scratch.width = 0;
        scratch.height = 0;
        // Text the procedure shows keeps its glyph records on the scratch page.
        const bool gathering = parser.gatheringGlyphs;
        parser.gatheringGlyphs = false;
        // A procedure that selects a font (shows text) gets the fonts of its resources, read once
        // per Type 3 font into the load's cache.
        if (!fontsRead && parser.fontCache != nullptr && resources != nullptr &&
            memmem(data.Data(), data.Size(), "Tf", 2) != nullptr) {
            fontsRead = true;
            parser.LoadPageFonts(resources, fonts, nullptr, *parser.fontCache);
        }
        parser.InterpretContentStream(program.Data(), int32_t(program.Size()), resources, fonts.begin(),
                                      fonts.Count(), scratch, 1);
        parser.gatheringGlyphs = gathering;
        const int32_t outlineIndex = nameCount - 1;
        VPdfType3Glyphs::Span& span = glyphs.paintsOf[outlineIndex];
        span.first = glyphs.paints.Count();
        bool over = false;
        // What is painted in colour goes to the glyph's outline when it is the text's, else to a
        // paint of that colour (the last one when it has the same colour).
        auto builderFor = [&](uint32_t color) -> VPdfPath* {
            if (!coloured || color == unsetColour) return outline;
            if (span.count > 0 && glyphs.paints.At(span.first + span.count - 1)->color == color)
                return &glyphs.paints.At(span.first + span.count - 1)->outline;
            VPdfType3Glyphs::Paint* paint = glyphs.paints.AppendDefault();
            if (paint == nullptr) {
                over = true;
                return nullptr;
            }
            ++span.count;
            paint->color = color;
            paint->outline.fill = true;
            paint->outline.stroke = false;
            return &paint->outline;
        };
        auto paintWith = [&](uint32_t color, auto&& draw) {
            VPdfPath* target = builderFor(color);
            if (target == nullptr) return;
            OutlineBuilder builder{map, *target};
            draw(builder);
            over = over || builder.over;
        };
        for (const VPdfPath& path : scratch.paths) {
            if (path.fill) paintWith(path.fillColor | 0xFF, [&](OutlineBuilder& b) { b.Fill(path); });
            if (path.stroke) paintWith(path.strokeColor | 0xFF, [&](OutlineBuilder& b) { b.Stroke(path); });
        }
        TextOutlines(parser.fontCache, scratch, [&](const VPdfPath& path, uint32_t color) {
            paintWith(color, [&](OutlineBuilder& b) { b.Fill(path); });
        });
        {
            OutlineBuilder builder{map, *outline};
            for (const VPdfImage& image : scratch.images) builder.Image(image);
            over = over || builder.over;
        }
        if (over) {
            outline->Clear();
            glyphs.paints.Truncate(span.first);
            span = VPdfType3Glyphs::Span();
            ++glyphs.refused;
            continue;
        }
        if (!outline->segments.IsEmpty() || span.count > 0) glyphs.outlineOf[code] = int16_t(outlineIndex);
    }
    --tRunning;
    glyphs.present = true;
}
