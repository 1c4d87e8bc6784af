// Content-stream redaction: a page's content rewritten so that nothing drawn under a set of boxes
// is left in it, while everything else stays byte for byte.
//
// Text: every glyph of a text-showing operator (Tj, TJ, ', ") is placed as ISO 32000-1 §9.4.4
// places it (the text and page matrices, size, spacings, horizontal scaling, rise) with its
// advance from the font's /Widths or /W (the standard fonts' metrics without them), and a glyph
// whose box meets a redaction box is taken out of the string: the operator becomes a TJ array
// whose move stands where the glyph was, so the glyphs after it keep their places. Paths lying
// wholly inside a box are dropped; a path that only meets a box, a shading ("sh") and a picture
// partly under a box are painted under clips that leave the boxes out (what is outside them is
// drawn as before, nothing under them); paths used only as clips stay. Image XObjects wholly
// inside a box are no longer drawn; those partly under one are reported with their placement,
// for their covered pixels to be blanked (stencil masks to unpainted). Inline images wholly
// inside a box are dropped; those partly under one are decoded, blanked under the boxes and
// reported, to be drawn from new image XObjects (dropped when they cannot be decoded). Form
// XObjects wholly inside a box are dropped; those partly under one are reported with their
// placement, for a copy of them to be redacted in turn.
//
// Limits: codes are one byte, or two for a font that shows two-byte codes; vertical writing is
// measured as horizontal.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/String/VString.h"

#include <cstdint>

class VPdfObject;
class VPdfParser;

// A rectangle of a page's default user space (x0 <= x1, y0 <= y1).
struct VPdfRedactBox {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// An image XObject drawn partly under a box: its resource name and the matrix that places its
// unit square in default user space.
struct VPdfRedactPicture {
    VString name;
    float matrix[6] = {1, 0, 0, 1, 0, 0};
};

// An inline image partly under a box, blanked there: to be written as an image XObject under
// name, which the content now draws in its place.
struct VPdfRedactMadePicture {
    VString name;
    VByteBuffer samples;  // 8-bit RGB, or 1-bit rows of a stencil mask (VPdfPixelSamples)
    int32_t width = 0, height = 0;
    bool stencil = false;
    bool interpolate = false;
};

struct VPdfRedactResult {
    VByteBuffer content;                     // the rewritten content
    VGrowArray<VPdfRedactPicture> pictures;  // pictures to blank under the boxes
    VGrowArray<VPdfRedactPicture> forms;     // forms partly under the boxes (their /Matrix in)
    VGrowArray<VPdfRedactMadePicture> made;  // image XObjects the content draws in place of inline images
    int32_t glyphs = 0;                      // glyphs taken out
    int32_t paths = 0;                       // paths dropped
    int32_t images = 0;                      // image XObjects, inline images and forms dropped
    int32_t clipped = 0;                     // paintings kept under clips that leave the boxes out
    int32_t blankedInline = 0;               // inline images written again with covered pixels blanked
    // XObjects (pictures and forms) whose drawing was taken out at a place wholly under the boxes,
    // and those drawn somewhere clear of every box: a name dropped and never drawn clear is
    // nothing the page shows any more, and its object must not stay in the output either.
    VGrowArray<VString> dropped;
    VGrowArray<VString> clear;
    // A form still drawn has no resources of its own and draws with these: any name dropped here
    // may still be drawn (and shown) through it.
    bool formsInherit = false;
};

// Rewrites data[0 .. length), a page's content drawn with resources (may be null), against
// boxes[0 .. count). textOnly: only glyphs are taken out (an edit that draws new text in their
// place), paths and pictures stay. Covered pixels of inline images are set to blank (0xRRGGBB).
// False without memory or for content past the parse limits
// (nothing is then written in result.content).
[[nodiscard]] bool VPdfRedactContent(VPdfParser& parser, const VPdfObject* resources, const uint8_t* data,
                                     int32_t length, const VPdfRedactBox* boxes, int32_t count,
                                     VPdfRedactResult* result, bool textOnly = false, uint32_t blank = 0);

// Sets to colour (0xRRGGBB) every pixel of an RGBA picture of width x height any part of which,
// placed by matrix (the unit square, row 0 at its top), lies under one of the boxes. The number set.
int64_t VPdfBlankPixels(uint8_t* rgba, int32_t width, int32_t height, const float matrix[6],
                        const VPdfRedactBox* boxes, int32_t count, uint32_t colour);

// Sets to blank[0 .. components) every pixel (as VPdfBlankPixels places them) under one of the
// boxes of a picture's raw samples: width x height pixels of components samples of bits (1, 2, 4,
// 8 or 16) each, rows starting on a byte (ISO 32000-1 §8.9.3), samples holding at least as many
// rows. The number of pixels set.
int64_t VPdfBlankSamples(uint8_t* samples, int32_t width, int32_t height, int32_t components, int32_t bits,
                         const uint32_t* blank, const float matrix[6], const VPdfRedactBox* boxes,
                         int32_t count);

// An RGBA picture's samples to be written again: 8-bit RGB, or for a stencil mask 1-bit rows
// (ISO 32000-1 §8.9.6.2, default /Decode: 0 paints) where a dark pixel paints. False without memory
// or for a picture past 1 GiB of samples.
[[nodiscard]] bool VPdfPixelSamples(const uint8_t* rgba, int32_t width, int32_t height, bool stencil,
                                    VByteBuffer& samples);

// One change to a picture a page's own content draws (an image XObject's "Do" or an inline
// image), found by its place: the box its unit square covers in default user space. Everything
// else of the content stays byte for byte.
struct VPdfPictureEdit {
    enum Action : int32_t {
        kReplace = 0,    // the picture's operator draws the image XObject name instead, in its place
        kDelete = 1,     // the picture is no longer drawn
        kTransform = 2,  // the picture is drawn moved by matrix (default user space: a move or a resize)
    };
    int32_t action = kReplace;
    VPdfRedactBox placed;  // where the picture stands (within a point and half a percent of its size)
    int32_t nth = 0;       // among the pictures placed there, in drawing order, the one meant
    VString name;          // kReplace: the XObject resource drawn instead
    float matrix[6] = {1, 0, 0, 1, 0, 0};  // kTransform
    int32_t object = -1;                   // kReplace: the writer's shared object name stands for
    bool done = false;                     // out: the picture was found and changed
};

// Rewrites data[0 .. length), a page's content drawn with resources (may be null), with
// edits[0 .. count) applied to the pictures it draws itself (not those inside forms) into
// content; each edit's done tells whether its picture was found. ctm (null: identity) places the
// content in default user space: a form's content is edited with the matrix its use draws it by.
// forms (may be null) receives every form XObject the content draws, with that matrix, once per
// use in drawing order; formNames[0 .. formNameCount) name, for those uses in that order, an
// XObject drawn in place of the form (empty: the form as it is), so that one use can draw a copy.
// False without memory or for content past the parse limits.
[[nodiscard]] bool VPdfEditPictures(VPdfParser& parser, const VPdfObject* resources, const uint8_t* data,
                                    int32_t length, VPdfPictureEdit* edits, int32_t count,
                                    VByteBuffer* content, const float* ctm = nullptr,
                                    VGrowArray<VPdfRedactPicture>* forms = nullptr,
                                    const VString* formNames = nullptr, int32_t formNameCount = 0);
