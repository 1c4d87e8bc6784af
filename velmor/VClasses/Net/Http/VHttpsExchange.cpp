// One https hop: the connection choice (kept, pooled, or new through one of the routes), the
// coroutines that wait while another opens the shared HTTP/2 connection, HTTP/2 or HTTP/1.1 on
// the connection, the one retry on a stale reused connection, and what is kept afterwards.
#include "Net/Http/VHttpClient.h"

#include "Net/Http/VAltSvcCache.h"
#include "Async/VCoroutine.h"
#include "Async/VCoroutineWaiter.h"
#include "Async/VEventLoop.h"
#include "Net/Http/VHttp2Session.h"
#include "Async/VIdna.h"
#include "Async/VScheduler.h"
#include "Async/VTcpSocket.h"
#include "Net/Tls/VTlsTicketCache.h"
#include "Base/Time/VTime.h"
#include "Net/Http/VHttp2StreamQueue.h"
#include "Net/Http/VHttpTlsStream.h"
#include "Net/Http/VHttpText.h"
#include "Net/Tls/VTlsConnection.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Ends the claim on the queue's connecting flag: every parked coroutine is woken once.
void HttpsReleaseClaim(VHttp2StreamQueue* queue, bool* claimed) {
    // Does nothing without a claim, so exit paths can call it freely and a second call is
    // harmless.
    if (!*claimed || !queue) return;
    *claimed = false;
    // The list is detached and the flag cleared before the first wake-up, so a resumed coroutine
    // sees the queue as free and may claim it in turn.
    VHttp2ConnectWaiter* entry = queue->connectWaiters;
    queue->connectWaiters = nullptr;
    queue->connecting = 0;
    while (entry) {
        // Read before the wake-up is posted, because the entry lives on the stack of the parked
        // coroutine and ends with that frame.
        VHttp2ConnectWaiter* next = entry->next;
        VCoroutineWaiter* waiter = entry->waiter;
        // TryClaim lets one waker win, so that a coroutine is not resumed twice for the same wait.
        if (waiter->TryClaim() && waiter->loop) waiter->loop->Post(&VCoroutineWaiter::ResumeTask, waiter);
        entry = next;
    }
}

// Takes a stack entry out of the list before its frame ends. After HttpsReleaseClaim the list is
// already detached, and the search then finds nothing to remove.
void HttpsUnlinkWaiter(VHttp2StreamQueue* queue, VHttp2ConnectWaiter* entry) {
    for (VHttp2ConnectWaiter** at = &queue->connectWaiters; *at; at = &(*at)->next) {
        if (*at == entry) {
            *at = entry->next;
            return;
        }
    }
}

// True while a stream reads from or waits on the shared HTTP/2 connection. The kept connection
// must not be closed, parked or replaced then, since other coroutines are still using it.
bool HttpsQueueBusy(const VHttp2StreamQueue* queue) { return queue && (queue->reader || queue->first); }

}  // namespace

VString VHostToAscii(const char* host) {
    if (!host || !*host) return VString(host);
    return VIdnaToAscii(host);
}

// Null switches ticket use off for the new connection. A shared cache comes before the client's
// own, which is created on first need and then used again.
VTlsTicketCache* VHttpClient::GetTicketCache() {
    if (!sessionResumption) return nullptr;
    if (sharedTicketCache) return sharedTicketCache;
    if (!ticketCache_) ticketCache_ = new VTlsTicketCache();
    return ticketCache_;
}

VAltSvcCache* VHttpClient::GetAltSvcCache() {
    if (!altSvcCache_) altSvcCache_ = new VAltSvcCache();
    return altSvcCache_;
}

// Deletes the HTTP/2 session before the connection it belongs to. The host and port are cleared
// too, so that no later request matches them. With nothing kept, the deletes do nothing.
void VHttpClient::CloseKeptTls() {
    if (keptTls_ && keptHttp2_ == keptTls_) {
        VDelete(keptSession_);
        keptSession_ = nullptr;
        keptHttp2_ = nullptr;
    }
    delete keptTls_;
    keptTls_ = nullptr;
    keptTlsHost_.Reset();
    keptTlsPort_ = 0;
}

