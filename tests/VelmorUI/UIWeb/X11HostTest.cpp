// The web-view host and the host window on a real display: WebKitGTK and GTK under
// tests/support/xdisplay, driven through tools/uiweb-testhost. CTest runs these cases as the
// test "x11.UIWebHost" (label x11); without a display they skip.
#include "File/Image/VPngFile.h"
#include "velmor/VelmorUI/UIWeb/VUIWindow.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kWaitMs = 60000;  // bound of every wait; the first page load under ASan is slow

std::string HostPath() {
    const char* path = std::getenv("VELMOR_UIWEB_HOST");
    return path ? path : "";
}

#define X11_REQUIRE_HOST()                                                                                   \
    if (!std::getenv("DISPLAY") || HostPath().empty())                                                       \
    GTEST_SKIP() << "no display or host program: run as the CTest test x11.UIWebHost "                       \
                    "(tests/support/xdisplay)"

// The host program with its standard input and output on pipes.
class HostProcess {
public:
    explicit HostProcess(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {HostPath()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~HostProcess() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            if (!WaitExit(kWaitMs)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (out_ >= 0) close(out_);
    }

    bool Running() const { return pid_ > 0; }

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(in_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += size_t(n);
        }
    }

    // Reads lines until one starts with prefix; the line, or "" when the bound passed or the
    // host ended. Every line read is kept.
    std::string WaitFor(const std::string& prefix, int timeoutMs = kWaitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t newline;
            while ((newline = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                lines_.push_back(line);
                if (line.compare(0, prefix.size(), prefix) == 0) return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return "";
            pollfd fd = {out_, POLLIN, 0};
            if (poll(&fd, 1, int(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, size_t(n));
        }
    }

    bool Saw(const std::string& prefix) const {
        for (const std::string& line : lines_)
            if (line.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    bool Quit() {
        Send("quit");
        close(in_);
        in_ = -1;
        // A sanitizer report in the host ends it with a non-zero status.
        return WaitExit(kWaitMs) && exitCode_ == 0;
    }

private:
    bool WaitExit(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            // Drain output meanwhile so the host never blocks on a full pipe.
            pollfd fd = {out_, POLLIN, 0};
            if (poll(&fd, 1, 20) > 0) {
                char chunk[4096];
                if (read(out_, chunk, sizeof chunk) <= 0) {
                }
            }
        }
        return false;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int exitCode_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
};

std::string Text(const vtest::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs a command until its output contains needle (or no longer does), at most about timeoutMs.
// The bound only ends a failing run: on a loaded machine the window manager can take well over ten
// seconds to list a new window.
bool PollTool(const std::vector<std::string>& argv, const std::string& needle, bool present,
              int timeoutMs = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        const std::string out = Text(vtest::RunTool(argv).out);
        if ((out.find(needle) != std::string::npos) == present) return true;
        poll(nullptr, 0, 20);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

struct Geometry {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

// The window titled "Orvane PDF" as wmctrl -lG lists it.
bool FindWindow(Geometry* g) {
    const std::string out = Text(vtest::RunTool({"wmctrl", "-lG"}).out);
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.find("Orvane PDF") == std::string::npos) continue;
        char id[32];
        int desktop;
        if (std::sscanf(line.c_str(), "%31s %d %d %d %d %d", id, &desktop, &g->x, &g->y, &g->width,
                        &g->height) == 6) {
            g->id = id;
            return true;
        }
    }
    return false;
}

bool StartPage(HostProcess& host) { return host.Running() && !host.WaitFor("page-ready").empty(); }

TEST(X11Host, BridgeRoundTripIsByteIdentical) {
    X11_REQUIRE_HOST();
    HostProcess host({});
    ASSERT_TRUE(StartPage(host));
    // Each case goes page -> native -> page through "echo" and must come back equal.
    host.Send("js (async function(){var c=['\\u4e2d\\u6587\\u3001\\u65e5\\u672c\\u8a9e\\ud83d\\ude00',"
              "'\"quoted\" \\'single\\'','back\\\\slash \\\\u0041 "
              "\\\\','\\u0000\\u0001\\u0008\\u001f\\u007f\\n\\r\\t',"
              "'\\u2028\\u2029','</script><script>alert(1)</script>','x'.repeat(1048576)+'\\u4e2d'];"
              "var ok=0;for(var i=0;i<c.length;i++){var r=await velmor.invoke('echo',{s:c[i]});"
              "if(r&&r.s===c[i])ok++;else hostOut('mismatch '+i)}hostOut('roundtrip '+ok+'/'+c.length)})()");
    EXPECT_EQ(host.WaitFor("out roundtrip"), "out roundtrip 7/7");
    EXPECT_FALSE(host.Saw("out mismatch"));
    EXPECT_TRUE(host.Quit());
}

TEST(X11Host, LocalStorageSurvivesRestart) {
    X11_REQUIRE_HOST();
    vtest::TempDir dir;
    {
        HostProcess host({"--data", dir.File("web")});
        ASSERT_TRUE(StartPage(host));
        host.Send("js localStorage.setItem('k','\\u503c '+location.origin);hostOut('set')");
        ASSERT_EQ(host.WaitFor("out "), "out set");
        ASSERT_TRUE(host.Quit());
    }
    HostProcess host({"--data", dir.File("web")});
    ASSERT_TRUE(StartPage(host));
    host.Send("js hostOut('get '+localStorage.getItem('k'))");
    EXPECT_EQ(host.WaitFor("out "), "out get \xe5\x80\xbc velmor://app");
    EXPECT_TRUE(host.Quit());
}

TEST(X11Host, ForeignPagesCannotUseTheBridge) {
    X11_REQUIRE_HOST();
    vtest::TempDir dir;
    const std::string leak = "<script>window.velmor.invoke('host.out',{text:'leak'});"
                             "window.webkit.messageHandlers.velmor.postMessage(JSON.stringify({t:'req',id:7,"
                             "m:'host.out',a:{text:'leak'}}))"
                             "</script>foreign";
    ASSERT_TRUE(vtest::WriteFile(dir.File("page.html"), leak));
    HostProcess host({});
    ASSERT_TRUE(StartPage(host));
    host.Send("nav file://" + dir.File("page.html"));
    EXPECT_NE(host.WaitFor("loaded file://"), "");
    host.Send("nav data:text/html," + leak);
    EXPECT_NE(host.WaitFor("loaded data:"), "");
    // The application's page again: the bridge works.
    host.Send("html");
    ASSERT_TRUE(StartPage(host));
    // A frame of another origin inside the application's page is refused before it runs. It sits
    // in an empty frame of the page's own, whose load event comes only once the inner frame's load
    // has ended: refused, or run.
    host.Send(
        "js var f=document.createElement('iframe');f.srcdoc='<iframe "
        "src=\"data:text/html,'+encodeURIComponent(\"" +
        std::string("<script>window.webkit.messageHandlers.velmor.postMessage(JSON.stringify({t:'req',id:9,"
                    "m:'host.out',a:{text:'leak'}}))</script>") +
        "\")+'\"></iframe>';f.onload=function(){hostOut('back')};document.body.appendChild(f)");
    EXPECT_EQ(host.WaitFor("out "), "out back");
    EXPECT_FALSE(host.Saw("out leak"));
    EXPECT_TRUE(host.Quit());
}

TEST(X11Host, NavigationCallbackCancelsMainFrameLoads) {
    X11_REQUIRE_HOST();
    HostProcess host({});
    ASSERT_TRUE(StartPage(host));
    host.Send("block data:");
    host.Send("nav data:text/html,blocked");
    EXPECT_NE(host.WaitFor("failed data:"), "");
    host.Send("uri");
    EXPECT_EQ(host.WaitFor("uri "), "uri velmor://app/");
    EXPECT_FALSE(host.Saw("loaded data:"));
    EXPECT_TRUE(host.Quit());
}

TEST(X11Host, PostedWorkRunsExactlyOnceWhenCloseRaces) {
    X11_REQUIRE_HOST();
    const vtest::ToolResult result = vtest::RunTool({HostPath(), "--race", "1000"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Text(result.out).rfind("race ok 1000", 0), 0u) << Text(result.out);
}

TEST(X11Host, SnapshotIsTheWindowAndRepeatable) {
    X11_REQUIRE_HOST();
    VTEST_REQUIRE_TOOL("pngcheck");
    vtest::TempDir dir;
    vtest::Bytes shots[2];
    for (int run = 0; run < 2; ++run) {
        HostProcess host({"--size", "640x400"});
        ASSERT_TRUE(StartPage(host));
        const std::string file = dir.File("shot" + std::to_string(run) + ".png");
        host.Send("shot " + file);
        ASSERT_EQ(host.WaitFor("shot "), "shot ok");
        EXPECT_TRUE(host.Quit());
        const vtest::ToolResult check = vtest::RunTool({"pngcheck", file});
        EXPECT_EQ(check.exitCode, 0) << Text(check.out);
        ASSERT_TRUE(vtest::ReadFile(file, shots[run]));
    }
    EXPECT_TRUE(shots[0] == shots[1]) << "two runs gave different captures";
    VPngFile png;
    ASSERT_TRUE(png.Parse(shots[0].data(), int32_t(shots[0].size())));
    EXPECT_EQ(png.Width(), 640);
    EXPECT_EQ(png.Height(), 400);
    VByteBuffer rgba;
    ASSERT_TRUE(png.DecodeRgba(rgba));
    for (const int x : {0, 320, 639}) {
        for (const int y : {0, 20, 39}) {
            EXPECT_EQ(png.GetPixel(uint32_t(x), uint32_t(y)), 0xFF0B1120u) << x << "," << y;
        }
    }
}

TEST(X11Host, WindowManagerRequests) {
    X11_REQUIRE_HOST();
    VTEST_REQUIRE_TOOL("wmctrl");
    VTEST_REQUIRE_TOOL("xdotool");
    VTEST_REQUIRE_TOOL("xprop");
    if (vtest::RunTool({"wmctrl", "-m"}).exitCode != 0)
        GTEST_SKIP() << "no window manager (xdisplay --openbox)";
    HostProcess host({"--size", "700x450"});
    ASSERT_TRUE(StartPage(host));
    Geometry g;
    ASSERT_TRUE(PollTool({"wmctrl", "-l"}, "Orvane PDF", true));
    ASSERT_TRUE(FindWindow(&g));
    EXPECT_EQ(g.width, 700);
    EXPECT_EQ(g.height, 450);
    const std::vector<std::string> state = {"xprop", "-id", g.id, "_NET_WM_STATE"};

    host.Send("js velmor.invoke('win.min')");
    EXPECT_TRUE(PollTool(state, "_NET_WM_STATE_HIDDEN", true));
    vtest::RunTool({"wmctrl", "-i", "-a", g.id});
    EXPECT_TRUE(PollTool(state, "_NET_WM_STATE_HIDDEN", false));

    host.Send("js velmor.invoke('win.max')");
    EXPECT_TRUE(PollTool(state, "_NET_WM_STATE_MAXIMIZED_HORZ", true));
    EXPECT_TRUE(PollTool(state, "_NET_WM_STATE_MAXIMIZED_VERT", true));
    host.Send("js velmor.invoke('win.max')");
    EXPECT_TRUE(PollTool(state, "_NET_WM_STATE_MAXIMIZED", false));
    bool restored = false;
    for (int i = 0; i < 500 && !restored; ++i) {
        restored = FindWindow(&g) && g.width == 700 && g.height == 450;
        if (!restored) poll(nullptr, 0, 20);
    }
    ASSERT_TRUE(restored) << g.width << "x" << g.height;

    // Press on the title area: the page asks "win.drag" and the window follows the pointer.
    const Geometry before = g;
    vtest::RunTool({"xdotool", "mousemove", std::to_string(g.x + 300), std::to_string(g.y + 20)});
    vtest::RunTool({"xdotool", "mousedown", "1"});
    bool moved = false;
    for (int step = 0; step < 200 && !moved; ++step) {
        vtest::RunTool({"xdotool", "mousemove_relative", "--", "3", "2"});
        moved = FindWindow(&g) && (g.x != before.x || g.y != before.y);
    }
    vtest::RunTool({"xdotool", "mousemove_relative", "--", "30", "20"});
    vtest::RunTool({"xdotool", "mouseup", "1"});
    EXPECT_TRUE(moved) << "the window did not follow the pointer";

    // Press on the bottom-right square: "win.resize" {"edge":"br"} resizes.
    ASSERT_TRUE(FindWindow(&g));
    const Geometry beforeResize = g;
    vtest::RunTool(
        {"xdotool", "mousemove", std::to_string(g.x + g.width - 6), std::to_string(g.y + g.height - 6)});
    vtest::RunTool({"xdotool", "mousedown", "1"});
    bool resized = false;
    for (int step = 0; step < 200 && !resized; ++step) {
        vtest::RunTool({"xdotool", "mousemove_relative", "--", "3", "3"});
        resized = FindWindow(&g) && (g.width > beforeResize.width && g.height > beforeResize.height);
    }
    vtest::RunTool({"xdotool", "mouseup", "1"});
    EXPECT_TRUE(resized) << "the window did not resize";
    EXPECT_NE(host.WaitFor("event 2"), "");

    // "win.drag" with the button up starts nothing: the pointer moves, the window stays.
    ASSERT_TRUE(FindWindow(&g));
    const Geometry released = g;
    vtest::RunTool({"xdotool", "mousemove", std::to_string(g.x + 300), std::to_string(g.y + 20)});
    host.Send("js velmor.invoke('win.drag').then(function(){hostOut('dragged')})");
    ASSERT_EQ(host.WaitFor("out "), "out dragged");
    host.Send("size");
    ASSERT_NE(host.WaitFor("size "), "");
    vtest::RunTool({"xdotool", "mousemove_relative", "--", "80", "60"});
    ASSERT_TRUE(FindWindow(&g));
    EXPECT_EQ(g.x, released.x);
    EXPECT_EQ(g.y, released.y);

    // Closing through the window manager asks the application; the window stays.
    vtest::RunTool({"wmctrl", "-c", "Orvane PDF"});
    EXPECT_NE(host.WaitFor("event 1 "), "");
    EXPECT_TRUE(FindWindow(&g));
    EXPECT_TRUE(host.Quit());
}

// With no title bar of its own, the dark theme record asks GTK for its dark variant, so native
// dialogs match the page; the window starts with its requested size and flags.
TEST(X11Host, WindowFollowsTheThemeAndFlags) {
    X11_REQUIRE_HOST();
    VUIWindow window;
    ASSERT_TRUE(window.Create("Orvane PDF \xe6\xb5\x8b\xe8\xaf\x95", 320, 200,
                              VUIWindow::kResizable | VUIWindow::kCustomFrame | VUIWindow::kTopmost));
    EXPECT_FALSE(window.Create("again", 1, 1, 0));
    EXPECT_STREQ(window.GetLastError().Data(), "already created");
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
    auto* native = GTK_WINDOW(window.GetHwnd());
    EXPECT_FALSE(gtk_window_get_decorated(native));
    EXPECT_TRUE(gtk_window_get_resizable(native));
    EXPECT_STREQ(gtk_window_get_title(native), "Orvane PDF \xe6\xb5\x8b\xe8\xaf\x95");
    EXPECT_EQ(VUIWindow::FromNative(native), &window);
    window.Destroy();
    EXPECT_FALSE(window.IsOpen());
    EXPECT_EQ(window.GetHwnd(), nullptr);
    // A destroyed window can be made again on the same record.
    EXPECT_TRUE(window.Create("again", 100, 100, VUIWindow::kToolPopup));
    EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(window.GetHwnd())));
}

}  // namespace

// The test sources are compiled in batches: their macros end with them.
#undef X11_REQUIRE_HOST
