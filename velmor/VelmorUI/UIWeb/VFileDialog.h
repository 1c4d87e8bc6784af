// VFileDialog: the desktop's modal file dialogs (open one or several files, save a file, choose a
// folder), taking and returning UTF-8 text. Each runs a GtkFileChooserDialog with gtk_dialog_run,
// a nested main loop, transient for the owner window. A cancelled dialog, or any failure (no
// display, nothing chosen), yields the empty text; callers treat that as cancelled.
//
// A filter is a run of UTF-8 parts, each ended by a zero byte, alternating display name and
// pattern list: "PDF (*.pdf)\0*.pdf\0All Files (*.*)\0*.*\0". Patterns are separated by ";" and
// match file names without regard to case; "*.*" matches every name. An empty filter gives one
// "All Files" entry matching "*.*".
//
// Scripted answers: for tests and for the bridge host program, the dialogs can be replaced by a
// queue of answers (a path, or a cancel). While scripted answers are on, every request is
// recorded and takes the oldest answer; an empty queue answers as cancelled. No dialog is shown.
//
// UI thread only.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VUIWindow;

// One entry of a parsed filter.
struct VFileDialogFilterEntry {
    VString name;      // display name
    VString patterns;  // pattern list, ";"-separated
};

// What a scripted dialog was asked.
struct VFileDialogRequest {
    int32_t kind = 0;     // VFileDialog::kOpenFile .. kPickFolder
    VString title;        // as given
    VString filter;       // as given (with its zero bytes)
    VString defaultName;  // SaveFile only
};

class VFileDialog {
public:
    static constexpr int32_t kOpenFile = 1;
    static constexpr int32_t kOpenFiles = 2;
    static constexpr int32_t kSaveFile = 3;
    static constexpr int32_t kPickFolder = 4;
    static constexpr int32_t kMaxFilterEntries = 32;

    VFileDialog() = delete;

    // One existing file.
    static VString OpenFile(VUIWindow* owner, const VString& title, const VString& filter);
    // One or more existing files: full paths joined by line feeds, in the dialog's order.
    static VString OpenFiles(VUIWindow* owner, const VString& title, const VString& filter);
    // A file to write: defaultName is pre-filled; overwriting an existing file asks first. No
    // extension is added to what the user typed. A defaultName with a folder ("/docs/a.pdf")
    // opens the dialog in that folder, when it exists, with its last component pre-filled.
    static VString SaveFile(VUIWindow* owner, const VString& title, const VString& filter,
                            const VString& defaultName);
    // An existing folder.
    static VString PickFolder(VUIWindow* owner, const VString& title);

    // Parses filter into at most capacity entries (at most kMaxFilterEntries); returns the count.
    // An empty filter gives "All Files" / "*.*"; a last display name without a pattern list is
    // dropped; a part without a terminating zero at the end counts as ended.
    static int32_t BuildFilter(const VString& filter, VFileDialogFilterEntry* out, int32_t capacity);
    // True when fileName (the last component, UTF-8) matches one of the ";"-separated patterns,
    // without regard to case. "*" matches any run, "?" one character; "*.*" matches every name.
    static bool MatchesPatterns(const VString& patterns, const char* fileName);

    // Scripted answers.
    static void SetScripted(bool on);
    static bool IsScripted();
    static void QueueScriptedAnswer(const VString& path);  // an empty path is a cancel
    static void QueueScriptedCancel();
    static void ClearScripted();  // forgets answers and requests
    static int32_t ScriptedRequestCount();
    // The request with that index (0 the oldest since ClearScripted); false when out of range.
    static bool ScriptedRequest(int32_t index, VFileDialogRequest* out);

    // Test hook: called with the GtkFileChooserDialog just before it runs.
    static void SetShowHookForTesting(void (*hook)(void* dialog, void* userData), void* userData);
};
