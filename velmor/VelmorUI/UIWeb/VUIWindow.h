// VUIWindow: the native top-level window that hosts the web view. It has no title bar or border
// of its own (the page draws both) yet behaves like a normal window: the page starts moves and
// edge resizes, and what the desktop tells a top-level window reaches the application as events
// in a ring that the main loop reads. Built on a GTK 3 window.
//
// Events made here: 1 close requested (the window stays; the application decides), 2 size,
// 3 activation changed, 4/5 focus in/out, 8 scale changed (value = 96 x scale), 9 desktop theme
// changed, 40 one dropped file. Pointer, key, touch and input-method events belong to the web
// view and are never produced by the window (keys typed under a cover are held for it).
//
// VUIWindow is a handle owned by its creator. Everything runs on the UI thread.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"

#include <cstdint>

class VWebShellWin;
struct VUIWindowRecord;

// One event of the ring: eleven 32-bit fields and a text.
struct VUIEvent {
    int32_t type = 0;       // 1 close, 2 size, 3 activation, 4/5 focus, 8 scale, 9 theme, 40 drop
    int32_t x = 0;          // drop point, client coordinates
    int32_t y = 0;          // drop point, client coordinates
    int32_t width = 0;      // new client width (2); number of dropped files (40)
    int32_t height = 0;     // new client height (2)
    int32_t code = 0;       // index of the dropped file (40)
    int32_t modifiers = 0;  // 1 Shift, 2 Ctrl, 4 Alt, 8 Super, 16 Caps Lock on
    int32_t wheelY = 0;     // not produced by the window
    int32_t wheelX = 0;     // not produced by the window
    int32_t value = 0;      // new DPI (8)
    int32_t touchId = 0;    // not produced by the window
    VString text;           // UTF-8 path of the dropped file (40)
};

using VUIResizeCallback = void (*)(void* userData);

class VUIWindow {
public:
    // Create flags.
    static constexpr uint32_t kResizable = 2;
    static constexpr uint32_t kCustomFrame = 4;
    static constexpr uint32_t kTopmost = 8;
    static constexpr uint32_t kToolPopup = 0x10;  // custom frame and topmost, never activated
    static constexpr int32_t kRingSlots = 256;    // one slot always free: 255 events

    VUIWindow();
    ~VUIWindow();
    VUIWindow(const VUIWindow&) = delete;
    VUIWindow& operator=(const VUIWindow&) = delete;

    // Makes the window (not shown). Errors: "already created", "gtk_init_check failed" (no
    // display), "gtk_window_new failed".
    [[nodiscard]] bool Create(const char* title, int32_t width, int32_t height, uint32_t flags);
    // Destroys the native window; the record and its event ring stay.
    void Destroy();
    bool IsOpen() const;
    // The GtkWindow, or null.
    void* GetHwnd() const;
    void GetClientSize(int32_t* width, int32_t* height) const;
    // Device pixels per logical pixel of the window (1 before it is created).
    int32_t ScaleFactor() const;
    void Show();
    // 0xRRGGBB behind the page, on the window and on the web view it hosts.
    void SetBackgroundColor(uint32_t rgb);
    uint32_t BackgroundColor() const;
    bool HasBackgroundColor() const;
    // Negative values become 0; 0 means no minimum.
    void SetMinSize(int32_t width, int32_t height);

    // A picture over the window's content, for the first frame while that content starts: the
    // window's child becomes a layer (EnableCover, before a web view is attached, which then
    // fills it), over which ShowCover lays width x height opaque RGBA pixels from the top-left
    // corner, drawn at 1/scale of their size (the window's scale factor); HideCover takes it away.
    // Pointer input passes through the picture to what lies under it; keys typed while it is shown
    // are held (VUIHeldKeys) and reach the content, in order, when HideCover takes it away (the
    // content gets the focus then unless something else in the window has it). False without a
    // window or memory (ShowCover: or before EnableCover, or for pixels of no size).
    [[nodiscard]] bool EnableCover();
    [[nodiscard]] bool ShowCover(const uint8_t* rgba, int32_t width, int32_t height, int32_t scale);
    void HideCover();
    bool IsCoverShown() const;
    // Called on size and activation changes.
    void SetResizeCallback(VUIResizeCallback callback, void* userData);

    // Runs the pending work of the thread's main context, then takes the oldest event.
    [[nodiscard]] bool PollEvent(VUIEvent* event);
    // Takes the oldest event without running the main context: for a loop that has just run it,
    // where another non-blocking turn of the context would only cost a poll(2) per call.
    [[nodiscard]] bool TakeEvent(VUIEvent* event);
    // False when the ring is full: the event is dropped.
    bool PushEvent(const VUIEvent& event);
    // One event 40 per path, all with the drop point and the number of paths.
    void PushDroppedFiles(const VString* paths, int32_t count, int32_t x, int32_t y);

    // Edge 0 moves the window with the mouse; 1 to 8 resize from the left, right, top, bottom,
    // top-left, top-right, bottom-left, bottom-right. The request runs at the next turn of the
    // main loop and only while mouse button 1 is down; later requests do nothing.
    bool BeginSystemMoveOrResize(int32_t edge);
    void Minimize();
    void ToggleMaximize();
    bool IsMaximized() const;
    bool IsMinimized() const;

    VString GetLastError() const;

    // The window that hosts a native GTK window, or null.
    static VUIWindow* FromNative(void* nativeWindow);
    // Gives the shell the window's client size when it is positive and differs from the last.
    static void SyncWebViewBounds(VUIWindow* window, VWebShellWin* shell, int32_t* lastWidth,
                                  int32_t* lastHeight);

    VELMOR_HEAP_OPERATORS

private:
    VUIWindowRecord* record_;  // null when allocation failed
};

// GTK works in logical pixels: the scale used for window sizes is 1.
float VUIGetDpiScale();
float VUIQueryDpiScale();
// Nothing to set up per process on this desktop.
void VUIInitDpiAwareness();
// Runs every pending piece of work of the thread's main context; false when none was pending.
bool VUIPumpThreadMessages();
