// VPrintPages: the desktop print operation over pages drawn as pixels.
#include "velmor/VelmorUI/UIWeb/VPrintPages.h"

#include "Base/Memory/VMemory.h"
#include "velmor/VelmorUI/UIWeb/VUIWindow.h"

#include <gtk/gtk.h>

#include <cmath>

namespace {

// True from just before gtk_print_operation_run until Finish. Prints and exports share it, so Run
// refuses either while one is under way.
bool g_printing = false;

struct PrintJob {
    VPrintPageSource source;
    bool exportPdf = false;  // paper the size of each page, no margins, no dialog
    // Read for exports only; PrintDpi takes a print's resolution from the user's settings.
    int32_t dpi = VPrintPages::kDefaultDpi;
    bool finished = false;
    bool inRun = false;  // gtk_print_operation_run has not returned yet
    // What Run returns for an export; a print reports its result through source.done instead.
    int32_t result = VPrintPages::kFailed;

    VELMOR_HEAP_OPERATORS
};

// Destroy notifier of the operation's object data, so the source is released when the last
// reference to the operation goes. Run calls it directly when it gives up before an operation
// exists.
void ReleaseJob(gpointer data) {
    PrintJob* job = static_cast<PrintJob*>(data);
    if (job->source.release) job->source.release(job->source.user);
    delete job;
}

// Size of a page in points, false when the source can't tell. If either side is below 1, infinite
// or NaN, both become 612 by 792, which is 8.5 by 11 inches at 72 points each. The negated
// comparison is what catches NaN.
bool PageSize(const PrintJob& job, int32_t index, double* width, double* height) {
    *width = 612;
    *height = 792;
    if (!job.source.pageSize(job.source.user, index, width, height)) return false;
    if (!(*width >= 1) || !(*height >= 1) || !std::isfinite(*width) || !std::isfinite(*height)) {
        *width = 612;
        *height = 792;
    }
    return true;
}

void OnRequestPageSetup(GtkPrintOperation*, GtkPrintContext*, gint pageNr, GtkPageSetup* setup,
                        gpointer data) {
    const PrintJob& job = *static_cast<PrintJob*>(data);
    double width = 0, height = 0;
    if (!PageSize(job, pageNr, &width, &height)) return;
    if (!job.exportPdf) {
        // The page is fitted to the user's paper; a wide page goes on the paper turned.
        gtk_page_setup_set_orientation(setup, width > height ? GTK_PAGE_ORIENTATION_LANDSCAPE
                                                             : GTK_PAGE_ORIENTATION_PORTRAIT);
        return;
    }
    GtkPaperSize* paper = gtk_paper_size_new_custom("page", "page", width, height, GTK_UNIT_POINTS);
    // Portrait even for a wide page: the custom paper already has the page's width and height, and
    // landscape would swap them.
    gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
    gtk_page_setup_set_paper_size(setup, paper);
    gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_POINTS);
    gtk_paper_size_free(paper);
}

// An export uses its own dpi, which ExportPdf has limited to 72 to 1200. A print is held between
// 150 and 600: a setting of 1200 gives 600, one of 96 gives 150.
int32_t PrintDpi(GtkPrintOperation* operation, const PrintJob& job) {
    if (job.exportPdf) return job.dpi;
    GtkPrintSettings* settings = gtk_print_operation_get_print_settings(operation);
    int32_t dpi = settings ? gtk_print_settings_get_resolution(settings) : 0;
    if (dpi <= 0) dpi = VPrintPages::kDefaultDpi;
    // Past 600 dpi the pixels cost more than any printer shows of a page's raster.
    if (dpi < 150) dpi = 150;
    if (dpi > 600) dpi = 600;
    return dpi;
}

