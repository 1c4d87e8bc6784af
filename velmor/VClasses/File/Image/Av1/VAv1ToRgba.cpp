#include "File/Image/Av1/VAv1ToRgba.h"

#include "File/Image/Av1/VAv1PixelLimit.h"

#include <algorithm>

namespace {

constexpr int64_t kMaxSide = 65536;
constexpr int64_t kMaxOutputBytes = 0x7fffffff;

// Cr to R, Cb to B, Cb to G, Cr to G in units of 1/16384.
struct Av1Coefficients {
    int64_t crToR, cbToB, cbToG, crToG;
};

Av1Coefficients CoefficientsFor(int matrix) {
    if (matrix == 1) return {25802, 30402, -3069, -7670};
    if (matrix == 9 || matrix == 10) return {24160, 30825, -2696, -9361};
    return {22970, 29032, -5638, -11700};
}

// Halves away from zero, from 1/16384 units to whole values.
inline int64_t RoundQ14(int64_t v) { return v >= 0 ? (v + 8192) >> 14 : -((8192 - v) >> 14); }

inline uint8_t Clamp255(int64_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// The depth-dependent constants of one conversion.
struct Av1Range {
    int bits;
    int64_t maxValue, half, lumaOffset, lumaRange, chromaRange, chromaMid;
    bool full;

    // One sample (luma, or any identity-path channel) to 0..255.
    [[nodiscard]] uint8_t Scale(int64_t v) const {
        if (!full) return Clamp255(((v - lumaOffset) * 255 + lumaRange / 2) / lumaRange);
        if (bits == 8) return Clamp255(v);
        return Clamp255((half + v * 255) / maxValue);
    }
};

inline int ChromaAt(const uint16_t* plane, int stride, int w, int h, int col, int row) {
    col = std::clamp(col, 0, w - 1);
    row = std::clamp(row, 0, h - 1);
    return plane[int64_t(row) * stride + col];
}

}  // namespace

int VAv1SampleChroma(const uint16_t* plane, int chromaWidth, int chromaHeight, int chromaStride, int x, int y,
                     int lumaWidth, int lumaHeight, int subsamplingX, int subsamplingY,
                     int chromaSamplePosition) {
    (void)lumaHeight;
    auto c = [&](int col, int row) {
        return ChromaAt(plane, chromaStride, chromaWidth, chromaHeight, col, row);
    };
    const bool lastOddColumn = (lumaWidth & 1) != 0 && x == lumaWidth - 1;
    if (!subsamplingX && !subsamplingY) return c(x, y);
    if (subsamplingX && !subsamplingY) {
        if (lastOddColumn) return c(chromaWidth - 1, y);
        if (chromaSamplePosition == 2) {
            if ((x & 1) == 0) return c(x >> 1, y);
            return (c((x - 1) >> 1, y) + c((x + 1) >> 1, y) + 1) >> 1;
        }
        const int m = (x - 1) >> 1;
        if ((x & 1) == 0) return (c(m, y) + 3 * c(m + 1, y) + 2) >> 2;
        return (3 * c(m, y) + c(m + 1, y) + 2) >> 2;
    }
    // Both directions subsampled. A vertical-only subsampling is not an AV1 layout; it is treated
    // the same way, which is what its sample grid means.
    int g, t;
    if (lastOddColumn) {
        g = chromaWidth - 1;
        t = 4;
    } else if (chromaSamplePosition == 1 || chromaSamplePosition == 2) {
        g = x >> 1;
        t = (x & 1) == 0 ? 4 : 2;
    } else {
        g = (x - 1) >> 1;
        t = (x & 1) == 0 ? 1 : 3;
    }
    int r, u;
    if (chromaSamplePosition == 2) {
        r = y >> 1;
        u = (y & 1) == 0 ? 4 : 2;
    } else {
        r = (y - 1) >> 1;
        u = (y & 1) == 0 ? 1 : 3;
    }
    const int below = c(g + 1, r + 1) * (4 - t) + t * c(g, r + 1);
    const int above = c(g + 1, r) * (4 - t) + t * c(g, r);
    return (below * (4 - u) + above * u + 8) >> 4;
}

bool VAv1ToRgba(const VAv1Picture& picture, VByteBuffer& pixels, int matrix, int fullRange) {
    const int64_t width = picture.width, height = picture.height;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
    if (width * height > VAv1PixelLimit()) return false;
    if (width * height * 4 > kMaxOutputBytes) return false;
    const int bits = picture.BitDepth;
    if (bits != 8 && bits != 10 && bits != 12) return false;
    const int64_t lumaSamples = int64_t(picture.PlaneStride[0]) * (height - 1) + width;
    if (picture.planes[0].IsEmpty() || picture.PlaneStride[0] < width ||
        int64_t(picture.planes[0].Size()) < lumaSamples * 2)
        return false;
    if (matrix < 0) matrix = picture.matrix_coefficients;
    const bool full = fullRange < 0 ? picture.color_range != 0 : fullRange != 0;

    const int s = bits - 8;
    Av1Range range{};
    range.bits = bits;
    range.maxValue = (int64_t(1) << bits) - 1;
    range.half = range.maxValue >> 1;
    range.lumaOffset = int64_t(16) << s;
    range.lumaRange = int64_t(219) << s;
    range.chromaRange = int64_t(224) << s;
    range.chromaMid = int64_t(1) << (bits - 1);
    range.full = full;

    const uint16_t* luma = reinterpret_cast<const uint16_t*>(picture.planes[0].Data());
    const int64_t lumaStride = picture.PlaneStride[0];
    const bool mono = picture.mono_chrome != 0;
    const int cw = int(picture.PlaneWidth[1]), ch = int(picture.PlaneHeight[1]);
    const int cstride = int(picture.PlaneStride[1]);
    if (!mono) {
        // Both chroma planes are read with the U plane's geometry.
        const int64_t chromaSamples = int64_t(cstride) * (ch - 1) + cw;
        if (cw <= 0 || ch <= 0 || cstride < cw || picture.planes[1].IsEmpty() ||
            picture.planes[2].IsEmpty() || int64_t(picture.planes[1].Size()) < chromaSamples * 2 ||
            int64_t(picture.planes[2].Size()) < chromaSamples * 2)
            return false;
    }

    pixels.InitSized(uint32_t(width * height * 4), false);
    if (pixels.Size() != uint32_t(width * height * 4)) return false;
    uint8_t* out = pixels.MutableData();

    if (mono) {
        for (int64_t y = 0; y < height; ++y) {
            const uint16_t* row = luma + y * lumaStride;
            for (int64_t x = 0; x < width; ++x, out += 4) {
                const uint8_t gray = range.Scale(row[x]);
                out[0] = out[1] = out[2] = gray;
                out[3] = 255;
            }
        }
        return true;
    }

    const uint16_t* planeU = reinterpret_cast<const uint16_t*>(picture.planes[1].Data());
    const uint16_t* planeV = reinterpret_cast<const uint16_t*>(picture.planes[2].Data());
    const int sx = picture.subsampling_x, sy = picture.subsampling_y, csp = picture.chroma_sample_position;
    const Av1Coefficients k = CoefficientsFor(matrix);
    for (int64_t y = 0; y < height; ++y) {
        const uint16_t* row = luma + y * lumaStride;
        for (int64_t x = 0; x < width; ++x, out += 4) {
            const int64_t Y = row[x];
            const int64_t cb = VAv1SampleChroma(planeU, cw, ch, cstride, int(x), int(y), int(width),
                                                int(height), sx, sy, csp);
            const int64_t cr = VAv1SampleChroma(planeV, cw, ch, cstride, int(x), int(y), int(width),
                                                int(height), sx, sy, csp);
            out[3] = 255;
            if (matrix == 0) {
                out[0] = range.Scale(cr);
                out[1] = range.Scale(Y);
                out[2] = range.Scale(cb);
                continue;
            }
            int64_t yq, cbq, crq;
            if (!full) {
                yq = ((Y - range.lumaOffset) * 255 * 16384 + range.lumaRange / 2) / range.lumaRange;
                cbq = (cb - range.chromaMid) * 255 / range.chromaRange;
                crq = (cr - range.chromaMid) * 255 / range.chromaRange;
            } else if (bits == 8) {
                yq = Y * 16384;
                cbq = cb - 128;
                crq = cr - 128;
            } else {
                yq = (Y * 255 * 16384 + range.half) / range.maxValue;
                cbq = (cb - range.chromaMid) * 255 / range.maxValue;
                crq = (cr - range.chromaMid) * 255 / range.maxValue;
            }
            out[0] = Clamp255(RoundQ14(yq + k.crToR * crq));
            out[1] = Clamp255(RoundQ14(yq + k.cbToG * cbq + k.crToG * crq));
            out[2] = Clamp255(RoundQ14(yq + k.cbToB * cbq));
        }
    }
    return true;
}
