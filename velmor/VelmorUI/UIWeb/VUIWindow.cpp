/*
 * Hosts a GTK top-level window and turns its signals into a ring of numbered events that the owner
 * polls. The signal handlers write size and state into a VUIWindowRecord, which the public getters
 * read. PollEvent turns the main loop, which runs those handlers, and then takes the oldest event.
 * An optional overlay can cover the content with a picture; while it shows, keys are held, and
 * they are replayed when it goes. Signals and the idle source carry the record's raw address, so
 * Destroy has to run before the record is freed.
 */
#include "velmor/VelmorUI/UIWeb/VUIWindow.h"

#include "velmor/VelmorUI/UIWeb/VUIHeldKeys.h"
#include "velmor/VelmorUI/UIWeb/VUITheme.h"
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kOwnerKey = "velmor-uiwindow";  // GObject data: the VUIWindow of a GtkWindow

// Edges 1 to 8 of BeginSystemMoveOrResize as GDK names them.
constexpr GdkWindowEdge kResizeEdges[9] = {
    GDK_WINDOW_EDGE_NORTH_WEST,  // 0 is a move, never looked up
    GDK_WINDOW_EDGE_WEST,       GDK_WINDOW_EDGE_EAST,       GDK_WINDOW_EDGE_NORTH,
    GDK_WINDOW_EDGE_SOUTH,      GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_NORTH_EAST,
    GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_SOUTH_EAST,
};

void FreeKeyEvent(void* event) { gdk_event_free(static_cast<GdkEvent*>(event)); }

}  // namespace

// Must stay at one address while handlers are connected. It outlives the GtkWindow: the
// background, the minimum size, the last error and untaken events survive Destroy, and the next
// Create applies the first two to its window.
struct VUIWindowRecord {
    VUIWindow* owner = nullptr;            // the handle
    GtkWidget* window = nullptr;           // the GtkWindow; null until created and after destruction
    GtkCssProvider* css = nullptr;         // the background colour of the window, one reference
    bool open = false;                     // created and not destroyed
    bool shown = false;                    // Show ran
    bool customFrame = false;              // no title bar or border of the desktop's own
    bool resizable = false;                // edges, corners and maximise work
    bool maximized = false;                // as the last window-state-event said
    bool minimized = false;                // as the last window-state-event said
    int32_t clientWidth = 0;               // last size given by GTK (the requested size until then)
    int32_t clientHeight = 0;              // last size given by GTK
    VString lastError;                     // text of the last failure
    VUIEvent ring[VUIWindow::kRingSlots];  // the event ring, one slot always free
    int32_t readIndex = 0;                 // next event to take
    int32_t writeIndex = 0;                // next free slot
    VUIResizeCallback resizeCallback = nullptr;
    void* resizeData = nullptr;
    uint32_t background = 0;                 // 0xRRGGBB
    bool hasBackground = false;              // SetBackgroundColor ran
    int32_t minWidth = 0;                    // 0: no minimum
    int32_t minHeight = 0;                   // 0: no minimum
    int32_t pendingEdge = -1;                // edge of a requested move or resize, -1 when none
    guint edgeSource = 0;                    // the idle that runs the request, 0 when none
    gulong themeHandlers[2] = {0, 0};        // GtkSettings notifications of theme changes
    GtkWidget* layer = nullptr;              // the GtkOverlay of EnableCover, owned by the window
    GtkWidget* cover = nullptr;              // the drawing area of ShowCover, null when hidden
    cairo_surface_t* coverPixels = nullptr;  // what it draws, one reference
    int32_t coverScale = 1;
    // Keys typed while the cover is shown: the content under it (a page still starting) gets
    // them when the cover goes.
    VUIHeldKeys heldKeys{FreeKeyEvent};

    VELMOR_HEAP_OPERATORS
};

namespace {

// For events that carry nothing but a type. The result is ignored, so a full ring drops the event.
void Push(VUIWindowRecord* r, int32_t type) {
    VUIEvent event;
    event.type = type;
    (void)r->owner->PushEvent(event);
}

void RunResizeCallback(VUIWindowRecord* r) {
    if (r->resizeCallback) r->resizeCallback(r->resizeData);
}

// WM_CLOSE's counterpart: the application decides, the window stays.
gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    Push(static_cast<VUIWindowRecord*>(data), 1);
    // TRUE stops GTK's default for this signal, which would destroy the window.
    return TRUE;
}

void OnSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    auto* r = static_cast<VUIWindowRecord*>(data);
    // GTK may allocate the same size again; this keeps such calls from filling the ring and
    // running the callback. Create stores the requested size beforehand, so a first allocation of
    // just that size gives no event either.
    if (allocation->width == r->clientWidth && allocation->height == r->clientHeight) return;
    r->clientWidth = allocation->width;
    r->clientHeight = allocation->height;
    VUIEvent event;
    event.type = 2;
    event.width = r->clientWidth;
    event.height = r->clientHeight;
    (void)r->owner->PushEvent(event);
    // Runs after the new size is stored, so GetClientSize called from the callback already gives
    // it.
    RunResizeCallback(r);
}

// Runs when the window becomes active and when it stops being so; event 3 does not say which. Here
// the callback comes before the event, the other way round from a size change.
void OnActiveChanged(GObject*, GParamSpec*, gpointer data) {
    auto* r = static_cast<VUIWindowRecord*>(data);
    RunResizeCallback(r);
    Push(r, 3);
}

// Runs before the window hands a key to its focus widget.
gboolean OnKey(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* r = static_cast<VUIWindowRecord*>(data);
    // FALSE lets GTK go on with the key as usual.
    if (!r->heldKeys.Holding()) return FALSE;
    // GTK owns event only during the signal, so a copy is queued. Keep takes the copy over, and
    // frees it at once if the queue is full. The TRUE below ends the handling, so the key does not
    // act now and again on replay.
    if (GdkEvent* copy = gdk_event_copy(event)) (void)r->heldKeys.Keep(copy);
    return TRUE;
}

// A held key, handed to the window as if it came now; the window passes it to its focus widget.
void DeliverKey(void* event, void*) {
    // VUIHeldKeys::Release clears its holding flag before it delivers. Otherwise OnKey would catch
    // this event and queue it again instead of letting it through.
    gtk_main_do_event(static_cast<GdkEvent*>(event));
    // The queue has given the event up and gtk_main_do_event does not free it, so it is freed
    // here.
    gdk_event_free(static_cast<GdkEvent*>(event));
}

// FALSE lets GTK's own focus handling run as well.
gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
    Push(static_cast<VUIWindowRecord*>(data), 4);
    return FALSE;
}

gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer data) {
    Push(static_cast<VUIWindowRecord*>(data), 5);
    return FALSE;
}

// GTK's scale factor is a whole number, so the value is a multiple of 96: a factor of 2 gives 192.
void OnScaleChanged(GObject* object, GParamSpec*, gpointer data) {
    VUIEvent event;
    event.type = 8;
    event.value = 96 * gtk_widget_get_scale_factor(GTK_WIDGET(object));
    (void)static_cast<VUIWindowRecord*>(data)->owner->PushEvent(event);
}

void OnThemeChanged(GObject*, GParamSpec*, gpointer data) { Push(static_cast<VUIWindowRecord*>(data), 9); }

// Keeps what the desktop reports and not what was asked for, so ToggleMaximize and RunPendingEdge
// also follow a change made outside this class.
gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* r = static_cast<VUIWindowRecord*>(data);
    r->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    r->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

// Runs inside Destroy, and also when the widget is destroyed by another route. Clearing the
// pointers makes later calls refuse to work on a dead widget; the css provider, the settings
// handlers and the idle source wait for Destroy.
void OnDestroy(GtkWidget*, gpointer data) {
    auto* r = static_cast<VUIWindowRecord*>(data);
    r->window = nullptr;
    r->open = false;
    // The layer and the cover go with the window.
    r->layer = nullptr;
    // HideCover must not destroy this widget a second time; it still frees coverPixels, which the
    // record owns.
    r->cover = nullptr;
}

