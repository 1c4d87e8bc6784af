#include "velmor/VelmorUI/UIWeb/VWebKitBackend.h"

#include "Base/File/VAtomicWriteFile.h"
#include "Base/Platform/VSysDir.h"
#include "File/Image/VPngFile.h"
#include "velmor/VelmorUI/UIWeb/VUIDropList.h"
#include "velmor/VelmorUI/UIWeb/VUIWindow.h"
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

struct VWebKitBackendState {
    VWebView* view = nullptr;                     // the view this backend draws for
    GtkWidget* parent = nullptr;                  // the GtkWindow the view fills
    WebKitWebView* webView = nullptr;             // the browser, one reference through the parent
    WebKitWebContext* context = nullptr;          // the view's web context, one reference held
    WebKitUserContentManager* content = nullptr;  // the channel and the startup script, one reference
    GCancellable* cancellable = nullptr;          // cancelled by Close: no completion runs after it
    bool running = false;                         // started and not closed
    bool routeDrops = false;                      // dropped files go to the host window
    bool dropRequested = false;                   // a routed drop asked for its data
    int32_t dropX = 0;                            // drop point, view coordinates
    int32_t dropY = 0;                            // drop point, view coordinates
    VWebSchemeHandler scheme = nullptr;           // serves "velmor:" requests, may be null
    void* schemeData = nullptr;                   // the scheme handler's user data

    VELMOR_HEAP_OPERATORS
};

namespace {

constexpr const char* kBaseUri = "velmor://app/";
constexpr const char* kUriListTarget = "text/uri-list";

bool g_automation = false;  // SetAutomationEnabled
// One web context per data folder and process, as WebKit recommends: its network process and
// storage outlive a closed view, so a view made again comes up at once.
WebKitWebContext* g_sharedContext = nullptr;  // one reference held for the process
VString* g_sharedFolder = nullptr;            // the data folder of g_sharedContext
WebKitWebView* g_automationView = nullptr;    // the view an automation session drives

struct ReadyPost {
    VWebView* view;      // the view whose browser came up
    int32_t generation;  // the Create it answers
};

void PostedReady(void* argument) {
    auto* post = static_cast<ReadyPost*>(argument);
    post->view->DispatchReady(true, post->generation);
    VFree(post);
}

bool HasPrefixNoCase(const char* text, const char* prefix) {
    return g_ascii_strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// What an embedded frame may show: the empty documents (which take the page's own origin) and
// the application's origin.
bool IsAllowedSubframeUri(const char* uri) {
    if (!uri) return false;
    if (VWebShellWin::IsTrustedUrl(uri)) return true;
    if (HasPrefixNoCase(uri, "about:srcdoc")) {
        const char next = uri[12];
        return next == '\0' || next == '#';
    }
    return false;
}

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* s = static_cast<VWebKitBackendState*>(data);
    if (!s->running) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bootstrap only ever posts strings.
    if (!value || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    if (!text) return;
    s->view->DispatchWebMessage(text);
    g_free(text);
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
    auto* s = static_cast<VWebKitBackendState*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // The document of a frame: the main frame may show anything (the bridge follows its
        // origin); a sub-frame only the empty documents and the application's own origin.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (s->running && IsAllowedSubframeUri(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    default: return FALSE;
    }
}

// A load of the main frame starts: the owner may cancel it, and learns which page will own the
// bridge.
void OnLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer data) {
    auto* s = static_cast<VWebKitBackendState*>(data);
    if (event != WEBKIT_LOAD_STARTED || !s->running) return;
    const char* uri = webkit_web_view_get_uri(webView);
    if (s->view->DispatchNavigationStarting(uri ? uri : "")) webkit_web_view_stop_loading(webView);
}

// The window went first and took the view with it: the browser is gone.
void OnViewDestroyed(GtkWidget*, gpointer data) {
    auto* s = static_cast<VWebKitBackendState*>(data);
    s->running = false;
    s->webView = nullptr;
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- dropped files ----

GdkAtom UriListTarget(GtkWidget* widget, GdkDragContext* context) {
    GtkTargetEntry entry = {const_cast<gchar*>(kUriListTarget), 0, 0};
    GtkTargetList* list = gtk_target_list_new(&entry, 1);
    const GdkAtom target = gtk_drag_dest_find_target(widget, context, list);
    gtk_target_list_unref(list);
    return target;
}

gboolean OnDragMotion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* s = static_cast<VWebKitBackendState*>(data);
    if (!s->routeDrops) return FALSE;
    const bool files = UriListTarget(widget, context) != GDK_NONE;
    gdk_drag_status(context, files ? GDK_ACTION_COPY : GdkDragAction(0), time);
    g_signal_stop_emission_by_name(widget, "drag-motion");
    return TRUE;
}

