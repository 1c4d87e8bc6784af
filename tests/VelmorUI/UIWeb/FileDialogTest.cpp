// File dialogs and the clipboard. The filter parser, the pattern match and the scripted answers
// run anywhere; the X11Dialog and X11Clipboard cases need a display and run under
// tests/support/xdisplay (see X11.cmake): a real GtkFileChooserDialog answered from inside the
// test, and the clipboard read back by xclip while the test keeps its main loop turning.
#include "velmor/VelmorUI/UIWeb/VClipboard.h"
#include "velmor/VelmorUI/UIWeb/VFileDialog.h"
#include "velmor/VelmorUI/UIWeb/VUIWindow.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vtest::V;
// A filter literal with its zero bytes.
template <size_t N> std::string Parts(const char (&text)[N]) { return std::string(text, N - 1); }
using vtest::Str;

TEST(FileDialogFilter, PartsPairUp) {
    struct Case {
        std::string filter;
        std::vector<std::string> entries;  // name, patterns, name, patterns, ...
    };
    const Case cases[] = {
        {"", {"All Files", "*.*"}},
        {Parts("PDF (*.pdf)\0*.pdf\0All Files (*.*)\0*.*\0"),
         {"PDF (*.pdf)", "*.pdf", "All Files (*.*)", "*.*"}},
        {Parts("A\0*.a"), {"A", "*.a"}},              // the last part needs no zero
        {Parts("A\0*.a\0B\0"), {"A", "*.a"}},         // a name without patterns is dropped
        {Parts("A\0*.a\0\0B\0*.b\0"), {"A", "*.a"}},  // an empty part ends the list
    };
    for (const Case& c : cases) {
        VFileDialogFilterEntry entries[VFileDialog::kMaxFilterEntries];
        const int32_t count = VFileDialog::BuildFilter(V(c.filter), entries, VFileDialog::kMaxFilterEntries);
        std::vector<std::string> got;
        for (int32_t i = 0; i < count; ++i) {
            got.push_back(Str(entries[i].name));
            got.push_back(Str(entries[i].patterns));
        }
        EXPECT_EQ(got, c.entries) << c.filter;
    }
}

TEST(FileDialogFilter, PatternsMatchWithoutRegardToCase) {
    struct Case {
        const char* patterns;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"*.PDF", "a.pdf", true},
        {"*.pdf", "SCAN.PDF", true},
        {"*.*", "README", true},  // every name, also without a dot
        {"*.png;*.jpg;*.jpeg", "photo.JPG", true},
        {"*.png; *.jpg", "x.jpg", true},
        {"*.pdf", "a.pdf.txt", false},
        {"*.fb2", "book.fb2z", false},
        {"*.epub;*.fb2", "notes.txt", false},
        {"*.ÄBC", "datei.äbc", true},  // folded beyond ASCII
        {"a?c.txt", "aéc.txt", true},  // "?" is one character, not one byte
        {"a?c.txt", "ac.txt", false},
        {"", "a.pdf", false},
        {";;", "a.pdf", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VFileDialog::MatchesPatterns(c.patterns, c.name), c.match) << c.patterns << " / " << c.name;
}

