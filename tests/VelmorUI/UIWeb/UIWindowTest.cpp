// The parts of the host window, the theme records and the web-view host that need no display:
// the event ring, the URI-list converter, the theme data and the browser's data folder; and
// how the window's events are taken, which needs one.
#include "Base/Platform/VSysDir.h"
#include "Base/Platform/VSysFileLock.h"
#include "velmor/VelmorUI/UIWeb/VUIDropList.h"
#include "velmor/VelmorUI/UIWeb/VUIHeldKeys.h"
#include "velmor/VelmorUI/UIWeb/VUITheme.h"
#include "velmor/VelmorUI/UIWeb/VUIWindow.h"
#include "velmor/VelmorUI/UIWeb/VWebKitBackend.h"
#include "velmor/VelmorUI/UIWeb/VWebView.h"
#include "support/TestSupport.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(UIWindowRing, KeepsTheFirst255EventsOldestFirst) {
    VUIWindow window;
    int accepted = 0;
    for (int i = 0; i < 300; ++i) {
        VUIEvent event;
        event.type = 2;
        event.width = i;
        event.text = std::to_string(i).c_str();
        accepted += window.PushEvent(event) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 255);
    VUIEvent event;
    int taken = 0;
    while (window.PollEvent(&event)) {
        EXPECT_EQ(event.width, taken);
        EXPECT_STREQ(event.text.Data(), std::to_string(taken).c_str());
        ++taken;
    }
    EXPECT_EQ(taken, 255);
    // Room again once read.
    EXPECT_TRUE(window.PushEvent(event));
}

TEST(UIWindowRing, DroppedFilesSkipEmptyNamesAndCountTheDrop) {
    VUIWindow window;
    const VString paths[3] = {"/a b/中文.pdf", "", "/c.pdf"};
    window.PushDroppedFiles(paths, 3, 10, 20);
    VUIEvent event;
    for (int index = 0; index < 2; ++index) {
        ASSERT_TRUE(window.PollEvent(&event));
        EXPECT_EQ(event.type, 40);
        EXPECT_EQ(event.code, index);
        EXPECT_EQ(event.width, 3);
        EXPECT_EQ(event.x, 10);
        EXPECT_EQ(event.y, 20);
    }
    EXPECT_STREQ(event.text.Data(), "/c.pdf");
    EXPECT_FALSE(window.PollEvent(&event));
}

// The main loop takes its events right after a blocking turn of the main context: TakeEvent
// must not run the context again (an idle program would pay a poll(2) per tick), while
// PollEvent still runs what is pending first. Needs a display: CTest runs it as part of
// "x11.FileDialogs".
TEST(X11Window, TakeEventLeavesTheMainContextAlonePollEventRunsIt) {
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run as the CTest test x11.FileDialogs (tests/support/xdisplay)";
    VUIWindow window;
    ASSERT_TRUE(window.Create("events", 320, 200, VUIWindow::kCustomFrame));
    VUIPumpThreadMessages();
    while (window.TakeEvent(nullptr)) {
    }
    bool ran = false;
    const auto flag = [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
    };
    VUIEvent event;
    event.type = 1;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(window.PushEvent(event));
    const guint idle = g_idle_add(flag, &ran);
    VUIEvent taken;
    EXPECT_TRUE(window.TakeEvent(&taken));
    EXPECT_EQ(taken.type, 1);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(window.PollEvent(&taken));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(window.TakeEvent(&taken));
    if (!ran) g_source_remove(idle);
    window.Destroy();
}

