// VWebView: the host of one browser that shows the application page. It hands web messages and
// navigations to its owner (the web shell), runs script, captures the page, and posts callbacks
// to the UI thread from any thread.
//
// The browser itself sits behind VWebBackend, so that the shell does not care which engine draws
// the page. VWebHeadlessBackend, the default, draws nothing: it records what the shell asks of
// it (navigations, scripts, the startup script) and lets a test or a headless host play the page.
//
// VWebView is a handle: one pointer to a reference-counted record, null when allocation failed;
// every operation on an empty handle does nothing and answers false or an empty value. The
// handle must stay at one address while the browser lives: backends name the view by it.
//
// Threads: everything runs on the UI thread (the thread that called Create), except
// PostToUiThread, which any thread may call. Posted work runs on the GLib main context that was
// the thread default of the UI thread at Create, so the UI thread must iterate that context.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"

#include <cstdint>

class VWebView;
struct VWebViewRecord;

using VWebMessageCallback = void (*)(const char* text, void* userData);    // UTF-8 web message
using VWebReadyCallback = void (*)(bool ok, void* userData);               // browser up or failed
using VWebNavigationCallback = bool (*)(const char* url, void* userData);  // true cancels
using VWebPostedFunction = void (*)(void* argument);                       // work for the UI thread
using VWebCaptureCallback = void (*)(bool ok, void* userData);             // capture finished

// One browser engine. A backend belongs to one VWebView and is deleted by it. Every operation
// runs on the UI thread. Results of navigation and script calls are not examined.
class VWebBackend {
public:
    virtual ~VWebBackend() = default;
    // Starts the browser; the outcome comes later through VWebView::DispatchReady. False (with
    // the reason in error) when it cannot even start.
    [[nodiscard]] virtual bool Start(VWebView* view, void* parentWindow, const char* userDataFolder,
                                     const char* startupScript, VString* error) = 0;
    virtual void Navigate(const char* url) = 0;
    virtual void NavigateToString(const char* html) = 0;
    virtual void ExecuteScript(const char* script) = 0;
    virtual void SetBounds(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
    // Routes dropped files to the parent window (false) or lets the page take them (true).
    virtual bool SetAllowExternalDrop(bool allow) = 0;
    // Starts a PNG capture of the page into path; done is called once on the UI thread unless
    // the view is closed first. False when the capture cannot start.
    [[nodiscard]] virtual bool CapturePreview(const char* path, VWebCaptureCallback done, void* userData) = 0;
    // Ends the browser; later calls do nothing.
    virtual void Close() = 0;

    VELMOR_HEAP_OPERATORS
};

class VWebView {
public:
    VWebView();
    ~VWebView();
    VWebView(const VWebView&) = delete;
    VWebView& operator=(const VWebView&) = delete;

    // Gives the view its browser engine (owned from now on); only before Create. Without one,
    // Create uses a VWebHeadlessBackend.
    void SetBackend(VWebBackend* backend);
    VWebBackend* Backend() const;

    // Starts the browser under the parent window with the startup script run at the creation of
    // every document. True means creation is under way; the outcome comes through the ready
    // callback. Errors: "null parent hwnd"; false without a new error while a browser exists or
    // is being created; the backend's own text when it cannot start.
    [[nodiscard]] bool Create(void* parentWindow, const char* userDataFolder, const char* startupScript);
    // Closes the browser: later callbacks are ignored, and every callback posted before runs now,
    // so posted work always runs exactly once.
    void Close();

    void Navigate(const char* url);
    void NavigateToString(const char* html);
    void ExecuteScript(const char* script);
    // Requested bounds in the parent's client coordinates; a width or height below 1 means all.
    void SetBounds(int32_t x, int32_t y, int32_t width, int32_t height);
    bool SetAllowExternalDrop(bool allow);
    // Takes effect when the browser is created.
    void SetDevToolsEnabled(bool enabled);
    bool DevToolsEnabled() const;

    void SetMessageHandler(VWebMessageCallback callback, void* userData);
    void SetNavigationHandler(VWebNavigationCallback callback, void* userData);
    void SetReadyHandler(VWebReadyCallback callback, void* userData);