TEST(FileDialogScripted, AnswersInOrderAndRecordsEachRequest) {
    VFileDialog::ClearScripted();
    VFileDialog::SetScripted(true);
    VFileDialog::QueueScriptedAnswer("/docs/a.pdf");
    VFileDialog::QueueScriptedCancel();
    VFileDialog::QueueScriptedAnswer("/docs/a.pdf\n/docs/b.pdf");
    const VString filter = V(Parts("PDF\0*.pdf\0"));
    EXPECT_EQ(Str(VFileDialog::OpenFile(nullptr, "打开", filter)), "/docs/a.pdf");
    EXPECT_EQ(Str(VFileDialog::SaveFile(nullptr, "Save", filter, "Out.pdf")), "");
    EXPECT_EQ(Str(VFileDialog::OpenFiles(nullptr, "", filter)), "/docs/a.pdf\n/docs/b.pdf");
    EXPECT_EQ(Str(VFileDialog::PickFolder(nullptr, "Folder")), "") << "an empty queue answers as cancelled";

    ASSERT_EQ(VFileDialog::ScriptedRequestCount(), 4);
    VFileDialogRequest request;
    ASSERT_TRUE(VFileDialog::ScriptedRequest(0, &request));
    EXPECT_EQ(request.kind, VFileDialog::kOpenFile);
    EXPECT_EQ(Str(request.title), "打开");
    EXPECT_EQ(Str(request.filter), Str(filter));
    ASSERT_TRUE(VFileDialog::ScriptedRequest(1, &request));
    EXPECT_EQ(request.kind, VFileDialog::kSaveFile);
    EXPECT_EQ(Str(request.defaultName), "Out.pdf");
    ASSERT_TRUE(VFileDialog::ScriptedRequest(3, &request));
    EXPECT_EQ(request.kind, VFileDialog::kPickFolder);
    EXPECT_FALSE(VFileDialog::ScriptedRequest(4, &request));
    VFileDialog::SetScripted(false);
    VFileDialog::ClearScripted();
    EXPECT_EQ(VFileDialog::ScriptedRequestCount(), 0);
}

// --- Under a display ---

#define REQUIRE_DISPLAY()                                                                                    \
    if (!gtk_init_check(nullptr, nullptr)) GTK_SKIP_NO_DISPLAY()
#define GTK_SKIP_NO_DISPLAY() GTEST_SKIP() << "no display (run under tests/support/xdisplay)"

// What the test does with the dialog once it is up: select these paths (again at every poll,
// since the chooser loads folders asynchronously) and accept once the chooser reports exactly the
// expected paths; a bounded number of polls ends in a cancel instead of a hang.
struct Driver {
    std::vector<std::string> select;  // paths to select
    std::vector<std::string> expect;  // what the chooser must report before the test accepts
    std::string folder;               // current folder to set first
    bool selectAll = false;           // select every file the current filter shows
    int polls = 0;
    guint source = 0;
    GtkWidget* dialog = nullptr;
    // Seen while the dialog ran.
    std::string currentName;
    bool overwriteConfirmation = false;
    bool transientForOwner = false;
    void* owner = nullptr;
    std::string lastSeen;   // what the chooser reported at the last poll, for failure messages
    std::string responses;  // the responses the dialog emitted, for failure messages
    int matchingPolls = 0;  // polls in a row at which the chooser reported the expected paths
    std::vector<std::pair<std::string, bool>> filterVerdicts;  // filter name, matches "a.pdf"
};

gboolean Poll(gpointer data) {
    auto* d = static_cast<Driver*>(data);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d->dialog);
    GSList* chosen = gtk_file_chooser_get_filenames(chooser);
    std::vector<std::string> got;
    for (GSList* item = chosen; item; item = item->next)
        got.emplace_back(static_cast<const char*>(item->data));
    g_slist_free_full(chosen, g_free);
    std::vector<std::string> wanted = d->expect;
    std::sort(got.begin(), got.end());
    std::sort(wanted.begin(), wanted.end());
    ++d->polls;
    d->lastSeen.clear();
    for (const std::string& path : got) d->lastSeen += path + ";";
    d->matchingPolls = !wanted.empty() && got == wanted ? d->matchingPolls + 1 : 0;
    if (d->polls > 3000) {  // a minute: a loaded machine can take long to fill the folder view
        gtk_dialog_response(GTK_DIALOG(d->dialog), GTK_RESPONSE_CANCEL);
    } else if (d->matchingPolls >= 2) {
        // The same answer twice in a row: a folder that was still loading has settled. The
        // chooser may still hold the answer back; then the next poll answers again.
        gtk_dialog_response(GTK_DIALOG(d->dialog), GTK_RESPONSE_ACCEPT);
    } else {
        for (const std::string& path : d->select) gtk_file_chooser_select_filename(chooser, path.c_str());
        if (d->selectAll) gtk_file_chooser_select_all(chooser);
    }
    return G_SOURCE_CONTINUE;
}

void OnDialogDestroyed(GtkWidget*, gpointer data) {
    auto* d = static_cast<Driver*>(data);
    if (d->source) g_source_remove(d->source);
    d->source = 0;
}

