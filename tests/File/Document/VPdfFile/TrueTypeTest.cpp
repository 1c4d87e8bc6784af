// TrueType outline reading: every mapped code point of two real font families against FreeType's
// unhinted, unscaled outlines (points, on-curve flags, contours, advances), then small built fonts
// for the rules FreeType cannot show (composites, damaged data, limits).
#include "File/Document/VPdfFile/VPdfTrueType.h"

#include "support/TestSupport.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// A path segment in a form that can be compared value by value. The six floats keep the operand
// order: a move or a line uses only the first pair, while a curve holds two control points and
// then its end point.
struct Seg {
    int32_t kind;
    float v[6];
};

std::vector<Seg> Segments(const VPdfPath& path) {
    std::vector<Seg> out;
    for (const VPdfPathSegment& s : path.segments) out.push_back({s.kind, {s.a, s.b, s.c, s.d, s.e, s.f}});
    return out;
}

// The segments an outline of FreeType's points, tags and contours gives under the contour rules:
// start at the first on-curve point (else the last, else the midpoint), lines to on-curve points,
// quadratic curves (as cubics) through off-curve points with implied midpoints, a close per
// contour; contours of fewer than two points are left out.
// FreeType moves an outline so that its left edge lies at the hmtx left side bearing; xShift
// (lsb - xMin, font units) undoes that to give the glyf data's own coordinates.
std::vector<Seg> ExpectedSegments(const FT_Outline& outline, double scale, long xShift) {
    std::vector<Seg> out;
    auto P = [&](int i) {
        // The shift is taken off in font units, before scaling, and only from x. With a bearing of
        // 50 and an xMin of 30 the shift is 20, so FreeType's left edge at 50 goes back to 30.
        return std::pair<double, double>{(outline.points[i].x - xShift) * scale, outline.points[i].y * scale};
    };
    // Bit 0 of a tag marks an on-curve point. The other bits carry unrelated information, so the
    // tag is masked and not compared whole.
    auto on = [&](int i) { return (outline.tags[i] & 1) != 0; };
    auto mid = [](std::pair<double, double> a, std::pair<double, double> b) {
        return std::pair<double, double>{(a.first + b.first) / 2, (a.second + b.second) / 2};
    };
    auto cubic = [&](std::pair<double, double> s, std::pair<double, double> c, std::pair<double, double> e) {
        // A quadratic curve equals the cubic whose two control points lie two thirds of the way
        // from each end point to the quadratic's control point.
        const double k = 2.0 / 3.0;
        out.push_back({kVPdfSegmentCurve,
                       {float(s.first + k * (c.first - s.first)), float(s.second + k * (c.second - s.second)),
                        float(e.first + k * (c.first - e.first)), float(e.second + k * (c.second - e.second)),
                        float(e.first), float(e.second)}});
    };
    int first = 0;
    for (int c = 0; c < outline.n_contours; ++c) {
        // FreeType stores the index of each contour's last point, inclusive. The start of the next
        // contour is set before the short-contour test, so a skipped contour does not shift those
        // after it.
        const int last = outline.contours[c];
        const int begin = first;
        first = last + 1;
        if (last - begin < 1) continue;
        auto current = on(begin) ? P(begin) : on(last) ? P(last) : mid(P(begin), P(last));
        out.push_back({kVPdfSegmentMove, {float(current.first), float(current.second), 0, 0, 0, 0}});
        // An on-curve first point has already been used by the move. An off-curve one is still
        // needed as the control point of the first curve, so the walk begins on it.
        int i = on(begin) ? begin + 1 : begin;
        while (i <= last) {
            if (on(i)) {
                current = P(i);
                out.push_back({kVPdfSegmentLine, {float(current.first), float(current.second), 0, 0, 0, 0}});
                ++i;
                continue;
            }
            // An off-curve point at the end of the contour wraps round to the first point, so the
            // last curve closes the shape. If both are off-curve, their midpoint is the very point
            // the contour started from.
            const int next = i == last ? begin : i + 1;
            if (on(next)) {
                cubic(current, P(i), P(next));
                current = P(next);
                // Both points are used up: the control point and the on-curve end. Stepping by one
                // would add a zero-length line to the point just reached.
                i += 2;
            } else {
                const auto m = mid(P(i), P(next));
                cubic(current, P(i), m);
                current = m;
                // Only the current control point is used up. The next off-curve point must still
                // serve as the control point of the following curve.
                ++i;
            }
        }
        out.push_back({kVPdfSegmentClose, {0, 0, 0, 0, 0, 0}});
    }
    return out;
}

// How a glyph's composite structure relates to what the reader supports.
enum class Structure { kPlain, kTransformed, kPointMatched };

