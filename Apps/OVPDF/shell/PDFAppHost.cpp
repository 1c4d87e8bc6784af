/*
 * Turns the reader's outward requests into checked desktop calls and works out how the program
 * starts. Inverse search has two builders that scan the template for the same placeholders: one
 * yields a display string, the other the argument vector that LaunchInverseSearchProcess starts.
 * The navigation filter cancels foreign addresses and passes web ones to its host object, while
 * the URL and reveal functions refuse unsuitable input before calling the desktop. Option parsing
 * and window sizing depend on their arguments alone. No state is shared between the functions, so
 * they need no order of calls.
 */
#include "Apps/OVPDF/shell/PDFAppHost.h"

#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/shell/PDFBridge.h"
#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysFileLock.h"
#include "velmor/VelmorUI/UIWeb/VDesktop.h"

namespace {

constexpr int32_t kMinCommandCapacity = 64;
constexpr int32_t kMaxInverseSearchArguments = 64;

// A path the command can carry: no double quote (it would end the quoting) and no control byte.
bool IsCommandSafePath(const VString& path) {
    // The cast to uint8_t matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise
    // be negative, compare below 0x20 and make every non-ASCII path fail.
    for (int32_t i = 0; i < path.Length(); ++i) {
        const auto c = static_cast<uint8_t>(path.Data()[i]);
        if (c == '"' || c < 0x20) return false;
    }
    return true;
}

VString LineText(int32_t line) { return VString::FromInt(line < 1 ? 1 : line); }

bool IsFilePlaceholder(char c) { return c == 'f' || c == 'F'; }
bool IsLinePlaceholder(char c) { return c == 'l' || c == 'L' || c == 'p' || c == 'P'; }

bool StartsWith(const VString& text, const char* prefix) {
    int32_t i = 0;
    for (; prefix[i]; ++i)
        if (text.CharAt(i) != prefix[i]) return false;
    return text.Length() >= i;
}

}  // namespace

bool BuildInverseSearchCommand(const VString& commandTemplate, const VString& filePath, int32_t line,
                               VString* out, int32_t capacity) {
    if (commandTemplate.IsEmpty() || filePath.IsEmpty() || !out || capacity < kMinCommandCapacity)
        return false;
    if (!IsCommandSafePath(filePath)) return false;
    const VString lineText = LineText(line);
    VString command;
    bool sawFile = false;
    const char* t = commandTemplate.Data();
    const int32_t n = commandTemplate.Length();
    for (int32_t i = 0; i < n; ++i) {
        if (t[i] == '%' && i + 1 < n && IsFilePlaceholder(t[i + 1])) {
            const bool quoted = i > 0 && t[i - 1] == '"';
            if (!quoted) command.AppendChar('"');
            command.Append(filePath);
            if (!quoted) command.AppendChar('"');
            sawFile = true;
            ++i;
        } else if (t[i] == '%' && i + 1 < n && IsLinePlaceholder(t[i + 1])) {
            command.Append(lineText);
            ++i;
        } else {
            command.AppendChar(t[i]);
        }
    }
    if (!sawFile) {
        command.AppendCStr(" \"");
        command.Append(filePath);
        command.AppendChar('"');
    }
    // One byte of capacity is kept for a terminator, so with capacity 64 a command of 63 bytes
    // passes and one of 64 fails. The caller's string is written only after this test.
    if (command.Length() > capacity - 1) return false;
    *out = command;
    return true;
}

int32_t BuildInverseSearchArgv(const VString& commandTemplate, const VString& filePath, int32_t line,
                               VString* argv, int32_t capacity) {
    if (commandTemplate.IsEmpty() || filePath.IsEmpty() || !argv || capacity < 2) return -1;
    if (!IsCommandSafePath(filePath)) return -1;
    // One slot stays free for the appended path.
    const int32_t count = VDesktopSplitCommandLine(commandTemplate.Data(), argv, capacity - 1);
    if (count < 1) return -1;
    const VString lineText = LineText(line);
    bool sawFile = false;
    for (int32_t a = 0; a < count; ++a) {
        const VString word = argv[a];
        const char* t = word.Data();
        const int32_t n = word.Length();
        VString out;
        for (int32_t i = 0; i < n; ++i) {
            if (t[i] == '%' && i + 1 < n && IsFilePlaceholder(t[i + 1])) {
                out.Append(filePath);
                sawFile = true;
                ++i;
            } else if (t[i] == '%' && i + 1 < n && IsLinePlaceholder(t[i + 1])) {
                out.Append(lineText);
                ++i;
            } else {
                out.AppendChar(t[i]);
            }
        }
        argv[a] = out;
    }
    // An empty program name (a template of "''") starts nothing.
    if (argv[0].IsEmpty()) return -1;
    if (sawFile) return count;
    argv[count] = filePath;
    return count + 1;
}

