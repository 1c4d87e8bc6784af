// Font families a page names that this system lacks. Pages written for several systems name the
// families of other systems first ("Segoe UI", "PingFang SC") and a generic family last; the web
// engine asks fontconfig for each named family in turn, once for every size the page uses, and
// on a machine with a few hundred fonts each missing family costs milliseconds per size. The same
// list without its missing families gives the same faces sooner.
//
// A family is present when fontconfig lists a font of that name, or when its configuration puts
// a listed family in its place with a strong binding (an alias the web engine takes for the
// family itself). Generic families (sans-serif, monospace, system-ui ...) are always kept.
//
// Threads: any. VFontFamilyIsPresent remembers its answers for the life of the process.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

using VFontFamilyPresent = bool (*)(const VString& family, void* userData);

// The CSS font-family list text[0, length) (comma-separated; names bare or in single or double
// quotes) without the named families present() calls missing, the others kept in their order and
// spelling. The list as given when nothing would be left or it cannot be read (an unclosed quote,
// an empty entry).
VString VFontFamilyListKeepPresent(const char* text, int32_t length, VFontFamilyPresent present,
                                   void* userData);

// True when this system has the family (see above); userData is unused.
bool VFontFamilyIsPresent(const VString& family, void* userData);