// Loads one level of the glyph at a time and recurses into its components. A point-matched
// component anywhere ends the search at once, while a transformed one is only remembered, because
// a later component may still be point-matched. The composite flag is written only when true and
// only for the outermost glyph, so the caller must set it to false first.
Structure Classify(FT_Face face, FT_UInt glyph, bool* composite, int depth = 0) {
    // FT_LOAD_NO_RECURSE keeps a composite as a list of components instead of a merged outline. A
    // glyph that fails to load or lies too deep counts as plain, so it does not take its parent
    // out of the comparison.
    if (depth > 8 || FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_RECURSE))
        return Structure::kPlain;
    if (face->glyph->format != FT_GLYPH_FORMAT_COMPOSITE) return Structure::kPlain;
    if (composite) *composite = true;
    struct Sub {
        FT_Int index;
        FT_UInt flags;
        FT_Matrix m;
    };
    // The component list is copied out before any recursion, because each nested load reuses the
    // face's single glyph slot and would overwrite it.
    std::vector<Sub> subs;
    for (FT_UInt s = 0; s < face->glyph->num_subglyphs; ++s) {
        Sub sub{};
        FT_Int a1, a2;
        FT_Get_SubGlyph_Info(face->glyph, s, &sub.index, &sub.flags, &a1, &a2, &sub.m);
        subs.push_back(sub);
    }
    Structure result = Structure::kPlain;
    for (const Sub& sub : subs) {
        // Without this flag the two arguments are point numbers to be aligned, not an x/y offset.
        if (!(sub.flags & FT_SUBGLYPH_FLAG_ARGS_ARE_XY_VALUES)) return Structure::kPointMatched;
        // Matrix entries are 16.16 fixed point, so 0x10000 is 1.0. A component that carries a
        // scale flag but an identity matrix is drawn unchanged and can still be compared.
        const bool identity = sub.m.xx == 0x10000 && sub.m.yy == 0x10000 && sub.m.xy == 0 && sub.m.yx == 0;
        if ((sub.flags & (FT_SUBGLYPH_FLAG_SCALE | FT_SUBGLYPH_FLAG_XY_SCALE | FT_SUBGLYPH_FLAG_2X2)) &&
            !identity)
            result = Structure::kTransformed;
        const Structure inner = Classify(face, FT_UInt(sub.index), nullptr, depth + 1);
        if (inner == Structure::kPointMatched) return inner;
        if (inner == Structure::kTransformed) result = inner;
    }
    return result;
}

// A whole sfnt table of the face through FreeType; empty when absent.
std::vector<uint8_t> SfntTable(FT_Face face, const char* tag) {
    const FT_ULong t = FT_MAKE_TAG(tag[0], tag[1], tag[2], tag[3]);
    FT_ULong length = 0;
    // With a null buffer and a zero length, FreeType only reports the table's size; the second
    // call fills the buffer. A nonzero result is an error, so a failure in either call gives an
    // empty vector.
    if (FT_Load_Sfnt_Table(face, t, 0, nullptr, &length) || length == 0) return {};
    std::vector<uint8_t> bytes(length);
    if (FT_Load_Sfnt_Table(face, t, 0, bytes.data(), &length)) return {};
    return bytes;
}

// The tables BearingShift reads, loaded once for each face opened (not cached by the face's
// address: a face freed and the next one opened can share an address).
struct TrueTypeBearingTables {
    std::vector<uint8_t> head, hhea, hmtx, loca, glyf;
    explicit TrueTypeBearingTables(FT_Face face)
        : head(SfntTable(face, "head")), hhea(SfntTable(face, "hhea")), hmtx(SfntTable(face, "hmtx")),
          loca(SfntTable(face, "loca")), glyf(SfntTable(face, "glyf")) {}
};

// The glyph's hmtx left side bearing minus its glyf xMin (0 for an empty glyph).
long BearingShift(const TrueTypeBearingTables& tables, FT_UInt glyph) {
    // The names bind by position and must follow the order of the fields in the struct. All five
    // have the same type, so a swapped pair would still compile.
    const auto& [head, hhea, hmtx, loca, glyf] = tables;
    // Font tables are big-endian: the bytes 0x01 0xF4 give 500. The at() calls throw on a missing
    // or short table instead of reading past its end.
    auto u16 = [](const std::vector<uint8_t>& b, size_t at) {
        return unsigned(b.at(at) << 8 | b.at(at + 1));
    };
    auto u32 = [&](const std::vector<uint8_t>& b, size_t at) { return u16(b, at) << 16 | u16(b, at + 2); };
    // The format field at byte 50 of head picks the width of the loca entries: zero means 16-bit
    // entries that hold half the byte offset, so an entry of 100 stands for byte 200. The entry
    // after a glyph's own marks its end.
    const bool longLoca = u16(head, 50) != 0;
    const size_t start = longLoca ? u32(loca, 4 * glyph) : 2 * u16(loca, 2 * glyph);
    const size_t end = longLoca ? u32(loca, 4 * glyph + 4) : 2 * u16(loca, 2 * glyph + 2);
    // An empty glyph has no record, so reading an xMin here would take bytes that belong to the
    // next glyph.
    if (start >= end) return 0;
    const unsigned metrics = u16(hhea, 34);
    // Glyphs below the hhea count have a four-byte record of advance and bearing. Later ones have
    // only a two-byte bearing after those records: with 10 records, glyph 12 is read at 4 * 10 + 2
    // * 2 = 44. The cast restores the sign of negative bearings.
    const long lsb = glyph < metrics ? int16_t(u16(hmtx, 4 * glyph + 2))
                                     : int16_t(u16(hmtx, 4 * metrics + 2 * (glyph - metrics)));
    // In a glyf record xMin follows the two-byte contour count.
    return lsb - int16_t(u16(glyf, start + 2));
}