// Goes through the raw header lines once more for the fields that decide on reuse of the
// connection and on HSTS. A line without a colon, such as a usual status line, is passed over.
// Fields that are absent leave the response as it was.
void VHttpClient::ReadSecondPass(VHttpResponse* response, bool* close) {
    const char* text = response->rawHeaders.Data();
    const int32_t length = response->rawHeaders.Length();
    int32_t lineStart = 0;
    while (lineStart < length) {
        int32_t lineEnd = lineStart;
        while (lineEnd < length && text[lineEnd] != '\r' && text[lineEnd] != '\n') ++lineEnd;
        const char* line = text + lineStart;
        const int32_t lineLength = lineEnd - lineStart;
        int32_t colon = 0;
        while (colon < lineLength && line[colon] != ':') ++colon;
        if (colon < lineLength) {
            int32_t value = colon + 1;
            while (value < lineLength && (line[value] == ' ' || line[value] == '\t')) ++value;
            const char* v = line + value;
            const int32_t n = lineLength - value;
            if (VHttpHeaderNameIs(line, lineLength, "Connection:")) {
                // "close" counts only at the start of the value, and "keep-alive" anywhere in it,
                // but only when the value does not start with "close".
                if (n >= 5 && VFindBytesNoCase(v, 5, "close", 5) == 0) {
                    response->connectionClose = 1;
                    *close = true;
                } else if (VFindBytesNoCase(v, n, "keep-alive", 10) >= 0) {
                    response->connectionKeepAlive = 1;
                }
            } else if (VHttpHeaderNameIs(line, lineLength, "Transfer-Encoding:")) {
                if (VFindBytesNoCase(v, n, "chunked", 7) >= 0) response->chunked = 1;
            } else if (VHttpHeaderNameIs(line, lineLength, "Strict-Transport-Security:")) {
                // Stays -1 when max-age is missing, and RecordHttpsAnswers then stores nothing.
                int64_t maxAge = -1;
                const int64_t at = VFindBytesNoCase(v, n, "max-age=", 8);
                if (at >= 0) {
                    int32_t p = int32_t(at) + 8;
                    int32_t end = n;
                    // A quoted value is read without its quotes, digits only, as the shared
                    // parser reads it; an unquoted one by its leading digits.
                    bool quoted = p < n && v[p] == '"';
                    // For max-age="31536000" at the start of the value, p moves from 8 to 9 and
                    // end stops at the closing quote, 17.
                    if (quoted) {
                        ++p;
                        end = p;
                        while (end < n && v[end] != '"') ++end;
                        for (int32_t i = p; i < end; ++i)
                            if (v[i] < '0' || v[i] > '9') quoted = false;
                        // An unclosed, empty or non-digit quoted value leaves no digits to read,
                        // so maxAge becomes 0.
                        if (end == n || end == p || !quoted) p = end;
                    }
                    maxAge = 0;
                    while (p < end && v[p] >= '0' && v[p] <= '9') {
                        const int64_t digit = v[p] - '0';
                        // Stops at INT64_MAX instead of overflowing: the test asks beforehand
                        // whether maxAge * 10 + digit would still fit.
                        maxAge = maxAge > (INT64_MAX - digit) / 10 ? INT64_MAX : maxAge * 10 + digit;
                        ++p;
                    }
                }
                response->hstsMaxAge = maxAge;
                response->hstsIncludeSubdomains =
                    VFindBytesNoCase(v, n, "includesubdomains", 17) >= 0 ? 1 : 0;
            }
        }
        // Takes CR and LF in a row, so blank lines and both line endings are handled alike.
        lineStart = lineEnd;
        while (lineStart < length && (text[lineStart] == '\r' || text[lineStart] == '\n')) ++lineStart;
    }
}

// Reads one HTTP/1.1 response and tells through close whether the connection may carry another. On
// false close is set, because the place in the stream is no longer known.
bool VHttpClient::ReadResponse(VHttp2Connection* connection, VHttpResponse* response, int32_t timeoutMs,
                               bool* close, const char* method) {
    bool dummy = false;
    // Lets the rest write through close without testing for null.
    if (!close) close = &dummy;
    *close = false;
    if (!connection || !response) return false;
    bool toEnd = false;
    bool stopped = false;
    bool streamed = false;
    // Set just for the duration of the read, as it points at the caller's variable or at dummy in
    // this frame.
    secondPass_ = close;
    const bool ok = ReadPlainResponse(connection, response, timeoutMs, method, exchangeStartMs_, &toEnd,
                                      &stopped, &streamed);
    secondPass_ = nullptr;
    if (!ok) {
        *close = true;
        return false;
    }
    // A read that was stopped early may leave part of the body on the connection, where the next
    // request would take it for its own answer.
    if (stopped) *close = true;
    // Content already streamed out is no longer here to decode, and a truncated body is not
    // decoded either.
    if (!streamed && !response->truncated && !DecodeContent(response)) {
        *close = true;
        return false;
    }
    // Truncation counts as an error unless the reading was stopped; a more precise error code set
    // earlier is kept.
    if (response->truncated && !stopped) {
        *close = true;
        if (lastError == 0) lastError = kErrorTruncated;
        return false;
    }
    return true;
}

// Makes the kept connection the one for host and port, or leaves none kept. A connection to
// another server is parked in a free pool slot if there is one and closed otherwise; then the pool
// is searched. Callers must first make sure that the HTTP/2 queue is not busy, since the kept
// connection may be closed here.
void VHttpClient::SelectTlsConnection(const VString& host, uint16_t port) {
    if (keptTls_ && keptTlsPort_ == port && VString::Equals(keptTlsHost_, host)) return;
    if (keptTls_) {
        // A connection carrying the shared HTTP/2 session is not parked: the session goes with it.
        const int32_t index = keptHttp2_ == keptTls_ ? -1 : FreePoolSlot();
        if (index >= 0) {
            VHttpPoolSlot& slot = pool_->slots[index];
            slot.tls = keptTls_;
            slot.host = keptTlsHost_;
            slot.port = keptTlsPort_;
            // The slot owns the connection now. Without this line CloseKeptTls below would delete
            // it, and the slot would point to freed memory.
            keptTls_ = nullptr;
        }
        CloseKeptTls();
    }
    // noReuse is set by the retry in ExchangeHttps, which must get a new connection and not
    // another one that may be stale too.
    if (!pool_ || host.IsEmpty() || pool_->slotLimit <= 0 || pool_->noReuse) return;
    const int32_t limit = pool_->slotLimit < VHttpPool::kSlots ? pool_->slotLimit : VHttpPool::kSlots;
    const int64_t now = NowMs();
    for (int32_t i = 0; i < limit; ++i) {
        VHttpPoolSlot& slot = pool_->slots[i];
        if (!slot.tls || slot.port != port || !VString::Equals(slot.host, host)) continue;
        // With idleMs at 30000, a connection idle for 30001 ms is closed and the search goes on;
        // at exactly 30000 it is still used. An idleMs of 0 sets no limit.
        if (pool_->idleMs > 0 && now - slot.lastUsed > pool_->idleMs) {
            delete slot.tls;
            slot.tls = nullptr;
            slot.host.Reset();
            slot.port = 0;
            continue;
        }
        // Ownership moves from the slot to the client, so the slot is emptied to keep one owner.
        keptTls_ = slot.tls;
        keptTlsHost_ = slot.host;
        keptTlsPort_ = slot.port;
        slot.tls = nullptr;
        slot.host.Reset();
        slot.port = 0;
        return;
    }
}

