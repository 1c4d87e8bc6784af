// The desktop print operation over drawn pages: the dialog is up before any page is drawn, and a
// cancelled dialog draws none and is reported once. Runs under a display with the file dialogs
// ("x11.FileDialogs"); the pixel check of printed sheets is the shell's x11.PrintExport.
#include "velmor/VelmorUI/UIWeb/VPrintPages.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

TEST(PrintPixelSize, KeepsTheAspectWithinTheRendererLimit) {
    struct Case {
        double w, h;
        int32_t dpi, wantW, wantH;
    } cases[] = {
        {595.276, 841.89, 300, 2480, 3508},  // A4 at 300 dpi
        {612, 792, 72, 612, 792},
        {14400, 720, 300, 8192, 410},  // a long banner: the long side held, the aspect kept
        {0, -5, 72, 612, 792},         // a size that is no size prints as a letter page
        {1, 1, 72, 1, 1},
    };
    for (const Case& c : cases) {
        int32_t w = 0, h = 0;
        VPrintPages::PixelSize(c.w, c.h, c.dpi, &w, &h);
        EXPECT_EQ(w, c.wantW) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.wantH) << c.w << "x" << c.h;
    }
}

struct Pages {
    int drawn = 0;
    int doneCalls = 0;
    int32_t result = -1;
    bool released = false;
};

VPrintPageSource SourceOf(Pages& pages, int32_t count) {
    VPrintPageSource source;
    source.pageCount = count;
    source.pageSize = [](void*, int32_t, double* w, double* h) {
        *w = 612;
        *h = 792;
        return true;
    };
    source.drawPage = [](void* user, int32_t, int32_t w, int32_t h, VByteBuffer& rgba) {
        ++static_cast<Pages*>(user)->drawn;
        if (!rgba.Resize(uint32_t(w) * uint32_t(h) * 4)) return false;
        memset(rgba.MutableData(), 255, rgba.Size());
        return true;
    };
    source.done = [](void* user, int32_t result) {
        ++static_cast<Pages*>(user)->doneCalls;
        static_cast<Pages*>(user)->result = result;
    };
    source.release = [](void* user) { static_cast<Pages*>(user)->released = true; };
    source.user = &pages;
    return source;
}

GtkWidget* ShownPrintDialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        if (strcmp(G_OBJECT_TYPE_NAME(widget), "GtkPrintUnixDialog") == 0 && gtk_widget_get_mapped(widget))
            found = widget;
    }
    g_list_free(windows);
    return found;
}

// Turns the main loop until ready() or a bound of 30 s (a hang fails instead of blocking the run).
template <class F> bool Turn(F ready) {
    bool late = false;
    const guint guard = g_timeout_add_seconds(
        30,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &late);
    while (!ready() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(guard);
    return !late;
}

TEST(X11Print, PrintShowsTheDialogBeforeAnyPageAndACancelDrawsNone) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under tests/support/xdisplay)";
    Pages pages;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(VPrintPages::Print(nullptr, SourceOf(pages, 113), VString("manual.pdf")),
              VPrintPages::kStarted);
    // One print at a time: a second request is refused and lets go of its source.
    Pages second;
    EXPECT_EQ(VPrintPages::Print(nullptr, SourceOf(second, 3), VString("other.pdf")), VPrintPages::kFailed);
    EXPECT_TRUE(second.released);
    EXPECT_EQ(second.doneCalls, 0);

    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(Turn([&] { return (dialog = ShownPrintDialog()) != nullptr; })) << "no print dialog";
    std::printf("[ print ] dialog shown %.0f ms after the request\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(pages.drawn, 0);
    EXPECT_EQ(pages.doneCalls, 0);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(Turn([&] { return pages.released; })) << "the operation was never let go";
    EXPECT_EQ(pages.drawn, 0);
    EXPECT_EQ(pages.doneCalls, 1);
    EXPECT_EQ(pages.result, VPrintPages::kCancelled);
}

}  // namespace
