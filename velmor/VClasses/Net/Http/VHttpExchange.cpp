// One plain-http hop: the connection (kept, pooled, through a proxy or direct), the request head
// and body, the interim-reply wait, the response, and whether the connection is kept.
#include "Net/Http/VHttpClient.h"

#include "Async/VTcpSocket.h"
#include "Base/Time/VTime.h"
#include "Net/Http/VHttpSocketStream.h"
#include "Net/Http/VHttpText.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Carries one HTTP/1.1 request over a TCP socket and reads its response. ExchangePlain calls
// ExchangeHttp1 and, if a reused connection failed before a response byte came, calls it once more
// on a fresh one. ExchangeHttp1 picks the route, gets a socket, then runs BuildRequestHead,
// WaitForContinue when an Expect line was sent, SendBody and the response reader in that order.
// The steps share lastError, where the first exact code is kept, and carryOver, which holds bytes
// read during the interim wait.
bool HttpExchangeSendAll(VHttp2Connection* connection, const void* data, int32_t length) {
    return connection->Write(static_cast<const uint8_t*>(data), length) == length;
}

}  // namespace

// Each line of connectTo reads host, port, new host, new port. An empty host or a port of 0
// matches anything, and an empty new host or a new port of 0 keeps the request's own. With a.test,
// 80, b.test, 8080 a request to a.test:80 connects to b.test:8080. The first matching line wins,
// and the outputs are written only on a match.
bool VHttpClient::ConnectToOverride(const char* host, uint16_t port, VString* hostOut,
                                    uint16_t* portOut) const {
    if (connectTo.IsEmpty() || !host) return false;
    const char* text = connectTo.Data();
    const int32_t length = connectTo.Length();
    int32_t lineStart = 0;
    while (lineStart < length) {
        int32_t lineEnd = lineStart;
        while (lineEnd < length && text[lineEnd] != '\n') ++lineEnd;
        // The first four TAB-separated fields.
        int32_t fieldStart[4];
        int32_t fieldEnd[4];
        int32_t fields = 0;
        int32_t at = lineStart;
        // The test is <= so that an empty fourth field, which starts exactly at lineEnd, still
        // counts as a field.
        while (fields < 4 && at <= lineEnd) {
            int32_t end = at;
            while (end < lineEnd && text[end] != '\t') ++end;
            // The first three fields must end at a TAB; a line that runs out earlier has too few
            // fields and is skipped.
            if (fields < 3 && end == lineEnd) break;
            fieldStart[fields] = at;
            fieldEnd[fields] = end;
            ++fields;
            at = end + 1;
        }
        if (fields == 4) {
            auto number = [&](int32_t i) {
                int64_t value = 0;
                // The loop stops once value passes 65535, so a long run of digits cannot overflow:
                // 99999 stops after five digits and gives -1. An empty field gives 0.
                for (int32_t p = fieldStart[i]; p < fieldEnd[i] && value <= 65535; ++p) {
                    if (text[p] < '0' || text[p] > '9') return int64_t(-1);
                    value = value * 10 + (text[p] - '0');
                }
                return value <= 65535 ? value : int64_t(-1);
            };
            const int32_t hostLength = fieldEnd[0] - fieldStart[0];
            // Comparing the lengths first makes a match at offset 0 a match of the whole name, not
            // of a prefix.
            const bool hostMatches =
                hostLength == 0 ||
                (int32_t(std::strlen(host)) == hostLength &&
                 VFindBytesNoCase(host, hostLength, text + fieldStart[0], hostLength) == 0);
            const int64_t matchPort = number(1);
            const int64_t newPort = number(3);
            if (hostMatches && (matchPort == 0 || matchPort == port) && matchPort >= 0 && newPort >= 0) {
                const int32_t newHostLength = fieldEnd[2] - fieldStart[2];
                *hostOut = newHostLength > 0 ? VString(text + fieldStart[2], newHostLength) : VString(host);
                *portOut = newPort > 0 ? uint16_t(newPort) : port;
                return true;
            }
        }
        lineStart = lineEnd + 1;
    }
    return false;
}