// Called by Create and by SetBackgroundColor, so the colour may be chosen before or after the
// window exists; whichever call comes second applies it.
void ApplyBackground(VUIWindowRecord* r) {
    if (!r->window || !r->hasBackground) return;
    const uint32_t c = r->background;
    char css[96];
    // The mask and the zero padding give exactly six digits: 0x0000FF becomes #0000ff.
    g_snprintf(css, sizeof css, "* { background-color: #%06x; }", c & 0xFFFFFFu);
    // The provider is made once per window and reloaded after that, so colour changes do not pile
    // up providers. Added to one style context, it styles that widget alone, in spite of the *
    // selector.
    if (!r->css) {
        r->css = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(r->window), GTK_STYLE_PROVIDER(r->css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_css_provider_load_from_data(r->css, css, -1, nullptr);
    // The page's own background shows once it has drawn; until then the view paints this colour.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(r->window));
    if (child && WEBKIT_IS_WEB_VIEW(child)) {
        // GdkRGBA wants channels from 0 to 1: 0xFF8000 gives red 1, green 128 / 255, about 0.5,
        // and blue 0.
        const GdkRGBA rgba = {((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0, 1.0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(child), &rgba);
    }
}

// The hint carries both sides at once, so a side without a minimum is sent as 1: SetMinSize(400,
// 0) asks for 400 x 1. With both at 0 the hint becomes 1 x 1, which lifts an earlier minimum.
void ApplyMinSize(VUIWindowRecord* r) {
    if (!r->window) return;
    GdkGeometry geometry = {};
    geometry.min_width = r->minWidth > 0 ? r->minWidth : 1;
    geometry.min_height = r->minHeight > 0 ? r->minHeight : 1;
    gtk_window_set_geometry_hints(GTK_WINDOW(r->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

// The requested move or resize, one turn of the main loop after the page asked: it starts only
// while button 1 is still down, since the desktop's move follows the pressed button.
gboolean RunPendingEdge(gpointer data) {
    auto* r = static_cast<VUIWindowRecord*>(data);
    // The source ends with this call. A stale id would make Destroy remove a source that is gone
    // and keep BeginSystemMoveOrResize from adding a new one.
    r->edgeSource = 0;
    const int32_t edge = r->pendingEdge;
    // Cleared before the checks, so a request that is refused below does not linger.
    r->pendingEdge = -1;
    // This is where the edge is range-checked; kResizeEdges has nine entries, 0 to 8. The window
    // may also have gone since the request.
    if (edge < 0 || edge > 8 || !r->window) return G_SOURCE_REMOVE;
    GdkWindow* native = gtk_widget_get_window(r->window);
    // There is no GdkWindow until the widget has been realized.
    if (!native) return G_SOURCE_REMOVE;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(native));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return G_SOURCE_REMOVE;
    GdkModifierType mask = GdkModifierType(0);
    gdk_device_get_state(pointer, native, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return G_SOURCE_REMOVE;
    gint rootX = 0, rootY = 0;
    // The drag calls take root window coordinates, so the position is asked for separately from
    // the button state.
    gdk_device_get_position(pointer, nullptr, &rootX, &rootY);
    // A move works on a fixed or maximised window too; a resize needs a resizable one that is not
    // maximised. Edge 8, for example, looks up the south-east corner.
    if (edge == 0) gtk_window_begin_move_drag(GTK_WINDOW(r->window), 1, rootX, rootY, GDK_CURRENT_TIME);
    else if (r->resizable && !r->maximized)
        gtk_window_begin_resize_drag(GTK_WINDOW(r->window), kResizeEdges[edge], 1, rootX, rootY,
                                     GDK_CURRENT_TIME);
    return G_SOURCE_REMOVE;
}

}  // namespace

VUIWindow::VUIWindow() : record_(new VUIWindowRecord) {
    // Push reaches the ring through owner, so it is set before any handler can be connected.
    if (record_) record_->owner = this;
}

// Destroy comes first: the settings handlers and the idle source hold the record's address and
// would not go away with the widget.
VUIWindow::~VUIWindow() {
    if (!record_) return;
    Destroy();
    delete record_;
    record_ = nullptr;
}

// Builds the window without showing it; Show does that. It can be called again after Destroy, but
// not while a window is open. A failure past the record check leaves its text in lastError.
bool VUIWindow::Create(const char* title, int32_t width, int32_t height, uint32_t flags) {
    if (!record_) return false;
    VUIWindowRecord* r = record_;
    if (r->open) {
        r->lastError = "already created";
        return false;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        r->lastError = "gtk_init_check failed";
        return false;
    }
    const bool toolPopup = (flags & kToolPopup) != 0;
    r->customFrame = toolPopup || (flags & kCustomFrame);
    r->resizable = (flags & kResizable) != 0;
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!widget) {
        r->lastError = "gtk_window_new failed";
        return false;
    }
    GtkWindow* window = GTK_WINDOW(widget);
    r->window = widget;
    g_object_set_data(G_OBJECT(widget), kOwnerKey, this);
    // GTK needs titles in valid UTF-8; a null or badly encoded one becomes empty and does not fail
    // the call.
    const char* text = title && g_utf8_validate(title, -1, nullptr) ? title : "";
    gtk_window_set_title(window, text);
    gtk_window_set_decorated(window, !r->customFrame);
    gtk_window_set_resizable(window, r->resizable);
    if (width > 0 && height > 0) {
        gtk_window_set_default_size(window, width, height);
        // GTK ignores the default size for a window that cannot be resized and sizes it from its
        // request, so the size is set there too.
        if (!r->resizable) gtk_widget_set_size_request(widget, width, height);
    }
    if (flags & kTopmost || toolPopup) gtk_window_set_keep_above(window, TRUE);
    if (toolPopup) {
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
        // Asks the desktop to leave the keyboard with the window the user is in, both when the
        // popup is clicked and when it appears.
        gtk_window_set_accept_focus(window, FALSE);
        gtk_window_set_focus_on_map(window, FALSE);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
    }
    // With no title bar of the desktop's own, native dialogs should follow the page's colours.
    GtkSettings* settings = gtk_settings_get_default();
    // The setting is shared by the GTK windows of the process, and a light theme leaves it as it
    // is. It is set before the theme handlers are connected, so it gives this window no event 9.
    if (settings && VUITheme::Current()->IsDark())
        g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    g_signal_connect(widget, "delete-event", G_CALLBACK(OnDeleteEvent), r);
    // Connected to run after GTK's own handler, so the children have been laid out when the resize
    // callback runs.
    g_signal_connect_after(widget, "size-allocate", G_CALLBACK(OnSizeAllocate), r);
    g_signal_connect(widget, "notify::is-active", G_CALLBACK(OnActiveChanged), r);
    // Presses and releases go to one handler and one queue, so both halves of a held key are
    // replayed in order.
    g_signal_connect(widget, "key-press-event", G_CALLBACK(OnKey), r);
    g_signal_connect(widget, "key-release-event", G_CALLBACK(OnKey), r);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(OnFocusIn), r);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(OnFocusOut), r);
    g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(OnScaleChanged), r);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(OnWindowState), r);
    g_signal_connect(widget, "destroy", G_CALLBACK(OnDestroy), r);
    // GtkSettings outlives the window, so these ids are kept for Destroy to disconnect. The
    // handlers on the widget go with it.
    if (settings) {
        r->themeHandlers[0] =
            g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(OnThemeChanged), r);
        r->themeHandlers[1] = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                               G_CALLBACK(OnThemeChanged), r);
    }
    r->open = true;
    r->maximized = r->minimized = false;
    r->clientWidth = width;
    r->clientHeight = height;
    ApplyBackground(r);
    if (r->minWidth > 0 || r->minHeight > 0) ApplyMinSize(r);
    return true;
}

