// Comparing page renderings with the reference tools' pictures: reading their PNM and PAM files
// and the share of pixels that agree.
#pragma once

#include "support/TestSupport.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace rendertest {

// A PNM or PAM file as the reference tools write it (comments in the header allowed).
struct Pnm {
    int32_t width = 0, height = 0, channels = 0;
    vtest::Bytes samples;  // 8-bit, interleaved; P4 unpacked to one byte a pixel, 1 = black
};

inline Pnm ReadPnm(const std::string& path) {
    Pnm out;
    vtest::Bytes f;
    if (!vtest::ReadFile(path, f) || f.size() < 3 || f[0] != 'P') return out;
    const char kind = char(f[1]);
    size_t at = 2;
    auto word = [&]() {
        std::string w;
        for (;;) {
            while (at < f.size() && isspace(f[at])) ++at;
            if (at < f.size() && f[at] == '#') {
                while (at < f.size() && f[at] != '\n') ++at;
                continue;
            }
            break;
        }
        while (at < f.size() && !isspace(f[at])) w += char(f[at++]);
        return w;
    };
    int32_t maxval = 1;
    if (kind == '7') {
        for (std::string w = word(); !w.empty() && w != "ENDHDR"; w = word()) {
            if (w == "WIDTH") out.width = std::stoi(word());
            if (w == "HEIGHT") out.height = std::stoi(word());
            if (w == "DEPTH") out.channels = std::stoi(word());
            if (w == "MAXVAL") maxval = std::stoi(word());
        }
    } else {
        out.width = std::stoi(word());
        out.height = std::stoi(word());
        if (kind != '4') maxval = std::stoi(word());
        out.channels = kind == '6' ? 3 : 1;
    }
    ++at;  // the one white-space byte before the samples
    if (maxval != 255 && kind != '4') return Pnm();
    const size_t count = size_t(out.width) * out.height * out.channels;
    if (kind == '4') {
        const size_t rowBytes = (size_t(out.width) + 7) / 8;
        for (int32_t y = 0; y < out.height; ++y)
            for (int32_t x = 0; x < out.width; ++x)
                out.samples.push_back((f[at + y * rowBytes + x / 8] >> (7 - x % 8)) & 1);
        return out;
    }
    if (at + count > f.size()) return Pnm();
    out.samples.assign(f.begin() + long(at), f.begin() + long(at + count));
    return out;
}

// Share of pixels of two RGB(A) renderings within 8 per channel of each other.
inline double Agreement(const uint8_t* a, int32_t aStep, const uint8_t* b, int32_t bStep, int64_t count) {
    int64_t same = 0;
    for (int64_t i = 0; i < count; ++i) {
        const uint8_t* p = a + i * aStep;
        const uint8_t* q = b + i * bStep;
        same += std::abs(p[0] - q[0]) <= 8 && std::abs(p[1] - q[1]) <= 8 && std::abs(p[2] - q[2]) <= 8;
    }
    return double(same) / double(count);
}

// The yardstick of a rendering check over several pages: per page our agreement with pdftoppm no
// more than 0.10 below mutool's, and on average within 0.03 of it. Pages mutool did not draw are
// held to a floor of their own and left out of the means.
struct Yardstick {
    double ours = 0, theirs = 0;
    int32_t compared = 0;

    void Add(double share, double mutool, double floor) {
        if (mutool >= 0) {
            EXPECT_GE(share, mutool - 0.10);
            ours += share;
            theirs += mutool;
            ++compared;
        } else {
            EXPECT_GE(share, floor);
        }
    }
    void Finish(const char* tag) const {
        if (compared == 0) return;
        std::printf("[ %s ] mean of %d pages: ours %.4f, mutool %.4f\n", tag, compared, ours / compared,
                    theirs / compared);
        EXPECT_GE(ours / compared, theirs / compared - 0.03);
    }
};

}  // namespace rendertest
