// svgshot: pages drawn by the engine the reader shows them in (WebKitGTK), for the rendering checks.
// Each FILE.html is loaded in one web view, as the reader loads its page, and the view's drawing
// of the whole document is written to FILE.png; run it on a display (tests/support/xdisplay).
//
//   svgshot FILE.html...
//
// Prints "shot FILE.png" per page drawn and ends with 0, or names the page that failed and ends
// with 1. The web view is 1200 x 1600 pixels at scale 1: a page smaller than that is drawn at the
// top left of the picture, on the page's own background.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Shots {
    WebKitWebView* view = nullptr;
    std::vector<std::string> pages;
    size_t next = 0;
    int status = 0;
};

void LoadNext(Shots* shots);

void Fail(Shots* shots, const char* what) {
    std::fprintf(stderr, "svgshot: %s: %s\n", shots->pages[shots->next].c_str(), what);
    shots->status = 1;
    gtk_main_quit();
}

void OnSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
    Shots* shots = static_cast<Shots*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error) g_error_free(error);
    if (!surface) return Fail(shots, "the web view gave no picture");
    std::string png = shots->pages[shots->next];
    png.replace(png.size() - 5, 5, ".png");
    const cairo_status_t written = cairo_surface_write_to_png(surface, png.c_str());
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) return Fail(shots, "the picture could not be written");
    std::printf("shot %s\n", png.c_str());
    std::fflush(stdout);
    ++shots->next;
    LoadNext(shots);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    Shots* shots = static_cast<Shots*>(data);
    // A failed load also finishes: it has been reported already.
    if (event != WEBKIT_LOAD_FINISHED || shots->status != 0) return;
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, OnSnapshot, data);
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    Fail(static_cast<Shots*>(data), error ? error->message : "the page did not load");
    return TRUE;
}

void LoadNext(Shots* shots) {
    if (shots->next == shots->pages.size()) return gtk_main_quit();
    gchar* uri = g_filename_to_uri(shots->pages[shots->next].c_str(), nullptr, nullptr);
    if (!uri) return Fail(shots, "not an absolute file name");
    webkit_web_view_load_uri(shots->view, uri);
    g_free(uri);
}

bool EndsWithHtml(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".html") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: svgshot FILE.html...\n");
        return 2;
    }
    Shots shots;
    for (int i = 1; i < argc; ++i) {
        if (!EndsWithHtml(argv[i])) {
            std::fprintf(stderr, "svgshot: %s: not an .html file\n", argv[i]);
            return 2;
        }
        shots.pages.emplace_back(argv[i]);
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "svgshot: no display\n");
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 1600);
    shots.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shots.view));
    g_signal_connect(shots.view, "load-changed", G_CALLBACK(OnLoadChanged), &shots);
    g_signal_connect(shots.view, "load-failed", G_CALLBACK(OnLoadFailed), &shots);
    gtk_widget_show_all(window);
    LoadNext(&shots);
    gtk_main();
    gtk_widget_destroy(window);
    return shots.status;
}