// Opens a new TLS connection with the client's settings and returns it wrapped; the caller owns
// the wrapper. On null, lastError tells why when the connect or the wrapping failed. The settings
// come first because the handshake inside the connect call uses them.
VHttpTlsStream* VHttpClient::OpenTls(const VString& host, uint16_t port, bool http2Allowed,
                                     VHttpResponse* response, int32_t timeoutMs, uint64_t deadline) {
    auto* tls = new VTlsConnection(loop);
    if (!tls) return nullptr;
    tls->deadline = deadline;
    tls->offerHybridShare = hybridKeyShare != 0;
    // Without a cache no ticket is offered, and the handshake is a full one.
    if (VTlsTicketCache* cache = GetTicketCache()) tls->ticketCache = cache;
    if (tls13SuiteCount > 0) (void)tls->SetCipherSuites(tls13Suites, tls13SuiteCount);
    tls->SetInsecure(tlsInsecure != 0);
    if (!pinnedKeys.IsEmpty()) tls->SetPinnedKeys(pinnedKeys.Data());
    if (requireOcsp) tls->requireOcsp = true;
    tls->localAddress = localAddress;
    tls->localPort = localPort;
    if (clientCertificateSet)
        (void)tls->SetClientCertificate(clientCertificateChain.Data(), int32_t(clientCertificateChain.Size()),
                                        clientPrivateKey);
    // The system's roots matter only when certificates are checked.
    tls->SetUseSystemStore(!tlsInsecure);
    const int32_t anchors = trustAnchorCount < kMaxTrustAnchors ? trustAnchorCount : kMaxTrustAnchors;
    for (int32_t i = 0; i < anchors; ++i)
        (void)tls->AddTrustAnchor(trustAnchors[i].Data(), int32_t(trustAnchors[i].Size()));
    if (http2Mode != 0) {
        // A request that cannot go out as HTTP/2 (it has a body source) must not let the server
        // pick h2 for the connection, or its HTTP/1.1 head would meet an HTTP/2 server.
        static const char* const kAlpn[2] = {"h2", "http/1.1"};
        // The second form passes the same array from its second entry on, so "http/1.1" is offered
        // alone.
        if (http2Allowed) tls->SetAlpnProtocols(kAlpn, 2);
        else tls->SetAlpnProtocols(kAlpn + 1, 1);
    }

    const int64_t connectStart = NowMs();
    // The handshake's own limit, inside the request's deadline.
    const uint32_t wait = uint32_t(connectTimeoutMs > 0 ? connectTimeoutMs : (timeoutMs > 0 ? timeoutMs : 0));
    // The address family is a setting of the thread, so the previous value is put back once the
    // connect has returned, whether it worked or not.
    const int32_t previousFamily = VTcpSocket::SetThreadAddressFamily(addressFamily);
    bool connected = false;
    VString replaced;
    uint16_t replacedPort = 0;
    VString altHost;
    VString altProtocol;
    uint16_t altPort = 0;
    // The first route that applies is taken: SOCKS5, SOCKS4, HTTP proxy, a connect-to override, an
    // Alt-Svc alternative, then the server itself. A configured proxy therefore also switches off
    // overrides and Alt-Svc.
    if (!socks5Host.IsEmpty()) {
        connected = tls->ConnectViaSocks5(host.Data(), port, socks5Host.Data(), socks5Port,
                                          socks5User.IsEmpty() ? nullptr : socks5User.Data(),
                                          socks5Password.IsEmpty() ? nullptr : socks5Password.Data(), wait);
    } else if (!socks4Host.IsEmpty()) {
        connected = tls->ConnectViaSocks4(host.Data(), port, socks4Host.Data(), socks4Port,
                                          socks4UserId.IsEmpty() ? nullptr : socks4UserId.Data(),
                                          socks4RemoteResolve != 0, wait);
    } else if (!httpProxyHost.IsEmpty()) {
        connected = tls->ConnectViaHttpProxy(
            host.Data(), port, httpProxyHost.Data(), httpProxyPort, wait,
            httpProxyAuthorization.IsEmpty() ? nullptr : httpProxyAuthorization.Data());
    } else if (ConnectToOverride(host.Data(), port, &replaced, &replacedPort)) {
        // The connection goes to the replacement address, but the handshake still names the
        // original host, so the server is asked for that host's certificate.
        connected = tls->ConnectWithSni(replaced.Data(), replacedPort, host.Data(), wait);
    } else if (useAltSvc && http2Mode != 0 && GetAltSvcCache() &&
               altSvcCache_->Lookup(host.Data(), port, "h2", &altProtocol, &altHost, &altPort,
                                    uint64_t(VNowUnixSeconds())) &&
               altProtocol.Compare("h2") == 0 && !altHost.IsEmpty() && altPort != 0 &&
               (altPort != port || !VString::Equals(altHost, host))) {
        // Reached only when HTTP/2 is enabled and the stored alternative differs from the origin
        // in host or port; otherwise the plain connect below does the same job.
        connected = tls->ConnectWithSni(altHost.Data(), altPort, host.Data(), wait);
    } else {
        connected = tls->Connect(host.Data(), port, wait);
    }
    VTcpSocket::SetThreadAddressFamily(previousFamily);
    if (!connected) {
        // Read before tls is deleted. The certificate code is also copied into the response, so
        // that a caller can tell a refused certificate from a network failure.
        lastError = tls->lastError != 0 ? tls->lastError : kErrorTls;
        if (lastError == kErrorCertificate) response->tlsVerifyResult = kErrorCertificate;
        delete tls;
        return nullptr;
    }
    // An HTTP/2 connection carries the small frames of many streams. Under Nagle's algorithm a
    // request written while an earlier one is still unacknowledged waits for the server's delayed
    // acknowledgement, which stalls every coroutine sharing the connection for tens of
    // milliseconds at a time.
    const char* alpn = tls->GetNegotiatedAlpn();
    if (tls->socket && alpn && std::strcmp(alpn, "h2") == 0) (void)tls->socket->SetNoDelay(true);
    // The connection may outlive this request (kept, pooled, or shared by HTTP/2 streams): each
    // use sets its own deadline.
    tls->deadline = 0;
    if (tls->socket) tls->socket->SetDeadline(0);
    response->newConnection = 1;
    response->resolveMs = tls->resolveMs;
    response->connectMs = tls->connectMs;
    // Counted from connectStart, so it covers the whole connect call and not the handshake alone.
    response->tlsMs = int32_t(NowMs() - connectStart);
    // From here on the wrapper owns tls; only if it could not be made is tls deleted directly.
    auto* stream = new VHttpTlsStream(tls);
    if (!stream) {
        delete tls;
        lastError = kErrorMemory;
    }
    return stream;
}