// The picture laid over a window while its content starts: shown over the window's layer,
// replaced by a later picture, taken away, and gone with the window. Needs a display, as above.
TEST(X11Window, CoverIsShownReplacedAndTakenAway) {
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run as the CTest test x11.FileDialogs (tests/support/xdisplay)";
    VUIWindow window;
    ASSERT_TRUE(window.Create("cover", 320, 200, VUIWindow::kCustomFrame));
    const uint8_t pixels[2 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    EXPECT_FALSE(window.ShowCover(pixels, 2, 2, 1));  // no layer yet
    ASSERT_TRUE(window.EnableCover());
    EXPECT_TRUE(window.EnableCover());
    EXPECT_FALSE(window.ShowCover(nullptr, 2, 2, 1));
    EXPECT_FALSE(window.ShowCover(pixels, 0, 2, 1));
    EXPECT_FALSE(window.IsCoverShown());
    ASSERT_TRUE(window.ShowCover(pixels, 2, 2, 1));
    EXPECT_TRUE(window.IsCoverShown());
    ASSERT_TRUE(window.ShowCover(pixels, 1, 1, 2));
    window.Show();
    VUIPumpThreadMessages();
    window.HideCover();
    EXPECT_FALSE(window.IsCoverShown());
    ASSERT_TRUE(window.ShowCover(pixels, 2, 2, 1));
    window.Destroy();
    EXPECT_FALSE(window.IsCoverShown());
    EXPECT_GE(window.ScaleFactor(), 1);
}

// Keys held while a window's content cannot take them: kept in the order they came while
// holding, handed on oldest first at the release (a key that comes during the handing on is held
// anew, not mixed in), passed straight on otherwise; past the cap and at a drop they are freed.
std::vector<int> g_keysFreed;
std::vector<int> g_keysDelivered;
void FreeKey(void* event) { g_keysFreed.push_back(*static_cast<int*>(event)); }
void DeliverKey(void* event, void* queue) {
    const int key = *static_cast<int*>(event);
    g_keysDelivered.push_back(key);
    if (key == 2) {
        // The content asks for a new cover while it takes the second key.
        static int late = 99;
        static_cast<VUIHeldKeys*>(queue)->Hold();
        EXPECT_TRUE(static_cast<VUIHeldKeys*>(queue)->Keep(&late));
    }
}

TEST(UIHeldKeys, KeptInOrderUntilReleased) {
    g_keysFreed.clear();
    g_keysDelivered.clear();
    std::vector<int> keys(VUIHeldKeys::kMaxKeys + 2);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = int(i + 1);
    {
        VUIHeldKeys held(FreeKey);
        EXPECT_FALSE(held.Keep(&keys[0])) << "not holding: the caller passes the key on";
        held.Hold();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(held.Keep(&keys[size_t(i)]));
        EXPECT_EQ(held.Count(), 3);
        held.Release(DeliverKey, &held);
        EXPECT_EQ(g_keysDelivered, (std::vector<int>{1, 2, 3}));
        EXPECT_TRUE(held.Holding());
        EXPECT_EQ(held.Count(), 1) << "the key that came during the release";
        held.Release(DeliverKey, &held);
        EXPECT_EQ(g_keysDelivered, (std::vector<int>{1, 2, 3, 99}));
        EXPECT_FALSE(held.Holding());
        EXPECT_FALSE(held.Keep(&keys[0]));
        EXPECT_TRUE(g_keysFreed.empty());

        held.Hold();
        for (int& key : keys) EXPECT_TRUE(held.Keep(&key));
        EXPECT_EQ(held.Count(), VUIHeldKeys::kMaxKeys);
        EXPECT_EQ(g_keysFreed, (std::vector<int>{VUIHeldKeys::kMaxKeys + 1, VUIHeldKeys::kMaxKeys + 2}));
        held.Drop();
        EXPECT_EQ(g_keysFreed.size(), keys.size());
        EXPECT_FALSE(held.Holding());
        held.Hold();
        EXPECT_TRUE(held.Keep(&keys[0]));
    }
    EXPECT_EQ(g_keysFreed.size(), keys.size() + 1) << "the queue frees what it still holds when it goes";
}

// A key as the desktop would send it to the window.
void TypeKey(GtkWidget* window, guint keyval, bool press) {
    GdkEvent* event = gdk_event_new(press ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.keyval = keyval;
    event->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event,
                         gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// Keys typed while the first frame covers the window (a page number and Page Down) are held, and
// reach the content under it in order when the cover goes, the content then getting the focus;
// later keys go straight to it. Needs a display, as above.
TEST(X11Window, KeysTypedUnderTheCoverReachTheContentWhenItGoes) {
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run as the CTest test x11.FileDialogs (tests/support/xdisplay)";
    VUIWindow window;
    ASSERT_TRUE(window.Create("keys", 320, 200, VUIWindow::kCustomFrame));
    ASSERT_TRUE(window.EnableCover());
    GtkWidget* top = static_cast<GtkWidget*>(window.GetHwnd());
    GtkWidget* content = gtk_drawing_area_new();
    gtk_widget_set_can_focus(content, TRUE);
    gtk_widget_add_events(content, GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
    std::vector<std::string> got;
    const auto record = [](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
        static_cast<std::vector<std::string>*>(data)->push_back(
            std::string(key->type == GDK_KEY_PRESS ? "+" : "-") + gdk_keyval_name(key->keyval));
        return TRUE;
    };
    g_signal_connect(content, "key-press-event", G_CALLBACK(+record), &got);
    g_signal_connect(content, "key-release-event", G_CALLBACK(+record), &got);
    gtk_container_add(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(top))), content);
    gtk_widget_show(content);
    const uint8_t pixels[4] = {255, 255, 255, 255};
    ASSERT_TRUE(window.ShowCover(pixels, 1, 1, 1));
    window.Show();
    VUIPumpThreadMessages();
    gtk_window_set_focus(GTK_WINDOW(top), nullptr);
    for (guint key : {GDK_KEY_4, GDK_KEY_2, GDK_KEY_Return, GDK_KEY_Page_Down}) {
        TypeKey(top, key, true);
        TypeKey(top, key, false);
    }
    EXPECT_TRUE(got.empty()) << "a key went through the cover";
    window.HideCover();
    EXPECT_EQ(got, (std::vector<std::string>{"+4", "-4", "+2", "-2", "+Return", "-Return", "+Page_Down",
                                             "-Page_Down"}));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(top)), content);
    TypeKey(top, GDK_KEY_End, true);
    EXPECT_EQ(got.back(), "+End");
    window.Destroy();
}

