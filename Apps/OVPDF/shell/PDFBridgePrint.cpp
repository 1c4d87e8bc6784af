// "pdf.printDocument": the desktop print dialog over the open document. The dialog opens at
// once; each page the printer asks for is drawn then by the raster renderer, in day colours
// with the document's extra rotation, at the print's resolution.
#include "Apps/OVPDF/shell/PDFBridge.h"

#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/document/PDFDocumentReply.h"
#include "Base/Thread/VMutex.h"
#include "Data/Serialize/VJson.h"
#include "velmor/VelmorUI/UIWeb/VPrintPages.h"

namespace {

using pdfreply::Failure;
using pdfreply::NoSession;

// What the print operation holds while it runs. The document is looked up by id for each page,
// so a tab closed meanwhile prints blank sheets instead of reading freed pages.
struct PrintRequest {
    VString docId;
    int32_t extraRotation = 0;
    VWebReply reply;

    VELMOR_HEAP_OPERATORS
};

bool PrintPageSize(void* user, int32_t index, double* widthPt, double* heightPt) {
    const PrintRequest& request = *static_cast<PrintRequest*>(user);
    VLockGuard guard(PDFDocument::SessionLock());
    DocumentSession* session = PDFDocument::FindDocumentSession(request.docId);
    const VPdfPage* page = session ? session->pdf.GetPage(index) : nullptr;
    if (!page) return false;
    const int32_t rotation = (int32_t((int64_t(request.extraRotation) + page->rotation) % 360) + 360) % 360;
    const bool turned = rotation == 90 || rotation == 270;
    *widthPt = turned ? page->height : page->width;
    *heightPt = turned ? page->width : page->height;
    return true;
}

bool DrawPrintPage(void* user, int32_t index, int32_t width, int32_t height, VByteBuffer& rgba) {
    const PrintRequest& request = *static_cast<PrintRequest*>(user);
    VLockGuard guard(PDFDocument::SessionLock());
    DocumentSession* session = PDFDocument::FindDocumentSession(request.docId);
    if (!session) return false;
    // A page the reader has not shown yet comes in first (past the load's budgets it keeps what
    // it got, as on screen).
    (void)session->pdf.EnsurePage(index);
    return session->pdf.RenderPageRgba(index, width, height, request.extraRotation, kVPdfThemeNormal, rgba);
}

void PrintDone(void* user, int32_t result) {
    PrintRequest& request = *static_cast<PrintRequest*>(user);
    if (result == VPrintPages::kFailed) {
        request.reply.SendResult(Failure("操作失败").Data());
        return;
    }
    request.reply.SendResult(result == VPrintPages::kPrinted ? "{\"ok\":true,\"printed\":true}"
                                                             : "{\"ok\":true,\"printed\":false}");
}

void ReleaseRequest(void* user) { delete static_cast<PrintRequest*>(user); }

// The page count of the open document, or -1 when it is not open; name gets its file name.
int32_t PageCountOf(const VString& docId, VString* name = nullptr) {
    VLockGuard guard(PDFDocument::SessionLock());
    DocumentSession* session = PDFDocument::FindDocumentSession(docId);
    if (session && name) *name = session->file_name;
    return session ? session->pdf.PageCount() : -1;
}

VPrintPageSource SourceFor(PrintRequest* request, int32_t pageCount) {
    VPrintPageSource source;
    source.pageCount = pageCount;
    source.pageSize = PrintPageSize;
    source.drawPage = DrawPrintPage;
    source.done = PrintDone;
    source.release = ReleaseRequest;
    source.user = request;
    return source;
}

}  // namespace

int32_t PDFBridge::ExportDocumentForPrint(const VString& docId, int32_t extraRotation, const VString& pdfPath,
                                          int32_t dpi) {
    const int32_t pages = PageCountOf(docId);
    if (pages <= 0) return VPrintPages::kFailed;
    PrintRequest* request = new PrintRequest;
    if (!request) return VPrintPages::kFailed;
    request->docId = docId;
    request->extraRotation = extraRotation;
    return VPrintPages::ExportPdf(SourceFor(request, pages), pdfPath, dpi);
}

void PDFBridge::OnPdfPrintDocument(const char* arguments, VWebReply reply, void*) {
    PDFAppHost* host = Host();
    VUIWindow* window = host ? host->GetWindow() : nullptr;
    // Without a window (the headless host) the page prints through the browser instead.
    if (!window) {
        reply.SendError("ENOPRINT", "no print dialog here");
        return;
    }
    const char* text = arguments ? arguments : "";
    const VString docId = VJsonGetString(text, "doc_id");
    VString name;
    const int32_t pages = PageCountOf(docId, &name);
    if (pages < 0) {
        reply.SendResult(NoSession().Data());
        return;
    }
    PrintRequest* request = new PrintRequest;
    if (!request) {
        reply.SendResult(Failure("操作失败").Data());
        return;
    }
    request->docId = docId;
    request->extraRotation = int32_t(VJsonGetInt64(text, "extra_rotation", 0) % 360);
    request->reply = reply;
    VPrintPageSource source = SourceFor(request, pages);
    source.currentPage = int32_t(VJsonGetInt64(text, "current_page", 0) - 1);
    if (VPrintPages::Print(window, source, name) == VPrintPages::kFailed)
        reply.SendResult(Failure("操作失败").Data());
}
