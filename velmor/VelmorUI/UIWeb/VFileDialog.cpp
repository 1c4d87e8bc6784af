// The desktop's file dialogs on GTK 3 and their scripted stand-in; see VFileDialog.h.
#include "velmor/VelmorUI/UIWeb/VFileDialog.h"

#include "Base/Memory/VMemory.h"
#include "Base/Path/VPath.h"
#include "Base/Thread/VMutex.h"
#include "velmor/VelmorUI/UIWeb/VUIWindow.h"

#include <gtk/gtk.h>

namespace {

// Scripted answers and the requests they served: two small rings.
constexpr int32_t kScriptSlots = 64;
// Guards the scripted flag and both rings below, but not the show hook.
VMutex g_scriptLock;
bool g_scripted = false;
// Answers waiting to be used, oldest at g_answerFirst; an empty string stands for a cancelled
// dialog.
VString g_answers[kScriptSlots];
int32_t g_answerFirst = 0;
int32_t g_answerCount = 0;
// The latest requests, kept for inspection after they were served; when full, the oldest gives
// way.
VFileDialogRequest g_requests[kScriptSlots];
int32_t g_requestFirst = 0;
int32_t g_requestCount = 0;

// Called with the dialog widget just before it runs; null means no hook.
void (*g_showHook)(void*, void*) = nullptr;
void* g_showHookData = nullptr;

// Records the request and takes the oldest answer; false when scripted answers are off.
bool TakeScriptedAnswer(int32_t kind, const VString& title, const VString& filter, const VString& defaultName,
                        VString* answer) {
    VLockGuard guard(g_scriptLock);
    if (!g_scripted) return false;
    // In a full ring this is the oldest slot: with first 5 and count 64, (5 + 64) % 64 is 5, so
    // that request is overwritten and first moves on to 6.
    const int32_t slot = (g_requestFirst + g_requestCount) % kScriptSlots;
    if (g_requestCount == kScriptSlots) g_requestFirst = (g_requestFirst + 1) % kScriptSlots;
    else ++g_requestCount;
    g_requests[slot].kind = kind;
    g_requests[slot].title = title;
    g_requests[slot].filter = filter;
    g_requests[slot].defaultName = defaultName;
    answer->Clear();
    // With no answer queued the cleared string stays, so the caller sees a cancel instead of a
    // real dialog.
    if (g_answerCount > 0) {
        *answer = g_answers[g_answerFirst];
        g_answers[g_answerFirst].Clear();
        g_answerFirst = (g_answerFirst + 1) % kScriptSlots;
        --g_answerCount;
    }
    return true;
}

// Length of the UTF-8 sequence that starts with lead (1 for stray bytes).
int32_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    // Bytes from 0xF8 up also come through here and count as single bytes.
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Glob match of already folded texts: "*" any run, "?" one character. Iterative, with one
// backtrack point, so its time is bounded by the product of the lengths.
bool GlobMatch(const char* pattern, int32_t patternLength, const char* name, int32_t nameLength) {
    // starP is the last "*" seen and starN the place in the name where its run currently ends. For
    // "*.png" and "a.b.png", the first dot matches but "b" is not "p", so the run grows until it
    // covers "a.b" and the rest fits.
    int32_t p = 0, n = 0, starP = -1, starN = 0;
    while (n < nameLength) {
        if (p < patternLength && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < patternLength && pattern[p] == '?') {
            ++p;
            const int32_t step = SequenceLength((unsigned char)name[n]);
            // A sequence cut off by the end of the name counts as one character, which keeps n
            // within nameLength.
            n = step <= nameLength - n ? n + step : nameLength;
        } else if (p < patternLength && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (starP >= 0) {
            // Gives the last "*" one more byte and retries what follows it. Earlier stars need no
            // second try, since the last one can take up anything they could.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < patternLength && pattern[p] == '*') ++p;
    // The name is used up, so the pattern matches only if nothing but stars was left.
    return p == patternLength;
}

// Case folding: Unicode folding for valid UTF-8, ASCII folding otherwise.
VString Fold(const char* text, int32_t length) {
    // g_utf8_casefold needs valid UTF-8. Folding can change the length, as "ß" becomes "ss", so
    // callers must measure the folded string and not the source.
    if (g_utf8_validate(text, length, nullptr)) {
        gchar* folded = g_utf8_casefold(text, length);
        VString out(folded);
        g_free(folded);
        return out;
    }
    VString out(text, length);
    out.MakeLower();
    return out;
}

// GTK calls this for each candidate file, with the pattern list from AddFilters as data. Without a
// display name it falls back to the last part of the file name; with neither, the file does not
// match.
gboolean CustomFilter(const GtkFileFilterInfo* info, gpointer data) {
    const auto* patterns = static_cast<const VString*>(data);
    const char* name = info->display_name;
    gchar* base = nullptr;
    if (!name && info->filename) name = base = g_path_get_basename(info->filename);
    const bool match = name && VFileDialog::MatchesPatterns(*patterns, name);
    g_free(base);
    return match;
}

// Runs when GTK drops the filter, and pairs with the VNew in AddFilters.
void FreeCustomFilter(gpointer data) { VDelete(static_cast<VString*>(data)); }

void AddFilters(GtkFileChooser* chooser, const VString& filter) {
    VFileDialogFilterEntry entries[VFileDialog::kMaxFilterEntries];
    const int32_t count = VFileDialog::BuildFilter(filter, entries, VFileDialog::kMaxFilterEntries);
    for (int32_t i = 0; i < count; ++i) {
        // Each filter gets its own heap copy, because entries is gone by the time the dialog asks
        // for matches.
        auto* patterns = VNew<VString>(entries[i].patterns);
        if (!patterns) continue;
        GtkFileFilter* gtkFilter = gtk_file_filter_new();
        const char* name = entries[i].name.Data();
        // GTK takes labels in UTF-8 only, so an invalid name is shown as "?" while its patterns
        // still apply.
        gtk_file_filter_set_name(gtkFilter, g_utf8_validate(name, -1, nullptr) ? name : "?");
        gtk_file_filter_add_custom(gtkFilter, GTK_FILE_FILTER_DISPLAY_NAME, CustomFilter, patterns,
                                   FreeCustomFilter);
        gtk_file_chooser_add_filter(chooser, gtkFilter);  // takes the floating reference
    }
}

// A file name from GTK as UTF-8; empty when it does not convert.
VString FileNameToUtf8(const char* fileName) {
    if (!fileName) return VString();
    gchar* utf8 = g_filename_to_utf8(fileName, -1, nullptr, nullptr, nullptr);
    if (!utf8) return VString();
    VString out(utf8);
    g_free(utf8);
    return out;
}

// The common path of all four dialogs. It blocks in gtk_dialog_run, which keeps the main loop
// turning, so other callbacks can run before it returns. An empty result covers a cancel as well
// as every failure.
VString RunChooser(int32_t kind, VUIWindow* owner, const VString& title, const VString& filter,
                   const VString& defaultName) {
    VString answer;
    // Comes before GTK is touched, so scripted runs need no display.
    if (TakeScriptedAnswer(kind, title, filter, defaultName, &answer)) return answer;
    if (!gtk_init_check(nullptr, nullptr)) return VString();

    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    if (kind == VFileDialog::kSaveFile) {
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
        accept = "_Save";
    } else if (kind == VFileDialog::kPickFolder) {
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        accept = "_Select";
    }
    void* native = owner ? owner->GetHwnd() : nullptr;
    // Without a usable window the dialog simply has no parent.
    GtkWindow* parent = native && GTK_IS_WINDOW(native) ? GTK_WINDOW(native) : nullptr;
    const char* titleText =
        !title.IsEmpty() && g_utf8_validate(title.Data(), title.Length(), nullptr) ? title.Data() : nullptr;
    // Pairs of button label and response, ended by the null pointer.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(titleText, parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    accept, GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog) return VString();
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Keeps the choice to files that have a local path, since the results are read as file names
    // and not as URIs.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (kind == VFileDialog::kOpenFiles) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (kind == VFileDialog::kSaveFile) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!defaultName.IsEmpty() && g_utf8_validate(defaultName.Data(), defaultName.Length(), nullptr)) {
            const VString folder = VPathDirName(defaultName);
            if (!folder.IsEmpty()) {
                // The folder goes to GTK in the file name encoding, which need not be UTF-8,
                // whereas the suggested name below is passed as UTF-8. A folder that does not
                // exist is skipped and the name is still suggested.
                gchar* local = g_filename_from_utf8(folder.Data(), -1, nullptr, nullptr, nullptr);
                if (local && g_file_test(local, G_FILE_TEST_IS_DIR))
                    gtk_file_chooser_set_current_folder(chooser, local);
                g_free(local);
            }
            gtk_file_chooser_set_current_name(chooser, VPathFileName(defaultName).Data());
        }
    }
    if (kind != VFileDialog::kPickFolder) AddFilters(chooser, filter);
    // Last chance to reach the dialog before the call below blocks.
    if (g_showHook) g_showHook(dialog, g_showHookData);

    VString result;
    // Cancel and closing the window give other responses and leave the result empty.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (kind == VFileDialog::kOpenFiles) {
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            bool ok = files != nullptr;
            for (GSList* item = files; item; item = item->next) {
                const VString path = FileNameToUtf8(static_cast<const char*>(item->data));
                // One name that does not convert voids the whole selection, so the caller never
                // gets a list with files silently missing.
                if (path.IsEmpty()) ok = false;
                // Paths are joined by line feeds with none at the end: two files give
                // "/tmp/a\n/tmp/b".
                if (!result.IsEmpty()) result.AppendChar('\n');
                result.Append(path);
            }
            g_slist_free_full(files, g_free);
            if (!ok) result.Clear();
        } else {
            gchar* name = gtk_file_chooser_get_filename(chooser);
            result = FileNameToUtf8(name);
            g_free(name);
        }
    }
    // gtk_dialog_run leaves the dialog in existence, so it is destroyed here whatever the response
    // was.
    gtk_widget_destroy(dialog);
    return result;
}

}  // namespace

