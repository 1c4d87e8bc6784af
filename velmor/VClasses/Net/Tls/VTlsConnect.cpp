// The connect operations of VTlsConnection: the TCP socket straight to the server or through an
// HTTP CONNECT, SOCKS4/4a or SOCKS5 tunnel, the TLS 1.3 handshake with its TLS 1.2 fallback for
// direct connections, and the error numbers the HTTP client takes over.
#include "Net/Tls/VTlsConnection.h"

#include "Async/VTcpSocket.h"
#include "Base/Platform/VSysClock.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kMinRecordBuffer = 4096;

int32_t ConnectElapsedMs(int64_t startMs) {
    const int64_t elapsed = VSysMonotonicMs() - startMs;
    if (elapsed < 0) return 0;
    return elapsed > INT32_MAX ? INT32_MAX : int32_t(elapsed);
}

bool MayConnect(const VTlsConnection& c) { return c.loop && !c.established && !c.socket && !c.closed; }

// The start of a connect operation: its deadline, timeoutMs (0: none) from now but never past
// the owner's.
void BeginConnect(VTlsConnection* c, uint32_t timeoutMs) {
    const uint64_t own = timeoutMs > 0 ? VTcpSocket::NowMs() + timeoutMs : 0;
    c->connectDeadline = own == 0 || (c->deadline != 0 && c->deadline < own) ? c->deadline : own;
}

bool ConnectDeadlinePassed(const VTlsConnection* c) {
    return c->connectDeadline != 0 && VTcpSocket::NowMs() >= c->connectDeadline;
}

// Established: from now on only the owner's deadline holds.
void EndConnect(VTlsConnection* c) {
    c->connectDeadline = 0;
    if (c->socket) c->socket->SetDeadline(c->deadline);
}

// A new socket on the connection's loop, with its local address and the connect deadline;
// false without memory.
bool CreateSocket(VTlsConnection* c) {
    c->socket = new VTcpSocket(c->loop);
    if (!c->socket) return false;
    c->socket->SetLocalAddress(c->localAddress, c->localPort);
    c->socket->SetDeadline(c->connectDeadline);
    return true;
}

void DestroySocket(VTlsConnection* c) {
    if (!c->socket) return;
    c->socket->Close();
    delete c->socket;
    c->socket = nullptr;
}

// After a failed connect or tunnel step: the socket's status number, no socket. A SOCKS proxy's
// refusal leaves the status at 0, which would report the failure as no error: it counts as a
// failed connect.
bool FailWithSocketStatus(VTlsConnection* c) {
    const int32_t status = c->socket->Status();
    c->lastError = status != VTcpSocket::kStatusOk ? status : VTlsConnection::kErrorConnect;
    DestroySocket(c);
    return false;
}

bool FailTunnel(VTlsConnection* c, int32_t error) {
    c->lastError = error;
    DestroySocket(c);
    return false;
}

// A request-target host and a Host header carry only visible ASCII and bytes above it.
bool ProxyHostAllowed(const char* host) {
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(host); *p; ++p)
        if (*p <= 0x20 || *p == 0x7F) return false;
    return true;
}

// A header value may hold tabs but no other control byte, so it cannot end the header early.
bool ProxyAuthorizationAllowed(const char* value) {
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(value); *p; ++p)
        if ((*p < 0x20 && *p != 0x09) || *p == 0x7F) return false;
    return true;
}

// Offset of the first "\r\n\r\n", or -1.
int32_t FindHeaderEnd(const uint8_t* data, int32_t length) {
    for (int32_t i = 0; i + 4 <= length; ++i)
        if (std::memcmp(data + i, "\r\n\r\n", 4) == 0) return i;
    return -1;
}

// The status line of a reply whose header ends at headerEnd says 200 under HTTP/1.0 or 1.1.
bool IsTunnelEstablished(const uint8_t* reply, int32_t headerEnd) {
    int32_t lineLength = headerEnd;
    for (int32_t i = 0; i + 1 < headerEnd; ++i) {
        if (reply[i] == '\r' && reply[i + 1] == '\n') {
            lineLength = i;
            break;
        }
    }
    if (lineLength < 12 || std::memcmp(reply, "HTTP/1.", 7) != 0) return false;
    if ((reply[7] != '0' && reply[7] != '1') || reply[8] != ' ') return false;
    int32_t at = 9;
    while (at < lineLength && reply[at] == ' ') ++at;
    if (at + 3 > lineLength || std::memcmp(reply + at, "200", 3) != 0) return false;
    at += 3;
    return at == lineLength || reply[at] == ' ' || reply[at] == '\t';
}