// Straight RGBA bytes to cairo's premultiplied native-endian ARGB words.
cairo_surface_t* ToSurface(const VByteBuffer& rgba, int32_t width, int32_t height) {
    // Cairo returns an error surface rather than null on failure, so the status is tested, and
    // that surface is destroyed too.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // Cairo wants a flush before its pixels are touched directly and mark_dirty afterwards, or it
    // may work from stale contents.
    cairo_surface_flush(surface);
    unsigned char* base = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const uint8_t* in = rgba.Data();
    for (int32_t y = 0; y < height; ++y) {
        // Rows are found by stride, which may be larger than width * 4, while the input is packed
        // without gaps. The caller must have checked that rgba holds width * height * 4 bytes.
        uint32_t* row = reinterpret_cast<uint32_t*>(base + size_t(y) * size_t(stride));
        for (int32_t x = 0; x < width; ++x, in += 4) {
            const uint32_t a = in[3];
            // Adding 127 rounds to the nearest value: red 200 at alpha 128 gives (25600 + 127) /
            // 255 = 100.
            const uint32_t r = (in[0] * a + 127) / 255, g = (in[1] * a + 127) / 255,
                           b = (in[2] * a + 127) / 255;
            row[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

// Draws one page: asks its size in points, turns that into pixels, lets the source fill an RGBA
// buffer and paints it fitted to the printable area. Any early return leaves the page empty, and
// the operation goes on.
void OnDrawPage(GtkPrintOperation* operation, GtkPrintContext* context, gint pageNr, gpointer data) {
    const PrintJob& job = *static_cast<PrintJob*>(data);
    double widthPt = 0, heightPt = 0;
    if (!PageSize(job, pageNr, &widthPt, &heightPt)) return;
    int32_t width = 0, height = 0;
    VPrintPages::PixelSize(widthPt, heightPt, PrintDpi(operation, job), &width, &height);
    VByteBuffer rgba;
    if (!job.source.drawPage(job.source.user, pageNr, width, height, rgba)) return;
    // Multiplied in 64 bits so the product can't overflow. A short buffer is refused here because
    // ToSurface reads it without a check.
    if (rgba.Size() < uint64_t(width) * uint64_t(height) * 4) return;
    cairo_surface_t* surface = ToSurface(rgba, width, height);
    if (!surface) return;

    cairo_t* cr = gtk_print_context_get_cairo_context(context);
    const double areaWidth = gtk_print_context_get_width(context);
    const double areaHeight = gtk_print_context_get_height(context);
    const double sx = areaWidth / width, sy = areaHeight / height;
    // The smaller ratio keeps the whole page visible and its shape unchanged. A 2550 by 3300
    // raster on a 540 by 720 area gets 540 / 2550 = 0.212, is about 699 high and moves down by
    // about 10.6 to sit in the middle.
    const double scale = sx < sy ? sx : sy;
    cairo_save(cr);
    cairo_translate(cr, (areaWidth - width * scale) / 2, (areaHeight - height * scale) / 2);
    cairo_scale(cr, scale, scale);
    // After the scaling one unit is one raster pixel. The white ground shows through wherever the
    // page's pixels are transparent.
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
    // Cairo holds its own reference for as long as it needs the surface, so this drops only ours.
    cairo_surface_destroy(surface);
}

int32_t ResultOf(GtkPrintOperationResult result) {
    if (result == GTK_PRINT_OPERATION_RESULT_APPLY) return VPrintPages::kPrinted;
    if (result == GTK_PRINT_OPERATION_RESULT_CANCEL) return VPrintPages::kCancelled;
    // An unfinished operation also lands here, but Run passes that result on only when the job has
    // finished, and Finish then ignores it.
    return VPrintPages::kFailed;
}

// Once per operation, whether GTK reports the end through "done" or through run's own result.
void Finish(PrintJob& job, int32_t result) {
    if (job.finished) return;
    job.finished = true;
    job.result = result;
    // Cleared before done is called, so that the callback can start another print.
    g_printing = false;
    if (!job.exportPdf && job.source.done) job.source.done(job.source.user, result);
}

gboolean DropOperation(gpointer operation) {
    g_object_unref(operation);
    return G_SOURCE_REMOVE;
}

// While run is still on the stack, Run drops the reference itself, because it reads the job
// afterwards. Later there is no other holder, so an idle callback does it.
void OnDone(GtkPrintOperation* operation, GtkPrintOperationResult result, gpointer data) {
    PrintJob& job = *static_cast<PrintJob*>(data);
    Finish(job, ResultOf(result));
    // After run has returned the operation is ours to let go, once GTK has finished emitting.
    if (!job.inRun) g_idle_add(DropOperation, operation);
}

// Runs the operation; job belongs to it from here on.
int32_t Run(VUIWindow* owner, PrintJob* job, const VString& jobName, const VString& exportPath) {
    // A failure here, a missing display included, releases the source but does not call
    // source.done; the caller learns of it from the return value alone.
    if (g_printing || job->source.pageCount <= 0 || !job->source.pageSize || !job->source.drawPage ||
        !gtk_init_check(nullptr, nullptr)) {
        ReleaseJob(job);
        return VPrintPages::kFailed;
    }
    GtkPrintOperation* operation = gtk_print_operation_new();
    // From here the job lives as long as the operation, so it must not be deleted by hand;
    // dropping the last reference frees it.
    g_object_set_data_full(G_OBJECT(operation), "velmor-print-job", job, ReleaseJob);
    gtk_print_operation_set_n_pages(operation, job->source.pageCount);
    if (job->source.currentPage >= 0 && job->source.currentPage < job->source.pageCount)
        gtk_print_operation_set_current_page(operation, job->source.currentPage);
    gtk_print_operation_set_job_name(operation, jobName.IsEmpty() ? "document" : jobName.Data());
    // For an export the drawing area is the whole sheet; a print keeps to the area inside the
    // paper's margins.
    gtk_print_operation_set_use_full_page(operation, job->exportPdf ? TRUE : FALSE);
    gtk_print_operation_set_embed_page_setup(operation, TRUE);
    g_signal_connect(operation, "request-page-setup", G_CALLBACK(OnRequestPageSetup), job);
    g_signal_connect(operation, "draw-page", G_CALLBACK(OnDrawPage), job);
    g_signal_connect(operation, "done", G_CALLBACK(OnDone), job);
    GtkWindow* parent = nullptr;
    if (owner && owner->GetHwnd()) parent = GTK_WINDOW(owner->GetHwnd());
    GtkPrintOperationAction action = GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG;
    if (job->exportPdf) {
        gtk_print_operation_set_export_filename(operation, exportPath.Data());
        action = GTK_PRINT_OPERATION_ACTION_EXPORT;
    } else {
        // Lets run return while the print is still in progress; "done" then arrives later from the
        // main loop. An export is not given this, so its result is known when run returns.
        gtk_print_operation_set_allow_async(operation, TRUE);
    }
    g_printing = true;
    job->inRun = true;
    GError* error = nullptr;
    const GtkPrintOperationResult result = gtk_print_operation_run(operation, action, parent, &error);
    job->inRun = false;
    if (error) g_error_free(error);
    if (result == GTK_PRINT_OPERATION_RESULT_IN_PROGRESS && !job->finished) return VPrintPages::kStarted;
    // Ended within run (an export, a dialog that could not open): done has been called for a
    // print, so the caller hears of it the one way either way.
    Finish(*job, ResultOf(result));
    // A print that was cancelled or failed within run still returns kStarted, since source.done
    // has already been given the real result.
    const int32_t outcome = job->exportPdf ? job->result : VPrintPages::kStarted;
    g_object_unref(operation);
    return outcome;
}

}  // namespace

// Turns points into pixels at 72 points to the inch: 612 by 792 at 300 dpi gives 2550 by 3300.
// When the longer side would pass kMaxPixels, both shrink by the same factor. This happens in
// double, before the conversion to int32_t, so a huge page can't overflow. A very thin page keeps
// at least one pixel.
void VPrintPages::PixelSize(double widthPt, double heightPt, int32_t dpi, int32_t* width, int32_t* height) {
    if (!(widthPt >= 1) || !std::isfinite(widthPt)) widthPt = 612;
    if (!(heightPt >= 1) || !std::isfinite(heightPt)) heightPt = 792;
    double w = widthPt * dpi / 72.0, h = heightPt * dpi / 72.0;
    const double longest = w > h ? w : h;
    if (longest > kMaxPixels) {
        w = w * kMaxPixels / longest;
        h = h * kMaxPixels / longest;
    }
    *width = w < 1 ? 1 : int32_t(w + 0.5) > kMaxPixels ? kMaxPixels : int32_t(w + 0.5);
    *height = h < 1 ? 1 : int32_t(h + 0.5) > kMaxPixels ? kMaxPixels : int32_t(h + 0.5);
}

// The source is copied, and its release runs once on each path: here, in Run, or when the
// operation goes. What source.user points to must live until then.
int32_t VPrintPages::Print(VUIWindow* owner, const VPrintPageSource& source, const VString& jobName) {
    PrintJob* job = new PrintJob;
    if (!job) {
        if (source.release) source.release(source.user);
        return kFailed;
    }
    job->source = source;
    return Run(owner, job, jobName, VString());
}

int32_t VPrintPages::ExportPdf(const VPrintPageSource& source, const VString& path, int32_t dpi) {
    PrintJob* job = new PrintJob;
    if (!job || path.IsEmpty() || dpi < 72 || dpi > 1200) {
        // The source has not been copied into the job yet, so a plain delete is enough and release
        // is called separately; ReleaseJob would miss it.
        delete job;
        if (source.release) source.release(source.user);
        return kFailed;
    }
    job->source = source;
    job->exportPdf = true;
    job->dpi = dpi;
    return Run(nullptr, job, VString("export"), path);
}