std::vector<std::string> ReferenceFonts() {
    namespace fs = std::filesystem;
    std::vector<std::string> fonts;
    // fonts-dejavu-core ships these six; the folder may hold more from other packages.
    for (const char* name : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf",
                             "DejaVuSansMono-Bold.ttf", "DejaVuSerif.ttf", "DejaVuSerif-Bold.ttf"}) {
        const std::string path = std::string("/usr/share/fonts/truetype/dejavu/") + name;
        if (fs::exists(path)) fonts.push_back(path);
    }
    std::error_code ec;
    // With an error code passed in, a folder that cannot be opened gives an empty range instead of
    // an exception, so a machine without these fonts reaches the skip in the test.
    for (const auto& entry : fs::directory_iterator("/usr/share/fonts/truetype/liberation2", ec))
        if (entry.path().extension() == ".ttf") fonts.push_back(entry.path().string());
    // Directory iteration has no fixed order; sorting makes runs and their traces repeatable.
    std::sort(fonts.begin(), fonts.end());
    return fonts;
}

TEST(TrueTypeOutline, EveryMappedCodePointMatchesFreeType) {
    const std::vector<std::string> fonts = ReferenceFonts();
    // At most six DejaVu files can be listed, so a count of seven needs at least one Liberation
    // font.
    if (fonts.size() < 7)
        GTEST_SKIP() << "fonts-dejavu-core and fonts-liberation2 are not both installed (found "
                     << fonts.size() << " fonts)";
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    int64_t compared = 0, transformed = 0, pointMatched = 0, composites = 0;
    for (const std::string& path : fonts) {
        SCOPED_TRACE(path);
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(path, bytes));
        const VByteBuffer program = VByteBuffer::FromBytes(bytes.data(), uint32_t(bytes.size()));
        FT_Face face;
        // FreeType reads from this memory for as long as the face lives, so the bytes must outlast
        // FT_Done_Face at the end of the loop body.
        ASSERT_EQ(FT_New_Memory_Face(library, bytes.data(), FT_Long(bytes.size()), 0, &face), 0);
        ASSERT_EQ(FT_Select_Charmap(face, FT_ENCODING_UNICODE), 0);
        // Outlines and advances are compared as fractions of the em: at 2048 units per em, 1024
        // units become 0.5.
        const double scale = 1.0 / face->units_per_EM;
        const TrueTypeBearingTables bearingTables(face);
        VPdfTrueTypeFace ours;
        ASSERT_TRUE(ours.Open(program.Data(), program.Size()));
        // Several code points can share a glyph, so the recursive classification is done once per
        // glyph. The map lives inside the loop because glyph numbers mean something else in the
        // next font.
        std::map<FT_UInt, std::pair<Structure, bool>> structures;
        int mismatches = 0;
        FT_UInt glyph = 0;
        // FreeType reports the end of the charmap with glyph 0. Five differing outlines end the
        // walk for this font, which keeps the output of a broken reader short.
        for (FT_ULong code = FT_Get_First_Char(face, &glyph); glyph != 0 && mismatches < 5;
             code = FT_Get_Next_Char(face, code, &glyph)) {
            SCOPED_TRACE("U+" + std::to_string(code) + " glyph " + std::to_string(glyph));
            EXPECT_EQ(ours.GlyphIndex(uint32_t(code)), glyph);
            auto known = structures.find(glyph);
            if (known == structures.end()) {
                bool composite = false;
                const Structure structure = Classify(face, glyph, &composite);
                known = structures.emplace(glyph, std::pair{structure, composite}).first;
            }
            VPdfPath path;
            // An impossible advance, so a call that never writes the value fails the comparison
            // below.
            float advance = -1;
            const bool decoded = VPdfTrueTypeGlyphOutline(program, uint32_t(code), path, &advance);
            // Classify leaves some component in the glyph slot, so the full glyph has to be loaded
            // after it and before the outline is read. Without the no-recurse flag, FreeType
            // merges the components into one outline.
            ASSERT_EQ(FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0);
            FT_Fixed unscaled = 0;
            // With FT_LOAD_NO_SCALE the advance comes back in plain font units and not as 16.16
            // pixels, so multiplying by the em scale is enough.
            ASSERT_EQ(FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING, &unscaled), 0);
            EXPECT_FLOAT_EQ(advance, float(unscaled * scale));
            EXPECT_FALSE(path.stroke);
            EXPECT_TRUE(path.fill);
            if (known->second.first == Structure::kTransformed) {
                ++transformed;
                continue;
            }
            if (known->second.first == Structure::kPointMatched) {
                ++pointMatched;
                continue;
            }
            if (known->second.second) ++composites;
            EXPECT_TRUE(decoded);
            const std::vector<Seg> want =
                ExpectedSegments(face->glyph->outline, scale, BearingShift(bearingTables, glyph));
            const std::vector<Seg> got = Segments(path);
            bool same = want.size() == got.size();
            for (size_t i = 0; same && i < want.size(); ++i) {
                same = want[i].kind == got[i].kind;
                // The tolerance is in em fractions. One font unit at 2048 units per em is about
                // 0.00049, so float rounding passes while a point that is off by a single unit
                // fails.
                for (int k = 0; same && k < 6; ++k) same = std::fabs(want[i].v[k] - got[i].v[k]) < 2e-5f;
            }
            if (!same) ++mismatches;
            EXPECT_TRUE(same) << "segments: ours " << got.size() << ", reference " << want.size();
            ++compared;
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    // Composite glyphs with scaled or matrix components and point-matched components are outside
    // what the reader does (it places every component unscaled at its x/y offset); they are listed
    // here and only their advances are compared.
    std::printf("[ outlines ] %lld code points compared (%lld through composites); skipped: %lld with "
                "transformed components, %lld with point-matched components\n",
                (long long)compared, (long long)composites, (long long)transformed, (long long)pointMatched);
    // Guards against a run that passes only because nearly everything was skipped.
    EXPECT_GT(compared, 10000);
}

