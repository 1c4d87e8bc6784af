// ovpdf: the reader program. Reads the options, installs the crash reporter, starts the store and
// the UI language, keeps one instance per user, opens the document given on the command line,
// creates the borderless host window with the web view, registers the bridge, loads the carried
// page and runs the main loop on this thread until the window closes.
//
// The loop blocks in the GLib main context and turns as soon as something arrives (a bridge
// message, a finished job's wake-up, a window event, a raise request, a signal). While work is
// under way (start-up, a job queued or running, a pending dialog, a screenshot) a timeout source
// also turns it every 8 ms; once everything is answered the timeout waits only for the pump's
// next auto-reload check, so an idle program wakes about once a second instead of 125 times.
#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/shell/OVCrash.h"
#include "Apps/OVPDF/shell/PDFAppHost.h"
#include "Apps/OVPDF/shell/PDFBridge.h"
#include "Apps/OVPDF/shell/PDFFirstFrame.h"
#include "Apps/OVPDF/shell/PDFPageAssets.h"
#include "Base/File/VFile.h"
#include "Base/Log/VLog.h"
#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Platform/VSysEnv.h"
#include "Base/Thread/VMutex.h"
#include "Base/Thread/VThread.h"
#include "velmor/VelmorUI/UIWeb/VDesktop.h"
#include "velmor/VelmorUI/UIWeb/VI18n.h"
#include "velmor/VelmorUI/UIWeb/VUIWindow.h"
#include "velmor/VelmorUI/UIWeb/VWebKitBackend.h"
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include <glib.h>

#include <cstdio>

