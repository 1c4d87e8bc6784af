// Shared helpers of the text engine tests: font files (system fonts and the committed test
// fonts), FreeType faces, and outlines in one comparable form.
#pragma once

#include "velmor/VelmorUI/UIText/VFontFace.h"
#include "support/TestSupport.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <string>
#include <vector>

namespace uitext {

inline const char* const kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const char* const kDejaVuSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
inline const char* const kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
inline const char* const kNotoEmoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

// A font file read into memory with our face over it.
struct LoadedFont {
    vtest::Bytes bytes;
    VFontFace face;
    bool ok = false;
};
inline LoadedFont LoadFont(const std::string& path) {
    LoadedFont f;
    f.ok = vtest::ReadFile(path, f.bytes) && f.face.Load(f.bytes.data(), int32_t(f.bytes.size()));
    return f;
}
inline std::string TestFont(const std::string& name) { return vtest::FixturePath("uitext/" + name); }

// Skips loudly when a system font package is missing (bootstrap installs it).
#define UITEXT_REQUIRE_FONT(var, path)                                                                       \
    ::uitext::LoadedFont var = ::uitext::LoadFont(path);                                                     \
    if (!var.ok)                                                                                             \
    GTEST_SKIP() << "font " << (path) << " is not installed (fonts-dejavu-core, fonts-noto-color-emoji)"

// A FreeType library and face over the same bytes.
class FtFace {
public:
    explicit FtFace(const vtest::Bytes& bytes) {
        if (FT_Init_FreeType(&lib_) != 0) return;
        if (FT_New_Memory_Face(lib_, bytes.data(), FT_Long(bytes.size()), 0, &face_) != 0) face_ = nullptr;
    }
    ~FtFace() {
        if (face_) FT_Done_Face(face_);
        if (lib_) FT_Done_FreeType(lib_);
    }
    FtFace(const FtFace&) = delete;
    FtFace& operator=(const FtFace&) = delete;
    FT_Face get() const { return face_; }

private:
    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
};

// One outline segment: a line or a quadratic curve ending at (x, y).
struct Segment {
    bool curve;
    long cx, cy;  // control point of a curve
    long x, y;    // end point
};
struct Contour {
    long startX, startY;
    std::vector<Segment> segments;
};
using Outline = std::vector<Contour>;

// Our vertices as contours of segments.
inline Outline FromVertices(const VFontVertex* v, int32_t n) {
    Outline out;
    for (int32_t i = 0; i < n; ++i) {
        if (v[i].type == VFontVertex::kMoveTo || out.empty()) {
            out.push_back({v[i].x, v[i].y, {}});
        } else if (v[i].type == VFontVertex::kQuadControl && i + 1 < n) {
            out.back().segments.push_back({true, v[i].x, v[i].y, v[i + 1].x, v[i + 1].y});
            ++i;
        } else {
            out.back().segments.push_back({false, 0, 0, v[i].x, v[i].y});
        }
    }
    return out;
}

// FreeType's decomposition of the glyph slot's outline.
inline Outline FromFreeType(const FT_Outline& outline) {
    Outline out;
    FT_Outline_Funcs funcs{};
    funcs.move_to = [](const FT_Vector* to, void* user) {
        static_cast<Outline*>(user)->push_back({to->x, to->y, {}});
        return 0;
    };
    funcs.line_to = [](const FT_Vector* to, void* user) {
        static_cast<Outline*>(user)->back().segments.push_back({false, 0, 0, to->x, to->y});
        return 0;
    };
    funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* user) {
        static_cast<Outline*>(user)->back().segments.push_back({true, c->x, c->y, to->x, to->y});
        return 0;
    };
    funcs.cubic_to = [](const FT_Vector*, const FT_Vector*, const FT_Vector*, void*) { return 1; };
    FT_Outline_Decompose(const_cast<FT_Outline*>(&outline), &funcs, &out);
    return out;
}

// Closed contours as cyclic segment lists: lines of zero length are dropped, so that an explicit
// closing line and an implicit one compare equal.
inline std::vector<Segment> Cyclic(const Contour& c) {
    std::vector<Segment> out;
    long x = c.startX, y = c.startY;
    std::vector<Segment> all = c.segments;
    if (all.empty() || all.back().x != c.startX || all.back().y != c.startY)
        all.push_back({false, 0, 0, c.startX, c.startY});
    for (const Segment& s : all) {
        if (!s.curve && s.x == x && s.y == y) continue;
        out.push_back(s);
        x = s.x;
        y = s.y;
    }
    return out;
}

inline bool Near(long a, long b, long tolerance) { return a - b <= tolerance && b - a <= tolerance; }

// True when both outlines have the same contours, each the same cyclic sequence of segments up
// to a rotation, every coordinate within tolerance font units.
inline bool SameOutline(const Outline& a, const Outline& b, long tolerance, std::string* why) {
    if (a.size() != b.size()) {
        *why = "contour count " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
        return false;
    }
    for (size_t c = 0; c < a.size(); ++c) {
        const std::vector<Segment> sa = Cyclic(a[c]), sb = Cyclic(b[c]);
        if (sa.size() != sb.size()) {
            *why = "contour " + std::to_string(c) + " segments " + std::to_string(sa.size()) + " vs " +
                   std::to_string(sb.size());
            return false;
        }
        bool found = sa.empty();
        for (size_t r = 0; r < sb.size() && !found; ++r) {
            bool all = true;
            for (size_t i = 0; i < sa.size() && all; ++i) {
                const Segment& p = sa[i];
                const Segment& q = sb[(i + r) % sb.size()];
                all = p.curve == q.curve && Near(p.x, q.x, tolerance) && Near(p.y, q.y, tolerance) &&
                      (!p.curve || (Near(p.cx, q.cx, tolerance) && Near(p.cy, q.cy, tolerance)));
            }
            found = all;
        }
        if (!found) {
            *why = "contour " + std::to_string(c) + " differs";
            return false;
        }
    }
    return true;
}

}  // namespace uitext