void OnDragLeave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    if (static_cast<VWebKitBackendState*>(data)->routeDrops)
        g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean OnDragDrop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* s = static_cast<VWebKitBackendState*>(data);
    if (!s->routeDrops) return FALSE;
    g_signal_stop_emission_by_name(widget, "drag-drop");
    const GdkAtom target = UriListTarget(widget, context);
    if (target == GDK_NONE) {
        gtk_drag_finish(context, FALSE, FALSE, time);
        return TRUE;
    }
    s->dropRequested = true;
    s->dropX = x;
    s->dropY = y;
    gtk_drag_get_data(widget, context, target, time);
    return TRUE;
}

void OnDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                        guint, guint time, gpointer data) {
    auto* s = static_cast<VWebKitBackendState*>(data);
    if (!s->dropRequested) return;
    s->dropRequested = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const gint length = gtk_selection_data_get_length(selection);
    const guchar* bytes = gtk_selection_data_get_data(selection);
    VGrowArray<VString> paths;
    bool ok = length > 0 && bytes && VUIUriListToPaths(reinterpret_cast<const char*>(bytes), length, paths);
    VUIWindow* window = VUIWindow::FromNative(s->parent);
    if (ok && window && paths.Count() > 0)
        window->PushDroppedFiles(&paths[0], paths.Count(), s->dropX, s->dropY);
    else ok = false;
    gtk_drag_finish(context, ok, FALSE, time);
}

// ---- the "velmor:" scheme ----

constexpr const char* kStateKey = "velmor-backend";  // GObject data: the state of a WebKitWebView

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
    WebKitWebView* webView = webkit_uri_scheme_request_get_web_view(request);
    auto* s = webView ? static_cast<VWebKitBackendState*>(g_object_get_data(G_OBJECT(webView), kStateKey))
                      : nullptr;
    VByteBuffer body;
    VString mime;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!s || !s->running || !s->scheme || !s->scheme(uri, &body, &mime, s->schemeData)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The buffer's block is shared with the stream and released with it.
    auto* held = new VByteBuffer(body);
    GBytes* bytes = g_bytes_new_with_free_func(
        held ? held->Data() : nullptr, held ? held->Size() : 0,
        [](gpointer p) { delete static_cast<VByteBuffer*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, gint64(held ? held->Size() : 0),
                                     mime.IsEmpty() ? "application/octet-stream" : mime.Data());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- automation ----

GtkWidget* OnAutomationCreateView(WebKitAutomationSession*, gpointer) {
    return g_automationView ? GTK_WIDGET(g_automationView) : nullptr;
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(OnAutomationCreateView), nullptr);
}

// ---- capture ----

struct CaptureJob {
    VWebView* view;            // the view that asked
    int32_t generation;        // its generation at the request
    VString path;              // the PNG file to write
    VWebCaptureCallback done;  // completion, may be null
    void* userData;            // the completion's user data

    VELMOR_HEAP_OPERATORS
};

// Cairo's ARGB32 (premultiplied, native-endian words) to straight RGBA bytes.
bool SurfaceToPng(cairo_surface_t* surface, VByteBuffer& png) {
    if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return false;
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    const uint8_t* pixels = cairo_image_surface_get_data(surface);
    if (!pixels || width <= 0 || height <= 0 ||
        (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24))
        return false;
    VByteBuffer rgba;
    if (!rgba.Allocate(uint32_t(width) * uint32_t(height) * 4)) return false;
    uint8_t* out = rgba.MutableData();
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(pixels + size_t(y) * size_t(stride));
        for (int x = 0; x < width; ++x) {
            const uint32_t p = row[x];
            uint32_t a = format == CAIRO_FORMAT_RGB24 ? 255 : p >> 24;
            uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            if (a != 255 && a != 0) {
                r = (r * 255 + a / 2) / a;
                g = (g * 255 + a / 2) / a;
                b = (b * 255 + a / 2) / a;
            }
            out[0] = uint8_t(r > 255 ? 255 : r);
            out[1] = uint8_t(g > 255 ? 255 : g);
            out[2] = uint8_t(b > 255 ? 255 : b);
            out[3] = uint8_t(a);
            out += 4;
        }
    }
    VPngFile file;
    if (!file.SetPixels(uint32_t(width), uint32_t(height), 6, 8, rgba)) return false;
    png = file.Serialize();
    return !png.IsEmpty();
}

void OnSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<CaptureJob*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // A cancelled capture belongs to a closed view, which may be gone: touch nothing of it.
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (!cancelled && job->view->Generation() == job->generation && !job->view->IsClosed()) {
        VByteBuffer png;
        const bool ok = surface && SurfaceToPng(surface, png) &&
                        VAtomicWriteFile(job->path.Data(), png.Data(), png.Size(), false, 0600);
        if (job->done) job->done(ok, job->userData);
    }
    if (surface) cairo_surface_destroy(surface);
    delete job;
}

}  // namespace

VWebKitBackend::VWebKitBackend() : state_(new VWebKitBackendState) {}

VWebKitBackend::~VWebKitBackend() {
    Close();
    delete state_;
}

void VWebKitBackend::SetAutomationEnabled(bool enabled) { g_automation = enabled; }

bool VWebKitBackend::HasRenderNode(const char* driFolder) {
    bool found = false;
    (void)VSysListDir(
        driFolder,
        [](const VSysDirItem& item, void* user) {
            *static_cast<bool*>(user) = strncmp(item.name, "renderD", 7) == 0;
            return !*static_cast<bool*>(user);
        },
        &found);
    return found;
}

void VWebKitBackend::SetSchemeHandler(VWebSchemeHandler handler, void* userData) {
    if (!state_) return;
    state_->scheme = handler;
    state_->schemeData = userData;
}

void* VWebKitBackend::NativeView() const { return state_ ? state_->webView : nullptr; }

bool VWebKitBackend::Start(VWebView* view, void* parentWindow, const char* userDataFolder,
                           const char* startupScript, VString* error) {
    VWebKitBackendState* s = state_;
    if (!s || !view) {
        if (error) *error = "out of memory";
        return false;
    }
    Close();  // a browser of an earlier Create
    if (!parentWindow || !GTK_IS_CONTAINER(parentWindow)) {
        if (error) *error = "parent is not a GTK window";
        return false;
    }
    const VString folder =
        userDataFolder && *userDataFolder ? VString(userDataFolder) : VWebView::DefaultUserDataDir();
    if (folder.IsEmpty()) {
        if (error) *error = "no user data folder";
        return false;
    }
    if (!g_sharedContext || !g_sharedFolder || !VString::Equals(*g_sharedFolder, folder)) {
        // WebKit reads this when the process's first context is made. It is the process's first
        // change to its environment, which leaves the array other threads may be reading intact;
        // later contexts find it set and change nothing.
        if (!HasRenderNode("/dev/dri")) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
        const VString dataDir = folder + "/data";
        const VString cacheDir = folder + "/cache";
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", dataDir.Data(), "base-cache-directory", cacheDir.Data(), nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        if (g_automation) {
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), nullptr);
        }
        webkit_web_context_register_uri_scheme(context, "velmor", OnSchemeRequest, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "velmor");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velmor");
        if (g_sharedContext) g_object_unref(g_sharedContext);
        g_sharedContext = context;
        if (!g_sharedFolder) g_sharedFolder = new VString;
        if (g_sharedFolder) *g_sharedFolder = folder;
    }
    s->context = WEBKIT_WEB_CONTEXT(g_object_ref(g_sharedContext));

    s->content = webkit_user_content_manager_new();
    // Connect first, then register: a message may arrive as soon as the name exists.
    g_signal_connect(s->content, "script-message-received::velmor", G_CALLBACK(OnScriptMessage), s);
    webkit_user_content_manager_register_script_message_handler(s->content, "velmor");
    if (startupScript && *startupScript) {
        WebKitUserScript* script =
            webkit_user_script_new(startupScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(s->content, script);
        webkit_user_script_unref(script);
    }

    GtkWidget* widget = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->context, "user-content-manager", s->content,
                     "is-controlled-by-automation", g_automation ? TRUE : FALSE, nullptr));
    s->webView = WEBKIT_WEB_VIEW(widget);
    g_object_set_data(G_OBJECT(widget), kStateKey, s);
    WebKitSettings* settings = webkit_web_view_get_settings(s->webView);
    webkit_settings_set_enable_developer_extras(settings, view->DevToolsEnabled());
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(widget, "decide-policy", G_CALLBACK(OnDecidePolicy), s);
    g_signal_connect(widget, "load-changed", G_CALLBACK(OnLoadChanged), s);
    g_signal_connect(widget, "context-menu", G_CALLBACK(OnContextMenu), s);
    g_signal_connect(widget, "destroy", G_CALLBACK(OnViewDestroyed), s);
    g_signal_connect(widget, "create", G_CALLBACK(OnCreate), s);
    g_signal_connect(widget, "drag-motion", G_CALLBACK(OnDragMotion), s);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(OnDragLeave), s);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(OnDragDrop), s);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(OnDragDataReceived), s);
    if (VUIWindow* window = VUIWindow::FromNative(parentWindow); window && window->HasBackgroundColor()) {
        const uint32_t c = window->BackgroundColor();
        const GdkRGBA rgba = {((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0, 1.0};
        webkit_web_view_set_background_color(s->webView, &rgba);
    }
    s->parent = GTK_WIDGET(parentWindow);
    // A window holding an empty layer (VUIWindow::EnableCover) gets the view inside it, under
    // whatever picture covers the window while the page starts.
    GtkWidget* holder = GTK_WIDGET(parentWindow);
    if (GTK_IS_BIN(parentWindow)) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(parentWindow));
        if (child && GTK_IS_OVERLAY(child) && !gtk_bin_get_child(GTK_BIN(child))) holder = child;
    }
    gtk_container_add(GTK_CONTAINER(holder), widget);
    gtk_widget_show(widget);
    if (g_automation) g_automationView = s->webView;
    if (view->DevToolsEnabled()) webkit_web_inspector_show(webkit_web_view_get_inspector(s->webView));
    s->cancellable = g_cancellable_new();
    s->view = view;
    s->running = true;

    // The browser is usable at once; the owner hears so from the main loop, as with any engine.
    auto* post = static_cast<ReadyPost*>(VMalloc(sizeof(ReadyPost)));
    if (!post || !view->PostToUiThread(PostedReady, post)) {
        VFree(post);
        Close();
        if (error) *error = "out of memory";
        return false;
    }
    post->view = view;
    post->generation = view->Generation();
    return true;
}

