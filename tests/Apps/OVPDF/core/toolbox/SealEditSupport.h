// What the seal and content-edit tests share: inputs made by toolbox_seal.py once per suite, the
// placements mutool trace reads from a written page, the images pikepdf reads back, and the
// reply's keys read with the framework's JSON parser.
#pragma once

#include "ToolboxDriver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace sealtest {

using toolboxtest::Out;

inline const std::string& Script() {
    static const std::string script =
        std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/toolbox_seal.py";
    return script;
}

// The inputs of toolbox_seal.py "make", made once for the whole test program.
inline const vtest::TempDir& Inputs() {
    static std::unique_ptr<vtest::TempDir> folder;
    if (!folder) {
        folder = std::make_unique<vtest::TempDir>();
        const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", Script(), "make", folder->Path()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    return *folder;
}

inline std::string Input(const std::string& name) { return Inputs().File(name); }

// Skips unless the reference tools and Python modules the tests read with are present.
#define SEAL_REQUIRE_TOOLS()                                                                                 \
    VTEST_REQUIRE_TOOL("mutool");                                                                            \
    VTEST_REQUIRE_TOOL("pdftotext");                                                                         \
    VTEST_REQUIRE_TOOL("pdfimages");                                                                         \
    if (vtest::RunTool({"/usr/bin/python3", "-c", "import pikepdf, pypdf, reportlab, PIL"}).exitCode != 0)   \
    GTEST_SKIP() << "python3-pikepdf, python3-pypdf, python3-reportlab or python3-pil is not installed"

// One thing mutool trace draws, in page coordinates (origin top-left, y down).
struct Drawn {
    std::string kind;                   // "image" or "text"
    double x = 0, y = 0, w = 0, h = 0;  // image box; for text x and the baseline y
    int pixelWidth = 0, pixelHeight = 0;
    double size = 0;  // text
    std::string text;
};

inline std::vector<Drawn> Trace(const std::string& pdf, int page) {
    const vtest::ToolResult r =
        vtest::RunTool({"/usr/bin/python3", Script(), "trace", pdf, std::to_string(page)});
    EXPECT_EQ(r.exitCode, 0) << pdf << r.err;
    std::vector<Drawn> items;
    std::istringstream in(Out(r));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Drawn d;
        fields >> d.kind;
        if (d.kind == "image") {
            fields >> d.x >> d.y >> d.w >> d.h >> d.pixelWidth >> d.pixelHeight;
        } else {
            fields >> d.x >> d.y >> d.size;
            std::getline(fields, d.text);
            if (!d.text.empty() && d.text[0] == ' ') d.text.erase(0, 1);
        }
        items.push_back(d);
    }
    return items;
}

inline std::vector<Drawn> Only(const std::vector<Drawn>& items, const std::string& kind) {
    std::vector<Drawn> kept;
    for (const Drawn& d : items)
        if (d.kind == kind) kept.push_back(d);
    return kept;
}

// An image XObject of a page as pikepdf reads it: RGB with the soft mask's alpha.
struct ImageDump {
    int width = 0, height = 0;
    bool smask = false;
    std::string filter;
    vtest::Bytes rgba;
};

inline std::vector<ImageDump> Images(const std::string& pdf, int page, const vtest::TempDir& scratch) {
    const vtest::ToolResult r =
        vtest::RunTool({"/usr/bin/python3", Script(), "rgba", pdf, std::to_string(page), scratch.Path()});
    EXPECT_EQ(r.exitCode, 0) << pdf << r.err;
    std::vector<ImageDump> images;
    std::istringstream in(Out(r));
    int n = 0, smask = 0;
    ImageDump d;
    while (in >> n >> d.width >> d.height >> smask >> d.filter) {
        d.smask = smask != 0;
        EXPECT_TRUE(vtest::ReadFile(scratch.File(std::to_string(n) + ".rgba"), d.rgba));
        images.push_back(d);
    }
    return images;
}

// Pillow's RGBA of an image file.
inline vtest::Bytes PillowPixels(const std::string& image, const vtest::TempDir& scratch) {
    const std::string out = scratch.File("pillow.rgba");
    const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", Script(), "pixels", image, out});
    EXPECT_EQ(r.exitCode, 0) << image << r.err;
    vtest::Bytes pixels;
    EXPECT_TRUE(vtest::ReadFile(out, pixels));
    return pixels;
}

// Keys of a reply beyond the ones toolboxtest::Reply reads.
struct Keys {
    explicit Keys(const std::string& raw) { parsed = document.Parse(raw.c_str()) == 0; }
    std::string Text(const char* key) const {
        return VJsonValue::GetString(document.Root(), key, "<missing>").Data();
    }
    double Number(const char* key) const { return VJsonValue::GetNumber(document.Root(), key, -1); }
    int Bool(const char* key) const {  // -1 when missing
        if (!VJsonValue::Find(document.Root(), key)) return -1;
        return VJsonValue::GetBool(document.Root(), key, false) ? 1 : 0;
    }
    VJsonDocument document;
    bool parsed = false;
};

}  // namespace sealtest