// ---- built fonts ----------------------------------------------------------------------------

void Put16(std::string& s, uint32_t v) {
    // Writes the high byte first. Bits above the low sixteen are dropped, which lets Put32 and the
    // wrapped negative values go through here.
    s += char(v >> 8);
    s += char(v);
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, v >> 16);
    Put16(s, v & 0xFFFF);
}

// A TrueType program with the given glyphs (raw glyf records), a format 4 cmap mapping 'A' + i to
// glyph i + 1 for the first glyphs, an optional format 12 subtable, and hmtx advances 500 + i.
struct FontBuilder {
    std::vector<std::string> glyphs{std::string()};  // glyph 0 is an empty .notdef
    uint32_t unitsPerEm = 1000;
    std::vector<std::array<uint32_t, 3>> groups12;  // (start, end, start glyph)
    // When false only the glyf table is left out; loca still describes the glyphs.
    bool withGlyf = true;

    // Builds the file from the current fields without changing them, so a test can build, add
    // groups and build again.
    std::string Build() const {
        std::string glyf, loca;
        for (const std::string& g : glyphs) {
            // The offset is noted before the glyph is appended, so an empty glyph gets the same
            // offset as its successor. Padding counts as part of a glyph's range: the 29-byte
            // triangle takes up 32 bytes.
            Put32(loca, uint32_t(glyf.size()));
            glyf += g;
            while (glyf.size() % 4) glyf += '\0';
        }
        // One more entry than there are glyphs, giving the end of the last one.
        Put32(loca, uint32_t(glyf.size()));
        std::string head(54, '\0');
        head[18] = char(unitsPerEm >> 8);
        head[19] = char(unitsPerEm);
        head[51] = 1;  // long loca
        std::string maxp;
        Put32(maxp, 0x00005000);
        Put16(maxp, uint32_t(glyphs.size()));
        std::string hhea(36, '\0');
        // The count of full metric records equals the number of glyphs, so each glyph has its own
        // advance in hmtx.
        hhea[34] = char(glyphs.size() >> 8);
        hhea[35] = char(glyphs.size());
        std::string hmtx;
        for (size_t i = 0; i < glyphs.size(); ++i) {
            // Every glyph gets a different advance, so a returned advance also shows which glyph
            // was used.
            Put16(hmtx, uint32_t(500 + i));
            Put16(hmtx, 0);
        }
        // cmap: format 4 with one segment 'A' .. 'A' + n - 2 (delta maps to glyph 1..), then 0xFFFF.
        std::string f4;
        // Glyph 0 is not mapped: with three glyphs in the list the last code is 'B'.
        const uint32_t last = uint32_t('A' + glyphs.size() - 2);
        Put16(f4, 4);
        // The subtable is sixteen 16-bit words long: seven of header, two end codes, one of
        // padding, then two each of start codes, deltas and range offsets.
        Put16(f4, 32);
        Put16(f4, 0);
        Put16(f4, 4);  // segCountX2
        Put16(f4, 4);
        Put16(f4, 1);
        Put16(f4, 0);
        Put16(f4, last);
        Put16(f4, 0xFFFF);
        Put16(f4, 0);
        Put16(f4, 'A');
        Put16(f4, 0xFFFF);
        // The delta is added modulo 65536: 1 - 65 is stored as 0xFFC0, and 65 + 0xFFC0 wraps to
        // glyph 1. In the same way the closing segment's delta of 1 sends 0xFFFF to glyph 0.
        Put16(f4, uint32_t(1 - 'A') & 0xFFFF);
        Put16(f4, 1);
        Put16(f4, 0);
        Put16(f4, 0);
        std::string cmap;
        const uint32_t subtables = groups12.empty() ? 1 : 2;
        Put16(cmap, 0);
        Put16(cmap, subtables);
        Put16(cmap, 3);
        Put16(cmap, 1);
        // Subtable offsets count from the start of cmap. One subtable starts at 12; with two,
        // format 4 starts at 20 and format 12 follows its 32 bytes at 52.
        Put32(cmap, 4 + 8 * subtables);
        std::string f12;
        if (!groups12.empty()) {
            Put16(cmap, 3);
            Put16(cmap, 10);
            Put32(cmap, uint32_t(4 + 8 * subtables + f4.size()));
            Put16(f12, 12);
            Put16(f12, 0);
            Put32(f12, uint32_t(16 + 12 * groups12.size()));
            Put32(f12, 0);
            Put32(f12, uint32_t(groups12.size()));
            for (const auto& g : groups12) {
                Put32(f12, g[0]);
                Put32(f12, g[1]);
                Put32(f12, g[2]);
            }
        }
        cmap += f4 + f12;
        std::vector<std::pair<std::string, std::string>> tables = {
            {"cmap", cmap}, {"head", head}, {"hhea", hhea}, {"hmtx", hmtx}, {"loca", loca}, {"maxp", maxp}};
        if (withGlyf) tables.insert(tables.begin(), {"glyf", glyf});
        std::string out;
        Put32(out, 0x00010000);
        Put16(out, uint32_t(tables.size()));
        Put16(out, 0);
        Put16(out, 0);
        Put16(out, 0);
        // Table data starts after the 12-byte header and one 16-byte entry per table, which is
        // byte 124 for seven tables.
        uint32_t offset = uint32_t(12 + 16 * tables.size());
        std::string body;
        for (const auto& [tag, data] : tables) {
            out += tag;
            Put32(out, 0);
            Put32(out, offset + uint32_t(body.size()));
            // The entry holds the unpadded length, while the body is padded so that the next table
            // starts on a multiple of four.
            Put32(out, uint32_t(data.size()));
            body += data;
            while (body.size() % 4) body += '\0';
        }
        return out + body;
    }
};