TEST(UIWindow, NotCreatedWindowRefusesWindowCalls) {
    VUIWindow window;
    EXPECT_FALSE(window.EnableCover());
    EXPECT_FALSE(window.IsCoverShown());
    EXPECT_EQ(window.ScaleFactor(), 1);
    EXPECT_FALSE(window.IsOpen());
    EXPECT_EQ(window.GetHwnd(), nullptr);
    EXPECT_FALSE(window.BeginSystemMoveOrResize(0));
    window.SetMinSize(-5, 300);
    EXPECT_FLOAT_EQ(VUIGetDpiScale(), 1.0f);
}

TEST(UIDropList, UriListToPaths) {
    struct Case {
        const char* list;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"file:///home/u/a.pdf\r\nfile:///home/u/b.pdf\r\n", {"/home/u/a.pdf", "/home/u/b.pdf"}},
        {"file:///tmp/a%20b%E4%B8%AD.pdf\n", {"/tmp/a b\xe4\xb8\xad.pdf"}},
        {"# comment\r\nfile://localhost/x.pdf\r\nfile:/y.pdf", {"/x.pdf", "/y.pdf"}},
        {"FILE:///Z.PDF\r\n", {"/Z.PDF"}},
        {"file:///a.pdf#frag\r\nfile:///b.pdf?q=1\r\n", {"/a.pdf", "/b.pdf"}},
        {"http://example.com/a.pdf\r\nfile://otherhost/a.pdf\r\nfile:relative.pdf\r\n", {}},
        {"file:///bad%zz.pdf\r\nfile:///nul%00.pdf\r\nfile:///cut%4\r\nfile:///ok.pdf", {"/ok.pdf"}},
        {"\r\n\r\n", {}},
    };
    for (const Case& c : cases) {
        VGrowArray<VString> paths;
        ASSERT_TRUE(VUIUriListToPaths(c.list, int32_t(strlen(c.list)), paths)) << c.list;
        ASSERT_EQ(size_t(paths.Count()), c.paths.size()) << c.list;
        for (int32_t i = 0; i < paths.Count(); ++i)
            EXPECT_EQ(std::string(paths[i].Data()), c.paths[size_t(i)]);
    }
    // A raw NUL inside a line refuses that line only.
    const char withNul[] = "file:///a\0b.pdf\nfile:///c.pdf";
    VGrowArray<VString> paths;
    ASSERT_TRUE(VUIUriListToPaths(withNul, int32_t(sizeof withNul - 1), paths));
    ASSERT_EQ(paths.Count(), 1);
    EXPECT_STREQ(paths[0].Data(), "/c.pdf");
}

bool SameColor(const VUIColor& a, const VUIColor& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

TEST(UITheme, RecordsAsBuiltBeforeMain) {
    const VUITheme* dark = VUITheme::Current();
    EXPECT_EQ(dark, VUITheme::Current());
    EXPECT_TRUE(dark->IsDark());
    EXPECT_FALSE(VUITheme::Light()->IsDark());
    EXPECT_NEAR(VUITheme::Light()->palette[0].red + VUITheme::Light()->palette[0].green +
                    VUITheme::Light()->palette[0].blue,
                2.8f, 1e-5f);
    for (const VUITheme* t : {dark, VUITheme::SpareDark(), VUITheme::Light()}) {
        EXPECT_TRUE(
            SameColor(t->controls[10], {t->palette[2].red, t->palette[2].green, t->palette[2].blue, 0.16f}));
        EXPECT_TRUE(
            SameColor(t->controls[11], {t->palette[2].red, t->palette[2].green, t->palette[2].blue, 0.38f}));
        EXPECT_TRUE(SameColor(t->controls[13], {1, 1, 1, 1}));
        EXPECT_TRUE(SameColor(t->controls[3], t->palette[19]));
        EXPECT_FLOAT_EQ(t->factors[0], 6.0f);
        EXPECT_EQ(t->fontSizes[3], 28);
        for (const VString& label : t->labels) EXPECT_TRUE(label.IsEmpty());
    }
    EXPECT_FLOAT_EQ(dark->weights[3], 0.45f);
    EXPECT_FLOAT_EQ(VUITheme::Light()->weights[0], 0.06f);
    EXPECT_FLOAT_EQ(VUITheme::Light()->weights[3], 0.16f);
    VUITheme fresh;
    EXPECT_FLOAT_EQ(fresh.factors[0], 4.0f);
    EXPECT_FLOAT_EQ(fresh.weights[3], 1.0f);
    EXPECT_TRUE(SameColor(fresh.palette[30], {0, 0, 0, 1}));
}

TEST(UITheme, DpiScaleIsClamped) {
    const struct { float in, out; } cases[] = {{0.5f, 1.0f}, {2.5f, 2.5f}, {6.0f, 4.0f}, {1.0f, 1.0f}};
    for (const auto& c : cases) {
        VUISetDpiScale(c.in);
        EXPECT_FLOAT_EQ(VUIStoredDpiScale(), c.out) << c.in;
    }
    VUISetDpiScale(1.0f);
}

int32_t Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? int32_t(st.st_mode & 07777) : -1;
}

