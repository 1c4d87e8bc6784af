#include "Apps/OVPDF/shell/PDFFirstFrame.h"

#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The page's layout (index.html), in CSS pixels: the title bar and the tool bar above the
// workspace, the sidebar (its panel, right border and resize grip), the space the fit modes
// leave around a page, the stage's top padding, and the widest a fitted page gets.
constexpr int32_t kTitleBarHeight = 36;
constexpr int32_t kWorkspaceTop = 74;
constexpr int32_t kSidebarPanel = 239;
constexpr int32_t kSidebarWidth = 246;  // panel, its 1-pixel border and the 6-pixel grip
constexpr int32_t kStagePadding = 14;
constexpr int32_t kFitMarginX = 40;
constexpr int32_t kFitMarginY = 32;
constexpr int32_t kWidestFit = 1180;
constexpr int32_t kNarrowestPage = 220;

// The page's colours (0xRRGGBB): --bg-app, --bg-bar, --bg-panel, --bg-canvas, --border, and the
// title bar's own.
constexpr uint32_t kTitleBar = 0x0B1120;
constexpr uint32_t kToolBar = 0x1E293B;
constexpr uint32_t kPanel = 0x151F32;
constexpr uint32_t kCanvas = 0x263246;
constexpr uint32_t kBorder = 0x334155;
constexpr uint32_t kGrip = 0x0F172A;

// The page's shadow (0 2px 10px rgba(0,0,0,.45)) as the web engine draws it: how much black lies
// over the canvas at each distance from the page's box moved 2 pixels down, in 1/256.
constexpr int32_t kShadowReach = 9;
constexpr int32_t kShadow[kShadowReach + 1] = {60, 54, 41, 33, 26, 19, 14, 10, 8, 3};

void Fill(uint8_t* rgba, int32_t stride, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
    for (int32_t y = y0; y < y1; ++y) {
        uint8_t* p = rgba + (size_t(y) * size_t(stride) + size_t(x0)) * 4;
        for (int32_t x = x0; x < x1; ++x, p += 4) {
            p[0] = uint8_t(colour >> 16);
            p[1] = uint8_t(colour >> 8);
            p[2] = uint8_t(colour);
            p[3] = 255;
        }
    }
}

}  // namespace

bool PDFFirstPagePlace(const PDFFirstView& view, float widthPt, float heightPt, int32_t width, int32_t height,
                       PDFFirstPageRect* out) {
    if (view.rotation % 360 != 0 || view.colorMode != 0 ||
        (view.displayMode != "continuous" && view.displayMode != "single"))
        return false;
    if (!(widthPt > 0) || !(heightPt > 0) || width < 1 || height <= kWorkspaceTop) return false;
    const int32_t left = view.sidebar ? kSidebarWidth : 0;
    const int32_t viewportWidth = width - left, viewportHeight = height - kWorkspaceTop;
    if (viewportWidth < 1) return false;
    // computePageDisplaySize for one page a row.
    const double availW = std::max(320, viewportWidth - kFitMarginX);
    const double availH = std::max(300, viewportHeight - kFitMarginY);
    const double aspect = double(heightPt) / std::max(1.0, double(widthPt));
    double w = 0;
    if (view.zoom == "fit_width") {
        w = std::min(availW, double(kWidestFit));
    } else if (view.zoom == "fit_page") {
        w = std::min(availH / aspect, availW);
    } else if (!view.zoom.IsEmpty() && view.zoom.Data()[strlen(view.zoom.Data()) - 1] == '%') {
        const double percent = atof(view.zoom.Data());
        if (!(percent > 0)) return false;
        w = double(widthPt) * percent / 100 * 1.25;
    } else {
        return false;
    }
    const int32_t pageWidth = std::max(kNarrowestPage, int32_t(std::lround(w)));
    const int32_t pageHeight = int32_t(std::lround(pageWidth * aspect));
    // A page wider than the viewport starts at its left edge; a narrower one is centred.
    out->x = left + std::max(0, (viewportWidth - pageWidth) / 2);
    out->y = kWorkspaceTop + kStagePadding;
    out->width = pageWidth;
    out->height = pageHeight;
    return true;
}