namespace {

gboolean OnDrawCover(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* r = static_cast<VUIWindowRecord*>(data);
    if (!r->coverPixels) return FALSE;
    // The picture is in device pixels and the widget draws in logical ones: 1600 pixels at scale 2
    // cover 800.
    cairo_scale(cr, 1.0 / r->coverScale, 1.0 / r->coverScale);
    cairo_set_source_surface(cr, r->coverPixels, 0, 0);
    cairo_paint(cr);
    return TRUE;
}

}  // namespace

// Has to run before the content is added: a GtkWindow holds a single child, so the call is refused
// when there is one already. A second call answers true and changes nothing.
bool VUIWindow::EnableCover() {
    if (!record_ || !record_->window) return false;
    VUIWindowRecord* r = record_;
    if (r->layer) return true;
    if (gtk_bin_get_child(GTK_BIN(r->window))) return false;
    r->layer = gtk_overlay_new();
    if (!r->layer) return false;
    // The window takes over the overlay's floating reference; r->layer is only a borrowed pointer,
    // cleared when the window goes.
    gtk_container_add(GTK_CONTAINER(r->window), r->layer);
    gtk_widget_show(r->layer);
    return true;
}

// Needs EnableCover first. The pixels are copied, so rgba has to live only for the call, and it
// must hold width * height * 4 bytes. Called while a cover is shown, it swaps the picture and the
// keys held so far stay held.
bool VUIWindow::ShowCover(const uint8_t* rgba, int32_t width, int32_t height, int32_t scale) {
    if (!record_ || !record_->layer || !rgba || width < 1 || height < 1 || scale < 1) return false;
    VUIWindowRecord* r = record_;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        // Cairo reports failure through an error surface and not through null, and that surface is
        // released like any other.
        cairo_surface_destroy(surface);
        return false;
    }
    // Cairo's RGB24 is one native-endian 32-bit word per pixel, red in bits 16 to 23.
    cairo_surface_flush(surface);
    uint8_t* out = cairo_image_surface_get_data(surface);
    // Cairo chooses the row length, which may exceed width * 4, while the input rows follow each
    // other without gaps.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int32_t y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(out + size_t(y) * size_t(stride));
        const uint8_t* in = rgba + size_t(y) * size_t(width) * 4;
        // Alpha is dropped, since the cover is opaque: the bytes 0x12, 0x34, 0x56 become the word
        // 0x00123456.
        for (int32_t x = 0; x < width; ++x, in += 4)
            row[x] = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | uint32_t(in[2]);
    }
    // Cairo has to be told of pixels written directly before it draws from the surface again.
    cairo_surface_mark_dirty(surface);
    // The old picture goes only once the new one is complete, so a failed call leaves the cover as
    // it was.
    if (r->coverPixels) cairo_surface_destroy(r->coverPixels);
    r->coverPixels = surface;
    r->coverScale = scale;
    if (!r->cover) {
        r->cover = gtk_drawing_area_new();
        g_signal_connect(r->cover, "draw", G_CALLBACK(OnDrawCover), r);
        gtk_overlay_add_overlay(GTK_OVERLAY(r->layer), r->cover);
        // Pointer events pass through to the content below; only keys are held back.
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(r->layer), r->cover, TRUE);
        gtk_widget_show(r->cover);
        // Begins only when a cover appears where none was, and HideCover ends it.
        r->heldKeys.Hold();
    } else {
        gtk_widget_queue_draw(r->cover);
    }
    return true;
}

