// Glyph images of a face: outlines through the rasteriser, COLR layers composited over each other,
// and PNG strikes decoded and box-resampled to the wanted size.
#include "Base/Buffer/VByteOrder.h"
#include "Base/Memory/VMemory.h"
#include "File/Image/VImageDecoder.h"
#include "velmor/VelmorUI/UIText/VFontFace.h"
#include "velmor/VelmorUI/UIText/VFontRasterizer.h"

#include <cmath>
#include <cstring>

namespace {

constexpr int32_t kMaxBitmapSide = 4096;     // outline and decoded-strike bitmaps, each way
constexpr int32_t kMaxResampledSide = 2048;  // a resampled colour bitmap, each way
constexpr double kMaxCoordinate = 32768;     // the outline's box in pixels, each side

// Per-axis weights of the box filter: destination index d covers the source interval
// [d S / D, (d + 1) S / D]; each source pixel it touches contributes its overlap.
struct AxisWeights {
    int32_t* first = nullptr;   // per destination index: first entry in the arrays below
    int32_t* source = nullptr;  // source index of an entry
    double* weight = nullptr;   // overlap of an entry
    // Walks the destination pixels in order, so the entries of index d lie together at first[d] to
    // first[d + 1] - 1. Shrinking 5 pixels to 2 gives ratio 2.5: index 0 takes sources 0, 1, 2
    // with weights 1, 1, 0.5, index 1 takes 2, 3, 4 with 0.5, 1, 1, and first becomes 0, 3, 6.
    // Call it once per object, since a second call would overwrite the pointers without freeing
    // them.
    bool Build(int32_t sourceSize, int32_t destinationSize) {
        // The inner borders of both pixel grids cut the axis into at most S + D - 1 pieces, and
        // each piece needs one entry.
        const int64_t entries = int64_t(sourceSize) + destinationSize + 1;
        first = static_cast<int32_t*>(VMalloc(uint64_t(destinationSize + 1) * sizeof(int32_t)));
        source = static_cast<int32_t*>(VMalloc(uint64_t(entries) * sizeof(int32_t)));
        weight = static_cast<double*>(VMalloc(uint64_t(entries) * sizeof(double)));
        if (!first || !source || !weight) return false;
        const double ratio = double(sourceSize) / destinationSize;
        int32_t n = 0;
        for (int32_t d = 0; d < destinationSize; ++d) {
            first[d] = n;
            // The last interval ends exactly at sourceSize, so rounding in the product cannot trim
            // the final source pixel.
            const double lo = d * ratio, hi = d + 1 == destinationSize ? sourceSize : (d + 1) * ratio;
            for (int32_t s = int32_t(std::floor(lo)); s < sourceSize && s < hi; ++s) {
                const double overlap = std::fmin(s + 1.0, hi) - std::fmax(double(s), lo);
                if (overlap <= 0 || n >= entries) continue;
                source[n] = s;
                weight[n++] = overlap;
            }
        }
        // The closing entry lets readers use first[d + 1] for the last index too.
        first[destinationSize] = n;
        return true;
    }
    // Also releases what a failed Build did allocate. The object owns its arrays, so it must not
    // be copied.
    ~AxisWeights() {
        VFree(first);
        VFree(source);
        VFree(weight);
    }
};

// The negated test sends NaN to 0 as well. Halves round up: 127.5 becomes 128.
uint8_t RoundChannel(double v) {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return uint8_t(std::floor(v + 0.5));
}

// Symmetric about zero: 2.5 gives 3 and -2.5 gives -3.
int32_t RoundHalfAway(double v) { return int32_t(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

}  // namespace

// Averages colour weighted by alpha, so the hidden colour of transparent pixels does not bleed
// into edges. An opaque red pixel and a transparent one in equal parts give red 255 with alpha
// 127.5, stored as 128, instead of a darkened red.
void VResampleRgbaBox(const uint8_t* source, int32_t sourceWidth, int32_t sourceHeight, uint8_t* destination,
                      int32_t destinationWidth, int32_t destinationHeight) {
    if (!source || !destination || sourceWidth <= 0 || sourceHeight <= 0 || destinationWidth <= 0 ||
        destinationHeight <= 0)
        return;
    AxisWeights xs, ys;
    if (!xs.Build(sourceWidth, destinationWidth) || !ys.Build(sourceHeight, destinationHeight)) {
        // The caller gets no status, and its buffer may be fresh memory, so it is made fully
        // transparent.
        std::memset(destination, 0, size_t(destinationWidth) * destinationHeight * 4);
        return;
    }
    for (int32_t dy = 0; dy < destinationHeight; ++dy) {
        for (int32_t dx = 0; dx < destinationWidth; ++dx) {
            double area = 0, alpha = 0, red = 0, green = 0, blue = 0;
            for (int32_t iy = ys.first[dy]; iy < ys.first[dy + 1]; ++iy) {
                const uint8_t* row = source + size_t(ys.source[iy]) * sourceWidth * 4;
                for (int32_t ix = xs.first[dx]; ix < xs.first[dx + 1]; ++ix) {
                    const double w = ys.weight[iy] * xs.weight[ix];
                    const uint8_t* p = row + size_t(xs.source[ix]) * 4;
                    const double wa = w * p[3];
                    area += w;
                    alpha += wa;
                    red += wa * p[0];
                    green += wa * p[1];
                    blue += wa * p[2];
                }
            }
            uint8_t* out = destination + (size_t(dy) * destinationWidth + dx) * 4;
            if (alpha <= 0 || area <= 0) {
                std::memset(out, 0, 4);
                continue;
            }
            out[0] = RoundChannel(red / alpha);
            out[1] = RoundChannel(green / alpha);
            out[2] = RoundChannel(blue / alpha);
            out[3] = RoundChannel(alpha / area);
        }
    }
}

// Returns a VMalloc'd RGBA image that the caller frees, or null with width and height untouched.
uint8_t* VFontFace::DecodeColorBitmap(const uint8_t* png, int32_t length, float scale, int32_t* width,
                                      int32_t* height) {
    if (!png || length <= 0 || !width || !height || !(scale > 0) || !std::isfinite(scale)) return nullptr;
    int32_t w = 0, h = 0;
    VByteBuffer pixels;
    if (!VImageDecoder::Decode(png, length, VString("png"), &w, &h, &pixels)) return nullptr;
    // The resampler reads w x h x 4 bytes without knowing the buffer's size, so the size must
    // match exactly.
    if (w < 1 || h < 1 || w > kMaxBitmapSide || h > kMaxBitmapSide ||
        int64_t(pixels.Size()) != int64_t(w) * h * 4)
        return nullptr;
    const double fw = double(w) * scale, fh = double(h) * scale;
    // Tested before rounding, because a large scale could give a value that int32_t cannot hold. A
    // side under one pixel is refused, not rounded up.
    if (fw < 1 || fh < 1 || fw > kMaxResampledSide || fh > kMaxResampledSide) return nullptr;
    const int32_t nw = RoundHalfAway(fw), nh = RoundHalfAway(fh);
    if (nw < 1 || nh < 1 || nw > kMaxResampledSide || nh > kMaxResampledSide) return nullptr;
    auto* out = static_cast<uint8_t*>(VMalloc(uint64_t(nw) * nh * 4));
    if (!out) return nullptr;
    VResampleRgbaBox(pixels.Data(), w, h, out, nw, nh);
    *width = nw;
    *height = nh;
    return out;
}

// Despite the name, the result is one coverage byte per pixel, without colour. The bitmap is sized
// from the box in the glyph header, and the offsets place its top-left corner relative to the
// glyph origin, y downwards. The caller frees it; on null the outputs are untouched.
uint8_t* VFontFace::ColorGlyphBitmap(const VFontFace* face, float scaleX, float scaleY, int32_t glyph,
                                     int32_t* width, int32_t* height, int32_t* offsetX, int32_t* offsetY) {
    if (!width || !height || !offsetX || !offsetY) return nullptr;
    if (!(scaleX > 0) || !(scaleY > 0) || !std::isfinite(scaleX) || !std::isfinite(scaleY)) return nullptr;
    int32_t length = 0;
    const int32_t at = LocateGlyph(face, glyph, &length);
    if (at < 0 || length < 10) return nullptr;
    const uint8_t* g = face->data + at;
    const int32_t xMin = VLoadBeI16(g + 2), yMin = VLoadBeI16(g + 4);
    const int32_t xMax = VLoadBeI16(g + 6), yMax = VLoadBeI16(g + 8);
    if (xMin >= xMax || yMin >= yMax) return nullptr;
    // Font y points up and bitmap y down, so yMax becomes the top. With scale 1/64, yMax 700 and
    // yMin -150 give -10.9375 and 2.34, rounded outwards to rows -11 to 3, a height of 14.
    const double fx0 = xMin * double(scaleX), fy0 = -yMax * double(scaleY);
    const double fx1 = xMax * double(scaleX), fy1 = -yMin * double(scaleY);
    // Bounds the box before the int32_t conversions below, which are undefined for values out of
    // range.
    for (double v : {fx0, fy0, fx1, fy1})
        if (!(v >= -kMaxCoordinate && v <= kMaxCoordinate)) return nullptr;
    if (fx1 - fx0 > kMaxBitmapSide || fy1 - fy0 > kMaxBitmapSide) return nullptr;
    const int32_t x0 = int32_t(std::floor(fx0)), y0 = int32_t(std::floor(fy0));
    const int32_t w = int32_t(std::ceil(fx1)) - x0, h = int32_t(std::ceil(fy1)) - y0;
    // Checked again because outward rounding can add a pixel: a box from 0.5 to 4096.5 passes the
    // test above but spans 4097 pixels.
    if (w < 1 || h < 1 || w > kMaxBitmapSide || h > kMaxBitmapSide) return nullptr;
    VFontVertex* vertices = nullptr;
    const int32_t n = ParseGlyf(face, glyph, &vertices, 0);
    if (n <= 0) return nullptr;
    VFontRasterizer::EdgeList edges;
    // The shift moves the box's corner to pixel (0, 0). In the example above y0 is -11, so a point
    // at y 700 lands at 11 - 10.9375 = 0.0625, in the first row.
    VFontRasterizer::FlattenOutline(vertices, n, scaleX, scaleY, float(-x0), float(-y0), &edges);
    VFree(vertices);
    uint8_t* bitmap = nullptr;
    // Zeroed memory is needed because Coverage returns without writing when it has no scratch
    // memory. An outline without edges yields null, not a blank bitmap.
    if (edges.count > 0) bitmap = static_cast<uint8_t*>(VCalloc(w, uint64_t(h)));
    if (bitmap) VFontRasterizer::Coverage(edges.edges, edges.count, bitmap, w, h);
    // EdgeList has no destructor, so it is freed here before either return.
    edges.Free();
    if (!bitmap) return nullptr;
    *width = w;
    *height = h;
    *offsetX = x0;
    *offsetY = y0;
    return bitmap;
}

// The index from CmapLookup is passed on untested, so an unmapped code point draws whatever glyph
// the lookup returns for it.
uint8_t* VFontFace::RasterizeCodepoint(const VFontFace* face, float scaleX, float scaleY, int32_t codePoint,
                                       int32_t* width, int32_t* height, int32_t* offsetX, int32_t* offsetY) {
    return ColorGlyphBitmap(face, scaleX, scaleY, int32_t(CmapLookup(face, codePoint)), width, height,
                            offsetX, offsetY);
}

// Works in passes: count the layers, fetch their glyph and palette indices, rasterise each to
// coverage while growing a common box, then blend them in order, first layer at the bottom.
// Returns RGBA that the caller frees.
uint8_t* VFontFace::RenderColrGlyph(const VFontFace* face, int32_t glyph, float scale, int32_t* width,
                                    int32_t* height, int32_t* offsetX, int32_t* offsetY,
                                    bool* foregroundOnly) {
    if (!width || !height || !offsetX || !offsetY) return nullptr;
    const int32_t layers = FindColrGlyph(face, glyph, nullptr, nullptr, 0);
    if (layers <= 0) return nullptr;
    struct Layer {
        uint8_t* alpha;
        int32_t w, h, x, y;
        uint16_t glyph, palette;
    };
    // Zeroed so that the cleanup loop finds null in layers that were never rasterised.
    auto* layer = static_cast<Layer*>(VCalloc(layers, sizeof(Layer)));
    auto* glyphs = static_cast<uint16_t*>(VMalloc(uint64_t(layers) * 2));
    auto* palettes = static_cast<uint16_t*>(VMalloc(uint64_t(layers) * 2));
    uint8_t* out = nullptr;
    float* accum = nullptr;
    bool allForeground = true;
    // Declared before the first goto, since C++ forbids jumping past an initialisation into its
    // scope.
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, drawn = 0;
    if (!layer || !glyphs || !palettes || FindColrGlyph(face, glyph, glyphs, palettes, layers) != layers)
        goto done;
    for (int32_t i = 0; i < layers; ++i) {
        Layer& l = layer[i];
        l.glyph = glyphs[i];
        l.palette = palettes[i];
        // Decided before rasterising, so even a layer without an image counts if it names a
        // palette colour.
        if (l.palette != kForegroundPaletteIndex) allForeground = false;
        l.alpha = ColorGlyphBitmap(face, scale, scale, l.glyph, &l.w, &l.h, &l.x, &l.y);
        // A layer without an image is left out and the others are still drawn.
        if (!l.alpha) continue;
        if (drawn++ == 0) {
            x0 = l.x, y0 = l.y, x1 = l.x + l.w, y1 = l.y + l.h;
        } else {
            if (l.x < x0) x0 = l.x;
            if (l.y < y0) y0 = l.y;
            if (l.x + l.w > x1) x1 = l.x + l.w;
            if (l.y + l.h > y1) y1 = l.y + l.h;
        }
    }
    // Each layer fits the limit by itself, but layers lying far apart can make a common box that
    // does not.
    if (drawn == 0 || x1 - x0 < 1 || y1 - y0 < 1 || x1 - x0 > kMaxBitmapSide || y1 - y0 > kMaxBitmapSide)
        goto done;
    {
        const int32_t w = x1 - x0, h = y1 - y0;
        accum = static_cast<float*>(VCalloc(w, uint64_t(h) * 4 * sizeof(float)));
        out = accum ? static_cast<uint8_t*>(VMalloc(uint64_t(w) * h * 4)) : nullptr;
        if (!out) goto done;
        for (int32_t i = 0; i < layers; ++i) {
            const Layer& l = layer[i];
            if (!l.alpha) continue;
            // Palette colours are stored blue, green, red, alpha.
            uint8_t bgra[4] = {0, 0, 0, 255};
            // Foreground layers keep the opaque black set above. A layer whose colour cannot be
            // read is skipped, though its box has already widened the image.
            if (l.palette != kForegroundPaletteIndex && !GetPaletteColor(face, l.palette, bgra)) continue;
            const float red = bgra[2], green = bgra[1], blue = bgra[0], paletteAlpha = bgra[3] / 255.0f;
            for (int32_t y = 0; y < l.h; ++y) {
                const uint8_t* src = l.alpha + size_t(y) * l.w;
                // x0 and y0 are the minima over the drawn layers, so both differences are
                // non-negative and the row stays inside the accumulator.
                float* dst = accum + (size_t(y + l.y - y0) * w + (l.x - x0)) * 4;
                for (int32_t x = 0; x < l.w; ++x, dst += 4) {
                    const float o = src[x] / 255.0f * paletteAlpha;
                    if (o <= 0) continue;
                    // Colours are held multiplied by alpha, on a 0 to 255 scale, with alpha from 0
                    // to 1. Blue at o = 0.5 over opaque red gives red 127.5, blue 127.5 and alpha
                    // 1.
                    dst[0] = red * o + dst[0] * (1 - o);
                    dst[1] = green * o + dst[1] * (1 - o);
                    dst[2] = blue * o + dst[2] * (1 - o);
                    dst[3] = o + dst[3] * (1 - o);
                }
            }
        }
        for (int64_t i = 0; i < int64_t(w) * h; ++i) {
            const float* a = accum + i * 4;
            uint8_t* o = out + i * 4;
            if (a[3] <= 0) {
                std::memset(o, 0, 4);
                continue;
            }
            // Divides the alpha back out: a lone layer of red 200 at o = 0.5 holds 100 and 0.5,
            // and is stored as red 200, alpha 128.
            o[0] = RoundChannel(a[0] / a[3]);
            o[1] = RoundChannel(a[1] / a[3]);
            o[2] = RoundChannel(a[2] / a[3]);
            o[3] = RoundChannel(a[3] * 255.0);
        }
        *width = w;
        *height = h;
        *offsetX = x0;
        *offsetY = y0;
        // Written only on success, so callers must not read it after a null result.
        if (foregroundOnly) *foregroundOnly = allForeground;
    }
// Success also passes through here: the working buffers go and only out survives.
done:
    if (layer)
        for (int32_t i = 0; i < layers; ++i) VFree(layer[i].alpha);
    VFree(layer);
    VFree(glyphs);
    VFree(palettes);
    VFree(accum);
    if (out && drawn == 0) {
        VFree(out);
        out = nullptr;
    }
    return out;
}