namespace {

// Page i placed at the stage's top, by the size the open reply lists for it (tenths of a point),
// turned as the page turns it.
bool PlacePage(const VPdfFile& pdf, const PDFFirstView& view, int32_t i, int32_t width, int32_t height,
               PDFFirstPageRect* out) {
    const VPdfPage* page = pdf.GetPage(i);
    if (page == nullptr) return false;
    const bool turned = page->rotation == 90 || page->rotation == 270;
    const float w = std::round(page->width * 10) / 10, h = std::round(page->height * 10) / 10;
    if (!PDFFirstPagePlace(view, turned ? h : w, turned ? w : h, width, height, out)) return false;
    out->page = i;
    return true;
}

}  // namespace

bool PDFFirstFramePages(const VPdfFile& pdf, const PDFFirstView& view, int32_t width, int32_t height,
                        PDFFirstLayout* out) {
    out->count = 0;
    const int32_t count = pdf.PageCount();
    if (count < 1) return false;
    const int32_t current = std::clamp(view.lastPage, 1, count) - 1;
    PDFFirstPageRect place;
    if (view.displayMode == "single") {
        if (!PlacePage(pdf, view, current, width, height, &place)) return false;
        out->pages[out->count++] = place;
        return true;
    }
    // The continuous stage: frames one under another kStagePadding apart, the stage padded as much
    // above and below. The page restores the remembered scroll position when the remembered page
    // then spans the reading line (38 % down the viewport), else brings that page's top to the
    // stage's top gap; the browser keeps either within the stage's scroll range.
    const int64_t viewportHeight = height - kWorkspaceTop;
    int64_t top = kStagePadding, currentTop = 0, currentHeight = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!PlacePage(pdf, view, i, width, height, &place)) return false;
        if (i == current) currentTop = top, currentHeight = place.height;
        top += place.height + kStagePadding;
    }
    const int64_t maxScroll = std::max<int64_t>(0, top + kStagePadding - viewportHeight);
    int64_t scroll = -1;
    if (view.scrollY > 0) {
        const int64_t stored = std::min<int64_t>(std::llround(view.scrollY), maxScroll);
        const double line = double(stored) + double(viewportHeight) * 0.38;
        if (double(currentTop) <= line && line <= double(currentTop + currentHeight)) scroll = stored;
    }
    if (scroll < 0) scroll = std::clamp<int64_t>(currentTop - kStagePadding, 0, maxScroll);
    // The frames in view, and those whose shadow reaches into it.
    top = kStagePadding;
    for (int32_t i = 0; i < count; ++i) {
        if (!PlacePage(pdf, view, i, width, height, &place)) return false;
        const int64_t y = top - scroll;
        if (y - kShadowReach >= viewportHeight) break;
        if (y + place.height + kShadowReach + 2 > 0) {
            if (out->count == PDFFirstLayout::kMost) return false;
            place.y = int32_t(kWorkspaceTop + y);
            out->pages[out->count++] = place;
        }
        top += place.height + kStagePadding;
    }
    return out->count > 0;
}

