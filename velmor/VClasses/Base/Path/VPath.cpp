#include "Base/Path/VPath.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysEnv.h"
#include "Base/Platform/VSysFolders.h"

#include <cstring>

namespace {

constexpr int32_t kOverrideSize = 1024;
char g_appDataOverride[kOverrideSize];  // empty: no override

inline bool IsSep(char c) { return c == '/' || c == '\\'; }
inline bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

VString WithTrailingSeparator(const char* path) {
    if (!path || !*path) return VString();
    VString out(path);
    if (!IsSep(out.CharAt(out.Length() - 1))) out.AppendChar('/');
    return out;
}

// An XDG folder variable counts only when it holds an absolute path.
VString XdgFolder(const char* variable, const char* underHome) {
    const char* value = VGetEnv(variable);
    if (value && value[0] == '/') return WithTrailingSeparator(value);
    char home[4096];
    if (VSysHomeDir(home, sizeof home) <= 0) return VString();
    VString out = WithTrailingSeparator(home);
    out.AppendCStr(underHome);
    return out;
}

// Index of the last separator, or -1.
int32_t LastSeparator(const char* p, int32_t n) {
    for (int32_t i = n - 1; i >= 0; --i)
        if (IsSep(p[i])) return i;
    return -1;
}

// The extension's start inside p[0, n): the index of its '.', or -1.
int32_t ExtensionStart(const char* p, int32_t n) {
    for (int32_t i = n - 1; i >= 0; --i) {
        if (IsSep(p[i])) return -1;
        if (p[i] == '.') return (i == 0 || IsSep(p[i - 1])) ? -1 : i;
    }
    return -1;
}

struct Span {
    int32_t start;   // offset into the '/'-separated copy
    int32_t length;  // bytes
};

// A small growable array of spans: on the stack for ordinary paths, VMalloc above that.
class SpanList {
public:
    ~SpanList() {
        if (items_ != inline_) VFree(items_);
    }
    bool Push(Span s) {
        if (count_ == capacity_) {
            const int32_t grown = capacity_ * 2;
            auto* bigger = static_cast<Span*>(VMalloc(uint64_t(grown) * sizeof(Span)));
            if (!bigger) return false;
            std::memcpy(bigger, items_, size_t(count_) * sizeof(Span));
            if (items_ != inline_) VFree(items_);
            items_ = bigger;
            capacity_ = grown;
        }
        items_[count_++] = s;
        return true;
    }
    void Pop() { --count_; }
    int32_t Count() const { return count_; }
    const Span& operator[](int32_t i) const { return items_[i]; }
    const Span& Back() const { return items_[count_ - 1]; }

private:
    Span inline_[64];
    Span* items_ = inline_;
    int32_t count_ = 0;
    int32_t capacity_ = 64;
};

bool IsDotDot(const char* p, Span s) { return s.length == 2 && p[s.start] == '.' && p[s.start + 1] == '.'; }

}  // namespace

// --- Folders ---

bool VSetAppDataDirOverride(const char* path) {
    if (!path || !*path) {
        g_appDataOverride[0] = '\0';
        return true;
    }
    const size_t n = std::strlen(path);
    if (n >= size_t(kOverrideSize)) return false;
    std::memcpy(g_appDataOverride, path, n + 1);
    return true;
}

VString VGetAppDataDir() {
    if (g_appDataOverride[0]) return VString(g_appDataOverride);
    return XdgFolder("XDG_CONFIG_HOME", ".config/");
}

VString VGetLocalAppDataDir() {
    if (g_appDataOverride[0]) return VString(g_appDataOverride);
    return XdgFolder("XDG_DATA_HOME", ".local/share/");
}

VString VGetExeDir() {
    char path[4096];
    const int32_t n = VSysExecutablePath(path, sizeof path);
    const int32_t last = n > 0 ? LastSeparator(path, n) : -1;
    if (last < 0) return VString();
    return VString(path, last + 1);
}

