// VWebShellWin: the web shell. It owns one VWebView and turns it into an application surface:
// a table of named native methods the page calls, the JSON message bridge that carries the calls
// and their answers, reply tokens that let a handler answer later and from any thread, a queue
// that lets any thread run script in the page, the test of which pages may use the bridge, and
// the screenshot of the page.
//
// Bridge messages are one JSON object each:
//   page to native   {"t":"req","id":N,"m":M,"a":A}
//   native to page   {"t":"res","id":N,"r":R}  {"t":"err","id":N,"c":C,"e":E}  {"t":"evt","n":V,"d":D}
// and reach the page as the script window.__velmorRecv(JSON.parse("<message escaped>")).
//
// Tolerance: malformed requests (no "t":"req", no usable id) are dropped without an answer; a
// request with a valid id always gets exactly one answer (result, error, "ENOMETHOD" or
// "EDROPPED") unless its token could not be allocated. Requests are read by single scans of the
// raw text; no JSON tree is built.
//
// VWebShellWin is a handle: one pointer to a shell record, null when creation failed. Callbacks,
// reply tokens and posted flushes name the shell by the handle's address, so the handle must
// stay at one address for the life of the shell.
//
// Threads: the UI thread (the creating thread, then the attaching thread) runs handlers,
// HandleWebMessage, the web view callbacks and every script. Any thread may answer a reply,
// call ExecuteScript or EmitEvent.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "velmor/VelmorUI/UIWeb/VWebView.h"

#include <cstdint>

class VWebShellWin;
struct VWebShellRecord;
struct VWebReplyToken;

// The reference-counted answer of one bridge request; answered at most once. Copies share the
// token. The last release of a token that was never answered sends "EDROPPED". An empty reply
// (the default, or when the token could not be allocated) does nothing.
class VWebReply {
public:
    VWebReply() = default;
    VWebReply(const VWebReply& other);
    VWebReply(VWebReply&& other) noexcept : token_(other.token_) { other.token_ = nullptr; }
    ~VWebReply();
    VWebReply& operator=(const VWebReply& other) {
        Assign(other);
        return *this;
    }

    // Another handle on the same token.
    VWebReply Copy() const { return VWebReply(*this); }
    // Shares other's token, then releases the old one (which may answer "EDROPPED").
    void Assign(const VWebReply& other);
    // Drops this handle's reference now.
    void Release();

    // Answers {"t":"res","id":N,"r":json}; null or empty JSON gives null. Only the first answer
    // through a token counts.
    void SendResult(const char* json);
    // Answers {"t":"err","id":N,"c":code,"e":message}; a null code is "EFAIL", a null message "".
    void SendError(const char* code, const char* message);

    bool IsEmpty() const { return token_ == nullptr; }
    int64_t RequestId() const;
    bool IsReplied() const;

private:
    friend class VWebShellWin;
    // Runs the delivery script of message in the owner shell, unless the token is detached.
    static void Deliver(VWebReplyToken* token, const VString& message);
    // Sets replied from 0 to 1; true for the one caller that wins.
    static bool ClaimAnswer(VWebReplyToken* token);

    VWebReplyToken* token_ = nullptr;  // the shared token, null when empty
};

// What the built-in window methods ask of the application. Slots 1 to 6 in this order.
class VWebShellHost {
public:
    virtual ~VWebShellHost() = default;
    // Edge 0 starts moving the window with the mouse; 1 to 8 resize from the left, right, top,
    // bottom, top-left, top-right, bottom-left, bottom-right edge.
    virtual void BeginMoveOrResize(int32_t edge) = 0;
    virtual void Minimize() = 0;
    virtual void ToggleMaximize() = 0;
    virtual bool RequestClose() = 0;  // the result is not used by the shell
    virtual void OnPageReady() = 0;
    virtual bool UsesNativeChrome() = 0;
};

// A native method: arguments is the JSON text of the request's "a" object. The handler owns the
// reply reference it is given; a handler that answers later keeps a copy.
using VWebMethodHandler = void (*)(const char* arguments, VWebReply reply, void* userData);
using VWebShellReadyCallback = void (*)(bool ok, void* userData);
using VWebShellNavigationFilter = bool (*)(const char* url, void* userData);  // true cancels

