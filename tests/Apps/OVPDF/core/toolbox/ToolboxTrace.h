// Reading what mupdf draws: the painted paths of a page from `mutool trace`, and number fields of
// a tool-box reply, for the invoice-sheet and page-organisation tests.
#pragma once

#include "ToolboxDriver.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace toolboxtest {

// One painted path as mutool traces it: points in the page's user space (PDF coordinates,
// origin bottom left; a path drawn inside a form is taken through the form's placement),
// rectangles already turned into their four corners, and the line width as drawn on the page.
struct TracedPath {
    bool stroke = false;
    double lineWidth = 0;
    std::string dash;  // the dash attribute ("6 4"), empty when solid
    std::vector<std::pair<double, double>> points;
};

inline std::string Attribute(const std::string& tag, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const size_t at = tag.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return tag.substr(from, tag.find('"', from) - from);
}

// The paths mutool draws on one page (1-based).
inline std::vector<TracedPath> TracePaths(const std::string& pdf, int page) {
    const vtest::ToolResult r = vtest::RunTool({"mutool", "trace", pdf, std::to_string(page)});
    EXPECT_EQ(r.exitCode, 0) << pdf << r.err;
    std::vector<TracedPath> paths;
    std::istringstream in(Out(r));
    std::string line;
    TracedPath* open = nullptr;
    double height = 0;                  // the page's, from its media box: device y runs downwards
    double m[6] = {1, 0, 0, -1, 0, 0};  // the open path's transform to device space
    while (std::getline(in, line)) {
        const size_t lt = line.find('<');
        if (lt == std::string::npos) continue;
        const std::string tag = line.substr(lt);
        if (tag.rfind("<page", 0) == 0) {
            std::istringstream box(Attribute(tag, "mediabox"));
            double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            box >> x0 >> y0 >> x1 >> y1;
            height = y1 - y0;
        } else if (tag.rfind("<stroke_path", 0) == 0 || tag.rfind("<fill_path", 0) == 0) {
            paths.emplace_back();
            open = &paths.back();
            open->stroke = tag.rfind("<stroke_path", 0) == 0;
            std::istringstream transform(Attribute(tag, "transform"));
            for (double& v : m) transform >> v;
            open->lineWidth = std::atof(Attribute(tag, "linewidth").c_str()) *
                              std::sqrt(std::fabs(m[0] * m[3] - m[1] * m[2]));
            open->dash = Attribute(tag, "dash");
        } else if (tag.rfind("</stroke_path", 0) == 0 || tag.rfind("</fill_path", 0) == 0) {
            open = nullptr;
        } else if (open && (tag.rfind("<moveto", 0) == 0 || tag.rfind("<lineto", 0) == 0)) {
            const double x = std::atof(Attribute(tag, "x").c_str()),
                         y = std::atof(Attribute(tag, "y").c_str());
            open->points.emplace_back(m[0] * x + m[2] * y + m[4], height - (m[1] * x + m[3] * y + m[5]));
        }
    }
    return paths;
}

// Bounding box of a traced path: left, bottom, right, top.
struct Extent {
    double left = 1e9, bottom = 1e9, right = -1e9, top = -1e9;
};
inline Extent ExtentOf(const TracedPath& path) {
    Extent e;
    for (const auto& [x, y] : path.points) {
        e.left = std::min(e.left, x), e.right = std::max(e.right, x);
        e.bottom = std::min(e.bottom, y), e.top = std::max(e.top, y);
    }
    return e;
}

// A number field of a reply, or fallback.
inline double ReplyNumber(const Reply& reply, const char* key, double fallback = -1) {
    VJsonDocument document;
    if (document.Parse(reply.raw.c_str()) != 0) return fallback;
    return VJsonValue::GetNumber(document.Root(), key, fallback);
}
inline std::string ReplyText(const Reply& reply, const char* key) {
    VJsonDocument document;
    if (document.Parse(reply.raw.c_str()) != 0) return "";
    return VJsonValue::GetString(document.Root(), key, "").Data();
}

}  // namespace toolboxtest
