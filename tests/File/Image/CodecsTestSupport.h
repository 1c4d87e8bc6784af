// Helpers shared by the BMP, ICO, QOI, TGA and TIFF tests: generated test pictures, a PAM writer to
// hand them to the reference tools, and the reference decode of a file as 8-bit RGBA.
#pragma once

#include "support/TestSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace codecs_test {

// A picture with gradients, noise and, when withAlpha, varying transparency; RGBA rows top first.
inline vtest::Bytes TestPicture(int w, int h, uint64_t seed, bool withAlpha) {
    vtest::Bytes noise = vtest::RandomBytes(size_t(w) * h * 4, seed);
    vtest::Bytes out(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &out[(size_t(y) * w + x) * 4];
            const uint8_t* n = &noise[(size_t(y) * w + x) * 4];
            // Flat areas give runs and repeats, the noisy band gives literal pixels.
            const bool noisy = (x / 4 + y / 3) % 3 == 0;
            p[0] = noisy ? n[0] : uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = noisy ? n[1] : uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
            p[2] = noisy ? n[2] : uint8_t((x + y) * 16);
            p[3] = withAlpha ? (noisy ? n[3] : uint8_t(x * 40)) : 255;
        }
    }
    return out;
}

// A netpbm PAM file (RGB_ALPHA or RGB) that every reference tool reads.
inline bool WritePam(const std::string& path, int w, int h, const vtest::Bytes& rgba, bool withAlpha) {
    std::string text = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                       (withAlpha ? "4" : "3") + "\nMAXVAL 255\nTUPLTYPE " +
                       (withAlpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
    vtest::Bytes file(text.begin(), text.end());
    for (size_t i = 0; i < rgba.size(); i += 4)
        file.insert(file.end(), rgba.begin() + long(i), rgba.begin() + long(i) + (withAlpha ? 4 : 3));
    return vtest::WriteFile(path, file);
}

// ImageMagick's decode of a file (of its first image) as 8-bit RGBA, top row first. autoOrient
// applies the orientation a reader only records (ImageMagick keeps a bottom-up TGA's rows in file
// order and marks the image bottom-left).
inline vtest::Bytes MagickRgba(const std::string& path, bool autoOrient = false) {
    std::vector<std::string> argv = {"convert", path + "[0]"};
    if (autoOrient) argv.push_back("-auto-orient");
    argv.insert(argv.end(), {"-depth", "8", "rgba:-"});
    const vtest::ToolResult r = vtest::RunTool(argv);
    if (r.exitCode != 0) return {};
    return r.out;
}

inline bool Run(const std::vector<std::string>& argv) { return vtest::RunTool(argv).exitCode == 0; }

// Index of the first differing byte as "pixel (x, y) channel c", or "" when equal.
// Bytes that differ by at most tolerance count as equal.
inline std::string FirstDifference(const uint8_t* ours, size_t ourSize, const vtest::Bytes& ref, int w,
                                   int tolerance = 0) {
    if (ourSize != ref.size()) return "size " + std::to_string(ourSize) + " vs " + std::to_string(ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        if (std::abs(int(ours[i]) - int(ref[i])) > tolerance) {
            const size_t px = i / 4;
            return "pixel (" + std::to_string(px % size_t(w)) + ", " + std::to_string(px / size_t(w)) +
                   ") channel " + std::to_string(i % 4) + ": " + std::to_string(ours[i]) + " vs " +
                   std::to_string(ref[i]);
        }
    }
    return "";
}

// MagickRgba of several files in one ImageMagick run (its start-up dominates small files).
inline std::vector<vtest::Bytes> MagickRgbaMany(const std::vector<std::string>& paths,
                                                bool autoOrient = false) {
    std::vector<vtest::Bytes> out(paths.size());
    if (paths.empty()) return out;
    std::vector<std::string> argv = {"convert"};
    for (size_t i = 0; i < paths.size(); ++i) {
        argv.push_back(paths[i] + "[0]");
        if (autoOrient) argv.push_back("-auto-orient");
        argv.insert(argv.end(), {"-depth", "8"});
        if (i + 1 < paths.size())
            argv.insert(argv.end(), {"-write", "rgba:" + paths[i] + ".rgba", "+delete"});
        else argv.push_back("rgba:" + paths[i] + ".rgba");
    }
    if (vtest::RunTool(argv).exitCode != 0) return out;
    for (size_t i = 0; i < paths.size(); ++i) vtest::ReadFile(paths[i] + ".rgba", out[i]);
    return out;
}

// Our decodes waiting for the reference: the file, our RGBA, its width and the tolerance.
struct PendingCheck {
    std::string label;
    std::string path;
    vtest::Bytes ours;
    int width = 0;
    int tolerance = 0;
};

inline void CheckAll(const std::vector<PendingCheck>& checks, bool autoOrient = false) {
    std::vector<std::string> paths;
    for (const PendingCheck& c : checks) paths.push_back(c.path);
    const std::vector<vtest::Bytes> refs = MagickRgbaMany(paths, autoOrient);
    for (size_t i = 0; i < checks.size(); ++i) {
        const PendingCheck& c = checks[i];
        EXPECT_EQ(FirstDifference(c.ours.data(), c.ours.size(), refs[i], c.width, c.tolerance), "")
            << c.label;
    }
}

}  // namespace codecs_test