VString VFileDialog::OpenFile(VUIWindow* owner, const VString& title, const VString& filter) {
    return RunChooser(kOpenFile, owner, title, filter, VString());
}

VString VFileDialog::OpenFiles(VUIWindow* owner, const VString& title, const VString& filter) {
    return RunChooser(kOpenFiles, owner, title, filter, VString());
}

VString VFileDialog::SaveFile(VUIWindow* owner, const VString& title, const VString& filter,
                              const VString& defaultName) {
    return RunChooser(kSaveFile, owner, title, filter, defaultName);
}

VString VFileDialog::PickFolder(VUIWindow* owner, const VString& title) {
    return RunChooser(kPickFolder, owner, title, VString(), VString());
}

// Reads alternating names and pattern lists: "Images", a zero byte, "*.png;*.jpg" gives one entry.
// The last part needs no zero byte, as the length ends it too. Returns the number of entries
// written.
int32_t VFileDialog::BuildFilter(const VString& filter, VFileDialogFilterEntry* out, int32_t capacity) {
    if (!out || capacity <= 0) return 0;
    if (capacity > kMaxFilterEntries) capacity = kMaxFilterEntries;
    if (filter.IsEmpty()) {
        out[0].name = "All Files";
        out[0].patterns = "*.*";
        return 1;
    }
    // Parts end at zero bytes; like the double zero of the classic form, an empty part ends the
    // list, and a name left without its pattern list is dropped.
    const char* bytes = filter.Data();
    const int32_t length = filter.Length();
    int32_t count = 0, start = 0;
    VString name;
    bool haveName = false;
    while (start < length && count < capacity) {
        int32_t end = start;
        while (end < length && bytes[end] != '\0') ++end;
        if (end == start) break;
        VString part(bytes + start, end - start);
        // haveName tells which half of a pair comes next: false for a name, true for its patterns.
        if (!haveName) {
            name = part;
            haveName = true;
        } else {
            out[count].name = name;
            out[count].patterns = part;
            ++count;
            haveName = false;
        }
        start = end + 1;
    }
    return count;
}