void VWebKitBackend::Navigate(const char* url) {
    if (state_ && state_->running && url) webkit_web_view_load_uri(state_->webView, url);
}

void VWebKitBackend::NavigateToString(const char* html) {
    if (state_ && state_->running && html) webkit_web_view_load_html(state_->webView, html, kBaseUri);
}

void VWebKitBackend::ExecuteScript(const char* script) {
    if (!state_ || !state_->running || !script) return;
    webkit_web_view_evaluate_javascript(state_->webView, script, gssize(strlen(script)), nullptr, nullptr,
                                        state_->cancellable, nullptr, nullptr);
}

// The view fills the window: the window's size is the view's bounds.
void VWebKitBackend::SetBounds(int32_t, int32_t, int32_t, int32_t) {}

bool VWebKitBackend::SetAllowExternalDrop(bool allow) {
    if (!state_) return false;
    state_->routeDrops = !allow;
    return true;
}

bool VWebKitBackend::CapturePreview(const char* path, VWebCaptureCallback done, void* userData) {
    if (!state_ || !state_->running || !path || !*path) return false;
    auto* job = new CaptureJob{state_->view, state_->view->Generation(), VString(path), done, userData};
    if (!job) return false;
    webkit_web_view_get_snapshot(state_->webView, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, state_->cancellable, OnSnapshot, job);
    return true;
}

void VWebKitBackend::Close() {
    VWebKitBackendState* s = state_;
    if (!s) return;
    s->running = false;
    if (s->cancellable) {
        g_cancellable_cancel(s->cancellable);
        g_object_unref(s->cancellable);
        s->cancellable = nullptr;
    }
    if (s->webView) {
        if (g_automationView == s->webView) g_automationView = nullptr;
        g_signal_handlers_disconnect_by_data(s->webView, s);
        g_object_set_data(G_OBJECT(s->webView), kStateKey, nullptr);
        gtk_widget_destroy(GTK_WIDGET(s->webView));
        s->webView = nullptr;
    }
    if (s->content) {
        g_signal_handlers_disconnect_by_data(s->content, s);
        g_object_unref(s->content);
        s->content = nullptr;
    }
    if (s->context) {
        g_object_unref(s->context);
        s->context = nullptr;
    }
    s->parent = nullptr;
}