class VWebShellWin {
public:
    static constexpr int32_t kMaxMethods = 256;
    static constexpr int32_t kMaxQueuedScripts = 4096;
    // RegisterBuiltinMethods flags.
    static constexpr uint32_t kNoMaximize = 1;   // leave "win.max" out
    static constexpr uint32_t kNoReadyCall = 2;  // leave "win.ready" out

    VWebShellWin();
    ~VWebShellWin();
    VWebShellWin(const VWebShellWin&) = delete;
    VWebShellWin& operator=(const VWebShellWin&) = delete;

    bool IsValid() const { return record_ != nullptr; }

    // Name and handler must be given. A registered name (exact bytes) gets the new handler in its
    // slot; a new name takes the next slot; beyond 256 names registration is ignored.
    void RegisterMethod(const char* name, VWebMethodHandler handler, void* userData);
    // The window methods "win.drag", "win.min", "win.max", "win.close", "win.resize",
    // "win.ready", "win.chrome" and the update check "app.checkUpdate", each with host as user
    // data; host also becomes the process-wide fallback for methods registered without one.
    void RegisterBuiltinMethods(VWebShellHost* host, uint32_t flags);

    // Starts the browser inside the native window; the calling thread becomes the UI thread.
    // Error "null host window" without a window; the web view's text when it cannot start.
    [[nodiscard]] bool AttachToWindow(void* hostWindow);
    void NavigateToString(const char* html);  // enables the bridge
    void Navigate(const char* url);           // the bridge is enabled for trusted URLs only
    // Runs script in the page from any thread; off the UI thread it waits in the queue (at most
    // 4096 scripts; later ones are dropped) for one posted flush. Null or empty is ignored.
    void ExecuteScript(const char* script);
    // Sends {"t":"evt","n":name,"d":data}; data must be JSON (null or empty gives null).
    void EmitEvent(const char* name, const char* data);
    void SetBounds(int32_t x, int32_t y, int32_t width, int32_t height);
    bool SetAllowExternalDrop(bool allow);
    void SetDevToolsEnabled(bool enabled);  // before AttachToWindow
    void SetReadyCallback(VWebShellReadyCallback callback, void* userData);
    void SetNavigationFilter(VWebShellNavigationFilter filter, void* userData);
    VString GetLastError() const;
    static bool IsRuntimeAvailable();
    [[nodiscard]] bool CapturePreview(const char* path, VWebCaptureCallback done, void* userData);
    // The "--shot" capture: logs the outcome and sets *doneFlag when the file is written or the
    // capture fails. One screenshot at a time per process.
    void CaptureScreenshot(const char* path, volatile bool* doneFlag);
    // Detaches the reply tokens, disarms posted flushes, drops queued scripts and closes the
    // browser. The method table stays.
    void Close();

    // Serves one web message (UTF-8) on the UI thread.
    void HandleWebMessage(const char* text);
    // Runs the queued scripts in order, on the UI thread.
    void FlushScriptQueue();
    // Drops the queued scripts unrun.
    void ClearScriptQueue();
    // Waits until no delivery of this shell's tokens is in flight on another thread, then cuts
    // every token loose from this shell.
    void DetachReplies();

    VWebView* WebView() const;
    bool IsBridgeEnabled() const;
    int32_t MethodCount() const;
    int32_t QueuedScriptCount() const;