bool PDFComposeFirstFrame(VPdfFile& pdf, const PDFFirstView& view, int32_t width, int32_t height,
                          int32_t scale, VByteBuffer* rgba) {
    if (scale < 1 || scale > 4 || width > 8192 || height > 8192) return false;
    PDFFirstLayout layout;
    if (!PDFFirstFramePages(pdf, view, width, height, &layout)) return false;
    const int32_t W = width * scale, H = height * scale;
    const int32_t workspaceTop = std::min(H, kWorkspaceTop * scale);
    // A page whose shadow alone reaches into the workspace is not drawn.
    const auto inView = [&](const PDFFirstPageRect& place) {
        return place.y + place.height > kWorkspaceTop && place.y < height;
    };
    VByteBuffer drawn[PDFFirstLayout::kMost];
    for (int32_t k = 0; k < layout.count; ++k) {
        const PDFFirstPageRect& place = layout.pages[k];
        if (!inView(place)) continue;
        const int32_t pw = std::min(place.width * scale, 8192), ph = std::min(place.height * scale, 8192);
        if (!pdf.EnsurePage(place.page) ||
            !pdf.RenderPageRgba(place.page, pw, ph, 0, kVPdfThemeNormal, drawn[k]))
            return false;
    }
    VByteBuffer frame;
    if (!frame.Allocate(uint32_t(W) * uint32_t(H) * 4)) return false;
    uint8_t* out = frame.MutableData();
    Fill(out, W, 0, 0, W, H, kCanvas);
    Fill(out, W, 0, 0, W, std::min(H, kTitleBarHeight * scale), kTitleBar);
    Fill(out, W, 0, kTitleBarHeight * scale, W, std::min(H, (kWorkspaceTop - 1) * scale), kToolBar);
    Fill(out, W, 0, (kWorkspaceTop - 1) * scale, W, workspaceTop, kBorder);
    if (view.sidebar) {
        const int32_t panel = std::min(W, kSidebarPanel * scale),
                      border = std::min(W, (kSidebarPanel + 1) * scale);
        Fill(out, W, 0, workspaceTop, panel, H, kPanel);
        Fill(out, W, panel, workspaceTop, border, H, kBorder);
        Fill(out, W, border, workspaceTop, std::min(W, kSidebarWidth * scale), H, kGrip);
    }
    // The shadows over the canvas around the pages, then the pages, all within the workspace.
    const int32_t reach = kShadowReach * scale, drop = 2 * scale;
    for (int32_t k = 0; k < layout.count; ++k) {
        const PDFFirstPageRect& place = layout.pages[k];
        const int32_t px = place.x * scale, py = place.y * scale;
        const int32_t pw = std::min(place.width * scale, 8192), ph = std::min(place.height * scale, 8192);
        const int32_t sx0 = std::max(px - reach, view.sidebar ? kSidebarWidth * scale : 0);
        const int32_t sy0 = std::max(py + drop - reach, workspaceTop);
        const int32_t sx1 = std::min(px + pw + reach, W), sy1 = std::min(py + drop + ph + reach, H);
        for (int32_t y = sy0; y < sy1; ++y) {
            const int32_t dy = y < py + drop         ? py + drop - y
                               : y >= py + drop + ph ? y - (py + drop + ph) + 1
                                                     : 0;
            for (int32_t x = sx0; x < sx1; ++x) {
                const int32_t dx = x < px ? px - x : x >= px + pw ? x - (px + pw) + 1 : 0;
                const int32_t d = std::max(dx, dy) / scale;
                if (d > kShadowReach) continue;
                const int32_t keep = 256 - kShadow[d];
                uint8_t* p = out + (size_t(y) * size_t(W) + size_t(x)) * 4;
                for (int32_t c = 0; c < 3; ++c) p[c] = uint8_t(p[c] * keep / 256);
            }
        }
    }
    for (int32_t k = 0; k < layout.count; ++k) {
        const PDFFirstPageRect& place = layout.pages[k];
        if (!inView(place)) continue;
        const int32_t px = place.x * scale, py = place.y * scale;
        const int32_t pw = std::min(place.width * scale, 8192), ph = std::min(place.height * scale, 8192);
        const int32_t cw = std::min(pw, W - px);
        const int32_t y0 = std::max(py, workspaceTop), y1 = std::min(py + ph, H);
        for (int32_t y = y0; y < y1 && cw > 0; ++y)
            memcpy(out + (size_t(y) * size_t(W) + size_t(px)) * 4,
                   drawn[k].Data() + size_t(y - py) * size_t(pw) * 4, size_t(cw) * 4);
    }
    *rgba = frame;
    return true;
}

bool PDFFirstViewFromReply(const VString& reply, PDFFirstView* view, VString* docId) {
    VJsonDocument document;
    if (document.Parse(reply.Data()) != 0) return false;
    const VJsonValue* root = document.Root();
    if (!VJsonValue::GetBool(root, "ok", false)) return false;
    *docId = VJsonValue::GetString(root, "doc_id", "");
    if (docId->IsEmpty()) return false;
    view->lastPage = int32_t(VJsonValue::GetNumber(root, "last_page", 1));
    view->zoom = VJsonValue::GetString(root, "zoom", "fit_width");
    if (view->zoom.IsEmpty()) view->zoom = "fit_width";
    view->rotation = int32_t(VJsonValue::GetNumber(root, "rotation", 0));
    view->colorMode = int32_t(VJsonValue::GetNumber(root, "color_mode", 0));
    view->displayMode = VJsonValue::GetString(root, "display_mode", "continuous");
    view->scrollY = VJsonValue::GetNumber(root, "scroll_y", 0);
    view->sidebar = PDFStore::GetConfig().show_sidebar_by_default;
    return true;
}