TEST(WebUserData, PrivateFolderUnderTheCacheAndPidWhenBusy) {
    vtest::TempDir dir;
    const std::string cache = dir.File("cache");
    int32_t first = -1, second = -1;
    const VString a = VWebView::MakeUserDataDir(cache.c_str(), "/opt/bin/ovpdf.bin", &first);
    EXPECT_EQ(std::string(a.Data()), cache + "/VelmorWebView_ovpdf");
    EXPECT_EQ(Mode(a.Data()), 0700);
    EXPECT_GE(first, 0);
    // The folder is in use: the next one carries this process's id.
    const VString b = VWebView::MakeUserDataDir(cache.c_str(), "/opt/bin/ovpdf.bin", &second);
    EXPECT_EQ(std::string(b.Data()), cache + "/VelmorWebView_ovpdf_" + std::to_string(VSysProcessId()));
    EXPECT_EQ(Mode(b.Data()), 0700);
    VSysUnlockFile(first);
    VSysUnlockFile(second);
    // Released: the plain name again. Odd characters leave the name; none left: no suffix.
    int32_t third = -1;
    EXPECT_EQ(std::string(VWebView::MakeUserDataDir(cache.c_str(), "o v:p.d.exe", &third).Data()),
              cache + "/VelmorWebView_ovpd");
    VSysUnlockFile(third);
    EXPECT_EQ(std::string(VWebView::MakeUserDataDir(cache.c_str(), "/x/...", nullptr).Data()),
              cache + "/VelmorWebView");
    EXPECT_TRUE(VWebView::MakeUserDataDir("relative/cache", "p", nullptr).IsEmpty());
}

// The DMA-BUF renderer is kept only where a GPU render node exists; a card node alone (display
// only, as on some virtual machines) does not count.
TEST(WebRenderer, RenderNodeIsLookedForByName) {
    vtest::TempDir dir;
    const std::string dri = dir.File("dri");
    EXPECT_FALSE(VWebKitBackend::HasRenderNode(dri.c_str()));  // no such folder
    EXPECT_FALSE(VWebKitBackend::HasRenderNode(nullptr));
    ASSERT_EQ(mkdir(dri.c_str(), 0700), 0);
    EXPECT_FALSE(VWebKitBackend::HasRenderNode(dri.c_str()));
    ASSERT_EQ(mkdir((dri + "/card0").c_str(), 0700), 0);
    EXPECT_FALSE(VWebKitBackend::HasRenderNode(dri.c_str()));
    ASSERT_EQ(mkdir((dri + "/renderD128").c_str(), 0700), 0);
    EXPECT_TRUE(VWebKitBackend::HasRenderNode(dri.c_str()));
}

TEST(WebUserData, PlantedLinkOrLooseFolderIsNotUsedAsIs) {
    vtest::TempDir dir;
    const std::string cache = dir.File("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.File("elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(symlink(dir.File("elsewhere").c_str(), (cache + "/VelmorWebView_p").c_str()), 0);
    int32_t lock = -1;
    const VString folder = VWebView::MakeUserDataDir(cache.c_str(), "p", &lock);
    EXPECT_EQ(std::string(folder.Data()), cache + "/VelmorWebView_p_" + std::to_string(VSysProcessId()));
    EXPECT_EQ(access((dir.File("elsewhere") + "/lockfile").c_str(), F_OK), -1);
    VSysUnlockFile(lock);
    // A folder of ours that others may read is tightened to 0700.
    ASSERT_EQ(mkdir((cache + "/VelmorWebView_q").c_str(), 0755), 0);
    EXPECT_FALSE(VWebView::MakeUserDataDir(cache.c_str(), "q", nullptr).IsEmpty());
    EXPECT_EQ(Mode(cache + "/VelmorWebView_q"), 0700);
}

}  // namespace
