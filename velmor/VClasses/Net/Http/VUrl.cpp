/*
 * Splits a URL into scheme, authority, path, query and fragment, joins such parts back into text,
 * and resolves a relative reference against a base. Resolution parses both strings, picks each
 * part from the reference or the base, cleans the path of dot segments and recomposes the result.
 * The has-flags travel with the parts throughout, so that a component which is present but empty
 * survives the round trip. Nothing is percent-decoded or changed in case.
 */
#include "Net/Http/VUrl.h"

#include <cstring>
#include <string>

namespace {

// Plain range tests keep this to ASCII letters whatever the C locale is.
bool UrlIsAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool UrlIsSchemeByte(unsigned char c) {
    return UrlIsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Index of the first byte of text[from, n) that is one of the stop bytes, or n.
size_t UrlScanTo(const char* text, size_t from, size_t n, const char* stops) {
    // The bound n must not exceed the string length: strchr also matches the terminating NUL, so a
    // NUL byte would count as a stop.
    size_t i = from;
    while (i < n && std::strchr(stops, text[i]) == nullptr) ++i;
    return i;
}

VString UrlBytes(const char* text, size_t from, size_t to) {
    return VString(text + from, int32_t(to - from));
}

// The path of a relative reference joined to the base's (section 5.2.3), before dot removal.
VString UrlMergePaths(const VUrlParts& base, const VString& refPath) {
    if (base.hasAuthority && base.path.IsEmpty()) {
        VString merged("/");
        merged.Append(refPath);
        return merged;
    }
    // Keeps the base path through its last slash: "/a/b" with "c" gives "/a/c". A base path with
    // no slash contributes nothing.
    const int32_t slash = base.path.ReverseFindChar('/');
    VString merged = slash < 0 ? VString() : base.path.Left(slash + 1);
    merged.Append(refPath);
    return merged;
}

}  // namespace

// Fails only on null pointers; other text is split by delimiters without validation. Each step
// leaves at on the delimiter that starts the next part, and at never passes n, so n - at cannot
// wrap.
bool VUrlParse(const char* text, VUrlParts* out) {
    if (text == nullptr || out == nullptr) return false;
    *out = VUrlParts();
    const size_t n = std::strlen(text);
    size_t at = 0;
    if (n >= 2 && UrlIsAlpha(static_cast<unsigned char>(text[0]))) {
        size_t i = 1;
        while (i < n && UrlIsSchemeByte(static_cast<unsigned char>(text[i]))) ++i;
        // A scheme counts only if its run of bytes ends at a colon. Otherwise at stays 0 and the
        // same bytes are read again as path, as with "a/b:c".
        if (i < n && text[i] == ':') {
            out->scheme = UrlBytes(text, 0, i);
            at = i + 1;
        }
    }
    if (n - at >= 2 && text[at] == '/' && text[at + 1] == '/') {
        const size_t end = UrlScanTo(text, at + 2, n, "/?#");
        out->authority = UrlBytes(text, at + 2, end);
        out->hasAuthority = true;
        at = end;
    }
    const size_t pathEnd = UrlScanTo(text, at, n, "?#");
    out->path = UrlBytes(text, at, pathEnd);
    at = pathEnd;
    if (at < n && text[at] == '?') {
        const size_t end = UrlScanTo(text, at + 1, n, "#");
        out->query = UrlBytes(text, at + 1, end);
        out->hasQuery = true;
        at = end;
    }
    if (at < n && text[at] == '#') {
        out->fragment = UrlBytes(text, at + 1, n);
        out->hasFragment = true;
    }
    return true;
}

VString VUrlRecompose(const VUrlParts& parts) {
    VString s;
    if (!parts.scheme.IsEmpty()) {
        s.Append(parts.scheme);
        s.AppendChar(':');
    }
    if (parts.hasAuthority) {
        s.AppendCStr("//");
        s.Append(parts.authority);
    }
    s.Append(parts.path);
    if (parts.hasQuery) {
        s.AppendChar('?');
        s.Append(parts.query);
    }
    if (parts.hasFragment) {
        s.AppendChar('#');
        s.Append(parts.fragment);
    }
    return s;
}

VString VUrlRemoveDotSegments(const char* path) {
    if (path == nullptr) return VString();
    const char* in = path;
    size_t n = std::strlen(path);
    std::string out;
    // Both helpers capture by reference, so they test the input still unread, not the original
    // path.
    auto starts = [&](const char* prefix) {
        const size_t k = std::strlen(prefix);
        return n >= k && std::memcmp(in, prefix, k) == 0;
    };
    auto is = [&](const char* whole) { return n == std::strlen(whole) && std::memcmp(in, whole, n) == 0; };
    // The last segment of the output goes together with the "/" before it, if any.
    auto dropLastSegment = [&]() {
        const size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos ? 0 : slash);
    };
    // Every branch shortens the input, so the loop ends. For "/a/b/../c" the output grows to
    // "/a/b", falls back to "/a" at "/../", and ends as "/a/c".
    while (n > 0) {
        if (starts("../")) {
            in += 3, n -= 3;
        } else if (starts("./") || starts("/./")) {
            in += 2, n -= 2;
        } else if (is("/.")) {
            out += '/';
            n = 0;
        } else if (starts("/../")) {
            in += 3, n -= 3;
            // Only three bytes were consumed, leaving the second slash to open the next segment.
            // With no output left to drop, the ".." simply vanishes: "/../x" gives "/x".
            dropLastSegment();
        } else if (is("/..")) {
            dropLastSegment();
            // A trailing ".." still names a directory, so "/a/b/.." ends as "/a/".
            out += '/';
            n = 0;
        } else if (is(".") || is("..")) {
            n = 0;
        } else {
            size_t k = in[0] == '/' ? 1 : 0;
            while (k < n && in[k] != '/') ++k;
            out.append(in, k);
            in += k, n -= k;
        }
    }
    return VString(out.data(), int32_t(out.size()));
}