VString VGetTempDir() {
    const char* tmp = VGetEnv("TMPDIR");
    return WithTrailingSeparator(tmp && *tmp ? tmp : "/tmp");
}

// --- Textual operations ---

VString VPathFileName(const VString& path) {
    const int32_t last = LastSeparator(path.Data(), path.Length());
    return last < 0 ? path : path.SubstrFrom(last + 1);
}

VString VPathDirName(const VString& path) {
    const int32_t last = LastSeparator(path.Data(), path.Length());
    return last < 0 ? VString() : path.Left(last + 1);
}

VString VPathExtension(const VString& path) {
    const int32_t dot = ExtensionStart(path.Data(), path.Length());
    return dot < 0 ? VString() : path.SubstrFrom(dot);
}

VString VPathStem(const VString& path) {
    VString name = VPathFileName(path);
    const int32_t dot = ExtensionStart(name.Data(), name.Length());
    return dot < 0 ? name : name.Left(dot);
}

VString VPathJoin(const VString& base, const VString& name) {
    if (name.IsEmpty()) return base;
    const char* n = name.Data();
    const bool absolute =
        IsSep(n[0]) || (name.Length() > 2 && IsAsciiLetter(n[0]) && n[1] == ':' && IsSep(n[2]));
    if (absolute || base.IsEmpty()) return name;
    VString out(base);
    if (!IsSep(base.CharAt(base.Length() - 1))) out.AppendChar('/');
    out.Append(name);
    if (out.Length() != base.Length() + name.Length() + (IsSep(base.CharAt(base.Length() - 1)) ? 0 : 1))
        return VString();  // an append that could not allocate
    return out;
}

VString VPathNormalize(const VString& path) {
    const int32_t n = path.Length();
    if (n <= 0) return VString();
    const char* given = path.Data();

    // Work on a copy whose separators are all '/'.
    char stackCopy[256];
    char* copy = n < int32_t(sizeof stackCopy) ? stackCopy : static_cast<char*>(VMalloc(uint64_t(n) + 1));
    if (!copy) return VString();
    for (int32_t i = 0; i < n; ++i) copy[i] = given[i] == '\\' ? '/' : given[i];
    copy[n] = '\0';

    char rootText[8];
    int32_t rootLength = 0;
    int32_t start = 0;      // where the components begin
    int32_t protect = 0;    // leading components ".." never removes
    bool absolute = false;  // ".." above the root is dropped rather than kept
    bool relative = false;  // relative or drive-relative: an empty result is "."
    char sep = '/';

    if (n >= 4 && given[0] == '\\' && given[1] == '\\' && given[2] == '?' && given[3] == '\\') {
        sep = '\\';
        absolute = true;
        std::memcpy(rootText, "\\\\?\\", 4);
        rootLength = 4;
        start = 4;
        if (n >= 6 && IsAsciiLetter(given[4]) && given[5] == ':') {
            rootText[4] = given[4];
            rootText[5] = ':';
            rootText[6] = '\\';
            rootLength = 7;
            start = 6;
            if (start < n && IsSep(given[start])) ++start;
        } else if (n >= 8 && FoldAscii(given[4]) == 'u' && FoldAscii(given[5]) == 'n' &&
                   FoldAscii(given[6]) == 'c' && IsSep(given[7])) {
            protect = 3;
        } else {
            protect = 1;
        }
    } else if (n >= 2 && IsSep(given[0]) && IsSep(given[1]) && (n == 2 || !IsSep(given[2]))) {
        rootText[0] = rootText[1] = '/';
        rootLength = 2;
        start = 2;
        protect = 2;
        absolute = true;
    } else if (n >= 2 && IsAsciiLetter(given[0]) && given[1] == ':') {
        rootText[0] = given[0];
        rootText[1] = ':';
        rootLength = 2;
        start = 2;
        if (n >= 3 && IsSep(given[2])) {
            rootText[2] = '/';
            rootLength = 3;
            start = 3;
            absolute = true;
        } else {
            relative = true;
        }
    } else if (IsSep(given[0])) {
        rootText[0] = '/';
        rootLength = 1;
        start = 1;
        absolute = true;
    } else {
        relative = true;
    }

    SpanList kept;
    bool ok = true;
    for (int32_t i = start; i < n && ok;) {
        while (i < n && copy[i] == '/') ++i;
        if (i >= n) break;
        const int32_t begin = i;
        while (i < n && copy[i] != '/') ++i;
        const Span component{begin, i - begin};
        if (component.length == 1 && copy[begin] == '.') continue;
        if (IsDotDot(copy, component)) {
            if (kept.Count() > protect && !IsDotDot(copy, kept.Back())) {
                kept.Pop();
                continue;
            }
            if (absolute) continue;
        }
        ok = kept.Push(component);
    }

    VString out;
    if (ok) {
        out.AppendBytes(rootText, rootLength);
        for (int32_t k = 0; k < kept.Count(); ++k) {
            if (k > 0) out.AppendChar(sep);
            out.AppendBytes(copy + kept[k].start, kept[k].length);
        }
        bool afterRoot = kept.Count() > 0;
        if (relative && kept.Count() == 0) {
            out.AppendChar('.');
            afterRoot = true;
        }
        if (afterRoot && n >= 2 && IsSep(given[n - 1])) out.AppendChar(sep);
    }
    if (copy != stackCopy) VFree(copy);
    return out;
}