// Each part is tested by itself, because OnDestroy may have cleared the cover while its pixels and
// the held keys remain. With nothing shown or held, the call does nothing.
void VUIWindow::HideCover() {
    if (!record_) return;
    VUIWindowRecord* r = record_;
    if (r->cover) {
        g_signal_handlers_disconnect_by_data(r->cover, r);
        gtk_widget_destroy(r->cover);
        r->cover = nullptr;
    }
    if (r->coverPixels) {
        cairo_surface_destroy(r->coverPixels);
        r->coverPixels = nullptr;
    }
    if (r->heldKeys.Holding()) {
        // The content takes the keys typed meanwhile, in order; it gets the focus for them
        // unless something in the window has it already.
        GtkWidget* content = r->layer ? gtk_bin_get_child(GTK_BIN(r->layer)) : nullptr;
        if (r->window && content && !gtk_window_get_focus(GTK_WINDOW(r->window)) &&
            gtk_widget_get_can_focus(content))
            gtk_widget_grab_focus(content);
        r->heldKeys.Release(DeliverKey, nullptr);
    }
}

bool VUIWindow::IsCoverShown() const { return record_ && record_->cover; }

// Can be called twice, without a window, or after GTK has destroyed it, since each step tests what
// is left. Events still in the ring can be taken afterwards.
void VUIWindow::Destroy() {
    if (!record_) return;
    VUIWindowRecord* r = record_;
    // Dropped before HideCover, which would otherwise replay the keys into a window that is going
    // away.
    r->heldKeys.Drop();
    HideCover();
    r->layer = nullptr;
    if (r->edgeSource) {
        g_source_remove(r->edgeSource);
        r->edgeSource = 0;
    }
    r->pendingEdge = -1;
    // Looked up only when a handler was connected; without a successful Create, GTK may not have
    // been initialised.
    GtkSettings* settings = r->themeHandlers[0] || r->themeHandlers[1] ? gtk_settings_get_default() : nullptr;
    for (gulong& handler : r->themeHandlers) {
        if (handler && settings) g_signal_handler_disconnect(settings, handler);
        handler = 0;
    }
    if (r->window) {
        GtkWidget* window = r->window;
        // Cleared first, so FromNative answers null for this window while handlers run during its
        // destruction.
        g_object_set_data(G_OBJECT(window), kOwnerKey, nullptr);
        gtk_widget_destroy(window);
    }
    if (r->css) {
        g_object_unref(r->css);
        r->css = nullptr;
    }
    r->window = nullptr;
    r->open = false;
    r->shown = false;
    // The callback has to be set again for a new window, unlike the background and the minimum
    // size.
    r->resizeCallback = nullptr;
    r->resizeData = nullptr;
}