bool LaunchInverseSearchProcess(const VString& commandTemplate, const VString& filePath, int32_t line,
                                VDesktopExitCallback onExit, void* userData) {
    VString argv[kMaxInverseSearchArguments];
    const int32_t count =
        BuildInverseSearchArgv(commandTemplate, filePath, line, argv, kMaxInverseSearchArguments);
    // The builder's -1 ends here, so a refused template or path starts no process and onExit is
    // not handed on.
    if (count < 1) return false;
    return VDesktopSpawnDetached(argv, count, onExit, userData, nullptr);
}

bool OpenExternalUrlOnDesktop(const VString& url) {
    if (!StartsWith(url, "https://") && !StartsWith(url, "http://") && !StartsWith(url, "mailto:"))
        return false;
    return VDesktopOpenUri(url.Data());
}

bool RevealPathOnDesktop(const VString& path) {
    if (path.IsEmpty() || PDFStore::IsUnsafeRemoteOrDevicePath(path)) return false;
    char* full = VSysRealPath(path.Data());
    if (!full) return false;
    // The result is kept in a variable because the resolved path must outlive the call and still
    // be freed on both outcomes.
    const bool ok = VDesktopRevealFile(full);
    VFree(full);
    return ok;
}

bool PDFNavigationFilter(const char* url, void* userData) {
    // A null url becomes the empty text, which matches none of the kept addresses and is therefore
    // cancelled.
    const VString address(url ? url : "");
    // The page's own origin (exactly "velmor://app") and the empty document stay.
    const char after = address.CharAt(12);
    if (StartsWith(address, "velmor://app") &&
        (after == '\0' || after == '/' || after == '?' || after == '#'))
        return false;
    if (address == "about:blank" || StartsWith(address, "about:blank#")) return false;
    PDFAppHost* host = static_cast<PDFAppHost*>(userData);
    if (host &&
        (StartsWith(address, "https://") || StartsWith(address, "http://") || StartsWith(address, "mailto:")))
        host->OpenExternalUrl(address);
    return true;
}

PDFAppOptions ParsePDFAppOptions(int argc, const char* const* argv) {
    PDFAppOptions options;
    // A null argv ends the loop at once and yields the defaults. Unknown options and further file
    // names are skipped without an error.
    for (int i = 1; i < argc && argv; ++i) {
        const VString arg(argv[i] ? argv[i] : "");
        if (arg == "--devtools") {
            options.devtools = true;
        } else if (arg == "--automation") {
            options.automation = true;
        } else if (arg == "--shot") {
            // The next argument is the file whatever it begins with.
            if (i + 1 < argc) options.shotPath = argv[++i] ? argv[i] : "";
            else options.shotPath = "ovpdf.png";
            // An empty name would read as "no screenshot mode", so it is replaced by the default
            // file.
            if (options.shotPath.IsEmpty()) options.shotPath = "ovpdf.png";
        } else if (arg == "--selftest") {
            options.selftest = true;
            options.selftestReport = "ovpdf_selftest.txt";
            // Unlike "--shot", this takes the next argument only if it does not begin with '-'.
            // Returning at once means that later arguments are not read.
            if (i + 1 < argc && argv[i + 1] && argv[i + 1][0] != '-') options.selftestReport = argv[++i];
            return options;
        } else if (StartsWith(arg, "--selftest=")) {
            options.selftest = true;
            options.selftestReport = arg.SubstrFrom(11);
            return options;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        } else if (!arg.IsEmpty() && arg.CharAt(0) != '-' && options.openPath.IsEmpty()) {
            options.openPath = arg;
        }
    }
    return options;
}

const char* PDFAppUsage() {
    return "Usage: ovpdf [OPTION]... [FILE]\n"
           "Opens FILE (PDF, e-book, comic, XPS, image, Markdown or text) in the reader window;\n"
           "with a reader already running, FILE opens there.\n"
           "\n"
           "  -h, --help           print this help and exit\n"
           "      --shot FILE.png  draw the window once into FILE.png and exit\n"
           "      --selftest[=REPORT]\n"
           "                       run the built-in checks without a window; the exit code\n"
           "                       is the number of failed checks\n"
           "      --devtools       allow the web inspector\n"
           "      --automation     accept a WebKitWebDriver session\n";
}

void PDFStartWindowSize(int32_t savedWidth, int32_t savedHeight, int32_t* width, int32_t* height) {
    // Each side is judged alone: a saved 700 x 900 starts as 1200 x 900.
    if (width) *width = savedWidth >= 780 && savedWidth <= 3840 ? savedWidth : 1200;
    if (height) *height = savedHeight >= 500 && savedHeight <= 2160 ? savedHeight : 780;
}

// Both sides must fit, and the limits are wider than those PDFStartWindowSize accepts: 700 x 450
// may be saved, yet the next start falls back to 1200 x 780.
bool PDFIsSavableWindowSize(int32_t width, int32_t height) {
    return width >= 640 && width <= 7680 && height >= 420 && height <= 4320;
}