// Formats and sends the CONNECT request. An IPv6 literal goes in brackets, the only form of an
// authority that holds one (RFC 3986 section 3.2.2): bare, "2001:db8::1:443" would itself read
// as an address.
bool SendConnectRequest(VTlsConnection* c, const char* host, uint16_t port, const char* proxyAuthorization) {
    const bool bracket = host[0] != '[' && std::strchr(host, ':') != nullptr;
    const char* open = bracket ? "[" : "";
    const char* close = bracket ? "]" : "";
    char request[VTlsConnection::kProxyHeaderSize];
    int length;
    if (proxyAuthorization && *proxyAuthorization)
        length = std::snprintf(
            request, sizeof request,
            "CONNECT %s%s%s:%u HTTP/1.1\r\nHost: %s%s%s:%u\r\nProxy-Authorization: %s\r\n\r\n", open, host,
            close, unsigned(port), open, host, close, unsigned(port), proxyAuthorization);
    else
        length =
            std::snprintf(request, sizeof request, "CONNECT %s%s%s:%u HTTP/1.1\r\nHost: %s%s%s:%u\r\n\r\n",
                          open, host, close, unsigned(port), open, host, close, unsigned(port));
    const bool sent =
        length >= 1 && length < int(sizeof request) && c->socket->Send(request, length) == length;
    // The request may carry credentials.
    VSecureZero(request, sizeof request);
    return sent;
}

// Reads the proxy's reply header and checks its status line; the bytes after the header are
// the start of the server's TLS records and move into recordBuffer. lastError is set on failure.
bool ReadConnectReply(VTlsConnection* c, uint32_t timeoutMs) {
    uint8_t reply[VTlsConnection::kProxyHeaderSize];
    int32_t received = 0;
    int32_t headerEnd = -1;
    while (headerEnd < 0) {
        if (received == VTlsConnection::kProxyHeaderSize) {
            c->lastError = VTlsConnection::kErrorConnect;
            return false;
        }
        const int32_t room = VTlsConnection::kProxyHeaderSize - received;
        const int32_t got = c->socket->Recv(
            reply + received, room < VTlsConnection::kProxyReadChunk ? room : VTlsConnection::kProxyReadChunk,
            timeoutMs);
        if (got <= 0) {
            c->lastError = got == -2 ? VTlsConnection::kErrorTimedOut : VTlsConnection::kErrorConnect;
            return false;
        }
        received += got;
        headerEnd = FindHeaderEnd(reply, received);
    }
    if (!IsTunnelEstablished(reply, headerEnd)) {
        c->lastError = VTlsConnection::kErrorConnect;
        return false;
    }
    const int32_t early = received - (headerEnd + 4);
    const uint32_t size = uint32_t(early > kMinRecordBuffer ? early : kMinRecordBuffer);
    VByteBuffer fresh;
    fresh.InitZeroed(size);
    if (fresh.Size() != size) {
        c->lastError = VTlsConnection::kErrorHandshake;
        return false;
    }
    if (early > 0) std::memcpy(fresh.MutableData(), reply + headerEnd + 4, size_t(early));
    c->recordBuffer.Wipe();
    c->recordBuffer.Swap(fresh);
    c->recordBytes = early;
    return true;
}

}  // namespace

bool VTlsConnection::OpenDirect(const char* host, uint16_t serverPort, const char* sni, uint32_t timeoutMs,
                                int64_t* startMs) {
    serverName = sni ? sni : "";
    port = serverPort;
    if (!host || !sni || !MayConnect(*this)) return false;
    BeginConnect(this, timeoutMs);
    lastError = 0;
    *startMs = VSysMonotonicMs();
    resolveMs = connectMs = handshakeMs = 0;
    if (!CreateSocket(this)) return false;
    if (!socket->Connect(host, serverPort, timeoutMs)) return FailWithSocketStatus(this);
    resolveMs = socket->ResolveTimeMs();
    connectMs = ConnectElapsedMs(*startMs);
    return true;
}

bool VTlsConnection::OpenHttpTunnel(const char* host, uint16_t serverPort, const char* proxyHost,
                                    uint16_t proxyPort, uint32_t timeoutMs, const char* proxyAuthorization) {
    serverName = host ? host : "";
    port = serverPort;
    if (!host || !*host || !proxyHost || !MayConnect(*this) || !ProxyHostAllowed(host)) return false;
    if (proxyAuthorization && !ProxyAuthorizationAllowed(proxyAuthorization)) return false;
    BeginConnect(this, timeoutMs);
    if (!CreateSocket(this)) return false;
    if (!socket->Connect(proxyHost, proxyPort, timeoutMs)) return FailWithSocketStatus(this);
    if (!SendConnectRequest(this, host, serverPort, proxyAuthorization))
        return FailTunnel(this, kErrorConnect);
    if (!ReadConnectReply(this, timeoutMs)) return FailTunnel(this, lastError);
    return true;
}

bool VTlsConnection::OpenSocks4Tunnel(const char* host, uint16_t serverPort, const char* proxyHost,
                                      uint16_t proxyPort, const char* userId, bool remoteResolve,
                                      uint32_t timeoutMs) {
    serverName = host ? host : "";
    port = serverPort;
    if (!host || !proxyHost || !MayConnect(*this)) return false;
    BeginConnect(this, timeoutMs);
    if (!CreateSocket(this)) return false;
    if (!socket->ConnectSocks4(host, serverPort, proxyHost, proxyPort, userId, remoteResolve, timeoutMs))
        return FailWithSocketStatus(this);
    return true;
}