// A simple glyph: contour end points, then points as (x, y, on) with word coordinates.
std::string SimpleGlyph(const std::vector<int>& ends, const std::vector<std::array<int, 3>>& points) {
    std::string g;
    Put16(g, uint32_t(ends.size()));
    // The bounding box is left at zero, so these glyphs say nothing about their real extent.
    g += std::string(8, '\0');
    for (int e : ends) Put16(g, uint32_t(e));
    Put16(g, 0);
    // Only the on-curve bit is ever set. With the short and repeat bits clear, each coordinate is
    // a signed 16-bit difference from the previous point.
    for (const auto& p : points) g += char(p[2] ? 1 : 0);
    int x = 0, y = 0;
    for (const auto& p : points) {
        // All x differences come before all y differences. The triangle's x values 0, 100, 0 are
        // stored as 0, 100, -100.
        Put16(g, uint32_t(p[0] - x) & 0xFFFF);
        x = p[0];
    }
    for (const auto& p : points) {
        Put16(g, uint32_t(p[1] - y) & 0xFFFF);
        y = p[1];
    }
    return g;
}

// A composite glyph of (glyph, dx, dy, extra flags) components with word arguments.
std::string CompositeGlyph(const std::vector<std::array<int, 4>>& components) {
    std::string g;
    // A contour count of -1 marks the record as a composite.
    Put16(g, 0xFFFF);
    g += std::string(8, '\0');
    for (size_t i = 0; i < components.size(); ++i) {
        const auto& c = components[i];
        // 0x0001 makes the arguments 16-bit words and 0x0002 makes them x/y offsets. 0x0020, added
        // below, says that another component follows, so the last one must not have it.
        uint32_t flags = 0x0001 | 0x0002 | uint32_t(c[3]);
        if (i + 1 < components.size()) flags |= 0x0020;
        Put16(g, flags);
        Put16(g, uint32_t(c[0]));
        Put16(g, uint32_t(c[1]) & 0xFFFF);
        Put16(g, uint32_t(c[2]) & 0xFFFF);
        // The value is 2.14 fixed point. The word must be present whenever 0x0008 is set, or the
        // next component would be read from the wrong place.
        if (c[3] & 0x0008) Put16(g, 0x2000);  // scale 0.5, which the reader does not apply
    }
    return g;
}