// Tries the patterns between semicolons in turn, ignoring case and surrounding blanks: "*.png;
// *.JPG" accepts "a.jpg" through its second pattern. A list without any pattern matches nothing.
bool VFileDialog::MatchesPatterns(const VString& patterns, const char* fileName) {
    if (!fileName) return false;
    const VString name = Fold(fileName, int32_t(VCStrLen(fileName)));
    const char* text = patterns.Data();
    const int32_t length = patterns.Length();
    int32_t start = 0;
    // start can equal length after a trailing semicolon or for an empty list; that last part is
    // empty and is skipped.
    while (start <= length) {
        int32_t end = start;
        while (end < length && text[end] != ';') ++end;
        int32_t first = start, last = end;
        while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
        while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
        if (last > first) {
            const VString pattern = Fold(text + first, last - first);
            // "*.*" names every file, also those without a dot, as on the classic desktop.
            if (pattern == "*.*" || pattern == "*") return true;
            if (GlobMatch(pattern.Data(), pattern.Length(), name.Data(), name.Length())) return true;
        }
        start = end + 1;
    }
    return false;
}

// Switching off keeps queued answers and recorded requests; ClearScripted removes those.
void VFileDialog::SetScripted(bool on) {
    VLockGuard guard(g_scriptLock);
    g_scripted = on;
}