// Writes the head into buffer, which must hold kRequestHeadSize bytes, and returns its length, or
// -1 when something does not fit. The framing line chosen here has to agree with what SendBody
// later sends, so both decide by source and requestBodyLength.
int32_t VHttpClient::BuildRequestHead(char* buffer, const char* method, const VString& target,
                                      const VString& host, uint16_t port, const void* body, int32_t length,
                                      BodySource source, const char* contentType, bool* expectSent) {
    *expectSent = false;
    // A colon inside the host marks an IPv6 literal, which needs brackets so that its colons are
    // not taken for the port separator.
    VString hostValue =
        VFindBytes(host.Data(), host.Length(), ":", 1) >= 0 ? VString::Format("[%s]", host.Data()) : host;
    // Port 80 is the default for plain http and is left out; 8080 gives "a.test:8080".
    if (port != 80) hostValue += VString::Format(":%u", unsigned(port));
    const char* accept =
        VHttpHeaderListHas(extraHeaders.Data(), extraHeaders.Length(), "accept:") ? "" : "Accept: */*\r\n";
    const char* connection = keepAlive ? "keep-alive" : "close";
    const char* type = contentType && *contentType ? contentType : "application/octet-stream";
    const bool inMemory = !source && body && length > 0;
    int32_t used = 0;
    bool ok = false;
    // A source with a known length gets Content-Length, one without gets chunked coding, and a
    // memory body gets its own length. With no body, a zero length is stated only for methods that
    // want one.
    if (source && requestBodyLength >= 0)
        ok = VHttpAppendText(buffer, kRequestHeadSize, &used,
                             "%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n%sContent-Type: %s\r\n"
                             "Content-Length: %" PRId64 "\r\nConnection: %s\r\n",
                             method, target.Data(), hostValue.Data(), userAgent.Data(), accept, type,
                             requestBodyLength, connection);
    else if (source)
        ok = VHttpAppendText(buffer, kRequestHeadSize, &used,
                             "%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n%sContent-Type: %s\r\n"
                             "Transfer-Encoding: chunked\r\nConnection: %s\r\n",
                             method, target.Data(), hostValue.Data(), userAgent.Data(), accept, type,
                             connection);
    else if (inMemory)
        ok = VHttpAppendText(buffer, kRequestHeadSize, &used,
                             "%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n%sContent-Type: %s\r\n"
                             "Content-Length: %d\r\nConnection: %s\r\n",
                             method, target.Data(), hostValue.Data(), userAgent.Data(), accept, type, length,
                             connection);
    else
        ok = VHttpAppendText(buffer, kRequestHeadSize, &used,
                             "%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n%s%sConnection: %s\r\n", method,
                             target.Data(), hostValue.Data(), userAgent.Data(), accept,
                             VHttpMethodWantsLength(method) ? "Content-Length: 0\r\n" : "", connection);
    // The extra headers go in as they are, so each of their lines must bring its own CRLF. Passing
    // them through "%s" keeps a percent sign in them from being read as a format.
    if (!ok || !VHttpAppendText(buffer, kRequestHeadSize, &used, "%s", extraHeaders.Data())) return -1;
    if (useCookieJar) {
        VString cookie = cookieJar.BuildCookieHeader(host.Data(), target.Data(), false, VNowUnixSeconds());
        if (!cookie.IsEmpty())
            ok = VHttpAppendText(buffer, kRequestHeadSize, &used, "Cookie: %s\r\n", cookie.Data());
        // Cleared before ok is tested, so the cookie text is wiped on the failing path too.
        cookie.SecureClear();
        if (!ok) return -1;
    }
    // Asking makes sense only with a body to hold back. When the extra headers carry their own
    // Expect line, none is added and expectSent stays false, so ExchangeHttp1 does not wait.
    if (expectContinue && (inMemory || source) &&
        !VHttpHeaderListHas(extraHeaders.Data(), extraHeaders.Length(), "expect:")) {
        if (!VHttpAppendText(buffer, kRequestHeadSize, &used, "Expect: 100-continue\r\n")) return -1;
        *expectSent = true;
    }
    if (!VHttpAppendText(buffer, kRequestHeadSize, &used, "\r\n")) return -1;
    return used;
}