// Writes the HTTP/1.1 request head into head, which must hold kTlsRequestHeadSize bytes, and
// returns its length, or -1 when it does not fit. ExchangeHttps and RequestViaForwardProxy share
// it. They differ in the target, a path or a whole URL, and in defaultPort, 443 or 80.
int32_t VHttpClient::BuildTlsRequestHead(char* head, const char* method, const VString& target,
                                         const VString& host, uint16_t port, uint16_t defaultPort,
                                         const void* body, int32_t length, BodySource source,
                                         const char* contentType, const char* connection, bool* expectSent) {
    *expectSent = false;
    // An Accept line from the caller replaces the default, so the head does not carry two.
    const char* accept =
        VHttpHeaderListHas(extraHeaders.Data(), extraHeaders.Length(), "accept:") ? "" : "Accept: */*\r\n";
    const bool inMemory = !source && body && length > 0;
    // Expect makes sense only with a body to hold back, and it is not added when the caller's own
    // headers already have it.
    const bool expect = expectContinue && (inMemory || source) &&
                        !VHttpHeaderListHas(extraHeaders.Data(), extraHeaders.Length(), "expect:");
    // A colon in the host marks an IPv6 literal, which needs brackets so that its colons are not
    // read as a port separator. The port is left out when it is the default: with 443 as default,
    // 8443 is written and 443 is not.
    const bool bracket = VFindBytes(host.Data(), host.Length(), ":", 1) >= 0;
    const VString hostValue =
        port == defaultPort ? VString::Format("%s%s%s", bracket ? "[" : "", host.Data(), bracket ? "]" : "")
                            : VString::Format("%s%s%s:%u", bracket ? "[" : "", host.Data(),
                                              bracket ? "]" : "", unsigned(port));
    const char* type = contentType && *contentType ? contentType : "application/octet-stream";
    int32_t used = 0;
    bool ok = false;
    // Four forms: a body in memory with its length, no body, a source of unknown length sent
    // chunked, and a source with a known length. Each states one kind of framing, since
    // Content-Length and chunked must not appear together.
    if (!source && inMemory)
        ok = VHttpAppendText(head, kTlsRequestHeadSize, &used,
                             "%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n%sContent-Length: %d\r\n"
                             "Content-Type: %s\r\nConnection: %s\r\n",
                             method, target.Data(), hostValue.Data(), userAgent.Data(), accept, length, type,
                             connection);
    else if (!source)
        ok = VHttpAppendText(head, kTlsRequestHeadSize, &used,
                             "%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n%s%sConnection: %s\r\n", method,
                             target.Data(), hostValue.Data(), userAgent.Data(), accept,
                             VHttpMethodWantsLength(method) ? "Content-Length: 0\r\n" : "", connection);
    else if (requestBodyLength < 0)
        ok = VHttpAppendText(head, kTlsRequestHeadSize, &used,
                             "%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n%sContent-Type: %s\r\n"
                             "Transfer-Encoding: chunked\r\nConnection: %s\r\n",
                             method, target.Data(), hostValue.Data(), userAgent.Data(), accept, type,
                             connection);
    else
        ok = VHttpAppendText(head, kTlsRequestHeadSize, &used,
                             "%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n%sContent-Type: %s\r\n"
                             "Content-Length: %" PRId64 "\r\nConnection: %s\r\n",
                             method, target.Data(), hostValue.Data(), userAgent.Data(), accept, type,
                             requestBodyLength, connection);
    if (!ok || used < 1) return -1;
    if (useCookieJar) {
        // defaultPort 443 stands for https here, so the forward proxy route, which passes 80, asks
        // for cookies as an insecure request.
        VString cookie =
            cookieJar.BuildCookieHeader(host.Data(), target.Data(), defaultPort == 443, VNowUnixSeconds());
        // The 10 is "Cookie: " with its 8 characters plus CR LF. Cookies that would pass the limit
        // are left out, and the request still goes on without them.
        if (!cookie.IsEmpty() && used + 10 + cookie.Length() < kTlsCookieHeadLimit)
            (void)VHttpAppendText(head, kTlsRequestHeadSize, &used, "Cookie: %s\r\n", cookie.Data());
        // Cookies can be credentials, so the copy is wiped before its memory is given back.
        cookie.SecureClear();
    }
    // The headers are an argument and not the format, so a percent sign in them stays literal.
    // Their lines must carry their own CR LF, as none is added here.
    if (!VHttpAppendText(head, kTlsRequestHeadSize, &used, "%s", extraHeaders.Data())) return -1;
    if (expect) {
        if (!VHttpAppendText(head, kTlsRequestHeadSize, &used, "Expect: 100-continue\r\n")) return -1;
        *expectSent = true;
    }
    // The empty line that ends the head, so nothing may be appended after it.
    if (!VHttpAppendText(head, kTlsRequestHeadSize, &used, "\r\n")) return -1;
    return used;
}