bool VFileDialog::IsScripted() {
    VLockGuard guard(g_scriptLock);
    return g_scripted;
}

void VFileDialog::QueueScriptedAnswer(const VString& path) {
    VLockGuard guard(g_scriptLock);
    // A full queue drops the new answer, unlike the request ring, which drops its oldest entry.
    if (g_answerCount == kScriptSlots) return;
    g_answers[(g_answerFirst + g_answerCount) % kScriptSlots] = path;
    ++g_answerCount;
}

// A cancelled dialog returns an empty string, so an empty answer looks the same to the caller.
void VFileDialog::QueueScriptedCancel() { QueueScriptedAnswer(VString()); }

// Empties both rings but leaves the scripted mode and the show hook as they are.
void VFileDialog::ClearScripted() {
    VLockGuard guard(g_scriptLock);
    for (VString& answer : g_answers) answer.Clear();
    for (VFileDialogRequest& request : g_requests) request = VFileDialogRequest();
    g_answerFirst = g_answerCount = 0;
    g_requestFirst = g_requestCount = 0;
}

int32_t VFileDialog::ScriptedRequestCount() {
    VLockGuard guard(g_scriptLock);
    // Stays at 64 once the ring is full, however many requests were served.
    return g_requestCount;
}

// Index 0 is the oldest request still kept: after 70 requests it is the seventh. On false, out is
// left untouched.
bool VFileDialog::ScriptedRequest(int32_t index, VFileDialogRequest* out) {
    VLockGuard guard(g_scriptLock);
    if (!out || index < 0 || index >= g_requestCount) return false;
    *out = g_requests[(g_requestFirst + index) % kScriptSlots];
    return true;
}

// The hook stays set until replaced, so userData must live as long; passing null removes it.
void VFileDialog::SetShowHookForTesting(void (*hook)(void* dialog, void* userData), void* userData) {
    g_showHook = hook;
    g_showHookData = userData;
}