    // Runs function(argument) on the UI thread. False when the view is closed or was never
    // created; the function then does not run.
    [[nodiscard]] bool PostToUiThread(VWebPostedFunction function, void* argument);
    // PNG of the page into path. False with no browser or an empty path.
    [[nodiscard]] bool CapturePreviewToFile(const char* path, VWebCaptureCallback done, void* userData);

    VString GetLastError() const;
    bool HasBrowser() const;  // Create succeeded and Close has not run
    bool IsClosed() const;
    int32_t Generation() const;  // raised by every Create and Close
    // True when a browser engine is available to this program.
    static bool IsRuntimeInstalled();
    // The browser's default data folder, made once per process: "VelmorWebView_<program name>"
    // under the user's cache folder ($XDG_CACHE_HOME when absolute, else ~/.cache), mode 0700,
    // held through an flock on its "lockfile" for the life of the process. Empty when no
    // folder can be made.
    static VString DefaultUserDataDir();
    // The steps of DefaultUserDataDir under cacheFolder for the program file programPath: the
    // program's name is its file name up to the last ".", kept to ASCII letters, digits, "-" and
    // "_" (at most 120). A folder that another process holds, or that is a link, not a folder or
    // not ours, gives way to the same name with "_" and this process's id. *lockHandle receives
    // the descriptor holding the lock (-1 on failure); VSysUnlockFile releases it.
    static VString MakeUserDataDir(const char* cacheFolder, const char* programPath, int32_t* lockHandle);

    // What a backend calls on the UI thread. Each is ignored once the view is closed.
    void DispatchWebMessage(const char* text);
    bool DispatchNavigationStarting(const char* url);  // true: cancel the navigation
    void DispatchReady(bool ok, int32_t generation);   // ignored for another generation

private:
    VWebViewRecord* record_;  // the backend record, null when allocation failed
};

// The browser that draws nothing. Navigations, scripts and the startup script are recorded in
// order; an observer may watch scripts as they run. The browser is ready at the first turn of the
// UI thread's main context after Start. Captures never start: there are no pixels.
class VWebHeadlessBackend : public VWebBackend {
public:
    using ScriptObserver = void (*)(const char* script, void* userData);

    VWebHeadlessBackend() = default;
    ~VWebHeadlessBackend() override;

    bool Start(VWebView* view, void* parentWindow, const char* userDataFolder, const char* startupScript,
               VString* error) override;
    void Navigate(const char* url) override;
    void NavigateToString(const char* html) override;
    void ExecuteScript(const char* script) override;
    void SetBounds(int32_t x, int32_t y, int32_t width, int32_t height) override;
    bool SetAllowExternalDrop(bool allow) override;
    bool CapturePreview(const char* path, VWebCaptureCallback done, void* userData) override;
    void Close() override;

    // Called for every script the page runs, after it is recorded.
    void SetScriptObserver(ScriptObserver observer, void* userData);
    // Whether scripts are kept (true at start); a host that only observes turns it off.
    void SetRecordScripts(bool record) { recordScripts_ = record; }

    const VString& StartupScript() const { return startupScript_; }
    int32_t ScriptCount() const { return scriptCount_; }
    const VString& ScriptAt(int32_t index) const;
    int32_t NavigationCount() const { return navigationCount_; }
    // Navigations as given: a URL, or "html:" and the HTML text.
    const VString& NavigationAt(int32_t index) const;
    void ClearRecords();
    bool IsRunning() const { return running_; }

private:
    [[nodiscard]] static bool Push(VString*& items, int32_t& count, int32_t& capacity, const char* text,
                                   const char* prefix);
    static void FreeItems(VString*& items, int32_t& count, int32_t& capacity);

    VWebView* view_ = nullptr;           // the view this backend draws for
    bool running_ = false;               // started and not closed
    bool recordScripts_ = true;          // keep scripts in the list
    VString startupScript_;              // run at every document creation
    VString* scripts_ = nullptr;         // executed scripts, oldest first
    int32_t scriptCount_ = 0;            // scripts recorded
    int32_t scriptCapacity_ = 0;         // slots allocated
    VString* navigations_ = nullptr;     // navigations, oldest first
    int32_t navigationCount_ = 0;        // navigations recorded
    int32_t navigationCapacity_ = 0;     // slots allocated
    ScriptObserver observer_ = nullptr;  // watches scripts, may be null
    void* observerData_ = nullptr;       // the observer's user data
};