namespace {

constexpr char kInstanceName[] = "OrvanePDF_SingleInstance_Mutex_v1";
constexpr char kFallbackPage[] = "<h3 style='font:14px sans-serif'>Embedded UI unavailable</h3>";
constexpr int64_t kShotDelayMs = 2500;
// With a document given, the capture waits for its first page: the page's first render is
// handed over, then the page has this long to put it on screen (half a second was too short for
// the web engine to lay out a page of text on a loaded two-core machine: the capture showed the
// paper without its text). A render that never comes (a broken document) ends the wait at the
// limit.
constexpr int64_t kShotPaintMs = 2000;
constexpr int64_t kShotLimitMs = 60000;
constexpr int64_t kPageReadyFallbackMs = 4000;  // a page that never says "win.ready"
// The first frame goes this long after "win.ready" when the page never says "win.pageShown".
constexpr int64_t kCoverFallbackMs = 5000;
constexpr uint32_t kTurnMs = 8;

// Process-wide state of the program.
struct AppState {
    PDFAppOptions options;
    volatile bool quit = false;
    VUIWindow* window = nullptr;
    VWebShellWin* shell = nullptr;
    bool shellReady = false;
    bool pageReady = false;  // the page said "win.ready", or the fallback time has passed
    bool startMaximised = false;
    bool pageLoaded = false;
    bool shotStarted = false;
    bool shotWaitsForPage = false;  // a document was opened from the command line
    int64_t firstRenderMs = 0;      // when the page first got a page render (loop time)
    VString failedOpenPath;         // the command line's document, when it did not open
    // The first frame over the window (PDFFirstFrame.h) while the web engine starts: the document
    // it shows and how the page will show it.
    VString coverDocId;
    PDFFirstView coverView;
    int64_t pageReadyMs = 0;  // when the page said "win.ready" (monotonic)
    int32_t normalWidth = 0;  // the last client size while neither maximised nor minimised
    int32_t normalHeight = 0;
    VSingleInstance instance;
};

AppState g_app;

void FitWebView() {
    if (!g_app.window || !g_app.shell || !g_app.shellReady) return;
    int32_t width = 0, height = 0;
    g_app.window->GetClientSize(&width, &height);
    if (width > 0 && height > 0) g_app.shell->SetBounds(0, 0, width, height);
}

// The command line's document that did not open goes to the ready page as an open request: the
// page opens it itself and shows why it cannot.
void QueueFailedOpen() {
    if (g_app.failedOpenPath.IsEmpty()) return;
    PDFBridge::QueueExternalOpen(g_app.failedOpenPath);
    g_app.failedOpenPath.Clear();
}

// Lays the first frame of the command line's document over the window at its present size, or
// takes it away when the page would not show it so.
void ShowFirstFrame() {
    if (!g_app.window || g_app.coverDocId.IsEmpty()) return;
    int32_t width = 0, height = 0;
    g_app.window->GetClientSize(&width, &height);
    const int32_t scale = g_app.window->ScaleFactor();
    VByteBuffer frame;
    bool composed = false;
    {
        VLockGuard guard(PDFDocument::SessionLock());
        if (DocumentSession* session = PDFDocument::FindDocumentSession(g_app.coverDocId)) {
            // The open brought in the page the reader shows first; a neighbour in view comes in here.
            composed = PDFComposeFirstFrame(session->pdf, g_app.coverView, width, height, scale, &frame);
        }
    }
    if (!composed || !g_app.window->ShowCover(frame.Data(), width * scale, height * scale, scale)) {
        g_app.window->HideCover();
        g_app.coverDocId.Clear();
    }
}

void HideFirstFrame() {
    g_app.coverDocId.Clear();
    if (g_app.window) g_app.window->HideCover();
}

class MainHost final : public PDFAppHost {
public:
    void BeginMoveOrResize(int32_t edge) override {
        if (g_app.window) (void)g_app.window->BeginSystemMoveOrResize(edge);
    }
    void Minimize() override {
        if (g_app.window) g_app.window->Minimize();
    }
    void ToggleMaximize() override {
        if (g_app.window) g_app.window->ToggleMaximize();
    }
    bool RequestClose() override {
        const bool allowed = PDFBridge::ConfirmClose(g_app.shell, g_app.shellReady);
        if (allowed) g_app.quit = true;
        return allowed;
    }
    void OnPageReady() override {
        if (g_app.pageReady || !g_app.window) return;
        g_app.pageReady = true;
        g_app.pageReadyMs = VSysMonotonicMs();
        FitWebView();
        QueueFailedOpen();
    }
    bool UsesNativeChrome() override { return false; }
    void OpenExternalUrl(const VString& url) override { (void)OpenExternalUrlOnDesktop(url); }
    void RevealInExplorer(const VString& path) override { (void)RevealPathOnDesktop(path); }
    VUIWindow* GetWindow() override { return g_app.window; }
    bool LaunchInverseSearch(const VString& commandTemplate, const VString& filePath, int32_t line) override {
        return LaunchInverseSearchProcess(commandTemplate, filePath, line);
    }
    // The page drew the same view as the first frame: the frame goes.
    void OnFirstPageShown() override { HideFirstFrame(); }
};

MainHost g_host;

void OnWebShellReady(bool ok, void*) {
    g_app.shellReady = ok;
    if (ok && g_app.shell) (void)g_app.shell->SetAllowExternalDrop(false);
    if (!ok) VLogWrite(kVLogInfo, "VTest", __FILE__, __LINE__, "VWebView: backend failed\n");
}

void OnMainWindowResized(void*) {
    if (!g_app.window) return;
    int32_t width = 0, height = 0;
    g_app.window->GetClientSize(&width, &height);
    if (g_app.window->IsCoverShown()) ShowFirstFrame();
    if (width > 0 && height > 0 && !g_app.window->IsMaximized() && !g_app.window->IsMinimized()) {
        g_app.normalWidth = width;
        g_app.normalHeight = height;
    }
    if (g_app.shell && g_app.shellReady && width > 0 && height > 0)
        g_app.shell->SetBounds(0, 0, width, height);
}

// A later start asked us to come to the front; its document waits in the open-request queue.
void OnRaiseRequest(void*) {
    if (g_app.window) VDesktopPresentWindow(g_app.window->GetHwnd());
    PDFBridge::PollOpenRequestsSoon();
    PDFAppHost* host = PDFBridge::Host();
    if (host) host->WakeUiThread();
}

void OnTerminate(void*) { g_app.quit = true; }

// The loop's timeout source: every kTurnMs while busy, once after the pump's idle wait otherwise.
guint g_tickId = 0;
uint32_t g_tickMs = 0;

gboolean OnTick(gpointer) {
    if (g_tickMs == kTurnMs) return G_SOURCE_CONTINUE;
    g_tickId = 0;
    return G_SOURCE_REMOVE;
}

void ArmTick(uint32_t ms) {
    if (g_tickId && ms == kTurnMs && g_tickMs == kTurnMs) return;
    if (g_tickId) g_source_remove(g_tickId);
    g_tickMs = ms;
    g_tickId = g_timeout_add(ms, OnTick, nullptr);
}

void StopTick() {
    if (g_tickId) g_source_remove(g_tickId);
    g_tickId = 0;
}

// How long the loop may sleep when nothing wakes it.
uint32_t NextTurnMs() {
    const bool starting = !g_app.shellReady || !g_app.pageLoaded || !g_app.pageReady;
    const bool shotPending = !g_app.options.shotPath.IsEmpty() && !g_app.shotStarted;
    if (starting || shotPending) return kTurnMs;
    const int64_t idle = PDFBridge::PumpIdleMs();
    if (idle <= 0) return kTurnMs;
    // One millisecond late rather than early: a turn before the check is due would do nothing.
    return uint32_t(idle > PDFBridge::kAutoReloadIntervalMs ? PDFBridge::kAutoReloadIntervalMs : idle) + 1;
}

bool IsChineseLocale() {
    char name[64];
    (void)VGetUserLocaleName(name, int32_t(sizeof name));
    return name[0] == 'z' && name[1] == 'h';
}

void ReportNoDisplay() {
    if (IsChineseLocale())
        std::fputs("奥凡 PDF：无法打开显示。运行 奥凡 PDF 需要图形桌面（DISPLAY 或 WAYLAND_DISPLAY "
                   "未设置或无法连接）。\n",
                   stderr);
    else
        std::fputs("Orvane PDF: cannot open the display. Orvane PDF needs a graphical desktop (DISPLAY or "
                   "WAYLAND_DISPLAY is unset or cannot be reached).\n",
                   stderr);
}

// The folder of the single-instance lock: the user's runtime folder, else the data folder.
VString InstanceFolder() {
    const char* runtime = VGetEnv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && VPathExists(runtime)) return VString(runtime);
    return PDFStore::GetDataDir();
}