// Sends the body from memory, from a source of known length, or from a source as chunks. It
// returns false as soon as a write falls short or the source fails; the connection is then in the
// middle of a message and the caller must close it.
bool VHttpClient::SendBody(VHttp2Connection* connection, const void* body, int32_t length, BodySource source,
                           void* sourceUser, int64_t startMs, int32_t chunkPiece) {
    if (!source) {
        if (!body || length <= 0) return true;
        const auto* bytes = static_cast<const uint8_t*>(body);
        if (traceCallback) traceCallback(0, bytes, length, traceUser);
        int32_t sent = 0;
        while (sent < length) {
            const int32_t piece = length - sent < kBodyPiece ? length - sent : kBodyPiece;
            if (!HttpExchangeSendAll(connection, bytes + sent, piece)) return false;
            sent += piece;
            ThrottleSend(sent, startMs);
        }
        bytesSent += length;
        return true;
    }
    uint8_t buffer[kBodyPiece];
    if (requestBodyLength >= 0) {
        int64_t remaining = requestBodyLength;
        int64_t sent = 0;
        while (remaining > 0) {
            const int32_t ask = remaining < kBodyPiece ? int32_t(remaining) : kBodyPiece;
            int32_t produced = source(buffer, ask, sourceUser);
            // The head has already promised requestBodyLength bytes, so a source that ends early
            // is a failure here, unlike in the chunked case.
            if (produced <= 0) return false;
            if (produced > ask) produced = ask;
            if (!HttpExchangeSendAll(connection, buffer, produced)) return false;
            bytesSent += produced;
            sent += produced;
            remaining -= produced;
            ThrottleSend(sent, startMs);
        }
        return true;
    }
    int64_t sent = 0;
    for (;;) {
        // The source may write up to chunkPiece bytes, so chunkPiece must not exceed kBodyPiece,
        // the size of buffer.
        int32_t produced = source(buffer, chunkPiece, sourceUser);
        if (produced < 0) return false;
        if (produced > chunkPiece) produced = chunkPiece;
        // A chunk of size zero marks the end of the body, so it is sent only when the source is
        // done.
        if (produced == 0) {
            if (!HttpExchangeSendAll(connection, "0\r\n\r\n", 5)) return false;
            bytesSent += 5;
            return true;
        }
        char line[16];
        // The chunk size is written in hexadecimal: 8192 bytes give "2000" and CRLF, 6 characters,
        // so bytesSent grows by 6 + 8192 + 2 = 8200. Eight digits, CRLF and the terminator fit the
        // 16 bytes.
        const int lineLength = std::snprintf(line, sizeof line, "%x\r\n", unsigned(produced));
        if (!HttpExchangeSendAll(connection, line, lineLength) ||
            !HttpExchangeSendAll(connection, buffer, produced) || !HttpExchangeSendAll(connection, "\r\n", 2))
            return false;
        bytesSent += lineLength + produced + 2;
        // Throttling counts the payload alone, without the chunk framing.
        sent += produced;
        ThrottleSend(sent, startMs);
    }
}

