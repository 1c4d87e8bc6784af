// The host's first frame of a document: page 1 where the reader's page puts it (the numbers below
// were read off the real window at 1200 x 780 with the sidebar open: the page frame at x 266,
// y 88, 914 pixels wide), the bands and panel in the page's colours, and no frame at all for a
// view the page would not open on page 1 as drawn.
#include "Apps/OVPDF/shell/PDFFirstFrame.h"

#include "File/Document/VPdfFile/VPdfFile.h"

#include <gtest/gtest.h>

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
        {"a remembered page", [](PDFFirstView& v) { v.lastPage = 7; }},
        {"a scroll position", [](PDFFirstView& v) { v.scrollY = 120; }},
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
    view.lastPage = 3;
    EXPECT_FALSE(PDFComposeFirstFrame(pdf, view, 1200, 780, 1, &rgba));
    EXPECT_TRUE(rgba.IsEmpty());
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