bool IsQueueablePath(const VString& path) {
    return !path.IsEmpty() && !PDFStore::IsUnsafeRemoteOrDevicePath(path) && VPathExists(path.Data());
}

void EndRuntime() {
    OVCrash::Uninstall();
    VThread::ShutdownRegistry();
}

// Saves the window size and state when they changed and lie within the savable range.
void SaveWindowPlacement() {
    if (!g_app.window || !g_app.window->IsOpen()) return;
    const int32_t width = g_app.normalWidth;
    const int32_t height = g_app.normalHeight;
    const bool maximised = g_app.window->IsMaximized();
    if (!PDFIsSavableWindowSize(width, height)) return;
    AppConfig config = PDFStore::GetConfig();
    if (config.window_width == width && config.window_height == height &&
        config.window_maximized == maximised)
        return;
    config.window_width = width;
    config.window_height = height;
    config.window_maximized = maximised;
    (void)PDFStore::SaveConfig(config);
}

// Gives the web view the page, once, when it is ready for it.
void NavigateOnce(const VString& page) {
    if (!g_app.shellReady || g_app.pageLoaded) return;
    g_app.pageLoaded = true;
    g_app.shell->NavigateToString(page.IsEmpty() ? kFallbackPage : page.Data());
}

// One turn of the loop, after the main context has run what was due. The events are taken
// without another non-blocking turn of the context: the blocking one has just dispatched what was
// pending, and a second turn would only add a poll(2) to every tick of an idle program.
void Turn(const VString& page, int64_t loopStart, int32_t* lastWidth, int32_t* lastHeight) {
    VUIEvent event;
    while (g_app.window->TakeEvent(&event)) {
        if (event.type == 1) {
            if (PDFBridge::ConfirmClose(g_app.shell, g_app.shellReady)) g_app.quit = true;
        } else if (event.type == 40 && !event.text.IsEmpty()) {
            PDFBridge::QueueExternalOpen(event.text);
        }
    }
    VUIWindow::SyncWebViewBounds(g_app.window, g_app.shell, lastWidth, lastHeight);
    NavigateOnce(page);
    (void)PDFBridge::Pump(g_app.shell, g_app.shellReady);
    const int64_t elapsed = VSysMonotonicMs() - loopStart;
    if (!g_app.firstRenderMs && PDFBridge::DeliveredRenderCount() > 0) g_app.firstRenderMs = elapsed;
    const bool pageDrawn = !g_app.shotWaitsForPage ||
                           (g_app.firstRenderMs && elapsed - g_app.firstRenderMs >= kShotPaintMs) ||
                           elapsed > kShotLimitMs;
    // The capture needs the page on screen: it waits for "win.ready" or the fallback below.
    if (!g_app.options.shotPath.IsEmpty() && g_app.pageLoaded && g_app.pageReady && !g_app.shotStarted &&
        elapsed > kShotDelayMs && pageDrawn) {
        g_app.shotStarted = true;
        PDFBridge::SetForceClose();
        g_app.shell->CaptureScreenshot(g_app.options.shotPath.Data(), &g_app.quit);
    }
    if (g_app.window->IsCoverShown() && g_app.pageReady &&
        VSysMonotonicMs() - g_app.pageReadyMs > kCoverFallbackMs)
        HideFirstFrame();
    if (!g_app.pageReady && elapsed > kPageReadyFallbackMs) {
        g_app.pageReady = true;
        FitWebView();
        QueueFailedOpen();
    }
}

}  // namespace

