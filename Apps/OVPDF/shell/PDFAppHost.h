// What the program's host object does for the bridge besides the window: the inverse-search
// command and its launch, opening web addresses and revealing files. The main program's
// PDFAppHost and the test hosts call these.
#pragma once

#include "Base/String/VString.h"
#include "velmor/VelmorUI/UIWeb/VDesktop.h"

#include <cstdint>

// The inverse-search command line for people and logs: template with %f/%F replaced by the path
// (in double quotes unless the template quotes it already), %l/%L/%p/%P by the line (at least 1),
// other percent signs kept; without a file placeholder the quoted path is appended after a
// blank. Fails for an empty template or file, capacity below 64, a path holding a double quote
// or a control byte, or a result longer than capacity - 1 bytes.
bool BuildInverseSearchCommand(const VString& commandTemplate, const VString& filePath, int32_t line,
                               VString* out, int32_t capacity);

// The argument vector that is actually started: the template split into words without any
// expansion (VDesktopSplitCommandLine), then the placeholders replaced inside each word, so the
// path is always exactly one argument (appended as the last one when the template has no file
// placeholder). The same refusals as BuildInverseSearchCommand. The number of arguments (at most
// capacity), or -1.
int32_t BuildInverseSearchArgv(const VString& commandTemplate, const VString& filePath, int32_t line,
                               VString* argv, int32_t capacity);

// Starts the inverse-search editor detached (no shell, standard streams on /dev/null, a session of
// its own). True when the process started; onExit (may be null) runs on the UI thread's main
// context once the editor has ended and been reaped.
bool LaunchInverseSearchProcess(const VString& commandTemplate, const VString& filePath, int32_t line,
                                VDesktopExitCallback onExit = nullptr, void* userData = nullptr);

// Opens url in the desktop's handler when it begins with "https://", "http://" or "mailto:"
// (case-sensitive); anything else is ignored. True when a handler was started.
bool OpenExternalUrlOnDesktop(const VString& url);

// Shows path in the file manager when it is not empty, passes the store's path test and exists.
bool RevealPathOnDesktop(const VString& path);

class PDFAppHost;

// The web shell's navigation filter for the reader's page (user data: the PDFAppHost, may be
// null). The page has no native title bar and could not call back from another document, so
// every main-frame navigation away from "velmor://app" (and "about:blank") is cancelled; http,
// https and mailto addresses go to the host's OpenExternalUrl instead, anything else is dropped.
// True cancels.
bool PDFNavigationFilter(const char* url, void* userData);

// The command line of the program, read left to right.
struct PDFAppOptions {
    VString openPath;         // the first argument not beginning with "-"
    VString shotPath;         // "--shot" file; non-empty means screenshot mode
    bool devtools = false;    // "--devtools"
    bool automation = false;  // "--automation": the browser accepts WebKitWebDriver
    bool selftest = false;    // "--selftest" or "--selftest=..."
    VString selftestReport;   // its report file ("" writes none)
    bool help = false;        // "--help" or "-h": print PDFAppUsage() and exit 0, no window
};
PDFAppOptions ParsePDFAppOptions(int argc, const char* const* argv);
// The command line's usage text, printed by --help.
const char* PDFAppUsage();

// The window size to start with: the saved size when 780..3840 x 500..2160, else 1200 x 780.
void PDFStartWindowSize(int32_t savedWidth, int32_t savedHeight, int32_t* width, int32_t* height);
// Whether a size measured at exit may be saved: 640..7680 x 420..4320.
bool PDFIsSavableWindowSize(int32_t width, int32_t height);