void OnResponse(GtkDialog*, gint response, gpointer data) {
    static_cast<Driver*>(data)->responses += std::to_string(response) + ";";
}

void OnShow(void* dialog, void* data) {
    auto* d = static_cast<Driver*>(data);
    d->dialog = GTK_WIDGET(dialog);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    d->transientForOwner = d->owner && gtk_window_get_transient_for(GTK_WINDOW(dialog)) == d->owner;
    d->overwriteConfirmation = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        d->currentName = name ? name : "";
        g_free(name);
    }
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = filters; item; item = item->next) {
        GtkFileFilter* filter = GTK_FILE_FILTER(item->data);
        GtkFileFilterInfo info = {};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = "a.pdf";
        d->filterVerdicts.emplace_back(gtk_file_filter_get_name(filter),
                                       gtk_file_filter_filter(filter, &info));
    }
    g_slist_free(filters);
    if (!d->folder.empty()) gtk_file_chooser_set_current_folder(chooser, d->folder.c_str());
    for (const std::string& path : d->select) gtk_file_chooser_select_filename(chooser, path.c_str());
    d->source = g_timeout_add(20, Poll, d);
    g_signal_connect(dialog, "destroy", G_CALLBACK(OnDialogDestroyed), d);
    g_signal_connect_after(dialog, "response", G_CALLBACK(OnResponse), d);
}

class X11Dialog : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        for (const char* name : {"a.pdf", "b.PDF", "c.pdf", "notes.txt"})
            ASSERT_TRUE(vtest::WriteFile(dir.File(name), std::string("x")));
        VFileDialog::SetScripted(false);
        VFileDialog::SetShowHookForTesting(OnShow, &driver);
    }
    void TearDown() override { VFileDialog::SetShowHookForTesting(nullptr, nullptr); }

    vtest::TempDir dir;
    Driver driver;
};

TEST_F(X11Dialog, OpenFileReturnsTheChosenPathAndFiltersIgnoreCase) {
    VUIWindow owner;
    ASSERT_TRUE(owner.Create("owner", 400, 300, VUIWindow::kResizable));
    driver.owner = owner.GetHwnd();
    driver.folder = dir.Path();
    driver.select = driver.expect = {dir.File("b.PDF")};
    const VString filter = V(Parts("Upper (*.PDF)\0*.PDF\0Text (*.txt)\0*.txt\0"));
    EXPECT_EQ(Str(VFileDialog::OpenFile(&owner, "选择要打开的文档", filter)), dir.File("b.PDF"))
        << "chooser reported " << driver.lastSeen << " responses " << driver.responses;
    EXPECT_TRUE(driver.transientForOwner);
    const std::vector<std::pair<std::string, bool>> verdicts = {{"Upper (*.PDF)", true},
                                                                {"Text (*.txt)", false}};
    EXPECT_EQ(driver.filterVerdicts, verdicts);
    owner.Destroy();
}

// Select-all in a folder of a.pdf, b.PDF, c.pdf and notes.txt under the filter "*.pdf" picks the
// three PDFs whatever the case of their names.
TEST_F(X11Dialog, OpenFilesJoinsThePathsByLineFeeds) {
    driver.folder = dir.Path();
    driver.selectAll = true;
    driver.expect = {dir.File("a.pdf"), dir.File("b.PDF"), dir.File("c.pdf")};
    const VString paths = VFileDialog::OpenFiles(nullptr, "Merge", V(Parts("PDF (*.pdf)\0*.pdf\0")));
    std::vector<std::string> got;
    std::string text = Str(paths), line;
    for (char c : text + "\n") {
        if (c != '\n') line += c;
        else got.push_back(line), line.clear();
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, driver.expect) << "chooser reported " << driver.lastSeen;
}

TEST_F(X11Dialog, AnEmptyFilterShowsEveryFile) {
    driver.folder = dir.Path();
    driver.select = driver.expect = {dir.File("notes.txt")};
    EXPECT_EQ(Str(VFileDialog::OpenFile(nullptr, "Open", VString())), dir.File("notes.txt"))
        << "chooser reported " << driver.lastSeen << " responses " << driver.responses;
    const std::vector<std::pair<std::string, bool>> verdicts = {{"All Files", true}};
    EXPECT_EQ(driver.filterVerdicts, verdicts);
}

