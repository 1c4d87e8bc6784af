// ovpdf-bridge-host: the reader's native side without a window, for tests of the page's calls
// against the real store, document layer, bridge, worker, pump and web shell. The web view is the
// headless one; it runs on a GLib main loop like the program's.
//
//   ovpdf-bridge-host                  serve stdin (below); data folders from the XDG variables
//   ovpdf-bridge-host --print-page     the assembled page on stdout
//   ovpdf-bridge-host --print-bootstrap   the bridge bootstrap script on stdout
//
// Standard input, one line each:
//   {"t":"req",...}    a bridge message, as the page would post it
//   answer PATH        the next native file dialog answers PATH
//   cancel             the next native file dialog is cancelled
//   open PATH          a document handed over from outside (a second start, a dropped file)
//   wait               waits until every request sent so far is answered
//   quit               ends (so does the end of input, after a final wait)
// Standard output, one JSON object per line:
//   {"script":S}                        a script the shell ran in the page
//   {"host":"dialog","kind":K,"title":T,"default_name":N}   a native file dialog was asked for
//   {"host":M,...}                      a host call (window methods, openExternalUrl, revealPath,
//                                       runInverseSearch), with its arguments
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/shell/OVCrash.h"
#include "Apps/OVPDF/shell/PDFBridge.h"
#include "Base/Memory/VMemory.h"
#include "Base/Thread/VThread.h"
#include "Data/Serialize/VJson.h"
#include "velmor/VelmorUI/UIWeb/VFileDialog.h"
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"
#include "velmor/VelmorUI/UIWeb/VWebView.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t kWaitLimitMs = 120000;  // a request that never answers ends the wait