// Carries out one https request: check the URL, get a connection, then speak HTTP/2 or HTTP/1.1 on
// it. A reused connection may have been closed by the server while idle; when it fails before
// giving an answer, the loop runs a second time on a new one. Redirects are not followed here.
bool VHttpClient::ExchangeHttps(const char* method, const char* url, const void* body, int32_t length,
                                BodySource source, void* sourceUser, const char* contentType,
                                VHttpResponse* response, int32_t timeoutMs) {
    if (!loop || !response) return false;
    response->Reset();
    lastError = 0;
    if (!method || !url || !CheckMethodAndContentType(method, contentType)) return false;
    const int64_t startMs = NowMs();
    exchangeStartMs_ = startMs;
    // The deadline of this hop: the TLS handshake, and on HTTP/1.1 the whole exchange, through
    // the socket; HTTP/2 streams count it in their reads.
    const uint64_t deadline = timeoutMs > 0 ? VTcpSocket::NowMs() + uint64_t(timeoutMs) : 0;
    ++requestsDone;
    carryOverCount = 0;
    // Lifts the reuse ban that a retry in an earlier request may have left.
    if (pool_) pool_->noReuse = 0;
    responseBytesSeen = 0;
    firstByteTime = 0;

    for (const char* p = url; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // A space or CR LF would end the target early in the request line and let the URL add
        // headers of its own, so control bytes and spaces are refused.
        if (c <= 0x20 || c == 0x7F) return false;
    }
    if (std::strncmp(url, "https://", 8) != 0) return false;
    VString host;
    bool portGiven = false;
    uint16_t port = 443;
    const char* targetStart = nullptr;
    if (!SplitUrl(url + 8, &host, &portGiven, &port, &targetStart)) return false;
    VString target;
    // The fragment is not sent, and a query without a path gets a slash: "/a#b" becomes "/a",
    // "?q=1" becomes "/?q=1", and a URL with no path becomes "/".
    if (!targetStart || *targetStart == '#' || *targetStart == '\0') {
        target = "/";
    } else {
        const char* hash = std::strchr(targetStart, '#');
        const int32_t n = int32_t(hash ? hash - targetStart : std::strlen(targetStart));
        target = *targetStart == '?' ? VString("/") + VString(targetStart, n) : VString(targetStart, n);
    }

    // A body source rules out both keeping and sharing the connection. With keepAlive off, HTTP/2
    // may still be shared unless http2FollowsKeepAlive ties the two together.
    const bool keep = keepAlive && !source;
    const bool share = http2Mode != 0 && !source && !(!keepAlive && http2FollowsKeepAlive);
    const bool reuseWanted = keep || share;
    VHttp2StreamQueue* queue = http2Mode != 0 && !source ? GetHttp2Queue() : nullptr;
    const char* connectionValue = keep ? "keep-alive" : "close";
    bool claimed = false;
    bool retried = false;

    // Runs at most twice, because each continue at this level requires retried to be false and
    // sets it.
    for (;;) {
        // The connection.
        while (queue && queue->connecting && queue->port == port && VString::Equals(queue->host, host)) {
            // Parks while another coroutine is connecting to the same host and port, so that both
            // can use one HTTP/2 connection. The condition is tested again after each wake-up,
            // since another coroutine may have claimed the queue first.
            VCoroutineWaiter waiter;
            waiter.coroutine = VCoroutine::Current();
            waiter.scheduler = VScheduler::Current();
            waiter.loop = loop;
            // Lies on this coroutine's stack, which stays in place while it is parked, and goes in
            // at the head of the list.
            VHttp2ConnectWaiter entry{&waiter, queue->connectWaiters};
            queue->connectWaiters = &entry;
            // No time-out of its own: the opener's connect time-out bounds it.
            VCoroutine::Yield();
            HttpsUnlinkWaiter(queue, &entry);
        }
        // A closed session can take no new stream, but its connection is left alone while others
        // still finish on it.
        if (keptSession_ && keptHttp2_ == keptTls_ && keptSession_->IsClosed() && !HttpsQueueBusy(queue))
            CloseKeptTls();
        VHttpTlsStream* connection = nullptr;
        bool reused = false;
        if (reuseWanted) {
            // Selecting may park or close the kept connection, which running streams would not
            // survive.
            if (!HttpsQueueBusy(queue)) SelectTlsConnection(host, port);
            const bool keptSessionHere = keptSession_ && keptHttp2_ == keptTls_;
            // With keepAlive off, a kept connection is used only when it carries the HTTP/2
            // session.
            if (keptTls_ && keptTlsPort_ == port && VString::Equals(keptTlsHost_, host) &&
                (keep || keptSessionHere)) {
                connection = keptTls_;
                reused = true;
            }
        }
        onReusedConnection = reused ? 1 : 0;
        if (!connection) {
            // The claim makes later requests for this host wait at the top of the loop. It must be
            // given up on every way out, or they would stay parked.
            if (queue && !queue->connecting && !HttpsQueueBusy(queue)) {
                queue->connecting = 1;
                queue->host = host;
                queue->port = port;
                claimed = true;
            }
            // Makes room for the new connection; a kept one that is busy stays, and the new one
            // then lives beside it.
            if (!HttpsQueueBusy(queue)) CloseKeptTls();
            connection = OpenTls(host, port, source == nullptr, response, timeoutMs, deadline);
            if (!connection) {
                // The parked coroutines wake, and each tries a connection itself.
                HttpsReleaseClaim(queue, &claimed);
                return false;
            }
            // The server did not choose h2, so there is nothing to share and waiting longer would
            // be pointless. In mode 2 HTTP/2 is used regardless of ALPN, so the claim is held
            // until the session exists.
            if (claimed && http2Mode == 1 &&
                std::strcmp(connection->Tls()->GetNegotiatedAlpn() ? connection->Tls()->GetNegotiatedAlpn()
                                                                   : "",
                            "h2") != 0)
                HttpsReleaseClaim(queue, &claimed);
        }
        // Taken before a new connection may be adopted as the kept one further down.
        const bool isKept = connection == keptTls_;
        // Settles who owns the connection after use. The kept one stays or is closed with its
        // session; a new one is adopted if nothing else is kept, and deleted otherwise. After a
        // call that closes, connection must not be used again.
        auto dispose = [&](bool close) {
            if (connection == keptTls_) {
                if (close) CloseKeptTls();
            } else if (close || keptTls_) {
                delete connection;
            } else {
                keptTls_ = connection;
                keptTlsHost_ = host;
                keptTlsPort_ = port;
            }
        };

        const char* alpn = connection->Tls()->GetNegotiatedAlpn();
        const bool keptSessionHere = keptSession_ && keptHttp2_ == keptTls_;
        // HTTP/2 is used in mode 2, on a kept connection that already has a session, or when the
        // server chose h2.
        const bool useHttp2 =
            http2Mode != 0 && !source &&
            (http2Mode == 2 || (isKept && keptSessionHere) || (alpn && std::strcmp(alpn, "h2") == 0));
        if (useHttp2) {
            // Adopted before the exchange and not after it, so that other coroutines can add their
            // streams while this one runs. Parked waiters are reason enough even if this request
            // would not share.
            if (!isKept && !keptTls_ && (share || (queue && queue->connectWaiters))) {
                keptTls_ = connection;
                keptTlsHost_ = host;
                keptTlsPort_ = port;
            }
            if (connection == keptTls_ && !(keptSession_ && keptHttp2_ == keptTls_)) {
                // A session holds the state of one connection, so one left from an earlier
                // connection cannot be carried over.
                VDelete(keptSession_);
                keptSession_ = VNew<VHttp2Session>();
                if (!keptSession_) {
                    HttpsReleaseClaim(queue, &claimed);
                    CloseKeptTls();
                    return false;
                }
                keptSession_->StartClient();
                keptHttp2_ = keptTls_;
            }
            // Released only now that connection and session are in place: the coroutines woken
            // here find them and join instead of connecting.
            HttpsReleaseClaim(queue, &claimed);
            const bool ok = ExchangeHttp2(connection, method, host.Data(), port, target.Data(), body, length,
                                          contentType, response, timeoutMs);
            response->httpVersion = "2";
            response->totalMs = int32_t(NowMs() - startMs);
            // Repeated only if the connection was reused, no other stream is on it and no byte of
            // an answer came. A time-out is not repeated, as it says nothing about a stale
            // connection and the time is used up.
            if (!ok && reused && !retried && reuseWanted && !HttpsQueueBusy(queue) && !responseBytesSeen &&
                lastError != kErrorTimedOut) {
                retried = true;
                // Other pooled connections to this server may be just as stale. They are closed,
                // and noReuse makes the second round open a new one.
                ClosePooled(host, port);
                if (pool_) pool_->noReuse = 1;
                CloseKeptTls();
                lastError = 0;
                response->Reset();
                continue;
            }
            if (connection == keptTls_) {
                const bool sessionGone = !keptSession_ || keptHttp2_ != keptTls_ || keptSession_->IsClosed();
                // While other streams are active the connection stays open even after a failure
                // here.
                if ((!ok || !share || sessionGone) && !HttpsQueueBusy(queue)) CloseKeptTls();
            } else {
                delete connection;
            }
            // HSTS, Alt-Svc and cookie answers were recorded as the stream completed.
            return ok;
        }

        // HTTP/1.1 over TLS: the connection is this request's alone until it is kept again.
        VTcpSocket* const tcp = connection->Tls()->socket;
        // Set on a reused connection as well, since a connection is kept with its deadline
        // cleared.
        if (tcp) tcp->SetDeadline(deadline);
        char head[kTlsRequestHeadSize];
        bool expectSent = false;
        // Common way out for errors. It wipes the head, turns an unexplained error into a time-out
        // if the deadline has passed, and closes the connection, whose state is unknown by then.
        auto fail = [&](int32_t code) {
            VSecureZero(head, sizeof head);
            if (lastError == 0)
                lastError = deadline != 0 && VTcpSocket::NowMs() >= deadline ? kErrorTimedOut : code;
            dispose(true);
            return false;
        };
        const int32_t headLength = BuildTlsRequestHead(head, method, target, host, port, 443, body, length,
                                                       source, contentType, connectionValue, &expectSent);
        if (headLength < 1 || headLength > kTlsRequestHeadSize - 1) return fail(kErrorReceive);
        response->headSentMs = int32_t(NowMs() - startMs);
        // The trace sees the head before it is wiped, cookies and authorization lines included.
        if (traceCallback) traceCallback(1, reinterpret_cast<const uint8_t*>(head), headLength, traceUser);
        const int32_t written = connection->Write(reinterpret_cast<const uint8_t*>(head), headLength);
        // The head may hold cookies and credentials, and it lies on a stack that will be used
        // again.
        VSecureZero(head, sizeof head);
        // A failed write on a reused connection usually means that the server closed it while
        // idle. No body has been sent yet, so the request starts over on a new connection.
        if (written != headLength) {
            if (reused && !retried && keep) {
                retried = true;
                ClosePooled(host, port);
                if (pool_) pool_->noReuse = 1;
                CloseKeptTls();
                lastError = 0;
                continue;
            }
            return fail(kErrorSend);
        }
        bytesSent += headLength;
        bool sendBody = true;
        if (expectSent) {
            // An interim status such as 100 lets the body go out. From 200 up, for example 417,
            // the server has already given its final answer and the body is held back.
            const int32_t interim = WaitForContinue(connection, continueWaitMs);
            if (interim < 0) return fail(kErrorReceive);
            sendBody = interim < 200;
        }
        if (sendBody &&
            !SendBody(connection, body, length, source, sourceUser, startMs, kTlsChunkSourceBuffer))
            return fail(kErrorSend);

        bool close = false;
        if (!ReadResponse(connection, response, timeoutMs, &close, method)) {
            // The request has been sent here, so it is repeated only if not one byte of an answer
            // was seen, which fits a connection closed before the server read it.
            if (reused && !retried && keep && !responseBytesSeen && !source && lastError != kErrorTimedOut) {
                retried = true;
                ClosePooled(host, port);
                if (pool_) pool_->noReuse = 1;
                CloseKeptTls();
                lastError = 0;
                carryOverCount = 0;
                response->Reset();
                continue;
            }
            return fail(kErrorReceive);
        }
        if (firstByteTime > 0) response->firstByteMs = int32_t(firstByteTime - startMs);
        const int32_t status = response->status;
        // Answers to HEAD, and 1xx, 204 and 304, have no body whatever their headers say, so a
        // missing length does not mean reading to the end.
        const bool hasBody = !(std::strcmp(method, "HEAD") == 0 || status == 204 || status == 304 ||
                               (status >= 100 && status <= 199));
        // With neither a length nor chunks the body ends where the connection ends, so there is
        // nothing left to keep.
        const bool toEnd = response->contentLength < 0 && !response->chunked && hasBody;
        // A body that was announced but held back also forces closing, since the server could take
        // the next request for that body.
        const bool closeNow =
            !keep || toEnd || close || response->ForcesClose() || response->truncated || !sendBody;
        // The deadline belongs to this request; left in place it would end a later use of the
        // connection too early.
        if (!closeNow && tcp) tcp->SetDeadline(0);
        dispose(closeNow);
        response->totalMs = int32_t(NowMs() - startMs);
        RecordHttpsAnswers(response, host, port, target);
        return true;
    }
}