bool VIsReservedDeviceName(const char* component, int32_t length) {
    if (!component || length <= 0) return false;
    int32_t end = 0;
    while (end < length && component[end] != '.') ++end;
    while (end > 0 && component[end - 1] == ' ') --end;
    char base[5];
    if (end != 3 && end != 4) return false;
    for (int32_t i = 0; i < end; ++i) base[i] = FoldAscii(component[i]);
    if (end == 3) {
        return std::memcmp(base, "con", 3) == 0 || std::memcmp(base, "prn", 3) == 0 ||
               std::memcmp(base, "aux", 3) == 0 || std::memcmp(base, "nul", 3) == 0;
    }
    return (std::memcmp(base, "com", 3) == 0 || std::memcmp(base, "lpt", 3) == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

bool VCheckPathComponents(const char* text, int32_t length, bool allowDotDot) {
    if (!text || length < 0) return false;
    for (int32_t i = 0; i < length;) {
        while (i < length && IsSep(text[i])) ++i;
        if (i >= length) break;
        const int32_t begin = i;
        while (i < length && !IsSep(text[i])) ++i;
        const int32_t len = i - begin;
        const char* c = text + begin;
        if (len == 1 && c[0] == '.') continue;
        if (allowDotDot && len == 2 && c[0] == '.' && c[1] == '.') continue;
        if (c[len - 1] == '.' || c[len - 1] == ' ') return false;
        if (VIsReservedDeviceName(c, len)) return false;
    }
    return true;
}

bool VIsSafeRelativePath(const VString& path) {
    const int32_t n = path.Length();
    const char* p = path.Data();
    if (n <= 0) return false;
    for (int32_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || std::strchr("\"*:<>?|", c)) return false;
    }
    if (IsSep(p[0])) return false;
    if (!VCheckPathComponents(p, n, true)) return false;
    VString normal = VPathNormalize(path);
    const char* q = normal.Data();
    const int32_t m = normal.Length();
    if (m == 0 || IsSep(q[0])) return false;
    if (m == 2 && q[0] == '.' && q[1] == '.') return false;
    if (m >= 3 && q[0] == '.' && q[1] == '.' && IsSep(q[2])) return false;
    if (m >= 2 && IsAsciiLetter(q[0]) && q[1] == ':') return false;
    return VCheckPathComponents(q, m, false);
}