int main(int argc, char** argv) {
    VRuntimeInit();
    (void)VThread::RegisterCurrent();
    (void)VRuntimeInitMainThread();

    g_app.options = ParsePDFAppOptions(argc, argv);
    if (g_app.options.help) {
        // The usage and no window (other options are still ignored, as a launcher may add some).
        fputs(PDFAppUsage(), stdout);
        VThread::ShutdownRegistry();
        return 0;
    }
    if (g_app.options.selftest) {
        // No window, web view or crash reporter: the exit code is the number of failed checks.
        const int32_t failed = PDFBridge::RunSelfTest(g_app.options.selftestReport.Data());
        VThread::ShutdownRegistry();
        return failed;
    }
    const bool shotMode = !g_app.options.shotPath.IsEmpty();

    OVCrash::Install("OVPDF", "OVPDF");
    PDFStore::Init(VString());
    PDFBridge::InitLanguage();

    if (!shotMode) {
        bool otherRunning = false;
        const VString folder = InstanceFolder();
        if (!g_app.instance.Acquire(folder.Data(), kInstanceName, &otherRunning) && otherRunning) {
            if (IsQueueablePath(g_app.options.openPath))
                (void)PDFStore::QueueOpenPath(g_app.options.openPath);
            (void)g_app.instance.SendRaise();
            PDFStore::Shutdown();
            EndRuntime();
            return 0;
        }
    }

    if (!VDesktopInitDisplay()) {
        VLogWrite(kVLogInfo, "VTest", __FILE__, __LINE__, "display not available.\n");
        ReportNoDisplay();
        PDFBridge::Shutdown();
        g_app.instance.Release();
        EndRuntime();
        return 2;
    }

    VUIInitDpiAwareness();
    const float scale = VUIGetDpiScale() < 1.0f ? 1.0f : VUIGetDpiScale();
    const AppConfig config = PDFStore::GetConfig();
    int32_t width = 0, height = 0;
    PDFStartWindowSize(config.window_width, config.window_height, &width, &height);
    g_app.startMaximised = config.window_maximized && !shotMode;

    static VUIWindow window;
    if (!window.Create(VI18n::Translate("奥凡 PDF"), int32_t(float(width) * scale),
                       int32_t(float(height) * scale), VUIWindow::kResizable | VUIWindow::kCustomFrame)) {
        std::fprintf(stderr, "ovpdf: %s\n", window.GetLastError().Data());
        PDFBridge::Shutdown();
        g_app.instance.Release();
        EndRuntime();
        return 1;
    }
    g_app.window = &window;
    g_app.normalWidth = width;
    g_app.normalHeight = height;
    (void)VDesktopSetWindowIconPng(window.GetHwnd(), kOVLogoPng, kOVLogoPngSize);
    window.SetBackgroundColor(0x0B1120);
    window.SetResizeCallback(OnMainWindowResized, nullptr);
    window.SetMinSize(int32_t(780 * scale), int32_t(500 * scale));
    // The window is on screen at once; the web view, once attached, paints the chrome's colour
    // until the page has drawn.
    if (g_app.startMaximised) window.ToggleMaximize();
    window.Show();

    static VWebShellWin shell;
    g_app.shell = &shell;
    if (g_app.options.automation) VWebKitBackend::SetAutomationEnabled(true);
    shell.WebView()->SetBackend(new VWebKitBackend);
    shell.SetReadyCallback(OnWebShellReady, nullptr);
    shell.SetDevToolsEnabled(g_app.options.devtools);
    (void)shell.SetAllowExternalDrop(false);
    shell.SetNavigationFilter(PDFNavigationFilter, &g_host);
    PDFBridge::RegisterMethods(&shell, &g_host);
    // The command line's document is read first and its first page drawn over the window at
    // once, on a layer the web view then goes under: the web engine's start (seconds on a loaded
    // machine) comes after the page is on screen instead of before.
    if (IsQueueablePath(g_app.options.openPath)) {
        (void)window.EnableCover();
        // A document that does not open (damaged, too large, locked by a password) goes to the page
        // as an open request once the page is ready, so that it asks for it itself and shows why.
        const int32_t before = PDFDocument::SessionCount();
        const VString opened = PDFDocument::OpenDocumentJson(g_app.options.openPath, VString(), false);
        if (PDFDocument::SessionCount() == before) g_app.failedOpenPath = g_app.options.openPath;
        else if (PDFFirstViewFromReply(opened, &g_app.coverView, &g_app.coverDocId)) ShowFirstFrame();
        for (int32_t i = 0; i < 64 && g_main_context_pending(nullptr); ++i)
            (void)g_main_context_iteration(nullptr, FALSE);
    }
    if (!shell.AttachToWindow(window.GetHwnd())) {
        VLogWrite(kVLogInfo, "VTest", __FILE__, __LINE__, "VWebView create failed: %s\n",
                  shell.GetLastError().Data());
        window.SetResizeCallback(nullptr, nullptr);
        PDFBridge::Shutdown();
        g_app.shell = nullptr;
        g_app.window = nullptr;
        g_app.instance.Release();
        EndRuntime();
        return 3;
    }
    if (!shotMode) (void)g_app.instance.Listen(OnRaiseRequest, nullptr);
    VDesktopOnTerminateSignal(OnTerminate, nullptr);
    // The page goes to the web view as soon as it is ready for it.
    const VString page = PDFBridge::AssemblePageHtml();
    for (int32_t i = 0; i < 64 && g_main_context_pending(nullptr); ++i)
        (void)g_main_context_iteration(nullptr, FALSE);
    NavigateOnce(page);
    g_app.shotWaitsForPage = PDFDocument::SessionCount() > 0;

    const int64_t loopStart = VSysMonotonicMs();
    ArmTick(kTurnMs);
    int32_t lastWidth = 0, lastHeight = 0;
    while (!g_app.quit && window.IsOpen()) {
        (void)g_main_context_iteration(nullptr, TRUE);
        Turn(page, loopStart, &lastWidth, &lastHeight);
        ArmTick(NextTurnMs());
    }
    StopTick();
    // A screenshot run that wrote no file has failed, whatever ended the loop.
    const bool shotMissing = shotMode && !VPathExists(g_app.options.shotPath.Data());
    if (shotMissing)
        std::fprintf(stderr, "ovpdf: the screenshot %s was not written\n", g_app.options.shotPath.Data());

    if (!shotMode) SaveWindowPlacement();
    window.SetResizeCallback(nullptr, nullptr);
    PDFBridge::Shutdown();
    shell.Close();
    g_app.shell = nullptr;
    g_app.window = nullptr;
    g_app.instance.Release();
    EndRuntime();
    window.Destroy();
    return shotMissing ? 1 : 0;
}