// Waits for an interim or final head and returns its status code. 0 means that nothing complete
// came in time and the body should be sent anyway; a negative value means that the connection
// failed. What was read stays in carryOver, because it may already hold the final response.
int32_t VHttpClient::WaitForContinue(VHttp2Connection* connection, int32_t waitMs) {
    carryOverCount = 0;
    if (waitMs <= 0) waitMs = kDefaultContinueWaitMs;
    const int64_t deadline = NowMs() + waitMs;
    uint8_t piece[kContinueReadSize];
    for (;;) {
        // The time left is worked out anew for each read, so a server that trickles bytes cannot
        // stretch the wait.
        const int64_t left = deadline - NowMs();
        if (left <= 0) return 0;
        const int32_t got = connection->Read(piece, kContinueReadSize, int32_t(left));
        if (got == -2) return 0;
        if (got == 0) return -1;
        if (got < 0) return got;
        const int64_t needed = int64_t(carryOverCount) + got;
        if (needed > int64_t(carryOver.Size())) {
            // Growth doubles the needed size to avoid a resize on every read: 500 bytes needed
            // give a buffer of 1000. Near kMaxBufferedBody only the exact need is taken, and
            // beyond it the wait fails.
            if (needed > kMaxBufferedBody ||
                !carryOver.Resize(uint32_t(needed * 2 > kMaxBufferedBody ? needed : needed * 2)))
                return -1;
        }
        std::memcpy(carryOver.MutableData() + carryOverCount, piece, size_t(got));
        carryOverCount += got;
        bytesReceived += got;
        responseBytesSeen = 1;
        const int64_t end = VHttpFindHeadEnd(carryOver.Data(), carryOverCount);
        if (end >= 0) {
            // Only the status line, up to its first CR, goes to the status parser.
            int32_t lineEnd = 0;
            while (lineEnd < end && carryOver.Data()[lineEnd] != '\r') ++lineEnd;
            return VHttpParseStatusCode(reinterpret_cast<const char*>(carryOver.Data()), lineEnd);
        }
        if (carryOverCount > maxHeaderBlock) return -1;
    }
}

// A second attempt needs a reused connection, no source, no response byte and no time-out. A
// source may already have been read from and cannot be started over here; a response byte shows
// that the server was answering.
bool VHttpClient::ExchangePlain(const char* method, const char* url, const void* body, int32_t length,
                                BodySource source, void* sourceUser, const char* contentType,
                                VHttpResponse* response, int32_t timeoutMs) {
    if (httpsOnly) {
        lastError = kErrorHttpsOnly;
        return false;
    }
    // ExchangeHttp1 can return before it sets these, for example on a URL that does not parse. A 1
    // left from the previous request would then start a retry.
    onReusedConnection = 0;
    responseBytesSeen = 0;
    firstByteTime = 0;
    if (ExchangeHttp1(method, url, body, length, source, sourceUser, contentType, response, timeoutMs))
        return true;
    // A time-out is no stale connection: the retry would spend the limit a second time.
    if (!onReusedConnection || source || responseBytesSeen || lastError == kErrorTimedOut) return false;
    // A kept connection the server closed while it sat idle: once more on a new connection.
    const VString host = exchangeHost_;
    const uint16_t port = exchangePort_;
    ClosePooled(host, port);
    CloseKept();
    // Another parked connection could be just as stale, so the pool is barred for the second
    // attempt only and opened again whatever its result.
    if (pool_) pool_->noReuse = 1;
    response->Reset();
    onReusedConnection = 0;
    responseBytesSeen = 0;
    firstByteTime = 0;
    const bool ok =
        ExchangeHttp1(method, url, body, length, nullptr, nullptr, contentType, response, timeoutMs);
    if (pool_) pool_->noReuse = 0;
    return ok;
}

