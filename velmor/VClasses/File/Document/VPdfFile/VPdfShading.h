// Shadings (ISO 32000-1 §8.7.4.5) drawn into pictures: function-based (type 1), axial (2) and
// radial (3) with /Domain, /Extend, /Function (one function or an array of one-output functions),
// /Background and /BBox; free-form and lattice triangle meshes (4, 5) and Coons and tensor-product
// patch meshes (6, 7) with smooth colours. Colours are read in the shading's /ColorSpace
// (VPdfColorReader) and drawn as 8-bit sRGB.
//
// The picture covers a rectangle of the page; each pixel takes the colour at its centre. A mesh is
// cut into triangles drawn with colours interpolated between their corners (patches into a grid of
// kPatchSteps x kPatchSteps quads).
//
// Bounds: a mesh stream of at most VPdfLimits::kMaxShadingVertices vertices (patches count 16 points
// each); a longer one draws its first ones. The picture is the caller's size, which the interpreter
// holds to VPdfLimits::kMaxShadingPixels.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <cstdint>

struct VPdfShadingPicture {
    VByteBuffer rgba;      // width x height pixels, RGBA, rows top to bottom
    int32_t width = 0;     // pixels
    int32_t height = 0;    // pixels
    uint32_t average = 0;  // the mean colour of the painted pixels, 0xRRGGBBFF (black when none)
};

// Draws the shading (a dictionary, or a stream for the meshes) over the page rectangle area at
// width x height pixels; toPage (a b c d e f) maps shading space to page coordinates (origin
// top-left, y down). Pixels the shading does not reach stay transparent, or take its /Background
// when background is true (pattern fills; "sh" ignores it, ISO 32000-1 §8.7.4.3). False when the
// shading cannot be read or memory runs out.
[[nodiscard]] bool VPdfDrawShading(VPdfParser& parser, const VPdfObject* shading, const float* toPage,
                                   const VPdfRect& area, int32_t width, int32_t height, bool background,
                                   VPdfShadingPicture& out);

// The shading as an exact gradient over the page rectangle area, when it is one (types 2 and 3 with
// linear colours between stops, painting everywhere over the area that the gradient pads, no /BBox,
// no /Background when background is true), its stops at opacity alpha; false otherwise (out empty).
[[nodiscard]] bool VPdfShadingGradient(VPdfParser& parser, const VPdfObject* shading, const float* toPage,
                                       const VPdfRect& area, bool background, uint8_t alpha,
                                       VPdfGradient& out);

// The bounds (min x, min y, max x, max y) of a path's points, control points included; false for a
// path without any.
[[nodiscard]] bool VPdfPathBounds(const VPdfPath& path, float* box);

// The area a stroke of path at width (points) covers, as a path filled by the non-zero rule: a
// quadrilateral along each segment (curves cut into 16 lines) with butt ends and a round join at each
// corner. False when there is nothing to stroke or the path would pass kSegmentsMax.
[[nodiscard]] bool VPdfStrokeOutline(const VPdfPath& path, float width, VPdfPath& out);

// A box (min x, min y, max x, max y) that holds every glyph of a text run.
void VPdfTextRunBounds(const VPdfTextRun& run, float* box);

// Paints the shading on the page as a path filled with its picture (VPdfPath::fillPixels): over
// shape (page coordinates, by shape's fill rule) or, when shape is null, over the whole page, in
// both cases within clipping region clip. The picture covers that area's bounds within the
// region's, at two pixels a point (fewer when it would pass kMaxShadingPixels), and counts against
// the parser's image budget. toPage maps shading space to page coordinates. False when nothing was
// added (nothing to draw, a shading that cannot be read, no room or memory). alpha is the constant
// opacity of the fill.
[[nodiscard]] bool VPdfAddShadedPath(VPdfParser& parser, VPdfPage& page, const VPdfObject* shading,
                                     const float* toPage, const VPdfPath* shape, int32_t clip,
                                     bool background, uint8_t alpha = 255);