VString VUrlResolveReference(const char* base, const char* reference) {
    // A null reference returns the base untouched, fragment included, unlike a fragment-only
    // reference, which replaces it.
    if (reference == nullptr) return base == nullptr ? VString() : VString(base);
    if (base == nullptr) return VString(reference);
    VUrlParts b;
    VUrlParts r;
    if (!VUrlParse(base, &b) || !VUrlParse(reference, &r)) return VString();
    VUrlParts t;
    if (!r.scheme.IsEmpty()) {
        t.scheme = r.scheme;
        t.authority = r.authority;
        t.hasAuthority = r.hasAuthority;
        t.path = VUrlRemoveDotSegments(r.path.Data());
        t.query = r.query;
        t.hasQuery = r.hasQuery;
    } else {
        if (r.hasAuthority) {
            t.authority = r.authority;
            t.hasAuthority = true;
            t.path = VUrlRemoveDotSegments(r.path.Data());
            t.query = r.query;
            t.hasQuery = r.hasQuery;
        } else {
            if (r.path.IsEmpty()) {
                t.path = b.path;
                if (r.hasQuery) {
                    t.query = r.query;
                    t.hasQuery = true;
                } else {
                    t.query = b.query;
                    t.hasQuery = b.hasQuery;
                }
            } else {
                if (r.path.CharAt(0) == '/') {
                    t.path = VUrlRemoveDotSegments(r.path.Data());
                } else {
                    // Merging must come before dot removal so that ".." can climb out of the base
                    // directory: "/a/b" with "../c" merges to "/a/../c", then becomes "/c".
                    t.path = VUrlRemoveDotSegments(UrlMergePaths(b, r.path).Data());
                }
                t.query = r.query;
                t.hasQuery = r.hasQuery;
            }
            t.authority = b.authority;
            t.hasAuthority = b.hasAuthority;
        }
        t.scheme = b.scheme;
    }
    // The base fragment is never inherited, whichever branch ran.
    t.fragment = r.fragment;
    t.hasFragment = r.hasFragment;
    return VUrlRecompose(t);
}