VByteBuffer Program(const std::string& s) { return VByteBuffer::FromBytes(s.data(), uint32_t(s.size())); }

const std::string kTriangle = SimpleGlyph({2}, {{0, 0, 1}, {100, 0, 1}, {0, 100, 1}});

TEST(TrueTypeOutline, QuadToCubicUsesTwoThirds) {
    VPdfPath path;
    // Two thirds of the way from (0, 0) to (3, 3) is (2, 2), and from (6, 0) to (3, 3) it is (4,
    // 2).
    VPdfQuadToCubic(path, 0, 0, 3, 3, 6, 0);
    ASSERT_EQ(path.segments.Count(), 1);
    const VPdfPathSegment& s = path.segments[0];
    EXPECT_EQ(s.kind, kVPdfSegmentCurve);
    EXPECT_FLOAT_EQ(s.a, 2);
    EXPECT_FLOAT_EQ(s.b, 2);
    EXPECT_FLOAT_EQ(s.c, 4);
    EXPECT_FLOAT_EQ(s.d, 2);
    EXPECT_FLOAT_EQ(s.e, 6);
    EXPECT_FLOAT_EQ(s.f, 0);
}

TEST(TrueTypeOutline, UnusableProgramsFailAndKeepTheDefaultAdvance) {
    FontBuilder noGlyf;
    noGlyf.glyphs.push_back(kTriangle);
    noGlyf.withGlyf = false;
    FontBuilder good;
    good.glyphs.push_back(kTriangle);
    const std::string valid = good.Build();
    // Three ways to be unusable: shorter than 64 bytes with no valid header, a missing glyf table,
    // and a directory cut off inside its second entry (12 + 16 + 12 bytes kept) and filled with
    // junk.
    for (const std::string& program :
         {std::string(63, '\0'), noGlyf.Build(), valid.substr(0, 40) + std::string(30, 'x')}) {
        VPdfPath path;
        // The path starts with a segment in it, so a count of zero afterwards proves that a failed
        // call empties it.
        ASSERT_TRUE(path.MoveTo(1, 1));
        float advance = -1;
        EXPECT_FALSE(VPdfTrueTypeGlyphOutline(Program(program), 'A', path, &advance));
        EXPECT_FLOAT_EQ(advance, 0.6f);
        EXPECT_EQ(path.segments.Count(), 0);
    }
    VPdfPath path;
    float advance = 0;
    ASSERT_TRUE(VPdfTrueTypeGlyphOutline(Program(valid), 'A', path, &advance));
    // 'A' maps to glyph 1, whose advance is 501 of 1000 units.
    EXPECT_FLOAT_EQ(advance, 0.501f);
    EXPECT_EQ(path.segments.Count(), 4);  // move, two lines, close
    EXPECT_TRUE(VPdfTrueTypeGlyphOutline(Program(valid), 'A', path, nullptr));
}

TEST(TrueTypeOutline, UnitsPerEmZeroScalesByOneThousandth) {
    FontBuilder font;
    font.unitsPerEm = 0;
    font.glyphs.push_back(kTriangle);
    VPdfPath path;
    ASSERT_TRUE(VPdfTrueTypeGlyphOutline(Program(font.Build()), 'A', path, nullptr));
    ASSERT_EQ(path.segments.Count(), 4);
    EXPECT_FLOAT_EQ(path.segments[1].a, 0.1f);
}