void Emit(const VString& line) {
    std::fwrite(line.Data(), 1, size_t(line.Length()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

VString Quoted(const char* text) { return VString::Format("\"%s\"", VJsonEscape(text).Data()); }

class BridgeHost final : public PDFAppHost {
public:
    void BeginMoveOrResize(int32_t edge) override {
        Emit(VString::Format("{\"host\":\"beginMoveOrResize\",\"edge\":%d}", edge));
    }
    void Minimize() override { Emit("{\"host\":\"minimize\"}"); }
    void ToggleMaximize() override { Emit("{\"host\":\"toggleMaximize\"}"); }
    bool RequestClose() override {
        const bool allowed = PDFBridge::ConfirmClose(shell, true);
        Emit(VString::Format("{\"host\":\"requestClose\",\"allowed\":%s}", allowed ? "true" : "false"));
        return allowed;
    }
    void OnPageReady() override { Emit("{\"host\":\"pageReady\"}"); }
    bool UsesNativeChrome() override { return false; }
    void OpenExternalUrl(const VString& url) override {
        Emit(VString::Format("{\"host\":\"openExternalUrl\",\"url\":%s}", Quoted(url.Data()).Data()));
    }
    void RevealInExplorer(const VString& path) override {
        Emit(VString::Format("{\"host\":\"revealPath\",\"path\":%s}", Quoted(path.Data()).Data()));
    }
    VUIWindow* GetWindow() override { return nullptr; }
    bool LaunchInverseSearch(const VString& commandTemplate, const VString& filePath, int32_t line) override {
        Emit(VString::Format("{\"host\":\"runInverseSearch\",\"template\":%s,\"file\":%s,\"line\":%d}",
                             Quoted(commandTemplate.Data()).Data(), Quoted(filePath.Data()).Data(), line));
        return true;
    }

    VWebShellWin* shell = nullptr;
};

struct HostState {
    VWebShellWin shell;
    BridgeHost host;
    int64_t requests = 0;    // requests passed to the shell
    int64_t answers = 0;     // results and errors the shell sent back
    int64_t opens = 0;       // documents handed over from outside
    int64_t openEvents = 0;  // page events that answered them
    int32_t dialogsReported = 0;
    bool inputClosed = false;
    bool quit = false;
    bool waiting = false;
    int64_t waitStart = 0;
    int32_t browser = 0;  // 0 while the web view comes up, 1 when it is ready, -1 when it failed
};

HostState* g_state = nullptr;

void OnScript(const char* script, void*) {
    // A delivery script carries the message escaped inside a string literal.
    if (std::strstr(script, "{\\\"t\\\":\\\"res\\\"") || std::strstr(script, "{\\\"t\\\":\\\"err\\\""))
        ++g_state->answers;
    if (std::strncmp(script, "if(window.onExternalOpenDocument)", 33) == 0) ++g_state->openEvents;
    Emit(VString::Format("{\"script\":%s}", Quoted(script).Data()));
}

void ReportDialogs() {
    VFileDialogRequest request;
    while (VFileDialog::ScriptedRequest(g_state->dialogsReported, &request)) {
        ++g_state->dialogsReported;
        Emit(VString::Format("{\"host\":\"dialog\",\"kind\":%d,\"title\":%s,\"default_name\":%s}",
                             request.kind, Quoted(request.title.Data()).Data(),
                             Quoted(request.defaultName.Data()).Data()));
    }
}

void RunLine(const char* line) {
    HostState* s = g_state;
    if (line[0] == '{') {
        ++s->requests;
        s->shell.HandleWebMessage(line);
    } else if (std::strncmp(line, "answer ", 7) == 0) {
        VFileDialog::QueueScriptedAnswer(line + 7);
    } else if (std::strcmp(line, "cancel") == 0) {
        VFileDialog::QueueScriptedCancel();
    } else if (std::strncmp(line, "open ", 5) == 0) {
        ++s->opens;
        PDFBridge::QueueExternalOpen(line + 5);
    } else if (std::strcmp(line, "wait") == 0) {
        s->waiting = true;
        s->waitStart = g_get_monotonic_time() / 1000;
    } else if (std::strcmp(line, "quit") == 0) {
        s->quit = true;
    } else if (line[0] != '\0' && line[0] != '#') {
        std::fprintf(stderr, "ovpdf-bridge-host: unknown line: %s\n", line);
    }
}

gboolean OnTick(gpointer) { return G_SOURCE_CONTINUE; }

void OnShellReady(bool ok, void*) { g_state->browser = ok ? 1 : -1; }

// Reads one line when the previous one's wait is over.
bool ReadLine(VString* out) {
    char buffer[65536];
    VString line;
    for (;;) {
        if (!std::fgets(buffer, sizeof buffer, stdin)) return !line.IsEmpty() && (*out = line, true);
        line.AppendCStr(buffer);
        if (line.Length() > 0 && line.Data()[line.Length() - 1] == '\n') break;
    }
    int32_t n = line.Length();
    while (n > 0 && (line.Data()[n - 1] == '\n' || line.Data()[n - 1] == '\r')) --n;
    *out = line.Left(n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    VRuntimeInit();
    (void)VThread::RegisterCurrent();
    (void)VRuntimeInitMainThread();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--print-page") == 0) {
            Emit(PDFBridge::AssemblePageHtml());
            return 0;
        }
        if (std::strcmp(argv[i], "--print-bootstrap") == 0) {
            Emit(VWebShellWin::BootstrapScript());
            return 0;
        }
        std::fprintf(stderr, "usage: ovpdf-bridge-host [--print-page | --print-bootstrap]\n");
        return 2;
    }

    OVCrash::Install("OVPDF", "OVPDF");
    PDFStore::Init(VString());
    PDFBridge::InitLanguage();
    VFileDialog::SetScripted(true);

    static HostState state;
    g_state = &state;
    state.host.shell = &state.shell;
    auto* backend = new VWebHeadlessBackend;
    backend->SetRecordScripts(false);
    backend->SetScriptObserver(OnScript, nullptr);
    state.shell.WebView()->SetBackend(backend);
    PDFBridge::RegisterMethods(&state.shell, &state.host);
    state.shell.SetReadyCallback(OnShellReady, nullptr);
    // The headless view needs a parent handle; it draws nothing, so any non-null value serves.
    static int parent;
    if (!state.shell.AttachToWindow(&parent)) {
        std::fprintf(stderr, "ovpdf-bridge-host: %s\n", state.shell.GetLastError().Data());
        return 1;
    }
    // The web view drops pages and scripts until its browser is up, answers included; so no
    // input is read before the ready callback has come and the page is loaded, as the program
    // loads its page only from that callback.
    while (state.browser == 0) g_main_context_iteration(nullptr, TRUE);
    if (state.browser < 0) {
        std::fprintf(stderr, "ovpdf-bridge-host: %s\n", state.shell.GetLastError().Data());
        return 1;
    }
    state.shell.NavigateToString("<!doctype html><title>bridge host</title>");
    const bool ready = true;

    const guint tick = g_timeout_add(8, OnTick, nullptr);
    while (!state.quit) {
        if (!state.waiting && !state.inputClosed) {
            VString line;
            if (ReadLine(&line)) RunLine(line.Data());
            else {
                state.inputClosed = true;
                state.waiting = true;
                state.waitStart = g_get_monotonic_time() / 1000;
            }
        }
        (void)g_main_context_iteration(nullptr, FALSE);
        (void)PDFBridge::Pump(&state.shell, ready);
        ReportDialogs();
        if (state.waiting) {
            const bool settled = state.answers >= state.requests && state.openEvents >= state.opens &&
                                 PDFBridge::PendingDialogState() == 0;
            if (settled || g_get_monotonic_time() / 1000 - state.waitStart > kWaitLimitMs) {
                state.waiting = false;
                if (state.inputClosed) state.quit = true;
            } else {
                (void)g_main_context_iteration(nullptr, TRUE);
            }
        }
    }
    g_source_remove(tick);
    PDFBridge::Shutdown();
    state.shell.Close();
    OVCrash::Uninstall();
    VThread::ShutdownRegistry();
    return 0;
}
