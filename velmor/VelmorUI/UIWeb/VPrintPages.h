// VPrintPages: prints pages the caller draws as pixels, through the desktop's print operation
// (GtkPrintOperation). The dialog opens at once; a page is drawn only when the printer asks for
// it, and only the pages the user chose are asked for. Each page is drawn at the print's
// resolution for its size (the longest side at most kMaxPixels) and fitted to the paper's
// printable area keeping its aspect, centred; a page wider than tall is printed on landscape
// paper.
//
// UI thread only.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

#include <cstdint>

class VUIWindow;

// What is printed. The callbacks run on the UI thread while the operation runs.
struct VPrintPageSource {
    int32_t pageCount = 0;
    // The page shown (0-based) for the dialog's "current page" choice; -1 for none.
    int32_t currentPage = -1;
    // The size in points of page index (0-based) as printed; false when the page is gone.
    bool (*pageSize)(void* user, int32_t index, double* widthPt, double* heightPt) = nullptr;
    // Draws page index into width x height RGBA pixels (top to bottom, no padding); false leaves
    // the sheet blank.
    bool (*drawPage)(void* user, int32_t index, int32_t width, int32_t height, VByteBuffer& rgba) = nullptr;
    // Print: called once when the operation has ended, with kPrinted, kCancelled or kFailed.
    void (*done)(void* user, int32_t result) = nullptr;
    // Called last, once, when the operation lets go of user (also when it could not start).
    void (*release)(void* user) = nullptr;
    void* user = nullptr;
};

class VPrintPages {
public:
    static constexpr int32_t kPrinted = 0;
    static constexpr int32_t kCancelled = 1;
    static constexpr int32_t kFailed = 2;
    static constexpr int32_t kStarted = 3;
    static constexpr int32_t kMaxPixels = 8192;
    static constexpr int32_t kDefaultDpi = 300;

    VPrintPages() = delete;

    // Shows the print dialog transient for owner (null: none) and returns kStarted at once; the
    // pages are drawn and done is called from later main-loop turns. kFailed (done not called)
    // without pages, callbacks or a display, or while another print runs.
    static int32_t Print(VUIWindow* owner, const VPrintPageSource& source, const VString& jobName);
    // Writes every page into the PDF file at path without a dialog, at dpi (72 .. 1200), before it
    // returns: kPrinted or kFailed. done is not called.
    static int32_t ExportPdf(const VPrintPageSource& source, const VString& path, int32_t dpi);
    // The pixel size of a page of widthPt x heightPt points at dpi: at least 1, the longest side at
    // most kMaxPixels with the aspect kept.
    static void PixelSize(double widthPt, double heightPt, int32_t dpi, int32_t* width, int32_t* height);
};