bool VTlsConnection::OpenSocks5Tunnel(const char* host, uint16_t serverPort, const char* proxyHost,
                                      uint16_t proxyPort, const char* user, const char* password,
                                      uint32_t timeoutMs) {
    serverName = host ? host : "";
    port = serverPort;
    if (!host || !proxyHost || !MayConnect(*this)) return false;
    BeginConnect(this, timeoutMs);
    if (!CreateSocket(this)) return false;
    if (!socket->ConnectSocks5(host, serverPort, proxyHost, proxyPort, user, password, timeoutMs))
        return FailWithSocketStatus(this);
    return true;
}

namespace {

// Certificate, pin and OCSP failures keep their numbers; every other handshake failure is 35.
bool HasOwnNumber(int32_t error) {
    return error == VTlsConnection::kErrorCertificate || error == VTlsConnection::kErrorPinnedKey ||
           error == VTlsConnection::kErrorOcsp;
}

// After a failed handshake: its number, no socket, every secret of the attempt wiped. One that
// ran out of time is a time-out, not a refusal.
bool FailHandshake(VTlsConnection* c) {
    if (!HasOwnNumber(c->lastError))
        c->lastError =
            ConnectDeadlinePassed(c) ? VTlsConnection::kErrorTimedOut : VTlsConnection::kErrorHandshake;
    DestroySocket(c);
    c->Reset();
    return false;
}

// The TLS 1.3 handshake through an open tunnel; there is no TLS 1.2 fallback through a proxy.
bool FinishTunnel(VTlsConnection* c, uint32_t timeoutMs) {
    if (!c->Handshake(c->serverName.Data(), timeoutMs)) return FailHandshake(c);
    c->established = true;
    EndConnect(c);
    return true;
}

}  // namespace

bool VTlsConnection::Connect(const char* host, uint16_t serverPort, uint32_t timeoutMs) {
    return ConnectWithSni(host, serverPort, host, timeoutMs);
}

bool VTlsConnection::ConnectWithSni(const char* host, uint16_t serverPort, const char* sni,
                                    uint32_t timeoutMs) {
    int64_t startMs = 0;
    if (!OpenDirect(host, serverPort, sni, timeoutMs, &startMs)) return false;
    if (Handshake(serverName.Data(), timeoutMs)) {
        established = true;
        handshakeMs = ConnectElapsedMs(startMs);
        EndConnect(this);
        return true;
    }
    // A server that accepted TLS 1.3 is not asked again with TLS 1.2, a failure with a number of
    // its own would fail the same way, and a TLS 1.2 handshake cannot deliver a required staple.
    // Nor is a server that let the time run out: the retry shares the one deadline.
    if (HasOwnNumber(lastError) || tls13Accepted || requireOcsp || ConnectDeadlinePassed(this)) {
        if (requireOcsp && lastError == 0) lastError = kErrorOcsp;
        return FailHandshake(this);
    }
    // Otherwise the server may not speak TLS 1.3: TLS 1.2 on a fresh connection.
    DestroySocket(this);
    Reset();
    if (!CreateSocket(this)) return false;
    if (!socket->Connect(host, serverPort, timeoutMs)) return FailWithSocketStatus(this);
    if (!HandshakeTls12(serverName.Data(), timeoutMs)) return FailHandshake(this);
    usingTls12 = true;
    established = true;
    handshakeMs = ConnectElapsedMs(startMs);
    EndConnect(this);
    return true;
}

bool VTlsConnection::ConnectViaHttpProxy(const char* host, uint16_t serverPort, const char* proxyHost,
                                         uint16_t proxyPort, uint32_t timeoutMs,
                                         const char* proxyAuthorization) {
    return OpenHttpTunnel(host, serverPort, proxyHost, proxyPort, timeoutMs, proxyAuthorization) &&
           FinishTunnel(this, timeoutMs);
}

bool VTlsConnection::ConnectViaSocks4(const char* host, uint16_t serverPort, const char* proxyHost,
                                      uint16_t proxyPort, const char* userId, bool remoteResolve,
                                      uint32_t timeoutMs) {
    return OpenSocks4Tunnel(host, serverPort, proxyHost, proxyPort, userId, remoteResolve, timeoutMs) &&
           FinishTunnel(this, timeoutMs);
}

bool VTlsConnection::ConnectViaSocks5(const char* host, uint16_t serverPort, const char* proxyHost,
                                      uint16_t proxyPort, const char* user, const char* password,
                                      uint32_t timeoutMs) {
    return OpenSocks5Tunnel(host, serverPort, proxyHost, proxyPort, user, password, timeoutMs) &&
           FinishTunnel(this, timeoutMs);
}