TEST(TrueTypeOutline, CodePointsAboveTheBmpNeedFormat12) {
    FontBuilder font;
    font.glyphs.push_back(kTriangle);
    font.glyphs.push_back(SimpleGlyph({1}, {{0, 0, 1}, {50, 50, 1}}));
    VPdfTrueTypeFace face;
    const std::string plain = font.Build();
    ASSERT_TRUE(face.Open(reinterpret_cast<const uint8_t*>(plain.data()), int64_t(plain.size())));
    EXPECT_EQ(face.GlyphIndex('A'), 1u);
    EXPECT_EQ(face.GlyphIndex('B'), 2u);
    EXPECT_EQ(face.GlyphIndex(0x1F600), 0u);
    // The low sixteen bits of this code are those of 'A', so a lookup that cut it to 16 bits would
    // return glyph 1.
    EXPECT_EQ(face.GlyphIndex('A' + 0x10000), 0u);  // not folded onto the BMP

    // A group maps its start code to its start glyph and counts up from there, so 0x1F601 gives 1
    // + 1 = 2. The font has glyphs 0 to 2, which puts glyph 7 out of range.
    font.groups12 = {{0x1F600, 0x1F601, 1}, {0x20000, 0x20000, 7}};  // glyph 7 does not exist
    const std::string full = font.Build();
    ASSERT_TRUE(face.Open(reinterpret_cast<const uint8_t*>(full.data()), int64_t(full.size())));
    EXPECT_EQ(face.GlyphIndex(0x1F601), 2u);
    EXPECT_EQ(face.GlyphIndex(0x20000), 0u);
    EXPECT_EQ(face.GlyphIndex('A'), 1u);  // format 12 does not hold it: format 4 answers
}

TEST(TrueTypeOutline, OffCurveOnlyContourStartsAtTheMidpoint) {
    FontBuilder font;
    // A square of control points only. The contour starts at the midpoint of its first and last
    // points, (0, 50), and its curves end at (50, 0), (100, 50), (50, 100) and (0, 50) again.
    font.glyphs.push_back(SimpleGlyph({3}, {{0, 0, 0}, {100, 0, 0}, {100, 100, 0}, {0, 100, 0}}));
    VPdfPath path;
    ASSERT_TRUE(VPdfTrueTypeGlyphOutline(Program(font.Build()), 'A', path, nullptr));
    const std::vector<Seg> s = Segments(path);
    ASSERT_EQ(s.size(), 6u);  // move, four curves, close
    EXPECT_EQ(s[0].kind, kVPdfSegmentMove);
    EXPECT_FLOAT_EQ(s[0].v[0], 0.0f);
    EXPECT_FLOAT_EQ(s[0].v[1], 0.05f);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(s[i].kind, kVPdfSegmentCurve);
    EXPECT_FLOAT_EQ(s[4].v[4], 0.0f);  // the last curve ends where the contour began
    EXPECT_FLOAT_EQ(s[4].v[5], 0.05f);
    EXPECT_EQ(s[5].kind, kVPdfSegmentClose);
}

TEST(TrueTypeOutline, CompositeComponentsAreOffsetNotTransformed) {
    FontBuilder font;
    font.glyphs.push_back(kTriangle);                                               // 1
    font.glyphs.push_back(CompositeGlyph({{1, 100, 0, 0}, {1, -50, 20, 0x0008}}));  // 2
    VPdfPath path;
    ASSERT_TRUE(VPdfTrueTypeGlyphOutline(Program(font.Build()), 'B', path, nullptr));
    ASSERT_EQ(path.segments.Count(), 8);
    EXPECT_FLOAT_EQ(path.segments[0].a, 0.1f);
    EXPECT_FLOAT_EQ(path.segments[0].b, 0.0f);
    EXPECT_FLOAT_EQ(path.segments[4].a, -0.05f);
    EXPECT_FLOAT_EQ(path.segments[4].b, 0.02f);
    // The triangle's second point is at x = 100, so moving it by -50 gives 50. Had the scale been
    // applied, it would be 50 - 50 = 0.
    EXPECT_FLOAT_EQ(path.segments[5].a, 0.05f);  // the 0.5 scale is not applied
}

TEST(TrueTypeOutline, DepthAndComponentLimitsStopRunawayComposites) {
    // Glyph 1 holds the triangle; glyphs 2 .. 11 each hold the next one: a chain ten deep.
    FontBuilder chain;
    chain.glyphs.push_back(kTriangle);
    for (int g = 2; g <= 11; ++g) chain.glyphs.push_back(CompositeGlyph({{g == 2 ? 1 : g - 1, 0, 0, 0}}));
    const std::string program = chain.Build();
    VPdfTrueTypeFace face;
    ASSERT_TRUE(face.Open(reinterpret_cast<const uint8_t*>(program.data()), int64_t(program.size())));
    VPdfPath path;
    // A component past the depth limit is dropped without failing the glyph: the call succeeds and
    // the path stays empty.
    ASSERT_TRUE(face.DecodeGlyph(10, path));  // 9 levels of composites, then the triangle at depth 9: refused
    EXPECT_EQ(path.segments.Count(), 0);
    ASSERT_TRUE(face.DecodeGlyph(9, path));  // the triangle at depth 8
    EXPECT_EQ(path.segments.Count(), 4);

    // A glyph naming itself 200 times (and the triangle) would take 200^8 decodes without a bound.
    FontBuilder loop;
    loop.glyphs.push_back(kTriangle);
    std::vector<std::array<int, 4>> components(200, {2, 1, 1, 0});
    components.push_back({1, 0, 0, 0});
    loop.glyphs.push_back(CompositeGlyph(components));
    const std::string looped = loop.Build();
    ASSERT_TRUE(face.Open(reinterpret_cast<const uint8_t*>(looped.data()), int64_t(looped.size())));
    VPdfPath many;
    EXPECT_TRUE(face.DecodeGlyph(2, many));
    // Only the triangle draws anything, at four segments a time, so the component limit also
    // bounds the size of the path.
    EXPECT_LE(many.segments.Count(), 4 * VPdfLimits::kMaxGlyphComponents);
}