    // Protocol text helpers.
    // Appends text escaped for the inside of a JSON or JavaScript string literal: \" \\ \n \r \t,
    // \u00XX (upper-case hex) for the other bytes below 0x20; every other byte as it is.
    static void AppendJsonEscaped(VString& out, const char* text, int32_t length);
    static void AppendJsonEscaped(VString& out, const char* text);
    // The script that hands message to the page.
    static VString BuildDeliveryScript(const VString& message);
    // True when the key stands at the top level of the object in text; *offset is just after
    // its colon. Keys are compared as raw bytes (escapes are not decoded).
    static bool FindTopLevelKey(const char* text, const char* key, int32_t* offset);
    // The decoded top-level string value of key; empty when absent or not a string.
    static VString GetTopLevelString(const char* text, const char* key);
    // The value of four hexadecimal digits (either case), or -1.
    static int32_t ParseHex4(const char* digits);
    // "velmor://app" (any path) and "about:blank" (with or without a fragment) only.
    static bool IsTrustedUrl(const char* url);
    // "edge" of "win.resize" arguments: 1 to 8, or -1.
    static int32_t ParseResizeEdge(const char* arguments);
    // The id of a request: false when missing, not a number, negative, longer than 19 digits
    // or above 2^63 - 1.
    static bool ReadRequestId(const char* text, int64_t* id);
    // The argument object of a request, or "{}".
    static VString CutArguments(const char* text);
    // A message that is not well-formed JSON (cut off, a lone surrogate escape, which the
    // strict parser refuses and every argument reader would then read as its defaults) or whose
    // id is a string is no request to dispatch. When it carries an id (a string id echoed as a
    // string) it is answered "EBADREQ" "bad request", so the page's promise settles. True when
    // the message was taken here, answered or not.
    bool AnswerBadRequest(const char* text);

    // Test hooks: the number of waits DetachReplies has made in this process, and a function
    // run by every delivery while it is in flight.
    static int64_t DetachWaitCountForTesting();
    static void SetDeliveryHookForTesting(void (*hook)(void*), void* userData);

    // The web view's callbacks; userData is the shell handle's address.
    static void OnWebMessage(const char* text, void* userData);
    static void OnBackendReady(bool ok, void* userData);
    static bool OnNavigationStarting(const char* url, void* userData);
    // A posted flush; argument is the post record.
    static void OnFlushPosted(void* argument);
    static void OnScreenshotDone(bool ok, void* userData);

    // The window methods.
    static void OnWinDrag(const char* arguments, VWebReply reply, void* userData);
    static void OnWinMin(const char* arguments, VWebReply reply, void* userData);
    static void OnWinMax(const char* arguments, VWebReply reply, void* userData);
    static void OnWinClose(const char* arguments, VWebReply reply, void* userData);
    static void OnWinResize(const char* arguments, VWebReply reply, void* userData);
    static void OnWinReady(const char* arguments, VWebReply reply, void* userData);
    static void OnWinChrome(const char* arguments, VWebReply reply, void* userData);

    // The update check. The platform origin ("https://" and a host, no trailing slash) has a
    // page per application slug; the app domain has a sub-domain per slug. Both are settings of
    // the application, set once before the methods are registered (null or empty keeps the
    // current value); the defaults lie under the reserved ".invalid" domain.
    static void SetUpdateService(const char* platformOrigin, const char* appDomain);
    static VString PlatformOrigin();
    static VString AppDomain();
    // "app.checkUpdate": always answers, from an override file at once or after the request.
    static void OnAppCheckUpdate(const char* arguments, VWebReply reply, void* userData);
    // The request thread of one check (a VUpdateCheckTask, freed here); it answers the reply.
    static int64_t UpdateCheckThread(void* task);
    // The reply object the page reads; status 200 with a non-empty body is a manifest obtained.
    static VString BuildUpdateReply(const VString& slug, const VString& currentVersion, uint64_t currentBuild,
                                    const VString& siteUrlZh, const VString& siteUrlEn,
                                    const VString& siteUrl, const VString& checkUrl, int32_t status,
                                    const VString& body);
    // The slug in a page address under the platform host or a sub-domain of the app domain.
    static VString AppSlugFromSiteUrl(const VString& url);
    // "https://" with a host that holds no user part and no byte at or below 0x20 or 0x7F.
    static bool IsSafeHttpsUrl(const char* url);
    // (major * 100 + minor) * 100 + patch of "[vV]major[.minor[.patch]]"; 0 for empty text.
    static uint64_t VersionToNumber(const char* version);
    // folder/update_override.json up to its first NUL, when it holds 1 to 65536 bytes.
    static VString ReadUpdateOverride(const VString& folder);
    static VString JsonEscape(const char* text);
    // Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
    static VString PercentEncode(const VString& text);

    // The page side of the bridge, run before any page script.
    static const char* BootstrapScript();

    VELMOR_HEAP_OPERATORS

private:
    friend class VWebReply;
    bool IsUiThread() const;
    void ClearPostRecordShell();

    VWebShellRecord* record_;  // the shell record, null when creation failed
};
