// uiweb-testhost: the web-view host with a small page, driven by tests and benchmarks under a
// private X display (tests/support/xdisplay). It shows a borderless window titled by --title with
// a page whose top 40 pixels are the title area (pressing it asks "win.drag") and whose
// bottom-right square asks "win.resize" {"edge":"br"}.
//
//   uiweb-testhost [--data DIR] [--size WxH] [--title TEXT] [--devtools]   interactive (below)
//   uiweb-testhost --race N                                                  post/Close race
//
// Interactive: commands on standard input, one per line; answers and events on standard output.
//   js SCRIPT      run SCRIPT in the page       nav URL    Navigate      html   reload the page
//   block PREFIX   the navigation filter cancels URLs starting with PREFIX
//   shot FILE      capture the page             size       the client size   uri   the page's URI
//   quit
// Output lines: "ready", "page-ready", "loaded URL", "failed URL", "out TEXT" (the page's host.out),
// "event TYPE WIDTH HEIGHT", "close-request", "shot ok|failed", "size W H", "maximized 0|1".
#include "Base/String/VString.h"
#include "velmor/VelmorUI/UIWeb/VUIWindow.h"
#include "velmor/VelmorUI/UIWeb/VWebKitBackend.h"
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orvane PDF</title><style>"
    "html,body{margin:0;height:100%;overflow:hidden;background:#1e293b;color:#e2e8f0;font:16px sans-serif}"
    "#title{position:fixed;left:0;top:0;right:0;height:40px;background:#0b1120}"
    "#text{position:fixed;left:16px;top:60px}"
    "#br{position:fixed;right:0;bottom:0;width:24px;height:24px;background:#334155}"
    "</style></head><body><div id=\"title\"></div><div id=\"text\">Orvane PDF \xe4\xbd\xa0\xe5\xa5\xbd</div>"
    "<div id=\"br\"></div><script>"
    "document.getElementById('title').addEventListener('mousedown',function(e){"
    "if(e.button===0)velmor.invoke('win.drag')});"
    "document.getElementById('br').addEventListener('mousedown',function(e){"
    "if(e.button===0)velmor.invoke('win.resize',{edge:'br'})});"
    "window.hostOut=function(t){return velmor.invoke('host.out',{text:String(t)})};"
    "requestAnimationFrame(function(){requestAnimationFrame(function(){velmor.invoke('win.ready')})});"
    "</script></body></html>";

struct Host final : VWebShellHost {
    VUIWindow window;
    VWebShellWin shell;
    VWebKitBackend* backend = nullptr;
    bool quit = false;

    void BeginMoveOrResize(int32_t edge) override { (void)window.BeginSystemMoveOrResize(edge); }
    void Minimize() override { window.Minimize(); }
    void ToggleMaximize() override { window.ToggleMaximize(); }
    bool RequestClose() override {
        Say("close-request");
        return true;
    }
    void OnPageReady() override { Say("page-ready"); }
    bool UsesNativeChrome() override { return false; }

