// VWebKitBackend: the browser engine of VWebView on WebKitGTK 4.1. The page's channel is the
// script message handler "velmor" (window.webkit.messageHandlers.velmor.postMessage); the startup
// script is a document-start user script of the top frame; scripts run through
// webkit_web_view_evaluate_javascript; pages loaded from a string get the base "velmor://app/".
//
// Navigation policy: every main-frame load is offered to the view's navigation callback, which
// may cancel it; a sub-frame may only show "about:blank", "about:srcdoc" or the application's own
// origin, so an embedded frame can never reach the bridge from another origin; requests for new
// windows are always ignored. No context menu; with developer tools the inspector opens.
//
// Dropped files: while drops are routed to the window (SetAllowExternalDrop(false)), the view
// takes "text/uri-list" drops itself and the host window receives one event 40 per local path.
//
// Everything runs on the UI thread, the thread that runs GTK.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "velmor/VelmorUI/UIWeb/VWebView.h"

struct VWebKitBackendState;

// Serves one "velmor:" request: fills body and mimeType and returns true, or false for 404.
using VWebSchemeHandler = bool (*)(const char* uri, VByteBuffer* body, VString* mimeType, void* userData);

class VWebKitBackend : public VWebBackend {
public:
    VWebKitBackend();
    ~VWebKitBackend() override;

    // parentWindow is the GtkWindow (VUIWindow::GetHwnd) the view fills (inside the window's
    // layer when VUIWindow::EnableCover made one).
    bool Start(VWebView* view, void* parentWindow, const char* userDataFolder, const char* startupScript,
               VString* error) override;
    void Navigate(const char* url) override;
    void NavigateToString(const char* html) override;
    void ExecuteScript(const char* script) override;
    void SetBounds(int32_t x, int32_t y, int32_t width, int32_t height) override;
    bool SetAllowExternalDrop(bool allow) override;
    // A PNG of the visible page, written atomically; done is not called after Close.
    bool CapturePreview(const char* path, VWebCaptureCallback done, void* userData) override;
    void Close() override;

    // Resources of the "velmor:" scheme come from handler (before Start). Without one the scheme
    // is only the origin of the page loaded from a string.
    void SetSchemeHandler(VWebSchemeHandler handler, void* userData);
    // The WebKitWebView, or null before Start and after Close.
    void* NativeView() const;

    // Lets WebKitWebDriver drive the program (before the first Start): the web context allows
    // automation and answers the session's request for a view with the main view.
    static void SetAutomationEnabled(bool enabled);

    // Whether driFolder (normally "/dev/dri") holds a GPU render node ("renderD128" and so on).
    // Without one WebKit's DMA-BUF renderer would draw through a software GL stack: the first web
    // context is then made with WEBKIT_DISABLE_DMABUF_RENDERER=1 (unless the environment already
    // says), which starts it about 0.2 s sooner, paints the first page sooner and saves memory.
    static bool HasRenderNode(const char* driFolder);

private:
    VWebKitBackendState* state_;  // null when allocation failed
};
