// Clipping in the raster renderer (ISO 32000-1 §8.5.4): the coverage of a page's clipping regions
// on the canvas, one byte a pixel (255 inside, 0 outside, no partial coverage, like the fills), and
// the drawing of one item under it: the pixels of the item's box are kept before it is drawn and
// those outside the region are put back after, so that no drawing primitive needs to know of clips.
//
// A region's coverage is its path filled by its rule (each row sampled at its centre, spans from the
// rounded crossings, as the renderer fills) intersected with the coverage of the region it lies in.
// The last region built is kept: items of one region come one after another.
#pragma once

#include "Base/Container/VGrowArray.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

// Fills path (page coordinates scaled by sx, sy) into coverage, the window of width x height canvas
// pixels whose top-left pixel is (left, top), one byte a pixel, rows top to bottom: bytes inside
// by the path's rule become value, the others stay. Curves are cut into 16 lines, rectangle
// segments are closed subpaths. False when memory for the edges runs out.
[[nodiscard]] bool VPdfFillCoverage(const VPdfPath& path, float sx, float sy, int32_t left, int32_t top,
                                    int32_t width, int32_t height, uint8_t* coverage, uint8_t value);

class VPdfRasterClip {
public:
    VPdfRasterClip(const VPdfPage& page, int32_t width, int32_t height, float sx, float sy)
        : page_(page), width_(width), height_(height), sx_(sx), sy_(sy) {}

    // What draws the glyphs of text runs [first, first + count) of the page into coverage (width x
    // height bytes, 255 where ink falls): the renderer's, for regions set by text. Without one such
    // regions cover nothing.
    using TextPainter = bool (*)(void* context, int32_t first, int32_t count, uint8_t* coverage);
    void SetTextPainter(TextPainter painter, void* context) {
        painter_ = painter;
        painterContext_ = context;
    }

    // The coverage of region clip (width x height bytes); null for clip < 0, a region the page does
    // not have, or without memory.
    const uint8_t* Coverage(int32_t clip);

    // Before an item of region clip is drawn over the canvas box [left, right) x [top, bottom)
    // (clamped to the canvas; the item must draw nothing outside it): keeps those pixels. False when
    // the item is not to be drawn at all (its region's coverage cannot be made). With clip < 0 it
    // keeps nothing and returns true. With a shape, only the inside of that path (by its rule) within
    // the region keeps what is drawn: a fill drawn from a picture.
    [[nodiscard]] bool Begin(const uint8_t* canvas, int32_t clip, int64_t left, int64_t top, int64_t right,
                             int64_t bottom, const VPdfPath* shape = nullptr);
    // After the item is drawn: puts back the kept pixels outside the region (and the shape).
    void End(uint8_t* canvas);

private:
    const VPdfPage& page_;
    int32_t width_, height_;
    float sx_, sy_;
    int32_t built_ = -1;  // the region whose coverage mask_ holds, -1 for none
    TextPainter painter_ = nullptr;
    void* painterContext_ = nullptr;
    VGrowArray<uint8_t> mask_;
    VGrowArray<uint8_t> inside_;       // one region's coverage of the box being built
    VGrowArray<uint8_t> glyphs_;       // a glyph region's coverage of the whole canvas
    int32_t dirty_[4] = {0, 0, 0, 0};  // the box of mask_ that may hold non-zero bytes
    VGrowArray<uint8_t> kept_;         // the pixels of the box while an item is drawn
    VGrowArray<uint8_t> shape_;        // the shape's coverage of the box, when there is one
    bool active_ = false;              // pixels are kept
    bool shaped_ = false;              // shape_ applies
    int32_t region_ = -1;              // the region of the item being drawn, -1 for none
    int32_t left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;
};