// Called for HTTP/1.1 answers, once they are complete. HSTS and Alt-Svc are taken only from https,
// and the last argument marks the cookies as received over a secure connection.
void VHttpClient::RecordHttpsAnswers(const VHttpResponse* response, const VString& host, uint16_t port,
                                     const VString& target) {
    if (response->hstsMaxAge > 0)
        StoreHsts(host.Data(), response->hstsMaxAge, response->hstsIncludeSubdomains != 0);
    if (useAltSvc) {
        const VString altSvc = response->GetHeader("Alt-Svc");
        if (!altSvc.IsEmpty() && GetAltSvcCache())
            altSvcCache_->StoreHeader(host.Data(), port, altSvc.Data(), uint64_t(VNowUnixSeconds()));
    }
    StoreSetCookie(*response, host.Data(), target.Data(), true);
}

// Fetches an http URL through a proxy that is itself reached over TLS. The proxy gets the whole
// URL as target and passes the request on. The connection serves this one request: it is neither
// pooled nor kept, and nothing is retried.
bool VHttpClient::RequestViaForwardProxy(const char* method, const char* url, const void* body,
                                         int32_t length, const char* contentType, VHttpResponse* response,
                                         int32_t timeoutMs) {
    if (!loop || !response) return false;
    response->Reset();
    lastError = 0;
    // The TLS layer ends at the proxy, and the URL itself is plain http, so an https-only client
    // refuses it.
    if (httpsOnly) {
        lastError = kErrorHttpsOnly;
        return false;
    }
    ++requestsDone;
    if (!method || !url || !CheckMethodAndContentType(method, contentType)) return false;
    VString host;
    uint16_t port = 80;
    VString target;
    if (!ParseHttpUrl(url, &host, &port, &target)) return false;
    const int64_t startMs = NowMs();
    exchangeStartMs_ = startMs;
    responseBytesSeen = 0;
    firstByteTime = 0;
    carryOverCount = 0;
    const int32_t total = timeoutMs > 0 ? timeoutMs : 0;
    // Without a connect time-out half of the total goes to connecting: 10000 gives 5000 and 5000.
    // If the connect time-out is not below the total, receiving gets the full total, and the
    // deadline on the connection still bounds the whole.
    const int32_t connectMs = connectTimeoutMs > 0 ? connectTimeoutMs : total / 2;
    const int32_t receiveMs = total == 0 ? 0 : (connectMs < total ? total - connectMs : total);

    auto* tls = new VTlsConnection(loop);
    if (!tls) return false;
    // Closed after this one request: its deadline holds on the connection throughout.
    tls->deadline = total > 0 ? VTcpSocket::NowMs() + uint64_t(total) : 0;
    tls->offerHybridShare = hybridKeyShare != 0;
    if (tls13SuiteCount > 0) (void)tls->SetCipherSuites(tls13Suites, tls13SuiteCount);
    // The proxy has a certificate setting of its own, separate from the one for servers.
    tls->SetInsecure(proxyTlsInsecure != 0);
    tls->SetUseSystemStore(!proxyTlsInsecure);
    tls->localAddress = localAddress;
    tls->localPort = localPort;
    const int32_t previousFamily = VTcpSocket::SetThreadAddressFamily(addressFamily);
    const bool connected = tls->Connect(httpProxyHost.Data(), httpProxyPort, uint32_t(connectMs));
    VTcpSocket::SetThreadAddressFamily(previousFamily);
    if (!connected) {
        lastError = tls->lastError != 0 ? tls->lastError : kErrorTls;
        delete tls;
        return false;
    }
    // The wrapper on the stack now owns tls and closes it on every return below, so tls must not
    // be deleted by hand from here on.
    VHttpTlsStream stream(tls);
    response->newConnection = 1;
    response->connectMs = int32_t(NowMs() - startMs);

    // The head: the whole URL as target, no Expect, the connection closed afterwards.
    const bool inMemory = body && length > 0;
    // BuildTlsRequestHead reads expectContinue from the client, so it is switched off for this
    // call and restored right after, before anything can return.
    const uint8_t savedExpect = expectContinue;
    const int64_t savedLength = requestBodyLength;
    expectContinue = 0;
    char head[kTlsRequestHeadSize];
    bool expectSent = false;
    const int32_t headLength =
        BuildTlsRequestHead(head, method, VString(url), host, port, 80, inMemory ? body : nullptr,
                            inMemory ? length : 0, nullptr, contentType, "close", &expectSent);
    expectContinue = savedExpect;
    requestBodyLength = savedLength;
    bool ok =
        headLength > 0 && stream.Write(reinterpret_cast<const uint8_t*>(head), headLength) == headLength;
    VSecureZero(head, sizeof head);
    if (ok) {
        bytesSent += headLength;
        // This route traces nothing.
        const TraceCallback trace = traceCallback;
        traceCallback = nullptr;
        // Skipped if the head was not fully written, as body bytes without a whole head would be
        // misread.
        ok = SendBody(&stream, inMemory ? body : nullptr, inMemory ? length : 0, nullptr, nullptr, startMs,
                      kTlsChunkSourceBuffer);
        traceCallback = trace;
    }
    bool close = false;
    if (ok) {
        ok = ReadResponse(&stream, response, receiveMs, &close, method);
        if (!ok && lastError == 0) lastError = kErrorReceive;
    }
    if (ok) {
        response->totalMs = int32_t(NowMs() - startMs);
        bytesReceived += response->body.Size();
        // The last argument marks the cookies as received without https. HSTS and Alt-Svc headers
        // are left unread, as they do not count over plain http.
        StoreSetCookie(*response, host.Data(), target.Data(), false);
    }
    return ok;
}
