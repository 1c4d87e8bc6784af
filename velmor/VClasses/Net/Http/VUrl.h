// URL references split, joined and resolved by RFC 3986, on text only: nothing is decoded,
// checked or case-folded, so a redirect target keeps exactly the bytes the server sent.
#pragma once

#include "Base/String/VString.h"

// The five components of a URL reference. The flags tell an empty component that is present
// ("//" with nothing after it, a lone "?", a lone "#") from an absent one; a scheme or a path is
// present exactly when it is not empty.
struct VUrlParts {
    VString scheme;
    VString authority;
    VString path;
    VString query;
    VString fragment;
    bool hasAuthority = false;
    bool hasQuery = false;
    bool hasFragment = false;
};

// Splits the text (RFC 3986 Appendix B with the scheme syntax of section 3.1). False only for a
// null text or output; every other text splits.
[[nodiscard]] bool VUrlParse(const char* text, VUrlParts* out);
// Joins the components again (section 5.3).
[[nodiscard]] VString VUrlRecompose(const VUrlParts& parts);
// remove_dot_segments of section 5.2.4; a null path gives "".
[[nodiscard]] VString VUrlRemoveDotSegments(const char* path);
// The target of the reference against the base (section 5.2.2, strict: a reference with a scheme
// is absolute even when the scheme equals the base's). A null reference gives the base, a null
// base the reference.
[[nodiscard]] VString VUrlResolveReference(const char* base, const char* reference);
