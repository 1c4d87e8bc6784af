// The window's first frame for the document the command line opened: the reader's page as it
// will stand once the web view has drawn it (the title and tool bars as bands of their colours,
// the sidebar's panel when it opens by default, the canvas, and the pages in view from the
// remembered one, with their shadows, at the places and sizes the page's layout gives them),
// drawn by the host with the engine's own raster renderer while the web engine starts. The host
// lays it over the window and takes it away when the page says it has drawn its first page, so
// that the hand-over neither flashes nor jumps.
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

// A page's frame in CSS pixels of the window's client area; page is its index (0 = page 1).
struct PDFFirstPageRect {
    int32_t page = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Where the page puts a page of widthPt x heightPt points (as shown) at the top of its stage in a
// client area of width x height CSS pixels; false when the page would not show the document as
// drawn (a zoom that crops to the content, pages side by side, a view turned or in another colour
// theme): no frame is better than one that jumps.
[[nodiscard]] bool PDFFirstPagePlace(const PDFFirstView& view, float widthPt, float heightPt, int32_t width,
                                     int32_t height, PDFFirstPageRect* out);

// The pages the reader shows first, top to bottom: the remembered page (view.lastPage) scrolled
// to the remembered position when that still puts it on the reading line, else with its top at
// the stage's top (as far as the stage scrolls), and whatever part of its neighbours the viewport
// then holds. False when PDFFirstPagePlace refuses or more than kMost pages would show.
struct PDFFirstLayout {
    static constexpr int32_t kMost = 8;
    int32_t count = 0;
    PDFFirstPageRect pages[kMost];
};
[[nodiscard]] bool PDFFirstFramePages(const VPdfFile& pdf, const PDFFirstView& view, int32_t width,
                                      int32_t height, PDFFirstLayout* out);

// The frame itself, width x height CSS pixels at scale device pixels each, as opaque RGBA rows
// into rgba (resized); false, rgba untouched, when PDFFirstFramePages refuses, the document has
// no page or a page cannot be drawn. Pages still pending (a page-first load) are brought in.
[[nodiscard]] bool PDFComposeFirstFrame(VPdfFile& pdf, const PDFFirstView& view, int32_t width,
                                        int32_t height, int32_t scale, VByteBuffer* rgba);

// The view of a document from its open reply (JSON text) and the settings; false when the reply
// is not an open document's.
[[nodiscard]] bool PDFFirstViewFromReply(const VString& reply, PDFFirstView* view, VString* docId);
