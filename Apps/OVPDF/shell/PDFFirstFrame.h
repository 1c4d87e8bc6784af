// The window's first frame for the document the command line opened: the reader's page as it
// will stand once the web view has drawn it (the title and tool bars as bands of their colours,
// the sidebar's panel when it opens by default, the canvas, and page 1 with its shadow at the
// place and size the page's layout gives it), drawn by the host with the engine's own raster
// renderer while the web engine starts. The host lays it over the window and takes it away when
// the page says it has drawn its first page, so that the hand-over neither flashes nor jumps.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

#include <cstdint>

class VPdfFile;

// How the page will show the document, from the open reply (doc_id, last_page, zoom, rotation,
// color_mode, display_mode, scroll_y) and the settings.
struct PDFFirstView {
    int32_t lastPage = 1;
    VString zoom = "fit_width";
    int32_t rotation = 0;
    int32_t colorMode = 0;
    VString displayMode = "continuous";
    double scrollY = 0;
    bool sidebar = true;  // the sidebar opens by default
};

// The page's frame of page 1 in CSS pixels of the window's client area.
struct PDFFirstPageRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Where the page puts page 1 (widthPt x heightPt points as shown) in a client area of width x
// height CSS pixels; false when the page would not show page 1 there at once (another page
// remembered, a scroll position, a zoom that crops to the content, pages side by side, a view
// turned or in another colour theme): no frame is better than one that jumps.
[[nodiscard]] bool PDFFirstPagePlace(const PDFFirstView& view, float widthPt, float heightPt, int32_t width,
                                     int32_t height, PDFFirstPageRect* out);

// The frame itself, width x height CSS pixels at scale device pixels each, as opaque RGBA rows
// into rgba (resized); false, rgba untouched, when PDFFirstPagePlace refuses, the document has no
// page or the page cannot be drawn.
[[nodiscard]] bool PDFComposeFirstFrame(const VPdfFile& pdf, const PDFFirstView& view, int32_t width,
                                        int32_t height, int32_t scale, VByteBuffer* rgba);

// The view of a document from its open reply (JSON text) and the settings; false when the reply
// is not an open document's.
[[nodiscard]] bool PDFFirstViewFromReply(const VString& reply, PDFFirstView* view, VString* docId);