    static void Say(const char* line) {
        std::fputs(line, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
};

Host* g_host = nullptr;

void OnEcho(const char* arguments, VWebReply reply, void*) { reply.SendResult(arguments); }

// {"text":"..."}: the text goes out on one line.
void OnOut(const char* arguments, VWebReply reply, void*) {
    const VString text = VWebShellWin::GetTopLevelString(arguments, "text");
    VString line = "out ";
    line += text;
    Host::Say(line.Data());
    reply.SendResult("true");
}

// {"n":N}: a JSON string of N bytes, for the benchmark.
void OnBytes(const char* arguments, VWebReply reply, void*) {
    const char* at = arguments ? std::strstr(arguments, "\"n\":") : nullptr;
    const long n = at ? std::strtol(at + 4, nullptr, 10) : 0;
    if (n < 0 || n > (64 << 20)) {
        reply.SendError("EBADARG", "size");
        return;
    }
    VString body;
    char* w = body.GetBufferSetLength(int32_t(n) + 2);
    if (!w) {
        reply.SendError("ENOMEM", "size");
        return;
    }
    w[0] = '"';
    for (long i = 0; i < n; ++i) w[1 + i] = char('a' + i % 26);
    w[n + 1] = '"';
    body.ReleaseBuffer(int32_t(n) + 2);
    reply.SendResult(body.Data());
}

// "velmor://app/bytes/N": the same bytes as OnBytes, for fetch.
bool ServeBytes(const char* uri, VByteBuffer* body, VString* mime, void*) {
    const char* at = std::strstr(uri, "/bytes/");
    if (!at) return false;
    const long n = std::strtol(at + 7, nullptr, 10);
    if (n <= 0 || n > (64 << 20) || !body->Allocate(uint32_t(n))) return false;
    uint8_t* w = body->MutableData();
    for (long i = 0; i < n; ++i) w[i] = uint8_t('a' + i % 26);
    *mime = "text/plain";
    return true;
}

void OnReady(bool ok, void*) {
    Host::Say(ok ? "ready" : "ready failed");
    if (ok) g_host->shell.NavigateToString(kPage);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    VString line = "loaded ";
    line += uri ? uri : "";
    Host::Say(line.Data());
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
    VString line = "failed ";
    line += uri ? uri : "";
    Host::Say(line.Data());
    return FALSE;
}

VString g_blockedPrefix;  // the navigation filter refuses URLs that start with it

bool FilterNavigation(const char* url, void*) {
    return !g_blockedPrefix.IsEmpty() &&
           std::strncmp(url, g_blockedPrefix.Data(), size_t(g_blockedPrefix.Length())) == 0;
}

void OnShot(bool ok, void*) { Host::Say(ok ? "shot ok" : "shot failed"); }

void RunCommand(const char* line) {
    Host* h = g_host;
    if (std::strncmp(line, "js ", 3) == 0) h->shell.ExecuteScript(line + 3);
    else if (std::strncmp(line, "nav ", 4) == 0) h->shell.Navigate(line + 4);
    else if (std::strncmp(line, "block ", 6) == 0) g_blockedPrefix = line + 6;
    else if (std::strcmp(line, "uri") == 0) {
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(h->backend->NativeView()));
        Host::Say(VString::Format("uri %s", uri ? uri : "").Data());
    } else if (std::strcmp(line, "html") == 0) h->shell.NavigateToString(kPage);
    else if (std::strncmp(line, "shot ", 5) == 0) {
        if (!h->shell.CapturePreview(line + 5, OnShot, nullptr)) Host::Say("shot failed");
    } else if (std::strcmp(line, "size") == 0) {
        int32_t w = 0, hgt = 0;
        h->window.GetClientSize(&w, &hgt);
        Host::Say(VString::Format("size %d %d", w, hgt).Data());
    } else if (std::strcmp(line, "maximized") == 0) {
        Host::Say(h->window.IsMaximized() ? "maximized 1" : "maximized 0");
    } else if (std::strcmp(line, "quit") == 0) h->quit = true;
}

gboolean OnStdin(GIOChannel* channel, GIOCondition condition, gpointer) {
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        g_host->quit = true;
        return G_SOURCE_REMOVE;
    }
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        g_free(line);
        g_host->quit = true;
        return G_SOURCE_REMOVE;
    }
    if (line) {
        g_strchomp(line);
        RunCommand(line);
        g_free(line);
    }
    return G_SOURCE_CONTINUE;
}

// ---- the post/Close race ----

struct RaceCounters {
    std::atomic<int32_t> ran{0};
};

void CountRun(void* argument) { static_cast<RaceCounters*>(argument)->ran.fetch_add(1); }

