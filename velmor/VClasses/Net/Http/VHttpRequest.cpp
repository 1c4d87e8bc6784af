// The request road of VHttpClient: URL checks, the HSTS upgrade, the choice of the exchange for
// each hop, and the redirect loop with its method changes and credential stripping.
#include "Net/Http/VHttpClient.h"

#include "Async/VTcpSocket.h"
#include "Net/Http/VUrl.h"
#include "Base/Time/VTime.h"
#include "Net/Http/VHstsPreload.h"
#include "Net/Http/VHttpText.h"

#include <cstring>

namespace {

// Refuses null, spaces, control bytes and DEL, so an accepted URL cannot carry a CR or LF into the
// request line. Bytes from 0x80 up pass, because SplitUrl converts such hosts to ASCII itself.
bool HttpRequestUrlBytesOk(const char* url) {
    if (!url) return false;
    for (const char* p = url; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool HttpRequestStartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The terminator counts as a target start, so loops that scan for one also stop at the end of the
// text.
bool HttpRequestIsTargetStart(char c) { return c == '\0' || c == '/' || c == '?' || c == '#'; }

bool HttpRequestIsTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // strchr also finds the terminating zero of its set, so without the c != 0 test a zero byte
    // would pass as a token character.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Scheme, host and port of a URL the road accepts; false for anything else.
bool HttpRequestSplitOrigin(const char* url, bool* secure, VString* host, uint16_t* port) {
    if (!HttpRequestUrlBytesOk(url)) return false;
    const char* rest = nullptr;
    if (HttpRequestStartsWith(url, "https://")) {
        *secure = true;
        *port = 443;
        rest = url + 8;
    } else if (HttpRequestStartsWith(url, "http://")) {
        *secure = false;
        *port = 80;
        rest = url + 7;
    } else {
        return false;
    }
    bool portGiven = false;
    const char* target = nullptr;
    // SplitUrl writes the port only when the URL names one, so the default stored above stands
    // otherwise.
    return VHttpClient::SplitUrl(rest, host, &portGiven, port, &target);
}

// The target of a URL: from the first '/', '?' or '#' after the authority up to the fragment;
// a leading '?' gets '/' in front and an empty target is "/".
VString HttpRequestTarget(const char* target) {
    // SplitUrl hands over null when nothing follows the authority. For "?q=1#top" the scan stops
    // at '#' and the result is "/?q=1"; for "#top" it stops at once and the result is "/".
    if (!target) return VString("/");
    int32_t end = 0;
    while (target[end] && target[end] != '#') ++end;
    if (end == 0) return VString("/");
    if (target[0] == '?') {
        VString out("/");
        out.AppendBytes(target, end);
        return out;
    }
    return VString(target, end);
}

}  // namespace

bool VHttpClient::SplitUrl(const char* rest, VString* host, bool* portGiven, uint16_t* port,
                           const char** target) {
    if (!rest || !host || !portGiven || !port || !target) return false;
    *portGiven = false;
    *target = nullptr;
    const char* p = rest;
    VString name;
    if (*p == '[') {
        const char* close = std::strchr(p, ']');
        if (!close || close == p + 1) return false;
        // Only the character set is checked here, not the grammar of an address; a zone suffix
        // with '%' is refused.
        for (const char* q = p + 1; q < close; ++q) {
            const char c = *q;
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                            c == ':' || c == '.';
            if (!ok) return false;
        }
        name = VString(p + 1, int32_t(close - p - 1));
        p = close + 1;
    } else {
        const char* end = p;
        bool wide = false;
        while (*end && *end != ':' && !HttpRequestIsTargetStart(*end)) {
            const auto c = static_cast<unsigned char>(*end);
            // Refusing '@' means user information is never accepted: "user@host" fails instead of
            // connecting to a host named "user@host".
            if (c == '@' || c == '\\' || c == '[' || c == ']') return false;
            if (c >= 0x80) wide = true;
            ++end;
        }
        const int64_t length = end - p;
        // The limit applies to the bytes as written, before any conversion to ASCII.
        if (length < 1 || length > kMaxHostLength) return false;
        name = VString(p, int32_t(length));
        if (wide) {
            name = VHostToAscii(name.Data());
            if (name.IsEmpty()) return false;
        }
        p = end;
    }
    if (*p == ':') {
        ++p;
        int32_t value = 0;
        int32_t digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            // Testing after every digit keeps value from overflowing: it is at most 65535 * 10 + 9
            // before the refusal. Leading zeros are harmless, so "0080" is 80.
            if (value > 65535) return false;
            ++p;
            ++digits;
        }
        // A bare ':' and port 0 are both refused rather than falling back to the default.
        if (digits == 0 || value == 0) return false;
        *port = uint16_t(value);
        *portGiven = true;
    }
    // Catches leftovers after a bracket or a port, such as "[::1]x" or "host:80x".
    if (!HttpRequestIsTargetStart(*p)) return false;
    *host = name;
    *target = *p ? p : nullptr;
    return true;
}

// Accepts plain http only. Port 80 is stored before the split so that an explicit port can replace
// it.
bool VHttpClient::ParseHttpUrl(const char* url, VString* host, uint16_t* port, VString* target) {
    if (!HttpRequestUrlBytesOk(url) || !HttpRequestStartsWith(url, "http://")) return false;
    *port = 80;
    bool portGiven = false;
    const char* rest = nullptr;
    if (!SplitUrl(url + 7, host, &portGiven, port, &rest)) return false;
    *target = HttpRequestTarget(rest);
    return true;
}

// The method must be a non-empty token. The content type may be null, and otherwise may hold no
// control byte except tab, since a CR or LF in it would start a new header line.
bool VHttpClient::CheckMethodAndContentType(const char* method, const char* contentType) {
    if (!method || !*method) return false;
    for (const char* p = method; *p; ++p) {
        if (!HttpRequestIsTokenChar(static_cast<unsigned char>(*p))) return false;
    }
    if (contentType) {
        for (const char* p = contentType; *p; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
        }
    }
    return true;
}

VString VHttpClient::UpgradeToHttps(const char* url) {
    if (!url) return VString();
    const char* rest = url;
    if (VHttpHeaderNameIs(url, int32_t(std::strlen(url)), "http://")) rest = url + 7;
    int32_t authority = 0;
    while (!HttpRequestIsTargetStart(rest[authority])) ++authority;
    int32_t kept = authority;
    if (kept >= 3 && std::strncmp(rest + kept - 3, ":80", 3) == 0) kept -= 3;
    VString out("https://");
    out.AppendBytes(rest, kept);
    out += rest + authority;
    return out;
}

bool VHttpClient::IsHstsPreloaded(const char* host) const {
    if (!host || !*host) return false;
    // The hstsPreload switch governs only the built-in list; the client's own store is asked
    // either way, with the current Unix time.
    if (hstsPreload && VHstsPreload::Contains(host)) return true;
    return hstsStore.Lookup(host, uint64_t(VNowUnixSeconds()));
}

// Turns a Location value into an absolute http or https URL without a fragment. Anything that
// cannot be followed gives an empty string, on which Request returns the redirect response itself.
VString VHttpClient::ResolveRedirect(const char* current, const char* location) {
    if (!current || !location) return VString();
    const VString resolved = VUrlResolveReference(current, location);
    VUrlParts parts;
    if (!VUrlParse(resolved.Data(), &parts)) return VString();
    if (parts.scheme.CompareNoCase("http") != 0 && parts.scheme.CompareNoCase("https") != 0) return VString();
    parts.scheme.MakeLower();
    if (!parts.hasAuthority || parts.authority.IsEmpty()) return VString();
    // The host is what remains after any user information and before any port.
    const int32_t at = parts.authority.ReverseFindChar('@');
    // Without an '@' the search gives -1, so the check starts at index 0. "user@:80" leaves ':' as
    // the first host character and is refused for having no host.
    const char hostStart = parts.authority.CharAt(at + 1);
    if (hostStart == '\0' || hostStart == ':') return VString();
    if (parts.path.IsEmpty()) parts.path = "/";
    parts.fragment.Reset();
    parts.hasFragment = false;
    return VUrlRecompose(parts);
}

// Decides whether a redirect may be followed and strips credential headers when it leaves the
// origin. False means a URL that cannot be split or a step from https to http. The same host
// moving from http to https is another origin, since scheme and port differ. The change is made in
// extraHeaders itself, so a later hop back to the first origin does not regain the headers.
bool VHttpClient::StripCredentialsOnRedirect(const char* current, const char* next) {
    bool currentSecure = false;
    bool nextSecure = false;
    VString currentHost;
    VString nextHost;
    uint16_t currentPort = 0;
    uint16_t nextPort = 0;
    if (!HttpRequestSplitOrigin(current, &currentSecure, &currentHost, &currentPort) ||
        !HttpRequestSplitOrigin(next, &nextSecure, &nextHost, &nextPort))
        return false;
    if (currentSecure && !nextSecure) return false;
    const bool sameOrigin = currentSecure == nextSecure && currentPort == nextPort &&
                            currentHost.CompareNoCase(nextHost.Data()) == 0 &&
                            currentHost.Length() == nextHost.Length();
    if (sameOrigin || keepCredentialsOnRedirect) return true;
    VString kept;
    const char* text = extraHeaders.Data();
    const int32_t length = extraHeaders.Length();
    int32_t lineStart = 0;
    while (lineStart < length) {
        int32_t lineEnd = lineStart;
        while (lineEnd < length && text[lineEnd] != '\n') ++lineEnd;
        // The line feed stays with its line, so kept lines are copied exactly; a last line without
        // one works too.
        if (lineEnd < length) ++lineEnd;
        const int32_t lineLength = lineEnd - lineStart;
        const char* line = text + lineStart;
        if (!VHttpHeaderNameIs(line, lineLength, "Authorization:") &&
            !VHttpHeaderNameIs(line, lineLength, "Cookie:") &&
            !VHttpHeaderNameIs(line, lineLength, "Proxy-Authorization:"))
            kept.AppendBytes(line, lineLength);
        lineStart = lineEnd;
    }
    extraHeaders.SecureClear();
    extraHeaders = kept;
    return true;
}

bool VHttpClient::Get(const char* url, VHttpResponse* response, int32_t timeoutMs) {
    return Request("GET", url, nullptr, 0, nullptr, nullptr, -1, nullptr, response, timeoutMs);
}

// Makes one exchange without the redirect loop of Request. A negative length is sent as 0.
bool VHttpClient::PostSecure(const char* url, const void* body, int32_t length, const char* contentType,
                             VHttpResponse* response, int32_t timeoutMs) {
    return ExchangeHttps("POST", url, body, length < 0 ? 0 : length, nullptr, nullptr, contentType, response,
                         timeoutMs);
}

bool VHttpClient::Post(const char* url, const void* body, int32_t length, const char* contentType,
                       VHttpResponse* response, int32_t timeoutMs) {
    bool secure = false;
    VString host;
    uint16_t port = 0;
    if (HttpRequestSplitOrigin(url, &secure, &host, &port)) {
        if (secure) return PostSecure(url, body, length, contentType, response, timeoutMs);
        if (IsHstsPreloaded(host.Data())) {
            // The upgraded URL needs a named string, because PostSecure works on its bytes for the
            // whole call.
            const VString upgraded = UpgradeToHttps(url);
            return PostSecure(upgraded.Data(), body, length, contentType, response, timeoutMs);
        }
    }
    if (!response) return false;
    response->Reset();
    return ExchangePlain("POST", url, body, length, nullptr, nullptr, contentType, response, timeoutMs);
}

// Runs one exchange per hop until a response is final or cannot be followed. True therefore also
// covers a 3xx answer that was not followed, which is left in response for the caller to inspect.
bool VHttpClient::Request(const char* method, const char* url, const void* body, int32_t length,
                          BodySource source, void* sourceUser, int64_t announcedLength,
                          const char* contentType, VHttpResponse* response, int32_t timeoutMs) {
    if (!loop || !method || !url || !response || (body && length < 0)) return false;
    // Redirects may strip credentials from the extra headers; the caller's set comes back at the end.
    const VString savedHeaders = extraHeaders;
    // The destructor restores the headers on every return path. savedHeaders must stay declared
    // before it, so that it is still alive when the destructor reads it.
    struct Restore {
        VHttpClient* client;
        const VString& saved;
        ~Restore() {
            client->extraHeaders.SecureClear();
            client->extraHeaders = saved;
        }
    } restore{this, savedHeaders};
    if (maxRedirects < 0) return false;

    VString currentUrl(url);
    VString currentMethod(method);
    VString currentType(contentType);
    int32_t redirects = 0;
    int32_t redirectMs = 0;
    // One deadline for the whole request, redirects included: each hop gets what is left.
    const uint64_t deadline = timeoutMs > 0 ? VTcpSocket::NowMs() + uint64_t(timeoutMs) : 0;
    for (;;) {
        // Clears the previous hop's headers and Location. This also wipes the redirect totals, so
        // they are kept in locals and written back after each exchange.
        response->Reset();
        int32_t hopMs = timeoutMs;
        if (deadline != 0) {
            const uint64_t now = VTcpSocket::NowMs();
            // Equality counts as expired, since a remainder of 0 would look like a request without
            // a deadline. With 10000 ms given and 3500 used, the next hop gets 6500.
            if (now >= deadline) {
                lastError = kErrorTimedOut;
                return false;
            }
            hopMs = int32_t(deadline - now);
        }
        bool secure = false;
        VString host;
        uint16_t port = 0;
        const bool valid = HttpRequestSplitOrigin(currentUrl.Data(), &secure, &host, &port);
        // Done for each hop, so a redirect to a known HSTS host is upgraded as well.
        if (valid && !secure && IsHstsPreloaded(host.Data())) {
            currentUrl = UpgradeToHttps(currentUrl.Data());
            secure = true;
        }
        // A URL that could not be split fails here too, not only a plain one.
        if (httpsOnly && !(valid && secure)) {
            lastError = kErrorHttpsOnly;
            return false;
        }
        const char* type = currentType.IsEmpty() ? nullptr : currentType.Data();
        bool ok = false;
        // A configured SOCKS5 host takes precedence over the HTTP proxy.
        const bool tlsProxy = proxyOverTls && !httpProxyHost.IsEmpty() && socks5Host.IsEmpty();
        if (tlsProxy && (secure || source)) {
            // A proxy reached over TLS carries plain requests in absolute form only.
            lastError = kErrorConnect;
            return false;
        }
        requestBodyLength = announcedLength;
        if (tlsProxy)
            ok = RequestViaForwardProxy(currentMethod.Data(), currentUrl.Data(), body, length, type, response,
                                        hopMs);
        else if (secure)
            ok = ExchangeHttps(currentMethod.Data(), currentUrl.Data(), body, length, source, sourceUser,
                               type, response, hopMs);
        else
            ok = ExchangePlain(currentMethod.Data(), currentUrl.Data(), body, length, source, sourceUser,
                               type, response, hopMs);
        // The announced length belongs to this exchange only; -1 keeps it from reaching a later
        // one.
        requestBodyLength = -1;
        if (!ok) return false;
        response->redirectCount = redirects;
        response->redirectMs = redirectMs;

        const int32_t status = response->status;
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirect || response->location.IsEmpty() || redirects >= maxRedirects) return true;
        // RFC 9110 15.4: after 303 every method but HEAD becomes GET; after 301 and 302 only POST
        // may (and does, as browsers do); every other case repeats the method with its content.
        const bool toGet = status == 303 ? !VString::Equals(currentMethod, VString("HEAD"))
                                         : (status == 301 || status == 302) &&
                                               VString::Equals(currentMethod, VString("POST"));
        if (!toGet) {
            // The source has been handed to the exchange and is not replayed, so a 307 to a
            // streamed upload is returned to the caller as it is.
            if (source) return true;
        } else {
            currentMethod = "GET";
            body = nullptr;
            length = 0;
            source = nullptr;
            sourceUser = nullptr;
            announcedLength = -1;
            currentType.Reset();
        }
        const VString next = ResolveRedirect(currentUrl.Data(), response->location.Data());
        if (next.IsEmpty()) return true;
        // Failing before the next hop begins keeps the redirect's response in the record, because
        // Reset has not run yet.
        if (httpsOnly && !HttpRequestStartsWith(next.Data(), "https://")) {
            lastError = kErrorHttpsOnly;
            return false;
        }
        // A downgrade from https to http ends the loop with the 3xx as the result, not as an
        // error.
        if (!StripCredentialsOnRedirect(currentUrl.Data(), next.Data())) return true;
        currentUrl = next;
        ++redirects;
        // Must be added before the next Reset clears totalMs. Hops of 40 and 60 ms give 100 on the
        // final response.
        redirectMs += response->totalMs;
        source = nullptr;
        sourceUser = nullptr;
    }
}