TEST_F(X11Dialog, SaveFilePrefillsTheNameAndConfirmsOverwrites) {
    driver.folder = dir.Path();
    driver.expect = {dir.File("Report_p3.svg")};
    const VString path = VFileDialog::SaveFile(nullptr, "Export", V(Parts("PDF\0*.pdf\0")), "Report_p3.svg");
    EXPECT_EQ(driver.currentName, "Report_p3.svg");
    EXPECT_TRUE(driver.overwriteConfirmation);
    EXPECT_EQ(Str(path), dir.File("Report_p3.svg")) << "responses " << driver.responses;
}

// A proposal with a folder opens the dialog there, with only the name pre-filled.
TEST_F(X11Dialog, SaveFileOpensInTheFolderOfTheProposal) {
    const std::string sub = dir.File("out");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    driver.expect = {sub + "/Report.pdf"};
    const VString path =
        VFileDialog::SaveFile(nullptr, "Save", V(Parts("PDF\0*.pdf\0")), V(sub + "/Report.pdf"));
    EXPECT_EQ(driver.currentName, "Report.pdf");
    EXPECT_EQ(Str(path), sub + "/Report.pdf") << "chooser reported " << driver.lastSeen;
}

TEST_F(X11Dialog, PickFolderReturnsTheChosenFolder) {
    const std::string sub = dir.File("out");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    driver.folder = dir.Path();
    driver.select = driver.expect = {sub};
    EXPECT_EQ(Str(VFileDialog::PickFolder(nullptr, "Batch")), sub)
        << "chooser reported " << driver.lastSeen << " responses " << driver.responses;
}

TEST_F(X11Dialog, CancelGivesTheEmptyText) {
    driver.expect = {dir.File("missing.pdf")};  // never reported: the driver gives up and cancels
    driver.polls = 2990;                        // ten polls before the driver gives up
    EXPECT_EQ(Str(VFileDialog::OpenFile(nullptr, "Open", VString())), "");
}

// xclip reads the selection from this process, so the main loop turns until it has exited.
TEST(X11Clipboard, TextArrivesAsTheSameUtf8) {
    REQUIRE_DISPLAY();
    VTEST_REQUIRE_TOOL("xclip");
    const std::string text = "复制 text 中文 ✓";
    ASSERT_TRUE(VClipboard::SetText(V(text)));
    EXPECT_FALSE(VClipboard::SetText(VString("\xff\xfe", 2))) << "not UTF-8";

    gchar* argv[] = {g_strdup("xclip"), g_strdup("-o"), g_strdup("-selection"), g_strdup("clipboard"),
                     nullptr};
    GPid pid = 0;
    gint out = -1;
    GError* error = nullptr;
    const gboolean started = g_spawn_async_with_pipes(
        nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
        nullptr, &pid, nullptr, &out, nullptr, &error);
    for (gchar* arg : argv) g_free(arg);
    ASSERT_TRUE(started) << (error ? error->message : "");
    struct Wait {
        bool exited = false;
        bool timedOut = false;
    } wait;
    g_child_watch_add(
        pid, [](GPid, gint, gpointer data) { static_cast<Wait*>(data)->exited = true; }, &wait);
    const guint guard = g_timeout_add_seconds(
        30,
        [](gpointer data) -> gboolean {
            static_cast<Wait*>(data)->timedOut = true;
            return G_SOURCE_REMOVE;
        },
        &wait);
    while (!wait.exited && !wait.timedOut) g_main_context_iteration(nullptr, TRUE);
    if (!wait.timedOut) g_source_remove(guard);
    ASSERT_FALSE(wait.timedOut) << "xclip did not finish";
    std::string got;
    char buffer[256];
    ssize_t n;
    while ((n = read(out, buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
    close(out);
    g_spawn_close_pid(pid);
    EXPECT_EQ(got, text);
}

}  // namespace

// The test sources are compiled in batches: their macros end with them.
#undef REQUIRE_DISPLAY
#undef GTK_SKIP_NO_DISPLAY