bool VUIWindow::IsOpen() const { return record_ && record_->open; }

void* VUIWindow::GetHwnd() const { return record_ ? record_->window : nullptr; }

// Either pointer may be null. The last size stays readable after the window has gone.
void VUIWindow::GetClientSize(int32_t* width, int32_t* height) const {
    if (width) *width = record_ ? record_->clientWidth : 0;
    if (height) *height = record_ ? record_->clientHeight : 0;
}

int32_t VUIWindow::ScaleFactor() const {
    if (!record_ || !record_->window) return 1;
    const int scale = gtk_widget_get_scale_factor(record_->window);
    return scale >= 1 ? scale : 1;
}

void VUIWindow::Show() {
    if (!record_ || !record_->window) return;
    gtk_widget_show(record_->window);
    record_->shown = true;
}

void VUIWindow::SetBackgroundColor(uint32_t rgb) {
    if (!record_) return;
    // A top byte is cut off: 0xFF102030 is stored as 0x102030.
    record_->background = rgb & 0xFFFFFFu;
    record_->hasBackground = true;
    ApplyBackground(record_);
}

uint32_t VUIWindow::BackgroundColor() const { return record_ ? record_->background : 0; }

bool VUIWindow::HasBackgroundColor() const { return record_ && record_->hasBackground; }

// Negative sizes count as no minimum. The values are kept without a window, and Create applies
// them.
void VUIWindow::SetMinSize(int32_t width, int32_t height) {
    if (!record_) return;
    record_->minWidth = width < 0 ? 0 : width;
    record_->minHeight = height < 0 ? 0 : height;
    ApplyMinSize(record_);
}

void VUIWindow::SetResizeCallback(VUIResizeCallback callback, void* userData) {
    if (!record_) return;
    record_->resizeCallback = callback;
    record_->resizeData = userData;
}

// Pumps first, so an event caused by work already waiting can be returned by this same call.
// Without a window nothing is pumped, but events left in the ring still come out.
bool VUIWindow::PollEvent(VUIEvent* event) {
    if (!record_) return false;
    if (record_->window) (void)VUIPumpThreadMessages();
    return TakeEvent(event);
}

// Takes the oldest event without turning the main loop; with a null event it is discarded.
bool VUIWindow::TakeEvent(VUIEvent* event) {
    if (!record_) return false;
    VUIWindowRecord* r = record_;
    if (r->readIndex == r->writeIndex) return false;
    VUIEvent& slot = r->ring[r->readIndex];
    if (event) {
        *event = slot;
        event->text = static_cast<VString&&>(slot.text);
    }
    // Otherwise the slot would hold on to its text until the ring came round to it again.
    slot.text.Reset();
    r->readIndex = (r->readIndex + 1) % kRingSlots;
    return true;
}