TEST(TrueTypeOutline, DamagedGlyphsFail) {
    const std::string tooMany = [] {
        std::string g;
        Put16(g, 1);
        g += std::string(8, '\0');
        // The record is complete, with one flag and two coordinate bytes for each of its 8193
        // points, so the point count is the only thing wrong with it.
        Put16(g, 8192);  // 8193 points
        Put16(g, 0);
        g += std::string(8193, '\x37');  // on-curve, x and y short and positive
        g += std::string(2 * 8193, '\x01');
        return g;
    }();
    // Three bytes have to go because of the padding in Build: 26 bytes are padded to 28, still one
    // short of the 29 needed. With one byte less, the padding would fill the gap.
    const std::string truncated = kTriangle.substr(0, kTriangle.size() - 3);
    const std::string instructionsPastEnd = [] {
        std::string g = kTriangle;
        // Byte 12 is the high byte of the instruction length, after ten header bytes and one end
        // point, so the length becomes 0x7F00, or 32512 bytes.
        g[12] = char(0x7F);  // instructionLength far past the glyph
        return g;
    }();
    for (const std::string& glyph : {tooMany, truncated, instructionsPastEnd}) {
        FontBuilder font;
        font.glyphs.push_back(glyph);
        VPdfPath path;
        EXPECT_FALSE(VPdfTrueTypeGlyphOutline(Program(font.Build()), 'A', path, nullptr));
        EXPECT_EQ(path.segments.Count(), 0);
    }
    // The same glyph with 8192 points decodes.
    std::string fits = tooMany;
    // Only the end point changes. The flag left over is read as the first x byte, and three bytes
    // at the end stay unused.
    fits[10] = char(0x1F);  // last end point 8191
    fits[11] = char(0xFF);
    FontBuilder font;
    font.glyphs.push_back(fits);
    VPdfPath path;
    EXPECT_TRUE(VPdfTrueTypeGlyphOutline(Program(font.Build()), 'A', path, nullptr));
}

TEST(TrueTypeOutline, SubsetPrefixAndEmbeddedFontChoice) {
    // A prefix is removed only if it is six capital letters and a plus sign with a name after it.
    // A lower-case letter, an empty rest or another separator leaves the name whole.
    struct Case {
        const char* name;
        const char* stripped;
    } cases[] = {{"ABCDEF+Arial", "Arial"}, {"ABCDEf+Arial", "ABCDEf+Arial"},
                 {"ABCDEF+", "ABCDEF+"},    {"ABCDEF-Arial", "ABCDEF-Arial"},
                 {"Arial", "Arial"},        {"", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(std::string(VPdfStripSubsetPrefix(VString(c.name)).Data()), c.stripped) << c.name;

    VPdfFontInfo fonts[4];
    fonts[0].name = "ABCDEF+Foo";  // no program: skipped
    fonts[1].name = "";
    // A single byte is enough, since the search looks at whether a program is present and not at
    // whether it can be read.
    fonts[1].fontProgram = Program("x");
    fonts[2].name = "ABCDEF+Foo";
    fonts[2].fontProgram = Program("x");
    fonts[3].name = "Bar";
    fonts[3].fontProgram = Program("x");
    EXPECT_EQ(VPdfFindEmbeddedFont(fonts, 4, VString("Foo")), 2);
    // The prefix is ignored on both sides, so two different subset tags on the same base name
    // still match.
    EXPECT_EQ(VPdfFindEmbeddedFont(fonts, 4, VString("XYZABC+Foo")), 2);
    EXPECT_EQ(VPdfFindEmbeddedFont(fonts, 4, VString("Bar")), 3);
    EXPECT_EQ(VPdfFindEmbeddedFont(fonts, 4, VString("Baz")), -1);
    // An empty name matches nothing, although the second font has an empty name and a program.
    EXPECT_EQ(VPdfFindEmbeddedFont(fonts, 4, VString("")), -1);
    EXPECT_EQ(VPdfFindEmbeddedFont(fonts, 0, VString("Foo")), -1);
    EXPECT_EQ(VPdfFindEmbeddedFont(nullptr, 4, VString("Foo")), -1);
}

}  // namespace
