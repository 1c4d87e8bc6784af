#include "velmor/VelmorUI/UIWeb/VFontFamilies.h"

#include "Base/Container/VGrowArray.h"
#include "Base/Thread/VMutex.h"

#include <fontconfig/fontconfig.h>

#include <cstring>

namespace {

// The generic family keywords of CSS Fonts Level 4; unquoted, they name no installed font.
constexpr const char* kGenericFamilies[] = {
    "serif",         "sans-serif",   "monospace",  "cursive", "fantasy", "system-ui", "ui-serif",
    "ui-sans-serif", "ui-monospace", "ui-rounded", "math",    "emoji",   "fangsong",
};

bool IsGeneric(const VString& name) {
    for (const char* generic : kGenericFamilies)
        if (name.CompareNoCase(generic) == 0) return true;
    return false;
}

struct Entry {
    const char* start;  // the entry as written, blanks around it left out
    int32_t length;     // its length in bytes
    VString name;       // the family name, quotes removed
    bool generic;       // an unquoted generic keyword
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Splits the list into entries; false for an unclosed quote or an empty entry.
bool SplitList(const char* text, int32_t length, VGrowArray<Entry>& entries) {
    int32_t at = 0;
    for (;;) {
        while (at < length && IsBlank(text[at])) ++at;
        const int32_t start = at;
        char quote = 0;
        while (at < length && (quote || text[at] != ',')) {
            if (quote && text[at] == quote) quote = 0;
            else if (!quote && (text[at] == '\'' || text[at] == '"')) quote = text[at];
            ++at;
        }
        if (quote) return false;
        int32_t end = at;
        while (end > start && IsBlank(text[end - 1])) --end;
        if (end == start) return false;
        Entry* entry = entries.Emplace();
        if (!entry) return false;
        entry->start = text + start;
        entry->length = end - start;
        const char first = text[start];
        const bool quoted = (first == '\'' || first == '"') && end - start >= 2 && text[end - 1] == first;
        entry->name =
            quoted ? VString(text + start + 1, end - start - 2) : VString(text + start, end - start);
        entry->generic = !quoted && IsGeneric(entry->name);
        if (at == length) return true;
        ++at;  // the comma
    }
}

// ---- fontconfig ----

// True when fontconfig lists a font whose family is name (compared as fontconfig compares
// families: case and blanks ignored).
bool Listed(const FcChar8* name) {
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    bool listed = false;
    if (pattern && objects && FcPatternAddString(pattern, FC_FAMILY, name)) {
        FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
        listed = fonts && fonts->nfont > 0;
        if (fonts) FcFontSetDestroy(fonts);
    }
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    return listed;
}

// True when the configuration substitutes a listed family for name with a strong binding.
bool StronglyAliased(const FcChar8* name) {
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return false;
    bool aliased = false;
    if (FcPatternAddString(pattern, FC_FAMILY, name) &&
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern)) {
        FcValue value;
        FcValueBinding binding;
        for (int i = 0;
             !aliased && FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch;
             ++i) {
            if (binding != FcValueBindingStrong || value.type != FcTypeString) continue;
            if (FcStrCmpIgnoreCase(value.u.s, name) == 0) continue;
            aliased = Listed(value.u.s);
        }
    }
    FcPatternDestroy(pattern);
    return aliased;
}

struct Known {
    VString family;  // as asked
    bool present;    // the answer
};

VMutex g_knownLock;
VGrowArray<Known> g_known;  // guarded by g_knownLock

}  // namespace

VString VFontFamilyListKeepPresent(const char* text, int32_t length, VFontFamilyPresent present,
                                   void* userData) {
    const VString given = text && length > 0 ? VString(text, length) : VString();
    VGrowArray<Entry> entries;
    if (given.IsEmpty() || !present || !SplitList(text, length, entries)) return given;
    VString kept;
    for (int32_t i = 0; i < entries.Count(); ++i) {
        const Entry& entry = entries[i];
        if (!entry.generic && !present(entry.name, userData)) continue;
        if (!kept.IsEmpty()) kept.AppendChar(',');
        kept.AppendBytes(entry.start, entry.length);
    }
    return kept.IsEmpty() ? given : kept;
}

bool VFontFamilyIsPresent(const VString& family, void*) {
    if (family.IsEmpty()) return false;
    VLockGuard guard(g_knownLock);
    for (int32_t i = 0; i < g_known.Count(); ++i)
        if (g_known[i].family.CompareNoCase(family.Data()) == 0) return g_known[i].present;
    const auto* name = reinterpret_cast<const FcChar8*>(family.Data());
    const bool present = Listed(name) || StronglyAliased(name);
    if (Known* known = g_known.Emplace()) {
        known->family = family;
        known->present = present;
    }
    return present;
}