bool VHttpClient::ExchangeHttp1(const char* method, const char* url, const void* body, int32_t length,
                                BodySource source, void* sourceUser, const char* contentType,
                                VHttpResponse* response, int32_t timeoutMs) {
    if (!loop || !method || !url || !response) return false;
    if (httpsOnly) {
        lastError = kErrorHttpsOnly;
        return false;
    }
    if (!CheckMethodAndContentType(method, contentType)) return false;
    // Later steps set a general code only while lastError is 0, so a code from an earlier request
    // must not remain.
    lastError = 0;
    carryOverCount = 0;
    const int64_t startMs = NowMs();

    VString host;
    uint16_t port = 80;
    VString target;
    if (!ParseHttpUrl(url, &host, &port, &target)) return false;

    // Route: SOCKS5, SOCKS4, a forward proxy (absolute-form target), or direct after connect-to.
    VString connectHost = host;
    uint16_t connectPort = port;
    const bool viaProxy = socks5Host.IsEmpty() && socks4Host.IsEmpty() && !httpProxyHost.IsEmpty();
    if (viaProxy) {
        connectHost = httpProxyHost;
        connectPort = httpProxyPort;
    } else if (socks5Host.IsEmpty() && socks4Host.IsEmpty()) {
        VString replaced;
        uint16_t replacedPort = 0;
        if (ConnectToOverride(host.Data(), port, &replaced, &replacedPort)) {
            connectHost = replaced;
            connectPort = replacedPort;
        }
    }
    exchangeHost_ = connectHost;
    exchangePort_ = connectPort;

    // The socket's deadline bounds the whole hop (connect, request, head and body); connecting
    // also stops at its own limit.
    const int32_t total = timeoutMs > 0 ? timeoutMs : 0;
    // Without a connect limit of its own, connecting may use half of the total: 30000 ms leave
    // 15000 for it. A total of 0 gives no deadline.
    const int32_t connectMs = connectTimeoutMs > 0 ? connectTimeoutMs : total / 2;
    const int32_t receiveMs = total;
    const uint64_t deadline = total > 0 ? VTcpSocket::NowMs() + uint64_t(total) : 0;

    // The kept connection is used as it stands only when host and port both match the connect
    // target, which is the proxy when there is one. Otherwise SelectPlainConnection decides what
    // keptPlain_ holds.
    if (!keepAlive) CloseKept();
    else if (!(keptPlain_ && keptPlainPort_ == connectPort && VString::Equals(keptPlainHost_, connectHost)))
        SelectPlainConnection(connectHost, connectPort);
    VTcpSocket* socket = keepAlive ? keptPlain_ : nullptr;
    onReusedConnection = socket ? 1 : 0;
    if (socket) socket->SetDeadline(deadline);
    bool oneShot = false;
    if (!socket) {
        // The address family is a per-thread setting, so it is put back right after the socket is
        // built and does not leak into other sockets of this thread.
        const int32_t previousFamily = VTcpSocket::SetThreadAddressFamily(addressFamily);
        socket = new VTcpSocket(loop);
        VTcpSocket::SetThreadAddressFamily(previousFamily);
        if (!socket) {
            lastError = kErrorMemory;
            return false;
        }
        socket->SetLocalAddress(localAddress, localPort);
        socket->SetDeadline(deadline);
        bool connected = false;
        if (!socks5Host.IsEmpty())
            connected = socket->ConnectSocks5(host.Data(), port, socks5Host.Data(), socks5Port,
                                              socks5User.IsEmpty() ? nullptr : socks5User.Data(),
                                              socks5Password.IsEmpty() ? nullptr : socks5Password.Data(),
                                              uint32_t(connectMs));
        else if (!socks4Host.IsEmpty())
            connected = socket->ConnectSocks4(host.Data(), port, socks4Host.Data(), socks4Port,
                                              socks4UserId.IsEmpty() ? nullptr : socks4UserId.Data(),
                                              socks4RemoteResolve != 0, uint32_t(connectMs));
        else connected = socket->Connect(connectHost.Data(), connectPort, uint32_t(connectMs));
        if (!connected) {
            lastError = socket->Status() != 0 ? socket->Status() : kErrorConnect;
            delete socket;
            return false;
        }
        response->newConnection = 1;
        response->resolveMs = socket->ResolveTimeMs();
        response->connectMs = int32_t(NowMs() - startMs);
        if (tcpNoDelay) (void)socket->SetNoDelay(true);
        // From here the client holds the socket through keptPlain_; without keepAlive this call
        // owns it and must delete it through dispose.
        if (keepAlive) {
            keptPlain_ = socket;
            keptPlainHost_ = connectHost;
            keptPlainPort_ = connectPort;
        } else {
            oneShot = true;
        }
    }
    // Each return after this point goes through dispose once, and socket must not be used after a
    // closing call. A one-shot socket is closed and deleted whatever the argument; a kept one is
    // closed through CloseKept, since the client holds it.
    auto dispose = [&](bool close) {
        if (oneShot) {
            socket->Close();
            delete socket;
        } else if (close) {
            CloseKept();
        } else {
            socket->SetDeadline(0);  // kept for the next request, which sets its own
        }
    };

    VHttpSocketStream stream(socket);
    char head[kRequestHeadSize];
    bool expectSent = false;
    const int32_t headLength = BuildRequestHead(head, method, viaProxy ? VString(url) : target, host, port,
                                                body, length, source, contentType, &expectSent);
    if (headLength < 0) {
        VSecureZero(head, sizeof head);
        dispose(true);
        lastError = kErrorSend;
        return false;
    }
    response->headSentMs = int32_t(NowMs() - startMs);
    if (traceCallback) traceCallback(1, reinterpret_cast<const uint8_t*>(head), headLength, traceUser);
    const bool headSent = HttpExchangeSendAll(&stream, head, headLength);
    // The head can carry cookies and other credentials, so it is wiped from the stack before the
    // result of the send is looked at.
    VSecureZero(head, sizeof head);
    if (!headSent) {
        dispose(true);
        // A failed write past the deadline is reported as a time-out, which also keeps
        // ExchangePlain from retrying it.
        if (lastError == 0)
            lastError = deadline != 0 && VTcpSocket::NowMs() >= deadline ? kErrorTimedOut : kErrorSend;
        return false;
    }
    bytesSent += headLength;

    bool sendBody = true;
    if (expectSent) {
        const int32_t interim = WaitForContinue(&stream, continueWaitMs);
        if (interim < 0) {
            dispose(true);
            if (lastError == 0) lastError = interim == -2 ? kErrorTimedOut : kErrorReceive;
            return false;
        }
        // Both 0 (no answer in time) and 100 let the body go out. A final status such as 417 holds
        // it back, and the connection is then closed below because the announced body never
        // followed.
        sendBody = interim < 200;
    }
    if (sendBody && !SendBody(&stream, body, length, source, sourceUser, startMs, kChunkSourceBuffer)) {
        dispose(true);
        if (lastError == 0)
            lastError = deadline != 0 && VTcpSocket::NowMs() >= deadline ? kErrorTimedOut : kErrorSend;
        return false;
    }

    bool toEnd = false;
    bool stopped = false;
    bool streamed = false;
    if (!ReadPlainResponse(&stream, response, receiveMs, method, startMs, &toEnd, &stopped, &streamed)) {
        dispose(true);
        return false;
    }
    response->totalMs = int32_t(NowMs() - startMs);
    ++requestsDone;
    // Counted before DecodeContent, which may replace the body with its decoded, usually larger
    // form.
    bytesReceived += response->body.Size();
    StoreSetCookie(*response, host.Data(), target.Data(), false);
    // A truncated body is not decoded, so it is reported as truncated below and not as a bad
    // encoding.
    if (!streamed && !response->truncated && !DecodeContent(response)) {
        dispose(true);
        return false;
    }
    // A body that was cut short, stopped, or ran to the end leaves the connection unusable.
    dispose(!keepAlive || response->ForcesClose() || stopped || response->truncated || toEnd || !sendBody);
    // A transfer that was stopped counts as a success even though its body is short.
    if (response->truncated && !stopped) {
        if (lastError == 0) lastError = kErrorTruncated;
        return false;
    }
    return true;
}