int RunRace(VUIWindow& window, int32_t rounds) {
    RaceCounters counters;
    int64_t accepted = 0;
    for (int32_t round = 0; round < rounds; ++round) {
        VWebView view;
        view.SetBackend(new VWebKitBackend);
        if (!view.Create(window.GetHwnd(), nullptr, nullptr)) {
            std::fprintf(stderr, "race: create failed: %s\n", view.GetLastError().Data());
            return 1;
        }
        // The worker posts until the view refuses, so its last posts cross Close; every
        // accepted closure must run exactly once and no refused one may run.
        std::atomic<bool> started{false};
        int32_t mine = 0;
        std::thread worker([&] {
            for (int i = 0; i < 200; ++i) {
                if (!view.PostToUiThread(CountRun, &counters)) break;
                ++mine;
                started.store(true);
            }
        });
        while (!started.load()) {
        }
        if (round % 2) (void)VUIPumpThreadMessages();
        view.Close();
        worker.join();
        accepted += mine;
        // Nothing may run after Close: pump, then compare.
        (void)VUIPumpThreadMessages();
        if (counters.ran.load() != accepted) {
            std::fprintf(stderr, "race: round %d: %d ran, %lld accepted\n", round, counters.ran.load(),
                         static_cast<long long>(accepted));
            return 1;
        }
    }
    std::printf("race ok %d %lld\n", rounds, static_cast<long long>(accepted));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* data = nullptr;
    const char* title = "Orvane PDF";
    int width = 900, height = 600;
    int32_t race = 0;
    bool devtools = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--data") && i + 1 < argc) data = argv[++i];
        else if (!std::strcmp(argv[i], "--title") && i + 1 < argc) title = argv[++i];
        else if (!std::strcmp(argv[i], "--size") && i + 1 < argc)
            std::sscanf(argv[++i], "%dx%d", &width, &height);
        else if (!std::strcmp(argv[i], "--race") && i + 1 < argc) race = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--devtools")) devtools = true;
        else if (!std::strcmp(argv[i], "--automation")) VWebKitBackend::SetAutomationEnabled(true);
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "无法打开显示 / cannot open the display\n");
        return 2;
    }
    static Host host;
    g_host = &host;
    if (!host.window.Create(title, width, height, VUIWindow::kResizable | VUIWindow::kCustomFrame)) {
        std::fprintf(stderr, "window: %s\n", host.window.GetLastError().Data());
        return 1;
    }
    host.window.SetBackgroundColor(0x0B1120);
    if (race > 0) return RunRace(host.window, race);

    host.backend = new VWebKitBackend;
    host.backend->SetSchemeHandler(ServeBytes, nullptr);
    host.shell.WebView()->SetBackend(host.backend);
    host.shell.SetDevToolsEnabled(devtools);
    host.shell.RegisterBuiltinMethods(&host, 0);
    host.shell.RegisterMethod("echo", OnEcho, nullptr);
    host.shell.RegisterMethod("host.out", OnOut, nullptr);
    host.shell.RegisterMethod("bytes", OnBytes, nullptr);
    host.shell.SetReadyCallback(OnReady, nullptr);
    if (!host.shell.WebView()->Create(host.window.GetHwnd(), data, VWebShellWin::BootstrapScript())) {
        std::fprintf(stderr, "web view: %s\n", host.shell.WebView()->GetLastError().Data());
        return 1;
    }
    g_signal_connect(host.backend->NativeView(), "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
    g_signal_connect(host.backend->NativeView(), "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
    host.shell.SetNavigationFilter(FilterNavigation, nullptr);
    host.window.Show();

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), OnStdin, nullptr);
    while (!host.quit) {
        g_main_context_iteration(nullptr, TRUE);
        VUIEvent event;
        while (host.window.PollEvent(&event)) {
            Host::Say(VString::Format("event %d %d %d", event.type, event.width, event.height).Data());
        }
    }
    g_io_channel_unref(input);
    host.shell.Close();
    host.window.Destroy();
    return 0;
}
