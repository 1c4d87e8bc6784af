// The host's first frame of a document: page 1 where the reader's page puts it (the numbers below
// were read off the real window at 1200 x 780 with the sidebar open: the page frame at x 266,
// y 88, 914 pixels wide), the bands and panel in the page's colours, and no frame at all for a
// view the page would not open as drawn. A document reopened at a remembered page shows that
// page (and the neighbours in view) where the page's stage puts them after its scroll restore.
#include "Apps/OVPDF/shell/PDFFirstFrame.h"

#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

uint32_t Pixel(const VByteBuffer& rgba, int32_t width, int32_t x, int32_t y) {
    const uint8_t* p = rgba.Data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

TEST(FirstFrame, PageOnePlacedAsTheReaderPlacesIt) {
    PDFFirstView view;
    PDFFirstPageRect rect;
    ASSERT_TRUE(PDFFirstPagePlace(view, 612, 792, 1200, 780, &rect));
    EXPECT_EQ(rect.x, 266);
    EXPECT_EQ(rect.y, 88);
    EXPECT_EQ(rect.width, 914);
    EXPECT_EQ(rect.height, 1183);
    // Without the sidebar the page is centred in the whole width, and fit-width stops at 1180.
    view.sidebar = false;
    ASSERT_TRUE(PDFFirstPagePlace(view, 612, 792, 1600, 900, &rect));
    EXPECT_EQ(rect.width, 1180);
    EXPECT_EQ(rect.x, (1600 - 1180) / 2);
    // Fit page: the page's height fills the viewport less its margin.
    view.zoom = "fit_page";
    ASSERT_TRUE(PDFFirstPagePlace(view, 612, 792, 1200, 780, &rect));
    EXPECT_EQ(rect.height, 780 - 74 - 32);
    // A percentage: CSS pixels are 1.25 points' worth at 100 %.
    view.zoom = "100%";
    ASSERT_TRUE(PDFFirstPagePlace(view, 612, 792, 1200, 780, &rect));
    EXPECT_EQ(rect.width, 765);
}

TEST(FirstFrame, ViewsThatWouldNotShowPageOneAsDrawnGetNoFrame) {
    struct Case {
        const char* what;
        void (*change)(PDFFirstView&);
    } cases[] = {
        {"cropped to the content", [](PDFFirstView& v) { v.zoom = "fit_content"; }},
        {"pages side by side", [](PDFFirstView& v) { v.displayMode = "facing"; }},
        {"turned", [](PDFFirstView& v) { v.rotation = 90; }},
        {"night colours", [](PDFFirstView& v) { v.colorMode = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PDFFirstView view;
        c.change(view);
        PDFFirstPageRect rect;
        EXPECT_FALSE(PDFFirstPagePlace(view, 612, 792, 1200, 780, &rect));
    }
}

TEST(FirstFrame, FrameHoldsTheBandsThePanelAndTheDrawnPage) {
    VPdfFile pdf;
    ASSERT_TRUE(pdf.CreateNew("t", "a"));
    ASSERT_GE(pdf.AddBlankPage(612, 792), 0);
    ASSERT_TRUE(pdf.StampTextOnAllPages("FIRST", 60, 0x000000FF));
    PDFFirstView view;
    for (const int32_t scale : {1, 2}) {
        SCOPED_TRACE(scale);
        VByteBuffer rgba;
        ASSERT_TRUE(PDFComposeFirstFrame(pdf, view, 1200, 780, scale, &rgba));
        const int32_t W = 1200 * scale;
        ASSERT_EQ(rgba.Size(), uint32_t(W) * uint32_t(780 * scale) * 4);
        EXPECT_EQ(Pixel(rgba, W, 5 * scale, 5 * scale), 0x0B1120u);      // title bar
        EXPECT_EQ(Pixel(rgba, W, 5 * scale, 50 * scale), 0x1E293Bu);     // tool bar
        EXPECT_EQ(Pixel(rgba, W, 100 * scale, 150 * scale), 0x151F32u);  // sidebar
        EXPECT_EQ(Pixel(rgba, W, 250 * scale, 150 * scale), 0x263246u);  // canvas
        EXPECT_EQ(Pixel(rgba, W, 270 * scale, 92 * scale), 0xFFFFFFu);   // the page's corner
        // The shadow darkens the canvas beside the page.
        EXPECT_LT(Pixel(rgba, W, 265 * scale, 400 * scale) & 0xFF, 0x46u);
        // The stamped text is drawn on the page.
        int64_t ink = 0;
        for (int32_t y = 88 * scale; y < 780 * scale; ++y)
            for (int32_t x = 266 * scale; x < 1180 * scale; ++x) ink += Pixel(rgba, W, x, y) != 0xFFFFFFu;
        EXPECT_GT(ink, 0);
    }
    // A document without pages, or a view it refuses: no frame.
    VPdfFile empty;
    VByteBuffer rgba;
    EXPECT_FALSE(PDFComposeFirstFrame(empty, view, 1200, 780, 1, &rgba));
    view.rotation = 90;
    EXPECT_FALSE(PDFComposeFirstFrame(pdf, view, 1200, 780, 1, &rgba));
    EXPECT_TRUE(rgba.IsEmpty());
}

// Six letter pages that differ all over: each wholly highlighted in a colour of its own.
void SixDifferentPages(VPdfFile& pdf) {
    ASSERT_TRUE(pdf.CreateNew("t", "a"));
    for (int32_t k = 0; k < 6; ++k) {
        ASSERT_GE(pdf.AddBlankPage(612, 792), 0);
        VPdfAnnotation mark;
        mark.x = 0;
        mark.y = 0;
        mark.width = 612;
        mark.height = 792;
        mark.color = 0x2040A0FFu + (uint32_t(k) << 26);
        ASSERT_TRUE(pdf.AddAnnotation(k, mark));
    }
}

// Every page of layout within the workspace (below y 74) is our renderer's drawing of that page at
// the frame's size.
void ExpectPagesDrawn(const VPdfFile& pdf, const PDFFirstLayout& layout, const VByteBuffer& frame, int32_t W,
                      int32_t H) {
    for (int32_t k = 0; k < layout.count; ++k) {
        const PDFFirstPageRect& r = layout.pages[k];
        if (r.y + r.height <= 74 || r.y >= H) continue;
        SCOPED_TRACE(r.page);
        VByteBuffer page;
        ASSERT_TRUE(pdf.RenderPageRgba(r.page, r.width, r.height, 0, kVPdfThemeNormal, page));
        int64_t differ = 0, ink = 0;
        for (int32_t y = std::max(r.y, 74); y < std::min(r.y + r.height, H); ++y)
            for (int32_t x = r.x; x < std::min(r.x + r.width, W); ++x) {
                const uint32_t want = Pixel(page, r.width, x - r.x, y - r.y);
                differ += Pixel(frame, W, x, y) != want;
                ink += want != 0xFFFFFFu;
            }
        EXPECT_EQ(differ, 0);
        EXPECT_GT(ink, 0);  // the part compared holds the page's own colour
    }
}

TEST(FirstFrame, RememberedPageIsDrawnWhereTheReaderRestoresIt) {
    VPdfFile pdf;
    SixDifferentPages(pdf);
    // 1200 x 780 with the sidebar: fit-width letter pages are 914 x 1183 and lie 1197 apart from
    // the stage's top at 14; the viewport is 706 high, its reading line 268 down.
    struct Case {
        const char* what;
        int32_t lastPage;
        double scrollY;
        const char* zoom;
        int32_t pages[3];  // first two shown, 0-based (-1: none)
        int32_t firstY;    // top of the remembered page's frame in the window
    } cases[] = {
        {"page 3 at its top", 3, 0, "fit_width", {1, 2, -1}, 88},
        {"page 3 scrolled 300 into it", 3, 2394 + 300, "fit_width", {2, -1, -1}, 88 - 300},
        {"scrolled to page 3's foot: page 4 shows below it",
         3,
         2394 + 900,
         "fit_width",
         {2, 3, -1},
         88 - 900},
        {"a stored position that no longer holds page 3", 3, 3400, "fit_width", {1, 2, -1}, 88},
        {"past the last page", 40, 0, "fit_width", {4, 5, -1}, 88},
        // Half size pages (383 x 496, 510 apart): the stage scrolls no further than its foot, so the
        // last page stands lower and page 5 shows above it.
        {"the last page of short pages", 6, 0, "50%", {4, 5, -1}, 74 + 2564 - (3088 - 706)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PDFFirstView view;
        view.lastPage = c.lastPage;
        view.scrollY = c.scrollY;
        view.zoom = c.zoom;
        PDFFirstLayout layout;
        ASSERT_TRUE(PDFFirstFramePages(pdf, view, 1200, 780, &layout));
        int32_t remembered = -1;
        for (int32_t k = 0; k < layout.count; ++k)
            if (layout.pages[k].page == std::min(c.lastPage, 6) - 1) remembered = k;
        ASSERT_GE(remembered, 0);
        EXPECT_EQ(layout.pages[remembered].y, c.firstY);
        // Only the pages in view, or whose shadow reaches into it.
        ASSERT_LE(layout.count, 3);
        for (int32_t k = 0; k < 3; ++k)
            EXPECT_EQ(k < layout.count ? layout.pages[k].page : -1, c.pages[k]) << k;
        VByteBuffer frame;
        ASSERT_TRUE(PDFComposeFirstFrame(pdf, view, 1200, 780, 1, &frame));
        ExpectPagesDrawn(pdf, layout, frame, 1200, 780);
    }
    // One page at a time: the remembered page stands at the stage's top whatever the scroll.
    PDFFirstView single;
    single.displayMode = "single";
    single.lastPage = 4;
    single.scrollY = 500;
    PDFFirstLayout layout;
    ASSERT_TRUE(PDFFirstFramePages(pdf, single, 1200, 780, &layout));
    ASSERT_EQ(layout.count, 1);
    EXPECT_EQ(layout.pages[0].page, 3);
    EXPECT_EQ(layout.pages[0].y, 88);
}

TEST(FirstFrame, RememberedPageOfAPageFirstOpenIsBroughtInAndDrawn) {
    VPdfFile made;
    SixDifferentPages(made);
    const VByteBuffer file = VPdfWriteDocument(made);
    ASSERT_FALSE(file.IsEmpty());
    VPdfFile pdf;
    ASSERT_TRUE(pdf.LoadPageFirst(file, nullptr, 2));
    // Scrolled to page 3's foot: page 4, still pending, shows below it.
    PDFFirstView view;
    view.lastPage = 3;
    view.scrollY = 2394 + 900;
    PDFFirstLayout layout;
    ASSERT_TRUE(PDFFirstFramePages(pdf, view, 1200, 780, &layout));
    ASSERT_EQ(layout.count, 2);
    EXPECT_GE(pdf.GetPage(3)->pendingEntry, 0);
    VByteBuffer frame;
    ASSERT_TRUE(PDFComposeFirstFrame(pdf, view, 1200, 780, 1, &frame));
    EXPECT_LT(pdf.GetPage(3)->pendingEntry, 0);
    ExpectPagesDrawn(pdf, layout, frame, 1200, 780);
}

TEST(FirstFrame, ViewComesFromTheOpenReply) {
    PDFFirstView view;
    VString id;
    ASSERT_TRUE(
        PDFFirstViewFromReply(VString("{\"ok\":true,\"doc_id\":\"d1\",\"last_page\":4,\"zoom\":\"fit_page\","
                                      "\"rotation\":0,\"color_mode\":2,\"display_mode\":\"single\","
                                      "\"scroll_y\":10.5}"),
                              &view, &id));
    EXPECT_EQ(id, VString("d1"));
    EXPECT_EQ(view.lastPage, 4);
    EXPECT_EQ(view.zoom, VString("fit_page"));
    EXPECT_EQ(view.colorMode, 2);
    EXPECT_EQ(view.displayMode, VString("single"));
    EXPECT_EQ(view.scrollY, 10.5);
    EXPECT_FALSE(PDFFirstViewFromReply(VString("{\"ok\":false,\"error\":\"x\"}"), &view, &id));
    EXPECT_FALSE(PDFFirstViewFromReply(VString("not json"), &view, &id));
}

}  // namespace
