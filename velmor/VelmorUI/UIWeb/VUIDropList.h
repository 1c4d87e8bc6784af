// Files dropped on the window arrive as a "text/uri-list" (RFC 2483): one URI per line, lines
// ending in CR LF (a bare LF is accepted too), "#" starting a comment line. VUIUriListToPaths
// turns the list into local paths; it is pure so it can be tested without a desktop.
//
// Accepted: "file:" URIs (RFC 8089) with an empty authority or "localhost", whose path is
// absolute after percent-decoding (RFC 3986 §2.1). Refused, without failing the rest: other
// schemes, other hosts, bad escapes, and decoded paths holding a NUL byte.
#pragma once

#include "Base/Container/VGrowArray.h"
#include "Base/String/VString.h"

#include <cstdint>

// Appends the paths of the list, in list order, to paths. False only when memory ran out.
[[nodiscard]] bool VUIUriListToPaths(const char* text, int32_t length, VGrowArray<VString>& paths);