bool VUIWindow::PushEvent(const VUIEvent& event) {
    if (!record_) return false;
    VUIWindowRecord* r = record_;
    const int32_t next = (r->writeIndex + 1) % kRingSlots;
    // If the last free slot were filled, both indices would be equal and a full ring would look
    // empty. With readIndex 0 and writeIndex kRingSlots - 1, next is 0, so the new event is
    // refused and the older ones stay.
    if (next == r->readIndex) return false;
    r->ring[r->writeIndex] = event;
    r->writeIndex = next;
    return true;
}

// Sends one event 40 for each path that is not empty. width is count as passed in, while code
// numbers the events sent: for "a", "" and "b" it is 0 and then 1, with width 3 in both.
void VUIWindow::PushDroppedFiles(const VString* paths, int32_t count, int32_t x, int32_t y) {
    if (!record_ || !paths) return;
    int32_t index = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (paths[i].IsEmpty()) continue;
        VUIEvent event;
        event.type = 40;
        event.x = x;
        event.y = y;
        event.width = count;
        event.code = index++;
        event.text = paths[i];
        (void)PushEvent(event);
    }
}

// Only notes the edge and leaves the work to RunPendingEdge on an idle turn. Requests made before
// that share one source, and the last edge wins. True means queued, not that a drag has started.
bool VUIWindow::BeginSystemMoveOrResize(int32_t edge) {
    if (!record_ || !record_->window) return false;
    VUIWindowRecord* r = record_;
    r->pendingEdge = edge;
    if (!r->edgeSource) r->edgeSource = g_idle_add(RunPendingEdge, r);
    if (!r->edgeSource) {
        r->pendingEdge = -1;
        return false;
    }
    return true;
}

void VUIWindow::Minimize() {
    if (record_ && record_->window) gtk_window_iconify(GTK_WINDOW(record_->window));
}

void VUIWindow::ToggleMaximize() {
    if (!record_ || !record_->window || !record_->resizable) return;
    // Goes by the last reported state, so two calls made before the desktop answers ask for the
    // same thing.
    if (record_->maximized) gtk_window_unmaximize(GTK_WINDOW(record_->window));
    else gtk_window_maximize(GTK_WINDOW(record_->window));
}

bool VUIWindow::IsMaximized() const { return record_ && record_->maximized; }

bool VUIWindow::IsMinimized() const { return record_ && record_->minimized; }

VString VUIWindow::GetLastError() const { return record_ ? record_->lastError : VString(); }

// Reads back the pointer Create stored, and gives null for other GObjects. nativeWindow must still
// be alive, since G_IS_OBJECT reads through it.
VUIWindow* VUIWindow::FromNative(void* nativeWindow) {
    if (!nativeWindow || !G_IS_OBJECT(nativeWindow)) return nullptr;
    return static_cast<VUIWindow*>(g_object_get_data(G_OBJECT(nativeWindow), kOwnerKey));
}

// The caller keeps lastWidth and lastHeight between calls, so SetBounds runs only when the size
// differs from the one last passed on. An empty size is skipped and leaves both as they were.
void VUIWindow::SyncWebViewBounds(VUIWindow* window, VWebShellWin* shell, int32_t* lastWidth,
                                  int32_t* lastHeight) {
    if (!window || !shell || !lastWidth || !lastHeight) return;
    int32_t width = 0, height = 0;
    window->GetClientSize(&width, &height);
    if (width <= 0 || height <= 0 || (width == *lastWidth && height == *lastHeight)) return;
    *lastWidth = width;
    *lastHeight = height;
    shell->SetBounds(0, 0, width, height);
}

// Sizes in this class are GTK's logical pixels; the display's own factor comes from ScaleFactor.
float VUIGetDpiScale() { return 1.0f; }

float VUIQueryDpiScale() { return 1.0f; }

void VUIInitDpiAwareness() { VUISetDpiScale(1.0f); }

// FALSE keeps each turn from waiting, so the loop ends as soon as nothing is ready. True means at
// least one source was dispatched.
bool VUIPumpThreadMessages() {
    bool any = false;
    // Bounded, so a source that re-arms itself on every turn cannot hold the caller forever.
    for (int32_t i = 0; i < 100000 && g_main_context_iteration(nullptr, FALSE); ++i) any = true;
    return any;
}
