/*
 * Splits the dropped text into lines and turns each local file URI into a path, decoding percent
 * escapes on the way. The outer loop finds the line ends and skips blank and comment lines; a line
 * that does not parse is passed over and the walk goes on with the next.
 */
#include "velmor/VelmorUI/UIWeb/VUIDropList.h"

#include <cstring>

namespace {

int32_t HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The prefix must be given in lower case, since only text is folded: "FILE:" matches "file:".
bool StartsWithNoCase(const char* text, int32_t length, const char* prefix) {
    const int32_t n = int32_t(std::strlen(prefix));
    if (length < n) return false;
    for (int32_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The path of one "file:" URI, or false when the line does not name a local file.
bool LineToPath(const char* line, int32_t length, VString& path) {
    if (!StartsWithNoCase(line, length, "file:")) return false;
    const char* at = line + 5;
    int32_t rest = length - 5;
    // "file:///p" and "file://localhost/p" carry an authority; "file:/p" has none.
    if (rest >= 2 && at[0] == '/' && at[1] == '/') {
        at += 2;
        rest -= 2;
        int32_t host = 0;
        while (host < rest && at[host] != '/') ++host;
        if (host != 0 && !(host == 9 && StartsWithNoCase(at, host, "localhost"))) return false;
        at += host;
        rest -= host;
    }
    if (rest < 1 || at[0] != '/') return false;
    // A query or fragment is not part of the file's name.
    int32_t end = 0;
    while (end < rest && at[end] != '?' && at[end] != '#') ++end;
    VString out;
    // Decoding never lengthens the text, so end bytes are enough; n counts what is really written.
    char* w = out.GetBufferSetLength(end);
    if (!w) return false;
    int32_t n = 0;
    for (int32_t i = 0; i < end; ++i) {
        char c = at[i];
        if (c == '%') {
            // Both digits must lie before end: "%20" gives 2 * 16 + 0 = 32, a space, while a final
            // "%2" gives -1 and refuses the line.
            const int32_t hi = i + 2 < end ? HexDigit(at[i + 1]) : -1;
            const int32_t lo = hi >= 0 ? HexDigit(at[i + 2]) : -1;
            if (lo < 0) return false;
            c = char(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return false;
        w[n++] = c;
    }
    out.ReleaseBuffer(n);
    path = static_cast<VString&&>(out);
    return true;
}

}  // namespace

bool VUIUriListToPaths(const char* text, int32_t length, VGrowArray<VString>& paths) {
    if (!text || length <= 0) return true;
    int32_t start = 0;
    while (start < length) {
        int32_t end = start;
        while (end < length && text[end] != '\n') ++end;
        int32_t lineEnd = end;
        if (lineEnd > start && text[lineEnd - 1] == '\r') --lineEnd;
        const char* line = text + start;
        const int32_t lineLength = lineEnd - start;
        VString path;
        if (lineLength > 0 && line[0] != '#' && LineToPath(line, lineLength, path)) {
            if (path.IsEmpty() || !paths.Push(path)) return false;
        }
        start = end + 1;
    }
    return true;
}
